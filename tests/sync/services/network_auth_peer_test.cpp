// Federated and password sign-in against the stand-in's sign-on and account services over TLS.
// The browser step is a test callback that opens the sign-in page on the stand-in and hands back
// the address the page redirected to.
#include "sync/services/network_auth.h"

#include <gtest/gtest.h>

#include <string>

#include "kelvane/network_cred_auth.h"
#include "ostrel/exception.h"
#include "ostrel/http/client.h"
#include "ostrel/string.h"
#include "sync/services/account_side_util.h"
#include "sync/services/horizon_double_util.h"
#include "sync/services/sso_side_util.h"

namespace {

// These values are distinctive because TearDown searches the log for them, and a common word could
// match by chance.
const char kSecret[] = "cl1ent-s3cret-xyz";
const char kCode[] = "c0de-4f9a-browser";
const char kToken[] = "tok-5b1e-very-private";
const char kTokenSecret[] = "tsec-77aa-private";
const char kPassword[] = "pa55word-of-user";
// The text "signed stuff" has an element of its own, so TearDown can look for the assertion's
// content in the log apart from its base64 form.
const char kSaml[] =
    "<saml:Assertion xmlns:saml=\"urn:x\"><saml:Subject><saml:NameID>user1</saml:NameID>"
    "</saml:Subject><s>signed stuff</s></saml:Assertion>";

// Builds the answer that carries a token. A user name is added only on request, and a user id of 0
// means that the field is left out: tokenJson(false, 77) ends in "user_id": 77 and has no
// username.
std::string tokenJson(bool withUser = false, long long userId = 0)
{
    std::string t = std::string(R"({"access_token": ")") + kToken + R"(", "token_secret": ")" +
                    kTokenSecret + R"(", "token_type": "bearer")";
    if (withUser)
        t += R"(, "username": "ada@example.com")";
    if (userId)
        t += R"(, "user_id": )" + std::to_string(userId);
    return t + "}";
}

// The fixture keeps one helper for the whole test, so what a sign-in leaves in it, such as the
// user id, is still there at the next one. The AuthClient, in contrast, is new for each signIn.
class NetworkAuth : public ::testing::Test
{
protected:
    NetworkAuth() : side({"zosync:auth", "ostrel:http:client"})
    {
        // The service and the client must hold the same secret. The one is told here, the other by
        // setClientSecret below, and a test makes them differ to provoke a refusal.
        side.control("POST", "sso/client",
                     std::string(R"({"id": "bbc_uodjj", "secret": ")") + kSecret + "\"}");
        side.setting("kivo.authhost", side.ssoUri());
        Sync::AuthClient::setClientSecret(kSecret);
        helper.setUrlScheme("kivosync");
    }

    void TearDown() override
    {
        // The secret is static in AuthClient and would otherwise carry over into later tests of
        // the process.
        Sync::AuthClient::setClientSecret("");
        EXPECT_EQ("[]", side.standIn().refused()) << "every request in the client's form";
        // This runs after failed sign-ins as well, so error paths must not log secrets either. The
        // assertion is looked for both by its content and in base64, the form in which it is
        // posted.
        std::string log = side.logText();
        for (const std::string &secret :
             {std::string(kSecret), std::string(kCode), std::string(kToken),
              std::string(kTokenSecret), std::string(kPassword), std::string("signed stuff"),
              Ostrel::base64encode(kSaml)})
            EXPECT_EQ(std::string::npos, log.find(secret)) << secret << " in the log:\n" << log;
    }

    void partner(const std::string &subdomain, const std::string &configJson)
    {
        kivotest::ssoPartner(side, subdomain, configJson);
    }
    // The code the sign-in page issues for subdomain, and the token its grant gives.
    void browserCode(const std::string &subdomain, const std::string &token)
    {
        kivotest::ssoBrowserCode(side, subdomain, kCode, token);
    }

    // The browser: opens the sign-in page (on the plain listener of the same service) and gives
    // back the address it was sent on to. Counts its uses.
    Sync::NetworkAuthHelper::WebAuthCallback browser()
    {
        return [this](const std::string &address) {
            ++browserUses;
            lastAddress = address;
            std::pair<int, std::string> page = kivotest::openSignInPage(side, address);
            EXPECT_EQ(page.first, 302) << address;
            return page.second;
        };
    }

