// The engine against the stand-in over TLS: creation and setters, authentication with its
// notifications, what bootstrap records in the snapshot, a refused password, a stop during a
// slowed bootstrap, an advertised upgrade, item status without a file queue, pause and stop (also
// while a long poll is held), and the engine released on one of its own fibers.
#include "sync/core/sync_engine_impl.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "ostrel/config.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/streams/http.h"
#include "ostrel/streams/zlib.h"
#include "sync/core/engine_fixture.h"
#include "sync/core/engine_side_util.h"
#include "sync/core/remote_fixture.h"
#include "sync/services/vandril_client_ex.h"
#include "peers/scoped_env.h"
#include "sync/db/snapshot.h"
#include "sync/services/account_side_util.h"
#include "sync/services/host_authorization.h"
#include "sync/services/machine_identity.h"
#include "sync/services/network_auth.h"
#include "sync/services/notifications.h"

namespace {

using enginetest::kPassword;
using enginetest::Recorder;
using SyncEngineTest = enginetest::EngineTest;

TEST_F(SyncEngineTest, NewEngineAndSetters)
{
    for (bool syncMode : {true, false}) {
        SCOPED_TRACE(syncMode ? "sync mode" : "backup mode");
        Recorder recorder;
        Sync::ISyncEngine::ptr e = Sync::createSyncEngine(syncMode);
        EXPECT_EQ(e->getState(), Sync::UNINITIALIZED);
        EXPECT_TRUE(e->isOnline());
        EXPECT_EQ(e->isSyncMode(), syncMode);
        EXPECT_EQ(e->isContinuousMode(), syncMode);
        char host[256] = {0};
        ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
        EXPECT_EQ(e->getMachineName(), host);
        // Data files default to the user's own folders.
        EXPECT_EQ(e->getDownloadCachePath(), (dir / "cache" / "kivosync" / "downloadcache").string());
        e->setDownloadCachePath((dir / "dl").string());
        EXPECT_EQ(e->getDownloadCachePath(), (dir / "dl").string());

        e->setBandwidthCap(64000);
        EXPECT_EQ(e->getBandwidthCap(), 64000u);
        e->setContinuousMode(!syncMode);
        EXPECT_EQ(e->isContinuousMode(), !syncMode);

        // Without an account authenticate refuses; a user name without password is not one.
        EXPECT_THROW(e->authenticate(false), std::invalid_argument);
        e->setAccountInfo("someone", "", Sync::TokenPair(), "");
        EXPECT_THROW(e->authenticate(false), std::invalid_argument);
        EXPECT_EQ(e->getState(), Sync::UNINITIALIZED);

        // Nothing created: a stop changes nothing and announces nothing.
        e->stop();
        EXPECT_EQ(e->getState(), Sync::UNINITIALIZED);
        EXPECT_TRUE(static_cast<Sync::SyncEngine &>(*e).isStopped());
        EXPECT_TRUE(recorder.codes(Sync::Notification::APP_STATE).empty());
        // Queries before anything exists.
        EXPECT_EQ(e->getItemStatus((dir / "folder" / "x").string(), false), Sync::ITEM_NO_STATUS);
        Sync::TransferCounts counts;
        EXPECT_FALSE(e->getTransferCounts(counts));
        EXPECT_TRUE(e->isUploadQueueEmpty());
        EXPECT_FALSE(e->hasPendingRetries());
        EXPECT_FALSE(e->isFileBeingRetried("/nowhere"));
        EXPECT_FALSE(e->isUpgradeAvailable());
        EXPECT_EQ(e->getLastBackupMetrics().id, -1);
        EXPECT_EQ(e->getLastSuccessfulBackupMetrics().id, 0);
        EXPECT_EQ(e->reportMetrics(), -1);
        EXPECT_EQ(e->uploadLogFile(), -1);
        EXPECT_EQ(e->getTransferNotifications(), e->getTransferNotifications());
    }
    EXPECT_NE(side.logText().find("Engine initialized Mode: sync"), std::string::npos);
    EXPECT_NE(side.logText().find("Engine initialized Mode: backup"), std::string::npos);
}

// The engine's data folder (its default place under XDG_DATA_HOME) holds every synced name, size
// and digest: made for the user alone, tightened with a log line when it is wider, and state.dat
// in it private too.
TEST_F(SyncEngineTest, DefaultDataFolderAndSnapshotArePrivate)
{
    const boost::filesystem::path data = dir / "data" / "kivosync";
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing with mode 0755" : "made by the engine");
        boost::filesystem::remove_all(dir / "data");
        if (existing) {
            boost::filesystem::create_directories(data);
            ASSERT_EQ(0, ::chmod(data.c_str(), 0755));
        }
        account(true);
        Recorder recorder;
        engine = Sync::createSyncEngine(true);
        engine->setClientInfo("zosync_linux_client", "Kivo Sync", "", "1.2.3.4", "", "eu", "de");
        engine->setAccountInfo("Ada@Example.com", kPassword, Sync::TokenPair(), "");
        engine->authenticate(false);
        ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED))
            << side.logText();
        ASSERT_TRUE(syncEngine().snapshot());
        struct stat st;
        ASSERT_EQ(0, ::stat(data.c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 07777);
        ASSERT_EQ(0, ::stat((data / "state.dat").c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(existing, side.logText().find("Tightened the mode of " + data.string() +
                                                " from 0755 to 0700") != std::string::npos);
        engine->stop();
        engine.reset();
    }
}

TEST_F(SyncEngineTest, PrivateKeyLengths)
{
    Sync::ISyncEngine::ptr e = Sync::createSyncEngine(true);
    Sync::SyncEngine &s = static_cast<Sync::SyncEngine &>(*e);
    const std::string key32(32, 'k');
    e->setPrivateKey(key32);
    EXPECT_EQ(s.credentials().encryptionKey, key32);
    e->setPrivateKey(std::string(31, 'x'));
    EXPECT_EQ(s.credentials().encryptionKey, key32);
    EXPECT_NE(side.logText().find("invalid private encryption key supplied; using default key"),
              std::string::npos);
    EXPECT_EQ(side.logText().find(std::string(31, 'x')), std::string::npos);
    e->setPrivateKey("");
    EXPECT_TRUE(s.credentials().encryptionKey.empty());
}

TEST_F(SyncEngineTest, ProductNameSwitchesInternalErrorNotifications)
{
    Ostrel::ConfigVarBase::ptr notify = Ostrel::Config::lookup("zosync.notifyinternal");
    ASSERT_TRUE(notify);
    std::string saved = notify->toString();
    Sync::ISyncEngine::ptr e = Sync::createSyncEngine(true);
    notify->fromString("0");
    e->setClientInfo("c", "KivoNext Sync Plus", "", "1.0.0", "", "", "");
    EXPECT_EQ(notify->toString(), "0");
    e->setClientInfo("c", "KivoNext Sync", "", "1.0.0", "", "", "");
    EXPECT_EQ(notify->toString(), "1");
    notify->fromString(saved);
}

// Authentication in each mode: APP_STATE 1, then 2; the snapshot takes container, root
// administrator, partner and site; the token reaches the client; a stop announces 0.
TEST_F(SyncEngineTest, AuthenticateRecordsTheAccount)
{
    for (bool syncMode : {true, false}) {
        SCOPED_TRACE(syncMode ? "sync mode" : "backup mode");
        boost::filesystem::remove(dir / "state.dat");
        account(syncMode);
        Recorder recorder;
        makeEngine(syncMode);
        engine->authenticate(false);
        ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED))
            << side.logText();
        EXPECT_EQ(recorder.codes(Sync::Notification::APP_STATE), (std::vector<int>{1, 2}));
        EXPECT_EQ(engine->getState(), Sync::AUTHENTICATED);

        boost::shared_ptr<Sync::Snapshot> snapshot = syncEngine().snapshot();
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->getContainer(), 1u);
        EXPECT_EQ(snapshot->getRootAdmin(), 7);
        EXPECT_EQ(snapshot->getPartner(), -1);
        EXPECT_EQ(snapshot->getDataCenterSite(), "eu1");
        EXPECT_EQ(engine->getRootAdmin(), 7);
        EXPECT_EQ(engine->getPartner(), -1);
        EXPECT_FALSE(engine->hasNoRootAdmin());
        EXPECT_EQ(engine->getEncryptionType(), 0);
        {
            std::lock_guard<std::mutex> lock(tokenMutex);
            ASSERT_EQ(tokens.size(), 1u);
            EXPECT_EQ(syncEngine().credentials().tokenKey, tokens[0]);
        }
        // Quota before any quota query: the snapshot's total as used, not yet reportable.
        Sync::QuotaInfo quota;
        EXPECT_FALSE(engine->getQuotaInfo(quota));
        EXPECT_EQ(quota.total, 5000u * 1024u);
        EXPECT_EQ(quota.used, 0u);
        EXPECT_EQ(quota.otherUsed, 1200u);
        EXPECT_TRUE(syncEngine().connectionManager());
        EXPECT_TRUE(syncEngine().varoFacade());
        // Sync mode lists this computer among the container's devices; backup mode keeps none.
        std::set<std::string> hosts;
        engine->getHostAuthorization()->getHosts(hosts);
        EXPECT_EQ(hosts.count(engine->getMachineName()), syncMode ? 1u : 0u);

        engine->stop();
        EXPECT_EQ(engine->getState(), Sync::UNINITIALIZED);
        EXPECT_EQ(recorder.codes(Sync::Notification::APP_STATE), (std::vector<int>{1, 2, 0}));
        EXPECT_FALSE(syncEngine().connectionManager());
        EXPECT_FALSE(syncEngine().varoFacade());
        engine.reset();
        {
            std::lock_guard<std::mutex> lock(tokenMutex);
            tokens.clear();
        }
    }
    EXPECT_EQ(side.logText().find(kPassword), std::string::npos);
    EXPECT_EQ("[]", side.standIn().refused());
}

