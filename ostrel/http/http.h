#pragma once
// The HTTP/1.1 message head: request and response records made of a first line and typed header
// blocks, the value types the headers hold, and their exact text form.
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/variant.hpp>

#include "ostrel/uri.h"

namespace Ostrel {
namespace HTTP {

extern const std::string GET;
extern const std::string HEAD;
extern const std::string POST;
extern const std::string PUT;
extern const std::string DELETE;
extern const std::string CONNECT;
extern const std::string OPTIONS;
extern const std::string TRACE;

// Header names and tokens compare without regard to ASCII case.
struct caseinsensitiveless
{
    bool operator()(const std::string &lhs, const std::string &rhs) const;
};

struct Version
{
    Version() : major(0xFF), minor(0xFF) {}
    Version(unsigned char major, unsigned char minor) : major(major), minor(minor) {}
    bool operator==(const Version &rhs) const { return major == rhs.major && minor == rhs.minor; }
    bool operator!=(const Version &rhs) const { return !(*this == rhs); }

    unsigned char major;
    unsigned char minor;
};

typedef std::set<std::string, caseinsensitiveless> StringSet;
typedef std::map<std::string, std::string, caseinsensitiveless> StringMap;

struct ETag
{
    ETag() : weak(false), unspecified(true) {}
    ETag(const std::string &value, bool weak = false) : weak(weak), unspecified(false), value(value)
    {}
    bool operator<(const ETag &rhs) const;
    bool operator==(const ETag &rhs) const;

    bool weak;
    bool unspecified;
    std::string value;
};
typedef std::set<ETag> ETagSet;

struct Product
{
    Product() {}
    Product(const std::string &product, const std::string &version = std::string())
        : product(product), version(version)
    {}
    bool operator==(const Product &rhs) const
    {
        return product == rhs.product && version == rhs.version;
    }

    std::string product;
    std::string version;
};
typedef std::vector<Product> ProductList;
// A product or a comment.
typedef std::vector<boost::variant<Product, std::string>> ProductAndCommentList;

struct ValueWithParameters
{
    ValueWithParameters() {}
    ValueWithParameters(const std::string &value) : value(value) {}

    std::string value;
    StringMap parameters;
};

struct KeyValueWithParameters
{
    std::string key;
    std::string value;
    StringMap parameters;
};

struct AcceptValue
{
    AcceptValue() : qvalue(~0u) {}
    AcceptValue(const std::string &value, unsigned int qvalue = ~0u) : value(value), qvalue(qvalue)
    {}

    std::string value;
    // Thousandths (1000 = 1); all ones when there is no "q".
    unsigned int qvalue;
};
typedef std::vector<AcceptValue> AcceptList;

struct AcceptValueWithParameters
{
    AcceptValueWithParameters() : qvalue(~0u) {}

    std::string value;
    StringMap parameters;
    unsigned int qvalue;
    StringMap acceptParams;
};

// Byte ranges; either end may be ~0 (open).
typedef std::vector<std::pair<unsigned long long, unsigned long long>> RangeSet;

struct ContentRange
{
    ContentRange() : first(~0ull), last(~0ull), instance(~0ull) {}
    ContentRange(unsigned long long first, unsigned long long last, unsigned long long instance)
        : first(first), last(last), instance(instance)
    {}

    unsigned long long first;
    unsigned long long last;
    unsigned long long instance;
};

struct MediaType
{
    MediaType() {}
    MediaType(const std::string &type, const std::string &subtype) : type(type), subtype(subtype) {}

    std::string type;
    std::string subtype;
    StringMap parameters;
};

struct AuthParams
{
    std::string scheme;
    // The single token of credentials or a challenge.
    std::string base64;
    StringMap parameters;
};
typedef std::vector<AuthParams> ChallengeList;

struct RequestLine
{
    RequestLine() : method(GET) {}

    std::string method;
    URI uri;
    Version ver;
};

struct StatusLine
{
    StatusLine() : status(200) {}

    int status;
    std::string reason;
    Version ver;
};

struct GeneralHeaders
{
    StringSet connection;
    boost::posix_time::ptime date;
    StringSet proxyConnection;
    std::vector<ValueWithParameters> transferEncoding;
    StringSet trailer;
    ProductList upgrade;
};

struct RequestHeaders
{
    RequestHeaders() : ifRange(ETag()) {}

