// The full and the recovery synchronisation over a container seeded on the TLS stand-in and a
// local folder seeded beside it: the action kinds handed to the engine, the counters, and the
// snapshot rows written.
#include <gtest/gtest.h>

#include <map>

#include "ostrel/string.h"
#include "sync/core/full_sync.h"
#include "sync/core/recovery_sync.h"
#include "sync_side_util.h"

using remotetest::fileExists;
using remotetest::readFile;
using remotetest::writeFile;

namespace {

class Reconcile : public ::testing::Test
{
protected:
    Reconcile()
    {
        writer = [this](const std::string &path, const Sync::Snapshot::FileInfo *record) {
            side.snapshot->setFile(path, record, true);
            rows[relative(path)] = record ? record->stime : -1;
        };
        fileAction = [this](const std::string &path, const boost::optional<Sync::StatBuf> &status,
                            const Kelvane::NamedObject *object, int kind) {
            (void)object;
            files[relative(path)] = kind;
            withStatus[relative(path)] = bool(status);
            return 0;
        };
        dirAction = [this](const std::string &path, std::int64_t, int kind) {
            dirs[relative(path)] = kind;
        };
    }
    ~Reconcile() override { EXPECT_EQ(side.standIn().refused(), "[]"); }

    std::string relative(const std::string &path)
    {
        return path.compare(0, side.folder.size() + 1, side.folder + "/") == 0
                   ? path.substr(side.folder.size() + 1)
                   : path;
    }

    std::int64_t stimeOf(const std::string &json) { return side.numberField(json, "stime"); }

    remotetest::SyncSide side;
    Sync::SnapshotFileWriter writer;
    Sync::FileActionCallback fileAction;
    Sync::DirActionCallback dirAction;
    std::map<std::string, int> files, dirs;
    std::map<std::string, bool> withStatus;
    std::map<std::string, std::int64_t> rows;
};

TEST_F(Reconcile, FullSyncOfASeededContainer)
{
    const std::int64_t older = 1500000000, newer = 1600000000;
    side.storeRemote("same.txt", "same", "", older);
    writeFile(side.local("same.txt"), "same", older);
    side.storeRemote("server-only.txt", "only there", "", older);
    side.storeRemote("archived.txt", "was there", "", older);
    side.deleteRemote("archived.txt");
    side.storeRemote("local-newer.txt", "old", "", older);
    writeFile(side.local("local-newer.txt"), "newer here", newer);
    side.storeRemote("same-content.txt", "abc", "", newer);
    writeFile(side.local("same-content.txt"), "abc", older);
    side.storeRemote("older-different.txt", "server", "", newer);
    writeFile(side.local("older-different.txt"), "local!", older);
    // One second, two sizes: not the same file.
    side.storeRemote("same-second.txt", "aaaa", "", older);
    writeFile(side.local("same-second.txt"), "bbbbbbbb", older);
    writeFile(side.local("local-only.txt"), "mine", older);
    side.storeRemote("a/../../outside.txt", "bad", "", older);
    side.makeRemoteDirectory("server-dir");
    side.makeRemoteDirectory("both-dir");
    ::mkdir(side.local("both-dir").c_str(), 0700);
    ::mkdir(side.local("local-dir").c_str(), 0700);
    side.makeRemoteDirectory("gone-dir");
    side.deleteRemote("gone-dir", true);

    std::int64_t listed = 0;
    Sync::FullSync full(writer, fileAction, dirAction, [] { return false; }, true, side.storage,
                        side.config.get(), &side.quota);
    side.run([&] { listed = full.run(); });
    EXPECT_GT(listed, 0);

    const std::map<std::string, int> expected = {
        {"same.txt", Sync::InSync},
        {"server-only.txt", Sync::DownloadNew},
        {"local-newer.txt", Sync::UploadChanged},
        {"same-content.txt", Sync::InSync},
        {"older-different.txt", Sync::DownloadChanged},
        {"same-second.txt", Sync::DownloadChanged},
        {"local-only.txt", Sync::UploadNew},
    };
    EXPECT_EQ(files, expected);
    EXPECT_TRUE(withStatus["local-only.txt"]);
    EXPECT_FALSE(withStatus["server-only.txt"]);
    const std::map<std::string, int> expectedDirs = {
        {"server-dir", Sync::DirCreateLocal},
        {"both-dir", Sync::DirInSync},
        {"local-dir", Sync::DirUpload},
        {"gone-dir", Sync::DirDeletedBoth},
    };
    EXPECT_EQ(dirs, expectedDirs);

    const Sync::FullSync::FileCounts &c = full.counts();
    EXPECT_EQ(c.remoteTotal, 8u);
    EXPECT_EQ(c.invalidPath, 1u);
    EXPECT_EQ(c.archive, 1u);
    EXPECT_EQ(c.remoteOnly, 1u);
    EXPECT_EQ(c.localTotal, 2u);
    EXPECT_EQ(c.localNewer, 1u);
    EXPECT_EQ(c.remoteNewer, 2u);
    EXPECT_EQ(c.localOnly, 1u);
    EXPECT_NE(side.logText().find("Initial sync complete. (Local ttl:2 only: 1 newer: 1) (Remote "
                                  "Ttl: 8 only: 1 newer: 2 newly deleted: 0 archive: 1 invalid "
                                  "path: 1)"),
              std::string::npos)
        << side.logText();

    // Same content, older time: the local time follows the server's; nothing moves.
    Sync::StatBuf st;
    ASSERT_EQ(Sync::statPath(side.local("same-content.txt"), st), 0);
    EXPECT_EQ(st.mtime, newer);
    EXPECT_EQ(readFile(side.local("same-content.txt")), "abc");
    // Replaced by a download: the local versions wait in the Trash, not overwritten.
    EXPECT_FALSE(fileExists(side.local("older-different.txt")));
    EXPECT_FALSE(fileExists(side.local("same-second.txt")));
    std::string trashed;
    Sync::forEachDirectoryEntry(side.dir / "xdg/Trash/files", [&](const std::string &path) {
        trashed += readFile(path) + "|";
        return true;
    });
    EXPECT_NE(trashed.find("local!"), std::string::npos);
    EXPECT_NE(trashed.find("bbbbbbbb"), std::string::npos);
    // Rows of the files in agreement, with the plaintext SHA-1.
    Sync::Snapshot::FileInfo::ptr row = side.row("same.txt");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->sha1, Ostrel::sha1("same"));
    EXPECT_EQ(row->originator, "other-machine");
    EXPECT_TRUE(side.row("same-content.txt"));
    // The quota is the listed live files' sizes.
    EXPECT_EQ(side.quota.total.load(), 4u + 10 + 3 + 3 + 6 + 4 + 3);
    EXPECT_FALSE(fileExists(side.dir / "outside.txt"));
    EXPECT_GT(side.context->monotonicOrdinal.load(), 0);
}