// A second authentication with the stored token signs in no more; a changed container clears
// the snapshot with a warning.
TEST_F(SyncEngineTest, StoredTokenAndContainerChange)
{
    account(true);
    {
        Recorder recorder;
        makeEngine(true);
        engine->authenticate(false);
        ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED));
        Sync::Snapshot::FileInfo record;
        record.size = 5;
        record.mtime = 100;
        syncEngine().snapshot()->setFile((dir / "folder" / "a.txt").string(), &record);
        engine->stop();
    }
    std::string token;
    {
        std::lock_guard<std::mutex> lock(tokenMutex);
        ASSERT_EQ(tokens.size(), 1u);
        token = tokens[0];
    }
    side.control("POST", "container", R"({"id": 2})");
    side.control("POST", "account/config",
                 R"({"headers": {"Root-Admin-ID": "7", "X-MachineID": "2", "Site": "eu1"}})");
    Recorder recorder;
    engine = Sync::createSyncEngine(true);
    engine->setClientInfo("zosync_linux_client", "Kivo Sync", "", "1.2.3.4", "", "eu", "de");
    engine->setAccountInfo("Ada@Example.com", kPassword, Sync::TokenPair{token, ""}, "");
    engine->setSnapshotPath((dir / "state.dat").string());
    engine->authenticate(false);
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED))
        << side.logText();
    EXPECT_EQ(syncEngine().snapshot()->getContainer(), 2u);
    EXPECT_FALSE(syncEngine().snapshot()->getFile((dir / "folder" / "a.txt").string()));
    EXPECT_NE(side.logText().find("Container ID has changed - forcing full rescan"),
              std::string::npos);
    // One authorization code in all: the second run used the stored token.
    Ostrel::JSON::Value issued = side.controlJson("GET", "account/issued");
    EXPECT_EQ(boost::get<Ostrel::JSON::Array>(issued["tokens"]).size(), 1u);
}

