/*
 * Watches a container for changes and lists them from a loop that wakes about once a second,
 * prompted by an event watcher, by requests or by elapsed time. onNotification, requestQuery and
 * setLowerOrdinal leave what they want in atomic members; pollLoop reads these and calls doQuery,
 * so the listing itself stays on the loop's fiber. A listing that reports failure is retried
 * later, whereas an exception from it ends the loop. run starts the watcher and the loop, both of
 * which hold a bare this, so stop must have returned before the object is destroyed.
 */
#include "sync/core/remote_change_detector.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/pointer_cast.hpp>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/client.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "sync/core/storage_event_watcher.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/local/mdb_scanner.h"
#include "sync/services/notifications.h"
#include "sync/transfer/transfer_job.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:remotechange");

// 0 turns periodic listings off, leaving those that are requested or reported. onNotification may
// overwrite this variable with the fallback interval, which then holds for every reader of it.
Ostrel::ConfigVar<int>::ptr g_remoteScanInterval =
    Ostrel::Config::lookup<int>("zosync.remotescaninterval", 10800, "Remote scan interval (seconds)");
// Measured in pollLoop from the last query, not from the event. With 20, an event 50 seconds after
// the last query is listed on the next pass, while one 5 seconds after it waits about 15 more, so
// a burst of events shares one listing.
Ostrel::ConfigVar<int>::ptr g_remoteScanDelay = Ostrel::Config::lookup<int>(
    "zosync.remotescandelay", 20,
    "Delay between recieving an event and executing the remote scan (seconds)");
Ostrel::ConfigVar<int>::ptr g_fallbackRemoteScanInterval = Ostrel::Config::lookup<int>(
    "zosync.fallbackremotescaninterval", 1800,
    "Remote query interval when notification system not available (seconds)");

// The variable is looked up by name alone; if it is not there or is not a bool, the cast gives
// null and the answer is false.
bool internalNotificationsOn()
{
    auto var = boost::dynamic_pointer_cast<Ostrel::ConfigVar<bool>>(
        Ostrel::Config::lookup("zosync.notifyinternal"));
    return var && var->value();
}

// Gives 0 when the exception carries no request. That matches neither 401 nor 403, so pollLoop
// logs it as an unexpected error and leaves the notification state alone.
int responseStatus(const Ostrel::HTTP::InvalidResponseException &e)
{
    boost::shared_ptr<Ostrel::HTTP::ClientRequest> request = e.request();
    return request ? request->response().status.status : 0;
}

}  // namespace

RemoteChangeDetector::RemoteChangeDetector(
    boost::shared_ptr<Ostrel::IOManager> ioManager, boost::shared_ptr<VandrilClientEx> client,
    boost::shared_ptr<VandrilConnector> connector, const std::string &remoteRoot,
    const ScanItemCallback &onScanItem, const ScanStartCallback &onScanStart,
    const ScanCompleteCallback &onScanComplete, const ConnectionStatusCallback &connectionStatus,
    const RescanCheckCallback &rescanCheck)
    : m_ioManager(ioManager), m_client(client), m_connector(connector), m_remoteRoot(remoteRoot),
      m_onScanItem(onScanItem), m_onScanStart(onScanStart), m_onScanComplete(onScanComplete),
      m_connectionStatus(connectionStatus), m_rescanCheck(rescanCheck),
      m_scanner(new MDBScanner(client, remoteRoot)),
      m_usingNotifications(g_remoteScanInterval->value() != 0), m_loopDone(m_loopMutex)
{
    // Directories are changes too (created, deleted on another device).
    m_scanner->makeListOptions().IncludeDirectories = true;
    // Without a connector no factory is set and run starts no watcher, unless setWatcherFactory
    // supplies one; listings then depend on the interval and on requestQuery. The lambda holds its
    // own references to the connector and the I/O manager.
    if (connector) {
        boost::shared_ptr<Ostrel::IOManager> io = ioManager;
        m_watcherFactory = [connector, io](std::int64_t known,
                                           const boost::function<void(int)> &onNotification) {
            return boost::shared_ptr<VandrilEventWatcher>(
                new VandrilEventWatcher(connector, io, onNotification, known));
        };
    }
}

