// What runs after authentication: start schedules the start-up continuation, which chooses between
// a full initial synchronisation and an incremental start, builds the local synchroniser and the
// file queue, wires them to the remote synchroniser, runs them and registers the periodic tasks;
// the callbacks through which the engine carries out the reconciliations' decisions; the
// empty-folder question.
#include "sync/core/sync_engine_impl.h"

#include <dirent.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <stdexcept>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/workerpool.h"
#include "sync/core/full_sync.h"
#include "sync/core/remote_sync.h"
#include "sync/core/sync_engine_links.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/db/metrics.h"
#include "sync/db/snapshot.h"
#include "sync/local/local_sync.h"
#include "sync/local/pathmapper.h"
#include "sync/services/fs_utils.h"
#include "sync/services/varo_facade.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/recv_queue.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:engine");

void post(Notification::ChangeType type, std::int32_t code)
{
    NotificationCenter::instance().postMessage(type, code, std::string());
}

std::string parentFolder(const std::string &path)
{
    if (path.empty())
        return std::string();
    return boost::filesystem::path(path).parent_path().string();
}

}  // namespace

// --- start --------------------------------------------------------------------------------------

bool SyncEngineImpl::start()
{
    int state = m_state.load();
    if (state == UNINITIALIZED || state == IDLE) {
        OSTREL_LOG_WARNING(g_log) << "Startup has been cancelled";
        return false;
    }
    if (state != AUTHENTICATED)
        throw std::invalid_argument("SyncEngine authenticate must be complete before start is called");

    boost::shared_ptr<ConfigStore> configStore = load(m_configStore);
    if (configStore)
        m_localFSConfig.setBackupPaths(configStore);
    // The engine's own files never go to the service, wherever the client put them.
    std::vector<std::string> ownFolders;
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        for (const std::string &folder :
             {parentFolder(m_snapshotPath), parentFolder(m_metricsPath), m_deleteCachePath,
              m_downloadCachePath})
            if (!folder.empty())
                ownFolders.push_back(folder);
    }
    Ostrel::ConfigVarBase::ptr logFile = Ostrel::Config::lookup("log.file");
    if (logFile && !logFile->toString().empty())
        ownFolders.push_back(parentFolder(logFile->toString()));
    // A folder that holds the sync folder cannot be kept out as a whole: that would keep out
    // everything the user syncs.
    if (m_syncMode && m_localFSConfig.pathMapper().hasRoots()) {
        const std::string root = *m_localFSConfig.pathMapper().localRoots().begin();
        ownFolders.erase(std::remove_if(ownFolders.begin(), ownFolders.end(),
                                        [&root](const std::string &folder) {
                                            return root == folder ||
                                                   root.compare(0, folder.size() + 1,
                                                                folder + "/") == 0;
                                        }),
                         ownFolders.end());
    }
    if (ownFolders != m_ownFolders) {
        m_localFSConfig.loadBlacklistRules(ownFolders);
        m_ownFolders = ownFolders;
    }

    if (!m_localFSConfig.pathMapper().hasRoots() && !m_fullSyncRequested) {
        OSTREL_LOG_ERROR(g_log) << "Not starting because no backup paths are specified yet";
        return false;
    }
    m_startTime = static_cast<std::int64_t>(std::time(nullptr));
    boost::shared_ptr<ISyncEngine> self = shared_from_this();
    ioManager()->schedule(boost::function<void()>([self] {
        try {
            static_cast<SyncEngineImpl &>(*self).runStartup();
        } catch (const std::exception &e) {
            OSTREL_LOG_ERROR(g_log) << "Start-up fiber failed: " << e.what();
        }
    }));
    return true;
}

// --- the local root ---------------------------------------------------------------------------------

SyncEngineImpl::RootState SyncEngineImpl::syncRootState()
{
    const PathMapper::RootSet &roots = m_localFSConfig.pathMapper().localRoots();
    if (roots.empty())
        return ROOT_UNAVAILABLE;
    const std::string root = *roots.begin();
    // A folder that is gone, is no folder, or cannot be read tells nothing of what the user wants
    // deleted: it is never taken for an empty one that may go out as deletions.
    if (!isDirectory(root) || isUnderSymlink(root))
        return ROOT_UNAVAILABLE;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(root.c_str()), &::closedir);
    if (!dir)
        return ROOT_UNAVAILABLE;
    dir.reset();
    bool empty = forEachDirectoryEntry(
        root, [this](const std::string &path) { return m_localFSConfig.isBlacklisted(path); });
    return empty ? ROOT_EMPTY : ROOT_CONTENT;
}