TEST_F(SyncEngineTest, WrongPassword)
{
    for (bool syncMode : {true, false}) {
        SCOPED_TRACE(syncMode ? "sync mode" : "backup mode");
        account(syncMode);
        Recorder recorder;
        makeEngine(syncMode, "not the password");
        engine->authenticate(false);
        ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::UNINITIALIZED))
            << side.logText();
        EXPECT_EQ(recorder.sequence(Sync::Notification::APP_STATE |
                                    Sync::Notification::ACCOUNT_ERROR_PERM),
                  (std::vector<std::string>{"APP_STATE:1",
                                            "ACCOUNT_ERROR_PERM:0:ERROR: INVALID CREDENTIALS",
                                            "APP_STATE:0"}));
        EXPECT_EQ(engine->getState(), Sync::UNINITIALIZED);
        EXPECT_NE(side.logText().find("Bad credentials on login"), std::string::npos);
        engine->stop();
        EXPECT_EQ(recorder.count(Sync::Notification::APP_STATE, 0), 1);
        engine.reset();
    }
    EXPECT_EQ(side.logText().find("not the password"), std::string::npos);
}

// A stop while bootstrap waits on a slow answer cuts the wait short: the engine ends
// UNINITIALIZED, nothing announces AUTHENTICATED, and the cancellation is logged.
TEST_F(SyncEngineTest, StopDuringSlowBootstrap)
{
    account(true);
    side.standIn().fault(R"({"kind": "slow", "delay": 60, "match": "/client/machine_get_info"})");
    Recorder recorder;
    makeEngine(true);
    engine->authenticate(false);
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::CONNECTING));
    // The request is on its way when the stand-in has it.
    bool asked = false;
    for (int i = 0; i < 500 && !asked; ++i) {
        asked = side.control("GET", "requests").find("/client/machine_get_info") != std::string::npos;
        if (!asked)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(asked);

    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    std::thread stopper([&] {
        engine->stop();
        std::lock_guard<std::mutex> lock(m);
        stopped = true;
        cv.notify_all();
    });
    {
        // Far below the stand-in's 60 s: the stop closed the connection instead of waiting.
        std::unique_lock<std::mutex> lock(m);
        bool inTime = cv.wait_for(lock, std::chrono::seconds(20), [&] { return stopped; });
        EXPECT_TRUE(inTime);
        if (!inTime) {
            lock.unlock();
            side.standIn().control("DELETE", "fault");
        }
    }
    stopper.join();
    EXPECT_EQ(engine->getState(), Sync::UNINITIALIZED);
    EXPECT_EQ(recorder.count(Sync::Notification::APP_STATE, Sync::AUTHENTICATED), 0);
    EXPECT_EQ(recorder.codes(Sync::Notification::APP_STATE), (std::vector<int>{1, 0}));
    EXPECT_NE(side.logText().find("Startup cancelled during initial bootstrap"), std::string::npos)
        << side.logText();
}

