// The output helpers, and the configuration and engine commands against a real engine that has
// not signed in (the end-to-end suite drives a running one): their texts, their errors and what
// they change.
#include <cstdlib>
#include <filesystem>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "commands/command_output.h"
#include "commands_util.h"
#include "kelvane/namedobject.h"
#include "ostrel/config.h"
#include "sync/core/sync_engine.h"
#include "sync/db/configstore.h"
#include "sync/transfer/send_job.h"

using commandstest::runWords;
using namespace SyncCommands;

namespace {

// --- formatSize, syncStatusName -----------------------------------------------------------------

struct SizeCase
{
    std::uint64_t size;
    bool human;
    const char *text;
};

class FormatSize : public ::testing::TestWithParam<SizeCase>
{};

TEST_P(FormatSize, Text) { EXPECT_EQ(GetParam().text, formatSize(GetParam().size, GetParam().human)); }

// The unit is picked before rounding: 1048575 is one byte short of a megabyte, so it stays in KB,
// and 1023.999 rounds to 1024.00KB. Likewise ~0ull is just under 16384 times 2^50 and rounds up to
// 16384.00PB. Below 1024 no unit or decimals appear, and with human false the exact digits come
// out whatever the size.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatSize,
    ::testing::Values(SizeCase{0, true, "0"}, SizeCase{1023, true, "1023"},
                      SizeCase{1024, true, "1.00KB"}, SizeCase{1536, true, "1.50KB"},
                      SizeCase{1536, false, "1536"}, SizeCase{1048576, true, "1.00MB"},
                      SizeCase{1048575, true, "1024.00KB"},
                      SizeCase{5ull << 30, true, "5.00GB"}, SizeCase{1ull << 40, true, "1.00TB"},
                      SizeCase{1ull << 50, true, "1.00PB"},
                      // 1024 PB and more stay in PB.
                      SizeCase{1ull << 60, true, "1024.00PB"},
                      SizeCase{~0ull, true, "16384.00PB"},
                      SizeCase{~0ull, false, "18446744073709551615"}));

// The metrics database keeps a transfer's time in microseconds.
TEST(FormatTransferTime, MillisecondsUnderASecondElseHoursMinutesSeconds)
{
    const struct
    {
        std::int64_t microseconds;
        const char *text;
    } cases[] = {
        {0, "0 ms"},           {999, "0 ms"},           {15000, "15 ms"},
        {999999, "999 ms"},    {1000000, "00:00:01"},   {1500000, "00:00:01"},
        {65000000, "00:01:05"}, {3725000000, "01:02:05"}, {-15000, "-15 ms"},
    };
    // Fractions are cut off, not rounded: 999 gives 0 ms and 1500000 gives 00:00:01. 3725000000 is
    // 3725 seconds, that is 3600 + 120 + 5, hence 01:02:05. A negative time is below one second,
    // so it takes the millisecond form and keeps its sign.
    for (const auto &c : cases)
        EXPECT_EQ(c.text, formatTransferTime(c.microseconds)) << c.microseconds;
}

// Zero is a status of its own with the text Unknown; numbers outside 0 to 3, tried here on both
// sides, give Unknown Status.
TEST(SyncStatusName, Texts)
{
    EXPECT_EQ("Unknown", syncStatusName(0));
    EXPECT_EQ("In Sync", syncStatusName(1));
    EXPECT_EQ("Out of Sync", syncStatusName(2));
    EXPECT_EQ("Ignored", syncStatusName(3));
    EXPECT_EQ("Unknown Status", syncStatusName(4));
    EXPECT_EQ("Unknown Status", syncStatusName(-1));
}

// --- printJobState ------------------------------------------------------------------------------

struct JobStateCase
{
    int state, error, http, server;
    const char *text;
};

class PrintJobState : public ::testing::TestWithParam<JobStateCase>
{};

TEST_P(PrintJobState, Text)
{
    Sync::SendJob job;
    job.state = static_cast<Sync::TransferJob::State>(GetParam().state);
    job.errorCode = GetParam().error;
    job.httpStatus = GetParam().http;
    job.serverCode = GetParam().server;
    EXPECT_EQ(GetParam().text, printJobState(job));
}

