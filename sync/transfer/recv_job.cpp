// The receive job: fetches one version into a temporary file of the download cache (by object id
// for a patch, else by path), continues a recorded partial download, decodes the container form
// into plaintext, checks the plaintext SHA-1 and moves the file into place.
//
// A small container (its length known from the answer and below "patch.minfilesize") is held in
// memory until it is decoded instead of in a file of the download cache: a file made and removed
// for each small download costs more than the download itself.
//
// What is placed is always whole: a resumed download continues only from a partial file of the
// same server version made with the same key, and only when the service answers the ranged request
// with exactly the part asked for (anything else starts the download over); a patch is applied only
// to a base whose digest is the recorded one; the plaintext SHA-1 is checked before the file moves.
#include "sync/transfer/recv_job.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "kelvane/namedobject.h"
#include "kelvane/objectversion.h"
#include "kelvane/pallox/wire_format.h"
#include "kelvane/vbi/patch_helper.h"
#include "kelvane/vbi/rebase.h"
#include "kelvane/vbi/segment.h"
#include "kelvane/vbi/signature.h"
#include "ostrel/buffer.h"
#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "ostrel/streams/file.h"
#include "ostrel/streams/filter.h"
#include "ostrel/streams/hash.h"
#include "ostrel/streams/http.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/null.h"
#include "ostrel/streams/temp.h"
#include "ostrel/streams/transfer.h"
#include "sync/services/credentials.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/db/snapshot.h"
#include "sync/services/file_metadata.h"
#include "sync/services/fs_utils.h"
#include "sync/services/notifications.h"
#include "sync/transfer/in_order_sha1.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:transfer_job");

// Read by checkPlaintextDigest. When it is off, a differing digest is accepted; the digest is
// still computed, because a job without an expected one adopts it.
Ostrel::ConfigVar<bool>::ptr g_verifyPlaintextHash = Ostrel::Config::lookup<bool>(
    "zosync.verifyplaintexthash", true, "Verify hash of downloaded+decrypted plaintext");

// Set by the first failure to make the cache folder and not cleared afterwards, so the error is
// logged and posted once per process however many jobs meet it.
std::atomic<bool> g_cacheFailureReported(false);

// Raised in both constructors and lowered in the destructor, so copies made by clone count as
// well.
std::atomic<std::int64_t> g_liveJobs(0);

// The metadata a receive job reads: the object credential of a download by object id, the
// originator, parent version and patch count that the placed file's row records, and the
// attributes placement applies.
bool keptMetadata(const std::string &key)
{
    // createRecvJob drops every other metadata name. Code that wants to read a further name from a
    // job must add it here first, or it finds nothing.
    static const char *const kept[] = {
        "kelvane.objectCredential",   "zosync.hosts",           "zosync.parent_stime",
        "patchcount",                 "filesystem.archive",     "filesystem.hidden",
        "filesystem.not_content_indexed", "filesystem.read_only", "filesystem.system",
        "filesystem.temporary"};
    for (const char *name : kept)
        if (key == name)
            return true;
    return false;
}

// "patch.minfilesize" belongs to the patch helper, which registers it.
std::uint64_t minFileSize()
{
    // The cast gives null when the variable is not registered yet or has another type, and the
    // fixed default then applies. The same threshold decides which containers stay in memory,
    // which files are digested while written and which get a signature, so these choices move
    // together.
    auto var = boost::dynamic_pointer_cast<Ostrel::ConfigVar<std::uint64_t>>(
        Ostrel::Config::lookup("patch.minfilesize"));
    return var ? var->value() : 262144;
}

bool stopping(const PerformRecvContext &context)
{
    // A context without the callback counts as not stopping. This is the stop of the whole queue,
    // apart from cancelRequest, which concerns one job; cleanupResumeData treats the two
    // differently.
    return context.isCancelled && context.isCancelled();
}

