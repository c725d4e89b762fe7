/*
 * Checks how a configured list of backup folders becomes the roots of a backup. The tests put a
 * parameter into a ConfigStore, set locally or loaded from a database file, and read it through
 * BackupPaths::getBackupPaths. That call splits the value, turns Windows forms into local paths,
 * skips entries that name no local folder and drops those lying below another entry. Other tests
 * settle which of two parameters counts, what is logged, and what BackupPathMapper makes of the
 * resulting roots.
 */
#include "sync/local/backuppaths_impl.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "ostrel/config.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/streams/memory.h"
#include "sync/db/configstore.h"
#include "sync/db_util.h"
#include "sync/local/pathmapper_backup.h"

using namespace Sync;

namespace {

typedef std::vector<std::string> Paths;

// A configuration store over a config.dat of its own; server parameters come as a database file
// made by the sqlite3 program, as the account service sends them.
class BackupPathsTest : public ::testing::Test
{
protected:
    synctest::TempDir dir;
    synctest::TempDir tmp;
    // Reads tmp.path() while it is built, so tmp has to be declared before it.
    Ostrel::ScopedConfigVarOverride tempDir{"ostrel.tempdir", tmp.path()};
    ConfigStore::ptr store = ConfigStore::create();

    BackupPathsTest() { store->openLocal(dir / "config.dat"); }

