// The TLS stream against a python3 ssl server: a large echo with a reader and a writer working on
// one stream at once, close notifications in both directions, and peers that just hang up.
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include <boost/exception/diagnostic_information.hpp>
#include <gtest/gtest.h>

#include <future>

#include <openssl/err.h>

#include "ostrel/exception.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/streams/codec_streams.h"
#include "ostrel/streams/ssl.h"
#include "ostrel/streams/tls_peers.h"
#include "ostrel/workerpool.h"

using namespace Ostrel;
using kivotest::Process;

namespace {

// Python server run with a certificate, key, port file and mode. The port is written to a side
// file and then renamed, so a poller sees either no port file or a complete one. A recv that
// returns nothing ends the echo loop, and unwrap exchanges the close notifications. The hang-up
// modes shut the socket down without unwrap, so no close notification is sent. In the handshake
// mode the server first takes some client bytes, then shuts its sending side and drains the rest,
// since closing with unread data could reach the client as a reset.
const char kServer[] = "import os, socket, ssl, sys\n"
                       "cert, key, portfile, mode = sys.argv[1:5]\n"
                       "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
                       "ctx.load_cert_chain(cert, key)\n"
                       "ls = socket.socket()\n"
                       "ls.bind(('127.0.0.1', 0))\n"
                       "ls.listen(1)\n"
                       "ls.settimeout(60)\n"
                       "open(portfile + '.tmp', 'w').write(str(ls.getsockname()[1]))\n"
                       "os.rename(portfile + '.tmp', portfile)\n"
                       "conn, _ = ls.accept()\n"
                       "conn.settimeout(60)\n"
                       "if mode == 'hangup-in-handshake':\n"
                       "    conn.recv(65536)\n"
                       "    conn.shutdown(socket.SHUT_WR)\n"
                       "    while conn.recv(65536): pass\n"
                       "    conn.close()\n"
                       "    print('hung up', flush=True)\n"
                       "    sys.exit(0)\n"
                       "s = ctx.wrap_socket(conn, server_side=True)\n"
                       "if mode == 'echo':\n"
                       "    total = 0\n"
                       "    while True:\n"
                       "        d = s.recv(65536)\n"
                       "        if not d: break\n"
                       "        s.sendall(d)\n"
                       "        total += len(d)\n"
                       "    try:\n"
                       "        s.unwrap()\n"
                       "        print('clean', total, flush=True)\n"
                       "    except Exception as e:\n"
                       "        print('unclean', total, e, flush=True)\n"
                       "elif mode == 'send-then-close-notify':\n"
                       "    s.sendall(b'x' * 100000)\n"
                       "    s.unwrap()\n"
                       "    print('clean', flush=True)\n"
                       "elif mode == 'read-ten-then-hang-up':\n"
                       "    got = b''\n"
                       "    while len(got) < 10:\n"
                       "        d = s.recv(10 - len(got))\n"
                       "        if not d: break\n"
                       "        got += d\n"
                       "    s.shutdown(socket.SHUT_WR)\n"
                       "    print('hung up', flush=True)\n"
                       "    while conn.recv(65536): pass\n"
                       "elif mode == 'send-then-hang-up':\n"
                       "    s.sendall(b'y' * 5000)\n"
                       "    s.shutdown(socket.SHUT_RDWR)\n"
                       "    s.close()\n"
                       "    print('hung up', flush=True)\n";

// Runs one server process per test and connects a client stream to it. The certificates are shared
// by the suite, while the directory, process, context and socket belong to a single test. Members
// are destroyed in reverse order, so the server object goes before the directory holding its
// script and output.
class TlsEcho : public ::testing::Test
{
protected:
    // Created once for the suite, because the certificates do not depend on the test. SetUp checks
    // the result before each test, and a failed assertion there keeps the test body from running.
    static void SetUpTestSuite() { s_certs = new kivotest::TestCertificates; }
    static void TearDownTestSuite()
    {
        delete s_certs;
        s_certs = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_certs->ok); }

