/*
 * Delivers notifications to registered callbacks and turns their codes into text. postMessage and
 * postChange build a Notification and pass it to signal, which fills in a missing time, takes the
 * centre's lock and calls each listener whose mask shares a bit with the type. The lock stays held
 * while callbacks run, so a slow callback holds up other posters as well as addListener and
 * removeListener. Stream operators built on the name functions give signal its debug log line.
 */
#include "sync/services/notifications.h"

#include <mutex>
#include <ostream>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "ostrel/config.h"
#include "ostrel/log.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:notifications");
// The shared utilities' logger lives in this unit too; nothing here writes to it.
Ostrel::Logger::ptr g_utilLog = Ostrel::Log::lookup("zosync:util");

Ostrel::ConfigVar<bool>::ptr g_notifyInternal = Ostrel::Config::lookup(
    "zosync.notifyinternal", false, "Surface important errors through the notification system");

}  // namespace

// Type 0 has no bits, so a default-built notification matches no mask, not even ALL (0 &
// 0xffffffff is 0), until its type is set.
Notification::Notification() : type(static_cast<ChangeType>(0)), code(0) {}

Notification::Notification(ChangeType type, std::int32_t code, const std::string &message)
    : type(type), code(code), message(message)
{}

struct NotificationCenter::Impl
{
    struct Listener
    {
        Callback callback;
        int id;
        // Bit set of the ChangeType values to deliver; 0 selects nothing.
        std::uint32_t mask;
    };
    std::vector<Listener> listeners;
    unsigned int lastId = 0;
    // Recursive because callbacks run with it held: one that posts or adds a listener on the same
    // thread locks it again, which would deadlock on a plain mutex.
    std::recursive_mutex mutex;
};

NotificationCenter::NotificationCenter() : m_impl(new Impl) {}

// Defined here, where Impl is complete: unique_ptr cannot delete a type that the header only
// declares.
NotificationCenter::~NotificationCenter() {}

NotificationCenter &NotificationCenter::instance()
{
    // Never destroyed: listeners and posters may still run while static objects go away at exit.
    static NotificationCenter *center = new NotificationCenter;
    return *center;
}

// Registering the same callback twice gives two ids and two calls per matching event. A listener
// added from inside a callback joins the list being walked, so it also gets the current event if
// its mask matches.
int NotificationCenter::addListener(const Callback &callback, std::uint32_t mask)
{
    std::lock_guard<std::recursive_mutex> lock(m_impl->mutex);
    int id = static_cast<int>(++m_impl->lastId);
    m_impl->listeners.push_back(Impl::Listener{callback, id, mask});
    return id;
}

// Called from outside a callback, it waits for a delivery running on another thread; once it
// returns, this listener is neither running nor called again. The caller must not hold a lock that
// a callback needs, or the two threads wait for each other.
void NotificationCenter::removeListener(int id)
{
    std::lock_guard<std::recursive_mutex> lock(m_impl->mutex);
    std::vector<Impl::Listener> &listeners = m_impl->listeners;
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
        if (it->id == id) {
            // Later entries move down one place, another reason for callbacks not to remove
            // listeners: if A of A, B, C removes itself during a delivery, B moves to index 0 and
            // the walk continues at index 1 with C.
            listeners.erase(it);
            return;
        }
    }
    OSTREL_LOG_ERROR(g_log) << "Listener not found (" << id
                            << ") Listener count: " << listeners.size();
}

void NotificationCenter::postMessage(Notification::ChangeType type, std::int32_t code,
                                     const std::string &message)
{
    Notification n(type, code, message);
    signal(n);
}

void NotificationCenter::postChange(Notification::ChangeType type, const std::string &path,
                                    std::int32_t code,
                                    const boost::shared_ptr<NotificationDetail> &detail)
{
    Notification n(type, code, std::string());
    n.path = path;
    n.detail = detail;
    signal(n);
}

void NotificationCenter::signal(const Notification &notification)
{
    // The time is written into the copy, so the caller's object stays as it was. Being non-const,
    // the copy resolves to the overload below, not back to this one.
    Notification copy(notification);
    signal(copy);
}

