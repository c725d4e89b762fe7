// The I/O manager with another process on the other side: a shell writing to a FIFO wakes a
// fiber through a wait block, and a child's output is read by a fiber with overlapped reads.
#include "ostrel/iomanager_iocp.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "peers/shell.h"

#include "iomanager_util.h"
#include "ostrel/workerpool.h"
#include "platform/waitable.h"

using namespace Ostrel;
using iotest::runOn;

using kivotest::spawnShell;
using kivotest::waitChild;

namespace {

std::string tempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kivo-iom-XXXXXX";
    return ::mkdtemp(&tmpl[0]) ? tmpl : std::string();
}

}  // namespace

TEST(IOManagerPeerTest, ShellWritingAFifoWakesAWaitingFiber)
{
    std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    std::string fifo = dir + "/signal";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    platform::HANDLE signal = platform::CreateReadinessWaitable(fd);
    ASSERT_NE(nullptr, signal);

    IOManager manager(2, false);
    WorkerPool pool(1, false);
    std::string got;
    Scheduler *wokeOn = nullptr;
    pid_t child = -1;
    ASSERT_TRUE(runOn(pool, [&] {
        manager.registerEvent(signal);
        // The other process writes only after this fiber is parked.
        child = spawnShell("sleep 0.2; printf 'from the shell' > '" + fifo + "'");
        Scheduler::yieldTo();
        wokeOn = Scheduler::current();
        char buffer[64];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            got.assign(buffer, n);
    }));
    ASSERT_GT(child, 0);
    EXPECT_EQ(0, waitChild(child));
    EXPECT_EQ("from the shell", got);
    EXPECT_EQ(&pool, wokeOn);
    EXPECT_EQ(0u, manager.unregisterEvent(signal))
        << "a one-shot registration is gone once it fired";
    platform::CloseHandle(signal);
    std::filesystem::remove_all(dir);
}

TEST(IOManagerPeerTest, FiberReadsAChildsOutputThroughTheCompletionPort)
{
    int fds[2];
    ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    pid_t child = spawnShell("for i in 1 2 3; do printf \"line $i;\"; sleep 0.05; done", fds[1]);
    ASSERT_GT(child, 0);
    ::close(fds[1]);
    platform::HANDLE reader = platform::adoptFd(fds[0], platform::FdKind::Pipe);
    IOManager manager(2, false);
    manager.registerFile(reader);
    std::string got;
    platform::DWORD end = 0;
    ASSERT_TRUE(runOn(manager, [&] {
        for (int i = 0; i < 100; ++i) {
            AsyncEvent record;
            char buffer[32];
            iotest::IoResult r =
                iotest::overlappedRead(manager, reader, buffer, sizeof buffer, record);
            if (r.error) {
                end = r.error;
                return;
            }
            got.append(buffer, r.bytes);
        }
    }));
    EXPECT_EQ("line 1;line 2;line 3;", got);
    // The child is gone: the pipe reports it as a broken pipe, as a Windows pipe does.
    EXPECT_EQ(platform::ERROR_BROKEN_PIPE, end);
    EXPECT_EQ(0, waitChild(child));
    platform::CloseHandle(reader);
}
