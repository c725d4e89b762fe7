// Single-instance control: a second start (a process of its own) hands its switches to the
// running instance and ends; after the first ends the next start runs; a self-restart runs while
// the old instance still holds the lock and takes over the activations once it lets go.
#include "app/core/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <functional>

#include "app/core/app_test_util.h"
#include "app/core/badge_engine_util.h"
#include "app/core/preferences.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/streams/process_util.h"
#include "ostrel/string.h"
#include "peers/scoped_env.h"
#include "platform/namedpipe.h"

namespace {

class SingleInstanceTest : public ::testing::Test
{
protected:
    badgetest::TempRuntime temp{"kivo-instance-%%%%-%%%%"};
    kivotest::ScopedEnv registry{"KIVOSYNC_REGISTRY_USER", (temp.dir / "reg").string()};
};

TEST_F(SingleInstanceTest, SecondStartHandsOverAndEnds)
{
    const std::string name = "kivo sync-test";
    kivotest::ChildProcess first({KIVO_APP_HOST, "instance", name}, true);
    ASSERT_EQ("RUNNING", first.readLine(20000));
    for (int round = 0; round < 2; ++round) {
        kivotest::ChildProcess second(
            {KIVO_APP_HOST, "instance", name, "/username", "bob", "/selfrestart=no"});
        EXPECT_EQ("HANDED OVER", second.readLine(20000));
        EXPECT_EQ(3, second.wait());
        EXPECT_EQ("ACTIVATED /username bob /selfrestart=no", first.readLine(20000));
    }
    // Another name is another instance.
    {
        kivotest::ChildProcess other({KIVO_APP_HOST, "instance", name + "2"}, true);
        EXPECT_EQ("RUNNING", other.readLine(20000));
        other.closeStdin();
        EXPECT_EQ(0, other.wait());
    }
    first.closeStdin();
    EXPECT_EQ(0, first.wait());
    // Once the first has ended, the next start runs.
    kivotest::ChildProcess next({KIVO_APP_HOST, "instance", name}, true);
    EXPECT_EQ("RUNNING", next.readLine(20000));
    next.closeStdin();
    EXPECT_EQ(0, next.wait());
}

TEST_F(SingleInstanceTest, SelfRestartRunsWhileTheOldInstanceHoldsOn)
{
    const std::u16string name = u"kivo-selfrestart";
    boost::shared_ptr<Ostrel::IOManager> io(new Ostrel::IOManager(1, false));
    SingleInstance::ptr old = acquireSingleInstance(name, false, {});
    ASSERT_TRUE(old);
    std::mutex mutex;
    std::vector<std::string> seen;
    old->waitForActivation(io, [&](const std::vector<std::string> &s) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back("old:" + (s.empty() ? std::string() : s[0]));
    });
    // A plain second start in this process is turned away, and the holder hears of it.
    EXPECT_FALSE(acquireSingleInstance(name, false, {"/folder"}));
    EXPECT_TRUE(badgetest::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return seen.size() == 1;
        },
        10000));
    // The self-restart runs all the same.
    SingleInstance::ptr restarted = acquireSingleInstance(name, true, {});
    ASSERT_TRUE(restarted);
    restarted->waitForActivation(io, [&](const std::vector<std::string> &s) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back("new:" + (s.empty() ? std::string() : s[0]));
    });
    old->release();
    old.reset();
    // Once the old one let go, later starts reach the self-restart.
    EXPECT_TRUE(badgetest::waitUntil(
        [&] {
            // (A start in the moment between the two holders may run, and ends again at once.)
            acquireSingleInstance(name, false, {"/again"});
            std::lock_guard<std::mutex> lock(mutex);
            return !seen.empty() && seen.back() == "new:/again";
        },
        20000));
    {
        // Under the lock: a start of the loop above may still be on its way to the new holder.
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ("old:/folder", seen[0]);
    }
    // Releasing removes the instance's pid from the per-user key.
    {
        Preferences key;
        ASSERT_TRUE(key.open());
        ASSERT_TRUE(key.setDword(u"pid", 4242));
    }
    restarted->release();
    restarted.reset();
    io->stop();
    {
        Preferences key;
        ASSERT_TRUE(key.open());
        EXPECT_EQ(0u, key.getDword(u"pid", 0));
    }
    // Released: the name is free again.
    SingleInstance::ptr again = acquireSingleInstance(name, false, {});
    EXPECT_TRUE(again);
}

