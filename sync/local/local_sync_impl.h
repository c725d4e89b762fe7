#pragma once
// The local synchroniser's state and its operations, shared by the files that implement it:
// local_sync.cpp (life cycle, scans, watcher callbacks), local_change_handling.cpp (what one local
// change means, the send operations, the check before an upload), local_conflicts.cpp (an upload
// refused because the server moved on) and local_upload_outcome.cpp (completions, failures, quota,
// per-file metrics).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "kelvane/vandrilclient.h"
#include "sync/core/isync_engine.h"
#include "sync/transfer/quota.h"
#include "sync/db/snapshot.h"
#include "sync/local/local_sync.h"
#include "sync/local/placed_files.h"

namespace Kelvane {
struct NamedObject;
}

namespace Ostrel {
class IOManager;
class Timer;
}  // namespace Ostrel

namespace Sync {

class AsyncLocalChangeDetector;
class FSEventsWin;
class FileQueue;
class LocalFSConfig;
class Metrics;
class NewestVersionBatch;
class RefusedNames;
class SendJob;
class VandrilClientEx;
struct StatBuf;

// Resubmit mask bits: which failed uploads go back to the queue.
enum LocalResubmitBits : std::uint32_t {
    RESUBMIT_SPACE = 0x1,     // 2403, 3003
    RESUBMIT_READ = 0x2,      // 3000, 3001
    RESUBMIT_SERVER = 0x8,    // 2500, 2503 and every status without its own rule
    RESUBMIT_CONTINUOUS = 15  // the mask in continuous mode
};

// One deletion check's wait for its listing (local_change_handling.cpp).
struct CheckWait;

// The listing that names the newest live version of one file, with its id and metadata.
Kelvane::VandrilClient::ListOptions newestVersionQuery(const std::string &remotePath);

struct LocalSynchronizer::Impl
{
    Impl(LocalSynchronizer &owner, boost::shared_ptr<Ostrel::IOManager> ioManager,
         boost::shared_ptr<VandrilClientEx> storageClient, boost::shared_ptr<Snapshot> snapshot,
         boost::shared_ptr<Metrics> metrics, LocalFSConfig *localConfig, QuotaUsed *quotaUsed,
         const std::string *machineName, const LocalActivityCallback &localActivity,
         const boost::function<bool(QuotaInfo &)> &quotaInfo,
         const boost::function<bool()> &isOnline, bool continuous, bool syncMode,
         std::uint32_t resubmitMask);
    ~Impl();

    // --- life cycle, scans and watcher callbacks (local_sync.cpp)
    void run();
    void cancel();
    void stop();
    void armWatch();
    void startWatch();
    // The watcher, taken out under watcherMutex (empty when there is none).
    std::shared_ptr<FSEventsWin> takeWatcher();
    void setFileQueue(const boost::shared_ptr<FileQueue> &queue);
    void scanRoots(bool background);
    void scanNow(const std::string &localPath);
    void queueScan(const std::string &localPath);
    void sendParentDirectories();
    void onDirectoryAdded(const std::string &localPath);
    void onPathChanged(const std::string &localPath);
    void onWatchStarted();
    void onWatchError(std::uint32_t code);
    // Raises Ostrel::OperationAbortedException once cancel has run.
    void throwIfCancelled() const;

    // --- one local change and the send operations (local_change_handling.cpp)
    void onLocalFileChangeWithStatInfo(const std::string &localPath, const StatBuf *status);
    void sendFile(const std::string &localPath, const StatBuf *status);
    // The same, for an upload (status set) whose snapshot row and recorded name the caller has
    // just read: they are not read a second time.
    void sendFile(const std::string &localPath, const StatBuf *status,
                  const Snapshot::FileInfo::ptr &record, const std::string &recorded);
    void sendDirectory(const std::string &localPath, const StatBuf *status);
    bool approveJob(SendJob &job);
    bool prepareJob(SendJob &job);
    bool recordSameContent(SendJob &job, const Kelvane::NamedObject &object,
                           const std::string &remotePath, const std::string &machine);
    // A listing for a deletion check, run on the I/O manager; the calling fiber waits for it or
    // for cancel, whichever comes first. Raises Ostrel::OperationAbortedException when cancelled
    // (the listing then ends on its own, touching nothing of the synchroniser) and what the
    // listing raised otherwise.
    void listForCheck(const Kelvane::VandrilClient::ListOptions &options,
                      std::vector<Kelvane::NamedObject> &objects);
    // Ends the waits of listForCheck (cancel).
    void endCheckWaits();

