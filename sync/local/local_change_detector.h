#pragma once
// Finds the local changes the directory watcher did not deliver: compares a local directory
// (alone or with everything below it) with the snapshot's record of it and with the uploads still
// waiting in the send queue, and reports every new, changed and deleted file and every new and
// deleted directory, straight to two callbacks or, once a quiesce manager is attached, through it
// after the changed files have settled.
//
// Deletions are reported only from evidence: a directory whose listing failed (unreadable,
// failing half-way), a root that is missing, unreadable, an empty mount point or no longer the
// directory first seen under its path (device and inode) never yields a deletion; that
// comparison is abandoned with a log line. A change is a change of size or modification time.
// Letter case: a local name that differs from a recorded one only in case is matched to it when
// the recorded name itself is not there; of two local names that differ only in case the first
// in order is compared and the second skipped with a notice; a recorded name is never reported
// deleted while a local name differing from it only in case exists.
// A name the path mapper refuses (a backslash in it) is skipped alone, with everything below a
// folder of such a name, and told once (RefusedNames); it is never reported new or deleted.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrel/fibersynchronization.h"
#include "sync/transfer/runnable.h"
#include "sync/db/fs_less.h"

namespace Ostrel {
class Timer;
class TimerManager;
}  // namespace Ostrel

namespace Sync {

class BlackList;
class FileQueue;
class FileQuiesceManager;
class LocalFSConfig;
class PathMapper;
class RefusedNames;
class Snapshot;
struct StatBuf;

// What the detector needs of the upload queue; the file queue's send queue in the engine.
class QueuedUploads
{
public:
    typedef boost::shared_ptr<QueuedUploads> ptr;
    virtual ~QueuedUploads() {}
    // Under the queue's lock: the queued file uploads (local path and mtime) and directory
    // creations (local path) whose server path lies below remoteDirectory; deletions are left out.
    virtual void collect(const std::string &remoteDirectory,
                         std::map<std::string, std::int64_t, fs_less> &files,
                         std::set<std::string, fs_less> &directories) = 0;
    // Whether an upload of the server path is queued or running.
    virtual bool isActive(const std::string &remotePath) = 0;
};

// The send queue of the file queue as the detector reads it (local_change_detector_queue.cpp).
QueuedUploads::ptr queuedUploadsOf(const boost::shared_ptr<FileQueue> &queue);

class LocalChangeDetector : public Runnable
{
public:
    // Local path and status, null for a deletion.
    typedef boost::function<void(const std::string &, const StatBuf *)> ChangeCallback;
    typedef boost::function<void(bool)> ActivityCallback;

    // The time a report hands the quiesce manager for a new file or directory.
    static constexpr std::uint64_t NEW_TIME = 9223372036854775807ull;

    // localConfig is the engine's and outlives the detector; onDirectory may be empty.
    LocalChangeDetector(const ChangeCallback &onFile, const ChangeCallback &onDirectory,
                        const ActivityCallback &onActivity, boost::shared_ptr<Snapshot> snapshot,
                        LocalFSConfig *localConfig, bool syncMode, bool verifyContent);
    // The same with the mapper and blacklist given directly (both outlive the detector).
    LocalChangeDetector(const ChangeCallback &onFile, const ChangeCallback &onDirectory,
                        const ActivityCallback &onActivity, boost::shared_ptr<Snapshot> snapshot,
                        PathMapper &mapper, BlackList &blacklist, bool syncMode,
                        bool verifyContent);
    ~LocalChangeDetector() override;

    void run() override {}
    void cancel() override;
    void stop() override { join(); }
    // Cancels, waits for a running scan, then stops and drops the quiesce manager. Runs on a fiber.
    virtual void join();

    // Compares path (recursive: with everything below it) with the snapshot; adds the stored
    // sizes of the compared directories' files to total when given. One scan at a time.
    void scan(const std::string &path, bool recursive, std::uint64_t *total = nullptr);
    void compareWithSnapshot(const std::string &directory, bool recursive, std::uint64_t *total);

