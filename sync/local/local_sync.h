#pragma once
// The local synchroniser as the engine and the console see it: watches the sync folder (or the
// backup roots), compares changes with the snapshot and the queues, and hands uploads, directory
// requests and deletions to the file queue; settles their outcomes and conflicts.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "sync/core/isync_engine.h"
#include "sync/transfer/runnable.h"

namespace Kelvane {
struct NamedObject;
}

namespace Ostrel {
class IOManager;
}

namespace Sync {

class FileQueue;
class LocalFSConfig;
class Metrics;
class Snapshot;
class VandrilClientEx;
struct StatBuf;

// The remote synchroniser's download of the server's version after a conflict.
typedef boost::function<void(const Kelvane::NamedObject &)> ConflictDownload;
// The engine's local-activity callback: a scan started (true) or ended.
typedef boost::function<void(bool)> LocalActivityCallback;

class LocalSynchronizer : public Runnable
{
public:
    typedef boost::shared_ptr<LocalSynchronizer> ptr;

    // Resubmit mask bits: which failed uploads go back to the queue (15 in continuous mode).
    // localConfig, quotaUsed and machineName are the engine's and outlive the synchroniser.
    LocalSynchronizer(boost::shared_ptr<Ostrel::IOManager> ioManager,
                      boost::shared_ptr<VandrilClientEx> storageClient,
                      boost::shared_ptr<Snapshot> snapshot, boost::shared_ptr<Metrics> metrics,
                      LocalFSConfig *localConfig, QuotaUsed *quotaUsed,
                      const std::string *machineName, const LocalActivityCallback &localActivity,
                      const boost::function<bool(QuotaInfo &)> &quotaInfo,
                      const boost::function<bool()> &isOnline, bool continuous, bool syncMode,
                      std::uint32_t resubmitMask);
    ~LocalSynchronizer() override;

    void run() override;
    void cancel() override;
    // cancel, then waits for running scans.
    void stop() override;

    // Sync mode only.
    void setConflictCallbacks(const ConflictNamer &namer, const ConflictDownload &download);
    // Clears the old queue's send callbacks, then installs this synchroniser's on the new one.
    void setFileQueue(const boost::shared_ptr<FileQueue> &queue);
    // Set by the engine before run when a full initial synchronisation ran at start-up.
    void setInitialScanDoneElsewhere(bool done);
    // In continuous mode, starts watching the local roots without yet handing on what changes:
    // what changes from here on reaches the synchroniser once run has scanned, so a file made
    // while a scan (run's own, or the engine's full initial synchronisation) walks the roots is
    // not missed. run arms the watch itself when it was not armed; does nothing after cancel.
    void armWatch();

    // Queues the upload of a file, or with no status the deletion of the server file.
    void sendFile(const std::string &localPath, const StatBuf *status);
    // Queues the creation of the server directory and uploads of its content, or with no status
    // its deletion.
    void sendDirectory(const std::string &localPath, const StatBuf *status);
    // Rescans every root (the console's scan and sync commands; the periodic rescan).
    void scanRoots(bool background);
    // Moves a local file to a free conflicted-copy name (the conflict namer's, with this
    // machine's name); false when it stays where it is. The copy is a new file to the watcher.
    bool keepConflictedCopy(const std::string &localPath);
    // The service has a new version of a file whose upload was given up after a conflict (its
    // local version could not be set aside): the upload is tried again. Nothing for other files.
    void retryGivenUpUpload(const std::string &localPath);
    // A download the engine has just placed and recorded at localPath: the watcher's
    // notifications of it need no look at the snapshot while the file stays as placed.
    void notePlacedFile(const std::string &localPath);

private:
    // Tests reach the state and the operations of the implementation through this.
    friend struct LocalSynchronizerTestAccess;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace Sync
