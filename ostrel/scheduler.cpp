/*
 * Multiplexes fibers and functors over a set of threads. Work enters a shared queue, and each
 * thread's dispatch loop, run, takes items from it under m_mutex, runs them outside the lock and
 * calls an idle fiber when it finds nothing. A fiber gives up its thread through yieldTo, which
 * resumes or restarts that loop; switchTo, yield and sleep first arrange for the fiber to be
 * queued again. The thread that built the scheduler can take part through m_rootFiber, whose loop
 * starts when that thread first yields. Stopping sets a flag, wakes the threads, and lets queued
 * work drain before they are joined.
 */
#include "ostrel/scheduler.h"

#include <thread>

#include <boost/bind/bind.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/assert.h"
#include "ostrel/log.h"
#include "ostrel/thread.h"
#include "ostrel/timer.h"
#include "platform/tls.h"

namespace Ostrel {

namespace {

Logger::ptr g_log = Log::lookup("ostrel:scheduler");

// The calling thread's scheduler, and the fiber that runs the dispatch loop on this thread. Plain
// thread-local pointers (nothing to free: fibers may still ask for them while other statics are
// destroyed at exit), reached only through out-of-line accessors, so that no caller keeps one
// thread's address of them across a switch that may move it to another thread. No host process
// loads the framework, so the build gives them the initial-exec model (see platform/tls.h).
KIVO_SWITCH_TLS thread_local Scheduler *t_currentScheduler = nullptr;
KIVO_SWITCH_TLS thread_local Fiber *t_schedulingFiber = nullptr;

struct CurrentSchedulerSlot
{
    __attribute__((noinline, noipa)) Scheduler *get() const { return t_currentScheduler; }
    __attribute__((noinline, noipa)) void set(Scheduler *scheduler) const
    {
        t_currentScheduler = scheduler;
    }
};

struct SchedulingFiberSlot
{
    __attribute__((noinline, noipa)) Fiber *get() const { return t_schedulingFiber; }
    __attribute__((noinline, noipa)) void set(Fiber *fiber) const { t_schedulingFiber = fiber; }
};

CurrentSchedulerSlot currentScheduler()
{
    return CurrentSchedulerSlot();
}

SchedulingFiberSlot schedulingFiber()
{
    return SchedulingFiberSlot();
}

}  // namespace

// With useCaller the calling thread counts as one of the threads: 4 gives 3 new threads plus the
// root fiber, which is only prepared here. m_stopping begins as true because start does nothing
// unless the scheduler is stopped.
Scheduler::Scheduler(std::size_t threads, bool useCaller)
    : m_rootThread(ANY_THREAD), m_threadCount(0), m_activeThreadCount(0), m_idleThreadCount(0),
      m_stopping(true), m_batchSize(1)
{
    if (useCaller) {
        OSTREL_ASSERT(threads >= 1);
        --threads;
        currentScheduler().set(this);
        m_rootFiber.reset(new Fiber(boost::bind(&Scheduler::run, this)));
        schedulingFiber().set(m_rootFiber.get());
        m_rootThread = platform::GetCurrentThreadId();
    }
    m_threadCount = threads;
}

// Clears the thread-local slots of the destroying thread alone, and only where they still point
// here, so that another scheduler's entries survive.
Scheduler::~Scheduler()
{
    if (currentScheduler().get() == this)
        currentScheduler().set(nullptr);
    if (m_rootFiber && schedulingFiber().get() == m_rootFiber.get())
        schedulingFiber().set(nullptr);
}

Scheduler *Scheduler::current()
{
    return currentScheduler().get();
}

void Scheduler::start()
{
    OSTREL_LOG_VERBOSE(g_log) << this << " starting " << m_threadCount << " threads";
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_stopping)
        return;
    m_stopping = false;
    // stop moves the old threads out of m_threads, which is what makes a later restart possible.
    OSTREL_ASSERT(m_threads.empty());
    m_threads.resize(m_threadCount);
    for (std::size_t i = 0; i < m_threadCount; ++i)
        m_threads[i].reset(new Thread(boost::bind(&Scheduler::run, this)));
}

