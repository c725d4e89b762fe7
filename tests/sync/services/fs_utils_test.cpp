/*
 * Runs the sync engine's file helpers on real files and folders and checks what they return, leave
 * on disk and log. The fixture gives a test an empty root folder and points XDG_DATA_HOME beside
 * it, so a soft delete lands in a trash the test can read back. Log captures are opened before the
 * call whose lines they check. Two tests use /dev/shm as a second volume and are skipped where it
 * is none. The name and path rules are mostly checked as tables of plain strings that need no
 * files.
 */
#include "sync/services/fs_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ostrel/exception.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/string.h"
#include "peers/files.h"
#include "peers/private_tmpdir.h"
#include "peers/scoped_env.h"
#include "platform/file.h"
#include "platform/recyclebin.h"
#include "sync/db_util.h"

using namespace Sync;

namespace {

// Opening truncates, so a second call on the same path replaces the contents, and an empty string
// still leaves an empty file. The stream closes on return, so the bytes can be read by the next
// check. The parent folder has to exist, as ofstream makes none.
void writeFile(const std::string &path, const std::string &contents)
{
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file is there.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool present(const std::string &path)
{
    struct stat st;
    // lstat looks at the entry itself, so a dangling link counts as present here, while the
    // engine's exists() says false for one.
    return ::lstat(path.c_str(), &st) == 0;
}

// Every test gets its own folder and its own home trash ($XDG_DATA_HOME inside the folder).
class FsUtils : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char *old = ::getenv("XDG_DATA_HOME");
        // The value is copied into a string at once, because the setenv below may invalidate the
        // pointer getenv gave.
        if (old)
            savedDataHome = old, hadDataHome = true;
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        // root and data are neighbours, so trashed items never show up when a test lists or counts
        // the entries of root.
        root = dir / "root";
        ::mkdir(root.c_str(), 0755);
    }
    void TearDown() override
    {
        // A variable that was set but empty is put back as empty; one that was not set is removed
        // again. The saved string alone could not tell these two apart.
        if (hadDataHome)
            ::setenv("XDG_DATA_HOME", savedDataHome.c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
    // SetUp does not make this folder, so whatever a test finds below it was put there by the code
    // under test.
    std::string trash() const { return dir / "data/Trash"; }

    synctest::TempDir dir;
    std::string root, savedDataHome;
    bool hadDataHome = false;
};

// The test program's own temporary folder: TMPDIR names a fresh folder below the one it named
// before, open as /tmp is, and when the run ends that folder goes with all in it (the user's temporary folder the
// code under test made there too), and TMPDIR names the earlier one again.
TEST(PrivateTmpdir, NamesAFolderOfItsOwnAndTakesItAwayWithAllInIt)
{
    synctest::TempDir watched;
    // The watched folder plays the part of the earlier TMPDIR, so the fresh folder must appear
    // inside it and be gone from it at the end.
    kivotest::ScopedEnv tmpdir("TMPDIR", watched.path());
    kivotest::PrivateTmpdir program;
    program.SetUp();
    const char *named = std::getenv("TMPDIR");
    // Copied before TearDown changes the environment, since the pointer may not outlive that. A
    // null is turned into an empty string, which then fails the next check instead of crashing.
    const std::string own = named ? named : "";
    // rfind with position 0 can match only at the start, so this is a starts-with test: 0 on a
    // match, npos otherwise.
    EXPECT_EQ(0u, own.rfind(watched.path() + "/", 0)) << own;
    struct stat st;
    ASSERT_EQ(0, ::stat(own.c_str(), &st));
    EXPECT_EQ(01777u, st.st_mode & 07777);  // as /tmp: services of other users keep files there
    char16_t buffer[platform::MAX_PATH];
    // The length counts UTF-16 units without the terminating NUL, so it can cut the string out of
    // the buffer. The call has to come before TearDown, as the folder named here lies inside the
    // one that is taken away.
    const platform::DWORD length = platform::GetTempPathW(platform::MAX_PATH, buffer);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(own + "/kivosync-" + std::to_string(::geteuid()) + "/",
              Ostrel::toUtf8(std::u16string(buffer, length)));
    program.TearDown();
    named = std::getenv("TMPDIR");
    EXPECT_EQ(watched.path(), named ? named : "");
    // An empty listing proves that the fresh folder went together with the user folder nested in
    // it.
    EXPECT_EQ(std::set<std::string>(), kivotest::listDir(watched.path()));
}

TEST_F(FsUtils, StatPath)
{
    StatBuf buf;
    // A value no later step produces: finding 77 again after the two failed calls shows that a
    // failure leaves the buffer untouched.
    buf.size = 77;
    {
        ostreltest::LogCapture capture("zosync:engine");
        EXPECT_EQ(-1, statPath(root + "/missing", buf));
        EXPECT_EQ(-1, statPath(root + "/missing/below", buf));
        // A missing entry is an ordinary answer for statPath, so it must not fill the log.
        EXPECT_TRUE(capture.texts().empty());
    }
    EXPECT_EQ(77u, buf.size);
    ASSERT_EQ(0, statPath(root, buf));
    // 0x4000 is the directory bit of st_mode (octal 040000) without the permissions. The size of a
    // folder is given as 0, whatever number the file system keeps for it.
    EXPECT_EQ(0x4000, buf.mode);
    EXPECT_EQ(0u, buf.size);
    std::string file = root + "/f";
    writeFile(file, "12345");
    // utimes takes the access time first and the modification time second, so 20 must come back as
    // atime and 10 as mtime. Different values catch a swap.
    struct timeval times[2] = {{20, 0}, {10, 0}};
    ASSERT_EQ(0, ::utimes(file.c_str(), times));
    ASSERT_EQ(0, statPath(file, buf));
    EXPECT_EQ(5u, buf.size);
    // A regular file has mode 0, so the directory bit is what tells the two apart.
    EXPECT_EQ(0, buf.mode);
    EXPECT_EQ(10, buf.mtime);
    EXPECT_EQ(20, buf.atime);
    // The change time is set by the kernel and cannot be chosen through utimes, so only its sign
    // can be checked.
    EXPECT_GE(buf.ctime, 0);
}

// The entry itself in one call: what lstat gives of its type, identity and exact times, and what
// statPath gives of a file or folder; a link is not followed, a missing entry is -1 with errno.
TEST_F(FsUtils, StatEntryIsLstatAndStatPathInOne)
{
    const std::string file = root + "/f", sub = root + "/sub", link = root + "/link",
                      dangling = root + "/dangling", fifo = root + "/fifo";
    writeFile(file, "12345");
    // Nanoseconds that do not divide by 1000 catch a result that went through microseconds:
    // 987654321 would come back as 987654000.
    struct timespec times[2] = {{20, 123456789}, {10, 987654321}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
    ASSERT_EQ(0, ::mkdir(sub.c_str(), 0755));
    ASSERT_EQ(0, ::symlink(file.c_str(), link.c_str()));
    ASSERT_EQ(0, ::symlink((root + "/nowhere").c_str(), dangling.c_str()));
    // Opening a FIFO for reading blocks until a writer comes, so an implementation that opened the
    // entry would hang here.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    for (const std::string &path : {file, sub, link, dangling, fifo}) {
        SCOPED_TRACE(path);
        struct stat expected, raw;
        // The expected values are read afresh for each path, so the test depends on no fixed
        // inode, device or change time.
        ASSERT_EQ(0, ::lstat(path.c_str(), &expected));
        StatBuf buf;
        ASSERT_EQ(0, statEntry(path, buf, raw));
        EXPECT_EQ(expected.st_mode, raw.st_mode);
        EXPECT_EQ(expected.st_dev, raw.st_dev);
        EXPECT_EQ(expected.st_ino, raw.st_ino);
        EXPECT_EQ(expected.st_size, raw.st_size);
        EXPECT_EQ(expected.st_mtim.tv_sec, raw.st_mtim.tv_sec);
        EXPECT_EQ(expected.st_mtim.tv_nsec, raw.st_mtim.tv_nsec);
        EXPECT_EQ(expected.st_ctim.tv_sec, raw.st_ctim.tv_sec);
        EXPECT_EQ(expected.st_ctim.tv_nsec, raw.st_ctim.tv_nsec);
        // The two links and the FIFO are held to the raw lstat fields alone; agreement with
        // statPath is asked for files and folders only.
        if (S_ISREG(expected.st_mode) || S_ISDIR(expected.st_mode)) {
            StatBuf followed;
            ASSERT_EQ(0, statPath(path, followed));
            EXPECT_EQ(followed.size, buf.size);
            EXPECT_EQ(followed.mode, buf.mode);
            EXPECT_EQ(followed.atime, buf.atime);
            EXPECT_EQ(followed.mtime, buf.mtime);
            EXPECT_EQ(followed.ctime, buf.ctime);
        }
    }
    StatBuf buf;
    struct stat raw;
    ASSERT_EQ(0, statEntry(file, buf, raw));
    EXPECT_EQ(10, buf.mtime);
    EXPECT_EQ(987654321, raw.st_mtim.tv_nsec);
    // Cleared first, so that the ENOENT below must come from this call and not from an earlier
    // one.
    errno = 0;
    EXPECT_EQ(-1, statEntry(root + "/missing", buf, raw));
    EXPECT_EQ(ENOENT, errno);
    // A regular file used as a folder gives ENOTDIR, not ENOENT, so a caller can tell the two
    // kinds of failure apart.
    EXPECT_EQ(-1, statEntry(file + "/below", buf, raw));
    EXPECT_EQ(ENOTDIR, errno);
}

TEST_F(FsUtils, ExistsIsDirectoryAndSymlinks)
{
    std::string sub = root + "/sub", link = root + "/link", dangling = root + "/dangling";
    ASSERT_EQ(0, ::mkdir(sub.c_str(), 0755));
    ASSERT_EQ(0, ::symlink(sub.c_str(), link.c_str()));
    ASSERT_EQ(0, ::symlink((root + "/nowhere").c_str(), dangling.c_str()));
    EXPECT_TRUE(exists(sub));
    EXPECT_TRUE(exists(link));
    // exists() follows the link, so one whose target is gone counts as not existing although the
    // entry itself is there.
    EXPECT_FALSE(exists(dangling));
    EXPECT_TRUE(isDirectory(sub));
    // isDirectory() does not follow: a link to a folder is no folder, which keeps a walk over
    // folders from leaving its tree.
    EXPECT_FALSE(isDirectory(link));
    EXPECT_FALSE(isUnderSymlink(sub + "/x"));
    // The tail x/y does not exist; a link anywhere on the way is enough. The next line shows that
    // the last name is tested too.
    EXPECT_TRUE(isUnderSymlink(link + "/x/y"));
    EXPECT_TRUE(isUnderSymlink(link));
    // Neither an empty path nor the bare root has a name that could be a link, so both give false.
    EXPECT_FALSE(isUnderSymlink(""));
    EXPECT_FALSE(isUnderSymlink("/"));
}

TEST_F(FsUtils, MkdirP)
{
    EXPECT_TRUE(mkdir_p(root + "/a/b/e"));
    EXPECT_TRUE(isDirectory(root + "/a/b/e"));
    // A folder that already exists is a success, and a trailing slash changes nothing, here or
    // while folders are being made as in the next call.
    EXPECT_TRUE(mkdir_p(root + "/a/b/e/"));
    EXPECT_TRUE(mkdir_p(root + "/t/u/"));
    EXPECT_TRUE(isDirectory(root + "/t/u"));
    writeFile(root + "/file", "x");
    // An existing entry counts as success only if it is a folder; a regular file at the end of the
    // path or on the way gives false.
    EXPECT_FALSE(mkdir_p(root + "/file"));
    EXPECT_FALSE(mkdir_p(root + "/file/below"));
    try {
        // A path of one character is treated as a caller's mistake and throws, unlike the file
        // system failures above, which return false.
        mkdir_p("x");
        FAIL();
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ("mkdir_p path too short", e.what());
    }
}

// Gives the permission bits with setuid, setgid and sticky. On failure it gives 0xffff, which no
// real mode can equal, because the mask 07777 leaves at most 0xfff.
unsigned permsOf(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
}

// A mode given to mkdir_p is the mode of every folder it makes (the engine's private data folders);
// none gives the system's default; a folder that exists keeps its mode.
TEST_F(FsUtils, MkdirPWithAModeMakesEveryLevelWithIt)
{
    ASSERT_TRUE(mkdir_p(root + "/p/q/r", 0700));
    for (const char *level : {"/p", "/p/q", "/p/q/r"})
        EXPECT_EQ(0700u, permsOf(root + level)) << level;
    ASSERT_TRUE(mkdir_p(root + "/d/e"));
    // With a file creation mask of 022 this is 0777 & ~022 = 0755. Going through the mask keeps
    // the test independent of the user's setting.
    EXPECT_EQ(0777u & ~fileCreationMask(), permsOf(root + "/d/e"));
    // 0751 is neither the mode asked for next nor a usual default, so finding it again shows that
    // the existing folder was left alone.
    ASSERT_EQ(0, ::chmod((root + "/d/e").c_str(), 0751));
    EXPECT_TRUE(mkdir_p(root + "/d/e", 0700));
    EXPECT_EQ(0751u, permsOf(root + "/d/e"));
}

// makePrivate takes the group's and others' rights away with a WARN line naming both modes, and
// leaves a private item alone and silent.
TEST_F(FsUtils, MakePrivateTightensWiderModesWithALogLine)
{
    ASSERT_TRUE(mkdir_p(root + "/data"));
    // chmod ignores the file creation mask, so the old modes quoted in the expected log lines are
    // exact on any machine.
    ASSERT_EQ(0, ::chmod((root + "/data").c_str(), 0755));
    writeFile(root + "/data/state.dat", "x");
    ASSERT_EQ(0, ::chmod((root + "/data/state.dat").c_str(), 0664));
    writeFile(root + "/data/own", "x");
    ASSERT_EQ(0, ::chmod((root + "/data/own").c_str(), 0600));
    // Opened after the preparations, so what it holds comes from the four calls below.
    ostreltest::LogCapture log("zosync:engine");
    EXPECT_TRUE(makePrivate(root + "/data"));
    EXPECT_TRUE(makePrivate(root + "/data/state.dat"));
    EXPECT_TRUE(makePrivate(root + "/data/own"));
    EXPECT_FALSE(makePrivate(root + "/data/missing"));
    // The owner's bits stay and the rest go: 0755 becomes 0700, and 0664 becomes 0600 with no
    // execute bit added.
    EXPECT_EQ(0700u, permsOf(root + "/data"));
    EXPECT_EQ(0600u, permsOf(root + "/data/state.dat"));
    EXPECT_EQ(0600u, permsOf(root + "/data/own"));
    // The whole list is compared, so the item that was private already and the missing one must
    // not add a warning.
    EXPECT_EQ((std::vector<std::string>{
                  "Tightened the mode of " + root + "/data from 0755 to 0700",
                  "Tightened the mode of " + root + "/data/state.dat from 0664 to 0600"}),
              log.texts(Ostrel::WARN));
}

TEST_F(FsUtils, RemoveFileHardAndSoft)
{
    int error = -1;
    // Removing what is not there is a success, as the wanted state is reached, but the error code
    // still reports 2 (ENOENT).
    EXPECT_TRUE(removeFile(root + "/missing", false, &error));
    EXPECT_EQ(2, error);
    std::string readOnly = root + "/ro";
    writeFile(readOnly, "x");
    ::chmod(readOnly.c_str(), 0444);
    // On POSIX, unlinking needs write permission on the folder and not on the file, so mode 0444
    // is no obstacle. The error code is reset to 0 and does not keep the 2 from before.
    EXPECT_TRUE(removeFile(readOnly, false, &error));
    EXPECT_EQ(0, error);
    EXPECT_FALSE(present(readOnly));

    // The blank and the percent sign need escaping in the trash info file (%20 and %25), while the
    // name under files/ stays as it is.
    std::string soft = root + "/my file%.txt";
    writeFile(soft, "keep me");
    EXPECT_TRUE(removeFile(soft, true));
    EXPECT_FALSE(present(soft));
    EXPECT_EQ("keep me", readFile(trash() + "/files/my file%.txt"));
    std::string info = readFile(trash() + "/info/my file%.txt.trashinfo");
    // find must give 0, so the text has to start this way. The comparison stops before the date,
    // which differs from run to run.
    EXPECT_EQ(0u, info.find("[Trash Info]\nPath=" + root + "/my%20file%25.txt\nDeletionDate="));
    // A second item of the same name gets a name of its own.
    writeFile(soft, "second");
    EXPECT_TRUE(removeFile(soft, true));
    // The number goes before the extension, so "my file%.txt" becomes "my file%.2.txt", and the
    // info file takes the same new name to stay paired with it.
    EXPECT_EQ("second", readFile(trash() + "/files/my file%.2.txt"));
    EXPECT_TRUE(present(trash() + "/info/my file%.2.txt.trashinfo"));
    struct stat st;
    ASSERT_EQ(0, ::stat(trash().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(FsUtils, SoftDeleteGoesToTheTrashOfTheItemsVolume)
{
    // /dev/shm is a volume of its own here: its trash is $top/.Trash-<uid>.
    struct stat shm, tmp;
    // Without a different device number both paths would share one volume, and the item would
    // rightly go to the home trash, so there would be nothing to test.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second writable volume at /dev/shm";
    std::string volumeTrash = "/dev/shm/.Trash-" + std::to_string(::getuid());
    // Remembered so that the clean-up removes the volume's trash folders only if this test caused
    // them; the user may have had them before.
    bool trashExisted = present(volumeTrash);
    // An array and not a pointer to a literal, because mkdtemp writes the chosen letters over the
    // six X.
    char pattern[] = "/dev/shm/kivo-trash-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    std::string folder = pattern, file = folder + "/v.txt";
    writeFile(file, "volume");
    EXPECT_TRUE(removeFile(file, true));
    // The part after the last slash: /dev/shm/kivo-trash-AbC123 gives kivo-trash-AbC123, which is
    // the folder's path seen from the volume's top.
    std::string name = folder.substr(folder.rfind('/') + 1);
    std::string inTrash = volumeTrash + "/files/v.txt";
    EXPECT_EQ("volume", readFile(inTrash));
    // The Path of a volume trash is relative to the volume's top.
    std::string info = readFile(volumeTrash + "/info/v.txt.trashinfo");
    EXPECT_NE(std::string::npos, info.find("Path=" + name + "/v.txt\n")) << info;
    ::unlink(inTrash.c_str());
    ::unlink((volumeTrash + "/info/v.txt.trashinfo").c_str());
    ::rmdir(folder.c_str());
    // rmdir removes empty folders only, so other items in the trash survive. The two inner folders
    // have to go before their parent.
    if (!trashExisted) {
        ::rmdir((volumeTrash + "/files").c_str());
        ::rmdir((volumeTrash + "/info").c_str());
        ::rmdir(volumeTrash.c_str());
    }
    // The item must be in one trash only; a copy in the home trash would mean it was moved across
    // volumes.
    EXPECT_FALSE(present(trash() + "/files/v.txt"));
}

TEST_F(FsUtils, MoveFileReplacesAtomicallyAndKeepsOldInTrashWhenSoft)
{
    std::string src = root + "/src", dst = root + "/dst";
    writeFile(src, "new");
    writeFile(dst, "old");
    EXPECT_TRUE(moveFile(src, dst, true));
    EXPECT_EQ("new", readFile(dst));
    EXPECT_FALSE(present(src));
    // The replaced file, not the moved one, goes to the trash, under the name it had at the
    // destination.
    EXPECT_EQ("old", readFile(trash() + "/files/dst"));
    writeFile(src, "newer");
    EXPECT_TRUE(moveFile(src, dst, false));
    EXPECT_EQ("newer", readFile(dst));
    // A second trashed "dst" would have needed a new name; its absence shows that the hard move
    // kept no copy of "new".
    EXPECT_FALSE(present(trash() + "/files/dst.2"));
}

TEST_F(FsUtils, FailedMoveLeavesBothSidesAndTheTrashAsTheyWere)
{
    std::string src = root + "/missing-src", dst = root + "/dst";
    writeFile(dst, "old");
    ostreltest::LogCapture capture("zosync:engine");
    // The source does not exist, so the move cannot succeed. The destination must still be in
    // place, with neither a file nor an info entry left in the trash.
    EXPECT_FALSE(moveFile(src, dst, true));
    EXPECT_EQ("old", readFile(dst));
    EXPECT_FALSE(present(trash() + "/files/dst"));
    EXPECT_FALSE(present(trash() + "/info/dst.trashinfo"));
    // The message names both paths and the errno, 2 being ENOENT.
    EXPECT_FALSE(
        capture.matching("Failed to move source file " + src + " to " + dst + " error 2").empty());
    // A directory in the way is not removed.
    std::string file = root + "/f", dirDst = root + "/d";
    writeFile(file, "f");
    ::mkdir(dirDst.c_str(), 0755);
    // The folder has contents, so removing it to make way for the file would lose data. The move
    // has to fail with both sides unchanged.
    writeFile(dirDst + "/inside", "i");
    EXPECT_FALSE(moveFile(file, dirDst, false));
    EXPECT_EQ("f", readFile(file));
    EXPECT_EQ("i", readFile(dirDst + "/inside"));
}

TEST_F(FsUtils, MoveAcrossVolumesCopies)
{
    struct stat shm, tmp;
    // A rename cannot cross volumes (it fails with EXDEV), so moveFile must fall back on copying.
    // On a single volume the test would not reach that path.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "no second volume at /dev/shm";
    char pattern[] = "/dev/shm/kivo-move-XXXXXX";
    int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, ::write(fd, "cross", 5));
    ::close(fd);
    std::string dst = root + "/crossed";
    // An existing destination is part of the case: the copy has to replace it just as a rename
    // would.
    writeFile(dst, "old");
    EXPECT_TRUE(moveFile(pattern, dst, false));
    EXPECT_EQ("cross", readFile(dst));
    // After the copy the source has to go, or the move would have left two files.
    EXPECT_FALSE(present(pattern));
}

TEST_F(FsUtils, CopyFileOverwritesAndKeepsTimes)
{
    std::string src = root + "/src", dst = root + "/dst";
    // Large enough that a copy in blocks of 64 KiB takes four rounds, the last one partial.
    writeFile(src, std::string(200000, 'c'));
    struct timeval times[2] = {{1000, 0}, {2000, 0}};
    ::utimes(src.c_str(), times);
    writeFile(dst, "old");
    EXPECT_TRUE(copyFile(src, dst));
    EXPECT_EQ(std::string(200000, 'c'), readFile(dst));
    EXPECT_EQ(std::string(200000, 'c'), readFile(src));
    StatBuf buf;
    statPath(dst, buf);
    // The modification time is the second entry of times. Without it being carried over, the copy
    // would bear the time of the test run.
    EXPECT_EQ(2000, buf.mtime);
    EXPECT_FALSE(copyFile(root + "/missing", dst));
    // The failed copy must not have truncated the destination on its way to finding that the
    // source is missing.
    EXPECT_EQ(std::string(200000, 'c'), readFile(dst));
    // No temporary file stays behind.
    int entries = 0;
    forEachDirectoryEntry(root, [&](const std::string &) {
        ++entries;
        return true;
    });
    // Just src and dst. A temporary file left by either the good or the failed copy would make it
    // three.
    EXPECT_EQ(2, entries);
}

TEST_F(FsUtils, RemoveDirectoryTreeDeletesOnlyWhatThePredicateAllows)
{
    std::string tree = root + "/tree";
    mkdir_p(tree + "/a/b");
    writeFile(tree + "/a/b/junk.tmp", "t");
    writeFile(tree + "/a/other.tmp", "t");
    // The size is tested first so that size() - 4 cannot wrap around on a short path.
    auto blacklisted = [](const std::string &p) {
        return p.size() > 4 && p.compare(p.size() - 4, 4, ".tmp") == 0;
    };
    EXPECT_TRUE(removeDirectoryTree(tree, blacklisted));
    EXPECT_FALSE(present(tree));
    // Files the predicate allows are moved to the trash and not unlinked, so a wrong match can
    // still be undone.
    EXPECT_TRUE(present(trash() + "/files/junk.tmp"));

    mkdir_p(tree + "/keep/deep");
    mkdir_p(tree + "/empty");
    writeFile(tree + "/keep/deep/doc.txt", "user data");
    ostreltest::LogCapture capture("zosync:engine");
    // False means that something stayed, not that nothing was done: the file the predicate refuses
    // keeps its own folders, while the empty branch beside it is pruned.
    EXPECT_FALSE(removeDirectoryTree(tree, blacklisted));
    EXPECT_EQ("user data", readFile(tree + "/keep/deep/doc.txt"));
    EXPECT_FALSE(present(tree + "/empty"));
    EXPECT_FALSE(
        capture.matching("Prevented from deleting directory by " + tree + "/keep/deep/doc.txt")
            .empty());
    // A tree that does not exist counts as removed, and the predicate may be left out.
    EXPECT_TRUE(removeDirectoryTree(root + "/missing"));
}

TEST_F(FsUtils, RemoveDirectoryTreeNeverFollowsALinkOutOfTheTree)
{
    std::string outside = root + "/outside", tree = root + "/tree";
    mkdir_p(outside);
    writeFile(outside + "/precious.tmp", "p");
    mkdir_p(tree);
    ASSERT_EQ(0, ::symlink(outside.c_str(), (tree + "/link").c_str()));
    // The predicate agrees to everything, so only the handling of the link itself can keep the
    // file outside. The link goes, its target stays.
    EXPECT_TRUE(removeDirectoryTree(tree, [](const std::string &) { return true; }));
    EXPECT_EQ("p", readFile(outside + "/precious.tmp"));
    // Two folders that differ only in case are both pruned.
    mkdir_p(tree + "/Case/x");
    // Names are case-sensitive here, so "Case" and "case" are two entries; code that folded case
    // would miss one and leave the tree standing.
    mkdir_p(tree + "/case/y");
    EXPECT_TRUE(removeDirectoryTree(tree));
    EXPECT_FALSE(present(tree));
}

TEST_F(FsUtils, ForEachDirectoryEntry)
{
    // Called without a callback it answers whether there is nothing to visit: true for an empty or
    // a missing folder, false once the two files below exist.
    EXPECT_TRUE(forEachDirectoryEntry(root));
    EXPECT_TRUE(forEachDirectoryEntry(root + "/missing"));
    writeFile(root + "/a", "");
    writeFile(root + "/b", "");
    EXPECT_FALSE(forEachDirectoryEntry(root));
    std::set<std::string> seen;
    // Directory order is not defined, so the paths are gathered in a set before comparing. The
    // callback gets full paths, not bare names.
    EXPECT_TRUE(forEachDirectoryEntry(root, [&](const std::string &p) {
        seen.insert(p);
        return true;
    }));
    EXPECT_EQ((std::set<std::string>{root + "/a", root + "/b"}), seen);
    // A false from the callback becomes the result of the whole call.
    EXPECT_FALSE(forEachDirectoryEntry(root, [](const std::string &) { return false; }));
}

TEST_F(FsUtils, MakeUniqueFileName)
{
    std::string out = "untouched";
    // With no path to work on it returns false and leaves the output alone, unlike the exhausted
    // search further down.
    EXPECT_FALSE(makeUniqueFileName("", " (", ")", out));
    EXPECT_EQ("untouched", out);
    EXPECT_TRUE(makeUniqueFileName(root + "/report.txt", " (", ")", out));
    // report.txt itself does not exist, yet the name still gets a number: the input is a pattern
    // and is never handed back. The number stands between prefix and suffix, before the extension.
    EXPECT_EQ(root + "/report (1).txt", out);
    // Taking the first name forces the next call on to (2).
    writeFile(out, "");
    EXPECT_TRUE(makeUniqueFileName(root + "/report.txt", " (", ")", out));
    EXPECT_EQ(root + "/report (2).txt", out);
    // The dot belongs to the folder d.x, not to the file, so the number goes at the very end.
    EXPECT_TRUE(makeUniqueFileName(root + "/d.x/file", " (", ")", out));
    EXPECT_EQ(root + "/d.x/file (1)", out);
    for (int n = 1; n <= 100; ++n)
        writeFile(root + "/full-" + std::to_string(n), "");
    // With numbers 1 to 100 taken the search gives up and returns false, and the output holds the
    // last name tried.
    EXPECT_FALSE(makeUniqueFileName(root + "/full", "-", "", out));
    EXPECT_EQ(root + "/full-100", out);
}

TEST_F(FsUtils, HashFile)
{
    std::string file = root + "/h";
    writeFile(file, "abc");
    // The SHA-1 of "abc", a well-known test value. hashFile returns raw bytes, so they are turned
    // into hex for the comparison.
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d",
              Ostrel::hexstringFromData(hashFile(file)));
    ostreltest::LogCapture capture("zosync:engine");
    // An empty result marks failure. It cannot be confused with the hash of an empty file, which
    // also has 20 bytes.
    EXPECT_EQ("", hashFile(root + "/missing"));
    EXPECT_FALSE(capture.matching("Failed to access contents of " + root + "/missing ").empty());
}

TEST(FsNames, ValidPathAndFileName)
{
    // The two checks differ on purpose in this table. A slash is fine in a path but not in a name.
    // A device name with one extension, as CON.txt, fails as a path but passes as a name, and with
    // two, as Com9.x.y, passes both. isValidPath looks at the last name only, so a/con/b.txt
    // passes.
    struct
    {
        const char *text;
        bool path, name;
    } cases[] = {
        {"a/b.txt", true, false},    {"a\\b.txt", false, false}, {"con", false, false},
        {"CON.txt", false, true},    {"lpt1.log", false, true},  {"console.txt", true, true},
        {"name.", false, false},     {"name ", false, false},    {"a/con/b.txt", true, false},
        {"Sync Folder", true, true}, {"nul", false, false},      {"nul.txt", false, true},
        {"", false, false},          {"a:b", false, false},      {"tab\there", false, false},
        {"com1", false, false},      {"Com9.x.y", true, true},   {"com10", true, true},
        {"lpt", true, true},         {"AUX.h", false, true},     {"x/PRN", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.path, isValidPath(c.text)) << c.text;
        EXPECT_EQ(c.name, isValidFileName(c.text)) << c.text;
    }
}

// The rule both sides of the sync apply to a path below the folder: every name on the way as
// isValidPath tests a last name, the folder's own path untested, and this system's own lengths.
TEST(FsNames, SyncPathFaultOfEachKind)
{
    // The colon and the final dot would both be faults below the folder, so a rule that looked at
    // this part would fail the very first row.
    const std::string root = "/home/u/Sync:Folder.";  // the folder's own name is not tested
    const std::string longest(NAME_MAX, 'n');
    // Folder names are held to the rule too, so /con/b.txt is refused here although isValidPath
    // accepts a/con/b.txt. A row with 300 letters breaks the name limit, while two names of 200
    // pass, as the path as a whole is still short.
    struct
    {
        std::string below;
        PathFault fault;
    } cases[] = {
        {"", PathFault::NONE},
        {"/a/b.txt", PathFault::NONE},
        {"/con/b.txt", PathFault::DEVICE_NAME},  // a folder no other system could make
        {"/console.txt", PathFault::NONE},
        {"/q?.txt", PathFault::RESERVED_CHARACTER},
        {"/c:d.txt", PathFault::RESERVED_CHARACTER},
        {"/star*.txt", PathFault::RESERVED_CHARACTER},
        {"/quote\".txt", PathFault::RESERVED_CHARACTER},
        {"/lt<gt>.txt", PathFault::RESERVED_CHARACTER},
        {"/pipe|.txt", PathFault::RESERVED_CHARACTER},
        {"/back\\slash", PathFault::RESERVED_CHARACTER},
        {"/tab\there", PathFault::RESERVED_CHARACTER},
        {"/line\nfeed", PathFault::RESERVED_CHARACTER},
        {"/dir?x/inner.txt", PathFault::RESERVED_CHARACTER},
        {"/dot.", PathFault::ENDS_IN_DOT},
        {"/dot./inner.txt", PathFault::ENDS_IN_DOT},
        {"/..", PathFault::ENDS_IN_DOT},
        {"/blank.txt ", PathFault::ENDS_IN_BLANK},
        {"/con.txt", PathFault::DEVICE_NAME},
        {"/NUL", PathFault::DEVICE_NAME},
        {"/aux.log", PathFault::DEVICE_NAME},
        {"/com1.txt", PathFault::DEVICE_NAME},
        {"/LPT9", PathFault::DEVICE_NAME},
        {"/com10.txt", PathFault::NONE},
        {"/" + longest, PathFault::NONE},
        {"/" + longest + "n", PathFault::NAME_TOO_LONG},
        {"/" + longest + "n/inner.txt", PathFault::NAME_TOO_LONG},
        // Far past the 259 characters of a Windows path, well within this system's.
        {"/" + std::string(300, 'p'), PathFault::NAME_TOO_LONG},
        {"/" + std::string(200, 'p') + "/" + std::string(200, 'p'), PathFault::NONE},
    };
    // The second argument is where the tested part begins, at the slash after the root. The casts
    // let a failure print the two values as numbers.
    for (const auto &c : cases)
        EXPECT_EQ(static_cast<int>(c.fault), static_cast<int>(syncPathFault(root + c.below, root.size())))
            << c.below;

    // PATH_MAX counts the terminating NUL: a path of PATH_MAX - 1 bytes is the longest.
    std::string below;
    // Each round adds 101 bytes. With a PATH_MAX of 4096 and the 20 bytes of root, 40 rounds give
    // 4060; another would pass 4095, so the loop stops there.
    while (root.size() + below.size() + 101 < PATH_MAX - 1)
        below += "/" + std::string(100, 'd');
    // Fills the rest exactly: 4096 - 2 - 4060 = 34 letters and a slash bring the total to 4095.
    // The last name stays far below NAME_MAX, so one more byte can only break the path limit.
    below += "/" + std::string(PATH_MAX - 2 - root.size() - below.size(), 'f');
    ASSERT_EQ(static_cast<std::size_t>(PATH_MAX - 1), root.size() + below.size());
    EXPECT_EQ(PathFault::NONE, syncPathFault(root + below, root.size()));
    EXPECT_EQ(PathFault::PATH_TOO_LONG, syncPathFault(root + below + "f", root.size()));
}

TEST(FsNames, EscapePathAndMakeAbsolutePath)
{
    // The ".." takes away dir, the "." and the trailing slash vanish, and /base/x/y remains.
    EXPECT_EQ("/base/x/y", escapePath("../x/./y/", "/base/dir"));
    // At the root there is nothing above, so ".." is dropped; leading double slashes shrink to one
    // in the next case.
    EXPECT_EQ("/a", escapePath("/../a"));
    EXPECT_EQ("/srv/share/x", escapePath("//srv/share/x"));
    // Without a working folder the result stays relative, and the leading ".." parts that cannot
    // be resolved are dropped.
    EXPECT_EQ("x/y", escapePath("../../x/y"));
    try {
        escapePath("a", "relative");
        FAIL();
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ("cwd must be an absolute path", e.what());
    }
    EXPECT_EQ("/b/c", makeAbsolutePath("c", "/b"));
    EXPECT_EQ("/b", makeAbsolutePath("c/..", "/b"));
    // An absolute path ignores the base folder.
    EXPECT_EQ("/x", makeAbsolutePath("/x", "/b"));
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof(cwd)));
    // An empty base stands for the process's current folder.
    EXPECT_EQ(std::string(cwd) + "/rel", makeAbsolutePath("rel", ""));
    // A name of 300 letters is beyond NAME_MAX, yet it comes back whole: this function neither
    // cuts nor judges lengths.
    std::string longPath = "/" + std::string(300, 'l') + "/" + std::string(200, 'm');
    EXPECT_EQ(longPath, makeAbsolutePath(longPath, "/"));
}

TEST_F(FsUtils, TemporaryFiles)
{
    std::string temp = getTempDirectory();
    ASSERT_FALSE(temp.empty());
    // The trailing slash is part of the result, so callers append a file name directly.
    EXPECT_EQ('/', temp.back());
    // The user's temporary folder, made below the program's own (PrivateTmpdir), not in /tmp
    // where it would outlive the run.
    const char *own = std::getenv("TMPDIR");
    ASSERT_NE(nullptr, own) << "the test program names no temporary folder of its own";
    EXPECT_EQ(std::string(own) + "/kivosync-" + std::to_string(::geteuid()) + "/", temp);
    // The second call finds the folder already made and must accept it under the same name.
    EXPECT_EQ(temp, getTempDirectory());
    std::string file = getTempFilePath();
    EXPECT_EQ(0u, file.find(temp + "kiv"));
    // The file is created and not just named, which reserves the name; the caller has to delete
    // it, as the test does.
    EXPECT_TRUE(present(file));
    ::unlink(file.c_str());
    // A missing folder is made on the second try.
    std::string made = getTempFilePath("abc", root + "/new/folder");
    EXPECT_EQ(0u, made.find(root + "/new/folder/abc"));
    ::unlink(made.c_str());
    // No folder can be made in /proc, even by root, so the retry after making the folder fails too
    // and the error is thrown.
    EXPECT_THROW(getTempFilePath("x", "/proc/no-such-folder"), Ostrel::NativeException);
}

TEST_F(FsUtils, ResetFileSecurityGivesTheFoldersDefaultMode)
{
    std::string file = root + "/s";
    writeFile(file, "");
    ::chmod(file.c_str(), 0400);
    // umask can be read only by setting it, so a value is set for a moment and the old one put
    // back by the next call.
    mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(static_cast<unsigned>(mask), fileCreationMask());
    EXPECT_TRUE(resetFileSecurity(file));
    struct stat st;
    ::stat(file.c_str(), &st);
    // With a mask of 022 this is 0666 & ~022 = 0644, up from the 0400 set above.
    EXPECT_EQ(0666u & ~mask, st.st_mode & 0777);
    EXPECT_FALSE(resetFileSecurity(root + "/missing"));
}

TEST_F(FsUtils, SafeTargetsLieBelowARootWithoutLinkedFolders)
{
    mkdir_p(root + "/real/sub");
    mkdir_p(dir / "elsewhere");
    ::symlink((dir / "elsewhere").c_str(), (root + "/linked").c_str());
    // A target is measured against a set of allowed root folders; here there is one.
    std::set<std::string> roots{root};
    // The root itself is refused, as are paths with "..", "." or a doubled slash, even where they
    // would still end below it. root + "x/f" merely shares the leading letters. A linked folder on
    // the way is refused, but a link as the last name is accepted, and folders that do not exist
    // yet are no obstacle. The length 3 keeps the NUL inside the string, where C calls would stop
    // reading.
    struct
    {
        std::string path;
        bool safe;
    } cases[] = {
        {root + "/real/sub/f", true}, {root + "/new/f", true},
        {root + "/f", true},          {root, false},
        {root + "/", false},          {root + "/../x", false},
        {root + "/a/../../x", false}, {root + "/./f", false},
        {root + "//f", false},        {root + "/linked/f", false},
        {root + "/linked", true},     {root + "x/f", false},
        {"relative/f", false},        {dir / "elsewhere/f", false},
        {root + std::string("/f\0", 3), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.safe, isSafeTarget(c.path, roots)) << c.path;
}

}  // namespace
