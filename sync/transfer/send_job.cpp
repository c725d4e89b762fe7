// The send job: its factories, the requests each kind of job makes, the upload with resume
// tokens and progress reports, the mapping of failures to error codes, and the queue operations.
// The preparation of an upload's content lives in send_encoding.cpp.
#include "sync/transfer/send_job.h"

#include <atomic>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "kelvane/vbi/signature.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/http.h"
#include "ostrel/log.h"
#include "ostrel/streams/stream.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/db/snapshot.h"
#include "sync/services/file_metadata.h"
#include "sync/services/fs_utils.h"
#include "sync/services/notifications.h"
#include "sync/transfer/lazysync_job.h"

namespace Sync {

namespace {

// Carries one file, directory or deletion to the storage service and records the outcome in the
// job itself. A factory fills the job, performJob picks the request, and for a file sendFile first
// has the content prepared and then uploads it, while SyncProgressNotify writes progress and
// resume tokens back during the transfer. Preparation must come first because it sets the digest,
// encoded size and version kind that the upload uses. The state, error code and HTTP status left
// behind are what getFlags, scheduleRetry and isReadyToRetry decide from. A cancel arrives either
// through the job's cancelRequest or through the context's isCancelled.
Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:transfer_job");

// The computer's name, read once per process.
const std::string &hostName()
{
    static const std::string name = getComputerName();
    return name;
}

// Shared by all jobs in the process, so the 415 notification is signalled once however many
// uploads meet that answer.
std::atomic<bool> g_reported415(false);

// Fills a new job the way both factories do.
void initJob(SendJob &job, const StatBuf *stat, const std::string &localPath,
             const std::string &remotePath, bool directory)
{
    job.localPath = localPath;
    job.remotePath = remotePath;
    job.isDirectory = directory;
    // Neither 0 (whole file) nor 1 (patch), so getFlags sets neither kind bit until
    // prepareFileForSend has chosen one.
    job.versionKind = 2;
    job.format = 0;
    job.metadata["zosync.hosts"] = hostName();
    if (stat) {
        job.size = directory ? 0 : static_cast<std::int64_t>(stat->size);
        job.mtime = stat->mtime;
    } else {
        // Without a stat the size becomes -1, which isLocalFileMissing takes to mean that there is
        // no local file to look for; mtime is left as constructed.
        job.size = -1;
    }
}

// The error code of a failed HTTP answer to an upload, deletion or directory request.
std::int32_t uploadErrorCode(int http, int server, bool deletion)
{
    using namespace TransferErrors;
    // The order of the tests matters. 401, 403 and 404 are settled before the checksum test, so
    // server code 107 counts only with other statuses. 415 has to precede the general 4xx range,
    // or it would become HTTP_CLIENT_ERROR. For example, 412 with server code 105 is a conflict,
    // 412 with an unlisted code is HTTP_CLIENT_ERROR, and 408 is left out of the range and ends as
    // NETWORK_ERROR.
    if (http == 404)
        return deletion ? UNNECESSARY_DELETION : NETWORK_ERROR;
    if (http == 401)
        return UNAUTHORIZED;
    if (http == 403) {
        if (server == 10)
            return OUT_OF_SPACE;
        if (server == 20)
            return ACCOUNT_EXPIRED;
        return NETWORK_ERROR;
    }
    if (server == 107)
        return UPLOAD_CHECKSUM_MISMATCH;
    if ((http == 412 && server == 105) || (http == 409 && server == 108))
        return UPLOAD_CONFLICT;
    if (http == 415)
        return TRANSFER_FAILED;
    if (http == 500)
        return SERVER_INTERNAL_ERROR;
    if (http == 503)
        return SERVICE_UNAVAILABLE;
    if (http >= 400 && http <= 499 && http != 408)
        return HTTP_CLIENT_ERROR;
    return NETWORK_ERROR;
}

}  // namespace

SendJob::SendJob()
    : mtime(0), encodedSize(0), prepStartTime(0), prepEndTime(0), prepared(false)
{}

// Members read with load() are copied one after another, so a copy taken while another thread
// updates the job can mix older and newer values.
SendJob::SendJob(const SendJob &other)
    : TransferJob(other), mtime(other.mtime.load()), sisHash(other.sisHash),
      previousObjectId(other.previousObjectId), previousFormat(other.previousFormat),
      encodedSize(other.encodedSize.load()), metadata(other.metadata),
      previousSignature(other.previousSignature), prepStartTime(other.prepStartTime.load()),
      prepEndTime(other.prepEndTime.load()), prepared(other.prepared.load())
{}

// Adds this class's bits to the base flags, stores the sum in the job and returns it. A prepared
// whole-file upload without error that moved bytes adds 0x4, 0x1 and 0x2, which is 0x7; the same
// upload sent as a patch adds 0xB.
std::uint64_t SendJob::getFlags()
{
    std::uint64_t f = TransferJob::getFlags();
    std::int32_t error = errorCode.load();
    bool deletion = isDeletion();
    // Tests for the absence of an error or abort, not for completion, so a job still under way
    // with error code 0 counts as well.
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

// Drops what belonged to the previous attempt. With the previous object id and signature gone,
// chooseRebase answers false, so the next upload sends the whole file unless they are set again.
void SendJob::reset()
{
    TransferJob::reset();
    encodedSize = 0;
    previousObjectId.clear();
    prepared = false;
    metadata.erase("zosync.parent_stime");
    // Only a whole-file encoding writes this key, so a later patch would not overwrite an old
    // value and would send it along.
    metadata.erase("filehash");
    previousSignature.reset();
}

// Picks the delay from the last failure. The HTTP status is tested first, so a 500 or 503 gets its
// own base delay whatever the error code says.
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
        // The first five sharing violations wait a fixed time; after that the factor restarts from
        // one, so retry count 6 gives 1 and count 8 gives 3.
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
    // A vanished local file makes the job ready at once, whatever the retry time or the
    // connection.
    if (isLocalFileMissing())
        return true;
    // An upload refused for lack of space becomes ready as soon as the free quota covers its size.
    // With too little quota it is not blocked but falls through to the retry time below.
    if (httpStatus.load() == 403 && serverCode.load() == 10 && freeQuota >= size.load())
        return true;
    // scheduleRetry sets no time for this error, so the connection alone decides and retryTime is
    // not consulted.
    if (errorCode.load() == TransferErrors::DELAYED_NO_CONNECTION)
        return isOnline;
    return retryTime.load() <= now;
}

// Also marks the job as failed when offline, with the error code that makes isReadyToRetry wait
// for the connection.
bool SendJob::checkReady(bool isOnline)
{
    if (!isOnline) {
        state = FAILED;
        errorCode = TransferErrors::DELAYED_NO_CONNECTION;
    }
    return isOnline;
}

// Works on a copy and leaves this job untouched. Unless keepSchedule is set, the copy's retry time
// is computed after its reset, from the values the reset leaves.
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
    // Any failure of the stat counts as missing, not just a path that does not exist.
    return statPath(localPath, buf) != 0;
}


