/*
 * Reads CLOCK_MONOTONIC as one count of nanoseconds, which is why the frequency is the constant
 * 1000000000: 2 s and 5 ns give 2000000005. A null pointer fails as an invalid parameter.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace platform {

BOOL QueryPerformanceCounter(std::int64_t *counter)
{
    timespec ts;
    if (!counter || ::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        setLastErrorFromErrno(counter ? errno : EINVAL);
        return 0;
    }
    *counter = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return 1;
}

BOOL QueryPerformanceFrequency(std::int64_t *frequency)
{
    if (!frequency) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    *frequency = 1000000000;
    return 1;
}

}  // namespace platform
