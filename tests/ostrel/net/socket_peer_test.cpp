// Sockets on an I/O manager: both connect paths and both accept paths against real peers on the
// loopback addresses, time-outs, cancellation from other fibers and the remote-close listeners.
#include "ostrel/socket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <boost/exception/errinfo_api_function.hpp>
#include <boost/exception/get_error_info.hpp>

#include "net_fiber_util.h"
#include "net_util.h"
#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/scheduler.h"

using namespace Ostrel;
using namespace nettest;

namespace {

// Reads the error code attached to an exception. An exception without one gives 0xFFFFFFFF, so a
// comparison with an expected code such as 10061 fails as an ordinary mismatch and no null pointer
// is dereferenced.
platform::DWORD codeOf(const boost::exception &e)
{
    const platform::DWORD *code = boost::get_error_info<errinfo_lasterror>(e);
    return code ? *code : 0xFFFFFFFFu;
}

// Gives the name of the API attached to the exception, or an empty string when there is none, so a
// missing tag shows up as a mismatch against a name such as "WSARecv".
std::string apiOf(const boost::exception &e)
{
    const char *const *api = boost::get_error_info<boost::errinfo_api_function>(e);
    return api ? *api : "";
}

// Family, and whether connect uses ConnectEx and accept AcceptEx.
struct Path
{
    // AF_INET or AF_INET6; the helpers below test for AF_INET6 and treat any other value as IPv4.
    int family;
    bool extension;
};

// gtest finds this overload by argument-dependent lookup when it prints a parameter; without it a
// failing case would show the raw bytes of the struct.
void PrintTo(const Path &path, std::ostream *os)
{
    *os << (path.family == AF_INET6 ? "IPv6" : "IPv4")
        << (path.extension ? " extension" : " event-select");
}

// Builds the suffix of each test's name. gtest accepts only letters, digits and underscores there,
// so the wording of PrintTo cannot be reused: Path{AF_INET6, false} prints as "IPv6 event-select"
// but is named "IPv6_EventSelect".
std::string pathName(const ::testing::TestParamInfo<Path> &info)
{
    return std::string(info.param.family == AF_INET6 ? "IPv6" : "IPv4") +
           (info.param.extension ? "_Extension" : "_EventSelect");
}

// Gives each test its own I/O manager, with the two configuration variables set for the path under
// test. Socket calls go into lambdas handed to runOn, and what these leave in captured variables
// can be checked after it returns.
class SocketTest : public ::testing::TestWithParam<Path>
{
protected:
    // Members are built in declaration order, so both overrides exist before the manager is
    // constructed and are destroyed after it. Moving m_ioManager above them would break that.
    SocketTest()
        : m_connectEx("socket.useconnectex", GetParam().extension ? "1" : "0"),
          m_acceptEx("socket.useacceptex", GetParam().extension ? "1" : "0"),
          m_ioManager(2, false, true)
    {}
    // The destructor body runs before any member is destroyed, so the manager is stopped while
    // both overrides still exist.
    ~SocketTest() override { m_ioManager.stop(); }

    int family() const { return GetParam().family; }
    bool extension() const { return GetParam().extension; }
    const char *host() const { return family() == AF_INET6 ? "::1" : "127.0.0.1"; }
    // The address text that a bind line shows for a socket bound without a chosen address; IPv6
    // stands in brackets before the port.
    std::string wildcard() const { return family() == AF_INET6 ? "[::]:0" : "0.0.0.0:0"; }

    // Binds to port 0, so the system picks a free port and parallel runs do not collide; portOf
    // reads back the port that was picked.
    Socket::ptr listener()
    {
        Address::ptr any = loopback(family(), 0);
        Socket::ptr server = any->createSocket(m_ioManager);
        server->bind(*any);
        server->listen();
        return server;
    }
    // For IPv4 and IPv6 sockets only, since the cast gives a null pointer for an address of
    // another kind. The socket must be bound already, or there is no real port to report.
    int portOf(const Socket::ptr &s)
    {
        return boost::dynamic_pointer_cast<IPAddress>(s->localAddress())->port();
    }
    // A socket connected to the loopback port; self, when asked for, names it as the log lines do.
    Socket::ptr connected(int port, std::string *self = nullptr)
    {
        Address::ptr target = loopback(family(), port);
        Socket::ptr s = target->createSocket(m_ioManager);
        // Stored before the connect, so the caller can search the log for this socket even if the
        // connect throws.
        if (self)
            *self = ptrText(s.get());
        s->connect(*target);
        return s;
    }

