// The authentication broker (Basic, Digest, Negotiate, NTLM) and the bearer-token broker.
#include "ostrel/http/broker_auth.h"

#include <memory>

#include <boost/bind/bind.hpp>

#include "ostrel/exception.h"
#include "ostrel/http/client.h"
#include "ostrel/http/digest.h"
#include "ostrel/http/negotiate.h"
#include "ostrel/string.h"
#include "ostrel/uri.h"
#include "platform/ascii.h"

namespace Ostrel {
namespace HTTP {

namespace {

bool answerable(const ChallengeList &list)
{
    for (const AuthParams &c : list)
        if (platform::equalsNoCase(c.scheme, "Basic") ||
            platform::equalsNoCase(c.scheme, "Digest") ||
            platform::equalsNoCase(c.scheme, "Negotiate") ||
            platform::equalsNoCase(c.scheme, "NTLM"))
            return true;
    return false;
}

const AuthParams *firstOfScheme(const ChallengeList &list, const std::string &scheme,
                                const std::string &realm)
{
    for (const AuthParams &c : list) {
        if (!platform::equalsNoCase(c.scheme, scheme.c_str()))
            continue;
        if (realm.empty())
            return &c;
        StringMap::const_iterator it = c.parameters.find("realm");
        if (it != c.parameters.end() && platform::equalsNoCase(it->second, realm.c_str()))
            return &c;
    }
    return nullptr;
}

// Whether the exchange went to a plain HTTP proxy, which gets the absolute URI in its request
// line; a direct exchange (and one through a CONNECT tunnel) gets only path and query.
bool sentToProxy(const ClientRequest::ptr &request)
{
    const Request &head = request->request();
    return head.requestLine.method == CONNECT || head.requestLine.uri.schemeDefined;
}

// The URI of the request line the exchange sent, or none (no exchange yet, or a CONNECT, whose
// authority form is no URI text).
const URI *requestLineUri(const ClientRequest::ptr &request)
{
    if (!request || request->request().requestLine.method == CONNECT)
        return nullptr;
    return &request->request().requestLine.uri;
}

// What one side (server or proxy) keeps during one request operation.
struct Side
{
    size_t attempts = 0;
    std::unique_ptr<NegotiateAuth> negotiate;
};

enum class Outcome { Send, GiveUp, Continue };

// Carries out the scheme the callback named, on one authorization value. Returns false when the
// scheme needs a challenge the answer does not hold, so there is nothing to answer with. A Digest
// answer covers the URI as the request line carries it (digestUri), which the server compares
// with its own request line: origin form on a direct connection, absolute to a plain proxy.
bool applyScheme(const std::string &scheme, const std::string &realm, const std::string &username,
                 const std::string &password, const ChallengeList *challenges,
                 AuthParams &authorization, std::unique_ptr<NegotiateAuth> &negotiate,
                 const URI &uri, const std::string &method, const URI *digestUri)
{
    static const ChallengeList none;
    const ChallengeList &list = challenges ? *challenges : none;
    if (scheme == "Negotiate" || scheme == "NTLM") {
        const AuthParams *challenge = firstOfScheme(list, scheme, std::string());
        if (!challenge)
            return false;
        negotiate.reset(new NegotiateAuth(username, password));
        negotiate->authorize(*challenge, authorization, uri);
    } else if (platform::equalsNoCase(scheme, "Basic")) {
        BasicAuth::authorize(authorization, username, password);
    } else if (platform::equalsNoCase(scheme, "Digest")) {
        const AuthParams *challenge = firstOfScheme(list, "Digest", realm);
        if (!challenge)
            return false;
        DigestAuth::authorize(*challenge, authorization, digestUri ? *digestUri : uri, method,
                              username, password);
    }
    // Any other scheme: nothing is written and the request goes again as it was.
    return true;
}

}  // namespace

AuthRequestBroker::AuthRequestBroker(RequestBroker::ptr parent, GetCredentialsDg getCredentials,
                                     GetCredentialsDg getProxyCredentials)
    : RequestBrokerFilter(parent), m_getCredentials(getCredentials),
      m_getProxyCredentials(getProxyCredentials)
{}

AuthRequestBroker::~AuthRequestBroker() {}

ClientRequest::ptr AuthRequestBroker::request(Request &requestHeaders, bool forceNewConnection,
                                              BodyCallback bodyDg)
{
    const URI uri = requestHeaders.requestLine.uri;
    const std::string method = requestHeaders.requestLine.method;
    // A CONNECT goes to the proxy: there is no origin server to hand server credentials to.
    const bool toProxyOnly = method == CONNECT;
    AuthParams &authorization = requestHeaders.request.authorization;
    AuthParams &proxyAuthorization = requestHeaders.request.proxyAuthorization;

    ClientRequest::ptr prior;
    std::string scheme, realm, username, password;
    Side server, proxy;

    for (;;) {
        const int status = prior ? prior->response().status.status : 0;
        bool send = false;

        // A handshake in progress goes on while the peer answers with a token of its scheme.
        if (proxy.negotiate) {
            const AuthParams *challenge =
                firstOfScheme(prior->response().response.proxyAuthenticate, scheme, std::string());
            if (!challenge || !proxy.negotiate->authorize(*challenge, proxyAuthorization, uri))
                proxy.negotiate.reset();
        }
        if (server.negotiate) {
            const AuthParams *challenge =
                firstOfScheme(prior->response().response.wwwAuthenticate, scheme, std::string());
            if (challenge && server.negotiate->authorize(*challenge, authorization, uri))
                send = true;
            else
                server.negotiate.reset();
        }
        if (!send && proxy.negotiate)
            send = true;

        if (!send && status != 407) {
            bool given = false;
            if (m_getCredentials && !toProxyOnly) {
                given = m_getCredentials(uri, prior, scheme, realm, username, password,
                                         server.attempts);
                ++server.attempts;
            }
            if (given) {
                const ChallengeList *list =
                    prior ? &prior->response().response.wwwAuthenticate : nullptr;
                if (!applyScheme(scheme, realm, username, password, list, authorization,
                                 server.negotiate, uri, method, requestLineUri(prior)) &&
                    prior)
                    return prior;
                if (prior)
                    send = true;
            } else if (prior) {
                return prior;
            }
        }
        if (!send) {
            bool given = false;
            if (m_getProxyCredentials) {
                given = m_getProxyCredentials(uri, prior, scheme, realm, username, password,
                                              proxy.attempts);
                ++proxy.attempts;
            }
            if (given) {
                const ChallengeList *list =
                    prior ? &prior->response().response.proxyAuthenticate : nullptr;
                if (!applyScheme(scheme, realm, username, password, list, proxyAuthorization,
                                 proxy.negotiate, uri, method, requestLineUri(prior)) &&
                    prior)
                    return prior;
            } else if (status == 407) {
                return prior;
            }
        }

        if (prior) {
            prior->finish();
        } else {
            server.attempts = 1;
            proxy.attempts = 1;
        }
        prior = parent()->request(requestHeaders, forceNewConnection, bodyDg);

        const Response &response = prior->response();
        const int answer = response.status.status;
        // A 401 comes from the origin, a 407 from a proxy. A 407 from anything that is not a proxy
        // (an origin server directly or through a tunnel) is a request for the proxy's password by
        // someone who must not get it; a 401 to a CONNECT would hand server credentials to the
        // proxy. Neither is answered.
        if (answer == 401 && !toProxyOnly && answerable(response.response.wwwAuthenticate))
            continue;
        if (answer == 407 && sentToProxy(prior) && answerable(response.response.proxyAuthenticate))
            continue;
        return prior;
    }
}

namespace BasicAuth {

void authorize(AuthParams &authorization, const std::string &username, const std::string &password)
{
    authorization.scheme = "Basic";
    authorization.base64 = base64encode(username + ":" + password);
    authorization.parameters.clear();
}

}  // namespace BasicAuth

namespace OAuth2 {

void authorize(Request &request, const std::string &token)
{
    request.request.authorization.scheme = "Bearer";
    request.request.authorization.base64 = base64encode(token);
    request.request.authorization.parameters.clear();
}

void authorizeDg(ClientRequest::ptr request, const std::string &token,
                 HTTP::RequestBroker::BodyCallback bodyDg)
{
    authorize(request->request(), token);
    if (bodyDg)
        bodyDg(request);
    else
        request->doRequest();
}

RequestBroker::RequestBroker(HTTP::RequestBroker::ptr parent, GetCredentialsDg getCredentials)
    : RequestBrokerFilter(parent), m_getCredentials(getCredentials)
{}

RequestBroker::~RequestBroker() {}

ClientRequest::ptr RequestBroker::request(Request &requestHeaders, bool forceNewConnection,
                                          BodyCallback bodyDg)
{
    const URI uri = requestHeaders.requestLine.uri;
    ClientRequest::ptr prior;
    std::string token;
    size_t attempts = 0;
    for (;;) {
        BodyCallback body = bodyDg;
        if (m_getCredentials(uri, prior, token, attempts)) {
            body = boost::bind(&authorizeDg, boost::placeholders::_1, token, bodyDg);
            if (prior)
                prior->finish();
        } else if (prior) {
            return prior;
        }
        prior = parent()->request(requestHeaders, forceNewConnection, body);
        const Response &response = prior->response();
        bool bearer = false;
        for (const AuthParams &c : response.response.wwwAuthenticate)
            bearer = bearer || platform::equalsNoCase(c.scheme, "Bearer");
        if (response.status.status != 401 || !bearer)
            return prior;
        ++attempts;
    }
}

}  // namespace OAuth2

}  // namespace HTTP
}  // namespace Ostrel
