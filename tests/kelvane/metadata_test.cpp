// The metadata header of uploads and the property lists it is read back with.
#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "kelvane/metadata.h"
#include "kelvane/properties.h"
#include "ostrel/http/http.h"

namespace {

typedef std::map<std::string, std::string> Pairs;

// Names and values may be bare words or quoted strings, and blanks around the equals sign and the
// comma are dropped. Inside quotes a backslash escape loses its backslash, but a folded line break
// is kept byte for byte. Of two equal names the last one wins.
TEST(Properties, Lists)
{
    struct Case
    {
        std::string text;
        Pairs expected;
    } cases[] = {
        {"a=1, b=2, d=z", {{"a", "1"}, {"b", "2"}, {"d", "z"}}},
        {"a = 1 ,b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1,b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=\"x y\"", {{"a", "x y"}}},
        {"a=\"say \\\"hi\\\"\"", {{"a", "say \"hi\""}}},
        {"a=\"back\\\\slash\"", {{"a", "back\\slash"}}},
        {"\"my name\"=v", {{"my name", "v"}}},
        {"a=\"\"", {{"a", ""}}},
        {"a=\"tab\there\"", {{"a", "tab\there"}}},
        {"a=\"caf\xc3\xa9\"", {{"a", "caf\xc3\xa9"}}},
        {"a=1, a=2", {{"a", "2"}}},
        {"a=1  \t", {{"a", "1"}}},
        // folded white space, outside and inside quoted strings
        {"a=1,\r\n b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1\n\t,b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=\"x\r\n y\"", {{"a", "x\r\n y"}}},
        {"t=!#$%&'*+-.^_`|~09AZaz", {{"t", "!#$%&'*+-.^_`|~09AZaz"}}},
        {"when=\"Sun, 04 Mar 2012 05:06:07 GMT\", n=3",
         {{"when", "Sun, 04 Mar 2012 05:06:07 GMT"}, {"n", "3"}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Kelvane::parseProperties(c.text), c.expected) << c.text;
}

// A byte that breaks the form ends the parse: what was complete before it stays.
TEST(Properties, StopsAtTheFirstBrokenByte)
{
    // A pair counts as complete only when its value has properly ended. In b=x/y the slash touches
    // the value, so b is lost, and a=1; loses even the first pair. In b=2 c=3 the blank has
    // already ended the value, so b stays. A leading blank stops the parse at once.
    struct Case
    {
        std::string text;
        Pairs expected;
    } cases[] = {
        {"", {}},
        {" a=1", {}},
        {"a=1, b=x/y", {{"a", "1"}}},
        {"a=1, b=", {{"a", "1"}}},
        {"a=1, b", {{"a", "1"}}},
        {"a=1,, b=2", {{"a", "1"}}},
        {"a=\"open", {}},
        {"a=1, b=\"x\ny\"", {{"a", "1"}}},  // a line break not followed by white space
        {"a=1, b=\"x\x01y\"", {{"a", "1"}}},  // a control byte inside quotes
        {"a=1\r\n", {{"a", "1"}}},  // a trailing line break folds nothing
        {"a=1, b=2 c=3", {{"a", "1"}, {"b", "2"}}},
        {"=1", {}},
        {"a=1; b=2", {}},
        {std::string("a=1, b=\"\\\x80\"", 12), {{"a", "1"}}},  // an escape takes ASCII only
    };
    for (const Case &c : cases)
        EXPECT_EQ(Kelvane::parseProperties(c.text), c.expected) << c.text;
}

// Gives the header text alone, without a request, so the same text can be put into a response in
// the test that reads it back.
std::string metadataWritten(const Kelvane::MetadataMap &m)
{
    std::ostringstream os;
    Kelvane::writeMetadata(os, m);
    return os.str();
}

TEST(Metadata, WritesEachKindOfValue)
{
    using boost::posix_time::ptime;
    using boost::posix_time::time_from_string;
    // Pairs come out in byte order of their names, so C precedes a. A value is quoted when it is
    // empty or holds characters beyond a bare word, such as blanks, commas or non-ASCII letters;
    // quotes inside are escaped. The name filehash is left out, but only in this exact case. A
    // fraction of a second is written with six digits: .250 becomes .250000.
    struct Case
    {
        Kelvane::MetadataMap map;
        std::string text;
    } cases[] = {
        {{{"a", true}, {"b", std::uint64_t(7)}, {"d", "x y"}}, "a=true, b=7, d=\"x y\""},
        {{{"filehash", std::string(20, 'h')}}, ""},
        {{{"FileHash", "h"}, {"filehash", "x"}, {"z", false}}, "FileHash=h, z=false"},
        {{{"n", Kelvane::MetadataValue()}}, "n=\"\""},
        {{{"my key", std::int32_t(1)}}, "\"my key\"=1"},
        {{{"u", std::uint64_t(18446744073709551615ull)}, {"v", std::int32_t(-5)}},
         "u=18446744073709551615, v=-5"},
        {{{"t", time_from_string("2012-03-04 05:06:07")}}, "t=\"Sun, 04 Mar 2012 05:06:07 GMT\""},
        {{{"t", time_from_string("1999-12-31 23:59:59.250")}},
         "t=\"Fri, 31 Dec 1999 23:59:59.250000 GMT\""},
        {{{"e", ""}}, "e=\"\""},
        {{{"q", "say \"hi\""}}, "q=\"say \\\"hi\\\"\""},
        {{{"w", std::u16string(u"caf\u00e9")}}, "w=\"caf\xc3\xa9\""},
        {{{"w", std::u16string(u"plain")}}, "w=plain"},
        {{{"b", "2"}, {"a", "1"}, {"C", "0"}}, "C=0, a=1, b=2"},
        {{}, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(metadataWritten(c.map), c.text);
}

TEST(Metadata, TimeThatIsNoDateIsRefused)
{
    // A default-constructed ptime is not_a_date_time, which has no calendar date to write.
    Kelvane::MetadataMap m{{"t", boost::posix_time::ptime()}};
    std::ostringstream os;
    EXPECT_THROW(Kelvane::writeMetadata(os, m), std::invalid_argument);
}

TEST(Metadata, HeaderIsSetAlsoWhenEmpty)
{
    Ostrel::HTTP::Request request;
    // The only pair is the one that is left out, so the text is empty, yet the header must exist.
    // It is looked up in lower case here and as X-Meta below, since header names are compared
    // without regard to case.
    Kelvane::setMetadataHeader(request, Kelvane::MetadataMap{{"filehash", "x"}});
    auto it = request.entity.extension.find("x-meta");
    ASSERT_NE(it, request.entity.extension.end());
    EXPECT_EQ(it->second, "");

    // Setting the header again replaces the earlier value; the size of 1 shows that no second
    // entry is left beside it.
    Kelvane::setMetadataHeader(request, Kelvane::MetadataMap{{"k", "v w"}});
    EXPECT_EQ(request.entity.extension["X-Meta"], "k=\"v w\"");
    EXPECT_EQ(request.entity.extension.size(), 1u);
}

// What is written reads back as the same texts.
TEST(Metadata, WrittenPairsReadBack)
{
    // Types are lost on the way: the boolean, the number and the time come back as their written
    // texts, and the value that was never set as an empty text with its name kept. The third pair
    // holds a quotation mark, a comma and a final backslash, which would each break the list if
    // quoting or escaping failed.
    Kelvane::MetadataMap m{{"a", true},
                           {"count", std::uint64_t(12)},
                           {"name", "a \"quoted\", text\\"},
                           {"when", boost::posix_time::time_from_string("2012-03-04 05:06:07")},
                           {"none", Kelvane::MetadataValue()}};
    Ostrel::HTTP::Response response;
    response.entity.extension["x-META"] = metadataWritten(m);
    Pairs expected{{"a", "true"},
                   {"count", "12"},
                   {"name", "a \"quoted\", text\\"},
                   {"when", "Sun, 04 Mar 2012 05:06:07 GMT"},
                   {"none", ""}};
    EXPECT_EQ(Kelvane::readMetadataHeader(response), expected);
}

TEST(Metadata, ReadsTheResponseHeader)
{
    Ostrel::HTTP::Response response;
    // A response without the header gives an empty map and no exception, so a missing header can't
    // be told from an empty one by the result.
    EXPECT_TRUE(Kelvane::readMetadataHeader(response).empty());
    response.entity.extension["X-Meta"] = "a=1, b=\"two words\"";
    EXPECT_EQ(Kelvane::readMetadataHeader(response), (Pairs{{"a", "1"}, {"b", "two words"}}));
}

}  // namespace
