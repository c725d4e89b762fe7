// What the client, the console and the shell-status server ask the engine. Nothing here takes an
// engine lock or changes the state: each component is used through a copy of its pointer, taken
// once, so a stop releasing it meanwhile never pulls it away under the question.
#include "sync/core/sync_engine_impl.h"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "kelvane/varo.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "sync/core/sync_engine_links.h"
#include "sync/db/metrics.h"
#include "sync/db/snapshot.h"
#include "sync/local/blacklist.h"
#include "sync/local/pathmapper.h"
#include "sync/services/fs_utils.h"
#include "sync/services/varo_facade.h"
#include "sync/transfer/transfer_notifications.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:engine");

// The snapshot guards each call with a fiber lock, which a thread without a scheduler (the
// shell-status server's own) cannot wait on: the process would abort whenever an engine fiber
// holds it. Such a caller has the lookup run on one of the engine's fibers and waits for it, a
// bounded time. f owns what it uses (it may still run after a wait that gave up).
template <class F>
auto onEngineFiber(const boost::shared_ptr<Ostrel::IOManager> &io, F f) -> decltype(f())
{
    typedef decltype(f()) Result;
    if (Ostrel::Scheduler::current() || !io)
        return f();
    auto task = std::make_shared<std::packaged_task<Result()>>(f);
    std::future<Result> result = task->get_future();
    io->schedule(boost::function<void()>([task] { (*task)(); }));
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        OSTREL_THROW_EXCEPTION(std::runtime_error("the engine's fibers did not answer in time"));
    return result.get();
}

}  // namespace

ItemStatus SyncEngineImpl::getItemStatus(const std::string &path, bool isDirectory)
{
    if (stopped())
        return ITEM_NO_STATUS;
    boost::shared_ptr<Snapshot> snapshot = load(m_snapshot);
    PathMapper &mapper = m_localFSConfig.pathMapper();
    if (!snapshot || !mapper.hasRoots())
        return ITEM_NOT_TRACKED;
    std::string remote;
    try {
        remote = mapper.localToRemote(path);
    } catch (const std::invalid_argument &) {
        // Below the sync folder under a name the mapper refuses (or in a folder of such a
        // name): never synchronised, as the local side skips it and says so.
        if (!mapper.refusedPart(path).empty())
            return ITEM_BLACKLISTED;
        OSTREL_LOG_DEBUG(g_log) << "Invalid path for status item: " << path
                                << ".  Most likely the item is not in the Sync.";
        return ITEM_NO_STATUS;
    } catch (const std::exception &) {
        OSTREL_LOG_DEBUG(g_log) << "Unable to get path information for " << path
                                << ".  Unexpected exception.";
        return ITEM_NO_STATUS;
    }
    if (m_localFSConfig.blacklist().isBlacklisted(path))
        return ITEM_BLACKLISTED;

    boost::shared_ptr<FileQueue> queue = load(m_fileQueue);
    if (isDirectory) {
        if (!queue)
            return ITEM_NOT_TRACKED;
        if (queueIsTransferring(*queue, true, remote, true) ||
            queueIsTransferring(*queue, false, remote, true))
            return ITEM_PENDING;
        if (m_state.load() != RUNNING)
            return ITEM_NOT_TRACKED;
        try {
            const bool live = onEngineFiber(ioManager(), [snapshot, path] {
                bool deleted = false;
                return snapshot->getDirectory(path, &deleted) && !deleted;
            });
            return live ? ITEM_UP_TO_DATE : ITEM_PENDING;
        } catch (const std::invalid_argument &) {
            return ITEM_NO_STATUS;
        } catch (const std::exception &) {
            OSTREL_LOG_DEBUG(g_log) << "Unknown exception caught getting directory storage time for "
                                    << path << ".";
            return ITEM_NO_STATUS;
        }
    }

    Snapshot::FileInfo::ptr record;
    std::string recorded;
    try {
        auto found = onEngineFiber(ioManager(), [snapshot, path] {
            std::string name;
            Snapshot::FileInfo::ptr info = snapshot->getFile(path, false, &name);
            return std::make_pair(info, name);
        });
        record = found.first;
        recorded = found.second;
    } catch (const std::invalid_argument &) {
        return ITEM_NO_STATUS;
    } catch (const std::exception &) {
        OSTREL_LOG_DEBUG(g_log) << "Unknown exception caught getting snapshot info for: " << path
                                << ".";
        return ITEM_NO_STATUS;
    }
    if (!record)
        return ITEM_PENDING;
    StatBuf buf;
    if (statPath(path, buf) != 0)
        return ITEM_NO_STATUS;
    // The record is that of another file here whose name differs only in letter case: this one
    // is never synchronised (the local side skips it and says so).
    StatBuf other;
    if (!recorded.empty() && recorded != path && statPath(recorded, other) == 0)
        return ITEM_BLACKLISTED;
    if (record->mtime != buf.mtime)
        return ITEM_PENDING;
    if (!queue)
        return ITEM_NOT_TRACKED;
    if (queueIsTransferring(*queue, true, remote, false) ||
        queueIsTransferring(*queue, false, remote, false))
        return ITEM_PENDING;
    return ITEM_UP_TO_DATE;
}

