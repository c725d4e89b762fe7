// The receive job's share of the queue operations: status bits, retry rules and readiness. The
// download, its decoding and placement live with the rest of the receive job.
#include "sync/transfer/recv_job.h"

#include "sync/services/file_metadata.h"

namespace Sync {

RecvJob::RecvJob() : method(METHOD_PATCH), decoded(false) {}

RecvJob::RecvJob(const RecvJob &other)
    : TransferJob(other), boost::enable_shared_from_this<RecvJob>(), mtime(other.mtime),
      ctime(other.ctime), metadata(other.metadata), method(other.method.load()),
      patchSize(other.patchSize), objectId(other.objectId), plaintextSha1(other.plaintextSha1),
      tempPath(other.tempPath), decoded(other.decoded.load())
{}

std::uint64_t RecvJob::getFlags()
{
    std::uint64_t f = TransferJob::getFlags();
    std::int32_t error = errorCode.load();
    if (error == TransferErrors::REPLACE_FAILED || error == TransferErrors::CREATE_FAILED)
        f |= 0x10000;
    if (error == 0 && state.load() != ABORTED)
        f |= 0x1000000000ull;
    if (decoded.load())
        f |= 0x4000000000ull;
    f |= versionKind.load() == 1 ? 0x8 : 0x4;
    flags = f;
    return f;
}

void RecvJob::scheduleRetry()
{
    std::int32_t http = httpStatus.load();
    if (http == 500 || http == 503)
        retryIn(scaledDelay(retryFactor(), TransferSettings::iseRetryDelay()));
    else
        retryIn(scaledDelay(retryFactor(), TransferSettings::transferRetryDelay()));
}

bool RecvJob::isReadyToRetry(std::uint64_t now)
{
    std::int32_t error = errorCode.load();
    bool due = retryTime.load() <= now;
    if (error != TransferErrors::NO_LOCAL_SPACE && error != TransferErrors::REPLACE_FAILED &&
        error != TransferErrors::CREATE_FAILED)
        return due;
    if (error != TransferErrors::NO_LOCAL_SPACE && !due)
        return false;
    std::string::size_type slash = localPath.rfind('/');
    std::string parent = slash == std::string::npos || slash == 0 ? std::string("/")
                                                                   : localPath.substr(0, slash);
    std::int64_t needed = size.load();
    std::uint64_t wanted = needed < 0 ? 0 : static_cast<std::uint64_t>(needed);
    return LocalDrive::instance().freeSpace(parent) > wanted;
}

RecvJob::ptr RecvJob::clone(bool keepSchedule)
{
    ptr job(new RecvJob(*this));
    job->reset();
    if (!keepSchedule)
        job->scheduleRetry();
    return job;
}

std::uint64_t RecvJob::transferSize() const
{
    // A size the listing did not give (-1) moves nothing that could be counted.
    std::int64_t bytes = method.load() == METHOD_PATCH ? patchSize : size.load();
    return bytes < 0 ? 0 : static_cast<std::uint64_t>(bytes);
}

}  // namespace Sync
