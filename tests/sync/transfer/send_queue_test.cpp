// The upload queue with jobs performed by the test: batching (first batch one job, then by bytes,
// smallest first), pipeline depth, the gathering delay, the rules for a newer job of a path that
// is running, pending or waiting for a retry, the retry pass and its quota share, flush, queries,
// an aborted batch, posts that wait until the queue lock is released, and the process-wide
// QUEUE_WORKING count.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/config.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/scheduler.h"
#include "queue_test_util.h"
#include "sync/transfer/quota.h"
#include "sync/transfer/queue_working_notifier.h"
#include "sync/transfer/send_queue.h"
#include "sync/transfer/transfer_job.h"

using Sync::SendJob;
using Sync::SendQueue;
using Sync::TransferJob;
using Sync::Notification;
using namespace queuetest;

namespace {

const std::int64_t kMiB = 1024 * 1024;

class TestSendQueue : public SendQueue
{
public:
    using SendQueue::SendQueue;
    using SendQueue::checkRetries;
};

// An upload that reports itself ready for a retry whatever its schedule, and stays one when
// cloned.
class ReadyJob : public SendJob
{
public:
    ReadyJob() {}
    ReadyJob(const ReadyJob &other) : SendJob(other) {}
    bool isReadyToRetry(std::uint64_t, std::int64_t, bool) override { return true; }
    SendJob::ptr clone(bool keepSchedule) override
    {
        SendJob::ptr job(new ReadyJob(*this));
        job->reset();
        if (!keepSchedule)
            job->scheduleRetry();
        return job;
    }
};

SendJob::ptr readyUpload(const std::string &path, std::int64_t size)
{
    SendJob::ptr job(new ReadyJob);
    job->remotePath = path;
    job->localPath = "/local" + path;
    job->size = size;
    job->mtime = 1;
    return job;
}

class SendQueueTest : public ::testing::Test
{
protected:
    // One performed attempt: the path, and how many attempts had ended when it began.
    struct Attempt
    {
        std::string path;
        int endedBefore;
    };

    SendQueueTest() : io(makeIoManager()), m_delay("zosync.queuedelay", "0") {}

    void SetUp() override
    {
        queue.reset(new TestSendQueue(io, boost::shared_ptr<Ostrel::WorkerPool>(),
                                      boost::shared_ptr<Sync::Snapshot>(),
                                      [this](bool uploads) {
                                          watch.update([&] { batchCompletes += uploads ? 1 : 100; });
                                      }));
        queue->setPerformer([this](SendJob &job, const Sync::PerformSendContext &context) {
            perform(job, context);
        });
        queue->setCallbacks(
            Sync::FileQueue::PreSendCheck(),
            [this](const SendJob::ptr &job) {
                watch.update([&] { completed.push_back(job->remotePath); });
            },
            [this](Sync::QuotaInfo &info) {
                info = quota;
                return haveQuota;
            },
            [this]() { return online.load(); });
    }

    void TearDown() override
    {
        gate.open();
        if (queue)
            onFiber(*io, [this]() { queue->stop(); });
        queue.reset();
    }

    // A fresh queue with nothing counted, for the next case of a table.
    void restart()
    {
        TearDown();
        attempts.clear();
        ended = concurrent = peak = batchCompletes = 0;
        SetUp();
    }

    // What a pipeline-depth case runs under: the depth, and a queue delay long enough that a
    // batch's uploads are all queued before it starts.
    struct DepthSettings
    {
        explicit DepthSettings(const char *value)
            : depth("zosync.sendpipelinedepth", value), delay("zosync.queuedelay", "200000")
        {
        }
        Ostrel::ScopedConfigVarOverride depth, delay;
    };
    // A fresh queue run with that depth, each upload giving the others three turns; the
    // settings hold until the result goes.
    std::unique_ptr<DepthSettings> runWithDepth(const char *depth)
    {
        restart();
        auto settings = std::make_unique<DepthSettings>(depth);
        yields = 3;
        queue->run();
        return settings;
    }

    void perform(SendJob &job, const Sync::PerformSendContext &context)
    {
        watch.update([&] {
            attempts.push_back(Attempt{job.remotePath, ended});
            ++concurrent;
            peak = std::max(peak, concurrent);
        });
        EXPECT_TRUE(context.isCancelled);
        if (onPerform)
            onPerform(job);
        // Gives the batch's other fibers their turn before this one ends, as a transfer would.
        for (int i = 0; i < yields; ++i)
            Ostrel::Scheduler::yield();
        if (job.state.load() < TransferJob::COMPLETE) {
            job.httpStatus = 200;
            job.state = TransferJob::COMPLETE;
        }
        watch.update([&] {
            --concurrent;
            ++ended;
        });
    }

