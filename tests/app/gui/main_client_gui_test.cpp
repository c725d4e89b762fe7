// The main client object in process: its start decision, how it builds and drives the engine
// (a recording fake), the engine's events carried to the GUI thread, and the tray menu's commands.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <wx/app.h>

#include "app/core/client_state.h"
#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "app/core/resource_library.h"
#include "app/core/ui_language.h"
#include "app/gui/LocalPasswordGate.h"
#include "app/gui/MessageBoxDialog.h"
#include "app/gui/Prompt.h"
#include "app/gui/TrayIcon.h"
#include "app/gui/ZoSyncWinClient.h"
#include "app/core/app_test_util.h"
#include "app/core/fake_engine.h"
#include "client_env_util.h"
#include "commands/gui/ConsoleWindow.h"
#include "gui_test_util.h"
#include "ostrel/config.h"
#include "ostrel/string.h"
#include "sync/local/case_clash.h"
#include "sync/services/fs_utils.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/transfer_notifications.h"

namespace {

using Sync::Notification;

// An engine that records what the client asks of it.
class RecordingEngine : public apptest::FakeEngine
{
public:
    // Guards calls. The client may call the engine from a thread other than the test's, so record,
    // count and recorded each take this lock and hold it just for the one access.
    std::mutex callMutex;
    // One string per call, in the order received: the name, then the chosen arguments after
    // spaces. The tests compare whole strings, so a changed spelling or spacing here must be
    // matched in the expectations.
    std::vector<std::string> calls;
    boost::optional<Sync::UpgradeInfo> upgrade;
    // Null until a test puts a list here, as startWithTransferList does; getTransferNotifications
    // then hands out this same pointer.
    boost::shared_ptr<Sync::TransferNotifications> transfers;
    Sync::TransferCounts counts;
    // The return value of getTransferCounts. The counts are copied out in either case, so a caller
    // has to look at this result to know whether they count.
    bool countsValid = false;
    // The engine maps only the server's form of a path and refuses a local one.
    std::atomic<bool> refuseLocalPaths{false};

    void record(const std::string &call)
    {
        std::lock_guard<std::mutex> lock(callMutex);
        calls.push_back(call);
    }
    // Matches the whole string, not a prefix: "authenticate 0" does not count "authenticate 1". An
    // expectation of 0 therefore also passes when its text is misspelt, so take the text from the
    // override that records it.
    int count(const std::string &call)
    {
        std::lock_guard<std::mutex> lock(callMutex);
        return (int)std::count(calls.begin(), calls.end(), call);
    }
    // Returns a copy made under the lock, so a test can walk through it while another thread goes
    // on recording. Later calls do not appear in a copy already taken.
    std::vector<std::string> recorded()
    {
        std::lock_guard<std::mutex> lock(callMutex);
        return calls;
    }

    // Keeps just whether a password came, as "***" or "-", so a failed expectation prints no
    // password. The tokens and the last argument are dropped and cannot be checked through calls.
    void setAccountInfo(const std::string &user, const std::string &password,
                        const Sync::TokenPair &, const std::string &) override
    {
        record("setAccountInfo " + user + " " + (password.empty() ? "-" : "***"));
    }
    // Records the length in place of the key: a key of 56 characters gives "setPrivateKey 56".
    void setPrivateKey(const std::string &key) override
    {
        record("setPrivateKey " + std::to_string(key.size()));
    }
    // Keeps the first two arguments alone; the other five leave no trace in the record.
    void setClientInfo(const std::string &client, const std::string &product, const std::string &,
                       const std::string &, const std::string &, const std::string &,
                       const std::string &) override
    {
        record("setClientInfo " + client + " " + product);
    }
    void setBandwidthCap(std::uint32_t cap) override
    {
        record("setBandwidthCap " + std::to_string(cap));
    }
    void setSnapshotPath(const std::string &p) override { record("setSnapshotPath " + p); }
    void setLocalSyncFolder(const std::string &p) override { record("setLocalSyncFolder " + p); }
    void setFullSyncRequested(bool b) override { record(std::string("full ") + (b ? "1" : "0")); }
    void authenticate(bool fromWizard) override
    {
        record(std::string("authenticate ") + (fromWizard ? "1" : "0"));
    }
    // Reports success but leaves the engine's state as it was. A test that needs the engine
    // running sets state itself and then posts the matching APP_STATE event.
    bool start() override
    {
        record("start");
        return true;
    }
    void stop() override { record("stop"); }
    // Records the request without going idle. After a pause the test has to set state to
    // Sync::IDLE by hand before it asks the client whether it is paused.
    void goIdle(bool skip) override { record(std::string("goIdle ") + (skip ? "1" : "0")); }
    void requestRemoteQuery() override { record("requestRemoteQuery"); }
    void checkForUpgrade(bool async) override
    {
        record(std::string("checkForUpgrade ") + (async ? "1" : "0"));
    }
    void onEmptySyncFolderChoice(bool del) override
    {
        record(std::string("emptyChoice ") + (del ? "delete" : "restore"));
    }
    boost::optional<Sync::UpgradeInfo> isUpgradeAvailable() override { return upgrade; }
    // Hands the path back unchanged, or throws std::invalid_argument while refuseLocalPaths is
    // set. The flag is atomic because the test sets it on one thread while the client may call
    // this on another.
    std::string toRelativeLocalPath(const std::string &p) override
    {
        if (refuseLocalPaths)
            throw std::invalid_argument("Cannot calculate relative path");
        return p;
    }
    boost::shared_ptr<Sync::ITransferNotifications> getTransferNotifications() override
    {
        return transfers;
    }
    bool getTransferCounts(Sync::TransferCounts &c) override
    {
        c = counts;
        return countsValid;
    }
    // Set before the client asks (it asks from a thread of its own): the item status it answers.
    std::function<Sync::ItemStatus(const std::string &, bool)> itemStatus;
    // Falls back to the base fake's answer while no function is set, so tests that do not care
    // about item status need no set-up.
    Sync::ItemStatus getItemStatus(const std::string &path, bool folder) override
    {
        return itemStatus ? itemStatus(path, folder) : FakeEngine::getItemStatus(path, folder);
    }
};

// A tray icon that records what the client shows.
class RecordingTray : public ITrayIcon
{
public:
    // One record type for four kinds of call, so the meaning of the fields depends on what. For a
    // notification, number is 1 for an error and 0 otherwise, and title holds the path; for a
    // balloon, number is its kind; for a state, number is the icon state and title stays empty.
    struct Shown
    {
        std::string what;  // "state", "balloon", "notification", "remove"
        int number = 0;
        wxString text, title;
    };
    // Has no mutex, unlike the engine's calls. It relies on the tray being used on the thread that
    // reads it, which is why tests let the GUI thread settle before they look here.
    std::vector<Shown> shown;

