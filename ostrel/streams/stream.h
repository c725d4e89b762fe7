#pragma once
// The one byte-stream interface. Devices, filters and message bodies implement it; everything that
// moves bytes is written against it. A stream tells what it can do through its predicates, and a
// caller tests the predicate before using the matching operation. Streams live on the heap and
// are held by shared pointer; filters hold their parent and stack into pipelines.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/slot.hpp>

namespace Ostrel {

struct Buffer;

class Stream : boost::noncopyable
{
public:
    typedef boost::shared_ptr<Stream> ptr;

    enum CloseType { READ = 1, WRITE = 2, BOTH = 3 };
    enum Anchor { BEGIN = 0, CURRENT = 1, END = 2 };

    virtual ~Stream() {}

    virtual bool canHalfClose() { return false; }
    virtual bool canRead() { return false; }
    virtual bool canWrite() { return false; }
    virtual bool canSeek() { return false; }
    // A stream that can seek can tell its position.
    virtual bool canTell() { return canSeek(); }
    virtual bool hasSize() { return false; }
    virtual bool canTruncate() { return false; }
    virtual bool canFind() { return false; }
    virtual bool canUnread() { return false; }

    virtual void close(CloseType type = BOTH) {}

    // Both read forms return the bytes placed (at most length); 0 only at the end of the data.
    // Each stream overrides at least one of the two; the defaults go through each other.
    virtual size_t read(void *buffer, size_t length);
    // Appends after the buffer's readable bytes.
    virtual size_t read(Buffer &buffer, size_t length);
    // Makes a read pending on another fiber fail with OperationAbortedException, for good.
    virtual void cancelRead() {}

    // Both write forms return the bytes accepted: at least 1 for a non-empty request.
    virtual size_t write(const void *buffer, size_t length);
    // Takes bytes from the buffer's front without consuming them.
    virtual size_t write(const Buffer &buffer, size_t length);
    virtual void cancelWrite() {}

    // The operations below end the process unless the matching predicate is true.
    virtual std::int64_t seek(std::int64_t offset, Anchor anchor = BEGIN);
    virtual std::int64_t size();
    virtual void truncate(std::int64_t size);
    virtual void flush(bool flushParent = true) {}
    // Offset of the delimiter from the read position. ~0 as sanitySize asks for the stream's own
    // bound. When it is not found: raises with throwIfNotFound, else returns -(available + 1).
    virtual std::int64_t find(const std::string &delimiter, size_t sanitySize = ~(size_t)0,
                              bool throwIfNotFound = true);
    virtual std::int64_t find(char delimiter, size_t sanitySize = ~(size_t)0,
                              bool throwIfNotFound = true);
    // The first length bytes of buffer are read again before anything else.
    virtual void putBack(const Buffer &buffer, size_t length);

    // Called when the remote side closes; only socket streams and filters over them connect.
    virtual boost::signals2::connection
    connectRemoteClose(const boost::signals2::slot<void()> &slot);

    // The next line, with or without its newline byte; needs canFind.
    std::string readLine(bool keepNewline = false);
};

}  // namespace Ostrel
