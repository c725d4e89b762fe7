/*
 * Runs each parent call between startTimer() and cancelTimer(), with a timer that cancels the call
 * when it expires. Reading and writing have a handler each, whose state goes from IDLE to RUNNING
 * at the start, to FIRED if the timer expires, and back to IDLE at the end. One mutex guards both
 * handlers and is released while the parent call runs, so that the timer callback can get in. An
 * abort that the timer caused is turned into TimedOutException.
 */
#include "ostrel/streams/timeout.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/exception.h"
#include "ostrel/fibersynchronization.h"
#include "ostrel/log.h"
#include "ostrel/timer.h"

namespace Ostrel {

namespace {
Logger::ptr g_log = Log::lookup("ostrel:streams:timeout");
}  // namespace

// The handler's state lives apart from the handler, so that a timer callback that was already
// handed out when the handler went away finds it (or finds it gone) safely.
struct TimeoutHandler::Impl
{
    enum State { IDLE, RUNNING, FIRED };

    Impl(const void *owner, TimerManager &timerManager, boost::shared_ptr<FiberMutex> lock)
        : owner(owner), timerManager(timerManager), lock(lock), timeout(~0ull), state(IDLE),
          timedOut(false)
    {}

    void registerTimer(const boost::shared_ptr<Impl> &self)
    {
        // The callback holds only a raw pointer; the weak pointer beside it ties the timer to the
        // state without keeping the state alive.
        timer = timerManager.registerConditionalTimer(
            timeout, [raw = self.get()]() { raw->onTimeout(); }, boost::weak_ptr<void>(self));
    }

    void onTimeout()
    {
        // The operation may be ending on another thread right now: decide under its lock.
        boost::shared_ptr<FiberMutex> keep = lock;
        // The guard is destroyed before keep, so the mutex outlives its own unlocking.
        ScopedLockImpl<FiberMutex> guard(*keep);
        if (state != RUNNING) {
            OSTREL_LOG_DEBUG(g_log) << owner << " timeout no longer registered";
            return;
        }
        OSTREL_LOG_DEBUG(g_log) << owner << " timeout";
        // This flag is not cleared again, while FIRED lasts only until cancelTimer().
        timedOut = true;
        state = FIRED;
        timer.reset();
        if (!action)
            return;
        try {
            // Runs under the lock, so the aborted operation cannot get through cancelTimer()
            // before the action returns.
            action();
        } catch (...) {
            // A timer callback must not raise into the I/O manager's dispatch loop.
            OSTREL_LOG_ERROR(g_log) << owner << " cancelling the timed-out call failed: "
                                    << boost::current_exception_diagnostic_information();
        }
    }

    const void *owner;
    TimerManager &timerManager;
    boost::shared_ptr<FiberMutex> lock;
    unsigned long long timeout;
    State state;
    bool timedOut;
    boost::function<void()> action;
    Timer::ptr timer;
};

TimeoutHandler::TimeoutHandler(TimerManager &timerManager, boost::shared_ptr<FiberMutex> lock)
    : m_impl(new Impl(this, timerManager, lock))
{}

TimeoutHandler::~TimeoutHandler()
{
    if (m_impl->timer)
        m_impl->timer->cancel();
}

unsigned long long TimeoutHandler::timeout() const
{
    return m_impl->timeout;
}

void TimeoutHandler::setTimeout(unsigned long long us, boost::function<void()> action)
{
    Impl &impl = *m_impl;
    impl.timeout = us;
    impl.action = action;
    // An armed timer is changed or dropped; with none armed, a running operation gets one now, and
    // otherwise the value waits for the next startTimer().
    if (impl.timer) {
        if (us == ~0ull) {
            impl.timer->cancel();
            impl.timer.reset();
        } else {
            impl.timer->reset(us, true);
        }
    } else if (us != ~0ull && impl.state == Impl::RUNNING) {
        impl.registerTimer(m_impl);
    }
}

void TimeoutHandler::startTimer()
{
    OSTREL_LOG_TRACE(g_log) << this << " startTimer()";
    Impl &impl = *m_impl;
    if (impl.timedOut)
        OSTREL_THROW_EXCEPTION(TimedOutException());
    // Set even without a time-out, so that setTimeout() can still arm a timer during the
    // operation.
    impl.state = Impl::RUNNING;
    if (impl.timeout != ~0ull)
        impl.registerTimer(m_impl);
}

bool TimeoutHandler::cancelTimer()
{
    OSTREL_LOG_TRACE(g_log) << this << " cancelTimer()";
    Impl &impl = *m_impl;
    // Read before the state is reset below, since this is how timed() tells its own time-out from
    // another abort.
    bool fired = impl.state == Impl::FIRED;
    if (impl.timer) {
        impl.timer->cancel();
        impl.timer.reset();
    }
    impl.state = Impl::IDLE;
    return fired;
}

TimeoutStream::TimeoutStream(Stream::ptr parent, TimerManager &timerManager, bool own)
    : FilterStream(parent, own), m_mutex(new FiberMutex), m_readTimeout(timerManager, m_mutex),
      m_writeTimeout(timerManager, m_mutex)
{}

TimeoutStream::~TimeoutStream() {}

void TimeoutStream::setReadTimeout(unsigned long long us)
{
    Stream::ptr target = parent();
    ScopedLockImpl<FiberMutex> lock(*m_mutex);
    // The action owns a pointer to the parent, so it does not depend on this stream still
    // existing.
    m_readTimeout.setTimeout(us, [target]() { target->cancelRead(); });
}

void TimeoutStream::setWriteTimeout(unsigned long long us)
{
    Stream::ptr target = parent();
    ScopedLockImpl<FiberMutex> lock(*m_mutex);
    m_writeTimeout.setTimeout(us, [target]() { target->cancelWrite(); });
}

template <class Call>
size_t TimeoutStream::timed(TimeoutHandler &handler, Call call)
{
    {
        ScopedLockImpl<FiberMutex> lock(*m_mutex);
        // This is outside the try block: a direction that has timed out raises here and the parent
        // is not called.
        handler.startTimer();
    }
    size_t n;
    try {
        n = call();
    } catch (OperationAbortedException &) {
        bool fired;
        {
            ScopedLockImpl<FiberMutex> lock(*m_mutex);
            fired = handler.cancelTimer();
        }
        if (fired)
            OSTREL_THROW_EXCEPTION(TimedOutException());
        throw;
    } catch (...) {
        ScopedLockImpl<FiberMutex> lock(*m_mutex);
        handler.cancelTimer();
        throw;
    }
    ScopedLockImpl<FiberMutex> lock(*m_mutex);
    // A call that finished just as the timer fired still returns its bytes; the time-out is raised
    // at the next call.
    handler.cancelTimer();
    return n;
}

size_t TimeoutStream::read(Buffer &buffer, size_t length)
{
    Stream::ptr p = parent();
    return timed(m_readTimeout, [&]() { return p->read(buffer, length); });
}

size_t TimeoutStream::write(const Buffer &buffer, size_t length)
{
    Stream::ptr p = parent();
    return timed(m_writeTimeout, [&]() { return p->write(buffer, length); });
}

}  // namespace Ostrel
