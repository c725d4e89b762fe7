#pragma once
// The I/O manager: a scheduler whose idle threads wait on one completion port, and a timer manager
// whose due timers are handed out by that same wait.
//
// Overlapped I/O on a handle (the protocol every device layer follows):
//   1. bind the handle once with registerFile;
//   2. per operation: registerEvent(&record), then issue the call with &record.overlapped;
//   3. when the call fails with anything but ERROR_IO_PENDING, or succeeds at once on a handle set
//      to skip the port on success, call unregisterEvent(&record) and use the result directly;
//   4. otherwise Scheduler::yieldTo(); when the fiber runs again the completion has come: the
//      status is RtlNtStatusToDosError(record.overlapped.Internal), the count
//      record.overlapped.InternalHigh.
// To abandon a pending operation, any fiber or thread calls cancelEvent(handle, &record); the
// waiting fiber is then resumed by the cancelled completion (ERROR_OPERATION_ABORTED). A record
// serves one operation at a time and must stay in place until its fiber is resumed.
//
// Waitable handles (events, readiness objects, thread handles) go through wait blocks instead:
// registerEvent(handle, callback, recurring) schedules the callback (or, without one, the calling
// fiber, which then yields) on the scheduler that was current at registration when the handle is
// signalled; unregisterEvent(handle) removes every registration of the handle and returns once no
// wait thread waits on it any more.
//
// Stopping: the threads keep serving completions, timers and wait blocks until there is no timer,
// no pending operation and no wait block; owners cancel theirs before stopping the manager. The
// manager must outlive every handle, record and registration made with it.
#include <atomic>
#include <cstddef>
#include <list>
#include <mutex>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrel/scheduler.h"
#include "ostrel/timer.h"
#include "platform/iocp.h"

namespace Ostrel {

// The record of one overlapped operation; its OVERLAPPED comes first, so the completion's
// overlapped pointer is the record's address.
struct AsyncEvent
{
    // All zero except the thread id, which is none.
    AsyncEvent();
    AsyncEvent(const AsyncEvent &) = delete;
    AsyncEvent &operator=(const AsyncEvent &) = delete;

    static constexpr platform::DWORD NO_THREAD = 0xFFFFFFFFu;

    platform::OVERLAPPED overlapped;
    // Written by the issuing fiber and the thread that takes the completion, read by any thread
    // that cancels: release stores and acquire loads (a full barrier per store costs too much
    // on every operation).
    // The scheduler the waiting fiber is resumed on; null when nothing is registered.
    std::atomic<Scheduler *> m_scheduler;
    // The thread that issued the operation; NO_THREAD when nothing is registered.
    std::atomic<platform::DWORD> m_thread;
    Fiber::ptr m_fiber;
};

class IOManager : public Scheduler, public TimerManager
{
public:
    // Creates the completion port; with autoStart the threads start at once.
    explicit IOManager(std::size_t threads = 1, bool useCaller = true, bool autoStart = true);
    // Stops (waiting for the threads) and closes the port.
    ~IOManager() override;

    // Binds a file, pipe or socket handle to the port (completion key 0).
    void registerFile(platform::HANDLE handle);
    // Records the calling fiber, its scheduler and thread in the record and counts the operation
    // as pending. Call right before issuing the overlapped call.
    void registerEvent(AsyncEvent *e);
    // Undoes registerEvent when no completion will come (see the protocol above).
    void unregisterEvent(AsyncEvent *e);
    // Cancels the record's outstanding operation on the handle; nothing when it has completed.
    void cancelEvent(platform::HANDLE handle, AsyncEvent *e);

    // Wait blocks: see the header comment. A registration without a callback is for the calling
    // fiber, which must be on a scheduler and yield (Scheduler::yieldTo) right afterwards. A
    // callback registered from a thread without a scheduler runs on this manager.
    void registerEvent(platform::HANDLE handle,
                       boost::function<void()> dg = boost::function<void()>(),
                       bool recurring = false);
    // Removes every registration of the handle and returns how many there were. Blocks the calling
    // thread (not only its fiber) until no wait thread waits on the handle any more, so that the
    // caller may close it afterwards.
    std::size_t unregisterEvent(platform::HANDLE handle);

    // Lets tickle ignore up to 5 failures of PostQueuedCompletionStatus in 60 seconds, for every
    // I/O manager of the process. Without it the first failure raises.
    static void enableTickleErrorTolerance();

    // The completion port (for tests that need to reach the port itself).
    platform::HANDLE completionPort() const { return m_hCompletionPort; }

protected:
    bool stopping() override;
    void idle() override;
    void tickle() override;
    void onNewEarliestTimer() override;

private:
    class WaitBlock;
    // Schedules the due timers' callbacks on this manager in one batch; false when none were due.
    bool scheduleTimers();

    platform::HANDLE m_hCompletionPort;
    std::atomic<long long> m_pendingEventCount;
    std::mutex m_mutex;
    std::list<boost::shared_ptr<WaitBlock>> m_waitBlocks;
};

namespace detail {
// The idle wait for a next timer `next` microseconds away (all ones: none): INFINITE without a
// timer, else next / 1000 + 1 milliseconds, cut just below INFINITE when it would not fit.
platform::DWORD idleTimeout(unsigned long long next);
// Test hooks of the tickle tolerance: the clock it reads (microseconds) and a full reset of its
// process-wide state (disabled, no window).
void setTickleToleranceClock(unsigned long long (*clock)());
void resetTickleTolerance();
}  // namespace detail

}  // namespace Ostrel
