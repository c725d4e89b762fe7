// Completion ports: packets, waiting, several waiters and how they share the work, files, pipes,
// cancellation, closing.
#include "platform/io_util.h"
#include "platform/iocp.h"
#include "platform/kernel_object.h"
#include "platform/platform_test_util.h"
#include "platform/waitable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform;
using testio::Handle;
using testio::Packet;

namespace {

OVERLAPPED *fakeOverlapped(std::uintptr_t n)
{
    return reinterpret_cast<OVERLAPPED *>(n * 16);
}

}  // namespace

TEST(CompletionPortTest, CreateAndBindArguments)
{
    Handle port = testio::newPort();
    EXPECT_NE(nullptr, port.get());

    // An existing port without a file to bind is a caller error.
    EXPECT_EQ(nullptr, CreateIoCompletionPort(INVALID_HANDLE_VALUE, port, 0, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

    auto pipe = testio::pipePair();
    EXPECT_EQ(port.get(), CreateIoCompletionPort(pipe.first, port, 7, 0));
    // A handle is bound once.
    EXPECT_EQ(nullptr, CreateIoCompletionPort(pipe.first, port, 7, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

    // Binding to something that is not a port.
    Handle event(CreateEventW(nullptr, 1, 0, nullptr));
    EXPECT_EQ(nullptr, CreateIoCompletionPort(pipe.second, event, 0, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

    // Creating and binding in one call gives a new port.
    HANDLE second = CreateIoCompletionPort(pipe.second, nullptr, 3, 0);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(port.get(), second);
    Handle owned(second);

    // A closed handle cannot be bound.
    HANDLE stale = pipe.first.release();
    ASSERT_TRUE(CloseHandle(stale));
    EXPECT_EQ(nullptr, CreateIoCompletionPort(stale, port, 0, 0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(CompletionPortTest, PostedPacketsComeBackInOrderUntouched)
{
    Handle port = testio::newPort();
    for (std::uintptr_t i = 1; i <= 5; ++i)
        ASSERT_TRUE(PostQueuedCompletionStatus(port, DWORD(i * 100), i, fakeOverlapped(i)));
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, ~ULONG_PTR(0), nullptr));

    for (std::uintptr_t i = 1; i <= 5; ++i) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED *o = nullptr;
        ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &o, 0));
        EXPECT_EQ(i, key);
        EXPECT_EQ(i * 100, bytes);
        EXPECT_EQ(fakeOverlapped(i), o);
    }
    Packet tickle = testio::dequeue(port, 0);
    ASSERT_TRUE(tickle.ok);
    EXPECT_EQ(~ULONG_PTR(0), tickle.key);
    EXPECT_EQ(nullptr, tickle.overlapped);
    EXPECT_EQ(0u, tickle.status);
}

TEST(CompletionPortTest, ExDequeuesAtMostTheRequestedCount)
{
    Handle port = testio::newPort();
    for (std::uintptr_t i = 0; i < 100; ++i)
        ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, i, nullptr));
    OVERLAPPED_ENTRY entries[64];
    DWORD removed = 0;
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port, entries, 64, &removed, 0, 0));
    ASSERT_EQ(64u, removed);
    for (DWORD i = 0; i < removed; ++i)
        EXPECT_EQ(i, entries[i].lpCompletionKey);
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port, entries, 64, &removed, 0, 0));
    ASSERT_EQ(36u, removed);
    EXPECT_EQ(64u, entries[0].lpCompletionKey);
    EXPECT_EQ(99u, entries[35].lpCompletionKey);
}

TEST(CompletionPortTest, BadArgumentsAndHandles)
{
    Handle port = testio::newPort();
    OVERLAPPED_ENTRY entries[1];
    DWORD removed = 99;

    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, entries, 0, &removed, 0, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(0u, removed);
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, nullptr, 1, &removed, 0, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

    Handle event(CreateEventW(nullptr, 1, 1, nullptr));
    EXPECT_FALSE(GetQueuedCompletionStatusEx(event, entries, 1, &removed, 0, 0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(PostQueuedCompletionStatus(event, 0, 0, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());

    HANDLE stale = port.release();
    ASSERT_TRUE(CloseHandle(stale));
    EXPECT_FALSE(PostQueuedCompletionStatus(stale, 0, 0, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(CloseHandle(stale));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(CompletionPortTest, TimeOutReportsWaitTimeoutAfterTheTime)
{
    Handle port = testio::newPort();
    for (DWORD ms : {0u, 30u}) {
        auto start = std::chrono::steady_clock::now();
        DWORD bytes = 1;
        ULONG_PTR key = 1;
        OVERLAPPED *o = fakeOverlapped(1);
        EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &o, ms));
        EXPECT_EQ(WAIT_TIMEOUT, GetLastError());
        EXPECT_EQ(nullptr, o);
        // A time-out never comes early.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));

        OVERLAPPED_ENTRY entry;
        DWORD removed = 5;
        EXPECT_FALSE(GetQueuedCompletionStatusEx(port, &entry, 1, &removed, ms, 1));
        EXPECT_EQ(WAIT_TIMEOUT, GetLastError());
        EXPECT_EQ(0u, removed);
    }
}

TEST(CompletionPortTest, WaiterWakesForAPostFromAnotherThread)
{
    Handle port = testio::newPort();
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PostQueuedCompletionStatus(port, 5, 42, nullptr);
    });
    Packet p = testio::dequeue(port, 30000);
    poster.join();
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(42u, p.key);
    EXPECT_EQ(5u, p.bytes);
}

// Several threads wait on one port; every packet reaches exactly one of them and none is left
// behind while a waiter sleeps (a waiter that takes fewer packets than are queued wakes another).
TEST(CompletionPortTest, SeveralWaitersEachPacketExactlyOnce)
{
    for (DWORD batch : {1u, 8u}) {
        Handle port = testio::newPort();
        constexpr int kThreads = 4;
        constexpr std::uintptr_t kPackets = 20000;
        constexpr ULONG_PTR kQuit = ~ULONG_PTR(0);
        std::vector<std::vector<ULONG_PTR>> seen(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                OVERLAPPED_ENTRY entries[8];
                for (;;) {
                    DWORD removed = 0;
                    if (!GetQueuedCompletionStatusEx(port, entries, batch, &removed, 60000, 0)) {
                        ADD_FAILURE() << "waiter " << t << " failed with " << GetLastError();
                        return;
                    }
                    int quits = 0;
                    for (DWORD i = 0; i < removed; ++i) {
                        if (entries[i].lpCompletionKey == kQuit)
                            ++quits;
                        else
                            seen[t].push_back(entries[i].lpCompletionKey);
                    }
                    if (quits > 0) {
                        // One quit packet per waiter: hand the extra ones back.
                        for (int q = 1; q < quits; ++q)
                            PostQueuedCompletionStatus(port, 0, kQuit, nullptr);
                        return;
                    }
                }
            });
        }
        for (std::uintptr_t i = 0; i < kPackets; ++i)
            ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, i, nullptr));
        // The queue is first in first out: the quit packets come after every other one.
        for (int t = 0; t < kThreads; ++t)
            ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, kQuit, nullptr));
        for (auto &th : threads)
            th.join();
        std::vector<int> count(kPackets, 0);
        std::size_t total = 0;
        for (auto &v : seen) {
            total += v.size();
            for (ULONG_PTR k : v)
                ++count[k];
        }
        EXPECT_EQ(kPackets, total) << "batch " << batch;
        for (std::uintptr_t i = 0; i < kPackets; ++i)
            ASSERT_EQ(1, count[i]) << "packet " << i << " batch " << batch;
        EXPECT_FALSE(testio::dequeue(port, 0).ok);
    }
}

TEST(CompletionPortTest, ClosingThePortReleasesEveryWaiter)
{
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(nullptr, port);
    constexpr int kThreads = 3;
    std::atomic<int> entered{0};
    std::vector<DWORD> errors(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++entered;
            Packet p = testio::dequeue(port, 60000);
            errors[t] = p.ok ? 0 : p.error;
        });
    }
    while (entered.load() < kThreads)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(CloseHandle(port));
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_TRUE(errors[t] == ERROR_ABANDONED_WAIT_0 || errors[t] == ERROR_INVALID_HANDLE)
            << "waiter " << t << " got " << errors[t];
    EXPECT_EQ(kThreads, std::count(errors.begin(), errors.end(), ERROR_ABANDONED_WAIT_0) +
                            std::count(errors.begin(), errors.end(), ERROR_INVALID_HANDLE));
}

TEST(CompletionPortTest, InjectedPostFailuresFailThenRecover)
{
    Handle port = testio::newPort();
    testhooks::failPosts(port, 2, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(PostQueuedCompletionStatus(port, 0, 1, nullptr));
    EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, GetLastError());
    EXPECT_FALSE(PostQueuedCompletionStatus(port, 0, 2, nullptr));
    EXPECT_TRUE(PostQueuedCompletionStatus(port, 0, 3, nullptr));
    Packet p = testio::dequeue(port, 0);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(3u, p.key);
    EXPECT_FALSE(testio::dequeue(port, 0).ok);
}

