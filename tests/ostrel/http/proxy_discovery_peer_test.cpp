// Proxy discovery end to end: proxy scripts served by nginx and run through the proxy calls, the
// memory of failed discoveries, the environment as the machine default, and a system without the
// proxy calls.
#include "ostrel/http/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "http_util.h"
#include "ostrel/dynamiclibrary.h"
#include "ostrel/log_capture_util.h"
#include "platform/module.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;

namespace {

std::string joined(const std::vector<URI> &uris)
{
    std::string text;
    for (const URI &u : uris)
        text += (text.empty() ? "" : " ") + u.toString();
    return text;
}

const char *kScript =
    "function FindProxyForURL(url, host) {\n"
    "  if (isPlainHostName(host) || dnsDomainIs(host, '.corp.example')) return 'DIRECT';\n"
    "  if (shExpMatch(url, 'https:*')) return 'PROXY secure.example:3129; DIRECT';\n"
    "  return 'PROXY p1.example:3128; SOCKS s.example:1080; PROXY p2.example:3128';\n"
    "}\n";

class ProxyDiscoveryTest : public ::testing::Test
{
protected:
    ProxyDiscoveryTest()
        : m_nginx("location /slow.pac { return 200 'function FindProxyForURL(u, h) { return "
                  "\"PROXY x:1\"; }'; }",
                  {{"proxy.pac", kScript},
                   {"broken.pac", "function FindProxyForURL(url, host) { return ; ( }"},
                   {"noentry.pac", "var x = 1;"}})
    {
        ProxyCache::resetDetectionResults();
        m_savedLocalDomain = std::getenv("LOCALDOMAIN") ? std::getenv("LOCALDOMAIN") : "";
        setenv("LOCALDOMAIN", "kivo.invalid", 1);  // automatic discovery finds nothing here
    }
    ~ProxyDiscoveryTest() override
    {
        if (m_savedLocalDomain.empty())
            unsetenv("LOCALDOMAIN");
        else
            setenv("LOCALDOMAIN", m_savedLocalDomain.c_str(), 1);
        ProxyCache::resetDetectionResults();
    }
    void SetUp() override { ASSERT_TRUE(m_nginx.ok()) << m_nginx.errorLog(); }
    std::string script(const std::string &name) { return m_nginx.origin() + "/" + name; }