    int attemptsOf(const std::string &path)
    {
        return watch.read([&] {
            return static_cast<int>(std::count_if(attempts.begin(), attempts.end(),
                                                  [&](const Attempt &a) { return a.path == path; }));
        });
    }
    int completionsOf(const std::string &path)
    {
        return watch.read([&] {
            return static_cast<int>(std::count(completed.begin(), completed.end(), path));
        });
    }
    bool waitEnded(int n)
    {
        return watch.waitFor([&] { return ended >= n; });
    }
    std::vector<std::string> pendingPaths()
    {
        std::vector<std::string> paths;
        queue->forEachJob(Sync::FileQueue::PENDING, [&](const boost::weak_ptr<SendJob> &weak) {
            if (SendJob::ptr job = weak.lock())
                paths.push_back(job->remotePath);
            return true;
        });
        return paths;
    }

    boost::shared_ptr<Ostrel::IOManager> io;
    boost::shared_ptr<TestSendQueue> queue;
    Watch watch;
    Gate gate;
    std::vector<Attempt> attempts;
    std::vector<std::string> completed;
    int ended = 0;
    int concurrent = 0;
    int peak = 0;
    int batchCompletes = 0;
    int yields = 1;
    std::function<void(SendJob &)> onPerform;
    Sync::QuotaInfo quota;
    bool haveQuota = false;
    std::atomic<bool> online{true};

private:
    Ostrel::ScopedConfigVarOverride m_delay;
};

TEST_F(SendQueueTest, FirstBatchHoldsOneJobThenBatchesAreLimitedByBytes)
{
    // Twenty uploads of 1 MiB gather during the delay: batches of 1, 10 (the tenth reaches the
    // 10 MiB limit and is included) and the remaining 9.
    Ostrel::ScopedConfigVarOverride delay("zosync.queuedelay", "300000");
    ostreltest::LogCapture log("zosync:file_queue");
    queue->run();
    for (int i = 0; i < 20; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "/f%02d", i);
        queue->enqueue(upload(name, kMiB));
    }
    ASSERT_TRUE(waitEnded(20));
    ASSERT_TRUE(watch.waitFor([&] { return batchCompletes == 1; }));

    std::vector<Attempt> seen = watch.read([&] { return attempts; });
    ASSERT_EQ(seen.size(), 20u);
    // Smallest first, ties by path; attempts of one batch all begin before any of them ends.
    for (int i = 0; i < 20; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "/f%02d", i);
        EXPECT_EQ(seen[i].path, name);
        int expected = i == 0 ? 0 : i <= 10 ? 1 : 11;
        EXPECT_EQ(seen[i].endedBefore, expected) << name;
    }
    EXPECT_TRUE(log.contains("First upload limited to single item"));
    EXPECT_EQ(log.count("Starting send batch 10 items, 10485760 bytes (limited by size)"), 1u)
        << log.all();
    EXPECT_EQ(log.count("Starting send batch 9 items, 9437184 bytes"), 1u);
    EXPECT_EQ(log.count("Starting send batch 9 items, 9437184 bytes (limited"), 0u);
    EXPECT_EQ(watch.read([&] { return completed.size(); }), 20u);
}

TEST_F(SendQueueTest, DeletionsGoFirstThenSmallestFirst)
{
    Ostrel::ScopedConfigVarOverride delay("zosync.queuedelay", "200000");
    queue->run();
    queue->enqueue(upload("/big", 5000));
    queue->enqueue(upload("/small", 10));
    queue->enqueue(deletion("/gone"));
    queue->enqueue(upload("/middle", 300));
    ASSERT_TRUE(waitEnded(4));
    std::vector<Attempt> seen = watch.read([&] { return attempts; });
    std::vector<std::string> order;
    for (const Attempt &a : seen)
        order.push_back(a.path);
    EXPECT_EQ(order, (std::vector<std::string>{"/gone", "/small", "/middle", "/big"}));
}

TEST_F(SendQueueTest, PipelineDepthBoundsTheFibersOfABatch)
{
    struct Case
    {
        const char *depth;
        int expectedPeak;
    };
    // Nine uploads in the batch after the single first one. 0 would start no fiber at all and
    // wait for ever: it runs one at a time.
    const Case cases[] = {{"3", 3}, {"128", 9}, {"0", 1}, {"1", 1}};
    for (const Case &c : cases) {
        const auto settings = runWithDepth(c.depth);
        for (int i = 0; i < 10; ++i)
            queue->enqueue(upload("/p" + std::to_string(i), 100 + i));
        ASSERT_TRUE(waitEnded(10)) << c.depth;
        EXPECT_EQ(watch.read([&] { return peak; }), c.expectedPeak) << c.depth;
    }
}

