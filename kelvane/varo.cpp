#include "kelvane/varo.h"

#include <limits>

#include "ostrel/http/broker.h"
#include "ostrel/http/client.h"
#include "ostrel/log.h"
#include "ostrel/streams/buffered.h"

namespace Kelvane {

namespace {
// The calls write no lines of their own (the request logger shows every exchange); the logger is
// registered so that its level can be set like any other.
Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("kelvane:varo");
}  // namespace

namespace SSO {

SSOException::SSOException(const std::string &message) : m_message(message) {}
SSOException::~SSOException() noexcept {}

}  // namespace SSO

namespace VARO {

VAROException::VAROException(const std::string &message) : m_message(message) {}
VAROException::~VAROException() noexcept {}

// --- Requests ----------------------------------------------------------------------------------

std::string queryText(const QueryParameters &parameters)
{
    std::string result;
    for (QueryParameters::const_iterator it = parameters.begin(); it != parameters.end(); ++it) {
        if (it != parameters.begin())
            result += '&';
        result += Ostrel::escape(it->first, Ostrel::URI::queryStringChars, true);
        if (!it->second.empty()) {
            result += '=';
            result += Ostrel::escape(it->second, Ostrel::URI::queryStringChars, true);
        }
    }
    return result;
}

Ostrel::HTTP::Request buildRequest(const Ostrel::URI &base, const std::string &path,
                                   const QueryParameters &parameters, const std::string &method)
{
    Ostrel::HTTP::Request request;
    request.requestLine.method = method;
    Ostrel::URI &uri = request.requestLine.uri;
    uri = base;
    uri.path = path;
    uri.fragmentDefined = false;
    uri.fragment.clear();
    uri.query = queryText(parameters);
    uri.queryDefined = true;
    return request;
}

// --- Answers -----------------------------------------------------------------------------------

int checkStatus(const boost::shared_ptr<Ostrel::HTTP::ClientRequest> &request,
                std::initializer_list<int> accepted)
{
    request->ensureResponse();
    int status = request->response().status.status;
    for (int a : accepted)
        if (status == a)
            return status;
    OSTREL_THROW_EXCEPTION(Ostrel::HTTP::InvalidResponseException(std::string(), request));
}

std::string readReplyText(const boost::shared_ptr<Ostrel::HTTP::ClientRequest> &request,
                          size_t length, boost::shared_ptr<Ostrel::BufferedStream> *stream)
{
    Ostrel::Stream::ptr body = request->responseStream();
    if (!body)
        return std::string();
    Ostrel::BufferedStream::ptr buffered(new Ostrel::BufferedStream(body));
    buffered->partialReads(false);
    std::string text(length, '\0');
    size_t got = length ? buffered->read(&text[0], length) : 0;
    text.resize(got);
    if (stream)
        *stream = buffered;
    return text;
}

bool isErrorText(const std::string &text)
{
    static const char kError[] = "error";
    if (text.size() <= 4)
        return false;
    for (size_t i = 0; i < 5; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != kError[i])
            return false;
    }
    return true;
}

void checkErrorText(const std::string &text)
{
    if (isErrorText(text))
        OSTREL_THROW_EXCEPTION(VAROException(text));
}

// --- Numbers -----------------------------------------------------------------------------------

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The magnitude of the digits (saturated at limit), whether a minus sign came first, and the
// number of characters used (0 when there were no digits).
std::uint64_t scanDecimal(const std::string &text, std::uint64_t limit, bool &negative,
                          size_t &consumed)
{
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    size_t digitsStart = i;
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        unsigned digit = unsigned(text[i] - '0');
        if (value > (limit - digit) / 10)
            value = limit;
        else
            value = value * 10 + digit;
    }
    consumed = i == digitsStart ? 0 : i;
    if (i == digitsStart) {
        negative = false;
        return 0;
    }
    return value;
}

template <class T>
T signedPrefix(const std::string &text, size_t *consumed)
{
    bool negative;
    size_t used;
    // The magnitude of the most negative value is one more than that of the most positive one.
    std::uint64_t magnitude =
        scanDecimal(text, std::uint64_t(std::numeric_limits<T>::max()) + 1, negative, used);
    if (consumed)
        *consumed = used;
    const std::uint64_t max = std::uint64_t(std::numeric_limits<T>::max());
    if (negative)
        return magnitude > max ? std::numeric_limits<T>::min() : T(-T(magnitude));
    return magnitude > max ? std::numeric_limits<T>::max() : T(magnitude);
}

}  // namespace

std::int32_t decimalPrefixInt32(const std::string &text, size_t *consumed)
{
    return signedPrefix<std::int32_t>(text, consumed);
}

std::int64_t decimalPrefixInt64(const std::string &text, size_t *consumed)
{
    return signedPrefix<std::int64_t>(text, consumed);
}

std::uint64_t decimalPrefixUInt64(const std::string &text, size_t *consumed)
{
    bool negative;
    size_t used;
    std::uint64_t value =
        scanDecimal(text, std::numeric_limits<std::uint64_t>::max(), negative, used);
    if (consumed)
        *consumed = used;
    return negative ? std::uint64_t(0) - value : value;
}

}  // namespace VARO
}  // namespace Kelvane
