#pragma once
// The engine's notifications reduced to what the user sees: which tray icon, and which one-line
// status banner. One callback hears every change of the pair.
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace Sync {

class ISyncEngine;
class Notification;

class ClientState
{
public:
    enum Icon {
        ICON_OFFLINE = 0,
        ICON_OK = 1,
        ICON_SYNCING = 2,
        ICON_WARNING = 3,
        ICON_ERROR = 4,
        ICON_PAUSED = 5,
    };
    enum Banner {
        NOT_CONNECTED = 0,
        CONNECTING = 1,
        FULL_SCAN = 2,
        UPDATING = 3,
        UP_TO_DATE = 4,
        SYNCING = 5,
        PAUSED = 6,
        TRANSFERS_FAILED = 7,
        NEARING_STORAGE_LIMIT = 8,
        STORAGE_LIMIT_REACHED = 9,
        AUTHENTICATION_FAILED = 10,
        CONNECTION_FAILED = 11,
        SYNC_FOLDER_CHANGED = 12,
        OUT_OF_DISK_SPACE = 13,
        NO_CONNECTION = 14,
        WAITING_TO_RECONNECT = 15,
    };
    typedef boost::function<void(Icon, Banner)> Callback;

    ClientState();
    ~ClientState();
    ClientState(const ClientState &) = delete;
    ClientState &operator=(const ClientState &) = delete;

    // Stores the callback and calls it at once with the current pair; an empty callback raises
    // boost::bad_function_call.
    void setCallback(const Callback &callback);
    // Detaches, then listens to every notification for this engine (not empty).
    void attach(const boost::shared_ptr<ISyncEngine> &engine);
    // Evaluates the engine's absence, stops listening and drops the engine.
    void detach();
    // Evaluates a synthetic APP_STATE UNINITIALIZED notification.
    void reset();
    void onNotification(const Notification &notification, int listenerId);
    // The state machine: from the current pair, the pair after the notification.
    void computeState(Icon &icon, Banner &banner, const Notification &notification);

    Icon icon() const { return m_icon; }
    Banner banner() const { return m_banner; }
    // The resource text id of a banner; 0 for SYNC_FOLDER_CHANGED, which has none.
    static unsigned bannerTextId(Banner banner);
    // The tray icon resource of an icon.
    static unsigned iconResourceId(Icon icon);

private:
    void report(Icon icon, Banner banner);

    Callback m_callback;
    boost::shared_ptr<ISyncEngine> m_engine;
    bool m_working = false;
    int m_listenerId = 0;
    Icon m_icon = ICON_OFFLINE;
    Banner m_banner = NOT_CONNECTED;
    bool m_outOfDiskSpace = false;
    bool m_upgrading = false;
};

}  // namespace Sync