    // Runs one complete sign-in. The client and the subdomain have to be set before
    // getAuthTypeAndToken. The result is read after run returns, and an exception from the sign-in
    // comes out through run, which the tests with EXPECT_THROW rely on.
    Sync::Notification signIn(const std::string &subdomain)
    {
        Sync::Notification result;
        side.run([&] {
            helper.setAuthClient(std::make_shared<Sync::AuthClient>(side.brokerSource()));
            helper.setSubdomain(subdomain);
            result = helper.getAuthTypeAndToken();
        });
        return result;
    }

    // The number of exchanges for a token at the service. Tests expect 0 to show that an answer
    // was refused on the client's side.
    int grantUses() { return kivotest::ssoGrantUses(side); }

    kivotest::AccountSide side;
    Sync::NetworkAuthHelper helper;
    int browserUses = 0;
    std::string lastAddress;
};

// Compares type and message and requires the other fields to be at their empty values. Success has
// the same form: type 0 and no message.
void expectResult(const Sync::Notification &n, Sync::Notification::ChangeType type,
                  const std::string &message)
{
    EXPECT_EQ(n.type, type) << n.message;
    EXPECT_EQ(n.message, message);
    EXPECT_EQ(n.code, 0);
    EXPECT_TRUE(n.time.is_not_a_date_time());
    EXPECT_EQ(n.path, "");
    EXPECT_FALSE(n.detail);
}

TEST_F(NetworkAuth, EmptySubdomainAsksNothing)
{
    helper.setSubdomain("");
    expectResult(helper.getAuthTypeAndToken(), Sync::Notification::ACCOUNT_ERROR_PERM,
                 "invalid_subdomain");
    // No client was given to the helper either, so the empty name has to be refused before a
    // connection is needed.
    EXPECT_EQ(side.chainsMade, 0);
}

TEST_F(NetworkAuth, SignInKindsThatEndWithoutAToken)
{
    // A web channel alone is not enough, as the saml2 row shows, and ldap needs one. Horizon
    // without an assertion or a web channel has its own message, invalid_saml.
    struct Case
    {
        const char *subdomain;
        const char *config;
        Sync::Notification::ChangeType type;
        const char *message;
    } cases[] = {
        {"other", R"({"type": "saml2", "channel": ["web"]})", Sync::Notification::ACCOUNT_ERROR_PERM,
         "fedid_not_enabled"},
        {"ldapnoweb", R"({"type": "ldap", "channel": ["desktop"]})",
         Sync::Notification::ACCOUNT_ERROR_PERM, "fedid_not_enabled"},
        // The single-sign-on layer is unavailable here, and there is no web channel.
        {"hznoweb", R"({"type": "horizon", "client_endpoint": "https://vdi.test", "org_name": "o"})",
         Sync::Notification::ACCOUNT_ERROR_PERM, "invalid_saml"},
    };
    // A working browser is offered on purpose. That it stays unused shows that the configuration
    // ended the sign-in, not a missing callback.
    helper.setWebAuthCallback(browser());
    for (const Case &c : cases) {
        partner(c.subdomain, c.config);
        expectResult(signIn(c.subdomain), c.type, c.message);
    }
    EXPECT_EQ(browserUses, 0);
    EXPECT_EQ(helper.token().access_token, "");
}