// True once a stop was requested, the queue is empty and no thread holds work. Takes m_mutex, so
// the caller must not hold it.
bool Scheduler::stopping()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_stopping && m_fibers.empty() && m_activeThreadCount == 0;
}

// A thread of this scheduler returns to the queue by itself, so a wake-up is wanted only for the
// first item queued from elsewhere.
bool Scheduler::shouldTickle(bool queueWasEmpty)
{
    return queueWasEmpty && Scheduler::current() != this;
}

void Scheduler::stop()
{
    // A scheduler that only ever ran on the caller's thread, and is not running now.
    if (m_rootFiber && m_threadCount == 0 &&
        (m_rootFiber->state() == Fiber::TERM || m_rootFiber->state() == Fiber::INIT)) {
        OSTREL_LOG_VERBOSE(g_log) << this << " stopped";
        m_stopping = true;
        if (stopping())
            return;
    }

    bool exitOnThisFiber = false;
    if (m_rootThread != ANY_THREAD) {
        // The fiber that lent the root thread to the loop may be running on another thread by now,
        // so it has itself queued for the root thread first.
        if (m_callingFiber && m_callingFiber == Fiber::current()) {
            OSTREL_LOG_DEBUG(g_log) << this << " switching to root thread to stop";
            switchTo(m_rootThread);
            exitOnThisFiber = true;
        } else if (!m_callingFiber && platform::GetCurrentThreadId() == m_rootThread) {
            // Only the root thread can lend itself to the dispatch loop; a stop from elsewhere
            // waits for the extra threads only.
            exitOnThisFiber = true;
        }
    }

    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    // One wake-up for each extra thread, so that idle ones notice the flag.
    for (std::size_t i = 0; i < m_threadCount; ++i)
        tickle();
    if (m_rootFiber && (m_threadCount != 0 || Scheduler::current() != this))
        tickle();

    if (exitOnThisFiber) {
        // The loop may hand control back before everything has drained, so the condition is tested
        // again after each return.
        while (!stopping()) {
            OSTREL_LOG_DEBUG(g_log) << this << " yielding to this thread to stop";
            yieldTo(true);
        }
    } else if (Scheduler::current() == this) {
        OSTREL_LOG_VERBOSE(g_log) << this << " stopped";
        return;
    }

    OSTREL_LOG_DEBUG(g_log) << this << " waiting for other threads to stop";
    std::vector<boost::shared_ptr<Thread>> threads;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Joined outside the lock, because ending threads still need m_mutex in run and stopping.
        threads.swap(m_threads);
    }
    for (const boost::shared_ptr<Thread> &thread : threads) {
        if (thread)
            thread->join();
    }
    OSTREL_LOG_VERBOSE(g_log) << this << " stopped";
}

// Queues the current fiber on this scheduler, then leaves the current one. Another thread may find
// the entry before the fiber is off its stack; run passes over it until then.
void Scheduler::switchTo(platform::DWORD thread)
{
    OSTREL_ASSERT(Scheduler::current());
    if (Scheduler::current() == this &&
        (thread == ANY_THREAD || thread == platform::GetCurrentThreadId()))
        return;
    OSTREL_LOG_DEBUG(g_log) << this << " switching to thread " << thread;
    schedule(Fiber::current(), thread);
    Scheduler::yieldTo();
}

// Gives the thread to its dispatch loop until the current fiber is scheduled again; a caller that
// has not arranged its own wake-up stays suspended.
void Scheduler::yieldTo()
{
    Scheduler *self = Scheduler::current();
    OSTREL_ASSERT(self);
    OSTREL_LOG_DEBUG(g_log) << self << " yielding to scheduler";
    Fiber *scheduling = schedulingFiber().get();
    OSTREL_ASSERT(scheduling);
    // On the root thread the loop may not have started, or may have ended. The current fiber then
    // starts it, is remembered for stop, and gets control back when the loop ends.
    if (self->m_rootThread != ANY_THREAD && self->m_rootThread == platform::GetCurrentThreadId() &&
        (scheduling->state() == Fiber::INIT || scheduling->state() == Fiber::TERM)) {
        self->m_callingFiber = Fiber::current();
        self->yieldTo(true);
    } else {
        self->yieldTo(false);
    }
}