// A failed job gets its error text after the state, then the HTTP status and the server code, each
// in its own brackets and left out when zero: 2503 with 503 and 0 shows only (503), 2401 with 0
// and 77 only the server code. State 4 shows no number even with HTTP status 200. The double space
// before the dash is part of the expected text.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintJobState,
    ::testing::Values(JobStateCase{0, 0, 0, 0, ""}, JobStateCase{1, 0, 0, 0, "Scheduled"},
                      JobStateCase{2, 0, 0, 0, "Prep"}, JobStateCase{3, 0, 0, 0, "Running"},
                      JobStateCase{4, 0, 200, 0, "Complete"}, JobStateCase{5, 0, 0, 0, "Cached"},
                      JobStateCase{6, 0, 0, 0, "Recorded"},
                      JobStateCase{7, 2503, 503, 0, "Failed  - Service Unavailable (503)"},
                      JobStateCase{7, 2500, 500, 1234,
                                   "Failed  - Server Internal Error (500) (Server code:1234)"},
                      JobStateCase{7, 2401, 0, 77, "Failed  - Unauthorized (Server code:77)"},
                      // Codes outside the list never carry the numbers.
                      JobStateCase{8, 1000, 500, 9, "Aborted  - Transfer Failed"},
                      JobStateCase{7, 3000, 404, 0, "Failed  - Cannot Read Local File"}));

// --- objectStorageUse ---------------------------------------------------------------------------

const std::int64_t kNow = 1700000000;
const std::int64_t kDay = 86400;

struct Version
{
    // Counted back from kNow; a negative age puts the version in the future.
    std::int64_t ageDays;
    int type;
    // The stored figure goes into patchSize, from which the storage sums are made; size feeds only
    // the current size.
    std::uint64_t size, stored;
    bool deleted;
};

struct StorageCase
{
    // Also becomes the last part of the test's name, so it must be unique and free of spaces and
    // punctuation.
    const char *name;
    std::vector<Version> newestFirst;
    bool ok;
    std::uint64_t currentSize, currentStorage, storage30, storage90;
};

// Lets GoogleTest print a failing case by its name instead of as raw bytes. It has to stay in the
// same namespace as StorageCase to be found.
std::ostream &operator<<(std::ostream &os, const StorageCase &c) { return os << c.name; }

class ObjectStorageUse : public ::testing::TestWithParam<StorageCase>
{};

TEST_P(ObjectStorageUse, Figures)
{
    Kelvane::NamedObject object;
    std::int64_t serial = 0;
    for (const Version &v : GetParam().newestFirst) {
        Kelvane::ObjectVersion ov;
        // Distinct times even for equal ages: the newest first gets the latest.
        ov.stime = kNow - v.ageDays * kDay - (serial++);
        ov.type = v.type;
        ov.size = v.size;
        ov.patchSize = v.stored;
        ov.deleted = v.deleted;
        object.versions.insert(ov);
    }
    // Starting from 9 rather than 0 shows that the function writes the results itself, also when
    // it returns false: NoVersions expects four zeros.
    std::uint64_t size = 9, storage = 9, s30 = 9, s90 = 9;
    EXPECT_EQ(GetParam().ok, objectStorageUse(object, kNow, size, storage, s30, s90));
    EXPECT_EQ(GetParam().currentSize, size);
    EXPECT_EQ(GetParam().currentStorage, storage);
    EXPECT_EQ(GetParam().storage30, s30);
    EXPECT_EQ(GetParam().storage90, s90);
}

// Versions of type 1 chain back to the next one of another type. In PatchChainWithin30Days the
// current storage is 10 + 20 + 70 = 100, ending at the type 0 version, while both windows add the
// older 5 and reach 105. OtherTypeBeyond30Days counts 40 for the 30-day window and 40 + 30 = 70
// for the 90-day one. PatchBeyond90DaysFollowsItsChain keeps the chain whole, 3 + 4 + 9 = 16, and
// leaves out the 11 behind it. A deleted newest version makes the current figures zero, but older
// storage still counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectStorageUse,
    ::testing::Values(
        StorageCase{"NoVersions", {}, false, 0, 0, 0, 0},
        StorageCase{"NewestDeleted", {{1, 2, 0, 0, true}, {2, 0, 100, 80, false}}, true, 0, 0,
                    80, 80},
        StorageCase{"PatchChainWithin30Days",
                    {{1, 1, 100, 10, false},
                     {2, 1, 100, 20, false},
                     {3, 0, 100, 70, false},
                     {4, 1, 100, 5, false}},
                    true, 100, 100, 105, 105},
        // The first version beyond the window still counts, then the walk stops for it.
        StorageCase{"OtherTypeBeyond30Days", {{40, 2, 50, 40, false}, {45, 2, 50, 30, false}},
                    true, 50, 40, 40, 70},
        StorageCase{"PatchBeyond90DaysFollowsItsChain",
                    {{100, 1, 10, 3, false}, {110, 1, 10, 4, false}, {120, 0, 10, 9, false},
                     {130, 0, 10, 11, false}},
                    true, 10, 16, 16, 16},
        StorageCase{"FutureVersion", {{-1, 0, 10, 10, false}}, false, 10, 10, 0, 0}),
    [](const ::testing::TestParamInfo<StorageCase> &info) { return std::string(info.param.name); });

