/*
 * Checks the conversion of counter ticks to microseconds against 128-bit arithmetic, and the
 * running clock for order and progress.
 */
#include "ostrel/timer.h"

#include <gtest/gtest.h>

#include <thread>

using Ostrel::TimerManager;
using Ostrel::detail::countToMicroseconds;

TEST(ClockTest, ConversionIsExactWhereTheProductOverflows)
{
    const unsigned long long frequencies[] = {1000000000ULL, 10000000ULL, 3579545ULL, 2400000000ULL,
                                              1ULL << 33};
    // The product with 1000000 leaves 64 bits above 18446744073709 ticks. The entry with + 7 lies
    // just past that, at 18446744073716, and must give 18446744073 at a frequency of 1000000000.
    const unsigned long long counters[] = {0,
                                           1,
                                           999,
                                           1ULL << 32,
                                           (1ULL << 44) + 12345,
                                           0xffffffffffffffffULL / 1000000ULL + 7,
                                           0x7fffffffffffffffULL,
                                           0xffffffffffffffffULL};
    for (unsigned long long f : frequencies) {
        for (unsigned long long c : counters) {
            unsigned __int128 exact = static_cast<unsigned __int128>(c) * 1000000ULL / f;
            if (exact >> 64)
                continue;  // not representable at all
            EXPECT_EQ(static_cast<unsigned long long>(exact), countToMicroseconds(c, f))
                << c << " / " << f;
        }
    }
}

TEST(ClockTest, NeverGoesBackwardsAndAdvances)
{
    unsigned long long first = TimerManager::now();
    unsigned long long previous = first;
    for (int i = 0; i < 1000; ++i) {
        unsigned long long t = TimerManager::now();
        // Equal readings are allowed, as two calls can fall into the same microsecond.
        EXPECT_GE(t, previous);
        previous = t;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // There is only a lower bound, since a sleep may last longer than asked.
    EXPECT_GE(TimerManager::now() - first, 2000u);
}
