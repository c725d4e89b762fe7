/*
 * Runs a fiber scheduler's idle loop on a Windows I/O completion port. An operation's AsyncEvent
 * records the issuing fiber, and idle takes the completion packet off the port and schedules that
 * fiber again; due timers are scheduled from the same loop, and tickle posts a dummy packet to end
 * a wait. Waitable handles go to wait blocks, each with a thread of its own that schedules a
 * callback or fiber when a handle is signalled. Pending operations, timers and live wait blocks
 * all hold off stopping. Where both are needed, the manager's mutex is taken before a block's.
 */
#include "ostrel/iomanager_iocp.h"

#include <cstring>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>

#include "ostrel/assert.h"
#include "ostrel/dynamiclibrary.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/thread.h"
#include "platform/tls.h"
#include "platform/waitable.h"

namespace Ostrel {

namespace {

Logger::ptr g_log = Log::lookup("ostrel:iomanager");
Logger::ptr g_logWaitBlock = Log::lookup("ostrel:iomanager:waitblock");

// A packet with this key is a tickle, not a completion.
const platform::ULONG_PTR kTickleKey = ~platform::ULONG_PTR(0);

// Process-wide tolerance of failing tickles: up to kTolerance failures per kWindowSeconds.
constexpr unsigned kTolerance = 5;
constexpr unsigned long long kWindowSeconds = 60;

// One record for the whole process, shared by the tickles of all managers. The mutex covers every
// field, the clock pointer included.
struct TickleTolerance
{
    std::mutex mutex;
    bool enabled = false;
    // In milliseconds, while the clock gives microseconds. At zero, the first counted failure
    // opens a new window unless the clock itself is still within the first window's length.
    unsigned long long windowStartMs = 0;
    unsigned count = 0;
    unsigned long long (*clock)() = &TimerManager::now;
};

// The record is allocated once and never destroyed, so a thread that still tickles while static
// objects are being torn down finds a live mutex.
TickleTolerance &tolerance()
{
    static TickleTolerance *t = new TickleTolerance;
    return *t;
}

}  // namespace

namespace detail {
// Turns a timer distance in microseconds into a wait in milliseconds: 2500 gives 3, 3000 gives 4,
// and 0 gives 1. All ones means no timer and waits without limit. A huge distance is capped one
// below INFINITE, since that value would turn a finite wait into an endless one.
platform::DWORD idleTimeout(unsigned long long next)
{
    if (next == ~0ull)
        return platform::INFINITE;
    // Rounded up so that the timer is due when the wait ends.
    unsigned long long ms = next / 1000 + 1;
    return ms >= platform::INFINITE ? platform::INFINITE - 1 : static_cast<platform::DWORD>(ms);
}

// A null clock restores the default one. The new clock must count microseconds, as tickle divides
// its value by 1000.
void setTickleToleranceClock(unsigned long long (*clock)())
{
    std::unique_lock<std::mutex> lock(tolerance().mutex);
    tolerance().clock = clock ? clock : &TimerManager::now;
}

// Switches tolerance off and clears the window, but leaves a replaced clock in place.
void resetTickleTolerance()
{
    std::unique_lock<std::mutex> lock(tolerance().mutex);
    tolerance().enabled = false;
    tolerance().windowStartMs = 0;
    tolerance().count = 0;
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// AsyncEvent

AsyncEvent::AsyncEvent() : m_scheduler(nullptr), m_thread(NO_THREAD)
{
    // Windows expects unused OVERLAPPED fields to be zero when an operation starts.
    std::memset(&overlapped, 0, sizeof overlapped);
}

// ---------------------------------------------------------------------------------------------
// Wait blocks

class IOManager::WaitBlock : public boost::enable_shared_from_this<WaitBlock>
{
public:
    typedef boost::shared_ptr<WaitBlock> ptr;

    explicit WaitBlock(IOManager &outer);
    ~WaitBlock();
    WaitBlock(const WaitBlock &) = delete;
    WaitBlock &operator=(const WaitBlock &) = delete;

    // False when the block is full or closed.
    bool registerEvent(platform::HANDLE handle, const boost::function<void()> &dg, bool recurring);
    std::size_t unregisterEvent(platform::HANDLE handle);

private:
    static constexpr int kEntries = platform::MAXIMUM_WAIT_OBJECTS;  // entry 0: reconfigure
    void run();
    void removeEntry(int index);
    // Copies entries 0..n (the caller holds the mutex); returns the count.
    platform::DWORD snapshot(platform::HANDLE *handles);
    void setAcknowledge();

    // Guards the tables and the count. The block's thread releases it before asking for the
    // manager's mutex, which keeps the lock order the same as in the register and unregister
    // calls.
    std::mutex m_mutex;
    IOManager &m_outer;
    // Set by the block's thread once it has seen a changed table; unregisterEvent waits on it.
    platform::HANDLE m_hAcknowledge;
    // This and the next four arrays run in parallel: index i describes one registration. Entries 1
    // to m_inUseCount are in use without gaps, because the handles are passed to the wait call as
    // one contiguous array.
    platform::HANDLE m_handles[kEntries];
    Scheduler *m_schedulers[kEntries];
    Fiber::ptr m_fibers[kEntries];
    boost::function<void()> m_dgs[kEntries];
    bool m_recurring[kEntries];
    // Zero only until the first registration, then 1 to kEntries - 1. When the last entry goes it
    // becomes -1, which closes the block for good: its thread is leaving, so a later registration
    // has to go to another block.
    int m_inUseCount;
};

IOManager::WaitBlock::WaitBlock(IOManager &outer)
    : m_outer(outer), m_hAcknowledge(nullptr), m_inUseCount(0)
{
    for (int i = 0; i < kEntries; ++i) {
        m_handles[i] = nullptr;
        m_schedulers[i] = nullptr;
        m_recurring[i] = false;
    }
    // Auto-reset and initially unsignalled. Several SetEvent calls before the thread wakes merge
    // into one wake-up, which is enough because the thread then copies the whole table.
    m_handles[0] = platform::CreateEventW(nullptr, 0, 0, nullptr);
    platform::DWORD error = platform::GetLastError();
    OSTREL_LOG_DEBUG(g_logWaitBlock)
        << this << " CreateEventW(): " << m_handles[0] << " (" << error_t(error) << ")";
    if (!m_handles[0])
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "CreateEventW");
    m_hAcknowledge = platform::CreateEventW(nullptr, 0, 0, nullptr);
    error = platform::GetLastError();
    OSTREL_LOG_DEBUG(g_logWaitBlock)
        << this << " CreateEventW(): " << m_hAcknowledge << " (" << error_t(error) << ")";
    if (!m_hAcknowledge) {
        // The destructor does not run when a constructor throws, so the first event is closed
        // here.
        platform::CloseHandle(m_handles[0]);
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "CreateEventW");
    }
}

IOManager::WaitBlock::~WaitBlock()
{
    for (platform::HANDLE h : {m_handles[0], m_hAcknowledge}) {
        platform::BOOL result = platform::CloseHandle(h);
        platform::DWORD error = result ? 0 : platform::GetLastError();
        OSTREL_LOG_DEBUG(g_logWaitBlock)
            << this << " CloseHandle(" << h << "): " << result << " (" << error_t(error) << ")";
    }
}

// Fills the next free entry, then makes the block's thread notice it: the first entry starts the
// thread, later ones wake it through entry 0. With an empty callback the calling fiber itself is
// stored, to be resumed on its current scheduler when the handle is signalled.
bool IOManager::WaitBlock::registerEvent(platform::HANDLE handle, const boost::function<void()> &dg,
                                         bool recurring)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // With 64 wait objects and entry 0 reserved, a block takes 63 registrations; the 64th is
    // refused and the manager tries elsewhere.
    if (m_inUseCount == -1 || m_inUseCount == kEntries - 1)
        return false;
    int n = ++m_inUseCount;
    m_handles[n] = handle;
    // A registration made outside any scheduler (a plain thread) is served on the manager itself;
    // only a callback can be: a plain thread's own fiber cannot be resumed on another thread.
    Scheduler *current = Scheduler::current();
    OSTREL_ASSERT(current || dg);
    m_schedulers[n] = current ? current : &m_outer;
    if (!dg)
        m_fibers[n] = Fiber::current();
    m_dgs[n] = dg;
    m_recurring[n] = recurring;
    OSTREL_LOG_DEBUG(g_logWaitBlock)
        << this << " registerEvent(" << handle << ", " << (dg ? 1 : 0) << ")";
    if (n == 1) {
        // The mutex is still held here, so the new thread blocks at its first lock until the entry
        // is complete. The bound shared pointer keeps the block alive for as long as the thread
        // runs.
        try {
            // Never joined: the thread ends by itself once the block holds nothing.
            Thread thread(boost::bind(&WaitBlock::run, shared_from_this()));
        } catch (...) {
            // Without its thread the block is of no use: close it for good.
            removeEntry(1);
            m_inUseCount = -1;
            throw;
        }
    } else if (!platform::SetEvent(m_handles[0])) {
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("SetEvent");
    }
    return true;
}

