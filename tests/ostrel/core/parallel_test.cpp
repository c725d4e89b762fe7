#include "ostrel/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_util.h"
#include "log_capture.h"
#include "ostrel/fibersynchronization.h"
#include "ostrel/workerpool.h"
#include <algorithm>

using namespace Ostrel;

namespace {
struct TestError : std::runtime_error
{
    TestError(const std::string &what) : std::runtime_error(what) {}
};

// Runs body as a fiber on a 2-thread pool and waits for it; failures inside are reported by
// gtest from the pool thread.
void onPool(WorkerPool &pool, boost::function<void()> body)
{
    std::promise<void> done;
    pool.schedule([&] {
        body();
        done.set_value();
    });
    ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(120)));
}
}  // namespace

TEST(RunParallelTest, NoneOrOneRunsOnTheCallingFiber)
{
    WorkerPool pool(2, false);
    onPool(pool, [] {
        runParallel({});
        Fiber::ptr caller = Fiber::current();
        Fiber::ptr ranOn;
        runParallel({[&] { ranOn = Fiber::current(); }});
        EXPECT_EQ(caller, ranOn);
    });
}

TEST(RunParallelTest, WithoutSchedulerRunsInOrderAndStopsAtTheFirstFailure)
{
    std::vector<int> order;
    runParallel({[&] { order.push_back(1); }, [&] { order.push_back(2); }});
    EXPECT_EQ((std::vector<int>{1, 2}), order);
    EXPECT_THROW(runParallel({[&] { throw TestError("first"); }, [&] { order.push_back(3); }}),
                 TestError);
    EXPECT_EQ((std::vector<int>{1, 2}), order);
}

TEST(RunParallelTest, AllRunAndTheFirstFailureInOrderComesBack)
{
    WorkerPool pool(2, false);
    onPool(pool, [] {
        std::atomic<int> ran{0};
        try {
            runParallel({[&] { ++ran; },
                         [&] {
                             ++ran;
                             throw TestError("second");
                         },
                         [&] {
                             ++ran;
                             throw TestError("third");
                         }});
            ADD_FAILURE() << "no exception";
        } catch (const TestError &e) {
            EXPECT_STREQ("second", e.what());
        }
        EXPECT_EQ(3, ran.load());
    });
}

TEST(RunParallelTest, WorkOverlapsOnSeparateFibers)
{
    WorkerPool pool(2, false);
    onPool(pool, [] {
        // Each functor waits for the other: only concurrent fibers can finish this.
        FiberEvent a(false), b(false);
        std::set<Fiber *> fibers;
        std::mutex m;
        auto note = [&] {
            std::lock_guard<std::mutex> l(m);
            fibers.insert(Fiber::current().get());
        };
        runParallel({[&] {
                         note();
                         a.set();
                         b.wait();
                     },
                     [&] {
                         note();
                         b.set();
                         a.wait();
                     }});
        EXPECT_EQ(2u, fibers.size());
    });
}

// Runs of different sizes, one after another from the same fiber, so that each run's shared
// record takes the place of the one before while that run's workers may still be finishing on
// other threads. A worker that read the record after counting itself could take a later run's
// size for its own and wake that run's caller early; that needs the worker's thread stopped
// between two steps, so this stress finds it only now and then (the thread sanitizer reports the
// read whenever it happens).
TEST(RunParallelTest, EveryWorkerHasFinishedWhenARunReturns)
{
    // More threads than processors, so that a worker is often stopped between two steps.
    WorkerPool pool(8, false);
    onPool(pool, [] {
        for (int round = 0; round < 400; ++round) {
            const std::size_t size = round % 2 ? 2 : 3;
            std::atomic<std::size_t> finished{0};
            std::vector<boost::function<void()>> dgs(size, [&] { ++finished; });
            runParallel(dgs);
            ASSERT_EQ(size, finished.load()) << "round " << round;
        }
    });
}

