// Completion ports: packets, waiting, several waiters, files, pipes, cancellation, closing.
#include "platform/io_util.h"
#include "platform/iocp.h"
#include "platform/kernel_object.h"
#include "platform/waitable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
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