// The caller's object keeps the time written here, so signalling it again repeats the first time.
// An exception from a callback leaves through this method: the lock is released and the listeners
// after it are not called.
void NotificationCenter::signal(Notification &notification)
{
    // Can come before the time is filled in, as the output operator does not print it.
    OSTREL_LOG_DEBUG(g_log) << "Change notification signaled: " << notification;
    if (notification.time.is_not_a_date_time())
        notification.time = boost::posix_time::microsec_clock::universal_time();

    bool called = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_impl->mutex);
        std::vector<Impl::Listener> &listeners = m_impl->listeners;
        // Walked by index, and each callback called through its own copy: a callback that breaks
        // the rule and removes a listener must not leave the walk on freed memory.
        for (size_t i = 0; i < listeners.size(); ++i) {
            // One common bit is enough: mask 0x300 takes UPLOAD_SUCCESS (0x100 & 0x300 = 0x100)
            // and skips UPLOAD_ERROR (0x400 & 0x300 = 0).
            if ((listeners[i].mask & notification.type) == 0)
                continue;
            Callback callback = listeners[i].callback;
            int id = listeners[i].id;
            called = true;
            callback(notification, id);
        }
    }
    // Also reached when listeners exist but none has a matching mask.
    if (!called) {
        OSTREL_LOG_DEBUG(g_log) << "No callbacks registered for change";
    }
}

std::string changeTypeName(Notification::ChangeType type)
{
    switch (static_cast<std::uint32_t>(type)) {
    case Notification::APP_STATE:
        return "APP_STATE";
    case Notification::QUEUE_WORKING:
        return "QUEUE_WORKING";
    case Notification::NETWORK_CONNECTION:
        return "NETWORK_CONNECTION";
    case Notification::LOCAL_ACTIVITY:
        return "LOCAL_ACTIVITY";
    case Notification::WATCHING_LOCAL_FOLDER:
        return "WATCHING_LOCAL_FOLDER";
    case Notification::TRANSFER_QUEUED:
        return "TRANSFER_QUEUED";
    case Notification::FILE_UPLOAD_STARTED:
        return "FILE_UPLOAD_STARTED";
    case Notification::FILE_DOWNLOAD_STARTED:
        return "FILE_DOWNLOAD_STARTED";
    case Notification::UPLOAD_SUCCESS:
        return "UPLOAD_SUCCESS";
    case Notification::DOWNLOAD_SUCCESS:
        return "DOWNLOAD_SUCCESS";
    case Notification::UPLOAD_ERROR:
        return "UPLOAD_ERROR";
    case Notification::DOWNLOAD_ERROR:
        return "DOWNLOAD_ERROR";
    case Notification::BATCH_UPLOADED:
        return "BATCH_UPLOADED";
    case Notification::BATCH_DOWNLOADED:
        return "BATCH_DOWNLOADED";
    case Notification::SYNCENGINE_EVENT:
        return "SYNCENGINE_EVENT";
    case Notification::UPGRADE:
        return "UPGRADE";
    case Notification::ROOT_PATH_MODIFIED:
        return "ROOT_PATH_MODIFIED";
    case Notification::ACCOUNT_ERROR_TRANS:
        return "ACCOUNT_ERROR_TRANS";
    case Notification::ACCOUNT_ERROR_PERM:
        return "ACCOUNT_ERROR_PERM";
    case Notification::NETWORK_ERROR_TRANS:
        return "NETWORK_ERROR_TRANS";
    case Notification::NETWORK_ERROR_PERM:
        return "NETWORK_ERROR_PERM";
    case Notification::SERVER_ERROR_TRANS:
        return "SERVER_ERROR_TRANS";
    case Notification::SERVER_ERROR_PERM:
        return "SERVER_ERROR_PERM";
    case Notification::CLIENT_ERROR_FATAL:
        return "CLIENT_ERROR_FATAL";
    case Notification::DISK_SPACE_ERROR:
        return "DISK_SPACE_ERROR";
    case Notification::CANCEL:
        return "CANCEL";
    case Notification::IMPORTANT_INTERNAL_ERROR:
        return "IMPORTANT_INTERNAL_ERROR";
    case Notification::UNEXPECTED_ERROR:
        return "UNEXPECTED_ERROR";
    case Notification::ALL:
        return "ALL";
    // Takes type 0 and combined masks: 0x300 equals no single case, so it is not split into its
    // two names.
    default:
        return "UNKNOWN_NOTIFICATION_TYPE";
    }
}

