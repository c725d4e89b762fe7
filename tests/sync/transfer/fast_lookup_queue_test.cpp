// The transfer queues' sub-queues: lookups by path, the size views, the counts, the search below a
// prefix and the queued-path collection.
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sync/transfer/fast_lookup_queue.h"
#include "sync/transfer/recv_job.h"
#include "sync/transfer/send_job.h"

using Sync::FastLookupRecvQueue;
using Sync::FastLookupSendQueue;
using Sync::FileQueue;
using Sync::RecvJob;
using Sync::SendJob;
using Sync::TransferCounts;
using Sync::TransferJob;

namespace {

// Builds upload and download jobs, files them in the transfer sub-queues and checks what the
// queues report about them. The helpers create a job from a remote path and a size, and add()
// files it under that same path. A negative size marks an upload as a deletion, which affects
// ordering, counting and path collection. The tests keep their own pointers to the jobs and change
// states and progress directly, since the queue works on the shared job and not on a copy. The
// last test reads the counts while another thread moves the jobs forward.
SendJob::ptr lookupUpload(const std::string &remote, std::int64_t size, bool directory = false)
{
    SendJob::ptr job(new SendJob);
    job->remotePath = remote;
    // Dropping seven characters removes "/sync/1", so "/sync/1/docs/a.txt" becomes
    // "/home/u/Sync/docs/a.txt". This holds only for a one-digit id, and a path shorter than seven
    // characters would make substr() throw.
    job->localPath = "/home/u/Sync" + remote.substr(7);
    job->size = size;
    job->isDirectory = directory;
    return job;
}

RecvJob::ptr lookupDownload(const std::string &remote, std::int64_t size)
{
    RecvJob::ptr job(new RecvJob);
    job->remotePath = remote;
    job->size = size;
    // A container download is counted by its full size; a test that wants a patch changes the
    // method and sets the patch size afterwards.
    job->method = RecvJob::METHOD_CONTAINER;
    return job;
}

// Takes the key from the job itself, so the path a job is filed under and the path it carries
// cannot differ in these tests.
template <class Queue, class JobPtr>
void add(Queue &queue, const JobPtr &job)
{
    queue.insert(job, job->remotePath);
}

// The remote paths of a sub-queue in its size order.
template <class Queue>
std::vector<std::string> sizeOrder(const Queue &queue)
{
    std::vector<std::string> paths;
    queue.forEach([&paths](const typename Queue::JobWeakPtr &weak) {
        auto job = weak.lock();
        // The queue hands out weak pointers. An expired one is listed as "(gone)", so it shows up
        // as a mismatch instead of being dereferenced.
        paths.push_back(job ? job->remotePath : std::string("(gone)"));
        // True asks for the next job; returning false would end the visit early.
        return true;
    });
    return paths;
}

}  // namespace

TEST(SubQueue, LookupsByPath)
{
    FastLookupSendQueue q;
    SendJob::ptr a = lookupUpload("/sync/1/docs/a.txt", 5);
    add(q, a);
    EXPECT_EQ(q.find("/sync/1/docs/a.txt"), a);
    EXPECT_FALSE(q.find("/sync/1/docs/b.txt"));

    // A second job for the same path does not replace the first.
    SendJob::ptr again = lookupUpload("/sync/1/docs/a.txt", 9);
    // The second job has another size and is a different object, so the pointer comparison below
    // can tell which of the two was kept.
    add(q, again);
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(q.find("/sync/1/docs/a.txt"), a);

    // Names that differ only in case are two files here, and two entries.
    SendJob::ptr upper = lookupUpload("/sync/1/Docs/A.txt", 7);
    add(q, upper);
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.find("/sync/1/Docs/A.txt"), upper);
    EXPECT_EQ(q.find("/sync/1/docs/a.txt"), a);

    // NONE, RUNNING and CACHED still have work ahead. RECORDED, FAILED and ABORTED are final, and
    // findUnfinished() must then return nothing even though the job is still in the queue.
    struct Case
    {
        TransferJob::State state;
        bool unfinished;
    } cases[] = {{TransferJob::NONE, true},     {TransferJob::RUNNING, true},
                 {TransferJob::CACHED, true},   {TransferJob::RECORDED, false},
                 {TransferJob::FAILED, false},  {TransferJob::ABORTED, false}};
    for (const Case &c : cases) {
        // The state is changed through the test's own pointer after insertion, so the queue has to
        // read it at each lookup and cannot rely on what it saw on insert.
        a->state = c.state;
        EXPECT_EQ(static_cast<bool>(q.findUnfinished("/sync/1/docs/a.txt")), c.unfinished)
            << c.state;
    }

    q.remove("/sync/1/docs/a.txt");
    // Removing a path that was never queued must do nothing; the size of 1 below is the remaining
    // upper-case entry.
    q.remove("/sync/1/docs/never.txt");
    EXPECT_EQ(q.size(), 1u);
    EXPECT_FALSE(q.find("/sync/1/docs/a.txt"));
    q.clear();
    EXPECT_TRUE(q.empty());
}

