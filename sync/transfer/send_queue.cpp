/*
 * Holds outgoing jobs in three path-keyed queues (pending, active, retry) and runs them in rounds.
 * Enqueuing settles conflicts with an older job for the same path, puts the new one in m_pending
 * and arms a delayed wake-up; dispatch then swaps m_pending with m_active and performs the active
 * jobs in parallel batches. A job that has to wait goes to m_retry, from which checkRetries or
 * retryNow brings it back. The queue lock guards the three queues, while a separate callback mutex
 * guards the performer, the context and the engine's callbacks. Methods ending in Locked expect
 * the queue lock to be held already, and questions to the engine are asked before it is taken.
 */
#include "sync/transfer/send_queue.h"

#include <algorithm>
#include <limits>
#include <thread>

#include <boost/core/null_deleter.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/parallel.h"
#include "ostrel/scheduler.h"
#include "ostrel/timer.h"
#include "sync/transfer/quota.h"
#include "sync/db/snapshot.h"
#include "sync/services/notifications.h"
#include "sync/transfer/queue_working_notifier.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:file_queue");

Ostrel::ConfigVar<std::uint64_t>::ptr g_queueDelay = Ostrel::Config::lookup<std::uint64_t>(
    "zosync.queuedelay", 500000,
    "Wait time (us) to start sending after a file is enqueued (to let other files in the batch)");
Ostrel::ConfigVar<std::int32_t>::ptr g_sendPipelineDepth = Ostrel::Config::lookup<std::int32_t>(
    "zosync.sendpipelinedepth", 128, "Maximum pipeline depth for send");
// The sum is checked before each job is added, so the job that crosses the limit still goes. With
// 10485760 and files of 6291456 bytes, the second file brings the sum to 12582912 and closes the
// batch at two.
Ostrel::ConfigVar<std::int64_t>::ptr g_sendBatchSize = Ostrel::Config::lookup<std::int64_t>(
    "zosync.sendbatchsize", 10485760,
    "We will send less than sendpipelinedepth files at a time, if the total size (in bytes) "
    "surpasses this limit");

// The most uploads started together (see SendQueue::sendTogether): as many as the synchroniser's
// check before an upload asks for in one listing.
const std::size_t kStartTogether = 50;

// Clears what the last attempt left behind. The cancel request matters most: resubmitLocked
// refuses a job that still carries one. Size, mtime and error code are not touched here.
void resetForAttempt(TransferJob &job)
{
    job.resubmitted = false;
    job.retryTime = 0;
    job.state = TransferJob::NONE;
    job.httpStatus = 0;
    job.cancelRequest = TransferJob::CANCEL_NONE;
}

// Listeners receive this number with TRANSFER_QUEUED, so the four values have to stay as they are:
// 1 and 2 for a file's upload and deletion, 3 and 4 for a directory's creation and deletion.
std::int32_t queuedCode(const SendJob &job)
{
    if (job.isDirectory)
        return job.isDeletion() ? 4 : 3;
    return job.isDeletion() ? 2 : 1;
}

void postQueued(const std::string &localPath, std::int32_t code)
{
    NotificationCenter::instance().postChange(Notification::TRANSFER_QUEUED, localPath, code);
}

}  // namespace

// One job's place in a round. The pointer is weak, so a job its queue has let go of in the
// meantime is skipped instead of sent. The flag is written by the one sendOne call given this item
// and is read by dropPerformed after an exception.
struct SendQueue::BatchItem
{
    boost::weak_ptr<SendJob> job;
    bool performed = false;
};