    // Reports go through a quiesce manager on these timers from now on.
    void attachQuiesceManager(const boost::shared_ptr<Ostrel::TimerManager> &timers);
    // The upload queue whose waiting uploads count as known; empty for none.
    void setFileQueue(const boost::shared_ptr<FileQueue> &queue);
    void setQueuedUploads(const QueuedUploads::ptr &uploads);

    // Remembers which file system object each root is now (device and inode): done when the
    // detector is made, and by a scan for a root not seen before.
    void recordRoots();

    // A local name that differs from another only in letter case is not synced (the service and
    // the snapshot would take both for one file): the first stays, the other is skipped. Each
    // skip is logged; the user is told once per name (UPLOAD_ERROR, "Illegal Path", with a
    // CaseClashDetail naming the kept one).
    void reportCaseClash(const std::string &skipped, const std::string &kept);
    // The names the mapper refuses (a backslash in a name): skipped alone by every scan, each told
    // once (RefusedNames). The local synchroniser shares them with its watcher and its handling
    // of single changes, so that a name is told once whichever of them meets it first.
    const std::shared_ptr<RefusedNames> &refusedNames() const { return m_refused; }
    // Replaces them (before the first scan), e.g. with ones that tell the console's scan.
    void setRefusedNames(const std::shared_ptr<RefusedNames> &refused) { m_refused = refused; }

protected:
    bool isCancelled() const { return m_cancelled.load(); }
    void setCancelled() { m_cancelled.store(true); }
    void cancelQuiesceManager();
    // Asks for another look at a directory after the quiesce time; the background detector queues
    // a scan, a plain one has nobody to ask.
    virtual void rescanLater(const std::string &directory) { (void)directory; }

private:
    struct Known
    {
        std::int64_t mtime;
        std::uint64_t size;
        bool sizeKnown;
    };
    typedef std::map<std::string, Known> KnownFiles;
    typedef std::set<std::string, fs_less> PathSet;

    std::mutex m_caseClashMutex;
    std::set<std::string> m_reportedCaseClashes;

    void reportNewTree(const std::string &directory);
    void reportFileChange(const std::string &path, const StatBuf *status, std::uint64_t time);
    void reportDirectoryChange(const std::string &path, bool created);
    bool contentMatchesSnapshot(const std::string &path);
    void onQuiescedDirectoryChange(const std::string &path, const StatBuf *status);
    // Whether deletions may be reported below path now; when not, logs why.
    bool mayReportDeletions(const std::string &path, const char *what);
    bool isRoot(const std::string &path) const;
    void rememberRoots(bool replace);
    void scheduleLookAgain();
    void cancelLookAgain();

    ChangeCallback m_onFile;
    ChangeCallback m_onDirectory;
    ActivityCallback m_onActivity;
    boost::shared_ptr<Snapshot> m_snapshot;
    std::unique_ptr<FileQuiesceManager> m_quiesce;
    Ostrel::FiberMutex m_scanMutex;
    QueuedUploads::ptr m_uploads;
    PathMapper &m_mapper;
    BlackList &m_blacklist;
    std::shared_ptr<RefusedNames> m_refused;
    bool m_syncMode;
    bool m_verifyContent;
    std::atomic<bool> m_cancelled{false};

    boost::shared_ptr<Ostrel::TimerManager> m_timers;
    std::int64_t m_scanStart = 0;            // Unix seconds; under the scan mutex
    std::set<std::string> m_lookAgain;       // under the scan mutex
    std::mutex m_rootsMutex;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> m_rootIds;
    std::mutex m_timersMutex;
    boost::shared_ptr<Ostrel::Timer> m_lookAgainTimer;  // under m_timersMutex
    std::set<std::string> m_lookAgainDue;               // under m_timersMutex
    // Held by pending look-again timers; the destructor lets it go.
    boost::shared_ptr<void> m_life;
};

}  // namespace Sync
