// The download queue with downloads performed by the test: the free-space check before a batch,
// holds (also ended by an exception), the single first download, pipeline depth, a newer
// download of a running path, resubmission and the retry pass, the queries, and the backlog
// beyond the feed window.
#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvane/vbi/signature.h"
#include "ostrel/config.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/scheduler.h"
#include "peers/command.h"
#include "sync/services/file_metadata.h"
#include "sync/transfer/recv_queue.h"
#include "sync/transfer/transfer_job.h"
#include "queue_test_util.h"

using Sync::Notification;
using Sync::RecvJob;
using Sync::RecvQueue;
using Sync::TransferJob;
using namespace queuetest;

namespace {

const std::int64_t MiB = 1024 * 1024;

class TestRecvQueue : public RecvQueue
{
public:
    using RecvQueue::RecvQueue;
    using RecvQueue::checkRetries;
};

// Local paths below a real folder (the free-space check asks its volume); a small size fits.
std::string g_localRoot = "/tmp";

RecvJob::ptr queuedDownload(const std::string &path, std::int64_t size,
                      const std::string &localRoot = g_localRoot)
{
    RecvJob::ptr job(new RecvJob);
    job->remotePath = path;
    job->localPath = localRoot + path;
    job->size = size;
    return job;
}

class RecvQueueTest : public ::testing::Test
{
protected:
    struct Attempt
    {
        std::string path;
        int endedBefore;
        TransferJob::State state;
        std::int32_t errorCode;
    };

    RecvQueueTest() : io(makeIoManager()) { g_localRoot = cache.path(); }

    void SetUp() override
    {
        queue.reset(new TestRecvQueue(io, boost::shared_ptr<Sync::Snapshot>(),
                                      [this](bool uploads) {
                                          watch.update([&] { batchCompletes += uploads ? 100 : 1; });
                                      },
                                      cache.path()));
        queue->setPerformer([this](RecvJob &job, const Sync::PerformRecvContext &context) {
            return perform(job, context);
        });
        queue->setRecvCompleteCallback([this](const RecvJob::ptr &job) {
            watch.update([&] { completed.push_back(job->remotePath); });
        });
    }

    void TearDown() override
    {
        gate.open();
        if (queue)
            onFiber(*io, [this]() { queue->stop(); });
        queue.reset();
    }

    void restart()
    {
        TearDown();
        attempts.clear();
        completed.clear();
        ended = concurrent = peak = batchCompletes = 0;
        gate.close();
        SetUp();
    }

    int perform(RecvJob &job, const Sync::PerformRecvContext &context)
    {
        watch.update([&] {
            attempts.push_back(
                Attempt{job.remotePath, ended, job.state.load(), job.errorCode.load()});
            ++concurrent;
            peak = std::max(peak, concurrent);
        });
        EXPECT_EQ(context.downloadCachePath, cache.path());
        if (onPerform)
            onPerform(job);
        for (int i = 0; i < 2; ++i)
            Ostrel::Scheduler::yield();
        // A download marked as not fitting fails at once; the others complete.
        if (job.state.load() != TransferJob::FAILED)
            job.state = TransferJob::COMPLETE;
        watch.update([&] {
            --concurrent;
            ++ended;
        });
        if (context.onRecvComplete)
            context.onRecvComplete(job.shared_from_this());
        return 0;
    }

    bool waitEnded(int n) { return watch.waitFor([&] { return ended >= n; }); }

    // A download of "/x" (stime 42) that a fresh queue runs and holds at the gate in the given
    // state and progress, as a transfer under way; empty when it did not get there.
    RecvJob::ptr runningAtGate(std::int64_t size, TransferJob::State state,
                               std::uint64_t progress)
    {
        restart();
        RecvJob::ptr job = queuedDownload("/x", size);
        job->stime = 42;
        auto atGate = std::make_shared<bool>(false);
        RecvJob *held = job.get();
        onPerform = [this, held, state, progress, atGate](RecvJob &running) {
            if (&running == held) {
                running.state = state;
                running.progress = progress;
                watch.update([&] { *atGate = true; });
                gate.pass();
            }
        };
        queue->run();
        queue->enqueue(job);
        if (!watch.waitFor([&] { return *atGate; }))
            return RecvJob::ptr();
        return job;
    }

