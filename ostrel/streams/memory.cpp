/*
 * Keeps the stream as two buffers: the whole contents, and the unread part from the position on.
 * Reads and finds work on the unread part alone, and reads eat it from the front as the position
 * advances. Writes, seeks and truncation must keep both buffers and the position in step. The
 * unread part is empty whenever the position is at or past the end.
 */
#include "ostrel/streams/memory.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "ostrel/exception.h"

namespace Ostrel {

MemoryStream::MemoryStream() : m_position(0) {}

MemoryStream::MemoryStream(const Buffer &b) : m_contents(b), m_readable(b), m_position(0) {}

size_t MemoryStream::read(Buffer &buffer, size_t length)
{
    size_t n = std::min(length, m_readable.readableSize());
    buffer.appendBuffer(m_readable, n);
    m_readable.consumeFront(n);
    m_position += n;
    return n;
}

size_t MemoryStream::read(void *buffer, size_t length)
{
    size_t n = std::min(length, m_readable.readableSize());
    m_readable.copyToMemory(buffer, n);
    m_readable.consumeFront(n);
    m_position += n;
    return n;
}

// Needed when the contents grow or the position moves back: bytes consumed from m_readable can
// only be had again from m_contents.
void MemoryStream::resetReadable()
{
    m_readable = m_contents;
    m_readable.consumeFront(std::min<unsigned long long>(m_position, m_contents.readableSize()));
}

template <class Source>
size_t MemoryStream::writeInternal(const Source &source, size_t length)
{
    size_t size = m_contents.readableSize();
    // The gap is filled first, so that the write becomes a plain append. With 5 bytes and position
    // 8, bytes 5 to 7 become zero.
    if (m_position > size) {
        truncate((std::int64_t)m_position);
        size = m_position;
    }
    // At the end m_readable is already empty and stays so; only the contents grow.
    if (m_position == size) {
        appendTo(m_contents, source, length);
        m_position += length;
        return length;
    }
    // Inside: the bytes before the position, the new bytes, then whatever old bytes remain.
    Buffer contents;
    contents.appendBuffer(m_contents, m_position);
    appendTo(contents, source, length);
    unsigned long long end = m_position + length;
    Buffer rest;
    // With 10 bytes, position 4 and 3 new ones, end is 7: old bytes 7 to 9 follow the new ones and
    // become the unread part. A write that reaches the old end leaves it empty.
    if (end < size) {
        rest = m_contents;
        rest.consumeFront(end);
        contents.appendBuffer(rest);
    }
    m_contents = std::move(contents);
    m_readable = std::move(rest);
    m_position = end;
    return length;
}

size_t MemoryStream::write(const Buffer &buffer, size_t length)
{
    return writeInternal(buffer, length);
}

size_t MemoryStream::write(const void *buffer, size_t length)
{
    return writeInternal(buffer, length);
}

std::int64_t MemoryStream::seek(std::int64_t offset, Anchor anchor)
{
    switch (anchor) {
    case BEGIN:
        if (offset < 0)
            OSTREL_THROW_EXCEPTION(std::invalid_argument("resulting offset is negative"));
        m_position = (unsigned long long)offset;
        resetReadable();
        break;
    case CURRENT:
        if (offset < 0)
            return seek((std::int64_t)m_position + offset, BEGIN);
        // Going forward only drops unread bytes, so no rebuild is needed; the position may pass
        // the end.
        m_readable.consumeFront(std::min<unsigned long long>(offset, m_readable.readableSize()));
        m_position += offset;
        break;
    case END:
        // Turned into a relative move: with size 10, position 4 and offset -2, it is 4 forward, to
        // 8.
        return seek(offset + (std::int64_t)m_contents.readableSize() - (std::int64_t)m_position,
                    CURRENT);
    }
    return (std::int64_t)m_position;
}

std::int64_t MemoryStream::size()
{
    return (std::int64_t)m_contents.readableSize();
}

void MemoryStream::truncate(std::int64_t newSize)
{
    unsigned long long target = (unsigned long long)newSize;
    size_t size = m_contents.readableSize();
    if (target == size)
        return;
    if (target < size) {
        m_contents.keepFront(target);
        // The position itself never moves here. Cutting 10 bytes to 7 at position 4 leaves 3
        // unread.
        if (target < m_position)
            m_readable.clear();
        else
            m_readable.keepFront(target - m_position);
        return;
    }
    size_t grow = target - size;
    std::vector<iovec> views = m_contents.writeViews(grow);
    for (const iovec &v : views)
        std::memset(v.iov_base, 0, v.iov_len);
    m_contents.commitWritten(grow);
    resetReadable();
}

std::int64_t MemoryStream::notFound(bool throwIfNotFound)
{
    if (throwIfNotFound)
        OSTREL_THROW_EXCEPTION(UnexpectedEofException());
    // Below zero even with nothing unread, so it can't be mistaken for a match at 0: 10 unread
    // bytes give -11.
    return -1 - (std::int64_t)m_readable.readableSize();
}

std::int64_t MemoryStream::find(char delimiter, size_t sanitySize, bool throwIfNotFound)
{
    std::int64_t at =
        m_readable.findByte(delimiter, std::min(sanitySize, m_readable.readableSize()));
    return at >= 0 ? at : notFound(throwIfNotFound);
}

std::int64_t MemoryStream::find(const std::string &delimiter, size_t sanitySize,
                                bool throwIfNotFound)
{
    std::int64_t at =
        m_readable.findString(delimiter, std::min(sanitySize, m_readable.readableSize()));
    return at >= 0 ? at : notFound(throwIfNotFound);
}

}  // namespace Ostrel
