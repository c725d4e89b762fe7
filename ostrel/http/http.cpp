/*
 * Turns message records into the text of an HTTP head, and supplies the case-blind comparison,
 * quoting and challenge lookup that go with it. The Request and Response writers chain the first
 * line, the header blocks and a closing blank line into a buffer; the block writers render their
 * fields through the writers of the value types. Header lines pass through one function that
 * refuses CR, LF and NUL, so the value writers need not look for them. A field in its unset state
 * (empty, all ones, not a date, undefined or unspecified) produces no line. Refusals are
 * exceptions, so a caller must be ready for a throw while streaming.
 */
#include "ostrel/http/http.h"

#include <locale>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "ostrel/exception.h"

namespace Ostrel {
namespace HTTP {

// These are dynamically initialized objects, and RequestLine's constructor copies GET. A
// RequestLine with static lifetime in another source file could therefore be built before GET
// exists.
const std::string GET("GET");
const std::string HEAD("HEAD");
const std::string POST("POST");
const std::string PUT("PUT");
const std::string DELETE("DELETE");
const std::string CONNECT("CONNECT");
const std::string OPTIONS("OPTIONS");
const std::string TRACE("TRACE");

namespace {

// Folds ASCII letters only and ignores the locale, so names compare the same on every system;
// bytes from 0x80 up pass through unchanged.
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Three-way comparison giving -1, 0 or 1. When one text is a prefix of the other the shorter sorts
// first, so "Accept" comes before "accept-charset".
int compareNoCase(const std::string &lhs, const std::string &rhs)
{
    size_t n = std::min(lhs.size(), rhs.size());
    for (size_t i = 0; i < n; ++i) {
        // Compared as unsigned bytes, so that the order of bytes from 0x80 up does not depend on
        // whether char is signed.
        unsigned char a = static_cast<unsigned char>(lower(lhs[i]));
        unsigned char b = static_cast<unsigned char>(lower(rhs[i]));
        if (a != b)
            return a < b ? -1 : 1;
    }
    if (lhs.size() == rhs.size())
        return 0;
    return lhs.size() < rhs.size() ? -1 : 1;
}

// The characters that may stand unquoted in a header. Separators such as space, comma, "=", "/"
// and both parentheses are missing, so a text holding one of them has to be quoted.
bool isTokenChar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '`':
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

// Control bytes that get a backslash inside quoted text. Tab (0x09), LF (0x0A) and CR (0x0D) are
// left out: tab goes out as it is, and the other two are refused later by checkLineText.
bool isEscapedControl(unsigned char c)
{
    return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

// A line written by us must not end early: a CR, LF or NUL from a caller's text would let that
// text add headers or a whole request on a pipelined connection.
void checkLineText(const std::string &text, const char *what)
{
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the
    // string would end before it and NUL bytes would pass.
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        OSTREL_THROW_EXCEPTION(std::invalid_argument(what));
}

bool isToken(const std::string &text)
{
    // Without this test an empty name would pass the loop and count as a token, giving a header
    // line that starts with ":".
    if (text.empty())
        return false;
    for (unsigned char c : text)
        if (!isTokenChar(c))
            return false;
    return true;
}

// The query is the one part of a URI kept as written, so it reaches the request line unescaped:
// only the bytes a query may hold can go out, or a space or line end in it would end the request
// target, or the request, early.
void checkQuery(const std::string &query)
{
    // "%" is added because the query arrives with its escapes already in place, as in "a=%20b".
    // Being local, the set is built on the first call, not during static initialization, when the
    // URI constant might not exist yet.
    static const std::string allowed = URI::queryFragmentChars + "%";
    if (query.find_first_not_of(allowed) != std::string::npos)
        OSTREL_THROW_EXCEPTION(
            std::invalid_argument("request query holds a byte a request target cannot hold"));
}

const std::locale &dateLocale()
{
    // The classic locale keeps day and month names English whatever the global locale is. The
    // locale object owns the facet, so nothing deletes it here. "GMT" is plain text in the format
    // and nothing is converted: the caller must supply times that are already in UTC.
    static const std::locale locale(std::locale::classic(),
                                    new boost::posix_time::time_facet("%a, %d %b %Y %H:%M:%S GMT"));
    return locale;
}

std::string formatDate(const boost::posix_time::ptime &date)
{
    std::ostringstream os;
    os.imbue(dateLocale());
    os << date;
    return os.str();
}

template <class T>
std::string toText(const T &value)
{
    std::ostringstream os;
    os << value;
    return os.str();
}

// The common exit for header lines. The value is checked before the name is written, so a refused
// value adds nothing to the stream. The name is not checked here: callers pass literals, except
// for extension headers, whose names are tested beforehand.
void writeHeader(std::ostream &os, const char *name, const std::string &value)
{
    checkLineText(value, "header value holds CR, LF or NUL");
    os << name << ": " << value << "\r\n";
}

template <class T>
void writeHeaderValue(std::ostream &os, const char *name, const T &value)
{
    writeHeader(os, name, toText(value));
}

// A default-constructed ptime is not-a-date-time, so a date field nobody has set leaves no line.
void writeDateHeader(std::ostream &os, const char *name, const boost::posix_time::ptime &date)
{
    if (!date.is_not_a_date_time())
        writeHeader(os, name, formatDate(date));
}

// Puts the separator before each element but the first, so an empty list writes nothing. Elements
// are written as they are, with no quoting beyond what their own writer does.
template <class List>
void writeList(std::ostream &os, const List &list, const char *separator = ", ")
{
    for (typename List::const_iterator it = list.begin(); it != list.end(); ++it) {
        if (it != list.begin())
            os << separator;
        os << *it;
    }
}

// Writes thousandths as a decimal without trailing zeros: 750 gives ";q=0.75", 5 gives ";q=0.005",
// 0 gives ";q=0", and 1000 or more gives ";q=1".
void writeQvalue(std::ostream &os, unsigned int qvalue)
{
    // Must come before the test for 1000, or the all-ones mark for "no q" would be written as
    // ";q=1".
    if (qvalue == ~0u)
        return;
    if (qvalue >= 1000) {
        os << ";q=1";
        return;
    }
    os << ";q=0";
    if (qvalue == 0)
        return;
    os << '.';
    // Takes one digit per round and stops once the remainder is 0. For 750: 750/100 writes 7 and
    // leaves 50, 50/10 writes 5 and leaves 0. Leading zeros survive because the remainder is not
    // yet 0: 5 writes 0, 0, 5.
    for (unsigned int unit = 100; unit && qvalue; unit /= 10) {
        os << char('0' + qvalue / unit);
        qvalue %= unit;
    }
}

// ";" name, and "=" value only when the value is not empty.
void writeOptionalValueParameters(std::ostream &os, const StringMap &parameters)
{
    for (StringMap::const_iterator it = parameters.begin(); it != parameters.end(); ++it) {
        os << ';' << it->first;
        if (!it->second.empty())
            os << '=' << quoteIfNeeded(it->second);
    }
}

// Writes either alternative of a User-Agent or Server entry. A plain string is a comment, so it
// always gets parentheses, even when it is a valid token. The stream is held by reference, so the
// visitor must not outlive it.
struct ProductOrCommentWriter : public boost::static_visitor<>
{
    explicit ProductOrCommentWriter(std::ostream &os) : os(os) {}
    void operator()(const Product &product) const { os << product; }
    void operator()(const std::string &comment) const { os << quoteIfNeeded(comment, true, true); }
    std::ostream &os;
};

}  // namespace

// Strict ordering for StringSet and StringMap. Names that differ only in ASCII case are the same
// key, so "Host" and "host" cannot both be in one map.
bool caseinsensitiveless::operator()(const std::string &lhs, const std::string &rhs) const
{
    return compareNoCase(lhs, rhs) < 0;
}

// Orders unspecified before specified, then weak before strong, then by value. It looks at the
// same three fields as operator==, so a set drops a tag exactly when the two are equal.
bool ETag::operator<(const ETag &rhs) const
{
    if (unspecified != rhs.unspecified)
        return unspecified;
    if (weak != rhs.weak)
        return weak;
    return value < rhs.value;
}

bool ETag::operator==(const ETag &rhs) const
{
    return unspecified == rhs.unspecified && weak == rhs.weak && value == rhs.value;
}

// Quotes the text, or wraps it in parentheses as a comment, with a backslash before bytes that
// would end or distort it. Setting comment overrides alwaysQuote, as a comment has no bare form.
// CR and LF are copied without a backslash, which leaves it to the header writer to refuse them.
std::string quoteIfNeeded(const std::string &str, bool alwaysQuote, bool comment)
{
    // An empty text is no token, so it needs visible delimiters; written bare it would leave
    // nothing after the "=".
    if (str.empty())
        return comment ? "()" : "\"\"";
    if (!comment && !alwaysQuote) {
        bool token = true;
        for (unsigned char c : str)
            if (!isTokenChar(c)) {
                token = false;
                break;
            }
        if (token)
            return str;
    }
    std::string result;
    result.reserve(str.size() + 2);
    result += comment ? '(' : '"';
    if (comment) {
        // Balanced parentheses may nest in a comment unescaped, so the ")" are counted first to
        // tell which "(" will find a partner. Throughout the loop closing plus depth equals the
        // number of ")" still to come.
        size_t closing = 0;
        for (char c : str)
            if (c == ')')
                ++closing;
        size_t depth = 0;
        for (unsigned char c : str) {
            if (c == '(') {
                // Opens a level only while an unclaimed ")" remains. In "((a)" the first "("
                // claims the single ")", and the second is escaped, giving "((\(a))" with the
                // outer pair added.
                if (closing) {
                    --closing;
                    ++depth;
                } else {
                    result += '\\';
                }
            } else if (c == ')') {
                // At depth 0 this ")" has no opener and is escaped. It is still counted in
                // closing, so the decrement cannot go below zero, and no later "(" can claim it:
                // ")(" gives "(\)\()".
                if (depth) {
                    --depth;
                } else {
                    result += '\\';
                    --closing;
                }
            } else if (c == '\\' || isEscapedControl(c)) {
                result += '\\';
            }
            result += char(c);
        }
    } else {
        for (unsigned char c : str) {
            if (c == '\\' || c == '"' || isEscapedControl(c))
                result += '\\';
            result += char(c);
        }
    }
    result += comment ? ')' : '"';
    return result;
}

bool hasChallenge(const ChallengeList &list, const std::string &scheme)
{
    for (const AuthParams &challenge : list)
        if (compareNoCase(challenge.scheme, scheme) == 0)
            return true;
    return false;
}

// An empty realm accepts the first challenge of the scheme, with or without a realm parameter;
// otherwise a challenge lacking one is passed over. The reference points into the caller's list,
// so it is lost when that vector reallocates or drops the element.
AuthParams &findChallenge(ChallengeList &list, const std::string &scheme, const std::string &realm)
{
    for (AuthParams &challenge : list) {
        if (compareNoCase(challenge.scheme, scheme) != 0)
            continue;
        if (realm.empty())
            return challenge;
        StringMap::const_iterator it = challenge.parameters.find("realm");
        if (it != challenge.parameters.end() && compareNoCase(it->second, realm) == 0)
            return challenge;
    }
    OSTREL_THROW_EXCEPTION(std::out_of_range("no such challenge"));
}

std::ostream &operator<<(std::ostream &os, const Version &v)
{
    // 0xFF is what the default constructor stores, so a version that is even half unset comes out
    // as "HTTP/0.0".
    if (v.major == 0xFF || v.minor == 0xFF)
        return os << "HTTP/0.0";
    // The casts are needed because an unsigned char would be streamed as a character, not as a
    // number.
    return os << "HTTP/" << unsigned(v.major) << '.' << unsigned(v.minor);
}

// The value is quoted even when it is a token, since the quotes are part of an entity tag: a weak
// abc gives W/"abc". An unspecified tag becomes the wildcard "*" of If-Match and If-None-Match.
std::ostream &operator<<(std::ostream &os, const ETag &e)
{
    if (e.unspecified)
        return os << '*';
    if (e.weak)
        os << "W/";
    return os << quoteIfNeeded(e.value, true);
}

std::ostream &operator<<(std::ostream &os, const ETagSet &v)
{
    writeList(os, v);
    return os;
}

std::ostream &operator<<(std::ostream &os, const StringSet &v)
{
    writeList(os, v);
    return os;
}

std::ostream &operator<<(std::ostream &os, const std::vector<std::string> &v)
{
    writeList(os, v);
    return os;
}

std::ostream &operator<<(std::ostream &os, const Product &p)
{
    os << p.product;
    if (!p.version.empty())
        os << '/' << p.version;
    return os;
}

std::ostream &operator<<(std::ostream &os, const ProductList &v)
{
    writeList(os, v);
    return os;
}

// Joined with spaces, not commas, as in "Name/1.0 (comment)": User-Agent and Server are not comma
// lists.
std::ostream &operator<<(std::ostream &os, const ProductAndCommentList &v)
{
    for (size_t i = 0; i < v.size(); ++i) {
        if (i)
            os << ' ';
        boost::apply_visitor(ProductOrCommentWriter(os), v[i]);
    }
    return os;
}

// Always writes the "=", so an empty value shows as name="". Use writeOptionalValueParameters
// where a bare name is meant.
std::ostream &operator<<(std::ostream &os, const StringMap &parameters)
{
    for (StringMap::const_iterator it = parameters.begin(); it != parameters.end(); ++it)
        os << ';' << it->first << '=' << quoteIfNeeded(it->second);
    return os;
}

std::ostream &operator<<(std::ostream &os, const ValueWithParameters &v)
{
    return os << v.value << v.parameters;
}

std::ostream &operator<<(std::ostream &os, const std::vector<ValueWithParameters> &v)
{
    writeList(os, v);
    return os;
}

// Parameters belong to the value: with an empty value the key alone is written and the parameters
// are not.
std::ostream &operator<<(std::ostream &os, const KeyValueWithParameters &v)
{
    os << quoteIfNeeded(v.key);
    if (!v.value.empty()) {
        os << '=' << quoteIfNeeded(v.value);
        writeOptionalValueParameters(os, v.parameters);
    }
    return os;
}

std::ostream &operator<<(std::ostream &os, const AcceptValue &v)
{
    os << (v.value.empty() ? std::string("*") : v.value);
    writeQvalue(os, v.qvalue);
    return os;
}

std::ostream &operator<<(std::ostream &os, const AcceptList &v)
{
    writeList(os, v);
    return os;
}

// The order carries meaning: parameters before "q" qualify the value itself, those after it are
// accept parameters.
std::ostream &operator<<(std::ostream &os, const AcceptValueWithParameters &v)
{
    os << v.value << v.parameters;
    writeQvalue(os, v.qvalue);
    writeOptionalValueParameters(os, v.acceptParams);
    return os;
}

// An all-ones end is left blank: (0, 499) gives "0-499", (500, ~0) gives "500-", and (~0, 500)
// gives "-500", which asks for the last 500 bytes.
std::ostream &operator<<(std::ostream &os, const RangeSet &v)
{
    os << "bytes=";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i)
            os << ", ";
        if (v[i].first != ~0ull)
            os << v[i].first;
        os << '-';
        if (v[i].second != ~0ull)
            os << v[i].second;
    }
    return os;
}

std::ostream &operator<<(std::ostream &os, const ContentRange &v)
{
    os << "bytes ";
    if (v.first == ~0ull) {
        os << '*';
    } else {
        os << v.first << '-';
        if (v.last != ~0ull)
            os << v.last;
    }
    os << '/';
    if (v.instance == ~0ull)
        os << '*';
    else
        os << v.instance;
    return os;
}

std::ostream &operator<<(std::ostream &os, const MediaType &v)
{
    return os << v.type << '/' << v.subtype << v.parameters;
}

// Parameters come out in the map's case-blind name order, not in the order they were set.
std::ostream &operator<<(std::ostream &os, const AuthParams &v)
{
    os << v.scheme;
    if (!v.base64.empty())
        os << ' ' << v.base64;
    if (!v.parameters.empty()) {
        os << ' ';
        for (StringMap::const_iterator it = v.parameters.begin(); it != v.parameters.end(); ++it) {
            if (it != v.parameters.begin())
                os << ", ";
            os << it->first << '=' << quoteIfNeeded(it->second);
        }
    }
    return os;
}

std::ostream &operator<<(std::ostream &os, const ChallengeList &v)
{
    writeList(os, v);
    return os;
}

// The target takes one of three forms: authority alone for CONNECT, the whole URI when one is
// defined, and "*" otherwise. The comparison with CONNECT is case-sensitive, so "connect" is
// handled like any other method.
std::ostream &operator<<(std::ostream &os, const RequestLine &v)
{
    // Every part is checked before a byte goes out. The scheme, authority, path and fragment are
    // percent-escaped by the URI writer; the method and the query are written as they are.
    if (!isToken(v.method))
        OSTREL_THROW_EXCEPTION(std::invalid_argument("request method is not a token"));
    std::string line = v.method;
    if (v.method == CONNECT) {
        line += ' ';
        line += v.uri.authority.toString();
    } else if (v.uri.isDefined()) {
        if (v.uri.queryDefined)
            checkQuery(v.uri.query);
        line += ' ';
        line += v.uri.toString();
    } else {
        line += " *";
    }
    line += ' ';
    line += toText(v.ver);
    // A last check over the finished line, which also covers the CONNECT authority, for which no
    // other check is made here.
    checkLineText(line, "request line holds CR, LF or NUL");
    return os << line;
}

// The space after the status is written even when the reason is empty, so the line then ends in a
// space.
std::ostream &operator<<(std::ostream &os, const StatusLine &v)
{
    checkLineText(v.reason, "reason phrase holds CR, LF or NUL");
    return os << v.ver << ' ' << v.status << ' ' << v.reason;
}

// Lines go straight to the stream, so if a later value is refused the earlier headers are already
// out. Writing through Request or Response avoids this, as they buffer the head.
std::ostream &operator<<(std::ostream &os, const GeneralHeaders &v)
{
    if (!v.connection.empty())
        writeHeaderValue(os, "Connection", v.connection);
    writeDateHeader(os, "Date", v.date);
    if (!v.proxyConnection.empty())
        writeHeaderValue(os, "Proxy-Connection", v.proxyConnection);
    if (!v.trailer.empty())
        writeHeaderValue(os, "Trailer", v.trailer);
    if (!v.transferEncoding.empty())
        writeHeaderValue(os, "Transfer-Encoding", v.transferEncoding);
    if (!v.upgrade.empty())
        writeHeaderValue(os, "Upgrade", v.upgrade);
    return os;
}

namespace {

// Turns either alternative into text, with an empty string meaning "no header". RequestHeaders
// starts with an unspecified tag, so If-Range stays out until it is set; "*" is never written for
// it.
struct IfRangeWriter : public boost::static_visitor<std::string>
{
    std::string operator()(const ETag &etag) const
    {
        return etag.unspecified ? std::string() : toText(etag);
    }
    std::string operator()(const boost::posix_time::ptime &date) const
    {
        return date.is_not_a_date_time() ? std::string() : formatDate(date);
    }
};

struct RetryAfterWriter : public boost::static_visitor<std::string>
{
    std::string operator()(const boost::posix_time::ptime &date) const
    {
        return date.is_not_a_date_time() ? std::string() : formatDate(date);
    }
    // 0 is a real delay and is written as "0"; only all ones means unset.
    std::string operator()(unsigned long long seconds) const
    {
        return seconds == ~0ull ? std::string() : toText(seconds);
    }
};

}  // namespace

std::ostream &operator<<(std::ostream &os, const RequestHeaders &v)
{
    if (!v.acceptCharset.empty())
        writeHeaderValue(os, "Accept-Charset", v.acceptCharset);
    if (!v.acceptEncoding.empty())
        writeHeaderValue(os, "Accept-Encoding", v.acceptEncoding);
    // The scheme decides whether credentials are present; parameters without a scheme are not
    // written.
    if (!v.authorization.scheme.empty())
        writeHeaderValue(os, "Authorization", v.authorization);
    if (!v.expect.empty()) {
        // The list is rendered by hand here, and again for TE, because no stream operator is
        // declared for a vector of this element type.
        std::ostringstream value;
        writeList(value, v.expect);
        writeHeader(os, "Expect", value.str());
    }
    if (!v.host.empty())
        writeHeader(os, "Host", v.host);
    if (!v.ifMatch.empty())
        writeHeaderValue(os, "If-Match", v.ifMatch);
    writeDateHeader(os, "If-Modified-Since", v.ifModifiedSince);
    if (!v.ifNoneMatch.empty())
        writeHeaderValue(os, "If-None-Match", v.ifNoneMatch);
    std::string ifRange = boost::apply_visitor(IfRangeWriter(), v.ifRange);
    if (!ifRange.empty())
        writeHeader(os, "If-Range", ifRange);
    writeDateHeader(os, "If-Unmodified-Since", v.ifUnmodifiedSince);
    if (!v.proxyAuthorization.scheme.empty())
        writeHeaderValue(os, "Proxy-Authorization", v.proxyAuthorization);
    if (!v.range.empty())
        writeHeaderValue(os, "Range", v.range);
    if (v.referer.isDefined())
        writeHeaderValue(os, "Referer", v.referer);
    if (!v.te.empty()) {
        std::ostringstream value;
        writeList(value, v.te);
        writeHeader(os, "TE", value.str());
    }
    if (!v.userAgent.empty())
        writeHeaderValue(os, "User-Agent", v.userAgent);
    return os;
}

std::ostream &operator<<(std::ostream &os, const ResponseHeaders &v)
{
    if (!v.acceptRanges.empty())
        writeHeaderValue(os, "Accept-Ranges", v.acceptRanges);
    // Here an unspecified tag means that the header is absent, while the same state inside
    // If-Match is written as "*".
    if (!v.eTag.unspecified)
        writeHeaderValue(os, "ETag", v.eTag);
    if (v.location.isDefined())
        writeHeaderValue(os, "Location", v.location);
    if (!v.proxyAuthenticate.empty())
        writeHeaderValue(os, "Proxy-Authenticate", v.proxyAuthenticate);
    std::string retryAfter = boost::apply_visitor(RetryAfterWriter(), v.retryAfter);
    if (!retryAfter.empty())
        writeHeader(os, "Retry-After", retryAfter);
    if (!v.server.empty())
        writeHeaderValue(os, "Server", v.server);
    if (!v.wwwAuthenticate.empty())
        writeHeaderValue(os, "WWW-Authenticate", v.wwwAuthenticate);
    return os;
}

std::ostream &operator<<(std::ostream &os, const EntityHeaders &v)
{
    if (!v.allow.empty())
        writeHeaderValue(os, "Allow", v.allow);
    if (!v.contentEncoding.empty())
        writeHeaderValue(os, "Content-Encoding", v.contentEncoding);
    // Tested against all ones, not 0, so that an empty body still announces "Content-Length: 0".
    if (v.contentLength != ~0ull)
        writeHeaderValue(os, "Content-Length", v.contentLength);
    if (!v.contentMD5.empty())
        writeHeader(os, "Content-MD5", v.contentMD5);
    if (v.contentRange.first != ~0ull || v.contentRange.last != ~0ull ||
        v.contentRange.instance != ~0ull)
        writeHeaderValue(os, "Content-Range", v.contentRange);
    // Both halves are required, as a type without a subtype would leave a dangling "/".
    if (!v.contentType.type.empty() && !v.contentType.subtype.empty())
        writeHeaderValue(os, "Content-Type", v.contentType);
    writeDateHeader(os, "Expires", v.expires);
    writeDateHeader(os, "Last-Modified", v.lastModified);
    for (StringMap::const_iterator it = v.extension.begin(); it != v.extension.end(); ++it) {
        // A name with a ":" or a space in it would forge another header on the same line.
        if (!isToken(it->first))
            OSTREL_THROW_EXCEPTION(std::invalid_argument("header name is not a token"));
        writeHeader(os, it->first.c_str(), it->second);
    }
    return os;
}

std::ostream &operator<<(std::ostream &os, const Request &r)
{
    // The whole head is built first so that a refused header leaves nothing half written.
    std::ostringstream head;
    head << r.requestLine << "\r\n" << r.general << r.request << r.entity << "\r\n";
    return os << head.str();
}

std::ostream &operator<<(std::ostream &os, const Response &r)
{
    // Buffered for the same reason as the request head: an exception from any block leaves the
    // caller's stream untouched. The last "\r\n" is the blank line that ends the head, so the body
    // can follow directly.
    std::ostringstream head;
    head << r.status << "\r\n" << r.general << r.response << r.entity << "\r\n";
    return os << head.str();
}

}  // namespace HTTP
}  // namespace Ostrel
