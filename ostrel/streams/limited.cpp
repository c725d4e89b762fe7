/*
 * Caps what can be read from or written to the parent at m_size bytes. m_pos starts at 0 and is
 * compared with the parent's own positions, so the parent has to stand at its start when wrapped;
 * read(), write(), seek() and putBack() move the two together.
 */
#include "ostrel/streams/limited.h"

#include <algorithm>
#include <stdexcept>

#include "ostrel/exception.h"

namespace Ostrel {

LimitedStream::LimitedStream(Stream::ptr parent, std::int64_t size, bool own)
    : MutatingFilterStream(parent, own), strict(false), m_pos(0), m_size(size)
{}

size_t LimitedStream::read(Buffer &buffer, size_t length)
{
    if (m_pos >= m_size)
        return 0;
    // The check above keeps the difference positive: with m_size 100 and m_pos 90, a length of 64
    // asks the parent for 10.
    size_t n = parent()->read(buffer, std::min<unsigned long long>(m_size - m_pos, length));
    if (n == 0 && strict)
        OSTREL_THROW_EXCEPTION(UnexpectedEofException());
    m_pos += n;
    return n;
}

size_t LimitedStream::write(const Buffer &buffer, size_t length)
{
    if (m_pos >= m_size)
        OSTREL_THROW_EXCEPTION(WriteBeyondEofException());
    size_t n = parent()->write(buffer, std::min<unsigned long long>(m_size - m_pos, length));
    m_pos += n;
    return n;
}

std::int64_t LimitedStream::seek(std::int64_t offset, Anchor anchor)
{
    if (anchor == END) {
        offset += size();
        anchor = BEGIN;
    }
    if (anchor == BEGIN && offset == m_pos) {
        offset = 0;
        anchor = CURRENT;
    }
    if (!parent()->canSeek())
        return m_pos;
    m_pos = parent()->seek(offset, anchor);
    return m_pos;
}

std::int64_t LimitedStream::size()
{
    if (!parent()->hasSize())
        return m_size;
    try {
        return std::min(parent()->size(), m_size);
    } catch (std::runtime_error &) {
        return m_size;
    }
}

void LimitedStream::putBack(const Buffer &buffer, size_t length)
{
    parent()->putBack(buffer, length);
    // Moved after the parent's call, so a throw there leaves the position unchanged.
    m_pos -= (std::int64_t)length;
}

}  // namespace Ostrel