SendQueue::SendQueue(boost::shared_ptr<Ostrel::TimerManager> timerManager,
                     boost::shared_ptr<Ostrel::WorkerPool> workerPool,
                     boost::shared_ptr<Snapshot> snapshot,
                     const BatchCompleteCallback &batchComplete)
    : TransferQueue(true, timerManager, batchComplete), m_pending(new FastLookupSendQueue),
      m_active(new FastLookupSendQueue), m_retry(new FastLookupSendQueue)
{
    m_context.workerPool = workerPool;
    // Null when the snapshot does not implement ResumeData.
    m_context.resumeStore = boost::dynamic_pointer_cast<ResumeData>(snapshot);
    // The lambda keeps a bare pointer to the queue, and sendOne hands out copies of the context,
    // so no copy may be used after the queue is destroyed.
    m_context.isCancelled = [this]() { return m_cancelled.load(); };
}

SendQueue::~SendQueue()
{
    if (m_queueDelayTimer)
        m_queueDelayTimer->cancel();
}

void SendQueue::setPerformer(const Performer &performer)
{
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_perform = performer;
}

// A running job keeps the client it started with, because sendOne copies the context; the new
// client serves jobs started afterwards.
void SendQueue::setStorageClient(const boost::shared_ptr<VandrilClientEx> &client)
{
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_context.storageClient = client;
}

void SendQueue::setCallbacks(const FileQueue::PreSendCheck &check,
                             const FileQueue::SendCompleteCallback &complete,
                             const FileQueue::QuotaCallback &quota,
                             const FileQueue::OnlineCallback &online)
{
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_context.checkBeforeSend = check;
    m_complete = complete;
    m_quota = quota;
    m_online = online;
}

// Returns copies, so that callers can invoke the callbacks with no mutex held and a callback may
// itself install new ones.
SendQueue::Callbacks SendQueue::callbacks()
{
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    return Callbacks{m_complete, m_quota, m_online, m_perform};
}

bool SendQueue::askOnline()
{
    // With no callback set the queue counts as online.
    FileQueue::OnlineCallback online = callbacks().online;
    // Asked before the lock is taken: the engine's answer is never computed under it.
    return online ? online() : true;
}

void SendQueue::run()
{
    TransferQueue::run();
    Locked lock(*this);
    // A non-owning pointer whose only purpose is its reference count: timers hold a weak pointer
    // to it, and cancel() watches that count. It has to be set before wakeAfterEnqueue below,
    // which passes it to the timer.
    m_sendSelf.reset(this, boost::null_deleter());
    // Work accepted before the start would otherwise wait for the next enqueue.
    if (!m_pending->empty())
        wakeAfterEnqueue();
}

// Stops the queue and returns only when no one holds a reference obtained through m_sendSelf, so a
// timer callback cannot still be using the queue afterwards.
void SendQueue::cancel()
{
    TransferQueue::cancel();
    boost::shared_ptr<Ostrel::Timer> timer;
    boost::weak_ptr<SendQueue> weak;
    {
        Locked lock(*this);
        // Taken out under the lock, since wakeAfterEnqueue uses the same member under it, but
        // cancelled after the lock is released.
        timer.swap(m_queueDelayTimer);
        weak = m_sendSelf;
        m_sendSelf.reset();
    }
    if (timer)
        timer->cancel();
    // Once m_sendSelf is reset, the count stays above zero only while someone has the weak pointer
    // locked. If run() was never called it is zero from the start and the loop ends at once. On a
    // scheduler thread the wait yields to the scheduler, so that other work there can go on.
    while (weak.use_count() != 0) {
        if (Ostrel::Scheduler::current())
            Ostrel::Scheduler::yield();
        else
            std::this_thread::yield();
    }
}

void SendQueue::enqueue(const SendJob::ptr &job)
{
    if (!job)
        return;
    bool online = askOnline();
    Locked lock(*this);
    enqueueLocked(job, online);
}

