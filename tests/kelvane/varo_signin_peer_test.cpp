// The sign-in link and the two steps of the authorization-code flow against the stand-in over
// TLS: the partner choice, the token exchange, every failure row, and that no password, code or
// token reaches a log line or an exception text.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "kelvane/JSONHelper.h"
#include "kelvane/varo.h"
#include "ostrel/http/client.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/string.h"

namespace {

using namespace Kelvane;
using kivotest::AccountServiceTest;

// Pasted unescaped into JSON bodies, a query string and Basic credentials, so it has to stay free
// of quotes, ampersands and colons.
const std::string kClientId = "bbc_uodjj";

// Each test starts with one client and two accounts that share a password: alice has no partners
// and gets a code at once, bob has three and must name one first. authorize() and token() wrap the
// two steps of the flow, and both let the call's exception through to the test.
class SignInTest : public AccountServiceTest
{
protected:
    void SetUp() override
    {
        // The override replaces the base SetUp(), so it has to be called by hand, and before the
        // steps that use the fixture.
        AccountServiceTest::SetUp();
        password = kivotest::secret("pa55word-of-alice");
        clientSecret = kivotest::secret("client-secret-0f3e");
        // Basic authentication sends user and password joined by a colon, in Base64. The plain
        // password cannot be found in that text, so the encoded form is handed over as a secret of
        // its own.
        kivotest::secret(Ostrel::base64encode("alice@example.test:" + password));
        kivotest::secret(Ostrel::base64encode(kClientId + ":" + clientSecret));
        // The JSON is put together without escaping, which works as long as the id and the secret
        // hold no quote or backslash.
        control("POST", "client",
                R"({"client_id": ")" + kClientId + R"(", "client_secret": ")" + clientSecret +
                    "\"}");
        control("POST", "user",
                R"({"user": "alice@example.test", "password": ")" + password + "\"}");
        // The ids arrive as 30, 7, 12 and the lowest id (Beta, 7) is not the first name in the
        // alphabet (Alpha, 12). A set that kept the order of arrival or sorted by name would
        // therefore show up in the tests.
        control("POST", "user",
                R"({"user": "bob@example.test", "password": ")" + password + R"(", "partners": [
                    {"partner_id": 30, "partner_name": "Gamma", "name": "gamma-corp"},
                    {"partner_id": 7, "partner_name": "Beta", "name": "beta-corp"},
                    {"partner_id": 12, "partner_name": "Alpha", "name": "alpha-corp"}]})");
        kivotest::secret(Ostrel::base64encode("bob@example.test:" + password));
    }

    // Returns true when a code was issued and false when the service answered with a partner list
    // instead; partners and code are filled by the call itself. An empty partnerId means that no
    // partner was chosen.
    bool authorize(const std::string &user, const std::string &partnerId,
                   std::set<VARO::PartnerDefinition> &partners, std::string &code)
    {
        bool issued = false;
        run([&] {
            issued = VARO::getAuthorizationCode(broker, base, user, password, kClientId, partnerId,
                                                partners, code);
        });
        // Without an issued code the variable still holds whatever the caller put in, such as
        // "untouched", and that is no secret.
        if (issued)
            kivotest::secret(code);
        return issued;
    }
    // If the exchange throws, the exception leaves before the secret() line, so only a token that
    // was really returned is handed over.
    std::string token(const std::string &code)
    {
        std::string t;
        run([&] { t = VARO::getAccessToken(broker, base, kClientId, clientSecret, code); });
        kivotest::secret(t);
        return t;
    }

    std::string password, clientSecret;
};