TEST(CompletionPortTest, StatusConversion)
{
    struct Case
    {
        NTSTATUS status;
        DWORD error;
    } cases[] = {
        {STATUS_SUCCESS, 0},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {statusFromError(ERROR_OPERATION_ABORTED), 995},
        {statusFromError(ERROR_HANDLE_EOF), 38},
        {statusFromError(ERROR_BROKEN_PIPE), 109},
        {statusFromError(WSAECONNRESET), 10054},
        {statusFromError(WSAECONNREFUSED), 10061},
        // Plain errno values, as other platform calls report them.
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ECONNRESET, WSAECONNRESET},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.error, RtlNtStatusToDosError(c.status)) << std::hex << c.status;
    EXPECT_EQ(STATUS_SUCCESS, statusFromError(0));
    EXPECT_NE(STATUS_SUCCESS, statusFromError(WSAECONNRESET));
}

// ------------------------------------------------------------------------------------------------
// Regular files

class FileIoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        path = dir.path() + "/data";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        file = Handle(adoptFd(fd, FdKind::File));
        ASSERT_NE(INVALID_HANDLE_VALUE, file.get());
        port = testio::newPort();
        ASSERT_EQ(port.get(), CreateIoCompletionPort(file, port, 9, 0));
    }
    std::string readAll()
    {
        std::string s(4096, '\0');
        int fd = ::open(path.c_str(), O_RDONLY);
        ssize_t n = ::read(fd, &s[0], s.size());
        ::close(fd);
        s.resize(n > 0 ? std::size_t(n) : 0);
        return s;
    }

    testio::TempDir dir;
    std::string path;
    Handle file;
    Handle port;
};

TEST_F(FileIoTest, OverlappedWriteAndReadCompleteAtOnceWithAPacket)
{
    OVERLAPPED w = testio::newOverlapped();
    w.Offset = 4;
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(file, "hello", 5, &n, &w));
    EXPECT_EQ(5u, n);
    EXPECT_EQ(0u, RtlNtStatusToDosError(NTSTATUS(w.Internal)));
    EXPECT_EQ(5u, w.InternalHigh);
    Packet p = testio::dequeue(port, 0);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(&w, p.overlapped);
    EXPECT_EQ(9u, p.key);
    EXPECT_EQ(5u, p.bytes);
    EXPECT_EQ(std::string("\0\0\0\0hello", 9), readAll());

    char buffer[16] = {};
    OVERLAPPED r = testio::newOverlapped();
    r.Offset = 6;
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &n, &r));
    EXPECT_EQ(3u, n);
    EXPECT_EQ("llo", std::string(buffer, 3));
    p = testio::dequeue(port, 0);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(&r, p.overlapped);
    EXPECT_EQ(3u, p.bytes);
}

TEST_F(FileIoTest, OverlappedReadAtEndFailsWithEofAndQueuesNothing)
{
    char buffer[4];
    OVERLAPPED r = testio::newOverlapped();
    r.Offset = 100;
    DWORD n = 7;
    EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, &n, &r));
    EXPECT_EQ(ERROR_HANDLE_EOF, GetLastError());
    EXPECT_EQ(0u, n);
    EXPECT_EQ(ERROR_HANDLE_EOF, RtlNtStatusToDosError(NTSTATUS(r.Internal)));
    Packet p = testio::dequeue(port, 0);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(WAIT_TIMEOUT, p.error);
}

TEST_F(FileIoTest, SkipOnSuccessQueuesNoPacket)
{
    ASSERT_TRUE(SetFileCompletionNotificationModes(file, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS |
                                                             FILE_SKIP_SET_EVENT_ON_HANDLE));
    OVERLAPPED w = testio::newOverlapped();
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(file, "abc", 3, &n, &w));
    EXPECT_EQ(3u, n);
    EXPECT_FALSE(testio::dequeue(port, 0).ok);
    EXPECT_FALSE(SetFileCompletionNotificationModes(file, 0x80));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST_F(FileIoTest, AllOnesOffsetAppends)
{
    DWORD n = 0;
    OVERLAPPED w = testio::newOverlapped();
    ASSERT_TRUE(WriteFile(file, "12345", 5, &n, &w));
    testio::dequeue(port, 0);
    OVERLAPPED a = testio::newOverlapped();
    a.Offset = 0xFFFFFFFFu;
    a.OffsetHigh = 0xFFFFFFFFu;
    ASSERT_TRUE(WriteFile(file, "678", 3, &n, &a));
    EXPECT_EQ("12345678", readAll());
}

TEST_F(FileIoTest, BlockingCallsUseTheFilePosition)
{
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(file, "abcdef", 6, &n, nullptr));
    ASSERT_EQ(6u, n);
    EXPECT_FALSE(testio::dequeue(port, 0).ok) << "a blocking call queues nothing";
    ASSERT_EQ(0, ::lseek(handleFd(file), 0, SEEK_SET));
    char buffer[4];
    ASSERT_TRUE(ReadFile(file, buffer, 4, &n, nullptr));
    EXPECT_EQ("abcd", std::string(buffer, n));
    ASSERT_TRUE(ReadFile(file, buffer, 4, &n, nullptr));
    EXPECT_EQ("ef", std::string(buffer, n));
    // At the end a blocking read succeeds with nothing.
    ASSERT_TRUE(ReadFile(file, buffer, 4, &n, nullptr));
    EXPECT_EQ(0u, n);
}

TEST(HandleTest, AdoptChecksTheKindAndGetFileTypeReportsIt)
{
    testio::TempDir dir;
    std::string path = dir.path() + "/f";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // A regular file is not a pipe or a socket; the descriptor is closed on refusal.
    EXPECT_EQ(INVALID_HANDLE_VALUE, adoptFd(fd, FdKind::Socket));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(-1, ::fcntl(fd, F_GETFD));

    fd = ::open(path.c_str(), O_RDWR);
    Handle f(adoptFd(fd, FdKind::File));
    ASSERT_NE(INVALID_HANDLE_VALUE, f.get());
    EXPECT_EQ(FILE_TYPE_DISK, GetFileType(f));
    EXPECT_EQ(fd, handleFd(f));
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

    auto pipe = testio::pipePair();
    EXPECT_EQ(FILE_TYPE_PIPE, GetFileType(pipe.first));
    EXPECT_TRUE(::fcntl(handleFd(pipe.first), F_GETFL) & O_NONBLOCK);
    auto tcp = testio::tcpPair();
    EXPECT_EQ(FILE_TYPE_PIPE, GetFileType(tcp.first));
    int tty = ::open("/dev/null", O_RDWR);
    Handle chr(adoptFd(tty, FdKind::Pipe));
    EXPECT_EQ(FILE_TYPE_CHAR, GetFileType(chr));

    Handle event(CreateEventW(nullptr, 0, 0, nullptr));
    EXPECT_EQ(FILE_TYPE_UNKNOWN, GetFileType(event));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(-1, handleFd(event));
    EXPECT_EQ(INVALID_HANDLE_VALUE, adoptFd(-1, FdKind::Pipe));
}

TEST(HandleTest, StaleValuesNeverReachANewObject)
{
    std::size_t before = detail::handleCount();
    std::vector<HANDLE> closed;
    for (int i = 0; i < 50; ++i) {
        HANDLE e = CreateEventW(nullptr, 1, 0, nullptr);
        ASSERT_NE(nullptr, e);
        closed.push_back(e);
        ASSERT_TRUE(CloseHandle(e));
    }
    // New objects reuse the slots; the old values stay invalid.
    std::vector<Handle> live;
    for (int i = 0; i < 50; ++i)
        live.emplace_back(CreateEventW(nullptr, 1, 1, nullptr));
    for (HANDLE h : closed) {
        EXPECT_FALSE(SetEvent(h));
        EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
        for (const Handle &l : live)
            ASSERT_NE(h, l.get());
    }
    EXPECT_EQ(before + 50, detail::handleCount());
    live.clear();
    EXPECT_EQ(before, detail::handleCount());
    for (HANDLE bogus : {HANDLE(nullptr), INVALID_HANDLE_VALUE, HANDLE(std::uintptr_t(3)),
                         HANDLE(std::uintptr_t(0xFFFF0000))})
        EXPECT_FALSE(CloseHandle(bogus));
}

// ------------------------------------------------------------------------------------------------
// Pipes

class PipeIoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(testio::pairOnNewPort(testio::pipePair(), reader, writer, port));
    }
    Handle reader, writer, port;
};

TEST_F(PipeIoTest, ReadParksUntilDataArrives)
{
    char buffer[32];
    OVERLAPPED r = testio::newOverlapped();
    DWORD n = 99;
    ASSERT_FALSE(ReadFile(reader, buffer, sizeof buffer, &n, &r));
    ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    EXPECT_EQ(ERROR_IO_PENDING, RtlNtStatusToDosError(NTSTATUS(r.Internal)));
    EXPECT_FALSE(testio::dequeue(port, 10).ok);

    ASSERT_EQ(4, ::write(handleFd(writer), "ping", 4));
    Packet p = testio::dequeue(port, 30000);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(&r, p.overlapped);
    EXPECT_EQ(1u, p.key);
    EXPECT_EQ(4u, p.bytes);
    EXPECT_EQ(0u, p.status);
    EXPECT_EQ("ping", std::string(buffer, 4));
    EXPECT_EQ(4u, r.InternalHigh);
    // Exactly one packet.
    EXPECT_FALSE(testio::dequeue(port, 10).ok);
}

TEST_F(PipeIoTest, ReadWithDataThereCompletesAtOnce)
{
    ASSERT_EQ(3, ::write(handleFd(writer), "abc", 3));
    char buffer[8];
    OVERLAPPED r = testio::newOverlapped();
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(reader, buffer, sizeof buffer, &n, &r));
    EXPECT_EQ(3u, n);
    Packet p = testio::dequeue(port, 0);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(&r, p.overlapped);
    EXPECT_FALSE(testio::dequeue(port, 0).ok);
}