    // --- conflicts (local_conflicts.cpp)
    void resolveConflict(const boost::shared_ptr<SendJob> &job, bool &resubmit, bool &reset,
                         bool &handled);
    bool queryServerObject(const std::string &remotePath, Kelvane::NamedObject &object);
    // One listing on the engine's I/O manager; false, with the reason logged, when it failed.
    bool listOnEngine(const Kelvane::VandrilClient::ListOptions &options,
                      const Kelvane::VandrilClient::ListCallback &callback);
    bool renameConflictedFile(const std::string &localPath);

    // --- upload outcomes (local_upload_outcome.cpp)
    void onSendComplete(const boost::shared_ptr<SendJob> &job);
    void onUploadComplete(const boost::shared_ptr<SendJob> &job);
    void onUploadFailed(const boost::shared_ptr<SendJob> &job, bool &handled);
    void onQuotaExceeded(const boost::shared_ptr<SendJob> &job);
    // record null (or size -1): the file is gone.
    void updateSnapshotAndQuota(const std::string &localPath, const Snapshot::FileInfo *record);
    void recordTransferMetrics(const boost::shared_ptr<SendJob> &job);

    LocalSynchronizer &owner;
    boost::shared_ptr<Ostrel::IOManager> ioManager;
    boost::shared_ptr<VandrilClientEx> storageClient;
    // Set by setFileQueue; empty before and after stop. Read by fibers on other threads.
    boost::shared_ptr<FileQueue> fileQueue;
    boost::shared_ptr<Snapshot> snapshot;
    boost::shared_ptr<Metrics> metrics;  // may be empty
    LocalFSConfig *localConfig;          // the engine's
    QuotaUsed *quotaUsed;                // the engine's
    const std::string *machineName;      // the engine's
    // Seconds of the monotonic clock; 0 = never.
    std::atomic<std::uint64_t> lastForcedQuotaRefresh{0};
    // The monotonic microsecond clock the forced quota refresh is limited by; null: the timer
    // manager's. Tests give their own.
    unsigned long long (*monotonicClock)() = nullptr;
    boost::shared_ptr<AsyncLocalChangeDetector> changeDetector;
    // Made and armed before the initial scan, its read loops started after it (armWatch,
    // startWatch). Read, taken and replaced under watcherMutex; the lock is never held while the
    // watcher is armed, run, cancelled or stopped (the watcher orders those itself).
    std::shared_ptr<FSEventsWin> watcher;
    std::mutex watcherMutex;
    // The watcher was armed and its loops are not started yet (under watcherMutex).
    bool watchArmed = false;
    // The engine's own placed downloads, which the watcher's quiescers drop notifications of.
    std::shared_ptr<PlacedFiles> placedFiles = std::make_shared<PlacedFiles>();
    // The local names the path mapper refuses (the change detector's, shared with the watcher):
    // each is skipped alone and told once, whichever of them meets it first.
    std::shared_ptr<RefusedNames> refusedNames;
    // Uploads given up after a conflict whose local version could not be set aside, with the
    // file's modification time and size then: its changes are not sent again until the file
    // differs from that, or the service's version changes (retryGivenUpUpload).
    std::mutex givenUpMutex;
    std::map<std::string, std::pair<std::int64_t, std::uint64_t>> givenUpUploads;
    // True (logged) when the file is as it was when its upload was given up; a file that
    // changed since is forgotten.
    bool waitsForAChange(const std::string &localPath, const StatBuf *status);
    ConflictNamer conflictNamer;
    ConflictDownload conflictDownload;
    LocalActivityCallback localActivity;
    boost::function<bool(QuotaInfo &)> quotaInfo;
    boost::function<bool()> isOnline;
    const bool continuous;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> initialScanDoneElsewhere{false};
    const bool syncMode;
    const std::uint32_t resubmitMask;
    std::atomic<std::int32_t> consecutiveFailures{0};
    boost::shared_ptr<Ostrel::Timer> rescanTimer;
    // Lives from construction to stop; the rescan timer and the timers that ask a deletion's
    // check again hold only weak references to it.
    boost::shared_ptr<void> selfGuard;
    // The deletion checks waiting for the service (listForCheck).
    std::mutex checkWaitsMutex;
    std::vector<std::shared_ptr<CheckWait>> checkWaits;
    // What the service holds at the paths of new files: the checks of uploads waiting at the
    // same time share a listing.
    std::unique_ptr<NewestVersionBatch> newFileListing;
};

// The conflicted-copy name without a client namer: "report (PC1's conflicted copy 2024-01-31).txt",
// with " - <index>" after the date from index 1 on.
std::string defaultConflictName(const std::string &localPath, const std::string &machineName,
                                int index);

}  // namespace Sync
