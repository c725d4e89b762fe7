// What the engine watches locally, on real folders: the sync folder's checks, the backup roots
// taken from the configuration store, and the blacklist that keeps the engine's own files out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/config.h"
#include "ostrel/log_capture_util.h"
#include "sync/local/local_fs_config.h"
#include "sync/db/configstore.h"
#include "sync/db_util.h"
#include "sync/local/blacklist.h"
#include "sync/local/pathmapper.h"

namespace {

using Sync::LocalFSConfig;

// Gives each test a fresh temporary directory holding a real folder and a one-byte regular file.
// Other names below it, such as "missing" and "gone", stay absent, so they serve as the paths that
// do not exist.
class LocalFSConfigTest : public ::testing::Test
{
protected:
    LocalFSConfigTest()
    {
        // The member dir is declared last but is constructed before this body runs, so paths can
        // be built from it here.
        std::string d = dir / "folder";
        std::string f = dir / "file.txt";
        ::mkdir(d.c_str(), 0700);
        // The unnamed stream is destroyed at the end of the statement, which closes the file
        // before a test body looks at it.
        std::ofstream(f) << "x";
    }

    // The message of what f throws; empty when it throws nothing.
    template <class F>
    static std::string thrown(F f)
    {
        // Only std::runtime_error and types derived from it become text. Another exception type
        // passes through and fails the test, and an exception with an empty message would look
        // like no throw.
        try {
            f();
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        return std::string();
    }

    // As a base class member it is constructed before the members of a derived fixture and
    // destroyed after them, so a store opened below it is gone before the directory is.
    synctest::TempDir dir;
};

TEST_F(LocalFSConfigTest, SyncFolderChecks)
{
    LocalFSConfig config(true);
    ASSERT_TRUE(config.isSyncMode());
    const std::string folder = dir / "folder";
    // The trailing slash is accepted and dropped: the root reads back as the folder without it.
    EXPECT_EQ(thrown([&] { config.setLocalSyncFolder(folder + "/"); }), "");
    EXPECT_EQ(config.pathMapper().localRootPath(), folder);

    // The one-character "x" gets the root message and "relative/folder" the other one, so very
    // short paths are judged before absoluteness is. Each message must match in full.
    struct Case
    {
        std::string path;
        std::string error;
    } refused[] = {
        {"/", "Invalid sync folder (root)"},
        {"//", "Invalid sync folder (root)"},
        {"x", "Invalid sync folder (root)"},
        {"relative/folder", "Sync folder path is not absolute"},
        {dir / "missing", "Missing Sync Folder"},
        {dir / "missing/", "Missing Sync Folder"},
        {dir / "file.txt", "Sync folder path is a file"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(thrown([&] { config.setLocalSyncFolder(c.path); }), c.error);
        // A refused folder leaves the one set before.
        EXPECT_EQ(config.pathMapper().localRootPath(), folder);
    }

    // Another folder replaces the first; an empty one leaves none.
    const std::string other = dir / "other";
    ::mkdir(other.c_str(), 0700);
    config.setLocalSyncFolder(other);
    EXPECT_EQ(config.pathMapper().localRootPath(), other);
    // A count of one shows that the second folder replaced the first and was not added beside it.
    EXPECT_EQ(config.pathMapper().localRoots().size(), 1u);
    // An empty path is no error in sync mode, unlike "/": it throws nothing and removes the root.
    config.setLocalSyncFolder("");
    EXPECT_FALSE(config.pathMapper().hasRoots());
}

TEST_F(LocalFSConfigTest, SyncFolderIsForSyncModeOnly)
{
    LocalFSConfig backup(false);
    EXPECT_FALSE(backup.isSyncMode());
    // Refused before the path is looked at.
    for (const std::string &path : {std::string(), std::string("/"), dir / "folder"})
        EXPECT_EQ(thrown([&] { backup.setLocalSyncFolder(path); }),
                  "LocalFSConfig::setLocalSyncFolder is for sync mode only");
}

TEST_F(LocalFSConfigTest, RemoteRootFollowsTheSetting)
{
    // Without an override the remote root is the default. The override below is in place before
    // the second configuration is built, so this test does not cover changing the setting under an
    // existing one.
    EXPECT_EQ(LocalFSConfig(true).pathMapper().remoteRootPath(), "/sync/1");
    Ostrel::ScopedConfigVarOverride remote("zosync.remotepath", "/sync/7");
    LocalFSConfig config(true);
    config.setLocalSyncFolder(dir / "folder");
    EXPECT_EQ(config.pathMapper().remoteRootPath(), "/sync/7");
    // The local root is swapped for the remote one and the rest is kept: folder/a.txt becomes
    // /sync/7/a.txt.
    EXPECT_EQ(config.pathMapper().localToRemote(dir / "folder/a.txt"), "/sync/7/a.txt");
}

TEST_F(LocalFSConfigTest, OwnFoldersAreBlacklistedInSyncMode)
{
    const std::string own = dir / "folder/engine-data";
    // The folder is given with a trailing slash, yet the rule must match the folder itself as well
    // as what lies below it.
    LocalFSConfig config(true, {own + "/"});
    EXPECT_TRUE(config.isBlacklisted(own));
    EXPECT_TRUE(config.isBlacklisted(own + "/state.dat"));
    // Shares the text "engine-data" with the owned folder but is a sibling, so a plain prefix
    // comparison would wrongly match it.
    EXPECT_FALSE(config.isBlacklisted(dir / "folder/engine-data-not"));
    EXPECT_FALSE(config.isBlacklisted(dir / "folder/notes.txt"));
    // The default name rules of sync mode are there too.
    EXPECT_TRUE(config.isBlacklisted(dir / "folder/.accountinfo.ini"));

    // Folders named later (the engine learns its paths after construction) replace the rule.
    const std::string cache = dir / "folder/cache";
    // Loading replaces the owned folders and does not add to them, so a caller must pass the full
    // list each time. The old folder's state.dat is no longer blacklisted afterwards.
    config.loadBlacklistRules({cache});
    EXPECT_TRUE(config.isBlacklisted(cache + "/part"));
    EXPECT_FALSE(config.isBlacklisted(own + "/state.dat"));

    // Backup mode has no default rules.
    LocalFSConfig backup(false, {own});
    EXPECT_FALSE(backup.isBlacklisted(own + "/state.dat"));

    // The owned blacklist gives the same verdicts as the configuration's predicate.
    for (const std::string &path : {cache + "/part", own + "/state.dat", dir / "folder/notes.txt",
                                    dir / "folder/.accountinfo.ini"}) {
        EXPECT_EQ(config.blackList().isBlacklisted(path), config.isBlacklisted(path)) << path;
        EXPECT_EQ(backup.blackList().isBlacklisted(path), backup.isBlacklisted(path)) << path;
    }
}

// Adds a configuration store, opened on a file in the test directory, from which the backup paths
// are read.
class BackupRootsTest : public LocalFSConfigTest
{
protected:
    BackupRootsTest() { store->openLocal(dir / "config.dat"); }

    // Copies the roots in the set's own order, so a test that expects several sorts both sides
    // first.
    std::vector<std::string> roots(LocalFSConfig &config)
    {
        const Sync::PathMapper::RootSet &set = config.pathMapper().localRoots();
        return std::vector<std::string>(set.begin(), set.end());
    }

    // The order of these three members matters: the override needs the path of tmp, and the store
    // is created with the override in force. Destruction runs backwards, so the store goes first.
    synctest::TempDir tmp;
    Ostrel::ScopedConfigVarOverride tempDir{"ostrel.tempdir", tmp.path()};
    Sync::ConfigStore::ptr store = Sync::ConfigStore::create();
};

TEST_F(BackupRootsTest, FoldersFilesAndMissingPaths)
{
    const std::string folder = dir / "folder", file = dir / "file.txt", gone = dir / "gone";
    // The paths are separated by "|". The first one carries a trailing slash that the resulting
    // root does not have.
    store->set("config.paths", folder + "/|" + file + "|" + gone);
    LocalFSConfig config(false);
    ostreltest::LogCapture capture("zosync:engine");
    config.setBackupPaths(store);
    // A missing path is warned about but stays a root, while a path that is a file is dropped.
    std::vector<std::string> expected{folder, gone};
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> got = roots(config);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    std::vector<std::string> warnings = capture.texts(Ostrel::WARN);
    EXPECT_EQ(warnings, (std::vector<std::string>{"Backup path is a file: " + file +
                                                      " Skipping this path",
                                                  "Missing backup directory: " + gone}));

    // Each start rebuilds the roots from the current paths.
    store->set("config.paths", folder);
    // The store changed but the configuration object is the same, so the missing path from the
    // first call must disappear from its roots.
    config.setBackupPaths(store);
    EXPECT_EQ(roots(config), std::vector<std::string>{folder});
}

TEST_F(BackupRootsTest, RootIsSkipped)
{
    store->set("config.paths", "/");
    LocalFSConfig config(false);
    ostreltest::LogCapture capture("zosync:engine");
    config.setBackupPaths(store);
    EXPECT_FALSE(config.pathMapper().hasRoots());
    // The expected message ends right after the colon and space: the slash itself does not appear
    // in it.
    EXPECT_EQ(capture.texts(Ostrel::WARN),
              std::vector<std::string>{"Invalid path (root), skipped: "});
}

TEST_F(BackupRootsTest, SyncModeIgnoresBackupPaths)
{
    store->set("config.paths", dir / "folder");
    LocalFSConfig config(true);
    const std::string mine = dir / "folder";
    config.setLocalSyncFolder(mine);
    config.setBackupPaths(store);
    EXPECT_EQ(config.pathMapper().localRootPath(), mine);
    EXPECT_EQ(roots(config), std::vector<std::string>{mine});
}

}  // namespace
