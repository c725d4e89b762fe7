/*
 * Tests cooperative fibers from creation to reuse: running, suspending, handing over to one
 * another, starting again on the same stack, and passing exceptions to whoever resumed them.
 * Control moves either through call() with yield(), or through yieldTo(), which returns the fiber
 * that handed control back. Functors record their steps in locals captured by reference, so the
 * order of switches can be checked afterwards. Fiber-local slots are tested against the fiber that
 * set them, also when it changes threads. Tests that depend on whether a thread is already a fiber
 * use a new thread, and the last one forces the fallbacks by hiding exports.
 */
#include "ostrel/fiber.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernel_util.h"
#include "ostrel/config.h"
#include "ostrel/dynamiclibrary.h"
#include "ostrel/exception.h"
#include "ostrel/statistics.h"
#include "platform/fiber.h"
#include "platform/module.h"
#include "platform/tls.h"
#include <unistd.h>

using namespace Ostrel;

namespace {

// A type of the tests' own, so catching it proves that the exception kept its class on the way out
// of a fiber.
struct FiberError : std::runtime_error
{
    FiberError(const std::string &what) : std::runtime_error(what) {}
};

// The const reference lets callers pass a temporary, which lives until the size has been read.
std::size_t stackOf(const Fiber::ptr &fiber)
{
    return fiber->stacksize();
}

}  // namespace

TEST(FiberTest, ThreadsOwnFiberIsMadeOnceAndRuns)
{
    // A new thread is needed, because the test thread may already have been turned into a fiber by
    // an earlier test.
    std::thread t([] {
        EXPECT_FALSE(platform::IsThreadAFiber());
        Fiber::ptr self = Fiber::current();
        ASSERT_TRUE(self);
        EXPECT_TRUE(platform::IsThreadAFiber());
        EXPECT_EQ(Fiber::EXEC, self->state());
        EXPECT_EQ(self, Fiber::current());
    });
    t.join();
}

TEST(FiberTest, ThreadAlreadyAFiberIsNotConvertedAgain)
{
    std::thread t([] {
        // Converted by hand first, so Fiber::current() has to take over the existing platform
        // fiber.
        void *platformFiber = platform::ConvertThreadToFiber(nullptr);
        ASSERT_NE(nullptr, platformFiber);
        {
            // The inner scope drops the local references to both fibers before the thread is
            // turned back below.
            Fiber::ptr self = Fiber::current();
            EXPECT_EQ(platformFiber, platform::GetCurrentFiber());
            // Running other fibers from it switches back to the same platform fiber.
            Fiber::ptr other(new Fiber([] {}));
            other->call();
            EXPECT_EQ(platformFiber, platform::GetCurrentFiber());
        }
        // The framework did not convert this thread, so it leaves turning it back to its owner.
        EXPECT_TRUE(platform::ConvertFiberToThread());
    });
    t.join();
}

TEST(FiberTest, CallRunsToTermination)
{
    int ran = 0;
    Fiber::ptr fiber(new Fiber([&] { ++ran; }));
    EXPECT_EQ(Fiber::INIT, fiber->state());
    fiber->call();
    EXPECT_EQ(1, ran);
    EXPECT_EQ(Fiber::TERM, fiber->state());
}

// Two yields split the functor into three parts, and a call runs one part: the states after the
// calls are HOLD, HOLD and TERM.
TEST(FiberTest, YieldingTwiceNeedsThreeCalls)
{
    std::vector<int> steps;
    Fiber::ptr fiber(new Fiber([&] {
        steps.push_back(1);
        Fiber::yield();
        steps.push_back(2);
        Fiber::yield();
        steps.push_back(3);
    }));
    fiber->call();
    EXPECT_EQ(Fiber::HOLD, fiber->state());
    EXPECT_EQ(std::vector<int>{1}, steps);
    fiber->call();
    EXPECT_EQ(Fiber::HOLD, fiber->state());
    fiber->call();
    EXPECT_EQ(Fiber::TERM, fiber->state());
    // The extra parentheses keep the macro from splitting its argument at the commas of the list.
    EXPECT_EQ((std::vector<int>{1, 2, 3}), steps);
}

