/*
 * Runs a queue's dispatch on a worker pool of one thread beside a recurring retry check, and
 * supplies the connection options, bandwidth throttle and lock guard that queues share. run
 * schedules the thread function and arms the timer; cancel ends the retry checks and raises the
 * cancel flag; stop does the same, then wakes dispatch, waits for it and stops the pool. The
 * broker options carry callbacks holding a plain pointer to the queue, so whatever uses them must
 * not outlive it.
 */
#include "sync/transfer/transfer_queue.h"

#include <algorithm>
#include <thread>

#include <boost/bind/bind.hpp>
#include <boost/core/null_deleter.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/assert.h"
#include "ostrel/config.h"
#include "ostrel/fiber.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/streams/throttle.h"
#include "ostrel/timer.h"
#include "ostrel/workerpool.h"
#include "sync/transfer/queue_working_notifier.h"
#include "sync/transfer/transfer_job.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:file_queue");

Ostrel::ConfigVar<std::uint32_t>::ptr g_conns = Ostrel::Config::lookup<std::uint32_t>(
    "zosync.conns", 4, "Maximum number of connections to vandril server for downloading files");
Ostrel::ConfigVar<std::uint32_t>::ptr g_connsForUpload = Ostrel::Config::lookup<std::uint32_t>(
    "zosync.connsforupload", 1,
    "Maximum number of connections to vandril server for uploading files");
Ostrel::ConfigVar<std::int64_t>::ptr g_transferCancelThreshold =
    Ostrel::Config::lookup<std::int64_t>(
        "zosync.transfercancelthreshold", 5242880,
        "if a file changes while being transferred, cancel transfer if at least this much stale "
        "data remains to be sent");
Ostrel::ConfigVar<std::int32_t>::ptr g_encryptionParallelism =
    Ostrel::Config::lookup<std::int32_t>("zosync.encryptionparallelism", 0,
                                         "maximum number of threads to encrypt (0 = default)");

// A recurring timer of 0 would spin the I/O manager: the retry check runs at most once a second.
const unsigned long long MIN_RETRY_INTERVAL_US = 1000000ull;

// Gives the thread to other work while something it waits for finishes elsewhere.
void yieldOnce()
{
    // Inside a scheduler the fiber must step aside, or it could hold up the very work it waits for
    // when that runs on the same thread.
    if (Ostrel::Scheduler::current())
        Ostrel::Scheduler::yield();
    else
        std::this_thread::yield();
}

}  // namespace

namespace TransferQueueSettings {
std::int64_t transferCancelThreshold() { return g_transferCancelThreshold->value(); }
int pipelineDepth(std::int32_t configured)
{
    // Only -1 and positive depths pass through: 8 stays 8, while 0 and -5 become 1.
    return configured == -1 || configured > 0 ? configured : 1;
}
}  // namespace TransferQueueSettings

TransferQueue::TransferQueue(bool isSend, boost::shared_ptr<Ostrel::TimerManager> timerManager,
                             const BatchCompleteCallback &batchComplete)
    : bandwidthCap(0), m_batchComplete(batchComplete),
      m_workerPool(new Ostrel::WorkerPool(1, false)), m_wakeUp(false), m_isSend(isSend),
      m_cancelled(false), m_timerManager(timerManager), m_exited(false)
{
    // Starts set so that stop on a queue that was never run does not wait for a thread that will
    // never signal.
    m_exited.set();
}

TransferQueue::~TransferQueue()
{
    // Covers a queue destroyed without cancel, which would already have dropped the timer.
    if (m_retryTimer)
        m_retryTimer->cancel();
    // Not under the lock: nothing else reaches a queue that is being destroyed.
    m_notifier.reset();
}

