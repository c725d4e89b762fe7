// The full and the recovery synchronisation over a container seeded on the TLS stand-in and a
// local folder seeded beside it, in sync mode and in backup mode: the action kinds handed to the
// engine, the counters, and the snapshot rows written.
#include <gtest/gtest.h>

#include <map>

#include <boost/filesystem.hpp>

#include "ostrel/string.h"
#include "sync/core/full_sync.h"
#include "sync/local/local_fs_config.h"
#include "sync/core/recovery_sync.h"
#include "sync/db/configstore.h"
#include "sync/local/pathmapper.h"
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
        // Writes through to the real snapshot before noting the row, because the tests read rows
        // back afterwards. A null record is noted as -1, which keeps it apart from a record with a
        // real stime.
        writer = [this](const std::string &path, const Sync::Snapshot::FileInfo *record) {
            side.snapshot->setFile(path, record, true);
            rows[relative(path)] = record ? record->stime : -1;
        };
        // Keeps only whether a local status came with the action, not its contents. The return
        // value of 0 is the same for every file, so no test here covers what a sync does with
        // another result.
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
    // Reading a missing key with [] adds it with the value 0. That equals neither -1 nor a server
    // time, so a row that was not written still fails a comparison with either.
    std::map<std::string, std::int64_t> rows;
};

