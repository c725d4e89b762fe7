// The engine looking after the client program, against the stand-in over TLS: the upgrade package
// fetched from the address the account service advertises (kept only with the right digest, never
// made runnable), the required upgrade of the upgrade document (offered, not fetched, since that
// document names no digest), and the usage metrics sent to the account service.
#include "sync/core/sync_engine_impl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/md5.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/signals2.hpp>

#include "ostrel/config.h"
#include "ostrel/json.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/string.h"
#include "peers/command.h"
#include "peers/fiber_run.h"
#include "sync/core/engine_fixture.h"
#include "sync/db/metrics.h"
#include "sync/services/notifications.h"
#include "sync/services/software_version.h"

namespace {

using enginetest::Recorder;

std::string md5Hex(const std::string &bytes)
{
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
    return Ostrel::hexstringFromData(digest, sizeof digest);
}

class EngineUpgrade : public enginetest::EngineTest
{
protected:
    EngineUpgrade() : delay(Ostrel::Config::lookup("zosync.autoupgradedelay"))
    {
        // Every value the setting takes while the test runs.
        watch = delay->onChange.connect([this] {
            std::lock_guard<std::mutex> lock(tokenMutex);
            delays.push_back(delay->toString());
        });
    }
    ~EngineUpgrade() override
    {
        // The engine outlives this class's members (it is the base's): stop hearing of the
        // setting, and wait for a change being recorded, before the record goes.
        watch.disconnect();
        { std::lock_guard<std::mutex> lock(tokenMutex); }
        for (const std::string &path : targets)
            ::unlink(path.c_str());
    }

    // Serves body at path on the stand-in's sign-on https listener (a host of its own, as a
    // download server is); the address.
    std::string serve(const std::string &path, const std::string &body, int status = 200)
    {
        side.control("POST", "sso/address",
                     R"({"target": )" + Ostrel::JSON::quote(path) +
                         R"(, "status": )" + std::to_string(status) + R"(, "body": )" +
                         Ostrel::JSON::quote(body) +
                         R"(, "content_type": "application/octet-stream"})");
        const std::string address = side.ssoUri() + path;
        targets.push_back(Sync::upgradePackagePath(address));
        ::unlink(targets.back().c_str());
        return address;
    }
    // A package path of this process alone: the package lands in the shared temporary folder,
    // where another test process (another build's suite, say) may fetch one of the same name.
    static std::string packagePath(const std::string &name)
    {
        return "/dl/" + std::to_string(::getpid()) + "-" + name;
    }
    // How often path was asked for.
    int uses(const std::string &path)
    {
        Ostrel::JSON::Value v = side.controlJson("GET", "sso/address");
        Ostrel::JSON::Object &all = boost::get<Ostrel::JSON::Object>(v);
        auto it = all.find(path);
        return it == all.end() ? 0 : static_cast<int>(boost::get<long long>(it->second));
    }
    std::string advertised(const std::string &url, const std::string &hash)
    {
        std::string extra = R"(, "Update-URL": )" + Ostrel::JSON::quote(url) +
                            R"(, "Latest-Client-Version": "9.0.0.0")";
        if (!hash.empty())
            extra += R"(, "Update-Hash": )" + Ostrel::JSON::quote(hash);
        return extra;
    }
    void authenticated(bool syncMode)
    {
        makeEngine(syncMode);
        engine->authenticate(false);
        ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED))
            << side.logText();
    }
    void onEngine(std::function<void()> f)
    {
        boost::shared_ptr<Ostrel::IOManager> io = syncEngine().getIOManager();
        ASSERT_TRUE(kivotest::runOnFiber(*io, f, 60000));
    }
    std::vector<std::string> delaysSeen()
    {
        std::lock_guard<std::mutex> lock(tokenMutex);
        return delays;
    }

    Ostrel::ConfigVarBase::ptr delay;
    boost::signals2::scoped_connection watch;
    std::vector<std::string> delays;
    std::vector<std::string> targets;
    Recorder recorder;
};