TEST_F(SendQueueTest, UploadsStartInGroupsAFewGroupsAtATime)
{
    // The uploads of a batch start in groups (at most 50, at most half the pipeline depth), as
    // many groups at once as the depth holds; the next group starts once a whole group has
    // ended, not as each upload ends, so that the checks a group makes before its uploads come
    // together. groupsBefore[i]: how many whole groups had ended before group i could start.
    struct Case
    {
        const char *depth;
        int uploads;
        int group;
        int peak;
    };
    const Case cases[] = {{"128", 150, 50, 100}, {"4", 12, 2, 4}, {"2", 6, 1, 2}};
    for (const Case &c : cases) {
        const auto settings = runWithDepth(c.depth);
        // One more: the first upload goes alone, before the batch.
        for (int i = 0; i <= c.uploads; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "/g%03d", i);
            queue->enqueue(upload(name, 100 + i));
        }
        ASSERT_TRUE(waitEnded(c.uploads + 1)) << c.depth;
        std::vector<Attempt> seen = watch.read([&] { return attempts; });
        ASSERT_EQ(seen.size(), static_cast<size_t>(c.uploads + 1)) << c.depth;
        EXPECT_EQ(watch.read([&] { return peak; }), c.peak) << c.depth;
        const int parallel = c.peak / c.group;
        for (const Attempt &a : seen) {
            // Smallest first: upload i is the i-th of the batch.
            const int i = std::atoi(a.path.c_str() + 2);
            if (i == 0)
                continue;
            const int group = (i - 1) / c.group;
            const int wholeGroupsBefore = group < parallel ? 0 : group - parallel + 1;
            EXPECT_GE(a.endedBefore, 1 + wholeGroupsBefore * c.group) << c.depth << " " << a.path;
            // A group starts as soon as its turn comes, not once more have ended.
            EXPECT_LT(a.endedBefore, 1 + (wholeGroupsBefore + parallel) * c.group)
                << c.depth << " " << a.path;
        }
    }
}

TEST_F(SendQueueTest, NoBatchStartsUntilEnqueuesPauseForTheDelay)
{
    Ostrel::ScopedConfigVarOverride delay("zosync.queuedelay", "300000");
    queue->run();
    std::chrono::steady_clock::time_point lastEnqueue;
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pace of changes
        lastEnqueue = std::chrono::steady_clock::now();
        queue->enqueue(upload("/d" + std::to_string(i), 10 + i));
    }
    std::chrono::steady_clock::time_point firstStart;
    onPerform = [&](SendJob &) {
        watch.update([&] {
            if (firstStart == std::chrono::steady_clock::time_point())
                firstStart = std::chrono::steady_clock::now();
        });
    };
    ASSERT_TRUE(waitEnded(3));
    std::chrono::steady_clock::time_point first = watch.read([&] { return firstStart; });
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(first - lastEnqueue).count(),
              300000);
    // One gathering: the second and third began after only the first had ended.
    std::vector<Attempt> seen = watch.read([&] { return attempts; });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].endedBefore, 1);
    EXPECT_EQ(seen[2].endedBefore, 1);
}

