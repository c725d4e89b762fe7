/*
 * Merges repeated and nested rescan requests and runs the scans on one background thread. add()
 * stores a path in a sorted map and raises a semaphore; pop(), called by doBackgroundScans(),
 * waits on it, takes the smallest path and drops the requests below, and scan() then does the
 * work. Shutdown sets the cancelled flag and cancels the scan set, then waits for the loop before
 * it stops the pool.
 */
#include "sync/local/scan_set.h"

#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/statistics.h"

namespace Sync {

namespace {

typedef Ostrel::ScopedLockImpl<Ostrel::FiberMutex> FiberLock;

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:localscan");

Ostrel::CountStatistic<std::uint64_t> *g_filtered =
    Ostrel::registerStatistic("localscan.filtered", Ostrel::CountStatistic<std::uint64_t>());
Ostrel::MaxStatistic<std::uint64_t> *g_maxQueue =
    Ostrel::registerStatistic("localscan.maxqueue", Ostrel::MaxStatistic<std::uint64_t>());

}  // namespace

void ScanSet::add(const std::string &path)
{
    FiberLock lock(m_lock);
    // Names that differ only in case are two folders here, each with its own scan.
    auto it = m_pending.find(path);
    if (it == m_pending.end()) {
        m_pending.emplace(path, true);
        g_maxQueue->update(m_pending.size());
        // One count for each new entry and none for a repeated request: a second count for the
        // same path would wake a pop() that finds no entry for it.
        m_available.notify();
    } else {
        it->second = true;
        g_filtered->increment();
    }
}

ScanTask ScanSet::pop()
{
    if (m_cancelCount.load() != 0)
        OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
    m_available.wait();
    FiberLock lock(m_lock);
    // The wake-up may come from cancel() instead of add(), and the map can then be empty, so this
    // is tested before begin() is used.
    if (m_cancelCount.fetch_add(0) != 0) {
        // Hand the wake-up on, so a later pop raises too.
        m_available.notify();
        OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
    }
    auto first = m_pending.begin();
    ScanTask task{first->first, first->second};
    m_pending.erase(first);
    if (task.recursive)
        removeCoveredLocked(task.path);
    return task;
}

void ScanSet::removeCovered(const std::string &path)
{
    FiberLock lock(m_lock);
    removeCoveredLocked(path);
}

void ScanSet::removeCoveredLocked(const std::string &path)
{
    // The closing slash keeps siblings out: "/a" becomes "/a/", which matches "/a/b" but neither
    // "/ab" nor "/a" itself. A path that already ends in a slash, such as the root, gets no second
    // one.
    const std::string prefix =
        !path.empty() && path[path.size() - 1] == '/' ? path : path + "/";
    auto it = m_pending.lower_bound(prefix);
    while (it != m_pending.end()) {
        // Names that differ from the prefix only in case sort among its own: pass over them.
        if (it->first.compare(0, prefix.size(), prefix) != 0) {
            // Such an entry belongs to another folder, so its scan stays; stopping at it could
            // leave covered scans further on in the queue.
            if (lowerPath(it->first.substr(0, prefix.size())) == lowerPath(prefix)) {
                ++it;
                continue;
            }
            break;
        }
        g_filtered->increment();
        // Takes back the count that add() gave this entry; otherwise a later pop() would wake for
        // a scan that is no longer there.
        m_available.wait();  // never blocks: the count matches the entries
        it = m_pending.erase(it);
    }
}

void ScanSet::cancel()
{
    // Raised before the notify, so that the pop() it wakes already sees a count above zero.
    m_cancelCount.fetch_add(1);
    m_available.notify();
}

std::size_t ScanSet::size()
{
    FiberLock lock(m_lock);
    return m_pending.size();
}

AsyncLocalChangeDetector::AsyncLocalChangeDetector(const ChangeCallback &onFile,
                                                   const ChangeCallback &onDirectory,
                                                   const ActivityCallback &onActivity,
                                                   boost::shared_ptr<Snapshot> snapshot,
                                                   LocalFSConfig *localConfig, bool syncMode)
    : LocalChangeDetector(onFile, onDirectory, onActivity, std::move(snapshot), localConfig,
                          syncMode, false),
      m_pool(1, false)
{
    start();
}

AsyncLocalChangeDetector::AsyncLocalChangeDetector(const ChangeCallback &onFile,
                                                   const ChangeCallback &onDirectory,
                                                   const ActivityCallback &onActivity,
                                                   boost::shared_ptr<Snapshot> snapshot,
                                                   PathMapper &mapper, BlackList &blacklist,
                                                   bool syncMode)
    : LocalChangeDetector(onFile, onDirectory, onActivity, std::move(snapshot), mapper,
                          blacklist, syncMode, false),
      m_pool(1, false)
{
    start();
}

AsyncLocalChangeDetector::~AsyncLocalChangeDetector()
{
    // An owner that never stopped the detector must not leave the scan thread waiting.
    m_scanSet.cancel();
    setCancelled();
    waitForLoopEnd();
    // A waiting thread is let go as soon as m_loopEnded is set, while the loop still has
    // m_loopEndedEvent to set; stopping the pool here ends that thread before the members are
    // destroyed.
    m_pool.stop();
}

void AsyncLocalChangeDetector::start()
{
    m_pool.schedule(boost::function<void()>([this] { doBackgroundScans(); }));
}

void AsyncLocalChangeDetector::cancel()
{
    // The flag comes before the scan set's cancel: when pop() raises, the loop finds it set and
    // ends, instead of calling pop() again.
    setCancelled();
    cancelQuiesceManager();
    m_scanSet.cancel();
}

void AsyncLocalChangeDetector::stop()
{
    cancel();
    OSTREL_LOG_DEBUG(g_log) << "Stopping AsyncLocalChangeDetector - background thread signalled";
    waitForLoopEnd();
    m_pool.stop();
    OSTREL_LOG_DEBUG(g_log) << "Stopping AsyncLocalChangeDetector - background thread exited";
    join();
}

void AsyncLocalChangeDetector::doBackgroundScans()
{
    OSTREL_LOG_TRACE(g_log) << "AsyncLocalChangeDetector::doBackgroundScans starting";
    // An aborted pop() is swallowed below, so this test alone ends the loop.
    while (!isCancelled()) {
        try {
            ScanTask task = m_scanSet.pop();
            scan(task.path, task.recursive, nullptr);
        } catch (Ostrel::OperationAbortedException &) {
        } catch (...) {
            // A failed scan costs only itself: its entry has already left the set, it is not
            // queued again here, and the loop goes on to the next.
            OSTREL_LOG_DEBUG(g_log) << "exception thrown on background local scan"
                                    << boost::current_exception_diagnostic_information();
        }
    }
    OSTREL_LOG_DEBUG(g_log) << "Background scan thread shutdown";
    {
        // Set under the mutex, so that a thread between testing m_loopEnded and falling asleep
        // cannot miss the notification.
        std::lock_guard<std::mutex> lock(m_loopMutex);
        m_loopEnded = true;
    }
    m_loopEndedCondition.notify_all();
    m_loopEndedEvent.set();
}

void AsyncLocalChangeDetector::waitForLoopEnd()
{
    // A fiber waits without holding its thread: the scan it waits for may need that thread's
    // scheduler to finish.
    if (Ostrel::Scheduler::current()) {
        m_loopEndedEvent.wait();
        return;
    }
    std::unique_lock<std::mutex> lock(m_loopMutex);
    // m_loopEnded never goes back to false, so the destructor's wait after an earlier stop()
    // returns at once.
    m_loopEndedCondition.wait(lock, [this] { return m_loopEnded; });
}

}  // namespace Sync
