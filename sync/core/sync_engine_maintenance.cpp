// Looking after the client program: the upgrade checks and the package download, the metrics
// report, the log upload, signed web addresses, and the console's ready-made service objects.
// A downloaded package is only stored, never run; it is taken only when its digest matches.
#include "sync/core/sync_engine_impl.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "ostrel/buffer.h"
#include "ostrel/config.h"
#include "ostrel/http/broker.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/streams/file.h"
#include "ostrel/streams/filter.h"
#include "ostrel/streams/temp.h"
#include "ostrel/streams/transfer.h"
#include "ostrel/streams/zlib.h"
#include "ostrel/uri.h"
#include "sync/core/sync_engine_links.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/db/metrics.h"
#include "sync/db/snapshot.h"
#include "sync/services/connection_manager.h"
#include "sync/services/file_metadata.h"
#include "sync/services/fs_utils.h"
#include "sync/services/varo_facade.h"

namespace Sync {

// Upgrade work revolves around one remembered offer, m_upgradeInfo, guarded by m_upgradeLock: a
// check fills it from the account service's configuration or, failing that, from the
// required-version document, and a download later adds the path of the stored package. Progress
// reaches listeners as UPGRADE notifications with a numeric code. Shared values are copied out
// under a short mutex and the slow work runs on the copies. Components are likewise taken as
// counted pointers, and scheduled jobs hold the engine itself until they finish. The console's
// service objects carry whatever they depend on, so callers need not keep it alive.
bool engineFilterUpgradeRule();
std::int32_t engineAutoUpgradeDelay();
void setEngineAutoUpgradeDelay(std::int32_t seconds);

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:engine");

Ostrel::ConfigVar<std::string>::ptr g_accountPage = Ostrel::Config::lookup<std::string>(
    "kivo.accountpageurl", std::string("https://www.kivosync.com/account"),
    "Account page shown when no signed address can be had");
Ostrel::ConfigVar<std::string>::ptr g_restorePage = Ostrel::Config::lookup<std::string>(
    "kivo.restorepageurl", std::string("https://www.kivosync.com/restore"),
    "Restore page shown when no signed address can be had");

// One package download at a time in the process; a fiber lock, since the download waits on
// fibers that may resume on another thread.
Ostrel::FiberMutex &packageDownloadLock()
{
    // Built on the first call, which C++ guarantees happens once even when several threads arrive
    // together.
    static Ostrel::FiberMutex lock;
    return lock;
}

// A view of a stream that only writes: a compressor on it compresses what is written.
class WriteOnlyView : public Ostrel::FilterStream
{
public:
    explicit WriteOnlyView(Ostrel::Stream::ptr parent) : Ostrel::FilterStream(parent, false) {}
    bool canRead() override { return false; }
    bool canSeek() override { return false; }
    using Ostrel::FilterStream::write;
    // Overriding one overload hides the base's others, hence the using-declaration above. The
    // bytes go to the parent unchanged.
    size_t write(const Ostrel::Buffer &buffer, size_t length) override
    {
        return parent()->write(buffer, length);
    }
};

// The UPGRADE codes used below are 0 for an offer without a package, 1 for a package in place, 2
// for an attempt begun and 3 for an attempt that ended without a package.
void post(Notification::ChangeType type, std::int32_t code)
{
    NotificationCenter::instance().postMessage(type, code, std::string());
}

}  // namespace

// Returns a copy, so callers can read it without the lock while another check replaces the offer.
UpgradeInfo SyncEngineImpl::upgradeInfo()
{
    std::lock_guard<std::mutex> lock(m_upgradeLock);
    return m_upgradeInfo;
}

