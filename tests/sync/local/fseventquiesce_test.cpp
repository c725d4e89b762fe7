// The event quiescer fed by hand, on real files, with its timer on a real I/O manager.
#include "sync/local/fseventquiesce.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

#include "ostrel/config.h"
#include "ostrel/string.h"
#include "ostrel/log_capture_util.h"
#include "sync/local/local_watch_util.h"
#include "sync/local/pathmapper_sync.h"
#include "sync/local/placed_files.h"
#include "sync/local/refused_names.h"
#include "sync/services/notifications.h"
#include "sync/transfer/transfer_job.h"
#include "sync/local/posted_notices.h"

using localtest::Recorder;
using localtest::appendFile;
using localtest::writeFile;
using Sync::WinFSEventQuiesce;

namespace {

constexpr int kQuiesceWaitMs = 400;

class QuiesceTest : public ::testing::Test
{
public:
    QuiesceTest()
        : m_quiesce("zosync.quiescetime", std::to_string(kQuiesceWaitMs)), m_io(2, false)
    {
        m_quiescer.reset(new WinFSEventQuiesce(
            Ostrel::toUtf16(m_dir.path() + "/"),
            [this](const std::string &p, const Sync::StatBuf *st) {
                // A callback that cannot take a path, as the synchroniser once could not.
                if (!m_refuse.empty() && p == path(m_refuse))
                    throw std::invalid_argument("Local path is outside local root");
                m_rec.change(p, st);
            },
            [this](const std::string &p) { m_rec.scan(p); },
            [this](const std::string &p) { m_rec.removal(p); }, m_io));
    }
    ~QuiesceTest() override
    {
        // The quiescer waits for its timer pass on a fiber.
        localtest::onFiber(m_io, [this] { m_quiescer.reset(); });
        m_io.stop();
    }
    void add(const std::string &name, std::uint32_t action)
    {
        localtest::onFiber(m_io, [&] { m_quiescer->addEvent(Ostrel::toUtf16(name), action); });
    }
    std::string path(const std::string &name) const { return m_dir.path() + "/" + name; }
    // Waits until every pending path has been handed on or dropped: the timer stops then, and
    // one more quiet period passes without calls.
    bool settle(std::size_t expectedCalls)
    {
        return m_rec.waitFor(
            [&](const std::vector<Recorder::Call> &c) { return c.size() >= expectedCalls; });
    }

    Ostrel::ScopedConfigVarOverride m_quiesce;
    localtest::TempDir m_dir;
    std::string m_refuse;  // a name whose change the change callback refuses
    Ostrel::IOManager m_io;
    Recorder m_rec;
    WinFSEventQuiesce::ptr m_quiescer;
};

}  // namespace

TEST_F(QuiesceTest, ABurstOfModificationsIsHandedOnOnceAfterTheFileSettles)
{
    // A quiet time well above the pause between writes, also on a slow machine.
    constexpr int kLongerMs = 600;
    Ostrel::ScopedConfigVarOverride longer("zosync.quiescetime", std::to_string(kLongerMs));
    writeFile(path("grow"), "");
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) {
        appendFile(path("grow"), "0123456789");
        add("grow", 3);
        last = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(settle(1));
    std::vector<Recorder::Call> c = m_rec.calls();
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(Recorder::CHANGE, c[0].kind);
    EXPECT_EQ(path("grow"), c[0].path);
    EXPECT_EQ(80u, c[0].size);
    EXPECT_GE(c[0].when - last, std::chrono::milliseconds(kLongerMs));
    // Nothing more comes for it.
    add("marker", 2);
    ASSERT_TRUE(settle(2));
    EXPECT_EQ(1u, m_rec.count(Recorder::CHANGE, path("grow")));
}

