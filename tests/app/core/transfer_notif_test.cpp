// The transfer notification aggregator with timers on an I/O manager of the test's own: batch
// kinds reported at the end of their batch, other kinds after a pause, the filters, detaching.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "app/core/transfer_notif.h"
#include "app_test_util.h"
#include "fake_engine.h"
#include "ostrel/config.h"
#include "ostrel/iomanager_iocp.h"
#include "sync/services/notifications.h"
#include "sync/transfer/file_queue.h"

namespace {

using Sync::Notification;

// Sends made-up notifications through the shared notification center to an aggregator and checks
// which combined reports reach its callback. Finished transfers wait for the matching batch end,
// while failures and download kind 12 wait for a pause measured by a timer. The fixture shortens
// that pause, sets the callback and then attaches the aggregator to a fake engine and an I/O
// manager. The callback stores its reports under a mutex, and the tests read copies of them or
// wait on a condition variable. Detaching comes before the I/O manager stops, so that pending work
// is dropped first.
struct Report
{
    Notification::ChangeType type;
    int code;
    std::string path;
    int count;
    int otherFolders = 0;
    bool operator==(const Report &o) const
    {
        return type == o.type && code == o.code && path == o.path && count == o.count &&
               otherFolders == o.otherFolders;
    }
};

// GoogleTest uses this to print a report when a comparison fails. It has to stay in the namespace
// of Report to be found by argument-dependent lookup.
std::ostream &operator<<(std::ostream &os, const Report &r)
{
    return os << Sync::changeTypeName(r.type) << ":" << r.code << ":" << r.path << ":" << r.count
              << ":" << r.otherFolders;
}

class AggregatorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        delay = Ostrel::Config::lookup("zosync.transfernotifdelay");
        ASSERT_TRUE(delay);
        // The setting is shared by the whole process, so the old text is kept for TearDown to put
        // back.
        oldDelay = delay->toString();
        // Set before the aggregator is attached. The quiet periods in the tests, 300 or 400 ms,
        // are chosen to be well above these 150 ms, so raising the delay means raising them too.
        ASSERT_TRUE(delay->fromString("150"));
        io = boost::make_shared<Ostrel::IOManager>(1, false);
        engine = boost::make_shared<apptest::FakeEngine>();
        // Installed before attach, so no notification can be taken in while there is nowhere to
        // report it.
        aggregator.setCallback(
            [this](Notification::ChangeType type, int code, const std::string &path, int count,
                   int otherFolders) {
                // Timed reports can arrive on another thread while the test reads the list.
                std::lock_guard<std::mutex> lock(mutex);
                reports.push_back({type, code, path, count, otherFolders});
                cv.notify_all();
            });
        aggregator.attach(engine, io);
    }
    void TearDown() override
    {
        // After the test that detaches by itself this is a second call, so detach has to accept
        // being repeated.
        aggregator.detach();
        io->stop();
        delay->fromString(oldDelay);
    }

    // Leaving retries at -1 sends no detail. Zero sends a detail that says there were no earlier
    // failures, and the Filters test relies on that difference.
    void post(Notification::ChangeType type, int code, const std::string &path = std::string(),
              int retries = -1)
    {
        Notification n;
        n.type = type;
        n.code = code;
        n.path = path;
        if (retries >= 0) {
            auto detail = boost::make_shared<Sync::TransferDetail>();
            detail->failures = retries;
            detail->httpStatus = 503;
            n.detail = detail;
        }
        // The batch tests read the reports right after this returns, without waiting, so they
        // depend on the signal being handled before it comes back.
        Sync::NotificationCenter::instance().signal(n);
    }

    std::vector<Report> waitForReports(size_t n, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate also covers reports that arrived before the wait began. On a timeout the
        // list is returned as it is, and the caller's comparison then fails.
        cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return reports.size() >= n; });
        return reports;
    }
    std::vector<Report> current()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
    // No report comes within a while longer than the delay (a timer that should not fire).
    void expectQuietFor(int ms, size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A pass takes the full time, because wait_for returns early only when an extra report
        // arrives. In that case the list has more than count entries, so back() is valid for the
        // message, and the lock is still held.
        EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(ms),
                                 [&] { return reports.size() > count; }))
            << reports.back();
    }

    Ostrel::ConfigVarBase::ptr delay;
    std::string oldDelay;
    boost::shared_ptr<Ostrel::IOManager> io;
    boost::shared_ptr<apptest::FakeEngine> engine;
    // Members are destroyed in reverse order, so the mutex, the condition variable and the reports
    // go before the aggregator whose callback uses them. Detaching in TearDown keeps that order
    // harmless.
    Sync::TransferNotifAggregator aggregator;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Report> reports;
};

TEST_F(AggregatorTest, UploadsReportedAtTheBatchEnd)
{
    post(Notification::UPLOAD_SUCCESS, 1, "/s/a");
    post(Notification::UPLOAD_SUCCESS, 1, "/s/b");
    post(Notification::UPLOAD_SUCCESS, 1, "/s/c");
    // More than twice the delay passes without a report, which shows that upload kind 1 is not
    // driven by the timer.
    expectQuietFor(400, 0);
    post(Notification::BATCH_UPLOADED, 0);
    // Three uploads become one report that names the first path and counts all three.
    std::vector<Report> expected = {{Notification::UPLOAD_SUCCESS, 1, "/s/a", 3}};
    EXPECT_EQ(expected, current());
    expectQuietFor(400, 1);
}

