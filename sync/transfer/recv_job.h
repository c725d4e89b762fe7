#pragma once
// One download of one version of a server object, and the context its queue (or the console's
// download command) lends it. objectId and plaintextSha1 are raw bytes, the form the snapshot keeps;
// the listing's hexadecimal "kelvane.objectid" is decoded once, by createRecvJob
// (Sync::objectIdOf, kelvane/namedobject.h).
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "sync/transfer/transfer_job.h"

namespace Kelvane {
struct ObjectVersion;
}

namespace Ostrel {
class Stream;
}

namespace Sync {

class Credentials;
class RecvJob;
class ResumeData;
class VandrilClientEx;

// Lent to every RecvJob::performJob: one per receive queue or per download command run.
struct PerformRecvContext
{
    boost::shared_ptr<VandrilClientEx> storageClient;
    // Partial-download records; may be empty (nothing is then recorded or resumed).
    boost::shared_ptr<ResumeData> resumeStore;
    std::string downloadCachePath;
    boost::function<bool()> isCancelled;
    // Called once when the transfer ends, whatever the outcome.
    boost::function<void(const boost::shared_ptr<RecvJob> &)> onRecvComplete;
    // Every block written (the download command's progress display); may be empty.
    boost::function<void(RecvJob &, const void *, std::size_t)> onProgress;
};

class RecvJob : public TransferJob, public boost::enable_shared_from_this<RecvJob>
{
public:
    typedef boost::shared_ptr<RecvJob> ptr;
    typedef boost::function<void(const ptr &)> CompletionCallback;

    enum Method : std::int32_t {
        METHOD_PATCH = 0,      // the patch, requested by object id
        METHOD_CONTAINER = 1,  // the whole version in patch-container form, by path
        METHOD_PLAINTEXT = 2,  // plaintext, by path
    };

    RecvJob();
    RecvJob(const RecvJob &other);
    ~RecvJob() override;

    // Receive jobs alive in this process (the queues' bound on them is measured with it).
    static std::int64_t liveCount();

    // expectedSha1: raw 20 bytes decoded from "en2_pt_sha1" by the caller, or empty.
    static ptr createRecvJob(const Kelvane::ObjectVersion &version, const std::string &localPath,
                             const std::string &remotePath, std::int32_t method,
                             const std::string &expectedSha1);

    std::uint64_t getFlags() override;
    void scheduleRetry() override;
    // A disk-space failure also waits until the volume has room for the file.
    virtual bool isReadyToRetry(std::uint64_t now);
    ptr clone(bool keepSchedule);

    // A job as requestDownload makes it (never started, nothing obtained, no signature) can wait
    // in a queue's backlog as a few hundred bytes instead of as a job: pack() gives those bytes,
    // unpack() the same job again (nullptr for bytes that are not a packed job).
    bool isPackable() const;
    std::string pack() const;
    static ptr unpack(const std::string &packed);

    // An empty object is produced without a request: CACHED, completion called, true. Only when
    // the size is 0.
    bool handleEmptyObject(const CompletionCallback &completion);
    // Fetches the content into tempPath (or, when small, into container); returns the resume clean-up's result (0 without a resume
    // store). Every outcome ends in the job's fields.
    int performJob(const PerformRecvContext &context);
    // Decodes the download into plaintext in tempPath (decrypt, decompress, patch basePath or
    // localPath), checks the plaintext SHA-1 and stamps the times; false with the job's fields set.
    bool complete(const boost::function<bool()> &isCancelled, const Credentials &credentials,
                  const std::string &downloadCachePath, const std::string &basePath);
    bool decodeDownload(const boost::function<bool()> &isCancelled,
                        const Credentials &credentials, const std::string &downloadCachePath,
                        const std::string &basePath);
    // Moves tempPath over localPath (replacing: a file is there; soft: it goes to the Trash;
    // absent: the caller found nothing at localPath just now, so the new file's mode is what a new
    // file of this user gets without looking again).
    bool moveIntoPlace(bool replacing, bool soft, bool absent = false);
    bool verifyTempFile();
    bool verifyPlaintext(boost::shared_ptr<Ostrel::Stream> stream);
    // Stops the transfer at once (any thread): sets cancelRequest to CANCEL_TRANSFER_REQUESTED
    // and ends the read of the answer that performJob is waiting on, a stalled one too; the
    // job then ends ABORTED. A job not transferring yet stops when it would start.
    void cancelTransfer();
    void deleteTempFile();

    std::string getObjectId() const { return objectId; }
    std::int64_t getParentStime() const;  // -1 when absent
    int getPatchCount() const;            // 0 when absent
    std::string getHosts() const;         // empty when absent

    // The bytes this download moves: the patch size for a patch, else the size.
    std::uint64_t transferSize() const;

    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
    // What the download and its placement read of the version's metadata: the object credential,
    // the originator, the parent version, the patch count and the file attributes. The rest of
    // the version's map (often most of it) is not kept: a job may wait long among many others.
    std::map<std::string, std::string> metadata;
    std::atomic<std::int32_t> method;
    std::int64_t patchSize = 0;
    std::string objectId;       // raw bytes
    std::string plaintextSha1;  // raw 20 bytes, or empty
    std::string tempPath;
    // A small download's container, held in memory from the transfer until it is decoded
    // (tempPath is empty meanwhile); empty otherwise. deleteTempFile drops it.
    boost::shared_ptr<Ostrel::Stream> container;
    std::atomic<bool> decoded;
    // Raw SHA-1 that the local base of a patch download must have (the snapshot's record of the
    // version the patch was made against); set by whoever queues a patch download. When set, a
    // base with another digest is not patched (PATCH_FAILED).
    std::string baseSha1;

private:
    // Compares a digest of the plaintext with plaintextSha1 (keeps it when none was expected);
    // false with the job failed on a mismatch.
    bool checkPlaintextDigest(const std::string &computed);

    // The SHA-1 of the plaintext as the last decodeDownload wrote it, when it wrote the whole file
    // once and in order; empty when the file must be read back to be checked.
    std::string m_writtenSha1;

    // The answer whose body performJob is reading, while it reads it (under m_bodyMutex), so that
    // cancelTransfer can end the read.
    std::mutex m_bodyMutex;
    boost::shared_ptr<Ostrel::Stream> m_body;
};

// Creates the download cache directory when missing.
void ensureDownloadCache(const std::string &path);

// The folder whose volume's free space a download to localPath is checked against: its parent
// folder, or, when that does not exist yet (the download creates it), the nearest ancestor that
// does. A folder that is not there has no free space to ask about, which is not the same as a
// full volume.
std::string downloadSpaceFolder(const std::string &localPath);

}  // namespace Sync
