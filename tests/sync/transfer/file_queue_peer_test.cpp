// The file queue with the real jobs and storage clients against the TLS stand-in: uploads and
// downloads of many small files through both queues with the connections the settings allow
// (counted at the stand-in), the bandwidth cap in both directions and a change of it while a
// transfer runs, an upload failed by a 503 coming back after its retry delay, an upload cut in
// the middle retried by the storage client, the file queue's own operations, and QUEUE_WORKING
// across both queues.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "job_peer_util.h"
#include "ostrel/json.h"
#include "queue_test_util.h"
#include "sync/services/vandril_connector.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/queue_working_notifier.h"
#include "sync/transfer/recv_queue.h"
#include "sync/transfer/send_queue.h"

namespace {

using jobtest::randomBytes;
using jobtest::readFile;
using jobtest::writeFile;
using queuetest::Watch;
using Sync::RecvJob;
using Sync::SendJob;
using Sync::TransferJob;
using Clock = std::chrono::steady_clock;

#if defined(KIVO_TSAN)
// Each answer is held long enough for every allowed connection to be busy at once. Under the race
// detector the client's own work between two requests of a file can outlast a short hold, and the
// downloads then never all overlap: hold each answer longer there.
constexpr const char *kSlowAnswers = R"({"kind": "slow", "delay": 0.3, "count": 100000})";
#else
constexpr const char *kSlowAnswers = R"({"kind": "slow", "delay": 0.05, "count": 100000})";
#endif

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class QueueSide : public jobtest::JobSide
{
public:
    QueueSide() : JobSide({"zosync:file_queue", "zosync:transfer_job"})
    {
        setting("kivo.vandrilhost", m_standIn->uri(true));
        setting("zosync.minvandrilver", "2.0.0");
        setting("zosync.retrydelay", "1000");
        setting("zosync.maxretrydelay", "1000");
        setting("zosync.queuedelay", "100000");
        credentialsRecord.tokenKey = "tok";
        manager = connectionManager();
        connector = boost::make_shared<Sync::VandrilConnector>(manager, &credentialsRecord, context);
        ::mkdir(cache().c_str(), 0700);
    }
    ~QueueSide()
    {
        stopQueue();
        Sync::VandrilConnector::resetHostUpdated();
    }

    // Builds and runs the file queue (the settings read at construction are set before).
    void start()
    {
        boost::shared_ptr<Ostrel::TimerManager> timers(&m_io, [](Ostrel::TimerManager *) {});
        queue.reset(new Sync::FileQueue(timers, pool, snapshot,
                                        [this](bool uploads) {
                                            watch.update([&] { ++(uploads ? sendBatches : recvBatches); });
                                        },
                                        connector, cache()));
        queue->setSendCallbacks(
            Sync::FileQueue::PreSendCheck(),
            [this](const SendJob::ptr &job) {
                if (onSent)
                    onSent(job);
                watch.update([&] { sent.push_back(job); });
            },
            Sync::FileQueue::QuotaCallback(), [] { return true; });
        queue->setRecvCompleteCallback([this](const RecvJob::ptr &job) {
            // What the remote synchroniser does: decode and check, then place.
            bool placed = job->state.load() == TransferJob::COMPLETE &&
                          job->complete([] { return false; }, credentialsRecord, cache(), "") &&
                          job->moveIntoPlace(false, false);
            watch.update([&] {
                received.push_back(job);
                placedCount += placed;
            });
        });
        queue->run();
    }
    void stopQueue()
    {
        if (queue)
            run([this] { queue->stop(); });
        queue.reset();
    }

    SendJob::ptr upload(const std::string &name, const std::string &content)
    {
        writeFile(local(name), content);
        return fileJob(name, "/q/" + name);
    }

    int peak()
    {
        Ostrel::JSON::Value v = controlJson("GET", "concurrency");
        return static_cast<int>(boost::get<long long>(v["peak"]));
    }

    Sync::ConnectionManager::ptr manager;
    Sync::VandrilConnector::ptr connector;
    Sync::FileQueue::ptr queue;
    Watch watch;
    std::vector<SendJob::ptr> sent;
    std::vector<RecvJob::ptr> received;
    int placedCount = 0;
    int sendBatches = 0;
    int recvBatches = 0;
    std::function<void(const SendJob::ptr &)> onSent;
};

struct ConnectionCase
{
    const char *uploadConnections;
    const char *downloadConnections;
    int expectedUploadPeak;
    int expectedDownloadPeak;
};

class QueueConnections : public ::testing::TestWithParam<ConnectionCase>
{};

// Small files of 1-16 KiB go up through the send queue and come back through the receive queue;
// with every answer slowed, all connections the setting allows are busy at once and never more.
TEST_P(QueueConnections, ManySmallFilesUseTheAllowedConnections)
{
    const ConnectionCase &c = GetParam();
    QueueSide side;
    side.setting("zosync.connsforupload", c.uploadConnections);
    side.setting("zosync.conns", c.downloadConnections);
    side.start();
    const int n = 24;
    std::vector<std::string> contents;
    side.control("POST", "fault", kSlowAnswers);
    side.control("DELETE", "concurrency");
    for (int i = 0; i < n; ++i) {
        contents.push_back(randomBytes(1024 + i * 640, 100 + i));
        side.queue->send(side.upload("f" + std::to_string(i), contents.back()));
    }
    ASSERT_TRUE(side.watch.waitFor([&] { return side.sent.size() == n; }, 120000))
        << side.logText();
    for (const SendJob::ptr &job : side.sent)
        EXPECT_EQ(job->state.load(), TransferJob::COMPLETE) << job->remotePath;
    EXPECT_EQ(side.peak(), c.expectedUploadPeak);
    EXPECT_TRUE(side.watch.waitFor([&] { return side.sendBatches >= 1; }));

    side.control("DELETE", "concurrency");
    {
        Sync::RecvHold hold(*side.queue->recvQueue());
        for (int i = 0; i < n; ++i)
            side.queue->recvQueue()->enqueue(side.recvJob("/q/f" + std::to_string(i),
                                                          side.local("back" + std::to_string(i)),
                                                          RecvJob::METHOD_CONTAINER));
    }
    ASSERT_TRUE(side.watch.waitFor([&] { return side.received.size() == n; }, 120000))
        << side.logText();
    EXPECT_EQ(side.placedCount, n);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(readFile(side.local("back" + std::to_string(i))), contents[i]) << i;
    EXPECT_EQ(side.peak(), c.expectedDownloadPeak);
    EXPECT_TRUE(side.watch.waitFor([&] { return side.recvBatches >= 1; }));
    EXPECT_EQ(side.standIn().refused(), "[]");
}

INSTANTIATE_TEST_SUITE_P(Settings, QueueConnections,
                         ::testing::Values(ConnectionCase{"1", "4", 1, 4},
                                           ConnectionCase{"3", "2", 3, 2}));

// Both directions take at least size x 8 / cap, less the last paced piece.
TEST(FileQueuePeer, TheBandwidthCapHoldsInBothDirections)
{
    QueueSide side;
    side.start();
    const std::uint32_t cap = 1000000;
    side.queue->setBandwidthCap(cap);
    const std::string content = randomBytes(192 * 1024, 7);
    // The throttle paces each read or write by the one before it, so the last piece (at most a
    // tenth of a second's worth) goes unpaced: the floor leaves that one piece out.
    double floor = (content.size() - cap / 80) * 8.0 / cap;

    Clock::time_point start = Clock::now();
    side.queue->send(side.upload("capped", content));
    ASSERT_TRUE(side.watch.waitFor([&] { return side.sent.size() == 1; }, 60000));
    double up = secondsSince(start);
    ASSERT_EQ(side.sent[0]->state.load(), TransferJob::COMPLETE) << side.logText();
    EXPECT_GE(up, floor);

    RecvJob::ptr down =
        side.recvJob("/q/capped", side.local("capped.back"), RecvJob::METHOD_CONTAINER);
    start = Clock::now();
    side.queue->recvQueue()->enqueue(down);
    ASSERT_TRUE(side.watch.waitFor([&] { return side.received.size() == 1; }, 60000));
    double downTime = secondsSince(start);
    EXPECT_EQ(side.placedCount, 1) << side.logText();
    EXPECT_GE(downTime, floor);
    EXPECT_EQ(readFile(side.local("capped.back")), content);
}

// A cap that would take half a minute is lifted once bytes move: the rest goes at full speed.
TEST(FileQueuePeer, AChangeOfCapTakesEffectDuringATransfer)
{
    QueueSide side;
    side.start();
    const std::uint32_t slow = 200000;
    const std::string content = randomBytes(768 * 1024, 11);
    double slowTime = content.size() * 8.0 / slow;  // about 31 s

    // Upload.
    side.queue->setBandwidthCap(slow);
    Clock::time_point start = Clock::now();
    SendJob::ptr job = side.upload("change", content);
    side.queue->send(job);
    ASSERT_TRUE(side.watch.poll(
        [&] { return job->progress.load() >= 32 * 1024 || !side.sent.empty(); }, 30000));
    EXPECT_TRUE(side.sent.empty());
    // (An upload's progress counts what the buffers above the throttled socket took, so it runs
    // ahead of the wire; the download below shows the slow cap holding until the change.)
    side.queue->setBandwidthCap(0);
    ASSERT_TRUE(side.watch.waitFor([&] { return side.sent.size() == 1; }, 60000));
    EXPECT_EQ(job->state.load(), TransferJob::COMPLETE);
    EXPECT_LT(secondsSince(start), slowTime / 2);

    // Download.
    RecvJob::ptr down =
        side.recvJob("/q/change", side.local("change.back"), RecvJob::METHOD_CONTAINER);
    side.queue->setBandwidthCap(slow);
    start = Clock::now();
    side.queue->recvQueue()->enqueue(down);
    ASSERT_TRUE(side.watch.poll(
        [&] { return down->progress.load() >= 32 * 1024 || !side.received.empty(); }, 30000));
    EXPECT_TRUE(side.received.empty());
    // The slow cap held until then.
    EXPECT_GE(secondsSince(start), 0.5 * 32 * 1024 * 8 / slow);
    side.queue->setBandwidthCap(0);
    ASSERT_TRUE(side.watch.waitFor([&] { return side.received.size() == 1; }, 60000));
    EXPECT_LT(secondsSince(start), slowTime / 2);
    EXPECT_EQ(readFile(side.local("change.back")), content);
}

// A 503 fails the upload; the completion callback puts it back without reset and the retry pass
// sends it again once its delay has passed.
TEST(FileQueuePeer, AFailedUploadComesBackAfterItsRetryDelay)
{
    QueueSide side;
    side.setting("zosync.iseretrydelay", "2");
    side.setting("zosync.shareviolationretrydelay", "2");  // the retry pass every second
    side.start();
    std::vector<Clock::time_point> ends;
    side.onSent = [&](const SendJob::ptr &job) {
        side.watch.update([&] { ends.push_back(Clock::now()); });
        if (job->state.load() == TransferJob::FAILED) {
            EXPECT_TRUE(side.queue->resubmitUpload(job, false));
        }
    };
    side.control("POST", "fault", R"({"kind": "status", "status": 503, "count": 1})");
    side.queue->send(side.upload("retried", randomBytes(3000, 3)));
    ASSERT_TRUE(side.watch.waitFor([&] { return side.sent.size() == 2; }, 30000))
        << side.logText();
    EXPECT_EQ(side.sent[0]->state.load(), TransferJob::FAILED);
    EXPECT_EQ(side.sent[0]->httpStatus.load(), 503);
    EXPECT_EQ(side.sent[1]->state.load(), TransferJob::COMPLETE);
    EXPECT_GE(std::chrono::duration<double>(ends[1] - ends[0]).count(), 2.0);
    EXPECT_FALSE(side.queue->sendQueue()->isRetrying("/q/retried"));
}

// The connection is cut in the middle of an upload: the storage client asks the queue's retry
// function and finishes the upload.
TEST(FileQueuePeer, ACutUploadIsRetriedThroughTheQueue)
{
    QueueSide side;
    side.start();
    side.control("POST", "fault",
                 R"({"kind": "drop", "after": 200000, "method": "PUT", "match": "/uploads/", "count": 1})");
    const std::string content = randomBytes(600 * 1024, 5);
    side.queue->send(side.upload("cut", content));
    ASSERT_TRUE(side.watch.waitFor([&] { return side.sent.size() == 1; }, 60000));
    EXPECT_EQ(side.sent[0]->state.load(), TransferJob::COMPLETE) << side.logText();
    EXPECT_NE(side.logText().find("Ready to retry after file upload network error"),
              std::string::npos)
        << side.logText() << side.control("GET", "requests");
}

// sendNow runs a job on the caller's fiber, outside the queue's rules; cancel twice and stop.
TEST(FileQueuePeer, SendNowCancelAndStop)
{
    QueueSide side;
    side.start();
    SendJob::ptr job = side.upload("now", randomBytes(2000, 9));
    side.run([&] { side.queue->sendNow(job); });
    EXPECT_EQ(job->state.load(), TransferJob::COMPLETE) << side.logText();
    EXPECT_EQ(side.sent.size(), 1u);
    side.run([&] {
        side.queue->cancel();
        side.queue->cancel();
    });
    side.queue->send(side.upload("late", "x"));
    EXPECT_FALSE(side.queue->sendQueue()->isQueued("/q/late"));
    side.stopQueue();
}

}  // namespace

