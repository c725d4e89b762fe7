#include "platform/small_lock.h"

#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace detail {

namespace {

long futex(std::atomic<int> *word, int op, int value)
{
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "the lock word is a plain int");
    return ::syscall(SYS_futex, reinterpret_cast<int *>(word), op, value, nullptr, nullptr, 0);
}

}  // namespace

void SmallLock::lockContended()
{
    // A holder keeps it for a few instructions: a short spin first, sleeping only after it.
    for (unsigned spins = 0; spins < 100; ++spins) {
        int expected = FREE;
        if (m_state.load(std::memory_order_relaxed) == FREE &&
            m_state.compare_exchange_weak(expected, HELD, std::memory_order_acquire,
                                          std::memory_order_relaxed))
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    // From here on the lock is taken as CONTENDED, so that its next release wakes a sleeper:
    // the taker cannot tell whether others still sleep.
    while (m_state.exchange(CONTENDED, std::memory_order_acquire) != FREE)
        futex(&m_state, FUTEX_WAIT_PRIVATE, CONTENDED);
}

void SmallLock::wakeOne()
{
    futex(&m_state, FUTEX_WAKE_PRIVATE, 1);
}

}  // namespace detail
}  // namespace platform