// Removes a file; a missing file counts as removed.
bool removeQuietly(const std::string &path)
{
    // The empty path is tested first so that unlink is not called for it, and errno is read
    // straight after the failed unlink, before another call can change it.
    return path.empty() || ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::string hex(const std::string &bytes) { return Ostrel::hexstringFromData(bytes); }

bool hasCoding(const Ostrel::HTTP::Response &response, const char *coding)
{
    // HTTP coding names are compared without regard to case, as the protocol defines them.
    for (const std::string &c : response.entity.contentEncoding)
        if (strcasecmp(c.c_str(), coding) == 0)
            return true;
    return false;
}

// Every block written to the temporary file passes here: progress, the start notification and
// the transfer-cancel request.
class RestoreProgressStream : public Ostrel::FilterStream
{
public:
    // The job and the context are held by reference, so the stream must stay within the performJob
    // call that makes it.
    RestoreProgressStream(Ostrel::Stream::ptr file, RecvJob &job, Ostrel::Stream::ptr source,
                          const PerformRecvContext &context)
        : Ostrel::FilterStream(file, false), m_job(job), m_source(source), m_context(context)
    {}

    using Ostrel::FilterStream::write;
    // The order matters: the progress callback sees the block before it is counted, and a cancel
    // is noticed before the write, so the block in hand is dropped instead of stored.
    size_t write(const void *buffer, size_t length) override
    {
        if (m_context.onProgress)
            m_context.onProgress(m_job, buffer, length);
        if (m_job.cancelRequest.load() == TransferJob::CANCEL_TRANSFER_REQUESTED) {
            m_source->cancelRead();
            OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
        }
        // A bytesMoved of 0 marks the first block. A continued download passes here too, because
        // performJob puts its offset into progress and leaves bytesMoved alone.
        if (m_job.bytesMoved.load() == 0) {
            m_job.startTime = static_cast<std::int64_t>(TransferJob::now());
            NotificationCenter::instance().postChange(Notification::FILE_DOWNLOAD_STARTED,
                                                      m_job.localPath, 0);
        }
        size_t written = parent()->write(buffer, length);
        // The file may take less than was offered, so the counters grow by what was written.
        // Continuing at 1000 and writing 200 bytes gives a progress of 1200, while bytesMoved
        // grows by 200.
        m_job.progress += written;
        m_job.bytesMoved += written;
        return written;
    }
    // Copies the readable part into one block and sends it through the overload above, so that
    // buffered writes meet the same cancel check and counters. The loop offers the rest again
    // after a short write.
    size_t write(const Ostrel::Buffer &buffer, size_t length) override
    {
        std::string bytes(std::min(length, buffer.readableSize()), '\0');
        buffer.copyToMemory(&bytes[0], bytes.size());
        size_t done = 0;
        while (done < bytes.size())
            done += write(bytes.data() + done, bytes.size() - done);
        return done;
    }

private:
    RecvJob &m_job;
    Ostrel::Stream::ptr m_source;
    const PerformRecvContext &m_context;
};

// The bracketed pair comes from the version: versionKind 1 with format 2 logs [PZ], and other
// values of both log [BL].
void logFinished(RecvJob &job, bool resumed, bool patch)
{
    OSTREL_LOG_VERBOSE(g_log) << "finished " << (resumed ? "resumed " : "")
                              << (patch ? "patch " : "fullfile ") << "get(" << job.remotePath
                              << ", ver: " << job.stime.load() << " ["
                              << (job.versionKind.load() == 1 ? "P" : "B")
                              << (job.format.load() == 2 ? "Z" : "L")
                              << "], transfersize:" << job.bytesMoved.load()
                              << ", method:" << job.method.load() << ", " << job.tempPath << ")";
}

// Runs the queue's callback and keeps its exceptions in. An abort turns even a finished job into
// ABORTED; other exceptions are logged and leave the state as it is. The job must be owned by a
// shared_ptr for shared_from_this to work.
void callCompletion(RecvJob &job, const PerformRecvContext &context)
{
    if (!context.onRecvComplete)
        return;
    try {
        context.onRecvComplete(job.shared_from_this());
    } catch (const Ostrel::OperationAbortedException &) {
        OSTREL_LOG_VERBOSE(g_log) << "Aborted download of " << job.remotePath
                                  << " after download completed, but before receiveComplete "
                                     "callback was finished executing";
        job.state = TransferJob::ABORTED;
    } catch (...) {
        OSTREL_LOG_WARNING(g_log) << "Unexpected exception when completing download "
                                  << boost::current_exception_diagnostic_information();
    }
}

// Decides what becomes of the temporary file and the resume record, from the state as the
// completion callback left it, so it has to run after callCompletion. The flag tracked says that a
// record belongs to this attempt, either written by it or continued. A COMPLETE job keeps both
// file and record, so a restart before placement need not download again.
int cleanupResumeData(RecvJob &job, const PerformRecvContext &context, bool tracked)
{
    try {
        TransferJob::State s = job.state.load();
        if (tracked) {
            if (s == TransferJob::ABORTED && stopping(context)) {
                // Kept with its record: the download goes on after the next start.
                job.tempPath.clear();
            } else if (s == TransferJob::ABORTED) {
                job.deleteTempFile();
                context.resumeStore->removePartialDownload(job.remotePath);
            } else if (s == TransferJob::RECORDED) {
                // The callback has dealt with the result, so the record has no further use; the
                // file is left alone here.
                context.resumeStore->removePartialDownload(job.remotePath);
            } else if (s == TransferJob::FAILED && job.tempPath.empty()) {
                // A failure that left no file has nothing to continue. With a path still set, file
                // and record both stay for the next attempt.
                context.resumeStore->removePartialDownload(job.remotePath);
            }
        } else if (s != TransferJob::RECORDED && s != TransferJob::COMPLETE) {
            // Without a record no later attempt could find the file, so it goes unless the job
            // finished.
            job.deleteTempFile();
        }
    } catch (...) {
        OSTREL_LOG_WARNING(g_log) << "Unexpected exception when cleaning resume data "
                                  << boost::current_exception_diagnostic_information();
    }
    return 0;
}

// A recorded partial download that may be continued, opened at its end.
struct Partial
{
    // Null when nothing can be continued and the download has to start at the first byte.
    Ostrel::FileStream::ptr file;
    // The whole body had arrived before, so no request is needed.
    bool complete = false;
};

// Looks up the record for the remote path and returns an open file only when version, key and file
// all fit. A misfit deletes file and record. A missing file leaves the record, which performJob
// then overwrites under the same path when it starts afresh.
Partial findPartialDownload(RecvJob &job, const PerformRecvContext &context,
                            const std::string &fingerprint)
{
    Partial found;
    ResumeData::PartialDownload record;
    if (!context.resumeStore->getPartialDownload(job.remotePath, record))
        return found;
    // Both must match, since bytes of another version or key cannot be joined to the rest. A
    // record with stime 100 is of no use to a job with stime 120, even when the key is the same.
    if (record.stime != job.stime.load() || record.keyFingerprint != fingerprint) {
        if (record.stime != job.stime.load()) {
            OSTREL_LOG_VERBOSE(g_log) << "remote file has changed since incomplete download: "
                                      << job.remotePath << "; removing tempfile "
                                      << record.localPath;
        } else {
            OSTREL_LOG_VERBOSE(g_log) << "encryption key has changed since incomplete download: "
                                      << job.remotePath << "; removing tempfile "
                                      << record.localPath;
        }
        removeQuietly(record.localPath);
        context.resumeStore->removePartialDownload(job.remotePath);
        return found;
    }
    if (!exists(record.localPath)) {
        OSTREL_LOG_VERBOSE(g_log) << "missing partial download " << record.localPath
                                  << " for file " << job.remotePath << "; redownloading";
        return found;
    }
    // Set before the file is opened, so that the cleanup knows the path when opening throws.
    job.tempPath = record.localPath;
    found.file.reset(new Ostrel::FileStream(record.localPath, Ostrel::FileStream::READWRITE,
                                            Ostrel::FileStream::OPEN_EXISTING));
    std::int64_t at = found.file->seek(0, Ostrel::Stream::END);
    OSTREL_LOG_VERBOSE(g_log) << "resuming to " << record.localPath << " at offset " << at;
    found.complete = record.downloadComplete;
    return found;
}

// Finishes a job whose body was stored by an earlier attempt, without asking the service. It sets
// what a download would have set, with bytesMoved at 0 because nothing was moved now. It runs the
// callback and the cleanup itself, since performJob returns its result directly and skips its own
// tail.
int completeFromPartial(RecvJob &job, const PerformRecvContext &context, std::uint64_t size)
{
    job.endTime = static_cast<std::int64_t>(TransferJob::now());
    job.progress = size;
    job.bytesMoved = 0;
    logFinished(job, true, false);
    job.httpStatus = 200;
    job.state = TransferJob::COMPLETE;
    callCompletion(job, context);
    return cleanupResumeData(job, context, true);
}

}  // namespace

RecvJob::RecvJob() : method(METHOD_PATCH), decoded(false) { ++g_liveJobs; }

