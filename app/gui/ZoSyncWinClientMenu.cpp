// The tray menu's commands, and the operations that open the account's web pages only after the
// local password gate let them through.
#include <sys/stat.h>

#include <boost/exception/diagnostic_information.hpp>

#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "app/core/service_access.h"
#include "app/gui/LocalPasswordGate.h"
#include "app/gui/StatusWindow.h"
#include "app/gui/TrayIcon.h"
#include "app/gui/UiResources.h"
#include "app/gui/ZoSyncWinClient.h"
#include "commands/gui/ConsoleWindow.h"
#include "ostrel/log.h"
#include "sync/services/service_urls.h"

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:main");

// The built-in documentation address, when no setting names one.
constexpr unsigned kTextOnlineDoc = 10000;
// "%1 Console": the console window's title.
constexpr unsigned kTextConsoleTitle = 120;

// The conversion gives a temporary buffer, so its bytes are copied into the string before that
// buffer goes away.
std::string utf8(const wxString &text)
{
    return std::string(text.utf8_str());
}

// An empty path counts as missing. stat follows symbolic links, so a link whose target is gone
// counts as missing too, while a directory counts as present.
bool exists(const std::string &path)
{
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Returns true for every id it knows, even when nothing could be done, for example without an
// engine. False means only that the id belongs to someone else. The path matters to RECENT_FIRST
// alone.
bool ZoSyncWinClient::onMenuCommand(int id, const wxString &path)
{
    switch (id) {
    case TrayMenu::OPEN_FOLDER:
        m_syncFolder.open();
        return true;
    case TrayMenu::ACCESS_FILES_ONLINE:
        // The last argument asks for the modeless prompt: the call comes back without waiting for
        // an answer, and the page opens later from onPermissionResult.
        runProtectedOperation([this](PermissionResult r) { openOnlineAccessPage(r); }, false,
                              true);
        return true;
    case TrayMenu::RESTORE_FILES:
        runProtectedOperation([this](PermissionResult r) { openRestorePage(r); }, false, true);
        return true;
    case TrayMenu::PREFERENCES:
        showStatusWindow();
        return true;
    case TrayMenu::ONLINE_DOCUMENTATION:
        openOnlineDocumentation();
        return true;
    case TrayMenu::SUPPORT_AND_FEEDBACK:
        openSupportPage();
        return true;
    case TrayMenu::CONSOLE:
        // The console gets a function instead of an engine pointer, so it can ask for the current
        // engine whenever it needs one.
        showConsoleWindow(nullptr, utf8(uiFormat(kTextConsoleTitle, {uiAppName()})),
                          utf8(uiAppName()), [this] { return syncEngine(); });
        return true;
    case TrayMenu::COLLECT_LOGS:
    case TrayMenu::COLLECT_LOGS_CTRL:
        collectLogs(id == TrayMenu::COLLECT_LOGS_CTRL);
        return true;
    case TrayMenu::EXIT:
        confirmExit();
        return true;
    case TrayMenu::CHECK_REMOTE_CHANGES:
        if (Sync::ISyncEngine::ptr engine = syncEngine())
            engine->requestRemoteQuery();
        return true;
    case TrayMenu::PAUSE_RESUME:
        togglePause();
        return true;
    case TrayMenu::SET_UP_SYNC:
        if (m_loginWizard)
            m_loginWizard->Raise();
        return true;
    case TrayMenu::MORE_RECENT:
        showTransferHistory();
        return true;
    case TrayMenu::RECENT_FIRST:
        openRecentFile(path);
        return true;
    case TrayMenu::UPDATE:
        if (!isUpgradePending()) {
            if (Sync::ISyncEngine::ptr engine = syncEngine())
                engine->checkForUpgrade(true);
        }
        return true;
    default:
        return false;
    }
}

// Runs the operation once the password question is settled. Modeless calls return Pending and
// finish in onPermissionResult; modal calls finish before they return. AlreadyShowing means the
// new operation was dropped in favour of the prompt already on screen.
ZoSyncWinClient::PermissionResult
ZoSyncWinClient::runProtectedOperation(ProtectedOperation operation, bool withoutRemember,
                                       bool modeless)
{
    Sync::ISyncEngine::ptr engine = syncEngine();
    // Without an engine there are no account ids to check against. The operation is called
    // directly with NoEngine, which grants() accepts, and a callback stored by an earlier request
    // stays untouched.
    if (!engine) {
        if (operation)
            operation(SecurityOperationProtector::NoEngine);
        return SecurityOperationProtector::NoEngine;
    }
    if (!m_protector)
        m_protector = new SecurityOperationProtector(this);
    // A prompt that is still visible is brought forward instead of opening a second one, and the
    // callback stored for it is kept. The dialog is looked up again after Raise; if it has gone by
    // then, the request carries on below as a new one.
    if (LocalAuthenticateDialog *open = m_protector->currentDialog()) {
        if (LocalAuthenticateDialog::isAlive(open) && open->IsShown()) {
            open->Raise();
            if (LocalAuthenticateDialog::isAlive(m_protector->currentDialog()) &&
                m_protector->currentDialog()->IsShown())
                return SecurityOperationProtector::AlreadyShowing;
        }
    }
    wxWindow *parent = m_loginWizard ? m_loginWizard : m_statusWindow ? m_statusWindow : this;
    m_protector->setDialogParent(parent);
    // The protector is kept between requests, so the ids are set again from the current engine
    // before each check.
    m_protector->setAccountIds(std::to_string(engine->getRootAdmin()),
                               std::to_string(engine->getPartner()));

    if (modeless) {
        // Stored before the check starts, so that it is in place whenever the result arrives. An
        // empty operation leaves the stored callback as it is.
        if (operation)
            m_pendingProtectedCallback = std::move(operation);
        SecurityOperationProtector::PermissionCallback done =
            [this](PermissionResult result) { onPermissionResult(result); };
        if (withoutRemember)
            m_protector->checkPermission(done);
        else
            m_protector->checkPermissionWithAutoLogin(done);
        return SecurityOperationProtector::Pending;
    }

    m_pendingProtectedCallback = std::move(operation);
    PermissionResult outcome;
    // isProtectionRequired also reads whether the account signs in with network credentials,
    // which never asks for the local password.
    if (!m_protector->isProtectionRequired()) {
        outcome = SecurityOperationProtector::Granted;
    } else {
        // A Subdomain preference that is not empty grants access without showing the dialog.
        Preferences app;
        app.open();
        if (!app.getString(u"Subdomain").empty())
            outcome = SecurityOperationProtector::Granted;
        else if (withoutRemember)
            outcome = m_protector->showAuthenticateDialog(false);
        else
            outcome = m_protector->showAuthenticateDialogWithAutoLogin(false);
    }
    return onPermissionResult(outcome);
}

// Both the modal and the modeless path end here. Denied reaches the operation as well as Granted,
// so each operation has to test the result itself. Other results leave the callback stored.
ZoSyncWinClient::PermissionResult ZoSyncWinClient::onPermissionResult(PermissionResult result)
{
    if (result == SecurityOperationProtector::Granted ||
        result == SecurityOperationProtector::Denied) {
        // Taken out of the member before it runs: an operation that starts another protected
        // request can store its own callback without losing it here, and the same callback cannot
        // run twice.
        ProtectedOperation operation = std::move(m_pendingProtectedCallback);
        m_pendingProtectedCallback = nullptr;
        if (operation)
            operation(result);
    }
    // A granted prompt may have stored the auto-login marker: the open status window's password
    // option shows what is stored now.
    if (result == SecurityOperationProtector::Granted) {
        // The cast gives null when no status window is open or the window is of another type, and
        // the refresh is then skipped.
        if (StatusWindow *window = dynamic_cast<StatusWindow *>(m_statusWindow))
            window->refreshPasswordOption();
    }
    return result;
}

namespace {

// NoEngine passes like Granted, so the pages still open when no engine runs. Denied, Pending and
// AlreadyShowing do not pass.
bool grants(ZoSyncWinClient::PermissionResult result)
{
    return result == SecurityOperationProtector::Granted ||
           result == SecurityOperationProtector::NoEngine;
}

}  // namespace

void ZoSyncWinClient::openAccountPage(PermissionResult result)
{
    if (!grants(result))
        return;
    // After NoEngine the engine pointer passed here can be null. The address comes back through
    // the callback, not as a return value.
    Sync::getServiceUrl(Sync::PAGE_ACCOUNT, syncEngine(),
                        [](const std::string &url) { openUrlInBrowser(url); });
}

void ZoSyncWinClient::openOnlineAccessPage(PermissionResult result)
{
    if (!grants(result))
        return;
    Sync::getServiceUrl(Sync::PAGE_ONLINE_ACCESS, syncEngine(),
                        [](const std::string &url) { openUrlInBrowser(url); });
}

void ZoSyncWinClient::openRestorePage(PermissionResult result)
{
    if (!grants(result))
        return;
    Sync::getServiceUrl(Sync::PAGE_RESTORE, syncEngine(),
                        [](const std::string &url) { openUrlInBrowser(url); });
}

bool ZoSyncWinClient::openUrlInBrowser(const std::string &url)
{
    // Addresses come from the service and the resources: only http and https ones open, through
    // the browser opener's argument vector (OSUtils::openUrl refuses anything else).
    const UrlOpener &opener = urlOpener();
    // An opener that is set replaces OSUtils::openUrl completely; its false result is returned and
    // no second attempt follows.
    return opener ? opener(url) : OSUtils::openUrl(url);
}

void ZoSyncWinClient::collectLogs(bool extended)
{
    const LogCollector &collector = logCollector();
    if (collector)
        collector(this, extended);
    else
        OSTREL_LOG_WARNING(g_log) << "No support bundle in this build";
}

void ZoSyncWinClient::openOnlineDocumentation()
{
    // The address from the settings wins; the built-in text is used only when that one is empty.
    std::string url = Sync::getOnlineDocUrl();
    if (url.empty())
        url = utf8(uiText(kTextOnlineDoc));
    openUrlInBrowser(url);
}

void ZoSyncWinClient::openSupportPage()
{
    openUrlInBrowser(Sync::getFeedbackUrl());
}

// A recent file may have been moved or deleted since it was listed. In that case, or with an empty
// path, the sync folder opens instead.
void ZoSyncWinClient::openRecentFile(const wxString &path)
{
    const std::string file = utf8(path);
    if (exists(file))
        OSUtils::showFileInFolder(file);
    else
        m_syncFolder.open();
}
