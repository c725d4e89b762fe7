/*
 * Checks the response, trailer, list and date parsers on text held in memory. parseHead() runs a
 * response parser once over a block and returns the filled response with the parser's outcome;
 * parseWith() puts a status line and the closing blank line round header lines. A head ends up
 * complete, in error, or neither because input is lacking. Many header values that do not fit
 * their field leave the head complete and keep their raw text in the entity's extension map, which
 * extension() looks up; a bad Content-Length is an error instead.
 */
#include "ostrel/http/http_parser.h"

#include <gtest/gtest.h>

#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

using namespace Ostrel;
using namespace Ostrel::HTTP;
using boost::posix_time::ptime;

namespace {

ptime parserSampleDate()
{
    return ptime(boost::gregorian::date(1994, 11, 6), boost::posix_time::time_duration(8, 49, 37));
}

// Outcome of one parse, copied out so that it outlives the parser. With error and complete both
// false, the parser is still waiting for input.
struct Head
{
    Response response;
    bool error;
    bool complete;
    size_t consumed;
};

// Feeds the text as one block without end of input, as a stream run would.
Head parseHead(const std::string &text)
{
    Head head;
    ResponseParser parser(head.response);
    // init() comes before the first run() on a block of memory, here and wherever else this file
    // calls run().
    parser.init();
    head.consumed = parser.run(text.data(), text.size(), false);
    head.error = parser.error();
    head.complete = parser.complete();
    return head;
}

Head parseWith(const std::string &headers)
{
    // The callers end each header line themselves; the "\r\n" added here is the blank line that
    // closes the head.
    return parseHead("HTTP/1.1 200 OK\r\n" + headers + "\r\n");
}

std::string extension(const Head &head, const std::string &name)
{
    StringMap::const_iterator it = head.response.entity.extension.find(name);
    return it == head.response.entity.extension.end() ? "<none>" : it->second;
}

}  // namespace

TEST(HTTPParserTest, StatusLineAndBodyLeftOver)
{
    std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Foo: bar\r\n\r\nhello";
    Head head = parseHead(text);
    EXPECT_FALSE(head.error);
    EXPECT_TRUE(head.complete);
    EXPECT_EQ(text.size() - 5, head.consumed);
    EXPECT_EQ(200, head.response.status.status);
    EXPECT_EQ("OK", head.response.status.reason);
    EXPECT_EQ(1, head.response.status.ver.major);
    EXPECT_EQ(1, head.response.status.ver.minor);
    EXPECT_EQ(5u, head.response.entity.contentLength);
    EXPECT_EQ("bar", extension(head, "X-Foo"));
    EXPECT_EQ(1u, head.response.entity.extension.size());
}

TEST(HTTPParserTest, StatusLineForms)
{
    struct Case
    {
        const char *text;
        int major, minor, status;
        const char *reason;
    } cases[] = {
        {"HTTP/1.1 200 OK\n\n", 1, 1, 200, "OK"},
        {"HTTP/1.1 200 \r\n\r\n", 1, 1, 200, ""},
        {"HTTP/12.34 200 OK\r\n\r\n", 12, 34, 200, "OK"},
        {"HTTP/1.1 200  OK \r\n\r\n", 1, 1, 200, " OK "},
        {"HTTP/300.1 404 Not\tFound\r\n\r\n", 44, 1, 404, "Not\tFound"},
        {"HTTP/1.0 999 \xC3\xA9\r\n\r\n", 1, 0, 999, "\xC3\xA9"},
    };
    // A bare line feed ends a line too, and the reason may be empty as long as the space after the
    // code is there. Further spaces belong to the reason, so "200  OK " gives " OK ". Version 300
    // comes back as 44, which is 300 - 256, and bytes above 0x7F pass unchanged.
    for (const Case &c : cases) {
        Head head = parseHead(c.text);
        ASSERT_TRUE(head.complete) << c.text;
        EXPECT_EQ(c.major, head.response.status.ver.major) << c.text;
        EXPECT_EQ(c.minor, head.response.status.ver.minor) << c.text;
        EXPECT_EQ(c.status, head.response.status.status) << c.text;
        EXPECT_EQ(c.reason, head.response.status.reason) << c.text;
        EXPECT_EQ(strlen(c.text), head.consumed);
    }
}

