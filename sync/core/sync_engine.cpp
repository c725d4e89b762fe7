// The engine: construction, the setters, the snapshot and I/O manager on first use, and the
// accessors the console and the components use.
#include "sync/core/sync_engine_impl.h"

#include <malloc.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <locale>
#include <mutex>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "ostrel/config.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/workerpool.h"
#include "sync/core/sync_engine_links.h"
#include "sync/db/deletecache.h"
#include "sync/db/metrics.h"
#include "sync/db/snapshot.h"
#include "sync/services/connection_manager.h"
#include "sync/services/file_metadata.h"
#include "sync/services/fs_utils.h"
#include "sync/services/network_auth.h"
#include "sync/services/varo_facade.h"
#include "sync/transfer/transfer_notifications.h"

namespace Sync {

namespace {

// Looked up under the same name as in sync_engine_bootstrap.cpp, so the lines of both sources
// carry one logger name.
Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:engine");

// The engine module's settings.
Ostrel::ConfigVar<std::int32_t>::ptr g_quotaCheck = Ostrel::Config::lookup<std::int32_t>(
    "zosync.quotacheck", 43200,
    "Minimum time, in seconds, that must pass before quota used query is performed");
// 86400 seconds is one day. Unlike its neighbours, this value is also changed at run time, through
// setEngineAutoUpgradeDelay.
Ostrel::ConfigVar<std::int32_t>::ptr g_autoUpgradeDelay = Ostrel::Config::lookup<std::int32_t>(
    "zosync.autoupgradedelay", 86400, "Seconds between each server check for a forced upgrade");
Ostrel::ConfigVar<std::int32_t>::ptr g_serverRescanCheck = Ostrel::Config::lookup<std::int32_t>(
    "zosync.serverrescancheck", 21600, "Seconds between checks for server initiated rescan");
Ostrel::ConfigVar<std::int32_t>::ptr g_resumeCleanup = Ostrel::Config::lookup<std::int32_t>(
    "zosync.resumecleanupinterval", 86400, "Seconds between partial-file housecleaning operations");
Ostrel::ConfigVar<std::int32_t>::ptr g_deleteCacheCleanup = Ostrel::Config::lookup<std::int32_t>(
    "zosync.deletecachecleanupinterval", 3600,
    "Seconds between delete-cache housecleaning operations");
// 604800 seconds is seven days.
Ostrel::ConfigVar<std::int32_t>::ptr g_tempFileExpiry = Ostrel::Config::lookup<std::int32_t>(
    "zosync.tempfileexpiry", 604800, "Delete partial-restore tempfiles after this many seconds");
Ostrel::ConfigVar<std::int32_t>::ptr g_metricsReportInterval =
    Ostrel::Config::lookup<std::int32_t>("zosync.metricsreportinterval", 3600,
                                         "Seconds between SLA metric reports");
Ostrel::ConfigVar<std::int32_t>::ptr g_logUploadInterval = Ostrel::Config::lookup<std::int32_t>(
    "kivobackup.continuous.loguploadinterval", 86400, "Auto upload log in continuous mode");
// The default of -1 is negative, so history is kept without limit until a setting of zero or more
// is given.
Ostrel::ConfigVar<std::int32_t>::ptr g_historyRetention = Ostrel::Config::lookup<std::int32_t>(
    "zosync.historyretentionperiod", -1,
    "Number of seconds to keep history data, a negative number disables history retention");
Ostrel::ConfigVar<std::uint64_t>::ptr g_maxRetries = Ostrel::Config::lookup<std::uint64_t>(
    "zosync.maxretries", 10, "Maximum retries for file transfers");
// Read once, when ioManager() builds the manager; a later change does not resize an existing one.
// Zero is raised to one thread there.
Ostrel::ConfigVar<std::uint64_t>::ptr g_ioManagerThreads = Ostrel::Config::lookup<std::uint64_t>(
    "zosync.iomanagerthreads", 2, "Threads for IOManager");
Ostrel::ConfigVar<std::uint64_t>::ptr g_workerThreads =
    Ostrel::Config::lookup<std::uint64_t>("zosync.workerthreads", 2, "Worker pool threads");
// Sign-in consults this name only when one account matches several partners; see signIn.
Ostrel::ConfigVar<std::string>::ptr g_partner = Ostrel::Config::lookup<std::string>(
    "kivo.partner", std::string("KivoHome"), "Force Vessa to use a specific partner, e.g. KivoHome");
Ostrel::ConfigVar<bool>::ptr g_doNotFilterUpgradeRule = Ostrel::Config::lookup<bool>(
    "qa.donotfilterupgraderule", false, "Never check if the upgrade rule is for Backup or Sync");

// HOME wins when it is set and not empty, then the password database entry of the real user, then
// /tmp. The caller appends to the result, so each branch must yield a string and not a null
// pointer.
std::string homeDirectory()
{
    const char *home = ::getenv("HOME");
    if (home && *home)
        return home;
    // getpwuid returns null when the user id has no entry, and building a std::string from a null
    // pointer is undefined, so both the entry and its directory are tested.
    struct passwd *pw = ::getpwuid(::getuid());
    return pw && pw->pw_dir ? pw->pw_dir : std::string("/tmp");
}

// With XDG_DATA_HOME=/srv/data the result is /srv/data/kivosync. With the variable unset and
// HOME=/home/u it is /home/u/.local/share/kivosync. The folder is only named here, not created.
std::string xdgDirectory(const char *variable, const char *fallbackBelowHome)
{
    // Testing the first character also rejects an empty value, whose first character is the
    // terminator.
    const char *value = ::getenv(variable);
    // Relative values are invalid by the XDG rules and are ignored.
    std::string base = value && value[0] == '/' ? std::string(value)
                                                : homeDirectory() + "/" + fallbackBelowHome;
    return base + "/kivosync";
}

}  // namespace

// Read by the engine's sources through these accessors.
std::int32_t engineMaxRetries() { return static_cast<std::int32_t>(g_maxRetries->value()); }
std::string enginePartnerName() { return g_partner->value(); }
// The setting is phrased as a negative, so it is inverted here: its default of false means the
// rule is filtered.
bool engineFilterUpgradeRule() { return !g_doNotFilterUpgradeRule->value(); }
std::int32_t engineAutoUpgradeDelay() { return g_autoUpgradeDelay->value(); }
// Writes the configuration variable itself, so the new delay applies to the whole process and not
// to one engine.
void setEngineAutoUpgradeDelay(std::int32_t seconds) { g_autoUpgradeDelay->setValue(seconds); }
std::int32_t engineHistoryRetention() { return g_historyRetention->value(); }

// Depends only on the environment, so the constructor can call it while its members are still
// being initialised. openSnapshot calls it again to recognise the default folder.
std::string SyncEngineImpl::defaultDataDirectory()
{
    return xdgDirectory("XDG_DATA_HOME", ".local/share");
}

std::string SyncEngineImpl::defaultCacheDirectory()
{
    return xdgDirectory("XDG_CACHE_HOME", ".cache");
}

// The argument is the slack to leave at the top of the heap; zero asks glibc to hand back as much
// as it can.
void returnFreedMemory() { ::malloc_trim(0); }

// Trimming walks the heap and costs time, so it runs only once the free bytes the allocator holds
// (fordblks) reach kBatchTrimBytes. Below that they stay for reuse by the next batch.
void returnBatchMemory()
{
    if (::mallinfo2().fordblks >= kBatchTrimBytes)
        returnFreedMemory();
}

// The engine must be owned by a shared pointer, as it is here, because authenticate and bootstrap
// call shared_from_this.
ISyncEngine::ptr createSyncEngine(bool syncMode)
{
    // Every thread that allocates would otherwise get a heap of its own (up to eight per
    // processor), each keeping what it once held: the engine's transfer, worker and I/O threads
    // share two. Set once, before the engine's threads exist.
    static std::once_flag arenas;
    // The arena limit belongs to the process, so a second engine skips the call and shares the
    // same two arenas.
    std::call_once(arenas, [] { ::mallopt(M_ARENA_MAX, 2); });
    return ISyncEngine::ptr(new SyncEngineImpl(syncMode));
}

// Opens no snapshot and creates no I/O manager: both wait for first use, and the server-side
// components wait for bootstrap. The default paths set here can therefore still be replaced
// through the setters before anything reads them.
SyncEngineImpl::SyncEngineImpl(bool syncMode)
    : m_checkEmptyFolder(syncMode),
      m_machineName(getComputerName()),
      m_syncMode(syncMode),
      m_continuous(syncMode),
      m_snapshotPath(defaultDataDirectory() + "/state.dat"),
      m_downloadCachePath(defaultCacheDirectory() + "/downloadcache"),
      m_localFSConfig(syncMode),
      m_hostAuthorization(createHostAuthorization(syncMode))
{
    OSTREL_LOG_VERBOSE(g_log) << "Engine initialized" << " Mode: " << (syncMode ? "sync" : "backup");
}

// Cannot run while an authentication fiber is scheduled or running, since that fiber holds a
// shared pointer to the engine.
SyncEngineImpl::~SyncEngineImpl()
{
    // A destructor is noexcept by default, so an exception leaving it would end the process; a
    // failed stop is logged instead.
    try {
        switchState(UNINITIALIZED);
    } catch (const std::exception &e) {
        OSTREL_LOG_ERROR(g_log) << "Stopping the engine on release failed: " << e.what();
    }
}

// --- Setters --------------------------------------------------------------------------------------

void SyncEngineImpl::setSubdomain(const std::string &subdomain, const std::string &authType)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_credentials.subdomain = subdomain;
    m_credentials.authType = authType;
    // An empty subdomain still replaces the stored one, which turns signIn to the user name and
    // password path. The helper, if there is one, is left as it was.
    if (!subdomain.empty()) {
        // Whichever setter needs the helper first creates it, so the setters can be called in any
        // order without losing what an earlier one stored in it.
        if (!m_networkAuth)
            m_networkAuth = boost::make_shared<NetworkAuthHelper>();
        m_networkAuth->setSubdomain(subdomain);
    }
}

