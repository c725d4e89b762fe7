#include "kelvane/vbi/segment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/sha.h>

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
        const std::uint64_t fill = m_fill;
        while (q < fill && (sum & 0x3FF) != 0) {
            sum += b[q] - b[q - m_window];
            ++q;
        }
        if (q < fill) {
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
      m_signature(new VBI::Signature()), m_base(base), m_offset(0), m_closed(false)
{
    m_segmenter.setMaxChunkSize(DEFAULT_MAX_CHUNK);
}

SignatureStream::~SignatureStream() {}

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
    // The one-shot digest call needs no context allocation: it runs once per segment.
    m_signature->blocks.emplace_back();
    Kelvane::VBI::Signature::Block &block = m_signature->blocks.back();
    block.length = length;
    SHA1(static_cast<const unsigned char *>(data), (size_t)length, block.sha1);
    if (patchWriter) {
        std::pair<std::uint64_t, std::uint64_t> found;
        if (m_base && m_base->lookup(m_signature->blocks.back().digest(), found))
            patchWriter->reference(m_offset, found.first, length);
        else
            patchWriter->literal(m_offset, data, length);
    }
    m_offset += length;
}

}  // namespace Pallox
}  // namespace Kelvane
