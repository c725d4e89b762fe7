// The whole program: `kivosync` as a process of its own on the test's private display, signed in
// to the stand-in over TLS (trusting the stand-in's authority through the extra-CA setting) with
// the account given on its command line (the password on standard input). It syncs its folder
// both ways (a second device is the whole-engine suite's client), answers console commands on
// its command server, hands a second start over to itself, and ends cleanly on SIGTERM; names the
// service cannot hold are told of and kept in the tray's line until renamed or removed. Every
// wait is bounded; the program is killed when the test ends early.
#include <signal.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>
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

// Local names the service cannot hold: a file with a backslash in its name and a folder of such a
// name with a file in it, beside good files. The tray says they cannot be synced (a folder as a
// folder), each told of in a notification that stays in the desktop's list, until the file is
// renamed and the folder removed.
TEST_F(WholeProgram, NamesThatCannotBeSyncedKeepTheTrayFromSayingAllIsUpToDate)
{
    traytest::FakeNotifications notifications;
    traytest::TrayHost host;
    std::unique_ptr<Program> program;
    std::vector<traytest::DockedIcon> icons;
    ASSERT_NO_FATAL_FAILURE(startUpToDate(host, program, icons));
    // The line of the tooltip the tray icon has now (after the program's title): the last one
    // the log tells of.
    auto tooltip = [&] {
        const std::string l = readFile(log);
        const size_t at = l.rfind(" tooltip: \"");
        const size_t from = at == std::string::npos ? at : l.find(" - ", at);
        if (from == std::string::npos)
            return std::string();
        return l.substr(from + 3, l.find_first_of("\r\n", from) - from - 3);
    };

    const std::string file = folder + "/back\\slash.txt", sub = folder + "/a\\b";
    e2e::writeFile(folder + "/good.txt", "a name every system can hold");
    e2e::writeFile(file, "a backslash in the name");
    e2e::makeDirs(sub);
    e2e::writeFile(sub + "/inside.txt", "below a refused folder");
    e2e::writeFile(folder + "/good-too.txt", "another good one");

    const std::string notSynced = "1 file and 1 folder cannot be synced\"";
    EXPECT_TRUE(eventually([&] { return tooltip() == notSynced; }, 60000))
        << tooltip() << "\n" << diagnostics();
    // The good files go on.
    EXPECT_TRUE(eventually(
        [&] {
            const e2e::ServiceTree tree = serviceTree();
            return tree.count("good.txt") != 0 && tree.count("good-too.txt") != 0;
        },
        60000))
        << diagnostics();

    // Each refused item is told of in a notification that stays in the list: an upload that
    // cannot be made, a folder among others counted as a folder. What is told of: 'f' the file,
    // 'd' the folder; nothing for a text of another form.
    const std::string prefix = "Cannot upload ",
                      suffix = " because that filename is not permitted on every system that "
                               "syncs it.";
    auto endsWith = [](const std::string &text, const std::string &end) {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    auto toldOf = [&](const std::string &body) {
        if (body.compare(0, prefix.size(), prefix) != 0 || !endsWith(body, suffix))
            return std::string();
        std::string named = body.substr(prefix.size(), body.size() - prefix.size() - suffix.size());
        std::string other;
        const std::pair<std::string, std::string> others[] = {{" and 1 other folder", "d"},
                                                              {" and 1 other file", "f"}};
        for (const auto &o : others) {
            if (endsWith(named, o.first)) {
                named.resize(named.size() - o.first.size());
                other = o.second;
            }
        }
        const std::string first =
            endsWith(named, "back\\slash.txt") ? "f" : endsWith(named, "a\\b") ? "d" : "?";
        return other == first ? std::string("?") : first + other;
    };
    auto refusals = [&] {
        std::vector<traytest::Notified> found;
        for (const traytest::Notified &n : notifications.calls())
            if (n.body.find("not permitted") != std::string::npos)
                found.push_back(n);
        return found;
    };
    auto allTold = [&] {
        std::string all;
        for (const traytest::Notified &n : refusals())
            all += toldOf(n.body);
        return all.find('f') != std::string::npos && all.find('d') != std::string::npos;
    };
    EXPECT_TRUE(eventually(allTold, 30000)) << notificationsText(notifications) << diagnostics();
    for (const traytest::Notified &n : refusals()) {
        SCOPED_TRACE(n.body);
        const std::string what = toldOf(n.body);
        EXPECT_FALSE(what.empty() || what.find('?') != std::string::npos) << what;
        EXPECT_EQ(0u, n.hints.count("transient"));
    }

    // The line in the tray menu and the status window (a second start brings it forward).
    ASSERT_TRUE(openMenu(icons[0])) << diagnostics();
    screenshot("program-not-synced-menu");
    EXPECT_EQ(0, traytest::run({"xdotool", "key", "Escape"}));
    EXPECT_TRUE(eventually([&] { return !isViewable(menuWindow); }, 10000));
    std::unique_ptr<Program> second = start();
    EXPECT_NE(-1, second->wait(30000)) << diagnostics();
    EXPECT_TRUE(logHas("Activated by another start of the program", 10000)) << diagnostics();
    EXPECT_TRUE(eventually([&] { return visibleWindows().size() >= 2; }, 10000));
    screenshot("program-not-synced-status");

    // Renamed and removed: all is up to date again, and the renamed file is synced.
    ASSERT_EQ(0, ::rename(file.c_str(), (folder + "/back-slash.txt").c_str()));
    ASSERT_EQ(0, std::system(("rm -rf '" + sub + "'").c_str()));
    EXPECT_TRUE(eventually([&] { return tooltip() == "All files up to date\""; }, 60000))
        << tooltip() << "\n" << diagnostics();
    EXPECT_TRUE(eventually([&] { return serviceTree().count("back-slash.txt") != 0; }, 60000))
        << diagnostics();

    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(0, program->wait(60000)) << diagnostics();
}

}  // namespace