// Decides between a new job and whatever is known for its path. An active job is either left to
// cover the request or given a cancel request; a pending one is replaced; one waiting for retry
// absorbs the change if it is of the same kind. Only then is the new job queued. The same path can
// thus be active and pending at once, with the newer job in m_pending.
void SendQueue::enqueueLocked(const SendJob::ptr &job, bool online)
{
    if (m_cancelled)
        return;
    const std::string &path = job->remotePath;
    const std::string &local = job->localPath;
    SendJob::ptr existing = m_active->find(path);
    // From RECORDED on the old job no longer stands in the way, and the new one is queued as if
    // the path were free.
    if (existing && existing->state.load() < TransferJob::RECORDED) {
        bool newDeletion = job->isDeletion();
        bool oldDeletion = existing->isDeletion();
        bool replace = false;
        if (newDeletion && oldDeletion) {
            OSTREL_LOG_TRACE(g_log) << local << " is already being deleted on server";
            return;
        }
        if (job->isDirectory && existing->isDirectory) {
            if (!newDeletion && !oldDeletion) {
                OSTREL_LOG_TRACE(g_log) << local << " directory is already being created on server";
                return;
            }
            // Creation and deletion of one directory cannot cover each other, so the old job is
            // marked and the new one follows in the next round. Either kind of cancel request also
            // makes resubmitLocked refuse the old job, which keeps it from coming back after its
            // replacement.
            existing->cancelRequest = TransferJob::ABORT_REQUESTED;
            OSTREL_LOG_TRACE(g_log) << "Enqueuing replacement job for "
                                    << (newDeletion ? "deletion" : "creation") << " of directory "
                                    << local;
            replace = true;
        }
        // An equal mtime counts as unchanged content, so the active upload already covers this
        // request. A deletion never takes this way out.
        if (!replace && !job->isDirectory && !newDeletion &&
            existing->mtime.load() == job->mtime.load()) {
            OSTREL_LOG_TRACE(g_log) << "Ignoring send request for " << local
                                    << ".  Job is currently enqueued and the file is unchanged.";
            return;
        }
        // A running upload that is nearly through is left to finish instead of being thrown away.
        // The encoded size is used once known, otherwise the file size: with 10000 encoded bytes
        // and a progress of 9000, 1000 remain and are compared with the threshold. A running
        // deletion counts as having nothing left.
        if (!replace && existing->state.load() >= TransferJob::RUNNING) {
            std::int64_t remaining = 0;
            if (!oldDeletion) {
                std::uint64_t encoded = existing->encodedSize.load();
                std::int64_t total = encoded > 0 ? static_cast<std::int64_t>(encoded)
                                                 : existing->size.load();
                remaining = total - static_cast<std::int64_t>(existing->progress.load());
            }
            if (remaining <= TransferQueueSettings::transferCancelThreshold()) {
                existing->cancelRequest = TransferJob::ABORT_REQUESTED;
                OSTREL_LOG_INFO(g_log) << "Enqueuing another upload of " << local << "(mtime "
                                       << job->mtime.load() << "). Active upload (mtime "
                                       << existing->mtime.load() << ") will complete first";
                replace = true;
            }
        }
        if (!replace) {
            existing->cancelRequest = TransferJob::CANCEL_TRANSFER_REQUESTED;
            OSTREL_LOG_INFO(g_log) << "Cancelling previously queued upload of " << local;
        }
    }
    // At most one job per path waits here, and the newest wins. This also happens when the retry
    // job below takes over the change.
    m_pending->remove(path);
    if (SendJob::ptr retry = m_retry->find(path)) {
        // The waiting job takes over the new size and mtime and keeps its place in m_retry, so
        // repeated edits of a failing file do not bring the next attempt forward. The job passed
        // in is then dropped. A job of another kind, such as a deletion after an upload, replaces
        // it instead.
        if (retry->mergeFrom(*job)) {
            OSTREL_LOG_DEBUG(g_log) << local << " has changed (mtime: " << job->mtime.load()
                                    << ") Leaving it on retry queue";
            // The removal from m_pending above may have taken the last queued job, in which case
            // nothing is left for the notifier to announce.
            if (m_pending->empty() && m_active->empty())
                releaseNotifier();
            return;
        }
        m_retry->remove(path);
    }
    // When offline, checkReady marks the job FAILED as delayed, and the branch below parks a
    // rescheduled clone in m_retry instead of waking the dispatcher.
    if (job->checkReady(online)) {
        m_pending->insert(job, path);
        ensureNotifier();
        std::string localPath = local;
        std::int32_t code = queuedCode(*job);
        AfterQueueLock::run([localPath, code]() { postQueued(localPath, code); });
        wakeAfterEnqueue();
    } else {
        resubmitLocked(job, false, false, online);
    }
}

