// The stand-in's control tool (tests/standin/standinctl) against a running client, as a person
// trying the demo uses it: what it stores, renames and deletes on the service's side reaches the
// client as another device's change, and afterwards the console's scan finds both sides alike.
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/console_suite_util.h"
#include "e2e/e2e_util.h"
#include "peers/command.h"
#include "peers/files.h"
#include "peers/shell.h"

namespace {

using e2e::readFile;
using e2e::writeFile;

class ControlTool : public e2e::ConsoleSuite
{
protected:
    static bool has(const std::string &text, const std::string &part)
    {
        return text.find(part) != std::string::npos;
    }
    // One run of the tool against the suite's stand-in; its output (standard error too) on
    // failure.
    void tool(const std::string &arguments)
    {
        const kivotest::CommandResult r = kivotest::runCommand(
            kivotest::python3() + " " +
            kivotest::shellQuote(KIVO_SOURCE_DIR "/tests/standin/standinctl") + " --port " +
            std::to_string(side.standIn().port()) + " " + arguments + " 2>&1");
        ASSERT_EQ(0, r.status) << arguments << ": " << r.out;
    }
    // Stores bytes on the service's side through the tool, from a file of the suite's own.
    void put(const std::string &name, const std::string &content)
    {
        const std::string source = root + "/put-" + std::to_string(++m_puts);
        writeFile(source, content);
        tool("put " + kivotest::shellQuote(source) + " " + kivotest::shellQuote(name));
    }
    bool fileHolds(const std::string &relative, const std::string &content)
    {
        std::error_code ec;
        return std::filesystem::is_regular_file(c->path(relative), ec) &&
               readFile(c->path(relative)) == content;
    }
    bool gone(const std::string &relative)
    {
        std::error_code ec;
        return !std::filesystem::exists(std::filesystem::symlink_status(c->path(relative), ec));
    }
    // Bounded: the client hears of the service's change through its long poll at once, well
    // before the poll's lease ends.
    static constexpr int kReachesTheClientMs = 20000;

private:
    int m_puts = 0;
};

// A file put into folders the service did not hold: the client brings folders and file down,
// and the scan finds the folders on both sides (it told of them as "Local only" until the
// console's full sync made them on the service).
TEST_F(ControlTool, PutIntoNewFoldersScansInSync)
{
    startConsoleClient();
    put("newdir/inner/f.txt", "put by the control tool");
    ASSERT_TRUE(e2e::eventually([&] { return fileHolds("newdir/inner/f.txt",
                                                       "put by the control tool"); },
                                kReachesTheClientMs))
        << report();
    ASSERT_TRUE(quiet()) << report();

    const std::string scan = ask("scan -v", 60);
    for (const char *folder : {"newdir", "newdir/inner"})
        EXPECT_TRUE(std::regex_search(scan, std::regex(std::string("\nDirectory in sync: /?") +
                                                       folder + " \\(created by standinctl\\)\n")))
            << folder << "\n" << scan;
    EXPECT_TRUE(std::regex_search(
        scan, std::regex("\nFile in sync: /?newdir/inner/f\\.txt \\(Created by:standinctl\\)\n")))
        << scan;
    EXPECT_FALSE(has(scan, "Local only")) << scan;
    EXPECT_FALSE(has(scan, "Remote only")) << scan;
}

// rm and mv of files and folders reach the running client as another device's deletion and
// rename: its copies go or move, and both sides end alike.
TEST_F(ControlTool, RemovedAndRenamedOnTheServiceSideFollowLocally)
{
    startConsoleClient();
    const struct
    {
        const char *name;
        const char *content;
    } files[] = {{"ctl/a.txt", "renamed as a file"},
                 {"ctl/docs/one.txt", "in a folder renamed"},
                 {"ctl/docs/inner/two.txt", "deeper in it"},
                 {"ctl/gone.txt", "deleted as a file"},
                 {"ctl/old/x.txt", "in a folder deleted"}};
    for (const auto &f : files)
        put(f.name, f.content);
    for (const auto &f : files)
        ASSERT_TRUE(e2e::eventually([&] { return fileHolds(f.name, f.content); },
                                    kReachesTheClientMs))
            << f.name << "\n" << report();
    ASSERT_TRUE(quiet()) << report();

    const struct
    {
        const char *arguments;
        std::vector<std::pair<std::string, std::string>> there;  // name, content ("" a folder)
        std::vector<std::string> gone;
    } steps[] = {
        {"mv ctl/a.txt ctl/b.txt", {{"ctl/b.txt", "renamed as a file"}}, {"ctl/a.txt"}},
        {"mv ctl/docs ctl/new/papers",
         {{"ctl/new/papers/one.txt", "in a folder renamed"},
          {"ctl/new/papers/inner/two.txt", "deeper in it"}},
         {"ctl/docs"}},
        {"rm ctl/gone.txt", {}, {"ctl/gone.txt"}},
        {"rm ctl/old", {}, {"ctl/old"}},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.arguments);
        tool(step.arguments);
        EXPECT_TRUE(e2e::eventually(
            [&] {
                for (const auto &t : step.there)
                    if (!fileHolds(t.first, t.second))
                        return false;
                for (const auto &g : step.gone)
                    if (!gone(g))
                        return false;
                return true;
            },
            kReachesTheClientMs))
            << report();
    }
    // The client only followed: nothing came back to the service under an old name, and what
    // it holds is what the service holds. (The tool stores no plaintext hash of its own, so
    // the contents were compared above, on this side.)
    ASSERT_TRUE(quiet()) << report();
    const e2e::ServiceTree service = serviceTree();
    std::set<std::string> onService, here;
    for (const auto &entry : service)
        if (entry.first.compare(0, 4, "ctl/") == 0)
            onService.insert(entry.first + (entry.second.directory ? "/" : ""));
    for (const auto &entry : e2e::readTree(c->folder))
        if (entry.first.compare(0, 4, "ctl/") == 0)
            here.insert(entry.first + (entry.second[0] == 'D' ? "/" : ""));
    EXPECT_EQ((std::set<std::string>{"ctl/b.txt", "ctl/new/", "ctl/new/papers/",
                                     "ctl/new/papers/inner/", "ctl/new/papers/inner/two.txt",
                                     "ctl/new/papers/one.txt"}),
              onService);
    EXPECT_EQ(onService, here);
}

}  // namespace
