#pragma once
// The notification-area icon: its picture follows the client state, its tooltip carries the
// status text, its popup menu starts every user command, and its balloons are desktop
// notifications (org.freedesktop.Notifications through libnotify). Every decision and command
// goes back to the main client through IZoSyncWinClient. GUI thread only. Logs to
// "zosync:trayicon".
#include <deque>
#include <memory>
#include <vector>

#include <wx/string.h>
#include <wx/taskbar.h>
#include <wx/timer.h>

#include "app/gui/IZoSyncWinClient.h"

class wxMenu;
class TrayIconImpl;
typedef struct _NotifyNotification NotifyNotification;

// Menu command ids of the tray menu (the main client runs them).
namespace TrayMenu {
enum {
    OPEN_FOLDER = 32768,
    ACCESS_FILES_ONLINE = 32770,
    RESTORE_FILES = 32771,
    PREFERENCES = 32772,
    ONLINE_DOCUMENTATION = 32773,
    SUPPORT_AND_FEEDBACK = 32774,
    CONSOLE = 32775,
    COLLECT_LOGS = 32776,
    COLLECT_LOGS_CTRL = 32777,
    EXIT = 32778,
    CHECK_REMOTE_CHANGES = 32779,
    PAUSE_RESUME = 32780,
    SET_UP_SYNC = 32781,
    MORE_RECENT = 32782,
    RECENT_FIRST = 32783,  // one per recent file: RECENT_FIRST + index
    RECENT_LAST = 32882,
    UPDATE = 32883,
};
}

// Balloon kinds: what a click on the balloon does.
namespace TrayBalloon {
enum { PLAIN = 0, FILE = 1, UPDATE = 2 };
}

class ITrayIcon
{
public:
    // A notification that reveals a file when clicked.
    struct Notification
    {
        wxString path;  // the file shown in its folder on a click
        wxString message;
        // A failure: it stays in the desktop's list of notifications when the next balloon
        // takes its place on the screen.
        bool error = false;
    };

    // The owner deletes the icon through this interface.
    virtual ~ITrayIcon() {}
    virtual bool removeIcon() = 0;
    // A balloon of kind FILE with the default title and the path as click data; force shows it
    // even where the desktop would rather not interrupt.
    virtual bool showNotification(const Notification &notification, bool force) = 0;
    virtual bool showBalloon(int kind, const wxString &message, const wxString &title,
                             bool force) = 0;
    // The icon of a Sync::ClientState::Icon value and the status text in the tooltip.
    virtual bool setState(int state, const wxString &text) = 0;
};

class TrayIcon : public ITrayIcon
{
public:
    explicit TrayIcon(IZoSyncWinClient *client);
    ~TrayIcon() override;
    TrayIcon(const TrayIcon &) = delete;
    TrayIcon &operator=(const TrayIcon &) = delete;

    bool removeIcon() override;
    bool showNotification(const Notification &notification, bool force) override;
    bool showBalloon(int kind, const wxString &message, const wxString &title, bool force) override;
    bool setState(int state, const wxString &text) override;

    TrayIconImpl *impl() const { return m_impl; }

private:
    IZoSyncWinClient *m_client;
    TrayIconImpl *m_impl;
};

class TrayIconImpl : public wxTaskBarIcon
{
public:
    enum { RETRY_TIMER_ID = 2010, RETRY_INTERVAL_MS = 2000 };
    // Desktop notifications show at most this much of a message and of a title.
    enum { MAX_MESSAGE = 255, MAX_TITLE = 63 };
    // The toolkit takes menu item ids below 0x7FFF only: an item carries its command's id moved
    // down to this base, and the command handler moves it back.
    enum { MENU_ITEM_BASE = 20000 };
    static int itemIdOf(int command) { return command - TrayMenu::OPEN_FOLDER + MENU_ITEM_BASE; }
    static int commandOf(int itemId) { return itemId - MENU_ITEM_BASE + TrayMenu::OPEN_FOLDER; }

    explicit TrayIconImpl(IZoSyncWinClient *client);
    ~TrayIconImpl() override;

    // An error balloon (kind FILE) is a notification of its own, never replaced by the next one
    // and never transient; a click on it shows its own file.
    virtual bool showBalloon(int kind, const wxString &message, const wxString &title,
                             const wxString &clickData, bool force, bool error = false);
    virtual bool setState(int state, const wxString &text);

    // The menu shown on a right click (the toolkit deletes it after use).
    wxMenu *CreatePopupMenu() override;

    void onMenuCommand(wxCommandEvent &event);
    void onLeftDoubleClick(wxTaskBarIconEvent &event);
    void onBalloonClick();
    // A click on a notification that shows a file (nothing for an empty path).
    void onFileBalloonClick(const wxString &path);
    void onRetryTimer(wxTimerEvent &event);

    // The tooltip of a title and a status text: both when they fit the 127 characters a tray
    // tooltip holds, else the title alone.
    static wxString tooltipOf(const wxString &title, const wxString &text);

    int iconState() const { return m_iconState; }
    const wxString &statusText() const { return m_statusText; }
    const wxString &tooltip() const { return m_tooltip; }
    unsigned iconId() const { return m_iconId; }
    int balloonKind() const { return m_balloonKind; }
    const wxString &balloonData() const { return m_balloonData; }
    size_t recentCount() const { return m_recentActivity.size(); }
    bool retrying() const { return m_retryTimer != nullptr; }

private:
    // Why the icon could not be put in place; empty when it was.
    wxString placeIcon(unsigned iconId, const wxString &tooltip);
    bool notify(const wxString &title, const wxString &message, bool force, bool isError,
                const wxString &clickData, wxString &error);
    // A new notification whose click shows clickData, kept among the error notifications.
    NotifyNotification *newErrorNotification(const std::string &summary, const std::string &body,
                                             const wxString &clickData);

    IZoSyncWinClient *m_client;
    int m_balloonKind = TrayBalloon::PLAIN;
    wxString m_balloonData;
    std::vector<IZoSyncWinClient::FileActivity> m_recentActivity;
    int m_iconState = 0;
    wxString m_statusText;
    wxString m_tooltip;
    unsigned m_iconId = 0;
    std::unique_ptr<wxTimer> m_retryTimer;
    // Why the icon could not be put in place, as last logged: each retry (every two seconds
    // while, say, no notification area is on the display) logs a failure only when it differs;
    // once the icon is in place, the next failure is logged again.
    wxString m_loggedFailure;
    // A retry timer stopped from inside its own event, freed with the next one or the icon.
    std::unique_ptr<wxTimer> m_stoppedTimer;
    // The one desktop notification of the icon: each balloon replaces the previous one, so a
    // click always concerns the balloon that balloonKind and balloonData describe.
    NotifyNotification *m_notification = nullptr;
    // The error notifications still in the desktop's list (the newest few): their clicks point
    // here until the icon goes.
    std::deque<NotifyNotification *> m_errorNotifications;

    wxDECLARE_EVENT_TABLE();
};