// Both job types get the same initial fields; only the class differs, chosen by whether the local
// path is a lazy-sync file.
SendJob::ptr SendJob::create(const StatBuf *stat, const std::string &localPath,
                             const std::string &remotePath)
{
    ptr job(isLazySyncFile(localPath) ? new LazySendJob() : new SendJob());
    initJob(*job, stat, localPath, remotePath, false);
    return job;
}

// Makes directory jobs: initJob is told so, which fixes the size at 0 when a stat is given and at
// -1 when it is not.
SendJob::ptr SendJob::createPlain(const StatBuf *stat, const std::string &localPath,
                                  const std::string &remotePath)
{
    ptr job(new SendJob());
    initJob(*job, stat, localPath, remotePath, true);
    return job;
}

// Brings the job up to date with the disk before it is sent. When the path cannot be stat'ed it
// returns false and leaves the job as it was. A directory keeps its size and has only its time and
// metadata refreshed.
bool SendJob::validate()
{
    StatBuf buf;
    if (statPath(localPath, buf) != 0)
        return false;
    if (!isDirectory) {
        std::int64_t newSize = static_cast<std::int64_t>(buf.size);
        if (newSize != size.load()) {
            OSTREL_LOG_DEBUG(g_log) << "size has changed since it was enqueued " << localPath
                                    << " - " << size.load() << " becomes: " << newSize;
            size = newSize;
        }
        if (buf.mtime != mtime.load()) {
            OSTREL_LOG_DEBUG(g_log) << "mtime has changed since it was enqueued " << localPath
                                    << " - " << mtime.load() << " becomes: " << buf.mtime;
        }
    }
    mtime = buf.mtime;
    buf.toMetadata(metadata);
    readFileAttributes(localPath, metadata);
    return true;
}

