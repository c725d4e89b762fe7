#include "platform/small_lock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using platform::detail::SmallLock;

namespace {

TEST(SmallLockTest, TryLockFailsWhileHeldAndSucceedsAfter)
{
    SmallLock lock;
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    std::thread other([&] { EXPECT_FALSE(lock.try_lock()); });
    other.join();
    lock.unlock();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

// Many threads hammering one lock: a plain counter ends exact only if no two held it at once,
// and every thread comes out, so no release was lost on a sleeping waiter.
TEST(SmallLockTest, ContendedIncrementsAreExactAndEveryWaiterComesOut)
{
    struct Shared
    {
        SmallLock lock;
        long counter = 0;
        std::atomic<int> finished{0};
    };
    // Left behind (not freed) if a thread never comes out, so that it touches nothing gone.
    auto *shared = new Shared;
    const int threads = 8, rounds = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([shared] {
            for (int i = 0; i < rounds; ++i) {
                std::lock_guard<SmallLock> guard(shared->lock);
                long seen = shared->counter;
                // Some work inside, so that holders get preempted and waiters go to sleep.
                if (i % 512 == 0)
                    std::this_thread::yield();
                shared->counter = seen + 1;
            }
            ++shared->finished;
        });
    for (int i = 0; i < 6000 && shared->finished.load() < threads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (shared->finished.load() < threads) {
        for (auto &w : workers)
            w.detach();
        FAIL() << "only " << shared->finished.load() << " of " << threads << " threads came out";
    }
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(shared->counter, long(threads) * rounds);
    delete shared;
}

// A taker that found the lock held long enough to go to sleep is woken by the release.
TEST(SmallLockTest, SleepingTakerIsWokenByTheRelease)
{
    // Left behind (not freed) if the taker never wakes, so that the stuck thread touches
    // nothing that is gone.
    auto *lock = new SmallLock;
    auto *took = new std::atomic<bool>(false);
    lock->lock();
    std::thread taker([lock, took] {
        lock->lock();
        *took = true;
        lock->unlock();
    });
    // Far longer than the spin before sleeping.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(took->load());
    lock->unlock();
    for (int i = 0; i < 500 && !took->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!took->load()) {
        taker.detach();
        FAIL() << "the release did not wake the sleeping taker";
    }
    taker.join();
    // Free again for anyone.
    EXPECT_TRUE(lock->try_lock());
    lock->unlock();
    delete lock;
    delete took;
}

}  // namespace
