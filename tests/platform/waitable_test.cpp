// Events, semaphores, threads and readiness objects, and the Windows waiting rules.
#include "platform/io_util.h"
#include "platform/waitable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform;
using testio::Handle;

namespace {

// A failed creation is recorded here, but the test goes on with a null handle. The returned Handle
// owns the event.
Handle event(bool manual, bool initial)
{
    HANDLE h = CreateEventW(nullptr, manual, initial, nullptr);
    EXPECT_NE(nullptr, h);
    return Handle(h);
}

// Polls the object's descriptor with a zero timeout and takes no signal, so a test can compare
// descriptor and wait state without changing either. A handle with no descriptor gives -1, which
// poll skips, so the answer is false.
bool fdReadable(HANDLE h)
{
    struct pollfd p = {waitableFd(h), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

// Each change of state is checked twice, through a wait and through the descriptor, because code
// that polls the descriptor must see the same state as code that waits.
TEST(EventTest, ManualResetStaysSignalledUntilReset)
{
    Handle e = event(true, false);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
    EXPECT_FALSE(fdReadable(e));
    ASSERT_TRUE(SetEvent(e));
    EXPECT_TRUE(fdReadable(e));
    // Repeated waits show that a successful wait leaves a manual-reset event set.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 0));
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
    EXPECT_FALSE(fdReadable(e));
    // Resetting a clear event and setting a set one change nothing.
    ASSERT_TRUE(ResetEvent(e));
    // Two sets followed by one reset must leave the event clear. If sets were counted, one would
    // be left over and the last wait would succeed.
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 0));
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
}

TEST(EventTest, AutoResetGivesOneSignalToOneWait)
{
    // Created signalled, so the first wait succeeds without SetEvent and uses up the initial
    // signal.
    Handle e = event(false, true);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
    EXPECT_FALSE(fdReadable(e));
    // Signals do not add up.
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
    // A reset withdraws a signal that no wait has taken yet.
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
}

// Named objects are refused at creation, and calls meant for one kind of object are refused on
// another, each with its own error code.
TEST(EventTest, NamesAndWrongHandlesAreRefused)
{
    EXPECT_EQ(nullptr, CreateEventW(nullptr, 1, 0, u"Global\\kivo"));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
    EXPECT_EQ(nullptr, CreateSemaphoreW(nullptr, 0, 1, u"s"));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
    // Both handles below are live, so ERROR_INVALID_HANDLE comes from the kind of object and not
    // from a closed or null handle.
    Handle s(CreateSemaphoreW(nullptr, 0, 1, nullptr));
    EXPECT_FALSE(SetEvent(s));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    Handle e = event(true, false);
    EXPECT_FALSE(ReleaseSemaphore(e, 1, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(EventTest, WaiterOnAnotherThreadWakesOnSet)
{
    Handle e = event(false, false);
    // 0xDEAD is not a result this wait can give, so it marks a wait that has not returned.
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForSingleObject(e, 60000); });
    // The pause lets the waiter block first. Should it start late, the test still passes, as the
    // event keeps its signal until a wait takes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0xDEADu, result.load());
    ASSERT_TRUE(SetEvent(e));
    waiter.join();
    EXPECT_EQ(WAIT_OBJECT_0, result.load());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0)) << "the waiter took the signal";
}

