#include "ostrel/fibersynchronization.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_util.h"
#include "ostrel/scheduler.h"
#include "ostrel/workerpool.h"

using namespace Ostrel;

namespace {

// Everything runs on one pool thread, so the order of events is fixed: a fiber runs until it
// blocks or yields, and scheduled fibers run in queue order.
class FiberSyncTest : public ::testing::Test
{
protected:
    WorkerPool pool{1, false};
    std::vector<std::string> log;

    void spawn(const std::string &name, boost::function<void()> body)
    {
        pool.schedule([this, name, body] {
            body();
            log.push_back(name + " done");
        });
    }
    // Waits until the pool has run everything queued, and everything that work queued in turn:
    // each round queues a marker behind whatever is waiting; ten rounds cover every chain of
    // wake-ups in these tests.
    void settle()
    {
        for (int round = 0; round < 10; ++round) {
            Completion done(1);
            pool.schedule([&] { done.add(); });
            ASSERT_TRUE(done.wait());
        }
    }
};

}  // namespace

TEST_F(FiberSyncTest, MutexHandsOverInArrivalOrderEvenToLateComers)
{
    FiberMutex mutex;
    FiberEvent release(false);
    spawn("holder", [&] {
        mutex.lock();
        log.push_back("holder has it");
        release.wait();
        mutex.unlock();  // A becomes owner here, before it even runs
        log.push_back("holder unlocked");
        // C arrives after the hand-over: it must queue behind B.
        mutex.lock();
        log.push_back("holder again");
        mutex.unlock();
    });
    spawn("A", [&] {
        mutex.lock();
        log.push_back("A has it");
        Scheduler::yield();
        mutex.unlock();
    });
    spawn("B", [&] {
        mutex.lock();
        log.push_back("B has it");
        mutex.unlock();
    });
    settle();
    EXPECT_EQ((std::vector<std::string>{"holder has it"}), log);
    pool.schedule([&] { release.set(); });
    settle();
    // The holder asked again after A had been handed the mutex and B was waiting: it gets it last.
    EXPECT_EQ((std::vector<std::string>{"holder has it", "holder unlocked", "A has it", "A done",
                                        "B has it", "B done", "holder again", "holder done"}),
              log);
}

TEST_F(FiberSyncTest, ScopedLockReleasesAndRetakes)
{
    FiberMutex mutex;
    spawn("guarded", [&] {
        ScopedLockImpl<FiberMutex> guard(mutex);
        EXPECT_TRUE(guard.locked());
        guard.unlock();
        EXPECT_FALSE(guard.locked());
        // Free now: another fiber can take it without waiting.
        FiberMutex *m = &mutex;
        Fiber::ptr probe(new Fiber([m] {
            m->lock();
            m->unlock();
        }));
        probe->call();
        EXPECT_EQ(Fiber::TERM, probe->state());
        guard.lock();
        EXPECT_TRUE(guard.locked());
    });
    settle();
    spawn("after", [&] {
        mutex.lock();  // the guard released it at the end of its scope
        mutex.unlock();
    });
    settle();
    EXPECT_EQ((std::vector<std::string>{"guarded done", "after done"}), log);
}

TEST_F(FiberSyncTest, SignalledWaiterRunsOnlyAfterTheHolderUnlocks)
{
    FiberMutex mutex;
    FiberConditionVariable cond(mutex);
    FiberEvent go(false);
    spawn("waiter", [&] {
        mutex.lock();
        cond.wait();
        log.push_back("waiter woke");
        mutex.unlock();
    });
    spawn("signaller", [&] {
        mutex.lock();
        cond.signal();
        log.push_back("signalled");
        go.wait();  // keeps the mutex while suspended
        log.push_back("unlocking");
        mutex.unlock();
    });
    settle();
    EXPECT_EQ((std::vector<std::string>{"signalled"}), log);
    pool.schedule([&] { go.set(); });
    settle();
    EXPECT_EQ((std::vector<std::string>{"signalled", "unlocking", "signaller done", "waiter woke",
                                        "waiter done"}),
              log);
}

