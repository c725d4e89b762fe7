// The engine's events on the GUI thread: what engine threads post, and what the GUI does with it.
#include <sys/stat.h>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>
#include <wx/app.h>
#include <wx/msgdlg.h>

#include "app/core/conflict_names.h"
#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "app/core/text_builders.h"
#include "app/gui/MessageBoxDialog.h"
#include "app/gui/Prompt.h"
#include "app/gui/ResourceImages.h"
#include "app/gui/StatusWindow.h"
#include "app/gui/TrayIcon.h"
#include "app/gui/UiResources.h"
#include "app/gui/ZoSyncWinClient.h"
#include "app/gui/TransferHistory.h"
#include "ostrel/log.h"
#include "sync/services/encryption_policy.h"

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:main");

enum : unsigned {
    kTextSyncing = 105,
    kTextConnectFailed = 153,
    kTextChangeDetection = 154,
    kTextDownloadFolder = 181,
    kTextCancel = 239,
    kTextUnlink = 240,
    kTextNoConnection = 274,
    kTextUpdating = 279,
    kTextConnectFailedMsg = 293,
    kTextEmptyFolder = 310,
    kTextDeleteLocal = 311,
    kTextRestoreOnline = 312,
    kTextUpdateTitle = 336,
    kTextRetry = 1125,
    kTextMismatch = 1620,
    kTextMismatchCaption = 1621,
    kTextQuit = 1622,
    kIconApp = 4,
};

wxString fromUtf8(const std::string &text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

std::string utf8(const wxString &text)
{
    return std::string(text.utf8_str());
}

// Runs one of the client's own message boxes through the prompt seam: 2 Yes, 8 No, 16 Cancel.
int runMessageBox(pvxMessageBoxDialog &box)
{
    return runModalDialog(box, [&box] { return box.ShowModal(); });
}

}  // namespace

// --- engine threads ---------------------------------------------------------------------------

// The three callbacks below run on engine threads: whatever goes wrong in them is logged here,
// never raised into the engine's thread that posted.

void ZoSyncWinClient::postNotification(const Sync::Notification &notification, int)
{
    try {
        // Every notification is copied for the GUI thread, but the thread is woken only when it
        // is not going to look anyway (an event queued, or its timer running while notifications
        // keep coming): a sync posts several notifications per file, and one pass of the GUI's
        // event loop for each cost more than the handling itself.
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(m_postedMutex);
            m_posted.push_back(notification);
            wake = !m_wakeUpPending;
            m_wakeUpPending = true;
        }
        if (wake)
            wxQueueEvent(this, new wxCommandEvent(EngineNotificationEvent));
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected exception "
                                << boost::current_exception_diagnostic_information();
    }
}

void ZoSyncWinClient::onClientStateChanged(Sync::ClientState::Icon icon,
                                           Sync::ClientState::Banner banner)
{
    try {
        auto *event = new ClientStatePayloadEvent(
            ClientStateEvent, std::make_shared<std::u16string>(toU16(getStatusText())), icon);
        // The banner goes along: the GUI thread shows another line in place of some.
        event->SetExtraLong(banner);
        wxQueueEvent(this, event);
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected exception "
                                << boost::current_exception_diagnostic_information();
    }
}

void ZoSyncWinClient::postTransferError(Sync::Notification::ChangeType type, int code,
                                        const std::string &path, int count, int otherFolders)
{
    try {
        queueTransferSummary(type, code, path, count, otherFolders);
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected exception "
                                << boost::current_exception_diagnostic_information();
    }
}

void ZoSyncWinClient::queueTransferSummary(Sync::Notification::ChangeType type, int code,
                                           const std::string &path, int count,
                                           int otherFolders)
{
    const std::u16string message =
        buildTransferErrorText(type, code, toU16(displayPath(path, 128)), count, otherFolders);
    if (message.empty())
        return;
    std::u16string target;
    if (count == 1)
        target = toU16(fromUtf8(path));
    else if (count >= 2)
        target = toU16(m_syncFolder.getPath());
    const bool failed =
        type == Sync::Notification::UPLOAD_ERROR || type == Sync::Notification::DOWNLOAD_ERROR;
    wxQueueEvent(this, new TransferSummaryPayloadEvent(
                           TransferSummaryEvent,
                           std::make_shared<std::pair<std::u16string, std::u16string>>(target,
                                                                                       message),
                           failed ? 1 : 0));
}

