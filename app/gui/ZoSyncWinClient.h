#pragma once
// The one main client object of the program: a hidden frame that owns the tray icon, drives the
// sync engine's life (create, configure, sign in, start, pause, stop) from the GUI side, and
// receives the engine's events on the GUI thread through its own event table. Engine threads only
// copy what they report and post it here; every reaction happens in the GUI-thread handlers.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <wx/event.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include "app/core/client_state.h"
#include "app/core/not_synced.h"
#include "app/core/transfer_notif.h"
#include "app/gui/ILoginWizardClient.h"
#include "app/gui/IZoSyncWinClient.h"
#include "app/gui/LocalPasswordGate.h"
#include "app/gui/SyncFolder.h"
#include "sync/core/isync_engine.h"
#include "sync/services/notifications.h"
#include "sync/services/software_version.h"

class CommandContext;
class ITrayIcon;
class pvxMessageBoxDialog;
class wxCloseEvent;

namespace Sync {
class ConfigStore;
}

// A command event that carries one heap payload; the payload goes with the event, so one that is
// never handled (the program ends first) is freed too.
template <typename T>
class PayloadEvent : public wxCommandEvent
{
public:
    PayloadEvent(wxEventType type, std::shared_ptr<T> payload, int value = 0)
        : wxCommandEvent(type, 0), m_payload(std::move(payload))
    {
        SetInt(value);
    }
    wxEvent *Clone() const override { return new PayloadEvent(*this); }
    const std::shared_ptr<T> &payload() const { return m_payload; }
    void release() { m_payload.reset(); }

private:
    std::shared_ptr<T> m_payload;
};

typedef PayloadEvent<std::u16string> ClientStatePayloadEvent;
typedef PayloadEvent<std::pair<std::u16string, std::u16string>> TransferSummaryPayloadEvent;

// Engine notifications waiting for the GUI thread (kept by the main client, in order).
wxDECLARE_EVENT(EngineNotificationEvent, wxCommandEvent);
wxDECLARE_EVENT(ClientStateEvent, ClientStatePayloadEvent);
wxDECLARE_EVENT(TransferSummaryEvent, TransferSummaryPayloadEvent);
wxDECLARE_EVENT(StatusWindowClosedEvent, wxCommandEvent);
wxDECLARE_EVENT(TransferHistoryClosedEvent, wxCommandEvent);
wxDECLARE_EVENT(ActivateEvent, wxCommandEvent);

class ZoSyncWinClient : public wxFrame, public IZoSyncWinClient, public ILoginWizardClient
{
public:
    // Seams for what the client creates, so that tests put fakes in: the engine (the real one by
    // default), the tray icon (the program's tray icon by default) and the address opener.
    typedef std::function<Sync::ISyncEngine::ptr(bool syncMode)> EngineFactory;
    typedef std::function<std::unique_ptr<ITrayIcon>(IZoSyncWinClient *client)> TrayIconFactory;
    typedef std::function<bool(const std::string &url)> UrlOpener;
    static EngineFactory setEngineFactory(EngineFactory factory);
    static TrayIconFactory setTrayIconFactory(TrayIconFactory factory);
    static UrlOpener setUrlOpener(UrlOpener opener);

    // The windows that other parts of the program provide; each opener gets this client and
    // returns the window it showed (null when there is none to show). The status window's
    // opener builds the program's own StatusWindow unless a test puts another in (an empty one
    // puts it back).
    // The login wizard: open (mode), hand it the sign-in's outcome, fill its account fields.
    struct LoginWizardHooks
    {
        std::function<wxWindow *(ZoSyncWinClient *client, int mode)> open;
        std::function<void(wxWindow *wizard)> completeSignIn;
        std::function<void(wxWindow *wizard, const std::string &message)> showLoginError;
        std::function<void(wxWindow *wizard, const wxString &user, const wxString &subdomain)>
            setAccountFields;
    };
    typedef std::function<wxWindow *(ZoSyncWinClient *client)> WindowOpener;
    typedef std::function<void(ZoSyncWinClient *client, bool extended)> LogCollector;
    // Hooks without an opener put the program's own wizard back.
    static void setLoginWizardHooks(LoginWizardHooks hooks);
    static const LoginWizardHooks &loginWizardHooks();
    static void setStatusWindowOpener(WindowOpener opener);
    static void setTransferHistoryOpener(WindowOpener opener);
    static void setLogCollector(LogCollector collector);
    static const UrlOpener &urlOpener();
    static const LogCollector &logCollector();

    ZoSyncWinClient();
    ~ZoSyncWinClient() override;