TEST_F(PipeIoTest, WriterGoneEndsAParkedReadWithBrokenPipe)
{
    char buffer[8];
    OVERLAPPED r = testio::newOverlapped();
    ASSERT_FALSE(ReadFile(reader, buffer, sizeof buffer, nullptr, &r));
    ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    writer.reset();
    Packet p = testio::dequeue(port, 30000);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(&r, p.overlapped);
    EXPECT_EQ(ERROR_BROKEN_PIPE, p.status);
    // The single-packet form reports the failure through its result.
    OVERLAPPED again = testio::newOverlapped();
    EXPECT_FALSE(ReadFile(reader, buffer, sizeof buffer, nullptr, &again));
    EXPECT_EQ(ERROR_BROKEN_PIPE, GetLastError());
}

TEST_F(PipeIoTest, WriteToAPipeWithoutReaderFailsAndTheProcessLives)
{
    reader.reset();
    OVERLAPPED w = testio::newOverlapped();
    EXPECT_FALSE(WriteFile(writer, "x", 1, nullptr, &w));
    EXPECT_EQ(ERROR_BROKEN_PIPE, GetLastError());
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(writer, "x", 1, &n, nullptr));
    EXPECT_EQ(ERROR_BROKEN_PIPE, GetLastError());
}

TEST_F(PipeIoTest, FullPipeParksTheWriteUntilTheReaderDrains)
{
    std::vector<char> chunk(65536, 'z');
    std::size_t queued = 0;
    OVERLAPPED w = testio::newOverlapped();
    std::vector<OVERLAPPED> done(64);
    int issued = 0;
    // Fill the pipe until a write parks.
    for (;; ++issued) {
        ASSERT_LT(issued, 64) << "pipe never filled";
        OVERLAPPED &o = done[issued];
        o = testio::newOverlapped();
        DWORD n = 0;
        if (WriteFile(writer, chunk.data(), DWORD(chunk.size()), &n, &o)) {
            queued += n;
            ASSERT_TRUE(testio::dequeue(port, 0).ok);
            continue;
        }
        ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
        w = o;
        break;
    }
    // Drain from a plain thread; the parked write must finish.
    std::atomic<bool> stop{false};
    std::size_t drained = 0;
    std::thread drainer([&] {
        int fd = handleFd(reader);
        char buffer[65536];
        while (!stop.load()) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0)
                drained += std::size_t(n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    Packet p = testio::dequeue(port, 30000);
    stop = true;
    drainer.join();
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(&done[issued], p.overlapped);
    EXPECT_EQ(0u, p.status);
    EXPECT_GT(p.bytes, 0u);
    EXPECT_GT(queued, 0u);
}

TEST_F(PipeIoTest, ParkedReadsKeepIssueOrder)
{
    char a[1], b[1], c[1];
    OVERLAPPED oa = testio::newOverlapped(), ob = testio::newOverlapped(),
               oc = testio::newOverlapped();
    ASSERT_FALSE(ReadFile(reader, a, 1, nullptr, &oa));
    ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    // Data arrives before anyone has looked at the port; a new read must not jump the queue.
    ASSERT_EQ(2, ::write(handleFd(writer), "12", 2));
    ASSERT_FALSE(ReadFile(reader, b, 1, nullptr, &ob));
    ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    ASSERT_FALSE(ReadFile(reader, c, 1, nullptr, &oc));
    ASSERT_EQ(ERROR_IO_PENDING, GetLastError());

    Packet p1 = testio::dequeue(port, 30000);
    Packet p2 = testio::dequeue(port, 30000);
    ASSERT_TRUE(p1.ok && p2.ok);
    EXPECT_EQ(&oa, p1.overlapped);
    EXPECT_EQ(&ob, p2.overlapped);
    EXPECT_EQ('1', a[0]);
    EXPECT_EQ('2', b[0]);
    EXPECT_FALSE(testio::dequeue(port, 10).ok) << "the third read has no data yet";
    ASSERT_EQ(1, ::write(handleFd(writer), "3", 1));
    Packet p3 = testio::dequeue(port, 30000);
    ASSERT_TRUE(p3.ok);
    EXPECT_EQ(&oc, p3.overlapped);
    EXPECT_EQ('3', c[0]);
}

// The last data and the end of the pipe arrive together, while a read is parked: the read takes
// the data, and the next read must still learn of the end (no further readiness edge comes).
TEST_F(PipeIoTest, EndOfDataArrivingWithTheLastBytesIsStillReported)
{
    char buffer[16];
    OVERLAPPED r = testio::newOverlapped();
    ASSERT_FALSE(ReadFile(reader, buffer, sizeof buffer, nullptr, &r));
    ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    ASSERT_EQ(3, ::write(handleFd(writer), "end", 3));
    writer.reset();
    Packet p = testio::dequeue(port, 30000);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(&r, p.overlapped);
    ASSERT_EQ(3u, p.bytes);
    OVERLAPPED next = testio::newOverlapped();
    DWORD error;
    if (ReadFile(reader, buffer, sizeof buffer, nullptr, &next)) {
        FAIL() << "read past the end succeeded";
    } else if (GetLastError() == ERROR_IO_PENDING) {
        Packet q = testio::dequeue(port, 30000);
        ASSERT_TRUE(q.ok) << "the end of the pipe was never reported";
        error = q.status;
    } else {
        error = GetLastError();
    }
    EXPECT_EQ(ERROR_BROKEN_PIPE, error);
}

TEST_F(PipeIoTest, ZeroLengthReadWaitsForDataWithoutTakingIt)
{
    OVERLAPPED z = testio::newOverlapped();
    char dummy;
    ASSERT_FALSE(ReadFile(reader, &dummy, 0, nullptr, &z));
    ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    ASSERT_EQ(2, ::write(handleFd(writer), "ok", 2));
    Packet p = testio::dequeue(port, 30000);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(&z, p.overlapped);
    EXPECT_EQ(0u, p.bytes);
    char buffer[4];
    DWORD n = 0;
    OVERLAPPED r = testio::newOverlapped();
    ASSERT_TRUE(ReadFile(reader, buffer, 4, &n, &r));
    EXPECT_EQ("ok", std::string(buffer, n));
}

TEST_F(PipeIoTest, CancelEndsTheParkedOperationOnce)
{
    char buffer[4];
    OVERLAPPED r = testio::newOverlapped();
    ASSERT_FALSE(ReadFile(reader, buffer, 4, nullptr, &r));
    ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    ASSERT_TRUE(CancelIoEx(reader, &r));
    Packet p = testio::dequeue(port, 30000);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(&r, p.overlapped);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, p.status);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, RtlNtStatusToDosError(NTSTATUS(r.Internal)));
    // Nothing left to cancel, and no second packet.
    EXPECT_FALSE(CancelIoEx(reader, &r));
    EXPECT_EQ(ERROR_NOT_FOUND, GetLastError());
    EXPECT_FALSE(CancelIoEx(reader, nullptr));
    EXPECT_EQ(ERROR_NOT_FOUND, GetLastError());
    EXPECT_FALSE(testio::dequeue(port, 10).ok);
    // Data written later stays for the next reader: the cancelled read took none. (The next read
    // may take it at once or park until the port sees the pipe ready.)
    ASSERT_EQ(1, ::write(handleFd(writer), "k", 1));
    DWORD n = 0;
    OVERLAPPED again = testio::newOverlapped();
    if (!ReadFile(reader, buffer, 4, &n, &again)) {
        ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    }
    Packet q = testio::dequeue(port, 30000);
    ASSERT_TRUE(q.ok);
    EXPECT_EQ(&again, q.overlapped);
    EXPECT_EQ(1u, q.bytes);
    EXPECT_EQ('k', buffer[0]);
}

TEST_F(PipeIoTest, CancelWithoutOverlappedEndsAllOfTheHandleOnly)
{
    char a[1], b[1];
    OVERLAPPED oa = testio::newOverlapped(), ob = testio::newOverlapped();
    ASSERT_FALSE(ReadFile(reader, a, 1, nullptr, &oa));
    ASSERT_FALSE(ReadFile(reader, b, 1, nullptr, &ob));
    // Nothing parked on the writer.
    EXPECT_FALSE(CancelIoEx(writer, nullptr));
    EXPECT_EQ(ERROR_NOT_FOUND, GetLastError());
    ASSERT_TRUE(CancelIoEx(reader, nullptr));
    std::map<OVERLAPPED *, DWORD> got;
    for (int i = 0; i < 2; ++i) {
        Packet p = testio::dequeue(port, 30000);
        ASSERT_TRUE(p.ok);
        got[p.overlapped] = p.status;
    }
    EXPECT_EQ(ERROR_OPERATION_ABORTED, got[&oa]);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, got[&ob]);
    EXPECT_FALSE(testio::dequeue(port, 10).ok);
}