TEST_F(NetworkAuth, LdapBrowserSignIn)
{
    partner("acme", R"({"type": "ldap", "channel": ["desktop", "web"]})");
    // The token comes with user id 77 but without a name, so the helper has to fall back on its
    // fixed text for the user name.
    browserCode("acme", tokenJson(false, 77));
    helper.setWebAuthCallback(browser());
    expectResult(signIn("acme"), static_cast<Sync::Notification::ChangeType>(0), "");
    EXPECT_EQ(browserUses, 1);
    EXPECT_EQ(helper.token().access_token, kToken);
    EXPECT_EQ(helper.token().token_secret, kTokenSecret);
    EXPECT_EQ(helper.userName(), "Using your corporate network credentials");
    EXPECT_EQ(helper.userId(), 77);
    EXPECT_EQ(helper.authType().type, "ldap");
    EXPECT_EQ(grantUses(), 1);
    std::string base = side.ssoUri();
    // The redirect goes to a page of the service, which carries the application's own scheme in
    // its query. The whole address is then escaped as one parameter, so its colons and slashes
    // become %3A and %2F.
    std::string redirect = base + "/oauth/client_redirect_helper?redirect_uri=kivosync://";
    std::string expected = base + "/acme/authorize?response_type=code&client_id=bbc_uodjj"
                                  "&redirect_uri=" + Ostrel::escape(redirect, Ostrel::URI::unreservedChars) + "&state=";
    // The state is the last parameter and differs between attempts. The fixed part is compared as
    // a prefix, and whatever follows it is the state.
    ASSERT_EQ(lastAddress.compare(0, expected.size(), expected), 0) << lastAddress;
    std::string state = lastAddress.substr(expected.size());
    EXPECT_EQ(state.size(), 32u);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(lastAddress.find("%3A%2F%2F127.0.0.1"), std::string::npos) << "upper-case escapes";

    // A second sign-in has a state of its own; the configured user name stands in for a missing one.
    side.setting("kivo.webauthusername", "configured name");
    browserCode("acme", tokenJson(false));
    expectResult(signIn("acme"), static_cast<Sync::Notification::ChangeType>(0), "");
    EXPECT_EQ(lastAddress.compare(0, expected.size(), expected), 0);
    // A state that stayed the same would let an answer to the first attempt pass for the second.
    EXPECT_NE(lastAddress.substr(expected.size()), state);
    EXPECT_EQ(helper.userName(), "configured name");
    EXPECT_EQ(helper.userId(), 77) << "kept when the token has none";
}

TEST_F(NetworkAuth, UserNameFromTheToken)
{
    partner("acme", R"({"type": "ldap", "channel": ["web"]})");
    // This answer carries a user name, which takes the place of the fixed text seen in the test
    // above.
    browserCode("acme", tokenJson(true));
    helper.setWebAuthCallback(browser());
    expectResult(signIn("acme"), static_cast<Sync::Notification::ChangeType>(0), "");
    EXPECT_EQ(helper.userName(), "ada@example.com");
}

// Codes that do not carry this attempt's state are refused before they reach the server.
TEST_F(NetworkAuth, BrowserAnswersWithoutTheAttemptsStateAreRefused)
{
    partner("acme", R"({"type": "ldap", "channel": ["web"]})");
    // The answer function gets the address the page redirected to and returns what the browser
    // step hands to the helper. The page really issued a code, so the refusal comes from the
    // changed answer alone.
    struct Case
    {
        const char *what;
        std::function<std::string(const std::string &location)> answer;
    } cases[] = {
        {"empty", [](const std::string &) { return std::string(); }},
        {"a bare code", [](const std::string &) { return std::string(kCode); }},
        {"code without state",
         [](const std::string &) { return std::string("kivosync://?code=") + kCode; }},
        {"another state",
         [](const std::string &l) {
             std::string s = l;
             // The state ends the address, so this changes its last digit only: 0 becomes 1,
             // anything else becomes 0. The length and form stay right, and just the value is
             // wrong.
             s[s.size() - 1] = s.back() == '0' ? '1' : '0';
             return s;
         }},
        {"state twice",
         [](const std::string &l) { return l + "&state=" + l.substr(l.size() - 32); }},
        {"code twice", [](const std::string &l) { return l + "&code=other-code-1"; }},
    };
    for (const Case &c : cases) {
        browserCode("acme", tokenJson());
        auto open = browser();
        // The lambda refers to c and open, which live until the end of this round. The helper
        // keeps the callback longer, but the next round replaces it before another sign-in.
        helper.setWebAuthCallback([&](const std::string &address) { return c.answer(open(address)); });
        expectResult(signIn("acme"), Sync::Notification::ACCOUNT_ERROR_PERM, "web_auth_failure");
        EXPECT_EQ(grantUses(), 0) << c.what << ": nothing was exchanged";
    }

    // A second answer for one attempt: the first one ends it.
    browserCode("acme", tokenJson());
    auto open = browser();
    bool firstAccepted = false;
    // The callback hands in the answer itself and then returns the same address. The helper
    // therefore sees a correct answer twice, and the second time the attempt is already over.
    helper.setWebAuthCallback([&](const std::string &address) {
        std::string location = open(address), code;
        firstAccepted = helper.acceptAuthorizationResponse(location, code);
        return location;
    });
    expectResult(signIn("acme"), Sync::Notification::ACCOUNT_ERROR_PERM, "web_auth_failure");
    EXPECT_TRUE(firstAccepted);
    EXPECT_EQ(grantUses(), 0);
    std::string code;
    // Once the sign-in has ended there is no expected state, so an answer that arrives late is
    // refused whatever it holds.
    EXPECT_FALSE(helper.acceptAuthorizationResponse("x?code=a&state=b", code)) << "no attempt";
}