    bool removeIcon() override
    {
        shown.push_back({"remove", 0, wxString(), wxString()});
        return true;
    }
    // Stores the path in title so that a test can check where a click on the balloon would lead.
    bool showNotification(const Notification &n, bool) override
    {
        shown.push_back({"notification", n.error ? 1 : 0, n.message, n.path});
        return true;
    }
    bool showBalloon(int kind, const wxString &message, const wxString &title, bool) override
    {
        shown.push_back({"balloon", kind, message, title});
        return true;
    }
    bool setState(int state, const wxString &text) override
    {
        shown.push_back({"state", state, text, wxString()});
        return true;
    }
    int countOf(const std::string &what) const
    {
        int n = 0;
        for (const Shown &s : shown)
            n += s.what == what;
        return n;
    }
    // Searches from the newest entry back and gives null if nothing of that kind was shown. The
    // pointer leads into the vector, and the next entry may move its storage, so read it before
    // another event is posted and call last again afterwards.
    const Shown *last(const std::string &what) const
    {
        for (auto it = shown.rbegin(); it != shown.rend(); ++it)
            if (it->what == what)
                return &*it;
        return nullptr;
    }
};

// Fixture that replaces what the client would reach outside itself: engine, tray icon, browser,
// launched programs and prompts. A test usually calls account(), make() and client->start(), in
// that order, then posts events or sends menu commands and reads what the fakes recorded. Settings
// the client reads at its start must be stored before start().
class MainClient : public ::testing::Test
{
protected:
    // The order matters: the wx application must exist before windows are made, the environment
    // must exist before its base folder is asked for, and the factories must be in place before
    // make() builds a client.
    void SetUp() override
    {
        guitest::ensureApp();
        env.reset(new guitest::ClientEnvironment());
        env->ownDataFolders();
        folder = env->base() + "/Sync";
        // Each request builds a new engine, and the list shares ownership of it. An engine the
        // client has dropped stays alive here, so a test can still check that it was stopped.
        ZoSyncWinClient::setEngineFactory([this](bool) {
            engines.push_back(boost::make_shared<RecordingEngine>());
            return engines.back();
        });
        // The client receives ownership and the fixture keeps a bare pointer, which is good for as
        // long as the client keeps its tray icon. It is null until the client asks for an icon.
        ZoSyncWinClient::setTrayIconFactory([this](IZoSyncWinClient *) {
            std::unique_ptr<RecordingTray> t(new RecordingTray);
            tray = t.get();
            return std::unique_ptr<ITrayIcon>(std::move(t));
        });
        // Takes urlMutex because an address can arrive from a thread other than the test's.
        // Returning true tells the client that the page was opened.
        ZoSyncWinClient::setUrlOpener([this](const std::string &url) {
            std::lock_guard<std::mutex> lock(urlMutex);
            urls.push_back(url);
            return true;
        });
        // Records the argument vector and starts no process; true reports a successful launch.
        OSUtils::setLauncher([this](const std::vector<std::string> &argv) {
            launched.push_back(argv);
            return true;
        });
        previousAnswerer = setPromptAnswerer([this](PromptRequest &request) {
            // The client's own message boxes are dialogs: their message is the dialog's.
            pvxMessageBoxDialog *box = dynamic_cast<pvxMessageBoxDialog *>(request.dialog);
            prompts.push_back(box ? box->message() : request.text);
            // Answers are used up from the front, one per prompt, and an empty list answers
            // wxCANCEL. With answers = {wxYES}, the first prompt gets wxYES and a second one gets
            // wxCANCEL.
            int answer = answers.empty() ? wxCANCEL : answers.front();
            if (!answers.empty())
                answers.erase(answers.begin());
            return answer;
        });
    }
    // The client goes first, while the fakes are still in place, because quitting calls the engine
    // and the tray. After that the factories are taken out: their lambdas hold this fixture's
    // address and must not outlive it. The environment goes last, as the client may use its
    // settings until it is gone.
    void TearDown() override
    {
        if (client) {
            client->quit();
            client->Destroy();
            guitest::settle();
        }
        setPromptAnswerer(previousAnswerer);
        ZoSyncWinClient::setEngineFactory(nullptr);
        ZoSyncWinClient::setTrayIconFactory(nullptr);
        ZoSyncWinClient::setUrlOpener(nullptr);
        // A test's wizard hook captures that test's local variables by reference. They no longer
        // exist once the body has returned, so an empty set of hooks takes its place before the
        // next test.
        ZoSyncWinClient::setLoginWizardHooks(ZoSyncWinClient::LoginWizardHooks());
        OSUtils::setLauncher(nullptr);
        env.reset();
    }

    // Stores a signed-in account and, unless told otherwise, creates the sync folder and stores
    // its path. The path is widened byte by byte to UTF-16, which is right for ASCII paths.
    void account(bool withFolder = true)
    {
        env->setUserProtected(u"Username", u"ann@example.com");
        env->setUserProtected(u"Password", u"secret words");
        if (withFolder) {
            Sync::mkdir_p(folder);
            env->setUserString(u"Folder", std::u16string(folder.begin(), folder.end()));
        }
    }
    // Writes the value that the start decision reads, so it must run before client->start().
    void setConfigured(Preferences::DWORD value)
    {
        Preferences app;
        app.open();
        app.setDword(u"Configured", value);
    }
    // Returns 12345 when the value is not stored. The expectations in StartCase use the same
    // number for "absent", so the two must change together.
    Preferences::DWORD configured()
    {
        Preferences app;
        app.open();
        return app.getDword(u"Configured", 12345);
    }
    // Call it once per test: TearDown destroys just the client that this pointer holds. Hooks and
    // settings meant for the constructor have to be set earlier.
    void make()
    {
        client = new ZoSyncWinClient();
    }
    // The newest engine. At least one must have been built, since back() on an empty vector is
    // undefined. After a reconnect this means the replacement, and the earlier engine is reached
    // through engines[0].
    RecordingEngine &engine()
    {
        return *engines.back();
    }
    // Starts the client on an account, its engine with a list of transfers that listens; the list
    // (the test unsubscribes it).
    boost::shared_ptr<Sync::TransferNotifications> startWithTransferList()
    {
        account();
        make();
        client->start();
        auto list = boost::make_shared<Sync::TransferNotifications>();
        // Subscribed before the test posts its first transfer event, so the list hears of each one
        // from the start.
        list->subscribe();
        // Set after start(), which works because the engine gives out whatever transfers holds at
        // the moment it is asked.
        engine().transfers = list;
        return list;
    }
    // Posts through the notification centre from another thread, as the engine does, and lets
    // the GUI thread handle it.
    void post(Notification::ChangeType type, int code, const std::string &path = std::string(),
              const std::string &message = std::string())
    {
        Notification n(type, code, message);
        n.path = path;
        // The thread is joined before settle() runs, so the event has been handed over by the time
        // the GUI thread works through its queue. Joining also keeps n, captured by reference,
        // alive for as long as the thread uses it.
        std::thread poster([&] { Sync::NotificationCenter::instance().signal(n); });
        poster.join();
        guitest::settle();
    }

