// What one local change means: compared with the snapshot and the queues it becomes an upload, a
// deletion or a directory request for the file queue, or nothing. Also the last look at an upload
// right before it is sent, which completes it from the snapshot.
//
// Nothing this client has not seen is removed or overwritten on the service: a deletion goes out
// only when the server's newest version is the one the snapshot recorded (or this machine's own
// upload), a directory deletion only when everything the server holds below it is known here, and
// a file without a snapshot record is sent as new only when the server holds no live object of
// another machine at its path (otherwise the upload ends as a conflict and the conflict path keeps
// both versions).
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/weak_ptr.hpp>

#include "kelvane/namedobject.h"
#include "kelvane/vandrilclient.h"
#include "ostrel/exception.h"
#include "ostrel/fibersynchronization.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/timer.h"
#include "sync/local/local_fs_config.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/local/local_sync_impl.h"
#include "sync/local/newest_version_batch.h"
#include "sync/local/pathmapper.h"
#include "sync/local/refused_names.h"
#include "sync/local/scan_set.h"
#include "sync/services/fs_utils.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/recv_queue.h"
#include "sync/transfer/send_job.h"
#include "sync/transfer/send_queue.h"
#include "sync/transfer/transfer_job.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:sync");

const std::uint16_t DIRECTORY_MODE = 0x4000;

// The newest listed version, or null when the listing gave none.
const Kelvane::ObjectVersion *newestVersion(const Kelvane::NamedObject &object)
{
    if (object.versions.empty())
        return nullptr;
    return &*object.versions.get<Kelvane::NamedObject::ByStime>().rbegin();
}

std::string hostsOf(const Kelvane::ObjectVersion &version)
{
    auto it = version.metadata.find("zosync.hosts");
    return it == version.metadata.end() ? std::string() : it->second;
}

}  // namespace

// --- what the server holds -------------------------------------------------------------------
//
// These answer whether the service still holds only what this client knows at a path. They are
// asked only where the client would remove or overwrite something on the service.

