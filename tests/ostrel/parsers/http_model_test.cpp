/*
 * Checks how the HTTP model types are written as text and which contents they refuse to write.
 * Most tests fill in a Request, a Response or a single value type, stream it with operator<<
 * through text(), and compare the exact bytes. Values left unset drop out of the output, while
 * contents that would break the head apart must throw std::invalid_argument with the stream still
 * untouched. The last tests cover the case-insensitive ordering behind the maps and the lookup of
 * authentication challenges.
 */
#include "ostrel/http/http.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

using namespace Ostrel;
using namespace Ostrel::HTTP;
using boost::posix_time::ptime;

namespace {

// Renders a value through its operator<<. An exception thrown by that operator passes straight
// through, which the refusal tests rely on.
template <class T>
std::string text(const T &value)
{
    std::ostringstream os;
    os << value;
    return os.str();
}

// Returns 6 November 1994 08:49:37, which the headers write as "Sun, 06 Nov 1994 08:49:37 GMT".
// The one-digit day and hour also show the zero padding.
ptime sampleDate()
{
    return ptime(boost::gregorian::date(1994, 11, 6), boost::posix_time::time_duration(8, 49, 37));
}

}  // namespace

TEST(HTTPModelTest, Defaults)
{
    Request request;
    EXPECT_EQ(GET, request.requestLine.method);
    EXPECT_FALSE(request.requestLine.uri.isDefined());
    EXPECT_EQ(0xFF, request.requestLine.ver.major);
    // All bits set marks a number as unset, so that 0 stays usable as a real length.
    EXPECT_EQ(~0ull, request.entity.contentLength);
    EXPECT_TRUE(request.general.date.is_not_a_date_time());
    // boost::get by value throws if the variant holds another type, so this also checks that
    // ifRange starts out as an ETag. The retryAfter check below does the same for ptime.
    EXPECT_TRUE(boost::get<ETag>(request.request.ifRange).unspecified);
    Response response;
    EXPECT_EQ(200, response.status.status);
    EXPECT_EQ("", response.status.reason);
    EXPECT_TRUE(response.response.eTag.unspecified);
    EXPECT_TRUE(boost::get<ptime>(response.response.retryAfter).is_not_a_date_time());
    ContentRange range;
    EXPECT_EQ(~0ull, range.first);
    EXPECT_EQ(~0ull, range.last);
    EXPECT_EQ(~0ull, range.instance);
    const std::string methods[] = {GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE};
    // Must stay in the same order as methods, because the loop compares the two arrays by index.
    const char *names[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE"};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(names[i], methods[i]);
}

TEST(HTTPModelTest, RequestLines)
{
    Request r;
    r.requestLine.uri = "/index.html";
    r.requestLine.ver = Version(1, 1);
    // The method is GET by default. With no header set, the blank line that ends the head follows
    // the request line directly.
    EXPECT_EQ("GET /index.html HTTP/1.1\r\n\r\n", text(r));
    // Without a URI the target is written as "*", whatever the method.
    r.requestLine.uri.reset();
    EXPECT_EQ("GET * HTTP/1.1", text(r.requestLine));
    r.requestLine.method = OPTIONS;
    EXPECT_EQ("OPTIONS * HTTP/1.1", text(r.requestLine));
    r.requestLine.method = CONNECT;
    // The leading "//" makes this a URI with an authority and no scheme. CONNECT writes just that
    // authority, so the slashes do not appear.
    r.requestLine.uri = "//h:443";
    EXPECT_EQ("CONNECT h:443 HTTP/1.1", text(r.requestLine));
    r.requestLine.method = GET;
    r.requestLine.uri = "/a?b";
    EXPECT_EQ("GET /a?b HTTP/1.1", text(r.requestLine));
    // A default Version is written as 0.0, although its major field holds 0xFF in a new request.
    r.requestLine.ver = Version();
    EXPECT_EQ("GET /a?b HTTP/0.0", text(r.requestLine));
    r.requestLine.uri = "http://h/x";
    r.requestLine.ver = Version(1, 0);
    EXPECT_EQ("GET http://h/x HTTP/1.0", text(r.requestLine));
}

TEST(HTTPModelTest, StatusLine)
{
    Response r;
    r.status.ver = Version(1, 1);
    r.status.reason = "OK";
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", text(r));
    r.status.status = 404;
    r.status.reason = "";
    EXPECT_EQ("HTTP/1.1 404 ", text(r.status));
}

TEST(HTTPModelTest, QuoteIfNeeded)
{
    // Tokens pass unchanged unless always is set; other text is wrapped in double quotes, or in
    // parentheses when comment is set. Quotes, backslashes and control characters get a backslash,
    // but tab, CR, LF and high bytes stay as they are. In a comment, parentheses stay bare only
    // where they pair up: in "((x)" the first one is closed by the last character, so the second
    // is escaped, giving "((\(x))".
    struct Case
    {
        const char *in;
        bool always, comment;
        const char *out;
    } cases[] = {
        {"", false, false, "\"\""},
        {"", false, true, "()"},
        {"token!#$%&'*+-.^_|~`", false, false, "token!#$%&'*+-.^_|~`"},
        {"abc", true, false, "\"abc\""},
        {"a b", false, false, "\"a b\""},
        {"a\"b\\c", false, false, "\"a\\\"b\\\\c\""},
        {"a\tb\r\nc", false, false, "\"a\tb\r\nc\""},
        {"\x01\x7f\x0b", false, false, "\"\\\x01\\\x7f\\\x0b\""},
        {"a(b)c", false, true, "(a(b)c)"},
        {"a)b(", false, true, "(a\\)b\\()"},
        {"((x)", false, true, "((\\(x))"},
        {"Windows NT 6.1", true, true, "(Windows NT 6.1)"},
        {"a\\b", false, true, "(a\\\\b)"},
        {"\xC3\xA9", false, false, "\"\xC3\xA9\""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.out, quoteIfNeeded(c.in, c.always, c.comment)) << c.in;
}

TEST(HTTPModelTest, ValueTypeForms)
{
    // An unset part of a content range is written as "*": here the total size, in the next line
    // the byte positions.
    EXPECT_EQ("bytes 0-499/*", text(ContentRange(0, 499, ~0ull)));
    EXPECT_EQ("bytes */1234", text(ContentRange(~0ull, ~0ull, 1234)));
    EXPECT_EQ("bytes 0-499/1234", text(ContentRange(0, 499, 1234)));
    RangeSet ranges;
    // In a range request an unset first value means a suffix, so this asks for the last 500 bytes.
    // An unset second value, as in 500- below, means up to the end.
    ranges.push_back(std::make_pair(~0ull, 500ull));
    EXPECT_EQ("bytes=-500", text(ranges));
    ranges.clear();
    ranges.push_back(std::make_pair(0ull, 499ull));
    ranges.push_back(std::make_pair(500ull, ~0ull));
    EXPECT_EQ("bytes=0-499, 500-", text(ranges));

    ETag weak("abc", true);
    EXPECT_EQ("W/\"abc\"", text(weak));
    EXPECT_EQ("\"abc\"", text(ETag("abc")));
    // A default ETag is unspecified and stands for any entity, hence the "*".
    EXPECT_EQ("*", text(ETag()));

    EXPECT_EQ("deflate;q=1", text(AcceptValue("deflate", 1000)));
    EXPECT_EQ("*", text(AcceptValue("", ~0u)));
    struct Q
    {
        // The q value is held in thousandths and written without trailing zeros: 250 becomes 0.25,
        // 5 becomes 0.005 and 1000 becomes 1. All bits set means that no q is written at all.
        unsigned q;
        const char *out;
    } qs[] = {{500, "x;q=0.5"}, {250, "x;q=0.25"},  {5, "x;q=0.005"},
              {0, "x;q=0"},     {999, "x;q=0.999"}, {10, "x;q=0.01"}};
    for (const Q &q : qs)
        EXPECT_EQ(q.out, text(AcceptValue("x", q.q)));

    MediaType type("text", "plain");
    type.parameters["charset"] = "utf-8";
    EXPECT_EQ("text/plain;charset=utf-8", text(type));
    // Parameters come out sorted by name, not in the order of insertion, so "empty" is written
    // before "name". A value that is no token, such as one with a space, is quoted.
    type.parameters["name"] = "a b";
    type.parameters["empty"] = "";
    EXPECT_EQ("text/plain;charset=utf-8;empty=\"\";name=\"a b\"", text(type));

    ValueWithParameters coding("gzip");
    coding.parameters["level"] = "9";
    EXPECT_EQ("gzip;level=9", text(coding));
    EXPECT_EQ("chunked", text(ValueWithParameters("chunked")));

    KeyValueWithParameters expect;
    expect.key = "100-continue";
    EXPECT_EQ("100-continue", text(expect));
    // Parameters are held back as long as the key has no value. The same "p" shows up below once
    // value is set.
    expect.parameters["p"] = "";
    EXPECT_EQ("100-continue", text(expect));
    expect.value = "v w";
    expect.parameters["q2"] = "x";
    EXPECT_EQ("100-continue=\"v w\";p;q2=x", text(expect));

    AcceptValueWithParameters te;
    te.value = "trailers";
    EXPECT_EQ("trailers", text(te));
    te.parameters["a"] = "b";
    // The q value divides the two parameter groups: parameters are written before it and
    // acceptParams after it.
    te.qvalue = 500;
    te.acceptParams["x"] = "";
    te.acceptParams["y"] = "z";
    EXPECT_EQ("trailers;a=b;q=0.5;x;y=z", text(te));

    AuthParams digest;
    digest.scheme = "Digest";
    digest.parameters["realm"] = "x y";
    digest.parameters["nonce"] = "abc";
    EXPECT_EQ("Digest nonce=abc, realm=\"x y\"", text(digest));
    AuthParams negotiate;
    negotiate.scheme = "Negotiate";
    // The base64 text follows the scheme as it is. The "=" would force quotes on a parameter
    // value, but not here.
    negotiate.base64 = "YII=";
    EXPECT_EQ("Negotiate YII=", text(negotiate));
    // Challenges are joined by the same ", " that separates the parameters inside one, so a scheme
    // name followed by a space is what marks the start of the next challenge.
    ChallengeList challenges{negotiate, digest};
    EXPECT_EQ("Negotiate YII=, Digest nonce=abc, realm=\"x y\"", text(challenges));

    ProductAndCommentList agent;
    agent.push_back(Product("Agent", "1.0"));
    // A std::string in this list is a comment and goes out in parentheses. Entries here are joined
    // by a space, whereas a ProductList is joined by commas.
    agent.push_back(std::string("Windows NT 6.1"));
    EXPECT_EQ("Agent/1.0 (Windows NT 6.1)", text(agent));
    ProductList upgrade{Product("h2c"), Product("TLS", "1.2")};
    EXPECT_EQ("h2c, TLS/1.2", text(upgrade));
}

TEST(HTTPModelTest, HeaderBlocksInOrder)
{
    Response r;
    r.status.ver = Version(1, 1);
    r.status.reason = "OK";
    r.general.connection.insert("close");
    // The set orders names without regard to case, so "close" precedes "Keep-Alive"; in plain byte
    // order the capital K would come first.
    r.general.connection.insert("Keep-Alive");
    r.general.date = sampleDate();
    // Set before trailer but written after it: the order of headers within a block is fixed by the
    // writer, not by the order of assignment.
    r.general.transferEncoding.push_back(ValueWithParameters("chunked"));
    r.general.trailer.insert("Content-MD5");
    r.response.acceptRanges.insert("bytes");
    r.response.eTag = ETag("abc", true);
    r.response.location = "http://h/x";
    // The ull suffix selects the numeric alternative of the variant, written as a plain count of
    // seconds rather than as a date.
    r.response.retryAfter = 120ull;
    r.response.server.push_back(Product("S", "1"));
    AuthParams basic;
    basic.scheme = "Basic";
    basic.parameters["realm"] = "r";
    r.response.wwwAuthenticate.push_back(basic);
    r.entity.contentLength = 0;
    r.entity.contentType = MediaType("text", "html");
    r.entity.lastModified = sampleDate();
    r.entity.extension["X-b"] = "2";
    // Extension headers close the entity block in case-insensitive order, so "x-A" precedes "X-b",
    // and the names keep the spelling they were given.
    r.entity.extension["x-A"] = "1";
    EXPECT_EQ("HTTP/1.1 200 OK\r\n"
              "Connection: close, Keep-Alive\r\n"
              "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Trailer: Content-MD5\r\n"
              "Transfer-Encoding: chunked\r\n"
              "Accept-Ranges: bytes\r\n"
              "ETag: W/\"abc\"\r\n"
              "Location: http://h/x\r\n"
              "Retry-After: 120\r\n"
              "Server: S/1\r\n"
              "WWW-Authenticate: Basic realm=r\r\n"
              "Content-Length: 0\r\n"
              "Content-Type: text/html\r\n"
              "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "x-A: 1\r\n"
              "X-b: 2\r\n"
              "\r\n",
              text(r));
}

TEST(HTTPModelTest, RequestHeaders)
{
    Request r;
    r.requestLine.uri = "/";
    r.requestLine.ver = Version(1, 1);
    r.request.acceptEncoding.push_back(AcceptValue("gzip", 1000));
    // A q of 0 is a set value and has to be written; only all bits set leaves it out.
    r.request.acceptEncoding.push_back(AcceptValue("", 0));
    r.request.authorization.scheme = "Basic";
    r.request.authorization.base64 = "dTpw";
    r.request.host = "h";
    r.request.ifMatch.insert(ETag("a"));
    r.request.ifModifiedSince = sampleDate();
    // If-Range takes either a date or an entity tag. The assigned type decides the form, and the
    // tag form is checked further down.
    r.request.ifRange = sampleDate();
    r.request.range.push_back(std::make_pair(0ull, 9ull));
    r.request.referer = "http://r/";
    r.request.userAgent.push_back(Product("A", "1"));
    EXPECT_EQ("GET / HTTP/1.1\r\n"
              "Accept-Encoding: gzip;q=1, *;q=0\r\n"
              "Authorization: Basic dTpw\r\n"
              "Host: h\r\n"
              "If-Match: \"a\"\r\n"
              "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "If-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Range: bytes=0-9\r\n"
              "Referer: http://r/\r\n"
              "User-Agent: A/1\r\n"
              "\r\n",
              text(r));
    r.request.ifRange = ETag("t", true);
    EXPECT_NE(std::string::npos, text(r.request).find("If-Range: W/\"t\"\r\n"));
    // An unspecified tag is written as "*" on its own, but in If-Range it means that the header is
    // not set and gets left out.
    r.request.ifRange = ETag();
    EXPECT_EQ(std::string::npos, text(r.request).find("If-Range"));
}

TEST(HTTPModelTest, UnsetValuesAreLeftOut)
{
    EntityHeaders e;
    EXPECT_EQ("", text(e));
    // A type without a subtype is not a complete media type, so the header is left out rather than
    // written in half.
    e.contentType.type = "text";
    EXPECT_EQ("", text(e));
    e.contentLength = 0;
    EXPECT_EQ("Content-Length: 0\r\n", text(e));
    ResponseHeaders rh;
    EXPECT_EQ("", text(rh));
    // Retry-After has two unset forms: the default not_a_date_time and a number with all bits set.
    rh.retryAfter = ~0ull;
    EXPECT_EQ("", text(rh));
    EXPECT_EQ("", text(GeneralHeaders()));
    EXPECT_EQ("", text(RequestHeaders()));
}

TEST(HTTPModelTest, LineBreaksInWrittenHeadersAreRefused)
{
    // The explicit length keeps the NUL in the last string; built from the literal alone, it would
    // end after "a".
    const std::string bad[] = {"a\r\nX-Injected: 1", "a\nb", "a\rb", std::string("a\0b", 3)};
    for (const std::string &value : bad) {
        // Every position gets a fresh object, so that a throw can be traced to the one bad value
        // in it.
        Request r;
        r.requestLine.uri = "/";
        r.request.host = value;
        EXPECT_THROW(text(r), std::invalid_argument);
        Request ext;
        ext.entity.extension["X-A"] = value;
        EXPECT_THROW(text(ext), std::invalid_argument);
        Request name;
        name.entity.extension["X-" + value] = "1";
        EXPECT_THROW(text(name), std::invalid_argument);
        Request param;
        param.entity.contentType = MediaType("text", "plain");
        // Quoting would not help here, since quoteIfNeeded leaves CR and LF bare inside the
        // quotes. The refusal has to come from a separate check.
        param.entity.contentType.parameters["p"] = value;
        EXPECT_THROW(text(param), std::invalid_argument);
        Request method;
        method.requestLine.method = "GET" + value;
        EXPECT_THROW(text(method), std::invalid_argument);
        Response reason;
        reason.status.reason = value;
        EXPECT_THROW(text(reason), std::invalid_argument);
        Request agent;
        agent.request.userAgent.push_back(value);
        EXPECT_THROW(text(agent), std::invalid_argument);
    }
    // Nothing of a refused head reaches the stream.
    std::ostringstream os;
    Request r;
    r.request.host = "h\r\n";
    EXPECT_THROW(os << r, std::invalid_argument);
    EXPECT_EQ("", os.str());
}

// Every part of a request line written from caller text: nothing of the request may go out when
// a part would end the request target or the line early (request splitting).
TEST(HTTPModelTest, RequestLinePartsThatWouldSplitTheRequestAreRefused)
{
    struct Case
    {
        const char *what;
        // Lambdas without captures convert to plain function pointers, so each row can carry its
        // own change to a valid request line.
        void (*set)(RequestLine &);
    } refused[] = {
        {"query with a second request",
         [](RequestLine &l) { l.uri.query = "a HTTP/1.1\r\nHost: evil\r\n\r\nGET /x"; }},
        {"query with LF", [](RequestLine &l) { l.uri.query = "a\nb"; }},
        {"query with CR", [](RequestLine &l) { l.uri.query = "a\rb"; }},
        {"query with NUL", [](RequestLine &l) { l.uri.query = std::string("a\0b", 3); }},
        {"query with space", [](RequestLine &l) { l.uri.query = "a b"; }},
        {"query with tab", [](RequestLine &l) { l.uri.query = "a\tb"; }},
        {"query with DEL", [](RequestLine &l) { l.uri.query = "a\x7f"; }},
        {"query with a high byte", [](RequestLine &l) { l.uri.query = "\xC3\xA9"; }},
        {"query with a hash", [](RequestLine &l) { l.uri.query = "a#b"; }},
        {"query with a quote", [](RequestLine &l) { l.uri.query = "a\"b"; }},
        {"method with space", [](RequestLine &l) { l.method = "GET /evil HTTP/1.1\r\n\r\nGET"; }},
        {"method with LF", [](RequestLine &l) { l.method = "GET\n"; }},
        {"method with NUL", [](RequestLine &l) { l.method = std::string("GE\0T", 4); }},
        {"empty method", [](RequestLine &l) { l.method.clear(); }},
        {"method with a slash", [](RequestLine &l) { l.method = "G/T"; }},
    };
    for (const Case &c : refused) {
        Request r;
        // This URI already has a query, so a row can assign uri.query without also setting a flag.
        // The query is not percent-escaped when written, which is why bad characters in it are
        // refused.
        r.requestLine.uri = "http://h/p?q";
        r.requestLine.ver = Version(1, 1);
        c.set(r.requestLine);
        std::ostringstream os;
        EXPECT_THROW(os << r, std::invalid_argument) << c.what;
        EXPECT_EQ("", os.str()) << c.what;
        // The request line is also written on its own, because it has its own operator<< and must
        // refuse the same contents without the surrounding request.
        std::ostringstream line;
        EXPECT_THROW(line << r.requestLine, std::invalid_argument) << c.what;
        EXPECT_EQ("", line.str()) << c.what;
    }

    // The parts the URI writer percent-escapes go out escaped, on one line.
    struct Escaped
    {
        // In the path, host, user info, scheme and fragment, unfit characters are escaped instead
        // of refused: CR LF becomes %0D%0A and a space %20. A colon in a path segment stays bare.
        void (*set)(RequestLine &);
        const char *line;
    } escaped[] = {
        {[](RequestLine &l) { l.uri.path.segments.back() = "a b\r\nX: y"; },
         "GET http://h/a%20b%0D%0AX:%20y?q HTTP/1.1"},
        {[](RequestLine &l) { l.uri.authority.host = "h\r\n x"; },
         "GET http://h%0D%0A%20x/p?q HTTP/1.1"},
        {[](RequestLine &l) {
             l.uri.authority.userinfo = "u\n";
             // The starting URI has no user info, so the flag must be set for the new text to be
             // written. The fragment row needs its flag for the same reason.
             l.uri.authority.userinfoDefined = true;
         },
         "GET http://u%0A@h/p?q HTTP/1.1"},
        {[](RequestLine &l) { l.uri.scheme = "ht tp"; }, "GET ht%20tp://h/p?q HTTP/1.1"},
        {[](RequestLine &l) {
             l.uri.fragment = "f\r\n";
             l.uri.fragmentDefined = true;
         },
         "GET http://h/p?q#f%0D%0A HTTP/1.1"},
        {[](RequestLine &l) { l.uri.query = "a=%20&b=/?:@!$'()*+,;"; },
         "GET http://h/p?a=%20&b=/?:@!$'()*+,; HTTP/1.1"},
        {[](RequestLine &l) {
             l.method = CONNECT;
             // CONNECT writes the authority alone, so the scheme, path and query of the starting
             // URI vanish and just the escaped host is left.
             l.uri.authority.host = "h\r\n";
         },
         "CONNECT h%0D%0A HTTP/1.1"},
    };
    for (const Escaped &c : escaped) {
        RequestLine l;
        l.uri = "http://h/p?q";
        l.ver = Version(1, 1);
        c.set(l);
        EXPECT_EQ(c.line, text(l));
    }
}

// A caller's header value holding CR, LF or NUL is refused whatever header carries it, before a
// byte of the head is written; a header name that is no token is refused as well.
TEST(HTTPModelTest, HeaderValuesThatWouldSplitTheHeadAreRefused)
{
    struct Case
    {
        const char *what;
        void (*set)(Request &);
    } refused[] = {
        {"Host", [](Request &r) { r.request.host = "h\r\nX-Injected: 1"; }},
        {"extension value", [](Request &r) { r.entity.extension["X-Trace"] = "a\nb"; }},
        {"extension value NUL",
         [](Request &r) { r.entity.extension["X-Trace"] = std::string("a\0", 2); }},
        {"extension name with colon", [](Request &r) { r.entity.extension["Host: evil"] = "x"; }},
        {"extension name with space", [](Request &r) { r.entity.extension["X A"] = "x"; }},
        {"empty extension name", [](Request &r) { r.entity.extension[""] = "x"; }},
        {"Authorization token",
         [](Request &r) {
             r.request.authorization.scheme = "Basic";
             r.request.authorization.base64 = "x\r\n";
         }},
        {"Authorization scheme", [](Request &r) { r.request.authorization.scheme = "Basic\n"; }},
        {"Referer query",
         [](Request &r) {
             r.request.referer = "http://h/";
             r.request.referer.query = "a\r\nb";
             r.request.referer.queryDefined = true;
         }},
        {"If-Match tag", [](Request &r) { r.request.ifMatch.insert(ETag("a\r\nb")); }},
        {"Expect",
         [](Request &r) {
             KeyValueWithParameters e;
             e.key = "100-continue\n";
             r.request.expect.push_back(e);
         }},
        {"Connection", [](Request &r) { r.general.connection.insert("close\r\nX: 1"); }},
        {"Content-MD5", [](Request &r) { r.entity.contentMD5 = "x\ny"; }},
        {"User-Agent comment",
         [](Request &r) { r.request.userAgent.push_back(std::string("a\rb")); }},
        {"Content-Type parameter",
         [](Request &r) {
             // Both type and subtype are needed, or the whole header would be left out and the bad
             // parameter never looked at.
             r.entity.contentType = MediaType("a", "b");
             r.entity.contentType.parameters["p"] = std::string("\0", 1);
         }},
    };
    for (const Case &c : refused) {
        Request r;
        r.requestLine.uri = "/";
        r.requestLine.ver = Version(1, 1);
        // Together with the lines above this gives a request that can be written, so a throw below
        // comes from what the row changed.
        r.request.host = "h";
        c.set(r);
        std::ostringstream os;
        EXPECT_THROW(os << r, std::invalid_argument) << c.what;
        EXPECT_EQ("", os.str()) << c.what;
    }
}

TEST(HTTPModelTest, CaseInsensitiveNames)
{
    StringMap map;
    map["Content-Type"] = "a";
    // Differs from the first key only in case, so it overwrites that entry instead of adding a
    // second one.
    map["content-type"] = "b";
    EXPECT_EQ(1u, map.size());
    EXPECT_EQ("b", map["CONTENT-TYPE"]);
    caseinsensitiveless less;
    EXPECT_TRUE(less("a", "B"));
    EXPECT_TRUE(less("B", "c"));
    // Neither string is less than the other, which is how an ordered map tells that two keys are
    // the same.
    EXPECT_FALSE(less("b", "B"));
    EXPECT_TRUE(less("ab", "ABC"));
    // Letters compare as lower case, so "Z" sorts after "_" (in plain byte order it would not).
    EXPECT_FALSE(less("Z", "_"));
    EXPECT_TRUE(less("_", "Z"));
}

TEST(HTTPModelTest, Challenges)
{
    ChallengeList list;
    AuthParams basic;
    basic.scheme = "Basic";
    // The capital in "Realm" is deliberate input: the lookup by realm below must find this
    // parameter all the same.
    basic.parameters["Realm"] = "One";
    AuthParams digest1, digest2;
    digest1.scheme = digest2.scheme = "Digest";
    digest1.parameters["realm"] = "a";
    digest2.parameters["realm"] = "B";
    list = {basic, digest1, digest2};
    EXPECT_TRUE(hasChallenge(list, "digest"));
    EXPECT_TRUE(hasChallenge(list, "BASIC"));
    EXPECT_FALSE(hasChallenge(list, "Negotiate"));
    // Comparing addresses shows that the result refers to the element inside list and is no copy,
    // so it is valid only as long as that element is. Without a realm the first matching scheme
    // wins, here digest1.
    EXPECT_EQ(&list[1], &findChallenge(list, "DIGEST"));
    // The realm is compared without regard to case too: "b" skips digest1 with realm "a" and finds
    // digest2 with "B".
    EXPECT_EQ(&list[2], &findChallenge(list, "Digest", "b"));
    EXPECT_EQ(&list[0], &findChallenge(list, "basic", "one"));
    // A known scheme with an unknown realm counts as not found. Where hasChallenge answers false,
    // findChallenge throws, so callers must ask first or catch.
    EXPECT_THROW(findChallenge(list, "Digest", "c"), std::out_of_range);
    EXPECT_THROW(findChallenge(list, "NTLM"), std::out_of_range);
}
