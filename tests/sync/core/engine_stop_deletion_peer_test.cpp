// The engine stopped while a local deletion waits for the service's check (the service is asked
// before a deletion goes out) and rescans keep coming: the stop returns promptly, and the deletion
// never reaches the service afterwards.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sync/core/engine_fixture.h"
#include "sync/core/remote_fixture.h"
#include "sync/core/sync_engine.h"
#include "sync/local/local_sync.h"

namespace {

using enginetest::EngineTest;
using enginetest::Recorder;

class EngineStopDeletion : public EngineTest
{};

TEST_F(EngineStopDeletion, StopReturnsWhileADeletionCheckIsHeld)
{
    // Long enough that a stop which waited for the held check stands out (a stop takes under a
    // second, a few under the sanitizers), short enough that the wait for the held answers to
    // end does not dominate the test.
    const int holdSeconds = 10;
    side.setting("zosync.quiescetime", "300");
    side.setting("zosync.scanquiesce", "300");
    // A rescan every second: the background scan thread meets the deletion too.
    side.setting("zosync.localscaninterval", "1");
    account(true);
    Recorder recorder;
    makeEngine(true);
    engine->setLocalSyncFolder((dir / "folder").string());
    engine->authenticate(false);
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED))
        << side.logText();
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::RUNNING)) << side.logText();

    const std::string file = (dir / "folder" / "plan.txt").string();
    std::ofstream(file) << "the plan";
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::UPLOAD_SUCCESS, 1)) << side.logText();

    side.control("DELETE", "requests");
    side.control("POST", "fault",
                 R"({"kind": "slow", "delay": )" + std::to_string(holdSeconds) +
                     R"(, "count": 1000, "method": "GET", "match": "/namedObjects"})");
    ASSERT_EQ(::unlink(file.c_str()), 0);
    // The check of the deletion asks for the file's newest version.
    ASSERT_TRUE(remotetest::eventually(
        [&] {
            std::string requests = side.control("GET", "requests");
            return requests.find("plan.txt") != std::string::npos &&
                   requests.find("namedObjects") != std::string::npos;
        },
        30000))
        << side.control("GET", "requests");
    boost::shared_ptr<Sync::LocalSynchronizer> local = syncEngine().localSynchronizer();
    ASSERT_TRUE(local);
    local->scanRoots(true);
    local.reset();

    const auto begun = std::chrono::steady_clock::now();
    engine->stop();
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_LT(took, std::chrono::seconds(holdSeconds / 2)) << "stop waited for the held check";
    EXPECT_EQ(engine->getState(), Sync::UNINITIALIZED);
    engine.reset();

    // Once the service has answered everything it held, nothing was deleted there. (A long poll
    // the engine left behind runs out its lease on the service's side: it changes nothing.)
    EXPECT_TRUE(remotetest::eventually(
        [&] {
            std::string now = side.control("GET", "counters");
            return now.find("\"work_in_flight\": 0") != std::string::npos;
        },
        (holdSeconds + 10) * 1000));
    side.control("DELETE", "fault");
    const std::string requests = side.control("GET", "requests");
    EXPECT_EQ(requests.find("\"DELETE\""), std::string::npos) << requests;
}

}  // namespace
