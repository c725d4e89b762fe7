// The notification centre: ids, masks, order, nesting, times, the log lines, and the name tables.
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/function.hpp>
#include <gtest/gtest.h>

#include "ostrel/config.h"
#include "ostrel/log_capture_util.h"
#include "sync/services/notifications.h"

using Sync::Notification;
using Sync::NotificationCenter;

namespace {

// Registers listeners for one test and removes whatever is left when it ends, so that tests
// sharing the process-wide centre never see each other's listeners.
class CenterTest : public ::testing::Test
{
protected:
    // The centre is one object for the whole process, so its id counter carries on from test to
    // test. Tests therefore compare ids with each other and never with fixed numbers.
    NotificationCenter &center = NotificationCenter::instance();

    // Takes the mask first, the reverse of addListener, and notes the id so that TearDown can
    // remove the listener even when a failed ASSERT leaves the test early.
    int add(std::uint32_t mask, const NotificationCenter::Callback &cb)
    {
        int id = center.addListener(cb, mask);
        ids.push_back(id);
        return id;
    }
    // The listener keeps a reference to the caller's vector, so that vector must live as long as
    // anything is posted. Test locals are gone before TearDown runs, which is fine because
    // TearDown only removes listeners.
    int record(std::uint32_t mask, std::vector<Notification> &into)
    {
        return add(mask, [&into](const Notification &n, int) { into.push_back(n); });
    }
    // Drops the id from the fixture's list as well as from the centre. Otherwise TearDown would
    // remove it a second time and cause a "Listener not found" log line.
    void remove(int id)
    {
        center.removeListener(id);
        for (auto it = ids.begin(); it != ids.end(); ++it)
            if (*it == id) {
                // erase invalidates the iterator, so the loop has to stop here. Ids are unique, so
                // there is no second match to look for.
                ids.erase(it);
                break;
            }
    }
    void TearDown() override
    {
        for (int id : ids)
            center.removeListener(id);
    }
    std::vector<int> ids;
};

TEST_F(CenterTest, IdsCountUpAndAreNeverReused)
{
    int a = add(Notification::ALL, [](const Notification &, int) {});
    int b = add(Notification::ALL, [](const Notification &, int) {});
    // Exact steps of one hold because nothing else registers between these calls. If a is 5, b is
    // 6, and after a is removed c is 7, not 5.
    EXPECT_EQ(b, a + 1);
    remove(a);
    int c = add(Notification::ALL, [](const Notification &, int) {});
    EXPECT_EQ(c, b + 1);
}

TEST_F(CenterTest, RemovingAnUnknownIdLogsAndChangesNothing)
{
    std::vector<Notification> got;
    int id = record(Notification::ALL, got);
    // Removing it first yields an id that was really issued but is no longer in the table. The
    // second removal goes straight to the centre with the log captured.
    remove(id);
    ostreltest::LogCapture log("zosync:notifications");
    center.removeListener(id);
    // Other tests' listeners are gone, so the table is empty again.
    EXPECT_EQ(log.texts(Ostrel::ERROR),
              std::vector<std::string>{"Listener not found (" + std::to_string(id) +
                                       ") Listener count: 0"});
    center.postMessage(Notification::APP_STATE, 1, "");
    EXPECT_TRUE(got.empty());
}

TEST_F(CenterTest, MasksSelectListeners)
{
    std::vector<Notification> transfers, all;
    // 0x3f00 selects bits 8 to 13. UPLOAD_ERROR lies within that range and TRANSFER_QUEUED outside
    // it, so this listener gets one of the two posts while the ALL listener gets both.
    record(0x3f00, transfers);
    record(Notification::ALL, all);
    center.postChange(Notification::UPLOAD_ERROR, "/a", 2400);
    center.postChange(Notification::TRANSFER_QUEUED, "/a", 1);
    // An ASSERT, because the lines below index element 0 and would read past the end of an empty
    // vector.
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].type, Notification::UPLOAD_ERROR);
    EXPECT_EQ(transfers[0].path, "/a");
    EXPECT_EQ(transfers[0].code, 2400);
    EXPECT_EQ(all.size(), 2u);
}

