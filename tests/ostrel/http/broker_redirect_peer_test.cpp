// The redirect broker against python3 redirect servers and nginx over https: chains, loops,
// relative Locations, permanent moves, credentials that must not cross to another origin, and
// https answers that point to plain http.
#include "ostrel/http/broker.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "broker_peers.h"
#include "http_util.h"
#include "ostrel/http/client.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/streams/tls_peers.h"
#include "ostrel/uri.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;
using httptest::PeerProcess;

namespace {

// Sends requests through a redirect broker to servers whose final page echoes the request it
// received, and judges by that echo and by what is left in the caller's head. The fixture runs the
// same script twice, so URLs from a() and b() differ only in their port, which is enough to make
// two origins. Its broker sits on a base broker with a connection cache, and requests run inside
// runOn on the fixture's IOManager. The TLS tests use their own nginx and a chain from
// createRequestBroker instead.
class RedirectTest : public ::testing::Test
{
protected:
    RedirectTest()
        : m_io(2, false, true), m_a(nettest::python("redirect_server.py")),
          m_b(nettest::python("redirect_server.py"))
    {
        m_cache = ConnectionCache::create(boost::make_shared<SocketStreamBroker>(&m_io), &m_io);
        m_broker = boost::make_shared<RedirectRequestBroker>(
            RequestBroker::ptr(new BaseRequestBroker(m_cache)));
    }
    ~RedirectTest() override
    {
        // Connections are aborted on the IOManager while it still runs; after stop() it could no
        // longer carry that work.
        httptest::runOn(m_io, [&] { m_cache->abortConnections(); });
        m_cache.reset();
        m_io.stop();
    }
    void SetUp() override
    {
        // A peer without a port ends the test here. ASSERT needs a function returning void, so
        // this cannot be done in the constructor, and a failure in SetUp keeps the test body from
        // running.
        ASSERT_NE(0, m_a.port());
        ASSERT_NE(0, m_b.port());
    }
    std::string a(const std::string &path)
    {
        return "http://127.0.0.1:" + std::to_string(m_a.port()) + path;
    }
    std::string b(const std::string &path)
    {
        return "http://127.0.0.1:" + std::to_string(m_b.port()) + path;
    }

    // A request head with credentials of every kind the redirect must guard.
    static Request withCredentials(const std::string &uri)
    {
        Request head;
        head.requestLine.uri = uri;
        // The four values all differ, so a search of the echo tells which one got through.
        head.request.authorization.scheme = "Basic";
        head.request.authorization.base64 = "dXNlcjpzZWNyZXQ=";
        head.request.proxyAuthorization.scheme = "Basic";
        head.request.proxyAuthorization.base64 = "cHDyoXu9n1RlgdN0";
        head.entity.extension["Cookie"] = "session=s3cret";
        head.entity.extension["X-Encryption-Key"] = "k3y";
        return head;
    }
    // Issues the request; the body of the final answer (the echo of what the server got).
    std::string fetch(Request &head, int expectedStatus = 200)
    {
        // The head is passed by reference because the broker may rewrite its URI, which callers
        // check afterwards. A wrong status is reported without stopping, so the body is still read
        // and returned.
        ClientRequest::ptr request = m_broker->request(head);
        EXPECT_EQ(expectedStatus, request->response().status.status);
        return httptest::readAll(request->responseStream());
    }

    // Declared first, so it is destroyed last: the cache and its stream broker were given its
    // address.
    IOManager m_io;
    PeerProcess m_a, m_b;
    ConnectionCache::ptr m_cache;
    boost::shared_ptr<RedirectRequestBroker> m_broker;
};

TEST_F(RedirectTest, FollowsEachCodeAndRestoresTheCallersUriExceptAfterPermanentMoves)
{
    struct Case
    {
        int code;
        bool callerUriChanges;
    } cases[] = {{301, true}, {302, false}, {307, false}};
    for (const Case &c : cases) {
        ASSERT_TRUE(httptest::runOn(m_io, [&] {
            // The target is relative and percent-encoded, so that its ? and = stay inside the
            // value of "to". Against /r/301, "../final?n=1" resolves to /final?n=1.
            const std::string start = a("/r/" + std::to_string(c.code) + "?to=../final%3Fn%3D1");
            Request head;
            head.requestLine.uri = start;
            // Position 0 means the echo begins with this request line; a missing line would give
            // npos.
            EXPECT_EQ(0u, fetch(head).find("GET /final?n=1\n")) << c.code;
            // A 301 leaves the new address in the caller's head, while 302 and 307 put the
            // starting one back.
            EXPECT_EQ(c.callerUriChanges ? a("/final?n=1") : start, head.requestLine.uri.toString())
                << c.code;
        })) << c.code;
    }
}

TEST_F(RedirectTest, OtherAnswersComeBackUnchanged)
{
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        // Three reasons not to follow: 303 is not among the followed codes, 404 is no redirect
        // even with a target, and the last 302 is given no target.
        for (const char *path : {"/r/303?to=/final", "/r/404?to=/final", "/r/302"}) {
            Request head;
            head.requestLine.uri = a(path);
            ClientRequest::ptr request = m_broker->request(head);
            // Following the redirect would have ended in the 200 of /final.
            EXPECT_NE(200, request->response().status.status) << path;
            EXPECT_EQ(a(path), head.requestLine.uri.toString());
            httptest::readAll(request->responseStream());
        }
    }));
}

