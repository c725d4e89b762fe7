/*
 * Checks Ostrel::toUnixTime, which turns a Boost ptime into signed 64-bit seconds counted from the
 * start of 1970. A table of fixed points pins the rounding and the range beyond 32 bits, computed
 * dates are compared with timegm, and the special ptime values are tested apart.
 */
#include "ostrel/unixtime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

using namespace boost::posix_time;
using boost::gregorian::date;

namespace {

struct Case
{
    const char *text;  // ISO "YYYY-MM-DD HH:MM:SS[.ffffff]"
    std::int64_t expected;
};

TEST(UnixTimeTest, ConvertsKnownPoints)
{
    const Case cases[] = {
        {"1970-01-01 00:00:00", 0},
        {"1970-01-01 00:00:01", 1},
        {"1970-01-01 00:00:00.999999", 0},
        // Truncation toward zero, not flooring: half a second before the epoch is 0.
        {"1969-12-31 23:59:59.5", 0},
        {"1969-12-31 23:59:59", -1},
        {"1969-12-31 23:59:58.25", -1},
        {"2001-09-09 01:46:40", 1000000000},
        {"2038-01-19 03:14:07", 2147483647},
        // One second later no longer fits 32 bits and must not wrap.
        {"2038-01-19 03:14:08", 2147483648LL},
        {"2106-02-07 06:28:16", 4294967296LL},
        {"1901-12-13 20:45:52", -2147483648LL},
        {"1900-01-01 00:00:00", -2208988800LL},
        {"9999-12-31 23:59:59", 253402300799LL},
        {"1400-01-01 00:00:00", -17987443200LL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, Ostrel::toUnixTime(time_from_string(c.text))) << c.text;
}

TEST(UnixTimeTest, AgreesWithTheCLibraryAcrossCenturies)
{
    // timegm is an independent conversion of the same calendar; compare on a spread of dates.
    int checked = 0;
    // 57 years times months 1, 6 and 11 give 171 comparisons. An odd step lets the years fall on
    // leap and common years alike.
    for (int year = 1902; year <= 2300; year += 7) {
        for (int month = 1; month <= 12; month += 5) {
            std::tm tm = {};
            tm.tm_year = year - 1900;
            tm.tm_mon = month - 1;
            // The day stays within 1 to 28, so it exists in every month, February included, and
            // date() below accepts it.
            tm.tm_mday = 1 + (year % 28);
            tm.tm_hour = year % 24;
            tm.tm_min = month * 4;
            tm.tm_sec = year % 60;
            const std::int64_t expected = timegm(&tm);
            const ptime t(date(year, month, 1 + (year % 28)),
                          hours(year % 24) + minutes(month * 4) + seconds(year % 60));
            ASSERT_EQ(expected, Ostrel::toUnixTime(t)) << to_simple_string(t);
            ++checked;
        }
    }
    // Guards the loop bounds: a loop that ran zero times would otherwise pass without comparing
    // anything.
    EXPECT_GT(checked, 100);
}

TEST(UnixTimeTest, SpecialValues)
{
    // The infinities map to the ends of the int64 range, which keeps them ordered around finite
    // times.
    EXPECT_EQ(std::numeric_limits<std::int64_t>::max(), Ostrel::toUnixTime(ptime(pos_infin)));
    EXPECT_EQ(std::numeric_limits<std::int64_t>::min(), Ostrel::toUnixTime(ptime(neg_infin)));
    EXPECT_THROW(Ostrel::toUnixTime(ptime(not_a_date_time)), std::invalid_argument);
}

}  // namespace