TEST_F(CenterTest, TypeZeroReachesNoListener)
{
    std::vector<Notification> all;
    // Even the widest mask cannot match: ALL is 0xffffffff, and 0 & 0xffffffff is still 0. The
    // signal is logged all the same, along with the note that no callback took it.
    record(Notification::ALL, all);
    ostreltest::LogCapture log("zosync:notifications");
    Notification ok;
    center.signal(ok);
    EXPECT_TRUE(all.empty());
    EXPECT_TRUE(log.contains("No callbacks registered for change"));
    EXPECT_TRUE(log.contains("Change notification signaled: UNKNOWN_NOTIFICATION_TYPE code:0"));
}

TEST_F(CenterTest, ListenersRunInRegistrationOrderAfterRemovals)
{
    std::vector<int> order;
    std::vector<int> mine;
    // i is captured by value so each listener keeps its own number, while order is shared by
    // reference.
    for (int i = 0; i < 4; ++i)
        mine.push_back(
            add(Notification::ALL, [&order, i](const Notification &, int) { order.push_back(i); }));
    // Removes from the middle on purpose. A table that filled the gap with its last entry would
    // deliver 0, 3, 2 instead of 0, 2, 3.
    remove(mine[1]);
    center.postMessage(Notification::CANCEL, 0, "");
    EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
}

TEST_F(CenterTest, CallbackGetsItsOwnId)
{
    std::vector<int> seen;
    // Both listeners do the same thing, so only the id handed to each call can tell them apart.
    // The result also confirms that a is called before b.
    int a = add(Notification::ALL, [&seen](const Notification &, int id) { seen.push_back(id); });
    int b = add(Notification::ALL, [&seen](const Notification &, int id) { seen.push_back(id); });
    center.postMessage(Notification::UPGRADE, 1, "");
    EXPECT_EQ(seen, (std::vector<int>{a, b}));
}

TEST_F(CenterTest, NestedPostIsDeliveredBeforeTheOuterContinues)
{
    std::vector<std::string> order;
    // Only APP_STATE triggers the inner post; without that test the UPGRADE delivery would post
    // again without end. The inner post walks both listeners before it returns, so the second one
    // sees UPGRADE first and APP_STATE last.
    add(Notification::ALL, [&](const Notification &n, int) {
        order.push_back("first:" + Sync::changeTypeName(n.type));
        if (n.type == Notification::APP_STATE)
            center.postMessage(Notification::UPGRADE, 0, "");
    });
    add(Notification::ALL, [&](const Notification &n, int) {
        order.push_back("second:" + Sync::changeTypeName(n.type));
    });
    center.postMessage(Notification::APP_STATE, 4, "");
    EXPECT_EQ(order, (std::vector<std::string>{"first:APP_STATE", "first:UPGRADE", "second:UPGRADE",
                                               "second:APP_STATE"}));
}

TEST_F(CenterTest, TimeIsSetOnceWhenSignalled)
{
    std::vector<Notification> got;
    record(Notification::ALL, got);
    boost::posix_time::ptime set(boost::gregorian::date(2020, 1, 2), boost::posix_time::seconds(3));
    Notification n(Notification::CANCEL, 0, "");
    n.time = set;
    // The record already has a time, and the centre must leave it as it is rather than stamp the
    // moment of signalling.
    center.signal(n);
    // The two clock readings bracket the posts, so each stamp can be checked without knowing its
    // exact value. They are taken in UTC, which the stamps must use too.
    boost::posix_time::ptime before = boost::posix_time::microsec_clock::universal_time();
    center.postMessage(Notification::CANCEL, 0, "m");
    center.postChange(Notification::CANCEL, "/p", 0);
    boost::posix_time::ptime after = boost::posix_time::microsec_clock::universal_time();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].time, set);
    // Starts at 1 because element 0 carries the preset time from 2020. The bounds are inclusive,
    // since two readings of the clock may be equal.
    for (int i = 1; i < 3; ++i) {
        EXPECT_LE(before, got[i].time);
        EXPECT_LE(got[i].time, after);
    }
    // A record the caller built and signals gets its time written back.
    Notification mine(Notification::CANCEL, 0, "");
    // A ptime starts out as not-a-date-time, so a valid value afterwards can only have been
    // written through the reference passed to signal.
    center.signal(mine);
    EXPECT_FALSE(mine.time.is_not_a_date_time());
}

