#include "platform/fiber.h"
#include "platform/tls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform;

namespace {

// Converts the calling thread for the duration of a test and turns it back afterwards.
struct ThreadFiber
{
    LPVOID fiber;
    ThreadFiber() : fiber(ConvertThreadToFiber(nullptr)) {}
    ~ThreadFiber()
    {
        if (fiber)
            ConvertFiberToThread();
    }
};

std::size_t pageSize()
{
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Whether the page holding addr is mapped at all (mincore fails with ENOMEM on unmapped memory).
bool isMapped(const void *addr)
{
    unsigned char vec;
    void *page = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(addr) & ~(pageSize() - 1));
    return mincore(page, pageSize(), &vec) == 0 || errno != ENOMEM;
}

bool isResident(const void *addr)
{
    unsigned char vec = 0;
    void *page = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(addr) & ~(pageSize() - 1));
    return mincore(page, pageSize(), &vec) == 0 && (vec & 1);
}

// A ping-pong partner: each time it runs it appends to a log and switches back to `back`.
struct PingPong
{
    LPVOID back = nullptr;
    std::vector<int> log;
    int rounds = 0;
};

void pingPongMain(LPVOID p)
{
    PingPong *pp = static_cast<PingPong *>(p);
    for (int i = 0;; ++i) {
        pp->log.push_back(i);
        ++pp->rounds;
        SwitchToFiber(pp->back);
    }
}

}  // namespace

TEST(PlatformFiberTest, ConvertingTheThreadMakesItAFiberOnce)
{
    EXPECT_FALSE(IsThreadAFiber());
    EXPECT_EQ(nullptr, GetCurrentFiber());
    int marker = 0;
    LPVOID self = ConvertThreadToFiber(&marker);
    ASSERT_NE(nullptr, self);
    EXPECT_TRUE(IsThreadAFiber());
    EXPECT_EQ(self, GetCurrentFiber());
    EXPECT_EQ(&marker, GetFiberData());

    SetLastError(0);
    EXPECT_EQ(nullptr, ConvertThreadToFiber(nullptr));
    EXPECT_EQ(ERROR_ALREADY_FIBER, GetLastError());
    EXPECT_EQ(self, GetCurrentFiber());

    EXPECT_TRUE(ConvertFiberToThread());
    EXPECT_FALSE(IsThreadAFiber());
    EXPECT_EQ(nullptr, GetCurrentFiber());
    EXPECT_FALSE(ConvertFiberToThread());
    EXPECT_EQ(ERROR_ALREADY_THREAD, GetLastError());
}

TEST(PlatformFiberTest, SwitchingRunsTheStartRoutineAndContinuesWhereItStopped)
{
    ThreadFiber main;
    PingPong pp;
    pp.back = main.fiber;
    LPVOID fiber = CreateFiberEx(0, 0, 0, &pingPongMain, &pp);
    ASSERT_NE(nullptr, fiber);
    EXPECT_TRUE(pp.log.empty());  // creating does not start it
    for (int i = 0; i < 5; ++i) {
        SwitchToFiber(fiber);
        EXPECT_EQ(main.fiber, GetCurrentFiber());
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), pp.log);
    DeleteFiber(fiber);
}

TEST(PlatformFiberTest, GetCurrentFiberAndDataInsideAFiber)
{
    ThreadFiber main;
    struct Seen
    {
        LPVOID back;
        LPVOID current = nullptr;
        LPVOID data = nullptr;
        BOOL isFiber = 0;
    } seen{main.fiber};
    LPVOID fiber = CreateFiber(
        0,
        [](LPVOID p) {
            Seen *s = static_cast<Seen *>(p);
            s->current = GetCurrentFiber();
            s->data = GetFiberData();
            s->isFiber = IsThreadAFiber();
            // Converting a thread that runs a fiber is refused.
            if (ConvertThreadToFiber(nullptr) == nullptr && GetLastError() == ERROR_ALREADY_FIBER)
                s->isFiber = 2;
            // A fiber that was not made by converting the thread cannot be turned back into it.
            if (!ConvertFiberToThread() && GetLastError() == ERROR_INVALID_PARAMETER)
                s->isFiber += 10;
            for (;;)
                SwitchToFiber(s->back);
        },
        &seen);
    ASSERT_NE(nullptr, fiber);
    SwitchToFiber(fiber);
    EXPECT_EQ(fiber, seen.current);
    EXPECT_EQ(&seen, seen.data);
    EXPECT_EQ(12, seen.isFiber);
    DeleteFiber(fiber);
}

