// The main client's side of a client upgrade, with an engine whose upgrade record the test sets:
// which notification offers what, each version once, the dialog raised instead of a second one,
// the download failure and shutdown notices, and the installer steps (the package's digest checked
// again, the installer's start and end through a recording runner, no administrator). Also the
// client's side of the browser sign-in: quitting during the wait gives the engine an empty code.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "app/core/app_test_util.h"
#include "app/core/fake_engine.h"
#include "app/core/upgrade_install.h"
#include "app/core/webauth.h"
#include "app/gui/MessageBoxDialog.h"
#include "app/gui/Prompt.h"
#include "app/gui/TrayIcon.h"
#include "app/gui/ZoSyncWinClient.h"
#include "client_env_util.h"
#include "gui_test_util.h"
#include "signin_util.h"
#include "ostrel/string.h"

namespace {

using Sync::Notification;

class UpgradeEngine : public apptest::FakeEngine
{
public:
    boost::optional<Sync::UpgradeInfo> upgrade;
    int checks = 0;
    boost::optional<Sync::UpgradeInfo> isUpgradeAvailable() override { return upgrade; }
    // The two modes carry different weights, so one total tells them apart: exactly 1 is a single
    // background check, 100 would be a blocking one, and 0 means neither happened.
    void checkForUpgrade(bool asynchronous) override { checks += asynchronous ? 1 : 100; }
};

class BalloonTray : public ITrayIcon
{
public:
    struct Balloon
    {
        int kind;
        wxString message, title;
    };
    std::vector<Balloon> balloons;
    bool removeIcon() override { return true; }
    bool showNotification(const Notification &, bool) override { return true; }
    // Balloons are kept in the order shown, repeats included, so a test can count them.
    bool showBalloon(int kind, const wxString &message, const wxString &title, bool) override
    {
        balloons.push_back({kind, message, title});
        return true;
    }
    bool setState(int, const wxString &) override { return true; }
};

class Upgrade : public ::testing::Test
{
protected:
    void SetUp() override
    {
        guitest::ensureApp();
        env.reset(new guitest::ClientEnvironment());
        env->ownDataFolders();
        // The test shares ownership of the engine, so it can change the upgrade record after the
        // client has been built.
        ZoSyncWinClient::setEngineFactory([this](bool) {
            engine = boost::make_shared<UpgradeEngine>();
            return engine;
        });
        // Ownership goes to the client. The raw pointer kept here is only for reading the recorded
        // balloons and must not be deleted.
        ZoSyncWinClient::setTrayIconFactory([this](IZoSyncWinClient *) {
            std::unique_ptr<BalloonTray> t(new BalloonTray);
            tray = t.get();
            return std::unique_ptr<ITrayIcon>(std::move(t));
        });
        // Every prompt is recorded before it is answered, so prompts also shows those a test did
        // not expect. A message box gives its own message; for another kind of dialog the cast
        // yields null and the request's text is used.
        previousAnswerer = setPromptAnswerer([this](PromptRequest &request) {
            pvxMessageBoxDialog *box = dynamic_cast<pvxMessageBoxDialog *>(request.dialog);
            prompts.push_back(box ? box->message() : request.text);
            // Answers are used up from the front. With none left a prompt is cancelled, so a
            // shutdown or failure notice needs no queued answer.
            int answer = answers.empty() ? wxCANCEL : answers.front();
            if (!answers.empty())
                answers.erase(answers.begin());
            if (whileAsked && box) {
                // The real dialog runs; the step happens while it is up, then it is answered.
                std::function<void()> once;
                // Swapping empties whileAsked before the dialog runs. The step therefore happens
                // once, and a prompt raised from inside it is answered directly instead of opening
                // a second real dialog.
                once.swap(whileAsked);
                // Queued before run() enters the modal loop, which then executes it. Calling the
                // step directly would run it before the dialog is up.
                box->CallAfter([box, once, answer] {
                    once();
                    box->EndModal(answer);
                });
                return request.run();
            }
            return answer;
        });
        // The lambda reads admin when it is called, so a test may still change it after SetUp().
        UpgradeInstall::setInstallPermission([this] { return admin; });
        // Nothing is executed. The test holds the exit handler and decides when the installer ends
        // and with which status; installerStarts set to false plays a start that failed.
        UpgradeInstall::setRunner(
            [this](const std::vector<std::string> &argv, UpgradeInstall::ExitHandler onExit) {
                installs.push_back(argv);
                installerExit = onExit;
                return installerStarts;
            });
        // Only upgrade codes sent through the notification center land in posted. notify() calls
        // the client directly, so a test's own codes do not appear there.
        listener = Sync::NotificationCenter::instance().addListener(
            [this](const Notification &n, int) {
                if (n.type == Notification::UPGRADE) {
                    std::lock_guard<std::mutex> lock(postedMutex);
                    posted.push_back(n.code);
                }
            },
            Notification::ALL);
        env->setUserProtected(u"Username", u"ann@example.com");
        env->setUserProtected(u"Password", u"pw");
        client = new ZoSyncWinClient();
        client->initializeSyncEngine(false);
        // offer() and the checks counter go through this pointer, so no test can go on unless the
        // factory has run.
        ASSERT_TRUE(engine);
        package = env->base() + "/KivoSync-9.0.0.0.deb";
    }
    void TearDown() override
    {
        // Goes first, so that nothing posted during the shutdown reaches the fixture's members.
        Sync::NotificationCenter::instance().removeListener(listener);
        if (client) {
            // Several tests have already made the client close, so quit() has to stand a second
            // call.
            client->quit();
            client->Destroy();
            guitest::settle();
        }
        setPromptAnswerer(previousAnswerer);
        UpgradeInstall::setInstallPermission(nullptr);
        UpgradeInstall::setRunner(nullptr);
        ZoSyncWinClient::setEngineFactory(nullptr);
        ZoSyncWinClient::setTrayIconFactory(nullptr);
        // Only the sign-in tests set an opener. Clearing it here covers them even when they stop
        // at a failed assertion, and their lambda may refer to locals that are gone.
        ZoSyncWinClient::setUrlOpener(nullptr);
        env.reset();
    }