void SyncEngineImpl::setAccountInfo(const std::string &userName, const std::string &password,
                                    const TokenPair &token, const std::string &partner)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_credentials.userName = userName;
    std::string lower = userName;
    // The classic locale keeps the result independent of the user's language settings, where some
    // letters have other lower-case forms. "User@Example" becomes "user@example"; bytes outside
    // ASCII stay as they are.
    const std::locale &classic = std::locale::classic();
    for (char &c : lower)
        c = std::tolower(c, classic);
    m_credentials.userNameLower = lower;
    m_credentials.password = password;
    m_credentials.setTokenPair(token);
    m_credentials.partner = partner;
}

void SyncEngineImpl::setPrivateKey(const std::string &key)
{
    // A key of 1 to 31 bytes is refused before the assignment, so encryptionKey keeps the value it
    // had. An empty key passes the test and is stored, as is one of 32 bytes or more.
    if (!key.empty() && key.size() < 32) {
        OSTREL_LOG_ERROR(g_log) << "invalid private encryption key supplied; using default key";
        return;
    }
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_credentials.encryptionKey = key;
}

void SyncEngineImpl::setClientInfo(const std::string &clientName, const std::string &product,
                                   const std::string &urlScheme, const std::string &version,
                                   const std::string &upgradeCheckUrl, const std::string &region,
                                   const std::string &countryCode)
{
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        m_clientInfo.clientName = clientName;
        m_clientInfo.product = product;
        m_clientInfo.version.parse(version);
        m_clientInfo.upgradeCheckUrl = upgradeCheckUrl;
        m_clientInfo.region = region;
        m_clientInfo.countryCode = countryCode;
        // An empty scheme neither creates the helper nor overwrites a scheme it already has.
        if (!urlScheme.empty()) {
            if (!m_networkAuth)
                m_networkAuth = boost::make_shared<NetworkAuthHelper>();
            m_networkAuth->setUrlScheme(urlScheme);
        }
    }
    OSTREL_LOG_INFO(g_log) << "Client info: " << clientName
                           << " version: " << m_clientInfo.version.toString()
                           << " product: " << product << " machine: " << m_machineName;
    if (product == "KivoNext Sync") {
        // The lookup by name alone gives an untyped variable, hence the value passed as text. It
        // is null when no variable of that name is registered. Another product name leaves the
        // setting alone and does not switch it off.
        Ostrel::ConfigVarBase::ptr notifyInternal = Ostrel::Config::lookup("zosync.notifyinternal");
        if (notifyInternal)
            notifyInternal->fromString("1");
    }
}

