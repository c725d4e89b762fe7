#pragma once
// The interface through which the client, the console and the shell-status server drive the
// engine. The engine is created by createSyncEngine and held by shared pointer; setters store their
// value for the next authenticate or start; authenticate, start and goIdle return at once and work
// on the engine's own I/O manager, reporting through notifications; stop returns when the engine has
// stopped.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "sync/services/app_state.h"
#include "sync/services/credentials.h"
#include "sync/transfer/quota.h"
#include "sync/db/metrics.h"
#include "sync/transfer/fast_lookup_queue.h"

namespace Sync {

class ConfigStore;
class HostAuthorization;
class ITransferNotifications;

// The overlay badge of a local item.
enum ItemStatus : std::int32_t {
    ITEM_NO_STATUS = 0,
    ITEM_UP_TO_DATE = 1,
    ITEM_PENDING = 2,
    ITEM_BLACKLISTED = 3,
    ITEM_NOT_TRACKED = 4,
};

// What the snapshot knows of a local file; zero or empty when unknown.
struct SnapshotInfo
{
    std::int64_t stime = 0;
    std::int64_t mtime = 0;
    std::string originator;
};

// An advertised upgrade. kind: 0 none, 1 optional, 2 forced, 3 manual (account service), 4 required
// (upgrade-information document).
struct UpgradeInfo
{
    std::string version;
    std::string url;
    std::string hash;
    std::string command;
    std::int32_t kind = 0;
    std::string downloadedPath;  // empty until a download succeeded
};

// (local path, machine name, index) -> the conflicted-copy path; index 0 is the first attempt.
typedef boost::function<std::string(const std::string &, const std::string &, int)> ConflictNamer;
// (subdomain, authentication type, user name, token pair) after a network-credential sign-in.
typedef boost::function<void(const std::string &, const std::string &, const std::string &,
                             const TokenPair &)>
    AuthResultCallback;
typedef boost::function<void(const TokenPair &)> TokenUpdateCallback;
// (sign-in address) -> authorization code, empty when the browser sign-in failed.
typedef boost::function<std::string(const std::string &)> WebAuthCallback;

class ISyncEngine : public boost::enable_shared_from_this<ISyncEngine>
{
public:
    typedef boost::shared_ptr<ISyncEngine> ptr;

    virtual ~ISyncEngine() {}

    virtual void setSubdomain(const std::string &subdomain, const std::string &authType) = 0;
    virtual void setAccountInfo(const std::string &userName, const std::string &password,
                                const TokenPair &token, const std::string &partner) = 0;
    // Empty: the default key; 1 to 31 bytes are refused (logged, the old key stays).
    virtual void setPrivateKey(const std::string &key) = 0;
    virtual void setClientInfo(const std::string &clientName, const std::string &product,
                               const std::string &urlScheme, const std::string &version,
                               const std::string &upgradeCheckUrl, const std::string &region,
                               const std::string &countryCode) = 0;
    // Bits per second, 0 unlimited; applied at once to both transfer queues when they exist.
    virtual void setBandwidthCap(std::uint32_t bitsPerSecond) = 0;
    virtual std::uint32_t getBandwidthCap() = 0;
    virtual void setAuthResultCallback(const AuthResultCallback &callback) = 0;
    virtual void setTokenUpdateCallback(const TokenUpdateCallback &callback) = 0;
    virtual void setWebAuthCallback(const WebAuthCallback &callback) = 0;
    virtual void setConflictNamer(const ConflictNamer &namer) = 0;
    virtual void setSnapshotPath(const std::string &path) = 0;
    virtual void setMetricsPath(const std::string &path) = 0;
    virtual void setDeleteCachePath(const std::string &path) = 0;
    virtual void setDownloadCachePath(const std::string &path) = 0;
    virtual void setConfigStore(const boost::shared_ptr<ConfigStore> &store) = 0;
    // Forwarded at once to LocalFSConfig::setLocalSyncFolder (the mapper's roots cleared first).
    virtual void setLocalSyncFolder(const std::string &folder) = 0;
    virtual void setFullSyncRequested(bool requested) = 0;

    virtual void authenticate(bool forceSignIn) = 0;
    virtual bool start() = 0;
    virtual void stop() = 0;
    // Pauses (IDLE), stopping the components. Unless the engine is IDLE already or skipBatchRecord
    // is true, the end of the current batch is first recorded in the metrics.
    virtual void goIdle(bool skipBatchRecord) = 0;
    virtual AppState getState() = 0;
    virtual bool isSyncMode() = 0;
    virtual void setContinuousMode(bool continuous) = 0;
    virtual bool isContinuousMode() = 0;
    virtual bool isOnline() = 0;
    virtual void networkReconnect() = 0;

    virtual bool getQuotaInfo(QuotaInfo &info) = 0;
    virtual std::int32_t getEncryptionType() = 0;
    virtual std::string getEncryptionKeyHash() = 0;
    // Asks for a signed web address on the engine's I/O manager.
    virtual void runOnIOManager(std::int32_t pageKind,
                                const boost::function<void(const std::string &)> &done) = 0;
    virtual bool getTransferCounts(TransferCounts &counts) = 0;
    virtual bool hasPendingRetries() = 0;
    virtual bool isUploadQueueEmpty() = 0;
    virtual boost::shared_ptr<ITransferNotifications> getTransferNotifications() = 0;
    virtual void requestRemoteQuery() = 0;
    virtual std::string toRelativeLocalPath(const std::string &remotePath) = 0;
    virtual std::string getMachineName() = 0;
    virtual ItemStatus getItemStatus(const std::string &localPath, bool isDirectory) = 0;
    virtual SnapshotInfo getSnapshotInfo(const std::string &localPath) = 0;
    virtual std::int64_t getDirectoryStorageTime(const std::string &localPath) = 0;
    virtual void retryDownloadNow(const std::string &localPath) = 0;
    virtual void retryUploadNow(const std::string &localPath) = 0;
    virtual bool isFileBeingRetried(const std::string &localPath) = 0;
    virtual void checkForUpgrade(bool asynchronous) = 0;
    virtual boost::optional<UpgradeInfo> isUpgradeAvailable() = 0;
    virtual boost::shared_ptr<HostAuthorization> getHostAuthorization() = 0;
    virtual std::int32_t getRootAdmin() = 0;
    virtual std::int32_t getPartner() = 0;
    virtual bool hasNoRootAdmin() = 0;
    virtual void onEmptySyncFolderChoice(bool deleteOnServer) = 0;
    virtual std::string getDownloadCachePath() = 0;
    virtual Metrics::BackupMetrics getLastBackupMetrics() = 0;
    virtual Metrics::BackupMetrics getLastSuccessfulBackupMetrics() = 0;
    virtual void onFirstConnection() = 0;
    // Records reported, or -1 without a running engine, facade or metrics database.
    virtual std::int32_t reportMetrics() = 0;
    virtual std::int32_t uploadLogFile() = 0;
};

// A new engine in sync mode (true) or backup mode; the mode is fixed for its life.
ISyncEngine::ptr createSyncEngine(bool syncMode);

}  // namespace Sync