TEST_F(QuiesceTest, FoldingOfNotifications)
{
    struct Case
    {
        const char *what;
        std::function<void(QuiesceTest &)> act;
        std::vector<std::pair<Recorder::Kind, std::string>> expected;
    };
    std::vector<Case> cases = {
        {"added then modified is one change",
         [](QuiesceTest &t) {
             writeFile(t.path("a"), "abc");
             t.add("a", 1);
             t.add("a", 3);
         },
         {{Recorder::CHANGE, "a"}}},
        {"renamed-to then modified is one change",
         [](QuiesceTest &t) {
             writeFile(t.path("r"), "abc");
             t.add("r", 5);
             t.add("r", 3);
         },
         {{Recorder::CHANGE, "r"}}},
        {"a new directory filled at once is one scan",
         [](QuiesceTest &t) {
             ::mkdir(t.path("d").c_str(), 0755);
             t.add("d", 1);
             for (const char *f : {"d/1", "d/2", "d/3"}) {
                 writeFile(t.path(f));
                 t.add(f, 1);
             }
         },
         {{Recorder::SCAN, "d"}}},
        {"removing a directory discards what was pending below it",
         [](QuiesceTest &t) {
             ::mkdir(t.path("gone").c_str(), 0755);
             writeFile(t.path("gone/f"));
             t.add("gone/f", 1);
             t.add("gone/g", 2);
             ::unlink(t.path("gone/f").c_str());
             ::rmdir(t.path("gone").c_str());
             t.add("gone", 2);
         },
         {{Recorder::REMOVAL, "gone"}}},
        {"added and removed before settling is a removal",
         [](QuiesceTest &t) {
             writeFile(t.path("brief"));
             t.add("brief", 1);
             ::unlink(t.path("brief").c_str());
             t.add("brief", 2);
         },
         {{Recorder::REMOVAL, "brief"}}},
        {"renamed away is a removal",
         [](QuiesceTest &t) { t.add("old", 4); },
         {{Recorder::REMOVAL, "old"}}},
        {"a path that cannot be read is dropped, and so is a directory's own modification",
         [](QuiesceTest &t) {
             t.add("never-there", 1);
             ::mkdir(t.path("dm").c_str(), 0755);
             t.add("dm", 3);
             writeFile(t.path("vanishing"));
             t.add("vanishing", 1);
             ::unlink(t.path("vanishing").c_str());
             t.add("after", 2);
         },
         {{Recorder::REMOVAL, "after"}}},
        {"an action outside 1 to 5 is ignored",
         [](QuiesceTest &t) {
             t.add("odd", 9);
             t.add("after2", 2);
         },
         {{Recorder::REMOVAL, "after2"}}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t before = m_rec.calls().size();
        c.act(*this);
        ASSERT_TRUE(settle(before + c.expected.size()));
        // The last expected call has come: anything else due in the same pass came with it.
        std::vector<Recorder::Call> calls = m_rec.calls();
        std::vector<std::pair<Recorder::Kind, std::string>> got;
        for (std::size_t i = before; i < calls.size(); ++i)
            got.emplace_back(calls[i].kind, calls[i].path.substr(m_dir.path().size() + 1));
        EXPECT_EQ(c.expected, got);
    }
}

TEST_F(QuiesceTest, LostNotificationsEndInOneRescanOnceTheTreeIsQuiet)
{
    writeFile(path("f"));
    add("f", 1);
    localtest::onFiber(m_io, [this] { m_quiescer->onEventsLost(); });
    auto last = std::chrono::steady_clock::now();
    // Every notification meanwhile postpones the rescan and is not handed on by itself.
    for (int i = 0; i < 5; ++i) {
        add("f", 3);
        last = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(settle(1));
    std::vector<Recorder::Call> c = m_rec.calls();
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(Recorder::SCAN, c[0].kind);
    EXPECT_EQ("", c[0].path);
    EXPECT_GE(c[0].when - last, std::chrono::milliseconds(kQuiesceWaitMs));
    add("marker", 2);
    ASSERT_TRUE(settle(2));
    EXPECT_EQ(1u, m_rec.of(Recorder::SCAN).size());
}

TEST_F(QuiesceTest, SpecialFilesAreSkippedAndLinksAreNeverScannedThrough)
{
    localtest::TempDir outside;
    ASSERT_EQ(0, ::mkfifo(path("fifo").c_str(), 0644));
    ASSERT_EQ(0, ::symlink(outside.path().c_str(), path("link").c_str()));
    add("fifo", 1);
    add("link", 1);
    ASSERT_TRUE(settle(1));
    add("marker", 2);
    ASSERT_TRUE(settle(2));
    std::vector<Recorder::Call> c = m_rec.calls();
    ASSERT_EQ(2u, c.size());
    // The link is an entry of its own, handed on as a file: never a directory to scan.
    EXPECT_EQ(Recorder::CHANGE, c[0].kind);
    EXPECT_EQ(path("link"), c[0].path);
    EXPECT_EQ(outside.path().size(), c[0].size);
    EXPECT_EQ(Recorder::REMOVAL, c[1].kind);
}

TEST_F(QuiesceTest, RemovalsAreNotHandedOnWhenTheRootIsGoneOrReplaced)
{
    ostreltest::LogCapture log("zosync:readdirectorychanges", Ostrel::WARN);
    // The root is moved away and a new, empty directory takes its name: what was in the old
    // root is not removed from the new one.
    localtest::TempDir elsewhere;
    add("a", 2);
    add("b", 4);
    std::string moved = elsewhere.path() + "/moved";
    ASSERT_EQ(0, ::rename(m_dir.path().c_str(), moved.c_str()));
    ASSERT_EQ(0, ::mkdir(m_dir.path().c_str(), 0755));
    ASSERT_TRUE(localtest::waitUntil(
        [&] {
            for (const std::string &t : log.texts())
                if (t.find("no longer the same directory") != std::string::npos)
                    return true;
            return false;
        },
        10000));
    EXPECT_TRUE(m_rec.of(Recorder::REMOVAL).empty());
    // Gone altogether: the same.
    add("c", 2);
    ASSERT_EQ(0, ::rmdir(m_dir.path().c_str()));
    ASSERT_TRUE(localtest::waitUntil([&] { return log.texts().size() >= 2; }, 10000));
    EXPECT_TRUE(m_rec.of(Recorder::REMOVAL).empty());
    ASSERT_EQ(0, ::rename(moved.c_str(), m_dir.path().c_str()));
}

// The engine's own placements: a file still exactly as placed is not handed on, whether its
// placement was noted before its notification came or only while it waited; a user's edit right
// after the placement, or another file put in its place with the same size and time, is.
TEST_F(QuiesceTest, OwnPlacementsAreDroppedAndEverythingElseAfterThemHandedOn)
{
    auto placed = std::make_shared<Sync::PlacedFiles>();
    m_quiescer->setPlacedFiles(placed);
    auto place = [&](const std::string &name) {
        // As a download is placed: written beside, stamped with the version's time, moved in.
        const std::string staged = m_dir.path() + "/.staged-" + name;
        writeFile(staged, "placed content");
        struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, staged.c_str(), times, 0));
        ASSERT_EQ(0, ::rename(staged.c_str(), path(name).c_str()));
    };

    place("early");
    placed->note(path("early"));
    add("early", 5);

    place("late");
    add("late", 5);
    placed->note(path("late"));

    place("edited");
    placed->note(path("edited"));
    add("edited", 5);
    appendFile(path("edited"), "!");
    add("edited", 3);

    place("swapped");
    placed->note(path("swapped"));
    add("swapped", 5);
    {
        const std::string other = m_dir.path() + "/.other";
        writeFile(other, "placed content");
        struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, other.c_str(), times, 0));
        ASSERT_EQ(0, ::rename(other.c_str(), path("swapped").c_str()));
        add("swapped", 5);
    }

    writeFile(path("marker"), "m");
    add("marker", 1);
    ASSERT_TRUE(m_rec.waitFor([](const std::vector<Recorder::Call> &c) { return c.size() >= 3; }));
    // Everything pending went in the same pass as the marker, or earlier.
    ASSERT_TRUE(m_rec.waitFor([&](const std::vector<Recorder::Call> &) {
        return m_rec.count(Recorder::CHANGE, path("marker")) == 1;
    }));
    EXPECT_EQ(0u, m_rec.count(Recorder::CHANGE, path("early")));
    EXPECT_EQ(0u, m_rec.count(Recorder::CHANGE, path("late")));
    EXPECT_EQ(1u, m_rec.count(Recorder::CHANGE, path("edited")));
    EXPECT_EQ(1u, m_rec.count(Recorder::CHANGE, path("swapped")));
    EXPECT_EQ(3u, m_rec.calls().size());
}

