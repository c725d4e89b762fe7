#pragma once
// The common base of the upload and download queues: a thread of its own (a one-thread worker pool
// whose transfer fiber runs the dispatch loop and every transfer of a batch), a storage client whose
// broker chain throttles every stream to the bandwidth cap, a recurring retry timer, and the
// wake-up and shut-down protocol both queues share.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrel/fibersynchronization.h"
#include "ostrel/http/broker.h"
#include "sync/transfer/runnable.h"
#include "sync/db/fs_less.h"
#include "sync/transfer/file_queue.h"

namespace Ostrel {
class Timer;
class TimerManager;
class WorkerPool;
}  // namespace Ostrel

namespace Sync {

class QueueWorkingNotifier;
class VandrilClientEx;
class VandrilConnector;

class TransferQueue : public Runnable
{
public:
    typedef boost::shared_ptr<TransferQueue> ptr;
    // Decides whether retry n of a failed request may go ahead, after waiting the back-off.
    typedef boost::function<bool(std::size_t)> RetryDelay;

    ~TransferQueue() override;

    // Starts the transfer fiber and the retry timer.
    void run() override;
    // Stops the timers, waits until no timer callback of the queue runs, sets the cancelled flag.
    // Runs on a fiber; a second call does nothing.
    void cancel() override;
    // cancel, then wakes the transfer fiber, waits until it has left and stops the worker pool.
    void stop() override;

    // The queue's storage client: connections per host from "zosync.conns" or
    // "zosync.connsforupload" (1 to 16), the chain's fibers on this queue's thread, every stream
    // throttled.
    boost::shared_ptr<VandrilClientEx> createStorageClient(VandrilConnector &connector, bool upload);
    // The queue's part of createStorageClient: connections per host, the queue's thread, the
    // retry-delay function wrapping delay, and the throttle filter, set in options.
    void configureBrokerOptions(Ostrel::HTTP::RequestBrokerOptions &options, bool upload,
                                const RetryDelay &delay);
    // The first connection cache of the queue's chain, whose busy connections share the cap.
    void setConnectionCache(const boost::shared_ptr<Ostrel::HTTP::ConnectionCache> &cache);
    // The rate of the queue's throttled streams: the cap shared evenly by the busy connections.
    std::uint32_t throttleRate();
    bool retryAfterNetworkError(std::size_t retries, bool upload, const RetryDelay &delay);

    // Bits per second for each direction, 0 unlimited; written by the engine at any time.
    std::atomic<std::uint32_t> bandwidthCap;

protected:
    TransferQueue(bool isSend, boost::shared_ptr<Ostrel::TimerManager> timerManager,
                  const BatchCompleteCallback &batchComplete);

    // The body of the transfer fiber; returns when it finds the queue cancelled after a wake-up.
    virtual void dispatch() = 0;
    // What the retry timer calls (on the I/O manager's threads).
    virtual void checkRetries() = 0;

    void transferThread();
    // Under the queue lock: a notifier while the queue has work, none once a batch ends dry. Its
    // posts wait until the lock is released.
    void ensureNotifier();
    void releaseNotifier();

    // Holds the queue lock for bookkeeping. What the holder posts or calls back through
    // AfterQueueLock runs once its thread has released its last queue lock. Debug builds check
    // that the fiber that took the lock is the one that takes it again and releases it: a fiber
    // that suspended while holding it would let another fiber of the same thread in.
    class Locked
    {
    public:
        explicit Locked(TransferQueue &queue);
        // Only tries: owns() says whether it got the lock.
        Locked(TransferQueue &queue, std::try_to_lock_t);
        ~Locked() { unlock(); }
        Locked(const Locked &) = delete;
        Locked &operator=(const Locked &) = delete;

        bool owns() const { return m_owns; }
        void unlock();

    private:
        void acquired();
        TransferQueue &m_queue;
        bool m_owns;
    };

    // Guards the derived queue's sub-queues and their exchange; held for bookkeeping only, never
    // while a transfer runs or a fiber could suspend.
    std::recursive_mutex m_lock;
    BatchCompleteCallback m_batchComplete;
    boost::shared_ptr<Ostrel::WorkerPool> m_workerPool;
    Ostrel::FiberEvent m_wakeUp;
    std::unique_ptr<QueueWorkingNotifier> m_notifier;
    const bool m_isSend;
    std::atomic<bool> m_cancelled;
    boost::shared_ptr<Ostrel::TimerManager> m_timerManager;
    boost::shared_ptr<Ostrel::Timer> m_retryTimer;
    Ostrel::FiberEvent m_exited;
    boost::shared_ptr<TransferQueue> m_self;
    boost::shared_ptr<Ostrel::HTTP::ConnectionCache> m_connectionCache;

private:
    // The fiber holding the lock and how often it took it (changed only under the lock).
    const void *m_lockFiber = nullptr;
    int m_lockDepth = 0;
};

namespace TransferQueueSettings {
// "zosync.transfercancelthreshold": a running transfer with more than this many bytes left is
// stopped when a newer one of the same path arrives; with less it may finish.
std::int64_t transferCancelThreshold();
// The number of fibers a batch runs on for a configured pipeline depth: 0 and values below -1
// would start none and wait for ever, so they give 1; -1 is parallel_for's default.
int pipelineDepth(std::int32_t configured);

// Some key of the sub-queue map lies below prefix (begins with it, byte for byte). Keys of a case
// variant of the folder sort among its own: they are passed over, not taken for the end.
template <class Map>
bool hasKeyUnder(const Map &jobs, const std::string &prefix)
{
    std::string lowered = lowerPath(prefix);
    for (auto it = jobs.lower_bound(prefix); it != jobs.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) == 0)
            return true;
        if (lowerPath(it->first).compare(0, lowered.size(), lowered) != 0)
            return false;
    }
    return false;
}
}  // namespace TransferQueueSettings

// Throttles every stream of a queue's broker chain (it sits right above the socket streams).
class ThrottleStreamBrokerFilter : public Ostrel::HTTP::StreamBrokerFilter
{
public:
    typedef boost::function<std::uint32_t()> RateFunction;

    ThrottleStreamBrokerFilter(const RateFunction &rate, Ostrel::TimerManager *timerManager);
    ~ThrottleStreamBrokerFilter() override;

    Ostrel::Stream::ptr getStream(const Ostrel::URI &uri) override;

private:
    RateFunction m_rate;
    Ostrel::TimerManager *m_timerManager;
};

}  // namespace Sync