SnapshotInfo SyncEngineImpl::getSnapshotInfo(const std::string &path)
{
    SnapshotInfo info;
    boost::shared_ptr<Snapshot> snapshot = load(m_snapshot);
    if (!snapshot || !m_localFSConfig.pathMapper().hasRoots())
        return info;
    try {
        Snapshot::FileInfo::ptr record = snapshot->getFile(path, false);
        if (record) {
            info.stime = record->stime;
            info.mtime = record->mtime;
            info.originator = record->originator;
        }
    } catch (const std::invalid_argument &) {
        OSTREL_LOG_DEBUG(g_log) << "Invalid path for snapshot request: " << path
                                << ".  Most likely the item is not in the Sync.";
    } catch (const std::exception &) {
        OSTREL_LOG_DEBUG(g_log) << "Unable to get path information for " << path
                                << ".  Unexpected exception.";
    }
    return info;
}

std::int64_t SyncEngineImpl::getDirectoryStorageTime(const std::string &path)
{
    boost::shared_ptr<Snapshot> snapshot = load(m_snapshot);
    if (!snapshot || !m_localFSConfig.pathMapper().hasRoots())
        return 0;
    try {
        bool deleted = false;
        std::int64_t stime = 0;
        if (!snapshot->getDirectory(path, &deleted, &stime))
            return 0;
        return stime;
    } catch (const std::invalid_argument &) {
        OSTREL_LOG_DEBUG(g_log) << "Invalid argument exception caught getting directory storage time for "
                                << path << ".";
    } catch (const std::exception &) {
        OSTREL_LOG_DEBUG(g_log) << "Unknown exception caught getting directory storage time for "
                                << path << ".";
    }
    return 0;
}

bool SyncEngineImpl::getQuotaInfo(QuotaInfo &info)
{
    info = QuotaInfo();
    int state = m_state.load();
    bool reportable = state == RUNNING || (state == IDLE && !m_continuous);
    std::uint64_t used = m_quotaUsed.total.load();
    if (used == 0 && state == AUTHENTICATED) {
        boost::shared_ptr<Snapshot> snapshot = load(m_snapshot);
        if (snapshot)
            info.used = snapshot->totalSize();
    } else if (reportable) {
        info.used = used;
    }
    AccountFacts facts = accountFacts();
    if (facts.known) {
        const Kelvane::VARO::MachineInfo &machine = facts.machine;
        // The service's figure is in KiB; a negative one (sent as a huge unsigned) means none.
        std::int64_t quota = static_cast<std::int64_t>(machine.quota);
        info.total = quota < 0 ? 0 : static_cast<std::uint64_t>(quota) * 1024u;
        info.otherUsed = machine.userSpaceUsed;
    }
    return reportable;
}

std::int32_t SyncEngineImpl::getEncryptionType()
{
    AccountFacts facts = accountFacts();
    return facts.known ? facts.machine.encryption : Kelvane::VARO::ENCRYPTION_NOT_SET;
}

std::string SyncEngineImpl::getEncryptionKeyHash()
{
    AccountFacts facts = accountFacts();
    return facts.known ? facts.machine.encryptionKeyHash : std::string();
}

void SyncEngineImpl::rememberAccountFacts(const VaroFacade &facade)
{
    std::lock_guard<std::mutex> lock(m_componentLock);
    m_accountFacts.known = facade.validated();
    if (m_accountFacts.known)
        m_accountFacts.machine = facade.getMachineInfo();
    m_accountFacts.rootAdminId = facade.rootAdminId();
}

SyncEngineImpl::AccountFacts SyncEngineImpl::accountFacts() const
{
    std::lock_guard<std::mutex> lock(m_componentLock);
    return m_accountFacts;
}

bool SyncEngineImpl::getTransferCounts(TransferCounts &counts)
{
    boost::shared_ptr<FileQueue> queue = load(m_fileQueue);
    if (!queue)
        return false;
    queueCounts(*queue, counts);
    return true;
}

bool SyncEngineImpl::hasPendingRetries()
{
    boost::shared_ptr<FileQueue> queue = load(m_fileQueue);
    return queue && queueHasPendingRetries(*queue);
}

bool SyncEngineImpl::isUploadQueueEmpty()
{
    boost::shared_ptr<FileQueue> queue = load(m_fileQueue);
    return !queue || queueUploadsEmpty(*queue);
}

bool SyncEngineImpl::isFileBeingRetried(const std::string &path)
{
    boost::shared_ptr<FileQueue> queue = load(m_fileQueue);
    if (!queue) {
        OSTREL_LOG_WARNING(g_log) << "Unable to check if file is being retried.  No file queue available.";
        return false;
    }
    std::string remote;
    try {
        remote = m_localFSConfig.pathMapper().localToRemote(path);
    } catch (const std::exception &) {
        OSTREL_LOG_WARNING(g_log)
            << "Unable to check if file is being retried.  Conversion to manifest path failed";
        return false;
    }
    return queueIsRetrying(*queue, false, remote) || queueIsRetrying(*queue, true, remote);
}