// Rebuilds the offer from the service's configuration and asks requiredVersionCheck only when no
// offer is left. The kinds are 0 for none, 1 for optional, 2 for required, 3 for manual and 4 for
// an offer made by requiredVersionCheck. Without a facade the remembered offer is kept; with one
// it is replaced, even by an empty one.
void SyncEngineImpl::upgradeCheck(bool fromBootstrap)
{
    if (!m_syncMode)
        return;
    SoftwareVersion clientVersion;
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        clientVersion = m_clientInfo.version;
    }
    if (!clientVersion.isSet()) {
        OSTREL_LOG_DEBUG(g_log) << "Skipping upgrade check because client doesn't have a version.";
        return;
    }
    UpgradeInfo found;
    std::shared_ptr<VaroFacade> facade = load(m_facade);
    if (facade) {
        if (facade->validated()) {
            try {
                // During bootstrap the configuration the facade already holds is used as it
                // stands; later checks reconnect and fetch it again first.
                if (!fromBootstrap) {
                    facade->ensureConnection();
                    facade->fetchServerConfig(false);
                }
                const Kelvane::VARO::ConfigDetails &details = facade->configDetails();
                Ostrel::URI varo = getVaroUri();
                // Records an offer only if its version is above the client's, so an equal version
                // is no offer. A later call that qualifies overwrites an earlier one.
                auto offer = [&](const std::string &versionText, const std::string &url,
                                 const std::string &hash, const std::string &command, int kind) {
                    SoftwareVersion advertised;
                    advertised.parse(versionText);
                    if (!(clientVersion < advertised))
                        return;
                    found.version = versionText;
                    // The service may give a relative address; it is resolved against the account
                    // service's own, while an absolute one keeps its host.
                    found.url =
                        Ostrel::URI::resolveReference(varo, Ostrel::URI(url)).toString();
                    found.hash = hash;
                    found.command = command;
                    found.kind = kind;
                    found.downloadedPath.clear();
                };
                // The manual offer is tried second and wins if both qualify. For a client at 2.0,
                // a latest version of 2.3 and a manual version of 2.1 end as kind 3 with version
                // 2.1.
                if (!details.updateUrl.empty())
                    offer(details.latestClientVersion, details.updateUrl, details.updateHash,
                          details.updateCommand, details.updateRequired ? 2 : 1);
                if (!details.updateManualUrl.empty())
                    offer(details.updateManualVersion, details.updateManualUrl,
                          details.updateManualHash, details.updateManualCommand, 3);
            } catch (const Ostrel::OperationAbortedException &) {
                // An aborted operation must reach the caller; the handler below would log it as an
                // ordinary failure and carry on with the check.
                throw;
            } catch (const std::exception &) {
                OSTREL_LOG_WARNING(g_log)
                    << "Failed to update configDetails while checking upgrade info.";
            }
        }
        // A package already fetched for the same offer stays known.
        std::lock_guard<std::mutex> lock(m_upgradeLock);
        // Both address and digest must match. The same address with a new digest means another
        // package, so the old path is dropped and the package has to be fetched again.
        if (found.kind != 0 && found.url == m_upgradeInfo.url && found.hash == m_upgradeInfo.hash)
            found.downloadedPath = m_upgradeInfo.downloadedPath;
        m_upgradeInfo = found;
    }
    {
        // A block of its own, because requiredVersionCheck takes the same non-recursive mutex and
        // would deadlock if it were still held.
        std::lock_guard<std::mutex> lock(m_upgradeLock);
        // With the filter rule on, an offer whose address lacks "sync" in any letter case is
        // discarded, and the required-version check then runs as if nothing had been offered.
        if (engineFilterUpgradeRule() && m_upgradeInfo.kind != 0 &&
            !boost::algorithm::icontains(m_upgradeInfo.url, "sync"))
            m_upgradeInfo = UpgradeInfo();
        if (m_upgradeInfo.kind != 0)
            return;
    }
    requiredVersionCheck();
}

