#pragma once
// Which proxies a request should go through: proxy texts in the Windows settings form (entries,
// then "!" and bypass rules), the machine's default configuration, and automatic discovery (WPAD
// or a proxy script) with a process-wide memory of discoveries that failed. Every source gives the
// proxies in trial order; an empty list means a direct connection.
#include <iosfwd>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ostrel/streams/stream.h"
#include "ostrel/uri.h"

namespace platform {
struct WINHTTP_PROXY_INFO;
}

namespace Ostrel {
namespace HTTP {

class RequestBroker;

// proxyFromList with the configured "http.proxy" text and no separate bypass list.
std::vector<URI> proxyFromConfig(const URI &uri);
// Evaluates a proxy text for the URI. A bypass list given here wins over one after "!" in the text.
std::vector<URI> proxyFromList(const URI &uri, std::string proxyList,
                               std::string bypassList = std::string());
// Whether one bypass rule ([scheme://]host-pattern[:port], or "<local>") covers the URI.
bool matchesBypassRule(const URI &uri, const std::string &rule);
// The machine's default proxy configuration for the URI.
std::vector<URI> proxyFromMachineDefault(const URI &uri);
// Converts an answer of the proxy calls and frees its texts.
std::vector<URI> proxyFromProxyInfo(const URI &uri, platform::WINHTTP_PROXY_INFO &info);

std::ostream &operator<<(std::ostream &os, const platform::WINHTTP_PROXY_INFO &info);

class ProxyCache
{
public:
    typedef boost::shared_ptr<ProxyCache> ptr;

    explicit ProxyCache(const std::string &userAgent);
    ~ProxyCache();
    ProxyCache(const ProxyCache &) = delete;
    ProxyCache &operator=(const ProxyCache &) = delete;

    // Automatic discovery (empty script URL) or the given proxy script. True with the list replaced
    // by the answer (empty: direct); false with the list untouched when no answer came. A failure is
    // remembered until resetDetectionResults, and the same lookup then fails at once.
    bool autoDetectProxy(const URI &uri, const std::string &pacScriptUrl,
                         std::vector<URI> &proxies);

    // Forgets every remembered failure (on a network change).
    static void resetDetectionResults();

private:
    void *m_session;
};

// Opens a CONNECT tunnel to the target through the HTTP proxy and returns the raw stream to the
// target. Any answer but 200 raises InvalidResponseException "Proxy connection failed".
Stream::ptr tunnel(boost::shared_ptr<RequestBroker> broker, const URI &proxy, const URI &target);

}  // namespace HTTP
}  // namespace Ostrel
