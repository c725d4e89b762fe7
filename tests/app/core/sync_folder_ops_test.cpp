// The sync folder's keeping without a display: refused and questioned locations, moves on one
// file system and across two (with a planted copy failure), renaming aside, and the marker.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/core/sync_folder_ops.h"
#include "sync/services/fs_utils.h"

using namespace SyncFolderOps;

namespace {

// Owns one temporary folder for the length of a test. path is empty when the folder could not be
// made, and the destructor then removes nothing.
class ScratchDir
{
public:
    explicit ScratchDir(const std::string &base = "/tmp")
    {
        // mkdtemp writes the chosen name over the six X characters in place, so it needs a buffer
        // it may change, and pattern holds the final path afterwards.
        std::string pattern = base + "/kivo-folder-XXXXXX";
        path = ::mkdtemp(&pattern[0]) ? pattern : std::string();
    }
    ~ScratchDir()
    {
        // Files and all (the engine's removeDirectoryTree leaves files its predicate does not
        // allow, and without one all of them).
        if (!path.empty()) {
            // With an error code remove_all reports failure quietly; the other form throws, and an
            // exception leaving a destructor would end the whole test program.
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
    std::string path;
};

void writeText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A missing file reads as an empty text, so tests that care about the difference ask exists() as
// well.
std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A small tree: a/one.txt, a/sub/two.txt, a/sub/deeper/three.txt, a/link -> one.txt.
void makeTree(const std::string &root)
{
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/sub").c_str(), 0755);
    ::mkdir((root + "/sub/deeper").c_str(), 0700);
    writeText(root + "/one.txt", "first");
    writeText(root + "/sub/two.txt", "second");
    writeText(root + "/sub/deeper/three.txt", "third");
    // The target is relative, so the link still leads to the moved one.txt once the whole tree
    // lies elsewhere.
    ASSERT_EQ(0, ::symlink("one.txt", (root + "/link").c_str()));
}

void expectTree(const std::string &root)
{
    EXPECT_EQ("first", readText(root + "/one.txt"));
    EXPECT_EQ("second", readText(root + "/sub/two.txt"));
    EXPECT_EQ("third", readText(root + "/sub/deeper/three.txt"));
    // readlink does not end the text with a zero. The cleared buffer with one byte held back makes
    // sure there is one for the comparison, and 7 is the length of "one.txt".
    char link[64] = {0};
    EXPECT_EQ(7, ::readlink((root + "/link").c_str(), link, sizeof(link) - 1));
    EXPECT_STREQ("one.txt", link);
    struct stat st;
    ASSERT_EQ(0, ::stat((root + "/sub/deeper").c_str(), &st));
    // The folder was made with 0700, unlike its parents with 0755, so a move that copies into new
    // folders has to carry the mode over as well.
    EXPECT_EQ(0700u, st.st_mode & 07777);
}

// Gives a folder on a file system other than that of /tmp, or an empty string if there is none, in
// which case the callers skip what needs two.
std::string otherFileSystemBase()
{
    struct statfs tmp, shm;
    if (::statfs("/tmp", &tmp) != 0 || ::statfs("/dev/shm", &shm) != 0)
        return std::string();
    struct stat a, b;
    // The device number decides: a rename works only within one device, so equal numbers would not
    // exercise the copying.
    if (::stat("/tmp", &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
        return std::string();
    return "/dev/shm";
}

TEST(SyncFolderPaths, TrailingSeparatorsAndComponents)
{
    EXPECT_EQ("/home/me/Sync", stripTrailingSeparators("/home/me/Sync///"));
    // The root keeps its one slash, as stripping it too would leave an empty path.
    EXPECT_EQ("/", stripTrailingSeparators("///"));
    EXPECT_EQ("Sync", lastComponent("/home/me/Sync/"));
    EXPECT_EQ("/home/me", parentFolder("/home/me/Sync"));
    EXPECT_EQ("/", parentFolder("/top"));
}

TEST(SyncFolderLocation, RefusedQuestionedAndAcceptedLocations)
{
    ScratchDir home;
    ASSERT_FALSE(home.path.empty());
    // The link lies beside the home folder, not in it, so it is recognised as home only by where
    // it leads and not by its spelling.
    const std::string link = home.path + "-link";
    ASSERT_EQ(0, ::symlink(home.path.c_str(), link.c_str()));
    struct Case
    {
        std::string path;
        Location expected;
    };
    // Spellings such as "/tmp/.." or a trailing "/." are judged by the place they resolve to. A
    // folder that does not exist yet is acceptable, even with missing parents.
    const Case cases[] = {
        {"", Location::Empty},
        {"relative/Sync", Location::NotAbsolute},
        {"/", Location::SystemRoot},
        {"//", Location::SystemRoot},
        {"/tmp/..", Location::SystemRoot},
        {home.path, Location::HomeFolder},
        {home.path + "/", Location::HomeFolder},
        {home.path + "/.", Location::HomeFolder},
        {link, Location::HomeFolder},
        {home.path + "/Sync", Location::Acceptable},
        {home.path + "/not/yet/made", Location::Acceptable},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, checkLocation(c.path, home.path)) << "'" << c.path << "'";
    ::unlink(link.c_str());
    // The top of another mounted file system is acceptable only after a question.
    if (!otherFileSystemBase().empty()) {
        EXPECT_EQ(Location::VolumeRoot, checkLocation("/dev/shm", home.path));
    }
}

TEST(SyncFolderMove, SameFileSystemMovesTheWholeTreeInOneStep)
{
    ScratchDir base;
    makeTree(base.path + "/a");
    // Neither "deep" nor "deep/er" exists, so the move has to make the parents of the target
    // first.
    const MoveReport report = moveDirectory(base.path + "/a", base.path + "/deep/er/b");
    EXPECT_EQ(MoveResult::Moved, report.result);
    EXPECT_FALSE(exists(base.path + "/a"));
    expectTree(base.path + "/deep/er/b");
}

// A plain rename of a folder silently replaces an empty folder at the target, so the empty one is
// the case that needs its own refusal. The source must be whole after each attempt.
TEST(SyncFolderMove, AnExistingTargetIsNeverReplacedEvenWhenEmpty)
{
    ScratchDir base;
    makeTree(base.path + "/a");
    for (const char *kind : {"empty folder", "file"}) {
        const std::string target = base.path + "/taken";
        if (std::string(kind) == "file")
            writeText(target, "keep me");
        else
            ::mkdir(target.c_str(), 0755);
        const MoveReport report = moveDirectory(base.path + "/a", target);
        EXPECT_EQ(MoveResult::Failed, report.result) << kind;
        EXPECT_EQ(EEXIST, report.error) << kind;
        expectTree(base.path + "/a");
        if (std::string(kind) == "file")
            EXPECT_EQ("keep me", readText(target));
        else
            EXPECT_TRUE(isEmptyDirectory(target));
        // Frees the name for the next round; the unlink after it is for the round in which the
        // target is a plain file.
        Sync::removeDirectoryTree(target);
        ::unlink(target.c_str());
    }
}

TEST(SyncFolderMove, AMissingSourceFailsAndMakesNothing)
{
    ScratchDir base;
    const MoveReport report = moveDirectory(base.path + "/nothing", base.path + "/b");
    EXPECT_EQ(MoveResult::Failed, report.result);
    EXPECT_FALSE(exists(base.path + "/b"));
}

TEST(SyncFolderMove, AcrossFileSystemsCopiesThenRemoves)
{
    const std::string other = otherFileSystemBase();
    if (other.empty())
        GTEST_SKIP() << "/tmp and /dev/shm are one file system here";
    ScratchDir base, far(other);
    makeTree(base.path + "/a");
    const MoveReport report = moveDirectory(base.path + "/a", far.path + "/b");
    EXPECT_EQ(MoveResult::Moved, report.result);
    // The four are the three text files and the link; folders are not counted.
    EXPECT_EQ(4u, report.filesMoved);
    EXPECT_EQ(0u, report.filesLeft);
    EXPECT_FALSE(exists(base.path + "/a"));
    expectTree(far.path + "/b");
}

TEST(SyncFolderMove, APlantedCopyFailureAcrossFileSystemsIsPartialAndLosesNothing)
{
    const std::string other = otherFileSystemBase();
    if (other.empty())
        GTEST_SKIP() << "/tmp and /dev/shm are one file system here";
    ScratchDir base, far(other);
    makeTree(base.path + "/a");
    std::set<std::string> attempted;
    // Stands in for the real copier and fails for two.txt alone, so the move has to go on with the
    // other files after an error.
    const FileCopier failTwo = [&](const std::string &from, const std::string &to) {
        attempted.insert(from);
        if (from.find("two.txt") != std::string::npos) {
            // Half a file arrives, then the copy fails: it must not be kept, nor the source lost.
            writeText(to, "sec");
            // The copier passes the reason on through errno, and the report is expected to carry
            // that same value.
            errno = EIO;
            return false;
        }
        return Sync::copyFile(from, to);
    };
    const MoveReport report = moveDirectory(base.path + "/a", far.path + "/b", failTwo);
    EXPECT_EQ(MoveResult::Partial, report.result);
    // One left and three moved make up the four entries of the tree. The copier saw only three
    // paths, because the link is recreated without it.
    EXPECT_EQ(1u, report.filesLeft);
    EXPECT_EQ(3u, report.filesMoved);
    EXPECT_EQ(EIO, report.error);
    EXPECT_EQ(3u, attempted.size());
    // Every file is whole in exactly one place: the failed one only at the source.
    EXPECT_EQ("second", readText(base.path + "/a/sub/two.txt"));
    // The "sec" that had already been written must be gone, or half a file would pass for a moved
    // one.
    EXPECT_FALSE(exists(far.path + "/b/sub/two.txt"));
    EXPECT_EQ("first", readText(far.path + "/b/one.txt"));
    EXPECT_EQ("third", readText(far.path + "/b/sub/deeper/three.txt"));
    EXPECT_FALSE(exists(base.path + "/a/one.txt"));
    // A source folder goes once it is empty: "deeper" has lost its only file, while "sub" stays
    // because two.txt is still in it.
    EXPECT_FALSE(exists(base.path + "/a/sub/deeper"));
    EXPECT_TRUE(exists(base.path + "/a/sub"));
}

TEST(SyncFolderRename, SetsAsideUnderTheFirstFreeNameWithoutReplacing)
{
    ScratchDir base;
    makeTree(base.path + "/Sync");
    // Called with 0, 1, 2 and so on until a name is free. Here 0 is taken by an empty folder and 1
    // by a file, so the result is "Sync (old - 2)".
    const auto namer = [&](unsigned n) {
        return n == 0 ? base.path + "/Sync (old)"
                      : base.path + "/Sync (old - " + std::to_string(n) + ")";
    };
    ::mkdir((base.path + "/Sync (old)").c_str(), 0755);  // an empty folder is taken, too
    writeText(base.path + "/Sync (old - 1)", "a file");
    // The trailing slash on the source must not get in the way of the rename.
    const std::string aside = renameAside(base.path + "/Sync/", namer);
    EXPECT_EQ(base.path + "/Sync (old - 2)", aside);
    expectTree(aside);
    EXPECT_TRUE(isEmptyDirectory(base.path + "/Sync (old)"));
    EXPECT_EQ("a file", readText(base.path + "/Sync (old - 1)"));
    EXPECT_EQ("", renameAside(base.path + "/missing", namer));
}

TEST(SyncFolderMarker, WritesUtf16WithTheMarkAndReadsItBack)
{
    ScratchDir base;
    EXPECT_EQ("", readAccountMarker(base.path));
    ASSERT_TRUE(writeAccountMarker(base.path, "user@example.com"));
    const std::string bytes = readText(base.path + "/.accountinfo.ini");
    ASSERT_GE(bytes.size(), 2u);
    // FF FE is the byte order mark of little-endian UTF-16, and '[' followed by a zero byte is the
    // first character of the section header in that encoding.
    EXPECT_EQ('\xFF', bytes[0]);
    EXPECT_EQ('\xFE', bytes[1]);
    EXPECT_EQ('[', bytes[2]);
    EXPECT_EQ('\0', bytes[3]);
    EXPECT_EQ("user@example.com", readAccountMarker(base.path));
    // A second owner replaces the first; names beyond ASCII survive.
    ASSERT_TRUE(writeAccountMarker(base.path, "J\xC3\xBCrgen \xE6\x97\xA5"));
    EXPECT_EQ("J\xC3\xBCrgen \xE6\x97\xA5", readAccountMarker(base.path));
}

TEST(SyncFolderMarker, AMarkerWithoutTheMarkIsMadeAgainAndOtherKeysAreKept)
{
    ScratchDir base;
    const std::string file = base.path + "/.accountinfo.ini";
    // Plain single-byte text without the mark. It does name an owner, but the reader takes only
    // UTF-16, and the next write has to replace the file's encoding.
    writeText(file, "[account]\r\nusername=someone\r\n");
    EXPECT_EQ("", readAccountMarker(base.path));  // not UTF-16: no owner
    ASSERT_TRUE(writeAccountMarker(base.path, "me"));
    EXPECT_EQ("me", readAccountMarker(base.path));
    ASSERT_TRUE(writeIniValue(file, "other", "x", "1"));
    // The section is written as ACCOUNT and read back as account below, so section names match
    // regardless of case.
    ASSERT_TRUE(writeIniValue(file, "ACCOUNT", "extra", "2"));
    // Changing the owner must replace that one value and keep both the other section and the extra
    // key beside it.
    ASSERT_TRUE(writeAccountMarker(base.path, "you"));
    EXPECT_EQ("you", readAccountMarker(base.path));
    EXPECT_EQ("1", readIniValue(file, "other", "x"));
    EXPECT_EQ("2", readIniValue(file, "account", "extra"));
}

TEST(SyncFolderMarker, EmptinessOfAFolder)
{
    ScratchDir base;
    EXPECT_TRUE(isEmptyDirectory(base.path));
    writeText(base.path + "/.hidden", "x");
    EXPECT_FALSE(isEmptyDirectory(base.path));
    // A missing folder counts as empty, so a true result does not prove that the folder exists.
    EXPECT_TRUE(isEmptyDirectory(base.path + "/missing"));
}

}  // namespace

namespace {

TEST(SyncFolderBookmark, OneLineForTheLabelAtTheCurrentPlace)
{
    ScratchDir base;
    const std::string file = base.path + "/gtk-3.0/bookmarks";
    // The gtk-3.0 folder does not exist yet, so the update has to make it along with the file.
    ASSERT_TRUE(updateBookmark(file, "file:///home/me/Kivo", "Kivo"));
    writeText(file, readText(file) + "file:///home/me/Music Music\n");
    // A line with the same label is removed and the new one put at the end, so the bookmark added
    // in between moves up to first place and is otherwise unchanged.
    ASSERT_TRUE(updateBookmark(file, "file:///data/Kivo", "Kivo"));
    EXPECT_EQ("file:///home/me/Music Music\nfile:///data/Kivo Kivo\n", readText(file));
    // A URL with a blank would break the format: refused, file unchanged.
    EXPECT_FALSE(updateBookmark(file, "file:///a b", "Kivo"));
    EXPECT_EQ("file:///home/me/Music Music\nfile:///data/Kivo Kivo\n", readText(file));
}

}  // namespace