void TransferQueue::run()
{
    m_workerPool->schedule(
        boost::function<void()>(boost::bind(&TransferQueue::transferThread, this)));
    // A token that owns nothing: the null deleter keeps it from deleting the queue. The timer
    // holds it weakly, so checks stop once cancel releases it.
    m_self.reset(this, boost::null_deleter());
    // Half the sharing violation delay, so a retry due after that delay is noticed at most about
    // half of it late: 60 seconds gives a check every 30. A setting of 0 or 1 is raised to one
    // second below.
    unsigned long long interval =
        static_cast<unsigned long long>(TransferSettings::shareViolationRetryDelay()) * 1000000ull /
        2;
    interval = std::max(interval, MIN_RETRY_INTERVAL_US);
    m_retryTimer = m_timerManager->registerConditionalTimer(
        interval, boost::bind(&TransferQueue::checkRetries, this),
        boost::weak_ptr<void>(m_self), true);
}

void TransferQueue::cancel()
{
    // Makes a repeated call harmless, which stop relies on when the queue was cancelled before.
    if (m_cancelled)
        return;
    if (m_retryTimer) {
        m_retryTimer->cancel();
        m_retryTimer.reset();
    }
    // The timer is cancelled first so that no new check is due, then the token is dropped, then a
    // running check is waited for. Calling this from checkRetries itself, or while holding a lock
    // the check needs, would therefore never return.
    boost::weak_ptr<TransferQueue> weak(m_self);
    m_self.reset();
    // A retry check that is running holds a strong reference from its condition: let it finish.
    while (weak.use_count() != 0)
        yieldOnce();
    // Raised after the wait, so a check that was still running saw the queue as live.
    m_cancelled = true;
}

void TransferQueue::stop()
{
    cancel();
    // The cancel flag is already up when the event is set, so a dispatch waiting on it can see on
    // waking that it should leave.
    m_wakeUp.set();
    OSTREL_LOG_DEBUG(g_log) << "TransferQueue: waiting for transfer thread to exit";
    m_exited.wait();
    m_workerPool->stop();
}

void TransferQueue::transferThread()
{
    m_exited.reset();
    OSTREL_LOG_DEBUG(g_log) << (m_isSend ? "send" : "recv") << " transferThread starting";
    try {
        // A queue cancelled before its thread got going skips dispatch altogether.
        if (!m_cancelled)
            dispatch();
    } catch (...) {
        // dispatch catches per batch; this is a last guard so that stop never waits for ever.
        OSTREL_LOG_ERROR(g_log) << "Unexpected exception in transfer thread "
                                << boost::current_exception_diagnostic_information();
    }
    // Reached after an exception as well, because stop blocks on this event.
    m_exited.set();
    OSTREL_LOG_DEBUG(g_log) << "transferThread exited";
}

void TransferQueue::ensureNotifier()
{
    // Repeated calls keep the same notifier, so a single releaseNotifier ends it however often
    // this ran.
    if (!m_notifier)
        m_notifier.reset(new QueueWorkingNotifier);
}

void TransferQueue::releaseNotifier() { m_notifier.reset(); }

void TransferQueue::configureBrokerOptions(Ostrel::HTTP::RequestBrokerOptions &options,
                                           bool upload, const RetryDelay &delay)
{
    std::uint32_t n = upload ? g_connsForUpload->value() : g_conns->value();
    // Held between 1 and 16: a setting of 0 gives 1 connection, 40 gives 16.
    options.connectionsPerHost = std::min<std::uint32_t>(std::max<std::uint32_t>(n, 1), 16);
    options.scheduler = m_workerPool.get();
    // Copied into the lambda because the options outlast this call, while the reference may not.
    RetryDelay wrapped = delay;
    options.retryDelay = [this, upload, wrapped](unsigned long long retries) {
        return retryAfterNetworkError(static_cast<std::size_t>(retries), upload, wrapped);
    };
    options.streamBrokerFilter.reset(new ThrottleStreamBrokerFilter(
        boost::bind(&TransferQueue::throttleRate, this), m_timerManager.get()));
}

void TransferQueue::setConnectionCache(
    const boost::shared_ptr<Ostrel::HTTP::ConnectionCache> &cache)
{
    m_connectionCache = cache;
}