TEST(RunParallelTest, ReusedFibersAreReadyForResetOnReturn)
{
    WorkerPool pool(2, false);
    onPool(pool, [] {
        std::vector<Fiber::ptr> fibers;
        for (int i = 0; i < 3; ++i)
            fibers.push_back(Fiber::ptr(new Fiber([] {})));
        for (int round = 0; round < 50; ++round) {
            std::atomic<int> ran{0};
            std::vector<boost::function<void()>> dgs(3, [&] {
                ++ran;
                Scheduler::yield();
            });
            runParallel(dgs, fibers);
            EXPECT_EQ(3, ran.load());
            for (const Fiber::ptr &f : fibers)
                EXPECT_EQ(Fiber::TERM, f->state());
        }
        std::vector<boost::function<void()>> failing = {[] {}, [] { throw TestError("reused"); },
                                                        [] {}};
        EXPECT_THROW(runParallel(failing, fibers), TestError);
        // The worker caught the failure for the caller; the fiber itself ended normally and can
        // be reset again.
        EXPECT_EQ(Fiber::TERM, fibers[1]->state());
        std::vector<boost::function<void()>> again(3, [] {});
        runParallel(again, fibers);
    });
}

TEST(ParallelForTest, CallsOncePerElementAndLogsTheWorkers)
{
    WorkerPool pool(2, false);
    LogCapture capture("ostrel:parallel", DEBUG);
    onPool(pool, [] {
        std::vector<int> elements{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        std::vector<std::atomic<int>> calls(10);
        parallel_for(
            elements.begin(), elements.end(),
            [&](int e) {
                ++calls[e];
                Scheduler::yield();
            },
            4);
        for (auto &c : calls)
            EXPECT_EQ(1, c.load());
    });
    EXPECT_TRUE(capture.contains(" running parallel_for with 4 fibers"));
}

TEST(ParallelForTest, SequentialWithoutSchedulerOrWithOneWorker)
{
    LogCapture capture("ostrel:parallel", DEBUG);
    std::vector<int> elements{3, 1, 2};
    std::vector<int> seen;
    parallel_for(elements.begin(), elements.end(), [&](int e) { seen.push_back(e); });
    EXPECT_EQ(elements, seen);
    EXPECT_TRUE(capture.contains(" running parallel_for sequentially"));
    seen.clear();
    parallel_for(elements.rbegin(), elements.rend(), [&](int e) { seen.push_back(e); });
    EXPECT_EQ((std::vector<int>{2, 1, 3}), seen);

    WorkerPool pool(2, false);
    onPool(pool, [&] {
        std::vector<int> inOrder;
        parallel_for(
            elements.begin(), elements.end(), [&](int e) { inOrder.push_back(e); }, 1);
        EXPECT_EQ(elements, inOrder);
    });
}

TEST(ParallelForTest, FailureStopsHandingOutAndIsRethrown)
{
    // One pool thread makes the interleaving fixed: worker 1 takes 0, worker 2 takes 1, worker 1
    // takes 2 and fails; worker 2 then finds the failure stored and takes nothing more.
    WorkerPool pool(1, false);
    onPool(pool, [] {
        std::vector<int> elements(100);
        for (int i = 0; i < 100; ++i)
            elements[i] = i;
        std::vector<int> calls;
        try {
            parallel_for(
                elements.begin(), elements.end(),
                [&](int e) {
                    calls.push_back(e);
                    if (e == 2)
                        throw TestError("element 2");
                    Scheduler::yield();
                },
                2);
            ADD_FAILURE() << "no exception";
        } catch (const TestError &e) {
            EXPECT_STREQ("element 2", e.what());
        }
        EXPECT_EQ((std::vector<int>{0, 1, 2}), calls);
    });
}

TEST(ParallelForTest, ManyWorkersOverAReverseRange)
{
    WorkerPool pool(2, false);
    onPool(pool, [] {
        std::vector<int> elements(500);
        for (int i = 0; i < 500; ++i)
            elements[i] = i;
        std::mutex m;
        std::vector<int> started;
        parallel_for(
            elements.rbegin(), elements.rend(),
            [&](int e) {
                {
                    std::lock_guard<std::mutex> l(m);
                    started.push_back(e);
                }
                Scheduler::yield();
            },
            128);
        ASSERT_EQ(500u, started.size());
        std::vector<int> sorted = started;
        std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < 500; ++i)
            EXPECT_EQ(i, sorted[i]);
        EXPECT_EQ(499, started.front());  // handed out from the back
    });
}

TEST(ParallelForDeathTest, NoWorkersIsRefusedRatherThanHanging)
{
    std::vector<int> elements{1, 2, 3};
    EXPECT_DEATH(parallel_for(
                     elements.begin(), elements.end(), [](int) {}, 0),
                 "parallelism > 0");
    EXPECT_DEATH(parallel_for(
                     elements.begin(), elements.end(), [](int) {}, -2),
                 "parallelism > 0");
}
