// Transfer jobs: status bits, retry delays, reset and copies, failure classification, the state
// texts, the readiness checks of uploads and downloads, fields shared between threads, and what a
// download keeps of its version and of itself while it waits packed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelvane/objectversion.h"
#include "kelvane/vbi/signature.h"
#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log_capture_util.h"
#include "sync/transfer/recv_job.h"
#include "sync/transfer/send_job.h"

using Sync::RecvJob;
using Sync::SendJob;
using Sync::TransferJob;

namespace {

// A private folder for files the readiness checks look at; removed with its content at the end.
class TempDir
{
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/kivo_transfer_job_XXXXXX";
        const char *made = ::mkdtemp(pattern);
        if (!made)
            throw std::runtime_error("mkdtemp failed");
        // Reached only with a folder that exists. When mkdtemp fails the constructor throws, the
        // destructor never runs, and nothing is removed.
        m_path = made;
    }
    ~TempDir()
    {
        // Whatever a test made in it too, not only the files made through file().
        std::error_code ec;
        // The overload taking an error code reports a failed removal through ec instead of
        // throwing, as an exception leaving a destructor would end the whole test program.
        std::filesystem::remove_all(m_path, ec);
    }
    std::string file(const std::string &name, const std::string &content)
    {
        std::string p = m_path + "/" + name;
        // The stream is a temporary, destroyed at the end of this statement. The content is
        // therefore flushed and the file closed before the path is returned.
        std::ofstream(p) << content;
        return p;
    }
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

// Builds an upload that has not begun. The size also chooses the kind of work: the tests pass -1
// for a deletion. versionKind stays at its initial 2, which is neither baseline (0) nor patch (1).
SendJob::ptr jobUpload(std::int64_t size, const std::string &path = "/sync/1/a.txt")
{
    SendJob::ptr job(new SendJob);
    job->size = size;
    job->remotePath = path;
    job->localPath = "/home/u/Sync/a.txt";
    return job;
}

// Unlike jobUpload this sets versionKind, by default to 0, a baseline. localPath stays unset, so
// tests that look at the disk must fill it in themselves.
RecvJob::ptr jobDownload(std::int64_t size, std::uint32_t kind = 0)
{
    RecvJob::ptr job(new RecvJob);
    job->size = size;
    job->versionKind = kind;
    job->remotePath = "/sync/1/b.txt";
    return job;
}

// Each call makes a new object, so two results never compare equal by pointer. A test that checks
// sharing has to keep the one it set.
TransferJob::SignaturePtr someSignature()
{
    return TransferJob::SignaturePtr(new Kelvane::VBI::Signature);
}

}  // namespace

// Pins the starting values other tests build on. NO_RETRY matters most: a job whose retryTime
// holds anything else, even 0, no longer counts as fresh when a download is packed.
TEST(TransferJob, NewJobValues)
{
    SendJob job;
    EXPECT_EQ(job.state.load(), TransferJob::NONE);
    EXPECT_EQ(job.versionKind.load(), 2u);
    EXPECT_EQ(job.retryTime.load(), TransferJob::NO_RETRY);
    EXPECT_EQ(job.errorCode.load(), 0);
    EXPECT_EQ(job.cancelRequest.load(), TransferJob::CANCEL_NONE);
    EXPECT_EQ(job.progress.load(), 0u);
    EXPECT_EQ(job.flags.load(), 0u);
    EXPECT_FALSE(job.getSignature());
    RecvJob recv;
    EXPECT_EQ(recv.versionKind.load(), 2u);
    EXPECT_EQ(recv.retryTime.load(), TransferJob::NO_RETRY);
    EXPECT_EQ(recv.method.load(), 0);
    EXPECT_FALSE(recv.decoded.load());
}