    kivotest::TempDir cache;
    boost::shared_ptr<Ostrel::IOManager> io;
    boost::shared_ptr<TestRecvQueue> queue;
    Watch watch;
    Gate gate;
    std::vector<Attempt> attempts;
    std::vector<std::string> completed;
    int ended = 0;
    int concurrent = 0;
    int peak = 0;
    int batchCompletes = 0;
    std::function<void(RecvJob &)> onPerform;
};

TEST_F(RecvQueueTest, DownloadsThatDoNotFitFailWithoutTransferring)
{
    kivotest::TempDir folder;
    std::uint64_t free = Sync::LocalDrive::instance().freeSpace(folder.path());
    ASSERT_GT(free, 1000u);
    std::int64_t f = static_cast<std::int64_t>(free);
    Recorder disk(Notification::DISK_SPACE_ERROR);
    // Held, so that all three are looked at in one batch.
    queue->run();
    {
        Sync::RecvHold hold(*queue);
        RecvJob::ptr small = queuedDownload("/s", f / 10, folder.path());
        small->errorCode = Sync::TransferErrors::NO_LOCAL_SPACE;  // failed before, fits now
        queue->enqueue(small);
        queue->enqueue(queuedDownload("/m", f * 3 / 10, folder.path()));
        queue->enqueue(queuedDownload("/l", f * 8 / 10, folder.path()));
    }
    ASSERT_TRUE(waitEnded(3));
    ASSERT_TRUE(watch.waitFor([&] { return batchCompletes == 1; }));
    std::vector<Attempt> seen = watch.read([&] { return attempts; });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, "/s");
    EXPECT_EQ(seen[0].errorCode, 0);
    EXPECT_EQ(seen[1].path, "/m");
    EXPECT_EQ(seen[1].errorCode, 0);
    EXPECT_EQ(seen[2].path, "/l");
    EXPECT_EQ(seen[2].state, TransferJob::FAILED);
    EXPECT_EQ(seen[2].errorCode, Sync::TransferErrors::NO_LOCAL_SPACE);
    EXPECT_TRUE(disk.watch.waitFor([&] { return disk.count(Notification::DISK_SPACE_ERROR) >= 1; }));
    EXPECT_EQ(disk.count(Notification::DISK_SPACE_ERROR), 1u);
    EXPECT_EQ(watch.read([&] { return completed.size(); }), 3u);
}

TEST_F(RecvQueueTest, DownloadsIntoFoldersStillToBeMadeAreCheckedAgainstTheVolumeAbove)
{
    // New folders of the server's: the downloads create them, so only an ancestor exists yet.
    kivotest::TempDir folder;
    std::uint64_t free = Sync::LocalDrive::instance().freeSpace(folder.path());
    ASSERT_GT(free, 1000u);
    std::int64_t f = static_cast<std::int64_t>(free);
    Recorder disk(Notification::DISK_SPACE_ERROR);
    queue->run();
    {
        Sync::RecvHold hold(*queue);
        queue->enqueue(queuedDownload("/a", 10, folder.path() + "/new/deeper"));
        queue->enqueue(queuedDownload("/b", f * 2, folder.path() + "/new/deeper"));
    }
    ASSERT_TRUE(waitEnded(2));
    ASSERT_TRUE(watch.waitFor([&] { return batchCompletes == 1; }));
    std::vector<Attempt> seen = watch.read([&] { return attempts; });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/a");
    EXPECT_EQ(seen[0].errorCode, 0);
    EXPECT_NE(seen[0].state, TransferJob::FAILED);
    // What does not fit the volume still fails as such.
    EXPECT_EQ(seen[1].path, "/b");
    EXPECT_EQ(seen[1].errorCode, Sync::TransferErrors::NO_LOCAL_SPACE);
    EXPECT_TRUE(disk.watch.waitFor([&] { return disk.count(Notification::DISK_SPACE_ERROR) >= 1; }));
    EXPECT_EQ(disk.count(Notification::DISK_SPACE_ERROR), 1u);
}

TEST_F(RecvQueueTest, DownloadsWaitWhileHeldAndStartWhenTheLastHoldEnds)
{
    queue->run();
    queue->beginHold();
    queue->beginHold();
    queue->enqueue(queuedDownload("/h1", 10));
    queue->enqueue(queuedDownload("/h2", 20));
    queue->endHold();
    // One holder is left: nothing may start (a bounded look for what must not happen).
    EXPECT_FALSE(watch.waitFor([&] { return !attempts.empty(); }, 300));
    Sync::TransferCounts counts;
    queue->getCounts(counts);
    EXPECT_EQ(counts.downloadFiles, 2);
    EXPECT_EQ(counts.downloadBytes, 30);
    queue->endHold();
    EXPECT_TRUE(waitEnded(2));
}

