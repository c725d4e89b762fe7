#include "kelvane/vbi/segment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <openssl/evp.h>

#include "kelvane/pallox/disk_format.h"
#include "kelvane/vbi/segment_scan.h"
#include "ostrel/config.h"
#include "ostrel/string.h"

namespace Kelvane {

namespace {

Ostrel::ConfigVar<std::uint64_t>::ptr g_blockSize = Ostrel::Config::lookup<std::uint64_t>(
    "patch.blocksize", 4096,
    "Minimum granularity of patches in bytes(be sure it's less than 4*1024*1024*1024)");

const std::uint64_t WINDOW = 32;
const std::uint64_t DEFAULT_MAX_CHUNK = 16384;
// A size hint reserves no more blocks than this (32 MiB of them).
const std::uint64_t MOST_RESERVED_BLOCKS = 1u << 20;

struct BadAllocation : std::bad_alloc
{
    const char *what() const noexcept override { return "bad allocation"; }
};

// The window sum at q: 1 plus the signed sum of the WINDOW bytes before it.
std::int32_t windowSum(const signed char *b, std::uint64_t q)
{
    std::int32_t sum = 1;
    for (std::uint64_t i = q - WINDOW; i < q; ++i)
        sum += b[i];
    return sum;
}

// SHA-1 fetched once: a fetch for every segment costs as much as hashing a small one.
const EVP_MD *sha1Digest()
{
    static const EVP_MD *md = [] {
        const EVP_MD *fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        return fetched ? fetched : EVP_sha1();
    }();
    return md;
}

}  // namespace

namespace VBI {

Segmenter::Segmenter(std::uint64_t minimum, const ChunkCallback &callback)
    : m_sum(1), m_window(WINDOW), m_minimum(std::max(minimum, WINDOW)), m_maximum(0), m_fill(0),
      m_scan(0), m_buffer(nullptr), m_callback(callback)
{}

Segmenter::~Segmenter()
{
    std::free(m_buffer);
}

void Segmenter::setMaxChunkSize(std::uint64_t size)
{
    if (size < m_fill)
        throw std::logic_error("segment buffer holds more than the new maximum");
    void *grown = std::realloc(m_buffer, (size_t)std::max<std::uint64_t>(size, 1));
    if (!grown)
        throw BadAllocation();
    m_buffer = static_cast<unsigned char *>(grown);
    m_maximum = size;
}

void Segmenter::setMinChunkSize(std::uint64_t size)
{
    m_minimum = std::max(size, m_window);
    m_scan = 0;
}

void Segmenter::deliverHeld()
{
    m_callback(m_buffer, m_fill);
    m_fill = 0;
    m_scan = 0;
}

std::uint64_t Segmenter::write(const void *data, std::uint64_t length)
{
    std::uint64_t n = std::min(length, m_maximum - m_fill);
    take(static_cast<const unsigned char *>(data), n);
    return n;
}

std::uint64_t Segmenter::writeAll(const void *data, std::uint64_t length)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    if (m_maximum == 0 && length > 0)
        throw std::logic_error("segmenter has no maximum chunk size");
    if (m_minimum >= m_maximum) {
        for (std::uint64_t done = 0; done < length;)
            done += write(bytes + done, length - done);
        return length;
    }
    take(bytes, length);
    return length;
}

void Segmenter::take(const unsigned char *data, std::uint64_t n)
{
    if (n == 0)
        return;
    // A minimum at or above the maximum (a large "patch.blocksize") leaves no candidate: the
    // maximum still cuts, so a full buffer never refuses bytes. Here n fits the free space.
    if (m_minimum >= m_maximum) {
        std::memcpy(m_buffer + m_fill, data, (size_t)n);
        m_fill += n;
        if (m_fill == m_maximum && m_fill > 0)
            deliverHeld();
        return;
    }
    std::uint64_t done = m_fill > 0 ? completeHeld(data, n) : 0;
    if (done < n)
        writeDirectly(data + done, n - done);
}

std::uint64_t Segmenter::completeHeld(const unsigned char *data, std::uint64_t n)
{
    // The held bytes are an unfinished chunk. Only as many of the caller's bytes are copied behind
    // them as its cut needs: a step past the minimum at a time, since a cut comes about one
    // kibibyte after it on average. The bytes after the cut are the caller's again.
    const std::uint64_t STEP = 2048;
    std::uint64_t done = 0;
    while (done < n) {
        std::uint64_t want = (m_fill < m_minimum ? m_minimum - m_fill : 0) + STEP;
        std::uint64_t step = std::min(std::min(want, n - done), m_maximum - m_fill);
        std::memcpy(m_buffer + m_fill, data + done, (size_t)step);
        m_fill += step;
        done += step;
        if (m_fill < m_minimum)
            continue;
        const signed char *b = reinterpret_cast<const signed char *>(m_buffer);
        std::uint64_t q = m_scan;
        std::int32_t sum = m_sum;
        if (q < m_minimum) {
            q = m_minimum;
            sum = windowSum(b, q);
        }
        q = findCut(b, q, m_fill, sum);
        if (q < m_fill) {
            std::uint64_t after = m_fill - q;
            m_fill = q;
            deliverHeld();
            return done - after;
        }
        if (m_fill == m_maximum) {
            deliverHeld();
            return done;
        }
        m_sum = sum;
        m_scan = q;
    }
    return done;
}

void Segmenter::writeDirectly(const unsigned char *data, std::uint64_t n)
{
    // Nothing is held, so every chunk found lies whole in the caller's bytes: they are handed on
    // from there, and only the bytes after the last cut are kept. The cuts are those of the
    // buffered path: the same rule on the same bytes.
    std::uint64_t done = 0;
    std::uint64_t scan = 0;
    std::int32_t sum = 1;
    while (n - done >= m_minimum) {
        const signed char *b = reinterpret_cast<const signed char *>(data + done);
        // No candidate lies past the maximum: a chunk is cut there at the latest.
        std::uint64_t limit = std::min(n - done, m_maximum);
        std::uint64_t q = m_minimum;
        sum = windowSum(b, q);
        q = findCut(b, q, limit, sum);
        if (q < limit) {
            m_callback(data + done, q);
            done += q;
            continue;
        }
        if (n - done < m_maximum) {
            scan = q;
            break;
        }
        m_callback(data + done, m_maximum);
        done += m_maximum;
    }
    std::memcpy(m_buffer, data + done, (size_t)(n - done));
    m_fill = n - done;
    m_scan = scan;
    m_sum = sum;
}

std::uint64_t Segmenter::flush()
{
    std::uint64_t n = m_fill;
    if (n > 0)
        deliverHeld();
    return n;
}

}  // namespace VBI

