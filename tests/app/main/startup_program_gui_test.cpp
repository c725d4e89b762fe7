// The real program's start-up roads that end it, or that only log: the single-instance lock that
// cannot be made (its own exit status, the path and the error told) beside a second start while
// one runs; a missing resource library; a bad "/customkeyfile"; an upgrade from an old version;
// settings that cannot be written. Each run is `kivosync` as a process of its own on the test's
// display, with its folders and registry below the test's base folder; every wait is bounded.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/preferences.h"
#include "app/main/ZoSyncApp.h"
#include "peers/scoped_env.h"
#include "whole_program_util.h"

namespace {

using e2e::eventually;
using e2e::readFile;
using kivotest::Program;

class StartupProgram : public wholeprogram::WholeProgram
{
protected:
    // Replaces (or adds) a variable of the program's environment.
    void setEnv(const std::string &name, const std::string &value)
    {
        for (std::string &e : env) {
            if (e.compare(0, name.size() + 1, name + "=") == 0) {
                e = name + "=" + value;
                return;
            }
        }
        env.push_back(name + "=" + value);
    }
    // The per-user settings of the program, through this process's registry store pointed at
    // the program's folders for the moment.
    template <typename F>
    void withUserKey(F f)
    {
        kivotest::ScopedEnv user("KIVOSYNC_REGISTRY_USER", base + "/reg-user");
        kivotest::ScopedEnv protect("KIVOSYNC_PROTECT_DIR", base + "/protect");
        Preferences app;
        ASSERT_TRUE(app.open());
        f(app);
    }
    std::string productKeyFolder() const { return base + "/reg-user/SOFTWARE/kivosync"; }
    static bool has(const std::string &text, const std::string &part)
    {
        return text.find(part) != std::string::npos;
    }
};

TEST_F(StartupProgram, ALockThatCannotBeMadeIsToldAndEndsWithItsOwnStatus)
{
    // The runtime folder named is a file: nothing can be made below it.
    e2e::writeFile(base + "/run-file", "not a folder");
    const std::vector<std::string> normal = env;
    setEnv("XDG_RUNTIME_DIR", base + "/run-file");
    std::unique_ptr<Program> program = start();
    EXPECT_EQ(kExitInstanceLockFailed, program->wait(60000)) << diagnostics();
    const std::string why =
        base + "/run-file/kivosync: " + "The system cannot find the path specified. (error 3)";
    EXPECT_TRUE(has(readFile(output), "kivosync: cannot make the single-instance lock " + why))
        << diagnostics();
    EXPECT_TRUE(has(readFile(log), "ERROR") &&
                has(readFile(log), "Cannot make the single-instance lock " + why))
        << diagnostics();
    EXPECT_FALSE(has(readFile(log), "An instance of the app is already running"));

    // The other road: one runs (the wizard of a first start open), a second start ends with
    // the toolkit's status and says so, and the first goes on.
    env = normal;
    std::unique_ptr<Program> first = start();
    ASSERT_TRUE(logHas("Starting app", 60000)) << diagnostics();
    ASSERT_TRUE(logHas("Command server listening", 60000)) << diagnostics();
    std::unique_ptr<Program> second = start();
    EXPECT_EQ(255, second->wait(60000)) << diagnostics();
    EXPECT_TRUE(logHas("An instance of the app is already running, quitting", 10000));
    EXPECT_EQ(1, logCount("Cannot make the single-instance lock"));
    ::kill(first->pid(), SIGTERM);
    EXPECT_EQ(0, first->wait(60000)) << diagnostics();
}

TEST_F(StartupProgram, AMissingResourceLibraryIsShownAndEndsTheStart)
{
    // The program alone in a folder of its own: its resource library is not beside it.
    e2e::makeDirs(base + "/alone");
    const std::string copy = base + "/alone/kivosync";
    {
        std::ifstream in(KIVOSYNC_PROGRAM, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(0, ::chmod(copy.c_str(), 0755));
    std::unique_ptr<Program> program(new Program({copy}, env, std::string(), output));
    ASSERT_GT(program->pid(), 0);
    // The message box, captioned with the program's file name, is the only word of it.
    std::vector<std::string> boxes;
    ASSERT_TRUE(eventually(
        [&] {
            boxes = lines("xdotool search --onlyvisible --name '^kivosync$' 2>/dev/null");
            return !boxes.empty();
        },
        60000))
        << diagnostics();
    screenshot("program-no-resources");
    EXPECT_EQ(-1, program->wait(200));  // it waits for the user
    // OK (a key that comes before the box holds the keyboard is sent again).
    int status = -1;
    for (int attempt = 0; attempt < 10 && status == -1; ++attempt) {
        // (No window manager on the test's display: the box is given the keyboard directly.)
        traytest::run({"xdotool", "windowfocus", "--sync", boxes[0]});
        traytest::run({"xdotool", "key", "Return"});
        status = program->wait(3000);
    }
    EXPECT_EQ(255, status) << diagnostics();
    // Nothing else started: no log file was made.
    EXPECT_NE(0, ::access(log.c_str(), F_OK));
}

TEST_F(StartupProgram, ABadCustomKeyFileEndsTheStartAndStoresNoKey)
{
    e2e::makeDirs(base + "/keys/a-folder");
    e2e::writeFile(base + "/keys/empty", "");
    const std::vector<std::string> files = {base + "/keys/missing", base + "/keys/a-folder",
                                            base + "/keys/empty"};
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        std::unique_ptr<Program> program = start({"/customkeyfile", file});
        EXPECT_EQ(255, program->wait(60000)) << diagnostics();
        EXPECT_EQ(1, logCount("Failed to process /customkeyfile argument. The file is invalid: " +
                              file + "\r\n"))
            << diagnostics();
        withUserKey([](Preferences &app) { EXPECT_FALSE(app.hasValue(u"PrivateKey")); });
    }
    // None of them got as far as the main client.
    EXPECT_EQ(0, logCount("registering listeners"));
    // Any text is a personal key: it is stored and the start goes on.
    e2e::writeFile(base + "/keys/text", "a personal key of my own\n");
    std::unique_ptr<Program> program = start({"/customkeyfile", base + "/keys/text"});
    ASSERT_TRUE(logHas("Command server listening", 60000)) << diagnostics();
    withUserKey([](Preferences &app) { EXPECT_TRUE(app.hasValue(u"PrivateKey")); });
    EXPECT_EQ(3, logCount("Failed to process /customkeyfile argument"));
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(0, program->wait(60000)) << diagnostics();
}

TEST_F(StartupProgram, AnUpgradeFromAnOldVersionSaysOnlyWhatItDoes)
{
    withUserKey([&](Preferences &app) {
        EXPECT_TRUE(app.setString(u"Version", u"0.14.2.0"));
        EXPECT_TRUE(app.setString(u"Folder", Ostrel::toUtf16(folder)));
    });
    std::unique_ptr<Program> program = start();
    ASSERT_TRUE(logHas("Upgrade from 0.14.2.0 - updating Kivo Sync Folder Icon", 60000))
        << diagnostics();
    // What the old version had as a Send To link is the file manager's side-panel entry here,
    // which the folder icon's step makes.
    ASSERT_TRUE(eventually(
        [&] { return has(readFile(base + "/config/gtk-3.0/bookmarks"), "Kivo%20Sync Kivo Sync"); },
        30000))
        << readFile(base + "/config/gtk-3.0/bookmarks") << diagnostics();
    ASSERT_TRUE(logHas("Command server listening", 60000)) << diagnostics();
    EXPECT_EQ(0, logCount("SendTo")) << diagnostics();
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(0, program->wait(60000)) << diagnostics();
}

TEST_F(StartupProgram, SettingsThatCannotBeWrittenAreLoggedWithTheirCode)
{
    // Configured without an account: the start writes Configured (twice) and pid. A folder in
    // the place of the key's writer lock makes every write fail, while reads still work.
    withUserKey([](Preferences &app) { EXPECT_TRUE(app.setDword(u"Configured", 1)); });
    ::unlink((productKeyFolder() + "/.lock").c_str());
    e2e::makeDirs(productKeyFolder() + "/.lock");
    std::unique_ptr<Program> program = start();
    ASSERT_TRUE(logHas("Command server listening", 60000)) << diagnostics();
    // 267: the folder where the lock file should be.
    EXPECT_EQ(1, logCount("Failed to persist pid to registry key - 267\r\n")) << diagnostics();
    EXPECT_LE(2, logCount("Failed to persist Configured to registry key - 267\r\n"))
        << diagnostics();
    EXPECT_EQ(0, logCount("to registry key - 1\r\n")) << diagnostics();
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(0, program->wait(60000)) << diagnostics();
}

}  // namespace