// A path whose change callback fails is logged; the paths that quiesced in the same pass are
// handed on all the same (one refusal once dropped every change of its pass).
TEST_F(QuiesceTest, APathItsCallbackRefusesDoesNotStopThePathsBesideIt)
{
    ostreltest::LogCapture log("zosync:readdirectorychanges", Ostrel::TRACE);
    m_refuse = "b-refused";
    for (const char *name : {"a-first", "b-refused", "c-after", "d-last"}) {
        writeFile(path(name), name);
        add(name, 1);
    }
    add("e-removed", 2);
    ASSERT_TRUE(settle(4));
    std::vector<std::pair<Recorder::Kind, std::string>> got;
    for (const Recorder::Call &c : m_rec.calls())
        got.emplace_back(c.kind, c.path.substr(m_dir.path().size() + 1));
    const std::vector<std::pair<Recorder::Kind, std::string>> expected{
        {Recorder::CHANGE, "a-first"},
        {Recorder::CHANGE, "c-after"},
        {Recorder::CHANGE, "d-last"},
        {Recorder::REMOVAL, "e-removed"}};
    EXPECT_EQ(expected, got);
    EXPECT_EQ(1u, log.count("Unexpected exception in WinFSEventQuiesce timer - " +
                            path("b-refused") + ": "));
}

