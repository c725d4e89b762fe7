// The engine's start after authentication, against the TLS stand-in: the choice between a full and
// an incremental start, the empty-folder question (never a deletion on the service for a folder
// that is empty, gone or unreadable), the restore choice, the end of a full sync in backup mode, a
// stop or pause during the start, a failed listing, the periodic rescan check and partial-download
// clean-up, item status while the queues hold transfers, and a first whole start in which the
// folder and the service converge.
#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/filesystem.hpp>

#include "ostrel/iomanager_iocp.h"
#include "ostrel/string.h"
#include "peers/fiber_run.h"
#include "remote_fixture.h"
#include "sync/core/engine_fixture.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/db/configstore.h"
#include "sync/db/snapshot.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/recv_job.h"
#include "sync/transfer/recv_queue.h"
#include "sync/transfer/send_queue.h"

namespace {

using enginetest::Recorder;
using remotetest::eventually;
using Sync::Notification;
namespace fs = boost::filesystem;

std::string readStartupFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return std::string();
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void writeStartupFile(const std::string &path, const std::string &bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

int occurrencesOf(const std::string &text, const std::string &part)
{
    int count = 0;
    for (std::string::size_type at = text.find(part); at != std::string::npos;
         at = text.find(part, at + 1))
        ++count;
    return count;
}

std::string httpDate(std::int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    ::gmtime_r(&t, &parts);
    char text[64];
    ::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

class EngineStartTest : public enginetest::EngineTest
{
protected:
    EngineStartTest()
        : EngineTest({"zosync:engine", "zosync:auth", "zosync:varofacade", "zosync:sync",
                      "zosync:fullsync", "zosync:file_queue", "zosync:transfer_job",
                      "zosync:localscan"})
    {
        side.setting("zosync.remotescandelay", "0");
        folder = (dir / "folder").string();
    }

    // An engine of the mode signed in, with the sync folder (sync mode) or the folder as its one
    // backup root; AUTHENTICATED on return.
    void signIn(bool syncMode, Recorder &recorder)
    {
        account(syncMode);
        makeEngine(syncMode);
        if (syncMode) {
            engine->setLocalSyncFolder(folder);
        } else {
            Sync::ConfigStore::ptr store = Sync::ConfigStore::create();
            store->openLocal((dir / "config.dat").string());
            store->set("config.paths", folder);
            engine->setConfigStore(store);
        }
        engine->authenticate(false);
        ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::AUTHENTICATED))
            << side.logText();
    }

    // Runs f on a fiber of the engine's I/O manager (the snapshot and the tasks want one).
    void onEngine(const std::function<void()> &f)
    {
        boost::shared_ptr<Ostrel::IOManager> io = syncEngine().getIOManager();
        ASSERT_TRUE(kivotest::runOnFiber(*io, f, 60000));
    }

    Sync::Snapshot::ptr snapshot() { return syncEngine().snapshot(); }

    // Another device stores a file of the sync container.
    void storeRemote(const std::string &serverPath, const std::string &content)
    {
        std::string hash;
        onEngine([&] {
            hash = syncEngine().getVandrilClient()->encodePlaintextHash(serverPath,
                                                                        Ostrel::sha1(content));
        });
        side.control("POST", "object",
                     R"({"container": 1, "path": ")" + serverPath + R"(", "content_b64": ")" +
                         kivotest::StorageSide::base64(content) +
                         R"(", "metadata": {"zosync.hosts": "other-machine", "en2_pt_sha1": ")" +
                         hash + "\"}}");
    }

    void makeRemoteDirectory(const std::string &serverPath)
    {
        side.control("POST", "object",
                     R"({"container": 1, "path": ")" + serverPath +
                         R"(", "directory": true, "metadata": {"zosync.hosts": "other-machine"}})");
    }

    // The stand-in's record of an object; empty when it has none.
    std::string remoteObject(const std::string &serverPath)
    {
        std::pair<int, std::string> answer =
            side.standIn().control("GET", "object?container=1&path=" + serverPath);
        return answer.first == 200 ? answer.second : std::string();
    }
    bool remoteLive(const std::string &serverPath)
    {
        std::string object = remoteObject(serverPath);
        // The object's own flag comes before its versions'.
        std::string::size_type flag = object.find("\"deleted\": false");
        return flag != std::string::npos && flag < object.find("\"versions\"");
    }

    // Protocol requests whose record contains text.
    int requestsTo(const std::string &text)
    {
        const std::string all = side.control("GET", "requests");
        int count = 0;
        for (std::string::size_type at = all.find(text); at != std::string::npos;
             at = all.find(text, at + 1))
            ++count;
        return count;
    }

    // Protocol requests of a method the stand-in received.
    int requestsWithMethod(const std::string &method)
    {
        const std::string all = side.control("GET", "requests");
        const std::string key = "\"method\": \"" + method + "\"";
        int count = 0;
        for (std::string::size_type at = all.find(key); at != std::string::npos;
             at = all.find(key, at + 1))
            ++count;
        return count;
    }

    // A snapshot as an earlier run of this client left it: initialized, at ordinal mo, with one
    // synced file a.txt (which the service holds too).
    void previousRun(std::uint64_t mo)
    {
        storeRemote("/sync/1/a.txt", "synced before");
        onEngine([&] {
            Sync::Snapshot::ptr s = snapshot();
            s->setBasePath(folder);
            s->setInitialized();
            s->setMo(mo);
            Sync::Snapshot::FileInfo record;
            record.size = 13;
            record.mtime = 1600000000;
            record.stime = 1600000000;
            s->setFile(folder + "/a.txt", &record);
        });
    }

    bool logHas(const std::string &text) { return side.logText().find(text) != std::string::npos; }

    // Starts the engine with the full sync's listing answered only after delay seconds (the
    // next count listings); returns once that listing is on its way.
    void startWithHeldListing(Recorder &recorder, int delay, int count)
    {
        const int listings = requestsTo("/namedObjects");
        side.standIn().fault(R"({"kind": "slow", "delay": )" + std::to_string(delay) +
                             R"(, "method": "GET", "match": "/namedObjects", "count": )" +
                             std::to_string(count) + "}");
        ASSERT_TRUE(engine->start());
        ASSERT_TRUE(recorder.waitFor(Notification::SYNCENGINE_EVENT, 1)) << side.logText();
        ASSERT_TRUE(eventually([&] { return requestsTo("/namedObjects") > listings; }));
    }

    std::string folder;
};

