// Downloads of the remote synchroniser that do not go through at the first attempt, against the
// TLS stand-in: content that cannot be decoded or does not hash to what the listing promised walks
// down the download methods (patch, whole container, plaintext) and gives up after the last one;
// a service that refuses the credentials ends the download with one account notice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "kelvane/pallox/disk_format.h"
#include "ostrel/buffer.h"
#include "ostrel/streams/memory.h"
#include "ostrel/string.h"
#include "sync/transfer/recv_job.h"
#include "sync_side_util.h"

using remotetest::eventually;
using remotetest::fileExists;
using remotetest::readFile;
using Sync::Notification;

namespace {

std::string randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char &c : out)
        c = static_cast<char>(gen());
    return out;
}

// The container a client uploads for content: a baseline without base, else a patch that takes
// the prefix content shares with base from the base and the rest as new data.
std::string containerOf(const std::string &content, const std::string &base = std::string())
{
    Ostrel::Stream::ptr out(new Ostrel::MemoryStream());
    Kelvane::Pallox::DiskPatchWriter writer(out, Kelvane::Pallox::DiskPatchWriter::Options());
    std::size_t common = 0;
    while (common < base.size() && common < content.size() && base[common] == content[common])
        ++common;
    if (common > 0)
        writer.reference(0, 0, common);
    const std::size_t piece = 64 * 1024;
    for (std::size_t at = common; at < content.size(); at += piece)
        writer.literal(at, content.data() + at, std::min(piece, content.size() - at));
    writer.finish(content.size());
    return boost::static_pointer_cast<Ostrel::MemoryStream>(out)->buffer().asString();
}

// Notices posted as messages (no path): the account notice and the internal error records.
class MessageLog
{
public:
    MessageLog()
    {
        m_id = Sync::NotificationCenter::instance().addListener(
            [this](const Sync::Notification &n, int) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_seen.push_back(Seen{n.type, n.code, n.message});
            },
            Notification::ACCOUNT_ERROR_PERM | Notification::IMPORTANT_INTERNAL_ERROR);
    }
    ~MessageLog() { Sync::NotificationCenter::instance().removeListener(m_id); }

    // The messages of one type, in order.
    std::vector<std::string> of(std::uint32_t type, std::int32_t code)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const Seen &s : m_seen)
            if (s.type == type && s.code == code)
                out.push_back(s.message);
        return out;
    }

private:
    struct Seen
    {
        std::uint32_t type;
        std::int32_t code;
        std::string message;
    };
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
    int m_id;
};

class RemoteDownloads : public ::testing::Test
{
protected:
    RemoteDownloads()
    {
        // Only a resubmission "now" can run within a test's waits: a retry waits for this long.
        side.setting("zosync.transferretrydelay", "3600");
        side.setting("zosync.notifyinternal", "1");
    }
    ~RemoteDownloads() override { EXPECT_EQ(side.standIn().refused(), "[]"); }

    static std::string server(const std::string &name) { return "/sync/1/" + name; }

    // Another device stores content as a container (kind "baseline" or "patch") whose listed
    // plaintext SHA-1 is that of claimed. Returns the version's storage time.
    std::int64_t storeContainer(const std::string &name, const std::string &container,
                                const std::string &claimed, const std::string &kind,
                                std::int64_t mtime, std::int64_t parentStime = -1)
    {
        std::string meta = "\"zosync.hosts\": \"other-machine\", \"en2_pt_sha1\": \"" +
                           side.storage->encodePlaintextHash(server(name), Ostrel::sha1(claimed)) +
                           "\"";
        if (parentStime >= 0)
            meta += ", \"zosync.parent_stime\": \"" + std::to_string(parentStime) + "\"";
        const std::string json = side.control(
            "POST", "object",
            "{\"container\": 1, \"path\": \"" + server(name) + "\", \"content_b64\": \"" +
                side.base64(container) + "\", \"encoding\": \"x-pallox\", \"kind\": \"" + kind +
                "\", \"mtime\": " + std::to_string(mtime) + ", \"metadata\": {" + meta + "}}");
        return side.numberField(json, "stime");
    }