TEST_F(PipeIoTest, CancelIoCancelsOnlyTheCallingThreadsOperations)
{
    char a[1], b[1];
    OVERLAPPED mine = testio::newOverlapped(), theirs = testio::newOverlapped();
    std::thread other([&] {
        ASSERT_FALSE(ReadFile(reader, b, 1, nullptr, &theirs));
        ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    });
    other.join();
    ASSERT_FALSE(ReadFile(reader, a, 1, nullptr, &mine));
    ASSERT_TRUE(CancelIo(reader));
    Packet p = testio::dequeue(port, 30000);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(&mine, p.overlapped);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, p.status);
    EXPECT_FALSE(testio::dequeue(port, 10).ok);
    // The other thread's read is still there for its data.
    ASSERT_EQ(1, ::write(handleFd(writer), "q", 1));
    p = testio::dequeue(port, 30000);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(&theirs, p.overlapped);
    EXPECT_EQ(0u, p.status);
    EXPECT_EQ('q', b[0]);
}

TEST_F(PipeIoTest, ClosingTheHandleAbortsParkedOperations)
{
    char buffer[4];
    OVERLAPPED r = testio::newOverlapped();
    ASSERT_FALSE(ReadFile(reader, buffer, 4, nullptr, &r));
    HANDLE h = reader.release();
    ASSERT_TRUE(CloseHandle(h));
    Packet p = testio::dequeue(port, 30000);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(&r, p.overlapped);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, p.status);
    OVERLAPPED again = testio::newOverlapped();
    EXPECT_FALSE(ReadFile(h, buffer, 4, nullptr, &again));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(CancelIoEx(h, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(UnboundPipeTest, OverlappedCallOnAnUnboundHandleCompletesAndSignalsItsEvent)
{
    auto pipe = testio::pipePair();
    Handle event(CreateEventW(nullptr, 1, 0, nullptr));
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        DWORD n = 0;
        WriteFile(pipe.second, "late", 4, &n, nullptr);
    });
    char buffer[8];
    OVERLAPPED r = testio::newOverlapped();
    r.hEvent = event;
    DWORD n = 0;
    BOOL ok = ReadFile(pipe.first, buffer, sizeof buffer, &n, &r);
    writer.join();
    ASSERT_TRUE(ok) << GetLastError();
    EXPECT_EQ(4u, n);
    EXPECT_EQ(4u, r.InternalHigh);
    EXPECT_EQ(0u, RtlNtStatusToDosError(NTSTATUS(r.Internal)));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
}

// A cancel that races the completion of the same read: every read ends exactly once, as either
// a success with the data or an abort that took no data, and no byte is lost. The write, the
// cancel and the wait on the port run on three threads at once.
TEST(CancelRaceTest, CancelRacingCompletionEndsEachReadExactlyOnce)
{
    auto pipe = testio::pipePair();
    Handle port = testio::newPort();
    ASSERT_EQ(port.get(), CreateIoCompletionPort(pipe.first, port, 0, 0));
    constexpr int kRounds = 2000;
    int completed = 0, aborted = 0;
    std::size_t received = 0;
    int writes = 0;
    for (int round = 0; round < kRounds; ++round) {
        char c = 0;
        OVERLAPPED r = testio::newOverlapped();
        DWORD n = 0;
        // A byte left by an aborted round is taken at once.
        while (ReadFile(pipe.first, &c, 1, &n, &r)) {
            Packet p = testio::dequeue(port, 30000);
            ASSERT_TRUE(p.ok);
            ASSERT_EQ(&r, p.overlapped);
            ++received;
            r = testio::newOverlapped();
        }
        ASSERT_EQ(ERROR_IO_PENDING, GetLastError());

        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        BOOL cancelled = 0;
        DWORD cancelError = 0;
        std::thread writer([&] {
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            ::write(handleFd(pipe.second), "x", 1);
        });
        std::thread canceller([&] {
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            cancelled = CancelIoEx(pipe.first, &r);
            cancelError = cancelled ? 0 : GetLastError();
        });
        while (ready.load() < 2)
            std::this_thread::yield();
        go = true;
        Packet p = testio::dequeue(port, 30000);
        writer.join();
        canceller.join();
        ++writes;
        ASSERT_TRUE(p.ok) << p.error;
        ASSERT_EQ(&r, p.overlapped);
        if (p.status == ERROR_OPERATION_ABORTED) {
            ASSERT_TRUE(cancelled);
            ASSERT_EQ(0u, p.bytes);
            ++aborted;
        } else {
            ASSERT_EQ(0u, p.status);
            ASSERT_EQ(1u, p.bytes);
            ASSERT_EQ('x', c);
            ASSERT_FALSE(cancelled);
            ASSERT_EQ(ERROR_NOT_FOUND, cancelError);
            ++received;
            ++completed;
        }
        // Exactly one packet per read: drive the port once more and find nothing.
        Packet extra = testio::dequeue(port, 0);
        ASSERT_FALSE(extra.ok) << "second packet in round " << round;
    }
    // Bytes of aborted rounds may still be in the pipe (a read issued while the pipe was last
    // seen drained parks instead of trying, so they are not all taken at once).
    std::size_t left = 0;
    char rest[4096];
    for (ssize_t n; (n = ::read(handleFd(pipe.first), rest, sizeof rest)) > 0;)
        left += std::size_t(n);
    std::size_t total = received + left;
    EXPECT_EQ(std::size_t(writes), total);
    EXPECT_EQ(kRounds, completed + aborted);
    RecordProperty("aborted", aborted);
    RecordProperty("completed", completed);
}

// ------------------------------------------------------------------------------------------------
// Waiters sharing a port: one of them polls and the others sleep; packets and the polling role
// must pass between them so that no packet and no readiness is left while a thread waits.

namespace {

// Bound of every wait for something that must happen in these tests: far above any hand-over
// time, so that it only ends a test whose packet or waiter went missing.
constexpr int kEventMs = 10000;

pid_t currentTid()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

bool isEpollCall(long nr)
{
#ifdef SYS_epoll_wait
    if (nr == SYS_epoll_wait)
        return true;
#endif
#ifdef SYS_epoll_pwait
    if (nr == SYS_epoll_pwait)
        return true;
#endif
#ifdef SYS_epoll_pwait2
    if (nr == SYS_epoll_pwait2)
        return true;
#endif
    return false;
}

// Where a thread of this process is, as the kernel shows it. Polling: inside an epoll wait;
// Sleeping: inside a futex wait (a condition variable or a lock); Blocked: blocked, in a call
// the kernel does not name here; Other: blocked in some other call.
enum class Where { Running, Polling, Sleeping, Blocked, Other, Unknown };

Where whereIs(pid_t tid)
{
    const std::string base = "/proc/self/task/" + std::to_string(tid);
    {
        std::ifstream sys(base + "/syscall");
        std::string first;
        if (sys >> first) {
            if (first == "running")
                return Where::Running;
            char *end = nullptr;
            long nr = std::strtol(first.c_str(), &end, 10);
            if (end && *end == '\0' && nr == SYS_futex)
                return Where::Sleeping;
            if (end && *end == '\0' && isEpollCall(nr))
                return Where::Polling;
            return Where::Other;
        }
    }
    // Without the system call view the scheduler state still tells a blocked thread.
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    std::size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size())
        return Where::Unknown;
    char state = line[paren + 2];
    return state == 'S' || state == 'D' ? Where::Blocked : Where::Running;
}

// Whether this machine names the system call a blocked thread is in.
bool syscallView()
{
    std::ifstream sys("/proc/self/task/" + std::to_string(currentTid()) + "/syscall");
    std::string first;
    return static_cast<bool>(sys >> first);
}

bool waitingInPort(Where w)
{
    return w == Where::Polling || w == Where::Sleeping || w == Where::Blocked;
}

// Waits (bounded) until every thread has been blocked in the port over a few samples in a row,
// which a thread passing through a contended lock is not.
bool settled(const std::vector<pid_t> &tids, int timeoutMs)
{
    int inARow = 0;
    return kivotest::waitFor(
        [&] {
            bool all = std::all_of(tids.begin(), tids.end(),
                                   [](pid_t t) { return waitingInPort(whereIs(t)); });
            inARow = all ? inARow + 1 : 0;
            return inARow >= 3;
        },
        timeoutMs);
}

int countWhere(const std::vector<pid_t> &tids, Where w)
{
    return int(std::count_if(tids.begin(), tids.end(), [w](pid_t t) { return whereIs(t) == w; }));
}

