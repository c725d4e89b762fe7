// The innermost request broker against a scripted HTTP peer: what goes out on the request line and
// in Host, where failures are tagged as coming from, the body running beside the response, and the
// caller's URI after every call.
#include "ostrel/http/broker.h"

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>

#include "http_util.h"
#include "ostrel/http/client.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/uri.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;
using httptest::PeerProcess;

namespace {

const char *kOk = "t:HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A connection broker that reaches the scripted peer whatever the URI names, and says whether the
// connection is to a plain proxy.
class ToPeer : public ConnectionBroker
{
public:
    ToPeer(IOManager &io, int port, bool proxied)
        : ConnectionBroker(&io), m_io(io), m_port(port), m_proxied(proxied)
    {}
    Result getConnection(const URI &uri, bool) override
    {
        asked = uri.toString();
        return Result(httptest::connectTo(m_io, m_port, true), m_proxied);
    }
    std::string asked;

private:
    IOManager &m_io;
    int m_port;
    bool m_proxied;
};

class BaseBrokerTest : public ::testing::Test
{
protected:
    BaseBrokerTest() : m_io(2, false, true) {}
    ~BaseBrokerTest() override { m_io.stop(); }

    // Runs one request through a base broker to a scripted peer and returns the request head the
    // peer received.
    std::string sent(const std::string &uri, bool proxied, const std::string &method = "GET",
                     const std::string &host = std::string())
    {
        PeerProcess peer(httptest::scriptedPeer({"head", kOk}));
        EXPECT_NE(0, peer.port());
        auto connections = boost::make_shared<ToPeer>(m_io, peer.port(), proxied);
        BaseRequestBroker broker(connections);
        EXPECT_TRUE(httptest::runOn(m_io, [&] {
            Request head;
            head.requestLine.method = method;
            head.requestLine.uri = uri;
            head.request.host = host;
            ClientRequest::ptr request = broker.request(head);
            EXPECT_EQ(200, request->response().status.status);
            EXPECT_EQ(uri, head.requestLine.uri.toString()) << "the caller's URI comes back";
            lastHost = head.request.host;
        }));
        lastAsked = connections->asked;
        return httptest::unhex(peer.waitFor("RECEIVED "));
    }
    static std::string firstLine(const std::string &head)
    {
        return head.substr(0, head.find("\r\n"));
    }
    static bool hasHeader(const std::string &head, const std::string &line)
    {
        return head.find("\r\n" + line + "\r\n") != std::string::npos;
    }

    IOManager m_io;
    std::string lastHost, lastAsked;
};

TEST_F(BaseBrokerTest, DirectRequestGoesInOriginFormWithTheHostAndItsPort)
{
    std::string head = sent("http://www.example.com:8080/a/b?x=1&y=2", false);
    EXPECT_EQ("GET /a/b?x=1&y=2 HTTP/1.1", firstLine(head));
    EXPECT_TRUE(hasHeader(head, "Host: www.example.com:8080")) << head;
    EXPECT_EQ("www.example.com:8080", lastHost) << "the Host the broker set stays";
    EXPECT_EQ("http://www.example.com:8080/a/b?x=1&y=2", lastAsked);
}

// Host names the port unless it is the scheme's default (a server that builds addresses from Host
// would otherwise send the client to the default port), directly and through a plain proxy.
TEST_F(BaseBrokerTest, HostCarriesThePortUnlessItIsTheSchemesDefault)
{
    const struct
    {
        const char *uri, *host;
    } cases[] = {
        {"http://h.example/", "h.example"},
        {"http://h.example:80/", "h.example"},
        {"http://h.example:/", "h.example"},
        {"http://h.example:443/", "h.example:443"},
        {"https://h.example:443/", "h.example"},
        {"https://h.example:8443/", "h.example:8443"},
        {"https://h.example:80/", "h.example:80"},
        {"http://127.0.0.1:8080/", "127.0.0.1:8080"},
        {"http://[::1]:8080/", "[::1]:8080"},
        {"http://[::1]/", "[::1]"},
    };
    for (const auto &c : cases) {
        for (bool proxied : {false, true}) {
            SCOPED_TRACE(std::string(c.uri) + (proxied ? " through a proxy" : " directly"));
            std::string head = sent(c.uri, proxied);
            EXPECT_TRUE(hasHeader(head, std::string("Host: ") + c.host)) << head;
            EXPECT_EQ(c.host, lastHost);
        }
    }
}

TEST_F(BaseBrokerTest, CallersHostIsReplaced)
{
    std::string head = sent("http://right.example/", false, "GET", "wrong.example");
    EXPECT_TRUE(hasHeader(head, "Host: right.example")) << head;
}

TEST_F(BaseBrokerTest, PlainProxyGetsTheAbsoluteUri)
{
    std::string head = sent("http://www.example.com/a?q", true);
    EXPECT_EQ("GET http://www.example.com/a?q HTTP/1.1", firstLine(head));
}

TEST_F(BaseBrokerTest, PathWithTwoLeadingSlashesStaysAbsolute)
{
    std::string head = sent("http://www.example.com//double/x", false);
    EXPECT_EQ("GET http://www.example.com//double/x HTTP/1.1", firstLine(head));
}

TEST_F(BaseBrokerTest, ConnectGoesToTheProxyWithTheTargetInAuthorityForm)
{
    std::string head = sent("http://proxy.example:3128/target.example:443", false, "CONNECT",
                            "target.example:443");
    EXPECT_EQ("CONNECT target.example:443 HTTP/1.1", firstLine(head));
    EXPECT_EQ("http://proxy.example:3128/target.example:443", lastAsked)
        << "the connection is to the proxy";
    EXPECT_EQ("target.example:443", lastHost) << "no Host is set for CONNECT";
}

ExceptionSource sourceOf(const boost::exception &e)
{
    const ExceptionSource *source = boost::get_error_info<tag_source>(e);
    return source ? *source : static_cast<ExceptionSource>(-1);
}

TEST_F(BaseBrokerTest, ConnectFailureIsTaggedConnection)
{
    int closed = nettest::freePort();
    auto connections =
        boost::make_shared<ConnectionNoCache>(boost::make_shared<SocketStreamBroker>(&m_io), &m_io);
    BaseRequestBroker broker(connections);
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        Request head;
        const std::string uri = "http://127.0.0.1:" + std::to_string(closed) + "/x";
        head.requestLine.uri = uri;
        try {
            broker.request(head);
            ADD_FAILURE() << "no exception";
        } catch (const ConnectionRefusedException &e) {
            EXPECT_EQ(CONNECTION, sourceOf(e));
        }
        EXPECT_EQ(uri, head.requestLine.uri.toString());
    }));
}