// An optional upgrade advertised by the account service: UPGRADE 0, then AUTHENTICATED; a forced
// one ends the start; backup mode never announces one.
TEST_F(SyncEngineTest, AdvertisedUpgrade)
{
    struct Case
    {
        bool syncMode;
        const char *extra;
        std::vector<std::string> expected;
    } cases[] = {
        {true,
         R"(, "Update-URL": "/downloads/kivosync-9.0.exe", "Latest-Client-Version": "9.0.0.0", "Update-Hash": "00112233445566778899aabbccddeeff")",
         {"APP_STATE:1", "UPGRADE:0", "APP_STATE:2"}},
        {true,
         R"(, "Update-URL": "/downloads/kivosync-9.0.exe", "Latest-Client-Version": "9.0.0.0", "Update-Required": "1")",
         {"APP_STATE:1", "UPGRADE:0", "APP_STATE:0"}},
        // Meant for the other product: dropped.
        {true,
         R"(, "Update-URL": "/downloads/backup-9.0.exe", "Latest-Client-Version": "9.0.0.0")",
         {"APP_STATE:1", "APP_STATE:2"}},
        // Not newer than this client.
        {true,
         R"(, "Update-URL": "/downloads/kivosync-1.0.exe", "Latest-Client-Version": "1.2.3.4")",
         {"APP_STATE:1", "APP_STATE:2"}},
        {false,
         R"(, "Update-URL": "/downloads/kivosync-9.0.exe", "Latest-Client-Version": "9.0.0.0", "Update-Required": "1")",
         {"APP_STATE:1", "APP_STATE:2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra);
        account(c.syncMode, c.extra);
        Recorder recorder;
        makeEngine(c.syncMode);
        engine->authenticate(false);
        ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE,
                                     c.expected.back() == "APP_STATE:2" ? 2 : 0))
            << side.logText();
        EXPECT_EQ(recorder.sequence(Sync::Notification::APP_STATE | Sync::Notification::UPGRADE),
                  c.expected);
        if (c.expected[1] == "UPGRADE:0") {
            boost::optional<Sync::UpgradeInfo> upgrade = engine->isUpgradeAvailable();
            ASSERT_TRUE(upgrade);
            EXPECT_EQ(upgrade->version, "9.0.0.0");
            EXPECT_EQ(upgrade->url, side.accountUri() + "/downloads/kivosync-9.0.exe");
        } else {
            EXPECT_FALSE(engine->isUpgradeAvailable());
        }
        engine->stop();
        engine.reset();
    }
}

