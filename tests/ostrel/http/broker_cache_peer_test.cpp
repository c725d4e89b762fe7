// The connection cache against nginx, tinyproxy, microsocks and scripted peers: sharing and waiting,
// limits, proxies with failover, tunnels, dropping closed and idle connections, and aborting.
#include "ostrel/http/broker.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/make_shared.hpp>

#include "broker_peers.h"
#include "http_util.h"
#include "ostrel/fibersynchronization.h"
#include "ostrel/http/client.h"
#include "ostrel/http/proxy.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/scheduler.h"
#include "ostrel/streams/tls_peers.h"
#include "ostrel/uri.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;
using httptest::PeerProcess;

namespace {

// Holds every stream request until opened, counts them, and can fail the next ones.
class Gate : public StreamBrokerFilter
{
public:
    Gate(StreamBroker::ptr parent) : StreamBrokerFilter(parent), m_open(false) {}
    Stream::ptr getStream(const URI &uri) override
    {
        ++entered;
        asked.push_back(uri.toString());
        if (closed)
            m_open.wait();
        if (failures > 0) {
            --failures;
            OSTREL_THROW_EXCEPTION(ConnectionRefusedException());
        }
        return parent()->getStream(uri);
    }
    void open() { m_open.set(); }
    std::atomic<int> entered{0};
    std::atomic<int> failures{0};
    std::atomic<bool> closed{false};
    std::vector<std::string> asked;

private:
    FiberEvent m_open;
};

class CacheTest : public ::testing::Test
{
protected:
    CacheTest() : m_io(2, false, true)
    {
        m_gate = boost::make_shared<Gate>(boost::make_shared<SocketStreamBroker>(&m_io));
        m_cache = ConnectionCache::create(m_gate, &m_io);
    }
    ~CacheTest() override
    {
        // Cached connections watch for the peer's close; they go first, so the manager can stop.
        httptest::runOn(m_io, [&] { m_cache->abortConnections(); });
        m_cache.reset();
        m_io.stop();
    }
    void SetUp() override { ASSERT_TRUE(m_nginx.ok()) << m_nginx.errorLog(); }

    // One GET through a base broker over the cache; returns the body.
    std::string get(const std::string &uri, bool force = false)
    {
        BaseRequestBroker broker(m_cache);
        Request head;
        head.requestLine.uri = uri;
        ClientRequest::ptr request = broker.request(head, force);
        return httptest::readAll(request->responseStream());
    }
    std::string url(const std::string &path = "/a.txt") { return m_nginx.origin() + path; }

    IOManager m_io;
    boost::shared_ptr<Gate> m_gate;
    ConnectionCache::ptr m_cache;
    httptest::Nginx m_nginx{"", {{"a.txt", "alpha"}, {"b.txt", "bravo"}}};
};

TEST_F(CacheTest, SequentialRequestsShareOneConnection)
{
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(i % 2 ? "bravo" : "alpha", get(url(i % 2 ? "/b.txt" : "/a.txt")));
    }));
    EXPECT_EQ(1, m_gate->entered.load());
    ASSERT_TRUE(httptest::eventually([&] { return m_nginx.requests() == 5; }))
        << m_nginx.requests();
    EXPECT_EQ(1u, m_nginx.connections());
}

TEST_F(CacheTest, SecondRequestWaitsForTheConnectionBeingMade)
{
    m_gate->closed = true;
    ConnectionBroker::Result first, second;
    httptest::Background a(m_io, [&] { first = m_cache->getConnection(URI(url())); });
    ASSERT_TRUE(httptest::eventually([&] { return m_gate->entered.load() == 1; }));
    httptest::Background b(m_io, [&] { second = m_cache->getConnection(URI(url("/other"))); });
    // b has nothing to take and must not open a second connection.
    ASSERT_FALSE(b.wait(300));
    m_gate->open();
    ASSERT_TRUE(a.wait());
    ASSERT_TRUE(b.wait());
    EXPECT_TRUE(first.first);
    EXPECT_EQ(first.first, second.first);
    EXPECT_FALSE(first.second);
    EXPECT_EQ(1, m_gate->entered.load());
}

