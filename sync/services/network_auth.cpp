/*
 * Signs a user in through an organisation's subdomain and ends with an access token.
 * NetworkAuthHelper asks the server, through AuthClient, how the subdomain signs in, then obtains
 * either a SAML assertion or an authorization code from a browser, and trades that proof for the
 * token. The browser route is tied together by m_pendingState, which is created for one attempt
 * and used up by the first answer checked. Refusals come back as Notification values, whereas
 * exceptions from the server calls pass to the caller. An AuthClient and a subdomain must be set
 * before a sign-in starts.
 */
#include "sync/services/network_auth.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>

#include <openssl/crypto.h>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/http/client.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "sync/services/file_metadata.h"
#include "platform/horizon.h"
#include "sync/services/horizon_sso.h"
#include "sync/services/proxy_settings.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:auth");

// Read when an AuthClient is constructed; a later change reaches only clients created after it.
Ostrel::ConfigVar<std::string>::ptr g_authHost =
    Ostrel::Config::lookup("kivo.authhost", std::string(), "Auth server URI");
// Used by webAuth when the token carries no user name.
Ostrel::ConfigVar<std::string>::ptr g_webAuthUserName = Ostrel::Config::lookup(
    "kivo.webauthusername", std::string(),
    "Username of user authenticating through webauth. Remove after Varo has been fixed to return "
    "the username");

// Kept out of the registry of settings, so that no listing of the settings shows it.
std::mutex g_secretMutex;
std::string g_clientSecret;

// The RFC 3986 unreserved characters.
const std::string kUnreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// Keeps characters such as "&", "=" and "/" inside a value from being read as part of the address
// around it.
std::string escapeUnreserved(const std::string &text)
{
    return Ostrel::escape(text, kUnreserved);
}

// 128 random bits as hexadecimal text: the state of one browser sign-in.
std::string newState()
{
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may be interrupted by a signal or deliver fewer bytes than asked, so the loop goes
    // on until all 16 are there. Any other error throws, and no sign-in starts with a weak state.
    while (got < sizeof bytes) {
        ssize_t r = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("No random bytes for the sign-in state");
        }
        got += static_cast<size_t>(r);
    }
    return Ostrel::hexstringFromData(bytes, sizeof bytes);
}

