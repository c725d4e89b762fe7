// Send jobs against the TLS stand-in: whole uploads of every size class with the shared and a
// personal key (read back through receive jobs), patches of a large file, resumed uploads,
// deletions and directory requests, the error mapping of failed answers, cancellation, and a file
// that changes while it is encoded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "job_peer_util.h"
#include <boost/variant/get.hpp>

#include "kelvane/metadata.h"
#include "kelvane/vbi/signature.h"
#include "ostrel/string.h"
#include "sync/services/notifications.h"

namespace {

using jobtest::JobSide;
using jobtest::randomBytes;
using jobtest::readFile;
using jobtest::writeFile;
using Sync::TransferJob;

const std::uint64_t kMinFileSize = 262144;

std::int32_t metaInt(const Sync::SendJob &job, const std::string &key)
{
    auto it = job.metadata.find(key);
    if (it == job.metadata.end())
        return -1;
    const std::int32_t *v = boost::get<std::int32_t>(&it->second);
    return v ? *v : -2;
}

struct UploadCase
{
    const char *name;
    size_t size;
    const char *key;  // the account's encryption key; empty: the shared default
};

class WholeUploads : public ::testing::TestWithParam<UploadCase>
{};

// Every size class goes up whole, is stored, and comes back byte-identical through a receive job
// that decodes it with the same key.
TEST_P(WholeUploads, GoUpAndComeBackIdentical)
{
    const UploadCase &c = GetParam();
    JobSide side;
    side.credentialsRecord.encryptionKey = c.key;
    std::string content = randomBytes(c.size, static_cast<unsigned>(c.size) + 7);
    // Some repetition, so that compression has something to do.
    if (c.size > 1000)
        content.replace(c.size / 2, c.size / 4, std::string(c.size / 4, 'k'));
    writeFile(side.local("doc.bin"), content);

    Sync::SendJob::ptr job = side.fileJob("doc.bin", "/docs/doc.bin");
    side.send(job);
    ASSERT_EQ(job->state.load(), TransferJob::COMPLETE) << side.logText();
    EXPECT_EQ(job->errorCode.load(), 0);
    EXPECT_EQ(job->httpStatus.load(), 200);
    EXPECT_GT(job->stime.load(), 0);
    EXPECT_EQ(job->versionKind.load(), 0u);
    EXPECT_EQ(metaInt(*job, "format"), 2);
    EXPECT_EQ(metaInt(*job, "patchcount"), 0);
    EXPECT_EQ(job->metadata.count("filehash"), 1u);
    EXPECT_EQ(job->getSisHash().size(), 20u);
    EXPECT_TRUE(job->prepared.load());
    EXPECT_EQ(job->progress.load(), job->encodedSize.load());
    // Only files of at least the small-file limit get a block signature.
    EXPECT_EQ(static_cast<bool>(job->getSignature()), c.size >= kMinFileSize);
    if (job->getSignature()) {
        EXPECT_EQ(job->getSignature()->total, c.size);
    }
    EXPECT_EQ(side.standIn().refused(), "[]");

    Sync::RecvJob::ptr down =
        side.recvJob("/docs/doc.bin", side.local("back.bin"), Sync::RecvJob::METHOD_CONTAINER);
    ASSERT_EQ(down->plaintextSha1, Ostrel::sha1(content));
    ASSERT_TRUE(side.receive(down)) << down->stateDescription() << "\n" << side.logText();
    ASSERT_TRUE(down->moveIntoPlace(false, false));
    EXPECT_EQ(readFile(side.local("back.bin")), content);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WholeUploads,
    ::testing::Values(UploadCase{"empty", 0, ""}, UploadCase{"small", 1000, ""},
                      UploadCase{"belowLimit", kMinFileSize - 1, ""},
                      UploadCase{"atLimit", kMinFileSize, ""},
                      UploadCase{"large", 3 * 1048576 + 11, ""},
                      UploadCase{"smallPersonalKey", 5000, "0123456789abcdef0123456789abcdefXYZ"},
                      UploadCase{"largePersonalKey", 2 * 1048576,
                                 "0123456789abcdef0123456789abcdef"}),
    [](const ::testing::TestParamInfo<UploadCase> &info) { return std::string(info.param.name); });

// Options handed to the patch writer: the compression named exactly, the key by its length.
TEST(SendEncoding, ChunkEncodingFollowsSettingsAndKey)
{
    JobSide side;
    Sync::PerformSendContext context = side.sendContext();
    Sync::SendJob::ptr job = Sync::SendJob::create(nullptr, side.local("x"), "/x");
    struct Row
    {
        const char *compression;
        std::string key;
        std::int32_t wantCompression, wantEncryption;
        std::string wantKey;
    } rows[] = {
        {"none", "", 0, 1, ""},
        {"lzma", "", 1, 1, ""},
        {"gzip", std::string(31, 'a'), 2, 1, ""},
        {"bzip2", std::string(32, 'b'), 3, 3, std::string(32, 'b')},
        {"deflate", std::string(32, 'c') + "12345678", 4, 3, std::string(32, 'c')},
        {"GZIP", "", 0, 1, ""},
    };
    for (const Row &r : rows) {
        side.setting("zosync.compression", r.compression);
        side.credentialsRecord.encryptionKey = r.key;
        Sync::ChunkEncoding e = job->chunkEncoding(context);
        EXPECT_EQ(e.compression, r.wantCompression) << r.compression;
        EXPECT_EQ(e.encryption, r.wantEncryption) << r.key.size();
        EXPECT_EQ(e.key, r.wantKey);
    }
    EXPECT_NE(side.logText().find("Unknown compression specified: GZIP"), std::string::npos);
}

// Patch or baseline, by size, previous version and the patch-count limit.
TEST(SendEncoding, ChooseRebaseTable)
{
    JobSide side;
    Sync::TransferJob::SignaturePtr signature(new Kelvane::VBI::Signature());
    struct Row
    {
        std::int64_t size;
        bool previousId, previousSignature;
        std::uint32_t previousFormat;
        int patchCount;
        const char *limit;
        bool patch;
    } rows[] = {
        {(std::int64_t)kMinFileSize, true, true, 2, 0, "50", true},
        {(std::int64_t)kMinFileSize - 1, true, true, 2, 0, "50", false},
        {1 << 20, false, true, 2, 0, "50", false},
        {1 << 20, true, false, 2, 0, "50", false},
        {1 << 20, true, true, 1, 0, "50", false},
        {1 << 20, true, true, 2, 49, "50", true},
        {1 << 20, true, true, 2, 50, "50", false},
        {1 << 20, true, true, 2, 5000, "0", true},
    };
    for (const Row &r : rows) {
        side.setting("zosync.maxpatchcount", r.limit);
        Sync::StatBuf st;
        st.size = static_cast<std::uint64_t>(r.size);
        Sync::SendJob::ptr job = Sync::SendJob::create(&st, side.local("f"), "/f");
        if (r.previousId)
            job->previousObjectId = std::string(20, 'i');
        if (r.previousSignature)
            job->previousSignature = signature;
        job->previousFormat = r.previousFormat;
        job->setPatchCount(r.patchCount);
        EXPECT_EQ(job->chooseRebase(), r.patch) << r.size << " " << r.patchCount;
    }
    EXPECT_NE(side.logText().find("because the patch count limit has been reached (50/50)"),
              std::string::npos);
}

// An edit of 1 MiB inside a large file goes up as a patch of about that size; the patch comes
// back by object id onto the old local file and gives the new content.
TEST(SendJobPeer, EditInsideLargeFileGoesUpAsSmallPatch)
{
    JobSide side;
    const size_t total = 64u << 20;
    std::string content = randomBytes(total, 99);
    writeFile(side.local("big.bin"), content);
    Sync::SendJob::ptr first = side.fileJob("big.bin", "/big.bin");
    side.send(first);
    ASSERT_EQ(first->state.load(), TransferJob::COMPLETE) << side.logText();
    ASSERT_TRUE(first->getSignature());
    std::string base = content;

    std::string edit = randomBytes(1 << 20, 1234);
    content.replace(total / 2, edit.size(), edit);
    writeFile(side.local("big.bin"), content);
    Kelvane::ObjectVersion previous = side.newest("/big.bin");
    Sync::SendJob::ptr second = side.fileJob("big.bin", "/big.bin");
    second->previousObjectId = Sync::objectIdOf(previous);
    second->previousSignature = first->getSignature();
    second->previousFormat = 2;
    second->setPatchCount(0);
    second->setParentStime(first->stime.load());
    side.send(second);
    ASSERT_EQ(second->state.load(), TransferJob::COMPLETE) << side.logText();
    EXPECT_EQ(second->versionKind.load(), 1u);
    EXPECT_EQ(metaInt(*second, "format"), 3);
    EXPECT_EQ(metaInt(*second, "patchcount"), 1);
    EXPECT_EQ(second->metadata.count("filehash"), 0u);
    EXPECT_LT(second->encodedSize.load(), 4u << 20);
    EXPECT_GE(second->encodedSize.load(), 1u << 20);
    EXPECT_GT(second->stime.load(), first->stime.load());

    // The old content is still the local base: the patch by id applies onto it.
    writeFile(side.local("base.bin"), base);
    Sync::RecvJob::ptr patch =
        side.recvJob("/big.bin", side.local("patched.bin"), Sync::RecvJob::METHOD_PATCH);
    ASSERT_EQ(patch->versionKind.load(), 1u);
    patch->baseSha1 = Ostrel::sha1(base);
    ASSERT_TRUE(side.receive(patch, side.local("base.bin"))) << side.logText();
    EXPECT_TRUE(patch->decoded.load());
    EXPECT_LT(patch->bytesMoved.load(), 4u << 20);
    ASSERT_TRUE(patch->moveIntoPlace(false, false));
    EXPECT_TRUE(readFile(side.local("patched.bin")) == content);

    // A base that is not the recorded version is never patched.
    Sync::RecvJob::ptr wrongBase =
        side.recvJob("/big.bin", side.local("never.bin"), Sync::RecvJob::METHOD_PATCH);
    wrongBase->baseSha1 = Ostrel::sha1(std::string("another version"));
    EXPECT_FALSE(side.receive(wrongBase, side.local("base.bin")));
    EXPECT_EQ(wrongBase->state.load(), TransferJob::FAILED);
    EXPECT_EQ(wrongBase->errorCode.load(), Sync::TransferErrors::PATCH_FAILED);
    EXPECT_TRUE(wrongBase->tempPath.empty());
    EXPECT_FALSE(Sync::exists(side.local("never.bin")));

    EXPECT_EQ(side.standIn().refused(), "[]");
}

// Each upload's answer names its version by the storage time that listings give it (a client
// sends it back as "zosync.parent_stime" and compares it with listings). A patch version read by
// path in container form is the whole file: it needs no local base, and plaintext by path is
// what the newest version holds.
TEST(SendJobPeer, PatchVersionComesWholeByPathAndIsNamedAsListed)
{
    JobSide side;
    const size_t total = 4u << 20;
    std::string content = randomBytes(total, 7);
    writeFile(side.local("large.bin"), content);
    Sync::SendJob::ptr first = side.fileJob("large.bin", "/large.bin");
    side.send(first);
    ASSERT_EQ(first->state.load(), TransferJob::COMPLETE) << side.logText();
    Kelvane::ObjectVersion baseline = side.newest("/large.bin");
    EXPECT_EQ(first->stime.load(), baseline.stime);
    const std::string original = content;

    std::string edit = randomBytes(8192, 77);
    content.replace(total / 3, edit.size(), edit);
    writeFile(side.local("large.bin"), content);
    Sync::SendJob::ptr second = side.fileJob("large.bin", "/large.bin");
    second->previousObjectId = Sync::objectIdOf(baseline);
    second->previousSignature = first->getSignature();
    second->previousFormat = 2;
    second->setPatchCount(0);
    second->setParentStime(first->stime.load());
    side.send(second);
    ASSERT_EQ(second->state.load(), TransferJob::COMPLETE) << side.logText();
    ASSERT_EQ(second->versionKind.load(), 1u);
    Kelvane::ObjectVersion patched = side.newest("/large.bin");
    EXPECT_EQ(second->stime.load(), patched.stime);
    ASSERT_TRUE(patched.metadata.count("zosync.parent_stime"));
    EXPECT_EQ(std::stoll(patched.metadata["zosync.parent_stime"]), baseline.stime);

    // No local copy of any version: the whole file comes in container form by path.
    Sync::RecvJob::ptr whole =
        side.recvJob("/large.bin", side.local("whole.bin"), Sync::RecvJob::METHOD_CONTAINER);
    ASSERT_EQ(whole->versionKind.load(), 1u);
    EXPECT_EQ(whole->stime.load(), patched.stime);
    ASSERT_TRUE(side.receive(whole)) << side.logText();
    EXPECT_TRUE(whole->decoded.load());
    EXPECT_EQ(whole->method.load(), Sync::RecvJob::METHOD_CONTAINER);
    ASSERT_TRUE(whole->moveIntoPlace(false, false));
    EXPECT_TRUE(readFile(side.local("whole.bin")) == content);

    // The first version by its listed time is still the first content.
    Sync::RecvJob::ptr older =
        side.recvJob("/large.bin", side.local("older.bin"), Sync::RecvJob::METHOD_CONTAINER);
    older->stime = baseline.stime;
    older->objectId = Sync::objectIdOf(baseline);
    older->plaintextSha1.clear();
    ASSERT_TRUE(side.receive(older)) << side.logText();
    ASSERT_TRUE(older->moveIntoPlace(false, false));
    EXPECT_TRUE(readFile(side.local("older.bin")) == original);
    EXPECT_EQ(side.standIn().refused(), "[]");
}

// An upload stopped midway by the engine's stop keeps its resume token; the next attempt
// continues the same server-side upload and the stored content is whole.
TEST(SendJobPeer, UploadStoppedMidwayResumesFromTheToken)
{
    JobSide side;
    const size_t total = 3u << 20;
    std::string content = randomBytes(total, 5);
    writeFile(side.local("r.bin"), content);

    Sync::SendJob::ptr job = side.fileJob("r.bin", "/r.bin");
    Sync::PerformSendContext c = side.sendContext();
    std::atomic<bool> stopping{false};
    c.isCancelled = [&stopping] { return stopping.load(); };
    // When the body starts, the engine stops: the queue asks the running transfer to end.
    int listener = Sync::NotificationCenter::instance().addListener(
        [&](const Sync::Notification &n, int) {
            if (n.path == job->localPath) {
                stopping = true;
                job->cancelRequest = TransferJob::CANCEL_TRANSFER_REQUESTED;
            }
        },
        Sync::Notification::FILE_UPLOAD_STARTED);
    side.run([&] { job->performJob(c); }, 240000);
    Sync::NotificationCenter::instance().removeListener(listener);
    ASSERT_EQ(job->state.load(), TransferJob::ABORTED) << side.logText();
    EXPECT_GT(job->bytesMoved.load(), 0u);
    EXPECT_LT(job->bytesMoved.load(), job->encodedSize.load());
    std::string token = side.resumeStore->getResumeToken(side.local("r.bin"), job->getSisHash());
    ASSERT_FALSE(token.empty());

    Sync::SendJob::ptr again = side.fileJob("r.bin", "/r.bin");
    Sync::PerformSendContext c2 = side.sendContext();
    side.run([&] { again->performJob(c2); }, 240000);
    ASSERT_EQ(again->state.load(), TransferJob::COMPLETE) << side.logText();
    EXPECT_TRUE(again->resumed.load());
    // The same server-side upload goes on from what the service holds of the cut body: at most
    // what was sent, and on a busy machine possibly nothing, when the service had read none of it.
    const std::uint64_t startOffset = again->progress.load() - again->bytesMoved.load();
    EXPECT_LE(startOffset, job->bytesMoved.load());
    EXPECT_EQ(again->encodedSize.load(), startOffset + again->bytesMoved.load());
    // The token is spent.
    EXPECT_TRUE(side.resumeStore->getResumeToken(side.local("r.bin"), again->getSisHash()).empty());

    Sync::RecvJob::ptr down =
        side.recvJob("/r.bin", side.local("r.back"), Sync::RecvJob::METHOD_CONTAINER);
    ASSERT_TRUE(side.receive(down)) << side.logText();
    ASSERT_TRUE(down->moveIntoPlace(false, false));
    EXPECT_TRUE(readFile(side.local("r.back")) == content);
}

// A failed upload (not a stop) gives its token up, so the next attempt starts afresh.
TEST(SendJobPeer, FailedUploadDropsItsToken)
{
    JobSide side;
    writeFile(side.local("f.bin"), randomBytes(2u << 20, 8));
    side.standIn().fault(
        R"({"kind": "drop", "after": 500000, "method": "PUT", "match": "/uploads/", "count": 10})");
    Sync::SendJob::ptr job = side.fileJob("f.bin", "/f.bin");
    side.send(job);
    EXPECT_EQ(job->state.load(), TransferJob::FAILED);
    EXPECT_GE(job->errorCode.load(), 1000);
    EXPECT_LE(job->errorCode.load(), 1003);
    EXPECT_TRUE(side.resumeStore->getResumeToken(side.local("f.bin"), job->getSisHash()).empty());
}

// Directory creation and deletion, file deletion, and a deletion of what is gone.
TEST(SendJobPeer, DeletionsAndDirectoryRequests)
{
    JobSide side;
    Sync::StatBuf st;
    ::mkdir(side.local("dir").c_str(), 0700);
    ASSERT_EQ(Sync::statPath(side.local("dir"), st), 0);
    Sync::SendJob::ptr mk = Sync::SendJob::createPlain(&st, side.local("dir"), "/dir");
    ASSERT_TRUE(mk->validate());
    side.send(mk);
    ASSERT_EQ(mk->state.load(), TransferJob::COMPLETE) << side.logText();
    EXPECT_EQ(mk->progress.load(), ~0ull);
    EXPECT_GT(mk->stime.load(), 0);

    writeFile(side.local("dir/a.txt"), "alpha");
    Sync::SendJob::ptr up = side.fileJob("dir/a.txt", "/dir/a.txt");
    side.send(up);
    ASSERT_EQ(up->state.load(), TransferJob::COMPLETE) << side.logText();

    Sync::SendJob::ptr del = Sync::SendJob::create(nullptr, side.local("dir/a.txt"), "/dir/a.txt");
    EXPECT_TRUE(del->isDeletion());
    side.send(del);
    ASSERT_EQ(del->state.load(), TransferJob::COMPLETE) << side.logText();
    EXPECT_GE(del->stime.load(), up->stime.load());

    Sync::SendJob::ptr again =
        Sync::SendJob::create(nullptr, side.local("dir/a.txt"), "/dir/gone.txt");
    side.send(again);
    EXPECT_EQ(again->state.load(), TransferJob::FAILED);
    EXPECT_EQ(again->httpStatus.load(), 404);
    EXPECT_EQ(again->errorCode.load(), Sync::TransferErrors::UNNECESSARY_DELETION);

    Sync::SendJob::ptr rmdir = Sync::SendJob::createPlain(nullptr, side.local("dir"), "/dir");
    side.send(rmdir);
    EXPECT_EQ(rmdir->state.load(), TransferJob::COMPLETE) << side.logText();

    // The local synchroniser's last check can refuse a directory request: nothing is sent.
    Sync::SendJob::ptr refused = Sync::SendJob::createPlain(&st, side.local("dir"), "/dir2");
    Sync::PerformSendContext c = side.sendContext();
    c.checkBeforeSend = [](Sync::SendJob &) { return false; };
    side.run([&] { refused->performJob(c); });
    EXPECT_EQ(refused->state.load(), TransferJob::ABORTED);
}

// Failed answers map to the transfer error codes; a 503 and a 403 "out of space" are told apart
// from a plain network error.
TEST(SendJobPeer, FailedAnswersMapToErrorCodes)
{
    JobSide side;
    writeFile(side.local("e.txt"), "error mapping");
    struct Row
    {
        int status;
        int serverCode;  // 0: no extended code
        bool deletion;
        std::int32_t want;
    } rows[] = {
        {503, 0, false, 2503}, {500, 0, false, 2500}, {401, 0, false, 2401},
        {403, 10, false, 2403}, {403, 20, false, 2402}, {403, 30, false, 2000},
        {409, 108, false, 3004}, {412, 105, false, 3004}, {400, 107, false, 3006},
        {408, 0, false, 2000}, {404, 0, false, 2000}, {404, 0, true, 3404},
        {415, 0, false, 1000}, {422, 0, false, 2400}, {502, 0, false, 2000},
    };
    for (const Row &r : rows) {
        std::string fault = R"({"kind": "status", "status": )" + std::to_string(r.status);
        if (r.serverCode)
            fault += R"(, "error_code": )" + std::to_string(r.serverCode);
        side.standIn().fault(fault + R"(, "match": "/namedObjects/"})");
        Sync::SendJob::ptr job = r.deletion
                                     ? Sync::SendJob::create(nullptr, side.local("e.txt"), "/e.txt")
                                     : side.fileJob("e.txt", "/e.txt");
        side.send(job);
        side.control("DELETE", "fault");
        EXPECT_EQ(job->state.load(), TransferJob::FAILED) << r.status;
        EXPECT_EQ(job->httpStatus.load(), r.status);
        EXPECT_EQ(job->serverCode.load(), r.serverCode);
        EXPECT_EQ(job->errorCode.load(), r.want) << r.status << "/" << r.serverCode;
    }
    EXPECT_NE(side.logText().find("VBI upload is not supported by server."), std::string::npos);
}

// A job cancelled before it starts sends nothing and leaves a stored resume token alone.
TEST(SendJobPeer, CancelledBeforeStartSendsNothing)
{
    JobSide side;
    writeFile(side.local("c.bin"), randomBytes(2u << 20, 3));
    side.resumeStore->putResumeToken(side.local("c.bin"), std::string(20, 's'),
                                     "https://127.0.0.1:1/uploads/x");
    side.control("DELETE", "requests");
    Sync::SendJob::ptr job = side.fileJob("c.bin", "/c.bin");
    job->cancelRequest = TransferJob::ABORT_REQUESTED;
    side.send(job);
    EXPECT_EQ(job->state.load(), TransferJob::ABORTED);
    EXPECT_EQ(side.control("GET", "requests"), "[]");
    EXPECT_EQ(side.resumeStore->getResumeToken(side.local("c.bin"), std::string(20, 's')),
              "https://127.0.0.1:1/uploads/x");
}

// A file written to while it is encoded is never sent as a mix: the attempt fails as a locked
// file would (retried later) and no temporary file stays behind. Both a small file (read in one
// piece, bounded by the stat'ed size) and a segmented one.
TEST(SendJobPeer, FileChangedWhileEncodedIsNotSent)
{
    for (size_t size : {size_t(4000), size_t(1u << 20)}) {
        JobSide side;
        writeFile(side.local("w.bin"), randomBytes(size, 11));
        Sync::SendJob::ptr job = side.fileJob("w.bin", "/w.bin");
        Sync::PerformSendContext c = side.sendContext();
        bool appended = false;
        std::string path = side.local("w.bin");
        // The source's every read asks whether to stop: the first time, another writer grows it.
        c.isCancelled = [&] {
            if (!appended) {
                appended = true;
                std::ofstream(path, std::ios::binary | std::ios::app) << std::string(1 << 20, 'g');
            }
            return false;
        };
        side.control("DELETE", "requests");
        side.run([&] { job->performJob(c); });
        EXPECT_TRUE(appended);
        EXPECT_EQ(job->state.load(), TransferJob::FAILED) << size;
        EXPECT_EQ(job->errorCode.load(), Sync::TransferErrors::SHARING_VIOLATION);
        EXPECT_FALSE(job->prepared.load());
        EXPECT_EQ(side.control("GET", "requests"), "[]");
        EXPECT_NE(side.logText().find("because it is in use"), std::string::npos);
        int left = 0;
        Sync::forEachDirectoryEntry(side.dir / "tmp", [&](const std::string &) {
            ++left;
            return true;
        });
        EXPECT_EQ(left, 0);
    }
}

// An unreadable file fails with 3000, a vanished one with 1000; nothing reaches the service.
TEST(SendJobPeer, UnreadableSources)
{
    JobSide side;
    writeFile(side.local("locked.txt"), "secret");
    Sync::SendJob::ptr job = side.fileJob("locked.txt", "/locked.txt");
    ::chmod(side.local("locked.txt").c_str(), 0);
    bool root = ::geteuid() == 0;
    side.send(job);
    if (!root) {
        EXPECT_EQ(job->state.load(), TransferJob::FAILED);
        EXPECT_EQ(job->errorCode.load(), Sync::TransferErrors::CANNOT_READ_LOCAL_FILE);
    }
    ::chmod(side.local("locked.txt").c_str(), 0600);

    writeFile(side.local("gone.txt"), "soon gone");
    Sync::SendJob::ptr gone = side.fileJob("gone.txt", "/gone.txt");
    ::unlink(side.local("gone.txt").c_str());
    EXPECT_TRUE(gone->isLocalFileMissing());
    side.send(gone);
    EXPECT_EQ(gone->state.load(), TransferJob::FAILED);
    EXPECT_EQ(gone->errorCode.load(), Sync::TransferErrors::TRANSFER_FAILED);
    EXPECT_NE(side.logText().find("Unable to open file " + side.local("gone.txt")),
              std::string::npos);
}

// A file below the small-file limit is encoded in memory and needs no temporary folder; a file at
// the limit is encoded into a temporary file, so an unusable temporary folder fails it.
TEST(SendJobPeer, OnlyLargeFilesAreEncodedIntoATemporaryFile)
{
    JobSide side;
    writeFile(side.local("plain-file"), "a file where the temporary folder should be");
    side.setting("ostrel.tempdir", side.local("plain-file") + "/tmp");
    struct Case
    {
        size_t size;
        bool sent;
    } cases[] = {{0, true}, {1000, true}, {kMinFileSize - 1, true}, {kMinFileSize, false}};
    for (const Case &c : cases) {
        std::string name = "s" + std::to_string(c.size);
        std::string content = randomBytes(c.size, static_cast<unsigned>(c.size) + 3);
        writeFile(side.local(name), content);
        Sync::SendJob::ptr job = side.fileJob(name, "/t/" + name);
        side.send(job);
        if (!c.sent) {
            EXPECT_EQ(job->state.load(), TransferJob::FAILED) << c.size;
            EXPECT_EQ(job->errorCode.load(), Sync::TransferErrors::TRANSFER_FAILED) << c.size;
            continue;
        }
        ASSERT_EQ(job->state.load(), TransferJob::COMPLETE) << c.size << side.logText();
        EXPECT_EQ(job->progress.load(), job->encodedSize.load()) << c.size;
        side.setting("ostrel.tempdir", side.dir / "tmp");
        Sync::RecvJob::ptr down = side.recvJob("/t/" + name, side.local(name + ".back"),
                                               Sync::RecvJob::METHOD_CONTAINER);
        ASSERT_TRUE(side.receive(down)) << c.size << side.logText();
        ASSERT_TRUE(down->moveIntoPlace(false, false));
        EXPECT_TRUE(readFile(side.local(name + ".back")) == content) << c.size;
        side.setting("ostrel.tempdir", side.local("plain-file") + "/tmp");
    }
}

namespace {

// What preparing a job gives the upload: the encoded bytes and everything said about them.
struct Prepared
{
    Sync::TransferJob::State state;
    std::string encoded;
    std::string sisHash;
    std::string plaintextHash;
    std::string fileHash;
    std::uint64_t encodedSize;
    std::vector<std::string> segments;
};

Prepared prepareWith(JobSide &side, const std::string &threads, Sync::SendJob::ptr job,
                     const Sync::PerformSendContext &c)
{
    side.setting("patch.encodethreads", threads);
    Prepared p{};
    side.run([&] {
        boost::shared_ptr<Ostrel::Stream> out = job->prepareFileForSend(c);
        while (out) {
            char block[65536];
            size_t n = out->read(block, sizeof block);
            if (n == 0)
                break;
            p.encoded.append(block, n);
        }
    });
    p.state = job->state.load();
    p.sisHash = job->getSisHash();
    p.plaintextHash = job->getPlaintextHash();
    auto hash = job->metadata.find("filehash");
    if (hash != job->metadata.end())
        p.fileHash = boost::get<std::string>(hash->second);
    p.encodedSize = job->encodedSize.load();
    if (job->getSignature())
        for (const auto &b : job->getSignature()->blocks)
            p.segments.push_back(b.digest());
    return p;
}

}  // namespace

// Encoding threads change no byte of what goes up: a baseline and a patch of a large file (with
// compressible, incompressible and zero stretches, under a personal key) prepared without
// threads and with 1 and 3 give the same content, hashes and signature, and the content reads
// back to the file through a receive job.
TEST(SendJobPeer, EncodingThreadsChangeNothingOfTheUpload)
{
    JobSide side;
    side.credentialsRecord.encryptionKey = "0123456789abcdef0123456789abcdef";
    std::string content = randomBytes(3u << 20, 5);
    content.replace(1u << 20, 600000, std::string(600000, 'k'));
    content.replace(2u << 20, 300000, std::string(300000, '\0'));
    writeFile(side.local("mixed.bin"), content);
    Sync::SendJob::ptr first = side.fileJob("mixed.bin", "/mixed.bin");
    side.send(first);
    ASSERT_EQ(first->state.load(), TransferJob::COMPLETE) << side.logText();
    Kelvane::ObjectVersion previous = side.newest("/mixed.bin");

    std::string edited = content;
    edited.replace(500000, 200000, std::string(200000, 'e'));
    writeFile(side.local("mixed.bin"), edited);
    for (bool patch : {false, true}) {
        std::vector<Prepared> all;
        for (const char *threads : {"0", "1", "3"}) {
            Sync::SendJob::ptr job = side.fileJob("mixed.bin", "/mixed.bin");
            if (patch) {
                job->previousObjectId = Sync::objectIdOf(previous);
                job->previousSignature = first->getSignature();
                job->previousFormat = 2;
                job->setPatchCount(0);
            }
            all.push_back(prepareWith(side, threads, job, side.sendContext()));
            ASSERT_EQ(all.back().state, TransferJob::PREP) << threads << side.logText();
            EXPECT_EQ(job->versionKind.load(), patch ? 1u : 0u);
        }
        for (size_t i = 1; i < all.size(); ++i) {
            SCOPED_TRACE(std::to_string(patch) + " " + std::to_string(i));
            EXPECT_TRUE(all[i].encoded == all[0].encoded);
            EXPECT_EQ(all[i].sisHash, all[0].sisHash);
            EXPECT_EQ(all[i].plaintextHash, all[0].plaintextHash);
            EXPECT_EQ(all[i].fileHash, all[0].fileHash);
            EXPECT_EQ(all[i].encodedSize, all[0].encodedSize);
            EXPECT_EQ(all[i].segments, all[0].segments);
        }
        EXPECT_EQ(all[0].encoded.size(), all[0].encodedSize);
        EXPECT_FALSE(all[0].segments.empty());
        EXPECT_EQ(patch ? "" : all[0].sisHash, all[0].fileHash);
    }

    side.setting("patch.encodethreads", "3");
    Sync::SendJob::ptr second = side.fileJob("mixed.bin", "/mixed.bin");
    side.send(second);
    ASSERT_EQ(second->state.load(), TransferJob::COMPLETE) << side.logText();
    Sync::RecvJob::ptr down = side.recvJob("/mixed.bin", side.local("mixed.back"),
                                           Sync::RecvJob::METHOD_CONTAINER);
    ASSERT_TRUE(side.receive(down)) << side.logText();
    ASSERT_TRUE(down->moveIntoPlace(false, false));
    EXPECT_TRUE(readFile(side.local("mixed.back")) == edited);
}

// A stop in the middle of a large file's encoding, with chunks still on the encoding threads,
// ends the job as it does without them: aborted, nothing sent, no temporary file left.
TEST(SendJobPeer, StopWhileEncodingWithThreads)
{
    JobSide side;
    writeFile(side.local("long.bin"), randomBytes(6u << 20, 8));
    for (const char *threads : {"0", "4"}) {
        side.setting("patch.encodethreads", threads);
        Sync::SendJob::ptr job = side.fileJob("long.bin", "/long.bin");
        Sync::PerformSendContext c = side.sendContext();
        int reads = 0;
        // Every read of the source asks; the 40th read (about 2.5 MiB in) finds the queue stopping.
        c.isCancelled = [&reads] { return ++reads >= 40; };
        side.control("DELETE", "requests");
        side.run([&] { job->performJob(c); });
        EXPECT_GE(reads, 40) << threads;
        EXPECT_EQ(job->state.load(), TransferJob::ABORTED) << threads;
        EXPECT_FALSE(job->prepared.load()) << threads;
        EXPECT_EQ(side.control("GET", "requests"), "[]") << threads;
        int left = 0;
        Sync::forEachDirectoryEntry(side.dir / "tmp", [&](const std::string &) {
            ++left;
            return true;
        });
        EXPECT_EQ(left, 0) << threads;
    }
}

// validate refreshes size and time stamps; mergeFrom joins only jobs of the same kind.
TEST(SendJob, ValidateAndMerge)
{
    JobSide side;
    writeFile(side.local("v.txt"), "one");
    Sync::SendJob::ptr job = side.fileJob("v.txt", "/v.txt");
    EXPECT_EQ(job->size.load(), 3);
    EXPECT_EQ(job->metadata.count("zosync.hosts"), 1u);
    EXPECT_EQ(job->metadata.count("filesystem.modification_time"), 1u);
    writeFile(side.local("v.txt"), "three");
    EXPECT_TRUE(job->validate());
    EXPECT_EQ(job->size.load(), 5);
    EXPECT_NE(side.logText().find("size has changed since it was enqueued"), std::string::npos);

    Sync::SendJob::ptr newer = side.fileJob("v.txt", "/v.txt");
    newer->size = 77;
    EXPECT_TRUE(job->mergeFrom(*newer));
    EXPECT_EQ(job->size.load(), 77);
    Sync::SendJob::ptr deletion = Sync::SendJob::create(nullptr, side.local("v.txt"), "/v.txt");
    EXPECT_FALSE(job->mergeFrom(*deletion));
    Sync::SendJob::ptr dir = Sync::SendJob::createPlain(nullptr, side.local("v.txt"), "/v.txt");
    EXPECT_FALSE(deletion->mergeFrom(*dir));

    ::unlink(side.local("v.txt").c_str());
    EXPECT_FALSE(job->validate());
    EXPECT_EQ(job->size.load(), 77);
}

}  // namespace