TEST_F(CacheTest, FailedEstablishmentFailsTheWaiterWithPriorConnectionFailed)
{
    m_gate->closed = true;
    m_gate->failures = 1;
    httptest::Background a(m_io, [&] {
        EXPECT_THROW(m_cache->getConnection(URI(url())), ConnectionRefusedException);
    });
    ASSERT_TRUE(httptest::eventually([&] { return m_gate->entered.load() == 1; }));
    httptest::Background b(m_io, [&] {
        EXPECT_THROW(m_cache->getConnection(URI(url())), PriorConnectionFailedException);
    });
    ASSERT_FALSE(b.wait(300));
    m_gate->open();
    ASSERT_TRUE(a.wait());
    ASSERT_TRUE(b.wait());
    // The entry is gone: the next request establishes afresh.
    m_gate->closed = false;
    ASSERT_TRUE(httptest::runOn(m_io, [&] { EXPECT_EQ("alpha", get(url())); }));
    EXPECT_EQ(2, m_gate->entered.load());
}

TEST_F(CacheTest, TwoPerHostAndTheLeastBusyOneIsPicked)
{
    m_cache->connectionsPerHost(2);
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        ConnectionBroker::Result a = m_cache->getConnection(URI(url()));
        ConnectionBroker::Result b = m_cache->getConnection(URI(url()));
        EXPECT_NE(a.first, b.first) << "below the limit a second connection is opened";
        // Both idle: the earlier one wins the tie.
        EXPECT_EQ(a.first, m_cache->getConnection(URI(url())).first);
        // a busy with one exchange: b is picked.
        Request head;
        head.requestLine.uri = "/a.txt";
        head.request.host = "127.0.0.1";
        ClientRequest::ptr busy = a.first->request(head);
        busy->doRequest();
        EXPECT_EQ(b.first, m_cache->getConnection(URI(url())).first);
        EXPECT_EQ(1u, m_cache->countActiveConnections());
        EXPECT_EQ("alpha", httptest::readAll(busy->responseStream()));
        EXPECT_EQ(0u, m_cache->countActiveConnections());
        // A forced request opens one more, beyond the limit.
        ConnectionBroker::Result forced = m_cache->getConnection(URI(url()), true);
        EXPECT_NE(a.first, forced.first);
        EXPECT_NE(b.first, forced.first);
    }));
    EXPECT_EQ(3, m_gate->entered.load());
}

TEST_F(CacheTest, ConnectionAtItsRequestLimitIsNotHandedOutAgain)
{
    m_cache->requestsPerConnection(2);
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ("alpha", get(url()));
    }));
    EXPECT_EQ(3, m_gate->entered.load()) << "two requests per connection";
    // nginx logs a request when it is done with it: wait for all five lines.
    ASSERT_TRUE(httptest::eventually([&] { return m_nginx.requests() == 5; }))
        << m_nginx.requests();
    EXPECT_EQ(3u, m_nginx.connections());
}

TEST_F(CacheTest, PeerClosedConnectionIsDroppedAndReplaced)
{
    // The peer answers one request and closes without saying so beforehand.
    PeerProcess peer(httptest::scriptedPeer(
        {"head", "t:HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "sleep:0.2", "accept", "head",
         "t:HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok2"}));
    const std::string target = "http://127.0.0.1:" + std::to_string(peer.port()) + "/x";
    ConnectionBroker::Result first;
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        first = m_cache->getConnection(URI(target));
        EXPECT_EQ("ok", get(target));
    }));
    // The close is noticed without any request: the cache lets go of the connection.
    ASSERT_TRUE(httptest::eventually([&] { return first.first.use_count() == 1; }, 10000))
        << "the cache still holds the closed connection";
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        ConnectionBroker::Result next = m_cache->getConnection(URI(target));
        EXPECT_NE(first.first, next.first);
        EXPECT_EQ("ok2", get(target));
    }));
}

TEST_F(CacheTest, IdleConnectionIsDroppedAfterTheIdleTimeout)
{
    m_cache->idleTimeout(200000);
    ConnectionBroker::Result first;
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        EXPECT_EQ("alpha", get(url()));
        first = m_cache->getConnection(URI(url()));
    }));
    ASSERT_TRUE(httptest::eventually([&] { return first.first.use_count() == 1; }, 10000));
    ASSERT_TRUE(httptest::runOn(
        m_io, [&] { EXPECT_NE(first.first, m_cache->getConnection(URI(url())).first); }));
    EXPECT_EQ(2, m_gate->entered.load());
}

