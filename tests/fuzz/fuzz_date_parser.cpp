// The fixed-width date reader: any bytes either give a time or raise std::invalid_argument, and a
// time it gives agrees with the clock fields of the text.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "kelvane/date_parser.h"

namespace {

int twoDigits(const char *text)
{
    return (text[0] - '0') * 10 + (text[1] - '0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    std::int64_t seconds;
    try {
        seconds = Kelvane::parseRFC1123DateLW(text, size);
    } catch (const std::invalid_argument &) {
        return 0;
    }
    if (size != 29 || seconds < 0)
        abort();
    int hour = twoDigits(text + 17), minute = twoDigits(text + 20), second = twoDigits(text + 23);
    if (hour > 23 || minute > 59 || second > 59)
        abort();
    if (seconds % 86400 != hour * 3600 + minute * 60 + second)
        abort();
    // From 1970 on the day of the month is the text's as well (earlier years count from their own
    // first day).
    int yearsSince1900 = twoDigits(text + 14) + (text[12] == '2' ? 100 : 0);
    if (yearsSince1900 >= 70) {
        time_t t = static_cast<time_t>(seconds);
        struct tm fields;
        if (!gmtime_r(&t, &fields) || fields.tm_mday != twoDigits(text + 5))
            abort();
    }
    return 0;
}
