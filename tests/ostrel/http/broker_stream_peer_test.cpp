// Stream brokers and the TLS set-up of new connections, against real listeners on 127.0.0.1 and
// ::1 and openssl s_server with certificates of a test authority.
#include "ostrel/http/broker.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "http_util.h"
#include "ostrel/exception.h"
#include "ostrel/http/client.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/net/net_fiber_util.h"
#include "ostrel/net/net_util.h"
#include "ostrel/scheduler.h"
#include "ostrel/socket.h"
#include "ostrel/streams/tls_peers.h"
#include "ostrel/uri.h"
#include "ostrel/workerpool.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;
using nettest::PeerProcess;
using nettest::python;

namespace {

// Loops because one read may return fewer bytes than asked for. It never asks for more than is
// still missing, so later bytes stay in the stream. If the stream ends first, the shorter text is
// returned and the caller's comparison fails.
std::string readSome(Stream &stream, size_t expected)
{
    std::string data;
    char chunk[512];
    for (int i = 0; i < 1000 && data.size() < expected; ++i) {
        size_t n = stream.read(chunk, std::min(sizeof(chunk), expected - data.size()));
        if (n == 0)
            break;
        data.append(chunk, n);
    }
    return data;
}

// A write may take only part of the data, so it goes on from the first byte not yet taken. The
// bound on the rounds keeps a stream that accepts nothing from looping forever. The flush pushes
// out what layers such as TLS may still hold; without it the peer might wait for the request while
// the test waits for the answer.
void writeAllFlushed(Stream &stream, const std::string &data)
{
    size_t done = 0;
    for (int i = 0; i < 1000 && done < data.size(); ++i)
        done += stream.write(data.data() + done, data.size() - done);
    stream.flush();
}

TEST(LookupTextTest, PortElseSchemeElseBareHost)
{
    // An explicit port wins over the scheme, so http with 8080 gives example.com:8080. Without a
    // port the scheme stands in as the service name, and with neither only the host is left. An
    // IPv6 literal keeps its brackets, which separate its colons from the one before the port.
    struct Case
    {
        const char *uri;
        const char *text;
    } cases[] = {
        {"http://example.com:8080/x", "example.com:8080"},
        {"https://example.com/x", "example.com:https"},
        {"socks://proxy", "proxy:socks"},
        {"//example.com", "example.com"},
        {"http://[::1]:81/", "[::1]:81"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, lookupText(URI(c.uri))) << c.uri;
}

class SocketStreamBrokerTest : public ::testing::Test
{
protected:
    SocketStreamBrokerTest() : m_ioManager(2, false, true) {}
    // Stops the manager while the whole fixture still exists, before any member is destroyed.
    ~SocketStreamBrokerTest() override { m_ioManager.stop(); }
    IOManager m_ioManager;
};

// By name and by IPv4 and IPv6 literal; the hook sees each socket before it connects. (This
// machine's resolver gives one address per name, so the walk over several is not reachable here.)
TEST_F(SocketStreamBrokerTest, ConnectsByNameAndLiteral)
{
    // The listener takes the bare address, while the host goes into a URI, where an IPv6 literal
    // needs brackets. That is why the last row has ::1 on one side and [::1] on the other.
    struct Case
    {
        const char *listen;
        const char *host;
    } cases[] = {{"127.0.0.1", "localhost"}, {"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}};
    for (const Case &c : cases) {
        PeerProcess echo(python("echo_server.py", {"--host", c.listen, "--banner", "hello"}));
        ASSERT_NE(0, echo.port());
        ASSERT_TRUE(nettest::runOn(m_ioManager, [&] {
            SocketStreamBroker broker(&m_ioManager);
            int hooked = 0;
            broker.socketHook([&](Socket::ptr s) {
                ++hooked;
                EXPECT_TRUE(s);
            });
            Stream::ptr s = broker.getStream(
                URI(std::string("http://") + c.host + ":" + std::to_string(echo.port()) + "/x"));
            // The banner comes from the peer, so reading it proves that the stream is connected
            // and not merely created.
            EXPECT_EQ("hello", readSome(*s, 5)) << c.host;
            EXPECT_EQ(1, hooked) << c.host;
        })) << c.host;
    }
}

TEST_F(SocketStreamBrokerTest, AllAddressesRefusingGivesTheLastFailure)
{
    // A port that was just found free has no listener, so connects to it are refused at once
    // instead of running into a timeout.
    int port = nettest::freePort();
    ASSERT_TRUE(nettest::runOn(m_ioManager, [&] {
        SocketStreamBroker broker(&m_ioManager);
        int hooked = 0;
        broker.socketHook([&](Socket::ptr) { ++hooked; });
        EXPECT_THROW(broker.getStream(URI("http://localhost:" + std::to_string(port) + "/")),
                     ConnectionRefusedException);
        // The hook runs once before each attempt, so its count is the number of addresses tried.
        // It is compared with a lookup made here because the number depends on the machine: 1 if
        // localhost has one address, 2 if it has both an IPv4 and an IPv6 one.
        EXPECT_EQ(Address::lookup("localhost:" + std::to_string(port)).size(),
                  static_cast<size_t>(hooked))
            << "every address is tried once";
    }));
}

TEST_F(SocketStreamBrokerTest, UnknownHostRaisesTheLookupFailure)
{
    ASSERT_TRUE(nettest::runOn(m_ioManager, [&] {
        SocketStreamBroker broker(&m_ioManager);
        // The top-level name .invalid is reserved and never resolves, so the failure doesn't
        // depend on the network the test runs in.
        EXPECT_THROW(broker.getStream(URI("http://no-such-host.invalid/")), NameLookupException);
    }));
}

TEST_F(SocketStreamBrokerTest, LookupRunsOnTheSchedulerAndTheFiberComesBack)
{
    PeerProcess echo(python("echo_server.py", {"--host", "127.0.0.1", "--banner", "hi"}));
    ASSERT_NE(0, echo.port());
    // A second scheduler, handed to the broker for its name lookups. It is stopped only after
    // runOn has returned, when no lookup can still need it.
    WorkerPool pool(1, false);
    ASSERT_TRUE(nettest::runOn(m_ioManager, [&] {
        SocketStreamBroker broker(&m_ioManager, &pool);
        Stream::ptr s = broker.getStream(URI("http://127.0.0.1:" + std::to_string(echo.port())));
        EXPECT_EQ(&m_ioManager, Scheduler::current())
            << "the caller continues on its own scheduler";
        EXPECT_EQ("hi", readSome(*s, 2));
        // The failed lookup has to bring its exception back to the calling fiber, and the fiber
        // back to its own scheduler. A fiber left on the pool would show in the next check.
        EXPECT_THROW(broker.getStream(URI("http://no-such-host.invalid/")), NameLookupException);
        EXPECT_EQ(&m_ioManager, Scheduler::current()) << "also after a failed lookup";
    }));
    pool.stop();
}

TEST_F(SocketStreamBrokerTest, ConnectTimeoutBoundsAnAttempt)
{
    nettest::FullListener full(AF_INET);
    ASSERT_TRUE(full.ok());
    const std::string uri = "http://" + nettest::text(*full.address()) + "/";
    ASSERT_TRUE(nettest::runOn(m_ioManager, [&] {
        SocketStreamBroker broker(&m_ioManager);
        // The value is in microseconds: 300000 is 300 ms. The lower bound below, 250 ms, shows
        // that the attempt really waited and was not refused at once. The upper bound of 20 s
        // leaves ample room for a loaded machine.
        broker.connectTimeout(300000);
        auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(broker.getStream(URI(uri)), TimedOutException);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(250));
        EXPECT_LT(took, std::chrono::seconds(20));
    }));
}

TEST_F(SocketStreamBrokerTest, CancelPendingEndsAConnectAndRefusesLaterOnes)
{
    nettest::FullListener full(AF_INET);
    ASSERT_TRUE(full.ok());
    const std::string uri = "http://" + nettest::text(*full.address()) + "/";
    auto broker = boost::make_shared<SocketStreamBroker>(&m_ioManager);
    // Atomic because the hook sets it on a thread of the manager while the test thread polls it.
    std::atomic<bool> connecting{false};
    broker->socketHook([&](Socket::ptr) { connecting = true; });
    // Runs in the background so that this thread is free to cancel while the fiber is inside
    // getStream. The lambda refers to the broker, the URI and the flag, which are declared earlier
    // and so outlive it.
    nettest::Background attempt(
        m_ioManager, [&] { EXPECT_THROW(broker->getStream(URI(uri)), OperationAbortedException); });
    ASSERT_TRUE(nettest::eventually([&] { return connecting.load(); }));
    // The hook runs just before connect; the cancel must end the attempt wherever it is.
    broker->cancelPending();
    ASSERT_TRUE(attempt.wait(20000)) << "the connect did not end";
    // This peer does accept connections, so the refusal that follows can only come from the
    // broker: a cancel is lasting and not limited to the attempt that was under way.
    PeerProcess echo(python("echo_server.py", {"--host", "127.0.0.1", "--banner", "hi"}));
    ASSERT_TRUE(nettest::runOn(m_ioManager, [&] {
        EXPECT_THROW(broker->getStream(URI("http://127.0.0.1:" + std::to_string(echo.port()))),
                     OperationAbortedException);
    }));
}

class CountingFilter : public StreamBrokerFilter
{
public:
    using StreamBrokerFilter::StreamBrokerFilter;
    Stream::ptr getStream(const URI &uri) override
    {
        ++streams;
        return parent()->getStream(uri);
    }
    int streams = 0;
};

// Stands in as a parent whose only task is to count the cancels that reach it. No test asks it for
// a stream, so the empty one it returns is never used.
class RecordingBroker : public StreamBroker
{
public:
    Stream::ptr getStream(const URI &) override { return Stream::ptr(); }
    void cancelPending() override { ++cancels; }
    int cancels = 0;
};

TEST(StreamBrokerFilterTest, ParentIsTheOwnedOneElseTheWeakOne)
{
    auto owned = boost::make_shared<RecordingBroker>();
    auto weak = boost::make_shared<RecordingBroker>();
    // With no owned parent, the weak one is used, and the first cancel reaches it. After setParent
    // the second cancel goes to the owned one, so both counts end at 1.
    CountingFilter filter(StreamBroker::ptr(), weak);
    EXPECT_EQ(weak, filter.parent());
    filter.cancelPending();
    EXPECT_EQ(1, weak->cancels);
    filter.setParent(owned);
    EXPECT_EQ(owned, filter.parent());
    filter.cancelPending();
    EXPECT_EQ(1, owned->cancels) << "cancelPending reaches the parent";
    EXPECT_EQ(1, weak->cancels) << "setParent drops the weak parent";
    weak.reset();
    // The temporary shared pointer is the only owner and dies at the end of this statement, so the
    // filter starts with a weak parent that has already gone.
    CountingFilter orphan(StreamBroker::ptr(),
                          StreamBroker::weak_ptr(boost::make_shared<RecordingBroker>()));
    EXPECT_FALSE(orphan.parent());
    orphan.cancelPending();  // nothing to reach, and no crash
}

// --- TLS layering ---------------------------------------------------------------------------

kivotest::TestCertificates *g_streamCerts;

// Exposes the layering that both connection brokers put on a new stream.
class TlsLayer : public ConnectionBroker
{
public:
    explicit TlsLayer(TimerManager *timerManager) : ConnectionBroker(timerManager) {}
    // Has to exist for the class to be usable, but the tests go through layer() and never ask for
    // a connection.
    Result getConnection(const URI &, bool) override { return Result(); }
    // addSSL works on the stream variable itself: for https it puts the TLS stream in place of the
    // plain one, for http it leaves it alone. The handshake and the certificate checks happen in
    // here, so a refused server shows as an exception from layer(), before any request byte is
    // written.
    Stream::ptr layer(StreamBroker &streams, const URI &endpoint)
    {
        Stream::ptr stream = streams.getStream(endpoint);
        addSSL(endpoint, stream);
        return stream;
    }
};

class TlsLayeringTest : public ::testing::Test
{
protected:
    // The certificates are made once for the whole suite and shared by its tests, which only read
    // them. Whether that worked is checked in SetUp, where a failed ASSERT keeps the test body
    // from running.
    static void SetUpTestSuite() { g_streamCerts = new kivotest::TestCertificates; }
    static void TearDownTestSuite()
    {
        delete g_streamCerts;
        g_streamCerts = nullptr;
    }
    // The manager is declared first because the layer and the stream broker take its address.
    // Members are destroyed in reverse order, so both are gone before it.
    TlsLayeringTest() : m_ioManager(2, false, true), m_layer(&m_ioManager), m_streams(&m_ioManager)
    {}
    ~TlsLayeringTest() override { m_ioManager.stop(); }
    void SetUp() override
    {
        ASSERT_TRUE(g_streamCerts->ok) << "making the test certificates failed";
        m_ctx = kivotest::clientContext(g_streamCerts->pem("ca"));
    }

    // mode "-www" answers every request with a status page; "-WWW" serves the files of folder
    // (its working folder) as HTTP/1.0 answers without a length, each ended by closing TLS.
    void startServer(const std::string &cert, const std::string &mode = "-www",
                     const std::string &folder = ".")
    {
        // Another process can take the port between the moment it is found free and the moment the
        // server binds it. Each of the three attempts therefore picks a new port, and only the
        // server's ACCEPT line counts as started.
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_port = kivotest::freeLoopbackPort();
            // The -tlsextdebug option makes the server print the extensions of each client hello.
            // The tests that count "server name" in its output rely on it.
            const std::string server =
                "openssl s_server " + mode + " -tlsextdebug -accept 127.0.0.1:" +
                std::to_string(m_port) + " -cert '" + g_streamCerts->pem(cert) + "' -key '" +
                g_streamCerts->key(cert) + "'";
            // The shell changes to the folder first, since -WWW serves files from the working
            // folder. The exec then replaces the shell with the server, so that the process held
            // here is the server itself and not a shell in front of it.
            m_server.reset(new kivotest::Process(
                "sh -c \"cd '" + folder + "' && exec " + server + "\"", m_dir.file("server.out")));
            if (m_server->waitForOutput("ACCEPT"))
                return;
        }
        FAIL() << "s_server did not start";
    }
    std::string uri(const std::string &host = "localhost")
    {
        return "https://" + host + ":" + std::to_string(m_port) + "/";
    }
    // One GET over the layered stream; s_server's -www page begins with the status line.
    void fetch(const std::string &target)
    {
        // Opens a new connection each time, so two calls mean two handshakes. The 15 bytes read
        // below are exactly the length of "HTTP/1.0 200 ok".
        Stream::ptr s = m_layer.layer(m_streams, URI(target));
        writeAllFlushed(*s, "GET / HTTP/1.0\r\n\r\n");
        EXPECT_EQ("HTTP/1.0 200 ok", readSome(*s, 15));
    }
    // Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice
    // in "aaa".
    static size_t count(const std::string &text, const std::string &needle)
    {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }

    IOManager m_ioManager;
    TlsLayer m_layer;
    SocketStreamBroker m_streams;
    // Owns the context for the length of the test. The brokers are handed only the raw pointer
    // from get().
    boost::shared_ptr<SSL_CTX> m_ctx;
    // Declared before the server, so that the process object is destroyed before the folder that
    // holds its output file.
    kivotest::TempDir m_dir;
    std::unique_ptr<kivotest::Process> m_server;
    int m_port = 0;
};

TEST_F(TlsLayeringTest, VerificationIsOnByDefaultAndPassesForATrustedMatchingServer)
{
    EXPECT_TRUE(m_layer.verifyPeer());
    EXPECT_TRUE(m_layer.verifyHost());
    startServer("localhost");
    m_layer.sslCtx(m_ctx.get());
    // Set up before the connection is made, as a warning could be logged during the handshake.
    nettest::LogCapture log("ostrel:http:client");
    ASSERT_TRUE(nettest::runOn(m_ioManager, [&] { fetch(uri()); }));
    EXPECT_TRUE(log.texts(WARN).empty()) << "no warning while both checks are on";
    EXPECT_EQ(1u, count(m_server->output(), "\"server name\"")) << "the host name goes out by SNI";
}

// Connections made at once share one context: the handshakes only read it and its trust store,
// so their verifications against the same authority do not race (the thread sanitizer judges).
// Each round has a fresh context, whose authority certificate is first used by all of them at
// the same time; each connection has a server of its own, so that the handshakes overlap.
TEST_F(TlsLayeringTest, ConnectionsAtOnceShareOneContext)
{
    constexpr int kConnections = 4;
    constexpr int kRounds = 3;
    std::vector<std::unique_ptr<kivotest::Process>> servers;
    std::vector<int> ports;
    for (int i = 0; i < kConnections; ++i) {
        std::unique_ptr<kivotest::Process> server;
        int port = 0;
        // Ends early as soon as a server stands. One that didn't come up is reset to null, which
        // keeps the loop going with another port and, after the third attempt, makes the assertion
        // below fail.
        for (int attempt = 0; attempt < 3 && !server; ++attempt) {
            port = kivotest::freeLoopbackPort();
            server.reset(new kivotest::Process(
                "openssl s_server -www -accept 127.0.0.1:" + std::to_string(port) + " -cert '" +
                    g_streamCerts->pem("localhost") + "' -key '" + g_streamCerts->key("localhost") + "'",
                m_dir.file("server" + std::to_string(i) + ".out")));
            if (!server->waitForOutput("ACCEPT"))
                server.reset();
        }
        ASSERT_TRUE(server) << "s_server " << i << " did not start";
        servers.push_back(std::move(server));
        ports.push_back(port);
    }
    IOManager io(kConnections, false, true);
    // Stops the manager however the test is left. It is declared after io, so its destructor runs
    // first, and by then the objects of each round are already gone.
    struct StopOnExit
    {
        IOManager &io;
        ~StopOnExit() { io.stop(); }
    } stopOnExit{io};
    for (int round = 0; round < kRounds; ++round) {
        // Declared before the layer that is given its raw pointer, so it is destroyed after it at
        // the end of the round.
        boost::shared_ptr<SSL_CTX> ctx = kivotest::clientContext(g_streamCerts->pem("ca"));
        TlsLayer layer(&io);
        layer.sslCtx(ctx.get());
        SocketStreamBroker streams(&io);
        std::vector<std::unique_ptr<nettest::Background>> fetches;
        for (int i = 0; i < kConnections; ++i) {
            const std::string target = "https://localhost:" + std::to_string(ports[i]) + "/";
            // The target is copied because the string ends with this pass of the loop. The layer
            // and the stream broker can be taken by reference, since they last until the end of
            // the round.
            fetches.emplace_back(new nettest::Background(io, [&layer, &streams, target] {
                Stream::ptr s = layer.layer(streams, URI(target));
                writeAllFlushed(*s, "GET / HTTP/1.0\r\n\r\n");
                EXPECT_EQ("HTTP/1.0 200 ok", readSome(*s, 15)) << target;
            }));
        }
        // All fetches have to finish within the round: the layer, the stream broker and the
        // context they use go away when it ends.
        for (auto &fetch : fetches)
            EXPECT_TRUE(fetch->wait()) << "round " << round;
    }
}

// The peer speaks first and in plain text. Had a handshake been started on this stream, it would
// have taken the banner for a broken TLS record and failed, so reading "plain" shows that no TLS
// was put on it.
TEST_F(TlsLayeringTest, PlainEndpointIsLeftUntouched)
{
    PeerProcess echo(python("echo_server.py", {"--host", "127.0.0.1", "--banner", "plain"}));
    ASSERT_TRUE(nettest::runOn(m_ioManager, [&] {
        Stream::ptr s =
            m_layer.layer(m_streams, URI("http://127.0.0.1:" + std::to_string(echo.port())));
        EXPECT_EQ("plain", readSome(*s, 5));
    }));
}

TEST_F(TlsLayeringTest, UntrustedServerIsRefusedByDefault)
{
    startServer("strange");  // issued by an authority the context does not trust
    m_layer.sslCtx(m_ctx.get());
    ASSERT_TRUE(nettest::runOn(m_ioManager, [&] {
        // Calls layer() and not fetch(), which shows that the refusal comes while the connection
        // is being set up and not from a later read or write.
        EXPECT_THROW(m_layer.layer(m_streams, URI(uri())), CertificateVerificationException);
    }));
}

TEST_F(TlsLayeringTest, VerificationTurnedOffConnectsAndWarnsEachTime)
{
    startServer("strange");
    m_layer.sslCtx(m_ctx.get());
    m_layer.verifyPeer(false);
    // Two fetches make two connections, so two warnings are expected. A warning given only once
    // per broker would leave 1.
    nettest::LogCapture log("ostrel:http:client");
    ASSERT_TRUE(nettest::runOn(m_ioManager, [&] {
        fetch(uri());
        fetch(uri());
    }));
    EXPECT_EQ(2u, log.texts(WARN).size()) << "one warning per connection";
}

TEST_F(TlsLayeringTest, HostNameMismatchIsRefusedUnlessTheCheckIsOff)
{
    startServer("dnsother");  // names other.test only
    m_layer.sslCtx(m_ctx.get());
    ASSERT_TRUE(nettest::runOn(m_ioManager, [&] {
        // The peer check is on in both halves and the second one connects, so the authority is
        // trusted and this refusal is about the name alone.
        EXPECT_THROW(m_layer.layer(m_streams, URI(uri())), CertificateVerificationException);
    }));
    m_layer.verifyHost(false);
    // Starts only after the refused connection, so the single warning counted below belongs to the
    // second one. The server's output, in contrast, covers both connections.
    nettest::LogCapture log("ostrel:http:client");
    ASSERT_TRUE(nettest::runOn(m_ioManager, [&] { fetch(uri()); }));
    EXPECT_EQ(1u, log.texts(WARN).size());
    EXPECT_EQ(1u, count(m_server->output(), "\"server name\""))
        << "only the first connection, with the check on, sent SNI";
}

TEST_F(TlsLayeringTest, IpLiteralIsCheckedAgainstTheAddressNames)
{
    startServer("localhost");  // also names IP 127.0.0.1
    // The URI holds an address here, so the certificate has to match by its IP entry; the DNS name
    // localhost in the same certificate would not do.
    m_layer.sslCtx(m_ctx.get());
    ASSERT_TRUE(nettest::runOn(m_ioManager, [&] { fetch(uri("127.0.0.1")); }));
}

TEST_F(TlsLayeringTest, HandshakeTimeoutEndsAStalledHandshake)
{
    // A listener that never answers: the client hello is queued by the kernel, no reply comes.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind. The getsockname call below
    // reads back which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
    // Nothing ever calls accept, yet the kernel completes TCP connects up to the backlog. The
    // plain stream therefore opens normally and only the handshake can stall.
    ASSERT_EQ(0, ::listen(listener, 4));
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    const int silentPort = ntohs(addr.sin_port);
    m_layer.sslCtx(m_ctx.get());
    // In microseconds, so 300 ms. Without it the handshake would wait for a server hello that
    // never comes, and the 20 s bound below would not be met.
    m_layer.tlsHandshakeReadTimeout(300000);
    ASSERT_TRUE(nettest::runOn(m_ioManager, [&] {
        auto start = std::chrono::steady_clock::now();
        // Any exception will do: the test fixes that the wait ends in time, not which type reports
        // it.
        EXPECT_ANY_THROW(
            m_layer.layer(m_streams, URI("https://127.0.0.1:" + std::to_string(silentPort))));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }));
    ::close(listener);
}

// A body with neither a length nor chunks runs until the connection ends: s_server -WWW answers in
// HTTP/1.0 without Content-Length and ends each body by closing TLS, while it keeps the socket
// open until the client goes. Through the whole chain (cache, TLS, redirects), small and large
// bodies, one after the other, each on a connection of its own.
TEST_F(TlsLayeringTest, BodyWithoutLengthEndsWhenTheServerClosesTls)
{
    kivotest::TempDir www;
    std::string large;
    // Grows line by line until it passes 300000 bytes. A TLS record carries at most 16384 bytes of
    // plain text, so the body needs at least 19 records. The line numbers make each part distinct,
    // so a lost or repeated piece shows in the comparison.
    for (int i = 0; large.size() < 300000; ++i)
        large += "line " + std::to_string(i) + " of a body spread over many TLS records\n";
    kivotest::writeFile(www.file("small.txt"), "hello over TLS\n");
    kivotest::writeFile(www.file("large.txt"), large);
    startServer("localhost", "-WWW", www.path());

    RequestBrokerOptions options;
    options.ioManager = &m_ioManager;
    options.tlsContext = m_ctx.get();
    // The first member of the pair takes the requests; the second can abort the connections
    // beneath them, which is the way out if a request hangs.
    auto chain = createRequestBroker(options);
    std::vector<std::string> bodies;
    nettest::Background fetches(m_ioManager, [&] {
        // The small file comes again after the large one, to show that a long body leaves the
        // chain able to serve another request.
        for (const char *name : {"small.txt", "large.txt", "small.txt"}) {
            Request head;
            head.requestLine.uri = uri() + name;
            ClientRequest::ptr request = chain.first->request(head);
            EXPECT_EQ(200, request->response().status.status);
            EXPECT_EQ(0, request->response().status.ver.minor);
            // The largest value stands for "no length given", which is what makes the body run
            // until the connection ends.
            EXPECT_EQ(~0ull, request->response().entity.contentLength);
            // An ASSERT inside a lambda leaves only the lambda. The bodies read up to then stay in
            // the vector, and their number is checked again below.
            ASSERT_TRUE(request->hasResponseBody());
            bodies.push_back(httptest::readAll(request->responseStream()));
        }
    });
    bool ended = fetches.wait(30000);
    if (!ended) {
        // Free the fiber before the test's objects go.
        chain.second->abortConnections();
        EXPECT_TRUE(fetches.wait(30000));
    }
    EXPECT_TRUE(ended) << "a request still waited after the server had closed; "
                       << bodies.size() << " bodies read";
    // Has to be an ASSERT, since the lines below index the vector.
    ASSERT_EQ(3u, bodies.size());
    EXPECT_EQ("hello over TLS\n", bodies[0]);
    // Comparing the sizes first gives two short numbers on failure. The contents are compared
    // inside EXPECT_TRUE so that a mismatch doesn't print 300 KB of text.
    EXPECT_EQ(large.size(), bodies[1].size());
    EXPECT_TRUE(large == bodies[1]);
    EXPECT_EQ("hello over TLS\n", bodies[2]);
}

// A body that ends with the connection is whole only when TLS closed it: against a server that
// sends the close notification the body is handed over complete; against one that cuts the socket
// without it, reading the body fails as a truncated body, after the bytes that did arrive.
TEST_F(TlsLayeringTest, BodyWithoutLengthCutWithoutCloseNotifyIsTruncated)
{
    // Repeats a to z by position: byte 0 is 'a', byte 26 is 'a' again, and the last one, 99999, is
    // 'd' because 99999 % 26 is 3. The server is told to send the same number of bytes, 100000,
    // and must use the same pattern.
    const std::string expected = [] {
        std::string text;
        for (int i = 0; i < 100000; ++i)
            text += static_cast<char>('a' + i % 26);
        return text;
    }();
    for (const char *mode : {"notify", "cut"}) {
        SCOPED_TRACE(mode);
        const bool cut = std::string(mode) == "cut";
        kivotest::Process server(kivotest::python3() + " " KIVO_SOURCE_DIR
                                 "/tests/peers/tls_body_server.py '" +
                                     g_streamCerts->pem("localhost") + "' '" +
                                     g_streamCerts->key("localhost") + "' " + mode + " 100000",
                                 m_dir.file(std::string("body-") + mode + ".out"));
        ASSERT_TRUE(server.waitForOutput("PORT ")) << server.output();
        const std::string out = server.output();
        // Skips the five characters of "PORT " and reads the digits after them; stoi stops at the
        // first character that is not a digit.
        const int port = std::stoi(out.substr(out.find("PORT ") + 5));

        RequestBrokerOptions options;
        options.ioManager = &m_ioManager;
        options.tlsContext = m_ctx.get();
        auto chain = createRequestBroker(options);
        // Both results are written by the fiber and read by the test only after the wait below, so
        // they need no lock.
        std::string body;
        bool truncated = false;
        nettest::Background fetch(m_ioManager, [&] {
            Request head;
            head.requestLine.uri = "https://localhost:" + std::to_string(port) + "/file";
            ClientRequest::ptr request = chain.first->request(head);
            EXPECT_EQ(200, request->response().status.status);
            EXPECT_EQ(~0ull, request->response().entity.contentLength);
            ASSERT_TRUE(request->hasResponseBody());
            Stream::ptr stream = request->responseStream();
            Buffer buffer;
            // Reads in a loop of its own, so that the bytes received before a failure are kept in
            // the body; that is how the cut case can still compare all of them. Only the
            // truncation error is caught, so another failure is not mistaken for it.
            try {
                for (int reads = 0; reads < 10000; ++reads) {
                    // Emptied before each read, so that what is appended to the body is only the
                    // bytes of that read.
                    buffer.clear();
                    // Zero is the orderly end, reached when the server announced its close. In the
                    // cut case the exception comes in its place.
                    if (stream->read(buffer, 65536) == 0)
                        break;
                    body += buffer.asString();
                }
            } catch (const UnexpectedEofException &) {
                truncated = true;
            }
        });
        bool ended = fetch.wait(30000);
        if (!ended) {
            chain.second->abortConnections();
            EXPECT_TRUE(fetch.wait(30000));
        }
        EXPECT_TRUE(ended) << "the request still waited after the server had gone";
        // Gone from our side too, so that a server waiting for our close notification ends.
        chain.second->abortConnections();
        EXPECT_TRUE(server.waitForOutput("DONE")) << server.output();
        // The only difference between the two modes. The size and content checks below hold for
        // both, because the cut comes after the last byte was sent and must not cost any data that
        // did arrive.
        EXPECT_EQ(cut, truncated);
        EXPECT_EQ(expected.size(), body.size());
        EXPECT_TRUE(body == expected);
    }
}

}  // namespace