// Each case builds a job and gives the exact word getFlags must form from its fields. The whole
// word is compared, so a stray extra bit fails just as a missing one does.
TEST(TransferJob, StatusBits)
{
    struct Case
    {
        const char *name;
        std::function<TransferJob::ptr()> make;
        std::uint64_t flags;
    };
    // An upload not yet begun has 0x2, and 0x20 as well if it carries file content. A download has
    // 0x4 for kind 0 or 0x8 for kind 1, together with 0x1000000000 until it fails or is aborted.
    const Case cases[] = {
        {"new file upload", [] { return jobUpload(10); }, 0x22},
        {"new baseline download", [] { return jobDownload(10, 0); }, 0x1000000004ull},
        {"new patch download", [] { return jobDownload(10, 1); }, 0x1000000008ull},
        {"new file deletion", [] { return jobUpload(-1); }, 0x8000040002ull},
        {"new directory creation",
         [] {
             // Size 0 with isDirectory set is a directory creation. It gains 0x100000000 and lacks
             // the 0x20 of a file upload.
             SendJob::ptr j = jobUpload(0);
             j->isDirectory = true;
             return j;
         },
         0x100000002ull},
        {"directory deletion that failed",
         [] {
             // The directory bit 0x100000000 and the deletion bit 0x8000000000 outlive the
             // failure, which adds 0x400000000 and 0x80. The bits of a new deletion, 0x2 and
             // 0x40000, are gone.
             SendJob::ptr j = jobUpload(-1);
             j->isDirectory = true;
             j->errorCode = 2400;
             j->state = TransferJob::FAILED;
             return j;
         },
         0x100000000ull | 0x8000000000ull | 0x400000000ull | 0x80},
        {"sharing violation",
         [] {
             // The state is still NONE here, so the failure bit 0x400000000 follows from a nonzero
             // errorCode alone. The local file codes 3000, 3001 and 3003 share 0x10000, and the
             // first two add a bit of their own, 0x200 and 0x100.
             SendJob::ptr j = jobUpload(10);
             j->errorCode = 3001;
             return j;
         },
         0x400010100ull},
        {"cannot read",
         [] {
             SendJob::ptr j = jobUpload(10);
             j->errorCode = 3000;
             return j;
         },
         0x400010200ull},
        {"no temporary space",
         [] {
             SendJob::ptr j = jobUpload(10);
             j->errorCode = 3003;
             return j;
         },
         0x400010000ull},
        {"socket timeout",
         [] {
             SendJob::ptr j = jobUpload(10);
             j->errorCode = 1002;
             return j;
         },
         0x400002000ull},
        {"waiting for the network",
         [] {
             // Being offline shares the class bit 0x2000 with the socket timeout above, so the
             // flags alone cannot tell the two apart. errorCode can.
             SendJob::ptr j = jobUpload(10);
             j->errorCode = 5000;
             return j;
         },
         0x400002000ull},
        {"account expired",
         [] {
             SendJob::ptr j = jobUpload(10);
             j->errorCode = 2402;
             return j;
         },
         0x400000080ull},
        {"conflict has no class bit",
         [] {
             // Code 3004 lies among the local file codes but does not get their 0x10000. The class
             // bits follow the individual code, not its thousand.
             SendJob::ptr j = jobUpload(10);
             j->errorCode = 3004;
             return j;
         },
         0x400000000ull},
        {"aborted without error",
         [] {
             // With no error code the abort shows as 0x200000000 in place of the failure bit, and
             // the 0x2 and 0x20 of a new upload disappear.
             SendJob::ptr j = jobUpload(10);
             j->state = TransferJob::ABORTED;
             return j;
         },
         0x200000000ull},
        {"prepared patch that moved bytes",
         [] {
             // 0xB is 0x8 for the patch kind, 0x2 as before, and 0x1, which the new uploads above
             // do not have. The 0x20 of a new file upload is gone.
             SendJob::ptr j = jobUpload(10);
             j->prepared = true;
             j->versionKind = 1;
             j->bytesMoved = 5;
             return j;
         },
         0xB},
        {"resumed baseline",
         [] {
             // 0x800000026 is the resumed bit 0x800000000 on top of 0x20, 0x4 for kind 0, and 0x2.
             // Resuming alone does not take away the bits of a new upload.
             SendJob::ptr j = jobUpload(10);
             j->resumed = true;
             j->versionKind = 0;
             return j;
         },
         0x800000026ull},
        {"download not placed over a file",
         [] {
             // A failed download keeps its kind bit 0x4, whereas a failed upload drops its 0x2.
             // Codes 4001 and 4002 give the same 0x10000 as the local file errors of uploads.
             RecvJob::ptr j = jobDownload(10);
             j->errorCode = 4001;
             return j;
         },
         0x400010004ull},
        {"download of a new file not created",
         [] {
             RecvJob::ptr j = jobDownload(10);
             j->errorCode = 4002;
             return j;
         },
         0x400010004ull},
        {"decoded download",
         [] {
             // Decoding adds 0x4000000000 and leaves 0x1000000000 in place, which together make
             // the leading 5 of 0x5000000004.
             RecvJob::ptr j = jobDownload(10);
             j->decoded = true;
             return j;
         },
         0x5000000004ull},
        {"aborted download",
         [] {
             RecvJob::ptr j = jobDownload(10);
             j->state = TransferJob::ABORTED;
             return j;
         },
         0x200000004ull},
    };
    for (const Case &c : cases) {
        TransferJob::ptr job = c.make();
        // A junk value put in first shows that getFlags forms the word anew. If it only added bits
        // to the old value, parts of 0xdead would remain.
        job->flags = 0xdead;
        EXPECT_EQ(job->getFlags(), c.flags) << c.name;
        // getFlags also stores its result, so a later plain read of the field sees the same word.
        EXPECT_EQ(job->flags.load(), c.flags) << c.name;
    }
}

// The delay is a base time multiplied by the failure count, with counts below 1 taken as 1. The
// base is 600 seconds for HTTP 500 and 503 and 1800 otherwise; uploads add rules for sharing
// violations and for being offline.
TEST(TransferJob, RetryDelays)
{
    // Cannot be mistaken for a real delay, since the longest one expected is 4294967295 seconds.
    const std::uint64_t KEEP = ~0ull;
    struct Case
    {
        const char *name;
        bool send;
        std::int32_t http;
        std::int32_t error;
        std::int32_t count;
        std::uint64_t seconds;  // KEEP: retryTime unchanged
    };
    // The HTTP status is weighed before the error code: 503 with 3001 waits 600 seconds, not 60. A
    // sharing violation waits a flat 60 seconds up to the fifth failure, then 1800 for each one
    // past it, so the eighth waits (8 - 5) * 1800 = 5400. At three million failures 1800 * 3000000
    // is 5400000000, beyond 32 bits, and is held at 4294967295.
    const Case cases[] = {
        {"download 503, first failure", false, 503, 2503, 0, 600},
        {"download 500, third failure", false, 500, 2500, 3, 1800},
        {"download, no count", false, 404, 2400, 0, 1800},
        {"download, negative count", false, 0, 1003, -2, 1800},
        {"download, second failure", false, 0, 1003, 2, 3600},
        {"upload 503 with a sharing violation", true, 503, 3001, 1, 600},
        {"upload sharing violation, fifth", true, 0, 3001, 5, 60},
        {"upload sharing violation, sixth", true, 0, 3001, 6, 1800},
        {"upload sharing violation, eighth", true, 0, 3001, 8, 5400},
        {"upload offline", true, 0, 5000, 4, KEEP},
        {"upload failure, third", true, 0, 1000, 3, 5400},
        {"upload failure, no count", true, 0, 1000, 0, 1800},
        // Very many failures hold at the longest delay instead of wrapping round to a short one.
        {"upload failure, three millionth", true, 0, 1000, 3000000, 4294967295ull},
        {"download 503, eight millionth", false, 503, 2503, 8000000, 4294967295ull},
        {"upload sharing violation, huge count", true, 0, 3001, 2147483647, 4294967295ull},
    };
    for (const Case &c : cases) {
        TransferJob::ptr job;
        if (c.send)
            job = jobUpload(10);
        else
            job = jobDownload(10);
        job->httpStatus = c.http;
        job->errorCode = c.error;
        job->retryCount = c.count;
        // A recognisable old value, so that the KEEP case can tell an untouched retryTime from a
        // rewritten one.
        job->retryTime = 12345;
        // scheduleRetry reads the clock itself, so the exact result is unknown. Clock readings on
        // both sides bound it: retryTime must lie between before and after, each plus the delay in
        // microseconds.
        std::uint64_t before = TransferJob::now();
        job->scheduleRetry();
        std::uint64_t after = TransferJob::now();
        if (c.seconds == KEEP) {
            EXPECT_EQ(job->retryTime.load(), 12345u) << c.name;
            continue;
        }
        EXPECT_GE(job->retryTime.load(), before + c.seconds * 1000000ull) << c.name;
        EXPECT_LE(job->retryTime.load(), after + c.seconds * 1000000ull) << c.name;
    }
}

