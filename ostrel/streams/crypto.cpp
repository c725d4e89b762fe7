/*
 * Enciphers or deciphers bytes through an OpenSSL EVP context as they are read from or written to
 * the parent. Reading gathers input in m_workBuffer, ciphers it into m_outBuffer and serves the
 * caller from there; writing ciphers into m_workBuffer and drains that to the parent. When
 * writing, m_outBuffer instead holds an IV: a random one waiting to go out, or an incoming one
 * still being collected. The cipher may hold back bytes until its final step, which a read runs at
 * the parent's end and a writer reaches only through close.
 */
#include "ostrel/streams/crypto.h"

#include <algorithm>
#include <climits>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "ostrel/exception.h"
#include "ostrel/streams/openssl.h"

namespace Ostrel {

// The constructor recognises this object by its address, so callers must pass it itself; a copy is
// treated as an ordinary IV.
const std::string CryptoStream::RANDOM_IV;

namespace {

[[noreturn]] void throwOpenSSL(const std::string &text)
{
    OSTREL_THROW_EXCEPTION(OpenSSLException(text));
}

// EVP lengths are ints: feed long runs in pieces well below INT_MAX.
const size_t kMaxUpdate = 1u << 30;

}  // namespace

CryptoStream::CryptoStream(Stream::ptr parent, const EVP_CIPHER *cipher, const std::string &key,
                           const std::string &iv, Direction direction, Operation operation,
                           bool own)
    : MutatingFilterStream(parent, own), m_iv(iv), m_direction(direction), m_operation(operation),
      m_ctx(nullptr), m_blockSize(1), m_ivLength(0), m_finished(false), m_ivPending(0)
{
    initializeOpenSSL();
    if (m_direction == INFER)
        m_direction = parent->canWrite() ? WRITE : READ;
    if (m_operation == INFER_OPERATION)
        m_operation = m_direction == WRITE ? ENCRYPT : DECRYPT;

    // The OpenSSL error queue outlives calls, so it is emptied first; otherwise an old error could
    // be reported as the cause of a failure here.
    ERR_clear_error();
    m_ctx = EVP_CIPHER_CTX_new();
    if (!m_ctx)
        throw std::bad_alloc();
    try {
        int enc = m_operation == ENCRYPT ? 1 : 0;
        // The cipher is chosen before the key is loaded, because the key length can only be set on
        // a chosen cipher. The -1 keeps the direction given in the first call.
        if (!cipher || !EVP_CipherInit_ex(m_ctx, cipher, nullptr, nullptr, nullptr, enc) ||
            !EVP_CIPHER_CTX_set_key_length(m_ctx, static_cast<int>(key.size())) ||
            !EVP_CipherInit_ex(m_ctx, nullptr, nullptr,
                               reinterpret_cast<const unsigned char *>(key.data()), nullptr, -1)) {
            std::string text = openSSLErrorText();
            throwOpenSSL(text.empty() ? std::string("cipher initialisation failed") : text);
        }
        m_blockSize = EVP_CIPHER_CTX_block_size(m_ctx);
        m_ivLength = static_cast<size_t>(EVP_CIPHER_CTX_iv_length(m_ctx));
        if (&iv == &RANDOM_IV) {
            if (m_operation == ENCRYPT) {
                m_iv.resize(m_ivLength);
                if (m_ivLength && RAND_bytes(reinterpret_cast<unsigned char *>(&m_iv[0]),
                                             static_cast<int>(m_ivLength)) != 1)
                    throwOpenSSL(openSSLErrorText());
                // The IV leads the ciphertext, and it must be copied out before init_iv, which
                // clears m_iv.
                m_outBuffer.appendBytes(m_iv.data(), m_iv.size());
                init_iv();
            } else {
                // The IV is expected at the front of the incoming data; read or write takes it
                // from there before deciphering.
                m_ivPending = m_ivLength;
            }
        } else {
            init_iv();
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        EVP_CIPHER_CTX_free(m_ctx);
        throw;
    }
}

CryptoStream::~CryptoStream()
{
    EVP_CIPHER_CTX_free(m_ctx);
}

void CryptoStream::init_iv()
{
    if (m_iv.empty())
        return;
    // OpenSSL gets only a pointer and reads as many bytes as the cipher's IV has, so the length
    // must be checked first.
    if (m_iv.size() != m_ivLength)
        throwOpenSSL("incorrect iv length");
    ERR_clear_error();
    if (!EVP_CipherInit_ex(m_ctx, nullptr, nullptr, nullptr,
                           reinterpret_cast<const unsigned char *>(m_iv.data()), -1))
        throwOpenSSL(openSSLErrorText());
    m_iv.clear();
}

// Ciphers the bytes of `in` from skip up to length and appends the result to `out`, returning how
// much was produced. That can be less than went in, or even 0, as the cipher may hold back an
// incomplete block; the extra block of room is for bytes held back earlier.
size_t CryptoStream::cipher(const Buffer &in, Buffer &out, size_t length, size_t skip)
{
    if (length == skip)
        return 0;
    // One contiguous output area; the input is walked segment by segment, which gives the cipher
    // the same bytes in the same order without first copying them together.
    iovec area = out.writeView(length - skip + m_blockSize, true);
    unsigned char *dest = static_cast<unsigned char *>(area.iov_base);
    size_t produced = 0;
    size_t offset = 0;
    ERR_clear_error();
    for (const iovec &piece : in.readViews(length)) {
        const unsigned char *src = static_cast<const unsigned char *>(piece.iov_base);
        size_t n = piece.iov_len;
        // With a skip of 16 and segments of 10 and 50 bytes, the first is passed over whole, and
        // the second loses its first 6 bytes and has 44 ciphered.
        if (offset + n <= skip) {
            offset += n;
            continue;
        }
        if (offset < skip) {
            src += skip - offset;
            n -= skip - offset;
        }
        offset += piece.iov_len;
        while (n) {
            size_t step = std::min(n, kMaxUpdate);
            int outLength = 0;
            if (!EVP_CipherUpdate(m_ctx, dest + produced, &outLength, src, static_cast<int>(step)))
                throwOpenSSL(openSSLErrorText());
            produced += static_cast<size_t>(outLength);
            src += step;
            n -= step;
        }
    }
    out.commitWritten(produced);
    return produced;
}

// Ends the cipher: emits the padding block when enciphering, or checks the padding and releases
// the held-back block when deciphering, if the cipher uses padding. It must run once, after the
// last input.
size_t CryptoStream::final(Buffer &out)
{
    iovec area = out.writeView(static_cast<size_t>(m_blockSize), true);
    int outLength = 0;
    ERR_clear_error();
    if (!EVP_CipherFinal_ex(m_ctx, static_cast<unsigned char *>(area.iov_base), &outLength)) {
        std::string text = openSSLErrorText();
        throwOpenSSL(text.empty() ? std::string("final block failed") : text);
    }
    out.commitWritten(static_cast<size_t>(outLength));
    return static_cast<size_t>(outLength);
}

void CryptoStream::drain(Buffer &buffer)
{
    while (buffer.readableSize()) {
        size_t n = parent()->write(buffer, buffer.readableSize());
        buffer.consumeFront(n);
    }
}

size_t CryptoStream::read(Buffer &out, size_t length)
{
    size_t count = 0;
    while (true) {
        size_t move = std::min(length - count, m_outBuffer.readableSize());
        if (move) {
            out.appendBuffer(m_outBuffer, move);
            m_outBuffer.consumeFront(move);
            count += move;
        }
        if (m_finished || count == length)
            return count;
        // Two blocks beyond any pending IV: a decryption holds back its last block, and must still
        // produce output unless the parent has ended.
        size_t want = std::max(length - count, m_ivPending + 2 * static_cast<size_t>(m_blockSize));
        // With a 16-byte IV still pending and 16-byte blocks, a read of 10 bytes wants 48: 16 for
        // the IV and 32 to decipher. The loop gathers short parent reads until that is reached or
        // the parent ends.
        while (m_workBuffer.readableSize() < want) {
            if (parent()->read(m_workBuffer, want - m_workBuffer.readableSize()) == 0)
                break;
        }
        if (m_ivPending) {
            if (m_workBuffer.readableSize() < m_ivPending)
                throwOpenSSL("missing iv");
            m_iv.resize(m_ivPending);
            m_workBuffer.copyToMemory(&m_iv[0], m_ivPending);
            m_workBuffer.consumeFront(m_ivPending);
            m_ivPending = 0;
            init_iv();
        }
        cipher(m_workBuffer, m_outBuffer, m_workBuffer.readableSize(), 0);
        m_workBuffer.clear();
        // With two blocks requested, no output means that the parent has ended. If the last input
        // still gave output, that is served first and the final step comes on a later pass, when
        // the parent returns 0 again.
        if (m_outBuffer.readableSize() == 0) {
            final(m_outBuffer);
            m_finished = true;
        }
    }
}

size_t CryptoStream::write(const Buffer &in, size_t length)
{
    if (length == 0)
        return 0;
    size_t skip = 0;
    // The IV may arrive in pieces. With 16 bytes pending, a write of 10 is only stored; a
    // following write of 20 completes the IV with its first 6 bytes and the other 14 are
    // deciphered.
    if (m_ivPending) {
        size_t take = std::min(length, m_ivPending);
        m_outBuffer.appendBuffer(in, take);
        m_ivPending -= take;
        if (m_ivPending)
            return length;
        m_iv = m_outBuffer.asString();
        m_outBuffer.clear();
        init_iv();
        if (take == length)
            return length;
        skip = take;
    } else if (m_outBuffer.readableSize()) {
        drain(m_outBuffer);  // the random IV goes out ahead of the first ciphertext
    }
    cipher(in, m_workBuffer, length, skip);
    drain(m_workBuffer);
    return length;
}

void CryptoStream::close(Stream::CloseType type)
{
    bool incompleteIv = false;
    if (!m_finished && (type & Stream::WRITE)) {
        if (m_direction == WRITE) {
            if (m_ivPending) {
                // Deciphering on write, and the IV never arrived whole: there is no plaintext to give,
                // and the partial IV must not reach the parent as if it were data.
                incompleteIv = true;
            } else {
                // Without any earlier write the random IV is still waiting here, and it must
                // precede the final block.
                if (m_outBuffer.readableSize())
                    drain(m_outBuffer);
                final(m_workBuffer);
                drain(m_workBuffer);
            }
        }
        // Keeps a second close from running the final step again.
        m_finished = true;
    }
    if (ownsParent())
        parent()->close(type);
    // Thrown only after the parent was closed, so the error does not leave an owned parent open.
    if (incompleteIv)
        throwOpenSSL("missing iv");
}

}  // namespace Ostrel