namespace {

enum class ServerState {
    ABSENT,  // nothing live at the path
    KNOWN,   // the version there is the one recorded here, or this machine's own
    NEWER    // another machine's version this client has not seen
};

enum class Deletion {
    SEND,      // the service holds only what this client synced
    KEEP,      // it holds something this client never saw: that stays
    ASK_LATER  // it could not be asked
};

// What the checks need of the synchroniser.
struct ServerCheck
{
    boost::shared_ptr<VandrilClientEx> client;
    Snapshot &snapshot;
    PathMapper &mapper;
    std::string machine;
    ConflictDownload download;
    // The synchroniser's listing for a check: cut short by its cancel.
    boost::function<void(const Kelvane::VandrilClient::ListOptions &,
                         std::vector<Kelvane::NamedObject> &)>
        list;
};

ServerState classifyFile(const Kelvane::NamedObject &object, const Snapshot::FileInfo *record,
                                const std::string &machineName)
{
    const Kelvane::ObjectVersion *newest = newestVersion(object);
    if (!newest || newest->deleted || object.deleted)
        return ServerState::ABSENT;
    if (!machineName.empty() && hostsOf(*newest) == machineName)
        return ServerState::KNOWN;
    if (record) {
        std::string id = objectIdOf(*newest);
        if (!record->objectid.empty() ? id == record->objectid : newest->stime == record->stime)
            return ServerState::KNOWN;
    }
    return ServerState::NEWER;
}

// A file deletion goes to the service only when what it would remove is what this client synced.
Deletion mayDeleteFile(const ServerCheck &check, const std::string &remotePath,
                   const Snapshot::FileInfo *record)
{
    if (!check.client)
        return Deletion::SEND;
    Kelvane::NamedObject object;
    const Kelvane::VandrilClient::ListOptions options = newestVersionQuery(remotePath);
    try {
        std::vector<Kelvane::NamedObject> listed;
        check.list(options, listed);
        if (!listed.empty())
            object = listed.back();
    } catch (const Ostrel::OperationAbortedException &) {
        throw;
    } catch (...) {
        OSTREL_LOG_WARNING(g_log) << "Not deleting " << remotePath
                                  << " on the server: its version there could not be checked; "
                                     "asked again later ("
                                  << boost::current_exception_diagnostic_information() << ")";
        return Deletion::ASK_LATER;
    }
    ServerState state = classifyFile(object, record, check.machine);
    if (state != ServerState::NEWER)
        return Deletion::SEND;
    OSTREL_LOG_WARNING(g_log) << "Not deleting " << remotePath
                              << " on the server: it holds a version this client never synced; "
                                 "that version is kept and fetched again";
    if (check.download && !object.fullpath.empty()) {
        try {
            check.download(object);
        } catch (...) {
            OSTREL_LOG_DEBUG(g_log) << boost::current_exception_diagnostic_information();
        }
    }
    return Deletion::KEEP;
}

// A directory deletion removes everything below it on the service: it goes only when the service
// holds nothing live there that this client has not seen. seen, when given and the service was
// asked, receives the newest server time the check found below the folder (0 for none): what
// lands there later is taken by the deletion without having been looked at.
Deletion mayDeleteDirectory(const ServerCheck &check, const std::string &localPath,
                        const std::string &remotePath, std::int64_t *seen = nullptr)
{
    if (!check.client)
        return Deletion::SEND;
    const std::string &machine = check.machine;
    Kelvane::VandrilClient::ListOptions options;
    options.Prefix = remotePath == "/" ? remotePath : remotePath + "/";
    options.Recurse = true;
    options.IncludeVersions = true;
    options.ReverseVersionOrder = true;
    options.VersionLimit = 1;
    options.IncludeDirectories = true;
    options.IncludeObjectId = true;
    options.IncludeMetadata = true;
    std::vector<Kelvane::NamedObject> unseen;
    std::size_t unseenDirectories = 0;
    try {
        std::vector<Kelvane::NamedObject> listed;
        check.list(options, listed);
        std::int64_t newestSeen = 0;
        for (const Kelvane::NamedObject &object : listed) {
            const Kelvane::ObjectVersion *newest = newestVersion(object);
            if (newest)
                newestSeen = std::max(newestSeen, newest->stime);
        }
        if (seen)
            *seen = newestSeen;
        for (const Kelvane::NamedObject &object : listed) {
            const Kelvane::ObjectVersion *newest = newestVersion(object);
            if (!newest || newest->deleted || object.deleted)
                continue;
            if (!machine.empty() && hostsOf(*newest) == machine)
                continue;
            std::string local;
            try {
                local = check.mapper.remoteToLocal(object.fullpath);
            } catch (const std::invalid_argument &) {
                // A name no local path can hold: this client cannot have seen it.
                ++unseenDirectories;
                continue;
            }
            if (object.isDirectory) {
                bool deleted = true;
                if (!check.snapshot.getDirectory(local, &deleted) || deleted)
                    ++unseenDirectories;
                continue;
            }
            Snapshot::FileInfo::ptr record = check.snapshot.getFile(local);
            if (classifyFile(object, record.get(), machine) == ServerState::NEWER)
                unseen.push_back(object);
        }
    } catch (const Ostrel::OperationAbortedException &) {
        throw;
    } catch (...) {
        OSTREL_LOG_WARNING(g_log) << "Not deleting directory " << remotePath
                                  << " on the server: its content there could not be checked; "
                                     "asked again later ("
                                  << boost::current_exception_diagnostic_information() << ")";
        return Deletion::ASK_LATER;
    }
    if (unseen.empty() && unseenDirectories == 0)
        return Deletion::SEND;
    OSTREL_LOG_WARNING(g_log) << "Not deleting directory " << localPath << " on the server: it holds "
                              << unseen.size() + unseenDirectories
                              << " item(s) this client never synced; they are kept";
    if (check.download) {
        for (const Kelvane::NamedObject &object : unseen) {
            try {
                check.download(object);
            } catch (...) {
                OSTREL_LOG_DEBUG(g_log) << boost::current_exception_diagnostic_information();
            }
        }
    }
    return Deletion::KEEP;
}

// The checks' view of the synchroniser (a template: the synchroniser's state is the public class's
// private part, which only its members name).
template <class Synchroniser>
ServerCheck serverCheck(Synchroniser &self)
{
    Synchroniser *owner = &self;
    return ServerCheck{self.storageClient,
                       *self.snapshot,
                       self.localConfig->pathMapper(),
                       self.machineName ? *self.machineName : std::string(),
                       self.conflictDownload,
                       [owner](const Kelvane::VandrilClient::ListOptions &options,
                               std::vector<Kelvane::NamedObject> &objects) {
                           owner->listForCheck(options, objects);
                       }};
}

// A deletion whose check could not reach the service: the folder holding the path is scanned again
// after the transfer retry delay, which reports the deletion again while the path is still gone.
// Nothing runs once the synchroniser has stopped.
template <class Synchroniser>
void askAgainLater(Synchroniser &self, const std::string &localPath)
{
    if (!self.ioManager)
        return;
    std::string::size_type slash = localPath.rfind('/');
    std::string folder = slash == std::string::npos || slash == 0 ? localPath
                                                                  : localPath.substr(0, slash);
    Synchroniser *owner = &self;
    std::uint64_t delay = static_cast<std::uint64_t>(TransferSettings::transferRetryDelay());
    self.ioManager->registerConditionalTimer(
        delay * 1000000ull, [owner, folder]() { owner->queueScan(folder); },
        boost::weak_ptr<void>(boost::atomic_load(&self.selfGuard)));
}

}  // namespace

