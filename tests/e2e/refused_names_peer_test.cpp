// A local name the path mapper refuses (a backslash in it, which other systems take for a folder
// separator) is skipped alone, wherever the engine meets it: made while the client runs beside
// other new files, made while it is stopped, a folder of such a name with files in it, renames
// into and out of such a name. Every other file goes up once; the refused name is told once (one
// WARN, one UPLOAD_ERROR 4003 notification), never with an ERROR, and the console's scan lists it
// as not synced with its reason while it walks on.
#include <stdio.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/console_suite_util.h"
#include "e2e/e2e_util.h"
#include "ostrel/string.h"

namespace {

using e2e::readFile;
using e2e::writeFile;

bool holdsText(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class RefusedNameRuns : public e2e::ConsoleSuite
{
protected:
    // The client's log lines (of all its runs) that hold every one of parts.
    std::vector<std::string> logLines(const std::vector<std::string> &parts) const
    {
        std::vector<std::string> found;
        std::istringstream log(readFile(c->data + "/client.log"));
        for (std::string line; std::getline(log, line);) {
            bool all = true;
            for (const std::string &p : parts)
                all = all && holdsText(line, p);
            if (all)
                found.push_back(line);
        }
        return found;
    }
    std::string joined(const std::vector<std::string> &lines) const
    {
        std::string text;
        for (const std::string &l : lines)
            text += l + "\n";
        return text;
    }
    // The WARN that tells of a refused name, and the notification that tells the user.
    int warnings(const std::string &relative) const
    {
        return static_cast<int>(
            logLines({" WARN ", "Skipping " + c->path(relative) + ": its name holds \"\\\""})
                .size());
    }
    int notices(const std::string &relative) const
    {
        const std::string line = "N UPLOAD_ERROR 4003 " + c->path(relative);
        int n = 0;
        for (const std::string &l : c->lines())
            n += l == line;
        return n;
    }
    // No ERROR line in the log, and no back trace of an exception from the path mapper.
    void expectNoError() const
    {
        EXPECT_EQ("", joined(logLines({" ERROR "})));
        EXPECT_EQ("", joined(logLines({"pathmapper_sync"})));
    }
    // Waits (bounded) until the service holds every one of the files, with the content written,
    // then for the client and the service to go quiet; false with the missing names otherwise.
    bool onService(const std::map<std::string, std::string> &files, std::string &missing)
    {
        auto check = [&] {
            missing.clear();
            const e2e::ServiceTree service = serviceTree();
            for (const auto &f : files) {
                auto it = service.find(f.first);
                if (it == service.end() || it->second.sha1 != Ostrel::sha1(f.second))
                    missing += f.first + "\n";
            }
            return missing.empty();
        };
        if (!e2e::eventually(check, 90000))
            return false;
        return quiet() && check();
    }
    // Each of the files on the service as one version: went up once.
    void expectOneVersionEach(const std::map<std::string, std::string> &files)
    {
        for (const auto &f : files)
            EXPECT_EQ(std::vector<std::string>{"baseline"}, versionKinds(f.first)) << f.first;
    }
    // Nothing on the service under a name with a backslash, nor under the names a backslash
    // would make if taken for a separator.
    void expectNothingOnServiceFor(const std::vector<std::string> &names)
    {
        const e2e::ServiceTree service = serviceTree();
        for (const auto &e : service) {
            EXPECT_FALSE(holdsText(e.first, "\\")) << e.first;
            for (const std::string &n : names)
                EXPECT_NE(0u, e.first.find(n)) << e.first;
        }
    }
    static std::map<std::string, std::string> newFiles(const std::string &prefix, int count)
    {
        std::map<std::string, std::string> files;
        for (int i = 0; i < count; ++i) {
            const std::string name = prefix + "-" + std::to_string(i) + ".txt";
            files[name] = "content of " + name;
        }
        return files;
    }
    void write(const std::map<std::string, std::string> &files)
    {
        for (const auto &f : files)
            writeFile(c->path(f.first), f.second);
    }
};

// (a) Made while the client runs, in the same moment as other new files: those go up once each,
// the refused name is told once however often it is touched, and files changed beside it later
// go up too.
TEST_F(RefusedNameRuns, MadeWhileRunningBesideOtherNewFiles)
{
    startConsoleClient();
    std::map<std::string, std::string> files = newFiles("running", 12);
    e2e::makeDirs(c->path("sub"));
    files["sub/inner.txt"] = "a file in a new folder";
    // The refused name first, the others right after it: one quiet period for all.
    writeFile(c->path("back\\slash.txt"), "a name with a backslash");
    write(files);
    std::string missing;
    ASSERT_TRUE(onService(files, missing)) << missing << report();
    expectOneVersionEach(files);
    expectNothingOnServiceFor({"back"});
    EXPECT_EQ(1, warnings("back\\slash.txt")) << c->logTail();
    EXPECT_EQ(1, notices("back\\slash.txt"));

    // Touched again and again, alone and beside a change of a good file: still told once, and
    // the good file's change goes up.
    for (int i = 0; i < 3; ++i) {
        writeFile(c->path("back\\slash.txt"), "changed " + std::to_string(i));
        writeFile(c->path("running-0.txt"), "changed beside it " + std::to_string(i));
        ASSERT_TRUE(quiet()) << report();
    }
    files["running-0.txt"] = "changed beside it 2";
    ASSERT_TRUE(onService(files, missing)) << missing << report();
    EXPECT_EQ(1, warnings("back\\slash.txt")) << c->logTail();
    EXPECT_EQ(1, notices("back\\slash.txt"));
    expectNoError();
    // The user's file is never touched.
    EXPECT_EQ("changed 2", readFile(c->path("back\\slash.txt")));
}

// (b) Made while the client is stopped, among other files, then started: on its first start (the
// full synchronisation's walk) and on a restart (the local scan) every other file goes up.
TEST_F(RefusedNameRuns, MadeWhileStoppedThenStarted)
{
    c = &addClient("alpha", "alpha");
    std::map<std::string, std::string> all;
    // First start, on an empty account.
    std::map<std::string, std::string> first = newFiles("before-first-start", 12);
    e2e::makeDirs(c->folder);
    writeFile(c->path("first\\start.txt"), "refused at the first start");
    write(first);
    c->start();
    std::string missing;
    ASSERT_TRUE(onService(first, missing)) << missing << report();
    all.insert(first.begin(), first.end());
    EXPECT_EQ(1, warnings("first\\start.txt")) << c->logTail();
    EXPECT_EQ(1, notices("first\\start.txt"));

    // A restart, with more files and another refused name made while it was stopped.
    c->quit();
    std::map<std::string, std::string> restart = newFiles("made-while-stopped", 12);
    writeFile(c->path("while\\stopped.txt"), "refused at a restart");
    write(restart);
    c->start();
    ASSERT_TRUE(onService(restart, missing)) << missing << report();
    all.insert(restart.begin(), restart.end());
    expectOneVersionEach(all);
    expectNothingOnServiceFor({"first", "while"});
    EXPECT_EQ(1, warnings("while\\stopped.txt")) << c->logTail();
    EXPECT_EQ(1, notices("while\\stopped.txt"));
    expectNoError();
    // Removing the refused file is no deletion on the service.
    ASSERT_EQ(0, ::remove(c->path("while\\stopped.txt").c_str()));
    ASSERT_TRUE(quiet()) << report();
    EXPECT_EQ(std::vector<std::string>{}, deletedOnService());
}

// (c) A folder of a refused name with files (and a folder) in it, made while the client runs
// beside a good folder: the folder is told once, nothing in it goes up, the good folder does; a
// file made in it later is not told again. The console's scan lists the folder and its files as
// not synced, with the reason, and the in-sync files as in sync (its walk goes on past them).
TEST_F(RefusedNameRuns, FolderOfARefusedNameWithFilesInIt)
{
    startConsoleClient();
    e2e::makeDirs(c->path("a\\b/deeper"));
    writeFile(c->path("a\\b/one.txt"), "one in a refused folder");
    writeFile(c->path("a\\b/deeper/two.txt"), "two in a refused folder");
    std::map<std::string, std::string> files = newFiles("good/beside", 6);
    e2e::makeDirs(c->path("good"));
    write(files);
    writeFile(c->path("zz-after.txt"), "after the refused folder in name order");
    files["zz-after.txt"] = "after the refused folder in name order";
    std::string missing;
    ASSERT_TRUE(onService(files, missing)) << missing << report();
    expectOneVersionEach(files);
    expectNothingOnServiceFor({"a"});
    EXPECT_EQ(1, warnings("a\\b")) << c->logTail();
    EXPECT_EQ(1, notices("a\\b"));
    for (const char *inside : {"a\\b/one.txt", "a\\b/deeper", "a\\b/deeper/two.txt"})
        EXPECT_EQ(0, notices(inside)) << inside;

    writeFile(c->path("a\\b/later.txt"), "made in the refused folder later");
    ASSERT_TRUE(quiet()) << report();
    expectNothingOnServiceFor({"a"});
    EXPECT_EQ(1, warnings("a\\b")) << c->logTail();
    EXPECT_EQ(1, notices("a\\b"));
    EXPECT_EQ(0, notices("a\\b/later.txt"));
    expectNoError();

    // The scan: every in-sync file is found locally (none is "Remote only"), the refused folder
    // and what is in it are listed as not synced with the reason.
    writeFile(c->path("back\\slash.txt"), "a refused file at the top");
    ASSERT_TRUE(quiet()) << report();
    const std::string scan = ask("scan", 60);
    EXPECT_FALSE(holdsText(scan, "Remote only")) << scan;
    EXPECT_FALSE(holdsText(scan, "Local only")) << scan;
    const std::string why =
        "its name holds \"\\\", which other systems take for a folder separator";
    const std::string in = "it lies in the folder \"a\\b\", whose name holds \"\\\"";
    for (const std::string &line : {"Local file not synced: /back\\slash.txt - " + why + "\n",
                                    "Directory not synced: /a\\b - " + why + "\n",
                                    "Local file not synced: /a\\b/one.txt - " + in,
                                    "Local file not synced: /a\\b/deeper/two.txt - " + in,
                                    "Directory not synced: /a\\b/deeper - " + in})
        EXPECT_TRUE(holdsText(scan, line)) << line << "\n" << scan;
    // Seven files in sync, four refused ones.
    EXPECT_TRUE(std::regex_search(scan, std::regex("Local scan found 11 files in [0-9]+ ms\n$")))
        << scan;
    const std::string verbose = ask("scan -v", 60);
    for (const auto &f : files)
        EXPECT_TRUE(holdsText(verbose, "File in sync: /" + f.first)) << f.first << "\n" << verbose;
    const std::string stats = ask("scan --stats", 60);
    EXPECT_TRUE(holdsText(stats,
                          "File Stats:\nUnknown - 0\nIn Sync - 7\nOut of Sync - 0\nIgnored - 4\n\n"
                          "Directory Stats:\nUnknown - 0\nIn Sync - 2\nOut of Sync - 0\n"
                          "Ignored - 2\n"))
        << stats;
}

// Renames: a synced file renamed to a refused name leaves the sync as a file moved out of the
// folder would (deleted on the service, its versions kept there; the local file untouched); a
// refused name renamed to a good one is a new file that goes up; a refused folder renamed to a
// good name goes up with what is in it.
TEST_F(RefusedNameRuns, RenamesIntoAndOutOfARefusedName)
{
    startConsoleClient();
    writeFile(c->path("keep.txt"), "synced first, renamed to a refused name");
    writeFile(c->path("stays.txt"), "synced and left alone");
    ASSERT_TRUE(converged()) << lastDifference << report();

    ASSERT_EQ(0, ::rename(c->path("keep.txt").c_str(), c->path("ke\\ep.txt").c_str()));
    writeFile(c->path("out\\of.txt"), "refused, then renamed to a good name");
    e2e::makeDirs(c->path("c\\d/e"));
    writeFile(c->path("c\\d/e/f.txt"), "in a refused folder, then renamed");
    ASSERT_TRUE(quiet()) << report();
    EXPECT_EQ(std::vector<std::string>{e2e::remotePath("keep.txt")}, deletedOnService())
        << report();
    EXPECT_EQ("synced first, renamed to a refused name", readFile(c->path("ke\\ep.txt")));
    EXPECT_EQ(1, warnings("ke\\ep.txt")) << c->logTail();
    EXPECT_EQ(1, notices("ke\\ep.txt"));

    ASSERT_EQ(0, ::rename(c->path("out\\of.txt").c_str(), c->path("outof.txt").c_str()));
    ASSERT_EQ(0, ::rename(c->path("c\\d").c_str(), c->path("cd").c_str()));
    std::map<std::string, std::string> files{{"stays.txt", "synced and left alone"},
                                             {"outof.txt", "refused, then renamed to a good name"},
                                             {"cd/e/f.txt", "in a refused folder, then renamed"}};
    std::string missing;
    ASSERT_TRUE(onService(files, missing)) << missing << report();
    expectOneVersionEach(files);
    const e2e::ServiceTree service = serviceTree();
    EXPECT_TRUE(service.count("cd") && service.at("cd").directory);
    EXPECT_TRUE(service.count("cd/e") && service.at("cd/e").directory);
    EXPECT_EQ(std::vector<std::string>{e2e::remotePath("keep.txt")}, deletedOnService())
        << report();
    expectNoError();
}

}  // namespace
