// The list of recent transfer outcomes, fed by the real notification centre.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ostrel/log_capture_util.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/transfer_notifications.h"

using Sync::Notification;
using Sync::NotificationCenter;
using Sync::TransferNotifications;

namespace {

// The number goes into the path, so a test can tell from the paths alone which posts were kept and
// in what order.
void postUpload(int i)
{
    NotificationCenter::instance().postChange(Notification::UPLOAD_SUCCESS,
                                              "/home/u/Sync/f" + std::to_string(i), 1);
}

// Reads the list through getAll, so the paths come in its order, newest first.
std::vector<std::string> paths(TransferNotifications &list)
{
    std::vector<Notification> all;
    list.getAll(all);
    std::vector<std::string> out;
    for (const Notification &n : all)
        out.push_back(n.path);
    return out;
}

}  // namespace

TEST(TransferNotifications, KeepsOnlyTransferOutcomes)
{
    TransferNotifications list;
    EXPECT_EQ(list.listenerId(), 0);
    // Goes to the centre while the list has no listener there. The empty check further down shows
    // that subscribing does not fetch earlier posts.
    postUpload(0);  // not subscribed yet
    list.subscribe();
    EXPECT_NE(list.listenerId(), 0);

    NotificationCenter &center = NotificationCenter::instance();
    center.postMessage(Notification::QUEUE_WORKING, 1, "");
    center.postChange(Notification::FILE_UPLOAD_STARTED, "/home/u/Sync/a", 0);
    center.postChange(Notification::TRANSFER_QUEUED, "/home/u/Sync/a", 1);
    center.postMessage(Notification::BATCH_UPLOADED, 0, "");
    // Read straight after posting, with no wait. The tests rely on a post having reached the list
    // by the time it returns.
    EXPECT_TRUE(paths(list).empty());

    auto detail = boost::make_shared<Sync::TransferDetail>();
    detail->httpStatus = 503;
    center.postChange(Notification::UPLOAD_SUCCESS, "/home/u/Sync/up", 1);
    center.postChange(Notification::DOWNLOAD_SUCCESS, "/home/u/Sync/down", 10);
    center.postChange(Notification::UPLOAD_ERROR, "/home/u/Sync/uperr", 2503, detail);
    // Four outcomes are kept, success and error for each direction. The code plays no part in the
    // choice: 1, 10, 2503 and 4008 all pass.
    center.postChange(Notification::DOWNLOAD_ERROR, "/home/u/Sync/downerr", 4008);

    std::vector<Notification> all;
    list.getAll(all);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].type, Notification::DOWNLOAD_ERROR);
    EXPECT_EQ(all[0].code, 4008);
    EXPECT_EQ(all[1].type, Notification::UPLOAD_ERROR);
    // A full copy: the detail is shared, the time set by the post.
    auto kept = boost::dynamic_pointer_cast<Sync::TransferDetail>(all[1].detail);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->httpStatus, 503);
    EXPECT_FALSE(all[1].time.is_not_a_date_time());
    EXPECT_EQ(all[2].path, "/home/u/Sync/down");
    EXPECT_EQ(all[3].path, "/home/u/Sync/up");
}

TEST(TransferNotifications, CapacityDropsTheOldest)
{
    TransferNotifications list;
    EXPECT_EQ(list.capacity(), 500u);
    list.subscribe();
    // Exactly as many as the default room, so nothing has been dropped yet: f0 to f499 are all
    // there.
    for (int i = 0; i < 500; ++i)
        postUpload(i);
    EXPECT_EQ(paths(list).size(), 500u);

    // Lowering the room on a full list drops the 400 oldest at once.
    list.setCapacity(100);
    std::vector<std::string> p = paths(list);
    ASSERT_EQ(p.size(), 100u);
    EXPECT_EQ(p.front(), "/home/u/Sync/f499");
    EXPECT_EQ(p.back(), "/home/u/Sync/f400");

    // The 101st entry pushes out the oldest.
    postUpload(500);
    p = paths(list);
    ASSERT_EQ(p.size(), 100u);
    EXPECT_EQ(p.front(), "/home/u/Sync/f500");
    EXPECT_EQ(p.back(), "/home/u/Sync/f401");

    // Zero is a valid room. It empties the list and keeps later posts out, though the list stays
    // subscribed.
    list.setCapacity(0);
    EXPECT_TRUE(paths(list).empty());
    postUpload(501);
    EXPECT_TRUE(paths(list).empty());
}