RemoteChangeDetector::~RemoteChangeDetector()
{
    OSTREL_LOG_TRACE(g_log) << "RemoteChangeDetector being destroyed";
}

void RemoteChangeDetector::run()
{
    // Only the caller that moves the state from idle to started goes on, so two calls cannot start
    // two loops. The counters below therefore cover a single run, but m_queryPending is kept: a
    // query requested before run is still carried out.
    std::int32_t expected = LOOP_IDLE;
    if (!m_loopState.compare_exchange_strong(expected, LOOP_STARTED))
        return;
    m_queries = 0;
    m_temporaryErrors = 0;
    m_leaseExpired = 0;
    m_changeDetected = 0;
    m_ordinalChanged = 0;
    m_metadataChanged = 0;

    // An unknown ordinal (-1) lists the whole container.
    m_scanner->ordinal = std::max<std::int64_t>(0, m_client->containerContext()->monotonicOrdinal.load());
    m_ordinal = m_scanner->ordinal;

    if (m_watcherFactory) {
        // The listing's ordinal is the next one to list from; the event endpoint reports the
        // container's last change. The watcher compares the latter, so it starts from the last
        // change the listing has covered.
        const std::int64_t lastListed = m_scanner->ordinal > 0 ? m_scanner->ordinal - 1 : 0;
        // For example, a listing ordinal of 57 gives the watcher 56, and 0 stays 0.
        m_watcher = m_watcherFactory(lastListed,
                                     [this](int result) { onNotification(result); });
        if (m_watcher)
            m_watcher->run();
    }
    // cancel leaves this flag set, so it must be cleared before the loop is scheduled, or a
    // restarted loop would end on its first test.
    m_cancelled = false;
    m_ioManager->schedule(boost::function<void()>([this] { pollLoop(); }));
}

// The exchange lets only the first call through to the watcher. The loop is not woken; it sees the
// flag at its next test, so a caller that needs it finished must use stop.
void RemoteChangeDetector::cancel()
{
    if (m_cancelled.exchange(true))
        return;
    if (m_watcher)
        m_watcher->cancel();
}

void RemoteChangeDetector::stop()
{
    cancel();
    if (m_watcher) {
        m_watcher->stop();
        m_watcher.reset();
    }
    OSTREL_LOG_TRACE(g_log) << "RemoteChangeDetector::stop - wait for run completion";
    {
        // pollLoop sets LOOP_IDLE and signals under this same mutex, so the signal cannot slip in
        // between the test and the wait. If no loop was ever started, the state is idle already
        // and nothing is waited for.
        Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_loopMutex);
        while (m_loopState != LOOP_IDLE)
            m_loopDone.wait();
    }
    OSTREL_LOG_TRACE(g_log) << "RemoteChangeDetector::stop - done waiting for run loop";
}

// Only sets a flag. The listing still waits for the scan delay or the retry delay, whichever is
// longer, and while the channel is failing it waits for the fallback interval.
void RemoteChangeDetector::requestQuery() { m_queryPending = true; }

void RemoteChangeDetector::setLowerOrdinal(std::int64_t ordinal)
{
    // Negative values become 0 because -1 in this member means that nothing is set. A second call
    // before the next listing replaces the first.
    m_seededOrdinal = std::max<std::int64_t>(0, ordinal);
}

// Setting WORKING takes pollLoop out of its failing-channel branch, so a pending listing has only
// the normal scan delay to wait. m_failedListings is kept, so if the next listing fails too, its
// delay goes on growing from the earlier count.
void RemoteChangeDetector::reconnect()
{
    // A listing that failed while the network was away need not wait out its delay.
    m_listingRetryDelay = 0;
    setNotificationState(WORKING);
    if (m_watcher)
        m_watcher->reconnect();
}

void RemoteChangeDetector::setNotificationState(int state)
{
    m_notificationState = state;
    if (m_connectionStatus)
        m_connectionStatus(state);
}

MDBScanner &RemoteChangeDetector::scanner() { return *m_scanner; }

std::int64_t RemoteChangeDetector::currentOrdinal() const { return m_ordinal.load(); }

std::int64_t RemoteChangeDetector::lastQueryTime() const { return m_lastQueryTime.load(); }

