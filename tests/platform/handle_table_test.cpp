// The handle table under load: many live handles, lookups racing with closes, and the per-thread
// memo of recent lookups that the transfer and completion calls go through.
#include "platform/io_util.h"
#include "platform/iocp.h"
#include "platform/kernel_object.h"
#include "platform/socketio.h"
#include "platform/waitable.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <vector>

using namespace platform;
using testio::Handle;

namespace {

// Sends one byte on a handle bound to no port (the call runs to its end): true when it went.
bool sendByte(HANDLE socket)
{
    char byte = 'x';
    WSABUF buffer = {1, &byte};
    DWORD sent = 0;
    OVERLAPPED o = testio::newOverlapped();
    return WSASend(socket, &buffer, 1, &sent, 0, &o, nullptr) == 0 && sent == 1;
}

}  // namespace

// Thousands of live handles spread over several of the table's storage blocks: each one still
// reaches its own object, closed ones fail, and no value is handed out twice.
TEST(HandleTableTest, ManyLiveHandlesEachReachTheirObject)
{
    const std::size_t before = detail::handleCount();
    const int count = 5000;  // beyond the first three blocks (1024, 2048, 4096 slots)
    // Each event holds a descriptor: an ordinary user's session starts with a soft limit of
    // 1024, which a process may raise up to its hard limit.
    rlimit files{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &files));
    const rlim_t wanted = count + 256;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
        if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted)
            GTEST_SKIP() << "the hard limit of open files (" << files.rlim_max << ") is below "
                         << wanted;
        files.rlim_cur = wanted;
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &files));
    }
    std::vector<HANDLE> handles;
    handles.reserve(count);
    for (int i = 0; i < count; ++i) {
        // Every third event starts signalled, so that each handle's own object is checked.
        HANDLE e = CreateEventW(nullptr, 1, i % 3 == 0, nullptr);
        ASSERT_NE(nullptr, e) << i;
        handles.push_back(e);
    }
    EXPECT_EQ(before + count, detail::handleCount());
    EXPECT_EQ(std::size_t(count), std::set<HANDLE>(handles.begin(), handles.end()).size());
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(i % 3 == 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT, WaitForSingleObject(handles[i], 0))
            << i;

    // Close every other one; the rest still work, the closed values fail.
    for (int i = 0; i < count; i += 2)
        ASSERT_TRUE(CloseHandle(handles[i])) << i;
    for (int i = 0; i < count; ++i) {
        if (i % 2 == 0) {
            ASSERT_EQ(WAIT_FAILED, WaitForSingleObject(handles[i], 0)) << i;
            ASSERT_EQ(ERROR_INVALID_HANDLE, GetLastError());
        } else {
            ASSERT_EQ(i % 3 == 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT,
                      WaitForSingleObject(handles[i], 0))
                << i;
        }
    }
    // The freed slots come back with values never seen before.
    std::set<HANDLE> seen(handles.begin(), handles.end());
    std::vector<Handle> again;
    for (int i = 0; i < count / 2; ++i) {
        again.emplace_back(CreateEventW(nullptr, 1, 0, nullptr));
        ASSERT_NE(nullptr, again.back().get());
        ASSERT_TRUE(seen.insert(again.back().get()).second) << i;
    }
    for (int i = 1; i < count; i += 2)
        ASSERT_TRUE(CloseHandle(handles[i])) << i;
    again.clear();
    EXPECT_EQ(before, detail::handleCount());
}

