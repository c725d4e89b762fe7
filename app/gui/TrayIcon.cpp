/*
 * Shows the client's state as a notification-area icon and turns clicks on its menu and balloons
 * into calls on the main client. TrayIcon is a thin owner that forwards to TrayIconImpl, which is
 * the toolkit's icon, builds the menu and sends desktop notifications. A state change is
 * remembered first and then applied; if that fails, a repeating timer applies the remembered state
 * again until it succeeds. Ordinary balloons share one notification object and one pair of click
 * data, while error balloons each get their own. The recent files collected for a menu stay in a
 * member, because a chosen item brings back only an index.
 */
#include "app/gui/TrayIcon.h"

#include <cstdlib>
#include <exception>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <libnotify/notify.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include "app/core/client_state.h"
#include "app/core/os_utils.h"
#include "app/gui/ResourceImages.h"
#include "app/gui/UiResources.h"
#include "ostrel/config.h"
#include "ostrel/log.h"
#include "sync/services/service_urls.h"

namespace {

Ostrel::Logger::ptr g_trayLog = Ostrel::Log::lookup("zosync:trayicon");

Ostrel::ConfigVar<bool>::ptr g_console =
    Ostrel::Config::lookup<bool>("zosync.console", false, "Zosync console available in menu");

// Resource texts of the menu.
constexpr unsigned kNotConnected = 104, kOpenFolder = 116, kNoRecentActivity = 121,
                   kRecentActivity = 122, kAccessFilesOnline = 123, kRestoreFiles = 124,
                   kPreferences = 125, kCheckRemote = 126, kSupport = 128, kConsole = 129,
                   kExit = 131, kCollectLogs = 140, kHelp = 141, kPause = 188, kResume = 189,
                   kSetUpSync = 223, kUpdate = 335, kMore = 1500, kOnlineDocumentation = 21403;

// A tray tooltip holds 127 characters.
constexpr size_t kTooltipLimit = 128;
constexpr int kBalloonTimeoutMs = 5000;
// The program's icon: its resource group, its name in the icon theme (the .desktop entry's
// Icon=) and the size its pixels are sent at.
constexpr unsigned kAppIcon = 1;
const char kThemeIconName[] = "kivosync";
constexpr int kNotificationIconSize = 48;
const char kBlankPage[] = "about:blank";

std::string utf8(const wxString &text)
{
    return std::string(text.utf8_str());
}

// True when the registered variable exists and its value is a number below 1.
bool remoteScanDisabled()
{
    // Looked up by name without a type or default, so the variable may not be registered at all;
    // the menu then gets no item for a manual check.
    Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup("zosync.remotescaninterval");
    if (!var)
        return false;
    const std::string text = var->toString();
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must parse as a number: "0", "0.5" and "-1" give true, while "60", "5s" and
    // an empty text give false. The test on end catches the empty text, where strtod consumes
    // nothing.
    return end != text.c_str() && *end == '\0' && value < 1;
}

// Whether the notification server renders markup in the body (then a literal "<" or "&" of a
// file name must be escaped to show as itself).
bool serverRendersMarkup()
{
    bool markup = false;
    // Asked again for each notification, so a notification server replaced during the session is
    // judged by its own abilities. A null list means no markup, and the body then goes out
    // unescaped.
    GList *caps = notify_get_server_caps();
    for (GList *cap = caps; cap; cap = cap->next)
        if (cap->data && std::string(static_cast<const char *>(cap->data)) == "body-markup")
            markup = true;
    // The caller owns the list and its strings, so both are freed here.
    g_list_free_full(caps, g_free);
    return markup;
}

// The program's icon as the notification's picture: the "image-data" hint carries the pixels
// themselves (RGBA rows), so it shows whether or not an icon theme holds the program's icon.
GVariant *iconHint()
{
    const wxImage image =
        loadResourceIconImage(kAppIcon, kNotificationIconSize, kNotificationIconSize);
    // Without a picture the notification still goes out, with the theme icon name it was created
    // with.
    if (!image.IsOk())
        return nullptr;
    const int width = image.GetWidth(), height = image.GetHeight();
    const unsigned char *rgb = image.GetData();
    const unsigned char *alpha = image.HasAlpha() ? image.GetAlpha() : nullptr;
    std::vector<unsigned char> rgba(static_cast<size_t>(width) * height * 4);
    // wxImage keeps colours and alpha in two separate arrays, and the hint wants them interleaved.
    // Pixel 1, for example, takes rgb[3] to rgb[5] and alpha[1] into rgba[4] to rgba[7]. An image
    // without alpha becomes fully opaque.
    for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; ++i) {
        rgba[4 * i] = rgb[3 * i];
        rgba[4 * i + 1] = rgb[3 * i + 1];
        rgba[4 * i + 2] = rgb[3 * i + 2];
        rgba[4 * i + 3] = alpha ? alpha[i] : 255;
    }
    // GLib copies the bytes, so the vector may go away when this function returns.
    GVariant *pixels =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, rgba.data(), rgba.size(), sizeof(char));
    // The fields are width, height, bytes per row, has alpha, bits per sample, channels and the
    // pixels. At 48 by 48 a row is 192 bytes and the whole picture 9216. The result is a floating
    // reference, which the call that sets the hint takes over.
    return g_variant_new("(iiibii@ay)", width, height, width * 4, TRUE, 8, 4, pixels);
}