std::string RemoteChangeDetector::statisticsText() const
{
    std::ostringstream os;
    os << "Remote Change Detector: Queries: " << m_queries
       << " Using notifications: " << (m_usingNotifications ? 1 : 0)
       << " Notification Temporary Errors: " << m_temporaryErrors
       << " Change detected: " << m_changeDetected << " GenId change: " << m_ordinalChanged
       << " Lease Expired: " << m_leaseExpired << " Metadata Change detected:" << m_metadataChanged;
    return os.str();
}

// Turns a watcher result into flags and a state and leaves the listing to pollLoop. The status
// callback at the end runs for every result, even when the state has not changed.
void RemoteChangeDetector::onNotification(int result)
{
    switch (result) {
    case VandrilEventWatcher::CHANGE_DETECTED:
        m_notificationState = WORKING;
        m_queryPending = true;
        ++m_changeDetected;
        break;
    case VandrilEventWatcher::ORDINAL_CHANGED:
        m_notificationState = WORKING;
        m_queryPending = true;
        ++m_ordinalChanged;
        break;
    case VandrilEventWatcher::METADATA_CHANGED:
        m_notificationState = WORKING;
        m_metadataChangePending = true;
        ++m_metadataChanged;
        break;
    case VandrilEventWatcher::LEASE_EXPIRED:
        // The channel works again after failures: what it missed meanwhile needs a listing.
        if (m_notificationState.exchange(WORKING) == CHANNEL_FAILING)
            m_queryPending = true;
        ++m_leaseExpired;
        break;
    case VandrilEventWatcher::TEMPORARY_ERROR:
        m_notificationState = CHANNEL_FAILING;
        ++m_temporaryErrors;
        break;
    case VandrilEventWatcher::TEMPORARY_ERROR_FAST_RETRY:
        break;
    case VandrilEventWatcher::NOTIFICATIONS_UNAVAILABLE: {
        m_notificationState = WORKING;
        m_usingNotifications = false;
        const int interval = g_remoteScanInterval->value();
        const int fallback = g_fallbackRemoteScanInterval->value();
        // An interval of 0 means periodic listings were switched off, and they stay off. Otherwise
        // the fallback takes over: with the defaults, 10800 seconds become 1800, as nothing else
        // will report changes now.
        if (interval != 0 && fallback > 0 && interval != fallback)
            g_remoteScanInterval->setValue(fallback);
        const std::string message =
            "Notification failure, relying on periodic polling for remote change detection";
        if (internalNotificationsOn())
            NotificationCenter::instance().postMessage(Notification::IMPORTANT_INTERNAL_ERROR, 1,
                                                       message);
        OSTREL_LOG_INFO(g_log) << message;
        break;
    }
    case VandrilEventWatcher::ACCESS_DENIED:
        // This state is not CHANNEL_FAILING, so the loop goes on listing at the normal interval
        // although the watcher was refused.
        m_notificationState = ACCESS_REFUSED;
        break;
    default:
        break;
    }
    if (m_connectionStatus)
        m_connectionStatus(m_notificationState);
}

