// What moves over the wire between two clients and the service: a download is never sent back, a
// large file's edit goes up as a patch, a file still being written goes up once with its final
// content, and a client killed in the middle of an upload or a download resumes it after a
// restart, leaving one new version, no partial file and a sound snapshot.
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/e2e_util.h"
#include "sync/db_util.h"

namespace {

using e2e::readFile;
using e2e::writeFile;

const std::set<std::string> kWrites{"PUT", "POST"};

class Transfers : public e2e::Suite
{
protected:
    // The snapshot of a client passes the sqlite3 CLI's integrity check.
    void expectSoundSnapshot(const e2e::Client &c)
    {
        int code = -1;
        std::string out = synctest::sqliteCli(c.data + "/state.dat", "PRAGMA integrity_check;\n",
                                              &code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(out, "ok\n") << c.name;
    }
    // The largest file below a folder (0 when none).
    // The downloads the client counts now (active, pending, in the backlog), through its status
    // answer; -1 when it gave none.
    static int downloadsNow(e2e::Client &c)
    {
        const size_t from = c.lineCount();
        if (!c.send("status"))
            return -1;
        std::string status;
        if (!c.waitLine(
                [&](const std::string &l) {
                    if (l.compare(0, 7, "STATUS ") != 0)
                        return false;
                    status = l;
                    return true;
                },
                10000, from))
            return -1;
        const std::string::size_type at = status.find(" down=");
        return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 6);
    }
    static std::uintmax_t largestFileBelow(const std::string &folder)
    {
        std::uintmax_t most = 0;
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec))
            if (it->is_regular_file(ec))
                most = std::max(most, it->file_size(ec));
        return most;
    }
};

// A file alpha made reaches beta; beta never sends it back, not while running and not after a
// restart: the service keeps the one version alpha uploaded.
TEST_F(Transfers, DownloadIsNeverUploadedBack)
{
    startPair();
    writeFile(a->path("once.txt"), "uploaded by alpha only");
    e2e::makeDirs(a->path("folder"));
    writeFile(a->path("folder/inside.bin"), e2e::randomBytes(200000, 3));
    ASSERT_TRUE(converged());
    EXPECT_EQ(b->count("DOWNLOAD_SUCCESS", b->path("once.txt")), 1) << report();
    EXPECT_EQ(b->count("DOWNLOAD_SUCCESS", b->path("folder/inside.bin")), 1) << report();
    const int writesOnce = requestsFor("/sync/1/once.txt", kWrites);
    const int writesInside = requestsFor("/sync/1/folder/inside.bin", kWrites);
    EXPECT_GE(writesOnce, 1);
    EXPECT_GE(writesInside, 1);

    b->quit();
    b->start();
    ASSERT_TRUE(converged());
    EXPECT_EQ(requestsFor("/sync/1/once.txt", kWrites), writesOnce);
    EXPECT_EQ(requestsFor("/sync/1/folder/inside.bin", kWrites), writesInside);
    EXPECT_EQ(versionKinds("once.txt"), (std::vector<std::string>{"baseline"}));
    EXPECT_EQ(versionKinds("folder/inside.bin"), (std::vector<std::string>{"baseline"}));
    for (const char *name : {"once.txt", "folder", "folder/inside.bin"})
        EXPECT_EQ(b->count("UPLOAD_SUCCESS", b->path(name)), 0) << name << "\n" << report();
}

