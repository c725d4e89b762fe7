#pragma once
// Seconds since 1970-01-01 00:00:00 UTC for a boost time point, the form in which the storage
// clients, the engine and the console keep and compare times.
#include <cstdint>

#include <boost/date_time/posix_time/ptime.hpp>

namespace Ostrel {

// Whole seconds from the epoch to t, truncated toward zero (one half second before the epoch is
// 0). The full 64-bit count is kept, so times after 2038-01-19 03:14:07 stay positive.
// Positive and negative infinity give the largest and smallest int64; not-a-date-time raises
// std::invalid_argument, since no count of seconds stands for it.
std::int64_t toUnixTime(const boost::posix_time::ptime &t);

}  // namespace Ostrel