TEST_F(RecvQueueTest, AHoldEndsWhenItsScopeIsLeftByAnException)
{
    queue->run();
    try {
        Sync::RecvHold hold(*queue);
        queue->enqueue(queuedDownload("/e", 10));
        throw std::runtime_error("a listing failed");
    } catch (const std::runtime_error &) {
    }
    EXPECT_TRUE(waitEnded(1));
    // And an end without a beginning does not leave the count below zero.
    ostreltest::LogCapture log("zosync:file_queue");
    queue->endHold();
    EXPECT_TRUE(log.contains("endHold without beginHold"));
    queue->enqueue(queuedDownload("/after", 10));
    EXPECT_TRUE(waitEnded(2));
}

TEST_F(RecvQueueTest, TheFirstDownloadRunsAloneTheRestTogether)
{
    struct Case
    {
        const char *depth;
        int expectedPeak;
    };
    const Case cases[] = {{"64", 49}, {"4", 4}, {"-5", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.depth);
        restart();
        Ostrel::ScopedConfigVarOverride depth("zosync.recvpipelinedepth", c.depth);
        queue->run();
        {
            Sync::RecvHold hold(*queue);
            for (int i = 0; i < 50; ++i)
                queue->enqueue(queuedDownload("/r" + std::to_string(100 + i), 1000 + i));
        }
        ASSERT_TRUE(waitEnded(50));
        std::vector<Attempt> seen = watch.read([&] { return attempts; });
        EXPECT_EQ(seen[0].path, "/r100");
        EXPECT_EQ(seen[0].endedBefore, 0);
        EXPECT_EQ(seen[1].endedBefore, 1);
        EXPECT_EQ(watch.read([&] { return peak; }), c.expectedPeak);
        EXPECT_TRUE(watch.waitFor([&] { return batchCompletes == 1; }));
    }
}

