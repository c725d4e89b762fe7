#pragma once
// Schedulers run fibers and functors on a fixed set of threads. Work goes on one first-in-first-
// out queue, optionally pinned to one thread; every thread runs the same dispatch loop, which
// takes one item at a time, runs it until it yields or ends, and idles when there is nothing to
// do. How a thread idles and how a sleeping thread is woken (tickled) is up to the subclass: the
// worker pool sleeps on a semaphore, the I/O manager on its completion port.
//
// Locks: the scheduler's own lock guards the queue, the thread list and the counters; tickle() is
// always called after it is released. A fiber is never resumed while it still reads EXEC (it has
// not finished handing over its thread), so scheduling a fiber before it has suspended is safe.
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrel/fiber.h"
#include "platform/winerror.h"

namespace Ostrel {

class Thread;
class TimerManager;

class Scheduler
{
public:
    // "Any thread" for schedule and switchTo.
    static constexpr platform::DWORD ANY_THREAD = ~0u;

    // threads: how many threads run the dispatch loop, counting the creating thread when
    // useCaller is set (then at least 1). useCaller makes the creating thread the root thread: it
    // joins the dispatch loop whenever one of its fibers hands control to the scheduler. A
    // subclass constructor calls start() when the scheduler is to run at once.
    explicit Scheduler(std::size_t threads = 1, bool useCaller = true);
    // Does not stop the scheduler; subclass destructors call stop() first.
    virtual ~Scheduler();
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    // The calling thread's scheduler, or null.
    static Scheduler *current();

    // Starts the extra threads; nothing when already started.
    void start();
    // Stops: the threads drain the queue and end. Called from outside the scheduler it returns
    // after every extra thread has been joined; never call it (or destroy the scheduler) on one of
    // the scheduler's extra threads.
    void stop();

    // Queues a fiber or a functor, for any thread or pinned to one; callable from any thread or
    // fiber. A functor runs on a fiber of the dispatching thread (reused while functors finish
    // without blocking) and must catch its own exceptions: one that escapes is logged at FATAL
    // and ends that thread's dispatch loop.
    // A fiber reference given as an rvalue is moved into the queue (no count taken and dropped).
    template <class FiberOrDg>
    void schedule(FiberOrDg &&fd, platform::DWORD thread = ANY_THREAD)
    {
        bool queueWasEmpty;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            queueWasEmpty = scheduleNoLock(std::forward<FiberOrDg>(fd), thread);
        }
        if (shouldTickle(queueWasEmpty))
            tickle();
    }

    // The insertion step of schedule for callers that hold the scheduler's lock (mutex()).
    // Returns whether the queue was empty before; the caller tickles after unlocking.
    template <class FiberOrDg>
    bool scheduleNoLock(FiberOrDg &&fd, platform::DWORD thread = ANY_THREAD)
    {
        bool queueWasEmpty = m_fibers.empty();
        m_fibers.emplace_back(std::forward<FiberOrDg>(fd), thread);
        return queueWasEmpty;
    }

    // Moves the calling fiber onto this scheduler (and thread, when given); returns there.
    void switchTo(platform::DWORD thread = ANY_THREAD);

    // The calling fiber gives its thread to the thread's scheduler without queueing itself; it
    // continues when something schedules it again.
    static void yieldTo();
    // Queues the calling fiber on the current scheduler, then yieldTo.
    static void yield();

    // The number of threads that run the dispatch loop, the root thread included.
    std::size_t threadCount() const { return m_threadCount + (m_rootFiber ? 1 : 0); }

protected:
    // True when stopping was asked, the queue is empty and no thread is working. Subclasses add
    // their own conditions.
    virtual bool stopping();
    // The body of each thread's idle fiber: returns only once stopping() holds, and gives control
    // back (Fiber::yield) whenever a tickle may have brought work.
    virtual void idle() = 0;
    // Wakes one idling thread.
    virtual void tickle() = 0;
    virtual bool hasIdleThreads() const { return m_idleThreadCount.load() != 0; }
    // Whether schedule() must tickle: the queue was empty and the caller is not on this scheduler.
    virtual bool shouldTickle(bool queueWasEmpty);

    // The lock of the queue, for subclasses that queue several items at once with scheduleNoLock.
    std::mutex &mutex() { return m_mutex; }

    // The dispatch loop of one thread.
    void run();

private:
    struct FiberAndThread
    {
        FiberAndThread(const Fiber::ptr &f, platform::DWORD t) : fiber(f), thread(t) {}
        FiberAndThread(Fiber::ptr &&f, platform::DWORD t) : fiber(std::move(f)), thread(t) {}
        template <class Dg>
        FiberAndThread(const Dg &d, platform::DWORD t) : dg(d), thread(t)
        {}
        Fiber::ptr fiber;
        boost::function<void()> dg;
        platform::DWORD thread;
    };

    void yieldTo(bool yieldToCallerOnTerminate);
    std::size_t threadTotal() const { return m_threadCount + (m_rootFiber ? 1 : 0); }

    std::mutex m_mutex;
    // A deque, not a list: queueing an item allocates nothing most of the time.
    std::deque<FiberAndThread> m_fibers;
    platform::DWORD m_rootThread;
    Fiber::ptr m_rootFiber;
    Fiber::ptr m_callingFiber;
    std::vector<boost::shared_ptr<Thread>> m_threads;
    std::size_t m_threadCount;
    unsigned long long m_activeThreadCount;
    std::atomic<unsigned long long> m_idleThreadCount;
    std::atomic<bool> m_stopping;
    const std::size_t m_batchSize;
};

// Moves the calling fiber to a scheduler for the guarded scope, and back to the scheduler it was
// on when the scope ends (also on an exception). A null target moves nothing on entry.
class ScopedSchedulerSwitch
{
public:
    explicit ScopedSchedulerSwitch(Scheduler *target);
    ~ScopedSchedulerSwitch();
    ScopedSchedulerSwitch(const ScopedSchedulerSwitch &) = delete;
    ScopedSchedulerSwitch &operator=(const ScopedSchedulerSwitch &) = delete;

private:
    Scheduler *m_scheduler;
};

// Suspends the calling fiber for at least us microseconds; it continues on the scheduler it was on
// (any thread), when the timer manager's owner has processed the timer.
void sleep(TimerManager &timerManager, unsigned long long us);

}  // namespace Ostrel
