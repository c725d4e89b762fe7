#pragma once
// Streams over a parent stream. FilterStream forwards everything but the reads and writes, which
// each concrete filter provides. MutatingFilterStream is the base of filters whose bytes differ
// from the parent's, so that positions, sizes, searching and put-back cannot carry over.
#include "ostrel/streams/stream.h"

namespace Ostrel {

class FilterStream : public Stream
{
public:
    // With ownsParent, closing the filter closes the parent too.
    FilterStream(Stream::ptr parent, bool ownsParent = true);

    Stream::ptr parent() const { return m_parent; }
    // Puts another stream under the filter, for filters whose source changes over their life (a
    // time-out layer slid in below, an exchange's body that comes and goes).
    void setParent(Stream::ptr parent) { m_parent = parent; }
    bool ownsParent() const { return m_ownsParent; }

    bool canHalfClose() override;
    bool canRead() override;
    bool canWrite() override;
    bool canSeek() override;
    bool canTell() override;
    bool hasSize() override;
    bool canTruncate() override;
    bool canFind() override;
    bool canUnread() override;

    void close(CloseType type = BOTH) override;
    using Stream::read;
    using Stream::write;
    void cancelRead() override;
    void cancelWrite() override;
    std::int64_t seek(std::int64_t offset, Anchor anchor = BEGIN) override;
    std::int64_t size() override;
    void truncate(std::int64_t size) override;
    // Reaches the parent only with flushParent.
    void flush(bool flushParent = true) override;
    std::int64_t find(const std::string &delimiter, size_t sanitySize = ~(size_t)0,
                      bool throwIfNotFound = true) override;
    std::int64_t find(char delimiter, size_t sanitySize = ~(size_t)0,
                      bool throwIfNotFound = true) override;
    void putBack(const Buffer &buffer, size_t length) override;
    boost::signals2::connection
    connectRemoteClose(const boost::signals2::slot<void()> &slot) override;

private:
    Stream::ptr m_parent;
    bool m_ownsParent;
};

class MutatingFilterStream : public FilterStream
{
public:
    MutatingFilterStream(Stream::ptr parent, bool ownsParent = true);

    bool canSeek() override { return false; }
    bool canTell() override { return false; }
    bool hasSize() override { return false; }
    bool canTruncate() override { return false; }
    bool canFind() override { return false; }
    bool canUnread() override { return false; }

    std::int64_t seek(std::int64_t offset, Anchor anchor = BEGIN) override;
    std::int64_t size() override;
    void truncate(std::int64_t size) override;
    std::int64_t find(const std::string &delimiter, size_t sanitySize = ~(size_t)0,
                      bool throwIfNotFound = true) override;
    std::int64_t find(char delimiter, size_t sanitySize = ~(size_t)0,
                      bool throwIfNotFound = true) override;
    void putBack(const Buffer &buffer, size_t length) override;
};

}  // namespace Ostrel
