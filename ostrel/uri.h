#pragma once
// Parsed URI references (RFC 3986). Components are kept decoded, except the query, which stays as
// written because its separators mean something only before decoding.
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "ostrel/ragel.h"

namespace Ostrel {

// Percent-encoding: bytes in `allowed` are copied, a space becomes "+" when spaceAsPlus, every
// other byte becomes "%XX".
std::string escape(const std::string &str, const std::string &allowed, bool spaceAsPlus = false);
std::string escapeComponent(const std::string &str);
// Decodes "%XX" (and "+" when plusAsSpace); a bad escape raises std::invalid_argument("str").
std::string unescape(const std::string &str, bool plusAsSpace = false);
std::string unescapeComponent(const std::string &str);

class URI
{
public:
    // The characters each component leaves unescaped when printed.
    static const std::string unreservedChars;
    static const std::string schemeChars;
    static const std::string userinfoChars;
    static const std::string hostChars;
    static const std::string pathSegmentChars;
    static const std::string pathSegmentNoColonChars;
    static const std::string queryFragmentChars;
    static const std::string queryStringChars;

    struct Authority
    {
        Authority();
        Authority &operator=(const std::string &authority);
        void reset();
        int compare(const Authority &rhs) const;
        std::string toString() const;

        std::string userinfo;
        std::string host;
        int port;
        bool userinfoDefined;
        bool hostDefined;
        bool portDefined;
    };

    struct Path
    {
        explicit Path(URI *owner = nullptr);
        Path(const Path &copy);
        Path &operator=(const Path &copy);
        Path &operator=(const std::string &path);
        Path &operator=(const char *path) { return *this = std::string(path); }

        bool isEmpty() const;
        bool isAbsolute() const;
        void append(const std::string &segment);
        void removeDotSegments();
        void merge(const Path &rhs);
        int compare(const Path &rhs) const;
        std::string toString() const;

        std::vector<std::string> segments;

    private:
        friend class URI;
        std::string print(bool schemeDefined) const;
        URI *m_uri;
    };

    // Decoded query parameters, ordered by name; equal names keep their insertion order.
    struct QueryString : public std::multimap<std::string, std::string>
    {
        QueryString() {}
        explicit QueryString(const std::string &str) { *this = str; }
        QueryString &operator=(const std::string &str);
        std::string toString() const;
        // The text of any sequence of name/value pairs in its own order: the pairs joined by
        // "&", each "name=value" escaped with queryStringChars (space as "+"), or the bare name
        // when the value is empty. Callers whose peers want another order keep the pairs in it.
        template <class Pairs>
        static std::string toString(const Pairs &pairs)
        {
            std::string result;
            bool first = true;
            for (const auto &pair : pairs) {
                if (!first)
                    result += '&';
                first = false;
                result += escape(pair.first, queryStringChars, true);
                if (!pair.second.empty()) {
                    result += '=';
                    result += escape(pair.second, queryStringChars, true);
                }
            }
            return result;
        }
        // The value of name: inserted empty when missing; other entries of the name are dropped.
        std::string &operator[](const std::string &name);
    };

    URI();
    URI(const std::string &uri);
    URI(const char *uri);
    URI(const URI &uri);
    URI &operator=(const std::string &uri);
    URI &operator=(const char *uri) { return *this = std::string(uri); }
    URI &operator=(const URI &uri);

    void reset();
    bool isDefined() const;
    std::string toString() const;
    std::string unescapedQuery() const;
    void setQuery(const QueryString &queryString);
    void setQuery(const std::string &decoded);

    static URI resolveReference(const URI &base, const URI &reference);
    int compare(const URI &rhs) const;
    bool operator==(const URI &rhs) const { return compare(rhs) == 0; }
    bool operator!=(const URI &rhs) const { return compare(rhs) != 0; }
    bool operator<(const URI &rhs) const { return compare(rhs) < 0; }

    Authority authority;
    Path path;
    std::string scheme;
    std::string query;
    std::string fragment;
    bool schemeDefined;
    bool queryDefined;
    bool fragmentDefined;
};

std::ostream &operator<<(std::ostream &os, const URI &uri);
std::ostream &operator<<(std::ostream &os, const URI::Authority &authority);
std::ostream &operator<<(std::ostream &os, const URI::Path &path);

// The generated machines; each fills the record it was made for.
class URIParser : public RagelParser
{
public:
    explicit URIParser(URI &uri);
    void init() override;
    bool finished() const override { return false; }
    bool complete() const override;
    bool error() const override;

protected:
    void exec() override;

private:
    URI *m_uri;
    std::vector<std::string> *m_segments;
    URI::Authority *m_authority;
};

class URIAuthorityParser : public RagelParser
{
public:
    explicit URIAuthorityParser(URI::Authority &authority);
    void init() override;
    bool finished() const override { return false; }
    bool complete() const override;
    bool error() const override;

protected:
    void exec() override;

private:
    URI::Authority *m_authority;
};

class URIPathParser : public RagelParser
{
public:
    explicit URIPathParser(std::vector<std::string> &segments);
    void init() override;
    bool finished() const override { return false; }
    bool complete() const override;
    bool error() const override;

protected:
    void exec() override;

private:
    std::vector<std::string> *m_segments;
};

class QueryStringParser : public RagelParser
{
public:
    explicit QueryStringParser(URI::QueryString &queryString);
    void init() override;
    bool finished() const override { return false; }
    bool complete() const override;
    bool error() const override;

protected:
    void exec() override;

private:
    URI::QueryString *m_queryString;
    URI::QueryString::iterator m_entry;
};

}  // namespace Ostrel