// --- the listings of the checks --------------------------------------------------------------

// Shared by the waiting fiber and the listing fiber, which may outlive the wait (and the
// synchroniser) when cancel ends the wait first.
struct CheckWait
{
    Ostrel::FiberEvent ended{false};
    std::mutex mutex;
    std::vector<Kelvane::NamedObject> objects;
    std::exception_ptr error;
};

Kelvane::VandrilClient::ListOptions newestVersionQuery(const std::string &remotePath)
{
    Kelvane::VandrilClient::ListOptions options;
    options.FullPath.insert(remotePath);
    options.Recurse = true;
    options.IncludeVersions = true;
    options.ReverseVersionOrder = true;
    options.VersionLimit = 1;
    options.IncludeDirectories = false;
    options.IncludeObjectId = true;
    options.IncludeMetadata = true;
    return options;
}

void LocalSynchronizer::Impl::listForCheck(const Kelvane::VandrilClient::ListOptions &options,
                                           std::vector<Kelvane::NamedObject> &objects)
{
    boost::shared_ptr<VandrilClientEx> client = storageClient;
    if (!client)
        return;
    if (!ioManager || !Ostrel::Scheduler::current()) {
        client->list(options, [&objects](const Kelvane::NamedObject &object) {
            objects.push_back(object);
        });
        return;
    }
    std::shared_ptr<CheckWait> wait = std::make_shared<CheckWait>();
    {
        std::lock_guard<std::mutex> lock(checkWaitsMutex);
        throwIfCancelled();
        checkWaits.push_back(wait);
    }
    // Everything the listing fiber touches it holds itself: the client and the wait.
    ioManager->schedule(boost::function<void()>([wait, client, options]() {
        std::vector<Kelvane::NamedObject> listed;
        std::exception_ptr error;
        try {
            client->list(options, [&listed](const Kelvane::NamedObject &object) {
                listed.push_back(object);
            });
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(wait->mutex);
            wait->objects.swap(listed);
            wait->error = error;
        }
        wait->ended.set();
    }));
    wait->ended.wait();
    {
        std::lock_guard<std::mutex> lock(checkWaitsMutex);
        for (auto it = checkWaits.begin(); it != checkWaits.end(); ++it) {
            if (*it == wait) {
                checkWaits.erase(it);
                break;
            }
        }
    }
    throwIfCancelled();
    std::lock_guard<std::mutex> lock(wait->mutex);
    if (wait->error)
        std::rethrow_exception(wait->error);
    objects.swap(wait->objects);
}

void LocalSynchronizer::Impl::endCheckWaits()
{
    std::vector<std::shared_ptr<CheckWait>> waits;
    {
        std::lock_guard<std::mutex> lock(checkWaitsMutex);
        waits = checkWaits;
    }
    for (const std::shared_ptr<CheckWait> &wait : waits)
        wait->ended.set();
}

