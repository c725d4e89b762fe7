// The status window in process over the real main client and an engine that answers from fields
// the test sets: the Status page's refresh (quota layouts, the storage warning, the progress bars,
// the update timer), the client's wiring (status text, notifications, password option), and the
// Settings page's controls with what they store and whom they call.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/slider.h>
#include <wx/textctrl.h>

#include "app/core/app_test_util.h"
#include "app/core/conflict_names.h"
#include "app/core/fake_engine.h"
#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "app/gui/BitmapControls.h"
#include "app/gui/FancyGauge.h"
#include "app/gui/LocalPasswordGate.h"
#include "app/gui/MessageBoxDialog.h"
#include "app/gui/Prompt.h"
#include "app/gui/ProxyDialog.h"
#include "app/gui/PvxControls.h"
#include "app/gui/StatusWindow.h"
#include "app/gui/TabButton.h"
#include "app/gui/TrayIcon.h"
#include "app/gui/UiResources.h"
#include "app/gui/ZoSyncWinClient.h"
#include "client_env_util.h"
#include "gui_test_util.h"
#include "signin_util.h"
#include "status_window_util.h"
#include "sync/services/fs_utils.h"

namespace {

using Sync::Notification;
using statustest::clickTab;
using statustest::label;
using statustest::slide;
using statustest::tick;

using guitest::kGiB;
using guitest::kMiB;

// An engine with settable transfer counts that records what the window and the client ask.
class StatusEngine : public apptest::FakeEngine
{
public:
    // Tests write this and countsValid while holding the base class's mutex, because
    // getTransferCounts reads both under that lock, possibly on a different thread from the test.
    Sync::TransferCounts counts;
    // While this is false getTransferCounts returns false, and the transfer lines of a running
    // engine stay empty.
    bool countsValid = false;
    // Atomic because it is incremented outside the mutex and read by a test without it. The
    // throttling test takes the difference of two readings.
    std::atomic<int> quotaQueries{0};
    std::atomic<bool> throwCounts{false};

    // Appends under the mutex, since the overrides below may be called from a thread other than
    // the one that counts.
    void record(const std::string &call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    // Compares whole strings, so an argument belongs to the match: "setBandwidthCap 0" does not
    // count an entry "setBandwidthCap 1125761".
    int count(const std::string &call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return (int)std::count(calls.begin(), calls.end(), call);
    }
    // Sets the four fields under one lock, so that a reader holding the lock cannot see a new
    // total beside an old usage. A total of 0 selects the unlimited layout, and valid = false
    // makes the engine answer that it has no quota.
    void setQuota(bool valid, std::uint64_t total, std::uint64_t sync, std::uint64_t backup)
    {
        std::lock_guard<std::mutex> lock(mutex);
        quotaValid = valid;
        quota.total = total;
        quota.used = sync;
        quota.otherUsed = backup;
    }

    bool getQuotaInfo(Sync::QuotaInfo &info) override
    {
        ++quotaQueries;
        return FakeEngine::getQuotaInfo(info);
    }
    // Throws before it takes the lock or touches c when throwCounts is set. Otherwise c is filled
    // even if the result is false, so the return value alone tells whether the numbers count.
    bool getTransferCounts(Sync::TransferCounts &c) override
    {
        if (throwCounts)
            throw std::runtime_error("counts are gone");
        std::lock_guard<std::mutex> lock(mutex);
        c = counts;
        return countsValid;
    }
    // The cap becomes part of the recorded text in decimal, which lets tests check the exact value
    // handed over and how often.
    void setBandwidthCap(std::uint32_t cap) override
    {
        record("setBandwidthCap " + std::to_string(cap));
    }
    // This override and the next two record the call and leave the engine's state as it was. A
    // test that needs a paused or running engine has to assign state itself.
    void goIdle(bool) override { record("goIdle"); }
    void authenticate(bool) override { record("authenticate"); }
    void stop() override { record("stop"); }
    std::string getMachineName() override { return "desk-7"; }

    // Guarded by the mutex; tests read it through count().
    std::vector<std::string> calls;
};

// Settles after the click so that work queued by the handler is done before the next expectation
// runs.
void sendClick(wxWindow *control)
{
    signintest::click(control);
    guitest::settle();
}

// The fixture replaces the client's engine, tray, browser, launcher and sign-in wizard with
// recorders. A test usually prepares stored settings, calls makeClient(), adjusts the engine and
// then calls open(); values the page reads while it is being built must be in place before open().
class StatusWindowTest : public ::testing::Test
{
protected:
    // Installs process-wide hooks, most of which capture this fixture. They have to be in place
    // before a client is constructed and must be cleared again in TearDown, or a later test would
    // call into a destroyed object.
    void SetUp() override
    {
        guitest::ensureApp();
        env.reset(new guitest::ClientEnvironment());
        env->ownDataFolders();
        folder = env->base() + "/Sync";
        // Each engine the client asks for is appended, and engine() returns the newest. Keeping a
        // shared pointer here leaves the record readable after the client has let go of its
        // engine.
        ZoSyncWinClient::setEngineFactory([this](bool) {
            engines.push_back(boost::make_shared<StatusEngine>());
            return engines.back();
        });
        ZoSyncWinClient::setTrayIconFactory(
            [](IZoSyncWinClient *) {
                return std::unique_ptr<ITrayIcon>(new statustest::QuietTray);
            });
        // Reports success without starting a browser. Code that holds urlMutex must not trigger an
        // opening on the same thread: std::mutex is not recursive.
        ZoSyncWinClient::setUrlOpener([this](const std::string &url) {
            std::lock_guard<std::mutex> lock(urlMutex);
            urls.push_back(url);
            return true;
        });
        // Collects argument vectors instead of starting programs, so the file manager script and
        // xdg-open do not run during the tests.
        OSUtils::setLauncher([this](const std::vector<std::string> &argv) {
            std::lock_guard<std::mutex> lock(urlMutex);
            launched.push_back(argv);
            return true;
        });
        ZoSyncWinClient::LoginWizardHooks hooks;
        // Returning null means that no wizard window exists. The mode alone is kept, and the
        // unlink test compares it.
        hooks.open = [this](ZoSyncWinClient *, int mode) -> wxWindow * {
            wizardModes.push_back(mode);
            return nullptr;
        };
        ZoSyncWinClient::setLoginWizardHooks(hooks);
    }
    // The order matters: prompts go first, then the client, then the hooks it may still use while
    // shutting down, and last the environment with the folders and settings it works on.
    void TearDown() override
    {
        // Scripts installed by a test capture that test's local variables, which are gone by now.
        // Clearing the answerer first keeps the shutdown from calling them.
        setPromptAnswerer(PromptAnswerer());
        // A test that failed before it built a client leaves this null.
        if (client) {
            client->quit();
            client->Destroy();
        }
        // wxWidgets may put off a window's deletion until the event loop runs, so this gives
        // Destroy() the chance to finish while the hooks are still installed.
        guitest::settle();
        ZoSyncWinClient::setEngineFactory(nullptr);
        ZoSyncWinClient::setTrayIconFactory(nullptr);
        ZoSyncWinClient::setUrlOpener(nullptr);
        ZoSyncWinClient::setLoginWizardHooks(ZoSyncWinClient::LoginWizardHooks());
        OSUtils::setLauncher(nullptr);
        env.reset();
    }

    // A client signed in with a stored account and folder; its engine is the fake.
    void makeClient(int state = Sync::RUNNING)
    {
        // The account must be stored before start(), which signs in with it. That sign-in is the
        // first "authenticate" in the engine's record, and the tests that count sign-ins allow for
        // it.
        env->setUserProtected(u"Username", u"ann@example.com");
        env->setUserProtected(u"Password", u"secret words");
        Sync::mkdir_p(folder);
        // Widens the path character by character, which is right for ASCII paths only.
        env->setUserString(u"Folder", std::u16string(folder.begin(), folder.end()));
        client = new ZoSyncWinClient();
        // A failed ASSERT leaves makeClient() but not the calling test, which goes on with
        // whatever exists.
        ASSERT_TRUE(client->start());
        // Assigned after the start, because the engine does not exist earlier. Setting the field
        // sends no notification; the window learns of the state at its next refresh.
        engine().state = state;
    }
    // Fetches the window from the client and refreshes the member pointer. The result is null if
    // there is no status window, which is why callers wrap the call in ASSERT_TRUE.
    StatusWindow *open()
    {
        client->showStatusWindow();
        guitest::settle();
        window = dynamic_cast<StatusWindow *>(client->statusWindow());
        return window;
    }
    // Needs at least one engine: back() on an empty vector is undefined, so this may not be used
    // before the client has made one.
    StatusEngine &engine() { return *engines.back(); }
    // Posts from another thread through the notification centre, as the engine does.
    void post(Notification::ChangeType type, int code, const std::string &path = std::string())
    {
        Notification n(type, code, std::string());
        n.path = path;
        // The thread borrows n by reference, and the join keeps that valid. It also guarantees
        // that signal() has returned before the event loop is settled and the window's reaction is
        // checked.
        std::thread poster([&] { Sync::NotificationCenter::instance().signal(n); });
        poster.join();
        guitest::settle();
    }
    // Reads the window stored by the last open(). The names are the page's own keys, such as
    // "sync", "total", "middle" or "unlimited backup".
    std::string storage(const std::string &which)
    {
        return label(window->storageLabel(which));
    }
    // Opens the preferences anew for each reading, so it sees what was stored and not what a
    // control shows. The unusual default separates a missing value from a stored 0: a missing one
    // comes back as 12345 and fails a comparison with 0.
    Preferences::DWORD dword(const char16_t *name, Preferences::DWORD missing = 12345)
    {
        Preferences app;
        app.open();
        return app.getDword(name, missing);
    }