    std::unique_ptr<guitest::ClientEnvironment> env;
    std::string folder;
    ZoSyncWinClient *client = nullptr;
    RecordingTray *tray = nullptr;
    std::vector<boost::shared_ptr<RecordingEngine>> engines;
    // Guards urls. A test that reads urls while another thread may still add to it has to take
    // this lock too, as the signed address test does.
    std::mutex urlMutex;
    std::vector<std::string> urls;
    std::vector<std::vector<std::string>> launched;
    std::vector<wxString> prompts;
    // What the next prompts will be answered, first one first. Set it before the event or command
    // that raises the prompt.
    std::vector<int> answers;
    PromptAnswerer previousAnswerer;
};

// --- the start decision -----------------------------------------------------------------------

struct StartCase
{
    const char *name;
    int configured;  // -1: absent
    bool credentials;
    int folder;  // 0 none, 1 an existing directory, 2 a path that does not exist
    bool engineStarts;
    int configuredAfter;  // 12345: absent
};

// Runs the one test body below once per StartCase, each time with a fresh fixture and environment.
class StartDecision : public MainClient, public ::testing::WithParamInterface<StartCase>
{};

// Sets up the stored state the case describes, starts the client and checks both outcomes. Either
// one engine is built and asked to sign in without the wizard, or no engine is built and the
// wizard opens in mode 1.
TEST_P(StartDecision, StartsTheEngineOnlyWithAnAccountItCanUse)
{
    const StartCase &c = GetParam();
    int wizardMode = 0;
    ZoSyncWinClient::LoginWizardHooks hooks;
    // Notes the mode and opens no window. The initial 0 of wizardMode stands for "not opened",
    // which works because the test expects mode 1 when the wizard does open.
    hooks.open = [&](ZoSyncWinClient *, int mode) -> wxWindow * {
        wizardMode = mode;
        return nullptr;
    };
    ZoSyncWinClient::setLoginWizardHooks(hooks);
    if (c.credentials) {
        env->setUserProtected(u"Username", u"ann@example.com");
        env->setUserProtected(u"Password", u"pw");
    }
    if (c.folder == 1) {
        Sync::mkdir_p(folder);
        env->setUserString(u"Folder", std::u16string(folder.begin(), folder.end()));
    } else if (c.folder == 2) {
        env->setUserString(u"Folder", u"/nonexistent/kivo/sync");
    }
    // For -1 nothing is written, which is a different case from a stored 0: with an account and an
    // existing folder, an absent value starts the engine and a stored 0 does not.
    if (c.configured >= 0)
        setConfigured(c.configured);
    make();
    EXPECT_EQ(c.engineStarts, client->start());
    EXPECT_EQ(c.engineStarts ? 1u : 0u, engines.size());
    if (c.engineStarts) {
        EXPECT_EQ(1, engine().count("authenticate 0"));
        EXPECT_EQ(0, wizardMode);
        // The balloon that says it connects.
        ASSERT_TRUE(tray->last("balloon"));
        EXPECT_EQ("Connecting...", tray->last("balloon")->text);
    } else {
        EXPECT_EQ(1, wizardMode);
        // A fresh set-up asks for no local password until the user turns the prompt on.
        EXPECT_EQ(std::u16string(SecurityOperationProtector::kAutoLoginMarker),
                  env->userProtected(u"EnableAutoLogin"));
    }
    // Starting leaves the stored value alone, so an absent one stays absent (12345) and a 1 stays
    // 1. Refusing to start stores 0 whatever was there before.
    EXPECT_EQ((Preferences::DWORD)c.configuredAfter, configured());
}

// The cases together give the rule. A stored 1 needs just the account, so even a missing folder
// starts the engine. With no value stored, the account is needed and a folder that is named must
// exist: no folder at all starts, the missing path does not. A stored 0 does not start even with
// account and folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartDecision,
    ::testing::Values(
        StartCase{"AbsentWithAccountNoFolder", -1, true, 0, true, 12345},
        StartCase{"AbsentWithAccountAndFolder", -1, true, 1, true, 12345},
        StartCase{"AbsentWithMissingFolder", -1, true, 2, false, 0},
        StartCase{"AbsentWithoutAccount", -1, false, 1, false, 0},
        StartCase{"ConfiguredWithAccount", 1, true, 2, true, 1},
        StartCase{"ConfiguredWithoutAccount", 1, false, 1, false, 0},
        StartCase{"UnconfiguredWithAccount", 0, true, 1, false, 0}),
    [](const ::testing::TestParamInfo<StartCase> &info) { return info.param.name; });

// --- the engine's life ------------------------------------------------------------------------

TEST_F(MainClient, BuildsTheEngineFromTheStoredAccountAndStartsItAfterSignIn)
{
    account();
    {
        // The inner scope ends this Preferences object before the client is made, so the client
        // finds the cap already stored.
        Preferences app;
        app.open();
        app.setDword(u"BandwidthCap", 64000);
    }
    make();
    ASSERT_TRUE(client->start());
    // A copy taken straight after start(), before the sign-in event. The first entry must be the
    // account and the last the sign-in request, so everything else the engine is told falls
    // between them.
    std::vector<std::string> calls = engine().recorded();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("setAccountInfo ann@example.com ***", calls.front());
    EXPECT_EQ(1, engine().count("setBandwidthCap 64000"));
    EXPECT_EQ(1, engine().count("setClientInfo zosync_windows_client Kivo Test"));
    const std::string data = env->base() + "/data/KivoTest/";
    EXPECT_EQ(1, engine().count("setSnapshotPath " + data + "state.dat"));
    // The folder goes to the engine only once it has signed in.
    EXPECT_EQ(0, engine().count("setLocalSyncFolder " + folder));
    EXPECT_EQ("authenticate 0", calls.back());
    EXPECT_EQ(0, engine().count("start"));

    // The fake does not change state by itself. Both steps are needed: the state that the client
    // may ask the engine for, and the event that tells it to look.
    engine().state = Sync::AUTHENTICATED;
    post(Notification::APP_STATE, Sync::AUTHENTICATED);
    EXPECT_EQ(1, engine().count("setLocalSyncFolder " + folder));
    EXPECT_EQ(1, engine().count("start"));
    // The folder is marked as this account's.
    EXPECT_FALSE(client->syncFolder().readAccountMarker().empty());
}

// One menu command serves both directions, and the engine's state decides which. In RUNNING it
// asks the engine to go idle; in IDLE it signs in again, so "authenticate 0" is counted twice,
// once from start() and once from resuming.
TEST_F(MainClient, PauseAndResumeReachTheEngine)
{
    account();
    make();
    client->start();
    engine().state = Sync::RUNNING;
    EXPECT_TRUE(client->isSyncActive());
    EXPECT_FALSE(client->isPaused());
    EXPECT_TRUE(client->onMenuCommand(TrayMenu::PAUSE_RESUME, wxString()));
    EXPECT_EQ(1, engine().count("goIdle 0"));

    engine().state = Sync::IDLE;
    EXPECT_TRUE(client->isPaused());
    EXPECT_FALSE(client->isSyncActive());
    EXPECT_TRUE(client->onMenuCommand(TrayMenu::PAUSE_RESUME, wxString()));
    // Resuming is a new sign-in.
    EXPECT_EQ(2, engine().count("authenticate 0"));
}

TEST_F(MainClient, EngineCommandsOfTheMenuNeedAnEngine)
{
    make();
    // No engine: nothing happens, but the commands are the client's.
    EXPECT_TRUE(client->onMenuCommand(TrayMenu::CHECK_REMOTE_CHANGES, wxString()));
    EXPECT_TRUE(client->onMenuCommand(TrayMenu::UPDATE, wxString()));
    EXPECT_TRUE(client->onMenuCommand(TrayMenu::PAUSE_RESUME, wxString()));
    EXPECT_TRUE(engines.empty());
    // The result tells whether the id is one of the client's commands, not whether anything was
    // done: the three commands above return true without an engine, and this unknown id returns
    // false.
    EXPECT_FALSE(client->onMenuCommand(12345, wxString()));

    account();
    client->start();
    EXPECT_TRUE(client->onMenuCommand(TrayMenu::CHECK_REMOTE_CHANGES, wxString()));
    EXPECT_EQ(1, engine().count("requestRemoteQuery"));
    EXPECT_TRUE(client->onMenuCommand(TrayMenu::UPDATE, wxString()));
    EXPECT_EQ(1, engine().count("checkForUpgrade 1"));
}