// --- the continuation -------------------------------------------------------------------------------

void SyncEngineImpl::runStartup()
{
    std::unique_ptr<StartStopLock> held = holdStartStopMutex("Aborting startup");
    if (!held)
        return;

    boost::shared_ptr<Snapshot> snapshot = openSnapshot();
    bool full = false;
    std::uint64_t mo = 0;
    try {
        if (m_syncMode) {
            const PathMapper::RootSet &roots = m_localFSConfig.pathMapper().localRoots();
            if (!roots.empty())
                snapshot->setBasePath(*roots.begin());
        }
        m_quotaUsed.total = 0;
        m_quotaUsed.estimated = false;

        mo = snapshot->getMo();
        const bool usableMo = mo != 0 && mo != ~std::uint64_t(0);
        if (snapshot->needsInitialSync()) {
            full = true;
        } else if (!m_syncMode || usableMo) {
            full = false;
        } else if (snapshot->isInitialDownloadInProgress()) {
            OSTREL_LOG_VERBOSE(g_log)
                << "Initial download did not complete, continuing with incremental sync MO == "
                << mo;
            full = false;
        } else {
            full = true;
        }
        if (m_fullSyncRequested)
            full = true;

        if (m_syncMode) {
            const RootState root = syncRootState();
            if (!full && m_checkEmptyFolder && root != ROOT_CONTENT) {
                OSTREL_LOG_INFO(g_log) << "sync folder is empty or missing";
                if (snapshot->hasContent()) {
                    post(Notification::SYNCENGINE_EVENT, 2);
                    return;
                }
            }
            // Even after the user chose to delete on the server: a folder that is gone or cannot
            // be read is no choice of the user's (an unmounted disk, say), and a start now would
            // take every file for deleted.
            if (root == ROOT_UNAVAILABLE) {
                const PathMapper::RootSet &roots = m_localFSConfig.pathMapper().localRoots();
                OSTREL_LOG_ERROR(g_log)
                    << "Not starting because the sync folder is missing or cannot be read: "
                    << (roots.empty() ? std::string() : *roots.begin());
                return;
            }
        }
    } catch (const Ostrel::OperationAbortedException &) {
        OSTREL_LOG_WARNING(g_log) << "Startup canceled during initial sync";
        return;
    } catch (const std::exception &e) {
        OSTREL_LOG_ERROR(g_log) << "Initial sync failed! " << boost::diagnostic_information(e);
        if (stopped())
            return;
        failStartup(Notification::UNEXPECTED_ERROR);
        m_startupFailed = false;
        releaseComponents(IDLE);
        return;
    }

    int authenticated = AUTHENTICATED;
    if (!m_state.compare_exchange_strong(authenticated, INITIAL_SYNC))
        return;
    post(Notification::APP_STATE, INITIAL_SYNC);
    if (stopped())
        return;

    try {
        continueStartup(snapshot, full, mo);
    } catch (const Ostrel::OperationAbortedException &) {
        // A stop or pause tears down what was built once it has the mutex; a failed start did
        // not come from one and does it here.
        if (m_startupFailed.exchange(false)) {
            releaseComponents(IDLE);
            return;
        }
        OSTREL_LOG_WARNING(g_log) << "Startup canceled during initial sync";
        return;
    } catch (const std::exception &e) {
        OSTREL_LOG_ERROR(g_log) << "Initial sync failed! " << boost::diagnostic_information(e);
        // During a stop or pause the switch that waits for the mutex tears down.
        if (stopped() && !m_startupFailed.load())
            return;
        if (!stopped())
            failStartup(Notification::UNEXPECTED_ERROR);
        m_startupFailed = false;
        releaseComponents(IDLE);
        return;
    }
    if (m_startupFailed.exchange(false))
        releaseComponents(IDLE);
}