    // Reads of the object (by path; the name is one escaped path segment) with and without the
    // container coding.
    std::pair<int, int> readsByPath(const std::string &name)
    {
        const std::string all = side.control("GET", "requests");
        // The target names the version: "?versionId=" follows the name.
        const std::string target = "\"/namedObjects/1/%2Fsync%2F1%2F" + name + "?";
        int container = 0, plain = 0;
        for (std::string::size_type at = all.find(target); at != std::string::npos;
             at = all.find(target, at + 1)) {
            // A record's headers follow its target, before the next record's method.
            const std::string::size_type next = all.find("\"method\"", at);
            const std::string headers = all.substr(at, next == std::string::npos ? next : next - at);
            if (headers.find("[\"Accept-Encoding\", \"x-pallox\"]") != std::string::npos)
                ++container;
            else
                ++plain;
        }
        return {container, plain};
    }

    // The download of the server path is over: nothing queued, running or waiting for a retry.
    bool settled(const std::string &serverPath)
    {
        return eventually([&] {
            boost::shared_ptr<Sync::RecvQueue> queue = side.fileQueue->recvQueue();
            return queue->isIdle() && !queue->isRetrying(serverPath) && !queue->findJob(serverPath);
        });
    }

    // WARN lines of the fallback chain, in the order they were logged.
    bool loggedInOrder(const std::vector<std::string> &lines)
    {
        const std::string log = side.logText();
        std::string::size_type from = 0;
        for (const std::string &line : lines) {
            from = log.find(line, from);
            if (from == std::string::npos)
                return false;
            from += line.size();
        }
        return true;
    }

    int countIn(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (std::string::size_type at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1))
            ++n;
        return n;
    }

    remotetest::SyncSide side;
    MessageLog messages;
};

// A patch whose body arrives spoilt cannot be applied: the whole file is asked for at once (no
// retry delay), and the user hears of nothing but the new version.
TEST_F(RemoteDownloads, PatchThatFailsToApplyIsFetchedWholeAtOnce)
{
    const std::string first = randomBytes(40000, 1);
    const std::string second = first + randomBytes(30000, 2);
    const std::int64_t base = storeContainer("p.bin", containerOf(first), first, "baseline", 1500000000);
    side.start();
    ASSERT_TRUE(side.localIs("p.bin", first)) << side.logText();
    Sync::Snapshot::FileInfo::ptr row = side.row("p.bin");
    ASSERT_TRUE(row);
    ASSERT_EQ(row->stime, base);

    // The read by object id (the patch alone) is spoilt from its first byte.
    side.control("POST", "fault", R"({"kind": "corrupt", "match": "/objects/", "length": 64})");
    side.control("DELETE", "requests");
    const std::int64_t patched =
        storeContainer("p.bin", containerOf(second, first), second, "patch", 1500000100, base);
    ASSERT_TRUE(side.localIs("p.bin", second)) << side.logText();
    ASSERT_TRUE(side.notifications.waitFor(Notification::DOWNLOAD_SUCCESS, 11, side.local("p.bin")));
    EXPECT_EQ(side.control("GET", "fault"), "[]");
    EXPECT_TRUE(loggedInOrder({"Downloading patch for " + server("p.bin"),
                               "Fallback to download method 1 for file " + server("p.bin")}))
        << side.logText();
    EXPECT_EQ(side.logText().find("Giving up on downloads for"), std::string::npos);
    EXPECT_FALSE(side.notifications.has(Notification::DOWNLOAD_ERROR, 4007, side.local("p.bin")));
    for (const remotetest::Posted &p : side.notifications.posted.values())
        EXPECT_NE(p.type, Notification::DOWNLOAD_ERROR) << p.code << " " << p.path;
    // Once by id (the spoilt patch), once whole by path in container form.
    EXPECT_EQ(side.requestsTo("/objects/1/"), 1);
    EXPECT_EQ(readsByPath("p.bin"), std::make_pair(1, 0));
    EXPECT_EQ(messages.of(Notification::IMPORTANT_INTERNAL_ERROR, 1),
              std::vector<std::string>{"Patch apply failed.  Will fully download " + server("p.bin")});
    row = side.row("p.bin");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->stime, patched);
    EXPECT_EQ(row->sha1, Ostrel::sha1(second));
}