// Item status while authenticated and without a file queue, and after a pause.
TEST_F(SyncEngineTest, ItemStatusWithoutFileQueue)
{
    account(true);
    Recorder recorder;
    makeEngine(true);
    const boost::filesystem::path folder = dir / "folder";
    engine->setLocalSyncFolder(folder.string());
    engine->authenticate(false);
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED))
        << side.logText();
    EXPECT_FALSE(syncEngine().isStopped());

    const std::string known = (folder / "known.txt").string();
    const std::string fresh = (folder / "fresh.txt").string();
    std::ofstream(known) << "known";
    std::ofstream(fresh) << "fresh";
    boost::filesystem::create_directories(folder / "sub");
    Sync::Snapshot::FileInfo record;
    record.size = 5;
    record.mtime = static_cast<std::int64_t>(boost::filesystem::last_write_time(known));
    syncEngine().snapshot()->setFile(known, &record);
    // Another file whose name differs only in letter case from the recorded one: never synced.
    const std::string variant = (folder / "Known.txt").string();
    std::ofstream(variant) << "other";
    boost::filesystem::last_write_time(variant, record.mtime);

    struct Case
    {
        std::string path;
        bool directory;
        Sync::ItemStatus status;
    } cases[] = {
        {known, false, Sync::ITEM_NOT_TRACKED},           // recorded and unchanged, no queue
        {fresh, false, Sync::ITEM_PENDING},               // not yet recorded
        {(folder / "gone.txt").string(), false, Sync::ITEM_PENDING},  // unknown to the snapshot
        {(folder / "sub").string(), true, Sync::ITEM_NOT_TRACKED},
        {(dir / "outside.txt").string(), false, Sync::ITEM_NO_STATUS},
        {(folder / "desktop.ini").string(), false, Sync::ITEM_BLACKLISTED},
        {variant, false, Sync::ITEM_BLACKLISTED},
        // A name the path mapper refuses, a folder of such a name and a file in it: not synced.
        {(folder / "back\\slash.txt").string(), false, Sync::ITEM_BLACKLISTED},
        {(folder / "a\\b").string(), true, Sync::ITEM_BLACKLISTED},
        {(folder / "a\\b" / "in.txt").string(), false, Sync::ITEM_BLACKLISTED},
        {(dir / "outside\\name.txt").string(), false, Sync::ITEM_NO_STATUS},
    };
    for (const Case &c : cases)
        EXPECT_EQ(engine->getItemStatus(c.path, c.directory), c.status) << c.path;

    // A touched file is pending again.
    boost::filesystem::last_write_time(known, record.mtime + 10);
    EXPECT_EQ(engine->getItemStatus(known, false), Sync::ITEM_PENDING);

    Sync::SnapshotInfo info = engine->getSnapshotInfo(known);
    EXPECT_EQ(info.mtime, record.mtime);
    EXPECT_EQ(engine->getSnapshotInfo(fresh).mtime, 0);
    EXPECT_EQ(engine->getDirectoryStorageTime((folder / "sub").string()), 0);
    EXPECT_EQ(engine->toRelativeLocalPath("/sync/1/sub/x.txt"), "sub/x.txt");

    // Paused: every path has no status, the snapshot stays open; one APP_STATE 5 for two pauses.
    engine->goIdle(false);
    engine->goIdle(false);
    EXPECT_EQ(engine->getState(), Sync::IDLE);
    EXPECT_TRUE(syncEngine().isStopped());
    EXPECT_EQ(recorder.count(Sync::Notification::APP_STATE, Sync::IDLE), 1);
    EXPECT_EQ(engine->getItemStatus(known, false), Sync::ITEM_NO_STATUS);
    EXPECT_TRUE(syncEngine().snapshot()->getFile(known));
    EXPECT_TRUE(syncEngine().getIOManager());

    // A pause keeps what a resume needs: authenticate again reaches AUTHENTICATED.
    engine->authenticate(false);
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED, 60000, 2));
    EXPECT_EQ(recorder.codes(Sync::Notification::APP_STATE), (std::vector<int>{1, 2, 5, 1, 2}));
}