// Call with the queue lock held: it guards the timer against cancel(). With the default of 500000
// the dispatcher wakes half a second later, so files saved together go out in one round; 0 wakes
// it at once.
void SendQueue::wakeAfterEnqueue()
{
    std::uint64_t delay = g_queueDelay->value();
    if (delay == 0) {
        m_wakeUp.set();
        return;
    }
    if (m_cancelled)
        return;
    // One timer is reused for a burst of enqueues. A new one is registered when there is none yet
    // or the old one can no longer be reset.
    if (!m_queueDelayTimer || !m_queueDelayTimer->reset(delay, true)) {
        m_queueDelayTimer = m_timerManager->registerConditionalTimer(
            delay, [this]() { m_wakeUp.set(); }, boost::weak_ptr<void>(m_sendSelf));
    }
}

bool SendQueue::resubmit(const SendJob::ptr &job, bool reset, bool toRetryState)
{
    if (!job)
        return false;
    // Only the reset path goes through enqueueLocked, which needs the answer; otherwise the engine
    // is not asked.
    bool online = reset ? askOnline() : true;
    Locked lock(*this);
    return resubmitLocked(job, reset, toRetryState, online);
}

// Queues a clone, never the job itself, which may still be running or in the hands of a callback.
// With reset the clone is enqueued for an immediate new attempt, otherwise it waits in m_retry.
// Returns true when the path is taken care of, which includes the case that another job for it is
// already queued. If enqueueLocked finds the queue offline it calls back here without reset, so
// the two cannot call each other endlessly.
bool SendQueue::resubmitLocked(const SendJob::ptr &job, bool reset, bool toRetryState,
                               bool online)
{
    // An aborted or cancelled job must not come back, since a newer job may already have taken its
    // place.
    if (job->state.load() == TransferJob::ABORTED ||
        job->cancelRequest.load() != TransferJob::CANCEL_NONE)
        return false;
    // The check is skipped for flush, whose jobs are themselves still queued and would always be
    // found here.
    if (!toRetryState && isQueuedLocked(job->remotePath))
        return true;
    SendJob::ptr clone = job->clone(reset);
    if (toRetryState)
        clone->state = TransferJob::FAILED;
    if (reset) {
        resetForAttempt(*clone);
        enqueueLocked(clone, online);
    } else {
        m_retry->insert(clone, clone->remotePath);
    }
    job->resubmitted = true;
    return true;
}

bool SendQueue::retryNow(const std::string &path)
{
    bool online = askOnline();
    Locked lock(*this);
    SendJob::ptr job = m_retry->find(path);
    if (!job)
        return false;
    // It has to leave m_retry first: enqueueLocked would otherwise find it there, merge the clone
    // into it and leave it waiting.
    m_retry->remove(path);
    return resubmitLocked(job, true, false, online);
}

bool SendQueue::isRetrying(const std::string &path)
{
    Locked lock(*this);
    return static_cast<bool>(m_retry->find(path));
}

bool SendQueue::isQueued(const std::string &path)
{
    Locked lock(*this);
    return isQueuedLocked(path);
}

// Finished jobs stay in m_active until the round ends, so only unfinished ones count there.
bool SendQueue::isQueuedLocked(const std::string &path)
{
    return m_active->findUnfinished(path) || m_pending->find(path);
}

SendJob::ptr SendQueue::findJob(const std::string &path)
{
    Locked lock(*this);
    // The active job is preferred even when a newer one for the same path is pending.
    if (SendJob::ptr job = m_active->findUnfinished(path))
        return job;
    return m_pending->find(path);
}

