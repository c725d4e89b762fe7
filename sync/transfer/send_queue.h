#pragma once
// The upload queue: accepted uploads, deletions and directory requests wait in the pending
// sub-queue until no upload has been enqueued for "zosync.queuedelay", then go smallest first
// (deletions first) in batches on parallel fibers of the queue's thread.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "sync/transfer/fast_lookup_queue.h"
#include "sync/transfer/send_job.h"
#include "sync/transfer/transfer_queue.h"

namespace Ostrel {
class WorkerPool;
}

namespace Sync {

class Snapshot;

class SendQueue : public TransferQueue
{
public:
    typedef boost::shared_ptr<SendQueue> ptr;

    SendQueue(boost::shared_ptr<Ostrel::TimerManager> timerManager,
              boost::shared_ptr<Ostrel::WorkerPool> workerPool,
              boost::shared_ptr<Snapshot> snapshot, const BatchCompleteCallback &batchComplete);
    ~SendQueue() override;

    void run() override;
    void cancel() override;

    void setCallbacks(const FileQueue::PreSendCheck &check,
                      const FileQueue::SendCompleteCallback &complete,
                      const FileQueue::QuotaCallback &quota,
                      const FileQueue::OnlineCallback &online);
    void enqueue(const SendJob::ptr &job);
    bool resubmit(const SendJob::ptr &job, bool reset, bool toRetryState);
    bool retryNow(const std::string &path);
    bool isRetrying(const std::string &path);
    bool isQueued(const std::string &path);
    SendJob::ptr findJob(const std::string &path);
    bool isActive(const std::string &path);
    bool isTransferring(const std::string &path, bool includeChildren);
    // Asks a running upload of the path to stop.
    bool cancel(const std::string &path);
    // Empties the queue after an account-level error.
    void flush(bool keepForRetry);
    void getCounts(TransferCounts &counts);
    // Only tries the lock: false while it is taken.
    bool hasPendingRetries();
    bool hasPendingDeletions();
    void forEachJob(FileQueue::QueueType which, const FileQueue::SendJobVisitor &visitor);
    // The caller holds lock() (the local change detector).
    void collectQueuedPaths(const std::string &remotePrefix,
                            std::map<std::string, std::int64_t, fs_less> &files,
                            std::set<std::string, fs_less> &directories);
    // Performs one job on the calling fiber.
    void sendSingle(const boost::weak_ptr<SendJob> &job);
    // Whether the active and pending sub-queues are empty (read without the lock).
    bool isEmpty() const;

    std::recursive_mutex &lock() { return m_lock; }

protected:
    void dispatch() override;
    void checkRetries() override;

private:
    PerformSendContext m_context;
    FileQueue::SendCompleteCallback m_complete;
    FileQueue::QuotaCallback m_quota;
    FileQueue::OnlineCallback m_online;
    boost::shared_ptr<Ostrel::Timer> m_queueDelayTimer;
    boost::shared_ptr<SendQueue> m_sendSelf;
    FastLookupSendQueue::ptr m_pending;
    FastLookupSendQueue::ptr m_active;
    FastLookupSendQueue::ptr m_retry;
    bool m_firstUpload = true;
    bool m_flushed = false;
};

}  // namespace Sync
