// Proxy texts and bypass rules: which proxies a URI gets, in which order, and what is logged.
#include "ostrel/http/proxy.h"

#include <gtest/gtest.h>

#include "ostrel/config.h"
#include "ostrel/log_capture_util.h"
#include "platform/winhttp.h"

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

TEST(ProxyFromListTest, EntriesTakeTheTargetsSchemeAndKeepTheirOrder)
{
    struct Case
    {
        const char *target;
        const char *proxies;
        const char *bypass;
        const char *expected;
    } cases[] = {
        {"https://host/x", "proxy1:8080;proxy2:3128", "",
         "https://proxy1:8080 https://proxy2:3128"},
        {"http://host/x", "proxy1:8080;proxy2:3128", "", "http://proxy1:8080 http://proxy2:3128"},
        // The entry's own scheme never survives.
        {"https://host/x", "http://proxy:8080", "", "https://proxy:8080"},
        {"http://host/", "http=p1:80;https=p2:443", "", "http://p1:80"},
        {"https://host/", "http=p1:80;https=p2:443", "", "https://p2:443"},
        {"HTTPS://host/", "https=p2:443", "",
         "https://p2:443"},  // selector compared case-insensitively
        {"http://host/", "socks=s:1080", "", ""},
        {"https://host/", "socks=s:1080;p:1", "", "https://p:1"},
        {"http://host/", "p:1;p:1", "", "http://p:1 http://p:1"},  // duplicates each count
        {"http://host/", "", "", ""},
        // Bypass rules after "!", or given apart (which then win).
        {"http://intranet/", "p:80!<local>;*.corp.example", "", ""},
        {"http://a.corp.example/", "p:80!<local>;*.corp.example", "", ""},
        {"http://other.example/", "p:80!<local>;*.corp.example", "", "http://p:80"},
        {"http://intranet/", "p:80!<local>", "other.example", "http://p:80"},
        {"http://other.example/", "p:80!<local>", "other.example", ""},
        {"http://host/", "p:80!!ignored", "", "http://p:80"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, joined(proxyFromList(URI(c.target), c.proxies, c.bypass)))
            << c.target << " with " << c.proxies << " / " << c.bypass;
}

TEST(ProxyFromListTest, EntryThatIsNoUriRaisesTheParserError)
{
    EXPECT_THROW(proxyFromList(URI("http://host/"), "bad host:80"), std::invalid_argument);
}

TEST(ProxyFromListTest, LogsEachStepAndHidesCredentials)
{
    ostreltest::LogCapture log("ostrel:http:proxy");
    std::vector<URI> result = proxyFromList(URI("http://site/"), "user:secret@p:80;q:81!nomatch");
    ASSERT_EQ(2u, result.size());
    EXPECT_EQ("user:secret", result[0].authority.userinfo) << "the URI keeps what the text says";
    std::vector<std::string> expected = {
        "Finding proxy for URI http://site/.",
        "Considering bypass list entry \"nomatch\".",
        "Considering proxy \"<hidden>@p:80\".",
        "Proxy matches. Using proxy URI \"http://<hidden>@p:80\".",
        "Considering proxy \"q:81\".",
        "Proxy matches. Using proxy URI \"http://q:81\".",
    };
    EXPECT_EQ(expected, log.texts(DEBUG));
    for (const std::string &line : log.texts())
        EXPECT_EQ(std::string::npos, line.find("secret")) << line;
    ostreltest::LogCapture empty("ostrel:http:proxy");
    proxyFromList(URI("http://site/"), "");
    EXPECT_EQ("Empty proxy string!", empty.texts().back());
    ostreltest::LogCapture matched("ostrel:http:proxy");
    proxyFromList(URI("http://site/"), "p:1", "site");
    EXPECT_EQ("Entry matched!", matched.texts().back());
}

TEST(MatchesBypassRuleTest, Table)
{
    struct Case
    {
        const char *uri;
        const char *rule;
        bool matches;
    } cases[] = {
        {"http://A.CORP.EXAMPLE/", "*.corp.example", true},
        {"http://corp.example/", "*.corp.example", false},
        {"http://corp.example/", "corp.example", true},
        {"http://a.corp.example/", "corp.example", false},
        {"http://corpXexample/", "corp.example", false},  // "." is a literal dot
        {"http://intranet/", "http://intranet", true},
        {"https://intranet/", "http://intranet", false},
        {"https://intranet/", "HTTPS://intranet", true},
        {"http://intranet:8080/", "intranet:8080", true},
        {"http://intranet:80/", "intranet:8080", false},
        {"http://intranet/", "intranet:8080", false},  // no explicit port, no match
        {"http://intranet:1234/", "intranet:0", true},
        {"http://intranet/", "intranet:0", true},
        {"http://fileserver/", "<local>", true},
        {"http://fileserver:81/", "<local>:80", true},  // the port is not looked at for <local>
        {"http://fileserver.corp/", "<local>", false},
        {"http://fileserver/", "", false},
        {"http://host/", "host:abc", false},  // host:abc is a pattern, and no host is like it
        {"http://intranet:80/", "intranet:99999999999", false},  // port out of range: invalid rule
        {"http://anything.at.all/", "*", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.matches, matchesBypassRule(URI(c.uri), c.rule))
            << c.uri << " against " << c.rule;
}

// Rules whose wildcards, matched one "*" at a time by backtracking, took longer than any caller
// waits (or aborted the process): they answer at once, and as before.
TEST(MatchesBypassRuleTest, WildcardsMatchWithoutBacktracking)
{
    const std::string as(200, 'a');
    std::string stars;
    for (int i = 0; i < 12; ++i)
        stars += "*a";
    struct Case
    {
        std::string host;
        std::string rule;
        bool matches;
    } cases[] = {
        {"www.example.com", "*******p", false},
        {"www.example.comp", "*******p", true},
        {"P", "*******p", true},
        {as, "*******p", false},
        {as, stars + "*b", false},
        {as, stars + "*", true},
        {as + ".b", stars + "*.B", true},
        {"ab", "a**b", true},
        {"a.x.b", "a**b", true},
        {"a.corp.example", "*.corp.*", true},
        {"corp.example", "*.corp.*", false},
        {"axb", "a.b", false},
        {"a.b", "a.b*", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.matches, matchesBypassRule(URI("http://" + c.host + "/"), c.rule))
            << c.host << " against " << c.rule;
    // The fuzz input that aborted the process: proxy text empty, then the rule.
    EXPECT_EQ("", joined(proxyFromList(URI("http://www.example.com/"), "", "*******p")));
    EXPECT_EQ("http://p:1",
              joined(proxyFromList(URI("http://www.example.com/"), "p:1", "*******p")));
}

// A rule that keeps an expression's meaning and backtracks beyond the matcher's bounds is skipped
// with a line in the log; the next rule still counts.
TEST(MatchesBypassRuleTest, RuleTooComplexToMatchIsSkippedAndLogged)
{
    ostreltest::LogCapture log("ostrel:http:proxy");
    const URI uri("http://" + std::string(60, 'a') + "/");
    EXPECT_FALSE(matchesBypassRule(uri, "(a|aa)+c"));
    ASSERT_FALSE(log.texts(WARN).empty());
    EXPECT_EQ("Skipping rule that is too complex to match \"(a|aa)+c\".", log.texts(WARN).back());
    EXPECT_EQ("", joined(proxyFromList(uri, "p:1", "(a|aa)+c;a*")));
    EXPECT_TRUE(matchesBypassRule(URI("http://aab/"), "(a|aa)+b")) << "an expression still works";
}

// A rule whose pattern characters make no expression is skipped with the same WARN line, and the
// other rules of its list keep working: a bad rule neither sends every request direct nor keeps a
// matching rule from sending its host direct.
TEST(MatchesBypassRuleTest, RuleThatCannotBeCompiledIsSkippedAndLogged)
{
    for (const char *bad : {"*a(", "*[*", "ho(st", "a)", "x{2,1}", "[z-a]", "\\"}) {
        SCOPED_TRACE(bad);
        ostreltest::LogCapture log("ostrel:http:proxy");
        EXPECT_FALSE(matchesBypassRule(URI("http://www.example.com/"), bad));
        EXPECT_EQ(std::vector<std::string>{"Skipping rule that is too complex to match \"" +
                                           std::string(bad) + "\"."},
                  log.texts(WARN));
        const std::string list = std::string(bad) + ";*.corp.example";
        EXPECT_EQ("http://p:1", joined(proxyFromList(URI("http://www.example.com/"), "p:1", list)));
        EXPECT_EQ("", joined(proxyFromList(URI("http://a.corp.example/"), "p:1", list)));
        EXPECT_EQ("", joined(proxyFromList(URI("http://a.corp.example/"), "p:1!" + list, "")));
    }
}

TEST(MatchesBypassRuleTest, InvalidRuleIsLogged)
{
    ostreltest::LogCapture log("ostrel:http:proxy");
    EXPECT_FALSE(matchesBypassRule(URI("http://intranet:80/"), "intranet:99999999999"));
    EXPECT_EQ("Invalid rule \"intranet:99999999999\".", log.texts().back());
}

TEST(ProxyFromListTest, EmptyLastBypassRuleMatchesNothing)
{
    EXPECT_EQ("http://p:1", joined(proxyFromList(URI("http://host/"), "p:1!other;")));
}

TEST(ProxyFromConfigTest, UsesTheConfiguredText)
{
    ConfigVarBase::ptr var = Config::lookup("http.proxy");
    ASSERT_TRUE(var);
    EXPECT_EQ("HTTP Proxy Server", var->description());
    EXPECT_EQ("", joined(proxyFromConfig(URI("http://host/"))));
    ASSERT_TRUE(var->fromString("cfg:3128!<local>"));
    EXPECT_EQ("https://cfg:3128", joined(proxyFromConfig(URI("https://host.example/"))));
    EXPECT_EQ("", joined(proxyFromConfig(URI("https://host/"))));
    var->fromString("");
}

TEST(ProxyFromProxyInfoTest, ConvertsAndFreesTheTexts)
{
    auto text = [](const char16_t *s) {
        size_t n = std::char_traits<char16_t>::length(s) + 1;
        char16_t *copy = static_cast<char16_t *>(std::malloc(n * sizeof(char16_t)));
        std::copy(s, s + n, copy);
        return copy;
    };
    platform::WINHTTP_PROXY_INFO named{platform::WINHTTP_ACCESS_TYPE_NAMED_PROXY, text(u"p:1;q:2"),
                                       text(u"skip")};
    EXPECT_EQ("http://p:1 http://q:2", joined(proxyFromProxyInfo(URI("http://host/"), named)));
    EXPECT_EQ(nullptr, named.lpszProxy);
    EXPECT_EQ(nullptr, named.lpszProxyBypass);
    platform::WINHTTP_PROXY_INFO bypassed{platform::WINHTTP_ACCESS_TYPE_NAMED_PROXY, text(u"p:1"),
                                          text(u"skip")};
    EXPECT_EQ("", joined(proxyFromProxyInfo(URI("http://skip/"), bypassed)));
    platform::WINHTTP_PROXY_INFO direct{platform::WINHTTP_ACCESS_TYPE_NO_PROXY, text(u"p:1"),
                                        nullptr};
    EXPECT_EQ("", joined(proxyFromProxyInfo(URI("http://host/"), direct)));
    EXPECT_EQ(nullptr, direct.lpszProxy);
}

TEST(ProxyInfoWriterTest, ThreeLines)
{
    char16_t proxy[] = u"p:1";
    platform::WINHTTP_PROXY_INFO info{3, proxy, nullptr};
    std::ostringstream os;
    os << info;
    EXPECT_EQ("Access Type: 3\nProxy: p:1\nProxy Bypass: (null)\n", os.str());
}

}  // namespace