    ScopedConfigVarOverride m_connectEx;
    ScopedConfigVarOverride m_acceptEx;
    IOManager m_ioManager;
};

// The peer speaks first with its banner and then echoes. Afterwards the log must show how the
// connection was made: with ConnectEx one bind and one connect line, on the event-select path one
// connect line and no bind.
TEST_P(SocketTest, ConnectsToPythonEchoServer)
{
    PeerProcess echo(python("echo_server.py", {"--host", host(), "--banner", "hi"}));
    ASSERT_NE(0, echo.port());
    LogCapture log("ostrel:socket");
    std::string self, local;
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        Socket::ptr s = connected(echo.port(), &self);
        local = text(*s->localAddress());
        EXPECT_EQ("hi", receiveAll(*s, 2));
        std::string payload(200000, 'p');
        // The text repeats every 26 bytes ('a' at 0, 26 and 52), so a lost or shifted piece
        // changes it, which a run of one letter would hide.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>('a' + i % 26);
        // Sending gets a fiber of its own: with an echoing peer, writing everything before reading
        // can fill the socket buffers in both directions and leave each end waiting for the other.
        Background writer(m_ioManager, [&] { EXPECT_EQ(payload.size(), sendAll(*s, payload)); });
        EXPECT_EQ(payload, receiveAll(*s, payload.size()))
            << "one fiber sends while another receives";
        // The writer uses payload and s by reference, so it must have ended before these locals go
        // away.
        EXPECT_TRUE(writer.wait());
        EXPECT_EQ(text(*loopback(family(), echo.port())), text(*s->remoteAddress()));
    }));
    // ConnectEx demands a socket that is already bound, so connect has to bind an unbound one
    // itself. That bind is logged at DEBUG, the connect at INFO.
    if (extension()) {
        auto bound = log.matching(self + " bind(");
        ASSERT_EQ(1u, bound.size()) << "an unbound socket is bound to the wildcard first";
        EXPECT_EQ(DEBUG, bound[0].level);
        EXPECT_NE(std::string::npos, bound[0].text.find(", " + wildcard() + ")")) << bound[0].text;
        auto done = log.matching(self + " connectEX(");
        ASSERT_EQ(1u, done.size());
        EXPECT_EQ(INFO, done[0].level);
    } else {
        EXPECT_TRUE(log.matching(self + " bind(").empty());
        // The pattern stops before the parenthesis, so it covers " connect(" as well as the "
        // connectEX(" that SocketImmediateConnectTest looks for when a connect finishes at once.
        auto done = log.matching(self + " connect");
        ASSERT_EQ(1u, done.size());
        EXPECT_EQ(INFO, done[0].level);
        // Done at once or after the wait, the line says where from, never the text of error 0.
        EXPECT_NE(std::string::npos, done[0].text.find(") local: " + local)) << done[0].text;
    }
}

// The socket is bound to the loopback address by hand, so on the extension path connect has to
// notice the existing binding. A second bind would raise the count below to 2 and bring the
// wildcard address into the log.
TEST_P(SocketTest, ConnectAfterExplicitBindDoesNotBindAgain)
{
    PeerProcess echo(python("echo_server.py", {"--host", host()}));
    ASSERT_NE(0, echo.port());
    LogCapture log("ostrel:socket");
    std::string self;
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        Address::ptr target = loopback(family(), echo.port());
        Address::ptr local = loopback(family(), 0);
        Socket::ptr s = target->createSocket(m_ioManager);
        self = ptrText(s.get());
        s->bind(*local);
        s->connect(*target);
        sendAll(*s, "abc");
        EXPECT_EQ("abc", receiveAll(*s, 3));
    }));
    EXPECT_EQ(1u, log.matching(self + " bind(").size());
    EXPECT_TRUE(log.matching(wildcard()).empty());
}