TEST(TransferNotifications, NewestFirst)
{
    TransferNotifications list;
    list.subscribe();
    // Starts with one entry in the vector, which getAll has to clear. If it appended, the vector
    // would not be empty after reading an empty list.
    std::vector<Notification> all{Notification()};
    list.getAll(all);
    EXPECT_TRUE(all.empty());

    for (int i = 0; i < 3; ++i)
        postUpload(i);
    EXPECT_EQ(paths(list),
              (std::vector<std::string>{"/home/u/Sync/f2", "/home/u/Sync/f1", "/home/u/Sync/f0"}));

    std::vector<std::string> seen;
    list.forEach([&seen](const Notification &n) {
        seen.push_back(n.path);
        // False ends the walk, so only the newest entry is visited; true, as below, goes on to the
        // next.
        return false;
    });
    EXPECT_EQ(seen, std::vector<std::string>{"/home/u/Sync/f2"});

    // A visitor may read the same list again (the lock is recursive).
    std::size_t inner = 0;
    list.forEach([&](const Notification &) {
        std::vector<Notification> again;
        list.getAll(again);
        inner += again.size();
        return true;
    });
    // Three visits, each reading all three entries, give 3 * 3 = 9.
    EXPECT_EQ(inner, 9u);
}

TEST(TransferNotifications, SubscribingAgainStartsEmptyAndLeavingStopsListening)
{
    TransferNotifications list;
    list.subscribe();
    int first = list.listenerId();
    postUpload(1);
    // Subscribing while subscribed replaces the old listener: the id changes and the entry for f1
    // is dropped. Had the old listener stayed, f2 would be listed twice.
    list.subscribe();
    EXPECT_NE(list.listenerId(), first);
    EXPECT_TRUE(paths(list).empty());
    postUpload(2);
    // One subscription only: the entry is there once.
    EXPECT_EQ(paths(list), std::vector<std::string>{"/home/u/Sync/f2"});

    // Leaving clears the entries too, so a caller who still needs them must read them first.
    list.unsubscribe();
    EXPECT_EQ(list.listenerId(), 0);
    EXPECT_TRUE(paths(list).empty());
    postUpload(3);
    EXPECT_TRUE(paths(list).empty());
    list.unsubscribe();  // a second time changes nothing
    EXPECT_EQ(list.listenerId(), 0);
}

TEST(TransferNotifications, DestructionUnsubscribes)
{
    // Declared outside the block because the id is needed after the list that held it is
    // destroyed.
    int id;
    {
        TransferNotifications list;
        list.subscribe();
        id = list.listenerId();
    }
    // A post after the list is gone reaches nobody (a listener left behind would call into freed
    // memory), and the centre no longer knows the id.
    postUpload(9);
    // Opened after the post, so the single error counted below can come only from removeListener.
    ostreltest::LogCapture log("zosync:notifications");
    NotificationCenter::instance().removeListener(id);
    std::vector<std::string> errors = log.texts(Ostrel::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    // A search backwards from position 0 can match only at the very start, so this tests for a
    // prefix and leaves the rest of the message open.
    EXPECT_EQ(errors[0].rfind("Listener not found (" + std::to_string(id) + ")", 0), 0u)
        << errors[0];
}

// Posters on several threads while readers list and resize: the list stays within its room and
// loses nothing that fits.
TEST(TransferNotifications, PostsAndReadsFromSeveralThreads)
{
    TransferNotifications list;
    list.subscribe();
    // Far above the 3 * 2000 = 6000 posts, so no entry may be missing at the end.
    list.setCapacity(1000000);
    const int kPosters = 3, kEach = 2000;
    std::atomic<int> running(kPosters);
    std::vector<std::thread> threads;
    for (int t = 0; t < kPosters; ++t) {
        // t is captured by value because the loop variable changes while the thread runs. running
        // is shared by reference and outlives the threads, which are joined before the test
        // returns.
        threads.emplace_back([t, &running] {
            for (int i = 0; i < kEach; ++i)
                NotificationCenter::instance().postChange(
                    i % 2 ? Notification::DOWNLOAD_SUCCESS : Notification::UPLOAD_ERROR,
                    "/p/" + std::to_string(t) + "/" + std::to_string(i), i);
            --running;
        });
    }
    std::size_t largest = 0;
    // Reads for as long as a poster is at work; the limit on rounds keeps the loop finite in case
    // the count never reaches zero.
    for (int round = 0; round < 100000 && running.load() > 0; ++round) {
        std::vector<Notification> all;
        list.getAll(all);
        largest = std::max(largest, all.size());
        list.forEach([](const Notification &) { return true; });
    }
    for (std::thread &t : threads)
        t.join();
    std::vector<Notification> all;
    list.getAll(all);
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kPosters * kEach));
    // Nothing is dropped while the posters run, so the list only grows and no reading on the way
    // can exceed the final one.
    EXPECT_LE(largest, all.size());

    list.setCapacity(10);
    list.getAll(all);
    EXPECT_EQ(all.size(), 10u);
}
