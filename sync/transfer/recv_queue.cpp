/*
 * Runs downloads in batches. A queued job goes to the pending sub-queue, or to the backlog once
 * the window is full; dispatch swaps pending with active, checks disk space, passes each job to
 * the installed performer, then refills pending from the backlog. Jobs to be tried again come back
 * through resubmit, straight to pending or by way of the retry sub-queue, which checkRetries moves
 * on when they are ready. The sub-queues and the backlog change under the queue lock, which the
 * methods ending in Locked expect to be held; the performer and its context have m_contextMutex.
 * The performer must be installed before the first download starts.
 */
#include "sync/transfer/recv_queue.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/parallel.h"
#include "sync/db/snapshot.h"
#include "sync/services/file_metadata.h"
#include "sync/services/notifications.h"
#include "sync/transfer/queue_working_notifier.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:file_queue");

// Upper bound handed to TransferQueueSettings::pipelineDepth; dispatch reads it anew for each
// batch, so a change takes effect with the next batch.
Ostrel::ConfigVar<std::int32_t>::ptr g_recvPipelineDepth = Ostrel::Config::lookup<std::int32_t>(
    "zosync.recvpipelinedepth", 64,
    "Maximum pipeline depth for receiving (please set a variable in proportion with "
    "zosync.conns)");

// Read once by each queue's constructor, so a change does not reach queues that exist already.
std::atomic<std::size_t> g_defaultWindow(RecvQueue::kFeedWindow);

// Clears what the last attempt left behind, but not errorCode or retryCount: dispatch itself
// clears an old NO_LOCAL_SPACE once the file fits.
void resetForAttempt(TransferJob &job)
{
    job.resubmitted = false;
    job.retryTime = 0;
    job.state = TransferJob::NONE;
    job.httpStatus = 0;
    job.cancelRequest = TransferJob::CANCEL_NONE;
}

}  // namespace

// One download of a running batch. recvOne sets performed through a reference, and dropPerformed
// reads it when the batch ends early.
struct RecvQueue::BatchItem
{
    boost::weak_ptr<RecvJob> job;
    bool performed = false;
};

RecvQueue::RecvQueue(boost::shared_ptr<Ostrel::TimerManager> timerManager,
                     boost::shared_ptr<Snapshot> snapshot,
                     const BatchCompleteCallback &batchComplete,
                     const std::string &downloadCachePath)
    : TransferQueue(false, timerManager, batchComplete), m_holds(0),
      m_pending(new FastLookupRecvQueue), m_active(new FastLookupRecvQueue),
      m_retry(new FastLookupRecvQueue), m_window(g_defaultWindow.load())
{
    // A snapshot that is not a ResumeData leaves this empty, and downloads then run without resume
    // records.
    m_context.resumeStore = boost::dynamic_pointer_cast<ResumeData>(snapshot);
    m_context.downloadCachePath = downloadCachePath;
    // Captures the queue itself, so a copy of the context must not be asked after the queue is
    // gone.
    m_context.isCancelled = [this]() { return m_cancelled.load(); };
}

RecvQueue::~RecvQueue()
{
    // The backlog file has no name any more, so closing it also frees its space on the disk.
    if (m_backlogFile >= 0)
        ::close(m_backlogFile);
}

void RecvQueue::setPerformer(const Performer &performer)
{
    std::lock_guard<std::mutex> lock(m_contextMutex);
    m_perform = performer;
}

void RecvQueue::setStorageClient(const boost::shared_ptr<VandrilClientEx> &client)
{
    std::lock_guard<std::mutex> lock(m_contextMutex);
    m_context.storageClient = client;
}

void RecvQueue::setRecvCompleteCallback(const FileQueue::RecvCompleteCallback &callback)
{
    std::lock_guard<std::mutex> lock(m_contextMutex);
    m_context.onRecvComplete = callback;
}

// Hands out a copy, so a later change of client or callback does not reach whoever holds it.
PerformRecvContext RecvQueue::context()
{
    std::lock_guard<std::mutex> lock(m_contextMutex);
    return m_context;
}

