// The bearer-token broker against the python server's Bearer and Basic routes.
#include <gtest/gtest.h>

#include <boost/function/function_base.hpp>

#include "auth_util.h"
#include "http_util.h"
#include "ostrel/http/broker_auth.h"
#include "ostrel/http/client.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/string.h"
#include "ostrel/uri.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;

namespace {

// The slash, plus, equals sign and dots are there on purpose: raw in a URL path they would change
// its meaning, and the dots lie outside the base64 alphabet, so an unencoded token is noticed.
const std::string kToken = "eyJ.tok/en+with=odd.chars";

// One fetch drives one request through a new broker and leaves its evidence in m_attempts,
// m_priorStatus and m_base for the test body to check. The two vectors are not cleared, so a test
// that fetched twice would see both runs in them.
class BearerBrokerTest : public ::testing::Test
{
protected:
    BearerBrokerTest() : m_ioManager(2, false, true) {}
    ~BearerBrokerTest() override { m_ioManager.stop(); }
    void SetUp() override { ASSERT_TRUE(m_server.ok()) << "auth_server.py did not start"; }
    void TearDown() override
    {
        // A test that never calls fetch leaves m_base null, and then there is no traffic whose log
        // could hold a token.
        if (m_base && !m_base->sent().empty())
            m_log.expectNone({kToken, base64encode(kToken), "wrong-token-1"});
    }

    // tokens[i]: what the callback gives at attempt i ("" declines; beyond the list it declines).
    void fetch(const std::string &path, const std::vector<std::string> &tokens, int &status,
               std::string &body)
    {
        m_base.reset(new authtest::TestBaseBroker(m_ioManager));
        OAuth2::RequestBroker::ptr broker(new OAuth2::RequestBroker(
            m_base, [this, tokens](const URI &uri, ClientRequest::ptr prior, std::string &token,
                                   size_t attempts) {
                // Recorded before the decision, so attempts that decline show up in m_attempts
                // too.
                m_attempts.push_back(attempts);
                m_priorStatus.push_back(prior ? prior->response().status.status : 0);
                EXPECT_EQ(URI(m_server.url(m_path)).toString(), uri.toString());
                // The size check comes first and keeps the index in range. With {"", kToken},
                // attempt 0 declines, attempt 1 gives the token and attempt 2 would decline.
                if (attempts >= tokens.size() || tokens[attempts].empty())
                    return false;
                token = tokens[attempts];
                return true;
            }));
        // The callback reads m_path through this when it is called, so setting it here, after the
        // callback is built but before the request runs, is early enough.
        m_path = path;
        Request head;
        head.requestLine.uri = m_server.url(path);
        // A failed assertion returns from fetch only; the test body goes on with whatever status
        // and body hold by then.
        ASSERT_TRUE(httptest::runOn(m_ioManager, [&] {
            ClientRequest::ptr r = broker->request(head);
            status = r->response().status.status;
            body = r->hasResponseBody() ? httptest::readAll(r->responseStream()) : std::string();
        }));
        // The token goes on the exchange's own head only.
        EXPECT_TRUE(head.request.authorization.scheme.empty());
        EXPECT_TRUE(head.request.authorization.base64.empty());
    }

    IOManager m_ioManager;
    authtest::HttpLogCapture m_log;
    authtest::AuthServer m_server;
    boost::shared_ptr<authtest::TestBaseBroker> m_base;
    std::vector<size_t> m_attempts;
    std::vector<int> m_priorStatus;
    std::string m_path;
};

TEST_F(BearerBrokerTest, TokenOnTheFirstRequest)
{
    int status = 0;
    std::string body;
    fetch("/bearer/" + escapeComponent(kToken), {kToken}, status, body);
    EXPECT_EQ(200, status);
    EXPECT_EQ("ok bearer", body);
    EXPECT_EQ((std::vector<size_t>{0}), m_attempts);
    ASSERT_EQ(1u, m_base->sent().size());
    const AuthParams &sent = m_base->sent()[0].request.authorization;
    EXPECT_EQ("Bearer", sent.scheme);
    EXPECT_EQ(base64encode(kToken), sent.base64);
    // The token's own dots would fail this check if it were sent without encoding.
    EXPECT_EQ(std::string::npos,
              sent.base64.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
    EXPECT_TRUE(sent.parameters.empty());
}

TEST_F(BearerBrokerTest, TokenOnlyAfterTheChallenge)
{
    int status = 0;
    std::string body;
    // The empty first entry declines attempt 0, so the first sending goes out bare and its 401
    // leads to attempt 1.
    fetch("/bearer/" + escapeComponent(kToken), {"", kToken}, status, body);
    EXPECT_EQ(200, status);
    EXPECT_EQ((std::vector<size_t>{0, 1}), m_attempts);
    EXPECT_EQ((std::vector<int>{0, 401}), m_priorStatus);
    ASSERT_EQ(2u, m_base->sent().size());
    EXPECT_TRUE(m_base->sent()[0].request.authorization.scheme.empty());
    EXPECT_EQ("Bearer", m_base->sent()[1].request.authorization.scheme);
    EXPECT_EQ(1, m_base->connections())
        << "the first exchange was finished and its connection reused";
}

TEST_F(BearerBrokerTest, RejectedTokenEndsWhenTheCallbackDeclines)
{
    int status = 0;
    std::string body;
    fetch("/bearer/" + escapeComponent(kToken), {"wrong-token-1", "wrong-token-1"}, status, body);
    EXPECT_EQ(401, status);
    // Attempts 0 and 1 each give a token and cause a sending; attempt 2 runs past the list and
    // declines, which hands the second 401 to the caller.
    EXPECT_EQ((std::vector<size_t>{0, 1, 2}), m_attempts);
    EXPECT_EQ(2u, m_base->sent().size());
}

TEST_F(BearerBrokerTest, OtherChallengesAreNotAskedAbout)
{
    int status = 0;
    std::string body;
    fetch("/basic/carol", {kToken, kToken}, status, body);
    EXPECT_EQ(401, status);
    // A second token was ready, so the single call shows that the Basic challenge did not lead
    // back to the callback.
    EXPECT_EQ((std::vector<size_t>{0}), m_attempts);
    EXPECT_EQ(1u, m_base->sent().size());
}

TEST_F(BearerBrokerTest, EmptyCallbackIsAProgrammingError)
{
    // Built locally instead of through fetch, which wraps its own callback and so could not pass
    // an empty one.
    boost::shared_ptr<authtest::TestBaseBroker> base(new authtest::TestBaseBroker(m_ioManager));
    OAuth2::RequestBroker broker(base, OAuth2::RequestBroker::GetCredentialsDg());
    Request head;
    head.requestLine.uri = m_server.url("/open");
    bool threw = false;
    ASSERT_TRUE(httptest::runOn(m_ioManager, [&] {
        // Caught inside the scheduled function, so the result does not depend on how runOn treats
        // exceptions.
        try {
            broker.request(head);
        } catch (const boost::bad_function_call &) {
            threw = true;
        }
    }));
    EXPECT_TRUE(threw);
    EXPECT_TRUE(base->sent().empty());
}

}  // namespace
