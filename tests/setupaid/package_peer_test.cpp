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
        // lintian leaves a scratch file of its own in the temporary folder: this one goes at the end.
        fs::create_directories(s_dir + "/tmp");
        s_output = run("TMPDIR=" + quote(s_dir + "/tmp") + " KIVO_JOBS=" + jobs + " " +
                           quote(std::string(KIVO_SOURCE_DIR) + "/scripts/package") +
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
    // Every warning is mended or overridden with its reason (packaging/debian/lintian-overrides).
    EXPECT_EQ(std::string::npos, s_output.find("\nW: ")) << s_output;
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
    // Only Nautilus loads the Nautilus module, and Nautilus brings its extension library itself:
    // a machine without Nautilus is not given it (nor the toolkit it pulls in).
    EXPECT_EQ(std::string::npos, fields.find("libnautilus-extension")) << fields;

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
    std::ifstream postrm(control + "/postrm");
    std::stringstream postRemoval;
    postRemoval << postrm.rdbuf();
    // Purge removes the machine's settings the installation stored.
    EXPECT_NE(std::string::npos, postRemoval.str().find("    purge)\n        rm -rf /etc/kivosync\n"))
        << postRemoval.str();
    // The per-user clean-up is never run from these scripts of root's, and no message asks a
    // user to run a program the removal deletes.
    for (const std::string &script : {pre.str(), post.str(), postRemoval.str()}) {
        EXPECT_EQ(std::string::npos, script.find("Uninstall")) << script;
        std::istringstream lines(script);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("echo ") != std::string::npos) {
                EXPECT_EQ(std::string::npos, line.find("/usr/lib/kivosync")) << line;
            }
        }
    }
    for (const char *name : {"prerm", "postinst", "postrm"}) {
        SCOPED_TRACE(name);
        struct stat st;
        ASSERT_EQ(0, ::stat((control + "/" + name).c_str(), &st));
        EXPECT_EQ(0755u, st.st_mode & 0777);
    }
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
        {"/usr/share/man/man1/kivosync.1.gz", 0644},
        {"/usr/share/lintian/overrides/kivosync", 0644},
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
    std::ifstream autostart(root + "/usr/share/kivosync/kivosync-autostart.desktop");
    std::stringstream started;
    started << autostart.rdbuf();
    EXPECT_NE(std::string::npos, started.str().find("TryExec=/usr/bin/kivosync\n")) << started.str();

    // The manual page reads without a warning from man, and names every switch of the program.
    out = run("zcat " + quote(root + "/usr/share/man/man1/kivosync.1.gz") + " > " +
                  quote(s_dir + "/kivosync.1") + " && (LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l " +
                  quote(s_dir + "/kivosync.1") + " 2>&1 >/dev/null)",
              &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ("", out);
    out = run("LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l " + quote(s_dir + "/kivosync.1") +
                  " 2>/dev/null | col -b",
              &status);
    for (const char *name : {"/username", "/password", "/folder", "/customkeytext",
                             "/customkeyfile", "/selfrestart", "/webauthcode", "FILES",
                             "ENVIRONMENT", "/etc/kivosync", "kivosync.log"})
        EXPECT_NE(std::string::npos, out.find(name)) << name << "\n" << out;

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

    // Every binary of the package has read-only relocations resolved at start (relro, bindnow),
    // or the package names it with what it lacks (a package of a development tree; a release
    // stops instead).
    out = run("cd " + quote(root) +
                  " && find usr -type f | sort | while read -r f; do"
                  " file -b \"$f\" | grep -q '^ELF' || continue; r=;"
                  " readelf -lW \"$f\" | grep -q GNU_RELRO || r=\"$r relro\";"
                  " readelf -dW \"$f\" | grep -Eq '\\(FLAGS\\).*BIND_NOW|\\(FLAGS_1\\).*NOW' ||"
                  " r=\"$r bindnow\"; echo \"/$f:$r\"; done",
              &status);
    ASSERT_EQ(0, status) << out;
    std::istringstream checked(out);
    int binaries = 0, lacking = 0;
    for (std::string line; std::getline(checked, line); ++binaries) {
        const std::string::size_type colon = line.find(':');
        const std::string path = line.substr(0, colon), lacks = line.substr(colon + 1);
        if (lacks.empty()) {
            EXPECT_EQ(std::string::npos, s_output.find("package:   " + path + ":")) << s_output;
            continue;
        }
        ++lacking;
        EXPECT_NE(std::string::npos, s_output.find("package:   " + path + ":" + lacks)) << line
                                                                                      << s_output;
    }
    EXPECT_GE(binaries, 5) << out;
    EXPECT_EQ(lacking > 0, s_output.find("lack hardening (not a release)") != std::string::npos)
        << s_output;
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