void SyncEngineImpl::setBandwidthCap(std::uint32_t bitsPerSecond)
{
    // Stored first, so getBandwidthCap reports the new cap even while there is no file queue to
    // apply it to.
    m_bandwidthCap = bitsPerSecond;
    applyBandwidthCap(load(m_fileQueue), bitsPerSecond);
}

std::uint32_t SyncEngineImpl::getBandwidthCap() { return m_bandwidthCap; }

void SyncEngineImpl::setAuthResultCallback(const AuthResultCallback &callback)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_authResultCallback = callback;
}

void SyncEngineImpl::setTokenUpdateCallback(const TokenUpdateCallback &callback)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_tokenUpdateCallback = callback;
}

void SyncEngineImpl::setWebAuthCallback(const WebAuthCallback &callback)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    if (!m_networkAuth)
        m_networkAuth = boost::make_shared<NetworkAuthHelper>();
    // The helper keeps the function after this call returns, so it captures a copy and not the
    // caller's reference. Calling an empty function object would throw; the wrapper returns an
    // empty string in that case.
    WebAuthCallback copy = callback;
    m_networkAuth->setWebAuthCallback(
        [copy](const std::string &address) { return copy ? copy(address) : std::string(); });
}

void SyncEngineImpl::setConflictNamer(const ConflictNamer &namer)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_conflictNamer = namer;
}

