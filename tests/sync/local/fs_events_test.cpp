// The directory change watcher on real folders, real inotify and a real I/O manager.
#include "sync/local/fs_events_inotify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "ostrel/config.h"
#include "ostrel/log_capture_util.h"
#include "platform/dirwatch.h"
#include "sync/local/local_watch_util.h"

using localtest::Recorder;
using localtest::appendFile;
using localtest::writeFile;
using Sync::FSEventsWin;

namespace {

constexpr int kQuiesceMs = 150;

class WatcherTest : public ::testing::Test
{
protected:
    WatcherTest() : m_quiesce("zosync.quiescetime", std::to_string(kQuiesceMs)), m_io(2, false)
    {
        m_watcher.reset(new FSEventsWin(
            [this](const std::string &p, const Sync::StatBuf *st) { m_rec.change(p, st); },
            [this](const std::string &p) { m_rec.scan(p); },
            [this](const std::string &p) { m_rec.removal(p); }, [this] { m_rec.started(); },
            [this](std::uint32_t code) { m_rec.error(code); }, m_io));
    }
    ~WatcherTest() override
    {
        stop();
        m_io.stop();
        platform::testhooks::limitDirectoryWatches(0);
        platform::testhooks::setDirectoryRewatchInterval(0);
    }
    void start(const std::vector<std::string> &roots)
    {
        for (const std::string &r : roots)
            m_watcher->addWatch(r);
        localtest::onFiber(m_io, [this] { m_watcher->run(); });
    }
    void stop()
    {
        if (m_watcher)
            localtest::onFiber(m_io, [this] {
                m_watcher->stop();
                m_watcher.reset();
            });
    }
    bool startedLoops(std::size_t n)
    {
        return m_rec.waitFor([&](const std::vector<Recorder::Call> &) {
            return m_rec.of(Recorder::STARTED).size() >= n;
        });
    }
    std::string path(const std::string &name) const { return m_dir.path() + "/" + name; }

    Ostrel::ScopedConfigVarOverride m_quiesce;
    localtest::TempDir m_dir;
    Ostrel::IOManager m_io;
    Recorder m_rec;
    std::unique_ptr<FSEventsWin> m_watcher;
};

}  // namespace

