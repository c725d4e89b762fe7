// Many fibers on small thread pools, built to expose lost or doubled wake-ups: every test waits
// (bounded) for an exact count of completions, checks that no item ran twice, and ends by
// stopping the pools, which must drain and join every thread.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <vector>

#include "kernel_util.h"
#include "ostrel/fibersynchronization.h"
#include "ostrel/scheduler.h"
#include "ostrel/workerpool.h"

using namespace Ostrel;

namespace {
#if defined(KIVO_TSAN)
// Under the race detector each fiber costs a full thread state and every stack mapping a shadow
// reset: fewer fibers and rounds, still far more than the pools have threads.
constexpr int kFibers = 500;
constexpr int kStopRounds = 5;
#else
constexpr int kFibers = 3000;
constexpr int kStopRounds = 20;
#endif
}  // namespace

TEST(KernelStressTest, MutexIsTakenInArrivalOrderAcrossThreadsAndSchedulers)
{
    unsigned int fibersBefore = Fiber::liveCount();
    std::vector<int> order;
    long inside = 0, overlaps = 0;
    {
        // Fibers arrive one at a time on a one-thread pool, so their arrival order is their
        // start order; each moves to the two-thread pool while it holds the mutex, does its
        // work there and unlocks from there.
        WorkerPool arrive(1, false);
        WorkerPool work(2, false);
        FiberMutex mutex;
        Completion done(kFibers);
        FiberEvent releaseHolder(false);
        arrive.schedule([&] {
            mutex.lock();
            releaseHolder.wait();
            mutex.unlock();
        });
        for (int i = 0; i < kFibers; ++i) {
            arrive.schedule([&, i] {
                mutex.lock();
                work.switchTo();
                if (++inside != 1)
                    ++overlaps;
                order.push_back(i);
                Scheduler::yield();  // another thread of the pool may pick it up
                --inside;
                mutex.unlock();
                done.add();
            });
        }
        // Let every fiber queue on the mutex before the holder lets go.
        Completion queued(1);
        arrive.schedule([&] { queued.add(); });
        ASSERT_TRUE(queued.wait());
        arrive.schedule([&] { releaseHolder.set(); });
        ASSERT_TRUE(done.wait()) << "lost wake-up: " << done.value() << " of " << kFibers;
    }
    EXPECT_EQ(0, overlaps);
    ASSERT_EQ(static_cast<std::size_t>(kFibers), order.size());
    for (int i = 0; i < kFibers; ++i)
        ASSERT_EQ(i, order[i]) << "out of arrival order at " << i;
    // Every pool thread ended and released its own fiber.
    EXPECT_EQ(fibersBefore, Fiber::liveCount());
}

TEST(KernelStressTest, ConditionProducersAndConsumers)
{
    constexpr int kProducers = 20, kItemsEach = 100, kConsumers = 50;
    std::vector<std::atomic<int>> consumed(kProducers * kItemsEach);
    {
        WorkerPool pool(2, false);
        FiberMutex mutex;
        FiberConditionVariable notEmpty(mutex);
        std::vector<int> queue;
        int producersLeft = kProducers;
        Completion done(kProducers + kConsumers);
        for (int c = 0; c < kConsumers; ++c) {
            pool.schedule([&] {
                mutex.lock();
                for (;;) {
                    while (queue.empty() && producersLeft > 0)
                        notEmpty.wait();
                    if (queue.empty())
                        break;
                    int item = queue.back();
                    queue.pop_back();
                    mutex.unlock();
                    ++consumed[item];
                    Scheduler::yield();
                    mutex.lock();
                }
                mutex.unlock();
                done.add();
            });
        }
        for (int p = 0; p < kProducers; ++p) {
            pool.schedule([&, p] {
                for (int i = 0; i < kItemsEach; ++i) {
                    mutex.lock();
                    queue.push_back(p * kItemsEach + i);
                    if (i % 2)
                        notEmpty.signal();
                    else
                        notEmpty.broadcast();
                    mutex.unlock();
                    if (i % 7 == 0)
                        Scheduler::yield();
                }
                mutex.lock();
                if (--producersLeft == 0)
                    notEmpty.broadcast();
                mutex.unlock();
                done.add();
            });
        }
        ASSERT_TRUE(done.wait()) << "lost wake-up: " << done.value();
    }
    for (std::size_t i = 0; i < consumed.size(); ++i)
        ASSERT_EQ(1, consumed[i].load()) << "item " << i;
}

TEST(KernelStressTest, EventPingPongAndSemaphoreLimit)
{
    constexpr int kPairs = 200, kRounds = 20;
    std::atomic<long> rounds{0};
    std::atomic<int> concurrent{0}, maxConcurrent{0};
    {
        WorkerPool pool(2, false);
        std::vector<std::unique_ptr<FiberEvent>> ping, pong;
        for (int i = 0; i < kPairs; ++i) {
            ping.emplace_back(new FiberEvent(true));
            pong.emplace_back(new FiberEvent(true));
        }
        FiberSemaphore limit(3);
        Completion done(2 * kPairs);
        for (int i = 0; i < kPairs; ++i) {
            pool.schedule([&, i] {
                for (int r = 0; r < kRounds; ++r) {
                    ping[i]->set();
                    pong[i]->wait();
                }
                done.add();
            });
            pool.schedule([&, i] {
                for (int r = 0; r < kRounds; ++r) {
                    ping[i]->wait();
                    limit.wait();
                    int now = ++concurrent;
                    int seen = maxConcurrent.load();
                    while (now > seen && !maxConcurrent.compare_exchange_weak(seen, now)) {
                    }
                    Scheduler::yield();
                    --concurrent;
                    limit.notify();
                    ++rounds;
                    pong[i]->set();
                }
                done.add();
            });
        }
        ASSERT_TRUE(done.wait()) << "lost wake-up: " << done.value();
    }
    EXPECT_EQ(kPairs * kRounds, rounds.load());
    EXPECT_LE(maxConcurrent.load(), 3);
    EXPECT_GE(maxConcurrent.load(), 1);
}

TEST(KernelStressTest, FibersHopBetweenSchedulersAndSleepOnTimers)
{
    TimerDriver timers;
    std::atomic<int> wrongScheduler{0};
    std::atomic<long> hops{0};
    {
        WorkerPool a(2, false), b(1, false);
        Completion done(kFibers);
        for (int i = 0; i < kFibers; ++i) {
            a.schedule([&, i] {
                std::minstd_rand random(i);
                for (int h = 0; h < 6; ++h) {
                    Scheduler *target = (h % 2) ? static_cast<Scheduler *>(&a) : &b;
                    target->switchTo();
                    if (Scheduler::current() != target)
                        ++wrongScheduler;
                    ++hops;
                    if (h % 3 == 0)
                        Ostrel::sleep(timers, random() % 2000);
                    if (Scheduler::current() != target)
                        ++wrongScheduler;
                }
                done.add();
            });
        }
        ASSERT_TRUE(done.wait()) << "lost wake-up: " << done.value() << " of " << kFibers;
    }
    EXPECT_EQ(0, wrongScheduler.load());
    EXPECT_EQ(6L * kFibers, hops.load());
}

TEST(KernelStressTest, StopWithWorkStillQueuedDrainsIt)
{
    for (int round = 0; round < kStopRounds; ++round) {
        std::atomic<int> ran{0};
        {
            WorkerPool pool(2, false);
            for (int i = 0; i < 200; ++i)
                pool.schedule([&] {
                    Scheduler::yield();
                    ++ran;
                });
            // The destructor stops the pool right away.
        }
        ASSERT_EQ(200, ran.load()) << "round " << round;
    }
}
