// The client state machine on an engine whose answers the test sets: the priorities of errors,
// updates, disk space, quota, working queues and failed transfers, and the reporting rules.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "app/core/client_state.h"
#include "app_test_util.h"
#include "fake_engine.h"
#include "sync/services/notifications.h"

namespace {

using Sync::ClientState;
using Sync::Notification;

// Drives a ClientState with posted notifications and checks the icon and banner it arrives at. The
// tests set the fake engine's fields before they post, because a notification starts an evaluation
// that reads the engine's present state, connection, quota and pending retries. Delivery is
// synchronous, so results are checked right after a post without waiting. A running update, a disk
// space error and working queues are remembered from one post to the next, so the order of posts
// within a test matters.
Notification note(Notification::ChangeType type, int code = 0)
{
    Notification n;
    n.type = type;
    n.code = code;
    return n;
}

class ClientStateTest : public ::testing::Test
{
protected:
    // Installing the callback already reports a pair, and attaching evaluates again, so the
    // recorded calls are cleared last and each test starts with an empty list.
    void SetUp() override
    {
        engine = boost::make_shared<apptest::FakeEngine>();
        state.setCallback([this](ClientState::Icon i, ClientState::Banner b) {
            calls.emplace_back(i, b);
        });
        state.attach(engine);
        calls.clear();
    }
    // Goes through the process-wide notification center rather than to the state directly, so it
    // has an effect only while the state is attached.
    void post(Notification::ChangeType type, int code = 0)
    {
        Sync::NotificationCenter::instance().signal(note(type, code));
    }
    // The engine's field must change before the post: the evaluation takes the state from the
    // engine, and the code in the notification alone would not move it.
    void running()
    {
        engine->state = Sync::RUNNING;
        post(Notification::APP_STATE, Sync::RUNNING);
    }
    // Reads the current pair from the state itself, so it also works when nothing was reported
    // because the pair did not change.
    std::pair<ClientState::Icon, ClientState::Banner> now() const
    {
        return {state.icon(), state.banner()};
    }