// Where a test keeps the thread that took a packet away from the port.
class Gate
{
public:
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    bool wait(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// The threads of a test that wait on a port. When the crew goes (the test ended, or failed
// half-way) it runs its stop actions (opening gates), then closes the port if some thread is
// still inside, so that a lost wake-up shows as a failure instead of a hang.
class Crew
{
public:
    explicit Crew(Handle &port) : m_port(port) {}
    Crew(const Crew &) = delete;
    Crew &operator=(const Crew &) = delete;
    ~Crew()
    {
        for (auto &f : m_onStop)
            f();
        // A test that passed has let its threads go: they end on their own, soon. After a
        // failure they may wait for something that will never come.
        const bool failed = ::testing::Test::HasFailure();
        if (!allFinished(failed ? 0 : kEventMs)) {
            if (!failed)
                ADD_FAILURE() << "threads still waiting at the end of the test";
            m_port.reset();
            if (!allFinished(15000)) {
                std::fprintf(stderr, "waiters stuck after the port was closed\n");
                std::abort();
            }
        }
        for (auto &m : m_members)
            m->thread.join();
    }

    // Runs body on a new thread and returns its number; its kernel id is known on return.
    int start(std::function<void()> body)
    {
        auto member = std::make_unique<Member>();
        std::promise<pid_t> tid;
        std::future<pid_t> tidKnown = tid.get_future();
        std::promise<void> done;
        member->done = done.get_future().share();
        member->thread = std::thread(
            [](std::promise<pid_t> tid, std::promise<void> done, std::function<void()> body) {
                tid.set_value(currentTid());
                body();
                done.set_value();
            },
            std::move(tid), std::move(done), std::move(body));
        if (tidKnown.wait_for(std::chrono::milliseconds(kEventMs)) != std::future_status::ready) {
            std::fprintf(stderr, "a test thread never started\n");
            std::abort();
        }
        member->tid = tidKnown.get();
        m_members.push_back(std::move(member));
        return int(m_members.size()) - 1;
    }
    void onStop(std::function<void()> f) { m_onStop.push_back(std::move(f)); }

    int size() const { return int(m_members.size()); }
    pid_t tid(int i) const { return m_members[i]->tid; }
    std::vector<pid_t> tids(int except = -1) const
    {
        std::vector<pid_t> result;
        for (int i = 0; i < size(); ++i)
            if (i != except)
                result.push_back(tid(i));
        return result;
    }
    bool finished(int i, int timeoutMs) const
    {
        return m_members[i]->done.wait_for(std::chrono::milliseconds(timeoutMs)) ==
               std::future_status::ready;
    }
    // Whether every thread (but `except`) ends within the time.
    bool allFinished(int timeoutMs, int except = -1) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (int i = 0; i < size(); ++i) {
            if (i != except && m_members[i]->done.wait_until(deadline) != std::future_status::ready)
                return false;
        }
        return true;
    }

private:
    struct Member
    {
        std::thread thread;
        std::shared_future<void> done;
        pid_t tid = 0;
    };
    Handle &m_port;
    std::vector<std::unique_ptr<Member>> m_members;
    std::vector<std::function<void()>> m_onStop;
};

// Issues a read that must park: nothing is there to read yet.
::testing::AssertionResult parkRead(HANDLE h, char *buffer, DWORD length, OVERLAPPED *o)
{
    *o = testio::newOverlapped();
    if (ReadFile(h, buffer, length, nullptr, o))
        return ::testing::AssertionFailure() << "the read completed at once";
    if (GetLastError() != ERROR_IO_PENDING)
        return ::testing::AssertionFailure() << "the read failed with " << GetLastError();
    return ::testing::AssertionSuccess();
}

// A new port with a pipe bound to it and a 4-byte read parked on the pipe's read end.
struct PipeReadOnPort
{
    char buffer[4] = {};
    OVERLAPPED read;
    Handle port = testio::newPort();
    std::pair<Handle, Handle> pipe = testio::pipePair();
};

// Binds the pipe's read end with `key` and parks the read (asserts inside).
void parkPipeRead(PipeReadOnPort &r, ULONG_PTR key)
{
    ASSERT_EQ(r.port.get(), CreateIoCompletionPort(r.pipe.first, r.port, key, 0));
    ASSERT_TRUE(parkRead(r.pipe.first, r.buffer, sizeof r.buffer, &r.read));
}

// A waiter of the crew in [from, to), other than `except`, that has come out, waiting up to
// `milliseconds` for one; -1 when none did.
int cameOut(Crew &crew, int from, int to, int except, int milliseconds)
{
    int found = -1;
    kivotest::waitFor(
        [&] {
            for (int t = from; t < to; ++t)
                if (t != except && crew.finished(t, 0))
                    found = t;
            return found >= 0;
        },
        milliseconds);
    return found;
}

// Starts `count` waiters with the time-out `milliseconds`, each keeping its packet in got[t]; the
// one that takes `held` records itself in `taker` and stays away until the gate opens (the gate
// opens when the crew stops).
void startWaitersKeepingTheTaker(Crew &crew, HANDLE port, int count, DWORD milliseconds,
                                 const OVERLAPPED *held, Gate &gate, std::atomic<int> &taker,
                                 std::vector<Packet> &got)
{
    crew.onStop([&gate] { gate.open(); });
    for (int t = 0; t < count; ++t) {
        crew.start([&got, &gate, &taker, t, port, milliseconds, held] {
            got[t] = testio::dequeue(port, milliseconds);
            if (got[t].ok && got[t].overlapped == held) {
                taker = t;
                gate.wait(60000);
            }
        });
    }
}

}  // namespace

// Every waiter blocked: exactly one polls and the others sleep. When the poller takes a packet
// and stays away, one of the sleepers takes the polling over.
TEST(PortWaitersTest, OneWaiterPollsTheOthersSleepAndOneTakesOverFromAnAbsentPoller)
{
    if (!syscallView())
        GTEST_SKIP() << "the kernel does not show which call a thread is blocked in";
    char a[4], b[4];
    OVERLAPPED ra, rb;
    Handle port = testio::newPort();
    auto first = testio::pipePair();
    auto second = testio::pipePair();
    ASSERT_EQ(port.get(), CreateIoCompletionPort(first.first, port, 1, 0));
    ASSERT_EQ(port.get(), CreateIoCompletionPort(second.first, port, 2, 0));
    ASSERT_TRUE(parkRead(first.first, a, sizeof a, &ra));
    ASSERT_TRUE(parkRead(second.first, b, sizeof b, &rb));

    const HANDLE h = port.get();
    constexpr int kWaiters = 4;
    Gate gate;
    std::atomic<int> taker{-1};
    std::vector<Packet> got(kWaiters);
    Crew crew(port);
    startWaitersKeepingTheTaker(crew, h, kWaiters, INFINITE, &ra, gate, taker, got);
    std::vector<pid_t> all = crew.tids();
    ASSERT_TRUE(kivotest::waitFor(
        [&] {
            return countWhere(all, Where::Polling) == 1 && countWhere(all, Where::Sleeping) == 3;
        },
        kEventMs))
        << "polling " << countWhere(all, Where::Polling) << ", sleeping "
        << countWhere(all, Where::Sleeping);

    ASSERT_EQ(1, ::write(handleFd(first.second), "a", 1));
    ASSERT_TRUE(kivotest::waitFor([&] { return taker.load() >= 0; }, kEventMs));
    std::vector<pid_t> rest = crew.tids(taker);
    ASSERT_TRUE(kivotest::waitFor(
        [&] {
            return countWhere(rest, Where::Polling) == 1 && countWhere(rest, Where::Sleeping) == 2;
        },
        kEventMs))
        << "nobody polls while the poller is away: polling " << countWhere(rest, Where::Polling)
        << ", sleeping " << countWhere(rest, Where::Sleeping);

    // And the new poller does see readiness.
    ASSERT_EQ(1, ::write(handleFd(second.second), "b", 1));
    const int receiver = cameOut(crew, 0, kWaiters, taker, kEventMs);
    ASSERT_GE(receiver, 0);
    EXPECT_EQ(&rb, got[receiver].overlapped);
    port.reset();
    ASSERT_TRUE(crew.allFinished(kEventMs, taker)) << "closing the port left a waiter inside";
    gate.open();
    for (int t = 0; t < kWaiters; ++t) {
        if (t != taker && t != receiver) {
            EXPECT_EQ(ERROR_ABANDONED_WAIT_0, got[t].error) << "waiter " << t;
        }
    }
}