// Full or incremental, from what the snapshot holds.
TEST_F(EngineStartTest, StartKindFromTheSnapshot)
{
    struct Case
    {
        const char *name;
        bool syncMode;
        bool initialized;
        std::uint64_t mo;
        bool downloadInProgress;
        bool fullRequested;
        bool full;
    } cases[] = {
        {"fresh snapshot", true, false, 0, false, false, true},
        {"initialized, no ordinal", true, true, 0, false, false, true},
        {"initialized, download unfinished", true, true, 0, true, false, false},
        {"initialized, ordinal 0 all bits", true, true, ~std::uint64_t(0), false, false, true},
        {"initialized, ordinal", true, true, 5, false, false, false},
        {"initialized, ordinal, full requested", true, true, 5, false, true, true},
        {"backup, initialized, no ordinal", false, true, 0, false, false, false},
        {"backup, fresh snapshot", false, false, 0, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "state.dat");
        Recorder recorder;
        signIn(c.syncMode, recorder);
        if (HasFatalFailure())
            return;
        onEngine([&] {
            Sync::Snapshot::ptr s = snapshot();
            if (c.initialized)
                s->setInitialized();
            s->setMo(c.mo);
            s->setInitialDownloadInProgress(c.downloadInProgress);
        });
        engine->setFullSyncRequested(c.fullRequested);
        const std::string verboseLine =
            "Initial download did not complete, continuing with incremental sync MO == 0";
        const int linesBefore = occurrencesOf(side.logText(), verboseLine);
        ASSERT_TRUE(engine->start());
        ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::RUNNING)) << side.logText();
        EXPECT_EQ(recorder.codes(Notification::APP_STATE), (std::vector<int>{1, 2, 3, 4}));
        EXPECT_EQ(recorder.count(Notification::SYNCENGINE_EVENT, 1), c.full ? 1 : 0);
        EXPECT_EQ(recorder.count(Notification::SYNCENGINE_EVENT, 2), 0);
        EXPECT_EQ(occurrencesOf(side.logText(), verboseLine) - linesBefore,
                  c.downloadInProgress ? 1 : 0);
        if (c.full) {
            // A full sync that completed: initialized, and a sync-mode download pass to finish.
            EXPECT_TRUE(recorder.waitFor(Notification::SYNCENGINE_EVENT, 3));
            bool needsInitial = true;
            onEngine([&] { needsInitial = snapshot()->needsInitialSync(); });
            EXPECT_FALSE(needsInitial);
        }
        EXPECT_TRUE(syncEngine().fileQueue());
        EXPECT_TRUE(syncEngine().localSynchronizer());
        EXPECT_EQ(static_cast<bool>(syncEngine().remoteSynchronizer()), c.syncMode);
        engine->stop();
        EXPECT_FALSE(syncEngine().fileQueue());
        EXPECT_FALSE(syncEngine().localSynchronizer());
        engine.reset();
        // A second start in the same state refuses: start needs AUTHENTICATED.
    }
    EXPECT_EQ(requestsWithMethod("DELETE"), 0);
}