TEST(PlatformFiberTest, StackReservationIsRoundedToPagesWithDefault)
{
    ThreadFiber main;
    const std::size_t page = pageSize();
    struct Case
    {
        std::size_t commit, reserve, expected;
    } cases[] = {
        {0, 0, DEFAULT_FIBER_STACK_RESERVE},        {0, 65536, 65536},
        {0, 5000, (5000 + page - 1) / page * page}, {0, 1, page},
        {4096, 0, DEFAULT_FIBER_STACK_RESERVE},  // commit inside the default
        {3 * 1024 * 1024, 65536, 3 * 1024 * 1024},  // commit above the reservation
    };
    for (const Case &c : cases) {
        LPVOID fiber = CreateFiberEx(c.commit, c.reserve, 0, &pingPongMain, nullptr);
        ASSERT_NE(nullptr, fiber);
        std::size_t size = 0;
        const void *top = nullptr;
        fiberStackBounds(fiber, &top, &size);
        EXPECT_EQ(c.expected, size) << "commit " << c.commit << " reserve " << c.reserve;
        // The whole usable stack is mapped, the guard page below it too (but inaccessible).
        EXPECT_TRUE(isMapped(static_cast<const char *>(top) - 1));
        EXPECT_TRUE(isMapped(static_cast<const char *>(top) - size));
        DeleteFiber(fiber);
    }
}

TEST(PlatformFiberTest, StackCostsMemoryOnlyWhereTouched)
{
    ThreadFiber main;
    PingPong pp;
    pp.back = main.fiber;
    LPVOID fiber = CreateFiberEx(0, 8 * 1024 * 1024, 0, &pingPongMain, &pp);
    ASSERT_NE(nullptr, fiber);
    SwitchToFiber(fiber);
    const void *top = nullptr;
    std::size_t size = 0;
    fiberStackBounds(fiber, &top, &size);
    // The top of the stack has been used, the far end never was.
    EXPECT_TRUE(isResident(static_cast<const char *>(top) - 64));
    EXPECT_FALSE(isResident(static_cast<const char *>(top) - size));
    EXPECT_FALSE(isResident(static_cast<const char *>(top) - size / 2));
    DeleteFiber(fiber);
}

TEST(PlatformFiberTest, DeleteFiberUnmapsAStackLargerThanTheDefault)
{
    ThreadFiber main;
    PingPong pp;
    pp.back = main.fiber;
    LPVOID fiber = CreateFiberEx(0, 2 * DEFAULT_FIBER_STACK_RESERVE, 0, &pingPongMain, &pp);
    ASSERT_NE(nullptr, fiber);
    SwitchToFiber(fiber);  // now suspended in the middle of its routine
    const void *top = nullptr;
    std::size_t size = 0;
    fiberStackBounds(fiber, &top, &size);
    const char *low = static_cast<const char *>(top) - size;
    ASSERT_TRUE(isMapped(low));
    DeleteFiber(fiber);
    EXPECT_FALSE(isMapped(static_cast<const char *>(top) - 1));
    EXPECT_FALSE(isMapped(low));
}

