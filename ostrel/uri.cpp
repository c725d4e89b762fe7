/*
 * Escapes, prints, compares, edits and resolves URI references held as separate parts, with a flag
 * beside each optional part to tell an empty one from an absent one. Printing escapes a part with
 * its own character set, except the query, which is stored escaped and copied out as it stands. A
 * path is a list of segments joined by "/", so an empty first segment stands for a leading slash
 * and an empty last one for a trailing slash. A path inside a URI points back to its owner, and
 * copies carry over the segments but not that pointer.
 */
#include "ostrel/uri.h"

#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "ostrel/exception.h"
#include "ostrel/string.h"

namespace Ostrel {

namespace {

std::string alnum()
{
    return "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
}

int compareStrings(const std::string &lhs, const std::string &rhs)
{
    // The library may return any number of the right sign, so it is cut to -1, 0 or 1 for the
    // compare methods that pass it on.
    int result = lhs.compare(rhs);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// Undefined orders first.
int compareFlags(bool lhs, bool rhs)
{
    return int(lhs) - int(rhs);
}

// An optional part: by whether it is defined first, then by its text.
int compareParts(bool lhsDefined, const std::string &lhs, bool rhsDefined, const std::string &rhs)
{
    // The flags decide before the text does, so a URI ending in a bare "?" sorts after the same
    // URI without it.
    if (int r = compareFlags(lhsDefined, rhsDefined))
        return r;
    return compareStrings(lhs, rhs);
}

}  // namespace

// Must stay first: statics of one file are initialised from top to bottom, and the sets below that
// start from this one would otherwise copy an unconstructed string.
const std::string URI::unreservedChars = alnum() + "-._~";
const std::string URI::schemeChars = alnum() + "+-.";
const std::string URI::userinfoChars = URI::unreservedChars + "!$&'()*+,;=:";
const std::string URI::hostChars = URI::unreservedChars + "!$&'()*+,;=:[]";
const std::string URI::pathSegmentChars = URI::unreservedChars + "!$&'()*+,;=:@";
const std::string URI::pathSegmentNoColonChars = URI::unreservedChars + "!$&'()*+,;=@";
const std::string URI::queryFragmentChars = URI::unreservedChars + "!$&'()*+,;=:@/?";
// Leaves out "&" and "=", which separate pairs and names from values, and "+", which stands for a
// space; inside a name or value they must be escaped.
const std::string URI::queryStringChars = URI::unreservedChars + "!$'()*,:@/?";

std::string escape(const std::string &str, const std::string &allowed, bool spaceAsPlus)
{
    static const char hexDigits[] = "0123456789ABCDEF";
    bool keep[256] = {};
    for (unsigned char c : allowed)
        keep[c] = true;
    std::string result;
    result.reserve(str.size());
    // Read as unsigned so that byte 0xE9 indexes the table at 233 and prints "%E9"; a negative
    // index would fall outside it.
    for (unsigned char c : str) {
        if (keep[c]) {
            result += char(c);
        } else if (c == ' ' && spaceAsPlus) {
            result += '+';
        } else {
            result += '%';
            result += hexDigits[c >> 4];
            result += hexDigits[c & 0xF];
        }
    }
    return result;
}

std::string escapeComponent(const std::string &str)
{
    return escape(str, URI::unreservedChars, false);
}

std::string unescape(const std::string &str, bool plusAsSpace)
{
    std::string result;
    result.reserve(str.size());
    for (size_t i = 0; i < str.size(); ++i) {
        char c = str[i];
        if (c == '%') {
            // Two more characters must follow the "%", so "%4" at the end fails. "%41" gives 4 *
            // 16 + 1 = 65, "A". Decoded bytes are not scanned again: "%2541" becomes "%41".
            int high = i + 2 < str.size() ? hexDigitValue(str[i + 1]) : -1;
            int low = high >= 0 ? hexDigitValue(str[i + 2]) : -1;
            if (low < 0)
                OSTREL_THROW_EXCEPTION(std::invalid_argument("str"));
            result += char(high * 16 + low);
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            result += ' ';
        } else {
            result += c;
        }
    }
    return result;
}

std::string unescapeComponent(const std::string &str)
{
    return unescape(str, false);
}

// Authority ---------------------------------------------------------------------------------

URI::Authority::Authority()
{
    reset();
}

void URI::Authority::reset()
{
    userinfo.clear();
    host.clear();
    port = -1;
    userinfoDefined = hostDefined = portDefined = false;
}

// Host and port come before the user information, so authorities of one host sort together. Text
// is compared byte for byte, and hosts that differ in case are different.
int URI::Authority::compare(const Authority &rhs) const
{
    if (int r = compareParts(hostDefined, host, rhs.hostDefined, rhs.host))
        return r;
    if (int r = compareFlags(portDefined, rhs.portDefined))
        return r;
    if (port != rhs.port)
        return port < rhs.port ? -1 : 1;
    return compareParts(userinfoDefined, userinfo, rhs.userinfoDefined, rhs.userinfo);
}

std::string URI::Authority::toString() const
{
    std::ostringstream os;
    os << *this;
    return os.str();
}

std::ostream &operator<<(std::ostream &os, const URI::Authority &authority)
{
    if (authority.userinfoDefined)
        os << escape(authority.userinfo, URI::userinfoChars) << '@';
    os << escape(authority.host, URI::hostChars);
    if (authority.portDefined) {
        os << ':';
        // A port defined without a positive number prints as the colon alone, as in "host:".
        if (authority.port > 0)
            os << authority.port;
    }
    return os;
}

// Path --------------------------------------------------------------------------------------

URI::Path::Path(URI *owner) : m_uri(owner) {}

// A copy belongs to no URI; keeping the pointer could leave it aimed at an owner that is destroyed
// first.
URI::Path::Path(const Path &copy) : segments(copy.segments), m_uri(nullptr) {}

// Leaves m_uri alone, since it names the URI that holds this object and not where the segments
// came from.
URI::Path &URI::Path::operator=(const Path &copy)
{
    segments = copy.segments;
    return *this;
}

bool URI::Path::isEmpty() const
{
    return segments.empty() || (segments.size() == 1 && segments[0].empty());
}

// "/" is two empty segments and "/a" is an empty one and "a"; a single empty segment counts as an
// empty path.
bool URI::Path::isAbsolute() const
{
    return segments.size() >= 2 && segments[0].empty();
}

// After an authority the first segment needs a leading slash, hence the extra empty one. A
// trailing slash is filled in: "/a/" and "b" give "/a/b". A lone empty segment is kept as the
// leading slash, so adding "a" to it gives "/a".
void URI::Path::append(const std::string &segment)
{
    if (m_uri && m_uri->authority.hostDefined && segments.empty()) {
        segments.push_back(std::string());
        segments.push_back(segment);
    } else if (!segments.empty() && segments.back().empty() && segments.size() != 1) {
        segments.back() = segment;
    } else {
        segments.push_back(segment);
    }
}

// Works in place with i at the first segment not yet settled. The leading empty segment is
// skipped, as it marks the path as absolute and no ".." may remove it.
void URI::Path::removeDotSegments()
{
    size_t i = 0;
    while (i < segments.size()) {
        if (i == 0 && segments[0].empty()) {
            i = 1;
            continue;
        }
        const std::string &segment = segments[i];
        if (segment == ".") {
            if (i + 1 == segments.size()) {
                // A final "." leaves its slash behind: "/a/." becomes "/a/".
                segments[i].clear();
                ++i;
            } else {
                segments.erase(segments.begin() + i);
            }
        } else if (segment == "..") {
            if (i == 0) {
                segments.erase(segments.begin());
            } else if (i == 1 && segments[0].empty()) {
                // Nothing lies above the root, so the ".." of "/../a" is dropped and "/a" remains.
                segments.erase(segments.begin() + 1);
            } else if (i + 1 == segments.size()) {
                // A final ".." removes the segment before it but keeps the slash: "/a/b/.."
                // becomes "/a/".
                segments.pop_back();
                segments.back().clear();
                break;
            } else {
                // Drops the ".." with the segment before it. In "/a/b/../c" i is 3, segments 2 and
                // 3 go, and i becomes 2, where "c" now stands.
                segments.erase(segments.begin() + (i - 1), segments.begin() + (i + 1));
                --i;
            }
        } else {
            ++i;
        }
    }
}

void URI::Path::merge(const Path &rhs)
{
    if (segments.empty()) {
        segments = rhs.segments;
    } else {
        // What follows the last slash of the base is replaced: "/a/b" and "/a/" merged with "c"
        // both give "/a/c". Dot segments stay for the caller to remove.
        segments.pop_back();
        segments.insert(segments.end(), rhs.segments.begin(), rhs.segments.end());
    }
}

// Goes segment by segment, so the order differs from that of the printed text: "/a/b" comes before
// "/a-b", because "a" is a prefix of "a-b".
int URI::Path::compare(const Path &rhs) const
{
    size_t n = std::min(segments.size(), rhs.segments.size());
    for (size_t i = 0; i < n; ++i)
        if (int r = compareStrings(segments[i], rhs.segments[i]))
            return r;
    if (segments.size() == rhs.segments.size())
        return 0;
    return segments.size() < rhs.segments.size() ? -1 : 1;
}

// Segments are escaped one at a time, so a "/" decoded inside a segment prints as "%2F" and is not
// taken for a separator.
std::string URI::Path::print(bool schemeDefined) const
{
    std::string result;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i)
            result += '/';
        // A decoded ":" in the first segment of a reference without scheme would read back as a
        // scheme.
        result += escape(segments[i],
                         i == 0 && !schemeDefined ? pathSegmentNoColonChars : pathSegmentChars);
    }
    return result;
}

