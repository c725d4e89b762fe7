// The authentication broker against real servers: nginx auth_basic, Apache mod_auth_digest, squid
// asking for proxy credentials (Basic and Digest, plain requests and CONNECT), and the python
// server for MD5-sess, stale nonces, hostile challenges, Negotiate from a private Kerberos realm
// and NTLM from a private gss-ntlmssp user file. Every test scans the client's log for secrets.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "auth_util.h"
#include "broker_peers.h"
#include "http_util.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker_auth.h"
#include "ostrel/http/client.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/string.h"
#include "ostrel/uri.h"
#include "peers/auth_realm.h"
#include "peers/gss_lsan.h"
#include "peers/krb5_realm.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;

namespace {

// One call of a credentials callback as it was seen.
struct Call
{
    // The count the broker passes in: 0 is the call before the first sending, 1 the call after the
    // first challenge.
    size_t attempts;
    int priorStatus;  // 0 without a prior exchange
    std::string uri;
};

// A callback that records its calls and answers with the given credentials for the attempts
// from first to last (inclusive).
struct Answer
{
    // An empty scheme makes the callback decline at every attempt, so a default Answer stands for
    // having no credentials.
    std::string scheme, realm, user, password;
    // The default window declines before the first sending, answers the first challenge and
    // declines a second one.
    size_t first = 1, last = 1;
};

// The calls are held by reference and the answer by value. Clearing the vector therefore works on
// a chain already built, while a changed Answer takes effect only after another makeChain. The
// vector must outlive the callback.
AuthRequestBroker::GetCredentialsDg recorder(std::vector<Call> &calls, const Answer &answer)
{
    return [&calls, answer](const URI &uri, ClientRequest::ptr prior, std::string &scheme,
                            std::string &realm, std::string &username, std::string &password,
                            size_t attempts) {
        // Recorded before the decision, so declined attempts are listed as well. With a window of
        // 1 to 1 and rejected credentials the list reads 0, 1, 2.
        calls.push_back({attempts, prior ? prior->response().status.status : 0, uri.toString()});
        if (attempts < answer.first || attempts > answer.last || answer.scheme.empty())
            return false;
        scheme = answer.scheme;
        realm = answer.realm;
        username = answer.user;
        password = answer.password;
        return true;
    };
}

std::vector<size_t> attemptsOf(const std::vector<Call> &calls)
{
    std::vector<size_t> out;
    for (const Call &c : calls)
        out.push_back(c.attempts);
    return out;
}

// Tests fill m_server and m_proxy, call makeChain to freeze them into callbacks, then fetch.
// Afterwards m_serverCalls and m_proxyCalls tell what the broker asked, m_base what it sent, and
// m_head what it wrote into the caller's request.
class AuthBrokerTest : public ::testing::Test
{
protected:
    AuthBrokerTest() : m_ioManager(2, false, true) {}
    // Runs before any member is destroyed, so the brokers and the log capture still exist while
    // the manager stops.
    ~AuthBrokerTest() override { m_ioManager.stop(); }

    // Replaces both brokers, so m_base holds only the sendings made since. The call vectors are
    // kept: a test that builds a second chain and counts calls has to clear them itself.
    void makeChain(int proxyPort = 0)
    {
        m_base.reset(new authtest::TestBaseBroker(m_ioManager, proxyPort));
        m_broker.reset(new AuthRequestBroker(m_base, recorder(m_serverCalls, m_server),
                                             recorder(m_proxyCalls, m_proxy)));
    }

    // Sends method to url through the chain; the status and the body come back.
    void fetch(const std::string &url, int &status, std::string &body,
               const std::string &method = "GET", bool forceNewConnection = false)
    {
        // The broker writes credentials into the head it is given. Without this reset a second
        // fetch would start with the authorization of the first.
        m_head = Request();
        m_head.requestLine.method = method;
        m_head.requestLine.uri = url;
        ASSERT_TRUE(httptest::runOn(m_ioManager, [&] {
            ClientRequest::ptr r = m_broker->request(m_head, forceNewConnection);
            status = r->response().status.status;
            // Callers reuse one string over several fetches, so an answer without a body must not
            // leave the previous text behind.
            body.clear();
            // After a successful CONNECT the bytes that follow belong to the tunnel and are not a
            // response body, so they are not read here.
            if (method != CONNECT && r->hasResponseBody())
                body = httptest::readAll(r->responseStream());
        }));
    }