// Written out by hand because the atomic members cannot be copied and have to be loaded. A new
// field must be added here or clones lose it. The body stream, its mutex and the written digest
// stay behind, so cancelling a copy cannot end the read of the job it came from.
RecvJob::RecvJob(const RecvJob &other)
    : TransferJob(other), boost::enable_shared_from_this<RecvJob>(), mtime(other.mtime),
      ctime(other.ctime), metadata(other.metadata), method(other.method.load()),
      patchSize(other.patchSize), objectId(other.objectId), plaintextSha1(other.plaintextSha1),
      tempPath(other.tempPath), container(other.container), decoded(other.decoded.load()),
      baseSha1(other.baseSha1)
{
    ++g_liveJobs;
}

RecvJob::~RecvJob() { --g_liveJobs; }

void RecvJob::cancelTransfer()
{
    // The flag is set before the lock is taken, and performJob publishes the body before it tests
    // the flag. Whichever side comes first, either the body is found here and its read ended, or
    // performJob sees the flag and throws.
    cancelRequest = CANCEL_TRANSFER_REQUESTED;
    // Held during cancelRead as well, so that performJob cannot let go of the body between the
    // test and the call.
    std::lock_guard<std::mutex> lock(m_bodyMutex);
    if (m_body)
        m_body->cancelRead();
}

std::int64_t RecvJob::liveCount() { return g_liveJobs.load(); }

bool RecvJob::isPackable() const
{
    // True for a job that has not been started, failed or changed. pack writes none of these
    // fields, so a job with another value in one of them would lose it on the way through unpack.
    return state.load() == NONE && errorCode.load() == 0 && httpStatus.load() == 0 &&
           serverCode.load() == 0 && cancelRequest.load() == CANCEL_NONE &&
           retryCount.load() == 0 && retryTime.load() == NO_RETRY && !resubmitted.load() &&
           flags.load() == 0 && !resumed.load() && progress.load() == 0 &&
           bytesMoved.load() == 0 && startTime.load() == 0 && endTime.load() == 0 &&
           !isDirectory && !decoded.load() && tempPath.empty() && !container && !getSignature();
}

namespace {

// The packed form: fixed-width numbers in host order (it never leaves the process) and texts as
// a length and the bytes.
const char kPackedMagic[4] = {'R', 'J', 'P', '1'};

void putNumber(std::string &out, std::uint64_t value)
{
    // Each number takes 8 bytes whatever its type, so a text of two characters takes 10: its
    // length, then the characters.
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

void putText(std::string &out, const std::string &text)
{
    putNumber(out, text.size());
    out.append(text);
}

// Reads the packed form from the front. The first read beyond the end clears ok, and from then on
// reads give 0 or an empty text, so unpack can read a run of fields and test once. The string is
// held by reference and must outlive the reader.
struct PackedReader
{
    const std::string &in;
    std::size_t at = 0;
    bool ok = true;

    std::uint64_t number()
    {
        std::uint64_t value = 0;
        // at moves only after a successful check, so it cannot pass the end and the subtraction
        // cannot wrap.
        if (!ok || in.size() - at < sizeof value) {
            ok = false;
            return 0;
        }
        std::memcpy(&value, in.data() + at, sizeof value);
        at += sizeof value;
        return value;
    }
    std::string text()
    {
        const std::uint64_t length = number();
        // The length is compared with what is left and not added to at, where a huge value could
        // overflow and seem to fit.
        if (!ok || in.size() - at < length) {
            ok = false;
            return std::string();
        }
        std::string out = in.substr(at, static_cast<std::size_t>(length));
        at += static_cast<std::size_t>(length);
        return out;
    }
};

}  // namespace

// Writes the fields that unpack reads, in the same order. The form has no field names, so a change
// to the order or number of fields must be made in both. State and counters are left out, which is
// why isPackable has to hold first.
std::string RecvJob::pack() const
{
    std::string out(kPackedMagic, sizeof kPackedMagic);
    putText(out, remotePath);
    putText(out, localPath);
    putText(out, objectId);
    putText(out, plaintextSha1);
    putText(out, baseSha1);
    // An unknown size of -1 is stored as 2^64 - 1, and the cast in unpack brings -1 back.
    putNumber(out, static_cast<std::uint64_t>(size.load()));
    putNumber(out, static_cast<std::uint64_t>(patchSize));
    putNumber(out, static_cast<std::uint64_t>(stime.load()));
    putNumber(out, static_cast<std::uint64_t>(mtime));
    putNumber(out, static_cast<std::uint64_t>(ctime));
    putNumber(out, versionKind.load());
    putNumber(out, format.load());
    putNumber(out, static_cast<std::uint32_t>(method.load()));
    putNumber(out, metadata.size());
    for (const auto &entry : metadata) {
        putText(out, entry.first);
        putText(out, entry.second);
    }
    return out;
}

// Rebuilds a job from pack's bytes, or returns null when the mark at the front is wrong, a field
// is cut short, the entry count is impossible or bytes are left over. A partly filled job is not
// handed out.
RecvJob::ptr RecvJob::unpack(const std::string &packed)
{
    if (packed.size() < sizeof kPackedMagic ||
        packed.compare(0, sizeof kPackedMagic, kPackedMagic, sizeof kPackedMagic) != 0)
        return ptr();
    PackedReader in{packed, sizeof kPackedMagic};
    ptr job(new RecvJob());
    job->remotePath = in.text();
    job->localPath = in.text();
    job->objectId = in.text();
    job->plaintextSha1 = in.text();
    job->baseSha1 = in.text();
    job->size = static_cast<std::int64_t>(in.number());
    job->patchSize = static_cast<std::int64_t>(in.number());
    job->stime = static_cast<std::int64_t>(in.number());
    job->mtime = static_cast<std::int64_t>(in.number());
    job->ctime = static_cast<std::int64_t>(in.number());
    job->versionKind = static_cast<std::uint32_t>(in.number());
    job->format = static_cast<std::uint32_t>(in.number());
    job->method = static_cast<std::int32_t>(in.number());
    // Each entry takes at least its two lengths: a count beyond what the bytes can hold is bad.
    const std::uint64_t entries = in.number();
    // With 40 bytes left at most two entries fit, so a count of 3 is refused before the loop
    // starts. A failed read of an earlier field is caught here too.
    if (!in.ok || entries > (packed.size() - in.at) / 16)
        return ptr();
    for (std::uint64_t i = 0; i < entries && in.ok; ++i) {
        std::string key = in.text();
        std::string value = in.text();
        job->metadata.emplace(std::move(key), std::move(value));
    }
    // The reader must stop exactly at the end; leftover bytes mean that the layout was not the
    // expected one.
    if (!in.ok || in.at != packed.size())
        return ptr();
    return job;
}

// Adds this job's bits to those of the base class and stores the result in flags. A decoded job of
// versionKind 1 without an error, and not aborted, gains 0x5000000008. Since 0x8 or 0x4 is set in
// either case, the stored flags are not 0 after this call and isPackable turns false.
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

// Status 500 and 503 wait by the server-error delay. Everything else, including a failure with no
// HTTP answer, waits by the transfer delay. The retry factor scales both.
void RecvJob::scheduleRetry()
{
    std::int32_t http = httpStatus.load();
    if (http == 500 || http == 503)
        retryIn(scaledDelay(retryFactor(), TransferSettings::iseRetryDelay()));
    else
        retryIn(scaledDelay(retryFactor(), TransferSettings::transferRetryDelay()));
}

// Most errors wait for their time alone. NO_LOCAL_SPACE ignores the time and waits for space, so
// it can go as soon as space is freed. A failed replace or create needs both its time and the
// space.
bool RecvJob::isReadyToRetry(std::uint64_t now)
{
    std::int32_t error = errorCode.load();
    bool due = retryTime.load() <= now;
    if (error != TransferErrors::NO_LOCAL_SPACE && error != TransferErrors::REPLACE_FAILED &&
        error != TransferErrors::CREATE_FAILED)
        return due;
    if (error != TransferErrors::NO_LOCAL_SPACE && !due)
        return false;
    std::int64_t needed = size.load();
    // An unknown size counts as 0, so one free byte is enough. Otherwise the free space must
    // exceed the size: 5000 bytes need at least 5001 free.
    std::uint64_t wanted = needed < 0 ? 0 : static_cast<std::uint64_t>(needed);
    // The space is measured where the file will be placed, in the nearest folder that exists
    // already.
    return LocalDrive::instance().freeSpace(downloadSpaceFolder(localPath)) > wanted;
}

// Makes the job for another attempt and leaves this one unchanged. The copy is reset before it is
// scheduled, so the new retry time is what remains; with keepSchedule the retry time stays as
// reset leaves it.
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
    // A patch job with patchSize 300 and size 9000 counts 300, and any other method counts 9000.
    return bytes < 0 ? 0 : static_cast<std::uint64_t>(bytes);
}


