// The Debian package as the project builds it: scripts/package builds it (with lintian, which
// must find no error), dpkg-deb reads it back, and its files install into a scratch root, where the
// installed runner finds its action library and the Nautilus module its extension library.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "setupaid_test_util.h"

namespace {

namespace fs = std::filesystem;

using setupaidtest::quote;

std::string run(const std::string &command, int *status)
{
    return setupaidtest::runCommand(command, status);
}

std::string multiarch()
{
    int status = 0;
    std::string out = run("dpkg-architecture -qDEB_HOST_MULTIARCH", &status);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// One package for the whole suite, made from this build tree (its shared libraries go along
// privately), in a folder removed at the end.
class PackageTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_temp = new setupaidtest::TempDir;
        ASSERT_FALSE(s_temp->path().empty());
        s_dir = s_temp->path();
        const std::string jobs = std::getenv("KIVO_JOBS") ? std::getenv("KIVO_JOBS") : "3";
        s_output = run("KIVO_JOBS=" + jobs + " " + quote(std::string(KIVO_SOURCE_DIR) + "/scripts/package") +
                           " --from-build " + quote(std::string(KIVO_BINARY_DIR)) +
                           " --out " + quote(s_dir + "/out") + " --version 1.2.3",
                       &s_status);
        for (const auto &e : fs::directory_iterator(s_dir + "/out"))
            if (e.path().extension() == ".deb")
                s_deb = e.path().string();
    }
    static void TearDownTestSuite()
    {
        delete s_temp;
        s_temp = nullptr;
    }

    static setupaidtest::TempDir *s_temp;
    static std::string s_dir, s_output, s_deb;
    static int s_status;
};
setupaidtest::TempDir *PackageTest::s_temp = nullptr;
std::string PackageTest::s_dir, PackageTest::s_output, PackageTest::s_deb;
int PackageTest::s_status = -1;

void checkBuiltAndLintianClean(const std::string &s_output, int s_status, const std::string &s_deb)
{
    EXPECT_EQ(0, s_status) << s_output;
    EXPECT_NE(std::string::npos, s_output.find("lintian found no error")) << s_output;
    EXPECT_EQ(std::string::npos, s_output.find("\nE: ")) << s_output;
    ASSERT_FALSE(s_deb.empty());
    EXPECT_EQ("kivosync_1.2.3_", fs::path(s_deb).filename().string().substr(0, 15));
}

