// A normal session of the whole program leaves no error in its log: `kivosync` signed in to the
// stand-in's default account configuration, syncing both ways, paused and resumed from its tray
// menu, answering console commands, serving file-manager clients of its status pipe (one that asks
// and closes, one that closes without asking, one that gives up while the program is stopped and
// is gone when it goes on), and ended by SIGTERM. Its log then holds no ERROR or FATAL line and no
// back trace. Every wait is bounded; the program is killed when the test ends early.
#include <signal.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/ipc_pipe_name.h"
#include "app/core/os_utils.h"
#include "app/core/status_pipe_client_util.h"
#include "platform/namedpipe.h"
#include "whole_program_util.h"

namespace {

using badgetest::RawClient;
using badgetest::request;
using e2e::eventually;
using e2e::readFile;
using kivotest::Program;
using wholeprogram::WholeProgram;

// A client of the pipe once the program takes one (it refuses clients while it still serves the
// one before); empty when none connected in time.
std::unique_ptr<RawClient> connectWhenServed(const std::string &path, int answerTimeoutMs)
{
    std::unique_ptr<RawClient> client;
    eventually(
        [&] {
            client.reset(new RawClient(path, answerTimeoutMs));
            return client->connected();
        },
        10000);
    if (!client->connected())
        client.reset();
    return client;
}

// Whether the process is stopped (state "T" in /proc), waited for: SIGSTOP takes effect a moment
// after kill returns.
bool stopped(pid_t pid, int timeoutMs)
{
    return eventually(
        [&] {
            const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
            const std::size_t end = stat.rfind(')');
            return end != std::string::npos && stat.compare(end, 3, ") T") == 0;
        },
        timeoutMs);
}

// The lines of the log at ERROR or FATAL, and the frames of back traces (sixteen hexadecimal
// digits at the start of a line, as the framework prints each frame).
std::string errorsOf(const std::string &log)
{
    static const std::regex level(R"(^\S+ \d+ (ERROR|FATAL) )");
    static const std::regex frame(R"(^[0-9A-F]{16}(:|$))");
    std::string found;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, level) || std::regex_search(line, frame))
            found += line + "\n";
    }
    return found;
}

class SessionLog : public WholeProgram
{
protected:
    // The status pipe's socket, where the program makes it (below its own runtime folder).
    std::string statusPipe()
    {
        kivotest::ScopedEnv folder("XDG_RUNTIME_DIR", runtime.path());
        std::string path;
        platform::DWORD error = 0;
        const bool ok = platform::namedPipePath(makeIpcPipeName(OSUtils::getShortAppName()).c_str(),
                                                path, error);
        return ok ? path : std::string();
    }
};

TEST_F(SessionLog, NormalSessionLogsNoErrorAndNoBackTrace)
{
    // The line matcher itself: it finds what the test looks for.
    ASSERT_EQ("2026-12-17T09:00:00.000001 5 ERROR 7 0x1 zosync:x x.cpp:1 failed\n"
              "00007F0000001234: f+4\n",
              errorsOf("2026-12-17T09:00:00.000001 5 ERROR 7 0x1 zosync:x x.cpp:1 failed\n"
                       "00007F0000001234: f+4\n"
                       "2026-12-17T09:00:00.000002 6 INFO 7 0x1 zosync:x x.cpp:2 ERROR in text\n"));

    traytest::FakeNotifications notifications;
    traytest::TrayHost host;
    std::unique_ptr<Program> program;
    std::vector<traytest::DockedIcon> icons;
    ASSERT_NO_FATAL_FAILURE(startUpToDate(host, program, icons));

    // Both ways.
    e2e::writeFile(folder + "/local.txt", "made on this machine");
    ASSERT_TRUE(eventually([&] { return serviceTree().count("local.txt") != 0; }, 60000))
        << diagnostics();
    storeRemote("remote.txt", "made on another device");
    ASSERT_TRUE(eventually(
        [&] { return readFile(folder + "/remote.txt") == "made on another device"; }, 60000))
        << diagnostics();

    // Console commands.
    EXPECT_EQ("RUNNING\n", appState());
    for (const char *command :
         {"state", "state --summary", "quota", "configstore", "transfers", "history", "help"})
        EXPECT_FALSE(ask(command).empty()) << command;

    // File managers on the status pipe: one asks and closes, one closes without asking.
    const std::string pipe = statusPipe();
    ASSERT_FALSE(pipe.empty());
    {
        std::unique_ptr<RawClient> asking = connectWhenServed(pipe, 5000);
        ASSERT_TRUE(asking) << pipe << diagnostics();
        EXPECT_EQ("Y", asking->ask(request('F', folder + "/local.txt")));
    }
    EXPECT_TRUE(connectWhenServed(pipe, 5000));
    // One gives up while the program is stopped, and is gone when the program goes on. (A stop
    // that comes while the program still serves the client before finds the pipe refusing: the
    // program goes on and the stop is tried again.)
    std::string answerWhileStopped;
    const bool gaveUp = eventually(
        [&] {
            if (::kill(program->pid(), SIGSTOP) != 0 || !stopped(program->pid(), 10000))
                return false;
            bool taken = false;
            {
                RawClient impatient(pipe, 300);
                taken = impatient.connected();
                if (taken)
                    answerWhileStopped = impatient.ask(request('F', folder + "/remote.txt"));
            }
            ::kill(program->pid(), SIGCONT);
            return taken;
        },
        30000);
    ::kill(program->pid(), SIGCONT);
    ASSERT_TRUE(gaveUp) << diagnostics();
    EXPECT_EQ("<timeout>", answerWhileStopped);
    // The pipe serves the next client. (One that comes before the program has taken the client
    // that left is dropped with the pipe's queue when it does: it asks again.)
    EXPECT_TRUE(eventually(
        [&] {
            RawClient next(pipe, 2000);
            return next.connected() && next.ask(request('F', folder + "/remote.txt")) == "Y";
        },
        30000))
        << diagnostics();

    // Pause and resume from the tray menu.
    ASSERT_TRUE(openMenu(icons[0])) << diagnostics();
    choose("u");  // Pa&use
    EXPECT_TRUE(eventually([&] { return appState() == "IDLE\n"; }, 30000)) << diagnostics();
    ASSERT_TRUE(openMenu(icons[0]));
    choose("u");  // Res&ume
    EXPECT_TRUE(running(60000)) << diagnostics();
    // Still syncing after the resume.
    e2e::writeFile(folder + "/after-resume.txt", "written after the resume");
    EXPECT_TRUE(eventually([&] { return serviceTree().count("after-resume.txt") != 0; }, 60000))
        << diagnostics();

    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(0, program->wait(60000)) << diagnostics();
    const std::string text = readFile(log);
    ASSERT_NE(std::string::npos, text.find("Shutdown complete")) << diagnostics();
    // The configuration the service sent was taken.
    EXPECT_EQ(std::string::npos, text.find("Error loading Config as sqlitedb"));
    EXPECT_EQ("", errorsOf(text));
}

}  // namespace
