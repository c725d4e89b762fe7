#pragma once
// Generated machines that read HTTP response heads and trailers into the message model, the list
// parser, and the HTTP date parser.
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "ostrel/http/http.h"
#include "ostrel/ragel.h"

namespace Ostrel {
namespace HTTP {

// Base of the head parsers: every header the model knows is parsed by its own grammar into its
// field, and every header line is also read as text so that unknown headers, and known ones
// whose value breaks their grammar, end up in the entity block's extension map.
class Parser : public RagelParserWithStack
{
public:
    // A head larger than this is an error rather than a reason to keep buffering.
    static const size_t maxHeadSize = 1024 * 1024;

    void init() override;
    bool complete() const override;
    bool error() const override;

protected:
    explicit Parser(EntityHeaders *entity);

    const char *markPointer() const override;
    void shiftPointers(ptrdiff_t offset) override;

    // Runs the generated machine (startState and firstFinal are the derived machine's).
    void execMachine();
    virtual int firstFinal() const = 0;
    virtual void execGenerated() = 0;

    // Stores the current header's text from valueMark to end in the extension map.
    void storeGeneric(const char *end);
    void saveCommentOrQuoted(const char *begin, const char *end, std::string &out) const;
    void contentLengthDigit(char digit);
    // True when this Content-Length value contradicts one seen before.
    bool contentLengthConflicts();

    // Targets the actions aim at.
    std::string *m_string;
    StringSet *m_set;
    std::vector<std::string> *m_list;
    std::vector<ValueWithParameters> *m_valueWithParameters;
    StringMap *m_parameters;
    AuthParams *m_auth;
    ChallengeList *m_challengeList;
    unsigned long long *m_ulong;
    ETag *m_eTag;
    ProductAndCommentList *m_productAndComment;
    boost::posix_time::ptime *m_date;
    boost::posix_time::ptime *m_dateTarget;

    // Single-valued headers are read here and stored in their field only when the whole value
    // has matched its grammar.
    boost::posix_time::ptime m_scratchDate;
    unsigned long long m_scratchNumber;
    bool m_retryAfterIsDate;
    ContentRange m_scratchRange;
    URI m_scratchUri;

    std::string m_temp1;
    std::string m_temp2;
    std::string m_paramName;
    // The current header's name, where it stands in the input (kept there like the value, see
    // markPointer): copied only for a header that is stored as text.
    const char *m_nameMark;
    size_t m_nameLength;
    const char *valueMark;
    const char *m_commentMark;

    // Content-Length bookkeeping: the value being read, whether one was read before and which.
    unsigned long long m_contentLength;
    bool m_contentLengthOverflow;
    bool m_contentLengthSeen;
    unsigned long long m_contentLengthFirst;
    size_t m_headBytes;

    Version *m_ver;
    URI *m_uri;
    std::vector<std::string> *m_segments;
    URI::Authority *m_authority;
    GeneralHeaders *m_general;
    EntityHeaders *m_entity;
};

class ResponseParser : public Parser
{
public:
    explicit ResponseParser(Response &response);
    void init() override;

protected:
    void exec() override;
    int firstFinal() const override;
    void execGenerated() override;

private:
    Response *m_response;
};

class TrailerParser : public Parser
{
public:
    explicit TrailerParser(EntityHeaders &entity);
    void init() override;

protected:
    void exec() override;
    int firstFinal() const override;
    void execGenerated() override;
};

// One comma-separated list of tokens into a vector (when set) or a set.
class ListParser : public RagelParserWithStack
{
public:
    explicit ListParser(StringSet &set);
    explicit ListParser(std::vector<std::string> &list);

    void init() override;
    bool complete() const override;
    bool error() const override;

protected:
    void exec() override;

private:
    StringSet *m_set;
    std::vector<std::string> *m_list;
};

// The time an HTTP date names (RFC 7231 IMF-fixdate, RFC 850 or asctime form), or
// not-a-date-time when the text is no HTTP date.
boost::posix_time::ptime parseHttpDate(const char *str, size_t size);

}  // namespace HTTP
}  // namespace Ostrel