// The refusal has to show in three places that agree: the exception's type, the code and API name
// attached to it, and a single ERROR line in the log.
TEST_P(SocketTest, RefusedConnectRaisesConnectionRefused)
{
    LogCapture log("ostrel:socket");
    ClosedPort closed(family());
    ASSERT_NE(0, closed.port());
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        Address::ptr target = loopback(family(), closed.port());
        Socket::ptr s = target->createSocket(m_ioManager);
        try {
            s->connect(*target);
            ADD_FAILURE() << "no exception";
        } catch (const ConnectionRefusedException &e) {
            // 10061 is Winsock's WSAECONNREFUSED; the API name tells which of the two connect
            // paths raised it.
            EXPECT_EQ(10061u, codeOf(e));
            EXPECT_EQ(extension() ? "ConnectEx" : "connect", apiOf(e));
        }
    }));
    // A failed extension connect is looked up as "ConnectEx", a successful one elsewhere as
    // "connectEX"; keep the two spellings apart when changing a pattern.
    auto lines = log.matching(extension() ? " ConnectEx(" : " connect(");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(ERROR, lines[0].level);
    EXPECT_NE(std::string::npos, lines[0].text.find("): (10061, ")) << lines[0].text;
}

// The listener's queue is already full, so a further connect stays pending. The send time-out
// bounds it, because connect belongs to the send side; an accept is bounded by the receive
// time-out instead.
TEST_P(SocketTest, ConnectTimesOutAgainstAFullListener)
{
    FullListener full(family());
    ASSERT_TRUE(full.ok()) << "could not fill the listener's queue";
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        Socket::ptr s = full.address()->createSocket(m_ioManager);
        s->sendTimeout(1000000);
        EXPECT_THROW(s->connect(*full.address()), TimedOutException);
        if (!extension()) {
            // The event-select wait keeps the time-out as the send side's code.
            Ostrel::iovec v = {1, const_cast<char *>("x")};
            // The socket never got a connection, and the send must fail with the stored code 10060
            // (WSAETIMEDOUT), not with a complaint about the missing connection. The extension
            // path is not held to this.
            try {
                s->send(&v, 1);
                ADD_FAILURE() << "send went through";
            } catch (const TimedOutException &e) {
                EXPECT_EQ(10060u, codeOf(e));
            }
        }
    }));
}

// A full listener keeps the connect pending, so there is something to cancel. The cancel must end
// that connect and also make a later send on the same socket fail.
TEST_P(SocketTest, CancelConnectFromAnotherFiber)
{
    FullListener full(family());
    ASSERT_TRUE(full.ok()) << "could not fill the listener's queue";
    LogCapture log("ostrel:socket");
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        Socket::ptr s = full.address()->createSocket(m_ioManager);
        // Started before the connect, which holds up this fiber until it ends; the sleep gives the
        // connect time to become pending.
        Background canceller(m_ioManager, [&] {
            Ostrel::sleep(m_ioManager, 100000);
            s->cancelConnect();
            // Repeated on purpose: the check after runOn expects a single cancelConnect line.
            s->cancelConnect();
        });
        try {
            s->connect(*full.address());
            ADD_FAILURE() << "no exception";
        } catch (const OperationAbortedException &e) {
            EXPECT_EQ(995u, codeOf(e));
        }
        // Both cancels must be done before s goes out of scope, since the canceller uses it by
        // reference, and before the log lines are counted.
        EXPECT_TRUE(canceller.wait());
        // The send side stays cancelled.
        Ostrel::iovec v = {1, const_cast<char *>("x")};
        EXPECT_THROW(s->send(&v, 1), OperationAbortedException);
    }));
    EXPECT_EQ(1u, log.matching(" cancelConnect(").size()) << "a second cancel does nothing";
    // The cancel was asked for: the connect and the send it ended are no errors.
    auto ended = log.matching("(995, ");
    // 995 (ERROR_OPERATION_ABORTED) appears once for the pending connect and once for the send
    // after it, which makes 2.
    EXPECT_EQ(2u, ended.size()) << log.all();
    for (const LogCapture::Line &l : ended)
        EXPECT_EQ(VERBOSE, l.level) << l.text;
}

