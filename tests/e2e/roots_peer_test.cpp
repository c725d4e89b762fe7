// A sync folder that goes away under a running client without being deleted: unmounted, or no
// longer readable to the client. Neither is a deletion of what it held: the service deletes
// nothing, the other client keeps every file, and once the folder is back the client syncs again.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "e2e/e2e_util.h"

namespace {

using e2e::readFile;
using e2e::writeFile;

// Alpha's log names every scan it starts ("Starting scan of <folder>").
e2e::ClientOptions scansLogged()
{
    e2e::ClientOptions o;
    o.extraSettings.push_back("log.debugmask=zosync:localscan");
    return o;
}

class Roots : public e2e::Suite
{
protected:
    ~Roots() override
    {
        // Whatever a failed test left mounted goes (lazily: a client may still hold it).
        for (const std::string &m : mounted)
            ::umount2(m.c_str(), MNT_DETACH);
    }

    // Syncs a file and a folder from alpha; beta's tree is then the one to keep.
    void syncSomething()
    {
        e2e::makeDirs(a->path("d"));
        writeFile(a->path("one.txt"), "one");
        writeFile(a->path("d/two.txt"), "two");
        ASSERT_TRUE(converged());
        before = e2e::readTree(b->folder);
        ASSERT_EQ(before.count("d/two.txt"), 1u);
    }

    // The number of times alpha's log names a scan of its folder.
    size_t scansOfAlpha()
    {
        const std::string log = readFile(a->data + "/client.log");
        const std::string needle = "Starting scan of " + a->folder;
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    }

    // While the folder is away: alpha rescans it (asked twice) and its log says why it reports
    // no deletion (`seen`), the service deletes nothing, beta keeps its tree.
    void expectNothingDeleted(const std::string &seen)
    {
        for (int i = 0; i < 2; ++i) {
            const size_t scans = scansOfAlpha();
            ASSERT_TRUE(a->send("scan"));
            EXPECT_TRUE(e2e::eventually([&] { return scansOfAlpha() > scans; }, 60000))
                << "alpha did not rescan its folder\n"
                << a->logTail();
        }
        EXPECT_NE(readFile(a->data + "/client.log").find(seen), std::string::npos)
            << "alpha's scans did not meet the folder's absence\n"
            << a->logTail();
        ASSERT_TRUE(quietOf({b})) << report();
        EXPECT_EQ(deletedOnService(), std::vector<std::string>()) << report();
        EXPECT_EQ(e2e::diffTrees(before, e2e::readTree(b->folder), "before", b->name), "");
    }

    // Back: a new file on alpha reaches beta, and still nothing was deleted.
    void expectRecovered()
    {
        writeFile(a->path("after.txt"), "written once the folder was back");
        ASSERT_TRUE(converged()) << report();
        EXPECT_EQ(readFile(b->path("after.txt")), "written once the folder was back");
        EXPECT_EQ(readFile(b->path("d/two.txt")), "two");
        EXPECT_EQ(deletedOnService(), std::vector<std::string>()) << report();
    }

    std::vector<std::string> mounted;
    e2e::Tree before;
};

TEST_F(Roots, UnmountedFolderDeletesNothingAndComesBack)
{
    a = &addClient("alpha", "alpha");
    b = &addClient("beta", "beta");
    if (::mount("kivo-e2e", a->folder.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
        GTEST_SKIP() << "mounting a tmpfs was refused: " << std::strerror(errno);
    mounted.push_back(a->folder);
    a->start(scansLogged());
    b->start();
    ASSERT_TRUE(converged()) << report();
    syncSomething();

    // A second mount of the same file system keeps its content while the folder is unmounted.
    const std::string keep = a->base + "/kept";
    e2e::makeDirs(keep);
    ASSERT_EQ(::mount(a->folder.c_str(), keep.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    mounted.insert(mounted.begin(), keep);
    if (::umount2(a->folder.c_str(), 0) != 0) {
        ASSERT_EQ(::umount2(a->folder.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
    // The folder is now the empty directory under the mount point.
    ASSERT_FALSE(std::filesystem::exists(a->path("one.txt")));
    expectNothingDeleted("its root is no longer the folder it was");

    ASSERT_EQ(::mount(keep.c_str(), a->folder.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    ASSERT_TRUE(std::filesystem::exists(a->path("one.txt")));
    expectRecovered();
}

// The client runs without the capabilities that let root read any folder, so that a folder it
// may not read stays unreadable to it; its own files (root's, like the client) stay reachable.
TEST_F(Roots, UnreadableFolderDeletesNothingAndComesBack)
{
    e2e::ClientOptions alpha = scansLogged();
    alpha.runUnder = {"setpriv", "--inh-caps=-all",
                      "--bounding-set=-dac_override,-dac_read_search"};
    startPair(alpha);
    syncSomething();

    ASSERT_EQ(::chmod(a->folder.c_str(), 0), 0) << std::strerror(errno);
    expectNothingDeleted("Permission denied");

    ASSERT_EQ(::chmod(a->folder.c_str(), 0700), 0) << std::strerror(errno);
    expectRecovered();
}

}  // namespace
