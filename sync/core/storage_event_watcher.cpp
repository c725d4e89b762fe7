/*
 * Drives a loop that renews itself: run sets a timer, the timer starts watchLoop, and watchLoop
 * builds a client and polls through doRequest until an exception or a cancel ends the round, then
 * sets the next timer or goes idle. doRequest turns an answer into a result by comparing ordinals,
 * while watchLoop turns exceptions into the failure results. m_mutex covers the timer and the
 * connection caches but is free during polls and callbacks, so cancel, stop and reconnect can act
 * on a running round. A null m_reconnectTimer means that no round is waiting to start.
 */
#include "sync/core/storage_event_watcher.h"

#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include "kelvane/vandrilclient.h"
#include "ostrel/config.h"
#include "ostrel/http/broker.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/timer.h"
#include "sync/services/file_metadata.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:remotechange");

Ostrel::ConfigVar<unsigned long long>::ptr g_notifRetryDelay =
    Ostrel::Config::lookup<unsigned long long>(
        "zosync.notifretrydelay", 60ull,
        "time to delay when connection to notification server fails (seconds)");
Ostrel::ConfigVar<unsigned long long>::ptr g_notifFastRetryDelay =
    Ostrel::Config::lookup<unsigned long long>("zosync.notiffastretrydelay", 5ull,
                                               "delay before retry after system reconnects (seconds)");
// Handed to the client factory in microseconds, so 120 becomes 120000000. A value below the
// service's lease time would turn quiet polls into timeouts, each followed by the slow retry
// delay.
Ostrel::ConfigVar<unsigned long long>::ptr g_eventTimeout = Ostrel::Config::lookup<unsigned long long>(
    "zosync.eventtimeout", 120ull, "max time to delay if server does not respond (seconds)");

// The deleter of m_self. That pointer does not own the watcher; its count only shows whether a
// loop is still using it, which stop waits on.
void noDelete(VandrilEventWatcher *) {}

}  // namespace

VandrilEventWatcher::VandrilEventWatcher(const ClientFactory &clientFactory,
                                         boost::shared_ptr<Ostrel::IOManager> ioManager,
                                         const NotificationCallback &onNotification,
                                         std::int64_t knownOrdinal)
    : m_clientFactory(clientFactory), m_ioManager(ioManager), m_onNotification(onNotification),
      m_knownOrdinal(knownOrdinal)
{}

VandrilEventWatcher::~VandrilEventWatcher()
{
    // A timer that outlives the watcher must not find it.
    m_self.reset();
}

void VandrilEventWatcher::run()
{
    Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
    m_idle = false;
    m_cancelled = false;
    // Must come before startTimer, which takes its weak reference from m_self. Each run makes a
    // new count, so a timer left from before a stop stays dead after a restart.
    m_self.reset(this, &noDelete);
    // One microsecond moves the first round onto the IO manager instead of the caller. The mutex
    // is still held here, so the round cannot look at m_reconnectTimer before it is stored.
    startTimer(1);
}

// Called with m_mutex held. The callback uses the bare this, which is sound only because the timer
// is tied to weakSelf and does nothing once m_self is gone.
void VandrilEventWatcher::startTimer(unsigned long long us)
{
    boost::weak_ptr<VandrilEventWatcher> weakSelf(m_self);
    m_reconnectTimer = m_ioManager->registerConditionalTimer(
        us, [this] { watchLoop(); }, weakSelf);
}

void VandrilEventWatcher::cancel()
{
    // The flag first: a round that takes the mutex after this sees it and builds no client. A
    // round that built its client before has its caches here, and an aborted cache stays closed,
    // so neither the poll in flight nor a next one on that client can wait for the service's
    // answer (the service holds a poll until a change or the end of its lease).
    m_cancelled = true;
    Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
    abortConnections();
}

void VandrilEventWatcher::abortConnections()
{
    for (const auto &cache : m_connectionCaches)
        if (cache)
            cache->abortConnections();
}