void SyncEngineImpl::continueStartup(const boost::shared_ptr<Snapshot> &snapshot, bool full,
                                     std::uint64_t mo)
{
    boost::shared_ptr<Ostrel::IOManager> io = ioManager();
    boost::shared_ptr<VandrilClientEx> client = load(m_client);
    boost::shared_ptr<VandrilConnector> connector = load(m_connector);
    boost::shared_ptr<RemoteSynchronizer> remote = load(m_remoteSync);
    boost::shared_ptr<Metrics> metrics = load(m_metrics);
    boost::shared_ptr<Ostrel::WorkerPool> pool;
    {
        std::lock_guard<std::mutex> lock(m_componentLock);
        pool = m_workerPool;
    }
    if (!client || !connector || !pool)
        throw std::runtime_error("the engine has no storage connection");
    std::string downloadCachePath;
    ConflictNamer namer;
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        downloadCachePath = m_downloadCachePath;
        namer = m_conflictNamer;
    }
    // Scans of a synchroniser that a stop cut short never reported their end.
    m_localActivityCount = 0;

    // Every component is kept by the engine as soon as it exists, so that a stop or pause that
    // comes now finds it and stops it.
    boost::shared_ptr<LocalSynchronizer> local = boost::make_shared<LocalSynchronizer>(
        io, client, snapshot, metrics, &m_localFSConfig, &m_quotaUsed, &m_machineName,
        [this](bool started) { onLocalActivity(started); },
        [this](QuotaInfo &info) { return getQuotaInfo(info); }, [this] { return isOnline(); },
        m_continuous.load(), m_syncMode, m_continuous.load() ? 15u : 0u);
    store(m_localSync, local);
    if (m_syncMode) {
        boost::weak_ptr<RemoteSynchronizer> weakRemote = remote;
        local->setConflictCallbacks(namer, [weakRemote](const Kelvane::NamedObject &object) {
            boost::shared_ptr<RemoteSynchronizer> r = weakRemote.lock();
            if (r)
                r->downloadConflictVersion(object);
        });
        if (remote) {
            boost::weak_ptr<LocalSynchronizer> weakLocal = local;
            remote->setConflictedCopyKeeper([weakLocal](const std::string &path) {
                boost::shared_ptr<LocalSynchronizer> l = weakLocal.lock();
                return l && l->keepConflictedCopy(path);
            });
            remote->setPlacementCallback([weakLocal](const std::string &path) {
                if (boost::shared_ptr<LocalSynchronizer> l = weakLocal.lock())
                    l->notePlacedFile(path);
            });
            remote->setRemoteVersionCallback([weakLocal](const std::string &path) {
                if (boost::shared_ptr<LocalSynchronizer> l = weakLocal.lock())
                    l->retryGivenUpUpload(path);
            });
        }
    }
    checkState();

    boost::shared_ptr<FileQueue> queue = boost::make_shared<FileQueue>(
        io, pool, snapshot, [this](bool uploads) { onBatchComplete(uploads); }, connector,
        downloadCachePath);
    store(m_fileQueue, queue);
    queue->setBandwidthCap(m_bandwidthCap.load());
    queue->run();
    if (remote)
        remote->setFileQueue(queue);
    local->setFileQueue(queue);
    checkState();

    std::shared_ptr<VaroFacade> facade = load(m_facade);
    if (facade)
        facade->configureEncryption();

    // The folder is watched from before its first walk (the full synchronisation's or the local
    // synchroniser's scan): what changes after the walk has passed is reported once run starts
    // the watch's loops.
    local->armWatch();
    if (full) {
        m_fullSyncRan = true;
        fullInitialSync();
    } else {
        client->containerContext()->monotonicOrdinal = static_cast<std::int64_t>(mo);
    }

    checkState();
    if (remote) {
        remote->setFullSyncDone(full);
        remote->run();
    }
    local->setInitialScanDoneElsewhere(full);
    local->run();

    registerBackgroundTasks();
    checkState();

    if (m_localActivityCount.load() == 0) {
        int initial = INITIAL_SYNC;
        if (m_state.compare_exchange_strong(initial, RUNNING))
            post(Notification::APP_STATE, RUNNING);
    }
}

void SyncEngineImpl::failStartup(Notification::ChangeType kind)
{
    m_state = IDLE;
    m_startupFailed = true;
    post(Notification::APP_STATE, IDLE);
    post(kind, 0);
}

// --- the full initial synchronisation ----------------------------------------------------------------