std::string URI::Path::toString() const
{
    return print(m_uri ? m_uri->schemeDefined : true);
}

std::ostream &operator<<(std::ostream &os, const URI::Path &path)
{
    return os << path.toString();
}

// QueryString -------------------------------------------------------------------------------

std::string URI::QueryString::toString() const
{
    return toString(*this);
}

std::string &URI::QueryString::operator[](const std::string &name)
{
    std::pair<iterator, iterator> range = equal_range(name);
    if (range.first == range.second)
        return insert(std::make_pair(name, std::string()))->second;
    // The first entry of the name survives. Erasing from a multimap leaves iterators to other
    // entries valid, so range.first can still be used afterwards.
    iterator next = range.first;
    erase(++next, range.second);
    return range.first->second;
}

// URI ---------------------------------------------------------------------------------------

URI::URI() : path(this)
{
    reset();
}

URI::URI(const std::string &uri) : path(this)
{
    reset();
    *this = uri;
}

URI::URI(const char *uri) : path(this)
{
    reset();
    *this = std::string(uri);
}

// The path is built with this object as its owner and only then given its segments; its own copy
// constructor would leave it without an owner.
URI::URI(const URI &uri)
    : authority(uri.authority), path(this), scheme(uri.scheme), query(uri.query),
      fragment(uri.fragment), schemeDefined(uri.schemeDefined), queryDefined(uri.queryDefined),
      fragmentDefined(uri.fragmentDefined)
{
    path.segments = uri.path.segments;
}