// openSnapshot returns the snapshot it already holds without looking at the path, so a new path
// matters only for the next snapshot to be created. Set it before authenticate.
void SyncEngineImpl::setSnapshotPath(const std::string &path)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_snapshotPath = path;
}

// bootstrap reads this late in the start. While it is empty, no Metrics object is created there.
void SyncEngineImpl::setMetricsPath(const std::string &path)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_metricsPath = path;
}

// With an empty path bootstrap creates no DeleteCache.
void SyncEngineImpl::setDeleteCachePath(const std::string &path)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_deleteCachePath = path;
}

void SyncEngineImpl::setDownloadCachePath(const std::string &path)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_downloadCachePath = path;
}

void SyncEngineImpl::setConfigStore(const boost::shared_ptr<ConfigStore> &store)
{
    // The parameter hides the member function of the same name, so the call has to be qualified.
    SyncEngineImpl::store(m_configStore, store);
}

void SyncEngineImpl::setLocalSyncFolder(const std::string &folder)
{
    m_localFSConfig.setLocalSyncFolder(folder);
}

void SyncEngineImpl::setFullSyncRequested(bool requested) { m_fullSyncRequested = requested; }

std::string SyncEngineImpl::getDownloadCachePath()
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    return m_downloadCachePath;
}

// --- First use ------------------------------------------------------------------------------------

boost::shared_ptr<Snapshot> SyncEngineImpl::openSnapshot()
{
    // The common case returns here without waiting for the lock that serialises opening.
    boost::shared_ptr<Snapshot> current = load(m_snapshot);
    if (current)
        return current;
    // A lock of its own, held during the whole opening. The settings lock would not do: the
    // cleared callback takes it through getDownloadCachePath, and a std::mutex must not be locked
    // twice by one thread.
    std::lock_guard<std::mutex> opening(m_snapshotOpenLock);
    // Another thread may have finished opening while this one waited. Without the second look, two
    // snapshots would be created over the same file.
    current = load(m_snapshot);
    if (current)
        return current;
    std::string path, userName;
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        path = m_snapshotPath;
        userName = m_credentials.userName;
    }
    if (!path.empty()) {
        // The data folder holds every synced name, size and digest: private to the user. A folder
        // the client chose elsewhere is the client's, and keeps its mode; the files are private.
        const std::string folder = boost::filesystem::path(path).parent_path().string();
        // The length test skips paths with no folder to create: "state.dat" has an empty parent,
        // and "/state.dat" has "/", of length 1.
        if (folder.size() > 1 && mkdir_p(folder, 0700) && folder == defaultDataDirectory())
            makePrivate(folder);
    }
    // The cleared callback empties the download cache: what it holds belongs to the old state.
    current = createSnapshot(path, userName, [this] {
        // The path is read when the state is cleared, not when the snapshot is opened, so a later
        // setDownloadCachePath is honoured. The callback holds a bare pointer to the engine, so
        // the snapshot must not be cleared once the engine is gone.
        std::string cache = getDownloadCachePath();
        if (cache.empty()) {
            OSTREL_LOG_WARNING(g_log) << "Cannot clean download cache because its path is unknown";
            return;
        }
        // remove_all reports trouble by throwing. Catching it here keeps a locked or unreadable
        // cache from breaking off the operation that cleared the state, such as the rescan
        // decisions in bootstrap.
        try {
            boost::filesystem::remove_all(cache);
            // remove_all deletes the folder along with its contents, so it is made again, open to
            // the owner only.
            if (!mkdir_p(cache, 0700) || !boost::filesystem::is_directory(cache)) {
                OSTREL_LOG_WARNING(g_log) << "Failed to clear and recreate download cache " << cache;
            }
        } catch (const std::exception &e) {
            OSTREL_LOG_ERROR(g_log) << "failed to clear download cache: " << e.what();
        }
    });
    // Published only when fully built, since the first check above reads the member without the
    // opening lock.
    store(m_snapshot, current);
    return current;
}