TEST(SubQueue, UploadSizeOrder)
{
    FastLookupSendQueue q;
    // Added in the order 10, 0, -1 and expected in reverse, so the result cannot be plain
    // insertion order. A deletion, with size -1, comes before an empty file.
    add(q, lookupUpload("/sync/1/ten.txt", 10));
    add(q, lookupUpload("/sync/1/zero.txt", 0));
    add(q, lookupUpload("/sync/1/gone.txt", -1));
    EXPECT_EQ(sizeOrder(q),
              (std::vector<std::string>{"/sync/1/gone.txt", "/sync/1/zero.txt", "/sync/1/ten.txt"}));

    // Deletions: files first, then directories deepest first.
    FastLookupSendQueue d;
    // The parent goes in first and is expected last: a folder can only be deleted once what lies
    // below it is gone.
    add(d, lookupUpload("/sync/1/x", -1, true));
    add(d, lookupUpload("/sync/1/x/y", -1, true));
    add(d, lookupUpload("/sync/1/x/y/f", -1));
    EXPECT_EQ(sizeOrder(d),
              (std::vector<std::string>{"/sync/1/x/y/f", "/sync/1/x/y", "/sync/1/x"}));

    // Equal sizes keep the path order, case-blind.
    FastLookupSendQueue e;
    // Path order decides only between jobs of equal size, so the two deletions still come before
    // the three files of size 4.
    add(e, lookupUpload("/sync/1/b.txt", 4));
    add(e, lookupUpload("/sync/1/A.txt", 4));
    add(e, lookupUpload("/sync/1/c.txt", 4));
    add(e, lookupUpload("/sync/1/f1", -1));
    add(e, lookupUpload("/sync/1/f2", -1));
    EXPECT_EQ(sizeOrder(e), (std::vector<std::string>{"/sync/1/f1", "/sync/1/f2", "/sync/1/A.txt",
                                                      "/sync/1/b.txt", "/sync/1/c.txt"}));
}

TEST(SubQueue, DownloadSizeOrderAndExpiredJobs)
{
    FastLookupRecvQueue q;
    RecvJob::ptr big = lookupDownload("/sync/1/big", 100);
    add(q, big);
    add(q, lookupDownload("/sync/1/small", 1));
    // A view holds weak pointers in size order and does not keep jobs alive. It is a snapshot that
    // does not follow later changes to the queue.
    FastLookupRecvQueue::SizeView view;
    q.sortBySize(view);
    ASSERT_EQ(view.size(), 2u);
    EXPECT_EQ(view.begin()->lock()->remotePath, "/sync/1/small");

    // A job that left while the view was kept: an expired pointer sorts first.
    q.remove("/sync/1/big");
    // The queue's reference went with remove() and this releases the last one, so the entry in the
    // view is now expired.
    big.reset();
    FastLookupRecvQueue::SizeView stale;
    // In the old view the expired entry still stands where its size of 100 had put it, after
    // "small". Inserting into a new view sorts it again, and the comparison must cope with a job
    // it can no longer read.
    stale.insert(view.begin(), view.end());
    RecvJob::ptr keep = lookupDownload("/sync/1/mid", 50);
    // keep has to stay in scope, because the view alone would let this job expire as well.
    stale.insert(RecvJob::ptr(keep));
    auto it = stale.begin();
    EXPECT_TRUE(it->expired());
    ++it;
    EXPECT_EQ(it->lock()->remotePath, "/sync/1/small");
    ++it;
    EXPECT_EQ(it->lock()->remotePath, "/sync/1/mid");

    // sortBySize starts from an empty view.
    q.sortBySize(stale);
    // Of the three earlier entries only "small" is still in the queue: "big" was removed and "mid"
    // was never added to it.
    EXPECT_EQ(stale.size(), 1u);
}