    // Released last in TearDown, after the client that reads and writes its folders and settings.
    std::unique_ptr<guitest::ClientEnvironment> env;
    std::string folder;
    // A raw pointer because wxWidgets destroys the object through Destroy(), not through delete.
    ZoSyncWinClient *client = nullptr;
    // Belongs to the client. After the window closes, this pointer is stale until the next open()
    // sets it again.
    StatusWindow *window = nullptr;
    std::vector<boost::shared_ptr<StatusEngine>> engines;
    // Guards urls and launched. wizardModes is filled and read without it.
    std::mutex urlMutex;
    std::vector<std::string> urls;
    std::vector<std::vector<std::string>> launched;
    std::vector<int> wizardModes;
};

// --- the storage area -----------------------------------------------------------------------

struct QuotaCase
{
    // Becomes the last part of the test's name, so it may hold only letters and digits.
    const char *name;
    // What getQuotaInfo returns. False stands for an engine that has no answer yet.
    bool reported;
    // Bytes. A total of 0 means an account without a limit.
    std::uint64_t total, sync, backup;
    bool limited;
    const char *syncText, *backupText;
    // Whether the backup legend is visible in the layout that the case expects, limited or
    // unlimited.
    bool backupShown;
    // Left empty where the totals are hidden; the test does not compare them then.
    const char *totalText, *usedText, *availableText;
    int warningImage;  // 0: hidden
};

// Combines the fixture with the case table, so the same checks run once per row on a fresh client
// and window.
class QuotaLayouts : public StatusWindowTest, public ::testing::WithParamInterface<QuotaCase>
{};

TEST_P(QuotaLayouts, ShowTheEnginesQuota)
{
    const QuotaCase &c = GetParam();
    makeClient();
    // Set before open(), so the page's first refresh already works with these numbers and no
    // notification is needed.
    engine().setQuota(c.reported, c.total, c.sync, c.backup);
    ASSERT_TRUE(open());
    EXPECT_EQ(c.limited, window->limitedLayoutShown());
    if (c.limited) {
        EXPECT_EQ(c.syncText, storage("sync"));
        EXPECT_EQ(c.backupText, storage("backup"));
        EXPECT_EQ(c.backupShown, window->limitedBackupShown());
        // Without a reported quota the limited layout is still the one on show, but its totals are
        // hidden and its bar is disabled.
        EXPECT_EQ(c.reported, window->totalsShown());
        EXPECT_EQ(c.reported, window->quotaBar()->IsEnabled());
        if (c.reported) {
            EXPECT_EQ(c.totalText, storage("total"));
            EXPECT_EQ(c.usedText, storage("used"));
            EXPECT_EQ(c.availableText, storage("available"));
            // The scale's end label repeats the total, here on the bar and not in the legend.
            EXPECT_EQ(c.totalText, storage("end"));
        }
    } else {
        EXPECT_TRUE(window->storageLabel("unlimited sync")->IsShown());
        EXPECT_EQ(c.syncText, storage("unlimited sync"));
        EXPECT_EQ(c.backupText, storage("unlimited backup"));
        EXPECT_EQ(c.backupShown, window->unlimitedBackupShown());
        EXPECT_FALSE(window->totalsShown());
        EXPECT_FALSE(window->quotaBar()->IsShown());
    }
    // The image is compared only while the button is visible; a hidden button may hold whichever
    // image it had.
    EXPECT_EQ(c.warningImage != 0, window->warningButton()->IsShown());
    if (c.warningImage != 0) {
        EXPECT_EQ((unsigned)c.warningImage, window->warningImage());
    }
}

// Used space is sync plus backup. 800 + 90 of 1000 MB is 89 % and shows no warning, 900 + 20 is 92
// % and gives image 2054, 960 is 96 % and gives 2055. With 700 + 400 the sum of 1100 exceeds the
// total, so "used" is held at 1000.0 MB and "available" at 0.0 KB, while the two legends keep
// their true values. The backup legend is hidden when a reported backup is zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotaLayouts,
    ::testing::Values(
        QuotaCase{"LimitedWithBackup", true, 10 * kGiB, kGiB, 512 * kMiB, true, "1.0 GB Used",
                  "512.0 MB Used", true, "10.0 GB", "1.5 GB", "8.5 GB", 0},
        QuotaCase{"LimitedWithoutBackup", true, 10 * kGiB, 2 * kGiB, 0, true, "2.0 GB Used",
                  "0.0 KB Used", false, "10.0 GB", "2.0 GB", "8.0 GB", 0},
        QuotaCase{"UnlimitedWithBackup", true, 0, 3 * kGiB, 5 * kMiB, false, "3.0 GB Used",
                  "5.0 MB Used", true, "", "", "", 0},
        QuotaCase{"UnlimitedWithoutBackup", true, 0, 3 * kGiB, 0, false, "3.0 GB Used",
                  "0.0 KB Used", false, "", "", "", 0},
        QuotaCase{"EightyNinePercentHidesTheWarning", true, 1000 * kMiB, 800 * kMiB, 90 * kMiB,
                  true, "800.0 MB Used", "90.0 MB Used", true, "1000.0 MB", "890.0 MB",
                  "110.0 MB", 0},
        QuotaCase{"NinetyTwoPercentWarns", true, 1000 * kMiB, 900 * kMiB, 20 * kMiB, true,
                  "900.0 MB Used", "20.0 MB Used", true, "1000.0 MB", "920.0 MB", "80.0 MB",
                  2054},
        QuotaCase{"NinetySixPercentWarnsMore", true, 1000 * kMiB, 960 * kMiB, 0, true,
                  "960.0 MB Used", "0.0 KB Used", false, "1000.0 MB", "960.0 MB", "40.0 MB",
                  2055},
        QuotaCase{"UsageAboveTheTotalShowsTheTotalAndNothingAvailable", true, 1000 * kMiB,
                  700 * kMiB, 400 * kMiB, true, "700.0 MB Used", "400.0 MB Used", true,
                  "1000.0 MB", "1000.0 MB", "0.0 KB", 2055},
        QuotaCase{"NeverReportedCalculates", false, 0, 0, 0, true, "Calculating", "Calculating",
                  true, "", "", "", 0}),
    [](const ::testing::TestParamInfo<QuotaCase> &info) { return info.param.name; });

// The client is constructed but not started and no engine is asked for. The window must still
// open, and engine() may not be used in this test.
TEST_F(StatusWindowTest, WithoutAnEngineEverythingCalculatesAndNothingMoves)
{
    client = new ZoSyncWinClient();
    ASSERT_TRUE(open());
    EXPECT_EQ("Calculating", storage("sync"));
    EXPECT_EQ("Calculating", storage("backup"));
    EXPECT_EQ("", label(window->transferLine(true)));
    EXPECT_EQ("", label(window->transferLine(false)));
    EXPECT_FALSE(window->totalsShown());
    EXPECT_FALSE(window->FindWindow(StatusWindow::ID_PAUSE)->IsEnabled());
}

// Follows one window through three states: running with a quota, paused without one, and running
// without one. The kept numbers survive the second state and are dropped in the third.
TEST_F(StatusWindowTest, APausedEngineKeepsTheLastNumbersAndDisablesTheWarning)
{
    makeClient();
    engine().setQuota(true, 1000 * kMiB, 930 * kMiB, 0);
    ASSERT_TRUE(open());
    ASSERT_TRUE(window->warningButton()->IsShown());
    EXPECT_TRUE(window->warningButton()->IsEnabled());

    // Paused, the engine reports no quota any more: the page keeps what it knew.
    engine().state = Sync::IDLE;
    engine().setQuota(false, 0, 0, 0);
    // Code 0 says that the queues are idle, which makes the page refresh at once. The tests use
    // this as a plain "refresh now" without leaving the timer running.
    post(Notification::QUEUE_WORKING, 0);
    EXPECT_EQ("930.0 MB Used", storage("sync"));
    EXPECT_EQ("1000.0 MB", storage("total"));
    EXPECT_TRUE(window->totalsShown());
    EXPECT_TRUE(window->warningButton()->IsShown());
    // The button stays visible while paused, because 930 of 1000 MB is still the last known usage,
    // but it cannot be clicked.
    EXPECT_FALSE(window->warningButton()->IsEnabled());
    EXPECT_EQ("No Activity", label(window->transferLine(true)));
    EXPECT_FALSE(window->transferBar(true)->IsEnabled());

    // Running again without an answer: nothing is known.
    engine().state = Sync::RUNNING;
    post(Notification::QUEUE_WORKING, 0);
    EXPECT_EQ("Calculating", storage("sync"));
    EXPECT_FALSE(window->totalsShown());
    EXPECT_FALSE(window->quotaBar()->IsEnabled());
}

// Differs from the pause above in that no quota was ever seen: there is nothing to keep, so the
// legends fall back to "Calculating" while the transfer lines already say "No Activity".
TEST_F(StatusWindowTest, APausedEngineThatNeverReportedCalculates)
{
    makeClient(Sync::IDLE);
    ASSERT_TRUE(open());
    EXPECT_EQ("Calculating", storage("sync"));
    EXPECT_EQ("Calculating", storage("backup"));
    EXPECT_EQ("No Activity", label(window->transferLine(false)));
}

// Changes the quota under an open window, so controls of the layout that was left must disappear
// as well as the new ones appear.
TEST_F(StatusWindowTest, SwitchingBetweenLimitedAndUnlimitedLayouts)
{
    makeClient();
    engine().setQuota(true, 0, kGiB, 0);
    ASSERT_TRUE(open());
    EXPECT_FALSE(window->limitedLayoutShown());
    EXPECT_FALSE(window->unlimitedBackupShown());

    engine().setQuota(true, 4 * kGiB, kGiB, kGiB);
    post(Notification::QUEUE_WORKING, 0);
    EXPECT_TRUE(window->limitedLayoutShown());
    EXPECT_FALSE(window->storageLabel("unlimited sync")->IsShown());
    EXPECT_TRUE(window->limitedBackupShown());
    // 4 GB in total less 1 GB of sync and 1 GB of backup.
    EXPECT_EQ("2.0 GB", storage("available"));

    engine().setQuota(true, 0, kGiB, 3 * kMiB);
    post(Notification::QUEUE_WORKING, 0);
    EXPECT_FALSE(window->limitedLayoutShown());
    EXPECT_FALSE(window->warningButton()->IsShown());
    EXPECT_TRUE(window->unlimitedBackupShown());
    EXPECT_EQ("3.0 MB Used", storage("unlimited backup"));
}

// With 200 MB used of 3072 MB, about 6.5 %, the bar is zoomed: the middle label reads 512 MB, a
// sixth of the total, yet stands at 61.8 % of the width. With 900 MB, about 29 %, the scale is
// linear again and the middle is half the total, 1.5 GB at 50 %.
TEST_F(StatusWindowTest, TheZoomedScaleMovesTheMiddleLabelToTheGoldenSection)
{
    makeClient();
    engine().setQuota(true, 3 * kGiB, 150 * kMiB, 50 * kMiB);
    ASSERT_TRUE(open());
    ASSERT_TRUE(window->quotaBar()->isZoomed());
    EXPECT_EQ("512.0 MB", storage("middle"));
    EXPECT_EQ("3.0 GB", storage("end"));
    EXPECT_NEAR(0.618034, window->middleRatio(), 1e-6);
    const wxRect bar = window->quotaBar()->GetRect();
    const wxRect middle = window->storageLabel("middle")->GetRect();
    // GetRect() is relative to the parent, so the bar's own left edge is subtracted to get a
    // position along the bar.
    const double centre = middle.x + middle.width / 2.0 - bar.x;
    // The free width is shared in the ratio's proportions: the centre lands near 61.8 %.
    EXPECT_NEAR(0.618 * bar.width, centre, 0.03 * bar.width) << bar.width;
    // The space before the middle label has to be the larger share, as the label stands right of
    // the centre.
    EXPECT_GT(window->scaleProportion(0), window->scaleProportion(1));
    EXPECT_FALSE(signintest::screenshot("status_window_zoomed_quota").empty());

    engine().setQuota(true, 3 * kGiB, 800 * kMiB, 100 * kMiB);
    post(Notification::QUEUE_WORKING, 0);
    EXPECT_FALSE(window->quotaBar()->isZoomed());
    EXPECT_EQ(0.5, window->middleRatio());
    EXPECT_EQ("1.5 GB", storage("middle"));
    const wxRect half = window->storageLabel("middle")->GetRect();
    // Uses the bar's rectangle from the zoomed state, so it also expects that leaving the zoom
    // does not move or resize the bar.
    EXPECT_NEAR(0.5 * bar.width, half.x + half.width / 2.0 - bar.x, 0.03 * bar.width);
}

// --- the storage warning ----------------------------------------------------------------------

TEST_F(StatusWindowTest, TheWarningOpensThePlanPageOnlyForAnAccountWithoutAdministrator)
{
    makeClient();
    // The engine's flag for an account that nobody else administers. It has to be true for the
    // click to lead to the plan page.
    engine().noRootAdmin = true;
    engine().setQuota(true, 1000 * kMiB, 950 * kMiB, 0);
    ASSERT_TRUE(open());
    ASSERT_TRUE(window->warningButton()->IsShown());
    EXPECT_EQ("Low on storage.\nClick the icon to purchase additional storage.",
              std::string(window->warningButton()->GetToolTipText().utf8_str()));
    // The button stands at the legend row's right end, inside the page.
    const wxRect button = window->warningButton()->GetRect();
    EXPECT_LE(button.GetRight(), window->statusPage()->GetSize().x);
    EXPECT_GT(button.x, window->storageLabel("backup")->GetRect().GetRight());
    EXPECT_FALSE(signintest::screenshot("status_window_low_storage").empty());
    sendClick(window->warningButton());
    {
        // The lock sits in its own block because the following clicks may call the opener, which
        // takes the same mutex; holding it across them could block the test for good.
        std::lock_guard<std::mutex> lock(urlMutex);
        ASSERT_EQ(1u, urls.size());
        EXPECT_EQ("https://account.example/signed?dest=/plan&t=1", urls[0]);
    }

    // An account with an administrator, or an engine not signed in, opens nothing.
    engine().noRootAdmin = false;
    sendClick(window->warningButton());
    engine().noRootAdmin = true;
    engine().state = Sync::CONNECTING;
    sendClick(window->warningButton());
    // Checked once after both clicks: still one address means that neither of them opened a page.
    std::lock_guard<std::mutex> lock(urlMutex);
    EXPECT_EQ(1u, urls.size());
}

TEST_F(StatusWindowTest, TheWarningsAddressOpensWithoutAWindowAndOnlyForTheWeb)
{
    // The address may come after the window closed: opening needs no window. The browser is
    // started through an argument vector, and only for http and https addresses.
    ZoSyncWinClient::setUrlOpener(nullptr);
    // Five addresses go in and one comes out. The empty string, the file: and javascript: schemes
    // and the address with blanks and a semicolon are dropped without a launch. The accepted one
    // keeps its "&" unescaped, since no shell reads it.
    StatusWindow::openUrl(std::string());
    StatusWindow::openUrl("https://account.example/x?dest=/plan&sig=abc");
    StatusWindow::openUrl("file:///etc/passwd");
    StatusWindow::openUrl("javascript:alert(1)");
    StatusWindow::openUrl("https://account.example/x; rm -rf ~");
    std::lock_guard<std::mutex> lock(urlMutex);
    EXPECT_EQ((std::vector<std::vector<std::string>>{
                  {"xdg-open", "https://account.example/x?dest=/plan&sig=abc"}}),
              launched);
}

// --- transfers and the update timer -------------------------------------------------------------

struct BarStep
{
    // What the engine reports as still to be transferred, not what is done.
    std::int64_t files, bytes;
    // The expected size of the batch in bytes and the part of it shown as done. A range of 0 means
    // that no batch is running.
    std::uint64_t range, value;
};

// The value is the range less the bytes remaining, and the range grows only when done plus
// remaining exceeds it. In the first list 4 done + 11 remaining gives 15, and 2 remaining then
// gives 15 - 2 = 13.
TEST_F(StatusWindowTest, ProgressBarsShowTheBytesDoneOfTheBatch)
{
    makeClient();
    ASSERT_TRUE(open());
    const std::uint64_t MB = kMiB;
    // A batch of 10 MB; 4 MB done; 5 MB more arrive (11 remaining): the range widens to 15 and
    // the bar stays at 4; the batch ends.
    const std::vector<BarStep> widening = {
        {3, 10 * MB, 10 * MB, 0}, {2, 6 * MB, 10 * MB, 4 * MB}, {3, 11 * MB, 15 * MB, 4 * MB},
        {1, 2 * MB, 15 * MB, 13 * MB}, {0, 0, 0, 0}};
    // The same batch, but only 3 MB more arrive (9 remaining, within the range): it stays 10
    // and the bar steps back to 1 MB.
    const std::vector<BarStep> within = {
        {3, 10 * MB, 10 * MB, 0}, {2, 6 * MB, 10 * MB, 4 * MB}, {3, 9 * MB, 10 * MB, MB},
        {0, 5 * MB, 0, 0}};
    // Both lists run in one window. The first ends with nothing remaining, so the second starts a
    // new batch of 10 MB and must not inherit the range of 15. Its last step has 0 files but 5 MB
    // left: the file count alone ends the batch.
    for (const auto &steps : {widening, within}) {
        for (size_t i = 0; i < steps.size(); ++i) {
            const BarStep &s = steps[i];
            {
                // Released before post(), because the refresh it causes calls getTransferCounts,
                // which locks the same mutex.
                std::lock_guard<std::mutex> lock(engine().mutex);
                engine().countsValid = true;
                engine().counts = Sync::TransferCounts();
                engine().counts.uploadFiles = s.files;
                engine().counts.uploadBytes = s.bytes;
                engine().counts.downloadFiles = s.files;
                engine().counts.downloadBytes = s.bytes;
            }
            post(Notification::UPLOAD_SUCCESS, 1);
            // Uploads and downloads got the same numbers, so one expectation serves both bars.
            for (bool upload : {true, false}) {
                ProgressBar *bar = window->transferBar(upload);
                EXPECT_EQ(s.range, window->transferRange(upload)) << "step " << i;
                // After a batch ends the window's range is 0, but the bar's own range is left
                // unchecked.
                if (s.range != 0) {
                    EXPECT_EQ(s.range, bar->range()) << "step " << i;
                }
                // at() throws if the bar has no segment, which fails the test instead of reading
                // past the end.
                EXPECT_EQ(s.value, bar->segments().at(0).value) << "step " << i;
            }
        }
    }
}

TEST_F(StatusWindowTest, TransferLinesNameTheCurrentFile)
{
    makeClient();
    ASSERT_TRUE(open());
    // A running engine without valid counts leaves the line empty; "No Activity" belongs to the
    // paused state.
    EXPECT_EQ("", label(window->transferLine(true)));
    {
        std::lock_guard<std::mutex> lock(engine().mutex);
        engine().countsValid = true;
        engine().counts.uploadFiles = 2;
        engine().counts.uploadBytes = 3 * kMiB;
    }
    post(Notification::FILE_UPLOAD_STARTED, 0, folder + "/reports/q3-summary.pdf");
    // The first notification tells the window which file is under way. This one, with code 1,
    // follows so that the page refreshes with the counts set above.
    post(Notification::UPLOAD_SUCCESS, 1);
    EXPECT_NE(std::string::npos, label(window->transferLine(true)).find("q3-summary.pdf"))
        << label(window->transferLine(true));
    // The same file must not turn up in the download line.
    EXPECT_EQ(std::string::npos, label(window->transferLine(false)).find("q3-summary.pdf"));
    // Queued work that nobody announced starts the timer too.
    EXPECT_TRUE(window->timerRunning());
}

// Code 1 of QUEUE_WORKING means busy queues and starts the timer, code 0 means idle ones and stops
// it. Log messages serve as evidence, because a second start would not show in timerRunning().
TEST_F(StatusWindowTest, WorkingQueuesStartTheTimerOnceAndIdleQueuesStopItAndRefresh)
{
    makeClient();
    ASSERT_TRUE(open());
    // Created after the window is open, so messages from opening it are not counted.
    apptest::LogRecorder log("zosync:prefui", Ostrel::DEBUG);
    EXPECT_FALSE(window->timerRunning());
    post(Notification::QUEUE_WORKING, 1);
    post(Notification::QUEUE_WORKING, 1);
    EXPECT_TRUE(window->timerRunning());
    EXPECT_EQ(1, log.count(Ostrel::DEBUG, "Starting timer on Network Activity"));
    EXPECT_EQ(1, log.count(Ostrel::DEBUG, "Avoiding repeated timer execution"));

    // The timer refreshes the page by itself.
    engine().setQuota(true, 10 * kGiB, 3 * kGiB, 0);
    // No notification follows the new quota, so a tick of the timer is what brings it to the page.
    // The long limit leaves room for several ticks on a slow machine.
    ASSERT_TRUE(guitest::waitUntil([&] { return storage("sync") == "3.0 GB Used"; },
                                   std::chrono::milliseconds(10000)));

    engine().setQuota(true, 10 * kGiB, 4 * kGiB, 0);
    post(Notification::QUEUE_WORKING, 0);
    EXPECT_FALSE(window->timerRunning());
    EXPECT_EQ(1, log.count(Ostrel::DEBUG, "Stop update timer"));
    // The timer has stopped, so the new value must come from the refresh that goes with the stop.
    EXPECT_EQ("4.0 GB Used", storage("sync"));
}

TEST_F(StatusWindowTest, WhileTheTimerRunsNotificationsAskForTheQuotaAtMostTwiceASecond)
{
    makeClient();
    ASSERT_TRUE(open());
    post(Notification::QUEUE_WORKING, 1);
    ASSERT_TRUE(window->timerRunning());
    // Read after post() has settled, so queries caused by opening the window and starting the
    // timer are left out.
    const int before = engine().quotaQueries;
    const auto start = std::chrono::steady_clock::now();
    // Calls the window directly on this thread and without settling in between. The forty calls
    // come as one burst, much faster than two a second.
    for (int i = 0; i < 40; ++i)
        window->onNotification(Notification(Notification::UPLOAD_SUCCESS, 1, std::string()));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Besides the timer's own ticks (at most one per 1.5 s) one query per half second.
    const int allowed = 1 + int(seconds / 0.5) + 1 + int(seconds / 1.5) + 1;
    // The limit grows with the time measured, so a slow machine does not fail the test. A burst of
    // 0.2 s allows 1 + 0 + 1 + 0 + 1 = 3 queries, far fewer than the forty notifications.
    EXPECT_LE(engine().quotaQueries - before, allowed) << seconds;
}

// An exception in a tick has to end in the log. If it stopped the timer, one failed query would
// freeze the page.
TEST_F(StatusWindowTest, TimerRefreshErrorsAreLoggedAndTheTimerGoesOn)
{
    makeClient();
    ASSERT_TRUE(open());
    apptest::LogRecorder log("zosync:prefui", Ostrel::ERROR);
    // Posted while the counts still work, so the start of the timer itself succeeds.
    post(Notification::QUEUE_WORKING, 1);
    ASSERT_TRUE(window->timerRunning());
    // From now on only the timer asks, and every answer is an exception.
    engine().throwCounts = true;
    ASSERT_TRUE(guitest::waitUntil(
        [&] { return log.contains("Exception updating status window "); },
        std::chrono::milliseconds(10000)));
    // The text of the exception must be in the log, not just the fact that there was one.
    EXPECT_TRUE(log.contains("counts are gone"));
    EXPECT_TRUE(window->timerRunning());
}

// --- what the main client hands the window ---------------------------------------------------

TEST_F(StatusWindowTest, StatusTextAndPauseButtonFollowTheClient)
{
    makeClient(Sync::CONNECTING);
    ASSERT_TRUE(open());
    wxWindow *pause = window->FindWindow(StatusWindow::ID_PAUSE);
    EXPECT_FALSE(pause->IsEnabled());
    // The ampersand marks the keyboard mnemonic and is part of the label's text.
    EXPECT_NE(std::string::npos, label(pause).find("Pa&use"));

    engine().state = Sync::RUNNING;
    window->setStatusText("All files up to date");
    EXPECT_EQ("All files up to date", label(window->statusLine()));
    EXPECT_TRUE(pause->IsEnabled());

    engine().state = Sync::IDLE;
    window->setStatusText("Paused");
    EXPECT_NE(std::string::npos, label(pause).find("Res&ume"));
    EXPECT_TRUE(pause->IsEnabled());
    // With the engine idle the button means Resume, which signs in again.
    sendClick(pause);
    EXPECT_EQ(1, engine().count("authenticate") - 1);  // the first was the start's sign-in

    // The initial sync announces itself; other states leave the line alone.
    engine().state = Sync::INITIAL_SYNC;
    window->onNotification(Notification(Notification::APP_STATE, Sync::INITIAL_SYNC, ""));
    EXPECT_EQ("Syncing...", label(window->statusLine()));
    // The line keeps "Syncing..." although the engine is reported as running. A new text has to
    // come from the client.
    window->onNotification(Notification(Notification::APP_STATE, Sync::RUNNING, ""));
    EXPECT_EQ("Syncing...", label(window->statusLine()));

    // The client's state changes reach the open window as its status text.
    client->onClientStateChanged(Sync::ClientState::ICON_OK, Sync::ClientState::UP_TO_DATE);
    guitest::settle();
    // Compared with the client's own text and not with a literal, so the check is about the two
    // agreeing, whatever the wording.
    EXPECT_EQ(std::string(client->getStatusText().utf8_str()), label(window->statusLine()));
}

TEST_F(StatusWindowTest, APermanentAccountErrorHidesTheWindowWithoutClosingIt)
{
    makeClient();
    ASSERT_TRUE(open());
    EXPECT_TRUE(window->IsShown());
    window->onNotification(Notification(Notification::ACCOUNT_ERROR_PERM, 0, ""));
    EXPECT_FALSE(window->IsShown());
    // The same object is still registered, so the window was hidden and not closed, and showing it
    // later brings back this one.
    EXPECT_EQ(window, client->statusWindow());
    client->showStatusWindow();
    EXPECT_TRUE(window->IsShown());
}

// The client holds at most one status window. Asking again returns it with its current page, and a
// new one is made only after it was closed.
TEST_F(StatusWindowTest, OneWindowAtATimeAndANewOneStartsOnTheStatusPage)
{
    makeClient();
    ASSERT_TRUE(open());
    StatusWindow *first = window;
    EXPECT_EQ(StatusWindow::PAGE_STATUS, first->currentPage());
    clickTab(first->tab(StatusWindow::PAGE_SETTINGS));
    EXPECT_EQ(StatusWindow::PAGE_SETTINGS, first->currentPage());
    EXPECT_TRUE(first->settingsPage()->IsShown());
    EXPECT_FALSE(first->statusPage()->IsShown());
    EXPECT_TRUE(first->tab(StatusWindow::PAGE_SETTINGS)->isSelected());
    EXPECT_FALSE(first->tab(StatusWindow::PAGE_STATUS)->isSelected());
    // The tab of the page already shown changes nothing.
    const wxRect before = first->settingsPage()->GetRect();
    clickTab(first->tab(StatusWindow::PAGE_SETTINGS));
    EXPECT_EQ(StatusWindow::PAGE_SETTINGS, first->currentPage());
    // An equal rectangle shows that the second click did not lay the page out anew.
    EXPECT_EQ(before, first->settingsPage()->GetRect());

    client->showStatusWindow();
    EXPECT_EQ(first, client->statusWindow());

    first->Close();
    guitest::settle();
    // Closing makes the client forget the window. Both first and window are stale from here until
    // open() replaces the latter.
    EXPECT_EQ(nullptr, client->statusWindow());
    ASSERT_TRUE(open());
    EXPECT_EQ(StatusWindow::PAGE_STATUS, window->currentPage());
    EXPECT_TRUE(window->tab(StatusWindow::PAGE_STATUS)->isSelected());
}

TEST_F(StatusWindowTest, TheWindowsFrameAndTexts)
{
    makeClient();
    ASSERT_TRUE(open());
    EXPECT_EQ("Kivo Test - Preferences", std::string(window->GetTitle().utf8_str()));
    // Lower bounds and not equalities: the window may be larger than its nominal size.
    EXPECT_GE(window->GetSize().x, StatusWindow::kWidth);
    EXPECT_GE(window->GetSize().y, StatusWindow::kHeight);
    EXPECT_FALSE(window->HasFlag(wxRESIZE_BORDER));
    EXPECT_FALSE(window->HasFlag(wxMAXIMIZE_BOX));
    EXPECT_EQ(wxColour(255, 255, 255), window->headerPanel()->GetBackgroundColour());
    EXPECT_GE(window->headerPanel()->GetSize().y, 81);
    EXPECT_GE(window->footerPanel()->GetSize().y, 58);
    // Every control of both pages lies inside its page, below the header: nothing is left at
    // the top left, nothing hangs over the edge.
    for (wxPanel *page : {window->statusPage(), window->settingsPage()}) {
        const wxSize size = page->GetSize();
        for (wxWindow *child : page->GetChildren()) {
            // In wxWidgets IsShown() reports the control's own flag and not its parent's, so this
            // skips controls hidden on purpose, such as those of the other storage layout.
            if (!child->IsShown())
                continue;
            const wxRect r = child->GetRect();
            EXPECT_GE(r.x, 0) << child->GetName();
            EXPECT_GE(r.y, 15) << child->GetName() << " " << label(child);
            EXPECT_LE(r.GetRight(), size.x) << child->GetName() << " " << label(child);
            EXPECT_LE(r.GetBottom(), size.y) << child->GetName() << " " << label(child);
        }
        // Brings the other page forward at the end of each pass, so the Settings page has been
        // shown before it is measured. The second pass returns to the Status page.
        clickTab(window->tab(page == window->statusPage() ? StatusWindow::PAGE_SETTINGS
                                                          : StatusWindow::PAGE_STATUS));
    }
}

// The footer: the logo (the mark, then the product name's letters) and the version, which a
// build without a version number calls a development build.
TEST_F(StatusWindowTest, TheFooterShowsTheLogoAndTheVersionOrADevelopmentBuild)
{
    makeClient();
    ASSERT_TRUE(open());
    // The logo is later captured from the screen, so the window is brought to the front first.
    window->Raise();
    guitest::settle();
    pvxStaticText *version = nullptr;
    wxTransparentStaticBitmap *logo = nullptr;
    // Looks the controls up by type and keeps the first of each kind, so the order of the footer's
    // children matters if more are added.
    for (wxWindow *child : window->footerPanel()->GetChildren()) {
        if (!version)
            version = dynamic_cast<pvxStaticText *>(child);
        if (!logo)
            logo = dynamic_cast<wxTransparentStaticBitmap *>(child);
    }
    ASSERT_NE(nullptr, version);
    ASSERT_NE(nullptr, logo);

    const Sync::SoftwareVersion number = OSUtils::getProductVersionFromResource();
    const std::string built = guitest::utf8(fromU16(OSUtils::getVersionText()));
    // One number above zero is enough for a release version; all three at zero mean a build
    // without a number.
    if (number.major > 0 || number.minor > 0 || number.build > 0) {
        EXPECT_EQ("Kivo Test Version " + built, label(version));
    } else {
        // The first seven characters are exactly "(built ", the start of the version text in such
        // a build.
        EXPECT_EQ("(built ", built.substr(0, 7));
        EXPECT_EQ("Kivo Test development build " + built, label(version));
    }

    // The logo as the screen shows it: right of its square mark, a row through the name's letters
    // crosses a dozen strokes (a bar would be one).
    const wxImage shot = guitest::capture(logo);
    ASSERT_GE(shot.GetWidth(), 90);
    // The mark is square, so the picture's height is also the mark's width.
    const int mark = shot.GetHeight();
    // Counts a pixel as ink when its blue exceeds its red by more than 60, which leaves out white
    // and grey.
    const auto blue = [](const wxColour &c) { return c.Blue() - c.Red() > 60; };
    // The search starts two pixels right of the mark, so that the mark's own colour adds no runs.
    // For a picture of 120 by 24 that is the strip from x = 26 to 119.
    EXPECT_GE(guitest::mostRunsOnARow(
                  shot, wxRect(mark + 2, 0, shot.GetWidth() - mark - 2, shot.GetHeight()), blue),
              10);
    EXPECT_FALSE(signintest::screenshot("status_window_footer").empty());
}

// Shows that Return in the text field ends the dialog as OK. The text that was typed is read as
// well, to prove that the keys reached the field.
TEST_F(StatusWindowTest, ReturnInTheRenameDialogPressesOk)
{
    makeClient();
    ASSERT_TRUE(open());
    clickTab(window->tab(StatusWindow::PAGE_SETTINGS));
    int result = 0;
    wxString typed;
    setPromptAnswerer([&](PromptRequest &request) {
        // Prompts of other kinds are answered with Cancel.
        if (request.kind != PromptRequest::Dialog)
            return int(wxCANCEL);
        wxDialog *dialog = request.dialog;
        // Has to be queued before run(), which blocks until the dialog ends. The queued call is
        // then carried out by the dialog's own event loop.
        dialog->CallAfter([dialog] {
            wxTextCtrl *field = nullptr;
            for (wxWindow *child : dialog->GetChildren())
                if (!field)
                    field = dynamic_cast<wxTextCtrl *>(child);
            ASSERT_NE(nullptr, field);
            guitest::typeThenReturn(field, " 2");
        });
        result = request.run();
        // run() has returned, but the dialog object still exists and its field can be read.
        for (wxWindow *child : dialog->GetChildren())
            if (auto *field = dynamic_cast<wxTextCtrl *>(child))
                typed = field->GetValue();
        // Answered as cancelled: the folder itself is not the matter here.
        return int(wxID_CANCEL);
    });
    sendClick(window->FindWindow(StatusWindow::ID_RENAME));
    EXPECT_EQ(wxID_OK, result);
    // The proposed name is the product's; the typed " 2" was added to it.
    EXPECT_EQ("Kivo Test 2", typed);
}

// --- the Settings page ------------------------------------------------------------------------

struct CapCase
{
    // Forms the test's name, so letters and digits only.
    const char *name;
    long stored;  // -1: no value
    // Stands for four things at once: the tick, the enabled slider, the visible rate and the black
    // scale labels.
    bool ticked;
    // Places 1 to 19 stand for a cap; 20 is "no cap".
    int position;
    // The cap divided by 1000 without rounding: 18836 gives "18 Kbps".
    const char *rate;
};

// Runs the start-up checks once per stored value, each with its own client.
class BandwidthStart : public StatusWindowTest, public ::testing::WithParamInterface<CapCase>
{};

TEST_P(BandwidthStart, TheStoredCapSetsTheControls)
{
    const CapCase &c = GetParam();
    // Stored before the client exists, since both the engine's first cap and the page's controls
    // come from it. A negative value stores nothing, which tests the missing entry.
    if (c.stored >= 0) {
        Preferences app;
        app.open();
        app.setDword(u"BandwidthCap", (Preferences::DWORD)c.stored);
    }
    makeClient();
    ASSERT_TRUE(open());
    EXPECT_EQ(c.ticked, window->option(StatusWindow::ID_LIMIT_BANDWIDTH)->GetValue());
    EXPECT_EQ(c.position, window->slider()->GetValue());
    EXPECT_EQ(c.ticked, window->slider()->IsEnabled());
    EXPECT_EQ(c.ticked, window->rateLabel()->IsShown());
    EXPECT_EQ(c.rate, label(window->rateLabel()));
    const wxColour scale = c.ticked ? wxColour(0, 0, 0) : wxColour(192, 192, 192);
    EXPECT_EQ(scale, window->scaleEndLabel(false)->GetForegroundColour());
    EXPECT_EQ(scale, window->scaleEndLabel(true)->GetForegroundColour());
}

// The rate shows the stored cap, not the one the slider's place stands for: 1000000 lands on place
// 9 and reads "1000 Kbps", while dragging to place 9 gives 1125. A cap above the scale stops at
// 19, because 20 would mean "no cap".
INSTANTIATE_TEST_SUITE_P(
    Cases, BandwidthStart,
    ::testing::Values(CapCase{"NoValue", -1, false, 20, "Max"},
                      CapCase{"Lowest", 18836, true, 1, "18 Kbps"},
                      CapCase{"OneMegabit", 1000000, true, 9, "1000 Kbps"},
                      CapCase{"AboveTheMaximum", 9000000, true, 19, "9000 Kbps"},
                      // At or below the minimum: position 0, the slider's lowest place.
                      CapCase{"AtTheMinimum", 5000, true, 1, "5 Kbps"}),
    [](const ::testing::TestParamInfo<CapCase> &info) { return info.param.name; });

// Follows the cap through one session by counting "setBandwidthCap 0": once at the start, again
// when the box is ticked with the slider at the end, and a third time when it is unticked.
TEST_F(StatusWindowTest, TheSliderAndBoxStoreTheCapAndHandItToTheEngine)
{
    makeClient();
    ASSERT_TRUE(open());
    wxCheckBox *box = window->option(StatusWindow::ID_LIMIT_BANDWIDTH);
    // The engine had the stored cap (none) when it was made.
    ASSERT_EQ(1, engine().count("setBandwidthCap 0"));

    // Ticking leaves the slider at "no cap": 0 is stored until the slider moves.
    tick(box, true);
    EXPECT_EQ(0u, dword(u"BandwidthCap"));
    EXPECT_EQ(2, engine().count("setBandwidthCap 0"));
    EXPECT_EQ("Max", label(window->rateLabel()));
    EXPECT_TRUE(window->slider()->IsEnabled());

    // Dragging shows the rate and stores nothing; the reported change stores it.
    slide(window->slider(), 3, wxEVT_SCROLL_THUMBTRACK);
    // A tracking event changes the label alone. Storing on it would write the preference and call
    // the engine for every place the thumb passes.
    EXPECT_EQ("129 Kbps", label(window->rateLabel()));
    EXPECT_EQ(0u, dword(u"BandwidthCap"));
    slide(window->slider(), 9, wxEVT_SCROLL_CHANGED);
    EXPECT_EQ("1125 Kbps", label(window->rateLabel()));
    // The exact value is stored, though the label shows it cut down to thousands.
    EXPECT_EQ(1125761u, dword(u"BandwidthCap"));
    EXPECT_EQ(1, engine().count("setBandwidthCap 1125761"));

    // Unticking stores "no cap" and puts the slider back.
    tick(box, false);
    EXPECT_EQ(0u, dword(u"BandwidthCap"));
    // Back at "no cap", so ticking the box again starts from 20 and not from the last rate.
    EXPECT_EQ(20, window->slider()->GetValue());
    EXPECT_FALSE(window->slider()->IsEnabled());
    EXPECT_FALSE(window->rateLabel()->IsShown());
    EXPECT_EQ(3, engine().count("setBandwidthCap 0"));
}

TEST_F(StatusWindowTest, OptionsWriteTheirValues)
{
    makeClient();
    ASSERT_TRUE(open());
    // Holds the answers in the order in which they will be needed and records what was asked.
    // drained() at the end shows that no expected prompt was missed.
    signintest::PromptScript prompts;
    EXPECT_TRUE(window->option(StatusWindow::ID_NOTIFICATIONS)->GetValue());
    EXPECT_FALSE(window->option(StatusWindow::ID_BADGES)->GetValue());
    EXPECT_FALSE(window->option(StatusWindow::ID_START_AT_LOGIN)->GetValue());

    tick(window->option(StatusWindow::ID_NOTIFICATIONS), false);
    // The stored 0 matters: dword() would return 12345 if unticking had merely removed the value.
    EXPECT_EQ(0u, dword(u"EnableNotifications"));
    EXPECT_FALSE(client->notificationsEnabled());
    tick(window->option(StatusWindow::ID_NOTIFICATIONS), true);
    EXPECT_EQ(1u, dword(u"EnableNotifications"));
    EXPECT_TRUE(client->notificationsEnabled());

    // Every switch of the badges asks the file managers about the whole folder again, so that
    // open windows show the change.
    std::vector<std::pair<std::string, bool>> refreshed;
    // The handler captures a local variable, so it is taken out again before the test ends.
    setBadgeRefreshHandler([&](const std::string &path, bool recursive) {
        refreshed.emplace_back(path, recursive);
    });
    // Badges on: stored, and the file manager's restart is offered; "Restart" quits it and opens
    // it again, so that it loads the extension and the user still has one.
    prompts.then([](PromptRequest &r) {
        // The message box carries its own button labels, 1368 for Yes and 1369 for Cancel, so the
        // expectations look at those identifiers.
        auto *box = dynamic_cast<pvxMessageBoxDialog *>(r.dialog);
        EXPECT_NE(nullptr, box);
        if (box) {
            EXPECT_EQ(1368, box->yesLabelId);
            EXPECT_EQ(1369, box->cancelLabelId);
            EXPECT_TRUE(box->message().StartsWith("For the changes to take effect"));
        }
        return wxYES;
    });
    tick(window->option(StatusWindow::ID_BADGES), true);
    EXPECT_EQ(1u, dword(u"ShellStatusBadges"));
    {
        // Scoped so that the lock is free again before the next tick, which could reach the
        // launcher.
        std::lock_guard<std::mutex> lock(urlMutex);
        ASSERT_EQ(1u, launched.size());
        EXPECT_EQ((std::vector<std::string>{"/bin/sh", "-c", OSUtils::kRestartFileManagerScript}),
                  launched[0]);
    }
    // Off: stored, and nothing is asked.
    tick(window->option(StatusWindow::ID_BADGES), false);
    EXPECT_EQ(0u, dword(u"ShellStatusBadges"));
    // The count still stands at the one prompt from switching on.
    EXPECT_EQ(1u, prompts.asked().size());
    // "Don't Restart" leaves the file manager alone.
    prompts.reply(wxCANCEL);
    tick(window->option(StatusWindow::ID_BADGES), true);
    EXPECT_EQ(1u, launched.size());
    setBadgeRefreshHandler(BadgeRefreshHandler());
    // On, off and on again make three requests, each for the whole folder and recursive. Declining
    // the restart does not suppress the last of them.
    const std::vector<std::pair<std::string, bool>> wholeFolder(3, {folder, true});
    EXPECT_EQ(wholeFolder, refreshed);

    // Start at login writes and removes the autostart entry.
    const std::string entry = OSUtils::getStartupShortcutPath();
    ASSERT_FALSE(entry.empty());
    tick(window->option(StatusWindow::ID_START_AT_LOGIN), true);
    struct stat st;
    // stat() returns 0 when the entry exists and a nonzero value once it has been removed.
    EXPECT_EQ(0, ::stat(entry.c_str(), &st)) << entry;
    tick(window->option(StatusWindow::ID_START_AT_LOGIN), false);
    EXPECT_NE(0, ::stat(entry.c_str(), &st));
    EXPECT_TRUE(prompts.drained());
}

// Values that differ from the defaults, so a page that ignored the stored settings would fail on
// each box.
TEST_F(StatusWindowTest, StoredOptionsAreShownWhenThePageIsBuilt)
{
    Preferences app;
    app.open();
    app.setDword(u"EnableNotifications", 0);
    app.setDword(u"ShellStatusBadges", 1);
    makeClient();
    // The start-at-login box reflects the autostart entry itself, so the entry is created here
    // instead of storing a preference.
    ASSERT_TRUE(OSUtils::createShortcut());
    ASSERT_TRUE(open());
    EXPECT_FALSE(window->option(StatusWindow::ID_NOTIFICATIONS)->GetValue());
    EXPECT_TRUE(window->option(StatusWindow::ID_BADGES)->GetValue());
    EXPECT_TRUE(window->option(StatusWindow::ID_START_AT_LOGIN)->GetValue());
}

// Answers the password prompt with a password (empty: Cancel), optionally ticking "Remember".
signintest::PromptScript::Answer typePassword(const wxString &password, bool remember = false)
{
    // Captures by value, because the answer runs long after this function has returned.
    return [password, remember](PromptRequest &request) {
        wxDialog *dialog = request.dialog;
        EXPECT_NE(nullptr, dynamic_cast<LocalAuthenticateDialog *>(dialog));
        // A prompt without a dialog cannot be filled in; it is cancelled so that the test fails on
        // the expectation above and not on a null pointer.
        if (!dialog)
            return int(wxCANCEL);
        // Queued before run() for the same reason as in the rename test: run() returns only when
        // the dialog has been closed by these clicks.
        dialog->CallAfter([dialog, password, remember] {
            if (password.empty()) {
                signintest::click(dialog, LocalAuthenticateDialog::ID_CANCEL);
                return;
            }
            static_cast<wxTextCtrl *>(dialog->FindWindow(LocalAuthenticateDialog::ID_PASSWORD))
                ->SetValue(password);
            // The box may be absent from the dialog, in which case the wish to remember is dropped
            // without an error.
            if (remember) {
                if (auto *box = static_cast<wxCheckBox *>(
                        dialog->FindWindow(LocalAuthenticateDialog::ID_REMEMBER)))
                    box->SetValue(true);
            }
            signintest::click(dialog, LocalAuthenticateDialog::ID_OK);
        });
        // Hands on the dialog's real result, so the code under test sees the outcome of the
        // password check and not an invented answer.
        return request.run();
    };
}

TEST_F(StatusWindowTest, ThePasswordOptionAsksOnceBeforeSwitchingThePromptOff)
{
    makeClient();
    // "don't" is the value that keeps the prompt on, and the box appears ticked for it. It has to
    // be written before open(), when the box is set up.
    env->setUserProtected(u"EnableAutoLogin", u"don't");
    ASSERT_TRUE(open());
    wxCheckBox *box = window->option(StatusWindow::ID_PASSWORD);
    ASSERT_NE(nullptr, box);
    EXPECT_TRUE(box->GetValue());
    signintest::PromptScript prompts;

    // A cancelled prompt puts the tick back and stores nothing.
    prompts.then(typePassword(wxString()));
    tick(box, false);
    EXPECT_TRUE(box->GetValue());
    EXPECT_EQ(u"don't", env->userProtected(u"EnableAutoLogin"));
    // Confirmation belongs to the window and is given by a correct password; a cancelled prompt
    // must not leave it set.
    EXPECT_FALSE(window->passwordConfirmed());

    // The right password switches the prompt off.
    prompts.then(typePassword("secret words"));
    tick(box, false);
    EXPECT_FALSE(box->GetValue());
    EXPECT_EQ(std::u16string(SecurityOperationProtector::kAutoLoginMarker),
              env->userProtected(u"EnableAutoLogin"));

    // Ticking stores "don't"; unticking again in this window asks no more.
    tick(box, true);
    EXPECT_EQ(u"don't", env->userProtected(u"EnableAutoLogin"));
    tick(box, false);
    EXPECT_EQ(std::u16string(SecurityOperationProtector::kAutoLoginMarker),
              env->userProtected(u"EnableAutoLogin"));
    // The box was unticked three times but two prompts appeared: the cancelled one and the one
    // answered correctly.
    EXPECT_EQ(2u, prompts.asked().size());
    EXPECT_TRUE(prompts.drained());
}

// Feeds the results to the window directly, without a dialog, so that those which are hard to
// provoke are covered too. Anything but Granted must leave both the stored value and the
// confirmation alone.
TEST_F(StatusWindowTest, OnlyAGrantedPasswordCheckSwitchesThePromptOff)
{
    typedef SecurityOperationProtector S;
    struct Case
    {
        S::PermissionCheckResult result;
        bool granted;
    } cases[] = {{S::Granted, true},
                 {S::Denied, false},
                 {S::AlreadyShowing, false},
                 {S::NoEngine, false},
                 {S::Pending, false}};
    makeClient();
    for (const Case &c : cases) {
        // Written anew for each case, because the granted one replaces it with the marker.
        env->setUserProtected(u"EnableAutoLogin", u"don't");
        ASSERT_TRUE(open());
        window->onPasswordCheckResult(c.result);
        EXPECT_EQ(c.granted ? std::u16string(S::kAutoLoginMarker) : std::u16string(u"don't"),
                  env->userProtected(u"EnableAutoLogin"))
            << c.result;
        EXPECT_EQ(c.granted, window->passwordConfirmed()) << c.result;
        // A new window for each case is needed, since a confirmation lasts as long as its window
        // and would carry over to the next result.
        window->Close(true);
        guitest::settle();
        window = nullptr;
    }
}

TEST_F(StatusWindowTest, ARememberedPasswordAtViewAccountUnticksTheOption)
{
    makeClient();
    env->setUserProtected(u"EnableAutoLogin", u"don't");
    ASSERT_TRUE(open());
    ASSERT_TRUE(window->option(StatusWindow::ID_PASSWORD)->GetValue());
    signintest::PromptScript prompts;
    // The password prompt here guards the account page. Ticking "Remember" in it changes the same
    // stored value as the option on the Settings page.
    prompts.then(typePassword("secret words", true));
    sendClick(window->FindWindow(StatusWindow::ID_VIEW_ACCOUNT));
    // The account page opened, and the prompt stored the marker: the option shows it.
    {
        std::lock_guard<std::mutex> lock(urlMutex);
        EXPECT_EQ((std::vector<std::string>{"https://account.example/signed?dest=/account&t=1"}),
                  urls);
    }
    // The page was built with the tick, so the window must have updated the box after the prompt;
    // otherwise it would contradict the stored value.
    EXPECT_FALSE(window->option(StatusWindow::ID_PASSWORD)->GetValue());
    EXPECT_TRUE(prompts.drained());
}

TEST_F(StatusWindowTest, ANetworkCredentialAccountHasNoPasswordOption)
{
    // Stored before the client starts. A subdomain marks the account as one that signs in with
    // network credentials.
    env->setUserString(u"Subdomain", u"corp");
    makeClient();
    ASSERT_TRUE(open());
    EXPECT_EQ(nullptr, window->option(StatusWindow::ID_PASSWORD));
    EXPECT_EQ(nullptr, window->FindWindow(StatusWindow::ID_PASSWORD));
    // There is no box to update, so the call has to cope with its absence. The check is simply
    // that it returns.
    window->refreshPasswordOption();
}

// The engine's "stop" serves as the sign that unlinking began: none after No, one after Yes.
TEST_F(StatusWindowTest, UnlinkAsksAndForgetsTheAccountOnlyOnYes)
{
    makeClient();
    ASSERT_TRUE(open());
    signintest::PromptScript prompts;
    prompts.reply(wxNO);
    sendClick(window->FindWindow(StatusWindow::ID_UNLINK));
    EXPECT_EQ(0, engine().count("stop"));
    EXPECT_EQ(u"ann@example.com", env->userProtected(u"Username"));
    ASSERT_EQ(1u, prompts.asked().size());
    EXPECT_EQ("After unlinking, this computer will no longer sync with Kivo Co. Are you sure you "
              "want to unlink this computer?",
              std::string(prompts.asked()[0].text.utf8_str()));

    prompts.reply(wxYES);
    sendClick(window->FindWindow(StatusWindow::ID_UNLINK));
    // The engine is still readable, because the fixture's list holds a reference of its own.
    EXPECT_EQ(1, engine().count("stop"));
    EXPECT_EQ(u"", env->userProtected(u"Username"));
    // Unlinking closed the status window, so the window pointer must not be used after this.
    EXPECT_EQ(nullptr, client->statusWindow());
    // One wizard was requested, with mode 3.
    EXPECT_EQ((std::vector<int>{3}), wizardModes);
}

TEST_F(StatusWindowTest, MovingKeepsTheFolderNameAndPausesTheEngineMeanwhile)
{
    makeClient();
    // A stored path with a trailing separator proposes the same name in the chosen place.
    env->setUserString(u"Folder", std::u16string(folder.begin(), folder.end()) + u"/");
    const std::string data = env->base() + "/Data";
    Sync::mkdir_p(data);
    {
        // The temporary stream is destroyed at the end of the statement, which writes and closes
        // the file before the folder is moved.
        std::ofstream(folder + "/kept.txt") << "kept";
    }
    ASSERT_TRUE(open());
    signintest::PromptScript prompts;
    // Two prompts in order: the directory chooser, answered with the new parent folder, and the
    // confirmation.
    prompts.choose(wxString::FromUTF8(data)).reply(wxOK);
    sendClick(window->FindWindow(StatusWindow::ID_MOVE));
    ASSERT_EQ(2u, prompts.asked().size());
    // The chooser starts in the folder that contains the present one. The trailing separator must
    // be removed for that, or the parent would come out as the sync folder itself.
    EXPECT_EQ(wxString::FromUTF8(env->base()), prompts.asked()[0].path);
    EXPECT_NE(wxNOT_FOUND, prompts.asked()[1].text.Find(wxString::FromUTF8(data + "/Sync")));
    const std::string moved = data + "/Sync";
    EXPECT_EQ(std::u16string(moved.begin(), moved.end()), env->userString(u"Folder"));
    // Opening the file at its new place proves that the contents were moved and not just the
    // setting changed.
    std::ifstream kept(moved + "/kept.txt");
    EXPECT_TRUE(kept.good());
    EXPECT_EQ(wxString::FromUTF8(moved), window->pathLabel()->GetLabel());
    // The fake stays in the running state throughout, so the pause and the resume show up as calls
    // and not as a change of state.
    EXPECT_EQ(1, engine().count("goIdle"));
    EXPECT_EQ(2, engine().count("authenticate"));  // the start's sign-in and the resume

    // A cancelled choice changes nothing.
    prompts.choose(wxString());
    sendClick(window->FindWindow(StatusWindow::ID_MOVE));
    // Cancelling the chooser has to come before the engine is paused, so the count remains at one.
    EXPECT_EQ(1, engine().count("goIdle"));
    EXPECT_TRUE(prompts.drained());
}

TEST_F(StatusWindowTest, RenamingOffersTheAppNameAndRefusesInvalidNames)
{
    makeClient();
    ASSERT_TRUE(open());
    signintest::PromptScript prompts;
    // Builds an answer that fills in the field and returns the given result without running the
    // dialog. It also checks that the field proposes the product's name and not the folder's
    // current name, "Sync".
    auto name = [](const wxString &text, int result) {
        return [text, result](PromptRequest &r) {
            wxTextCtrl *field = dynamic_cast<wxTextCtrl *>(r.dialog->FindWindow(2052));
            EXPECT_NE(nullptr, field);
            if (!field)
                return int(wxID_CANCEL);
            EXPECT_EQ("Kivo Test", std::string(field->GetValue().utf8_str()));
            EXPECT_EQ("Change Folder Name", std::string(r.dialog->GetTitle().utf8_str()));
            field->SetValue(text);
            return result;
        };
    };
    for (const char *bad : {"", "with:colon", "trailing.", "trailing ", "a\\b", "CON"}) {
        // A refused name takes two answers, one for the dialog and one for the error message that
        // follows. With fewer, the answers of the next pass would be used up too early.
        prompts.then(name(wxString::FromUTF8(bad), wxID_OK)).reply(wxOK);
        sendClick(window->FindWindow(StatusWindow::ID_RENAME));
        ASSERT_FALSE(prompts.asked().empty());
        EXPECT_EQ("The directory name is invalid.",
                  std::string(prompts.asked().back().text.utf8_str()))
            << bad;
    }
    prompts.then(name("Elsewhere", wxID_CANCEL));
    sendClick(window->FindWindow(StatusWindow::ID_RENAME));
    // Covers the refused names and the cancelled dialog together: none of them may pause the
    // engine.
    EXPECT_EQ(0, engine().count("goIdle"));
    EXPECT_EQ(std::u16string(folder.begin(), folder.end()), env->userString(u"Folder"));

    prompts.then(name("Work Files", wxID_OK)).reply(wxOK);
    sendClick(window->FindWindow(StatusWindow::ID_RENAME));
    // Renaming keeps the parent folder and replaces the last part of the path.
    const std::string renamed = env->base() + "/Work Files";
    EXPECT_EQ(std::u16string(renamed.begin(), renamed.end()), env->userString(u"Folder"));
    struct stat st;
    EXPECT_EQ(0, ::stat(renamed.c_str(), &st));
    EXPECT_EQ(wxString::FromUTF8(renamed), window->pathLabel()->GetLabel());
    EXPECT_EQ(1, engine().count("goIdle"));
    EXPECT_TRUE(prompts.drained());
}

TEST_F(StatusWindowTest, ALongFolderPathIsCutToItsPlaceBesideTheButtons)
{
    makeClient();
    // Two long parts make the path wider than its place, while each stays below the usual 255-byte
    // limit for a file name.
    const std::string deep = folder + "/" + std::string(60, 'a') + "/" + std::string(60, 'b');
    Sync::mkdir_p(deep);
    env->setUserString(u"Folder", std::u16string(deep.begin(), deep.end()));
    ASSERT_TRUE(open());
    clickTab(window->tab(StatusWindow::PAGE_SETTINGS));
    const wxString shown = window->pathLabel()->GetLabel();
    EXPECT_TRUE(shown.EndsWith("...")) << shown;
    // The path is cut at its end: without the three dots, the text shown is the beginning of the
    // full path.
    EXPECT_TRUE(wxString::FromUTF8(deep).StartsWith(shown.Left(shown.length() - 3)));
    EXPECT_LE(window->pathLabel()->GetSize().x, window->pathWidth());
    // The label ends before the "Move" button starts.
    EXPECT_LT(window->pathLabel()->GetRect().GetRight(),
              window->FindWindow(StatusWindow::ID_MOVE)->GetRect().x);
}

// The dialog's result decides. wxID_OK leaves the connection alone, and wxID_RESET makes the
// window pause the engine and sign in again so that the new proxy is used.
TEST_F(StatusWindowTest, SavedProxySettingsMakeARunningEngineReconnect)
{
    makeClient();
    ASSERT_TRUE(open());
    signintest::PromptScript prompts;
    prompts.then([](PromptRequest &) { return int(wxID_OK); });
    sendClick(window->FindWindow(StatusWindow::ID_PROXY));
    EXPECT_EQ(0, engine().count("goIdle"));
    prompts.then([](PromptRequest &r) {
        EXPECT_NE(nullptr, dynamic_cast<ProxyDialog *>(r.dialog));
        return int(wxID_RESET);
    });
    sendClick(window->FindWindow(StatusWindow::ID_PROXY));
    EXPECT_EQ(1, engine().count("goIdle"));
    // The sign-in at the start and the one after the reconnect.
    EXPECT_EQ(2, engine().count("authenticate"));
    // Paused, the new settings wait for the resume.
    engine().state = Sync::IDLE;
    prompts.then([](PromptRequest &) { return int(wxID_RESET); });
    sendClick(window->FindWindow(StatusWindow::ID_PROXY));
    EXPECT_EQ(1, engine().count("goIdle"));
}

TEST_F(StatusWindowTest, OpenFolderShowsTheSyncFolder)
{
    makeClient();
    ASSERT_TRUE(open());
    TabButton *openFolder = nullptr;
    // The button is found by the value it carries, among the header's children that are
    // TabButtons.
    for (wxWindow *child : window->headerPanel()->GetChildren()) {
        TabButton *tab = dynamic_cast<TabButton *>(child);
        if (tab && tab->value() == StatusWindow::ID_OPEN_FOLDER)
            openFolder = tab;
    }
    clickTab(openFolder);
    std::lock_guard<std::mutex> lock(urlMutex);
    ASSERT_EQ(1u, launched.size());
    // The folder is passed to the launcher as a file URL. This does not go through openUrl(),
    // which accepts web addresses alone.
    EXPECT_EQ((std::vector<std::string>{"xdg-open", OSUtils::fileUrl(folder)}), launched[0]);
}

}  // namespace
