// The record of the engine's own placements, on real files: what still counts as the placed file
// and what does not.
#include "sync/local/placed_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "sync/local/local_watch_util.h"

using localtest::writeFile;
using Sync::PlacedFiles;

namespace {

struct stat statOf(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st;
}

// Gives path the modification time the engine gives a placed download: the version's own, long
// past.
void stampOld(const std::string &path, long nanoseconds = 0)
{
    struct timespec times[2] = {{1600000000, 0}, {1600000000, nanoseconds}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
}

// Does change until path's change time differs from before's (the clock behind change times
// moves in ticks of a few milliseconds); at most 2 s.
void changeUntilCtimeMoves(const std::string &path, const struct stat &before,
                           const std::function<void()> &change)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    do {
        change();
        struct stat now = statOf(path);
        if (now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
            now.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
            return;
    } while (std::chrono::steady_clock::now() < end);
    FAIL() << "the change time of " << path << " did not move";
}

}  // namespace

TEST(PlacedFiles, OnlyTheFileExactlyAsPlacedCounts)
{
    localtest::TempDir dir;
    struct Case
    {
        const char *what;
        // Changes the placed file at path (or not); gives whether it still counts as placed.
        std::function<void(const std::string &path, const struct stat &placed)> act;
        bool stillPlaced;
    };
    const std::vector<Case> cases = {
        {"untouched", [](const std::string &, const struct stat &) {}, true},
        {"read only",
         [](const std::string &path, const struct stat &) {
             char buffer[16];
             const int fd = ::open(path.c_str(), O_RDONLY);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(6, ::read(fd, buffer, sizeof buffer));
             ::close(fd);
         },
         true},
        {"appended to",
         [](const std::string &path, const struct stat &) { localtest::appendFile(path, "x"); },
         false},
        {"written again with the same size, its time set back as it was",
         [](const std::string &path, const struct stat &placed) {
             changeUntilCtimeMoves(path, placed, [&] {
                 writeFile(path, "PLACED");
                 stampOld(path);
             });
         },
         false},
        {"replaced by another file of the same size and time",
         [](const std::string &path, const struct stat &) {
             const std::string other = path + ".other";
             writeFile(other, "placed");
             stampOld(other);
             ASSERT_EQ(0, ::rename(other.c_str(), path.c_str()));
         },
         false},
        {"only its permissions changed",
         [](const std::string &path, const struct stat &placed) {
             changeUntilCtimeMoves(path, placed, [&] {
                 ::chmod(path.c_str(), 0600);
                 ::chmod(path.c_str(), 0644);
             });
         },
         false},
        {"deleted and made again with the same content and time",
         [](const std::string &path, const struct stat &) {
             ::unlink(path.c_str());
             writeFile(path, "placed");
             stampOld(path);
         },
         false},
    };
    int n = 0;
    for (const Case &c : cases) {
        PlacedFiles placed;
        const std::string path = dir.path() + "/f" + std::to_string(n++);
        writeFile(path, "placed");
        stampOld(path);
        placed.note(path);
        const struct stat asPlaced = statOf(path);
        c.act(path, asPlaced);
        const struct stat now = statOf(path);
        EXPECT_EQ(c.stillPlaced, placed.isUnchanged(path, now)) << c.what;
        // A file that no longer matches is forgotten: even its placed status no longer counts.
        if (!c.stillPlaced) {
            EXPECT_FALSE(placed.isUnchanged(path, asPlaced)) << c.what;
            EXPECT_EQ(0u, placed.size()) << c.what;
        }
        EXPECT_FALSE(placed.isUnchanged(path + "-not-placed", now)) << c.what;
    }
}

TEST(PlacedFiles, OnlyRegularFilesAreNotedAndTheRecordStaysBounded)
{
    localtest::TempDir dir;
    PlacedFiles placed;
    const std::string link = dir.path() + "/link", sub = dir.path() + "/sub";
    ASSERT_EQ(0, ::symlink("elsewhere", link.c_str()));
    ASSERT_EQ(0, ::mkdir(sub.c_str(), 0755));
    placed.note(link);
    placed.note(sub);
    placed.note(dir.path() + "/missing");
    EXPECT_EQ(0u, placed.size());

    const std::string file = dir.path() + "/file";
    writeFile(file, "x");
    const struct stat st = statOf(file);
    // The same file noted under more names than the record holds: the oldest names go first,
    // and a name noted again is not lost to its older entry.
    placed.note("/again", st);
    for (std::size_t i = 0; i < PlacedFiles::kCapacity + 100; ++i) {
        placed.note("/p" + std::to_string(i), st);
        if (i % 1000 == 0)
            placed.note("/again", st);
    }
    EXPECT_LE(placed.size(), PlacedFiles::kCapacity);
    EXPECT_FALSE(placed.isUnchanged("/p0", st));
    EXPECT_TRUE(placed.isUnchanged("/p" + std::to_string(PlacedFiles::kCapacity + 99), st));
    EXPECT_TRUE(placed.isUnchanged("/again", st));
}
