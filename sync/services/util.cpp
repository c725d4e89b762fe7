#include "sync/services/util.h"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "ostrel/buffer.h"
#include "ostrel/exception.h"
#include "ostrel/streams/crypto.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/openssl.h"
#include "ostrel/streams/transfer.h"

namespace Sync {

namespace {

// Setting up a Blowfish key costs as much as enciphering some kilobytes, far more than the short
// values here: a first sync deciphers the plaintext hash of every listed file with the same key.
// Each thread therefore keeps the last key it set up for each direction and sets only the IV
// again. The calls do no I/O, so no fiber can switch threads inside one.
class CipherCache
{
public:
    CipherCache() = default;
    CipherCache(const CipherCache &) = delete;
    CipherCache &operator=(const CipherCache &) = delete;
    ~CipherCache()
    {
        for (Slot &slot : m_slots)
            drop(slot);
    }

    // Blowfish-CBC set up with key and iv for enc (1) or dec (0); null when this form cannot
    // take them (the caller then goes the stream's way, which reports the fault).
    EVP_CIPHER_CTX *get(const std::string &key, const std::string &iv, int enc)
    {
        Slot &slot = m_slots[enc ? 1 : 0];
        if (!slot.ctx || slot.key != key) {
            drop(slot);
            slot.ctx = EVP_CIPHER_CTX_new();
            ERR_clear_error();
            if (!slot.ctx || key.empty() || key.size() > INT_MAX ||
                !EVP_CipherInit_ex(slot.ctx, EVP_bf_cbc(), nullptr, nullptr, nullptr, enc) ||
                !EVP_CIPHER_CTX_set_key_length(slot.ctx, static_cast<int>(key.size())) ||
                !EVP_CipherInit_ex(slot.ctx, nullptr, nullptr,
                                   reinterpret_cast<const unsigned char *>(key.data()), nullptr,
                                   enc)) {
                Ostrel::openSSLErrorText();
                drop(slot);
                return nullptr;
            }
            slot.key = key;
        }
        // A new IV also clears what a failed or finished run left in the context.
        if (iv.size() != static_cast<size_t>(EVP_CIPHER_CTX_iv_length(slot.ctx)) ||
            !EVP_CipherInit_ex(slot.ctx, nullptr, nullptr, nullptr,
                               reinterpret_cast<const unsigned char *>(iv.data()), enc)) {
            Ostrel::openSSLErrorText();
            drop(slot);
            return nullptr;
        }
        return slot.ctx;
    }

    // Forgets the context of a direction whose run failed.
    void forget(int enc) { drop(m_slots[enc ? 1 : 0]); }

private:
    struct Slot
    {
        EVP_CIPHER_CTX *ctx = nullptr;
        std::string key;
    };

    static void drop(Slot &slot)
    {
        if (slot.ctx)
            EVP_CIPHER_CTX_free(slot.ctx);
        slot.ctx = nullptr;
        if (!slot.key.empty())
            OPENSSL_cleanse(&slot.key[0], slot.key.size());
        slot.key.clear();
    }

    Slot m_slots[2];
};

CipherCache &cipherCache()
{
    thread_local CipherCache cache;
    return cache;
}

// The whole of input through the cached cipher, padding included; false with nothing thrown when
// the cache cannot take key or iv.
bool cachedCipher(const std::string &input, const std::string &iv, const std::string &key,
                  int enc, std::string &output)
{
    if (input.size() > INT_MAX / 2)
        return false;
    EVP_CIPHER_CTX *ctx = cipherCache().get(key, iv, enc);
    if (!ctx)
        return false;
    std::string out(input.size() + static_cast<size_t>(EVP_CIPHER_CTX_block_size(ctx)), '\0');
    int n = 0, last = 0;
    ERR_clear_error();
    if (!EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(&out[0]), &n,
                          reinterpret_cast<const unsigned char *>(input.data()),
                          static_cast<int>(input.size())) ||
        !EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(&out[0]) + n, &last)) {
        std::string text = Ostrel::openSSLErrorText();
        cipherCache().forget(enc);
        OSTREL_THROW_EXCEPTION(
            Ostrel::OpenSSLException(text.empty() ? std::string("cipher failed") : text));
    }
    out.resize(static_cast<size_t>(n + last));
    output.swap(out);
    return true;
}

}  // namespace

std::string encrypt(const std::string &value, const std::string &iv, const std::string &key,
                    const std::string &check)
{
    Ostrel::initializeOpenSSL();
    std::string enciphered;
    if (cachedCipher(value + check, iv, key, 1, enciphered))
        return enciphered;
    Ostrel::Buffer plain;
    plain.appendBytes(value);
    plain.appendBytes(check);
    Ostrel::Stream::ptr source(new Ostrel::MemoryStream(plain));
    Ostrel::MemoryStream::ptr sink(new Ostrel::MemoryStream());
    Ostrel::CryptoStream::ptr cipher(new Ostrel::CryptoStream(
        sink, EVP_bf_cbc(), key, iv, Ostrel::CryptoStream::WRITE, Ostrel::CryptoStream::ENCRYPT));
    Ostrel::transferStream(source, *cipher);
    cipher->close();
    return sink->buffer().asString();
}

std::string decrypt(const std::string &enciphered, const std::string &iv, const std::string &key,
                    const std::string &check)
{
    if (enciphered.empty())
        return std::string();
    Ostrel::initializeOpenSSL();
    std::string plain;
    if (!cachedCipher(enciphered, iv, key, 0, plain)) {
        Ostrel::Buffer input;
        input.appendBytes(enciphered);
        Ostrel::Stream::ptr source(new Ostrel::MemoryStream(input));
        Ostrel::CryptoStream::ptr cipher(
            new Ostrel::CryptoStream(source, EVP_bf_cbc(), key, iv, Ostrel::CryptoStream::READ,
                                     Ostrel::CryptoStream::DECRYPT));
        Ostrel::MemoryStream sink;
        Ostrel::transferStream(cipher, sink);
        plain = sink.buffer().asString();
    }
    if (plain.size() < check.size() ||
        plain.compare(plain.size() - check.size(), check.size(), check) != 0)
        OSTREL_THROW_EXCEPTION(Ostrel::OpenSSLException("decrypted content wrong"));
    return plain.substr(0, plain.size() - check.size());
}

}  // namespace Sync
