// Sockets without an I/O manager: every call blocks its thread.
#include "ostrel/socket.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include <boost/exception/errinfo_api_function.hpp>
#include <boost/exception/get_error_info.hpp>

#include "net_fiber_util.h"
#include "net_util.h"
#include "ostrel/exception.h"

using namespace Ostrel;
using nettest::LogCapture;
using nettest::loopback;
using nettest::PeerProcess;
using nettest::ptrText;
using nettest::python;
using nettest::receiveAll;
using nettest::receiveHead;
using nettest::receiveSome;
using nettest::sendAll;
using nettest::text;

namespace {

// The parameter is the address family, so each TEST_P below runs once over IPv4 and once over
// IPv6.
class BlockingSocketTest : public ::testing::TestWithParam<int>
{
protected:
    const char *host() const { return GetParam() == AF_INET6 ? "::1" : "127.0.0.1"; }
};

// Sends through a separate echo process, then checks the log lines against the values the socket
// itself reports.
TEST_P(BlockingSocketTest, EchoThroughPythonServer)
{
    PeerProcess echo(python("echo_server.py", {"--host", host()}));
    // port() waits for the server's own announcement, so the connect below does not race with its
    // start.
    ASSERT_NE(0, echo.port());
    // Has to exist before createSocket(), or the "socket(" line checked below would be missed.
    LogCapture log("ostrel:socket");
    Address::ptr target = loopback(GetParam(), echo.port());
    Socket::ptr s = target->createSocket();
    // Log lines begin with the socket's pointer. The text is taken now because the last check
    // needs it after the socket is gone.
    const std::string self = ptrText(s.get());

    s->connect(*target);
    EXPECT_EQ(text(*target), text(*s->remoteAddress()));
    // Compares the two pointers, not the address text, so a fresh but equal address would fail.
    EXPECT_EQ(s->localAddress(), s->localAddress()) << "the address is asked once and kept";

    // Scatter/gather: two buffers leave in one call and come back in order.
    std::string a = "scatter ", b = "gather";
    Ostrel::iovec out[2] = {{static_cast<uint32_t>(a.size()), &a[0]},
                            {static_cast<uint32_t>(b.size()), &b[0]}};
    size_t sent = s->send(out, 2);
    EXPECT_GT(sent, 0u);
    // A send may take fewer than the 14 bytes offered. If it took 10, the rest to send would be
    // "ther"; if it took all, the rest is empty and sendAll does nothing.
    sendAll(*s, (a + b).substr(sent));
    EXPECT_EQ("scatter gather", receiveAll(*s, 14));

    const std::string family = GetParam() == AF_INET6 ? "AF_INET6" : "AF_INET";
    auto created = log.matching(self + " socket(" + family + ", SOCK_STREAM, 0): ");
    ASSERT_EQ(1u, created.size());
    EXPECT_EQ(DEBUG, created[0].level);
    EXPECT_NE(std::string::npos,
              created[0].text.find("(0, \"The operation completed successfully.\")"))
        << created[0].text;
    auto connected = log.matching(self + " connect(");
    ASSERT_EQ(1u, connected.size());
    EXPECT_EQ(INFO, connected[0].level);
    EXPECT_NE(std::string::npos,
              connected[0].text.find(", " + text(*target) + ") local: " + text(*s->localAddress())))
        << connected[0].text;
    auto sends = log.matching(self + " WSASend(");
    ASSERT_FALSE(sends.empty());
    EXPECT_EQ(DEBUG, sends[0].level);
    // The log shows the number of buffers, 2, and then the bytes this one call sent, which need
    // not be 14.
    EXPECT_NE(std::string::npos, sends[0].text.find(", 2): " + std::to_string(sent)))
        << sends[0].text;
    EXPECT_FALSE(log.matching(self + " WSARecv(").empty());

    s.reset();
    EXPECT_EQ(1u, log.matching(self + " close(").size()) << "the destructor closes and logs";
}

// The port is held by a socket that does not listen, so the connect is refused for certain. Both
// the exception and the log line must carry the error.
TEST_P(BlockingSocketTest, RefusedConnectRaisesAndLogs)
{
    nettest::ClosedPort closed(GetParam());
    ASSERT_NE(0, closed.port());
    Address::ptr target = loopback(GetParam(), closed.port());
    Socket::ptr s = target->createSocket();
    LogCapture log("ostrel:socket");
    try {
        s->connect(*target);
        FAIL() << "no exception";
    } catch (const ConnectionRefusedException &e) {
        // get_error_info returns a null pointer when the detail is absent, so its presence is
        // asserted before it is read.
        ASSERT_TRUE(boost::get_error_info<errinfo_lasterror>(e));
        // 10061 is the Winsock code for a refused connection; the socket reports that and not the
        // Linux errno.
        EXPECT_EQ(10061u, *boost::get_error_info<errinfo_lasterror>(e));
        ASSERT_TRUE(boost::get_error_info<boost::errinfo_api_function>(e));
        EXPECT_STREQ("connect", *boost::get_error_info<boost::errinfo_api_function>(e));
    }
    auto lines = log.matching(" connect(");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(ERROR, lines[0].level);
    EXPECT_NE(std::string::npos, lines[0].text.find(text(*target) + "): (10061, "))
        << lines[0].text;
}

// Here the socket under test is the server and python the client, all in one test thread: the
// kernel queues the connection until accept() takes it.
TEST_P(BlockingSocketTest, AcceptsPythonClients)
{
    Address::ptr any = loopback(GetParam(), 0);
    Socket::ptr server = any->createSocket();
    server->bind(*any);
    EXPECT_EQ(server->localAddress(), server->localAddress());
    server->listen();
    // Asked after bind, when the kernel has replaced port 0 by a real one.
    const int port = boost::dynamic_pointer_cast<IPAddress>(server->localAddress())->port();
    ASSERT_NE(0, port);

    const std::string script = "import socket,sys\n"
                               "s=socket.create_connection(('" +
                               std::string(host()) + "'," + std::to_string(port) +
                               "),timeout=20)\n"
                               "s.sendall(b'from python')\n"
                               "print('GOT', s.recv(100).decode(), flush=True)\n";
    // Started after listen(), since an earlier connect would be refused. The python side waits at
    // most 20 s for its reply.
    PeerProcess client({"/usr/bin/python3", "-c", script});
    LogCapture log("ostrel:socket");
    Socket::ptr conn = server->accept();
    EXPECT_EQ("from python", receiveAll(*conn, 11));
    sendAll(*conn, "hello python");
    // The text makes the full round trip: python prints what it received and waitFor() strips the
    // "GOT " in front.
    EXPECT_EQ("hello python", client.waitFor("GOT "));
    // The accepted socket knows its peer: the python side's address.
    EXPECT_EQ(boost::dynamic_pointer_cast<IPAddress>(conn->localAddress())->port(), port);
    auto lines = log.matching(ptrText(server.get()) + " accept(");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(INFO, lines[0].level);
    // The accept line names the peer's address and the pointer of the new socket, which ties it to
    // the lines that socket writes later.
    EXPECT_NE(std::string::npos, lines[0].text.find(" (" + text(*conn->remoteAddress()) + ", " +
                                                    ptrText(conn.get()) + ")"))
        << lines[0].text;
}

TEST_P(BlockingSocketTest, ShutdownOfOneDirection)
{
    PeerProcess echo(python("echo_server.py", {"--host", host()}));
    ASSERT_NE(0, echo.port());
    Address::ptr target = loopback(GetParam(), echo.port());
    Socket::ptr s = target->createSocket();
    s->connect(*target);
    sendAll(*s, "last words");
    // 1 ends the sending direction only. The peer reads an end of data while its replies can still
    // arrive.
    s->shutdown(1);
    // The echo server sees the end, sends back what it had and closes: receiving still works.
    EXPECT_EQ("last words", receiveAll(*s, 10));
    // The 10 bytes of "last words" were taken above, so the next receive can only meet the end of
    // the connection.
    EXPECT_EQ("", receiveSome(*s, 10)) << "end of data reads as 0 bytes";
    Ostrel::iovec v = {1, const_cast<char *>("x")};
    try {
        s->send(&v, 1);
        FAIL() << "a send after shutting the send side down went through";
    } catch (const NativeException &e) {
        ASSERT_TRUE(boost::get_error_info<errinfo_lasterror>(e));
        // 10058 is the Winsock code for sending after a shutdown. The failure is raised as an
        // exception, not returned as a count.
        EXPECT_EQ(10058u, *boost::get_error_info<errinfo_lasterror>(e));
    }
}

// The generator turns the family into a readable suffix, as in
// Families/BlockingSocketTest.ShutdownOfOneDirection/IPv6.
INSTANTIATE_TEST_SUITE_P(Families, BlockingSocketTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param == AF_INET ? "IPv4" : "IPv6";
                         });

