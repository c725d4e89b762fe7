#pragma once
// The engine itself: the members and the ISyncEngine overrides of SyncEngine, shared by the
// engine's sources (sync_engine.cpp: construction, setters and accessors; sync_engine_bootstrap.cpp:
// authentication; sync_engine_state.cpp: stop and pause; sync_engine_query.cpp: queries;
// sync_engine_maintenance.cpp: upgrades, reports, log upload and console tools;
// sync_engine_startup.cpp: what runs after authentication; sync_engine_tasks.cpp: the periodic
// tasks).
//
// Threads: the client calls on its own fiber, the shell-status server from its own thread, the
// engine works on fibers of its I/O manager. The state and the flags are atomics; every component
// pointer is read and replaced under m_componentLock only, so that a query takes a copy of the
// pointer and a stop releasing the component never pulls it from under the query.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "kelvane/varo.h"
#include "ostrel/fibersynchronization.h"
#include "sync/services/container_context.h"
#include "sync/local/local_fs_config.h"
#include "sync/core/sync_engine.h"
#include "sync/services/connection_manager.h"
#include "sync/services/notifications.h"
#include "sync/services/software_version.h"

namespace Kelvane {
struct NamedObject;
}

namespace Sync {

class AuthClient;
class DeleteCache;
class NetworkAuthHelper;
class Runnable;
class TransferNotifications;
struct StatBuf;

// Runs f on a fiber of io and returns when it has ended, rethrowing what it raised. A caller on a
// fiber moves onto io and back; a thread without a scheduler waits for a fiber of io.
void runOnScheduler(Ostrel::IOManager &io, const std::function<void()> &f);
// Hands the heap's free pages back to the system: after a batch or a full sync the memory its
// jobs, listing and rows took is not kept for good by the threads that used it.
void returnFreedMemory();
// The same at the end of a transfer batch, when the heaps hold at least kBatchTrimBytes free: a
// batch of a few files frees next to nothing, and a trim walks both heaps and flushes every
// processor's page tables, which cost as much as the batch itself while files trickle in.
void returnBatchMemory();
const std::size_t kBatchTrimBytes = 4u << 20;

class SyncEngineImpl : public SyncEngine
{
public:
    // The engine's data locations when the client gives none: $XDG_DATA_HOME/kivosync (else
    // ~/.local/share/kivosync) and $XDG_CACHE_HOME/kivosync (else ~/.cache/kivosync).
    static std::string defaultDataDirectory();
    static std::string defaultCacheDirectory();

    explicit SyncEngineImpl(bool syncMode);
    ~SyncEngineImpl() override;

    // --- ISyncEngine -----------------------------------------------------------------------------
    void setSubdomain(const std::string &subdomain, const std::string &authType) override;
    void setAccountInfo(const std::string &userName, const std::string &password,
                        const TokenPair &token, const std::string &partner) override;
    void setPrivateKey(const std::string &key) override;
    void setClientInfo(const std::string &clientName, const std::string &product,
                       const std::string &urlScheme, const std::string &version,
                       const std::string &upgradeCheckUrl, const std::string &region,
                       const std::string &countryCode) override;
    void setBandwidthCap(std::uint32_t bitsPerSecond) override;
    std::uint32_t getBandwidthCap() override;
    void setAuthResultCallback(const AuthResultCallback &callback) override;
    void setTokenUpdateCallback(const TokenUpdateCallback &callback) override;
    void setWebAuthCallback(const WebAuthCallback &callback) override;
    void setConflictNamer(const ConflictNamer &namer) override;
    void setSnapshotPath(const std::string &path) override;
    void setMetricsPath(const std::string &path) override;
    void setDeleteCachePath(const std::string &path) override;
    void setDownloadCachePath(const std::string &path) override;
    void setConfigStore(const boost::shared_ptr<ConfigStore> &store) override;
    void setLocalSyncFolder(const std::string &folder) override;
    void setFullSyncRequested(bool requested) override;

    void authenticate(bool forceSignIn) override;
    bool start() override;
    void stop() override;
    void goIdle(bool skipBatchRecord) override;
    AppState getState() override { return static_cast<AppState>(m_state.load()); }
    bool isSyncMode() override { return m_syncMode; }
    void setContinuousMode(bool continuous) override { m_continuous = continuous; }
    bool isContinuousMode() override { return m_continuous; }
    bool isOnline() override { return m_online; }
    void networkReconnect() override;

