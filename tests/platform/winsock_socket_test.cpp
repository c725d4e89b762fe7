/*
 * Drives the socket calls of the platform namespace over real loopback connections and checks both
 * their return values and the last error they leave. The helpers bind to port 0 and read the
 * chosen port back, so no test depends on a fixed port. The parameterised suite runs the transfer
 * and event-selection tests once for IPv4 and once for IPv6, while the plain suite covers options
 * and error codes. The last error has to be read straight after the call under test, because a
 * later call can replace it.
 */
#include "platform/winsock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/socketio.h"
#include "platform/waitable.h"

using namespace platform;

namespace {

// Closes a socket handle with closesocket at the end of a scope.
class Sock
{
public:
    explicit Sock(SOCKET s = INVALID_SOCKET) : m_s(s) {}
    ~Sock()
    {
        // INVALID_SOCKET is both the default and what a failed socket or accept returns, so such a
        // result can be wrapped without a check.
        if (m_s != INVALID_SOCKET)
            closesocket(m_s);
    }
    // A copy would close the same handle a second time, perhaps after its value has been given to
    // another socket.
    Sock(const Sock &) = delete;
    Sock &operator=(const Sock &) = delete;
    operator SOCKET() const { return m_s; }

private:
    SOCKET m_s;
};

// Owns a manual-reset event that starts unsignalled. A wait does not consume the signal, so a test
// can wait, then enumerate, and tell that it was the enumeration that reset the event.
class Event
{
public:
    Event() : m_h(CreateEventW(nullptr, 1, 0, nullptr)) {}
    ~Event() { CloseHandle(m_h); }
    operator HANDLE() const { return m_h; }
    // A time of 0 only polls the present state. A timeout and a failed wait both give false.
    bool signalledWithin(DWORD ms) const { return WaitForSingleObject(m_h, ms) == WAIT_OBJECT_0; }

private:
    HANDLE m_h;
};

// Room for an address of either family, with its length in the int that the socket calls take.
struct Endpoint
{
    // Zeroed so that fields loopback() leaves alone, such as the IPv6 flow label and scope, do not
    // carry stray values into bind or connect.
    sockaddr_storage ss = {};
    int length = 0;
    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&ss); }
};

