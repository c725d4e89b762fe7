#pragma once
// The whole program as a test runs it: `kivosync` as a process of its own on the test's private
// display against the TLS stand-in of the whole-engine suite, with its folders, registry roots
// and settings below one base folder, a recorder in place of the browser and file-manager opener
// on its PATH, the console's command server on a free port, screenshots, and the tray menu driven
// by xdotool.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/main/program_util.h"
#include "e2e/e2e_util.h"
#include "peers/free_port.h"
#include "peers/tcp_request.h"
#include "tray_peers_util.h"

namespace wholeprogram {

using e2e::eventually;
using e2e::readFile;
using kivotest::Program;

class WholeProgram : public e2e::Suite
{
protected:
    void SetUp() override
    {
        base = root + "/program";
        folder = base + "/Kivo Sync";
        e2e::makeDirs(folder);
        port = kivotest::freeLoopbackPort();
        ASSERT_NE(0, port);
        env = kivotest::programEnvironment(base, runtime, side.standIn().uri(true), side.caFile(),
                                           port);
        // The browser and file-manager opener: a recorder first on the program's PATH.
        e2e::makeDirs(base + "/bin");
        opened = base + "/opened.txt";
        e2e::writeFile(base + "/bin/xdg-open",
                       "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened + "'\n");
        ::chmod((base + "/bin/xdg-open").c_str(), 0755);
        for (std::string &e : env) {
            if (e.compare(0, 5, "PATH=") == 0)
                e = "PATH=" + base + "/bin:" + e.substr(5);
        }
        ASSERT_TRUE(kivotest::installProgram(base + "/reg-machine", kClientSecret));
        log = kivotest::programLog(base);
        output = base + "/output.txt";
    }

    std::unique_ptr<Program> start(const std::vector<std::string> &extra = {},
                                   const std::string &input = std::string())
    {
        std::vector<std::string> args{KIVOSYNC_PROGRAM};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::unique_ptr<Program>(new Program(args, env, input, output));
    }
    std::unique_ptr<Program> startSignedIn()
    {
        return start({"/username", kUser, "/password", "-", "/folder", folder},
                     std::string(kPassword) + "\n");
    }
    // Starts the program signed in and waits (bounded) until it runs with its icon docked in the
    // host, then for the tray to say all files are up to date.
    void startUpToDate(const traytest::TrayHost &host, std::unique_ptr<Program> &program,
                       std::vector<traytest::DockedIcon> &icons)
    {
        program = startSignedIn();
        ASSERT_GT(program->pid(), 0);
        ASSERT_TRUE(running(90000)) << diagnostics();
        icons = host.waitIcons(1, 30000);
        ASSERT_EQ(1u, icons.size()) << diagnostics();
        EXPECT_TRUE(logHas(" - All files up to date\"", 30000)) << diagnostics();
    }
    bool logHas(const std::string &text, int timeoutMs)
    {
        return eventually([&] { return readFile(log).find(text) != std::string::npos; }, timeoutMs);
    }
    std::string ask(const std::string &line)
    {
        return kivotest::tcpRequest(AF_INET, port, line + "\n").text;
    }
    bool running(int timeoutMs)
    {
        return eventually([&] { return ask("state --appstate") == "RUNNING\n"; }, timeoutMs);
    }
    std::string diagnostics()
    {
        std::string l = readFile(log);
        if (l.size() > 8000)
            l = "..." + l.substr(l.size() - 8000);
        return "--- log\n" + l + "\n--- output\n" + readFile(output);
    }
    // A picture of the whole screen, kept with the test's output.
    void screenshot(const std::string &name)
    {
        const char *keep = std::getenv("KIVO_SCREENSHOT_DIR");
        const std::string dir = keep ? keep : KIVO_BINARY_DIR "/tests/app/main";
        const std::string file = dir + "/" + name + ".png";
        const std::string command = "import -window root '" + file + "' 2>/dev/null";
        EXPECT_EQ(0, std::system(command.c_str())) << command;
        std::cout << "screenshot: " << file << std::endl;
    }

    // Opens the tray menu with a right click on the docked icon; true once the menu is built
    // and its window is on the screen.
    bool openMenu(const traytest::DockedIcon &icon)
    {
        const std::string x = std::to_string(icon.x + icon.width / 2);
        const std::string y = std::to_string(icon.y + icon.height / 2);
        const int built = logCount("CreatePopupMenu");
        const std::vector<std::string> before = visibleWindows();
        if (traytest::run({"xdotool", "mousemove", x, y, "click", "3"}) != 0)
            return false;
        if (!eventually([&] { return logCount("CreatePopupMenu") > built; }, 10000))
            return false;
        // A new window shows, or the menu's window of an earlier time is shown again.
        return eventually(
            [&] {
                for (const std::string &w : visibleWindows()) {
                    const bool isNew = std::find(before.begin(), before.end(), w) == before.end();
                    if ((isNew || w == menuWindow) && isViewable(w)) {
                        menuWindow = w;
                        return true;
                    }
                }
                return false;
            },
            10000);
    }
    // Chooses the open menu's item by its mnemonic key; returns once the command ran.
    void choose(const std::string &key)
    {
        // A key that comes before the menu holds the keyboard is lost: it is sent again, a
        // few times at most, until the menu runs the command.
        const int ran = logCount("Performing Menu action");
        bool done = false;
        for (int attempt = 0; attempt < 5 && !done; ++attempt) {
            EXPECT_EQ(0, traytest::run({"xdotool", "key", key}));
            done = eventually([&] { return logCount("Performing Menu action") > ran; }, 2000);
        }
        EXPECT_TRUE(done) << "the menu did not take the key " << key;
        EXPECT_TRUE(eventually([&] { return !isViewable(menuWindow); }, 10000));
    }
    int logCount(const std::string &text)
    {
        const std::string l = readFile(log);
        int n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
            ++n;
        return n;
    }
    // The windows of the program the screen shows (its docked icon among them).
    static std::vector<std::string> visibleWindows()
    {
        return lines("xdotool search --onlyvisible --classname kivosync 2>/dev/null");
    }
    static bool isViewable(const std::string &window)
    {
        for (const std::string &l : lines("xwininfo -id " + window + " 2>/dev/null"))
            if (l.find("Map State: IsViewable") != std::string::npos)
                return true;
        return false;
    }
    static std::vector<std::string> lines(const std::string &command)
    {
        std::vector<std::string> out;
        std::FILE *p = ::popen(command.c_str(), "r");
        if (!p)
            return out;
        std::string line;
        for (int c; (c = std::fgetc(p)) != EOF;) {
            if (c != '\n') {
                line.push_back(static_cast<char>(c));
            } else if (!line.empty()) {
                out.push_back(line);
                line.clear();
            }
        }
        ::pclose(p);
        return out;
    }
    std::string appState() { return ask("state --appstate"); }
    static std::string notificationsText(const traytest::FakeNotifications &notifications)
    {
        std::string text = "--- notifications\n";
        for (const traytest::Notified &n : notifications.calls())
            text += n.summary + " | " + n.body + "\n";
        return text;
    }

    void TearDown() override
    {
        // The program's log is kept with the test's output.
        e2e::writeFile(KIVO_BINARY_DIR "/tests/app/main/program-last.log", readFile(log));
    }

    std::string base, folder, log, output, opened;
    // The program's sockets' folder (XDG_RUNTIME_DIR), short enough for any login name.
    kivotest::RuntimeDir runtime;
    std::string menuWindow;
    int port = 0;
    std::vector<std::string> env;
};

}  // namespace wholeprogram