void checkControl(const std::string &s_dir, const std::string &s_output, const std::string &s_deb)
{
    ASSERT_FALSE(s_deb.empty()) << s_output;
    int status = 0;
    std::string fields = run("dpkg-deb -f " + quote(s_deb) + " Package Version Depends", &status);
    ASSERT_EQ(0, status) << fields;
    EXPECT_NE(std::string::npos, fields.find("Package: kivosync\n")) << fields;
    EXPECT_NE(std::string::npos, fields.find("Version: 1.2.3\n")) << fields;
    EXPECT_NE(std::string::npos, fields.find("libc6")) << fields;

    const std::string control = s_dir + "/control";
    run("dpkg-deb -e " + quote(s_deb) + " " + quote(control), &status);
    ASSERT_EQ(0, status);
    std::ifstream prerm(control + "/prerm"), postinst(control + "/postinst");
    std::stringstream pre, post;
    pre << prerm.rdbuf();
    post << postinst.rdbuf();
    EXPECT_NE(std::string::npos,
              pre.str().find("CloseRunningInstances ShortAppName=kivosync \\\n"
                             "                ProgramPath=/usr/lib/kivosync/kivosync"))
        << pre.str();
    EXPECT_NE(std::string::npos, post.str().find("SetProperties InstallRegPath=kivosync"))
        << post.str();
    // The per-user clean-up is never run from these scripts of root's.
    EXPECT_EQ(std::string::npos, pre.str().find("\"$RUNNER\" Uninstall")) << pre.str();
    EXPECT_EQ(std::string::npos, post.str().find("Uninstall")) << post.str();
    struct stat st;
    ASSERT_EQ(0, ::stat((control + "/prerm").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777);
}

void checkInstall(const std::string &s_dir, const std::string &s_output, const std::string &s_deb)
{
    ASSERT_FALSE(s_deb.empty()) << s_output;
    const std::string root = s_dir + "/root";
    int status = 0;
    std::string out = run("dpkg -x " + quote(s_deb) + " " + quote(root), &status);
    ASSERT_EQ(0, status) << out;

    const std::string lib = "/usr/lib/" + multiarch();
    struct Expected
    {
        std::string path;
        unsigned mode;
    } expected[] = {
        {"/usr/lib/kivosync/liblangpack.so", 0644},
        {"/usr/lib/kivosync/libsetupaid.so", 0644},
        {"/usr/lib/kivosync/kivosync-setupaid", 0755},
        {lib + "/libkivosyncshell.so", 0644},
        {lib + "/nautilus/extensions-4/libkivosync-nautilus.so", 0644},
        {"/usr/share/applications/kivosync.desktop", 0644},
        {"/usr/share/kivosync/kivosync-autostart.desktop", 0644},
        {"/usr/share/icons/hicolor/48x48/apps/kivosync.png", 0644},
        {"/usr/share/icons/hicolor/16x16/emblems/emblem-kivosync-uptodate.png", 0644},
        {"/usr/share/doc/kivosync/copyright", 0644},
        {"/usr/share/doc/kivosync/changelog.gz", 0644},
    };
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.path);
        struct stat st;
        ASSERT_EQ(0, ::stat((root + e.path).c_str(), &st));
        EXPECT_EQ(e.mode, st.st_mode & 0777);
    }
    // The program, where the build has one, behind a link in /usr/bin.
    if (fs::exists(root + "/usr/lib/kivosync/kivosync")) {
        EXPECT_EQ("../lib/kivosync/kivosync", fs::read_symlink(root + "/usr/bin/kivosync").string());
    }

    std::ifstream desktop(root + "/usr/share/applications/kivosync.desktop");
    std::stringstream entry;
    entry << desktop.rdbuf();
    EXPECT_NE(std::string::npos, entry.str().find("MimeType=x-scheme-handler/kivosync;"));
    EXPECT_NE(std::string::npos, entry.str().find("Exec=kivosync %u"));
    out = run("desktop-file-validate " + quote(root + "/usr/share/applications/kivosync.desktop"),
              &status);
    EXPECT_EQ(0, status) << out;

    // The installed runner loads its action library from beside itself.
    const std::string registry = s_dir + "/machine";
    out = run("env -u KIVOSYNC_SETUPAID_LIBRARY KIVOSYNC_REGISTRY_MACHINE=" + quote(registry) +
                  " KIVOSYNC_REGISTRY_USER=" + quote(s_dir + "/user") +
                  " KIVOSYNC_PROXY=http://proxy.example:3128 " +
                  quote(root + "/usr/lib/kivosync/kivosync-setupaid") + " SetProperties",
              &status);
    EXPECT_EQ(0, status) << out;
    std::ifstream values(registry + "/SOFTWARE/kivosync/config/.values");
    std::stringstream stored;
    stored << values.rdbuf();
    EXPECT_NE(std::string::npos, stored.str().find("http://proxy.example:3128")) << stored.str();
    out = run(quote(root + "/usr/lib/kivosync/kivosync-setupaid") +
                  " CloseRunningInstances ShortAppName=kivosync ProgramPath=" +
                  quote(root + "/usr/lib/kivosync/kivosync"),
              &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("No running instances found")) << out;

    // Every shared object and program the package installs resolves all its libraries on this
    // system, the project's own from the package, never from the tree it was made from.
    std::string elves = quote(root + lib + "/libkivosyncshell.so") + " " +
                        quote(root + lib + "/nautilus/extensions-4/libkivosync-nautilus.so") + " " +
                        quote(root + "/usr/lib/kivosync/libsetupaid.so") + " " +
                        quote(root + "/usr/lib/kivosync/kivosync-setupaid");
    if (fs::exists(root + "/usr/lib/kivosync/kivosync"))
        elves += " " + quote(root + "/usr/lib/kivosync/kivosync");
    out = run("ldd " + elves, &status);
    EXPECT_EQ(std::string::npos, out.find("not found")) << out;
    EXPECT_EQ(std::string::npos, out.find(KIVO_BINARY_DIR)) << out;
}

// One test: the three parts share one package build (several programs building into one tree at
// once would collide).
TEST_F(PackageTest, BuildsPassesLintianAndInstalls)
{
    {
        SCOPED_TRACE("build and lintian");
        checkBuiltAndLintianClean(s_output, s_status, s_deb);
    }
    {
        SCOPED_TRACE("control data and maintainer scripts");
        checkControl(s_dir, s_output, s_deb);
    }
    {
        SCOPED_TRACE("installed into a scratch root");
        checkInstall(s_dir, s_output, s_deb);
    }
}

}  // namespace