// Runs one attempt and reports through state, errorCode and httpStatus; exceptions from the
// requests are turned into these and do not reach the caller.
void SendJob::performJob(const PerformSendContext &context)
{
    // Cleared so that a status from an earlier attempt cannot steer the retry delay of this one.
    httpStatus = 0;
    // Lives outside the try block because sendFile fills it and the code after the handlers uses
    // it to decide whether a resume token has to be removed.
    Ostrel::URI uploadUri;
    if (cancelRequest.load() != CANCEL_NONE) {
        state = ABORTED;
        return;
    }
    state = SCHEDULED;
    bool deletion = isDeletion() && !isDirectory;
    try {
        if (deletion) {
            state = RUNNING;
            OSTREL_LOG_TRACE(g_log) << "starting _delete(" << remotePath << ")";
            std::int64_t when = 0;
            context.storageClient->deleteObject(remotePath, &when, false, &metadata);
            stime = when;
            OSTREL_LOG_TRACE(g_log) << "finished _delete(" << remotePath << "); stime = " << when;
            progress = ~0ull;
            httpStatus = 200;
            state = COMPLETE;
            if (context.resumeStore)
                context.resumeStore->removeResumeToken(localPath);
        } else if (!isDirectory) {
            sendFile(context, uploadUri);
        } else if (isDeletion()) {
            state = RUNNING;
            OSTREL_LOG_TRACE(g_log) << "starting directory _delete(" << remotePath << ")";
            std::int64_t when = 0;
            context.storageClient->deleteObject(remotePath, &when, true, &metadata);
            stime = when;
            OSTREL_LOG_TRACE(g_log)
                << "finished directory _delete(" << remotePath << "); stime = " << when;
            progress = ~0ull;
            httpStatus = 200;
            state = COMPLETE;
        } else {
            // Files get this check inside prepareFileForSend; a directory has no content to
            // prepare, so it is made here.
            if (context.checkBeforeSend && !context.checkBeforeSend(*this))
                OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
            state = RUNNING;
            OSTREL_LOG_TRACE(g_log) << "creating directory (" << remotePath << ")";
            std::int64_t when = 0;
            context.storageClient->makeDirectory(remotePath, metadata, &when);
            stime = when;
            OSTREL_LOG_TRACE(g_log) << "finished (" << remotePath << "); stime = " << when;
            progress = ~0ull;
            httpStatus = 200;
            state = COMPLETE;
        }
    } catch (const Ostrel::HTTP::InvalidResponseException &error) {
        // When the exception carries no request both values stay 0, and uploadErrorCode turns that
        // into NETWORK_ERROR.
        int server = 0;
        int http = 0;
        try {
            if (error.request())
                http = logServerError(error, isDeletion() ? "Upload Deletion" : "Upload",
                                      remotePath, &server);
        } catch (...) {
            // The answer could not even be read: the status the exception carries is all there is.
            OSTREL_LOG_WARNING(g_log) << "failed to read the server's answer for " << remotePath;
        }
        httpStatus = http;
        serverCode = server;
        state = FAILED;
        errorCode = uploadErrorCode(http, server, isDeletion());
        if (http == 415) {
            OSTREL_LOG_WARNING(g_log) << "VBI upload is not supported by server.";
            if (!g_reported415.exchange(true)) {
                Notification n(Notification::IMPORTANT_INTERNAL_ERROR, 0,
                               "VBI upload is not supported by server");
                NotificationCenter::instance().signal(n);
            }
        }
    } catch (const Ostrel::OperationAbortedException &) {
        OSTREL_LOG_TRACE(g_log) << "Aborted sending of " << remotePath
                                << " File changed: " << cancelRequest.load();
        state = ABORTED;
    } catch (const Ostrel::HTTP::PriorRequestFailedException &) {
        // Stopping can surface as a failed earlier request or a socket error, so the context is
        // asked first; otherwise a deliberate stop would be recorded as a failure.
        if (context.isCancelled && context.isCancelled()) {
            state = ABORTED;
        } else {
            OSTREL_LOG_WARNING(g_log)
                << "failed to send " << remotePath << ": PriorRequestFailedException";
            state = FAILED;
            errorCode = TransferErrors::TRANSFER_FAILED;
        }
    } catch (const UnsupportedVandrilVersion &) {
        OSTREL_LOG_WARNING(g_log) << "Failed to send " << remotePath
                                  << ": UnsupportedVandrilVersion";
        state = FAILED;
        errorCode = TransferErrors::NETWORK_ERROR;
        // Set by hand so that scheduleRetry uses the delay for 500 and 503 answers.
        httpStatus = 500;
    } catch (const Ostrel::SocketException &error) {
        if (context.isCancelled && context.isCancelled()) {
            OSTREL_LOG_VERBOSE(g_log) << "Aborted sending of " << remotePath;
            state = ABORTED;
        } else {
            OSTREL_LOG_WARNING(g_log) << "failed to send " << remotePath << ": "
                                      << boost::core::demangle(typeid(error).name());
            state = FAILED;
            errorCode = socketErrorCode();
        }
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "failed to send " << remotePath << ": "
                                << boost::current_exception_diagnostic_information();
        state = FAILED;
        errorCode = TransferErrors::TRANSFER_FAILED;
    }
    // A token outlives the attempt only when the job was aborted because the context is stopping,
    // so the upload can continue later. After success, failure or a cancel of this job alone it is
    // removed, and the next upload starts from the beginning.
    if (uploadUri.isDefined() && context.resumeStore) {
        bool stopping = context.isCancelled && context.isCancelled();
        if (!(state.load() == ABORTED && stopping))
            context.resumeStore->removeResumeToken(localPath);
    }
}