// Removes every registration of the handle and returns how many there were. It returns only after
// the block's thread has acknowledged the change, so that thread is no longer waiting on the
// handle. Callbacks already scheduled may still run afterwards.
std::size_t IOManager::WaitBlock::unregisterEvent(platform::HANDLE handle)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_inUseCount == -1)
        return 0;
    std::size_t removed = 0;
    // The search starts over after each removal because removeEntry shifts the later entries down,
    // and the same handle may be registered more than once.
    for (;;) {
        int found = 0;
        for (int i = 1; i <= m_inUseCount; ++i) {
            if (m_handles[i] == handle) {
                found = i;
                break;
            }
        }
        if (!found)
            break;
        OSTREL_LOG_DEBUG(g_logWaitBlock) << this << " unregisterEvent(" << handle << "): 1";
        removeEntry(found);
        ++removed;
        if (--m_inUseCount == 0) {
            m_inUseCount = -1;
            break;
        }
    }
    if (removed) {
        // An earlier wake-up, for example from a registration, may have left the acknowledgement
        // set, and the wait below would then end too early. Resetting under the mutex ensures that
        // the next acknowledgement comes after this change.
        if (!platform::ResetEvent(m_hAcknowledge))
            OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("ResetEvent");
        if (!platform::SetEvent(m_handles[0]))
            OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("SetEvent");
        // The block's thread needs this mutex before it can acknowledge; waiting with it held
        // would deadlock.
        lock.unlock();
        // The whole thread waits: the block's thread answers within one wake-up.
        if (platform::WaitForSingleObject(m_hAcknowledge, platform::INFINITE) ==
            platform::WAIT_FAILED)
            OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("WaitForSingleObject");
    }
    return removed;
}

