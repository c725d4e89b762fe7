#pragma once
#include <cstdint>

#include "platform/winerror.h"

namespace platform {

// The monotonic counter and its ticks per second.
BOOL QueryPerformanceCounter(std::int64_t *counter);
BOOL QueryPerformanceFrequency(std::int64_t *frequency);

}  // namespace platform
