/*
 * Checks how fibers and functors handed to a WorkerPool reach a thread, move between threads or
 * schedulers, and leave when the pool stops. Most tests queue lambdas that record a thread id,
 * fiber or scheduler, wait on a Completion or promise, and only then read the record from the test
 * thread. A pool built with false runs work on threads of its own; one built with true borrows the
 * constructing thread, which runs work only while it yields or stops the pool. Log captures prove
 * what results cannot show, such as a skipped item or a loop that never ran. Semaphore and Thread
 * are tested directly at the end.
 */
#include "ostrel/scheduler.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "kernel_util.h"
#include "log_capture.h"
#include "ostrel/semaphore.h"
#include "ostrel/thread.h"
#include "ostrel/workerpool.h"
#include "platform/tls.h"

using namespace Ostrel;

namespace {
struct SchedulerError : std::runtime_error
{
    SchedulerError(const char *what) : std::runtime_error(what) {}
};

// The ids of a pool's threads, found by running functors until both have answered.
std::set<platform::DWORD> poolThreads(Scheduler &pool, std::size_t expected)
{
    // The set drops repeated ids, so a round served by a single thread adds at most one and the
    // loop tries again, up to 200 times.
    std::set<platform::DWORD> ids;
    std::mutex m;
    for (int round = 0; round < 200 && ids.size() < expected; ++round) {
        Completion done(2);
        std::promise<void> gate;
        // Each functor copies this future, which keeps the shared state alive even if the functor
        // is still leaving its wait when the round's promise is destroyed.
        std::shared_future<void> open = gate.get_future().share();
        // Two functors that block their threads until both have started: they run on two
        // different threads.
        for (int i = 0; i < 2; ++i) {
            pool.schedule([&, open] {
                {
                    std::lock_guard<std::mutex> l(m);
                    ids.insert(platform::GetCurrentThreadId());
                }
                done.add();
                // The wait is bounded so that a round cannot hang: if one thread takes both
                // functors, the first gives up after 50 ms and the second can then run and
                // complete the count.
                open.wait_for(std::chrono::milliseconds(50));
            });
        }
        done.wait(std::chrono::seconds(30));
        gate.set_value();
    }
    return ids;
}
}  // namespace

TEST(SchedulerTest, FunctorFromPlainThreadRunsOnAPoolThreadAndStopJoinsAll)
{
    LogCapture capture("ostrel:scheduler", VERBOSE);
    platform::DWORD runner = 0;
    {
        WorkerPool pool(2, false);
        EXPECT_EQ(2u, pool.threadCount());
        std::promise<platform::DWORD> ran;
        pool.schedule([&] { ran.set_value(platform::GetCurrentThreadId()); });
        runner = ran.get_future().get();
        pool.stop();
        // Each thread logs its own start, so the count is taken after stop() has joined them;
        // earlier, one thread might not have logged yet.
        EXPECT_EQ(2u, capture.count(" starting thread with idle fiber "));
    }
    EXPECT_NE(platform::GetCurrentThreadId(), runner);
    EXPECT_TRUE(capture.contains(" starting 2 threads"));
    EXPECT_TRUE(capture.contains(" stopped"));
}

