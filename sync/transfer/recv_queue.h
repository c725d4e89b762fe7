#pragma once
// The download queue: downloads run in batches on parallel fibers of the queue's thread; while a
// hold is taken (full sync, a server listing, the retry pass) nothing starts.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "sync/transfer/fast_lookup_queue.h"
#include "sync/transfer/recv_job.h"
#include "sync/transfer/transfer_queue.h"

namespace Sync {

class Snapshot;

class RecvQueue : public TransferQueue
{
public:
    typedef boost::shared_ptr<RecvQueue> ptr;

    RecvQueue(boost::shared_ptr<Ostrel::TimerManager> timerManager,
              boost::shared_ptr<Snapshot> snapshot, const BatchCompleteCallback &batchComplete,
              const std::string &downloadCachePath);
    ~RecvQueue() override;

    // How a download is performed: the file queue installs RecvJob::performJob. Without one, a
    // job handed to the queue ends FAILED with 1000 and goes to the completion callback.
    typedef boost::function<int(RecvJob &, const PerformRecvContext &)> Performer;
    void setPerformer(const Performer &performer);
    // The storage client handed to every job (the file queue's createStorageClient).
    void setStorageClient(const boost::shared_ptr<VandrilClientEx> &client);
    PerformRecvContext context();

    // Replaces older downloads of the path and queues the job.
    void enqueue(const RecvJob::ptr &job);
    // Drops the path from the pending and retry sub-queues and asks a running download of it to
    // stop or to be ignored.
    void cancel(const std::string &path);
    using TransferQueue::cancel;
    // Cancels only the path's downloads of a version older than stime (one placed meanwhile by
    // other means supersedes them).
    void cancelOlder(const std::string &path, std::int64_t stime);
    bool resubmit(const RecvJob::ptr &job, bool reset);
    bool retryNow(const std::string &path);
    bool isRetrying(const std::string &path);
    bool isQueued(const std::string &path);
    RecvJob::ptr findJob(const std::string &path);
    bool isTransferring(const std::string &path, bool includeChildren);
    // No download active, pending or waiting for a retry.
    bool isIdle();
    // Only tries the lock: false while it is taken.
    bool hasPendingRetries();
    void getCounts(TransferCounts &counts);
    void forEachJob(FileQueue::QueueType which, const FileQueue::RecvJobVisitor &visitor);
    // Holds taken now (full sync, listings, the retry pass); downloads wait while above 0.
    std::int32_t holdCount() const { return m_holds.load(); }
    void beginHold();
    // The last holder wakes the transfer fiber when downloads are pending.
    void endHold();
    void recvSingle(const boost::weak_ptr<RecvJob> &job);
    void setRecvCompleteCallback(const FileQueue::RecvCompleteCallback &callback);

protected:
    void dispatch() override;
    void checkRetries() override;

private:
    struct BatchItem;
    bool isQueuedLocked(const std::string &path);
    void enqueueLocked(const RecvJob::ptr &job);
    void cancelLocked(const std::string &path);
    // Asks the active download of the path, unless finished, to stop or to be ignored.
    void cancelActiveLocked(const std::string &path);
    void recvOne(const boost::weak_ptr<RecvJob> &job, bool &performed);
    void dropPerformed(const std::vector<BatchItem> &items);

    std::mutex m_contextMutex;
    Performer m_perform;
    PerformRecvContext m_context;
    std::atomic<std::int32_t> m_holds;
    FastLookupRecvQueue::ptr m_pending;
    FastLookupRecvQueue::ptr m_active;
    FastLookupRecvQueue::ptr m_retry;
    bool m_firstDownload = true;
};

// Holds downloads back for a scope; the hold ends on every path out.
class RecvHold
{
public:
    explicit RecvHold(RecvQueue &queue) : m_queue(queue) { m_queue.beginHold(); }
    ~RecvHold() { m_queue.endHold(); }
    RecvHold(const RecvHold &) = delete;
    RecvHold &operator=(const RecvHold &) = delete;

private:
    RecvQueue &m_queue;
};

}  // namespace Sync