TEST_F(RecvQueueTest, ANewerDownloadOfARunningPath)
{
    struct Case
    {
        const char *name;
        TransferJob::State state;
        std::int64_t size;
        std::uint64_t progress;
        TransferJob::CancelRequest expected;
        const char *line;
    };
    const Case cases[] = {
        {"1 MiB left", TransferJob::RUNNING, 8 * MiB, 7 * MiB, TransferJob::ABORT_REQUESTED,
         "Signal that download of /x(stime 42) should be ignored"},
        {"10 MiB left", TransferJob::RUNNING, 20 * MiB, 10 * MiB,
         TransferJob::CANCEL_TRANSFER_REQUESTED, "Cancelling previously queued download of /x"},
        {"not yet running", TransferJob::SCHEDULED, MiB, 0,
         TransferJob::CANCEL_TRANSFER_REQUESTED, "Cancelling previously queued download of /x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ostreltest::LogCapture log("zosync:file_queue");
        RecvJob::ptr old = runningAtGate(c.size, c.state, c.progress);
        ASSERT_TRUE(old);
        RecvJob::ptr newer = queuedDownload("/x", c.size);
        queue->enqueue(newer);
        EXPECT_EQ(old->cancelRequest.load(), c.expected);
        EXPECT_TRUE(log.contains(c.line)) << log.all();
        EXPECT_EQ(queue->findJob("/x"), old);  // the running one, while it is not finished
        gate.open();
        EXPECT_TRUE(waitEnded(2));
    }
}

// A version placed by other means (an empty file, content found on this machine) supersedes
// the running download of an older one however little of it is left: it would only be thrown
// away. A download of the same or a newer version goes on.
TEST_F(RecvQueueTest, APlacedNewerVersionStopsARunningOlderDownload)
{
    struct Case
    {
        const char *name;
        TransferJob::State state;
        std::int64_t size;
        std::uint64_t progress;
        std::int64_t placed;  // the stime of the version placed
        TransferJob::CancelRequest expected;
    };
    const Case cases[] = {
        {"1 MiB left", TransferJob::RUNNING, 8 * MiB, 7 * MiB, 43,
         TransferJob::CANCEL_TRANSFER_REQUESTED},
        {"10 MiB left", TransferJob::RUNNING, 20 * MiB, 10 * MiB, 43,
         TransferJob::CANCEL_TRANSFER_REQUESTED},
        {"not yet running", TransferJob::SCHEDULED, MiB, 0, 43,
         TransferJob::CANCEL_TRANSFER_REQUESTED},
        {"the same version", TransferJob::RUNNING, 8 * MiB, 7 * MiB, 42, TransferJob::CANCEL_NONE},
        {"an older version", TransferJob::RUNNING, 8 * MiB, 7 * MiB, 41, TransferJob::CANCEL_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ostreltest::LogCapture log("zosync:file_queue");
        RecvJob::ptr old = runningAtGate(c.size, c.state, c.progress);
        ASSERT_TRUE(old);
        queue->cancelOlder("/x", c.placed);
        EXPECT_EQ(old->cancelRequest.load(), c.expected);
        const std::string line = "Cancelling download of /x (stime 42): version " +
                                 std::to_string(c.placed) + " is in place";
        EXPECT_EQ(log.contains(line), c.expected != TransferJob::CANCEL_NONE) << log.all();
        gate.open();
        EXPECT_TRUE(waitEnded(1));
    }
}

TEST_F(RecvQueueTest, ANewerDownloadReplacesPendingAndRetryEntries)
{
    RecvJob::ptr first = queuedDownload("/p", 10);
    queue->enqueue(first);
    RecvJob::ptr second = queuedDownload("/p", 11);
    queue->enqueue(second);
    EXPECT_EQ(queue->findJob("/p"), second);
    ASSERT_TRUE(queue->resubmit(queuedDownload("/q", 5), false));
    EXPECT_TRUE(queue->isRetrying("/q"));
    queue->enqueue(queuedDownload("/q", 6));
    EXPECT_FALSE(queue->isRetrying("/q"));
    EXPECT_TRUE(queue->isQueued("/q"));
    queue->cancel("/q");
    EXPECT_FALSE(queue->isQueued("/q"));
}

TEST_F(RecvQueueTest, ResubmitWithAndWithoutReset)
{
    Recorder queued(Notification::TRANSFER_QUEUED);
    RecvJob::ptr failed = queuedDownload("/f", 10);
    failed->state = TransferJob::FAILED;
    failed->retryCount = 2;
    ASSERT_TRUE(queue->resubmit(failed, false));
    EXPECT_TRUE(failed->resubmitted.load());
    RecvJob::ptr waiting;
    queue->forEachJob(Sync::FileQueue::RETRY, [&](const boost::weak_ptr<RecvJob> &weak) {
        waiting = weak.lock();
        return true;
    });
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->retryCount.load(), 3);
    EXPECT_EQ(queued.count(Notification::TRANSFER_QUEUED), 0u);
    // isIdle looks at the retry sub-queue too.
    EXPECT_FALSE(queue->isIdle());
    EXPECT_TRUE(queue->hasPendingRetries());

    EXPECT_TRUE(queue->retryNow("/f"));
    EXPECT_FALSE(queue->isRetrying("/f"));
    EXPECT_TRUE(queue->isQueued("/f"));
    std::vector<Recorder::Entry> entries = queued.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].code, 5);
    EXPECT_EQ(entries[0].path, cache.path() + "/f");

    RecvJob::ptr aborted = queuedDownload("/a", 1);
    aborted->state = TransferJob::ABORTED;
    EXPECT_FALSE(queue->resubmit(aborted, true));
    RecvJob::ptr ignored = queuedDownload("/i", 1);
    ignored->cancelRequest = TransferJob::ABORT_REQUESTED;
    EXPECT_FALSE(queue->resubmit(ignored, false));
    // A newer download of the path is queued: the old one is not put back.
    RecvJob::ptr stale = queuedDownload("/f", 10);
    EXPECT_TRUE(queue->resubmit(stale, false));
    EXPECT_FALSE(stale->resubmitted.load());
    EXPECT_FALSE(queue->isRetrying("/f"));
}

