/*
 * Exercises the snapshot's combined file-and-row operation against a real sync folder and a state
 * database in a temporary directory. A test constructs the operation on the fixture's snapshot,
 * which takes the lock, then changes files through it and can record the outcome with storeFile.
 * The lock lasts until unlock or the end of the operation's scope, so snapshot reads from the same
 * fiber come after that point. Two tests use worker pools to check the lock between fibers and
 * threads.
 */
#include "sync/db/atomic_fs_snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ostrel/fibersynchronization.h"
#include "ostrel/workerpool.h"
#include "sync/db_util.h"
#include "sync/services/fs_utils.h"
#include "sync/db/sqlite_snapshot.h"
#include "peers/files.h"

using namespace Sync;

namespace {

using kivotest::readFile;
using kivotest::writeFile;

Snapshot::FileInfo record(std::uint64_t size)
{
    Snapshot::FileInfo info;
    info.size = size;
    info.stime = 1;
    return info;
}

// Waits (bounded) until the condition holds.
template <class F>
bool waitFor(F condition, int seconds = 5)
{
    // A round sleeps at least a millisecond, so 5 seconds means 5000 checks and the real limit can
    // be somewhat longer.
    for (int i = 0; i < seconds * 1000; ++i) {
        if (condition())
            return true;
        ::usleep(1000);
    }
    // One more check after the last sleep, so a condition that came true during it still counts.
    return condition();
}

class AtomicOperation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = dir / "Sync";
        ::mkdir(root.c_str(), 0755);
        snapshot = createSnapshot(dir / "state.dat", "u", std::function<void()>());
    }
    void TearDown() override
    {
        // The fixture gives up its snapshot first, so it no longer holds the database when the
        // file is examined.
        snapshot.reset();
        EXPECT_EQ("ok\n", synctest::integrityCheck(dir / "state.dat"));
    }

    // Declared first and so destroyed last: the folder outlives the snapshot that keeps its
    // database in it.
    synctest::TempDir dir;
    std::string root;
    Snapshot::ptr snapshot;
};

TEST_F(AtomicOperation, OtherFibersWaitAndThenSeeTheNewRow)
{
    Ostrel::WorkerPool pool(2, false);
    Ostrel::FiberEvent written(false);
    // Order of events: 1 the writer holds the lock, 2 the row is stored, 3 the reader returned
    // after that, -1 the reader returned too early.
    std::atomic<int> stage{0};
    std::atomic<std::uint64_t> seen{0};
    pool.schedule([&] {
        AtomicFSAndSnapshotOperation op(snapshot, {root});
        stage = 1;
        // Give the reader every chance to run; it must not get past the lock.
        for (int i = 0; i < 50 && stage == 1; ++i)
            ::usleep(1000);
        Snapshot::FileInfo info = record(42);
        op.storeFile(root + "/f", &info, true);
        // Set while op is still in scope, so a reader held back by the lock finds 2 here and not
        // 1.
        stage = 2;
    });
    // The reader is scheduled only once the lock is held; started earlier, it could get in first
    // and fail the test for no reason.
    ASSERT_TRUE(waitFor([&] { return stage.load() >= 1; }));
    pool.schedule([&] {
        Snapshot::FileInfo::ptr info = snapshot->getFile(root + "/f");
        // A missing row is reported as 1, which differs from both the expected 42 and the initial
        // 0.
        seen = info ? info->size : 1;
        stage = stage == 2 ? 3 : -1;
    });
    ASSERT_TRUE(waitFor([&] { return stage.load() == 3 || stage.load() == -1; }));
    EXPECT_EQ(3, stage.load());
    EXPECT_EQ(42u, seen.load());
}

TEST_F(AtomicOperation, EarlyUnlockReleasesOnceAndNoWriteChangesNothing)
{
    {
        AtomicFSAndSnapshotOperation op(snapshot);
        EXPECT_TRUE(op.locked());
        op.unlock();
        EXPECT_FALSE(op.locked());
        // A second unlock must do nothing, and neither must the destructor release the lock again.
        op.unlock();
        // Free again: a snapshot call from this fiber does not wait.
        EXPECT_EQ(0, snapshot->fileCount());
    }
    {
        AtomicFSAndSnapshotOperation op(snapshot);
    }
    EXPECT_EQ(0, snapshot->fileCount());
    // Braces are needed here: with parentheses the statement would declare a function and
    // construct nothing.
    EXPECT_THROW(AtomicFSAndSnapshotOperation op{Snapshot::ptr()}, std::invalid_argument);
}

