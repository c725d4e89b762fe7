// The client state and the transfer aggregator attached to a real engine that syncs a folder
// against the stand-in: the banner goes CONNECTING -> SYNCING -> UP_TO_DATE, and a batch of new
// files gives one aggregated upload report with its count; names the service cannot hold are
// reported as uploads that cannot be made, a folder among them counted as a folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/core/client_state.h"
#include "app/core/transfer_notif.h"
#include "sync/core/engine_fixture.h"
#include "sync/services/fs_utils.h"

namespace {

using enginetest::Recorder;
using Sync::ClientState;
using Sync::Notification;

class ClientEngineTest : public enginetest::EngineTest
{
protected:
    ClientEngineTest()
        : EngineTest({"zosync:engine", "zosync:auth", "zosync:sync", "zosync:clientstate",
                      "zosync:transfernotif", "zosync:file_queue"})
    {
        side.setting("zosync.remotescandelay", "0");
        side.setting("zosync.transfernotifdelay", "300");
        folder = (dir / "folder").string();
    }

    struct Report
    {
        Notification::ChangeType type;
        int code;
        std::string path;
        int count;
        int otherFolders;
    };

    // Waits (bounded) until the predicate holds under the lock.
    template <class Pred>
    bool waitUntil(Pred pred, int timeoutMs = 60000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
    }

    // Whether there is one report, of this type, code, first path and count (under the lock).
    bool oneReport(Notification::ChangeType type, int code, const std::string &path, int count)
    {
        EXPECT_EQ(1u, reports.size());
        if (reports.size() != 1)
            return false;
        const Report &r = reports[0];
        EXPECT_EQ(type, r.type);
        EXPECT_EQ(code, r.code);
        EXPECT_EQ(path, r.path);
        EXPECT_EQ(count, r.count);
        return r.type == type && r.code == code && r.path == path && r.count == count;
    }
    void recordReports(Sync::TransferNotifAggregator &aggregator)
    {
        aggregator.setCallback([this](Notification::ChangeType type, int code,
                                      const std::string &path, int count, int otherFolders) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back({type, code, path, count, otherFolders});
            cv.notify_all();
        });
    }

    void writeFile(const std::string &name, const std::string &content)
    {
        std::ofstream(folder + "/" + name, std::ios::binary) << content;
    }

    std::string folder;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<ClientState::Banner> banners;
    std::vector<ClientState::Icon> icons;
    std::vector<Report> reports;
};