// Stacks of deleted fibers go to the next fibers of their size, the last deleted first; the
// cache keeps a bounded number and unmaps the one it kept longest when it is full.
TEST(PlatformFiberTest, DeletedStacksAreKeptForTheNextFiberOfTheirSize)
{
    ThreadFiber main;
    const std::size_t capacity = fiberStackCacheCapacity();
    const std::size_t reserve = 72 * 1024;  // a size no other test uses
    const std::size_t overflow = 3;
    std::vector<PingPong> partners(capacity + overflow);
    std::vector<LPVOID> fibers;
    std::vector<const char *> tops;
    for (PingPong &pp : partners) {
        pp.back = main.fiber;
        LPVOID fiber = CreateFiberEx(0, reserve, 0, &pingPongMain, &pp);
        ASSERT_NE(nullptr, fiber);
        SwitchToFiber(fiber);  // suspended in the middle of its routine
        const void *top = nullptr;
        fiberStackBounds(fiber, &top, nullptr);
        fibers.push_back(fiber);
        tops.push_back(static_cast<const char *>(top));
    }
    for (LPVOID fiber : fibers)
        DeleteFiber(fiber);
    for (std::size_t i = 0; i < tops.size(); ++i) {
        // Kept stacks stay mapped with their guard page; the oldest ones were unmapped.
        bool kept = i >= overflow;
        EXPECT_EQ(kept, isMapped(tops[i] - 1)) << "stack " << i << " of " << tops.size();
        EXPECT_EQ(kept, isMapped(tops[i] - reserve - 1)) << "guard " << i;
    }

    // A fiber of another size never gets one of the kept ones (the system may place its new
    // stack where an unmapped one was).
    const std::vector<const char *> kept(capacity > 0 ? tops.begin() + overflow : tops.end(),
                                         tops.end());
    PingPong other;
    other.back = main.fiber;
    LPVOID otherFiber = CreateFiberEx(0, reserve + 8192, 0, &pingPongMain, &other);
    ASSERT_NE(nullptr, otherFiber);
    const void *otherTop = nullptr;
    fiberStackBounds(otherFiber, &otherTop, nullptr);
    EXPECT_EQ(kept.end(), std::find(kept.begin(), kept.end(), otherTop));

    // The next fiber of the same size runs on the stack deleted last, and uses all of it.
    struct Deep
    {
        LPVOID back;
        unsigned sum = 0;
    } deep{main.fiber};
    LPVOID again = CreateFiberEx(
        0, reserve, 0,
        [](LPVOID p) {
            Deep *d = static_cast<Deep *>(p);
            volatile char block[48 * 1024];
            for (std::size_t i = 0; i < sizeof(block); i += 64)
                block[i] = 1;
            for (std::size_t i = 0; i < sizeof(block); i += 64)
                d->sum += static_cast<unsigned char>(block[i]);
            for (;;)
                SwitchToFiber(d->back);
        },
        &deep);
    ASSERT_NE(nullptr, again);
    const void *againTop = nullptr;
    std::size_t againSize = 0;
    fiberStackBounds(again, &againTop, &againSize);
    EXPECT_EQ(reserve, againSize);
    if (capacity > 0) {
        EXPECT_EQ(tops.back(), againTop);
    }
    SwitchToFiber(again);
    EXPECT_EQ(48u * 1024 / 64, deep.sum);
    DeleteFiber(again);
    DeleteFiber(otherFiber);
}

TEST(PlatformFiberTest, StacksFreedMidCallAreCleanWhenReused)
{
    // Fibers deleted while suspended deep in a call never unwind; new fibers that get the same
    // addresses must still be able to use every byte of their stacks.
    ThreadFiber main;
    struct Deep
    {
        LPVOID back;
        unsigned sum = 0;
    };
    for (int round = 0; round < 30; ++round) {
        Deep deep{main.fiber};
        LPVOID fiber = CreateFiberEx(
            0, 128 * 1024, 0,
            [](LPVOID p) {
                Deep *d = static_cast<Deep *>(p);
                volatile char block[64 * 1024];
                for (std::size_t i = 0; i < sizeof(block); i += 64)
                    block[i] = static_cast<char>(i);
                for (std::size_t i = 0; i < sizeof(block); i += 64)
                    d->sum += static_cast<unsigned char>(block[i]);
                for (;;)
                    SwitchToFiber(d->back);  // suspended with the block still live
            },
            &deep);
        ASSERT_NE(nullptr, fiber);
        SwitchToFiber(fiber);
        EXPECT_NE(0u, deep.sum);
        DeleteFiber(fiber);
    }
}

