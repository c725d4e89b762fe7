/*
 * Checks FileStream and HandleStream against real files, socket pairs, pipes and pseudo-terminals.
 * File tests work in a temporary directory and compare what the stream reports with what is on
 * disk. Handle tests wrap one end of a descriptor pair with adoptFd and use the other end as the
 * peer. Failures are judged by exception class and by the error code and call name attached to the
 * exception, which two small helpers extract.
 */
#include "ostrel/streams/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/streams/handle.h"
#include "ostrel/streams/temp.h"
#include "platform/file.h"
#include "streams_util.h"

using namespace Ostrel;
using kivotest::TempDir;

namespace {

// Returns all ones when the exception carries no code, so a missing code cannot pass for 0, which
// the table of cases below uses for success.
platform::DWORD lastErrorOf(const boost::exception &e)
{
    const platform::DWORD *code = boost::get_error_info<errinfo_lasterror>(e);
    return code ? *code : ~0u;
}

// The stored value is itself a C string pointer, hence the double pointer. An exception without a
// call name gives an empty string, which fails the comparison instead of crashing.
std::string apiOf(const boost::exception &e)
{
    const char *const *api = boost::get_error_info<boost::errinfo_api_function>(e);
    return api ? *api : "";
}

}  // namespace

TEST(FileStreamTest, WriteReadSeekSizeTruncate)
{
    TempDir dir;
    std::string path = dir.file("data");
    FileStream out(path, FileStream::READWRITE, FileStream::CREATE_NEW);
    EXPECT_EQ(path, out.path());
    EXPECT_TRUE(out.canRead());
    EXPECT_TRUE(out.canWrite());
    EXPECT_TRUE(out.canSeek());
    EXPECT_TRUE(out.canTell());
    EXPECT_TRUE(out.hasSize());
    EXPECT_TRUE(out.canTruncate());
    std::string data(100, 'x');
    for (int i = 0; i < 100; ++i)
        data[i] = 'a' + i % 26;
    EXPECT_EQ(100u, out.write(data.data(), data.size()));
    EXPECT_EQ(100, out.size());
    // Seeking by 0 from the current position moves nothing and returns where the stream stands;
    // these tests use it to ask for the position.
    EXPECT_EQ(100, out.seek(0, Stream::CURRENT));
    // Ten past the end of 100 bytes: a position beyond the end is accepted.
    EXPECT_EQ(110, out.seek(10, Stream::END));
    EXPECT_EQ(80, out.seek(80, Stream::BEGIN));
    out.truncate(5);
    EXPECT_EQ(5, out.size());
    EXPECT_EQ(80, out.seek(0, Stream::CURRENT));  // the position survives the truncate
    // Back inside the five remaining bytes, so a read of ten gets only the three at positions 2 to
    // 4.
    EXPECT_EQ(2, out.seek(2, Stream::BEGIN));
    char buffer[10];
    EXPECT_EQ(3u, out.read(buffer, sizeof buffer));
    EXPECT_EQ(0, memcmp(buffer, "cde", 3));
    EXPECT_EQ(0u, out.read(buffer, sizeof buffer));  // end of file: 0, no exception
    out.flush(true);
    out.close();
    EXPECT_EQ("abcde", kivotest::readFile(path));
}

// Setting a file's end: shorter and longer (the new part reads as zeros), the position kept
// where it was for the next write, and a stream that may not write refused.
TEST(FileStreamTest, TruncateShortensLengthensAndKeepsThePosition)
{
    TempDir dir;
    std::string path = dir.file("ends");
    {
        FileStream f(path, FileStream::READWRITE, FileStream::CREATE_NEW);
        EXPECT_EQ(6u, f.write("abcdef", 6));
        f.truncate(3);
        EXPECT_EQ(3, f.size());
        EXPECT_EQ(6, f.seek(0, Stream::CURRENT));
        EXPECT_EQ(2u, f.write("gh", 2));  // at 6: a gap of zeros after "abc"
        EXPECT_EQ(8, f.size());
        // Lengthens by two zero bytes while the position stays at 8, the old end.
        f.truncate(10);
        EXPECT_EQ(10, f.size());
        EXPECT_EQ(8, f.seek(0, Stream::CURRENT));
        f.truncate(0);
        EXPECT_EQ(0, f.size());
        // The file is empty but the position is still 8, so this one byte lands there and the gap
        // before it fills with eight zeros.
        EXPECT_EQ(1u, f.write("i", 1));
        f.close();
    }
    EXPECT_EQ(std::string(8, '\0') + "i", kivotest::readFile(path));
    {
        FileStream f(path, FileStream::READWRITE, FileStream::OPEN_EXISTING);
        f.truncate(2);
        f.close();
    }
    EXPECT_EQ(std::string(2, '\0'), kivotest::readFile(path));
    // Opened for reading only: the truncate must be refused and must leave the size at 2.
    FileStream reader(path, FileStream::READ, FileStream::OPEN_EXISTING);
    EXPECT_ANY_THROW(reader.truncate(1));
    EXPECT_EQ(2, reader.size());
}

