// What happens when the send queue hands back a finished upload: a success is recorded in the
// snapshot, the quota figure and the metrics; a failure is put back into the queue, settled as a
// conflict, reported, or, after repeated failures, empties the send queue.
#include <exception>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/timer.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/db/metrics.h"
#include "sync/local/local_sync_impl.h"
#include "sync/services/file_metadata.h"
#include "sync/services/fs_utils.h"
#include "sync/services/notifications.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/send_job.h"
#include "sync/transfer/send_queue.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:sync");

// Failures of five uploads in a row empty the send queue.
constexpr std::int32_t kFailuresBeforeFlush = 5;
// A server report of no space that contradicts the local figures refreshes them at most this often.
constexpr std::uint64_t kForcedQuotaRefreshSeconds = 1800;

// Codes of UPLOAD_SUCCESS.
enum : std::int32_t {
    UPLOAD = 1,
    LOCAL_DELETE_SYNCED_TO_SERVER = 2,
    CREATE_DIRECTORY_TO_SERVER = 20,
    DELETE_DIRECTORY_TO_SERVER = 21,
};

void notifyFailure(const SendJob &job)
{
    NotificationCenter::instance().postChange(Notification::UPLOAD_ERROR, job.localPath,
                                              job.errorCode.load(), makeTransferDetail(job));
}

}  // namespace

void LocalSynchronizer::Impl::onSendComplete(const boost::shared_ptr<SendJob> &job)
{
    if (job->state.load() == TransferJob::COMPLETE) {
        onUploadComplete(job);
        recordTransferMetrics(job);
        return;
    }
    bool handled = false;
    onUploadFailed(job, handled);
    if (!handled)
        recordTransferMetrics(job);
}

void LocalSynchronizer::Impl::onUploadComplete(const boost::shared_ptr<SendJob> &job)
{
    consecutiveFailures = 0;
    const bool deletion = job->isDeletion();
    // Asked once: whether the uploaded file or folder is still here decides both the notice and
    // whether it goes up again.
    const bool present = !deletion && exists(job->localPath);
    if (job->isDirectory) {
        snapshot->putDirectory(job->localPath, job->stime.load(), deletion ? 1 : 0);
        job->state = TransferJob::RECORDED;
        if (deletion || present) {
            NotificationCenter::instance().postChange(
                Notification::UPLOAD_SUCCESS, job->localPath,
                deletion ? DELETE_DIRECTORY_TO_SERVER : CREATE_DIRECTORY_TO_SERVER,
                boost::shared_ptr<NotificationDetail>());
        }
    } else {
        Snapshot::FileInfo record;
        record.size = static_cast<std::uint64_t>(job->size.load());
        record.mtime = job->mtime.load();
        record.stime = job->stime.load();
        record.originator = getComputerName();
        record.objectid = job->getSisHash();
        record.signature = job->getSignature();
        const std::string plaintextHash = job->getPlaintextHash();
        if (storageClient && !plaintextHash.empty()) {
            try {
                record.sha1 = storageClient->decodePlaintextHash(job->remotePath, plaintextHash,
                                                                 true, std::string());
            } catch (...) {
                // The upload is on the server: losing its record would upload it again. Only the
                // content check of a later download goes without the digest.
                OSTREL_LOG_WARNING(g_log)
                    << "Cannot read the plaintext digest of " << job->remotePath << ": "
                    << boost::current_exception_diagnostic_information();
            }
        }
        record.patchcount = job->getPatchCount();
        record.format = static_cast<std::int32_t>(job->format.load());
        record.isPatch = job->versionKind.load() != 0 ? 1 : 0;
        updateSnapshotAndQuota(job->localPath, &record);
        job->state = TransferJob::RECORDED;
        if (deletion || present) {
            NotificationCenter::instance().postChange(
                Notification::UPLOAD_SUCCESS, job->localPath,
                deletion ? LOCAL_DELETE_SYNCED_TO_SERVER : UPLOAD, makeTransferDetail(*job));
        }
    }

    if (job->cancelRequest.load() != TransferJob::CANCEL_NONE) {
        OSTREL_LOG_INFO(g_log) << "Uploaded file completed even though it was marked for abortion - "
                               << job->localPath;
    }
    if (!deletion && !present) {
        OSTREL_LOG_INFO(g_log) << "Uploaded file has been deleted locally - " << job->localPath;
        // The deletion waits, so that a change that only moved the file has settled.
        if (ioManager)
            Ostrel::sleep(*ioManager, 1000000);
        if (job->isDirectory)
            sendDirectory(job->localPath, nullptr);
        else
            sendFile(job->localPath, nullptr);
    }
}

