// Emblems that follow the sync, driven by the whole program: `kivosync` runs signed in to the
// stand-in, and this process plays Nautilus with the real Nautilus module loaded (the program is
// built under the name of a host the extension serves). A file shown as pending is asked about
// again once the program has uploaded it, without a reload, and then shows as up to date; the
// program, not a handler of the test, sends the refresh. No emblem outlives the program, whether
// it stops or is killed: the file shown is asked about again and finds no badge.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "peers/scoped_env.h"
#include "tests/shell/nautilus_module_driver.h"
#include "whole_program_util.h"

namespace {

using e2e::eventually;
using e2e::readFile;
using kivotest::Program;

class EmblemsProgram : public wholeprogram::WholeProgram, protected shelltest::ModuleDriver
{
protected:
    void SetUp() override
    {
        WholeProgram::SetUp();
        // This process reads the program's runtime folder and settings, as a file manager of the
        // same user does.
        runtimeEnv.reset(new kivotest::ScopedEnv("XDG_RUNTIME_DIR", runtime.path()));
        registry.reset(new kivotest::ScopedEnv("KIVOSYNC_REGISTRY_USER", base + "/reg-user"));
        OSUtils::setCodeName(u"kivosync");
        Preferences app;
        ASSERT_TRUE(app.open());
        ASSERT_TRUE(app.setDword(u"ShellStatusBadges", 1));
        ASSERT_TRUE(app.setString(u"Folder", Ostrel::toUtf16(folder)));
        // A local edit waits this long before it is sent, so that a look sees it pending.
        for (std::string &e : env)
            if (e.compare(0, 19, "ZOSYNC_QUIESCETIME=") == 0)
                e = "ZOSYNC_QUIESCETIME=2000";
    }
    std::unique_ptr<kivotest::ScopedEnv> runtimeEnv, registry;
};

TEST_F(EmblemsProgram, EmblemFollowsTheUploadWithoutAReload)
{
    ASSERT_NO_FATAL_FAILURE(loadModule());
    std::unique_ptr<Program> program = startSignedIn();
    ASSERT_GT(program->pid(), 0);
    ASSERT_TRUE(running(90000)) << diagnostics();

    const std::string path = folder + "/report.txt";
    e2e::writeFile(path, "first words");
    ASSERT_TRUE(eventually([&] { return serviceTree().count("report.txt") != 0; }, 60000))
        << diagnostics();
    TestFile *f = file(path);
    EXPECT_TRUE(pumpUntil([&] { return look(f) == "kivosync-uptodate"; }, 30000)) << diagnostics();

    // Edited: pending. The module looks again only when the program tells it the file changed,
    // as Nautilus does; after the program has uploaded the edit, such a look shows it up to date.
    e2e::writeFile(path, "second words, a little longer");
    EXPECT_EQ("kivosync-pending", look(f));
    int looked = f->invalidations;
    std::string shown = "kivosync-pending";
    EXPECT_TRUE(pumpUntil(
        [&] {
            if (f->invalidations > looked) {
                looked = f->invalidations;
                shown = look(f);
            }
            return shown == "kivosync-uptodate";
        },
        60000))
        << shown << "\n"
        << diagnostics();
    // Both versions went up.
    EXPECT_EQ(2, logCount("finished put(/sync/1/report.txt)")) << diagnostics();

    // The program stops: the emblem goes with it.
    const int before = f->invalidations;
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(0, program->wait(60000)) << diagnostics();
    EXPECT_TRUE(pumpUntil([&] { return f->invalidations > before; }, 10000));
    EXPECT_EQ("", look(f));
    g_object_unref(f);
}

TEST_F(EmblemsProgram, EmblemGoesWithAKilledProgram)
{
    ASSERT_NO_FATAL_FAILURE(loadModule());
    std::unique_ptr<Program> program = startSignedIn();
    ASSERT_GT(program->pid(), 0);
    ASSERT_TRUE(running(90000)) << diagnostics();
    const std::string path = folder + "/kept.txt";
    e2e::writeFile(path, "some words");
    ASSERT_TRUE(eventually([&] { return serviceTree().count("kept.txt") != 0; }, 60000))
        << diagnostics();
    TestFile *f = file(path);
    EXPECT_TRUE(pumpUntil([&] { return look(f) == "kivosync-uptodate"; }, 30000)) << diagnostics();
    // The upload's own refresh, when it comes after the first look, comes and goes first.
    pumpUntil([&] { return f->invalidations > 0; }, 3000);
    EXPECT_EQ("kivosync-uptodate", look(f));

    // Killed, its status pipe's files stay behind; nobody serves them.
    const int shown = f->invalidations;
    const gint64 killed = g_get_monotonic_time();
    ::kill(program->pid(), SIGKILL);
    EXPECT_EQ(128 + SIGKILL, program->wait(60000));
    EXPECT_TRUE(pumpUntil([&] { return f->invalidations > shown; }, 10000));
    EXPECT_GE(f->invalidatedAt, killed);
    EXPECT_EQ("", look(f));
    g_object_unref(f);
}

}  // namespace