// Must not be called from the notification callback: that runs inside the loop, and the wait below
// would then wait for itself. Without an earlier run the weak pointer is empty and the wait ends
// at once.
void VandrilEventWatcher::stop()
{
    cancel();
    boost::weak_ptr<VandrilEventWatcher> weakSelf;
    {
        // The mutex is released before the wait because a finishing round needs it once more to
        // leave watchLoop.
        Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
        weakSelf = m_self;
        m_self.reset();
    }
    // A running loop holds a strong reference until it returns; its poll was cut by the cancel.
    while (!weakSelf.expired()) {
        // On a scheduler thread the fiber gives way, so that the loop can finish even if it needs
        // this same thread.
        if (Ostrel::Scheduler::current()) {
            Ostrel::Scheduler::yield();
        } else {
            boost::this_thread::yield();
        }
    }
    Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
    if (m_reconnectTimer) {
        m_reconnectTimer->cancel();
        m_reconnectTimer.reset();
    }
    m_idle = true;
}

// Called without m_mutex, so the callback may itself call cancel or reconnect, which take it.
void VandrilEventWatcher::notify(int result)
{
    if (m_onNotification)
        m_onNotification(result);
}

void VandrilEventWatcher::watchLoop()
{
    boost::shared_ptr<Kelvane::VandrilClient> client;
    {
        Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
        if (m_cancelled)
            return;
        // This round's own timer has fired. Clearing it tells reconnect to abort the poll rather
        // than move a timer.
        if (m_reconnectTimer) {
            m_reconnectTimer->cancel();
            m_reconnectTimer.reset();
        }
        m_connectionCaches.clear();
        // The flag belongs to the round, not to one poll: a reconnect closes the round's caches
        // for good, so a poll that goes out after it (the reconnect came between two polls)
        // fails on its account too and must get the fast retry.
        m_fastReconnect = false;
        try {
            client = m_clientFactory(g_eventTimeout->value() * 1000000ull, m_connectionCaches);
        } catch (...) {
            OSTREL_LOG_ERROR(g_log) << "Unexpected exception in vandril event watcher job "
                                    << boost::current_exception_diagnostic_information();
        }
    }

    bool failed = false;
    bool unusable = false;
    if (!client) {
        // No client could be built (no host, no options): try again later like a failed poll.
        failed = true;
    } else {
        try {
            while (!m_cancelled)
                doRequest(*client);
        } catch (const Ostrel::TimedOutException &) {
            OSTREL_LOG_DEBUG(g_log) << "Notification timeout";
            failed = true;
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            // Stays 0 when the error cannot be read, which leads to the retry branch. A 503 goes
            // there too, while 400, 401, 403 and 404 end the loop without a retry.
            int status = 0;
            try {
                status = logServerError(e, "vandrilevent", "", nullptr);
            } catch (...) {
                // The answer's head could not be read: a broken exchange like any other.
            }
            if (status == 400 || status == 401 || status == 404) {
                unusable = true;
            } else if (status == 403) {
                if (!m_cancelled)
                    notify(ACCESS_DENIED);
            } else {
                failed = true;
            }
        } catch (const Ostrel::UnexpectedEofException &) {
            OSTREL_LOG_WARNING(g_log) << "UnexpectedEof from notif server";
            failed = true;
        } catch (const UnknownProtocol &) {
            OSTREL_LOG_ERROR(g_log) << "Unrecognized protocol from notif server";
            unusable = true;
        } catch (const Ostrel::OperationAbortedException &) {
            // Both cancel and reconnect end a poll this way; the cancelled flag tells them apart,
            // and only the reconnect leads to another round.
            if (m_cancelled) {
                OSTREL_LOG_TRACE(g_log) << "Aborting notification connection";
            } else {
                OSTREL_LOG_VERBOSE(g_log) << "Existing event connection closing.  Fast reconnect:"
                                          << (m_fastReconnect ? 1 : 0);
                failed = true;
            }
        } catch (const Ostrel::SocketException &e) {
            if (m_fastReconnect) {
                OSTREL_LOG_DEBUG(g_log) << "Socket error reaching notif server "
                                        << "-" << boost::core::demangle(typeid(e).name());
            } else {
                OSTREL_LOG_INFO(g_log) << "Socket error reaching notif server "
                                       << "-" << boost::core::demangle(typeid(e).name());
            }
            failed = true;
        } catch (const Ostrel::BrokenPipeException &) {
            failed = true;
        } catch (...) {
            OSTREL_LOG_ERROR(g_log) << "Unexpected exception in vandril event watcher job "
                                    << boost::current_exception_diagnostic_information();
            unusable = true;
        }
    }
    if (unusable && !m_cancelled)
        notify(NOTIFICATIONS_UNAVAILABLE);
    if (failed && !m_cancelled)
        notify(m_fastReconnect ? TEMPORARY_ERROR_FAST_RETRY : TEMPORARY_ERROR);

    Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
    // Checked under the mutex, so a cancel either is seen here or finds the new timer already set.
    // An idle loop has no timer, and only another run starts it again.
    if (m_cancelled || !failed)
        m_idle = true;
    else
        scheduleReconnect();
    m_connectionCaches.clear();
    client.reset();
}