// Names the path mapper refuses, as the watcher meets them: each is dropped alone and told once,
// however often it is touched, with no ERROR; a folder of such a name is told once for what is in
// it; a removal of one is no removal; a rename out of one is the arrival of its good name, a
// rename into one the departure of the good name.
TEST_F(QuiesceTest, RefusedNamesAreDroppedAloneAndToldOnce)
{
    ostreltest::LogCapture quiesceLog("zosync:readdirectorychanges", Ostrel::TRACE);
    ostreltest::LogCapture scanLog("zosync:localscan", Ostrel::TRACE);
    localtest::PostedNotices posted(Sync::Notification::UPLOAD_ERROR);
    Sync::SyncPathMapper mapper("/sync/1");
    mapper.addLocalRoot(m_dir.path());
    m_quiescer->setRefusedNames(std::make_shared<Sync::RefusedNames>(mapper));

    writeFile(path("back\\slash.txt"), "refused");
    ::mkdir(path("a\\b").c_str(), 0755);
    writeFile(path("a\\b/in.txt"), "in a refused folder");
    writeFile(path("good.txt"), "good");
    writeFile(path("renamed-out"), "was refused");
    writeFile(path("good\\renamed"), "was good");
    for (int round = 0; round < 3; ++round) {
        writeFile(path("back\\slash.txt"), "touched " + std::to_string(round));
        add("back\\slash.txt", round == 0 ? 1 : 3);
        add("a\\b/in.txt", 3);
    }
    add("a\\b", 1);
    add("good.txt", 1);
    add("gone\\name", 2);
    add("renamed\\out", 4);
    add("renamed-out", 5);
    add("good-renamed-away", 4);
    add("good\\renamed", 5);
    ASSERT_TRUE(settle(3));
    std::vector<std::pair<Recorder::Kind, std::string>> got;
    for (const Recorder::Call &c : m_rec.calls())
        got.emplace_back(c.kind, c.path.substr(m_dir.path().size() + 1));
    const std::vector<std::pair<Recorder::Kind, std::string>> expected{
        {Recorder::REMOVAL, "good-renamed-away"},
        {Recorder::CHANGE, "good.txt"},
        {Recorder::CHANGE, "renamed-out"}};
    EXPECT_EQ(expected, got);

    typedef std::set<localtest::PostedNotices::Notice> Notices;
    const Notices told{{Sync::TransferErrors::ILLEGAL_PATH, path("back\\slash.txt")},
                       {Sync::TransferErrors::ILLEGAL_PATH, path("a\\b")},
                       {Sync::TransferErrors::ILLEGAL_PATH, path("good\\renamed")}};
    EXPECT_EQ(3u, posted.count());
    EXPECT_EQ(told, posted.distinct());
    EXPECT_EQ(1u, scanLog.count("Skipping " + path("back\\slash.txt") +
                                ": its name holds \"\\\", which other systems take for a "
                                "folder separator; it is not synced"));
    EXPECT_EQ(1u, scanLog.count("Skipping " + path("a\\b") + ": its name holds \"\\\""));
    EXPECT_EQ(1u, scanLog.count("; it is not synced, nor is anything in it"));
    EXPECT_EQ(3u, scanLog.count("Skipping "));
    EXPECT_EQ(0u, quiesceLog.count("Unexpected exception"));
}

