// The long poll on the container's change events against the TLS stand-in, which also acts as
// another device storing versions, and answers with faults (statuses, delays, canned answers).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include <boost/weak_ptr.hpp>

#include "remote_fixture.h"
#include "sync/core/storage_event_watcher.h"

using remotetest::eventually;
using Sync::VandrilEventWatcher;

namespace {

int occurrences(const std::string &text, const std::string &part)
{
    int count = 0;
    for (std::string::size_type at = text.find(part); at != std::string::npos;
         at = text.find(part, at + 1))
        ++count;
    return count;
}

class EventWatcher : public ::testing::Test
{
protected:
    EventWatcher() : fixture({"zosync:remotechange"}) {}
    ~EventWatcher() override
    {
        if (watcher)
            fixture.run([this] { watcher->stop(); });
        EXPECT_EQ(fixture.standIn().refused(), "[]");
    }

    void lease(double seconds)
    {
        fixture.control("POST", "settings", "{\"lease\": " + std::to_string(seconds) + "}");
    }

    void start(std::int64_t knownOrdinal)
    {
        watcher.reset(new VandrilEventWatcher(
            [this](unsigned long long timeoutUs, VandrilEventWatcher::ConnectionCaches &caches) {
                ++rounds;
                timeouts.add(timeoutUs);
                auto chain = fixture.chain(timeoutUs);
                caches.push_back(chain.second);
                Kelvane::VandrilClient::ptr client = fixture.storageClient(chain.first);
                std::lock_guard<std::mutex> lock(clientMutex);
                lastClient = client;
                return client;
            },
            fixture.ioPtr(),
            [this](int result) {
                results.add(result);
                if (afterResult)
                    afterResult(result);
            },
            knownOrdinal));
        fixture.run([this] { watcher->run(); });
    }

    bool pollsHeld(int count)
    {
        return eventually([&] { return fixture.requestsTo("/events/1") >= count; });
    }

    std::int64_t store(const std::string &path)
    {
        return fixture.storeObject("{\"container\": 1, \"path\": \"" + path + "\", \"size\": 1}");
    }

    void stop()
    {
        fixture.run([this] { watcher->stop(); });
        watcher.reset();
    }

    // True once nothing holds the last round's client any more: the loop that polled with it
    // has returned.
    bool lastClientReleased()
    {
        std::lock_guard<std::mutex> lock(clientMutex);
        return lastClient.expired();
    }

    remotetest::RemoteFixture fixture;
    std::unique_ptr<VandrilEventWatcher> watcher;
    std::mutex clientMutex;
    boost::weak_ptr<Kelvane::VandrilClient> lastClient;
    remotetest::Recorder<int> results;
    // Runs on the watcher's loop, after each result is recorded: between one poll and the next.
    std::function<void(int)> afterResult;
    remotetest::Recorder<unsigned long long> timeouts;
    std::atomic<int> rounds{0};
};

TEST_F(EventWatcher, AnotherDevicesChangeIsAnnouncedAndTheOrdinalFollowsIt)
{
    fixture.setting("zosync.eventtimeout", "30");
    const std::int64_t before = store("first");
    start(before);
    ASSERT_TRUE(pollsHeld(1));
    const std::int64_t changed = store("second");
    ASSERT_TRUE(results.waitFor(1));
    EXPECT_EQ(results.values(), std::vector<int>{VandrilEventWatcher::CHANGE_DETECTED});
    EXPECT_EQ(watcher->knownOrdinal(), changed);
    // The next poll goes out on the same client; a second change is announced as well.
    ASSERT_TRUE(pollsHeld(2));
    store("third");
    ASSERT_TRUE(results.waitFor(2));
    EXPECT_EQ(results.values()[1], VandrilEventWatcher::CHANGE_DETECTED);
    EXPECT_EQ(rounds, 1);
    // The poll's read and write time-outs are the event time-out.
    EXPECT_EQ(timeouts.values(), std::vector<unsigned long long>{30000000ull});
    EXPECT_FALSE(watcher->isIdle());
}

// The service holds a poll until a change or the end of its lease (the stand-in's default, 25 s,
// here): a cancel or a stop cuts it instead of waiting it out, sends no result, and leaves no loop
// running and no reconnect behind.
TEST_F(EventWatcher, CancelAndStopCutAHeldPoll)
{
    const long long holdMs = 25000;
    int cuts = 0;
    for (bool cancelFirst : {true, false}) {
        SCOPED_TRACE(cancelFirst ? "cancel, then stop" : "stop alone");
        results.clear();
        fixture.control("DELETE", "requests");
        const auto begun = std::chrono::steady_clock::now();
        start(store(cancelFirst ? "first" : "second"));
        ASSERT_TRUE(pollsHeld(1));
        if (cancelFirst) {
            fixture.run([this] { watcher->cancel(); });
            // The loop ends on its own once its poll is cut.
            EXPECT_TRUE(eventually([&] { return watcher->isIdle() && lastClientReleased(); },
                                   10000));
        }
        fixture.run([this] { watcher->stop(); });
        const long long tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - begun)
                                     .count();
        // Far below the hold: nothing waited for the service's answer.
        EXPECT_LT(tookMs, holdMs / 2);
        EXPECT_TRUE(watcher->isIdle());
        EXPECT_TRUE(lastClientReleased());
        watcher.reset();
        EXPECT_EQ(results.size(), 0u);
        EXPECT_EQ(fixture.requestsTo("/events/1"), 1);
        EXPECT_EQ(occurrences(fixture.logText(), "Aborting notification connection"), ++cuts);
        EXPECT_EQ(fixture.logText().find("Will reconnect to notification server"),
                  std::string::npos);
    }
}

