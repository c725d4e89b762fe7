// The set of pending scans and the background detector that works through it.
#include "sync/local/scan_set.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <future>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/statistics.h"
#include "sync/local/local_scan_util.h"

using Sync::ScanSet;
using Sync::ScanTask;

namespace {

Ostrel::CountStatistic<std::uint64_t> &filtered()
{
    return *Ostrel::registerStatistic("localscan.filtered",
                                      Ostrel::CountStatistic<std::uint64_t>());
}

Ostrel::MaxStatistic<std::uint64_t> &maxQueue()
{
    return *Ostrel::registerStatistic("localscan.maxqueue", Ostrel::MaxStatistic<std::uint64_t>());
}

class ScanSetTest : public ::testing::Test
{
protected:
    ScanSetTest() : m_io(1, false) {}
    ~ScanSetTest() override
    {
        m_set.cancel();
        m_io.stop();
    }
    void add(const std::string &path)
    {
        localtest::onFiber(m_io, [&] { m_set.add(path); });
    }
    ScanTask pop()
    {
        ScanTask task;
        localtest::onFiber(m_io, [&] { task = m_set.pop(); });
        return task;
    }
    std::size_t size()
    {
        std::size_t n = 0;
        localtest::onFiber(m_io, [&] { n = m_set.size(); });
        return n;
    }
    // A pop on a fiber of its own; its result (or what it raised) arrives through the future.
    std::future<ScanTask> popLater()
    {
        auto promise = std::make_shared<std::promise<ScanTask>>();
        std::future<ScanTask> result = promise->get_future();
        m_io.schedule(boost::function<void()>([this, promise] {
            try {
                promise->set_value(m_set.pop());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        }));
        return result;
    }

    Ostrel::IOManager m_io;
    ScanSet m_set;
};

TEST_F(ScanSetTest, ARepeatedRequestIsAbsorbed)
{
    std::uint64_t before = filtered().get();
    add("/w/A");
    add("/w/A");
    EXPECT_EQ(1u, size());
    EXPECT_EQ(before + 1, filtered().get());
    EXPECT_GE(maxQueue().get(), 1u);
    ScanTask task = pop();
    EXPECT_EQ("/w/A", task.path);
    EXPECT_TRUE(task.recursive);
}

TEST_F(ScanSetTest, AScanCoversThePendingScansBelowIt)
{
    struct Case
    {
        const char *name;
        std::vector<std::string> added;
        std::string first;
        std::vector<std::string> left;  // still pending after the first pop, in order
        std::uint64_t absorbed;
    } cases[] = {
        {"below", {"/w/A/B", "/w/A", "/w/A/B/C"}, "/w/A", {}, 2},
        // The prefix test is exact: another letter case is another folder here.
        {"case", {"/w/a/B", "/w/A"}, "/w/A", {"/w/a/B"}, 0},
        // The prefix ends with a separator.
        {"sibling", {"/w/AB", "/w/A"}, "/w/A", {"/w/AB"}, 0},
        // Case variants of the folder sort among its own children and are passed over.
        {"mixed", {"/w/A", "/w/a/x", "/w/A/y", "/w/A/z"}, "/w/A", {"/w/a/x"}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t before = filtered().get();
        for (const std::string &a : c.added)
            add(a);
        EXPECT_EQ(c.first, pop().path);
        EXPECT_EQ(before + c.absorbed, filtered().get());
        ASSERT_EQ(c.left.size(), size());
        for (const std::string &l : c.left)
            EXPECT_EQ(l, pop().path);
    }
}

TEST_F(ScanSetTest, TwoFoldersThatDifferOnlyInCaseAreBothScanned)
{
    add("/w/Docs");
    add("/w/docs");
    EXPECT_EQ(2u, size());
    std::set<std::string> popped{pop().path, pop().path};
    EXPECT_EQ(std::set<std::string>({"/w/Docs", "/w/docs"}), popped);
}

TEST_F(ScanSetTest, APopWaitsForARequest)
{
    std::future<ScanTask> waiting = popLater();
    // Nothing pending: the pop can only have returned what comes next.
    add("/w/later");
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ("/w/later", waiting.get().path);
    EXPECT_EQ(0u, size());
}

TEST_F(ScanSetTest, CancelEndsAWaitingPopAndEveryLaterOne)
{
    std::future<ScanTask> waiting = popLater();
    localtest::onFiber(m_io, [&] { m_set.cancel(); });
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(10)));
    EXPECT_THROW(waiting.get(), Ostrel::OperationAbortedException);
    add("/w/after");
    EXPECT_THROW(pop(), Ostrel::OperationAbortedException);
    EXPECT_THROW(pop(), Ostrel::OperationAbortedException);
}

class BackgroundDetectorTest : public ::testing::Test
{
protected:
    BackgroundDetectorTest() : m_log("zosync:localscan", Ostrel::TRACE), m_io(1, false) {}
    ~BackgroundDetectorTest() override
    {
        stop();
        m_io.stop();
    }
    void make()
    {
        m_detector.reset(new Sync::AsyncLocalChangeDetector(
            m_reports.files(), m_reports.directories(), {}, m_tree.snapshot(), m_tree.mapper(),
            m_tree.blacklist(), true));
    }
    void stop()
    {
        if (m_detector)
            localtest::onFiber(m_io, [&] { m_detector->stop(); });
    }
    void queue(const std::string &path)
    {
        localtest::onFiber(m_io, [&] { m_detector->scanSet().add(path); });
    }

