// Two conversations the main client carries between the engine and the user: installing a newer
// client that the engine downloaded, and the browser sign-in of company accounts.
#include <unistd.h>

#include <wx/app.h>

#include "app/core/upgrade_install.h"
#include "app/core/webauth.h"
#include "app/gui/MessageBoxDialog.h"
#include "app/gui/Prompt.h"
#include "app/gui/TrayIcon.h"
#include "app/gui/UiResources.h"
#include "app/gui/ZoSyncWinClient.h"
#include "ostrel/log.h"

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:main");

// uiText and uiFormat look texts up by these numbers, so they must match the resources. The last
// three are handed to the message box as button label ids.
enum : unsigned {
    kTextUpdateTitle = 336,
    kTextUpdateBalloon = 337,
    kTextUpdateAvailableCaption = 338,
    kTextUpdateAvailable = 339,
    kTextUpdateRequiredCaption = 340,
    kTextUpdateRequired = 341,
    kTextShutdown = 342,
    kTextInstallFailed = 343,
    kTextDownloadFailed = 344,
    kTextNoAdmin = 345,
    kTextYes = 1123,
    kTextNo = 1124,
    kTextOk = 1325,
};

// The length is passed along, so the text need not end at a zero byte. Bytes that are not valid
// UTF-8 give an empty wxString.
wxString fromUtf8(const std::string &text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

// Text from the service, fit for one log line.
std::string printable(const std::string &text)
{
    std::string shown;
    // The cast matters where char is signed: byte 0xC3 would otherwise be -61, fall below 0x20 and
    // turn accented letters into question marks. A line break becomes '?', so "a\nb" is logged as
    // "a?b".
    for (char c : text)
        shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return shown;
}

// For the log only: arguments are joined by single spaces without quoting, so the line cannot be
// split back reliably. The installer is started from the vector itself.
std::string joined(const std::vector<std::string> &argv)
{
    std::string line;
    for (const std::string &a : argv)
        line += (line.empty() ? "" : " ") + a;
    return line;
}

}  // namespace

// --- client upgrade (GUI thread) ----------------------------------------------------------------

void ZoSyncWinClient::upgradeClient(const Sync::Notification &n)
{
    // Code 2 needs no answer here. Of the others, 0 offers the upgrade, 1 installs the downloaded
    // package and 3 reports a failed download.
    if (n.code == 2)
        return;
    Sync::ISyncEngine::ptr engine = syncEngine();
    if (!engine)
        return;
    // The details come from the engine, not from the notification, so a notice whose upgrade is no
    // longer on offer ends here.
    boost::optional<Sync::UpgradeInfo> upgrade = engine->isUpgradeAvailable();
    if (!upgrade || upgrade->kind == 0)
        return;
    Sync::SoftwareVersion version;
    version.parse(upgrade->version);
    // A version is offered once: after a prompt for 5.1, another notice for 5.1 stops here and one
    // for 5.2 goes on. Kind 3, which shows only a balloon, and the other codes are not held back.
    if (n.code == 0 && upgrade->kind != 3 && !(m_lastPromptedVersion < version))
        return;
    m_lastPromptedVersion = version;
    // Modal boxes keep handling events, so this method can be entered again while one is open. The
    // open box is raised instead of stacking another on it.
    if (m_upgradeMessageBox && m_upgradeMessageBox->IsShown()) {
        m_upgradeMessageBox->Raise();
        return;
    }
    // Boxes shown through showMessageBox leave no pointer to raise, so this flag stands in for
    // them.
    if (m_upgradeNoticeShowing)
        return;
    const bool required = upgrade->kind == 2 || upgrade->kind == 4;

    switch (n.code) {
    case 0:
        if (upgrade->kind == 3) {
            showBalloon(TrayBalloon::UPDATE, uiFormat(kTextUpdateBalloon, {uiAppName()}),
                        uiFormat(kTextUpdateTitle, {uiAppName()}));
            return;
        }
        // The engine is fetched again because the box may have stayed open for a long time.
        // Refusing a required upgrade ends the client, unless it is closing already.
        if (askToUpgrade(required)) {
            if (Sync::ISyncEngine::ptr now = syncEngine())
                now->checkForUpgrade(true);
        } else if (required && !m_closing) {
            showUpgradeShutdownNotice();
        }
        return;
    case 3:
        m_upgradeNoticeShowing = true;
        showMessageBox(uiText(kTextDownloadFailed), uiAppName(), wxOK | wxICON_INFORMATION,
                       dialogParent());
        m_upgradeNoticeShowing = false;
        if (required && !m_closing)
            showUpgradeShutdownNotice();
        return;
    case 1:
        installUpgrade(*upgrade, required);
        return;
    default:
        return;
    }
}

bool ZoSyncWinClient::askToUpgrade(bool required)
{
    // The local pointer keeps the box alive until ShowModal returns, while the member lets
    // upgradeClient find and raise it. Any answer but wxYES counts as a refusal.
    std::shared_ptr<pvxMessageBoxDialog> box = std::make_shared<pvxMessageBoxDialog>(
        dialogParent(),
        uiFormat(required ? kTextUpdateRequired : kTextUpdateAvailable, {uiAppName()}),
        uiFormat(required ? kTextUpdateRequiredCaption : kTextUpdateAvailableCaption,
                 {uiAppName()}),
        wxYES_NO | wxICON_EXCLAMATION);
    box->yesLabelId = kTextYes;
    box->noLabelId = kTextNo;
    m_upgradeMessageBox = box;
    box->Raise();
    const int answer = box->ShowModal();
    m_upgradeMessageBox.reset();
    return answer == wxYES;
}

