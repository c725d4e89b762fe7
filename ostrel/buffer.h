#pragma once
// A queue of bytes kept as a list of segments over reference-counted storage. Readable bytes sit
// at the front, reserved write space at the back. Appending one buffer to another, copying a
// buffer and consuming bytes never copy bytes: segments share storage, and consuming only moves a
// start pointer. Views hand the bytes out as (length, pointer) pieces for scatter/gather calls.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>

namespace Ostrel {

// One piece of a scatter/gather view: a 32-bit length followed by a pointer, so that a vector of
// them can be handed to socket calls that take that layout. Longer runs are cut into pieces.
struct iovec
{
    std::uint32_t iov_len;
    void *iov_base;
};

struct Buffer
{
    // One span of storage: the first `filled` bytes after `start` are readable, the rest of the
    // `length` bytes are write space. Storage is shared between spans by reference count.
    class Segment
    {
    public:
        // Owned storage of exactly `length` bytes.
        explicit Segment(size_t length);
        // Adopted storage: the bytes belong to the caller and are never freed here.
        Segment(void *memory, size_t length);
        // A span over `length` bytes of another segment's storage from `start`, all filled.
        Segment(const Segment &source, unsigned char *start, size_t length);

        size_t filled() const { return m_filled; }
        size_t length() const { return m_length; }
        size_t freeBytes() const { return m_length - m_filled; }
        unsigned char *start() const { return m_start; }
        unsigned char *end() const { return m_start + m_length; }
        unsigned char *writeStart() const { return m_start + m_filled; }
        bool sharesStorageWith(const Segment &other) const;

        void produce(size_t n) { m_filled += n; }
        void consume(size_t n)
        {
            m_filled -= n;
            m_start += n;
            m_length -= n;
        }
        void cut(size_t n) { m_filled = m_length = n; }
        void extend(size_t n)
        {
            m_filled += n;
            m_length += n;
        }
        // Splits the readable bytes off: returns a full segment over them and leaves this one
        // holding only its write space.
        Segment splitFilled();

    private:
        size_t m_filled;
        unsigned char *m_start;
        size_t m_length;
        std::shared_ptr<unsigned char> m_storage;
    };

    typedef boost::function<void(const void *, size_t)> VisitFunction;

    Buffer();
    // Shares all of other's readable bytes; none of its write space.
    Buffer(const Buffer &other);
    Buffer(Buffer &&other) noexcept;
    Buffer &operator=(const Buffer &other);
    Buffer &operator=(Buffer &&other) noexcept;
    ~Buffer();

    size_t readableSize() const { return m_readable; }
    size_t writableSize() const { return m_writable; }
    size_t segmentCount() const { return m_segments.size(); }

    void reserveSpace(size_t n);
    void commitWritten(size_t n);
    void consumeFront(size_t n);
    void keepFront(size_t n);

    std::vector<iovec> readViews(size_t n = ~(size_t)0) const;
    iovec readView(size_t n = ~(size_t)0, bool coalesce = false) const;
    std::vector<iovec> writeViews(size_t n = ~(size_t)0);
    iovec writeView(size_t n, bool coalesce = false);

    void appendBytes(const void *data, size_t n);
    void appendBytes(const std::string &data) { appendBytes(data.data(), data.size()); }
    void appendBuffer(const Buffer &other, size_t n = ~(size_t)0);
    void adoptWriteSpace(void *memory, size_t n);
    void dropWriteSpace();
    void clear();

    void copyToMemory(void *dest, size_t n) const;
    std::string asString() const;
    std::int64_t findByte(char ch, size_t n = ~(size_t)0) const;
    std::int64_t findString(const std::string &s, size_t n = ~(size_t)0) const;
    void visitBytes(VisitFunction f, size_t n = ~(size_t)0) const;
    std::int32_t compareBytes(const char *s, size_t n) const;

private:
    typedef std::list<Segment> SegmentList;

    // Splits the write segment's readable bytes into a segment of their own just before it.
    void splitWriteSegment() const;
    void insertWriteSegment(Segment &&segment);
    // Copies every readable byte into target's free bytes; returns a full segment over the copy.
    Segment gather(const Segment &target) const;
    void swap(Buffer &other) noexcept;
    bool matchesAt(SegmentList::const_iterator it, size_t offset, const std::string &s,
                   size_t from) const;

    // Mutable: a coalescing read view rebuilds the segments of a const buffer (same bytes).
    mutable SegmentList m_segments;
    mutable size_t m_readable;
    mutable size_t m_writable;
    mutable SegmentList::iterator m_writeIt;
};

}  // namespace Ostrel
