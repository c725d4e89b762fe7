// Situations that once kept a client busy for ever: each ends in a stable state in which nothing
// is lost, and the clients go quiet.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/e2e_util.h"

namespace {

using e2e::readFile;
using e2e::writeFile;

class Settling : public e2e::Suite
{
protected:
    // Notification lines "N <type> <code> <path>" of the client's current run.
    int notices(const e2e::Client &c, const std::string &type, int code, const std::string &path)
    {
        const std::string line = "N " + type + " " + std::to_string(code) + " " + path;
        int n = 0;
        const std::vector<std::string> lines = c.lines();
        for (size_t i = c.runStart(); i < lines.size(); ++i)
            n += lines[i] == line;
        return n;
    }
    // Whether some file of the client's folder holds content (under any name).
    bool holds(const e2e::Client &c, const std::string &content)
    {
        for (const auto &e : e2e::readTree(c.folder))
            if (e.second == "F" + content)
                return true;
        return false;
    }
};

// Alpha has a file "clash"; another device makes a folder of that name with a file in it. The
// folder and its file come down to alpha, alpha's file is kept as a conflicted copy, and both
// clients end with the same tree as the service.
TEST_F(Settling, FileAndFolderOfOneName)
{
    startPair();
    b->quit();
    writeFile(a->path("clash"), "alpha's file named clash");
    ASSERT_TRUE(quietOf({a})) << report();
    // Beta, stopped, never saw alpha's file: its folder of that name goes up when it starts.
    e2e::makeDirs(b->path("clash"));
    writeFile(b->path("clash/inner.txt"), "beta's file in the folder clash");
    b->start();
    // Both settle with the folder, its file and alpha's file under a conflicted-copy name; the
    // service holds both files (the folder object itself it refused while alpha's file held the
    // name, so the trees are compared file by file).
    ASSERT_TRUE(e2e::eventually(
        [&] {
            return readFile(a->path("clash/inner.txt")) == "beta's file in the folder clash" &&
                   holds(*b, "alpha's file named clash");
        },
        120000))
        << report();
    ASSERT_TRUE(quiet()) << report();
    const e2e::ServiceTree service = serviceTree();
    for (e2e::Client *c : {a, b}) {
        EXPECT_EQ(readFile(c->path("clash/inner.txt")), "beta's file in the folder clash")
            << c->name << "\n"
            << report();
        EXPECT_TRUE(holds(*c, "alpha's file named clash")) << c->name << "\n" << report();
        for (const auto &e : e2e::readTree(c->folder)) {
            if (e.second[0] == 'F') {
                EXPECT_TRUE(service.count(e.first)) << c->name << ": " << e.first;
            }
        }
    }
}

// Alpha's followed link in a folder it may not change meets beta's newer version: the link cannot
// be moved to a conflicted-copy name. The upload is given up once with the user told, alpha's
// content stays where it is, beta's version stays on the service, and alpha goes quiet.
TEST_F(Settling, ConflictWhoseCopyCannotBeMadeIsGivenUp)
{
    // Without the capabilities that let root change any folder, alpha cannot change a folder
    // it may only read.
    e2e::ClientOptions alpha;
    alpha.runUnder = {"setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search"};
    startPair(alpha);
    writeFile(a->path("target.txt"), "the first content");
    e2e::makeDirs(a->path("locked"));
    ASSERT_EQ(::symlink("../target.txt", a->path("locked/link.txt").c_str()), 0);
    // The link goes up as the file it leads to (the trees differ in kind there, so no
    // convergence check).
    ASSERT_TRUE(e2e::eventually(
        [&] { return readFile(b->path("locked/link.txt")) == "the first content"; }, 60000))
        << report();
    ASSERT_TRUE(quiet()) << report();

    a->quit();
    writeFile(b->path("locked/link.txt"), "beta's newer version");
    ASSERT_TRUE(quietOf({b})) << report();
    writeFile(a->path("target.txt"), "alpha's edit through the link");
    ASSERT_EQ(::chmod(a->path("locked").c_str(), 0555), 0);
    struct Unlock
    {
        std::string path;
        ~Unlock() { ::chmod(path.c_str(), 0755); }
    } unlock{a->path("locked")};
    a->start(alpha);
    ASSERT_TRUE(quiet()) << report();
    EXPECT_EQ(notices(*a, "UPLOAD_ERROR", 3004, a->path("locked/link.txt")), 1) << report();
    EXPECT_EQ(readFile(a->path("target.txt")), "alpha's edit through the link");
    EXPECT_EQ(readFile(b->path("target.txt")), "alpha's edit through the link");
    EXPECT_EQ(readFile(b->path("locked/link.txt")), "beta's newer version");
    struct stat st;
    ASSERT_EQ(::lstat(a->path("locked/link.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Nothing more happens: the clients stay quiet.
    ASSERT_TRUE(quiet()) << report();
    EXPECT_EQ(notices(*a, "UPLOAD_ERROR", 3004, a->path("locked/link.txt")), 1) << report();
}

// A listing the service answers with an error is tried again after the retry delay: another
// device's file arrives although no further change signal comes.
TEST_F(Settling, FailedListingIsTriedAgain)
{
    startPair();
    b->quit();
    const int faults = 1000;
    side.control("POST", "fault",
                 R"({"kind": "status", "status": 503, "listener": "main", "method": "GET", )"
                 R"("match": "/namedObjects/1", "count": )" +
                     std::to_string(faults) + "}");
    storeRemote("from-elsewhere.txt", "made on another device");
    // The listing the change signal asked for fails (the client's own retries included).
    ASSERT_TRUE(e2e::eventually(
        [&] {
            const std::string log = readFile(a->data + "/client.log");
            return log.find("vandril list") != std::string::npos &&
                   log.find("server error - ") != std::string::npos;
        },
        60000))
        << report();
    side.control("DELETE", "fault");
    ASSERT_TRUE(e2e::eventually([&] {
        return readFile(a->path("from-elsewhere.txt")) == "made on another device";
    }, 60000)) << report();
    ASSERT_TRUE(quietOf({a})) << report();
}

}  // namespace