    // Gives the value in its streamed form, so a test can compare scheme and credentials as one
    // string.
    std::string header(const AuthParams &a)
    {
        std::ostringstream os;
        os << a;
        return os.str();
    }

    // Declared first and so destroyed last, after the brokers that were built on it.
    IOManager m_ioManager;
    authtest::HttpLogCapture m_log;
    Answer m_server, m_proxy;
    std::vector<Call> m_serverCalls, m_proxyCalls;
    boost::shared_ptr<authtest::TestBaseBroker> m_base;
    AuthRequestBroker::ptr m_broker;
    Request m_head;
};

// --- Basic against nginx ---------------------------------------------------------------------

class NginxBasicTest : public AuthBrokerTest
{
protected:
    void SetUp() override
    {
        // The password file and the page are in place before nginx is started on them.
        kivotest::writeFile(m_files.file("htpasswd"),
                            authtest::htpasswdLine("carol", "carol-pw-3") + "\n");
        kivotest::writeFile(m_files.file("index.html"), "basic ok\n");
        // The alias maps /private/index.html to index.html in the temporary directory, behind the
        // password check.
        m_nginx.reset(new httptest::Nginx("    location /private/ { alias " + m_files.path() +
                                          "/; auth_basic \"kivo\"; auth_basic_user_file " +
                                          m_files.file("htpasswd") + "; }\n"));
        ASSERT_TRUE(m_nginx->ok()) << "nginx did not start";
    }
    void TearDown() override
    {
        // The base64 form is scanned for as well, because Basic only encodes the password and
        // anyone reading the log could decode it.
        m_log.expectNone({"carol-pw-3", base64encode("carol:carol-pw-3"), "bad-pw"});
    }

