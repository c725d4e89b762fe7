/*
 * Keeps bytes read ahead from the parent in m_readBuffer and bytes not yet sent to it in
 * m_writeBuffer, so that small requests become fewer, larger parent calls. Reads are served from
 * the first and refilled from the parent, find searches it without consuming, and writes collect
 * in the second until writeBehind or flush sends them. On a seekable stream both directions share
 * one position, so reads and searches flush pending output first, and undoReadAhead runs before
 * output is sent. The caller's position is the parent's plus pending output minus read-ahead.
 */
#include "ostrel/streams/buffered.h"

#include <algorithm>
#include <stdexcept>

#include "ostrel/assert.h"
#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"

namespace Ostrel {

namespace {

Logger::ptr g_log = Log::lookup("ostrel:streams:buffered");

ConfigVar<unsigned long long>::ptr makeDefaultBufferSize()
{
    ConfigVar<unsigned long long>::ptr var =
        Config::lookup<unsigned long long>("stream.buffered.defaultbuffersize", 65536ull,
                                           "Default buffer size for new BufferedStreams");
    // A size of 0 would make every read and write-behind loop divide by zero or spin.
    var->beforeChange.connect([](const unsigned long long &v) { return v > 0; });
    return var;
}

ConfigVar<unsigned long long>::ptr g_defaultBufferSize = makeDefaultBufferSize();

}  // namespace

// The configured size is copied here, so a later change of the setting affects only streams
// created after it.
BufferedStream::BufferedStream(Stream::ptr parent)
    : FilterStream(parent, true), m_bufferSize((size_t)g_defaultBufferSize->value()),
      m_partialReads(false), m_writeWholeBuffers(false)
{}

// Nothing is sent here: pending output that already reaches a smaller new size waits for the next
// write or flush.
void BufferedStream::setBufferSize(size_t bufferSize)
{
    OSTREL_ASSERT(bufferSize > 0);
    m_bufferSize = bufferSize;
}

void BufferedStream::close(CloseType type)
{
    OSTREL_LOG_VERBOSE(g_log) << this << " close(" << (int)type << ")";
    if (type & READ)
        m_readBuffer.clear();
    if ((type & WRITE) && m_writeBuffer.readableSize() > 0) {
        // A failed flush must not leave an owned parent open, so the parent is closed before the
        // exception goes on.
        try {
            flush(false);
        } catch (...) {
            if (ownsParent())
                parent()->close(type);
            throw;
        }
    }
    if (ownsParent())
        parent()->close(type);
}

size_t BufferedStream::deliver(Buffer &destination, size_t length)
{
    size_t t = std::min(length, m_readBuffer.readableSize());
    destination.appendBuffer(m_readBuffer, t);
    m_readBuffer.consumeFront(t);
    return t;
}

// The pointer is taken by reference and advanced, so that successive calls within one readInternal
// fill the caller's memory end to end.
size_t BufferedStream::deliver(char *&destination, size_t length)
{
    size_t t = std::min(length, m_readBuffer.readableSize());
    m_readBuffer.copyToMemory(destination, t);
    m_readBuffer.consumeFront(t);
    destination += t;
    return t;
}

size_t BufferedStream::readDirectly(Buffer &destination, size_t length)
{
    return parent()->read(destination, length);
}

// Needed only so that readInternal compiles for a memory destination: readsDirectly returns false
// for that type, so the call is not made.
size_t BufferedStream::readDirectly(char *&, size_t)
{
    OSTREL_ASSERT(!"reads into memory go through the read-ahead");
    return 0;
}

template <class Destination>
size_t BufferedStream::readInternal(Destination &destination, size_t length)
{
    if (canSeek())
        flush(false);
    size_t t = deliver(destination, length);
    size_t remaining = length - t;
    OSTREL_LOG_VERBOSE(g_log) << this << " read(" << length << "): " << t << " read from buffer";
    if (remaining == 0)
        return length;
    // What was buffered is enough for a partial read; going on could block in the parent while
    // data is already in hand.
    if (t > 0 && m_partialReads)
        return t;
    while (true) {
        // Rounds the rest up to whole buffer sizes: with 65536, a remainder of 70000 asks for
        // 131072 and one of 65536 stays as it is. A remainder of 0 has returned above, so the
        // subtraction cannot wrap.
        size_t r = m_bufferSize * ((remaining - 1) / m_bufferSize + 1);
        // Nothing is buffered here now. When the caller asks for whole buffer sizes, a read into
        // the read-ahead would hand every byte on at once: the parent reads into the caller's
        // buffer instead, the same request. The caller's storage is then used again as soon as
        // the caller lets it go, so a large download lands in the same few warm pages each time.
        bool direct = r == remaining && readsDirectly(destination);
        size_t n;
        OSTREL_LOG_TRACE(g_log) << this << " parent()->read(" << r << ")"
                                << (direct ? " into the caller's buffer" : "");
        try {
            n = direct ? readDirectly(destination, r) : parent()->read(m_readBuffer, r);
        } catch (...) {
            // An error is passed on only while this call has delivered nothing. Otherwise it would
            // hide bytes already handed over, so their count is returned instead.
            if (remaining == length) {
                OSTREL_LOG_VERBOSE(g_log) << this << " forwarding exception";
                throw;
            }
            OSTREL_LOG_VERBOSE(g_log) << this << " swallowing exception";
            break;
        }
        OSTREL_LOG_DEBUG(g_log) << this << " parent()->read(" << r << "): " << n;
        // A direct read has already put its bytes in the caller's buffer; otherwise deliver hands
        // over at most what is still wanted and the surplus stays as read-ahead.
        remaining -= direct ? n : deliver(destination, remaining);
        if (remaining == 0 || m_partialReads || n == 0)
            break;
    }
    return length - remaining;
}

size_t BufferedStream::read(Buffer &buffer, size_t length)
{
    return readInternal(buffer, length);
}

size_t BufferedStream::read(void *buffer, size_t length)
{
    char *p = (char *)buffer;
    return readInternal(p, length);
}

void BufferedStream::undoReadAhead()
{
    if (canSeek() && m_readBuffer.readableSize() > 0) {
        // With the parent at 100 and 30 bytes unread, the caller is at 70, so the parent goes back
        // by 30. Clearing comes second, so a seek that throws leaves the read-ahead intact.
        parent()->seek(-(std::int64_t)m_readBuffer.readableSize(), CURRENT);
        m_readBuffer.clear();
    }
}

size_t BufferedStream::writeBehind(size_t length)
{
    try {
        while (m_writeBuffer.readableSize() >= m_bufferSize) {
            undoReadAhead();
            size_t w = m_writeBuffer.readableSize();
            // Rounding down cannot give 0, because the loop runs only with a full buffer size
            // pending: 150000 bytes at 65536 send 131072 and leave 18928.
            if (m_writeWholeBuffers)
                w = w / m_bufferSize * m_bufferSize;
            OSTREL_LOG_TRACE(g_log) << this << " parent()->write(" << w << ")";
            size_t m = parent()->write(m_writeBuffer, w);
            OSTREL_LOG_DEBUG(g_log) << this << " parent()->write(" << w << "): " << m;
            m_writeBuffer.consumeFront(m);
        }
    } catch (...) {
        // This call's bytes are the last in the buffer, so they are untouched while at least
        // length remain. With a buffer size of 64, 10 bytes pending and a write of 100, a failure
        // after 5 went out leaves 105: the 100 are removed and 5 kept. After 20 went out only 90
        // remain, so part of the call is with the parent; the whole is then reported as accepted
        // and the rest stays pending.
        if (m_writeBuffer.readableSize() >= length) {
            // None of this call's bytes went out: take them back so the caller may retry them.
            OSTREL_LOG_VERBOSE(g_log) << this << " forwarding exception";
            m_writeBuffer.keepFront(m_writeBuffer.readableSize() - length);
            throw;
        }
        OSTREL_LOG_VERBOSE(g_log) << this << " swallowing exception";
    }
    return length;
}

size_t BufferedStream::write(const Buffer &buffer, size_t length)
{
    m_writeBuffer.appendBuffer(buffer, length);
    return writeBehind(length);
}

size_t BufferedStream::write(const void *buffer, size_t length)
{
    m_writeBuffer.reserveSpace(std::max(length, m_bufferSize));
    m_writeBuffer.appendBytes(buffer, length);
    return writeBehind(length);
}

void BufferedStream::flush(bool flushParent)
{
    // Loops because the parent may take less than it was offered.
    while (m_writeBuffer.readableSize() > 0) {
        undoReadAhead();
        size_t size = m_writeBuffer.readableSize();
        OSTREL_LOG_TRACE(g_log) << this << " parent()->write(" << size << ")";
        size_t m = parent()->write(m_writeBuffer, size);
        OSTREL_LOG_DEBUG(g_log) << this << " parent()->write(" << size << "): " << m;
        m_writeBuffer.consumeFront(m);
    }
    if (flushParent)
        parent()->flush(true);
}

std::int64_t BufferedStream::searchReadBuffer(char delimiter, size_t bound) const
{
    return m_readBuffer.findByte(delimiter, std::min(m_readBuffer.readableSize(), bound));
}

std::int64_t BufferedStream::searchReadBuffer(const std::string &delimiter, size_t bound) const
{
    return m_readBuffer.findString(delimiter, std::min(m_readBuffer.readableSize(), bound));
}

// Adds one buffer size at a time to the read-ahead and consumes nothing: the result is the
// delimiter's offset from the next byte to be read. Each pass searches again from the front, so a
// delimiter split between two parent reads is found.
template <class Delimiter>
std::int64_t BufferedStream::findInternal(const Delimiter &delimiter, size_t delimiterLength,
                                          size_t sanitySize, bool throwIfNotFound)
{
    if (canSeek())
        flush(false);
    if (sanitySize == ~(size_t)0)
        sanitySize = 2 * m_bufferSize;
    // Leaves room for a delimiter that begins right at the limit: with a limit of 100 and 2
    // delimiter bytes, 102 bytes are searched. The ~0 default was replaced above, as it would wrap
    // in this sum.
    size_t bound = sanitySize + delimiterLength;
    while (true) {
        if (m_readBuffer.readableSize() > 0) {
            std::int64_t at = searchReadBuffer(delimiter, bound);
            if (at >= 0)
                return at;
        }
        if (m_readBuffer.readableSize() >= bound) {
            // A miss is reported as minus the buffered count minus 1, so 10 buffered bytes give
            // -11 and an empty buffer gives -1, which cannot be confused with an offset of 0.
            if (!throwIfNotFound)
                return -(std::int64_t)m_readBuffer.readableSize() - 1;
            OSTREL_THROW_EXCEPTION(BufferOverflowException());
        }
        OSTREL_LOG_TRACE(g_log) << this << " parent()->read(" << m_bufferSize << ")";
        size_t n = parent()->read(m_readBuffer, m_bufferSize);
        OSTREL_LOG_DEBUG(g_log) << this << " parent()->read(" << m_bufferSize << "): " << n;
        if (n == 0)
            break;
    }
    if (!throwIfNotFound)
        return -(std::int64_t)m_readBuffer.readableSize() - 1;
    OSTREL_THROW_EXCEPTION(UnexpectedEofException());
}

std::int64_t BufferedStream::find(char delimiter, size_t sanitySize, bool throwIfNotFound)
{
    return findInternal(delimiter, 1, sanitySize, throwIfNotFound);
}

std::int64_t BufferedStream::find(const std::string &delimiter, size_t sanitySize,
                                  bool throwIfNotFound)
{
    return findInternal(delimiter, delimiter.size(), sanitySize, throwIfNotFound);
}

// The bytes go in front of the read-ahead, so the next read or find sees them first.
void BufferedStream::putBack(const Buffer &buffer, size_t length)
{
    Buffer readBuffer;
    readBuffer.appendBuffer(buffer, length);
    readBuffer.appendBuffer(m_readBuffer);
    m_readBuffer = std::move(readBuffer);
}

std::int64_t BufferedStream::seek(std::int64_t offset, Anchor anchor)
{
    std::int64_t p = parent()->seek(0, CURRENT);
    // With the parent at 100, 30 bytes read ahead and 10 to be written, this is 80: a flush would
    // move the parent back to 70 and write up to 80.
    std::int64_t logical =
        p + (std::int64_t)m_writeBuffer.readableSize() - (std::int64_t)m_readBuffer.readableSize();
    std::int64_t s = parent()->hasSize() ? parent()->size() : -1;
    if ((anchor == CURRENT && offset == 0) || (anchor == BEGIN && offset == logical) ||
        (anchor == END && s >= 0 && s + offset == logical))
        return logical;
    flush(false);
    // Pending output was written over the read-ahead, which is then gone: only what is still held
    // (from the logical position to `aheadEnd`) can serve a forward seek.
    std::int64_t ahead = (std::int64_t)m_readBuffer.readableSize();
    // This is also where the parent stands after the flush.
    std::int64_t aheadEnd = logical + ahead;
    switch (anchor) {
    case CURRENT:
        if (offset > 0 && offset <= ahead) {
            m_readBuffer.consumeFront((size_t)offset);
            return logical + offset;
        }
        break;
    case BEGIN:
        if (offset >= logical && offset <= aheadEnd) {
            m_readBuffer.consumeFront((size_t)(offset - logical));
            return offset;
        }
        break;
    case END:
        if (s < 0)
            OSTREL_THROW_EXCEPTION(std::invalid_argument("Can't seek from end without known size"));
        if (s + offset >= logical && s + offset <= aheadEnd) {
            m_readBuffer.consumeFront((size_t)(s + offset - logical));
            return s + offset;
        }
        break;
    }
    m_readBuffer.clear();
    // The parent is ahead bytes past the caller, so a relative move is corrected: at 100 with 30
    // ahead, the caller is at 70, and an offset of -20 moves the parent by -50 to 50.
    if (anchor == CURRENT)
        return parent()->seek(offset - ahead, CURRENT);
    return parent()->seek(offset, anchor);
}

std::int64_t BufferedStream::size()
{
    std::int64_t s = parent()->size();
    if (!parent()->canTell())
        return s + (std::int64_t)m_writeBuffer.readableSize();
    // Pending output may overwrite existing bytes or run past the end, so the larger of the two
    // counts. This seek takes the early return and sends nothing.
    return std::max(s, seek(0, CURRENT));
}

void BufferedStream::truncate(std::int64_t size)
{
    // Pending output that ends before the new size is not touched by the cut and may stay. The
    // parent's position still includes the read-ahead here, so the test can only err towards
    // flushing.
    if (!parent()->canTell() ||
        parent()->seek(0, CURRENT) + (std::int64_t)m_writeBuffer.readableSize() >= size)
        flush(false);
    // The read-ahead goes, but the position stays where the caller is: the parent moves back over
    // those bytes, or pending output and later reads would be off by the read-ahead.
    undoReadAhead();
    // Still needed for a stream that cannot seek, where undoReadAhead does nothing.
    m_readBuffer.clear();
    parent()->truncate(size);
}

}  // namespace Ostrel
