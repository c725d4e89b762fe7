// The engine's periodic tasks: which run and how often, and the bodies of the quota refresh, the
// check for a rescan the service asked for, and the clean-up of interrupted transfers.
#include "sync/core/sync_engine_impl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include <boost/core/demangle.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "kelvane/varo.h"
#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/http/http_parser.h"
#include "ostrel/http/broker.h"
#include "ostrel/log.h"
#include "sync/core/background_tasks.h"
#include "sync/core/recovery_sync.h"
#include "sync/core/remote_sync.h"
#include "sync/core/sync_engine_links.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/db/snapshot.h"
#include "sync/services/file_metadata.h"
#include "sync/services/varo_facade.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/recv_queue.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:engine");

// The engine's interval settings are registered with the engine (sync_engine.cpp).
Ostrel::ConfigVar<int>::ptr intervalSetting(const char *name)
{
    // Looking up by name alone gives the base type, so a missing setting and one that holds
    // another type than int both end as null here. The throw leaves registerBackgroundTasks before
    // it reaches run(), so one unregistered name keeps all the tasks from being started.
    Ostrel::ConfigVar<int>::ptr var =
        boost::dynamic_pointer_cast<Ostrel::ConfigVar<int>>(Ostrel::Config::lookup(name));
    if (!var)
        throw std::logic_error(std::string("setting not registered: ") + name);
    return var;
}

const std::int32_t kRescanPostponeSeconds = 300;

}  // namespace

// Three tasks are added in every mode, three more when m_continuous is set and one more when there
// is a delete cache, so the runner gets between three and seven. Both conditions are looked at
// once, here: a delete cache that appears after this call gets no clean-up task from it.
void SyncEngineImpl::registerBackgroundTasks()
{
    boost::shared_ptr<BackgroundTasks> tasks =
        boost::make_shared<BackgroundTasks>(ioManager(), static_cast<unsigned>(m_backgroundTick));
    // Kept at once: a stop that comes now stops the runner too.
    store(m_backgroundTasks, boost::shared_ptr<Runnable>(tasks));
    // The runner is stopped and released by the state switch before the engine goes, so the
    // tasks may call the engine directly.
    tasks->addTask(intervalSetting("zosync.quotacheck"), [this] { return refreshQuotaTask(); },
                   "updateCachedQuotaInfo", false);
    tasks->addTask(intervalSetting("zosync.serverrescancheck"),
                   [this] { return serverRescanTask(); }, "periodicCheckForServerInitiatedRescan",
                   true);
    tasks->addTask(intervalSetting("zosync.resumecleanupinterval"),
                   [this] { return cleanupResume(); }, "cleanupResume", true);
    if (m_continuous) {
        tasks->addTask(intervalSetting("zosync.autoupgradedelay"),
                       [this] { return periodicUpgradeCheck(); }, "periodicUpgradeCheck", false);
        tasks->addTask(intervalSetting("zosync.metricsreportinterval"),
                       [this] {
                           reportMetrics();
                           return 0;
                       },
                       "autoReportMetrics", true);
        // The state is read at each run, not at registration: outside RUNNING a run uploads
        // nothing and returns 0.
        tasks->addTask(intervalSetting("kivobackup.continuous.loguploadinterval"),
                       [this] { return m_state.load() == RUNNING ? uploadLogFile() : 0; },
                       "autoUploadLog", true);
    }
    if (load(m_deleteCache)) {
        tasks->addTask(intervalSetting("zosync.deletecachecleanupinterval"),
                       [this] {
                           // Loaded anew at each run, since there may be no synchronizer at that
                           // moment; the local pointer keeps it alive during the clean-up.
                           boost::shared_ptr<RemoteSynchronizer> remote = load(m_remoteSync);
                           if (remote)
                               remote->cleanDeleteCache();
                           return 0;
                       },
                       "cleanDeleteCache", false);
    }
    tasks->run();
}

std::int32_t SyncEngineImpl::refreshQuotaTask()
{
    refreshQuota();
    return 0;
}