TEST(FiberTest, CurrentInsideAFiberIsThatFiber)
{
    // Fetched before the call, so the last check can show that control came back to the same
    // fiber.
    Fiber::ptr outer = Fiber::current();
    Fiber::ptr seen;
    Fiber::ptr fiber(new Fiber([&] { seen = Fiber::current(); }));
    fiber->call();
    EXPECT_EQ(fiber, seen);
    EXPECT_EQ(outer, Fiber::current());
}

TEST(FiberTest, ExceptionComesOutOfCallAndResetReusesTheStack)
{
    Fiber::ptr fiber(new Fiber([] { throw FiberError("boom"); }));
    void *before = nullptr;
    try {
        fiber->call();
        FAIL() << "no exception";
    } catch (const FiberError &e) {
        // The exact type survives the trip between stacks.
        EXPECT_STREQ("boom", e.what());
    }
    EXPECT_EQ(Fiber::EXCEPT, fiber->state());
    // Counted after the run that threw, so the later comparison covers the reset and the run that
    // follows it.
    unsigned int stacksBefore = statisticsCount("fiber.allocstack");
    int ran = 0;
    // A fiber that ended with an exception can be reset like one that ended normally, and goes
    // back to INIT.
    fiber->reset([&] {
        // Remembers the platform fiber of this run; the functor of the next reset compares its own
        // with it.
        before = platform::GetCurrentFiber();
        ++ran;
    });
    EXPECT_EQ(Fiber::INIT, fiber->state());
    fiber->call();
    EXPECT_EQ(1, ran);
    EXPECT_EQ(Fiber::TERM, fiber->state());
    // No new stack was made for the reset fiber.
    EXPECT_EQ(stacksBefore, statisticsCount("fiber.allocstack"));
    fiber->reset([&] {
        EXPECT_EQ(before, platform::GetCurrentFiber());
        ++ran;
    });
    fiber->call();
    EXPECT_EQ(2, ran);
}

TEST(FiberTest, FrameworkExceptionKeepsItsClassAndInformation)
{
    Fiber::ptr fiber(new Fiber([] { throwNativeException(platform::ERROR_ACCESS_DENIED); }));
    try {
        fiber->call();
        FAIL() << "no exception";
    } catch (const AccessDeniedException &e) {
        // The class alone is not enough: the error code attached inside the fiber must arrive with
        // it.
        const platform::DWORD *code = boost::get_error_info<errinfo_lasterror>(e);
        ASSERT_NE(nullptr, code);
        EXPECT_EQ(platform::ERROR_ACCESS_DENIED, *code);
    }
}

TEST(FiberTest, EmptyFunctorRaisesBadFunctionCall)
{
    // Construction accepts an empty functor; the error appears only when the fiber is run.
    Fiber::ptr fiber(new Fiber(boost::function<void()>()));
    EXPECT_THROW(fiber->call(), boost::bad_function_call);
    EXPECT_EQ(Fiber::EXCEPT, fiber->state());
}

TEST(FiberTest, InjectBeforeStartRaisesBeforeTheFunctor)
{
    bool ran = false;
    Fiber::ptr fiber(new Fiber([&] { ran = true; }));
    // copy_exception makes the pointer without throwing, so nothing is raised on this stack before
    // the fiber raises it.
    boost::exception_ptr ex = boost::copy_exception(FiberError("injected"));
    // The fiber has not started, so it has no yield at which to raise. The exception ends it
    // before the functor begins and comes out of inject().
    EXPECT_THROW(fiber->inject(ex), FiberError);
    EXPECT_FALSE(ran);
    EXPECT_EQ(Fiber::EXCEPT, fiber->state());
}