TEST_F(NetworkAuth, SubdomainIsEscapedAndCancelIsReported)
{
    partner("my co", R"({"type": "ldap", "channel": ["web"]})");
    // The address is recorded before the throw, so its escaping can be checked although no page is
    // opened. OperationAbortedException is how the browser step reports that the user gave up, and
    // it becomes a notification instead of passing on.
    helper.setWebAuthCallback([this](const std::string &address) -> std::string {
        lastAddress = address;
        throw Ostrel::OperationAbortedException();
    });
    expectResult(signIn("my co"), Sync::Notification::CANCEL, "fedid_auth_cancel");
    EXPECT_NE(lastAddress.find("/my%20co/authorize?"), std::string::npos) << lastAddress;

    // Another failure of the browser step passes on.
    helper.setWebAuthCallback([](const std::string &) -> std::string {
        throw std::runtime_error("browser crashed");
    });
    EXPECT_THROW(signIn("my co"), std::runtime_error);
}

TEST_F(NetworkAuth, NoAccessTokenInTheAnswer)
{
    partner("acme", R"({"type": "ldap", "channel": ["web"]})");
    // The answer is well-formed JSON with a token type but no access token. It ends in a
    // notification, not in an exception.
    browserCode("acme", R"({"token_type": "bearer"})");
    helper.setWebAuthCallback(browser());
    expectResult(signIn("acme"), Sync::Notification::UNEXPECTED_ERROR, "No token returned");
}

TEST_F(NetworkAuth, HorizonAssertionIsTradedForAToken)
{
    kivotest::HorizonDoubleInstalled horizon;
    // The name has to be one of the configured application names, or no assertion is fetched, as
    // in the fallback test below.
    horizon.library->applications = {{"app-7", "KivoEnterprise"}};
    horizon.library->assertion = kSaml;
    partner("hz", R"({"type": "horizon", "client_endpoint": "https://vdi.example.test", )"
                  R"("org_name": "acme-org", "channel": ["web"]})");
    side.control("POST", "sso/grant",
                 R"({"subdomain": "hz", "assertion": ")" + Ostrel::base64encode(kSaml) +
                     R"(", "token": )" + tokenJson(false, 42) + "}");
    // The partner has a web channel too, so the browser could be used. The count of 0 below shows
    // that the assertion goes first.
    helper.setWebAuthCallback(browser());
    expectResult(signIn("hz"), static_cast<Sync::Notification::ChangeType>(0), "");
    EXPECT_EQ(browserUses, 0);
    EXPECT_EQ(helper.userName(), "user1") << "the NameID stands in for a missing user name";
    EXPECT_EQ(helper.userId(), 42);
    EXPECT_EQ(helper.token().access_token, kToken);
    EXPECT_EQ(horizon.library->url, "https://vdi.example.test");
    EXPECT_EQ(horizon.library->orgName, "acme-org");
    EXPECT_EQ(horizon.library->initializeCalls, 1);
    EXPECT_EQ(grantUses(), 1);

    // The same helper initialises the library once only; a used assertion gets no second token.
    EXPECT_THROW(signIn("hz"), Kelvane::SSO::SSOException);
    // The count is still 1 after two sign-ins, although each of them got a new AuthClient, so the
    // helper is what remembers the initialisation.
    EXPECT_EQ(horizon.library->initializeCalls, 1);
}

TEST_F(NetworkAuth, HorizonWithoutAssertionFallsBackToTheBrowser)
{
    kivotest::HorizonDoubleInstalled horizon;
    // The listed application matches no configured name, so no assertion is obtained. The web
    // channel then decides: with it the browser takes over, without it the sign-in ends in
    // invalid_saml.
    horizon.library->applications = {{"x", "Unrelated"}};
    partner("hz", R"({"type": "horizon", "client_endpoint": "https://vdi.test", "org_name": "o", )"
                  R"("channel": ["web"]})");
    browserCode("hz", tokenJson(true));
    helper.setWebAuthCallback(browser());
    expectResult(signIn("hz"), static_cast<Sync::Notification::ChangeType>(0), "");
    EXPECT_EQ(browserUses, 1);
    EXPECT_EQ(helper.userName(), "ada@example.com");
}

