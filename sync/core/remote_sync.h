#pragma once
// The remote synchroniser as the engine, the queues, the local synchroniser and the console see
// it: applies the service's changes to the sync folder through the receive queue.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "kelvane/namedobject.h"
#include "sync/transfer/runnable.h"
#include "sync/services/fs_utils.h"

namespace Ostrel {
class IOManager;
}
namespace Kelvane {
namespace VBI {
class Signature;
}
}  // namespace Kelvane

namespace Sync {

class DeleteCache;
class FileQueue;
class LocalFSConfig;
class Metrics;
class QuotaUsed;
class RecvJob;
class RecvQueue;
class RemoteChangeDetector;
class Snapshot;
class VandrilClientEx;
class VandrilConnector;

class RemoteSynchronizer : public Runnable
{
public:
    typedef boost::shared_ptr<RemoteSynchronizer> ptr;
    typedef boost::function<void(int)> ConnectionStatusCallback;
    typedef boost::function<void()> RescanCheckCallback;

    // machineName and downloadCachePath are the engine's and must outlive the synchroniser. An
    // empty deleteCachePath runs without a delete cache.
    RemoteSynchronizer(boost::shared_ptr<Ostrel::IOManager> ioManager,
                       boost::shared_ptr<VandrilClientEx> client,
                       boost::shared_ptr<VandrilConnector> connector,
                       boost::shared_ptr<Snapshot> snapshot, LocalFSConfig *localConfig,
                       QuotaUsed *quota, const std::string *machineName,
                       const std::string &deleteCachePath, const std::string *downloadCachePath,
                       const ConnectionStatusCallback &connectionStatus,
                       const RescanCheckCallback &rescanCheck, bool continuous);
    ~RemoteSynchronizer() override;
    RemoteSynchronizer(const RemoteSynchronizer &) = delete;
    RemoteSynchronizer &operator=(const RemoteSynchronizer &) = delete;

    // A catch-up listing from the container's ordinal (unless a full sync just ran), then the
    // change detector.
    void run() override;
    void cancel() override;
    void stop() override;

    // Clears the old queue's download-completion callback, keeps the new queue and installs
    // onReceiveComplete on it.
    void setFileQueue(const boost::shared_ptr<FileQueue> &queue);
    void setMetrics(const boost::shared_ptr<Metrics> &metrics);
    // Set by the engine right before run when a full initial sync has just reconciled everything.
    void setFullSyncDone(bool done) { m_fullSyncDone = done; }
    // Moves a local file to a conflicted-copy name (the local synchroniser's), false when it
    // stays: used for this machine's upload that another device's new file replaced unseen.
    void setConflictedCopyKeeper(const boost::function<bool(const std::string &)> &keeper)
    {
        m_keepConflictedCopy = keeper;
    }
    // Told of another device's new version of a file whose local content differs from its record
    // (an upload given up after a conflict waits for that, or for a local change).
    void setRemoteVersionCallback(const boost::function<void(const std::string &)> &callback)
    {
        m_remoteVersion = callback;
    }
    // Told of each download placed and recorded (its local path), once the engine is done with
    // the file: the local side knows its own placements from other changes by that.
    void setPlacementCallback(const boost::function<void(const std::string &)> &callback)
    {
        m_placed = callback;
    }
    // The engine's batch-complete callback after a download batch: the listing position is saved
    // when the receive queue is idle.
    void onAllDownloadsComplete();
    // The receive queue's completion callback: decodes, places and records the download.
    void onReceiveComplete(const boost::shared_ptr<RecvJob> &job);
    // The local synchroniser's conflict-download callback: the server's newest version of the
    // listed object goes to its local path.
    void downloadConflictVersion(const Kelvane::NamedObject &object);
    void requestDownload(const Kelvane::NamedObject &object, const std::string &localPath);
    void onRemoteDelete(const std::string &localPath);
    void cleanDeleteCache();
    bool isCancelled() const;
    boost::shared_ptr<RemoteChangeDetector> remoteChangeDetector();
    const boost::shared_ptr<DeleteCache> &deleteCache() const { return m_deleteCache; }

    // The listing callbacks the change detector calls around each listing.
    void onScanStart();
    void onScanItem(const Kelvane::NamedObject &object);
    void onScanComplete(const std::string &remoteRoot, std::int64_t ordinal);
    void onScanAborted();

