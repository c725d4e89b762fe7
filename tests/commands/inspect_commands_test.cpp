// The inspection and navigation commands without a running engine: what each says without an
// engine, and against a real engine that never signed in (the end-to-end suite drives a running
// one): the local change scan, the snapshot and signature checks over a planted snapshot, the
// history and last-backup answers without a metrics database, and the working directories.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "commands/command_framework.h"
#include "commands/inspect_util.h"
#include "commands_util.h"
#include "kelvane/vbi/patch_helper.h"
#include "ostrel/config.h"
#include "ostrel/log_capture_util.h"
#include "peers/scoped_env.h"
#include "sync/core/sync_engine.h"
#include "sync/db/snapshot.h"

using commandstest::runWords;

namespace {

// Starts with a blank because the command's name goes in front, as in "poll unavailable (...)".
const std::string kNoEngine = " unavailable (Command is not available because the engine is not running)\n";

// --- without an engine --------------------------------------------------------------------------

TEST(InspectCommands, EveryEngineCommandSaysTheEngineIsNotRunning)
{
    // info and cd are given a path because without one they fail on their arguments instead. The
    // entries with options check that the local variants and --clearall do not get past the engine
    // check.
    const std::vector<std::vector<std::string>> lines = {
        {"info", "x"},     {"clientcheck"}, {"lastbackup"}, {"test.notifs"}, {"refreshquota"},
        {"account"},       {"hosts"},       {"cas"},        {"history"},     {"scan"},
        {"poll"},          {"sync"},        {"restoreurl"}, {"ls"},          {"cd", "x"},
        {"scan", "--local"}, {"sync", "--local-only"}, {"hosts", "--clearall"}};
    for (const std::vector<std::string> &words : lines) {
        commandstest::Run r = runWords(words);
        // A command that is unavailable still counts as run; only its output tells the user that
        // nothing was done.
        EXPECT_TRUE(r.ran);
        EXPECT_EQ(words[0] + kNoEngine, r.out) << words[0];
    }
}

TEST(InspectCommands, PwdNeedsNoEngine)
{
    EXPECT_EQ("/\n", runWords({"pwd"}).out);
    // The context is built by hand because runWords has no parameter for a user id. An id with no
    // directory set gets the same "/" as the default one.
    WindowsCommandContext other(nullptr);
    other.setUid(4711);
    std::ostringstream os;
    CommandFramework::instance().executeArgs({"pwd"}, other, os);
    EXPECT_EQ("/\n", os.str());
}

TEST(InspectCommands, HistoryRefusesANegativeIdBeforeItNeedsTheEngine)
{
    EXPECT_EQ("Error: Invalid id\n", runWords({"history", "--id", "-3"}).out);
    // Zero passes the range check, so this line gets as far as the missing engine, while -3 is
    // stopped before it.
    EXPECT_EQ("history" + kNoEngine, runWords({"history", "--id", "0"}).out);
}

TEST(InspectCommands, DeviceIdentityBySyncMode)
{
    {
        // The braces end this override before the one for mode 0 is made, so the two do not
        // overlap.
        Ostrel::ScopedConfigVarOverride mode("zosync.syncmode", "1");
        EXPECT_EQ("Device Identity Information\n------------\nDevice Id: vzfh138516\n",
                  runWords({"deviceidentity"}).out);
    }
    Ostrel::ScopedConfigVarOverride mode("zosync.syncmode", "0");
    const std::string out = runWords({"deviceidentity"}).out;
    // In mode 0 the id is computed from the machine, so only its form can be checked: 40 lowercase
    // hex digits. The MAC address may be empty (.*), but the device name and Sid may not (.+).
    EXPECT_TRUE(std::regex_match(
        out, std::regex("Device Identity Information\n------------\nDevice Id: [0-9a-f]{40}\n\n"
                        "Device Id calculated from:\nDevice Name: .+\nDevice MAC address: .*\n"
                        "Device Sid: .+\n")))
        << out;
}

TEST(InspectCommands, OptionErrorsAndHelp)
{
    // info needs its path.
    const std::string info = runWords({"info"}).out;
    // The error must name the missing option, so that the user knows what to add.
    EXPECT_NE(std::string::npos, info.find("--path")) << info;
    const std::string help = runWords({"help", "ls"}).out;
    EXPECT_NE(std::string::npos, help.find("List the files in a Kivo online directory. Files within"))
        << help;
    // The default in brackets is how Boost.Program_options prints it, so this pins both the
    // option's short form and its limit of 1000.
    EXPECT_NE(std::string::npos, help.find("-L [ --limit ] arg (=1000)")) << help;
    EXPECT_NE(std::string::npos, help.find("-d [ --deleted ]")) << help;
    // The category decides the listing: scan and info always, hosts, poll and sync in sync mode,
    // lastbackup and deviceidentity in backup mode.
    {
        Ostrel::ScopedConfigVarOverride mode("zosync.syncmode", "1");
        const std::string listing = runWords({"help"}).out;
        // The line feed before and the blank after tie the match to a name at the start of a
        // listing line. A plain search for "scan" or "cd" could also hit a description.
        for (const char *name : {"\ninfo ", "\nscan ", "\nhosts ", "\npoll ", "\nsync ", "\nls ",
                                 "\ncd ", "\npwd ", "\nrestoreurl ", "\nhistory ", "\naccount "})
            EXPECT_NE(std::string::npos, listing.find(name)) << name;
        // Left out of the plain listing in sync mode, some because they belong to backup mode.
        // Being unlisted does not disable them: other tests here run several of these by name.
        for (const char *name : {"\nlastbackup ", "\ndeviceidentity ", "\nclientcheck ",
                                 "\nrefreshquota ", "\ncas ", "\ntest.notifs ", "\ntransfers "})
            EXPECT_EQ(std::string::npos, listing.find(name)) << name;
        // The README sends a user to help --all for these.
        const std::string all = runWords({"help", "--all"}).out;
        for (const char *name : {"\ntransfers ", "\nclientcheck "})
            EXPECT_NE(std::string::npos, all.find(name)) << name;
    }
    Ostrel::ScopedConfigVarOverride mode("zosync.syncmode", "0");
    const std::string listing = runWords({"help"}).out;
    for (const char *name : {"\nlastbackup ", "\ndeviceidentity "})
        EXPECT_NE(std::string::npos, listing.find(name)) << name;
    // The other direction: the commands of sync mode must drop out of the listing once the mode is
    // 0.
    for (const char *name : {"\nhosts ", "\npoll ", "\nsync "})
        EXPECT_EQ(std::string::npos, listing.find(name)) << name;
}

// --- the local-file look ----------------------------------------------------------------------

TEST(InspectUtil, OnlyRegularFilesAreOpened)
{
    // The process id keeps two runs at the same time from sharing a folder.
    const std::string dir = std::filesystem::temp_directory_path() /
                            ("inspect_util_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/file", fifo = dir + "/fifo";
    std::ofstream(file) << "x";
    // Opening a FIFO for reading normally blocks until a writer comes. No writer ever comes here,
    // so a check that simply opened the path would hang the test.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(SyncCommands::LOCAL_REGULAR, SyncCommands::localKind(file));
    EXPECT_EQ(SyncCommands::LOCAL_DIRECTORY, SyncCommands::localKind(dir));
    EXPECT_EQ(SyncCommands::LOCAL_SPECIAL, SyncCommands::localKind(fifo));
    // A device and a FIFO are of the same kind to localKind; specialKindName is what tells them
    // apart for the message.
    EXPECT_EQ(SyncCommands::LOCAL_SPECIAL, SyncCommands::localKind("/dev/null"));
    EXPECT_EQ(SyncCommands::LOCAL_MISSING, SyncCommands::localKind(dir + "/none"));
    EXPECT_EQ("FIFO", SyncCommands::specialKindName(fifo));
    EXPECT_EQ("character device", SyncCommands::specialKindName("/dev/null"));
    EXPECT_TRUE(SyncCommands::canReadRegularFile(file));
    // Returns at once: a FIFO without a writer is never waited on.
    EXPECT_FALSE(SyncCommands::canReadRegularFile(fifo));
    // A missing file is answered with false like the FIFO, not with an exception.
    EXPECT_FALSE(SyncCommands::canReadRegularFile(dir + "/none"));
    std::filesystem::remove_all(dir);
}

TEST(InspectUtil, Rows)
{
    std::ostringstream row;
    SyncCommands::printRow(row, {"Info about", "/p"});
    // Cells are followed by a tab and the row by a line feed, but a cell that is itself a line
    // feed or a tab gets no tab of its own. So "\n", "a", "\t", "b" comes out as "\na\t\tb\t\n".
    SyncCommands::printRow(row, {"\n", "a", "\t", "b"});
    EXPECT_EQ("Info about\t/p\t\n\na\t\tb\t\n", row.str());
    std::ostringstream table;
    // Cells are padded to their widths with a tab between them and none after the last. "N" gets
    // five blanks to reach 6, the 19 characters of the long value are kept whole despite a width
    // of 4, and the tab cell counts as one character, so eight blanks fill it to 9.
    SyncCommands::printTableRow(table, {"File ", "N", "a-much-longer-value", "\t"}, {6, 6, 4, 9});
    EXPECT_EQ("File  \tN     \ta-much-longer-value\t\t        \n", table.str());
}

// --- against an engine that never signed in -----------------------------------------------------

class InspectEngine : public ::testing::Test
{
protected:
    // The sync folder lies one level below the test's own folder. That leaves room beside it for
    // the engine's files and for paths that must count as outside, and lets the parent serve as a
    // home folder.
    InspectEngine()
    {
        dir = std::filesystem::temp_directory_path() /
              ("inspect_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir / "sync");
        sync = (dir / "sync").string();
        makeEngine();
    }
    // A new engine over the same folders, reading the settings as they are now.
    void makeEngine()
    {
        // Null on the first call, from the constructor. On a later call the old engine is stopped
        // and released before the new one is made, because both are given the same snapshot and
        // metrics paths.
        if (engine)
            engine->stop();
        engine.reset();
        engine = Sync::createSyncEngine(true);
        engine->setLocalSyncFolder(sync);
        engine->setDownloadCachePath((dir / "cache").string());
        engine->setSnapshotPath((dir / "state.dat").string());
        engine->setMetricsPath((dir / "metrics.dat").string());
        engine->setDeleteCachePath((dir / "deletecache").string());
    }
    // The engine goes first, so that it is not working on the files while they are removed. The
    // error_code form of remove_all reports failure without throwing, which in a destructor would
    // end the process.
    ~InspectEngine() override
    {
        engine->stop();
        engine.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string run(const std::vector<std::string> &words) { return runWords(words, engine).out; }
    // Runs one command line as the given user. The context is new for every call, so whatever a
    // later call still knows about the user, such as the directory set by cd, was kept outside the
    // context.
    std::string runAs(std::uint32_t uid, const std::vector<std::string> &words)
    {
        WindowsCommandContext context(engine);
        context.setUid(uid);
        std::ostringstream os;
        CommandFramework::instance().executeArgs(words, context, os);
        return os.str();
    }
    // Reaches what the interface does not offer the tests, such as the snapshot. The cast is to a
    // reference, so an engine of another class throws std::bad_cast here instead of giving a null
    // pointer.
    Sync::SyncEngine &real() { return dynamic_cast<Sync::SyncEngine &>(*engine); }
    // Creates missing parent folders too. The stream is a temporary, so the file is closed and
    // complete when the statement ends, and a scan right after it sees the full content.
    void write(const std::string &relative, const std::string &content)
    {
        std::filesystem::create_directories((dir / "sync" / relative).parent_path());
        std::ofstream(dir / "sync" / relative, std::ios::binary) << content;
    }

    std::filesystem::path dir;
    // The sync folder as text, without a slash at its end. The expected answers are built from it,
    // so they hold in whatever temporary directory the test runs.
    std::string sync;
    Sync::ISyncEngine::ptr engine;
};

TEST_F(InspectEngine, WithoutSignInTheServiceCommandsSayWhatIsMissing)
{
    // With an engine the starting directory is the sync folder, not the "/" given without one.
    EXPECT_EQ(sync + "\n", run({"pwd"}));
    EXPECT_EQ("Failed to talk to server\n", run({"ls"}));
    EXPECT_EQ("Failed to talk to server\n", run({"cd", "x"}));
    // An empty path is a value and keeps the current directory, unlike the missing path below.
    EXPECT_EQ(sync + "\n", run({"cd", ""}));
    // cd reads its path as a value: none given is a general failure.
    EXPECT_EQ("Failed to parse or execute the command\n", run({"cd"}));
    EXPECT_EQ("restoreurl : Unavailable (No logged in)\n", run({"restoreurl"}));
    EXPECT_EQ("refreshquota : Unavailable (No varo facade)\n", run({"refreshquota"}));
    EXPECT_EQ("Account information unavailable\n", run({"account"}));
    EXPECT_EQ("Authorized Sync Machines : NONE\n", run({"hosts"}));
    // The answer ends in "ok" without a line feed, and clearing an empty list counts as success.
    EXPECT_EQ("Cleared authorized sync machines: NONE\nok", run({"hosts", "--clearall"}));
    EXPECT_EQ("Scan Unavailable, the client is not connected\n", run({"scan"}));
    EXPECT_EQ("Scan Unavailable, the client is not connected\n", run({"scan", "--stats"}));
    // This needs an engine that was started, while "scan --local" also works on one that was not,
    // as LocalScanReportsWhatTheSnapshotLacks shows.
    EXPECT_EQ("Local scan unavailable (the engine has not been started)\n",
              run({"sync", "--local-only"}));
    EXPECT_EQ("Check for recent file changes initiated (in the background)\n", run({"poll"}));
    EXPECT_EQ("info unavailable (Unable to create the vandril client before the vandril "
              "connection)\n",
              run({"info", sync}));
}

// A path the mapper cannot map is the user's mistake: one line naming it and saying what is
// expected, before anything asks the service, and nothing in the log at ERROR.
TEST_F(InspectEngine, PathsThatCannotBeMappedAreAnsweredPlainly)
{
    // Both captures start before the first command, so that an ERROR line from any case below is
    // caught.
    ostreltest::LogCapture commandsLog("zosync:commands"), engineLog("zosync:engine");
    // "~" is the home folder, which holds the sync folder here.
    kivotest::ScopedEnv home("HOME", dir.string());
    // What follows the path in the answers. The path is repeated as the user typed it, except that
    // download gives a relative one in full: "../keep/a.txt" is answered with the keep folder
    // beside the sync folder.
    const std::string outside = ": Not in the sync folder; give a path inside " + sync + "\n";
    const std::string itself = ": This is the sync folder itself; give a path inside it\n";
    const std::string byName = ": A home folder is read only as ~ or ~/; give ~/ or a full path\n";
    const std::string holds = "\"\\\", which other systems take for a folder separator\n";
    // deltree has an answer of its own for the whole folder, in any spelling that leads there,
    // including "." and "docs/..". It comes with --force, with --dry-run and with neither.
    const std::string deltreeWhole =
        "deltree needs the path of a directory; to erase everything use eraseall\n";
    // Some entries guard a boundary. The sync folder's path with "Old" added shares its first
    // characters but is another folder, so comparing text alone would wrongly accept it.
    // "/sync/1/docs" is the service's name for the docs folder, so the answer offers the local
    // path to type instead.
    const struct
    {
        // Needs at least two words, since the failure message below also prints the second.
        std::vector<std::string> words;
        // The whole output, so a second line or a further message would fail the case.
        std::string answer;
    } cases[] = {
        {{"ls", "/sync/1"}, "/sync/1: A path on the service; give the local path " + sync + " instead\n"},
        {{"cd", "/sync/1/docs"},
         "/sync/1/docs: A path on the service; give the local path " + sync + "/docs instead\n"},
        {{"ls", "/etc"}, "/etc" + outside},
        {{"cd", "../.."}, "../.." + outside},
        {{"ls", sync + "Old"}, sync + "Old" + outside},
        {{"cd", sync + "/a\\b"}, sync + "/a\\b: Not synced, as its name holds " + holds},
        {{"ls", sync + "/a\\b/c"},
         sync + "/a\\b/c: Not synced, as it lies in the folder \"a\\b\", whose name holds " + holds},
        {{"ls", sync + "/q?.txt"},
         sync + "/q?.txt: Not synced, as its name holds \"?\", which other systems cannot hold in "
                "a name\n"},
        {{"cd", sync + "/dot./c"},
         sync + "/dot./c: Not synced, as it lies in the folder \"dot.\", whose name ends in a dot, "
                "which other systems drop from a name\n"},
        {{"info", "con.txt"},
         "con.txt: Not synced, as its name is a device name (\"con\") on other systems, which "
         "cannot hold it as a file or folder\n"},
        {{"ls", "\xff\xfe"}, "\xff\xfe" + outside},
        // The commands that take a path relative to the folder: one that climbs out of it.
        {{"info", "../x"}, "../x" + outside},
        {{"delete", sync + "/../x"}, sync + "/../x" + outside},
        {{"test.rmdir", ""}, "(no path)" + outside},
        {{"blacklist", "--test", "docs/../../x"}, "docs/../../x" + outside},
        // A local absolute path outside the folder, though the text after its "/" would name a
        // path inside the folder.
        {{"info", "/etc/hostname"}, "/etc/hostname" + outside},
        {{"delete", "/etc/hostname"}, "/etc/hostname" + outside},
        {{"test.rmdir", "/etc"}, "/etc" + outside},
        {{"deltree", "/etc", "--force"}, "/etc" + outside},
        {{"blacklist", "--test", "/etc/hostname"}, "/etc/hostname" + outside},
        {{"download", "/etc/hostname", "--output", sync + "/../out"},
         "===> Failed: /etc/hostname" + outside},
        {{"download", "../keep/a.txt", "--output", sync + "/../out"},
         "===> Failed: " + dir.string() + "/keep/a.txt" + outside},
        // The folder itself is no file or folder in it.
        {{"delete", sync}, sync + itself},
        {{"delete", "~/sync/"}, "~/sync/" + itself},
        {{"test.rmdir", "/sync/1"}, "/sync/1" + itself},
        {{"test.rmdir", "."}, "." + itself},
        // A path from the home folder, outside the sync folder; another account's home folder.
        {{"cd", "~/elsewhere"}, "~/elsewhere" + outside},
        {{"ls", "~"}, "~" + outside},
        {{"delete", "~/sync/../x"}, "~/sync/../x" + outside},
        {{"info", "~/"}, "~/" + outside},
        {{"download", "~/keep/a.txt", "--output", sync + "/../out"},
         "===> Failed: ~/keep/a.txt" + outside},
        {{"cd", "~root"}, "~root" + byName},
        {{"ls", "~root/sync"}, "~root/sync" + byName},
        {{"delete", "~bob/x"}, "~bob/x" + byName},
        {{"test.rmdir", "~x"}, "~x" + byName},
        {{"info", "~bob/a.txt"}, "~bob/a.txt" + byName},
        {{"blacklist", "--test", "~bob/a.txt"}, "~bob/a.txt" + byName},
        {{"deltree", "~bob/tree", "--force"}, "~bob/tree" + byName},
        {{"download", "~bob/a.txt", "--output", sync + "/../out"},
         "===> Failed: ~bob/a.txt" + byName},
        {{"deltree", sync, "--force"}, deltreeWhole},
        {{"deltree", sync + "/", "--force"}, deltreeWhole},
        {{"deltree", "/sync/1", "--dry-run"}, deltreeWhole},
        {{"deltree", "."}, deltreeWhole},
        {{"deltree", "docs/..", "--force"}, deltreeWhole},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.answer, run(c.words)) << c.words[0] << " " << c.words[1];
    // The refused cd commands must have left the working directory where it was.
    EXPECT_EQ(sync + "\n", run({"pwd"}));
    // The refused downloads name this path as their output, written as "/../out" from the sync
    // folder. They must fail before they create it.
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
    EXPECT_TRUE(commandsLog.texts(Ostrel::ERROR).empty()) << commandsLog.all();
    EXPECT_TRUE(engineLog.texts(Ostrel::ERROR).empty()) << engineLog.all();
}

TEST(InspectCommands, BackupModeAsksForAnAbsolutePath)
{
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("inspect_backup_" + std::to_string(::getpid()));
    {
        // The argument false makes an engine for backup mode, which has no sync folder for a
        // relative path to start from. The inner block releases the engine before its folder is
        // removed.
        Sync::ISyncEngine::ptr engine = Sync::createSyncEngine(false);
        engine->setSnapshotPath((dir / "state.dat").string());
        engine->setMetricsPath((dir / "metrics.dat").string());
        // The console window's context has no local working directory.
        EXPECT_EQ("docs/a.txt: Not a local path; give an absolute path\n",
                  runWords({"info", "docs/a.txt"}, engine).out);
        engine->stop();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST_F(InspectEngine, HistoryAndLastBackupWithoutMetrics)
{
    EXPECT_EQ("No history available\n", run({"history"}));
    // A limit of zero asks for no rows, so the output is empty; the notice about missing history
    // is not printed either.
    EXPECT_EQ("", run({"history", "--limit", "0"}));
    EXPECT_EQ("No history available\n", run({"history", "--details"}));
    EXPECT_EQ("No history available\n", run({"history", "--id", "3"}));
    EXPECT_EQ("No history available\n", run({"history", "--table-only", "--tabs"}));
    EXPECT_EQ("Running in continuous mode, lastbackup info not available.\n",
              run({"lastbackup", "--time"}));
    // The first answer came from continuous mode. With that off, lastbackup gets to its next
    // check, which is whether the client has been configured.
    engine->setContinuousMode(false);
    EXPECT_EQ("Command not available until client configuration is complete.\n",
              run({"lastbackup"}));
}

TEST_F(InspectEngine, WorkingDirectoriesArePerUser)
{
    // setWorkingDirectory is what cd does once the service confirmed the folder.
    WindowsCommandContext seven(engine);
    seven.setUid(7);
    seven.setWorkingDirectory(sync + "/deeper");
    // The directory was set through another context, so finding it here shows that it is kept by
    // user id. User 8 and the default user still have the top of the folder.
    EXPECT_EQ(sync + "/deeper\n", runAs(7, {"pwd"}));
    EXPECT_EQ(sync + "\n", runAs(8, {"pwd"}));
    EXPECT_EQ(sync + "\n", run({"pwd"}));
    // An absolute path is only normalised; a relative one starts at the user's folder.
    EXPECT_EQ(sync + "/deeper\n", runAs(7, {"cd", ""}));
}

// The top of the folder is a directory whatever the service lists for it (it may hold no object
// of its own): cd reaches it from anywhere, without the service.
TEST_F(InspectEngine, CdReachesTheTopOfTheFolderWithoutTheService)
{
    // Makes "~/sync" the sync folder itself for the last two spellings.
    kivotest::ScopedEnv home("HOME", dir.string());
    // Different spellings of the same folder, read from "deeper" where relative. "/x/.." goes away
    // when the path is normalised, so there need be no /x on the machine, and no "deeper" folder
    // is created either.
    for (const std::string &typed :
         {std::string(".."), std::string("../deeper/.."), sync, sync + "/",
          std::string("/x/..") + sync, std::string("~/sync"), std::string("~/sync/deeper/..")}) {
        WindowsCommandContext seven(engine);
        seven.setUid(7);
        // The cd of the round before has moved user 7 to the top, so the start below it must be
        // set again; otherwise ".." would lead out of the folder.
        seven.setWorkingDirectory(sync + "/deeper");
        EXPECT_EQ(sync + "\n", runAs(7, {"cd", typed})) << typed;
        // The answer of cd alone would not show that the move was kept for the next command.
        EXPECT_EQ(sync + "\n", runAs(7, {"pwd"})) << typed;
    }
    EXPECT_EQ(sync + "\n", runAs(7, {"cd", "."}));
}

// No path names nothing, also below the top: read against the working directory, it would name
// the directory cd went to, and test.rmdir would take that.
TEST_F(InspectEngine, AnEmptyPathNamesNothingWhereverCdWent)
{
    const std::string none = "(no path): Not in the sync folder; give a path inside " + sync + "\n";
    WindowsCommandContext seven(engine);
    seven.setUid(7);
    // Being below the top matters: there an empty path read as a relative one would name "deeper",
    // a folder that can be deleted, and not the sync folder, which is refused anyway.
    seven.setWorkingDirectory(sync + "/deeper");
    for (const char *command : {"delete", "test.rmdir"})
        EXPECT_EQ(none, runAs(7, {command, ""})) << command;
    // Neither refused command may change the directory that user 7 is in.
    EXPECT_EQ(sync + "/deeper\n", runAs(7, {"pwd"}));
}

// Under a remote root that is also the path of a folder on this computer (/srv, say), a typed
// absolute path that this computer has is that local path, outside the sync folder, and reaches
// no service; one it does not have is still the service's name of a path in the folder.
TEST_F(InspectEngine, ARemoteRootThatIsALocalFolder)
{
    // Lies beside the sync folder, so a local path below it is outside. The same text serves as
    // the remote root further down, which makes the two readings of a typed path collide.
    const std::string srv = (dir / "srv").string();
    std::filesystem::create_directories(dir / "srv" / "www");
    std::ofstream(dir / "srv" / "www" / "index.html") << "served here";
    {
        // The override is needed only while the engine is made, because the engine takes its
        // remote root then. The constructor's engine was made with the former root, hence the
        // second makeEngine.
        Ostrel::ScopedConfigVarOverride root("zosync.remotepath", srv);
        makeEngine();
    }
    ostreltest::LogCapture engineLog("zosync:engine");
    const std::string outside = ": Not in the sync folder; give a path inside " + sync + "\n";
    const std::string mapped = "Unavailable (no snapshot)\n";  // what follows a mapped path
    // Whether the path exists on this computer decides. "www/index.html" below srv was created
    // above, so it is a local file outside the folder; "www/gone.html" was not, so it is taken as
    // the service's name for www/gone.html in the sync folder and gets as far as the snapshot
    // check.
    const struct
    {
        std::vector<std::string> words;
        std::string answer;
    } cases[] = {
        {{"delete", srv + "/www/index.html"}, srv + "/www/index.html" + outside},
        {{"test.rmdir", srv + "/www"}, srv + "/www" + outside},
        {{"deltree", srv + "/www", "--force"}, srv + "/www" + outside},
        {{"info", srv + "/www/index.html"}, srv + "/www/index.html" + outside},
        {{"blacklist", "--test", srv + "/www/index.html"}, srv + "/www/index.html" + outside},
        {{"delete", srv}, srv + outside},
        // Not on this computer: the folder's www/gone.html, docs/a.txt, the folder itself.
        {{"delete", srv + "/www/gone.html"}, mapped},
        {{"delete", srv + "/docs/a.txt"}, mapped},
        {{"blacklist", "--test", srv + "/docs/a.txt"}, "Not Excluded\n"},
        {{"delete", sync + "/www/index.html"}, mapped},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.answer, run(c.words)) << c.words[0] << " " << c.words[1];
    EXPECT_TRUE(engineLog.texts(Ostrel::ERROR).empty()) << engineLog.all();
}

TEST_F(InspectEngine, LocalScanReportsWhatTheSnapshotLacks)
{
    write("a.txt", "alpha");
    write("folder/b.txt", "beta");
    // The snapshot has no entries yet, so both the file and the folder must be reported as new.
    const std::string out = run({"scan", "--local"});
    // A pattern is used because the modification time differs from run to run.
    EXPECT_TRUE(std::regex_search(out, std::regex("File: " + sync + "/a.txt - NEW OR CHANGED - "
                                                  "mtime: [0-9]+\n")))
        << out;
    EXPECT_NE(std::string::npos, out.find("Directory: " + sync + "/folder - NEW\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Scan complete: File changes: ")) << out;
    EXPECT_EQ('\n', out.back());

    // Recorded as they are: no changes. A deleted file is reported as such.
    boost::shared_ptr<Sync::Snapshot> snapshot = real().snapshot();
    // Stops the test here if there is no snapshot, as the lines below use it directly.
    ASSERT_TRUE(snapshot);
    // The sync folder gets an entry of its own as well. The last argument is the deletion state, 0
    // for a folder that is present; the snapshot check further down also uses 1 and 2.
    snapshot->putDirectory(sync, 1, 0);
    for (const char *name : {"a.txt", "folder/b.txt"}) {
        struct stat st;
        const std::string path = sync + "/" + name;
        // Size and time are read from the file itself, because an entry that differs from the disk
        // would be reported as a change and spoil the "No changes" answer.
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        Sync::Snapshot::FileInfo info;
        info.size = static_cast<std::uint64_t>(st.st_size);
        info.mtime = st.st_mtime;
        info.stime = 1;
        snapshot->setFile(path, &info);
    }
    snapshot->putDirectory(sync + "/folder", 1, 0);
    EXPECT_EQ("Scan complete: No changes detected\n", run({"scan", "--local"}));
    // The entry stays in the snapshot while the file goes, which is how the scan recognises a
    // deletion. It counts as one file change and no directory change.
    std::filesystem::remove(dir / "sync" / "a.txt");
    EXPECT_EQ("File: " + sync + "/a.txt - DELETED\nScan complete: File changes: 1 Directory "
              "changes: 0\n",
              run({"scan", "--local"}));
}

TEST_F(InspectEngine, ClientCheckOfAPlantedSnapshot)
{
    const std::string usage = run({"clientcheck"});
    // Position 0 means that the output starts with this text, which is stronger than finding it
    // somewhere.
    EXPECT_EQ(0u, usage.find("Specify one of the available operations\n\n")) << usage;
    EXPECT_NE(std::string::npos, usage.find("--signatures")) << usage;
    EXPECT_EQ("Snapshot Info\nScan complete - 0 errors found\n", run({"clientcheck", "--snapshot"}));
    // Only the start is compared, because the calculation time after it varies.
    const std::string empty = run({"clientcheck", "--signatures"});
    EXPECT_EQ(0u, empty.find("sigcheck: 0 total; 0 incorrect; 0 skipped; 0 missing; \n\n"
                             "Calculation time:"))
        << empty;

    boost::shared_ptr<Sync::Snapshot> snapshot = real().snapshot();
    ASSERT_TRUE(snapshot);
    // Large enough that a missing signature is reported; the entry of 10 bytes further down is too
    // small for that.
    const std::string big(300000, 'b');
    // Plants a file entry in the snapshot without touching the file on disk. The signature is made
    // from signedContent, which may differ from what the disk holds; an empty one leaves the entry
    // unsigned.
    auto record = [&](const std::string &relative, const std::string &signedContent,
                      std::uint64_t size) {
        Sync::Snapshot::FileInfo info;
        info.size = size;
        // Does not match the files written below, yet they are still compared: the check skips a
        // file for a changed size, not for its time.
        info.mtime = 1000;
        info.stime = 1;
        if (!signedContent.empty()) {
            const std::string path = (dir / "signing").string();
            // The helper signs a file, not a string, so the content goes through a scratch file
            // outside the sync folder. The temporary stream closes it at the end of the statement,
            // before it is read for signing.
            std::ofstream(path, std::ios::binary) << signedContent;
            info.signature = Kelvane::VBI::PatchHelper::signatureForFile(path);
        }
        snapshot->setFile(sync + "/" + relative, &info);
    };
    snapshot->putDirectory(sync, 1, 0);
    snapshot->putDirectory(sync + "/d", 1, 0);
    // Same size, other content: incorrect. Grown since: skipped. Large, unsigned: missing.
    write("d/edited.bin", std::string(300000, 'e'));
    record("d/edited.bin", big, big.size());
    // 300004 bytes on disk against 300000 in the entry. The signature could not match after such a
    // change, so the file is skipped and not called incorrect.
    write("d/grown.bin", big + "more");
    record("d/grown.bin", big, big.size());
    write("d/same.bin", big);
    record("d/same.bin", big, big.size());
    // Neither this file nor small.bin is written to disk, so the report of a missing signature
    // comes from the entry alone.
    record("d/unsigned.bin", "", 300000);
    record("d/small.bin", "", 10);
    const std::string sig = run({"clientcheck", "--signatures"});
    EXPECT_NE(std::string::npos, sig.find("sigcheck: incorrect signature for " + sync +
                                          "/d/edited.bin\n"))
        << sig;
    EXPECT_NE(std::string::npos,
              sig.find("sigcheck: skipped " + sync + "/d/grown.bin due to changed file size\n"))
        << sig;
    EXPECT_NE(std::string::npos,
              sig.find("sigcheck: signature missing/deprecated for" + sync + "/d/unsigned.bin\n"))
        << sig;
    // Neither an unsigned file this small nor one whose signature matches gets a line of its own.
    EXPECT_EQ(std::string::npos, sig.find("small.bin")) << sig;
    EXPECT_EQ(std::string::npos, sig.find("same.bin")) << sig;
    // The total covers the entries with a signature: edited, grown and same make 3. unsigned.bin
    // is counted only as missing, and small.bin nowhere.
    EXPECT_NE(std::string::npos, sig.find("sigcheck: 3 total; 1 incorrect; 1 skipped; 1 missing; \n"))
        << sig;

    // Wrong or missing signatures are no concern of the snapshot check, which looks at how the
    // entries fit together.
    EXPECT_EQ("Snapshot Info\nScan complete - 0 errors found\n", run({"clientcheck", "--snapshot"}));
    // A file below a deleted folder; a folder never confirmed by the service; a deletion pending.
    snapshot->putDirectory(sync + "/gone", 1, 1);
    // The entry itself is not marked as deleted, but the folder above it is, and that
    // contradiction is the error.
    record("gone/left.txt", "", 4);
    // A zero as the second argument marks a folder that the service has not confirmed; the others
    // here have 1.
    snapshot->putDirectory(sync + "/auto", 0, 0);
    // State 2 is a deletion still to be carried out, as opposed to 1, already deleted.
    snapshot->putDirectory(sync + "/pending", 1, 2);
    const std::string check = run({"clientcheck", "--snapshot"});
    EXPECT_NE(std::string::npos,
              check.find("ERROR: File's parent is flagged as deleted " + sync + "/gone/left.txt\n"))
        << check;
    EXPECT_NE(std::string::npos, check.find("WARNING: Found autocreated directory " + sync + "/auto\n"))
        << check;
    EXPECT_NE(std::string::npos,
              check.find("WARN: Found directory pending delete - " + sync + "/pending\n"))
        << check;
    // The recursive scan does not go into the deleted folder, so it finds the five files in d:
    // edited, grown, same, unsigned and small. The full query also returns gone/left.txt, which
    // makes six.
    EXPECT_NE(std::string::npos, check.find("Mismatch between files discovered by recursive scan "
                                            "and full query 5 vs 6\n"))
        << check;
    // The two errors are the file below a deleted folder and the mismatch in the counts. The
    // unconfirmed folder and the pending deletion are warnings and do not add to the number.
    EXPECT_NE(std::string::npos, check.find("Scan complete - 2 errors found\n")) << check;
}

}  // namespace