// The menu test above shows the same command asking the engine once. Here the pending upgrade must
// hold that request back, so the count stays 0.
TEST_F(MainClient, UpdateNowDoesNothingWhileAnUpdateRuns)
{
    account();
    make();
    client->start();
    // The client state shows "updating" once the download runs.
    post(Notification::UPGRADE, 2);
    ASSERT_TRUE(client->isUpgradePending());
    client->onMenuCommand(TrayMenu::UPDATE, wxString());
    EXPECT_EQ(0, engine().count("checkForUpgrade 1"));
}

TEST_F(MainClient, CloseStopsTheEngineAndIgnoresLateEvents)
{
    account();
    make();
    client->start();
    boost::shared_ptr<RecordingEngine> running = engines.back();
    // Quitting stops the engine once, lets go of it and removes the tray icon. TearDown calls
    // quit() again on this client, so a second call has to be harmless.
    client->quit();
    EXPECT_TRUE(client->closing());
    EXPECT_EQ(1, running->count("stop"));
    EXPECT_FALSE(client->syncEngine());
    EXPECT_EQ(1, tray->countOf("remove"));
    // If this event were handled it would set the current upload path, so the empty path checked
    // next shows that it was ignored.
    post(Notification::FILE_UPLOAD_STARTED, 0, "/late/file");
    EXPECT_TRUE(client->currentUploadPath().empty());
}

// --- engine events ----------------------------------------------------------------------------

TEST_F(MainClient, TransferPathsFollowStartsAndBatchEnds)
{
    account();
    make();
    client->start();
    post(Notification::FILE_UPLOAD_STARTED, 0, folder + "/a.txt");
    post(Notification::FILE_DOWNLOAD_STARTED, 0, folder + "/b.txt");
    EXPECT_EQ(folder + "/a.txt", client->currentUploadPath());
    EXPECT_EQ(folder + "/b.txt", client->currentDownloadPath());
    // The end of an upload batch clears the upload path alone. The download path must survive
    // until its own batch ends, since both directions can be under way together.
    post(Notification::BATCH_UPLOADED, 0);
    EXPECT_TRUE(client->currentUploadPath().empty());
    EXPECT_EQ(folder + "/b.txt", client->currentDownloadPath());
    post(Notification::BATCH_DOWNLOADED, 0);
    EXPECT_TRUE(client->currentDownloadPath().empty());
}

// A sync posts several notifications per file from the engine's threads; the GUI thread takes
// them in batches, and must still see every one, in the order posted, and one that comes just
// after a batch without waiting for another.
TEST_F(MainClient, ABurstOfNotificationsReachesTheGuiThreadWholeAndInOrder)
{
    account();
    make();
    client->start();
    // Created before the first event is posted, so that no handled notification goes unlogged. The
    // log is the witness here because the client itself keeps just the latest upload path.
    apptest::LogRecorder log("zosync:main", Ostrel::TRACE);
    const int n = 2000;
    std::thread engineThread([&] {
        for (int i = 0; i < n; ++i) {
            Notification started(Notification::FILE_UPLOAD_STARTED, 0, std::string());
            started.path = folder + "/burst/" + std::to_string(i);
            Sync::NotificationCenter::instance().signal(started);
        }
    });
    engineThread.join();
    auto handled = [&] {
        std::vector<int> order;
        for (const apptest::LogRecorder::Line &line : log.lines()) {
            // Finds the number that was put into the path. The 7 below is the length of "/burst/",
            // so a line with "/burst/42" yields 42.
            const std::string::size_type at = line.text.find("/burst/");
            if (line.text.find("Got change FILE_UPLOAD_STARTED") != std::string::npos &&
                at != std::string::npos)
                order.push_back(std::atoi(line.text.c_str() + at + 7));
        }
        return order;
    };
    // Waits for at least n lines, then the exact comparison below also catches a notification
    // handled twice, which would give more than 2000.
    ASSERT_TRUE(guitest::waitUntil([&] { return handled().size() >= size_t(n); },
                                   std::chrono::seconds(20)));
    const std::vector<int> order = handled();
    ASSERT_EQ(size_t(n), order.size());
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(i, order[i]) << "notification " << i << " out of order";
    EXPECT_EQ(folder + "/burst/" + std::to_string(n - 1), client->currentUploadPath());

    // Posted right after a batch was handled: it comes on the timer.
    Sync::NotificationCenter::instance().signal(
        Notification(Notification::BATCH_UPLOADED, 0, std::string()));
    EXPECT_TRUE(guitest::waitUntil([&] { return client->currentUploadPath().empty(); },
                                   std::chrono::seconds(5)));
}

TEST_F(MainClient, TheTrayFollowsTheClientState)
{
    account();
    make();
    client->start();
    post(Notification::APP_STATE, Sync::INITIAL_SYNC);
    // The initial sync's balloon.
    ASSERT_TRUE(tray->last("balloon"));
    EXPECT_EQ("Syncing...", tray->last("balloon")->text);
    engine().state = Sync::RUNNING;
    post(Notification::APP_STATE, Sync::RUNNING);
    // Fetched after the event was handled, since an earlier pointer would show an older entry or
    // may no longer be valid.
    const RecordingTray::Shown *state = tray->last("state");
    ASSERT_TRUE(state);
    EXPECT_EQ(client->getIconState(), state->number);
    EXPECT_EQ("All files up to date", state->text);
    // The status, then the quota line (the account's quota is not known: unlimited).
    EXPECT_EQ((std::vector<wxString>{"All files up to date", "Unlimited"}),
              client->getStatusLines());
}