namespace {

// The upload's progress object at each point the storage client reports: the resume token kept
// only above the threshold, the job's progress and times, the start announced once; the storage
// client's own names reach the same points.
TEST(SendJobPeer, ProgressPointsOfAnUpload)
{
    JobSide side;
    writeFile(side.local("p.bin"), "progress");
    Sync::SendJob::ptr job = side.fileJob("p.bin", "/p.bin");
    job->size = 1000;
    job->encodedSize = 600;
    job->sisHash = std::string(20, '\x11');
    std::vector<std::string> started;
    int listener = Sync::NotificationCenter::instance().addListener(
        [&](const Sync::Notification &n, int) {
            started.push_back(n.path + ":" + std::to_string(n.code));
        },
        Sync::Notification::FILE_UPLOAD_STARTED);
    side.run([&] {
        const Ostrel::URI token("https://127.0.0.1/uploads/77");
        // At the threshold: neither kept nor handed back.
        Ostrel::URI unchanged;
        Sync::SyncProgressNotify atThreshold(*job, side.resumeStore, unchanged, 1000);
        atThreshold.resumeTokenKnown(token);
        EXPECT_EQ(unchanged.toString(), "");
        EXPECT_EQ(side.resumeStore->getResumeToken(job->localPath, job->sisHash), "");

        Ostrel::URI uploadUri;
        Sync::SyncProgressNotify notify(*job, side.resumeStore, uploadUri, 999);
        notify.resumeTokenKnown(token);
        EXPECT_EQ(uploadUri.toString(), token.toString());
        EXPECT_EQ(side.resumeStore->getResumeToken(job->localPath, job->sisHash), token.toString());

        job->bytesMoved = 9;
        notify.uploadStarted(100);
        EXPECT_EQ(job->progress.load(), 100u);
        EXPECT_EQ(job->bytesMoved.load(), 0u);
        EXPECT_GT(job->startTime.load(), 0);
        notify.sendProgress(50);
        EXPECT_EQ(job->progress.load(), 150u);
        EXPECT_EQ(job->bytesMoved.load(), 50u);
        notify.uploadFinished();
        EXPECT_EQ(job->progress.load(), 600u);
        EXPECT_GE(job->endTime.load(), job->startTime.load());
        notify.uploadFailed();
        EXPECT_EQ(job->progress.load(), 0u);
        // Nothing encoded: finished counts the plain size.
        job->encodedSize = 0;
        notify.uploadFinished();
        EXPECT_EQ(job->progress.load(), 1000u);

        // The storage client's names.
        Kelvane::VandrilClient::ProgressNotify &base = notify;
        base.start(7);
        EXPECT_EQ(job->progress.load(), 7u);
        base.failed();
        EXPECT_EQ(job->progress.load(), 0u);
        base.finished();
        EXPECT_EQ(job->progress.load(), 1000u);
        const Ostrel::URI second("https://127.0.0.1/uploads/78");
        base.setResumeUri(second);
        EXPECT_EQ(uploadUri.toString(), second.toString());
    });
    Sync::NotificationCenter::instance().removeListener(listener);
    EXPECT_EQ(started, (std::vector<std::string>{job->localPath + ":0", job->localPath + ":0"}));
}

}  // namespace