TEST(FiberTest, InjectIntoSuspendedFiberRaisesWhereItYielded)
{
    std::string caught;
    int yields = 0;
    Fiber::ptr fiber(new Fiber([&] {
        try {
            // The first call() stops here, and inject() resumes it by raising the exception at
            // this point. As it is caught, it does not leave the fiber.
            Fiber::yield();
        } catch (const FiberError &e) {
            caught = e.what();
        }
        // The injected exception is raised once only: later yields come back normally.
        Fiber::yield();
        ++yields;
        Fiber::yield();
        ++yields;
    }));
    fiber->call();
    // Runs the fiber as far as its second yield, so yields is still 0 when this returns; the two
    // calls below raise it to 1 and then 2.
    fiber->inject(boost::copy_exception(FiberError("wake")));
    EXPECT_EQ("wake", caught);
    EXPECT_EQ(Fiber::HOLD, fiber->state());
    fiber->call();
    EXPECT_EQ(1, yields);
    fiber->call();
    EXPECT_EQ(2, yields);
    EXPECT_EQ(Fiber::TERM, fiber->state());
}

TEST(FiberTest, YieldToWithCallerOnTerminateReturnsTheEndedFiber)
{
    Fiber::ptr me = Fiber::current();
    Fiber::ptr fiber(new Fiber([] {}));
    // With the default argument control comes back here when the fiber ends, and the return value
    // is the fiber that handed it over.
    Fiber::ptr back = fiber->yieldTo();
    EXPECT_EQ(fiber, back);
    EXPECT_EQ(Fiber::TERM, fiber->state());
    EXPECT_EQ(me, Fiber::current());
    EXPECT_EQ(Fiber::EXEC, me->state());
}

TEST(FiberTest, YieldToRethrowsTheEndedFibersException)
{
    Fiber::ptr fiber(new Fiber([] { throw FiberError("ended"); }));
    // The exception comes out of yieldTo(), because that is where the waiting fiber resumes.
    EXPECT_THROW(fiber->yieldTo(), FiberError);
    EXPECT_EQ(Fiber::EXCEPT, fiber->state());
}

TEST(FiberTest, YieldToBackAndForth)
{
    Fiber::ptr main = Fiber::current();
    std::vector<int> order;
    // The first yieldTo() runs the functor up to its hand-over and gives 1, the test adds 2, and
    // the second yieldTo() resumes the functor, which adds 3 and ends.
    Fiber::ptr fiber(new Fiber([&] {
        order.push_back(1);
        Fiber::ptr from = main->yieldTo(false);  // back to the test; it returns here later
        order.push_back(3);
        EXPECT_EQ(main, from);
    }));
    Fiber::ptr from = fiber->yieldTo();
    order.push_back(2);
    // The fiber handed over and is suspended; the test fiber regains control.
    EXPECT_EQ(fiber, from);
    EXPECT_EQ(Fiber::HOLD, fiber->state());
    from = fiber->yieldTo();
    EXPECT_EQ(fiber, from);
    EXPECT_EQ(Fiber::TERM, fiber->state());
    EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
}

TEST(FiberTest, ResetAfterEndingThroughYieldToRunsAgain)
{
    // Each run adds its own power of ten, so the total tells which ones took place: 1 + 10 + 100 +
    // 1000 = 1111, with nothing from the run that throws.
    int runs = 0;
    Fiber::ptr fiber(new Fiber([&] { ++runs; }));
    fiber->yieldTo();
    EXPECT_EQ(Fiber::TERM, fiber->state());
    fiber->reset([&] { runs += 10; });
    fiber->yieldTo();
    EXPECT_EQ(11, runs);
    // Switches from yieldTo() to call(): how the last run was started must not bind the next one.
    fiber->reset([&] { runs += 100; });
    fiber->call();
    EXPECT_EQ(111, runs);
    fiber->reset([] { throw FiberError("third"); });
    EXPECT_THROW(fiber->yieldTo(), FiberError);
    fiber->reset([&] { runs += 1000; });
    fiber->call();
    EXPECT_EQ(1111, runs);
}

TEST(FiberTest, NestedCallsReturnToTheirCallers)
{
    std::vector<std::string> order;
    Fiber::ptr inner(new Fiber([&] {
        order.push_back("inner");
        // Goes back to outer, which made the call, and not to the test.
        Fiber::yield();
        order.push_back("inner again");
    }));
    Fiber::ptr outer(new Fiber([&] {
        order.push_back("outer");
        inner->call();
        order.push_back("outer after inner");
        Fiber::yield();
        inner->call();
    }));
    // Records "outer", "inner" and "outer after inner", leaving both fibers on HOLD. The second
    // call resumes outer, which then resumes inner to its end.
    outer->call();
    EXPECT_EQ(Fiber::HOLD, outer->state());
    EXPECT_EQ(Fiber::HOLD, inner->state());
    outer->call();
    EXPECT_EQ(Fiber::TERM, outer->state());
    EXPECT_EQ(Fiber::TERM, inner->state());
    EXPECT_EQ((std::vector<std::string>{"outer", "inner", "outer after inner", "inner again"}),
              order);
}

