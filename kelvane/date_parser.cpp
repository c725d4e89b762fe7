/*
 * Converts a fixed-width date text to seconds since 1970 with plain arithmetic, without the C
 * library's time functions or locale. parseRFC1123DateLW checks the length, picks each field at
 * its fixed offset and passes the numbers to timegmLW, which checks their ranges and counts days.
 * Months run from 0 and years from 1900 throughout.
 */
#include "kelvane/date_parser.h"

#include <stdexcept>
#include <string>

#include "ostrel/exception.h"

namespace Kelvane {

namespace {
const int kDaysPerMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int monthLength(int mon, int year)
{
    return mon == 1 && isLeapYearLW(year) ? 29 : kDaysPerMonth[mon];
}
}  // namespace

bool isLeapYearLW(int yearsSince1900)
{
    int year = yearsSince1900 + 1900;
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int getIntLength2(const char *text)
{
    if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9')
        OSTREL_THROW_EXCEPTION(std::invalid_argument(
            " bad date string format, encountered non numeric where number expected "));
    return (text[0] - '0') * 10 + (text[1] - '0');
}

int getMonth(const char *text, const char *end)
{
    // Looks at just enough letters to tell the English names apart: "Jun" and "Jul" differ in the
    // third, "Mar" and "May" too. Case matters. end only bounds the text quoted in the error.
    switch (text[0]) {
    case 'A':
        return text[1] == 'p' ? 3 : 7;
    case 'D':
        return 11;
    case 'F':
        return 1;
    case 'J':
        if (text[1] == 'a')
            return 0;
        return text[2] == 'n' ? 5 : 6;
    case 'M':
        return text[2] == 'r' ? 2 : 4;
    case 'N':
        return 10;
    case 'O':
        return 9;
    case 'S':
        return 8;
    default:
        OSTREL_THROW_EXCEPTION(std::invalid_argument(" Invalid month: " + std::string(text, end)));
    }
}

std::int64_t timegmLW(int sec, int min, int hour, int mday, int mon, int year)
{
    // mon is tested before monthLength uses it as an index. A leap second (sec 60) is refused.
    if (year < 0 || mon < 0 || mon > 11 || mday < 1 || mday > monthLength(mon, year) || hour < 0 ||
        hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59)
        return -1;
    // For 1 March 2000 (year 100, mon 2, mday 1), 1970 to 1999 give 10957 days, January and
    // February 31 + 29, so 11017 days or 951868800 seconds.
    std::int64_t days = 0;
    for (int y = 70; y < year; ++y)
        days += isLeapYearLW(y) ? 366 : 365;
    for (int m = 0; m < mon; ++m)
        days += monthLength(m, year);
    days += mday - 1;
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

std::int64_t parseRFC1123DateLW(const char *text, std::uint64_t length)
{
    // With the length known, the fixed offsets below stay inside the text, which needs no
    // terminator.
    if (length != 29)
        OSTREL_THROW_EXCEPTION(std::invalid_argument(" Invalid string length "));
    if (text[26] != 'G' || text[27] != 'M' || text[28] != 'T')
        OSTREL_THROW_EXCEPTION(std::invalid_argument(" Unexpected time format "));
    int mday = getIntLength2(text + 5);
    int mon = getMonth(text + 8, text + 29);
    // "2024" gives 24 from its last two digits plus 100 for the leading 2, so 124.
    int year = getIntLength2(text + 14) + (text[12] == '2' ? 100 : 0);
    int hour = getIntLength2(text + 17);
    int min = getIntLength2(text + 20);
    int sec = getIntLength2(text + 23);
    std::int64_t result = timegmLW(sec, min, hour, mday, mon, year);
    if (result == -1)
        OSTREL_THROW_EXCEPTION(std::invalid_argument(" failed to convert struct tm to gmtime "));
    return result;
}

}  // namespace Kelvane
