/*
 * Holds the sync client together around one frame: it decides at start between running an engine
 * and opening the login wizard, and it owns the engine, the tray icon and the windows. An engine's
 * life has three steps: initializeSyncEngine configures and authenticates it, startSyncEngine
 * gives it the folder and starts it, stopSyncEngine ends it. The engine pointer is shared between
 * threads under m_engineMutex, so methods take their own reference through syncEngine() and test
 * it for null. Windows are plain pointers that are cleared when their closing events arrive.
 * Settings live in Preferences, which methods open afresh when they need them.
 */
#include "app/gui/ZoSyncWinClient.h"
#include "app/gui/StatusWindow.h"
#include "app/gui/TransferHistory.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/toplevel.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "app/core/conflict_names.h"
#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "app/core/text_builders.h"
#include "app/core/ui_language.h"
#include "app/gui/LoginWizard.h"
#include "app/gui/MessageBoxDialog.h"
#include "app/gui/Prompt.h"
#include "app/gui/ResourceImages.h"
#include "app/gui/SupportBundleUi.h"
#include "app/gui/TrayIcon.h"
#include "app/gui/UiResources.h"
#include "commands/command_framework.h"
#include "commands/gui/ConsoleWindow.h"
#include "ostrel/config.h"
#include "ostrel/log.h"
#include "ostrel/statistics.h"
#include "sync/core/client_settings.h"
#include "sync/db/configstore.h"
#include "sync/services/encryption_policy.h"
#include "sync/services/fs_utils.h"
#include "sync/services/service_urls.h"
#include "sync/services/software_version.h"
#include "sync/transfer/transfer_notifications.h"

wxDEFINE_EVENT(EngineNotificationEvent, wxCommandEvent);
wxDEFINE_EVENT(ClientStateEvent, ClientStatePayloadEvent);
wxDEFINE_EVENT(TransferSummaryEvent, TransferSummaryPayloadEvent);
wxDEFINE_EVENT(StatusWindowClosedEvent, wxCommandEvent);
wxDEFINE_EVENT(TransferHistoryClosedEvent, wxCommandEvent);
wxDEFINE_EVENT(ActivateEvent, wxCommandEvent);

// The close event goes through the static table; the constructor binds the custom events and both
// timers.
wxBEGIN_EVENT_TABLE(ZoSyncWinClient, wxFrame)
    EVT_CLOSE(ZoSyncWinClient::onClose)
wxEND_EVENT_TABLE()

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:main");

Ostrel::ConfigVar<std::string>::ptr g_upgradeCheckUrl = Ostrel::Config::lookup(
    "zosync.upgradecheckurl", std::string(), "Location to pull Apple plist with upgrade info");
Ostrel::ConfigVar<std::string>::ptr g_region = Ostrel::Config::lookup(
    "zosync.region", std::string(),
    "Region info sent to VARO, so the data can be stored at the desired data center. Example: "
    "\"US\"");
// This counts transfers alone, not the unsynced items that getRecentActivity lists ahead of them.
// kMaxRecent bounds it, so a setting of 500 still yields at most 100 entries.
Ostrel::ConfigVar<std::uint64_t>::ptr g_recentFileSize = Ostrel::Config::lookup(
    "zosync.recentfilesize", (std::uint64_t)5, "Maximum number of files shown in the recent file list");

// Resource texts.
enum : unsigned {
    // The numbers have to match the string ids in the resource library. kTextQuotaUsed is a format
    // with two inserts, the percentage and the total size.
    kTextConnecting = 108,
    kTextQuitConfirm = 113,
    kTextUnlimited = 114,
    kTextQuotaUsed = 115,
    kTextSavePrefs = 158,
};

// Used both as the capacity of the engine's notification list and as the upper bound of the list
// getRecentActivity returns.
const std::uint32_t kMaxRecent = 100;

// An empty engine or tray factory selects the built-in choice. The tray factory is read in the
// constructor, so it has to be set before the client is created; the engine factory is read
// whenever an engine is made.
ZoSyncWinClient::EngineFactory g_engineFactory;
ZoSyncWinClient::TrayIconFactory g_trayFactory;
ZoSyncWinClient::UrlOpener g_urlOpener;
// The program's own login wizard; tests put hooks of their own in its place.
ZoSyncWinClient::LoginWizardHooks loginWizardOfTheProgram()
{
    ZoSyncWinClient::LoginWizardHooks hooks;
    hooks.open = [](ZoSyncWinClient *client, int mode) -> wxWindow * {
        LoginWizard *wizard = new LoginWizard(mode, client);
        wizard->Show();
        wizard->Raise();
        return wizard;
    };
    // The casts in these hooks rely on the window being the one that open created. That holds
    // because setLoginWizardHooks swaps the hooks as a set, so a foreign window does not meet
    // these functions.
    hooks.completeSignIn = [](wxWindow *wizard) {
        static_cast<LoginWizard *>(wizard)->completeSignIn();
    };
    hooks.showLoginError = [](wxWindow *wizard, const std::string &message) {
        static_cast<LoginWizard *>(wizard)->showLoginError(message);
    };
    hooks.setAccountFields = [](wxWindow *wizard, const wxString &user, const wxString &subdomain) {
        static_cast<LoginWizard *>(wizard)->setAccountName(user);
        static_cast<LoginWizard *>(wizard)->setSubdomain(subdomain);
    };
    return hooks;
}