void SyncEngineImpl::fullInitialSync()
{
    OSTREL_LOG_INFO(g_log) << "Synchronizing container (full initial sync)...";
    post(Notification::SYNCENGINE_EVENT, 1);

    boost::shared_ptr<Snapshot> snapshot = openSnapshot();
    std::uint64_t container = snapshot->getContainer();
    snapshot->clear();
    snapshot->setContainer(container);

    boost::shared_ptr<FileQueue> queue = load(m_fileQueue);
    if (!queue)
        throw std::runtime_error("the engine has no file queue");
    RecvHold hold(*queue->recvQueue());

    FullSync fullSync(
        [snapshot](const std::string &path, const Snapshot::FileInfo *record) {
            snapshot->setFile(path, record, true);
        },
        [this](const std::string &path, const boost::optional<StatBuf> &status,
               const Kelvane::NamedObject *object,
               int kind) { return onFullSyncItem(path, status, object, kind); },
        [this](const std::string &path, std::int64_t stime, int kind) {
            onFullSyncDirectory(path, stime, kind);
        },
        [this] { return isStopped(); }, m_syncMode, load(m_client), &m_localFSConfig, &m_quotaUsed);
    m_serverDeletionsQueued = false;
    m_initialBackupPending = false;

    std::int64_t listed = 0;
    m_deferredDeletions.clear();
    m_deferDeletions = true;
    snapshot->beginTransaction();
    try {
        listed = fullSync.run();
        snapshot->commitTransaction();
    } catch (...) {
        m_deferDeletions = false;
        m_deferredDeletions.clear();
        rollbackSnapshot(snapshot);
        throw;
    }
    m_deferDeletions = false;
    // The listing and its decisions are over: what they took goes back.
    returnFreedMemory();
    // Deletions go out once the listing is over: each asks the service first whether what it
    // would remove is what this client knew, and that question cannot be asked on the storage
    // client while the listing still streams on it.
    std::vector<std::string> deletions;
    deletions.swap(m_deferredDeletions);
    boost::shared_ptr<LocalSynchronizer> local = load(m_localSync);
    for (const std::string &path : deletions) {
        checkState();
        if (local)
            local->sendFile(path, nullptr);
    }
    // A listing cut short by a stop or pause is no failure of the service.
    checkState();

    if (m_syncMode)
        snapshot->setInitialDownloadInProgress(true);
    if (listed != 0) {
        snapshot->setRescanTime(static_cast<std::uint64_t>(listed));
        if (m_syncMode || !m_serverDeletionsQueued) {
            completeInitialBackup();
        } else {
            // Complete once the deletions have gone out: at the batch that leaves the upload
            // queue without work, or now when that batch is already over.
            m_initialBackupPending = true;
            if (queueUploadsEmpty(*queue) && m_initialBackupPending.exchange(false))
                completeInitialBackup();
        }
    } else {
        OSTREL_LOG_ERROR(g_log) << "Failed to get server info - cannot perform initial sync";
        failStartup(Notification::NETWORK_ERROR_TRANS);
    }
}

void SyncEngineImpl::completeInitialBackup()
{
    boost::shared_ptr<Snapshot> snapshot = load(m_snapshot);
    if (snapshot)
        snapshot->setInitialized();
    m_fullSyncRequested = false;
    post(Notification::SYNCENGINE_EVENT, 3);
}

int SyncEngineImpl::onFullSyncItem(const std::string &localPath,
                                   const boost::optional<StatBuf> &status,
                                   const Kelvane::NamedObject *object, int kind)
{
    switch (kind) {
    case InSync:
        break;
    case UploadNew:
    case UploadChanged:
    case DeleteOnServer: {
        if (kind == DeleteOnServer)
            m_serverDeletionsQueued = true;
        boost::shared_ptr<LocalSynchronizer> local = load(m_localSync);
        if (!local) {
            OSTREL_LOG_WARNING(g_log) << "No local synchronizer to send " << localPath;
            break;
        }
        if (kind == DeleteOnServer && m_deferDeletions)
            m_deferredDeletions.push_back(localPath);
        else if (kind == DeleteOnServer)
            local->sendFile(localPath, nullptr);
        else if (status)
            local->sendFile(localPath, &*status);
        break;
    }
    case DownloadNew:
    case DownloadChanged:
    case DeleteLocal: {
        boost::shared_ptr<RemoteSynchronizer> remote = load(m_remoteSync);
        if (!remote) {
            OSTREL_LOG_WARNING(g_log) << "No remote synchronizer to bring " << localPath;
            break;
        }
        if (kind == DeleteLocal)
            remote->onRemoteDelete(localPath);
        else if (object)
            remote->requestDownload(*object, localPath);
        break;
    }
    default:
        OSTREL_LOG_WARNING(g_log) << "Unknown file action " << kind << " for " << localPath;
        break;
    }
    return 0;
}

