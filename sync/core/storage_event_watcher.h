#pragma once
// Keeps one long poll open on the storage service's change events for the account's container and
// turns each answer or failure into a result for the remote change detector. Between polls it
// reconnects on a timer, sooner after a network change.
#include <atomic>
#include <cstdint>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrel/exception.h"
#include "ostrel/fibersynchronization.h"
#include "sync/transfer/runnable.h"

namespace Ostrel {
class IOManager;
class Timer;
namespace HTTP {
class ConnectionCache;
}
}  // namespace Ostrel

namespace Kelvane {
class VandrilClient;
}

namespace Sync {

class VandrilConnector;

// The event endpoint answered something that is neither a change nor a lease expiry.
struct UnknownProtocol : virtual Ostrel::NativeException
{
};

class VandrilEventWatcher : public Runnable
{
public:
    typedef boost::shared_ptr<VandrilEventWatcher> ptr;

    enum NotifResult {
        CHANGE_DETECTED = 1,
        ORDINAL_CHANGED = 2,
        METADATA_CHANGED = 3,
        LEASE_EXPIRED = 4,
        TEMPORARY_ERROR = 5,
        TEMPORARY_ERROR_FAST_RETRY = 6,
        NOTIFICATIONS_UNAVAILABLE = 7,
        ACCESS_DENIED = 9,
    };

    typedef boost::function<void(int result)> NotificationCallback;
    typedef std::vector<boost::shared_ptr<Ostrel::HTTP::ConnectionCache>> ConnectionCaches;
    // Builds a fresh storage client for one round of long polls, without the retry broker, whose
    // reads and writes time out after timeoutUs; the chain's connection caches go to caches.
    typedef boost::function<boost::shared_ptr<Kelvane::VandrilClient>(unsigned long long timeoutUs,
                                                                      ConnectionCaches &caches)>
        ClientFactory;

    // The engine's form: clients come from the connector's broker options.
    VandrilEventWatcher(boost::shared_ptr<VandrilConnector> connector,
                        boost::shared_ptr<Ostrel::IOManager> ioManager,
                        const NotificationCallback &onNotification, std::int64_t knownOrdinal);
    VandrilEventWatcher(const ClientFactory &clientFactory,
                        boost::shared_ptr<Ostrel::IOManager> ioManager,
                        const NotificationCallback &onNotification, std::int64_t knownOrdinal);
    ~VandrilEventWatcher() override;
    VandrilEventWatcher(const VandrilEventWatcher &) = delete;
    VandrilEventWatcher &operator=(const VandrilEventWatcher &) = delete;

    void run() override;
    // Sets the flag and cuts a poll in flight (its connections are aborted, so the exchange ends
    // with OperationAbortedException); a round that has not built its client yet does not start.
    // Takes the watcher's fiber mutex: call it on a fiber.
    void cancel() override;
    // Cancels, then returns once a running loop has let go of the watcher; pending timers then do
    // nothing.
    void stop() override;
    // After a network change: aborts a running poll for a quick retry, or brings a pending
    // reconnect forward.
    void reconnect();

    // One long-poll exchange; throws what the exchange throws.
    void doRequest(Kelvane::VandrilClient &client);

    std::int64_t knownOrdinal() const { return m_knownOrdinal.load(); }
    bool isIdle() const { return m_idle.load(); }

private:
    void watchLoop();
    void scheduleReconnect();
    void startTimer(unsigned long long us);
    void notify(int result);
    // Aborts the connections of the current round's client. Under m_mutex.
    void abortConnections();

    ClientFactory m_clientFactory;
    boost::shared_ptr<Ostrel::IOManager> m_ioManager;
    NotificationCallback m_onNotification;
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_idle{true};
    std::atomic<bool> m_fastReconnect{false};
    std::atomic<std::int64_t> m_knownOrdinal;
    boost::shared_ptr<VandrilEventWatcher> m_self;
    Ostrel::FiberMutex m_mutex;
    boost::shared_ptr<Ostrel::Timer> m_reconnectTimer;
    ConnectionCaches m_connectionCaches;
};

}  // namespace Sync
