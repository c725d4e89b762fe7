/*
 * Measures the distance from the epoch in microseconds and cuts it to whole seconds; the special
 * time values are answered first, because subtracting the epoch from them gives no usable count.
 */
#include "ostrel/unixtime.h"

#include <limits>
#include <stdexcept>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Ostrel {

std::int64_t toUnixTime(const boost::posix_time::ptime &t)
{
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    if (t.is_special()) {
        if (t.is_pos_infinity())
            return std::numeric_limits<std::int64_t>::max();
        if (t.is_neg_infinity())
            return std::numeric_limits<std::int64_t>::min();
        throw std::invalid_argument("not-a-date-time");
    }
    // For 1.5 seconds before the epoch this is -1500000, which the division below turns into -1.
    const std::int64_t micros = (t - epoch).total_microseconds();
    // Integer division truncates toward zero, as the count is defined.
    return micros / 1000000;
}

}  // namespace Ostrel
