/*
 * Exercises a future that parks one fiber until it is signalled, and a coroutine that hands its
 * caller one value per call. The future tests wait on worker pool fibers and signal from the test
 * thread or from other scheduled work, then bring the outcome back through a completion or a
 * promise. The coroutine tests need no pool: call() runs the body on the calling thread until it
 * yields, returns or throws.
 */
#include "ostrel/coroutine.h"
#include "ostrel/future.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_util.h"
#include "ostrel/workerpool.h"

using namespace Ostrel;

TEST(FutureTest, WaiterSleepsUntilSignalledFromAnotherFiber)
{
    WorkerPool pool(2, false);
    Future<Void> future;
    std::vector<std::string> order;
    std::mutex m;
    auto note = [&](const char *s) {
        std::lock_guard<std::mutex> l(m);
        order.push_back(s);
    };
    Completion done(1);
    pool.schedule([&] {
        note("waiting");
        future.wait();
        note("woken");
        done.add();
    });
    auto seen = [&] {
        std::lock_guard<std::mutex> l(m);
        return order;
    };
    // Bounded at 30 s: on a loaded machine the waiting fiber may take long to get there.
    for (int i = 0; i < 15000 && seen().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // "waiting" is logged before wait() is entered, so this pause gives the fiber time to park and
    // would expose a wait that returns early.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(std::vector<std::string>{"waiting"}, seen());
    // Signalled from a plain thread.
    future.signal();
    ASSERT_TRUE(done.wait());
    EXPECT_TRUE(future.signalled());
}

TEST(FutureTest, WaitAfterSignalReturnsAtOnceAndResetArmsAgain)
{
    WorkerPool pool(1, false);
    Future<Void> future;
    future.signal();
    std::promise<void> done;
    pool.schedule([&] {
        future.wait();
        future.reset();
        EXPECT_FALSE(future.signalled());
        // The pool has one thread, so this signal can run only once the wait below suspends the
        // fiber. The reset has to come first, or that wait would pass on the old signal.
        Scheduler::current()->schedule([&] { future.signal(); });
        future.wait();
        done.set_value();
    });
    EXPECT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(60)));
}

TEST(FutureTest, CallbackRunsInPlaceOrOnItsScheduler)
{
    int inPlace = 0;
    // Without a scheduler the callback runs inside signal(), so a plain int can be checked right
    // after.
    Future<Void> direct([&] { ++inPlace; });
    direct.signal();
    EXPECT_EQ(1, inPlace);

    WorkerPool pool(1, false);
    std::promise<Scheduler *> ranOn;
    Future<Void> scheduled([&] { ranOn.set_value(Scheduler::current()); }, &pool);
    scheduled.signal();
    EXPECT_EQ(&pool, ranOn.get_future().get());
}

TEST(FutureDeathTest, SecondWaiterEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Whichever fiber waits second ends the process; the sleep keeps the pool and future alive
    // until then.
    EXPECT_DEATH(
        {
            WorkerPool pool(2, false);
            Future<Void> future;
            pool.schedule([&] { future.wait(); });
            pool.schedule([&] { future.wait(); });
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        "");
}

namespace {
void countTo(Coroutine<int> &self, int n)
{
    for (int i = 1; i <= n; ++i)
        self.yield(i);
}
}  // namespace

TEST(CoroutineTest, YieldsValuesOneCallAtATime)
{
    Coroutine<int> coroutine(boost::bind(&countTo, boost::placeholders::_1, 3));
    EXPECT_EQ(Fiber::INIT, coroutine.state());
    EXPECT_EQ(1, coroutine.call());
    EXPECT_EQ(2, coroutine.call());
    EXPECT_EQ(3, coroutine.call());
    // The third call left the body suspended inside yield(3), so only a fourth call can let the
    // loop finish.
    EXPECT_EQ(Fiber::HOLD, coroutine.state());
    EXPECT_EQ(3, coroutine.call());  // the body ends; the last value stays
    EXPECT_EQ(Fiber::TERM, coroutine.state());
}

TEST(CoroutineTest, BodyExceptionComesOutOfCall)
{
    Coroutine<std::string> coroutine([](Coroutine<std::string> &self) {
        self.yield("one");
        throw std::out_of_range("body failed");
    });
    EXPECT_EQ("one", coroutine.call());
    EXPECT_THROW(coroutine.call(), std::out_of_range);
    EXPECT_EQ(Fiber::EXCEPT, coroutine.state());
}

TEST(CoroutineTest, DestroyingOrResettingASuspendedBodyUnwindsIt)
{
    struct Guard
    {
        // Counts through a pointer, so the result outlives the body's stack.
        int *unwound;
        ~Guard() { ++*unwound; }
    };
    int unwound = 0;
    bool sawAbort = false;
    auto body = [&](Coroutine<int> &self) {
        Guard guard{&unwound};
        try {
            self.yield(1);
        } catch (const OperationAbortedException &) {
            sawAbort = true;
            // Passing the abort on lets the unwinding continue out of the body.
            throw;
        }
    };
    {
        Coroutine<int> coroutine(body);
        EXPECT_EQ(1, coroutine.call());
        EXPECT_EQ(0, unwound);
    }
    EXPECT_EQ(1, unwound);
    EXPECT_TRUE(sawAbort);

    Coroutine<int> coroutine(body);
    coroutine.call();
    coroutine.reset();
    // One unwinding came from the destroyed coroutine above, the second from this reset.
    EXPECT_EQ(2, unwound);
    EXPECT_EQ(Fiber::INIT, coroutine.state());
    EXPECT_EQ(1, coroutine.call());  // starts from the beginning again
    // Replacing the body unwinds the suspended old one first, which makes three.
    coroutine.reset(boost::bind(&countTo, boost::placeholders::_1, 2));
    EXPECT_EQ(3, unwound);
    EXPECT_EQ(1, coroutine.call());
    EXPECT_EQ(2, coroutine.call());
}
