// The fixed-width RFC 1123 date reader.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kelvane/date_parser.h"

namespace {

// Pointer and length are passed separately, so the empty text and the one with a trailing blank
// reach the reader with their true sizes, 0 and 30, not the 29 of a well-formed date.
std::int64_t parse(const std::string &s)
{
    return Kelvane::parseRFC1123DateLW(s.data(), s.size());
}

TEST(DateParser, Accepted)
{
    // The 1961 row shows the rule for early years: 31 days of January at 86400 seconds, plus 10,
    // make 2678410, with no year counted. The Mxx row lies 184 days before the Nov row, which is 6
    // May.
    struct Case
    {
        const char *text;
        std::int64_t seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Thu, 01 Jan 1970 00:00:10 GMT", 10},
        {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
        {"Mon, 29 Feb 2100 00:00:00 GMT",
         951782400},  // only the first and last two year digits count
        {"Sun, 06 Mxx 1994 08:49:37 GMT", 768214177},  // read as May
        {"Sun, 06 Jux 1994 08:49:37 GMT", 773484577},  // read as July
        {"Sun, 13 Dec 2026 16:19:56 GMT", 1797178796},
        {"Wed, 01 Feb 1961 00:00:10 GMT", 2678410},  // before 1970: offset within its own year
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.text), c.seconds) << c.text;
}

// Each refusal is compared with its whole message, blanks at both ends included. The month message
// quotes the text from the month to the end.
TEST(DateParser, Refused)
{
    struct Case
    {
        const char *text;
        const char *message;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 UTC", " Unexpected time format "},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", " Invalid string length "},
        {"", " Invalid string length "},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", " Invalid month: Xyz 1994 08:49:37 GMT"},
        {"Sun, 31 Apr 1994 08:49:37 GMT", " failed to convert struct tm to gmtime "},
        {"Sun, 06 Nov 1994 08:49:60 GMT", " failed to convert struct tm to gmtime "},
        {"Sun, 06 Nov 1994 24:00:00 GMT", " failed to convert struct tm to gmtime "},
        {"Sun, 0x Nov 1994 08:49:37 GMT",
         " bad date string format, encountered non numeric where number expected "},
        {"Sun, 06 Nov 19x4 08:49:37 GMT",
         " bad date string format, encountered non numeric where number expected "},
    };
    for (const Case &c : cases) {
        try {
            parse(c.text);
            // Reached when the reader accepted the text. It records the failure without leaving
            // the loop, so the remaining rows still run.
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

}  // namespace