// Plays a minimal HTTP server for a real curl, which judges the bytes on the wire independently of
// this library.
TEST(BlockingSocketServeTest, ServesCurl)
{
    Address::ptr any = loopback(AF_INET, 0);
    Socket::ptr server = any->createSocket();
    int one = 1;
    // Has to come before bind(), which is the call the option affects.
    server->setOption(SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    server->bind(*any);
    server->listen();
    const int port = boost::dynamic_pointer_cast<IPAddress>(server->localAddress())->port();

    // Two requests in a row, each on its own connection.
    for (int round = 0; round < 2; ++round) {
        const std::string body = "served " + std::to_string(round) + "\n";
        PeerProcess curl(
            {"curl", "-s", "--max-time", "20",
             "http://127.0.0.1:" + std::to_string(port) + "/r" + std::to_string(round)});
        Socket::ptr conn = server->accept();
        // Reads the request to its end before answering; closing a socket with unread data can
        // reset the connection and cost curl the reply.
        std::string request = receiveHead(*conn);
        EXPECT_EQ(0u, request.find("GET /r" + std::to_string(round) + " HTTP/1.1\r\n")) << request;
        // Content-Length counts the newline too: "served 0\n" is 9 bytes. Without that newline
        // readLine() would find no complete line.
        sendAll(*conn, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body);
        conn->shutdown(2);
        std::string line;
        ASSERT_TRUE(curl.readLine(line));
        EXPECT_EQ(body.substr(0, body.size() - 1), line);
        // A wait status of 0 means curl ended by itself with exit code 0. stop() leaves it a short
        // time for that before it sends a signal.
        EXPECT_EQ(0, curl.stop());
    }
}

// If a send let SIGPIPE through, the whole test program would end here, so reaching the last line
// is part of the check.
TEST(BlockingSocketSignalTest, SendingToAResetConnectionRaisesInsteadOfKillingTheProcess)
{
    // SIGPIPE keeps its default action (ending the process) for this test.
    struct sigaction previous;
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &previous);

    Address::ptr any = loopback(AF_INET, 0);
    Socket::ptr server = any->createSocket();
    server->bind(*any);
    server->listen();
    Socket::ptr client = server->localAddress()->createSocket();
    // Completes before accept() is called because the kernel finishes the handshake for a
    // listening socket, so one thread can play both sides.
    client->connect(*server->localAddress());
    Socket::ptr peer = server->accept();
    // Lingering switched on with a time of 0 makes the close discard the connection with a reset
    // instead of an orderly end.
    linger l = {1, 0};
    peer->setOption(SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    peer.reset();  // closes with a reset

    std::string chunk(65536, 'x');
    bool raised = false;
    // A send may still succeed before the reset is noticed, so up to 200 are tried, and the loop
    // ends at the first exception.
    for (int i = 0; i < 200 && !raised; ++i) {
        try {
            Ostrel::iovec v = {static_cast<uint32_t>(chunk.size()), &chunk[0]};
            client->send(&v, 1);
        } catch (const SocketException &) {
            raised = true;
        }
    }
    // Puts the earlier action back before the check, so later tests run with the signal setup they
    // expect.
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_TRUE(raised);
}

// Follows the close lines of two sockets: the listener, which has a handle, and the accept target,
// which does not get one.
TEST(BlockingSocketLifeTest, CloseIsLoggedOnceAndAnUnfilledAcceptTargetLogsNothing)
{
    LogCapture log("ostrel:socket");
    Address::ptr any = loopback(AF_INET, 0);
    Socket::ptr server = any->createSocket();
    server->bind(*any);
    const std::string self = ptrText(server.get());
    // Not listening: the accept fails and its target, which never got a handle, goes quietly.
    EXPECT_THROW(server->accept(), NativeException);
    auto failed = log.matching(self + " accept(");
    ASSERT_EQ(1u, failed.size());
    EXPECT_EQ(ERROR, failed[0].level);
    // The failed accept's result of -1, printed as an unsigned 64-bit number: 2^64 - 1.
    EXPECT_NE(std::string::npos, failed[0].text.find("): 18446744073709551615 ("))
        << failed[0].text;
    // Not limited to one socket, so a close line from the discarded accept target would show up.
    // The server is still open at this point.
    EXPECT_TRUE(log.matching(" close(").empty());
    server.reset();
    auto closed = log.matching(" close(");
    ASSERT_EQ(1u, closed.size());
    EXPECT_EQ(0u, closed[0].text.find(self + " close("));
    EXPECT_EQ(INFO, closed[0].level);

    int type = 0;
    // On input the size of the buffer, on return the size of the value written, checked below.
    size_t length = sizeof(type);
    Socket::ptr s = loopback(AF_INET, 0)->createSocket();
    s->getOption(SOL_SOCKET, SO_TYPE, &type, &length);
    EXPECT_EQ(SOCK_STREAM, type);
    EXPECT_EQ(sizeof(int), length);
}

// A plain TEST can share the name BlockingSocketTest because the parameterized tests are
// registered under the Families/ prefix.
TEST(BlockingSocketTest, OptionFailuresRaiseWithTheApiName)
{
    Socket::ptr s = loopback(AF_INET, 0)->createSocket();
    int one = 1;
    try {
        // Relies on 0x7FFF being no option the system knows at this level, so the call itself
        // fails and its name must be in the exception.
        s->setOption(SOL_SOCKET, 0x7FFF, &one, sizeof(one));
        FAIL() << "no exception";
    } catch (const NativeException &e) {
        ASSERT_TRUE(boost::get_error_info<boost::errinfo_api_function>(e));
        EXPECT_STREQ("setsockopt", *boost::get_error_info<boost::errinfo_api_function>(e));
    }
    size_t length = sizeof(one);
    EXPECT_THROW(s->getOption(SOL_SOCKET, 0x7FFF, &one, &length), NativeException);
    // A socket that was never connected has no peer, and asking for one raises instead of giving
    // an empty address.
    EXPECT_THROW(s->remoteAddress(), NativeException) << "not connected";
}

}  // namespace