// A time-out ends one receive but leaves the receive side usable, unlike a cancel. The limit stays
// set, so the echo of "again" has to arrive within it too.
TEST_P(SocketTest, ReceiveTimesOutAndTheNextReceiveWorks)
{
    PeerProcess echo(python("echo_server.py", {"--host", host()}));
    ASSERT_NE(0, echo.port());
    LogCapture log("ostrel:socket");
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        Socket::ptr s = connected(echo.port());
        s->receiveTimeout(1000000);
        // The peer never writes unless asked.
        try {
            receiveSome(*s, 10);
            ADD_FAILURE() << "no time-out";
        } catch (const TimedOutException &e) {
            EXPECT_EQ(10060u, codeOf(e));
            EXPECT_EQ("WSARecv", apiOf(e));
        }
        sendAll(*s, "again");
        EXPECT_EQ("again", receiveAll(*s, 5)) << "the time-out does not stick";
    }));
    // Unlike a cancel, a time-out is a failure.
    auto timedOut = log.matching("(10060, ");
    // A single line, because the second receive gets its data and must not add another.
    ASSERT_EQ(1u, timedOut.size()) << log.all();
    EXPECT_EQ(ERROR, timedOut[0].level);
}

// The first receive is pending when the cancel arrives; the second starts with the receive side
// already cancelled and must fail in the same way.
TEST_P(SocketTest, CancelReceiveFromAnotherFiberSticks)
{
    PeerProcess echo(python("echo_server.py", {"--host", host()}));
    ASSERT_NE(0, echo.port());
    LogCapture log("ostrel:socket");
    std::string self;
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        Socket::ptr s = connected(echo.port(), &self);
        Background canceller(m_ioManager, [&] {
            Ostrel::sleep(m_ioManager, 100000);
            s->cancelReceive();
        });
        EXPECT_THROW(receiveSome(*s, 10), OperationAbortedException);
        EXPECT_TRUE(canceller.wait());
        // The cancel's line has no blank between the object and the call.
        auto cancels = log.matching(self + "cancelReceive(");
        ASSERT_EQ(1u, cancels.size());
        EXPECT_EQ(VERBOSE, cancels[0].level);
        // Drops the first receive's lines, so the one WSARecv line counted after runOn belongs to
        // the second receive.
        log.clear();
        EXPECT_THROW(receiveSome(*s, 10), OperationAbortedException);
        // Sending still works: only the receive side was cancelled.
        EXPECT_EQ(2u, sendAll(*s, "ok"));
    }));
    auto failed = log.matching(self + " WSARecv(");
    ASSERT_EQ(1u, failed.size()) << "the later receive fails without a new call";
    EXPECT_NE(std::string::npos, failed[0].text.find("): (995, ")) << failed[0].text;
    // A receive ended by a cancel that was asked for is no error.
    EXPECT_EQ(VERBOSE, failed[0].level);
}