    bool getQuotaInfo(QuotaInfo &info) override;
    std::int32_t getEncryptionType() override;
    std::string getEncryptionKeyHash() override;
    void runOnIOManager(std::int32_t pageKind,
                        const boost::function<void(const std::string &)> &done) override;
    bool getTransferCounts(TransferCounts &counts) override;
    bool hasPendingRetries() override;
    bool isUploadQueueEmpty() override;
    boost::shared_ptr<ITransferNotifications> getTransferNotifications() override;
    void requestRemoteQuery() override;
    std::string toRelativeLocalPath(const std::string &remotePath) override;
    std::string getMachineName() override { return m_machineName; }
    ItemStatus getItemStatus(const std::string &localPath, bool isDirectory) override;
    SnapshotInfo getSnapshotInfo(const std::string &localPath) override;
    std::int64_t getDirectoryStorageTime(const std::string &localPath) override;
    void retryDownloadNow(const std::string &localPath) override;
    void retryUploadNow(const std::string &localPath) override;
    bool isFileBeingRetried(const std::string &localPath) override;
    void checkForUpgrade(bool asynchronous) override;
    boost::optional<UpgradeInfo> isUpgradeAvailable() override;
    boost::shared_ptr<HostAuthorization> getHostAuthorization() override;
    std::int32_t getRootAdmin() override;
    std::int32_t getPartner() override;
    bool hasNoRootAdmin() override;
    void onEmptySyncFolderChoice(bool deleteOnServer) override;
    std::string getDownloadCachePath() override;
    Metrics::BackupMetrics getLastBackupMetrics() override;
    Metrics::BackupMetrics getLastSuccessfulBackupMetrics() override;
    void onFirstConnection() override {}
    std::int32_t reportMetrics() override;
    std::int32_t uploadLogFile() override;

    // --- Engine internals ------------------------------------------------------------------------
    // Opens the snapshot on first use (the path's default "state.dat" when none was set).
    boost::shared_ptr<Snapshot> openSnapshot();
    boost::shared_ptr<Ostrel::IOManager> ioManager();

    // The authentication fiber's body; bootstrap and the sign-in step.
    void runAuthentication();
    Notification bootstrap();
    Notification signIn(int &partner);
    bool shouldRetryRequest(unsigned long long retry);
    void onConnectionStatus(std::int32_t status);

    void upgradeCheck(bool fromBootstrap);
    std::string requiredVersionCheck();
    std::int32_t periodicUpgradeCheck();
    void downloadUpgradePackage();
    UpgradeInfo upgradeInfo();

    // State switch of stop and pause; target is UNINITIALIZED or IDLE.
    void switchState(AppState target);
    void recordRunEnd(std::int32_t reason);

    // True while the engine is UNINITIALIZED or IDLE: long operations give up then.
    bool stopped() const;
    // How a fiber that works under the start/stop mutex (authentication, start-up) begins: the
    // mutex, held until the returned lock goes; empty when the engine was stopped or paused
    // before the fiber began (abortLine is logged) or while it waited for the mutex.
    typedef Ostrel::ScopedLockImpl<Ostrel::FiberMutex> StartStopLock;
    std::unique_ptr<StartStopLock> holdStartStopMutex(const char *abortLine);
    // Raises Ostrel::OperationAbortedException when stopped().
    void checkState() const;

    // The locked part of the state switch: closes the connections, cancels and stops the
    // components and releases them (the start/stop mutex held, on the I/O manager).
    void releaseComponents(AppState target);
    void closeConnections();

    // The start-up continuation (sync_engine_startup.cpp): runs on a fiber of the I/O manager with
    // the start/stop mutex held, after start() scheduled it; continueStartup is its part from the
    // local synchroniser on (raises Ostrel::OperationAbortedException when stopped meanwhile).
    void runStartup();
    void continueStartup(const boost::shared_ptr<Snapshot> &snapshot, bool full, std::uint64_t mo);
    // IDLE, APP_STATE 5, then a notification of kind; what the start built is released by the
    // continuation.
    void failStartup(Notification::ChangeType kind);
    void fullInitialSync();
    void completeInitialBackup();
    // The reconciliations' decisions, carried out by the synchronisers.
    int onFullSyncItem(const std::string &localPath, const boost::optional<StatBuf> &status,
                       const Kelvane::NamedObject *object, int kind);
    void onFullSyncDirectory(const std::string &localPath, std::int64_t stime, int kind);

    // The sync folder as a start sees it: gone, not a folder or not listable (unavailable), holding
    // only blacklisted entries (empty), or holding something.
    enum RootState { ROOT_UNAVAILABLE, ROOT_EMPTY, ROOT_CONTENT };
    RootState syncRootState();

    // The periodic tasks (sync_engine_tasks.cpp), run by the background-task runner.
    void registerBackgroundTasks();
    std::int32_t refreshQuotaTask();
    // The check for a rescan the service asked for; handed to the remote synchroniser too.
    std::int32_t serverRescanTask();
    bool checkServerInitiatedRescan();
    std::int32_t cleanupResume();

    // Guarded component pointers.
    template <class T>
    boost::shared_ptr<T> load(const boost::shared_ptr<T> &member) const
    {
        std::lock_guard<std::mutex> lock(m_componentLock);
        return member;
    }
    template <class T>
    void store(boost::shared_ptr<T> &member, const boost::shared_ptr<T> &value)
    {
        boost::shared_ptr<T> old;
        {
            std::lock_guard<std::mutex> lock(m_componentLock);
            old = member;
            member = value;
        }
        // old goes here, outside the lock: a component's destructor may take a while.
    }
    template <class T>
    void store(std::shared_ptr<T> &member, const std::shared_ptr<T> &value)
    {
        std::shared_ptr<T> old;
        {
            std::lock_guard<std::mutex> lock(m_componentLock);
            old = member;
            member = value;
        }
    }
    template <class T>
    std::shared_ptr<T> load(const std::shared_ptr<T> &member) const
    {
        std::lock_guard<std::mutex> lock(m_componentLock);
        return member;
    }

