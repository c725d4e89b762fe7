// Deletions that must never happen: a folder deleted elsewhere never takes a local file that was
// never synced with it, a missing sync folder never deletes anything on the service, and two names
// that differ only in letter case never delete each other.
#include <cstdio>
#include <filesystem>

#include "e2e/e2e_util.h"

namespace {

using e2e::readFile;
using e2e::writeFile;

class Safety : public e2e::Suite
{
protected:
    // Waits (bounded) until the client's engine reached one of the lines given, from `from` on.
    bool reached(e2e::Client &c, const std::set<std::string> &lines, size_t from, int timeoutMs)
    {
        return c.waitLine([&](const std::string &l) { return lines.count(l) > 0; }, timeoutMs,
                          from);
    }
};

// Alpha deletes a folder while beta, stopped, puts a new file in it: beta's file is kept (and
// goes up), the files both had are gone.
TEST_F(Safety, RemoteFolderDeletionKeepsNeverSyncedFile)
{
    startPair();
    e2e::makeDirs(a->path("projects/old"));
    writeFile(a->path("projects/a.txt"), "synced a");
    writeFile(a->path("projects/old/b.txt"), "synced b");
    ASSERT_TRUE(converged());
    b->quit();
    std::filesystem::remove_all(a->path("projects"));
    ASSERT_TRUE(converged());
    writeFile(b->path("projects/new-here.txt"), "never synced: must stay");
    writeFile(b->path("projects/old/new-too.txt"), "never synced either");
    b->start();
    ASSERT_TRUE(converged());
    for (e2e::Client *c : {a, b}) {
        EXPECT_EQ(readFile(c->path("projects/new-here.txt")), "never synced: must stay") << c->name;
        EXPECT_EQ(readFile(c->path("projects/old/new-too.txt")), "never synced either") << c->name;
        EXPECT_FALSE(std::filesystem::exists(c->path("projects/a.txt"))) << c->name;
        EXPECT_FALSE(std::filesystem::exists(c->path("projects/old/b.txt"))) << c->name;
    }
}

// The same while both run: the folder deleted on alpha at the moment beta adds a file to it.
TEST_F(Safety, RemoteFolderDeletionWhileAFileIsAdded)
{
    startPair();
    e2e::makeDirs(a->path("box"));
    writeFile(a->path("box/synced.txt"), "in the box");
    ASSERT_TRUE(converged());
    std::filesystem::remove_all(a->path("box"));
    writeFile(b->path("box/fresh.txt"), "added at the same moment");
    ASSERT_TRUE(converged());
    EXPECT_EQ(readFile(b->path("box/fresh.txt")), "added at the same moment");
    EXPECT_EQ(readFile(a->path("box/fresh.txt")), "added at the same moment");
}

// Alpha's sync folder goes missing while it is stopped (moved away), and then comes back
// empty: the service deletes nothing and beta keeps every file. A missing folder stays so even
// when the user answers the empty-folder question with "delete" (it may be an unmounted disk); an
// emptied one is answered "restore".
TEST_F(Safety, MissingOrEmptiedRootDeletesNothingOnTheService)
{
    startPair();
    e2e::makeDirs(a->path("d"));
    writeFile(a->path("one.txt"), "one");
    writeFile(a->path("d/two.txt"), "two");
    ASSERT_TRUE(converged());
    const e2e::Tree before = e2e::readTree(b->folder);

    for (const bool missing : {true, false}) {
        SCOPED_TRACE(missing ? "missing folder" : "emptied folder");
        a->quit();
        std::filesystem::rename(a->folder, a->base + "/moved-away");
        if (!missing)
            e2e::makeDirs(a->folder);
        e2e::ClientOptions ask;
        ask.emptyChoice = "ask";
        const size_t from = a->lineCount();
        a->start(ask);
        // The engine asks, settles, gives up, or refuses a folder that is gone: all are answers.
        ASSERT_TRUE(reached(*a,
                            {"EMPTYFOLDER", "N APP_STATE 4 -", "N APP_STATE 5 -",
                             "REFUSED Missing Sync Folder"},
                            from, 60000))
            << report();
        if (a->waitLine([](const std::string &l) { return l == "EMPTYFOLDER"; }, 0, from)) {
            const size_t asked = a->lineCount();
            // A folder that is gone stays untouched even when the user says "delete"; an
            // emptied one is the user's own to empty the service with, so here it is restored.
            a->send(missing ? "choose delete" : "choose restore");
            reached(*a, {"EMPTYFOLDER", "N APP_STATE 4 -", "N APP_STATE 5 -"}, asked, 60000);
        }
        ASSERT_TRUE(quietOf({b})) << report();
        EXPECT_EQ(deletedOnService(), std::vector<std::string>()) << report();
        EXPECT_EQ(e2e::diffTrees(before, e2e::readTree(b->folder), "before", b->name), "");

        a->quit();
        std::filesystem::remove_all(a->folder);
        std::filesystem::rename(a->base + "/moved-away", a->folder);
        a->start();
        ASSERT_TRUE(converged());
        EXPECT_EQ(deletedOnService(), std::vector<std::string>());
    }
}

// Foo.txt on alpha and foo.txt on beta at the same moment, then both names on one client: no
// client deletes either name, and the service deletes neither.
TEST_F(Safety, CaseClashDeletesNeither)
{
    startPair();
    writeFile(a->path("Foo.txt"), "upper case, alpha");
    writeFile(b->path("foo.txt"), "lower case, beta");
    ASSERT_TRUE(quiet()) << report();
    writeFile(a->path("Bar.txt"), "Bar on alpha");
    writeFile(a->path("bar.txt"), "bar on alpha");
    ASSERT_TRUE(quiet()) << report();

    // Each content stays with the client that wrote it (at its name, or at worst set aside as a
    // conflicted copy), and the service deleted nothing.
    for (const auto &held : std::vector<std::pair<e2e::Client *, std::string>>{
             {a, "upper case, alpha"}, {b, "lower case, beta"}, {a, "Bar on alpha"},
             {a, "bar on alpha"}}) {
        bool found = false;
        for (const auto &e : e2e::readTree(held.first->folder))
            found = found || e.second == "F" + held.second;
        EXPECT_TRUE(found) << held.first->name << " lost \"" << held.second << "\"\n" << report();
    }
    EXPECT_EQ(readFile(a->path("Bar.txt")), "Bar on alpha");
    EXPECT_EQ(readFile(a->path("bar.txt")), "bar on alpha");
    EXPECT_EQ(deletedOnService(), std::vector<std::string>()) << report();
    // Every file a client holds is on the service under its own name.
    e2e::ServiceTree service = serviceTree();
    for (e2e::Client *c : {a, b})
        for (const auto &e : e2e::readTree(c->folder))
            EXPECT_TRUE(service.count(e.first)) << c->name << ": " << e.first;
}

}  // namespace
