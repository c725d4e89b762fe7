// Installing an upgrade package on this system: the digest check right before the hand-over (what
// it takes and what it refuses), the installer's argument vector, and the real runner starting a
// program and hearing its end.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/app_test_util.h"
#include "app/core/upgrade_install.h"

namespace {

// The same constant is written to disk and hashed, so the file and its expected digest cannot
// drift apart. It is no complete archive, and the check accepts it, so only the digest and the
// kind of file count.
const std::string kBytes = "!<arch>\ndebian-binary package bytes\n";

class PackageDigest : public ::testing::Test
{
protected:
    PackageDigest() : package(dir.path() + "/kivosync_9.0_amd64.deb")
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test reads it.
        std::ofstream(package) << kBytes;
    }
    // Must stay declared before package: members are initialised in declaration order, and package
    // is built from dir.path().
    apptest::TempDir dir;
    std::string package;
};

TEST_F(PackageDigest, TheDownloadedBytesMatchTheirDigestInEitherCase)
{
    EXPECT_TRUE(UpgradeInstall::packageMatchesDigest(package, apptest::md5Hex(kBytes)));
    std::string upper = apptest::md5Hex(kBytes);
    // The cast to unsigned char keeps toupper within its defined range, whatever the sign of char.
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(UpgradeInstall::packageMatchesDigest(package, upper));
}

TEST_F(PackageDigest, AnythingButTheSameRegularFileIsRefused)
{
    apptest::LogRecorder log("zosync:main", Ostrel::WARN);
    const std::string digest = apptest::md5Hex(kBytes);
    struct Case
    {
        const char *name;
        // Called only when the loop reaches the case, so changes to the disk happen in table
        // order. The cases that need the untouched package must therefore stand before the one
        // that appends to it.
        std::function<std::string()> make;  // the path to check
        std::string digest;
    };
    const Case cases[] = {
        {"no digest", [&] { return package; }, ""},
        {"another digest", [&] { return package; }, apptest::md5Hex(kBytes + "x")},
        {"a digest of another length", [&] { return package; }, digest.substr(1)},
        {"changed after the download",
         [&] {
             // From here on the shared package no longer has the digest, so the later cases use
             // paths of their own.
             std::ofstream(package, std::ios::app) << "more";
             return package;
         },
         digest},
        {"missing", [&] { return dir.path() + "/gone.deb"; }, digest},
        {"a link to the right bytes",
         [&] {
             // The target holds exactly the right bytes, so the link itself is the only reason
             // left to refuse it.
             const std::string real = dir.path() + "/real.deb", link = dir.path() + "/link.deb";
             std::ofstream(real) << kBytes;
             EXPECT_EQ(::symlink(real.c_str(), link.c_str()), 0);
             return link;
         },
         digest},
        {"a folder", [&] { return dir.path(); }, digest},
        {"a pipe nobody writes",
         [&] {
             // Opening a pipe for plain reading blocks until a writer comes, so a check that did
             // so would hang here instead of returning false.
             const std::string fifo = dir.path() + "/fifo.deb";
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             return fifo;
         },
         digest},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(UpgradeInstall::packageMatchesDigest(c.make(), c.digest));
    }
    // A total over the table: eight refusals must leave at least eight warnings, and more are
    // allowed.
    EXPECT_GE(log.lines().size(), sizeof cases / sizeof cases[0]);
}

TEST(InstallerCommand, IsTheSystemsInstallerWithThePackageLastAndASeam)
{
    EXPECT_EQ(UpgradeInstall::installerArguments("/tmp/k/kivosync_9.0_amd64.deb"),
              (std::vector<std::string>{"pkexec", "apt-get", "install", "-y",
                                        "/tmp/k/kivosync_9.0_amd64.deb"}));
    // The command is shared by the whole process, so the old one is kept and put back for the
    // tests that follow.
    std::vector<std::string> previous = UpgradeInstall::setInstallerCommand({"xdg-open"});
    EXPECT_EQ(UpgradeInstall::installerArguments("/p.deb"),
              (std::vector<std::string>{"xdg-open", "/p.deb"}));
    UpgradeInstall::setInstallerCommand(previous);
    EXPECT_EQ(UpgradeInstall::installerArguments("/p.deb").front(), "pkexec");
}

TEST(InstallPermission, RootMayInstallAndTheCheckIsASeam)
{
    // Only root has a fixed answer; for another user the result depends on the system, so nothing
    // is expected.
    if (::geteuid() == 0) {
        EXPECT_TRUE(UpgradeInstall::canInstall());
    }
    UpgradeInstall::setInstallPermission([] { return false; });
    EXPECT_FALSE(UpgradeInstall::canInstall());
    UpgradeInstall::setInstallPermission(nullptr);
}

// The real runner: a program that cannot start is the call's failure; one that starts is heard
// ending, with its status, on a thread of its own.
TEST(InstallerRunner, StartsWithoutAShellAndReportsTheEnd)
{
    struct Case
    {
        std::vector<std::string> argv;
        bool starts;
        int status;
    };
    apptest::TempDir dir;
    // A shell would split this at the semicolon, creating "ran" and then running a second touch.
    // Passed as one argument, it names a single file.
    const std::string marker = dir.path() + "/ran; touch injected";
    for (const Case &c :
         {Case{{"true"}, true, 0}, Case{{"false"}, true, 1},
          Case{{"/nonexistent/installer", "x"}, false, 0}, Case{{"touch", marker}, true, 0}}) {
        SCOPED_TRACE(c.argv.front());
        std::mutex mutex;
        std::condition_variable cv;
        bool ended = false;
        // No case expects -1, so a status that was never delivered cannot pass for a real one.
        int status = -1;
        // The callback uses the loop's locals by reference from another thread, so the iteration
        // must not end before it has run. Notifying under the lock keeps the waiter from
        // destroying cv while notify_all is still using it.
        const bool started = UpgradeInstall::runInstaller(c.argv, [&](int s) {
            std::lock_guard<std::mutex> lock(mutex);
            status = s;
            ended = true;
            cv.notify_all();
        });
        EXPECT_EQ(started, c.starts);
        if (!started)
            continue;
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a program that ends before the wait begins; the time limit turns a
        // lost callback into a failure instead of a hang.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended; }));
        EXPECT_EQ(status, c.status);
    }
    // The argument with a shell's separator in it is one file name, never a second command.
    EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
}

}  // namespace
