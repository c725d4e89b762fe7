// Both clients change the same file: two edits end as one version at the path and the other as a
// conflicted copy, on both clients, nothing lost; an edit against a delete keeps the edit.
#include <cstdio>
#include <set>

#include "e2e/e2e_util.h"

namespace {

using e2e::readFile;
using e2e::writeFile;

class Conflicts : public e2e::Suite
{
protected:
    // After two edits of name: the file and exactly one conflicted copy of it, together holding
    // both contents, the same on both clients (the convergence check saw to that).
    void expectFileAndConflictedCopy(const std::string &name, const std::string &stem,
                                     const std::string &first, const std::string &second)
    {
        e2e::Tree t = e2e::readTree(a->folder);
        std::vector<std::string> copies;
        for (const auto &e : t)
            if (e2e::isConflictedCopy(e.first) && e.first.compare(0, stem.size(), stem) == 0)
                copies.push_back(e.first);
        ASSERT_EQ(copies.size(), 1u) << e2e::diffTrees(t, {}, a->name, "nothing") << name
                                     << " holds \"" << t[name].substr(1) << "\"\n"
                                     << report();
        ASSERT_TRUE(t.count(name));
        std::multiset<std::string> both{t[name], t[copies[0]]};
        EXPECT_EQ(both, (std::multiset<std::string>{"F" + first, "F" + second}));
        // The copy is named after the machine whose edit it holds.
        const std::string copied = t[copies[0]].substr(1);
        const std::string host = copied == first ? a->hostName : b->hostName;
        EXPECT_NE(copies[0].find(host + "'s conflicted copy"), std::string::npos) << copies[0];
    }
};

// Beta is stopped while alpha and beta both edit the file: beta's start meets the service's
// newer version against its own edit.
TEST_F(Conflicts, EditsWhileOneClientIsStopped)
{
    startPair();
    writeFile(a->path("shared.txt"), "the original");
    ASSERT_TRUE(converged());
    b->quit();
    writeFile(a->path("shared.txt"), "alpha's edit");
    ASSERT_TRUE(converged());
    writeFile(b->path("shared.txt"), "beta's edit, made while it was stopped");
    b->start();
    ASSERT_TRUE(converged());
    expectFileAndConflictedCopy("shared.txt", "shared (", "alpha's edit",
                                "beta's edit, made while it was stopped");
}

// Both edit the same file at the same moment while running.
TEST_F(Conflicts, SimultaneousEdits)
{
    startPair();
    writeFile(a->path("doc.txt"), "version zero");
    ASSERT_TRUE(converged());
    writeFile(a->path("doc.txt"), "alpha wrote this at the same time");
    writeFile(b->path("doc.txt"), "beta wrote that at the same time");
    ASSERT_TRUE(converged());
    expectFileAndConflictedCopy("doc.txt", "doc (", "alpha wrote this at the same time",
                                "beta wrote that at the same time");
}

// Alpha deletes the file while beta, stopped, edits it: beta's edit survives on both.
TEST_F(Conflicts, EditAgainstDeleteKeepsTheEdit)
{
    startPair();
    writeFile(a->path("keep-me.txt"), "first content");
    e2e::makeDirs(a->path("dir"));
    writeFile(a->path("dir/inner.txt"), "inner first");
    ASSERT_TRUE(converged());
    b->quit();
    ASSERT_EQ(std::remove(a->path("keep-me.txt").c_str()), 0);
    ASSERT_EQ(std::remove(a->path("dir/inner.txt").c_str()), 0);
    ASSERT_TRUE(converged());
    writeFile(b->path("keep-me.txt"), "beta's edit must survive");
    writeFile(b->path("dir/inner.txt"), "inner edit must survive");
    b->start();
    ASSERT_TRUE(converged());
    EXPECT_EQ(readFile(a->path("keep-me.txt")), "beta's edit must survive");
    EXPECT_EQ(readFile(a->path("dir/inner.txt")), "inner edit must survive");
}

// The same while both run: the delete and the edit at the same moment.
TEST_F(Conflicts, SimultaneousEditAndDelete)
{
    startPair();
    writeFile(a->path("contested.txt"), "before");
    ASSERT_TRUE(converged());
    ASSERT_EQ(std::remove(a->path("contested.txt").c_str()), 0);
    writeFile(b->path("contested.txt"), "the edit that must win");
    ASSERT_TRUE(converged());
    EXPECT_EQ(readFile(a->path("contested.txt")), "the edit that must win");
}

}  // namespace