void SyncEngineImpl::onFullSyncDirectory(const std::string &localPath, std::int64_t stime,
                                         int kind)
{
    boost::shared_ptr<Snapshot> snapshot = openSnapshot();
    boost::shared_ptr<LocalSynchronizer> local = load(m_localSync);
    switch (kind) {
    case DirInSync:
        snapshot->putDirectory(localPath, stime, 0);
        break;
    case DirUpload: {
        StatBuf status;
        if (statPath(localPath, status) == 0) {
            if (local)
                local->sendDirectory(localPath, &status);
        } else {
            OSTREL_LOG_WARNING(g_log) << "Ignoring disappearing local directory " << localPath;
        }
        break;
    }
    case DirDeleteOnServer:
        m_serverDeletionsQueued = true;
        if (local)
            local->sendDirectory(localPath, nullptr);
        break;
    case DirCreateLocal:
        if (!m_localFSConfig.pathMapper().isSafeTarget(localPath)) {
            OSTREL_LOG_ERROR(g_log) << "Failed to create directory " << localPath;
            break;
        }
        mkdir_p(localPath);
        if (exists(localPath))
            snapshot->putDirectory(localPath, stime, 0);
        else
            OSTREL_LOG_ERROR(g_log) << "Failed to create directory " << localPath;
        break;
    case DirDeleteLocal: {
        bool removed = m_localFSConfig.pathMapper().isSafeTarget(localPath) &&
                       removeDirectoryTree(localPath, [this](const std::string &path) {
                           return !m_localFSConfig.isBlacklisted(path);
                       });
        if (removed && !exists(localPath)) {
            snapshot->putDirectory(localPath, stime, 1);
        } else if (exists(localPath)) {
            OSTREL_LOG_WARNING(g_log)
                << "Restoring directory on the server because it could not be deleted locally "
                << localPath;
            StatBuf status;
            if (local && statPath(localPath, status) == 0)
                local->sendDirectory(localPath, &status);
        }
        break;
    }
    case DirDeletedBoth:
        snapshot->putDirectory(localPath, stime, 1);
        break;
    default:
        OSTREL_LOG_WARNING(g_log) << "Unknown directory action " << kind << " for " << localPath;
        break;
    }
}

// --- callbacks of the running components --------------------------------------------------------------

void SyncEngine::onLocalActivity(bool started)
{
    SyncEngineImpl &self = impl(*this);
    std::int32_t count;
    if (started) {
        count = ++self.m_localActivityCount;
    } else {
        // Never below 0: an end without its start (a scan of a component stopped meanwhile)
        // must not keep the engine from RUNNING later.
        std::int32_t current = self.m_localActivityCount.load();
        do {
            count = current > 0 ? current - 1 : 0;
        } while (!self.m_localActivityCount.compare_exchange_weak(current, count));
    }
    if (count == 0 || count == 1)
        post(Notification::LOCAL_ACTIVITY, count);
    if (count == 0) {
        int initial = INITIAL_SYNC;
        if (self.m_state.compare_exchange_strong(initial, RUNNING))
            post(Notification::APP_STATE, RUNNING);
    }
}

void SyncEngine::onBatchComplete(bool uploads)
{
    SyncEngineImpl &self = impl(*this);
    if (!uploads) {
        boost::shared_ptr<RemoteSynchronizer> remote = self.load(self.m_remoteSync);
        if (remote)
            remote->onAllDownloadsComplete();
    }
    if (!self.m_syncMode && self.m_initialBackupPending.load()) {
        boost::shared_ptr<FileQueue> queue = self.load(self.m_fileQueue);
        if (queue && queueUploadsEmpty(*queue) && self.m_initialBackupPending.exchange(false))
            self.completeInitialBackup();
    }
    // The batch's history rows reach the file with it.
    if (boost::shared_ptr<Metrics> metrics = self.load(self.m_metrics))
        metrics->writeWaitingRecords();
    post(uploads ? Notification::BATCH_UPLOADED : Notification::BATCH_DOWNLOADED, 0);
    returnBatchMemory();
}

// --- the empty-folder question ----------------------------------------------------------------------

void SyncEngineImpl::onEmptySyncFolderChoice(bool deleteOnServer)
{
    m_checkEmptyFolder = false;
    if (deleteOnServer) {
        OSTREL_LOG_INFO(g_log) << "Empty KivoSync folder - User chose to delete all files on server.";
        return;
    }
    OSTREL_LOG_INFO(g_log) << "Empty KivoSync folder - User chose to restore from online.";
    try {
        boost::shared_ptr<Snapshot> snapshot = openSnapshot();
        // The store is used on fibers: the clearing runs on the engine's I/O manager.
        boost::shared_ptr<Ostrel::IOManager> io = load(m_ioManager);
        if (io)
            runOnScheduler(*io, [snapshot] { snapshot->clear(); });
        else
            snapshot->clear();
    } catch (const std::exception &e) {
        OSTREL_LOG_ERROR(g_log) << "failed to clear snapshot! " << boost::diagnostic_information(e);
        failStartup(Notification::UNEXPECTED_ERROR);
        m_startupFailed = false;
    }
}

}  // namespace Sync
