#include "ostrel/buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KIVO_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KIVO_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KIVO_POISON(p, n) ((void)(p), (void)(n))
#define KIVO_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace Ostrel {

namespace {

const size_t kMaxPiece = 0xFFFFFFFFu;

void noRelease(unsigned char *) {}

// Streams read in chunks of 64 KiB to 1 MiB, and reserving n bytes takes a segment of up to 2n:
// sizes at which the C library maps and unmaps memory (or grows and trims its heap, returning the
// pages to the kernel) for every block, so that each chunk would land in fresh, zeroed pages and
// cost system calls and page faults. Freed blocks of that order are therefore kept and handed out
// again. The length a segment asks for depends on the write space left over, so blocks are made
// in size classes (four steps per power of two, at most a quarter more than asked for) and a
// block serves any length of its class. The pool is shared by all threads: a chunk is often read
// on one I/O thread and released on another. Smaller blocks are left to the allocator, which
// recycles them cheaply on its own; larger ones are rare enough to go back.
const size_t kRecycleMin = 16 * 1024;
const size_t kRecycleMax = 4u << 20;
const size_t kRecycleSlots = 8;
const size_t kRecycleBytes = 16u << 20;

// The block size for a segment of n bytes: n itself outside the recycled range, else n rounded
// up to the next of 4, 5, 6, 7 or 8 times a quarter of its power of two (kRecycleMax being a
// power of two, the result stays in the range).
size_t blockSizeFor(size_t n)
{
    if (n < kRecycleMin || n > kRecycleMax)
        return n;
    size_t step = 1;
    while (step * 8 <= n)
        step *= 2;
    // Here 4 * step <= n < 8 * step (n >= 16 KiB), so step is a quarter of n's power of two.
    return (n + step - 1) / step * step;
}

class StoragePool
{
public:
    // A block of blockSizeFor(n) bytes; the bytes past n stay out of reach of the sanitizer's
    // checks, as they would with a block of exactly n bytes.
    unsigned char *take(size_t n)
    {
        size_t block = blockSizeFor(n);
        unsigned char *p = takeBlock(block);
        KIVO_POISON(p + n, block - n);
        return p;
    }

    // Takes back a block from take(n), with the same n.
    void give(unsigned char *p, size_t n)
    {
        n = blockSizeFor(n);
        if (n < kRecycleMin || n > kRecycleMax) {
            delete[] p;
            return;
        }
        KIVO_POISON(p, n);
        unsigned char *evicted[kRecycleSlots];
        size_t evictedSizes[kRecycleSlots];
        size_t evictions = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            while (m_count > 0 && (m_count == kRecycleSlots || m_bytes + n > kRecycleBytes)) {
                evicted[evictions] = m_slots[0].p;
                evictedSizes[evictions++] = m_slots[0].n;
                m_bytes -= m_slots[0].n;
                std::memmove(m_slots, m_slots + 1, (m_count - 1) * sizeof(Slot));
                --m_count;
            }
            m_slots[m_count++] = Slot{p, n};
            m_bytes += n;
        }
        for (size_t i = 0; i < evictions; ++i) {
            KIVO_UNPOISON(evicted[i], evictedSizes[i]);
            delete[] evicted[i];
        }
    }

private:
    struct Slot
    {
        unsigned char *p;
        size_t n;
    };

    // A kept block of exactly n bytes when there is one, else a new one.
    unsigned char *takeBlock(size_t n)
    {
        if (n < kRecycleMin || n > kRecycleMax)
            return new unsigned char[n];
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t i = m_count; i-- > 0;) {
                if (m_slots[i].n == n) {
                    unsigned char *p = m_slots[i].p;
                    m_bytes -= n;
                    // Keep the order: the oldest block is the first to go when the pool is full.
                    std::memmove(m_slots + i, m_slots + i + 1, (m_count - i - 1) * sizeof(Slot));
                    --m_count;
                    KIVO_UNPOISON(p, n);
                    return p;
                }
            }
        }
        return new unsigned char[n];
    }

    std::mutex m_mutex;
    Slot m_slots[kRecycleSlots];
    size_t m_count = 0;
    size_t m_bytes = 0;
};

// Never destroyed: buffers may be released by the destructors of other statics at exit.
StoragePool &storagePool()
{
    static StoragePool *pool = new StoragePool;
    return *pool;
}

struct ReleaseStorage
{
    size_t n;
    void operator()(unsigned char *p) const { storagePool().give(p, n); }
};

// Appends pieces of at most kMaxPiece bytes covering [p, p + n).
void emitPieces(std::vector<iovec> &result, unsigned char *p, size_t n)
{
    while (n > 0) {
        size_t t = std::min(n, kMaxPiece);
        iovec piece;
        piece.iov_len = (std::uint32_t)t;
        piece.iov_base = p;
        result.push_back(piece);
        p += t;
        n -= t;
    }
}