TEST_F(SendQueueTest, ANewerJobOfARunningPathFollowsTheEnqueueRules)
{
    enum Kind { FILE_UPLOAD, DIRECTORY, FILE_DELETION };
    struct Case
    {
        const char *name;
        Kind existingKind;
        TransferJob::State state;
        std::int64_t size;
        std::uint64_t encodedSize;
        std::uint64_t progress;
        Kind newKind;
        bool newIsDeletion;
        std::int64_t newMtime;
        TransferJob::CancelRequest expectedCancel;
        bool expectQueued;
    };
    const TransferJob::CancelRequest N = TransferJob::CANCEL_NONE;
    const TransferJob::CancelRequest A = TransferJob::ABORT_REQUESTED;
    const TransferJob::CancelRequest C = TransferJob::CANCEL_TRANSFER_REQUESTED;
    const Case cases[] = {
        {"running, 1 MiB left", FILE_UPLOAD, TransferJob::RUNNING, 8 * kMiB, 0, 7 * kMiB,
         FILE_UPLOAD, false, 2, A, true},
        {"running, 6 MiB left", FILE_UPLOAD, TransferJob::RUNNING, 8 * kMiB, 0, 2 * kMiB,
         FILE_UPLOAD, false, 2, C, true},
        {"running, encoded size counts", FILE_UPLOAD, TransferJob::RUNNING, kMiB, 8 * kMiB, kMiB,
         FILE_UPLOAD, false, 2, C, true},
        {"scheduled, 1 MiB left", FILE_UPLOAD, TransferJob::SCHEDULED, kMiB, 0, 0, FILE_UPLOAD,
         false, 2, C, true},
        {"same modification time", FILE_UPLOAD, TransferJob::RUNNING, 8 * kMiB, 0, 7 * kMiB,
         FILE_UPLOAD, false, 1, N, false},
        {"directory created twice", DIRECTORY, TransferJob::RUNNING, 0, 0, 0, DIRECTORY, false, 0,
         N, false},
        {"directory deleted while created", DIRECTORY, TransferJob::RUNNING, 0, 0, 0, DIRECTORY,
         true, 0, A, true},
        {"deleted twice", FILE_DELETION, TransferJob::RUNNING, -1, 0, 0, FILE_DELETION, true, 0,
         N, false},
        {"upload while deleted", FILE_DELETION, TransferJob::RUNNING, -1, 0, 0, FILE_UPLOAD,
         false, 2, A, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        attempts.clear();
        ended = concurrent = peak = batchCompletes = 0;
        gate.close();
        SetUp();
        SendJob::ptr existing = c.existingKind == DIRECTORY ? directory("/x")
                                : c.existingKind == FILE_DELETION ? deletion("/x")
                                                                  : upload("/x", c.size, 1);
        bool atGate = false;
        onPerform = [&](SendJob &job) {
            if (job.remotePath == "/x" && &job == existing.get()) {
                job.state = c.state;
                job.encodedSize = c.encodedSize;
                job.progress = c.progress;
                watch.update([&] { atGate = true; });
                gate.pass();
            }
        };
        queue->run();
        queue->enqueue(existing);
        ASSERT_TRUE(watch.waitFor([&] { return atGate; }));
        SendJob::ptr newer = c.newKind == DIRECTORY
                                 ? (c.newIsDeletion ? deletion("/x", true) : directory("/x"))
                             : c.newIsDeletion ? deletion("/x")
                                               : upload("/x", 4 * kMiB, c.newMtime);
        queue->enqueue(newer);
        EXPECT_EQ(existing->cancelRequest.load(), c.expectedCancel);
        std::vector<std::string> pending = pendingPaths();
        EXPECT_EQ(pending.size(), c.expectQueued ? 1u : 0u);
        gate.open();
        if (c.expectQueued) {
            EXPECT_TRUE(waitEnded(2));
        }
    }
}

TEST_F(SendQueueTest, ANewerJobMeetsARetryJob)
{
    Recorder queued(Notification::TRANSFER_QUEUED);
    // Waiting for a retry (no run needed: nothing is sent).
    ASSERT_TRUE(queue->resubmit(upload("/r", 10, 1), false, false));
    ASSERT_TRUE(queue->isRetrying("/r"));
    SendJob::ptr waiting;
    queue->forEachJob(Sync::FileQueue::RETRY, [&](const boost::weak_ptr<SendJob> &weak) {
        waiting = weak.lock();
        return true;
    });
    ASSERT_TRUE(waiting);
    std::uint64_t schedule = waiting->retryTime.load();

    // The same kind: the retry job keeps its place and schedule and takes size and time.
    queue->enqueue(upload("/r", 20, 2));
    EXPECT_TRUE(queue->isRetrying("/r"));
    EXPECT_FALSE(queue->isQueued("/r"));
    EXPECT_EQ(waiting->size.load(), 20);
    EXPECT_EQ(waiting->mtime.load(), 2);
    EXPECT_EQ(waiting->retryTime.load(), schedule);
    EXPECT_EQ(queued.count(Notification::TRANSFER_QUEUED), 0u);

    // Another kind replaces it.
    queue->enqueue(deletion("/r"));
    EXPECT_FALSE(queue->isRetrying("/r"));
    EXPECT_TRUE(queue->isQueued("/r"));
    std::vector<Recorder::Entry> entries = queued.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].code, 2);
    EXPECT_EQ(entries[0].path, "/local/r");
}

TEST_F(SendQueueTest, TransferQueuedCodesByKind)
{
    Recorder queued(Notification::TRANSFER_QUEUED);
    queue->enqueue(upload("/a", 5));
    queue->enqueue(deletion("/b"));
    queue->enqueue(directory("/c"));
    queue->enqueue(deletion("/d", true));
    std::vector<Recorder::Entry> entries = queued.entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].code, 1);
    EXPECT_EQ(entries[1].code, 2);
    EXPECT_EQ(entries[2].code, 3);
    EXPECT_EQ(entries[3].code, 4);
}