bool sameText(const std::string &a, const std::string &b)
{
    // The sizes are compared first because CRYPTO_memcmp reads the same length from both. Its
    // running time does not depend on where the texts differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Notification authResult(Notification::ChangeType type, const std::string &message)
{
    return Notification(type, 0, message);
}

// --- AuthClient ------------------------------------------------------------------------------

void AuthClient::setClientSecret(const std::string &secret)
{
    std::lock_guard<std::mutex> lock(g_secretMutex);
    g_clientSecret = secret;
}

std::string AuthClient::clientSecret()
{
    std::lock_guard<std::mutex> lock(g_secretMutex);
    return g_clientSecret;
}

AuthClient::AuthClient(BrokerSource source)
    : m_source(std::move(source)), m_server(toServiceUri(g_authHost->value()))
{
    // Comes after m_source is initialised, since the first chain is taken from it.
    reconnect();
}

AuthClient::AuthClient(boost::shared_ptr<ConnectionManager> manager)
    : AuthClient(brokerSource(manager))
{}

AuthClient::~AuthClient() { abortConnections(m_openCaches); }

// Replaces the broker and the caches together, because both belong to one chain. The caches are
// remembered only so that this method and the destructor can abort their connections.
void AuthClient::reconnect()
{
    abortConnections(m_openCaches);
    BrokerChain chain = m_source();
    m_broker = chain.broker;
    m_openCaches = chain.caches;
}

Kelvane::SSO::ClientCredentials AuthClient::credentials() const
{
    // Built for each request, so a secret set after construction is picked up by the next call.
    return Kelvane::SSO::ClientCredentials(clientId(), clientSecret());
}

// Tries the current form of the question first. Only an invalid response with status 404 leads to
// the older form, on a fresh chain; a failure without a request attached, or with another status,
// is thrown on.
void AuthClient::getAuthType(const std::string &subdomain, Kelvane::SSO::AuthType &out)
{
    try {
        Kelvane::SSO::getAuthType(m_broker, m_server, credentials(), subdomain, out);
    } catch (const Ostrel::HTTP::InvalidResponseException &e) {
        boost::shared_ptr<Ostrel::HTTP::ClientRequest> request = e.request();
        if (!request || request->response().status.status != 404)
            throw;
        // A server that knows only the older form of the question.
        reconnect();
        Kelvane::SSO::getAuthType_Old(m_broker, m_server, credentials(), subdomain, out);
    }
}

// Serves both proofs. getAuthTypeAndToken passes false with a base64 SAML assertion and an empty
// redirect; webAuth passes true with the code and the redirect address that was used to obtain it.
void AuthClient::getFedIdAccessToken(const std::string &subdomain, bool isAuthorizationCode,
                                     const std::string &codeOrAssertion,
                                     const std::string &redirectUri,
                                     Kelvane::SSO::NetworkCredToken &out)
{
    Kelvane::SSO::getNetworkCredToken(m_broker, m_server, codeOrAssertion, credentials(),
                                      subdomain, isAuthorizationCode, redirectUri, out);
}

bool AuthClient::requestAuthorizationCode(const std::string &userName, const std::string &password,
                                          const std::string &partnerId,
                                          std::set<Kelvane::VARO::PartnerDefinition> &partners,
                                          std::string &code)
{
    return Kelvane::VARO::getAuthorizationCode(m_broker, m_server, userName, password, clientId(),
                                               partnerId, partners, code);
}

std::string AuthClient::requestAccessToken(const std::string &code)
{
    return Kelvane::VARO::getAccessToken(m_broker, m_server, clientId(), clientSecret(), code);
}

// --- NetworkAuthHelper -------------------------------------------------------------------------

NetworkAuthHelper::NetworkAuthHelper() = default;

// Prepares for a new attempt but leaves the subdomain, m_userName and m_userId alone. Clearing the
// pending state means that an answer to an earlier browser sign-in is refused from here on.
void NetworkAuthHelper::reset()
{
    m_authType.type.clear();
    m_authType.client_endpoint.clear();
    m_authType.org_name.clear();
    m_authType.channel.clear();
    m_authType.partner_subdomain.clear();
    m_token.access_token.clear();
    m_token.token_secret.clear();
    m_token.token_type.clear();
    m_pendingState.clear();
}

// Chooses the proof from the server's answer. "horizon" tries SAML first and goes to the browser
// only when no assertion could be had and the "web" channel is offered; "ldap" has the browser
// alone; other types are refused. An empty subdomain returns before reset, so the results of an
// earlier sign-in are kept.
Notification NetworkAuthHelper::getAuthTypeAndToken()
{
    if (m_subdomain.empty())
        return authResult(Notification::ACCOUNT_ERROR_PERM, "invalid_subdomain");
    reset();
    m_authClient->getAuthType(m_subdomain, m_authType);
    OSTREL_LOG_VERBOSE(g_log) << "Authentication type for subdomain " << m_subdomain << " is "
                              << m_authType.type;
    if (m_authType.type != "horizon" && m_authType.type != "ldap")
        return authResult(Notification::ACCOUNT_ERROR_PERM, "fedid_not_enabled");
    bool web = false;
    for (const std::string &channel : m_authType.channel)
        web |= channel == "web";
    if (m_authType.type == "ldap") {
        if (web)
            return webAuth();
        return authResult(Notification::ACCOUNT_ERROR_PERM, "fedid_not_enabled");
    }
    if (getHorizonSaml(m_authType.client_endpoint, m_authType.org_name)) {
        std::string encoded = Ostrel::base64encode(m_samlAssertion);
        m_authClient->getFedIdAccessToken(m_subdomain, false, encoded, std::string(), m_token);
        encoded.assign(encoded.size(), '\0');
        // An assertion that yields no token ends the sign-in here; the browser is not tried after
        // it.
        if (m_token.access_token.empty()) {
            OSTREL_LOG_ERROR(g_log) << "NetworkAuthHelper::getAuthTypeAndToken: "
                                       "getFedIdAccessToken return nothing for subdomain: "
                                    << m_subdomain;
            return authResult(Notification::UNEXPECTED_ERROR, "No token returned");
        }
        // The token's name comes first, then the account found in the assertion. When neither
        // gives one, m_userName keeps its earlier value.
        if (!m_token.username.empty()) {
            m_userName = m_token.username;
        } else {
            OSTREL_LOG_ERROR(g_log) << "Can't get username from Auth Server";
            std::string account;
            if (GetUserAccountFromSAML(m_samlAssertion, account))
                m_userName = account;
        }
        // Zero means the server sent no id, so it does not overwrite one already known.
        if (m_token.user_id != 0)
            m_userId = m_token.user_id;
        return Notification();
    }
    if (web)
        return webAuth();
    return authResult(Notification::ACCOUNT_ERROR_PERM, "invalid_saml");
}

// Runs one browser sign-in from start to finish: build the address, let the callback deliver the
// answer, check it, trade the code. Without a callback the response stays empty and the result is
// "web_auth_failure".
Notification NetworkAuthHelper::webAuth()
{
    std::string base = m_authClient->server().toString();
    // This same text goes into the sign-in address and later into the token request, as OAuth
    // requires the two to match. It holds a "?" and "=" of its own, so it is escaped as a whole
    // inside the address.
    std::string redirect = base + "/oauth/client_redirect_helper?redirect_uri=" + m_urlScheme + "://";
    // The state ties the code that comes back to this attempt: a code from another sign-in (one
    // that a page or another program pushes at the client's URL scheme) is refused.
    m_pendingState = newState();
    std::string address = base + "/" + escapeUnreserved(m_subdomain) +
                          "/authorize?response_type=code&client_id=" +
                          escapeUnreserved(AuthClient::clientId()) +
                          "&redirect_uri=" + escapeUnreserved(redirect) +
                          "&state=" + m_pendingState;
    std::string response;
    // An OperationAbortedException means the user's sign-in was called off and becomes a CANCEL
    // result; other exceptions travel on. Both paths drop the state, so an answer arriving late
    // finds no attempt to match.
    if (m_webAuthCallback) {
        try {
            response = m_webAuthCallback(address);
        } catch (const Ostrel::OperationAbortedException &) {
            m_pendingState.clear();
            return authResult(Notification::CANCEL, "fedid_auth_cancel");
        } catch (...) {
            m_pendingState.clear();
            throw;
        }
    }
    std::string code;
    // The order matters: an empty response is never parsed, and a code is looked at only after its
    // state has matched. A matching answer with an empty code still fails.
    if (response.empty() || !acceptAuthorizationResponse(response, code) || code.empty()) {
        m_pendingState.clear();
        return authResult(Notification::ACCOUNT_ERROR_PERM, "web_auth_failure");
    }
    m_authClient->getFedIdAccessToken(m_subdomain, true, code, redirect, m_token);
    code.assign(code.size(), '\0');
    if (m_token.access_token.empty()) {
        OSTREL_LOG_ERROR(g_log)
            << "NetworkAuthHelper::webAuth: getFedIdAccessToken return nothing for subdomain: "
            << m_subdomain;
        return authResult(Notification::UNEXPECTED_ERROR, "No token returned");
    }
    if (!m_token.username.empty()) {
        m_userName = m_token.username;
    } else {
        OSTREL_LOG_ERROR(g_log) << "Can't get username from Auth Server";
        // Without a name from the server, userName() returns the configured one or this fixed
        // phrase, so callers cannot rely on it being an account name.
        std::string configured = g_webAuthUserName->value();
        m_userName = configured.empty() ? std::string("Using your corporate network credentials")
                                        : configured;
    }
    if (m_token.user_id != 0)
        m_userId = m_token.user_id;
    return Notification();
}

// Takes a full address or a bare query. "x?code=abc&state=S#top" is cut to "code=abc&state=S" and
// accepted when S is the pending state. With "code=a&code=b&state=S" two codes are counted and the
// answer is refused. On refusal the caller's code is left untouched.
bool NetworkAuthHelper::acceptAuthorizationResponse(const std::string &response,
                                                    std::string &code)
{
    std::string expected;
    expected.swap(m_pendingState);  // one answer per attempt, whatever it holds
    size_t q = response.find('?');
    std::string query = q == std::string::npos ? response : response.substr(q + 1);
    size_t hash = query.find('#');
    if (hash != std::string::npos)
        query.erase(hash);
    std::string foundCode, foundState;
    int codes = 0, states = 0;
    size_t start = 0;
    // With "<=" a trailing "&" gives one last empty part, which has no "=" and is skipped; substr
    // accepts a start equal to the size.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        std::string part = query.substr(start, end == std::string::npos ? std::string::npos
                                                                        : end - start);
        size_t eq = part.find('=');
        if (eq != std::string::npos) {
            std::string name = part.substr(0, eq);
            try {
                // Unescaped only after splitting, so an escaped "&" or "=" inside a value cannot
                // create a new parameter. Parameters with other names are unescaped too, so a
                // malformed one also spoils the answer.
                std::string value = Ostrel::unescape(part.substr(eq + 1), true);
                if (name == "code") {
                    foundCode = value;
                    ++codes;
                } else if (name == "state") {
                    foundState = value;
                    ++states;
                }
            } catch (const std::invalid_argument &) {
                codes = 2;  // a garbled answer is refused as a whole
            }
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // An empty expected state means no attempt is under way or its answer was already used. The
    // log line gives only the counts, not the code or state.
    if (expected.empty() || codes != 1 || states != 1 || !sameText(foundState, expected)) {
        OSTREL_LOG_WARNING(g_log) << "Refused a sign-in answer that does not belong to the "
                                     "sign-in under way (" << codes << " code(s), " << states
                                  << " state(s))";
        return false;
    }
    code = foundCode;
    return true;
}

// Asks the Horizon library for an assertion and keeps it in m_samlAssertion, where
// getAuthTypeAndToken reads it. The library is initialised once per helper, on first use.
bool NetworkAuthHelper::getHorizonSaml(const std::string &clientEndpoint,
                                       const std::string &orgName)
{
    if (!m_horizonInitialised) {
        platform::horizonLibrary()->initialize();
        m_horizonInitialised = true;
    }
    std::vector<Ostrel::URI> proxies;
    try {
        proxies = m_proxyLookup ? m_proxyLookup(toServiceUri(clientEndpoint))
                                : proxyForURI(toServiceUri(clientEndpoint));
    } catch (const std::exception &) {
        // A failed proxy lookup is not fatal: the request is still tried, with an empty proxy
        // list.
        proxies.clear();
    }
    // Cleared first because the result is judged by this text alone; an assertion left from an
    // earlier call would otherwise pass for a new one.
    m_samlAssertion.clear();
    // The password comes from the same source as the proxies: the one given to setProxyLookup when
    // a lookup is set, otherwise the proxy settings.
    if (!GetHorizonSAML(clientEndpoint, orgName, proxies, m_samlAssertion,
                        m_proxyLookup ? m_proxyPassword : proxyPassword())) {
        OSTREL_LOG_ERROR(g_log) << "Failed to get the user's Horizon SAML";
    }
    return !m_samlAssertion.empty();
}

}  // namespace Sync