// A local file changed behind the record's back (same size and time, other bytes) is no base for
// the patch made against the recorded version: the patch is not applied to it, and the whole file
// is fetched at once.
TEST_F(RemoteDownloads, PatchIsNotAppliedToABaseWithOtherContent)
{
    const std::string first = randomBytes(40000, 3);
    const std::string second = first + randomBytes(30000, 4);
    const std::int64_t base = storeContainer("q.bin", containerOf(first), first, "baseline", 1500000000);
    side.start();
    ASSERT_TRUE(side.localIs("q.bin", first)) << side.logText();

    struct stat before;
    ASSERT_EQ(::stat(side.local("q.bin").c_str(), &before), 0);
    std::string altered = first;
    altered[100] = (char)(altered[100] ^ 0x5a);
    {
        std::ofstream out(side.local("q.bin"), std::ios::binary | std::ios::trunc);
        out << altered;
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, side.local("q.bin").c_str(), times, 0), 0);

    side.control("DELETE", "requests");
    storeContainer("q.bin", containerOf(second, first), second, "patch", 1500000100, base);
    ASSERT_TRUE(side.localIs("q.bin", second)) << side.logText();
    EXPECT_TRUE(loggedInOrder({"Downloading patch for " + server("q.bin"),
                               "Fallback to download method 1 for file " + server("q.bin")}))
        << side.logText();
    // Refused before anything was built from it, not found out by the digest of the result.
    EXPECT_EQ(messages.of(Notification::IMPORTANT_INTERNAL_ERROR, 1),
              std::vector<std::string>{"Patch apply failed.  Will fully download " + server("q.bin")});
    EXPECT_EQ(side.logText().find("Checksum mismatch"), std::string::npos) << side.logText();
}

// Content that decodes but is not what the listing promised: each method's failure moves to the
// next (patch to whole container, container to plaintext) at once; a mismatch in plaintext is the
// end: one DOWNLOAD_ERROR, no retry, the local file untouched.
struct MismatchCase
{
    const char *name;
    int downloadMethod;
    bool patch;                       // a patch on a version downloaded first
    std::vector<int> fallbacks;       // "Fallback to download method N" in order
    std::vector<std::string> notices; // the internal error records, before the server path
    std::pair<int, int> reads;        // reads by path with / without the container coding
    int readsById;
};

void PrintTo(const MismatchCase &c, std::ostream *out) { *out << c.name; }

class ChecksumMismatch : public RemoteDownloads, public ::testing::WithParamInterface<MismatchCase>
{};