// Closes the gap by moving later entries down one place: with three in use, removing 1 moves 2 to
// 1 and 3 to 2, then clears 3. The caller holds the mutex and lowers m_inUseCount afterwards, as
// the old count marks the last entry here.
void IOManager::WaitBlock::removeEntry(int index)
{
    int last = m_inUseCount;
    for (int i = index; i < last; ++i) {
        m_handles[i] = m_handles[i + 1];
        m_schedulers[i] = m_schedulers[i + 1];
        m_fibers[i] = m_fibers[i + 1];
        m_dgs[i] = m_dgs[i + 1];
        m_recurring[i] = m_recurring[i + 1];
    }
    m_handles[last] = nullptr;
    m_schedulers[last] = nullptr;
    m_fibers[last].reset();
    m_dgs[last].clear();
    m_recurring[last] = false;
}

// Two registrations give a count of 3, as entry 0 is included. The copy lets the thread wait
// without the mutex while others change the table. Callers rule out a closed block first.
platform::DWORD IOManager::WaitBlock::snapshot(platform::HANDLE *handles)
{
    platform::DWORD count = static_cast<platform::DWORD>(m_inUseCount + 1);
    std::memcpy(handles, m_handles, count * sizeof(platform::HANDLE));
    return count;
}

void IOManager::WaitBlock::setAcknowledge()
{
    if (!platform::SetEvent(m_hAcknowledge))
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("SetEvent");
}

