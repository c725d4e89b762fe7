#include "ostrel/http/log_redaction.h"

#include <sstream>
#include <stdexcept>

namespace Ostrel {
namespace HTTP {

const std::string hiddenText("<hidden>");

namespace {
// A query goes into a request line only as text a query may hold, so a hidden value is first
// written escaped and shown as hiddenText once the log line is finished.
const std::string escapedHiddenText("%3Chidden%3E");
}  // namespace

std::string showHidden(std::string text)
{
    for (size_t at = text.find(escapedHiddenText); at != std::string::npos;
         at = text.find(escapedHiddenText, at + hiddenText.size()))
        text.replace(at, escapedHiddenText.size(), hiddenText);
    return text;
}

namespace {

std::string lowered(const std::string &text)
{
    std::string result(text);
    for (char &c : result)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return result;
}

bool containsAny(const std::string &text, std::initializer_list<const char *> needles)
{
    for (const char *needle : needles)
        if (text.find(needle) != std::string::npos)
            return true;
    return false;
}

void hideAuth(AuthParams &auth)
{
    if (auth.scheme.empty())
        return;
    // Whatever the scheme: Basic carries the password, Bearer the token, Digest a replayable answer.
    auth.base64 = hiddenText;
    auth.parameters.clear();
}

}  // namespace

bool isSecretHeader(const std::string &name)
{
    std::string n = lowered(name);
    return n == "authorization" || n == "proxy-authorization" || n == "cookie" ||
           n == "set-cookie" || n == "set-cookie2" || n == "x-encryption-key" ||
           containsAny(n, {"credential", "token", "secret", "password"});
}

bool isSecretQueryName(const std::string &name)
{
    std::string n = lowered(name);
    return n == "sig" || n == "code" || n == "pw" || n == "pass" ||
           containsAny(n, {"token", "credential", "signature", "secret", "password", "passwd",
                           "key", "auth", "assertion", "session"});
}

URI redactedForLog(const URI &uri)
{
    URI result(uri);
    if (result.authority.userinfoDefined)
        result.authority.userinfo = hiddenText;
    if (result.queryDefined && !result.query.empty()) {
        std::string query;
        size_t start = 0;
        while (start <= result.query.size()) {
            size_t end = result.query.find_first_of("&;", start);
            if (end == std::string::npos)
                end = result.query.size();
            std::string pair = result.query.substr(start, end - start);
            size_t eq = pair.find('=');
            if (eq != std::string::npos && isSecretQueryName(unescape(pair.substr(0, eq), true)))
                pair = pair.substr(0, eq + 1) + escapedHiddenText;
            query += pair;
            if (end < result.query.size())
                query += result.query[end];
            start = end + 1;
        }
        result.query = query;
    }
    return result;
}

EntityHeaders redactedForLog(const EntityHeaders &entity)
{
    EntityHeaders result(entity);
    for (auto &header : result.extension)
        if (isSecretHeader(header.first))
            header.second = hiddenText;
    return result;
}

Request redactedForLog(const Request &request)
{
    Request result(request);
    result.requestLine.uri = redactedForLog(request.requestLine.uri);
    hideAuth(result.request.authorization);
    hideAuth(result.request.proxyAuthorization);
    if (result.request.referer.isDefined())
        result.request.referer = redactedForLog(request.request.referer);
    result.entity = redactedForLog(request.entity);
    return result;
}

Response redactedForLog(const Response &response)
{
    Response result(response);
    // A Negotiate or NTLM challenge carries the peer's handshake token: the scheme and parameters
    // (realm, nonce) are shown, the token is not.
    for (ChallengeList *list :
         {&result.response.wwwAuthenticate, &result.response.proxyAuthenticate})
        for (AuthParams &challenge : *list)
            if (!challenge.base64.empty())
                challenge.base64 = hiddenText;
    if (result.response.location.isDefined())
        result.response.location = redactedForLog(response.response.location);
    result.entity = redactedForLog(response.entity);
    return result;
}

std::string headersForLog(const EntityHeaders &entity)
{
    std::ostringstream os;
    try {
        os << redactedForLog(entity);
    } catch (const std::invalid_argument &) {
        // A received value the writer refuses (a NUL from a quoted pair) is not shown.
        return "<unprintable>";
    }
    return os.str();
}

}  // namespace HTTP
}  // namespace Ostrel
