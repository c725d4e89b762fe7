// Stopping the local synchroniser while a deletion waits for the service's answer (the service is
// asked before a deletion goes out) and rescans are queued: stop returns promptly, and neither the
// held check nor a queued rescan does anything afterwards, also once the synchroniser is gone.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ostrel/log_capture_util.h"
#include "sync/local/local_sync_side.h"
#include "sync/local/scan_set.h"
#include "sync/services/fs_utils.h"

namespace {

using localsynctest::LocalSyncSide;
using localsynctest::Options;
using localsynctest::Queued;
using localsynctest::pendingJobs;

// Requests the stand-in is answering now.
int inFlight(LocalSyncSide &side)
{
    std::string answer = side.control("GET", "concurrency");
    std::string::size_type at = answer.find("\"now\": ");
    return at == std::string::npos ? -1 : std::atoi(answer.c_str() + at + 7);
}

// Polls until the stand-in answers exactly `count` requests (at most 30 s).
bool waitInFlight(LocalSyncSide &side, int count)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (inFlight(side) == count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Records files/<name> as synced with the file's present size and modification time.
void markSynced(LocalSyncSide &side, const std::string &name)
{
    Sync::StatBuf st;
    ASSERT_EQ(Sync::statPath(side.local(name), st), 0);
    Sync::Snapshot::FileInfo row;
    row.size = st.size;
    row.mtime = st.mtime;
    row.stime = 1700000001;
    row.objectid = std::string(20, '\x21');
    side.snapshot->setFile(side.local(name), &row);
}

struct HeldCase
{
    const char *name;
    bool continuous;  // with the watcher: its removal report starts a check too
    bool directory;   // a recorded directory removed: the check lists what lies below it
};

class StopWhileDeletionIsChecked : public ::testing::TestWithParam<HeldCase>
{};

TEST_P(StopWhileDeletionIsChecked, StopReturnsPromptlyAndNothingRunsAfterIt)
{
    const HeldCase &c = GetParam();
    Options options;
    options.continuous = c.continuous;
    LocalSyncSide side(options);
    side.setting("zosync.transferretrydelay", "1");
    side.sync->setInitialScanDoneElsewhere(true);
    side.run([&] { side.sync->run(); });

    std::string gone = side.local(c.directory ? "folder" : "plan.txt");
    if (c.directory) {
        ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
        side.snapshot->putDirectory(gone, 1700000001, 0);
        ASSERT_EQ(::rmdir(gone.c_str()), 0);
    } else {
        jobtest::writeFile(gone, "plan");
        markSynced(side, "plan.txt");
        ASSERT_EQ(::unlink(gone.c_str()), 0);
    }

    // Every listing is held by the service for 8 s: the check of the deletion waits.
    side.control("POST", "fault",
                 R"({"kind": "slow", "delay": 8, "count": 100, "method": "GET",)"
                 R"( "match": "/namedObjects"})");
    side.run([&] { side.impl().queueScan(side.root()); });
    ASSERT_TRUE(waitInFlight(side, 1)) << "no deletion check reached the service";
    // A rescan waits behind the held one.
    side.run([&] { side.impl().queueScan(side.root()); });

    auto before = std::chrono::steady_clock::now();
    side.run([&] { side.sync->stop(); }, 20000);
    auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::seconds(4)) << "stop waited for the service's answer";

    // The synchroniser goes while the held listing is still out; its answer must find nothing of
    // it to touch.
    side.sync.reset();
    std::size_t logSize = side.logText().size();
    EXPECT_TRUE(waitInFlight(side, 0));
    side.control("DELETE", "fault");
    EXPECT_TRUE(pendingJobs(side).empty());
    std::string after = side.logText().substr(logSize);
    EXPECT_EQ(after.find("Deleting"), std::string::npos) << after;
}

INSTANTIATE_TEST_SUITE_P(
    Held, StopWhileDeletionIsChecked,
    ::testing::Values(HeldCase{"FileOnTheScanThread", false, false},
                      HeldCase{"DirectoryOnTheScanThread", false, true},
                      HeldCase{"FileWithTheWatcher", true, false}),
    [](const ::testing::TestParamInfo<HeldCase> &info) { return std::string(info.param.name); });

// The scan thread's fiber lends itself to the I/O manager for a server check. A stop that ends the
// scan thread meanwhile must wait for it to come home: otherwise it never runs again, its scan lock
// stays taken and the stop after it waits for good.
TEST(StopDetector, WaitsForAScanThatIsAwayOnAnotherScheduler)
{
    Options options;
    options.continuous = false;
    LocalSyncSide side(options);
    ostreltest::LogCapture scanLog("zosync:localscan");
    Ostrel::FiberEvent away(false);
    Ostrel::FiberEvent comeHome(false);
    Ostrel::IOManager &io = side.ioManager();
    bool scanned = false;
    Sync::AsyncLocalChangeDetector detector(
        [&](const std::string &, const Sync::StatBuf *) {
            // Leave for the I/O manager until the test lets this fiber go home.
            Ostrel::Scheduler *home = Ostrel::Scheduler::current();
            io.switchTo();
            away.set();
            comeHome.wait();
            home->switchTo();
            scanned = true;
        },
        Sync::LocalChangeDetector::ChangeCallback(), Sync::LocalChangeDetector::ActivityCallback(),
        side.snapshot, &side.config, true);
    jobtest::writeFile(side.local("new.txt"), "n");
    side.run([&] { detector.scanSet().add(side.root()); });
    side.run([&] { away.wait(); });
    // Let the fiber go home only once stop has begun ending the scan thread.
    std::thread release([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (scanLog.all().find("background thread signalled") == std::string::npos &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        comeHome.set();
    });
    side.run([&] { detector.stop(); }, 20000);
    release.join();
    EXPECT_TRUE(scanned);
}

}  // namespace
