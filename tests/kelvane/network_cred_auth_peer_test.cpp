// Network-credential sign-in against the stand-in's sign-on service over TLS: both forms of the
// set-up call, both grants, every failure the service or the transport can give, and no secret in
// a log line or an exception text.
#include "kelvane/network_cred_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvane/JSONHelper.h"
#include "kelvane/service_fixture.h"
#include "kelvane/varo.h"
#include "ostrel/exception.h"
#include "ostrel/http/client.h"
#include "ostrel/uri.h"

using namespace Kelvane;
using kelvanetest::ServiceFixture;

namespace {

// Runs the client's sign-on calls against a scripted service and checks the records they fill, the
// exceptions they throw and the log they leave. A test first scripts the service through partner,
// grant or reply, then calls authType or token, which run the client call inside fixture.run and
// hand back a record that held marker values beforehand, so an untouched member shows. Exceptions
// leave fixture.run and reach the test's own handlers. After each test TearDown searches the log
// for the secrets below, so a new test gets that check by using these constants.
const char kSecret[] = "cl1ent-s3cret";
const char kCode[] = "c0de-4f9a";
const char kAssertion[] = "<saml:Assertion ID=\"x7\">signed stuff</saml:Assertion>";
const char kAuthToken[] = "tok-5b1e-very-private";
const char kTokenSecret[] = "tsec-77aa";
// This pair has to match the id and secret the fixture's constructor registers. The wrong-secret
// case builds its own credentials and gets a 401.
const SSO::ClientCredentials kClient("bbc_uodjj", kSecret);

class NetworkCredAuth : public ::testing::Test
{
protected:
    NetworkCredAuth() : fixture({"kelvane:auth"})
    {
        // The secret is spliced in without JSON quoting, so it must not hold a quote or a
        // backslash.
        fixture.control("POST", "sso/client",
                        std::string(R"({"id": "bbc_uodjj", "secret": ")") + kSecret + "\"}");
        service = fixture.ssoUri();
    }

    // Runs after a test body that failed as well, so a leak is still reported then.
    void TearDown() override
    {
        EXPECT_EQ("[]", fixture.standIn().refused()) << "every request in the client's form";
        std::string log = fixture.logText();
        // For the assertion only its inner text is searched, without tags or quotes, so a logged
        // copy whose quotes were escaped is found too.
        for (const char *secret : {kSecret, kCode, kAuthToken, kTokenSecret, "signed stuff"})
            EXPECT_EQ(std::string::npos, log.find(secret)) << secret << " in the log:\n" << log;
    }

    // Registers a subdomain with its settings. configJson goes in as it stands and must be valid
    // JSON, while the subdomain is quoted here and may hold any text.
    void partner(const std::string &subdomain, const std::string &configJson)
    {
        fixture.control("POST", "sso/partner",
                        R"({"subdomain": )" + Ostrel::JSON::quote(subdomain) + R"(, "config": )" +
                            configJson + "}");
    }
    // Registers a grant that the service exchanges for tokenJson. The kind becomes the member
    // name, "code" or "assertion", and the redirect address repeats the one token() sends.
    void grant(const std::string &subdomain, const std::string &kind, const std::string &value,
               const std::string &tokenJson)
    {
        fixture.control("POST", "sso/grant",
                        R"({"subdomain": )" + Ostrel::JSON::quote(subdomain) + R"(, ")" + kind +
                            R"(": )" + Ostrel::JSON::quote(value) +
                            R"(, "redirect_uri": "https://app.test/done", "token": )" + tokenJson +
                            "}");
    }
    // Scripts the raw answer of one call. The body travels as a quoted JSON string, which lets a
    // case send nothing, HTML or JSON broken off in the middle.
    void reply(const std::string &call, int status, const std::string &body)
    {
        fixture.control("POST", "sso/reply",
                        R"({"call": ")" + call + R"(", "status": )" + std::to_string(status) +
                            R"(, "body": )" + Ostrel::JSON::quote(body) + "}");
    }

    SSO::AuthType authType(const std::string &subdomain, bool older = false)
    {
        SSO::AuthType result;
        // A channel present before the call shows whether the client appends to the list or
        // replaces it.
        result.channel.push_back("kept");
        result.org_name = "caller's";
        fixture.run([&] {
            if (older)
                SSO::getAuthType_Old(fixture.broker, service, kClient, subdomain, result);
            else
                SSO::getAuthType(fixture.broker, service, kClient, subdomain, result);
        });
        return result;
    }
    // With code true the value is sent as an authorization code, with false as a SAML assertion.
    // The defaults use kCode, so a second plain call presents the same code again.
    SSO::NetworkCredToken token(const std::string &subdomain, bool code = true,
                                const std::string &value = kCode)
    {
        SSO::NetworkCredToken result;
        // Negative marks stand out from granted values: the failure table has a negative expiry
        // refused, so -3 afterwards means the member was not written.
        result.user_id = -2;
        result.expires_in = -3;
        result.username = "caller's";
        fixture.run([&] {
            SSO::getNetworkCredToken(fixture.broker, service, value, kClient, subdomain, code,
                                     "https://app.test/done", result);
        });
        return result;
    }

    // Declared before service, and the constructor body asks it for the address that service then
    // holds.
    ServiceFixture fixture;
    // Both helpers read the address from here at each call, so a test can point them elsewhere by
    // assigning it.
    Ostrel::URI service;
};