// Makes the folder for this user alone. A failure does not throw: the caller meets it when it
// creates its file there.
void ensureDownloadCache(const std::string &path)
{
    if (mkdir_p(path, 0700) || isDirectory(path))
        return;
    // The exchange lets one thread through, even when several jobs fail together.
    if (!g_cacheFailureReported.exchange(true)) {
        OSTREL_LOG_ERROR(g_log) << "Failed to create download cache path " << path;
        NotificationCenter::instance().postChange(Notification::CLIENT_ERROR_FATAL, path, 100);
    }
}

// Turns a listed version into a job that has not started. With an empty expectedSha1 the digest
// cannot be compared later, and checkPlaintextDigest takes over the computed one.
RecvJob::ptr RecvJob::createRecvJob(const Kelvane::ObjectVersion &version,
                                    const std::string &localPath, const std::string &remotePath,
                                    std::int32_t method, const std::string &expectedSha1)
{
    ptr job(new RecvJob());
    job->localPath = localPath;
    job->remotePath = remotePath;
    job->method = method;
    job->plaintextSha1 = expectedSha1;
    job->stime = version.stime;
    // A size the listing did not give is all ones in the version and -1 in the job, which the
    // signed comparisons elsewhere treat as unknown.
    job->size = version.size == ~0ull ? -1 : static_cast<std::int64_t>(version.size);
    job->patchSize = version.patchSize == ~0ull ? -1 : static_cast<std::int64_t>(version.patchSize);
    job->versionKind = static_cast<std::uint32_t>(version.type);
    job->format = static_cast<std::uint32_t>(version.format);
    job->mtime = version.mtime;
    job->ctime = version.ctime;
    job->objectId = objectIdOf(version);
    for (const auto &entry : version.metadata)
        if (keptMetadata(entry.first))
            job->metadata.insert(entry);
    return job;
}

std::int64_t RecvJob::getParentStime() const
{
    auto it = metadata.find("zosync.parent_stime");
    if (it == metadata.end())
        return -1;
    // Text without a leading number gives -1, like a missing entry. The end pointer tells it from
    // a real 0, and trailing text is ignored, so "12x" gives 12.
    char *end = nullptr;
    long long value = std::strtoll(it->second.c_str(), &end, 10);
    return end == it->second.c_str() ? -1 : value;
}

int RecvJob::getPatchCount() const
{
    auto it = metadata.find("patchcount");
    // Text that is not a number gives 0, the same as no entry.
    return it == metadata.end() ? 0 : std::atoi(it->second.c_str());
}

std::string RecvJob::getHosts() const
{
    auto it = metadata.find("zosync.hosts");
    return it == metadata.end() ? std::string() : it->second;
}

// Returns true when the object needs no download, in which case the completion has already been
// called. An unknown size of -1 is not taken for empty and goes the normal way.
bool RecvJob::handleEmptyObject(const CompletionCallback &completion)
{
    // Only an object whose listed size is 0: a "filesystem.size" of 0 beside a non-zero size
    // would otherwise replace real content with an empty file.
    if (size.load() != 0)
        return false;
    tempPath = getTempFilePath("zerobyte");
    // CACHED sends complete past the decoding, as there is no container to decode.
    state = CACHED;
    if (completion)
        completion(shared_from_this());
    return true;
}

