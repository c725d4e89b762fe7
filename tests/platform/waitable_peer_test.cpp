// Signals from another process: a shell writing to a FIFO wakes a waiter, and a child's output
// pipe completes parked reads on a completion port.
#include "platform/io_util.h"
#include "platform/iocp.h"
#include "platform/waitable.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "peers/shell.h"

using namespace platform;
using testio::Handle;

using kivotest::spawnShell;
using kivotest::waitChild;

// The FIFO takes the second place in a wait on two objects, and one byte stream drives the whole
// test: empty, written by the child, drained, empty again.
TEST(ProcessSignalTest, ShellWritingToAFifoWakesTheWaiter)
{
    testio::TempDir dir;
    std::string fifo = dir.path() + "/wake";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // Opened for reading and writing, so that a writer coming and going does not leave the
    // FIFO readable at end of file for ever.
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Handle signal(CreateReadinessWaitable(fd));
    ASSERT_NE(nullptr, signal.get());
    // This event is never set, so a result of WAIT_OBJECT_0 + 1 can come only from the FIFO at
    // index 1.
    Handle other(CreateEventW(nullptr, 0, 0, nullptr));
    HANDLE both[] = {other, signal};

    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, both, 0, 0));
    pid_t child = spawnShell("sleep 0.1; printf wake > '" + fifo + "'");
    ASSERT_GT(child, 0);
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, both, 0, 60000));
    EXPECT_EQ(0, waitChild(child));
    char buffer[8];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ASSERT_EQ(4, n);
    EXPECT_EQ("wake", std::string(buffer, 4));
    // The read took all four bytes, and fd itself keeps a writer open, so the FIFO is neither
    // readable nor at end of file and the signal is gone.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(signal, 0));
}

TEST(ProcessSignalTest, ChildOutputCompletesParkedReadsThenBreaksThePipe)
{
    int fds[2];
    ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    // The child holds its own copy of the write end. The parent must close its copy after the
    // spawn, or the pipe would stay open when the shell exits and the last read would never break.
    pid_t child = spawnShell("printf one; sleep 0.1; printf two", fds[1]);
    ASSERT_GT(child, 0);
    ::close(fds[1]);
    Handle reader(adoptFd(fds[0], FdKind::Pipe));
    Handle port = testio::newPort();
    ASSERT_EQ(port.get(), CreateIoCompletionPort(reader, port, 77, 0));

    std::string got;
    DWORD finalStatus = 0;
    // Each pass starts one read and takes one packet, also when ReadFile succeeds at once, since
    // that completion is queued as well. The broken pipe may show up in ReadFile itself or in a
    // packet's status, so both ways out record it.
    for (int i = 0; i < 100; ++i) {
        char buffer[16];
        OVERLAPPED r = testio::newOverlapped();
        DWORD n = 0;
        if (!ReadFile(reader, buffer, sizeof buffer, &n, &r)) {
            DWORD e = GetLastError();
            if (e != ERROR_IO_PENDING) {
                finalStatus = e;
                break;
            }
        }
        testio::Packet p = testio::dequeue(port, 60000);
        ASSERT_TRUE(p.ok) << p.error;
        ASSERT_EQ(&r, p.overlapped);
        EXPECT_EQ(77u, p.key);
        if (p.status != 0) {
            finalStatus = p.status;
            break;
        }
        // Where the output is split does not matter: "one" and "two" may come in separate reads or
        // together.
        got.append(buffer, p.bytes);
    }
    EXPECT_EQ("onetwo", got);
    EXPECT_EQ(ERROR_BROKEN_PIPE, finalStatus);
    EXPECT_EQ(0, waitChild(child));
}
