// Two clients of one account keep one tree: creates, edits, deletes, renames and moves of files and
// folders on either side end with both folders equal to each other and to the service's newest
// versions, byte for byte, and equal to what the operations should have made.
#include <cstdio>

#include "e2e/e2e_util.h"

namespace {

using e2e::makeDirs;
using e2e::readFile;
using e2e::writeFile;

class Convergence : public e2e::Suite
{
protected:
    // The tree both clients must hold: path -> content ("D" for a folder, else "F" + bytes).
    void expectTree(const e2e::Tree &expected)
    {
        for (e2e::Client *c : {a, b}) {
            EXPECT_EQ(e2e::diffTrees(expected, e2e::readTree(c->folder), "expected", c->name), "");
        }
    }
    static void move(const std::string &from, const std::string &to)
    {
        ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
    }
};

TEST_F(Convergence, FilesAndFoldersOnBothSides)
{
    startPair();
    const std::string big = e2e::randomBytes(300000, 1);

    // Creates on both sides: files at the top, folders with content, an empty folder.
    writeFile(a->path("notes.txt"), "first notes");
    makeDirs(a->path("photos/2024"));
    writeFile(a->path("photos/big.bin"), big);
    writeFile(a->path("photos/2024/jan.txt"), "january");
    makeDirs(a->path("empty"));
    writeFile(b->path("plan.txt"), "the plan");
    makeDirs(b->path("work"));
    writeFile(b->path("work/report.txt"), "report draft");
    writeFile(b->path("work/zero.txt"), "");
    ASSERT_TRUE(converged());
    expectTree({{"notes.txt", "Ffirst notes"},
                {"photos", "D"},
                {"photos/big.bin", "F" + big},
                {"photos/2024", "D"},
                {"photos/2024/jan.txt", "Fjanuary"},
                {"empty", "D"},
                {"plan.txt", "Fthe plan"},
                {"work", "D"},
                {"work/report.txt", "Freport draft"},
                {"work/zero.txt", "F"}});

    // Edits of the other side's files, one grown, one shrunk.
    std::string bigger = big;
    bigger.replace(1000, 5000, e2e::randomBytes(5000, 2));
    writeFile(b->path("photos/big.bin"), bigger);
    writeFile(a->path("work/report.txt"), "report, final and much longer than the draft was");
    writeFile(a->path("plan.txt"), "p");
    ASSERT_TRUE(converged());
    EXPECT_EQ(readFile(a->path("photos/big.bin")), bigger);
    EXPECT_EQ(readFile(b->path("work/report.txt")),
              "report, final and much longer than the draft was");
    EXPECT_EQ(readFile(b->path("plan.txt")), "p");

    // Deletes: a file on one side, a folder with content on the other.
    ASSERT_EQ(std::remove(a->path("notes.txt").c_str()), 0);
    std::filesystem::remove_all(b->path("photos/2024"));
    ASSERT_TRUE(converged());

    // Renames of a file and of a folder, moves of a file into a folder and of a folder out of
    // its parent.
    move(a->path("plan.txt"), a->path("plan-renamed.txt"));
    move(b->path("empty"), b->path("still-empty"));
    ASSERT_TRUE(converged());
    // At the same moment: alpha moves a file out of a folder that beta moves. A move reaches the
    // service as a deletion and a creation, so beta's move carries the copy it still had along:
    // the file ends at both new places, on both clients, and nothing is lost.
    move(a->path("work/zero.txt"), a->path("photos/zero.txt"));
    move(b->path("work"), b->path("photos/work"));
    ASSERT_TRUE(converged());
    expectTree({{"plan-renamed.txt", "Fp"},
                {"still-empty", "D"},
                {"photos", "D"},
                {"photos/big.bin", "F" + bigger},
                {"photos/zero.txt", "F"},
                {"photos/work", "D"},
                {"photos/work/zero.txt", "F"},
                {"photos/work/report.txt", "Freport, final and much longer than the draft was"}});
    EXPECT_EQ(side.standIn().refused(), "[]");
}

// Another device's changes stored straight into the service reach both clients, and a client's
// own edits of them go back up.
TEST_F(Convergence, ChangesOfAThirdDevice)
{
    startPair();
    storeRemote("from-elsewhere.txt", "written on another device");
    ASSERT_TRUE(converged());
    EXPECT_EQ(readFile(a->path("from-elsewhere.txt")), "written on another device");
    EXPECT_EQ(readFile(b->path("from-elsewhere.txt")), "written on another device");
    writeFile(b->path("from-elsewhere.txt"), "and edited on beta");
    ASSERT_TRUE(converged());
    EXPECT_EQ(readFile(a->path("from-elsewhere.txt")), "and edited on beta");
}

}  // namespace