TEST_F(RedirectTest, SwitchedOffCodesAreReturned)
{
    // Changes this test's broker only, since each test gets its own fixture.
    m_broker->follow302(false);
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        Request head;
        head.requestLine.uri = a("/r/302?to=/final");
        EXPECT_EQ(302, m_broker->request(head)->response().status.status);
    }));
}

TEST_F(RedirectTest, LoopsAndOverlongChainsEndInCircularRedirect)
{
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        Request head;
        head.requestLine.uri = a("/loop/a");
        try {
            m_broker->request(head);
            // Reached only if the loop ended without an exception; it records a failure and does
            // not throw, so the checks below still run.
            ADD_FAILURE() << "no exception";
        } catch (const CircularRedirectException &e) {
            EXPECT_EQ(a("/loop/a"), e.uri.toString());
        }
        // The URI is restored on the failing path as well, not just after a good answer.
        EXPECT_EQ(a("/loop/a"), head.requestLine.uri.toString());
        // Each step counts down by one, so /chain/69 takes 69 redirects, 70 requests in all, to
        // reach /chain/0. Starting at 70 needs one redirect more and must throw.
        head.requestLine.uri = a("/chain/69");
        EXPECT_EQ(0u, fetch(head).find("GET /chain/0\n")) << "69 redirects are followed";
        head.requestLine.uri = a("/chain/70");
        EXPECT_THROW(m_broker->request(head), CircularRedirectException)
            << "the 70th is one too many";
    }));
}

TEST_F(RedirectTest, CredentialsStayWithTheirOrigin)
{
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        // Same origin: everything goes along.
        Request same = withCredentials(a("/r/302?to=/final"));
        std::string echo = fetch(same);
        EXPECT_NE(std::string::npos, echo.find("Authorization: Basic dXNlcjpzZWNyZXQ=")) << echo;
        EXPECT_NE(std::string::npos, echo.find("Cookie: session=s3cret")) << echo;
        EXPECT_NE(std::string::npos, echo.find("X-Encryption-Key: k3y")) << echo;
        // Another port is another origin: nothing of it goes along.
        for (int code : {301, 302, 307}) {
            Request cross = withCredentials(a("/r/" + std::to_string(code) + "?to=" + b("/final")));
            echo = fetch(cross);
            EXPECT_EQ(0u, echo.find("GET /final\n")) << echo;
            // Searches for the values rather than the header names, so a secret passed on under
            // another name would be found too.
            for (const char *secret : {"dXNlcjpzZWNyZXQ=", "cHDyoXu9n1RlgdN0", "s3cret", "k3y"})
                EXPECT_EQ(std::string::npos, echo.find(secret)) << code << ": " << echo;
            // After a 301 the caller's head describes the request at the new origin, so the
            // credentials must be gone from it as well; otherwise the caller's next use of the
            // head would send them there.
            if (code == 301) {
                EXPECT_EQ(b("/final"), cross.requestLine.uri.toString());
                EXPECT_TRUE(cross.request.authorization.scheme.empty())
                    << "the moved request keeps no credentials";
                EXPECT_EQ(0u, cross.entity.extension.count("Cookie"));
            } else {
                // For 302 and 307 the credentials are held back from the request sent to the other
                // origin, but the caller's head must not lose them.
                EXPECT_EQ("Basic", cross.request.authorization.scheme)
                    << "the caller's head keeps its own";
                EXPECT_EQ("k3y", cross.entity.extension["X-Encryption-Key"]);
            }
        }
        // Out and back again: the origin's own credentials apply again at home.
        Request roundTrip = withCredentials(a("/r/302?to=" + b("/r/302?to=" + a("/final"))));
        echo = fetch(roundTrip);
        EXPECT_NE(std::string::npos, echo.find("Cookie: session=s3cret")) << echo;
    }));
}