TEST_F(EngineStartTest, StartOutsideAuthenticated)
{
    Recorder recorder;
    makeEngine(true);
    EXPECT_FALSE(engine->start());
    EXPECT_TRUE(logHas("Startup has been cancelled"));
    signIn(true, recorder);
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::RUNNING));
    EXPECT_THROW(engine->start(), std::invalid_argument);
    engine->goIdle(false);
    EXPECT_FALSE(engine->start());

    // Without a sync folder nothing can start.
    Recorder second;
    engine->stop();
    engine.reset();
    account(true);
    makeEngine(true);
    engine->authenticate(false);
    ASSERT_TRUE(second.waitFor(Notification::APP_STATE, Sync::AUTHENTICATED));
    EXPECT_FALSE(engine->start());
    EXPECT_TRUE(logHas("Not starting because no backup paths are specified yet"));
    EXPECT_EQ(engine->getState(), Sync::AUTHENTICATED);
}

// An incremental start on a folder that has nothing (or only blacklisted entries), or is gone, or
// is no folder: the question, no state change, no deletion on the service. The user's "delete on
// server" starts a present folder; a missing one stays unstarted.
TEST_F(EngineStartTest, EmptyFolderAsksAndNeverDeletes)
{
    enum Root { EMPTY, BLACKLISTED_ONLY, MISSING, A_FILE };
    struct Case
    {
        const char *name;
        Root root;
    } cases[] = {
        {"empty", EMPTY},
        {"only blacklisted entries", BLACKLISTED_ONLY},
        {"missing", MISSING},
        {"replaced by a file", A_FILE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "state.dat");
        fs::remove_all(folder);
        fs::create_directories(folder);
        Recorder recorder;
        signIn(true, recorder);
        if (HasFatalFailure())
            return;
        previousRun(5);
        switch (c.root) {
        case EMPTY:
            break;
        case BLACKLISTED_ONLY:
            writeStartupFile(folder + "/desktop.ini", "[x]");
            break;
        case MISSING:
            fs::remove_all(folder);
            break;
        case A_FILE:
            fs::remove_all(folder);
            writeStartupFile(folder, "not a folder");
            break;
        }
        ASSERT_TRUE(engine->start());
        ASSERT_TRUE(recorder.waitFor(Notification::SYNCENGINE_EVENT, 2)) << side.logText();
        EXPECT_TRUE(logHas("sync folder is empty or missing"));
        EXPECT_EQ(engine->getState(), Sync::AUTHENTICATED);
        EXPECT_EQ(recorder.count(Notification::APP_STATE, Sync::INITIAL_SYNC), 0);
        EXPECT_FALSE(syncEngine().localSynchronizer());

        // The user: delete on the server.
        engine->onEmptySyncFolderChoice(true);
        EXPECT_TRUE(logHas("Empty KivoSync folder - User chose to delete all files on server."));
        ASSERT_TRUE(engine->start());
        if (c.root == MISSING || c.root == A_FILE) {
            ASSERT_TRUE(eventually([&] {
                return logHas("Not starting because the sync folder is missing or cannot be "
                              "read: " + folder);
            }));
            EXPECT_EQ(engine->getState(), Sync::AUTHENTICATED);
            EXPECT_EQ(recorder.count(Notification::APP_STATE, Sync::INITIAL_SYNC), 0);
            EXPECT_EQ(recorder.count(Notification::SYNCENGINE_EVENT, 2), 1);
            EXPECT_FALSE(syncEngine().localSynchronizer());
            EXPECT_TRUE(remoteLive("/sync/1/a.txt"));
        } else {
            // The folder is there and the user chose: the start goes on without asking again.
            ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::INITIAL_SYNC))
                << side.logText();
            EXPECT_EQ(recorder.count(Notification::SYNCENGINE_EVENT, 2), 1);
        }
        engine->stop();
        engine.reset();
        if (c.root == MISSING || c.root == A_FILE) {
            EXPECT_EQ(requestsWithMethod("DELETE"), 0);
        }
    }
}

// An empty folder and a snapshot without content: nothing to ask, the start goes on.
TEST_F(EngineStartTest, EmptyFolderAndEmptySnapshotStartWithoutAsking)
{
    Recorder recorder;
    signIn(true, recorder);
    onEngine([&] {
        snapshot()->setInitialized();
        snapshot()->setMo(5);
    });
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::RUNNING)) << side.logText();
    EXPECT_EQ(recorder.count(Notification::SYNCENGINE_EVENT, 2), 0);
    EXPECT_EQ(recorder.count(Notification::SYNCENGINE_EVENT, 1), 0);
}