    // Replaces the whole record. The tests fix what the kinds mean: 0 offers nothing, 1 is
    // optional, 2 is required, 3 is a manual update shown as a balloon, 4 is required and
    // confirmed again before installing.
    void offer(const std::string &version, int kind, const std::string &downloaded = "",
               const std::string &hash = "", const std::string &command = "")
    {
        Sync::UpgradeInfo u;
        u.version = version;
        u.kind = kind;
        u.url = "https://updates.example/sync/KivoSync-" + version + ".deb";
        u.downloadedPath = downloaded;
        u.hash = hash;
        u.command = command;
        engine->upgrade = u;
    }
    // A downloaded package and the record naming it with its digest.
    void downloaded(int kind, const std::string &command = "")
    {
        // The same string is written to the file and hashed for the record, so the two agree until
        // a test alters the file.
        const std::string bytes = "!<arch>\npretend debian package 9.0\n";
        std::ofstream(package) << bytes;
        ::chmod(package.c_str(), 0600);
        offer("9.0.0.0", kind, package, apptest::md5Hex(bytes), command);
    }
    // Bypasses the notification center, so the client has acted by the time this returns. Code 0
    // announces a version, 1 a finished download, 3 a failed download. Code 4 is never sent from
    // here; the client posts it when an optional update could not be installed.
    void notify(int code)
    {
        client->handleNotification(Notification(Notification::UPGRADE, code, ""));
    }
    std::vector<int> postedCodes()
    {
        // Must come before the lock: the listener takes the same non-recursive mutex, and a
        // notification delivered on this thread while it is held would deadlock.
        guitest::settle();
        std::lock_guard<std::mutex> lock(postedMutex);
        return posted;
    }
    std::vector<std::string> promptTexts() const
    {
        std::vector<std::string> texts;
        for (const wxString &p : prompts)
            texts.push_back(p.utf8_string());
        return texts;
    }