TEST(HTTPParserTest, MalformedHeadsAreErrors)
{
    const char *cases[] = {
        "\r\nHTTP/1.1 200 OK\r\n\r\n",
        "HTTP/1.1 200\r\n\r\n",
        "HTTP/1.1  200 OK\r\n\r\n",
        "HTTP/1.1 20 OK\r\n\r\n",
        "HTTP/1.1 2000 OK\r\n\r\n",
        "http/1.1 200 OK\r\n\r\n",
        "HTTP/1.1 200 O\x01K\r\n\r\n",
        "HTTP/1.1 200 OK\r\n continued\r\n\r\n",
        "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
        "HTTP/1.1 200 OK\r\n: empty name\r\n\r\n",
        "HTTP/1.1 200 OK\r\nName : value\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-A: a\x01\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-A: a\rb\r\n\r\n",
        "HTTP/1.1 200 OK\r\nServer: a (open\r\n\r\n",
        "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-A: \x7f\r\n\r\n",
        "HTTP/.1 200 OK\r\n\r\n",
        "HTTP/1. 200 OK\r\n\r\n",
    };
    // The cases cover the status line (no blank line before it, exact spacing, a three-digit code,
    // upper-case HTTP, digits on both sides of the dot), header names (not empty, no space before
    // the colon) and control characters. The comment left open in Server is an error of the whole
    // head, unlike a bad date or port, which is kept as text.
    for (const char *text : cases) {
        Head head = parseHead(text);
        EXPECT_TRUE(head.error) << text;
        EXPECT_FALSE(head.complete) << text;
    }
}

TEST(HTTPParserTest, UnfinishedHeadIsNeitherErrorNorComplete)
{
    const char *cases[] = {"", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK\r\n",
                           "HTTP/1.1 200 OK\r\nX: y\r\n", "HTTP/1.1 200 OK\r\nX: y\r\n\r"};
    // The last case lacks just its final line feed. All input is still consumed, so the caller has
    // nothing to hand in again when more bytes arrive.
    for (const char *text : cases) {
        Head head = parseHead(text);
        EXPECT_FALSE(head.error) << text;
        EXPECT_FALSE(head.complete) << text;
        EXPECT_EQ(strlen(text), head.consumed);
    }
}

TEST(HTTPParserTest, HeaderNamesAreCaseInsensitive)
{
    Head head = parseWith("content-length: 7\r\nCONTENT-TYPE: text/plain\r\n");
    EXPECT_EQ(7u, head.response.entity.contentLength);
    EXPECT_EQ("text", head.response.entity.contentType.type);
    EXPECT_TRUE(head.response.entity.extension.empty());
}

TEST(HTTPParserTest, ContentLength)
{
    struct Good
    {
        const char *headers;
        unsigned long long length;
    } good[] = {
        {"Content-Length: 7\r\n", 7},
        {"Content-Length: 0\r\n", 0},
        {"Content-Length:\t 007 \r\n", 7},
        {"Content-Length: 7\r\nContent-Length: 7\r\n", 7},
        {"Content-Length: 18446744073709551614\r\n", 18446744073709551614ull},
    };
    // Leading zeros and surrounding blanks do not count, and a repeat with the same number is
    // accepted. 18446744073709551614 is the largest length possible, since the next number, 2^64 -
    // 1, is the value that marks a length as not given.
    for (const Good &c : good) {
        Head head = parseWith(c.headers);
        EXPECT_TRUE(head.complete) << c.headers;
        EXPECT_EQ(c.length, head.response.entity.contentLength) << c.headers;
        EXPECT_EQ("<none>", extension(head, "Content-Length")) << c.headers;
    }

    // The body's end is found through this value: one that is not a plain number, that says
    // "not given", or that disagrees with another leaves no safe way to frame the body.
    const char *invalid[] = {
        "Content-Length: 7\r\nContent-Length: 8\r\n",
        "Content-Length: 7, 8\r\n",
        "Content-Length: 7, 7\r\n",
        "content-length: 7\r\nContent-Length:  07 \r\nContent-Length: 6\r\n",
        "Content-Length: 18446744073709551616\r\n",
        "Content-Length: 99999999999999999999999\r\n",
        "Content-Length: 18446744073709551615\r\n",
        "Content-Length: 5\r\nContent-Length: 6x\r\n",
        "Content-Length: 5\r\nContent-Length: 5x\r\n",
        "Content-Length: +5\r\n",
        "Content-Length: -5\r\n",
        "Content-Length: 5x\r\n",
        "Content-Length: 0x10\r\n",
        "Content-Length: abc\r\n",
        "Content-Length: 5 5\r\n",
        "Content-Length:\r\n",
        "Content-Length:  \r\n",
        "Content-Length: 5\r\n 6\r\n",
    };
    // "7, 7" on one line is refused although the same number on two lines is accepted. A repeat is
    // checked in full as well: "5x" after 5 is an error, not a match on its leading digit.
    for (const char *headers : invalid) {
        Head head = parseWith(headers);
        EXPECT_TRUE(head.error) << headers;
        EXPECT_FALSE(head.complete) << headers;
    }

    // A name that merely starts like it is an ordinary extension header.
    Head other = parseWith("Content-Lengths: x\r\n");
    EXPECT_TRUE(other.complete);
    EXPECT_EQ(~0ull, other.response.entity.contentLength);
    EXPECT_EQ("x", extension(other, "Content-Lengths"));
}