const char kConfig[] = R"({"type": "horizon", "client_endpoint": "https://idp.test/sso",
    "org_name": "Acme", "channel": ["desktop", "mobile"], "partner_subdomain": "acme corp/eu"})";

TEST_F(NetworkCredAuth, SetUpOfTheSubdomainInBothForms)
{
    // A space and a slash: form-escaped in the body, percent-escaped in the older path.
    partner("acme corp/eu", kConfig);
    // authType makes a new record on each turn, so the channels of the first form do not pile up
    // in the second.
    for (bool older : {false, true}) {
        SSO::AuthType t = authType("acme corp/eu", older);
        EXPECT_EQ("horizon", t.type);
        EXPECT_EQ("https://idp.test/sso", t.client_endpoint);
        EXPECT_EQ("Acme", t.org_name);
        // The caller's entry stays in front and the service's entries follow in their order.
        EXPECT_EQ((std::vector<std::string>{"kept", "desktop", "mobile"}), t.channel);
        EXPECT_EQ("acme corp/eu", t.partner_subdomain);
    }
    EXPECT_NE(std::string::npos,
              fixture.logText().find("getAuthType: Getting auth type via subdomain: acme corp/eu"));
    // The settings answer is logged in clear from its opening brace, unlike the token answer,
    // which is logged as <hidden>.
    EXPECT_NE(std::string::npos,
              fixture.logText().find("getAuthType_Old: Auth server response: {"));
}

TEST_F(NetworkCredAuth, OlderServiceAnswers404ThenTheOlderFormWorks)
{
    partner("acme", R"({"type": "ldap"})");
    // The client does not switch forms by itself: with this setting the newer call fails, and the
    // caller has to make the older one.
    fixture.control("POST", "sso/settings", R"({"older_form_only": true})");
    try {
        authType("acme");
        // FAIL returns from the test body, so the older form is tried only after the expected
        // exception.
        FAIL() << "no exception";
    } catch (const Ostrel::HTTP::InvalidResponseException &e) {
        EXPECT_EQ("", e.message());
        // The message is empty here, so the status in the exception's own request is what tells a
        // caller to try the older form.
        EXPECT_EQ(404, e.request()->response().status.status);
    }
    SSO::AuthType t = authType("acme", true);
    EXPECT_EQ("ldap", t.type);
    EXPECT_EQ("caller's", t.org_name) << "a member the answer lacks keeps the caller's value";
    // The second argument is a comparison and yields a bool, so 1u means that the warning was
    // found.
    EXPECT_EQ(1u, fixture.logText().find("Can't get string from JSON response for org_name") !=
                      std::string::npos);
}

