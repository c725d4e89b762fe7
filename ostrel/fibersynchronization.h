#pragma once
// Locks and signals for fibers: a waiting fiber gives its thread back to its scheduler and is
// scheduled again (on the scheduler it waited on, any thread) when it may continue. Waiters are
// served first come, first served. Each object has a short internal lock that is never held
// across a fiber switch; it is taken before a scheduler's lock, and a condition's before its
// mutex's. Waiting needs a current scheduler; a wait that does not have to suspend does not.
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>


#include "ostrel/fiber.h"

namespace Ostrel {

class Scheduler;

// Mutual exclusion owned by a fiber (which may move between threads while it holds it). Not
// recursive. unlock hands the mutex straight to the longest waiter.
class FiberMutex
{
    friend class FiberConditionVariable;

public:
    FiberMutex() = default;
    ~FiberMutex();
    FiberMutex(const FiberMutex &) = delete;
    FiberMutex &operator=(const FiberMutex &) = delete;

    void lock();
    void unlock();
    // unlock for a caller that already holds the internal lock.
    void unlockNoLock();

private:
    std::mutex m_mutex;
    Fiber::ptr m_owner;
    std::list<std::pair<Scheduler *, Fiber::ptr>> m_waiters;
};

template <class Mutex>
class ScopedLockImpl;

// Holds a FiberMutex for a scope; unlock and lock release and retake it inside the scope.
template <>
class ScopedLockImpl<FiberMutex>
{
public:
    explicit ScopedLockImpl(FiberMutex &mutex) : m_mutex(mutex), m_locked(false) { lock(); }
    ~ScopedLockImpl()
    {
        if (m_locked)
            m_mutex.unlock();
    }
    ScopedLockImpl(const ScopedLockImpl &) = delete;
    ScopedLockImpl &operator=(const ScopedLockImpl &) = delete;

    void lock()
    {
        if (!m_locked) {
            m_mutex.lock();
            m_locked = true;
        }
    }
    void unlock()
    {
        if (m_locked) {
            m_mutex.unlock();
            m_locked = false;
        }
    }
    bool locked() const { return m_locked; }

private:
    FiberMutex &m_mutex;
    bool m_locked;
};

// Waits bound to one FiberMutex: wait releases it, and returns owning it again.
class FiberConditionVariable
{
public:
    explicit FiberConditionVariable(FiberMutex &mutex) : m_fiberMutex(mutex) {}
    ~FiberConditionVariable();
    FiberConditionVariable(const FiberConditionVariable &) = delete;
    FiberConditionVariable &operator=(const FiberConditionVariable &) = delete;

    void wait();
    void signal();
    void broadcast();

private:
    std::mutex m_mutex;
    FiberMutex &m_fiberMutex;
    std::list<std::pair<Scheduler *, Fiber::ptr>> m_waiters;
};

class FiberSemaphore
{
public:
    explicit FiberSemaphore(std::uint64_t initialConcurrency = 0)
        : m_concurrency(initialConcurrency)
    {}
    ~FiberSemaphore();
    FiberSemaphore(const FiberSemaphore &) = delete;
    FiberSemaphore &operator=(const FiberSemaphore &) = delete;

    void wait();
    void notify();

private:
    std::mutex m_mutex;
    std::list<std::pair<Scheduler *, Fiber::ptr>> m_waiters;
    std::uint64_t m_concurrency;
};

// An auto-reset event passes one waiter per set; a manual-reset event lets every wait pass until
// reset.
class FiberEvent
{
public:
    explicit FiberEvent(bool autoReset = true) : m_signalled(false), m_autoReset(autoReset) {}
    ~FiberEvent();
    FiberEvent(const FiberEvent &) = delete;
    FiberEvent &operator=(const FiberEvent &) = delete;

    void wait();
    void set();
    void reset();

private:
    std::mutex m_mutex;
    bool m_signalled;
    const bool m_autoReset;
    std::list<std::pair<Scheduler *, Fiber::ptr>> m_waiters;
};

}  // namespace Ostrel