// Returns 0 when no rescan is due or the recovery has run, kRescanPostponeSeconds when transfers
// are in the way, and -1 after an unexpected exception. The request itself is not stored: it is
// worked out at each check from the service's time and the snapshot's, so a postponed or failed
// rescan is still due afterwards.
std::int32_t SyncEngineImpl::serverRescanTask()
{
    try {
        OSTREL_LOG_TRACE(g_log) << "Checking to see if the server want's to initiate a rescan";
        if (!checkServerInitiatedRescan())
            return 0;
        OSTREL_LOG_VERBOSE(g_log) << "Server has requested a rescan";
        boost::shared_ptr<FileQueue> queue = load(m_fileQueue);
        if (queue) {
            TransferCounts counts;
            queueCounts(*queue, counts);
            // One pending item of any of the three kinds is enough: 0 uploads, 1 delete and 0
            // downloads add up to 1 and postpone the rescan. Without a file queue nothing counts
            // as active and the recovery goes ahead.
            if (counts.uploadFiles + counts.uploadDeletes + counts.downloadFiles > 0) {
                OSTREL_LOG_INFO(g_log) << "Postponing processing of server-initiated rescan for "
                                       << kRescanPostponeSeconds
                                       << " seconds, because of active transfers";
                return kRescanPostponeSeconds;
            }
        }
        OSTREL_LOG_VERBOSE(g_log) << "Running remote recovery sync.";
        boost::shared_ptr<Snapshot> snapshot = load(m_snapshot);
        boost::shared_ptr<VandrilClientEx> client = load(m_client);
        // Tested again although checkServerInitiatedRescan did so: it held its own pointers, and
        // the engine's may have been released during its request to the service.
        if (!snapshot || !client)
            return 0;
        RemoteRecoverySync recovery(
            [snapshot](const std::string &path, const Snapshot::FileInfo *record) {
                snapshot->setFile(path, record, true);
            },
            [this](const std::string &path, const boost::optional<StatBuf> &status,
                   const Kelvane::NamedObject *object,
                   int kind) { return onFullSyncItem(path, status, object, kind); },
            [this] { return isStopped(); },
            [snapshot](const std::string &directory, Snapshot::PathTimeSet &out) {
                snapshot->pathsUnder(directory, out);
            },
            client, &m_localFSConfig);
        std::int64_t listed = 0;
        // All rows the recovery writes through the callbacks belong to this transaction, so a
        // listing that breaks off midway leaves none of them behind. It begins outside the inner
        // try because a begin that throws has nothing to roll back.
        snapshot->beginTransaction();
        try {
            listed = recovery.run();
            snapshot->commitTransaction();
        } catch (...) {
            rollbackSnapshot(snapshot);
            throw;
        }
        // A listing that failed (0) leaves the time of the last rescan alone, so the service's
        // request is honoured at the next check.
        if (listed > 0)
            snapshot->setRescanTime(static_cast<std::uint64_t>(listed));
        return 0;
    } catch (const Ostrel::OperationAbortedException &) {
        // Caught ahead of the general handler, so that an abort reaches the caller as an abort and
        // is not logged as an error and turned into -1.
        throw;
    } catch (const std::exception &e) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected exception performing server-initiated rescan: "
                                << boost::diagnostic_information(e);
        return -1;
    }
}

