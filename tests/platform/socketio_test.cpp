// Overlapped socket calls over real loopback TCP connections.
#include "platform/io_util.h"
#include "platform/socketio.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform;
using testio::Handle;
using testio::Packet;

namespace {

// Fixture with one connected TCP pair, both ends bound to the same completion port. Packets of
// client operations come with key 1 and those of server operations with key 2, which lets a test
// tell which end a packet belongs to.
class SocketIoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal assertion inside a helper leaves that helper alone, so the wrapper is needed to
        // stop here as well. The same holds wherever the tests wrap a helper this way.
        ASSERT_NO_FATAL_FAILURE(testio::pairOnNewPort(testio::tcpPair(), client, server, port));
    }

    // Starts a receive on the server end that parks: the client has sent nothing yet.
    void parkReceive(WSABUF &in, OVERLAPPED &r)
    {
        // The record and the buffer belong to the caller and must outlive the pending receive,
        // that is, stay in place until its packet has been taken from the port.
        r = testio::newOverlapped();
        DWORD n = 0, flags = 0;
        // SOCKET_ERROR together with ERROR_IO_PENDING means that the operation was started and
        // will report through the port. Another error code would mean that no packet is coming.
        ASSERT_EQ(SOCKET_ERROR, WSARecv(server, &in, 1, &n, &flags, &r, nullptr));
        ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    }

    // Parks a receive on the server end, closes the client and takes the receive's packet.
    void receiveAcrossClose(Packet &p)
    {
        // The buffer and the record are locals, which works because the packet is taken before the
        // function returns. Afterwards p.overlapped points to a record that is gone, so callers
        // look at the status and the byte count.
        char buffer[4];
        WSABUF in = {sizeof buffer, buffer};
        OVERLAPPED r;
        ASSERT_NO_FATAL_FAILURE(parkReceive(in, r));
        // Closing after the receive has parked makes the end of the stream reach a waiting
        // operation instead of one that finds it at the call.
        client.reset();
        p = testio::dequeue(port, 30000);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(&r, p.overlapped);
    }

    Handle client, server, port;
};

// The port stays 0 from the memset, so the kernel picks a free one and tests running side by side
// do not collide. ConnectEx needs a socket that was bound like this beforehand.
void bindLoopback(HANDLE socket)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(handleFd(socket), reinterpret_cast<sockaddr *>(&a), sizeof a));
}

// A listening loopback socket whose completions come to a new port with that key.
void listenOnNewPort(ULONG_PTR key, sockaddr_in &address, Handle &listener, Handle &port)
{
    listener = testio::tcpListener(&address);
    port = testio::newPort();
    // Binding to an existing port returns that port's handle, so comparing with it checks that the
    // association worked.
    ASSERT_EQ(port.get(), CreateIoCompletionPort(listener, port, key, 0));
}

// Reads back the address the kernel gave the socket, which is how a test learns the port number
// chosen for a bind to port 0.
sockaddr_in localAddress(int fd)
{
    sockaddr_in a;
    socklen_t len = sizeof a;
    std::memset(&a, 0, sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return a;
}

}  // namespace

TEST_F(SocketIoTest, ReceiveParksUntilTheSendArrives)
{
    char buffer[16];
    WSABUF in = {sizeof buffer, buffer};
    OVERLAPPED r;
    ASSERT_NO_FATAL_FAILURE(parkReceive(in, r));

    char text[] = "hello";
    WSABUF out = {5, text};
    OVERLAPPED s = testio::newOverlapped();
    DWORD n = 0;
    // The send finishes at once and returns its count, yet it still queues a packet, because
    // skipping packets on success was not asked for. Together with the parked receive that makes
    // two packets to collect.
    ASSERT_EQ(0, WSASend(client, &out, 1, &n, 0, &s, nullptr));
    EXPECT_EQ(5u, n);

    // The two packets may come in either order, so they are filed by the address of their
    // OVERLAPPED and checked afterwards.
    std::map<OVERLAPPED *, Packet> got;
    for (int i = 0; i < 2; ++i) {
        Packet p = testio::dequeue(port, 30000);
        ASSERT_TRUE(p.ok) << p.error;
        got[p.overlapped] = p;
    }
    EXPECT_EQ(1u, got[&s].key);
    EXPECT_EQ(5u, got[&s].bytes);
    EXPECT_EQ(2u, got[&r].key);
    EXPECT_EQ(5u, got[&r].bytes);
    EXPECT_EQ(0u, got[&r].status);
    EXPECT_EQ("hello", std::string(buffer, 5));
    EXPECT_FALSE(testio::dequeue(port, 10).ok);
}

// Without an OVERLAPPED the calls give their results directly. The empty buffer in the middle must
// add nothing and must not end the gathering early: 3 + 0 + 5 = 8 bytes.
TEST_F(SocketIoTest, ScatterAndGather)
{
    char a[] = "abc", b[] = "", c[] = "defgh";
    WSABUF out[3] = {{3, a}, {0, b}, {5, c}};
    DWORD n = 0;
    ASSERT_EQ(0, WSASend(client, out, 3, &n, 0, nullptr, nullptr));
    ASSERT_EQ(8u, n);

    char x[2], y[10];
    WSABUF in[2] = {{2, x}, {10, y}};
    DWORD flags = 0, got = 0;
    std::string all;
    // TCP keeps no message borders, so the 8 bytes may take several receives. The first buffer is
    // filled before the second: with got = 8, x holds "ab" and y holds "cdefgh"; with got = 1,
    // just x[0] is valid.
    while (all.size() < 8) {
        ASSERT_EQ(0, WSARecv(server, in, 2, &got, &flags, nullptr, nullptr));
        ASSERT_GT(got, 0u);
        all += std::string(x, got < 2 ? got : 2);
        if (got > 2)
            all += std::string(y, got - 2);
    }
    EXPECT_EQ("abcdefgh", all);
}