// Filled from the outset because showLoginWizard calls open without testing it.
ZoSyncWinClient::LoginWizardHooks g_wizardHooks = loginWizardOfTheProgram();
// The program's own status window: built hidden, then shown with the current status text.
wxWindow *openStatusWindow(ZoSyncWinClient *client)
{
    StatusWindow *window = new StatusWindow(client);
    window->Show();
    window->setStatusText(client->getShownStatusText());
    return window;
}

ZoSyncWinClient::WindowOpener g_statusWindowOpener = openStatusWindow;
// The window gets a function instead of an engine, so it can ask for the current one after an
// engine has been replaced. It is returned without being shown here; showTransferHistory does
// that.
ZoSyncWinClient::WindowOpener g_transferHistoryOpener = [](ZoSyncWinClient *client) -> wxWindow * {
    return new TransferHistory(client, client, [client] { return client->syncEngine(); });
};
// The support bundle, its questions parented like the client's other dialogs.
ZoSyncWinClient::LogCollector g_logCollector = [](ZoSyncWinClient *client, bool extended) {
    collectLogFiles(extended, makeSupportBundleUi(client ? client->dialogParent() : nullptr));
};

std::string utf8(const wxString &text)
{
    return std::string(text.utf8_str());
}

std::string utf8(const std::u16string &text)
{
    return utf8(fromU16(text));
}