TEST_F(SignInTest, LoginLink)
{
    std::string link;
    // An empty version leaves the ver parameter out of the query altogether; the second call, with
    // "4.1", appends &ver=4.1.
    run([&] { link = VARO::requestLoginToken(broker, base, "kivo", ""); });
    EXPECT_EQ(lastTarget(), "/client/get_login_href?codename=kivo");
    // 50 is the length of the expected prefix up to and including the last ampersand, so the rest
    // of the link is not compared. Change the number together with the text.
    EXPECT_EQ(link.compare(0, 50, "https://account.standin.test/manage?codename=kivo&"), 0) << link;
    run([&] { VARO::requestLoginToken(broker, base, "kivo", "4.1"); });
    EXPECT_EQ(lastTarget(), "/client/get_login_href?codename=kivo&ver=4.1");

    // The service can report a failure with status 200 and plain text in the body. That has to
    // become a VAROException and must not be returned as if it were the link.
    cannedAnswer("/client/get_login_href", 200, "Error: account locked");
    EXPECT_THROW(run([&] { VARO::requestLoginToken(broker, base, "kivo", ""); }),
                 VARO::VAROException);
    cannedAnswer("/client/get_login_href", 502, "");
    EXPECT_THROW(run([&] { VARO::requestLoginToken(broker, base, "kivo", ""); }),
                 Ostrel::HTTP::InvalidResponseException);
}

TEST_F(SignInTest, CodeThenTokenForAnAccountWithoutPartners)
{
    std::set<VARO::PartnerDefinition> partners;
    std::string code;
    ASSERT_TRUE(authorize("alice@example.test", "", partners, code));
    EXPECT_TRUE(partners.empty());
    EXPECT_EQ(code.size(), 24u);
    EXPECT_EQ(lastTarget(), "/login/oauth/authorize?client_id=" + kClientId);
    // The user's own credentials travel in this step; the client is named only by its id in the
    // query.
    EXPECT_EQ(lastHeader("Authorization"),
              "Basic " + Ostrel::base64encode("alice@example.test:" + password));

    std::string t = token(code);
    EXPECT_EQ(t.size(), 40u);
    EXPECT_EQ(lastTarget(), "/login/oauth/access_token");
    EXPECT_EQ(lastHeader("Content-Type"), "application/x-www-form-urlencoded");
    // The form body is 35 fixed bytes plus the code, so 59 for a code of 24 characters. A code
    // that needed percent-escaping would be longer on the wire and break this sum.
    EXPECT_EQ(lastHeader("Content-Length"), std::to_string(code.size() + 35));
    EXPECT_NE(control("GET", "issued").find(t), std::string::npos);

    // the code is used up: the service says so in an OAuth error answer
    try {
        // The failure line after this call is needed, because a second exchange that succeeded
        // would otherwise pass unnoticed.
        token(code);
        ADD_FAILURE() << "no exception";
    } catch (const SSO::SSOException &e) {
        // The text is the error code, the fixed word DESCRIPTION and the error_description of the
        // answer.
        EXPECT_EQ(std::string(e.what()), "invalid_grant DESCRIPTION: unknown or used code");
    }
}

TEST_F(SignInTest, PartnerChoiceByNameOrLowestId)
{
    std::set<VARO::PartnerDefinition> partners;
    // A marker value: it shows that a call ending in a partner list leaves the caller's code
    // alone.
    std::string code = "untouched";
    EXPECT_FALSE(authorize("bob@example.test", "", partners, code));
    EXPECT_EQ(code, "untouched");
    ASSERT_EQ(partners.size(), 3u);
    std::vector<std::int64_t> ids;
    for (const auto &p : partners)
        ids.push_back(p.partnerId);
    // The set is ordered by partnerId, which is what makes begin() the partner with the lowest id.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{7, 12, 30}));
    EXPECT_EQ(partners.begin()->name, "beta-corp");
    EXPECT_EQ(partners.begin()->partnerName, "Beta");

    // The match is on partnerName ("Gamma"), not on name ("gamma-corp"). An unknown or empty name
    // falls back to the lowest id, 7, and an empty set has nothing to fall back to and throws.
    EXPECT_EQ(VARO::choosePartner(partners, "Gamma").partnerId, 30);
    EXPECT_EQ(VARO::choosePartner(partners, "Unknown").partnerId, 7);
    EXPECT_EQ(VARO::choosePartner(partners, "").partnerId, 7);
    EXPECT_THROW(VARO::choosePartner({}, "Gamma"), std::invalid_argument);

    const VARO::PartnerDefinition &chosen = VARO::choosePartner(partners, "Alpha");
    // The id is turned into a string before the call starts, so chosen is no longer needed when
    // partners is passed in for writing.
    ASSERT_TRUE(authorize("bob@example.test", std::to_string(chosen.partnerId), partners, code));
    EXPECT_EQ(lastTarget(), "/login/oauth/authorize?client_id=" + kClientId + "&partner_id=12");
    // The answer with a code leaves the partners from the earlier call in the set, so a caller
    // that reuses the set must not read a non-empty one as "choice needed".
    EXPECT_EQ(partners.size(), 3u);
    std::string t = token(code);
    EXPECT_NE(control("GET", "issued").find("\"partner_id\": \"12\""), std::string::npos);
}

