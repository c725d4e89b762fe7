#pragma once
// Copies of message heads fit for a log line: credentials, cookies, keys and the secret parts of
// query strings (tokens, signatures, codes) are replaced by "<hidden>".
#include <string>

#include "ostrel/http/http.h"

namespace Ostrel {
namespace HTTP {

extern const std::string hiddenText;

// Whether a header (by name, any case) or a query parameter carries a secret.
bool isSecretHeader(const std::string &name);
bool isSecretQueryName(const std::string &name);

// The URI with its user information and secret query values hidden. Hidden query values stay
// escaped until showHidden is applied to the finished log text.
std::string showHidden(std::string text);
URI redactedForLog(const URI &uri);
Request redactedForLog(const Request &request);
Response redactedForLog(const Response &response);
EntityHeaders redactedForLog(const EntityHeaders &entity);
// The header lines of a trailer or part header block, hidden as above, on one line each.
std::string headersForLog(const EntityHeaders &entity);

}  // namespace HTTP
}  // namespace Ostrel