// Runs one attempt: finds a partial file, opens the request, checks the answer, chooses where the
// body goes, records it if it may be continued, and pumps the body. Failures inside the try become
// state, errorCode and httpStatus, and then the callback and the cleanup run in that order. The
// result is 0 in each case, so callers must look at the state.
int RecvJob::performJob(const PerformRecvContext &context)
{
    httpStatus = 0;
    resumed = false;
    // Needs both the version's kind and the method. Patches are neither continued nor recorded.
    bool patch = versionKind.load() == 1 && method.load() == METHOD_PATCH;
    // Set once this attempt has written a resume record; resumed means that it took up an earlier
    // one. Either makes the cleanup look after the record.
    bool tracked = false;
    std::string fingerprint;
    const Credentials *credentials =
        context.storageClient ? context.storageClient->credentials() : nullptr;
    // Stored in the record and compared by findPartialDownload, so a key changed between two
    // attempts is noticed.
    if (credentials)
        fingerprint = credentials->keyFingerprint();
    try {
        // The space was found missing before the job ran. Throwing here sends it through the same
        // handlers and callback as a failure during the transfer, without a request.
        if (errorCode.load() == TransferErrors::NO_LOCAL_SPACE)
            OSTREL_THROW_EXCEPTION(Ostrel::OutOfDiskSpaceException());
        // Any kind of cancel stops the job before it starts; once the body is being read, the sink
        // reacts to CANCEL_TRANSFER_REQUESTED alone.
        if (cancelRequest.load() != CANCEL_NONE)
            OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
        state = SCHEDULED;

        Ostrel::FileStream::ptr partialFile;
        if (context.resumeStore && !patch &&
            size.load() >= TransferSettings::resumePersistThreshold()) {
            Partial partial = findPartialDownload(*this, context, fingerprint);
            if (partial.file) {
                resumed = true;
                if (partial.complete) {
                    // The size is taken before the file is closed; completeFromPartial reports it
                    // as the progress.
                    std::uint64_t at = static_cast<std::uint64_t>(partial.file->size());
                    partial.file->close();
                    return completeFromPartial(*this, context, at);
                }
                partialFile = partial.file;
            }
        }
        if (objectId.empty())
            throw std::invalid_argument("Missing objectid");
        OSTREL_LOG_DEBUG(g_log) << "starting get(" << remotePath << ", " << stime.load()
                                << ") Method: " << method.load() << " Dest: " << tempPath;

        // Reads the method at each call and returns a new request, so it can be called again when
        // a continued download has to start over. METHOD_PATCH asks by object id and needs the
        // stored credential; the other two ask by path and stime.
        auto open = [&]() -> Ostrel::HTTPStream::ptr {
            switch (method.load()) {
            case METHOD_CONTAINER:
                return context.storageClient->openNamedObjectPatch(remotePath, stime.load());
            case METHOD_PLAINTEXT:
                return context.storageClient->openNamedObject(remotePath, stime.load());
            default: {
                auto credential = metadata.find("kelvane.objectCredential");
                if (credential == metadata.end())
                    throw std::invalid_argument(
                        "Missing required credential for requesting by object id");
                return context.storageClient->objectRequest(objectId, credential->second,
                                                            "x-pallox");
            }
            }
        };
        Ostrel::HTTPStream::ptr source = open();
        // An empty partial file gives 0 and takes the normal path with a whole request. The seek
        // also leaves the file at its end, where new bytes have to be appended.
        std::int64_t offset = partialFile ? partialFile->seek(0, Ostrel::Stream::END) : 0;
        if (offset > 0) {
            // The position has to be set before the request starts, because it becomes the
            // requested range.
            source->seek(offset);
            progress = static_cast<std::uint64_t>(offset);
            bool partAsked = false;
            try {
                source->start(~0ull);
                // 206 is the status for a partial answer. A 200 would carry the whole body, which
                // must not be appended to the bytes already there.
                partAsked = source->response().status.status == 206;
            } catch (const Ostrel::HTTP::InvalidResponseException &) {
                // A part other than the one asked for: start over below.
            }
            if (!partAsked) {
                OSTREL_LOG_VERBOSE(g_log) << "resume of " << remotePath << " at offset " << offset
                                          << " was not answered with that part; downloading "
                                             "from the start";
                // With 4096 bytes on disk and a 200 answer, the file is cut to 0 and a second
                // request fetches everything. The path stays the same and resumed stays true, so
                // the existing record still describes the file and no new one is written.
                source->close();
                partialFile->truncate(0);
                partialFile->seek(0);
                progress = 0;
                source = open();
            }
        }
        source->start(~0ull);
        const Ostrel::HTTP::Response &response = source->response();
        if (method.load() != METHOD_PLAINTEXT && !hasCoding(response, "x-pallox")) {
            OSTREL_LOG_WARNING(g_log)
                << "Request for pallox formatted file did not return expected response "
                << remotePath;
            // The body is taken as plaintext from here on, so complete will check it without
            // decoding. Clearing patch lets a large body be recorded for a resume, and the object
            // id check below now applies to this answer too.
            method = METHOD_PLAINTEXT;
            patch = false;
        }
        // A request by path could be answered with another object, so the header has to name the
        // expected one; a missing header is refused too. A request by object id has already named
        // it.
        if (method.load() != METHOD_PATCH) {
            auto header = response.entity.extension.find("X-Objectid");
            if (header == response.entity.extension.end())
                throw std::invalid_argument("missing X-Objectid response header");
            std::string received = objectIdFromHex(header->second);
            if (received != objectId) {
                OSTREL_LOG_ERROR(g_log) << "Unexpected objectid " << hex(received)
                                        << " does not match requested " << hex(objectId)
                                        << " for " << remotePath;
                throw std::invalid_argument("Mismatch between requested objectid and retrieved");
            }
        }
        // Decides whether to write a resume record: the body is not a patch, is large enough, and
        // has no record yet from an earlier attempt.
        const bool track = context.resumeStore && !patch && !resumed.load() &&
                           size.load() >= TransferSettings::resumePersistThreshold();
        Ostrel::Stream::ptr file = partialFile;
        // A transfer encoding would make contentLength an unreliable bound, so such answers go to
        // a file. Plaintext does too, because complete reads it from tempPath. With the default
        // threshold a container of 262143 bytes stays in memory, with tempPath left empty, and one
        // of 262144 goes to disk.
        if (!file && !track && method.load() != METHOD_PLAINTEXT &&
            response.general.transferEncoding.empty() &&
            response.entity.contentLength < minFileSize()) {
            // Bounded by the answer's length, which the connection holds the body to.
            container.reset(new Ostrel::MemoryStream());
            file = container;
        } else if (!file) {
            ensureDownloadCache(context.downloadCachePath);
            Ostrel::TempStream::ptr temp(
                new Ostrel::TempStream(context.downloadCachePath + "/download", false));
            tempPath = temp->path();
            file = temp;
        }
        // The record is written before the first body byte, so an attempt that ends midway can be
        // continued. tracked follows the write: if storing throws, the cleanup treats the file as
        // having no record and deletes it.
        if (track) {
            ResumeData::PartialDownload record;
            record.stime = stime.load();
            record.localPath = tempPath;
            record.keyFingerprint = fingerprint;
            context.resumeStore->putPartialDownload(remotePath, record);
            tracked = true;
        }
        if (stopping(context))
            OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
        state = RUNNING;
        {
            // Lives in its own block, so the sink is gone and the body let go before the file is
            // closed.
            RestoreProgressStream sink(file, *this, source, context);
            // Reachable by cancelTransfer while the body is read; let go before the answer ends.
            {
                std::lock_guard<std::mutex> lock(m_bodyMutex);
                m_body = source;
            }
            // Releases the body however the block is left, by exception as well, and under the
            // same lock that cancelTransfer takes.
            struct BodyDone
            {
                RecvJob &job;
                ~BodyDone()
                {
                    std::lock_guard<std::mutex> lock(job.m_bodyMutex);
                    job.m_body.reset();
                }
            } bodyDone{*this};
            // A cancel that came before the body could be reached has ended no read.
            if (cancelRequest.load() == CANCEL_TRANSFER_REQUESTED)
                OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
            // The sink sees each block on its way to the file or to memory; an exception from it
            // ends the transfer.
            Ostrel::transferStream(source, sink);
        }
        // Closed before the state becomes COMPLETE, so that an error on closing still reaches the
        // handlers below.
        file->close();
        endTime = static_cast<std::int64_t>(now());
        logFinished(*this, resumed.load(), patch);
        httpStatus = 200;
        state = COMPLETE;
        // From here on a restart finds the whole body and goes through completeFromPartial. A
        // container held in memory has no record to mark.
        if (context.resumeStore && (resumed.load() || tracked))
            context.resumeStore->markDownloadComplete(remotePath);
    } catch (const Ostrel::HTTP::InvalidResponseException &error) {
        int server = 0;
        int http = 0;
        try {
            // Without a request there is no answer to read, so the status stays 0 and the error
            // becomes NETWORK_ERROR.
            if (error.request())
                http = logServerError(error, "Download", remotePath, &server);
        } catch (...) {
            OSTREL_LOG_WARNING(g_log) << "failed to read the server's answer for " << remotePath;
        }
        httpStatus = http;
        serverCode = server;
        // The starting value also covers what the branches leave out: 408 and 502 stay
        // NETWORK_ERROR, while 404 becomes HTTP_CLIENT_ERROR. A 403 gives ACCOUNT_EXPIRED whatever
        // the server code; a code other than 20 is only logged.
        std::int32_t code = TransferErrors::NETWORK_ERROR;
        if (http == 401) {
            code = TransferErrors::UNAUTHORIZED;
        } else if (http == 403) {
            if (server != 20) {
                OSTREL_LOG_WARNING(g_log)
                    << "Unexpected 403 extended error code when downloading: " << server;
            }
            code = TransferErrors::ACCOUNT_EXPIRED;
        } else if (http == 500) {
            code = TransferErrors::SERVER_INTERNAL_ERROR;
        } else if (http == 503) {
            code = TransferErrors::SERVICE_UNAVAILABLE;
        } else if (http >= 400 && http <= 499 && http != 408) {
            code = TransferErrors::HTTP_CLIENT_ERROR;
        }
        errorCode = code;
        state = FAILED;
    } catch (const UnsupportedVandrilVersion &) {
        OSTREL_LOG_WARNING(g_log) << "Failed to download " << remotePath
                                  << ": UnsupportedVandrilVersion";
        state = FAILED;
        errorCode = TransferErrors::NETWORK_ERROR;
        // This status makes scheduleRetry choose the delay for server errors.
        httpStatus = 500;
    } catch (const Ostrel::OperationAbortedException &) {
        OSTREL_LOG_VERBOSE(g_log) << "Aborted download of " << remotePath
                                  << " AbortState: " << cancelRequest.load()
                                  << " Stopping: " << (stopping(context) ? 1 : 0);
        state = ABORTED;
    } catch (const Ostrel::HTTP::PriorRequestFailedException &) {
        // While the queue stops, its requests are expected to break, so this is an abort and not a
        // failure of the download.
        if (stopping(context)) {
            state = ABORTED;
        } else {
            OSTREL_LOG_WARNING(g_log)
                << "failed to download " << remotePath << ": PriorRequestFailedException";
            state = FAILED;
            errorCode = TransferErrors::TRANSFER_FAILED;
        }
    } catch (const Ostrel::OutOfDiskSpaceException &) {
        OSTREL_LOG_ERROR(g_log) << "Out of disk space - cannot download " << remotePath;
        state = FAILED;
        errorCode = TransferErrors::NO_LOCAL_SPACE;
    } catch (const Ostrel::SocketException &error) {
        // As above, a broken connection during a stop is an abort; otherwise socketErrorCode
        // supplies the error.
        if (stopping(context)) {
            OSTREL_LOG_VERBOSE(g_log) << "Aborted download of " << remotePath;
            state = ABORTED;
        } else {
            OSTREL_LOG_WARNING(g_log) << "failed to download " << remotePath << ": "
                                      << boost::core::demangle(typeid(error).name());
            state = FAILED;
            errorCode = socketErrorCode();
        }
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "failed to download " << remotePath << ": "
                                << boost::current_exception_diagnostic_information();
        state = FAILED;
        errorCode = TransferErrors::TRANSFER_FAILED;
    }
    // A read ended by cancelTransfer may surface as any failure of the connection.
    if (stopping(context) ||
        (cancelRequest.load() == CANCEL_TRANSFER_REQUESTED && state.load() == FAILED))
        state = ABORTED;
    // The callback gets the settled state and may still change it, so the cleanup comes second. A
    // stop turns even a finished transfer into ABORTED; if it is tracked, its record is kept,
    // already marked complete, for the next start.
    callCompletion(*this, context);
    if (context.resumeStore)
        return cleanupResumeData(*this, context, resumed.load() || tracked);
    // Without a resume store nothing can continue a failed download: its file goes.
    State s = state.load();
    if (s != COMPLETE && s != RECORDED && s != CACHED)
        deleteTempFile();
    return 0;
}