// Takes the port in host byte order and stores it in network order. Port 0 makes bind pick a free
// one, which the callers then read back with getsockname.
Endpoint loopback(int family, int port = 0)
{
    Endpoint e;
    if (family == AF_INET6) {
        sockaddr_in6 *sin6 = reinterpret_cast<sockaddr_in6 *>(&e.ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_loopback;
        sin6->sin6_port = htons(port);
        // The length is that of the family's own structure, 28 bytes here and 16 for IPv4, not
        // that of the larger storage around it.
        e.length = sizeof(*sin6);
    } else {
        sockaddr_in *sin = reinterpret_cast<sockaddr_in *>(&e.ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin->sin_port = htons(port);
        e.length = sizeof(*sin);
    }
    return e;
}

// A listening socket on the family's loopback address; its bound address in *bound.
SOCKET listener(int family, Endpoint *bound)
{
    SOCKET s = platform::socket(family, SOCK_STREAM, 0);
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and so cannot be
    // used in a function that returns a socket.
    EXPECT_NE(INVALID_SOCKET, s);
    Endpoint any = loopback(family);
    EXPECT_EQ(0, platform::bind(s, any.sa(), any.length));
    EXPECT_EQ(0, platform::listen(s, 0x7FFFFFFF));
    // The length goes both ways: it must hold the buffer's capacity before the call and holds the
    // address's real size afterwards.
    bound->length = sizeof(bound->ss);
    EXPECT_EQ(0,
              platform::getsockname(s, reinterpret_cast<sockaddr *>(&bound->ss), &bound->length));
    return s;
}

// A loopback port nothing listens on (bound, never listening, so nothing else takes it).
struct ClosedPort
{
    ClosedPort(int family) : holder(platform::socket(family, SOCK_STREAM, 0))
    {
        Endpoint any = loopback(family);
        EXPECT_EQ(0, platform::bind(holder, any.sa(), any.length));
        address.length = sizeof(address.ss);
        EXPECT_EQ(0, platform::getsockname(holder, reinterpret_cast<sockaddr *>(&address.ss),
                                           &address.length));
    }
    // The port stays reserved only as long as this socket is open, so the ClosedPort must outlive
    // the connect aimed at it.
    Sock holder;
    Endpoint address;
};

// Returns the byte count the call reported, which the tests compare with the text's size to notice
// a partial send.
size_t sendText(SOCKET s, const std::string &text)
{
    // WSABUF has one writable pointer for both directions. Sending only reads through it, so
    // casting away const changes nothing in text.
    WSABUF buf = {static_cast<std::uint32_t>(text.size()), const_cast<char *>(text.data())};
    DWORD sent = 0;
    EXPECT_EQ(0, WSASend(s, &buf, 1, &sent, 0, nullptr, nullptr)) << GetLastError();
    return sent;
}

// Does a single receive, so the result can be shorter than max. An empty string means the peer has
// ended its sending side.
std::string receiveText(SOCKET s, size_t max)
{
    std::string data(max, '\0');
    WSABUF buf = {static_cast<std::uint32_t>(max), &data[0]};
    DWORD received = 0, flags = 0;
    EXPECT_EQ(0, WSARecv(s, &buf, 1, &received, &flags, nullptr, nullptr)) << GetLastError();
    data.resize(received);
    return data;
}

class WinsockSocketTest : public ::testing::TestWithParam<int>
{};

TEST_P(WinsockSocketTest, BlockingConnectAcceptAndTransfer)
{
    const int family = GetParam();
    Endpoint bound;
    Sock server(listener(family, &bound));
    Sock client(platform::socket(family, SOCK_STREAM, 0));
    // This can finish before accept is called, because the system completes the handshake for a
    // listening socket and queues the connection. That is why one thread can play both ends.
    ASSERT_EQ(0, platform::connect(client, bound.sa(), bound.length)) << GetLastError();

    sockaddr_storage remote = {};
    int remoteLength = sizeof(remote);
    Sock accepted(platform::accept(server, reinterpret_cast<sockaddr *>(&remote), &remoteLength));
    ASSERT_NE(INVALID_SOCKET, static_cast<SOCKET>(accepted));
    EXPECT_EQ(0u, GetLastError());

    // The accepted peer address is the client's own address.
    sockaddr_storage local = {};
    int localLength = sizeof(local);
    ASSERT_EQ(0, platform::getsockname(client, reinterpret_cast<sockaddr *>(&local), &localLength));
    // Equal lengths are required first, so that the byte comparison below covers the whole of both
    // addresses.
    ASSERT_EQ(localLength, remoteLength);
    EXPECT_EQ(0, memcmp(&local, &remote, localLength));
    sockaddr_storage peer = {};
    int peerLength = sizeof(peer);
    ASSERT_EQ(0, platform::getpeername(accepted, reinterpret_cast<sockaddr *>(&peer), &peerLength));
    EXPECT_EQ(0, memcmp(&local, &peer, localLength));

    EXPECT_EQ(5u, sendText(client, "hello"));
    EXPECT_EQ("hello", receiveText(accepted, 16));
    // Closes only the client's sending direction: the peer reads end of data, yet can still send
    // "bye" back.
    ASSERT_EQ(0, platform::shutdown(client, SD_SEND));
    EXPECT_EQ("", receiveText(accepted, 16)) << "end of data after the peer's shutdown";
    EXPECT_EQ(3u, sendText(accepted, "bye")) << "the other direction still works";
    EXPECT_EQ("bye", receiveText(client, 16));
}

TEST_P(WinsockSocketTest, BlockingConnectToClosedPortIsRefused)
{
    ClosedPort closed(GetParam());
    Sock client(platform::socket(GetParam(), SOCK_STREAM, 0));
    // The port is bound but does not listen, so the system itself turns the connection down and no
    // timeout is involved.
    EXPECT_EQ(SOCKET_ERROR, platform::connect(client, closed.address.sa(), closed.address.length));
    EXPECT_EQ(WSAECONNREFUSED, GetLastError());
}

TEST_P(WinsockSocketTest, EventSelectAccept)
{
    const int family = GetParam();
    Endpoint bound;
    Sock server(listener(family, &bound));
    Event event;
    ASSERT_EQ(0, WSAEventSelect(server, event, FD_ACCEPT));
    // Without the selection this call would block for good, as no client has connected yet.
    EXPECT_EQ(INVALID_SOCKET, platform::accept(server, nullptr, nullptr));
    EXPECT_EQ(WSAEWOULDBLOCK, GetLastError()) << "selection makes the socket non-blocking";
    EXPECT_FALSE(event.signalledWithin(0));

    // Several rounds show that the report is armed again once the waiting connection has been
    // accepted, and not given just once per selection.
    for (int round = 0; round < 3; ++round) {
        Sock client(platform::socket(family, SOCK_STREAM, 0));
        ASSERT_EQ(0, platform::connect(client, bound.sa(), bound.length));
        ASSERT_TRUE(event.signalledWithin(20000)) << "round " << round;
        WSANETWORKEVENTS events;
        ASSERT_EQ(0, WSAEnumNetworkEvents(server, event, &events));
        EXPECT_EQ(FD_ACCEPT, events.lNetworkEvents);
        EXPECT_EQ(0, events.iErrorCode[FD_ACCEPT_BIT]);
        EXPECT_FALSE(event.signalledWithin(0)) << "enumeration resets the event";
        // The connection is still waiting to be accepted here, yet it is not recorded a second
        // time. The null event means that only the record is read and cleared.
        ASSERT_EQ(0, WSAEnumNetworkEvents(server, nullptr, &events));
        EXPECT_EQ(0, events.lNetworkEvents) << "enumeration clears the record";
        Sock accepted(platform::accept(server, nullptr, nullptr));
        EXPECT_NE(INVALID_SOCKET, static_cast<SOCKET>(accepted));
        // Each round connects one client, so the queue must be empty again before the next round
        // starts.
        EXPECT_EQ(INVALID_SOCKET, platform::accept(server, nullptr, nullptr));
        EXPECT_EQ(WSAEWOULDBLOCK, GetLastError());
    }
}

TEST_P(WinsockSocketTest, EventSelectConnect)
{
    const int family = GetParam();
    Endpoint bound;
    Sock server(listener(family, &bound));
    Sock client(platform::socket(family, SOCK_STREAM, 0));
    Event event;
    ASSERT_EQ(0, WSAEventSelect(client, event, FD_CONNECT));
    // Nothing to report before a connect is issued (an unconnected socket reads as hung up).
    EXPECT_FALSE(event.signalledWithin(50));
    int rc = platform::connect(client, bound.sa(), bound.length);
    // A non-blocking connect on loopback may finish at once or still be under way. Both are
    // accepted, and FD_CONNECT has to be reported in either case.
    if (rc != 0) {
        EXPECT_EQ(WSAEWOULDBLOCK, GetLastError());
    }
    ASSERT_TRUE(event.signalledWithin(20000));
    WSANETWORKEVENTS events;
    ASSERT_EQ(0, WSAEnumNetworkEvents(client, event, &events));
    EXPECT_EQ(FD_CONNECT, events.lNetworkEvents);
    EXPECT_EQ(0, events.iErrorCode[FD_CONNECT_BIT]);
    sockaddr_storage peer;
    int peerLength = sizeof(peer);
    // A peer address exists only on a connected socket, so this confirms the reported success
    // independently of the event.
    EXPECT_EQ(0, platform::getpeername(client, reinterpret_cast<sockaddr *>(&peer), &peerLength));
}

TEST_P(WinsockSocketTest, EventSelectConnectRefused)
{
    ClosedPort closed(GetParam());
    Sock client(platform::socket(GetParam(), SOCK_STREAM, 0));
    Event event;
    ASSERT_EQ(0, WSAEventSelect(client, event, FD_CONNECT));
    int rc = platform::connect(client, closed.address.sa(), closed.address.length);
    if (rc == SOCKET_ERROR && GetLastError() == WSAECONNREFUSED)
        return;  // refused at once: nothing left to report
    // Anything other than an immediate refusal must be a connect in progress, otherwise the wait
    // below would have nothing to wait for.
    ASSERT_EQ(WSAEWOULDBLOCK, GetLastError());
    ASSERT_TRUE(event.signalledWithin(20000));
    WSANETWORKEVENTS events;
    ASSERT_EQ(0, WSAEnumNetworkEvents(client, event, &events));
    EXPECT_EQ(FD_CONNECT, events.lNetworkEvents);
    // The refusal arrives in the slot for FD_CONNECT, while the enumeration itself returns 0.
    EXPECT_EQ(static_cast<int>(WSAECONNREFUSED), events.iErrorCode[FD_CONNECT_BIT]);
}

TEST_P(WinsockSocketTest, EventSelectCloseReportsOnceWithTheCause)
{
    const int family = GetParam();
    // The first pass closes the connection in order and expects code 0, the second resets it and
    // expects WSAECONNRESET.
    for (bool reset : {false, true}) {
        Endpoint bound;
        Sock server(listener(family, &bound));
        Sock client(platform::socket(family, SOCK_STREAM, 0));
        ASSERT_EQ(0, platform::connect(client, bound.sa(), bound.length));
        // A bare handle, because the test closes it itself at a chosen point and a guard would
        // close it again.
        SOCKET peer = platform::accept(server, nullptr, nullptr);
        ASSERT_NE(INVALID_SOCKET, peer);
        Event event;
        ASSERT_EQ(0, WSAEventSelect(client, event, FD_CLOSE));
        // The client never reads this byte, so the close further down has to be reported while
        // data is still waiting.
        EXPECT_EQ(1u, sendText(peer, "x")) << "data alone is no close";
        EXPECT_FALSE(event.signalledWithin(50));
        if (reset) {
            // Lingering switched on with a time of zero makes closesocket drop the connection with
            // a reset instead of an orderly end.
            linger l = {1, 0};
            ASSERT_EQ(0, platform::setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l)));
        }
        closesocket(peer);
        ASSERT_TRUE(event.signalledWithin(20000)) << "reset " << reset;
        WSANETWORKEVENTS events;
        ASSERT_EQ(0, WSAEnumNetworkEvents(client, event, &events));
        EXPECT_EQ(FD_CLOSE, events.lNetworkEvents);
        EXPECT_EQ(reset ? static_cast<int>(WSAECONNRESET) : 0, events.iErrorCode[FD_CLOSE_BIT]);
        EXPECT_FALSE(event.signalledWithin(50)) << "a close is reported once";
    }
}