wxString fromUtf8(const std::string &text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

bool isDirectory(const std::string &path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as one. An empty path is
    // answered without asking the system.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path)
{
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// $XDG_CACHE_HOME (else ~/.cache) + "/" + short application name + "/": the download cache
// lives with the user's other caches, apart from the engine's data.
std::string cacheDirectory()
{
    const char *cache = std::getenv("XDG_CACHE_HOME");
    std::string base;
    // A relative or empty XDG_CACHE_HOME is passed over, since the base directory specification
    // accepts absolute paths only.
    if (cache && *cache == '/') {
        base = cache;
    } else {
        const char *home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.cache";
    }
    const std::string dir = base + "/" + utf8(OSUtils::getShortAppName());
    // Mode 0700 keeps the cached file contents readable by their owner alone. The returned path
    // ends in a slash, so callers append a name directly.
    Sync::mkdir_p(dir, 0700);
    return dir + "/";
}

bool ctrlDown()
{
    // Ctrl held while an engine is being initialized or resumed requests a full sync.
    return wxGetMouseState().ControlDown();
}

std::string diagnostic()
{
    // Describes the exception being handled at the moment, so it has to be called from within a
    // catch block.
    return boost::current_exception_diagnostic_information();
}

}  // namespace

// --- seams ------------------------------------------------------------------------------------

ZoSyncWinClient::EngineFactory ZoSyncWinClient::setEngineFactory(EngineFactory factory)
{
    // The swap hands the previous factory back, so a caller can put it in place again later. The
    // next two setters work the same way.
    std::swap(g_engineFactory, factory);
    return factory;
}

ZoSyncWinClient::TrayIconFactory ZoSyncWinClient::setTrayIconFactory(TrayIconFactory factory)
{
    std::swap(g_trayFactory, factory);
    return factory;
}

ZoSyncWinClient::UrlOpener ZoSyncWinClient::setUrlOpener(UrlOpener opener)
{
    std::swap(g_urlOpener, opener);
    return opener;
}

void ZoSyncWinClient::setLoginWizardHooks(LoginWizardHooks hooks)
{
    // Hooks without an open function bring back the program's own wizard, which keeps
    // g_wizardHooks.open callable.
    g_wizardHooks = hooks.open ? std::move(hooks) : loginWizardOfTheProgram();
}

const ZoSyncWinClient::LoginWizardHooks &ZoSyncWinClient::loginWizardHooks()
{
    return g_wizardHooks;
}

const ZoSyncWinClient::UrlOpener &ZoSyncWinClient::urlOpener()
{
    return g_urlOpener;
}

const ZoSyncWinClient::LogCollector &ZoSyncWinClient::logCollector()
{
    return g_logCollector;
}

void ZoSyncWinClient::setStatusWindowOpener(WindowOpener opener)
{
    g_statusWindowOpener = opener ? std::move(opener) : WindowOpener(openStatusWindow);
}

void ZoSyncWinClient::setTransferHistoryOpener(WindowOpener opener)
{
    // An empty opener is stored as it is, unlike the status window's; showTransferHistory then
    // logs a warning and shows nothing.
    g_transferHistoryOpener = std::move(opener);
}

void ZoSyncWinClient::setLogCollector(LogCollector collector)
{
    g_logCollector = std::move(collector);
}

// --- construction -----------------------------------------------------------------------------

ZoSyncWinClient::ZoSyncWinClient()
    : wxFrame(nullptr, wxID_ANY, fromU16(OSUtils::getAppName()), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE, "frame"),
      m_notificationTimer(this),
      m_notSyncedTimer(this)
{
    // Handlers are bound before the callbacks and the listener exist, so an event posted by the
    // first notification already has a receiver.
    Bind(EngineNotificationEvent, &ZoSyncWinClient::onNotificationEvent, this);
    // Both timers report to this frame with the same event type; the timer ids keep their handlers
    // apart.
    Bind(wxEVT_TIMER, &ZoSyncWinClient::onNotificationTimer, this, m_notificationTimer.GetId());
    Bind(wxEVT_TIMER, &ZoSyncWinClient::onNotSyncedTimer, this, m_notSyncedTimer.GetId());
    Bind(ClientStateEvent, &ZoSyncWinClient::onClientStateEvent, this);
    Bind(TransferSummaryEvent, &ZoSyncWinClient::onBalloonEvent, this);
    Bind(StatusWindowClosedEvent, &ZoSyncWinClient::onStatusWindowClosed, this);
    Bind(LoginWizardClosedEvent, &ZoSyncWinClient::checkSiblingProduct, this);
    Bind(TransferHistoryClosedEvent, &ZoSyncWinClient::onTransferHistoryClosed, this);
    Bind(ActivateEvent, &ZoSyncWinClient::onActivate, this);

    if (g_trayFactory)
        m_trayIcon = g_trayFactory(this);
    else
        m_trayIcon.reset(new TrayIcon(this));

    m_clientState = boost::make_shared<Sync::ClientState>();
    m_transferAggregator = boost::make_shared<Sync::TransferNotifAggregator>();
    // The callbacks capture this, so they must not run once the frame is gone; the destructor
    // detaches both objects from a live engine and then drops them.
    m_clientState->setCallback(
        [this](Sync::ClientState::Icon icon, Sync::ClientState::Banner banner) {
            onClientStateChanged(icon, banner);
        });
    m_transferAggregator->setCallback(
        [this](Sync::Notification::ChangeType type, int code, const std::string &path, int count,
               int otherFolders) { postTransferError(type, code, path, count, otherFolders); });

    OSTREL_LOG_DEBUG(g_log) << "registering listeners...";
    // Registered last, because notifications may arrive from engine threads as soon as this
    // returns and the members they reach have to exist by then. The id is kept for the destructor,
    // where 0 means no listener.
    m_listenerId = Sync::NotificationCenter::instance().addListener(
        [this](const Sync::Notification &n, int id) { postNotification(n, id); },
        Sync::Notification::ALL);
}

ZoSyncWinClient::~ZoSyncWinClient()
{
    // The listener goes before the engine is stopped, so that notifications sent while stopping
    // are not delivered to a frame being destroyed.
    if (m_listenerId)
        Sync::NotificationCenter::instance().removeListener(m_listenerId);
    m_listenerId = 0;
    // The centre itself lives as long as the process: engine threads that outlive this frame
    // may still post to it, and it then has no listener of ours to call.
    if (m_syncEngine) {
        // Here detaching precedes the stop, the reverse of stopSyncEngine, since a frame in
        // destruction should no longer take part in state changes.
        m_clientState->detach();
        m_transferAggregator->detach();
        m_syncEngine->stop();
        setEngine(Sync::ISyncEngine::ptr());
    }
    // A check still asking the engine ends with the engine's answer, at most its time limit.
    m_notSyncedStop->store(true);
    if (m_notSyncedCheck.joinable())
        m_notSyncedCheck.join();
    m_transferAggregator.reset();
    m_clientState.reset();
    m_configStore.reset();
    // After an ordinary quit onClose has already called removeIcon, so the call has to bear
    // repetition.
    if (m_trayIcon)
        m_trayIcon->removeIcon();
    m_trayIcon.reset();
}

void ZoSyncWinClient::setEngine(const Sync::ISyncEngine::ptr &engine)
{
    Sync::ISyncEngine::ptr old;
    {
        std::lock_guard<std::mutex> lock(m_engineMutex);
        old = m_syncEngine;
        m_syncEngine = engine;
    }
    // The last reference of an engine goes outside the lock: its destructor may wait for
    // threads that ask for syncEngine().
    old.reset();
}

Sync::ISyncEngine::ptr ZoSyncWinClient::syncEngine()
{
    // The copy keeps the engine alive for the caller even if another thread clears the slot right
    // afterwards. It may be null, and it may be stopped while the caller still holds it.
    std::lock_guard<std::mutex> lock(m_engineMutex);
    return m_syncEngine;
}

boost::shared_ptr<Sync::ConfigStore> ZoSyncWinClient::configStore()
{
    std::lock_guard<std::mutex> lock(m_engineMutex);
    return m_configStore;
}

boost::shared_ptr<CommandContext> ZoSyncWinClient::createCommandContext()
{
    // The context is built with the engine of this moment, which is null when none is set; a later
    // engine needs a new context.
    return boost::shared_ptr<CommandContext>(new WindowsCommandContext(syncEngine()));
}

// --- IZoSyncWinClient -------------------------------------------------------------------------

void ZoSyncWinClient::quit()
{
    // A browser sign-in under way ends at once: the engine gets no code and lets go.
    if (m_webAuthInProgress)
        abortFedIdWebAuth();
    // True makes this a close that cannot be vetoed. onClose runs inside the call, so the engine
    // is already stopped when it returns.
    Close(true);
}

void ZoSyncWinClient::openSyncFolder()
{
    // While the wizard is open the account is still being set up, so the wizard comes forward in
    // place of the folder.
    if (m_loginWizard) {
        m_loginWizard->Raise();
        return;
    }
    m_syncFolder.open();
}

wxString ZoSyncWinClient::getAppTitle(bool withVersion)
{
    wxString title = fromU16(OSUtils::getAppName());
    if (withVersion)
        title += " " + fromU16(OSUtils::getVersionText());
    return title;
}

Sync::ClientState::Icon ZoSyncWinClient::getIconState()
{
    // The constructor creates the tray icon before m_clientState and the destructor drops it
    // afterwards, so a query from the icon may find no state; it is answered as offline.
    return m_clientState ? m_clientState->icon() : Sync::ClientState::ICON_OFFLINE;
}

bool ZoSyncWinClient::isSyncActive()
{
    Sync::ISyncEngine::ptr engine = syncEngine();
    if (!engine)
        return false;
    const Sync::AppState state = engine->getState();
    // Active means past signing in and not paused. While the engine is connecting, both this and
    // isPaused return false.
    return state != Sync::UNINITIALIZED && state != Sync::CONNECTING &&
           state != Sync::AUTHENTICATED && state != Sync::IDLE;
}

bool ZoSyncWinClient::isPaused()
{
    Sync::ISyncEngine::ptr engine = syncEngine();
    return engine && engine->getState() == Sync::IDLE;
}

bool ZoSyncWinClient::isSettingUp()
{
    // The pointer doubles as the flag: showLoginWizard sets it and checkSiblingProduct clears it
    // once the wizard has closed.
    return m_loginWizard != nullptr;
}

bool ZoSyncWinClient::isUpgradePending()
{
    return m_clientState && m_clientState->banner() == Sync::ClientState::UPDATING;
}

std::vector<wxString> ZoSyncWinClient::getStatusLines()
{
    std::vector<wxString> lines;
    wxString status = getShownStatusText();
    if (!status.empty())
        lines.push_back(status);
    Sync::ISyncEngine::ptr engine = syncEngine();
    Sync::TransferCounts counts;
    // Transfer lines need an active engine that can supply counts; outgoing comes before incoming.
    // Empty texts are left out throughout, so the result has between zero and four lines.
    if (engine && isSyncActive() && engine->getTransferCounts(counts)) {
        for (int direction : {TRANSFER_OUTGOING, TRANSFER_INCOMING}) {
            wxString line = fromU16(buildTransferSummaryText(direction, counts));
            if (!line.empty())
                lines.push_back(line);
        }
    }
    wxString quota = getQuotaText();
    if (!quota.empty())
        lines.push_back(quota);
    return lines;
}

std::string ZoSyncWinClient::getAvailableUpgradeVersion()
{
    Sync::ISyncEngine::ptr engine = syncEngine();
    if (!engine)
        return std::string();
    boost::optional<Sync::UpgradeInfo> upgrade = engine->isUpgradeAvailable();
    if (!upgrade)
        return std::string();
    Sync::SoftwareVersion offered;
    offered.parse(upgrade->version);
    // Only a strictly newer version is reported: with 2.1.0 running, an offer of 2.1.0 gives an
    // empty string and 2.1.1 is returned as the engine spelled it.
    if (!(OSUtils::getProductVersionFromResource() < offered))
        return std::string();
    return upgrade->version;
}

std::vector<IZoSyncWinClient::FileActivity> ZoSyncWinClient::getRecentActivity()
{
    std::vector<FileActivity> result;
    Sync::ISyncEngine::ptr engine = syncEngine();
    if (!engine)
        return result;
    // The items that cannot be synced come first, with the reason, for as long as they stand.
    for (const auto &item : m_notSynced.items()) {
        // Unsynced items count towards the overall bound, so a hundred of them leave no room for
        // transfers.
        if (result.size() >= kMaxRecent)
            return result;
        FileActivity entry;
        entry.label = displayPath(item.first, 64) + " - " +
                      fromU16(buildNotSyncedReason(item.second.caseClash));
        // The path stays empty when the file is gone; the label still names it.
        if (exists(item.first))
            entry.path = fromUtf8(item.first);
        result.push_back(entry);
    }
    try {
        boost::shared_ptr<Sync::ITransferNotifications> list = engine->getTransferNotifications();
        if (!list)
            return result;
        const std::uint64_t limit = std::min<std::uint64_t>(kMaxRecent, g_recentFileSize->value());
        // Transfers are counted apart from the result's size. With a limit of 5 and two unsynced
        // items, up to seven entries are returned.
        std::uint64_t recent = 0;
        // The visitor runs under the list's lock: it only reads the notification and the disk.
        list->forEach([&](const Sync::Notification &n) {
            // An item not synced is listed above while it stands, and not at all once it is
            // renamed or removed.
            if (NotSyncedItems::isToldItem(n))
                return true;
            wxString label = displayPath(n.path, 64);
            // Successful transfers get a verb and failures their error text. An empty status
            // leaves the bare path as the label.
            std::u16string status = (n.type == Sync::Notification::UPLOAD_SUCCESS ||
                                     n.type == Sync::Notification::DOWNLOAD_SUCCESS)
                                        ? buildActivityVerb(n.code)
                                        : buildTransferErrorStatus(n);
            if (!status.empty())
                label += " - " + fromU16(status);
            // The same path with the same status is listed once, and the repeat does not use up
            // the limit. A file that failed and later succeeded has two different labels, so both
            // appear.
            for (const FileActivity &seen : result) {
                if (seen.label == label)
                    return true;
            }
            FileActivity entry;
            entry.label = label;
            if (exists(n.path))
                entry.path = fromUtf8(n.path);
            result.push_back(entry);
            ++recent;
            // Returning false ends the visit once either the overall bound or the transfer limit
            // is reached.
            return result.size() < kMaxRecent && recent < limit;
        });
    } catch (...) {
        // The entries gathered before the exception are still returned.
        OSTREL_LOG_ERROR(g_log) << "Unexpected exception " << diagnostic();
    }
    return result;
}

// --- start decision and the engine's life -----------------------------------------------------

bool ZoSyncWinClient::start()
{
    runUpgradeActions();
    readShellStatusBadgesSetting();

    Preferences app;
    app.open();
    const std::u16string user = app.getProtectedString(u"Username");
    const std::u16string password = app.getProtectedString(u"Password");
    const std::u16string tokenKey = app.getProtectedString(u"TokenKey");
    const std::u16string folder = app.getString(u"Folder");
    // The default of -1 tells a missing value from a stored 0, which the decision below treats
    // differently.
    const Preferences::DWORD configured = app.getDword(u"Configured", (Preferences::DWORD)-1);
    // A token key is enough by itself; a user name counts only together with a password.
    const bool credentials = (!user.empty() && !password.empty()) || !tokenKey.empty();

    bool run = false;
    // Without the flag the stored data decides: credentials are needed, and a recorded folder must
    // still exist. A Configured value of 0 leads to the wizard even when credentials are stored.
    if (configured == (Preferences::DWORD)-1)
        run = credentials && (folder.empty() || isDirectory(utf8(folder)));
    else if (configured != 0) {
        run = credentials;
        // A failed write is logged by the store, with its error code.
        if (!credentials)
            app.setDword(u"Configured", 0);
    }

    if (run) {
        if (m_notificationsEnabled)
            showBalloon(TrayBalloon::PLAIN, uiText(kTextConnecting), wxString());
        OSTREL_LOG_DEBUG(g_log) << "running SyncEngine...";
        initializeSyncEngine(false);
        return true;
    }
    showLoginWizard(1);
    if (app.getProtectedString(u"EnableAutoLogin").empty())
        app.setProtectedString(u"EnableAutoLogin", SecurityOperationProtector::kAutoLoginMarker);
    return false;
}

void ZoSyncWinClient::runUpgradeActions()
{
    Preferences app;
    app.open();
    Sync::SoftwareVersion last;
    const std::u16string lastText = app.getString(u"Version");
    if (!lastText.empty() && last.parse(utf8(lastText)) && last.isSet()) {
        if (last < Sync::SoftwareVersion(1, 1, 0, 0)) {
            OSTREL_LOG_INFO(g_log) << "Upgrade from " << utf8(lastText)
                                   << " - updating Kivo Sync Folder Icon";
            m_syncFolder.setFolderIcon();
        }
        // Versions before 0.15 also gained a Send To link to the sync folder. The file
        // manager's side panel entry takes its place here, and the folder icon step above (which
        // every such version passes through) has made it: nothing more to do, or to say.
    }
    // Recorded after the comparison above, so the upgrade step runs on the first start of a newer
    // version and not again. An unset running version leaves the stored one alone.
    const Sync::SoftwareVersion running = OSUtils::getProductVersionFromResource();
    if (running.isSet())
        app.setString(u"Version", toU16(fromUtf8(running.toString())));
}

void ZoSyncWinClient::showLoginWizard(int mode)
{
    Preferences app;
    // Cleared before the wizard opens, so that if the program ends in the middle of setup, the
    // next start opens the wizard again.
    app.open();
    // A failed write is logged by the store, with its error code.
    app.setDword(u"Configured", 0);
    // One wizard at a time: a second request raises the open one and its mode is not used.
    if (m_loginWizard) {
        m_loginWizard->Raise();
        return;
    }
    m_loginWizard = g_wizardHooks.open(this, mode);
}

void ZoSyncWinClient::initializeSyncEngine(bool fromWizard)
{
    // The old engine is stopped and released first, so two engines of this client do not work on
    // the same data files.
    stopSyncEngine();
    OSTREL_LOG_DEBUG(g_log) << "initializing SyncEngine...";

    Preferences app;
    app.open();
    m_notificationsEnabled = app.getDword(u"EnableNotifications", 1) != 0;
    const std::string subdomain = utf8(app.getString(u"Subdomain"));
    const std::string user = utf8(app.getProtectedString(u"Username"));
    const std::string password = utf8(app.getProtectedString(u"Password"));
    Sync::TokenPair token;
    token.key = utf8(app.getProtectedString(u"TokenKey"));
    token.secret = utf8(app.getProtectedString(u"TokenSecret"));
    const std::string privateKey = app.getPrivateKey();

    const bool syncMode = Sync::configuredSyncMode();
    // Whether the engine comes from the factory or the library, it receives the same settings
    // below, and authenticate is called only after them.
    Sync::ISyncEngine::ptr engine =
        g_engineFactory ? g_engineFactory(syncMode) : Sync::createSyncEngine(syncMode);
    setEngine(engine);

    engine->setAccountInfo(user, password, token, std::string());
    if (!subdomain.empty())
        engine->setSubdomain(subdomain, utf8(app.getString(u"AuthType")));
    if (!privateKey.empty())
        engine->setPrivateKey(privateKey);
    engine->setBandwidthCap(app.getDword(u"BandwidthCap", 0));
    engine->setConflictNamer(&buildConflictedCopyName);
    engine->setTokenUpdateCallback([this](const Sync::TokenPair &t) { onTokenUpdate(t); });
    // The sign-in result and browser callbacks are installed just for accounts with a stored
    // subdomain. fedIdWebAuth may wait for the user, which is why quit and stopSyncEngine abort it
    // first.
    if (!subdomain.empty()) {
        engine->setAuthResultCallback([this](const std::string &sub, const std::string &type,
                                             const std::string &name, const Sync::TokenPair &t) {
            onAuthResult(sub, type, name, t);
        });
        engine->setWebAuthCallback(
            [this](const std::string &address) { return fedIdWebAuth(address); });
    }

    // File names are appended without a separator, so the data directory has to end in one.
    const std::string data = OSUtils::getDataDirectory();
    engine->setSnapshotPath(data + "state.dat");
    engine->setMetricsPath(data + "metrics.dat");
    engine->setDeleteCachePath(data + "deletecache");
    engine->setDownloadCachePath(cacheDirectory() + "downloadcache");

    boost::shared_ptr<Sync::ConfigStore> store = Sync::ConfigStore::create();
    // A store that cannot be opened is logged and still handed to the engine, so initialization
    // carries on.
    try {
        store->openLocal(data + "config.dat");
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Failed to open " << data << "config.dat: " << diagnostic();
    }
    {
        // configStore() reads the pointer under the same lock, possibly while this method replaces
        // it.
        std::lock_guard<std::mutex> lock(m_engineMutex);
        m_configStore = store;
    }
    engine->setConfigStore(store);

    const Sync::SoftwareVersion version = OSUtils::getProductVersionFromResource();
    engine->setClientInfo("zosync_windows_client", utf8(OSUtils::getAppName()),
                          subdomain.empty() ? std::string() : utf8(OSUtils::getShortAppName()),
                          version.toString(), g_upgradeCheckUrl->value(), g_region->value(),
                          getUserCountryCode());

    // The list may be null. Its capacity matches what getRecentActivity can show.
    if (boost::shared_ptr<Sync::ITransferNotifications> list = engine->getTransferNotifications())
        list->setCapacity(kMaxRecent);
    // A new engine tells again of what it cannot sync.
    m_notSynced.clear();
    notSyncedChanged();
    // Attached before authenticate, so the state changes that signing in causes reach the tray
    // icon and the windows.
    m_clientState->attach(engine);
    m_transferAggregator->attach(engine);

    if (ctrlDown())
        engine->setFullSyncRequested(true);

    OSTREL_LOG_INFO(g_log) << "SyncEngine authenticating";
    try {
        // Signing in comes last because it needs the settings above. If it throws, the error is
        // logged and the engine stays in place.
        engine->authenticate(fromWizard);
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unable to start SyncEngine!" << diagnostic();
    }
}

void ZoSyncWinClient::startSyncEngine(bool createFolder)
{
    // The second half of starting; it expects the engine that initializeSyncEngine made and does
    // nothing without one. A step that fails from here on quits the program, as the engine must
    // not start without an accepted folder.
    Sync::ISyncEngine::ptr engine = syncEngine();
    if (!engine)
        return;
    // Both ways return an empty path when there is no folder to work with.
    const wxString path =
        createFolder ? m_syncFolder.ensureExists(true) : m_syncFolder.handleMissingFolder();
    if (path.empty()) {
        quit();
        return;
    }
    // The marker is checked before the engine learns the path, so a folder that fails the check is
    // not touched by syncing.
    if (!m_syncFolder.checkAccountMarker(dialogParent())) {
        quit();
        return;
    }
    try {
        engine->setLocalSyncFolder(utf8(path));
    } catch (...) {
        // The engine refuses a folder that is gone or is no folder: nothing can sync then.
        OSTREL_LOG_ERROR(g_log) << "The sync folder was refused: " << diagnostic();
        quit();
        return;
    }
    OSTREL_LOG_VERBOSE(g_log) << "SyncEngine starting";
    if (m_fullSyncRequested)
        engine->setFullSyncRequested(true);
    engine->start();
}

void ZoSyncWinClient::stopSyncEngine()
{
    // The local reference keeps the engine alive until both objects have detached from it.
    Sync::ISyncEngine::ptr engine = syncEngine();
    if (!engine)
        return;
    OSTREL_LOG_INFO(g_log) << "stopping SyncEngine...";
    // A sign-in waiting for the browser would hold the engine's stop for minutes.
    if (m_webAuthInProgress)
        abortFedIdWebAuth();
    engine->stop();
    m_clientState->detach();
    m_transferAggregator->detach();
    // Released before the slot is cleared, so that the frame's last reference is dropped in
    // setEngine, outside its lock.
    engine.reset();
    setEngine(Sync::ISyncEngine::ptr());
    // These items came from the stopped engine and would otherwise remain in the recent list.
    m_notSynced.clear();
    notSyncedChanged();
}

void ZoSyncWinClient::togglePause()
{
    Sync::ISyncEngine::ptr engine = syncEngine();
    if (!engine)
        return;
    // Only an idle engine is resumed, by signing in again. In other states, connecting included,
    // the toggle pauses it.
    if (isPaused()) {
        if (ctrlDown())
            engine->setFullSyncRequested(true);
        engine->authenticate(false);
    } else {
        engine->goIdle(false);
    }
}

bool ZoSyncWinClient::runWithEnginePaused(std::function<bool()> function)
{
    Sync::ISyncEngine::ptr engine = syncEngine();
    // Remembers who paused: an engine the user had already paused stays paused after the function
    // has run.
    bool pausedHere = false;
    if (engine && !isPaused()) {
        engine->goIdle(false);
        pausedHere = true;
    }
    bool result = false;
    try {
        result = function();
    } catch (...) {
        // Clearing the function destroys whatever it captured before the engine resumes, so
        // nothing it held stays in use during syncing. The normal path below does the same.
        function = nullptr;
        if (pausedHere)
            engine->authenticate(false);
        throw;
    }
    function = nullptr;
    if (pausedHere)
        engine->authenticate(false);
    return result;
}

void ZoSyncWinClient::closeWindow(wxWindow *&window)
{
    if (!window)
        return;
    wxWindow *closing = window;
    // The member is cleared before Close, so code that runs during the close already finds the
    // window gone and cannot raise or close it again.
    window = nullptr;
    closing->Close(true);
}

void ZoSyncWinClient::forgetAccount()
{
    // Stopped before the values are deleted; otherwise a late token update could write credentials
    // back.
    stopSyncEngine();
    closeWindow(m_statusWindow);
    closeWindow(m_transferHistory);
    Preferences app;
    app.open();
    // Read before the deletion below, so the wizard can be filled with the old user name and
    // subdomain. The password is not carried over.
    const std::u16string user = app.getProtectedString(u"Username");
    const std::u16string subdomain = app.getString(u"Subdomain");
    // The Folder value is not among these, so the recorded sync folder outlives the account.
    for (const char16_t *name : {u"Username", u"Password", u"Subdomain", u"AuthType", u"TokenKey",
                                 u"TokenSecret", u"PrivateKey"}) {
        // A missing value is not reported; any other failure is logged by the store.
        app.deleteValue(name);
    }
    showLoginWizard(3);
    // setAccountFields may be missing from a replaced set of hooks, hence the test.
    if (m_loginWizard && g_wizardHooks.setAccountFields)
        g_wizardHooks.setAccountFields(m_loginWizard, fromU16(user), fromU16(subdomain));
    OSUtils::removeStartupShortcut();
}

void ZoSyncWinClient::setBandwidthCap(std::uint32_t cap)
{
    Preferences app;
    app.open();
    // The running engine changes only after the value is stored, so the two agree after a failed
    // write. With no engine, the next initializeSyncEngine picks the value up.
    if (app.setDword(u"BandwidthCap", cap)) {
        if (Sync::ISyncEngine::ptr engine = syncEngine())
            engine->setBandwidthCap(cap);
        return;
    }
    // The store has logged the failure with its error code.
    showMessageBox(uiText(kTextSavePrefs), uiAppName(), wxOK | wxICON_EXCLAMATION);
}

void ZoSyncWinClient::setNotificationsEnabled(bool enabled)
{
    Preferences app;
    app.open();
    // The member follows the store as well: if saving fails, the old setting stays in force.
    if (app.setDword(u"EnableNotifications", enabled ? 1 : 0)) {
        m_notificationsEnabled = enabled;
        return;
    }
    // The store has logged the failure with its error code.
    showMessageBox(uiText(kTextSavePrefs), uiAppName(), wxOK | wxICON_EXCLAMATION);
}

void ZoSyncWinClient::onAuthResult(const std::string &subdomain, const std::string &authType,
                                   const std::string &userName, const Sync::TokenPair &token)
{
    Preferences app;
    app.open();
    // An empty argument means nothing new, so the stored value is kept. The token's key and secret
    // are replaced together, since one is of no use without its partner.
    if (!subdomain.empty())
        app.setString(u"Subdomain", toU16(fromUtf8(subdomain)));
    if (!authType.empty())
        app.setString(u"AuthType", toU16(fromUtf8(authType)));
    if (!userName.empty())
        app.setProtectedString(u"Username", toU16(fromUtf8(userName)));
    if (!token.key.empty()) {
        app.setProtectedString(u"TokenKey", toU16(fromUtf8(token.key)));
        app.setProtectedString(u"TokenSecret", toU16(fromUtf8(token.secret)));
    }
}

void ZoSyncWinClient::onTokenUpdate(const Sync::TokenPair &token)
{
    // An update without a key is ignored; storing it would wipe the token, and for an account
    // without a password the next start would end in the wizard.
    if (token.key.empty())
        return;
    Preferences app;
    app.open();
    app.setProtectedString(u"TokenKey", toU16(fromUtf8(token.key)));
    app.setProtectedString(u"TokenSecret", toU16(fromUtf8(token.secret)));
}

// --- windows ------------------------------------------------------------------------------------

void ZoSyncWinClient::showStatusWindow()
{
    // During setup the wizard has precedence, and the request is dropped.
    if (m_loginWizard)
        return;
    if (m_statusWindow) {
        m_statusWindow->Show();
        m_statusWindow->Raise();
        return;
    }
    if (g_statusWindowOpener)
        m_statusWindow = g_statusWindowOpener(this);
    // An opener may return null; the pointer then stays null and the next request tries again.
    if (!m_statusWindow) {
        OSTREL_LOG_WARNING(g_log) << "No status window in this build";
    }
}

void ZoSyncWinClient::showTransferHistory()
{
    if (!m_transferHistory && g_transferHistoryOpener)
        m_transferHistory = g_transferHistoryOpener(this);
    if (!m_transferHistory) {
        OSTREL_LOG_WARNING(g_log) << "No transfer history window in this build";
        return;
    }
    // The window is created once and reused until its closed event clears the pointer; a hidden
    // one only has to be shown.
    if (m_transferHistory->IsShown())
        m_transferHistory->Raise();
    else
        m_transferHistory->Show();
}

void ZoSyncWinClient::confirmExit()
{
    // A modal dialog of ours that is open takes the question's place.
    for (wxWindow *window : wxTopLevelWindows) {
        // Not the toolkit's cast macro: it converts the pointer before it checks the type.
        wxDialog *dialog = dynamic_cast<wxDialog *>(window);
        if (dialog && dialog->IsModal()) {
            dialog->Raise();
            return;
        }
    }
    if (showMessageBox(uiText(kTextQuitConfirm), uiAppName(), wxOK | wxCANCEL, dialogParent()) ==
        wxOK)
        quit();
}

wxWindow *ZoSyncWinClient::dialogParent() const
{
    // The wizard comes first because it is the window in use during setup. With neither window
    // open the result is null and a dialog has no parent.
    if (m_loginWizard)
        return m_loginWizard;
    return m_statusWindow;
}

wxString ZoSyncWinClient::getQuotaText()
{
    Sync::ISyncEngine::ptr engine = syncEngine();
    if (!engine || !isSyncActive())
        return wxString();
    Sync::QuotaInfo quota;
    engine->getQuotaInfo(quota);
    // A total of 0 stands for no limit, and returning here also keeps the division below from
    // dividing by zero.
    if (quota.total == 0)
        return uiText(kTextUnlimited);
    double percent = double(quota.used + quota.otherUsed) * 100.0 / double(quota.total);
    // With nothing used the text is empty, and getStatusLines leaves the line out.
    if (percent == 0)
        return wxString();
    char number[64];
    // Small shares keep two decimals: 4 used of 1000 gives "0.40", 750 gives "75". Usage above the
    // quota is shown as 100.
    std::snprintf(number, sizeof number, percent < 1 ? "%.2f" : "%.0f", std::min(percent, 100.0));
    return uiFormat(kTextQuotaUsed, {wxString(number), fromU16(formatByteSize(quota.total))});
}

void ZoSyncWinClient::onPowerEvent(bool suspending)
{
    if (suspending) {
        OSTREL_LOG_INFO(g_log) << "Computer suspending";
        return;
    }
    OSTREL_LOG_INFO(g_log) << "Computer resuming";
    // The event channel and the connections may have died while the computer slept.
    if (Sync::ISyncEngine::ptr engine = syncEngine())
        engine->networkReconnect();
}

void ZoSyncWinClient::onActivate(wxCommandEvent &)
{
    if (m_loginWizard) {
        m_loginWizard->Raise();
        return;
    }
    if (m_statusWindow) {
        m_statusWindow->Raise();
        return;
    }
    showStatusWindow();
    // showStatusWindow may fail to create a window, so the pointer is tested again.
    if (m_statusWindow)
        m_statusWindow->Raise();
}

void ZoSyncWinClient::onStatusWindowClosed(wxCommandEvent &)
{
    // The closing window needs no further call, so its pointer is only forgotten; the next
    // showStatusWindow makes a new one.
    m_statusWindow = nullptr;
}

void ZoSyncWinClient::onTransferHistoryClosed(wxCommandEvent &)
{
    m_transferHistory = nullptr;
}

void ZoSyncWinClient::checkSiblingProduct(wxCommandEvent &)
{
    // Cleared first, so that isSettingUp and showStatusWindow no longer see a wizard. A status
    // window that already exists then comes forward.
    m_loginWizard = nullptr;
    // The check for an outdated sibling backup product reads the version resource of its
    // Windows program file; there is no such product on this system, so there is nothing to
    // warn about when the wizard finishes.
    if (m_statusWindow) {
        m_statusWindow->Show();
        m_statusWindow->Raise();
    }
}

void ZoSyncWinClient::onClose(wxCloseEvent &)
{
    m_closing = true;
    // The timers stop before the engine does, so no later tick works on an engine that is gone.
    m_notificationTimer.Stop();
    m_notSyncedTimer.Stop();
    // This only asks a running check to end and does not wait for it; the destructor joins the
    // thread.
    m_notSyncedStop->store(true);
    stopSyncEngine();
    closeWindow(m_statusWindow);
    closeWindow(m_loginWizard);
    if (m_protector) {
        m_protector->Destroy();
        m_protector = nullptr;
    }
    // A callback still waiting is dropped without being called, together with whatever it
    // captured.
    m_pendingProtectedCallback = nullptr;
    if (m_trayIcon)
        m_trayIcon->removeIcon();
    // The level is tested first because collecting the statistics is wasted work when they are not
    // logged.
    if (g_log->enabled(Ostrel::DEBUG)) {
        std::ostringstream stats;
        Ostrel::dumpStatistics(stats);
        OSTREL_LOG_DEBUG(g_log) << stats.str();
    }
    // The event is neither skipped nor answered with Destroy, so the frame object outlives this
    // handler and the program ends by leaving its main loop.
    wxTheApp->ExitMainLoop();
}