TEST_F(CacheTest, AbortEndsEverythingForGood)
{
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        EXPECT_EQ("alpha", get(url()));
        m_cache->abortConnections();
        EXPECT_THROW(m_cache->getConnection(URI(url())), OperationAbortedException);
        EXPECT_EQ(0u, m_cache->countActiveConnections());
    }));
    // The stream broker refuses too, whoever asks it.
    ASSERT_TRUE(httptest::runOn(
        m_io, [&] { EXPECT_THROW(m_gate->getStream(URI(url())), OperationAbortedException); }));
}

TEST_F(CacheTest, AbortWakesAWaiter)
{
    m_gate->closed = true;
    httptest::Background a(m_io, [&] { EXPECT_ANY_THROW(m_cache->getConnection(URI(url()))); });
    ASSERT_TRUE(httptest::eventually([&] { return m_gate->entered.load() == 1; }));
    httptest::Background b(
        m_io, [&] { EXPECT_THROW(m_cache->getConnection(URI(url())), OperationAbortedException); });
    ASSERT_FALSE(b.wait(200));
    httptest::runOn(m_io, [&] { m_cache->abortConnections(); });
    ASSERT_TRUE(b.wait());
    m_gate->open();
    ASSERT_TRUE(a.wait());
}

// --- Proxies ----------------------------------------------------------------------------------

TEST_F(CacheTest, ProxyFailoverInListOrderAndDirectOnlyWhereListed)
{
    const std::string dead1 = "http://127.0.0.1:" + std::to_string(nettest::freePort());
    const std::string dead2 = "socks://127.0.0.1:" + std::to_string(nettest::freePort());
    std::vector<URI> proxies;
    m_cache->proxyForURIDg([&](const URI &) { return proxies; });
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        proxies = {URI(dead1), URI(dead2)};
        EXPECT_THROW(get(url()), ConnectionRefusedException) << "both refuse: no direct try";
        proxies = {URI(dead1), URI()};
        EXPECT_EQ("alpha", get(url())) << "an empty entry is the direct last resort";
    }));
    ASSERT_TRUE(httptest::eventually([&] { return m_nginx.requests() == 1; }))
        << m_nginx.requests();
    EXPECT_EQ(1u, m_nginx.connections());
}

TEST_F(CacheTest, SocksTargetWithoutKnownPortIsRefusedWithoutFailover)
{
    const std::vector<URI> proxies{URI("socks://127.0.0.1:1"), URI()};
    m_cache->proxyForURIDg([&](const URI &) { return proxies; });
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        EXPECT_THROW(m_cache->getConnection(URI("ftp://files.example/x")), std::invalid_argument);
    }));
    EXPECT_EQ(0, m_gate->entered.load());
}

TEST_F(CacheTest, PlainProxyConnectionIsSharedByAllTargetsBehindIt)
{
    // A scripted proxy that answers two requests on one connection.
    PeerProcess proxy(
        httptest::scriptedPeer({"head", "t:HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1", "head",
                                "t:HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2"}));
    // The proxy setting carries credentials: they never reach the cache's log.
    const std::string proxyUri = "http://user:s3cret@127.0.0.1:" + std::to_string(proxy.port());
    m_cache->proxyForURIDg([&](const URI &) { return std::vector<URI>{URI(proxyUri)}; });
    httptest::LogCapture log("ostrel:http:connectioncache");
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        EXPECT_EQ("1", get("http://one.example/x"));
        EXPECT_EQ("2", get("http://two.example/y"));
    }));
    ASSERT_FALSE(log.texts().empty());
    for (const std::string &line : log.texts())
        EXPECT_EQ(std::string::npos, line.find("s3cret")) << line;
    std::string received = httptest::unhex(proxy.waitFor("RECEIVED "));
    EXPECT_NE(std::string::npos, received.find("GET http://one.example/x HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, received.find("GET http://two.example/y HTTP/1.1\r\n"));
    EXPECT_EQ(1, m_gate->entered.load());
}

TEST_F(CacheTest, ConnectionMadeOneWayIsNotHandedToARequestThatGoesAnother)
{
    brokertest::Microsocks socks;
    ASSERT_TRUE(socks.ok());
    std::vector<URI> proxies;
    m_cache->proxyForURIDg([&](const URI &) { return proxies; });
    ConnectionBroker::Result direct, viaSocks, again;
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        direct = m_cache->getConnection(URI(url()));
        proxies = {URI("socks://127.0.0.1:" + std::to_string(socks.port()))};
        viaSocks = m_cache->getConnection(URI(url()));
        EXPECT_EQ("alpha", get(url()));
        again = m_cache->getConnection(URI(url()));
    }));
    EXPECT_NE(direct.first, viaSocks.first) << "a direct connection must not serve a SOCKS route";
    EXPECT_EQ(viaSocks.first, again.first);
    EXPECT_EQ(2, m_gate->entered.load());
}

