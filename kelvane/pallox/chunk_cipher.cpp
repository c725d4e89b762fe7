/*
 * Turns a parent stream into its enciphered or deciphered form, page by page, and lets the result
 * be read, measured and sought. A read collects parent bytes in m_input, runs whole blocks through
 * the subclass's cipher into m_output and hands them out from there. Padding is added or removed
 * once the look-ahead shows that the parent has ended. A seek drops both buffers and restarts at a
 * page boundary, so m_pageIndex and the parent's position must move together.
 */
#include "kelvane/pallox/chunk_cipher.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "kelvane/pallox/io_util.h"
#include "ostrel/parallel.h"
#include "ostrel/scheduler.h"

namespace Kelvane {

namespace {
// Pages a thread takes at once when a batch is spread over several threads.
const std::uint64_t PAGES_PER_PIECE = 4;
}  // namespace

CryptoStream::CryptoStream(bool encrypt, Ostrel::Stream::ptr parent, std::uint64_t blockSize)
    : Ostrel::MutatingFilterStream(parent, true), m_encrypt(encrypt), m_pageIndex(0), m_position(0),
      m_size(-1), m_finished(false), m_blockSize(blockSize), m_pageSize(PAGE_SIZE), m_parallelism(0)
{}

// Encrypting also needs the parent's size, because seek compares it with the new position to know
// whether the padding still has to come.
bool CryptoStream::canSeek()
{
    Ostrel::Stream::ptr p = parent();
    return m_encrypt ? p->canSeek() && p->hasSize() : p->canSeek();
}

// Deciphering has to seek, since the plaintext size is known only after the last page has been
// read and its padding examined.
bool CryptoStream::hasSize()
{
    Ostrel::Stream::ptr p = parent();
    return m_encrypt ? p->hasSize() : p->canSeek() && p->hasSize();
}

bool CryptoStream::fill(size_t target)
{
    while (m_input.readableSize() < target) {
        if (parent()->read(m_input, target - m_input.readableSize()) == 0)
            return false;
    }
    return true;
}

// m_position counts only bytes handed out; bytes still in m_output lie ahead of it.
size_t CryptoStream::deliver(Ostrel::Buffer &out, size_t n)
{
    size_t take = std::min(n, m_output.readableSize());
    if (take) {
        out.appendBuffer(m_output, take);
        m_output.consumeFront(take);
        m_position += take;
    }
    return take;
}

void CryptoStream::process(size_t length)
{
    const unsigned char *in =
        static_cast<const unsigned char *>(m_input.readView(length, true).iov_base);
    unsigned char *out = static_cast<unsigned char *>(m_output.writeView(length, true).iov_base);
    // Pieces start on page boundaries, so each one's page number is known beforehand and the
    // threads write to separate ranges. Ten pages become pieces of 4, 4 and 2 pages, starting 0, 4
    // and 8 pages into the batch.
    std::uint64_t piece = PAGES_PER_PIECE * m_pageSize;
    if (m_parallelism > 1 && length > piece) {
        std::vector<boost::function<void()>> work;
        std::uint64_t page = m_pageIndex;
        for (std::uint64_t at = 0; at < length; at += piece, page += PAGES_PER_PIECE) {
            std::uint64_t n = std::min<std::uint64_t>(piece, length - at);
            bool encrypt = m_encrypt;
            work.push_back([this, encrypt, in, out, at, n, page]() {
                cipher(encrypt, in + at, out + at, n, page);
            });
        }
        Ostrel::runParallel(work);
    } else {
        cipher(m_encrypt, in, out, length, m_pageIndex);
    }
    m_output.commitWritten(length);
    m_input.consumeFront(length);
    m_pageIndex += (length + m_pageSize - 1) / m_pageSize;
}

size_t CryptoStream::read(Ostrel::Buffer &out, size_t n)
{
    if (n == 0)
        return 0;
    if (m_parallelism == 0) {
        Ostrel::Scheduler *scheduler = Ostrel::Scheduler::current();
        if (scheduler)
            m_parallelism = scheduler->threadCount();
    }
    const size_t batch = m_parallelism >= 2 ? (size_t)(m_parallelism * PAGES_PER_PIECE * m_pageSize)
                                            : (size_t)m_pageSize;
    size_t delivered = deliver(out, n);
    while (m_output.readableSize() == 0 && delivered < n) {
        // One page more than the batch is read ahead, so the last batch is recognised before it is
        // processed and its padding is not handed out as plaintext.
        fill(m_pageSize + batch);
        size_t have = m_input.readableSize();
        // Take a batch of 4096. Encrypting, exactly 4096 bytes are not yet the end: they are
        // enciphered, and the next round finds nothing and adds a whole block of padding.
        // Deciphering, those 4096 bytes are the last and hold the padding.
        bool atEnd = m_encrypt ? have < batch : have <= batch;
        if (m_encrypt && atEnd) {
            if (m_finished)
                break;
            pad(m_input);
            m_finished = true;
        }
        // Less than a block cannot be deciphered, so it stays in m_input and the stream ends.
        if (!m_encrypt && m_input.readableSize() < m_blockSize)
            break;
        size_t length = std::min<size_t>(batch, m_input.readableSize() / m_blockSize * m_blockSize);
        process(length);
        if (!m_encrypt && atEnd && unpad(m_output) > 0) {
            m_size = (std::int64_t)(m_position + m_output.readableSize());
            m_finished = true;
        }
        delivered += deliver(out, n - delivered);
        if (atEnd)
            break;
    }
    return delivered;
}

std::int64_t CryptoStream::seek(std::int64_t offset, Anchor anchor)
{
    std::int64_t target = offset;
    if (anchor == CURRENT)
        target = (std::int64_t)m_position + offset;
    else if (anchor == END)
        target = size() + offset;
    if (target < 0)
        throw std::invalid_argument("seek before the start");
    if ((std::uint64_t)target == m_position)
        return target;
    m_input.clear();
    m_output.clear();
    m_finished = false;
    m_pageIndex = (std::uint64_t)target / m_pageSize;
    std::uint64_t pageStart = m_pageIndex * m_pageSize;
    parent()->seek((std::int64_t)pageStart);
    m_position = pageStart;
    // When the parent ends before this page, the padding belongs to an earlier page and must not
    // be produced again. A parent ending exactly at the page start still owes its padding.
    if (m_encrypt && (std::uint64_t)parent()->size() < m_position)
        m_finished = true;
    std::uint64_t skip = (std::uint64_t)target - pageStart;
    // Position 5000 lies in page 1, so the 904 bytes after 4096 are read and thrown away. When the
    // stream ends sooner, the position returned is the one reached.
    if (skip > 0) {
        Ostrel::Buffer discard;
        while (discard.readableSize() < skip &&
               read(discard, (size_t)(skip - discard.readableSize())) > 0) {
        }
        m_position = pageStart + discard.readableSize();
    }
    return (std::int64_t)m_position;
}

std::int64_t CryptoStream::size()
{
    if (m_size >= 0)
        return m_size;
    Ostrel::Stream::ptr p = parent();
    if (m_encrypt) {
        std::int64_t s = p->size();
        // Padding takes 1 to m_blockSize bytes: with 16-byte blocks, 100 becomes 112 and 4096
        // becomes 4112.
        m_size = s + (std::int64_t)(m_blockSize - (std::uint64_t)s % m_blockSize);
        return m_size;
    }
    // The parent's position is restored below, because m_input goes on from there at the next
    // read.
    std::int64_t saved = p->seek(0, CURRENT);
    std::int64_t s = p->size();
    // An empty payload holds no page at all: there is no plaintext either.
    if (s <= 0) {
        m_size = 0;
        return m_size;
    }
    // 4112 bytes give page 1, which holds the last 16; 4096 bytes give page 0.
    std::uint64_t lastPage = ((std::uint64_t)s + m_pageSize - 1) / m_pageSize - 1;
    p->seek((std::int64_t)(lastPage * m_pageSize));
    Ostrel::Buffer page;
    while (p->read(page, (size_t)m_pageSize - page.readableSize()) > 0 &&
           page.readableSize() < m_pageSize) {
    }
    std::int64_t result = s;
    size_t length = page.readableSize();
    // A trailing partial block is never deciphered; the padding before it is removed as read does,
    // so that size and the bytes read agree.
    if (length % m_blockSize != 0) {
        result -= (std::int64_t)(length % m_blockSize);
        length -= (size_t)(length % m_blockSize);
        page.keepFront(length);
    }
    if (length > 0) {
        const void *in = page.readView(length, true).iov_base;
        Ostrel::Buffer plain;
        void *out = plain.writeView(length, true).iov_base;
        cipher(false, in, out, length, lastPage);
        plain.commitWritten(length);
        std::uint64_t r = unpad(plain);
        if (r > 0) {
            result -= (std::int64_t)r;
            m_finished = true;
        }
    }
    p->seek(saved);
    m_size = result;
    return m_size;
}

void CryptoStream::pad(Ostrel::Buffer &buffer)
{
    // A length that is already a multiple of the block gets a whole block more, so the last byte
    // tells the padding length in that case too.
    unsigned char n = (unsigned char)(m_blockSize - buffer.readableSize() % m_blockSize);
    unsigned char padding[32];
    std::memset(padding, n, n);
    buffer.appendBytes(padding, n);
}

std::uint64_t CryptoStream::unpad(Ostrel::Buffer &buffer)
{
    size_t length = buffer.readableSize();
    if (length < m_blockSize || length % m_blockSize != 0)
        return 0;
    unsigned char tail[32];
    // The last block, read without disturbing the buffer.
    Ostrel::Buffer copy(buffer);
    copy.consumeFront(length - (size_t)m_blockSize);
    copy.copyToMemory(tail, (size_t)m_blockSize);
    unsigned char r = tail[m_blockSize - 1];
    if (r == 0 || r > m_blockSize)
        return 0;
    for (size_t i = (size_t)m_blockSize - r; i < m_blockSize - 1; ++i)
        if (tail[i] != r)
            return 0;
    buffer.keepFront(length - r);
    return r;
}

AESStream::AESStream(const AES_KEY &key, bool encrypt, Ostrel::Stream::ptr parent)
    : CryptoStream(encrypt, parent, 16), m_key(key)
{}

AESStream::~AESStream()
{
    OPENSSL_cleanse(&m_key, sizeof(m_key));
}

void AESStream::cipher(bool encrypt, const void *in, void *out, std::uint64_t length,
                       std::uint64_t pageIndex)
{
    const unsigned char *src = static_cast<const unsigned char *>(in);
    unsigned char *dst = static_cast<unsigned char *>(out);
    for (std::uint64_t at = 0; at < length; at += PAGE_SIZE, ++pageIndex) {
        // AES_cbc_encrypt changes the IV as it goes, so each page builds a fresh one. Page 258
        // gives 1 and 2 in the last two bytes.
        unsigned char iv[16] = {0};
        for (int i = 0; i < 8; ++i)
            iv[8 + i] = (unsigned char)(pageIndex >> (56 - 8 * i));
        std::uint64_t n = std::min<std::uint64_t>(PAGE_SIZE, length - at);
        AES_cbc_encrypt(src + at, dst + at, (size_t)n, &m_key, iv,
                        encrypt ? AES_ENCRYPT : AES_DECRYPT);
    }
}

BlowfishStream::BlowfishStream(const BF_KEY &key, bool encrypt, Ostrel::Stream::ptr parent)
    : CryptoStream(encrypt, parent, 8), m_key(key)
{}

BlowfishStream::~BlowfishStream()
{
    OPENSSL_cleanse(&m_key, sizeof(m_key));
}

void BlowfishStream::cipher(bool encrypt, const void *in, void *out, std::uint64_t length,
                            std::uint64_t)
{
    const unsigned char *src = static_cast<const unsigned char *>(in);
    unsigned char *dst = static_cast<unsigned char *>(out);
    // Each block stands alone, so the page number plays no part; a tail shorter than 8 bytes is
    // not written.
    for (std::uint64_t at = 0; at + 8 <= length; at += 8)
        BF_ecb_encrypt(src + at, dst + at, &m_key, encrypt ? BF_ENCRYPT : BF_DECRYPT);
}

}  // namespace Kelvane