TEST_F(NetworkAuth, OlderFormOfTheSetUpCall)
{
    side.control("POST", "sso/settings", R"({"older_form_only": true})");
    partner("acme", R"({"type": "ldap", "channel": ["web"]})");
    browserCode("acme", tokenJson());
    helper.setWebAuthCallback(browser());
    // Connections are counted from here, because the counter covers the whole life of the fixture.
    // At least two are expected, for the refused form and for the older one.
    int before = side.chainsMade;
    expectResult(signIn("acme"), static_cast<Sync::Notification::ChangeType>(0), "");
    EXPECT_EQ(helper.authType().type, "ldap");
    EXPECT_GE(side.chainsMade - before, 2) << "reconnected for the older form";
}

TEST_F(NetworkAuth, SignInThroughTheConnectionManager)
{
    partner("acme", R"({"type": "ldap", "channel": ["web"]})");
    browserCode("acme", tokenJson(true));
    helper.setWebAuthCallback(browser());
    // signIn cannot be used here, since it makes its client from the broker source. The steps are
    // repeated with a client that takes its connections from the manager.
    Sync::ConnectionManager::ptr manager = side.connectionManager();
    Sync::Notification result;
    side.run([&] {
        helper.setAuthClient(std::make_shared<Sync::AuthClient>(manager));
        helper.setSubdomain("acme");
        result = helper.getAuthTypeAndToken();
    });
    expectResult(result, static_cast<Sync::Notification::ChangeType>(0), "");
    EXPECT_EQ(helper.token().access_token, kToken);
}

TEST_F(NetworkAuth, ServerErrorsPassOn)
{
    // Unknown subdomain: an OAuth error answer.
    EXPECT_THROW(signIn("nobody"), Kelvane::SSO::SSOException);
    // Wrong client secret.
    Sync::AuthClient::setClientSecret("wrong-secret-123");
    partner("acme", R"({"type": "ldap", "channel": ["web"]})");
    EXPECT_ANY_THROW(signIn("acme"));
}

// The password sign-in of the account service: a 409 with the partner list, resolved, then the
// access token for the code.
TEST_F(NetworkAuth, PasswordSignInWithPartnerList)
{
    // Password sign-in belongs to the account service, so the host setting moves there. The client
    // has to be registered again, as this service has its own list.
    side.setting("kivo.authhost", side.accountUri());
    side.control("POST", "account/client",
                 std::string(R"({"client_id": "bbc_uodjj", "client_secret": ")") + kSecret + "\"}");
    // The user belongs to two partners, so name and password alone do not settle which account is
    // meant.
    side.control("POST", "account/user",
                 std::string(R"({"user": "ada@example.com", "password": ")") + kPassword +
                     R"(", "partners": [{"partner_id": 12, "partner_name": "First", "name": "a"},)"
                     R"({"partner_id": 31, "partner_name": "Second", "name": "b"}]})");
    std::string token;
    side.run([&] {
        Sync::AuthClient client(side.brokerSource());
        std::set<Kelvane::VARO::PartnerDefinition> partners;
        std::string code;
        // With no partner given, the call returns false and fills the set instead of a code. This
        // is a question to the caller, not an error, and nothing is thrown.
        EXPECT_FALSE(client.requestAuthorizationCode("ada@example.com", kPassword, "", partners, code));
        // A failed ASSERT leaves only the lambda, not the test. The token then stays empty and the
        // last check fails as well.
        ASSERT_EQ(partners.size(), 2u);
        const auto &chosen = Kelvane::VARO::choosePartner(partners, "Second");
        EXPECT_EQ(chosen.partnerId, 31);
        // The chosen partner goes back as text, here "31", with the same name and password, and
        // this time a code is given.
        ASSERT_TRUE(client.requestAuthorizationCode("ada@example.com", kPassword,
                                                    std::to_string(chosen.partnerId), partners, code));
        EXPECT_FALSE(code.empty());
        token = client.requestAccessToken(code);
        EXPECT_THROW(client.requestAccessToken(code), Kelvane::SSO::SSOException) << "used once";
    });
    EXPECT_FALSE(token.empty());
}

}  // namespace