TEST_F(CacheTest, RealForwardProxiesAndSocks)
{
    brokertest::Tinyproxy tinyproxy;
    brokertest::Squid squid;
    brokertest::Microsocks socks;
    ASSERT_TRUE(tinyproxy.ok());
    ASSERT_TRUE(squid.ok()) << squid.log();
    ASSERT_TRUE(socks.ok());
    for (const std::string &proxy : {"http://127.0.0.1:" + std::to_string(tinyproxy.port()),
                                     "http://127.0.0.1:" + std::to_string(squid.port()),
                                     "socks://127.0.0.1:" + std::to_string(socks.port())}) {
        ConnectionCache::ptr cache =
            ConnectionCache::create(boost::make_shared<SocketStreamBroker>(&m_io), &m_io);
        cache->proxyForURIDg([&](const URI &) { return std::vector<URI>{URI(proxy)}; });
        ASSERT_TRUE(httptest::runOn(m_io, [&] {
            BaseRequestBroker broker(cache);
            Request head;
            head.requestLine.uri = url("/b.txt");
            EXPECT_EQ("bravo", httptest::readAll(broker.request(head)->responseStream())) << proxy;
        })) << proxy;
    }
}

// --- Tunnels ----------------------------------------------------------------------------------

kivotest::TestCertificates *g_certs;

class TunnelTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { g_certs = new kivotest::TestCertificates; }
    static void TearDownTestSuite()
    {
        delete g_certs;
        g_certs = nullptr;
    }
    TunnelTest() : m_io(2, false, true) {}
    ~TunnelTest() override { m_io.stop(); }
    void SetUp() override
    {
        ASSERT_TRUE(g_certs->ok);
        m_ctx = kivotest::clientContext(g_certs->pem("ca"));
        m_https.reset(new httptest::Nginx("", {{"s.txt", "secret page"}}, g_certs->pem("localhost"),
                                          g_certs->key("localhost")));
        ASSERT_TRUE(m_https->ok()) << m_https->errorLog();
    }
    // A cache whose CONNECT requests go through a chain of their own.
    ConnectionCache::ptr cacheVia(std::vector<URI> proxies)
    {
        ConnectionCache::ptr proxyCache =
            ConnectionCache::create(boost::make_shared<SocketStreamBroker>(&m_io), &m_io);
        ConnectionCache::ptr cache =
            ConnectionCache::create(boost::make_shared<SocketStreamBroker>(&m_io), &m_io);
        cache->proxyForURIDg([proxies](const URI &) { return proxies; });
        cache->proxyBroker(RequestBroker::ptr(new BaseRequestBroker(proxyCache)));
        cache->sslCtx(m_ctx.get());
        return cache;
    }

    IOManager m_io;
    boost::shared_ptr<SSL_CTX> m_ctx;
    std::unique_ptr<httptest::Nginx> m_https;
};

TEST_F(TunnelTest, HttpsThroughConnectTunnelsWithVerification)
{
    brokertest::Tinyproxy tinyproxy;
    brokertest::Squid squid;
    ASSERT_TRUE(tinyproxy.ok());
    ASSERT_TRUE(squid.ok()) << squid.log();
    size_t tunnels = 0;
    for (int port : {tinyproxy.port(), squid.port()}) {
        ConnectionCache::ptr cache = cacheVia({URI("https://127.0.0.1:" + std::to_string(port))});
        ASSERT_TRUE(httptest::runOn(m_io, [&] {
            BaseRequestBroker broker(cache);
            for (int i = 0; i < 3; ++i) {
                Request head;
                head.requestLine.uri =
                    "https://localhost:" + std::to_string(m_https->port()) + "/s.txt";
                EXPECT_EQ("secret page", httptest::readAll(broker.request(head)->responseStream()))
                    << port;
            }
        }));
        ++tunnels;
        EXPECT_TRUE(httptest::eventually([&] { return m_https->requests() == 3 * tunnels; }));
        EXPECT_EQ(tunnels, m_https->connections()) << "each tunnel carries all three requests";
    }
}

