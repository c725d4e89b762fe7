// Receive jobs against the TLS stand-in: downloads by path, placement with parents and modes,
// the object-id and checksum checks that keep a wrong file out, empty objects, resumed downloads
// (and the cases that must start over), failed answers, and a personal key that does not fit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "job_peer_util.h"
#include "ostrel/string.h"

namespace {

using jobtest::JobSide;
using jobtest::randomBytes;
using jobtest::readFile;
using jobtest::writeFile;
using Sync::TransferJob;

mode_t modeOf(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

int filesIn(const std::string &dir)
{
    int n = 0;
    Sync::forEachDirectoryEntry(dir, [&n](const std::string &) {
        ++n;
        return true;
    });
    return n;
}

// A plaintext download by path lands in the cache, is checked, stamped and moved into place under
// parents it creates; a new file gets the user's default mode, a replaced one keeps its own.
TEST(RecvJobPeer, DownloadByPathIsPlacedWithParentsAndModes)
{
    JobSide side;
    std::string content = randomBytes(70000, 21);
    side.storeFile("/p/a.bin", content);
    Sync::RecvJob::ptr job =
        side.recvJob("/p/a.bin", side.local("new/deeper/a.bin"), Sync::RecvJob::METHOD_PLAINTEXT);
    EXPECT_EQ(job->objectId.size(), 20u);
    ASSERT_TRUE(side.receive(job)) << side.logText();
    EXPECT_EQ(side.completions.load(), 1);
    EXPECT_EQ(job->state.load(), TransferJob::COMPLETE);
    EXPECT_EQ(job->httpStatus.load(), 200);
    EXPECT_EQ(job->bytesMoved.load(), content.size());
    // No SHA-1 was given: the computed one is kept for the snapshot.
    EXPECT_EQ(job->plaintextSha1, Ostrel::sha1(content));
    EXPECT_EQ(modeOf(job->tempPath), 0600u);
    std::string temp = job->tempPath;
    ASSERT_TRUE(job->moveIntoPlace(false, false));
    EXPECT_TRUE(job->tempPath.empty());
    EXPECT_FALSE(Sync::exists(temp));
    EXPECT_TRUE(readFile(side.local("new/deeper/a.bin")) == content);
    mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(modeOf(side.local("new/deeper/a.bin")), 0666u & ~mask);
    Sync::StatBuf st;
    ASSERT_EQ(Sync::statPath(side.local("new/deeper/a.bin"), st), 0);
    EXPECT_EQ(st.mtime, job->mtime);

    writeFile(side.local("old.bin"), "old content");
    ::chmod(side.local("old.bin").c_str(), 0640);
    Sync::RecvJob::ptr replace =
        side.recvJob("/p/a.bin", side.local("old.bin"), Sync::RecvJob::METHOD_PLAINTEXT);
    ASSERT_TRUE(side.receive(replace)) << side.logText();
    ASSERT_TRUE(replace->moveIntoPlace(true, false));
    EXPECT_TRUE(readFile(side.local("old.bin")) == content);
    EXPECT_EQ(modeOf(side.local("old.bin")), 0640u);
    EXPECT_EQ(filesIn(side.cache()), 0);
    EXPECT_EQ(side.standIn().refused(), "[]");
}

// A move that cannot happen fails with the code of its kind and leaves no temporary file.
TEST(RecvJobPeer, FailedMoveReportsItsKind)
{
    JobSide side;
    side.storeFile("/m.txt", "move me");
    ::mkdir(side.local("taken").c_str(), 0700);
    writeFile(side.local("taken/inside"), "x");
    Sync::RecvJob::ptr job =
        side.recvJob("/m.txt", side.local("taken"), Sync::RecvJob::METHOD_PLAINTEXT);
    ASSERT_TRUE(side.receive(job));
    std::string temp = job->tempPath;
    EXPECT_FALSE(job->moveIntoPlace(true, false));
    EXPECT_EQ(job->state.load(), TransferJob::FAILED);
    EXPECT_EQ(job->errorCode.load(), Sync::TransferErrors::REPLACE_FAILED);
    EXPECT_FALSE(Sync::exists(temp));
    EXPECT_TRUE(Sync::isDirectory(side.local("taken")));
}

// What the service sends back is checked before anything is placed: the object id of a by-path
// answer, the credential of a by-id request, and the plaintext SHA-1.
TEST(RecvJobPeer, WrongContentIsNeverPlaced)
{
    JobSide side;
    side.storeFile("/w.txt", "the real content");

    Sync::RecvJob::ptr wrongId =
        side.recvJob("/w.txt", side.local("w.txt"), Sync::RecvJob::METHOD_PLAINTEXT);
    wrongId->objectId = std::string(20, '\x01');
    EXPECT_FALSE(side.receive(wrongId));
    EXPECT_EQ(wrongId->state.load(), TransferJob::FAILED);
    EXPECT_EQ(wrongId->errorCode.load(), Sync::TransferErrors::TRANSFER_FAILED);
    EXPECT_TRUE(wrongId->tempPath.empty());
    EXPECT_NE(side.logText().find("Unexpected objectid "), std::string::npos) << side.logText();
    EXPECT_EQ(wrongId->bytesMoved.load(), 0u);

    Sync::RecvJob::ptr noCredential =
        side.recvJob("/w.txt", side.local("w.txt"), Sync::RecvJob::METHOD_PATCH);
    noCredential->metadata.erase("kelvane.objectCredential");
    EXPECT_FALSE(side.receive(noCredential));
    EXPECT_EQ(noCredential->errorCode.load(), Sync::TransferErrors::TRANSFER_FAILED);
    EXPECT_NE(side.logText().find("Missing required credential for requesting by object id"),
              std::string::npos);

    Sync::RecvJob::ptr noId =
        side.recvJob("/w.txt", side.local("w.txt"), Sync::RecvJob::METHOD_PLAINTEXT);
    noId->objectId.clear();
    EXPECT_FALSE(side.receive(noId));
    EXPECT_NE(side.logText().find("Missing objectid"), std::string::npos);

    Sync::RecvJob::ptr badSum =
        side.recvJob("/w.txt", side.local("w.txt"), Sync::RecvJob::METHOD_PLAINTEXT);
    badSum->plaintextSha1 = Ostrel::sha1(std::string("something else"));
    EXPECT_FALSE(side.receive(badSum));
    EXPECT_EQ(badSum->state.load(), TransferJob::FAILED);
    EXPECT_EQ(badSum->errorCode.load(), Sync::TransferErrors::DOWNLOAD_CHECKSUM_MISMATCH);
    EXPECT_TRUE(badSum->tempPath.empty());
    EXPECT_NE(side.logText().find("Checksum mismatch on /w.txt download"), std::string::npos);

    EXPECT_FALSE(Sync::exists(side.local("w.txt")));
    EXPECT_EQ(filesIn(side.cache()), 0);

    // With the check turned off, the same answer is accepted.
    side.setting("zosync.verifyplaintexthash", "0");
    Sync::RecvJob::ptr unchecked =
        side.recvJob("/w.txt", side.local("w.txt"), Sync::RecvJob::METHOD_PLAINTEXT);
    unchecked->plaintextSha1 = Ostrel::sha1(std::string("something else"));
    EXPECT_TRUE(side.receive(unchecked));
}

// An empty object is made without a request; a listed size that is not 0 never is, whatever
// "filesystem.size" says.
TEST(RecvJobPeer, EmptyObjectsNeedNoRequest)
{
    JobSide side;
    Kelvane::ObjectVersion v;
    v.size = 0;
    v.stime = 100;
    v.metadata["kelvane.objectid"] = std::string(40, 'a');
    Sync::RecvJob::ptr job =
        Sync::RecvJob::createRecvJob(v, side.local("empty"), "/empty", 2, std::string());
    int called = 0;
    EXPECT_TRUE(job->handleEmptyObject([&](const Sync::RecvJob::ptr &j) {
        ++called;
        EXPECT_EQ(j.get(), job.get());
    }));
    EXPECT_EQ(called, 1);
    EXPECT_EQ(job->state.load(), TransferJob::CACHED);
    ASSERT_FALSE(job->tempPath.empty());
    EXPECT_EQ(readFile(job->tempPath), "");
    EXPECT_TRUE(job->complete(boost::function<bool()>(), side.credentialsRecord, side.cache(), ""));
    ASSERT_TRUE(job->moveIntoPlace(false, false));
    EXPECT_EQ(readFile(side.local("empty")), "");

    Kelvane::ObjectVersion claimed;
    claimed.size = 5;
    claimed.metadata["filesystem.size"] = "0";
    Sync::RecvJob::ptr notEmpty =
        Sync::RecvJob::createRecvJob(claimed, side.local("five"), "/five", 2, std::string());
    EXPECT_FALSE(notEmpty->handleEmptyObject([&](const Sync::RecvJob::ptr &) { ++called; }));
    EXPECT_EQ(called, 1);
    EXPECT_EQ(notEmpty->state.load(), TransferJob::NONE);
}

// A large download cut off midway keeps its partial file and record; the next run continues it
// with a ranged request and the result is byte-identical.
TEST(RecvJobPeer, CutDownloadResumesByteIdentical)
{
    JobSide side;
    const size_t total = 3u << 20;
    std::string content = randomBytes(total, 44);
    side.storeFile("/big.bin", content);
    side.standIn().fault(R"({"kind": "drop", "after": 1100000, "method": "GET", )"
                         R"("match": "/namedObjects/", "count": 10})");
    Sync::RecvJob::ptr first =
        side.recvJob("/big.bin", side.local("big.bin"), Sync::RecvJob::METHOD_PLAINTEXT);
    EXPECT_FALSE(side.receive(first));
    side.control("DELETE", "fault");
    EXPECT_EQ(first->state.load(), TransferJob::FAILED);
    ASSERT_FALSE(first->tempPath.empty());
    std::string partial = first->tempPath;
    std::uint64_t kept = static_cast<std::uint64_t>(readFile(partial).size());
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, total);
    Sync::ResumeData::PartialDownload record;
    ASSERT_TRUE(side.resumeStore->getPartialDownload("/big.bin", record));
    EXPECT_EQ(record.localPath, partial);
    EXPECT_FALSE(record.downloadComplete);

    Sync::RecvJob::ptr second =
        side.recvJob("/big.bin", side.local("big.bin"), Sync::RecvJob::METHOD_PLAINTEXT);
    ASSERT_TRUE(side.receive(second)) << side.logText();
    EXPECT_TRUE(second->resumed.load());
    EXPECT_EQ(second->bytesMoved.load(), total - kept);
    EXPECT_EQ(second->progress.load(), total);
    ASSERT_TRUE(side.resumeStore->getPartialDownload("/big.bin", record));
    EXPECT_TRUE(record.downloadComplete);
    ASSERT_TRUE(second->moveIntoPlace(false, false));
    EXPECT_TRUE(readFile(side.local("big.bin")) == content);
    EXPECT_NE(side.logText().find("resuming to " + partial + " at offset " + std::to_string(kept)),
              std::string::npos);
}

// A partial download is continued only when it is of the same version, made with the same key,
// and the service answers the part asked for; otherwise the download starts over and is whole.
TEST(RecvJobPeer, PartialDownloadsThatMustStartOver)
{
    JobSide side;
    const size_t total = 2u << 20;
    std::string content = randomBytes(total, 45);
    side.storeFile("/s.bin", content);
    ::mkdir(side.cache().c_str(), 0700);
    struct Row
    {
        const char *name;
        std::int64_t stimeShift;
        std::string fingerprint;
        size_t partialSize;
        bool partialSurvives;  // false: the stale partial file is deleted
    } rows[] = {
        {"newer version", 1, "", 1000, false},
        {"other key", 0, Ostrel::sha1(std::string("another key")), 1000, false},
        {"longer than the object", 0, "", total + 5000, true},
    };
    for (const Row &r : rows) {
        Sync::RecvJob::ptr job =
            side.recvJob("/s.bin", side.local("s.bin"), Sync::RecvJob::METHOD_PLAINTEXT);
        std::string stale = side.cache() + "/stale-" + std::to_string(r.partialSize);
        writeFile(stale, std::string(r.partialSize, 'z'));
        Sync::ResumeData::PartialDownload record;
        record.stime = job->stime.load() + r.stimeShift;
        record.localPath = stale;
        record.keyFingerprint = r.fingerprint;
        side.resumeStore->putPartialDownload("/s.bin", record);

        ASSERT_TRUE(side.receive(job)) << r.name << "\n" << side.logText();
        EXPECT_EQ(job->bytesMoved.load(), total) << r.name;
        ASSERT_TRUE(job->moveIntoPlace(false, false));
        EXPECT_TRUE(readFile(side.local("s.bin")) == content) << r.name;
        if (!r.partialSurvives) {
            EXPECT_FALSE(Sync::exists(stale)) << r.name;
        }
        side.resumeStore->removePartialDownload("/s.bin");
        ::unlink(side.local("s.bin").c_str());
    }
    EXPECT_NE(side.logText().find("remote file has changed since incomplete download: /s.bin"),
              std::string::npos);
    EXPECT_NE(side.logText().find("was not answered with that part"), std::string::npos);
}

// A record that says the transfer had finished completes the job without a request.
TEST(RecvJobPeer, FinishedRecordCompletesWithoutRequest)
{
    JobSide side;
    std::string content = randomBytes(1u << 20, 46);
    side.storeFile("/done.bin", content);
    Sync::RecvJob::ptr job =
        side.recvJob("/done.bin", side.local("done.bin"), Sync::RecvJob::METHOD_PLAINTEXT);
    ::mkdir(side.cache().c_str(), 0700);
    writeFile(side.cache() + "/finished", content);
    Sync::ResumeData::PartialDownload record;
    record.stime = job->stime.load();
    record.localPath = side.cache() + "/finished";
    side.resumeStore->putPartialDownload("/done.bin", record);
    side.resumeStore->markDownloadComplete("/done.bin");
    side.control("DELETE", "requests");
    ASSERT_TRUE(side.receive(job)) << side.logText();
    EXPECT_EQ(side.control("GET", "requests"), "[]");
    EXPECT_EQ(job->bytesMoved.load(), 0u);
    EXPECT_TRUE(job->resumed.load());
    EXPECT_EQ(side.completions.load(), 1);
    ASSERT_TRUE(job->moveIntoPlace(false, false));
    EXPECT_TRUE(readFile(side.local("done.bin")) == content);
}

// Failed answers map to the download error codes; a 403 names its extended code when it is not
// the expected one.
TEST(RecvJobPeer, FailedAnswersMapToErrorCodes)
{
    JobSide side;
    side.storeFile("/e.txt", "errors");
    struct Row
    {
        int status, serverCode;
        std::int32_t want;
    } rows[] = {
        {503, 0, 2503}, {500, 0, 2500}, {401, 0, 2401}, {403, 20, 2402},
        {403, 10, 2402}, {404, 0, 2400}, {408, 0, 2000}, {502, 0, 2000},
    };
    for (const Row &r : rows) {
        Sync::RecvJob::ptr job =
            side.recvJob("/e.txt", side.local("e.txt"), Sync::RecvJob::METHOD_PLAINTEXT);
        std::string fault = R"({"kind": "status", "status": )" + std::to_string(r.status);
        if (r.serverCode)
            fault += R"(, "error_code": )" + std::to_string(r.serverCode);
        side.standIn().fault(fault + R"(, "match": "/namedObjects/", "method": "GET"})");
        EXPECT_FALSE(side.receive(job));
        side.control("DELETE", "fault");
        EXPECT_EQ(job->state.load(), TransferJob::FAILED) << r.status;
        EXPECT_EQ(job->httpStatus.load(), r.status);
        EXPECT_EQ(job->errorCode.load(), r.want) << r.status;
        EXPECT_TRUE(job->tempPath.empty());
    }
    std::string log = side.logText();
    EXPECT_NE(log.find("Unexpected 403 extended error code when downloading: 10"),
              std::string::npos);
    EXPECT_EQ(log.find("Unexpected 403 extended error code when downloading: 20"),
              std::string::npos);
    EXPECT_EQ(filesIn(side.cache()), 0);
}

// Without a resume store (the console's downloads) a download that fails leaves no file behind.
TEST(RecvJobPeer, FailedDownloadWithoutResumeStoreLeavesNoFile)
{
    JobSide side;
    side.storeFile("/n.bin", randomBytes(2u << 20, 48));
    side.standIn().fault(R"({"kind": "drop", "after": 600000, "method": "GET", )"
                         R"("match": "/namedObjects/", "count": 10})");
    Sync::RecvJob::ptr job =
        side.recvJob("/n.bin", side.local("n.bin"), Sync::RecvJob::METHOD_PLAINTEXT);
    Sync::PerformRecvContext c = side.recvContext();
    c.resumeStore.reset();
    int result = -1;
    side.run([&] { result = job->performJob(c); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(job->state.load(), TransferJob::FAILED);
    EXPECT_GT(job->bytesMoved.load(), 0u);
    EXPECT_TRUE(job->tempPath.empty());
    EXPECT_EQ(filesIn(side.cache()), 0);
    Sync::ResumeData::PartialDownload record;
    EXPECT_FALSE(side.resumeStore->getPartialDownload("/n.bin", record));
}

// A transfer cancelled from another thread ends at once, even while the service's answer has
// stalled (no more bytes come for a minute): the job ends ABORTED, leaving no partial file and no
// resume record.
TEST(RecvJobPeer, CancelledTransferEndsAtOnceDuringAStall)
{
    JobSide side;
    side.storeFile("/stall.bin", randomBytes(2u << 20, 49));
    Sync::RecvJob::ptr job =
        side.recvJob("/stall.bin", side.local("stall.bin"), Sync::RecvJob::METHOD_PLAINTEXT);
    // Armed once the version is known: its look-up goes to the same place.
    side.standIn().fault(R"({"kind": "slow", "after": 262144, "delay": 60, "method": "GET", )"
                         R"("match": "/namedObjects/", "count": 1})");
    std::promise<bool> ended;
    std::future<bool> result = ended.get_future();
    std::thread receiver([&] {
        bool ok = false;
        try {
            ok = side.receive(job);
        } catch (...) {
        }
        ended.set_value(ok);
    });
    // The first bytes have come; the rest waits on the stall.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (job->bytesMoved.load() == 0 && std::chrono::steady_clock::now() < deadline &&
           result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    }
    EXPECT_GT(job->bytesMoved.load(), 0u);
    job->cancelTransfer();
    const bool endedSoon = result.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    EXPECT_TRUE(endedSoon) << "the cancelled transfer waited for the stall to end";
    receiver.join();
    side.control("DELETE", "fault");
    EXPECT_FALSE(result.get());
    EXPECT_EQ(job->state.load(), TransferJob::ABORTED);
    EXPECT_EQ(job->cancelRequest.load(), TransferJob::CANCEL_TRANSFER_REQUESTED);
    EXPECT_LT(job->bytesMoved.load(), 2u << 20);
    EXPECT_EQ(filesIn(side.cache()), 0);
    Sync::ResumeData::PartialDownload record;
    EXPECT_FALSE(side.resumeStore->getPartialDownload("/stall.bin", record));
}

// A cancelled job sends nothing; a stop during the run aborts it.
TEST(RecvJobPeer, CancelledJobsSendNothing)
{
    JobSide side;
    side.storeFile("/c.txt", "cancel");
    Sync::RecvJob::ptr job =
        side.recvJob("/c.txt", side.local("c.txt"), Sync::RecvJob::METHOD_PLAINTEXT);
    job->cancelRequest = TransferJob::ABORT_REQUESTED;
    side.control("DELETE", "requests");
    EXPECT_FALSE(side.receive(job));
    EXPECT_EQ(job->state.load(), TransferJob::ABORTED);
    EXPECT_EQ(side.control("GET", "requests"), "[]");
    EXPECT_EQ(side.completions.load(), 1);

    Sync::RecvJob::ptr stopped =
        side.recvJob("/c.txt", side.local("c.txt"), Sync::RecvJob::METHOD_PLAINTEXT);
    side.cancelled = true;
    EXPECT_FALSE(side.receive(stopped));
    EXPECT_EQ(stopped->state.load(), TransferJob::ABORTED);
    EXPECT_FALSE(Sync::exists(side.local("c.txt")));
}

// A container shorter than the small-file limit waits for its decoding in memory, a longer one in a
// file of the download cache; either way the plaintext is checked in a file of the cache, and
// nothing is left behind once it is placed or has failed.
TEST(RecvJobPeer, SmallContainersWaitInMemory)
{
    JobSide side;
    const std::string key = "0123456789abcdef0123456789abcdef";
    side.credentialsRecord.encryptionKey = key;
    struct Case
    {
        size_t size;
        bool inMemory;
    } cases[] = {{1000, true}, {200000, true}, {300000, false}};
    for (const Case &c : cases) {
        std::string name = "m" + std::to_string(c.size);
        std::string content = randomBytes(c.size, static_cast<unsigned>(c.size));
        writeFile(side.local(name), content);
        Sync::SendJob::ptr up = side.fileJob(name, "/" + name);
        side.send(up);
        ASSERT_EQ(up->state.load(), TransferJob::COMPLETE) << side.logText();

        Sync::RecvJob::ptr job =
            side.recvJob("/" + name, side.local(name + ".back"), Sync::RecvJob::METHOD_CONTAINER);
        Sync::PerformRecvContext context = side.recvContext();
        side.run([&] { job->performJob(context); });
        ASSERT_EQ(job->state.load(), TransferJob::COMPLETE) << c.size << side.logText();
        EXPECT_EQ(c.inMemory, static_cast<bool>(job->container)) << c.size;
        EXPECT_EQ(c.inMemory, job->tempPath.empty()) << c.size;
        EXPECT_EQ(c.inMemory ? 0 : 1, filesIn(side.cache())) << c.size;

        bool ready = false;
        side.run([&] {
            ready = job->complete(context.isCancelled, side.credentialsRecord, side.cache(), "");
        });
        ASSERT_TRUE(ready) << c.size << side.logText();
        EXPECT_FALSE(job->container);
        EXPECT_EQ(modeOf(job->tempPath), 0600u);
        EXPECT_EQ(1, filesIn(side.cache())) << c.size;
        ASSERT_TRUE(job->moveIntoPlace(false, false));
        EXPECT_TRUE(readFile(side.local(name + ".back")) == content) << c.size;
        EXPECT_EQ(0, filesIn(side.cache())) << c.size;

        // A container that does not decode leaves nothing, in memory or in the cache.
        Sync::RecvJob::ptr wrongKey =
            side.recvJob("/" + name, side.local(name + ".wrong"), Sync::RecvJob::METHOD_CONTAINER);
        side.credentialsRecord.encryptionKey = "fedcba9876543210fedcba9876543210";
        EXPECT_FALSE(side.receive(wrongKey));
        side.credentialsRecord.encryptionKey = key;
        EXPECT_EQ(wrongKey->errorCode.load(), Sync::TransferErrors::DECRYPT_FAILED) << c.size;
        EXPECT_FALSE(wrongKey->container);
        EXPECT_TRUE(wrongKey->tempPath.empty());
        EXPECT_FALSE(Sync::exists(side.local(name + ".wrong")));
        EXPECT_EQ(0, filesIn(side.cache())) << c.size;
    }

    // A small download cut short fails and keeps nothing either.
    std::string content = randomBytes(150000, 49);
    writeFile(side.local("cut"), content);
    Sync::SendJob::ptr up = side.fileJob("cut", "/cut");
    side.send(up);
    ASSERT_EQ(up->state.load(), TransferJob::COMPLETE) << side.logText();
    side.standIn().fault(R"({"kind": "drop", "after": 50000, "method": "GET", )"
                         R"("match": "/namedObjects/", "count": 10})");
    Sync::RecvJob::ptr cut =
        side.recvJob("/cut", side.local("cut.back"), Sync::RecvJob::METHOD_CONTAINER);
    EXPECT_FALSE(side.receive(cut));
    side.control("DELETE", "fault");
    EXPECT_EQ(cut->state.load(), TransferJob::FAILED);
    EXPECT_GT(cut->bytesMoved.load(), 0u);
    EXPECT_FALSE(cut->container);
    EXPECT_TRUE(cut->tempPath.empty());
    EXPECT_FALSE(Sync::exists(side.local("cut.back")));
    EXPECT_EQ(0, filesIn(side.cache()));
}

// The plaintext decoded from a container is checked against the expected SHA-1 whether it was
// digested while written (small files, whose chunk carries data, a compressible run, or zeroes
// alone) or read back for its signature (a large file): the right digest places it, none expected
// keeps the computed one, a wrong one fails the job and leaves nothing.
TEST(RecvJobPeer, DecodedContainersAreCheckedBeforePlacing)
{
    JobSide side;
    struct Case
    {
        const char *name;
        std::string content;
    } cases[] = {
        {"small", randomBytes(5000, 61)},
        {"run", randomBytes(30000, 62) + std::string(140000, '\0') + randomBytes(30000, 63)},
        {"zeroes", std::string(5000, '\0')},
        {"large", randomBytes(300000, 64)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(side.local(c.name), c.content);
        Sync::SendJob::ptr up = side.fileJob(c.name, std::string("/") + c.name);
        side.send(up);
        ASSERT_EQ(up->state.load(), TransferJob::COMPLETE) << side.logText();
        const std::string remote = std::string("/") + c.name;
        const std::string sha1 = Ostrel::sha1(c.content);

        Sync::RecvJob::ptr expected = side.recvJob(remote, side.local(std::string(c.name) + ".a"),
                                                   Sync::RecvJob::METHOD_CONTAINER);
        ASSERT_EQ(expected->plaintextSha1, sha1);
        ASSERT_TRUE(side.receive(expected)) << side.logText();
        ASSERT_TRUE(expected->moveIntoPlace(false, false));
        EXPECT_TRUE(readFile(side.local(std::string(c.name) + ".a")) == c.content);

        Sync::RecvJob::ptr unknown = side.recvJob(remote, side.local(std::string(c.name) + ".b"),
                                                  Sync::RecvJob::METHOD_CONTAINER);
        unknown->plaintextSha1.clear();
        ASSERT_TRUE(side.receive(unknown)) << side.logText();
        EXPECT_EQ(unknown->plaintextSha1, sha1);
        unknown->deleteTempFile();

        Sync::RecvJob::ptr wrong = side.recvJob(remote, side.local(std::string(c.name) + ".c"),
                                                Sync::RecvJob::METHOD_CONTAINER);
        wrong->plaintextSha1 = Ostrel::sha1(c.content + "x");
        EXPECT_FALSE(side.receive(wrong));
        EXPECT_EQ(wrong->state.load(), TransferJob::FAILED);
        EXPECT_EQ(wrong->errorCode.load(), Sync::TransferErrors::DOWNLOAD_CHECKSUM_MISMATCH);
        EXPECT_TRUE(wrong->tempPath.empty());
        EXPECT_FALSE(Sync::exists(side.local(std::string(c.name) + ".c")));
        EXPECT_EQ(0, filesIn(side.cache()));
    }
}

// Content sent with one personal key cannot be decoded with another: the job fails, nothing is
// placed; with the right key it comes back.
TEST(RecvJobPeer, PersonalKeyMustFit)
{
    JobSide side;
    side.credentialsRecord.encryptionKey = "0123456789abcdef0123456789abcdef";
    std::string content = randomBytes(300000, 47);
    writeFile(side.local("k.bin"), content);
    Sync::SendJob::ptr up = side.fileJob("k.bin", "/k.bin");
    side.send(up);
    ASSERT_EQ(up->state.load(), TransferJob::COMPLETE) << side.logText();

    Sync::RecvJob::ptr job =
        side.recvJob("/k.bin", side.local("k.back"), Sync::RecvJob::METHOD_CONTAINER);
    side.credentialsRecord.encryptionKey = "fedcba9876543210fedcba9876543210";
    EXPECT_FALSE(side.receive(job));
    EXPECT_EQ(job->state.load(), TransferJob::FAILED);
    EXPECT_EQ(job->errorCode.load(), Sync::TransferErrors::DECRYPT_FAILED) << side.logText();
    EXPECT_TRUE(job->tempPath.empty());
    EXPECT_EQ(filesIn(side.cache()), 0);

    side.credentialsRecord.encryptionKey = "0123456789abcdef0123456789abcdef";
    Sync::RecvJob::ptr right =
        side.recvJob("/k.bin", side.local("k.back"), Sync::RecvJob::METHOD_CONTAINER);
    ASSERT_TRUE(side.receive(right)) << side.logText();
    ASSERT_TRUE(right->moveIntoPlace(false, false));
    EXPECT_TRUE(readFile(side.local("k.back")) == content);
}

}  // namespace