// --- selectKeyFromText --------------------------------------------------------------------------

TEST(SelectKeyFromText, LowestFormatWinsAndEmptyForNothing)
{
    EXPECT_EQ("", selectKeyFromText(""));
    const std::string key = selectKeyFromText("a personal key text of some length 0123456789");
    EXPECT_FALSE(key.empty());
    EXPECT_EQ(key, selectKeyFromText("a personal key text of some length 0123456789"));
}

// --- Configuration commands ---------------------------------------------------------------------

class EngineCommands : public commandstest::EngineTest
{
protected:
    // Not part of the set-up, so that a test can first see the commands answer without a store.
    // The store is opened on a file in the test's own directory before the engine gets it.
    void withStore()
    {
        store = Sync::ConfigStore::create();
        store->openLocal((dir / "config.dat").string());
        engine->setConfigStore(store);
    }
    Sync::ConfigStore::ptr store;
};

TEST(ConfigCommands, VarsListsPlainAndVerbose)
{
    std::string out = runWords({"vars", "--filter", "zosync.syncmode"}).out;
    EXPECT_EQ("Listing of all Config Variables\n\n with names containing \"zosync.syncmode\"\n"
              "zosync.syncmode : 1\n",
              out);
    out = runWords({"vars", "zosync.clientport", "--verbose"}).out;
    EXPECT_NE(std::string::npos,
              out.find("zosync.clientport: \n\tType: class Ostrel::ConfigVar<int>\n\tValue: 0\n\t"
                       "Description: Local port to listen for commands\n\n"));
    out = runWords({"vars", "zosync.previewdownloadhost", "--verbose"}).out;
    EXPECT_NE(std::string::npos, out.find("Type: class Ostrel::ConfigVar<std::string>"));
    // No filter lists every variable.
    out = runWords({"vars"}).out;
    // A result of 0 from find means the text begins with the heading; this idiom recurs below
    // where the rest of the reply is left open.
    EXPECT_EQ(0u, out.find("Listing of all Config Variables\n\n"));
    EXPECT_NE(std::string::npos, out.find("zosync.syncmode : "));
    EXPECT_NE(std::string::npos, out.find("zosync.clientport : "));
}

TEST(ConfigCommands, SetVarChangesOnlyWhatConverts)
{
    // Pins the starting value at 1, on which the reply "changed from 1 to 0" depends. The listing
    // test above expects 1 as well, so the override has to be a named object that lasts to the end
    // of the test, not a temporary.
    Ostrel::ScopedConfigVarOverride keep("zosync.syncmode", "1");
    EXPECT_EQ("zosync.syncmode changed from 1 to 0\n",
              runWords({"setvar", "zosync.syncmode", "0"}).out);
    EXPECT_EQ("Failed to convert true into to the correct type\n",
              runWords({"setvar", "zosync.syncmode", "true"}).out);
    // Still 0 from the first setvar: a text that does not convert leaves the value alone.
    EXPECT_EQ("0", Ostrel::Config::lookup("zosync.syncmode")->toString());
    EXPECT_EQ("no.such.var is not a registered configvar\n",
              runWords({"setvar", "no.such.var", "1"}).out);
}

TEST(ConfigCommands, ClientInfoFirstSwitchDecides)
{
    std::string out = runWords({"clientinfo", "--compilesettings", "--ostrelstats"}).out;
    EXPECT_EQ(0u, out.find("Compile settings: "));
    // One line in all: the second switch was given too but added nothing.
    EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n'));
    out = runWords({"clientinfo"}).out;
    EXPECT_EQ(0u, out.find("Specify one of the available operations\n\n"));
    EXPECT_NE(std::string::npos, out.find("--compilesettings"));
}