// Backup mode never asks, even with an empty root and a snapshot that has content.
TEST_F(EngineStartTest, BackupModeNeverAsks)
{
    Recorder recorder;
    signIn(false, recorder);
    onEngine([&] {
        Sync::Snapshot::ptr s = snapshot();
        s->setInitialized();
        s->setMo(5);
        Sync::Snapshot::FileInfo record;
        record.size = 3;
        record.mtime = 1600000000;
        s->setFile(folder + "/was-here.txt", &record);
    });
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::RUNNING)) << side.logText();
    EXPECT_EQ(recorder.count(Notification::SYNCENGINE_EVENT, 2), 0);
    EXPECT_FALSE(logHas("sync folder is empty or missing"));
}

// "Restore from online": the snapshot is cleared and the next start is a full sync that brings
// the service's files into the empty folder; nothing is deleted on the service.
TEST_F(EngineStartTest, RestoreChoiceDownloadsEverything)
{
    Recorder recorder;
    signIn(true, recorder);
    previousRun(5);
    makeRemoteDirectory("/sync/1/sub");
    storeRemote("/sync/1/sub/b.txt", "below");
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(recorder.waitFor(Notification::SYNCENGINE_EVENT, 2)) << side.logText();

    engine->onEmptySyncFolderChoice(false);
    EXPECT_TRUE(logHas("Empty KivoSync folder - User chose to restore from online."));
    bool needsInitial = false;
    onEngine([&] { needsInitial = snapshot()->needsInitialSync(); });
    EXPECT_TRUE(needsInitial);

    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(recorder.waitFor(Notification::SYNCENGINE_EVENT, 1)) << side.logText();
    ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::RUNNING)) << side.logText();
    EXPECT_TRUE(eventually([&] { return readStartupFile(folder + "/a.txt") == "synced before"; }, 30000))
        << side.logText();
    EXPECT_TRUE(eventually([&] { return readStartupFile(folder + "/sub/b.txt") == "below"; }, 30000));
    EXPECT_TRUE(recorder.waitFor(Notification::SYNCENGINE_EVENT, 3));
    EXPECT_EQ(recorder.count(Notification::SYNCENGINE_EVENT, 2), 1);
    EXPECT_EQ(requestsWithMethod("DELETE"), 0);
    EXPECT_TRUE(remoteLive("/sync/1/a.txt"));
}

// Backup mode: a full sync that queued no deletion completes at once; one that did completes
// only once the deletion has reached the service.
TEST_F(EngineStartTest, FullBackupCompletesAfterItsDeletions)
{
    {
        Recorder recorder;
        signIn(false, recorder);
        ASSERT_TRUE(engine->start());
        ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::RUNNING)) << side.logText();
        EXPECT_EQ(recorder.sequence(Notification::SYNCENGINE_EVENT | Notification::APP_STATE),
                  (std::vector<std::string>{"APP_STATE:1", "APP_STATE:2", "APP_STATE:3",
                                            "SYNCENGINE_EVENT:1", "SYNCENGINE_EVENT:3",
                                            "APP_STATE:4"}));
        engine->stop();
        engine.reset();
    }
    fs::remove(dir / "state.dat");
    // The service holds a file of the root that is no longer on the disk. Its deletion is held
    // back a while by the stand-in: the completion must wait for it.
    const std::string gone = "/C" + folder + "/gone.txt";
    side.control("POST", "object",
                 R"({"container": 1, "path": ")" + gone + R"(", "content_b64": "Z29uZQ=="})");
    side.standIn().fault(R"({"kind": "slow", "delay": 2, "method": "DELETE", "count": 5})");
    Recorder recorder;
    signIn(false, recorder);
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(recorder.waitFor(Notification::SYNCENGINE_EVENT, 3)) << side.logText();
    EXPECT_FALSE(remoteLive(gone)) << remoteObject(gone);
    EXPECT_FALSE(remoteObject(gone).empty());
    EXPECT_EQ(recorder.count(Notification::SYNCENGINE_EVENT, 3), 1);
    std::vector<std::string> seq =
        recorder.sequence(Notification::SYNCENGINE_EVENT | Notification::BATCH_UPLOADED);
    auto completed = std::find(seq.begin(), seq.end(), "SYNCENGINE_EVENT:3");
    ASSERT_NE(completed, seq.end());
    EXPECT_EQ(std::count(seq.begin(), completed, "BATCH_UPLOADED:0"), 0);
    bool needsInitial = true;
    onEngine([&] { needsInitial = snapshot()->needsInitialSync(); });
    EXPECT_FALSE(needsInitial);
}