TEST(FiberTest, LiveCountAndMaximum)
{
    // Other fibers may be alive already, the thread's own among them, so the count is compared
    // with this starting value.
    unsigned int before = Fiber::liveCount();
    {
        std::vector<Fiber::ptr> fibers;
        for (int i = 0; i < 5; ++i)
            fibers.push_back(Fiber::ptr(new Fiber([] {})));
        EXPECT_EQ(before + 5, Fiber::liveCount());
        // A maximum may have been set higher by earlier tests, hence at least and not exactly.
        EXPECT_GE(statisticsValue("fiber.max"), before + 5);
    }
    // The vector held the only references, so its end destroyed the five fibers.
    EXPECT_EQ(before, Fiber::liveCount());
}

TEST(FiberTest, StackSizeFromArgumentAndDefaultVariable)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(0u, stackOf(Fiber::ptr(new Fiber([] {}))));
    // An explicit size is rounded up to whole pages: with pages of 4096 bytes, 4097 becomes 8192.
    EXPECT_EQ(2 * page, stackOf(Fiber::ptr(new Fiber([] {}, page + 1))));
    {
        // The override lasts for this block, so the fiber has to be constructed inside it to pick
        // up the value.
        ScopedConfigVarOverride big("fiber.defaultstacksize", "65536");
        Fiber::ptr fiber(new Fiber([] {}));
        EXPECT_EQ(65536u, stackOf(fiber));
        const void *top = nullptr;
        std::size_t size = 0;
        bool checked = false;
        // The bounds are read from inside the fiber, where GetCurrentFiber() names it. Resetting
        // replaces the functor but keeps the stack of 65536 bytes.
        fiber->reset([&] {
            platform::fiberStackBounds(platform::GetCurrentFiber(), &top, &size);
            checked = true;
        });
        fiber->call();
        EXPECT_TRUE(checked);
        EXPECT_EQ(65536u, size);
    }
    // 0: the process default reservation.
    Fiber::ptr fiber(new Fiber([] {}));
    std::size_t size = 0;
    fiber->reset([&] { platform::fiberStackBounds(platform::GetCurrentFiber(), nullptr, &size); });
    fiber->call();
    EXPECT_EQ(platform::DEFAULT_FIBER_STACK_RESERVE, size);
}

TEST(FiberTest, AllocationAndFreeingAreTimed)
{
    unsigned int allocs = statisticsCount("fiber.allocstack");
    unsigned int frees = statisticsCount("fiber.freestack");
    {
        // The only reference ends with the block, so one allocation and one freeing fall between
        // the two readings.
        Fiber::ptr fiber(new Fiber([] {}));
    }
    EXPECT_EQ(allocs + 1, statisticsCount("fiber.allocstack"));
    EXPECT_EQ(frees + 1, statisticsCount("fiber.freestack"));
}

