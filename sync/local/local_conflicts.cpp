// An upload the service refused because the server's copy moved on (3004): either the server's
// newest version is this machine's own (a reply lost on the way back) and the upload is taken as
// done or repeated, or both versions must survive and the local file moves to a conflicted-copy
// name while the server's version comes down to the old path.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <set>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/format.hpp>

#include "kelvane/namedobject.h"
#include "kelvane/vandrilclient.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/db/atomic_fs_snapshot.h"
#include "sync/local/local_sync_impl.h"
#include "sync/local/local_fs_config.h"
#include "sync/local/pathmapper.h"
#include "sync/services/file_metadata.h"
#include "sync/services/fs_utils.h"
#include "sync/services/notifications.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/send_job.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:sync");

std::string metadataValue(const Kelvane::ObjectVersion &version, const std::string &key)
{
    auto it = version.metadata.find(key);
    return it == version.metadata.end() ? std::string() : it->second;
}

// Moves source to destination unless destination exists. 0 on success, else the errno: EEXIST
// when the name is taken. A file system that cannot rename without replacing gets a hard link and
// an unlink of the source instead, which refuses a taken name just the same.
int moveNoReplace(const std::string &source, const std::string &destination)
{
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) ==
        0)
        return 0;
    int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP)
        return error;
    if (::link(source.c_str(), destination.c_str()) != 0)
        return errno;
    if (::unlink(source.c_str()) != 0) {
        error = errno;
        // Both names lead to the file now: take the new one back so nothing changed.
        ::unlink(destination.c_str());
        return error;
    }
    return 0;
}

}  // namespace

std::string defaultConflictName(const std::string &localPath, const std::string &machineName,
                                int index)
{
    std::string::size_type separator = localPath.find_last_of("/\\");
    std::string::size_type dot = localPath.rfind('.');
    std::string::size_type insertAt = localPath.size();
    if (separator != std::string::npos && dot != std::string::npos && dot > separator)
        insertAt = dot;

    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::string date =
        (boost::format("%1$04d-%2$02d-%3$02d") % (local.tm_year + 1900) % (local.tm_mon + 1) %
         local.tm_mday)
            .str();

    std::string suffix =
        index == 0
            ? (boost::format(" (%1%'s conflicted copy %2%)") % machineName % date).str()
            : (boost::format(" (%1%'s conflicted copy %2% - %3%)") % machineName % date % index)
                  .str();
    return localPath.substr(0, insertAt) + suffix + localPath.substr(insertAt);
}

bool LocalSynchronizer::Impl::renameConflictedFile(const std::string &localPath)
{
    const std::string machine = machineName ? *machineName : std::string();
    std::set<std::string> roots;
    if (localConfig) {
        for (const std::string &root : localConfig->pathMapper().localRoots())
            roots.insert(root);
    }
    bool sawTaken = false;
    for (int index = 0; index < 100; ++index) {
        std::string target = conflictNamer ? conflictNamer(localPath, machine, index)
                                           : defaultConflictName(localPath, machine, index);
        int error = 0;
        if (localConfig && !isSafeTarget(target, roots)) {
            OSTREL_LOG_ERROR(g_log) << "Refusing to move " << localPath << " to " << target
                                    << ": not a place below the sync folder";
            error = EACCES;
        } else {
            error = moveNoReplace(localPath, target);
        }
        if (error == 0) {
            OSTREL_LOG_WARNING(g_log) << "Conflicted local version has been renamed to " << target;
            return true;
        }
        if (error == EEXIST)
            sawTaken = true;
        else if (!sawTaken)
            break;
    }
    OSTREL_LOG_WARNING(g_log) << "Failed to rename conflicted file " << localPath;
    return false;
}

bool LocalSynchronizer::Impl::listOnEngine(const Kelvane::VandrilClient::ListOptions &options,
                                           const Kelvane::VandrilClient::ListCallback &callback)
{
    if (!storageClient)
        return false;
    const std::string what = options.FullPath.size() == 1 ? *options.FullPath.begin()
                             : std::to_string(options.FullPath.size()) + " paths";
    // The listing runs on the engine's I/O manager; the caller's fiber comes back to where it was
    // on every way out.
    Ostrel::Scheduler *caller = Ostrel::Scheduler::current();
    bool moved = ioManager && caller && caller != ioManager.get();
    if (moved)
        ioManager->switchTo();
    bool listed = false;
    try {
        storageClient->list(options, callback);
        listed = true;
    } catch (const Ostrel::HTTP::InvalidResponseException &e) {
        try {
            logServerError(e, "vandril list", what, nullptr);
        } catch (...) {
            OSTREL_LOG_ERROR(g_log) << "vandril list " << what
                                    << ": the failed answer could not be read";
        }
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected error calling vandrilclient list "
                                << boost::current_exception_diagnostic_information();
    }
    if (moved)
        caller->switchTo();
    return listed;
}