TEST_P(SocketTest, AcceptsPythonClients)
{
    LogCapture log("ostrel:socket");
    // Started inside the lambda, once the port is known, but owned out here, so the client process
    // is not ended when the lambda returns.
    std::unique_ptr<PeerProcess> client;
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        Socket::ptr server = listener();
        const int port = portOf(server);
        // The client prints with flush=True because Python buffers a piped stdout in blocks:
        // without it "LOCAL" would stay in the client while it waits for our answer, and waitFor
        // would have nothing to read. Element 1 of getsockname() is the port in the IPv4 pair and
        // in the longer IPv6 tuple alike.
        const std::string script = "import socket\n"
                                   "s=socket.create_connection(('" +
                                   std::string(host()) + "'," + std::to_string(port) +
                                   "),timeout=20)\n"
                                   "print('LOCAL', s.getsockname()[1], flush=True)\n"
                                   "s.sendall(b'client says hi')\n"
                                   "print('GOT', s.recv(100).decode(), flush=True)\n";
        client.reset(new PeerProcess({"/usr/bin/python3", "-c", script}));
        // The socket already listens when the client starts, so a client that connects before this
        // call waits in the queue and is not refused.
        Socket::ptr conn = server->accept();
        // waitFor gives the text after the prefix, here the client's own port in decimal.
        const int clientPort = std::stoi(client->waitFor("LOCAL "));
        // The peer address is known: from AcceptEx's buffer or from the peer query.
        EXPECT_EQ(clientPort,
                  boost::dynamic_pointer_cast<IPAddress>(conn->remoteAddress())->port());
        EXPECT_EQ("client says hi", receiveAll(*conn, 14));
        sendAll(*conn, "server answers");
        EXPECT_EQ("server answers", client->waitFor("GOT "));
        // The accept is logged under the listening socket; the parentheses hold the peer's address
        // and the pointer text of the new socket.
        auto accepted =
            log.matching(ptrText(server.get()) + (extension() ? " AcceptEx(" : " accept("));
        ASSERT_EQ(1u, accepted.size());
        EXPECT_EQ(INFO, accepted[0].level);
        EXPECT_NE(std::string::npos, accepted[0].text.find(" (" + text(*conn->remoteAddress()) +
                                                           ", " + ptrText(conn.get()) + ")"))
            << accepted[0].text;
    }));
}

// One listening socket must serve several accepts. Each round starts a new curl and answers with
// the round's number, so a reply that reached the wrong round would show.
TEST_P(SocketTest, ServesCurlInALoop)
{
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        Socket::ptr server = listener();
        const int port = portOf(server);
        const std::string url = std::string("http://") +
                                (family() == AF_INET6 ? "[::1]" : "127.0.0.1") + ":" +
                                std::to_string(port) + "/";
        for (int round = 0; round < 3; ++round) {
            // The -g option turns off curl's URL globbing, which would otherwise take the brackets
            // of [::1] for a range.
            PeerProcess curl({"curl", "-s", "-g", "--max-time", "20", url + std::to_string(round)});
            Socket::ptr conn = server->accept();
            std::string request = receiveHead(*conn);
            // A result of 0 means that the request begins with this line, for example "GET /0
            // HTTP/1.1" in the first round.
            EXPECT_EQ(0u, request.find("GET /" + std::to_string(round) + " HTTP/1.1\r\n"))
                << request;
            // Content-Length counts the newline, so "round 0\n" gives 8; readLine below returns
            // the line without it.
            const std::string body = "round " + std::to_string(round) + "\n";
            sendAll(*conn, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body);
            // The value 2 shuts down both directions, in keeping with the "Connection: close"
            // header just sent.
            conn->shutdown(2);
            std::string line;
            EXPECT_TRUE(curl.readLine(line));
            EXPECT_EQ("round " + std::to_string(round), line);
        }
    }));
}

// Accepting belongs to the receive side, so the cancel ends the pending accept and makes the next
// one fail as well. That gives the two 995 lines counted at the end.
TEST_P(SocketTest, CancelAcceptFromAnotherFiber)
{
    LogCapture log("ostrel:socket");
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        Socket::ptr server = listener();
        Background canceller(m_ioManager, [&] {
            Ostrel::sleep(m_ioManager, 100000);
            server->cancelAccept();
        });
        try {
            server->accept();
            ADD_FAILURE() << "no exception";
        } catch (const OperationAbortedException &e) {
            EXPECT_EQ(995u, codeOf(e));
            // Shows which accept path was waiting when the cancel came.
            EXPECT_EQ(extension() ? "AcceptEx" : "accept", apiOf(e));
        }
        EXPECT_TRUE(canceller.wait());
        EXPECT_THROW(server->accept(), OperationAbortedException)
            << "the receive side stays cancelled";
    }));
    EXPECT_TRUE(log.matching("cancelAccept").empty()) << "cancelAccept logs nothing";
    // Both accepts the cancel ended are written, as no errors.
    auto ended = log.matching("(995, ");
    EXPECT_EQ(2u, ended.size()) << log.all();
    for (const LogCapture::Line &l : ended)
        EXPECT_EQ(VERBOSE, l.level) << l.text;
}