// A null job is ignored, and a cancelled queue drops the job silently. The wake-up is set after
// the lock is released; under a hold it is left to endHold.
void RecvQueue::enqueue(const RecvJob::ptr &job)
{
    if (!job)
        return;
    {
        Locked lock(*this);
        if (m_cancelled)
            return;
        enqueueLocked(job);
    }
    if (m_holds.load() == 0)
        m_wakeUp.set();
}

// Clears the path from every place first, so a path has at most one waiting download. While the
// backlog holds anything, a new job goes there too instead of overtaking it. With a window of 2000
// and an empty backlog, a job arriving at 1999 pending joins them, and the next one goes to the
// backlog.
void RecvQueue::enqueueLocked(const RecvJob::ptr &job)
{
    cancelLocked(job->remotePath);
    if (m_backlog.empty() && m_pending->size() < m_window) {
        m_pending->insert(job, job->remotePath);
    } else {
        backlogLocked(job);
        refillLocked();
    }
    ensureNotifier();
    // Copied and captured by value, so the notification does not depend on the job still being
    // there when it is posted.
    std::string localPath = job->localPath;
    AfterQueueLock::run([localPath]() {
        NotificationCenter::instance().postChange(Notification::TRANSFER_QUEUED, localPath, 5);
    });
}

void RecvQueue::cancel(const std::string &path)
{
    Locked lock(*this);
    cancelLocked(path);
}

void RecvQueue::cancelLocked(const std::string &path)
{
    auto backlogged = m_backlog.find(path);
    if (backlogged != m_backlog.end())
        eraseBacklogLocked(backlogged);
    m_pending->remove(path);
    m_retry->remove(path);
    cancelActiveLocked(path);
}

void RecvQueue::cancelOlder(const std::string &path, std::int64_t stime)
{
    Locked lock(*this);
    // An equal version stays: with stime 7 in place, a download of version 5 goes, while those of
    // 7 and 9 remain.
    auto older = [stime](const RecvJob::ptr &job) { return job && job->stime.load() < stime; };
    if (older(m_pending->find(path)))
        m_pending->remove(path);
    auto backlogged = m_backlog.find(path);
    if (backlogged != m_backlog.end() && backlogged->second.stime < stime)
        eraseBacklogLocked(backlogged);
    if (older(m_retry->find(path)))
        m_retry->remove(path);
    // Whatever is left of a running older download would only be thrown away: it stops now,
    // however little of it remains.
    RecvJob::ptr running = m_active->find(path);
    // From RECORDED on the download is left alone.
    if (older(running) && running->state.load() < TransferJob::RECORDED) {
        OSTREL_LOG_INFO(g_log) << "Cancelling download of " << path << " (stime "
                               << running->stime.load() << "): version " << stime
                               << " is in place";
        running->cancelTransfer();
    }
}

// Stops a download that has not begun to run or has much left, and lets a nearly finished one run
// on with its result marked to be ignored. For size 1000 and progress 400, 600 remain: a threshold
// of 500 stops the transfer, one of 800 lets it end.
void RecvQueue::cancelActiveLocked(const std::string &path)
{
    RecvJob::ptr job = m_active->find(path);
    if (!job || job->state.load() >= TransferJob::RECORDED)
        return;
    std::int64_t remaining =
        job->size.load() - static_cast<std::int64_t>(job->progress.load());
    if (job->state.load() < TransferJob::RUNNING ||
        remaining > TransferQueueSettings::transferCancelThreshold()) {
        job->cancelTransfer();
        OSTREL_LOG_INFO(g_log) << "Cancelling previously queued download of " << path;
    } else {
        job->cancelRequest = TransferJob::ABORT_REQUESTED;
        OSTREL_LOG_VERBOSE(g_log) << "Signal that download of " << path << "(stime "
                                  << job->stime.load() << ") should be ignored";
    }
}

