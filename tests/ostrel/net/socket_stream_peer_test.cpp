/*
 * Checks the stream wrapper around a socket: reads, writes, half-close, cancellation and
 * remote-close listeners, against peer processes on the IPv4 loopback address. The fixture
 * connects a socket and wraps it, and the test bodies do their I/O in fibers of the fixture's
 * manager. Closing or cancelling one direction must leave the other usable. Destroying the wrapper
 * must not end the connection while someone else holds the socket.
 */
#include "ostrel/streams/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <boost/exception/get_error_info.hpp>

#include "net_fiber_util.h"
#include "net_util.h"
#include "ostrel/buffer.h"
#include "ostrel/exception.h"

using namespace Ostrel;
using namespace nettest;

namespace {

class SocketStreamTest : public ::testing::Test
{
protected:
    SocketStreamTest() : m_ioManager(2, false, true) {}
    ~SocketStreamTest() override { m_ioManager.stop(); }

    SocketStream::ptr connectTo(int port)
    {
        Address::ptr target = loopback(AF_INET, port);
        Socket::ptr s = target->createSocket(m_ioManager);
        s->connect(*target);
        return SocketStream::ptr(new SocketStream(s));
    }

    // A write may take only part of the data, so the loop goes on from the first unsent byte.
    // After 1000 turns it gives up, and the caller sees a count below the data's size.
    static size_t writeAll(Stream &stream, const std::string &data)
    {
        size_t done = 0;
        for (int i = 0; i < 1000 && done < data.size(); ++i)
            done += stream.write(data.data() + done, data.size() - done);
        return done;
    }

    IOManager m_ioManager;
};

TEST_F(SocketStreamTest, Predicates)
{
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        // Not connected: the predicates must give the same answers without a connection.
        Socket::ptr s = loopback(AF_INET, 0)->createSocket(m_ioManager);
        SocketStream stream(s);
        EXPECT_TRUE(stream.canHalfClose());
        EXPECT_TRUE(stream.canRead());
        EXPECT_TRUE(stream.canWrite());
        EXPECT_FALSE(stream.canSeek());
        EXPECT_FALSE(stream.canTell());
        EXPECT_FALSE(stream.hasSize());
        EXPECT_FALSE(stream.canTruncate());
        EXPECT_FALSE(stream.canFind());
        EXPECT_FALSE(stream.canUnread());
        EXPECT_EQ(s, stream.socket());
    }));
}

TEST_F(SocketStreamTest, CloseReadKeepsWriting)
{
    // The peer reads nine bytes, the length of "still out", then closes; it reports what it got in
    // hex.
    PeerProcess peer(python("scripted_server.py", {"r:9", "close"}));
    ASSERT_NE(0, peer.port());
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        SocketStream::ptr stream = connectTo(peer.port());
        stream->close(Stream::READ);
        EXPECT_EQ(9u, writeAll(*stream, "still out"));
        char c;
        EXPECT_EQ(0u, stream->read(&c, 1)) << "nothing comes in after closing the read side";
    }));
    EXPECT_EQ(hex("still out"), peer.waitFor("RECEIVED "));
}

TEST_F(SocketStreamTest, CloseBothEndsWriting)
{
    PeerProcess echo(python("echo_server.py", {}));
    ASSERT_NE(0, echo.port());
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        SocketStream::ptr stream = connectTo(echo.port());
        stream->close(Stream::BOTH);
        try {
            stream->write("x", 1);
            ADD_FAILURE() << "write after close went through";
        } catch (const NativeException &e) {
            ASSERT_TRUE(boost::get_error_info<errinfo_lasterror>(e));
            // 10058 is Winsock's WSAESHUTDOWN: closing BOTH has shut down the sending side too.
            EXPECT_EQ(10058u, *boost::get_error_info<errinfo_lasterror>(e));
        }
    }));
}