// A user's change made right after a download was placed still goes up: the watcher tells the
// engine's own placement from what came after it (an edit in place of another size, a file of
// the same size moved over it, its time a few seconds on).
TEST_F(Transfers, ChangeRightAfterAPlacementGoesUp)
{
    startPair();
    struct Case
    {
        const char *name;
        std::function<std::string(const std::string &path)> change;  // gives the new content
    };
    const std::vector<Case> cases = {
        {"edited.txt",
         [](const std::string &path) {
             const std::string content = readFile(path) + " and beta's line";
             writeFile(path, content);
             return content;
         }},
        {"swapped.txt",
         [](const std::string &path) {
             struct stat placed;
             EXPECT_EQ(0, ::stat(path.c_str(), &placed));
             std::string content = readFile(path);
             for (char &c : content)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             const std::string staged = path + ".new";
             writeFile(staged, content);
             struct timespec times[2] = {placed.st_atim, placed.st_mtim};
             times[1].tv_sec += 5;
             EXPECT_EQ(0, ::utimensat(AT_FDCWD, staged.c_str(), times, 0));
             EXPECT_EQ(0, ::rename(staged.c_str(), path.c_str()));
             return content;
         }},
    };
    for (const Case &c : cases) {
        const size_t from = b->lineCount();
        writeFile(a->path(c.name), std::string("alpha's version of ") + c.name);
        const std::string placed = " " + b->path(c.name);
        ASSERT_TRUE(b->waitLine(
            [&](const std::string &l) {
                return l.compare(0, 19, "N DOWNLOAD_SUCCESS ") == 0 && l.size() > placed.size() &&
                       l.compare(l.size() - placed.size(), placed.size(), placed) == 0;
            },
            120000, from))
            << c.name << "\n" << report();
        const std::string content = c.change(b->path(c.name));
        ASSERT_TRUE(converged()) << c.name;
        EXPECT_EQ(readFile(a->path(c.name)), content) << c.name << "\n" << report();
        EXPECT_EQ(b->count("UPLOAD_SUCCESS", b->path(c.name), from), 1) << c.name;
    }
}

// A few bytes changed in a large file: the new version is a patch far smaller than the file, and
// beta rebuilds the whole new content from it.
TEST_F(Transfers, LargeFileEditGoesUpAsPatch)
{
    startPair();
    const size_t size = 4 << 20;
    std::string content = e2e::randomBytes(size, 4);
    writeFile(a->path("large.bin"), content);
    ASSERT_TRUE(converged(180000));
    content.replace(size / 2, 16, "sixteen new byte");
    writeFile(a->path("large.bin"), content);
    ASSERT_TRUE(converged(180000));
    EXPECT_EQ(readFile(b->path("large.bin")), content);
    EXPECT_EQ(versionKinds("large.bin"), (std::vector<std::string>{"baseline", "patch"}));
    std::vector<std::int64_t> stored = storedSizes("large.bin");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_LT(stored[1], static_cast<std::int64_t>(size / 10)) << "the edit went up whole";
}