TEST(EventTest, OneSetOfAnAutoEventReleasesExactlyOneOfTwoWaiters)
{
    Handle e = event(false, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            // Only a successful wait counts, so a time-out shows up as a missing wake in the
            // totals below.
            if (WaitForSingleObject(e, 60000) == WAIT_OBJECT_0)
                ++woken;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(SetEvent(e));
    // Waits up to about 60 seconds (6000 times 10 ms) for the first wake, then 50 ms more, in
    // which a wrongly released second waiter would raise the count to 2.
    for (int i = 0; i < 6000 && woken.load() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, woken.load());
    // The second signal frees the waiter that is still blocked. Without it the join would last
    // until that wait timed out.
    ASSERT_TRUE(SetEvent(e));
    for (auto &w : waiters)
        w.join();
    EXPECT_EQ(2, woken.load());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
}

TEST(SemaphoreTest, CountsAndLimits)
{
    // Refused are an initial count above the maximum (2 of 1), a negative initial count and a
    // maximum of zero.
    EXPECT_EQ(nullptr, CreateSemaphoreW(nullptr, 2, 1, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(nullptr, CreateSemaphoreW(nullptr, -1, 1, nullptr));
    EXPECT_EQ(nullptr, CreateSemaphoreW(nullptr, 0, 0, nullptr));

    // Starts with 2 of at most 3. The first wait leaves 1, so the descriptor stays readable; the
    // second leaves 0 and clears it.
    Handle s(CreateSemaphoreW(nullptr, 2, 3, nullptr));
    ASSERT_NE(nullptr, s.get());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s, 0));
    EXPECT_TRUE(fdReadable(s));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(s, 0));
    EXPECT_FALSE(fdReadable(s));

    long previous = -1;
    // The previous count is the one before the release: 0 here, with 2 available afterwards.
    ASSERT_TRUE(ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(0, previous);
    // Past the maximum: refused, count unchanged.
    EXPECT_FALSE(ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(ERROR_TOO_MANY_POSTS, GetLastError());
    // A release of zero is an error, not a way to query the count.
    EXPECT_FALSE(ReleaseSemaphore(s, 0, &previous));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    // The previous count of 2 proves that neither refused release added anything. The count is now
    // 3, so three waits succeed and a fourth times out.
    ASSERT_TRUE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(2, previous);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(s, 0));
}

// Many threads take counts while another releases them one at a time: every count is taken
// once, and no waiter sleeps through a release.
TEST(SemaphoreTest, EveryReleaseIsTakenOnceByConcurrentWaiters)
{
    constexpr int kThreads = 4;
    constexpr int kReleases = 20000;
    // The maximum lies far above the number of releases, so no release can fail even if the
    // waiters fall behind.
    Handle s(CreateSemaphoreW(nullptr, 0, 1 << 30, nullptr));
    std::atomic<int> taken{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (;;) {
                DWORD r = WaitForSingleObject(s, 60000);
                if (r != WAIT_OBJECT_0) {
                    failed = true;
                    return;
                }
                // fetch_add returns the old value, so adding 1 gives this take's own number. Takes
                // 1 to 20000 keep the thread looping; takes 20001 to 20004 end one thread each.
                if (taken.fetch_add(1) + 1 > kReleases)
                    return;  // one of the final releases that end the threads
            }
        });
    }
    for (int i = 0; i < kReleases; ++i)
        ASSERT_TRUE(ReleaseSemaphore(s, 1, nullptr));
    // Allows at least 60 seconds for the waiters to catch up. A lost wake-up would leave the total
    // short of kReleases.
    for (int i = 0; i < 600000 && taken.load() < kReleases; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_EQ(kReleases, taken.load());
    // One count per thread, released after the total has been checked. Each thread returns on its
    // first take past kReleases, so none can use up the count another needs to finish.
    ASSERT_TRUE(ReleaseSemaphore(s, kThreads, nullptr));
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(kReleases + kThreads, taken.load());
    // Nothing is left over: the 20004 counts released were all taken.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(s, 0));
}

TEST(WaitMultipleTest, LowestSignalledIndexWinsAndOnlyItIsConsumed)
{
    Handle e0 = event(false, false), e1 = event(false, false), e2 = event(true, false),
           e3 = event(false, false);
    HANDLE all[] = {e0, e1, e2, e3};
    // The events are set in the order 3, 1, 2, so a wait that reported the earliest signal instead
    // of the lowest index would fail.
    ASSERT_TRUE(SetEvent(e3));
    ASSERT_TRUE(SetEvent(e1));
    ASSERT_TRUE(SetEvent(e2));
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(4, all, 0, 0));
    // e1 (auto) was consumed; e2 (manual) is next and stays; e3 untouched behind it.
    EXPECT_EQ(WAIT_OBJECT_0 + 2, WaitForMultipleObjects(4, all, 0, 0));
    EXPECT_EQ(WAIT_OBJECT_0 + 2, WaitForMultipleObjects(4, all, 0, 0));
    ASSERT_TRUE(ResetEvent(e2));
    EXPECT_EQ(WAIT_OBJECT_0 + 3, WaitForMultipleObjects(4, all, 0, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(4, all, 0, 0));
}

TEST(WaitMultipleTest, TimeOutConsumesNothingAndComesNoEarlier)
{
    Handle e = event(false, false);
    Handle s(CreateSemaphoreW(nullptr, 0, 5, nullptr));
    HANDLE both[] = {e, s};
    // The clock is read before the call, so the measured time covers the whole wait and cannot
    // fall below 30 ms unless the wait ends early.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, both, 0, 30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    // waitAll with only one of them signalled times out and leaves that one signalled.
    ASSERT_TRUE(SetEvent(e));
    // The event is signalled and the semaphore is empty. A wait that took objects one by one would
    // swallow the event before finding the semaphore missing, and the next check would time out.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, both, 1, 10));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 0));
}

