#pragma once
// The upload queue: accepted uploads, deletions and directory requests wait in the pending
// sub-queue until no upload has been enqueued for "zosync.queuedelay", then go smallest first
// (deletions first) in batches on parallel fibers of the queue's thread.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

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

    // How a job is performed: the file queue installs SendJob::performJob. Without one, a job
    // handed to the queue ends FAILED with 1000 and goes to the completion callback.
    typedef boost::function<void(SendJob &, const PerformSendContext &)> Performer;
    void setPerformer(const Performer &performer);
    // The storage client handed to every job (the file queue's createStorageClient).
    void setStorageClient(const boost::shared_ptr<VandrilClientEx> &client);
    const PerformSendContext &context() const { return m_context; }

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
    // Asks a running upload of the path to stop. Takes the lock: the transfer fiber clears the
    // active sub-queue under it.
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
    // Whether the active and pending sub-queues are empty (a short look under the lock).
    bool isEmpty();

    std::recursive_mutex &lock() { return m_lock; }

protected:
    void dispatch() override;
    void checkRetries() override;

private:
    struct BatchItem;
    // The callbacks as one copy: they are replaced while the queue runs (the local synchroniser
    // empties them when it moves to another file queue).
    struct Callbacks
    {
        FileQueue::SendCompleteCallback complete;
        FileQueue::QuotaCallback quota;
        FileQueue::OnlineCallback online;
        Performer perform;
    };
    Callbacks callbacks();
    bool askOnline();
    // The lock is held by the caller.
    void enqueueLocked(const SendJob::ptr &job, bool online);
    bool resubmitLocked(const SendJob::ptr &job, bool reset, bool toRetryState, bool online);
    bool isQueuedLocked(const std::string &path);
    void wakeAfterEnqueue();
    // Performs one job; performed is set once its completion callback has been called.
    void sendOne(const boost::weak_ptr<SendJob> &job, bool &performed);
    // Performs items [begin, end): in groups that start together, a few groups at a time, no
    // more jobs at once than "zosync.sendpipelinedepth".
    void sendTogether(std::vector<BatchItem> &items, std::size_t begin, std::size_t end);
    // After an aborted batch: what was performed leaves the active sub-queue.
    void dropPerformed(const std::vector<BatchItem> &items);

    PerformSendContext m_context;
    std::mutex m_callbackMutex;
    Performer m_perform;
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