// --- GUI-thread handlers ----------------------------------------------------------------------

namespace {

// While the engine keeps posting, the GUI thread looks at what it posted this often.
const int kNotificationIntervalMs = 25;
// While items cannot be synced, the GUI thread looks this often whether they still stand.
const int kNotSyncedCheckMs = 1000;

}  // namespace

void ZoSyncWinClient::onNotificationEvent(wxCommandEvent &)
{
    handlePostedNotifications(false);
}

void ZoSyncWinClient::onNotificationTimer(wxTimerEvent &)
{
    handlePostedNotifications(true);
}

void ZoSyncWinClient::handlePostedNotifications(bool timer)
{
    {
        std::lock_guard<std::mutex> lock(m_postedMutex);
        if (m_posted.empty()) {
            // Nothing came since the last look: the next notification wakes the thread at once.
            if (timer)
                m_wakeUpPending = false;
            return;
        }
    }
    // The next look, armed first: a dialog that one of these notifications opens runs an event
    // loop of its own, in which the ones posted meanwhile are handled as they come.
    if (!m_closing)
        m_notificationTimer.StartOnce(kNotificationIntervalMs);
    // Taken one at a time and in order, for the same reason.
    for (;;) {
        Sync::Notification notification;
        {
            std::lock_guard<std::mutex> lock(m_postedMutex);
            if (m_posted.empty())
                return;
            notification = std::move(m_posted.front());
            m_posted.pop_front();
        }
        // Late notifications of a closing client are dropped.
        if (m_closing)
            continue;
        try {
            // An open status window hears the notification first.
            if (StatusWindow *window = dynamic_cast<StatusWindow *>(m_statusWindow))
                window->onNotification(notification);
            // The open history window hears every finished or failed transfer as it happens.
            if (TransferHistory *history = dynamic_cast<TransferHistory *>(m_transferHistory))
                history->postTransfer(notification);
            handleNotification(notification);
        } catch (...) {
            OSTREL_LOG_ERROR(g_log) << "Unexpected exception "
                                    << boost::current_exception_diagnostic_information();
        }
    }
}

void ZoSyncWinClient::onClientStateEvent(ClientStatePayloadEvent &event)
{
    std::shared_ptr<std::u16string> text = event.payload();
    event.release();
    if (m_closing || !text)
        return;
    m_stateIcon = event.GetInt();
    m_stateBanner = static_cast<int>(event.GetExtraLong());
    m_stateText = fromU16(*text);
    showClientState();
}

wxString ZoSyncWinClient::notSyncedLine(int banner) const
{
    // Only the line that says all is synced gives way: every other one tells of something the
    // user has to know first.
    if (m_notSynced.empty() || banner != Sync::ClientState::UP_TO_DATE)
        return wxString();
    return fromU16(buildNotSyncedText(m_notSynced.files(), m_notSynced.folders()));
}

void ZoSyncWinClient::showClientState()
{
    int icon = m_stateIcon;
    wxString text = notSyncedLine(m_stateBanner);
    if (text.empty())
        text = m_stateText;
    else
        icon = Sync::ClientState::ICON_WARNING;
    if (m_trayIcon)
        m_trayIcon->setState(icon, text);
    if (StatusWindow *window = dynamic_cast<StatusWindow *>(m_statusWindow))
        window->setStatusText(text);
}

wxString ZoSyncWinClient::getShownStatusText()
{
    const wxString line =
        notSyncedLine(m_clientState ? m_clientState->banner() : Sync::ClientState::NOT_CONNECTED);
    return line.empty() ? getStatusText() : line;
}

