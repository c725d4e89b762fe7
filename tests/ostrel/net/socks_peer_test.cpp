/*
 * Exercises SOCKS::tunnel, which gets a stream to the proxy from a broker, exchanges the SOCKS 5
 * greeting and request over it and returns it positioned at the target's first byte. One group of
 * tests talks to a scripted proxy that sends fixed bytes and records what it received, so requests
 * and refusals are compared byte for byte. Another goes through a real microsocks process to local
 * echo servers. For both groups DescriptorBroker opens the connection to the proxy and counts how
 * often it was asked.
 */
#include "ostrel/socks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "net_fiber_util.h"
#include "net_util.h"
#include "ostrel/address.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/streams/socket.h"
#include "ostrel/uri.h"

using namespace Ostrel;
using nettest::PeerProcess;
using nettest::python;

namespace {

// Resolves the URI's host with its port (or its scheme as the service) and connects to the
// first address that answers: blocking sockets, or sockets on the I/O manager.
class DescriptorBroker : public HTTP::StreamBroker
{
public:
    // Without a manager the sockets block the calling thread, which suits the tests that call
    // tunnel directly; roundTrip passes a manager and calls from its fibers.
    explicit DescriptorBroker(IOManager *ioManager = nullptr) : m_ioManager(ioManager) {}
    Stream::ptr getStream(const URI &uri) override
    {
        // Counted before anything can fail, so a call whose lookup or connect throws is counted as
        // well.
        ++calls;
        lastUri = uri.toString();
        const std::string service =
            uri.authority.portDefined ? std::to_string(uri.authority.port) : uri.scheme;
        std::vector<Address::ptr> addresses =
            Address::lookup(uri.authority.host + ":" + service, SOCK_STREAM);
        std::exception_ptr last;
        for (const Address::ptr &a : addresses) {
            try {
                Socket::ptr s = m_ioManager ? a->createSocket(*m_ioManager) : a->createSocket();
                s->connect(*a);
                return Stream::ptr(new SocketStream(s));
            } catch (...) {
                // Keeps the failure and goes on with the next address; if none answers, the caller
                // gets the exception of the last one tried.
                last = std::current_exception();
            }
        }
        if (last)
            std::rethrow_exception(last);
        // Reached only when the lookup gave an empty list, because each address tried either
        // returns a stream or leaves an exception.
        throw HostNotFoundException();
    }
    int calls = 0;
    std::string lastUri;

private:
    // Not owned: the manager has to outlive the broker.
    IOManager *m_ioManager;
};

URI proxyUri(int port)
{
    return URI("socks://127.0.0.1:" + std::to_string(port));
}

// The literal carries no port, so the port is set on the result afterwards. An empty lookup makes
// at(0) throw instead of reading past the end.
IPAddress::ptr ip(const char *literal, uint16_t port)
{
    std::vector<Address::ptr> a = Address::lookup(literal, SOCK_STREAM);
    IPAddress::ptr result = boost::dynamic_pointer_cast<IPAddress>(a.at(0));
    result->setPort(port);
    return result;
}

// Reads until the expected number of bytes is there or the stream ends; a short result then fails
// the caller's comparison. It asks for no more than is missing, so later bytes stay in the stream.
std::string readAll(Stream &stream, size_t expected)
{
    std::string data;
    char chunk[256];
    for (int i = 0; i < 1000 && data.size() < expected; ++i) {
        size_t n = stream.read(chunk, std::min(sizeof(chunk), expected - data.size()));
        if (n == 0)
            break;
        data.append(chunk, n);
    }
    return data;
}

// The scripted proxy: the greeting is answered with 05 00, the request with `reply`, then the
// target's first bytes "TARGET" follow.
struct ScriptedProxy
{
    // The steps describe the proxy's side in order: "r:3" takes the three-byte greeting,
    // "socksreq" takes the request, and "w:" writes bytes given in hex.
    explicit ScriptedProxy(const std::vector<std::string> &steps)
        : peer(python("scripted_server.py", steps))
    {}
    PeerProcess peer;
    // What the proxy got, in hex, with greeting and request joined into one string.
    std::string received() { return peer.waitFor("RECEIVED "); }
};

const std::string kTargetBytes = "544152474554";  // "TARGET"

TEST(SocksScriptedTest, ConnectByNameSendsTheExactRequest)
{
    ScriptedProxy proxy({"r:3", "w:0500", "socksreq",
                         "w:05000001"
                         "0a000001"
                         "1f90",
                         "w:" + kTargetBytes});
    ASSERT_NE(0, proxy.peer.port());
    boost::shared_ptr<DescriptorBroker> broker(new DescriptorBroker);
    // The null address makes tunnel send the name, which the proxy then has to resolve.
    Stream::ptr stream =
        SOCKS::tunnel(broker, proxyUri(proxy.peer.port()), IPAddress::ptr(), "example.com", 443);
    EXPECT_EQ(1, broker->calls);
    EXPECT_EQ("TARGET", readAll(*stream, 6)) << "the stream must sit at the target's first byte";
    stream.reset();
    // Greeting 05 01 00, then 05 01 00 03 0B "example.com" 01 BB.
    EXPECT_EQ("050100"
              "050100030b" +
                  nettest::hex("example.com") + "01bb",
              proxy.received());
}

TEST(SocksScriptedTest, ConnectByAddressSendsTheExactRequest)
{
    // An IPv4 address goes out as type 01 with 4 bytes, an IPv6 address as type 04 with 16, where
    // "::" is written out as zeros. The port follows in two bytes, high byte first: 8080 is 1f90.
    struct Case
    {
        const char *literal;
        uint16_t port;
        std::string request;
    } cases[] = {
        {"192.168.1.2", 8080,
         "05010001"
         "c0a80102"
         "1f90"},
        {"2001:db8::7", 1,
         "05010004"
         "20010db8000000000000000000000007"
         "0001"},
    };
    for (const Case &c : cases) {
        ScriptedProxy proxy({"r:3", "w:0500", "socksreq",
                             "w:05000001"
                             "00000000"
                             "0000",
                             "w:" + kTargetBytes});
        ASSERT_NE(0, proxy.peer.port());
        boost::shared_ptr<DescriptorBroker> broker(new DescriptorBroker);
        // Name and port are ignored when an address is given.
        Stream::ptr stream = SOCKS::tunnel(broker, proxyUri(proxy.peer.port()),
                                           ip(c.literal, c.port), "ignored.example", 9);
        EXPECT_EQ("TARGET", readAll(*stream, 6)) << c.literal;
        stream.reset();
        EXPECT_EQ("050100" + c.request, proxy.received()) << c.literal;
    }
}

// The length of a reply depends on its address type: 4 bytes after 01, 16 after 04, a counted name
// after 03, and then two bytes of port. Reading one byte too few or too many would shift the
// stream and spoil "TARGET".
TEST(SocksScriptedTest, ConsumesEveryFormOfBoundAddress)
{
    const std::string replies[] = {
        "05000001"
        "7f000001"
        "0050",
        "05000004"
        "00000000000000000000000000000001"
        "0050",
        // Address type 03 with length byte 9: the length byte and 11 more bytes.
        "05000003"
        "09" +
            nettest::hex("bound.com") + "0050",
    };
    for (const std::string &reply : replies) {
        ScriptedProxy proxy({"r:3", "w:0500", "socksreq", "w:" + reply, "w:" + kTargetBytes});
        ASSERT_NE(0, proxy.peer.port());
        Stream::ptr stream =
            SOCKS::tunnel(boost::make_shared<DescriptorBroker>(), proxyUri(proxy.peer.port()),
                          IPAddress::ptr(), "a.example", 80);
        EXPECT_EQ("TARGET", readAll(*stream, 6)) << reply;
    }
}

// Runs a tunnel to "a.example" port 80 against the given steps and expects an exception of type E.
// An exception of another type is not caught here and fails the test through gtest. The bytes the
// proxy received must match too, which shows how far the client went before it gave up.
template <class E>
void expectTunnelFails(const std::vector<std::string> &steps, const std::string &expectedReceived,
                       int expectedByte = -1)
{
    ScriptedProxy proxy(steps);
    ASSERT_NE(0, proxy.peer.port());
    try {
        SOCKS::tunnel(boost::make_shared<DescriptorBroker>(), proxyUri(proxy.peer.port()),
                      IPAddress::ptr(), "a.example", 80);
        ADD_FAILURE() << "no exception for " << ::testing::PrintToString(steps);
    } catch (const E &e) {
        // The default of -1 skips this check. Otherwise the exception must be an
        // InvalidResponseException whose status is the offending byte of the reply.
        if (expectedByte >= 0) {
            const SOCKS::InvalidResponseException *invalid =
                dynamic_cast<const SOCKS::InvalidResponseException *>(&e);
            ASSERT_TRUE(invalid);
            EXPECT_EQ(expectedByte, invalid->status);
        }
        EXPECT_TRUE(boost::get_error_info<boost::throw_function>(e));
    }
    EXPECT_EQ(expectedReceived, proxy.received());
}

// The request for "a.example" and port 80: 09 is the name's length and 0050 the port.
const std::string kRequest = "0501000309" + nettest::hex("a.example") + "0050";

TEST(SocksScriptedTest, RejectedGreetings)
{
    // FF is the SOCKS 5 answer that none of the offered methods is acceptable; the greeting offers
    // only 00, no authentication. No request may follow, so the proxy has received just "050100".
    expectTunnelFails<SOCKS::NoAcceptableAuthenticationMethodException>({"r:3", "w:05ff"},
                                                                        "050100");
    // Method 02 was not offered, so the proxy may not choose it. The next case has the right
    // method but the wrong version, 04.
    expectTunnelFails<SOCKS::ProtocolViolationException>({"r:3", "w:0502"}, "050100");
    expectTunnelFails<SOCKS::ProtocolViolationException>({"r:3", "w:0400"}, "050100");
    // The answer takes two bytes; here the proxy closes after one, and in the next case before
    // sending any.
    expectTunnelFails<UnexpectedEofException>({"r:3", "w:05"}, "050100");
    expectTunnelFails<UnexpectedEofException>({"r:3"}, "050100");
}

TEST(SocksScriptedTest, RejectedReplies)
{
    const std::string head = "050100";
    // Only four bytes are sent, so the reply code 05 must be judged before the bound address is
    // read; otherwise this case would end in UnexpectedEofException.
    expectTunnelFails<SOCKS::InvalidResponseException>({"r:3", "w:0500", "socksreq", "w:05050001"},
                                                       head + kRequest, 0x05);
    // The reply code is 00, but the reserved third byte is 01 where it must be 0, and that byte is
    // then reported as the status.
    expectTunnelFails<SOCKS::InvalidResponseException>({"r:3", "w:0500", "socksreq", "w:05000101"},
                                                       head + kRequest, 0x01);
    expectTunnelFails<SOCKS::ProtocolViolationException>(
        {"r:3", "w:0500", "socksreq", "w:04000001"}, head + kRequest);
    // SOCKS 5 defines no address type 02, so the length of what follows is unknown and the reply
    // cannot be skipped.
    expectTunnelFails<SOCKS::ProtocolViolationException>({"r:3", "w:0500", "socksreq",
                                                          "w:05000002"
                                                          "00000000"},
                                                         head + kRequest);
    // The proxy closes after two bytes of the reply.
    expectTunnelFails<UnexpectedEofException>({"r:3", "w:0500", "socksreq", "w:0500"},
                                              head + kRequest);
    // ... or in the middle of the bound address.
    expectTunnelFails<UnexpectedEofException>({"r:3", "w:0500", "socksreq",
                                               "w:05000001"
                                               "7f00"},
                                              head + kRequest);
    // The address type promises a name, but the data ends before its length byte.
    expectTunnelFails<UnexpectedEofException>({"r:3", "w:0500", "socksreq", "w:05000003"},
                                              head + kRequest);
}

// The request holds the name's length in one byte, so 255 is the limit. A broker count of 0 proves
// that the check comes before any connection, which is why port 1 will do for the proxy.
TEST(SocksTest, NameLongerThan255BytesIsRefusedBeforeContactingTheProxy)
{
    boost::shared_ptr<DescriptorBroker> broker(new DescriptorBroker);
    EXPECT_THROW(SOCKS::tunnel(broker, proxyUri(1), IPAddress::ptr(), std::string(256, 'a'), 80),
                 std::invalid_argument);
    EXPECT_EQ(0, broker->calls);
}

TEST(SocksScriptedTest, NameOf255BytesIsSentWhole)
{
    // 251 letters and ".com" make 255 bytes, the longest name allowed, sent with the length byte
    // ff.
    std::string name(251, 'n');
    name += ".com";
    ScriptedProxy proxy({"r:3", "w:0500", "socksreq",
                         "w:05000001"
                         "00000000"
                         "0000",
                         "w:" + kTargetBytes});
    ASSERT_NE(0, proxy.peer.port());
    Stream::ptr stream = SOCKS::tunnel(boost::make_shared<DescriptorBroker>(),
                                       proxyUri(proxy.peer.port()), IPAddress::ptr(), name, 7);
    EXPECT_EQ("TARGET", readAll(*stream, 6));
    stream.reset();
    EXPECT_EQ("050100"
              "05010003ff" +
                  nettest::hex(name) + "0007",
              proxy.received());
}

TEST(SocksTest, BrokerFailurePropagatesUnchanged)
{
    // Stands for a proxy that cannot be reached. The broker's exception must arrive as it is, not
    // wrapped in one of the SOCKS types.
    struct FailingBroker : HTTP::StreamBroker
    {
        Stream::ptr getStream(const URI &) override { throw HostUnreachableException(); }
    };
    EXPECT_THROW(
        SOCKS::tunnel(boost::make_shared<FailingBroker>(), proxyUri(1), IPAddress::ptr(), "x", 1),
        HostUnreachableException);
}

// A real SOCKS 5 server between us and local echo servers.
class MicrosocksTest : public ::testing::Test
{
protected:
    MicrosocksTest() : m_ioManager(2, false, true) {}
    ~MicrosocksTest() override { m_ioManager.stop(); }