// The block's thread waits on a private copy of the handles and takes a new copy after each
// wake-up. Entry 0 reports a changed table; any other index is a signalled handle whose callback
// or fiber is scheduled. The thread ends when the block closes, and then takes the block off the
// manager's list.
void IOManager::WaitBlock::run()
{
    platform::HANDLE handles[kEntries];
    platform::DWORD count = 0;
    {
        // The only registration may have been removed before this thread got going; count then
        // stays 0 and the loop is skipped.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_inUseCount == -1)
            setAcknowledge();
        else
            count = snapshot(handles);
    }
    OSTREL_LOG_DEBUG(g_logWaitBlock) << this << " run " << count;

    while (count) {
        platform::DWORD result =
            platform::WaitForMultipleObjects(count, handles, 0, platform::INFINITE);
        platform::DWORD error = result == platform::WAIT_FAILED ? platform::GetLastError() : 0;
        if (result == platform::WAIT_FAILED)
            OSTREL_LOG_ERROR(g_logWaitBlock)
                << this << " WaitForMultipleObjects(" << count << ", "
                << static_cast<void *>(handles) << "): " << result << " (" << error_t(error) << ")";
        else
            OSTREL_LOG_DEBUG(g_logWaitBlock)
                << this << " WaitForMultipleObjects(" << count << ", "
                << static_cast<void *>(handles) << "): " << result << " (" << error_t(error) << ")";
        if (result == platform::WAIT_FAILED)
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "WaitForMultipleObjects");

        if (result == platform::WAIT_OBJECT_0) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Acknowledging before the new copy is made is fine, because the mutex is held until
            // the copy is complete and the old handles are not waited on again.
            setAcknowledge();
            if (m_inUseCount == -1)
                break;
            count = snapshot(handles);
            OSTREL_LOG_DEBUG(g_logWaitBlock) << this << " reconfigure " << count;
            continue;
        }
        if (result >= platform::WAIT_OBJECT_0 + count)
            continue;  // nothing else comes from the objects registered here

        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_inUseCount == -1) {
            setAcknowledge();
            break;
        }
        // The index belongs to the copy, and the table may have shifted since the wait ended, so
        // the entry is looked up again by handle. If it has been unregistered meanwhile, nothing
        // is scheduled. Of duplicate registrations the earliest is served.
        platform::HANDLE signalled = handles[result - platform::WAIT_OBJECT_0];
        int found = 0;
        for (int i = 1; i <= m_inUseCount; ++i) {
            if (m_handles[i] == signalled) {
                found = i;
                break;
            }
        }
        OSTREL_LOG_DEBUG(g_logWaitBlock)
            << this << " Event " << signalled << " " << (found ? 1 : 0);
        if (found) {
            if (m_dgs[found])
                m_schedulers[found]->schedule(m_dgs[found]);
            else
                m_schedulers[found]->schedule(m_fibers[found]);
            // A recurring entry stays in the table, so a handle that remains signalled is
            // scheduled again on each pass.
            if (!m_recurring[found]) {
                removeEntry(found);
                if (--m_inUseCount == 0) {
                    m_inUseCount = -1;
                    break;
                }
            }
        }
        count = snapshot(handles);
    }

    // Leaving, however the loop ended: an unregisterEvent waiting on this block must return.
    setAcknowledge();
    OSTREL_LOG_DEBUG(g_logWaitBlock) << this << " done";
    // Holds the block through its removal from the list, which may drop the manager's reference.
    ptr self = shared_from_this();
    // Taken only after the acknowledgement, since IOManager::unregisterEvent holds this mutex
    // while it waits for one. The tickle is posted under it as well: idle and stopping read the
    // list under the same mutex, so they cannot find it empty before the packet has been posted.
    std::unique_lock<std::mutex> lock(m_outer.m_mutex);
    m_outer.m_waitBlocks.remove(self);
    // An idle thread re-checks whether the manager may stop now.
    m_outer.tickle();
}

// ---------------------------------------------------------------------------------------------
// IOManager

IOManager::IOManager(std::size_t threads, bool useCaller, bool autoStart)
    : Scheduler(threads, useCaller), m_hCompletionPort(nullptr), m_pendingEventCount(0)
{
    m_hCompletionPort =
        platform::CreateIoCompletionPort(platform::INVALID_HANDLE_VALUE, nullptr, 0, 0);
    platform::DWORD error = platform::GetLastError();
    if (m_hCompletionPort)
        OSTREL_LOG_VERBOSE(g_log) << this << " CreateIoCompletionPort(): " << m_hCompletionPort
                                  << " (" << error_t(error) << ")";
    else
        OSTREL_LOG_ERROR(g_log) << this << " CreateIoCompletionPort(): " << m_hCompletionPort
                                << " (" << error_t(error) << ")";
    if (!m_hCompletionPort)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "CreateIoCompletionPort");
    // Threads may start only once the port exists, because idle waits on it. If starting fails the
    // destructor does not run, so the port is closed by hand.
    if (autoStart) {
        try {
            start();
        } catch (...) {
            platform::CloseHandle(m_hCompletionPort);
            throw;
        }
    }
}