    void loadServer(const std::string &rows)
    {
        // The name is the same for each call. The file is removed once it is read, or the CREATE
        // TABLE of a second call would fail.
        std::string path = dir / "download.bin";
        int rc = 0;
        std::string out = synctest::sqliteCli(
            path,
            "CREATE TABLE params (name TEXT NOT NULL PRIMARY KEY, value NOT NULL, forced INTEGER "
            "NOT NULL);\n" + rows,
            &rc);
        // A failing ASSERT returns from this helper only; the calling test goes on with its store
        // not loaded.
        ASSERT_EQ(0, rc) << out;
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        ::unlink(path.c_str());
        boost::shared_ptr<Ostrel::MemoryStream> body(new Ostrel::MemoryStream);
        body->write(bytes.str().data(), bytes.str().size());
        body->seek(0);
        store->loadServerConfig(body);
    }
};

TEST_F(BackupPathsTest, FromTheLocalStore)
{
    // Results follow a path tree, not the order of the value: in /data/a|/x|/data/b the node for
    // data comes first and gathers a and b, so /x ends up last. A folder below another entry is
    // dropped whichever of the two is named first.
    struct
    {
        std::string value;
        Paths paths;
    } cases[] = {
        {"/home/me/Documents|/home/me/Pictures", {"/home/me/Documents", "/home/me/Pictures"}},
        {"/data|/data/sub", {"/data"}},
        {"/data/sub|/data", {"/data"}},
        {"/data/sub|/data/other|/x", {"/data/sub", "/data/other", "/x"}},
        {"/data/a|/x|/data/b", {"/data/a", "/data/b", "/x"}},
        {"/data|/data", {"/data"}},
        {"/data/|//data//", {"/data"}},
        // Letter case makes another folder.
        {"/Data|/data|/DATA/sub", {"/Data", "/data", "/DATA/sub"}},
        // Windows forms of the service: drive C is "/", with either separator and prefix.
        {"C:\\Users\\me\\Documents|C:\\Users\\me\\Pictures",
         {"/Users/me/Documents", "/Users/me/Pictures"}},
        {"\\\\?\\C:\\Data", {"/Data"}},
        {"c:/Data\\\\Sub\\", {"/Data/Sub"}},
        {"C:\\Data|/Data/Sub", {"/Data"}},
        {"C:|/x", {"/"}},
        {"/a|C:\\", {"/"}},
        {"/", {"/"}},
        // No local folder: skipped, the others stay.
        {"D:\\Data|/x", {"/x"}},
        {"\\\\?\\UNC\\server\\share\\dir|/x", {"/x"}},
        {"\\\\server\\share|/x", {"/x"}},
        {"Data\\Sub|/x", {"/x"}},
        {"relative/dir|/x", {"/x"}},
        {"C:relative|/x", {"/x"}},
        {"/a/../etc|/x/./y|/x", {"/x"}},
        {"/a\\b|/x", {"/x"}},
        {"||", {}},
        {"", {}},
    };
    for (const auto &c : cases) {
        store->set("config.paths", c.value);
        EXPECT_EQ(c.paths, BackupPaths::getBackupPaths(store)) << c.value;
        // The engine's configuration reads them through the free function.
        EXPECT_EQ(c.paths, Sync::getBackupPathList(store)) << c.value;
    }
}

TEST_F(BackupPathsTest, WhichParameterCounts)
{
    EXPECT_EQ(Paths(), BackupPaths::getBackupPaths(store));
    EXPECT_EQ(Paths(), BackupPaths::getBackupPaths(ConfigStore::ptr()));
    // The length 14 takes in the inner zero bytes and the literal's closing one. In this parameter
    // the zero byte separates entries, so the "|" in /a|b belongs to the name, and empty pieces
    // give no entry.
    store->set("config.nullasdelimpaths", std::string("/a|b\0/c\0\0C:\\d", 14));
    EXPECT_EQ((Paths{"/a|b", "/c", "/d"}), BackupPaths::getBackupPaths(store));
    // Once "config.paths" exists the other is not read, even when it is empty.
    store->set("config.paths", "");
    EXPECT_EQ(Paths(), BackupPaths::getBackupPaths(store));
    store->set("config.paths", "/e");
    EXPECT_EQ(Paths{"/e"}, BackupPaths::getBackupPaths(store));
}

TEST_F(BackupPathsTest, PushedByTheService)
{
    loadServer("INSERT INTO params VALUES ('config.nullasdelimpaths', 'C:\\Users\\me\\Documents' "
               "|| char(0) || '\\\\?\\C:\\Users\\me' || char(0) || '/srv/x', 1);");
    EXPECT_EQ((Paths{"/Users/me", "/srv/x"}), BackupPaths::getBackupPaths(store));
    loadServer("INSERT INTO params VALUES ('config.paths', '/srv/a|/srv/b', 0);");
    EXPECT_EQ((Paths{"/srv/a", "/srv/b"}), BackupPaths::getBackupPaths(store));
}

TEST_F(BackupPathsTest, LogLines)
{
    store->set("config.paths", "/a|/a/b|D:\\x");
    ostreltest::LogCapture log("zosync:backuppaths");
    EXPECT_EQ(Paths{"/a"}, BackupPaths::getBackupPaths(store));
    // Only new parts of a path get a node: for /a/b the node a is found and b is added below it.
    // D:\x is announced but creates none.
    EXPECT_EQ((std::vector<std::string>{"Building path tree", "Adding backup path /a",
                                        "creating new node for a", "Adding backup path /a/b",
                                        "found existing node for a", "creating new node for b",
                                        "Adding backup path D:\\x"}),
              log.texts(Ostrel::TRACE));
    // Lists the entries as configured, before any are skipped or merged, so /a/b and D:\x still
    // appear.
    EXPECT_EQ((std::vector<std::string>{"Loaded config backup paths: \"/a\" \"/a/b\" \"D:\\x\" "}),
              log.texts(Ostrel::DEBUG));
    EXPECT_EQ((std::vector<std::string>{"Backup path names no local folder, skipped: D:\\x"}),
              log.texts(Ostrel::WARN));
}

// What the engine does with the list: every root becomes a root of the backup mapper, and the
// mapper's folders above the roots follow.
TEST_F(BackupPathsTest, RootsOfTheBackupMapper)
{
    store->set("config.paths", "C:\\Users\\me\\Documents|/home/me/Pictures|/home/me/Pictures/x");
    BackupPathMapper mapper;
    for (const std::string &root : BackupPaths::getBackupPaths(store))
        mapper.addLocalRoot(root);
    // Pictures/x was already dropped by getBackupPaths, so the mapper is given two roots.
    EXPECT_EQ((PathMapper::RootSet{"/Users/me/Documents", "/home/me/Pictures"}),
              mapper.localRoots());
    // Parents are in the mapper's own form, below /C, while the roots above are local paths. The
    // shared /C appears once, and the roots themselves are not among their parents.
    EXPECT_EQ((std::set<std::string, fs_less>{"/C", "/C/Users", "/C/Users/me", "/C/home",
                                              "/C/home/me"}),
              mapper.calculateParentDirectories());
}

}  // namespace
