// The test, deletion and transfer commands against an engine that never signed in (the
// end-to-end suite drives them against a running one): what they refuse, what they print without
// the engine's components, the failures test.crash brings about, and the queue listing's job line.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/make_shared.hpp>
#include <boost/program_options/parsers.hpp>
#include <gtest/gtest.h>

#include "commands/cmd_transfers.h"
#include "commands_util.h"
#include "sync/core/sync_engine.h"
#include "sync/local/pathmapper_sync.h"
#include "sync/transfer/recv_job.h"
#include "sync/transfer/send_job.h"

using commandstest::runWords;

namespace {

const char kNoEngineText[] = " unavailable (Command is not available because the engine is not running)\n";

typedef commandstest::EngineTest Engine;

TEST(TransferCommands, WithoutEngineTheyAreUnavailable)
{
    const std::vector<std::vector<std::string>> lines = {
        {"test.reportmetrics"}, {"test.crash", "2"},   {"test.bash", "--schedule", "3"},
        {"test.networkreconnect"}, {"test.seed", "--seed", "4"}, {"rescanall"},
        {"test.upgraderule"},   {"transfercount", "5"}, {"transfers"},
        {"filecount"},          {"queue"},            {"delete", "/a"},
        {"test.rmdir", "/a"},   {"deltree", "/a"},    {"eraseall", "--force"},
        {"cleanbadpaths", "--force"}};
    for (const std::vector<std::string> &words : lines) {
        commandstest::Run r = runWords(words);
        EXPECT_TRUE(r.ran) << words[0];
        EXPECT_EQ(words[0] + kNoEngineText, r.out);
    }
}

TEST(TransferCommands, RequiredArgumentsAreTheParsersBusiness)
{
    for (const char *name : {"test.seed", "transfercount", "delete", "test.rmdir", "deltree"}) {
        const std::string out = runWords({name}).out;
        EXPECT_NE(std::string::npos, out.find("is required but missing")) << name << ": " << out;
    }
    // A bare word names an option transfers does not have.
    EXPECT_EQ(std::string::npos, runWords({"transfers", "x"}).out.find(kNoEngineText));
    EXPECT_NE(std::string::npos, runWords({"test.seed", "12"}).out.find("--seed"));
}

TEST(TransferCommands, ListedOnlyWithAll)
{
    std::ostringstream listing;
    CommandFramework::instance().printHelp("", 80, listing);
    std::ostringstream all;
    CommandFramework::instance().printHelp("--all", 80, all);
    for (const char *name : {"test.crash", "test.seed", "rescanall", "deltree", "transfers"}) {
        EXPECT_EQ(std::string::npos, listing.str().find(std::string("\n") + name + " "))
            << name;
        EXPECT_NE(std::string::npos, all.str().find(std::string("\n") + name + " ")) << name;
    }
    for (const char *name : {"queue", "filecount"})
        EXPECT_NE(std::string::npos, listing.str().find(std::string("\n") + name + " "))
            << name;
}

TEST_F(Engine, TestCommandsOnAStoppedEngine)
{
    struct Case
    {
        std::vector<std::string> words;
        std::string out;
    } cases[] = {
        {{"test.crash"}, "Unknown crash method\n"},
        {{"test.crash", "7"}, "Unknown crash method\n"},
        {{"test.crash", "1"}, ""},
        {{"test.crash", "3"}, ""},
        {{"test.crash", "5"}, "test.crash unavailable (console crash unhandled exception)\n"},
        {{"test.reportmetrics"}, "-1 transfer record(s) reported\n"},
        {{"test.bash"}, ""},
        {{"test.bash", "--schedule", "0"}, ""},
        {{"test.bash", "--schedule", "50", "--busyiothread", "0"}, ""},
        {{"test.bash", "--busyiothread", "601"}, "busyiothread refused: at most 600 seconds\n"},
        {{"test.bash", "--schedule", "1000001"}, "schedule refused: at most 1000000 tasks\n"},
        {{"test.bash", "--killsockets"}, ""},
        {{"test.networkreconnect"}, ""},
        {{"test.seed", "--seed", "77"}, ""},
        {{"rescanall"}, "command unavailable (syncEngine stopped)\n"},
        {{"rescanall", "--timestamp=-5"}, "command unavailable (syncEngine stopped)\n"},
        {{"test.upgraderule"}, "No upgrade info available\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.out, run(c.words)) << c.words[0] << " " << c.words.size();
}

TEST_F(Engine, CrashMethodsBringAboutTheirFaults)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The running client has a crash handler of its own; here the fault must take its default
    // course, not end in the report of an address-checking build's handler.
    EXPECT_EXIT(
        {
            std::signal(SIGSEGV, SIG_DFL);
            run({"test.crash", "2"});
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    int expectedChildren = 2;
#if !defined(KIVO_TSAN)
    // A heap fault is caught by the allocator (or the address checker), which aborts. The race
    // detector's allocator takes the second free of a block without a word: nothing there would
    // end the child.
    EXPECT_DEATH(run({"test.crash", "4"}), "");
    ++expectedChildren;
#endif
    EXPECT_EXIT(run({"test.crash", "6"}), ::testing::KilledBySignal(SIGABRT), "");
    // Each child made its engine's folders inside this test's folder, which the end removes:
    // a child that dies leaves nothing of its own behind.
    int children = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        children += e.path().filename().string().compare(0, 6, "death_") == 0;
    EXPECT_EQ(expectedChildren, children);
}

TEST_F(Engine, TransferCommandsWithoutQueues)
{
    // The snapshot is opened with the engine; it has no files yet.
    EXPECT_EQ("Number of files backed up: 0\n", run({"filecount"}));
    EXPECT_EQ("", run({"transfers"}));
    EXPECT_EQ("", run({"transfers", "--limit", "3", "--utc"}));
    EXPECT_EQ("", run({"transfercount", "10"}));
    EXPECT_EQ("File Queue\nSending   0 files (0 remaining)\nReceiving 0 files (0 remaining)\n",
              run({"queue", "--summary"}));
    EXPECT_EQ("File Queue Contents\n\nSEND QUEUE:\nEMPTY\n", run({"queue"}));
    EXPECT_EQ("File Queue Error Contents\n\nRECEIVE QUEUE:\nEMPTY\n",
              run({"queue", "--downloads", "--errors", "-v"}));
}

TEST_F(Engine, DeletionsNeedTheSnapshotsContainerAndAreRefusedWithoutConfirmation)
{
    const std::string warning =
        "WARNING: This command deletes all sync files on the server and\n"
        "on all the connected machines.  It may take a long time to complete.\n"
        "If you are sure then run the command again with --force\nas an argument\n";
    EXPECT_EQ(warning, run({"eraseall"}));
    EXPECT_EQ("deltree needs the path of a directory; to erase everything use eraseall\n",
              run({"deltree", ""}));
    EXPECT_EQ("deltree needs the path of a directory; to erase everything use eraseall\n",
              run({"deltree", "", "--force"}));
    const std::string sync = (dir / "sync").string();
    for (const std::vector<std::string> &words :
         std::vector<std::vector<std::string>>{{"delete", sync + "/a.txt"},
                                               {"test.rmdir", sync + "/d"},
                                               {"deltree", sync + "/d", "--force"},
                                               {"deltree", sync + "/d", "--dry-run"},
                                               {"eraseall", "--force"},
                                               {"cleanbadpaths", "--force"},
                                               {"cleanbadpaths"}}) {
        const std::string out = run(words);
        EXPECT_EQ(0u, out.find("Unavailable (no snapshot)\n")) << words[0] << ": " << out;
    }
}

// --- download: what it refuses before it reaches the service ------------------------------------

TEST_F(Engine, DownloadArgumentsAndPackagesRefusedBeforeAnyRequest)
{
    std::string out = run({"download"});
    EXPECT_EQ(0u, out.find("Missing --path or --kvr\n  --path arg")) << out;
    out = run({"download", "--path", "/a", "--kvr", "/b.kvr"});
    EXPECT_EQ(0u, out.find("--path and --kvr cannot be used together\n")) << out;
    out = run({"download", (dir / "sync" / "a.txt").string()});
    EXPECT_EQ(0u, out.find("Missing --output\n")) << out;
    EXPECT_EQ(out.size() - 2, out.rfind("\n\n")) << out;
    EXPECT_EQ("Invalid --key argument\n",
              run({"download", "/a", "--output", dir.string(), "--key", ""}));

    const std::string output = (dir / "out").string();
    std::filesystem::create_directories(output);
    EXPECT_EQ("Existing directory expected as output location\n",
              run({"download", "--kvr", (dir / "none.kvr").string(), "--output",
                   (dir / "missing").string()}));
    EXPECT_EQ("Specified kvr file doesn't exist\n",
              run({"download", "--kvr", (dir / "none.kvr").string(), "--output", output}));
    struct Package
    {
        const char *text;
        const char *answer;
    } packages[] = {
        {"{not json", "Invalid kvr file\n"},
        {"[1, 2]", "Invalid kvr file\n"},
        {"{\"auth\": \"aHR0cHM6Ly9leGFtcGxlLmNvbS8=\"}",
         "No credentials in kvr file. Generate a new kvr file and try again.\n"},
        {"{\"rid\": \"\", \"auth\": \"aHR0cHM6Ly9leGFtcGxlLmNvbS8=\"}",
         "No credentials in kvr file. Generate a new kvr file and try again.\n"},
        {"{\"rid\": 5, \"auth\": \"not base64!\"}",
         "No credentials in kvr file. Generate a new kvr file and try again.\n"},
        // http://127.0.0.1/auth: never fetched over plain http.
        {"{\"rid\": 5,\n\"auth\": \"aHR0cDovLzEyNy4wLjAuMS9hdXRo\"}",
         "Invalid credentials in kvr file. Generate a new kvr file and try again.\n"},
        // https://example.com/: not a host of this client's services.
        {"{\"rid\": \"5\", \"auth\": \"aHR0cHM6Ly9leGFtcGxlLmNvbS8=\"}",
         "Invalid credentials in kvr file. Generate a new kvr file and try again.\n"},
    };
    const std::string package = (dir / "p.kvr").string();
    for (const Package &p : packages) {
        {
            std::ofstream f(package, std::ios::binary | std::ios::trunc);
            f << p.text;
        }
        EXPECT_EQ(p.answer, run({"download", "--kvr", package, "--output", output})) << p.text;
        EXPECT_TRUE(std::filesystem::is_empty(output));
    }
}

TEST(DownloadCommand, TheLogLineNeverShowsAKey)
{
    CommandBase::ptr download = CommandFramework::instance().find("download");
    ASSERT_TRUE(download);
    namespace po = boost::program_options;
    po::variables_map vm;
    const std::vector<std::string> words = {"--path",     "/p",   "--key",       "secret key text",
                                            "--key-file", "/k/f", "--overwrite", "-r"};
    po::store(po::command_line_parser(words).options(download->options()).run(), vm);
    po::notify(vm);
    std::ostringstream os;
    download->describe("download --path /p --key 'secret key text'", vm, os);
    EXPECT_EQ("download --path /p --overwrite --key <not shown> --key-file <not shown> --version  "
              "--base  --rehydrate",
              os.str());
}

// --- the job line of the queue listing -----------------------------------------------------------

struct JobLineCase
{
    const char *name;
    bool directory;
    std::int64_t size;
    std::uint64_t progress;
    int state, cancel, retries;
    std::int64_t retryInUs;  // relative to now; INT64_MIN: none; 0: due at once
    bool verbose;
    Sync::FileQueue::QueueType subQueue;
    const char *remote;
    const char *line;
};

class QueueJobLine : public ::testing::TestWithParam<JobLineCase>
{};

TEST_P(QueueJobLine, Text)
{
    const JobLineCase &c = GetParam();
    Sync::SyncPathMapper mapper("/sync/1");
    mapper.addLocalRoot("/home/me/Sync");
    Sync::SendJob job;
    job.remotePath = c.remote;
    job.isDirectory = c.directory;
    job.size = c.size;
    job.progress = c.progress;
    job.state = static_cast<Sync::TransferJob::State>(c.state);
    job.cancelRequest = static_cast<Sync::TransferJob::CancelRequest>(c.cancel);
    job.retryCount = c.retries;
    const std::uint64_t now = 1000000000000ull;
    // INT64_MIN: no retry scheduled; 0: due at once; else that far from now.
    job.retryTime = c.retryInUs == INT64_MIN ? Sync::TransferJob::NO_RETRY
                    : c.retryInUs == 0       ? 0
                                             : static_cast<std::uint64_t>(now + c.retryInUs);
    SyncCommands::QueueListOptions options;
    options.verbose = c.verbose;
    options.subQueue = c.subQueue;
    std::ostringstream os;
    SyncCommands::printQueueJob(os, job, mapper, options, now);
    EXPECT_EQ(c.line, os.str());
}

const Sync::FileQueue::QueueType P = Sync::FileQueue::PENDING;
const Sync::FileQueue::QueueType R = Sync::FileQueue::RETRY;

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueJobLine,
    ::testing::Values(
        JobLineCase{"File", false, 2048, 1024, 0, 0, 0, INT64_MIN, false, P, "/sync/1/a/b.txt",
                    "FILE\t/a/b.txt\t\t"},
        JobLineCase{"FileVerbose", false, 2048, 1024, 3, 0, 0, INT64_MIN, true, P,
                    "/sync/1/b.txt",
                    "FILE\t/b.txt\t\tRunning\tsize transferred: 1.00KB\ttotal size: 2.00KB\t"},
        JobLineCase{"Deletion", false, -1, 0, 1, 0, 0, INT64_MIN, true, P, "/sync/1/gone",
                    "DEL\t\t/gone\t\tScheduled\t"},
        JobLineCase{"DirectoryDeletion", true, -1, 0, 0, 0, 0, INT64_MIN, false, P,
                    "/sync/1/old", "DEL DIR\t\t/old\t\t"},
        JobLineCase{"Directory", true, 0, 0, 0, 0, 0, INT64_MIN, true, P, "/sync/1/new",
                    "DIR\t\t/new\t\t\t"},
        JobLineCase{"OutsideTheRootKeepsItsPath", false, 5, 0, 0, 0, 0, INT64_MIN, false, P,
                    "/elsewhere/x", "FILE\t/elsewhere/x\t\t"},
        JobLineCase{"RetryWithTimeAhead", false, 5, 0, 7, 0, 2, 2500000, true, R, "/sync/1/r",
                    "FILE\t/r\t\tRETRY\tFailed  - TransferFailed\tFail count: 2 Retry in 2.5 "
                    "seconds"},
        JobLineCase{"RetryDue", false, 5, 0, 7, 0, 1, 0, true, R, "/sync/1/r",
                    "FILE\t/r\t\tRETRY\tFailed  - TransferFailed\tFail count: 1 "},
        JobLineCase{"AbortedByRequest", false, 5, 0, 8, 1, 0, INT64_MIN, true, P, "/sync/1/c",
                    "FILE\t/c\t\tAborted  - TransferFailed (changed)\tsize transferred: 0\ttotal "
                    "size: 5\t"},
        JobLineCase{"CancelTransfer", false, 5, 0, 3, 2, 0, INT64_MIN, true, P, "/sync/1/c",
                    "FILE\t/c\t\tRunning (cancel transfer requested)\tsize transferred: 0\ttotal "
                    "size: 5\t"},
        JobLineCase{"AbortRequested", false, 5, 0, 3, 1, 0, INT64_MIN, true, P, "/sync/1/c",
                    "FILE\t/c\t\tRunning (abort requested)\tsize transferred: 0\ttotal size: 5\t"}),
    [](const ::testing::TestParamInfo<JobLineCase> &info) { return info.param.name; });

}  // namespace