void SendJob::sendFile(const PerformSendContext &context, Ostrel::URI &uploadUri)
{
    Ostrel::Stream::ptr content = prepareFileForSend(context);
    // Tested before the empty content, so a stop during preparation ends as an abort even if
    // preparation recorded a failure.
    if (context.isCancelled && context.isCancelled())
        OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
    // prepareFileForSend has already set the state, and the error code if it failed.
    if (!content)
        return;
    if (cancelRequest.load() != CANCEL_NONE) {
        state = ABORTED;
        content->close();
        return;
    }
    std::int64_t threshold = TransferSettings::resumePersistThreshold();
    SyncProgressNotify notify(*this, context.resumeStore, uploadUri, threshold);
    // The token is asked for by local path and digest of the encoded bytes, the same pair
    // resumeTokenKnown stores it under, which is why the content must be encoded first.
    if (size.load() >= threshold && context.resumeStore) {
        std::string token = context.resumeStore->getResumeToken(localPath, sisHash);
        if (!token.empty())
            uploadUri = Ostrel::URI(token);
    }
    state = RUNNING;
    if (uploadUri.isDefined())
        resumed = true;
    bool patch = versionKind.load() == 1;
    OSTREL_LOG_VERBOSE(g_log) << "starting " << (patch ? "patch " : "fullfile ") << " put("
                              << remotePath << ")" << " [" << (patch ? "P" : "B") << "Z]"
                              << " size:" << size.load() << " encoded: " << encodedSize.load();
    std::int64_t when = 0;
    // This is the plaintext size, not the encoded one, and it is read after preparation because
    // that may have corrected it.
    std::uint64_t finalSize = size.load() < 0 ? 0 : static_cast<std::uint64_t>(size.load());
    context.storageClient->putPatchFormat(remotePath, content, finalSize, !patch, metadata,
                                          previousObjectId, uploadUri, &when, nullptr, &notify);
    stime = when;
    OSTREL_LOG_VERBOSE(g_log) << "finished put(" << remotePath << "); stime = " << when;
    content->close(Ostrel::Stream::BOTH);
    // The server already has the file, so a cancel that arrived this late is dropped and the job
    // completes.
    if (cancelRequest.load() != CANCEL_NONE) {
        OSTREL_LOG_VERBOSE(g_log) << "It was too late to cancel upload for " << remotePath;
        cancelRequest = CANCEL_NONE;
    }
    httpStatus = 200;
    state = COMPLETE;
}

