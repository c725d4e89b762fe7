// The console's command table as the commands library registers it: every one of its 45
// commands, in the table's order, under its name with its listing category and description.
// Written out here rather than read back from the registry, so that a command the table lost (or
// registered under another name) shows.
#include <string>

#include <gtest/gtest.h>

#include "commands/command_framework.h"

namespace {

// One expected command. It is an aggregate of plain literals, so a row is written in braces with
// name, category and description in that order; a row that swaps the two texts still compiles and
// fails only when the test runs.
struct TableRow
{
    // Serves three times: as the key for the lookup, as the name the found command must report,
    // and as the label on a failure.
    const char *name;
    int category;
    const char *description;
};

// Rows are looked up one by one by name, so their order here does not affect the result. Adjacent
// string literals join with nothing between them: a description split over two lines needs its
// space inside one of the pieces, as in "restore" followed by " files.", or the comparison fails.
// A new command needs a row here and a higher count in the test below.
const TableRow kTable[] = {
    {"lastbackup", CommandBase::BACKUP_ONLY,
     "Display information about the most recent backup or most recent successful "
     "backup."},
    {"test.notifs", CommandBase::TEST,
     "Emit fake transfer notifications. This is useful for verifying how a wide range "
     "of successful or failed uploads and downloads events are reported in the UI."},
    {"clientcheck", CommandBase::ADVANCED,
     "Check consistency of internal data structures."},
    {"info", CommandBase::USER,
     "Display version and other information about a file."},
    {"refreshquota", CommandBase::ADVANCED,
     "Update cached quota info."},
    {"test.reportmetrics", CommandBase::TEST,
     "Force report of transfer statistics."},
    {"test.crash", CommandBase::TEST,
     "Intentionally crash the client in various ways."},
    {"test.bash", CommandBase::TEST,
     "Simulate problematic situations. For testing client resilience and recovery."},
    {"test.networkreconnect", CommandBase::TEST,
     "Simulate reconnecting to internet."},
    {"test.seed", CommandBase::TEST,
     "Change lower monotonic ordinal."},
    {"rescanall", CommandBase::TEST,
     "Set timestamp on the container to force a rescan."},
    {"test.upgraderule", CommandBase::TEST,
     "List current upgrade rules from VARO."},
    {"delete", CommandBase::ADVANCED,
     "Delete a file on the server."},
    {"test.rmdir", CommandBase::TEST,
     "Delete an empty directory on the server."},
    {"eraseall", CommandBase::ADVANCED,
     "Archive all files in the Kivo cloud."},
    {"deltree", CommandBase::ADVANCED,
     "Recursive deletion of a directory on the server."},
    {"cleanbadpaths", CommandBase::ADVANCED,
     "Clean server of any files that are not synchronized."},
    {"vars", CommandBase::USER,
     "List the Kivo software configuration variables and their values."},
    {"setvar", CommandBase::ADVANCED,
     "Change the value of a configuration variable (not persisted)."},
    {"clientinfo", CommandBase::ADVANCED,
     "Show internal info about the client."},
    {"configstore", CommandBase::ADVANCED,
     "Access the config store."},
    {"blacklist", CommandBase::ADVANCED,
     "Access the rules that control exclusion of files and directories."},
    {"account", CommandBase::USER,
     "Display information about your Kivo account."},
    {"hosts", CommandBase::SYNC_ONLY,
     "Manage list of registered sync machines."},
    {"deviceidentity", CommandBase::BACKUP_ONLY,
     "Display identity information for the computer running the Kivo software."},
    {"cas", CommandBase::ADVANCED,
     "Show account info as exposed by CAS."},
    {"transfercount", CommandBase::ADVANCED,
     "Change the maximum number of transfer notifications to keep."},
    {"transfers", CommandBase::ADVANCED,
     "Display recent transfers."},
    {"filecount", CommandBase::USER,
     "Display the number of backed up files."},
    {"queue", CommandBase::USER,
     "Display the list of files and directories currently being backed up or deleted."},
    {"history", CommandBase::USER,
     "Display history of recent backup sessions and individual file transfers."},
    {"scan", CommandBase::USER,
     "Compare local files selected for backup with files in the Kivo cloud and list "
     "any files that are out of sync."},
    {"poll", CommandBase::SYNC_ONLY,
     "Check for recent changes."},
    {"sync", CommandBase::SYNC_ONLY,
     "Force a full scan searching for any out of sync files."},
    {"state", CommandBase::USER,
     "Display information about the state of the Kivo software and its components."},
    {"stop", CommandBase::USER,
     "Stop the backup in progress if you are in manual backup mode."},
    {"start", CommandBase::USER,
     "Start synchronization / backup."},
    {"upgradecheck", CommandBase::ADVANCED,
     "Force an immediate check to see whether an update to the client software is "
     "available."},
    {"test.set_quota", CommandBase::TEST,
     "Temporarily change the storage used value."},
    {"quota", CommandBase::USER,
     "Display storage space usage information for your account."},
    {"download", CommandBase::USER,
     "Download (stream) and decrypt one or more backed up files from the Kivo cloud."},
    {"restoreurl", CommandBase::USER,
     "Display an URL that can be used from a browser to access Kivo online and restore"
     " files."},
    {"ls", CommandBase::USER,
     "List the files in a Kivo online directory."},
    {"cd", CommandBase::USER,
     "Change the current Kivo online working directory."},
    {"pwd", CommandBase::USER,
     "Display the current Kivo online working directory."},
};

// Goes from the table to the registry: first the size of the table, then a lookup and three
// comparisons for each row, and last a name that must not be found. A failed comparison lets the
// loop go on, while a missing command ends the test.
TEST(CommandTable, HoldsEveryCommandWithItsCategoryAndDescription)
{
    // Dividing the bytes of the array by the bytes of one row gives the number of rows. Without
    // this check a row dropped from the table by mistake would merely shorten the loop, and the
    // test would pass with 44 commands looked at.
    ASSERT_EQ(45u, sizeof kTable / sizeof kTable[0]);
    const CommandFramework &framework = CommandFramework::instance();
    for (const TableRow &row : kTable) {
        // Adds the row's name to a failure inside this pass of the loop; the line number alone
        // would be the same for all 45 rows.
        SCOPED_TRACE(row.name);
        CommandBase::ptr command = framework.find(row.name);
        // Must be an ASSERT, because the next lines dereference the result. It leaves the whole
        // test, so rows after the first missing command are not looked at.
        ASSERT_TRUE(command);
        // The key a command is found under and the name it reports are two separate things, so
        // both are tested.
        EXPECT_EQ(row.name, command->name());
        EXPECT_EQ(row.category, command->category());
        EXPECT_EQ(row.description, command->description());
    }
    // The program's own command is not the library's: the program registers it.
    EXPECT_FALSE(framework.find("test.transferstrings"));
}

}  // namespace
