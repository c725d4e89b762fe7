#include "platform/small_lock.h"

#include <atomic>
#include <chrono>
#include <future>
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
    SmallLock lock;
    long counter = 0;
    const int threads = 8, rounds = 20000;
    std::vector<std::future<void>> done;
    for (int t = 0; t < threads; ++t)
        done.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < rounds; ++i) {
                std::lock_guard<SmallLock> guard(lock);
                long seen = counter;
                // Some work inside, so that holders get preempted and waiters go to sleep.
                if (i % 512 == 0)
                    std::this_thread::yield();
                counter = seen + 1;
            }
        }));
    for (auto &d : done)
        ASSERT_EQ(d.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(counter, long(threads) * rounds);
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