// The socket is bound but not put into the listening state, so accept has nothing to wait for and
// must throw. The exception's code is left open; only its type and the log line are checked.
TEST_P(SocketTest, AcceptOnASocketThatDoesNotListenFailsAtOnce)
{
    LogCapture log("ostrel:socket");
    std::string self;
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        Address::ptr any = loopback(family(), 0);
        Socket::ptr s = any->createSocket(m_ioManager);
        self = ptrText(s.get());
        s->bind(*any);
        EXPECT_THROW(s->accept(), NativeException);
    }));
    // The immediate failure of AcceptEx is written with two blanks before the parenthesis.
    auto lines = log.matching(self + (extension() ? " AcceptEx(" : " accept("));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(ERROR, lines[0].level);
    EXPECT_NE(std::string::npos, lines[0].text.find(extension() ? "):  (" : "): ("))
        << lines[0].text;
}

// Nobody connects, so only the receive time-out can end the accept.
TEST_P(SocketTest, AcceptTimesOut)
{
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        Socket::ptr server = listener();
        server->receiveTimeout(500000);
        EXPECT_THROW(server->accept(), TimedOutException);
    }));
}

// One listener is registered before the connect and one after it, and each must be called exactly
// once when the peer goes away. The first connection covers the opposite case: after our own
// shutdown neither may be called.
TEST_P(SocketTest, RemoteCloseListenersFireOnce)
{
    PeerProcess echo(python("echo_server.py", {"--host", host()}));
    ASSERT_NE(0, echo.port());
    std::atomic<int> before{0}, after{0};
    // Kept outside the lambdas so that the connection survives from one runOn to the next.
    Socket::ptr s;
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        Address::ptr target = loopback(family(), echo.port());
        s = target->createSocket(m_ioManager);
        s->onRemoteClose([&] { ++before; });
        s->connect(*target);
        s->onRemoteClose([&] { ++after; });
        sendAll(*s, "x");
        EXPECT_EQ("x", receiveAll(*s, 1));
    }));
    EXPECT_EQ(0, before.load());
    // The echo server closes its end when ours closes its sending side.
    ASSERT_TRUE(runOn(m_ioManager, [&] { s->shutdown(1); }));
    // Shut down: no listener may fire any more. Make a new connection for the positive case.
    EXPECT_FALSE(eventually([&] { return before.load() + after.load() > 0; }, 300));

    ASSERT_TRUE(runOn(m_ioManager, [&] {
        Address::ptr target = loopback(family(), echo.port());
        // The checks below want exactly 1 in each counter, so they rely on the first socket having
        // added nothing.
        s = target->createSocket(m_ioManager);
        s->onRemoteClose([&] { ++before; });
        s->connect(*target);
        s->onRemoteClose([&] { ++after; });
    }));
    echo.stop();  // the server's end goes away with its process
    EXPECT_TRUE(eventually([&] { return before.load() == 1 && after.load() == 1; }));
    // Waits again after the success, because a duplicate report could come later than the first
    // one; false is the wanted result here.
    EXPECT_FALSE(eventually([&] { return before.load() > 1 || after.load() > 1; }, 300))
        << "a second report came";
    // Drops the test's reference in a fiber of the manager, before the fixture stops it.
    ASSERT_TRUE(runOn(m_ioManager, [&] { s.reset(); }));
}