// Queues a copy, not the job, which its own transfer may still be using. With reset the copy
// starts afresh in pending or the backlog; without it, it keeps its schedule and waits in the
// retry sub-queue with retryCount one higher. True also when the path is already queued, and then
// nothing is added; false for an aborted or cancelled job.
bool RecvQueue::resubmit(const RecvJob::ptr &job, bool reset)
{
    if (!job || job->state.load() == TransferJob::ABORTED ||
        job->cancelRequest.load() != TransferJob::CANCEL_NONE)
        return false;
    {
        Locked lock(*this);
        if (isQueuedLocked(job->remotePath))
            return true;
        RecvJob::ptr clone = job->clone(reset);
        if (reset) {
            resetForAttempt(*clone);
            if (m_cancelled)
                return false;
            enqueueLocked(clone);
        } else {
            clone->retryCount += 1;
            m_retry->insert(clone, clone->remotePath);
        }
        // Set after the copy was taken, so the mark stays with the job that ended.
        job->resubmitted = true;
    }
    if (reset && m_holds.load() == 0)
        m_wakeUp.set();
    return true;
}

// Takes the job out of the retry sub-queue before resubmit, which takes the lock itself. The
// shared pointer keeps the job alive in between.
bool RecvQueue::retryNow(const std::string &path)
{
    RecvJob::ptr job;
    {
        Locked lock(*this);
        job = m_retry->find(path);
        if (!job)
            return false;
        m_retry->remove(path);
    }
    return resubmit(job, true);
}

bool RecvQueue::isRetrying(const std::string &path)
{
    Locked lock(*this);
    return static_cast<bool>(m_retry->find(path));
}

bool RecvQueue::isQueued(const std::string &path)
{
    Locked lock(*this);
    return isQueuedLocked(path);
}

// A path that only waits for a retry does not count as queued; this lets resubmit and checkRetries
// bring it back.
bool RecvQueue::isQueuedLocked(const std::string &path)
{
    return m_active->findUnfinished(path) || m_pending->find(path) || m_backlog.count(path);
}

// For a packed backlog entry each call builds a new job, so changes made to it do not reach the
// queue. Empty as well when the entry cannot be read back.
RecvJob::ptr RecvQueue::findJob(const std::string &path)
{
    Locked lock(*this);
    if (RecvJob::ptr job = m_active->findUnfinished(path))
        return job;
    if (RecvJob::ptr job = m_pending->find(path))
        return job;
    auto backlogged = m_backlog.find(path);
    return backlogged == m_backlog.end() ? RecvJob::ptr() : backlogJobLocked(backlogged);
}

// The path must not be in the backlog already, or its size would be counted twice in
// m_backlogBytes; enqueueLocked sees to that through cancelLocked.
void RecvQueue::backlogLocked(const RecvJob::ptr &job)
{
    Backlogged entry;
    entry.stime = job->stime.load();
    entry.size = job->size.load();
    if (!job->isPackable() || !writeBacklogLocked(job->pack(), entry))
        m_backlogKept[job->remotePath] = job;
    m_backlogBytes += entry.size;
    m_backlog[job->remotePath] = entry;
}

