// Handle and file streams with an I/O manager: calls run on fibers and wait for the completion
// port; the stream keeps its own file position.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "ostrel/exception.h"
#include "ostrel/fibersynchronization.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/streams/file.h"
#include "ostrel/streams/handle.h"
#include "ostrel/workerpool.h"
#include "streams_util.h"

using namespace Ostrel;
using kivotest::runOnFiber;
using kivotest::TempDir;

namespace {

// Makes a connected pair and adopts both descriptors as sockets. When socketpair fails, both
// members are invalid handles instead of an exception being raised.
std::pair<platform::HANDLE, platform::HANDLE> socketPair()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return {platform::INVALID_HANDLE_VALUE, platform::INVALID_HANDLE_VALUE};
    return {platform::adoptFd(fds[0], platform::FdKind::Socket),
            platform::adoptFd(fds[1], platform::FdKind::Socket)};
}

}  // namespace

TEST(HandleStreamOverlappedTest, FileKeepsItsOwnPosition)
{
    TempDir dir;
    IOManager io(2, false);
    runOnFiber(io, [&] {
        FileStream f(dir.file("f"), FileStream::READWRITE, FileStream::CREATE_NEW, &io);
        std::string data(100, '\0');
        for (int i = 0; i < 100; ++i)
            data[i] = char('A' + i % 26);
        EXPECT_EQ(100u, f.write(data.data(), 100));
        // The write moved the position from 0 to 100, and a seek of 0 from the current place
        // reports it.
        EXPECT_EQ(100, f.seek(0, Stream::CURRENT));
        // 100 bytes plus 10 gives 110. A position past the end is allowed, and seeking there does
        // not lengthen the file.
        EXPECT_EQ(110, f.seek(10, Stream::END));
        try {
            f.seek(-1, Stream::BEGIN);
            ADD_FAILURE() << "no exception";
        } catch (std::invalid_argument &e) {
            EXPECT_STREQ("resulting offset is negative", e.what());
        }
        // The rejected seek left the position at 110.
        EXPECT_EQ(110, f.seek(0, Stream::CURRENT));
        char buffer[8];
        EXPECT_EQ(0u, f.read(buffer, sizeof buffer));  // beyond the end: 0, no exception
        EXPECT_EQ(80, f.seek(80, Stream::BEGIN));
        // Cutting the file to 5 bytes does not pull the position back: it stays at 80, past the
        // new end.
        f.truncate(5);
        EXPECT_EQ(5, f.size());
        EXPECT_EQ(80, f.seek(0, Stream::CURRENT));
        EXPECT_EQ(1, f.seek(1, Stream::BEGIN));
        // Of "ABCDE" the bytes at offsets 1 to 4 are left, so a read for 8 returns 4 and the
        // position ends at 5.
        EXPECT_EQ(4u, f.read(buffer, sizeof buffer));
        EXPECT_EQ(0, memcmp(buffer, "BCDE", 4));
        EXPECT_EQ(5, f.seek(0, Stream::CURRENT));
        // The two bytes written at offset 2 replace "CD" and leave the "E" behind them, which
        // gives the text checked at the end.
        f.seek(2, Stream::BEGIN);
        EXPECT_EQ(2u, f.write("xy", 2));
        f.close();
    });
    EXPECT_EQ("ABxyE", kivotest::readFile(dir.file("f")));
}

TEST(HandleStreamOverlappedTest, SocketReadWaitsForTheWriter)
{
    IOManager io(2, false);
    auto ends = socketPair();
    runOnFiber(io, [&] {
        HandleStream a(ends.first, &io), b(ends.second, &io);
        // Holds the outer fiber until the reader has stored its result. The reader uses received
        // and got by reference, so this fiber must not leave the scope earlier.
        FiberEvent got(false);
        std::string received;
        io.schedule([&] {
            char buffer[64];
            size_t n = b.read(buffer, sizeof buffer);  // parks until the write below
            received.assign(buffer, n);
            got.set();
        });
        // Gives the scheduled reader a chance to start before the write. The result does not
        // depend on it: if the write comes first, the read finds the bytes waiting.
        Scheduler::yield();
        EXPECT_EQ(7u, a.write("payload", 7));
        got.wait();
        EXPECT_EQ("payload", received);
        a.close();
        char c;
        // A closed socket peer shows as a read of 0 bytes. The pipe test below gets an exception
        // at the same point.
        EXPECT_EQ(0u, b.read(&c, 1));
    });
}

TEST(HandleStreamOverlappedTest, CancelReadAbortsThePendingReadAndLaterOnes)
{
    IOManager io(2, false);
    auto ends = socketPair();
    runOnFiber(io, [&] {
        HandleStream a(ends.first, &io), b(ends.second, &io);
        FiberEvent done(false);
        bool aborted = false;
        io.schedule([&] {
            char buffer[4];
            try {
                b.read(buffer, sizeof buffer);
            } catch (OperationAbortedException &) {
                aborted = true;
            }
            // Set after the try block, so the outer fiber is released both when the read returns
            // and when it is aborted.
            done.set();
        });
        Scheduler::yield();
        b.cancelRead();
        done.wait();
        EXPECT_TRUE(aborted);
        // Leaves a byte ready to be read, so the exception below comes from the earlier cancel and
        // not from a lack of data.
        a.write("x", 1);
        char c;
        EXPECT_THROW(b.read(&c, 1), OperationAbortedException);  // at once, without a call
        EXPECT_EQ(1u, b.write("y", 1));  // writing is untouched
        EXPECT_EQ(1u, a.read(&c, 1));
        EXPECT_EQ('y', c);
    });
}