    // --- Members, in the order the engine is described -------------------------------------------
    std::atomic<int> m_state{UNINITIALIZED};
    std::atomic<bool> m_forceSignIn{false};
    std::atomic<bool> m_online{true};
    std::atomic<bool> m_fullSyncRequested{false};
    std::atomic<bool> m_serverDeletionsQueued{false};
    std::atomic<bool> m_checkEmptyFolder;
    const std::string m_machineName;
    std::atomic<std::uint32_t> m_bandwidthCap{0};
    Credentials m_credentials;
    boost::shared_ptr<ConfigStore> m_configStore;
    const bool m_syncMode;
    std::atomic<bool> m_continuous;
    std::atomic<std::int64_t> m_startTime{0};
    std::atomic<bool> m_fullSyncRan{false};

    struct ClientInfo
    {
        std::string clientName = "Sync";
        std::string product = "Sync";
        SoftwareVersion version;
        std::string upgradeCheckUrl;
        std::string countryCode;
        std::string region;
    } m_clientInfo;

    // Guarded by m_upgradeLock (the periodic check and the client's questions meet here).
    UpgradeInfo m_upgradeInfo;
    mutable std::mutex m_upgradeLock;

    std::string m_snapshotPath, m_metricsPath, m_deleteCachePath, m_downloadCachePath;
    QuotaUsed m_quotaUsed;
    LocalFSConfig m_localFSConfig;
    boost::shared_ptr<NetworkAuthHelper> m_networkAuth;
    std::shared_ptr<VaroFacade> m_facade;
    std::shared_ptr<AuthClient> m_authClient;
    boost::shared_ptr<Metrics> m_metrics;
    boost::shared_ptr<DeleteCache> m_deleteCache;
    boost::shared_ptr<Snapshot> m_snapshot;
    boost::shared_ptr<Ostrel::WorkerPool> m_workerPool;
    boost::shared_ptr<Ostrel::IOManager> m_ioManager;
    boost::shared_ptr<ConnectionManager> m_connectionManager;
    boost::shared_ptr<ConnectionManager> m_consoleConnectionManager;
    // Handed to every connection manager the engine creates; empty: the default chains.
    ConnectionManager::BrokerFactory m_brokerFactory;
    boost::shared_ptr<VandrilConnector> m_connector;
    boost::shared_ptr<VandrilClientEx> m_client;
    ContainerContext::ptr m_containerContext;
    boost::shared_ptr<FileQueue> m_fileQueue;
    boost::shared_ptr<RemoteSynchronizer> m_remoteSync;
    boost::shared_ptr<LocalSynchronizer> m_localSync;
    boost::shared_ptr<TransferNotifications> m_transferNotifications;
    boost::shared_ptr<HostAuthorization> m_hostAuthorization;
    // The background-task runner; the engine needs of it only what every long-lived component has.
    boost::shared_ptr<Runnable> m_backgroundTasks;
    std::int32_t m_backgroundTick = 30;
    ConflictNamer m_conflictNamer;
    AuthResultCallback m_authResultCallback;
    TokenUpdateCallback m_tokenUpdateCallback;
    Ostrel::FiberMutex m_startStopMutex;
    std::atomic<std::int32_t> m_localActivityCount{0};
    // Backup mode: a full sync queued deletions on the server; the initial backup completes at
    // the batch that leaves the upload queue without work.
    std::atomic<bool> m_initialBackupPending{false};
    // Set by failStartup: the continuation releases what it built.
    std::atomic<bool> m_startupFailed{false};
    // Server deletions the full sync decided while its listing ran, sent once it is over (the
    // continuation's fiber only).
    bool m_deferDeletions = false;
    std::vector<std::string> m_deferredDeletions;
    // The engine's own folders the blacklist was last loaded with (start only).
    std::vector<std::string> m_ownFolders;

    // What the facade last read of the machine and the account, copied under m_componentLock for
    // the queries of other threads (the facade itself is used by one fiber at a time).
    struct AccountFacts
    {
        bool known = false;
        Kelvane::VARO::MachineInfo machine;
        int rootAdminId = -2;
    } m_accountFacts;
    void rememberAccountFacts(const VaroFacade &facade);
    AccountFacts accountFacts() const;

    // Guards the component pointers above (never held across a call into a component).
    mutable std::mutex m_componentLock;
    // Guards the setters' plain values (credentials, paths, client info, callbacks) against a
    // bootstrap reading them on another thread.
    mutable std::mutex m_settingsLock;
    // Serialises opening the snapshot.
    std::mutex m_snapshotOpenLock;
};

// The engine behind a SyncEngine reference (every SyncEngine is one).
inline SyncEngineImpl &impl(SyncEngine &engine) { return static_cast<SyncEngineImpl &>(engine); }

}  // namespace Sync