TEST(TransferJob, RetryDelaysFollowTheSettings)
{
    // The overrides need names. An unnamed temporary would be destroyed at the end of its own
    // line, before the first job is scheduled.
    Ostrel::ScopedConfigVarOverride plain("zosync.transferretrydelay", "10");
    Ostrel::ScopedConfigVarOverride server("zosync.iseretrydelay", "7");
    Ostrel::ScopedConfigVarOverride sharing("zosync.shareviolationretrydelay", "3");
    struct Case
    {
        std::int32_t http, error, count;
        std::uint64_t seconds;
    } cases[] = {{0, 1000, 2, 20}, {503, 2503, 3, 21}, {0, 3001, 1, 3}, {0, 3001, 7, 20}};
    // The same rules with small numbers: 10 * 2 = 20 for a plain failure, 7 * 3 = 21 for a 503, 3
    // for a first sharing violation. The seventh sharing violation is past the limit of five and
    // falls back to the plain delay, 10 * (7 - 5) = 20.
    for (const Case &c : cases) {
        SendJob::ptr job = jobUpload(10);
        job->httpStatus = c.http;
        job->errorCode = c.error;
        job->retryCount = c.count;
        std::uint64_t before = TransferJob::now();
        job->scheduleRetry();
        std::uint64_t after = TransferJob::now();
        EXPECT_GE(job->retryTime.load(), before + c.seconds * 1000000ull) << c.error;
        EXPECT_LE(job->retryTime.load(), after + c.seconds * 1000000ull) << c.error;
    }
}

TEST(TransferJob, RetryInLogsAndNeverOverflows)
{
    // Must exist before the first retryIn, as only messages logged from here on can be captured.
    ostreltest::LogCapture log("zosync:transfer_job");
    SendJob::ptr job = jobUpload(10, "/sync/1/x y.txt");
    job->retryIn(5);
    // The largest delay a 32-bit count of seconds can hold, and the one at which scheduleRetry
    // stops growing.
    job->retryIn(4294967295u);
    // Formed in 64 bits: an overflow in 32 bits would give a time far below this.
    EXPECT_GE(job->retryTime.load(), 4294967295ull * 1000000ull);
    std::vector<std::string> lines = log.texts(Ostrel::VERBOSE);
    // Each retryIn logs one line and nothing else. ASSERT rather than EXPECT, because the lines
    // below index the vector and would read past its end if fewer came.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Scheduled transfer retry for /sync/1/x y.txt in 5 seconds");
    EXPECT_EQ(lines[1], "Scheduled transfer retry for /sync/1/x y.txt in 4294967295 seconds");
}

