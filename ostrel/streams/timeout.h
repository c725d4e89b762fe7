#pragma once
// A filter that bounds how long one read or one write on the parent may take: when the timer
// expires it cancels the parent's pending call, which then raises TimedOutException. After one
// time-out that direction stays timed out.
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrel/streams/filter.h"

namespace Ostrel {

class FiberMutex;
class TimerManager;

// One time-out of one direction. Every operation but the timer callback is called with the lock
// held; the timer callback takes it itself, so that it never interleaves with them.
class TimeoutHandler
{
public:
    TimeoutHandler(TimerManager &timerManager, boost::shared_ptr<FiberMutex> lock);
    // Cancels a pending timer and releases the action.
    ~TimeoutHandler();
    TimeoutHandler(const TimeoutHandler &) = delete;
    TimeoutHandler &operator=(const TimeoutHandler &) = delete;

    // Microseconds; ~0 removes the time-out. Applies at once to an operation in progress.
    void setTimeout(unsigned long long us, boost::function<void()> action);
    // An operation starts: raises TimedOutException when this direction timed out before.
    void startTimer();
    // The operation ended; returns whether the time-out fired during it.
    bool cancelTimer();

    unsigned long long timeout() const;

private:
    struct Impl;
    boost::shared_ptr<Impl> m_impl;
};

class TimeoutStream : public FilterStream
{
public:
    typedef boost::shared_ptr<TimeoutStream> ptr;

    TimeoutStream(Stream::ptr parent, TimerManager &timerManager, bool own = true);
    ~TimeoutStream() override;

    void setReadTimeout(unsigned long long us);
    void setWriteTimeout(unsigned long long us);

    using FilterStream::read;
    size_t read(Buffer &buffer, size_t length) override;
    using FilterStream::write;
    size_t write(const Buffer &buffer, size_t length) override;

private:
    template <class Call>
    size_t timed(TimeoutHandler &handler, Call call);

    boost::shared_ptr<FiberMutex> m_mutex;
    TimeoutHandler m_readTimeout;
    TimeoutHandler m_writeTimeout;
};

}  // namespace Ostrel