bool RecvQueue::writeBacklogLocked(const std::string &packed, Backlogged &entry)
{
    // Length 0 marks an entry kept in memory, so empty bytes must not be written, and the size has
    // to fit the 32-bit length.
    if (packed.empty() || packed.size() > std::numeric_limits<std::uint32_t>::max())
        return false;
    if (m_backlogFile < 0) {
        std::string folder;
        {
            // Taken inside the queue lock. The other holders of this mutex only copy or assign
            // under it and never ask for the queue lock, so the two cannot deadlock.
            std::lock_guard<std::mutex> lock(m_contextMutex);
            folder = m_context.downloadCachePath;
        }
        if (folder.empty())
            return false;
        ensureDownloadCache(folder);
        std::string name = folder + "/backlog-XXXXXX";
        // mkostemp writes the chosen name into the string; O_CLOEXEC keeps child programs from
        // inheriting the file.
        m_backlogFile = ::mkostemp(&name[0], O_CLOEXEC);
        if (m_backlogFile < 0) {
            OSTREL_LOG_WARNING(g_log) << "No backlog file in " << folder << " (error " << errno
                                      << "); waiting downloads stay in memory";
            return false;
        }
        // Nobody else needs to find it, and it must not outlive the queue.
        ::unlink(name.c_str());
        m_backlogEnd = 0;
    }
    // pwrite may write less than asked, so it goes on from where it stopped.
    std::size_t done = 0;
    while (done < packed.size()) {
        const ssize_t n = ::pwrite(m_backlogFile, packed.data() + done, packed.size() - done,
                                   static_cast<off_t>(m_backlogEnd + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    // Entry and end move only after a complete write: at end 300, 120 bytes give offset 300,
    // length 120 and a new end of 420. After a failure the entry keeps length 0, and the next
    // write overwrites the partial bytes.
    entry.offset = m_backlogEnd;
    entry.length = static_cast<std::uint32_t>(packed.size());
    m_backlogEnd += packed.size();
    return true;
}

RecvJob::ptr RecvQueue::backlogJobLocked(Backlog::const_iterator entry)
{
    if (entry->second.length == 0) {
        auto kept = m_backlogKept.find(entry->first);
        return kept == m_backlogKept.end() ? RecvJob::ptr() : kept->second;
    }
    std::string packed(entry->second.length, '\0');
    std::size_t done = 0;
    while (done < packed.size()) {
        const ssize_t n = ::pread(m_backlogFile, &packed[done], packed.size() - done,
                                  static_cast<off_t>(entry->second.offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ends before the entry does, which counts as a failure like an error.
        if (n <= 0)
            return RecvJob::ptr();
        done += static_cast<std::size_t>(n);
    }
    return RecvJob::unpack(packed);
}

// Invalidates the iterator. The space of a single entry is not reused, so the file grows until the
// backlog is empty.
void RecvQueue::eraseBacklogLocked(Backlog::iterator entry)
{
    if (entry->second.length == 0)
        m_backlogKept.erase(entry->first);
    m_backlogBytes -= entry->second.size;
    m_backlog.erase(entry);
    // An empty backlog starts its file over: what it held is no longer needed.
    if (m_backlog.empty() && m_backlogFile >= 0 && m_backlogEnd > 0) {
        // If the file cannot be cut, the end stays where it is and later entries are simply
        // appended.
        if (::ftruncate(m_backlogFile, 0) == 0)
            m_backlogEnd = 0;
    }
}

void RecvQueue::setDefaultFeedWindow(std::size_t window)
{
    // At least 1, since with a window of 0 refillLocked would never move anything.
    g_defaultWindow = std::max<std::size_t>(window, 1);
}

// Moves nothing by itself: a larger window fills at the next refill, and a smaller one leaves the
// jobs already pending where they are.
void RecvQueue::setFeedWindow(std::size_t window)
{
    Locked lock(*this);
    m_window = std::max<std::size_t>(window, 1);
}

std::size_t RecvQueue::backlogSize()
{
    Locked lock(*this);
    return m_backlog.size();
}

// Goes through the backlog in path order, not in order of arrival.
void RecvQueue::refillLocked()
{
    for (auto it = m_backlog.begin(); it != m_backlog.end() && m_pending->size() < m_window;) {
        RecvJob::ptr job = backlogJobLocked(it);
        if (!job) {
            // Only a failing disk gets here. The entry stays: the queue is not idle while it is
            // there, so the listing position stays behind the file and a restart lists it again.
            OSTREL_LOG_ERROR(g_log) << "Could not read back the waiting download of " << it->first;
            ++it;
            continue;
        }
        // The path is copied because erasing destroys the key, and the iterator steps on before
        // its entry goes.
        const std::string path = it->first;
        eraseBacklogLocked(it++);
        m_pending->insert(job, path);
    }
}

// Unlike isQueued, this also counts a download waiting for a retry.
bool RecvQueue::isTransferring(const std::string &path, bool includeChildren)
{
    Locked lock(*this);
    if (m_active->findUnfinished(path) || m_pending->findUnfinished(path) || m_retry->find(path) ||
        m_backlog.count(path))
        return true;
    if (!includeChildren)
        return false;
    // The closing slash keeps siblings out: "/a/b" covers "/a/b/c" but not "/a/bc".
    std::string prefix = path;
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';
    return m_active->hasUnfinishedUnder(prefix) || m_pending->hasUnfinishedUnder(prefix) ||
           TransferQueueSettings::hasKeyUnder(m_retry->jobs(), prefix) ||
           TransferQueueSettings::hasKeyUnder(m_backlog, prefix);
}

// Finished downloads stay in the active sub-queue until their batch ends, so the queue is not idle
// before that.
bool RecvQueue::isIdle()
{
    Locked lock(*this);
    return m_active->empty() && m_pending->empty() && m_retry->empty() && m_backlog.empty();
}

bool RecvQueue::hasPendingRetries()
{
    Locked lock(*this, std::try_to_lock);
    if (!lock.owns()) {
        OSTREL_LOG_VERBOSE(g_log) << "Can't get lock for hasPendingRetries";
        return false;
    }
    TransferCounts counts;
    m_retry->addCounts(counts, FileQueue::RETRY);
    return counts.downloadRetryFiles > 0;
}

// Sets only the download fields and leaves the others in counts alone. With 2000 pending and 500
// in the backlog, the backlog adds its 500 to the files and its byte total to the bytes.
void RecvQueue::getCounts(TransferCounts &counts)
{
    Locked lock(*this);
    counts.downloadFiles = 0;
    counts.downloadBytes = 0;
    counts.downloadRetryFiles = 0;
    counts.downloadRetryBytes = 0;
    m_active->addCounts(counts, FileQueue::ACTIVE);
    m_pending->addCounts(counts, FileQueue::PENDING);
    m_retry->addCounts(counts, FileQueue::RETRY);
    counts.downloadFiles += static_cast<std::int64_t>(m_backlog.size());
    counts.downloadBytes += m_backlogBytes;
}

// The visitor runs under the queue lock, so a slow one holds up everyone else who needs it;
// returning false ends the visit. Any type other than ACTIVE and PENDING means the retry
// sub-queue.
void RecvQueue::forEachJob(FileQueue::QueueType which, const FileQueue::RecvJobVisitor &visitor)
{
    Locked lock(*this);
    const FastLookupRecvQueue::ptr &queue =
        which == FileQueue::ACTIVE ? m_active : which == FileQueue::PENDING ? m_pending : m_retry;
    bool more = true;
    queue->forEach([&](const boost::weak_ptr<RecvJob> &job) { return more = visitor(job); });
    // The backlog's downloads are pending ones too: each is shown as a job while it is visited.
    if (which != FileQueue::PENDING)
        return;
    for (auto it = m_backlog.begin(); more && it != m_backlog.end(); ++it) {
        // A packed entry's job lives only for this step unless the visitor keeps a shared pointer;
        // a weak one expires.
        if (RecvJob::ptr job = backlogJobLocked(it))
            more = visitor(job);
    }
}

// A hold only keeps the wake-up from being set; a batch already running goes on.
void RecvQueue::beginHold() { ++m_holds; }

void RecvQueue::endHold()
{
    // fetch_sub returns the count before: 1 means this was the last hold, 2 that another still
    // keeps downloads back.
    std::int32_t before = m_holds.fetch_sub(1);
    if (before <= 0) {
        // An end without a beginning would leave the count below zero and let downloads start
        // under a later hold.
        ++m_holds;
        OSTREL_LOG_ERROR(g_log) << "endHold without beginHold";
        return;
    }
    if (before != 1)
        return;
    Locked lock(*this);
    // Cancels during the hold may have emptied pending while the backlog still has entries;
    // without the refill nothing would wake the queue for them.
    refillLocked();
    if (!m_pending->empty())
        m_wakeUp.set();
}

// Performs the job in the caller's context without putting it in a sub-queue; throws
// OperationAbortedException when the queue is cancelled.
void RecvQueue::recvSingle(const boost::weak_ptr<RecvJob> &job)
{
    bool performed = false;
    recvOne(job, performed);
}

void RecvQueue::recvOne(const boost::weak_ptr<RecvJob> &weak, bool &performed)
{
    RecvJob::ptr job = weak.lock();
    if (!job) {
        OSTREL_LOG_INFO(g_log) << "Receive job is no longer valid";
        return;
    }
    if (m_cancelled)
        OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
    PerformRecvContext context;
    Performer perform;
    {
        // Copied so that the transfer, which may be long, runs without the mutex.
        std::lock_guard<std::mutex> lock(m_contextMutex);
        context = m_context;
        perform = m_perform;
    }
    if (perform) {
        perform(*job, context);
    } else {
        OSTREL_LOG_ERROR(g_log) << "No way to perform downloads; failing " << job->remotePath;
        job->errorCode = TransferErrors::TRANSFER_FAILED;
        job->state = TransferJob::FAILED;
        if (context.onRecvComplete)
            context.onRecvComplete(job);
    }
    // Not reached when the performer throws, so such a job is not counted as performed.
    performed = true;
}

// Cleans up after a batch cut short. Jobs not performed stay in the active sub-queue, and the next
// swap in dispatch makes them pending again.
void RecvQueue::dropPerformed(const std::vector<BatchItem> &items)
{
    Locked lock(*this);
    for (const BatchItem &item : items) {
        if (!item.performed)
            continue;
        RecvJob::ptr job = item.job.lock();
        // The path may hold another job by now, which must stay.
        if (job && m_active->find(job->remotePath) == job)
            m_active->remove(job->remotePath);
    }
}

// The queue's loop: each round takes everything pending as one batch and ends by refilling from
// the backlog. An exception ends the round, not the loop; only cancelling does that.
void RecvQueue::dispatch()
{
    for (;;) {
        m_wakeUp.wait();
        if (m_cancelled)
            return;
        std::vector<BatchItem> items;
        try {
            FastLookupRecvQueue::ptr active;
            {
                Locked lock(*this);
                std::swap(m_pending, m_active);
                // Reset under the same lock as the swap: a job queued later sets the event again
                // and is not missed. A job queued just before may set it late, and the round then
                // finds nothing and goes back to waiting.
                m_wakeUp.reset();
                active = m_active;
            }
            if (active->empty())
                continue;
            FastLookupRecvQueue::SizeView view;
            active->sortBySize(view);
            for (const boost::weak_ptr<RecvJob> &job : view)
                items.push_back(BatchItem{job, false});

            // Disk space: once one download does not fit, no later (larger) one does either.
            // The first job's folder may not exist yet: its nearest existing ancestor is asked.
            RecvJob::ptr first = items.front().job.lock();
            std::uint64_t room =
                first ? LocalDrive::instance().freeSpace(downloadSpaceFolder(first->localPath))
                      : 0;
            // Capped, since a larger unsigned value would turn negative and make every download
            // look too big.
            std::int64_t free = static_cast<std::int64_t>(
                std::min<std::uint64_t>(room, std::numeric_limits<std::int64_t>::max()));
            {
                Locked lock(*this);
                for (const BatchItem &item : items) {
                    RecvJob::ptr job = item.job.lock();
                    if (!job)
                        continue;
                    // The room is used up job by job: with 100 free, sizes 30, 40 and 50 leave 70,
                    // 30 and -20, so the third is marked. Marked jobs stay in the batch and reach
                    // the performer too. A negative size counts as 0 so that it cannot add room.
                    free -= std::max<std::int64_t>(job->size.load(), 0);
                    if (free < 0) {
                        job->state = TransferJob::FAILED;
                        job->errorCode = TransferErrors::NO_LOCAL_SPACE;
                    } else if (job->errorCode.load() == TransferErrors::NO_LOCAL_SPACE) {
                        job->errorCode = 0;
                    }
                }
            }

            std::size_t next = 0;
            int depth = TransferQueueSettings::pipelineDepth(g_recvPipelineDepth->value());
            while (next < items.size()) {
                std::size_t begin = next;
                // The first download of the queue's life runs alone: of 5 items, item 0 goes first
                // and the other 4 follow together.
                if (m_firstDownload) {
                    next = begin + 1;
                    m_firstDownload = false;
                } else {
                    next = items.size();
                }
                // Points into items, which must not change size while the batch runs.
                std::vector<BatchItem *> batch;
                for (std::size_t i = begin; i < next; ++i)
                    batch.push_back(&items[i]);
                Ostrel::parallel_for(
                    batch.begin(), batch.end(),
                    [this](BatchItem *item) { recvOne(item->job, item->performed); }, depth);
            }

            bool diskError = false;
            bool pendingEmpty;
            {
                Locked lock(*this);
                for (const BatchItem &item : items) {
                    RecvJob::ptr job = item.job.lock();
                    if (job && job->errorCode.load() == TransferErrors::NO_LOCAL_SPACE)
                        diskError = true;
                }
                // Cleared and refilled under one lock, so isIdle never sees an empty queue while
                // the backlog still has downloads to hand on.
                m_active->clear();
                // The next window of the backlog; while a hold is taken it waits for the hold's
                // end like any pending download.
                refillLocked();
                pendingEmpty = m_pending->empty();
                if (pendingEmpty)
                    releaseNotifier();
                else if (m_holds.load() == 0)
                    m_wakeUp.set();
            }
            // Called after the lock is released, so the callback may use the queue.
            if (pendingEmpty && m_batchComplete)
                m_batchComplete(false);
            // One message per batch, however many downloads did not fit.
            if (diskError)
                NotificationCenter::instance().postMessage(Notification::DISK_SPACE_ERROR, 0,
                                                           std::string());
        } catch (Ostrel::OperationAbortedException &) {
            OSTREL_LOG_WARNING(g_log) << "recv thread aborted";
            dropPerformed(items);
        } catch (...) {
            OSTREL_LOG_WARNING(g_log) << "Unexpected exception in recv thread - "
                                      << boost::current_exception_diagnostic_information();
            dropPerformed(items);
        }
    }
}

void RecvQueue::checkRetries()
{
    if (m_cancelled)
        return;
    // The hold ends on every way out, so the pass can never stall all downloads.
    RecvHold hold(*this);
    OSTREL_LOG_TRACE(g_log) << "Checking for transfers to retry";
    try {
        Locked lock(*this);
        std::uint64_t now = TransferJob::now();
        // The view is a separate list, so jobs can leave m_retry during the loop.
        FastLookupRecvQueue::SizeView view;
        m_retry->sortBySize(view);
        for (const boost::weak_ptr<RecvJob> &weak : view) {
            if (m_cancelled)
                break;
            RecvJob::ptr job = weak.lock();
            if (!job) {
                OSTREL_LOG_INFO(g_log) << "Job no longer valid";
                continue;
            }
            if (!job->isReadyToRetry(now))
                continue;
            const std::string path = job->remotePath;
            if (isQueuedLocked(path)) {
                OSTREL_LOG_WARNING(g_log) << "Ignoring download retry on " << path
                                          << " - already queued";
            } else {
                resetForAttempt(*job);
                // Goes straight into pending whatever the window, so pending may exceed it;
                // refillLocked then waits until it shrinks. The job itself is reused, and its
                // retryCount carries on.
                m_pending->insert(job, path);
                ensureNotifier();
            }
            // Leaves the retry sub-queue in both cases: it is pending now, or another download of
            // the path has taken its place.
            m_retry->remove(path);
        }
    } catch (...) {
        OSTREL_LOG_WARNING(g_log) << "Unexpected exception in pending retry check - "
                                  << boost::current_exception_diagnostic_information();
    }
}

}  // namespace Sync
