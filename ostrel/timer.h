#pragma once
#include <cstdint>

namespace Ostrel {

class TimerManager
{
public:
    // Microseconds on the monotonic clock from an arbitrary origin; only differences mean anything.
    static unsigned long long now();
};

namespace detail {
// counter * 1,000,000 / frequency without overflowing 64 bits.
unsigned long long countToMicroseconds(unsigned long long counter, unsigned long long frequency);
}  // namespace detail

}  // namespace Ostrel