// Unlike isQueued, this also reports an upload that has finished but whose round has not ended.
// Deletions do not count.
bool SendQueue::isActive(const std::string &path)
{
    Locked lock(*this);
    SendJob::ptr job = m_active->find(path);
    return job && !job->isDeletion();
}

bool SendQueue::isTransferring(const std::string &path, bool includeChildren)
{
    Locked lock(*this);
    if (m_active->findUnfinished(path) || m_pending->findUnfinished(path) || m_retry->find(path))
        return true;
    if (!includeChildren)
        return false;
    // The closing slash keeps siblings out: "/a/b" becomes "/a/b/", which matches "/a/b/c" but not
    // "/a/bc".
    std::string prefix = path;
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';
    // A retry job below the folder counts as well, as it does for downloads.
    return m_active->hasUnfinishedUnder(prefix) || m_pending->hasUnfinishedUnder(prefix) ||
           TransferQueueSettings::hasKeyUnder(m_retry->jobs(), prefix);
}

// Requests the cancellation of an active upload; true means that the request was made, not that
// the transfer has stopped. Jobs in m_pending or m_retry are not looked at.
bool SendQueue::cancel(const std::string &path)
{
    Locked lock(*this);
    SendJob::ptr job = m_active->find(path);
    if (!job) {
        OSTREL_LOG_VERBOSE(g_log) << "Asked to cancel job for " << path
                                  << " but it it could not be found";
        return false;
    }
    if (job->isDeletion()) {
        OSTREL_LOG_VERBOSE(g_log) << "Deletion job has already been spawned for " << path;
        return false;
    }
    std::int32_t state = job->state.load();
    if (state == TransferJob::RECORDED) {
        OSTREL_LOG_VERBOSE(g_log) << "Too late to cancel upload of " << path;
        return false;
    }
    // A job that has already failed is still marked below, because the request then stops
    // resubmitLocked from queuing it again.
    if (state == TransferJob::FAILED || state == TransferJob::ABORTED) {
        OSTREL_LOG_VERBOSE(g_log) << "Asked to cancel job for " << path << " which is in state "
                                  << state << " error: "
                                  << transferErrorText(
                                         static_cast<TransferError>(job->errorCode.load()));
    } else {
        OSTREL_LOG_VERBOSE(g_log) << "cancelling active upload " << path << " Status: " << state;
    }
    job->cancelRequest = TransferJob::CANCEL_TRANSFER_REQUESTED;
    return true;
}

// Empties the queue, either keeping unfinished work as retry jobs or dropping the retries as well.
// Further calls do nothing until dispatch ends a round with nothing pending.
void SendQueue::flush(bool keepForRetry)
{
    Locked lock(*this);
    if (m_flushed)
        return;
    // Cloning has to come before the rest: the views hold weak pointers, so clearing m_pending
    // first would lose its jobs, and resubmitLocked refuses active jobs once they carry the cancel
    // request set below. An active job already superseded by a pending one carries such a request,
    // so only the newer of the two is kept.
    if (keepForRetry) {
        for (const FastLookupSendQueue::ptr &queue : {m_pending, m_active}) {
            FastLookupSendQueue::SizeView view;
            queue->sortBySize(view);
            for (const boost::weak_ptr<SendJob> &weak : view) {
                SendJob::ptr job = weak.lock();
                if (job && job->state.load() < TransferJob::RECORDED)
                    resubmitLocked(job, false, true, true);
            }
        }
    } else {
        m_retry->clear();
    }
    m_pending->clear();
    // m_active is not cleared here because a round may be running over it; its jobs are asked to
    // stop and dispatch clears it at the end.
    for (const auto &entry : m_active->jobs())
        if (entry.second->state.load() < TransferJob::RECORDED)
            entry.second->cancelRequest = TransferJob::CANCEL_TRANSFER_REQUESTED;
    m_flushed = true;
}

