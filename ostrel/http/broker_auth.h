#pragma once
// The request brokers that authenticate: AuthRequestBroker answers the server's 401 and the
// proxy's 407 challenges (Basic, Digest, Negotiate, NTLM) with credentials the application hands
// out through two callbacks; OAuth2::RequestBroker puts a bearer token on every request.
#include <cstddef>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrel/http/broker.h"
#include "ostrel/http/http.h"

namespace Ostrel {
namespace HTTP {

class AuthRequestBroker : public RequestBrokerFilter
{
public:
    typedef boost::shared_ptr<AuthRequestBroker> ptr;
    // (request URI, the exchange whose answer holds the challenges or none before the first
    // sending, scheme, realm, user name, password, how often this callback was asked before in
    // this request) -> whether credentials were given. The four strings keep their values between
    // the calls of one request and are shared by both callbacks.
    typedef boost::function<bool(const URI &uri, boost::shared_ptr<ClientRequest> priorRequest,
                                 std::string &scheme, std::string &realm, std::string &username,
                                 std::string &password, size_t attempts)>
        GetCredentialsDg;

    AuthRequestBroker(RequestBroker::ptr parent, GetCredentialsDg getCredentials,
                      GetCredentialsDg getProxyCredentials);
    ~AuthRequestBroker() override;

    // The Authorization and Proxy-Authorization values written during the exchange stay in the
    // caller's head. A 401 is answered only for requests to an origin (not a CONNECT), a 407 only
    // when the exchange went to a proxy.
    boost::shared_ptr<ClientRequest> request(Request &requestHeaders,
                                             bool forceNewConnection = false,
                                             BodyCallback bodyDg = BodyCallback()) override;

private:
    GetCredentialsDg m_getCredentials;
    GetCredentialsDg m_getProxyCredentials;
};

namespace BasicAuth {
// Scheme "Basic", the base64 of "username:password" (bytes as given), no parameters.
void authorize(AuthParams &authorization, const std::string &username, const std::string &password);
}  // namespace BasicAuth

namespace OAuth2 {

class RequestBroker : public RequestBrokerFilter
{
public:
    typedef boost::shared_ptr<RequestBroker> ptr;
    // (request URI, the exchange whose 401 asks for a token or none, token, attempts) -> whether
    // a token was given.
    typedef boost::function<bool(const URI &uri, boost::shared_ptr<ClientRequest> priorRequest,
                                 std::string &token, size_t attempts)>
        GetCredentialsDg;

    RequestBroker(HTTP::RequestBroker::ptr parent, GetCredentialsDg getCredentials);
    ~RequestBroker() override;

    // The token goes on the exchange's own copy of the head; the caller's head is never changed.
    boost::shared_ptr<ClientRequest> request(Request &requestHeaders,
                                             bool forceNewConnection = false,
                                             BodyCallback bodyDg = BodyCallback()) override;

private:
    GetCredentialsDg m_getCredentials;
};

// Scheme "Bearer" with the base64 of the token text, no parameters.
void authorize(Request &request, const std::string &token);
// The body callback that writes the token on the exchange's head first, then runs bodyDg (or
// sends the bodiless head).
void authorizeDg(boost::shared_ptr<ClientRequest> request, const std::string &token,
                 HTTP::RequestBroker::BodyCallback bodyDg);

}  // namespace OAuth2

}  // namespace HTTP
}  // namespace Ostrel
