// The engine's count of bytes its container holds: clamped local adjustments, the full sync's sum
// of listed files, and the refresh that takes the TLS stand-in's aggregate.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine_side_util.h"
#include "kelvane/namedobject.h"
#include "ostrel/http/broker.h"
#include "ostrel/log_capture_util.h"
#include "sync/transfer/quota.h"

namespace {

// The ceiling of the counter, 2^64 - 1, where additions stop instead of wrapping round.
const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(QuotaUsed, AdjustClamps)
{
    // The total is unsigned and the delta signed, so both ends need care. 200 - 500 stays at 0,
    // and kMax - 1 + 5 would wrap to 3 but stays at kMax. The lowest int64 value cannot be negated
    // within its type, yet its full 2^63 must be taken off, which leaves 2^63 - 1 from kMax.
    struct Case
    {
        std::uint64_t start;
        std::int64_t delta;
        std::uint64_t result;
    } cases[] = {
        {200, -500, 0},
        {200, -200, 0},
        {200, -199, 1},
        {200, 50, 250},
        {0, -1, 0},
        {0, std::numeric_limits<std::int64_t>::min(), 0},
        {kMax - 1, 5, kMax},
        {kMax, std::numeric_limits<std::int64_t>::min(), kMax - (std::uint64_t(1) << 63)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.delta));
        Sync::QuotaUsed q;
        q.total = c.start;
        q.adjust(c.delta);
        EXPECT_EQ(q.total.load(), c.result);
        // Marking the figure as an estimate is the caller's.
        EXPECT_FALSE(q.estimated.load());
    }
}

TEST(QuotaUsed, ConcurrentAdjustmentsAllCount)
{
    // High enough that no order of the decrements reaches the clamp.
    Sync::QuotaUsed q;
    q.total = 1000000;
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it. Threads 1 and 3 add 3 a step,
    // threads 0 and 2 take 1 away.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&q, t] {
            for (int i = 0; i < 20000; ++i)
                q.adjust(t % 2 ? 3 : -1);
        });
    for (std::thread &t : threads)
        t.join();
    // 1000000 + 120000 - 40000 gives 1080000; a lost update in either direction would show as
    // another figure.
    EXPECT_EQ(q.total.load(), 1000000u + 2 * 20000 * 3 - 2 * 20000);
}

// Both times get the same value, so the newest version is the same one whichever of them is
// compared.
Kelvane::ObjectVersion version(std::int64_t stime, std::uint64_t size)
{
    Kelvane::ObjectVersion v;
    v.stime = v.mtime = stime;
    v.size = size;
    return v;
}

TEST(QuotaUsed, ListedObjects)
{
    Sync::QuotaUsed q;
    Kelvane::NamedObject file;
    file.fullpath = "/a";
    file.versions.insert(version(100, 7));
    file.versions.insert(version(300, 40));  // the current version
    file.versions.insert(version(200, 9));
    // Only the newest version counts, 40 bytes and not the 56 of all three, although it was
    // inserted between the older ones.
    q.addListedObject(file);
    EXPECT_EQ(q.total.load(), 40u);

    // The copy keeps its versions, so the flag alone must keep its 40 bytes out of the sum.
    Kelvane::NamedObject deleted = file;
    deleted.deleted = true;
    q.addListedObject(deleted);
    Kelvane::NamedObject empty;
    empty.fullpath = "/b";
    q.addListedObject(empty);
    Kelvane::NamedObject unknownSize;
    // A size with all bits set is left out; adding it plainly to 40 would wrap the total to 39.
    unknownSize.versions.insert(version(1, ~0ull));
    q.addListedObject(unknownSize);
    EXPECT_EQ(q.total.load(), 40u);
    EXPECT_FALSE(q.estimated.load());
}

class QuotaSide : public kivotest::StorageSide
{
public:
    QuotaSide() : StorageSide({"zosync:engine"}) {}

    // Counts the aggregate queries in the request record, which holds what arrived since it was
    // last cleared.
    size_t aggregateRequests()
    {
        std::string requests = control("GET", "requests");
        size_t n = 0;
        for (size_t at = requests.find("Aggregate=TOTAL_FILE_SIZE"); at != std::string::npos;
             at = requests.find("Aggregate=TOTAL_FILE_SIZE", at + 1))
            ++n;
        return n;
    }
};

TEST(QuotaUsedPeer, UpdateFollowsTheServerAggregate)
{
    QuotaSide side;
    side.storeFile("/a.txt", std::string(1000, 'a'));
    side.storeFile("/dir/b.txt", std::string(234, 'b'));
    side.control("POST", "object", R"({"container": 1, "path": "/dir", "directory": true})");
    Sync::VandrilClientEx::ptr client = side.client();
    Sync::QuotaUsed q;
    // Deliberately far from the 1234 bytes stored, so an unwanted refresh would be noticed.
    q.total = 5;

    // Not an estimate: nothing is asked.
    side.control("DELETE", "requests");
    ostreltest::LogCapture capture("zosync:engine");
    side.run([&] { q.update(*client); });
    EXPECT_EQ(side.aggregateRequests(), 0u);
    EXPECT_EQ(q.total.load(), 5u);
    EXPECT_EQ(capture.texts(Ostrel::TRACE),
              std::vector<std::string>{"Quota used is up to date - skipping periodic query"});

    // Brings the total to 105, the previous value that the log line must report.
    q.adjust(100);
    q.estimated = true;
    side.run([&] { q.update(*client); });
    EXPECT_EQ(side.aggregateRequests(), 1u);
    EXPECT_EQ(q.total.load(), 1234u);
    EXPECT_FALSE(q.estimated.load());
    EXPECT_EQ(capture.texts(Ostrel::INFO),
              std::vector<std::string>{"Quota used update - new value: 1234 previous: 105"});

    // A deleted file no longer counts on the server; the next estimate takes that.
    side.control("POST", "object", R"({"container": 1, "path": "/a.txt", "deleted": true})");
    // Leaves 1233, which the refresh replaces outright with the server's 234, the 1000 bytes of
    // /a.txt being gone.
    q.adjust(-1);
    q.estimated = true;
    side.run([&] { q.update(*client); });
    EXPECT_EQ(q.total.load(), 234u);
    EXPECT_EQ(side.standIn().refused(), "[]");
}

TEST(QuotaUsedPeer, FailedQueryChangesNothing)
{
    QuotaSide side;
    side.storeFile("/a.txt", "12345");
    Sync::VandrilClientEx::ptr client = side.client();
    Sync::QuotaUsed q;
    q.total = 77;
    q.estimated = true;
    // This fault is never cleared by hand; the second update below succeeds because the failed
    // query has used it up.
    side.standIn().fault(R"({"kind": "status", "status": 503, "match": "/namedObjects"})");
    // The exception leaves update and must be caught inside the lambda, where the call runs.
    side.run([&] { EXPECT_THROW(q.update(*client), Ostrel::HTTP::InvalidResponseException); });
    EXPECT_EQ(q.total.load(), 77u);
    // The flag has to survive the failure: without it the next update would take 77 as up to date
    // and ask nothing.
    EXPECT_TRUE(q.estimated.load());
    // The next run tries again.
    side.run([&] { q.update(*client); });
    EXPECT_EQ(q.total.load(), 5u);
    EXPECT_FALSE(q.estimated.load());
}

}  // namespace
