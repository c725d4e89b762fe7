// A client upgrade from end to end: the main client over a real engine signed in to the stand-in,
// whose configuration advertises a newer version with its package on another https host and the
// package's digest. The user says Yes to the offer, the engine downloads and checks the package,
// and the client checks it once more and hands exactly those bytes to the installer (a recording
// runner here), whose success ends the program.
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/app_test_util.h"
#include "app/core/upgrade_install.h"
#include "app/gui/MessageBoxDialog.h"
#include "app/gui/Prompt.h"
#include "app/gui/TrayIcon.h"
#include "app/gui/ZoSyncWinClient.h"
#include "client_env_util.h"
#include "gui_test_util.h"
#include "status_window_util.h"
#include "ostrel/json.h"
#include "ostrel/string.h"
#include "sync/core/engine_fixture.h"
#include "sync/core/sync_engine.h"
#include "sync/services/software_version.h"

namespace {

using enginetest::Recorder;
using Sync::Notification;

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class UpgradeOverEngine : public enginetest::EngineTest
{
protected:
    UpgradeOverEngine() : EngineTest({"zosync:engine", "zosync:main", "zosync:util"})
    {
        guitest::ensureApp();
    }
    ~UpgradeOverEngine() override
    {
        if (client) {
            client->quit();
            client->Destroy();
            guitest::settle();
        }
        setPromptAnswerer(nullptr);
        UpgradeInstall::setRunner(nullptr);
        UpgradeInstall::setInstallPermission(nullptr);
        ZoSyncWinClient::setEngineFactory(nullptr);
        ZoSyncWinClient::setTrayIconFactory(nullptr);
        for (const std::string &p : packages)
            ::unlink(p.c_str());
    }

    guitest::ClientEnvironment env;
    ZoSyncWinClient *client = nullptr;
    std::vector<std::string> packages;
};

TEST_F(UpgradeOverEngine, TheOfferTakenDownloadsChecksAndHandsThePackageToTheInstaller)
{
    env.ownDataFolders();
    // The package on a download host of its own (the sign-on listener), named per process: it
    // lands in the shared temporary folder.
    const std::string bytes = "kivosync 9.0.0.0 package\n" + std::string(50000, 'p') + "\n";
    const std::string path = "/dl/" + std::to_string(::getpid()) + "-kivosync_9.0.0.0_amd64.deb";
    side.control("POST", "sso/address",
                 R"({"target": )" + Ostrel::JSON::quote(path) + R"(, "body": )" +
                     Ostrel::JSON::quote(bytes) +
                     R"(, "content_type": "application/octet-stream"})");
    const std::string url = side.ssoUri() + path;
    packages.push_back(Sync::upgradePackagePath(url));
    account(true, R"(, "Update-URL": )" + Ostrel::JSON::quote(url) +
                      R"(, "Latest-Client-Version": "9.0.0.0", "Update-Hash": ")" +
                      apptest::md5Hex(bytes) + "\"");

    const std::string folder = (dir / "client-folder").string();
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    env.setUserProtected(u"Username", u"Ada@Example.com");
    env.setUserProtected(u"Password", Ostrel::toUtf16(enginetest::kPassword));
    env.setUserString(u"Folder", Ostrel::toUtf16(folder));

    ZoSyncWinClient::setEngineFactory([this](bool syncMode) {
        makeEngine(syncMode);
        return engine;
    });
    ZoSyncWinClient::setTrayIconFactory(
        [](IZoSyncWinClient *) { return std::unique_ptr<ITrayIcon>(new statustest::QuietTray); });
    std::vector<wxString> asked;
    setPromptAnswerer([&](PromptRequest &request) {
        pvxMessageBoxDialog *box = dynamic_cast<pvxMessageBoxDialog *>(request.dialog);
        asked.push_back(box ? box->message() : request.text);
        return wxYES;
    });
    UpgradeInstall::setInstallPermission([] { return true; });
    std::mutex installMutex;
    std::vector<std::string> argv;
    std::string handedOver;
    UpgradeInstall::setRunner(
        [&](const std::vector<std::string> &args, UpgradeInstall::ExitHandler onExit) {
            {
                std::lock_guard<std::mutex> lock(installMutex);
                argv = args;
                handedOver = readAll(args.back());
            }
            // The installer ends well, a moment later, on a thread of its own.
            std::thread([onExit] { onExit(0); }).detach();
            return true;
        });

    Recorder recorder;
    client = new ZoSyncWinClient();
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(guitest::waitUntil(
        [&] { return recorder.count(Notification::APP_STATE, Sync::RUNNING) > 0; },
        std::chrono::milliseconds(60000)))
        << side.logText();
    // A build of this client carries no version of its own; the engine is told one older than
    // the offer, and its periodic check runs now.
    engine->setClientInfo("zosync_linux_client", "Kivo Sync", "", "1.2.3.4", "", "eu", "de");
    static_cast<Sync::SyncEngine &>(*engine).scheduleUpgradeCheck();

    ASSERT_TRUE(
        guitest::waitUntil([&] { return client->closing(); }, std::chrono::milliseconds(60000)))
        << side.logText();
    EXPECT_EQ(recorder.codes(Notification::UPGRADE), (std::vector<int>{0, 2, 1}));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "A new version of Kivo Test is available.\n\nDo you want to update now?");
    std::lock_guard<std::mutex> lock(installMutex);
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_EQ(argv.back(), packages.back());
    EXPECT_EQ(handedOver, bytes);
    EXPECT_EQ("[]", side.standIn().refused());
}

}  // namespace