// --- one local change ------------------------------------------------------------------------

void LocalSynchronizer::Impl::onLocalFileChangeWithStatInfo(const std::string &localPath,
                                                            const StatBuf *status)
{
    throwIfCancelled();
    // A name the mapper refuses never reaches the service, and nothing of it is removed there.
    if (refusedNames->skip(localPath, status != nullptr))
        return;
    OSTREL_LOG_TRACE(g_log) << "onLocalFileChangeWithStatInfo - Starting lookup " << localPath;
    std::string recorded;
    Snapshot::FileInfo::ptr record = snapshot->getFile(localPath, false, &recorded);
    if (recorded.empty())
        recorded = localPath;
    OSTREL_LOG_TRACE(g_log) << "onLocalFileChangeWithStatInfo - Done lookup " << localPath
                            << (record ? "" : " (no snapshot record)")
                            << (status ? "" : " (stat NULL)");
    const std::string remotePath = localConfig->pathMapper().localToRemote(recorded);
    if (localConfig->isBlacklisted(localPath))
        return;
    if (recorded != localPath && record) {
        // The snapshot records another file whose name differs only in letter case, and that
        // file is still here: this one is not synced (a change or deletion of it must not reach
        // the other's version on the service). A file renamed in case only has left its old name.
        StatBuf other;
        if (statPath(recorded, other) == 0 && !(other.mode & DIRECTORY_MODE)) {
            if (status && changeDetector)
                changeDetector->reportCaseClash(localPath, recorded);
            return;
        }
    }

    if (waitsForAChange(localPath, status))
        return;

    boost::shared_ptr<FileQueue> queue = fileQueue;
    if (status) {
        SendJob::ptr queued = queue ? queue->sendQueue()->findJob(remotePath) : SendJob::ptr();
        if (queued && queued->mtime.load() == status->mtime &&
            queued->size.load() == static_cast<std::int64_t>(status->size)) {
            OSTREL_LOG_DEBUG(g_log) << "File already in send queue: " << queued->localPath
                                    << " mtime=" << status->mtime << ", ignoring";
            return;
        }
        // Times are whole seconds: a file written again in the second it was recorded, or put
        // in place of another one of that second, differs from its record only in size. (A size
        // not recorded is no difference.)
        auto sizeAsRecorded = [&record](const StatBuf &st) {
            return record->size == ~std::uint64_t(0) || record->size == st.size;
        };
        if (!record) {
            OSTREL_LOG_TRACE(g_log) << "Local file (" << localPath << ") is new, sending...";
        } else if (status->mtime == record->mtime && sizeAsRecorded(*status)) {
            if (!queued)
                return;
            OSTREL_LOG_VERBOSE(g_log) << "Local file " << localPath << " matches snapshot mtime "
                                      << status->mtime << " - checking why it is uploading";
        } else {
            OSTREL_LOG_DEBUG(g_log) << "(send) path: " << localPath << " l_mtime: "
                                    << status->mtime << ", r_mtime: " << record->mtime;
            StatBuf fresh;
            if (statPath(localPath, fresh) != 0) {
                OSTREL_LOG_ERROR(g_log) << "file doesn't exist " << localPath;
                return;
            }
            if (fresh.mtime == record->mtime && sizeAsRecorded(fresh)) {
                OSTREL_LOG_WARNING(g_log) << "this change is outdated since mtime has changed back "
                                             "to the same mtime as snapshot"
                                          << localPath;
                return;
            }
            if (queue && queue->recvQueue()->isQueued(remotePath)) {
                OSTREL_LOG_INFO(g_log) << "Cancel download of " << localPath
                                       << " because local change has occurred";
                queue->recvQueue()->cancel(remotePath);
            }
        }
    } else {
        if (record || (queue && queue->sendQueue()->isQueued(remotePath))) {
            OSTREL_LOG_TRACE(g_log) << "File deleted locally (" << localPath
                                    << "), deleting remotely...";
        } else {
            OSTREL_LOG_DEBUG(g_log) << "Locally deleted file (" << localPath
                                    << ") not in snapshot or send queue, ignoring...";
            return;
        }
    }
    if (status)
        sendFile(localPath, status, record, recorded);
    else
        sendFile(localPath, status);
}

