// Deletions and their check with the service (asked before a deletion goes out). One whose check
// could not reach the service is asked again later, also when it was found before the
// synchroniser's run had finished: by the engine's first full sync (which hands its local
// deletions on before run) or by run's own initial scan; such a deletion was dropped for good. And a
// file that comes back while its deletion is being checked keeps its new content on the service.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sync/local/local_sync_side.h"
#include "sync/services/fs_utils.h"

namespace {

using localsynctest::LocalSyncSide;
using localsynctest::Options;
using localsynctest::Queued;
using localsynctest::pendingJobs;

struct WhenFound
{
    const char *name;
    bool initialScan;  // found by run's initial scan; else handed on before run, as a full sync does
};

class DeletionFoundBeforeRun : public ::testing::TestWithParam<WhenFound>
{};

TEST_P(DeletionFoundBeforeRun, IsAskedAgainAndQueuedOnceTheServiceAnswers)
{
    Options options;
    options.continuous = false;
    LocalSyncSide side(options);
    side.setting("zosync.transferretrydelay", "1");
    const std::string path = side.local("plan.txt");
    jobtest::writeFile(path, "plan");
    Sync::StatBuf st;
    ASSERT_EQ(Sync::statPath(path, st), 0);
    Sync::Snapshot::FileInfo row;
    row.size = st.size;
    row.mtime = st.mtime;
    row.stime = 1700000001;
    row.objectid = std::string(20, '\x45');
    side.snapshot->setFile(path, &row);
    ASSERT_EQ(::unlink(path.c_str()), 0);

    // The service fails the check's listing once.
    side.control("POST", "fault",
                 R"({"kind": "status", "status": 503, "count": 1, "method": "GET",)"
                 R"( "match": "/namedObjects"})");
    if (GetParam().initialScan) {
        side.run([&] { side.sync->run(); });
    } else {
        side.run([&] { side.sync->sendFile(path, nullptr); });
        side.sync->setInitialScanDoneElsewhere(true);
        side.run([&] { side.sync->run(); });
    }
    EXPECT_NE(side.logText().find("could not be checked"), std::string::npos) << side.logText();
    EXPECT_TRUE(pendingJobs(side).empty());

    bool queued = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!queued && std::chrono::steady_clock::now() < until) {
        for (const Queued &q : pendingJobs(side))
            queued = queued || (q.local == path && q.size == -1);
        if (!queued)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(queued) << "the deletion was dropped\n" << side.logText();
}

INSTANTIATE_TEST_SUITE_P(Found, DeletionFoundBeforeRun,
                         ::testing::Values(WhenFound{"ByTheFullSync", false},
                                           WhenFound{"ByTheInitialScan", true}),
                         [](const ::testing::TestParamInfo<WhenFound> &info) {
                             return std::string(info.param.name);
                         });

// A file deleted and, while the service is asked about the deletion, put back (moved there or
// written again): its new content is queued for upload, and the deletion that the finished check
// would send must not replace that upload.
TEST(DeletionChecked, FileBackDuringTheCheckIsUploadedNotDeleted)
{
    Options options;
    options.continuous = false;
    LocalSyncSide side(options);
    side.sync->setInitialScanDoneElsewhere(true);
    side.run([&] { side.sync->run(); });
    const std::string path = side.local("plan.txt");
    jobtest::writeFile(path, "plan");
    Sync::StatBuf st;
    ASSERT_EQ(Sync::statPath(path, st), 0);
    Sync::Snapshot::FileInfo row;
    row.size = st.size;
    // The synced version is older than anything written below, so the file put back differs.
    row.mtime = st.mtime - 100;
    row.stime = 1700000001;
    row.objectid = std::string(20, '\x46');
    side.snapshot->setFile(path, &row);
    ASSERT_EQ(::unlink(path.c_str()), 0);

    side.control("POST", "fault",
                 R"({"kind": "slow", "delay": 3, "count": 1, "method": "GET",)"
                 R"( "match": "/namedObjects"})");
    std::atomic<bool> checked{false};
    side.ioManager().schedule(boost::function<void()>([&] {
        try {
            side.impl().onLocalFileChangeWithStatInfo(path, nullptr);
        } catch (...) {
        }
        checked = true;
    }));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto inFlight = [&] {
        std::string answer = side.control("GET", "concurrency");
        std::string::size_type at = answer.find("\"now\": ");
        return at == std::string::npos ? 0 : std::atoi(answer.c_str() + at + 7);
    };
    while (inFlight() < 1 && !checked && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(checked.load()) << "the check did not wait for the service";

    jobtest::writeFile(path, "the plan, moved back in");
    Sync::StatBuf back;
    ASSERT_EQ(Sync::statPath(path, back), 0);
    side.run([&] { side.impl().onLocalFileChangeWithStatInfo(path, &back); });
    while (!checked && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(checked.load());

    bool upload = false, deletion = false;
    for (const Queued &q : pendingJobs(side)) {
        upload = upload || (q.local == path && q.size >= 0);
        deletion = deletion || (q.local == path && q.size == -1);
    }
    EXPECT_TRUE(upload);
    EXPECT_FALSE(deletion);
    EXPECT_NE(side.logText().find("Not deleting " + path + " on the server: it exists again"),
              std::string::npos);
}

}  // namespace
