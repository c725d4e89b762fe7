#pragma once
// A mutual-exclusion lock for the platform layer's short critical sections (a completion port's
// queue, a descriptor's direction, a handle-table slot): one compare-and-swap to take it and one
// exchange to give it back, the rest of the work only when it is contended. Sleeping waiters wait
// on the lock word itself.
#include <atomic>

namespace platform {
namespace detail {

class SmallLock
{
public:
    SmallLock() = default;
    SmallLock(const SmallLock &) = delete;
    SmallLock &operator=(const SmallLock &) = delete;

    void lock()
    {
        int expected = FREE;
        if (!m_state.compare_exchange_strong(expected, HELD, std::memory_order_acquire,
                                             std::memory_order_relaxed))
            lockContended();
    }
    bool try_lock()
    {
        int expected = FREE;
        return m_state.compare_exchange_strong(expected, HELD, std::memory_order_acquire,
                                               std::memory_order_relaxed);
    }
    void unlock()
    {
        if (m_state.exchange(FREE, std::memory_order_release) == CONTENDED)
            wakeOne();
    }

private:
    // FREE, HELD with nobody asleep, or HELD with sleepers possible (CONTENDED).
    enum { FREE = 0, HELD = 1, CONTENDED = 2 };
    void lockContended();
    void wakeOne();
    std::atomic<int> m_state{FREE};
};

}  // namespace detail
}  // namespace platform