// Lets a waiting job absorb a newer one of the same kind. On a mismatch it returns false and
// changes nothing; two deletions merge without taking any values over.
bool SendJob::mergeFrom(const SendJob &newer)
{
    if (isDirectory != newer.isDirectory || isDeletion() != newer.isDeletion())
        return false;
    if (!isDeletion()) {
        size = newer.size.load();
        mtime = newer.mtime.load();
    }
    return true;
}

// Accepts the count as either integer type. A missing entry or another type counts as 0, which
// chooseRebase reads as no patches so far.
int SendJob::getPatchCount() const
{
    auto it = metadata.find("patchcount");
    if (it == metadata.end())
        return 0;
    if (const std::int32_t *n = boost::get<std::int32_t>(&it->second))
        return *n;
    if (const std::uint64_t *n = boost::get<std::uint64_t>(&it->second))
        return static_cast<int>(*n);
    return 0;
}

void SendJob::setPatchCount(int count) { metadata["patchcount"] = static_cast<std::int32_t>(count); }

void SendJob::setParentStime(std::int64_t value)
{
    metadata["zosync.parent_stime"] = static_cast<std::uint64_t>(value);
}

void SendJob::clearParentStime() { metadata.erase("zosync.parent_stime"); }

// Returns the value in the form setPlaintextHash stored it, not the raw SHA-1, and an empty string
// when it is absent or not text.
std::string SendJob::getPlaintextHash() const
{
    auto it = metadata.find("en2_pt_sha1");
    if (it == metadata.end())
        return std::string();
    if (const std::string *text = boost::get<std::string>(&it->second))
        return *text;
    return std::string();
}

SyncProgressNotify::SyncProgressNotify(SendJob &job, boost::shared_ptr<ResumeData> resumeStore,
                                       Ostrel::URI &uploadUri, std::int64_t resumeThreshold)
    : m_job(job), m_resumeStore(resumeStore), m_uploadUri(uploadUri),
      m_resumeThreshold(resumeThreshold)
{}

void SyncProgressNotify::resumeTokenKnown(const Ostrel::URI &uri)
{
    // Small uploads are not worth resuming: nothing is stored and the URI is not recorded, so
    // performJob has no token to remove on their account.
    if (m_job.size.load() <= m_resumeThreshold)
        return;
    m_uploadUri = uri;
    if (m_resumeStore)
        m_resumeStore->putResumeToken(m_job.localPath, m_job.sisHash, uri.toString());
}

void SyncProgressNotify::uploadStarted(std::uint64_t offset)
{
    // A resumed upload starts its progress at the offset already on the server, while bytesMoved
    // counts only what this attempt sends.
    m_job.progress = offset;
    m_job.bytesMoved = 0;
    m_job.startTime = static_cast<std::int64_t>(TransferJob::now());
    NotificationCenter::instance().postChange(Notification::FILE_UPLOAD_STARTED, m_job.localPath,
                                              0);
}

void SyncProgressNotify::sendProgress(std::uint64_t bytes)
{
    m_job.progress += bytes;
    m_job.bytesMoved += bytes;
    // Stops the upload only while encoded bytes remain. With 1000 encoded bytes, a cancel seen at
    // 950 throws, but at 1000 the request is left to finish and sendFile clears the cancel.
    if (m_job.cancelRequest.load() == TransferJob::CANCEL_TRANSFER_REQUESTED &&
        m_job.progress.load() < m_job.encodedSize.load())
        OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
}

void SyncProgressNotify::uploadFailed()
{
    // bytesMoved is kept, so the flags still show that data was transferred.
    m_job.progress = 0;
    m_job.endTime = static_cast<std::int64_t>(TransferJob::now());
}

void SyncProgressNotify::uploadFinished()
{
    m_job.endTime = static_cast<std::int64_t>(TransferJob::now());
    std::uint64_t encoded = m_job.encodedSize.load();
    std::int64_t plain = m_job.size.load();
    // Progress ends at the encoded size, the unit sendProgress counts in; if that is 0 the
    // plaintext size stands in, with a negative size taken as 0.
    m_job.progress = encoded > 0 ? encoded : (plain < 0 ? 0 : static_cast<std::uint64_t>(plain));
}

}  // namespace Sync