TEST_P(WinsockSocketTest, EndingTheSelectionStopsReports)
{
    const int family = GetParam();
    Endpoint bound;
    Sock server(listener(family, &bound));
    Event event;
    ASSERT_EQ(0, WSAEventSelect(server, event, FD_ACCEPT));
    // An empty mask ends the selection, although the same event is passed again.
    ASSERT_EQ(0, WSAEventSelect(server, event, 0));
    Sock client(platform::socket(family, SOCK_STREAM, 0));
    ASSERT_EQ(0, platform::connect(client, bound.sa(), bound.length));
    // That nothing is reported can only be seen by waiting a while after a connection that would
    // have signalled the event.
    EXPECT_FALSE(event.signalledWithin(100));
    // The socket stays non-blocking, and the connection is there to take.
    Sock accepted(platform::accept(server, nullptr, nullptr));
    EXPECT_NE(INVALID_SOCKET, static_cast<SOCKET>(accepted));
    EXPECT_EQ(INVALID_SOCKET, platform::accept(server, nullptr, nullptr));
    EXPECT_EQ(WSAEWOULDBLOCK, GetLastError());
}

// The generator replaces the numeric index in each test's name with the family. Names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Families, WinsockSocketTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param == AF_INET ? "IPv4" : "IPv6";
                         });