TEST_F(FiberSyncTest, BroadcastHandsTheMutexToEveryWaiterInOrder)
{
    FiberMutex mutex;
    FiberConditionVariable cond(mutex);
    for (const char *name : {"1", "2", "3"}) {
        std::string n = name;
        spawn(n, [&, n] {
            mutex.lock();
            cond.wait();
            log.push_back(n + " owns");
            Scheduler::yield();  // keeps the mutex: the next one must wait
            log.push_back(n + " unlocks");
            mutex.unlock();
        });
    }
    settle();
    EXPECT_TRUE(log.empty());
    pool.schedule([&] { cond.broadcast(); });
    settle();
    EXPECT_EQ((std::vector<std::string>{"1 owns", "1 unlocks", "1 done", "2 owns", "2 unlocks",
                                        "2 done", "3 owns", "3 unlocks", "3 done"}),
              log);
    // Nothing left waiting: a later broadcast or signal finds nobody.
    pool.schedule([&] {
        cond.broadcast();
        cond.signal();
    });
    settle();
    EXPECT_EQ(9u, log.size());
}

TEST_F(FiberSyncTest, SemaphoreWithTwoCountsLetsTwoPass)
{
    FiberSemaphore semaphore(2);
    for (const char *name : {"a", "b", "c"}) {
        std::string n = name;
        spawn(n, [&, n] {
            semaphore.wait();
            log.push_back(n + " passed");
        });
    }
    settle();
    EXPECT_EQ((std::vector<std::string>{"a passed", "a done", "b passed", "b done"}), log);
    pool.schedule([&] { semaphore.notify(); });
    settle();
    EXPECT_EQ((std::vector<std::string>{"a passed", "a done", "b passed", "b done", "c passed",
                                        "c done"}),
              log);
    // A notify without a waiter is kept for the next wait.
    pool.schedule([&] { semaphore.notify(); });
    spawn("d", [&] { semaphore.wait(); });
    settle();
    EXPECT_EQ("d done", log.back());
}

TEST_F(FiberSyncTest, AutoResetEventPassesOneWaiterPerSet)
{
    FiberEvent event(true);
    pool.schedule([&] { event.set(); });
    spawn("first", [&] { event.wait(); });  // consumes the signal
    spawn("second", [&] { event.wait(); });  // waits
    spawn("third", [&] { event.wait(); });  // waits
    settle();
    EXPECT_EQ((std::vector<std::string>{"first done"}), log);
    pool.schedule([&] { event.set(); });  // wakes only the second
    settle();
    EXPECT_EQ((std::vector<std::string>{"first done", "second done"}), log);
    pool.schedule([&] { event.set(); });
    settle();
    EXPECT_EQ((std::vector<std::string>{"first done", "second done", "third done"}), log);
}

TEST_F(FiberSyncTest, ManualResetEventWakesAllUntilReset)
{
    FiberEvent event(false);
    spawn("a", [&] { event.wait(); });
    spawn("b", [&] { event.wait(); });
    settle();
    EXPECT_TRUE(log.empty());
    pool.schedule([&] { event.set(); });
    settle();
    EXPECT_EQ((std::vector<std::string>{"a done", "b done"}), log);
    spawn("c", [&] { event.wait(); });  // passes: still signalled
    settle();
    EXPECT_EQ("c done", log.back());
    pool.schedule([&] { event.reset(); });
    spawn("d", [&] { event.wait(); });
    settle();
    EXPECT_EQ("c done", log.back());
    pool.schedule([&] { event.set(); });
    settle();
    EXPECT_EQ("d done", log.back());
}

TEST(FiberSyncNoSchedulerTest, WaitsThatNeedNotSuspendWorkWithoutAScheduler)
{
    FiberMutex mutex;
    mutex.lock();
    mutex.unlock();
    FiberSemaphore semaphore(1);
    semaphore.wait();
    FiberEvent event(false);
    event.set();
    event.wait();
    event.wait();
    SUCCEED();
}