// Turns a finished or cached job into a checked plaintext file at tempPath, ready for
// moveIntoPlace, and returns true only then. Bad data or a failed read gives false with the error
// in the job. A cancel during decoding leaves as an OperationAbortedException, which the caller
// must expect.
bool RecvJob::complete(const boost::function<bool()> &isCancelled, const Credentials &credentials,
                       const std::string &downloadCachePath, const std::string &basePath)
{
    State s = state.load();
    // Only a finished transfer is decoded: a failed one may keep its partial file for a resume.
    if (s == COMPLETE) {
        bool ok;
        // Plaintext is only checked. A container is decoded first; the digest taken while writing
        // is then used if there is one, and otherwise the file is read back.
        if (method.load() == METHOD_PLAINTEXT)
            ok = verifyTempFile();
        else
            ok = decodeDownload(isCancelled, credentials, downloadCachePath, basePath) &&
                 (m_writtenSha1.empty() ? verifyTempFile() : checkPlaintextDigest(m_writtenSha1));
        if (!ok)
            deleteTempFile();
    } else if (s == CACHED && !getSignature() && size.load() >= 0 &&
               static_cast<std::uint64_t>(size.load()) >= minFileSize()) {
        // A large cached file has no signature yet, and the read that checks its digest also makes
        // one. Smaller cached files are taken as they are.
        if (!verifyTempFile())
            deleteTempFile();
    }
    // Read again, because the steps above may have set FAILED.
    s = state.load();
    if (s == FAILED || s == ABORTED || tempPath.empty())
        return false;
    if (s != COMPLETE && s != CACHED)
        return false;
    // An mtime of 0 means that none is known; the default ptime is not a date, so no time is
    // passed on.
    boost::posix_time::ptime modified = mtime != 0 ? boost::posix_time::from_time_t(mtime)
                                                   : boost::posix_time::ptime();
    // The temporary file is this job's own, made in the private download cache. A creation
    // time cannot be set here (see applyTimestamps).
    applyTimestampsToOwnFile(tempPath, boost::posix_time::ptime(), modified);
    return true;
}