namespace Pallox {

SignatureStream::SignatureStream(Ostrel::Stream::ptr parent, VBI::SignatureMap::ptr base,
                                 bool ownParent)
    : Ostrel::MutatingFilterStream(parent, ownParent),
      m_segmenter(g_blockSize->value(),
                  [this](const void *data, std::uint64_t length) { onChunk(data, length); }),
      m_signature(new VBI::Signature()), m_base(base), m_digest(EVP_MD_CTX_new()), m_offset(0),
      m_closed(false)
{
    if (!m_digest)
        throw BadAllocation();
    m_segmenter.setMaxChunkSize(DEFAULT_MAX_CHUNK);
}

SignatureStream::~SignatureStream()
{
    EVP_MD_CTX_free(m_digest);
}

void SignatureStream::setMaxChunkSize(std::uint64_t size)
{
    size = std::max(size, DEFAULT_MAX_CHUNK);
    if (size < m_segmenter.minChunkSize()) {
        m_segmenter.setMinChunkSize(size / 4);
        m_segmenter.setMaxChunkSize(size);
    } else {
        m_segmenter.setMaxChunkSize(size);
        m_segmenter.setMinChunkSize(size / 4);
    }
}

void SignatureStream::expectSize(std::uint64_t contentSize)
{
    // Every segment but the last is at least the minimum long. A list that doubles as it grows
    // copies itself into fresh memory each time, and fresh pages fault in one by one.
    std::uint64_t most = contentSize / m_segmenter.minChunkSize() + 1;
    m_signature->blocks.reserve((size_t)std::min(most, MOST_RESERVED_BLOCKS));
}

size_t SignatureStream::write(const void *data, size_t length)
{
    // Every byte is taken: chunks are signed where they lie in the caller's memory, and only an
    // unfinished chunk is held, so the buffer never grows past the maximum.
    return (size_t)m_segmenter.writeAll(data, length);
}

void SignatureStream::flush(bool flushParent)
{
    if (flushParent)
        parent()->flush(true);
    m_segmenter.flush();
}

void SignatureStream::close(CloseType type)
{
    if (!m_closed) {
        m_closed = true;
        flush(true);
        if (patchWriter)
            patchWriter->finish(m_offset);
        m_signature->total = m_offset;
    }
    if (ownsParent())
        parent()->close(type);
}

void SignatureStream::onChunk(const void *data, std::uint64_t length)
{
    // One context for every segment of the stream: only its state is set up again.
    m_signature->blocks.emplace_back();
    Kelvane::VBI::Signature::Block &block = m_signature->blocks.back();
    block.length = length;
    if (EVP_DigestInit_ex2(m_digest, sha1Digest(), nullptr) != 1 ||
        EVP_DigestUpdate(m_digest, data, (size_t)length) != 1 ||
        EVP_DigestFinal_ex(m_digest, block.sha1, nullptr) != 1) {
        m_signature->blocks.pop_back();
        throw std::runtime_error("SHA-1 of a segment failed");
    }
    if (patchWriter) {
        std::pair<std::uint64_t, std::uint64_t> found;
        if (m_base && m_base->lookup(block.sha1, found))
            patchWriter->reference(m_offset, found.first, length);
        else
            patchWriter->literal(m_offset, data, length);
    }
    m_offset += length;
}

}  // namespace Pallox
}  // namespace Kelvane