TEST_F(WatcherTest, AFileAppendedSlowlyIsHandedOnOnceWithItsLastSize)
{
    // A quiet time well above the pause between writes, also on a slow machine.
    Ostrel::ScopedConfigVarOverride longer("zosync.quiescetime", "600");
    start({m_dir.path()});
    ASSERT_TRUE(startedLoops(1));
    writeFile(path("slow"), "");
    for (int i = 0; i < 10; ++i) {
        appendFile(path("slow"), std::string(100, 'x'));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(m_rec.waitFor([&](const std::vector<Recorder::Call> &) {
        return m_rec.count(Recorder::CHANGE, path("slow")) >= 1;
    }));
    writeFile(path("marker"));
    ASSERT_TRUE(m_rec.waitFor([&](const std::vector<Recorder::Call> &) {
        return m_rec.count(Recorder::CHANGE, path("marker")) >= 1;
    }));
    std::vector<Recorder::Call> changes = m_rec.of(Recorder::CHANGE);
    ASSERT_EQ(2u, changes.size());
    EXPECT_EQ(path("slow"), changes[0].path);
    EXPECT_EQ(1000u, changes[0].size);
    EXPECT_TRUE(m_rec.of(Recorder::ERROR).empty());
}

TEST_F(WatcherTest, ARootThatCannotBeOpenedIsReportedOnceAndTheOthersAreWatched)
{
    localtest::TempDir second;
    start({m_dir.path() + "/missing", second.path()});
    ASSERT_TRUE(startedLoops(1));
    ASSERT_EQ(1u, m_rec.of(Recorder::ERROR).size());
    std::uint64_t code = m_rec.of(Recorder::ERROR)[0].size;
    EXPECT_TRUE(code == platform::ERROR_FILE_NOT_FOUND || code == platform::ERROR_PATH_NOT_FOUND)
        << code;
    writeFile(second.path() + "/seen");
    EXPECT_TRUE(m_rec.waitFor([&](const std::vector<Recorder::Call> &) {
        return m_rec.count(Recorder::CHANGE, second.path() + "/seen") == 1;
    }));
    EXPECT_EQ(1u, m_rec.of(Recorder::STARTED).size());
}

// Armed, the watcher keeps what changes (a file, a folder with a file in it) without handing
// anything on and without starting a loop; run hands it all on. A root that cannot be opened is
// reported by arm, and not again by run.
TEST_F(WatcherTest, ChangesAfterArmAreHandedOnOnceRunStartsTheLoops)
{
    m_watcher->addWatch(m_dir.path() + "/missing");
    m_watcher->addWatch(m_dir.path());
    localtest::onFiber(m_io, [this] { m_watcher->arm(); });
    ASSERT_EQ(1u, m_rec.of(Recorder::ERROR).size());
    writeFile(path("early"), "made after arm");
    ASSERT_EQ(0, ::mkdir(path("folder").c_str(), 0700));
    writeFile(path("folder/inside"), "in a folder made after arm");
    EXPECT_TRUE(m_rec.of(Recorder::STARTED).empty());
    EXPECT_TRUE(m_rec.of(Recorder::CHANGE).empty());
    localtest::onFiber(m_io, [this] { m_watcher->run(); });
    ASSERT_TRUE(startedLoops(1));
    EXPECT_TRUE(m_rec.waitFor([&](const std::vector<Recorder::Call> &) {
        return m_rec.count(Recorder::CHANGE, path("early")) == 1 &&
               m_rec.count(Recorder::SCAN, path("folder")) == 1;
    }));
    EXPECT_EQ(1u, m_rec.of(Recorder::ERROR).size());
    EXPECT_EQ(1u, m_rec.of(Recorder::STARTED).size());
}

TEST_F(WatcherTest, DirectoriesNewAndMovedAreHandedOnAsScansWithPathsRightAfterwards)
{
    ::mkdir(path("a").c_str(), 0755);
    ::mkdir(path("a/b").c_str(), 0755);
    ::mkdir(path("x").c_str(), 0755);
    start({m_dir.path()});
    ASSERT_TRUE(startedLoops(1));
    ASSERT_EQ(0, ::rename(path("a").c_str(), path("x/a2").c_str()));
    ASSERT_TRUE(m_rec.waitFor([&](const std::vector<Recorder::Call> &) {
        return m_rec.count(Recorder::SCAN, path("x/a2")) == 1 &&
               m_rec.count(Recorder::REMOVAL, path("a")) == 1;
    }));
    writeFile(path("x/a2/b/new"), "data");
    ASSERT_TRUE(m_rec.waitFor([&](const std::vector<Recorder::Call> &) {
        return m_rec.count(Recorder::CHANGE, path("x/a2/b/new")) == 1;
    }));
    // A new directory filled right away: one scan of the directory.
    ::mkdir(path("fresh").c_str(), 0755);
    for (int i = 0; i < 20; ++i)
        writeFile(path("fresh/f" + std::to_string(i)));
    ASSERT_TRUE(m_rec.waitFor([&](const std::vector<Recorder::Call> &) {
        return m_rec.count(Recorder::SCAN, path("fresh")) == 1;
    }));
    for (const Recorder::Call &c : m_rec.of(Recorder::CHANGE))
        EXPECT_EQ(std::string::npos, c.path.find("/fresh/")) << c.path;
}

TEST_F(WatcherTest, AnOverflowingBurstEndsInOneRescan)
{
    // One thread, kept busy while the burst is made: the kernel's queue overflows (10,000
    // creations of two changes each are beyond its 16,384 entries; a lower limit of this
    // layer's own stands in where the kernel allows more).
    unsigned queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    struct BacklogLimit
    {
        explicit BacklogLimit(bool on)
        {
            platform::testhooks::limitDirectoryChangeBacklog(on ? 5000 : 0);
        }
        ~BacklogLimit() { platform::testhooks::limitDirectoryChangeBacklog(0); }
    } backlog(queued > 19000);
    Ostrel::IOManager io(1, false);
    Recorder rec;
    std::unique_ptr<FSEventsWin> watcher(new FSEventsWin(
        [&](const std::string &p, const Sync::StatBuf *st) { rec.change(p, st); },
        [&](const std::string &p) { rec.scan(p); }, [&](const std::string &p) { rec.removal(p); },
        [&] { rec.started(); }, [&](std::uint32_t code) { rec.error(code); }, io));
    // However the test ends, the watcher stops on a fiber of its own I/O manager before it goes:
    // its read loops still use it until then.
    struct StopOnExit
    {
        Ostrel::IOManager &io;
        std::unique_ptr<FSEventsWin> &watcher;
        ~StopOnExit()
        {
            if (watcher)
                localtest::onFiber(io, [this] {
                    watcher->stop();
                    watcher.reset();
                });
        }
    } stopOnExit{io, watcher};
    watcher->addWatch(m_dir.path());
    localtest::onFiber(io, [&] { watcher->run(); });
    ASSERT_TRUE(rec.waitFor([&](const std::vector<Recorder::Call> &c) { return !c.empty(); }));
    // The burst's folder settles first, handed on as a scan of its own: from then on its files
    // are not absorbed by a pending folder, and each would come through by itself if the watcher
    // passed on any part of the burst.
    ::mkdir(path("burst").c_str(), 0755);
    ASSERT_TRUE(rec.waitFor([&](const std::vector<Recorder::Call> &) {
        return rec.count(Recorder::SCAN, path("burst")) == 1;
    }));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> blocked;
    io.schedule(boost::function<void()>([&blocked, released] {
        blocked.set_value();
        released.wait();
    }));
    blocked.get_future().wait();
    // The I/O manager's one thread is held until the burst is made: a failure here must still
    // let it go, or the stop above could never run.
    int made = 0;
    for (int i = 0; i < 10000; ++i) {
        int fd = ::open(path("burst/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
            break;
        bool written = ::write(fd, "x", 1) == 1;
        ::close(fd);
        if (!written)
            break;
        ++made;
    }
    release.set_value();
    ASSERT_EQ(10000, made);
    // The rescan of all roots (an empty path), not the burst folder's own scan, ends the lost
    // period: a change made from then on must come through as itself.
    ASSERT_TRUE(rec.waitFor([&](const std::vector<Recorder::Call> &) {
        return rec.count(Recorder::SCAN, "") == 1;
    }));
    writeFile(path("marker"));
    ASSERT_TRUE(rec.waitFor([&](const std::vector<Recorder::Call> &) {
        return rec.count(Recorder::CHANGE, path("marker")) == 1;
    }));
    std::vector<Recorder::Call> scans = rec.of(Recorder::SCAN);
    ASSERT_EQ(2u, scans.size());
    EXPECT_EQ(path("burst"), scans[0].path);
    EXPECT_EQ("", scans[1].path);
    // Not one of the burst's files came through by itself: the rescan finds them.
    std::vector<Recorder::Call> changes = rec.of(Recorder::CHANGE);
    ASSERT_EQ(1u, changes.size()) << changes.front().path;
    EXPECT_EQ(path("marker"), changes[0].path);
    EXPECT_TRUE(rec.of(Recorder::REMOVAL).empty());
    EXPECT_TRUE(rec.of(Recorder::ERROR).empty());
    localtest::onFiber(io, [&] {
        watcher->stop();
        watcher.reset();
    });
    io.stop();
}

TEST_F(WatcherTest, ARootDeletedEndsItsWatchWithoutRemovals)
{
    // Long enough a quiet time that the removals are surely still pending when the root goes.
    Ostrel::ScopedConfigVarOverride longer("zosync.quiescetime", "1500");
    ostreltest::LogCapture log("zosync:readdirectorychanges", Ostrel::TRACE);
    auto logged = [&](const std::string &text) {
        for (const std::string &t : log.texts())
            if (t.find(text) != std::string::npos)
                return true;
        return false;
    };
    std::string root = path("root");
    ::mkdir(root.c_str(), 0755);
    writeFile(root + "/top");
    writeFile(root + "/other");
    start({root});
    ASSERT_TRUE(startedLoops(1));
    // A removal reaches the quiescer first, then the root goes.
    ASSERT_EQ(0, ::unlink((root + "/top").c_str()));
    ASSERT_TRUE(localtest::waitUntil([&] { return logged("top: REMOVED"); }, 10000));
    ASSERT_EQ(0, ::unlink((root + "/other").c_str()));
    ASSERT_EQ(0, ::rmdir(root.c_str()));
    ASSERT_TRUE(m_rec.waitFor([&](const std::vector<Recorder::Call> &) {
        return !m_rec.of(Recorder::ERROR).empty();
    }));
    EXPECT_EQ(platform::ERROR_PATH_NOT_FOUND, m_rec.of(Recorder::ERROR)[0].size);
    // The pending removal settles and is held back.
    ASSERT_TRUE(
        localtest::waitUntil([&] { return logged("no longer the same directory"); }, 10000));
    EXPECT_TRUE(m_rec.of(Recorder::REMOVAL).empty());
    EXPECT_EQ(1u, m_rec.of(Recorder::ERROR).size());
}

TEST_F(WatcherTest, CancelEndsEveryLoopWithoutAnErrorAndStopWaitsForThem)
{
    localtest::TempDir second;
    start({m_dir.path(), second.path()});
    ASSERT_TRUE(startedLoops(2));
    stop();
    EXPECT_TRUE(m_rec.of(Recorder::ERROR).empty());
    EXPECT_EQ(nullptr, m_watcher.get());
    // Nothing is watched any more.
    writeFile(path("after-stop"));
    EXPECT_TRUE(m_rec.of(Recorder::CHANGE).empty());
}

TEST_F(WatcherTest, OutOfWatchesIsReportedAndTheRootIsRescannedOnATimer)
{
    ostreltest::LogCapture log("zosync:readdirectorychanges", Ostrel::WARN);
    for (const char *d : {"a", "a/b", "a/b/c"})
        ::mkdir(path(d).c_str(), 0755);
    platform::testhooks::limitDirectoryWatches(2);
    platform::testhooks::setDirectoryRewatchInterval(kQuiesceMs * 3);
    start({m_dir.path()});
    // Rescans keep coming while watches are short.
    ASSERT_TRUE(m_rec.waitFor(
        [&](const std::vector<Recorder::Call> &) { return m_rec.count(Recorder::SCAN, "") >= 2; },
        15000));
    bool warned = false;
    for (const std::string &t : log.texts())
        warned = warned || t.find("Out of directory watches") != std::string::npos;
    EXPECT_TRUE(warned);
    EXPECT_TRUE(m_rec.of(Recorder::ERROR).empty());
}

namespace {

// Where a watcher is destroyed without a stop first: on a plain thread, on a fiber of its I/O
// manager, or on one of its own read loops (from the error callback of a root that went).
enum class DestroyedOn { PLAIN_THREAD, IO_FIBER, OWN_LOOP };

class WatcherDestroyedTest : public ::testing::TestWithParam<DestroyedOn>
{
};

}  // namespace

TEST_P(WatcherDestroyedTest, WhileChangesPourInItWaitsForItsLoopsAndCallsNothingAfterwards)
{
    Ostrel::ScopedConfigVarOverride quiesce("zosync.quiescetime", std::to_string(kQuiesceMs));
    localtest::TempDir pouring, going;
    Ostrel::IOManager io(2, false);
    std::atomic<bool> destroyed{false};
    std::atomic<int> late{0};
    Recorder rec;
    auto noteLate = [&] {
        if (destroyed.load())
            ++late;
    };
    std::unique_ptr<FSEventsWin> watcher;
    watcher.reset(new FSEventsWin(
        [&](const std::string &p, const Sync::StatBuf *st) {
            noteLate();
            rec.change(p, st);
        },
        [&](const std::string &p) {
            noteLate();
            rec.scan(p);
        },
        [&](const std::string &p) {
            noteLate();
            rec.removal(p);
        },
        [&] { rec.started(); },
        [&](std::uint32_t code) {
            noteLate();
            rec.error(code);
            if (GetParam() == DestroyedOn::OWN_LOOP) {
                watcher.reset();
                destroyed.store(true);
            }
        },
        io));
    // Whatever happens, nothing of the watcher outlives the I/O manager it runs on.
    struct Cleanup
    {
        Ostrel::IOManager &io;
        std::unique_ptr<FSEventsWin> &watcher;
        std::atomic<bool> &stopWriting;
        std::thread &writer;
        ~Cleanup()
        {
            stopWriting.store(true);
            if (writer.joinable())
                writer.join();
            if (watcher)
                localtest::onFiber(io, [this] { watcher.reset(); });
        }
    };
    std::atomic<bool> stopWriting{false};
    std::thread writer;
    Cleanup cleanup{io, watcher, stopWriting, writer};

    watcher->addWatch(pouring.path());
    watcher->addWatch(going.path());
    localtest::onFiber(io, [&] { watcher->run(); });
    ASSERT_TRUE(rec.waitFor([&](const std::vector<Recorder::Call> &) {
        return rec.of(Recorder::STARTED).size() == 2;
    }));
    writer = std::thread([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int i = 0; i < 20000 && !stopWriting.load() &&
                        std::chrono::steady_clock::now() < until;
             ++i) {
            writeFile(pouring.path() + "/f" + std::to_string(i), "data");
            // Paced: the changes are to come through as changes, not overflow the queue.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // Changes come through, and keep coming, when the watcher goes.
    ASSERT_TRUE(rec.waitFor([&](const std::vector<Recorder::Call> &) {
        return rec.of(Recorder::CHANGE).size() >= 3;
    }));
    switch (GetParam()) {
    case DestroyedOn::PLAIN_THREAD:
        watcher.reset();
        destroyed.store(true);
        break;
    case DestroyedOn::IO_FIBER:
        localtest::onFiber(io, [&] { watcher.reset(); });
        destroyed.store(true);
        break;
    case DestroyedOn::OWN_LOOP:
        // The root's going ends its loop with an error, whose callback destroys the watcher
        // while the other loop still reads.
        ASSERT_TRUE(boost::filesystem::remove(going.path()));
        ASSERT_TRUE(localtest::waitUntil([&] { return destroyed.load(); }, 10000));
        break;
    }
    EXPECT_EQ(nullptr, watcher.get());
    // The I/O manager ends only once no loop, read or timer of the watcher is left; after that
    // nothing can call back any more.
    stopWriting.store(true);
    writer.join();
    io.stop();
    EXPECT_EQ(0, late.load());
    EXPECT_EQ(GetParam() == DestroyedOn::OWN_LOOP ? 1u : 0u, rec.of(Recorder::ERROR).size());
}

INSTANTIATE_TEST_SUITE_P(Everywhere, WatcherDestroyedTest,
                         ::testing::Values(DestroyedOn::PLAIN_THREAD, DestroyedOn::IO_FIBER,
                                           DestroyedOn::OWN_LOOP),
                         [](const ::testing::TestParamInfo<DestroyedOn> &info) {
                             switch (info.param) {
                             case DestroyedOn::PLAIN_THREAD:
                                 return std::string("OnAPlainThread");
                             case DestroyedOn::IO_FIBER:
                                 return std::string("OnAFiberOfItsIOManager");
                             case DestroyedOn::OWN_LOOP:
                                 return std::string("OnItsOwnReadLoop");
                             }
                             return std::string("Unknown");
                         });
