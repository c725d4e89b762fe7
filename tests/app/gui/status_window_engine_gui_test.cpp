// The status window of the real main client over a real engine that syncs a folder against the
// stand-in: the Status page shows the stand-in's quota and a running upload; the bandwidth slider
// stores the cap, and the upload then crosses the wire at that pace as the stand-in measures it,
// and at full speed again once the box is unticked; moving and renaming the sync folder pause
// the engine, which then syncs from the new place; unlinking stops it and forgets the account.
// Screenshots of both pages are kept under build/tests/app/gui/screenshots.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/slider.h>
#include <wx/textctrl.h>

#include "app/core/bandwidth.h"
#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "app/gui/FancyGauge.h"
#include "app/gui/Prompt.h"
#include "app/gui/PvxControls.h"
#include "app/gui/StatusWindow.h"
#include "app/gui/TabButton.h"
#include "app/gui/TrayIcon.h"
#include "app/gui/ZoSyncWinClient.h"
#include "client_env_util.h"
#include "gui_test_util.h"
#include "signin_util.h"
#include "status_window_util.h"
#include "sync/core/engine_fixture.h"

namespace {

using enginetest::Recorder;
using Sync::Notification;
using Clock = std::chrono::steady_clock;
using statustest::clickTab;
using statustest::label;
using statustest::slide;
using statustest::tick;

using guitest::kMiB;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class StatusOverEngine : public enginetest::EngineTest
{
protected:
    StatusOverEngine()
        : EngineTest({"zosync:engine", "zosync:auth", "zosync:sync", "zosync:file_queue",
                      "zosync:prefui", "zosync:main"})
    {
        guitest::ensureApp();
        side.setting("zosync.remotescandelay", "0");
        folder = (dir / "folder").string();
        ZoSyncWinClient::setEngineFactory(nullptr);
        ZoSyncWinClient::setTrayIconFactory(
            [](IZoSyncWinClient *) {
                return std::unique_ptr<ITrayIcon>(new statustest::QuietTray);
            });
        ZoSyncWinClient::LoginWizardHooks hooks;
        hooks.open = [this](ZoSyncWinClient *, int mode) -> wxWindow * {
            wizardModes.push_back(mode);
            return nullptr;
        };
        ZoSyncWinClient::setLoginWizardHooks(hooks);
    }
    ~StatusOverEngine() override
    {
        if (client) {
            client->quit();
            client->Destroy();
        }
        guitest::settle();
        ZoSyncWinClient::setTrayIconFactory(nullptr);
        ZoSyncWinClient::setLoginWizardHooks(ZoSyncWinClient::LoginWizardHooks());
    }

    // The account in the client's settings, the machine at the service with a quota of 2 GiB
    // (in KiB, as the service counts it) of which 50 MiB are used by backups; then the client
    // starts the engine, and the test waits until it syncs.
    void startClient()
    {
        env.setUserProtected(u"Username", u"Ada@Example.com");
        env.setUserProtected(u"Password", u"correct horse battery");
        env.setUserString(u"Folder", std::u16string(folder.begin(), folder.end()));
        account(true);
        side.control("POST", "account/machine",
                     R"({"machineid": ")" + MachineIdentity(true).machineHash() +
                         R"(", "quota": 2097152, "used": 52428800, "encryption": 0})");
        client = new ZoSyncWinClient();
        ASSERT_TRUE(client->start());
        ASSERT_TRUE(guitest::waitUntil(
            [&] { return recorder.count(Notification::APP_STATE, Sync::RUNNING) > 0; },
            std::chrono::milliseconds(60000)))
            << side.logText();
    }
    StatusWindow *open()
    {
        client->showStatusWindow();
        guitest::settle();
        window = dynamic_cast<StatusWindow *>(client->statusWindow());
        return window;
    }
    void writeFile(const std::string &path, size_t size, unsigned seed)
    {
        std::mt19937 random(seed);
        std::string bytes(size, '\0');
        for (char &c : bytes)
            c = (char)(random() & 0xff);
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The bytes the stand-in has of the one open upload (held or arriving) and its length; false
    // when none is open.
    bool openUpload(std::uint64_t &bytes, std::uint64_t &length)
    {
        nlohmann::json uploads = nlohmann::json::parse(side.control("GET", "uploads"));
        for (auto &entry : uploads.items()) {
            const std::uint64_t held = entry.value()["held"].get<std::uint64_t>();
            const std::uint64_t receiving = entry.value()["receiving"].get<std::uint64_t>();
            bytes = std::max(held, receiving);
            length = entry.value()["length"].get<std::uint64_t>();
            return true;
        }
        return false;
    }
    bool uploaded(int times)
    {
        return guitest::waitUntil(
            [&] { return recorder.count(Notification::UPLOAD_SUCCESS, 1) >= times; },
            std::chrono::milliseconds(60000));
    }

    guitest::ClientEnvironment env;
    Recorder recorder;
    signintest::PromptScript prompts;
    std::string folder;
    ZoSyncWinClient *client = nullptr;
    StatusWindow *window = nullptr;
    std::vector<int> wizardModes;
};