// A writer that keeps appending (more often than the quiesce time) for a while: one upload, of
// the final content.
TEST_F(Transfers, FileStillBeingWrittenGoesUpOnceWhenDone)
{
    startPair();
    std::string written;
    {
        std::ofstream f(a->path("growing.log"), std::ios::binary);
        for (int i = 0; i < 12; ++i) {
            std::string piece = e2e::randomBytes(32768, 100 + i);
            f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            f.flush();
            written += piece;
            // The writer's own pace, shorter than the quiesce time (500 ms) of the clients.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    }
    ASSERT_TRUE(converged());
    EXPECT_EQ(readFile(b->path("growing.log")), written);
    EXPECT_EQ(versionKinds("growing.log"), (std::vector<std::string>{"baseline"}));
}

// Alpha is killed while its upload of a large file is under way (its bandwidth capped so that
// the upload lasts); restarted, it finishes the upload: one version, beta has the file, no
// partial file anywhere, alpha's snapshot sound.
TEST_F(Transfers, KillDuringUploadThenRestartResumes)
{
    e2e::ClientOptions slow;
    slow.bandwidthBitsPerSecond = 8 * 1000 * 1000;
    startPair(slow);
    const std::string content = e2e::randomBytes(24 << 20, 5);
    writeFile(a->path("upload.bin"), content);
    // The first bytes have reached the service.
    std::int64_t held = 0;
    ASSERT_TRUE(e2e::eventually([&] { return (held = largestOpenUpload()) > 0; }, 120000))
        << "no upload under way\n"
        << report();
    a->kill9();
    expectSoundSnapshot(*a);
    EXPECT_LT(held, static_cast<std::int64_t>(content.size()));

    a->start();
    ASSERT_TRUE(converged(180000));
    EXPECT_EQ(readFile(b->path("upload.bin")), content);
    EXPECT_EQ(versionKinds("upload.bin"), (std::vector<std::string>{"baseline"}));
    // The bytes already held were not sent again: the upload went on from where it stopped.
    EXPECT_GE(requestsFor("/uploads/", {"PUT"}, "Content-Range"), 1) << "the upload started over";
    expectSoundSnapshot(*a);
}

// Beta is killed while downloading a large file (its bandwidth capped); restarted, it completes
// the download from where it was: beta has the whole file and uploads nothing back.
TEST_F(Transfers, KillDuringDownloadThenRestartResumes)
{
    e2e::ClientOptions slow;
    slow.bandwidthBitsPerSecond = 4 * 1000 * 1000;
    startPair(e2e::ClientOptions(), slow);
    const std::string content = e2e::randomBytes(6 << 20, 6);
    writeFile(a->path("download.bin"), content);
    // Part of the download has arrived in beta's cache.
    ASSERT_TRUE(e2e::eventually([&] { return largestFileBelow(b->cache) > (256 << 10); }, 120000))
        << "no download under way\n"
        << report();
    const int rangedBefore = requestsFor("", {"GET"}, "Range");
    b->kill9();
    expectSoundSnapshot(*b);
    EXPECT_FALSE(std::filesystem::exists(b->path("download.bin")) &&
                 readFile(b->path("download.bin")) != content)
        << "a partial file was placed";

    b->start();
    ASSERT_TRUE(converged(180000));
    EXPECT_EQ(readFile(b->path("download.bin")), content);
    EXPECT_EQ(versionKinds("download.bin"), (std::vector<std::string>{"baseline"}));
    EXPECT_GT(requestsFor("", {"GET"}, "Range"), rangedBefore) << "the download started over";
    expectSoundSnapshot(*b);
}


// A download under way stops at once when a newer version of its file is placed without one (here
// an empty version, which needs no transfer): the older one's answer stalls on the service, and
// the client lets it go instead of waiting for the rest only to throw it away. The newer version
// stays in place; the service keeps both versions.
TEST_F(Transfers, RunningOlderDownloadStopsWhenANewerVersionIsPlaced)
{
    a = &addClient("alpha", "alpha");
    a->start();
    ASSERT_TRUE(converged()) << report();
    // Downloads go by name or by object id: either way the answer stalls after its first bytes,
    // for longer than the wait below allows.
    const int stallSeconds = 40;
    for (const char *match : {"/namedObjects/1/", "/objects/"}) {
        side.standIn().fault(std::string(R"({"listener": "main", "kind": "slow", "method": "GET", "after": 262144, "delay": )") +
                             std::to_string(stallSeconds) + R"(, "count": 1, "match": ")" + match +
                             R"("})");
    }
    const std::string older = e2e::randomBytes(2 << 20, 11);
    const size_t from = a->lineCount();
    storeRemote("superseded.bin", older);
    const std::string path = a->path("superseded.bin");
    ASSERT_TRUE(a->waitLine(
        [&](const std::string &l) { return l == "N FILE_DOWNLOAD_STARTED 0 " + path; }, 120000,
        from))
        << report();
    side.control("DELETE", "fault");
    // The first bytes came, then the answer stalled: the download is still under way.
    ASSERT_EQ(downloadsNow(*a), 1) << report();
    EXPECT_EQ(a->count("DOWNLOAD_SUCCESS", path, from), 0);

    storeRemote("superseded.bin", "");
    const std::string placedLine = " " + path;
    ASSERT_TRUE(a->waitLine(
        [&](const std::string &l) {
            return l.compare(0, 19, "N DOWNLOAD_SUCCESS ") == 0 && l.size() > placedLine.size() &&
                   l.compare(l.size() - placedLine.size(), placedLine.size(), placedLine) == 0;
        },
        60000, from))
        << report();
    const auto placed = std::chrono::steady_clock::now();
    // The stalled download ends now, not when the service goes on after its stall.
    int left = -1;
    while ((left = downloadsNow(*a)) != 0 &&
           std::chrono::steady_clock::now() - placed < std::chrono::seconds(10))
        a->pump(100);
    EXPECT_EQ(left, 0) << "the older download still runs\n" << report();

    // Nothing lost: the newer (empty) version is in place, on the service as the newest, and
    // the older one is kept there as the version before it.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(readFile(path), "");
    EXPECT_EQ(versionKinds("superseded.bin"),
              (std::vector<std::string>{"baseline", "baseline"}));
    ASSERT_TRUE(converged(120000)) << report();
    EXPECT_EQ(readFile(path), "");
    EXPECT_EQ(a->count("DOWNLOAD_SUCCESS", path, from), 1) << report();
    EXPECT_EQ(a->count("UPLOAD_SUCCESS", path, from), 0) << report();
    EXPECT_EQ(largestFileBelow(a->cache), 0u) << "a partial download was left behind";
}

}  // namespace