// Makes a kind 4 offer when the client is older than the oldest supported version. The result
// shows in m_upgradeInfo and the notifications; the returned string is empty on every path.
std::string SyncEngineImpl::requiredVersionCheck()
{
    SoftwareVersion clientVersion;
    std::string checkUrl;
    bool haveAccount;
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        clientVersion = m_clientInfo.version;
        checkUrl = m_clientInfo.upgradeCheckUrl;
        // An account counts as present with both a user name and a password, or with a subdomain
        // alone.
        haveAccount = (!m_credentials.userName.empty() && !m_credentials.password.empty()) ||
                      !m_credentials.subdomain.empty();
    }
    if (checkUrl.empty() || !clientVersion.isSet()) {
        OSTREL_LOG_INFO(g_log) << "Skipping upgrade check (no client info)";
        return std::string();
    }
    // These zeros stay when there is no account to ask for. A client at 2.1.0 is not below 0.0.0,
    // so the check then ends at "still supported".
    SoftwareVersion required(0, 0, 0), latest(0, 0, 0);
    std::string downloadUrl;
    if (haveAccount) {
        boost::shared_ptr<Snapshot> snapshot = openSnapshot();
        // When the document cannot be had, the remembered offer is left as it was.
        if (!checkUpgradeInfo(snapshot->getDataCenterSite(), checkUrl, latest, required,
                              downloadUrl, load(m_connectionManager)))
            return std::string();
    }
    OSTREL_LOG_INFO(g_log) << "Upgrade info - Required: " << required.toString()
                           << " Latest: " << latest.toString()
                           << " Current: " << clientVersion.toString();
    // Only the required version decides here. A client at 2.0 with required 1.5 and latest 3.0
    // gets no offer from this check.
    if (!(clientVersion < required)) {
        OSTREL_LOG_INFO(g_log) << "Client version is still supported";
        return std::string();
    }
    {
        std::lock_guard<std::mutex> lock(m_upgradeLock);
        // Starting from an empty record also clears the digest, command and stored path of any
        // earlier offer. With the digest empty, downloadUpgradePackage refuses this offer too.
        m_upgradeInfo = UpgradeInfo();
        m_upgradeInfo.version = latest.toString();
        m_upgradeInfo.kind = 4;
        m_upgradeInfo.url = downloadUrl;
    }
    post(Notification::UPGRADE, 2);
    // The upgrade document names no digest for its package, and a package is never taken
    // unchecked: the client offers the upgrade instead of a downloaded package.
    OSTREL_LOG_WARNING(g_log) << "The required upgrade's package has no digest; it is not downloaded";
    post(Notification::UPGRADE, 3);
    return std::string();
}

// Announces the offer after each check, also when it is unchanged: code 1 if its package is
// already stored, otherwise 0.
std::int32_t SyncEngineImpl::periodicUpgradeCheck()
{
    upgradeCheck(false);
    UpgradeInfo upgrade = upgradeInfo();
    if (upgrade.kind != 0)
        post(Notification::UPGRADE, upgrade.downloadedPath.empty() ? 0 : 1);
    return 0;
}

void SyncEngine::scheduleUpgradeCheck()
{
    // The captured pointer keeps the engine alive until the job has run. Errors are caught inside
    // the job, since the caller has long returned.
    boost::shared_ptr<ISyncEngine> self = shared_from_this();
    impl(*this).ioManager()->schedule(boost::function<void()>([self] {
        try {
            static_cast<SyncEngineImpl &>(*self).periodicUpgradeCheck();
        } catch (const std::exception &e) {
            OSTREL_LOG_ERROR(g_log) << "Upgrade check failed: " << e.what();
        }
    }));
}

// Does nothing without an offer or a facade. The synchronous form downloads on the caller's own
// thread or fiber and lets exceptions through to it; the asynchronous form logs them.
void SyncEngineImpl::checkForUpgrade(bool asynchronous)
{
    if (upgradeInfo().kind == 0 || !load(m_facade))
        return;
    if (!asynchronous) {
        downloadUpgradePackage();
        return;
    }
    boost::shared_ptr<ISyncEngine> self = shared_from_this();
    ioManager()->schedule(boost::function<void()>([self] {
        try {
            static_cast<SyncEngineImpl &>(*self).downloadUpgradePackage();
        } catch (const std::exception &e) {
            OSTREL_LOG_ERROR(g_log) << "Upgrade package download failed: " << e.what();
        }
    }));
}