    // Declared before m_nginx, so the server object is destroyed first and its files outlive it.
    kivotest::TempDir m_files;
    std::unique_ptr<httptest::Nginx> m_nginx;
};

TEST_F(NginxBasicTest, ChallengeAnsweredOnTheSecondSending)
{
    // The fields are scheme, realm, user, password, first attempt and last attempt. The realm
    // stays empty, and the challenge is answered all the same.
    m_server = {"Basic", "", "carol", "carol-pw-3", 1, 1};
    makeChain();
    int status = 0;
    std::string body;
    fetch(m_nginx->origin() + "/private/index.html", status, body);
    EXPECT_EQ(200, status) << m_nginx->errorLog();
    EXPECT_EQ("basic ok\n", body);
    EXPECT_EQ((std::vector<size_t>{0, 1}), attemptsOf(m_serverCalls));
    EXPECT_EQ(401, m_serverCalls[1].priorStatus);
    ASSERT_EQ(2u, m_base->sent().size());
    EXPECT_TRUE(m_base->sent()[0].request.authorization.scheme.empty());
    EXPECT_EQ("Basic " + base64encode("carol:carol-pw-3"),
              header(m_base->sent()[1].request.authorization));
    // The value written stays in the caller's head.
    EXPECT_EQ("Basic", m_head.request.authorization.scheme);
    // Only the server was asked: the proxy callback had its one call before the first sending.
    EXPECT_EQ((std::vector<size_t>{0}), attemptsOf(m_proxyCalls));
    EXPECT_EQ(1, m_base->connections());
}

TEST_F(NginxBasicTest, RejectedCredentialsEndWhenTheCallbackDeclines)
{
    m_server = {"Basic", "", "carol", "bad-pw", 1, 1};
    makeChain();
    int status = 0;
    std::string body;
    fetch(m_nginx->origin() + "/private/index.html", status, body);
    EXPECT_EQ(401, status);
    // Attempt 1 gives the wrong password and attempt 2 declines, so there are three calls but only
    // two sendings, and the second 401 is the result.
    EXPECT_EQ((std::vector<size_t>{0, 1, 2}), attemptsOf(m_serverCalls));
    EXPECT_EQ(2u, m_base->sent().size());
    // nginx writes its access log after the answer has gone.
    EXPECT_TRUE(httptest::eventually([&] { return m_nginx->requests() == 2u; }, 5000))
        << m_nginx->requests();
}

TEST_F(NginxBasicTest, CredentialsBeforeTheFirstSending)
{
    // A window of 0 to 0 hands over the credentials before anything is sent, which saves the round
    // trip of the challenge.
    m_server = {"Basic", "", "carol", "carol-pw-3", 0, 0};
    makeChain();
    int status = 0;
    std::string body;
    fetch(m_nginx->origin() + "/private/index.html", status, body);
    EXPECT_EQ(200, status);
    EXPECT_EQ(1u, m_base->sent().size());
    EXPECT_EQ("Basic", m_base->sent()[0].request.authorization.scheme);
    EXPECT_TRUE(httptest::eventually([&] { return m_nginx->requests() == 1u; }, 5000))
        << m_nginx->requests();
}

TEST_F(NginxBasicTest, NewConnectionInEveryCycleWhenAsked)
{
    m_server = {"Basic", "", "carol", "carol-pw-3", 1, 1};
    makeChain();
    int status = 0;
    std::string body;
    fetch(m_nginx->origin() + "/private/index.html", status, body, "GET", true);
    EXPECT_EQ(200, status);
    // The same exchange without the flag uses one connection for its two sendings; here each
    // sending opens its own.
    EXPECT_EQ(2, m_base->connections());
    EXPECT_TRUE(httptest::eventually([&] { return m_nginx->connections() == 2u; }, 5000))
        << m_nginx->connections();
}

TEST_F(NginxBasicTest, UnknownSchemeNameSendsTheRequestUnchanged)
{
    // "negotiate" in lower case is not the Negotiate scheme: nothing is written.
    m_server = {"negotiate", "", "carol", "carol-pw-3", 1, 1};
    makeChain();
    int status = 0;
    std::string body;
    fetch(m_nginx->origin() + "/private/index.html", status, body);
    EXPECT_EQ(401, status);
    // The callback did accept at attempt 1, so the request is sent again, but without credentials.
    // It declines at attempt 2, which ends the cycle.
    EXPECT_EQ(2u, m_base->sent().size());
    for (const Request &r : m_base->sent())
        EXPECT_TRUE(r.request.authorization.scheme.empty());
}

// --- Digest against Apache -------------------------------------------------------------------

TEST_F(AuthBrokerTest, ApacheDigest)
{
    authtest::ApacheDigest apache("erin", "erin-pw-5");
    ASSERT_TRUE(apache.ok()) << apache.error();
    // The realm has to be the one Apache offers; the second half of the test shows what happens
    // when it is not.
    m_server = {"Digest", "apache-digest", "erin", "erin-pw-5", 1, 1};
    makeChain();
    int status = 0;
    std::string body;
    fetch(apache.url("/private/index.html"), status, body);
    EXPECT_EQ(200, status) << apache.error();
    EXPECT_EQ("digest ok\n", body);
    ASSERT_EQ(2u, m_base->sent().size());
    const AuthParams &sent = m_base->sent()[1].request.authorization;
    EXPECT_EQ("Digest", sent.scheme);
    // Looked up with count first because at() throws on a missing key. A missing response becomes
    // an empty string and fails the length check below instead.
    std::string response = sent.parameters.count("response") ? sent.parameters.at("response") : "";
    // An MD5 digest has 16 bytes, which makes 32 hex digits.
    EXPECT_EQ(32u, response.size());
    m_log.expectNone({"erin-pw-5", response});

    // A realm the server does not offer: nothing to answer, the 401 comes back.
    m_serverCalls.clear();
    // The existing callback holds a copy of the old answer, so the new realm counts only because
    // makeChain follows.
    m_server.realm = "other-realm";
    makeChain();
    fetch(apache.url("/private/index.html"), status, body);
    EXPECT_EQ(401, status);
    EXPECT_EQ(1u, m_base->sent().size());
}

// --- The python server: Digest variants and hostile challenges -------------------------------

class PythonAuthTest : public AuthBrokerTest
{
protected:
    void SetUp() override { ASSERT_TRUE(m_server_.ok()) << "auth_server.py did not start"; }
    // The python server process, not to be confused with m_server, which holds the credentials the
    // callback gives out.
    authtest::AuthServer m_server_;
};

TEST_F(PythonAuthTest, DigestVariants)
{
    struct Case
    {
        const char *query;
        // The last attempt the callback still answers. The stale nonce case needs 2, since its
        // first correct answer is turned down.
        size_t lastAttempt;
        // The bare request plus one sending for each answered attempt: lastAttempt 1 gives 2,
        // lastAttempt 2 gives 3.
        size_t sendings;
    } cases[] = {
        {"alg=MD5-sess", 1, 2},
        {"alg=MD5&qop=none", 1, 2},
        {"alg=none&qop=none", 1, 2},
        // A stale nonce: the answer is right but old; a second answer to the fresh nonce passes.
        {"alg=MD5&stale=1", 2, 3},
    };
    for (const Case &c : cases) {
        m_serverCalls.clear();
        m_server = {"Digest", "digest@kivo", "dave", "dave-pw-4", 1, c.lastAttempt};
        makeChain();
        int status = 0;
        std::string body;
        fetch(m_server_.url(std::string("/digest?") + c.query), status, body);
        EXPECT_EQ(200, status) << c.query;
        EXPECT_EQ("ok digest", body) << c.query;
        EXPECT_EQ(c.sendings, m_base->sent().size()) << c.query;
        // The bare first request has no response parameter, so it is passed over. Each digest that
        // was sent is scanned for, not just the last.
        for (const Request &r : m_base->sent())
            if (r.request.authorization.parameters.count("response"))
                m_log.expectNone({r.request.authorization.parameters.at("response")});
    }
    m_log.expectNone({"dave-pw-4"});
}

TEST_F(PythonAuthTest, HostileChallenges)
{
    // The wide window, 1 to 5, keeps the callback willing, so a refusal below comes from the
    // broker and not from missing credentials.
    m_server = {"Digest", "", "dave", "dave-pw-4", 1, 5};
    makeChain();
    struct Case
    {
        const char *kind;
        // Takes a pointer because dynamic_cast then yields null for the wrong type, which the
        // check can report, instead of throwing.
        std::function<void(const std::exception *)> check;
    } refused[] = {
        {"sha256only",
         [](const std::exception *e) {
             EXPECT_NE(nullptr, dynamic_cast<const DigestAuth::InvalidAlgorithmException *>(e));
         }},
        {"authint",
         [](const std::exception *e) {
             EXPECT_NE(nullptr, dynamic_cast<const DigestAuth::InvalidQopException *>(e));
         }},
        {"badqop",
         [](const std::exception *e) {
             EXPECT_NE(nullptr, dynamic_cast<const BadMessageHeaderException *>(e));
         }},
    };
    for (const Case &c : refused) {
        // These cases share one chain, so the head is reset to keep anything written for the
        // previous case out of the next.
        m_head = Request();
        m_head.requestLine.uri = m_server_.url(std::string("/hostile?kind=") + c.kind);
        std::unique_ptr<std::exception> caught;
        bool threw = false;
        ASSERT_TRUE(httptest::runOn(m_ioManager, [&] {
            try {
                m_broker->request(m_head);
            } catch (const std::exception &e) {
                threw = true;
                // Called inside the handler, while the exception object is still alive and has its
                // full type.
                c.check(&e);
            }
        }));
        EXPECT_TRUE(threw) << c.kind;
    }
    // Challenges of schemes the broker does not speak come back at once, unanswered.
    for (const char *kind : {"unknown", "bearer", "empty"}) {
        // The calls of the refused cases, and of the previous kind, would otherwise be counted
        // below.
        m_serverCalls.clear();
        makeChain();
        int status = 0;
        std::string body;
        fetch(m_server_.url(std::string("/hostile?kind=") + kind), status, body);
        EXPECT_EQ(401, status) << kind;
        EXPECT_EQ(1u, m_base->sent().size()) << kind;
        // The one call is the one before the first sending. The callback would have answered
        // attempt 1, so it was not asked about the challenge at all.
        EXPECT_EQ((std::vector<size_t>{0}), attemptsOf(m_serverCalls)) << kind;
    }
    m_log.expectNone({"dave-pw-4"});
}

TEST_F(PythonAuthTest, ProxyChallengeFromAnOriginIsNotAnswered)
{
    // An origin server (no proxy on the way) asking for the proxy's password must not get it.
    m_proxy = {"Basic", "", "proxyuser", "proxy-pw-7", 0, 9};
    // The window becomes 1 to 9: nothing is offered up front, yet the callback would answer a 407
    // if the broker asked. Its absence from the calls below is therefore the broker's own
    // decision.
    m_proxy.first = 1;
    makeChain();
    int status = 0;
    std::string body;
    fetch(m_server_.url("/proxy407"), status, body);
    EXPECT_EQ(407, status);
    EXPECT_EQ(1u, m_base->sent().size());
    EXPECT_EQ((std::vector<size_t>{0}), attemptsOf(m_proxyCalls));
    // Looks at the server's own record of what arrived, which does not depend on what m_base saw.
    for (const std::string &line : m_server_.requests())
        EXPECT_NE(std::string::npos, line.find("\"proxy_authorization\": null")) << line;
    m_log.expectNone({"proxy-pw-7", base64encode("proxyuser:proxy-pw-7")});
}

// --- Negotiate and NTLM ----------------------------------------------------------------------

class NegotiateBrokerTest : public PythonAuthTest
{
protected:
    // googletest runs this before it constructs the first fixture of the suite. The server is a
    // fixture member, so the accounts are set up before any server process starts. One realm
    // serves all the tests here, which is why they must leave no ticket behind for each other.
    static void SetUpTestSuite()
    {
        s_realm = new kivotest::Krb5Realm;
        // s_realm stays set on failure, so that SetUp can report the realm's own error in each
        // test.
        if (!s_realm->ok())
            return;
        // The server (a child) inherits these: keytab, realm, NTLM user file.
        kivotest::setUpAuthAccounts(*s_realm);
    }
    static void TearDownTestSuite()
    {
        delete s_realm;
        s_realm = nullptr;
    }
    void SetUp() override
    {
        // Checked before the base SetUp. The message tests the pointer again, because a null
        // s_realm would otherwise be followed to fetch the error text.
        ASSERT_TRUE(s_realm && s_realm->ok()) << (s_realm ? s_realm->error() : "");
        PythonAuthTest::SetUp();
    }
    // The tokens the client sent, for the log scan.
    std::vector<std::string> tokens() const
    {
        std::vector<std::string> out;
        // Keeps the first 24 characters of each token, so a log line that holds only the beginning
        // of a longer token is still found. Sendings without a token are skipped, since an empty
        // string is no use as a search term.
        for (const Request &r : m_base->sent())
            if (!r.request.authorization.base64.empty())
                out.push_back(r.request.authorization.base64.substr(0, 24));
        return out;
    }
    static kivotest::Krb5Realm *s_realm;
};
kivotest::Krb5Realm *NegotiateBrokerTest::s_realm = nullptr;

TEST_F(NegotiateBrokerTest, KerberosTicketFromKinit)
{
    // The ticket supplies the identity, which is why the answer below has an empty user and
    // password.
    ASSERT_TRUE(s_realm->kinit("alice", "alice-pw-1"));
    m_server = {"Negotiate", "", "", "", 1, 1};
    makeChain();
    int status = 0;
    std::string body;
    // "localhost" so that the service is HTTP/localhost of the realm.
    fetch("http://localhost:" + std::to_string(m_server_.port()) + "/negotiate", status, body);
    EXPECT_EQ(200, status);
    EXPECT_EQ("ok alice@KIVO.TEST", body);
    EXPECT_EQ((std::vector<size_t>{0, 1}), attemptsOf(m_serverCalls));
    m_log.expectNone(tokens());
    // The ticket must not stay for the next test, where it could stand in for the password.
    s_realm->kdestroy();
}

TEST_F(NegotiateBrokerTest, KerberosWithUserAndPassword)
{
    // With a ticket still around, the request could succeed without the password being used.
    s_realm->kdestroy();
    m_server = {"Negotiate", "", "KIVO.TEST\\alice", "alice-pw-1", 1, 1};
    makeChain();
    int status = 0;
    std::string body;
    fetch("http://localhost:" + std::to_string(m_server_.port()) + "/negotiate", status, body);
    EXPECT_EQ(200, status);
    EXPECT_EQ("ok alice@KIVO.TEST", body);
    std::vector<std::string> secrets = tokens();
    secrets.push_back("alice-pw-1");
    m_log.expectNone(secrets);
}

TEST_F(NegotiateBrokerTest, NtlmOnOneConnection)
{
    m_server = {"NTLM", "", "KIVO\\bob", "bob-pw-2", 1, 1};
    makeChain();
    int status = 0;
    std::string body;
    fetch(m_server_.url("/ntlm"), status, body);
    EXPECT_EQ(200, status);
    EXPECT_EQ("ok KIVO\\bob", body);
    // Bare request, negotiate message, authenticate message; the callback was asked once with a
    // challenge, the rest was the handshake's own.
    EXPECT_EQ(3u, m_base->sent().size());
    // NTLM authenticates a connection rather than a single request, so all three messages have to
    // travel over the same one.
    EXPECT_EQ(1, m_base->connections());
    EXPECT_EQ((std::vector<size_t>{0, 1}), attemptsOf(m_serverCalls));
    std::vector<std::string> secrets = tokens();
    secrets.push_back("bob-pw-2");
    // Every NTLM message, the server's challenge too, begins with the base64 of "NTLMSSP".
    secrets.push_back("TlRMTVNTUA");
    m_log.expectNone(secrets);
}

TEST_F(NegotiateBrokerTest, NtlmWithAWrongPasswordEndsWithTheCallback)
{
    // The window ends at 1, so the same wrong password is not offered a second time after the
    // refusal.
    m_server = {"NTLM", "", "KIVO\\bob", "wrong-pw-8", 1, 1};
    makeChain();
    int status = 0;
    std::string body;
    fetch(m_server_.url("/ntlm"), status, body);
    EXPECT_EQ(401, status);
    // After the refused handshake the server starts over with a bare challenge; the callback is
    // asked again and declines.
    EXPECT_EQ((std::vector<size_t>{0, 1, 2}), attemptsOf(m_serverCalls));
    m_log.expectNone({"wrong-pw-8"});
}

// --- Proxy authentication through squid ------------------------------------------------------

class SquidTest : public PythonAuthTest
{};

TEST_F(SquidTest, BasicProxyThenBasicServer)
{
    authtest::AuthSquid squid("basic", "pat", "pat-pw-6");
    ASSERT_TRUE(squid.ok()) << squid.error();
    m_proxy = {"Basic", "", "pat", "pat-pw-6", 1, 1};
    m_server = {"Basic", "", "carol", "carol-pw-3", 1, 1};
    // Both answers are set before this call, as the callbacks copy them here.
    makeChain(squid.port());
    int status = 0;
    std::string body;
    fetch(m_server_.url("/basic/carol"), status, body);
    EXPECT_EQ(200, status) << squid.error();
    EXPECT_EQ("ok carol", body);
    // 407 from the proxy, 401 from the server, then through.
    EXPECT_EQ(3u, m_base->sent().size());
    // Each callback has its own attempt count. The 401 that follows the 407 is attempt 1 for the
    // server callback and does not raise the proxy's count to 2.
    EXPECT_EQ((std::vector<size_t>{0, 1}), attemptsOf(m_proxyCalls));
    EXPECT_EQ(407, m_proxyCalls[1].priorStatus);
    EXPECT_EQ((std::vector<size_t>{0, 1}), attemptsOf(m_serverCalls));
    EXPECT_EQ(401, m_serverCalls[1].priorStatus);
    // The last request needs both headers: dropping the proxy's after the 407 was settled would
    // bring that challenge back.
    const Request &last = m_base->sent().back();
    EXPECT_EQ("Basic", last.request.proxyAuthorization.scheme);
    EXPECT_EQ("Basic", last.request.authorization.scheme);
    // The proxy's credentials stop at the proxy.
    for (const std::string &line : m_server_.requests())
        EXPECT_NE(std::string::npos, line.find("\"proxy_authorization\": null")) << line;
    m_log.expectNone(
        {"pat-pw-6", "carol-pw-3", base64encode("pat:pat-pw-6"), base64encode("carol:carol-pw-3")});
}

TEST_F(SquidTest, DigestProxy)
{
    authtest::AuthSquid squid("digest", "pat", "pat-pw-6");
    ASSERT_TRUE(squid.ok()) << squid.error();
    // The realm is left empty, so the test does not depend on the one squid names in its
    // challenge.
    m_proxy = {"Digest", "", "pat", "pat-pw-6", 1, 1};
    makeChain(squid.port());
    int status = 0;
    std::string body;
    fetch(m_server_.url("/open"), status, body);
    EXPECT_EQ(200, status) << squid.error();
    EXPECT_EQ("open", body);
    ASSERT_EQ(2u, m_base->sent().size());
    // The answer to a 407 goes into proxyAuthorization; authorization is for the origin server.
    const AuthParams &sent = m_base->sent()[1].request.proxyAuthorization;
    EXPECT_EQ("Digest", sent.scheme);
    std::string response = sent.parameters.count("response") ? sent.parameters.at("response") : "";
    m_log.expectNone({"pat-pw-6", response});
}

TEST_F(SquidTest, ConnectThroughAnAuthenticatingProxy)
{
    authtest::AuthSquid squid("basic", "pat", "pat-pw-6");
    ASSERT_TRUE(squid.ok()) << squid.error();
    m_proxy = {"Basic", "", "pat", "pat-pw-6", 1, 1};
    // Server credentials must never go to the proxy with a CONNECT.
    m_server = {"Basic", "", "carol", "carol-pw-3", 0, 9};
    makeChain(squid.port());
    m_head = Request();
    m_head.requestLine.method = CONNECT;
    // The authority names the proxy to connect to, and the path carries the host and port the
    // tunnel should lead to.
    m_head.requestLine.uri = "http://127.0.0.1:" + std::to_string(squid.port()) +
                             "/127.0.0.1:" + std::to_string(m_server_.port());
    std::string tunnelled;
    int status = 0;
    ASSERT_TRUE(httptest::runOn(m_ioManager, [&] {
        ClientRequest::ptr r = m_broker->request(m_head);
        // On any other status there is no tunnel. Returning leaves tunnelled empty, and the checks
        // after runOn report the failure.
        status = r->response().status.status;
        if (status != 200)
            return;
        // Through the tunnel: a plain request to the python server.
        Stream::ptr tunnel = r->stream();
        // A second client connection speaks HTTP over the tunnel's stream. It bypasses the broker,
        // so this request gets no credentials and is not counted in m_base.
        ClientConnection::ptr inner(new ClientConnection(tunnel));
        Request get;
        get.requestLine.uri = "/open";
        // Set by hand, since no broker prepares this request and HTTP/1.1 requires a Host header.
        get.request.host = "127.0.0.1";
        ClientRequest::ptr g = inner->request(get);
        // The request has to be sent before its response can be read from the stream.
        g->doRequest();
        tunnelled = httptest::readAll(g->responseStream());
    }));
    EXPECT_EQ(200, status) << squid.error();
    EXPECT_EQ("open", tunnelled);
    EXPECT_TRUE(m_serverCalls.empty());
    // The refused CONNECT and the one repeated with proxy credentials; the request inside the
    // tunnel is not among them.
    ASSERT_EQ(2u, m_base->sent().size());
    for (const Request &r : m_base->sent())
        EXPECT_TRUE(r.request.authorization.scheme.empty());
    EXPECT_EQ("Basic", m_base->sent()[1].request.proxyAuthorization.scheme);
    m_log.expectNone({"pat-pw-6", base64encode("pat:pat-pw-6")});
}

}  // namespace