// The advertised package is fetched with its digest checked: UPGRADE 2 then 1, the package kept
// where the engine says (private, not executable), the periodic check's delay held at 0 meanwhile
// and given back afterwards; later checks report the package as downloaded.
TEST_F(EngineUpgrade, AdvertisedPackageIsFetchedAndKept)
{
    const std::string bytes = "kivosync installer 9.0.0.0\n" + std::string(70000, 'x') + "\nend\n";
    const std::string path = packagePath("kivosync-9.0.0.0.bin");
    const std::string url = serve(path, bytes);
    const std::string target = targets.back();
    account(true, advertised(url, md5Hex(bytes)));
    authenticated(true);
    EXPECT_EQ(recorder.codes(Sync::Notification::UPGRADE), (std::vector<int>{0}));
    ASSERT_EQ(delay->toString(), "86400");

    onEngine([&] { engine->checkForUpgrade(false); });
    EXPECT_EQ(recorder.codes(Sync::Notification::UPGRADE), (std::vector<int>{0, 2, 1}));
    EXPECT_EQ(delaysSeen(), (std::vector<std::string>{"0", "86400"}));
    EXPECT_EQ(uses(path), 1);
    boost::optional<Sync::UpgradeInfo> upgrade = engine->isUpgradeAvailable();
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->downloadedPath, target);
    EXPECT_EQ(upgrade->version, "9.0.0.0");
    EXPECT_EQ(kivotest::readFile(target), bytes);
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "stored, never made runnable";

    // The periodic check finds the same offer: the package stays known (UPGRADE 1), nothing is
    // fetched again.
    onEngine([&] { EXPECT_EQ(Sync::impl(syncEngine()).periodicUpgradeCheck(), 0); });
    EXPECT_EQ(recorder.codes(Sync::Notification::UPGRADE), (std::vector<int>{0, 2, 1, 1}));
    EXPECT_EQ(uses(path), 1);

    // Asked for asynchronously: the call returns at once, the download runs on the engine.
    engine->checkForUpgrade(true);
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::UPGRADE, 1, 60000, 3));
    EXPECT_EQ(recorder.codes(Sync::Notification::UPGRADE), (std::vector<int>{0, 2, 1, 1, 2, 1}));
    EXPECT_EQ(uses(path), 2);
    EXPECT_EQ(kivotest::readFile(target), bytes);
    // The engine gives the delay back once it has reported the package.
    for (int i = 0; i < 500 && delay->toString() != "86400"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(delay->toString(), "86400");
    EXPECT_EQ("[]", side.standIn().refused());
}