void SendQueue::getCounts(TransferCounts &counts)
{
    Locked lock(*this);
    // addCounts adds to what is there, so the upload fields start from zero. The other fields of
    // the structure are left to whoever fills them.
    counts.uploadFiles = 0;
    counts.uploadDeletes = 0;
    counts.uploadBytes = 0;
    counts.uploadRetryFiles = 0;
    counts.uploadRetryBytes = 0;
    m_active->addCounts(counts, FileQueue::ACTIVE);
    m_pending->addCounts(counts, FileQueue::PENDING);
    m_retry->addCounts(counts, FileQueue::RETRY);
}

// Does not wait for the queue lock, so false can also mean that the queue was busy.
bool SendQueue::hasPendingRetries()
{
    Locked lock(*this, std::try_to_lock);
    if (!lock.owns()) {
        OSTREL_LOG_VERBOSE(g_log) << "Can't get lock for hasPendingRetries";
        return false;
    }
    TransferCounts counts;
    m_retry->addCounts(counts, FileQueue::RETRY);
    return counts.uploadRetryFiles > 0;
}

bool SendQueue::hasPendingDeletions()
{
    Locked lock(*this);
    return m_active->hasDeletion() || m_pending->hasDeletion() || m_retry->hasDeletion();
}

void SendQueue::forEachJob(FileQueue::QueueType which, const FileQueue::SendJobVisitor &visitor)
{
    Locked lock(*this);
    const FastLookupSendQueue::ptr &queue =
        which == FileQueue::ACTIVE ? m_active : which == FileQueue::PENDING ? m_pending : m_retry;
    // The visitor runs under the queue lock, so enqueuing and dispatching wait until it has seen
    // the whole queue.
    queue->forEach(visitor);
}

void SendQueue::collectQueuedPaths(const std::string &remotePrefix,
                                   std::map<std::string, std::int64_t, fs_less> &files,
                                   std::set<std::string, fs_less> &directories)
{
    m_active->collectQueuedPaths(remotePrefix, files, directories);
}

// Jobs waiting for retry do not count.
bool SendQueue::isEmpty()
{
    Locked lock(*this);
    return m_active->empty() && m_pending->empty();
}

void SendQueue::sendSingle(const boost::weak_ptr<SendJob> &job)
{
    bool performed = false;
    sendOne(job, performed);
}

// Runs one job and reports its completion, with neither lock held during either call. The
// performed flag stays false if the job is gone, the queue is cancelled beforehand or the
// performer throws.
void SendQueue::sendOne(const boost::weak_ptr<SendJob> &weak, bool &performed)
{
    SendJob::ptr job = weak.lock();
    if (!job) {
        OSTREL_LOG_INFO(g_log) << "Send job is no longer valid";
        return;
    }
    if (m_cancelled)
        OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
    PerformSendContext context;
    Callbacks cb;
    {
        // Context and callbacks are copied under one lock so that they belong together.
        // callbacks() cannot be used here, as it would lock the same non-recursive mutex again.
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        context = m_context;
        cb = Callbacks{m_complete, m_quota, m_online, m_perform};
    }
    if (cb.perform) {
        cb.perform(*job, context);
    } else {
        OSTREL_LOG_ERROR(g_log) << "No way to perform uploads; failing " << job->remotePath;
        job->errorCode = TransferErrors::TRANSFER_FAILED;
        job->state = TransferJob::FAILED;
    }
    // The job has already run, so a failing callback is only logged. If it escaped, performed
    // would stay false and dropPerformed would keep the job as if it had not been sent.
    try {
        if (cb.complete)
            cb.complete(job);
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected exception processing SyncEngine onSendComplete "
                                << job->remotePath << ": "
                                << boost::current_exception_diagnostic_information();
    }
    // Set before the cancel check, so that a job finished during cancellation still counts as
    // done.
    performed = true;
    if (m_cancelled)
        OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
}

// Cleans up after an interrupted round. Jobs that were not performed stay in m_active, and the
// next swap in dispatch makes them pending again.
void SendQueue::dropPerformed(const std::vector<BatchItem> &items)
{
    Locked lock(*this);
    for (const BatchItem &item : items) {
        if (!item.performed)
            continue;
        SendJob::ptr job = item.job.lock();
        // The comparison makes sure that a different job stored under the same path is left alone.
        if (job && m_active->find(job->remotePath) == job)
            m_active->remove(job->remotePath);
    }
}