// --- sending ---------------------------------------------------------------------------------

bool LocalSynchronizer::Impl::waitsForAChange(const std::string &localPath, const StatBuf *status)
{
    std::lock_guard<std::mutex> lock(givenUpMutex);
    auto it = givenUpUploads.find(localPath);
    if (it == givenUpUploads.end())
        return false;
    if (status && it->second == std::make_pair(status->mtime, status->size)) {
        OSTREL_LOG_VERBOSE(g_log) << "Not sending " << localPath
                                  << " again: its upload was given up after a conflict and "
                                     "neither it nor the server's version changed since";
        return true;
    }
    givenUpUploads.erase(it);
    return false;
}

void LocalSynchronizer::Impl::sendFile(const std::string &localPath, const StatBuf *status)
{
    throwIfCancelled();
    std::string recorded;
    Snapshot::FileInfo::ptr record;
    try {
        record = snapshot->getFile(localPath, false, &recorded);
    } catch (...) {
        OSTREL_LOG_DEBUG(g_log) << boost::current_exception_diagnostic_information();
        return;
    }
    if (recorded.empty())
        recorded = localPath;
    sendFile(localPath, status, record, recorded);
}

void LocalSynchronizer::Impl::sendFile(const std::string &localPath, const StatBuf *status,
                                       const Snapshot::FileInfo::ptr &knownRecord,
                                       const std::string &recorded)
{
    throwIfCancelled();
    if (status && (status->mode & DIRECTORY_MODE)) {
        OSTREL_LOG_ERROR(g_log) << "sendFile called for directory " << localPath;
        return;
    }
    if (refusedNames->skip(localPath, status != nullptr))
        return;
    try {
        Snapshot::FileInfo::ptr record = knownRecord;
        const std::string remotePath = localConfig->pathMapper().localToRemote(recorded);
        boost::shared_ptr<FileQueue> queue = fileQueue;
        if (!queue)
            OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
        if (status) {
            OSTREL_LOG_TRACE(g_log) << "Sending file: " << localPath;
        } else {
            bool delay = false;
            SendQueue &sendQueue = *queue->sendQueue();
            if (sendQueue.isActive(remotePath)) {
                if (sendQueue.cancel(remotePath) && !record)
                    return;
                SendJob::ptr job = sendQueue.findJob(remotePath);
                delay = !job || job->state.load() < TransferJob::FAILED;
            }
            OSTREL_LOG_TRACE(g_log) << "Deleting file on server: " << localPath;
            if (delay) {
                Ostrel::sleep(*ioManager, 1000000ull);
                OSTREL_LOG_VERBOSE(g_log)
                    << "Finished delay before sending deletion on recently uploaded file "
                    << remotePath;
                throwIfCancelled();
                // The upload may have completed meanwhile: its record is the base now.
                record = snapshot->getFile(localPath);
            }
            Deletion decision = mayDeleteFile(serverCheck(*this), remotePath, record.get());
            if (decision == Deletion::ASK_LATER)
                askAgainLater(*this, localPath);
            if (decision != Deletion::SEND)
                return;
            // A file that came back while the service was asked (moved or written there again)
            // has had its own change reported: sending the deletion now would replace that
            // upload in the queue and remove the file's new content on the service.
            StatBuf again;
            if (statPath(localPath, again) == 0) {
                OSTREL_LOG_VERBOSE(g_log) << "Not deleting " << localPath
                                          << " on the server: it exists again";
                return;
            }
        }
        SendJob::ptr job = SendJob::create(status, recorded, remotePath);
        // The version this deletion was decided against: a device whose newer upload raced it
        // sees from this that its content was never seen here, and sends it again.
        if (!status && record)
            job->setParentStime(record->stime);
        queue->send(job);
    } catch (...) {
        OSTREL_LOG_DEBUG(g_log) << boost::current_exception_diagnostic_information();
    }
}