// The two roads of a start that does not run: another instance holds the lock (nothing failed),
// or the lock cannot be made at all, which is told once with the path and the system's error (a
// socket path too long with its length and the limit) and is never mistaken for a running
// instance.
TEST_F(SingleInstanceTest, ALockThatCannotBeMadeIsToldWithItsPathAndError)
{
    const std::u16string name = u"kivo-cannot-lock";
    const std::string run = temp.run.path();
    const std::string folder = run + "/kivosync";
    // A runtime folder deep enough that the pipe's socket path has 108 bytes, one past the limit.
    const std::string socketTail = "/kivosync/" + Ostrel::toUtf8(name);
    const std::string deep = run + "/" + std::string(108 - run.size() - 1 - socketTail.size(), 'd');
    const std::string deepSocket = deep + socketTail;
    ASSERT_EQ(108u, deepSocket.size());
    struct Case
    {
        const char *what;
        std::function<void()> prepare;  // makes the runtime place unusable
        std::string runtime;  // XDG_RUNTIME_DIR for the start
        std::string path;  // what the failure names
        std::string error;  // and the start of its error text
    };
    const std::vector<Case> cases = {
        {"the runtime folder is a file", [&] { std::ofstream(run + "/plain-file") << "x"; },
         run + "/plain-file", run + "/plain-file/kivosync",
         "The system cannot find the path specified. (error 3)"},
        {"the program's folder is a link",
         [&] {
             boost::filesystem::create_directories(temp.dir / "elsewhere");
             ::symlink((temp.dir / "elsewhere").c_str(), folder.c_str());
         },
         run, folder, "Access is denied. (error 5)"},
        {"a folder holds the lock file's place",
         [&] {
             boost::filesystem::remove(folder);
             boost::filesystem::create_directories(folder);
             ::chmod(folder.c_str(), 0700);
             boost::filesystem::create_directories(folder + "/" + Ostrel::toUtf8(name) +
                                                   ".instance");
         },
         run, folder + "/" + Ostrel::toUtf8(name) + ".instance", "Is a directory"},
        {"the pipe's socket path is longer than a socket address holds",
         [&] { boost::filesystem::create_directories(deep); }, deep, deepSocket,
         platform::socketPathTooLong(deepSocket)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        kivotest::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        apptest::LogRecorder log("zosync:main", Ostrel::ERROR);
        SingleInstanceFailure failure;
        EXPECT_FALSE(acquireSingleInstance(name, false, {}, &failure));
        EXPECT_TRUE(failure.failed());
        EXPECT_EQ(c.path, failure.path);
        EXPECT_EQ(c.error, failure.error);
        EXPECT_EQ(1, log.count(Ostrel::ERROR,
                               "Cannot make the single-instance lock " + c.path + ": " + c.error));
        // A self-restart cannot run without the lock either.
        EXPECT_FALSE(acquireSingleInstance(name, true, {}, nullptr));
    }
    // Another instance holding the lock is no failure: nothing to tell but the hand-over.
    boost::filesystem::remove_all(folder);
    kivotest::ChildProcess first({KIVO_APP_HOST, "instance", Ostrel::toUtf8(name)}, true);
    ASSERT_EQ("RUNNING", first.readLine(20000));
    SingleInstanceFailure failure;
    EXPECT_FALSE(acquireSingleInstance(name, false, {}, &failure));
    EXPECT_FALSE(failure.failed());
    EXPECT_TRUE(failure.path.empty());
    EXPECT_EQ("ACTIVATED", first.readLine(20000));
    first.closeStdin();
    EXPECT_EQ(0, first.wait());
}

}  // namespace