TEST(HTTPParserTest, RepeatedUnknownHeadersAreJoined)
{
    Head head = parseWith("X-A: a\r\nx-a:b\r\nX-B:   spaced\t \r\n");
    // Values are joined in the order they arrive, with a comma and no space. "x-a:b" shows that
    // the blank after the colon is optional and that names differing in case share one entry.
    EXPECT_EQ("a,b", extension(head, "X-A"));
    EXPECT_EQ("spaced", extension(head, "X-B"));
}

TEST(HTTPParserTest, HeadSplitAtEveryOffsetParsesAsWhole)
{
    // Names and values of headers kept as text are taken from the input only when their line
    // ends, so a block boundary anywhere in a line (also inside the name, or in a folded line)
    // must give the same head as one block.
    const std::string text = "HTTP/1.1 200 OK\r\n"
                             "X-Request-Identifier-Long: 8d6c1f0e-3b2a-4c5d\r\n"
                             "Content-Type: text/plain; charset=\"utf\\-8\"\r\n"
                             "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                             "x-a: first\r\n"
                             "Connection: close,\r\n keep-alive\r\n"
                             "X-A:  second \r\n"
                             "X-Folded: a\r\n\tb\r\n"
                             "\r\n";
    // The whole head is checked first: otherwise a mistake common to both ways of parsing would
    // pass the comparisons below.
    Head whole = parseHead(text);
    ASSERT_TRUE(whole.complete);
    ASSERT_EQ("8d6c1f0e-3b2a-4c5d", extension(whole, "X-Request-Identifier-Long"));
    ASSERT_EQ("first,second", extension(whole, "X-A"));
    ASSERT_EQ("utf-8", whole.response.entity.contentType.parameters["charset"]);
    for (size_t split = 0; split <= text.size(); ++split) {
        Response response;
        ResponseParser parser(response);
        parser.init();
        // Each block is a copy of its own, and the first is overwritten once it was read: what
        // the parser still needs of it must have been kept.
        std::string block = text.substr(0, split);
        size_t first = parser.run(block.data(), block.size(), false);
        block.assign(block.size(), 'Z');
        std::string rest = text.substr(split);
        size_t second = parser.run(rest.data(), rest.size(), false);
        // Nothing follows the blank line, so the two counts add up to the whole text. At the last
        // split the first run has already completed the head, and the second gets no bytes and
        // must change nothing.
        EXPECT_EQ(text.size(), first + second) << split;
        EXPECT_TRUE(parser.complete()) << split;
        EXPECT_FALSE(parser.error()) << split;
        EXPECT_EQ(whole.response.entity.extension, response.entity.extension) << split;
        EXPECT_EQ(whole.response.entity.contentType.parameters,
                  response.entity.contentType.parameters)
            << split;
        EXPECT_EQ(whole.response.general.date, response.general.date) << split;
        EXPECT_EQ(whole.response.general.connection, response.general.connection) << split;
    }
}

TEST(HTTPParserTest, FoldedLines)
{
    // For a header without a field of its own the text ends with its first line: "b" is read over
    // and not appended.
    Head unknown = parseWith("X-A: a\r\n\tb\r\n");
    EXPECT_TRUE(unknown.complete);
    EXPECT_EQ("a", extension(unknown, "X-A"));

    // A known list is parsed across the fold, so both tokens arrive. Raw text is kept as well, and
    // it too stops at the fold.
    Head known = parseWith("Connection: close,\r\n keep-alive\r\n");
    EXPECT_TRUE(known.complete);
    EXPECT_EQ(2u, known.response.general.connection.size());
    EXPECT_EQ("close,", extension(known, "Connection"));

    Head lf = parseHead("HTTP/1.1 200 OK\nX-A: a\n b\nX-B: c\n\n");
    EXPECT_TRUE(lf.complete);
    EXPECT_EQ("a", extension(lf, "X-A"));
    EXPECT_EQ("c", extension(lf, "X-B"));
}

