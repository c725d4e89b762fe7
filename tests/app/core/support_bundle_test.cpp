// The support bundle against real folders: which entries it holds, that no planted secret gets in
// (read back with python3's zipfile and the sqlite3 CLI), its mode, the cut of a hanging command,
// and the menu command's questions through a recording user interface.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <algorithm>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "app/core/resource_library.h"
#include "app/core/support_bundle.h"
#include "app_test_util.h"
#include "ostrel/string.h"

namespace {

using apptest::LogRecorder;
using apptest::TempDir;

// ASSERT_TRUE leaves only this helper, so after a failed write the caller still runs on with the
// failure recorded. An existing file is cut to nothing first, which lets a test overwrite a
// planted one.
void writeBundleFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

// Runs a command of the test's own (argument vector through the shell's quoting is not needed:
// every argument here is a fixed text or a temporary path without quotes).
std::string run(const std::string &command, int *status = nullptr)
{
    std::string output;
    // popen captures standard output alone; what the command prints as an error goes to the test's
    // own stderr unless the command itself redirects it.
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    // pclose gives the wait status, not the bare exit code: an exit of 1 arrives here as 256.
    // Callers may therefore compare it with 0 and nothing else.
    int rc = ::pclose(pipe);
    if (status)
        *status = rc;
    return output;
}

// Single quotes stop the shell from expanding anything inside, but a path that itself holds a
// single quote would end the quoting early, so such a path must not be passed.
std::string quote(const std::string &path)
{
    return "'" + path + "'";
}

// The snapshot tables as the engine makes them, with a resume address and a key fingerprint that
// must not leave the machine, and two rows that must.
const char kStateSql[] =
    "CREATE TABLE directories (id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER, path "
    "STRING, key STRING, deleted INTEGER, stime INTEGER);"
    "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path STRING, key STRING, "
    "directory_id INTEGER, size INTEGER NOT NULL, mtime INTEGER NOT NULL, stime INTEGER, "
    "originator STRING,objectid BLOB,signature BLOB,sha1 BLOB,patchcount INTEGER,format INTEGER);"
    "CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value);"
    "CREATE TABLE resume_put ( timestamp INTEGER NOT NULL, filename TEXT PRIMARY KEY NOT NULL, "
    "sis_hash BLOB NOT NULL, resume_token BLOB NOT NULL);"
    "CREATE TABLE resume_get ( manifest_path TEXT PRIMARY KEY NOT NULL, stime INTEGER NOT NULL, "
    "local_path TEXT NOT NULL, key_fingerprint BLOB, download_complete INTEGER);"
    "PRAGMA journal_mode=WAL;"
    "INSERT INTO meta VALUES ('schema', 14);"
    "INSERT INTO files (path, key, size, mtime) VALUES ('/home/u/Kivo/report.txt', "
    "'report.txt', 10, 1);"
    "INSERT INTO resume_put VALUES (1, '/home/u/Kivo/big.iso', X'01', "
    "'https://storage.example/upload/77?sig=SECRET-SIGNED-ADDRESS');"
    "INSERT INTO resume_get VALUES ('/cache/m1', 1, '/home/u/Kivo/b.bin', "
    "CAST('SECRET-FINGERPRINT' AS BLOB), 0);";

// One machine's folders with every kind of file the bundle meets, the secrets among them.
class SupportBundleTest : public ::testing::Test
{
protected:
    // A fatal failure in here makes gtest skip the test body, so the tests may rely on the whole
    // set of folders and databases being there.
    void SetUp() override
    {
        // data and logs end in a slash, so names are appended to them directly; dest has none, and
        // the tests add the slash themselves.
        data = dir.path() + "/data/";
        logs = dir.path() + "/state/";
        dest = dir.path() + "/out";
        ASSERT_EQ(0, ::mkdir(data.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir(logs.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir(dest.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir((data + "protect").c_str(), 0700));
        ASSERT_EQ(0, ::mkdir((logs + "old").c_str(), 0700));

        writeBundleFile(logs + "kivosync.log", "2026-12-16 INFO zosync:main Starting app\n");
        writeBundleFile(logs + "kivosync-1.log", "2026-12-16 INFO zosync:main older lines\n");
        // A leading dot does not keep a log out: this one is in the expected list of the entries
        // test, while notes.txt and the log in the subfolder are not.
        writeBundleFile(logs + ".hidden.log", "hidden log\n");
        writeBundleFile(logs + "shell.log", "shell extension\n");
        writeBundleFile(logs + "old/nested.log", "in a subfolder: not taken\n");
        writeBundleFile(logs + "notes.txt", "not a log\n");
        // The only dump, and it lies in the data folder rather than the log folder, so a bundle
        // that holds it has searched both.
        writeBundleFile(data + "kivosync_20261216_080000.dmp", "back trace\n");
        // The secrets of the data folder.
        writeBundleFile(data + "config.dat", "SECRET-CONFIG-STORE");
        // The planted secrets share the word SECRET in capitals, which is what the leak test
        // searches for. A new one must contain it too, or that search cannot see it.
        writeBundleFile(data + "protect/user.key", "SECRET-PROTECTION-KEY-32-BYTES!!");
        writeBundleFile(data + "protect/key.log", "SECRET-IN-A-SUBFOLDER");
        // A link named like a log, pointing at a secret, and a pipe that would block a reader.
        ASSERT_EQ(0, ::symlink((data + "config.dat").c_str(), (logs + "planted.log").c_str()));
        // Opening a pipe for reading blocks until a writer comes, and none ever does here. A build
        // that opened entries by name alone would hang the test instead of failing it.
        ASSERT_EQ(0, ::mkfifo((logs + "pipe.log").c_str(), 0600));
        writeBundleFile(dir.path() + "/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");

        int status = 0;
        // The SQL sits between the shell's double quotes, so it may use single quotes freely but
        // must not contain a double quote, a dollar sign or a backtick.
        run("sqlite3 " + quote(data + "state.dat") + " \"" + kStateSql + "\" 2>&1", &status);
        ASSERT_EQ(0, status);
        run("sqlite3 " + quote(data + "metrics.dat") +
                " \"CREATE TABLE file_metrics (id INTEGER PRIMARY KEY, filename STRING);"
                "INSERT INTO file_metrics (filename) VALUES ('/home/u/Kivo/report.txt');\"",
            &status);
        ASSERT_EQ(0, status);

        // gtest makes a new fixture object for each test, so a test may change these options
        // before it calls build without affecting another.
        options.destinationFolder = dest;
        options.dataFolder = data;
        options.logFolder = logs;
        options.shortAppName = "kivosync";
        options.osReleasePath = dir.path() + "/os-release";
        // This is 28800 seconds after the 1797379200 that the name test shows as midnight of
        // 2026-12-16 in UTC, so 08:00 UTC. The tests get the expected name from bundleFileName as
        // well, so the machine's time zone does not matter.
        options.time = 1797408000;  // a fixed time: a fixed name
    }

    // The entry names, in archive order, as python3's zipfile reads them (it checks each CRC too).
    std::vector<std::string> listEntries(const std::string &zip)
    {
        int status = 0;
        // The plain line breaks in this text are real ones that end python's statements. The
        // doubled backslash reaches python as the two characters \n, because the shell keeps a
        // backslash before an n inside double quotes. testzip returns None when no entry is
        // damaged; otherwise the assert ends python with a nonzero status.
        std::string out = run("python3 -c \"import sys,zipfile\n"
                              "z=zipfile.ZipFile(sys.argv[1])\n"
                              "assert z.testzip() is None\n"
                              "print('\\n'.join(z.namelist()))\" " +
                                  quote(zip),
                              &status);
        EXPECT_EQ(0, status) << out;
        std::vector<std::string> names;
        std::istringstream in(out);
        std::string line;
        // print ends with a line break even for an archive without entries, so the blank line must
        // be skipped or it would count as a name.
        while (std::getline(in, line))
            if (!line.empty())
                names.push_back(line);
        return names;
    }

    std::string extract(const std::string &zip)
    {
        // The folder is removed before unpacking, so files of an earlier call cannot be taken for
        // entries of this archive. The && carries a failure of either step into the status.
        std::string to = dir.path() + "/unpacked";
        int status = 0;
        run("rm -rf " + quote(to) + " && python3 -c \"import sys,zipfile\n"
            "zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])\" " +
                quote(zip) + " " + quote(to),
            &status);
        EXPECT_EQ(0, status);
        return to;
    }

    TempDir dir;
    std::string data, logs, dest;
    SupportBundle::Options options;
};

// The vector comes in by value, so only the copy is sorted and the caller can still check the
// archive order afterwards.
std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// Cuts the list of names into three runs: databases, then logs and dumps, then system output. The
// basic case has no databases, so its first run is empty and the logs start at entry 0.
TEST_F(SupportBundleTest, BasicAndExtendedHoldExactlyTheirEntries)
{
    // Written in byte order to match sorted(): '-' comes before '.', and '.' before '_', hence
    // kivosync-1.log, kivosync.log, kivosync_2026.... The order of the logs in the archive is not
    // fixed by this test.
    const std::vector<std::string> logsAndDumps = {".hidden.log", "kivosync-1.log", "kivosync.log",
                                                   "kivosync_20261216_080000.dmp", "shell.log"};
    struct Case
    {
        bool extended;
        std::vector<std::string> databases;
    } cases[] = {{false, {}}, {true, {"state.dat", "metrics.dat"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extended ? "extended" : "basic");
        options.extended = c.extended;
        SupportBundle::Result result = SupportBundle::build(options);
        ASSERT_TRUE(result.written) << result.error;
        EXPECT_EQ(dest + "/" + SupportBundle::bundleFileName("kivosync", options.time), result.path);

        std::vector<std::string> names = listEntries(result.path);
        // The result reports the entries in the same order in which they lie in the archive, not
        // merely the same set.
        EXPECT_EQ(result.entries, names);
        // The databases first, then the logs and dumps, then what the system says.
        ASSERT_GE(names.size(), c.databases.size() + logsAndDumps.size());
        EXPECT_EQ(c.databases, std::vector<std::string>(names.begin(),
                                                        names.begin() + c.databases.size()));
        std::vector<std::string> files(names.begin() + c.databases.size(),
                                       names.begin() + c.databases.size() + logsAndDumps.size());
        EXPECT_EQ(logsAndDumps, sorted(files));
        // Checked on the unsorted run: the dump has to follow the logs.
        EXPECT_EQ("kivosync_20261216_080000.dmp", files.back());
        // Whatever is left over lands in this run, so an entry nobody expected makes the
        // comparison below fail rather than go unnoticed.
        std::vector<std::string> system(names.begin() + c.databases.size() + logsAndDumps.size(),
                                        names.end());
        // ip and uname exist on every machine the tests run on; the journal may be empty.
        std::vector<std::string> expected = {"ipaddr.txt", "iproute.txt", "os-release.txt",
                                             "uname.txt"};
        // Only an extended bundle may have a fifth system entry, and it has to be the journal in
        // last place. A basic one with five entries fails the comparison.
        if (c.extended && system.size() == 5)
            expected.push_back("journal.txt");
        EXPECT_EQ(expected, system);

        struct stat st;
        ASSERT_EQ(0, ::stat(result.path.c_str(), &st));
        // Only the owner may read or write the archive; the mask leaves out the file type bits
        // that st_mode also carries.
        EXPECT_EQ(0600u, st.st_mode & 0777);
        // Both rounds use the same fixed time and so the same file name. Removing the archive
        // makes the second round start with an empty folder.
        ASSERT_EQ(0, ::unlink(result.path.c_str()));
    }
}

TEST_F(SupportBundleTest, NoPlantedSecretReachesTheBundle)
{
    // The databases go only into the extended bundle, and they are where the address and the
    // fingerprint could slip through.
    options.extended = true;
    SupportBundle::Result result = SupportBundle::build(options);
    ASSERT_TRUE(result.written) << result.error;
    std::string to = extract(result.path);

    // Every byte of every entry, the databases included (their free pages too).
    int status = 0;
    // -a makes grep search binary files as if they were text, so bytes left behind in a database
    // page after a row was changed are found as well. -l prints just file names, so an empty
    // output means no match.
    std::string found = run("grep -rl -a SECRET " + quote(to), &status);
    EXPECT_EQ("", found);

    // The sqlite3 tool prints one row per line with '|' between the columns, so "big.iso|0" reads
    // as the file name and a token of length 0. The token column is NOT NULL and is therefore
    // blanked to an empty value, while the fingerprint may be NULL and is.
    struct Row
    {
        const char *what;
        const char *query;
        const char *expected;
    } rows[] = {
        {"resume address blanked, row kept",
         "SELECT filename, length(resume_token) FROM resume_put", "/home/u/Kivo/big.iso|0\n"},
        {"key fingerprint blanked, row kept",
         "SELECT local_path, key_fingerprint IS NULL FROM resume_get", "/home/u/Kivo/b.bin|1\n"},
        {"file rows kept", "SELECT path FROM files", "/home/u/Kivo/report.txt\n"},
        {"meta kept", "SELECT value FROM meta WHERE key='schema'", "14\n"},
        {"a plain database, not a write-ahead one", "PRAGMA journal_mode", "delete\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The queries contain single quotes, as in key='schema', so they are wrapped in double
        // quotes; the two fixed queries after the loop have none and use single quotes.
        EXPECT_EQ(r.expected,
                  run("sqlite3 " + quote(to + "/state.dat") + " \"" + r.query + "\""));
    }
    EXPECT_EQ("/home/u/Kivo/report.txt\n",
              run("sqlite3 " + quote(to + "/metrics.dat") + " 'SELECT filename FROM file_metrics'"));
    // The source is left as it was.
    EXPECT_EQ("https://storage.example/upload/77?sig=SECRET-SIGNED-ADDRESS\n",
              run("sqlite3 " + quote(data + "state.dat") + " 'SELECT resume_token FROM resume_put'"));
    // And the captured system state is what the commands print.
    std::ifstream osRelease(to + "/os-release.txt");
    std::string line;
    std::getline(osRelease, line);
    EXPECT_EQ("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"", line);
    std::ifstream uname(to + "/uname.txt");
    std::getline(uname, line);
    // Only the beginning is compared, since the rest of the line differs from machine to machine.
    EXPECT_EQ(0u, line.find("Linux")) << line;
}

TEST_F(SupportBundleTest, WhatCannotBeReadIsLeftOut)
{
    // No dumps, a damaged snapshot, no metrics, no system release file, logs and data in one
    // folder (each log taken once).
    ASSERT_EQ(0, ::unlink((data + "kivosync_20261216_080000.dmp").c_str()));
    // The same name now holds plain text, so the database is present but cannot be opened as one.
    // The bundle must still be written, just without it.
    writeBundleFile(data + "state.dat", "this is not a database");
    ASSERT_EQ(0, ::unlink((data + "metrics.dat").c_str()));
    // This name exists in the log folder too. The text differs so that the end of the test can
    // tell which of the two was packed.
    writeBundleFile(data + "kivosync.log", "same name in the data folder\n");
    writeBundleFile(data + "engine.log", "only in the data folder\n");
    options.osReleasePath = dir.path() + "/missing";
    options.extended = true;
    SupportBundle::Result result = SupportBundle::build(options);
    ASSERT_TRUE(result.written) << result.error;
    std::vector<std::string> names = listEntries(result.path);
    // Without databases and dumps the archive starts with the five logs, four from the log folder
    // and engine.log from the data folder, so the sixth entry is the first system one.
    std::vector<std::string> files(names.begin(), names.begin() + 6);
    EXPECT_EQ((std::vector<std::string>{".hidden.log", "engine.log", "ipaddr.txt",
                                        "kivosync-1.log", "kivosync.log", "shell.log"}),
              sorted(files));
    EXPECT_EQ("ipaddr.txt", files.back());
    for (const std::string &n : names) {
        EXPECT_NE("state.dat", n);
        EXPECT_NE("os-release.txt", n);
    }
    std::string to = extract(result.path);
    std::ifstream log(to + "/kivosync.log");
    std::string line;
    std::getline(log, line);
    // The first line is the one from the log folder, so for a name found in both places that
    // folder wins and the data folder's copy is dropped.
    EXPECT_EQ("2026-12-16 INFO zosync:main Starting app", line);
}

// Two ways for the destination to fail: it does not exist, or it exists but refuses new files. In
// both, build reports through the result and leaves nothing half written behind.
TEST_F(SupportBundleTest, AFolderThatCannotTakeTheBundleLeavesNothing)
{
    options.destinationFolder = dir.path() + "/missing";
    SupportBundle::Result result = SupportBundle::build(options);
    EXPECT_FALSE(result.written);
    EXPECT_FALSE(result.error.empty());

    // Root ignores permission bits, so under root the read-only folder would accept the bundle and
    // this part would prove nothing.
    if (::geteuid() != 0) {
        ASSERT_EQ(0, ::chmod(dest.c_str(), 0500));
        options.destinationFolder = dest;
        result = SupportBundle::build(options);
        EXPECT_FALSE(result.written);
        ASSERT_EQ(0, ::chmod(dest.c_str(), 0700));
    }
    // -A lists names with a leading dot as well, so a leftover temporary file would show up even
    // if it were hidden.
    EXPECT_EQ("", run("ls -A " + quote(dest)));
}

// A link waits at exactly the name the bundle will get. Writing through it would overwrite the
// file it points at, so the link itself must give way to a new regular file.
TEST_F(SupportBundleTest, AnExistingFileOrLinkAtTheNameIsReplacedNotWrittenThrough)
{
    std::string target = dir.path() + "/victim";
    writeBundleFile(target, "keep me");
    std::string name = dest + "/" + SupportBundle::bundleFileName("kivosync", options.time);
    ASSERT_EQ(0, ::symlink(target.c_str(), name.c_str()));
    SupportBundle::Result result = SupportBundle::build(options);
    ASSERT_TRUE(result.written) << result.error;
    std::ifstream victim(target);
    std::string content;
    std::getline(victim, content);
    EXPECT_EQ("keep me", content);
    struct stat st;
    // lstat looks at the name itself; stat would follow a surviving link to the victim, which is a
    // regular file too, and the check would pass wrongly.
    ASSERT_EQ(0, ::lstat(name.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

// The name is made from local time, so the zone is set to UTC first, and tzset makes the C library
// read it again.
TEST(SupportBundleName, ShortNameAndLocalTime)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 1797379200 is 20803 whole days of 86400 seconds, which gives midnight; the second case is
    // one second after the epoch and shows the zero padding.
    EXPECT_EQ("kivosync_20261216_000000.zip", SupportBundle::bundleFileName("kivosync", 1797379200));
    EXPECT_EQ("Acme_19700101_000001.zip", SupportBundle::bundleFileName("Acme", 1));
}

TEST(RunCommandCapture, OutputLinesAndExitCodes)
{
    LogRecorder log("zosync:main", Ostrel::VERBOSE);
    std::vector<std::string> lines;
    // The doubled backslashes hand printf the escapes as text, and printf itself turns them into
    // line ends. The carriage return before the second line end is stripped, and "three" counts as
    // a line although nothing ends it.
    EXPECT_TRUE(SupportBundle::runCommandCapture({"printf", "one\\ntwo\\r\\nthree"}, lines, 10000));
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), lines);
    // The log shows the arguments joined by blanks as they were passed, with the escapes not
    // expanded.
    EXPECT_EQ(1, log.count(Ostrel::VERBOSE,
                           "Performed cmd: \"printf one\\ntwo\\r\\nthree\" - Lines stdout: 3 stderr: 0"));

    lines.clear();
    // On a nonzero exit the caller gets no lines, not even the "out" that was printed before; the
    // exit code and the error output go to the log.
    EXPECT_FALSE(SupportBundle::runCommandCapture({"sh", "-c", "echo out; echo bad >&2; exit 3"},
                                                  lines, 10000));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(1, log.count(Ostrel::ERROR,
                           "Error performing command \"sh -c echo out; echo bad >&2; exit 3\" "
                           "Error: 3\nbad\n"));

    // An argument is one argument: no shell sees it.
    lines.clear();
    EXPECT_TRUE(SupportBundle::runCommandCapture({"echo", "$(id); `id`"}, lines, 10000));
    EXPECT_EQ((std::vector<std::string>{"$(id); `id`"}), lines);

    lines.clear();
    EXPECT_FALSE(SupportBundle::runCommandCapture({"/nonexistent/program"}, lines, 10000));
    // A program that cannot be started is reported like one that exited with 127, the code shells
    // use for a command not found.
    EXPECT_EQ(1, log.count(Ostrel::ERROR, "Error: 127"));

    // Output past the bound is dropped, the command still succeeds.
    lines.clear();
    // /dev/zero has no line ends, so the first 1000 bytes come back as one line of that length.
    // The other 99000 must still be read from the pipe and thrown away, or head would not finish
    // normally.
    EXPECT_TRUE(SupportBundle::runCommandCapture({"head", "-c", "100000", "/dev/zero"}, lines,
                                                 10000, 1000));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(1000u, lines[0].size());
}

// Three ways to hang: no output at all, a grandchild that still holds the pipe, and output that
// keeps flowing past the 4096 byte bound. None may outlast the 300 ms by much.
TEST(RunCommandCapture, AHangingCommandIsCutAtItsTimeOut)
{
    struct Case
    {
        const char *what;
        std::vector<std::string> argv;
    } cases[] = {
        {"silent", {"sleep", "60"}},
        // A child that keeps the output open after its parent: the whole group goes.
        {"with a child holding the pipe", {"sh", "-c", "sleep 60 & echo started; wait"}},
        {"printing without end", {"yes"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new recorder for each round, so the count of 1 below refers to this command alone.
        LogRecorder log("zosync:main", Ostrel::ERROR);
        std::vector<std::string> lines;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(SupportBundle::runCommandCapture(c.argv, lines, 300, 4096));
        auto took = std::chrono::steady_clock::now() - start;
        // Ten seconds leaves room for a slow machine but is far below the 60 of the sleeps. The
        // lower limit of 250 ms shows that the command really ran until its time was up and did
        // not just fail to start.
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_GE(took, std::chrono::milliseconds(250));
        // The "started" and the endless lines had already arrived, yet a command that timed out
        // hands nothing back.
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(1, log.count(Ostrel::ERROR, "Error: -1\nTimed out after 300 ms\n"));
    }
}

// The menu command with a user interface that records what it is asked and told.
class CollectLogFilesTest : public SupportBundleTest
{
protected:
    void SetUp() override
    {
        // The base goes first: it makes the folders of dir and dest, which the tests here use as
        // the chosen destination.
        SupportBundleTest::SetUp();
        store.reset(new apptest::IsolatedStore);
        ASSERT_TRUE(loadResourceLibrary(Ostrel::toUtf16(KIVO_LANGPACK_PATH)));
        // These point the command at folders below dir, so it neither reads nor touches the real
        // ones of whoever runs the tests.
        saved("XDG_DATA_HOME", dir.path() + "/xdgdata");
        saved("XDG_STATE_HOME", dir.path() + "/xdgstate");
        saved("XDG_CONFIG_HOME", dir.path() + "/xdgconfig");
        saved("HOME", dir.path() + "/home");
        ::mkdir((dir.path() + "/home").c_str(), 0700);
        ::mkdir((dir.path() + "/home/Schreibtisch").c_str(), 0700);
        ::mkdir((dir.path() + "/xdgconfig").c_str(), 0700);
        // The desktop folder has a translated name and is given relative to $HOME, so the chooser
        // can only start there if the file was read and the variable replaced.
        writeBundleFile(dir.path() + "/xdgconfig/user-dirs.dirs",
                  "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
        ::mkdir((dir.path() + "/xdgstate").c_str(), 0700);
        ::mkdir((dir.path() + "/xdgstate/kivosync").c_str(), 0700);
        writeBundleFile(dir.path() + "/xdgstate/kivosync/kivosync.log", "the client's log\n");

        // The lambdas read the fixture's members when they are called, so a test can set answer
        // after SetUp. An empty answer stands for a cancelled dialog.
        ui.chooseFolder = [this](const std::u16string &prompt, const std::string &start) {
            prompts.push_back(Ostrel::toUtf8(prompt));
            starts.push_back(start);
            return answer;
        };
        ui.tell = [this](const std::u16string &text) { told.push_back(Ostrel::toUtf8(text)); };
        ui.showInFolder = [this](const std::string &path) {
            shown.push_back(path);
            return true;
        };
    }
    void TearDown() override
    {
        unloadResourceLibrary();
        store.reset();
        // A variable that was not set before is removed again instead of being left empty, because
        // programs may treat the two differently.
        for (auto &s : env) {
            if (s.second.first)
                ::setenv(s.first.c_str(), s.second.second.c_str(), 1);
            else
                ::unsetenv(s.first.c_str());
        }
    }
    // Call it once per name: TearDown restores from front to back, so a second record of the same
    // name would put the first override back at the end.
    void saved(const char *name, const std::string &value)
    {
        // The old value is copied into env before setenv runs, since setenv may make the pointer
        // from getenv invalid.
        const char *old = std::getenv(name);
        env.emplace_back(name, std::make_pair(old != nullptr, old ? std::string(old) : ""));
        ::setenv(name, value.c_str(), 1);
    }

    std::unique_ptr<apptest::IsolatedStore> store;
    // Name, then whether it was set before, then its old value.
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> env;
    SupportBundle::Ui ui;
    std::string answer;
    std::vector<std::string> prompts, starts, told, shown;
};

TEST_F(CollectLogFilesTest, CancellingTheChooserWritesNothing)
{
    answer = "";
    collectLogFiles(false, ui);
    ASSERT_EQ(1u, prompts.size());
    EXPECT_EQ("Select a location for the log file archive:", prompts[0]);
    EXPECT_EQ(dir.path() + "/home/Schreibtisch", starts[0]);
    EXPECT_TRUE(told.empty());
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ("", run("ls -A " + quote(dest)));
}

TEST_F(CollectLogFilesTest, TheUserIsToldWhatTheBundleHoldsAndSeesIt)
{
    answer = dest;
    collectLogFiles(false, ui);
    ASSERT_EQ(1u, shown.size());
    // The command takes the current time here, so only the beginning of the name is known in
    // advance.
    EXPECT_EQ(0u, shown[0].find(dest + "/kivosync_")) << shown[0];
    std::vector<std::string> names = listEntries(shown[0]);
    ASSERT_FALSE(names.empty());
    // A basic bundle has no databases, and the only log is the one planted below xdgstate, so it
    // comes first.
    EXPECT_EQ("kivosync.log", names[0]);
    ASSERT_EQ(1u, told.size());
    EXPECT_NE(std::string::npos, told[0].find(shown[0])) << told[0];
    // The message names the entries in archive order, and it must also give the path of the
    // finished file.
    EXPECT_NE(std::string::npos, told[0].find("It holds: kivosync.log, ipaddr.txt")) << told[0];
    EXPECT_NE(std::string::npos, told[0].find("no passwords, encryption keys, tokens")) << told[0];
}

// The chooser returns a folder that does not exist. The error goes to the log, and neither the
// message nor the file manager callback is used.
TEST_F(CollectLogFilesTest, AFailureIsLoggedAndNothingShown)
{
    LogRecorder log("zosync:main", Ostrel::ERROR);
    answer = dir.path() + "/no/such/folder";
    collectLogFiles(true, ui);
    EXPECT_TRUE(told.empty());
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(1, log.count(Ostrel::ERROR, "Unexpected exception collecting logs No folder at"));
}

}  // namespace