// One object of each kind is used because a completed wait treats them differently: the auto-reset
// event is cleared, the manual-reset event stays set and the semaphore loses one count.
TEST(WaitMultipleTest, WaitAllTakesEverythingAtOnce)
{
    Handle a = event(false, false), m = event(true, false);
    Handle s(CreateSemaphoreW(nullptr, 0, 5, nullptr));
    HANDLE three[] = {a, m, s};
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForMultipleObjects(3, three, 1, 60000); });
    ASSERT_TRUE(SetEvent(m));
    // Two counts are released so that the test can tell taking one from taking all: 2 less 1
    // leaves the previous count of 1 expected at the end.
    ASSERT_TRUE(ReleaseSemaphore(s, 2, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0xDEADu, result.load()) << "one object still missing";
    // The last missing object. Only now may the wait finish, and it returns WAIT_OBJECT_0 rather
    // than the index of the object that completed it.
    ASSERT_TRUE(SetEvent(a));
    waiter.join();
    EXPECT_EQ(WAIT_OBJECT_0, result.load());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(a, 0)) << "auto-reset event consumed";
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0)) << "manual-reset event stays";
    long previous = -1;
    ASSERT_TRUE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(1, previous) << "one semaphore count taken";
}

TEST(WaitMultipleTest, BadArguments)
{
    Handle e = event(true, true);
    // 65 copies of one signalled event serve for the array that is too long, for the duplicates
    // and for the largest allowed count. As the event is set, a call that skipped its checks would
    // succeed instead of failing.
    std::vector<HANDLE> many(65, e.get());
    struct Case
    {
        const char *name;
        DWORD count;
        const HANDLE *handles;
        BOOL waitAll;
        DWORD error;
    } cases[] = {
        {"no handles", 0, many.data(), 0, ERROR_INVALID_PARAMETER},
        {"null array", 1, nullptr, 0, ERROR_INVALID_PARAMETER},
        {"65 handles", 65, many.data(), 0, ERROR_INVALID_PARAMETER},
        {"the same object twice with waitAll", 2, many.data(), 1, ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(c.count, c.handles, c.waitAll, 0)) << c.name;
        EXPECT_EQ(c.error, GetLastError()) << c.name;
    }
    // Duplicates are fine without waitAll; 64 is the limit.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(64, many.data(), 0, 0));

    // A completion port and a pipe end are live handles that cannot be waited on. The closed event
    // was created signalled, so a stale state must not count either.
    Handle port = testio::newPort();
    auto pipe = testio::pipePair();
    HANDLE closed = CreateEventW(nullptr, 1, 1, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    for (HANDLE h : {port.get(), pipe.first.get(), closed, HANDLE(nullptr)}) {
        // The signalled event comes first, so the call must check every handle before it looks for
        // a signal. Stopping at index 0 would return WAIT_OBJECT_0 and hide the bad handle.
        HANDLE pair[] = {e, h};
        EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(2, pair, 0, 0));
        EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
        EXPECT_EQ(-1, waitableFd(h));
    }
}

namespace {
// Whether the thread is blocked in poll or ppoll right now (read from /proc).
bool blockedInPoll(pid_t tid)
{
    // The kernel file starts with the number of the system call the thread is blocked in, or with
    // a word if it is running. In that case the number cannot be read and matches neither value
    // below.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    in >> number;
    // 7 and 271 are poll and ppoll in the x86-64 system call table; other architectures number
    // them differently.
    return number == 7 || number == 271;
}
}  // namespace

TEST(WaitMultipleTest, CloseWhileAnotherThreadWaitsKeepsTheObjectAlive)
{
    // A raw HANDLE, because the test closes it itself while the other thread is still using it.
    HANDLE e = CreateEventW(nullptr, 0, 0, nullptr);
    std::atomic<DWORD> result{0xDEAD};
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        // The thread id is published before the wait starts, so the closing thread can look up the
        // right entry in /proc.
        tid = ::gettid();
        // Nobody can set the event once its handle is closed, so the wait has to end by its own
        // limit of 300 ms. WAIT_TIMEOUT shows that the close neither woke the waiter nor turned
        // its wait into a failure.
        result = WaitForSingleObject(e, 300);
    });
    // Close only once the waiter is inside its wait.
    for (int i = 0; i < 60000 && !(tid.load() && blockedInPoll(tid.load())); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(CloseHandle(e));
    waiter.join();
    EXPECT_EQ(WAIT_TIMEOUT, result.load());
}