TEST_F(NetworkCredAuth, TokensForACodeAndForAnAssertion)
{
    std::string full = std::string(R"({"access_token": ")") + kAuthToken + R"(", "token_secret": ")" +
                       kTokenSecret +
                       R"(", "token_type": "bearer", "username": "ann", "user_id": 4711,
                           "expires_in": 3600})";
    // Two grants under one subdomain, told apart by kind. The second leaves out most members to
    // show what absent ones do to the record.
    grant("acme", "code", kCode, full);
    grant("acme", "assertion", kAssertion, R"({"access_token": "a2", "user_id": 9})");

    SSO::NetworkCredToken t = token("acme");
    EXPECT_EQ(kAuthToken, t.access_token);
    EXPECT_EQ(kTokenSecret, t.token_secret);
    EXPECT_EQ("bearer", t.token_type);
    EXPECT_EQ("ann", t.username);
    EXPECT_EQ(4711, t.user_id);
    EXPECT_EQ(3600, t.expires_in);

    SSO::NetworkCredToken s = token("acme", false, kAssertion);
    EXPECT_EQ("a2", s.access_token);
    EXPECT_EQ(9, s.user_id);
    EXPECT_EQ(-3, s.expires_in) << "absent: the caller's value stays";
    EXPECT_EQ("caller's", s.username);

    // A code is good once: the service's OAuth error comes back as the exception's text.
    try {
        // The first call of this test used up kCode, so the same request now fails.
        token("acme");
        FAIL() << "no exception";
    } catch (const SSO::SSOException &e) {
        EXPECT_STREQ("invalid_grant DESCRIPTION: grant already used", e.what());
    }
    // These lines show that the calls did log and put <hidden> in place of the value. Without
    // them, TearDown's search would also pass if nothing had been logged.
    std::string log = fixture.logText();
    EXPECT_NE(std::string::npos,
              log.find("getNetworkCredToken: Getting token via authorization code: <hidden>"));
    EXPECT_NE(std::string::npos, log.find("getNetworkCredToken: Getting token via SAML: <hidden>"));
    EXPECT_NE(std::string::npos, log.find("getNetworkCredToken: Auth server response: <hidden>"));
}

// What one failing answer gives: the exception type and its text.
struct FailureCase
{
    const char *name;
    const char *call;  // the stand-in's call the scripted answer replaces
    int status;
    std::string body;
    // INVALID_RESPONSE is for a status such as 500 or a body that does not parse. SSO_ERROR is for
    // JSON that reports an error or has an unexpected shape.
    enum Kind { INVALID_RESPONSE, SSO_ERROR } kind;
    // Compared in full with message() or what(), depending on the exception caught.
    std::string text;
    const char *warning;  // a WARN line expected, or null
};