TEST(PlatformFiberTest, DeepUseOfASmallStackWorks)
{
    ThreadFiber main;
    struct Deep
    {
        LPVOID back;
        std::size_t sum = 0;
    } deep{main.fiber};
    LPVOID fiber = CreateFiberEx(
        0, 256 * 1024, 0,
        [](LPVOID p) {
            Deep *d = static_cast<Deep *>(p);
            volatile char block[192 * 1024];
            for (std::size_t i = 0; i < sizeof(block); i += 512)
                block[i] = static_cast<char>(i >> 9);
            for (std::size_t i = 0; i < sizeof(block); i += 512)
                d->sum += static_cast<unsigned char>(block[i]);
            for (;;)
                SwitchToFiber(d->back);
        },
        &deep);
    ASSERT_NE(nullptr, fiber);
    SwitchToFiber(fiber);
    std::size_t expected = 0;
    for (std::size_t i = 0; i < 192 * 1024; i += 512)
        expected += static_cast<unsigned char>(static_cast<char>(i >> 9));
    EXPECT_EQ(expected, deep.sum);
    DeleteFiber(fiber);
}

// Running off the end of a fiber's stack must fault on the guard page instead of silently writing
// into the memory below it. Under the sanitizers their own handler reports the fault and ends the
// program, which is the same death.
// A kept stack gives back what its fiber touched below its top part, and keeps the top.
TEST(PlatformFiberTest, AKeptStackGivesBackItsDeepPages)
{
    ThreadFiber main;
    struct Deep
    {
        LPVOID back;
        unsigned sum = 0;
    } deep{main.fiber};
    LPVOID fiber = CreateFiberEx(
        0, 0, 0,
        [](LPVOID p) {
            Deep *d = static_cast<Deep *>(p);
            volatile char block[512 * 1024];
            for (std::size_t i = 0; i < sizeof(block); i += 512)
                block[i] = 1;
            for (std::size_t i = 0; i < sizeof(block); i += 512)
                d->sum += static_cast<unsigned char>(block[i]);
            for (;;)
                SwitchToFiber(d->back);  // suspended with the block still live
        },
        &deep);
    ASSERT_NE(nullptr, fiber);
    SwitchToFiber(fiber);
    const void *top = nullptr;
    std::size_t size = 0;
    fiberStackBounds(fiber, &top, &size);
    const char *deepPage = static_cast<const char *>(top) - 400 * 1024;
    const char *topPage = static_cast<const char *>(top) - 64;
    ASSERT_TRUE(isResident(deepPage));
    ASSERT_TRUE(isResident(topPage));
    DeleteFiber(fiber);
    if (fiberStackCacheCapacity() == 0) {
        EXPECT_FALSE(isMapped(topPage));
        return;
    }
    ASSERT_GT(size, FIBER_STACK_KEPT_BYTES);
    EXPECT_TRUE(isMapped(deepPage));
    EXPECT_FALSE(isResident(deepPage));
    EXPECT_FALSE(isResident(static_cast<const char *>(top) - FIBER_STACK_KEPT_BYTES - 1));
    EXPECT_TRUE(isResident(topPage));
    EXPECT_TRUE(isResident(static_cast<const char *>(top) - FIBER_STACK_KEPT_BYTES));

    // The next fiber of the default size takes it.
    LPVOID again = CreateFiberEx(0, 0, 0, &pingPongMain, nullptr);
    const void *againTop = nullptr;
    fiberStackBounds(again, &againTop, nullptr);
    EXPECT_EQ(top, againTop);
    DeleteFiber(again);
}

namespace {

struct Over
{
    LPVOID back;
};

void overflowMain(LPVOID p)
{
    const void *top = nullptr;
    std::size_t size = 0;
    fiberStackBounds(GetCurrentFiber(), &top, &size);
    volatile char *below = const_cast<char *>(static_cast<const char *>(top)) - size - 1;
    *below = 1;
    SwitchToFiber(static_cast<Over *>(p)->back);
}

// Writes below the stack of a fiber made with a new stack, or with the stack of a fiber deleted
// just before.
void overflowTheStack(bool reused)
{
    ThreadFiber main;
    Over over{main.fiber};
    if (reused) {
        PingPong pp;
        pp.back = main.fiber;
        LPVOID first = CreateFiberEx(0, 65536, 0, &pingPongMain, &pp);
        SwitchToFiber(first);
        DeleteFiber(first);
    }
    LPVOID fiber = CreateFiberEx(0, 65536, 0, &overflowMain, &over);
    SwitchToFiber(fiber);
}

}  // namespace

