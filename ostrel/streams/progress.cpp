/*
 * Adds up what the parent really moved, separately for each direction, and hands each sum to its
 * callback before starting again from zero.
 */
#include "ostrel/streams/progress.h"

namespace Ostrel {

ProgressStream::ProgressStream(Stream::ptr parent, ProgressCallback readCallback,
                               ProgressCallback writeCallback, unsigned long long threshold)
    : FilterStream(parent, true), m_readCallback(readCallback), m_writeCallback(writeCallback),
      m_read(0), m_written(0), m_threshold(threshold)
{}

void ProgressStream::reportRead()
{
    if (m_readCallback && m_read != 0) {
        // A callback that raises leaves the count for the next report.
        m_readCallback(m_read);
        m_read = 0;
    }
}

void ProgressStream::reportWrite()
{
    if (m_writeCallback && m_written != 0) {
        m_writeCallback(m_written);
        m_written = 0;
    }
}

size_t ProgressStream::read(Buffer &buffer, size_t length)
{
    size_t n = parent()->read(buffer, length);
    m_read += n;
    // With a threshold of 100, two reads of 60 give one report of 120 after the second. A
    // threshold of 0 reports every read that moved something.
    if (m_read >= m_threshold)
        reportRead();
    return n;
}

size_t ProgressStream::write(const Buffer &buffer, size_t length)
{
    size_t n = parent()->write(buffer, length);
    m_written += n;
    if (m_written >= m_threshold)
        reportWrite();
    return n;
}

void ProgressStream::flush(bool flushParent)
{
    reportRead();
    reportWrite();
    parent()->flush(flushParent);
}

void ProgressStream::close(CloseType type)
{
    // Remainders below the threshold are reported before the parent is closed, so they are told
    // even if closing raises.
    reportRead();
    reportWrite();
    if (ownsParent())
        parent()->close(type);
}

}  // namespace Ostrel
