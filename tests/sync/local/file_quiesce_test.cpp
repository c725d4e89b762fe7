// The file quiesce manager on real files, with its timer on a real I/O manager.
#include "sync/local/file_quiesce.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ostrel/config.h"
#include "ostrel/log_capture_util.h"
#include "sync/local/local_watch_util.h"

using localtest::Recorder;
using localtest::appendFile;
using localtest::writeFile;
using Sync::FileQuiesceManager;

namespace {

constexpr int kIntervalMs = 200;

class FileQuiesceTest : public ::testing::Test
{
public:
    FileQuiesceTest()
        : m_interval("zosync.scanquiesce", std::to_string(kIntervalMs)),
          m_log("zosync:localscan", Ostrel::TRACE),
          m_io(new Ostrel::IOManager(2, false))
    {
        m_manager.reset(new FileQuiesceManager(
            [this](const std::string &p, const Sync::StatBuf *st) {
                // A callback that cannot take a path, as the synchroniser once could not.
                if (!m_refuse.empty() && p == m_refuse)
                    throw std::invalid_argument("Local path is outside local root");
                m_files.change(p, st);
            },
            [this](const std::string &p, const Sync::StatBuf *st) { m_dirs.change(p, st); },
            [this](bool active) {
                std::lock_guard<std::mutex> lock(m_activityMutex);
                m_activity.push_back(active);
            },
            m_io));
    }
    ~FileQuiesceTest() override
    {
        localtest::onFiber(*m_io, [this] {
            m_manager->stop();
            m_manager.reset();
        });
        m_io->stop();
    }
    void add(const std::string &path, bool exists, std::uint64_t previous, bool directory = false)
    {
        Sync::StatBuf st;
        bool have = exists && Sync::statPath(path, st) == 0;
        localtest::onFiber(*m_io, [&] {
            m_manager->addEvent(path, have ? &st : nullptr, previous, directory);
        });
    }
    void scan(bool begin)
    {
        localtest::onFiber(*m_io, [&] { begin ? m_manager->beginScan() : m_manager->endScan(); });
    }
    std::size_t logged(const std::string &text) const
    {
        std::size_t n = 0;
        for (const std::string &t : m_log.texts())
            if (t.find(text) != std::string::npos)
                ++n;
        return n;
    }
    bool awaitLog(const std::string &text, std::size_t times = 1)
    {
        return localtest::waitUntil([&] { return logged(text) >= times; }, 10000);
    }
    std::vector<bool> activity()
    {
        std::lock_guard<std::mutex> lock(m_activityMutex);
        return m_activity;
    }
    std::string path(const std::string &name) const { return m_dir.path() + "/" + name; }

    Ostrel::ScopedConfigVarOverride m_interval;
    ostreltest::LogCapture m_log;
    localtest::TempDir m_dir;
    boost::shared_ptr<Ostrel::IOManager> m_io;
    Recorder m_files, m_dirs;
    std::mutex m_activityMutex;
    std::vector<bool> m_activity;
    std::unique_ptr<FileQuiesceManager> m_manager;
    std::string m_refuse;  // a path whose change the file callback refuses
};

}  // namespace

TEST_F(FileQuiesceTest, NothingIsHandedOnWhileAScanRunsNorWithinAnIntervalAfterIt)
{
    writeFile(path("f"), "abc");
    scan(true);
    add(path("f"), true, FileQuiesceManager::NEW_PATH);
    ASSERT_TRUE(awaitLog("Quiesce check delayed during scan", 2));
    EXPECT_TRUE(m_files.calls().empty());
    scan(false);
    auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_files.waitFor([](const std::vector<Recorder::Call> &c) { return !c.empty(); }));
    std::vector<Recorder::Call> c = m_files.calls();
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(path("f"), c[0].path);
    EXPECT_EQ(3u, c[0].size);
    EXPECT_GE(c[0].when - ended, std::chrono::milliseconds(kIntervalMs));
}

TEST_F(FileQuiesceTest, AGrowingFileIsHandedOnOnceItStopsChanging)
{
    writeFile(path("grow"), "");
    add(path("grow"), true, FileQuiesceManager::NEW_PATH);
    // Grows across several looks, then stops.
    for (int i = 0; i < 20; ++i) {
        appendFile(path("grow"), "0123456789");
        std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs / 4));
    }
    ASSERT_TRUE(m_files.waitFor([](const std::vector<Recorder::Call> &c) { return !c.empty(); }));
    std::vector<Recorder::Call> c = m_files.calls();
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(200u, c[0].size);
    EXPECT_GE(logged("Size change"), 1u);
}

TEST_F(FileQuiesceTest, TemporaryChangesAreDropped)
{
    // A new file gone again before it settled.
    writeFile(path("brief"));
    add(path("brief"), true, FileQuiesceManager::NEW_PATH);
    ASSERT_EQ(0, ::unlink(path("brief").c_str()));
    ASSERT_TRUE(awaitLog("Ignoring temporary change for file " + path("brief")));
    // A file whose time is back to what the engine knew.
    writeFile(path("same"), "abc");
    struct stat st;
    ASSERT_EQ(0, ::stat(path("same").c_str(), &st));
    add(path("same"), true, static_cast<std::uint64_t>(st.st_mtime));
    ASSERT_TRUE(awaitLog("Ignoring temporary change for file " + path("same")));
    // A directory the engine knew already.
    ASSERT_EQ(0, ::mkdir(path("known").c_str(), 0755));
    add(path("known"), true, 1000, true);
    ASSERT_TRUE(awaitLog("Ignoring temporary change for directory " + path("known")));
    EXPECT_TRUE(m_files.calls().empty());
    EXPECT_TRUE(m_dirs.calls().empty());
}

