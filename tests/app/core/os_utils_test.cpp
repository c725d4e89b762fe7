// Operating-system helpers: names with their registry source and fall-backs, paths, the
// autostart entry, and opening addresses and folders with an argument vector (never a shell).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <boost/filesystem.hpp>

#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "app_test_util.h"
#include "ostrel/string.h"

namespace {

std::string u8(const std::u16string &s)
{
    return Ostrel::toUtf8(s);
}

// A file that cannot be opened reads as empty, so the searches for expected text in it fail and do
// not pass by accident.
std::string readWhole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(OSUtilsNames, CodeNameFromPath)
{
    // The row with "/opt/kivo.d/kivosync" fixes an order of steps: the dot is looked for in the
    // whole path, which leaves "/opt/kivo", and only then is the last component taken, giving
    // "kivo". Taking the file name first would give "kivosync".
    struct Case
    {
        const char *path;
        const char *name;
    } cases[] = {{"/usr/bin/kivosync", "kivosync"},
                 {"/opt/kivo/kivosync.bin", "kivosync"},
                 {"/opt/kivo.d/kivosync", "kivo"},
                 {"/x/test_app.core", "test_app"},
                 {"kivosync", "kivosync"}};
    for (const Case &c : cases)
        EXPECT_EQ(c.name, u8(OSUtils::codeNameFromPath(c.path))) << c.path;
}

TEST(OSUtilsNames, FallBacksAndMachineValues)
{
    apptest::IsolatedStore store;
    EXPECT_EQ("Kivo Sync", u8(OSUtils::getAppName()));
    EXPECT_EQ("kivosync", u8(OSUtils::getShortAppName()));
    EXPECT_EQ("Kivo", u8(OSUtils::getCompanyName()));
    EXPECT_EQ("SOFTWARE\\kivosync", u8(OSUtils::getAppRegistryPath()));
    EXPECT_EQ("SOFTWARE\\kivosync\\config", u8(OSUtils::getConfigRegistryPath()));

    // Another program name: no fall-backs for the two names, the company name stays.
    OSUtils::setCodeName(u"othersync");
    EXPECT_EQ("", u8(OSUtils::getAppName()));
    EXPECT_EQ("", u8(OSUtils::getShortAppName()));
    EXPECT_EQ("Kivo", u8(OSUtils::getCompanyName()));
    EXPECT_EQ("SOFTWARE\\othersync", u8(OSUtils::getAppRegistryPath()));

    // Values of the machine key win, and are kept once read.
    std::string key = store.machineRoot() + "/SOFTWARE/othersync";
    // A registry key is a folder under the machine root and its values sit in a ".values" file
    // inside, so the folder has to exist before the file can be written.
    boost::filesystem::create_directories(key);
    std::ofstream(key + "/.values") << "KIVOREG 1\n\"AppName\" REG_SZ \"Other Sync\"\n"
                                    << "\"CompanyName\" REG_SZ \"Other Co\"\n";
    // Names already read are remembered, so the caches are emptied to make the new values count.
    OSUtils::resetNameCaches();
    EXPECT_EQ("Other Sync", u8(OSUtils::getAppName()));
    EXPECT_EQ("Other Co", u8(OSUtils::getCompanyName()));
    EXPECT_EQ("Other Sync", u8(OSUtils::readMachineAppValue(u"AppName")));
    boost::filesystem::remove(key + "/.values");
    // The file is gone by now, so this answer can only come from the remembered value.
    EXPECT_EQ("Other Sync", u8(OSUtils::getAppName()));
    // The code name is shared by the whole process, and other tests expect paths built from
    // "kivosync".
    OSUtils::setCodeName(u"kivosync");
}

TEST(OSUtilsPaths, DataDirectoryAndVersion)
{
    apptest::IsolatedStore store;
    apptest::TempDir home;
    // The old value is copied because a later setenv may invalidate the pointer getenv returned.
    // Empty stands for "not set", and the variable is then removed again at the end.
    std::string old = ::getenv("XDG_DATA_HOME") ? ::getenv("XDG_DATA_HOME") : "";
    ::setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
    std::string dir = OSUtils::getDataDirectory();
    EXPECT_EQ(home.path() + "/data/kivosync/", dir);
    struct stat st;
    // Asking for the directory also creates it: nothing in the test made "data/kivosync" under the
    // fresh home.
    ASSERT_EQ(0, ::stat(dir.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    if (old.empty())
        ::unsetenv("XDG_DATA_HOME");
    else
        ::setenv("XDG_DATA_HOME", old.c_str(), 1);
    std::string version = u8(OSUtils::getVersionText());
    EXPECT_FALSE(version.empty());
    if (!OSUtils::getProductVersionFromResource().isSet()) {
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        // Without a product version the text begins directly with the build part.
        EXPECT_EQ(0u, version.rfind("(built ", 0)) << version;
    }
    EXPECT_FALSE(OSUtils::isWow64());
}

TEST(OSUtilsShortcuts, AutostartEntry)
{
    apptest::IsolatedStore store;
    apptest::TempDir home;
    std::string old = ::getenv("XDG_CONFIG_HOME") ? ::getenv("XDG_CONFIG_HOME") : "";
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    apptest::LogRecorder log("zosync:util", Ostrel::INFO);
    std::string path = OSUtils::getStartupShortcutPath();
    EXPECT_EQ(home.path() + "/autostart/kivosync.desktop", path);
    EXPECT_FALSE(OSUtils::hasStartupShortcut());
    // Removing an entry that is not there returns false and is logged at INFO, so the recorder
    // above has to listen from that level.
    EXPECT_FALSE(OSUtils::removeStartupShortcut());
    EXPECT_EQ(1, log.count(Ostrel::INFO, "Shortcut not found - " + path));
    ASSERT_TRUE(OSUtils::createShortcut());
    EXPECT_TRUE(OSUtils::hasStartupShortcut());
    std::string entry = readWhole(path);
    // The slash after TryExec= requires an absolute program path, so the entry does not depend on
    // the search path of the session.
    EXPECT_NE(std::string::npos, entry.find("[Desktop Entry]\nType=Application\nTryExec=/"));
    EXPECT_NE(std::string::npos, entry.find("\nExec=\""));
    EXPECT_NE(std::string::npos, entry.find("Name=Kivo Sync\n"));
    // A second call keeps the entry.
    EXPECT_TRUE(OSUtils::createShortcut());
    EXPECT_TRUE(OSUtils::removeStartupShortcut());
    EXPECT_EQ(1, log.count(Ostrel::INFO, "Removed shortcut " + path));
    EXPECT_FALSE(OSUtils::hasStartupShortcut());
    // A target with characters the Exec line must escape.
    ASSERT_TRUE(OSUtils::createShellLink(home.path() + "/odd.desktop", "/opt/a \"b\" $c%"));
    // Two layers of escaping meet here. Quoting puts a backslash before each quote and dollar
    // sign, then the string type doubles that backslash, so the file holds two before each. The
    // percent sign is doubled because a single one starts a field code.
    EXPECT_NE(std::string::npos,
              readWhole(home.path() + "/odd.desktop").find("Exec=\"/opt/a \\\\\"b\\\\\" \\\\$c%%\"\n"));
    // TryExec names the program as it is, with only the string type's escapes (a backslash
    // doubled).
    EXPECT_NE(std::string::npos,
              readWhole(home.path() + "/odd.desktop").find("\nTryExec=/opt/a \"b\" $c%\n"));
    ASSERT_TRUE(OSUtils::createShellLink(home.path() + "/slash.desktop", "/opt/a\\b"));
    EXPECT_NE(std::string::npos,
              readWhole(home.path() + "/slash.desktop").find("\nTryExec=/opt/a\\\\b\n"));
    // A folder target is a link to its address.
    ASSERT_TRUE(OSUtils::createShellLink(home.path() + "/folder.desktop", home.path()));
    EXPECT_NE(std::string::npos, readWhole(home.path() + "/folder.desktop").find("Type=Link\nURL=file://"));
    if (old.empty())
        ::unsetenv("XDG_CONFIG_HOME");
    else
        ::setenv("XDG_CONFIG_HOME", old.c_str(), 1);
}

// Replaces the launcher with one that records each argument vector, so nothing is really started
// and the tests can compare the exact arguments.
class Opening : public ::testing::Test
{
protected:
    void SetUp() override
    {
        OSUtils::setLauncher([this](const std::vector<std::string> &argv) {
            runs.push_back(argv);
            return answer;
        });
    }
    // The recording launcher holds a pointer to this fixture, so it must be taken out before the
    // fixture is destroyed.
    void TearDown() override { OSUtils::setLauncher(OSUtils::Launcher()); }
    std::vector<std::vector<std::string>> runs;
    // What the launcher reports back; false imitates a program that could not be started.
    bool answer = true;
};

TEST_F(Opening, WebAddressesOnly)
{
    // An address passes with the scheme http or https in any letter case, two slashes and
    // something after them. Blanks and line breaks are refused anywhere, and a leading dash is
    // refused because xdg-open could take it for an option.
    struct Case
    {
        const char *url;
        bool opened;
    } cases[] = {
        {"https://kivo.example/account?x=1&y=2", true},
        {"http://kivo.example/", true},
        {"HTTPS://kivo.example/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"kivosync:code", false},
        {"https://", false},
        {"https:/kivo.example", false},
        {"https://kivo.example/a b", false},
        {"https://kivo.example/\n--help", false},
        {"-https://kivo.example", false},
        {"", false},
    };
    for (const Case &c : cases) {
        runs.clear();
        EXPECT_EQ(c.opened, OSUtils::openUrl(c.url)) << c.url;
        if (c.opened) {
            ASSERT_EQ(1u, runs.size());
            // The address must arrive unchanged as a single argument, its "&" included, which
            // works because no shell reads it.
            EXPECT_EQ((std::vector<std::string>{"xdg-open", c.url}), runs[0]);
        } else {
            EXPECT_TRUE(runs.empty()) << c.url;
        }
    }
}

TEST_F(Opening, FoldersAndFilesInTheFileManager)
{
    // Encoding works on UTF-8 bytes, so the accented letter becomes %C3%A9, while slashes stay.
    // The comma is encoded too, since dbus-send splits array arguments at commas.
    EXPECT_EQ("file:///home/ann/My%20Files/%C3%A9%2C%25.txt",
              OSUtils::fileUrl("/home/ann/My Files/\xc3\xa9,%.txt"));
    EXPECT_TRUE(OSUtils::openFolder("/home/ann/Kivo Sync"));
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ((std::vector<std::string>{"xdg-open", "file:///home/ann/Kivo%20Sync"}), runs[0]);
    EXPECT_FALSE(OSUtils::openFolder("relative/path"));
    EXPECT_FALSE(OSUtils::openFolder(""));

    runs.clear();
    EXPECT_TRUE(OSUtils::showFileInFolder("/home/ann/Kivo Sync/a,b.txt"));
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ("dbus-send", runs[0][0]);
    EXPECT_EQ("org.freedesktop.FileManager1.ShowItems", runs[0][6]);
    EXPECT_EQ("array:string:file:///home/ann/Kivo%20Sync/a%2Cb.txt", runs[0][7]);
    // Without a file manager on the bus: its folder is opened instead.
    runs.clear();
    answer = false;
    // Both launches fail here: first the bus call, then opening the folder. The result is false
    // because the fall-back failed as well.
    EXPECT_FALSE(OSUtils::showFileInFolder("/home/ann/Kivo Sync/a.txt"));
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ((std::vector<std::string>{"xdg-open", "file:///home/ann/Kivo%20Sync"}), runs[1]);
    apptest::LogRecorder log("zosync:util", Ostrel::WARN);
    EXPECT_FALSE(OSUtils::showFileInFolder(""));
    EXPECT_TRUE(log.contains("OSUtils::showFileInFolder failed with error: The filepath's empty"));
}

TEST(Launching, ProgramsRunDetachedWithoutAShell)
{
    apptest::TempDir dir;
    // A shell would split this name at the semicolon and run the commands in it, creating a file
    // called "injected". Passed as one argument, it is merely an odd file name.
    std::string marker = dir.path() + "/ran; touch injected $(touch injected)";
    // Success means the program was started, not that it has finished, so the loop below waits up
    // to 200 times 10 ms, about two seconds, for the file.
    EXPECT_TRUE(OSUtils::launchDetached({"touch", marker}));
    // The argument is one file name, however it looks.
    for (int i = 0; i < 200 && !boost::filesystem::exists(marker); ++i)
        ::usleep(10000);
    EXPECT_TRUE(boost::filesystem::exists(marker));
    // A relative name would land in the working directory of the test, so that place is checked as
    // well as the temporary folder.
    EXPECT_FALSE(boost::filesystem::exists("injected"));
    EXPECT_FALSE(boost::filesystem::exists(dir.path() + "/injected"));
    // A program that cannot be executed is reported to the caller even though it would run
    // detached, and an empty argument vector is refused too.
    EXPECT_FALSE(OSUtils::launchDetached({"/nonexistent/program"}));
    EXPECT_FALSE(OSUtils::launchDetached({}));
}

}  // namespace
