/*
 * Implements the engine interface so that setters and commands discard their arguments and queries
 * answer at once from public fields or from constants. A test writes the fields directly, and no
 * engine call alters them except runOnIOManager, which appends to loginUrlKinds. The four atomic
 * flags may be changed while another thread queries the engine; quota, quotaValid and
 * loginUrlKinds are guarded by the public mutex instead, so a test with several threads must hold
 * it to touch them. Nothing runs in the background: a test that needs a state change has to store
 * it itself.
 */
#pragma once
// An engine that answers the client-side queries from fields the test sets, and does nothing else.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "sync/core/isync_engine.h"
#include "sync/db/metrics.h"

namespace apptest {

class FakeEngine : public Sync::ISyncEngine
{
public:
    // Held as int because getState casts it back to AppState. start, stop and authenticate leave
    // it alone, so it stays UNINITIALIZED until the test stores another value.
    std::atomic<int> state{Sync::UNINITIALIZED};
    std::atomic<bool> online{true};
    std::atomic<bool> pendingRetries{false};
    std::atomic<bool> noRootAdmin{false};
    // Read together with quota under the mutex. Change both while holding it, or a concurrent
    // getQuotaInfo may pair a new flag with old numbers.
    bool quotaValid = false;
    Sync::QuotaInfo quota;
    std::mutex mutex;
    // One entry for each runOnIOManager call, in call order with repeats kept, so a test can check
    // both which page was asked for and how often.
    std::vector<int> loginUrlKinds;
    // Read without the mutex when it is handed to the callback, so set it before another thread
    // can ask for a login address.
    std::string loginUrl = "https://account.example/signed?dest=/account&t=1";

    void setSubdomain(const std::string &, const std::string &) override {}
    void setAccountInfo(const std::string &, const std::string &, const Sync::TokenPair &,
                        const std::string &) override
    {}
    void setPrivateKey(const std::string &) override {}
    void setClientInfo(const std::string &, const std::string &, const std::string &,
                       const std::string &, const std::string &, const std::string &,
                       const std::string &) override
    {}
    void setBandwidthCap(std::uint32_t) override {}
    std::uint32_t getBandwidthCap() override { return 0; }
    // The callback is dropped, as are the other two below, so authenticate never reports a result
    // through it.
    void setAuthResultCallback(const Sync::AuthResultCallback &) override {}
    void setTokenUpdateCallback(const Sync::TokenUpdateCallback &) override {}
    void setWebAuthCallback(const Sync::WebAuthCallback &) override {}
    void setConflictNamer(const Sync::ConflictNamer &) override {}
    void setSnapshotPath(const std::string &) override {}
    void setMetricsPath(const std::string &) override {}
    void setDeleteCachePath(const std::string &) override {}
    void setDownloadCachePath(const std::string &) override {}
    void setConfigStore(const boost::shared_ptr<Sync::ConfigStore> &) override {}
    void setLocalSyncFolder(const std::string &) override {}
    void setFullSyncRequested(bool) override {}
    void authenticate(bool) override {}
    bool start() override { return true; }
    void stop() override {}
    void goIdle(bool) override {}
    Sync::AppState getState() override { return (Sync::AppState)state.load(); }
    bool isSyncMode() override { return true; }
    void setContinuousMode(bool) override {}
    bool isContinuousMode() override { return true; }
    bool isOnline() override { return online; }
    void networkReconnect() override {}
    // Copies quota into info even when it returns false, so the caller's earlier contents are
    // overwritten in both cases.
    bool getQuotaInfo(Sync::QuotaInfo &info) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        info = quota;
        return quotaValid;
    }
    std::int32_t getEncryptionType() override { return 0; }
    std::string getEncryptionKeyHash() override { return std::string(); }
    void runOnIOManager(std::int32_t pageKind,
                        const boost::function<void(const std::string &)> &done) override
    {
        {
            // The lock ends with this inner block, before done runs. std::mutex is not recursive,
            // so a callback that called getQuotaInfo or locked the mutex to read loginUrlKinds
            // would otherwise deadlock.
            std::lock_guard<std::mutex> lock(mutex);
            loginUrlKinds.push_back(pageKind);
        }
        // Runs on the caller's thread before runOnIOManager returns, so a test can check the
        // outcome right after the call without waiting.
        done(loginUrl);
    }
    // Returns false without writing to the counts, unlike getQuotaInfo.
    bool getTransferCounts(Sync::TransferCounts &) override { return false; }
    bool hasPendingRetries() override { return pendingRetries; }
    bool isUploadQueueEmpty() override { return true; }
    boost::shared_ptr<Sync::ITransferNotifications> getTransferNotifications() override
    {
        return boost::shared_ptr<Sync::ITransferNotifications>();
    }
    void requestRemoteQuery() override {}
    std::string toRelativeLocalPath(const std::string &p) override { return p; }
    std::string getMachineName() override { return "host"; }
    Sync::ItemStatus getItemStatus(const std::string &, bool) override
    {
        return Sync::ITEM_NO_STATUS;
    }
    Sync::SnapshotInfo getSnapshotInfo(const std::string &) override { return Sync::SnapshotInfo(); }
    std::int64_t getDirectoryStorageTime(const std::string &) override { return 0; }
    void retryDownloadNow(const std::string &) override {}
    void retryUploadNow(const std::string &) override {}
    bool isFileBeingRetried(const std::string &) override { return false; }
    void checkForUpgrade(bool) override {}
    boost::optional<Sync::UpgradeInfo> isUpgradeAvailable() override { return boost::none; }
    boost::shared_ptr<Sync::HostAuthorization> getHostAuthorization() override
    {
        return boost::shared_ptr<Sync::HostAuthorization>();
    }
    // A constant that does not follow noRootAdmin: setting that flag changes hasNoRootAdmin alone.
    std::int32_t getRootAdmin() override { return -1; }
    std::int32_t getPartner() override { return 0; }
    bool hasNoRootAdmin() override { return noRootAdmin; }
    void onEmptySyncFolderChoice(bool) override {}
    std::string getDownloadCachePath() override { return std::string(); }
    Sync::Metrics::BackupMetrics getLastBackupMetrics() override
    {
        return Sync::Metrics::BackupMetrics();
    }
    Sync::Metrics::BackupMetrics getLastSuccessfulBackupMetrics() override
    {
        return Sync::Metrics::BackupMetrics();
    }
    void onFirstConnection() override {}
    std::int32_t reportMetrics() override { return -1; }
    std::int32_t uploadLogFile() override { return -1; }
};

}  // namespace apptest
