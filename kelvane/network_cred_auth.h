#pragma once
// Sign-in with the credentials of the user's own organisation: the single-sign-on service tells how
// a partner subdomain signs in, and exchanges an authorization code or a SAML assertion for an
// access token. One exchange per call through the caller's request broker; nothing is kept.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace Ostrel {
class URI;
namespace HTTP {
struct Request;
class RequestBroker;
}  // namespace HTTP
}  // namespace Ostrel

namespace Kelvane {
namespace SSO {

// Client id and client secret of the OAuth client.
typedef std::pair<std::string, std::string> ClientCredentials;

// How a partner subdomain signs in. A member the answer lacks keeps the caller's value.
struct AuthType
{
    std::string type;
    std::string client_endpoint;
    std::string org_name;
    std::vector<std::string> channel;
    std::string partner_subdomain;
};

// The token the service issued. A member the answer lacks keeps the caller's value.
struct NetworkCredToken
{
    std::string access_token;
    std::string token_secret;
    std::string token_type;
    std::string username;
    std::int64_t user_id = 0;
    std::int64_t expires_in = 0;
};

// The sign-in set-up of the subdomain (GET "/config" with a form body). SSOException for an OAuth
// error or an answer of the wrong shape; Ostrel::HTTP::InvalidResponseException for a status
// other than 200 and 400 (404 from a service that knows only the older form), an empty answer or
// one that is no JSON.
void getAuthType(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker, const Ostrel::URI &service,
                 const ClientCredentials &client, const std::string &subdomain, AuthType &result);
// The same through the older form: GET "/<subdomain>/config" without a body.
void getAuthType_Old(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                     const Ostrel::URI &service, const ClientCredentials &client,
                     const std::string &subdomain, AuthType &result);
// POST "/<subdomain>/token" with an authorization code (and its redirect address) or, when
// useAuthorizationCode is false, a SAML 2.0 bearer assertion. Failures as for getAuthType; their
// texts never hold the code, the assertion or the answer.
void getNetworkCredToken(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                         const Ostrel::URI &service, const std::string &codeOrAssertion,
                         const ClientCredentials &client, const std::string &subdomain,
                         bool useAuthorizationCode, const std::string &redirectUri,
                         NetworkCredToken &result);

// The request URI for the service address: the address itself when it has a scheme and a host;
// otherwise the address read as an authority, over "http" for port 80 or 8080, else "https".
void setServerUri(Ostrel::HTTP::Request &request, const Ostrel::URI &service);

}  // namespace SSO
}  // namespace Kelvane