    void SetUp() override
    {
        // microsocks cannot report a port of the system's choosing, so it gets one that was free
        // a moment ago. A program running alongside may take that port first: then microsocks
        // ends at once (or something else answers there), and a new port is tried.
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = nettest::freePort();
            ASSERT_NE(0, m_port);
            m_proxy.reset(
                new PeerProcess({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(m_port)}));
            // Both checks are needed: an answer on the port may come from another program, and a
            // process that is running may not be listening yet.
            if (nettest::waitForListener("127.0.0.1", m_port) && running(m_proxy->pid()))
                return;
        }
        // A fatal failure in SetUp keeps gtest from running the test body, which would have no
        // proxy to talk to.
        FAIL() << "microsocks did not start";
    }
    // False once the process has ended (a zombie not yet reaped counts as ended).
    static bool running(pid_t pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return false;
        // The line has the form "123 (microsocks) S 1 ...". The name in parentheses may itself
        // contain blanks or parentheses, so the search is for the last one; the state letter
        // stands two places after it, Z for a zombie and X for a dead process.
        size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
               line[close + 2] != 'X';
    }
    // Opens a tunnel through microsocks and exchanges data with an echo server that greets with
    // "hello". With a null targetIP the name and port are used; otherwise the address with its own
    // port decides.
    void roundTrip(const IPAddress::ptr &targetIP, const std::string &name, uint16_t port)
    {
        ASSERT_TRUE(nettest::runOn(m_ioManager, [&] {
            boost::shared_ptr<DescriptorBroker> broker(new DescriptorBroker(&m_ioManager));
            Stream::ptr stream = SOCKS::tunnel(broker, proxyUri(m_port), targetIP, name, port);
            EXPECT_EQ(1, broker->calls);
            // The broker must be asked for the proxy's URI, not for the target's.
            EXPECT_EQ("socks://127.0.0.1:" + std::to_string(m_port), broker->lastUri);
            // Checked before anything is written: a byte of the proxy's reply left in the stream
            // would appear in front of "hello".
            EXPECT_EQ("hello", readAll(*stream, 5)) << "the target's banner comes first";
            const std::string payload = "ping through the proxy";
            size_t written = 0;
            for (int i = 0; i < 100 && written < payload.size(); ++i)
                written += stream->write(payload.data() + written, payload.size() - written);
            EXPECT_EQ(payload, readAll(*stream, payload.size()));
        }));
    }
    IOManager m_ioManager;
    int m_port = 0;
    std::unique_ptr<PeerProcess> m_proxy;
};

