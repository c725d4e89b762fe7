// The local synchroniser's life cycle on a real sync folder: the initial scan and its byte total,
// the parent folders of backup roots, the watcher wired to the change handling (files created,
// folders added, removals), the periodic rescan, the watcher's callbacks, and stop, which returns
// only after a running rescan has ended. The file queue is built over the TLS stand-in but not run,
// so the jobs stay where the test looks.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sync/local/local_sync_side.h"
#include "sync/services/notifications.h"

namespace {

using localsynctest::LocalSyncSide;
using localsynctest::Options;
using Sync::Notification;
using Sync::NotificationCenter;
using Sync::SendJob;

using localsynctest::Queued;
using localsynctest::pendingJobs;

bool hasPending(LocalSyncSide &side, const std::string &local, std::int64_t size, bool directory)
{
    for (const Queued &q : pendingJobs(side))
        if (q.local == local && q.directory == directory && (size == -2 || q.size == size))
            return true;
    return false;
}

// Polls every 20 ms until cond holds, at most timeoutMs.
bool waitUntil(const std::function<bool()> &cond, int timeoutMs = 20000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

Sync::StatBuf statusOf(const std::string &path)
{
    Sync::StatBuf st;
    if (Sync::statPath(path, st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return st;
}

void recordAsSynced(LocalSyncSide &side, const std::string &name)
{
    Sync::StatBuf st = statusOf(side.local(name));
    Sync::Snapshot::FileInfo row;
    row.size = st.size;
    row.mtime = st.mtime;
    row.stime = 1700000001;
    side.snapshot->setFile(side.local(name), &row);
}

// Records the notifications of the given types while it lives; a hook may run on each.
class Listener
{
public:
    explicit Listener(std::uint32_t mask,
                      std::function<void(const Notification &)> hook = nullptr)
        : m_hook(hook)
    {
        m_id = NotificationCenter::instance().addListener(
            [this](const Notification &n, int) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_seen.push_back(n);
                }
                if (m_hook)
                    m_hook(n);
            },
            mask);
    }
    ~Listener() { NotificationCenter::instance().removeListener(m_id); }
    std::vector<Notification> seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    std::size_t count(Notification::ChangeType type, std::int32_t code)
    {
        std::size_t n = 0;
        for (const Notification &s : seen())
            n += s.type == type && s.code == code;
        return n;
    }

private:
    std::function<void(const Notification &)> m_hook;
    std::mutex m_mutex;
    std::vector<Notification> m_seen;
    int m_id;
};

Options plain()
{
    Options o;
    o.continuous = false;
    return o;
}

TEST(LocalSynchronizer, InitialScanQueuesNewFilesAndCountsTheRecordedBytes)
{
    LocalSyncSide side(plain());
    jobtest::writeFile(side.local("known.bin"), std::string(100, 'k'));
    recordAsSynced(side, "known.bin");
    jobtest::writeFile(side.local("fresh.txt"), "fresh");
    side.quotaUsed.total = 1000;
    side.run([&] { side.sync->run(); });
    EXPECT_EQ(side.quotaUsed.total.load(), 1100u);
    EXPECT_TRUE(hasPending(side, side.local("fresh.txt"), 5, false));
    EXPECT_FALSE(hasPending(side, side.local("known.bin"), -2, false));
    // The periodic rescan is registered (the default interval is seven hours).
    EXPECT_TRUE(side.impl().rescanTimer);
}

TEST(LocalSynchronizer, AfterAFullSyncElsewhereRunOnlyWatchesAndSchedules)
{
    LocalSyncSide side;
    jobtest::writeFile(side.local("known.bin"), std::string(100, 'k'));
    recordAsSynced(side, "known.bin");
    jobtest::writeFile(side.local("fresh.txt"), "fresh");
    Listener watching(Notification::WATCHING_LOCAL_FOLDER);
    side.sync->setInitialScanDoneElsewhere(true);
    side.run([&] { side.sync->run(); });
    EXPECT_EQ(side.quotaUsed.total.load(), 0u);
    EXPECT_TRUE(pendingJobs(side).empty());
    EXPECT_TRUE(side.impl().rescanTimer);
    EXPECT_TRUE(side.impl().watcher);
    EXPECT_TRUE(waitUntil([&] { return watching.count(Notification::WATCHING_LOCAL_FOLDER, 1); }));
    side.run([&] { side.sync->stop(); });
    EXPECT_EQ(watching.count(Notification::WATCHING_LOCAL_FOLDER, 0), 1u);
    EXPECT_FALSE(side.impl().watcher);
    EXPECT_FALSE(side.impl().rescanTimer);
}

// The engine arms the watch before its full synchronisation walks the folder: a file made after
// that walk and before run (which scans nothing then) is reported once run has started the
// watch's loops; before run no loop runs, so nothing is reported and no watch says it started.
TEST(LocalSynchronizer, FileMadeBetweenArmingAndRunIsReportedAfterRun)
{
    LocalSyncSide side;
    Listener watching(Notification::WATCHING_LOCAL_FOLDER);
    side.sync->setInitialScanDoneElsewhere(true);
    side.run([&] { side.sync->armWatch(); });
    ASSERT_TRUE(side.impl().watcher);
    jobtest::writeFile(side.local("between.txt"), "made after the walk");
    EXPECT_EQ(watching.count(Notification::WATCHING_LOCAL_FOLDER, 1), 0u);
    EXPECT_TRUE(pendingJobs(side).empty());
    side.run([&] { side.sync->run(); });
    EXPECT_TRUE(waitUntil([&] { return watching.count(Notification::WATCHING_LOCAL_FOLDER, 1); }));
    EXPECT_TRUE(waitUntil([&] { return hasPending(side, side.local("between.txt"), 19, false); }));
    side.run([&] { side.sync->stop(); });
    EXPECT_FALSE(side.impl().watcher);
}

TEST(LocalSynchronizer, NoRescanTimerWithoutAnInterval)
{
    for (const char *interval : {"0", "-5"}) {
        SCOPED_TRACE(interval);
        LocalSyncSide side(plain());
        side.setting("zosync.localscaninterval", interval);
        side.run([&] { side.sync->run(); });
        EXPECT_FALSE(side.impl().rescanTimer);
        side.run([&] { side.sync->stop(); });
    }
}

TEST(LocalSynchronizer, PeriodicRescanFindsWhatNoWatcherReported)
{
    LocalSyncSide side(plain());
    side.setting("zosync.localscaninterval", "1");
    side.sync->setInitialScanDoneElsewhere(true);
    side.run([&] { side.sync->run(); });
    jobtest::writeFile(side.local("unwatched.txt"), "found later");
    EXPECT_TRUE(waitUntil([&] { return hasPending(side, side.local("unwatched.txt"), 11, false); }));
}

TEST(LocalSynchronizer, BackupRunQueuesTheParentFoldersOfEachRootFirst)
{
    Options options = plain();
    options.syncMode = false;
    LocalSyncSide side(options);
    side.run([&] { side.sync->run(); });
    Sync::PathMapper &mapper = side.config.pathMapper();
    std::set<std::string, Sync::fs_less> parents = mapper.calculateParentDirectories();
    ASSERT_FALSE(parents.empty());
    for (const std::string &remote : parents) {
        SCOPED_TRACE(remote);
        EXPECT_TRUE(hasPending(side, mapper.remoteToLocal(remote), 0, true));
    }
    // The root itself is a new folder of the backup: its creation follows from the scan.
    EXPECT_TRUE(hasPending(side, side.root(), 0, true));

    // In sync mode the folders above the sync folder are never asked for.
    LocalSyncSide sync(plain());
    sync.run([&] { sync.sync->run(); });
    for (const Queued &q : pendingJobs(sync))
        EXPECT_FALSE(q.directory) << q.local;
}

TEST(LocalSynchronizer, WatcherTurnsFolderChangesIntoJobs)
{
    LocalSyncSide side;
    side.setting("zosync.quiescetime", "200");
    jobtest::writeFile(side.local("old.txt"), "synced before");
    recordAsSynced(side, "old.txt");
    Listener queued(Notification::TRANSFER_QUEUED);
    Listener watching(Notification::WATCHING_LOCAL_FOLDER);
    side.run([&] { side.sync->run(); });
    ASSERT_TRUE(waitUntil([&] { return watching.count(Notification::WATCHING_LOCAL_FOLDER, 1); }));

    // A file created and written in several steps is queued once, with its final size.
    std::string created = side.local("created.txt");
    jobtest::writeFile(created, "part one");
    jobtest::writeFile(created, "part one, part two");
    EXPECT_TRUE(waitUntil([&] { return hasPending(side, created, 18, false); }));

    // A folder added with a file inside: the folder's creation and the file's upload.
    ASSERT_EQ(::mkdir(side.local("added").c_str(), 0700), 0);
    jobtest::writeFile(side.local("added/inner.txt"), "inner");
    EXPECT_TRUE(waitUntil([&] { return hasPending(side, side.local("added"), 0, true); }));
    EXPECT_TRUE(waitUntil([&] { return hasPending(side, side.local("added/inner.txt"), 5, false); }));

    // A synced file removed: its deletion.
    ::unlink(side.local("old.txt").c_str());
    EXPECT_TRUE(waitUntil([&] { return hasPending(side, side.local("old.txt"), -1, false); }));

    std::size_t createdQueued = 0;
    for (const Notification &n : queued.seen())
        createdQueued += n.path == created;
    EXPECT_EQ(createdQueued, 1u);
}

// A known folder renamed away and another made under its name with a file moved in, faster than
// the watcher's quiet time: the addition of the name absorbs what happened inside it. The new
// folder's file is uploaded and the old folder's file, now elsewhere, is deleted at its old path.
TEST(LocalSynchronizer, FolderMadeAgainUnderAKnownNameIsCompared)
{
    LocalSyncSide side;
    side.setting("zosync.quiescetime", "200");
    ASSERT_EQ(::mkdir(side.local("pics").c_str(), 0700), 0);
    side.snapshot->putDirectory(side.local("pics"), 1700000000, 0);
    jobtest::writeFile(side.local("pics/old.txt"), "synced");
    recordAsSynced(side, "pics/old.txt");
    jobtest::writeFile(side.local("image.bin"), "the picture");
    recordAsSynced(side, "image.bin");
    // No initial scan: its second look at files written this second would find everything.
    side.sync->setInitialScanDoneElsewhere(true);
    Listener watching(Notification::WATCHING_LOCAL_FOLDER);
    side.run([&] { side.sync->run(); });
    ASSERT_TRUE(waitUntil([&] { return watching.count(Notification::WATCHING_LOCAL_FOLDER, 1); }));

    ASSERT_EQ(::rename(side.local("pics").c_str(), side.local("work").c_str()), 0);
    ASSERT_EQ(::mkdir(side.local("pics").c_str(), 0700), 0);
    ASSERT_EQ(::rename(side.local("image.bin").c_str(), side.local("pics/photo.bin").c_str()), 0);

    EXPECT_TRUE(waitUntil([&] { return hasPending(side, side.local("work"), 0, true); }));
    EXPECT_TRUE(waitUntil([&] { return hasPending(side, side.local("work/old.txt"), 6, false); }));
    EXPECT_TRUE(
        waitUntil([&] { return hasPending(side, side.local("pics/photo.bin"), 11, false); }));
    EXPECT_TRUE(waitUntil([&] { return hasPending(side, side.local("pics/old.txt"), -1, false); }));
    EXPECT_TRUE(waitUntil([&] { return hasPending(side, side.local("image.bin"), -1, false); }));
    EXPECT_FALSE(hasPending(side, side.local("pics"), -2, true));
}

TEST(LocalSynchronizer, WatcherCallbacks)
{
    LocalSyncSide side(plain());
    side.sync->setInitialScanDoneElsewhere(true);
    side.run([&] { side.sync->run(); });

    // Lost notifications: every root is scanned in the background.
    jobtest::writeFile(side.local("missed.txt"), "missed");
    side.run([&] { side.impl().onDirectoryAdded(""); });
    EXPECT_TRUE(waitUntil([&] { return hasPending(side, side.local("missed.txt"), 6, false); }));

    // A removal of a path that is gone is a file deletion, whatever the path was.
    jobtest::writeFile(side.local("removed.txt"), "r");
    recordAsSynced(side, "removed.txt");
    ::unlink(side.local("removed.txt").c_str());
    side.run([&] { side.impl().onPathChanged(side.local("removed.txt")); });
    EXPECT_TRUE(hasPending(side, side.local("removed.txt"), -1, false));

    // A removal reported for a path that is a folder again: it is rescanned.
    ASSERT_EQ(::mkdir(side.local("back").c_str(), 0700), 0);
    jobtest::writeFile(side.local("back/content.txt"), "content");
    side.run([&] { side.impl().onPathChanged(side.local("back")); });
    EXPECT_NE(side.logText().find("Directory flaged as deleted exists again " + side.local("back")),
              std::string::npos);
    EXPECT_TRUE(
        waitUntil([&] { return hasPending(side, side.local("back/content.txt"), 7, false); }));

    // A folder added under a name the snapshot knows (the known one renamed away, another made
    // in its place with changes inside that the addition absorbed): the folder is not asked for
    // again, but what it holds is compared with the snapshot, a new file and a recorded one that
    // is gone alike.
    ASSERT_EQ(::mkdir(side.local("known").c_str(), 0700), 0);
    side.snapshot->putDirectory(side.local("known"), 1700000000, 0);
    jobtest::writeFile(side.local("known/gone.txt"), "synced in the old folder");
    recordAsSynced(side, "known/gone.txt");
    ::unlink(side.local("known/gone.txt").c_str());
    jobtest::writeFile(side.local("known/moved-in.txt"), "moved in");
    side.run([&] { side.impl().onDirectoryAdded(side.local("known")); });
    EXPECT_TRUE(
        waitUntil([&] { return hasPending(side, side.local("known/moved-in.txt"), 8, false); }));
    EXPECT_TRUE(waitUntil([&] { return hasPending(side, side.local("known/gone.txt"), -1, false); }));
    EXPECT_FALSE(hasPending(side, side.local("known"), -2, true));

    Listener errors(Notification::CLIENT_ERROR_FATAL);
    side.run([&] { side.impl().onWatchError(5); });
    std::vector<Notification> seen = errors.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, 101);
    EXPECT_EQ(seen[0].message, "5");
    EXPECT_TRUE(seen[0].path.empty());
}

TEST(LocalSynchronizer, AnotherFileQueueTakesOverTheSendCallbacks)
{
    LocalSyncSide side(plain());
    EXPECT_TRUE(side.sendQueue().context().checkBeforeSend);
    boost::shared_ptr<Ostrel::TimerManager> timers(&side.ioManager(),
                                                   [](Ostrel::TimerManager *) {});
    Sync::FileQueue::ptr second(new Sync::FileQueue(timers, side.pool, side.snapshot,
                                                    Sync::BatchCompleteCallback(), side.connector,
                                                    side.cache()));
    side.sync->setFileQueue(second);
    EXPECT_FALSE(side.sendQueue().context().checkBeforeSend);
    EXPECT_TRUE(second->sendQueue()->context().checkBeforeSend);

    // Changes now go to the new queue.
    jobtest::writeFile(side.local("n.txt"), "n");
    Sync::StatBuf st = statusOf(side.local("n.txt"));
    side.run([&] { side.sync->sendFile(side.local("n.txt"), &st); });
    EXPECT_TRUE(pendingJobs(side).empty());
    EXPECT_TRUE(second->sendQueue()->findJob(side.remoteOf(side.local("n.txt"))));
    side.sync->setFileQueue(side.queue);
    side.run([&] { second->stop(); });
}

TEST(LocalSynchronizer, StopReturnsOnlyAfterARunningRescanHasEnded)
{
    LocalSyncSide side(plain());
    side.sync->setInitialScanDoneElsewhere(true);
    side.run([&] { side.sync->run(); });
    jobtest::writeFile(side.local("slow.txt"), "slow");

    // The rescan's report of slow.txt holds the scan thread until stop has begun (cancelled).
    std::atomic<bool> inScan(false), leftScan(false);
    Listener hold(Notification::TRANSFER_QUEUED, [&](const Notification &) {
        inScan = true;
        waitUntil([&] { return side.impl().cancelled.load(); }, 20000);
        leftScan = true;
    });
    side.run([&] { side.sync->scanRoots(true); });
    ASSERT_TRUE(waitUntil([&] { return inScan.load(); }));
    EXPECT_FALSE(leftScan.load());
    side.run([&] { side.sync->stop(); });
    EXPECT_TRUE(leftScan.load());
    EXPECT_FALSE(side.impl().changeDetector);
    EXPECT_FALSE(side.impl().fileQueue);
    EXPECT_FALSE(side.impl().selfGuard);
}

TEST(LocalSynchronizer, CancelActsOnceAndStopsScans)
{
    LocalSyncSide side(plain());
    side.run([&] {
        side.sync->cancel();
        side.sync->cancel();
    });
    jobtest::writeFile(side.local("after.txt"), "after");
    side.run([&] {
        side.sync->scanRoots(false);
        side.sync->scanRoots(true);
    });
    EXPECT_TRUE(pendingJobs(side).empty());
    EXPECT_NE(side.logText().find("Scan of " + side.root() + " was cancelled"), std::string::npos);
}

TEST(LocalSynchronizer, MissingRootIsSkippedWithAWarning)
{
    LocalSyncSide side;
    std::string root = side.root();
    ASSERT_EQ(::rmdir(root.c_str()), 0);
    side.run([&] { side.sync->run(); });
    EXPECT_NE(side.logText().find("Skipping scan of nonexistent directory: " + root),
              std::string::npos);
    EXPECT_NE(side.logText().find("Skipping watch of nonexistent directory: " + root),
              std::string::npos);
    EXPECT_TRUE(pendingJobs(side).empty());
}

}  // namespace