TEST(PlatformFiberDeathTest, OverflowHitsTheGuardPage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(overflowTheStack(false), "");
    EXPECT_DEATH(overflowTheStack(true), "");
}

#if defined(KIVO_ASAN)
// A kept stack is nobody's until a new fiber takes it: touching it is reported.
TEST(PlatformFiberDeathTest, UseOfAKeptStackIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_GT(fiberStackCacheCapacity(), 0u);
    EXPECT_DEATH(
        {
            ThreadFiber main;
            PingPong pp;
            pp.back = main.fiber;
            LPVOID fiber = CreateFiberEx(0, 65536, 0, &pingPongMain, &pp);
            SwitchToFiber(fiber);
            const void *top = nullptr;
            fiberStackBounds(fiber, &top, nullptr);
            DeleteFiber(fiber);
            volatile char *stale = const_cast<char *>(static_cast<const char *>(top)) - 64;
            *stale = 1;
        },
        "use-after-poison");
}
#endif

TEST(PlatformFiberTest, AFiberContinuesOnAnotherThread)
{
    struct Hop
    {
        LPVOID back = nullptr;
        std::vector<DWORD> threads;
    } hop;
    LPVOID fiber = CreateFiber(
        0,
        [](LPVOID p) {
            Hop *h = static_cast<Hop *>(p);
            for (;;) {
                h->threads.push_back(GetCurrentThreadId());
                SwitchToFiber(h->back);
            }
        },
        &hop);
    ASSERT_NE(nullptr, fiber);
    std::vector<DWORD> runners;
    for (int i = 0; i < 4; ++i) {
        // Each round a new thread converts itself and continues the same fiber.
        std::thread t([&] {
            LPVOID self = ConvertThreadToFiber(nullptr);
            hop.back = self;
            runners.push_back(GetCurrentThreadId());
            SwitchToFiber(fiber);
            // Back on this thread's own fiber, whose slots are this thread's.
            EXPECT_EQ(self, GetCurrentFiber());
            ConvertFiberToThread();
        });
        t.join();
    }
    EXPECT_EQ(runners, hop.threads);
    DeleteFiber(fiber);
}

namespace {

// The two ways to switch: from the fiber the calling thread is found to run, or from the one the
// caller names.
enum class SwitchFrom { LookedUp, Named };

void switchTo(SwitchFrom how, LPVOID running, LPVOID fiber)
{
    if (how == SwitchFrom::Named)
        SwitchToFiberFrom(running, fiber);
    else
        SwitchToFiber(fiber);
}

}  // namespace