iovec makePiece(void *p, size_t n)
{
    iovec piece;
    piece.iov_len = (std::uint32_t)std::min(n, kMaxPiece);
    piece.iov_base = p;
    return piece;
}

}  // namespace

Buffer::Segment::Segment(size_t length)
    : m_filled(0), m_start(nullptr), m_length(length),
      m_storage(storagePool().take(length), ReleaseStorage{length})
{
    m_start = m_storage.get();
}

Buffer::Segment::Segment(void *memory, size_t length)
    : m_filled(0), m_start((unsigned char *)memory), m_length(length),
      m_storage((unsigned char *)memory, &noRelease)
{}

Buffer::Segment::Segment(const Segment &source, unsigned char *start, size_t length)
    : m_filled(length), m_start(start), m_length(length), m_storage(source.m_storage)
{}

bool Buffer::Segment::sharesStorageWith(const Segment &other) const
{
    return !m_storage.owner_before(other.m_storage) && !other.m_storage.owner_before(m_storage);
}

Buffer::Segment Buffer::Segment::splitFilled()
{
    Segment front(*this, m_start, m_filled);
    m_start += m_filled;
    m_length -= m_filled;
    m_filled = 0;
    return front;
}

Buffer::Buffer() : m_readable(0), m_writable(0), m_writeIt(m_segments.end()) {}

Buffer::Buffer(const Buffer &other) : Buffer()
{
    appendBuffer(other);
}

Buffer::Buffer(Buffer &&other) noexcept : Buffer()
{
    swap(other);
}

Buffer &Buffer::operator=(const Buffer &other)
{
    if (this != &other) {
        Buffer copy(other);
        swap(copy);
    }
    return *this;
}

Buffer &Buffer::operator=(Buffer &&other) noexcept
{
    if (this != &other) {
        Buffer taken(std::move(other));
        swap(taken);
    }
    return *this;
}

Buffer::~Buffer() {}

void Buffer::swap(Buffer &other) noexcept
{
    // A list swap keeps iterators to elements valid but not the end iterator.
    bool thisAtEnd = m_writeIt == m_segments.end();
    bool otherAtEnd = other.m_writeIt == other.m_segments.end();
    m_segments.swap(other.m_segments);
    std::swap(m_readable, other.m_readable);
    std::swap(m_writable, other.m_writable);
    std::swap(m_writeIt, other.m_writeIt);
    if (thisAtEnd)
        other.m_writeIt = other.m_segments.end();
    if (otherAtEnd)
        m_writeIt = m_segments.end();
}

void Buffer::insertWriteSegment(Segment &&segment)
{
    size_t length = segment.length();
    if (m_readable == 0) {
        // Without readable bytes every segment is write space: the new one goes first.
        m_segments.push_front(std::move(segment));
        m_writeIt = m_segments.begin();
    } else {
        m_segments.push_back(std::move(segment));
        if (m_writable == 0)
            m_writeIt = std::prev(m_segments.end());
    }
    m_writable += length;
}

void Buffer::reserveSpace(size_t n)
{
    if (m_writable >= n)
        return;
    insertWriteSegment(Segment(2 * n - m_writable));
}

void Buffer::commitWritten(size_t n)
{
    m_readable += n;
    m_writable -= n;
    while (n > 0) {
        Segment &segment = *m_writeIt;
        size_t t = std::min(n, segment.freeBytes());
        segment.produce(t);
        n -= t;
        if (segment.freeBytes() == 0)
            ++m_writeIt;
    }
}

void Buffer::consumeFront(size_t n)
{
    m_readable -= n;
    while (n > 0) {
        Segment &segment = m_segments.front();
        size_t t = std::min(n, segment.filled());
        segment.consume(t);
        n -= t;
        if (segment.length() == 0)
            m_segments.pop_front();
    }
}

void Buffer::splitWriteSegment() const
{
    if (m_writeIt != m_segments.end() && m_writeIt->filled() > 0)
        m_segments.insert(m_writeIt, m_writeIt->splitFilled());
}

void Buffer::keepFront(size_t n)
{
    if (n == m_readable)
        return;
    splitWriteSegment();
    m_readable = n;
    // Every segment before the write position is now full.
    SegmentList::iterator it = m_segments.begin();
    size_t remaining = n;
    while (it != m_writeIt && remaining > 0) {
        if (it->filled() > remaining) {
            it->cut(remaining);
            remaining = 0;
        } else {
            remaining -= it->filled();
        }
        ++it;
    }
    m_segments.erase(it, m_writeIt);
}

