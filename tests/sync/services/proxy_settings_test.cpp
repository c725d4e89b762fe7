// Which proxies the settings give for a URI, and the one-shot look-up.
#include <gtest/gtest.h>

#include "ostrel/config.h"
#include "ostrel/http/broker.h"
#include "ostrel/log_capture_util.h"
#include "sync/services/proxy_settings.h"

namespace {

std::vector<std::string> texts(const std::vector<Ostrel::URI> &list)
{
    std::vector<std::string> out;
    for (const Ostrel::URI &uri : list)
        out.push_back(uri.isDefined() ? uri.toString() : std::string("DIRECT"));
    return out;
}

std::vector<std::string> lookup(const std::string &uri)
{
    Ostrel::HTTP::RequestBrokerOptions options;
    Sync::ProxyCacheWrapper wrapper(options);
    return texts(wrapper.proxyForURI(Ostrel::URI(uri)));
}

// A bare proxy address for an https target is a tunnelling ("https") proxy.
TEST(ProxySettings, DecisionTable)
{
    // No machine proxy from the environment of whoever runs the tests.
    for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy",
                             "NO_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    const struct
    {
        const char *name, *httpProxy, *type, *url, *fallback;
        std::vector<std::string> expected;
    } cases[] = {
        {"configured proxy wins over the type",
         "127.0.0.1:3128",
         "0",
         "",
         "1",
         {"https://127.0.0.1:3128"}},
        {"configured proxy, no direct entry",
         "127.0.0.1:3128",
         "1",
         "127.0.0.1:9",
         "1",
         {"https://127.0.0.1:3128"}},
        {"specified, empty address", "", "1", "", "1", {"DIRECT"}},
        {"specified", "", "1", "127.0.0.1:8080", "1", {"https://127.0.0.1:8080", "DIRECT"}},
        {"specified without fallback", "", "1", "127.0.0.1:8080", "0", {"https://127.0.0.1:8080"}},
        {"specified, bypassed", "", "1", "127.0.0.1:8080!*.example.test", "1", {"DIRECT"}},
        // A rule that makes no expression counts for nothing; the proxy and the other rules stay.
        {"specified, a bad rule", "", "1", "127.0.0.1:8080!*a(;*[*", "1",
         {"https://127.0.0.1:8080", "DIRECT"}},
        {"specified, a bad rule before a matching one", "", "1",
         "127.0.0.1:8080!*a(;*.example.test", "1", {"DIRECT"}},
        {"direct", "", "0", "127.0.0.1:8080", "1", {}},
        {"unknown type", "", "7", "127.0.0.1:8080", "1", {}},
        {"machine default, none set", "", "2", "", "1", {"DIRECT"}},
        {"machine default, no fallback", "", "2", "", "0", {}},
    };
    for (const auto &c : cases) {
        Ostrel::ScopedConfigVarOverride a("http.proxy", c.httpProxy);
        Ostrel::ScopedConfigVarOverride b("zosync.proxy.type", c.type);
        Ostrel::ScopedConfigVarOverride d("zosync.proxy.url", c.url);
        Ostrel::ScopedConfigVarOverride e("zosync.proxy.connectfallback", c.fallback);
        EXPECT_EQ(lookup("https://files.example.test/x?y"), c.expected) << c.name;
        EXPECT_EQ(texts(Sync::proxyForURI(Ostrel::URI("https://files.example.test/x"))), c.expected)
            << c.name << " (one-shot)";
    }
}

// A bad proxy text fails the look-up: the answer is direct and nothing is logged about it.
TEST(ProxySettings, FailedLookupIsDirectAndQuiet)
{
    Ostrel::ScopedConfigVarOverride a("http.proxy", "");
    Ostrel::ScopedConfigVarOverride b("zosync.proxy.type", "1");
    Ostrel::ScopedConfigVarOverride d("zosync.proxy.url", "http://[::1");
    ostreltest::LogCapture capture("zosync:proxy");
    Ostrel::HTTP::RequestBrokerOptions options;
    Sync::ProxyCacheWrapper wrapper(options);
    EXPECT_TRUE(wrapper.proxyForURI(Ostrel::URI("https://files.example.test/")).empty());
    EXPECT_FALSE(capture.contains("getting connection for")) << capture.all();
}

// The first look-up of a wrapper is logged once, with the URI cut to scheme and host and any
// proxy password hidden.
TEST(ProxySettings, FirstLookupLoggedOnce)
{
    Ostrel::ScopedConfigVarOverride a("http.proxy", "");
    Ostrel::ScopedConfigVarOverride b("zosync.proxy.type", "1");
    Ostrel::ScopedConfigVarOverride d("zosync.proxy.url", "http://user:secretpw@127.0.0.1:8080");
    ostreltest::LogCapture capture("zosync:proxy");
    Ostrel::HTTP::RequestBrokerOptions options;
    options.userAgent.push_back(Ostrel::HTTP::Product("kivotest", "2.0"));
    Sync::ProxyCacheWrapper wrapper(options);
    wrapper.proxyForURI(Ostrel::URI("https://files.example.test/a/b?token=t1"));
    wrapper.proxyForURI(Ostrel::URI("https://other.example.test/"));
    EXPECT_TRUE(capture.contains("Using system proxy settings"));
    ASSERT_EQ(capture.count("getting connection for"), 1u) << capture.all();
    const auto line = capture.matching("getting connection for")[0];
    EXPECT_EQ(line.level, Ostrel::VERBOSE);
    EXPECT_NE(line.text.find(" getting connection for https://files.example.test, proxies: {"),
              std::string::npos)
        << line.text;
    EXPECT_EQ(line.text.find("secretpw"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("t1"), std::string::npos) << line.text;
    EXPECT_EQ(Sync::getProxyDomain(), "");
}

TEST(ProxySettings, PasswordIsProcessWide)
{
    Sync::setProxyPassword("pw-1");
    EXPECT_EQ(Sync::proxyPassword(), "pw-1");
    Sync::setProxyPassword("");
    EXPECT_EQ(Sync::proxyPassword(), "");
}

}  // namespace