TEST_F(MicrosocksTest, ConnectsByName)
{
    PeerProcess target(python("echo_server.py", {"--host", "127.0.0.1", "--banner", "hello"}));
    ASSERT_NE(0, target.port());
    // The name travels in the request, so it is the proxy that resolves "localhost".
    roundTrip(IPAddress::ptr(), "localhost", static_cast<uint16_t>(target.port()));
}

TEST_F(MicrosocksTest, ConnectsByIPv4Address)
{
    PeerProcess target(python("echo_server.py", {"--host", "127.0.0.1", "--banner", "hello"}));
    ASSERT_NE(0, target.port());
    // The address carries the port, so the empty name and port 0 must have no effect.
    roundTrip(ip("127.0.0.1", static_cast<uint16_t>(target.port())), "", 0);
}

TEST_F(MicrosocksTest, ConnectsByIPv6Address)
{
    PeerProcess target(python("echo_server.py", {"--host", "::1", "--banner", "hello"}));
    ASSERT_NE(0, target.port());
    // The link to the proxy stays on IPv4 while the target is on IPv6, so the two families need
    // not match.
    roundTrip(ip("::1", static_cast<uint16_t>(target.port())), "", 0);
}

TEST_F(MicrosocksTest, RefusedTargetGivesTheReplyCode)
{
    // Nothing listens on this port: the proxy answers "connection refused" (5).
    nettest::ClosedPort closed;
    ASSERT_NE(0, closed.port());
    int closedPort = closed.port();
    try {
        // Called outside any fiber, so the broker gets no manager and uses blocking sockets.
        SOCKS::tunnel(boost::make_shared<DescriptorBroker>(), proxyUri(m_port),
                      ip("127.0.0.1", static_cast<uint16_t>(closedPort)), "", 0);
        FAIL() << "no exception";
    } catch (const SOCKS::InvalidResponseException &e) {
        EXPECT_EQ(0x05, e.status);
    }
}

}  // namespace