// Fetches the package of the offer as it stood at the start, and records the path only if that
// offer is still the current one.
void SyncEngineImpl::downloadUpgradePackage()
{
    // The automatic upgrade delay is held at zero during the download and put back at the end: a
    // delay of 30 becomes 0, then 30 again.
    std::int32_t remembered = engineAutoUpgradeDelay();
    if (remembered != 0)
        setEngineAutoUpgradeDelay(0);
    UpgradeInfo upgrade;
    {
        std::lock_guard<std::mutex> lock(m_upgradeLock);
        // The old path is forgotten first, because the file it names may be deleted or replaced
        // below.
        m_upgradeInfo.downloadedPath.clear();
        upgrade = m_upgradeInfo;
    }
    post(Notification::UPGRADE, 2);
    bool ok = false;
    {
        // m_upgradeLock is taken inside this lock further down, so code holding m_upgradeLock must
        // not wait for this one. The small guard releases it on exceptions as well.
        Ostrel::FiberMutex &lock = packageDownloadLock();
        lock.lock();
        struct Unlock
        {
            Ostrel::FiberMutex &mutex;
            ~Unlock() { mutex.unlock(); }
        } unlock{lock};
        std::string target = upgradePackagePath(upgrade.url);
        boost::system::error_code ec;
        // symlink_status looks at the link itself, so a link whose target is gone is still found,
        // and remove deletes the link and not what it points to.
        if (boost::filesystem::exists(boost::filesystem::symlink_status(target, ec)) &&
            !boost::filesystem::remove(target, ec)) {
            OSTREL_LOG_ERROR(g_log) << "Failed to delete the existing upgrade package.";
            target = getTempFilePath("KivoSyncUpgradePackage");
            // The name is reserved by an empty file; the download creates the file afresh.
            boost::filesystem::remove(target, ec);
        }
        // The digest is tested first, so an offer without one causes no network traffic.
        if (!upgrade.hash.empty() &&
            Sync::downloadUpgradePackage(upgrade.url, target, upgrade.hash,
                                         load(m_connectionManager))) {
            ok = true;
            std::lock_guard<std::mutex> guard(m_upgradeLock);
            // A check may have replaced the offer during the download; the path must not be
            // attached to an offer with another address.
            if (m_upgradeInfo.url == upgrade.url)
                m_upgradeInfo.downloadedPath = target;
        } else if (upgrade.hash.empty()) {
            OSTREL_LOG_WARNING(g_log) << "The upgrade package has no digest; it is not downloaded";
        }
    }
    post(Notification::UPGRADE, ok ? 1 : 3);
    if (engineAutoUpgradeDelay() != remembered)
        setEngineAutoUpgradeDelay(remembered);
}

// Compares again with the current client version, since the offer may have been remembered under
// an older one: an offer of 3.1 is withheld once the client reports 3.1. The two mutexes are taken
// one after the other, never together.
boost::optional<UpgradeInfo> SyncEngineImpl::isUpgradeAvailable()
{
    UpgradeInfo upgrade = upgradeInfo();
    if (upgrade.kind == 0)
        return boost::none;
    SoftwareVersion advertised, client;
    advertised.parse(upgrade.version);
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        client = m_clientInfo.version;
    }
    if (client < advertised)
        return upgrade;
    return boost::none;
}

// Returns -1 when nothing could be sent, otherwise whatever sendReports returns.
std::int32_t SyncEngineImpl::reportMetrics()
{
    std::shared_ptr<VaroFacade> facade = load(m_facade);
    boost::shared_ptr<Metrics> metrics = load(m_metrics);
    int state = m_state.load();
    // In sync mode an idle engine does not report; in the other mode idle is enough, and only an
    // uninitialized engine is refused.
    bool allowed = m_syncMode ? (state != UNINITIALIZED && state != IDLE) : state != UNINITIALIZED;
    if (!facade || !metrics || !allowed)
        return -1;
    return metrics->sendReports(facade);
}

// Compresses the whole log into a temporary stream, then stores that as "client.log". Returns 0 on
// success and -1 when refused or when an error is caught; it is not available in sync mode.
std::int32_t SyncEngineImpl::uploadLogFile()
{
    if (m_syncMode)
        return -1;
    if (stopped()) {
        OSTREL_LOG_VERBOSE(g_log) << "Cancelling log file upload because engine is not running";
        return -1;
    }
    Ostrel::ConfigVarBase::ptr logFile = Ostrel::Config::lookup("log.file");
    std::string path = logFile ? logFile->toString() : std::string();
    if (path.empty()) {
        OSTREL_LOG_ERROR(g_log) << "failed to get the path to log file";
        return -1;
    }
    boost::shared_ptr<VandrilClientEx> client = load(m_client);
    try {
        Ostrel::TempStream::ptr temp = boost::make_shared<Ostrel::TempStream>("log", true);
        {
            Ostrel::Stream::ptr view = boost::make_shared<WriteOnlyView>(temp);
            Ostrel::ZlibStream compressor(view, false, Ostrel::ZlibStream::ZLIB);
            Ostrel::FileStream log(path, Ostrel::FileStream::READ, Ostrel::FileStream::OPEN_EXISTING);
            Ostrel::transferStream(log, compressor);
            // Closing writes out the compressor's last bytes. It must come before the rewind and
            // upload, or the stored log would be cut short.
            compressor.close();
        }
        // Writing left the position at the end; the upload has to read from the start.
        temp->seek(0);
        if (!client) {
            OSTREL_LOG_ERROR(g_log) << "failed to upload log file: no storage client";
            return -1;
        }
        putStorageObject(*client, "client.log", temp);
    } catch (const UnsupportedVandrilVersion &) {
        OSTREL_LOG_WARNING(g_log) << "failed to upload log file: unsupported Vandril version";
        return -1;
    } catch (const Ostrel::HTTP::InvalidResponseException &e) {
        logServerError(e, "upload log file", std::string(), nullptr);
        return -1;
    } catch (const std::exception &e) {
        OSTREL_LOG_ERROR(g_log) << "failed to upload log file: " << e.what();
        return -1;
    }
    return 0;
}