TEST_F(SignInTest, PartnerListAnswers)
{
    // Every row is sent with status 409, the answer that carries a partner list. Elements are
    // stored one by one, so those before a bad element stay: with ids 5 and "6" the call throws
    // and the set still holds 5. A null or fractional partner_id counts as a wrong type, not as
    // missing.
    struct Case
    {
        const char *body;
        std::vector<std::int64_t> ids;  // in the set afterwards
        const char *error;  // InvalidJsonException text, or null
    } cases[] = {
        {"[]", {}, nullptr},
        {R"([{"name": "n2", "partner_name": "P2", "partner_id": 2},
             {"name": "n2bis", "partner_name": "P2bis", "partner_id": 2},
             {"name": "n1", "partner_name": "P1", "partner_id": -1}])",
         {-1, 2},
         nullptr},
        {R"([{"name": "a", "partner_name": "A", "partner_id": 5},
             {"name": "b", "partner_name": "B", "partner_id": "6"}])",
         {5},
         "wrong type of 'partner_id' in JSON message"},
        {R"([{"partner_name": "A"}])", {}, "missing 'name' in JSON message"},
        {R"([{"name": "a", "partner_id": 1}])", {}, "missing 'partner_name' in JSON message"},
        {R"([{"name": "a", "partner_name": "A"}])", {}, "missing 'partner_id' in JSON message"},
        {R"([{"name": "a", "partner_name": "A", "partner_id": null}])",
         {},
         "wrong type of 'partner_id' in JSON message"},
        {R"([{"name": "a", "partner_name": "A", "partner_id": 1.5}])",
         {},
         "wrong type of 'partner_id' in JSON message"},
        {R"([{"name": 1, "partner_name": "A", "partner_id": 1}])",
         {},
         "wrong type of 'name' in JSON message"},
        {R"({"name": "a"})", {}, "partner list is not a JSON array"},
        {R"([[1]])", {}, "element of the partner list is not a JSON object"},
    };
    for (const Case &c : cases) {
        cannedAnswer("/login/oauth/authorize", 409, c.body);
        std::set<VARO::PartnerDefinition> partners;
        std::string code;
        try {
            EXPECT_FALSE(authorize("alice@example.test", "", partners, code));
            // Reached only when nothing was thrown, so a row that expects an error fails here.
            EXPECT_EQ(c.error, nullptr) << c.body;
        } catch (const InvalidJsonException &e) {
            EXPECT_STREQ(e.what(), c.error ? c.error : "") << c.body;
        }
        // Compared after the try block, so that the contents of the set are checked for the
        // throwing rows too.
        std::vector<std::int64_t> ids;
        for (const auto &p : partners)
            ids.push_back(p.partnerId);
        EXPECT_EQ(ids, c.ids) << c.body;
        // Only the row with the repeated id ends with two elements. Its ids are -1 and 2, so
        // rbegin() is the one with id 2, and its name tells which of the two duplicates was kept.
        if (c.ids.size() == 2) {
            EXPECT_EQ(partners.rbegin()->name, "n2");  // the first of two equal ids stays
        }
    }
}