TEST_F(StatusOverEngine, ShowsTheQuotaAndAnUploadThatKeepsToTheStoredCap)
{
    writeFile(folder + "/first.bin", 64 * 1024, 1);
    startClient();
    ASSERT_TRUE(uploaded(1)) << side.logText();
    ASSERT_TRUE(open());

    // The stand-in's quota: 2 GiB in all, 50 MiB of it backups; the rest counts what this
    // device uploaded.
    ASSERT_TRUE(guitest::waitUntil([&] { return label(window->storageLabel("total")) == "2.0 GB"; },
                                   std::chrono::milliseconds(20000)))
        << label(window->storageLabel("total"));
    EXPECT_TRUE(window->limitedLayoutShown());
    EXPECT_TRUE(window->totalsShown());
    EXPECT_EQ("50.0 MB Used", label(window->storageLabel("backup")));
    EXPECT_NE("Calculating", label(window->storageLabel("sync")));
    EXPECT_EQ("1.0 GB", label(window->storageLabel("middle")));
    EXPECT_FALSE(window->warningButton()->IsShown());
    EXPECT_TRUE(window->FindWindow(StatusWindow::ID_PAUSE)->IsEnabled());
    EXPECT_EQ(std::string(client->getStatusText().utf8_str()), label(window->statusLine()));

    // The slider's tenth place stores its rate, and the engine has it.
    clickTab(window->tab(StatusWindow::PAGE_SETTINGS));
    tick(window->option(StatusWindow::ID_LIMIT_BANDWIDTH), true);
    slide(window->slider(), 10, wxEVT_SCROLL_CHANGED);
    const std::uint32_t cap = bandwidthFromSliderPosition(10);
    ASSERT_EQ(1388656u, cap);
    {
        Preferences app;
        app.open();
        EXPECT_EQ(cap, app.getDword(u"BandwidthCap", 0));
    }
    EXPECT_EQ(cap, client->syncEngine()->getBandwidthCap());
    EXPECT_EQ("1388 Kbps", label(window->rateLabel()));
    EXPECT_FALSE(signintest::screenshot("status_window_settings").empty());

    // A file of 3 MiB would take some 18 s at the cap. The stand-in takes a body in pieces of
    // 1 MiB, so its count moves at their ends: the pace is the time between two of them.
    clickTab(window->tab(StatusWindow::PAGE_STATUS));
    writeFile(folder + "/big.bin", 3 * kMiB, 2);
    std::uint64_t first = 0, last = 0, length = 0;
    ASSERT_TRUE(guitest::waitUntil([&] { return openUpload(first, length) && first >= kMiB; },
                                   std::chrono::milliseconds(60000)))
        << side.logText();
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(guitest::waitUntil([&] { return openUpload(last, length) && last > first; },
                                   std::chrono::milliseconds(60000)))
        << "the upload stalled or ended";
    const double cappedRate = (last - first) * 8.0 / secondsSince(start);
    EXPECT_LT(cappedRate, 2.0 * cap) << cappedRate << " bits/s for a cap of " << cap;
    ASSERT_LT(last, length) << "the capped upload ended early";

    // Meanwhile the page shows the running upload.
    EXPECT_NE(std::string::npos, label(window->transferLine(true)).find("big.bin"))
        << label(window->transferLine(true));
    EXPECT_GT(window->transferRange(true), 0u);
    EXPECT_TRUE(window->timerRunning());
    EXPECT_TRUE(window->transferBar(true)->IsEnabled());
    EXPECT_FALSE(signintest::screenshot("status_window_status").empty());

    // Unticked, the cap goes, and the rest crosses at full speed.
    clickTab(window->tab(StatusWindow::PAGE_SETTINGS));
    std::uint64_t atUntick = 0;
    ASSERT_TRUE(openUpload(atUntick, length));
    const Clock::time_point freed = Clock::now();
    tick(window->option(StatusWindow::ID_LIMIT_BANDWIDTH), false);
    EXPECT_EQ(0u, client->syncEngine()->getBandwidthCap());
    ASSERT_TRUE(uploaded(2)) << side.logText();
    const double freeRate = (length - atUntick) * 8.0 / secondsSince(freed);
    std::printf("cap %u bit/s: capped %.0f bit/s (%.2f of the cap), uncapped %.0f bit/s (%.1f x)\n",
                cap, cappedRate, cappedRate / cap, freeRate, freeRate / cap);
    EXPECT_GT(freeRate, 4.0 * cap) << freeRate << " bits/s after the cap was lifted";
    {
        Preferences app;
        app.open();
        EXPECT_EQ(0u, app.getDword(u"BandwidthCap", 12345));
    }

    // The queues went idle: the timer stops and the lines empty.
    clickTab(window->tab(StatusWindow::PAGE_STATUS));
    EXPECT_TRUE(guitest::waitUntil([&] { return !window->timerRunning(); },
                                   std::chrono::milliseconds(20000)));
    EXPECT_EQ(std::string::npos, label(window->transferLine(true)).find("big.bin"));
    EXPECT_EQ("[]", side.standIn().refused());
}