void SendQueue::sendTogether(std::vector<BatchItem> &items, std::size_t begin, std::size_t end)
{
    // Uploads start in groups rather than one whenever another ends: the checks a group makes
    // before its uploads (the newest version at each new file's path) reach the synchroniser
    // together and go in one listing instead of one each, and while one group uploads over the
    // connection the next one is checked and encoded.
    const int configured = TransferQueueSettings::pipelineDepth(g_sendPipelineDepth->value());
    // A depth of 128 gives groups of min(50, 64) = 50 and 128 / 50 = 2 groups at a time, so up to
    // 100 jobs run together. The setting -1 counts as a depth of 4: two groups of two. The lower
    // bounds of 1 keep a depth of 1 working, where depth / 2 is 0.
    const std::size_t depth = configured == -1 ? 4 : static_cast<std::size_t>(configured);
    const std::size_t group =
        std::max<std::size_t>(1, std::min(kStartTogether, depth / 2));
    std::vector<std::vector<BatchItem *>> groups;
    for (std::size_t i = begin; i < end; ++i) {
        if (groups.empty() || groups.back().size() == group)
            groups.emplace_back();
        // The groups point into items, which must not be resized while they are in use.
        groups.back().push_back(&items[i]);
    }
    Ostrel::parallel_for(
        groups.begin(), groups.end(),
        [this](const std::vector<BatchItem *> &together) {
            Ostrel::parallel_for(
                together.begin(), together.end(),
                [this](BatchItem *item) { sendOne(item->job, item->performed); },
                static_cast<int>(together.size()));
        },
        static_cast<int>(std::max<std::size_t>(1, depth / group)));
}

// The sending loop, which runs until the queue is cancelled. Each pass takes everything pending as
// one round, sends it in batches limited by size and clears m_active. An exception ends the round
// but not the loop.
void SendQueue::dispatch()
{
    for (;;) {
        m_wakeUp.wait();
        if (m_cancelled)
            return;
        std::vector<BatchItem> items;
        try {
            FastLookupSendQueue::ptr active;
            {
                Locked lock(*this);
                // The swap and the reset share one lock. An enqueue therefore either lands before
                // the swap and belongs to this round, or comes after the reset and its wake-up is
                // kept for the next one.
                std::swap(m_pending, m_active);
                m_wakeUp.reset();
                active = m_active;
            }
            // A wake-up can arrive after its jobs were already taken by the previous round. Such
            // an empty pass reports no completed batch.
            if (active->empty())
                continue;
            FastLookupSendQueue::SizeView view;
            active->sortBySize(view);
            for (const boost::weak_ptr<SendJob> &job : view)
                items.push_back(BatchItem{job, false});
            std::size_t next = 0;
            while (next < items.size()) {
                std::size_t begin = next;
                // The first batch after the start carries a single job; the following ones are
                // filled by size.
                if (m_firstUpload) {
                    next = begin + 1;
                    m_firstUpload = false;
                    OSTREL_LOG_TRACE(g_log) << "First upload limited to single item";
                } else {
                    std::int64_t limit = g_sendBatchSize->value();
                    std::int64_t sum = 0;
                    std::int64_t count = 0;
                    // A deletion has size -1 and so hardly moves the sum. The number of jobs is
                    // not limited here, only how many run at once, in sendTogether.
                    while (next < items.size() && sum < limit) {
                        if (SendJob::ptr job = items[next].job.lock()) {
                            sum += job->size.load();
                            ++count;
                        }
                        ++next;
                    }
                    OSTREL_LOG_VERBOSE(g_log)
                        << "Starting send batch " << count << " items, " << sum << " bytes"
                        << (next < items.size() ? " (limited by size)" : "");
                }
                sendTogether(items, begin, next);
            }
            bool pendingEmpty;
            {
                Locked lock(*this);
                // Whatever was not resubmitted by now is forgotten. Jobs that arrived during the
                // round are in m_pending and have armed their own wake-up, so the notifier and the
                // completion report wait for their round.
                m_active->clear();
                pendingEmpty = m_pending->empty();
                if (pendingEmpty) {
                    releaseNotifier();
                    m_flushed = false;
                }
            }
            // Called after the lock is released, so the callback may use the queue.
            if (pendingEmpty && m_batchComplete)
                m_batchComplete(true);
        } catch (Ostrel::OperationAbortedException &) {
            OSTREL_LOG_WARNING(g_log) << "send thread aborted";
            dropPerformed(items);
        } catch (...) {
            OSTREL_LOG_ERROR(g_log) << "Unexpected exception in send thread "
                                    << boost::current_exception_diagnostic_information();
            dropPerformed(items);
        }
    }
}

