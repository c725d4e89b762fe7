// The change detector against the TLS stand-in acting as another device: long-poll results lead to
// listings, listings keep running while long polls fail, and an authentication failure ends the
// loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "remote_fixture.h"
#include "sync/core/remote_change_detector.h"
#include "sync/core/storage_event_watcher.h"
#include "sync/local/mdb_scanner.h"
#include "sync/services/vandril_connector.h"
#include "sync/transfer/transfer_job.h"

using remotetest::eventually;
using Sync::RemoteChangeDetector;
using Sync::VandrilEventWatcher;

namespace {

class ChangeDetector : public ::testing::Test
{
protected:
    ChangeDetector() : fixture({"zosync:remotechange"})
    {
        // No wait between a change signal and its listing, unless a test says otherwise.
        fixture.setting("zosync.remotescandelay", "0");
        client = fixture.client();
    }
    ~ChangeDetector() override
    {
        if (detector) {
            fixture.run([this] { detector->stop(); });
            detector.reset();
        }
        EXPECT_EQ(fixture.standIn().refused(), "[]");
    }

    void make()
    {
        detector.reset(new RemoteChangeDetector(
            fixture.ioPtr(), client, Sync::VandrilConnector::ptr(), "/sync/1",
            [this](const Kelvane::NamedObject &object) { items.add(object.fullpath); },
            [this] { ++starts; },
            [this](const std::string &root, std::int64_t ordinal) {
                EXPECT_EQ(root, "/sync/1");
                completions.add(ordinal);
            },
            [this](int state) { statuses.add(state); }, [this] { ++rescanChecks; }));
        detector->setScanAbortedCallback([this] { ++aborted; });
        detector->setWatcherFactory([this](std::int64_t known,
                                           const boost::function<void(int)> &onNotification) {
            return boost::shared_ptr<VandrilEventWatcher>(new VandrilEventWatcher(
                [this](unsigned long long timeoutUs, VandrilEventWatcher::ConnectionCaches &caches) {
                    auto chain = fixture.chain(timeoutUs);
                    caches.push_back(chain.second);
                    return fixture.storageClient(chain.first);
                },
                fixture.ioPtr(), onNotification, known));
        });
    }

    void start()
    {
        make();
        fixture.run([this] { detector->run(); });
    }

    std::int64_t store(const std::string &path)
    {
        return fixture.storeObject("{\"container\": 1, \"path\": \"" + path + "\", \"size\": 3}");
    }

    bool listed(const std::string &path)
    {
        return eventually([&] {
            for (const std::string &p : items.values())
                if (p == path)
                    return true;
            return false;
        });
    }

