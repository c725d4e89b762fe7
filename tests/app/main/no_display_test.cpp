// The real program without a display to show its tray icon on: one clear line on standard error
// and exit status 1, whether no display is named at all or the one named cannot be opened;
// nothing of the program starts (no log file).
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/main/ZoSyncApp.h"
#include "app/main/program_util.h"
#include "peers/files.h"

namespace {

// A display number no X server of this machine serves.
std::string unservedDisplay()
{
    for (int n = 917; n < 1017; ++n) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        if (::access(socket.c_str(), F_OK) != 0 && ::access(lock.c_str(), F_OK) != 0)
            return ":" + std::to_string(n);
    }
    return std::string();
}

TEST(NoDisplay, OneClearLineAndExitStatusOne)
{
    const std::string display = unservedDisplay();
    ASSERT_FALSE(display.empty());
    struct Case
    {
        std::vector<std::string> named;  // display variables given to the program
        std::string why;
    };
    const Case cases[] = {
        {{}, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
        {{"DISPLAY=" + display}, "cannot open DISPLAY=" + display},
        {{"WAYLAND_DISPLAY=kivo-no-compositor"}, "cannot open WAYLAND_DISPLAY=kivo-no-compositor"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        kivotest::TempDir dir;
        kivotest::RuntimeDir runtime;
        std::vector<std::string> env;
        for (const std::string &e :
             kivotest::programEnvironment(dir.path(), runtime, "https://127.0.0.1:9", "", 0)) {
            if (e.compare(0, 8, "DISPLAY=") != 0 && e.compare(0, 16, "WAYLAND_DISPLAY=") != 0)
                env.push_back(e);
        }
        env.insert(env.end(), c.named.begin(), c.named.end());
        const std::string output = dir.path() + "/output.txt";
        kivotest::Program program({KIVOSYNC_PROGRAM}, env, std::string(), output);
        ASSERT_GT(program.pid(), 0);
        EXPECT_EQ(kExitNoDisplay, program.wait(60000));
        EXPECT_EQ("kivosync: no display to show the tray icon on (" + c.why + ")\n",
                  kivotest::readFile(output));
        EXPECT_NE(0, ::access(kivotest::programLog(dir.path()).c_str(), F_OK));
    }
}

}  // namespace
