/*
 * Turns engine notifications into one icon and banner pair and tells a callback when that pair
 * changes. onNotification and reset both copy the current pair, let computeState rewrite the
 * copies, and pass them to report, which stores and announces them if they differ. Flags for queue
 * work, disk space and a running upgrade carry over between notifications, so the result depends
 * on their order. Without an attached engine the banner is NOT_CONNECTED whatever arrives.
 */
#include "app/core/client_state.h"

#include <boost/bind/bind.hpp>

#include "ostrel/log.h"
#include "sync/core/isync_engine.h"
#include "sync/db/configstore.h"
#include "sync/services/notifications.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:clientstate");

// A bit mask tested against the notification type: computeState looks at pending retries for these
// types alone.
const std::uint32_t kFailedTransferTypes = Notification::BATCH_UPLOADED |
                                           Notification::BATCH_DOWNLOADED |
                                           Notification::QUEUE_WORKING |
                                           Notification::NETWORK_CONNECTION;

}  // namespace

ClientState::ClientState() {}

ClientState::~ClientState()
{
    // Unlike detach, this skips reset, so the callback is not called during destruction.
    if (m_listenerId != 0)
        NotificationCenter::instance().removeListener(m_listenerId);
}

unsigned ClientState::bannerTextId(Banner banner)
{
    // Indexed by the enum's value, so the order must follow Banner: UP_TO_DATE is 4 and gives 106.
    static const unsigned ids[] = {104, 108, 280, 279, 106, 105, 187, 1014,
                                   1016, 1015, 107, 161, 0, 271, 274, 275};
    // The cast makes a negative value huge, so one comparison guards both ends.
    return (unsigned)banner < sizeof(ids) / sizeof(ids[0]) ? ids[banner] : 0;
}

unsigned ClientState::iconResourceId(Icon icon)
{
    static const unsigned ids[] = {148, 4, 151, 149, 150, 153};
    return (unsigned)icon < sizeof(ids) / sizeof(ids[0]) ? ids[icon] : 148;
}

void ClientState::setCallback(const Callback &callback)
{
    m_callback = callback;
    m_callback(m_icon, m_banner);
}

void ClientState::attach(const boost::shared_ptr<ISyncEngine> &engine)
{
    detach();
    m_engine = engine;
    m_working = false;
    // The listener holds a bare this, so the id must be kept for removal; 0 means not listening.
    // The engine is set beforehand so that the first notification finds it.
    m_listenerId = NotificationCenter::instance().addListener(
        boost::bind(&ClientState::onNotification, this, boost::placeholders::_1,
                    boost::placeholders::_2),
        Notification::ALL);
}

void ClientState::detach()
{
    // Must precede dropping the engine: with none, computeState returns before its UNINITIALIZED
    // case can clear m_outOfDiskSpace.
    reset();
    if (m_listenerId != 0) {
        NotificationCenter::instance().removeListener(m_listenerId);
        m_listenerId = 0;
    }
    m_engine.reset();
}

void ClientState::reset()
{
    Notification n;
    n.type = Notification::APP_STATE;
    n.code = UNINITIALIZED;
    Icon icon = m_icon;
    Banner banner = m_banner;
    computeState(icon, banner, n);
    report(icon, banner);
}

void ClientState::onNotification(const Notification &notification, int)
{
    Icon icon = m_icon;
    Banner banner = m_banner;
    computeState(icon, banner, notification);
    report(icon, banner);
}

void ClientState::report(Icon icon, Banner banner)
{
    if (icon == m_icon && banner == m_banner)
        return;
    // Stored before the call, so a callback that reads icon() or banner() gets the new pair.
    m_icon = icon;
    m_banner = banner;
    if (m_callback)
        m_callback(icon, banner);
}