    remotetest::RemoteFixture fixture;
    Sync::VandrilClientEx::ptr client;
    std::unique_ptr<RemoteChangeDetector> detector;
    remotetest::Recorder<std::string> items;
    remotetest::Recorder<std::int64_t> completions;
    remotetest::Recorder<int> statuses;
    std::atomic<int> starts{0}, aborted{0}, rescanChecks{0};
};

TEST_F(ChangeDetector, AnotherDevicesChangeIsListedAfterTheLongPollsAnswer)
{
    const std::int64_t before = store("/sync/1/old");
    client->containerContext()->monotonicOrdinal = before + 1;
    start();
    EXPECT_EQ(detector->currentOrdinal(), before + 1);
    ASSERT_TRUE(eventually([&] { return fixture.requestsTo("/events/1") >= 1; }));
    const std::int64_t changed = store("/sync/1/new");
    ASSERT_TRUE(listed("/sync/1/new")) << fixture.logText() << fixture.control("GET", "requests");
    ASSERT_TRUE(completions.waitFor(1));
    // Only what changed since the container's ordinal is listed, and the ordinal moves past it.
    EXPECT_EQ(items.values(), std::vector<std::string>{"/sync/1/new"});
    EXPECT_EQ(completions.values()[0], changed + 1);
    EXPECT_TRUE(eventually([&] { return detector->currentOrdinal() == changed + 1; }));
    EXPECT_EQ(starts, 1);
    EXPECT_GT(detector->lastQueryTime(), 0);
    EXPECT_EQ(detector->notificationState(), RemoteChangeDetector::WORKING);
    EXPECT_NE(detector->statisticsText().find("Queries: 1 Using notifications: 1"),
              std::string::npos);
}

TEST_F(ChangeDetector, RequestedQueryRunsAtTheFirstCycle)
{
    fixture.setting("zosync.remotescandelay", "600");
    store("/sync/1/a");
    client->containerContext()->monotonicOrdinal = 0;
    make();
    detector->requestQuery();
    fixture.run([this] { detector->run(); });
    // Never listed before: the delay does not apply.
    ASSERT_TRUE(listed("/sync/1/a"));
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_FALSE(detector->queryPending());
}

TEST_F(ChangeDetector, ResultsOfTheEventWatcher)
{
    make();
    struct Step
    {
        int result;
        int state;
        bool queryPending;
        bool metadataPending;
    } steps[] = {
        {VandrilEventWatcher::CHANGE_DETECTED, RemoteChangeDetector::WORKING, true, false},
        {VandrilEventWatcher::ORDINAL_CHANGED, RemoteChangeDetector::WORKING, true, false},
        {VandrilEventWatcher::METADATA_CHANGED, RemoteChangeDetector::WORKING, false, true},
        // A lease expiry while the channel works asks for nothing.
        {VandrilEventWatcher::LEASE_EXPIRED, RemoteChangeDetector::WORKING, false, false},
        {VandrilEventWatcher::TEMPORARY_ERROR, RemoteChangeDetector::CHANNEL_FAILING, false, false},
        {VandrilEventWatcher::TEMPORARY_ERROR_FAST_RETRY, RemoteChangeDetector::CHANNEL_FAILING,
         false, false},
        // After failures the first answer asks for a listing: changes may have been missed.
        {VandrilEventWatcher::LEASE_EXPIRED, RemoteChangeDetector::WORKING, true, false},
        {VandrilEventWatcher::ACCESS_DENIED, RemoteChangeDetector::ACCESS_REFUSED, false, false},
    };
    std::vector<int> expectedStatuses;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.result);
        // Each step starts from nothing pending (the loop does not run here).
        make();
        if (step.result == VandrilEventWatcher::LEASE_EXPIRED && step.queryPending)
            detector->onNotification(VandrilEventWatcher::TEMPORARY_ERROR);
        if (step.result == VandrilEventWatcher::TEMPORARY_ERROR_FAST_RETRY)
            detector->onNotification(VandrilEventWatcher::TEMPORARY_ERROR);
        statuses.clear();
        detector->onNotification(step.result);
        EXPECT_EQ(detector->notificationState(), step.state);
        EXPECT_EQ(detector->queryPending(), step.queryPending);
        EXPECT_EQ(detector->metadataChangePending(), step.metadataPending);
        EXPECT_EQ(statuses.values(), std::vector<int>{step.state});
    }
    make();
    detector->onNotification(VandrilEventWatcher::CHANGE_DETECTED);
    detector->onNotification(VandrilEventWatcher::ORDINAL_CHANGED);
    detector->onNotification(VandrilEventWatcher::METADATA_CHANGED);
    detector->onNotification(VandrilEventWatcher::LEASE_EXPIRED);
    detector->onNotification(VandrilEventWatcher::TEMPORARY_ERROR);
    EXPECT_EQ(detector->statisticsText(),
              "Remote Change Detector: Queries: 0 Using notifications: 1 Notification Temporary "
              "Errors: 1 Change detected: 1 GenId change: 1 Lease Expired: 1 Metadata Change "
              "detected:1");
    detector.reset();
}

TEST_F(ChangeDetector, UnusableChannelSwitchesToTheFallbackInterval)
{
    fixture.setting("zosync.remotescaninterval", "10800");
    fixture.setting("zosync.fallbackremotescaninterval", "1800");
    make();
    detector->onNotification(VandrilEventWatcher::NOTIFICATIONS_UNAVAILABLE);
    EXPECT_EQ(Ostrel::Config::lookup("zosync.remotescaninterval")->toString(), "1800");
    EXPECT_FALSE(detector->usingNotifications());
    EXPECT_EQ(detector->notificationState(), RemoteChangeDetector::WORKING);
    EXPECT_NE(fixture.logText().find("Notification failure, relying on periodic polling for "
                                     "remote change detection"),
              std::string::npos);
    detector.reset();
}

TEST_F(ChangeDetector, ListingsGoOnWhileLongPollsKeepFailing)
{
    // A proxy that cuts every long poll: each ends in a temporary error.
    fixture.setting("zosync.notifretrydelay", "1");
    fixture.setting("zosync.fallbackremotescaninterval", "2");
    fixture.control("POST", "fault",
                    R"({"kind": "status", "match": "/events/", "status": 502, "count": 1000})");
    client->containerContext()->monotonicOrdinal = store("/sync/1/before") + 1;
    start();
    ASSERT_TRUE(statuses.waitFor(1));
    EXPECT_EQ(statuses.values()[0], RemoteChangeDetector::CHANNEL_FAILING);
    const int listingsBefore = fixture.requestsTo("/namedObjects/1");
    store("/sync/1/while-failing");
    // Listed at the fallback interval although no long poll ever got through.
    ASSERT_TRUE(listed("/sync/1/while-failing"));
    EXPECT_GT(fixture.requestsTo("/namedObjects/1"), listingsBefore);
    EXPECT_EQ(detector->notificationState(), RemoteChangeDetector::CHANNEL_FAILING);
}