std::vector<iovec> Buffer::readViews(size_t n) const
{
    if (n == ~(size_t)0)
        n = m_readable;
    std::vector<iovec> result;
    result.reserve(m_segments.size());
    for (SegmentList::const_iterator it = m_segments.begin(); it != m_segments.end() && n > 0;
         ++it) {
        size_t t = std::min(n, it->filled());
        emitPieces(result, it->start(), t);
        n -= t;
    }
    return result;
}

iovec Buffer::readView(size_t n, bool coalesce) const
{
    if (n == ~(size_t)0)
        n = m_readable;
    if (m_readable == 0)
        return makePiece(nullptr, 0);
    const Segment &front = m_segments.front();
    if (front.filled() >= n)
        return makePiece(front.start(), n);
    if (!coalesce)
        return makePiece(front.start(), front.filled());

    // Gather every readable byte into one contiguous run, in the write segment's free bytes when
    // they suffice (they lie after every readable byte, so nothing is overwritten), else anew.
    Segment whole = (m_writeIt != m_segments.end() && m_writeIt->freeBytes() >= m_readable)
                        ? gather(*m_writeIt)
                        : gather(Segment(m_readable));
    m_segments.clear();
    m_segments.push_back(std::move(whole));
    m_writable = 0;
    m_writeIt = m_segments.end();
    return makePiece(m_segments.front().start(), n);
}

Buffer::Segment Buffer::gather(const Segment &target) const
{
    unsigned char *dest = target.writeStart();
    copyToMemory(dest, m_readable);
    return Segment(target, dest, m_readable);
}

std::vector<iovec> Buffer::writeViews(size_t n)
{
    if (n == ~(size_t)0)
        n = m_writable;
    reserveSpace(n);
    std::vector<iovec> result;
    result.reserve(m_segments.size());
    for (SegmentList::iterator it = m_writeIt; it != m_segments.end() && n > 0; ++it) {
        size_t t = std::min(n, it->freeBytes());
        emitPieces(result, it->writeStart(), t);
        n -= t;
    }
    return result;
}

iovec Buffer::writeView(size_t n, bool coalesce)
{
    if (n == 0)
        return makePiece(nullptr, 0);
    if (m_writable == 0) {
        reserveSpace(n);
        return makePiece(m_writeIt->writeStart(), n);
    }
    if (m_writeIt->freeBytes() >= n)
        return makePiece(m_writeIt->writeStart(), n);
    if (!coalesce)
        return makePiece(m_writeIt->writeStart(), m_writeIt->freeBytes());
    dropWriteSpace();
    reserveSpace(n);
    return makePiece(m_writeIt->writeStart(), n);
}

void Buffer::appendBytes(const void *data, size_t n)
{
    const unsigned char *p = (const unsigned char *)data;
    while (m_writable > 0 && n > 0) {
        Segment &segment = *m_writeIt;
        size_t t = std::min(n, segment.freeBytes());
        std::memcpy(segment.writeStart(), p, t);
        segment.produce(t);
        m_writable -= t;
        m_readable += t;
        p += t;
        n -= t;
        if (segment.freeBytes() == 0)
            ++m_writeIt;
    }
    if (n > 0) {
        Segment segment(n);
        std::memcpy(segment.writeStart(), p, n);
        segment.produce(n);
        // With no write space left the write position is the end, so the back is the right place.
        m_segments.push_back(std::move(segment));
        m_readable += n;
    }
}

void Buffer::appendBuffer(const Buffer &other, size_t n)
{
    if (&other == this) {
        Buffer copy(other);
        appendBuffer(copy, n);
        return;
    }
    if (n == ~(size_t)0)
        n = other.m_readable;
    if (n == 0)
        return;
    splitWriteSegment();
    bool first = true;
    for (SegmentList::const_iterator it = other.m_segments.begin();
         it != other.m_segments.end() && n > 0; ++it) {
        size_t t = std::min(n, it->filled());
        if (t == 0)
            break;
        bool extended = false;
        if (first && m_readable > 0) {
            Segment &last = *std::prev(m_writeIt);
            if (last.end() == it->start() && last.sharesStorageWith(*it)) {
                last.extend(t);
                extended = true;
            }
        }
        if (!extended)
            m_segments.insert(m_writeIt, Segment(*it, it->start(), t));
        m_readable += t;
        n -= t;
        first = false;
    }
}

void Buffer::adoptWriteSpace(void *memory, size_t n)
{
    // A zero-length segment would sit at the write position with no free byte.
    if (n == 0)
        return;
    insertWriteSegment(Segment(memory, n));
}

