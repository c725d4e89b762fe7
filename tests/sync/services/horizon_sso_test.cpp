/*
 * Drives GetHorizonSAML against a scripted double of the Horizon library, from initialising it to
 * the final clear. The fixture gives the double an assertion and sets two configuration values. A
 * test then scripts step results, makes its calls and reads back what the double recorded,
 * together with the captured log. The settings belong to the shared configuration, so they are
 * reset both before and after a fixture test. Two tests stand outside the fixture: one without a
 * library, and one that reads the account name out of assertion text.
 */
#include "sync/services/horizon_sso.h"

#include <gtest/gtest.h>

#include "ostrel/config.h"
#include "ostrel/log.h"
#include "ostrel/log_capture_util.h"
#include "platform/horizon.h"
#include "sync/services/horizon_double_util.h"

namespace {

// The NameID start tag carries an attribute, so code that looks for the exact text "<saml:NameID>"
// would not find user1 here.
const char kSaml[] =
    "<?xml version=\"1.0\"?><saml:Assertion xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">"
    "<saml:Subject><saml:NameID Format=\"x\">user1</saml:NameID></saml:Subject>"
    "<saml:AttributeStatement/></saml:Assertion>";

class HorizonSaml : public ::testing::Test
{
protected:
    void SetUp() override
    {
        appName()->fromString("KivoPro||KivoEnterprise");
        certFile()->fromString("");
        h.library->assertion = kSaml;
    }
    void TearDown() override
    {
        appName()->fromString("KivoPro||KivoEnterprise");
        certFile()->fromString("");
        EXPECT_EQ(h.library->sessionsOpen, 0) << "every session is released";
        // Tests that only look at settings or split names make no library call, and back() on an
        // empty list is undefined.
        if (!h.library->calls.empty()) {
            EXPECT_EQ(h.library->calls.back(), "clear");
        }
    }
    static Ostrel::ConfigVarBase::ptr appName() { return Ostrel::Config::lookup("zosync.hznappname"); }
    static Ostrel::ConfigVarBase::ptr certFile() { return Ostrel::Config::lookup("zosync.hzncertfile"); }

    kivotest::HorizonDoubleInstalled h;
    ostreltest::LogCapture log{"zosync:auth"};
};

TEST_F(HorizonSaml, SettingsAreRegistered)
{
    ASSERT_TRUE(appName());
    ASSERT_TRUE(certFile());
    EXPECT_EQ(appName()->description(),
              "Application name on Horizon. Separate with \"||\" if we want to support different "
              "branding.");
}

// Only the double bar separates names. A single bar stays part of a name, and a trailing separator
// gives an empty last name instead of being dropped.
TEST_F(HorizonSaml, NameSplitting)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(Sync::horizonApplicationNames("A||B"), (V{"A", "B"}));
    EXPECT_EQ(Sync::horizonApplicationNames("A"), (V{"A"}));
    EXPECT_EQ(Sync::horizonApplicationNames("A|B"), (V{"A|B"}));
    EXPECT_EQ(Sync::horizonApplicationNames("A||"), (V{"A", ""}));
}

// The library's order counts, not the configured one.
TEST_F(HorizonSaml, FirstListedMatchingApplicationIsChosen)
{
    appName()->fromString("A||B");
    // X is not configured, so it is passed over, and B comes next in this list and is taken. Going
    // through the setting "A||B" first would have picked id-a instead.
    h.library->applications = {{"id-x", "X"}, {"id-b", "B"}, {"id-a", "A"}};
    std::string assertion;
    ASSERT_TRUE(GetHorizonSAML("https://vdi.example.test", "org", {}, assertion));
    EXPECT_EQ(assertion, kSaml);
    EXPECT_EQ(h.library->samlApplication, "id-b");
    EXPECT_EQ(h.library->url, "https://vdi.example.test");
    EXPECT_EQ(h.library->orgName, "org");
    EXPECT_EQ(h.library->clientApplication, "Kivo-Vessa(Win)-1.0");
    // The whole list is compared, so an extra, missing or reordered call fails the test. The
    // session is logged out before the library is cleared.
    EXPECT_EQ(h.library->calls, (std::vector<std::string>{"init", "url", "login", "apps", "saml",
                                                          "logout", "clear"}));
    EXPECT_TRUE(h.library->proxies.empty()) << "no proxy list: one login without proxy settings";
    EXPECT_TRUE(log.contains("GetHorizonSAML: Succeed."));
    EXPECT_FALSE(log.contains("user1")) << "the assertion is not logged";
}

