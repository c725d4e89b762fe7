// The send job's share of the queue operations: status bits, reset, retry rules and readiness.
// The upload itself and its encoding live with the rest of the send job.
#include "sync/transfer/send_job.h"

#include "kelvane/vbi/signature.h"
#include "sync/services/fs_utils.h"

namespace Sync {

SendJob::SendJob()
    : mtime(0), encodedSize(0), prepStartTime(0), prepEndTime(0), prepared(false)
{}

SendJob::SendJob(const SendJob &other)
    : TransferJob(other), mtime(other.mtime.load()), sisHash(other.sisHash),
      previousObjectId(other.previousObjectId), previousFormat(other.previousFormat),
      encodedSize(other.encodedSize.load()), metadata(other.metadata),
      previousSignature(other.previousSignature), prepStartTime(other.prepStartTime.load()),
      prepEndTime(other.prepEndTime.load()), prepared(other.prepared.load())
{}

std::uint64_t SendJob::getFlags()
{
    std::uint64_t f = TransferJob::getFlags();
    std::int32_t error = errorCode.load();
    bool deletion = isDeletion();
    bool clean = error == 0 && state.load() != ABORTED;
    if (!deletion && !isDirectory) {
        std::uint32_t kind = versionKind.load();
        if (kind == 1)
            f |= 0x8;
        else if (kind == 0)
            f |= 0x4;
    }
    if (deletion) {
        f |= 0x8000000000ull;
        if (error == 0)
            f |= 0x40000;
    }
    if (prepared.load())
        f |= 0x1;
    if (clean) {
        f |= 0x2;
        if (bytesMoved.load() == 0 && !deletion && !isDirectory)
            f |= 0x20;
    }
    flags = f;
    return f;
}

void SendJob::reset()
{
    TransferJob::reset();
    encodedSize = 0;
    previousObjectId.clear();
    prepared = false;
    metadata.erase("zosync.parent_stime");
    metadata.erase("filehash");
    previousSignature.reset();
}

void SendJob::scheduleRetry()
{
    std::int32_t http = httpStatus.load();
    std::int32_t error = errorCode.load();
    std::int32_t count = retryCount.load();
    if (http == 500 || http == 503) {
        retryIn(scaledDelay(retryFactor(), TransferSettings::iseRetryDelay()));
    } else if (error == TransferErrors::SHARING_VIOLATION && count <= 5) {
        retryIn(TransferSettings::shareViolationRetryDelay());
    } else if (error == TransferErrors::SHARING_VIOLATION) {
        retryIn(scaledDelay(static_cast<std::uint32_t>(count - 5),
                            TransferSettings::transferRetryDelay()));
    } else if (error == TransferErrors::DELAYED_NO_CONNECTION) {
        // Waits for the network, not for a time.
    } else {
        retryIn(scaledDelay(retryFactor(), TransferSettings::transferRetryDelay()));
    }
}

void SendJob::onRetryCheck(std::uint64_t) {}

bool SendJob::isReadyToRetry(std::uint64_t now, std::int64_t freeQuota, bool isOnline)
{
    if (isLocalFileMissing())
        return true;
    if (httpStatus.load() == 403 && serverCode.load() == 10 && freeQuota >= size.load())
        return true;
    if (errorCode.load() == TransferErrors::DELAYED_NO_CONNECTION)
        return isOnline;
    return retryTime.load() <= now;
}

bool SendJob::checkReady(bool isOnline)
{
    if (!isOnline) {
        state = FAILED;
        errorCode = TransferErrors::DELAYED_NO_CONNECTION;
    }
    return isOnline;
}

SendJob::ptr SendJob::clone(bool keepSchedule)
{
    ptr job(new SendJob(*this));
    job->reset();
    if (!keepSchedule)
        job->scheduleRetry();
    return job;
}

bool SendJob::isLocalFileMissing() const
{
    if (size.load() == -1)
        return false;
    StatBuf buf;
    return statPath(localPath, buf) != 0;
}

}  // namespace Sync
