#pragma once
// The download queue: downloads run in batches on parallel fibers of the queue's thread; while a
// hold is taken (full sync, a server listing, the retry pass) nothing starts.
//
// At most a window of downloads waits as jobs in the pending sub-queue; what a full sync or a
// large listing hands on beyond it waits in the backlog, and comes into the pending sub-queue a
// window at a time as batches end. The backlog keeps in memory only each download's path, version
// and size; the rest, packed (RecvJob::pack), waits in a file of the download cache that no other
// program can open (it has no name) and that is emptied whenever the backlog is. For everyone
// outside, a download in the backlog is queued like any pending one (isQueued, findJob, cancel,
// the counts, isIdle).
#include <atomic>
#include <cstdint>
#include <map>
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

    // The most downloads that wait as jobs in the pending sub-queue (at least 1): kFeedWindow,
    // or what setDefaultFeedWindow gave for queues made afterwards (tests use a small one).
    static const std::size_t kFeedWindow = 2000;
    void setFeedWindow(std::size_t window);
    static void setDefaultFeedWindow(std::size_t window);
    // Downloads waiting in the backlog (not yet jobs).
    std::size_t backlogSize();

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
    // A download of the backlog: where its packed bytes lie in the backlog file, or (length 0)
    // kept as a job in m_backlogKept: one that cannot be packed, or whose bytes could not be
    // written.
    struct Backlogged
    {
        std::int64_t stime = 0;
        std::int64_t size = 0;
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
    };
    typedef std::map<std::string, Backlogged, fs_less> Backlog;

    void backlogLocked(const RecvJob::ptr &job);
    // The job of a backlog entry (read back from the file; empty when that fails).
    RecvJob::ptr backlogJobLocked(Backlog::const_iterator entry);
    void eraseBacklogLocked(Backlog::iterator entry);
    // Writes packed bytes at the end of the backlog file (made at first use); false when they
    // could not be written.
    bool writeBacklogLocked(const std::string &packed, Backlogged &entry);
    // Moves backlog entries into the pending sub-queue until the window is full.
    void refillLocked();

    std::mutex m_contextMutex;
    Performer m_perform;
    PerformRecvContext m_context;
    std::atomic<std::int32_t> m_holds;
    FastLookupRecvQueue::ptr m_pending;
    FastLookupRecvQueue::ptr m_active;
    FastLookupRecvQueue::ptr m_retry;
    Backlog m_backlog;
    std::map<std::string, RecvJob::ptr, fs_less> m_backlogKept;
    std::int64_t m_backlogBytes = 0;
    int m_backlogFile = -1;
    std::uint64_t m_backlogEnd = 0;
    std::size_t m_window;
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