TEST(WinsockSocketOptionsTest, OptionsAndErrors)
{
    Sock s(platform::socket(AF_INET, SOCK_STREAM, 0));
    int type = 0;
    int length = sizeof(type);
    ASSERT_EQ(0, platform::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length));
    EXPECT_EQ(SOCK_STREAM, type);
    int one = 1;
    EXPECT_EQ(0, platform::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)));
    int value = 0;
    // Set again because the earlier getsockopt call may have changed it.
    length = sizeof(value);
    ASSERT_EQ(0, platform::getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &value, &length));
    // Any non-zero value counts as switched on, so the exact number is not compared.
    EXPECT_NE(0, value);
    SOCKET listening = s;
    // The option's value is a listening socket's handle. The socket passes its own here, since
    // only acceptance of the option is checked.
    EXPECT_EQ(0, platform::setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, &listening,
                                      sizeof(listening)));
    EXPECT_EQ(0, platform::setsockopt(s, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0));
    EXPECT_EQ(SOCKET_ERROR, platform::setsockopt(s, SOL_SOCKET, 0x7FFF, &one, sizeof(one)));
    EXPECT_EQ(WSAENOPROTOOPT, GetLastError());

    Event event;
    EXPECT_EQ(SOCKET_ERROR, WSAEventSelect(s, event, 0x01 /* FD_READ */));
    EXPECT_EQ(WSAEOPNOTSUPP, GetLastError());
    // A mask that is not empty needs an event to signal, so a null one is refused.
    EXPECT_EQ(SOCKET_ERROR, WSAEventSelect(s, nullptr, FD_CLOSE));
    EXPECT_EQ(WSAEINVAL, GetLastError());
}