TEST(SchedulerTest, PinnedItemsRunOnlyOnTheirThread)
{
    WorkerPool pool(2, false);
    std::set<platform::DWORD> ids = poolThreads(pool, 2);
    ASSERT_EQ(2u, ids.size());
    // The set is ordered, so its two ends are the two distinct threads.
    platform::DWORD a = *ids.begin(), b = *ids.rbegin();

    // Thread B is kept busy; an item pinned to B is skipped by A (which says so) until B is free.
    LogCapture capture("ostrel:scheduler", DEBUG);
    std::promise<void> bBusy, releaseB;
    std::shared_future<void> release = releaseB.get_future().share();
    pool.schedule(
        [&, release] {
            bBusy.set_value();
            release.wait();
        },
        b);
    // B must be inside its blocking functor before the pinned items are queued, or it could run
    // them before A meets one.
    bBusy.get_future().wait();
    Completion done(20);
    std::atomic<int> wrongThread{0};
    for (int i = 0; i < 20; ++i)
        pool.schedule(
            [&] {
                if (platform::GetCurrentThreadId() != b)
                    ++wrongThread;
                done.add();
            },
            b);
    // Bounded at 30 s: on a loaded machine the other thread may take long to get there.
    for (int i = 0; i < 6000 && !capture.contains(" skipping item scheduled for thread "); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(capture.contains(" skipping item scheduled for thread " + std::to_string(b)));
    // B still waits for the release, so any completion here would mean that another thread had run
    // a pinned item.
    EXPECT_EQ(0, done.value());
    releaseB.set_value();
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(0, wrongThread.load());
    (void)a;
}

TEST(SchedulerTest, SelfSchedulingFiberIsNotResumedBeforeItHandedOver)
{
    WorkerPool pool(2, false);
    Completion done(1);
    std::atomic<int> rounds{0};
    std::atomic<int> overlap{0};
    std::atomic<int> inside{0};
    // The fiber queues itself while still running, so the second thread could pick it up before
    // its state is saved. It must stay unavailable until yieldTo() has switched away; each of the
    // 2000 rounds offers that race once.
    pool.schedule([&] {
        for (int i = 0; i < 2000; ++i) {
            // fetch_add returns the value before the increment: 0 means that nobody else is in the
            // section, anything else counts as an overlap.
            if (inside.fetch_add(1) != 0)
                ++overlap;
            ++rounds;
            inside.fetch_sub(1);
            Scheduler::current()->schedule(Fiber::current());
            Scheduler::yieldTo();
        }
        done.add();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(2000, rounds.load());
    EXPECT_EQ(0, overlap.load());
}

TEST(SchedulerTest, UseCallerWithOneThreadStopsAtOnceWhenIdle)
{
    LogCapture capture("ostrel:scheduler", DEBUG);
    WorkerPool pool(1, true);
    // Building the pool with the caller included makes it the current scheduler of this thread at
    // once, and this thread is the one counted below.
    EXPECT_EQ(&pool, Scheduler::current());
    EXPECT_EQ(1u, pool.threadCount());
    pool.stop();
    EXPECT_TRUE(capture.contains(" stopped"));
    // The dispatch loop never ran.
    EXPECT_FALSE(capture.contains(" idling"));
}

TEST(SchedulerTest, UseCallerRunsQueuedWorkOnTheRootThreadWhenStopping)
{
    // No lock is needed, because all three functors run on this thread, inside stop().
    std::vector<platform::DWORD> ranOn;
    {
        WorkerPool pool(1, true);
        for (int i = 0; i < 3; ++i)
            pool.schedule([&] { ranOn.push_back(platform::GetCurrentThreadId()); });
        EXPECT_TRUE(ranOn.empty());  // nothing runs until the root thread lends itself
        pool.stop();
    }
    EXPECT_EQ((std::vector<platform::DWORD>(3, platform::GetCurrentThreadId())), ranOn);
}

TEST(SchedulerTest, UseCallerRootThreadRunsWorkWhileItsFiberYields)
{
    WorkerPool pool(1, true);
    int ran = 0;
    Fiber::ptr main = Fiber::current();
    pool.schedule([&] {
        ++ran;
        Scheduler::current()->schedule(main);  // give the test its thread back
    });
    // Hands this thread to the dispatch loop. The call returns only because the functor queues the
    // main fiber again.
    Scheduler::yieldTo();
    EXPECT_EQ(1, ran);
    pool.stop();
}

TEST(SchedulerTest, SwitchToOwnSchedulerDoesNothing)
{
    WorkerPool pool(1, false);
    LogCapture capture("ostrel:scheduler", DEBUG);
    std::promise<bool> same;
    pool.schedule([&] {
        platform::DWORD before = platform::GetCurrentThreadId();
        pool.switchTo();
        // Naming the thread the fiber already runs on must count as no move, just like naming
        // none.
        pool.switchTo(before);
        same.set_value(before == platform::GetCurrentThreadId());
    });
    EXPECT_TRUE(same.get_future().get());
    EXPECT_FALSE(capture.contains(" switching to thread "));
}

TEST(SchedulerTest, SwitchToMovesTheFiberAndScopedSwitchBringsItBack)
{
    WorkerPool s(1, false), t(1, false);
    std::promise<void> done;
    // One fiber makes every entry, whichever pool it is on, and the promise orders the writes
    // before the test's read.
    std::vector<Scheduler *> seen;
    s.schedule([&] {
        seen.push_back(Scheduler::current());
        {
            ScopedSchedulerSwitch guard(&t);
            seen.push_back(Scheduler::current());
        }
        seen.push_back(Scheduler::current());
        {
            // A null target moves nothing at first, but the guard still remembers s and returns
            // there after the explicit switch to t.
            ScopedSchedulerSwitch guard(nullptr);
            seen.push_back(Scheduler::current());
            t.switchTo();
            seen.push_back(Scheduler::current());
        }
        seen.push_back(Scheduler::current());
        // Also on the way out of an exception.
        try {
            ScopedSchedulerSwitch guard(&t);
            throw SchedulerError("leave");
        } catch (const SchedulerError &) {
            // The guard is destroyed during unwinding, before this handler is entered, so the
            // fiber is already back on s.
            seen.push_back(Scheduler::current());
        }
        done.set_value();
    });
    done.get_future().wait();
    // In order: start, inside the first guard, after it, inside the null guard, after the switch
    // to t, after that guard, and in the handler.
    EXPECT_EQ((std::vector<Scheduler *>{&s, &t, &s, &s, &t, &s, &s}), seen);
}

TEST(SchedulerTest, SleepGivesUpTheThreadAndContinuesAfterTheTimer)
{
    // Declared before the pool, so it is destroyed after it.
    TimerDriver timers;
    WorkerPool pool(1, false);
    std::vector<std::string> order;
    std::promise<void> done;
    pool.schedule([&] {
        order.push_back("sleeper before");
        Ostrel::sleep(timers, 0);
        order.push_back("sleeper after");
        // Read after the first sleep, so that only the 20000 us of the second are measured.
        unsigned long long start = TimerManager::now();
        Ostrel::sleep(timers, 20000);
        EXPECT_GE(TimerManager::now() - start, 20000u);
        done.set_value();
    });
    pool.schedule([&] { order.push_back("other"); });
    done.get_future().wait();
    // The single pool thread ran the other item while the first fiber slept for 0 us.
    EXPECT_EQ((std::vector<std::string>{"sleeper before", "other", "sleeper after"}), order);
}

TEST(SchedulerTest, ThrowingFunctorLogsFatalAndEndsTheDispatchLoop)
{
    LogCapture capture(":", FATAL);
    WorkerPool pool(1, true);
    int later = 0;
    pool.schedule([] { throw SchedulerError("scheduled work failed"); });
    pool.schedule([&] { ++later; });
    // The root thread's dispatch loop ends with the exception, which reaches this fiber.
    EXPECT_THROW(Scheduler::yieldTo(), SchedulerError);
    EXPECT_TRUE(capture.contains("scheduled work failed"));
    EXPECT_EQ(0, later);
    // The item not yet run was put back, and stopping drains it.
    pool.stop();
    EXPECT_EQ(1, later);
}

TEST(SchedulerDeathTest, ExceptionOnAnExtraThreadIsNotCaught)
{
    // This style runs the death test in a freshly executed process instead of a plain fork, which
    // matters once threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The sleep keeps the child process in the statement until the pool thread has thrown; an
    // exception leaving a thread's entry function terminates the process well before the 30 s are
    // over.
    EXPECT_DEATH(
        {
            WorkerPool pool(1, false);
            pool.schedule([] { throw SchedulerError("escapes"); });
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        "");
}

TEST(WorkerPoolTest, OneThreadWithoutCallerWakesForWork)
{
    Completion done(1);
    platform::DWORD ranOn = 0;
    {
        WorkerPool pool(1, false);
        std::thread other([&] {
            pool.schedule([&] {
                ranOn = platform::GetCurrentThreadId();
                done.add();
            });
        });
        // The scheduling thread is gone before the wait, so the queued work cannot depend on it.
        other.join();
        ASSERT_TRUE(done.wait());
    }
    // 0 is the starting value, so this shows that the functor stored an id.
    EXPECT_NE(0u, ranOn);
    EXPECT_NE(platform::GetCurrentThreadId(), ranOn);
}

TEST(WorkerPoolTest, FunctorFibersAreReusedUntilOneBlocks)
{
    WorkerPool pool(1, false);
    std::vector<Fiber *> fibers;
    Completion done(4);
    Fiber::ptr parked;
    std::promise<void> blocked;
    pool.schedule([&] {
        fibers.push_back(Fiber::current().get());
        done.add();
    });
    pool.schedule([&] {
        fibers.push_back(Fiber::current().get());
        done.add();
    });
    pool.schedule([&] {
        fibers.push_back(Fiber::current().get());
        // Keeps the blocked fiber alive and reachable. It also keeps its address from being
        // reused, so the pointer comparison with the fourth fiber is meaningful.
        parked = Fiber::current();
        done.add();
        Scheduler::yieldTo();  // blocks: nobody schedules it until the test does
    });
    pool.schedule([&] {
        fibers.push_back(Fiber::current().get());
        done.add();
    });
    ASSERT_TRUE(done.wait());
    ASSERT_EQ(4u, fibers.size());
    EXPECT_EQ(fibers[0], fibers[1]);
    EXPECT_EQ(fibers[1], fibers[2]);
    EXPECT_NE(fibers[2], fibers[3]);
    // Lets the parked functor run to its end. Reading parked here is ordered by the completed wait
    // above.
    pool.schedule(parked);
    parked.reset();
}

TEST(SemaphoreTest, CountsReleasedWithoutWaiterStay)
{
    Semaphore semaphore;
    semaphore.notify();
    semaphore.notify();
    semaphore.notify();
    // Three notifications came before any waiter, so these three waits return without blocking and
    // leave the count at 0.
    semaphore.wait();
    semaphore.wait();
    semaphore.wait();
    std::atomic<bool> passed{false};
    std::thread waiter([&] {
        semaphore.wait();
        passed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(passed.load());
    // The fourth wait has nothing left to take, so only this notification lets the thread be
    // joined.
    semaphore.notify();
    waiter.join();
    EXPECT_TRUE(passed.load());
}

TEST(ThreadTest, RunsJoinsAndReportsItsId)
{
    platform::DWORD inside = 0;
    Thread thread([&] { inside = platform::GetCurrentThreadId(); });
    thread.join();
    EXPECT_TRUE(thread.joined());
    // The id is still available after the join, and the join makes reading inside safe from a
    // race.
    EXPECT_EQ(inside, thread.tid());
    EXPECT_NE(platform::GetCurrentThreadId(), inside);
    thread.join();  // again: returns at once
    EXPECT_TRUE(thread.joined());
}

TEST(ThreadTest, EmptyFunctorEndsTheProcess)
{
    // The braces make this an object; with parentheses the line would declare a function. The join
    // holds the child process in the statement if the failure happens on the new thread.
    EXPECT_DEATH(
        {
            Thread thread{boost::function<void()>()};
            thread.join();
        },
        "");
}
