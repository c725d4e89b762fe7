#pragma once
// Background scanning: the change detector the local synchroniser owns runs its rescans one after
// another on a thread of its own, away from the engine's I/O fibers, taking them from a set of
// pending scans in which repeated requests for a directory, and requests for directories inside
// a directory already waiting, collapse into one scan.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "ostrel/fibersynchronization.h"
#include "ostrel/workerpool.h"
#include "sync/db/fs_less.h"
#include "sync/local/local_change_detector.h"

namespace Sync {

struct ScanTask
{
    std::string path;
    bool recursive;
};

class ScanSet
{
public:
    ScanSet() = default;
    ScanSet(const ScanSet &) = delete;
    ScanSet &operator=(const ScanSet &) = delete;

    // Queues a recursive scan of the path; a path already pending is not queued again (a name
    // that differs only in case is another folder and gets its own scan).
    void add(const std::string &path);
    // The pending scan of the smallest path (a directory before the ones inside it), which then
    // covers the pending scans below it. Suspends the calling fiber while nothing is pending;
    // raises Ostrel::OperationAbortedException once cancelled.
    ScanTask pop();
    // Drops the pending scans below the path (compared byte for byte).
    void removeCovered(const std::string &path);
    // Makes a waiting pop, and every later one, raise.
    void cancel();
    std::size_t size();

private:
    void removeCoveredLocked(const std::string &path);

    std::map<std::string, bool, fs_less> m_pending;
    Ostrel::FiberMutex m_lock;
    Ostrel::FiberSemaphore m_available;
    std::atomic<std::int32_t> m_cancelCount{0};
};

class AsyncLocalChangeDetector : public LocalChangeDetector
{
public:
    // Verifies no content; the scan thread starts at once, waiting on the empty scan set.
    AsyncLocalChangeDetector(const ChangeCallback &onFile, const ChangeCallback &onDirectory,
                             const ActivityCallback &onActivity,
                             boost::shared_ptr<Snapshot> snapshot, LocalFSConfig *localConfig,
                             bool syncMode);
    AsyncLocalChangeDetector(const ChangeCallback &onFile, const ChangeCallback &onDirectory,
                             const ActivityCallback &onActivity,
                             boost::shared_ptr<Snapshot> snapshot, PathMapper &mapper,
                             BlackList &blacklist, bool syncMode);
    ~AsyncLocalChangeDetector() override;

    void cancel() override;
    // Cancels, waits for the scan loop and then the scan thread to end, then joins the detector.
    // Runs on a fiber of another scheduler than the scan thread, or on a thread without one.
    void stop() override;

    // Where the local synchroniser queues its rescans.
    ScanSet &scanSet() { return m_scanSet; }

protected:
    void rescanLater(const std::string &directory) override { m_scanSet.add(directory); }

private:
    void start();
    void doBackgroundScans();
    // Returns once the scan loop has ended. A scan of the loop may have lent its fiber to another
    // scheduler (a server check on the I/O manager): the pool must keep running until that fiber
    // is home, or it would never run again and the scan lock it holds would stay taken.
    void waitForLoopEnd();

    ScanSet m_scanSet;
    std::mutex m_loopMutex;
    std::condition_variable m_loopEndedCondition;
    bool m_loopEnded = false;
    Ostrel::FiberEvent m_loopEndedEvent{false};
    Ostrel::WorkerPool m_pool;
};

}  // namespace Sync