void LocalSynchronizer::Impl::updateSnapshotAndQuota(const std::string &localPath,
                                                     const Snapshot::FileInfo *record)
{
    const std::uint64_t noRecord = ~static_cast<std::uint64_t>(0);
    std::uint64_t oldSize = 0;
    std::int64_t newSize =
        (!record || record->size == noRecord) ? 0 : static_cast<std::int64_t>(record->size);
    snapshot->setFile(localPath, record, false, &oldSize);
    std::int64_t delta = newSize - static_cast<std::int64_t>(oldSize);
    if (!quotaUsed)
        return;
    quotaUsed->adjust(delta);
    OSTREL_LOG_TRACE(g_log) << "Quota used upload adjustment: " << delta
                            << " New total: " << quotaUsed->total.load();
    quotaUsed->estimated = true;
}

void LocalSynchronizer::Impl::onUploadFailed(const boost::shared_ptr<SendJob> &job, bool &handled)
{
    handled = false;
    const std::int32_t attempts = ++job->retryCount;
    if (job->state.load() == TransferJob::ABORTED)
        return;

    namespace E = TransferErrors;
    const std::int32_t code = job->errorCode.load();
    bool resubmit = false;
    bool reset = false;
    bool fatal = false;
    switch (code) {
    case E::SHARING_VIOLATION:
        resubmit = (resubmitMask & RESUBMIT_READ) != 0;
        // A file held open by another program is normal for a while: only a lasting one is shown.
        if (attempts > 5)
            notifyFailure(*job);
        break;
    case E::NO_TEMP_SPACE:
        resubmit = (resubmitMask & RESUBMIT_SPACE) != 0;
        notifyFailure(*job);
        break;
    case E::OUT_OF_SPACE:
        onQuotaExceeded(job);
        resubmit = (resubmitMask & RESUBMIT_SPACE) != 0;
        notifyFailure(*job);
        break;
    case E::CANNOT_READ_LOCAL_FILE:
        resubmit = (resubmitMask & RESUBMIT_READ) != 0;
        notifyFailure(*job);
        break;
    case E::UPLOAD_CONFLICT:
        resolveConflict(job, resubmit, reset, handled);
        break;
    case E::UNAUTHORIZED:
        NotificationCenter::instance().postMessage(Notification::ACCOUNT_ERROR_PERM, 0,
                                                   "ERROR: INVALID CREDENTIALS");
        fatal = true;
        break;
    case E::ACCOUNT_EXPIRED:
        NotificationCenter::instance().postMessage(Notification::ACCOUNT_ERROR_TRANS, 0,
                                                   "Your account has expired");
        fatal = true;
        break;
    case E::UNNECESSARY_DELETION:
        // The server had nothing to delete: the deletion is as good as done.
        if (job->isDirectory)
            snapshot->setDirectoryDeleted(job->localPath, 1);
        else
            updateSnapshotAndQuota(job->localPath, nullptr);
        break;
    case E::SERVER_INTERNAL_ERROR:
        resubmit = (resubmitMask & RESUBMIT_SERVER) != 0;
        reset = resubmit && job->serverCode.load() == 203 && attempts == 1;
        notifyFailure(*job);
        break;
    case E::HTTP_CLIENT_ERROR:
        // The service refused this one request: the job fails and is shown, the queue goes on.
        notifyFailure(*job);
        break;
    default:
        // Also a checksum mismatch (3006): the content is encoded again on the next attempt.
        resubmit = (resubmitMask & RESUBMIT_SERVER) != 0;
        notifyFailure(*job);
        break;
    }

    if (resubmit) {
        boost::shared_ptr<FileQueue> queue = boost::atomic_load(&fileQueue);
        if (queue)
            queue->resubmitUpload(job, reset);
    }

    bool flush = false;
    if (fatal) {
        flush = true;
    } else {
        switch (code) {
        case E::NO_INTERNET:
        case E::SOCKET_TIMEOUT:
        case E::CONNECTION_ERROR:
            flush = true;
            break;
        case E::CANNOT_READ_LOCAL_FILE:
        case E::SHARING_VIOLATION:
        case E::UPLOAD_CONFLICT:
        case E::UPLOAD_CHECKSUM_MISMATCH:
        case E::UNNECESSARY_DELETION:
        case E::HTTP_CLIENT_ERROR:
            // About this one file, not the connection or the service.
            break;
        default:
            if (++consecutiveFailures >= kFailuresBeforeFlush) {
                consecutiveFailures = 0;
                flush = true;
            }
            break;
        }
    }
    if (flush) {
        boost::shared_ptr<FileQueue> queue = boost::atomic_load(&fileQueue);
        if (queue && queue->sendQueue())
            queue->sendQueue()->flush(continuous && !fatal);
    }
}

