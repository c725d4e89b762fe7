// The local pipeline's detection end to end on real folders and real inotify: the directory
// watcher hands settled changes on, and its requests to scan reach the background detector, which
// compares with the snapshot. The synchroniser between them is a recorder here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>

#include "ostrel/config.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log_capture_util.h"
#include "platform/dirwatch.h"
#include "sync/local/fs_events_inotify.h"
#include "sync/local/local_scan_util.h"
#include "sync/local/scan_set.h"

using localtest::Reports;

namespace {

constexpr int kDetectQuiesceMs = 150;

class DetectionTest : public ::testing::Test
{
protected:
    explicit DetectionTest(std::size_t threads = 2)
        : m_quiesce("zosync.quiescetime", std::to_string(kDetectQuiesceMs)),
          m_log("zosync:localscan", Ostrel::DEBUG),
          m_io(threads, false)
    {}
    ~DetectionTest() override
    {
        localtest::onFiber(m_io, [this] {
            if (m_watcher)
                m_watcher->stop();
            m_watcher.reset();
            if (m_detector)
                m_detector->stop();
        });
        m_detector.reset();
        m_io.stop();
        platform::testhooks::limitDirectoryChangeBacklog(0);
    }
    void start()
    {
        m_detector.reset(new Sync::AsyncLocalChangeDetector(
            m_reports.files(), m_reports.directories(), {}, m_tree.snapshot(), m_tree.mapper(),
            m_tree.blacklist(), true));
        m_watcher.reset(new Sync::FSEventsWin(
            [this](const std::string &p, const Sync::StatBuf *st) {
                m_watched.files()(p, st);
            },
            [this](const std::string &p) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_scanRequests.push_back(p);
                if (p.empty()) {
                    for (const std::string &root : m_tree.mapper().localRoots())
                        m_detector->scanSet().add(root);
                } else {
                    m_detector->scanSet().add(p);
                }
            },
            [this](const std::string &p) { m_watched.files()(p, nullptr); }, [this] {
                m_started.store(true);
            },
            [](std::uint32_t) {}, m_io));
        m_watcher->addWatch(m_tree.root());
        localtest::onFiber(m_io, [this] { m_watcher->run(); });
        ASSERT_TRUE(localtest::waitUntil([&] { return m_started.load(); }, 10000));
    }
    // A periodic rescan of the root, as the synchroniser's timer asks for it; returns once it
    // has ended. Scans run one at a time in path order, so a scan of a recorded, empty marker
    // folder that sorts after everything of the root starts only when the rescan is over.
    void rescan()
    {
        std::string marker = m_tree.root() + "~" + std::to_string(m_markers++);
        ASSERT_EQ(0, ::mkdir(marker.c_str(), 0755));
        localtest::onFiber(m_io, [&] {
            // On a fiber: the snapshot's lock may be held by a scan right now.
            m_tree.snapshot()->putDirectory(marker, 1, 0);
            m_detector->scanSet().add(m_tree.root());
            m_detector->scanSet().add(marker);
        });
        ASSERT_TRUE(localtest::waitUntil(
            [&] { return m_log.count("Starting scan of " + marker + " ") == 1; }, 10000));
        ::rmdir(marker.c_str());
    }
    std::size_t scans() const { return m_log.count("Starting scan of "); }
    std::string p(const std::string &relative) const { return m_tree.path(relative); }
    bool watchedSettle(const std::string &report)
    {
        return localtest::waitUntil([&] { return m_watched.count(report) >= 1; }, 10000);
    }
    std::vector<std::string> scanRequests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_scanRequests;
    }
    std::vector<std::string> deletions() const
    {
        std::vector<std::string> out;
        for (const std::string &r : m_reports.all())
            if (r[0] == '-')
                out.push_back(r);
        return out;
    }

    Ostrel::ScopedConfigVarOverride m_quiesce;
    ostreltest::LogCapture m_log;
    localtest::SyncTree m_tree;
    Reports m_reports;  // the detector's
    Reports m_watched;  // the watcher's own hand-ons; "-f" for a removal
    Ostrel::IOManager m_io;
    std::unique_ptr<Sync::AsyncLocalChangeDetector> m_detector;
    std::unique_ptr<Sync::FSEventsWin> m_watcher;
    std::atomic<bool> m_started{false};
    std::mutex m_mutex;
    std::vector<std::string> m_scanRequests;
    int m_markers = 0;
};

class BurstTest : public DetectionTest
{
protected:
    BurstTest() : DetectionTest(1) {}
};

