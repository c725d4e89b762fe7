// The whole-program runs give the program a fixed environment of their own (program_util.h), not
// the test's: what the build sets for every test program so that it runs the same on every
// machine must reach the program too, and its sockets' folder leaves room for any login name.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/main/program_util.h"
#include "peers/files.h"
#include "peers/runtime_dir.h"
#include "peers/scoped_env.h"
#include "platform/namedpipe.h"

namespace {

std::string valueOf(const std::vector<std::string> &env, const std::string &name)
{
    for (const std::string &e : env)
        if (e.compare(0, name.size() + 1, name + "=") == 0)
            return e.substr(name.size() + 1);
    return std::string();
}

TEST(ProgramEnvironment, CarriesTheTestsGioModuleFolder)
{
    const char *folder = std::getenv("GIO_MODULE_DIR");
    ASSERT_NE(nullptr, folder) << "the build gives every test program an empty GIO module folder";
    kivotest::TempDir dir;
    kivotest::RuntimeDir runtime;
    const std::vector<std::string> env =
        kivotest::programEnvironment(dir.path(), runtime, "https://127.0.0.1:9", "", 0);
    EXPECT_NE(env.end(), std::find(env.begin(), env.end(), std::string("GIO_MODULE_DIR=") + folder));
}

// The program's longest socket (its single-instance pipe, named after the user's login name) fits a
// socket address below the runtime folder of the whole-program runs for any login name a user may
// have, as it does below the run command's runtime folder for one of up to 34 characters.
TEST(ProgramEnvironment, RuntimeFolderLeavesRoomForTheLongestLoginName)
{
    kivotest::TempDir dir;
    kivotest::RuntimeDir runtime;
    const std::string folder = valueOf(
        kivotest::programEnvironment(dir.path(), runtime, "https://127.0.0.1:9", "", 0),
        "XDG_RUNTIME_DIR");
    ASSERT_FALSE(folder.empty());
    EXPECT_LE(folder.size(), kivotest::RuntimeDir::kLength) << folder;
    // A folder made as the run command makes its own.
    const kivotest::RuntimeDir runCommands;
    const std::string runFolder = runCommands.path();
    const struct
    {
        std::string folder;
        std::size_t login;
        bool fits;
    } cases[] = {
        {folder, 1, true},
        {folder, 14, true},
        {folder, kivotest::kLongestLoginName, true},
        {runFolder, 34, true},
        {runFolder, 35, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder + ", a login name of " + std::to_string(c.login));
        const std::string longest = kivotest::longestProgramSocketPath(c.folder, c.login);
        ASSERT_FALSE(longest.empty()) << "this user's login name was not found in the pipe names";
        EXPECT_EQ(0u, longest.rfind(c.folder + "/kivosync/", 0)) << longest;
        EXPECT_EQ(c.fits, longest.size() <= platform::kMaxSocketPathLength)
            << platform::socketPathTooLong(longest);
    }
}

// The tests' runtime folder is under /tmp and as short as the run command's whatever TMPDIR names,
// the user's alone, named by XDG_RUNTIME_DIR while it lives, and gone with all that a test left in
// it (a socket too) when it ends.
TEST(RuntimeDir, ShortPrivateAndGoneWithAllInIt)
{
    kivotest::TempDir scratch;
    const std::string deep = scratch.path() + "/" + std::string(100, 't');
    ASSERT_EQ(0, ::mkdir(deep.c_str(), 0700));
    const char *old = std::getenv("XDG_RUNTIME_DIR");
    const std::string before = old ? old : "(none)";
    for (const char *tmpdir : {static_cast<const char *>(nullptr), deep.c_str()}) {
        SCOPED_TRACE(std::string("TMPDIR=") + (tmpdir ? tmpdir : "(none)"));
        kivotest::ScopedEnv env("TMPDIR", tmpdir);
        std::string made;
        {
            kivotest::ScopedRuntimeDir runtime;
            made = runtime.path();
            EXPECT_EQ(kivotest::RuntimeDir::kLength, made.size()) << made;
            EXPECT_EQ(0u, made.rfind("/tmp/kivo.", 0)) << made;
            const char *named = std::getenv("XDG_RUNTIME_DIR");
            EXPECT_EQ(made, named ? named : "");
            struct stat st;
            ASSERT_EQ(0, ::lstat(made.c_str(), &st));
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(0700u, st.st_mode & 07777);
            EXPECT_EQ(::geteuid(), st.st_uid);
            // What a test leaves: a folder, a file in it and a listening socket.
            ASSERT_EQ(0, ::mkdir(runtime.file("kivosync").c_str(), 0700));
            kivotest::writeFile(runtime.file("kivosync/left.lock"), "x");
            sockaddr_un address;
            ASSERT_TRUE(platform::fillSocketAddress(runtime.file("kivosync/left"), address));
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address));
            EXPECT_EQ(0, ::listen(fd, 1));
            ::close(fd);
        }
        EXPECT_FALSE(kivotest::fileExists(made)) << made << " is left behind";
        old = std::getenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(before, old ? old : "(none)");
    }
}

}  // namespace