// With 40 known, a change event carrying 41 gives CHANGE_DETECTED and one carrying 40 gives
// METADATA_CHANGED. A lease expiry carrying 40 gives LEASE_EXPIRED, but one carrying 41 gives
// ORDINAL_CHANGED, so a change that came without its event is still told.
void VandrilEventWatcher::doRequest(Kelvane::VandrilClient &client)
{
    OSTREL_LOG_TRACE(g_log) << "Connecting to notification server";
    std::int64_t ordinal = 0;
    Kelvane::VandrilClient::ManifestEvent event = client.waitForManifestChange(ordinal);
    const std::int64_t known = m_knownOrdinal;
    // An answer that arrives after a cancel is dropped, and the known ordinal stays as it was.
    if (m_cancelled)
        return;
    int result;
    if (event == Kelvane::VandrilClient::MANIFEST_CHANGED) {
        if (ordinal == 0 || ordinal != known) {
            OSTREL_LOG_DEBUG(g_log) << "Manifest changed notification - " << ordinal;
            result = CHANGE_DETECTED;
        } else {
            OSTREL_LOG_DEBUG(g_log) << "Got notification, but MO did not change - " << known;
            result = METADATA_CHANGED;
        }
    } else if (ordinal == 0 || known == 0 || ordinal == known) {
        if (event != Kelvane::VandrilClient::LEASE_EXPIRED)
            OSTREL_THROW_EXCEPTION(UnknownProtocol());
        OSTREL_LOG_TRACE(g_log) << "Lease expired without manifest change reported";
        result = LEASE_EXPIRED;
    } else {
        OSTREL_LOG_DEBUG(g_log) << "Manifest id changed detected - " << ordinal;
        result = ORDINAL_CHANGED;
    }
    // Stored before the callback runs, so that knownOrdinal already returns the new value there.
    m_knownOrdinal = ordinal;
    if (!m_cancelled)
        notify(result);
}

void VandrilEventWatcher::scheduleReconnect()
{
    // Read again after the notification: a reconnect that came in between still shortens this
    // wait, by default from 60 to 5 seconds.
    const unsigned long long delay =
        m_fastReconnect ? g_notifFastRetryDelay->value() : g_notifRetryDelay->value();
    OSTREL_LOG_VERBOSE(g_log) << "Will reconnect to notification server in " << delay
                              << " seconds";
    startTimer(delay * 1000000ull);
}

void VandrilEventWatcher::reconnect()
{
    Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
    if (m_cancelled)
        return;
    if (!m_reconnectTimer) {
        // The flag goes first, because the abort may wake the poll at once and its handler reads
        // the flag to choose the fast retry.
        m_fastReconnect = true;
        abortConnections();
        OSTREL_LOG_DEBUG(g_log) << "Scheduling fast retry to notification service";
    } else {
        OSTREL_LOG_DEBUG(g_log) << "Preparing to reconnect to notification service";
        // The short delay counts from this call: with the defaults, a wait with 50 seconds left
        // becomes 5.
        m_reconnectTimer->cancel();
        startTimer(g_notifFastRetryDelay->value() * 1000000ull);
    }
}

}  // namespace Sync