// A stop or a pause while the full sync waits for its listing: the start gives up at its next
// check, everything it built is stopped, and a later start runs again from the beginning.
TEST_F(EngineStartTest, StopOrPauseDuringTheStart)
{
    for (bool pause : {true, false}) {
        SCOPED_TRACE(pause ? "pause" : "stop");
        fs::remove(dir / "state.dat");
        Recorder recorder;
        signIn(true, recorder);
        if (HasFatalFailure())
            return;
        startWithHeldListing(recorder, 60, 20);
        if (HasFatalFailure())
            return;
        const auto begun = std::chrono::steady_clock::now();
        if (pause)
            engine->goIdle(false);
        else
            engine->stop();
        side.standIn().control("DELETE", "fault");
        // Far below the stand-in's 60 s: the switch cut the listing short.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
        EXPECT_EQ(engine->getState(), pause ? Sync::IDLE : Sync::UNINITIALIZED);
        EXPECT_EQ(recorder.codes(Notification::APP_STATE),
                  (std::vector<int>{1, 2, 3, pause ? 5 : 0}));
        EXPECT_EQ(recorder.count(Notification::NETWORK_ERROR_TRANS, 0), 0);
        EXPECT_EQ(recorder.count(Notification::SYNCENGINE_EVENT, 3), 0);
        EXPECT_TRUE(logHas("Startup canceled during initial sync")) << side.logText();
        EXPECT_FALSE(syncEngine().fileQueue());
        EXPECT_FALSE(syncEngine().localSynchronizer());
        EXPECT_FALSE(syncEngine().remoteSynchronizer());
        if (pause) {
            bool needsInitial = false;
            onEngine([&] { needsInitial = snapshot()->needsInitialSync(); });
            EXPECT_TRUE(needsInitial);
            // Resumed: the full sync runs again and completes.
            engine->authenticate(false);
            ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::AUTHENTICATED, 60000, 2));
            ASSERT_TRUE(engine->start());
            ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::RUNNING))
                << side.logText();
            EXPECT_EQ(recorder.count(Notification::SYNCENGINE_EVENT, 1), 2);
        }
        engine->stop();
        engine.reset();
    }
}

// A full sync whose listing fails: IDLE with the network error; what the start built is stopped
// and the snapshot still needs its initial sync.
TEST_F(EngineStartTest, FailedListingEndsIdle)
{
    side.setting("zosync.maxretries", "0");
    Recorder recorder;
    signIn(true, recorder);
    side.standIn().fault(
        R"({"kind": "status", "status": 500, "method": "GET", "match": "/namedObjects", "count": 100})");
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(recorder.waitFor(Notification::NETWORK_ERROR_TRANS, 0)) << side.logText();
    side.standIn().control("DELETE", "fault");
    EXPECT_EQ(engine->getState(), Sync::IDLE);
    EXPECT_EQ(recorder.codes(Notification::APP_STATE), (std::vector<int>{1, 2, 3, 5}));
    EXPECT_TRUE(logHas("Failed to get server info - cannot perform initial sync"));
    EXPECT_FALSE(logHas("Startup canceled during initial sync"));
    EXPECT_TRUE(eventually([&] { return !syncEngine().fileQueue(); }));
    EXPECT_FALSE(syncEngine().localSynchronizer());
    bool needsInitial = false;
    onEngine([&] { needsInitial = snapshot()->needsInitialSync(); });
    EXPECT_TRUE(needsInitial);
    EXPECT_EQ(recorder.count(Notification::SYNCENGINE_EVENT, 3), 0);
}

// The check for a rescan the service asked for: nothing without a request or with one older than
// the last rescan; postponed by 300 s while transfers run; else a recovery pass that records its
// time.
TEST_F(EngineStartTest, ServerRescanTask)
{
    Recorder recorder;
    signIn(true, recorder);
    std::int32_t result = -2;
    onEngine([&] { result = Sync::impl(syncEngine()).serverRescanTask(); });
    EXPECT_EQ(result, 0);

    // Uploads held by the service: the start leaves work in the queue.
    side.standIn().fault(R"({"kind": "slow", "delay": 60, "method": "PUT", "count": 50})");
    for (int i = 0; i < 3; ++i)
        writeStartupFile(folder + "/up" + std::to_string(i) + ".bin", std::string(300000, 'a' + i));
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(recorder.waitFor(Notification::SYNCENGINE_EVENT, 3)) << side.logText();
    std::uint64_t lastRescan = 0;
    onEngine([&] { lastRescan = snapshot()->getRescanTime(); });
    EXPECT_GT(lastRescan, 0u);

    // A request older than the last rescan is done already.
    side.control("POST", "container",
                 R"({"id": 1, "metadata": {"rescan": ")" +
                     httpDate(static_cast<std::int64_t>(lastRescan) - 3600) + "\"}}");
    onEngine([&] { result = Sync::impl(syncEngine()).serverRescanTask(); });
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(logHas("Server has requested a rescan"));

    side.control("POST", "container",
                 R"({"id": 1, "metadata": {"rescan": ")" +
                     httpDate(static_cast<std::int64_t>(lastRescan) + 86400) + "\"}}");
    ASSERT_TRUE(eventually([&] {
        Sync::TransferCounts counts;
        return engine->getTransferCounts(counts) && counts.uploadFiles > 0;
    })) << side.logText();
    onEngine([&] { result = Sync::impl(syncEngine()).serverRescanTask(); });
    EXPECT_EQ(result, 300);
    EXPECT_TRUE(logHas("Postponing processing of server-initiated rescan for 300 seconds, "
                       "because of active transfers"));
    EXPECT_FALSE(logHas("Running remote recovery sync."));

    side.standIn().control("DELETE", "fault");
    ASSERT_TRUE(eventually(
        [&] {
            Sync::TransferCounts counts;
            return engine->getTransferCounts(counts) && counts.uploadFiles == 0 &&
                   counts.uploadRetryFiles == 0 && counts.downloadFiles == 0;
        },
        90000))
        << side.logText();
    onEngine([&] { result = Sync::impl(syncEngine()).serverRescanTask(); });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(logHas("Running remote recovery sync."));
    std::uint64_t after = 0;
    onEngine([&] { after = snapshot()->getRescanTime(); });
    EXPECT_GE(after, lastRescan);
}