namespace {
std::atomic<DWORD> g_threadSeenId{0};
// Stores the kernel's thread id, then stays alive until the gate opens, so the test can see the
// handle unsignalled while the thread runs.
DWORD recordId(void *parameter)
{
    g_threadSeenId = static_cast<DWORD>(::gettid());
    auto *gate = static_cast<std::atomic<bool> *>(parameter);
    while (!gate->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}
// Every thread has its own copy, destroyed after its thread function has returned. Threads that
// never set flag do nothing here.
thread_local struct ExitMark
{
    std::atomic<bool> *flag = nullptr;
    ~ExitMark()
    {
        if (flag) {
            // Slow thread-local clean-up: a waiter must still see it finished.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            flag->store(true);
        }
    }
} t_exitMark;
// The test sets open and the thread answers with passed, so both directions can be followed
// without a handle.
struct WaitGate
{
    std::atomic<bool> open{false};
    std::atomic<bool> passed{false};
};
// The gate is last touched by the store to passed, which tells the test that the thread ran on
// after being let through.
DWORD passGate(void *parameter)
{
    auto *gate = static_cast<WaitGate *>(parameter);
    while (!gate->open.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gate->passed = true;
    return 0;
}
// Returns at once, so the slow destructor of t_exitMark is what remains between the end of this
// function and the end of the thread.
DWORD setExitMark(void *parameter)
{
    t_exitMark.flag = static_cast<std::atomic<bool> *>(parameter);
    return 0;
}
}  // namespace

TEST(ThreadTest, HandleIsSignalledWhenTheThreadIsGone)
{
    std::atomic<bool> gate{false};
    DWORD id = 0;
    Handle t(CreateThread(nullptr, 0, recordId, &gate, 0, &id));
    ASSERT_NE(nullptr, t.get());
    EXPECT_NE(0u, id);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(t, 10));
    gate = true;
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 60000));
    // The id handed out by CreateThread must be the one the thread reads for itself. The finished
    // wait guarantees that the store has happened.
    EXPECT_EQ(id, g_threadSeenId.load());
    // Stays signalled.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 0));

    std::atomic<bool> cleaned{false};
    // The destructor writes to cleaned about 20 ms after the thread function returns. If the
    // handle were signalled on that return, the flag would still be false below, and the write
    // could hit a variable that is already gone.
    Handle t2(CreateThread(nullptr, 128 * 1024, setExitMark, &cleaned, 0, nullptr));
    ASSERT_NE(nullptr, t2.get());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t2, 60000));
    EXPECT_TRUE(cleaned.load()) << "the wait returned before the thread's clean-up ran";
}

TEST(ThreadTest, ClosingTheHandleLetsTheThreadRunOn)
{
    static WaitGate gate;  // outlives the detached thread
    HANDLE t = CreateThread(nullptr, 0, passGate, &gate, 0, nullptr);
    ASSERT_NE(nullptr, t);
    // The gate is still shut, so the thread is certain to be unfinished when its only handle is
    // closed.
    ASSERT_TRUE(CloseHandle(t));
    gate.open = true;
    for (int i = 0; i < 60000 && !gate.passed.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(gate.passed.load());
    // Creation flags are refused rather than ignored, since a caller asking for a suspended thread
    // would otherwise get one that runs at once. A missing thread function fails too.
    EXPECT_EQ(nullptr, CreateThread(nullptr, 0, passGate, &gate, 4 /* suspended */, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(nullptr, CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr));
}

TEST(ReadinessTest, SignalledWhileReadableAndNeverConsumed)
{
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    Handle r(CreateReadinessWaitable(fds[0]));
    ASSERT_NE(nullptr, r.get());
    // The object exposes the very descriptor it was given, so a caller can poll it beside others.
    EXPECT_EQ(fds[0], waitableFd(r));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(r, 0));
    ASSERT_EQ(1, ::write(fds[1], "!", 1));
    // Two waits succeed on one byte: the signal follows the descriptor's state, and only the read
    // below clears it.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(r, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(r, 0));
    char c;
    ASSERT_EQ(1, ::read(fds[0], &c, 1));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(r, 0));
    ::close(fds[1]);
    EXPECT_EQ(nullptr, CreateReadinessWaitable(-1));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}