// Schedules a job that obtains a signed address for the page and hands it to done, which therefore
// runs on the engine's scheduler and not on the caller's stack.
void SyncEngineImpl::runOnIOManager(std::int32_t pageKind,
                                    const boost::function<void(const std::string &)> &done)
{
    boost::shared_ptr<ISyncEngine> self = shared_from_this();
    ioManager()->schedule(boost::function<void()>([self, pageKind, done] {
        SyncEngineImpl &engine = static_cast<SyncEngineImpl &>(*self);
        std::string address;
        try {
            std::shared_ptr<VaroFacade> facade = engine.load(engine.m_facade);
            if (!facade)
                throw std::runtime_error("no account-service connection");
            address = facade->getLoginUrl(pageKind);
        } catch (const std::exception &e) {
            OSTREL_LOG_DEBUG(g_log) << "failed to retrieve login token: " << e.what();
            // Any failure, a missing facade included, falls back to a configured plain page, so
            // the receiver still gets an address: kind 0 gives the account page, any other kind
            // the restore page.
            address = pageKind == 0 ? g_accountPage->value() : g_restorePage->value();
        }
        // A separate try block, so an error in the receiver is not mistaken for a failed lookup
        // and done is not called a second time.
        try {
            if (done)
                done(address);
        } catch (const std::exception &e) {
            OSTREL_LOG_ERROR(g_log) << "The signed address's receiver failed: " << e.what();
        }
    }));
}

// --- Console tools --------------------------------------------------------------------------------

boost::shared_ptr<VandrilClientEx> SyncEngine::getVandrilClient()
{
    SyncEngineImpl &self = impl(*this);
    boost::shared_ptr<VandrilClientEx> client = self.load(self.m_client);
    if (client)
        return client;
    boost::shared_ptr<VandrilConnector> connector = self.load(self.m_connector);
    if (!connector)
        throw std::runtime_error("Unable to create the vandril client before the vandril connection");
    client = createStorageClient(*connector);
    if (!client)
        throw std::runtime_error("Unable to create the vandril client");
    self.store(self.m_client, client);
    return client;
}

// The console gets a manager of its own, created on first use and then shared by later callers.
boost::shared_ptr<ConnectionManager> SyncEngine::getConnectionManager()
{
    SyncEngineImpl &self = impl(*this);
    boost::shared_ptr<ConnectionManager> console = self.load(self.m_consoleConnectionManager);
    if (console)
        return console;
    std::string clientName, clientVersion;
    {
        std::lock_guard<std::mutex> lock(self.m_settingsLock);
        clientName = self.m_clientInfo.clientName;
        clientVersion = self.m_clientInfo.version.toString();
    }
    // The engine owns this manager, so a strong pointer in its callback would form a cycle and
    // neither would be freed. Once the engine is gone the callback answers false and retries stop.
    boost::weak_ptr<ISyncEngine> weak = shared_from_this();
    console = boost::make_shared<ConnectionManager>(
        clientName, clientVersion, self.ioManager(), [weak](unsigned long long retry) {
            boost::shared_ptr<ISyncEngine> engine = weak.lock();
            return engine && static_cast<SyncEngineImpl &>(*engine).shouldRetryRequest(retry);
        });
    if (self.m_brokerFactory)
        console->setBrokerFactory(self.m_brokerFactory);
    // The manager was built without the lock, so two first callers may each have one. The first
    // stored is kept and returned to both.
    std::lock_guard<std::mutex> lock(self.m_componentLock);
    if (!self.m_consoleConnectionManager)
        self.m_consoleConnectionManager = console;
    return self.m_consoleConnectionManager;
}