TEST_F(RecvQueueTest, RetryPassMovesReadyDownloadsAndStartsThem)
{
    Ostrel::ScopedConfigVarOverride delay("zosync.transferretrydelay", "0");
    Ostrel::ScopedConfigVarOverride ise("zosync.iseretrydelay", "100000");
    RecvJob::ptr due = queuedDownload("/due", 10);
    due->httpStatus = 404;
    RecvJob::ptr later = queuedDownload("/later", 10);
    later->httpStatus = 503;  // waits for the long delay
    ASSERT_TRUE(queue->resubmit(due, false));
    ASSERT_TRUE(queue->resubmit(later, false));
    queue->run();
    queue->checkRetries();
    EXPECT_FALSE(queue->isRetrying("/due"));
    EXPECT_TRUE(queue->isRetrying("/later"));
    EXPECT_TRUE(waitEnded(1));
    std::vector<Attempt> seen = watch.read([&] { return attempts; });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/due");
    EXPECT_EQ(seen[0].state, TransferJob::NONE);
}

TEST_F(RecvQueueTest, IsTransferringBelowAFolderCountsRetryJobs)
{
    ASSERT_TRUE(queue->resubmit(queuedDownload("/D/a", 5), false));
    ASSERT_TRUE(queue->resubmit(queuedDownload("/d/b", 5), false));
    EXPECT_TRUE(queue->isTransferring("/d", true));
    EXPECT_TRUE(queue->isTransferring("/D", true));
    EXPECT_FALSE(queue->isTransferring("/d", false));
    EXPECT_FALSE(queue->isTransferring("/e", true));
    queue->enqueue(queuedDownload("/x/y/z", 5));
    EXPECT_TRUE(queue->isTransferring("/x/y", true));
    EXPECT_TRUE(queue->isTransferring("/x/y/z", false));
    EXPECT_FALSE(queue->isTransferring("/x/yz", true));
}