// Every field is given a value other than its initial one before reset, so a field that reset
// forgets, or clears by mistake, shows up. What describes the attempt goes; outcome, retry count
// and schedule stay, since the next retry decision depends on them.
TEST(TransferJob, ResetClearsTheAttemptAndKeepsTheSchedule)
{
    SendJob::ptr job = jobUpload(100);
    job->progress = 40;
    job->bytesMoved = 30;
    job->startTime = 5;
    job->endTime = 6;
    job->serverCode = 105;
    job->cancelRequest = TransferJob::CANCEL_TRANSFER_REQUESTED;
    job->flags = 0x22;
    job->resumed = true;
    job->setSignature(someSignature());
    job->state = TransferJob::FAILED;
    job->errorCode = 3004;
    job->httpStatus = 412;
    job->retryCount = 3;
    job->retryTime = 777;
    job->resubmitted = true;
    job->stime = 1234;
    // The upload's own fields.
    job->encodedSize = 90;
    // The length is given explicitly because object ids are raw bytes. Built from the pointer
    // alone, an id would end at its first zero byte.
    job->previousObjectId = std::string("\x01\x02", 2);
    job->prepared = true;
    job->previousSignature = someSignature();
    job->sisHash = "hash";
    job->mtime = 99;
    job->metadata["zosync.parent_stime"] = std::uint64_t(5);
    job->metadata["filehash"] = std::string("h");
    job->metadata["zosync.hosts"] = std::string("pc1");

    job->reset();

    EXPECT_EQ(job->progress.load(), 0u);
    EXPECT_EQ(job->bytesMoved.load(), 0u);
    EXPECT_EQ(job->startTime.load(), 0);
    EXPECT_EQ(job->endTime.load(), 0);
    EXPECT_EQ(job->serverCode.load(), 0);
    EXPECT_EQ(job->cancelRequest.load(), TransferJob::CANCEL_NONE);
    EXPECT_EQ(job->flags.load(), 0u);
    EXPECT_FALSE(job->resumed.load());
    EXPECT_FALSE(job->getSignature());
    // reset does not make the job new again. State, error and HTTP status of the last attempt
    // remain, so a caller wanting a blank job cannot rely on it.
    EXPECT_EQ(job->state.load(), TransferJob::FAILED);
    EXPECT_EQ(job->errorCode.load(), 3004);
    EXPECT_EQ(job->httpStatus.load(), 412);
    EXPECT_EQ(job->retryCount.load(), 3);
    EXPECT_EQ(job->retryTime.load(), 777u);
    EXPECT_TRUE(job->resubmitted.load());
    EXPECT_EQ(job->stime.load(), 1234);

    EXPECT_EQ(job->encodedSize.load(), 0u);
    EXPECT_TRUE(job->previousObjectId.empty());
    EXPECT_FALSE(job->prepared.load());
    EXPECT_FALSE(job->previousSignature);
    // Of the upload's own fields, those describing the file itself survive, such as sisHash and
    // mtime. Those worked out for one attempt, such as encodedSize, previousObjectId and
    // previousSignature, do not.
    EXPECT_EQ(job->sisHash, "hash");
    EXPECT_EQ(job->mtime.load(), 99);
    // reset removes single metadata entries instead of emptying the map: the parent time and file
    // hash go, the host list stays.
    EXPECT_EQ(job->metadata.count("zosync.parent_stime"), 0u);
    EXPECT_EQ(job->metadata.count("filehash"), 0u);
    EXPECT_EQ(job->metadata.count("zosync.hosts"), 1u);
}

TEST(TransferJob, CopiesCarryEveryFieldAndShareTheSignature)
{
    RecvJob::ptr job = jobDownload(50, 1);
    TransferJob::SignaturePtr sig = someSignature();
    job->setSignature(sig);
    job->progress = 20;
    job->state = TransferJob::FAILED;
    job->errorCode = 4006;
    job->retryCount = 2;
    job->objectId = std::string("\xab\xcd", 2);
    job->method = RecvJob::METHOD_PLAINTEXT;
    job->patchSize = 7;
    job->metadata["zosync.hosts"] = "pc2";

    // Copies the RecvJob itself, not the pointer to it, so the fields of the base and of the
    // download are both put to the test.
    RecvJob copy(*job);
    EXPECT_EQ(copy.remotePath, job->remotePath);
    EXPECT_EQ(copy.size.load(), 50);
    EXPECT_EQ(copy.versionKind.load(), 1u);
    EXPECT_EQ(copy.progress.load(), 20u);
    EXPECT_EQ(copy.state.load(), TransferJob::FAILED);
    EXPECT_EQ(copy.errorCode.load(), 4006);
    EXPECT_EQ(copy.retryCount.load(), 2);
    EXPECT_EQ(copy.objectId, job->objectId);
    EXPECT_EQ(copy.method.load(), RecvJob::METHOD_PLAINTEXT);
    EXPECT_EQ(copy.patchSize, 7);
    EXPECT_EQ(copy.metadata, job->metadata);
    // Compares addresses: the copy refers to the same signature object and does not duplicate it.
    // A change made to that object through one job would be seen through the other.
    EXPECT_EQ(copy.getSignature().get(), sig.get());
}

// A download keeps of its version's metadata only what it and its placement read, whatever else
// the version carries; the object id and plaintext digest are its own fields.
TEST(RecvJobVersion, KeepsOnlyTheMetadataItReads)
{
    Kelvane::ObjectVersion v;
    v.size = 70;
    v.patchSize = 30;
    v.stime = 1700000100;
    v.mtime = 1700000000;
    v.ctime = 1690000000;
    v.type = Kelvane::ObjectVersion::TYPE_PATCH;
    v.format = Kelvane::ObjectVersion::FORMAT_VBI;
    // Forty hex digits that stand for twenty bytes. The job holds the decoded form, so each pair
    // "aa" becomes one byte 0xaa.
    v.metadata["kelvane.objectid"] = std::string(40, 'a');
    v.metadata["en2_pt_sha1"] = "encoded digest";
    v.metadata["kelvane.objectCredential"] = "credential";
    v.metadata["zosync.hosts"] = "pc7";
    v.metadata["zosync.parent_stime"] = "1700000050";
    v.metadata["patchcount"] = "3";
    v.metadata["filesystem.read_only"] = "true";
    v.metadata["filesystem.hidden"] = "true";
    // The same second as v.mtime. The entry is not kept in the map, as the job has an mtime field
    // of its own.
    v.metadata["filesystem.modification_time"] = "Tue, 14 Nov 2023 22:13:20 GMT";
    v.metadata["format"] = "3";
    v.metadata["filehash"] = std::string(20, 'h');
    // Twenty entries of 200 bytes, 4000 bytes of values, that a job must not carry along for a
    // version with many foreign entries.
    for (int i = 0; i < 20; ++i)
        v.metadata["x-app.note" + std::to_string(i)] = std::string(200, 'n');

    RecvJob::ptr job =
        RecvJob::createRecvJob(v, "/home/u/Sync/f", "/sync/1/f", RecvJob::METHOD_PATCH, "sha");
    const std::map<std::string, std::string> kept = {
        {"kelvane.objectCredential", "credential"}, {"zosync.hosts", "pc7"},
        {"zosync.parent_stime", "1700000050"},      {"patchcount", "3"},
        {"filesystem.read_only", "true"},           {"filesystem.hidden", "true"}};
    // Comparing whole maps also catches entries that should have been dropped. A new entry that
    // downloads read must be added to this list, or this line fails.
    EXPECT_EQ(job->metadata, kept);
    EXPECT_EQ(job->objectId, std::string(20, '\xaa'));
    // The digest is the last argument of createRecvJob, taken as given. The "en2_pt_sha1" entry of
    // the version is not used for it.
    EXPECT_EQ(job->plaintextSha1, "sha");
    // Kept as text in the metadata and turned into a number when asked for; getPatchCount does the
    // same with "3".
    EXPECT_EQ(job->getParentStime(), 1700000050);
    EXPECT_EQ(job->getPatchCount(), 3);
    EXPECT_EQ(job->getHosts(), "pc7");
    EXPECT_EQ(job->size.load(), 70);
    EXPECT_EQ(job->patchSize, 30);
    EXPECT_EQ(job->mtime, 1700000000);
    EXPECT_EQ(job->ctime, 1690000000);
    EXPECT_EQ(job->versionKind.load(), 1u);
}