TEST_F(ClientEngineTest, StatesAndOneAggregatedUploadReport)
{
    Recorder recorder;
    ClientState state;
    state.setCallback([this](ClientState::Icon icon, ClientState::Banner banner) {
        std::lock_guard<std::mutex> lock(mutex);
        icons.push_back(icon);
        banners.push_back(banner);
        cv.notify_all();
    });
    Sync::TransferNotifAggregator aggregator;
    recordReports(aggregator);

    writeFile("first.txt", "already here before the start");
    account(true);
    makeEngine(true);
    engine->setLocalSyncFolder(folder);
    state.attach(engine);
    aggregator.attach(engine);
    engine->authenticate(false);
    ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::AUTHENTICATED)) << side.logText();
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::RUNNING)) << side.logText();
    // The file that was there before is uploaded in a batch of its own, and reported once.
    ASSERT_TRUE(waitUntil([this] { return !reports.empty(); })) << side.logText();
    ASSERT_TRUE(waitUntil([this] { return !banners.empty() && banners.back() == ClientState::UP_TO_DATE; }))
        << side.logText();
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_TRUE(oneReport(Notification::UPLOAD_SUCCESS, 1, folder + "/first.txt", 1));
        // Installed: NOT_CONNECTED at once; then connecting, syncing, up to date, in this order.
        ASSERT_FALSE(banners.empty());
        EXPECT_EQ(ClientState::NOT_CONNECTED, banners.front());
        auto connecting = std::find(banners.begin(), banners.end(), ClientState::CONNECTING);
        auto syncing = std::find(banners.begin(), banners.end(), ClientState::SYNCING);
        auto upToDate = std::find(banners.begin(), banners.end(), ClientState::UP_TO_DATE);
        ASSERT_NE(banners.end(), connecting);
        ASSERT_NE(banners.end(), syncing);
        EXPECT_LT(connecting, syncing);
        EXPECT_LT(syncing, upToDate);
        EXPECT_EQ(ClientState::ICON_OK, icons.back());
        // Consecutive reports always differ: an unchanged pair is not reported.
        for (size_t i = 1; i < banners.size(); ++i)
            EXPECT_TRUE(banners[i] != banners[i - 1] || icons[i] != icons[i - 1]);
        reports.clear();
    }
    int batchesBefore = recorder.sequence(Notification::BATCH_UPLOADED).size();
    int uploadsBefore = recorder.count(Notification::UPLOAD_SUCCESS, 1);

    // Three new files, written together: one batch of uploads, reported once. The storage
    // answers slowly, so that all three are queued before the first is done.
    side.control("POST", "fault", R"({"kind": "slow", "delay": 1, "match": "/namedObjects", "count": 3})");
    writeFile("a.txt", "alpha");
    writeFile("b.txt", "bravo");
    writeFile("c.txt", "charlie");
    ASSERT_TRUE(recorder.waitFor(Notification::UPLOAD_SUCCESS, 1, 60000, uploadsBefore + 3)) << side.logText();
    ASSERT_TRUE(waitUntil([this] {
        int total = 0;
        for (const Report &r : reports)
            total += r.count;
        return total >= 3;
    })) << side.logText();
    ASSERT_TRUE(waitUntil([this] { return !banners.empty() && banners.back() == ClientState::UP_TO_DATE; }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string seen;
        for (const std::string &step :
             recorder.sequence(Notification::UPLOAD_SUCCESS | Notification::BATCH_UPLOADED |
                               Notification::TRANSFER_QUEUED | Notification::QUEUE_WORKING))
            seen += step + " ";
        ASSERT_EQ(1u, reports.size()) << seen;
        EXPECT_EQ(Notification::UPLOAD_SUCCESS, reports[0].type);
        EXPECT_EQ(1, reports[0].code);
        EXPECT_EQ(3, reports[0].count);
        EXPECT_NE(std::string::npos, reports[0].path.find(".txt"));
        // The files were synced while the banner showed it.
        EXPECT_NE(banners.end(), std::find(banners.end() - 3, banners.end(), ClientState::SYNCING));
    }
    EXPECT_GT((int)recorder.sequence(Notification::BATCH_UPLOADED).size(), batchesBefore);

    // Detached: the engine is forgotten, the state is NOT_CONNECTED, nothing more is reported.
    engine->stop();
    state.detach();
    aggregator.detach();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(ClientState::NOT_CONNECTED, banners.back());
    EXPECT_EQ(1u, reports.size());
}

TEST_F(ClientEngineTest, RefusedNamesAreReportedAsUploadsThatCannotBeMade)
{
    Recorder recorder;
    Sync::TransferNotifAggregator aggregator;
    recordReports(aggregator);
    account(true);
    makeEngine(true);
    engine->setLocalSyncFolder(folder);
    aggregator.attach(engine);
    engine->authenticate(false);
    ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::AUTHENTICATED)) << side.logText();
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::RUNNING)) << side.logText();

    // One file: an upload that cannot be made (its balloon says "Cannot upload").
    writeFile("back\\slash.txt", "a backslash in the name");
    ASSERT_TRUE(waitUntil([this] { return !reports.empty(); })) << side.logText();
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_TRUE(oneReport(Notification::UPLOAD_ERROR, 4003, folder + "/back\\slash.txt", 1));
        EXPECT_EQ(0, reports[0].otherFolders);
        reports.clear();
    }
    // A file and a folder together: one report, the folder counted as a folder.
    writeFile("c\\d.txt", "another");
    Sync::mkdir_p(folder + "/a\\b");
    writeFile("a\\b/inside.txt", "below a refused folder");
    ASSERT_TRUE(waitUntil([this] {
        int total = 0;
        for (const Report &r : reports)
            total += r.count;
        return total >= 2;
    })) << side.logText();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(Notification::UPLOAD_ERROR, reports[0].type);
    EXPECT_EQ(4003, reports[0].code);
    EXPECT_EQ(2, reports[0].count);
    const bool folderFirst = reports[0].path == folder + "/a\\b";
    EXPECT_EQ(folderFirst ? 0 : 1, reports[0].otherFolders) << reports[0].path;
}

}  // namespace