// More downloads than the window: beyond it they wait packed, count and answer as queued, and
// come in a window at a time; every one is performed once, smallest first within its window, with
// never more than two windows of jobs alive, and the batch-complete callback comes once, after
// the last.
TEST_F(RecvQueueTest, DownloadsBeyondTheWindowWaitPackedAndComeAWindowAtATime)
{
    const std::size_t window = 8;
    const int n = 45;
    queue->setFeedWindow(window);
    const std::int64_t liveBefore = RecvJob::liveCount();
    std::int64_t livePeak = 0;
    onPerform = [&](RecvJob &) {
        watch.update([&] { livePeak = std::max(livePeak, RecvJob::liveCount() - liveBefore); });
    };
    queue->run();
    std::int64_t bytes = 0;
    {
        Sync::RecvHold hold(*queue);
        // Sizes fall with the names, so that each window's smallest-first order is not theirs.
        for (int i = 0; i < n; ++i) {
            RecvJob::ptr job = queuedDownload("/w/f" + std::to_string(100 + i), 1000 - i);
            job->stime = 10;
            job->metadata["zosync.hosts"] = "pc";
            bytes += job->size.load();
            queue->enqueue(job);
        }
        EXPECT_EQ(queue->backlogSize(), n - window);
        EXPECT_LE(RecvJob::liveCount() - liveBefore, std::int64_t(window));
        Sync::TransferCounts counts;
        queue->getCounts(counts);
        EXPECT_EQ(counts.downloadFiles, n);
        EXPECT_EQ(counts.downloadBytes, bytes);
        EXPECT_FALSE(queue->isIdle());

        // A download in the backlog is queued like any other.
        EXPECT_TRUE(queue->isQueued("/w/f140"));
        EXPECT_TRUE(queue->isTransferring("/w/f140", false));
        EXPECT_TRUE(queue->isTransferring("/w", true));
        EXPECT_FALSE(queue->isTransferring("/x", true));
        RecvJob::ptr found = queue->findJob("/w/f140");
        ASSERT_TRUE(found);
        EXPECT_EQ(found->localPath, g_localRoot + "/w/f140");
        EXPECT_EQ(found->size.load(), 1000 - 40);
        EXPECT_EQ(found->getHosts(), "pc");
        int visited = 0;
        queue->forEachJob(Sync::FileQueue::PENDING, [&](const boost::weak_ptr<RecvJob> &) {
            return ++visited < 20;
        });
        EXPECT_EQ(visited, 20);

        // Cancelled, superseded by a newer version, or by an older one's placement.
        queue->cancel("/w/f141");
        EXPECT_FALSE(queue->isQueued("/w/f141"));
        queue->cancelOlder("/w/f142", 11);
        EXPECT_FALSE(queue->isQueued("/w/f142"));
        queue->cancelOlder("/w/f143", 10);
        EXPECT_TRUE(queue->isQueued("/w/f143"));
        RecvJob::ptr newer = queuedDownload("/w/f144", 5);
        newer->stime = 20;
        queue->enqueue(newer);
        EXPECT_EQ(queue->findJob("/w/f144")->stime.load(), 20);
        queue->getCounts(counts);
        EXPECT_EQ(counts.downloadFiles, n - 2);
        EXPECT_EQ(counts.downloadBytes, bytes - (1000 - 41) - (1000 - 42) - (1000 - 44) + 5);
        EXPECT_FALSE(watch.waitFor([&] { return !attempts.empty(); }, 200));
    }
    ASSERT_TRUE(waitEnded(n - 2));
    EXPECT_TRUE(watch.waitFor([&] { return batchCompletes == 1; }));
    EXPECT_FALSE(watch.waitFor([&] { return batchCompletes > 1; }, 200));
    // The queue settles its books just after the last job's end is heard.
    EXPECT_TRUE(watch.poll([&] { return queue->isIdle(); }));
    EXPECT_EQ(queue->backlogSize(), 0u);

    std::vector<Attempt> seen = watch.read([&] { return attempts; });
    auto sizeOf = [](const std::string &path) {
        return path == "/w/f144" ? 5 : 1000 - (std::stoi(path.substr(4)) - 100);
    };
    std::vector<std::string> paths;
    for (const Attempt &a : seen)
        paths.push_back(a.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_TRUE(std::adjacent_find(paths.begin(), paths.end()) == paths.end());
    EXPECT_EQ(paths.size(), std::size_t(n - 2));
    EXPECT_FALSE(std::binary_search(paths.begin(), paths.end(), "/w/f141"));
    EXPECT_FALSE(std::binary_search(paths.begin(), paths.end(), "/w/f142"));
    // The first download ran alone; after it each batch is at most one window, smallest first.
    EXPECT_EQ(seen[1].endedBefore, 1);
    std::size_t i = 1;
    while (i < seen.size()) {
        std::size_t j = i;
        while (j < seen.size() && seen[j].endedBefore == seen[i].endedBefore)
            ++j;
        EXPECT_LE(j - i, window);
        for (std::size_t k = i + 1; k < j; ++k)
            EXPECT_LE(sizeOf(seen[k - 1].path), sizeOf(seen[k].path)) << seen[k].path;
        i = j;
    }
    EXPECT_LE(watch.read([&] { return livePeak; }), std::int64_t(2 * window + 1));
}

// A download that cannot be packed (its content already found here, with a signature) waits in
// the backlog as itself, and what it carries reaches its performance unchanged.
TEST_F(RecvQueueTest, DownloadsThatCannotBePackedWaitAsThemselves)
{
    queue->setFeedWindow(2);
    std::vector<RecvJob::ptr> kept;
    std::vector<bool> carried;
    onPerform = [&](RecvJob &job) {
        watch.update([&] { carried.push_back(job.getSignature() && job.baseSha1 == "base"); });
    };
    queue->run();
    {
        Sync::RecvHold hold(*queue);
        for (int i = 0; i < 6; ++i) {
            RecvJob::ptr job = queuedDownload("/k/f" + std::to_string(i), 10 + i);
            job->baseSha1 = "base";
            job->setSignature(TransferJob::SignaturePtr(new Kelvane::VBI::Signature));
            kept.push_back(job);
            queue->enqueue(job);
        }
        EXPECT_EQ(queue->backlogSize(), 4u);
        // The job itself, not a copy.
        EXPECT_EQ(queue->findJob("/k/f5").get(), kept[5].get());
    }
    ASSERT_TRUE(waitEnded(6));
    EXPECT_EQ(watch.read([&] { return carried; }), std::vector<bool>(6, true));
    EXPECT_TRUE(watch.poll([&] { return queue->isIdle(); }));
}

TEST_F(RecvQueueTest, ACancelledQueueAcceptsNothing)
{
    queue->run();
    onFiber(*io, [this]() { queue->cancel(); });
    queue->enqueue(queuedDownload("/late", 1));
    EXPECT_FALSE(queue->isQueued("/late"));
    EXPECT_TRUE(queue->isIdle());
}

}  // namespace