// The log upload: nothing in sync mode; in backup mode the log, compressed, as "client.log"; a
// refused upload is reported as a failure.
TEST_F(SyncEngineTest, LogUpload)
{
    const std::string logPath = (dir / "client.log").string();
    {
        std::ofstream log(logPath, std::ios::binary);
        for (int i = 0; i < 2000; ++i)
            log << "2026-01-01 00:00:00 INFO zosync:engine line " << i << "\r\n";
    }
    // The logger's setting, registered here when the program links no log sinks.
    if (!Ostrel::Config::lookup("log.file"))
        Ostrel::Config::lookup<std::string>("log.file", std::string(), "Log to file");
    side.setting("log.file", logPath);
    account(false);
    Recorder recorder;
    makeEngine(false);
    engine->authenticate(false);
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED));

    boost::shared_ptr<Ostrel::IOManager> io = syncEngine().getIOManager();
    auto onEngine = [&](std::function<void()> f) { ASSERT_TRUE(kivotest::runOnFiber(*io, f, 60000)); };
    std::int32_t result = 1;
    onEngine([&] { result = engine->uploadLogFile(); });
    EXPECT_EQ(result, 0) << side.logText();
    std::string uploaded;
    onEngine([&] {
        boost::shared_ptr<Ostrel::HTTPStream> stored =
            syncEngine().getVandrilClient()->openNamedObject("client.log");
        Ostrel::ZlibStream inflated(stored, false, Ostrel::ZlibStream::ZLIB);
        uploaded = kivotest::readAll(inflated);
    });
    std::ifstream file(logPath, std::ios::binary);
    std::string current((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GE(uploaded.size(), 2000u * 40u);
    // The log has grown since; what was sent is its beginning.
    EXPECT_EQ(current.compare(0, uploaded.size(), uploaded), 0);

    side.standIn().fault(R"({"kind": "status", "status": 500, "method": "PUT", "count": 100})");
    onEngine([&] { result = engine->uploadLogFile(); });
    side.standIn().control("DELETE", "fault");
    EXPECT_EQ(result, -1);
    io.reset();
    engine->stop();

    Sync::ISyncEngine::ptr syncModeEngine = Sync::createSyncEngine(true);
    EXPECT_EQ(syncModeEngine->uploadLogFile(), -1);
}

// A signed address asked for without an account-service connection comes back once, as the
// configured fallback page.
TEST_F(SyncEngineTest, SignedAddressFallback)
{
    Sync::ISyncEngine::ptr e = Sync::createSyncEngine(true);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> addresses;
    for (int kind : {0, 2})
        e->runOnIOManager(kind, [&](const std::string &address) {
            std::lock_guard<std::mutex> lock(m);
            addresses.push_back(address);
            cv.notify_all();
        });
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return addresses.size() == 2; }));
    lock.unlock();
    e->stop();
    EXPECT_EQ(addresses.size(), 2u);
    EXPECT_NE(std::find(addresses.begin(), addresses.end(),
                        Ostrel::Config::lookup("kivo.accountpageurl")->toString()),
              addresses.end());
    EXPECT_NE(std::find(addresses.begin(), addresses.end(),
                        Ostrel::Config::lookup("kivo.restorepageurl")->toString()),
              addresses.end());
}