void LocalSynchronizer::Impl::sendDirectory(const std::string &localPath, const StatBuf *status)
{
    throwIfCancelled();
    if (refusedNames->skip(localPath, status != nullptr))
        return;
    try {
        bool deleted = true;
        std::int64_t stime = 0;
        std::string recorded;
        bool found = snapshot->getDirectory(localPath, &deleted, &stime, nullptr, &recorded);
        bool live = found && !deleted;
        if (recorded.empty())
            recorded = localPath;
        PathMapper &mapper = localConfig->pathMapper();
        const std::string remotePath = mapper.localToRemote(recorded);
        if (syncMode && remotePath == mapper.remoteRootPath()) {
            OSTREL_LOG_TRACE(g_log) << "Ignoring root sync folder " << remotePath;
            return;
        }
        boost::shared_ptr<FileQueue> queue = fileQueue;
        if (!queue)
            OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
        if (status) {
            if (!live)
                OSTREL_LOG_DEBUG(g_log) << "Creating directory: " << localPath;
            else
                OSTREL_LOG_VERBOSE(g_log) << "Creating directory (again?): " << localPath;
        } else {
            SendQueue &sendQueue = *queue->sendQueue();
            if (sendQueue.isActive(remotePath) && sendQueue.cancel(remotePath) && !live)
                return;
            OSTREL_LOG_DEBUG(g_log) << "Deleting directory on server: " << localPath;
            std::int64_t seen = -1;
            Deletion decision =
                mayDeleteDirectory(serverCheck(*this), localPath, remotePath, &seen);
            if (decision == Deletion::ASK_LATER)
                askAgainLater(*this, localPath);
            if (decision != Deletion::SEND)
                return;
            // What the check saw (the folder's own recorded version included): a device whose
            // upload into the folder landed after it sees from this that the deletion took its
            // content unseen, and sends it again.
            SendJob::ptr job = SendJob::createPlain(nullptr, recorded, remotePath);
            if (seen >= 0)
                job->setParentStime(std::max(seen, live ? stime : std::int64_t(0)));
            queue->send(job);
            return;
        }
        queue->send(SendJob::createPlain(status, recorded, remotePath));
    } catch (...) {
        OSTREL_LOG_DEBUG(g_log) << boost::current_exception_diagnostic_information();
    }
}

// --- the last look before an upload ----------------------------------------------------------

bool LocalSynchronizer::Impl::approveJob(SendJob &job)
{
    if (job.cancelRequest.load() != TransferJob::CANCEL_NONE)
        return false;
    if (job.size.load() == -1)
        return true;
    return prepareJob(job);
}

// A file without a record whose newest server version already holds the very same content:
// recorded from the listing, since sending it would only add an equal version, or move the file
// aside as a conflict with itself. Two cases:
// - this machine's own upload that reached the service but was never recorded here (the client
//   stopped in between);
// - another device's version whose download was placed here but whose record was lost (a power
//   cut takes the last commits of the snapshot). The placed file carries the version's
//   modification time as well; a new file that merely has the same bytes does not, and stays a
//   conflict.
bool LocalSynchronizer::Impl::recordSameContent(SendJob &job, const Kelvane::NamedObject &object,
                                                const std::string &remotePath,
                                                const std::string &machine)
{
    const Kelvane::ObjectVersion *newest = newestVersion(object);
    if (!newest || newest->deleted || object.deleted)
        return false;
    const std::string hosts = hostsOf(*newest);
    const bool own = !machine.empty() && hosts == machine;
    auto it = newest->metadata.find("en2_pt_sha1");
    if (it == newest->metadata.end() || it->second.empty())
        return false;
    StatBuf status;
    if (statPath(job.localPath, status) != 0 || (status.mode & DIRECTORY_MODE) ||
        static_cast<std::uint64_t>(newest->size) != status.size)
        return false;
    if (!own && status.mtime != newest->mtime)
        return false;
    std::string serverSha1;
    try {
        serverSha1 = storageClient->decodePlaintextHash(remotePath, it->second, true,
                                                         std::string());
    } catch (...) {
        OSTREL_LOG_DEBUG(g_log) << boost::current_exception_diagnostic_information();
        return false;
    }
    if (serverSha1.empty() || serverSha1 != hashFile(job.localPath))
        return false;
    StatBuf after;
    if (statPath(job.localPath, after) != 0 || after.mtime != status.mtime ||
        after.size != status.size)
        return false;  // changed while it was read: an upload decides
    Snapshot::FileInfo record;
    record.size = status.size;
    record.mtime = status.mtime;
    record.stime = newest->stime;
    record.originator = own ? machine : hosts;
    record.objectid = objectIdOf(*newest);
    record.sha1 = serverSha1;
    auto patches = newest->metadata.find("patchcount");
    if (patches != newest->metadata.end())
        record.patchcount = static_cast<std::int32_t>(std::atoi(patches->second.c_str()));
    record.format = static_cast<std::int32_t>(newest->format);
    record.isPatch = newest->type;
    if (own) {
        OSTREL_LOG_INFO(g_log) << "Not sending " << job.localPath
                               << ": the server's newest version at " << remotePath
                               << " is this machine's upload of the same content; "
                               << "recorded from the listing";
    } else {
        OSTREL_LOG_INFO(g_log) << "Not sending " << job.localPath
                               << ": it is the server's newest version at " << remotePath
                               << " (same content and time), placed here without its record; "
                               << "recorded from the listing";
    }
    updateSnapshotAndQuota(job.localPath, &record);
    return true;
}

