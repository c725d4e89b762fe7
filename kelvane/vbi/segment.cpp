#include "kelvane/vbi/segment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <openssl/evp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kelvane/pallox/disk_format.h"
#include "ostrel/config.h"
#include "ostrel/string.h"

namespace Kelvane {

namespace {

Ostrel::ConfigVar<std::uint64_t>::ptr g_blockSize = Ostrel::Config::lookup<std::uint64_t>(
    "patch.blocksize", 4096,
    "Minimum granularity of patches in bytes(be sure it's less than 4*1024*1024*1024)");

const std::uint64_t WINDOW = 32;
const std::uint64_t DEFAULT_MAX_CHUNK = 16384;

struct BadAllocation : std::bad_alloc
{
    const char *what() const noexcept override { return "bad allocation"; }
};

// The first candidate in [q, fill) whose window sum (1 + the signed sum of the WINDOW bytes
// before it) has its low ten bits clear, or fill; sum is the window sum at q and, when no
// candidate is found, becomes the one at fill. Only the low ten bits of sum carry meaning.
std::uint64_t findCut(const signed char *b, std::uint64_t q, std::uint64_t fill, std::int32_t &sum)
{
#if defined(__SSE2__)
    // Eight candidates at a time, in 16-bit lanes (wrapping keeps the low ten bits): lane k holds
    // the sum at q + k, that is the sum at q plus the byte differences in front of lane k.
    if (q + 8 <= fill) {
        const __m128i low = _mm_set1_epi16(0x3FF);
        const __m128i zero = _mm_setzero_si128();
        __m128i base = _mm_set1_epi16((short)sum);
        for (; q + 8 <= fill; q += 8) {
            __m128i in = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b + q));
            __m128i out = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b + q - WINDOW));
            in = _mm_srai_epi16(_mm_unpacklo_epi8(in, in), 8);
            out = _mm_srai_epi16(_mm_unpacklo_epi8(out, out), 8);
            __m128i d = _mm_sub_epi16(in, out);
            // Running totals of the differences: lane k holds d[0] + ... + d[k].
            __m128i run = _mm_add_epi16(d, _mm_slli_si128(d, 2));
            run = _mm_add_epi16(run, _mm_slli_si128(run, 4));
            run = _mm_add_epi16(run, _mm_slli_si128(run, 8));
            __m128i at = _mm_add_epi16(base, _mm_sub_epi16(run, d));
            int hits = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(at, low), zero));
            if (hits)
                return q + (std::uint64_t)(__builtin_ctz((unsigned)hits) / 2);
            // All eight differences, in every lane.
            __m128i total = _mm_shufflehi_epi16(run, 0xFF);
            base = _mm_add_epi16(base, _mm_unpackhi_epi64(total, total));
        }
        sum = (short)_mm_cvtsi128_si32(base);
    }
#endif
    while (q < fill && (sum & 0x3FF) != 0) {
        sum += b[q] - b[q - WINDOW];
        ++q;
    }
    return q;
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
      m_scan(0), m_buffer(nullptr), m_start(0), m_callback(callback)
{}

Segmenter::~Segmenter()
{
    std::free(m_buffer);
}

void Segmenter::setMaxChunkSize(std::uint64_t size)
{
    if (size < m_fill)
        throw std::logic_error("segment buffer holds more than the new maximum");
    if (m_start > 0) {
        std::memmove(m_buffer, m_buffer + m_start, (size_t)m_fill);
        m_start = 0;
    }
    // Room for two chunks: a cut only moves the chunk's start, and the bytes after it are moved
    // to the front once the next chunk could no longer fit behind them.
    void *grown = std::realloc(m_buffer, (size_t)std::max<std::uint64_t>(2 * size, 1));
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

void Segmenter::cut(std::uint64_t at)
{
    m_callback(m_buffer + m_start, at);
    m_fill -= at;
    m_start = m_fill ? m_start + at : 0;
    m_scan = 0;
}

std::uint64_t Segmenter::write(const void *data, std::uint64_t length)
{
    std::uint64_t n = std::min(length, m_maximum - m_fill);
    if (m_fill == 0 && m_minimum < m_maximum)
        return writeDirectly(static_cast<const unsigned char *>(data), n);
    if (m_start > m_maximum) {
        std::memmove(m_buffer, m_buffer + m_start, (size_t)m_fill);
        m_start = 0;
    }
    std::memcpy(m_buffer + m_start + m_fill, data, (size_t)n);
    m_fill += n;
    // A minimum at or above the maximum (a large "patch.blocksize") leaves no candidate: the
    // maximum still cuts, so a full buffer never refuses bytes.
    if (m_minimum >= m_maximum) {
        if (m_fill == m_maximum && m_fill > 0)
            cut(m_maximum);
        return n;
    }
    while (m_fill >= m_minimum) {
        const signed char *b = reinterpret_cast<const signed char *>(m_buffer + m_start);
        std::uint64_t q = m_scan;
        std::int32_t sum = m_sum;
        if (q < m_minimum) {
            q = m_minimum;
            sum = 1;
            for (std::uint64_t i = q - m_window; i < q; ++i)
                sum += b[i];
        }
        q = findCut(b, q, m_fill, sum);
        if (q < m_fill) {
            cut(q);
            continue;
        }
        if (m_fill < m_maximum) {
            m_sum = sum;
            m_scan = q;
            return n;
        }
        cut(m_maximum);
    }
    return n;
}

std::uint64_t Segmenter::writeDirectly(const unsigned char *data, std::uint64_t n)
{
    // Nothing is held, so every chunk found lies whole in the caller's bytes: they are handed on
    // from there, and only the bytes after the last cut are kept. The cuts are those of the
    // buffered path: the same rule on the same bytes.
    std::uint64_t done = 0;
    std::uint64_t scan = 0;
    std::int32_t sum = 1;
    while (n - done >= m_minimum) {
        const signed char *b = reinterpret_cast<const signed char *>(data + done);
        std::uint64_t q = m_minimum;
        sum = 1;
        for (std::uint64_t i = q - m_window; i < q; ++i)
            sum += b[i];
        q = findCut(b, q, n - done, sum);
        if (q < n - done) {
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
    m_start = 0;
    m_fill = n - done;
    m_scan = scan;
    m_sum = sum;
    return n;
}

std::uint64_t Segmenter::flush()
{
    std::uint64_t n = m_fill;
    if (n > 0)
        cut(n);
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

size_t SignatureStream::write(const void *data, size_t length)
{
    return (size_t)m_segmenter.write(data, length);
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