IOManager::~IOManager()
{
    // The scheduler must stop before the port is closed, as its idle threads wait on that port.
    stop();
    platform::CloseHandle(m_hCompletionPort);
    m_waitBlocks.clear();
}

// Ties the handle to this manager's port, so completions of its overlapped operations arrive in
// idle. Success is the port itself being returned. The key is 0, which keeps these packets
// distinct from tickles.
void IOManager::registerFile(platform::HANDLE handle)
{
    platform::HANDLE result = platform::CreateIoCompletionPort(handle, m_hCompletionPort, 0, 0);
    platform::DWORD error = platform::GetLastError();
    if (result == m_hCompletionPort)
        OSTREL_LOG_DEBUG(g_log) << this << " CreateIoCompletionPort(" << handle << ", "
                                << m_hCompletionPort << "): " << result << " (" << error_t(error)
                                << ")";
    else
        OSTREL_LOG_ERROR(g_log) << this << " CreateIoCompletionPort(" << handle << ", "
                                << m_hCompletionPort << "): " << result << " (" << error_t(error)
                                << ")";
    if (result != m_hCompletionPort)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "CreateIoCompletionPort");
}

// Call this on the issuing thread and fiber before starting the operation: the completion may be
// taken off the port at once, and idle needs the scheduler and fiber by then. The raised count
// keeps the manager from stopping until the completion arrives or unregisterEvent is called.
void IOManager::registerEvent(AsyncEvent *e)
{
    // Stored before the thread id, which cancelEvent reads first: whoever sees the id also sees
    // the scheduler that goes with it.
    e->m_scheduler.store(Scheduler::current(), std::memory_order_release);
    e->m_thread.store(platform::GetCurrentThreadId(), std::memory_order_release);
    e->m_fiber = Fiber::current();
    OSTREL_LOG_DEBUG(g_log) << this << " registerEvent(" << e << ")";
    ++m_pendingEventCount;
}

// Undoes registerEvent for an operation that will post no completion, such as one that failed to
// start. If a packet still came, idle would find no scheduler or fiber in the record and its
// assertion would fail.
void IOManager::unregisterEvent(AsyncEvent *e)
{
    OSTREL_LOG_DEBUG(g_log) << this << " unregisterEvent(" << e << ")";
    e->m_thread.store(AsyncEvent::NO_THREAD, std::memory_order_release);
    e->m_scheduler.store(nullptr, std::memory_order_release);
    e->m_fiber.reset();
    --m_pendingEventCount;
}

// Only requests cancellation; a cancelled operation still completes through the port, and that is
// where its fiber is resumed and the count lowered. An operation that is no longer found counts as
// success.
void IOManager::cancelEvent(platform::HANDLE handle, AsyncEvent *e)
{
    OSTREL_LOG_DEBUG(g_log) << this << " cancelEvent(" << handle << ", " << e << ")";
    if (pCancelIoEx(handle, &e->overlapped))
        return;
    platform::DWORD error = platform::GetLastError();
    if (error == platform::ERROR_NOT_FOUND || error == platform::ERROR_FILE_NOT_FOUND)
        return;
    if (error != platform::ERROR_CALL_NOT_IMPLEMENTED)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "CancelIoEx");

    // Without CancelIoEx only the issuing thread can cancel (CancelIo): go there.
    platform::DWORD thread = e->m_thread.load(std::memory_order_acquire);
    Scheduler *scheduler = e->m_scheduler.load(std::memory_order_acquire);
    if (thread == AsyncEvent::NO_THREAD || !scheduler)
        return;
    // CancelIo covers all operations this thread has issued on the handle, not just this one.
    if (thread == platform::GetCurrentThreadId()) {
        if (!platform::CancelIo(handle))
            OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("CancelIo");
        return;
    }
    Scheduler *previous = Scheduler::current();
    scheduler->switchTo(thread);
    platform::BOOL ok = platform::CancelIo(handle);
    // The last error belongs to the thread, so it is saved before the fiber switches back to its
    // previous scheduler.
    error = ok ? 0 : platform::GetLastError();
    if (previous)
        previous->switchTo();
    if (!ok)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "CancelIo");
}

