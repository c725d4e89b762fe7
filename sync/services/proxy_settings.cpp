/*
 * Decides which proxies a request tries and which credentials a proxy gets. applyProxySettings
 * puts a second broker and a lookup callback into the request options; the callback asks a
 * ProxyCacheWrapper, which follows http.proxy if that is set and the zosync.proxy settings
 * otherwise. When a proxy demands authentication, getProxyCredentials matches its challenges
 * against the configured type. The password is kept in process memory behind a mutex, not in a
 * configuration variable like the user name.
 */
#include "sync/services/proxy_settings.h"

#include <strings.h>

#include <mutex>
#include <sstream>

#include "ostrel/config.h"
#include "ostrel/http/client.h"
#include "ostrel/http/log_redaction.h"
#include "ostrel/http/proxy.h"
#include "ostrel/log.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:proxy");

Ostrel::ConfigVar<bool>::ptr g_connectFallback =
    Ostrel::Config::lookup<bool>("zosync.proxy.connectfallback", true,
                                 "Fallback to a direct connection if proxy connection fails");
Ostrel::ConfigVar<int>::ptr g_type = Ostrel::Config::lookup<int>(
    "zosync.proxy.type", 3,
    "Proxy type. PT_AUTO by default. 0=PT_DIRECT, 1=PT_SPECIFIED, 2=PT_MACHINE, 3=PT_AUTO, "
    "4=PT_SCRIPT");
Ostrel::ConfigVar<std::string>::ptr g_url = Ostrel::Config::lookup<std::string>(
    "zosync.proxy.url", std::string(), "Proxy URL when proxy type is PT_SPECIFIED");
Ostrel::ConfigVar<std::string>::ptr g_autoConfigUrl =
    Ostrel::Config::lookup<std::string>("zosync.proxy.autoconfigurl", std::string(),
                                        "Automatic configure URL when proxy type is PT_SCRIPT");
Ostrel::ConfigVar<int>::ptr g_authType = Ostrel::Config::lookup<int>(
    "zosync.proxy.authtype", 0,
    "Proxy authentication type. AUTHTYPE_NONE by default. 0=AUTHTYPE_NONE, 1=AUTHTYPE_MACHINE, "
    "2=AUTHTYPE_USERPASS");
Ostrel::ConfigVar<std::string>::ptr g_domain = Ostrel::Config::lookup<std::string>(
    "zosync.proxy.domain", std::string(), "Proxy authentication info - domain");
Ostrel::ConfigVar<std::string>::ptr g_username = Ostrel::Config::lookup<std::string>(
    "zosync.proxy.username", std::string(), "Proxy authentication info - username");

// A function-local static is built on first use, so the password functions also work during the
// static initialisation of other units.
std::mutex &passwordMutex()
{
    static std::mutex mutex;
    return mutex;
}
// Callers hold passwordMutex while they use the reference.
std::string &passwordText()
{
    static std::string text;
    return text;
}

std::string configuredProxy()
{
    Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup("http.proxy");
    return var ? var->toString() : std::string();
}

// Keeps products and drops comments: App/1.0 (Linux) Lib/2 becomes App/1.0 Lib/2.
std::string productText(const Ostrel::HTTP::ProductAndCommentList &products)
{
    std::ostringstream os;
    bool first = true;
    for (const auto &item : products) {
        const Ostrel::HTTP::Product *product = boost::get<Ostrel::HTTP::Product>(&item);
        if (!product)
            continue;
        if (!first)
            os << ' ';
        first = false;
        os << product->product;
        if (!product->version.empty())
            os << '/' << product->version;
    }
    return os.str();
}

// Scheme names compare without regard to case, as HTTP defines them.
bool offered(const Ostrel::HTTP::ChallengeList &challenges, const char *scheme)
{
    for (const Ostrel::HTTP::AuthParams &challenge : challenges)
        if (strcasecmp(challenge.scheme.c_str(), scheme) == 0)
            return true;
    return false;
}

}  // namespace

std::string proxyPassword()
{
    std::lock_guard<std::mutex> lock(passwordMutex());
    return passwordText();
}

void setProxyPassword(const std::string &password)
{
    std::lock_guard<std::mutex> lock(passwordMutex());
    passwordText() = password;
}

// Decides once whether http.proxy governs this wrapper; setting or emptying that variable later
// does not switch it over. m_proxyCache is created only when http.proxy is empty.
ProxyCacheWrapper::ProxyCacheWrapper(const Ostrel::HTTP::RequestBrokerOptions &options)
    : m_usesConfiguredProxy(false), m_logged(false)
{
    std::string configured = configuredProxy();
    if (!configured.empty()) {
        m_usesConfiguredProxy = true;
        // The text may carry a user name and password in a proxy address: shown hidden.
        OSTREL_LOG_VERBOSE(g_log) << "Using http.proxy "
                                  << Ostrel::HTTP::showHidden(configured.find('@') ==
                                                                      std::string::npos
                                                                  ? configured
                                                                  : Ostrel::HTTP::hiddenText);
        return;
    }
    OSTREL_LOG_DEBUG(g_log) << "Using system proxy settings";
    m_proxyCache.reset(new Ostrel::HTTP::ProxyCache(productText(options.userAgent)));
}

ProxyCacheWrapper::~ProxyCacheWrapper() {}