    // IZoSyncWinClient (quit and isUpgradePending serve the login wizard too)
    void quit() override;
    bool onMenuCommand(int id, const wxString &path) override;
    void openSyncFolder() override;
    wxString getAppTitle(bool withVersion) override;
    Sync::ClientState::Icon getIconState() override;
    bool isSyncActive() override;
    bool isPaused() override;
    bool isSettingUp() override;
    bool isUpgradePending() override;
    std::vector<wxString> getStatusLines() override;
    std::vector<FileActivity> getRecentActivity() override;
    std::string getAvailableUpgradeVersion() override;

    // Life of the engine (GUI thread).
    bool start();
    void showLoginWizard(int mode);
    void initializeSyncEngine(bool fromWizard) override;
    void startSyncEngine(bool createFolder) override;
    void stopSyncEngine();
    void togglePause();
    bool runWithEnginePaused(std::function<bool()> function);
    void forgetAccount();
    void setBandwidthCap(std::uint32_t cap);
    void setNotificationsEnabled(bool enabled);

    // Any thread: a copy of the engine pointer (may be empty).
    Sync::ISyncEngine::ptr syncEngine() override;
    boost::shared_ptr<Sync::ConfigStore> configStore() override;
    SyncFolder &syncFolder() override { return m_syncFolder; }
    wxEvtHandler *eventSink() override { return this; }
    boost::shared_ptr<CommandContext> createCommandContext();

    // The computer is about to sleep (true) or has woken (false): after a resume the engine
    // reconnects, as after a change of network (GUI thread).
    void onPowerEvent(bool suspending);

    void showStatusWindow();
    void showTransferHistory();
    void confirmExit();
    wxWindow *dialogParent() const;
    wxString getQuotaText();

    // Protected operations (the local password gate before account pages open).
    typedef SecurityOperationProtector::PermissionCheckResult PermissionResult;
    typedef std::function<void(PermissionResult)> ProtectedOperation;
    PermissionResult runProtectedOperation(ProtectedOperation operation, bool withoutRemember,
                                           bool modeless);
    PermissionResult onPermissionResult(PermissionResult result);
    void openAccountPage(PermissionResult result);
    void openOnlineAccessPage(PermissionResult result);
    void openRestorePage(PermissionResult result);
    // Any thread (page addresses arrive on the engine's I/O manager).
    static bool openUrlInBrowser(const std::string &url);
    void collectLogs(bool extended);
    void openOnlineDocumentation();
    void openSupportPage();
    void openRecentFile(const wxString &path);

    // The windows this client opened report their closing through these (GUI thread).
    void setLoginWizard(wxWindow *wizard) { m_loginWizard = wizard; }
    void setStatusWindow(wxWindow *window) { m_statusWindow = window; }
    wxWindow *loginWizard() const { return m_loginWizard; }
    wxWindow *statusWindow() const { return m_statusWindow; }

    // Engine-thread callbacks (post to the GUI thread only).
    void postNotification(const Sync::Notification &notification, int listenerId);
    void onClientStateChanged(Sync::ClientState::Icon icon, Sync::ClientState::Banner banner);
    void postTransferError(Sync::Notification::ChangeType type, int code, const std::string &path,
                           int count, int otherFolders = 0);

    // GUI-thread helpers of the event handling.
    void handleNotification(const Sync::Notification &notification);
    void handleErrorNotification(const Sync::Notification &notification);
    void askEmptySyncFolderChoice();
    void showBalloon(int kind, const wxString &message, const wxString &title);
    wxString getStatusText();
    // The status text as the tray and the status window show it (GUI thread): while local items
    // cannot be synced, their count instead of "All files up to date".
    wxString getShownStatusText();
    static unsigned bannerTextId(int banner);
    wxString displayPath(const std::string &path, size_t maxChars);

    // Client upgrade (GUI thread) and the browser sign-in (ZoSyncWinClientUpgrade.cpp):
    // fedIdWebAuth runs on the engine's sign-in fiber, abortFedIdWebAuth on any thread.
    void upgradeClient(const Sync::Notification &notification);
    std::string fedIdWebAuth(const std::string &address);
    void abortFedIdWebAuth();
    bool webAuthInProgress() const { return m_webAuthInProgress; }
    pvxMessageBoxDialog *upgradeMessageBox() const { return m_upgradeMessageBox.get(); }