TEST_F(BurstTest, TenThousandCreationsEndInOneRescanThatFindsThemAll)
{
    // The watcher's only thread is kept busy while the burst is made, so the kernel's queue
    // overflows (a lower limit of the layer's own stands in where the kernel allows more).
    unsigned queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    if (queued > 19000)
        platform::testhooks::limitDirectoryChangeBacklog(5000);
    m_tree.recordDirectory("");
    // Made before the watch, unrecorded: no creation of it can ask for a scan of its own.
    ASSERT_EQ(0, ::mkdir(p("burst").c_str(), 0755));
    start();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> blocked;
    m_io.schedule(boost::function<void()>([&blocked, released] {
        blocked.set_value();
        released.wait();
    }));
    blocked.get_future().wait();
    for (int i = 0; i < 10000; ++i) {
        int fd = ::open(p("burst/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(1, ::write(fd, "x", 1));
        ::close(fd);
    }
    release.set_value();
    ASSERT_TRUE(localtest::waitUntil([&] { return m_reports.size() >= 10001; }, 60000))
        << m_reports.size();
    // A change after the burst shows the watcher is through with it.
    localtest::writeFile(p("after"));
    ASSERT_TRUE(watchedSettle("+f " + p("after")));
    EXPECT_EQ(std::vector<std::string>({""}), scanRequests());
    EXPECT_EQ(1u, scans());
    std::vector<std::string> all = m_reports.all();
    std::set<std::string> distinct(all.begin(), all.end());
    EXPECT_EQ(all.size(), distinct.size());
    EXPECT_EQ(10001u, all.size());
    EXPECT_EQ(1u, distinct.count("+d " + p("burst")));
    EXPECT_EQ(1u, distinct.count("+f " + p("burst/f0")));
    EXPECT_EQ(1u, distinct.count("+f " + p("burst/f9999")));
    EXPECT_TRUE(deletions().empty());
    // None of the burst came through the watcher by itself.
    for (const std::string &w : m_watched.all())
        EXPECT_EQ(std::string::npos, w.find("/burst/")) << w;
}

TEST_F(DetectionTest, ADirectoryRenamedWithItsContents)
{
    m_tree.mkdir("old/inner");
    m_tree.write("old/x", "1");
    m_tree.write("old/inner/y", "2");
    m_tree.recordAll();
    start();
    ASSERT_EQ(0, ::rename(p("old").c_str(), p("new").c_str()));
    // The watcher removes the old name and asks for a scan of the new one, which finds it all.
    ASSERT_TRUE(watchedSettle("-f " + p("old")));
    ASSERT_TRUE(localtest::waitUntil([&] { return m_reports.size() >= 4; }, 10000));
    std::vector<std::string> r = m_reports.all();
    std::sort(r.begin(), r.end());
    EXPECT_EQ(std::vector<std::string>({"+d " + p("new"), "+d " + p("new/inner"),
                                        "+f " + p("new/inner/y"), "+f " + p("new/x")}),
              r);
    EXPECT_EQ(std::vector<std::string>({p("new")}), scanRequests());
}

TEST_F(DetectionTest, MovesInAndOutOfTheRoot)
{
    localtest::TempDir outside;
    Sync::mkdir_p(outside.path() + "/incoming/sub");
    localtest::writeFile(outside.path() + "/incoming/sub/f", "in");
    m_tree.mkdir("leaving");
    m_tree.write("leaving/g");
    m_tree.write("file-leaving");
    m_tree.recordAll();
    start();
    ASSERT_EQ(0, ::rename((outside.path() + "/incoming").c_str(), p("incoming").c_str()));
    ASSERT_EQ(0, ::rename(p("leaving").c_str(), (outside.path() + "/leaving").c_str()));
    ASSERT_EQ(0, ::rename(p("file-leaving").c_str(), (outside.path() + "/fl").c_str()));
    ASSERT_TRUE(watchedSettle("-f " + p("leaving")));
    ASSERT_TRUE(watchedSettle("-f " + p("file-leaving")));
    ASSERT_TRUE(localtest::waitUntil([&] { return m_reports.size() >= 3; }, 10000));
    EXPECT_EQ(std::vector<std::string>({"+d " + p("incoming"), "+d " + p("incoming/sub"),
                                        "+f " + p("incoming/sub/f")}),
              m_reports.all());
    // Nothing of what left ever came back as a change.
    for (const std::string &w : m_watched.all())
        EXPECT_EQ(std::string::npos, w.find("leaving/")) << w;
}

TEST_F(DetectionTest, CaseOnlyRenamesLeaveARescanWithoutDeletions)
{
    m_tree.mkdir("Folder");
    m_tree.write("Folder/inside", "1");
    m_tree.write("note.txt", "n");
    m_tree.recordAll();
    start();
    ASSERT_EQ(0, ::rename(p("note.txt").c_str(), p("Note.txt").c_str()));
    ASSERT_EQ(0, ::rename(p("Folder").c_str(), p("folder").c_str()));
    ASSERT_TRUE(watchedSettle("-f " + p("Folder")));
    ASSERT_TRUE(watchedSettle("+f " + p("Note.txt")));
    m_reports.clear();
    rescan();
    EXPECT_TRUE(deletions().empty()) << ::testing::PrintToString(m_reports.all());
}

TEST_F(DetectionTest, AnEditorStyleSaveIsOneChangeOfTheFile)
{
    m_tree.write("doc.txt", "first version");
    m_tree.recordAll();
    start();
    localtest::writeFile(p(".doc.txt.swp"), "second, longer version");
    ASSERT_EQ(0, ::rename(p(".doc.txt.swp").c_str(), p("doc.txt").c_str()));
    ASSERT_TRUE(watchedSettle("+f " + p("doc.txt")));
    EXPECT_EQ(0u, m_watched.count("+f " + p(".doc.txt.swp")));
    EXPECT_EQ(0u, m_watched.count("-f " + p("doc.txt")));
    // A rescan agrees: the file changed (its size), nothing is new or gone.
    rescan();
    EXPECT_EQ(std::vector<std::string>({"+f " + p("doc.txt")}), m_reports.all());
}

}  // namespace