// Partial downloads: a file one second past the expiry goes with its record unless its path is
// queued for download again; a fresh one stays; a record whose file is gone is forgotten.
TEST_F(EngineStartTest, PartialDownloadCleanup)
{
    side.setting("zosync.tempfileexpiry", "100");
    Recorder recorder;
    signIn(true, recorder);
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::RUNNING)) << side.logText();
    fs::create_directories(dir / "partials");
    const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
    struct Partial
    {
        const char *remote;
        std::int64_t age;  // -1: no file
        bool queued;
        bool kept;
    } partials[] = {
        {"/sync/1/expired.bin", 101, false, false},
        {"/sync/1/fresh.bin", 50, false, true},
        {"/sync/1/queued.bin", 101, true, true},
        {"/sync/1/nofile.bin", -1, false, false},
    };
    boost::shared_ptr<Sync::ResumeData> resume =
        boost::dynamic_pointer_cast<Sync::ResumeData>(snapshot());
    ASSERT_TRUE(resume);
    boost::shared_ptr<Sync::RecvQueue> queue = syncEngine().fileQueue()->recvQueue();
    queue->beginHold();
    for (const Partial &p : partials) {
        Sync::ResumeData::PartialDownload record;
        record.stime = 1600000000;
        record.localPath = (dir / "partials" / fs::path(p.remote).filename()).string();
        if (p.age >= 0) {
            writeStartupFile(record.localPath, "partial");
            struct utimbuf times = {static_cast<time_t>(now - p.age),
                                    static_cast<time_t>(now - p.age)};
            ASSERT_EQ(::utime(record.localPath.c_str(), &times), 0);
        }
        onEngine([&] { resume->putPartialDownload(p.remote, record); });
        if (p.queued) {
            Kelvane::ObjectVersion version;
            version.size = 100;
            queue->enqueue(Sync::RecvJob::createRecvJob(version, folder + "/queued.bin", p.remote,
                                                        Sync::RecvJob::METHOD_PLAINTEXT, ""));
        }
    }
    std::int32_t result = -1;
    onEngine([&] { result = Sync::impl(syncEngine()).cleanupResume(); });
    EXPECT_EQ(result, 0);
    std::map<std::string, Sync::ResumeData::PartialDownload> left;
    onEngine([&] { left = resume->allPartialDownloads(); });
    for (const Partial &p : partials) {
        SCOPED_TRACE(p.remote);
        EXPECT_EQ(left.count(p.remote), p.kept ? 1u : 0u);
        if (p.age >= 0) {
            EXPECT_EQ(fs::exists(dir / "partials" / fs::path(p.remote).filename()), p.kept);
        }
    }
    queue->cancel(std::string("/sync/1/queued.bin"));
    queue->endHold();
}