// The order counts: the right to install, the user's consent for kind 4, then the package's
// digest, and only then the installer.
void ZoSyncWinClient::installUpgrade(const Sync::UpgradeInfo &upgrade, bool required)
{
    const std::string package = upgrade.downloadedPath;
    if (!UpgradeInstall::canInstall()) {
        std::shared_ptr<pvxMessageBoxDialog> box = std::make_shared<pvxMessageBoxDialog>(
            dialogParent(), uiFormat(kTextNoAdmin, {fromUtf8(package)}), uiAppName(),
            wxYES | wxICON_EXCLAMATION);
        // The box has a single button, the Yes button relabelled as OK. It already explains the
        // problem, so upgradeNotInstalled is told not to show the failure text.
        box->yesLabelId = kTextOk;
        m_upgradeMessageBox = box;
        box->Raise();
        box->ShowModal();
        m_upgradeMessageBox.reset();
        upgradeNotInstalled(required, false);
        return;
    }
    if (upgrade.kind == 4 && !askToUpgrade(true)) {
        if (!m_closing)
            showUpgradeShutdownNotice();
        return;
    }
    // The client may have begun closing while the question was open; no installer is started then.
    if (m_closing)
        return;
    // The installer is this system's own; what the service would add to its command line is
    // never handed to a program.
    if (!upgrade.command.empty()) {
        OSTREL_LOG_WARNING(g_log) << "ZoSyncWinClient::upgradeClient: the installer arguments "
                                     "the service sent are not used: "
                                  << printable(upgrade.command);
    }
    // The package waited in a folder of this user since its download: it goes to the installer
    // only if it still is exactly what the service's digest names.
    if (package.empty() || package[0] != '/' ||
        !UpgradeInstall::packageMatchesDigest(package, upgrade.hash)) {
        OSTREL_LOG_ERROR(g_log) << "Failed to launch upgrade package, error: the package does not "
                                   "match its digest";
        // Only an absolute path is deleted, since a relative one would depend on the current
        // working directory.
        if (!package.empty() && package[0] == '/')
            ::unlink(package.c_str());
        upgradeNotInstalled(required, true);
        return;
    }
    const std::vector<std::string> argv = UpgradeInstall::installerArguments(package);
    OSTREL_LOG_INFO(g_log) << "ZoSyncWinClient::upgradeClient, installer: " << joined(argv);
    // The installer can outlast this object. The weak token is tested on the GUI thread before any
    // member is used.
    std::weak_ptr<int> alive = m_lifeToken;
    const bool started = UpgradeInstall::runInstaller(argv, [this, alive, required](int status) {
        // The installer's end is heard on a thread of its own; the answer belongs to the GUI.
        if (wxTheApp) {
            wxTheApp->CallAfter([this, alive, required, status] {
                if (!alive.lock() || m_closing)
                    return;
                // Status 0 means the installer succeeded, and the running client then quits.
                if (status == 0) {
                    quit();
                    return;
                }
                OSTREL_LOG_ERROR(g_log) << "Failed to launch upgrade package, error:" << status;
                upgradeNotInstalled(required, true);
            });
        }
    });
    // This covers an installer that never started; one that started and failed is reported through
    // the status above.
    if (!started) {
        OSTREL_LOG_ERROR(g_log) << "Failed to launch upgrade package, error:" << argv.front()
                                << " could not be started";
        upgradeNotInstalled(required, true);
    }
}

// A required upgrade that failed ends the client. An optional one lets it run on and posts code 4,
// which the switch in upgradeClient ignores.
void ZoSyncWinClient::upgradeNotInstalled(bool required, bool showFailure)
{
    if (showFailure) {
        m_upgradeNoticeShowing = true;
        showMessageBox(uiText(kTextInstallFailed), uiAppName(), wxOK | wxICON_ERROR,
                       dialogParent());
        m_upgradeNoticeShowing = false;
    }
    if (m_closing)
        return;
    if (required)
        showUpgradeShutdownNotice();
    else
        Sync::NotificationCenter::instance().postMessage(Sync::Notification::UPGRADE, 4,
                                                         std::string());
}

void ZoSyncWinClient::showUpgradeShutdownNotice()
{
    m_upgradeNoticeShowing = true;
    showMessageBox(uiFormat(kTextShutdown, {uiAppName()}), uiAppName(), wxOK | wxICON_INFORMATION,
                   dialogParent());
    // The flag is cleared before quit, once the notice is done.
    m_upgradeNoticeShowing = false;
    quit();
}

// --- browser sign-in (engine's sign-in fiber; abort from any thread) --------------------------

std::string ZoSyncWinClient::fedIdWebAuth(const std::string &address)
{
    std::string stored = WebAuth::Waiter::wait(
        address, [](const std::string &page) { return openUrlInBrowser(page); },
        [this](bool waiting) { m_webAuthInProgress = waiting; });
    // This does not run on the GUI thread, so raising the wizard is queued there. It happens
    // whether or not a code arrived, and is skipped if the client or the wizard has gone.
    std::weak_ptr<int> alive = m_lifeToken;
    if (wxTheApp) {
        wxTheApp->CallAfter([this, alive] {
            if (alive.lock() && m_loginWizard)
                m_loginWizard->Raise();
        });
    }
    // An empty result stays empty, so the engine never receives a bare "code=". Otherwise "abc"
    // becomes "code=abc".
    if (stored.empty())
        return std::string();
    // The second start kept what followed "code=" in the return address; the engine reads the
    // code and the attempt's state from that query.
    std::string answer = "code=" + stored;
    // Overwrites this copy of the code before its memory is released; the returned answer still
    // carries it.
    stored.assign(stored.size(), '\0');
    return answer;
}

// Uses no member of this object, only the waiter's static call.
void ZoSyncWinClient::abortFedIdWebAuth()
{
    WebAuth::Waiter::abort();
}