TEST_F(CenterTest, ExceptionsReachThePosterAndStopTheWalk)
{
    std::vector<Notification> later;
    // The throwing listener must be registered first: delivery follows registration order, so an
    // empty vector in the second one shows that the walk ended at the exception.
    add(Notification::ALL, [](const Notification &, int) { throw std::runtime_error("boom"); });
    record(Notification::ALL, later);
    EXPECT_THROW(center.postMessage(Notification::CANCEL, 0, ""), std::runtime_error);
    EXPECT_TRUE(later.empty());
    // The lock was released: another thread can register and post.
    std::thread t(
        [&] { center.removeListener(center.addListener(NotificationCenter::Callback(), 0)); });
    // If the centre still held its lock, this join would hang rather than report a failed
    // expectation. The thread removes its own listener, so the fixture has no id to track.
    t.join();
}

TEST_F(CenterTest, EmptyCallbackIsABadCall)
{
    // Registering an empty function is accepted; the failure appears only when a post tries to
    // call it.
    add(Notification::ALL, NotificationCenter::Callback());
    try {
        center.postMessage(Notification::CANCEL, 0, "");
        // Reached only if the post returns normally. FAIL records a fatal failure and returns from
        // the test; it does not throw, so the handler below is not involved.
        FAIL() << "no exception";
    } catch (const boost::bad_function_call &e) {
        EXPECT_STREQ(e.what(), "call to empty boost::function");
    }
}

TEST_F(CenterTest, ACallbackRemovingItselfDoesNotBreakTheWalk)
{
    int self = 0;
    std::vector<Notification> other;
    // The callback uses the id it is given, not self, which is needed only for the bookkeeping
    // below. The centre forgets the listener here but the fixture's list does not, so the test has
    // to erase the entry itself.
    self = add(Notification::ALL, [&](const Notification &, int id) { center.removeListener(id); });
    record(Notification::ALL, other);
    center.postMessage(Notification::CANCEL, 0, "");
    for (auto it = ids.begin(); it != ids.end(); ++it)
        if (*it == self) {
            ids.erase(it);
            break;
        }
    // The removal closed the gap under the walk; nothing crashed and later posts reach the rest.
    center.postMessage(Notification::CANCEL, 0, "");
    // The count may be 1 or 2. When the first entry vanishes during the first post, the next one
    // moves into its place and may be skipped; the second post must reach it.
    EXPECT_GE(other.size(), 1u);
}