// Builds a separate facade for the caller; a null credentials pointer means the engine's own,
// copied under the settings lock.
boost::shared_ptr<VaroFacade> SyncEngine::createVaroFacade(
    boost::shared_ptr<ConnectionManager> connectionManager, const Credentials *credentials)
{
    SyncEngineImpl &self = impl(*this);
    // The facade keeps a pointer to its credentials: a copy lives as long as the facade.
    boost::shared_ptr<Credentials> own;
    SoftwareVersion version;
    std::string region, country;
    {
        std::lock_guard<std::mutex> lock(self.m_settingsLock);
        own = boost::make_shared<Credentials>(credentials ? *credentials : self.m_credentials);
        version = self.m_clientInfo.version;
        region = self.m_clientInfo.region;
        country = self.m_clientInfo.countryCode;
    }
    VaroFacade *facade = new VaroFacade(connectionManager, own.get(), version, region, country,
                                        self.m_syncMode);
    // The deleter holds the copied credentials and is destroyed only after it has run, so they
    // outlast even the facade's destructor.
    return boost::shared_ptr<VaroFacade>(facade, [own](VaroFacade *f) { delete f; });
}

// Builds a client apart from the engine's shared one. A container id of -1 means the account's
// container, which needs the facade; any other id is used as given.
boost::shared_ptr<VandrilClientEx> SyncEngine::createVandrilClient(
    boost::shared_ptr<ConnectionManager> connectionManager, const Credentials *credentials,
    std::int64_t containerId)
{
    SyncEngineImpl &self = impl(*this);
    boost::shared_ptr<Credentials> own;
    {
        std::lock_guard<std::mutex> lock(self.m_settingsLock);
        own = boost::make_shared<Credentials>(credentials ? *credentials : self.m_credentials);
    }
    std::uint64_t container = containerId;
    // Without this branch -1 would turn into the unsigned value 18446744073709551615 and be used
    // as a container id.
    if (containerId == -1) {
        std::shared_ptr<VaroFacade> facade = self.load(self.m_facade);
        if (!facade)
            throw std::runtime_error("Unable to create the vandril client before the vandril connection");
        container = facade->getContainerId();
    }
    ContainerContext::ptr context = boost::make_shared<ContainerContext>(std::string(), container);
    boost::shared_ptr<VandrilConnector> connector =
        createConnector(connectionManager, own.get(), context, std::string());
    // The pointer returned below has its own count and a deleter that frees nothing itself;
    // destroying that deleter releases the real client, the connector and the credentials.
    boost::shared_ptr<VandrilClientEx> client = createStorageClient(*connector);
    // The client points at the copied credentials; they and the connector stay with it.
    return boost::shared_ptr<VandrilClientEx>(client.get(),
                                              [client, connector, own](VandrilClientEx *) {});
}

// Refreshes the used space through the storage client and the account facts through the facade;
// either half is skipped when its component is absent.
void SyncEngine::refreshQuota()
{
    SyncEngineImpl &self = impl(*this);
    boost::shared_ptr<VandrilClientEx> client = self.load(self.m_client);
    if (client)
        updateQuotaUsed(self.m_quotaUsed, *client);
    std::shared_ptr<VaroFacade> facade = self.load(self.m_facade);
    if (!facade)
        return;
    try {
        facade->refreshMachineInfo();
        // Copies the fresh facts into the engine, where getQuotaInfo and the encryption queries
        // read them without touching the facade.
        self.rememberAccountFacts(*facade);
    } catch (const Kelvane::VARO::VAROException &e) {
        OSTREL_LOG_WARNING(g_log) << "VARO Error refreshing machine info: " << e.message();
    } catch (const Ostrel::OperationAbortedException &) {
        // Rethrown ahead of the general handler, so a cancelled operation stops the caller and is
        // not merely logged.
        throw;
    } catch (const std::exception &e) {
        OSTREL_LOG_WARNING(g_log) << "Unable to refresh the account information: " << e.what();
    }
}

}  // namespace Sync