TEST_F(MainClient, ItemsThatCannotBeSyncedTakeTheUpToDateLineUntilRenamedOrRemoved)
{
    auto list = startWithTransferList();
    engine().state = Sync::RUNNING;
    post(Notification::APP_STATE, Sync::RUNNING);
    ASSERT_TRUE(tray->last("state"));
    ASSERT_EQ("All files up to date", tray->last("state")->text);

    // In the source "\\" is one backslash, so the names are a\b.txt and c\d. Linux accepts them as
    // plain names, which lets the test create them on disk.
    const std::string file = folder + "/a\\b.txt", sub = folder + "/c\\d";
    const wxString reason = " - not synced: its name is not permitted; rename or remove it";
    struct Case
    {
        std::string path;
        bool folder;
        const char *line;
        std::string renamed;  // empty: removed
    } cases[] = {
        {file, false, "1 file cannot be synced", folder + "/a-b.txt"},
        {sub, true, "1 folder cannot be synced", std::string()},
        {sub, true, "1 folder cannot be synced", folder + "/c-d"},
    };
    // Each round creates the item, reports it, checks the tray, the status line and the recent
    // list, then pauses and resumes before the item goes away. The last two rounds use the same
    // folder path, so they also show that an item once forgotten can be reported again.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + (c.renamed.empty() ? " removed" : " renamed"));
        // The item has to exist before the error is posted. The client forgets an item that is no
        // longer at its path, and would have nothing to show for one that was not created.
        if (c.folder)
            Sync::mkdir_p(c.path);
        else
            std::ofstream(c.path) << "x";
        post(Notification::UPLOAD_ERROR, 4003, c.path);
        const RecordingTray::Shown *state = tray->last("state");
        ASSERT_TRUE(state);
        EXPECT_EQ(c.line, state->text);
        EXPECT_EQ(Sync::ClientState::ICON_WARNING, state->number);
        ASSERT_FALSE(client->getStatusLines().empty());
        EXPECT_EQ(c.line, client->getStatusLines()[0]);
        // Recent Activity lists it, with the reason, and once (not again as a failure); once
        // renamed or removed, not at all.
        const std::vector<IZoSyncWinClient::FileActivity> recent = client->getRecentActivity();
        ASSERT_EQ(1u, recent.size());
        EXPECT_EQ(wxString::FromUTF8(c.path.c_str()) + reason, recent[0].label);
        EXPECT_EQ(wxString::FromUTF8(c.path.c_str()), recent[0].path);
        // Other banners keep their own line.
        engine().state = Sync::IDLE;
        post(Notification::APP_STATE, Sync::IDLE);
        EXPECT_EQ("Paused", tray->last("state")->text);
        engine().state = Sync::RUNNING;
        post(Notification::APP_STATE, Sync::RUNNING);
        EXPECT_EQ(c.line, tray->last("state")->text);

        // An empty renamed means removal, and rmdir removes just an empty directory. That fits the
        // one removal case in the table; a case that removes a file would need unlink here.
        if (c.renamed.empty())
            ASSERT_EQ(0, ::rmdir(c.path.c_str()));
        else
            ASSERT_EQ(0, ::rename(c.path.c_str(), c.renamed.c_str()));
        // No event is posted after the rename or removal. The client has to notice the change by
        // its own repeated check, so the test waits for up to ten seconds.
        EXPECT_TRUE(guitest::waitUntil(
            [&] { return tray->last("state")->text == "All files up to date"; },
            std::chrono::milliseconds(10000)));
        EXPECT_EQ(Sync::ClientState::ICON_OK, tray->last("state")->number);
        EXPECT_EQ("All files up to date", client->getStatusLines()[0]);
    }

    // Both kinds at once are counted apart; a new engine tells again, so the old count goes.
    Sync::mkdir_p(sub);
    std::ofstream(file) << "x";
    post(Notification::UPLOAD_ERROR, 4003, file);
    post(Notification::UPLOAD_ERROR, 4003, sub);
    EXPECT_EQ("1 file and 1 folder cannot be synced", tray->last("state")->text);
    // Dropping the engine also drops the list of items it reported, though both still lie on disk
    // under their old names.
    client->stopSyncEngine();
    EXPECT_TRUE(client->notSyncedItems().empty());
    list->unsubscribe();
}

// Recent Activity gives each item its own reason: a name that cannot be synced, or a name that
// another one beside it matches but for letter case (the engine keeps the first and tells of the
// other with the name it kept).
TEST_F(MainClient, RecentActivityGivesEachItemNotSyncedItsOwnReason)
{
    auto list = startWithTransferList();
    engine().state = Sync::RUNNING;
    post(Notification::APP_STATE, Sync::RUNNING);
    // The item that keeps its name. DESIGN.md is created beside it below, so the test needs a file
    // system that tells upper from lower case.
    std::ofstream(folder + "/design.md") << "kept";
    struct Case
    {
        std::string path;
        bool caseClash;
        const char *reason;
    } cases[] = {
        {folder + "/a\\b.txt", false,
         " - not synced: its name is not permitted; rename or remove it"},
        {folder + "/DESIGN.md", true,
         " - not synced: another item's name here differs from its name only in letter case; "
         "rename one of them"},
    };
    for (const Case &c : cases) {
        std::ofstream(c.path) << "held back";
        Notification n(Notification::UPLOAD_ERROR, 4003, std::string());
        n.path = c.path;
        // Both cases carry the same type and code, 4003. This detail, which holds the path of the
        // kept item, is what leads the client to the other reason text.
        if (c.caseClash)
            n.detail = boost::make_shared<Sync::CaseClashDetail>(folder + "/design.md");
        std::thread poster([&] { Sync::NotificationCenter::instance().signal(n); });
        poster.join();
        guitest::settle();
    }
    EXPECT_EQ("2 files cannot be synced", tray->last("state")->text);
    const std::vector<IZoSyncWinClient::FileActivity> recent = client->getRecentActivity();
    ASSERT_EQ(2u, recent.size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const wxString path = wxString::FromUTF8(c.path.c_str());
        // Looked up by path, so the test does not depend on the order in which the two items are
        // listed.
        auto entry = std::find_if(recent.begin(), recent.end(),
                                  [&](const IZoSyncWinClient::FileActivity &a) {
                                      return a.path == path;
                                  });
        // Ends the test if the entry is missing, because reading the label through the end
        // iterator would be undefined.
        ASSERT_NE(entry, recent.end());
        EXPECT_EQ(guitest::utf8(path + c.reason), guitest::utf8(entry->label));
    }
    list->unsubscribe();
}

