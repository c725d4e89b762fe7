#pragma once
// Which proxies the engine's requests go through, and the answers to a proxy's challenge: the
// proxy settings of the client (type, address, script address, authentication) turned into the
// proxy callbacks and the proxy broker of each broker chain the connection manager builds.
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ostrel/http/broker.h"
#include "ostrel/uri.h"

namespace Ostrel {
namespace HTTP {
class ClientRequest;
class ProxyCache;
}  // namespace HTTP
}  // namespace Ostrel

namespace Sync {

enum ProxyType { PT_DIRECT = 0, PT_SPECIFIED = 1, PT_MACHINE = 2, PT_AUTO = 3, PT_SCRIPT = 4 };
enum ProxyAuthType { AUTHTYPE_NONE = 0, AUTHTYPE_MACHINE = 1, AUTHTYPE_USERPASS = 2 };

// The process-wide proxy password, kept in memory only (the client program sets it at start-up
// from its protected store and whenever the proxy dialog saves). Safe to use from any thread.
std::string proxyPassword();
void setProxyPassword(const std::string &password);

// One per broker chain: answers the chain's proxy-for-URI questions.
class ProxyCacheWrapper
{
public:
    typedef boost::shared_ptr<ProxyCacheWrapper> ptr;

    // Only the user-agent products of the options are read.
    explicit ProxyCacheWrapper(const Ostrel::HTTP::RequestBrokerOptions &options);
    ~ProxyCacheWrapper();
    ProxyCacheWrapper(const ProxyCacheWrapper &) = delete;
    ProxyCacheWrapper &operator=(const ProxyCacheWrapper &) = delete;

    // The proxies to try for the URI, in order; an empty URI stands for a direct connection and
    // an empty list means direct. Never throws: a failed discovery gives an empty list.
    std::vector<Ostrel::URI> proxyForURI(const Ostrel::URI &uri);

private:
    bool m_usesConfiguredProxy;
    bool m_logged;
    boost::shared_ptr<Ostrel::HTTP::ProxyCache> m_proxyCache;
};

// Wires proxying into the caller's options: a proxy broker built from the fresh options (with the
// proxy-credential callback and without back-off), and the proxy-for-URI callback of a new
// wrapper. Returns the proxy broker's connection cache.
boost::shared_ptr<Ostrel::HTTP::ConnectionCache>
applyProxySettings(Ostrel::HTTP::RequestBrokerOptions freshOptions,
                   Ostrel::HTTP::RequestBrokerOptions &options);

// The proxy-credential callback of the HTTP client (see Ostrel::HTTP::CredentialsCallback).
bool getProxyCredentials(const Ostrel::URI &uri,
                         boost::shared_ptr<Ostrel::HTTP::ClientRequest> request,
                         std::string &scheme, std::string &realm, std::string &username,
                         std::string &password, size_t attempt);

// One lookup with a wrapper made for it (sign-on helpers).
std::vector<Ostrel::URI> proxyForURI(const Ostrel::URI &uri);

std::string getProxyDomain();
std::string getProxyUsername();

}  // namespace Sync
