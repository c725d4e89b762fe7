#pragma once
// The common base of the upload and download queues: a thread of its own (a one-thread worker pool
// whose transfer fiber runs the dispatch loop and every transfer of a batch), a storage client whose
// broker chain throttles every stream to the bandwidth cap, a recurring retry timer, and the
// wake-up and shut-down protocol both queues share.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrel/fibersynchronization.h"
#include "ostrel/http/broker.h"
#include "sync/core/runnable.h"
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
    // Under the queue lock: a notifier while the queue has work, none once a batch ends dry.
    void ensureNotifier();
    void releaseNotifier();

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
};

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