TEST_F(SendQueueTest, OfflineJobsWaitOnTheRetrySubQueue)
{
    online = false;
    queue->enqueue(upload("/off", 5));
    EXPECT_TRUE(queue->isRetrying("/off"));
    EXPECT_FALSE(queue->isQueued("/off"));
    EXPECT_TRUE(queue->hasPendingRetries() == false);  // offline jobs do not count
    SendJob::ptr waiting;
    queue->forEachJob(Sync::FileQueue::RETRY, [&](const boost::weak_ptr<SendJob> &weak) {
        waiting = weak.lock();
        return true;
    });
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->errorCode.load(), Sync::TransferErrors::DELAYED_NO_CONNECTION);
    // Back online, the retry pass moves it to the queue.
    online = true;
    queue->checkRetries();
    EXPECT_TRUE(queue->isQueued("/off"));
    EXPECT_FALSE(queue->isRetrying("/off"));
}

TEST_F(SendQueueTest, RetryPassSharesTheFreeQuotaSmallestFirst)
{
    struct Case
    {
        const char *name;
        bool haveQuota;
        std::uint64_t total, used, otherUsed;
        std::vector<std::string> lowQuota;  // paths logged "despite low quota"
    };
    const Case cases[] = {
        {"1000 bytes free", true, 2000, 600, 400, {"/c700"}},
        {"no figures", false, 0, 0, 0, {}},
        {"more used than the quota", true, 1000, 900, 300, {"/a400", "/b500", "/c700"}},
        {"quota not known", true, 0, 0, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        haveQuota = c.haveQuota;
        quota.total = c.total;
        quota.used = c.used;
        quota.otherUsed = c.otherUsed;
        ostreltest::LogCapture log("zosync:file_queue");
        for (const auto &p : std::vector<std::pair<std::string, std::int64_t>>{
                 {"/c700", 700}, {"/a400", 400}, {"/b500", 500}})
            ASSERT_TRUE(queue->resubmit(readyUpload(p.first, p.second), false, false));
        queue->checkRetries();
        for (const char *path : {"/a400", "/b500", "/c700"}) {
            EXPECT_TRUE(queue->isQueued(path)) << path;
            EXPECT_FALSE(queue->isRetrying(path)) << path;
        }
        std::vector<std::string> low;
        for (const auto &line : log.matching("despite low quota"))
            low.push_back(line.text);
        ASSERT_EQ(low.size(), c.lowQuota.size()) << log.all();
        for (std::size_t i = 0; i < low.size(); ++i)
            EXPECT_EQ(low[i], "Scheduling upload retry for " + c.lowQuota[i] +
                                  " despite low quota");
    }
}

TEST_F(SendQueueTest, RetryPassLeavesAPathThatIsQueuedAgain)
{
    ostreltest::LogCapture log("zosync:file_queue");
    SendJob::ptr queued = upload("/q", 10);
    queue->enqueue(queued);
    // Into the retry state beside the queued job (a flush does this).
    ASSERT_TRUE(queue->resubmit(readyUpload("/q", 10), false, true));
    ASSERT_TRUE(queue->isRetrying("/q"));
    queue->checkRetries();
    EXPECT_TRUE(log.contains("Ignoring upload retry on /q - already queued"));
    EXPECT_FALSE(queue->isRetrying("/q"));
    EXPECT_EQ(queue->findJob("/q"), queued);
}

TEST_F(SendQueueTest, ResubmitRules)
{
    SendJob::ptr aborted = upload("/ab", 1);
    aborted->state = TransferJob::ABORTED;
    EXPECT_FALSE(queue->resubmit(aborted, true, false));
    SendJob::ptr asked = upload("/as", 1);
    asked->cancelRequest = TransferJob::ABORT_REQUESTED;
    EXPECT_FALSE(queue->resubmit(asked, false, false));
    EXPECT_FALSE(queue->isRetrying("/ab"));
    EXPECT_FALSE(queue->isRetrying("/as"));

    // A newer job of the path is queued: it wins, the failed one is not put back.
    queue->enqueue(upload("/n", 5, 2));
    SendJob::ptr old = upload("/n", 5, 1);
    old->state = TransferJob::FAILED;
    EXPECT_TRUE(queue->resubmit(old, false, false));
    EXPECT_FALSE(queue->isRetrying("/n"));
    EXPECT_FALSE(old->resubmitted.load());

    // With reset the clone goes through enqueue at once; the original is marked.
    SendJob::ptr failed = upload("/f", 5, 1);
    failed->state = TransferJob::FAILED;
    failed->httpStatus = 500;
    EXPECT_TRUE(queue->resubmit(failed, true, false));
    SendJob::ptr again = queue->findJob("/f");
    ASSERT_TRUE(again);
    EXPECT_NE(again, failed);
    EXPECT_EQ(again->state.load(), TransferJob::NONE);
    EXPECT_EQ(again->httpStatus.load(), 0);
    EXPECT_EQ(again->retryTime.load(), 0u);
    EXPECT_TRUE(failed->resubmitted.load());

    // retryNow moves a retry job back into the queue.
    ASSERT_TRUE(queue->resubmit(upload("/w", 5), false, false));
    EXPECT_TRUE(queue->retryNow("/w"));
    EXPECT_TRUE(queue->isQueued("/w"));
    EXPECT_FALSE(queue->retryNow("/nothing"));
}

TEST_F(SendQueueTest, FlushKeepsForRetryOnceUntilABatchEnds)
{
    queue->enqueue(upload("/one", 5));
    queue->enqueue(upload("/two", 6));
    queue->flush(true);
    EXPECT_TRUE(pendingPaths().empty());
    EXPECT_TRUE(queue->isRetrying("/one"));
    EXPECT_TRUE(queue->isRetrying("/two"));
    queue->forEachJob(Sync::FileQueue::RETRY, [](const boost::weak_ptr<SendJob> &weak) {
        EXPECT_EQ(weak.lock()->state.load(), TransferJob::FAILED);
        return true;
    });
    // The second flush before a batch ends does nothing.
    queue->enqueue(upload("/three", 7));
    queue->flush(true);
    EXPECT_EQ(pendingPaths(), std::vector<std::string>{"/three"});
}

TEST_F(SendQueueTest, FlushWithoutKeepingDropsTheRetries)
{
    ASSERT_TRUE(queue->resubmit(upload("/r1", 5), false, false));
    queue->enqueue(upload("/p1", 5));
    queue->flush(false);
    EXPECT_FALSE(queue->isRetrying("/r1"));
    EXPECT_TRUE(pendingPaths().empty());
    Sync::TransferCounts counts;
    queue->getCounts(counts);
    EXPECT_EQ(counts.uploadFiles, 0);
    EXPECT_EQ(counts.uploadRetryFiles, 0);
}

TEST_F(SendQueueTest, HasPendingRetriesNeverWaitsForTheLock)
{
    ASSERT_TRUE(queue->resubmit(upload("/r", 5), false, false));
    EXPECT_TRUE(queue->hasPendingRetries());
    ostreltest::LogCapture log("zosync:file_queue");
    std::promise<void> locked, release;
    std::future<void> releaseFuture = release.get_future();
    std::thread holder([&]() {
        std::lock_guard<std::recursive_mutex> lock(queue->lock());
        locked.set_value();
        releaseFuture.wait();
    });
    locked.get_future().wait();
    EXPECT_FALSE(queue->hasPendingRetries());
    release.set_value();
    holder.join();
    EXPECT_TRUE(log.contains("Can't get lock for hasPendingRetries"));
    EXPECT_TRUE(queue->hasPendingRetries());
}

TEST_F(SendQueueTest, CancelOfAPathOnlyLooksAtTheActiveSubQueue)
{
    ostreltest::LogCapture log("zosync:file_queue");
    queue->enqueue(upload("/pend", 5));
    EXPECT_FALSE(queue->cancel("/pend"));
    EXPECT_TRUE(log.contains("Asked to cancel job for /pend but it it could not be found"));

    gate.close();
    SendJob::ptr running = upload("/run", 5);
    bool atGate = false;
    onPerform = [&](SendJob &job) {
        if (&job == running.get()) {
            job.state = TransferJob::RUNNING;
            watch.update([&] { atGate = true; });
            gate.pass();
        }
    };
    queue->run();
    queue->enqueue(running);
    ASSERT_TRUE(watch.waitFor([&] { return atGate; }));
    EXPECT_TRUE(queue->cancel("/run"));
    EXPECT_EQ(running->cancelRequest.load(), TransferJob::CANCEL_TRANSFER_REQUESTED);
    EXPECT_TRUE(log.contains("cancelling active upload /run Status: 3"));
    EXPECT_TRUE(queue->isActive("/run"));
    EXPECT_TRUE(queue->isTransferring("/run", false));
    gate.open();
}

TEST_F(SendQueueTest, IsTransferringBelowAFolder)
{
    ASSERT_TRUE(queue->resubmit(upload("/D/a", 5), false, false));
    ASSERT_TRUE(queue->resubmit(upload("/d/b", 5), false, false));
    queue->enqueue(upload("/p/q/r", 5));
    EXPECT_TRUE(queue->isTransferring("/d", true));
    EXPECT_TRUE(queue->isTransferring("/d/", true));
    EXPECT_FALSE(queue->isTransferring("/d", false));
    EXPECT_TRUE(queue->isTransferring("/p", true));
    EXPECT_TRUE(queue->isTransferring("/p/q", true));
    EXPECT_FALSE(queue->isTransferring("/e", true));
    EXPECT_FALSE(queue->isTransferring("/p/q/r/s", true));
    EXPECT_TRUE(queue->hasPendingDeletions() == false);
    queue->enqueue(deletion("/gone"));
    EXPECT_TRUE(queue->hasPendingDeletions());
}

TEST_F(SendQueueTest, AnAbortedBatchNeverRunsACompletedJobAgain)
{
    Ostrel::ScopedConfigVarOverride depth("zosync.sendpipelinedepth", "1");
    Ostrel::ScopedConfigVarOverride delay("zosync.queuedelay", "200000");
    ostreltest::LogCapture log("zosync:file_queue");
    bool thrown = false;
    onPerform = [&](SendJob &job) {
        if (job.remotePath == "/b" && !thrown) {
            thrown = true;
            throw std::runtime_error("the job let an error out");
        }
    };
    queue->run();
    queue->enqueue(upload("/a", 1));
    queue->enqueue(upload("/b", 2));
    queue->enqueue(upload("/c", 3));
    // /a alone (first batch), then /b fails the second batch before /c runs.
    ASSERT_TRUE(watch.waitFor([&] { return attemptsOf("/b") == 1; }));
    // The left-over jobs go again in the batch after the next wake-up.
    queue->enqueue(upload("/d", 4));
    ASSERT_TRUE(watch.waitFor([&] { return completionsOf("/d") == 1; }));
    queue->enqueue(upload("/e", 5));
    ASSERT_TRUE(watch.waitFor([&] { return completionsOf("/e") == 1; }));
    ASSERT_TRUE(watch.waitFor([&] { return completionsOf("/c") == 1; }));
    EXPECT_EQ(attemptsOf("/a"), 1);
    EXPECT_EQ(completionsOf("/a"), 1);
    EXPECT_EQ(attemptsOf("/b"), 2);
    EXPECT_EQ(completionsOf("/b"), 1);
    EXPECT_EQ(attemptsOf("/c"), 1);
    EXPECT_EQ(completionsOf("/c"), 1);
    EXPECT_TRUE(log.contains("Unexpected exception in send thread"));
}

TEST_F(SendQueueTest, PostsWaitUntilTheQueueLockIsReleased)
{
    // A listener that asks the queue from another thread would wait for ever if the post came
    // while the queue lock is held: it gives up after a bound and counts that.
    std::atomic<int> answered{0};
    std::atomic<int> timedOut{0};
    int asking = 0;
    int id = Sync::NotificationCenter::instance().addListener(
        [&](const Notification &, int) {
            auto result = std::make_shared<std::promise<bool>>();
            std::future<bool> asked = result->get_future();
            watch.update([&] { ++asking; });
            std::thread([this, result, &asking]() {
                result->set_value(queue->isQueued("/l"));
                watch.update([&] { --asking; });
            }).detach();
            if (asked.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
                EXPECT_TRUE(asked.get());
                ++answered;
            } else {
                ++timedOut;
            }
        },
        Notification::TRANSFER_QUEUED | Notification::QUEUE_WORKING);
    queue->enqueue(upload("/l", 5));
    // Through resubmit with reset, which takes the lock twice.
    SendJob::ptr failed = upload("/m", 6);
    failed->state = TransferJob::FAILED;
    queue->resubmit(failed, true, false);
    Sync::NotificationCenter::instance().removeListener(id);
    // The askers that gave up finish once the lock is free.
    EXPECT_TRUE(watch.waitFor([&] { return asking == 0; }));
    EXPECT_EQ(timedOut.load(), 0);
    EXPECT_EQ(answered.load(), 3);  // QUEUE_WORKING 1 and two TRANSFER_QUEUED
}

TEST_F(SendQueueTest, CompletionCallbackFailureIsLoggedAndTheBatchGoesOn)
{
    ostreltest::LogCapture log("zosync:file_queue");
    queue->setCallbacks(Sync::FileQueue::PreSendCheck(),
                        [this](const SendJob::ptr &job) {
                            watch.update([&] { completed.push_back(job->remotePath); });
                            throw std::runtime_error("listener broke");
                        },
                        Sync::FileQueue::QuotaCallback(), Sync::FileQueue::OnlineCallback());
    queue->run();
    queue->enqueue(upload("/x1", 1));
    queue->enqueue(upload("/x2", 2));
    ASSERT_TRUE(watch.waitFor([&] { return completed.size() == 2 && batchCompletes >= 1; }));
    EXPECT_GE(log.count("Unexpected exception processing SyncEngine onSendComplete /x"), 2u);
}

TEST_F(SendQueueTest, WithoutAPerformerAJobFailsAndIsReported)
{
    queue->setPerformer(SendQueue::Performer());
    SendJob::ptr job = upload("/np", 1);
    queue->run();
    queue->enqueue(job);
    ASSERT_TRUE(watch.waitFor([&] { return completionsOf("/np") == 1; }));
    EXPECT_EQ(job->state.load(), TransferJob::FAILED);
    EXPECT_EQ(job->errorCode.load(), Sync::TransferErrors::TRANSFER_FAILED);
}

TEST_F(SendQueueTest, ACancelledQueueAcceptsNothing)
{
    queue->run();
    onFiber(*io, [this]() { queue->cancel(); });
    onFiber(*io, [this]() { queue->cancel(); });  // the second returns at once
    queue->enqueue(upload("/late", 1));
    EXPECT_FALSE(queue->isQueued("/late"));
    EXPECT_TRUE(queue->isEmpty());
}

}  // namespace