TEST(FiberTest, EmulatedFiberLocalSlots)
{
    // Other modules (logging) already hold slots: work relative to the table as it is.
    std::uint64_t a = Fiber::flsAlloc();
    std::uint64_t b = Fiber::flsAlloc();
    std::uint64_t c = Fiber::flsAlloc();
    // Consecutive numbers need a table without holes below a, because a freed slot is handed out
    // before the table grows.
    EXPECT_EQ(a + 1, b);
    EXPECT_EQ(b + 1, c);
    EXPECT_EQ(c + 1, Fiber::flsSlotsInUse().size());
    Fiber::flsFree(b);
    // Freeing a slot in the middle leaves a hole and keeps the table's size; the next allocation
    // fills that hole.
    EXPECT_FALSE(Fiber::flsSlotsInUse()[b]);
    EXPECT_EQ(b, Fiber::flsAlloc());
    Fiber::flsFree(c);  // the last slot: the table shrinks
    EXPECT_EQ(c, Fiber::flsSlotsInUse().size());
    EXPECT_EQ(c, Fiber::flsAlloc());

    EXPECT_EQ(0, Fiber::flsGet(c + 50));  // beyond every array
    EXPECT_EQ(0, Fiber::flsGet(a));  // never set
    Fiber::flsSet(a, -42);
    EXPECT_EQ(-42, Fiber::flsGet(a));
    // Another fiber on this thread has its own value.
    std::intptr_t inside = 1;
    // The first call reads 0, stores 7 and yields, while the test's own fiber keeps -42. The
    // second call finds the 7 again.
    Fiber::ptr fiber(new Fiber([&] {
        inside = Fiber::flsGet(a);
        Fiber::flsSet(a, 7);
        Fiber::yield();
        inside = Fiber::flsGet(a);
    }));
    fiber->call();
    EXPECT_EQ(0, inside);
    EXPECT_EQ(-42, Fiber::flsGet(a));
    fiber->call();
    EXPECT_EQ(7, inside);
    // Values stay across reset.
    fiber->reset([&] { inside = Fiber::flsGet(a); });
    fiber->call();
    EXPECT_EQ(7, inside);
    // The slot table is shared beyond this test, so the slots are given back to leave it as it was
    // found.
    Fiber::flsFree(a);
    Fiber::flsFree(b);
    Fiber::flsFree(c);
}

// A slot freed and handed out again starts at zero everywhere, also in fibers that set a value
// under its earlier allocation and are still alive.
TEST(FiberTest, FreedFiberLocalSlotReadsZeroWhenHandedOutAgain)
{
    std::uint64_t key = Fiber::flsAlloc();
    Fiber::flsSet(key, 5);
    // Starts at -1, so that a 0 seen later must have been read by the fiber.
    std::intptr_t inside = -1;
    Fiber::ptr fiber(new Fiber([&] {
        Fiber::flsSet(key, 9);
        Fiber::yield();
        inside = Fiber::flsGet(key);
        Fiber::flsSet(key, 11);
        Fiber::yield();
        inside = Fiber::flsGet(key);
    }));
    fiber->call();
    // Freed while the suspended fiber still holds 9 for it. After the slot is handed out again,
    // that fiber has to read 0 and not the old 9.
    Fiber::flsFree(key);
    ASSERT_EQ(key, Fiber::flsAlloc());  // the lowest free slot comes back
    EXPECT_EQ(0, Fiber::flsGet(key));
    fiber->call();
    EXPECT_EQ(0, inside);
    // Values set under the new allocation are read as usual.
    fiber->call();
    EXPECT_EQ(11, inside);
    Fiber::flsSet(key, 3);
    EXPECT_EQ(3, Fiber::flsGet(key));
    Fiber::flsFree(key);
}

TEST(FiberTest, FiberLocalValuesFollowTheFiberAcrossThreads)
{
    std::uint64_t key = Fiber::flsAlloc();
    std::intptr_t seen = 0;
    Fiber::ptr fiber(new Fiber([&] {
        Fiber::flsSet(key, 99);
        Fiber::yield();
        seen = Fiber::flsGet(key);
    }));
    std::thread first([&] { fiber->call(); });
    // Joining before the second thread starts ensures that the fiber has yielded and that only one
    // thread at a time touches it.
    first.join();
    std::thread second([&] {
        // The second thread's own fiber has no value for the key; 99 belongs to the fiber that set
        // it, not to a thread.
        EXPECT_EQ(0, Fiber::flsGet(key));
        fiber->call();
    });
    second.join();
    EXPECT_EQ(99, seen);
    Fiber::flsFree(key);
}