bool LocalSynchronizer::Impl::prepareJob(SendJob &job)
{
    PathMapper &mapper = localConfig->pathMapper();
    boost::shared_ptr<FileQueue> queue = fileQueue;
    if (job.isDirectory) {
        Snapshot::FileInfo::ptr record = snapshot->getFile(job.localPath, true);
        if (record) {
            OSTREL_LOG_VERBOSE(g_log) << "Directory " << job.localPath
                                      << " is replacing same named file, "
                                      << "delete the file on server first";
            if (queue && mayDeleteFile(serverCheck(*this), job.remotePath, record.get()) ==
                             Deletion::SEND)
                queue->sendNow(SendJob::create(nullptr, job.localPath, job.remotePath));
        }
    } else {
        std::string recorded;
        Snapshot::FileInfo::ptr record = snapshot->getFile(job.localPath, true, &recorded);
        if (recorded.empty())
            recorded = job.localPath;
        const std::string remotePath = mapper.localToRemote(recorded);
        if (record) {
            job.previousSignature = record->signature;
            job.previousObjectId = record->objectid;
            job.setPatchCount(record->patchcount);
            job.previousFormat = static_cast<std::uint32_t>(record->format);
            job.setParentStime(record->stime);
        } else {
            // Only a file without a row can be replacing a directory of that name.
            bool deleted = true;
            const bool directory = snapshot->getDirectory(job.localPath, &deleted);
            if (directory && !deleted) {
                OSTREL_LOG_VERBOSE(g_log) << "File " << job.localPath
                                          << " is replacing same named directory, "
                                          << "delete the directory on server first";
                if (queue && mayDeleteDirectory(serverCheck(*this), job.localPath,
                                                job.remotePath) == Deletion::SEND)
                    queue->sendNow(SendJob::createPlain(nullptr, job.localPath, job.remotePath));
            }
            job.clearParentStime();
            // Without a base the service would take the upload over whatever it holds there.
            if (storageClient) {
                Kelvane::NamedObject object;
                if (!newFileListing->query(remotePath, object)) {
                    OSTREL_LOG_WARNING(g_log) << "Not sending " << job.localPath
                                              << " yet: the server could not be asked what it "
                                                 "holds at "
                                              << remotePath;
                    job.state = TransferJob::FAILED;
                    job.errorCode = TransferErrors::NETWORK_ERROR;
                    return false;
                }
                const std::string machine = machineName ? *machineName : "";
                if (recordSameContent(job, object, remotePath, machine))
                    return false;
                if (classifyFile(object, nullptr, machine) == ServerState::NEWER) {
                    OSTREL_LOG_VERBOSE(g_log) << "New local file " << job.localPath
                                              << " meets a file of another device on the server";
                    job.state = TransferJob::FAILED;
                    job.errorCode = TransferErrors::UPLOAD_CONFLICT;
                    return false;
                }
            }
        }
        job.localPath = recorded;
        job.remotePath = remotePath;
    }
    return job.validate();
}

}  // namespace Sync