TEST(PlatformFiberTest, EachSwitchActsOnTheThreadTheFiberRunsOnNow)
{
    // A fiber runs on one thread and then on a second one while the first still runs its own
    // fiber. The running fiber's record names its thread: a record that still named the first
    // thread when the fiber switches away on the second would make the first thread's current
    // fiber the second thread's, and leave the second thread on the fiber it left.
    const struct
    {
        SwitchFrom threads, fiber;
    } cases[] = {
        {SwitchFrom::LookedUp, SwitchFrom::LookedUp},
        {SwitchFrom::LookedUp, SwitchFrom::Named},
        {SwitchFrom::Named, SwitchFrom::LookedUp},
        {SwitchFrom::Named, SwitchFrom::Named},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "threads " << int(c.threads) << ", fiber " << int(c.fiber));
        struct Hop
        {
            SwitchFrom how = SwitchFrom::LookedUp;
            LPVOID self = nullptr;
            LPVOID back = nullptr;
            std::vector<DWORD> threads;
            std::vector<bool> runsItself;
        } hop;
        hop.how = c.fiber;
        hop.self = CreateFiber(
            0,
            [](LPVOID p) {
                Hop *h = static_cast<Hop *>(p);
                for (;;) {
                    h->threads.push_back(GetCurrentThreadId());
                    h->runsItself.push_back(GetCurrentFiber() == h->self);
                    switchTo(h->how, h->self, h->back);
                }
            },
            &hop);
        ASSERT_NE(nullptr, hop.self);
        std::mutex m;
        std::condition_variable cv;
        int step = 0;
        bool firstBack = false, firstUntouched = false, firstBackAgain = false, secondBack = false;
        std::thread first([&] {
            LPVOID self = ConvertThreadToFiber(nullptr);
            hop.back = self;
            switchTo(c.threads, self, hop.self);
            firstBack = GetCurrentFiber() == self;
            std::unique_lock<std::mutex> l(m);
            step = 1;
            cv.notify_all();
            cv.wait(l, [&] { return step == 2; });
            firstUntouched = GetCurrentFiber() == self;
            l.unlock();
            // And once more here, after its run on the other thread.
            hop.back = self;
            switchTo(c.threads, self, hop.self);
            firstBackAgain = GetCurrentFiber() == self;
            ConvertFiberToThread();
        });
        std::thread second([&] {
            {
                std::unique_lock<std::mutex> l(m);
                cv.wait(l, [&] { return step == 1; });
            }
            LPVOID self = ConvertThreadToFiber(nullptr);
            hop.back = self;
            switchTo(c.threads, self, hop.self);
            secondBack = GetCurrentFiber() == self;
            ConvertFiberToThread();
            std::lock_guard<std::mutex> l(m);
            step = 2;
            cv.notify_all();
        });
        second.join();
        first.join();
        ASSERT_EQ(3u, hop.threads.size());
        EXPECT_NE(hop.threads[0], hop.threads[1]);
        EXPECT_EQ(hop.threads[0], hop.threads[2]);
        EXPECT_EQ((std::vector<bool>{true, true, true}), hop.runsItself);
        EXPECT_TRUE(firstBack);
        EXPECT_TRUE(firstUntouched);
        EXPECT_TRUE(firstBackAgain);
        EXPECT_TRUE(secondBack);
        DeleteFiber(hop.self);
    }
}

TEST(PlatformFiberDeathTest, SwitchingFromAFiberThatDoesNotRunIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Never started, and suspended after a run on this thread.
    for (bool ranBefore : {false, true}) {
        SCOPED_TRACE(ranBefore ? "suspended" : "never started");
        EXPECT_DEATH(
            {
                ThreadFiber main;
                PingPong pp;
                pp.back = main.fiber;
                LPVOID fiber = CreateFiber(0, &pingPongMain, &pp);
                if (ranBefore)
                    SwitchToFiber(fiber);
                SwitchToFiberFrom(fiber, main.fiber);
            },
            "SwitchToFiberFrom called with a fiber that is not running");
    }
}

TEST(PlatformFiberTest, ExceptionBeingHandledTravelsWithItsFiber)
{
    ThreadFiber main;
    struct Catcher
    {
        LPVOID back;
        std::string rethrown;
        int uncaughtInside = -1;
    } catcher{main.fiber, {}, -1};
    LPVOID fiber = CreateFiber(
        0,
        [](LPVOID p) {
            Catcher *c = static_cast<Catcher *>(p);
            try {
                throw std::runtime_error("fiber's own");
            } catch (...) {
                // Suspended inside the handler; the main fiber throws and catches meanwhile.
                SwitchToFiber(c->back);
                try {
                    throw;
                } catch (const std::exception &e) {
                    c->rethrown = e.what();
                }
            }
            struct Probe
            {
                Catcher *c;
                ~Probe()
                {
                    c->uncaughtInside = std::uncaught_exceptions();
                    SwitchToFiber(c->back);
                }
            };
            try {
                Probe probe{c};
                throw 7;
            } catch (int) {
            }
            for (;;)
                SwitchToFiber(c->back);
        },
        &catcher);
    ASSERT_NE(nullptr, fiber);
    SwitchToFiber(fiber);
    try {
        throw std::logic_error("main's");
    } catch (const std::logic_error &) {
        SwitchToFiber(fiber);  // the fiber rethrows its own exception, not this one
        // The fiber is suspended in the middle of unwinding; that exception is its own.
        EXPECT_EQ(0, std::uncaught_exceptions());
    }
    EXPECT_EQ("fiber's own", catcher.rethrown);
    // The fiber is now suspended while unwinding (one exception in flight on its side only).
    EXPECT_EQ(1, catcher.uncaughtInside);
    EXPECT_EQ(0, std::uncaught_exceptions());
    SwitchToFiber(fiber);
    EXPECT_EQ(0, std::uncaught_exceptions());
    DeleteFiber(fiber);
}