// Packed and unpacked again, a fresh download is the same download; anything already begun
// cannot be packed; bytes that are not a whole packed job give none.
TEST(RecvJobPacking, RoundTripOfFreshDownloads)
{
    struct Case
    {
        const char *name;
        std::function<void(RecvJob &)> fill;
    };
    const Case cases[] = {
        {"empty fields", [](RecvJob &) {}},
        {"a whole download",
         [](RecvJob &j) {
             j.remotePath = "/sync/1/dir/n\xc3\xa4me with spaces";
             j.localPath = "/home/u/Sync/dir/n\xc3\xa4me with spaces";
             // Zero bytes at the start and in the middle. A format that ended strings at a zero
             // byte would lose all six bytes of this id.
             j.objectId = std::string("\x00\x01\xff\x00zz", 6);
             j.plaintextSha1 = std::string(20, '\0');
             j.baseSha1 = std::string(20, '\x7f');
             // Negative numbers must come back negative: -1 is the size of a deletion elsewhere in
             // these tests, and stime below is -5.
             j.size = -1;
             j.patchSize = 12;
             j.stime = -5;
             j.mtime = 1700000000;
             j.ctime = 3;
             j.versionKind = 1;
             j.format = 2;
             j.method = RecvJob::METHOD_CONTAINER;
             j.metadata["zosync.hosts"] = "pc";
             j.metadata["empty"] = "";
             // A zero byte inside the key and at the end of the value, so metadata needs stored
             // lengths just as the fields do.
             j.metadata[std::string("k\0y", 3)] = std::string("v\0", 2);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecvJob original;
        c.fill(original);
        // A precondition for the rest: pack is meant for jobs that isPackable accepts, and a
        // refusal here would make the later checks meaningless.
        ASSERT_TRUE(original.isPackable());
        const std::string packed = original.pack();
        RecvJob::ptr back = RecvJob::unpack(packed);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->remotePath, original.remotePath);
        EXPECT_EQ(back->localPath, original.localPath);
        EXPECT_EQ(back->objectId, original.objectId);
        EXPECT_EQ(back->plaintextSha1, original.plaintextSha1);
        EXPECT_EQ(back->baseSha1, original.baseSha1);
        EXPECT_EQ(back->size.load(), original.size.load());
        EXPECT_EQ(back->patchSize, original.patchSize);
        EXPECT_EQ(back->stime.load(), original.stime.load());
        EXPECT_EQ(back->mtime, original.mtime);
        EXPECT_EQ(back->ctime, original.ctime);
        EXPECT_EQ(back->versionKind.load(), original.versionKind.load());
        EXPECT_EQ(back->format.load(), original.format.load());
        EXPECT_EQ(back->method.load(), original.method.load());
        EXPECT_EQ(back->metadata, original.metadata);
        EXPECT_TRUE(back->isPackable());
        // Packing the result again must give the same bytes, which also covers anything packed
        // that the field checks above leave out.
        EXPECT_EQ(back->pack(), packed);

        // Every cut of the bytes, and bytes added, give no job.
        for (std::size_t cut = 0; cut < packed.size(); ++cut)
            EXPECT_FALSE(RecvJob::unpack(packed.substr(0, cut))) << cut;
        EXPECT_FALSE(RecvJob::unpack(packed + "x"));
        std::string wrongMagic = packed;
        // The first byte belongs to the mark that opens a packed job. Everything after it is
        // intact, so only a check of that mark can refuse these bytes.
        wrongMagic[0] = 'X';
        EXPECT_FALSE(RecvJob::unpack(wrongMagic));
    }
    // A metadata count far beyond what the bytes hold is refused before anything is reserved.
    RecvJob empty;
    std::string packed = empty.pack();
    const std::uint64_t huge = ~0ull;
    // With no metadata, the packed form ends in the eight bytes of the entry count, so overwriting
    // the tail changes just that count. All bits are set, so byte order plays no part. A field
    // added after the metadata would break this assumption.
    packed.replace(packed.size() - sizeof huge, sizeof huge,
                   reinterpret_cast<const char *>(&huge), sizeof huge);
    EXPECT_FALSE(RecvJob::unpack(packed));
}

TEST(RecvJobPacking, BegunDownloadsAreNotPackable)
{
    // Each case changes a single field of a new job, so each one alone must be enough to refuse
    // packing. A field that pack does not store but isPackable ignored would be lost without
    // notice, so a new such field needs a case here.
    const std::vector<std::pair<const char *, std::function<void(RecvJob &)>>> begun = {
        {"state", [](RecvJob &j) { j.state = TransferJob::SCHEDULED; }},
        {"failure", [](RecvJob &j) { j.errorCode = 4000; }},
        {"retry", [](RecvJob &j) { j.retryCount = 1; }},
        {"schedule", [](RecvJob &j) { j.retryTime = 0; }},
        {"progress", [](RecvJob &j) { j.progress = 5; }},
        {"cancel", [](RecvJob &j) { j.cancelRequest = TransferJob::ABORT_REQUESTED; }},
        {"resubmitted", [](RecvJob &j) { j.resubmitted = true; }},
        {"temporary file", [](RecvJob &j) { j.tempPath = "/tmp/x"; }},
        {"signature", [](RecvJob &j) { j.setSignature(someSignature()); }},
        {"decoded", [](RecvJob &j) { j.decoded = true; }},
        {"resumed", [](RecvJob &j) { j.resumed = true; }},
    };
    for (const auto &c : begun) {
        SCOPED_TRACE(c.first);
        RecvJob job;
        c.second(job);
        EXPECT_FALSE(job.isPackable());
    }
}

TEST(RecvJobPacking, LiveJobsAreCounted)
{
    // Jobs may already be alive in this process, so only the difference from this starting count
    // is checked.
    const std::int64_t before = RecvJob::liveCount();
    {
        // The inner scope releases all three jobs before the last check. One comes from new, one
        // from the copy constructor and one from unpack, so a constructor that did not count would
        // upset the sum.
        RecvJob::ptr a = jobDownload(1);
        RecvJob copy(*a);
        EXPECT_EQ(RecvJob::liveCount(), before + 2);
        RecvJob::ptr b = RecvJob::unpack(a->pack());
        EXPECT_EQ(RecvJob::liveCount(), before + 3);
    }
    EXPECT_EQ(RecvJob::liveCount(), before);
}

TEST(TransferJob, SocketFailureClasses)
{
    struct Case
    {
        const char *name;
        std::function<void()> raise;
        std::int32_t code;
    };
    // Four classes: 1001 when the host or network cannot be found or reached, 1002 for timeouts,
    // 1003 for connection failures and socket errors not named otherwise, 1000 for the rest. Close
    // relatives part ways: a network reset is a timeout, a connection reset is not.
    const Case cases[] = {
        // A socket error, but not a connection failure.
        {"address in use", [] { throw Ostrel::AddressInUseException(); }, 1000},
        {"name lookup", [] { throw Ostrel::NameLookupException(); }, 1001},
        {"host not found", [] { throw Ostrel::HostNotFoundException(); }, 1001},
        {"network unreachable", [] { throw Ostrel::NetworkUnreachableException(); }, 1001},
        {"host unreachable", [] { throw Ostrel::HostUnreachableException(); }, 1001},
        {"network down", [] { throw Ostrel::NetworkDownException(); }, 1001},
        {"timed out", [] { throw Ostrel::TimedOutException(); }, 1002},
        {"network reset", [] { throw Ostrel::NetworkResetException(); }, 1002},
        {"connection reset", [] { throw Ostrel::ConnectionResetException(); }, 1003},
        {"connection refused", [] { throw Ostrel::ConnectionRefusedException(); }, 1003},
        {"connection aborted", [] { throw Ostrel::ConnectionAbortedException(); }, 1003},
        {"other socket error", [] { throw Ostrel::SocketException(); }, 1003},
        {"stream error", [] { throw Ostrel::UnexpectedEofException(); }, 1000},
        {"anything else", [] { throw std::runtime_error("x"); }, 1000},
    };
    for (const Case &c : cases) {
        // None of the expected codes, so a case whose raise did not throw would fail here and not
        // pass by chance.
        std::int32_t code = -1;
        try {
            c.raise();
        } catch (...) {
            // Takes no argument and learns the failure from the exception being handled. It
            // therefore has to be called inside a catch block.
            code = TransferJob::socketErrorCode();
        }
        EXPECT_EQ(code, c.code) << c.name;
    }
}

TEST(TransferJob, StateTexts)
{
    // Indexed by the number of the state, so a new or reordered state must be matched here. The
    // blanks at the end of "Failed " and "Aborted " are part of the text.
    const char *texts[] = {"",         "Scheduled", "Prep",    "Running", "Complete",
                           "Cached",   "Recorded",  "Failed ", "Aborted "};
    for (int s = 0; s <= 8; ++s)
        EXPECT_STREQ(TransferJob::stateText(s), texts[s]) << s;
    // One past the last state gives the same empty text as NONE, so a number out of range is
    // harmless to the caller.
    EXPECT_STREQ(TransferJob::stateText(9), "");

    struct Case
    {
        TransferJob::State state;
        std::int32_t error, http, server;
        // The description is the state text, then " - " and the error text if errorCode is set,
        // then the status and server code. As "Failed " ends in a blank, two blanks stand before
        // the dash. Zero values are left out: 2401 with status 0 shows no brackets, and RECORDED
        // with 200 has no error and shows only its state.
        const char *text;
    } cases[] = {
        {TransferJob::RUNNING, 0, 0, 0, "Running"},
        {TransferJob::RECORDED, 0, 200, 0, "Recorded"},
        {TransferJob::FAILED, 2503, 503, 7, "Failed  - Service Unavailable (503) (Server code:7)"},
        {TransferJob::FAILED, 3004, 412, 105,
         "Failed  - Upload conflicts with an upload from another device (412) (Server code:105)"},
        {TransferJob::FAILED, 2402, 403, 20, "Failed  - Account Expired (403) (Server code:20)"},
        {TransferJob::FAILED, 2401, 0, 0, "Failed  - Unauthorized"},
        // Only the HTTP failures carry the status.
        {TransferJob::FAILED, 3001, 503, 9, "Failed  - Cannot read local file (Sharing violation)"},
        {TransferJob::ABORTED, 1002, 0, 0, "Aborted  - Socket Timeout"},
    };
    for (const Case &c : cases) {
        SendJob::ptr job = jobUpload(10);
        job->state = c.state;
        job->errorCode = c.error;
        job->httpStatus = c.http;
        job->serverCode = c.server;
        EXPECT_EQ(job->stateDescription(), c.text);
    }
}

// The reason of the failure decides what ends the wait. A vanished local file, freed quota or a
// returning network makes the job ready before its time; otherwise retryTime must have been
// reached.
TEST(SendJobRetry, ReadyToRetry)
{
    TempDir dir;
    std::string present = dir.file("present.txt", "abc");
    std::string missing = dir.path() + "/missing.txt";
    const std::uint64_t now = 1000000;
    struct Case
    {
        const char *name;
        std::string local;
        std::int64_t size;
        std::int32_t http, server, error;
        std::uint64_t retryTime;
        std::int64_t freeQuota;
        bool online;
        // Quota needs free space of at least the size: 10 for a size of 10 is enough, 9 is not. A
        // job with code 5000 ignores its time both ways: ready one microsecond early when online,
        // not ready offline though its time of 0 is long past. Other failures do not look at
        // online, and a time equal to now counts as due.
        bool ready;
    } cases[] = {
        {"local file gone", missing, 10, 0, 0, 1000, now + 1, 0, false, true},
        {"deletion of a gone file waits", missing, -1, 0, 0, 1000, now + 1, 0, true, false},
        {"quota freed", present, 10, 403, 10, 2403, now + 1, 10, false, true},
        {"quota still short", present, 10, 403, 10, 2403, now + 1, 9, true, false},
        {"offline job, online now", present, 10, 0, 0, 5000, now + 1, 0, true, true},
        {"offline job, still offline", present, 10, 0, 0, 5000, 0, 0, false, false},
        {"time has come", present, 10, 0, 0, 1000, now, 0, false, true},
        {"time not yet", present, 10, 0, 0, 1000, now + 1, 0, true, false},
    };
    for (const Case &c : cases) {
        SendJob::ptr job = jobUpload(c.size);
        job->localPath = c.local;
        job->httpStatus = c.http;
        job->serverCode = c.server;
        job->errorCode = c.error;
        job->retryTime = c.retryTime;
        // Called before the question, with the same now. The fixed value keeps the clock out of
        // the test.
        job->onRetryCheck(now);
        EXPECT_EQ(job->isReadyToRetry(now, c.freeQuota, c.online), c.ready) << c.name;
    }
}

// A successful check leaves the job untouched. A failed one marks it FAILED with code 5000, the
// code for which scheduleRetry leaves retryTime alone and isReadyToRetry waits for the network
// instead of a time.
TEST(SendJobRetry, OfflineCheckDefersTheJob)
{
    SendJob::ptr job = jobUpload(10);
    EXPECT_TRUE(job->checkReady(true));
    EXPECT_EQ(job->state.load(), TransferJob::NONE);
    EXPECT_EQ(job->errorCode.load(), 0);
    EXPECT_FALSE(job->checkReady(false));
    EXPECT_EQ(job->state.load(), TransferJob::FAILED);
    EXPECT_EQ(job->errorCode.load(), 5000);
}

TEST(SendJobRetry, CloneIsAResetCopyOfTheSameClass)
{
    SendJob::ptr job = jobUpload(10);
    job->progress = 5;
    job->retryCount = 1;
    job->errorCode = 1000;
    job->retryTime = 42;
    job->setSignature(someSignature());
    job->previousObjectId = "prev";

    // True keeps the schedule: the clone goes through the same clearing as reset, yet retryTime is
    // still 42.
    SendJob::ptr kept = job->clone(true);
    ASSERT_TRUE(kept);
    EXPECT_NE(kept.get(), job.get());
    EXPECT_EQ(kept->remotePath, job->remotePath);
    EXPECT_EQ(kept->progress.load(), 0u);
    EXPECT_FALSE(kept->getSignature());
    EXPECT_TRUE(kept->previousObjectId.empty());
    EXPECT_EQ(kept->retryTime.load(), 42u);
    // The original is untouched.
    EXPECT_EQ(job->progress.load(), 5u);
    EXPECT_TRUE(job->getSignature());
    EXPECT_EQ(job->previousObjectId, "prev");

    std::uint64_t before = TransferJob::now();
    SendJob::ptr rescheduled = job->clone(false);
    // False schedules anew from the copied failure: retryCount 1 and code 1000 give one plain
    // delay of 1800 seconds.
    EXPECT_GE(rescheduled->retryTime.load(), before + 1800ull * 1000000ull);

    RecvJob::ptr recv = jobDownload(10);
    recv->retryTime = 42;
    recv->tempPath = "/tmp/x";
    RecvJob::ptr recvCopy = recv->clone(true);
    EXPECT_EQ(recvCopy->retryTime.load(), 42u);
    // The temporary path of a download is not cleared in the clone, so both jobs name the same
    // file.
    EXPECT_EQ(recvCopy->tempPath, "/tmp/x");
}

TEST(RecvJobRetry, DiskSpaceFailuresWaitForRoom)
{
    TempDir dir;
    const std::uint64_t now = 1000000;
    // 2^62 bytes, more than any disk has free, which makes "no room" certain on whatever machine
    // runs the test.
    const std::int64_t huge = std::int64_t(1) << 62;
    struct Case
    {
        const char *name;
        std::int32_t error;
        std::int64_t size;
        std::uint64_t retryTime;
        bool ready;
        // The default lets most cases leave the file out; those that name one place it in folders
        // that do not exist.
        const char *file = "file.bin";
    } cases[] = {
        {"no space, room now, before its time", 4000, 0, now + 1, true},
        {"no space, still no room", 4000, huge, 0, false},
        {"no space, negative size counts as empty", 4000, -5, now + 1, true},
        {"no space, room now, its folders still to be made", 4000, 1, now + 1, true,
         "new/deeper/file.bin"},
        {"no space, still no room, its folders still to be made", 4000, huge, now, false,
         "new/file.bin"},
        {"not replaced, before its time", 4001, 0, now + 1, false},
        {"not replaced, due and room", 4001, 0, now, true},
        {"not created, due but no room", 4002, huge, now, false},
        {"not created, due, room, its folder still to be made", 4002, 1, now, true,
         "new/file.bin"},
        {"other failure, due", 1003, huge, now, true},
        {"other failure, not due", 1003, 0, now + 1, false},
    };
    for (const Case &c : cases) {
        RecvJob::ptr job = jobDownload(c.size);
        job->localPath = dir.path() + "/" + c.file;
        job->errorCode = c.error;
        job->retryTime = c.retryTime;
        EXPECT_EQ(job->isReadyToRetry(now), c.ready) << c.name;
    }
}

TEST(RecvJobRetry, TheSpaceOfAFolderStillToBeMadeIsAskedOfItsNearestExistingAncestor)
{
    TempDir dir;
    // Only "sub" is made. The folders "new" and "deeper" in the cases below must stay missing for
    // the walk upwards to have something to pass over.
    ASSERT_EQ(0, ::mkdir((dir.path() + "/sub").c_str(), 0755));
    {
        // The block closes the file, so "plain" exists as an ordinary file before the cases run.
        std::ofstream plain(dir.path() + "/plain");
        plain << "x";
    }
    struct Case
    {
        std::string localPath;
        std::string folder;
    } cases[] = {
        {dir.path() + "/file.bin", dir.path()},
        {dir.path() + "/sub/file.bin", dir.path() + "/sub"},
        {dir.path() + "/sub/new/deeper/file.bin", dir.path() + "/sub"},
        // A name that is a file, not a folder, is passed over as well.
        {dir.path() + "/plain/x/file.bin", dir.path()},
        {"/file.bin", "/"},
        {"file.bin", "/"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Sync::downloadSpaceFolder(c.localPath), c.folder) << c.localPath;
}

// The queue sets a cancel request and reads the job's figures from other threads while the
// transfer fiber moves bytes: every such field is safe to share (the thread sanitizer checks).
TEST(TransferJob, FieldsSharedBetweenThreads)
{
    SendJob::ptr job = jobUpload(1 << 20);
    job->encodedSize = 1 << 20;
    job->state = TransferJob::RUNNING;
    std::atomic<bool> stopped(false);
    std::uint64_t reportsSeen = 0;
    std::thread transfer([&] {
        // Moves bytes until the observer's cancel request, which may come late on a loaded
        // machine: bounded by time, not by a count the observer could arrive after.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Reads the clock only when i is a multiple of 1024, so most rounds spend their time on
        // the shared fields. If the deadline passes, the loop ends with stopped still false and
        // the test fails instead of hanging.
        for (int i = 0; (i & 1023) != 0 || std::chrono::steady_clock::now() < giveUp; ++i) {
            job->progress += 4096;
            job->bytesMoved += 4096;
            // Replaces the signature while the observer fetches it. Going through setSignature and
            // getSignature is what keeps the pointer itself from being read half written.
            job->setSignature(someSignature());
            // Tested after both counters have moved, so a round is always whole when the thread
            // leaves. The comparison of progress with bytesMoved at the end rests on this.
            if (job->cancelRequest.load() == TransferJob::CANCEL_TRANSFER_REQUESTED) {
                job->state = TransferJob::ABORTED;
                job->errorCode = 0;
                // Set last, so whoever sees stopped also sees the final state and error code.
                stopped = true;
                return;
            }
        }
    });
    std::thread observer([&] {
        for (int i = 0; i < 2000 && !stopped.load(); ++i) {
            job->getFlags();
            reportsSeen += job->progress.load() > 0 ? 1 : 0;
            (void)job->stateDescription();
            (void)job->getSignature();
            if (i == 100)
                job->cancelRequest = TransferJob::CANCEL_TRANSFER_REQUESTED;
        }
        job->cancelRequest = TransferJob::CANCEL_TRANSFER_REQUESTED;
    });
    // Both threads must be finished before the job is checked. By the time the observer ends it
    // has made the cancel request, so the second join waits no longer than the transfer takes to
    // notice it.
    observer.join();
    transfer.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(job->state.load(), TransferJob::ABORTED);
    EXPECT_EQ(job->progress.load(), job->bytesMoved.load());
    // The bit of an aborted job without an error, as in the StatusBits cases. It needs errorCode
    // to be 0, which the transfer thread sets along with the state.
    EXPECT_NE(job->getFlags() & 0x200000000ull, 0u);
}