// The last reference let go on one of the engine's own fibers: the stop it runs must not wait for
// the I/O manager that runs it.
TEST_F(SyncEngineTest, ReleasedOnItsOwnFiber)
{
    account(true);
    Recorder recorder;
    makeEngine(true);
    engine->authenticate(false);
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED));
    boost::shared_ptr<Ostrel::IOManager> io = syncEngine().getIOManager();
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    // The functor holds the only reference; it drops it on a fiber of the engine's I/O manager.
    auto holder = std::make_shared<Sync::ISyncEngine::ptr>(std::move(engine));
    io->schedule(boost::function<void()>([holder, &m, &cv, &released] {
        holder->reset();
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }));
    io.reset();
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; }));
    lock.unlock();
    // The deferred stop runs on its own thread once the fiber has let go: its APP_STATE 0 may
    // come after the release itself.
    EXPECT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::UNINITIALIZED));
    EXPECT_EQ(recorder.codes(Sync::Notification::APP_STATE), (std::vector<int>{1, 2, 0}));
}

// Queries from another thread while a stop tears the components down (the thread sanitizer
// judges the reads).
TEST_F(SyncEngineTest, QueriesDuringStop)
{
    account(true);
    Recorder recorder;
    makeEngine(true);
    engine->setLocalSyncFolder((dir / "folder").string());
    engine->authenticate(false);
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED));
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::thread asker([&] {
        const std::string path = (dir / "folder" / "a.txt").string();
        for (int i = 0; i < 100000 && !done.load(); ++i) {
            Sync::QuotaInfo quota;
            engine->getQuotaInfo(quota);
            engine->getItemStatus(path, false);
            engine->getEncryptionType();
            engine->isUploadQueueEmpty();
            engine->getLastBackupMetrics();
            ++rounds;
        }
    });
    for (int i = 0; i < 1000000 && rounds.load() == 0; ++i)
        std::this_thread::yield();
    engine->stop();
    done = true;
    asker.join();
    EXPECT_EQ(engine->getState(), Sync::UNINITIALIZED);
    EXPECT_EQ(engine->getItemStatus((dir / "folder" / "a.txt").string(), false),
              Sync::ITEM_NO_STATUS);
}

// The list of transfers is made while notifications go out whose listener asks the engine for its
// quota. The notification centre holds its lock while its listeners run, and the quota takes the
// engine's lock: making the list must not subscribe it while holding the engine's lock, or a post
// on another thread can deadlock with it. (The thread sanitizer reports the two locks taken both
// ways round even when the threads happen not to meet.)
TEST_F(SyncEngineTest, TransferListIsMadeWhileAListenerAsksTheEngine)
{
    Sync::ISyncEngine::ptr e = Sync::createSyncEngine(true);
    Sync::NotificationCenter &center = Sync::NotificationCenter::instance();
    std::atomic<int> heard{0};
    const int id = center.addListener(
        [&](const Sync::Notification &, int) {
            Sync::QuotaInfo quota;
            e->getQuotaInfo(quota);
            ++heard;
        },
        Sync::Notification::UPLOAD_SUCCESS);
    center.postChange(Sync::Notification::UPLOAD_SUCCESS, "/first", 0, nullptr);
    std::atomic<bool> done{false};
    std::thread poster([&] {
        for (int i = 0; i < 2000 && !done.load(); ++i)
            center.postChange(Sync::Notification::UPLOAD_SUCCESS, "/more", 0, nullptr);
    });
    boost::shared_ptr<Sync::ITransferNotifications> list = e->getTransferNotifications();
    done = true;
    poster.join();
    center.removeListener(id);
    EXPECT_TRUE(list);
    EXPECT_EQ(list, e->getTransferNotifications());
    EXPECT_GE(heard.load(), 1);
}