    std::unique_ptr<guitest::ClientEnvironment> env;
    ZoSyncWinClient *client = nullptr;
    boost::shared_ptr<UpgradeEngine> engine;
    BalloonTray *tray = nullptr;
    std::vector<wxString> prompts;
    std::vector<int> answers;
    // Set by a test that needs the dialog really open; it is used for the next message box only.
    std::function<void()> whileAsked;
    PromptAnswerer previousAnswerer;
    bool admin = true;
    bool installerStarts = true;
    std::vector<std::vector<std::string>> installs;
    // Empty until the runner has been called, so a test checks installs before calling it.
    UpgradeInstall::ExitHandler installerExit;
    int listener = 0;
    // Guards posted, since a notification may be posted from a thread other than the test's.
    std::mutex postedMutex;
    std::vector<int> posted;
    std::string package;
};

const char kAvailable[] = "A new version of Kivo Test is available.\n\nDo you want to update now?";
const char kRequired[] =
    "A new version of Kivo Test is required to continue syncing your files.\n\nDo you want to "
    "update now?";
const char kShutdown[] = "Kivo Test will now shut down.";
const char kInstallFailed[] =
    "The update installation failed to start. Try again later from the tray icon.";
const char kDownloadFailed[] = "Failed to download the new version. Try again later.";

// --- the offer --------------------------------------------------------------------------------

TEST_F(Upgrade, EachVersionIsOfferedOnceAndANewerOneAgain)
{
    offer("9.0.0.0", 1);
    answers = {wxNO, wxYES};
    notify(0);
    notify(0);  // the same version: nothing
    EXPECT_EQ(promptTexts(), (std::vector<std::string>{kAvailable}));
    EXPECT_EQ(engine->checks, 0);
    offer("9.1.0.0", 1);
    notify(0);
    EXPECT_EQ(promptTexts(), (std::vector<std::string>{kAvailable, kAvailable}));
    // Yes downloads now, in the background.
    EXPECT_EQ(engine->checks, 1);
    EXPECT_FALSE(client->closing());
}

TEST_F(Upgrade, NoRecordOrKindZeroOffersNothing)
{
    // First no record at all, then a record of kind 0 under codes 0, 1 and 3.
    notify(0);
    offer("9.0.0.0", 0);
    notify(0);
    notify(1);
    notify(3);
    EXPECT_TRUE(prompts.empty());
    EXPECT_TRUE(tray->balloons.empty());
    EXPECT_TRUE(installs.empty());
}

TEST_F(Upgrade, AManualUpdateIsABalloonEveryTimeAndNeverADialog)
{
    offer("9.0.0.0", 3);
    // The once-per-version rule does not hold for kind 3: two notices of the same version give two
    // balloons.
    notify(0);
    notify(0);
    EXPECT_TRUE(prompts.empty());
    ASSERT_EQ(tray->balloons.size(), 2u);
    for (const BalloonTray::Balloon &b : tray->balloons) {
        EXPECT_EQ(b.kind, TrayBalloon::UPDATE);
        EXPECT_EQ(b.message, "A new version of Kivo Test is available. Click to update now.");
        EXPECT_EQ(b.title, "Kivo Test Update");
    }
}

TEST_F(Upgrade, ASecondNoticeWhileTheDialogIsOpenRaisesItInsteadOfANewOne)
{
    offer("9.0.0.0", 1);
    answers = {wxNO};
    bool boxWhileOpen = false;
    std::string picture;
    whileAsked = [&] {
        boxWhileOpen = client->upgradeMessageBox() != nullptr &&
                       client->upgradeMessageBox()->IsShown();
        guitest::settle();
        picture = signintest::screenshot("upgrade-offer");
        offer("9.5.0.0", 1);
        notify(0);
    };
    notify(0);
    EXPECT_TRUE(boxWhileOpen);
    EXPECT_FALSE(picture.empty());
    EXPECT_EQ(prompts.size(), 1u);
    // The client must drop its pointer once the dialog ends, or a later notice would try to raise
    // a box that is gone.
    EXPECT_EQ(client->upgradeMessageBox(), nullptr);
    // The newer version counted as offered: its next notice asks nothing.
    notify(0);
    EXPECT_EQ(prompts.size(), 1u);
}

struct DeclineCase
{
    // Becomes the suffix of the test's name, so it has to be unique and made of letters, digits
    // and underscores only.
    const char *name;
    int kind;
    int code;
    std::vector<std::string> prompts;
    bool quits;
};

class UpgradeDecline : public Upgrade, public ::testing::WithParamInterface<DeclineCase>
{};

TEST_P(UpgradeDecline, ARequiredUpdateNotTakenShutsTheProgramDown)
{
    const DeclineCase &c = GetParam();
    offer("9.0.0.0", c.kind);
    // Answers the first prompt only. For kind 2 at code 0, wxNO declines the offer and the
    // shutdown notice then gets wxCANCEL.
    answers = {wxNO};
    notify(c.code);
    EXPECT_EQ(promptTexts(), c.prompts);
    EXPECT_EQ(client->closing(), c.quits);
    EXPECT_EQ(engine->checks, 0);
}

// Kinds 2 and 4 behave alike at code 0; they part only once the package is downloaded. A failed
// download ends the program only when the update is required.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeDecline,
    ::testing::Values(
        DeclineCase{"optional_declined", 1, 0, {kAvailable}, false},
        DeclineCase{"required_declined", 2, 0, {kRequired, kShutdown}, true},
        DeclineCase{"required_confirmed_declined", 4, 0, {kRequired, kShutdown}, true},
        DeclineCase{"optional_download_failed", 1, 3, {kDownloadFailed}, false},
        DeclineCase{"required_download_failed", 2, 3, {kDownloadFailed, kShutdown}, true}),
    [](const ::testing::TestParamInfo<DeclineCase> &info) { return info.param.name; });