// A cancel from another thread racing the read's issue must never leave the read waiting.
TEST(HandleStreamOverlappedTest, CancelRacingTheReadNeverHangs)
{
    IOManager io(2, false);
    for (int round = 0; round < 1000; ++round) {
        // The sockets and streams are made anew in each round because a cancelled stream keeps
        // refusing reads, while the I/O manager is reused.
        auto ends = socketPair();
        HandleStream a(ends.first, &io), b(ends.second, &io);
        // Holds the canceller back until the fiber is running, so that the cancel falls close to
        // the moment the read is issued.
        std::atomic<bool> started(false);
        std::thread canceller([&] {
            while (!started.load())
                std::this_thread::yield();
            b.cancelRead();
        });
        bool aborted = false;
        runOnFiber(io, [&] {
            started = true;
            char c;
            try {
                // Nothing is written and the other end stays open, so the cancel is what ends this
                // read, whether it arrives before or after the read is issued.
                b.read(&c, 1);
            } catch (OperationAbortedException &) {
                aborted = true;
            }
        });
        // Joined before the assertion and the closing: the thread uses b, and leaving the scope
        // with an unjoined std::thread would end the process.
        canceller.join();
        ASSERT_TRUE(aborted) << "round " << round;
        runOnFiber(io, [&] {
            a.close();
            b.close();
        });
    }
}

TEST(HandleStreamOverlappedTest, PipeWriterGoneRaisesUnexpectedEof)
{
    IOManager io(1, false);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    runOnFiber(io, [&] {
        // The stream gets the read end alone. The write end stays a plain descriptor, so the test
        // can close it directly.
        HandleStream reader(platform::adoptFd(fds[0], platform::FdKind::Pipe), &io);
        ::write(fds[1], "ab", 2);
        ::close(fds[1]);
        char buffer[8];
        // Bytes written before the writer went away are still delivered, 2 of the 8 asked for. The
        // missing writer shows on the next read.
        EXPECT_EQ(2u, reader.read(buffer, sizeof buffer));
        EXPECT_THROW(reader.read(buffer, sizeof buffer), UnexpectedEofException);
    });
}

TEST(HandleStreamOverlappedTest, FailedBindingClosesTheHandle)
{
    IOManager io(1, false), other(1, false);
    auto ends = socketPair();
    runOnFiber(io, [&] {
        HandleStream first(ends.first, &io, nullptr, false);
        // The handle is bound to io's port already: binding it to another one fails.
        EXPECT_THROW(HandleStream(ends.first, &other), NativeException);
        // The constructor that threw has closed the handle, so no descriptor belongs to it any
        // more, although the first stream was also built on it.
        EXPECT_EQ(-1, platform::handleFd(ends.first));
    });
    platform::CloseHandle(ends.second);
}

TEST(HandleStreamOverlappedTest, BlockingCallsHopToTheirScheduler)
{
    TempDir dir;
    kivotest::writeFile(dir.file("f"), "hopping");
    WorkerPool blocking(1, false);
    IOManager io(1, false);
    runOnFiber(io, [&] {
        int fd = ::open(dir.file("f").c_str(), O_RDONLY);
        // No I/O manager but a scheduler: the read blocks a thread of that pool instead of the one
        // thread running the calling fiber.
        HandleStream s(platform::adoptFd(fd, platform::FdKind::File), nullptr, &blocking);
        char buffer[16];
        EXPECT_EQ(7u, s.read(buffer, sizeof buffer));
        EXPECT_EQ(&io, Scheduler::current());  // back where the call came from
        EXPECT_EQ(7, s.size());
        // Asking for the size must also bring the fiber back to io, not just reading.
        EXPECT_EQ(&io, Scheduler::current());
    });
}

// A terminal is used blocking even when an I/O manager is given.
TEST(HandleStreamOverlappedTest, TerminalIgnoresTheIOManager)
{
    // The master end stays open until the fiber is done, so the terminal is still connected while
    // the stream writes to it.
    int master = -1, slave = -1;
    struct winsize ws = {};
    ws.ws_row = 10;
    ws.ws_col = 40;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
        GTEST_SKIP() << "no pseudo-terminal available";
    IOManager io(1, false);
    runOnFiber(io, [&] {
        // The terminal is adopted with the pipe kind, so the kind passed in does not tell the
        // stream that it has a terminal.
        HandleStream tty(platform::adoptFd(slave, platform::FdKind::Pipe), &io);
        std::string big(1000, 'q');
        // With this 10 by 40 window the write takes 200 of the 1000 bytes and returns that count.
        // A caller has to send the rest with further writes.
        EXPECT_EQ(200u, tty.write(big.data(), big.size()));
        // Not bound to the port: binding it now still works, which it would not had the stream done it.
        EXPECT_EQ(io.completionPort(),
                  platform::CreateIoCompletionPort(tty.handle(), io.completionPort(), 0, 0));
    });
    ::close(master);
}