// A package that does not match its digest, is missing, or has no digest at all is not kept:
// UPGRADE 2 then 3, no file left, no package path, and the offer stays for a later try.
TEST_F(EngineUpgrade, PackageNotKeptWithoutTheRightDigest)
{
    const std::string bytes = "kivosync installer 9.0.0.0, the real one\n";
    struct Case
    {
        const char *what;
        std::string path;
        int status;
        std::string hash;
        int fetched;
    } cases[] = {
        {"another digest", packagePath("kivosync-a.bin"), 200, md5Hex("other bytes"), 1},
        {"digest in capitals", packagePath("kivosync-b.bin"), 200, "", 1},
        {"package missing", packagePath("kivosync-c.bin"), 404, md5Hex(bytes), 1},
        {"no digest advertised", packagePath("kivosync-d.bin"), 200, "", 0},
    };
    cases[1].hash = md5Hex(bytes);
    for (char &c : cases[1].hash)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string url = serve(c.path, bytes, c.status);
        const std::string target = targets.back();
        // Something left at the place from before is not taken for the package.
        kivotest::writeFile(target, "stale");
        account(true, advertised(url, c.hash));
        Recorder upgrades;
        makeEngine(true);
        engine->authenticate(false);
        ASSERT_TRUE(upgrades.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED))
            << side.logText();
        {
            std::lock_guard<std::mutex> lock(tokenMutex);
            delays.clear();
        }
        onEngine([&] { engine->checkForUpgrade(false); });
        EXPECT_EQ(upgrades.codes(Sync::Notification::UPGRADE), (std::vector<int>{0, 2, 3}));
        EXPECT_EQ(uses(c.path), c.fetched);
        EXPECT_NE(::access(target.c_str(), F_OK), 0) << "nothing stays at " << target;
        boost::optional<Sync::UpgradeInfo> upgrade = engine->isUpgradeAvailable();
        ASSERT_TRUE(upgrade);
        EXPECT_EQ(upgrade->downloadedPath, "");
        EXPECT_EQ(delaysSeen(), (std::vector<std::string>{"0", "86400"}));
        // The client is told of the offer again, as not downloaded.
        onEngine([&] { Sync::impl(syncEngine()).periodicUpgradeCheck(); });
        EXPECT_EQ(upgrades.codes(Sync::Notification::UPGRADE), (std::vector<int>{0, 2, 3, 0}));
        engine->stop();
        engine.reset();
    }
    EXPECT_EQ("[]", side.standIn().refused());
}

// Nothing is fetched when nothing is advertised or the engine has no account connection yet.
TEST_F(EngineUpgrade, NothingToFetch)
{
    Sync::ISyncEngine::ptr fresh = Sync::createSyncEngine(true);
    fresh->checkForUpgrade(false);
    account(true);
    authenticated(true);
    onEngine([&] { engine->checkForUpgrade(false); });
    fresh->stop();
    EXPECT_TRUE(recorder.codes(Sync::Notification::UPGRADE).empty());
    EXPECT_TRUE(delaysSeen().empty());
}