// A refused name that goes away (removed, or renamed to a good name) and comes back later in the
// same run is told again: the user is told of each time it stands, not only the first.
TEST_F(QuiesceTest, ARefusedNameThatComesBackIsToldAgain)
{
    localtest::PostedNotices posted(Sync::Notification::UPLOAD_ERROR);
    Sync::SyncPathMapper mapper("/sync/1");
    mapper.addLocalRoot(m_dir.path());
    m_quiescer->setRefusedNames(std::make_shared<Sync::RefusedNames>(mapper));

    // Each round ends with a good file's change, which tells that the round's events are through.
    std::size_t calls = 0;
    auto round = [&](const std::string &marker) {
        writeFile(path(marker), marker);
        add(marker, 1);
        return settle(++calls);
    };
    writeFile(path("q?.txt"), "refused");
    add("q?.txt", 1);
    ::mkdir(path("dir?x").c_str(), 0755);
    add("dir?x", 1);
    ASSERT_TRUE(round("m1"));
    EXPECT_EQ(2u, posted.count());

    // Renamed to a good name and the folder removed: gone, so nothing more is told of them.
    ASSERT_EQ(0, ::rename(path("q?.txt").c_str(), path("q.txt").c_str()));
    add("q?.txt", 4);
    add("q.txt", 5);
    ++calls;  // the good name arrives
    ASSERT_EQ(0, ::rmdir(path("dir?x").c_str()));
    add("dir?x", 2);
    ASSERT_TRUE(round("m2"));
    EXPECT_EQ(2u, posted.count());

    // Both come back: each is told again, once.
    ASSERT_EQ(0, ::rename(path("q.txt").c_str(), path("q?.txt").c_str()));
    add("q.txt", 4);
    add("q?.txt", 5);
    ++calls;  // the good name leaves
    ::mkdir(path("dir?x").c_str(), 0755);
    add("dir?x", 1);
    writeFile(path("q?.txt"), "touched");
    add("q?.txt", 3);
    ASSERT_TRUE(round("m3"));
    typedef std::pair<std::int32_t, std::string> Notice;
    const std::set<Notice> told{{Sync::TransferErrors::ILLEGAL_PATH, path("q?.txt")},
                                {Sync::TransferErrors::ILLEGAL_PATH, path("dir?x")}};
    EXPECT_EQ(4u, posted.count());
    EXPECT_EQ(told, posted.distinct());
}
