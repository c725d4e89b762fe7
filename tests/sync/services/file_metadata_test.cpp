// File metadata keys, downloaded attributes and times on real files, text forms of times, service
// addresses, the computer name and free space.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "kelvane/objectversion.h"
#include "ostrel/http/http.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/uri.h"
#include "sync/db_util.h"
#include "sync/services/file_metadata.h"

using boost::posix_time::ptime;

namespace {

// The temporary stream closes at the end of its statement, so the content is on disk before the
// mode changes. The chmod comes last because the process umask would trim a mode given at
// creation, and because a read-only file could not be opened for writing by an ordinary user.
std::string makeFile(const synctest::TempDir &dir, const std::string &name, mode_t mode = 0644)
{
    std::string path = dir / name;
    std::ofstream(path) << "content";
    ::chmod(path.c_str(), mode);
    return path;
}

// The mask drops the file-type bits and keeps permissions plus setuid, setgid and sticky, so a
// regular file's 0100644 compares equal to 0644.
mode_t modeOf(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Carries no zone of its own; the tests treat the value as UTC, which is why epoch second 10 is
// written as at(1970, 1, 1, 0, 0, 10).
ptime at(int y, int mo, int d, int h, int mi, int s)
{
    return ptime(boost::gregorian::date(y, mo, d), boost::posix_time::time_duration(h, mi, s));
}

// Keeps the map's iteration order, and the expectations list keys alphabetically, so a map that
// iterated in another order would fail the comparisons.
std::vector<std::string> keys(const Kelvane::MetadataMap &m)
{
    std::vector<std::string> result;
    for (const auto &kv : m)
        result.push_back(kv.first);
    return result;
}

TEST(FileAttributes, ReadForUpload)
{
    synctest::TempDir dir;
    Kelvane::MetadataMap plain, readOnly, hidden, missing;
    Sync::readFileAttributes(makeFile(dir, "plain"), plain);
    // An attribute that is off leaves no entry at all; it is not stored as false.
    EXPECT_TRUE(plain.empty());
    Sync::readFileAttributes(makeFile(dir, "ro", 0444), readOnly);
    EXPECT_EQ(keys(readOnly), std::vector<std::string>{"filesystem.read_only"});
    EXPECT_EQ(boost::get<bool>(readOnly["filesystem.read_only"]), true);
    // The leading dot alone makes the file hidden, and 0400 has no write bit, so both keys appear.
    Sync::readFileAttributes(makeFile(dir, ".dot", 0400), hidden);
    EXPECT_EQ(keys(hidden),
              (std::vector<std::string>{"filesystem.hidden", "filesystem.read_only"}));
    // A file that does not exist adds nothing to the map and raises no exception.
    Sync::readFileAttributes(dir / "nothing", missing);
    EXPECT_TRUE(missing.empty());
}

// A file the file system compresses is read as compressed, whoever set the flag (here the
// engine itself, for a download that came with it), beside the mode's read-only bit.
TEST(FileAttributes, CompressionSetOnDownloadIsReadForUpload)
{
    synctest::TempDir dir;
    const std::string path = makeFile(dir, "packed", 0644);
    Sync::applyFileAttributes(path, {{"filesystem.compressed", "true"}});
    int flags = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The flag is read back from the kernel independently of the engine, because a file system may
    // refuse or ignore it; only then does the rest of the test mean anything.
    const bool flagged = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_COMPR_FL);
    ::close(fd);
    if (!flagged)
        GTEST_SKIP() << "this file system keeps no compression flag";
    // Mode 0 has no write bit, hence read-only, and no read bit either: for an ordinary user a
    // plain open now fails, yet the compression must still be reported. The flag check has to come
    // before this line for the same reason.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0));
    Kelvane::MetadataMap packed;
    Sync::readFileAttributes(path, packed);
    EXPECT_EQ(keys(packed),
              (std::vector<std::string>{"filesystem.compressed", "filesystem.read_only"}));
}

TEST(FileAttributes, TimesForUpload)
{
    Sync::StatBuf buf;
    // Zero is a valid time and must come out as the epoch, not as a missing entry. The
    // status-change time is what fills the creation time.
    buf.ctime = 0;
    buf.mtime = 10;
    buf.atime = 1797178796;
    Kelvane::MetadataMap m;
    buf.toMetadata(m);
    EXPECT_EQ(boost::get<ptime>(m["filesystem.creation_time"]), at(1970, 1, 1, 0, 0, 0));
    EXPECT_EQ(boost::get<ptime>(m["filesystem.modification_time"]), at(1970, 1, 1, 0, 0, 10));
    EXPECT_EQ(boost::get<ptime>(m["filesystem.access_time"]), at(2026, 12, 13, 16, 19, 56));
}

// Setting read-only strips the write bits of everyone (0664 becomes 0444), while clearing it gives
// write back to the owner alone (0444 becomes 0644). Any recognised attribute without a true
// read-only value counts as a request to clear it; without such a key the mode is not touched.
TEST(FileAttributes, ApplyDownloaded)
{
    synctest::TempDir dir;
    struct Case
    {
        const char *name;
        Sync::TextMetadata metadata;
        mode_t before;
        mode_t after;
    } cases[] = {
        {"read only set", {{"filesystem.read_only", "true"}}, 0664, 0444},
        {"hidden alone clears read only", {{"filesystem.hidden", "true"}}, 0444, 0644},
        {"upper-case TRUE counts as false", {{"filesystem.read_only", "TRUE"}}, 0644, 0644},
        {"no attribute key leaves it alone", {{"other", "true"}}, 0444, 0444},
        {"archive keeps writable", {{"filesystem.archive", "true"}}, 0640, 0640},
    };
    for (const Case &c : cases) {
        std::string path = makeFile(dir, std::string("f-") + c.name, c.before);
        Sync::applyFileAttributes(path, c.metadata);
        EXPECT_EQ(modeOf(path), c.after) << c.name;
    }
}

TEST(FileAttributes, UnsupportedAttributesAreLogged)
{
    synctest::TempDir dir;
    std::string path = makeFile(dir, "x");
    ostreltest::LogCapture log("zosync:engine");
    Sync::applyFileAttributes(path, {{"filesystem.encrypted", "true"}});
    EXPECT_TRUE(log.contains("Failed to encrypt file " + path + ": 50"));
    // The two attributes are applied in separate steps: the failed mode change does not stop the
    // compression attempt, so both lines are logged for the one missing file.
    Sync::applyFileAttributes(
        dir / "missing", {{"filesystem.read_only", "true"}, {"filesystem.compressed", "true"}});
    EXPECT_TRUE(log.contains("Failed to set attr 0x1 on " + (dir / "missing") + " err 2"));
    EXPECT_TRUE(
        log.contains("Failed to open file " + (dir / "missing") + " to set compression: 2"));
}

TEST(Timestamps, ApplyOnReadOnlyFileKeepsItReadOnly)
{
    synctest::TempDir dir;
    std::string path = makeFile(dir, "ro", 0444);
    // The access time comes before the modification time: 2010 turns up in atime and 2012 in
    // mtime. The mode check afterwards shows that any write permission needed on the way is not
    // left behind.
    Sync::applyTimestamps(path, at(2001, 1, 1, 0, 0, 0), at(2010, 5, 6, 7, 8, 9),
                          at(2012, 3, 4, 5, 6, 7));
    Sync::StatBuf buf;
    ASSERT_EQ(Sync::statPath(path, buf), 0);
    EXPECT_EQ(buf.mtime, 1330837567);
    EXPECT_EQ(buf.atime, 1273129689);
    EXPECT_EQ(modeOf(path), 0444u);

    // Not-a-date-time leaves every time as it was.
    Sync::applyTimestamps(path, ptime(), ptime(), ptime());
    Sync::StatBuf again;
    ASSERT_EQ(Sync::statPath(path, again), 0);
    EXPECT_EQ(again.mtime, buf.mtime);
    EXPECT_EQ(again.atime, buf.atime);

    // Only the modification time.
    Sync::applyTimestamps(path, ptime(), ptime(), at(1970, 1, 1, 0, 0, 10));
    ASSERT_EQ(Sync::statPath(path, again), 0);
    EXPECT_EQ(again.mtime, 10);
    EXPECT_EQ(again.atime, buf.atime);
}

TEST(Timestamps, MissingFileAndSymlinkAreRefused)
{
    synctest::TempDir dir;
    std::string target = makeFile(dir, "target");
    std::string link = dir / "link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    Sync::StatBuf before;
    ASSERT_EQ(Sync::statPath(target, before), 0);
    ostreltest::LogCapture log("zosync:engine");
    Sync::applyTimestamps(dir / "missing", ptime(), ptime(), at(2000, 1, 1, 0, 0, 0));
    EXPECT_TRUE(
        log.hasLineStartingWith("Failed to open " + (dir / "missing") + " to set file times: "));
    // The link points to an existing file, so following it would move the target's modification
    // time to 2000; the unchanged value proves it was not followed.
    Sync::applyTimestamps(link, ptime(), ptime(), at(2000, 1, 1, 0, 0, 0));
    Sync::StatBuf after;
    ASSERT_EQ(Sync::statPath(target, after), 0);
    EXPECT_EQ(after.mtime, before.mtime);
}

TEST(Metadata, TrueHexAndModificationTime)
{
    Sync::TextMetadata m{{"a", "true"}, {"b", "True"}, {"h", "00fF10"}, {"odd", "abc"}};
    EXPECT_TRUE(Sync::isMetadataTrue("a", m));
    EXPECT_FALSE(Sync::isMetadataTrue("b", m));
    EXPECT_FALSE(Sync::isMetadataTrue("c", m));

    std::string out = "junk";
    EXPECT_TRUE(Sync::getHexMetadata(m, "h", out));
    // The explicit length is needed because the first byte is zero; without it the expected string
    // would be empty.
    EXPECT_EQ(out, std::string("\x00\xff\x10", 3));
    // An absent key returns false and also clears the output, so the earlier bytes cannot be
    // mistaken for a result. Malformed hex, here an odd digit count, throws instead.
    EXPECT_FALSE(Sync::getHexMetadata(m, "none", out));
    EXPECT_TRUE(out.empty());
    EXPECT_THROW(Sync::getHexMetadata(m, "odd", out), std::invalid_argument);

    Kelvane::ObjectVersion v;
    Sync::StatBuf buf;
    buf.mtime = 10;
    // With no stored time there is nothing to match, and the answer is false, not an error.
    EXPECT_FALSE(Sync::modificationTimeMatches(v, buf));
    v.metadata["filesystem.modification_time"] = "Thu, 01 Jan 1970 00:00:10 GMT";
    EXPECT_TRUE(Sync::modificationTimeMatches(v, buf));
    buf.mtime = 11;
    EXPECT_FALSE(Sync::modificationTimeMatches(v, buf));
    // One trailing space makes the text malformed, which throws and is thus kept apart from a mere
    // mismatch.
    v.metadata["filesystem.modification_time"] = "Thu, 01 Jan 1970 00:00:10 GMT ";
    EXPECT_THROW(Sync::modificationTimeMatches(v, buf), std::invalid_argument);
}

TEST(TimeText, Forms)
{
    EXPECT_EQ(Sync::formatHttpDate(at(2026, 12, 13, 16, 19, 56)), "Sun, 13 Dec 2026 16:19:56 GMT");
    // A fraction is printed with six digits when present, and left out entirely for whole seconds.
    EXPECT_EQ(Sync::formatHttpDate(at(2012, 3, 4, 5, 6, 7) + boost::posix_time::milliseconds(250)),
              "Sun, 04 Mar 2012 05:06:07.250000 GMT");
    EXPECT_EQ(Sync::formatTimestamp(at(2026, 12, 13, 16, 19, 56), true, ""),
              "13 Dec 2026 16:19:56 GMT");
    EXPECT_EQ(Sync::formatTimestamp(std::int64_t(10), true, "%Y-%m-%d %H:%M:%S"),
              "1970-01-01 00:00:10");

    struct Duration
    {
        std::int64_t seconds;
        // The text stops at eight characters: 360000 seconds is 100:00:00 and loses its last
        // digit, as does -00:01:05 for -65.
        const char *text;
    } durations[] = {{3725, "01:02:05"}, {0, "00:00:00"}, {360000, "100:00:0"}, {-65, "-00:01:0"}};
    for (const Duration &d : durations)
        EXPECT_EQ(Sync::formatDuration(d.seconds), d.text) << d.seconds;
}

TEST(TimeText, LocalForm)
{
    const char *old = ::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer; afterwards the pointer serves only
    // to tell an unset variable from an empty one.
    std::string saved = old ? old : "";
    ::setenv("TZ", "UTC-2", 1);
    ::tzset();
    // POSIX zone strings count westward, so UTC-2 lies two hours ahead of UTC and 16:19 becomes
    // 18:19. The local form carries no GMT suffix.
    EXPECT_EQ(Sync::formatTimestamp(at(2026, 12, 13, 16, 19, 56), false, ""),
              "13 Dec 2026 18:19:56");
    EXPECT_EQ(Sync::formatTimestamp(std::int64_t(0), false, "%H:%M"), "02:00");
    try {
        Sync::formatTimestamp(at(1969, 12, 31, 0, 0, 0), false, "");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "Cannot convert dates prior to Jan 1, 1970");
    }
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// Without a scheme, https is assumed unless port 80 is given, which selects http; an explicit
// scheme wins even with port 80. Surrounding white space is trimmed, but a space inside the host
// is refused.
TEST(ServiceUri, Forms)
{
    struct Case
    {
        const char *text;
        const char *scheme;
        bool portDefined;
        int port;
        const char *host;
    } cases[] = {
        {"varo.example.test", "https", false, 0, "varo.example.test"},
        {"varo.example.test:80", "http", true, 80, "varo.example.test"},
        {"http://varo.example.test:8080", "http", true, 8080, "varo.example.test"},
        {"  \tvaro.example.test \n", "https", false, 0, "varo.example.test"},
        {"https://varo.example.test:80", "https", true, 80, "varo.example.test"},
    };
    for (const Case &c : cases) {
        Ostrel::URI uri = Sync::toServiceUri(c.text);
        EXPECT_EQ(uri.scheme, c.scheme) << c.text;
        EXPECT_EQ(uri.authority.host, c.host) << c.text;
        EXPECT_EQ(uri.authority.portDefined, c.portDefined) << c.text;
        if (c.portDefined) {
            EXPECT_EQ(uri.authority.port, c.port) << c.text;
        }
    }
    EXPECT_THROW(Sync::toServiceUri("http://bad host/"), std::invalid_argument);
}

TEST(Machine, ComputerNameAndFreeSpace)
{
    // One byte is held back so the zero-filled buffer stays terminated even if the name is cut.
    char name[256] = {0};
    ASSERT_EQ(::gethostname(name, sizeof(name) - 1), 0);
    EXPECT_EQ(Sync::getComputerName(), name);
    EXPECT_EQ(&Sync::LocalDrive::instance(), &Sync::LocalDrive::instance());

    synctest::TempDir dir;
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
    // Counts the blocks open to unprivileged users, in fragment-size units, and widens before
    // multiplying so that large volumes do not overflow.
    std::uint64_t expected = std::uint64_t(vfs.f_bavail) * vfs.f_frsize;
    std::uint64_t got = Sync::LocalDrive::instance().freeSpace(dir.path());
    // Other programs write to the same volume meanwhile.
    EXPECT_NEAR(double(got), double(expected), 256.0 * 1024 * 1024);

    ostreltest::LogCapture log("zosync:engine");
    // Failure yields 0, the same value as a full volume; only the log line tells them apart.
    EXPECT_EQ(Sync::LocalDrive::instance().freeSpace(dir / "no/such/dir"), 0u);
    EXPECT_TRUE(log.contains("GetDiskFreeSpaceExW call failed - 2"));
}

TEST(Headers, ExtensionHeaderIgnoresCase)
{
    Ostrel::HTTP::Response response;
    response.entity.extension["X-Pallox"] = "1";
    EXPECT_TRUE(Sync::hasHeader(response, "x-pallox"));
    EXPECT_FALSE(Sync::hasHeader(response, "x-other"));
}

}  // namespace
