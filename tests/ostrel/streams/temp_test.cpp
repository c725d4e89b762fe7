/*
 * Checks where temporary-file streams put their files, which modes files and folders get, and when
 * a file goes away. The fixture redirects TMPDIR, so the expected folder can be computed from the
 * test's own directory and the effective user id. Tests then compare a stream's path and mode bits
 * with that folder. Later tests replace the default location through a prefix, a configuration
 * override or a planted folder or link. TMPDIR is process-wide state, so it is put back after each
 * test.
 */
#include "ostrel/streams/temp.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "streams_util.h"

using namespace Ostrel;
using kivotest::TempDir;

namespace {

// Points TMPDIR at a fresh folder for the test, so the user's own temporary folder is made there.
class TempStreamTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The value is copied before setenv, which may invalidate the pointer getenv returned. The
        // separate flag tells an unset variable from an empty one.
        const char *old = getenv("TMPDIR");
        m_oldTmpdir = old ? old : "";
        m_hadTmpdir = old != nullptr;
        setenv("TMPDIR", m_dir.path().c_str(), 1);
    }
    void TearDown() override
    {
        if (m_hadTmpdir)
            setenv("TMPDIR", m_oldTmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    std::string userTemp() const { return m_dir.path() + "/kivosync-" + std::to_string(geteuid()); }

    TempDir m_dir;
    std::string m_oldTmpdir;
    bool m_hadTmpdir = false;
};

mode_t modeOf(const std::string &path)
{
    struct stat st;
    // The mask drops the file-type bits, so a folder with st_mode 040700 gives 0700. A failed stat
    // gives 0, which matches none of the expected modes.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string baseName(const std::string &path)
{
    return std::filesystem::path(path).filename().string();
}

}  // namespace

TEST_F(TempStreamTest, PrivateFileInThePrivateFolderGoneAfterClose)
{
    TempStream s("abcdef");
    std::string path = s.path();
    EXPECT_EQ(userTemp(), std::filesystem::path(path).parent_path().string());
    EXPECT_EQ(0700u, modeOf(userTemp()));
    EXPECT_EQ(0600u, modeOf(path));
    EXPECT_EQ("abc", baseName(path).substr(0, 3));
    EXPECT_EQ(".tmp", path.substr(path.size() - 4));
    EXPECT_TRUE(s.canRead() && s.canWrite() && s.canSeek());
    EXPECT_EQ(6u, s.write("scratch", 6));
    // The write left the position at 6; without going back to 0 the read would start after the
    // data.
    s.seek(0, Stream::BEGIN);
    char buffer[8];
    EXPECT_EQ(6u, s.read(buffer, sizeof buffer));
    s.close();
    EXPECT_NE(0, access(path.c_str(), F_OK));
}

TEST_F(TempStreamTest, KeptFileStaysAfterClose)
{
    std::string path;
    {
        // The inner block also runs the destructor, so the file must survive both close and
        // destruction.
        TempStream s("k", false);
        path = s.path();
        s.write("kept", 4);
        s.close();
    }
    EXPECT_EQ("kept", kivotest::readFile(path));
    EXPECT_EQ("k", baseName(path).substr(0, 1));
}

TEST_F(TempStreamTest, NamesAreUnique)
{
    std::set<std::string> names;
    // The streams stay open together, so no name is freed for reuse. The set drops duplicates: one
    // clash would leave 49 names.
    std::vector<std::unique_ptr<TempStream>> streams;
    for (int i = 0; i < 50; ++i) {
        streams.emplace_back(new TempStream("dup"));
        names.insert(streams.back()->path());
    }
    EXPECT_EQ(50u, names.size());
}

TEST_F(TempStreamTest, PrefixWithAFolderCreatesIt)
{
    TempStream s("sub/deeper/xyz", false);
    std::string expected = userTemp() + "/sub/deeper";
    EXPECT_EQ(expected, std::filesystem::path(s.path()).parent_path().string());
    EXPECT_EQ("xyz", baseName(s.path()).substr(0, 3));
    EXPECT_EQ(0700u, modeOf(expected));
}

TEST_F(TempStreamTest, ConfiguredFolderAndOwnFolderPrefix)
{
    TempDir other;
    {
        ScopedConfigVarOverride dir("ostrel.tempdir", other.path() + "/");
        TempStream s("cfg", false);
        EXPECT_EQ(other.path(), std::filesystem::path(s.path()).parent_path().string());
    }
    TempStream own(other.path() + "/own", false);
    EXPECT_EQ(other.path(), std::filesystem::path(own.path()).parent_path().string());
}

TEST_F(TempStreamTest, FolderThatCannotBeMadeRaises)
{
    TempDir other;
    std::string blocker = other.file("file");
    kivotest::writeFile(blocker, "not a folder");
    // A folder cannot be made under a plain file.
    EXPECT_THROW(TempStream(blocker + "/below/x"), NativeException);
}

TEST_F(TempStreamTest, ForeignTemporaryFolderIsRefused)
{
    // The user's temporary folder exists but anyone may write into it: it is made private again.
    ASSERT_EQ(0, ::mkdir(userTemp().c_str(), 0777));
    // mkdir's mode is filtered by the umask, for example 0777 becomes 0755 under 022; chmod sets
    // the exact bits.
    ASSERT_EQ(0, ::chmod(userTemp().c_str(), 0777));
    TempStream s("fix");
    EXPECT_EQ(0700u, modeOf(userTemp()));
    // Closing removes the file, and rmdir below needs an empty folder.
    s.close();
    // A link in its place is not followed.
    ASSERT_EQ(0, ::rmdir(userTemp().c_str()));
    TempDir target;
    ASSERT_EQ(0, ::symlink(target.path().c_str(), userTemp().c_str()));
    TempStream fallback("lnk");
    // GetTempPathW failed, so the file went to the current folder.
    EXPECT_EQ(".", std::filesystem::path(fallback.path()).parent_path().string());
    EXPECT_TRUE(std::filesystem::is_empty(target.path()));
}
