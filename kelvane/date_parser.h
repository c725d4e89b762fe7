#pragma once
// Fast reader of the storage service's fixed-width RFC 1123 dates ("Www, DD Mon YYYY HH:MM:SS GMT").
#include <cstdint>

namespace Kelvane {

// Seconds since 1970-01-01 00:00:00 UTC; std::invalid_argument for any other form.
std::int64_t parseRFC1123DateLW(const char *text, std::uint64_t length);

// 0 (January) to 11 from the month name at text; std::invalid_argument " Invalid month: " + rest.
int getMonth(const char *text, const char *end);
// 0 to 99 from two decimal digits; std::invalid_argument otherwise.
int getIntLength2(const char *text);
bool isLeapYearLW(int yearsSince1900);
// Seconds for a broken-down UTC time (mon 0-11, year since 1900), or -1 when a field is out of range.
std::int64_t timegmLW(int sec, int min, int hour, int mday, int mon, int year);

}  // namespace Kelvane