// The thread that took a packet does not come back (it runs long): whatever reaches the port
// next must still reach one of the threads that wait, through the polling role or the queue.
TEST(PortWaitersTest, PacketsReachAnotherWaiterWhileTheTakerStaysAway)
{
    enum Arrival { PIPE_DATA, SOCKET_DATA, POST, CANCEL };
    struct Case
    {
        const char *name;
        Arrival arrival;
        int others;
        DWORD milliseconds;  // of the other waiters
    } cases[] = {
        {"pipe data, one other waiter", PIPE_DATA, 1, INFINITE},
        {"pipe data, three other waiters", PIPE_DATA, 3, INFINITE},
        {"pipe data, another waiter with a time-out", PIPE_DATA, 1, 60000},
        {"socket data", SOCKET_DATA, 2, INFINITE},
        {"a post from another thread", POST, 2, INFINITE},
        {"a cancel from another thread", CANCEL, 1, INFINITE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char a[4] = {}, b[4] = {};
        OVERLAPPED ra, rb;
        Handle port = testio::newPort();
        auto first = testio::pipePair();
        auto second = testio::pipePair();
        auto tcp = testio::tcpPair();
        ASSERT_EQ(port.get(), CreateIoCompletionPort(first.first, port, 1, 0));
        ASSERT_EQ(port.get(), CreateIoCompletionPort(second.first, port, 2, 0));
        ASSERT_EQ(port.get(), CreateIoCompletionPort(tcp.first, port, 3, 0));
        ASSERT_TRUE(parkRead(first.first, a, sizeof a, &ra));
        if (c.arrival == SOCKET_DATA) {
            ASSERT_TRUE(parkRead(tcp.first, b, sizeof b, &rb));
        } else if (c.arrival != POST) {
            ASSERT_TRUE(parkRead(second.first, b, sizeof b, &rb));
        }

        const HANDLE h = port.get();
        const int n = 1 + c.others;
        Gate gate;
        std::atomic<int> taker{-1};
        std::vector<Packet> got(n);
        Crew crew(port);
        startWaitersKeepingTheTaker(crew, h, n, c.milliseconds, &ra, gate, taker, got);
        // Everyone waits before the first packet comes, so the taker leaves sleepers behind.
        ASSERT_TRUE(settled(crew.tids(), kEventMs));
        ASSERT_EQ(1, ::write(handleFd(first.second), "a", 1));
        ASSERT_TRUE(kivotest::waitFor([&] { return taker.load() >= 0; }, kEventMs));

        switch (c.arrival) {
        case PIPE_DATA:
            ASSERT_EQ(1, ::write(handleFd(second.second), "b", 1));
            break;
        case SOCKET_DATA:
            ASSERT_EQ(1, ::send(handleFd(tcp.second), "b", 1, MSG_NOSIGNAL));
            break;
        case POST:
            ASSERT_TRUE(PostQueuedCompletionStatus(h, 5, 9, fakeOverlapped(9)));
            break;
        case CANCEL:
            ASSERT_TRUE(CancelIoEx(second.first, &rb));
            break;
        }
        const int receiver = cameOut(crew, 0, n, taker, kEventMs);
        ASSERT_GE(receiver, 0)
            << "no waiter got the packet while the taker was away";

        port.reset();
        ASSERT_TRUE(crew.allFinished(kEventMs, taker)) << "closing the port left a waiter inside";
        gate.open();

        const Packet &mine = got[taker];
        ASSERT_TRUE(mine.ok);
        EXPECT_EQ(1u, mine.key);
        EXPECT_EQ(1u, mine.bytes);
        EXPECT_EQ('a', a[0]);

        const Packet &p = got[receiver];
        ASSERT_TRUE(p.ok) << p.error;
        switch (c.arrival) {
        case PIPE_DATA:
        case SOCKET_DATA:
            EXPECT_EQ(c.arrival == PIPE_DATA ? 2u : 3u, p.key);
            EXPECT_EQ(&rb, p.overlapped);
            EXPECT_EQ(0u, p.status);
            EXPECT_EQ(1u, p.bytes);
            EXPECT_EQ('b', b[0]);
            break;
        case POST:
            EXPECT_EQ(9u, p.key);
            EXPECT_EQ(fakeOverlapped(9), p.overlapped);
            EXPECT_EQ(5u, p.bytes);
            break;
        case CANCEL:
            EXPECT_EQ(2u, p.key);
            EXPECT_EQ(&rb, p.overlapped);
            EXPECT_EQ(ERROR_OPERATION_ABORTED, p.status);
            EXPECT_EQ(0u, p.bytes);
            break;
        }
        // Each packet went to one waiter: the rest were still inside when the port closed.
        for (int t = 0; t < n; ++t) {
            if (t != taker && t != receiver) {
                EXPECT_EQ(ERROR_ABANDONED_WAIT_0, got[t].error) << "waiter " << t;
            }
        }
    }
}

// One write makes many handles ready at once (each a descriptor of the same pipe), so a single
// epoll wait of the poller finds them all while its array has room for a few packets only. The
// thread that took those stays away; the rest must reach the other waiters.
TEST(PortWaitersTest, PacketsThatDoNotFitTheTakersArrayReachTheOtherWaiters)
{
    struct Case
    {
        DWORD count;  // entries per wait, for every waiter
        int others;
    } cases[] = {{1, 1}, {1, 3}, {3, 2}};
    constexpr int kHandles = 12;
    for (const Case &c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + ", others " + std::to_string(c.others));
        char bytes[kHandles] = {};
        OVERLAPPED ops[kHandles];
        Handle port = testio::newPort();
        auto pipe = testio::pipePair();
        std::vector<Handle> readers;
        for (int i = 0; i < kHandles; ++i) {
            int fd = ::dup(handleFd(pipe.first));
            ASSERT_GE(fd, 0);
            readers.emplace_back(adoptFd(fd, FdKind::Pipe));
            ASSERT_NE(INVALID_HANDLE_VALUE, readers.back().get());
            ASSERT_EQ(port.get(), CreateIoCompletionPort(readers.back(), port, ULONG_PTR(i), 0));
            ASSERT_TRUE(parkRead(readers.back(), &bytes[i], 1, &ops[i]));
        }

        const HANDLE h = port.get();
        const int n = 1 + c.others;
        Gate gate;
        std::atomic<bool> claimed{false};
        std::atomic<int> taker{-1};
        std::atomic<int> taken{0};
        DWORD takerBatch = 0;
        std::mutex seenMutex;
        std::vector<OVERLAPPED_ENTRY> seen;
        std::vector<DWORD> errors(n, 0);
        Crew crew(port);
        crew.onStop([&] { gate.open(); });
        for (int t = 0; t < n; ++t) {
            crew.start([&, t] {
                for (;;) {
                    OVERLAPPED_ENTRY entries[4];
                    DWORD removed = 0;
                    if (!GetQueuedCompletionStatusEx(h, entries, c.count, &removed, INFINITE, 0)) {
                        errors[t] = GetLastError();
                        return;
                    }
                    {
                        std::lock_guard<std::mutex> lock(seenMutex);
                        seen.insert(seen.end(), entries, entries + removed);
                    }
                    taken += int(removed);
                    if (!claimed.exchange(true)) {
                        takerBatch = removed;
                        taker = t;
                        gate.wait(60000);
                        return;
                    }
                }
            });
        }
        ASSERT_TRUE(settled(crew.tids(), kEventMs));
        const std::string data(kHandles, 'x');
        ASSERT_EQ(kHandles, ::write(handleFd(pipe.second), data.data(), data.size()));
        ASSERT_TRUE(kivotest::waitFor([&] { return taken.load() >= kHandles; }, kEventMs))
            << "only " << taken.load() << " of " << kHandles << " packets came";
        ASSERT_TRUE(kivotest::waitFor([&] { return taker.load() >= 0; }, kEventMs));
        port.reset();
        ASSERT_TRUE(crew.allFinished(kEventMs, taker)) << "closing the port left a waiter inside";
        gate.open();

        EXPECT_EQ(c.count, takerBatch) << "the first wait saw every handle ready";
        ASSERT_EQ(std::size_t(kHandles), seen.size());
        std::map<OVERLAPPED *, int> perOp;
        for (const OVERLAPPED_ENTRY &e : seen) {
            ++perOp[e.lpOverlapped];
            EXPECT_EQ(0u, RtlNtStatusToDosError(NTSTATUS(e.Internal)));
            EXPECT_EQ(1u, e.dwNumberOfBytesTransferred);
            ASSERT_LT(e.lpCompletionKey, ULONG_PTR(kHandles));
            EXPECT_EQ(&ops[e.lpCompletionKey], e.lpOverlapped);
        }
        for (int i = 0; i < kHandles; ++i) {
            EXPECT_EQ(1, perOp[&ops[i]]) << "read " << i;
            EXPECT_EQ('x', bytes[i]) << "read " << i;
        }
        for (int t = 0; t < n; ++t) {
            if (t != taker.load()) {
                EXPECT_EQ(ERROR_ABANDONED_WAIT_0, errors[t]) << "waiter " << t;
            }
        }
    }
}

// One waiter, many handles made ready before it waits: one epoll wait finds more completions
// than its array takes (and, past 64, more than one epoll wait returns). None may be lost, and
// none may come twice.
TEST(PortWaitersTest, OneWaiterCollectsEveryCompletionOfManyReadyHandles)
{
    struct Case
    {
        int handles;
        DWORD count;
    } cases[] = {{10, 1}, {10, 3}, {100, 1}, {100, 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.handles) + " handles, count " + std::to_string(c.count));
        std::vector<char> bytes(c.handles, 0);
        std::vector<OVERLAPPED> ops(c.handles);
        Handle port = testio::newPort();
        std::vector<std::pair<Handle, Handle>> pipes;
        for (int i = 0; i < c.handles; ++i) {
            pipes.push_back(testio::pipePair());
            ASSERT_EQ(port.get(),
                      CreateIoCompletionPort(pipes.back().first, port, ULONG_PTR(i), 0));
            ASSERT_TRUE(parkRead(pipes.back().first, &bytes[i], 1, &ops[i]));
        }
        for (int i = 0; i < c.handles; ++i) {
            char v = char('A' + i % 26);
            ASSERT_EQ(1, ::write(handleFd(pipes[i].second), &v, 1));
        }
        std::vector<int> perOp(c.handles, 0);
        int total = 0;
        for (int call = 0; total < c.handles; ++call) {
            ASSERT_LT(call, c.handles) << "more waits than packets";
            std::vector<OVERLAPPED_ENTRY> entries(c.count);
            DWORD removed = 0;
            ASSERT_TRUE(
                GetQueuedCompletionStatusEx(port, entries.data(), c.count, &removed, kEventMs, 0))
                << "lost after " << total << " packets: " << GetLastError();
            ASSERT_GE(removed, 1u);
            ASSERT_LE(removed, c.count);
            for (DWORD e = 0; e < removed; ++e) {
                ULONG_PTR key = entries[e].lpCompletionKey;
                ASSERT_LT(key, ULONG_PTR(c.handles));
                EXPECT_EQ(&ops[key], entries[e].lpOverlapped);
                EXPECT_EQ(1u, entries[e].dwNumberOfBytesTransferred);
                ++perOp[key];
            }
            total += int(removed);
        }
        for (int i = 0; i < c.handles; ++i) {
            EXPECT_EQ(1, perOp[i]) << "read " << i;
            EXPECT_EQ(char('A' + i % 26), bytes[i]) << "read " << i;
        }
        Packet extra = testio::dequeue(port, 0);
        EXPECT_FALSE(extra.ok) << "a packet came twice";
        EXPECT_EQ(WAIT_TIMEOUT, extra.error);
    }
}