TEST(WinsockSocketOptionsTest, SoErrorReadsAsAWindowsCode)
{
    ClosedPort closed(AF_INET);
    Sock client(platform::socket(AF_INET, SOCK_STREAM, 0));
    Event event;
    // With an empty mask the selection serves only to make the socket non-blocking, so the refusal
    // stays pending on the socket instead of being reported through the event.
    ASSERT_EQ(0, WSAEventSelect(client, event, 0));
    int rc = platform::connect(client, closed.address.sa(), closed.address.length);
    if (rc == SOCKET_ERROR && GetLastError() == WSAECONNREFUSED)
        GTEST_SKIP() << "refused at once: no pending error to read";
    ASSERT_EQ(WSAEWOULDBLOCK, GetLastError());
    int error = 0;
    // Bounded at about 30 s: a loaded machine may take long to report the refusal.
    for (int i = 0; i < 30000 && error == 0; ++i) {
        int length = sizeof(error);
        ASSERT_EQ(0, platform::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &length));
        if (!error)
            usleep(1000);
    }
    // The pending error must come back translated: on Linux the native number for a refused
    // connection is 111, while the Winsock code is 10061.
    EXPECT_EQ(static_cast<int>(WSAECONNREFUSED), error);
}

// Each failing call reports its own Winsock code, and a later success clears it.
TEST(WinsockSocketOptionsTest, FailedCallsSetTheirWinsockError)
{
    // Holds its port throughout, which makes the first bind below fail. That leaves s unbound and
    // unconnected for the rows after it.
    ClosedPort taken(AF_INET);
    Sock s(platform::socket(AF_INET, SOCK_STREAM, 0));
    Sock udp(platform::socket(AF_INET, SOCK_DGRAM, 0));
    // A valid handle of another kind, so the rows using it test the check of the handle's type.
    Event event;
    sockaddr_in sin = {};
    int length = sizeof(sin);
    int negative = -1;
    struct Outcome
    {
        int rc;
        DWORD error;
    };
    // Takes the last error right after the call that was just made.
    const auto outcome = [](int rc) { return Outcome{rc, GetLastError()}; };
    // Elements of a braced list are evaluated in order, so each row stores its error before the
    // next row's call replaces it. The checks can therefore wait for the loop.
    const struct Case
    {
        const char *what;
        DWORD expected;
        Outcome got;
    } cases[] = {
        {"bind to a port in use", WSAEADDRINUSE,
         outcome(platform::bind(s, taken.address.sa(), taken.address.length))},
        {"listen on a datagram socket", WSAEOPNOTSUPP, outcome(platform::listen(udp, 1))},
        {"shutdown unconnected", WSAENOTCONN, outcome(platform::shutdown(s, SD_BOTH))},
        {"getpeername unconnected", WSAENOTCONN,
         outcome(platform::getpeername(s, reinterpret_cast<sockaddr *>(&sin), &length))},
        {"getsockname without a buffer", WSAEFAULT,
         outcome(platform::getsockname(s, nullptr, &length))},
        {"getpeername without a length", WSAEFAULT,
         outcome(platform::getpeername(s, reinterpret_cast<sockaddr *>(&sin), nullptr))},
        {"getsockname negative length", WSAEFAULT,
         outcome(platform::getsockname(s, reinterpret_cast<sockaddr *>(&sin), &negative))},
        {"bind on no socket", WSAENOTSOCK,
         outcome(platform::bind(event, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)))},
        {"listen on no socket", WSAENOTSOCK, outcome(platform::listen(event, 1))},
        {"shutdown on no socket", WSAENOTSOCK, outcome(platform::shutdown(event, SD_BOTH))},
        {"setsockopt on no socket", WSAENOTSOCK,
         outcome(platform::setsockopt(event, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0))},
        {"getsockname on no socket", WSAENOTSOCK,
         outcome(platform::getsockname(event, reinterpret_cast<sockaddr *>(&sin), &length))},
        {"getpeername on no socket", WSAENOTSOCK,
         outcome(platform::getpeername(event, reinterpret_cast<sockaddr *>(&sin), &length))},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SOCKET_ERROR, c.got.rc) << c.what;
        EXPECT_EQ(c.expected, c.got.error) << c.what;
    }
    // The last failing row left WSAENOTSOCK behind, so reading ERROR_SUCCESS next shows that a
    // successful call resets the code.
    EXPECT_EQ(0, platform::setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
}

