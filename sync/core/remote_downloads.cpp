// The download half of the remote synchroniser: from the decision that the local folder needs the
// server's newest version to the file in place with its snapshot row.
#include <boost/exception/diagnostic_information.hpp>
#include <boost/lexical_cast.hpp>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/statistics.h"
#include "ostrel/string.h"
#include "platform/recyclebin.h"
#include "sync/services/credentials.h"
#include "sync/local/local_fs_config.h"
#include "sync/core/remote_sync.h"
#include "sync/core/remote_sync_internal.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/db/atomic_fs_snapshot.h"
#include "sync/db/deletecache.h"
#include "sync/db/metrics.h"
#include "sync/db/snapshot.h"
#include "sync/local/pathmapper.h"
#include "sync/services/file_metadata.h"
#include "sync/services/notifications.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/recv_job.h"
#include "sync/transfer/recv_queue.h"
#include "sync/transfer/send_queue.h"

namespace Sync {

using namespace remote;

namespace {

// The snapshot keeps a version's digest as 20 bytes or, in older rows, as hexadecimal text.
std::string rawSha1(const std::string &recorded)
{
    if (recorded.size() == 40) {
        try {
            return Ostrel::dataFromHexstring(recorded);
        } catch (const std::invalid_argument &) {
            return std::string();
        }
    }
    return recorded.size() == 20 ? recorded : std::string();
}

Ostrel::ConfigVar<int>::ptr g_downloadMethod = Ostrel::Config::lookup<int>(
    "zosync.downloadmethod", 0,
    "0 - download patch when possible, 1 - full files only, 2 - plaintext only");

Ostrel::CountStatistic<std::uint64_t> *g_deleteCacheHit =
    Ostrel::registerStatistic("file.deletecachehit", Ostrel::CountStatistic<std::uint64_t>(), "");
Ostrel::CountStatistic<std::uint64_t> *g_downloadCount =
    Ostrel::registerStatistic("file.downloadcount", Ostrel::CountStatistic<std::uint64_t>(), "");

// Content found on this machine is used only when it hashes to the server's SHA-1.
bool contentMatches(const std::string &path, const std::string &sha1)
{
    const std::string actual = hashFile(path);
    return !actual.empty() && actual == sha1;
}

// A private copy of source in the download cache, checked after copying (the source may change
// meanwhile) to hold the content of sha1; empty, with nothing left behind, otherwise. The job
// places the copy, so a failed placement leaves the source as it was.
std::string copyOfContent(const std::string &source, const std::string &sha1,
                          const std::string &cacheDirectory)
{
    const std::string temp = getTempFilePath(std::string(), cacheDirectory);
    if (temp.empty())
        return std::string();
    if (copyFile(source, temp) && contentMatches(temp, sha1))
        return temp;
    ::unlink(temp.c_str());
    return std::string();
}

// A finished download that is not placed: nothing to report, nothing left behind.
void discardDownload(RecvJob &job)
{
    job.deleteTempFile();
    job.errorCode = 0;
    job.state = TransferJob::ABORTED;
}

}  // namespace

void RemoteSynchronizer::downloadConflictVersion(const Kelvane::NamedObject &object)
{
    const std::string local = localPathOf(object.fullpath);
    if (local.empty() || !isSafeTarget(local))
        return;
    requestDownload(object, local);
}

void RemoteSynchronizer::requestDownload(const Kelvane::NamedObject &object,
                                         const std::string &localPath)
{
    if (object.deleted || object.isDirectory) {
        OSTREL_LOG_WARNING(g_log) << "Detected invalid request to download "
                                  << (object.deleted ? "deleted " : "")
                                  << (object.isDirectory ? "directory " : "file ")
                                  << object.fullpath;
        return;
    }
    const Kelvane::ObjectVersion *v = newestVersion(object);
    if (!v) {
        reportIncompleteInfo(object);
        return;
    }
    if (!isSafeTarget(localPath))
        return;
    // The file's folder, made here first: the receive queue measures the room on the file's
    // volume through it, and a local file in its way (the service has a folder of that name) is
    // set aside before anything is fetched. When it cannot be made, the download is given up,
    // not fetched again and again only to fail in placing; the listing position stays behind it.
    const std::string::size_type slash = localPath.rfind('/');
    if (isDirectory(localPath)) {
        // A local folder holds the name: the file is not fetched to fail in placing at every
        // retry. It stays on the service; the listing position stays behind it.
        OSTREL_LOG_WARNING(g_log) << "Not downloading " << object.fullpath << ": " << localPath
                                  << " is a folder here";
        NotificationCenter::instance().postChange(Notification::DOWNLOAD_ERROR, localPath,
                                                  TransferErrors::REPLACE_FAILED);
        holdPath(object.fullpath, true);
        return;
    }
    if (slash != std::string::npos && slash > 0 && !makeLocalFolder(localPath.substr(0, slash))) {
        OSTREL_LOG_WARNING(g_log) << "Not downloading " << object.fullpath << ": its folder "
                                  << localPath.substr(0, slash) << " cannot be made here";
        NotificationCenter::instance().postChange(Notification::DOWNLOAD_ERROR, localPath,
                                                  TransferErrors::CREATE_FAILED);
        holdPath(object.fullpath, true);
        return;
    }

    std::int32_t method;
    std::string baseSha1;
    if (v->format != Kelvane::ObjectVersion::FORMAT_VBI) {
        method = RecvJob::METHOD_PLAINTEXT;
    } else if (g_downloadMethod->value() == 1) {
        method = RecvJob::METHOD_CONTAINER;
    } else if (g_downloadMethod->value() != 0) {
        method = RecvJob::METHOD_PLAINTEXT;
    } else {
        method = RecvJob::METHOD_PATCH;
        if (v->type == Kelvane::ObjectVersion::TYPE_PATCH) {
            Snapshot::FileInfo::ptr row = m_snapshot->getFile(localPath, false);
            if (!row) {
                OSTREL_LOG_DEBUG(g_log) << "Don't have " << object.fullpath << "-> full file request";
                method = RecvJob::METHOD_CONTAINER;
            } else {
                // A base that cannot be named (no or an unreadable parent stime) is no base: the
                // whole file is fetched instead of giving up on it.
                const std::int64_t parent =
                    getMetadataNumber(v->metadata, "zosync.parent_stime", -1);
                if (metadataText(*v, "zosync.parent_stime").empty() || parent == -1) {
                    OSTREL_LOG_WARNING(g_log) << "Unreadable zosync.parent_stime for "
                                              << object.fullpath << "-> full file request";
                    method = RecvJob::METHOD_CONTAINER;
                } else if (parent == row->stime) {
                    OSTREL_LOG_DEBUG(g_log) << "Downloading patch for " << object.fullpath;
                    baseSha1 = rawSha1(row->sha1);
                } else {
                    OSTREL_LOG_DEBUG(g_log) << "Our copy of " << object.fullpath
                                            << " is out of date -> full file request";
                    method = RecvJob::METHOD_CONTAINER;
                }
            }
        }
    }

    std::string sha1;
    try {
        sha1 = m_client->decodePlaintextHash(object.fullpath, metadataText(*v, "en2_pt_sha1"), true,
                                             std::string());
    } catch (const Ostrel::OpenSSLException &) {
        OSTREL_LOG_WARNING(g_log) << "Cancelling download for " << object.fullpath
                                  << " because it can't be decrypted";
        NotificationCenter::instance().postChange(Notification::DOWNLOAD_ERROR, localPath,
                                                  TransferErrors::DECRYPT_FAILED);
        holdPath(object.fullpath, true);
        return;
    }

    RecvJob::ptr job = RecvJob::createRecvJob(*v, localPath, object.fullpath, method, sha1);
    // The patch is applied only to the content it was made against: a local file edited since
    // its record was written fails the patch, which then falls back to the whole file.
    job->baseSha1 = baseSha1;
    if (job->handleEmptyObject([this](const RecvJob::ptr &done) { onReceiveComplete(done); }))
        return;

    std::string source;
    if (!sha1.empty()) {
        if (m_deleteCache) {
            // The entry leaves the cache only once its content is placed.
            const std::string entry = m_deleteCache->entryPath(sha1);
            if (exists(entry)) {
                source = copyOfContent(entry, sha1, *m_downloadCachePath);
                if (!source.empty()) {
                    OSTREL_LOG_INFO(g_log) << "Retrieving file from deletecache: " << localPath;
                    DeleteCache::SignaturePtr signature = m_deleteCache->getSignature(sha1);
                    if (signature)
                        job->setSignature(signature);
                } else {
                    OSTREL_LOG_WARNING(g_log) << "Delete cache entry for " << localPath
                                              << " does not hold the expected content; ignored";
                }
            }
        }
        if (source.empty()) {
            const std::string other = m_snapshot->pathBySha1(sha1);
            if (!other.empty()) {
                OSTREL_LOG_DEBUG(g_log) << "File already exists in the Sync folder. We will copy it "
                                           "instead of downloading again.";
                // The row's SHA-1 is what the file held when recorded; it may have changed.
                source = copyOfContent(other, sha1, *m_downloadCachePath);
                if (source.empty()) {
                    OSTREL_LOG_VERBOSE(g_log) << other
                                              << " no longer holds the recorded content; "
                                                 "downloading "
                                              << object.fullpath;
                }
            }
        }
    }
    if (!source.empty()) {
        job->state = TransferJob::CACHED;
        job->tempPath = source;
        onReceiveComplete(job);
        return;
    }
    OSTREL_LOG_DEBUG(g_log) << "Downloading file: " << localPath;
    boost::shared_ptr<RecvQueue> queue = recvQueue();
    if (!queue) {
        OSTREL_LOG_WARNING(g_log) << "No download queue; " << object.fullpath << " waits";
        holdPath(object.fullpath, true);
        return;
    }
    queue->enqueue(job);
}

void RemoteSynchronizer::onReceiveComplete(const boost::shared_ptr<RecvJob> &jobPtr)
{
    RecvJob &job = *jobPtr;
    OSTREL_LOG_TRACE(g_log) << "onReceiveComplete(" << job.remotePath << ", " << job.tempPath
                            << ", " << job.httpStatus << ")";
    const TransferJob::State state = job.state;
    if (state == TransferJob::COMPLETE || state == TransferJob::CACHED) {
        if (placeDownloadedFile(job)) {
            recordDownloadMetrics(job);
            return;
        }
    }
    if (job.state == TransferJob::ABORTED) {
        recordDownloadMetrics(job);
        return;
    }

    OSTREL_LOG_VERBOSE(g_log) << "Download of " << job.remotePath << " ended: "
                              << job.stateDescription();
    bool notify = true;
    bool retry = true;
    bool retryNow = false;
    const std::int32_t code = job.errorCode;
    const std::int32_t status = job.httpStatus;
    if (code == TransferErrors::UNAUTHORIZED) {
        NotificationCenter::instance().postMessage(Notification::ACCOUNT_ERROR_PERM, 0,
                                                   "ERROR: INVALID CREDENTIALS");
        notify = false;
        retry = false;
    }
    if (code == TransferErrors::DECRYPT_FAILED)
        retry = false;
    if (status >= 400 && status <= 499 && status != 408)
        retry = false;
    if (code == TransferErrors::CREATE_FAILED) {
        // The folder became something else after the request: another attempt would fetch the
        // file again only to fail the same way, unless the folder can be made now.
        const std::string::size_type slash = job.localPath.rfind('/');
        if (slash != std::string::npos && slash > 0 &&
            !makeLocalFolder(job.localPath.substr(0, slash))) {
            OSTREL_LOG_WARNING(g_log) << "Giving up on " << job.remotePath << ": its folder "
                                      << job.localPath.substr(0, slash)
                                      << " cannot be made here";
            retry = false;
        }
    }
    if (code == TransferErrors::PATCH_FAILED || code == TransferErrors::DOWNLOAD_CHECKSUM_MISMATCH) {
        std::string message;
        if (job.method == RecvJob::METHOD_PLAINTEXT) {
            OSTREL_LOG_WARNING(g_log) << "Giving up on downloads for " << job.localPath;
            retry = false;
            message = "Checksum mismatch on plaintext download ";
        } else {
            // The next method that may still give the content, at once: the whole file after a
            // patch, plaintext after anything else.
            const bool patch = job.method == RecvJob::METHOD_PATCH &&
                               job.versionKind == Kelvane::ObjectVersion::TYPE_PATCH;
            const std::int32_t next = patch ? RecvJob::METHOD_CONTAINER : RecvJob::METHOD_PLAINTEXT;
            message = patch ? "Patch apply failed.  Will fully download " : "Retry necessary for ";
            job.method = next;
            OSTREL_LOG_WARNING(g_log) << "Fallback to download method " << next << " for file "
                                      << job.remotePath;
            retryNow = true;
            notify = false;
        }
        message += job.remotePath;
        if (internalNotificationsOn())
            NotificationCenter::instance().postMessage(Notification::IMPORTANT_INTERNAL_ERROR, 1,
                                                       message);
    }
    if (notify)
        NotificationCenter::instance().postChange(Notification::DOWNLOAD_ERROR, job.localPath, code,
                                                  makeTransferDetail(job));
    recordDownloadMetrics(job);
    boost::shared_ptr<RecvQueue> queue = recvQueue();
    if (retry && queue && queue->resubmit(jobPtr, retryNow))
        return;
    // Given up: the listing position stays behind this file, so a restart lists it again.
    holdPath(job.remotePath, true);
}

bool RemoteSynchronizer::shouldReplaceLocalFile(RecvJob &job, const boost::optional<StatBuf> &local)
{
    if (job.cancelRequest != TransferJob::CANCEL_NONE)
        return false;
    Snapshot::FileInfo::ptr row = m_snapshot->getFile(job.localPath, false);
    // A newer version was recorded while this one was on its way (one that needed no transfer:
    // an empty file, content found on this machine; or this machine's own upload): the older
    // one must not come back over it, file present or not.
    if (row && job.stime < row->stime) {
        OSTREL_LOG_VERBOSE(g_log) << "Discarding version " << job.stime << " of " << job.localPath
                                  << ": version " << row->stime << " is recorded already";
        return false;
    }
    if (!local)
        return true;
    if (row && row->stime == job.stime) {
        OSTREL_LOG_DEBUG(g_log) << "Remote file matches locally recorded version: " << job.localPath
                                << ", " << row->stime;
        return false;
    }
    if (m_fileQueue && m_fileQueue->sendQueue() && m_fileQueue->sendQueue()->isQueued(job.remotePath)) {
        OSTREL_LOG_DEBUG(g_log) << "Ignoring newly downloaded version of " << job.localPath
                                << " because file is in local queue";
        return false;
    }
    if (row && sameContentRecord(*row, *local)) {
        OSTREL_LOG_VERBOSE(g_log) << job.localPath << ": Local stime=" << row->stime
                                  << " mtime=" << local->mtime << " originator=" << row->originator
                                  << "; remote stime = " << job.stime << " mtime=" << job.mtime
                                  << " => replace";
        return true;
    }
    if (row) {
        OSTREL_LOG_VERBOSE(g_log)
            << "Snapshot does not match local file (undetected local changes) at path: "
            << job.localPath;
    } else {
        OSTREL_LOG_VERBOSE(g_log) << "No current snapshot (undetected local changes) for file: "
                                  << job.localPath;
    }
    return false;
}

bool RemoteSynchronizer::placeDownloadedFile(RecvJob &job)
{
    const std::string local = job.localPath;
    const boost::optional<StatBuf> before = localStatus(local);
    if (!shouldReplaceLocalFile(job, before)) {
        OSTREL_LOG_INFO(g_log) << "Discarding downloaded file " << local;
        discardDownload(job);
        return false;
    }
    static const Credentials noCredentials;
    const Credentials *credentials = m_client->credentials();
    if (!job.complete([this] { return isCancelled(); }, credentials ? *credentials : noCredentials,
                      m_downloadCachePath ? *m_downloadCachePath : std::string(), std::string()))
        return false;
    if (job.cancelRequest != TransferJob::CANCEL_NONE) {
        discardDownload(job);
        return false;
    }
    if (!isSafeTarget(local)) {
        job.deleteTempFile();
        job.errorCode = TransferErrors::ILLEGAL_PATH;
        job.state = TransferJob::ABORTED;
        NotificationCenter::instance().postChange(Notification::DOWNLOAD_ERROR, local,
                                                  TransferErrors::ILLEGAL_PATH);
        return false;
    }

    AtomicFSAndSnapshotOperation op(m_snapshot);
    // Read again under the store's lock, right before the move: a file edited during a long
    // download is kept, and the new version waits for the next round.
    const boost::optional<StatBuf> now = localStatus(local);
    const bool changed = bool(now) != bool(before) ||
                         (now && (now->size != before->size || now->mtime != before->mtime));
    if (changed) {
        op.unlock();
        OSTREL_LOG_INFO(g_log) << "Local file changed during download, keeping it: " << local;
        discardDownload(job);
        return false;
    }
    // The replaced content stays in the Trash (a second name; the file itself is replaced in one
    // rename). When the Trash cannot take it, nothing is overwritten.
    platform::RecycledItem trashed;
    bool inTrash = false;
    if (now) {
        const platform::DWORD error = platform::linkIntoRecycleBin(local, trashed);
        if (error != 0) {
            op.unlock();
            OSTREL_LOG_WARNING(g_log) << "Could not keep the replaced version of " << local
                                      << " in the trash (error " << error << "); not replacing it";
            job.deleteTempFile();
            job.errorCode = TransferErrors::REPLACE_FAILED;
            job.state = TransferJob::FAILED;
            return false;
        }
        inTrash = true;
    }
    if (!job.moveIntoPlace(false, false, !now)) {
        if (inTrash)
            platform::forgetRecycledItem(trashed);
        if (now)
            job.errorCode = TransferErrors::REPLACE_FAILED;
        return false;
    }
    if (job.state == TransferJob::CACHED)
        g_deleteCacheHit->increment();
    else
        g_downloadCount->increment();

    const boost::optional<StatBuf> after = localStatus(local);
    std::int64_t mtime = job.mtime;
    if (mtime == 0) {
        OSTREL_LOG_WARNING(g_log) << job.remotePath << " is missing mtime property";
        mtime = after ? after->mtime : 0;
    } else if (after && mtime != after->mtime) {
        OSTREL_LOG_VERBOSE(g_log) << "Moved file " << job.remotePath
                                  << " doesn't have expected mtime yet" << " Is: " << after->mtime
                                  << " Expect: " << mtime;
    }
    Snapshot::FileInfo row;
    row.size = after ? after->size : 0;
    row.mtime = mtime;
    row.stime = job.stime;
    row.originator = job.getHosts();
    row.objectid = job.getObjectId();
    row.signature = job.getSignature();
    row.sha1 = job.plaintextSha1;
    row.patchcount = job.getPatchCount();
    row.format = static_cast<std::int32_t>(job.format.load());
    row.isPatch = static_cast<std::int32_t>(job.versionKind.load());
    op.storeFile(local, &row, true);
    op.unlock();

    // The move gave the file its permissions already: those of the file it replaced, else what a
    // new file of this user gets. Resetting them here would open a private file that another
    // device changed to everyone the user's mask lets read a new file.
    applyFileAttributes(local, job.metadata);
    if (m_placed)
        m_placed(local);
    if (job.state == TransferJob::CACHED && m_deleteCache && !job.plaintextSha1.empty())
        m_deleteCache->removeEntry(m_deleteCache->entryPath(job.plaintextSha1));
    job.state = TransferJob::RECORDED;
    holdPath(job.remotePath, false);
    // Downloads of older versions still queued, running or waiting for a retry are superseded.
    if (boost::shared_ptr<RecvQueue> queue = recvQueue())
        queue->cancelOlder(job.remotePath, job.stime);
    OSTREL_LOG_DEBUG(g_log) << "Download complete for " << local << " New file came from "
                            << row.originator << " new mtime: " << mtime << " stime: " << job.stime
                            << " parentSTime " << job.getParentStime();
    if (before) {
        OSTREL_LOG_DEBUG(g_log) << " Replaces previous version with mtime " << before->mtime;
    }
    NotificationCenter::instance().postChange(
        Notification::DOWNLOAD_SUCCESS, local,
        before ? KIND_DOWNLOAD_NEW_VERSION : KIND_DOWNLOAD_NEW_FILE, makeTransferDetail(job));
    return true;
}

void RemoteSynchronizer::recordDownloadMetrics(RecvJob &job)
{
    if (!m_metrics)
        return;
    Metrics::FileMetrics record;
    record.filename = job.remotePath;
    record.timestamp = 0;
    record.type = 1;
    record.size = job.size;
    record.encoded = 0;
    record.transfered = static_cast<std::int64_t>(job.bytesMoved.load());
    record.transfer_time = job.endTime - job.startTime;
    record.flags = static_cast<std::int64_t>(job.getFlags());
    record.morvint_code =
        Metrics::errorCode(job.state, job.errorCode, job.httpStatus, job.serverCode);
    // The part a resumed download did not have to move again.
    const std::uint64_t progress = job.progress.load();
    const std::uint64_t moved = job.bytesMoved.load();
    record.patch_size = progress != ~0ull && progress > moved ? static_cast<std::int64_t>(progress - moved) : 0;
    record.transfer_error = job.errorCode;
    m_metrics->addFileRecord(record, m_continuous);
}

}  // namespace Sync