    // What the tests read.
    bool closing() const { return m_closing; }
    bool notificationsEnabled() const { return m_notificationsEnabled; }
    const std::string &currentUploadPath() const { return m_currentUploadPath; }
    const std::string &currentDownloadPath() const { return m_currentDownloadPath; }
    const NotSyncedItems &notSyncedItems() const { return m_notSynced; }
    ITrayIcon *trayIcon() const { return m_trayIcon.get(); }
    int listenerId() const { return m_listenerId; }

private:
    void onNotificationEvent(wxCommandEvent &event);
    void onNotificationTimer(wxTimerEvent &event);
    // timer: called by the timer rather than by a wake-up event.
    void handlePostedNotifications(bool timer);
    void onClientStateEvent(ClientStatePayloadEvent &event);
    void onBalloonEvent(TransferSummaryPayloadEvent &event);
    void onNotSyncedTimer(wxTimerEvent &event);
    // The tray icon and the status window follow the client state and the items not synced.
    void showClientState();
    // The line of the items not synced when it takes the place of the banner's; else empty.
    wxString notSyncedLine(int banner) const;
    void notSyncedChanged();
    void notSyncedChecked(const std::set<std::string> &gone);
    void onStatusWindowClosed(wxCommandEvent &event);
    void onTransferHistoryClosed(wxCommandEvent &event);
    void checkSiblingProduct(wxCommandEvent &event);
    void onActivate(wxCommandEvent &event);
    void onClose(wxCloseEvent &event);

    // Closes a window of ours with force and forgets it.
    void closeWindow(wxWindow *&window);
    void queueTransferSummary(Sync::Notification::ChangeType type, int code,
                              const std::string &path, int count, int otherFolders);
    void runUpgradeActions();
    void showEncryptionMismatch();
    void showInternalError(const Sync::Notification &notification);
    void onAuthResult(const std::string &subdomain, const std::string &authType,
                      const std::string &userName, const Sync::TokenPair &token);
    void onTokenUpdate(const Sync::TokenPair &token);
    void setEngine(const Sync::ISyncEngine::ptr &engine);
    bool askToUpgrade(bool required);
    void installUpgrade(const Sync::UpgradeInfo &upgrade, bool required);
    void upgradeNotInstalled(bool required, bool showFailure);
    void showUpgradeShutdownNotice();

    std::unique_ptr<ITrayIcon> m_trayIcon;
    wxWindow *m_statusWindow = nullptr;
    wxWindow *m_loginWizard = nullptr;
    int m_listenerId = 0;
    boost::shared_ptr<Sync::ConfigStore> m_configStore;
    // Written on the GUI thread only; read from engine and I/O threads through syncEngine().
    Sync::ISyncEngine::ptr m_syncEngine;
    mutable std::mutex m_engineMutex;
    boost::shared_ptr<Sync::ClientState> m_clientState;
    boost::shared_ptr<Sync::TransferNotifAggregator> m_transferAggregator;
    SyncFolder m_syncFolder;
    SecurityOperationProtector *m_protector = nullptr;
    ProtectedOperation m_pendingProtectedCallback;
    wxWindow *m_transferHistory = nullptr;
    bool m_notificationsEnabled = true;
    std::string m_currentUploadPath;
    std::string m_currentDownloadPath;
    bool m_closing = false;
    // Notifications the engine posted and the GUI thread has not handled yet. While a look at
    // them is due anyway (an event queued, or the timer running), posting adds to the list only.
    std::mutex m_postedMutex;
    std::deque<Sync::Notification> m_posted;
    bool m_wakeUpPending = false;
    wxTimer m_notificationTimer;
    bool m_internalErrorShowing = false;
    // The last client state the GUI thread heard of, and the local items that cannot be synced
    // under their names, checked on a timer while there are any.
    int m_stateIcon = Sync::ClientState::ICON_OFFLINE;
    int m_stateBanner = Sync::ClientState::NOT_CONNECTED;
    wxString m_stateText;
    NotSyncedItems m_notSynced;
    wxTimer m_notSyncedTimer;
    // The check of those items asks the engine, which can take seconds to answer: it runs on a
    // thread of its own, one at a time, and hands its answer to the GUI thread. Set, the stop
    // flag makes it answer at once; the thread is joined when this client goes.
    std::thread m_notSyncedCheck;
    bool m_notSyncedChecking = false;
    std::shared_ptr<std::atomic<bool>> m_notSyncedStop = std::make_shared<std::atomic<bool>>(false);
    bool m_fullSyncRequested = false;
    // Each advertised version is offered once per run; the one upgrade dialog while it shows;
    // one of the upgrade's plain message boxes is up.
    Sync::SoftwareVersion m_lastPromptedVersion;
    std::shared_ptr<pvxMessageBoxDialog> m_upgradeMessageBox;
    bool m_upgradeNoticeShowing = false;
    std::atomic<bool> m_webAuthInProgress{false};
    // Outlives nothing of this client: what finishes later (the installer) checks it first.
    std::shared_ptr<int> m_lifeToken = std::make_shared<int>(0);

    wxDECLARE_EVENT_TABLE();
};