// The cap is shared evenly among the connections active now: 1000000 with 4 busy gives 250000
// each. Without a connection cache, or with nothing busy, the full cap is returned, which also
// avoids dividing by zero.
std::uint32_t TransferQueue::throttleRate()
{
    std::uint32_t cap = bandwidthCap.load();
    if (cap == 0)
        return 0;
    if (!m_connectionCache)
        return cap;
    unsigned long long busy = m_connectionCache->countActiveConnections();
    return busy == 0 ? cap : static_cast<std::uint32_t>(cap / busy);
}

bool TransferQueue::retryAfterNetworkError(std::size_t retries, bool upload,
                                           const RetryDelay &delay)
{
    // An empty delay function means no retry; otherwise its answer decides.
    bool again = delay && delay(retries);
    if (again) {
        OSTREL_LOG_DEBUG(g_log) << "Ready to retry after file "
                                << (upload ? "upload" : "download") << " network error";
    }
    return again;
}

TransferQueue::Locked::Locked(TransferQueue &queue) : m_queue(queue), m_owns(true)
{
    m_queue.m_lock.lock();
    acquired();
}

// When the lock is taken elsewhere, m_owns stays false, nothing is counted and unlock does
// nothing. The caller must check for ownership before touching the queue's state.
TransferQueue::Locked::Locked(TransferQueue &queue, std::try_to_lock_t)
    : m_queue(queue), m_owns(queue.m_lock.try_lock())
{
    if (m_owns)
        acquired();
}

void TransferQueue::Locked::acquired()
{
#ifndef NDEBUG
    const void *fiber = Ostrel::Fiber::current().get();
    // The lock is recursive for the thread: a second fiber of the same thread getting in means
    // the first one suspended while holding it.
    OSTREL_ASSERT(m_queue.m_lockDepth == 0 || m_queue.m_lockFiber == fiber);
    m_queue.m_lockFiber = fiber;
#endif
    // Counts nested holds. The mutex itself guards the count, so it changes only while the lock is
    // held.
    ++m_queue.m_lockDepth;
    AfterQueueLock::enter();
}

void TransferQueue::Locked::unlock()
{
    if (!m_owns)
        return;
    // Cleared first so that a second unlock of the same guard is a no-op.
    m_owns = false;
#ifndef NDEBUG
    OSTREL_ASSERT(m_queue.m_lockFiber == Ostrel::Fiber::current().get());
#endif
    // The fiber is forgotten only at the outermost release: going from depth 2 to 1 keeps it. This
    // has to precede the mutex unlock, after which another thread may write these fields.
    if (--m_queue.m_lockDepth == 0)
        m_queue.m_lockFiber = nullptr;
    m_queue.m_lock.unlock();
    // Comes after the mutex release, so that whatever it sets off does not run under this guard's
    // hold.
    AfterQueueLock::leave();
}

// Created without a parent broker; one must be attached before getStream can succeed.
ThrottleStreamBrokerFilter::ThrottleStreamBrokerFilter(const RateFunction &rate,
                                                       Ostrel::TimerManager *timerManager)
    : Ostrel::HTTP::StreamBrokerFilter(Ostrel::HTTP::StreamBroker::ptr()), m_rate(rate),
      m_timerManager(timerManager)
{}

ThrottleStreamBrokerFilter::~ThrottleStreamBrokerFilter()
{
    OSTREL_LOG_TRACE(g_log) << "ThrottleStreamBrokerFilter destroyed";
}

Ostrel::Stream::ptr ThrottleStreamBrokerFilter::getStream(const Ostrel::URI &uri)
{
    Ostrel::HTTP::StreamBroker::ptr p = parent();
    if (!p)
        OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
    Ostrel::Stream::ptr stream = p->getStream(uri);
    if (!m_rate)
        return stream;
    // The stream gets its own copy of the rate function and so does not depend on this filter
    // staying alive. The timer manager is passed as a plain pointer and must outlive the stream.
    RateFunction rate = m_rate;
    return Ostrel::Stream::ptr(new Ostrel::ThrottleStream(
        stream, [rate]() -> unsigned int { return rate(); }, m_timerManager));
}

}  // namespace Sync