TEST(FiberTest, ACalledFiberContinuesOnASecondThreadWhileTheFirstRunsOn)
{
    // The fiber yields on one thread, is called from a second while the first thread lives on,
    // and then from the first again. Inside it, and on each thread after each round, the current
    // fiber (the framework's and the platform's) is the one running there: nothing one thread
    // knew of it may be used on the other.
    Fiber *raw = nullptr;
    // Thread ids through the platform's out-of-line call: pthread_self is declared constant, and
    // the compiler may reuse its value across the yields.
    std::vector<platform::DWORD> ranOn;
    std::vector<bool> currentInside;
    std::vector<void *> platformInside;
    Fiber::ptr fiber(new Fiber([&] {
        for (int round = 0; round < 3; ++round) {
            ranOn.push_back(platform::GetCurrentThreadId());
            currentInside.push_back(Fiber::current().get() == raw);
            platformInside.push_back(platform::GetCurrentFiber());
            if (round < 2)
                Fiber::yield();
        }
    }));
    // Must be set before the first call, as the functor compares Fiber::current() with it.
    raw = fiber.get();
    std::mutex m;
    std::condition_variable cv;
    // Tells whose turn it is: 1 once the first thread's round is done, 2 once the second's is. It
    // is read and written with m held.
    int step = 0;
    // Per thread: after its first round, (first thread only) while the other ran it, after its
    // last round.
    std::vector<bool> firstOwn, secondOwn;
    // Checks that the framework and the platform both name the calling thread's own fiber as the
    // current one.
    auto own = [](const Fiber::ptr &self, void *platformSelf) {
        return Fiber::current() == self && platform::GetCurrentFiber() == platformSelf;
    };
    std::thread first([&] {
        // Has to come before GetCurrentFiber(), because it makes the thread a fiber if it is not
        // one yet.
        Fiber::ptr self = Fiber::current();
        void *platformSelf = platform::GetCurrentFiber();
        fiber->call();
        firstOwn.push_back(own(self, platformSelf));
        std::unique_lock<std::mutex> l(m);
        step = 1;
        cv.notify_all();
        // Waiting releases m so the second thread can proceed, and the predicate covers both
        // spurious wake-ups and a step already reached.
        cv.wait(l, [&] { return step == 2; });
        firstOwn.push_back(own(self, platformSelf));
        l.unlock();
        // The second thread sets step to 2 only after its own call has returned, so the fiber is
        // suspended again and may be resumed.
        fiber->call();
        firstOwn.push_back(own(self, platformSelf));
    });
    std::thread second([&] {
        {
            std::unique_lock<std::mutex> l(m);
            // The fiber must have yielded on the first thread before this one calls it, as it
            // cannot run on two threads at once.
            cv.wait(l, [&] { return step == 1; });
        }
        Fiber::ptr self = Fiber::current();
        void *platformSelf = platform::GetCurrentFiber();
        fiber->call();
        secondOwn.push_back(own(self, platformSelf));
        std::lock_guard<std::mutex> l(m);
        step = 2;
        cv.notify_all();
    });
    first.join();
    second.join();
    EXPECT_EQ(Fiber::TERM, fiber->state());
    ASSERT_EQ(3u, ranOn.size());
    // The rounds ran on the first thread, the second, and the first again, so the outer two ids
    // agree and the middle one differs.
    EXPECT_NE(ranOn[0], ranOn[1]);
    EXPECT_EQ(ranOn[0], ranOn[2]);
    EXPECT_EQ((std::vector<bool>{true, true, true}), currentInside);
    ASSERT_EQ(3u, platformInside.size());
    EXPECT_NE(nullptr, platformInside[0]);
    EXPECT_EQ(platformInside[0], platformInside[1]);
    EXPECT_EQ(platformInside[0], platformInside[2]);
    EXPECT_EQ((std::vector<bool>{true, true, true}), firstOwn);
    EXPECT_EQ((std::vector<bool>{true}), secondOwn);
}