// --- the installer --------------------------------------------------------------------------------

TEST_F(Upgrade, TheVerifiedPackageGoesToTheInstallerWithNothingTheServiceAdded)
{
    apptest::LogRecorder log("zosync:main", Ostrel::INFO);
    // The command holds quotes, a semicolon and a second command. The runner must still see
    // exactly five separate arguments, the last being the package path.
    downloaded(1, "/quiet TARGETDIR=\"C:\\evil\" ; rm -rf ~");
    notify(1);
    EXPECT_TRUE(prompts.empty());
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0],
              (std::vector<std::string>{"pkexec", "apt-get", "install", "-y", package}));
    EXPECT_EQ(log.count(Ostrel::WARN, "the installer arguments the service sent are not used"), 1);
    EXPECT_EQ(log.count(Ostrel::INFO, "ZoSyncWinClient::upgradeClient, installer: pkexec"), 1);
    EXPECT_FALSE(client->closing());

    // The installer's end comes on a thread of its own; success ends the program.
    std::thread([this] { installerExit(0); }).join();
    // join() only shows that the handler returned; the client may act on the status later, hence
    // the wait.
    EXPECT_TRUE(guitest::waitUntil([this] { return client->closing(); }));
    EXPECT_TRUE(postedCodes().empty());
}

struct InstallFailureCase
{
    const char *name;
    int kind;
    bool starts;
    int exitStatus;  // when it starts
    std::vector<std::string> prompts;
    // Code 4 is expected for optional updates only. A required one posts nothing and shuts down
    // instead.
    std::vector<int> posted;
    bool quits;
};

class UpgradeInstallFailure : public Upgrade,
                              public ::testing::WithParamInterface<InstallFailureCase>
{};

TEST_P(UpgradeInstallFailure, IsShownAndReportedOrEndsARequiredUpdate)
{
    const InstallFailureCase &c = GetParam();
    installerStarts = c.starts;
    downloaded(c.kind);
    // For kinds 1 and 2 the first prompt is the failure notice, so there the wxYES decides
    // nothing.
    answers = {wxYES};  // kind 4 confirms once more
    notify(1);
    ASSERT_EQ(installs.size(), 1u);
    if (c.starts) {
        std::thread([this, &c] { installerExit(c.exitStatus); }).join();
        // Waits for at least the expected number of prompts; the exact comparison below then
        // catches a surplus one.
        ASSERT_TRUE(guitest::waitUntil([&] { return prompts.size() >= c.prompts.size(); }));
    }
    EXPECT_EQ(promptTexts(), c.prompts);
    EXPECT_EQ(postedCodes(), c.posted);
    EXPECT_EQ(client->closing(), c.quits);
}

// Status 126 is what pkexec returns when its authorisation dialog is dismissed. In the last case
// wxYES accepts the confirmation, the installer starts, and its exit with 100 brings the failure
// notice and then the shutdown notice.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeInstallFailure,
    ::testing::Values(
        InstallFailureCase{"optional_not_started", 1, false, 0, {kInstallFailed}, {4}, false},
        InstallFailureCase{
            "required_not_started", 2, false, 0, {kInstallFailed, kShutdown}, {}, true},
        InstallFailureCase{"authorisation_dismissed", 1, true, 126, {kInstallFailed}, {4}, false},
        InstallFailureCase{"confirmed_then_failed",
                           4,
                           true,
                           100,
                           {kRequired, kInstallFailed, kShutdown},
                           {},
                           true}),
    [](const ::testing::TestParamInfo<InstallFailureCase> &info) { return info.param.name; });

TEST_F(Upgrade, ARequiredUpdateConfirmedOnceMoreBeforeTheInstallerRuns)
{
    downloaded(4);
    // The package is intact and would pass the digest check, so only this refusal keeps the
    // installer from running.
    answers = {wxNO};
    notify(1);
    EXPECT_EQ(promptTexts(), (std::vector<std::string>{kRequired, kShutdown}));
    EXPECT_TRUE(installs.empty());
    EXPECT_TRUE(client->closing());
}

TEST_F(Upgrade, APackageChangedSinceItsDownloadIsRefusedAndRemoved)
{
    downloaded(1);
    // The record still carries the digest of the shorter file, so the check made just before
    // installing no longer matches.
    std::ofstream(package, std::ios::app) << "a few bytes more";
    notify(1);
    EXPECT_TRUE(installs.empty());
    EXPECT_EQ(promptTexts(), (std::vector<std::string>{kInstallFailed}));
    EXPECT_EQ(postedCodes(), (std::vector<int>{4}));
    EXPECT_NE(::access(package.c_str(), F_OK), 0);
}