TEST_F(FileQuiesceTest, DeletionsComeLastAndDeepestFirst)
{
    writeFile(path("plain.txt"), "x");
    // Known paths that are gone: handed on with no status at the first look that still finds
    // them gone.
    add(path("A"), false, 1000, true);
    add(path("A/b.txt"), false, 1000);
    add(path("plain.txt"), true, FileQuiesceManager::NEW_PATH);
    ASSERT_TRUE(m_dirs.waitFor([](const std::vector<Recorder::Call> &c) { return !c.empty(); }));
    std::vector<Recorder::Call> files = m_files.calls();
    std::vector<Recorder::Call> dirs = m_dirs.calls();
    ASSERT_EQ(2u, files.size());
    ASSERT_EQ(1u, dirs.size());
    EXPECT_EQ(path("plain.txt"), files[0].path);
    EXPECT_EQ(1u, files[0].size);
    EXPECT_EQ(path("A/b.txt"), files[1].path);
    EXPECT_EQ(~0ull, files[1].size);  // no status
    EXPECT_EQ(path("A"), dirs[0].path);
    EXPECT_LE(files[1].when, dirs[0].when);
}

TEST_F(FileQuiesceTest, ActivityIsReportedFromTheFirstChangeToTheLastHandedOn)
{
    writeFile(path("a"));
    writeFile(path("b"));
    add(path("a"), true, FileQuiesceManager::NEW_PATH);
    add(path("b"), true, FileQuiesceManager::NEW_PATH);
    EXPECT_EQ(std::vector<bool>{true}, activity());
    ASSERT_TRUE(m_files.waitFor([](const std::vector<Recorder::Call> &c) { return c.size() == 2; }));
    ASSERT_TRUE(localtest::waitUntil([&] { return activity().size() == 2; }, 10000));
    EXPECT_EQ((std::vector<bool>{true, false}), activity());
}

TEST_F(FileQuiesceTest, AnEndWithoutABeginIsOnlyLogged)
{
    scan(false);
    EXPECT_EQ(1u, logged("Unexpected call to FileQuiesceManager::endScan"));
    // And changes nothing: a change is still handed on after one interval.
    writeFile(path("x"));
    add(path("x"), true, FileQuiesceManager::NEW_PATH);
    EXPECT_TRUE(m_files.waitFor([](const std::vector<Recorder::Call> &c) { return !c.empty(); }));
}

namespace {

// One reader of the quiet time, for the manager, the local synchroniser (0: no manager) and the
// change detector: registered once, 2000 ms unless set.
TEST(ScanQuiesceSetting, OneReaderWithItsDefault)
{
    Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup("zosync.scanquiesce");
    ASSERT_TRUE(var);
    EXPECT_TRUE(boost::dynamic_pointer_cast<Ostrel::ConfigVar<std::uint64_t>>(var));
    EXPECT_EQ(var->description(), "file stabilization wait time (ms)");
    EXPECT_EQ(var->toString(), "2000");
    EXPECT_EQ(Sync::scanQuiesceMs(), 2000u);
    for (const char *value : {"0", "1", "350"}) {
        Ostrel::ScopedConfigVarOverride set("zosync.scanquiesce", value);
        EXPECT_EQ(Sync::scanQuiesceMs(), std::stoull(value));
    }
    EXPECT_EQ(Sync::scanQuiesceMs(), 2000u);
}

}  // namespace

// A change whose callback fails is logged; the changes and deletions that settled in the same
// pass are handed on all the same (one refusal once dropped every change of its pass, and with
// it every file a start-up scan had found).
TEST_F(FileQuiesceTest, AChangeItsCallbackRefusesDoesNotStopTheOthers)
{
    m_refuse = path("b-refused");
    for (const char *name : {"a-first", "b-refused", "c-after", "d-last"}) {
        writeFile(path(name), name);
        add(path(name), true, FileQuiesceManager::NEW_PATH);
    }
    add(path("e-deleted"), false, 1000);
    ASSERT_TRUE(
        m_files.waitFor([](const std::vector<Recorder::Call> &c) { return c.size() >= 4; }));
    ASSERT_TRUE(awaitLog("FileQuiesceManager::onTimer complete"));
    std::vector<std::string> got;
    for (const Recorder::Call &c : m_files.calls())
        got.push_back(c.path.substr(m_dir.path().size() + 1) + (c.size == ~0ull ? " gone" : ""));
    EXPECT_EQ(std::vector<std::string>({"a-first", "c-after", "d-last", "e-deleted gone"}), got);
    EXPECT_EQ(1u, logged("Unexpected exception in periodic file quiesce check - " +
                         path("b-refused") + ": "));
}