// Moves due jobs from m_retry to m_pending, keeping a running estimate of the free quota so that
// one pass does not release more than is likely to fit.
void SendQueue::checkRetries()
{
    if (m_cancelled)
        return;
    OSTREL_LOG_TRACE(g_log) << "Checking for uploads to retry";
    std::size_t moved = 0;
    try {
        Callbacks cb = callbacks();
        // The engine is asked before the lock is taken.
        std::uint64_t free = std::numeric_limits<std::uint64_t>::max();
        QuotaInfo quota;
        if (cb.quota && cb.quota(quota) && quota.total > 0) {
            // More used than the quota is no free space at all, not a wrapped-round figure.
            std::uint64_t used = quota.used + quota.otherUsed;
            free = used >= quota.total ? 0 : quota.total - used;
        }
        bool online = cb.online ? cb.online() : true;
        std::uint64_t now = TransferJob::now();
        Locked lock(*this);
        FastLookupSendQueue::SizeView view;
        m_retry->sortBySize(view);
        for (const boost::weak_ptr<SendJob> &weak : view) {
            if (m_cancelled)
                break;
            SendJob::ptr job = weak.lock();
            if (!job) {
                OSTREL_LOG_INFO(g_log) << "Job no longer valid";
                continue;
            }
            job->onRetryCheck(now);
            // Recomputed for each job because free shrinks along the way, and capped since the
            // unlimited value does not fit a signed number.
            std::int64_t freeQuota = static_cast<std::int64_t>(
                std::min<std::uint64_t>(free, std::numeric_limits<std::int64_t>::max()));
            if (!job->isReadyToRetry(now, freeQuota, online))
                continue;
            const std::string path = job->remotePath;
            if (isQueuedLocked(path)) {
                OSTREL_LOG_INFO(g_log) << "Ignoring upload retry on " << path
                                       << " - already queued";
            } else {
                resetForAttempt(*job);
                m_pending->insert(job, path);
                std::int64_t size = job->size.load();
                // With 100 bytes free, a job of 60 leaves 40. If isReadyToRetry still lets a job
                // of 50 through, it goes ahead and free drops to 0 instead of wrapping round.
                if (size > 0 && free < static_cast<std::uint64_t>(size)) {
                    free = 0;
                    OSTREL_LOG_VERBOSE(g_log)
                        << "Scheduling upload retry for " << path << " despite low quota";
                } else if (size > 0) {
                    free -= static_cast<std::uint64_t>(size);
                }
                ++moved;
                ensureNotifier();
            }
            // Removed in both cases: the job is now pending itself, or another one already queued
            // for the path stands in for it.
            m_retry->remove(path);
        }
    } catch (...) {
        OSTREL_LOG_WARNING(g_log) << "Unexpected exception in pending retry check - "
                                  << boost::current_exception_diagnostic_information();
    }
    // Outside the try block, so jobs moved before an exception are still sent. The dispatcher is
    // woken directly, without the delay used for new files.
    if (moved > 0)
        m_wakeUp.set();
}

}  // namespace Sync