    localtest::SyncTree m_tree;
    localtest::Reports m_reports;
    ostreltest::LogCapture m_log;
    Ostrel::IOManager m_io;
    std::unique_ptr<Sync::AsyncLocalChangeDetector> m_detector;
};

TEST_F(BackgroundDetectorTest, QueuedScansRunOnTheScanThread)
{
    m_tree.recordDirectory("");
    m_tree.mkdir("a");
    m_tree.write("a/f");
    m_tree.write("g");
    make();
    queue(m_tree.root());
    ASSERT_TRUE(localtest::waitUntil([&] { return m_reports.size() == 3; }, 10000));
    EXPECT_EQ(std::vector<std::string>({"+f " + m_tree.path("g"), "+d " + m_tree.path("a"),
                                        "+f " + m_tree.path("a/f")}),
              m_reports.all());
    stop();
    EXPECT_EQ(1u, m_log.count("Stopping AsyncLocalChangeDetector - background thread exited"));
    EXPECT_EQ(1u, m_log.count("Background scan thread shutdown"));
    EXPECT_EQ(1u, m_log.count("LocalChangeDetector::join complete"));
}

TEST_F(BackgroundDetectorTest, DestroyedWithoutStopTheThreadStillEnds)
{
    make();
    m_detector.reset();
    EXPECT_EQ(1u, m_log.count("Background scan thread shutdown"));
}

TEST_F(BackgroundDetectorTest, AFileChangedInTheSecondOfItsScanIsLookedAtAgain)
{
    Ostrel::ScopedConfigVarOverride interval("zosync.scanquiesce", "100");
    m_tree.write("fresh", "1");
    m_tree.recordAll();
    make();
    m_detector->attachQuiesceManager(
        boost::shared_ptr<Ostrel::TimerManager>(&m_io, [](Ostrel::TimerManager *) {}));
    // Only meaningful while the file's second is still the current one: try a few seconds.
    bool lookedAgain = false;
    for (int attempt = 0; attempt < 5 && !lookedAgain; ++attempt) {
        std::size_t scans = m_log.count("Starting scan of " + m_tree.root());
        m_tree.write("fresh", "2");
        // The scan of the previous attempt may still hold the snapshot: record on a fiber, where
        // waiting for the snapshot's lock is allowed, never on this plain thread.
        localtest::onFiber(m_io, [&] { m_tree.recordFile("fresh"); });
        struct stat st;
        ASSERT_EQ(0, ::stat(m_tree.path("fresh").c_str(), &st));
        queue(m_tree.root());
        ASSERT_TRUE(localtest::waitUntil(
            [&] { return m_log.count("Starting scan of " + m_tree.root()) > scans; }, 10000));
        // The scan decides once it has compared the file, some time after it started: a second
        // is more than it takes.
        if (!localtest::waitUntil(
                [&] { return m_log.count("Looking at " + m_tree.root() + " again") > 0; }, 1500))
            continue;  // the second had passed before the scan
        lookedAgain = localtest::waitUntil(
            [&] { return m_log.count("Starting scan of " + m_tree.root()) > scans + 1; }, 10000);
    }
    EXPECT_TRUE(lookedAgain);
    EXPECT_TRUE(m_reports.all().empty());
}

}  // namespace