TEST(HTTPParserTest, TokenLists)
{
    // Allow and Content-Encoding land in vectors, so their order counts; the second
    // Content-Encoding line adds "br" behind "gzip" rather than replacing it.
    Head head = parseWith("Connection: close, keep-alive\r\nProxy-Connection: x\r\n"
                          "Trailer: A,B\r\nAccept-Ranges: bytes\r\nAllow: GET , PUT\r\n"
                          "Content-Encoding: gzip\r\nContent-Encoding: br\r\n");
    EXPECT_TRUE(head.complete);
    EXPECT_EQ((StringSet{"close", "keep-alive"}), head.response.general.connection);
    EXPECT_EQ((StringSet{"x"}), head.response.general.proxyConnection);
    EXPECT_EQ((StringSet{"A", "B"}), head.response.general.trailer);
    EXPECT_EQ((StringSet{"bytes"}), head.response.response.acceptRanges);
    EXPECT_EQ((std::vector<std::string>{"GET", "PUT"}), head.response.entity.allow);
    EXPECT_EQ((std::vector<std::string>{"gzip", "br"}), head.response.entity.contentEncoding);
    EXPECT_TRUE(head.response.entity.extension.empty());

    // A list keeps the elements read before the fault: "close" stays, the empty element ends the
    // parse, and "x" is found in the raw text alone. Single-valued headers such as Location take
    // nothing in that case.
    Head broken = parseWith("Connection: close,,x\r\n");
    EXPECT_EQ((StringSet{"close"}), broken.response.general.connection);
    EXPECT_EQ("close,,x", extension(broken, "Connection"));
}

TEST(HTTPParserTest, TransferEncoding)
{
    // "gzip" is stored, but ";q=1" is not taken the way ";a=b" is below, so the raw text is kept
    // too.
    Head q = parseWith("Transfer-Encoding: gzip;q=1\r\n");
    ASSERT_EQ(1u, q.response.general.transferEncoding.size());
    EXPECT_EQ("gzip", q.response.general.transferEncoding[0].value);
    EXPECT_EQ("gzip;q=1", extension(q, "Transfer-Encoding"));

    Head param = parseWith("Transfer-Encoding: x;a=b, chunked\r\n");
    ASSERT_EQ(2u, param.response.general.transferEncoding.size());
    EXPECT_EQ("x", param.response.general.transferEncoding[0].value);
    EXPECT_EQ("b", param.response.general.transferEncoding[0].parameters["a"]);
    EXPECT_EQ("chunked", param.response.general.transferEncoding[1].value);
    EXPECT_TRUE(param.response.entity.extension.empty());

    // A blank after the semicolon is not accepted here, though Content-Type allows it. The coding
    // "x" is already stored by then, so it stays without parameters.
    Head space = parseWith("Transfer-Encoding: x; a=b\r\n");
    ASSERT_EQ(1u, space.response.general.transferEncoding.size());
    EXPECT_TRUE(space.response.general.transferEncoding[0].parameters.empty());
    EXPECT_EQ("x; a=b", extension(space, "Transfer-Encoding"));
}

TEST(HTTPParserTest, ContentType)
{
    Head quoted = parseWith("Content-Type: text/html; charset=\"utf-8\"\r\n");
    EXPECT_EQ("text", quoted.response.entity.contentType.type);
    EXPECT_EQ("html", quoted.response.entity.contentType.subtype);
    EXPECT_EQ("utf-8", quoted.response.entity.contentType.parameters["charset"]);
    EXPECT_TRUE(quoted.response.entity.extension.empty());

    // Without the C++ escapes the value is a/b;x="q\"t";y=z. The backslash is dropped and the
    // quote behind it belongs to the value, so the string does not end there and y is still found.
    Head escaped = parseWith("Content-Type: a/b;x=\"q\\\"t\";y=z\r\n");
    EXPECT_EQ("q\"t", escaped.response.entity.contentType.parameters["x"]);
    EXPECT_EQ("z", escaped.response.entity.contentType.parameters["y"]);

    // A blank before the semicolon stops the parse after type and subtype. Both stay in the field,
    // and the whole value is kept as text besides.
    Head spaced = parseWith("Content-Type: text/html ; charset=utf-8\r\n");
    EXPECT_EQ("text", spaced.response.entity.contentType.type);
    EXPECT_EQ("html", spaced.response.entity.contentType.subtype);
    EXPECT_EQ("text/html ; charset=utf-8", extension(spaced, "Content-Type"));
}

TEST(HTTPParserTest, ETag)
{
    Head weak = parseWith("ETag: W/\"abc\"\r\n");
    EXPECT_TRUE(weak.response.response.eTag.weak);
    EXPECT_FALSE(weak.response.response.eTag.unspecified);
    EXPECT_EQ("abc", weak.response.response.eTag.value);

    Head strong = parseWith("ETag: \"a\\\"b\"\r\n");
    EXPECT_FALSE(strong.response.response.eTag.weak);
    EXPECT_EQ("a\"b", strong.response.response.eTag.value);

    // The blank after the closing quote is enough to leave the tag unspecified, although the raw
    // text is stored without it.
    Head trailing = parseWith("ETag: \"abc\" \r\n");
    EXPECT_TRUE(trailing.response.response.eTag.unspecified);
    EXPECT_EQ("\"abc\"", extension(trailing, "ETag"));

    // The weak mark is set once "W/" is read, so it remains although the missing quote ends the
    // parse.
    Head unquoted = parseWith("ETag: W/abc\r\n");
    EXPECT_TRUE(unquoted.response.response.eTag.weak);
    EXPECT_EQ("", unquoted.response.response.eTag.value);
    EXPECT_EQ("W/abc", extension(unquoted, "ETag"));
}

