// The named-pipe server end against python3 clients: message exchange, one client at a time,
// cancel, and clients of other users turned away.
#include "ostrel/streams/namedpipe.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "ostrel/exception.h"
#include "ostrel/fibersynchronization.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/log_capture_util.h"
#include "peers/runtime_dir.h"
#include "platform/namedpipe.h"
#include "process_util.h"
#include "streams_util.h"

using namespace Ostrel;
using kivotest::ChildProcess;
using kivotest::runOnFiber;

namespace {

// A pipe client: connects, then runs its commands in order and reports on standard output.
const char *kClient = R"PY(
import errno, socket, sys, time
def name(e):
    return errno.errorcode.get(e.errno, str(e.errno))
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
try:
    s.connect(sys.argv[1])
except OSError as e:
    print("connect-error:" + name(e), flush=True)
    sys.exit(0)
print("connected", flush=True)
for command in sys.argv[2:]:
    op, _, arg = command.partition(":")
    try:
        if op == "send":
            s.send(arg.encode() + b"\0")
        elif op == "sendlen":
            s.send(b"x" * int(arg))
        elif op == "recv":
            data = s.recv(4096)
            print("recv:" + (data.decode() if data else "<eof>"), flush=True)
        elif op == "sleep":
            time.sleep(int(arg) / 1000)
    except OSError as e:
        print("error:" + name(e), flush=True)
s.close()
print("done", flush=True)
)PY";

// Each test gets a runtime folder of its own, a pipe name, the socket path that the name maps to,
// and a log capture. The folder is a member, so it exists before SetUp asks for the path.
class NamedPipeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pid = std::to_string(getpid());
        // The process id keeps test processes running side by side apart: pid 4242 gives the name
        // \\.\pipe\kivotest-p4242. Its digits are ASCII, so widening them one by one yields
        // correct UTF-16.
        m_name = u"\\\\.\\pipe\\kivotest-p" + std::u16string(pid.begin(), pid.end());
        platform::DWORD error;
        // The server is given the pipe name, but the python clients know nothing of pipe names and
        // connect to this path.
        ASSERT_TRUE(platform::namedPipePath(m_name.c_str(), m_path, error)) << error;
        // A fresh capture per test, so a message searched for later cannot come from an earlier
        // test.
        m_log.reset(new ostreltest::LogCapture("ostrel:streams:namedpipe", DEBUG));
    }
    void TearDown() override
    {
        m_log.reset();
    }

    // Builds the argument vector for ChildProcess. With -c, python puts the next argument in
    // sys.argv[1], so the path must come first and the commands after it. For another user,
    // setpriv goes in front, drops to uid and gid 65534 and then runs python; that needs root.
    std::vector<std::string> client(std::vector<std::string> commands, bool otherUser = false)
    {
        std::vector<std::string> argv;
        if (otherUser)
            argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.insert(argv.end(), {"/usr/bin/python3", "-c", kClient, m_path});
        argv.insert(argv.end(), commands.begin(), commands.end());
        return argv;
    }

    kivotest::ScopedRuntimeDir m_runtime;
    std::u16string m_name;
    std::string m_path;
    std::unique_ptr<ostreltest::LogCapture> m_log;
};

// Takes one message and keeps its NUL bytes by building the string from the count. A message over
// 1024 bytes makes the read raise instead of returning a part.
std::string readMessage(NamedPipeStream &pipe)
{
    char buffer[1024];
    size_t n = pipe.read(buffer, sizeof buffer);
    return std::string(buffer, n);
}

}  // namespace

