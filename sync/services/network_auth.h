#pragma once
// Sign-in through the user's organisation: the single-sign-on server tells how a subdomain signs
// in ("horizon" or "ldap"), and trades a SAML assertion or a browser sign-in's authorization code
// for an access token. AuthClient speaks to that server; NetworkAuthHelper keeps one engine's
// sign-in state and decides which proof to get.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "kelvane/network_cred_auth.h"
#include "kelvane/varo.h"
#include "ostrel/uri.h"
#include "sync/services/broker_source.h"
#include "sync/services/notifications.h"

namespace Sync {

class AuthClient
{
public:
    typedef std::shared_ptr<AuthClient> ptr;

    static const char *clientId() { return "bbc_uodjj"; }
    // This installation's client secret (never logged or listed). Empty until set.
    static void setClientSecret(const std::string &secret);
    static std::string clientSecret();

    // Chains from the engine's connection manager.
    explicit AuthClient(boost::shared_ptr<ConnectionManager> manager);
    explicit AuthClient(BrokerSource source);
    ~AuthClient();

    void reconnect();
    void getAuthType(const std::string &subdomain, Kelvane::SSO::AuthType &out);
    void getFedIdAccessToken(const std::string &subdomain, bool isAuthorizationCode,
                             const std::string &codeOrAssertion, const std::string &redirectUri,
                             Kelvane::SSO::NetworkCredToken &out);
    bool requestAuthorizationCode(const std::string &userName, const std::string &password,
                                  const std::string &partnerId,
                                  std::set<Kelvane::VARO::PartnerDefinition> &partners,
                                  std::string &code);
    std::string requestAccessToken(const std::string &code);

    const Ostrel::URI &server() const { return m_server; }

private:
    Kelvane::SSO::ClientCredentials credentials() const;

    BrokerSource m_source;
    std::vector<Ostrel::HTTP::ConnectionCache::ptr> m_openCaches;
    Ostrel::HTTP::RequestBroker::ptr m_broker;
    Ostrel::URI m_server;
};

class NetworkAuthHelper
{
public:
    // Takes the sign-in address, returns what the browser sign-in delivered back to the program:
    // the redirect address (or its query) carrying "code" and "state".
    typedef std::function<std::string(const std::string &signInAddress)> WebAuthCallback;
    // The proxies to try for an address, in order (an empty URI: direct). Without one set, the
    // proxy settings are asked, with their proxy password.
    typedef std::function<std::vector<Ostrel::URI>(const Ostrel::URI &)> ProxyLookup;

    NetworkAuthHelper();

    void setAuthClient(AuthClient::ptr client) { m_authClient = client; }
    void setSubdomain(const std::string &subdomain) { m_subdomain = subdomain; }
    void setUrlScheme(const std::string &scheme) { m_urlScheme = scheme; }
    void setWebAuthCallback(WebAuthCallback callback) { m_webAuthCallback = callback; }
    void setProxyLookup(ProxyLookup lookup, const std::string &proxyPassword = std::string())
    {
        m_proxyLookup = lookup;
        m_proxyPassword = proxyPassword;
    }

    Notification getAuthTypeAndToken();
    Notification webAuth();
    bool getHorizonSaml(const std::string &clientEndpoint, const std::string &orgName);
    void reset();

    // Checks a browser sign-in's answer against the attempt under way and ends the attempt:
    // true with the code only when the answer carries the attempt's state. Every later answer
    // for the same attempt is refused.
    bool acceptAuthorizationResponse(const std::string &response, std::string &code);

    const std::string &userName() const { return m_userName; }
    std::int64_t userId() const { return m_userId; }
    const std::string &subdomain() const { return m_subdomain; }
    const Kelvane::SSO::AuthType &authType() const { return m_authType; }
    const Kelvane::SSO::NetworkCredToken &token() const { return m_token; }

private:
    Notification finishSignIn(const std::string &where, const std::string &fallbackName);

    AuthClient::ptr m_authClient;
    std::string m_subdomain;
    std::string m_urlScheme;
    Kelvane::SSO::AuthType m_authType;
    Kelvane::SSO::NetworkCredToken m_token;
    std::string m_userName;
    std::int64_t m_userId = 0;
    WebAuthCallback m_webAuthCallback;
    bool m_horizonInitialised = false;
    std::string m_samlAssertion;
    ProxyLookup m_proxyLookup;
    std::string m_proxyPassword;
    std::string m_pendingState;
};

// A sign-in outcome record: type and message, everything else empty.
Notification authResult(Notification::ChangeType type, const std::string &message);

}  // namespace Sync