// The waiter that polls has a time-out and leaves with nothing while others wait without one
// (or with a longer one): readiness that comes afterwards must still be seen.
TEST(PortWaitersTest, AWaiterThatTimesOutLeavesThePollingToTheOthers)
{
    struct Case
    {
        const char *name;
        bool single;  // the timed waiter uses GetQueuedCompletionStatus
        int others;
        DWORD milliseconds;  // of the other waiters
    } cases[] = {
        {"one other waiter", false, 1, INFINITE},
        {"three other waiters", false, 3, INFINITE},
        {"another waiter with a longer time-out", false, 1, 60000},
        {"the single-packet call times out", true, 2, INFINITE},
    };
    constexpr DWORD kTimed = 500;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PipeReadOnPort parked;
        ASSERT_NO_FATAL_FAILURE(parkPipeRead(parked, 4));

        const HANDLE h = parked.port.get();
        Packet timed;
        std::chrono::steady_clock::duration timedTook{};
        std::vector<Packet> got(c.others);
        Crew crew(parked.port);
        crew.start([&] {
            auto start = std::chrono::steady_clock::now();
            if (c.single) {
                DWORD bytes = 0;
                ULONG_PTR key = 0;
                OVERLAPPED *o = fakeOverlapped(1);
                timed.ok = GetQueuedCompletionStatus(h, &bytes, &key, &o, kTimed) != 0;
                timed.error = timed.ok ? 0 : GetLastError();
                timed.overlapped = o;
            } else {
                timed = testio::dequeue(h, kTimed);
            }
            timedTook = std::chrono::steady_clock::now() - start;
        });
        // Alone in the port, the timed waiter is the one that polls; the others come after it.
        ASSERT_TRUE(settled(crew.tids(), kEventMs));
        for (int t = 0; t < c.others; ++t)
            crew.start([&, t] { got[t] = testio::dequeue(h, c.milliseconds); });
        std::vector<pid_t> others = crew.tids(0);
        ASSERT_TRUE(settled(others, kEventMs));
        if (crew.finished(0, 0))
            std::printf("the timed waiter left before the others were inside: "
                        "the hand-over was not exercised\n");

        ASSERT_TRUE(crew.finished(0, kEventMs));
        EXPECT_FALSE(timed.ok);
        EXPECT_EQ(WAIT_TIMEOUT, timed.error);
        EXPECT_EQ(nullptr, timed.overlapped);
        EXPECT_GE(timedTook, std::chrono::milliseconds(kTimed));

        ASSERT_EQ(2, ::write(handleFd(parked.pipe.second), "ok", 2));
        // The timed waiter is the crew's first; the others' packets are got[t - 1].
        const int receiver = cameOut(crew, 1, crew.size(), -1, kEventMs) - 1;
        ASSERT_GE(receiver, 0) << "readiness after the timed waiter left was never seen";
        const Packet &p = got[receiver];
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(&parked.read, p.overlapped);
        EXPECT_EQ(4u, p.key);
        EXPECT_EQ(2u, p.bytes);
        EXPECT_EQ("ok", std::string(parked.buffer, 2));

        parked.port.reset();
        ASSERT_TRUE(crew.allFinished(kEventMs)) << "closing the port left a waiter inside";
        for (int t = 0; t < c.others; ++t) {
            if (t != receiver) {
                EXPECT_EQ(ERROR_ABANDONED_WAIT_0, got[t].error) << "waiter " << t;
            }
        }
    }
}