bool LocalSynchronizer::Impl::queryServerObject(const std::string &remotePath,
                                                Kelvane::NamedObject &object)
{
    return listOnEngine(newestVersionQuery(remotePath),
                        [&object](const Kelvane::NamedObject &listed) { object = listed; });
}

void LocalSynchronizer::Impl::resolveConflict(const boost::shared_ptr<SendJob> &job,
                                              bool &resubmit, bool &reset, bool &handled)
{
    resubmit = false;
    reset = false;
    handled = false;
    OSTREL_LOG_VERBOSE(g_log) << "Resolving potential conflict: " << job->remotePath;

    Kelvane::NamedObject object;
    if (!queryServerObject(job->remotePath, object)) {
        // Without the server's answer nothing says the versions really diverged: try the upload
        // again later rather than move the user's file aside.
        OSTREL_LOG_WARNING(g_log) << "Could not read the server's version of " << job->remotePath
                                  << ", the upload will be retried";
        resubmit = true;
        return;
    }

    // Another machine's version is the newest: both survive. The local file moves aside and the
    // server's version comes down to the old path.
    auto keepBothVersions = [this](const boost::shared_ptr<SendJob> &job,
                                   const Kelvane::NamedObject &object) {
        if (job->isDeletion() && !job->isDirectory) {
            // There is no local file to move aside, and another device's edit outlives a
            // deletion: the deletion is dropped rather than refused again on every retry, and the
            // edit comes back down.
            OSTREL_LOG_WARNING(g_log) << "Not deleting " << job->remotePath
                                      << " on the server: another device changed it; its "
                                         "version is fetched again";
            snapshot->setFile(job->localPath, nullptr);
            if (!object.fullpath.empty() && conflictDownload)
                conflictDownload(object);
            return;
        }
        bool renamed = false;
        {
            // No other fiber may see the moved file still recorded under its old path.
            AtomicFSAndSnapshotOperation operation(snapshot);
            renamed = renameConflictedFile(job->localPath);
            if (renamed)
                operation.storeFile(job->localPath, nullptr, false);
        }
        if (renamed) {
            if (!object.fullpath.empty() && conflictDownload)
                conflictDownload(object);
            return;
        }
        // The local version cannot be set aside: sent again unchanged it would meet the same
        // conflict for ever. The upload is given up and the user told; both versions stay where
        // they are (the file and its record here, the other device's version on the service)
        // until the file changes here, which sends it again.
        OSTREL_LOG_WARNING(g_log) << "Giving up the upload of " << job->localPath
                                  << ": another device's version is on the server and the "
                                     "local version cannot be moved to a conflicted-copy name";
        NotificationCenter::instance().postChange(Notification::UPLOAD_ERROR, job->localPath,
                                                  TransferErrors::UPLOAD_CONFLICT,
                                                  makeTransferDetail(*job));
        StatBuf status;
        if (statPath(job->localPath, status) == 0) {
            std::lock_guard<std::mutex> lock(givenUpMutex);
            givenUpUploads[job->localPath] = std::make_pair(status.mtime, status.size);
        }
    };

    const std::string machine = machineName ? *machineName : std::string();
    bool hasVersions = !object.versions.empty();
    bool newestDeleted = false;
    bool ownVersion = false;
    bool thisUpload = false;
    std::int64_t newestStime = 0;
    if (hasVersions) {
        const auto &byStime = object.versions.get<Kelvane::NamedObject::ByStime>();
        const Kelvane::ObjectVersion &newest = *byStime.rbegin();
        newestDeleted = newest.deleted;
        newestStime = newest.stime;
        ownVersion = metadataValue(newest, "zosync.hosts") == machine;
        // An upload that never got as far as hashing has no id: it cannot be the listed version.
        const std::string sisHash = job->getSisHash();
        thisUpload = ownVersion && !sisHash.empty() && objectIdOf(newest) == sisHash;
    }

    bool alreadyThere = false;
    if (hasVersions && !newestDeleted) {
        if (!ownVersion) {
            keepBothVersions(job, object);
            return;
        }
        OSTREL_LOG_VERBOSE(g_log) << "Conflict was false alarm, possibly after network error";
        if (thisUpload) {
            OSTREL_LOG_VERBOSE(g_log) << "Patch is already on server";
            alreadyThere = true;
        } else {
            OSTREL_LOG_VERBOSE(g_log) << "Local file can upload";
        }
    } else {
        OSTREL_LOG_VERBOSE(g_log)
            << "File on server is missing or latest server version is a deletion. "
            << "Resolve conflict by uploading local file";
        alreadyThere = thisUpload;
    }

    if (alreadyThere) {
        job->state = TransferJob::COMPLETE;
        job->errorCode = 0;
        job->httpStatus = 200;
        // The reply that got lost carried the version's server time: the record takes the listed
        // one, so the remote side does not take the same version for a newer one.
        job->stime = newestStime;
        onUploadComplete(job);
        return;
    }
    snapshot->setFile(job->localPath, nullptr);
    resubmit = true;
    reset = true;
    handled = true;
}

}  // namespace Sync