TEST(FileStreamTest, BufferFormsGoThroughOneContiguousPiece)
{
    TempDir dir;
    kivotest::writeFile(dir.file("in"), "0123456789");
    FileStream in(dir.file("in"));
    EXPECT_FALSE(in.canWrite());
    Buffer b;
    EXPECT_EQ(4u, in.read(b, 4));  // reserves 8 bytes of write space
    EXPECT_EQ(4u, in.read(b, 100));  // only the write segment's 4 free bytes are offered
    // The first 8 bytes of space are full by now, so the buffer has to grow, and only 2 of the
    // file's 10 bytes are left.
    EXPECT_EQ(2u, in.read(b, 100));
    EXPECT_EQ(0u, in.read(b, 100));
    EXPECT_EQ("0123456789", b.asString());
    FileStream out(dir.file("out"), FileStream::WRITE, FileStream::CREATE_ALWAYS);
    EXPECT_FALSE(out.canRead());
    size_t done = 0;
    // A single write may take less than the whole buffer, so the written part is removed from the
    // front and the rest offered again. The limit of ten rounds keeps a write that returns 0 from
    // looping for ever.
    for (int i = 0; i < 10 && done < 10; ++i) {
        size_t n = out.write(b, b.readableSize());
        b.consumeFront(n);
        done += n;
    }
    out.close();
    EXPECT_EQ("0123456789", kivotest::readFile(dir.file("out")));
}

TEST(FileStreamTest, AppendWritesAtTheEndAndCannotSeek)
{
    TempDir dir;
    kivotest::writeFile(dir.file("log"), "old\n");
    FileStream log(dir.file("log"), FileStream::APPEND, FileStream::OPEN_ALWAYS);
    EXPECT_FALSE(log.canRead());
    EXPECT_TRUE(log.canWrite());
    EXPECT_FALSE(log.canSeek());
    EXPECT_FALSE(log.canTell());
    EXPECT_FALSE(log.hasSize());
    EXPECT_FALSE(log.canTruncate());
    // Another writer moves the end; appends still land after it.
    kivotest::writeFile(dir.file("log"), "replaced\n");
    // Lands at the end as it is now. Written at offset 4, where the old content ended, it would
    // have given "replnew" and two line ends.
    log.write("new\n", 4);
    log.close();
    EXPECT_EQ("replaced\nnew\n", kivotest::readFile(dir.file("log")));
}

TEST(FileStreamTest, DispositionsAndErrors)
{
    TempDir dir;
    std::string path = dir.file("f");
    // One way of opening, whether the file is there beforehand, and the error expected.
    struct Case
    {
        FileStream::CreateFlags create;
        bool exists;
        platform::DWORD error;  // 0: opens
    } cases[] = {
        {FileStream::CREATE_NEW, false, 0},
        {FileStream::CREATE_NEW, true, platform::ERROR_FILE_EXISTS},
        {FileStream::OPEN_EXISTING, false, platform::ERROR_FILE_NOT_FOUND},
        {FileStream::OPEN_EXISTING, true, 0},
        {FileStream::OPEN_ALWAYS, false, 0},
        {FileStream::TRUNCATE_EXISTING, false, platform::ERROR_FILE_NOT_FOUND},
        {FileStream::TRUNCATE_EXISTING, true, 0},
        {FileStream::CREATE_ALWAYS, true, 0},
    };
    for (const Case &c : cases) {
        ::unlink(path.c_str());
        if (c.exists)
            kivotest::writeFile(path, "content");
        try {
            FileStream f(path, FileStream::READWRITE, c.create);
            // Reaching this line means the open succeeded, so a case that names an error fails
            // here.
            EXPECT_EQ(0u, c.error) << c.create;
            std::string now = kivotest::readFile(path);
            // The content survives only if the file existed and the flag does not empty it. A file
            // created by the open itself is empty as well.
            bool emptied = c.create == FileStream::TRUNCATE_EXISTING ||
                           c.create == FileStream::CREATE_ALWAYS || !c.exists;
            EXPECT_EQ(emptied ? "" : "content", now) << c.create;
        } catch (NativeException &e) {
            // Also catches a case that should have opened: its expected 0 does not match the code
            // in the exception.
            EXPECT_EQ(c.error, lastErrorOf(e)) << c.create;
            EXPECT_EQ("CreateFileW", apiOf(e));
        }
    }
    // Here the parent directory is missing, not just the file; only the general exception class is
    // required.
    EXPECT_THROW(FileStream(dir.file("missing/child")), NativeException);
    try {
        FileStream f(dir.file("nothing"));
        FAIL() << "opened a missing file";
    } catch (FileNotFoundException &e) {
        EXPECT_EQ("CreateFileW", apiOf(e));
    }
    // The path exists but is a directory, which is reported as denied access and not as a missing
    // file.
    EXPECT_THROW(FileStream(dir.path(), FileStream::READ), AccessDeniedException);
}

