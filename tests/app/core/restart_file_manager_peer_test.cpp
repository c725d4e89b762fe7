// Restarting the file manager (offered when badges are switched on): a stand-in "nautilus" first
// on PATH runs as the user's file manager; the restart asks it to quit, waits until it has ended
// and then opens a new window, so the user is not left without a file manager and the new window
// does not go to the process on its way out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/core/os_utils.h"
#include "app_test_util.h"
#include "peers/files.h"
#include "peers/scoped_env.h"
#include "peers/shell.h"

namespace {

TEST(RestartFileManager, QuitsWaitsForTheEndAndOpensAWindow)
{
    apptest::TempDir dir;
    const std::string bin = dir.path() + "/bin", calls = dir.path() + "/calls",
                      running = dir.path() + "/running", stop = dir.path() + "/stop";
    ASSERT_EQ(0, ::mkdir(bin.c_str(), 0700));
    // The running file manager ends a moment after it is asked to quit, as the real one does.
    std::ofstream(bin + "/nautilus")
        << "#!/bin/sh\n"
        << "echo \"$*\" >> '" << calls << "'\n"
        << "case \"$1\" in\n"
        << "--serve) touch '" << running << "'\n"
        << "  i=0; while [ ! -e '" << stop
        << "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
        << "  sleep 0.5; rm -f '" << running << "' ;;\n"
        << "-q) touch '" << stop << "' ;;\n"
        << "--new-window) [ -e '" << running << "' ] && echo 'opened while the old one ran' >> '"
        << calls << "' ;;\n"
        << "esac\n";
    ASSERT_EQ(0, ::chmod((bin + "/nautilus").c_str(), 0700));
    const char *path = std::getenv("PATH");
    kivotest::ScopedEnv onPath("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));

    const pid_t fileManager = kivotest::spawnShell("exec nautilus --serve");
    ASSERT_GT(fileManager, 0);
    auto waitFor = [](auto cond, int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!cond() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return cond();
    };
    ASSERT_TRUE(waitFor([&] { return ::access(running.c_str(), F_OK) == 0; }, 10000));

    EXPECT_TRUE(OSUtils::restartExplorer());
    // The old one is reaped here, so that it no longer counts as running once it has ended.
    EXPECT_EQ(0, kivotest::waitChild(fileManager));
    EXPECT_TRUE(waitFor(
        [&] { return kivotest::readFile(calls).find("--new-window") != std::string::npos; }, 15000))
        << kivotest::readFile(calls);
    EXPECT_EQ("--serve\n-q\n--new-window\n", kivotest::readFile(calls));
}

}  // namespace