TEST_F(StatusOverEngine, SettingsReachTheirSeamsAndTheEngineFollowsTheFolder)
{
    startClient();
    ASSERT_TRUE(open());
    clickTab(window->tab(StatusWindow::PAGE_SETTINGS));
    EXPECT_EQ(wxString::FromUTF8(folder), window->pathLabel()->GetLabel());

    // The options write their values.
    tick(window->option(StatusWindow::ID_NOTIFICATIONS), false);
    prompts.reply(wxCANCEL);  // badges on: the file manager's restart is offered, and declined
    tick(window->option(StatusWindow::ID_BADGES), true);
    tick(window->option(StatusWindow::ID_START_AT_LOGIN), true);
    {
        Preferences app;
        app.open();
        EXPECT_EQ(0u, app.getDword(u"EnableNotifications", 12345));
        EXPECT_EQ(1u, app.getDword(u"ShellStatusBadges", 12345));
    }
    EXPECT_TRUE(OSUtils::hasStartupShortcut());
    EXPECT_FALSE(client->notificationsEnabled());

    // Moved, the folder keeps its name; the engine pauses meanwhile and then syncs from there.
    const std::string data = (dir / "data-place").string();
    boost::filesystem::create_directories(data);
    prompts.choose(wxString::FromUTF8(data)).reply(wxOK);
    signintest::click(window, StatusWindow::ID_MOVE);
    guitest::settle();
    const std::string moved = data + "/folder";
    EXPECT_EQ(wxString::FromUTF8(moved), window->pathLabel()->GetLabel());
    EXPECT_EQ(std::u16string(moved.begin(), moved.end()), env.userString(u"Folder"));
    ASSERT_TRUE(guitest::waitUntil(
        [&] { return recorder.count(Notification::APP_STATE, Sync::RUNNING) >= 2; },
        std::chrono::milliseconds(60000)))
        << side.logText();
    EXPECT_GE(recorder.count(Notification::APP_STATE, Sync::IDLE), 1);
    writeFile(moved + "/after-move.txt", 100, 3);
    ASSERT_TRUE(uploaded(1)) << side.logText();

    // Renamed in its place, it syncs on under the new name.
    prompts.then([](PromptRequest &r) {
        wxTextCtrl *field = dynamic_cast<wxTextCtrl *>(r.dialog->FindWindow(2052));
        EXPECT_NE(nullptr, field);
        if (!field)
            return int(wxID_CANCEL);
        field->SetValue("Renamed Sync");
        return int(wxID_OK);
    });
    prompts.reply(wxOK);
    signintest::click(window, StatusWindow::ID_RENAME);
    guitest::settle();
    const std::string renamed = data + "/Renamed Sync";
    EXPECT_EQ(std::u16string(renamed.begin(), renamed.end()), env.userString(u"Folder"));
    EXPECT_EQ(wxString::FromUTF8(renamed), window->pathLabel()->GetLabel());
    ASSERT_TRUE(guitest::waitUntil(
        [&] { return recorder.count(Notification::APP_STATE, Sync::RUNNING) >= 3; },
        std::chrono::milliseconds(60000)))
        << side.logText();
    writeFile(renamed + "/after-rename.txt", 100, 4);
    ASSERT_TRUE(uploaded(2)) << side.logText();

    // Unlinked: the engine stops, the account is forgotten and the wizard asked for again.
    prompts.reply(wxYES);
    signintest::click(window, StatusWindow::ID_UNLINK);
    guitest::settle();
    EXPECT_EQ(nullptr, client->syncEngine());
    EXPECT_EQ(nullptr, client->statusWindow());
    EXPECT_EQ(u"", env.userProtected(u"Username"));
    EXPECT_EQ(u"", env.userProtected(u"Password"));
    EXPECT_EQ((std::vector<int>{3}), wizardModes);
    EXPECT_FALSE(OSUtils::hasStartupShortcut());
    EXPECT_TRUE(prompts.drained());
    EXPECT_EQ("[]", side.standIn().refused());
}

}  // namespace