TEST(SubQueue, VisitorStopsWhenAsked)
{
    FastLookupSendQueue q;
    for (int i = 0; i < 5; ++i)
        add(q, lookupUpload("/sync/1/f" + std::to_string(i), i));
    int calls = 0;
    // The first call returns true because 1 < 2, and the second returns false because 2 < 2 does
    // not hold. The other three of the five jobs must not be visited.
    q.forEach([&calls](const FastLookupSendQueue::JobWeakPtr &) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
}

TEST(SubQueue, UnfinishedBelowAPrefix)
{
    FastLookupSendQueue q;
    SendJob::ptr below = lookupUpload("/sync/1/a/f.txt", 3);
    add(q, below);
    add(q, lookupUpload("/sync/1/ab.txt", 3));  // shares the text, not the folder
    // The job in the folder is finished while ab.txt is not, so a search that compared only the
    // text "/sync/1/a" would wrongly report unfinished work.
    below->state = TransferJob::RECORDED;
    EXPECT_FALSE(q.hasUnfinishedUnder("/sync/1/a/"));
    below->state = TransferJob::RUNNING;
    EXPECT_TRUE(q.hasUnfinishedUnder("/sync/1/a/"));
    EXPECT_FALSE(q.hasUnfinishedUnder("/sync/1/b/"));

    // A folder whose name differs only in case is another folder; its jobs, which sort among
    // those of /a/, neither count for it nor hide the ones behind them.
    FastLookupSendQueue c;
    // Ignoring case, A/b.txt sorts ahead of a/c.txt, so a search for /a/ meets the other folder's
    // job first.
    SendJob::ptr other = lookupUpload("/sync/1/A/b.txt", 3);
    SendJob::ptr mine = lookupUpload("/sync/1/a/c.txt", 3);
    add(c, other);
    add(c, mine);
    mine->state = TransferJob::RECORDED;
    EXPECT_FALSE(c.hasUnfinishedUnder("/sync/1/a/"));
    EXPECT_TRUE(c.hasUnfinishedUnder("/sync/1/A/"));
    // Now the only unfinished job in /a/ lies behind the one from /A/. A search that stopped at
    // the first path outside its folder would miss it.
    mine->state = TransferJob::NONE;
    other->state = TransferJob::RECORDED;
    EXPECT_TRUE(c.hasUnfinishedUnder("/sync/1/a/"));
    EXPECT_FALSE(c.hasUnfinishedUnder("/sync/1/A/"));
}

TEST(SubQueue, Deletions)
{
    FastLookupSendQueue q;
    add(q, lookupUpload("/sync/1/a", 3));
    EXPECT_FALSE(q.hasDeletion());
    // An ordinary upload does not count as a deletion; one job of negative size is enough to
    // change the answer.
    add(q, lookupUpload("/sync/1/b", -1));
    EXPECT_TRUE(q.hasDeletion());
}

TEST(SubQueue, UploadCounts)
{
    struct Case
    {
        const char *name;
        FileQueue::QueueType which;
        std::int64_t size;
        bool directory;
        TransferJob::State state;
        TransferJob::CancelRequest cancel;
        std::int32_t error;
        std::int32_t retries;
        std::uint64_t encoded, progress;
        TransferCounts expect;
    };
    // Fills in the upload figures only, in the order files, deletions, bytes, retry files, retry
    // bytes.
    auto counts = [](std::int64_t files, std::int64_t deletes, std::int64_t bytes,
                     std::int64_t retryFiles, std::int64_t retryBytes) {
        TransferCounts c;
        c.uploadFiles = files;
        c.uploadDeletes = deletes;
        c.uploadBytes = bytes;
        c.uploadRetryFiles = retryFiles;
        c.uploadRetryBytes = retryBytes;
        return c;
    };
    const auto NONE = TransferJob::NONE;
    const auto CN = TransferJob::CANCEL_NONE;
    // Remaining bytes are the encoded size less the progress, 80 - 30 = 50, or the plain size when
    // no encoded size is set, 100 - 30 = 70. A file with nothing left to send is not counted at
    // all. A directory deletion counts as a file but not among the deletions. In the retry queue
    // errors 5000 and 5001 are left out, and 3001 is counted only from the sixth attempt: with 5
    // retries it gives nothing, with 6 it gives one file and 100 bytes.
    const Case cases[] = {
        {"active file deletion", FileQueue::ACTIVE, -1, false, NONE, CN, 0, 0, 0, 0,
         counts(1, 1, 0, 0, 0)},
        {"active directory deletion", FileQueue::ACTIVE, -1, true, TransferJob::RUNNING, CN, 0, 0,
         0, 0, counts(1, 0, 0, 0, 0)},
        {"active directory done", FileQueue::ACTIVE, 0, true, TransferJob::COMPLETE, CN, 0, 0, 0,
         0, counts(0, 0, 0, 0, 0)},
        {"active upload, encoded size", FileQueue::ACTIVE, 100, false, TransferJob::RUNNING, CN, 0,
         0, 80, 30, counts(1, 0, 50, 0, 0)},
        {"active upload, plain size", FileQueue::ACTIVE, 100, false, TransferJob::RUNNING, CN, 0,
         0, 0, 30, counts(1, 0, 70, 0, 0)},
        {"active upload, all sent", FileQueue::ACTIVE, 100, false, TransferJob::RUNNING, CN, 0, 0,
         0, 100, counts(0, 0, 0, 0, 0)},
        {"active upload with a cancel request", FileQueue::ACTIVE, 100, false,
         TransferJob::RUNNING, TransferJob::ABORT_REQUESTED, 0, 0, 0, 0, counts(0, 0, 0, 0, 0)},
        {"active upload failed", FileQueue::ACTIVE, 100, false, TransferJob::FAILED, CN, 1000, 0,
         0, 0, counts(0, 0, 0, 0, 0)},
        {"pending deletion", FileQueue::PENDING, -1, false, NONE, CN, 0, 0, 0, 0,
         counts(1, 1, 0, 0, 0)},
        {"pending upload", FileQueue::PENDING, 100, false, NONE, CN, 0, 0, 60, 0,
         counts(1, 0, 60, 0, 0)},
        {"retry failure", FileQueue::RETRY, 100, false, TransferJob::FAILED, CN, 1000, 1, 0, 0,
         counts(0, 0, 0, 1, 100)},
        {"retry offline", FileQueue::RETRY, 100, false, TransferJob::FAILED, CN, 5000, 1, 0, 0,
         counts(0, 0, 0, 0, 0)},
        {"retry deferred", FileQueue::RETRY, 100, false, TransferJob::FAILED, CN, 5001, 1, 0, 0,
         counts(0, 0, 0, 0, 0)},
        {"retry sharing violation, fifth", FileQueue::RETRY, 100, false, TransferJob::FAILED, CN,
         3001, 5, 0, 0, counts(0, 0, 0, 0, 0)},
        {"retry sharing violation, sixth", FileQueue::RETRY, 100, false, TransferJob::FAILED, CN,
         3001, 6, 0, 0, counts(0, 0, 0, 1, 100)},
    };
    for (const Case &c : cases) {
        // A new queue for each row, so a row's figures come from its one job alone.
        FastLookupSendQueue q;
        SendJob::ptr job = lookupUpload("/sync/1/f", c.size, c.directory);
        job->state = c.state;
        job->cancelRequest = c.cancel;
        job->errorCode = c.error;
        job->retryCount = c.retries;
        job->encodedSize = c.encoded;
        job->progress = c.progress;
        add(q, job);
        TransferCounts got;
        got.downloadFiles = 77;  // never touched by an upload sub-queue
        q.addCounts(got, c.which);
        EXPECT_EQ(got.uploadFiles, c.expect.uploadFiles) << c.name;
        EXPECT_EQ(got.uploadDeletes, c.expect.uploadDeletes) << c.name;
        EXPECT_EQ(got.uploadBytes, c.expect.uploadBytes) << c.name;
        EXPECT_EQ(got.uploadRetryFiles, c.expect.uploadRetryFiles) << c.name;
        EXPECT_EQ(got.uploadRetryBytes, c.expect.uploadRetryBytes) << c.name;
        EXPECT_EQ(got.downloadFiles, 77) << c.name;
    }
}

TEST(SubQueue, DownloadCounts)
{
    FastLookupRecvQueue active;
    RecvJob::ptr whole = lookupDownload("/sync/1/whole", 100);
    // Leaves 100 - 40 = 60 bytes to fetch.
    whole->progress = 40;
    whole->state = TransferJob::RUNNING;
    RecvJob::ptr patch = lookupDownload("/sync/1/patch", 1000);
    patch->method = RecvJob::METHOD_PATCH;
    // A patch is measured by its own size and not by the file's 1000 bytes, which leaves 30 - 10 =
    // 20.
    patch->patchSize = 30;
    patch->progress = 10;
    RecvJob::ptr overrun = lookupDownload("/sync/1/overrun", 10);
    overrun->progress = 20;  // more than the size: counted, no bytes
    RecvJob::ptr done = lookupDownload("/sync/1/done", 10);
    done->state = TransferJob::COMPLETE;
    for (const RecvJob::ptr &j : {whole, patch, overrun, done})
        add(active, j);
    TransferCounts c;
    c.uploadFiles = 5;  // never touched by a download sub-queue
    active.addCounts(c, FileQueue::ACTIVE);
    // Three of the four jobs count: the completed one is left out, while the overrun one still
    // counts as a file. Its missing bytes are taken as 0, so they neither go negative nor wrap
    // round to a huge number.
    EXPECT_EQ(c.downloadFiles, 3);
    EXPECT_EQ(c.downloadBytes, 60 + 20);
    EXPECT_EQ(c.uploadFiles, 5);

    FastLookupRecvQueue pending;
    add(pending, lookupDownload("/sync/1/p1", 7));
    add(pending, lookupDownload("/sync/1/p2", 8));
    // The same counters are passed on, because addCounts() adds to what is there: 3 + 2 = 5 files
    // and 80 + 7 + 8 = 95 bytes.
    pending.addCounts(c, FileQueue::PENDING);
    EXPECT_EQ(c.downloadFiles, 5);
    EXPECT_EQ(c.downloadBytes, 80 + 15);

    FastLookupRecvQueue retry;
    RecvJob::ptr failed = lookupDownload("/sync/1/r", 9);
    failed->state = TransferJob::FAILED;
    add(retry, failed);
    // Retries go into their own pair of figures, so the totals reached above are not affected.
    retry.addCounts(c, FileQueue::RETRY);
    EXPECT_EQ(c.downloadRetryFiles, 1);
    EXPECT_EQ(c.downloadRetryBytes, 9);
}

TEST(SubQueue, QueuedPathsBelowAPrefix)
{
    FastLookupSendQueue q;
    SendJob::ptr f = lookupUpload("/sync/1/docs/a.txt", 3);
    f->mtime = 111;
    SendJob::ptr dir = lookupUpload("/sync/1/docs/sub", 0, true);
    SendJob::ptr gone = lookupUpload("/sync/1/docs/old.txt", -1);
    // Begins with the same text as the folder "docs" but lies beside it, so it must not be
    // collected for that prefix.
    SendJob::ptr other = lookupUpload("/sync/1/docsx/b.txt", 3);
    SendJob::ptr variant = lookupUpload("/sync/1/Docs/c.txt", 3);
    for (const SendJob::ptr &j : {f, dir, gone, other, variant})
        add(q, j);

    // A prefix means the same with and without its final slash. Files are returned under their
    // local path with their modification time, 0 where the test set none, and directories go into
    // the separate set. The deletion appears in no row. "/sync/1/Docs" finds only the variant in
    // capitals, and an empty prefix takes in the whole queue.
    struct Case
    {
        std::string prefix;
        std::map<std::string, std::int64_t, Sync::fs_less> files;
        std::set<std::string, Sync::fs_less> dirs;
    } cases[] = {
        {"/sync/1/docs", {{f->localPath, 111}}, {dir->localPath}},
        {"/sync/1/docs/", {{f->localPath, 111}}, {dir->localPath}},
        {"/sync/1/Docs", {{variant->localPath, 0}}, {}},
        {"/sync/1/none", {}, {}},
        {"",
         {{f->localPath, 111}, {other->localPath, 0}, {variant->localPath, 0}},
         {dir->localPath}},
    };
    for (const Case &c : cases) {
        // collectQueuedPaths() adds to the containers it is given, so each case needs empty ones.
        std::map<std::string, std::int64_t, Sync::fs_less> files;
        std::set<std::string, Sync::fs_less> dirs;
        q.collectQueuedPaths(c.prefix, files, dirs);
        EXPECT_EQ(files, c.files) << c.prefix;
        EXPECT_EQ(dirs, c.dirs) << c.prefix;
    }

    // An entry the caller already has stays.
    std::map<std::string, std::int64_t, Sync::fs_less> files{{f->localPath, 5}};
    std::set<std::string, Sync::fs_less> dirs;
    q.collectQueuedPaths("/sync/1/docs", files, dirs);
    // The queued job has the time 111, so finding 5 shows that the caller's entry was not
    // overwritten.
    EXPECT_EQ(files[f->localPath], 5);
}

// The statistics are read (under the queue's lock) while the transfer fiber, which takes no lock,
// moves bytes and changes states on another thread: every figure read is one the jobs really had.
TEST(SubQueue, CountsWhileJobsRun)
{
    // 1048576 bytes are exactly 256 steps of 4096, so each job ends with its progress equal to its
    // size and never beyond it.
    const std::int64_t kSize = 1 << 20;
    FastLookupSendQueue q;
    std::vector<SendJob::ptr> jobs;
    for (int i = 0; i < 8; ++i) {
        SendJob::ptr j = lookupUpload("/sync/1/f" + std::to_string(i), kSize);
        j->state = TransferJob::RUNNING;
        jobs.push_back(j);
        add(q, j);
    }
    std::atomic<bool> reading(false), done(false);
    std::thread transfer([&] {
        // Starts once the reader reads, so that both really run at the same time (bounded wait).
        for (int i = 0; i < 1000000 && !reading.load(); ++i)
            std::this_thread::yield();
        for (int round = 0; round < 256; ++round)
            for (const SendJob::ptr &j : jobs)
                j->progress += 4096;
        // States change only after the last byte has been added, so the reader can meet jobs that
        // are fully sent but still RUNNING. Those already count as nothing left to do.
        for (const SendJob::ptr &j : jobs) {
            j->state = TransferJob::COMPLETE;
            j->errorCode = 0;
        }
        done = true;
    });
    int reads = 0;
    // Reads at least once even if the transfer finishes first, then goes on until it is done. The
    // limit ends the loop if that never happens.
    for (int i = 0; i < 1000000 && (reads == 0 || !done.load()); ++i) {
        reading = true;
        TransferCounts c;
        q.addCounts(c, FileQueue::ACTIVE);
        ++reads;
        // Only an upper bound can be checked, since jobs drop out of the count one at a time as
        // they finish.
        EXPECT_LE(c.uploadFiles, 8);
        EXPECT_GE(c.uploadBytes, 0);
        EXPECT_LE(c.uploadBytes, 8 * kSize);
        // Sizes and steps are both multiples of 4096, so any mixture of old and new progress
        // values still leaves a multiple. A remainder would mean that a value no job ever had was
        // read.
        EXPECT_EQ(c.uploadBytes % 4096, 0);
    }
    // The final counts are exact only once the thread has ended, and a std::thread must be joined
    // before it is destroyed.
    transfer.join();
    EXPECT_GT(reads, 0);
    TransferCounts after;
    q.addCounts(after, FileQueue::ACTIVE);
    EXPECT_EQ(after.uploadFiles, 0);
    EXPECT_EQ(after.uploadBytes, 0);
}