TEST_F(TunnelTest, RefusedConnectFailsOverAndItsBodyNeverReachesTheTunnel)
{
    // The first proxy refuses the CONNECT with a body that looks like a server greeting; the
    // second is a real proxy.
    PeerProcess refusing(httptest::scriptedPeer(
        {"head", "t:HTTP/1.1 403 Forbidden\r\nContent-Length: 17\r\n\r\nHTTP/1.1 200 OK\r\n"}));
    brokertest::Tinyproxy tinyproxy;
    ASSERT_TRUE(tinyproxy.ok());
    ConnectionCache::ptr cache =
        cacheVia({URI("https://127.0.0.1:" + std::to_string(refusing.port())),
                  URI("https://127.0.0.1:" + std::to_string(tinyproxy.port()))});
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        BaseRequestBroker broker(cache);
        Request head;
        head.requestLine.uri = "https://localhost:" + std::to_string(m_https->port()) + "/s.txt";
        EXPECT_EQ("secret page", httptest::readAll(broker.request(head)->responseStream()));
    }));
    std::string received = httptest::unhex(refusing.waitFor("RECEIVED "));
    EXPECT_EQ(
        0u, received.find("CONNECT localhost:" + std::to_string(m_https->port()) + " HTTP/1.1\r\n"))
        << received;
    EXPECT_NE(std::string::npos,
              received.find("\r\nHost: localhost:" + std::to_string(m_https->port()) + "\r\n"));
    EXPECT_NE(std::string::npos, received.find("\r\nProxy-Connection: Keep-Alive\r\n"));
}

TEST_F(TunnelTest, RefusalSurfacesWithTheProxysAnswer)
{
    PeerProcess refusing(httptest::scriptedPeer(
        {"head",
         "t:HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
         "Content-Length: 4\r\n\r\nnope"}));
    ConnectionCache::ptr proxyCache =
        ConnectionCache::create(boost::make_shared<SocketStreamBroker>(&m_io), &m_io);
    RequestBroker::ptr broker(new BaseRequestBroker(proxyCache));
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        try {
            tunnel(broker, URI("https://127.0.0.1:" + std::to_string(refusing.port())),
                   URI("https://host.example"));
            ADD_FAILURE() << "no exception";
        } catch (const InvalidResponseException &e) {
            EXPECT_EQ("Proxy connection failed", e.message());
            ASSERT_TRUE(e.request());
            EXPECT_EQ(407, e.request()->response().status.status);
            EXPECT_EQ(1u, e.request()->response().response.proxyAuthenticate.size());
        }
        EXPECT_THROW(tunnel(broker, URI("https://p:1"), URI("/relative")), std::invalid_argument);
        EXPECT_THROW(tunnel(broker, URI("https://p:1"), URI("ftp://host.example")),
                     std::invalid_argument);
    }));
    std::string received = httptest::unhex(refusing.waitFor("RECEIVED "));
    EXPECT_EQ(0u, received.find("CONNECT host.example:443 HTTP/1.1\r\n")) << received;
}

TEST_F(TunnelTest, HttpsThroughSocks)
{
    brokertest::Microsocks socks;
    ASSERT_TRUE(socks.ok());
    ConnectionCache::ptr cache =
        cacheVia({URI("socks://127.0.0.1:" + std::to_string(socks.port()))});
    ASSERT_TRUE(httptest::runOn(m_io, [&] {
        BaseRequestBroker broker(cache);
        Request head;
        head.requestLine.uri = "https://localhost:" + std::to_string(m_https->port()) + "/s.txt";
        EXPECT_EQ("secret page", httptest::readAll(broker.request(head)->responseStream()));
    }));
}

}  // namespace