TEST(FiberTest, TlsReadKeepsTheLastError)
{
    platform::SetLastError(platform::ERROR_ACCESS_DENIED);
    Fiber::current();
    Fiber::flsGet(0);
    ThreadLocalStorageBase<int *> slot;
    int value = 3;
    slot = &value;
    // Set right before the read, because on Windows a successful TlsGetValue clears the last
    // error; get() has to leave this code in place.
    platform::SetLastError(platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(&value, slot.get());
    EXPECT_EQ(platform::ERROR_FILE_NOT_FOUND, platform::GetLastError());
}

TEST(FiberRuntimeLinkingTest, FiberEntriesBindToThePlatformAndFallBackWhenMissing)
{
    // Present on this platform.
    pCreateFiberEx.reset();
    EXPECT_FALSE(pCreateFiberEx.usesFallback());
    pIsThreadAFiber.reset();
    EXPECT_FALSE(pIsThreadAFiber.usesFallback());
    pConvertFiberToThread.reset();
    EXPECT_FALSE(pConvertFiberToThread.usesFallback());
    // Fiber-local storage is not exported: its fallbacks answer "not implemented".
    pFlsAlloc.reset();
    EXPECT_EQ(platform::FLS_OUT_OF_INDEXES, pFlsAlloc(nullptr));
    EXPECT_EQ(platform::ERROR_CALL_NOT_IMPLEMENTED, platform::GetLastError());
    EXPECT_TRUE(pFlsAlloc.usesFallback());
    // Each fallback answers with the failure value of its own function, whether false, null or an
    // invalid index, and sets the same last error.
    EXPECT_FALSE(pFlsFree(0));
    EXPECT_EQ(platform::ERROR_CALL_NOT_IMPLEMENTED, platform::GetLastError());
    EXPECT_EQ(nullptr, pFlsGetValue(0));
    EXPECT_EQ(platform::ERROR_CALL_NOT_IMPLEMENTED, platform::GetLastError());
    EXPECT_FALSE(pFlsSetValue(0, nullptr));
    EXPECT_EQ(platform::ERROR_CALL_NOT_IMPLEMENTED, platform::GetLastError());

    // Forced fallbacks.
    platform::setExportHidden("kernel32.dll", "CreateFiberEx", true);
    platform::setExportHidden("kernel32.dll", "IsThreadAFiber", true);
    platform::setExportHidden("kernel32.dll", "ConvertFiberToThread", true);
    // An entry keeps its binding until it is reset, so hiding the exports would not affect the
    // entries bound above.
    pCreateFiberEx.reset();
    pIsThreadAFiber.reset();
    pConvertFiberToThread.reset();
    {
        // CreateFiber with the commit size: the reservation is dropped, the default is used.
        void *f = pCreateFiberEx(
            0, 65536, 0, [](void *) {}, nullptr);
        ASSERT_NE(nullptr, f);
        EXPECT_TRUE(pCreateFiberEx.usesFallback());
        std::size_t size = 0;
        platform::fiberStackBounds(f, nullptr, &size);
        EXPECT_EQ(platform::DEFAULT_FIBER_STACK_RESERVE, size);
        // Deleted by hand, since no Fiber object owns it; its function was never run.
        platform::DeleteFiber(f);
        // A Fiber made through the fallback still runs.
        int ran = 0;
        Fiber::ptr fiber(new Fiber([&] { ++ran; }, 65536));
        fiber->call();
        EXPECT_EQ(1, ran);
    }
    std::thread t([] {
        // The new thread is not yet a fiber, so the fallback's answer can be seen to change once
        // Fiber::current() has converted it.
        EXPECT_FALSE(pIsThreadAFiber());
        EXPECT_TRUE(pIsThreadAFiber.usesFallback());
        Fiber::current();
        EXPECT_TRUE(pIsThreadAFiber());
        EXPECT_FALSE(pConvertFiberToThread());
        EXPECT_EQ(platform::ERROR_CALL_NOT_IMPLEMENTED, platform::GetLastError());
        // Let this thread's own fiber turn the thread back when the thread ends.
        platform::setExportHidden("kernel32.dll", "ConvertFiberToThread", false);
        // Has to happen inside the thread: after the join its fiber would already have met the
        // fallback, which cannot turn the thread back.
        pConvertFiberToThread.reset();
    });
    t.join();
    platform::setExportHidden("kernel32.dll", "CreateFiberEx", false);
    platform::setExportHidden("kernel32.dll", "IsThreadAFiber", false);
    platform::setExportHidden("kernel32.dll", "ConvertFiberToThread", false);
    // Reset only once the exports are visible again, so later tests bind to the real functions and
    // not to the fallbacks.
    pCreateFiberEx.reset();
    pIsThreadAFiber.reset();
    pConvertFiberToThread.reset();
}