TEST_F(Upgrade, APackageSwappedForALinkIsRefused)
{
    downloaded(1);
    // The link leads to the very same bytes, so the digest alone would match. The refusal has to
    // come from the path being a link.
    const std::string real = package + ".real";
    ASSERT_EQ(::rename(package.c_str(), real.c_str()), 0);
    ASSERT_EQ(::symlink(real.c_str(), package.c_str()), 0);
    notify(1);
    EXPECT_TRUE(installs.empty());
    EXPECT_EQ(promptTexts(), (std::vector<std::string>{kInstallFailed}));
    // Only the link went; what it pointed at is untouched.
    EXPECT_EQ(::access(real.c_str(), F_OK), 0);
}

TEST_F(Upgrade, WithoutTheRightToInstallTheUserIsToldWhereThePackageIs)
{
    admin = false;
    downloaded(1);
    notify(1);
    EXPECT_TRUE(installs.empty());
    EXPECT_EQ(promptTexts(),
              (std::vector<std::string>{
                  "Admin permission is required to perform the update, contact your administrator "
                  "to install the new version from:\n" +
                  package}));
    EXPECT_EQ(postedCodes(), (std::vector<int>{4}));
    EXPECT_FALSE(client->closing());

    // Required: the notice, then the program ends.
    prompts.clear();
    // The version is the one just handled. Code 1 acts on it again, unlike the offer at code 0,
    // which comes once per version.
    offer("9.0.0.0", 2, package, "");
    notify(1);
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(promptTexts()[1], kShutdown);
    EXPECT_TRUE(client->closing());
}

// --- browser sign-in ------------------------------------------------------------------------------

TEST_F(Upgrade, QuittingDuringABrowserSignInGivesTheEngineAnEmptyCodeAtOnce)
{
    std::vector<std::string> opened;
    std::mutex openedMutex;
    // Reached from the sign-in running on the other thread, so the list has its own mutex.
    ZoSyncWinClient::setUrlOpener([&](const std::string &url) {
        std::lock_guard<std::mutex> lock(openedMutex);
        opened.push_back(url);
        return true;
    });
    const std::string address = "https://sso.example/acme/authorize?response_type=code&state=s1";
    std::atomic<bool> done{false};
    // A starting value that is not empty tells an empty code returned by the client from a call
    // that never returned one.
    std::string code = "unset";
    std::chrono::steady_clock::time_point ended;
    // fedIdWebAuth() blocks its caller until a code arrives or the client quits, so it needs a
    // thread of its own while this one keeps handling events.
    std::thread engineFiber([&] {
        code = client->fedIdWebAuth(address);
        ended = std::chrono::steady_clock::now();
        done = true;
    });
    // Quitting earlier would miss the wait this test is about.
    ASSERT_TRUE(guitest::waitUntil([&] { return client->webAuthInProgress(); },
                                   std::chrono::milliseconds(10000)));
    const auto quitAt = std::chrono::steady_clock::now();
    client->quit();
    // This thread handles no events while it joins, so the waiting call must be released by quit()
    // itself. The join also makes code and ended readable here without a lock.
    engineFiber.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(code, "");
    // Both times come from the steady clock, so a change of the system time cannot upset the limit
    // of 3000 ms.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - quitAt).count(), 3000);
    EXPECT_FALSE(client->webAuthInProgress());
    std::lock_guard<std::mutex> lock(openedMutex);
    EXPECT_EQ(opened, (std::vector<std::string>{address}));
}

TEST_F(Upgrade, ABrowserSignInHandsTheEngineTheReturnedQuery)
{
    // Reports success without starting a browser; the return address is supplied by hand below.
    ZoSyncWinClient::setUrlOpener([](const std::string &) { return true; });
    std::string code;
    std::thread engineFiber([&] { code = client->fedIdWebAuth("https://sso.example/a"); });
    // The code is stored only once the client is waiting for it.
    ASSERT_TRUE(guitest::waitUntil([&] { return client->webAuthInProgress(); },
                                   std::chrono::milliseconds(10000)));
    // What the second start stores: the return address after its "code=".
    EXPECT_EQ(WebAuth::storeCode("kivosync://?code=c0de-1&state=s1", stderr),
              WebAuth::StoreResult::Stored);
    engineFiber.join();
    EXPECT_EQ(code, "code=c0de-1&state=s1");
}

}  // namespace