// A listing the service answers with an error (after the client's own retries) is wanted still:
// it runs again once the retry delay has passed, as a failed transfer does, without waiting for
// another change signal or for the periodic interval.
TEST_F(ChangeDetector, FailedListingIsTriedAgainAfterTheRetryDelay)
{
    struct Case
    {
        int status;
        const char *delaySetting;  // the delay that applies to that answer
    } cases[] = {{503, "zosync.iseretrydelay"}, {502, "zosync.transferretrydelay"}};
    // The delays are those of the transfers (registered with the transfer job).
    ASSERT_GT(Sync::TransferSettings::transferRetryDelay(), 0u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        fixture.setting("zosync.remotescaninterval", "10800");
        fixture.setting("zosync.iseretrydelay", "600");
        fixture.setting("zosync.transferretrydelay", "600");
        fixture.setting(c.delaySetting, "2");
        fixture.control("POST", "fault",
                        R"({"kind": "status", "match": "/namedObjects/", "status": )" +
                            std::to_string(c.status) + "}");
        const std::string path = "/sync/1/after-" + std::to_string(c.status);
        store(path);
        client->containerContext()->monotonicOrdinal = 0;
        items.clear();
        completions.clear();
        make();
        // No long poll: nothing but the retry can bring a second listing.
        detector->setWatcherFactory(
            [](std::int64_t, const boost::function<void(int)> &) {
                return boost::shared_ptr<VandrilEventWatcher>();
            });
        detector->requestQuery();
        fixture.run([this] { detector->run(); });
        ASSERT_TRUE(completions.waitFor(1));
        const auto failedAt = std::chrono::steady_clock::now();
        EXPECT_EQ(completions.values()[0], 0);
        EXPECT_TRUE(detector->queryPending());
        EXPECT_NE(detector->loopState(), RemoteChangeDetector::LOOP_IDLE);
        ASSERT_TRUE(listed(path)) << fixture.logText();
        ASSERT_TRUE(completions.waitFor(2));
        EXPECT_GE(std::chrono::steady_clock::now() - failedAt, std::chrono::milliseconds(1500));
        EXPECT_GT(completions.values()[1], 0);
        EXPECT_FALSE(detector->queryPending());
        EXPECT_EQ(detector->currentOrdinal(), completions.values()[1]);
        fixture.run([this] { detector->stop(); });
        detector.reset();
    }
}

TEST_F(ChangeDetector, AuthenticationFailureOfAListingEndsTheLoop)
{
    fixture.control("POST", "fault",
                    R"({"kind": "status", "match": "/namedObjects/", "status": 401})");
    client->containerContext()->monotonicOrdinal = 0;
    make();
    detector->requestQuery();
    fixture.run([this] { detector->run(); });
    ASSERT_TRUE(eventually([&] { return detector->loopState() == RemoteChangeDetector::LOOP_IDLE; }));
    EXPECT_EQ(detector->notificationState(), RemoteChangeDetector::INVALID_CREDENTIALS);
    EXPECT_NE(fixture.logText().find("RemoteChangeDetector shutting down due to auth error"),
              std::string::npos);
    // What the listing's start took is given back; no completion for it.
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(aborted, 1);
    EXPECT_EQ(completions.size(), 0u);
    bool sawInvalid = false;
    for (int s : statuses.values())
        sawInvalid = sawInvalid || s == RemoteChangeDetector::INVALID_CREDENTIALS;
    EXPECT_TRUE(sawInvalid);
    // The loop has ended already and the long poll still held by the service is cut: stop
    // returns at once, far within the service's hold.
    fixture.run([this] { detector->stop(); }, 5000);
    detector.reset();
}

TEST_F(ChangeDetector, StopBeforeRunDoesNotWait)
{
    make();
    fixture.run([this] { detector->stop(); }, 5000);
    EXPECT_EQ(detector->loopState(), RemoteChangeDetector::LOOP_IDLE);
    detector.reset();
    EXPECT_EQ(fixture.requestsTo("/events/1"), 0);
}

}  // namespace