TEST_F(SocketIoTest, SkipOnSuccessReturnsWithoutAPacket)
{
    ASSERT_TRUE(SetFileCompletionNotificationModes(server, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
    ASSERT_EQ(3, ::send(handleFd(client), "xyz", 3, 0));
    char buffer[8];
    WSABUF in = {sizeof buffer, buffer};
    DWORD n = 0, flags = 0;
    OVERLAPPED r = testio::newOverlapped();
    // Loopback delivery is immediate, but be patient on a loaded machine.
    int rc = WSARecv(server, &in, 1, &n, &flags, &r, nullptr);
    // Both outcomes are allowed. If the bytes had not arrived yet, the receive parks and brings a
    // packet even in skip mode, and the count comes from that packet. If it succeeded at once, the
    // port must stay empty.
    if (rc == SOCKET_ERROR) {
        ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
        // Parked: completes through the port as usual.
        Packet p = testio::dequeue(port, 30000);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(&r, p.overlapped);
        n = p.bytes;
    } else {
        EXPECT_FALSE(testio::dequeue(port, 0).ok) << "no packet after an immediate success";
    }
    EXPECT_EQ(3u, n);
    EXPECT_EQ("xyz", std::string(buffer, n));
}

// An orderly close is no error: the receive completes with status 0 and no bytes. A reset, by
// contrast, shows as WSAECONNRESET in the status.
TEST_F(SocketIoTest, PeerCloseCompletesAParkedReceiveWithZeroBytes)
{
    Packet p;
    ASSERT_NO_FATAL_FAILURE(receiveAcrossClose(p));
    EXPECT_EQ(0u, p.status);
    EXPECT_EQ(0u, p.bytes);
}

// The data and the close can reach the server together, so one wake-up of the parked receive may
// stand for both. Taking the data must not swallow the end, which a later receive still has to
// report.
TEST_F(SocketIoTest, EndOfStreamArrivingWithTheLastBytesIsStillReported)
{
    char buffer[64];
    WSABUF in = {sizeof buffer, buffer};
    OVERLAPPED r;
    ASSERT_NO_FATAL_FAILURE(parkReceive(in, r));
    ASSERT_EQ(4, ::send(handleFd(client), "last", 4, 0));
    client.reset();
    DWORD n = 0, flags = 0;
    std::string got;
    // The data may come in one or more pieces; then the end must be reported (0 bytes).
    for (int i = 0; i < 10; ++i) {
        // Four bytes arrive in at most four pieces, so with the empty packet at the end five turns
        // are enough, and ten leave room.
        Packet p = testio::dequeue(port, 30000);
        ASSERT_TRUE(p.ok) << "the end of the stream was never reported";
        ASSERT_EQ(0u, p.status);
        if (p.bytes == 0)
            break;
        // Taken out before the next receive starts, since that one writes into the same buffer.
        // The record may be reused as well, because its packet has come.
        got.append(buffer, p.bytes);
        r = testio::newOverlapped();
        int rc = WSARecv(server, &in, 1, &n, &flags, &r, nullptr);
        if (rc == 0) {
            // Completed at once: its packet is next in the queue.
            continue;
        }
        ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    }
    EXPECT_EQ("last", got);
}

TEST_F(SocketIoTest, ResetPeerFailsTheReceiveWithConnectionReset)
{
    // An abortive close (linger 0) sends a reset.
    struct linger l = {1, 0};
    ASSERT_EQ(0, ::setsockopt(handleFd(client), SOL_SOCKET, SO_LINGER, &l, sizeof l));
    ASSERT_EQ(1, ::send(handleFd(server), "u", 1, 0));  // unread data also forces a reset
    Packet p;
    ASSERT_NO_FATAL_FAILURE(receiveAcrossClose(p));
    // The packet itself was taken normally, so p.ok is true here too. How the operation ended is
    // told by the status alone, and a caller has to look at both.
    EXPECT_EQ(WSAECONNRESET, p.status);
}

TEST_F(SocketIoTest, SendAfterShutdownIsTheShutdownError)
{
    // Shuts the client's own sending direction, so the failure is known during the call and comes
    // back from WSASend instead of through the port.
    ASSERT_EQ(0, ::shutdown(handleFd(client), SHUT_WR));
    char text[] = "late";
    WSABUF out = {4, text};
    DWORD n = 0;
    OVERLAPPED s = testio::newOverlapped();
    EXPECT_EQ(SOCKET_ERROR, WSASend(client, &out, 1, &n, 0, &s, nullptr));
    EXPECT_EQ(WSAESHUTDOWN, GetLastError());
    EXPECT_FALSE(testio::dequeue(port, 0).ok) << "an immediate failure queues nothing";
}

// One record serves all the calls because none of them may start an operation. The empty port at
// the end confirms that no refusal left a packet behind.
TEST_F(SocketIoTest, RefusedArguments)
{
    char buffer[4];
    WSABUF in = {sizeof buffer, buffer};
    DWORD n = 0, flags = 0;
    OVERLAPPED r = testio::newOverlapped();
    // Any non-null pointer will do as a completion routine here, since the call has to be refused
    // before anything could be run.
    int dummyRoutine = 0;
    EXPECT_EQ(SOCKET_ERROR, WSARecv(server, &in, 1, &n, &flags, &r, &dummyRoutine));
    EXPECT_EQ(WSAEOPNOTSUPP, GetLastError());
    flags = WSA_MSG_WAITALL;
    EXPECT_EQ(SOCKET_ERROR, WSARecv(server, &in, 1, &n, &flags, &r, nullptr));
    EXPECT_EQ(WSAEOPNOTSUPP, GetLastError());
    // The flags argument is read and written by the call, so a null pointer is an error of its own
    // and not the same as flags of 0.
    EXPECT_EQ(SOCKET_ERROR, WSARecv(server, &in, 1, &n, nullptr, &r, nullptr));
    EXPECT_EQ(WSAEFAULT, GetLastError());
    EXPECT_EQ(SOCKET_ERROR, WSASend(client, &in, 1, &n, WSA_MSG_PEEK, &r, nullptr));
    EXPECT_EQ(WSAEOPNOTSUPP, GetLastError());

    // Socket calls on something that is not a socket.
    auto pipe = testio::pipePair();
    // Cleared so that the next call fails because of its handle and not because of the flag left
    // from above.
    flags = 0;
    EXPECT_EQ(SOCKET_ERROR, WSARecv(pipe.first, &in, 1, &n, &flags, &r, nullptr));
    EXPECT_EQ(WSAENOTSOCK, GetLastError());
    EXPECT_FALSE(testio::dequeue(port, 0).ok);
}

TEST_F(SocketIoTest, PeekLeavesTheDataAndZeroLengthReceiveWaits)
{
    // A receive with no room is a way to wait for data: it parks while nothing is there and
    // completes with 0 bytes once something arrives, without taking any of it. Here 0 bytes
    // therefore does not mean the end of the stream.
    OVERLAPPED z = testio::newOverlapped();
    WSABUF empty = {0, nullptr};
    DWORD n = 0, flags = 0;
    ASSERT_EQ(SOCKET_ERROR, WSARecv(server, &empty, 1, &n, &flags, &z, nullptr));
    ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    ASSERT_EQ(2, ::send(handleFd(client), "pk", 2, 0));
    Packet p = testio::dequeue(port, 30000);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(&z, p.overlapped);
    EXPECT_EQ(0u, p.bytes);

    char buffer[4];
    WSABUF in = {sizeof buffer, buffer};
    // Peeking returns the two bytes but leaves them queued, so the plain receive below gets the
    // same "pk" again. The flags come back as 0, so a caller that wants to peek twice must set the
    // flag again.
    flags = WSA_MSG_PEEK;
    ASSERT_EQ(0, WSARecv(server, &in, 1, &n, &flags, nullptr, nullptr));
    EXPECT_EQ(2u, n);
    EXPECT_EQ(0u, flags);
    flags = 0;
    ASSERT_EQ(0, WSARecv(server, &in, 1, &n, &flags, nullptr, nullptr));
    EXPECT_EQ("pk", std::string(buffer, n));
}

TEST_F(SocketIoTest, FullSendBufferParksTheSend)
{
    // Up to 256 sends of 1 MiB are offered, 256 MiB in all, which is meant to be far more than the
    // socket buffers take. The sends can share one chunk because the content is not checked.
    std::vector<char> chunk(1 << 20, 's');
    WSABUF out = {std::uint32_t(chunk.size()), chunk.data()};
    // Sized up front so that the records do not move: the port reports them by address and parked
    // points at one of them.
    std::vector<OVERLAPPED> sends(256);
    OVERLAPPED *parked = nullptr;
    // Send until the socket's buffers are full and a send parks.
    for (OVERLAPPED &s : sends) {
        s = testio::newOverlapped();
        DWORD n = 0;
        // The packet of an immediate success is already queued when the call returns, hence the
        // timeout of 0. It is compared with n and not with the chunk size, because a send may take
        // just a part of the chunk.
        if (WSASend(client, &out, 1, &n, 0, &s, nullptr) == 0) {
            Packet p = testio::dequeue(port, 0);
            ASSERT_TRUE(p.ok);
            ASSERT_EQ(&s, p.overlapped);
            ASSERT_EQ(n, p.bytes);
            continue;
        }
        ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
        parked = &s;
        break;
    }
    ASSERT_NE(nullptr, parked) << "send buffer never filled";
    EXPECT_FALSE(testio::dequeue(port, 10).ok) << "nobody reads yet";

    std::atomic<bool> stop{false};
    // Reads without blocking so that it notices the stop flag. A blocking recv could sleep on
    // after the sender had gone quiet, and the join below would hang.
    std::thread reader([&] {
        std::vector<char> buffer(1 << 16);
        while (!stop.load()) {
            if (::recv(handleFd(server), buffer.data(), buffer.size(), MSG_DONTWAIT) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    Packet p = testio::dequeue(port, 30000);
    stop = true;
    // Joined before the assertions, because a fatal one returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    reader.join();
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(parked, p.overlapped);
    EXPECT_EQ(0u, p.status);
    // A parked send may also complete with a part of its chunk, so no exact count is expected.
    EXPECT_GT(p.bytes, 0u);
}

// ------------------------------------------------------------------------------------------------
// Connect and accept

TEST(ConnectAcceptTest, ConnectExRequiresABoundSocketAndAnOverlapped)
{
    // Goes through the refusals one after the other on the same socket and record: no bind, no
    // OVERLAPPED, and data to be sent along with the connect.
    sockaddr_in target;
    Handle listener = testio::tcpListener(&target);
    Handle port = testio::newPort();
    Handle s = testio::tcpSocket();
    ASSERT_EQ(port.get(), CreateIoCompletionPort(s, port, 0, 0));
    OVERLAPPED o = testio::newOverlapped();
    EXPECT_FALSE(ConnectEx(s, reinterpret_cast<sockaddr *>(&target), sizeof target, nullptr, 0,
                           nullptr, &o));
    EXPECT_EQ(WSAEINVAL, GetLastError());
    // Bound from here on, so the next WSAEINVAL is due to the missing OVERLAPPED and not to the
    // missing bind.
    bindLoopback(s);
    EXPECT_FALSE(ConnectEx(s, reinterpret_cast<sockaddr *>(&target), sizeof target, nullptr, 0,
                           nullptr, nullptr));
    EXPECT_EQ(WSAEINVAL, GetLastError());
    char data[] = "x";
    EXPECT_FALSE(
        ConnectEx(s, reinterpret_cast<sockaddr *>(&target), sizeof target, data, 1, nullptr, &o));
    EXPECT_EQ(WSAEOPNOTSUPP, GetLastError());
    EXPECT_FALSE(testio::dequeue(port, 0).ok);
}

TEST(ConnectAcceptTest, ConnectExAndAcceptExMeetAndCarryAddresses)
{
    sockaddr_in listenAddress;
    Handle listener, port;
    ASSERT_NO_FATAL_FAILURE(listenOnNewPort(10, listenAddress, listener, port));

    // The accept target is bound to the port before the accept: it must keep working after
    // its descriptor was replaced by the accepted one.
    Handle target = testio::tcpSocket();
    int targetFd = handleFd(target);
    ASSERT_EQ(port.get(), CreateIoCompletionPort(target, port, 11, 0));
    // AcceptEx wants 16 bytes more than the largest address for each of the two areas. On Linux
    // that is 128 + 16 = 144 each, 288 in all.
    alignas(8) unsigned char addresses[2 * (sizeof(sockaddr_storage) + 16)];
    OVERLAPPED a = testio::newOverlapped();
    DWORD received = 7;
    // Nobody has connected yet, so the accept has to park.
    ASSERT_FALSE(AcceptEx(listener, target, addresses, 0, sizeof(sockaddr_storage) + 16,
                          sizeof(sockaddr_storage) + 16, &received, &a));
    ASSERT_EQ(ERROR_IO_PENDING, GetLastError());

    Handle client = testio::tcpSocket();
    bindLoopback(client);
    ASSERT_EQ(port.get(), CreateIoCompletionPort(client, port, 12, 0));
    OVERLAPPED c = testio::newOverlapped();
    // A loopback connect may finish during the call or later. Either way it leaves a packet, so
    // two packets are expected below without telling the cases apart.
    BOOL connected = ConnectEx(client, reinterpret_cast<sockaddr *>(&listenAddress),
                               sizeof listenAddress, nullptr, 0, nullptr, &c);
    if (!connected) {
        ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    }

    std::map<OVERLAPPED *, Packet> got;
    for (int i = 0; i < 2; ++i) {
        Packet p = testio::dequeue(port, 30000);
        ASSERT_TRUE(p.ok) << p.error;
        got[p.overlapped] = p;
    }
    ASSERT_EQ(1u, got.count(&a));
    ASSERT_EQ(1u, got.count(&c));
    EXPECT_EQ(0u, got[&a].status);
    // The accept is an operation of the listener, so its packet carries the listener's key 10 and
    // not the key 11 of the target socket.
    EXPECT_EQ(10u, got[&a].key);
    EXPECT_EQ(0u, got[&c].status);
    EXPECT_EQ(12u, got[&c].key);

    EXPECT_EQ(targetFd, handleFd(target)) << "the accepted connection keeps the descriptor number";
    sockaddr *local = nullptr, *remote = nullptr;
    int localSize = 0, remoteSize = 0;
    // The three lengths must be those given to AcceptEx, since the positions of the two addresses
    // in the buffer follow from them.
    GetAcceptExSockaddrs(addresses, 0, sizeof(sockaddr_storage) + 16, sizeof(sockaddr_storage) + 16,
                         &local, &localSize, &remote, &remoteSize);
    ASSERT_NE(nullptr, local);
    ASSERT_NE(nullptr, remote);
    ASSERT_EQ(int(sizeof(sockaddr_in)), localSize);
    ASSERT_EQ(int(sizeof(sockaddr_in)), remoteSize);
    sockaddr_in clientAddress = localAddress(handleFd(client));
    // Here l is the accepted side, which shares the listener's port, and r is the peer, whose port
    // was picked when the client was bound.
    sockaddr_in l, r;
    std::memcpy(&l, local, sizeof l);
    std::memcpy(&r, remote, sizeof r);
    EXPECT_EQ(listenAddress.sin_port, l.sin_port);
    EXPECT_EQ(clientAddress.sin_port, r.sin_port);
    EXPECT_EQ(clientAddress.sin_addr.s_addr, r.sin_addr.s_addr);

    // Data flows both ways over the new connection, through the port.
    char text[] = "over";
    WSABUF out = {4, text};
    DWORD n = 0, flags = 0;
    char buffer[8];
    WSABUF in = {sizeof buffer, buffer};
    OVERLAPPED rr = testio::newOverlapped(), ss = testio::newOverlapped();
    int rc = WSARecv(target, &in, 1, &n, &flags, &rr, nullptr);
    ASSERT_TRUE(rc == 0 || GetLastError() == ERROR_IO_PENDING);
    ASSERT_EQ(0, WSASend(client, &out, 1, &n, 0, &ss, nullptr));
    // The records of the accept and the connect are done; emptying the map keeps their packets
    // apart from those of the data transfer.
    got.clear();
    for (int i = 0; i < 2; ++i) {
        Packet p = testio::dequeue(port, 30000);
        ASSERT_TRUE(p.ok) << p.error;
        got[p.overlapped] = p;
    }
    // Key 11 was given to the target before the accept, so seeing it here shows that the binding
    // to the port outlived the replaced descriptor.
    EXPECT_EQ(11u, got[&rr].key);
    EXPECT_EQ(4u, got[&rr].bytes);
    EXPECT_EQ("over", std::string(buffer, 4));
}

TEST(ConnectAcceptTest, AcceptIntoAnUnboundTargetThenBindIt)
{
    sockaddr_in listenAddress;
    Handle listener, port;
    ASSERT_NO_FATAL_FAILURE(listenOnNewPort(0, listenAddress, listener, port));
    // The connection is made before any accept, which works because the kernel completes the
    // handshake for a listening socket by itself. AcceptEx may then succeed at once, so both
    // outcomes are handled below.
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(
        0, ::connect(client, reinterpret_cast<sockaddr *>(&listenAddress), sizeof listenAddress));

    Handle target = testio::tcpSocket();
    // The smallest areas that hold an IPv4 address: 16 bytes of sockaddr_in and 16 more give 32
    // each.
    alignas(8) unsigned char addresses[2 * 32];
    OVERLAPPED a = testio::newOverlapped();
    BOOL ok = AcceptEx(listener, target, addresses, 0, 32, 32, nullptr, &a);
    if (!ok) {
        ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
        Packet p = testio::dequeue(port, 30000);
        ASSERT_TRUE(p.ok);
        ASSERT_EQ(&a, p.overlapped);
        ASSERT_EQ(0u, p.status);
    } else {
        // An immediate success has queued its packet on the listener's port by now, so there is
        // nothing to wait for.
        Packet p = testio::dequeue(port, 0);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(&a, p.overlapped);
    }
    // The target joins the port after the accept, so the association must be made with the
    // accepted connection. The receive below proves it by coming back with key 5.
    ASSERT_EQ(port.get(), CreateIoCompletionPort(target, port, 5, 0));
    ASSERT_EQ(3, ::send(client, "abc", 3, 0));
    char buffer[4];
    WSABUF in = {sizeof buffer, buffer};
    DWORD n = 0, flags = 0;
    OVERLAPPED r = testio::newOverlapped();
    // Finished at once or parked, the receive leaves one packet, so a single dequeue serves both
    // cases.
    if (WSARecv(target, &in, 1, &n, &flags, &r, nullptr) != 0) {
        ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    }
    Packet p = testio::dequeue(port, 30000);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(5u, p.key);
    EXPECT_EQ(3u, p.bytes);
    ::close(client);
}

TEST(ConnectAcceptTest, AcceptExArgumentChecks)
{
    sockaddr_in listenAddress;
    Handle listener = testio::tcpListener(&listenAddress);
    Handle target = testio::tcpSocket();
    auto pipe = testio::pipePair();
    unsigned char addresses[2 * (sizeof(sockaddr_storage) + 16)];
    const DWORD big = sizeof(sockaddr_storage) + 16;
    OVERLAPPED a = testio::newOverlapped();

    // Each case spoils one argument and keeps the others valid, so the error code belongs to that
    // argument. The two sizes that are too small, 16 and 31, both lie below the 32 bytes an IPv4
    // address needs. No case starts an operation, which is why they can share one record.
    struct Case
    {
        const char *name;
        HANDLE listen, accept;
        DWORD receive, local, remote;
        bool withOverlapped;
        DWORD error;
    } cases[] = {
        {"accept handle is a pipe", listener, pipe.first, 0, big, big, true, WSAENOTSOCK},
        {"listen handle is a pipe", pipe.first, target, 0, big, big, true, WSAENOTSOCK},
        {"same socket twice", listener, listener, 0, big, big, true, WSAEINVAL},
        {"no overlapped", listener, target, 0, big, big, false, WSAEINVAL},
        {"receive data", listener, target, 16, big, big, true, WSAEOPNOTSUPP},
        {"local area too small", listener, target, 0, 16, big, true, WSAEFAULT},
        {"remote area too small", listener, target, 0, big, 31, true, WSAEFAULT},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(AcceptEx(c.listen, c.accept, addresses, c.receive, c.local, c.remote, nullptr,
                              c.withOverlapped ? &a : nullptr))
            << c.name;
        EXPECT_EQ(c.error, GetLastError()) << c.name;
    }
}

TEST(ConnectAcceptTest, RefusedConnectReportsConnectionRefused)
{
    // A bound socket that does not listen refuses connections to its port.
    Handle closedPort = testio::tcpSocket();
    // The socket stays open for the whole test, so its port cannot pass to another program that
    // might be listening.
    bindLoopback(closedPort);
    sockaddr_in target = localAddress(handleFd(closedPort));

    Handle port = testio::newPort();
    Handle s = testio::tcpSocket();
    bindLoopback(s);
    ASSERT_EQ(port.get(), CreateIoCompletionPort(s, port, 0, 0));
    OVERLAPPED c = testio::newOverlapped();
    // Has no start value because each path to the check below sets it: the refusal is told either
    // by the call itself or later by the packet's status, and an unexpected success leaves through
    // FAIL.
    DWORD error;
    if (ConnectEx(s, reinterpret_cast<sockaddr *>(&target), sizeof target, nullptr, 0, nullptr,
                  &c)) {
        FAIL() << "connect to a closed port succeeded";
    } else if (GetLastError() == ERROR_IO_PENDING) {
        Packet p = testio::dequeue(port, 30000);
        ASSERT_TRUE(p.ok);
        ASSERT_EQ(&c, p.overlapped);
        error = p.status;
    } else {
        error = GetLastError();
    }
    EXPECT_EQ(WSAECONNREFUSED, error);
}

TEST(ConnectAcceptTest, CancelledAcceptLeavesTheConnectionForTheNextAccept)
{
    sockaddr_in listenAddress;
    Handle listener, port;
    ASSERT_NO_FATAL_FAILURE(listenOnNewPort(0, listenAddress, listener, port));
    Handle target = testio::tcpSocket();
    alignas(8) unsigned char addresses[64];
    OVERLAPPED a = testio::newOverlapped();
    ASSERT_FALSE(AcceptEx(listener, target, addresses, 0, 32, 32, nullptr, &a));
    ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    // The cancel names the listener, where the accept is waiting, and the record of that accept. A
    // cancelled operation still delivers its packet, so the record is free for reuse only after
    // the dequeue below.
    ASSERT_TRUE(CancelIoEx(listener, &a));
    Packet p = testio::dequeue(port, 30000);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, p.status);

    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(
        0, ::connect(client, reinterpret_cast<sockaddr *>(&listenAddress), sizeof listenAddress));
    // The same target and address area are used again, so the cancelled accept must have left the
    // target usable. If it had stayed registered it could have taken the connection, and this
    // accept would wait in vain.
    OVERLAPPED again = testio::newOverlapped();
    if (!AcceptEx(listener, target, addresses, 0, 32, 32, nullptr, &again)) {
        ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    }
    p = testio::dequeue(port, 30000);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(&again, p.overlapped);
    EXPECT_EQ(0u, p.status);
    ::close(client);
}

// Two threads serve one port while many connections play ping-pong through it: every operation
// completes exactly once and every byte arrives, whichever thread sees the readiness.
TEST(SocketStressTest, PingPongOverManyConnectionsWithTwoWaiters)
{
    constexpr int kPairs = 40;
    constexpr int kRounds = 200;
    Handle port = testio::newPort();
    // Both ends of a connection with one record for each operation of a round. bufA[0] holds the
    // byte that a sends and bufA[1] receives the echo, so the two never overlap. The pairs live on
    // the heap, which keeps the records' addresses fixed while operations use them.
    struct Pair
    {
        Handle a, b;
        OVERLAPPED recvA, recvB, sendA, sendB;
        char bufA[8], bufB[8];
        // Needs no atomic: it is changed by the thread that counts the fourth packet of a round,
        // and the next round starts after that.
        int rounds = 0;
        std::atomic<int> completions{0};
        // Packets of the current round; an OVERLAPPED is reused only after its packet came.
        std::atomic<int> roundPackets{0};
    };
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < kPairs; ++i) {
        auto p = std::make_unique<Pair>();
        auto tcp = testio::tcpPair();
        p->a = std::move(tcp.first);
        p->b = std::move(tcp.second);
        // The ends of pair i get the keys 2i and 2i + 1, so half the key, rounded down, is the
        // pair's index: keys 6 and 7 both lead to pair 3.
        ASSERT_EQ(port.get(), CreateIoCompletionPort(p->a, port, ULONG_PTR(i * 2), 0));
        ASSERT_EQ(port.get(), CreateIoCompletionPort(p->b, port, ULONG_PTR(i * 2 + 1), 0));
        pairs.push_back(std::move(p));
    }
    auto recv = [](HANDLE h, char *buf, OVERLAPPED *o) {
        *o = testio::newOverlapped();
        WSABUF in = {1, buf};
        DWORD n = 0, flags = 0;
        if (WSARecv(h, &in, 1, &n, &flags, o, nullptr) != 0 && GetLastError() != ERROR_IO_PENDING)
            ADD_FAILURE() << "WSARecv " << GetLastError();
    };
    auto send = [](HANDLE h, char *buf, OVERLAPPED *o) {
        *o = testio::newOverlapped();
        WSABUF out = {1, buf};
        DWORD n = 0;
        if (WSASend(h, &out, 1, &n, 0, o, nullptr) != 0 && GetLastError() != ERROR_IO_PENDING)
            ADD_FAILURE() << "WSASend " << GetLastError();
    };
    std::atomic<int> finished{0};
    std::atomic<long> packets{0};
    // 40 pairs times 200 rounds times 4 packets make 32000.
    const long expected = long(kPairs) * kRounds * 4;
    // With a lost packet the count would never be reached; the deadline turns that hang into wrong
    // totals at the end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // One round of a pair: b waits for a byte; a sends it; b echoes it back; a receives it.
    // The next round starts when all four packets of this one are in.
    auto startRound = [&](Pair &p) {
        // Both receives are started before the send, since the send sets the round moving: from
        // then on the other thread may already be handling this pair's packets. Nothing after it
        // may touch the pair.
        recv(p.b, p.bufB, &p.recvB);
        recv(p.a, p.bufA + 1, &p.recvA);
        send(p.a, p.bufA, &p.sendA);
    };
    for (auto &p : pairs) {
        p->bufA[0] = 'p';
        startRound(*p);
    }
    auto serve = [&] {
        OVERLAPPED_ENTRY entries[16];
        while (packets.load() < expected && std::chrono::steady_clock::now() < deadline) {
            DWORD removed = 0;
            // Waits at most 100 ms, so that a thread without packets looks at the total and the
            // deadline again. Otherwise it could sleep on after the other thread had taken the
            // last packet.
            if (!GetQueuedCompletionStatusEx(port, entries, 16, &removed, 100, 0)) {
                if (GetLastError() != WAIT_TIMEOUT)
                    ADD_FAILURE() << "dequeue " << GetLastError();
                continue;
            }
            for (DWORD e = 0; e < removed; ++e) {
                ++packets;
                Pair &p = *pairs[entries[e].lpCompletionKey / 2];
                OVERLAPPED *o = entries[e].lpOverlapped;
                // The entry holds an NTSTATUS, which has to be converted before it can be compared
                // with the error codes used elsewhere.
                DWORD status = RtlNtStatusToDosError(NTSTATUS(entries[e].Internal));
                if (status != 0) {
                    ADD_FAILURE() << "operation failed " << status;
                    continue;
                }
                ++p.completions;
                if (o == &p.recvB) {
                    // Echo back what came.
                    send(p.b, p.bufB, &p.sendB);
                } else if (o == &p.recvA) {
                    if (p.bufA[1] != 'p')
                        ADD_FAILURE() << "wrong byte";
                }
                // fetch_add returns the old value, so exactly one thread sees 3 + 1 == 4 even if
                // two packets of the pair are handled at the same time, and that thread alone
                // moves the pair on.
                if (p.roundPackets.fetch_add(1) + 1 == 4) {
                    // Reset before startRound, because packets of the new round may be counted by
                    // the other thread as soon as its operations run.
                    p.roundPackets = 0;
                    if (++p.rounds == kRounds)
                        ++finished;
                    else
                        startRound(p);
                }
            }
        }
    };
    std::thread t1(serve), t2(serve);
    t1.join();
    t2.join();
    EXPECT_EQ(kPairs, finished.load());
    for (auto &p : pairs) {
        EXPECT_EQ(kRounds, p->rounds);
        // Four operations per round: two receives and two sends.
        EXPECT_EQ(4 * kRounds, p->completions.load());
    }
    EXPECT_EQ(expected, packets.load());
    EXPECT_FALSE(testio::dequeue(port, 10).ok) << "no packet beyond one per operation";
}

// Both ends of several connections stream a patterned megabyte at once through small socket
// buffers, so that sends keep finding the buffer full and wait for writability while receives on
// the same descriptors complete on other waiter threads. Every byte must arrive in order and the
// streams must end: a writability edge lost between a send that found the buffer full and its
// parking would leave a connection stuck until the deadline.
TEST(SocketStressTest, BulkBothWaysThroughFullSendBuffersWithSeveralWaiters)
{
    constexpr int kPairs = 6;
    constexpr std::size_t kTotal = 1 << 20;  // bytes each end sends
    constexpr std::size_t kChunk = 64 << 10;
    // The stream an end sends: no period that a lost, repeated or reordered chunk could hide in.
    auto byteAt = [](unsigned seed, std::size_t i) {
        // The unsigned arithmetic wraps modulo 2^32, and the shift drops the 13 lowest bits. The
        // seed shifts the whole stream, so data from a wrong end shows as well: the first byte is
        // 40503 >> 13 = 4 for seed 1 and 81006 >> 13 = 9 for seed 2.
        return static_cast<char>((std::uint32_t(i) * 2654435761u + seed * 40503u) >> 13);
    };
    Handle port = testio::newPort();
    struct End
    {
        unsigned seed = 0;
        OVERLAPPED sendO, recvO;
        // Each changed only by the packet of its own operation (one of each kind at a time).
        std::size_t sent = 0, received = 0;
        std::vector<char> out = std::vector<char>(kChunk), in = std::vector<char>(32 << 10);
        Handle h;  // last: closed first, while the operations' records still exist
    };
    std::vector<std::unique_ptr<End>> ends;
    for (int i = 0; i < kPairs; ++i) {
        auto tcp = testio::tcpPair();
        for (Handle *h : {&tcp.first, &tcp.second}) {
            auto e = std::make_unique<End>();
            // Taken before the push, so ends.size() is the index this end will get: the end at
            // index 3 has seed 4 and key 3. The two ends of a connection are pushed one after the
            // other, which the lookup of the peer relies on.
            e->seed = unsigned(ends.size()) + 1;
            e->h = std::move(*h);
            int small = 4096;
            ASSERT_EQ(0, ::setsockopt(handleFd(e->h), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
            ASSERT_EQ(port.get(), CreateIoCompletionPort(e->h, port, ULONG_PTR(ends.size()), 0));
            ends.push_back(std::move(e));
        }
    }
    std::atomic<int> parkedSends{0};
    std::atomic<int> streamsDone{0};  // a send side or a receive side that reached kTotal
    std::atomic<bool> failed{false};
    // Besides recording the failure this raises a flag that the loops check, so that the waiters
    // stop early instead of running on to the deadline.
    auto fail = [&](const std::string &what) {
        failed = true;
        ADD_FAILURE() << what;
    };
    auto startSend = [&](End &e) {
        // Goes on from what was really sent, since a send may complete with a part of its chunk.
        // With 1040000 bytes sent, 8576 of the 1048576 are left and the last send is that short.
        // The buffer is refilled here, so the previous send's packet must have come first.
        std::size_t n = std::min(kChunk, kTotal - e.sent);
        for (std::size_t j = 0; j < n; ++j)
            e.out[j] = byteAt(e.seed, e.sent + j);
        e.sendO = testio::newOverlapped();
        WSABUF buf = {std::uint32_t(n), e.out.data()};
        DWORD done = 0;
        if (WSASend(e.h, &buf, 1, &done, 0, &e.sendO, nullptr) != 0) {
            if (GetLastError() == ERROR_IO_PENDING)
                ++parkedSends;
            else
                fail("WSASend " + std::to_string(GetLastError()));
        }
    };
    auto startReceive = [&](End &e) {
        e.recvO = testio::newOverlapped();
        WSABUF buf = {std::uint32_t(e.in.size()), e.in.data()};
        DWORD done = 0, flags = 0;
        if (WSARecv(e.h, &buf, 1, &done, &flags, &e.recvO, nullptr) != 0 &&
            GetLastError() != ERROR_IO_PENDING)
            fail("WSARecv " + std::to_string(GetLastError()));
    };
    // Each of the 12 ends has a sending and a receiving stream, which makes 24.
    const int allStreams = 2 * int(ends.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto serve = [&] {
        OVERLAPPED_ENTRY entries[8];
        while (streamsDone.load() < allStreams && !failed.load() &&
               std::chrono::steady_clock::now() < deadline) {
            DWORD removed = 0;
            if (!GetQueuedCompletionStatusEx(port, entries, 8, &removed, 100, 0)) {
                if (GetLastError() != WAIT_TIMEOUT)
                    fail("dequeue " + std::to_string(GetLastError()));
                continue;
            }
            for (DWORD k = 0; k < removed; ++k) {
                std::size_t index = entries[k].lpCompletionKey;
                End &e = *ends[index];
                DWORD status = RtlNtStatusToDosError(NTSTATUS(entries[k].Internal));
                DWORD bytes = entries[k].dwNumberOfBytesTransferred;
                // No end closes its socket while the streams run, so a packet without bytes is as
                // wrong here as an error status.
                if (status != 0 || bytes == 0) {
                    fail("end " + std::to_string(index) + ": status " + std::to_string(status) +
                         ", " + std::to_string(bytes) + " bytes");
                    continue;
                }
                // Sends and receives of one end share its key, so the address of the record tells
                // which of the two has completed.
                if (entries[k].lpOverlapped == &e.sendO) {
                    e.sent += bytes;
                    if (e.sent > kTotal)
                        fail("more sent than asked");
                    else if (e.sent == kTotal)
                        ++streamsDone;
                    else
                        startSend(e);
                } else if (entries[k].lpOverlapped == &e.recvO) {
                    // The peer of end 2i is 2i+1 and back.
                    unsigned peerSeed = ends[index ^ 1]->seed;
                    // Compared at the offset in the whole stream, e.received + j, so a chunk out
                    // of place fails even if its bytes are intact. This must happen before
                    // startReceive, which lets new data overwrite e.in.
                    for (DWORD j = 0; j < bytes; ++j) {
                        if (e.in[j] != byteAt(peerSeed, e.received + j)) {
                            fail("end " + std::to_string(index) + ": wrong byte at " +
                                 std::to_string(e.received + j));
                            break;
                        }
                    }
                    e.received += bytes;
                    if (e.received > kTotal)
                        fail("more received than sent");
                    else if (e.received == kTotal)
                        ++streamsDone;
                    else
                        startReceive(e);
                } else {
                    fail("a packet of no operation of this end");
                }
            }
        }
    };
    // The first operations start before any waiter runs; their packets simply queue up at the
    // port. By then the list of ends is complete, so the threads can read it without a lock.
    for (auto &e : ends) {
        startReceive(*e);
        startSend(*e);
    }
    // With three waiters, a send and a receive of the same end can be handled at the same moment
    // on different threads.
    std::thread t1(serve), t2(serve), t3(serve);
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(allStreams, streamsDone.load()) << "streams stuck";
    // The plain counters can be read here because the joins above have ended all the threads that
    // changed them.
    for (std::size_t i = 0; i < ends.size(); ++i) {
        EXPECT_EQ(kTotal, ends[i]->sent) << "end " << i;
        EXPECT_EQ(kTotal, ends[i]->received) << "end " << i;
    }
    // The buffers are far smaller than a chunk: sends must have waited, or this showed nothing.
    EXPECT_GT(parkedSends.load(), 0);
    EXPECT_FALSE(testio::dequeue(port, 10).ok) << "no packet beyond one per operation";
}