TEST_F(RedirectTest, BodyIsSentAgainOnEveryAttempt)
{
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        Request head;
        head.requestLine.method = "PUT";
        head.requestLine.uri = a("/r/307?to=/final");
        // Matches the four bytes of "data" written by the callback.
        head.entity.contentLength = 4;
        int bodies = 0;
        // The callback writes the body afresh for each request, since a body already sent to the
        // first address cannot be read back. It runs once for /r/307 and once for /final, hence 2,
        // and the method stays PUT.
        ClientRequest::ptr request = m_broker->request(head, false, [&](ClientRequest::ptr r) {
            ++bodies;
            Stream::ptr body = r->requestStream();
            httptest::writeAll(*body, "data");
            body->close();
        });
        EXPECT_EQ(0u, httptest::readAll(request->responseStream()).find("PUT /final\n"));
        EXPECT_EQ(2, bodies);
    }));
}

TEST(RedirectTlsTest, HttpsToPlainHttpIsRefused)
{
    kivotest::TestCertificates certs;
    ASSERT_TRUE(certs.ok);
    PeerProcess plain(nettest::python("redirect_server.py"));
    ASSERT_NE(0, plain.port());
    const std::string plainFinal = "http://127.0.0.1:" + std::to_string(plain.port()) + "/final";
    httptest::Nginx https("location /down { return 302 " + plainFinal +
                              "; }\n"
                              "location /same { return 302 /s.txt; }\n",
                          {{"s.txt", "secure"}}, certs.pem("localhost"), certs.key("localhost"));
    ASSERT_TRUE(https.ok()) << https.errorLog();
    // Owns the context, while the options get only the raw pointer; it is declared outside the
    // block so that it outlives the broker.
    boost::shared_ptr<SSL_CTX> ctx = kivotest::clientContext(certs.pem("ca"));
    IOManager io(2, false, true);
    {
        RequestBrokerOptions options;
        options.ioManager = &io;
        options.tlsContext = ctx.get();
        options.useConnectionCache = false;
        RequestBroker::ptr broker = createRequestBroker(options).first;
        ASSERT_TRUE(httptest::runOn(io, [&] {
            const std::string origin = "https://localhost:" + std::to_string(https.port());
            Request head;
            // A redirect that stays on https is followed first, which shows that the refusal below
            // comes from the change of scheme and not from TLS or redirects in general.
            head.requestLine.uri = origin + "/same";
            EXPECT_EQ("secure", httptest::readAll(broker->request(head)->responseStream()));
            head.requestLine.uri = origin + "/down";
            try {
                broker->request(head);
                ADD_FAILURE() << "no exception";
            } catch (const InvalidResponseException &e) {
                // The exception carries the request whose answer was refused, so a caller can
                // still inspect the 302. ASSERT guards the dereference on the next line.
                ASSERT_TRUE(e.request());
                EXPECT_EQ(302, e.request()->response().status.status);
            }
            // The refused target must not end up in the caller's head.
            EXPECT_EQ(origin + "/down", head.requestLine.uri.toString());
        }));
    }
    io.stop();
}

// A Location whose scheme is written in capitals is https all the same: the next request goes over
// TLS (a plain request to the TLS port would be answered 400), and keeps its credentials.
TEST(RedirectTlsTest, SchemeInCapitalsStaysOnTls)
{
    kivotest::TestCertificates certs;
    ASSERT_TRUE(certs.ok);
    // nginx fills in $server_port itself, so the redirect returns to the same port. In the echo,
    // $https is "on" only for a TLS connection, followed by the Authorization header as received.
    httptest::Nginx https("location /up { return 302 HTTPS://localhost:$server_port/echo; }\n"
                          "location /echo { return 200 \"$https $http_authorization\"; }\n",
                          {}, certs.pem("localhost"), certs.key("localhost"));
    ASSERT_TRUE(https.ok()) << https.errorLog();
    boost::shared_ptr<SSL_CTX> ctx = kivotest::clientContext(certs.pem("ca"));
    IOManager io(2, false, true);
    {
        RequestBrokerOptions options;
        options.ioManager = &io;
        options.tlsContext = ctx.get();
        options.useConnectionCache = false;
        RequestBroker::ptr broker = createRequestBroker(options).first;
        ASSERT_TRUE(httptest::runOn(io, [&] {
            Request head;
            head.requestLine.uri = "https://localhost:" + std::to_string(https.port()) + "/up";
            head.request.authorization.scheme = "Basic";
            head.request.authorization.base64 = "dXNlcjpzZWNyZXQ=";
            ClientRequest::ptr request = broker->request(head);
            EXPECT_EQ(200, request->response().status.status);
            // One comparison covers both points: "on" for TLS and the unchanged credentials after
            // it.
            EXPECT_EQ("on Basic dXNlcjpzZWNyZXQ=", httptest::readAll(request->responseStream()));
        }));
    }
    io.stop();
    // One request for /up and one for /echo, with no further attempt in between.
    EXPECT_EQ(2u, https.requests());
}

}  // namespace