TEST_P(ChecksumMismatch, FallsBackToTheNextMethodAndGivesUpAfterPlaintext)
{
    const MismatchCase &c = GetParam();
    const std::string name = std::string(c.name) + ".bin";
    const std::string local = side.local(name);
    const std::string first = randomBytes(40000, 3);
    const std::string second = first + randomBytes(30000, 4);
    // What the listing says the content hashes to: nothing this test stores.
    const std::string promised = randomBytes(100, 5);
    side.start();
    if (c.patch) {
        const std::int64_t base = storeContainer(name, containerOf(first), first, "baseline", 1500000000);
        ASSERT_TRUE(side.localIs(name, first)) << side.logText();
        ASSERT_TRUE(settled(server(name)));
        side.control("DELETE", "requests");
        side.setting("zosync.downloadmethod", std::to_string(c.downloadMethod));
        storeContainer(name, containerOf(second, first), promised, "patch", 1500000100, base);
    } else {
        side.setting("zosync.downloadmethod", std::to_string(c.downloadMethod));
        storeContainer(name, containerOf(second), promised, "baseline", 1500000100);
    }
    ASSERT_TRUE(side.notifications.waitFor(Notification::DOWNLOAD_ERROR, 4008, local))
        << side.logText();
    ASSERT_TRUE(settled(server(name))) << side.logText();

    std::vector<std::string> lines;
    for (int method : c.fallbacks)
        lines.push_back("Fallback to download method " + std::to_string(method) + " for file " +
                        server(name));
    lines.push_back("Giving up on downloads for " + local);
    EXPECT_TRUE(loggedInOrder(lines)) << side.logText();
    const std::string log = side.logText();
    EXPECT_EQ(countIn(log, "Fallback to download method"), static_cast<int>(c.fallbacks.size()));
    EXPECT_EQ(countIn(log, "Giving up on downloads for"), 1);

    int errors = 0;
    for (const remotetest::Posted &p : side.notifications.posted.values())
        if (p.type == Notification::DOWNLOAD_ERROR) {
            ++errors;
            EXPECT_EQ(p.code, 4008);
            EXPECT_EQ(p.path, local);
        }
    EXPECT_EQ(errors, 1);
    std::vector<std::string> expected;
    for (const std::string &n : c.notices)
        expected.push_back(n + server(name));
    EXPECT_EQ(messages.of(Notification::IMPORTANT_INTERNAL_ERROR, 1), expected);
    EXPECT_EQ(readsByPath(name), c.reads);
    EXPECT_EQ(side.requestsTo("/objects/1/"), c.readsById);
    // Nothing wrong reached the folder.
    if (c.patch)
        EXPECT_TRUE(readFile(local) == first);
    else
        EXPECT_FALSE(fileExists(local));
}

INSTANTIATE_TEST_SUITE_P(
    Methods, ChecksumMismatch,
    ::testing::Values(
        // Whole containers only: container, then plaintext.
        MismatchCase{"container", 1, false, {2},
                     {"Retry necessary for ", "Checksum mismatch on plaintext download "},
                     {1, 1}, 0},
        // A baseline by object id, then plaintext.
        MismatchCase{"baseline", 0, false, {2},
                     {"Retry necessary for ", "Checksum mismatch on plaintext download "},
                     {0, 1}, 1},
        // A patch: by id, whole by path, plaintext: three attempts after the first failure.
        MismatchCase{"patch", 0, true, {1, 2},
                     {"Patch apply failed.  Will fully download ", "Retry necessary for ",
                      "Checksum mismatch on plaintext download "},
                     {1, 1}, 1},
        // Plaintext only: the first mismatch is the last.
        MismatchCase{"plaintext", 2, false, {}, {"Checksum mismatch on plaintext download "},
                     {0, 1}, 0}),
    [](const ::testing::TestParamInfo<MismatchCase> &info) { return std::string(info.param.name); });

// The service refuses the credentials for a download: the account notice once, no download error,
// no retry.
TEST_F(RemoteDownloads, RefusedCredentialsEndTheDownloadWithOneAccountNotice)
{
    side.start();
    side.control("POST", "fault", R"({"kind": "status", "status": 401, "match": "/objects/", "count": 5})");
    side.storeRemote("refused.txt", "never arrives");
    ASSERT_TRUE(eventually([&] {
        return !messages.of(Notification::ACCOUNT_ERROR_PERM, 0).empty();
    })) << side.logText();
    ASSERT_TRUE(settled(server("refused.txt"))) << side.logText();
    EXPECT_EQ(messages.of(Notification::ACCOUNT_ERROR_PERM, 0),
              std::vector<std::string>{"ERROR: INVALID CREDENTIALS"});
    for (const remotetest::Posted &p : side.notifications.posted.values())
        EXPECT_NE(p.type, Notification::DOWNLOAD_ERROR) << p.code << " " << p.path;
    EXPECT_FALSE(fileExists(side.local("refused.txt")));
    EXPECT_EQ(side.requestsTo("/objects/1/"), 1);
    EXPECT_EQ(readsByPath("refused.txt"), std::make_pair(0, 0));
    EXPECT_EQ(side.logText().find("Fallback to download method"), std::string::npos);
    // What the service still has armed shows that the client did not ask again.
    EXPECT_NE(side.control("GET", "fault").find("\"count\": 4"), std::string::npos)
        << side.control("GET", "fault");
}

}  // namespace
