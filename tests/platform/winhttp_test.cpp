// The proxy calls: the environment as the machine default, the WPAD search list, the conversion of
// script answers and no_proxy lists, and the calls' error codes.
#include "platform/winhttp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "peers/command.h"
#include "platform/unicode.h"

using namespace platform;

namespace {

// A null text becomes an empty string, so the comparisons below do not tell a missing proxy text
// from an empty one.
std::string utf8(const char16_t *text)
{
    std::string out;
    if (text)
        utf16ToUtf8(text, std::char_traits<char16_t>::length(text), out);
    return out;
}

// Sets or clears environment variables for one scope and puts the old values back.
class Environment
{
public:
    // Clears every listed variable, so a test does not depend on the proxy settings of the machine
    // it runs on. The flag in each pair keeps "unset" apart from "set to nothing", and the value
    // is copied before unsetenv can invalidate the pointer.
    Environment()
    {
        for (const char *name : kNames) {
            const char *value = std::getenv(name);
            m_saved.push_back(value ? std::make_pair(true, std::string(value))
                                    : std::make_pair(false, std::string()));
            unsetenv(name);
        }
    }
    // Entry i of m_saved belongs to kNames[i], because the constructor filled it in that order.
    ~Environment()
    {
        for (size_t i = 0; i < m_saved.size(); ++i) {
            if (m_saved[i].first)
                setenv(kNames[i], m_saved[i].second.c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }
    // Only names listed in kNames are put back at the end of the scope; any other name would stay
    // changed.
    void set(const char *name, const char *value) { setenv(name, value, 1); }

private:
    static constexpr const char *kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "no_proxy",   "NO_PROXY",
                                             "LOCALDOMAIN"};
    std::vector<std::pair<bool, std::string>> m_saved;
};
// Before C++17 a static constexpr array that is used by reference, as in the range loop above,
// also needs this definition outside the class.
constexpr const char *Environment::kNames[];

TEST(WinHttpDefaultProxyTest, EnvironmentBecomesAccessTypeAndTexts)
{
    struct Case
    {
        std::vector<std::pair<const char *, const char *>> vars;
        DWORD access;
        const char *proxy;
        const char *bypass;
    } cases[] = {
        {{}, WINHTTP_ACCESS_TYPE_NO_PROXY, "", ""},
        {{{"no_proxy", "x"}}, WINHTTP_ACCESS_TYPE_NO_PROXY, "", ""},
        {{{"http_proxy", "http://p:3128/"}}, WINHTTP_ACCESS_TYPE_NAMED_PROXY, "http=p:3128", ""},
        {{{"HTTP_PROXY", "p:1"}}, WINHTTP_ACCESS_TYPE_NAMED_PROXY, "http=p:1", ""},
        // The lower-case name wins; an empty lower-case value counts as unset.
        {{{"http_proxy", "low:1"}, {"HTTP_PROXY", "up:2"}},
         WINHTTP_ACCESS_TYPE_NAMED_PROXY,
         "http=low:1",
         ""},
        {{{"http_proxy", ""}, {"HTTP_PROXY", "up:2"}},
         WINHTTP_ACCESS_TYPE_NAMED_PROXY,
         "http=up:2",
         ""},
        {{{"https_proxy", "https://s:443"}, {"http_proxy", "p:80"}},
         WINHTTP_ACCESS_TYPE_NAMED_PROXY,
         "http=p:80;https=s:443",
         ""},
        // Credentials stay out of the text.
        {{{"http_proxy", "http://user:secret@p:8080"}},
         WINHTTP_ACCESS_TYPE_NAMED_PROXY,
         "http=p:8080",
         ""},
        {{{"https_proxy", "s:1"}, {"no_proxy", "localhost, .corp.example,10.0.0.0/8,host:8080"}},
         WINHTTP_ACCESS_TYPE_NAMED_PROXY,
         "https=s:1",
         "localhost;*.localhost;corp.example;*.corp.example;host:8080;*.host:8080"},
        {{{"https_proxy", "s:1"}, {"NO_PROXY", "*"}, {"no_proxy", ""}},
         WINHTTP_ACCESS_TYPE_NAMED_PROXY,
         "https=s:1",
         "*"},
    };
    for (const Case &c : cases) {
        // A new scope for each case: the destructor undoes its variables before the next case
        // starts.
        Environment env;
        std::string label;
        for (const auto &v : c.vars) {
            env.set(v.first, v.second);
            label += std::string(v.first) + "=" + v.second + " ";
        }
        WINHTTP_PROXY_INFO info{};
        ASSERT_TRUE(WinHttpGetDefaultProxyConfiguration(&info)) << label;
        EXPECT_EQ(c.access, info.dwAccessType) << label;
        EXPECT_EQ(c.proxy, utf8(info.lpszProxy)) << label;
        EXPECT_EQ(c.bypass, utf8(info.lpszProxyBypass)) << label;
        // The caller owns both texts and frees them after the last comparison.
        GlobalFree(info.lpszProxy);
        GlobalFree(info.lpszProxyBypass);
    }
    // Clearing the last error first makes sure that the code read afterwards was set by this call.
    SetLastError(0);
    EXPECT_FALSE(WinHttpGetDefaultProxyConfiguration(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

// A host name yields two rules, itself and its subdomains, and "*.a.example" gives the same pair
// as "a.example". IPv6 addresses, address ranges, odd characters and a port that is no number
// yield none. A single IPv4 address is handled like a host name.
TEST(WinHttpDefaultProxyTest, NoProxyEntriesThatNoRuleCanHoldAreLeftOut)
{
    struct Case
    {
        const char *noProxy;
        const char *bypass;
    } cases[] = {
        {"", ""},
        {" , ,", ""},
        {"a.example", "a.example;*.a.example"},
        {"*.a.example", "a.example;*.a.example"},
        {"::1,[::1],192.168.0.0/16", ""},
        {"ho(st,h+t,a.example:x", ""},
        {"127.0.0.1", "127.0.0.1;*.127.0.0.1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.bypass, winhttp::bypassTextFromNoProxy(c.noProxy)) << c.noProxy;
}

// In "proxy a:1;HTTPS b:2;  DIRECT; PROXY c:3" the keywords match in any case and a:1 and b:2 are
// kept, then DIRECT ends the list and c:3 is dropped. A SOCKS entry is only skipped, so a proxy
// after it still counts.
TEST(WinHttpScriptAnswerTest, ProxyEntriesUpToTheFirstDirect)
{
    struct Case
    {
        const char *answer;
        const char *text;
    } cases[] = {
        {"DIRECT", ""},
        {"PROXY a:1", "a:1"},
        {"PROXY a:1; PROXY b:2", "a:1;b:2"},
        {"proxy a:1;HTTPS b:2;  DIRECT; PROXY c:3", "a:1;b:2"},
        {"SOCKS s:1080; PROXY a:1", "a:1"},
        {"SOCKS5 s:1080", ""},
        {"", ""},
        {"PROXY", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, winhttp::proxyTextFromScriptAnswer(c.answer)) << c.answer;
}

TEST(WinHttpWpadTest, SearchListFromTheResolverFileOrLocalDomain)
{
    Environment env;
    kivotest::TempDir dir;
    // The later of the domain and search lines wins: first.example is replaced by the two search
    // names here, and in domain.conf the search line gives way to only.example.
    kivotest::writeFile(dir.file("resolv.conf"),
                        "# comment\nnameserver 127.0.0.53\ndomain first.example\nsearch "
                        "corp.example lab.corp.example\n");
    EXPECT_EQ((std::vector<std::string>{"corp.example", "lab.corp.example"}),
              winhttp::searchDomains(dir.file("resolv.conf")));
    kivotest::writeFile(dir.file("domain.conf"), "search a.example\ndomain only.example\n");
    EXPECT_EQ(std::vector<std::string>{"only.example"},
              winhttp::searchDomains(dir.file("domain.conf")));
    // A resolver file that cannot be found means an empty list, not an error.
    EXPECT_TRUE(winhttp::searchDomains(dir.file("missing.conf")).empty());
    // LOCALDOMAIN takes precedence over the file, which still holds its search line. The two
    // spaces between the names must not produce an empty entry.
    env.set("LOCALDOMAIN", "x.example  y.example");
    EXPECT_EQ((std::vector<std::string>{"x.example", "y.example"}),
              winhttp::searchDomains(dir.file("resolv.conf")));
}

// "a.corp.example." loses its final dot and gives wpad.a.corp.example, then wpad.corp.example, and
// stops there with two labels left. The second entry repeats a candidate and adds nothing. Names
// with one label, a slash or a star, and the empty name, give none.
TEST(WinHttpWpadTest, CandidatesWalkUpToTwoLabelsOnce)
{
    EXPECT_EQ((std::vector<std::string>{"http://wpad.a.corp.example/wpad.dat",
                                        "http://wpad.corp.example/wpad.dat",
                                        "http://wpad.lab.example/wpad.dat"}),
              winhttp::wpadCandidates({"a.corp.example.", "corp.example", "lab.example",
                                       "localdomain", "bad/x.example", "*.example", ""}));
}

TEST(WinHttpSessionTest, HandlesAndArgumentsAreChecked)
{
    SetLastError(0);
    EXPECT_EQ(nullptr,
              WinHttpOpen(u"agent", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0x10000000));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    HINTERNET session = WinHttpOpen(u"agent", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(nullptr, session);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    // Besides receiving results, the address of info serves as a non-null handle that WinHttpOpen
    // never returned.
    WINHTTP_PROXY_INFO info{};
    struct Case
    {
        HINTERNET handle;
        const char16_t *url;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {nullptr, u"http://a/", WINHTTP_AUTOPROXY_AUTO_DETECT, ERROR_INVALID_HANDLE},
        {&info, u"http://a/", WINHTTP_AUTOPROXY_AUTO_DETECT, ERROR_INVALID_HANDLE},
        {session, u"http://a/", 0, ERROR_INVALID_PARAMETER},
        {session, u"no scheme", WINHTTP_AUTOPROXY_AUTO_DETECT, ERROR_WINHTTP_INVALID_URL},
        {session, u"ftp://a/", WINHTTP_AUTOPROXY_AUTO_DETECT, ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {session, u"http://a/", WINHTTP_AUTOPROXY_CONFIG_URL,
         ERROR_INVALID_PARAMETER},  // no script URL
    };
    for (const Case &c : cases) {
        // options was zeroed and no case sets a script address, which is why the case that asks
        // for WINHTTP_AUTOPROXY_CONFIG_URL must fail.
        options.dwFlags = c.flags;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        SetLastError(0);
        EXPECT_FALSE(WinHttpGetProxyForUrl(c.handle, c.url, &options, &info)) << utf8(c.url);
        EXPECT_EQ(c.error, GetLastError()) << utf8(c.url);
    }
    // The first close succeeds and the second must report an invalid handle, so a session has to
    // be forgotten when it is closed.
    EXPECT_TRUE(WinHttpCloseHandle(session));
    SetLastError(0);
    EXPECT_FALSE(WinHttpCloseHandle(session)) << "a closed handle is no handle";
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(WinHttpWpadTest, NoScriptFoundIsAutodetectionFailed)
{
    Environment env;
    // The variable also replaces the machine's own search list, so the test does not ask for a
    // wpad host in the network it runs in.
    env.set("LOCALDOMAIN", "kivo.invalid");  // a reserved name: no wpad host can answer
    HINTERNET session = WinHttpOpen(u"agent", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    // With both methods allowed, the DNS search is the one that has candidates to try, and it
    // finds no script.
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    WINHTTP_PROXY_INFO info{};
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, u"http://www.example/", &options, &info));
    EXPECT_EQ(ERROR_WINHTTP_AUTODETECTION_FAILED, GetLastError());
    // With DHCP alone there are no candidates, yet the caller gets the same error as after a
    // search that failed.
    options.dwAutoDetectFlags =
        WINHTTP_AUTO_DETECT_TYPE_DHCP;  // not available here: nothing to try
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, u"http://www.example/", &options, &info));
    EXPECT_EQ(ERROR_WINHTTP_AUTODETECTION_FAILED, GetLastError());
    WinHttpCloseHandle(session);
}

}  // namespace