TEST(PlatformFiberTest, ExceptionBeingHandledMovesToTheResumingThread)
{
    // Suspended inside a handler on one thread, continued on another: the rethrow finds the
    // fiber's exception and neither thread is left with an exception being handled.
    struct Catcher
    {
        LPVOID back = nullptr;
        std::string rethrown;
        DWORD caughtOn = 0, rethrownOn = 0;
    } catcher;
    LPVOID fiber = CreateFiber(
        0,
        [](LPVOID p) {
            Catcher *c = static_cast<Catcher *>(p);
            try {
                throw std::runtime_error("moved");
            } catch (...) {
                c->caughtOn = GetCurrentThreadId();
                SwitchToFiber(c->back);
                c->rethrownOn = GetCurrentThreadId();
                try {
                    throw;
                } catch (const std::exception &e) {
                    c->rethrown = e.what();
                }
            }
            for (;;)
                SwitchToFiber(c->back);
        },
        &catcher);
    ASSERT_NE(nullptr, fiber);
    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    bool firstClean = false, secondClean = false;
    std::thread first([&] {
        LPVOID self = ConvertThreadToFiber(nullptr);
        catcher.back = self;
        SwitchToFiber(fiber);
        std::unique_lock<std::mutex> l(m);
        step = 1;
        cv.notify_all();
        cv.wait(l, [&] { return step == 2; });  // stays alive while the fiber runs elsewhere
        firstClean = std::current_exception() == nullptr && std::uncaught_exceptions() == 0;
        ConvertFiberToThread();
    });
    std::thread second([&] {
        {
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return step == 1; });
        }
        LPVOID self = ConvertThreadToFiber(nullptr);
        catcher.back = self;
        SwitchToFiber(fiber);
        secondClean = std::current_exception() == nullptr && std::uncaught_exceptions() == 0;
        ConvertFiberToThread();
        std::lock_guard<std::mutex> l(m);
        step = 2;
        cv.notify_all();
    });
    first.join();
    second.join();
    EXPECT_NE(catcher.caughtOn, catcher.rethrownOn);
    EXPECT_EQ("moved", catcher.rethrown);
    EXPECT_TRUE(firstClean);
    EXPECT_TRUE(secondClean);
    DeleteFiber(fiber);
}

TEST(PlatformFiberTest, FiberLocalStorageIsNotOffered)
{
    SetLastError(0);
    EXPECT_EQ(FLS_OUT_OF_INDEXES, FlsAlloc(nullptr));
    EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, GetLastError());
    SetLastError(0);
    EXPECT_FALSE(FlsFree(0));
    EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, GetLastError());
    SetLastError(0);
    EXPECT_EQ(nullptr, FlsGetValue(0));
    EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, GetLastError());
    SetLastError(0);
    EXPECT_FALSE(FlsSetValue(0, nullptr));
    EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, GetLastError());
}

