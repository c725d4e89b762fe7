// The console of the program itself, over its command server: `kivosync` started without an
// account (its sign-in wizard open) already has the console's whole registry, its own
// test.transferstrings included, and answers it without an engine.
#include <signal.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "whole_program_util.h"

namespace {

using e2e::eventually;
using kivotest::Program;
using wholeprogram::WholeProgram;

// Every console command, in the order of the command table, the program's own last.
const char *const kCommands[] = {
    "lastbackup", "test.notifs", "clientcheck", "info", "refreshquota", "test.reportmetrics",
    "test.crash", "test.bash", "test.networkreconnect", "test.seed", "rescanall",
    "test.upgraderule", "delete", "test.rmdir", "eraseall", "deltree", "cleanbadpaths", "vars",
    "setvar", "clientinfo", "configstore", "blacklist", "account", "hosts", "deviceidentity",
    "cas", "transfercount", "transfers", "filecount", "queue", "history", "scan", "poll", "sync",
    "state", "stop", "start", "upgradecheck", "test.set_quota", "quota", "download", "restoreurl",
    "ls", "cd", "pwd", "test.transferstrings",
};

// The names of a help listing: the first word of each line that starts one (continuation lines
// start with a blank), after the three heading lines.
std::vector<std::string> listedNames(const std::string &listing)
{
    std::istringstream in(listing);
    std::string line;
    std::vector<std::string> names;
    for (int i = 0; i < 3 && std::getline(in, line); ++i) {
    }
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != ' ')
            names.push_back(line.substr(0, line.find(' ')));
    }
    return names;
}

TEST_F(WholeProgram, ConsoleHasEveryCommandTheProgramsOwnIncluded)
{
    std::unique_ptr<Program> program = start();
    ASSERT_GT(program->pid(), 0);
    std::string listing;
    ASSERT_TRUE(eventually(
        [&] {
            listing = ask("help --all");
            return !listing.empty();
        },
        60000))
        << diagnostics();
    ASSERT_EQ(0u, listing.find("Supported Commands\n"
                               "Type help <commandname> to learn more about each command\n"
                               "---------------\n"))
        << listing;
    // The listing is in name order.
    std::vector<std::string> expected(std::begin(kCommands), std::end(kCommands));
    ASSERT_EQ(46u, expected.size());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, listedNames(listing)) << listing;

    // The program's own command runs without an engine, once per language of the client.
    const std::string done = ask("test.transferstrings --done");
    size_t sections = 0;
    for (size_t at = done.find("Transfer Summary. Language: "); at != std::string::npos;
         at = done.find("Transfer Summary. Language: ", at + 1))
        ++sections;
    EXPECT_EQ(9u, sections) << done.substr(0, 2000);
    EXPECT_NE(std::string::npos,
              done.find("SyncUploadSuccess:\nfoo.txt uploaded.\nfoo.txt and 1 other file "
                        "uploaded.\nfoo.txt and 4 other files uploaded.\n\n"))
        << done.substr(0, 2000);
    EXPECT_EQ(std::string::npos, done.find("Transfer strings. Language: "));

    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(0, program->wait(60000)) << diagnostics();
}

}  // namespace