// The upgrade document requires a newer version: the engine announces the download (UPGRADE 2),
// but the document names no digest for its package, so nothing is fetched (UPGRADE 3) and the
// required upgrade ends the start without a package. A required version equal to this client's
// lets the start go on.
TEST_F(EngineUpgrade, RequiredUpgradeIsOfferedNotFetched)
{
    const std::string package = packagePath("kivosync-5.1.0.0.bin");
    const std::string packageUrl = serve(package, "installer");
    auto plist = [&](const std::string &required) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "<key>LatestVersionURL</key><string>" + packageUrl + "</string>\n"
               "<key>RequiredVersion</key><string>" + required + "</string>\n"
               "<key>LatestVersion</key><string>5.1.0.0</string>\n</dict>\n</plist>\n";
    };
    struct Case
    {
        const char *required;
        std::vector<std::string> expected;
    } cases[] = {
        {"5.0.0.0", {"APP_STATE:1", "UPGRADE:2", "UPGRADE:3", "UPGRADE:0", "APP_STATE:0"}},
        {"1.2.3.4", {"APP_STATE:1", "APP_STATE:2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.required);
        const std::string document = std::string("/upgrade/") + c.required + ".xml";
        side.control("POST", "sso/address",
                     R"({"target": )" + Ostrel::JSON::quote(document) + R"(, "status": 200, )"
                     R"("body": )" + Ostrel::JSON::quote(plist(c.required)) +
                         R"(, "content_type": "application/xml"})");
        account(true);
        ostreltest::LogCapture capture("zosync:engine");
        Recorder seen;
        makeEngine(true);
        engine->setClientInfo("zosync_linux_client", "Kivo Sync", "", "1.2.3.4",
                              side.ssoUri() + document, "eu", "de");
        engine->authenticate(false);
        const int end = c.expected.back() == "APP_STATE:2" ? 2 : 0;
        ASSERT_TRUE(seen.waitFor(Sync::Notification::APP_STATE, end)) << side.logText();
        EXPECT_EQ(seen.sequence(Sync::Notification::APP_STATE | Sync::Notification::UPGRADE),
                  c.expected);
        EXPECT_EQ(uses(document), 1);
        EXPECT_EQ(uses(package), 0);
        EXPECT_TRUE(delaysSeen().empty()) << "no download, so the periodic check is not hurried";
        if (end == 0) {
            EXPECT_TRUE(capture.contains("Upgrade info - Required: 5.0.0.0 Latest: 5.1.0.0 "
                                         "Current: 1.2.3.4"))
                << capture.all();
            boost::optional<Sync::UpgradeInfo> upgrade = engine->isUpgradeAvailable();
            ASSERT_TRUE(upgrade);
            EXPECT_EQ(upgrade->kind, 4);
            EXPECT_EQ(upgrade->version, "5.1.0.0");
            EXPECT_EQ(upgrade->url, packageUrl);
            EXPECT_EQ(upgrade->downloadedPath, "");
        } else {
            EXPECT_TRUE(capture.contains("Client version is still supported")) << capture.all();
            EXPECT_FALSE(engine->isUpgradeAvailable());
        }
        engine->stop();
        engine.reset();
    }
}

// --- the usage metrics --------------------------------------------------------------------------

class EngineMetrics : public enginetest::EngineTest
{
protected:
    // The reports the account service received, each as its query pairs.
    std::vector<std::map<std::string, std::string>> reports()
    {
        std::vector<std::map<std::string, std::string>> out;
        Ostrel::JSON::Value v = side.controlJson("GET", "account/reports");
        for (Ostrel::JSON::Value &report : boost::get<Ostrel::JSON::Array>(v)) {
            std::map<std::string, std::string> pairs;
            for (Ostrel::JSON::Value &pair : boost::get<Ostrel::JSON::Array>(report)) {
                Ostrel::JSON::Array &kv = boost::get<Ostrel::JSON::Array>(pair);
                pairs[boost::get<std::string>(kv[0])] = boost::get<std::string>(kv[1]);
            }
            out.push_back(pairs);
        }
        return out;
    }
    static Sync::Metrics::FileMetrics transfer(int type, const std::string &name,
                                               std::int64_t bytes, std::int64_t micros)
    {
        Sync::Metrics::FileMetrics r;
        r.filename = name;
        r.type = type;
        r.timestamp = ::time(nullptr) - 5;
        r.size = bytes;
        r.transfered = bytes;
        r.transfer_time = micros;
        return r;
    }
    std::int32_t report()
    {
        std::int32_t result = -2;
        boost::shared_ptr<Ostrel::IOManager> io = syncEngine().getIOManager();
        EXPECT_TRUE(io && kivotest::runOnFiber(*io, [&] { result = engine->reportMetrics(); }, 60000));
        return result;
    }
};

// Signed in, the engine sends the period's uploads and downloads to the account service and
// returns how many items it reported; nothing new sends nothing; a refused report returns 0 and
// keeps the rows for the next report.
TEST_F(EngineMetrics, ReportsReachTheService)
{
    account(true);
    Recorder recorder;
    makeEngine(true);
    engine->setMetricsPath((dir / "metrics.dat").string());
    engine->authenticate(false);
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED))
        << side.logText();
    const std::string machine = engine->getMachineName();
    // This computer's first connection to the folder was reported as it was made.
    std::vector<std::map<std::string, std::string>> sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "12");
    EXPECT_EQ(sent[0]["sync_machine"], machine);

    boost::shared_ptr<Sync::Metrics> metrics = syncEngine().metrics();
    ASSERT_TRUE(metrics);
    metrics->addFileRecord(transfer(0, "/f/up.bin", 1000000, 2000000), true);
    metrics->addFileRecord(transfer(1, "/f/down.bin", 4000, 1000), true);
    metrics->addFileRecord(transfer(1, "/f/down2.bin", 6000, 1000), true);
    EXPECT_EQ(report(), 3);
    sent = reports();
    ASSERT_EQ(sent.size(), 3u);
    std::map<std::string, std::string> &up = sent[1], &down = sent[2];
    EXPECT_EQ(up["type"], "10");
    EXPECT_EQ(up["files_transferred"], "1");
    EXPECT_EQ(up["size_transferred"], "1000000");
    EXPECT_EQ(up["total_send_time"], "2000000");
    EXPECT_EQ(up["data_transfered_rate_avg"], "4000000");
    EXPECT_EQ(up["sync_machine"], machine);
    EXPECT_EQ(up["codename"], "kivopro");
    EXPECT_EQ(up["machineid"], MachineIdentity(true).machineHash());
    EXPECT_EQ(down["type"], "11");
    EXPECT_EQ(down["files_transferred"], "2");
    EXPECT_EQ(down["size_transferred"], "10000");
    EXPECT_EQ(down.count("total_send_time"), 0u);

    // Nothing new: nothing sent.
    EXPECT_EQ(report(), 0);
    EXPECT_EQ(reports().size(), 3u);

    // The service refuses the report: 0, and the row goes with the next report.
    metrics->addFileRecord(transfer(0, "/f/later.bin", 500, 100), true);
    side.standIn().fault(R"({"kind": "status", "status": 500, "match": "/client/log_transfer"})");
    EXPECT_EQ(report(), 0);
    side.standIn().control("DELETE", "fault");
    EXPECT_EQ(reports().size(), 3u);
    EXPECT_EQ(report(), 1);
    sent = reports();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3]["size_transferred"], "500");
    EXPECT_EQ("[]", side.standIn().refused());

    // Paused, a sync-mode engine reports nothing.
    engine->goIdle(false);
    EXPECT_EQ(engine->reportMetrics(), -1);
    engine->stop();
    EXPECT_EQ(engine->reportMetrics(), -1);
    EXPECT_EQ(reports().size(), 4u);
}