// Rebuilds the plaintext from the container, with the local base for a patch, into a second
// temporary file. On success tempPath moves from the container to that file. On failure both files
// are removed and tempPath is cleared. An abort removes only the output, leaves tempPath as it is
// and rethrows.
bool RecvJob::decodeDownload(const boost::function<bool()> &isCancelled,
                             const Credentials &credentials, const std::string &downloadCachePath,
                             const std::string &basePath)
{
    OSTREL_LOG_TRACE(g_log) << "Decoding download";
    bool patch = method.load() == METHOD_PATCH && versionKind.load() == 1;
    // The patch is applied to the file at the local path unless the caller names another base.
    std::string base = basePath.empty() ? localPath : basePath;
    // Declared outside the try so that the handlers can remove a half-written output; it is still
    // empty if none was made.
    std::string outputPath;
    m_writtenSha1.clear();
    try {
        // The cache folder was there for the download: it is looked at again only when the
        // output cannot be made in it.
        auto makeOutput = [&] {
            return Ostrel::TempStream::ptr(
                new Ostrel::TempStream(downloadCachePath + "/plaintext", false));
        };
        Ostrel::TempStream::ptr output;
        try {
            output = makeOutput();
        } catch (...) {
            ensureDownloadCache(downloadCachePath);
            output = makeOutput();
        }
        outputPath = output->path();
        Ostrel::Stream::ptr baseStream;
        if (patch) {
            baseStream.reset(new Ostrel::FileStream(base, Ostrel::FileStream::READ,
                                                    Ostrel::FileStream::OPEN_EXISTING));
            if (!baseSha1.empty()) {
                // The whole base is read once before decoding. An empty baseSha1 skips this, as
                // there is nothing to compare with. A difference throws and ends as PATCH_FAILED.
                Ostrel::SHA1Stream hashed(baseStream, false);
                Ostrel::transferStream(hashed, Ostrel::NullStream::get());
                if (hashed.digest() != baseSha1)
                    throw std::runtime_error("the local file is not the version the patch "
                                             "was made against");
                // Hashing left the stream at its end, and the patch needs the base from the start.
                baseStream->seek(0);
            }
        }
        if (isCancelled && isCancelled())
            OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
        OSTREL_LOG_VERBOSE(g_log) << "decode(" << tempPath << ", " << (patch ? base : std::string())
                                  << "=> " << outputPath << " for (" << localPath << ")";
        Ostrel::Stream::ptr source = container;
        // The download left the memory stream at its end, so it is rewound; a container on disk is
        // opened afresh.
        if (source)
            source->seek(0);
        else
            source.reset(new Ostrel::FileStream(tempPath, Ostrel::FileStream::READ,
                                                Ostrel::FileStream::OPEN_EXISTING));
        // The output is a fresh file of our own, removed below when the decoding fails: built
        // in place, without a staging copy. A small whole file (no base, no signature to make) is
        // digested as it is written.
        boost::shared_ptr<InOrderSha1Stream> digesting;
        Ostrel::Stream::ptr sink = output;
        // Larger files are left out because verifyPlaintext has to read them again for their
        // signature and digests them in the same pass. An unknown size counts as large here.
        if (!baseStream && size.load() >= 0 &&
            static_cast<std::uint64_t>(size.load()) < minFileSize()) {
            digesting.reset(new InOrderSha1Stream(output));
            sink = digesting;
        }
        // A null base tells the decoder that the container is a whole file.
        Kelvane::VBI::rebaseInto(baseStream, source, sink, outputPath, credentials.chunkKey(),
                                 isCancelled);
        output->close();
        // Comes back empty when the decoder did not write strictly in order, and complete then
        // reads the file back.
        if (digesting)
            m_writtenSha1 = digesting->digest();
        source->close();
        container.reset();
        OSTREL_LOG_TRACE(g_log) << "Finished apply - now extracting plain text hash";
        decoded = true;
        // The container is removed before tempPath changes, while its name is still known. For a
        // container held in memory tempPath is empty and nothing is removed.
        removeQuietly(tempPath);
        tempPath = outputPath;
        return true;
    } catch (const Ostrel::OperationAbortedException &) {
        OSTREL_LOG_ERROR(g_log) << "operation aborted " << remotePath;
        state = ABORTED;
        removeQuietly(outputPath);
        // Leaves before the shared removal at the end of the method, so the container file is
        // still there for the caller.
        throw;
    } catch (const Kelvane::Pallox::BadPatchFormat &error) {
        OSTREL_LOG_ERROR(g_log) << "failed to apply patch to " << localPath << ": "
                                << boost::diagnostic_information(error);
        state = FAILED;
        errorCode = TransferErrors::PATCH_FAILED;
    } catch (const Kelvane::Pallox::MissingKeyException &error) {
        OSTREL_LOG_ERROR(g_log) << "missing encryption key for " << remotePath << ": "
                                << boost::diagnostic_information(error);
        state = FAILED;
        errorCode = TransferErrors::DECRYPT_FAILED;
    } catch (const Kelvane::Pallox::DecryptFailed &error) {
        OSTREL_LOG_ERROR(g_log) << "invalid encryption key for " << remotePath << ": "
                                << boost::diagnostic_information(error);
        state = FAILED;
        errorCode = TransferErrors::DECRYPT_FAILED;
    } catch (const Ostrel::OutOfDiskSpaceException &) {
        OSTREL_LOG_ERROR(g_log) << "out of disk space " << remotePath;
        state = FAILED;
        errorCode = TransferErrors::NO_LOCAL_SPACE;
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "failed to "
                                << (patch ? "apply patch to " : "decode download of ")
                                << localPath << ": "
                                << boost::current_exception_diagnostic_information();
        state = FAILED;
        errorCode = TransferErrors::PATCH_FAILED;
    }
    // Reached by each failure except an abort. With tempPath cleared, complete returns false and a
    // later deleteTempFile finds nothing to do.
    removeQuietly(tempPath);
    removeQuietly(outputPath);
    tempPath.clear();
    container.reset();
    return false;
}