void RemoteChangeDetector::pollLoop()
{
    try {
        while (!m_cancelled) {
            // Counts passes of the loop, which sleep one second each, so it is only roughly
            // seconds. The initial -1 lasts until the first sleep or query: a query already
            // pending on the very first pass runs without delay.
            const std::int32_t since = m_secondsSinceQuery;
            if (m_notificationState != CHANNEL_FAILING) {
                const int interval = g_remoteScanInterval->value();
                if (interval > 0 && since > interval)
                    m_queryPending = true;
                if (m_queryPending &&
                    (since == -1 ||
                     since >= std::max(g_remoteScanDelay->value(), m_listingRetryDelay.load())))
                    doQuery();
                if (m_metadataChangePending) {
                    if (m_rescanCheck)
                        m_rescanCheck();
                    m_metadataChangePending = false;
                }
            } else {
                // Long polls that keep failing (a proxy that cuts them, say) must not stop the
                // listings: they still run at the interval used without notifications.
                const int fallback = g_fallbackRemoteScanInterval->value();
                if (fallback > 0 && (since == -1 || since >= fallback))
                    doQuery();
            }
            if (m_cancelled)
                break;
            // Shows that no listing is under way; doQuery sets LOOP_LISTING again. Only the end of
            // pollLoop sets LOOP_IDLE, which is what stop and a new run look for.
            m_loopState = LOOP_SLEEPING;
            Ostrel::sleep(*m_ioManager, 1000000ull);
            ++m_secondsSinceQuery;
        }
    } catch (const Ostrel::OperationAbortedException &) {
    } catch (const Ostrel::HTTP::InvalidResponseException &e) {
        const int status = responseStatus(e);
        // Refused credentials end the loop for good, and the status callback is told why. Listings
        // resume only with another call of run.
        if (status == 401 || status == 403) {
            OSTREL_LOG_WARNING(g_log) << "RemoteChangeDetector shutting down due to auth error";
            setNotificationState(status == 401 ? INVALID_CREDENTIALS : ACCESS_REFUSED);
        } else {
            OSTREL_LOG_ERROR(g_log) << "Unexpected exception killed RemoteChangeDetector runloop - "
                                    << boost::current_exception_diagnostic_information();
        }
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected exception killed RemoteChangeDetector runloop - "
                                << boost::current_exception_diagnostic_information();
    }
    OSTREL_LOG_INFO(g_log) << statisticsText();
    // Reached on every way out, because the handlers above swallow the exceptions. If the state
    // were left other than idle, stop would wait forever and run would refuse to start.
    Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_loopMutex);
    m_loopState = LOOP_IDLE;
    m_loopDone.signal();
}

void RemoteChangeDetector::doQuery()
{
    m_loopState = LOOP_LISTING;
    m_secondsSinceQuery = 0;
    ++m_queries;
    // Cleared before the scan, not after it, so that a change reported while the listing runs sets
    // it again and gets a listing of its own.
    m_queryPending = false;
    // Taking the value and putting back -1 in one step applies each seed once and does not lose
    // one set at the same moment by another thread.
    const std::int64_t seeded = m_seededOrdinal.exchange(-1);
    if (seeded >= 0) {
        OSTREL_LOG_INFO(g_log) << "Listing position moved from " << m_scanner->ordinal << " to "
                               << seeded;
        m_scanner->ordinal = seeded;
        m_ordinal = seeded;
    }
    if (m_onScanStart)
        m_onScanStart();
    bool done;
    try {
        MDBScanner::Callback item = m_onScanItem;
        done = m_scanner->scan(item);
    } catch (...) {
        // The completion callback below is skipped when the scan throws, so this one takes its
        // place. The exception then goes on to pollLoop and ends it.
        if (m_onScanAborted)
            m_onScanAborted();
        throw;
    }
    m_ordinal = m_scanner->ordinal;
    m_lastQueryTime = m_scanner->timestamp;
    if (done) {
        m_failedListings = 0;
        m_listingRetryDelay = 0;
    } else if (!m_cancelled) {
        // The changes it should have brought are still wanted: the listing stays pending and
        // runs again after the delay a failed transfer waits, growing while failures go on.
        const std::uint32_t failures = ++m_failedListings;
        const int status = m_scanner->lastStatus;
        const std::uint32_t base = status == 500 || status == 503
                                       ? TransferSettings::iseRetryDelay()
                                       : TransferSettings::transferRetryDelay();
        // The product is formed in 64 bits and capped, since the member holds 32 signed bits. If
        // the base were 30 seconds, the third failure in a row would wait 90.
        m_listingRetryDelay = static_cast<std::int32_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(failures) * base,
                                    std::numeric_limits<std::int32_t>::max()));
        m_queryPending = true;
        OSTREL_LOG_WARNING(g_log) << "Listing of " << m_remoteRoot << " failed"
                                  << (status ? " with status " + std::to_string(status) : "")
                                  << "; trying again in " << m_listingRetryDelay.load()
                                  << " seconds";
    }
    // Runs after failed and cancelled listings too, with 0 in place of the ordinal, so that every
    // scan start that did not throw is matched by a completion.
    if (m_onScanComplete)
        m_onScanComplete(m_remoteRoot, done ? m_scanner->ordinal : 0);
}

}  // namespace Sync
