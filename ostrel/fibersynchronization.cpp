/*
 * A fiber that must wait queues itself with its scheduler under the object's internal lock, leaves
 * the lock's scope and only then suspends through Scheduler::yieldTo. The waking side takes the
 * entry off the queue and settles what was waited for before calling schedule, so a resumed fiber
 * returns without testing the condition again. A wake-up may therefore come before the waiter has
 * left its stack; the EXEC state covers that gap.
 */
#include "ostrel/fibersynchronization.h"

#include "ostrel/assert.h"
#include "ostrel/scheduler.h"

namespace Ostrel {

namespace {
typedef std::pair<Scheduler *, Fiber::ptr> Waiter;

Waiter currentWaiter()
{
    Scheduler *scheduler = Scheduler::current();
    OSTREL_ASSERT(scheduler);
    return Waiter(scheduler, Fiber::current());
}
}  // namespace

FiberMutex::~FiberMutex() {}

void FiberMutex::lock()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_owner) {
            m_owner = Fiber::current();
            return;
        }
        // A fiber locking twice would queue behind itself, and nobody would be left to unlock.
        OSTREL_ASSERT(m_owner != Fiber::current());
        m_waiters.push_back(currentWaiter());
    }
    Scheduler::yieldTo();
    // Whoever woke this fiber made it the owner first.
}

void FiberMutex::unlock()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    unlockNoLock();
}

// Ownership passes on under the internal lock, so a newcomer never finds the mutex free while
// others queue. With B and C waiting, B becomes owner and C stays queued.
void FiberMutex::unlockNoLock()
{
    m_owner.reset();
    if (!m_waiters.empty()) {
        Waiter next = m_waiters.front();
        m_waiters.pop_front();
        m_owner = next.second;
        next.first->schedule(next.second);
    }
}

FiberConditionVariable::~FiberConditionVariable() {}

void FiberConditionVariable::wait()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::unique_lock<std::mutex> lockMutex(m_fiberMutex.m_mutex);
        // Queued before the mutex is released: a fiber that locks it next and signals will find
        // this waiter.
        m_waiters.push_back(currentWaiter());
        m_fiberMutex.unlockNoLock();
    }
    Scheduler::yieldTo();
    // Woken as the mutex's owner.
}

void FiberConditionVariable::signal()
{
    Waiter waiter;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A signal without waiters is not remembered.
        if (m_waiters.empty())
            return;
        waiter = m_waiters.front();
        m_waiters.pop_front();
    }
    std::unique_lock<std::mutex> lockMutex(m_fiberMutex.m_mutex);
    if (m_fiberMutex.m_owner) {
        // The mutex is taken, often by the signaller itself, so the waiter just changes queues and
        // a later unlock schedules it.
        m_fiberMutex.m_waiters.push_back(waiter);
    } else {
        m_fiberMutex.m_owner = waiter.second;
        waiter.first->schedule(waiter.second);
    }
}

void FiberConditionVariable::broadcast()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_waiters.empty())
        return;
    std::unique_lock<std::mutex> lockMutex(m_fiberMutex.m_mutex);
    // With three waiters and a free mutex, the first becomes owner and is scheduled; the other two
    // join the mutex's queue and run one unlock at a time.
    for (const Waiter &waiter : m_waiters) {
        if (m_fiberMutex.m_owner) {
            m_fiberMutex.m_waiters.push_back(waiter);
        } else {
            m_fiberMutex.m_owner = waiter.second;
            waiter.first->schedule(waiter.second);
        }
    }
    m_waiters.clear();
}

FiberSemaphore::~FiberSemaphore() {}

void FiberSemaphore::wait()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_concurrency > 0) {
            --m_concurrency;
            return;
        }
        m_waiters.push_back(currentWaiter());
    }
    Scheduler::yieldTo();
    // notify handed its count straight to this fiber.
}

void FiberSemaphore::notify()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_waiters.empty()) {
        Waiter next = m_waiters.front();
        m_waiters.pop_front();
        next.first->schedule(next.second);
    } else {
        // The count grows only when nobody waits: from 0 with one waiter, two notifies leave it at
        // 1.
        ++m_concurrency;
    }
}

FiberEvent::~FiberEvent() {}

void FiberEvent::wait()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_signalled) {
            if (m_autoReset)
                m_signalled = false;
            return;
        }
        m_waiters.push_back(currentWaiter());
    }
    Scheduler::yieldTo();
}

void FiberEvent::set()
{
    if (m_autoReset) {
        Waiter next;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_waiters.empty()) {
                // Repeated sets without a waiter collapse into one pass.
                m_signalled = true;
                return;
            }
            next = m_waiters.front();
            m_waiters.pop_front();
        }
        next.first->schedule(next.second);
        return;
    }
    std::list<Waiter> waiters;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_signalled = true;
        // Taking the whole list lets the fibers be scheduled after the lock is released.
        waiters.swap(m_waiters);
    }
    for (const Waiter &waiter : waiters)
        waiter.first->schedule(waiter.second);
}

void FiberEvent::reset()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_signalled = false;
}

}  // namespace Ostrel
