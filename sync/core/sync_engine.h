#pragma once
// The engine object behind ISyncEngine, as its components and the console see it: the accessors
// (each returns a copy of the engine's shared pointer, empty when the component does not exist) and
// the operations the components call back. The ISyncEngine overrides and the members are declared
// with the engine's own sources.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "sync/core/isync_engine.h"
#include "sync/services/software_version.h"

namespace Ostrel {
class IOManager;
class WorkerPool;
}  // namespace Ostrel

namespace Sync {

class ConnectionManager;
class FileQueue;
class LocalFSConfig;
class LocalSynchronizer;
class Metrics;
class RemoteSynchronizer;
class Snapshot;
class VandrilClientEx;
class VandrilConnector;
class VaroFacade;

class SyncEngine : public ISyncEngine
{
public:
    typedef boost::shared_ptr<SyncEngine> ptr;

    boost::shared_ptr<Snapshot> snapshot();
    boost::shared_ptr<VaroFacade> varoFacade();
    boost::shared_ptr<ConfigStore> configStore();
    boost::shared_ptr<FileQueue> fileQueue();
    boost::shared_ptr<LocalSynchronizer> localSynchronizer();
    // Empty in backup mode; through it the console reaches the remote change detector.
    boost::shared_ptr<RemoteSynchronizer> remoteSynchronizer();
    // Without creating it; empty before authentication.
    boost::shared_ptr<ConnectionManager> connectionManager();
    boost::shared_ptr<Metrics> metrics();
    // Created when absent.
    boost::shared_ptr<ConnectionManager> getConnectionManager();
    // Created on first use with "zosync.iomanagerthreads" threads.
    boost::shared_ptr<Ostrel::IOManager> getIOManager();
    // Never empty: raises std::runtime_error without a storage connection or when creation fails.
    boost::shared_ptr<VandrilClientEx> getVandrilClient();
    // credentials null: the engine's own; containerId -1: the current container.
    boost::shared_ptr<VandrilClientEx> createVandrilClient(
        boost::shared_ptr<ConnectionManager> connectionManager, const Credentials *credentials,
        std::int64_t containerId);
    boost::shared_ptr<VaroFacade> createVaroFacade(
        boost::shared_ptr<ConnectionManager> connectionManager, const Credentials *credentials);
    LocalFSConfig &localFSConfig();
    QuotaUsed &quotaUsed();
    const Credentials &credentials();

    // Runs QuotaUsed::update, then the facade's account refresh (its errors logged, not raised).
    void refreshQuota();

    // The client information setClientInfo stored; the console shows it, and replaces the version
    // and the upgrade-information address for the checks that follow.
    std::string getAppName();
    std::string getProduct();
    SoftwareVersion getVersion();
    void setVersion(const SoftwareVersion &version);
    std::string getUpgradeInfoUrl();
    void setUpgradeInfoUrl(const std::string &url);
    void scheduleUpgradeCheck();
    std::vector<Metrics::BackupMetrics> queryBackupMetrics(std::int64_t backupId,
                                                           std::int64_t start, std::int64_t end,
                                                           bool errorsOnly, std::int64_t limit);
    std::vector<Metrics::FileMetrics> queryFileMetrics(std::int64_t backupId, std::int64_t start,
                                                       std::int64_t end, bool errorsOnly,
                                                       std::int64_t limit);

    // Callbacks handed to the components.
    // The local-activity callback of the change detector's quiesce manager.
    void onLocalActivity(bool started);
    // The file queue's batch-complete callback: true after uploads, false after downloads.
    void onBatchComplete(bool uploads);
    // The stop predicate of the full and recovery syncs and the tasks: true while UNINITIALIZED
    // or IDLE.
    bool isStopped();

protected:
    SyncEngine() {}
};

}  // namespace Sync