namespace {

// The payload of transfer notifications, made from a job.
TEST(TransferDetail, MadeFromTheJob)
{
    struct Case
    {
        std::int64_t start, end, expectedMs;
    };
    const Case cases[] = {{0, 0, 0}, {0, 3500000, 0}, {1000000, 3500000, 2500},
                          {3500000, 1000000, 0}, {1000000, 1000000, 0}};
    for (const Case &c : cases) {
        SendJob job;
        job.httpStatus = 503;
        job.serverCode = 7;
        job.retryCount = 4;
        job.bytesMoved = 12345;
        job.startTime = c.start;
        job.endTime = c.end;
        boost::shared_ptr<Sync::TransferDetail> detail = Sync::makeTransferDetail(job);
        EXPECT_EQ(detail->httpStatus, 503);
        EXPECT_EQ(detail->serverCode, 7);
        EXPECT_EQ(detail->failures, 4);
        EXPECT_EQ(detail->transferredBytes, 12345);
        EXPECT_EQ(detail->durationMs, c.expectedMs) << c.start << " " << c.end;
    }
}

}  // namespace

namespace {

// The process-wide count behind QUEUE_WORKING: 1 when the first notifier comes, 0 when the last
// goes, nothing in between; under a queue lock the posts wait until its last release.
TEST(QueueWorkingNotifierTest, FirstAnnouncesWorkAndLastAnnouncesIdle)
{
    Recorder working(Notification::QUEUE_WORKING);
    auto codes = [&] {
        std::vector<std::int32_t> out;
        for (const Recorder::Entry &e : working.entries())
            out.push_back(e.code);
        return out;
    };
    ASSERT_EQ(Sync::QueueWorkingNotifier::count(), 0);
    std::unique_ptr<Sync::QueueWorkingNotifier> first(new Sync::QueueWorkingNotifier);
    std::unique_ptr<Sync::QueueWorkingNotifier> second(new Sync::QueueWorkingNotifier);
    EXPECT_EQ(Sync::QueueWorkingNotifier::count(), 2);
    EXPECT_EQ(codes(), std::vector<std::int32_t>{1});
    first.reset();
    EXPECT_EQ(Sync::QueueWorkingNotifier::count(), 1);
    EXPECT_EQ(codes(), std::vector<std::int32_t>{1});
    second.reset();
    EXPECT_EQ(Sync::QueueWorkingNotifier::count(), 0);
    EXPECT_EQ(codes(), (std::vector<std::int32_t>{1, 0}));

    Sync::AfterQueueLock::enter();
    Sync::AfterQueueLock::enter();
    {
        Sync::QueueWorkingNotifier held;
    }
    EXPECT_EQ(codes(), (std::vector<std::int32_t>{1, 0}));
    Sync::AfterQueueLock::leave();
    EXPECT_TRUE(Sync::AfterQueueLock::held());
    EXPECT_EQ(codes(), (std::vector<std::int32_t>{1, 0}));
    Sync::AfterQueueLock::leave();
    EXPECT_FALSE(Sync::AfterQueueLock::held());
    EXPECT_EQ(codes(), (std::vector<std::int32_t>{1, 0, 1, 0}));
}

}  // namespace