TEST(HTTPParserTest, RetryAfter)
{
    // The field holds either a number of seconds or a date. boost::get throws if it holds the
    // other kind, so these lines check the kind as well as the value.
    Head seconds = parseWith("Retry-After: 120\r\n");
    EXPECT_EQ(120u, boost::get<unsigned long long>(seconds.response.response.retryAfter));
    // A number too large for 64 bits becomes the largest value, where the same overflow in
    // Content-Length is an error.
    Head huge = parseWith("Retry-After: 123456789012345678901234\r\n");
    EXPECT_EQ(~0ull, boost::get<unsigned long long>(huge.response.response.retryAfter));
    Head date = parseWith("Retry-After: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    EXPECT_EQ(parserSampleDate(), boost::get<ptime>(date.response.response.retryAfter));
}

TEST(HTTPParserTest, Dates)
{
    Head head = parseWith("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                          "Expires: Sunday, 06-Nov-94 08:49:37 GMT\r\n"
                          "Last-Modified: Sun Nov  6 08:49:37 1994\r\n");
    EXPECT_EQ(parserSampleDate(), head.response.general.date);
    // A two-digit year more than 50 years ahead is in the previous century.
    EXPECT_EQ(parserSampleDate(), head.response.entity.expires);
    EXPECT_EQ(parserSampleDate(), head.response.entity.lastModified);
    EXPECT_TRUE(head.response.entity.extension.empty());

    // The text has the shape of a date, so it is read as one, but no such day or time exists and
    // the field holds not_a_date_time.
    Head impossible = parseWith("Date: Sun, 99 Nov 1994 99:99:99 GMT\r\n");
    EXPECT_TRUE(impossible.complete);
    EXPECT_TRUE(impossible.response.general.date.is_not_a_date_time());

    Head text = parseWith("Date: yesterday\r\n");
    EXPECT_EQ("yesterday", extension(text, "Date"));
}

TEST(HTTPParserTest, Location)
{
    Head head = parseWith("Location: http://h:81/a/b?c#d\r\n");
    const URI &location = head.response.response.location;
    EXPECT_EQ("http", location.scheme);
    EXPECT_EQ("h", location.authority.host);
    EXPECT_EQ(81, location.authority.port);
    // The leading slash gives an empty first segment, so "/a/b" has three segments.
    EXPECT_EQ((std::vector<std::string>{"", "a", "b"}), location.path.segments);
    EXPECT_EQ("c", location.query);
    EXPECT_EQ("d", location.fragment);
    EXPECT_TRUE(head.response.entity.extension.empty());

    Head capitals = parseWith("Location: HTTPS://H:82/Y\r\n");
    EXPECT_EQ("https://H:82/Y", capitals.response.response.location.toString());

    Head relative = parseWith("Location: /x%20y\r\n");
    EXPECT_EQ("/x%20y", relative.response.response.location.toString());

    // 65535 is the highest port accepted; 65536 is among the refused values in the next test.
    Head maxPort = parseWith("Location: https://h:65535/\r\n");
    EXPECT_EQ(65535, maxPort.response.response.location.authority.port);

    Head empty = parseWith("Location:\r\n");
    EXPECT_EQ("", extension(empty, "Location"));
    EXPECT_FALSE(empty.response.response.location.isDefined());
}

// A single-valued header whose value breaks off part way keeps its raw text in the extension map
// and leaves its field as it was: no cut-down port, number, date or path.
TEST(HTTPParserTest, ValuesThatDoNotParseWholeLeaveNoPart)
{
    struct Case
    {
        const char *name;
        const char *value;
        // Tells whether the field still has its starting value. Lambdas without captures convert
        // to this plain function pointer.
        bool (*untouched)(const Response &);
    } cases[] = {
        {"Location", "http://h:65536/x",
         [](const Response &r) { return !r.response.location.isDefined(); }},
        {"Location", "https://bank.example:4430000/login",
         [](const Response &r) { return !r.response.location.isDefined(); }},
        {"Location", "http://h/a b",
         [](const Response &r) { return !r.response.location.isDefined(); }},
        {"Location", "http://h:80/a\"b",
         [](const Response &r) { return !r.response.location.isDefined(); }},
        {"Retry-After", "120x",
         [](const Response &r) {
             // An untouched Retry-After holds the date alternative, set to not_a_date_time. The
             // pointer form of boost::get returns null for the other alternative, so a stored 120
             // would give false, not an exception.
             const ptime *date = boost::get<ptime>(&r.response.retryAfter);
             return date && date->is_not_a_date_time();
         }},
        {"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT x",
         [](const Response &r) {
             const ptime *date = boost::get<ptime>(&r.response.retryAfter);
             return date && date->is_not_a_date_time();
         }},
        {"Content-Range", "bytes 0-499/12x",
         [](const Response &r) {
             return r.entity.contentRange.first == ~0ull && r.entity.contentRange.last == ~0ull &&
                    r.entity.contentRange.instance == ~0ull;
         }},
        {"Content-Range", "bytes */12 x",
         [](const Response &r) { return r.entity.contentRange.last == ~0ull; }},
        {"Date", "Sun, 06 Nov 1994 08:49:37 GMTx",
         [](const Response &r) { return r.general.date.is_not_a_date_time(); }},
        {"Expires", "Sun, 06 Nov 1994 08:49:37 GMT, x",
         [](const Response &r) { return r.entity.expires.is_not_a_date_time(); }},
        {"Last-Modified", "Sun Nov  6 08:49:37 1994 +1",
         [](const Response &r) { return r.entity.lastModified.is_not_a_date_time(); }},
        {"Content-MD5", "AAAA x", [](const Response &r) { return r.entity.contentMD5.empty(); }},
    };
    for (const Case &c : cases) {
        std::string line = std::string(c.name) + ": " + c.value;
        Head head = parseWith(line + "\r\n");
        EXPECT_TRUE(head.complete) << line;
        EXPECT_TRUE(c.untouched(head.response)) << line;
        EXPECT_EQ(c.value, extension(head, c.name)) << line;
    }
}

// A later bad value of a header leaves the earlier good one in place.
TEST(HTTPParserTest, BadRepeatKeepsEarlierValue)
{
    Head location = parseWith("Location: /a\r\nLocation: http://h:99999/b\r\n");
    EXPECT_EQ("/a", location.response.response.location.toString());
    Head retry = parseWith("Retry-After: 5\r\nRetry-After: 7s\r\n");
    EXPECT_EQ(5u, boost::get<unsigned long long>(retry.response.response.retryAfter));
    // Here 4 and 5 stand before the "x" that spoils the value; first must still be 1, so numbers
    // may reach the field only when the whole value has been read.
    Head range = parseWith("Content-Range: bytes 1-2/3\r\nContent-Range: bytes 4-5/x\r\n");
    EXPECT_EQ(1u, range.response.entity.contentRange.first);
    EXPECT_EQ(3u, range.response.entity.contentRange.instance);
}

TEST(HTTPParserTest, Challenges)
{
    // A comma separates both challenges and the parameters within one. "Digest realm=" starts a
    // new challenge because a second word follows the first, while "nonce=" continues the current
    // one. The later WWW-Authenticate line adds to the same list.
    Head head = parseWith("WWW-Authenticate: Basic realm=\"x\", Digest realm=\"y\", nonce=\"n\"\r\n"
                          "Proxy-Authenticate: Negotiate YIIB+w==\r\n"
                          "WWW-Authenticate: NTLM\r\n");
    EXPECT_TRUE(head.complete);
    const ChallengeList &www = head.response.response.wwwAuthenticate;
    ASSERT_EQ(3u, www.size());
    EXPECT_EQ("Basic", www[0].scheme);
    EXPECT_EQ((StringMap{{"realm", "x"}}), www[0].parameters);
    EXPECT_EQ("Digest", www[1].scheme);
    EXPECT_EQ((StringMap{{"realm", "y"}, {"nonce", "n"}}), www[1].parameters);
    EXPECT_EQ("NTLM", www[2].scheme);
    EXPECT_TRUE(www[2].parameters.empty());
    EXPECT_EQ("", www[2].base64);
    const ChallengeList &proxy = head.response.response.proxyAuthenticate;
    ASSERT_EQ(1u, proxy.size());
    EXPECT_EQ("Negotiate", proxy[0].scheme);
    EXPECT_EQ("YIIB+w==", proxy[0].base64);
    EXPECT_TRUE(head.response.entity.extension.empty());
}

TEST(HTTPParserTest, ServerProductsAndComments)
{
    // Without the C++ escapes the value is Apache/2.2 (Unix (x) y) mod\x (a\)b). Inner parentheses
    // belong to the comment's text, the outer pair does not. What was read before the fault stays:
    // one product and one comment.
    Head head = parseWith("Server: Apache/2.2 (Unix (x) y) mod\\x (a\\)b)\r\n");
    ASSERT_FALSE(head.error);
    const ProductAndCommentList &server = head.response.response.server;
    ASSERT_EQ(2u, server.size()) << extension(head, "Server");
    EXPECT_EQ(Product("Apache", "2.2"), boost::get<Product>(server[0]));
    EXPECT_EQ("Unix (x) y", boost::get<std::string>(server[1]));
    // "mod\x" is no product: the rest of the line is text.
    EXPECT_NE("<none>", extension(head, "Server"));

    // Products and comments share one list in the order written, and an escaped parenthesis loses
    // its backslash without closing the comment.
    Head clean = parseWith("Server: (first) S/1 (a\\)b)\r\n");
    ASSERT_EQ(3u, clean.response.response.server.size());
    EXPECT_EQ("first", boost::get<std::string>(clean.response.response.server[0]));
    EXPECT_EQ(Product("S", "1"), boost::get<Product>(clean.response.response.server[1]));
    EXPECT_EQ("a)b", boost::get<std::string>(clean.response.response.server[2]));
    EXPECT_TRUE(clean.response.entity.extension.empty());

    Head upgrade = parseWith("Upgrade: h2c, TLS/1.2\r\n");
    EXPECT_EQ((ProductList{Product("h2c"), Product("TLS", "1.2")}),
              upgrade.response.general.upgrade);
}

TEST(HTTPParserTest, ContentRangeAndMD5)
{
    // A "*" range states the total alone: first keeps all bits set, but last becomes 0. A "*" for
    // the total, as in the next case, leaves instance with all bits set.
    Head star = parseWith("Content-Range: bytes */1234\r\n");
    EXPECT_EQ(~0ull, star.response.entity.contentRange.first);
    EXPECT_EQ(0u, star.response.entity.contentRange.last);
    EXPECT_EQ(1234u, star.response.entity.contentRange.instance);
    Head open = parseWith("Content-Range: bytes 0-499/*\r\n");
    EXPECT_EQ(0u, open.response.entity.contentRange.first);
    EXPECT_EQ(499u, open.response.entity.contentRange.last);
    EXPECT_EQ(~0ull, open.response.entity.contentRange.instance);

    Head md5 = parseWith("Content-MD5: Q2hlY2sgSW50ZWdyaXR5IQ==\r\n");
    EXPECT_EQ("Q2hlY2sgSW50ZWdyaXR5IQ==", md5.response.entity.contentMD5);
    Head badMd5 = parseWith("Content-MD5: abc\r\n");
    EXPECT_EQ("", badMd5.response.entity.contentMD5);
    EXPECT_EQ("abc", extension(badMd5, "Content-MD5"));
}

TEST(HTTPParserTest, HeadSizeLimit)
{
    std::string big = "HTTP/1.1 200 OK\r\n";
    // Every filler line adds 1012 bytes: 10 up to the value, 1000 of value and 2 of line end. No
    // line comes near the limit, so it is their sum that must be refused.
    while (big.size() <= Parser::maxHeadSize)
        big += "X-Filler: " + std::string(1000, 'a') + "\r\n";
    Head head = parseHead(big + "\r\n");
    EXPECT_TRUE(head.error);
    EXPECT_FALSE(head.complete);

    // Besides the value there are 17 bytes of status line, 7 of "X-Big: " and 4 of line ends, so
    // the head stays 100 - 28 = 72 bytes below the limit. One header may thus use nearly all of
    // it.
    std::string fits =
        "HTTP/1.1 200 OK\r\nX-Big: " + std::string(Parser::maxHeadSize - 100, 'b') + "\r\n\r\n";
    Head ok = parseHead(fits);
    EXPECT_TRUE(ok.complete);
    EXPECT_EQ(Parser::maxHeadSize - 100, extension(ok, "X-Big").size());
}

TEST(HTTPParserTest, Trailer)
{
    EntityHeaders entity;
    TrailerParser parser(entity);
    // A trailer has header lines but no status line. ETag has no field in EntityHeaders, so it is
    // kept as text with its quotes. The blank line ends the trailer and leaves the 4 bytes of
    // "rest".
    std::string text = "Content-MD5: AAAA\r\nETag: \"x\"\r\nContent-Length: 3\r\n\r\nrest";
    parser.init();
    size_t consumed = parser.run(text.data(), text.size(), false);
    EXPECT_TRUE(parser.complete());
    EXPECT_EQ(text.size() - 4, consumed);
    EXPECT_EQ("AAAA", entity.contentMD5);
    EXPECT_EQ(3u, entity.contentLength);
    EXPECT_EQ("\"x\"", entity.extension["ETag"]);

    EntityHeaders empty;
    TrailerParser emptyParser(empty);
    emptyParser.init();
    EXPECT_EQ(2u, emptyParser.run("\r\nx", 3, false));
    EXPECT_TRUE(emptyParser.complete());

    EntityHeaders bad;
    TrailerParser badParser(bad);
    badParser.init();
    // 17 is the length of the text. A status line is not a header line, so it is an error here.
    badParser.run("HTTP/1.1 200 OK\r\n", 17, false);
    EXPECT_TRUE(badParser.error());
}

TEST(HTTPParserTest, ListParser)
{
    std::vector<std::string> list;
    ListParser parser(list);
    parser.parse(std::string("auth, auth-int"));
    EXPECT_TRUE(parser.complete());
    EXPECT_EQ((std::vector<std::string>{"auth", "auth-int"}), list);

    StringSet set;
    ListParser setParser(set);
    // Elements may be spread over folded lines, and the blanks round them are not part of them.
    setParser.parse(std::string(" a ,\r\n b\t"));
    EXPECT_TRUE(setParser.complete());
    EXPECT_EQ((StringSet{"a", "b"}), set);

    struct Case
    {
        const char *text;
        bool error, complete;
    } cases[] = {
        {"auth,", false, false}, {"", false, false}, {"a,,b", true, false},  {"\"q\"", true, false},
        {"a b", true, false},    {"a", false, true}, {"a ,b ", false, true},
    };
    // complete() tells whether the list could end here. After "auth," or with no text an element
    // is still missing, which is neither an error nor complete; an empty element, a quote or a
    // second word without a comma is an error.
    for (const Case &c : cases) {
        std::vector<std::string> out;
        ListParser p(out);
        p.parse(std::string(c.text));
        EXPECT_EQ(c.error, p.error()) << c.text;
        EXPECT_EQ(c.complete, p.complete()) << c.text;
    }
}

TEST(HTTPDateTest, Forms)
{
    struct Case
    {
        const char *text;
        bool valid;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true},
        {"Sun Nov  6 08:49:37 1994", true},
        {"Sun Nov 06 08:49:37 1994", true},
        {"Sun, 99 Nov 1994 99:99:99 GMT", false},
        {"Sun, 31 Feb 1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false},
        {"Sun, 06 nov 1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 08:49:37", false},
        {"", false},
        {"garbage", false},
    };
    // In the form without a comma the day may be padded with a blank or a zero. Refused are days
    // that do not exist, hour 24, a month in lower case, and the comma form without GMT.
    for (const Case &c : cases) {
        ptime t = parseHttpDate(c.text, strlen(c.text));
        EXPECT_EQ(c.valid, !t.is_not_a_date_time()) << c.text;
        if (c.valid) {
            EXPECT_EQ(parserSampleDate(), t) << c.text;
        }
    }
    // 29 is the length of the text. 1996 is a leap year, so this day exists, while 31 February
    // above does not.
    ptime leap = parseHttpDate("Thu, 29 Feb 1996 00:00:00 GMT", 29);
    EXPECT_EQ(ptime(boost::gregorian::date(1996, 2, 29)), leap);
}

TEST(HTTPDateTest, TwoDigitYears)
{
    int now = boost::posix_time::second_clock::universal_time().date().year();
    // The text says Monday for every year, so the day name is not checked against the date.
    for (int yy : {0, 25, 49, 50, 51, 75, 94, 99}) {
        char text[64];
        snprintf(text, sizeof(text), "Monday, 01-Jan-%02d 00:00:00 GMT", yy);
        ptime t = parseHttpDate(text, strlen(text));
        ASSERT_FALSE(t.is_not_a_date_time()) << text;
        int year = t.date().year();
        EXPECT_EQ(yy, year % 100) << text;
        // Together the two bounds leave exactly one year for each pair of digits. If now is 2030,
        // the range is 1981 to 2080: 80 gives 2080 and 81 gives 1981.
        EXPECT_LE(year, now + 50) << text;
        EXPECT_GT(year, now + 50 - 100) << text;
    }
}

TEST(HTTPParserTest, WrittenResponsesParseBack)
{
    Response r;
    r.status.ver = Version(1, 1);
    r.status.status = 206;
    r.status.reason = "Partial Content";
    r.general.connection.insert("close");
    r.general.date = parserSampleDate();
    r.general.transferEncoding.push_back(ValueWithParameters("chunked"));
    r.response.eTag = ETag("v1", true);
    r.response.location = "http://h/x?y";
    r.response.server.push_back(Product("S", "1"));
    // Written as a comment with its own parentheses, so reading it back relies on nested comments
    // being accepted.
    r.response.server.push_back(std::string("note (nested)"));
    AuthParams digest;
    digest.scheme = "Digest";
    digest.parameters["realm"] = "a b";
    digest.parameters["nonce"] = "n";
    r.response.wwwAuthenticate.push_back(digest);
    r.entity.contentLength = 42;
    r.entity.contentRange = ContentRange(0, 41, 100);
    r.entity.contentType = MediaType("text", "plain");
    r.entity.contentType.parameters["charset"] = "utf-8";
    r.entity.extension["X-Custom"] = "v";
    std::ostringstream os;
    os << r;

    Head head = parseHead(os.str());
    ASSERT_TRUE(head.complete) << os.str();
    std::ostringstream again;
    again << head.response;
    // Comparing the two written texts covers whatever the writer puts out without a check for each
    // field. A field the writer left out would go unnoticed.
    EXPECT_EQ(os.str(), again.str());
}