// Queued before leaving, so the fiber comes back after others have had a turn, possibly on another
// thread.
void Scheduler::yield()
{
    Scheduler *self = Scheduler::current();
    OSTREL_ASSERT(self);
    self->schedule(Fiber::current());
    Scheduler::yieldTo();
}

void Scheduler::yieldTo(bool yieldToCallerOnTerminate)
{
    Fiber *scheduling = schedulingFiber().get();
    OSTREL_ASSERT(scheduling);
    // A loop on hold continues where it handed its thread away; one that is new or has ended
    // starts again from the top of run.
    if (scheduling->state() != Fiber::HOLD)
        scheduling->reset(boost::bind(&Scheduler::run, this));
    scheduling->handOver(yieldToCallerOnTerminate);
}

// The dispatch loop of one thread. It takes a batch, runs it and looks again, and returns when the
// idle fiber has terminated.
void Scheduler::run()
{
    currentScheduler().set(this);
    const platform::DWORD self = platform::GetCurrentThreadId();
    // The root thread's slot was set to m_rootFiber by the constructor; another thread dispatches
    // from the fiber it started on.
    if (self != m_rootThread)
        schedulingFiber().set(Fiber::current().get());

    Fiber::ptr idleFiber(new Fiber(boost::bind(&Scheduler::idle, this)));
    OSTREL_LOG_VERBOSE(g_log) << this << " starting thread with idle fiber " << idleFiber.get();
    std::vector<FiberAndThread> batch;
    batch.reserve(m_batchSize);
    // Kept from one functor to the next, so that a functor that runs to its end costs no new
    // fiber.
    Fiber::ptr dgFiber;
    // Whether this thread is counted in m_activeThreadCount. Both change together under m_mutex,
    // so a thread counts at most once.
    bool isActive = false;
    const std::size_t total = threadTotal();

    for (;;) {
        batch.clear();
        bool dontIdle = false;
        bool tickleMe = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            auto it = m_fibers.begin();
            while (it != m_fibers.end()) {
                // A full batch does not end the scan at once: while some thread is inactive, the
                // scan goes on to see if work is left for it. With a batch size of 1 and A, B
                // queued, A is taken and B causes a wake-up.
                if ((tickleMe || m_activeThreadCount == total) && batch.size() == m_batchSize)
                    break;
                if (it->thread != ANY_THREAD && it->thread != self) {
                    OSTREL_LOG_DEBUG(g_log)
                        << this << " skipping item scheduled for thread " << it->thread;
                    tickleMe = true;
                    dontIdle = true;
                    ++it;
                    continue;
                }
                // A fiber that queued itself and has not switched out yet still uses its stack, so
                // the entry stays for a later look.
                if (it->fiber && it->fiber->state() == Fiber::EXEC) {
                    OSTREL_LOG_DEBUG(g_log)
                        << this << " skipping executing fiber " << it->fiber.get();
                    dontIdle = true;
                    ++it;
                    continue;
                }
                if (batch.size() == m_batchSize) {
                    tickleMe = true;
                    break;
                }
                batch.push_back(std::move(*it));
                // Mostly the front: the general erase of a deque costs far more.
                if (it == m_fibers.begin()) {
                    m_fibers.pop_front();
                    it = m_fibers.begin();
                } else {
                    it = m_fibers.erase(it);
                }
                // Counted under the same lock that empties the queue; otherwise stopping could see
                // no items and no active thread while this one still holds work.
                if (!isActive) {
                    ++m_activeThreadCount;
                    isActive = true;
                }
            }
            // The count is kept between batches and given up only when a look finds nothing to
            // run.
            if (batch.empty() && isActive) {
                --m_activeThreadCount;
                isActive = false;
            }
        }
        if (tickleMe)
            tickle();
        OSTREL_LOG_DEBUG(g_log) << this << " got " << batch.size()
                                << " fiber/dgs to process (max: " << m_batchSize
                                << ", active: " << (isActive ? 1 : 0) << ")";

        if (batch.empty()) {
            if (dontIdle) {
                // What is queued waits for another thread, or for a fiber that is still switching
                // out on another thread: the look is repeated, but the processor goes to whatever
                // else may run first (that very thread, when it shares this core).
                std::this_thread::yield();
                continue;
            }
            if (idleFiber->state() == Fiber::TERM) {
                OSTREL_LOG_DEBUG(g_log) << this << " idle fiber terminated";
                if (self == m_rootThread)
                    m_callingFiber.reset();
                // Passes the wake-up on, so that the next idle thread can notice the end too.
                if (total > 1)
                    tickle();
                return;
            }
            OSTREL_LOG_DEBUG(g_log) << this << " idling";
            ++m_idleThreadCount;
            idleFiber->call();
            --m_idleThreadCount;
            continue;
        }

        while (!batch.empty()) {
            // Taken from the back, so a batch of A, B, C runs as C, B, A. The item is out of the
            // batch before it runs, so a failure does not queue it again.
            FiberAndThread item = std::move(batch.back());
            batch.pop_back();
            try {
                if (item.fiber) {
                    // A fiber may have ended since it was queued; its entry is dropped.
                    if (item.fiber->state() != Fiber::TERM) {
                        OSTREL_LOG_DEBUG(g_log) << this << " running " << item.fiber.get();
                        item.fiber->handOver(true);
                    }
                } else {
                    if (dgFiber)
                        dgFiber->reset(item.dg);
                    else
                        dgFiber.reset(new Fiber(item.dg));
                    OSTREL_LOG_DEBUG(g_log) << this << " running " << 1;
                    // The fiber has the functor by now; clearing this copy keeps the loop from
                    // holding its captured objects while it runs.
                    item.dg.clear();
                    dgFiber->handOver(true);
                    if (dgFiber->state() == Fiber::TERM)
                        dgFiber->reset(boost::function<void()>());
                    else
                        dgFiber.reset();  // it blocked; whoever wakes it keeps it alive
                }
            } catch (...) {
                OSTREL_LOG_FATAL(Log::root()) << boost::current_exception_diagnostic_information();
                // The exception ends this thread's loop, so the rest of the batch returns to the
                // queue for other threads, and the active count drops so that stopping can still
                // become true.
                std::unique_lock<std::mutex> lock(m_mutex);
                while (!batch.empty()) {
                    m_fibers.push_back(std::move(batch.back()));
                    batch.pop_back();
                }
                if (isActive) {
                    --m_activeThreadCount;
                    isActive = false;
                }
                throw;
            }
        }
    }
}

// Remembers the current scheduler and moves the calling fiber to target; a null target leaves it
// where it is. With a target the caller must already be on a scheduler, as switchTo asserts.
ScopedSchedulerSwitch::ScopedSchedulerSwitch(Scheduler *target) : m_scheduler(Scheduler::current())
{
    if (target)
        target->switchTo();
}

// Brings the fiber back to the remembered scheduler, also during unwinding; switching to the one
// it is already on returns at once.
ScopedSchedulerSwitch::~ScopedSchedulerSwitch()
{
    if (m_scheduler)
        m_scheduler->switchTo();
}

// Suspends only the calling fiber; its thread goes on with other work. If the timer fires before
// the fiber has switched out, run passes over the entry until it has.
void sleep(TimerManager &timerManager, unsigned long long us)
{
    Scheduler *scheduler = Scheduler::current();
    OSTREL_ASSERT(scheduler);
    Fiber::ptr fiber = Fiber::current();
    timerManager.registerTimer(us, [scheduler, fiber]() { scheduler->schedule(fiber); });
    // The timer's functor holds the reference now. One kept on the fiber's own stack would keep
    // the fiber alive even if nothing resumed it.
    fiber.reset();
    Scheduler::yieldTo();
}

}  // namespace Ostrel