TEST_F(SignInTest, AuthorizationAnswersThatFail)
{
    // Both variables are shared by all the failing calls below, so the two checks after them show
    // that no failure wrote a partner or a code.
    std::set<VARO::PartnerDefinition> partners;
    std::string code = "untouched";
    // Sends one canned answer and expects an InvalidResponseException with this message, whose
    // request still gives access to the status received.
    auto expectResponse = [&](int status, const char *body, const char *message) {
        cannedAnswer("/login/oauth/authorize", status, body);
        try {
            authorize("alice@example.test", "", partners, code);
            ADD_FAILURE() << body << ": no exception";
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            EXPECT_EQ(e.message(), message) << body;
            EXPECT_EQ(e.request()->response().status.status, status);
        }
    };
    // With status 200, a code that is missing, null or empty gets the same message. With 500 the
    // status decides, even though the body holds a usable code, and the message stays empty.
    expectResponse(200, R"({"token": "x"})", "Expecting authorization code");
    expectResponse(200, R"({"code": null})", "Expecting authorization code");
    expectResponse(200, R"({"code": ""})", "Expecting authorization code");
    expectResponse(500, R"({"code": "abc"})", "");
    expectResponse(302, "", "");

    // A code of the wrong type is a different error from a missing one: the number is not
    // converted to text.
    cannedAnswer("/login/oauth/authorize", 200, R"({"code": 12345678})");
    EXPECT_THROW(authorize("alice@example.test", "", partners, code), InvalidJsonException);
    cannedAnswer("/login/oauth/authorize", 200, R"(["code"])");
    EXPECT_THROW(authorize("alice@example.test", "", partners, code), InvalidJsonException);
    cannedAnswer("/login/oauth/authorize", 200, "<html>sign-in broken</html>");
    EXPECT_THROW(authorize("alice@example.test", "", partners, code), JSONParseException);
    // The body is not JSON, yet the result is a VAROException and not a parse error, so the
    // service's error text is recognised ahead of the partner list.
    cannedAnswer("/login/oauth/authorize", 409, "errors: partner service down");
    EXPECT_THROW(authorize("alice@example.test", "", partners, code), VARO::VAROException);
    EXPECT_EQ(code, "untouched");
    EXPECT_TRUE(partners.empty());

    // a wrong password: the stand-in answers 401
    std::string wrong = kivotest::secret("not-the-password-9");
    kivotest::secret(Ostrel::base64encode("alice@example.test:" + wrong));
    // Calls the function directly because authorize() would send the fixture's correct password.
    run([&] {
        try {
            VARO::getAuthorizationCode(broker, base, "alice@example.test", wrong, kClientId, "",
                                       partners, code);
            ADD_FAILURE() << "no exception";
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            EXPECT_EQ(e.request()->response().status.status, 401);
        }
    });

    // only the first 2048 bytes are read: the code before the cut is found
    cannedAnswer("/login/oauth/authorize", 200,
                 R"({"code": "early-code-0042", "padding": ")" + std::string(4000, 'p') + "\"}");
    // The body is 4042 bytes long, so the cut falls inside the padding and leaves the JSON
    // unclosed. The code pair is complete by then, and that is enough.
    EXPECT_TRUE(authorize("alice@example.test", "", partners, code));
    EXPECT_EQ(code, "early-code-0042");
}