    httptest::Nginx m_nginx;
    std::string m_savedLocalDomain;
};

TEST_F(ProxyDiscoveryTest, ScriptIsFetchedAndRunForEachUri)
{
    ProxyCache cache("kivotest/1.0");
    struct Case
    {
        const char *uri;
        const char *proxies;
    } cases[] = {
        {"http://www.example.com/a", "http://p1.example:3128 http://p2.example:3128"},
        {"https://www.example.com/a", "https://secure.example:3129"},
        {"http://intranet/", ""},
        {"https://files.corp.example/", ""},
    };
    for (const Case &c : cases) {
        std::vector<URI> proxies{URI("http://stale:1")};
        EXPECT_TRUE(cache.autoDetectProxy(URI(c.uri), script("proxy.pac"), proxies)) << c.uri;
        EXPECT_EQ(c.proxies, joined(proxies)) << c.uri;
    }
    EXPECT_EQ(4u, m_nginx.requests()) << "answers are never remembered: each call fetches again";
}

TEST_F(ProxyDiscoveryTest, FailedScriptIsRememberedUntilReset)
{
    ProxyCache cache("kivotest/1.0");
    std::vector<URI> proxies{URI("http://kept:1")};
    {
        ostreltest::LogCapture log("ostrel:http:proxy");
        EXPECT_FALSE(
            cache.autoDetectProxy(URI("http://www.example.com/"), script("missing.pac"), proxies));
        std::vector<std::string> errors = log.texts(ERROR);
        ASSERT_EQ(1u, errors.size());
        EXPECT_EQ(0u, errors[0].find("WinHttpGetProxyForUrl: (12167, ")) << errors[0];
        EXPECT_NE(std::string::npos,
                  errors[0].find(") : http://www.example.com/ : " + script("missing.pac")))
            << errors[0];
    }
    EXPECT_EQ("http://kept:1", joined(proxies)) << "a failure leaves the list alone";
    const size_t asked = m_nginx.requests();
    {
        ostreltest::LogCapture log("ostrel:http:proxy");
        EXPECT_FALSE(
            cache.autoDetectProxy(URI("http://other.example/"), script("missing.pac"), proxies));
        EXPECT_EQ("Using cached auto-config result.", log.texts().back());
    }
    EXPECT_EQ(asked, m_nginx.requests()) << "a remembered failure does not ask again";
    // Another script, and automatic discovery, are not blocked by it; another cache shares it.
    EXPECT_TRUE(
        cache.autoDetectProxy(URI("http://www.example.com/"), script("proxy.pac"), proxies));
    ProxyCache second("kivotest/1.0");
    EXPECT_FALSE(
        second.autoDetectProxy(URI("http://www.example.com/"), script("missing.pac"), proxies));
    EXPECT_EQ(asked + 1, m_nginx.requests());
    ProxyCache::resetDetectionResults();
    EXPECT_FALSE(
        cache.autoDetectProxy(URI("http://www.example.com/"), script("missing.pac"), proxies));
    EXPECT_EQ(asked + 2, m_nginx.requests()) << "after a reset the script is asked for again";
}

TEST_F(ProxyDiscoveryTest, ScriptsThatDoNotRunFail)
{
    ProxyCache cache("kivotest/1.0");
    for (const char *name : {"broken.pac", "noentry.pac"}) {
        ostreltest::LogCapture log("ostrel:http:proxy");
        std::vector<URI> proxies;
        EXPECT_FALSE(cache.autoDetectProxy(URI("http://www.example.com/"), script(name), proxies))
            << name;
        ASSERT_FALSE(log.texts(ERROR).empty()) << name;
        EXPECT_EQ(0u, log.texts(ERROR)[0].find("WinHttpGetProxyForUrl: (12166, "))
            << log.texts(ERROR)[0];
    }
}

TEST_F(ProxyDiscoveryTest, AutomaticDiscoveryFailureIsRememberedUntilReset)
{
    ProxyCache cache("kivotest/1.0");
    std::vector<URI> proxies;
    {
        ostreltest::LogCapture log("ostrel:http:proxy");
        EXPECT_FALSE(cache.autoDetectProxy(URI("http://www.example.com/"), "", proxies));
        ASSERT_EQ(1u, log.texts(ERROR).size());
        EXPECT_EQ(0u, log.texts(ERROR)[0].find("WinHttpGetProxyForUrl: (12180, "))
            << log.texts(ERROR)[0];
        EXPECT_EQ("Auto-detecting proxy for URI \"http://www.example.com/\".", log.texts(DEBUG)[0]);
    }
    {
        ostreltest::LogCapture log("ostrel:http:proxy");
        EXPECT_FALSE(cache.autoDetectProxy(URI("http://www.example.com/"), "", proxies));
        EXPECT_EQ("Using cached auto-detection result.", log.texts().back());
        EXPECT_TRUE(log.texts(ERROR).empty());
    }
    EXPECT_TRUE(cache.autoDetectProxy(URI("http://www.example.com/"), script("proxy.pac"), proxies))
        << "a failed detection does not block a script";
    ProxyCache::resetDetectionResults();
    ostreltest::LogCapture log("ostrel:http:proxy");
    EXPECT_FALSE(cache.autoDetectProxy(URI("http://www.example.com/"), "", proxies));
    EXPECT_EQ(1u, log.texts(ERROR).size()) << "asked again after the reset";
}

TEST(ProxyMachineDefaultTest, EnvironmentProxiesAndNoProxy)
{
    const char *names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                           "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};
    std::vector<std::pair<bool, std::string>> saved;
    for (const char *n : names) {
        saved.emplace_back(std::getenv(n) != nullptr, std::getenv(n) ? std::getenv(n) : "");
        unsetenv(n);
    }
    EXPECT_EQ("", joined(proxyFromMachineDefault(URI("http://www.example.com/"))));
    setenv("http_proxy", "http://user:pw@plain.example:3128/", 1);
    setenv("HTTPS_PROXY", "tls.example:3129", 1);
    setenv("no_proxy", "corp.example,localhost", 1);
    EXPECT_EQ("http://plain.example:3128",
              joined(proxyFromMachineDefault(URI("http://www.example.com/"))));
    EXPECT_EQ("https://tls.example:3129",
              joined(proxyFromMachineDefault(URI("https://www.example.com/"))));
    EXPECT_EQ("", joined(proxyFromMachineDefault(URI("https://a.corp.example/"))));
    EXPECT_EQ("", joined(proxyFromMachineDefault(URI("http://localhost:8080/"))));
    for (size_t i = 0; i < saved.size(); ++i) {
        if (saved[i].first)
            setenv(names[i], saved[i].second.c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

TEST(ProxyCacheWithoutProxyCallsTest, ConstructsAndNeverFinds)
{
    platform::setExportHidden("winhttp.dll", "WinHttpOpen", true);
    pWinHttpOpen.reset();
    {
        ProxyCache cache("kivotest/1.0");
        std::vector<URI> proxies{URI("http://kept:1")};
        ostreltest::LogCapture log("ostrel:http:proxy");
        EXPECT_FALSE(cache.autoDetectProxy(URI("http://www.example.com/"), "", proxies));
        EXPECT_FALSE(cache.autoDetectProxy(URI("http://www.example.com/"),
                                           "http://127.0.0.1:1/x.pac", proxies));
        EXPECT_EQ("No HTTP session!", log.texts().back());
        EXPECT_EQ("http://kept:1", joined(proxies));
    }
    platform::setExportHidden("winhttp.dll", "WinHttpOpen", false);
    pWinHttpOpen.reset();
}

}  // namespace
