// Wait blocks: waitable handles watched for the I/O manager by block threads of up to 63 handles.
#include "ostrel/iomanager_iocp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "iomanager_util.h"
#include "log_capture.h"
#include "ostrel/workerpool.h"
#include "platform/waitable.h"

using namespace Ostrel;
using iotest::runOn;
using iotest::waitFor;

namespace {

struct Event
{
    explicit Event(bool manual) : h(platform::CreateEventW(nullptr, manual, 0, nullptr)) {}
    ~Event() { platform::CloseHandle(h); }
    platform::HANDLE h;
};

}  // namespace

TEST(WaitBlockTest, OneShotRegistrationFiresOnceAndIsRemoved)
{
    IOManager manager(1, false);
    Event e(true);
    std::atomic<int> fired{0};
    manager.registerEvent(e.h, [&] { ++fired; });
    ASSERT_TRUE(platform::SetEvent(e.h));
    ASSERT_TRUE(waitFor([&] { return fired.load() == 1; }));
    // The event stays signalled, yet a one-shot registration is gone after it fired.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, fired.load());
    EXPECT_EQ(0u, manager.unregisterEvent(e.h));
}

TEST(WaitBlockTest, RecurringRegistrationFiresOnEverySignalUntilUnregistered)
{
    IOManager manager(2, false);
    Event e(false);
    std::atomic<int> fired{0};
    manager.registerEvent(
        e.h, [&] { ++fired; }, true);
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(platform::SetEvent(e.h));
        ASSERT_TRUE(waitFor([&] { return fired.load() == i; })) << i;
    }
    EXPECT_EQ(1u, manager.unregisterEvent(e.h));
    ASSERT_TRUE(platform::SetEvent(e.h));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(5, fired.load());
    // Nobody waits on it any more: the signal is still there for anyone else.
    EXPECT_EQ(platform::WAIT_OBJECT_0, platform::WaitForSingleObject(e.h, 0));
}

TEST(WaitBlockTest, UnregisterCountsEveryRegistrationOfTheHandle)
{
    IOManager manager(1, false);
    Event e(false), other(false);
    std::atomic<int> otherFired{0};
    manager.registerEvent(
        other.h, [&] { ++otherFired; }, true);
    for (int i = 0; i < 3; ++i)
        manager.registerEvent(
            e.h, [] {}, i % 2 == 0);
    EXPECT_EQ(3u, manager.unregisterEvent(e.h));
    EXPECT_EQ(0u, manager.unregisterEvent(e.h));
    Event never(false);
    EXPECT_EQ(0u, manager.unregisterEvent(never.h));
    // The block keeps serving what is left.
    ASSERT_TRUE(platform::SetEvent(other.h));
    ASSERT_TRUE(waitFor([&] { return otherFired.load() == 1; }));
    EXPECT_EQ(1u, manager.unregisterEvent(other.h));
}

TEST(WaitBlockTest, SixtyFourHandlesNeedASecondBlock)
{
    LogCapture blockLog("ostrel:iomanager:waitblock", DEBUG);
    IOManager manager(1, false);
    std::vector<std::unique_ptr<Event>> events;
    std::vector<std::atomic<int>> fired(64);
    for (int i = 0; i < 64; ++i) {
        events.emplace_back(new Event(false));
        manager.registerEvent(
            events.back()->h, [&fired, i] { ++fired[i]; }, true);
    }
    // Two blocks: two events each and two threads.
    EXPECT_EQ(4u, blockLog.count(" CreateEventW(): "));
    ASSERT_TRUE(waitFor([&] { return blockLog.count(" run ") == 2; }));
    for (int i : {0, 62, 63}) {
        ASSERT_TRUE(platform::SetEvent(events[i]->h));
        ASSERT_TRUE(waitFor([&] { return fired[i].load() == 1; })) << i;
    }

    // Unregistering the 64th empties the second block: its thread leaves, removes the block and
    // tickles the manager.
    LogCapture managerLog("ostrel:iomanager", DEBUG);
    EXPECT_EQ(1u, manager.unregisterEvent(events[63]->h));
    ASSERT_TRUE(waitFor([&] { return blockLog.count(" done") == 1; }));
    ASSERT_TRUE(waitFor([&] { return managerLog.contains(" PostQueuedCompletionStatus("); }));
    ASSERT_TRUE(waitFor([&] { return blockLog.count(" CloseHandle(") == 2; }));

    // The first block still serves its 63; the next registration opens a new block.
    ASSERT_TRUE(platform::SetEvent(events[5]->h));
    ASSERT_TRUE(waitFor([&] { return fired[5].load() == 1; }));
    Event extra(false);
    manager.registerEvent(
        extra.h, [] {}, true);
    EXPECT_EQ(6u, blockLog.count(" CreateEventW(): "));
    EXPECT_EQ(1u, manager.unregisterEvent(extra.h));
    for (int i = 0; i < 63; ++i)
        EXPECT_EQ(1u, manager.unregisterEvent(events[i]->h)) << i;
    ASSERT_TRUE(waitFor([&] { return blockLog.count(" done") == 3; }));
}

