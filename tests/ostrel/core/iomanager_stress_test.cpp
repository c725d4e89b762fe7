// Stress of the I/O manager: thousands of fibers doing overlapped I/O and sleeping on timers
// across two threads, cancels racing completions, and stops that must drain and join everything.
// A lost wake-up shows as a bounded wait that runs out; a doubled one as a fiber resumed while its
// operation is still pending.
#include "ostrel/iomanager_iocp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "iomanager_util.h"
#include "kernel_util.h"
#include "platform/debughelp.h"
#include "platform/waitable.h"

using namespace Ostrel;
using iotest::IoResult;

namespace {

// Raises the soft descriptor limit as far as needed (and allowed); returns the limit now in force.
rlim_t raiseDescriptorLimit(rlim_t wanted)
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

int threadsOfThisProcess()
{
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/task")) {
        while (dirent *e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n;
}

// Checks, right after a fiber was resumed from an overlapped wait, that its operation really
// completed: a fiber scheduled twice would come back while the next operation is still pending.
void expectCompleted(const AsyncEvent &record)
{
    platform::DWORD status = platform::RtlNtStatusToDosError(
        static_cast<long>(__atomic_load_n(&record.overlapped.Internal, __ATOMIC_ACQUIRE)));
    EXPECT_NE(platform::ERROR_IO_PENDING, status) << "resumed while the operation is still pending";
    EXPECT_FALSE(record.m_fiber) << "resumed with the record still registered";
}

}  // namespace

// Pairs of fibers play ping-pong over AF_UNIX socket pairs and sleep on the manager's timers now
// and then; every fiber of every pair must finish, with every byte accounted for.
TEST(IOManagerStressTest, ThousandsOfFibersAcrossTwoThreads)
{
    rlim_t limit = raiseDescriptorLimit(4096);
    const int pairs = static_cast<int>(std::min<rlim_t>(1000, (limit - 128) / 2));
    ASSERT_GE(pairs, 400) << "descriptor limit " << limit;
    constexpr int kRounds = 10;
    Completion finished(2L * pairs);
    std::atomic<long> bytes{0};
    {
        IOManager manager(2, false);
        std::vector<std::pair<platform::HANDLE, platform::HANDLE>> sockets;
        for (int i = 0; i < pairs; ++i) {
            int fds[2];
            ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
            platform::HANDLE a = platform::adoptFd(fds[0], platform::FdKind::Socket);
            platform::HANDLE b = platform::adoptFd(fds[1], platform::FdKind::Socket);
            manager.registerFile(a);
            manager.registerFile(b);
            // Half of the pairs skip the port for calls that complete at once.
            if (i % 2) {
                platform::SetFileCompletionNotificationModes(
                    a, platform::FILE_SKIP_COMPLETION_PORT_ON_SUCCESS);
                platform::SetFileCompletionNotificationModes(
                    b, platform::FILE_SKIP_COMPLETION_PORT_ON_SUCCESS);
            }
            sockets.emplace_back(a, b);
        }
        for (int i = 0; i < pairs; ++i) {
            platform::HANDLE a = sockets[i].first, b = sockets[i].second;
            bool skip = i % 2;
            // The server: receives a byte and answers with the next one.
            manager.schedule([&manager, &finished, &bytes, a, skip] {
                for (int r = 0; r < kRounds; ++r) {
                    AsyncEvent rd, wr;
                    char c = 0;
                    IoResult in = iotest::overlappedRead(manager, a, &c, 1, rd, skip);
                    expectCompleted(rd);
                    EXPECT_EQ(0u, in.error);
                    EXPECT_EQ(1u, in.bytes);
                    bytes += in.bytes;
                    ++c;
                    IoResult out = iotest::overlappedWrite(manager, a, &c, 1, wr, skip);
                    EXPECT_EQ(0u, out.error);
                    if (r % 3 == 0)
                        Ostrel::sleep(manager, 100 * (r + 1));
                }
                finished.add();
            });
            // The client: sends a byte, expects the next one back.
            manager.schedule([&manager, &finished, &bytes, b, skip, i] {
                char next = char(i % 100);
                for (int r = 0; r < kRounds; ++r) {
                    AsyncEvent rd, wr;
                    IoResult out = iotest::overlappedWrite(manager, b, &next, 1, wr, skip);
                    EXPECT_EQ(0u, out.error);
                    char c = 0;
                    IoResult in = iotest::overlappedRead(manager, b, &c, 1, rd, skip);
                    expectCompleted(rd);
                    EXPECT_EQ(0u, in.error);
                    EXPECT_EQ(char(next + 1), c);
                    bytes += in.bytes;
                    next = char(c + 1);
                }
                finished.add();
            });
        }
        ASSERT_TRUE(finished.wait(std::chrono::seconds(240)))
            << finished.value() << " of " << 2 * pairs;
        for (auto &s : sockets) {
            platform::CloseHandle(s.first);
            platform::CloseHandle(s.second);
        }
    }
    EXPECT_EQ(2L * pairs * kRounds, bytes.load());
}

// A fiber parks a read; at the same moment one fiber of the manager cancels it and a plain thread
// writes the byte it waits for. The fiber must come back exactly once per read, either with the
// byte or aborted (and then the byte stays for the next read), never twice and never not at all.
TEST(IOManagerStressTest, CancelRacingCompletionResumesExactlyOnce)
{
    constexpr int kRounds = 1500;
    IOManager manager(2, false);
    auto pipe = iotest::pipeHandles();
    manager.registerFile(pipe.first);
    AsyncEvent record;
    std::atomic<int> parkedRound{-1}, resumedRound{-1}, releasedRound{-1};
    std::atomic<int> aborted{0}, completed{0};
    std::atomic<long> received{0};
    Completion readerDone(1);
    manager.schedule([&] {
        for (int round = 0; round < kRounds; ++round) {
            char c = 0;
            IoResult r{0, 0};
            // Bytes left by aborted rounds are taken at once: keep reading until one parks.
            for (;;) {
                manager.registerEvent(&record);
                platform::DWORD n = 0;
                platform::BOOL ok = platform::ReadFile(pipe.first, &c, 1, &n, &record.overlapped);
                if (!ok && platform::GetLastError() != platform::ERROR_IO_PENDING) {
                    ADD_FAILURE() << "read failed " << platform::GetLastError();
                    manager.unregisterEvent(&record);
                    readerDone.add();
                    return;
                }
                if (!ok)
                    break;
                // Completed at once: the packet still comes and resumes this fiber.
                Scheduler::yieldTo();
                expectCompleted(record);
                ++received;
            }
            parkedRound = round;
            Scheduler::yieldTo();
            expectCompleted(record);
            r.error =
                platform::RtlNtStatusToDosError(static_cast<long>(record.overlapped.Internal));
            r.bytes = static_cast<platform::DWORD>(record.overlapped.InternalHigh);
            if (r.error == platform::ERROR_OPERATION_ABORTED) {
                EXPECT_EQ(0u, r.bytes);
                ++aborted;
            } else {
                EXPECT_EQ(0u, r.error);
                EXPECT_EQ(1u, r.bytes);
                EXPECT_EQ('z', c);
                ++completed;
                ++received;
            }
            resumedRound = round;
            // The next round starts only once this one's cancel has run: a late cancel would
            // otherwise hit the next read.
            while (releasedRound.load() < round)
                Scheduler::yield();
        }
        readerDone.add();
    });
    long written = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (parkedRound.load() != round && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_EQ(round, parkedRound.load()) << "the reader never parked: lost wake-up";
        std::atomic<bool> go{false}, cancelled{false};
        std::thread writer([&] {
            while (!go.load())
                std::this_thread::yield();
            platform::DWORD n;
            platform::WriteFile(pipe.second, "z", 1, &n, nullptr);
        });
        manager.schedule([&] {
            while (!go.load())
                std::this_thread::yield();
            manager.cancelEvent(pipe.first, &record);
            cancelled = true;
        });
        go = true;
        writer.join();
        ++written;
        while ((resumedRound.load() != round || !cancelled.load()) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_TRUE(cancelled.load()) << "the cancelling fiber never ran";
        ASSERT_EQ(round, resumedRound.load()) << "the reader was not resumed: lost wake-up";
        releasedRound = round;
    }
    ASSERT_TRUE(readerDone.wait());
    // What aborted rounds left behind is still in the pipe (a read issued while the pipe was last
    // seen drained parks instead of trying, so leftovers are not always taken at once).
    long left = 0;
    char rest[4096];
    for (::ssize_t n; (n = ::read(platform::handleFd(pipe.first), rest, sizeof rest)) > 0;)
        left += n;
    EXPECT_EQ(kRounds, aborted.load() + completed.load());
    EXPECT_EQ(written, received.load() + long(left));
    RecordProperty("aborted", aborted.load());
    RecordProperty("completed", completed.load());
    platform::CloseHandle(pipe.first);
    platform::CloseHandle(pipe.second);
}

// Stopping from outside drains the work in flight (fibers waiting for I/O and timers, waits on
// events) and joins every thread; repeated many times, no thread is left behind.
TEST(IOManagerStressTest, StopDrainsAndJoinsEveryThread)
{
    // Threads that the run-time starts once (a sanitizer's helper) come with the first manager:
    // count after one.
    {
        IOManager warmUp(2, false);
    }
    const int threadsBefore = threadsOfThisProcess();
    for (int cycle = 0; cycle < 20; ++cycle) {
        constexpr int kFibers = 200;
        std::atomic<int> done{0};
        auto pipe = iotest::pipeHandles();
        platform::HANDLE event = platform::CreateEventW(nullptr, 1, 0, nullptr);
        {
            IOManager manager(2, false);
            manager.registerFile(pipe.first);
            for (int i = 0; i < kFibers; ++i) {
                manager.schedule([&, i] {
                    if (i % 4 == 0) {
                        Ostrel::sleep(manager, 1000 + 100 * (i % 50));
                    } else if (i % 4 == 1) {
                        // Waits for the event through a wait block.
                        manager.registerEvent(event);
                        Scheduler::yieldTo();
                    } else if (i % 4 == 2) {
                        AsyncEvent record;
                        char c;
                        IoResult r = iotest::overlappedRead(manager, pipe.first, &c, 1, record);
                        EXPECT_EQ(0u, r.error);
                    } else {
                        Scheduler::yield();
                    }
                    ++done;
                });
            }
            // Feed the readers and release the waiters from outside while the manager stops.
            std::thread feeder([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::vector<char> bytes(kFibers / 4, 'f');
                platform::DWORD n;
                platform::WriteFile(pipe.second, bytes.data(), platform::DWORD(bytes.size()), &n,
                                    nullptr);
                platform::SetEvent(event);
            });
            manager.stop();
            // stop returned: everything queued or waiting has run.
            EXPECT_EQ(kFibers, done.load()) << "cycle " << cycle;
            feeder.join();
        }
        platform::CloseHandle(event);
        platform::CloseHandle(pipe.first);
        platform::CloseHandle(pipe.second);
    }
    // Wait-block threads end by themselves just after their block closed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (threadsOfThisProcess() > threadsBefore && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(threadsBefore, threadsOfThisProcess());
}