// Offers the handle to each block in turn and opens a new one when all are full or closed. A
// closed block can still be listed until its thread removes it, but it refuses the registration.
void IOManager::registerEvent(platform::HANDLE handle, boost::function<void()> dg, bool recurring)
{
    OSTREL_LOG_DEBUG(g_log) << this << " registerEvent(" << handle << ", " << (dg ? 1 : 0) << ")";
    std::unique_lock<std::mutex> lock(m_mutex);
    for (const WaitBlock::ptr &block : m_waitBlocks) {
        if (block->registerEvent(handle, dg, recurring))
            return;
    }
    WaitBlock::ptr block(new WaitBlock(*this));
    m_waitBlocks.push_back(block);
    try {
        bool registered = block->registerEvent(handle, dg, recurring);
        OSTREL_ASSERT(registered);
    } catch (...) {
        // A block left in the list without a running thread would never be removed, and stopping
        // would stay false.
        m_waitBlocks.remove(block);
        throw;
    }
}

// Adds up the removals from all blocks, since the same handle may sit in several. The list cannot
// change during the loop because the mutex is held across the waits.
std::size_t IOManager::unregisterEvent(platform::HANDLE handle)
{
    std::size_t total = 0;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (const WaitBlock::ptr &block : m_waitBlocks)
            total += block->unregisterEvent(handle);
    }
    OSTREL_LOG_DEBUG(g_log) << this << " unregisterEvent(" << handle << "): " << total;
    return total;
}

void IOManager::enableTickleErrorTolerance()
{
    std::unique_lock<std::mutex> lock(tolerance().mutex);
    tolerance().enabled = true;
}

// True only with no timer left, the base scheduler ready to stop, no operation pending and no wait
// block listed. The manager's mutex is taken only for the last test.
bool IOManager::stopping()
{
    if (nextTimer() != ~0ull)
        return false;
    if (!Scheduler::stopping())
        return false;
    if (m_pendingEventCount.load() != 0)
        return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_waitBlocks.empty();
}

// Moves the callbacks of due timers into the scheduler's queue as one batch and tells whether
// there were any.
bool IOManager::scheduleTimers()
{
    std::vector<boost::function<void()>> dgs = processTimers();
    if (dgs.empty())
        return false;
    bool queueWasEmpty;
    {
        std::unique_lock<std::mutex> lock(mutex());
        // Only the first answer matters: with the mutex held, the queue cannot be empty for the
        // later callbacks. The tickle waits until the mutex is released.
        queueWasEmpty = scheduleNoLock(dgs.front());
        for (std::size_t i = 1; i < dgs.size(); ++i)
            scheduleNoLock(dgs[i]);
    }
    if (queueWasEmpty)
        tickle();
    return true;
}