TEST(WaitBlockTest, FiberWithoutCallbackIsScheduledAgainOnItsScheduler)
{
    IOManager manager(1, false);
    WorkerPool pool(1, false);
    Event e(false);
    Scheduler *resumedOn = nullptr;
    std::atomic<bool> registered{false};
    std::thread setter([&] {
        waitFor([&] { return registered.load(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        platform::SetEvent(e.h);
    });
    ASSERT_TRUE(runOn(pool, [&] {
        manager.registerEvent(e.h);
        registered = true;
        Scheduler::yieldTo();
        resumedOn = Scheduler::current();
    }));
    setter.join();
    EXPECT_EQ(&pool, resumedOn);
    EXPECT_EQ(0u, manager.unregisterEvent(e.h));
}

TEST(WaitBlockTest, CallbacksRunOnTheRegisteringSchedulerOrTheManager)
{
    IOManager manager(1, false);
    WorkerPool pool(1, false);
    Event a(false), b(false);
    std::atomic<Scheduler *> ranA{nullptr}, ranB{nullptr};
    ASSERT_TRUE(
        runOn(pool, [&] { manager.registerEvent(a.h, [&] { ranA = Scheduler::current(); }); }));
    // From a plain thread there is no scheduler: the manager serves the callback.
    manager.registerEvent(b.h, [&] { ranB = Scheduler::current(); });
    platform::SetEvent(a.h);
    platform::SetEvent(b.h);
    ASSERT_TRUE(waitFor([&] { return ranA.load() && ranB.load(); }));
    EXPECT_EQ(&pool, ranA.load());
    EXPECT_EQ(&manager, ranB.load());
}

// Each signal of a semaphore is one count; a recurring registration takes one count per firing,
// so the callbacks must add up to the releases exactly: no lost and no doubled wake-up.
TEST(WaitBlockTest, EveryCountOfASemaphoreFiresOnce)
{
    IOManager manager(2, false);
    platform::HANDLE s = platform::CreateSemaphoreW(nullptr, 0, 1 << 30, nullptr);
    constexpr int kReleases = 3000;
    std::atomic<int> fired{0};
    manager.registerEvent(
        s, [&] { ++fired; }, true);
    std::thread releaser([&] {
        for (int i = 0; i < kReleases; ++i) {
            platform::ReleaseSemaphore(s, 1, nullptr);
            if (i % 64 == 0)
                std::this_thread::yield();
        }
    });
    releaser.join();
    ASSERT_TRUE(waitFor([&] { return fired.load() >= kReleases; }, std::chrono::seconds(120)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(kReleases, fired.load());
    EXPECT_EQ(platform::WAIT_TIMEOUT, platform::WaitForSingleObject(s, 0));
    EXPECT_EQ(1u, manager.unregisterEvent(s));
    platform::CloseHandle(s);
}

// A handle unregistered while the block's thread handles another handle's last one-shot signal:
// the leaving thread acknowledges, so the unregistering thread never waits for ever.
TEST(WaitBlockTest, UnregisterRacingTheLastOneShotSignalReturns)
{
    IOManager manager(2, false);
    constexpr int kRounds = 300;
    int fired = 0, removed = 0;
    for (int round = 0; round < kRounds; ++round) {
        Event a(true), b(true);
        std::atomic<int> aFired{0};
        manager.registerEvent(a.h, [&] { ++aFired; });
        manager.registerEvent(b.h, [] {});
        std::thread signaller([&] { platform::SetEvent(a.h); });
        auto unregistered =
            std::async(std::launch::async, [&] { return manager.unregisterEvent(b.h); });
        ASSERT_EQ(std::future_status::ready, unregistered.wait_for(std::chrono::seconds(60)))
            << "unregisterEvent hung in round " << round;
        removed += int(unregistered.get());
        signaller.join();
        ASSERT_TRUE(waitFor([&] { return aFired.load() == 1; })) << round;
        fired += aFired.load();
        EXPECT_EQ(0u, manager.unregisterEvent(a.h));
    }
    EXPECT_EQ(kRounds, fired);
    EXPECT_EQ(kRounds, removed);
}