std::string appStateName(AppState state)
{
    switch (state) {
    case UNINITIALIZED:
        return "UNINITIALIZED";
    case CONNECTING:
        return "CONNECTING";
    case AUTHENTICATED:
        return "AUTHENTICATED";
    case INITIAL_SYNC:
        return "INITIAL_SYNC";
    case RUNNING:
        return "RUNNING";
    case IDLE:
        return "IDLE";
    default:
        return "UNKNOWN_APPSTATE";
    }
}

// TransferKind has no enumerators, so the cases are bare numbers. 1 and 3 give the same text, so
// the kind cannot be recovered from it.
std::string transferKindName(TransferKind kind)
{
    switch (static_cast<std::int32_t>(kind)) {
    case 1:
        return "Upload";
    case 2:
        return "LocalDeleteSyncedToServer";
    case 3:
        return "Upload";
    case 10:
        return "DownloadNewFile";
    case 11:
        return "DownloadNewVersion";
    case 12:
        return "DownloadGeneral";
    case 13:
        return "RemoteDeleteRepeatedLocally";
    case 20:
        return "CreateDirectoryToServer";
    case 21:
        return "DeleteDirectoryToServer";
    case 22:
        return "CreateDirectoryFromServer";
    case 23:
        return "DeleteDirectoryFromServer";
    default:
        return "TransferSuccess";
    }
}

// The text does not identify the code: 2000 and 2400 share one, as do 3006 and 4008.
std::string transferErrorText(TransferError code)
{
    switch (static_cast<std::int32_t>(code)) {
    case 1000:
        return "Transfer Failed";
    case 1001:
        return "No Internet";
    case 1002:
        return "Socket Timeout";
    case 1003:
        return "Connection Error";
    case 2000:
    case 2400:
        return "Network Error";
    case 2401:
        return "Unauthorized";
    case 2402:
        return "Account Expired";
    case 2403:
        return "Out of Space";
    case 2500:
        return "Server Internal Error";
    case 2503:
        return "Service Unavailable";
    case 3000:
        return "Cannot Read Local File";
    case 3001:
        return "Cannot read local file (Sharing violation)";
    case 3003:
        return "Not enough temporary disk space";
    case 3004:
        return "Upload conflicts with an upload from another device";
    case 3006:
        return "Checksum Mismatch";
    case 3404:
        return "Unnecessary deletion";
    case 4000:
        return "Not enough local disk space to complete download";
    case 4001:
        return "Failed to replace local file with new version";
    case 4002:
        return "Failed to create file";
    case 4003:
        return "Illegal Path";
    case 4004:
        return "Path is too long";
    case 4005:
        return "Could not delete";
    case 4006:
        return "Failed to decrypt";
    case 4007:
        return "Failed to apply patch";
    case 4008:
        return "Checksum Mismatch";
    case 5000:
        return "Delayed (no connection)";
    case 5001:
        return "Deferred";
    // Written without a space, unlike the text of code 1000, so an unlisted code such as 3002 can
    // be told apart from it.
    default:
        return "TransferFailed";
    }
}

std::ostream &operator<<(std::ostream &os, Notification::ChangeType type)
{
    return os << changeTypeName(type);
}

std::ostream &operator<<(std::ostream &os, AppState state)
{
    return os << appStateName(state);
}

std::ostream &operator<<(std::ostream &os, TransferError code)
{
    return os << transferErrorText(code);
}

// A failed upload prints as UPLOAD_ERROR code:1001 path: /a, with an empty path or message left
// out. The code field is a plain integer, so it stays a number here.
std::ostream &operator<<(std::ostream &os, const Notification &n)
{
    os << n.type << " code:" << n.code;
    if (!n.path.empty())
        os << " path: " << n.path;
    if (!n.message.empty())
        os << " msg: " << n.message;
    return os;
}

}  // namespace Sync
