// The I/O manager: overlapped I/O through the completion port, timers as work, tickles and their
// tolerance, stopping, cancellation, and the run-time bound completion-port entries.
#include "ostrel/iomanager_iocp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "iomanager_util.h"
#include "log_capture.h"
#include "ostrel/dynamiclibrary.h"
#include "ostrel/exception.h"
#include "ostrel/workerpool.h"
#include "platform/debughelp.h"
#include "platform/module.h"
#include "platform/tls.h"
#include "platform/waitable.h"

using namespace Ostrel;
using iotest::IoResult;
using iotest::runOn;
using iotest::waitFor;

namespace {

// Exposes what the tests drive directly. Its threads start only once it is fully constructed:
// they call its virtual functions.
class TestIOManager : public IOManager
{
public:
    TestIOManager(std::size_t threads, bool useCaller) : IOManager(threads, useCaller, false)
    {
        start();
    }
    // Stops here, while the object is still a TestIOManager. Once this body ends the dynamic type
    // falls back to IOManager, and a worker still running could make virtual calls into a
    // half-destroyed object.
    ~TestIOManager() override { stop(); }
    using IOManager::tickle;
};

// Closes both ends of a pipe at the end of a scope.
struct Pipe
{
    Pipe()
    {
        auto p = iotest::pipeHandles();
        reader = p.first;
        writer = p.second;
    }
    // A null handle means that end is already closed. A test that closes an end early has to null
    // the member too, or this destructor would close the same handle twice.
    ~Pipe()
    {
        if (reader)
            platform::CloseHandle(reader);
        if (writer)
            platform::CloseHandle(writer);
    }
    platform::HANDLE reader, writer;
};

// Hides one run-time bound export for the life of the object and makes the entry bind again.
template <class Entry>
class HiddenMember
{
public:
    // The export is hidden before the reset, so the next lookup finds it missing. The entry and
    // the name are kept by reference and by pointer, so both must outlive this object; the tests
    // pass global entries and string literals.
    HiddenMember(Entry &entry, const char *name) : m_entry(entry), m_name(name)
    {
        platform::setExportHidden("kernel32.dll", name, true);
        m_entry.reset();
    }
    // Undoes the constructor in the same order: the export is visible again before the entry
    // forgets its binding. Resetting first would leave a gap in which another use could bind to
    // the fallback again.
    ~HiddenMember()
    {
        platform::setExportHidden("kernel32.dll", m_name, false);
        m_entry.reset();
    }

private:
    Entry &m_entry;
    const char *m_name;
};

}  // namespace

TEST(AsyncEventTest, NewRecordIsZeroWithNoThread)
{
    AsyncEvent e;
    // The structure is checked byte by byte, so a stray value in a field the test doesn't name, or
    // in padding, is caught as well.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&e.overlapped);
    for (std::size_t i = 0; i < sizeof e.overlapped; ++i)
        ASSERT_EQ(0, bytes[i]) << "byte " << i;
    // Null scheduler, NO_THREAD and an empty fiber together mean that no operation is registered.
    // The read tests below expect a record to return to this state when its operation is over.
    EXPECT_EQ(nullptr, e.m_scheduler.load());
    EXPECT_EQ(AsyncEvent::NO_THREAD, e.m_thread.load());
    EXPECT_FALSE(e.m_fiber);
    // The completion's overlapped pointer is the record's address.
    EXPECT_EQ(static_cast<void *>(&e), static_cast<void *>(&e.overlapped));
}

