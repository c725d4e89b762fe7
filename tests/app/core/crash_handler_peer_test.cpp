// Crash handling in processes of their own (kivo_app_host): each signal of the table leaves a
// readable dump and a restart with /selfrestart; a self-restarted instance that crashes before
// zosync.restartdelay has passed is not restarted again; nothing happens under a debugger; the
// dump file's name.
#include "app/core/crash_handler.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>

#include "app/core/badge_engine_util.h"
#include "ostrel/streams/process_util.h"
#include "peers/scoped_env.h"

namespace {

std::string readAll(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CrashTest : public ::testing::Test
{
protected:
    CrashTest()
        : temp("kivo-crash-%%%%-%%%%"),
          dir(temp.dir),
          prefixEnv("KIVO_CRASH_PREFIX", (dir / "kivosync").string()),
          markerEnv("KIVO_CRASH_MARKER", (dir / "marker").string())
    {}
    ~CrashTest() override
    {
        // A restarted process is not ours to wait for: give it its bounded time to write and end.
        badgetest::waitUntil([&] { return !restartRunning(); }, 10000);
    }

    bool restartRunning()
    {
        std::ifstream in((dir / "marker").string());
        for (std::string word, pid; in >> word >> pid;)
            if (::kill(std::stoi(pid), 0) == 0)
                return true;
        return false;
    }

    std::vector<std::string> dumps()
    {
        std::vector<std::string> out;
        for (auto &e : boost::filesystem::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name.compare(0, 9, "kivosync_") == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, ".dmp") == 0)
                out.push_back(e.path().string());
        }
        return out;
    }

    int markerLines()
    {
        std::ifstream in((dir / "marker").string());
        int n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }

    int run(const std::vector<std::string> &prefix, const std::string &kind)
    {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {KIVO_APP_HOST, "crash", kind});
        kivotest::ChildProcess child(argv, false, false);
        EXPECT_TRUE(child.started());
        return child.wait();
    }

    badgetest::TempRuntime temp;
    boost::filesystem::path dir;
    kivotest::ScopedEnv prefixEnv, markerEnv;
};

TEST_F(CrashTest, EachSignalLeavesADumpAndRestarts)
{
    const struct
    {
        const char *kind;
        const char *name;
    } cases[] = {{"segv", "SIGSEGV"}, {"bus", "SIGBUS"}, {"ill", "SIGILL"},
                 {"fpe", "SIGFPE"},   {"abrt", "SIGABRT"}, {"thread", "SIGSEGV"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        for (const std::string &d : dumps())
            boost::filesystem::remove(d);
        boost::filesystem::remove(dir / "marker");
        EXPECT_EQ(1, run({}, c.kind));  // ended by the handler, not by the signal
        const std::vector<std::string> found = dumps();
        ASSERT_EQ(1u, found.size());
        const std::string dump = readAll(found[0]);
        EXPECT_EQ(0u, dump.find(std::string("Crash: ") + c.name)) << dump;
        // A back trace of the crashed thread that names the functions it can (those the program
        // exports), and one of the other thread when there is one.
        EXPECT_NE(std::string::npos, dump.find("(crashed):")) << dump;
        EXPECT_NE(std::string::npos, dump.find("(main+")) << dump;
        if (std::string(c.kind) == "segv") {
            EXPECT_NE(std::string::npos, dump.find("kivoCrashNow")) << dump;
        }
        if (std::string(c.kind) == "thread") {
            EXPECT_NE(std::string::npos, dump.find("\nThread ", dump.find("(crashed)"))) << dump;
        }
        // The restart, started with /selfrestart, reports in.
        EXPECT_TRUE(badgetest::waitUntil([&] { return markerLines() == 1; }, 10000));
        EXPECT_TRUE(badgetest::waitUntil([&] { return !restartRunning(); }, 10000));
    }
}

TEST_F(CrashTest, CrashLoopRestartsOnlyAsAllowed)
{
    kivotest::ScopedEnv limit("KIVO_CRASH_LIMIT", "3");
    {
        // The self-restart crashes at once, long before 60 seconds: no second restart.
        EXPECT_EQ(1, run({}, "segv"));
        EXPECT_TRUE(badgetest::waitUntil([&] { return markerLines() == 1 && !restartRunning(); },
                                         10000));
        // The restarted process crashed too and left its dump (of the same second, perhaps under
        // the same name), but was not restarted.
        std::ifstream marker((dir / "marker").string());
        std::string word, pid;
        marker >> word >> pid;
        EXPECT_TRUE(badgetest::waitUntil(
            [&] {
                for (const std::string &d : dumps())
                    if (readAll(d).find("process " + pid + "\n") != std::string::npos)
                        return true;
                return false;
            },
            10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nothing more comes
        EXPECT_EQ(1, markerLines());
    }
    boost::filesystem::remove(dir / "marker");
    {
        // With a delay of 0 every crash restarts, until the host stops crashing at its limit.
        kivotest::ScopedEnv delay("ZOSYNC_RESTARTDELAY", "0");
        EXPECT_EQ(1, run({}, "segv"));
        EXPECT_TRUE(badgetest::waitUntil([&] { return markerLines() == 3 && !restartRunning(); },
                                         20000))
            << markerLines();
    }
}

TEST_F(CrashTest, NothingHappensUnderADebugger)
{
    const int status = run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null"}, "segv");
    EXPECT_EQ(128 + SIGSEGV, status);  // the signal took its default course
    EXPECT_TRUE(dumps().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(0, markerLines());
    EXPECT_FALSE(OSUtils::debuggerAttached());
}

TEST(CrashDumpName, LocalTimeInTheName)
{
    // 10 November 2015, 16:50:33 local time, for UTC and for an hour east of it.
    EXPECT_EQ("/d/kivosync_20151110_165033.dmp",
              OSUtils::crashDumpName("/d/kivosync", 1447174233, 0));
    EXPECT_EQ("/d/kivosync_20151110_165033.dmp",
              OSUtils::crashDumpName("/d/kivosync", 1447174233 - 3600, 3600));
    EXPECT_EQ("k_19700101_000000.dmp", OSUtils::crashDumpName("k", 0, 0));
    EXPECT_EQ("k_20240229_235959.dmp", OSUtils::crashDumpName("k", 1709251199, 0));
}

}  // namespace
