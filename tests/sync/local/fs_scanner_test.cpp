// The file-system scanner on real folders: what it reports, what it never reports, and when it
// says its walk was not complete.
#include "sync/services/fs_scanner.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "ostrel/config.h"
#include "ostrel/log_capture_util.h"
#include "platform/namedpipe.h"
#include "sync/local/local_scan_util.h"
#include "sync/local/local_watch_util.h"
#include "sync/services/fs_utils.h"

using localtest::writeFile;

namespace {

// Every test builds its own tree below m_dir, so names such as "t/one" are relative to that
// folder, and walk gives its results back in the same form.
class FSScannerTest : public ::testing::Test
{
protected:
    std::string path(const std::string &relative) const { return m_dir.path() + "/" + relative; }
    // It hides the system call inside the fixture, which is why tests that want the plain call
    // write ::mkdir. Missing parents are made too: "t/a/b" needs no earlier call for "t". A failed
    // ASSERT here returns from this helper only; the test goes on, with the failure recorded.
    void mkdir(const std::string &relative) { ASSERT_TRUE(Sync::mkdir_p(path(relative))); }

    struct Walk
    {
        // Both hold paths relative to m_dir and are sorted before walk returns, so tests can
        // compare them with fixed lists.
        std::vector<std::string> files, directories;
        bool complete;
    };
    // Relative paths, sorted.
    Walk walk(const std::string &root, bool recursive, bool reportRoots = false,
              const Sync::FSScanner::CancelPredicate &cancelled = {})
    {
        Walk w;
        Sync::FSScanner scanner(std::set<std::string>{root});
        // The extra 1 drops the slash: with m_dir at "/tmp/x" (6 characters), "/tmp/x/t/a" is cut
        // at 7 and becomes "t/a". A path no longer than m_dir's own is kept whole, as there is
        // nothing to cut.
        auto relative = [&](const std::string &p) {
            return p.size() > m_dir.path().size() ? p.substr(m_dir.path().size() + 1) : p;
        };
        w.complete = scanner.scan([&](const std::string &p) { w.files.push_back(relative(p)); },
                                  [&](const std::string &p) { w.directories.push_back(relative(p)); },
                                  recursive, reportRoots, cancelled);
        // The order in which a folder lists its entries is not fixed, so unsorted results could
        // differ between file systems.
        std::sort(w.files.begin(), w.files.end());
        std::sort(w.directories.begin(), w.directories.end());
        return w;
    }

    localtest::TempDir m_dir;
};

typedef std::vector<std::string> Names;

TEST_F(FSScannerTest, ReportsFilesAndDirectoriesFlatOrRecursive)
{
    mkdir("t/a/b");
    writeFile(path("t/one"));
    writeFile(path("t/a/two"));
    writeFile(path("t/a/b/three"));
    // Flat means the direct entries only: "t/a" is reported but not entered, and "t" itself is
    // absent because reportRoots is left false.
    Walk flat = walk(path("t"), false);
    EXPECT_TRUE(flat.complete);
    EXPECT_EQ(Names({"t/one"}), flat.files);
    EXPECT_EQ(Names({"t/a"}), flat.directories);
    // With reportRoots set, "t" joins the directories found below it.
    Walk deep = walk(path("t"), true, true);
    EXPECT_TRUE(deep.complete);
    EXPECT_EQ(Names({"t/a/b/three", "t/a/two", "t/one"}), deep.files);
    EXPECT_EQ(Names({"t", "t/a", "t/a/b"}), deep.directories);
}

TEST_F(FSScannerTest, AnEmptyDirectoryWithoutItsRootReportsNothing)
{
    mkdir("empty");
    Walk w = walk(path("empty"), true);
    EXPECT_TRUE(w.complete);
    EXPECT_TRUE(w.files.empty());
    EXPECT_TRUE(w.directories.empty());
}

TEST_F(FSScannerTest, ARelativeRootIsMadeAbsolute)
{
    mkdir("rel");
    writeFile(path("rel/f"));
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof(cwd)));
    // The working directory belongs to the whole process. It is put back before the result is
    // compared, so later tests don't start inside this folder.
    ASSERT_EQ(0, ::chdir(m_dir.path().c_str()));
    std::vector<std::string> files;
    Sync::scanTree("rel", [&](const std::string &p) { files.push_back(p); }, {}, true);
    ASSERT_EQ(0, ::chdir(cwd));
    EXPECT_EQ(Names({path("rel/f")}), files);
}