TEST_F(NetworkCredAuth, EveryFailureRow)
{
    partner("acme", kConfig);
    // The text before the run of o's has 30 characters and two follow it, 1132 in all. The first
    // 1024 end after 994 o's, inside the string, so what is kept no longer parses.
    std::string longReply = R"({"type": "ldap", "org_name": ")" + std::string(1100, 'o') + "\"}";
    // Left open on purpose: one row sends it as broken JSON, another completes it with a user_id
    // of the wrong type. Both carry the token, so its absence from the exception means something.
    std::string tokenWithSecret = std::string(R"({"access_token": ")") + kAuthToken + R"(", )";
    // Settings rows expect the body quoted in the text, token rows expect <hidden>. An error
    // string gives "error DESCRIPTION: description", with nothing after the colon if the
    // description is absent; an error of 17 is no string, so the whole answer counts as
    // unexpected.
    const FailureCase cases[] = {
        {"server error", "config", 500, "{}", FailureCase::INVALID_RESPONSE, "", nullptr},
        {"unavailable", "token", 503, "{}", FailureCase::INVALID_RESPONSE, "", nullptr},
        {"empty 200", "config", 200, "", FailureCase::INVALID_RESPONSE, "", nullptr},
        {"empty 400", "token", 400, "", FailureCase::INVALID_RESPONSE, "", nullptr},
        {"HTML 200", "config", 200, "<html>busy</html>", FailureCase::INVALID_RESPONSE,
         "<html>busy</html>", nullptr},
        {"HTML 400", "older_config", 400, "<html>bad</html>", FailureCase::INVALID_RESPONSE,
         "<html>bad</html>", nullptr},
        {"broken JSON of the token call", "token", 200, tokenWithSecret,
         FailureCase::INVALID_RESPONSE, "<hidden>", nullptr},
        {"answer cut at its first kilobyte", "config", 200, longReply,
         FailureCase::INVALID_RESPONSE, longReply.substr(0, 1024), nullptr},
        {"error alone", "config", 400, R"({"error": "access_denied"})", FailureCase::SSO_ERROR,
         "access_denied DESCRIPTION: ",
         "Can't get string from JSON response for error_description"},
        {"error and description", "token", 400,
         R"({"error": "invalid_grant", "error_description": "expired"})", FailureCase::SSO_ERROR,
         "invalid_grant DESCRIPTION: expired", nullptr},
        {"error of the wrong type", "older_config", 400, R"({"error": 17})", FailureCase::SSO_ERROR,
         R"(Unexpected response: {"error": 17})", nullptr},
        {"array", "config", 200, R"(["ldap"])", FailureCase::SSO_ERROR,
         R"(Unexpected response: ["ldap"])", nullptr},
        {"array from the token call", "token", 200, R"(["x"])", FailureCase::SSO_ERROR,
         "Unexpected response: <hidden>", nullptr},
        {"type is a number", "config", 200, R"({"type": 5})", FailureCase::SSO_ERROR,
         R"(Unexpected response: {"type": 5})", nullptr},
        {"channel is text", "config", 200, R"({"channel": "desktop"})", FailureCase::SSO_ERROR,
         R"(Unexpected response: {"channel": "desktop"})", nullptr},
        {"channel holds a number", "older_config", 200, R"({"channel": ["a", 2]})",
         FailureCase::SSO_ERROR, R"(Unexpected response: {"channel": ["a", 2]})", nullptr},
        {"user id as text", "token", 200, tokenWithSecret + R"("user_id": "7"})",
         FailureCase::SSO_ERROR, "Unexpected response: <hidden>", nullptr},
        {"expiry as a real", "token", 200, R"({"expires_in": 60.5})", FailureCase::SSO_ERROR,
         "Unexpected response: <hidden>", nullptr},
        {"negative expiry", "token", 200, R"({"expires_in": -60})", FailureCase::SSO_ERROR,
         "Unexpected response: <hidden>", nullptr},
    };
    grant("acme", "code", kCode, "{}");
    for (const FailureCase &c : cases) {
        // Adds the row's name to every failure reported in this turn of the loop.
        SCOPED_TRACE(c.name);
        reply(c.call, c.status, c.body);
        SSO::AuthType type;
        // Both records are marked on each turn, so the checks at the end hold whichever of the
        // three calls the row makes.
        type.type = "unchanged";
        SSO::NetworkCredToken tok;
        tok.access_token = "unchanged";
        tok.user_id = 1;
        // A std::string makes the comparisons below compare text; two const char pointers would
        // compare addresses.
        std::string call = c.call;
        auto attempt = [&] {
            if (call == "token")
                SSO::getNetworkCredToken(fixture.broker, service, kCode, kClient, "acme", true,
                                         "https://app.test/done", tok);
            else if (call == "config")
                SSO::getAuthType(fixture.broker, service, kClient, "acme", type);
            else
                SSO::getAuthType_Old(fixture.broker, service, kClient, "acme", type);
        };
        try {
            fixture.run(attempt);
            // Unlike FAIL this does not return, so the remaining rows still run.
            ADD_FAILURE() << "no exception";
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            EXPECT_EQ(FailureCase::INVALID_RESPONSE, c.kind);
            EXPECT_EQ(c.text, e.message());
            EXPECT_EQ(c.status, e.request()->response().status.status);
        } catch (const SSO::SSOException &e) {
            EXPECT_EQ(FailureCase::SSO_ERROR, c.kind);
            EXPECT_EQ(c.text, e.what());
            // The diagnostic text also includes details attached to the exception, where a token
            // could appear although what() hides it.
            std::string details = boost::diagnostic_information(e);
            EXPECT_EQ(std::string::npos, details.find(kAuthToken));
        }
        // In the row with user_id "7" a good access_token comes before the bad member, yet the
        // record keeps "unchanged". The client must therefore check the whole answer before it
        // writes any of it.
        EXPECT_EQ("unchanged", type.type) << "a failed call leaves the record as it was";
        EXPECT_EQ("unchanged", tok.access_token);
        EXPECT_EQ(1, tok.user_id);
        if (c.warning) {
            EXPECT_NE(std::string::npos, fixture.logText().find(c.warning));
        }
    }
}