// True only if the service's "rescan" metadata holds a valid HTTP date later than the snapshot's
// rescan time. The standard exceptions a request can raise are logged by kind and end as false, so
// a failed check looks to serverRescanTask like no request at all.
bool SyncEngineImpl::checkServerInitiatedRescan()
{
    if (stopped())
        return false;
    boost::shared_ptr<VandrilClientEx> client = load(m_client);
    boost::shared_ptr<Snapshot> snapshot = load(m_snapshot);
    if (!client || !snapshot)
        return false;
    try {
        std::map<std::string, std::string> metadata = client->getMetadata({"rescan"});
        auto found = metadata.find("rescan");
        if (found == metadata.end()) {
            OSTREL_LOG_TRACE(g_log) << "No rescan time set on server";
            return false;
        }
        boost::posix_time::ptime when =
            Ostrel::HTTP::parseHttpDate(found->second.c_str(), found->second.size());
        // A special value such as not-a-date-time has no usable distance from the epoch, so it
        // must be turned away before the subtraction below.
        if (when.is_special()) {
            OSTREL_LOG_WARNING(g_log) << "Ignoring a rescan time that is no HTTP date: "
                                      << found->second;
            return false;
        }
        const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
        const std::int64_t serverTime = (when - epoch).total_seconds();
        // Both times are signed seconds since 1970. A date before 1970 gives a negative number,
        // which stays below a local time of 0; compared as unsigned it would be huge and demand a
        // rescan.
        const std::int64_t localTime = static_cast<std::int64_t>(snapshot->getRescanTime());
        if (localTime < serverTime)
            OSTREL_LOG_INFO(g_log) << "Time of last local rescan: " << localTime
                                   << " Server requested a rescan at: " << serverTime;
        else
            OSTREL_LOG_DEBUG(g_log) << "Time of last local rescan: " << localTime
                                    << " Server requested a rescan at: " << serverTime;
        // Strictly less: for a request at 00:01:40 on 1 January 1970 (100), a local time of 99
        // asks for a rescan and 100 does not. Equal times therefore end the request instead of
        // repeating it at every check.
        return localTime < serverTime;
    } catch (const Ostrel::OperationAbortedException &) {
        // An abort during the request ends as false here; the rethrow in serverRescanTask serves
        // aborts raised later, in the recovery.
        OSTREL_LOG_INFO(g_log) << "Aborting check for server-initiated rescan";
    } catch (const Ostrel::HTTP::InvalidResponseException &e) {
        logServerError(e, "check for sever-initiated rescan", std::string(), nullptr);
    } catch (const Ostrel::SocketException &e) {
        OSTREL_LOG_WARNING(g_log) << "Socket error prevented check for sever-initiated rescan "
                                  << "-" << boost::core::demangle(typeid(e).name());
    } catch (const Ostrel::UnexpectedEofException &) {
        OSTREL_LOG_VERBOSE(g_log)
            << "UnexpectedEofException error prevented check for sever-initiated rescan";
    } catch (const UnsupportedVandrilVersion &) {
        OSTREL_LOG_WARNING(g_log) << "Unsupported Vandril version";
    } catch (const std::exception &e) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected exception check for server-initiated rescan: "
                                << boost::diagnostic_information(e);
    }
    return false;
}

// Expires the resume tokens, then goes through the recorded partial downloads and drops the
// records whose temporary file is gone or has expired, deleting the expired file as well. Failures
// on one file do not end the loop.
std::int32_t SyncEngineImpl::cleanupResume()
{
    if (stopped())
        return 0;
    boost::shared_ptr<VandrilClientEx> client = load(m_client);
    boost::shared_ptr<Snapshot> snapshot = load(m_snapshot);
    if (!client || !snapshot)
        return 0;
    // The resume records are reached through a second interface of the snapshot; one that does not
    // implement it has nothing to clean up.
    boost::shared_ptr<ResumeData> resume = boost::dynamic_pointer_cast<ResumeData>(snapshot);
    if (!resume)
        return 0;
    resume->expireResumeTokens();
    Ostrel::ConfigVarBase::ptr expiryVar = Ostrel::Config::lookup("zosync.tempfileexpiry");
    // Read as text, so the setting's own type does not matter here. The fallback is 7 days in
    // seconds (7 * 86400 = 604800).
    const std::int64_t expiry = expiryVar ? std::atoll(expiryVar->toString().c_str()) : 604800;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    boost::shared_ptr<FileQueue> queue = load(m_fileQueue);
    for (const auto &entry : resume->allPartialDownloads()) {
        const std::string &manifestPath = entry.first;
        const std::string &tempPath = entry.second.localPath;
        struct stat st;
        // A record without a file can't be resumed, so only the record goes. lstat looks at a
        // symbolic link itself and not at its target, which matches unlink below: that removes the
        // link too.
        if (tempPath.empty() || ::lstat(tempPath.c_str(), &st) != 0) {
            resume->removePartialDownload(manifestPath);
            continue;
        }
        // Age counts from the last write. With the fallback and now at 1000000, a file written at
        // 395200 is exactly 604800 old and stays, while one written at 395199 goes. A time in the
        // future gives a negative age and stays.
        if (now - static_cast<std::int64_t>(st.st_mtime) <= expiry)
            continue;
        // A download of the path queued again goes on from this file.
        if (queue && queue->recvQueue()->isTransferring(manifestPath, false))
            continue;
        // The file goes before its record. If unlink fails, the record stays and the next run
        // tries again; if the process ends between the two steps, the next run finds no file and
        // drops the record. The other order could leave a file that no record names.
        if (::unlink(tempPath.c_str()) != 0) {
            OSTREL_LOG_WARNING(g_log) << "Unable to remove expired partial download " << tempPath
                                      << ": " << std::strerror(errno);
            continue;
        }
        OSTREL_LOG_VERBOSE(g_log) << "Removed expired partial download " << tempPath;
        resume->removePartialDownload(manifestPath);
    }
    return 0;
}

}  // namespace Sync