// A paused backup-mode engine still reports (its pause itself reports the run that ended);
// stopped, it reports nothing.
TEST_F(EngineMetrics, PausedBackupStillReports)
{
    account(false);
    Recorder recorder;
    makeEngine(false);
    engine->setMetricsPath((dir / "metrics.dat").string());
    engine->authenticate(false);
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED))
        << side.logText();
    boost::shared_ptr<Sync::Metrics> metrics = syncEngine().metrics();
    ASSERT_TRUE(metrics);
    engine->goIdle(false);
    ASSERT_EQ(engine->getState(), Sync::IDLE);
    const std::size_t before = reports().size();
    metrics->addFileRecord(transfer(0, "/f/up.bin", 3000, 1000), true);
    EXPECT_EQ(report(), 1) << side.logText();
    std::vector<std::map<std::string, std::string>> sent = reports();
    ASSERT_EQ(sent.size(), before + 1) << side.control("GET", "account/reports");
    EXPECT_EQ(sent.back()["type"], "3");
    EXPECT_EQ(sent.back()["size_transferred"], "3000");
    metrics->addFileRecord(transfer(0, "/f/up2.bin", 3000, 1000), true);
    engine->stop();
    EXPECT_EQ(engine->reportMetrics(), -1);
    EXPECT_EQ(reports().size(), before + 1);
}

// Without a metrics file the engine has nothing to report, signed in or not.
TEST_F(EngineMetrics, NothingToReportWithoutMetrics)
{
    account(true);
    Recorder recorder;
    makeEngine(true);
    EXPECT_EQ(engine->reportMetrics(), -1);
    engine->authenticate(false);
    ASSERT_TRUE(recorder.waitFor(Sync::Notification::APP_STATE, Sync::AUTHENTICATED))
        << side.logText();
    EXPECT_FALSE(syncEngine().metrics());
    EXPECT_EQ(report(), -1);
    EXPECT_TRUE(reports().empty());
}

}  // namespace