TEST_F(AggregatorTest, UploadsAndDeletionsMergeIntoSynced)
{
    post(Notification::UPLOAD_SUCCESS, 2, "/s/gone");
    post(Notification::UPLOAD_SUCCESS, 1, "/s/new");
    post(Notification::BATCH_UPLOADED, 0);
    // Kinds 1 and 2 in one batch become kind 3. The upload is named although the deletion was
    // posted first, and the count is 1 + 1.
    std::vector<Report> expected = {{Notification::UPLOAD_SUCCESS, 3, "/s/new", 2}};
    EXPECT_EQ(expected, current());
    // Nothing pending: a batch end reports nothing.
    post(Notification::BATCH_DOWNLOADED, 0);
    post(Notification::BATCH_UPLOADED, 0);
    EXPECT_EQ(1u, current().size());
}

TEST_F(AggregatorTest, SameFileCountsOnceWhateverTheCase)
{
    post(Notification::UPLOAD_SUCCESS, 1, "/s/Report.docx");
    post(Notification::UPLOAD_SUCCESS, 1, "/s/Report.docx");
    post(Notification::UPLOAD_SUCCESS, 1, "/s/REPORT.DOCX");
    post(Notification::BATCH_UPLOADED, 0);
    // The repeated path and its upper-case spelling add nothing to the count, and the spelling
    // seen first is the one reported.
    std::vector<Report> expected = {{Notification::UPLOAD_SUCCESS, 1, "/s/Report.docx", 1}};
    EXPECT_EQ(expected, current());
}