TEST(FileStreamTest, DeleteOnCloseRemovesTheFile)
{
    TempDir dir;
    std::string path = dir.file("gone");
    {
        FileStream f(path, FileStream::READWRITE,
                     FileStream::CREATE_NEW | FileStream::DELETE_ON_CLOSE);
        f.write("abc", 3);
        // The name stays visible while the stream is open; removal happens in close(), before the
        // object is destroyed.
        EXPECT_EQ(0, access(path.c_str(), F_OK));
        f.close();
        EXPECT_NE(0, access(path.c_str(), F_OK));
    }
    {
        // Dropping the stream without close also removes it.
        FileStream f(path, FileStream::READWRITE,
                     FileStream::CREATE_NEW | FileStream::DELETE_ON_CLOSE);
    }
    // The block above used CREATE_NEW on the same path, so it also depended on the first stream
    // having removed its file.
    EXPECT_NE(0, access(path.c_str(), F_OK));
    {
        // A file that was renamed away and replaced is not the one to delete.
        FileStream f(path, FileStream::READWRITE,
                     FileStream::CREATE_NEW | FileStream::DELETE_ON_CLOSE);
        // Now the path and the open file are different things. Deleting by path alone would remove
        // the replacement written on the next line.
        ASSERT_EQ(0, ::rename(path.c_str(), dir.file("moved").c_str()));
        kivotest::writeFile(path, "someone else's");
    }
    EXPECT_EQ("someone else's", kivotest::readFile(path));
}

TEST(HandleStreamTest, SocketPairBothWays)
{
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    // The stream takes over the descriptor through its handle, so closing `a` is what lets `b` see
    // the end of data further down.
    HandleStream a(platform::adoptFd(fds[0], platform::FdKind::Socket));
    HandleStream b(platform::adoptFd(fds[1], platform::FdKind::Socket));
    EXPECT_FALSE(a.canSeek());
    EXPECT_FALSE(a.hasSize());
    EXPECT_EQ(5u, a.write("hello", 5));
    char buffer[16];
    EXPECT_EQ(5u, b.read(buffer, sizeof buffer));
    EXPECT_EQ(0, memcmp(buffer, "hello", 5));
    a.close();
    EXPECT_EQ(0u, b.read(buffer, sizeof buffer));  // a socket's end of data is 0
}

TEST(HandleStreamTest, PipeWhoseWriterWentAwayRaisesUnexpectedEof)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    HandleStream reader(platform::adoptFd(fds[0], platform::FdKind::Pipe));
    // Written and closed before any read: the pipe still holds the three bytes, so the first read
    // succeeds and only the second finds the writer gone. Unlike a socket, a pipe reports that as
    // an exception and not as 0.
    ASSERT_EQ(3, ::write(fds[1], "abc", 3));
    ::close(fds[1]);
    char buffer[8];
    EXPECT_EQ(3u, reader.read(buffer, sizeof buffer));
    try {
        reader.read(buffer, sizeof buffer);
        FAIL() << "no exception";
    } catch (UnexpectedEofException &e) {
        EXPECT_EQ(platform::ERROR_BROKEN_PIPE, lastErrorOf(e));
        EXPECT_EQ("ReadFile", apiOf(e));
    }
}

