// The whole program: `kivosync` as a process of its own on the test's private display, signed in
// to the stand-in over TLS (trusting the stand-in's authority through the extra-CA setting) with
// the account given on its command line (the password on standard input). It syncs its folder
// both ways (a second device is the whole-engine suite's client), answers console commands on
// its command server, hands a second start over to itself, and ends cleanly on SIGTERM. Every
// wait is bounded; the program is killed when the test ends early.
#include <signal.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "whole_program_util.h"

namespace {

using e2e::eventually;
using e2e::readFile;
using kivotest::Program;
using wholeprogram::WholeProgram;

TEST_F(WholeProgram, SignsInSyncsBothWaysServesTheConsoleAndEndsOnSigterm)
{
    traytest::FakeNotifications notifications;
    traytest::TrayHost host;
    std::unique_ptr<Program> program = startSignedIn();
    ASSERT_GT(program->pid(), 0);
    ASSERT_TRUE(program->inputWritten());
    ASSERT_TRUE(logHas("Starting app", 30000)) << diagnostics();
    // The command line's password never reaches the log, nor does it stay in the process list.
    EXPECT_EQ(std::string::npos, readFile(log).find(kPassword));
    const std::string cmdline = readFile("/proc/" + std::to_string(program->pid()) + "/cmdline");
    EXPECT_EQ(std::string::npos, cmdline.find(kPassword));

    ASSERT_TRUE(running(90000)) << diagnostics();
    const std::vector<traytest::DockedIcon> icons = host.waitIcons(1, 30000);
    ASSERT_EQ(1u, icons.size()) << diagnostics();
    // The tray follows the state: connecting first, then all files up to date.
    EXPECT_TRUE(logHas("Set icon 0 tooltip: \"Kivo Sync", 1000));
    EXPECT_TRUE(logHas(" - All files up to date\"", 30000)) << diagnostics();

    // Local to the service, and a balloon for the upload.
    e2e::writeFile(folder + "/from-program.txt", "written where the program watches");
    ASSERT_TRUE(eventually([&] { return serviceTree().count("from-program.txt") != 0; }, 60000))
        << diagnostics();
    EXPECT_TRUE(eventually(
        [&] {
            for (const traytest::Notified &n : notifications.calls())
                if (n.body.find("from-program.txt") != std::string::npos)
                    return true;
            return false;
        },
        30000))
        << notificationsText(notifications) << diagnostics();
    // The service to local.
    storeRemote("from-elsewhere.txt", "another device's file");
    ASSERT_TRUE(eventually(
        [&] { return readFile(folder + "/from-elsewhere.txt") == "another device's file"; },
        60000))
        << diagnostics();

    // A console command reaches the engine through the command server.
    EXPECT_EQ("RUNNING\n", appState());

    // The tray menu: a picture of it open, then pause and resume reach the engine.
    ASSERT_TRUE(openMenu(icons[0])) << diagnostics();
    screenshot("program-tray-menu");
    choose("u");  // Pa&use
    EXPECT_TRUE(eventually([&] { return appState() == "IDLE\n"; }, 30000)) << diagnostics();
    EXPECT_TRUE(logHas("Set icon 5 ", 30000));  // the paused icon
    ASSERT_TRUE(openMenu(icons[0]));
    choose("u");  // Res&ume
    EXPECT_TRUE(running(60000)) << diagnostics();
    // Open folder goes to the file manager's opener.
    ASSERT_TRUE(openMenu(icons[0]));
    choose("o");  // &Open Kivo Sync folder
    EXPECT_TRUE(eventually([&] { return readFile(opened).find("file://") != std::string::npos; },
                           10000));
    EXPECT_NE(std::string::npos, readFile(opened).find("Kivo%20Sync")) << readFile(opened);
    screenshot("program-running");

    // A second start hands over and ends; the first comes forward.
    std::unique_ptr<Program> second = start();
    EXPECT_NE(-1, second->wait(30000)) << diagnostics();
    EXPECT_TRUE(logHas("Activated by another start of the program", 10000)) << diagnostics();
    EXPECT_TRUE(logHas("An instance of the app is already running, quitting", 10000));

    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(0, program->wait(60000)) << diagnostics();
    const std::string text = readFile(log);
    EXPECT_NE(std::string::npos, text.find("stopping SyncEngine..."));
    EXPECT_NE(std::string::npos, text.find("Shutdown complete")) << diagnostics();
    // The command server and the tray icon are gone with it.
    EXPECT_FALSE(kivotest::tcpRequest(AF_INET, port, "state\n").connected);
    EXPECT_TRUE(eventually([&] { return host.icons().empty(); }, 10000));
}

}  // namespace