// Closing the port while one waiter polls and others sleep, with and without time-outs and
// with arrays of any size, or while the thread that took the last packet is away and the others
// are taking the polling over: every waiter inside comes out with ERROR_ABANDONED_WAIT_0 and no
// packet. The taker, back later, finds the handle gone.
TEST(PortWaitersTest, ClosingThePortReleasesEveryWaiterWhateverItsRole)
{
    struct Waiter
    {
        DWORD milliseconds;
        DWORD count;
    };
    struct Case
    {
        const char *name;
        bool takerAway;
        bool settleFirst;  // close only once the others are blocked again
        std::vector<Waiter> waiters;
    } cases[] = {
        {"all waiting", false, true, {{INFINITE, 1}, {INFINITE, 64}, {60000, 1}, {60000, 8}}},
        {"the taker away", true, true, {{INFINITE, 1}, {60000, 4}, {INFINITE, 2}}},
        {"right after the taker left", true, false, {{INFINITE, 1}, {INFINITE, 1}, {60000, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PipeReadOnPort parked;
        ASSERT_NO_FATAL_FAILURE(parkPipeRead(parked, 1));

        const HANDLE h = parked.port.get();
        const int n = int(c.waiters.size()) + (c.takerAway ? 1 : 0);
        Gate gate;
        std::atomic<int> taker{-1};
        struct Result
        {
            BOOL ok = 1;
            DWORD error = 0;
            DWORD removed = 99;
        };
        std::vector<Result> results(n);
        Packet back;
        Crew crew(parked.port);
        crew.onStop([&] { gate.open(); });
        for (int t = 0; t < n; ++t) {
            // The extra thread of a case with a taker waits like the first one.
            const Waiter w = c.waiters[std::size_t(t) % c.waiters.size()];
            crew.start([&, t, w] {
                OVERLAPPED_ENTRY entries[64];
                Result &r = results[t];
                r.ok =
                    GetQueuedCompletionStatusEx(h, entries, w.count, &r.removed, w.milliseconds, 0);
                r.error = r.ok ? 0 : GetLastError();
                if (r.ok && r.removed == 1 && entries[0].lpOverlapped == &parked.read) {
                    taker = t;
                    if (gate.wait(60000))
                        back = testio::dequeue(h, INFINITE);
                }
            });
        }
        ASSERT_TRUE(settled(crew.tids(), kEventMs));
        if (c.takerAway) {
            ASSERT_EQ(1, ::write(handleFd(parked.pipe.second), "a", 1));
            ASSERT_TRUE(kivotest::waitFor([&] { return taker.load() >= 0; }, kEventMs));
            if (c.settleFirst) {
                ASSERT_TRUE(settled(crew.tids(taker), kEventMs));
            }
        }
        parked.port.reset();
        ASSERT_TRUE(crew.allFinished(kEventMs, taker)) << "closing the port left a waiter inside";
        for (int t = 0; t < n; ++t) {
            if (t == taker)
                continue;
            EXPECT_FALSE(results[t].ok) << "waiter " << t;
            EXPECT_EQ(ERROR_ABANDONED_WAIT_0, results[t].error) << "waiter " << t;
            EXPECT_EQ(0u, results[t].removed) << "waiter " << t;
        }
        if (c.takerAway) {
            gate.open();
            ASSERT_TRUE(crew.finished(taker, kEventMs)) << "a wait on a closed port blocked";
            EXPECT_FALSE(back.ok);
            EXPECT_EQ(ERROR_INVALID_HANDLE, back.error);
            EXPECT_FALSE(PostQueuedCompletionStatus(h, 0, 0, nullptr));
            EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
        }
    }
}

// Several threads serve many connections the way a server does: whichever thread gets the
// packet of a read handles it and issues the next read of that connection (which may complete
// at once or park), while another thread posts packets in between. Every read completes once,
// with the connection's bytes in order, every post comes once, and closing the port ends every
// thread.
TEST(PortWaitersTest, ManyWaitersServingManyConnectionsGetEachPacketOnce)
{
    constexpr int kThreads = 4;
    constexpr int kSockets = 100;
    constexpr int kPipes = 100;
    constexpr int kRounds = 5;
    constexpr int kPosts = 3000;
    constexpr ULONG_PTR kPostKey = ~ULONG_PTR(0);
    struct Connection
    {
        // The OVERLAPPED outlives the handles, which end a read still parked at a failure.
        OVERLAPPED o;
        char byte = 0;
        int next = 0;  // rounds received; touched only by the thread that holds the packet
        std::atomic<bool> outstanding{false};
        Handle reader, writer;
    };
    for (DWORD count : {1u, 64u}) {
        SCOPED_TRACE("count " + std::to_string(count));
        Handle port = testio::newPort();
        std::vector<std::unique_ptr<Connection>> conns;
        for (int i = 0; i < kSockets + kPipes; ++i) {
            auto k = std::make_unique<Connection>();
            auto pair = i < kSockets ? testio::tcpPair() : testio::pipePair();
            k->reader = std::move(pair.first);
            k->writer = std::move(pair.second);
            ASSERT_EQ(port.get(), CreateIoCompletionPort(k->reader, port, ULONG_PTR(i), 0));
            k->outstanding = true;
            ASSERT_TRUE(parkRead(k->reader, &k->byte, 1, &k->o));
            conns.push_back(std::move(k));
        }

        const HANDLE h = port.get();
        std::vector<std::atomic<int>> posts(kPosts);
        std::atomic<int> reads{0}, postsSeen{0};
        std::atomic<int> duplicates{0}, misplaced{0}, wrongData{0}, failedIssues{0};
        std::vector<DWORD> errors(kThreads, 0);
        Crew crew(port);
        for (int t = 0; t < kThreads; ++t) {
            crew.start([&, t] {
                OVERLAPPED_ENTRY entries[64];
                for (;;) {
                    DWORD removed = 0;
                    if (!GetQueuedCompletionStatusEx(h, entries, count, &removed, INFINITE, 0)) {
                        errors[t] = GetLastError();
                        return;
                    }
                    for (DWORD e = 0; e < removed; ++e) {
                        const OVERLAPPED_ENTRY &entry = entries[e];
                        if (entry.lpCompletionKey == kPostKey) {
                            std::uintptr_t n =
                                reinterpret_cast<std::uintptr_t>(entry.lpOverlapped) / 16;
                            if (n >= 1 && n <= std::uintptr_t(kPosts))
                                ++posts[n - 1];
                            else
                                ++misplaced;
                            ++postsSeen;
                            continue;
                        }
                        if (entry.lpCompletionKey >= conns.size()) {
                            ++misplaced;
                            continue;
                        }
                        Connection &k = *conns[entry.lpCompletionKey];
                        if (entry.lpOverlapped != &k.o) {
                            ++misplaced;
                            continue;
                        }
                        if (!k.outstanding.exchange(false)) {
                            ++duplicates;
                            continue;
                        }
                        if (RtlNtStatusToDosError(NTSTATUS(entry.Internal)) != 0 ||
                            entry.dwNumberOfBytesTransferred != 1 || k.byte != char('0' + k.next))
                            ++wrongData;
                        ++k.next;
                        ++reads;
                        if (k.next < kRounds) {
                            k.outstanding = true;
                            if (!ReadFile(k.reader, &k.byte, 1, nullptr, &k.o) &&
                                GetLastError() != ERROR_IO_PENDING) {
                                k.outstanding = false;
                                ++failedIssues;
                            }
                        }
                    }
                }
            });
        }
        std::thread poster([&] {
            for (std::uintptr_t i = 1; i <= std::uintptr_t(kPosts); ++i) {
                if (!PostQueuedCompletionStatus(h, 0, kPostKey, fakeOverlapped(i)))
                    ++failedIssues;
            }
        });
        for (int r = 0; r < kRounds; ++r) {
            const char v = char('0' + r);
            for (int i = 0; i < kSockets + kPipes; ++i) {
                int fd = handleFd(conns[i]->writer);
                ssize_t n = i < kSockets ? ::send(fd, &v, 1, MSG_NOSIGNAL) : ::write(fd, &v, 1);
                if (n != 1)
                    ++failedIssues;
            }
        }
        poster.join();
        const int wantReads = (kSockets + kPipes) * kRounds;
        bool all = kivotest::waitFor(
            [&] { return reads.load() == wantReads && postsSeen.load() == kPosts; }, 60000);
        EXPECT_TRUE(all) << "reads " << reads.load() << " of " << wantReads << ", posts "
                         << postsSeen.load() << " of " << kPosts;
        // Every thread back inside before the close, so each must see it.
        bool inside = settled(crew.tids(), kEventMs);
        port.reset();
        ASSERT_TRUE(crew.allFinished(kEventMs)) << "closing the port left a waiter inside";

        EXPECT_EQ(0, duplicates.load());
        EXPECT_EQ(0, misplaced.load());
        EXPECT_EQ(0, wrongData.load());
        EXPECT_EQ(0, failedIssues.load());
        for (int i = 0; i < kPosts; ++i)
            ASSERT_EQ(1, posts[i].load()) << "post " << i;
        for (int i = 0; i < kSockets + kPipes; ++i) {
            EXPECT_EQ(kRounds, conns[i]->next) << "connection " << i;
            EXPECT_FALSE(conns[i]->outstanding.load()) << "connection " << i;
        }
        for (int t = 0; t < kThreads; ++t) {
            if (inside) {
                EXPECT_EQ(ERROR_ABANDONED_WAIT_0, errors[t]) << "waiter " << t;
            } else {
                EXPECT_TRUE(errors[t] == ERROR_ABANDONED_WAIT_0 ||
                            errors[t] == ERROR_INVALID_HANDLE)
                    << "waiter " << t << ": " << errors[t];
            }
        }
    }
}

// A burst of packets, one for each waiter, and every waiter that takes one stays away: the
// ones still waiting must be woken until all are taken, though each wake-up may find others
// already on their way. Packets beyond the waiters stay for the next wait.
TEST(PortWaitersTest, ABurstReachesEveryWaiterWhenNoTakerComesBack)
{
    enum Source { POSTS, READINESS };
    constexpr int kWaiters = 4;
    constexpr int kRounds = 20;
    for (Source source : {POSTS, READINESS}) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(source == POSTS ? "posts" : "readiness") + ", round " +
                         std::to_string(round));
            const int extra = round % 3;  // packets beyond the waiters
            const int burst = kWaiters + extra;
            std::vector<char> bytes(burst, 0);
            std::vector<OVERLAPPED> ops(burst);
            Handle port = testio::newPort();
            auto pipe = testio::pipePair();
            std::vector<Handle> readers;
            if (source == READINESS) {
                // Descriptors of one pipe: one write makes them all ready at once.
                for (int i = 0; i < burst; ++i) {
                    int fd = ::dup(handleFd(pipe.first));
                    ASSERT_GE(fd, 0);
                    readers.emplace_back(adoptFd(fd, FdKind::Pipe));
                    ASSERT_EQ(port.get(),
                              CreateIoCompletionPort(readers.back(), port, ULONG_PTR(i), 0));
                    ASSERT_TRUE(parkRead(readers.back(), &bytes[i], 1, &ops[i]));
                }
            }

            const HANDLE h = port.get();
            Gate gate;
            std::atomic<int> taken{0};
            std::vector<Packet> got(kWaiters);
            Crew crew(port);
            crew.onStop([&] { gate.open(); });
            for (int t = 0; t < kWaiters; ++t) {
                crew.start([&, t] {
                    got[t] = testio::dequeue(h, INFINITE);
                    if (got[t].ok) {
                        ++taken;
                        gate.wait(60000);
                    }
                });
            }
            ASSERT_TRUE(settled(crew.tids(), kEventMs));
            if (source == POSTS) {
                for (int i = 0; i < burst; ++i)
                    ASSERT_TRUE(PostQueuedCompletionStatus(h, 0, ULONG_PTR(i), &ops[i]));
            } else {
                const std::string data(std::size_t(burst), 'x');
                ASSERT_EQ(burst, ::write(handleFd(pipe.second), data.data(), data.size()));
            }
            ASSERT_TRUE(kivotest::waitFor([&] { return taken.load() == kWaiters; }, kEventMs))
                << "only " << taken.load() << " of " << kWaiters << " waiters got a packet";
            std::vector<Packet> rest;
            for (int i = 0; i < extra; ++i)
                rest.push_back(testio::dequeue(h, kEventMs));
            Packet none = testio::dequeue(h, 0);
            EXPECT_FALSE(none.ok) << "more packets than were made";
            gate.open();
            ASSERT_TRUE(crew.allFinished(kEventMs));

            std::vector<int> perOp(burst, 0);
            for (const std::vector<Packet> *list : {&got, &rest}) {
                for (const Packet &p : *list) {
                    ASSERT_TRUE(p.ok) << p.error;
                    ASSERT_LT(p.key, ULONG_PTR(burst));
                    EXPECT_EQ(&ops[p.key], p.overlapped);
                    ++perOp[p.key];
                }
            }
            for (int i = 0; i < burst; ++i)
                EXPECT_EQ(1, perOp[i]) << "packet " << i;
        }
    }
}

// Waiters with time-outs asleep behind a poller that waits without one: each comes back when
// its own time is up, with WAIT_TIMEOUT, and the poller still gets later readiness.
TEST(PortWaitersTest, SleepingWaitersTimeOutOnTimeBehindAPollerWithoutOne)
{
    const DWORD timeouts[] = {0, 50, 300, 300};
    PipeReadOnPort parked;
    ASSERT_NO_FATAL_FAILURE(parkPipeRead(parked, 6));

    const HANDLE h = parked.port.get();
    Packet polled;
    constexpr int kTimed = int(sizeof timeouts / sizeof timeouts[0]);
    std::vector<Packet> got(kTimed);
    std::vector<std::chrono::steady_clock::duration> took(kTimed);
    Crew crew(parked.port);
    crew.start([&] { polled = testio::dequeue(h, INFINITE); });
    ASSERT_TRUE(settled(crew.tids(), kEventMs));
    for (int t = 0; t < kTimed; ++t) {
        crew.start([&, t] {
            auto start = std::chrono::steady_clock::now();
            got[t] = testio::dequeue(h, timeouts[t]);
            took[t] = std::chrono::steady_clock::now() - start;
        });
    }
    ASSERT_TRUE(crew.allFinished(kEventMs, 0)) << "a timed waiter never came back";
    for (int t = 0; t < kTimed; ++t) {
        EXPECT_FALSE(got[t].ok) << "waiter " << t;
        EXPECT_EQ(WAIT_TIMEOUT, got[t].error) << "waiter " << t;
        EXPECT_GE(took[t], std::chrono::milliseconds(timeouts[t])) << "waiter " << t;
    }
    EXPECT_FALSE(crew.finished(0, 0)) << "the untimed waiter came back with " << polled.error;

    ASSERT_EQ(1, ::write(handleFd(parked.pipe.second), "z", 1));
    ASSERT_TRUE(crew.finished(0, kEventMs)) << "readiness never seen";
    ASSERT_TRUE(polled.ok) << polled.error;
    EXPECT_EQ(&parked.read, polled.overlapped);
    EXPECT_EQ(6u, polled.key);
    EXPECT_EQ('z', parked.buffer[0]);
}
