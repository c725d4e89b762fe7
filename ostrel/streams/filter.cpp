/*
 * Passes stream calls on to the parent, so that a concrete filter has to supply little more than
 * its reads and writes. Two calls are conditional: close reaches the parent only when the filter
 * owns it, and flush only when asked to. MutatingFilterStream replaces positioning, size,
 * searching and put-back with calls that end the process, so callers must first ask the matching
 * queries, which it answers with false.
 */
#include "ostrel/streams/filter.h"

#include <exception>

namespace Ostrel {

FilterStream::FilterStream(Stream::ptr parent, bool ownsParent)
    : m_parent(parent), m_ownsParent(ownsParent)
{}

bool FilterStream::canHalfClose()
{
    return m_parent->canHalfClose();
}
bool FilterStream::canRead()
{
    return m_parent->canRead();
}
bool FilterStream::canWrite()
{
    return m_parent->canWrite();
}
bool FilterStream::canSeek()
{
    return m_parent->canSeek();
}
bool FilterStream::canTell()
{
    return m_parent->canTell();
}
bool FilterStream::hasSize()
{
    return m_parent->hasSize();
}
bool FilterStream::canTruncate()
{
    return m_parent->canTruncate();
}
bool FilterStream::canFind()
{
    return m_parent->canFind();
}
bool FilterStream::canUnread()
{
    return m_parent->canUnread();
}

void FilterStream::close(CloseType type)
{
    // A parent that is not owned is left open here, and whoever owns it has to close it.
    if (m_ownsParent)
        m_parent->close(type);
}

void FilterStream::cancelRead()
{
    m_parent->cancelRead();
}
void FilterStream::cancelWrite()
{
    m_parent->cancelWrite();
}
std::int64_t FilterStream::seek(std::int64_t offset, Anchor anchor)
{
    return m_parent->seek(offset, anchor);
}
std::int64_t FilterStream::size()
{
    return m_parent->size();
}
void FilterStream::truncate(std::int64_t size)
{
    m_parent->truncate(size);
}

void FilterStream::flush(bool flushParent)
{
    if (flushParent)
        m_parent->flush(true);
}

std::int64_t FilterStream::find(const std::string &delimiter, size_t sanitySize,
                                bool throwIfNotFound)
{
    return m_parent->find(delimiter, sanitySize, throwIfNotFound);
}

std::int64_t FilterStream::find(char delimiter, size_t sanitySize, bool throwIfNotFound)
{
    return m_parent->find(delimiter, sanitySize, throwIfNotFound);
}

void FilterStream::putBack(const Buffer &buffer, size_t length)
{
    m_parent->putBack(buffer, length);
}

boost::signals2::connection
FilterStream::connectRemoteClose(const boost::signals2::slot<void()> &slot)
{
    // The slot is attached to the parent of this moment; a later setParent does not move the
    // connection.
    return m_parent->connectRemoteClose(slot);
}

MutatingFilterStream::MutatingFilterStream(Stream::ptr parent, bool ownsParent)
    : FilterStream(parent, ownsParent)
{}

std::int64_t MutatingFilterStream::seek(std::int64_t, Anchor)
{
    // An offset would count the parent's bytes, not the filtered ones, so the call counts as a
    // programming error and cannot be caught as an exception.
    std::terminate();
}
std::int64_t MutatingFilterStream::size()
{
    std::terminate();
}
void MutatingFilterStream::truncate(std::int64_t)
{
    std::terminate();
}
std::int64_t MutatingFilterStream::find(const std::string &, size_t, bool)
{
    std::terminate();
}
std::int64_t MutatingFilterStream::find(char, size_t, bool)
{
    std::terminate();
}
void MutatingFilterStream::putBack(const Buffer &, size_t)
{
    // Forwarding would put filtered bytes among the parent's raw ones, and the next read would
    // filter them again.
    std::terminate();
}

}  // namespace Ostrel