// A running sync-mode engine keeps a long poll open, which the service holds until a change or the
// end of its lease (the stand-in's default, 25 s): a stop or a pause cuts it instead of waiting for
// its answer.
TEST_F(SyncEngineTest, StopOrPauseCutsTheHeldLongPoll)
{
    const long long holdMs = 25000;
    for (bool pause : {false, true}) {
        SCOPED_TRACE(pause ? "pause" : "stop");
        side.control("DELETE", "requests");
        account(true);
        Recorder recorder;
        makeEngine(true);
        engine->setLocalSyncFolder((dir / "folder").string());
        engine->authenticate(false);
        ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED))
            << side.logText();
        ASSERT_TRUE(engine->start());
        ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::RUNNING))
            << side.logText();
        ASSERT_TRUE(remotetest::eventually([&] {
            return side.control("GET", "requests").find("/events/1") != std::string::npos;
        }));
        const auto begun = std::chrono::steady_clock::now();
        if (pause)
            engine->goIdle(false);
        else
            engine->stop();
        const long long tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - begun)
                                     .count();
        EXPECT_LT(tookMs, holdMs / 2);
        EXPECT_EQ(engine->getState(), pause ? Sync::IDLE : Sync::UNINITIALIZED);
        EXPECT_EQ(recorder.codes(Sync::Notification::APP_STATE),
                  (std::vector<int>{1, 2, 3, 4, pause ? 5 : 0}));
        EXPECT_FALSE(syncEngine().remoteSynchronizer());
        engine->stop();
        engine.reset();
    }
}

}  // namespace

namespace {

// The shell-status server asks from a thread of its own, without a scheduler, while the engine's
// fibers write the snapshot: a lookup that meets the snapshot's lock held must wait for it, not
// end the process.
TEST_F(SyncEngineTest, ItemStatusFromAThreadWithoutSchedulerWhileTheSnapshotIsWritten)
{
    account(true);
    Recorder recorder;
    makeEngine(true);
    const boost::filesystem::path folder = dir / "folder";
    engine->setLocalSyncFolder(folder.string());
    engine->authenticate(false);
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED));
    const std::string known = (folder / "known.txt").string();
    std::ofstream(known) << "known";
    Sync::Snapshot::FileInfo record;
    record.size = 5;
    record.mtime = static_cast<std::int64_t>(boost::filesystem::last_write_time(known));
    boost::shared_ptr<Sync::Snapshot> snapshot = syncEngine().snapshot();
    snapshot->setFile(known, &record);

    // An engine fiber writes rows without pause until told to stop.
    std::atomic<bool> done{false};
    std::atomic<int> writes{0};
    boost::shared_ptr<Ostrel::IOManager> io = syncEngine().getIOManager();
    std::promise<void> writerEnded;
    io->schedule(boost::function<void()>([&] {
        Sync::Snapshot::FileInfo other;
        other.size = 1;
        for (int i = 0; i < 100000 && !done.load(); ++i) {
            other.mtime = i;
            snapshot->setFile((dir / "folder" / ("w" + std::to_string(i % 50))).string(), &other);
            ++writes;
        }
        writerEnded.set_value();
    }));
    int asked = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int wrong = 0;
    for (; asked < 20000 && std::chrono::steady_clock::now() < until; ++asked)
        wrong += engine->getItemStatus(known, false) != Sync::ITEM_NOT_TRACKED;
    done = true;
    EXPECT_EQ(writerEnded.get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
    EXPECT_GT(writes.load(), 0);
    EXPECT_GT(asked, 0);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