TEST(IOManagerTest, IdleTimeout)
{
    // Maps the time to the next timer, in microseconds, to a wait in milliseconds; all bits set
    // means there is no timer. The ordinary rows follow next / 1000 + 1: 999 gives 1, 1500 gives
    // 2, 2000000 gives 2001. Rounding up past the due time keeps the wait from ending just before
    // the timer is ready. At 0xFFFFFFFF * 1000 the same sum would be 0x100000000, which wraps to 0
    // in 32 bits, hence the cut.
    struct Case
    {
        unsigned long long next;
        platform::DWORD timeout;
    } cases[] = {
        {~0ull, platform::INFINITE},
        {0, 1},
        {999, 1},
        {1000, 2},
        {1500, 2},
        {2000000, 2001},
        // Longer than a 32-bit millisecond count: cut just below INFINITE, never INFINITE itself.
        {(0xFFFFFFFFull - 1) * 1000, platform::INFINITE - 1},
        {0xFFFFFFFFull * 1000, platform::INFINITE - 1},
        {~0ull - 1, platform::INFINITE - 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.timeout, detail::idleTimeout(c.next)) << c.next;
}

TEST(IOManagerTest, CreatesItsPortAndRunsWorkOnItsThreads)
{
    // The capture has to exist before the manager, because the creation of the port is logged
    // during construction.
    LogCapture log("ostrel:iomanager", VERBOSE);
    std::atomic<platform::DWORD> ranOn{0};
    std::atomic<Scheduler *> current{nullptr};
    {
        // The inner scope destroys the manager before the thread ids are compared. The caller
        // isn't used as a worker (second argument false), so the work must have run on some other
        // thread.
        IOManager manager(2, false);
        EXPECT_TRUE(log.contains(" CreateIoCompletionPort(): "));
        EXPECT_NE(nullptr, manager.completionPort());
        ASSERT_TRUE(runOn(manager, [&] {
            ranOn = platform::GetCurrentThreadId();
            current = Scheduler::current();
        }));
        EXPECT_EQ(&manager, current.load());
    }
    EXPECT_NE(platform::GetCurrentThreadId(), ranOn.load());
}

TEST(IOManagerTest, IdleWaitsWithoutTimeOutAndATickleWakesIt)
{
    // The 20 ms pause lets the only thread reach its wait on the port before the work arrives;
    // otherwise it might pick up the work without having slept.
    LogCapture log("ostrel:iomanager", DEBUG);
    IOManager manager(1, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Work from outside tickles; the waiting thread logs the tickle and runs the work.
    ASSERT_TRUE(runOn(manager, [] {}));
    EXPECT_TRUE(log.contains(" PostQueuedCompletionStatus("));
    ASSERT_TRUE(waitFor([&] { return log.contains(" received tickle"); }));
    // The wait that the tickle ended had no time-out (there is no timer) and took one packet.
    std::string port = (std::ostringstream() << manager.completionPort()).str();
    // 4294967295 is INFINITE printed in decimal, and the 1 after the colon is the number of
    // packets removed. The port is formatted through a stream first, so that the text matches how
    // the log prints a handle.
    EXPECT_LE(1u, log.count(" GetQueuedCompletionStatusEx(" + port + ", 4294967295): 1, (1) (0, "));
}

TEST(IOManagerTest, OverlappedReadResumesTheFiberWithTheData)
{
    IOManager manager(2, false);
    Pipe pipe;
    manager.registerFile(pipe.reader);
    // Both fields start at 99, a value no expectation accepts, so a result that was never written
    // can't pass for success with 0.
    IoResult result{99, 99};
    char buffer[16] = {};
    // Set just before the read is issued, so it can't prove that the read is pending. The writer's
    // extra 10 ms gives the read time to get there, which exercises the path where the fiber
    // really is suspended.
    std::atomic<bool> parked{false};
    Scheduler *resumedOn = nullptr;
    std::thread writer([&] {
        waitFor([&] { return parked.load(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        platform::DWORD n;
        platform::WriteFile(pipe.writer, "data", 4, &n, nullptr);
    });
    ASSERT_TRUE(runOn(manager, [&] {
        // The record and its OVERLAPPED live on the fiber's stack. They must stay in place until
        // the completion arrives, which holds because overlappedRead doesn't return to this frame
        // before then.
        AsyncEvent record;
        parked = true;
        result = iotest::overlappedRead(manager, pipe.reader, buffer, sizeof buffer, record);
        resumedOn = Scheduler::current();
        // The completion cleared the record.
        EXPECT_EQ(AsyncEvent::NO_THREAD, record.m_thread.load());
        EXPECT_EQ(nullptr, record.m_scheduler.load());
        EXPECT_FALSE(record.m_fiber);
    }));
    // Joined before the scope ends: the thread uses pipe.writer, which Pipe closes, and destroying
    // a std::thread that is still joinable terminates the process.
    writer.join();
    EXPECT_EQ(0u, result.error);
    EXPECT_EQ(4u, result.bytes);
    EXPECT_EQ("data", std::string(buffer, 4));
    EXPECT_EQ(&manager, resumedOn);
}

// Two schedulers take part: the pool's fiber issues the read, while the packet arrives at the port
// served by the manager's thread. The completion must hand the fiber back to the pool and not
// continue it where the packet was dequeued.
TEST(IOManagerTest, CompletionResumesTheFiberOnTheSchedulerItCameFrom)
{
    IOManager manager(1, false);
    WorkerPool pool(1, false);
    Pipe pipe;
    manager.registerFile(pipe.reader);
    platform::DWORD poolThread = 0, before = 0, after = 0;
    Scheduler *resumedOn = nullptr;
    // The pool has one thread, so its id can be noted once. Equal ids before and after the read
    // then show that the fiber returned to that very thread.
    ASSERT_TRUE(runOn(pool, [&] { poolThread = platform::GetCurrentThreadId(); }));
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        platform::DWORD n;
        platform::WriteFile(pipe.writer, "x", 1, &n, nullptr);
    });
    IoResult result{99, 99};
    ASSERT_TRUE(runOn(pool, [&] {
        AsyncEvent record;
        char c;
        before = platform::GetCurrentThreadId();
        result = iotest::overlappedRead(manager, pipe.reader, &c, 1, record);
        after = platform::GetCurrentThreadId();
        resumedOn = Scheduler::current();
    }));
    writer.join();
    EXPECT_EQ(0u, result.error);
    EXPECT_EQ(&pool, resumedOn);
    EXPECT_EQ(poolThread, before);
    EXPECT_EQ(poolThread, after);
}

TEST(IOManagerTest, SkipOnSuccessReturnsWithoutYieldingAndStopsCleanly)
{
    // Declared outside the inner scope so that the handles are still open when the manager stops.
    Pipe pipe;
    {
        IOManager manager(1, false);
        manager.registerFile(pipe.reader);
        // In this mode an operation that succeeds at once queues no packet. Its registration has
        // to be withdrawn by the issuing side; left in place, it would keep stop waiting for a
        // completion that never comes.
        ASSERT_TRUE(platform::SetFileCompletionNotificationModes(
            pipe.reader, platform::FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
        platform::DWORD n;
        // The data is written before the read is issued, so the read finds it waiting and succeeds
        // immediately instead of becoming pending.
        ASSERT_TRUE(platform::WriteFile(pipe.writer, "now", 3, &n, nullptr));
        IoResult result{99, 99};
        ASSERT_TRUE(runOn(manager, [&] {
            AsyncEvent record;
            char buffer[8];
            result =
                iotest::overlappedRead(manager, pipe.reader, buffer, sizeof buffer, record, true);
        }));
        EXPECT_EQ(0u, result.error);
        EXPECT_EQ(3u, result.bytes);
        // The unregistered operation is not pending: the destructor's stop returns.
    }
}

TEST(IOManagerTest, ImmediateFailureIsUnregisteredAndReported)
{
    IOManager manager(1, false);
    Pipe pipe;
    manager.registerFile(pipe.reader);
    // With the writing end gone and the pipe empty, the read fails at the call itself. No packet
    // follows such a failure, so nothing but the issuing code can clear the record and resume the
    // work.
    platform::CloseHandle(pipe.writer);
    pipe.writer = nullptr;
    IoResult result{99, 99};
    ASSERT_TRUE(runOn(manager, [&] {
        AsyncEvent record;
        char buffer[8];
        result = iotest::overlappedRead(manager, pipe.reader, buffer, sizeof buffer, record);
        // No completion came to clear the record, so NO_THREAD here shows that the failure path
        // undid the registration.
        EXPECT_EQ(AsyncEvent::NO_THREAD, record.m_thread.load());
    }));
    EXPECT_EQ(platform::ERROR_BROKEN_PIPE, result.error);
}

TEST(IOManagerTest, CancelEventResumesTheWaiterWithOperationAborted)
{
    IOManager manager(2, false);
    Pipe pipe;
    manager.registerFile(pipe.reader);
    // Held outside the fiber that reads, because the cancelling fiber needs its address and the
    // last step uses it again after the read has finished.
    AsyncEvent record;
    std::atomic<bool> registered{false};
    IoResult result{99, 99};
    std::atomic<bool> done{false};
    manager.schedule([&] {
        char c;
        registered = true;
        result = iotest::overlappedRead(manager, pipe.reader, &c, 1, record);
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return registered.load(); }));
    // Let the read park before cancelling from another fiber of the manager.
    ASSERT_TRUE(waitFor([&] {
        // The flag above is set before the read is issued, so the status in the OVERLAPPED is
        // polled as well. A fresh record holds 0, which translates to success; it translates to
        // ERROR_IO_PENDING only once the read is in progress. Cancelling earlier would find no
        // operation and leave the reader waiting. The load is atomic because another thread writes
        // this plain field.
        return platform::RtlNtStatusToDosError(static_cast<long>(__atomic_load_n(
                   &record.overlapped.Internal, __ATOMIC_ACQUIRE))) == platform::ERROR_IO_PENDING;
    }));
    ASSERT_TRUE(runOn(manager, [&] { manager.cancelEvent(pipe.reader, &record); }));
    // Cancelling only requests the abort; the reader resumes when the aborted operation's packet
    // is served. Waiting for done also makes it valid to read the non-atomic result from this
    // thread.
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    EXPECT_EQ(platform::ERROR_OPERATION_ABORTED, result.error);
    // Cancelling a record whose operation has completed does nothing.
    ASSERT_TRUE(runOn(manager, [&] { manager.cancelEvent(pipe.reader, &record); }));
}

TEST(IOManagerTest, CancelEventOfANonHandleRaises)
{
    IOManager manager(1, false);
    AsyncEvent record;
    // An event is a valid handle but not one that I/O can be issued on, so the cancel call itself
    // fails and the error can be observed.
    platform::HANDLE event = platform::CreateEventW(nullptr, 1, 0, nullptr);
    bool threw = false;
    ASSERT_TRUE(runOn(manager, [&] {
        // Caught inside the work, on the fiber that made the call, so the exception never reaches
        // the scheduler. Only the flag is carried out to the test thread.
        try {
            manager.cancelEvent(event, &record);
        } catch (BadHandleException &e) {
            threw = true;
            // get_error_info returns null when the exception carries no such detail, so the
            // pointer is tested before it is read.
            const char *const *api = boost::get_error_info<boost::errinfo_api_function>(e);
            EXPECT_TRUE(api && std::string(*api) == "CancelIoEx");
        }
    }));
    EXPECT_TRUE(threw);
    platform::CloseHandle(event);
}

TEST(IOManagerTest, RegisterFileFailuresRaise)
{
    IOManager manager(1, false);
    Pipe pipe;
    manager.registerFile(pipe.reader);
    // A handle is bound once.
    EXPECT_THROW(manager.registerFile(pipe.reader), NativeException);
    platform::HANDLE event = platform::CreateEventW(nullptr, 1, 0, nullptr);
    EXPECT_THROW(manager.registerFile(event), BadHandleException);
    platform::CloseHandle(event);
}

TEST(IOManagerTest, TimerCallbacksRunAsWorkOnTheManager)
{
    IOManager manager(2, false);
    std::atomic<int> fired{0};
    std::atomic<Scheduler *> ranOn{nullptr};
    // Timer periods are in microseconds, so this one fires after 1 ms.
    Timer::ptr once = manager.registerTimer(1000, [&] {
        ranOn = Scheduler::current();
        ++fired;
    });
    ASSERT_TRUE(waitFor([&] { return fired.load() == 1; }));
    EXPECT_EQ(&manager, ranOn.load());
    EXPECT_FALSE(once->cancel()) << "a one-shot timer is gone once it fired";

    std::atomic<int> ticks{0};
    // The last argument makes the timer recurring. Three ticks at 2 ms each show that it is armed
    // again after firing, not just once.
    Timer::ptr recurring = manager.registerTimer(
        2000, [&] { ++ticks; }, true);
    ASSERT_TRUE(waitFor([&] { return ticks.load() >= 3; }));
    // A recurring timer stays registered between ticks, so cancel finds it and returns true,
    // unlike the one-shot above. It has to go before the manager is destroyed, since a live timer
    // holds up stopping.
    EXPECT_TRUE(recurring->cancel());

    // A fiber sleeping on the manager's timers continues on the manager.
    ASSERT_TRUE(runOn(manager, [&] {
        // A sleep of 0 and one of 5 ms are both tried, since either must leave the fiber on the
        // manager.
        Ostrel::sleep(manager, 0);
        EXPECT_EQ(&manager, Scheduler::current());
        Ostrel::sleep(manager, 5000);
        EXPECT_EQ(&manager, Scheduler::current());
    }));
}

TEST(IOManagerTest, NewEarliestTimerWakesAThreadWaitingLonger)
{
    // A single thread is essential: with a second one, another thread could serve the near timer
    // and hide a missing wake-up.
    IOManager manager(1, false);
    Timer::ptr far = manager.registerTimer(3600ull * 1000000, [] {});
    std::atomic<bool> fired{false};
    // Give the thread time to go to sleep with the hour-long time-out first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // This timer becomes the earliest while the thread is in a wait sized for the hour-long one.
    // Unless registering it tickles the port, the thread sleeps on and waitFor gives up.
    Timer::ptr near = manager.registerTimer(1000, [&] { fired = true; });
    EXPECT_TRUE(waitFor([&] { return fired.load(); }));
    // Cancelled so that the destructor's stop isn't held for the rest of the hour.
    EXPECT_TRUE(far->cancel());
}

TEST(IOManagerTest, StopWaitsForPendingOperationsTimersAndWaitBlocks)
{
    Pipe pipe;
    IOManager manager(2, false);
    manager.registerFile(pipe.reader);
    std::atomic<bool> parked{false}, resumed{false};
    manager.schedule([&] {
        AsyncEvent record;
        char c;
        parked = true;
        IoResult r = iotest::overlappedRead(manager, pipe.reader, &c, 1, record);
        EXPECT_EQ(0u, r.error);
        resumed = true;
    });
    ASSERT_TRUE(waitFor([&] { return parked.load(); }));
    std::atomic<int> timerFired{0};
    // 100 ms, well beyond the 30 ms pause below, so the timer is normally still pending at the
    // first check of stopped.
    manager.registerTimer(100000, [&] { ++timerFired; });
    // Auto-reset: each signal releases one wait and is then consumed, which is what makes the
    // exact counts of 1 and 2 below possible.
    platform::HANDLE event = platform::CreateEventW(nullptr, 0, 0, nullptr);
    std::atomic<int> eventFired{0};
    manager.registerEvent(
        event, [&] { ++eventFired; }, true);

    std::atomic<bool> stopped{false};
    // stop blocks while anything is pending, so it runs on a thread of its own and this one stays
    // free to release the holds one after another.
    std::thread stopper([&] {
        manager.stop();
        stopped = true;
    });
    // A pending operation, a timer and a wait block each keep the manager running.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(stopped.load());
    platform::DWORD n;
    // Completes the parked read. The timer runs out by itself, and after both only the recurring
    // wait on the event is left.
    platform::WriteFile(pipe.writer, "!", 1, &n, nullptr);
    ASSERT_TRUE(waitFor([&] { return resumed.load() && timerFired.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(stopped.load()) << "the recurring wait still holds it";
    // The recurring wait still serves signals while the manager is stopping.
    ASSERT_TRUE(platform::SetEvent(event));
    // The first callback must be seen before the event is set again. Setting an auto-reset event
    // that is still signaled has no further effect, so two quick signals could count as one.
    ASSERT_TRUE(waitFor([&] { return eventFired.load() == 1; }));
    ASSERT_TRUE(platform::SetEvent(event));
    ASSERT_TRUE(waitFor([&] { return eventFired.load() == 2; }));
    EXPECT_FALSE(stopped.load());
    // Returns the number of registrations removed. This was the last hold, so stop can now finish,
    // and the event handle can be closed afterwards with no wait on it.
    EXPECT_EQ(1u, manager.unregisterEvent(event));
    ASSERT_TRUE(waitFor([&] { return stopped.load(); }));
    stopper.join();
    platform::CloseHandle(event);
}

// ------------------------------------------------------------------------------------------------
// Tickle failures and their tolerance

namespace {
// Time in microseconds. The clock hook takes a plain function pointer, which can't carry state, so
// the value has to be global.
std::atomic<unsigned long long> g_fakeNow{0};
unsigned long long fakeClock()
{
    return g_fakeNow.load();
}

// The tolerance and its clock are shared by the whole process, not held per manager. Each test
// therefore starts from a reset state and puts it back, or an enabled tolerance would leak into
// later tests.
class TickleToleranceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        detail::resetTickleTolerance();
        detail::setTickleToleranceClock(&fakeClock);
        g_fakeNow = 1000ull * 1000000;
    }
    void TearDown() override
    {
        detail::resetTickleTolerance();
        detail::setTickleToleranceClock(nullptr);
    }
    // Makes the next n tickles of the manager fail, as a full or broken port would.
    void failTickles(IOManager &manager, unsigned n)
    {
        // The failures are counted per port and used up by its next posts. These tests schedule no
        // work on the manager, so that the failures are spent on their own tickle calls.
        platform::testhooks::failPosts(manager.completionPort(), n,
                                       platform::ERROR_NOT_ENOUGH_MEMORY);
    }
    // Takes a TestIOManager because only that class makes tickle public. It checks the error code
    // and the name of the failing call, so an unrelated exception isn't accepted in place of the
    // injected one.
    void expectRaises(TestIOManager &manager)
    {
        try {
            manager.tickle();
            ADD_FAILURE() << "the failed tickle did not raise";
        } catch (NativeException &e) {
            const platform::DWORD *code = boost::get_error_info<errinfo_lasterror>(e);
            ASSERT_NE(nullptr, code);
            EXPECT_EQ(platform::ERROR_NOT_ENOUGH_MEMORY, *code);
            const char *const *api = boost::get_error_info<boost::errinfo_api_function>(e);
            ASSERT_NE(nullptr, api);
            EXPECT_STREQ("PostQueuedCompletionStatus", *api);
        }
    }
};
}  // namespace

TEST_F(TickleToleranceTest, WithoutToleranceTheFirstFailureRaises)
{
    TestIOManager manager(1, false);
    LogCapture log("ostrel:iomanager", DEBUG);
    // Tolerance was reset in SetUp and isn't enabled here, so a single failure is enough to raise.
    failTickles(manager, 1);
    expectRaises(manager);
    EXPECT_TRUE(log.contains(" PostQueuedCompletionStatus("));
    // The port itself is fine: the next tickle goes through.
    EXPECT_NO_THROW(manager.tickle());
}

TEST_F(TickleToleranceTest, FiveFailuresAMinuteAreIgnoredTheSixthRaises)
{
    IOManager::enableTickleErrorTolerance();
    TestIOManager manager(1, false);
    LogCapture log("ostrel:iomanager:waitblock", INFO);
    // Six failures are queued: five to be swallowed and a sixth for expectRaises.
    failTickles(manager, 6);
    for (int i = 1; i <= 5; ++i) {
        EXPECT_NO_THROW(manager.tickle()) << i;
        // The failures fall at 0, 11, 22, 33 and 44 s. After the last step the clock stands at 55
        // s, so the sixth still lands in the 60 s window.
        g_fakeNow += 11ull * 1000000;  // five failures over 55 seconds
        std::ostringstream expected;
        expected
            << "  Ignoring PostQueuedCompletionStatus failure. Error tolerance = 5 Error count = "
            << i;
        EXPECT_EQ(1u, log.count(expected.str())) << i;
    }
    // Still inside the window (55 s after it began): the sixth raises.
    expectRaises(manager);
}

TEST_F(TickleToleranceTest, ANewWindowStartsAfterSixtySeconds)
{
    IOManager::enableTickleErrorTolerance();
    TestIOManager manager(1, false);
    LogCapture log("ostrel:iomanager:waitblock", INFO);
    failTickles(manager, 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_NO_THROW(manager.tickle());
    // 60.999 s is not beyond the window: a failure now would raise. 61 s starts a new one.
    g_fakeNow += 61ull * 1000000;
    // The count has started over, so five more failures are ignored. Without a new window the
    // first of them would be the sixth failure and would raise.
    failTickles(manager, 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_NO_THROW(manager.tickle());
    // One such line for each window, which shows that the second count ran from 1 to 5 again and
    // didn't go on from 5.
    EXPECT_EQ(2u, log.count("Error count = 5"));
    // Puts the clock 60.999 s after the second window began. That window has already used up its
    // five, and since it isn't over yet, the next failure raises.
    g_fakeNow += 60999ull * 1000;
    failTickles(manager, 1);
    expectRaises(manager);
}

// ------------------------------------------------------------------------------------------------
// Run-time bound completion-port entries and their fallbacks

TEST(CompletionPortEntriesTest, ExportedEntriesBindToThePlatform)
{
    // The resets force a new lookup, so the outcome doesn't depend on how an earlier test left
    // these entries.
    pCancelIoEx.reset();
    pGetQueuedCompletionStatusEx.reset();
    pSetFileCompletionNotificationModes.reset();
    EXPECT_FALSE(pCancelIoEx.usesFallback());
    EXPECT_FALSE(pGetQueuedCompletionStatusEx.usesFallback());
    EXPECT_FALSE(pSetFileCompletionNotificationModes.usesFallback());
    Pipe pipe;
    EXPECT_TRUE(pSetFileCompletionNotificationModes(
        pipe.reader, platform::FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
    // A null OVERLAPPED asks to cancel everything on the handle. Nothing is pending, so the call
    // fails with ERROR_NOT_FOUND.
    EXPECT_FALSE(pCancelIoEx(pipe.reader, nullptr));
    EXPECT_EQ(platform::ERROR_NOT_FOUND, platform::GetLastError());
}

TEST(CompletionPortEntriesTest, MissingSetFileCompletionNotificationModesFails)
{
    HiddenMember<decltype(pSetFileCompletionNotificationModes)> hidden(
        pSetFileCompletionNotificationModes, "SetFileCompletionNotificationModes");
    EXPECT_TRUE(pSetFileCompletionNotificationModes.usesFallback());
    Pipe pipe;
    // Cleared first, so the error read below must have been set by this call and not left over
    // from an earlier one.
    platform::SetLastError(0);
    EXPECT_FALSE(pSetFileCompletionNotificationModes(
        pipe.reader, platform::FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
    EXPECT_EQ(platform::ERROR_CALL_NOT_IMPLEMENTED, platform::GetLastError());
}

TEST(CompletionPortEntriesTest, ExFallbackDequeuesOnePacketPerCall)
{
    HiddenMember<decltype(pGetQueuedCompletionStatusEx)> hidden(pGetQueuedCompletionStatusEx,
                                                          "GetQueuedCompletionStatusEx");
    EXPECT_TRUE(pGetQueuedCompletionStatusEx.usesFallback());
    platform::HANDLE port =
        platform::CreateIoCompletionPort(platform::INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(nullptr, port);
    // Posts keys 1, 2 and 3 with byte counts 10, 20 and 30, so each dequeued packet can be
    // recognised and the order checked.
    for (platform::ULONG_PTR key = 1; key <= 3; ++key)
        ASSERT_TRUE(
            platform::PostQueuedCompletionStatus(port, platform::DWORD(key * 10), key, nullptr));
    platform::OVERLAPPED_ENTRY entries[64];
    platform::DWORD removed = 99;
    for (platform::ULONG_PTR key = 1; key <= 3; ++key) {
        // There is room for 64 entries and up to three packets are waiting, yet each call returns
        // exactly one. Callers must take the removed count at its word and call again for the
        // rest.
        ASSERT_TRUE(pGetQueuedCompletionStatusEx(port, entries, 64, &removed, 0, 0));
        EXPECT_EQ(1u, removed);
        EXPECT_EQ(key, entries[0].lpCompletionKey);
        EXPECT_EQ(key * 10, entries[0].dwNumberOfBytesTransferred);
    }
    EXPECT_FALSE(pGetQueuedCompletionStatusEx(port, entries, 64, &removed, 0, 0));
    EXPECT_EQ(platform::WAIT_TIMEOUT, platform::GetLastError());
    EXPECT_EQ(0u, removed);

    struct Case
    {
        const char *name;
        platform::OVERLAPPED_ENTRY *entries;
        platform::DWORD count;
        platform::DWORD *removed;
        platform::BOOL alertable;
    } bad[] = {
        {"alertable", entries, 64, &removed, 1},
        {"no entries", nullptr, 64, &removed, 0},
        {"count 0", entries, 0, &removed, 0},
        {"no removed count", entries, 64, nullptr, 0},
    };
    // The port is empty by now and the time-out is 0, so a call that got past the argument check
    // would report WAIT_TIMEOUT. ERROR_INVALID_PARAMETER shows that the arguments are checked
    // first. Setting removed to 99 each time proves that the count is zeroed on failure too.
    for (const Case &c : bad) {
        removed = 99;
        EXPECT_FALSE(
            pGetQueuedCompletionStatusEx(port, c.entries, c.count, c.removed, 0, c.alertable))
            << c.name;
        EXPECT_EQ(platform::ERROR_INVALID_PARAMETER, platform::GetLastError()) << c.name;
        if (c.removed) {
            EXPECT_EQ(0u, removed) << c.name;
        }
    }

    // A failed operation still counts as one removed entry, with TRUE; its status stays in its
    // OVERLAPPED.
    Pipe pipe;
    // Binding to an existing port returns that same port. The key 5 is expected back in the
    // dequeued entry.
    ASSERT_EQ(port, platform::CreateIoCompletionPort(pipe.reader, port, 5, 0));
    AsyncEvent record;
    char c;
    // The pipe is empty, so the read returns false and stays pending. Cancelling it then produces
    // a packet for a failed operation.
    ASSERT_FALSE(platform::ReadFile(pipe.reader, &c, 1, nullptr, &record.overlapped));
    ASSERT_TRUE(platform::CancelIoEx(pipe.reader, &record.overlapped));
    ASSERT_TRUE(pGetQueuedCompletionStatusEx(port, entries, 64, &removed, 1000, 0));
    EXPECT_EQ(1u, removed);
    EXPECT_EQ(&record.overlapped, entries[0].lpOverlapped);
    EXPECT_EQ(5u, entries[0].lpCompletionKey);
    EXPECT_EQ(platform::ERROR_OPERATION_ABORTED,
              platform::RtlNtStatusToDosError(static_cast<long>(record.overlapped.Internal)));
    platform::CloseHandle(port);
}

TEST(CompletionPortEntriesTest, ManagerServesCompletionsThroughTheExFallback)
{
    // Declared before the manager and so destroyed after it: the manager's threads are gone before
    // the export reappears and the entry is bound again.
    HiddenMember<decltype(pGetQueuedCompletionStatusEx)> hidden(pGetQueuedCompletionStatusEx,
                                                          "GetQueuedCompletionStatusEx");
    IOManager manager(2, false);
    Pipe pipe;
    manager.registerFile(pipe.reader);
    // Both ends are bound to the port, so writes as well as reads complete through it, up to 100
    // operations on one fiber.
    manager.registerFile(pipe.writer);
    std::atomic<int> done{0};
    ASSERT_TRUE(runOn(manager, [&] {
        for (int i = 0; i < 50; ++i) {
            // New records for each round, so no operation starts with state left by the last one.
            // The letter changes with i (27 gives 'b'), so a byte left from the previous round
            // would be noticed.
            AsyncEvent w, r;
            char out = char('a' + i % 26), in = 0;
            IoResult wr = iotest::overlappedWrite(manager, pipe.writer, &out, 1, w);
            IoResult rd = iotest::overlappedRead(manager, pipe.reader, &in, 1, r);
            EXPECT_EQ(0u, wr.error);
            EXPECT_EQ(0u, rd.error);
            EXPECT_EQ(out, in);
            ++done;
        }
    }));
    EXPECT_EQ(50, done.load());
    bool fired = false;
    ASSERT_TRUE(runOn(manager, [&] {
        // Checks the other way out of the wait: a timer has to wake the thread through the
        // fallback's time-out, with no I/O involved.
        Ostrel::sleep(manager, 2000);
        fired = true;
    }));
    EXPECT_TRUE(fired);
}

// Without CancelIoEx the canceller goes to the thread that issued the operation and cancels
// there, then comes back to its own scheduler.
TEST(CompletionPortEntriesTest, CancelFallsBackToCancelIoOnTheIssuingThread)
{
    HiddenMember<decltype(pCancelIoEx)> hidden(pCancelIoEx, "CancelIoEx");
    IOManager manager(2, false);
    // The canceller runs on a separate scheduler, so it really has to leave its own thread to
    // reach the issuing one and then find its way back.
    WorkerPool pool(1, false);
    Pipe pipe;
    manager.registerFile(pipe.reader);
    AsyncEvent record;
    std::atomic<bool> parked{false}, done{false};
    IoResult result{99, 99};
    manager.schedule([&] {
        char c;
        parked = true;
        result = iotest::overlappedRead(manager, pipe.reader, &c, 1, record);
        done = true;
    });
    ASSERT_TRUE(waitFor([&] {
        return parked.load() &&
               platform::RtlNtStatusToDosError(static_cast<long>(__atomic_load_n(
                   &record.overlapped.Internal, __ATOMIC_ACQUIRE))) == platform::ERROR_IO_PENDING;
    }));
    // Read while the operation is still pending, because completion sets the field back to
    // NO_THREAD.
    platform::DWORD issuer = record.m_thread.load();
    Scheduler *backOn = nullptr;
    ASSERT_TRUE(runOn(pool, [&] {
        LogCapture log("ostrel:iomanager", DEBUG);
        manager.cancelEvent(pipe.reader, &record);
        backOn = Scheduler::current();
        EXPECT_TRUE(log.contains(" cancelEvent("));
    }));
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    // Had CancelIo run on any other thread it would have cancelled nothing and the read would
    // still wait.
    EXPECT_EQ(platform::ERROR_OPERATION_ABORTED, result.error);
    EXPECT_EQ(&pool, backOn);
    EXPECT_NE(AsyncEvent::NO_THREAD, issuer);
    // The record is done: cancelling again finds no thread and does nothing.
    ASSERT_TRUE(runOn(pool, [&] { manager.cancelEvent(pipe.reader, &record); }));
}