TEST_F(AtomicOperation, PlacesADownloadAndItsRowOrNeither)
{
    std::string temp = dir / "download.tmp", target = root + "/a.txt";
    writeFile(temp, "new contents");
    writeFile(target, "old contents");
    {
        AtomicFSAndSnapshotOperation op(snapshot, {root});
        ASSERT_TRUE(op.moveFile(temp, target, true));
        StatBuf st;
        ASSERT_EQ(0, statPath(target, st));
        // The row takes size and time from the file as it now stands at the target, so it has to
        // be filled after the move.
        Snapshot::FileInfo info = record(st.size);
        info.mtime = st.mtime;
        op.storeFile(target, &info, true);
    }
    // Old and new text are both 12 bytes long, so only the contents show that the file was
    // replaced.
    EXPECT_EQ("new contents", readFile(target));
    EXPECT_EQ(12u, snapshot->fileSize(target));

    // A failed move keeps the old file, and the caller writes no row.
    {
        AtomicFSAndSnapshotOperation op(snapshot, {root});
        EXPECT_FALSE(op.moveFile(dir / "missing.tmp", target, true));
    }
    EXPECT_EQ("new contents", readFile(target));
    EXPECT_EQ(12u, snapshot->fileSize(target));

    // Removal of a file deleted remotely, with its row.
    {
        AtomicFSAndSnapshotOperation op(snapshot, {root});
        ASSERT_TRUE(op.removeFile(target, false));
        // A null info drops the row instead of writing one.
        op.storeFile(target, nullptr, false);
    }
    EXPECT_FALSE(exists(target));
    EXPECT_FALSE(snapshot->getFile(target));
}

TEST_F(AtomicOperation, WritesOnlyBelowTheSyncRoot)
{
    std::string outside = dir / "outside";
    ::mkdir(outside.c_str(), 0755);
    writeFile(outside + "/victim", "keep");
    ASSERT_EQ(0, ::symlink(outside.c_str(), (root + "/linked").c_str()));
    std::string temp = dir / "t.tmp";
    writeFile(temp, "payload");
    AtomicFSAndSnapshotOperation op(snapshot, {root});
    // In turn: a plain path outside, an escape through "..", a path through a symlinked folder,
    // the root itself and a relative path.
    for (const std::string &target :
         {outside + "/victim", root + "/../outside/victim", root + "/linked/victim", root,
          std::string("relative/victim")}) {
        EXPECT_FALSE(op.moveFile(temp, target, false)) << target;
        EXPECT_FALSE(op.copyFile(temp, target)) << target;
        EXPECT_FALSE(op.removeFile(target, false)) << target;
    }
    EXPECT_EQ("keep", readFile(outside + "/victim"));
    EXPECT_EQ("payload", readFile(temp));
    // The same source is accepted for a target below the root, so the refusals above were due to
    // the targets.
    EXPECT_TRUE(op.copyFile(temp, root + "/copy"));
    EXPECT_EQ("payload", readFile(root + "/copy"));
}

TEST_F(AtomicOperation, FibersOnSeveralThreadsShareTheStore)
{
    Ostrel::WorkerPool pool(4, false);
    const int fibers = 8, writes = 12;
    std::atomic<int> done{0}, failures{0};
    for (int f = 0; f < fibers; ++f) {
        // f is captured by value because the loop changes it while earlier fibers may still be
        // running.
        pool.schedule([&, f] {
            try {
                for (int i = 0; i < writes; ++i) {
                    std::string path = root + "/d" + std::to_string(f % 4) + "/f" +
                                       std::to_string(f) + "_" + std::to_string(i);
                    // The size is unique to fiber and write, for example 3005 for fiber 3 and
                    // write 5, so a mixed-up row shows.
                    Snapshot::FileInfo info = record((std::uint64_t)(f * 1000 + i));
                    // Writes 0, 3, 6 and 9 go through the operation and the other eight through
                    // setFile, so both ways of locking compete.
                    if (i % 3 == 0) {
                        AtomicFSAndSnapshotOperation op(snapshot, {root});
                        op.storeFile(path, &info, true);
                    } else {
                        snapshot->setFile(path, &info);
                    }
                    Snapshot::FileInfo::ptr back = snapshot->getFile(path);
                    if (!back || back->size != info.size)
                        ++failures;
                    snapshot->putDirectory(root + "/d" + std::to_string(f % 4), i + 1, 0);
                    snapshot->setMo((std::uint64_t)i);
                }
            } catch (...) {
                // An exception becomes a failure and done still rises, so the wait below ends
                // without running into its limit.
                ++failures;
            }
            ++done;
        });
    }
    ASSERT_TRUE(waitFor([&] { return done.load() == fibers; }, 120));
    EXPECT_EQ(0, failures.load());
    // No two writes share a path, so 8 fibers with 12 writes leave 96 rows.
    EXPECT_EQ(fibers * writes, snapshot->fileCount());
}

}  // namespace