// The one-second check of the items not synced asks the engine, which may take seconds to
// answer: never on the GUI thread, which goes on meanwhile; one question at a time; and the
// answer, once it comes, is taken in.
TEST_F(MainClient, TheCheckOfItemsNotSyncedNeverHoldsTheGuiThread)
{
    auto list = startWithTransferList();
    engine().state = Sync::RUNNING;
    post(Notification::APP_STATE, Sync::RUNNING);
    // A slow engine: it answers once the test lets it, or after a time limit of its own.
    struct Gate
    {
        // Guards the three values below. The thread that asks for a status writes the counters
        // while the test reads them and sets open.
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        int asked = 0, askedOnGuiThread = 0;
    };
    // Shared, not a local object: the function given to the engine keeps its own reference, so a
    // status call still waiting when the test body ends has a valid gate to wait on.
    auto gate = std::make_shared<Gate>();
    const std::thread::id guiThread = std::this_thread::get_id();
    engine().itemStatus = [gate, guiThread](const std::string &, bool) {
        std::unique_lock<std::mutex> lock(gate->mutex);
        ++gate->asked;
        // Waiting here would block the very thread that later opens the gate. The call is counted
        // and answered at once, so a wrong client fails the check on askedOnGuiThread and does not
        // hang.
        if (std::this_thread::get_id() == guiThread) {
            ++gate->askedOnGuiThread;
            return Sync::ITEM_NO_STATUS;
        }
        // The wait gives up the mutex while it sleeps, so the test can still read the counters. It
        // ends when the gate opens or after ten seconds, and a timeout answers ITEM_NO_STATUS,
        // which is not the answer that clears the item.
        gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->open; });
        return gate->open ? Sync::ITEM_UP_TO_DATE : Sync::ITEM_NO_STATUS;
    };
    // A failed ASSERT leaves the test body early. This destructor then opens the gate, so a
    // waiting thread is let go before TearDown shuts the client down.
    struct OpenAtEnd
    {
        std::shared_ptr<Gate> gate;
        ~OpenAtEnd()
        {
            std::lock_guard<std::mutex> lock(gate->mutex);
            gate->open = true;
            gate->changed.notify_all();
        }
    } openAtEnd{gate};
    auto asked = [&] {
        std::lock_guard<std::mutex> lock(gate->mutex);
        return gate->asked;
    };

    const std::string file = folder + "/a\\b.txt";
    std::ofstream(file) << "x";
    post(Notification::UPLOAD_ERROR, 4003, file);
    ASSERT_EQ("1 file cannot be synced", tray->last("state")->text);
    // From here one status call is under way and held at the gate, which the next steps depend on.
    ASSERT_TRUE(guitest::waitUntil([&] { return asked() > 0; }, std::chrono::seconds(5)));
    // While the engine has not answered, what is queued for the GUI thread runs, and the next
    // ticks of the check's timer (over two seconds) ask nothing more.
    auto ran = std::make_shared<std::atomic<int>>(0);
    const auto start = std::chrono::steady_clock::now();
    // Each turn queues a callback and requires it to run within a second, which fails if the GUI
    // thread is held. The turns end at 550, 1100, 1650 and 2200 ms, counted from one start time so
    // delays do not add up. The whole spans at least two ticks of a one-second timer and stays
    // well under the gate's ten seconds.
    for (int i = 1; i <= 4; ++i) {
        const int before = ran->load();
        // Captures the shared counter by value. If the test gives up first, a callback that runs
        // later still has a counter to increase.
        wxTheApp->CallAfter([ran] { ++*ran; });
        EXPECT_TRUE(guitest::waitUntil([&] { return ran->load() > before; },
                                       std::chrono::milliseconds(1000)));
        const auto next = start + i * std::chrono::milliseconds(550);
        guitest::waitUntil([&] { return std::chrono::steady_clock::now() >= next; },
                           std::chrono::milliseconds(3000));
    }
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        EXPECT_EQ(0, gate->askedOnGuiThread);
        // Still one question after more than two seconds, so the ticks in between did not ask
        // again while the first call was unanswered.
        EXPECT_EQ(1, gate->asked);
        EXPECT_FALSE(gate->open);
    }
    EXPECT_EQ("1 file cannot be synced", tray->last("state")->text);

    // The engine answers that the item is synced now: it is forgotten.
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    }
    EXPECT_TRUE(guitest::waitUntil(
        [&] { return tray->last("state")->text == "All files up to date"; },
        std::chrono::seconds(5)));
    list->unsubscribe();
}

TEST_F(MainClient, StatusTextOfEveryBanner)
{
    make();
    // Covers banners 0 to 16, of which 12 and 16 have no text and must give id 0. Three ids are
    // then fixed exactly, so a table shifted by one entry is caught although its ids are all
    // non-zero.
    for (int banner = 0; banner <= 16; ++banner) {
        const unsigned id = ZoSyncWinClient::bannerTextId(banner);
        if (banner == 12 || banner == 16)
            EXPECT_EQ(0u, id) << banner;  // no text: a warning, and an empty line
        else
            EXPECT_NE(0u, id) << banner;
    }
    EXPECT_EQ(104u, ZoSyncWinClient::bannerTextId(0));
    EXPECT_EQ(279u, ZoSyncWinClient::bannerTextId(3));
    EXPECT_EQ(275u, ZoSyncWinClient::bannerTextId(15));
}

TEST_F(MainClient, AggregatedTransfersBecomeOneBalloonWithAClickTarget)
{
    account();
    make();
    client->start();
    struct Case
    {
        int count;
        wxString target;
    };
    const std::string file = folder + "/report.txt";
    // The number of transfers decides the target: 0 gives none, 1 gives the file itself, and 3
    // gives the sync folder, as no single file stands for them all.
    for (const Case &c : {Case{0, wxString()}, Case{1, wxString::FromUTF8(file.c_str())},
                          Case{3, client->syncFolder().getPath()}}) {
        const int before = tray->countOf("notification");
        // Called from another thread, as the engine would do. The balloon is looked for after the
        // join and the settle, when the GUI thread has had its turn.
        std::thread t([&] { client->postTransferError(Notification::UPLOAD_ERROR, 4001, file,
                                                      c.count); });
        t.join();
        guitest::settle();
        // Compares with the count taken before, so that one call must give exactly one balloon,
        // even where several transfers are combined.
        ASSERT_EQ(before + 1, tray->countOf("notification")) << c.count;
        const RecordingTray::Shown *shown = tray->last("notification");
        EXPECT_EQ(c.target, shown->title) << c.count;
        EXPECT_FALSE(shown->text.empty());
        EXPECT_EQ(1, shown->number) << "a failure is an error notification";
    }
    // A success is not.
    std::thread success(
        [&] { client->postTransferError(Notification::UPLOAD_SUCCESS, 1, file, 1); });
    success.join();
    guitest::settle();
    ASSERT_TRUE(tray->last("notification"));
    EXPECT_EQ(0, tray->last("notification")->number);
    // With notifications off nothing is shown.
    client->setNotificationsEnabled(false);
    const int before = tray->countOf("notification");
    std::thread t([&] { client->postTransferError(Notification::UPLOAD_ERROR, 4001, file, 1); });
    t.join();
    guitest::settle();
    EXPECT_EQ(before, tray->countOf("notification"));
}

TEST_F(MainClient, APathTheEngineCannotMapNeverRaisesIntoTheEnginesThread)
{
    account();
    make();
    client->start();
    engine().refuseLocalPaths = true;
    const std::string file = folder + "/sub/report.txt";
    bool raised = false;
    std::thread t([&] {
        // The catch has to be inside the thread: an exception that leaves a std::thread's function
        // ends the whole process, and the test could not report it.
        try {
            client->postTransferError(Notification::UPLOAD_SUCCESS, 1, file, 1);
        } catch (...) {
            raised = true;
        }
    });
    t.join();
    guitest::settle();
    EXPECT_FALSE(raised);
    // Shown relative to the sync folder.
    EXPECT_EQ("sub/report.txt", client->displayPath(file, 128));
    // A path outside the sync folder is shown whole, since there is no folder part to take off.
    EXPECT_EQ("/elsewhere/x.txt", client->displayPath("/elsewhere/x.txt", 128));
    ASSERT_TRUE(tray->last("notification"));
    // The engine's refusal must not cost the user the message: the balloon still appears and names
    // the file.
    EXPECT_NE(wxNOT_FOUND, tray->last("notification")->text.Find("report.txt"))
        << tray->last("notification")->text;
}