TEST_F(SocketStreamTest, BufferReadsAndWrites)
{
    PeerProcess echo(python("echo_server.py", {}));
    ASSERT_NE(0, echo.port());
    LogCapture log("ostrel:socket");
    std::string self;
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        SocketStream::ptr stream = connectTo(echo.port());
        self = ptrText(stream->socket().get());
        // Two segments: the gather view hands both to one send.
        Buffer out;
        out.appendBytes("first segment|");
        Buffer second;
        second.appendBytes("second segment");
        out.appendBuffer(second);
        // The gather check at the end needs two segments, so the test stops here if the buffer has
        // merged them.
        ASSERT_GE(out.segmentCount(), 2u);
        const size_t total = out.readableSize();
        size_t sent = stream->write(out, total);
        EXPECT_GT(sent, 0u);
        EXPECT_EQ(total, out.readableSize()) << "writing does not consume the buffer";
        // Since write leaves the data in place, the sent part has to be removed here, or the next
        // write would send it again.
        out.consumeFront(sent);
        while (out.readableSize() > 0)
            out.consumeFront(stream->write(out, out.readableSize()));

        Buffer in;
        in.appendBytes("kept:");
        // Asks only for what is missing: the 5 bytes of "kept:" and the 28 echoed ones make 33.
        // Each read must append behind what the buffer already holds.
        for (int i = 0; i < 1000 && in.readableSize() < 5 + total; ++i)
            ASSERT_GT(stream->read(in, 5 + total - in.readableSize()), 0u);
        EXPECT_EQ("kept:first segment|second segment", in.asString());

        // The peer's end of data: 0, and the buffer keeps exactly what it had.
        stream->close(Stream::WRITE);
        EXPECT_EQ(0u, stream->read(in, 100));
        EXPECT_EQ(5 + total, in.readableSize());
    }));
    // The first send happens while both segments are still whole, so its line must show a buffer
    // count of 2.
    auto gathered = log.matching(self + " WSASend(");
    ASSERT_FALSE(gathered.empty());
    EXPECT_NE(std::string::npos, gathered[0].text.find(", 2): ")) << gathered[0].text;
}

TEST_F(SocketStreamTest, CancelReadFromAnotherFiberSticks)
{
    PeerProcess echo(python("echo_server.py", {}));
    ASSERT_NE(0, echo.port());
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        SocketStream::ptr stream = connectTo(echo.port());
        Background canceller(m_ioManager, [&] {
            Ostrel::sleep(m_ioManager, 100000);
            stream->cancelRead();
        });
        char buffer[16];
        EXPECT_THROW(stream->read(buffer, sizeof(buffer)), OperationAbortedException);
        EXPECT_TRUE(canceller.wait());
        EXPECT_THROW(stream->read(buffer, sizeof(buffer)), OperationAbortedException);
        EXPECT_EQ(3u, writeAll(*stream, "out")) << "writing is not affected";
        // No write is pending here; the cancel must still make the next write fail.
        stream->cancelWrite();
        EXPECT_THROW(stream->write("x", 1), OperationAbortedException);
    }));
}

TEST_F(SocketStreamTest, RemoteCloseListenersGoToTheSocket)
{
    // The peer closes after one byte, and that byte is sent only after the listener is registered,
    // so the close cannot come too early.
    PeerProcess peer(python("scripted_server.py", {"r:1", "close"}));
    ASSERT_NE(0, peer.port());
    std::atomic<int> closes{0};
    SocketStream::ptr stream;
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        stream = connectTo(peer.port());
        stream->connectRemoteClose([&] { ++closes; });
        writeAll(*stream, "!");
    }));
    EXPECT_TRUE(eventually([&] { return closes.load() == 1; }));
    ASSERT_TRUE(runOn(m_ioManager, [&] { stream.reset(); }));
}

TEST_F(SocketStreamTest, DestroyingTheStreamLeavesTheConnectionOpen)
{
    PeerProcess echo(python("echo_server.py", {}));
    ASSERT_NE(0, echo.port());
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        SocketStream::ptr stream = connectTo(echo.port());
        Socket::ptr socket = stream->socket();
        // Only the wrapper goes away; the separate pointer keeps the socket itself alive.
        stream.reset();
        sendAll(*socket, "alive");
        EXPECT_EQ("alive", receiveAll(*socket, 5));
    }));
}

}  // namespace