    // Starts the server in the given mode, waits for its port and returns a stream over a
    // connected socket. The TLS handshake is left to the caller, so a test can set the server name
    // first or expect connect to fail.
    SSLStream::ptr start(const std::string &mode)
    {
        kivotest::writeFile(m_dir.file("server.py"), kServer);
        m_server.reset(new Process(kivotest::python3() + " '" + m_dir.file("server.py") + "' '" +
                                       s_certs->pem("localhost") + "' '" +
                                       s_certs->key("localhost") + "' '" + m_dir.file("port") +
                                       "' " + mode,
                                   m_dir.file("server.out")));
        // Polls for at most 1500 × 20 ms, about 30 seconds plus the time spent reading. If the
        // file is still empty, atoi below gives 0 and the check reports the server's output.
        for (int i = 0; i < 1500 && kivotest::readFile(m_dir.file("port")).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int port = std::atoi(kivotest::readFile(m_dir.file("port")).c_str());
        EXPECT_GT(port, 0) << m_server->output();
        m_ctx = kivotest::clientContext(s_certs->pem("ca"));
        m_socket = kivotest::connectLoopback(port);
        // The stream gets a raw context pointer; m_ctx keeps a reference for the length of the
        // test.
        return boost::make_shared<SSLStream>(m_socket, true, true, m_ctx.get());
    }

    static kivotest::TestCertificates *s_certs;
    kivotest::TempDir m_dir;
    std::unique_ptr<Process> m_server;
    boost::shared_ptr<SSL_CTX> m_ctx;
    // Kept beside the stream so that a test can count how often the parent was closed.
    kivotest::SocketStream::ptr m_socket;
};

kivotest::TestCertificates *TlsEcho::s_certs;

}  // namespace

TEST_F(TlsEcho, TenMegabytesWithAReaderAndAWriterAtOnce)
{
    SSLStream::ptr tls = start("echo");
    // Has to come before connect, because the name travels in the client's first handshake
    // message.
    tls->serverNameIndication("localhost");
    tls->connect();
    tls->verifyPeerCertificate();
    tls->verifyPeerCertificate("localhost");

    // 10 << 20 is 10 × 1048576 = 10485760 bytes, the count expected in the server's last line.
    const std::string data = kivotest::randomData(10 << 20, 99);
    std::exception_ptr writerFailure;
    // Writing and reading must overlap. The server echoes each piece before receiving more, so if
    // nobody read here, its sends would block, it would stop receiving, and our writes would block
    // too once the buffers were full.
    std::thread writer([&] {
        // An exception leaving a std::thread function would terminate the process, so it is stored
        // and examined after the join.
        try {
            std::mt19937 rng(7);
            size_t offset = 0;
            while (offset < data.size()) {
                // Pieces run from 1 to 100000 bytes, cut to what is left. The offset advances by
                // what write returned, so a partial write resumes at the right byte.
                size_t piece = std::min<size_t>(data.size() - offset, 1 + rng() % 100000);
                offset += tls->write(data.data() + offset, piece);
            }
            tls->flush(true);
        } catch (...) {
            writerFailure = std::current_exception();
        }
    });
    std::string received;
    received.reserve(data.size());
    std::vector<char> buffer(70000);
    while (received.size() < data.size()) {
        size_t n = tls->read(buffer.data(), buffer.size());
        // An early end of data leaves the loop, and the size check below then reports the
        // shortfall.
        if (n == 0)
            break;
        received.append(buffer.data(), n);
    }
    // Joined before the assertions: returning with a joinable thread would terminate the process.
    // The join also makes writerFailure visible to this thread.
    writer.join();
    if (writerFailure) {
        try {
            // Rethrown so that the diagnostic function has a current exception to describe.
            std::rethrow_exception(writerFailure);
        } catch (...) {
            FAIL() << "writer: " << boost::current_exception_diagnostic_information();
        }
    }
    ASSERT_EQ(received.size(), data.size());
    // Compared as a bool, so a mismatch does not print two strings of 10 MB.
    EXPECT_TRUE(received == data);
    tls->close();
    EXPECT_TRUE(m_server->waitForOutput("clean 10485760")) << m_server->output();
    EXPECT_EQ(m_socket->closes, 1);
}