void ZoSyncWinClient::notSyncedChanged()
{
    if (m_notSynced.empty())
        m_notSyncedTimer.Stop();
    else if (!m_notSyncedTimer.IsRunning() && !m_closing)
        m_notSyncedTimer.Start(kNotSyncedCheckMs);
    showClientState();
}

void ZoSyncWinClient::onNotSyncedTimer(wxTimerEvent &)
{
    if (m_notSyncedChecking || m_closing || !wxTheApp)
        return;
    // The last check handed its answer over: its thread has ended or is ending.
    if (m_notSyncedCheck.joinable())
        m_notSyncedCheck.join();
    m_notSyncedChecking = true;
    std::weak_ptr<int> alive = m_lifeToken;
    std::shared_ptr<std::atomic<bool>> stop = m_notSyncedStop;
    Sync::ISyncEngine::ptr engine = syncEngine();
    std::map<std::string, bool> items = m_notSynced.checkList();
    m_notSyncedCheck = std::thread([this, alive, stop, engine, items] {
        // The engine says nothing when such an item is renamed or removed: it is looked for. One
        // that is there still is forgotten only once the engine syncs it (a clash of letter case
        // that the other name's removal ended); a stopped engine's answer decides nothing.
        std::set<std::string> gone =
            NotSyncedItems::goneOf(items, [&engine, &stop](const std::string &path, bool folder) {
                struct stat st;
                if (::lstat(path.c_str(), &st) != 0)
                    return false;
                if (!engine || stop->load())
                    return true;
                const Sync::ItemStatus status = engine->getItemStatus(path, folder);
                return status != Sync::ITEM_UP_TO_DATE && status != Sync::ITEM_PENDING;
            });
        if (stop->load())
            return;
        wxTheApp->CallAfter([this, alive, gone] {
            if (alive.lock())
                notSyncedChecked(gone);
        });
    });
}

void ZoSyncWinClient::notSyncedChecked(const std::set<std::string> &gone)
{
    m_notSyncedChecking = false;
    if (!m_closing && m_notSynced.forget(gone))
        notSyncedChanged();
}

void ZoSyncWinClient::onBalloonEvent(TransferSummaryPayloadEvent &event)
{
    std::shared_ptr<std::pair<std::u16string, std::u16string>> payload = event.payload();
    event.release();
    if (m_closing || !payload)
        return;
    if (m_notificationsEnabled && m_trayIcon) {
        ITrayIcon::Notification n;
        n.path = fromU16(payload->first);
        n.message = fromU16(payload->second);
        n.error = event.GetInt() != 0;
        m_trayIcon->showNotification(n, false);
    }
}

// --- helpers ----------------------------------------------------------------------------------

void ZoSyncWinClient::showBalloon(int kind, const wxString &message, const wxString &title)
{
    if (m_notificationsEnabled && m_trayIcon)
        m_trayIcon->showBalloon(kind, message, title, false);
}

unsigned ZoSyncWinClient::bannerTextId(int banner)
{
    if (banner >= Sync::ClientState::NOT_CONNECTED &&
        banner <= Sync::ClientState::WAITING_TO_RECONNECT &&
        banner != Sync::ClientState::SYNC_FOLDER_CHANGED)
        return Sync::ClientState::bannerTextId(static_cast<Sync::ClientState::Banner>(banner));
    OSTREL_LOG_WARNING(g_log) << "Unexpected client detail state " << banner;
    return 0;
}

wxString ZoSyncWinClient::getStatusText()
{
    boost::shared_ptr<Sync::ClientState> state = m_clientState;
    if (!state)
        return wxString();
    const unsigned id = bannerTextId(state->banner());
    if (id == 0)
        return wxString();
    if (id == kTextUpdating)
        return uiFormat(id, {fromUtf8(getAvailableUpgradeVersion())});
    if (id == kTextNoConnection)
        return uiFormat(id, {uiCompanyName()});
    return uiText(id);
}