TEST_F(AggregatorTest, FailuresCoalesceUntilAPause)
{
    // Taken before the first post, so the elapsed time can only be longer than the two sleeps plus
    // the delay.
    auto start = std::chrono::steady_clock::now();
    post(Notification::UPLOAD_ERROR, 3001, "/s/a");
    // 80 ms is shorter than the 150 ms delay, so the timer is still pending at the next failure.
    // Were it not restarted, it would fire about 150 ms after the start with only the first two
    // files.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    post(Notification::UPLOAD_ERROR, 3001, "/s/b");
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    post(Notification::UPLOAD_ERROR, 3001, "/s/c");
    std::vector<Report> got = waitForReports(1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::vector<Report> expected = {{Notification::UPLOAD_ERROR, 3001, "/s/a", 3}};
    EXPECT_EQ(expected, got);
    // The timer was re-armed by each failure: not before 150 ms after the third.
    EXPECT_GE(elapsed, std::chrono::milliseconds(160 + 150));
    expectQuietFor(400, 1);
}

TEST_F(AggregatorTest, KindsAndTypesAreSeparate)
{
    post(Notification::DOWNLOAD_SUCCESS, 12, "/s/x");
    post(Notification::DOWNLOAD_SUCCESS, 10, "/s/new");
    post(Notification::DOWNLOAD_ERROR, 4000, "/s/big");
    std::vector<Report> got = waitForReports(2);
    ASSERT_EQ(2u, got.size());
    // Each of the two reports has its own timer and their order is not fixed, so they are sorted
    // by code before comparing.
    std::sort(got.begin(), got.end(), [](const Report &a, const Report &b) { return a.code < b.code; });
    EXPECT_EQ((Report{Notification::DOWNLOAD_SUCCESS, 12, "/s/x", 1}), got[0]);
    EXPECT_EQ((Report{Notification::DOWNLOAD_ERROR, 4000, "/s/big", 1}), got[1]);
    // Kind 10 waited for its batch.
    EXPECT_EQ(1u, aggregator.pendingCount(Notification::DOWNLOAD_SUCCESS));
    post(Notification::DOWNLOAD_SUCCESS, 11, "/s/changed");
    post(Notification::BATCH_DOWNLOADED, 0);
    // Kinds 10 and 11 merge into kind 12 at the batch end. The earlier kind 12 report for "/s/x"
    // is already out and is not counted again: the 2 are "/s/new" and "/s/changed".
    EXPECT_EQ((Report{Notification::DOWNLOAD_SUCCESS, 12, "/s/new", 2}), current().back());
}

TEST_F(AggregatorTest, FoldersAmongTheItemsAreCountedApart)
{
    apptest::TempDir dir;
    // The backslash is an ordinary character in a Linux file name. These names check that a path
    // containing one reaches both the report and the folder test unchanged.
    const std::string file = dir.path() + "/a\\b.txt", other = dir.path() + "/e.txt";
    const std::string folder = dir.path() + "/c\\d", second = dir.path() + "/f";
    for (const std::string &f : {folder, second})
        ASSERT_EQ(0, ::mkdir(f.c_str(), 0755)) << f;
    // The temporary stream closes at the end of the statement, so the files exist before the first
    // notification is sent.
    for (const std::string &f : {file, other})
        std::ofstream(f) << "x";

    // Failures: the first is named, the folders after it are counted apart from the files (one
    // that is gone is a file).
    post(Notification::UPLOAD_ERROR, 4003, file);
    post(Notification::UPLOAD_ERROR, 4003, folder);
    post(Notification::UPLOAD_ERROR, 4003, other);
    post(Notification::UPLOAD_ERROR, 4003, second);
    post(Notification::UPLOAD_ERROR, 4003, dir.path() + "/gone");
    // Of the five items the first file is named, and the two directories make the 2. The remaining
    // two, the other file and the missing path, are counted as files.
    std::vector<Report> expected = {{Notification::UPLOAD_ERROR, 4003, file, 5, 2}};
    EXPECT_EQ(expected, waitForReports(1));
    // A batch's two kinds merged: the first of the second kind is among the others.
    post(Notification::UPLOAD_SUCCESS, 2, folder);
    post(Notification::UPLOAD_SUCCESS, 2, second);
    post(Notification::UPLOAD_SUCCESS, 1, other);
    post(Notification::BATCH_UPLOADED, 0);
    // The kind 1 item is named, so both deleted folders, including the first of their kind, count
    // as others: 3 items with 2 other folders.
    expected.push_back({Notification::UPLOAD_SUCCESS, 3, other, 3, 2});
    EXPECT_EQ(expected, current());
}

TEST_F(AggregatorTest, Filters)
{
    // Folder creations and deletions are never reported.
    for (int code : {20, 21})
        post(Notification::UPLOAD_SUCCESS, code, "/s/dir");
    for (int code : {22, 23})
        post(Notification::DOWNLOAD_SUCCESS, code, "/s/dir");
    // A first server failure is not reported; a repeated one is.
    post(Notification::DOWNLOAD_ERROR, 2503, "/s/first", 0);
    // The detail with zero failures marks this as a first attempt, while the later post with 1 is
    // a repeat.
    post(Notification::UPLOAD_ERROR, 2500, "/s/first", 0);
    expectQuietFor(400, 0);
    post(Notification::DOWNLOAD_ERROR, 2503, "/s/again", 1);
    std::vector<Report> got = waitForReports(1);
    // The count is 1 although a download failure with the same code came before: the filtered one
    // was not kept for later.
    std::vector<Report> expected = {{Notification::DOWNLOAD_ERROR, 2503, "/s/again", 1}};
    EXPECT_EQ(expected, got);
}

TEST_F(AggregatorTest, DetachDiscardsWithOneDebugLineEach)
{
    // Created before detach, so that the lines written while pending entries are dropped are
    // captured.
    apptest::LogRecorder log("zosync:transfernotif", Ostrel::DEBUG);
    post(Notification::UPLOAD_SUCCESS, 1, "/s/a");
    post(Notification::UPLOAD_ERROR, 3000, "/s/b");
    post(Notification::DOWNLOAD_ERROR, 4001, "/s/c");
    aggregator.detach();
    EXPECT_EQ(1, log.count(Ostrel::DEBUG, "Discarding pending upload notification: 1 count: 1"));
    EXPECT_EQ(1, log.count(Ostrel::DEBUG, "Discarding pending upload notification: 3000 count: 1"));
    EXPECT_EQ(1, log.count(Ostrel::DEBUG, "Discarding pending upload notification: 4001 count: 1"));
    // The quiet period is longer than the delay, so timers armed by the two failures would have
    // shown themselves here.
    expectQuietFor(400, 0);
    // Detached: ignored.
    post(Notification::UPLOAD_ERROR, 3000, "/s/d");
    post(Notification::BATCH_UPLOADED, 0);
    expectQuietFor(300, 0);
    EXPECT_EQ(0u, aggregator.pendingCount(Notification::UPLOAD_ERROR));
}

// There are no expectations in the loop: the test passes if nothing crashes. Each round destroys
// its aggregator without detaching, just after a failure has armed a timer.
TEST(AggregatorLifetime, DestroyedWithArmedTimersIsSafe)
{
    auto io = boost::make_shared<Ostrel::IOManager>(1, false);
    auto engine = boost::make_shared<apptest::FakeEngine>();
    Ostrel::ConfigVarBase::ptr delay = Ostrel::Config::lookup("zosync.transfernotifdelay");
    std::string old = delay->toString();
    // One millisecond puts the timer close to the aggregator's destruction, so over 50 rounds it
    // may fire before, during or after it.
    delay->fromString("1");
    for (int i = 0; i < 50; ++i) {
        Sync::TransferNotifAggregator aggregator;
        aggregator.setCallback([](Notification::ChangeType, int, const std::string &, int, int) {});
        aggregator.attach(engine, io);
        Notification n;
        n.type = Notification::UPLOAD_ERROR;
        n.code = 3000 + i;
        n.path = "/s/x";
        Sync::NotificationCenter::instance().signal(n);
    }
    // Gives timers that are still pending time to run on the live I/O manager after their
    // aggregators are gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io->stop();
    delay->fromString(old);
}

}  // namespace