// Called from C code, which an exception must not cross; onBalloonClick catches everything itself.
void onNotificationAction(NotifyNotification *, char *, gpointer data)
{
    static_cast<TrayIconImpl *>(data)->onBalloonClick();
}

// What a click on an error notification shows; freed with the notification's action.
struct ErrorClick
{
    // Not owned. The icon's destructor clears the actions of the notifications it still keeps, so
    // this pointer is not used after the icon is gone.
    TrayIconImpl *icon;
    wxString path;
};

void onErrorNotificationAction(NotifyNotification *, char *, gpointer data)
{
    const ErrorClick *click = static_cast<const ErrorClick *>(data);
    click->icon->onFileBalloonClick(click->path);
}

// libnotify calls this when the action is removed, which is how each ErrorClick gets freed, be it
// through release() or with the notification itself.
void freeErrorClick(gpointer data)
{
    delete static_cast<ErrorClick *>(data);
}

// Error notifications whose clicks are still served; older ones stay in the desktop's list.
constexpr size_t kKeptErrorNotifications = 20;

// Drops a notification this icon made: no click may reach a destroyed icon.
void release(NotifyNotification *notification)
{
    // Clearing comes before the unref because someone else may still hold a reference to the
    // notification; dropping ours alone would then leave the callback and its pointer to the icon
    // in place.
    notify_notification_clear_actions(notification);
    g_object_unref(notification);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TrayIcon::TrayIcon(IZoSyncWinClient *client) : m_client(client), m_impl(new TrayIconImpl(client)) {}

// RemoveIcon takes the picture away at once, while the object itself lives on until the toolkit
// deletes it later. Deleting m_impl here would pull it from under a handler that is still running.
TrayIcon::~TrayIcon()
{
    m_impl->RemoveIcon();
    // Deferred: the icon may be going away from inside one of its own menu commands (Exit).
    m_impl->Destroy();
}

bool TrayIcon::removeIcon()
{
    return m_impl->RemoveIcon();
}

// With the empty title passed here the balloon is headed by the application's name. False means
// the balloon could not be shown, for instance because the icon is not installed.
bool TrayIcon::showNotification(const Notification &notification, bool force)
{
    return m_impl->showBalloon(TrayBalloon::FILE, notification.message, wxString(),
                               notification.path, force, notification.error);
}

bool TrayIcon::showBalloon(int kind, const wxString &message, const wxString &title, bool force)
{
    return m_impl->showBalloon(kind, message, title, wxString(), force);
}

bool TrayIcon::setState(int state, const wxString &text)
{
    return m_impl->setState(state, text);
}

// ---------------------------------------------------------------------------------------------

TrayIconImpl::TrayIconImpl(IZoSyncWinClient *client)
    : m_client(client), m_statusText(uiText(kNotConnected))
{
    // Already asks the client for its title, so the client must be able to answer while the icon
    // is being constructed. A failure here does not stop construction: it starts the retry timer.
    setState(m_iconState, m_statusText);
}

TrayIconImpl::~TrayIconImpl()
{
    if (m_retryTimer)
        m_retryTimer->Stop();
    // Both kinds of notification hold callbacks that point at this object, so they must be
    // released before it goes.
    if (m_notification)
        release(m_notification);
    for (NotifyNotification *notification : m_errorNotifications)
        release(notification);
}

wxString TrayIconImpl::tooltipOf(const wxString &title, const wxString &text)
{
    // The 3 stands for " - ". A title of 10 characters and a text of 114 make 127 and are joined;
    // with a text of 115 the sum reaches 128 and the title stands alone. A title that is too long
    // by itself is returned uncut.
    if (title.length() + text.length() + 3 < kTooltipLimit)
        return title + " - " + text;
    return title;
}

wxString TrayIconImpl::placeIcon(unsigned iconId, const wxString &tooltip)
{
    // The toolkit answers -1 for a metric it does not know, hence the fallback to 16 by 16 pixels.
    int width = wxSystemSettings::GetMetric(wxSYS_SMALLICON_X);
    int height = wxSystemSettings::GetMetric(wxSYS_SMALLICON_Y);
    if (width <= 0 || height <= 0)
        width = height = 16;
    const wxIcon icon = loadResourceIcon(iconId, width, height);
    if (!icon.IsOk())
        return wxString::Format("icon %u is missing from the resource library", iconId);
    if (!SetIcon(icon, tooltip))
        return "the toolkit refused the icon";
    // The toolkit keeps the icon and docks it as soon as a notification area appears; until
    // then the user sees nothing, which is what the retry is for.
    if (!wxTaskBarIcon::IsAvailable())
        return "no notification area on the display";
    return wxString();
}

bool TrayIconImpl::setState(int state, const wxString &text)
{
    // Stored before anything can fail, since the retry timer reads the wanted state from here.
    // m_tooltip and m_iconId change only on success, so they tell what is really in place.
    m_iconState = state;
    m_statusText = text;
    const wxString tip = tooltipOf(m_client->getAppTitle(true), text);
    unsigned iconId;
    // A state outside the known range still gets a picture, the offline one, though m_iconState
    // keeps the value as given.
    if (state < Sync::ClientState::ICON_OFFLINE || state > Sync::ClientState::ICON_PAUSED) {
        OSTREL_LOG_WARNING(g_trayLog) << "Unexpected client icon state, using default";
        iconId = Sync::ClientState::iconResourceId(Sync::ClientState::ICON_OFFLINE);
    } else {
        iconId = Sync::ClientState::iconResourceId(static_cast<Sync::ClientState::Icon>(state));
    }
    const wxString failure = placeIcon(iconId, tip);
    if (failure.empty()) {
        m_loggedFailure.clear();
        m_tooltip = tip;
        m_iconId = iconId;
        OSTREL_LOG_TRACE(g_trayLog) << "Set icon " << state << " tooltip: \"" << utf8(tip) << "\"";
        if (m_retryTimer) {
            OSTREL_LOG_VERBOSE(g_trayLog)
                << "Previous failure to set icon has been resolved through retry";
            // This may run inside the timer's own event: stop it here, free it later.
            m_retryTimer->Stop();
            // The move frees the timer stopped on an earlier occasion, not the one whose event may
            // be running now. It also empties m_retryTimer, so retrying() turns false and the next
            // failure creates a new timer.
            m_stoppedTimer = std::move(m_retryTimer);
        }
        return true;
    }
    if (failure != m_loggedFailure) {
        OSTREL_LOG_WARNING(g_trayLog) << "Failed to set icon " << state << " tooltip: \""
                                      << utf8(tip) << "\" lasterror: " << utf8(failure);
        m_loggedFailure = failure;
    }
    // One repeating timer serves a whole series of failures; another failed setState leaves it
    // running rather than restarting its interval.
    if (!m_retryTimer) {
        m_retryTimer.reset(new wxTimer(this, RETRY_TIMER_ID));
        m_retryTimer->Start(RETRY_INTERVAL_MS);
    }
    return false;
}

// The timer repeats by itself, so a failed attempt needs no rearming here. An exception is stopped
// here to keep it out of the event loop.
void TrayIconImpl::onRetryTimer(wxTimerEvent &)
{
    OSTREL_LOG_DEBUG(g_trayLog) << "Retry attempt to update trayicon";
    try {
        setState(m_iconState, m_statusText);
    } catch (...) {
        OSTREL_LOG_ERROR(g_trayLog) << "Unexpected error attempting to fix broken tray icon";
    }
}

bool TrayIconImpl::showBalloon(int kind, const wxString &message, const wxString &title,
                               const wxString &clickData, bool force, bool isError)
{
    // balloonKind and balloonData describe the one balloon that each next one replaces.
    if (!isError) {
        // An error balloon leaves these alone: the previous ordinary balloon may still be on the
        // desktop, and a click on it must act on its own data, not on the failed file.
        m_balloonKind = kind;
        m_balloonData = clickData;
    }
    // No idle test here: desktop notification servers hold back what the user cannot see
    // themselves, and an unforced balloon is marked transient (below).
    OSTREL_LOG_TRACE(g_trayLog) << "Showing balloon: \"" << utf8(message);
    const wxString shownTitle = title.empty() ? uiAppName() : title;
    wxString failure;
    // Nothing is sent while the icon is not installed. Otherwise title and message are cut to
    // their limits in characters; the log lines keep the full message.
    if (!IsIconInstalled())
        failure = "the tray icon is not shown";
    else if (notify(shownTitle.Left(MAX_TITLE), message.Left(MAX_MESSAGE), force, isError,
                    clickData, failure))
        return true;
    OSTREL_LOG_ERROR(g_trayLog) << "Failed to show message \"" << utf8(message)
                                << "\" error: " << utf8(failure);
    return false;
}

// The notification returned stays owned by m_errorNotifications, so the caller must not unref it.
// Its ErrorClick belongs to the action and carries a copy of the path, independent of later
// balloons.
NotifyNotification *TrayIconImpl::newErrorNotification(const std::string &summary,
                                                      const std::string &body,
                                                      const wxString &clickData)
{
    NotifyNotification *notification =
        notify_notification_new(summary.c_str(), body.c_str(), kThemeIconName);
    notify_notification_add_action(notification, "default", summary.c_str(),
                                   onErrorNotificationAction, new ErrorClick{this, clickData},
                                   freeErrorClick);
    m_errorNotifications.push_back(notification);
    // The newest is at the back, so the 21st error releases the first one and never the one about
    // to be returned. The desktop may still list the released one, but a click on it no longer
    // reaches this icon.
    if (m_errorNotifications.size() > kKeptErrorNotifications) {
        release(m_errorNotifications.front());
        m_errorNotifications.pop_front();
    }
    return notification;
}

bool TrayIconImpl::notify(const wxString &title, const wxString &message, bool force,
                          bool isError, const wxString &clickData, wxString &error)
{
    // The library is started by the first notification that needs it; if that fails, the next
    // notification tries again.
    if (!notify_is_initted() && !notify_init(utf8(uiAppName()).c_str())) {
        error = "the notification library could not start";
        return false;
    }
    std::string body = utf8(message);
    // Escaping works on the message after it was cut, so no entity can be split: "a & b" becomes
    // "a &amp; b" even if that makes it longer than the limit. The title is not escaped, because
    // notification servers take the summary as plain text.
    if (serverRendersMarkup()) {
        gchar *escaped = g_markup_escape_text(body.c_str(), -1);
        body = escaped;
        g_free(escaped);
    }
    const std::string summary = utf8(title);
    NotifyNotification *notification;
    if (isError) {
        notification = newErrorNotification(summary, body, clickData);
    } else if (!m_notification) {
        m_notification = notify_notification_new(summary.c_str(), body.c_str(), kThemeIconName);
        // "default" is the action of a click on the notification itself.
        notify_notification_add_action(m_notification, "default", summary.c_str(),
                                       onNotificationAction, this, nullptr);
        notification = m_notification;
    } else {
        // Updating the same object makes the next show replace the earlier balloon. The click
        // action added at creation stays attached, so it is not added again.
        notify_notification_update(m_notification, summary.c_str(), body.c_str(), kThemeIconName);
        notification = m_notification;
    }
    // The reused notification still carries the hints of the previous balloon. Without this, a
    // forced balloon after an unforced one would stay transient.
    notify_notification_clear_hints(notification);
    if (GVariant *icon = iconHint())
        notify_notification_set_hint(notification, "image-data", icon);
    // An unforced balloon is only worth showing now: it is not kept for later. A failure is
    // kept, so that the user still finds it after the next balloon.
    if (!force && !isError)
        notify_notification_set_hint(notification, "transient", g_variant_new_boolean(TRUE));
    // The time is a request that the desktop may overrule.
    notify_notification_set_timeout(notification, kBalloonTimeoutMs);
    GError *failure = nullptr;
    if (!notify_notification_show(notification, &failure)) {
        // The text is copied into error before the GError is freed, which is this function's duty
        // once a failure was reported.
        error = failure ? wxString::FromUTF8(failure->message) : wxString("unknown");
        if (failure)
            g_error_free(failure);
        return false;
    }
    return true;
}

void TrayIconImpl::onBalloonClick()
{
    try {
        if (m_balloonKind == TrayBalloon::FILE) {
            onFileBalloonClick(m_balloonData);
        } else if (m_balloonKind == TrayBalloon::UPDATE) {
            // Checked at the moment of the click, since an upgrade may have become pending after
            // the balloon appeared. A PLAIN balloon matches neither branch and does nothing.
            if (!m_client->isUpgradePending())
                m_client->onMenuCommand(TrayMenu::UPDATE, wxString());
        }
    } catch (...) {
        OSTREL_LOG_ERROR(g_trayLog) << "Exception performing balloon action "
                                    << boost::current_exception_diagnostic_information();
    }
}

// Has its own catch because error notifications call it directly from their C callback, without
// passing through onBalloonClick.
void TrayIconImpl::onFileBalloonClick(const wxString &path)
{
    try {
        if (!path.empty())
            OSUtils::showFileInFolder(utf8(path));
    } catch (...) {
        OSTREL_LOG_ERROR(g_trayLog) << "Exception performing balloon action "
                                    << boost::current_exception_diagnostic_information();
    }
}

void TrayIconImpl::onLeftDoubleClick(wxTaskBarIconEvent &)
{
    OSTREL_LOG_DEBUG(g_trayLog) << "Performing Trayicon doubleclick action";
    try {
        m_client->openSyncFolder();
    } catch (...) {
        OSTREL_LOG_ERROR(g_trayLog) << "Exception performing default menu operation "
                                    << boost::current_exception_diagnostic_information();
    }
}

// Built afresh for each opening, so the items reflect the client's state at that moment. During
// setup the folder item gives way to the setup item, and recent activity, preferences and file
// restoring are left out.
wxMenu *TrayIconImpl::CreatePopupMenu()
{
    OSTREL_LOG_TRACE(g_trayLog) << "CreatePopupMenu";
    const bool active = m_client->isSyncActive();
    const bool setup = m_client->isSettingUp();
    // Read once while the menu is built: holding Ctrl adds the console item even when it is not
    // configured, and below it selects the other log collecting command under the same label.
    const bool ctrl = wxGetMouseState().ControlDown();
    const wxString appName = uiAppName();

    auto *menu = new wxMenu;
    if (setup)
        menu->Append(itemIdOf(TrayMenu::SET_UP_SYNC), uiText(kSetUpSync));
    else
        menu->Append(itemIdOf(TrayMenu::OPEN_FOLDER), uiFormat(kOpenFolder, {appName}));
    if (g_console->value() || ctrl)
        menu->Append(itemIdOf(TrayMenu::CONSOLE), uiText(kConsole));
    menu->AppendSeparator();

    for (const wxString &line : m_client->getStatusLines())
        menu->Append(wxID_ANY, line)->Enable(false);

    if (active || m_client->isPaused())
        menu->Append(itemIdOf(TrayMenu::PAUSE_RESUME),
                     uiText(m_client->isPaused() ? kResume : kPause));
    if (remoteScanDisabled())
        menu->Append(itemIdOf(TrayMenu::CHECK_REMOTE_CHANGES), uiText(kCheckRemote));

    if (!setup) {
        // Kept until a command is handled, because a chosen item returns only its index; asking
        // the client again later could give a list in another order.
        m_recentActivity = m_client->getRecentActivity();
        auto *recent = new wxMenu;
        if (m_recentActivity.empty()) {
            recent->Append(wxID_ANY, uiText(kNoRecentActivity))->Enable(false);
        } else {
            for (size_t i = 0; i < m_recentActivity.size(); ++i) {
                // The ids from RECENT_FIRST to RECENT_LAST give 100 slots, so index 99 gets 32882
                // and index 100 would already be UPDATE. An entry without a path is greyed out but
                // still uses its slot, which keeps index and id in step.
                const int id = TrayMenu::RECENT_FIRST + static_cast<int>(i);
                // Ids past the last recent slot would run other commands.
                if (id > TrayMenu::RECENT_LAST)
                    break;
                recent->Append(itemIdOf(id), m_recentActivity[i].label)
                    ->Enable(!m_recentActivity[i].path.empty());
            }
            recent->Append(itemIdOf(TrayMenu::MORE_RECENT), uiText(kMore));
        }
        menu->AppendSubMenu(recent, uiText(kRecentActivity));
        menu->AppendSeparator();
        menu->Append(itemIdOf(TrayMenu::PREFERENCES), uiText(kPreferences));
    }

    menu->AppendSeparator();
    menu->Append(itemIdOf(TrayMenu::ACCESS_FILES_ONLINE), uiText(kAccessFilesOnline));
    if (!setup)
        menu->Append(itemIdOf(TrayMenu::RESTORE_FILES), uiText(kRestoreFiles));
    menu->AppendSeparator();

    // Offered only while sync is active, a newer version is known and no upgrade is pending yet.
    if (active && !m_client->getAvailableUpgradeVersion().empty() && !m_client->isUpgradePending())
        menu->Append(itemIdOf(TrayMenu::UPDATE), uiFormat(kUpdate, {appName}));

    auto *help = new wxMenu;
    // A blank page as the address stands for no page to open, so the item is left out. The submenu
    // is never empty, as collecting logs is added in either case.
    if (Sync::getOnlineDocUrl() != kBlankPage)
        help->Append(itemIdOf(TrayMenu::ONLINE_DOCUMENTATION), uiText(kOnlineDocumentation));
    if (Sync::getFeedbackUrl() != kBlankPage)
        help->Append(itemIdOf(TrayMenu::SUPPORT_AND_FEEDBACK), uiText(kSupport));
    help->Append(itemIdOf(ctrl ? TrayMenu::COLLECT_LOGS_CTRL : TrayMenu::COLLECT_LOGS),
                 uiText(kCollectLogs));
    menu->AppendSubMenu(help, uiText(kHelp));

    menu->Append(itemIdOf(TrayMenu::EXIT), uiText(kExit));
    return menu;
}

void TrayIconImpl::onMenuCommand(wxCommandEvent &event)
{
    // Undoes itemIdOf: menu item 20015, for example, is command 32783, the first recent file.
    const int n = commandOf(event.GetId());
    OSTREL_LOG_TRACE(g_trayLog) << "Performing Menu action " << n;
    int id = n;
    wxString path;
    if (n >= TrayMenu::RECENT_FIRST && n <= TrayMenu::RECENT_LAST) {
        // The client gets every recent file as RECENT_FIRST plus a path and needs no knowledge of
        // the index. Command 32785, for example, is index 2 of the list saved when the menu was
        // built.
        const size_t i = static_cast<size_t>(n - TrayMenu::RECENT_FIRST);
        if (i >= m_recentActivity.size()) {
            OSTREL_LOG_WARNING(g_trayLog)
                << "Recent file index out of range: " << i << " / " << m_recentActivity.size();
            return;
        }
        if (m_recentActivity[i].path.empty())
            return;
        id = TrayMenu::RECENT_FIRST;
        // A copy, so the path stays valid should m_recentActivity change while the client runs the
        // command.
        path = m_recentActivity[i].path;
    }
    try {
        if (!m_client->onMenuCommand(id, path)) {
            OSTREL_LOG_WARNING(g_trayLog) << "Failed to execute menu " << n;
        }
    } catch (...) {
        OSTREL_LOG_ERROR(g_trayLog) << "Exception performing Menu Operation " << n << " - "
                                    << boost::current_exception_diagnostic_information();
    }
    // Reached after the command has run, even if that was Exit and the owner has dropped the icon
    // meanwhile; this relies on the deferred Destroy in ~TrayIcon.
    m_recentActivity.clear();
}

// The event table stays as written (to the end of the file).
// clang-format off
wxBEGIN_EVENT_TABLE(TrayIconImpl, wxTaskBarIcon)
    EVT_MENU(wxID_ANY, TrayIconImpl::onMenuCommand)
    EVT_TASKBAR_LEFT_DCLICK(TrayIconImpl::onLeftDoubleClick)
    EVT_TIMER(TrayIconImpl::RETRY_TIMER_ID, TrayIconImpl::onRetryTimer)
wxEND_EVENT_TABLE()