TEST_F(BaseBrokerTest, ResetWhileReadingTheHeadIsTaggedRequest)
{
    PeerProcess peer(httptest::scriptedPeer({"head", "t:HTTP/1.1 200", "close"}));
    auto connections = boost::make_shared<ToPeer>(m_io, peer.port(), false);
    BaseRequestBroker broker(connections);
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        Request head;
        head.requestLine.uri = "http://h.example/x";
        try {
            broker.request(head);
            ADD_FAILURE() << "no exception";
        } catch (const Ostrel::Exception &e) {
            EXPECT_EQ(REQUEST, sourceOf(e)) << boost::diagnostic_information(e);
        }
        EXPECT_EQ("http://h.example/x", head.requestLine.uri.toString());
    }));
}

TEST_F(BaseBrokerTest, BodyIsWrittenBesideTheResponseWait)
{
    PeerProcess peer(httptest::scriptedPeer({"req", kOk}));
    auto connections = boost::make_shared<ToPeer>(m_io, peer.port(), false);
    BaseRequestBroker broker(connections);
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        Request head;
        head.requestLine.method = "PUT";
        head.requestLine.uri = "http://h.example/put";
        head.entity.contentLength = 5;
        ClientRequest::ptr request = broker.request(head, false, [](ClientRequest::ptr r) {
            Stream::ptr body = r->requestStream();
            httptest::writeAll(*body, "hello");
            body->close();
        });
        EXPECT_EQ(200, request->response().status.status);
    }));
    std::string received = httptest::unhex(peer.waitFor("RECEIVED "));
    EXPECT_EQ("hello", received.substr(received.size() - 5));
}

struct BodyError : std::runtime_error
{
    BodyError() : std::runtime_error("the caller's own failure") {}
};

TEST_F(BaseBrokerTest, BodyCallbacksOwnFailureWinsOverTheResponse)
{
    PeerProcess peer(httptest::scriptedPeer({"head", kOk}));
    auto connections = boost::make_shared<ToPeer>(m_io, peer.port(), false);
    BaseRequestBroker broker(connections);
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        Request head;
        head.requestLine.method = "PUT";
        head.requestLine.uri = "http://h.example/put";
        head.entity.contentLength = 5;
        EXPECT_THROW(broker.request(head, false, [](ClientRequest::ptr) { throw BodyError(); }),
                     BodyError);
        EXPECT_EQ("http://h.example/put", head.requestLine.uri.toString());
    }));
}

TEST_F(BaseBrokerTest, EarlyAnswerIsReturnedWhenTheBodyFailsBecauseOfIt)
{
    // The server refuses before it reads the body, ends its side, and later drops the connection:
    // writing the body fails, the answer that came stands.
    PeerProcess peer(httptest::scriptedPeer(
        {"head", "t:HTTP/1.1 413 Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
         "shut", "sleep:1", "close"}));
    auto connections = boost::make_shared<ToPeer>(m_io, peer.port(), false);
    BaseRequestBroker broker(connections);
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        Request head;
        head.requestLine.method = "PUT";
        head.requestLine.uri = "http://h.example/put";
        head.entity.contentLength = 64ull << 20;
        ClientRequest::ptr request = broker.request(head, false, [](ClientRequest::ptr r) {
            Stream::ptr body = r->requestStream();
            std::string block(1 << 20, 'x');
            for (int i = 0; i < 64; ++i)
                httptest::writeAll(*body, block);
            body->close();
        });
        EXPECT_EQ(413, request->response().status.status);
    }));
}

}  // namespace
