#include <atomic>

#include "ostrel/exception.h"
#include "ostrel/timer.h"
#include "platform/clock.h"

namespace Ostrel {

namespace {
unsigned long long readFrequency()
{
    std::int64_t frequency = 0;
    if (!platform::QueryPerformanceFrequency(&frequency) || frequency <= 0)
        return 0;
    return static_cast<unsigned long long>(frequency);
}
// Read once during start-up; a call before that reads it itself and writes the same value.
std::atomic<unsigned long long> g_frequency{readFrequency()};
}  // namespace

namespace detail {
unsigned long long countToMicroseconds(unsigned long long counter, unsigned long long frequency)
{
    // Split counter * 1e6 into 32-bit halves and divide the high half first, carrying its
    // remainder into the low half, so the product never needs more than 64 bits.
    const unsigned long long kMicro = 1000000ULL;
    if (frequency >> 32)
        return static_cast<unsigned long long>(static_cast<unsigned __int128>(counter) * kMicro /
                                               frequency);
    unsigned long long lo = (counter & 0xffffffffULL) * kMicro;
    unsigned long long hi = (counter >> 32) * kMicro + (lo >> 32);
    lo &= 0xffffffffULL;
    unsigned long long qhi = hi / frequency;
    unsigned long long rhi = hi % frequency;
    unsigned long long qlo = ((rhi << 32) | lo) / frequency;
    return (qhi << 32) + qlo;
}
}  // namespace detail

unsigned long long TimerManager::now()
{
    unsigned long long frequency = g_frequency.load(std::memory_order_relaxed);
    if (!frequency) {
        frequency = readFrequency();
        g_frequency.store(frequency, std::memory_order_relaxed);
    }
    std::int64_t counter = 0;
    if (!frequency || !platform::QueryPerformanceCounter(&counter))
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("QueryPerformanceCounter");
    return detail::countToMicroseconds(static_cast<unsigned long long>(counter), frequency);
}

}  // namespace Ostrel