URI &URI::operator=(const URI &uri)
{
    authority = uri.authority;
    path.segments = uri.path.segments;
    scheme = uri.scheme;
    query = uri.query;
    fragment = uri.fragment;
    schemeDefined = uri.schemeDefined;
    queryDefined = uri.queryDefined;
    fragmentDefined = uri.fragmentDefined;
    return *this;
}

void URI::reset()
{
    authority.reset();
    path.segments.clear();
    scheme.clear();
    query.clear();
    fragment.clear();
    schemeDefined = queryDefined = fragmentDefined = false;
}

bool URI::isDefined() const
{
    return schemeDefined || authority.hostDefined || queryDefined || fragmentDefined ||
           !path.isEmpty();
}

std::string URI::unescapedQuery() const
{
    return unescape(query, false);
}

void URI::setQuery(const QueryString &queryString)
{
    query = queryString.toString();
    queryDefined = true;
}

// Takes the whole query as one text, so "&", "=" and "+" stay as they are: "a=b&c d" is stored as
// "a=b&c%20d". Names or values containing those characters need the QueryString overload.
void URI::setQuery(const std::string &decoded)
{
    query = escape(decoded, queryFragmentChars, false);
    queryDefined = true;
}

std::string URI::toString() const
{
    std::string result;
    if (schemeDefined) {
        result += escape(scheme, schemeChars);
        result += ':';
    }
    if (authority.hostDefined) {
        result += "//";
        result += authority.toString();
    } else if (schemeDefined && path.segments.size() >= 3 && path.segments[0].empty() &&
               path.segments[1].empty()) {
        // A path that begins "//" would read back as an authority.
        result += "//";
    }
    result += path.print(schemeDefined);
    if (queryDefined) {
        result += '?';
        // Escaping again would turn a stored "%20" into "%2520".
        result += query;
    }
    if (fragmentDefined) {
        result += '#';
        result += escape(fragment, queryFragmentChars);
    }
    return result;
}

std::ostream &operator<<(std::ostream &os, const URI &uri)
{
    return os << uri.toString();
}

URI URI::resolveReference(const URI &base, const URI &reference)
{
    URI target;
    if (reference.schemeDefined || reference.authority.hostDefined) {
        target.authority = reference.authority;
        target.path.segments = reference.path.segments;
        target.path.removeDotSegments();
        target.query = reference.query;
        target.queryDefined = reference.queryDefined;
    } else {
        if (reference.path.isEmpty()) {
            target.path.segments = base.path.segments;
            if (reference.queryDefined) {
                target.setQuery(reference.unescapedQuery());
            } else {
                target.query = base.query;
                target.queryDefined = base.queryDefined;
            }
        } else {
            if (reference.path.isAbsolute()) {
                target.path.segments = reference.path.segments;
            } else {
                if (base.authority.hostDefined && base.path.isEmpty()) {
                    target.path.segments.assign(2, std::string());
                } else {
                    target.path.segments = base.path.segments;
                }
                target.path.merge(reference.path);
            }
            target.path.removeDotSegments();
            target.query = reference.query;
            target.queryDefined = reference.queryDefined;
        }
        target.authority = base.authority;
    }
    // Without a scheme of its own the reference takes the base's, which counts as defined.
    target.scheme = reference.schemeDefined ? reference.scheme : base.scheme;
    target.schemeDefined = true;
    target.fragment = reference.fragment;
    target.fragmentDefined = reference.fragmentDefined;
    return target;
}

// Compares the parts as stored, the most significant first. Because the query is kept escaped,
// "%41" and "A" differ there.
int URI::compare(const URI &rhs) const
{
    if (int r = compareParts(schemeDefined, scheme, rhs.schemeDefined, rhs.scheme))
        return r;
    if (int r = authority.compare(rhs.authority))
        return r;
    if (int r = path.compare(rhs.path))
        return r;
    if (int r = compareParts(queryDefined, query, rhs.queryDefined, rhs.query))
        return r;
    return compareParts(fragmentDefined, fragment, rhs.fragmentDefined, rhs.fragment);
}

}  // namespace Ostrel