namespace {

// QUEUE_WORKING across both queues: the first queue to get work announces 1, the other one's work
// announces nothing, and only the last to run dry announces 0, whichever of the two that is.
TEST(FileQueuePeer, OneWorkingAndOneIdleAcrossBothQueues)
{
    QueueSide side;
    ASSERT_EQ(Sync::QueueWorkingNotifier::count(), 0);
    side.start();
    // What the download will fetch, put there by an upload of this queue before the count starts.
    side.queue->send(side.upload("down", "from elsewhere"));
    ASSERT_TRUE(
        side.watch.waitFor([&] { return side.sent.size() == 1u && side.sendBatches >= 1; }, 60000))
        << side.logText();
    ASSERT_TRUE(side.watch.poll([] { return Sync::QueueWorkingNotifier::count() == 0; }));
    side.watch.update([&] {
        side.sent.clear();
        side.sendBatches = 0;
    });
    queuetest::Recorder working(Sync::Notification::QUEUE_WORKING);
    auto codes = [&] {
        std::vector<std::int32_t> out;
        for (const queuetest::Recorder::Entry &e : working.entries())
            out.push_back(e.code);
        return out;
    };
    {
        // The download waits while the upload goes up and its queue runs dry.
        Sync::RecvHold hold(*side.queue->recvQueue());
        side.queue->recvQueue()->enqueue(
            side.recvJob("/q/down", side.local("back"), RecvJob::METHOD_CONTAINER));
        side.queue->send(side.upload("up", "going up"));
        ASSERT_TRUE(side.watch.waitFor(
            [&] { return side.sent.size() == 1u && side.sendBatches >= 1; }, 60000))
            << side.logText();
        EXPECT_EQ(side.sent[0]->state.load(), TransferJob::COMPLETE) << side.logText();
        EXPECT_TRUE(side.queue->sendQueue()->isEmpty());
        EXPECT_EQ(Sync::QueueWorkingNotifier::count(), 1);
        EXPECT_EQ(codes(), std::vector<std::int32_t>{1});
    }
    ASSERT_TRUE(side.watch.waitFor(
        [&] { return side.received.size() == 1u && side.recvBatches >= 1; }, 60000))
        << side.logText();
    EXPECT_EQ(readFile(side.local("back")), "from elsewhere");
    ASSERT_TRUE(working.watch.waitFor([&] { return codes().size() >= 2; }));
    EXPECT_EQ(codes(), (std::vector<std::int32_t>{1, 0}));
    EXPECT_EQ(Sync::QueueWorkingNotifier::count(), 0);

    // The next piece of work, in one queue only: 1 and 0 again.
    side.queue->send(side.upload("again", "again"));
    ASSERT_TRUE(working.watch.waitFor([&] { return codes().size() >= 4; }, 60000))
        << side.logText();
    EXPECT_EQ(codes(), (std::vector<std::int32_t>{1, 0, 1, 0}));
    side.stopQueue();
    EXPECT_EQ(codes().size(), 4u);
}

}  // namespace