TEST_F(Reconcile, FullSyncOfASeededContainer)
{
    // Whole seconds, far enough apart that only the cases written with equal times depend on
    // something other than which side is newer.
    const std::int64_t older = 1500000000, newer = 1600000000;
    side.storeRemote("same.txt", "same", "", older);
    writeFile(side.local("same.txt"), "same", older);
    side.storeRemote("server-only.txt", "only there", "", older);
    side.storeRemote("archived.txt", "was there", "", older);
    // Stored first and then deleted, so the listing holds a deleted file with no local
    // counterpart. It must lead to no action: the expected map has no entry for it, and only the
    // archive counter shows it.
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
    // The path climbs one level above the synchronised root: a/.. returns to the root and the next
    // .. leaves it. It must be counted as invalid and get no action.
    side.storeRemote("a/../../outside.txt", "bad", "", older);
    side.makeRemoteDirectory("server-dir");
    side.makeRemoteDirectory("both-dir");
    ::mkdir(side.local("both-dir").c_str(), 0700);
    ::mkdir(side.local("local-dir").c_str(), 0700);
    // Deleted on the server and absent here, so neither side has anything left to do. The folder
    // is still reported, with a kind of its own, unlike the deleted file above.
    side.makeRemoteDirectory("gone-dir");
    side.deleteRemote("gone-dir", true);

    std::int64_t listed = 0;
    // The cancel callback answers false throughout. The true after it selects sync mode; the
    // backup test passes false there, together with a configuration also built with false.
    Sync::FullSync full(writer, fileAction, dirAction, [] { return false; }, true, side.storage,
                        side.config.get(), &side.quota);
    side.run([&] { listed = full.run(); });
    EXPECT_GT(listed, 0);

    // When both sides exist, equal content wins over the times: same-content.txt is in sync
    // although the server's copy is newer. Otherwise the newer side is taken, and at equal seconds
    // the server's is, so same-second.txt with 4 bytes there and 8 here is downloaded.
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
    // A missing key would also read as false here. The comparison of the whole files map above is
    // what proves that the action for this file took place.
    EXPECT_FALSE(withStatus["server-only.txt"]);
    const std::map<std::string, int> expectedDirs = {
        {"server-dir", Sync::DirCreateLocal},
        {"both-dir", Sync::DirInSync},
        {"local-dir", Sync::DirUpload},
        {"gone-dir", Sync::DirDeletedBoth},
    };
    EXPECT_EQ(dirs, expectedDirs);

    const Sync::FullSync::FileCounts &c = full.counts();
    // All eight stored files count, including the deleted one and the one with the invalid path;
    // the three folders do not. The two DownloadChanged files make up remoteNewer, and localTotal
    // is the one newer and the one local-only file.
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
    // The name is free because the local version was moved away before the download was requested,
    // and the recording callback then fetched nothing.
    EXPECT_FALSE(fileExists(side.local("same-second.txt")));
    // The contents of everything in the Trash are joined, so the test does not depend on the names
    // files get there. The bar after each one keeps a match from spanning two files.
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

// Backup mode: the local side wins. Of two roots one is unplugged; what the service holds of it
// stays. Files and folders the service alone holds under the present root are deleted there; a
// name no computer may sync (which an earlier version may have sent) is kept there, and a path
// the mapper cannot map is only counted; a server hash that no key reads sends the file again as
// new; the parents of the roots are sent as folders.
TEST_F(Reconcile, FullBackupOfTwoRootsOneUnplugged)
{
    // Only the present root is created below. The missing one stays a configured path without a
    // folder, which is how an unplugged drive looks to the sync.
    const std::string present = side.dir / "backup/present", missing = side.dir / "backup/missing";
    ASSERT_TRUE(boost::filesystem::create_directories(present + "/both-dir"));
    ASSERT_TRUE(boost::filesystem::create_directories(present + "/local-dir"));
    ASSERT_TRUE(boost::filesystem::create_directories(present + "/revived-dir"));
    Sync::ConfigStore::ptr store = Sync::ConfigStore::create();
    store->openLocal(side.dir / "config.dat");
    store->set("config.paths", present + "|" + missing);
    Sync::LocalFSConfig backup(false);
    backup.setBackupPaths(store);
    // Both roots must survive the configuration, or the files of the missing one would be tested
    // as paths outside the backup instead of as an unplugged root.
    ASSERT_EQ(backup.pathMapper().localRoots().size(), 2u);

    const std::int64_t older = 1500000000, newer = 1600000000;
    // A file stored by an earlier backup at the server path of a local path.
    auto storeAt = [&](const std::string &local, const std::string &content, std::int64_t mtime,
                       const std::string &key = std::string()) {
        // The server path is the local path with /C in front, and the hash is encoded for that
        // same path. With no key given the storage client encodes it in its usual way; a given key
        // yields a hash the client cannot match, although content and time agree.
        const std::string serverPath = "/C" + local;
        const std::string hash =
            key.empty()
                ? side.storage->encodePlaintextHash(serverPath, Ostrel::sha1(content))
                : side.storage->convertPlaintextHash(Sync::VandrilClientEx::ENCODE, serverPath,
                                                     Ostrel::sha1(content), false, key);
        return side.control(
            "POST", "object",
            R"({"container": 1, "path": ")" + serverPath + R"(", "content_b64": ")" +
                side.base64(content) + R"(", "mtime": )" + std::to_string(mtime) +
                R"(, "metadata": {"zosync.hosts": "this-machine", "en2_pt_sha1": ")" + hash +
                "\"}}");
    };
    // A deleted folder takes two calls: the first creates it, the second marks the same path as
    // deleted. The listing then has a deleted folder to report.
    auto directoryAt = [&](const std::string &local, bool deleted = false) {
        side.control("POST", "object",
                     R"({"container": 1, "path": "/C)" + local + R"(", "directory": true})");
        if (deleted)
            side.control("POST", "object",
                         R"({"container": 1, "path": "/C)" + local +
                             R"(", "deleted": true, "is_directory": true})");
    };

    storeAt(present + "/same.txt", "same", older);
    writeFile(present + "/same.txt", "same", older);
    storeAt(present + "/changed.txt", "old", older);
    writeFile(present + "/changed.txt", "changed here", newer);
    // Same second, other size: not the same content.
    storeAt(present + "/same-second.txt", "aaaa", older);
    writeFile(present + "/same-second.txt", "bbbbbbbb", older);
    storeAt(present + "/other-key.txt", "key", older, std::string(32, 'q'));
    writeFile(present + "/other-key.txt", "key", older);
    storeAt(present + "/deleted-here.txt", "gone here", older);
    storeAt(present + "/what?.txt", "unsupported name", older);
    storeAt(missing + "/kept.txt", "root unplugged", older);
    writeFile(present + "/local-only.txt", "mine", older);
    // Not on this machine's drive: not this backup's to delete.
    side.control("POST", "object",
                 R"({"container": 1, "path": "/sync/1/elsewhere.txt", "content_b64": "eA=="})");
    // The present root itself is stored on the server, so it is expected in sync, while the
    // folders above it are not stored and have to be uploaded.
    directoryAt(present);
    directoryAt(present + "/both-dir");
    directoryAt(present + "/server-dir");
    directoryAt(present + "/revived-dir", true);
    directoryAt(missing + "/kept-dir");

    std::int64_t listed = 0;
    Sync::FullSync full(
        writer, fileAction, dirAction, [] { return false; }, false, side.storage, &backup,
        &side.quota);
    side.run([&] { listed = full.run(); });
    EXPECT_GT(listed, 0);

    // The same-second case has the same sizes and times as in the sync test but goes the other
    // way: here the local version is sent. Neither kept.txt nor what?.txt appears, since an entry
    // for either would mean the backup acted on it.
    const std::map<std::string, int> expected = {
        {present + "/same.txt", Sync::InSync},
        {present + "/changed.txt", Sync::UploadChanged},
        {present + "/same-second.txt", Sync::UploadChanged},
        {present + "/other-key.txt", Sync::UploadNew},
        {present + "/deleted-here.txt", Sync::DeleteOnServer},
        {present + "/local-only.txt", Sync::UploadNew},
    };
    EXPECT_EQ(files, expected);
    EXPECT_FALSE(withStatus[present + "/deleted-here.txt"]);
    EXPECT_TRUE(withStatus[present + "/other-key.txt"]);

    // The loop below starts at the parent of the present root and climbs: /t/backup/present would
    // add /t/backup, /t and /. The root has no relative path, so the step after it yields an empty
    // path and ends the loop. The unplugged root and its kept-dir must be absent from the map.
    std::map<std::string, int> expectedDirs = {
        {present, Sync::DirInSync},
        {present + "/both-dir", Sync::DirInSync},
        {present + "/local-dir", Sync::DirUpload},
        {present + "/revived-dir", Sync::DirUpload},
        {present + "/server-dir", Sync::DirDeleteOnServer},
    };
    // Every folder above the roots goes up as a folder (none of them is listed), up to the
    // drive's own; the unplugged root is no local folder.
    for (boost::filesystem::path p = boost::filesystem::path(present).parent_path(); !p.empty();
         p = p.has_relative_path() ? p.parent_path() : boost::filesystem::path())
        expectedDirs[p.string()] = Sync::DirUpload;
    EXPECT_EQ(dirs, expectedDirs);

    const Sync::FullSync::FileCounts &c = full.counts();
    // Again files only: the seven stored under the two roots and elsewhere.txt, without the five
    // folders.
    EXPECT_EQ(c.remoteTotal, 8u);
    EXPECT_EQ(c.invalidPath, 2u);
    EXPECT_EQ(c.serverOnly, 1u);
    EXPECT_EQ(c.deletedLocally, 1u);
    EXPECT_EQ(c.localTotal, 2u);
    EXPECT_EQ(c.localNewer, 2u);
    EXPECT_EQ(c.localOnly, 1u);
    // Rows: the server's version for what goes up again or is deleted there, the local state for
    // the file in agreement.
    auto rowOf = [&](const std::string &path) {
        // Takes a full path and reads inside the run, handing the row out by reference. The
        // pointer stays null when there is no row.
        Sync::Snapshot::FileInfo::ptr out;
        side.run([&] { out = side.snapshot->getFile(path); });
        return out;
    };
    Sync::Snapshot::FileInfo::ptr same = rowOf(present + "/same.txt");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->mtime, older);
    EXPECT_EQ(same->sha1, Ostrel::sha1("same"));
    Sync::Snapshot::FileInfo::ptr changed = rowOf(present + "/changed.txt");
    ASSERT_TRUE(changed);
    // The row describes the 3 bytes of "old" at the older time, not the 12 bytes now on disk, so
    // the local file still differs from its row until an upload has succeeded.
    EXPECT_EQ(changed->mtime, older);
    EXPECT_EQ(changed->size, 3u);
    EXPECT_TRUE(rowOf(present + "/deleted-here.txt"));
    // No row may appear for a file whose root is unplugged, since nothing is known about its local
    // state.
    EXPECT_FALSE(rowOf(missing + "/kept.txt"));
    EXPECT_NE(side.logText().find("Ignoring unsupported file path on server: /C" + present +
                                  "/what?.txt"),
              std::string::npos)
        << side.logText();
    EXPECT_EQ(side.logText().find("Deleting unsupported"), std::string::npos) << side.logText();
    EXPECT_NE(
        side.logText().find("Ignoring file at unexpected path on server /sync/1/elsewhere.txt"),
        std::string::npos);
}

