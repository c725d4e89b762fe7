// Every library that another program loads, loaded into a fresh process that holds none of the
// project's libraries (a small C host, started anew for each): the overlay library, the Nautilus
// module and the installer actions, each with everything it pulls in, load and answer through
// their entry points. A library that needs room in the static thread-local block cannot load once
// such a process has started; a test process that already holds the project's libraries would
// not see it. The module installed by the shell component's install rules (into a prefix, or a
// staging root) goes to Nautilus's extension folder under the prefix and finds the library the
// same installation put in place; the test's installations leave the build folder's manifest,
// the record of the user's own installation, as it was.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "app/core/badge_engine_util.h"
#include "peers/command.h"
#include "peers/scoped_env.h"
#include "peers/shell.h"
#include "shell/Guids.h"
#include "shell_host_util.h"

namespace {

using namespace shelltest;

std::string realPath(const std::string &path)
{
    return boost::filesystem::canonical(path).string();
}

// What a command printed, without its last line end.
std::string output(const std::string &command)
{
    std::string out = kivotest::runCommand(command, std::string(), 60).out;
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(FreshHost, EachLoadedLibraryLoadsAndAnswers)
{
    badgetest::TempRuntime temp("kivo-freshhost-%%%%-%%%%");
    kivotest::ScopedEnv registry("KIVOSYNC_REGISTRY_USER", (temp.dir / "reg").string());
    kivotest::ScopedEnv state("XDG_STATE_HOME", (temp.dir / "state").string());
    const std::string folder = (temp.dir / "Sync").string();
    boost::filesystem::create_directories(folder);
    setDword(u"ShellStatusBadges", 1);
    setString(u"Folder", folder);

    const struct
    {
        std::string kind;
        std::string library;
        std::string arguments;
        std::vector<std::string> lines;  // what the host prints, in order
    } cases[] = {
        {"shell",
         KIVO_SHELL_LIBRARY,
         kivotest::shellQuote(guidText(kBuiltInOverlayClsids[0])) + " " +
             kivotest::shellQuote(folder + "/a.txt"),
         {"loaded", "DllGetClassObject 0", "CreateInstance 0", "IsMemberOf 1", "GetPriority 0 99",
          "DllCanUnloadNow 0"}},
        {"nautilus",
         KIVO_NAUTILUS_MODULE,
         "",
         {"loaded", "overlay library " + realPath(KIVO_SHELL_LIBRARY), "types 1, info provider 1",
          "provider made 1", "shut down"}},
        {"setupaid", KIVO_SETUPAID_LIBRARY, "", {"loaded", "actions 3"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        const kivotest::CommandResult r =
            kivotest::runCommand(kivotest::shellQuote(KIVO_FRESH_HOST) + " " + c.kind + " " +
                                     kivotest::shellQuote(c.library) + " " + c.arguments,
                                 std::string(), 60);
        std::string expected;
        for (const std::string &line : c.lines)
            expected += line + "\n";
        EXPECT_EQ(expected, r.out);
        EXPECT_EQ(0, r.status);
    }
}

// Loading is not proof enough: the loader lends a library a little of the room it keeps for
// thread-locals of the initial-exec model, so one with a few of them still loads, until the room
// is gone. None of the libraries a host loads, nor any of the project's libraries that come in
// with them, may ask for that room (the framework's thread-locals do, so it must never be one of
// them).
TEST(FreshHost, NoLoadedLibraryAsksForStaticThreadLocalRoom)
{
    for (const std::string library :
         {KIVO_SHELL_LIBRARY, KIVO_NAUTILUS_MODULE, KIVO_SETUPAID_LIBRARY}) {
        SCOPED_TRACE(library);
        const kivotest::CommandResult needed =
            kivotest::runCommand("ldd " + kivotest::shellQuote(library), std::string(), 60);
        ASSERT_EQ(0, needed.status) << needed.out;
        // The library itself, and what the loader finds for it in this build (ldd's lines read
        // "name => path (address)").
        std::vector<std::string> checked{library};
        const std::string build = KIVO_BINARY_DIR "/";
        std::istringstream lines(needed.out);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t arrow = line.find(" => ");
            if (arrow == std::string::npos)
                continue;
            const std::string path = line.substr(arrow + 4, line.rfind(" (") - arrow - 4);
            if (path.compare(0, build.size(), build) == 0)
                checked.push_back(path);
        }
        for (const std::string &path : checked) {
            const kivotest::CommandResult dynamic =
                kivotest::runCommand("readelf -d " + kivotest::shellQuote(path), std::string(), 60);
            ASSERT_EQ(0, dynamic.status) << path;
            EXPECT_EQ(std::string::npos, dynamic.out.find("STATIC_TLS")) << path;
        }
    }
}

}  // namespace

namespace {

// The install scripts of the build tree's folders that hold rules of the component "shell". The
// build folder's own script is not one of them: it also writes the installation's manifest into
// the build folder, which belongs to the user's own installation (made as root by sudo, or
// listing what the user installed in /usr), never to a test's.
std::vector<std::string> shellInstallScripts()
{
    const std::string rule = "if(CMAKE_INSTALL_COMPONENT STREQUAL \"shell\"";
    std::vector<std::string> scripts;
    for (boost::filesystem::recursive_directory_iterator it(KIVO_BUILD_DIR), end; it != end; ++it) {
        if (it->path().filename() != "cmake_install.cmake")
            continue;
        std::ifstream in(it->path().string());
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (text.find(rule) == std::string::npos)
            continue;
        EXPECT_NE(it->path().parent_path(), boost::filesystem::path(KIVO_BUILD_DIR))
            << "the build folder's own install script holds rules of the shell component";
        scripts.push_back(it->path().string());
    }
    return scripts;
}

// What a file holds, and whether it is there at all.
std::pair<bool, std::string> fileState(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {boost::filesystem::exists(path),
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
}

TEST(FreshHost, InstalledModuleFindsTheInstalledLibrary)
{
    // The user's installation record in the build folder, as it was before the test.
    const std::string manifest = KIVO_BUILD_DIR "/install_manifest_shell.txt";
    const std::pair<bool, std::string> manifestBefore = fileState(manifest);
    const std::vector<std::string> scripts = shellInstallScripts();
    ASSERT_FALSE(scripts.empty());

    badgetest::TempRuntime temp("kivo-install-%%%%-%%%%");
    kivotest::ScopedEnv registry("KIVOSYNC_REGISTRY_USER", (temp.dir / "reg").string());
    kivotest::ScopedEnv state("XDG_STATE_HOME", (temp.dir / "state").string());
    setDword(u"ShellStatusBadges", 1);
    setString(u"Folder", (temp.dir / "Sync").string());
    // Nautilus's folder, under whatever prefix the installation has in place of pkg-config's.
    const std::string extensionDir =
        output("pkg-config --variable=extensiondir libnautilus-extension-4");
    const std::string pkgPrefix = output("pkg-config --variable=prefix libnautilus-extension-4");
    ASSERT_EQ(pkgPrefix + "/", extensionDir.substr(0, pkgPrefix.size() + 1));
    const std::string belowPrefix = extensionDir.substr(pkgPrefix.size());

    const std::string root = (temp.dir / "root").string();
    const struct
    {
        std::string kind;
        std::string environment;  // before the command
        std::string options;  // after it
        std::string prefix;  // where the installation's prefix lands
    } cases[] = {
        {"prefix", "", " -DCMAKE_INSTALL_PREFIX=" + kivotest::shellQuote(root), root},
        {"staging root", "DESTDIR=" + kivotest::shellQuote(root) + " ", "",
         root + KIVO_INSTALL_PREFIX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        boost::filesystem::remove_all(root);
        // A theme the installation adds emblems to: its icon cache must know them afterwards,
        // or GTK, which trusts a cache not older than the theme's folder, never finds them.
        const boost::filesystem::path theme =
            boost::filesystem::path(c.prefix) / "share/icons/hicolor";
        boost::filesystem::create_directories(theme);
        {
            std::ofstream index((theme / "index.theme").string());
            index << "[Icon Theme]\nName=Hicolor\nDirectories=16x16/emblems\n\n"
                     "[16x16/emblems]\nSize=16\nContext=Emblems\nType=Threshold\n";
        }
        // What cmake --install --component shell runs, folder by folder.
        kivotest::CommandResult install;
        for (const std::string &script : scripts) {
            install =
                kivotest::runCommand(c.environment + kivotest::shellQuote(KIVO_CMAKE_COMMAND) +
                                         " -DCMAKE_INSTALL_COMPONENT=shell" + c.options + " -P " +
                                         kivotest::shellQuote(script) + " 2>&1",
                                     std::string(), 120);
            ASSERT_EQ(0, install.status) << script << ": " << install.out;
        }
        const std::string module = c.prefix + belowPrefix + "/libkivosync-nautilus.so";
        const std::string library = c.prefix + "/" KIVO_INSTALL_LIBDIR "/libkivosyncshell.so";
        ASSERT_TRUE(boost::filesystem::exists(module)) << install.out;
        ASSERT_TRUE(boost::filesystem::exists(library)) << install.out;
        const boost::filesystem::path cache = theme / "icon-theme.cache";
        if (c.kind == "prefix") {
            std::ifstream in(cache.string(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            EXPECT_NE(std::string::npos, bytes.find("emblem-kivosync-uptodate")) << install.out;
        } else {
            // A staged installation leaves the cache to the package's trigger.
            EXPECT_FALSE(boost::filesystem::exists(cache)) << install.out;
        }

        const kivotest::CommandResult r = kivotest::runCommand(
            kivotest::shellQuote(KIVO_FRESH_HOST) + " nautilus " + kivotest::shellQuote(module),
            std::string(), 60);
        EXPECT_EQ("loaded\noverlay library " + realPath(library) +
                      "\ntypes 1, info provider 1\nprovider made 1\nshut down\n",
                  r.out);
        EXPECT_EQ(0, r.status);
    }
    EXPECT_EQ(manifestBefore, fileState(manifest)) << "the build folder's manifest was changed";
}

// Every folder and file below root, relative to it.
std::vector<std::string> treeBelow(const boost::filesystem::path &root)
{
    std::vector<std::string> found;
    for (boost::filesystem::recursive_directory_iterator it(root), end; it != end; ++it)
        found.push_back(boost::filesystem::relative(it->path(), root).string());
    std::sort(found.begin(), found.end());
    return found;
}

// The installation as "cmake --install <build> --component shell" runs it, twice over (the
// second finds the folders the first made), then the removal: what both made goes, folders and
// all, and what was there before stays. The test's manifest is its own, as the top install
// script would write it: the build folder's belongs to the user's own installation.
TEST(FreshHost, RemovalTakesWhatEveryInstallationMade)
{
    const std::string buildManifest = KIVO_BUILD_DIR "/install_manifest_shell.txt";
    const std::pair<bool, std::string> manifestBefore = fileState(buildManifest);
    const std::vector<std::string> scripts = shellInstallScripts();
    ASSERT_FALSE(scripts.empty());

    badgetest::TempRuntime temp("kivo-reinstall-%%%%-%%%%");
    const boost::filesystem::path root = temp.dir / "root";
    const std::string manifest = (temp.dir / "install_manifest_shell.txt").string();
    // Folders of the prefix that were there before: a theme with its index, and one emblems
    // folder of it.
    const boost::filesystem::path theme = root / "share/icons/hicolor";
    boost::filesystem::create_directories(theme / "16x16/emblems");
    std::ofstream((theme / "index.theme").string())
        << "[Icon Theme]\nName=Hicolor\nDirectories=16x16/emblems\n\n"
           "[16x16/emblems]\nSize=16\nContext=Emblems\nType=Threshold\n";
    const std::vector<std::string> before = treeBelow(root);

    // The top install script's work: the folders' scripts, then the manifest.
    const std::string driver = (temp.dir / "install_shell.cmake").string();
    {
        std::ofstream out(driver);
        for (const std::string &script : scripts)
            out << "include(\"" << script << "\")\n";
        out << "string(REPLACE \";\" \"\\n\" content \"${CMAKE_INSTALL_MANIFEST_FILES}\")\n"
            << "file(WRITE \"" << manifest << "\" \"${content}\")\n";
    }
    const std::string options = " -DCMAKE_INSTALL_COMPONENT=shell -DCMAKE_INSTALL_PREFIX=" +
                                kivotest::shellQuote(root.string()) +
                                " -DKIVO_SHELL_MANIFEST=" + kivotest::shellQuote(manifest);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("installation " + std::to_string(round));
        const kivotest::CommandResult install =
            kivotest::runCommand(kivotest::shellQuote(KIVO_CMAKE_COMMAND) + options + " -P " +
                                     kivotest::shellQuote(driver) + " 2>&1",
                                 std::string(), 120);
        ASSERT_EQ(0, install.status) << install.out;
        ASSERT_TRUE(boost::filesystem::exists(root / KIVO_INSTALL_LIBDIR / "libkivosyncshell.so"))
            << install.out;
    }
    const kivotest::CommandResult removal = kivotest::runCommand(
        kivotest::shellQuote(KIVO_CMAKE_COMMAND) +
            " -DKIVO_SHELL_MANIFEST=" + kivotest::shellQuote(manifest) + " -P " +
            kivotest::shellQuote(KIVO_BUILD_DIR "/remove_shell.cmake") + " 2>&1",
        std::string(), 120);
    ASSERT_EQ(0, removal.status) << removal.out;

    // The icon cache the installation made stays for the theme (made again without emblems).
    std::vector<std::string> left = treeBelow(root);
    left.erase(std::remove(left.begin(), left.end(), "share/icons/hicolor/icon-theme.cache"),
               left.end());
    EXPECT_EQ(before, left) << removal.out;
    EXPECT_FALSE(boost::filesystem::exists(manifest));
    EXPECT_EQ(manifestBefore, fileState(buildManifest))
        << "the build folder's manifest was changed";
}

}  // namespace
