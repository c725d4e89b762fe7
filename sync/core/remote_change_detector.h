#pragma once
// Brings the service's changes to the remote synchroniser: a long poll on the container's change
// events, and a server listing (MDBScanner) when they report a change, when asked, or at the
// fallback interval.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrel/fibersynchronization.h"
#include "sync/transfer/runnable.h"

namespace Kelvane {
struct NamedObject;
}
namespace Ostrel {
class IOManager;
}

namespace Sync {

class MDBScanner;
class VandrilClientEx;
class VandrilConnector;
class VandrilEventWatcher;

class RemoteChangeDetector : public Runnable
{
public:
    typedef boost::shared_ptr<RemoteChangeDetector> ptr;
    typedef boost::function<void(const Kelvane::NamedObject &)> ScanItemCallback;
    typedef boost::function<void()> ScanStartCallback;
    typedef boost::function<void(const std::string &remoteRoot, std::int64_t ordinal)>
        ScanCompleteCallback;
    typedef boost::function<void(int notificationState)> ConnectionStatusCallback;
    typedef boost::function<void()> RescanCheckCallback;
    // Builds the event watcher of a run (known ordinal, result callback); the engine's builds it
    // on the connector.
    typedef boost::function<boost::shared_ptr<VandrilEventWatcher>(
        std::int64_t knownOrdinal, const boost::function<void(int)> &onNotification)>
        WatcherFactory;

    enum NotificationState { CHANNEL_FAILING = 0, WORKING = 1, INVALID_CREDENTIALS = 2, ACCESS_REFUSED = 3 };
    enum LoopState { LOOP_IDLE = 1, LOOP_SLEEPING = 2, LOOP_LISTING = 3, LOOP_STARTED = 4 };

    RemoteChangeDetector(boost::shared_ptr<Ostrel::IOManager> ioManager,
                         boost::shared_ptr<VandrilClientEx> client,
                         boost::shared_ptr<VandrilConnector> connector,
                         const std::string &remoteRoot, const ScanItemCallback &onScanItem,
                         const ScanStartCallback &onScanStart,
                         const ScanCompleteCallback &onScanComplete,
                         const ConnectionStatusCallback &connectionStatus,
                         const RescanCheckCallback &rescanCheck);
    ~RemoteChangeDetector() override;
    RemoteChangeDetector(const RemoteChangeDetector &) = delete;
    RemoteChangeDetector &operator=(const RemoteChangeDetector &) = delete;

    // Takes the container's ordinal, starts the event watcher and the listing loop; returns at
    // once. Nothing while a loop runs.
    void run() override;
    void cancel() override;
    // Stops the watcher, then waits for the loop's end.
    void stop() override;

    // The next pass queries the server whatever the long poll said.
    void requestQuery();
    // Marks a reconnection, runs the reconnect callback when set, and restarts the long poll.
    void reconnect();
    // A result of the event watcher.
    void onNotification(int result);

    // The listing scanner: its ordinal is where the next listing starts. Only the loop's fiber
    // uses it while the loop runs.
    MDBScanner &scanner();
    // Moves the listing's lower ordinal: the loop applies it before its next listing (the
    // scanner belongs to the loop's fiber). Any thread may call it.
    void setLowerOrdinal(std::int64_t ordinal);
    // The scanner's ordinal as last published by the loop (0 until the first run).
    std::int64_t currentOrdinal() const;
    // Unix seconds of the last server query; 0 before the first.
    std::int64_t lastQueryTime() const;
    std::string remoteRoot() const { return m_remoteRoot; }
    std::string statisticsText() const;
    int notificationState() const { return m_notificationState.load(); }
    int loopState() const { return m_loopState.load(); }
    bool usingNotifications() const { return m_usingNotifications.load(); }
    bool queryPending() const { return m_queryPending.load(); }
    bool metadataChangePending() const { return m_metadataChangePending.load(); }
    // Seconds a failed listing waits before it is tried again; 0 after a completed listing.
    int listingRetryDelay() const { return m_listingRetryDelay.load(); }

    // Replaces the connector-based watcher (tests build it on their own clients).
    void setWatcherFactory(const WatcherFactory &factory) { m_watcherFactory = factory; }
    // Called instead of the completion callback when a listing ends with an exception, so that
    // what its start callback took (the receive queue's hold) is given back.
    void setScanAbortedCallback(const ScanStartCallback &callback) { m_onScanAborted = callback; }

private:
    void pollLoop();
    void doQuery();
    void setNotificationState(int state);

    boost::shared_ptr<Ostrel::IOManager> m_ioManager;
    boost::shared_ptr<VandrilClientEx> m_client;
    boost::shared_ptr<VandrilConnector> m_connector;
    std::string m_remoteRoot;
    ScanItemCallback m_onScanItem;
    ScanStartCallback m_onScanStart;
    ScanCompleteCallback m_onScanComplete;
    ScanStartCallback m_onScanAborted;
    ConnectionStatusCallback m_connectionStatus;
    RescanCheckCallback m_rescanCheck;
    WatcherFactory m_watcherFactory;
    std::unique_ptr<MDBScanner> m_scanner;
    boost::shared_ptr<VandrilEventWatcher> m_watcher;

    std::atomic<bool> m_usingNotifications;
    std::atomic<bool> m_queryPending{false};
    std::atomic<bool> m_metadataChangePending{false};
    std::atomic<std::int32_t> m_secondsSinceQuery{-1};
    // Listings that failed in a row, and the seconds the next one waits after the last.
    std::atomic<std::uint32_t> m_failedListings{0};
    std::atomic<std::int32_t> m_listingRetryDelay{0};
    std::atomic<std::int32_t> m_loopState{LOOP_IDLE};
    std::atomic<bool> m_cancelled{false};
    std::atomic<std::int32_t> m_notificationState{WORKING};
    std::atomic<std::int64_t> m_ordinal{0};
    // An ordinal set from outside the loop and not yet applied; -1 when none.
    std::atomic<std::int64_t> m_seededOrdinal{-1};
    std::atomic<std::int64_t> m_lastQueryTime{0};

    Ostrel::FiberMutex m_loopMutex;
    Ostrel::FiberConditionVariable m_loopDone;

    std::atomic<std::uint64_t> m_queries{0};
    std::atomic<std::uint64_t> m_temporaryErrors{0};
    std::atomic<std::uint64_t> m_leaseExpired{0};
    std::atomic<std::uint64_t> m_changeDetected{0};
    std::atomic<std::uint64_t> m_ordinalChanged{0};
    std::atomic<std::uint64_t> m_metadataChanged{0};
};

}  // namespace Sync