TEST_F(Reconcile, FullSyncCancelledStopsWithAnAbort)
{
    side.storeRemote("one.txt", "1");
    writeFile(side.local("local.txt"), "l");
    // The callback asks for cancellation from the first time it is called. Both sides hold a file
    // that would otherwise cause a download and an upload, so the empty maps below show that the
    // abort came before any action.
    Sync::FullSync full(writer, fileAction, dirAction, [] { return true; }, true, side.storage,
                        side.config.get(), &side.quota);
    EXPECT_THROW(side.run([&] { full.run(); }), Ostrel::OperationAbortedException);
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(dirs.empty());
}

// A cancelled recovery must not take files it has not seen on the server for lost ones. The file
// has a row and a local copy but no server object, so a completed run would send it.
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
    // The row has to outlive the abort: it is the record that the file was once uploaded, and a
    // later recovery needs it to find the file again.
    EXPECT_TRUE(side.row("lost.txt"));
}

TEST_F(Reconcile, RecoverySyncSendsAgainWhatTheServiceLost)
{
    const std::string kept = side.storeRemote("kept.txt", "kept");
    const std::string stale = side.storeRemote("stale.txt", "stale");
    // Each file contains its own name, so kept.txt has 8 bytes here against 4 on the server and in
    // its row. It is still not sent: recovery goes by the recorded stime, not by the local
    // content.
    for (const char *name : {"kept.txt", "stale.txt", "lost.txt"})
        writeFile(side.local(name), name);
    side.run([&] {
        // One record is reused with a changing stime: equal to the server's for kept.txt, 100
        // above it for stale.txt, and 7 for the two files the server does not hold. Of those two,
        // vanished.txt has no local file either.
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
    // The last callback supplies the paths and times the snapshot knows under a directory;
    // recovery compares them with the server's listing.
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
    // The row of stale.txt falls back from the recorded time to the one the server really has. For
    // lost.txt and vanished.txt a null record is written, although only lost.txt can be sent
    // again.
    EXPECT_EQ(rows["stale.txt"], stimeOf(stale));
    EXPECT_EQ(rows["lost.txt"], -1);
    EXPECT_EQ(rows["vanished.txt"], -1);
    // Uses count because [] would create the entry. A file in agreement must not have its row
    // written at all.
    EXPECT_EQ(rows.count("kept.txt"), 0u);
    EXPECT_NE(side.logText().find("Recovery sync complete. Uploaded: 2 files which were missing "
                                  "from the server. Uploaded: 1 which had newer local versions."),
              std::string::npos)
        << side.logText();
}

// Row and server agree on the stime, and there is deliberately no local file: its absence alone
// must not make recovery act.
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