// Adds connect, accept and WSAEventSelect to the calls tried on an event handle. The rows keep
// only return values, so the error code is checked for accept alone.
TEST(WinsockSocketOptionsTest, CallsOnHandlesThatAreNoSocket)
{
    Event event;
    sockaddr_in sin = {};
    int length = sizeof(sin);
    struct Case
    {
        const char *what;
        int rc;
    } cases[] = {
        {"bind", platform::bind(event, reinterpret_cast<sockaddr *>(&sin), sizeof(sin))},
        {"listen", platform::listen(event, 1)},
        {"connect", platform::connect(event, reinterpret_cast<sockaddr *>(&sin), sizeof(sin))},
        {"shutdown", platform::shutdown(event, SD_BOTH)},
        {"getsockname", platform::getsockname(event, reinterpret_cast<sockaddr *>(&sin), &length)},
        {"WSAEventSelect", WSAEventSelect(event, event, FD_CLOSE)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SOCKET_ERROR, c.rc) << c.what;
    EXPECT_EQ(INVALID_SOCKET, platform::accept(event, nullptr, nullptr));
    EXPECT_EQ(WSAENOTSOCK, GetLastError());
    EXPECT_EQ(INVALID_SOCKET, platform::socket(AF_INET, SOCK_STREAM, 12345));
    // Some error must be set for the unknown protocol, but no particular code is required.
    EXPECT_NE(0u, GetLastError());
}

}  // namespace