std::vector<Ostrel::URI> ProxyCacheWrapper::proxyForURI(const Ostrel::URI &uri)
{
    std::vector<Ostrel::URI> proxies;
    try {
        if (m_usesConfiguredProxy) {
            proxies = Ostrel::HTTP::proxyFromConfig(uri);
        } else if (m_proxyCache) {
            // Read on each call, so a changed setting also reaches existing wrappers.
            int type = g_type->value();
            switch (type) {
            case PT_SPECIFIED:
                proxies = Ostrel::HTTP::proxyFromList(uri, g_url->value(), std::string());
                break;
            case PT_MACHINE:
                proxies = Ostrel::HTTP::proxyFromMachineDefault(uri);
                break;
            case PT_AUTO:
                m_proxyCache->autoDetectProxy(uri, std::string(), proxies);
                break;
            case PT_SCRIPT:
                m_proxyCache->autoDetectProxy(uri, g_autoConfigUrl->value(), proxies);
                break;
            default:
                break;
            }
            // Depends on the PT values running from 1 to 4 without gaps. The empty URI goes last
            // and stands for a direct connection: one proxy P gives P, then direct. Type 0 leaves
            // the list empty, and the http.proxy branch gets no fallback from here.
            if (type >= PT_SPECIFIED && type <= PT_SCRIPT && g_connectFallback->value())
                proxies.push_back(Ostrel::URI());
        }
    } catch (...) {
        // A failed lookup gives an empty list; entries found before the exception are dropped.
        return std::vector<Ostrel::URI>();
    }
    // One line per wrapper, for the first lookup that does not fail.
    if (!m_logged) {
        // A failure while composing the log line must not cost the caller the proxies already
        // found.
        try {
            if (g_log->enabled(proxies.empty() ? Ostrel::DEBUG : Ostrel::VERBOSE)) {
                Ostrel::URI endpoint = Ostrel::HTTP::endpointOf(uri);
                endpoint.authority.userinfoDefined = false;
                endpoint.authority.userinfo.clear();
                std::ostringstream os;
                os << this << " getting connection for " << endpoint.toString() << ", proxies: {";
                for (size_t i = 0; i < proxies.size(); ++i) {
                    if (i)
                        os << ", ";
                    os << Ostrel::HTTP::showHidden(
                        Ostrel::HTTP::redactedForLog(proxies[i]).toString());
                }
                os << "}";
                if (proxies.empty()) {
                    OSTREL_LOG_DEBUG(g_log) << os.str();
                } else {
                    OSTREL_LOG_VERBOSE(g_log) << os.str();
                }
            }
        } catch (...) {
        }
        m_logged = true;
    }
    return proxies;
}

// freshOptions is taken by value and reshaped for a second broker, which serves the proxy side;
// options receives that broker and the lookup callback. The connection cache returned is the
// second broker's.
boost::shared_ptr<Ostrel::HTTP::ConnectionCache>
applyProxySettings(Ostrel::HTTP::RequestBrokerOptions freshOptions,
                   Ostrel::HTTP::RequestBrokerOptions &options)
{
    freshOptions.proxyCredentials = &getProxyCredentials;
    freshOptions.retryDelay = Ostrel::HTTP::RetryRequestBroker::DelayCallback();
    // The proxy broker gets no proxy lookup and no proxy broker of its own, so it cannot lead back
    // into this arrangement.
    freshOptions.proxiesForUri = Ostrel::HTTP::ConnectionCache::ProxyCallback();
    freshOptions.proxyRequestBroker.reset();
    std::pair<Ostrel::HTTP::RequestBroker::ptr, Ostrel::HTTP::ConnectionCache::ptr> proxyChain =
        Ostrel::HTTP::createRequestBroker(freshOptions);
    options.proxyRequestBroker = proxyChain.first;
    ProxyCacheWrapper::ptr wrapper(new ProxyCacheWrapper(options));
    // The callback holds the wrapper, so its cache and logged flag last across lookups.
    options.proxiesForUri = [wrapper](const Ostrel::URI &uri) { return wrapper->proxyForURI(uri); };
    return proxyChain.second;
}

bool getProxyCredentials(const Ostrel::URI &,
                         boost::shared_ptr<Ostrel::HTTP::ClientRequest> request,
                         std::string &scheme, std::string &, std::string &username,
                         std::string &password, size_t attempt)
{
    // Only the first attempt is answered: after a refusal, unchanged settings would just give the
    // same credentials again. Every false return leaves the output arguments untouched.
    if (attempt != 1 || !request)
        return false;
    const Ostrel::HTTP::ChallengeList &challenges = request->response().response.proxyAuthenticate;
    switch (g_authType->value()) {
    case AUTHTYPE_MACHINE:
        if (offered(challenges, "Negotiate"))
            scheme = "Negotiate";
        else if (offered(challenges, "NTLM"))
            scheme = "NTLM";
        else
            return false;
        username.clear();
        password.clear();
        return true;
    case AUTHTYPE_USERPASS: {
        // Ordered by preference, whatever the order of the challenges: a proxy offering Basic and
        // Digest gets Digest.
        const char *preference[] = {"Negotiate", "NTLM", "Digest", "Basic"};
        for (const char *candidate : preference) {
            if (!offered(challenges, candidate))
                continue;
            scheme = candidate;
            std::string domain = g_domain->value();
            // Domain CORP and user ann give CORP\ann, whichever scheme was chosen.
            username = domain.empty() ? g_username->value() : domain + "\\" + g_username->value();
            password = proxyPassword();
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}

std::vector<Ostrel::URI> proxyForURI(const Ostrel::URI &uri)
{
    try {
        // The extra parentheses keep this from being parsed as a function declaration. A fresh
        // wrapper looks at http.proxy anew, and its cache is gone after the call.
        ProxyCacheWrapper wrapper((Ostrel::HTTP::RequestBrokerOptions()));
        return wrapper.proxyForURI(uri);
    } catch (...) {
        return std::vector<Ostrel::URI>();
    }
}

std::string getProxyDomain()
{
    return g_domain->value();
}

std::string getProxyUsername()
{
    return g_username->value();
}

}  // namespace Sync