boost::shared_ptr<Ostrel::IOManager> SyncEngineImpl::ioManager()
{
    // Callers on several threads get the same manager. The lock is released on return;
    // authenticate relies on that, as it takes the same lock just afterwards for the worker pool.
    std::lock_guard<std::mutex> lock(m_componentLock);
    if (!m_ioManager)
        m_ioManager = boost::make_shared<Ostrel::IOManager>(
            static_cast<std::size_t>(std::max<std::uint64_t>(1, g_ioManagerThreads->value())),
            false);
    return m_ioManager;
}

// Makes a new pool on each call; authenticate keeps the single one the engine uses. A configured
// count of 0 gives one thread.
boost::shared_ptr<Ostrel::WorkerPool> createEngineWorkerPool()
{
    return boost::make_shared<Ostrel::WorkerPool>(
        static_cast<std::size_t>(std::max<std::uint64_t>(1, g_workerThreads->value())), false);
}

bool SyncEngineImpl::stopped() const
{
    // Loaded once so that both comparisons judge the same value. With two loads, a change from
    // IDLE to UNINITIALIZED between them would match neither test and report a stopped engine as
    // running.
    int state = m_state.load();
    return state == UNINITIALIZED || state == IDLE;
}

// The caller must keep the returned lock for as long as its work lasts, since destroying it frees
// the mutex. A null result means the engine is stopped and the caller should return at once.
std::unique_ptr<SyncEngineImpl::StartStopLock> SyncEngineImpl::holdStartStopMutex(
    const char *abortLine)
{
    // Checked before waiting, so that a stopped engine does not make the fiber queue for the
    // mutex. Only this early exit writes the abort line.
    if (stopped()) {
        OSTREL_LOG_INFO(g_log) << abortLine;
        return nullptr;
    }
    std::unique_ptr<StartStopLock> held(new StartStopLock(m_startStopMutex));
    // A switch that came while the fiber waited has the last word.
    if (stopped())
        return nullptr;
    return held;
}

// --- Accessors of SyncEngine ---------------------------------------------------------------------

boost::shared_ptr<Snapshot> SyncEngine::snapshot() { return impl(*this).openSnapshot(); }
boost::shared_ptr<VaroFacade> SyncEngine::varoFacade()
{
    // The facade is held by std::shared_ptr; the console's copy keeps it alive as long as it needs.
    std::shared_ptr<VaroFacade> facade = impl(*this).load(impl(*this).m_facade);
    if (!facade)
        return boost::shared_ptr<VaroFacade>();
    // Bridges the two shared pointer types. The deleter has an empty body, but it captures the std
    // pointer; when the last boost copy goes, the deleter is destroyed and gives up that share of
    // the facade.
    return boost::shared_ptr<VaroFacade>(facade.get(), [facade](VaroFacade *) {});
}
boost::shared_ptr<ConfigStore> SyncEngine::configStore()
{
    return impl(*this).load(impl(*this).m_configStore);
}
boost::shared_ptr<FileQueue> SyncEngine::fileQueue() { return impl(*this).load(impl(*this).m_fileQueue); }
boost::shared_ptr<LocalSynchronizer> SyncEngine::localSynchronizer()
{
    return impl(*this).load(impl(*this).m_localSync);
}
boost::shared_ptr<RemoteSynchronizer> SyncEngine::remoteSynchronizer()
{
    return impl(*this).load(impl(*this).m_remoteSync);
}
boost::shared_ptr<ConnectionManager> SyncEngine::connectionManager()
{
    return impl(*this).load(impl(*this).m_connectionManager);
}
boost::shared_ptr<Metrics> SyncEngine::metrics() { return impl(*this).load(impl(*this).m_metrics); }
// Unlike the accessors above that only load a member, this one creates the manager when there is
// none, so it does not return an empty pointer.
boost::shared_ptr<Ostrel::IOManager> SyncEngine::getIOManager() { return impl(*this).ioManager(); }
// This and the next two return references into the engine and not shared pointers, so the caller
// has to keep the engine alive while using them.
LocalFSConfig &SyncEngine::localFSConfig() { return impl(*this).m_localFSConfig; }
QuotaUsed &SyncEngine::quotaUsed() { return impl(*this).m_quotaUsed; }
const Credentials &SyncEngine::credentials() { return impl(*this).m_credentials; }
bool SyncEngine::isStopped()
{
    return impl(*this).stopped();
}

}  // namespace Sync