void Buffer::dropWriteSpace()
{
    if (m_writeIt == m_segments.end())
        return;
    splitWriteSegment();
    m_segments.erase(m_writeIt, m_segments.end());
    m_writable = 0;
    m_writeIt = m_segments.end();
}

void Buffer::clear()
{
    m_segments.clear();
    m_readable = 0;
    m_writable = 0;
    m_writeIt = m_segments.end();
}

void Buffer::copyToMemory(void *dest, size_t n) const
{
    unsigned char *d = (unsigned char *)dest;
    for (SegmentList::const_iterator it = m_segments.begin(); it != m_segments.end() && n > 0;
         ++it) {
        size_t t = std::min(n, it->filled());
        if (t == 0)
            break;
        std::memcpy(d, it->start(), t);
        d += t;
        n -= t;
    }
}

std::string Buffer::asString() const
{
    std::string result;
    result.resize(m_readable);
    if (m_readable > 0)
        copyToMemory(&result[0], m_readable);
    return result;
}

std::int64_t Buffer::findByte(char ch, size_t n) const
{
    if (n == ~(size_t)0)
        n = m_readable;
    size_t before = 0;
    for (SegmentList::const_iterator it = m_segments.begin(); it != m_segments.end() && n > 0;
         ++it) {
        size_t t = std::min(n, it->filled());
        if (t == 0)
            break;
        const void *hit = std::memchr(it->start(), (unsigned char)ch, t);
        if (hit)
            return (std::int64_t)(before + ((const unsigned char *)hit - it->start()));
        before += t;
        n -= t;
    }
    return -1;
}

// Whether s[from..] equals the readable bytes starting at `offset` into segment `it`.
bool Buffer::matchesAt(SegmentList::const_iterator it, size_t offset, const std::string &s,
                       size_t from) const
{
    const unsigned char *want = (const unsigned char *)s.data() + from;
    size_t left = s.size() - from;
    while (left > 0) {
        if (it == m_segments.end() || it->filled() == 0)
            return false;
        size_t t = std::min(left, it->filled() - offset);
        if (std::memcmp(it->start() + offset, want, t) != 0)
            return false;
        want += t;
        left -= t;
        ++it;
        offset = 0;
    }
    return true;
}

std::int64_t Buffer::findString(const std::string &s, size_t n) const
{
    if (n == ~(size_t)0)
        n = m_readable;
    n = std::min(n, m_readable);
    if (s.empty() || s.size() > n)
        return -1;
    // Candidates may start at offsets 0 .. n - |s|.
    size_t lastStart = n - s.size();
    size_t before = 0;
    for (SegmentList::const_iterator it = m_segments.begin(); it != m_segments.end(); ++it) {
        if (it->filled() == 0 || before > lastStart)
            break;
        size_t limit = std::min(it->filled(), lastStart - before + 1);
        size_t offset = 0;
        while (offset < limit) {
            const unsigned char *hit = (const unsigned char *)std::memchr(
                it->start() + offset, (unsigned char)s[0], limit - offset);
            if (!hit)
                break;
            offset = hit - it->start();
            size_t next = offset + 1;
            if (next < it->filled()) {
                if (matchesAt(it, next, s, 1))
                    return (std::int64_t)(before + offset);
            } else if (matchesAt(std::next(it), 0, s, 1)) {
                return (std::int64_t)(before + offset);
            }
            offset = next;
        }
        before += it->filled();
    }
    return -1;
}

void Buffer::visitBytes(VisitFunction f, size_t n) const
{
    if (!f)
        throw boost::bad_function_call();
    if (n == ~(size_t)0)
        n = m_readable;
    for (SegmentList::const_iterator it = m_segments.begin(); it != m_segments.end() && n > 0;
         ++it) {
        size_t t = std::min(n, it->filled());
        if (t == 0)
            break;
        f(it->start(), t);
        n -= t;
    }
}

std::int32_t Buffer::compareBytes(const char *s, size_t n) const
{
    // The length difference, saturated so that a difference beyond 32 bits keeps its sign.
    std::int64_t wide = (std::int64_t)m_readable - (std::int64_t)n;
    std::int32_t difference = wide > INT32_MAX   ? INT32_MAX
                              : wide < INT32_MIN ? INT32_MIN
                                                 : (std::int32_t)wide;
    size_t left = std::min(m_readable, n);
    const unsigned char *want = (const unsigned char *)s;
    for (SegmentList::const_iterator it = m_segments.begin(); it != m_segments.end() && left > 0;
         ++it) {
        size_t t = std::min(left, it->filled());
        if (t == 0)
            break;
        int result = std::memcmp(it->start(), want, t);
        if (result != 0)
            return result;
        want += t;
        left -= t;
    }
    return difference;
}

}  // namespace Ostrel