TEST_F(CenterTest, PostsFromManyThreads)
{
    // The callback runs on the posting threads, several at once, so a plain int would be a data
    // race.
    std::atomic<int> count(0);
    add(Notification::QUEUE_WORKING, [&count](const Notification &, int) { ++count; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The code alternates between 0 and 1. The mask looks only at the type, so every post
            // counts: 4 threads times 1000 posts give 4000.
            for (int i = 0; i < 1000; ++i)
                center.postMessage(Notification::QUEUE_WORKING, i & 1, "");
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(count.load(), 4000);
}

TEST(NotificationText, Names)
{
    struct Case
    {
        // Unsigned and 32 bits wide, because 0x80000000 and 0xffffffff do not fit in a signed int.
        std::uint32_t type;
        const char *name;
    } cases[] = {{0x1, "APP_STATE"},
                 {0x1000, "BATCH_UPLOADED"},
                 {0x800000, "CLIENT_ERROR_FATAL"},
                 {0x2000000, "DISK_SPACE_ERROR"},
                 {0x8000000, "IMPORTANT_INTERNAL_ERROR"},
                 {0x80000000u, "UNEXPECTED_ERROR"},
                 {0x1000000, "UNKNOWN_NOTIFICATION_TYPE"},
                 {0x40000000, "UNKNOWN_NOTIFICATION_TYPE"},
                 {0xffffffffu, "ALL"},
                 {0x3, "UNKNOWN_NOTIFICATION_TYPE"}};
    // The cast lets the table hold values that have no name of their own. A mix of bits such as
    // 0x3 is unknown although 0x1 has a name; all bits set is the one combination listed with a
    // name.
    for (const Case &c : cases)
        EXPECT_EQ(Sync::changeTypeName(static_cast<Notification::ChangeType>(c.type)), c.name)
            << c.type;

    EXPECT_EQ(Sync::appStateName(Sync::RUNNING), "RUNNING");
    EXPECT_EQ(Sync::appStateName(Sync::IDLE), "IDLE");
    EXPECT_EQ(Sync::appStateName(static_cast<Sync::AppState>(7)), "UNKNOWN_APPSTATE");

    EXPECT_EQ(Sync::transferKindName(Sync::TransferKind(1)), "Upload");
    // Different kinds may share a text: 1 and 3 both read "Upload", so the name cannot be turned
    // back into the kind.
    EXPECT_EQ(Sync::transferKindName(Sync::TransferKind(3)), "Upload");
    EXPECT_EQ(Sync::transferKindName(Sync::TransferKind(5)), "TransferSuccess");
    EXPECT_EQ(Sync::transferKindName(Sync::TransferKind(13)), "RemoteDeleteRepeatedLocally");
    EXPECT_EQ(Sync::transferKindName(Sync::TransferKind(23)), "DeleteDirectoryFromServer");

    EXPECT_EQ(Sync::transferErrorText(Sync::TransferError(1000)), "Transfer Failed");
    EXPECT_EQ(Sync::transferErrorText(Sync::TransferError(2000)), "Network Error");
    EXPECT_EQ(Sync::transferErrorText(Sync::TransferError(2400)), "Network Error");
    EXPECT_EQ(Sync::transferErrorText(Sync::TransferError(3006)), "Checksum Mismatch");
    EXPECT_EQ(Sync::transferErrorText(Sync::TransferError(4008)), "Checksum Mismatch");
    EXPECT_EQ(Sync::transferErrorText(Sync::TransferError(5001)), "Deferred");
    // An unlisted code falls back to "TransferFailed" in one word, which differs from the
    // "Transfer Failed" of code 1000. The same text can also cover several codes, as 2000 and 2400
    // show.
    EXPECT_EQ(Sync::transferErrorText(Sync::TransferError(9999)), "TransferFailed");
}

TEST(NotificationText, StreamOperators)
{
    std::ostringstream os;
    os << Notification(Notification::NETWORK_CONNECTION, 0, "");
    // An empty path or message is left out together with its label, while the code is printed even
    // when it is 0.
    EXPECT_EQ(os.str(), "NETWORK_CONNECTION code:0");

    Notification n(Notification::UPLOAD_ERROR, -3, "disk");
    // The constructor used here takes no path, so it is set afterwards. The space in it is printed
    // as it stands, without quotes.
    n.path = "/s/a b.txt";
    std::ostringstream full;
    full << n;
    EXPECT_EQ(full.str(), "UPLOAD_ERROR code:-3 path: /s/a b.txt msg: disk");

    std::ostringstream parts;
    // These are enum values, so without their own stream operators they would print as numbers.
    parts << Sync::INITIAL_SYNC << "|" << Sync::TransferError(2401) << "|" << Notification::ALL;
    EXPECT_EQ(parts.str(), "INITIAL_SYNC|Unauthorized|ALL");
}

TEST(NotificationConfig, NotifyInternalIsRegisteredOff)
{
    Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup("zosync.notifyinternal");
    // lookup can return a null pointer for an unknown name, and the next lines dereference it, so
    // the test must stop here.
    ASSERT_TRUE(var);
    EXPECT_EQ(var->toString(), "0");
    EXPECT_EQ(var->description(), "Surface important errors through the notification system");
}

}  // namespace