TEST_F(HorizonSaml, FailuresOfEachStep)
{
    // Each row breaks one step of the exchange and names the log line which that step must leave.
    struct Case
    {
        const char *what;
        std::function<void(kivotest::HorizonDouble &)> arrange;
        const char *line;
    } cases[] = {
        {"no matching application", [](kivotest::HorizonDouble &d) { d.applications = {{"1", "Other"}}; },
         "HZNGetApplicationSAML failed. Error = -1 Message: scripted failure"},
        {"url refused", [](kivotest::HorizonDouble &d) { d.setUrlResult = 7; },
         "HZNSetDefaultURL failed. Error = 7"},
        {"login refused", [](kivotest::HorizonDouble &d) { d.loginResults = {5}; },
         "HZNLogin failed. Error = 5"},
        {"listing refused", [](kivotest::HorizonDouble &d) { d.applicationsResult = 9; },
         "HZNGetApplications failed. Error = 9"},
        {"assertion refused",
         [](kivotest::HorizonDouble &d) {
             // A configured name has to be listed here. Without a match the run would fail with
             // -1, as in the first row, and the scripted result 3 would not show.
             d.applications = {{"1", "KivoPro"}};
             d.samlResult = 3;
         },
         "HZNGetApplicationSAML failed. Error = 3"},
        // Last, so that the line below is of this case.
        {"no list at all", [](kivotest::HorizonDouble &d) { d.hasArray = false; },
         "HZNGetApplications failed. Error = -1"},
    };
    for (const Case &c : cases) {
        *h.library = kivotest::HorizonDouble();
        // Assigning a fresh double drops the recorded calls and scripted results of the previous
        // case, but also the assertion from SetUp, so that is set again before arrange runs.
        h.library->assertion = kSaml;
        c.arrange(*h.library);
        log.clear();
        // A marker instead of an empty string shows that a failed call leaves the caller's text
        // alone.
        std::string assertion = "before";
        EXPECT_FALSE(GetHorizonSAML("https://vdi", "org", {}, assertion)) << c.what;
        EXPECT_EQ(assertion, "before") << c.what;
        EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.all();
        EXPECT_EQ(h.library->calls.back(), "clear") << c.what;
        // The clean-up is the same whichever step failed: logout, then clear, even where the URL
        // was refused before a login was tried.
        EXPECT_EQ(h.library->calls[h.library->calls.size() - 2], "logout") << c.what;
    }
    EXPECT_TRUE(log.contains("Error: HZNGetApplications got no application!"));
}

TEST_F(HorizonSaml, ProxiesAreTriedInTurn)
{
    h.library->applications = {{"p", "KivoPro"}};
    // One result is used per login: 11 refuses the first proxy, 0 accepts the second, and the
    // third proxy is not reached.
    h.library->loginResults = {11, 0};
    std::vector<Ostrel::URI> proxies = {Ostrel::URI("http://proxy1.test:3128"),
                                        Ostrel::URI("socks://proxy2.test:1080"),
                                        Ostrel::URI("http://never.test:1")};
    std::string assertion;
    ASSERT_TRUE(GetHorizonSAML("https://vdi", "org", proxies, assertion, "proxy-pass-secret"));
    ASSERT_EQ(h.library->proxies.size(), 2u) << "stops at the first login that works";
    // The type follows the scheme of the proxy address: http is recorded as 0, socks as 3.
    EXPECT_EQ(h.library->proxies[0].type, 0);
    EXPECT_EQ(h.library->proxies[0].host, "proxy1.test");
    EXPECT_EQ(h.library->proxies[0].port, 3128);
    EXPECT_EQ(h.library->proxies[1].type, 3);
    EXPECT_EQ(h.library->proxies[1].host, "proxy2.test");
    EXPECT_EQ(h.library->proxies[1].password, "proxy-pass-secret");
    // The line shows type, host and port in clear, with asterisks where the password would stand.
    EXPECT_TRUE(log.contains("HZNSetProxyInfo() 3, proxy2.test:1080, (null), ******"));
    EXPECT_FALSE(log.contains("proxy-pass-secret"));
    EXPECT_EQ(assertion, kSaml);

    // An empty entry is a direct connection: an empty record.
    *h.library = kivotest::HorizonDouble();
    h.library->applications = {{"p", "KivoPro"}};
    // Only one result is scripted. 4 refuses the proxy, and the next login, past the end of the
    // list, succeeds.
    h.library->loginResults = {4};
    EXPECT_TRUE(GetHorizonSAML("https://vdi", "org", {Ostrel::URI("http://p.test:8080"), Ostrel::URI()},
                               assertion));
    ASSERT_EQ(h.library->proxies.size(), 2u);
    EXPECT_TRUE(h.library->proxies[1].empty());
}

TEST_F(HorizonSaml, CertificateFileFailureOnlyLogs)
{
    certFile()->fromString("/nonexistent/ca.pem");
    h.library->certResult = 2;
    // The second of the two configured names is enough for a match. Result 2 for the certificate
    // file does not end the sign-in, which still returns true.
    h.library->applications = {{"p", "KivoEnterprise"}};
    std::string assertion;
    EXPECT_TRUE(GetHorizonSAML("https://vdi", "org", {}, assertion));
    EXPECT_EQ(h.library->certFile, "/nonexistent/ca.pem");
    EXPECT_TRUE(log.contains("HZNSetCACertFile failed. File path = /nonexistent/ca.pem Error = 2"));
}

TEST(HorizonLayer, UnavailableByDefault)
{
    platform::setHorizonLibrary(nullptr);
    std::string assertion;
    EXPECT_FALSE(GetHorizonSAML("https://vdi", "org", {}, assertion));
    EXPECT_EQ(assertion, "");
}

TEST(SamlAccount, NameIdIsRead)
{
    // The result says whether the text could be read, not whether a name was found. Readable text
    // without a saml:NameID gives true and an empty account, while malformed text gives false and
    // leaves the account as it was. Text that breaks off after the name still yields it.
    struct Case
    {
        const char *what;
        std::string text;
        bool ok;
        std::string account;
    } cases[] = {
        {"saml prefix", kSaml, true, "user1"},
        {"another prefix", "<a><ns2:NameID>user2</ns2:NameID></a>", true, ""},
        {"no NameID", "<a><b>c</b></a>", true, ""},
        {"cut short", "<a><saml:NameID>user3</saml:NameID><b>", true, "user3"},
        {"malformed", "<a><<saml:NameID>", false, "unchanged"},
    };
    for (const Case &c : cases) {
        std::string account = "unchanged";
        EXPECT_EQ(GetUserAccountFromSAML(c.text, account), c.ok) << c.what;
        EXPECT_EQ(account, c.account) << c.what;
    }
}

}  // namespace