TEST_F(NetworkCredAuth, ServiceRefusalsAndTransportFailures)
{
    partner("acme", kConfig);
    // Unknown subdomain: the service's OAuth error.
    try {
        authType("nobody");
        FAIL() << "no exception";
    } catch (const SSO::SSOException &e) {
        EXPECT_STREQ("invalid_request DESCRIPTION: unknown partner subdomain", e.what());
    }
    // Wrong client secret: 401, read from the exception's exchange.
    SSO::AuthType ignored;
    try {
        // Called directly, since authType always signs in with kClient.
        fixture.run([&] {
            SSO::getAuthType(fixture.broker, service, SSO::ClientCredentials("bbc_uodjj", "wrong"),
                             "acme", ignored);
        });
        FAIL() << "no exception";
    } catch (const Ostrel::HTTP::InvalidResponseException &e) {
        EXPECT_EQ(401, e.request()->response().status.status);
    }
    // A service that does not answer in time: the broker's time-out comes through unchanged.
    Ostrel::HTTP::RequestBrokerOptions options;
    options.ioManager = &fixture.ioManager();
    kivotest::TestCertificates certificates;
    boost::shared_ptr<SSL_CTX> tls = kivotest::clientContext(certificates.pem("ca"));
    // The options take a bare pointer. The owner, tls, is declared before the broker and so is
    // released after it.
    options.tlsContext = tls.get();
    // This has to run out before the slow fault's delay does, or the call would succeed instead of
    // timing out.
    options.readTimeout = 300000;
    // Each request opens its own connection, so the dropped-connection case does not inherit one
    // from the timed-out call.
    options.useConnectionCache = false;
    auto impatient = Ostrel::HTTP::createRequestBroker(options).first;
    fixture.control("POST", "fault", R"({"kind": "slow", "delay": 3, "listener": "sso"})");
    EXPECT_THROW(
        fixture.run([&] { SSO::getAuthType_Old(impatient, service, kClient, "acme", ignored); }),
        Ostrel::TimedOutException);
    // A connection cut before the answer.
    fixture.control("POST", "fault", R"({"kind": "drop", "side": "response", "listener": "sso"})");
    // Only the fact of a failure is fixed here, not its type.
    EXPECT_ANY_THROW(
        fixture.run([&] { SSO::getAuthType_Old(impatient, service, kClient, "acme", ignored); }));
    EXPECT_EQ("", ignored.type);
}

TEST_F(NetworkCredAuth, ServiceAddressWithoutScheme)
{
    // Without a scheme, ports 80 and 8080 give http, while 8443 or no port gives https. A scheme
    // that is given wins over the port, as in http with 443.
    struct Case
    {
        const char *address;
        const char *expected;
    } cases[] = {
        {"sso.example.test", "https://sso.example.test/"},
        {"localhost:8080", "http://localhost:8080/"},
        {"localhost:80", "http://localhost:80/"},
        {"localhost:8443", "https://localhost:8443/"},
        {"http://sso.example.test:443", "http://sso.example.test:443/"},
        {"https://sso.example.test:8080/base", "https://sso.example.test:8080/"},
    };
    for (const Case &c : cases) {
        Ostrel::HTTP::Request head;
        SSO::setServerUri(head, Ostrel::URI(c.address));
        // Overwrites the path after the call, so the "/base" row checks only scheme, host and
        // port.
        head.requestLine.uri.path = "/";
        EXPECT_EQ(c.expected, head.requestLine.uri.toString()) << c.address;
    }
    // A bare host and port reaches the TLS listener.
    partner("acme", kConfig);
    // A port other than 80 and 8080 makes the client choose https, which this listener needs.
    // authType picks up the new address from the member.
    service = Ostrel::URI("localhost:" + std::to_string(fixture.port("sso_https")));
    EXPECT_EQ("horizon", authType("acme").type);
}

}  // namespace