// Checks the file at tempPath. One that cannot be opened or read is reported as a checksum
// mismatch, since its content could not be confirmed.
bool RecvJob::verifyTempFile()
{
    try {
        Ostrel::Stream::ptr file(new Ostrel::FileStream(tempPath, Ostrel::FileStream::READ,
                                                        Ostrel::FileStream::OPEN_EXISTING));
        return verifyPlaintext(file);
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "failed to read " << tempPath << " for " << remotePath << ": "
                                << boost::current_exception_diagnostic_information();
        state = FAILED;
        errorCode = TransferErrors::DOWNLOAD_CHECKSUM_MISMATCH;
        return false;
    }
}

// Reads the plaintext once for two results: the bytes pass through the SHA-1 stream and on to a
// signature stream, or to nothing. With the default threshold a file of 300000 bytes gets a
// signature, while one of 1000 bytes or of unknown size gets only the digest.
bool RecvJob::verifyPlaintext(boost::shared_ptr<Ostrel::Stream> stream)
{
    boost::shared_ptr<Kelvane::Pallox::SignatureStream> signer;
    Ostrel::Stream::ptr sink = Ostrel::NullStream::get_ptr();
    if (size.load() >= 0 && static_cast<std::uint64_t>(size.load()) >= minFileSize()) {
        signer.reset(new Kelvane::Pallox::SignatureStream(Ostrel::NullStream::get_ptr(),
                                                          Kelvane::VBI::SignatureMap::ptr(),
                                                          false));
        // Set before any data flows, because it governs how the signer cuts the chunks; the stream
        // is rewound only afterwards.
        signer->setMaxChunkSize(Kelvane::VBI::PatchHelper::maxChunkSizeFor(stream));
        sink = signer;
    }
    stream->seek(0);
    Ostrel::SHA1Stream hashed(sink, false);
    Ostrel::transferStream(*stream, hashed);
    // The signer has to be closed before signature is called, so that the last chunk is part of
    // it.
    sink->close();
    if (signer)
        setSignature(signer->signature());
    return checkPlaintextDigest(hashed.digest());
}

// Compares with the expected digest. When there is none, the computed one becomes the job's digest
// and the file is accepted. With the check turned off the expected value is kept, even if the file
// differs.
bool RecvJob::checkPlaintextDigest(const std::string &computed)
{
    if (plaintextSha1.empty()) {
        plaintextSha1 = computed;
        return true;
    }
    if (!g_verifyPlaintextHash->value())
        return true;
    if (computed != plaintextSha1) {
        OSTREL_LOG_ERROR(g_log) << "Checksum mismatch on " << remotePath
                                << " download: expected " << hex(plaintextSha1) << "; computed "
                                << hex(computed);
        state = FAILED;
        errorCode = TransferErrors::DOWNLOAD_CHECKSUM_MISMATCH;
        return false;
    }
    OSTREL_LOG_DEBUG(g_log) << "SHA1 check for downloaded file " << remotePath
                            << " ok: " << hex(computed);
    return true;
}

// The last step, to be called after complete has returned true. Parent folders are made only for a
// new file, as a replaced one already has them. On failure the temporary file is deleted, and the
// error tells a failed replace from a failed create.
bool RecvJob::moveIntoPlace(bool replacing, bool soft, bool absent)
{
    std::string::size_type slash = localPath.rfind('/');
    if (!replacing && slash != std::string::npos && slash > 0)
        mkdir_p(localPath.substr(0, slash));
    // The temporary file is private (0600); the placed file gets the mode of the one it replaces,
    // or what a new file of this user gets.
    struct stat st;
    // A file with mode 0640 is replaced by one with 0640. With a mask of 022 a new file gets 0644.
    // A symbolic link at the path is not a regular file to lstat, so the new-file mode applies;
    // absent spares the lookup.
    mode_t mode = !absent && ::lstat(localPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                      ? (st.st_mode & 07777)
                      : (0666 & ~static_cast<mode_t>(fileCreationMask()));
    // The mode is set before the move, so the file does not appear under its final name with
    // private permissions. If chmod fails, nothing is moved.
    bool moved = ::chmod(tempPath.c_str(), mode) == 0 && moveFile(tempPath, localPath, soft);
    if (!moved) {
        deleteTempFile();
        state = FAILED;
        errorCode = replacing ? TransferErrors::REPLACE_FAILED : TransferErrors::CREATE_FAILED;
        return false;
    }
    // The file now belongs to the local path, and the job must not delete it afterwards.
    tempPath.clear();
    return true;
}

// Drops whichever form the download has, in memory or on disk, and may be called again without
// effect. The path is cleared even when the removal fails, so the job does not try again.
void RecvJob::deleteTempFile()
{
    container.reset();
    if (tempPath.empty())
        return;
    if (!removeQuietly(tempPath)) {
        OSTREL_LOG_ERROR(g_log) << "Failed to delete temporary download file " << tempPath;
    }
    tempPath.clear();
}

// Finds the nearest existing folder above the path, so that free space can be asked for before the
// parents are made. For "/home/a/new/b.txt", when "/home/a/new" does not exist, it returns
// "/home/a" if that is a folder. A path with no slash, or with nothing left but the leading one,
// gives the root.
std::string downloadSpaceFolder(const std::string &localPath)
{
    std::string folder = localPath;
    // Bounded by the path's depth: each step drops one component.
    for (;;) {
        std::string::size_type slash = folder.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return "/";
        folder.resize(slash);
        struct stat st;
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return folder;
    }
}

}  // namespace Sync