namespace {

void retryNow(SyncEngineImpl &engine, const std::string &path, bool uploads)
{
    boost::shared_ptr<FileQueue> queue = engine.load(engine.m_fileQueue);
    if (!queue) {
        OSTREL_LOG_WARNING(g_log) << "Unable to schedule: " << path
                                  << " for retry.  No file queue available.";
        return;
    }
    std::string remote;
    try {
        remote = engine.m_localFSConfig.pathMapper().localToRemote(path);
    } catch (const std::exception &) {
        OSTREL_LOG_WARNING(g_log) << "Unable to schedule: " << path
                                  << " for retry.  Conversion to manifest path failed";
        return;
    }
    queueRetryNow(*queue, uploads, remote);
}

}  // namespace

void SyncEngineImpl::retryDownloadNow(const std::string &path) { retryNow(*this, path, false); }
void SyncEngineImpl::retryUploadNow(const std::string &path) { retryNow(*this, path, true); }

boost::shared_ptr<ITransferNotifications> SyncEngineImpl::getTransferNotifications()
{
    {
        std::lock_guard<std::mutex> lock(m_componentLock);
        if (m_transferNotifications)
            return m_transferNotifications;
    }
    // Subscribed outside the engine's lock: the notification centre holds its own lock while its
    // listeners run, and a listener may ask the engine (its quota, say), which takes the engine's
    // lock. Taking the two the other way round here could deadlock against a post on another
    // thread.
    boost::shared_ptr<TransferNotifications> fresh = boost::make_shared<TransferNotifications>();
    fresh->subscribe();
    std::lock_guard<std::mutex> lock(m_componentLock);
    // Two first callers at once keep the first list; the other one unsubscribes as it goes.
    if (!m_transferNotifications)
        m_transferNotifications = fresh;
    return m_transferNotifications;
}

void SyncEngineImpl::networkReconnect()
{
    if (m_state.load() != RUNNING)
        return;
    boost::shared_ptr<RemoteSynchronizer> remote = load(m_remoteSync);
    if (remote)
        remoteReconnect(*remote);
}

void SyncEngineImpl::requestRemoteQuery()
{
    boost::shared_ptr<RemoteSynchronizer> remote = load(m_remoteSync);
    if (remote)
        remoteRequestQuery(*remote);
}

std::string SyncEngineImpl::toRelativeLocalPath(const std::string &remotePath)
{
    PathMapper &mapper = m_localFSConfig.pathMapper();
    return mapper.toRelativeLocalPath(mapper.remoteToLocal(remotePath));
}

boost::shared_ptr<HostAuthorization> SyncEngineImpl::getHostAuthorization()
{
    return load(m_hostAuthorization);
}

std::int32_t SyncEngineImpl::getRootAdmin() { return openSnapshot()->getRootAdmin(); }

std::int32_t SyncEngineImpl::getPartner() { return openSnapshot()->getPartner(); }

bool SyncEngineImpl::hasNoRootAdmin()
{
    // Before bootstrap read it the facade is absent (or holds -2): not "no root administrator".
    return accountFacts().rootAdminId == -1;
}

Metrics::BackupMetrics SyncEngineImpl::getLastBackupMetrics()
{
    boost::shared_ptr<Metrics> metrics = load(m_metrics);
    if (metrics)
        return metrics->lastBackupRecord();
    Metrics::BackupMetrics none;
    none.id = -1;
    return none;
}

Metrics::BackupMetrics SyncEngineImpl::getLastSuccessfulBackupMetrics()
{
    boost::shared_ptr<Metrics> metrics = load(m_metrics);
    if (metrics)
        return metrics->lastSuccessfulBackupRecord();
    return Metrics::BackupMetrics();
}

std::vector<Metrics::BackupMetrics> SyncEngine::queryBackupMetrics(std::int64_t backupId,
                                                                   std::int64_t start,
                                                                   std::int64_t end,
                                                                   bool errorsOnly,
                                                                   std::int64_t limit)
{
    boost::shared_ptr<Metrics> metrics = impl(*this).load(impl(*this).m_metrics);
    if (!metrics)
        return std::vector<Metrics::BackupMetrics>();
    return metrics->queryBackupRecords(backupId, start, end, errorsOnly, limit);
}

std::vector<Metrics::FileMetrics> SyncEngine::queryFileMetrics(std::int64_t backupId,
                                                               std::int64_t start, std::int64_t end,
                                                               bool errorsOnly, std::int64_t limit)
{
    boost::shared_ptr<Metrics> metrics = impl(*this).load(impl(*this).m_metrics);
    if (!metrics)
        return std::vector<Metrics::FileMetrics>();
    return metrics->queryFileRecords(backupId, start, end, errorsOnly, limit);
}

}  // namespace Sync