    // Saves the detector's ordinal as "mo" when no download is outstanding and no listed change
    // waits for a retry.
    void persistOrdinalIfIdle();
    // Listed changes whose handling failed and that are tried again after the next listing.
    std::size_t failedChangeCount();

    // Decisions of a placed download (public for the engine's console and the tests).
    bool placeDownloadedFile(RecvJob &job);
    bool shouldReplaceLocalFile(RecvJob &job, const boost::optional<StatBuf> &local);

private:
    void onRemoteDirectory(const Kelvane::NamedObject &object);
    void onRemoteFile(const Kelvane::NamedObject &object);
    void onRemoteFileDeleted(const Kelvane::NamedObject &object);
    void onMetadataOnlyChange(const std::string &localPath, const std::string &serverPath,
                              const StatBuf &local, const Kelvane::ObjectVersion &version);
    void applyDirectoryDeletions();
    void processDeferredChanges();
    void handleListed(const Kelvane::NamedObject &object);
    void reportIncompleteInfo(const Kelvane::NamedObject &object);
    bool isOwnChange(const Kelvane::ObjectVersion &version) const;
    // The local path of a server path through the path mapper; empty (logged) when the mapper
    // refuses it.
    std::string localPathOf(const std::string &serverPath);
    // The local path of a listed file or folder that this computer can hold, else empty: the
    // refusal is logged and told with a download error (4003 for a name other computers cannot
    // hold, as the mapper refuses to send it; 4004 for a name or path too long for this one). A
    // folder that maps to no local path is left without a word.
    std::string usableLocalPath(const std::string &serverPath, bool file);
    bool isSafeTarget(const std::string &localPath) const;
    // Makes a folder the service holds, with its parents. A local file (or link) that stands
    // where the service has a folder is kept under a conflicted-copy name first, so that both
    // survive. False when the folder cannot be made.
    bool makeLocalFolder(const std::string &directory);
    // Keeps a local file's content out of harm's way before it is replaced or deleted: the delete
    // cache when its SHA-1 is known, else the Trash. False (the file untouched) when neither took it.
    bool setAside(const std::string &localPath, const std::string &knownSha1,
                  const boost::shared_ptr<Kelvane::VBI::Signature> &signature);
    bool removeSyncedTree(const std::string &directory);
    // A folder deleted on the service that stays here (it keeps what was not synced) is queued
    // for creation on the service again.
    void sendDirectoryAgain(const std::string &localPath);
    void recordDownloadMetrics(RecvJob &job);
    void holdPath(const std::string &serverPath, bool hold);
    boost::shared_ptr<RecvQueue> recvQueue() const;

    boost::shared_ptr<Ostrel::IOManager> m_ioManager;
    boost::shared_ptr<VandrilClientEx> m_client;
    boost::shared_ptr<VandrilConnector> m_connector;
    boost::shared_ptr<FileQueue> m_fileQueue;
    boost::shared_ptr<Snapshot> m_snapshot;
    boost::shared_ptr<Metrics> m_metrics;
    LocalFSConfig *m_localConfig;
    QuotaUsed *m_quota;
    const std::string *m_machineName;
    const std::string *m_downloadCachePath;
    std::atomic<bool> m_fullSyncDone{false};
    boost::function<bool(const std::string &)> m_keepConflictedCopy;
    boost::function<void(const std::string &)> m_remoteVersion;
    boost::function<void(const std::string &)> m_placed;
    std::atomic<bool> m_cancelled{false};
    boost::shared_ptr<DeleteCache> m_deleteCache;
    boost::shared_ptr<RemoteChangeDetector> m_detector;
    std::vector<Kelvane::NamedObject> m_deferred;
    // Listed changes whose handling threw: handled again after the next listing; "mo" stays
    // where it is while any is left.
    std::vector<Kelvane::NamedObject> m_failed;
    std::mutex m_failedMutex;
    // Server paths whose download was given up: "mo" stays behind them until a later version is
    // placed or the file is deleted, so a restart lists them again.
    std::set<std::string> m_heldPaths;
    std::mutex m_heldMutex;
    bool m_continuous;
};

}  // namespace Sync