TEST_F(SignInTest, TokenAnswers)
{
    // Each row expects exactly one kind of exception. The body is parsed before the status is
    // judged, so HTML with status 500 is a parse error. An "error" member becomes an SSOException
    // with status 400 but not with 500, and a 400 without one is an InvalidResponseException. A
    // null access_token counts as missing, while a number is a wrong type.
    struct Case
    {
        int status;
        const char *body;
        const char *sso;  // SSOException text
        const char *json;  // InvalidJsonException text
        bool parse, response;  // JSONParseException, InvalidResponseException
    } cases[] = {
        {400, R"({"error": "invalid_grant", "error_description": "expired"})",
         "invalid_grant DESCRIPTION: expired", nullptr, false, false},
        {400, R"({"error": "invalid_request"})", "invalid_request DESCRIPTION: ", nullptr, false,
         false},
        {400, R"({})", nullptr, nullptr, false, true},
        {400, R"({"error": 7})", nullptr, "wrong type of 'error' in JSON message", false, false},
        {400, R"([])", nullptr, "token error answer is not a JSON object", false, false},
        {500, "<html><body>Internal error</body></html>", nullptr, nullptr, true, false},
        {500, R"({"error": "server"})", nullptr, nullptr, false, true},
        {401, R"({})", nullptr, nullptr, false, true},
        {200, R"({"token_type": "bearer"})", nullptr, "missing 'access_token' in JSON message",
         false, false},
        {200, R"({"access_token": null})", nullptr, "missing 'access_token' in JSON message", false,
         false},
        {200, R"({"access_token": 42})", nullptr, "wrong type of 'access_token' in JSON message",
         false, false},
        {200, "not json", nullptr, nullptr, true, false},
    };
    for (const Case &c : cases) {
        std::set<VARO::PartnerDefinition> partners;
        std::string code;
        // Authorization is not canned, so every row goes to the exchange with a valid code and can
        // fail only because of the token answer.
        ASSERT_TRUE(authorize("alice@example.test", "", partners, code));
        cannedAnswer("/login/oauth/access_token", c.status, c.body);
        try {
            token(code);
            ADD_FAILURE() << c.body << ": no exception";
        } catch (const SSO::SSOException &e) {
            // Where the row expects another kind of exception, "(none)" differs from the real text
            // and the mismatch is reported.
            EXPECT_STREQ(e.what(), c.sso ? c.sso : "(none)") << c.body;
        } catch (const InvalidJsonException &e) {
            EXPECT_STREQ(e.what(), c.json ? c.json : "(none)") << c.body;
        } catch (const JSONParseException &) {
            EXPECT_TRUE(c.parse) << c.body;
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            EXPECT_TRUE(c.response) << c.body;
            EXPECT_EQ(e.message(), "");
            EXPECT_EQ(e.request()->response().status.status, c.status);
        }
    }
    // a token longer than the 1024 bytes read is cut and not taken for a token
    std::set<VARO::PartnerDefinition> partners;
    std::string code;
    ASSERT_TRUE(authorize("alice@example.test", "", partners, code));
    cannedAnswer("/login/oauth/access_token", 200,
                 R"({"access_token": ")" + std::string(2000, 't') + "\"}");
    // The cut falls inside the token string, so the pair is incomplete. Unlike the early code in
    // the authorization test, it must not be returned, since a shortened token would only fail
    // later.
    EXPECT_THROW(token(code), InvalidJsonException);
}

TEST_F(SignInTest, SecretsNeverReachLogLinesOrExceptionTexts)
{
    // Both captures start before the first request, so the whole flow is recorded: partner list,
    // code, token and the failed second exchange.
    ostreltest::LogCapture http("ostrel:http:client", Ostrel::TRACE);
    ostreltest::LogCapture varo("kelvane:varo", Ostrel::TRACE);
    std::set<VARO::PartnerDefinition> partners;
    std::string code;
    ASSERT_FALSE(authorize("bob@example.test", "", partners, code));
    ASSERT_TRUE(authorize("bob@example.test", "7", partners, code));
    std::string t = token(code);
    std::string failure;
    try {
        token(code);
    } catch (const SSO::SSOException &e) {
        failure = e.what();
    }
    // An empty text would pass every search below without proving anything.
    EXPECT_FALSE(failure.empty());

    std::string logged = http.all() + varo.all();
    // These two checks guard against an empty capture: the request must be in the log, with its
    // hidden parts marked.
    EXPECT_NE(logged.find("/login/oauth/authorize"), std::string::npos) << logged;
    EXPECT_NE(logged.find("<hidden>"), std::string::npos);
    // The Base64 credentials are searched for as well, because a logged Authorization header would
    // reveal the password without containing it in plain form.
    for (const std::string &s :
         {password, clientSecret, code, t, Ostrel::base64encode("bob@example.test:" + password),
          Ostrel::base64encode(kClientId + ":" + clientSecret)}) {
        // The message is fixed text and does not print the secret that was found.
        EXPECT_EQ(logged.find(s), std::string::npos) << "a secret in the log";
        EXPECT_EQ(failure.find(s), std::string::npos) << "a secret in an exception text";
    }
    EXPECT_TRUE(varo.lines().empty());  // the calls write no lines of their own
}

TEST_F(SignInTest, TimeOutOfTheTokenCall)
{
    std::set<VARO::PartnerDefinition> partners;
    std::string code;
    // The code is fetched through the normal broker and before the fault is set, so the time-out
    // can only come from the token call.
    ASSERT_TRUE(authorize("alice@example.test", "", partners, code));
    Ostrel::HTTP::RequestBroker::ptr impatient = makeBroker(300000);
    fault(R"({"kind": "slow", "delay": 3, "match": "/login/oauth/access_token"})");
    EXPECT_THROW(run([&] { VARO::getAccessToken(impatient, base, kClientId, clientSecret, code); }),
                 Ostrel::TimedOutException);
}

}  // namespace