wxString ZoSyncWinClient::displayPath(const std::string &path, size_t maxChars)
{
    Sync::ISyncEngine::ptr engine = syncEngine();
    std::string shown = path;
    if (engine) {
        // The engine's mapping takes the server's form of a path; a local path it cannot map
        // is shown relative to the sync folder instead. Nothing may escape from here: this runs
        // on the engine's transfer threads too.
        try {
            shown = engine->toRelativeLocalPath(path);
        } catch (...) {
            const std::string root = utf8(m_syncFolder.getPath());
            if (!root.empty() && path.size() > root.size() + 1 &&
                path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
                shown = path.substr(root.size() + 1);
        }
    }
    return fromU16(compactPath(toU16(fromUtf8(shown)), maxChars));
}

// --- the reactions ----------------------------------------------------------------------------

void ZoSyncWinClient::handleNotification(const Sync::Notification &n)
{
    OSTREL_LOG_TRACE(g_log) << "Got change " << Sync::changeTypeName(n.type) << ": " << n.message
                            << " " << n.path << " code: " << n.code;
    Sync::ISyncEngine::ptr engine = syncEngine();
    if (m_notSynced.add(n))
        notSyncedChanged();
    switch (n.type) {
    case Sync::Notification::APP_STATE:
        if (n.code == Sync::AUTHENTICATED) {
            if (m_loginWizard) {
                if (loginWizardHooks().completeSignIn)
                    loginWizardHooks().completeSignIn(m_loginWizard);
                return;
            }
            Preferences app;
            app.open();
            if (Sync::verifyEncryptionType(configStore(), app.getPrivateKey()))
                startSyncEngine(false);
            else
                showEncryptionMismatch();
        } else if (n.code == Sync::INITIAL_SYNC) {
            showBalloon(TrayBalloon::PLAIN, uiText(kTextSyncing), wxString());
        } else if (n.code == Sync::RUNNING) {
            if (showBadges())
                refreshSyncFolderBadges(utf8(m_syncFolder.getPath()));
        }
        return;
    case Sync::Notification::TRANSFER_QUEUED:
        refreshQueuedItemBadge(n);
        return;
    case Sync::Notification::FILE_UPLOAD_STARTED:
        m_currentUploadPath = n.path;
        return;
    case Sync::Notification::FILE_DOWNLOAD_STARTED:
        m_currentDownloadPath = n.path;
        return;
    case Sync::Notification::UPLOAD_SUCCESS:
    case Sync::Notification::DOWNLOAD_SUCCESS:
        refreshUploadedItemBadge(n);
        return;
    case Sync::Notification::BATCH_UPLOADED:
        m_currentUploadPath.clear();
        return;
    case Sync::Notification::BATCH_DOWNLOADED:
        m_currentDownloadPath.clear();
        return;
    case Sync::Notification::SYNCENGINE_EVENT:
        if (n.code == 2) {
            askEmptySyncFolderChoice();
        } else if (n.code == 3) {
            m_fullSyncRequested = false;
        } else {
            const wxString text = fromU16(buildSyncEngineEventText(n.code));
            if (!text.empty() && m_notificationsEnabled)
                showBalloon(TrayBalloon::PLAIN, text, wxString());
        }
        return;
    case Sync::Notification::UPGRADE:
        if (n.code == 2) {
            showBalloon(TrayBalloon::PLAIN,
                        uiFormat(kTextUpdating, {fromUtf8(getAvailableUpgradeVersion())}),
                        uiFormat(kTextUpdateTitle, {uiAppName()}));
        }
        upgradeClient(n);
        return;
    case Sync::Notification::ROOT_PATH_MODIFIED:
        if (engine && !isPaused())
            engine->goIdle(false);
        if (engine) {
            if (m_syncFolder.handleMissingFolder().empty())
                quit();
            else
                engine->authenticate(false);
        }
        return;
    case Sync::Notification::IMPORTANT_INTERNAL_ERROR:
        showInternalError(n);
        return;
    default:
        handleErrorNotification(n);
        return;
    }
}

void ZoSyncWinClient::showInternalError(const Sync::Notification &n)
{
    if (n.message.empty())
        return;
    const wxString text = "Internal error: " + fromUtf8(n.message);
    if (n.code != 1 && !m_internalErrorShowing) {
        m_internalErrorShowing = true;
        showMessageBox(text, uiAppName(), wxOK | wxICON_ERROR, dialogParent());
        m_internalErrorShowing = false;
        return;
    }
    if (m_notificationsEnabled)
        showBalloon(TrayBalloon::PLAIN, text, wxString());
}

void ZoSyncWinClient::handleErrorNotification(const Sync::Notification &n)
{
    switch (n.type) {
    case Sync::Notification::ACCOUNT_ERROR_TRANS:
    case Sync::Notification::NETWORK_ERROR_TRANS:
    case Sync::Notification::NETWORK_ERROR_PERM:
    case Sync::Notification::SERVER_ERROR_TRANS:
    case Sync::Notification::SERVER_ERROR_PERM:
    case Sync::Notification::UNEXPECTED_ERROR: {
        OSTREL_LOG_INFO(g_log) << "Handling error notification " << Sync::changeTypeName(n.type)
                               << " Code: " << n.code << " " << n.message << " " << n.path;
        const wxString text =
            n.message.empty()
                ? uiFormat(kTextConnectFailed, {uiCompanyName(), uiCompanyName()})
                : uiFormat(kTextConnectFailedMsg,
                           {uiAppName(), fromUtf8(n.message), uiCompanyName()});
        pvxMessageBoxDialog box(dialogParent(), text, uiAppName(),
                                wxYES_NO | wxICON_EXCLAMATION | wxYES_DEFAULT |
                                    pvxMessageBoxDialog::kProxyButton);
        box.yesLabelId = kTextRetry;
        box.noLabelId = kTextCancel;
        if (runMessageBox(box) == wxYES)
            initializeSyncEngine(isSettingUp());
        else
            quit();
        return;
    }
    case Sync::Notification::ACCOUNT_ERROR_PERM:
        OSTREL_LOG_INFO(g_log) << "Handling ACCOUNT_ERROR_PERM";
        if (!m_loginWizard) {
            stopSyncEngine();
            showLoginWizard(2);
        }
        if (m_loginWizard && loginWizardHooks().showLoginError)
            loginWizardHooks().showLoginError(m_loginWizard, n.message);
        return;
    case Sync::Notification::CLIENT_ERROR_FATAL: {
        OSTREL_LOG_INFO(g_log) << "Handling CLIENT_ERROR_FATAL Code: " << n.code << " "
                               << n.message << " " << n.path;
        wxString text;
        if (n.code == 100)
            text = uiFormat(kTextDownloadFolder, {fromUtf8(n.path)});
        else if (n.code == 101)
            text = uiFormat(kTextChangeDetection,
                            {uiCompanyName(), fromUtf8(n.message), uiAppName(), uiCompanyName()});
        if (!text.empty())
            showMessageBox(text, uiAppName(), wxOK | wxICON_ERROR, dialogParent());
        return;
    }
    default:
        return;
    }
}

void ZoSyncWinClient::showEncryptionMismatch()
{
    pvxMessageBoxDialog box(dialogParent(), uiText(kTextMismatch), uiText(kTextMismatchCaption),
                            wxYES_NO);
    box.yesLabelId = kTextUnlink;
    box.noLabelId = kTextQuit;
    box.SetIcon(loadResourceIcon(kIconApp));
    box.Raise();
    if (runMessageBox(box) == wxYES)
        forgetAccount();
    else
        Close(true);
}

void ZoSyncWinClient::askEmptySyncFolderChoice()
{
    pvxMessageBoxDialog box(dialogParent(),
                            uiFormat(kTextEmptyFolder, {uiCompanyName(), uiCompanyName()}),
                            uiAppName(), wxYES_NO | wxICON_EXCLAMATION);
    box.yesLabelId = kTextRestoreOnline;
    box.noLabelId = kTextDeleteLocal;
    const int answer = runMessageBox(box);
    Sync::ISyncEngine::ptr engine = syncEngine();
    if (!engine)
        return;
    engine->onEmptySyncFolderChoice(answer == wxNO);
    engine->start();
}