TEST_F(MainClient, RecentActivityHoldsEachLabelOnceUpToTheLimit)
{
    auto list = startWithTransferList();
    Sync::mkdir_p(folder);
    std::ofstream(folder + "/kept.txt") << "x";
    // Signals on the test's own thread and does not settle. The rows come from the subscribed
    // list, which getRecentActivity reads, and not from events waiting for the GUI thread.
    auto postTransfer = [](Notification::ChangeType type, int code, const std::string &path) {
        Notification n(type, code, std::string());
        n.path = path;
        n.detail = boost::make_shared<Sync::TransferDetail>();
        Sync::NotificationCenter::instance().signal(n);
    };
    postTransfer(Notification::UPLOAD_SUCCESS, 1, folder + "/kept.txt");
    postTransfer(Notification::UPLOAD_SUCCESS, 1, folder + "/kept.txt");
    postTransfer(Notification::DOWNLOAD_SUCCESS, 10, folder + "/gone.txt");
    std::vector<IZoSyncWinClient::FileActivity> recent = client->getRecentActivity();
    // Three events give two rows, because the repeated kept.txt has the same label. The newest
    // comes first, so gone.txt is row 0 and kept.txt is row 1.
    ASSERT_EQ(2u, recent.size());
    EXPECT_TRUE(recent[0].path.empty());  // gone.txt no longer exists
    EXPECT_TRUE(recent[0].label.StartsWith(wxString::FromUTF8((folder + "/gone.txt").c_str())))
        << recent[0].label;
    EXPECT_EQ(wxString::FromUTF8((folder + "/kept.txt").c_str()), recent[1].path);

    // With the two names above this makes 152 labels, more than the largest limit, so the number
    // of rows below is set by the limit and not by a lack of entries.
    for (int i = 0; i < 150; ++i)
        postTransfer(Notification::UPLOAD_SUCCESS, 1, folder + "/f" + std::to_string(i));
    auto size = Ostrel::Config::lookup("zosync.recentfilesize");
    ASSERT_TRUE(size);
    // Pairs of configured value and expected rows. The setting is held between 1 and 100: "200"
    // gives 100, "0" gives 1, and "5" is used as it stands.
    for (auto limit : {std::make_pair("200", 100u), std::make_pair("0", 1u),
                       std::make_pair("5", 5u)}) {
        size->fromString(limit.first);
        EXPECT_EQ(limit.second, client->getRecentActivity().size()) << limit.first;
    }
    list->unsubscribe();
}

TEST_F(MainClient, QuotaLine)
{
    account();
    make();
    client->start();
    engine().state = Sync::RUNNING;
    struct Case
    {
        std::uint64_t total, used, other;
        const char *line;
    };
    // A total of 0 means no limit, and nothing used gives an empty line. 400 of 100000 is 0.40%,
    // 1500 of 1000 would be 150% but is shown as 100%, and 300 plus 200 used elsewhere out of 1000
    // is 50%.
    for (const Case &c : {Case{0, 5, 0, "Unlimited"}, Case{1000, 0, 0, ""},
                          Case{100000, 400, 0, "0.40% of"}, Case{1000, 1500, 0, "100% of"},
                          Case{1000, 300, 200, "50% of"}}) {
        engine().quota.total = c.total;
        engine().quota.used = c.used;
        engine().quota.otherUsed = c.other;
        EXPECT_TRUE(client->getQuotaText().StartsWith(c.line)) << client->getQuotaText();
        // Every text starts with the empty string, so StartsWith proves nothing for this case and
        // the text has to be checked for being empty.
        if (!*c.line) {
            EXPECT_TRUE(client->getQuotaText().empty());
        }
    }
}

TEST_F(MainClient, ConnectionFailureRetriesWithANewEngineOrQuits)
{
    account();
    make();
    client->start();
    // Yes means try again: the old engine is stopped and a second one is built and signed in. No,
    // further down, closes the client.
    answers = {wxYES};
    post(Notification::NETWORK_ERROR_PERM, 0, std::string(), "host unreachable");
    ASSERT_EQ(1u, prompts.size());
    EXPECT_NE(wxNOT_FOUND, prompts[0].Find("host unreachable"));
    ASSERT_EQ(2u, engines.size());
    EXPECT_EQ(1, engines[0]->count("stop"));
    EXPECT_EQ(1, engines[1]->count("authenticate 0"));

    answers = {wxNO};
    post(Notification::SERVER_ERROR_TRANS, 0);
    EXPECT_TRUE(client->closing());
}

TEST_F(MainClient, EmptyFolderChoiceGoesToTheEngine)
{
    account();
    make();
    client->start();
    // The dialog's two choices come back as wxNO and wxYES, so the plain words "no" and "yes" do
    // not tell what happens: wxNO deletes, wxYES restores.
    answers = {wxNO};  // "Delete From Local Sync"
    post(Notification::SYNCENGINE_EVENT, 2);
    EXPECT_EQ(1, engine().count("emptyChoice delete"));
    answers = {wxYES};  // "Restore From Online"
    post(Notification::SYNCENGINE_EVENT, 2);
    EXPECT_EQ(1, engine().count("emptyChoice restore"));
    // One start for each of the two choices. The client's own start() adds none, because it just
    // asks for the sign-in.
    EXPECT_EQ(2, engine().count("start"));
}

TEST_F(MainClient, InternalErrorsOfCodeOneOnlyGoToABalloon)
{
    account();
    make();
    client->start();
    post(Notification::IMPORTANT_INTERNAL_ERROR, 1, std::string(), "index damaged");
    EXPECT_TRUE(prompts.empty());
    ASSERT_TRUE(tray->last("balloon"));
    EXPECT_EQ("Internal error: index damaged", tray->last("balloon")->text);
    // The same event with code 2 interrupts with a message box, while code 1 above left prompts
    // empty.
    post(Notification::IMPORTANT_INTERNAL_ERROR, 2, std::string(), "other");
    ASSERT_EQ(1u, prompts.size());
    EXPECT_EQ("Internal error: other", prompts[0]);
    // No message, nothing at all.
    post(Notification::IMPORTANT_INTERNAL_ERROR, 2);
    EXPECT_EQ(1u, prompts.size());
}

TEST_F(MainClient, AMissingRootPausesOnceAndResumesWithTheFolderFound)
{
    account();
    make();
    client->start();
    engine().state = Sync::RUNNING;
    // The folder made by account() is still there, so the client can go on with it: it pauses the
    // running engine once and signs in again. The sign-in from start() makes the second count 2.
    post(Notification::ROOT_PATH_MODIFIED, 0);
    EXPECT_EQ(1, engine().count("goIdle 0"));
    EXPECT_EQ(2, engine().count("authenticate 0"));
    engine().state = Sync::IDLE;
    post(Notification::ROOT_PATH_MODIFIED, 0);
    EXPECT_EQ(1, engine().count("goIdle 0"));  // paused already: no second goIdle
}

// --- menu commands ----------------------------------------------------------------------------

TEST_F(MainClient, HelpPagesOpenOnlyWebAddresses)
{
    make();
    auto doc = Ostrel::Config::lookup("zosync.url.onlinedoc");
    auto feedback = Ostrel::Config::lookup("zosync.url.feedback");
    ASSERT_TRUE(doc && feedback);
    // The addresses are set after the client is made, so the menu commands must read the setting
    // when they run.
    doc->fromString("https://docs.example/help");
    feedback->fromString("https://support.example/ask");
    client->onMenuCommand(TrayMenu::ONLINE_DOCUMENTATION, wxString());
    client->onMenuCommand(TrayMenu::SUPPORT_AND_FEEDBACK, wxString());
    ASSERT_EQ(2u, urls.size());
    EXPECT_EQ("https://docs.example/help", urls[0]);
    EXPECT_EQ("https://support.example/ask", urls[1]);

    // The real opener: an argument vector for http(s), nothing for any other scheme.
    ZoSyncWinClient::setUrlOpener(nullptr);
    feedback->fromString("file:///etc/passwd");
    client->onMenuCommand(TrayMenu::SUPPORT_AND_FEEDBACK, wxString());
    EXPECT_TRUE(launched.empty());
    client->onMenuCommand(TrayMenu::ONLINE_DOCUMENTATION, wxString());
    // The refused file address left launched empty, so this single entry comes from the https
    // page. The address is an argument of its own and passes through no shell.
    ASSERT_EQ(1u, launched.size());
    EXPECT_EQ((std::vector<std::string>{"xdg-open", "https://docs.example/help"}), launched[0]);
}