TEST_F(TlsEcho, OurCloseNotifyIsAnsweredByThePeers)
{
    SSLStream::ptr tls = start("echo");
    tls->connect();
    tls->write("ping", 4);
    tls->flush();
    char buf[4];
    size_t got = 0;
    // A read may return fewer bytes than asked, so the loop collects until it has 4. A return of 0
    // would mean the stream ended early and would otherwise loop forever.
    while (got < 4) {
        size_t n = tls->read(buf + got, 4 - got);
        ASSERT_GT(n, 0u);
        got += n;
    }
    EXPECT_EQ(std::string(buf, 4), "ping");
    tls->close();  // returns only after the peer's notification came back
    EXPECT_TRUE(m_server->waitForOutput("clean 4")) << m_server->output();
}

TEST_F(TlsEcho, PeersCloseNotifyEndsTheDataAndOurCloseAnswersIt)
{
    SSLStream::ptr tls = start("send-then-close-notify");
    tls->connect();
    // 100000 is not a multiple of 8192, so the data cannot end on a full buffer: 12 full ones
    // leave 1696 bytes.
    std::string all = kivotest::readAll(*tls, 8192);
    EXPECT_EQ(all, std::string(100000, 'x'));
    char buf[10];
    EXPECT_EQ(tls->read(buf, sizeof(buf)), 0u);  // and again
    tls->close();
    // The server prints this after unwrap returns, and unwrap waits for the notification that our
    // close sends.
    EXPECT_TRUE(m_server->waitForOutput("clean")) << m_server->output();
}

TEST_F(TlsEcho, PeerThatHangsUpEndsTheDataWithoutAnError)
{
    SSLStream::ptr tls = start("send-then-hang-up");
    tls->connect();
    std::string all = kivotest::readAll(*tls, 1000);
    EXPECT_EQ(all, std::string(5000, 'y'));
    EXPECT_TRUE(m_server->waitForOutput("hung up"));
    // closing after the parent ended sends our notification into the void and stops waiting
    try {
        tls->close();
    } catch (const std::runtime_error &) {
        // the socket may already refuse the notification; what matters is that close returns
    }
}

// The reader sees the peer's close (no close notification) before the writer's next write: the
// write fails as the end of the stream, and says so at ERROR, never as a native error of no code.
TEST_F(TlsEcho, WriteAfterTheReaderSawThePeerHangUpIsTheEndOfTheStream)
{
    SSLStream::ptr tls = start("read-ten-then-hang-up");
    tls->connect();
    const std::string body(4096, 'b');
    // Exactly the ten bytes the server waits for before it shuts down its sending side.
    tls->write(body.data(), 10);
    tls->flush();
    // Waiting for this line fixes the order: the server has shut its side down before the read
    // below.
    ASSERT_TRUE(m_server->waitForOutput("hung up")) << m_server->output();
    char buffer[100];
    EXPECT_EQ(0u, tls->read(buffer, sizeof(buffer)));
    // Capture starts after the handshake and the read, so the lines examined below come from the
    // failing writes.
    ostreltest::LogCapture log("ostrel:streams:ssl");
    try {
        // The failure may surface later than the first write, so up to 100 rounds are allowed. The
        // two accepted exception types are caught ahead of std::exception, which would otherwise
        // take them as well.
        for (int i = 0; i < 100; ++i) {
            tls->write(body.data(), body.size());
            tls->flush();
        }
        ADD_FAILURE() << "writes went on after the peer hung up";
    } catch (const UnexpectedEofException &) {
    } catch (const SocketException &) {
    } catch (const std::exception &e) {
        ADD_FAILURE() << "not an end of stream or a reset: " << boost::diagnostic_information(e);
    }
    bool logged = false;
    for (const std::string &line : log.texts(ERROR))
        logged |= line.find(" SSL_write(") != std::string::npos;
    EXPECT_TRUE(logged) << "no ERROR line for the failed SSL_write";
}