TEST_P(SocketTest, AcceptedSocketReportsRemoteClose)
{
    std::atomic<int> closes{0};
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        Socket::ptr server = listener();
        const int port = portOf(server);
        const std::string script = "import socket,time\n"
                                   "s=socket.create_connection(('" +
                                   std::string(host()) + "'," + std::to_string(port) +
                                   "),timeout=20)\n"
                                   "s.recv(1)\n"
                                   "s.close()\n";
        // The client blocks in recv(1) until the "!" arrives, so it does not close before the
        // listener is registered.
        PeerProcess client({"/usr/bin/python3", "-c", script});
        Socket::ptr conn = server->accept();
        // Connected by the accept: the listener registers at once.
        conn->onRemoteClose([&] { ++closes; });
        sendAll(*conn, "!");
        // Sleeping through the manager suspends only this fiber, so its threads stay free to
        // deliver the close. The limit of 2000 rounds turns a missing report into a failed check
        // instead of a hang.
        for (int i = 0; i < 2000 && closes.load() == 0; ++i)
            Ostrel::sleep(m_ioManager, 10000);
        EXPECT_EQ(1, closes.load());
    }));
}

// Each TEST_P above runs four times, once for each pairing of family and path, under names such as
// "Paths/SocketTest.AcceptTimesOut/IPv4_Extension".
INSTANTIATE_TEST_SUITE_P(Paths, SocketTest,
                         ::testing::Values(Path{AF_INET, true}, Path{AF_INET, false},
                                           Path{AF_INET6, true}, Path{AF_INET6, false}),
                         pathName);

}  // namespace

namespace {

// A local stream socket connects at once, so its connect takes the event-select path's
// immediate success; the socket must count as connected like after any other connect.
TEST(SocketImmediateConnectTest, ConnectThatSucceedsAtOnceIsConnected)
{
    IOManager ioManager(2, false, true);
    // An abstract local name that fills the bare address structure exactly (its length is part
    // of the name, and the address reports the structure's full length).
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    // The process id keeps parallel runs apart and the padding fills up short ids. Of the 16 bytes
    // of sockaddr, 2 hold the family and 1 the leading zero, which leaves 13: id 1234 gives
    // "kvs1234zzzzzz".
    std::string name = "kvs" + std::to_string(getpid()) + "zzzzzzzzzzzzz";
    name.resize(sizeof(sockaddr) - offsetof(sockaddr_un, sun_path) - 1);
    // Copying starts at sun_path[1]: the zero byte that the initializer left in sun_path[0] makes
    // the name abstract, so no file is created and none has to be removed.
    std::memcpy(sun.sun_path + 1, name.data(), name.size());
    const socklen_t length = sizeof(sockaddr);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr *>(&sun), length));
    // The kernel completes a local connect once the connection is queued, without waiting for an
    // accept. The backlog must therefore have room, or the connect would not succeed at once.
    ASSERT_EQ(0, ::listen(listener, 4));

    LogCapture log("ostrel:socket");
    std::atomic<int> closes{0};
    Socket::ptr s;
    ASSERT_TRUE(runOn(ioManager, [&] {
        Address::ptr address = Address::create(reinterpret_cast<sockaddr *>(&sun), length);
        s.reset(new Socket(ioManager, AF_UNIX, SOCK_STREAM, 0));
        s->connect(*address);
        // Registering needs the socket to count as connected; if the immediate success did not
        // record that, closes would stay 0.
        s->onRemoteClose([&] { ++closes; });
    }));
    EXPECT_EQ(1u, log.matching(ptrText(s.get()) + " connectEX(").size())
        << "the connect succeeded at once";
    // Takes the queued connection only to close it, which is the remote close that the listener
    // has to report.
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    ::close(peer);
    EXPECT_TRUE(eventually([&] { return closes.load() == 1; }))
        << "the listener was not registered";
    // The socket is released in a fiber while the manager still runs; the manager is stopped only
    // after that.
    ASSERT_TRUE(runOn(ioManager, [&] { s.reset(); }));
    ::close(listener);
    ioManager.stop();
}

}  // namespace