// Each pass checks whether the manager may stop, waits on the port no longer than until the next
// timer, and schedules what has become ready. It then yields so that the scheduler can run that
// work. An OperationAbortedException out of the yield ends the loop.
void IOManager::idle()
{
    platform::OVERLAPPED_ENTRY entries[64];
    for (;;) {
        unsigned long long next = nextTimer();
        // The lock-free test first: while operations are pending the scheduler is not asked.
        if (next == ~0ull && m_pendingEventCount.load() == 0 && Scheduler::stopping()) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_waitBlocks.empty())
                return;
        }

        platform::DWORD timeout = detail::idleTimeout(next);
        platform::DWORD count = 0;
        platform::BOOL result =
            pGetQueuedCompletionStatusEx(m_hCompletionPort, entries, 64, &count, timeout, 0);
        platform::DWORD error = platform::GetLastError();
        OSTREL_LOG_DEBUG(g_log) << this << " GetQueuedCompletionStatusEx(" << m_hCompletionPort
                                << ", " << timeout << "): " << result << ", (" << count << ") ("
                                << error_t(result ? 0 : error) << ")";

        if (result || error == 0) {
            scheduleTimers();
            long long completions = 0;
            for (platform::DWORD i = 0; i < count; ++i) {
                if (entries[i].lpCompletionKey == kTickleKey) {
                    OSTREL_LOG_VERBOSE(g_log) << this << " received tickle";
                    continue;
                }
                // The cast relies on overlapped being at the very start of AsyncEvent.
                AsyncEvent *e = reinterpret_cast<AsyncEvent *>(entries[i].lpOverlapped);
                OSTREL_LOG_TRACE(g_log)
                    << this << " OVERLAPPED_ENTRY {" << entries[i].lpCompletionKey << ", "
                    << static_cast<void *>(entries[i].lpOverlapped) << ", "
                    << e->overlapped.Internal << ", " << entries[i].dwNumberOfBytesTransferred
                    << "}";
                // Everything is taken out of the record first: once the fiber is scheduled it may
                // run on another thread and reuse the record at once.
                Scheduler *scheduler = e->m_scheduler.load(std::memory_order_acquire);
                Fiber::ptr fiber;
                // The swap leaves the record without a fiber, so it keeps no reference once the
                // operation is done.
                fiber.swap(e->m_fiber);
                OSTREL_ASSERT(scheduler && fiber);
                e->m_thread.store(AsyncEvent::NO_THREAD, std::memory_order_release);
                e->m_scheduler.store(nullptr, std::memory_order_release);
                scheduler->schedule(std::move(fiber));
                ++completions;
            }
            // Lowered only after the fibers have been scheduled. Idle threads read this count
            // before they ask Scheduler::stopping, so one that finds it at zero cannot overlook
            // fibers still on their way into a queue.
            m_pendingEventCount -= completions;
            try {
                // Yields even when only tickles arrived, since a tickle may mean that new work is
                // waiting in the queue.
                Fiber::yield();
            } catch (OperationAbortedException &) {
                return;
            }
            continue;
        }
        if (error == platform::WAIT_TIMEOUT) {
            // When no timer was due there is nothing to run, so the loop goes straight to a new
            // wait.
            if (scheduleTimers()) {
                try {
                    Fiber::yield();
                } catch (OperationAbortedException &) {
                    return;
                }
            }
            continue;
        }
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "GetQueuedCompletionStatusEx");
    }
}

// Posts a packet without an OVERLAPPED to wake one waiting thread. The port queues it, so it is
// not lost if nobody waits at that moment. A failure throws unless tolerance is enabled and the
// current window still has room.
void IOManager::tickle()
{
    platform::BOOL result =
        platform::PostQueuedCompletionStatus(m_hCompletionPort, 0, kTickleKey, nullptr);
    platform::DWORD error = result ? 0 : platform::GetLastError();
    if (result)
        OSTREL_LOG_DEBUG(g_log) << this << " PostQueuedCompletionStatus(" << m_hCompletionPort
                                << ", 0, ~0, NULL): " << result << " (" << error_t(error) << ")";
    else
        OSTREL_LOG_ERROR(g_log) << this << " PostQueuedCompletionStatus(" << m_hCompletionPort
                                << ", 0, ~0, NULL): " << result << " (" << error_t(error) << ")";
    if (result)
        return;
    {
        TickleTolerance &t = tolerance();
        std::unique_lock<std::mutex> lock(t.mutex);
        if (t.enabled) {
            unsigned long long nowMs = t.clock() / 1000;
            // Whole seconds are compared: with a window opened at 10000 ms, a failure at 70999 ms
            // gives 60 and still belongs to it, while one at 71000 ms gives 61 and opens a new
            // one.
            if ((nowMs - t.windowStartMs) / 1000 > kWindowSeconds) {
                t.windowStartMs = nowMs;
                t.count = 0;
            }
            // Failures one to five in a window are logged and ignored; the sixth falls through to
            // the throw.
            if (++t.count <= kTolerance) {
                OSTREL_LOG_INFO(g_logWaitBlock)
                    << this << "  Ignoring PostQueuedCompletionStatus failure. Error tolerance = "
                    << kTolerance << " Error count = " << t.count;
                return;
            }
        }
    }
    OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "PostQueuedCompletionStatus");
}

// A thread already waiting uses a timeout worked out from the earlier state of the timers; waking
// it makes idle compute a shorter one.
void IOManager::onNewEarliestTimer()
{
    tickle();
}

}  // namespace Ostrel