// Item status against a running engine with its file queue, the overlay badges' source: a folder
// during the initial sync is not tracked unless a transfer below it is queued; afterwards a synced
// file and folder are up to date, and a file or folder with a download or an upload queued or
// running is pending until the transfer has ended.
TEST_F(EngineStartTest, ItemStatusWithTheFileQueue)
{
    Recorder recorder;
    writeStartupFile(folder + "/a.txt", "local a");
    writeStartupFile(folder + "/sub/b.txt", "local b");
    fs::create_directories(folder + "/other");
    signIn(true, recorder);
    const std::string a = folder + "/a.txt", b = folder + "/sub/b.txt";
    const std::string sub = folder + "/sub", other = folder + "/other";

    // The full sync's listing is held back a while: the engine stays in INITIAL_SYNC.
    startWithHeldListing(recorder, 4, 1);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(engine->getState(), Sync::INITIAL_SYNC);
    boost::shared_ptr<Sync::FileQueue> queue = syncEngine().fileQueue();
    ASSERT_TRUE(queue);
    EXPECT_EQ(engine->getItemStatus(sub, true), Sync::ITEM_NOT_TRACKED);
    EXPECT_EQ(engine->getItemStatus(folder, true), Sync::ITEM_NOT_TRACKED);
    {
        // A download queued below a folder makes it pending even now.
        Sync::RecvHold hold(*queue->recvQueue());
        Kelvane::ObjectVersion version;
        version.size = 100;
        queue->recvQueue()->enqueue(Sync::RecvJob::createRecvJob(
            version, other + "/x.bin", "/sync/1/other/x.bin", Sync::RecvJob::METHOD_PLAINTEXT, ""));
        EXPECT_EQ(engine->getItemStatus(other, true), Sync::ITEM_PENDING);
        EXPECT_EQ(engine->getItemStatus(folder, true), Sync::ITEM_PENDING);
        EXPECT_EQ(engine->getItemStatus(sub, true), Sync::ITEM_NOT_TRACKED);
        queue->recvQueue()->cancel(std::string("/sync/1/other/x.bin"));
    }
    EXPECT_EQ(engine->getItemStatus(other, true), Sync::ITEM_NOT_TRACKED);

    ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::RUNNING)) << side.logText();
    ASSERT_TRUE(eventually(
        [&] { return remoteLive("/sync/1/a.txt") && remoteLive("/sync/1/sub/b.txt"); }, 30000))
        << side.logText();
    // Recorded and no longer in a queue: up to date.
    for (const std::string &path : {a, b})
        EXPECT_TRUE(eventually([&] {
            return engine->getItemStatus(path, false) == Sync::ITEM_UP_TO_DATE;
        })) << path;
    for (const std::string &path : {folder, sub})
        EXPECT_EQ(engine->getItemStatus(path, true), Sync::ITEM_UP_TO_DATE) << path;

    // Another device's new version of a.txt waits in the held download queue: the local file
    // still matches its record, and only the queue tells that it is about to change.
    {
        Sync::RecvHold hold(*queue->recvQueue());
        storeRemote("/sync/1/a.txt", "changed elsewhere");
        ASSERT_TRUE(
            eventually([&] { return queue->recvQueue()->isQueued("/sync/1/a.txt"); }, 30000))
            << side.logText();
        EXPECT_EQ(engine->getItemStatus(a, false), Sync::ITEM_PENDING);
        EXPECT_EQ(engine->getItemStatus(folder, true), Sync::ITEM_PENDING);
        EXPECT_EQ(engine->getItemStatus(b, false), Sync::ITEM_UP_TO_DATE);
        EXPECT_EQ(engine->getItemStatus(sub, true), Sync::ITEM_UP_TO_DATE);
    }
    EXPECT_TRUE(eventually([&] { return readStartupFile(a) == "changed elsewhere"; }, 30000))
        << side.logText();
    EXPECT_TRUE(
        eventually([&] { return engine->getItemStatus(a, false) == Sync::ITEM_UP_TO_DATE; }));

    // An upload of b.txt held up by the service: b.txt and the folders above it are pending while
    // it runs, also once b.txt's time is set back to the recorded one (the queue alone says so).
    Sync::Snapshot::FileInfo::ptr before;
    onEngine([&] { before = snapshot()->getFile(b, false); });
    ASSERT_TRUE(before);
    side.standIn().fault(R"({"kind": "slow", "delay": 5, "method": "PUT", "count": 1})");
    writeStartupFile(b, "local b, longer");
    ASSERT_TRUE(eventually(
        [&] { return queue->sendQueue()->isTransferring("/sync/1/sub/b.txt", false); }, 30000))
        << side.logText();
    struct utimbuf times = {static_cast<time_t>(before->mtime), static_cast<time_t>(before->mtime)};
    ASSERT_EQ(::utime(b.c_str(), &times), 0);
    EXPECT_EQ(engine->getItemStatus(b, false), Sync::ITEM_PENDING);
    EXPECT_EQ(engine->getItemStatus(sub, true), Sync::ITEM_PENDING);
    EXPECT_EQ(engine->getItemStatus(folder, true), Sync::ITEM_PENDING);
    EXPECT_EQ(engine->getItemStatus(a, false), Sync::ITEM_UP_TO_DATE);
    EXPECT_EQ(engine->getItemStatus(other, true), Sync::ITEM_UP_TO_DATE);
}

