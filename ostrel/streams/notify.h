#pragma once
// A filter that forwards everything and tells optional callbacks about close, end of data,
// failures and flush (the HTTP client learns this way when a body has been consumed).
#include <boost/function.hpp>

#include "ostrel/streams/filter.h"

namespace Ostrel {

class NotifyStream : public FilterStream
{
public:
    typedef boost::shared_ptr<NotifyStream> ptr;

    NotifyStream(Stream::ptr parent, bool own = true);

    void close(CloseType type = BOTH) override;
    using FilterStream::read;
    size_t read(Buffer &buffer, size_t length) override;
    using FilterStream::write;
    size_t write(const Buffer &buffer, size_t length) override;
    void flush(bool flushParent = true) override;

    // Callbacks run on the fiber that made the call; each may be empty.
    boost::function<void()> notifyOnFlush;
    // After every read that returned 0.
    boost::function<void()> notifyOnEof;
    // Before an exception of the parent continues to the caller.
    boost::function<void()> notifyOnException;
    boost::function<void(CloseType)> notifyOnClose;

private:
    void failed();
};

}  // namespace Ostrel