TEST_F(MainClient, ProtectedPagesOpenAtOnceWithoutAnEngine)
{
    make();
    auto restore = Ostrel::Config::lookup("zosync.url.restore");
    ASSERT_TRUE(restore);
    restore->fromString("https://restore.example/");
    int seen = 0;
    // Without an engine the callback runs before the call returns, so seen and urls can be checked
    // directly with no settle or wait.
    EXPECT_EQ(SecurityOperationProtector::NoEngine,
              client->runProtectedOperation(
                  [&](ZoSyncWinClient::PermissionResult r) {
                      seen = r;
                      client->openRestorePage(r);
                  },
                  false, true));
    EXPECT_EQ(303, seen);
    ASSERT_EQ(1u, urls.size());
    EXPECT_EQ("https://restore.example/", urls[0]);
    restore->fromString("");
}

TEST_F(MainClient, ProtectedPagesOpenTheEnginesSignedAddressWhenNoPasswordIsAsked)
{
    account();
    // With this marker stored the local password prompt is off, so the command goes straight on to
    // ask the engine for an address.
    env->setUserProtected(u"EnableAutoLogin", SecurityOperationProtector::kAutoLoginMarker);
    make();
    client->start();
    engine().state = Sync::RUNNING;
    engine().loginUrl = "https://account.example/signed?dest=/files";
    client->onMenuCommand(TrayMenu::ACCESS_FILES_ONLINE, wxString());
    // The address may arrive from another thread, so the test polls under the lock. The result of
    // the wait is not used, because the size check below fails if nothing came.
    guitest::waitUntil([&] {
        std::lock_guard<std::mutex> lock(urlMutex);
        return !urls.empty();
    });
    std::lock_guard<std::mutex> lock(urlMutex);
    ASSERT_EQ(1u, urls.size());
    EXPECT_EQ("https://account.example/signed?dest=/files", urls[0]);
    // The engine was asked for one address, of kind 1; a second request would add another entry.
    EXPECT_EQ(std::vector<int>{1}, engine().loginUrlKinds);
}

TEST_F(MainClient, RecentFilesShowTheFileOrTheFolder)
{
    account();
    make();
    std::ofstream(folder + "/here.txt") << "x";
    // The command's text carries the path of the recent file, and whether that file exists decides
    // between showing it and opening a folder.
    client->onMenuCommand(TrayMenu::RECENT_FIRST, wxString::FromUTF8((folder + "/here.txt").c_str()));
    client->onMenuCommand(TrayMenu::RECENT_FIRST, wxString::FromUTF8((folder + "/gone.txt").c_str()));
    client->onMenuCommand(TrayMenu::OPEN_FOLDER, wxString());
    // The existing file goes to the file manager's ShowItems; the gone one and the folder
    // itself open as folders.
    ASSERT_EQ(3u, launched.size());
    EXPECT_EQ("dbus-send", launched[0][0]);
    EXPECT_NE(std::string::npos, launched[0][7].find("here.txt")) << launched[0][7];
    for (size_t i : {1u, 2u}) {
        ASSERT_EQ(2u, launched[i].size());
        EXPECT_EQ("xdg-open", launched[i][0]);
        EXPECT_EQ(0u, launched[i][1].find("file://")) << launched[i][1];
        EXPECT_EQ(std::string::npos, launched[i][1].find("gone.txt")) << launched[i][1];
    }
}

TEST_F(MainClient, ExitAsksFirst)
{
    make();
    answers = {wxCANCEL};
    client->onMenuCommand(TrayMenu::EXIT, wxString());
    ASSERT_EQ(1u, prompts.size());
    EXPECT_EQ("Are you sure you want to quit?", prompts[0]);
    EXPECT_FALSE(client->closing());
    // The first answer was used up by the cancelled prompt, so the list is filled again; an empty
    // list would cancel a second time.
    answers = {wxOK};
    client->onMenuCommand(TrayMenu::EXIT, wxString());
    EXPECT_TRUE(client->closing());
}

TEST_F(MainClient, ForgettingTheAccountRemovesItsSecretsAndOpensTheWizard)
{
    account();
    env->setUserString(u"Subdomain", u"acme");
    {
        Preferences app;
        app.open();
        app.setPrivateKey(std::string(56, 'k'));
    }
    int mode = 0;
    ZoSyncWinClient::LoginWizardHooks hooks;
    // Mode 3 is expected here, whereas a client that refuses to start opens the wizard in mode 1,
    // so the mode tells the two ways in apart.
    hooks.open = [&](ZoSyncWinClient *, int m) -> wxWindow * {
        mode = m;
        return nullptr;
    };
    ZoSyncWinClient::setLoginWizardHooks(hooks);
    make();
    client->start();
    client->forgetAccount();
    EXPECT_EQ(3, mode);
    EXPECT_EQ(1, engines.back()->count("stop"));
    EXPECT_TRUE(env->userProtected(u"Username").empty());
    EXPECT_TRUE(env->userProtected(u"Password").empty());
    EXPECT_TRUE(env->userString(u"Subdomain").empty());
    // A newly opened Preferences object, so the check sees what is stored now and not values an
    // earlier object may hold.
    Preferences app;
    app.open();
    EXPECT_TRUE(app.getPrivateKey().empty());
}

// The console's title is the client's own text, in the user's language: a resource library whose
// German table has its own title gives that title; the banner still names the application.
TEST_F(MainClient, ConsoleTitleIsTheClientsTextInItsLanguage)
{
#ifndef KIVO_FIXTURE_LANGPACK_PATH
    GTEST_SKIP() << "the fixture resource library is not built";
#else
    make();
    // The library that is already loaded goes first, and the language is chosen once the fixture
    // is in, so the German texts come from the fixture's own table.
    unloadResourceLibrary();
    ASSERT_TRUE(loadResourceLibrary(Ostrel::toUtf16(KIVO_FIXTURE_LANGPACK_PATH)));
    selectUILanguages(u"de");
    EXPECT_TRUE(client->onMenuCommand(TrayMenu::CONSOLE, wxString()));
    ConsoleWindow *console = ConsoleWindow::current();
    ASSERT_TRUE(console);
    EXPECT_EQ("Kivo Test-Konsole", console->GetTitle().utf8_string());
    // find() must return 0, which means the text starts with the banner and prompt; whatever
    // follows them is not checked.
    EXPECT_EQ(0u, console->textControl()->GetValue().utf8_string().find(
                      "Kivo Test Console.  Type help for list of available commands\n>"));
    console->Close();
    guitest::settle();
    EXPECT_EQ(nullptr, ConsoleWindow::current());
    // The client goes on with its real texts.
    selectUILanguages(std::u16string());
    unloadResourceLibrary();
    ASSERT_TRUE(loadResourceLibrary(Ostrel::toUtf16(KIVO_BINARY_DIR "/app/liblangpack.so")));
#endif
}

}  // namespace
