#pragma once
// Client of the account and configuration service: stateless calls, each one HTTP exchange through
// a request broker the caller owns, against the service's base URI. This header also holds what
// the calls share (request building, answer checks, the decimal prefix conversion) so that the
// other clients of the same service family build and check their exchanges the same way.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ostrel/exception.h"
#include "ostrel/http/http.h"

namespace Ostrel {
class BufferedStream;
class Stream;
namespace HTTP {
class ClientRequest;
class RequestBroker;
}  // namespace HTTP
}  // namespace Ostrel

namespace Kelvane {

namespace SSO {

// An OAuth error answer: "<error> DESCRIPTION: <error_description>".
struct SSOException : virtual Ostrel::Exception
{
    explicit SSOException(const std::string &message);
    ~SSOException() noexcept override;
    const char *what() const noexcept override { return m_message.c_str(); }
    const std::string &message() const { return m_message; }

private:
    std::string m_message;
};

}  // namespace SSO

namespace VARO {

// The service answered with an error text; the message is that text.
struct VAROException : virtual Ostrel::Exception
{
    explicit VAROException(const std::string &message);
    ~VAROException() noexcept override;
    const char *what() const noexcept override { return m_message.c_str(); }
    const std::string &message() const { return m_message; }

private:
    std::string m_message;
};

// --- What every call shares ----------------------------------------------------------------------

// Query parameters in the order they go out: by key without regard to ASCII case; equal keys keep
// the order in which they were added.
typedef std::multimap<std::string, std::string, Ostrel::HTTP::caseinsensitiveless> QueryParameters;

// Pairs joined by "&", each "key=value" percent-escaped, or the bare key when the value is empty.
std::string queryText(const QueryParameters &parameters);

// A request head for path (absolute) at the base URI's scheme and authority: the base's own path
// and query are replaced; the query is the parameters' text, marked defined.
Ostrel::HTTP::Request buildRequest(const Ostrel::URI &base, const std::string &path,
                                   const QueryParameters &parameters,
                                   const std::string &method = Ostrel::HTTP::GET);

// The status of the answer, after waiting for its head; a status outside accepted raises
// Ostrel::HTTP::InvalidResponseException with an empty message and the exchange.
int checkStatus(const boost::shared_ptr<Ostrel::HTTP::ClientRequest> &request,
                std::initializer_list<int> accepted = {200});

// The first length bytes of the response body (the whole body when shorter), read through a
// buffered layer without partial reads. With stream set, the buffered layer is handed back so that
// the caller can go on reading (or put the text back in front of it).
std::string readReplyText(const boost::shared_ptr<Ostrel::HTTP::ClientRequest> &request,
                          size_t length = 1024,
                          boost::shared_ptr<Ostrel::BufferedStream> *stream = nullptr);

// A reply text longer than 4 bytes whose first five bytes are "error" in any case.
bool isErrorText(const std::string &text);
// Raises VAROException with the whole text when isErrorText.
void checkErrorText(const std::string &text);

// Decimal prefix conversion: leading white space, one optional sign, then digits up to the first
// other character. No digits give 0; a value beyond the type's range gives its limit; for an
// unsigned type a minus sign negates the result modulo 2 to the power of the width. consumed, when
// given, receives the number of characters used.
std::int32_t decimalPrefixInt32(const std::string &text, size_t *consumed = nullptr);
std::int64_t decimalPrefixInt64(const std::string &text, size_t *consumed = nullptr);
std::uint64_t decimalPrefixUInt64(const std::string &text, size_t *consumed = nullptr);

}  // namespace VARO
}  // namespace Kelvane