TEST_F(TlsEcho, PeerThatHangsUpInTheHandshakeRaisesUnexpectedEof)
{
    SSLStream::ptr tls = start("hangup-in-handshake");
    // The server waits for the client's first bytes before hanging up, so the end of data arrives
    // while the handshake is under way.
    EXPECT_THROW(tls->connect(), UnexpectedEofException);
}

TEST_F(TlsEcho, TenMegabytesWithAReaderFiberAndAWriterFiber)
{
    SSLStream::ptr tls = start("echo");
    tls->connect();
    const std::string data = kivotest::randomData(10 << 20, 98);
    // Declared before the pool, so they outlive it and its fibers.
    std::promise<std::string> writerDone, readerDone;
    {
        // Two threads, neither of them the calling one, which stays free to block on the futures
        // below.
        WorkerPool pool(2, false);
        pool.schedule([&] {
            try {
                for (size_t offset = 0; offset < data.size();)
                    offset += tls->write(data.data() + offset,
                                         std::min<size_t>(65536, data.size() - offset));
                tls->flush(true);
                writerDone.set_value(std::string());
            } catch (...) {
                writerDone.set_value(boost::current_exception_diagnostic_information());
            }
        });
        pool.schedule([&] {
            try {
                std::string received;
                std::vector<char> buffer(50000);
                while (received.size() < data.size()) {
                    size_t n = tls->read(buffer.data(), buffer.size());
                    if (n == 0)
                        break;
                    received.append(buffer.data(), n);
                }
                readerDone.set_value(received);
            } catch (...) {
                // A failure travels through the same promise as the data. Its text has the wrong
                // size, so the size check fails and prints its first 300 characters.
                readerDone.set_value("failed: " +
                                     boost::current_exception_diagnostic_information());
            }
        });
        auto writerResult = writerDone.get_future();
        auto readerResult = readerDone.get_future();
        // A bounded wait, so a stall between the two fibers is reported as a failed assertion.
        ASSERT_EQ(writerResult.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        ASSERT_EQ(readerResult.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        EXPECT_EQ(writerResult.get(), "");
        std::string received = readerResult.get();
        EXPECT_EQ(received.size(), data.size()) << received.substr(0, 300);
        EXPECT_TRUE(received == data);
        pool.stop();
    }
    // Both fibers made their last use of the stream before setting their promises, so nothing else
    // is reading or writing during the close.
    tls->close();
    EXPECT_TRUE(m_server->waitForOutput("clean 10485760")) << m_server->output();
}

TEST_F(TlsEcho, AStaleErrorIsNotBlamedOnTheNextCallAndNothingIsLeftQueued)
{
    SSLStream::ptr tls = start("echo");
    // an error some earlier, unrelated OpenSSL user left on this thread
    ERR_raise(ERR_LIB_USER, 1);
    tls->connect();
    // ERR_peek_error returns the oldest entry without removing it, so 0 means that this thread's
    // queue is empty.
    EXPECT_EQ(ERR_peek_error(), 0u);
    ERR_raise(ERR_LIB_USER, 2);
    tls->write("abc", 3);
    tls->flush();
    EXPECT_EQ(ERR_peek_error(), 0u);
    char buf[3];
    size_t got = 0;
    while (got < 3) {
        // Planted again before each read. SSL_get_error consults the thread's error queue, so a
        // leftover entry could make a harmless result look like a protocol failure.
        ERR_raise(ERR_LIB_USER, 3);
        size_t n = tls->read(buf + got, 3 - got);
        ASSERT_GT(n, 0u);
        got += n;
        // what a fiber leaves behind on its thread before it next switches: nothing
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    tls->close();
    EXPECT_EQ(ERR_peek_error(), 0u);
}