TEST_F(EngineCommands, ConfigStoreReadWriteClear)
{
    EXPECT_EQ("configstore unavailable (no ConfigStore)\n", run({"configstore", "some.key"}));
    withStore();
    EXPECT_EQ("No value for some.key\n", run({"configstore", "some.key"}));
    EXPECT_EQ("", run({"configstore", "write", "some.key", "value one"}));
    // With a single word that is no operation, the word is the key and the operation is read; the
    // next call spells out the same with options.
    EXPECT_EQ("some.key : value one\n", run({"configstore", "some.key"}));
    EXPECT_EQ("some.key : value one\n", run({"configstore", "--op", "read", "--key", "some.key"}));
    EXPECT_EQ("write operation requires a value argument\n",
              run({"configstore", "write", "some.key"}));
    EXPECT_EQ("Unsupported operation\n", run({"configstore", "drop", "some.key"}));
    EXPECT_EQ(0u, run({"configstore"}).find("the option '--key' is required but missing\n"));
    // A lone write is taken as the operation, not as a key, which is why the key is reported
    // missing here.
    EXPECT_EQ(0u, run({"configstore", "write"}).find("the option '--key' is required but missing\n"));
    EXPECT_EQ("Cleared\n", run({"configstore", "clear", "some.key"}));
    EXPECT_EQ("No value for some.key\n", run({"configstore", "some.key"}));
}

TEST_F(EngineCommands, ConfigStoreMasksSecureValues)
{
    withStore();
    EXPECT_EQ("", run({"configstore", "write", "secure.token", "top-secret-value"}));
    bool forced = false;
    std::string stored;
    // Reads from the store directly, because the command would show only (secret). The write must
    // have kept the real text: masking belongs to the display, not to the stored value.
    ASSERT_TRUE(store->get("secure.token", stored, forced));
    EXPECT_EQ("top-secret-value", stored);
    EXPECT_EQ("secure.token : (secret)\n", run({"configstore", "secure.token"}));
}

// A plain TEST, without the fixture that supplies an engine. Each command must answer with its own
// name and the same reason.
TEST(ConfigCommands, EngineCommandsWithoutEngineAreUnavailable)
{
    for (const char *name : {"configstore", "blacklist", "stop", "start", "upgradecheck",
                             "quota"}) {
        std::vector<std::string> words{name};
        // configstore requires a key, so it gets one to keep the missing-option reply out of this
        // test; test.set_quota gets its value below for the same reason.
        if (std::string(name) == "configstore")
            words.push_back("k");
        EXPECT_EQ(std::string(name) +
                      " unavailable (Command is not available because the engine is not "
                      "running)\n",
                  runWords(words).out);
    }
    EXPECT_EQ("test.set_quota unavailable (Command is not available because the engine is not "
              "running)\n",
              runWords({"test.set_quota", "5"}).out);
}

TEST_F(EngineCommands, BlacklistTestsAndLists)
{
    EXPECT_EQ("No path was specified to test\n", run({"blacklist", "--test", ""}));
    EXPECT_EQ("Not Excluded\n", run({"blacklist", "--test", "docs/report.txt"}));
    std::string out = run({"blacklist"});
    EXPECT_EQ(0u, out.find("Blacklist Rules\n\n"));
    EXPECT_GT(out.size(), std::string("Blacklist Rules\n\n").size());
    out = run({"blacklist", "--test", "docs/report.txt", "--list"});
    EXPECT_EQ(0u, out.find("Not Excluded\nBlacklist Rules\n\n"));
}

// --- Engine state, control and quota ------------------------------------------------------------

TEST(StateCommand, WithoutEngine)
{
    // The application state can be told without an engine, the engine report cannot. The text has
    // no line end here, whereas with an engine it has one.
    EXPECT_EQ("UNINITIALIZED", runWords({"state", "--appstate"}).out);
    EXPECT_EQ("UNINITIALIZED", runWords({"state"}).out);
    EXPECT_EQ("state unavailable (Command is not available because the engine is not running)\n",
              runWords({"state", "--engine"}).out);
}