    boost::shared_ptr<apptest::FakeEngine> engine;
    ClientState state;
    std::vector<std::pair<ClientState::Icon, ClientState::Banner>> calls;
};

typedef std::pair<ClientState::Icon, ClientState::Banner> Pair;

TEST(ClientStateFresh, ReportsOfflineNotConnectedAtOnce)
{
    ClientState state;
    std::vector<Pair> calls;
    state.setCallback([&](ClientState::Icon i, ClientState::Banner b) { calls.emplace_back(i, b); });
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(Pair(ClientState::ICON_OFFLINE, ClientState::NOT_CONNECTED), calls[0]);
    // The callback is called during its installation, so an empty one throws here and not at some
    // later notification.
    EXPECT_THROW(state.setCallback(ClientState::Callback()), boost::bad_function_call);
}

TEST(ClientStateFresh, WithoutEngineErrorIconStays)
{
    ClientState state;
    ClientState::Icon icon = ClientState::ICON_ERROR;
    ClientState::Banner banner = ClientState::CONNECTION_FAILED;
    // The arguments are both input and output: the icon passed in decides the result. With no
    // engine the banner becomes NOT_CONNECTED even though the notification says RUNNING, and only
    // the error icon is kept.
    state.computeState(icon, banner, note(Notification::APP_STATE, Sync::RUNNING));
    EXPECT_EQ(ClientState::ICON_ERROR, icon);
    EXPECT_EQ(ClientState::NOT_CONNECTED, banner);
    icon = ClientState::ICON_SYNCING;
    // With an engine attached this notification would give ICON_ERROR; without one it is not
    // looked at, and the syncing icon falls back to offline.
    state.computeState(icon, banner, note(Notification::ACCOUNT_ERROR_PERM));
    EXPECT_EQ(ClientState::ICON_OFFLINE, icon);
}

TEST_F(ClientStateTest, EngineStates)
{
    struct Case
    {
        int state;
        bool online;
        Notification n;
        Pair expected;
    } cases[] = {
        {Sync::CONNECTING, true, note(Notification::APP_STATE, Sync::CONNECTING),
         {ClientState::ICON_OFFLINE, ClientState::CONNECTING}},
        {Sync::CONNECTING, false, note(Notification::NETWORK_CONNECTION, 0),
         {ClientState::ICON_OFFLINE, ClientState::NO_CONNECTION}},
        {Sync::AUTHENTICATED, true, note(Notification::APP_STATE, Sync::AUTHENTICATED),
         {ClientState::ICON_OFFLINE, ClientState::CONNECTING}},
        {Sync::INITIAL_SYNC, true, note(Notification::SYNCENGINE_EVENT, 1),
         {ClientState::ICON_SYNCING, ClientState::FULL_SCAN}},
        {Sync::INITIAL_SYNC, true, note(Notification::TRANSFER_QUEUED, 1),
         {ClientState::ICON_SYNCING, ClientState::SYNCING}},
        {Sync::RUNNING, true, note(Notification::APP_STATE, Sync::RUNNING),
         {ClientState::ICON_OK, ClientState::UP_TO_DATE}},
        {Sync::RUNNING, false, note(Notification::NETWORK_CONNECTION, 0),
         {ClientState::ICON_OFFLINE, ClientState::WAITING_TO_RECONNECT}},
        {Sync::IDLE, true, note(Notification::APP_STATE, Sync::IDLE),
         {ClientState::ICON_PAUSED, ClientState::PAUSED}},
        {Sync::UNINITIALIZED, true, note(Notification::APP_STATE, Sync::UNINITIALIZED),
         {ClientState::ICON_OFFLINE, ClientState::NOT_CONNECTED}},
    };
    // One ClientState goes through all rows in turn, so each row also shows that nothing of the
    // row before it sticks. The two INITIAL_SYNC rows differ only in the notification, which
    // chooses between FULL_SCAN and SYNCING.
    for (const Case &c : cases) {
        engine->state = c.state;
        engine->online = c.online;
        Sync::NotificationCenter::instance().signal(c.n);
        EXPECT_EQ(c.expected, now()) << "state " << c.state;
    }
}

// The engine stays in RUNNING throughout, so each banner here comes from the notification alone,
// and a later permanent error replaces an earlier one.
TEST_F(ClientStateTest, PermanentErrorsWinEvenDuringAnUpdate)
{
    running();
    post(Notification::UPGRADE, 2);
    EXPECT_EQ(Pair(ClientState::ICON_SYNCING, ClientState::UPDATING), now());
    post(Notification::ACCOUNT_ERROR_PERM);
    EXPECT_EQ(Pair(ClientState::ICON_ERROR, ClientState::AUTHENTICATION_FAILED), now());
    post(Notification::SERVER_ERROR_PERM);
    EXPECT_EQ(Pair(ClientState::ICON_ERROR, ClientState::CONNECTION_FAILED), now());
    post(Notification::ROOT_PATH_MODIFIED);
    EXPECT_EQ(Pair(ClientState::ICON_ERROR, ClientState::SYNC_FOLDER_CHANGED), now());
    // A fatal client error changes the icon only.
    post(Notification::CLIENT_ERROR_FATAL, 101);
    EXPECT_EQ(Pair(ClientState::ICON_WARNING, ClientState::SYNC_FOLDER_CHANGED), now());
}

TEST_F(ClientStateTest, UpdateHidesEngineStatesUntilItEnds)
{
    running();
    // Made before the first UPGRADE post, so that the error line which that post logs is counted.
    apptest::LogRecorder log("zosync:clientstate", Ostrel::ERROR);
    // Code 1 without code 2: an error line, and still UPDATING.
    post(Notification::UPGRADE, 1);
    EXPECT_EQ(Pair(ClientState::ICON_WARNING, ClientState::UPDATING), now());
    EXPECT_EQ(1, log.count(Ostrel::ERROR, "ClientState didn't see SyncUpgradeDownloading notification"));
    post(Notification::APP_STATE, Sync::RUNNING);
    post(Notification::QUEUE_WORKING, 1);
    EXPECT_EQ(Pair(ClientState::ICON_WARNING, ClientState::UPDATING), now());
    // AUTHENTICATED ends the update banner, with its error line.
    engine->state = Sync::AUTHENTICATED;
    post(Notification::APP_STATE, Sync::AUTHENTICATED);
    EXPECT_EQ(Pair(ClientState::ICON_OFFLINE, ClientState::CONNECTING), now());
    EXPECT_EQ(1, log.count(Ostrel::ERROR, "Application starting even after forced upgrade"));
    // A failed download (code 3) ends it too, and the engine state shows again.
    engine->state = Sync::RUNNING;
    // The queue was reported as working during the update. It is reported idle here because
    // UP_TO_DATE is expected below, and a working queue would call for SYNCING.
    post(Notification::QUEUE_WORKING, 0);
    post(Notification::UPGRADE, 2);
    EXPECT_EQ(ClientState::UPDATING, state.banner());
    post(Notification::UPGRADE, 3);
    EXPECT_EQ(Pair(ClientState::ICON_OK, ClientState::UP_TO_DATE), now());
    // Detaching and attaching again keep the update going: engine states stay held back until
    // the client ends it (code 4).
    post(Notification::UPGRADE, 2);
    state.detach();
    state.attach(engine);
    // The banner stays at the NOT_CONNECTED left by the detach: the update still holds back the
    // engine state, but does not bring its own banner back.
    post(Notification::APP_STATE, Sync::RUNNING);
    EXPECT_EQ(ClientState::NOT_CONNECTED, state.banner());
    post(Notification::UPGRADE, 4);
    EXPECT_EQ(Pair(ClientState::ICON_OK, ClientState::UP_TO_DATE), now());
}

TEST_F(ClientStateTest, DiskSpace)
{
    running();
    post(Notification::DISK_SPACE_ERROR);
    EXPECT_EQ(Pair(ClientState::ICON_WARNING, ClientState::OUT_OF_DISK_SPACE), now());
    post(Notification::QUEUE_WORKING, 1);
    EXPECT_EQ(ClientState::OUT_OF_DISK_SPACE, state.banner());
    // A download starting clears it, and the same evaluation computes the running state.
    post(Notification::FILE_DOWNLOAD_STARTED);
    EXPECT_EQ(Pair(ClientState::ICON_SYNCING, ClientState::SYNCING), now());
    // It also wins during the start, and CONNECTING clears it.
    engine->state = Sync::INITIAL_SYNC;
    post(Notification::DISK_SPACE_ERROR);
    EXPECT_EQ(ClientState::OUT_OF_DISK_SPACE, state.banner());
    engine->state = Sync::CONNECTING;
    post(Notification::APP_STATE, Sync::CONNECTING);
    // Going back to INITIAL_SYNC shows that the error is really forgotten and was not just covered
    // by the CONNECTING banner.
    engine->state = Sync::INITIAL_SYNC;
    post(Notification::TRANSFER_QUEUED, 1);
    EXPECT_EQ(ClientState::SYNCING, state.banner());
}

// The limit counts as reached when total - used - otherUsed is below 65536 bytes: 65535 left is
// reached, 65536 left is only near. Other usage counts in full, so 5 GiB + 5 GiB fills 10 GiB.
TEST_F(ClientStateTest, Quota)
{
    const std::uint64_t tenGiB = 10ull << 30;
    struct Case
    {
        bool valid;
        std::uint64_t total, used, other;
        Pair expected;
    } cases[] = {
        {true, tenGiB, tenGiB - 65535, 0, {ClientState::ICON_WARNING, ClientState::STORAGE_LIMIT_REACHED}},
        {true, tenGiB, tenGiB - 65536, 0, {ClientState::ICON_WARNING, ClientState::NEARING_STORAGE_LIMIT}},
        {true, tenGiB, tenGiB / 2, tenGiB / 2, {ClientState::ICON_WARNING, ClientState::STORAGE_LIMIT_REACHED}},
        {true, tenGiB, 1 << 20, 0, {ClientState::ICON_OK, ClientState::UP_TO_DATE}},
        // 95 % used but more than 500 MiB left: not nearly full.
        {true, 100ull << 30, 95ull << 30, 0, {ClientState::ICON_OK, ClientState::UP_TO_DATE}},
        // No quota figures yet: never a storage banner.
        {true, 0, tenGiB, 0, {ClientState::ICON_OK, ClientState::UP_TO_DATE}},
        {false, tenGiB, tenGiB, 0, {ClientState::ICON_OK, ClientState::UP_TO_DATE}},
    };
    engine->state = Sync::RUNNING;
    for (const Case &c : cases) {
        {
            // The quota fields are changed under the engine's mutex, and the block ends before the
            // post because the evaluation runs inside it and reads the quota.
            std::lock_guard<std::mutex> lock(engine->mutex);
            engine->quotaValid = c.valid;
            engine->quota.total = c.total;
            engine->quota.used = c.used;
            engine->quota.otherUsed = c.other;
        }
        post(Notification::APP_STATE, Sync::RUNNING);
        EXPECT_EQ(c.expected, now()) << c.total << " " << c.used;
    }
    // A full quota wins over working queues.
    {
        std::lock_guard<std::mutex> lock(engine->mutex);
        // The last row left the quota invalid, which would hide the storage banner. Its other
        // usage of 0 still stands, so used alone fills the total.
        engine->quotaValid = true;
        engine->quota.total = tenGiB;
        engine->quota.used = tenGiB;
    }
    post(Notification::QUEUE_WORKING, 1);
    EXPECT_EQ(ClientState::STORAGE_LIMIT_REACHED, state.banner());
}

TEST_F(ClientStateTest, WorkingQueuesAndFailedTransfers)
{
    running();
    post(Notification::QUEUE_WORKING, 1);
    EXPECT_EQ(Pair(ClientState::ICON_SYNCING, ClientState::SYNCING), now());
    // Working wins over failed transfers, and a batch end while working logs a VERBOSE line.
    engine->pendingRetries = true;
    apptest::LogRecorder log("zosync:clientstate", Ostrel::VERBOSE);
    post(Notification::BATCH_UPLOADED);
    EXPECT_EQ(ClientState::SYNCING, state.banner());
    EXPECT_EQ(1, log.count(Ostrel::VERBOSE, "batch completion, but we are still in a \"working\" state."));
    post(Notification::QUEUE_WORKING, 0);
    EXPECT_EQ(Pair(ClientState::ICON_WARNING, ClientState::TRANSFERS_FAILED), now());
    // Raised only by the four types: another notification shows the running state.
    post(Notification::UPLOAD_SUCCESS, 1);
    EXPECT_EQ(Pair(ClientState::ICON_OK, ClientState::UP_TO_DATE), now());
    // The retries are still pending on the engine, so a notification of the right type raises the
    // banner again; the UP_TO_DATE in between did not settle them.
    post(Notification::NETWORK_CONNECTION, 1);
    EXPECT_EQ(ClientState::TRANSFERS_FAILED, state.banner());
    engine->pendingRetries = false;
    post(Notification::BATCH_DOWNLOADED);
    EXPECT_EQ(ClientState::UP_TO_DATE, state.banner());
}

TEST_F(ClientStateTest, UnknownStateChangesNothingAndSamePairReportsOnce)
{
    running();
    // Drops the report made by reaching RUNNING, so that the checks below see only what follows.
    calls.clear();
    apptest::LogRecorder log("zosync:clientstate", Ostrel::ERROR);
    engine->state = 9;
    post(Notification::TRANSFER_QUEUED, 1);
    EXPECT_EQ(1, log.count(Ostrel::ERROR, "Notified of a unknown client state!!!!"));
    EXPECT_TRUE(calls.empty());
    // The pair is the same as before the unknown state, so no report here also proves that the
    // unknown state left icon and banner untouched.
    engine->state = Sync::RUNNING;
    post(Notification::APP_STATE, Sync::RUNNING);
    post(Notification::APP_STATE, Sync::RUNNING);
    EXPECT_TRUE(calls.empty());
    // The first post changes the pair to SYNCING and is reported; the second arrives at the same
    // pair and is not.
    post(Notification::QUEUE_WORKING, 1);
    post(Notification::QUEUE_WORKING, 1);
    EXPECT_EQ(1u, calls.size());
}

TEST_F(ClientStateTest, DetachStopsListening)
{
    running();
    state.detach();
    EXPECT_EQ(Pair(ClientState::ICON_OFFLINE, ClientState::NOT_CONNECTED), now());
    // The detach itself reports the change to NOT_CONNECTED, so the list is cleared before
    // checking that later posts are not heard.
    calls.clear();
    post(Notification::APP_STATE, Sync::RUNNING);
    post(Notification::ACCOUNT_ERROR_PERM);
    EXPECT_TRUE(calls.empty());
    // An error icon survives the detach's evaluation.
    state.attach(engine);
    post(Notification::ACCOUNT_ERROR_PERM);
    state.detach();
    EXPECT_EQ(Pair(ClientState::ICON_ERROR, ClientState::NOT_CONNECTED), now());
}

// These lookups are static and need neither an engine nor a ClientState object. A banner can have
// the id 0, as SYNC_FOLDER_CHANGED does, so callers must expect it.
TEST(ClientStateTexts, BannerAndIconResources)
{
    EXPECT_EQ(104u, ClientState::bannerTextId(ClientState::NOT_CONNECTED));
    EXPECT_EQ(106u, ClientState::bannerTextId(ClientState::UP_TO_DATE));
    EXPECT_EQ(0u, ClientState::bannerTextId(ClientState::SYNC_FOLDER_CHANGED));
    EXPECT_EQ(275u, ClientState::bannerTextId(ClientState::WAITING_TO_RECONNECT));
    EXPECT_EQ(4u, ClientState::iconResourceId(ClientState::ICON_OK));
    EXPECT_EQ(153u, ClientState::iconResourceId(ClientState::ICON_PAUSED));
}

}  // namespace