// One server pipe is reused for three clients in turn: accept, two questions and answers, end of
// data, disconnect. The permission checks before the loop show that just the owner gets through
// the folder and to the socket.
TEST_F(NamedPipeTest, ServesClientsOneAfterAnother)
{
    IOManager io(1, false);
    NamedPipeStream pipe;
    runOnFiber(io, [&] { pipe.init(m_name, NamedPipeStream::READWRITE, 6, &io); });
    struct stat st;
    ASSERT_EQ(0, ::stat(m_path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat((m_runtime.path() + "/kivosync").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    for (int round = 0; round < 3; ++round) {
        ChildProcess python(client({"send:F\\/home/a?", "recv", "send:D\\/home?", "recv"}));
        ASSERT_TRUE(python.started());
        runOnFiber(io, [&] {
            pipe.accept();
            // The client ends each message with a NUL, so the 10 characters arrive as 11 bytes.
            // The explicit length is needed because a string built from the literal alone would
            // stop at that NUL.
            EXPECT_EQ(std::string("F\\/home/a?\0", 11),
                      readMessage(pipe));  // one message, not a byte more
            EXPECT_EQ(1u, pipe.write("Y", 1));
            EXPECT_EQ(std::string("D\\/home?\0", 9), readMessage(pipe));
            EXPECT_EQ(1u, pipe.write("P", 1));
            char c;
            EXPECT_THROW(pipe.read(&c, 1), UnexpectedEofException);  // the client went away
            // Runs with the client already gone and must not raise, since runOnFiber would pass
            // the exception on and fail the test.
            pipe.flush(true);
            // Frees the instance; without this the next round's client would be refused as in
            // OneClientAtATime.
            EXPECT_TRUE(platform::DisconnectNamedPipe(pipe.handle()));
        });
        // The client's complete report: a failed send or recv would add an error line, and "done"
        // is printed after its socket is closed.
        EXPECT_EQ("connected\nrecv:Y\nrecv:P\ndone\n", python.readAll());
        EXPECT_EQ(0, python.wait());
    }
    runOnFiber(io, [&] { pipe.close(); });
    EXPECT_NE(0, ::access(m_path.c_str(), F_OK));  // the socket goes with the pipe
}

// A client may connect as soon as init has returned; accept then has nothing to wait for, and the
// message already sent is not lost.
TEST_F(NamedPipeTest, ClientConnectedBeforeAcceptIsTakenAtOnce)
{
    IOManager io(1, false);
    NamedPipeStream pipe;
    runOnFiber(io, [&] { pipe.init(m_name, NamedPipeStream::READWRITE, 6, &io); });
    ChildProcess python(client({"send:F\\x?", "recv"}));
    // Reading this line first guarantees that the connection exists before accept is called.
    ASSERT_EQ("connected", python.readLine());
    runOnFiber(io, [&] {
        pipe.accept();
        EXPECT_EQ(std::string("F\\x?\0", 5), readMessage(pipe));
        pipe.write("U", 1);
    });
    EXPECT_EQ("recv:U", python.readLine());
    // The result of accept looks the same either way, so the log has to show that this path was
    // taken.
    EXPECT_NE(std::string::npos, m_log->all().find("(535")) << m_log->all();
    runOnFiber(io, [&] { pipe.close(); });
}

TEST_F(NamedPipeTest, OneClientAtATime)
{
    IOManager io(1, false);
    NamedPipeStream pipe;
    runOnFiber(io, [&] { pipe.init(m_name, NamedPipeStream::READWRITE, 6, &io); });
    ChildProcess first(client({"recv"}));
    // The first client must be connected before accept, and accepted before the second one starts,
    // or the second could take its place.
    ASSERT_EQ("connected", first.readLine());
    runOnFiber(io, [&] { pipe.accept(); });
    // The instance is busy: a second client is refused until the first is disconnected.
    ChildProcess second(client({}));
    EXPECT_EQ("connect-error:ECONNREFUSED", second.readLine());
    runOnFiber(io, [&] { EXPECT_TRUE(platform::DisconnectNamedPipe(pipe.handle())); });
    // The disconnect reaches the first client as an empty recv, not as an error.
    EXPECT_EQ("recv:<eof>", first.readLine());
    // Started after the disconnect, so it is not refused. It may connect before or after accept
    // begins, and both orders must work.
    ChildProcess third(client({"send:again?", "recv"}));
    runOnFiber(io, [&] {
        pipe.accept();
        EXPECT_EQ(std::string("again?\0", 7), readMessage(pipe));
        pipe.write("X", 1);
    });
    EXPECT_EQ("connected", third.readLine());
    EXPECT_EQ("recv:X", third.readLine());
    runOnFiber(io, [&] { pipe.close(); });
}

// A 2000-byte message is read into 1024 bytes. The read must raise ERROR_MORE_DATA, and the rest
// of that message must not turn up in the next read.
TEST_F(NamedPipeTest, MessageLongerThanTheReadFails)
{
    IOManager io(1, false);
    NamedPipeStream pipe;
    runOnFiber(io, [&] { pipe.init(m_name, NamedPipeStream::READWRITE, 6, &io); });
    ChildProcess python(client({"sendlen:2000", "send:short?", "recv"}));
    runOnFiber(io, [&] {
        pipe.accept();
        char buffer[1024];
        try {
            pipe.read(buffer, sizeof buffer);
            ADD_FAILURE() << "a 2000-byte message fit into 1024 bytes";
        } catch (NativeException &e) {
            // The lookup gives null when the exception carries no error code, hence the check
            // before the dereference. ASSERT_TRUE leaves just this lambda, not the whole test.
            const platform::DWORD *code = boost::get_error_info<errinfo_lasterror>(e);
            ASSERT_TRUE(code);
            EXPECT_EQ(platform::ERROR_MORE_DATA, *code);
        }
        // The long message is gone; the next one comes whole.
        EXPECT_EQ(std::string("short?\0", 7), readMessage(pipe));
        pipe.write("Y", 1);
    });
    EXPECT_EQ("connected", python.readLine());
    EXPECT_EQ("recv:Y", python.readLine());
    runOnFiber(io, [&] { pipe.close(); });
}

// Cancels an accept from another fiber and checks that the cancellation lasts: later calls to
// accept raise too.
TEST_F(NamedPipeTest, CancelAcceptAbortsTheWaitForGood)
{
    IOManager io(2, false);
    NamedPipeStream pipe;
    runOnFiber(io, [&] {
        pipe.init(m_name, NamedPipeStream::READWRITE, 6, &io);
        FiberEvent done(false);
        bool aborted = false;
        // The fiber uses locals of the enclosing one by reference, so that one must not return
        // before done is set.
        io.schedule([&] {
            try {
                pipe.accept();
            } catch (OperationAbortedException &) {
                aborted = true;
            }
            done.set();
        });
        // Gives the other fiber a chance to reach accept. With two threads the order is not fixed,
        // but a cancel that comes first still makes accept raise, as the second accept below
        // shows.
        Scheduler::yield();
        pipe.cancelAccept();
        done.wait();
        EXPECT_TRUE(aborted);
        EXPECT_THROW(pipe.accept(), OperationAbortedException);
        pipe.close();
    });
}

// A second stream cannot open a name in use and gets ERROR_PIPE_BUSY; closing the first one
// releases the name.
TEST_F(NamedPipeTest, OneInstancePerName)
{
    IOManager io(1, false);
    NamedPipeStream first, second;
    runOnFiber(io, [&] {
        first.init(m_name, NamedPipeStream::READWRITE, 6, &io);
        try {
            second.init(m_name, NamedPipeStream::READWRITE, 6, &io);
            ADD_FAILURE() << "a second instance of the name";
        } catch (NativeException &e) {
            EXPECT_EQ(platform::ERROR_PIPE_BUSY, *boost::get_error_info<errinfo_lasterror>(e));
        }
        first.close();
        // Once the first is gone the name is free again.
        NamedPipeStream third;
        third.init(m_name, NamedPipeStream::READWRITE, 6, &io);
        third.close();
    });
}

TEST_F(NamedPipeTest, BadNamesAreRefused)
{
    // In order: no prefix, nothing after the prefix, a slash, the parent folder, a second
    // backslash, and a wrong prefix. The name becomes part of a file path, so a slash or ".."
    // could lead out of the folder.
    for (const char16_t *name : {u"kivotest", u"\\\\.\\pipe\\", u"\\\\.\\pipe\\a/b",
                                 u"\\\\.\\pipe\\..", u"\\\\.\\pipe\\a\\b", u"\\\\.\\other\\x"}) {
        NamedPipeStream pipe;
        try {
            pipe.init(name);
            ADD_FAILURE() << "accepted a bad name";
        } catch (NativeException &e) {
            EXPECT_EQ(platform::ERROR_INVALID_NAME, *boost::get_error_info<errinfo_lasterror>(e));
        }
    }
    // Linux limits a socket path to 108 bytes, so 200 characters cannot fit. The error code is
    // left open here.
    std::u16string tooLong = u"\\\\.\\pipe\\" + std::u16string(200, u'n');
    NamedPipeStream pipe;
    EXPECT_THROW(pipe.init(tooLong), NativeException);
}

// Without an IOManager the calls block the calling thread, so this test needs no fiber. The client
// has to be started before accept, which would otherwise hold up the thread that starts it.
TEST_F(NamedPipeTest, BlockingAccept)
{
    NamedPipeStream pipe;
    pipe.init(m_name);
    ChildProcess python(client({"send:blocking?", "recv"}));
    pipe.accept();
    EXPECT_EQ(std::string("blocking?\0", 10), readMessage(pipe));
    pipe.write("E", 1);
    EXPECT_EQ("connected", python.readLine());
    EXPECT_EQ("recv:E", python.readLine());
    pipe.close();
}

// Two barriers are tested apart: first the permissions of the folder, then the server's own check
// of who has connected.
TEST_F(NamedPipeTest, ClientsOfOtherUsersAreTurnedAway)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "running a client as another user needs root";
    IOManager io(1, false);
    NamedPipeStream pipe;
    runOnFiber(io, [&] { pipe.init(m_name, NamedPipeStream::READWRITE, 6, &io); });
    // The folder is the user's own: another user cannot even reach the socket.
    {
        ChildProcess stranger(client({}, true));
        EXPECT_EQ("connect-error:EACCES", stranger.readLine());
    }
    // With the folder and the socket opened up on purpose, the server itself turns them away.
    ASSERT_EQ(0, ::chmod(m_runtime.path().c_str(), 0711));
    // Mode 0711 lets others pass through a folder without listing it. Connecting to a Unix socket
    // also needs write permission on the socket itself, which the next line grants.
    ASSERT_EQ(0, ::chmod((m_runtime.path() + "/kivosync").c_str(), 0711));
    ASSERT_EQ(0, ::chmod(m_path.c_str(), 0777));
    ChildProcess stranger(client({"send:F\\secret?", "recv"}, true));
    // The stranger connects first, so accept meets it before the owner. Both can connect because
    // no client has been accepted yet.
    ASSERT_EQ("connected", stranger.readLine());
    ChildProcess owner(client({"send:mine?", "recv"}));
    ASSERT_EQ("connected", owner.readLine());
    runOnFiber(io, [&] {
        // Must pass over the stranger and return with the owner; otherwise the next read would
        // yield the secret message.
        pipe.accept();
        EXPECT_EQ(std::string("mine?\0", 6), readMessage(pipe));
        pipe.write("Y", 1);
    });
    std::string answer = stranger.readLine();
    // Linux reports ECONNRESET when the peer closes with unread data, here the stranger's message;
    // otherwise the client sees a plain end of data.
    EXPECT_TRUE(answer == "recv:<eof>" || answer == "error:ECONNRESET") << answer;
    EXPECT_EQ("recv:Y", owner.readLine());
    EXPECT_NE(std::string::npos, m_log->all().find("refused 1 client(s) of other users"))
        << m_log->all();
    runOnFiber(io, [&] { pipe.close(); });
}