// The first matching rule returns, so the order of the tests is their priority. A return without
// set keeps the incoming value. It also updates the member flags, so it is not a pure query.
void ClientState::computeState(Icon &icon, Banner &banner, const Notification &n)
{
    auto set = [&icon, &banner](Icon i, Banner b) {
        icon = i;
        banner = b;
    };
    if (!m_engine) {
        set(icon == ICON_ERROR ? ICON_ERROR : ICON_OFFLINE, NOT_CONNECTED);
        return;
    }
    // Recorded ahead of the returns below, so a change during an upgrade is not lost.
    if (n.type == Notification::QUEUE_WORKING)
        m_working = n.code != 0;
    if (n.type == Notification::ACCOUNT_ERROR_PERM)
        return set(ICON_ERROR, AUTHENTICATION_FAILED);
    if (n.type == Notification::NETWORK_ERROR_PERM || n.type == Notification::SERVER_ERROR_PERM)
        return set(ICON_ERROR, CONNECTION_FAILED);
    if (n.type == Notification::CLIENT_ERROR_FATAL) {
        // The banner keeps its previous text.
        icon = ICON_WARNING;
        return;
    }
    if (n.type == Notification::ROOT_PATH_MODIFIED)
        return set(ICON_ERROR, SYNC_FOLDER_CHANGED);
    if (n.type == Notification::UPGRADE && n.code == 2) {
        m_upgrading = true;
        return set(ICON_SYNCING, UPDATING);
    }
    if (n.type == Notification::UPGRADE && n.code == 1) {
        if (!m_upgrading) {
            OSTREL_LOG_ERROR(g_log) << "ClientState didn't see SyncUpgradeDownloading notification";
        }
        m_upgrading = true;
        return set(ICON_WARNING, UPDATING);
    }
    // An upgrade hides ordinary notifications until code 3 or 4, or AUTHENTICATED, ends it; that
    // notification then goes on to the state switch. The errors tested above still show.
    if (m_upgrading) {
        if (n.type == Notification::UPGRADE && (n.code == 3 || n.code == 4)) {
            m_upgrading = false;
        } else if (n.type == Notification::APP_STATE && n.code == AUTHENTICATED) {
            OSTREL_LOG_ERROR(g_log) << "Application starting even after forced upgrade";
            m_upgrading = false;
        } else {
            return;
        }
    }
    if (n.type == Notification::DISK_SPACE_ERROR)
        m_outOfDiskSpace = true;
    else if (n.type == Notification::FILE_DOWNLOAD_STARTED)
        m_outOfDiskSpace = false;

    // An APP_STATE notification carries the state itself; for others the engine is asked.
    int state = n.type == Notification::APP_STATE ? n.code : (int)m_engine->getState();
    switch (state) {
    case UNINITIALIZED:
        m_outOfDiskSpace = false;
        // An error icon outlives the loss of connection, though its banner is replaced.
        return set(icon == ICON_ERROR ? ICON_ERROR : ICON_OFFLINE, NOT_CONNECTED);
    case CONNECTING:
        m_outOfDiskSpace = false;
        return set(ICON_OFFLINE, m_engine->isOnline() ? CONNECTING : NO_CONNECTION);
    case AUTHENTICATED:
        return set(ICON_OFFLINE, CONNECTING);
    case INITIAL_SYNC:
        if (m_outOfDiskSpace)
            return set(ICON_WARNING, OUT_OF_DISK_SPACE);
        // FULL_SCAN lasts until the next notification evaluated in this state, which turns it into
        // SYNCING.
        return set(ICON_SYNCING, n.type == Notification::SYNCENGINE_EVENT && n.code == 1
                                     ? FULL_SCAN
                                     : SYNCING);
    case RUNNING:
        break;
    case IDLE:
        m_outOfDiskSpace = false;
        return set(ICON_PAUSED, PAUSED);
    default:
        OSTREL_LOG_ERROR(g_log) << "Notified of a unknown client state!!!!";
        return;
    }
    if (m_outOfDiskSpace)
        return set(ICON_WARNING, OUT_OF_DISK_SPACE);

    bool nearlyFull = false;
    QuotaInfo q;
    if (m_engine->getQuotaInfo(q) && q.total != 0) {
        std::uint64_t used = q.used + q.otherUsed;
        // The first test keeps the unsigned subtraction from wrapping. With total 1000000 and used
        // 940000, 60000 is left, below 65536, so the limit counts as reached.
        if (used >= q.total || q.total - used < 0x10000)
            return set(ICON_WARNING, STORAGE_LIMIT_REACHED);
        nearlyFull = ConfigStore::isQuotaWarning(q, used);
    }
    bool online = m_engine->isOnline();
    if (online && m_working) {
        if (n.type & (Notification::BATCH_UPLOADED | Notification::BATCH_DOWNLOADED)) {
            OSTREL_LOG_VERBOSE(g_log)
                << "Warning, received a notification of a download or upload "
                << "batch completion, but we are still in a \"working\" state. "
                << "Expected when doing simultaneous uploads and downloads.";
        }
        return set(ICON_SYNCING, SYNCING);
    }
    // Tested before the offline result, so failed transfers show even without a connection.
    if ((n.type & kFailedTransferTypes) && m_engine->hasPendingRetries())
        return set(ICON_WARNING, TRANSFERS_FAILED);
    if (online)
        return set(nearlyFull ? ICON_WARNING : ICON_OK,
                   nearlyFull ? NEARING_STORAGE_LIMIT : UP_TO_DATE);
    set(ICON_OFFLINE, WAITING_TO_RECONNECT);
}

}  // namespace Sync