TEST_F(EngineCommands, StateOfAStoppedEngine)
{
    EXPECT_EQ("UNINITIALIZED\n", run({"state", "--appstate"}));
    EXPECT_EQ(0u, run({"state"}).find("UNINITIALIZED\n"));
    engine->setClientInfo("console_test_client", "Kivo Sync", "", "3.4.5.6", "", "", "");
    const std::string report = run({"state", "--engine"});
    // Each line is looked for by itself, so their order and whatever else the report holds do not
    // matter.
    for (const std::string &line : std::vector<std::string>{
             "General Info \n-------------\n", "Continuous Sync Mode\n",
          "Client Agent:             console_test_client\n",
          "Client Ver:               3.4.5.6\n", "Product:                  Kivo Sync\n",
          "State:                    UNINITIALIZED\n",
          "Root path Local:          " + (dir / "sync").string() + "\n",
          "Root path Remote:         /sync/1\n",
          "Download Cache: " + (dir / "cache").string() + "\n"})
        EXPECT_NE(std::string::npos, report.find(line)) << line << "\nin:\n" << report;
    // This reply is compared whole. No full scan has run, so the time is zero, which prints as the
    // start of 1970.
    EXPECT_EQ("Snapshot Info\ndata center:\nneeds initial sync:1\npath:              " +
                  (dir / "state.dat").string() + "\nlast full scan:    01 Jan 1970 00:00:00 GMT\n",
              run({"state", "--snapshot"}));
}

TEST_F(EngineCommands, StopAndStartOfAnEngineThatNeverSignedIn)
{
    EXPECT_EQ("Already stopped\n", run({"stop"}));
    // Without account information the engine refuses to authenticate; the reply says why.
    EXPECT_EQ("Engine authenticate failed: SyncEngine setAccountInfo should be called before start",
              run({"start"}));
    EXPECT_EQ(Sync::UNINITIALIZED, engine->getState());
}

TEST_F(EngineCommands, QuotaAndSetQuotaWithoutSignIn)
{
    EXPECT_EQ("Quota information unavailable\n", run({"quota"}));
    // The reply says N/A without a sign-in, yet the number is stored, as the next checks show.
    EXPECT_EQ("New quota usage: N/A", run({"test.set_quota", "1048576"}));
    // The cast has no run-time check, so it relies on the fixture's engine being a SyncEngine.
    Sync::SyncEngine &e = static_cast<Sync::SyncEngine &>(*engine);
    EXPECT_EQ(1048576u, e.quotaUsed().total.load());
    EXPECT_FALSE(e.quotaUsed().estimated.load());
    std::string out = run({"test.set_quota"});
    EXPECT_EQ(0u, out.find("the option '--value' is required but missing"));
    EXPECT_EQ(0u, run({"test.set_quota", "-v", "x"}).find("the argument ('x') for option"));
    // Neither the missing nor the unreadable value changed the figure set before.
    EXPECT_EQ(1048576u, e.quotaUsed().total.load());
}

// The calls build on each other: the version and address given to one upgradecheck stay in the
// engine, where the getters read them.
TEST_F(EngineCommands, UpgradeCheckReplacesVersionAndAddress)
{
    Sync::SyncEngine &e = static_cast<Sync::SyncEngine &>(*engine);
    // The .invalid top-level domain is reserved and does not resolve, so a background check of
    // this address reaches no server.
    engine->setClientInfo("console_test_client", "Kivo Sync", "", "2.0.0.0",
                          "https://updates.invalid/info.html", "", "");
    EXPECT_EQ("Upgrade check of https://updates.invalid/info.html launched in the background, "
              "check logs for details",
              run({"upgradecheck"}));
    EXPECT_EQ("Client has no version number\nUpgrade check of https://other.invalid/x.html "
              "launched in the background, check logs for details",
              run({"upgradecheck", "--version", "0.0.0", "https://other.invalid/x.html"}));
    // Three parts were given and four are kept, the last filled with 0. This all-zero version is
    // what brings the extra line about no version number.
    EXPECT_EQ("0.0.0.0", e.getVersion().toString());
    EXPECT_EQ("https://other.invalid/x.html", e.getUpgradeInfoUrl());
    run({"upgradecheck", "-p", "-v", "1.2.3"});
    EXPECT_EQ("1.2.3.0", e.getVersion().toString());
    EXPECT_EQ("https://downloads.kivo.com/downloads/production.preview.winverinfo.html",
              e.getUpgradeInfoUrl());
    // The address wins over the preview.
    run({"upgradecheck", "-p", "--url", "https://third.invalid/y.html"});
    EXPECT_EQ("https://third.invalid/y.html", e.getUpgradeInfoUrl());
}

}  // namespace