    AcceptList acceptCharset;
    AcceptList acceptEncoding;
    AuthParams authorization;
    std::vector<KeyValueWithParameters> expect;
    std::string host;
    ETagSet ifMatch;
    boost::posix_time::ptime ifModifiedSince;
    ETagSet ifNoneMatch;
    boost::variant<ETag, boost::posix_time::ptime> ifRange;
    boost::posix_time::ptime ifUnmodifiedSince;
    AuthParams proxyAuthorization;
    RangeSet range;
    URI referer;
    std::vector<AcceptValueWithParameters> te;
    ProductAndCommentList userAgent;
};

struct ResponseHeaders
{
    ResponseHeaders() : retryAfter(boost::posix_time::ptime()) {}

    StringSet acceptRanges;
    ETag eTag;
    URI location;
    ChallengeList proxyAuthenticate;
    boost::variant<boost::posix_time::ptime, unsigned long long> retryAfter;
    ProductAndCommentList server;
    ChallengeList wwwAuthenticate;
};

struct EntityHeaders
{
    EntityHeaders() : contentLength(~0ull) {}

    std::vector<std::string> allow;
    std::vector<std::string> contentEncoding;
    unsigned long long contentLength;
    std::string contentMD5;
    ContentRange contentRange;
    MediaType contentType;
    boost::posix_time::ptime expires;
    boost::posix_time::ptime lastModified;
    // Every header the model has no field for, by name, with its raw value.
    StringMap extension;
};

struct Request
{
    RequestLine requestLine;
    GeneralHeaders general;
    RequestHeaders request;
    EntityHeaders entity;
};

struct Response
{
    StatusLine status;
    GeneralHeaders general;
    ResponseHeaders response;
    EntityHeaders entity;
};

// The text as it must stand in a header: unchanged when it is a token, else a quoted string (or a
// comment, with unbalanced parentheses escaped).
std::string quoteIfNeeded(const std::string &str, bool alwaysQuote = false, bool comment = false);

bool hasChallenge(const ChallengeList &list, const std::string &scheme);
// The first challenge of the scheme (and, when realm is not empty, of that realm); raises
// std::out_of_range when there is none.
AuthParams &findChallenge(ChallengeList &list, const std::string &scheme,
                          const std::string &realm = std::string());

// The writers. A header value holding CR, LF or NUL, an extension header name or a request method
// that is not a token, and a request query holding a byte that cannot stand in a request target
// raise std::invalid_argument instead of letting the text end the line early and forge further
// headers or requests. A Request or Response is written only once its whole head has been built.
std::ostream &operator<<(std::ostream &os, const Version &v);
std::ostream &operator<<(std::ostream &os, const ETag &e);
std::ostream &operator<<(std::ostream &os, const ETagSet &v);
std::ostream &operator<<(std::ostream &os, const StringSet &v);
std::ostream &operator<<(std::ostream &os, const std::vector<std::string> &v);
std::ostream &operator<<(std::ostream &os, const Product &p);
std::ostream &operator<<(std::ostream &os, const ProductList &v);
std::ostream &operator<<(std::ostream &os, const ProductAndCommentList &v);
std::ostream &operator<<(std::ostream &os, const StringMap &parameters);
std::ostream &operator<<(std::ostream &os, const ValueWithParameters &v);
std::ostream &operator<<(std::ostream &os, const std::vector<ValueWithParameters> &v);
std::ostream &operator<<(std::ostream &os, const KeyValueWithParameters &v);
std::ostream &operator<<(std::ostream &os, const AcceptValue &v);
std::ostream &operator<<(std::ostream &os, const AcceptList &v);
std::ostream &operator<<(std::ostream &os, const AcceptValueWithParameters &v);
std::ostream &operator<<(std::ostream &os, const RangeSet &v);
std::ostream &operator<<(std::ostream &os, const ContentRange &v);
std::ostream &operator<<(std::ostream &os, const MediaType &v);
std::ostream &operator<<(std::ostream &os, const AuthParams &v);
std::ostream &operator<<(std::ostream &os, const ChallengeList &v);
std::ostream &operator<<(std::ostream &os, const RequestLine &v);
std::ostream &operator<<(std::ostream &os, const StatusLine &v);
std::ostream &operator<<(std::ostream &os, const GeneralHeaders &v);
std::ostream &operator<<(std::ostream &os, const RequestHeaders &v);
std::ostream &operator<<(std::ostream &os, const ResponseHeaders &v);
std::ostream &operator<<(std::ostream &os, const EntityHeaders &v);
std::ostream &operator<<(std::ostream &os, const Request &r);
std::ostream &operator<<(std::ostream &os, const Response &r);

}  // namespace HTTP
}  // namespace Ostrel