void LocalSynchronizer::Impl::onQuotaExceeded(const boost::shared_ptr<SendJob> &job)
{
    QuotaInfo info;
    std::int64_t freeSpace = 0;
    if (quotaInfo && quotaInfo(info)) {
        freeSpace = static_cast<std::int64_t>(info.total) - static_cast<std::int64_t>(info.used) -
                    static_cast<std::int64_t>(info.otherUsed);
    }
    if (freeSpace < job->size.load())
        return;
    OSTREL_LOG_ERROR(g_log)
        << "Server responded that we have run out of quota, but we think there should be space";

    std::uint64_t nowSeconds =
        (monotonicClock ? monotonicClock() : Ostrel::TimerManager::now()) / 1000000;
    std::uint64_t last = lastForcedQuotaRefresh.load();
    if (last != 0 && nowSeconds - last <= kForcedQuotaRefreshSeconds)
        return;
    if (!storageClient || !quotaUsed)
        return;
    // 0 means never: a clock that reads 0 still counts as a refresh. Taking the slot first keeps
    // two failing uploads on different fibers from both asking.
    const std::uint64_t stamp = nowSeconds != 0 ? nowSeconds : 1;
    if (!lastForcedQuotaRefresh.compare_exchange_strong(last, stamp))
        return;

    Ostrel::Scheduler *caller = Ostrel::Scheduler::current();
    bool moved = ioManager && caller && caller != ioManager.get();
    if (moved)
        ioManager->switchTo();
    try {
        OSTREL_LOG_INFO(g_log) << "Getting updated quota information.";
        quotaUsed->estimated = true;
        quotaUsed->update(*storageClient);
    } catch (...) {
        // The failed upload is settled by its caller all the same; the next report of no space
        // asks again.
        OSTREL_LOG_ERROR(g_log) << "Quota refresh failed: "
                                << boost::current_exception_diagnostic_information();
        std::uint64_t ours = stamp;
        lastForcedQuotaRefresh.compare_exchange_strong(ours, last);
    }
    if (moved)
        caller->switchTo();
}

void LocalSynchronizer::Impl::recordTransferMetrics(const boost::shared_ptr<SendJob> &job)
{
    if (!metrics)
        return;
    const bool deletion = job->isDeletion();
    Metrics::FileMetrics record;
    record.timestamp = job->stime.load();
    record.filename = job->remotePath;
    record.type = deletion ? 2 : 0;
    record.size = deletion ? 0 : job->size.load();
    record.encoded = deletion ? 0 : static_cast<std::int64_t>(job->encodedSize.load());
    record.transfered = deletion ? 0 : static_cast<std::int64_t>(job->bytesMoved.load());
    record.transfer_time = job->endTime.load() - job->startTime.load();
    record.morvint_code = Metrics::errorCode(job->state.load(), job->errorCode.load(),
                                             job->httpStatus.load(), job->serverCode.load());
    record.patch_size = deletion ? 0 : static_cast<std::int64_t>(job->encodedSize.load());
    record.mtime = deletion ? 0 : job->mtime.load();
    record.reported = 0;
    record.backup_id = -1;
    record.flags = static_cast<std::int64_t>(job->getFlags());
    record.prepare_time = job->prepEndTime.load() - job->prepStartTime.load();
    record.transfer_error = job->errorCode.load();
    metrics->addFileRecord(record, continuous);
}

}  // namespace Sync
