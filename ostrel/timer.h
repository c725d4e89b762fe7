#pragma once
// One-shot and recurring timers against the monotonic microsecond clock. A timer manager runs no
// callback itself: its owner asks how long it may sleep (nextTimer) and which callbacks are due
// (processTimers), and runs or schedules those. The owner is told through onNewEarliestTimer when
// a timer becomes the earliest one, so that a thread sleeping with a longer time-out wakes up.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace Ostrel {

class TimerManager;

class Timer : public boost::enable_shared_from_this<Timer>
{
    friend class TimerManager;

public:
    typedef boost::shared_ptr<Timer> ptr;

    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    // True when the timer was pending and is now removed; false when it had already fired
    // (one-shot) or been cancelled.
    bool cancel();
    // Restarts the interval from now; false when it had already fired or been cancelled.
    bool refresh();
    // Changes the interval; the new due time counts from now (fromNow) or from the timer's last
    // start. False when it had already fired or been cancelled. Only a reset that brings the due
    // time forward can tell the owner of a new earliest timer.
    bool reset(unsigned long long us, bool fromNow);

    // Orders by due time, then by address; a null pointer comes first.
    struct Comparator
    {
        bool operator()(const Timer::ptr &lhs, const Timer::ptr &rhs) const;
    };

private:
    Timer(unsigned long long us, boost::function<void()> dg, bool recurring, TimerManager *manager,
          unsigned long long now);

    bool m_recurring;
    unsigned long long m_next;
    unsigned long long m_us;
    boost::function<void()> m_dg;
    TimerManager *m_manager;
};

class TimerManager
{
    friend class Timer;

public:
    // The clock is TimerManager::now; tests may give another (a function returning microseconds).
    explicit TimerManager(unsigned long long (*clock)() = &TimerManager::now);
    virtual ~TimerManager();
    TimerManager(const TimerManager &) = delete;
    TimerManager &operator=(const TimerManager &) = delete;

    // A timer due in us microseconds; the manager keeps it until it fires or is cancelled.
    virtual Timer::ptr registerTimer(unsigned long long us, boost::function<void()> dg,
                                     bool recurring = false);
    // As registerTimer; the callback runs only while weakCond still resolves (and keeps the object
    // alive while it runs).
    Timer::ptr registerConditionalTimer(unsigned long long us, boost::function<void()> dg,
                                        boost::weak_ptr<void> weakCond, bool recurring = false);

    // Microseconds until the earliest timer is due: 0 when it is due, all bits set when none.
    unsigned long long nextTimer()
    {
        // No timer and nothing to re-arm: a registration after this test tickles the owner.
        if (!m_hasTimers.load(std::memory_order_acquire) &&
            !m_tickled.load(std::memory_order_relaxed))
            return ~0ull;
        return nextTimerFromSet();
    }
    // The callbacks of every due timer, in due order; recurring timers are re-armed. When the
    // clock went back by at least "timer.clockrolloverthreshold", every timer is due.
    std::vector<boost::function<void()>> processTimers()
    {
        // Asked after every wake-up of an I/O manager: without timers, no lock and no clock.
        if (!m_hasTimers.load(std::memory_order_acquire))
            return std::vector<boost::function<void()>>();
        return processTimersFromSet();
    }

    // Microseconds on the monotonic clock from an arbitrary origin; only differences mean anything.
    static unsigned long long now();

protected:
    // Called (outside the lock) when a registration or reset makes a timer the earliest one.
    virtual void onNewEarliestTimer() {}

private:
    // The answers of nextTimer and processTimers when the set may hold timers: they take the lock.
    unsigned long long nextTimerFromSet();
    std::vector<boost::function<void()>> processTimersFromSet();
    // Inserts under the lock; true when the timer is the new earliest one to report.
    bool insertLocked(const Timer::ptr &timer);
    // Publishes whether the set holds a timer (the caller holds the lock after changing it).
    void countLocked() { m_hasTimers.store(!m_timers.empty(), std::memory_order_release); }

    std::set<Timer::ptr, Timer::Comparator> m_timers;
    std::mutex m_mutex;
    // Read without the lock by the owner's idle loop, which asks after every wake-up: a manager
    // without timers answers without taking the lock.
    std::atomic<bool> m_hasTimers;
    std::atomic<bool> m_tickled;
    unsigned long long m_previousTime;
    unsigned long long (*m_clock)();
};

namespace detail {
// counter * 1,000,000 / frequency without overflowing 64 bits.
unsigned long long countToMicroseconds(unsigned long long counter, unsigned long long frequency);
}  // namespace detail

}  // namespace Ostrel