TEST_F(Reconcile, FullSyncCancelledStopsWithAnAbort)
{
    side.storeRemote("one.txt", "1");
    writeFile(side.local("local.txt"), "l");
    Sync::FullSync full(writer, fileAction, dirAction, [] { return true; }, true, side.storage,
                        side.config.get(), &side.quota);
    EXPECT_THROW(side.run([&] { full.run(); }), Ostrel::OperationAbortedException);
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(dirs.empty());
}

TEST_F(Reconcile, RecoverySyncCancelledSendsNothing)
{
    side.storeRemote("kept.txt", "kept");
    writeFile(side.local("lost.txt"), "lost");
    side.run([&] {
        Sync::Snapshot::FileInfo f;
        f.size = 4;
        f.stime = 7;
        side.snapshot->setFile(side.local("lost.txt"), &f, true);
    });
    Sync::RemoteRecoverySync recovery(
        writer, fileAction, [] { return true; },
        [this](const std::string &directory, Sync::Snapshot::PathTimeSet &out) {
            side.snapshot->pathsUnder(directory, out);
        },
        side.storage, side.config.get());
    EXPECT_THROW(side.run([&] { recovery.run(); }), Ostrel::OperationAbortedException);
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(side.row("lost.txt"));
}

TEST_F(Reconcile, RecoverySyncSendsAgainWhatTheServiceLost)
{
    const std::string kept = side.storeRemote("kept.txt", "kept");
    const std::string stale = side.storeRemote("stale.txt", "stale");
    for (const char *name : {"kept.txt", "stale.txt", "lost.txt"})
        writeFile(side.local(name), name);
    side.run([&] {
        Sync::Snapshot::FileInfo f;
        f.size = 4;
        f.stime = stimeOf(kept);
        side.snapshot->setFile(side.local("kept.txt"), &f, true);
        // Recorded as uploaded in a version the server no longer has.
        f.stime = stimeOf(stale) + 100;
        side.snapshot->setFile(side.local("stale.txt"), &f, true);
        f.stime = 7;
        side.snapshot->setFile(side.local("lost.txt"), &f, true);
        side.snapshot->setFile(side.local("vanished.txt"), &f, true);
    });
    Sync::RemoteRecoverySync recovery(
        writer, fileAction, [] { return false; },
        [this](const std::string &directory, Sync::Snapshot::PathTimeSet &out) {
            side.snapshot->pathsUnder(directory, out);
        },
        side.storage, side.config.get());
    std::int64_t listed = 0;
    side.run([&] { listed = recovery.run(); });
    EXPECT_GT(listed, 0);
    const std::map<std::string, int> expected = {
        {"stale.txt", Sync::UploadChanged},
        {"lost.txt", Sync::UploadNew},
    };
    EXPECT_EQ(files, expected);
    EXPECT_EQ(recovery.missingCount(), 2u);
    EXPECT_EQ(recovery.newerLocalCount(), 1u);
    EXPECT_EQ(rows["stale.txt"], stimeOf(stale));
    EXPECT_EQ(rows["lost.txt"], -1);
    EXPECT_EQ(rows["vanished.txt"], -1);
    EXPECT_EQ(rows.count("kept.txt"), 0u);
    EXPECT_NE(side.logText().find("Recovery sync complete. Uploaded: 2 files which were missing "
                                  "from the server. Uploaded: 1 which had newer local versions."),
              std::string::npos)
        << side.logText();
}

TEST_F(Reconcile, RecoverySyncWithNothingToDo)
{
    const std::string kept = side.storeRemote("kept.txt", "kept");
    side.run([&] {
        Sync::Snapshot::FileInfo f;
        f.size = 4;
        f.stime = stimeOf(kept);
        side.snapshot->setFile(side.local("kept.txt"), &f, true);
    });
    Sync::RemoteRecoverySync recovery(
        writer, fileAction, [] { return false; },
        [this](const std::string &directory, Sync::Snapshot::PathTimeSet &out) {
            side.snapshot->pathsUnder(directory, out);
        },
        side.storage, side.config.get());
    side.run([&] { recovery.run(); });
    EXPECT_TRUE(files.empty());
    EXPECT_NE(side.logText().find("Recovery sync complete.  No files uploaded as a result of "
                                  "recovery sync."),
              std::string::npos);
}

}  // namespace