TEST_F(FSScannerTest, SymbolicLinks)
{
    mkdir("t/dir");
    mkdir("outside");
    writeFile(path("t/file"));
    writeFile(path("outside/secret"));
    ASSERT_EQ(0, ::mkfifo(path("t/fifo").c_str(), 0644));
    ASSERT_EQ(0, ::symlink(path("t/file").c_str(), path("t/to-file").c_str()));
    ASSERT_EQ(0, ::symlink(path("t/dir").c_str(), path("t/to-dir").c_str()));
    ASSERT_EQ(0, ::symlink(path("outside/secret").c_str(), path("t/to-outside").c_str()));
    ASSERT_EQ(0, ::symlink(path("outside").c_str(), path("t/to-outside-dir").c_str()));
    // The target does not exist but would lie inside the root, so both cases below expect the link
    // to be reported as a file.
    ASSERT_EQ(0, ::symlink(path("t/nowhere").c_str(), path("t/dangling").c_str()));
    // A link to a special file is expected in neither list, just like the fifo itself.
    ASSERT_EQ(0, ::symlink(path("t/fifo").c_str(), path("t/to-fifo").c_str()));
    struct Case
    {
        const char *follow;
        Names files;
    } cases[] = {
        // Following: a link to a folder is left out, since its target is walked where it lies.
        {"1", {"t/dangling", "t/file", "t/to-file"}},
        // Not following: the link itself stands for a file, but only inside the roots.
        {"0", {"t/dangling", "t/file", "t/to-dir", "t/to-file"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.follow);
        // The cast gives null when the setting is not registered yet, or is not a bool. It is then
        // registered here, so that the override below has a variable to set.
        Ostrel::ConfigVar<bool>::ptr var =
            boost::dynamic_pointer_cast<Ostrel::ConfigVar<bool>>(
                Ostrel::Config::lookup("zosync.followsymlink"));
        if (!var)
            var = Ostrel::Config::lookup<bool>("zosync.followsymlink", true, "test");
        Ostrel::ScopedConfigVarOverride follow("zosync.followsymlink", c.follow);
        // Made anew for each case, so the count of one warning below is not mixed with the other
        // case's messages.
        ostreltest::LogCapture log("zosync:fsscanner", Ostrel::VERBOSE);
        Walk w = walk(path("t"), true);
        EXPECT_TRUE(w.complete);
        EXPECT_EQ(c.files, w.files);
        EXPECT_EQ(Names({"t/dir"}), w.directories);
        // The text goes on after the path, so a message about "t/to-outside-dir" cannot be counted
        // here.
        EXPECT_EQ(1u, log.count("Ignoring sym link " + path("t/to-outside") +
                                " because it points outside the synchronised folders"));
    }
}

TEST_F(FSScannerTest, ALinkIntoAWiderBoundaryIsReported)
{
    mkdir("t");
    writeFile(path("shared"));
    ASSERT_EQ(0, ::symlink(path("shared").c_str(), path("t/link").c_str()));
    std::vector<std::string> files;
    // The walk starts at "t", but the last argument widens the allowed area to all of m_dir. The
    // link's target "shared" lies outside "t" and inside that area, so the link is reported.
    Sync::scanTree(path("t"), [&](const std::string &p) { files.push_back(p); }, {}, true, {},
                   std::set<std::string>{m_dir.path()});
    EXPECT_EQ(Names({path("t/link")}), files);
}

TEST_F(FSScannerTest, SpecialFilesAreNeverReported)
{
    mkdir("t");
    writeFile(path("t/plain"));
    ASSERT_EQ(0, ::mkfifo(path("t/fifo").c_str(), 0644));
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address;
    std::string socketPath = path("t/sock");
    // A socket address has room for a short path only, so a long temporary folder name makes this
    // fail, with the reason printed.
    ASSERT_TRUE(platform::fillSocketAddress(socketPath, address))
        << platform::socketPathTooLong(socketPath);
    // Binding is what creates the entry "t/sock" in the folder; without it the walk would have no
    // socket to leave out.
    ASSERT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
    Walk w = walk(path("t"), true);
    ::close(sock);
    EXPECT_TRUE(w.complete);
    EXPECT_EQ(Names({"t/plain"}), w.files);
}

TEST_F(FSScannerTest, NamesThatAreNotUtf8AreSkippedWithAWarning)
{
    mkdir("t");
    writeFile(path("t/good-\xc3\xa9"));
    // Made with the plain calls: the engine's own helpers refuse such names.
    writeFile(path("t/bad-\xff"));
    // 0xC3 opens a two-byte character and needs a second byte from 0x80 to 0xBF; 0x28 is a plain
    // "(".
    ASSERT_EQ(0, ::mkdir(path("t/bad-dir-\xc3\x28").c_str(), 0755));
    writeFile(path("t/bad-dir-\xc3\x28/inside"));
    ostreltest::LogCapture log("zosync:fsscanner", Ostrel::WARN);
    Walk w = walk(path("t"), true);
    EXPECT_TRUE(w.complete);
    EXPECT_EQ(Names({"t/good-\xc3\xa9"}), w.files);
    EXPECT_TRUE(w.directories.empty());
    // One warning for the file and one for the folder. "inside" adds none, since a skipped folder
    // is not entered. The message names the parent folder, not the bad name.
    EXPECT_EQ(2u, log.count("Skipping a name that is not valid UTF-8 in " + path("t")));
}

TEST_F(FSScannerTest, Utf8Validation)
{
    struct Case
    {
        // Decoded without range checks, 0xC0 0xAF would give 0x2F, 0xED 0xA0 0x80 would give
        // 0xD800, and 0xF4 0x90 0x80 0x80 would give 0x110000, one past the highest code point.
        const char *text;
        bool valid;
    } cases[] = {
        {"plain", true},
        {"\xc3\xa9", true},                 // é
        {"\xe2\x82\xac", true},             // €
        {"\xf0\x9f\x98\x80", true},         // an emoji
        {"\xff", false},                    // never a UTF-8 byte
        {"\xc3", false},                    // cut short
        {"\xc0\xaf", false},                // overlong "/"
        {"\xe0\x80\xaf", false},            // overlong "/"
        {"\xed\xa0\x80", false},            // a surrogate
        {"\xf4\x90\x80\x80", false},        // above U+10FFFF
        {"\xc3\x28", false},                // bad continuation
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.valid, Sync::isValidUtf8(c.text)) << c.text;
}

TEST_F(FSScannerTest, AnUnreadableDirectoryMakesTheWalkIncomplete)
{
    mkdir("t/locked/deep");
    mkdir("t/open");
    writeFile(path("t/open/f"));
    writeFile(path("t/locked/hidden"));
    // The mode is taken away only after the contents are made, since nothing could be created in
    // the folder by an ordinary user afterwards.
    ASSERT_EQ(0, ::chmod(path("t/locked").c_str(), 0));
    Walk w;
    {
        // A process that may override permissions, such as one run by root, would read the locked
        // folder anyway and the walk would be complete. The override is given up for this block
        // only.
        localtest::NoPermissionOverride plain;
        if (!plain.active()) {
            ::chmod(path("t/locked").c_str(), 0755);
            // The skip returns from the test at once, so the folder's mode has to be restored
            // before it.
            GTEST_SKIP() << "cannot give up the permission override";
        }
        ostreltest::LogCapture log("zosync:fsscanner", Ostrel::WARN);
        w = walk(path("t"), true);
        EXPECT_EQ(1u, log.count("Scanning error: "));
    }
    ASSERT_EQ(0, ::chmod(path("t/locked").c_str(), 0755));
    EXPECT_FALSE(w.complete);
    // The rest of the tree is still walked.
    EXPECT_EQ(Names({"t/open/f"}), w.files);
    // "t/locked" is listed by its readable parent and so is reported; "t/locked/deep" could be
    // found only by reading the locked folder.
    EXPECT_EQ(Names({"t/locked", "t/open"}), w.directories);
    // A missing root is a failed walk too, and no directory, even when roots are reported.
    EXPECT_FALSE(walk(path("missing"), true).complete);
    Walk gone = walk(path("missing"), true, true);
    EXPECT_FALSE(gone.complete);
    EXPECT_TRUE(gone.directories.empty());
    EXPECT_TRUE(gone.files.empty());
}

TEST_F(FSScannerTest, CancellingStopsAtTheNextDirectory)
{
    mkdir("t/a");
    mkdir("t/b");
    writeFile(path("t/top1"));
    writeFile(path("t/top2"));
    writeFile(path("t/a/x"));
    writeFile(path("t/b/y"));
    int asked = 0;
    bool stop = false;
    std::vector<std::string> files;
    Sync::FSScanner scanner(std::set<std::string>{path("t")});
    scanner.scan(
        [&](const std::string &p) {
            files.push_back(p);
            // The first file reported asks for the stop, whichever of top1 and top2 it is. The
            // other still arrives, which gives the two files expected below.
            stop = true;
        },
        {}, true, false, [&] {
            ++asked;
            return stop;
        });
    // The directory being read is read to its end; no directory below it is entered.
    EXPECT_EQ(2u, files.size());
    EXPECT_TRUE(std::none_of(files.begin(), files.end(), [&](const std::string &f) {
        return f == path("t/a/x") || f == path("t/b/y");
    }));
    // A second question shows that the predicate is asked again during the walk, not just once at
    // its start.
    EXPECT_GE(asked, 2);
}

TEST_F(FSScannerTest, ARemovalWalkReportsEveryEntryAndFollowsNothing)
{
    mkdir("t");
    mkdir("outside");
    writeFile(path("outside/keep"));
    // If the link were followed, "keep" would turn up in the result, and a removal based on it
    // would reach outside the tree.
    ASSERT_EQ(0, ::symlink(path("outside").c_str(), path("t/link").c_str()));
    ASSERT_EQ(0, ::mkfifo(path("t/fifo").c_str(), 0644));
    Sync::FSScanner scanner(std::set<std::string>{path("t")});
    // In the tests above a fifo and a link leading outside the root are left out; with this set,
    // both must be reported.
    scanner.setReportEveryEntry(true);
    std::vector<std::string> files;
    scanner.scan([&](const std::string &p) { files.push_back(p); }, {}, true, false);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(Names({path("t/fifo"), path("t/link")}), files);
}

}  // namespace