TEST(PlatformFiberTest, CreateFiberWithoutRoutineFails)
{
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateFiberEx(0, 0, 0, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(PlatformFiberTest, ManyFibersOnTwoThreadsStayConsistent)
{
    // Two threads take turns running a pool of fibers; each fiber counts how often it ran and
    // checks that its own stack data survived every switch and thread change. A fiber goes back
    // into the pool only after the thread that ran it is back on its own fiber.
    constexpr int kFibers = 64;
    constexpr int kRounds = 50;
    struct Worker
    {
        LPVOID back = nullptr;
        int id = 0;
        int runs = 0;
        bool corrupted = false;
    };
    std::vector<Worker> workers(kFibers);
    std::vector<LPVOID> fibers(kFibers);
    std::vector<int> pool;
    for (int i = 0; i < kFibers; ++i) {
        workers[i].id = i;
        fibers[i] = CreateFiberEx(
            0, 64 * 1024, 0,
            [](LPVOID p) {
                Worker *w = static_cast<Worker *>(p);
                char local[256];
                std::memset(local, w->id, sizeof(local));
                for (;;) {
                    ++w->runs;
                    for (char ch : local)
                        if (ch != static_cast<char>(w->id))
                            w->corrupted = true;
                    SwitchToFiber(w->back);
                }
            },
            &workers[i]);
        ASSERT_NE(nullptr, fibers[i]);
        pool.push_back(i);
    }
    std::mutex lock;
    auto run = [&] {
        LPVOID self = ConvertThreadToFiber(nullptr);
        for (int guard = 0; guard < 10 * kFibers * kRounds; ++guard) {
            int n;
            {
                std::lock_guard<std::mutex> g(lock);
                if (pool.empty())
                    break;
                n = pool.front();
                pool.erase(pool.begin());
            }
            workers[n].back = self;
            SwitchToFiber(fibers[n]);
            std::lock_guard<std::mutex> g(lock);
            if (workers[n].runs < kRounds)
                pool.push_back(n);
        }
        ConvertFiberToThread();
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    for (int i = 0; i < kFibers; ++i) {
        EXPECT_EQ(kRounds, workers[i].runs) << i;
        EXPECT_FALSE(workers[i].corrupted) << i;
        DeleteFiber(fibers[i]);
    }
}

TEST(PlatformTlsTest, SlotsArePerThreadAndKeepNoErrorOnRead)
{
    DWORD index = TlsAlloc();
    ASSERT_NE(TLS_OUT_OF_INDEXES, index);
    int a = 1, b = 2;
    EXPECT_TRUE(TlsSetValue(index, &a));
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(&a, TlsGetValue(index));
    // Like Windows, a successful read reports success in the last error.
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    void *seen = &b;
    std::thread t([&] {
        seen = TlsGetValue(index);
        TlsSetValue(index, &b);
    });
    t.join();
    EXPECT_EQ(nullptr, seen);
    EXPECT_EQ(&a, TlsGetValue(index));
    EXPECT_TRUE(TlsFree(index));
}

TEST(PlatformTlsTest, AFreedSlotForgetsItsValuesAndRefusesWrites)
{
    DWORD index = TlsAlloc();
    ASSERT_NE(TLS_OUT_OF_INDEXES, index);
    int a = 1;
    ASSERT_TRUE(TlsSetValue(index, &a));
    ASSERT_TRUE(TlsFree(index));
    EXPECT_EQ(nullptr, TlsPeekValue(index));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(TlsSetValue(index, &a));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(TlsFree(index));
    // The lowest free index is handed out again, and it starts empty on every thread.
    DWORD again = TlsAlloc();
    EXPECT_EQ(index, again);
    EXPECT_EQ(nullptr, TlsGetValue(again));
    EXPECT_TRUE(TlsFree(again));
    EXPECT_FALSE(TlsSetValue(TLS_OUT_OF_INDEXES - 1, &a));
    EXPECT_EQ(nullptr, TlsGetValue(TLS_OUT_OF_INDEXES - 1));
}

TEST(PlatformTlsTest, ThreadIdsAreDistinctAndStable)
{
    DWORD mine = GetCurrentThreadId();
    EXPECT_NE(0u, mine);
    EXPECT_EQ(mine, GetCurrentThreadId());
    DWORD other = 0;
    std::thread t([&] { other = GetCurrentThreadId(); });
    t.join();
    EXPECT_NE(0u, other);
    EXPECT_NE(mine, other);
    // The tests run on the process's main thread, whose id is the process id.
    EXPECT_EQ(static_cast<DWORD>(getpid()), mine);
}