// The transfer calls look their socket up through a small per-thread memo: a value closed since
// must fail even though the memo still holds the object, a new handle in the same slot must not
// be taken for the old one, and more sockets than the memo holds all keep working.
TEST(HandleTableTest, RememberedLookupsFollowClosesAndReuse)
{
    std::vector<std::pair<Handle, Handle>> pairs;
    for (int i = 0; i < 7; ++i)
        pairs.push_back(testio::tcpPair());
    // Round-robin over more sockets than the memo has entries, twice.
    for (int round = 0; round < 2; ++round)
        for (auto &pair : pairs)
            ASSERT_TRUE(sendByte(pair.first));

    HANDLE old = pairs[0].first.get();
    ASSERT_TRUE(sendByte(old));  // in the memo now
    ASSERT_TRUE(CloseHandle(pairs[0].first.release()));
    EXPECT_FALSE(sendByte(old));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());

    // The slot is reused by a new socket: the old value still fails, the new one works.
    std::vector<std::pair<Handle, Handle>> more;
    for (int i = 0; i < 4; ++i)
        more.push_back(testio::tcpPair());
    EXPECT_FALSE(sendByte(old));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    for (auto &pair : more)
        EXPECT_TRUE(sendByte(pair.first));

    // Wrong kinds through the same memo keep their own errors.
    Handle event(CreateEventW(nullptr, 1, 0, nullptr));
    EXPECT_FALSE(sendByte(event));
    EXPECT_EQ(DWORD(WSAENOTSOCK), GetLastError());
    auto pipe = testio::pipePair();
    EXPECT_FALSE(sendByte(pipe.second));
    EXPECT_EQ(DWORD(WSAENOTSOCK), GetLastError());
    char byte = 0;
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(event, &byte, 1, &n, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    // A port is looked up through a memo of its own: an I/O handle is no port.
    OVERLAPPED_ENTRY entry;
    DWORD removed = 0;
    EXPECT_FALSE(GetQueuedCompletionStatusEx(pipe.first, &entry, 1, &removed, 0, 0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

// A closed port fails the next wait on this thread even though the thread's memo still held it.
TEST(HandleTableTest, RememberedPortFailsOnceClosed)
{
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(nullptr, port);
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 5, 9, nullptr));
    testio::Packet p = testio::dequeue(port, 0);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(9u, p.key);
    ASSERT_TRUE(CloseHandle(port));
    EXPECT_FALSE(PostQueuedCompletionStatus(port, 5, 9, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    p = testio::dequeue(port, 0);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(ERROR_INVALID_HANDLE, p.error);
}

// Lookups from several threads while another thread keeps creating and closing handles: every
// lookup of a live handle reaches its object, no closed value ever works, and nothing is lost
// from the table's count.
TEST(HandleTableTest, LookupsRaceWithCreatesAndCloses)
{
    const std::size_t before = detail::handleCount();
    std::vector<Handle> stable;
    for (int i = 0; i < 8; ++i) {
        stable.emplace_back(CreateEventW(nullptr, 1, 1, nullptr));
        ASSERT_NE(nullptr, stable.back().get());
    }
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<HANDLE> closedValues;
    std::mutex closedMutex;

    // The churn: makes and closes events, remembering the closed values.
    auto churn = std::async(std::launch::async, [&] {
        for (int i = 0; i < 20000 && !stop.load(); ++i) {
            HANDLE e = CreateEventW(nullptr, 1, 0, nullptr);
            if (!e || !CloseHandle(e)) {
                ++wrong;
                break;
            }
            if (i % 64 == 0) {
                std::lock_guard<std::mutex> lock(closedMutex);
                closedValues.push_back(e);
            }
        }
    });
    std::vector<std::future<void>> readers;
    for (int t = 0; t < 4; ++t) {
        readers.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 20000; ++i) {
                if (WaitForSingleObject(stable[(i + t) % stable.size()], 0) != WAIT_OBJECT_0)
                    ++wrong;
                if (i % 256 == 0) {
                    HANDLE closed = nullptr;
                    {
                        std::lock_guard<std::mutex> lock(closedMutex);
                        if (!closedValues.empty())
                            closed = closedValues[i % closedValues.size()];
                    }
                    if (closed && WaitForSingleObject(closed, 0) != WAIT_FAILED)
                        ++wrong;
                }
            }
        }));
    }
    for (auto &reader : readers)
        ASSERT_EQ(std::future_status::ready, reader.wait_for(std::chrono::seconds(60)));
    stop = true;
    ASSERT_EQ(std::future_status::ready, churn.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(0, wrong.load());
    stable.clear();
    EXPECT_EQ(before, detail::handleCount());
}