// The first whole start in sync mode: local files go up, the service's files come down, and a
// change another device makes later arrives too.
// A first sync of more files than the receive queue's window: every file is placed once with its
// content, never more than two windows of receive jobs are alive at once, and the listing
// position is kept only once the last one is placed.
TEST_F(EngineStartTest, FirstSyncBeyondTheFeedWindowPlacesEverything)
{
    const std::size_t window = 4;
    const int n = 30;
    Sync::RecvQueue::setDefaultFeedWindow(window);
    struct Restore
    {
        ~Restore() { Sync::RecvQueue::setDefaultFeedWindow(Sync::RecvQueue::kFeedWindow); }
    } restore;
    std::atomic<std::int64_t> livePeak(0);
    const std::int64_t liveBefore = Sync::RecvJob::liveCount();
    const int listener = Sync::NotificationCenter::instance().addListener(
        [&](const Sync::Notification &, int) {
            const std::int64_t live = Sync::RecvJob::liveCount() - liveBefore;
            std::int64_t seen = livePeak.load();
            while (live > seen && !livePeak.compare_exchange_weak(seen, live)) {
            }
        },
        Notification::DOWNLOAD_SUCCESS | Notification::TRANSFER_QUEUED);
    struct Remove
    {
        int id;
        ~Remove() { Sync::NotificationCenter::instance().removeListener(id); }
    } remove{listener};

    Recorder recorder;
    signIn(true, recorder);
    // Each its own content, so that none is copied from another placed file.
    for (int i = 0; i < n; ++i)
        storeRemote("/sync/1/w" + std::to_string(i) + ".txt",
                    "content " + std::string(std::size_t(i + 1), 'x'));
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::RUNNING)) << side.logText();
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(eventually(
            [&] {
                return readStartupFile(folder + "/w" + std::to_string(i) + ".txt") ==
                       "content " + std::string(std::size_t(i + 1), 'x');
            },
            60000))
            << side.logText();
    }
    EXPECT_TRUE(eventually([&] { return int(recorder.codes(Notification::DOWNLOAD_SUCCESS).size()) >= n; },
                           30000));
    EXPECT_FALSE(eventually([&] { return int(recorder.codes(Notification::DOWNLOAD_SUCCESS).size()) > n; },
                            500));
    EXPECT_LE(livePeak.load(), std::int64_t(2 * window + 2));
    bool inProgress = true;
    std::uint64_t mo = 0;
    ASSERT_TRUE(eventually(
        [&] {
            onEngine([&] {
                inProgress = snapshot()->isInitialDownloadInProgress();
                mo = snapshot()->getMo();
            });
            return !inProgress;
        },
        30000))
        << side.logText();
    EXPECT_GT(mo, 0u);
    EXPECT_EQ(requestsWithMethod("DELETE"), 0);
}

TEST_F(EngineStartTest, FirstStartConverges)
{
    Recorder recorder;
    writeStartupFile(folder + "/a.txt", "local a");
    writeStartupFile(folder + "/sub/b.txt", "local b");
    signIn(true, recorder);
    storeRemote("/sync/1/r.txt", "remote r");
    makeRemoteDirectory("/sync/1/rdir");
    storeRemote("/sync/1/rdir/c.txt", "remote c");
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::RUNNING)) << side.logText();
    EXPECT_TRUE(recorder.waitFor(Notification::SYNCENGINE_EVENT, 3));

    EXPECT_TRUE(eventually([&] { return readStartupFile(folder + "/r.txt") == "remote r"; }, 30000))
        << side.logText();
    EXPECT_TRUE(eventually([&] { return readStartupFile(folder + "/rdir/c.txt") == "remote c"; }, 30000));
    for (const char *name : {"a.txt", "sub/b.txt"}) {
        SCOPED_TRACE(name);
        const std::string serverPath = std::string("/sync/1/") + name;
        ASSERT_TRUE(eventually([&] { return remoteLive(serverPath); }, 30000)) << side.logText();
        // What the service holds names the local content's SHA-1.
        std::string object = remoteObject(serverPath);
        const std::string key = "\"en2_pt_sha1\": \"";
        std::string::size_type at = object.rfind(key);
        ASSERT_NE(at, std::string::npos) << object;
        at += key.size();
        const std::string encoded = object.substr(at, object.find('"', at) - at);
        std::string decoded;
        onEngine([&] {
            decoded = syncEngine().getVandrilClient()->decodePlaintextHash(serverPath, encoded,
                                                                           false, "");
        });
        EXPECT_EQ(decoded, Ostrel::sha1(readStartupFile(folder + "/" + name)));
    }
    // Nothing downloaded went back up (one version still), nothing was deleted.
    const std::string downloaded = remoteObject("/sync/1/r.txt");
    EXPECT_EQ(downloaded.find("\"versionId\"", downloaded.find("\"versionId\"") + 1),
              std::string::npos)
        << downloaded;
    EXPECT_EQ(requestsWithMethod("DELETE"), 0);

    // Later: another device adds a file; the running engine brings it.
    storeRemote("/sync/1/later.txt", "later");
    EXPECT_TRUE(eventually([&] { return readStartupFile(folder + "/later.txt") == "later"; }, 60000))
        << side.logText();
    EXPECT_EQ("[]", side.standIn().refused());
}

}  // namespace
