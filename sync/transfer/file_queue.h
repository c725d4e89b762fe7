#pragma once
// The file queue: the engine's pair of transfer queues (uploads and downloads), which it creates,
// runs, cancels and stops together; and the payload of transfer notifications.
#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "sync/transfer/runnable.h"
#include "sync/services/notifications.h"

namespace Ostrel {
class TimerManager;
class WorkerPool;
}  // namespace Ostrel

namespace Sync {

class RecvJob;
class RecvQueue;
class SendJob;
class SendQueue;
class Snapshot;
class TransferJob;
class VandrilConnector;
struct QuotaInfo;

// Called when a queue has finished a batch and nothing is pending: true after uploads, false
// after downloads.
typedef boost::function<void(bool uploads)> BatchCompleteCallback;

class FileQueue : public Runnable
{
public:
    typedef boost::shared_ptr<FileQueue> ptr;

    // Names a sub-queue of a transfer queue.
    enum QueueType : std::int32_t {
        ACTIVE = 0,   // the batch being transferred
        PENDING = 1,  // accepted, waiting for the next batch
        RETRY = 2,    // failed or deferred, waiting for its time
    };

    typedef boost::function<bool(SendJob &)> PreSendCheck;
    typedef boost::function<void(const boost::shared_ptr<SendJob> &)> SendCompleteCallback;
    typedef boost::function<bool(QuotaInfo &)> QuotaCallback;
    typedef boost::function<bool()> OnlineCallback;
    typedef boost::function<void(const boost::shared_ptr<RecvJob> &)> RecvCompleteCallback;
    typedef boost::function<bool(const boost::weak_ptr<SendJob> &)> SendJobVisitor;
    typedef boost::function<bool(const boost::weak_ptr<RecvJob> &)> RecvJobVisitor;

    // Builds both queues and their storage clients. The snapshot is also the queues' resume store.
    FileQueue(boost::shared_ptr<Ostrel::TimerManager> timerManager,
              boost::shared_ptr<Ostrel::WorkerPool> workerPool,
              boost::shared_ptr<Snapshot> snapshot, const BatchCompleteCallback &batchComplete,
              boost::shared_ptr<VandrilConnector> connector, const std::string &downloadCachePath);
    ~FileQueue() override;

    // The upload queue, then the download queue.
    void run() override;
    // The download queue, then the upload queue; once only.
    void cancel() override;
    // cancel, then stops the download queue and the upload queue.
    void stop() override;

    void send(const boost::shared_ptr<SendJob> &job);
    // Performs the job at once on the calling fiber, outside the sub-queues and batches.
    void sendNow(const boost::shared_ptr<SendJob> &job);
    bool resubmitUpload(const boost::shared_ptr<SendJob> &job, bool reset);
    void setSendCallbacks(const PreSendCheck &check, const SendCompleteCallback &complete,
                          const QuotaCallback &quota, const OnlineCallback &online);
    void setRecvCompleteCallback(const RecvCompleteCallback &callback);
    void forEachSendJob(QueueType which, const SendJobVisitor &visitor) const;
    void forEachRecvJob(QueueType which, const RecvJobVisitor &visitor) const;

    const boost::shared_ptr<SendQueue> &sendQueue() const { return m_sendQueue; }
    const boost::shared_ptr<RecvQueue> &recvQueue() const { return m_recvQueue; }
    // Writes the cap (bits per second, 0 unlimited) into both queues.
    void setBandwidthCap(std::uint32_t bitsPerSecond);

private:
    boost::shared_ptr<SendQueue> m_sendQueue;
    boost::shared_ptr<RecvQueue> m_recvQueue;
    bool m_cancelled = false;
};

// The payload of UPLOAD_* and DOWNLOAD_* notifications.
class TransferDetail : public NotificationDetail
{
public:
    std::int32_t httpStatus = 0;
    std::int32_t serverCode = 0;
    std::int32_t failures = 0;        // the job's retryCount
    std::int64_t durationMs = 0;      // 0 unless the job has a start and a later end
    std::int64_t transferredBytes = 0;  // moved by the current attempt
};

boost::shared_ptr<TransferDetail> makeTransferDetail(const TransferJob &job);

}  // namespace Sync
