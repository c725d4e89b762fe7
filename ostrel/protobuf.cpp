/*
 * Lets protobuf read from and write to a Buffer directly, and serialises or parses whole messages
 * that way. Reading walks a snapshot of the buffer's views with a cursor made of a view index and
 * an offset; Next, BackUp and Skip move that cursor and keep the byte count in step. Writing lends
 * out one piece of write space at a time and delays its commit until the next piece or the
 * destructor, which is what lets BackUp take back an unused tail.
 */
#include "ostrel/protobuf.h"

#include <algorithm>
#include <stdexcept>

#include <google/protobuf/message.h>

#include "ostrel/exception.h"

namespace Ostrel {

BufferZeroCopyInputStream::BufferZeroCopyInputStream(const Buffer &buffer)
    : m_views(buffer.readViews()), m_view(0), m_offset(0), m_byteCount(0)
{}

bool BufferZeroCopyInputStream::Next(const void **data, int *size)
{
    while (m_view < m_views.size()) {
        const iovec &view = m_views[m_view];
        size_t rest = view.iov_len - m_offset;
        if (rest == 0) {  // only at the end of a view that Skip walked to
            ++m_view;
            m_offset = 0;
            continue;
        }
        // protobuf sizes are ints: hand out at most INT_MAX at a time
        size_t n = std::min<size_t>(rest, 0x7FFFFFFF);
        *data = static_cast<const char *>(view.iov_base) + m_offset;
        *size = static_cast<int>(n);
        m_offset += n;
        if (m_offset == view.iov_len) {
            ++m_view;
            m_offset = 0;
        }
        m_byteCount += n;
        return true;
    }
    return false;
}

// Walks the cursor backwards, across views if need be. With views of 10 and 5 bytes both handed
// out the cursor is at view 2, offset 0; BackUp(3) moves it to view 1, offset 2, so Next repeats
// the last 3 bytes.
void BufferZeroCopyInputStream::BackUp(int count)
{
    m_byteCount -= count;
    size_t left = static_cast<size_t>(count);
    while (left) {
        if (m_offset == 0) {
            --m_view;
            m_offset = m_views[m_view].iov_len;
        }
        size_t step = std::min(left, m_offset);
        m_offset -= step;
        left -= step;
    }
}

bool BufferZeroCopyInputStream::Skip(int count)
{
    size_t left = static_cast<size_t>(count);
    while (left) {
        // Running out of data part-way still leaves the skipped bytes counted and the cursor at
        // the end.
        if (m_view >= m_views.size())
            return false;
        size_t rest = m_views[m_view].iov_len - m_offset;
        size_t step = std::min(left, rest);
        m_offset += step;
        m_byteCount += step;
        left -= step;
        if (m_offset == m_views[m_view].iov_len) {
            ++m_view;
            m_offset = 0;
        }
    }
    return true;
}

BufferZeroCopyOutputStream::BufferZeroCopyOutputStream(Buffer &buffer, size_t pieceSize)
    : m_buffer(buffer), m_pieceSize(pieceSize), m_pending(0), m_byteCount(0)
{}

BufferZeroCopyOutputStream::~BufferZeroCopyOutputStream()
{
    // The last piece has no following Next to commit it.
    if (m_pending)
        m_buffer.commitWritten(m_pending);
}

bool BufferZeroCopyOutputStream::Next(void **data, int *size)
{
    if (m_pending) {
        m_buffer.commitWritten(m_pending);
        m_pending = 0;
    }
    iovec piece = m_buffer.writeView(m_pieceSize, false);
    *data = piece.iov_base;
    *size = static_cast<int>(piece.iov_len);
    // Counted in full for now. If 1024 bytes are lent and protobuf uses 100, BackUp(924) leaves
    // 100 pending.
    m_pending = piece.iov_len;
    m_byteCount += piece.iov_len;
    return true;
}

void BufferZeroCopyOutputStream::BackUp(int count)
{
    m_pending -= static_cast<size_t>(count);
    m_byteCount -= count;
}

void serializeToBuffer(const google::protobuf::Message &message, Buffer &buffer)
{
    // This protobuf version aborts through its own fatal check, rather than returning false, when
    // a required field is missing: ask first.
    if (!message.IsInitialized())
        OSTREL_THROW_EXCEPTION(std::invalid_argument("proto"));
    bool ok;
    {
        // The inner scope ends the adapter, and so commits the last piece, before the result is
        // looked at.
        BufferZeroCopyOutputStream stream(buffer, 1024);
        ok = message.SerializeToZeroCopyStream(&stream);
    }
    if (!ok)
        OSTREL_THROW_EXCEPTION(std::invalid_argument("proto"));
}

void parseFromBuffer(google::protobuf::Message &message, const Buffer &buffer)
{
    BufferZeroCopyInputStream stream(buffer);
    if (!message.ParseFromZeroCopyStream(&stream))
        OSTREL_THROW_EXCEPTION(std::invalid_argument("buffer"));
}

}  // namespace Ostrel