TEST_F(EventWatcher, StopBeforeRunReturnsAtOnce)
{
    watcher.reset(new VandrilEventWatcher(
        [](unsigned long long, VandrilEventWatcher::ConnectionCaches &) {
            ADD_FAILURE() << "no client is made without run";
            return Kelvane::VandrilClient::ptr();
        },
        fixture.ioPtr(), [this](int result) { results.add(result); }, 0));
    fixture.run([this] { watcher->stop(); }, 5000);
    EXPECT_TRUE(watcher->isIdle());
    watcher.reset();
    EXPECT_EQ(fixture.requestsTo("/events/"), 0);
}

TEST_F(EventWatcher, LeaseExpiryComparedWithTheKnownOrdinal)
{
    lease(0.3);
    const std::int64_t current = store("only");
    struct Case
    {
        const char *what;
        std::int64_t known;
        std::vector<int> first;
    } cases[] = {
        {"known ordinal unchanged", current, {VandrilEventWatcher::LEASE_EXPIRED}},
        {"no ordinal known", 0, {VandrilEventWatcher::LEASE_EXPIRED}},
        // An ordinal the service does not report (another container's, a restored one): the
        // listing must catch up; then the reported one is known.
        {"stale ordinal", current + 100,
         {VandrilEventWatcher::ORDINAL_CHANGED, VandrilEventWatcher::LEASE_EXPIRED}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        results.clear();
        start(c.known);
        ASSERT_TRUE(results.waitFor(c.first.size()));
        stop();
        std::vector<int> got = results.values();
        got.resize(c.first.size());
        EXPECT_EQ(got, c.first);
        EXPECT_EQ(rounds, 1);
        rounds = 0;
    }
}

TEST_F(EventWatcher, AnswersTheServiceNeverGives)
{
    const std::int64_t current = store("only");
    struct Case
    {
        std::string body;
        int result;
        std::int64_t knownAfter;
    } cases[] = {
        // A change that did not move the ordinal: only metadata changed.
        {"1: " + std::to_string(current), VandrilEventWatcher::METADATA_CHANGED, current},
        // A change without an ordinal: the known ordinal is forgotten.
        {"1", VandrilEventWatcher::CHANGE_DETECTED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        results.clear();
        fixture.control("POST", "fault",
                        "{\"kind\": \"answer\", \"match\": \"/events/\", \"body\": \"" + c.body +
                            "\"}");
        start(current);
        ASSERT_TRUE(results.waitFor(1));
        EXPECT_EQ(results.values()[0], c.result);
        ASSERT_TRUE(pollsHeld(2));
        EXPECT_EQ(watcher->knownOrdinal(), c.knownAfter);
        stop();
        fixture.control("DELETE", "requests");
    }
}

TEST_F(EventWatcher, UnknownEventMakesTheChannelUnusable)
{
    // An unknown event without a new ordinal (one with a new ordinal counts as a moved ordinal).
    fixture.control("POST", "fault", R"({"kind": "answer", "match": "/events/", "body": "x"})");
    start(store("only"));
    ASSERT_TRUE(results.waitFor(1));
    EXPECT_EQ(results.values(), std::vector<int>{VandrilEventWatcher::NOTIFICATIONS_UNAVAILABLE});
    ASSERT_TRUE(eventually([&] { return watcher->isIdle(); }));
    EXPECT_NE(fixture.logText().find("Unrecognized protocol from notif server"), std::string::npos);
    // The watcher stays idle for good: no second poll.
    stop();
    EXPECT_EQ(fixture.requestsTo("/events/1"), 1);
}

TEST_F(EventWatcher, RefusedPollsEndTheChannel)
{
    struct Case
    {
        int status;
        int result;
    } cases[] = {
        {400, VandrilEventWatcher::NOTIFICATIONS_UNAVAILABLE},
        {401, VandrilEventWatcher::NOTIFICATIONS_UNAVAILABLE},
        {404, VandrilEventWatcher::NOTIFICATIONS_UNAVAILABLE},
        {403, VandrilEventWatcher::ACCESS_DENIED},
    };
    fixture.setting("zosync.notifretrydelay", "1");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        results.clear();
        fixture.control("DELETE", "requests");
        fixture.control("POST", "fault",
                        "{\"kind\": \"status\", \"match\": \"/events/\", \"status\": " +
                            std::to_string(c.status) + "}");
        start(0);
        ASSERT_TRUE(results.waitFor(1));
        ASSERT_TRUE(eventually([&] { return watcher->isIdle(); }));
        stop();
        EXPECT_EQ(results.values(), std::vector<int>{c.result});
        // No reconnect follows, not even after the retry delay.
        EXPECT_EQ(fixture.requestsTo("/events/1"), 1);
    }
}

TEST_F(EventWatcher, FailedPollReconnectsAfterTheRetryDelay)
{
    fixture.setting("zosync.notifretrydelay", "1");
    lease(0.3);
    fixture.control("POST", "fault", R"({"kind": "status", "match": "/events/", "status": 503})");
    start(0);
    ASSERT_TRUE(results.waitFor(2));
    const std::vector<int> got = results.values();
    EXPECT_EQ(got[0], VandrilEventWatcher::TEMPORARY_ERROR);
    // The new round's poll works again.
    EXPECT_EQ(got[1], VandrilEventWatcher::LEASE_EXPIRED);
    EXPECT_EQ(rounds, 2);
    EXPECT_NE(fixture.logText().find("Will reconnect to notification server in 1 seconds"),
              std::string::npos);
}

TEST_F(EventWatcher, UnansweredPollTimesOutAndReconnects)
{
    fixture.setting("zosync.eventtimeout", "1");
    fixture.setting("zosync.notifretrydelay", "1");
    lease(0.3);
    fixture.control("POST", "fault", R"({"kind": "slow", "match": "/events/", "delay": 3})");
    start(0);
    ASSERT_TRUE(results.waitFor(2));
    EXPECT_EQ(results.values()[0], VandrilEventWatcher::TEMPORARY_ERROR);
    EXPECT_EQ(results.values()[1], VandrilEventWatcher::LEASE_EXPIRED);
    EXPECT_NE(fixture.logText().find("Notification timeout"), std::string::npos);
    EXPECT_EQ(timeouts.values()[0], 1000000ull);
}

TEST_F(EventWatcher, ReconnectAbortsARunningPollForAFastRetry)
{
    fixture.setting("zosync.notiffastretrydelay", "1");
    start(store("only"));
    ASSERT_TRUE(pollsHeld(1));
    fixture.run([this] { watcher->reconnect(); });
    ASSERT_TRUE(results.waitFor(1));
    EXPECT_EQ(results.values(), std::vector<int>{VandrilEventWatcher::TEMPORARY_ERROR_FAST_RETRY});
    // A new round with a new client after the fast delay.
    ASSERT_TRUE(pollsHeld(2));
    EXPECT_EQ(rounds, 2);
    const std::string log = fixture.logText();
    EXPECT_NE(log.find("Existing event connection closing.  Fast reconnect:1"), std::string::npos);
    EXPECT_NE(log.find("Will reconnect to notification server in 1 seconds"), std::string::npos);
}

// A reconnect that comes after one poll has been answered and before the next goes out finds no
// exchange to cut: the next poll on the same client fails at once, and that failure is still the
// reconnect's, so the retry is the fast one and the channel is not reported as failing.
TEST_F(EventWatcher, ReconnectBetweenTwoPollsStillRetriesFast)
{
    fixture.setting("zosync.notifretrydelay", "600");
    fixture.setting("zosync.notiffastretrydelay", "1");
    afterResult = [this](int result) {
        if (result == VandrilEventWatcher::CHANGE_DETECTED)
            watcher->reconnect();
    };
    start(store("first"));
    ASSERT_TRUE(pollsHeld(1));
    store("second");
    ASSERT_TRUE(results.waitFor(2));
    EXPECT_EQ(results.values(),
              (std::vector<int>{VandrilEventWatcher::CHANGE_DETECTED,
                                VandrilEventWatcher::TEMPORARY_ERROR_FAST_RETRY}));
    // A new round with a new client after the fast delay, not ten minutes later.
    ASSERT_TRUE(pollsHeld(2));
    EXPECT_EQ(rounds, 2);
    const std::string log = fixture.logText();
    EXPECT_NE(log.find("Will reconnect to notification server in 1 seconds"), std::string::npos);
    EXPECT_EQ(log.find("Will reconnect to notification server in 600 seconds"), std::string::npos);
}

TEST_F(EventWatcher, ReconnectBringsAPendingRetryForward)
{
    fixture.setting("zosync.notifretrydelay", "600");
    fixture.setting("zosync.notiffastretrydelay", "1");
    fixture.control("POST", "fault", R"({"kind": "status", "match": "/events/", "status": 503})");
    start(0);
    ASSERT_TRUE(results.waitFor(1));
    EXPECT_EQ(results.values()[0], VandrilEventWatcher::TEMPORARY_ERROR);
    ASSERT_TRUE(eventually([&] {
        return fixture.logText().find("Will reconnect to notification server in 600 seconds") !=
               std::string::npos;
    }));
    fixture.run([this] { watcher->reconnect(); });
    // Without the reconnect the next poll would be ten minutes away.
    ASSERT_TRUE(pollsHeld(2));
    EXPECT_NE(fixture.logText().find("Preparing to reconnect to notification service"),
              std::string::npos);
}

}  // namespace
