#pragma once
// One upload, file deletion or directory request on the storage service, and the context its queue
// lends it for every run. Byte strings (sisHash, previousObjectId) are raw bytes: the storage
// client turns them into hexadecimal where a header wants it.
#include <atomic>
#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "kelvane/metadata.h"
#include "kelvane/vandrilclient.h"
#include "ostrel/uri.h"
#include "sync/transfer/transfer_job.h"

namespace Ostrel {
class Stream;
class WorkerPool;
}  // namespace Ostrel

namespace Sync {

struct StatBuf;
class ResumeData;
class SendJob;
class VandrilClientEx;

// Lent by the send queue to every performJob; one per queue.
struct PerformSendContext
{
    // Uploads are prepared (hashed, signed, encoded) on the engine's worker pool.
    boost::shared_ptr<Ostrel::WorkerPool> workerPool;
    boost::shared_ptr<VandrilClientEx> storageClient;
    // The snapshot as resume store (resume tokens of large uploads).
    boost::shared_ptr<ResumeData> resumeStore;
    // The local synchroniser's last check that the job is still wanted; false refuses it. May be
    // empty.
    boost::function<bool(SendJob &)> checkBeforeSend;
    // True once the queue is cancelled.
    boost::function<bool()> isCancelled;
};

// Options handed to the disk patch writer.
struct ChunkEncoding
{
    std::int32_t compression = 0;
    std::int32_t encryption = 0;
    std::string key;
};

class SendJob : public TransferJob
{
public:
    typedef boost::shared_ptr<SendJob> ptr;

    SendJob();
    SendJob(const SendJob &other);

    // A file upload (a LazySendJob for the lazy-list extensions) or, without a stat, the deletion
    // of the server file. localPath is the snapshot's recorded form of the path.
    static ptr create(const StatBuf *stat, const std::string &localPath,
                      const std::string &remotePath);
    // A directory creation, or without a stat the directory's deletion.
    static ptr createPlain(const StatBuf *stat, const std::string &localPath,
                           const std::string &remotePath);

    std::uint64_t getFlags() override;
    void reset() override;
    void scheduleRetry() override;
    // Hook of the retry check, called before isReadyToRetry; nothing here.
    virtual void onRetryCheck(std::uint64_t now);
    virtual bool isReadyToRetry(std::uint64_t now, std::int64_t freeQuota, bool isOnline);
    // isOnline; when offline the job is first marked FAILED with 5000 (delayed, no connection).
    virtual bool checkReady(bool isOnline);
    // A copy of the same class, reset, and rescheduled unless keepSchedule.
    virtual ptr clone(bool keepSchedule);

    // Refreshes size, mtime and the file-system metadata from the local file; false when it cannot
    // be read.
    bool validate();
    // Runs the job once; every outcome ends in the job's fields.
    void performJob(const PerformSendContext &context);
    void sendFile(const PerformSendContext &context, Ostrel::URI &uploadUri);
    boost::shared_ptr<Ostrel::Stream> prepareFileForSend(const PerformSendContext &context);
    bool chooseRebase();
    ChunkEncoding chunkEncoding(const PerformSendContext &context);
    void encode(const PerformSendContext &context, boost::shared_ptr<Ostrel::Stream> source,
                boost::shared_ptr<Ostrel::Stream> output);
    void addFileHash(const PerformSendContext &context, boost::shared_ptr<Ostrel::Stream> source,
                     boost::shared_ptr<Ostrel::Stream> output);
    void setFormat();
    void setPlaintextHash(const PerformSendContext &context, const std::string &sha1);
    // Read callback of the source's progress stream: throws when the transfer is to stop.
    void checkCancel(const PerformSendContext &context);
    // Takes a newer job's size and mtime; false when the two differ in kind.
    bool mergeFrom(const SendJob &newer);

    int getPatchCount() const;
    void setPatchCount(int count);
    void setParentStime(std::int64_t stime);
    void clearParentStime();
    std::string getPlaintextHash() const;
    std::string getSisHash() const { return sisHash; }
    // Not a deletion, and the local file is gone or cannot be queried.
    bool isLocalFileMissing() const;
    bool isDeletion() const { return size.load() == -1; }

    std::atomic<std::int64_t> mtime;
    std::string sisHash;           // raw 20-byte digest of the encoded content
    std::string previousObjectId;  // raw bytes; empty when none
    std::uint32_t previousFormat = 0;
    std::atomic<std::uint64_t> encodedSize;
    Kelvane::MetadataMap metadata;
    SignaturePtr previousSignature;
    std::atomic<std::int64_t> prepStartTime;
    std::atomic<std::int64_t> prepEndTime;
    std::atomic<bool> prepared;
};

// The storage client's progress object for one upload.
class SyncProgressNotify : public Kelvane::VandrilClient::ProgressNotify
{
public:
    SyncProgressNotify(SendJob &job, boost::shared_ptr<ResumeData> resumeStore,
                       Ostrel::URI &uploadUri, std::int64_t resumeThreshold);

    // What the job does at each point of the upload.
    void resumeTokenKnown(const Ostrel::URI &uri);
    void uploadStarted(std::uint64_t offset);
    void uploadFailed();
    void uploadFinished();

    // The storage client's names for the same points.
    void setResumeUri(const Ostrel::URI &uri) override { resumeTokenKnown(uri); }
    std::string name() override { return std::string(); }
    void start(std::uint64_t offset) override { uploadStarted(offset); }
    void sendProgress(std::uint64_t bytes) override;
    void failed() override { uploadFailed(); }
    void finished() override { uploadFinished(); }

private:
    SendJob &m_job;
    boost::shared_ptr<ResumeData> m_resumeStore;
    Ostrel::URI &m_uploadUri;
    std::int64_t m_resumeThreshold;
};

}  // namespace Sync