TEST(HandleStreamTest, CloseLeavesAHandleItDoesNotOwn)
{
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    platform::HANDLE h = platform::adoptFd(fds[0], platform::FdKind::Socket);
    {
        // The final false says the stream does not own the handle, so neither close() nor the
        // destructor may release it. The test closes it itself afterwards.
        HandleStream borrowed(h, nullptr, nullptr, false);
        borrowed.close();
    }
    // A valid descriptor behind the handle shows that it is still open.
    EXPECT_GE(platform::handleFd(h), 0);
    EXPECT_TRUE(platform::CloseHandle(h));
    ::close(fds[1]);
}

TEST(HandleStreamTest, CancelledReadRefusesLaterReads)
{
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    HandleStream s(platform::adoptFd(fds[0], platform::FdKind::Socket));
    ::write(fds[1], "x", 1);
    // Nothing is pending: the cancel itself reports that, and reads are refused from now on.
    EXPECT_THROW(s.cancelRead(), NativeException);
    char c;
    // A byte is already waiting in the socket, so the exception comes from the earlier cancel and
    // not from a lack of data.
    EXPECT_THROW(s.read(&c, 1), OperationAbortedException);
    EXPECT_EQ(1u, s.write("y", 1));  // the other direction is untouched
    ::close(fds[1]);
}

TEST(HandleStreamTest, SeekBeforeTheStartFails)
{
    TempDir dir;
    kivotest::writeFile(dir.file("f"), "0123456789");
    FileStream f(dir.file("f"));
    f.seek(4, Stream::BEGIN);
    EXPECT_THROW(f.seek(-1, Stream::BEGIN), NativeException);
    // The rejected seek must leave the position at 4, not at 0 or somewhere undefined.
    EXPECT_EQ(4, f.seek(0, Stream::CURRENT));
}

// A terminal is used with at most half its screen per call.
TEST(HandleStreamTest, TerminalMovesHalfItsScreenPerCall)
{
    int master = -1, slave = -1;
    struct winsize ws = {};
    ws.ws_row = 24;
    ws.ws_col = 80;
    // openpty can fail where no pseudo-terminals are provided; the test is then skipped, not
    // failed.
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
        GTEST_SKIP() << "no pseudo-terminal available";
    HandleStream tty(platform::adoptFd(slave, platform::FdKind::Pipe));
    std::string big(2000, 'q');
    // 24 rows of 80 columns are 1920 characters, and half of that is 960. The 2000 bytes offered
    // exceed it, so the limit decides the result, and a caller must send the rest in further
    // calls.
    EXPECT_EQ(960u, tty.write(big.data(), big.size()));
    ::close(master);
}

// A terminal that reports no screen size (a pseudo-terminal nobody sized, as under many session
// tools): a write still moves bytes instead of returning 0, which would make callers loop for
// ever, and a read still gets what is there.
TEST(HandleStreamTest, TerminalWithoutAScreenSizeStillMovesBytes)
{
    int master = -1, slave = -1;
    // All zero, so half the screen works out as 0 bytes, the case in which a plain limit would
    // stop all progress.
    struct winsize ws = {};
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
        GTEST_SKIP() << "no pseudo-terminal available";
    // Raw mode turns off line buffering, so "abc" can be read without a line end, and it stops the
    // terminal from altering or echoing bytes.
    struct termios raw;
    ASSERT_EQ(0, ::tcgetattr(slave, &raw));
    ::cfmakeraw(&raw);
    ASSERT_EQ(0, ::tcsetattr(slave, TCSANOW, &raw));
    HandleStream tty(platform::adoptFd(slave, platform::FdKind::Pipe));
    ASSERT_EQ(5u, tty.write("hello", 5));
    char got[5] = {};
    size_t n = 0;
    // The master side may deliver the five bytes in several pieces, so they are collected. The
    // poll limit of ten seconds and the round limit turn a silent terminal into a failure and not
    // a hang.
    for (int i = 0; i < 100 && n < sizeof(got); ++i) {
        struct pollfd pfd = {master, POLLIN, 0};
        ASSERT_EQ(1, ::poll(&pfd, 1, 10000)) << "the terminal got nothing";
        ssize_t r = ::read(master, got + n, sizeof(got) - n);
        ASSERT_GT(r, 0);
        n += (size_t)r;
    }
    EXPECT_EQ("hello", std::string(got, n));
    ASSERT_EQ(3, ::write(master, "abc", 3));
    char in[8] = {};
    // Asks for eight bytes with three available: the read returns those three and does not wait
    // for more.
    EXPECT_EQ(3u, tty.read(in, sizeof(in)));
    EXPECT_EQ("abc", std::string(in, 3));
    ::close(master);
}
