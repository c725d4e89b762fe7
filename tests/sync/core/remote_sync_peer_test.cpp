// The remote synchroniser against the TLS stand-in acting as another device: what that device
// creates, changes and deletes reaches the sync folder, with the snapshot rows that record it, and
// nothing this client did not sync is removed or overwritten.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/string.h"
#include "sync/db/deletecache.h"
#include "sync/services/fs_utils.h"
#include "sync/transfer/recv_job.h"
#include "sync/transfer/recv_queue.h"
#include "sync/transfer/transfer_job.h"
#include "sync_side_util.h"

using remotetest::eventually;
using remotetest::fileExists;
using remotetest::readFile;
using remotetest::writeFile;
using Sync::Notification;

namespace {

std::int64_t field(const std::string &json, const std::string &name)
{
    return remotetest::RemoteFixture::numberField(json, name);
}

// The synchroniser's side against the stand-in; each test ends with nothing the stand-in refused.
template <class Base = ::testing::Test>
class CheckedSide : public Base
{
protected:
    ~CheckedSide() override { EXPECT_EQ(side.standIn().refused(), "[]"); }

    remotetest::SyncSide side;
};

class RemoteSync : public CheckedSide<>
{
protected:
    std::uint64_t savedMo() { return side.savedMo(); }
};

TEST_F(RemoteSync, FilesFromAnotherDeviceArriveWithTheirRows)
{
    const std::string content = "content made on another machine\n";
    const std::string version = side.storeRemote("docs/report.txt", content, "", 1500000000);
    side.start();
    ASSERT_TRUE(side.localIs("docs/report.txt", content)) << side.logText() << side.control("GET", "requests");
    ASSERT_TRUE(side.notifications.waitFor(Notification::DOWNLOAD_SUCCESS, 10,
                                           side.local("docs/report.txt")));
    Sync::Snapshot::FileInfo::ptr row = side.row("docs/report.txt");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->stime, field(version, "stime"));
    EXPECT_EQ(row->sha1, Ostrel::sha1(content));
    EXPECT_EQ(row->originator, "other-machine");
    EXPECT_EQ(row->size, content.size());
    EXPECT_EQ(row->mtime, 1500000000);
    Sync::StatBuf st;
    ASSERT_EQ(Sync::statPath(side.local("docs/report.txt"), st), 0);
    EXPECT_EQ(st.mtime, 1500000000);
    // Once nothing is outstanding the listing position is saved.
    ASSERT_TRUE(eventually([&] { return savedMo() == static_cast<std::uint64_t>(field(version, "ordinal") + 1); }));

    // A later file arrives through the long poll's answer.
    const std::string later = "second\n";
    side.storeRemote("later.txt", later);
    ASSERT_TRUE(side.localIs("later.txt", later));
}

TEST_F(RemoteSync, DirectoryCreatedAndFileDeletedElsewhereAppearLocally)
{
    side.storeRemote("victim.txt", "soon gone");
    side.start();
    ASSERT_TRUE(side.localIs("victim.txt", "soon gone"));
    ASSERT_TRUE(eventually([&] { return side.requestsTo("/events/1") >= 1; }));
    side.makeRemoteDirectory("made-there");
    side.deleteRemote("victim.txt");
    // The loop wakes every second; the long poll answers at once.
    ASSERT_TRUE(eventually([&] { return Sync::isDirectory(side.local("made-there")); }, 10000));
    ASSERT_TRUE(eventually([&] { return !fileExists(side.local("victim.txt")); }, 10000));
    EXPECT_TRUE(side.notifications.waitFor(Notification::DOWNLOAD_SUCCESS, 22, side.local("made-there")));
    EXPECT_TRUE(side.notifications.waitFor(Notification::DOWNLOAD_SUCCESS, 13, side.local("victim.txt")));
    EXPECT_FALSE(side.row("victim.txt"));
    int state = -1;
    ASSERT_TRUE(side.directoryRow("made-there", &state));
    EXPECT_EQ(state, 0);
    // The deleted content is kept in the delete cache under its SHA-1.
    ASSERT_TRUE(side.sync->deleteCache());
    EXPECT_EQ(readFile(side.sync->deleteCache()->entryPath(Ostrel::sha1("soon gone"))), "soon gone");
}

TEST_F(RemoteSync, ServerPathsThatLeaveTheFolderAreRefused)
{
    side.start();
    for (const std::string name : {"../escaped.txt", "a/../../escaped.txt", "a//b.txt"}) {
        SCOPED_TRACE(name);
        side.storeRemote(name, "should never land");
    }
    // A NUL inside a name.
    side.control("POST", "object",
                 R"({"container": 1, "path": "/sync/1/nul\u0000name", "size": 3})");
    side.storeRemote("fine.txt", "fine");
    ASSERT_TRUE(side.localIs("fine.txt", "fine"));
    EXPECT_FALSE(fileExists(side.dir / "escaped.txt"));
    EXPECT_FALSE(fileExists(side.dir / "sync/escaped.txt"));
    EXPECT_FALSE(fileExists(side.local("a/b.txt")));
    EXPECT_FALSE(fileExists(side.local("nul")));
    EXPECT_TRUE(side.notifications.has(Notification::DOWNLOAD_ERROR, 4003, "/sync/1/../escaped.txt"));
}

// Another device makes folders this computer cannot hold, then deletes them: the creation is told
// once (4003 for a name other computers cannot hold, 4004 for one too long here); the deletion of
// what was never made here is no error, and the user's own folder of that name stays as it is.
TEST_F(RemoteSync, DeletionOfAFolderThisComputerCannotHoldIsNoError)
{
    struct Case
    {
        std::string name;
        int code;
        bool local;  // a folder of that name stands here, with a file of the user's in it
    } cases[] = {
        {"dir?x", 4003, true},
        {"dot-folder.", 4003, true},
        {"lt<gt>", 4003, false},
        {std::string(300, 'n'), 4004, false},
    };
    for (const Case &c : cases) {
        if (c.local) {
            ASSERT_TRUE(Sync::mkdir_p(side.local(c.name)));
            writeFile(side.local(c.name + "/mine.txt"), "the user's own");
        }
    }
    side.start();
    auto told = [&](const Case &c) {
        int n = 0;
        for (const remotetest::Posted &p : side.notifications.posted.values())
            n += p.type == Notification::DOWNLOAD_ERROR && p.path == side.local(c.name);
        return n;
    };
    for (const Case &c : cases)
        side.makeRemoteDirectory(c.name);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        ASSERT_TRUE(side.notifications.waitFor(Notification::DOWNLOAD_ERROR, c.code,
                                               side.local(c.name)));
    }
    for (const Case &c : cases)
        side.deleteRemote(c.name, true);
    // Stored after the deletions: once it is here and the listing position passed it, they were
    // handled.
    const std::string after = side.storeRemote("after.txt", "after the deletions");
    ASSERT_TRUE(side.localIs("after.txt", "after the deletions"));
    ASSERT_TRUE(eventually(
        [&] { return savedMo() == static_cast<std::uint64_t>(field(after, "ordinal") + 1); }));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        EXPECT_EQ(1, told(c));
        int state = -1;
        EXPECT_FALSE(side.directoryRow(c.name, &state));
        if (c.local)
            EXPECT_EQ(readFile(side.local(c.name + "/mine.txt")), "the user's own");
        else
            EXPECT_FALSE(fileExists(side.local(c.name)));
    }
}

TEST_F(RemoteSync, RemoteFolderDeletionKeepsWhatThisClientDidNotSync)
{
    side.makeRemoteDirectory("shared");
    side.makeRemoteDirectory("shared/sub");
    side.storeRemote("shared/synced.txt", "synced here");
    side.storeRemote("shared/sub/deep.txt", "deep");
    side.start();
    ASSERT_TRUE(side.localIs("shared/synced.txt", "synced here"));
    ASSERT_TRUE(side.localIs("shared/sub/deep.txt", "deep"));
    // Made here and not yet uploaded; and a synced file edited since (same second, other size).
    writeFile(side.local("shared/mine.txt"), "only on this machine");
    Sync::StatBuf before;
    ASSERT_EQ(Sync::statPath(side.local("shared/sub/deep.txt"), before), 0);
    writeFile(side.local("shared/sub/deep.txt"), "deep, edited", before.mtime);

    side.deleteRemote("shared", true);
    ASSERT_TRUE(eventually([&] { return !fileExists(side.local("shared/synced.txt")); }));
    ASSERT_TRUE(side.notifications.waitFor(Notification::DOWNLOAD_ERROR, 4005, side.local("shared")));
    EXPECT_EQ(readFile(side.local("shared/mine.txt")), "only on this machine");
    EXPECT_EQ(readFile(side.local("shared/sub/deep.txt")), "deep, edited");
    EXPECT_FALSE(side.notifications.has(Notification::DOWNLOAD_SUCCESS, 23, side.local("shared")));
    // The folder stays live here, so what is left goes up again.
    int state = -1;
    ASSERT_TRUE(side.directoryRow("shared", &state));
    EXPECT_EQ(state, 0);
}

// Another device deletes a folder; this machine's uploads into it land after the deletion (one in
// the same second) and are recorded here before the deletion is read. They are live on the service, so they stay here, an
// empty folder as well as a file; what was synced before the deletion goes. The folder keeps them,
// so it stays and is created on the service again.
TEST_F(RemoteSync, RemoteFolderDeletionKeepsWhatThisClientSyncedAfterIt)
{
    const std::int64_t made = field(side.makeRemoteDirectory("shared"), "stime");
    const std::int64_t oldMade = field(side.makeRemoteDirectory("shared/old"), "stime");
    const std::int64_t synced =
        field(side.storeRemote("shared/synced.txt", "synced here", "", 1500000000), "stime");
    const std::int64_t deleted = field(side.deleteRemote("shared", true), "stime");
    // The uploads' server times come after the deletion's (whole seconds).
    ASSERT_TRUE(eventually([&] { return std::time(nullptr) > deleted; }, 3000));
    const std::string after = "uploaded here after the deletion";
    const std::int64_t afterStime = field(side.storeOwn("shared/after.txt", after), "stime");
    const std::int64_t newMade = field(side.makeOwnDirectory("shared/new"), "stime");
    ASSERT_GT(afterStime, deleted);
    ASSERT_GT(newMade, deleted);

    // The local tree and the rows the syncs before wrote.
    for (const char *d : {"shared", "shared/old", "shared/new"})
        ASSERT_TRUE(Sync::mkdir_p(side.local(d))) << d;
    writeFile(side.local("shared/synced.txt"), "synced here", 1500000000);
    writeFile(side.local("shared/after.txt"), after, side.ownMtime);
    side.run([&] {
        side.snapshot->putDirectory(side.local("shared"), made, 0);
        side.snapshot->putDirectory(side.local("shared/old"), oldMade, 0);
        side.snapshot->putDirectory(side.local("shared/new"), newMade, 0);
        Sync::Snapshot::FileInfo row;
        row.size = 11;
        row.mtime = 1500000000;
        row.stime = synced;
        row.originator = "other-machine";
        row.sha1 = Ostrel::sha1("synced here");
        side.snapshot->setFile(side.local("shared/synced.txt"), &row, false);
        // Recorded in the deletion's own second (server times are whole seconds): the listing's
        // version, one second later here, brings the row's time up only after the deletion.
        side.recordOwn("shared/after.txt", after, deleted);
    });

    side.start();
    ASSERT_TRUE(eventually([&] { return !fileExists(side.local("shared/synced.txt")); }));
    ASSERT_TRUE(side.notifications.waitFor(Notification::DOWNLOAD_ERROR, 4005, side.local("shared")));
    EXPECT_EQ(readFile(side.local("shared/after.txt")), after);
    // Never set aside (a listing that still showed it would only have brought it back).
    ASSERT_TRUE(side.sync->deleteCache());
    EXPECT_FALSE(fileExists(side.sync->deleteCache()->entryPath(Ostrel::sha1(after))));
    EXPECT_TRUE(Sync::isDirectory(side.local("shared/new")));
    EXPECT_FALSE(Sync::isDirectory(side.local("shared/old")));
    int state = -1;
    ASSERT_TRUE(side.directoryRow("shared", &state));
    EXPECT_EQ(state, 0);
    // The service holds the folder again.
    EXPECT_TRUE(eventually([&] {
        const std::string object = side.control("GET", "object?container=1&path=/sync/1/shared");
        return object.find("\"deleted\": false") != std::string::npos;
    })) << side.logText();
}

// Another device deletes a folder while this machine's uploads into it land: the deletion says the
// newest version its check saw below the folder, and only a deletion that saw this machine's
// versions removes them here. What it did not see stays and goes up again, the folder with it.
struct RacedFolderDeletion
{
    const char *name;
    bool sawOwnUploads;
};

class RemoteFolderDeletionRace : public CheckedSide<::testing::TestWithParam<RacedFolderDeletion>>
{
protected:
    bool liveOnService(const std::string &name)
    {
        const std::string object = side.control("GET", "object?container=1&path=/sync/1/" + name);
        return object.find("\"deleted\": false") != std::string::npos;
    }
};

TEST_P(RemoteFolderDeletionRace, OnlyADeletionThatSawThisMachinesUploadsRemovesThem)
{
    const RacedFolderDeletion &c = GetParam();
    side.makeRemoteDirectory("box");
    const std::int64_t old = field(side.storeRemote("box/old.txt", "synced before"), "stime");
    side.start();
    ASSERT_TRUE(side.localIs("box/old.txt", "synced before"));

    // This machine's uploads into the folder, a second after what the other device's check saw:
    // their versions on the service and the rows their outcomes wrote.
    ASSERT_TRUE(eventually([&] { return std::time(nullptr) > old; }, 3000));
    const std::string mine = "uploaded from this machine";
    writeFile(side.local("box/mine.txt"), mine, side.ownMtime);
    ASSERT_TRUE(Sync::mkdir_p(side.local("box/sub")));
    const std::string file = side.storeOwn("box/mine.txt", mine);
    const std::string dir = side.makeOwnDirectory("box/sub");
    side.run([&] {
        side.recordOwn("box/mine.txt", mine, field(file, "stime"));
        side.snapshot->putDirectory(side.local("box/sub"), field(dir, "stime"), 0);
    });
    ASSERT_GT(field(file, "stime"), old);
    ASSERT_GT(field(dir, "stime"), old);
    ASSERT_TRUE(eventually([&] {
        return side.savedMo() > static_cast<std::uint64_t>(field(dir, "ordinal"));
    }));

    const std::int64_t seen =
        c.sawOwnUploads ? std::max(field(file, "stime"), field(dir, "stime")) : old;
    const std::int64_t deletion = field(
        side.deleteRemote("box", true,
                          "\"zosync.parent_stime\": \"" + std::to_string(seen) + "\""),
        "ordinal");
    ASSERT_TRUE(eventually([&] { return side.savedMo() > static_cast<std::uint64_t>(deletion); }));
    ASSERT_TRUE(eventually([&] { return !fileExists(side.local("box/old.txt")); }));
    if (c.sawOwnUploads) {
        ASSERT_TRUE(eventually([&] { return !Sync::isDirectory(side.local("box")); }));
        EXPECT_FALSE(side.row("box/mine.txt"));
        return;
    }
    EXPECT_EQ(readFile(side.local("box/mine.txt")), mine);
    EXPECT_TRUE(Sync::isDirectory(side.local("box/sub")));
    for (const char *name : {"box", "box/sub", "box/mine.txt"})
        EXPECT_TRUE(eventually([&] { return liveOnService(name); })) << name << side.logText();
}

INSTANTIATE_TEST_SUITE_P(
    Seen, RemoteFolderDeletionRace,
    ::testing::Values(RacedFolderDeletion{"OlderContent", false},
                      RacedFolderDeletion{"ThisMachinesUploads", true}),
    [](const ::testing::TestParamInfo<RacedFolderDeletion> &info) { return info.param.name; });

// Another device deletes a file while this machine's newer upload of it lands: the deletion says
// which version it was decided against, and only a deletion that saw this machine's version
// removes the file here.
struct RacedDeletion
{
    const char *name;
    enum Seen { FIRST, OWN, UNSAID } seen;
    bool kept;
};

class RemoteDeletionRace : public CheckedSide<::testing::TestWithParam<RacedDeletion>>
{
};

TEST_P(RemoteDeletionRace, OnlyADeletionThatSawThisMachinesUploadRemovesIt)
{
    const RacedDeletion &c = GetParam();
    const std::int64_t first = field(side.storeRemote("race.txt", "first"), "stime");
    side.start();
    ASSERT_TRUE(side.localIs("race.txt", "first"));

    // This machine's edit went up: its version on the service and the row that records it.
    const std::string edited = "edited on this machine";
    writeFile(side.local("race.txt"), edited, side.ownMtime);
    const std::string own = side.storeOwn("race.txt", edited);
    const std::int64_t ownStime = field(own, "stime");
    ASSERT_GT(ownStime, first);
    side.run([&] { side.recordOwn("race.txt", edited, ownStime); });
    ASSERT_TRUE(eventually([&] {
        return side.savedMo() > static_cast<std::uint64_t>(field(own, "ordinal"));
    }));

    std::string seen;
    if (c.seen != RacedDeletion::UNSAID)
        seen = "\"zosync.parent_stime\": \"" +
               std::to_string(c.seen == RacedDeletion::FIRST ? first : ownStime) + "\"";
    const std::int64_t deletion = field(side.deleteRemote("race.txt", false, seen), "ordinal");
    ASSERT_TRUE(eventually([&] { return side.savedMo() > static_cast<std::uint64_t>(deletion); }));
    if (!c.kept) {
        ASSERT_TRUE(eventually([&] { return !fileExists(side.local("race.txt")); }));
        EXPECT_FALSE(side.row("race.txt"));
        return;
    }
    // Kept, and the content this machine uploaded is live on the service again.
    EXPECT_EQ(readFile(side.local("race.txt")), edited);
    ASSERT_TRUE(eventually([&] {
        const std::string object = side.control("GET", "object?container=1&path=/sync/1/race.txt");
        return object.find("\"deleted\": false") != std::string::npos;
    })) << side.logText();
    // Sent as a new file: the row of the deleted version is gone (the upload's outcome writes
    // the next one).
    EXPECT_FALSE(side.row("race.txt"));
    EXPECT_EQ(readFile(side.local("race.txt")), edited);
}

INSTANTIATE_TEST_SUITE_P(
    Seen, RemoteDeletionRace,
    ::testing::Values(RacedDeletion{"OlderVersion", RacedDeletion::FIRST, true},
                      RacedDeletion{"ThisMachinesVersion", RacedDeletion::OWN, false},
                      RacedDeletion{"NoneSaid", RacedDeletion::UNSAID, false}),
    [](const ::testing::TestParamInfo<RacedDeletion> &info) { return info.param.name; });

// This machine and another device make the same new file at once; the other's upload lands last
// without having seen this machine's (the service has no conditional creation). This machine's
// content stays as a conflicted copy and the other's takes the path. A version based on this
// machine's upload replaces it as any edit does.
struct ReplacedUpload
{
    const char *name;
    bool basedOnOwnUpload;
    bool copyKept;
};

class RemoteReplacedUpload : public CheckedSide<::testing::TestWithParam<ReplacedUpload>>
{
};

TEST_P(RemoteReplacedUpload, NewFileOfAnotherDeviceKeepsThisMachinesUnseenUpload)
{
    const ReplacedUpload &c = GetParam();
    const std::string copy = side.local("made (this-machine's conflicted copy).txt");
    std::mutex keptMutex;  // the keeper runs on the synchroniser's fibers
    std::vector<std::string> kept;
    side.sync->setConflictedCopyKeeper([&](const std::string &path) {
        std::lock_guard<std::mutex> lock(keptMutex);
        kept.push_back(path);
        return std::rename(path.c_str(), copy.c_str()) == 0;
    });
    side.start();

    const std::string mine = "made on this machine";
    writeFile(side.local("made.txt"), mine, side.ownMtime);
    const std::string own = side.storeOwn("made.txt", mine);
    side.run([&] { side.recordOwn("made.txt", mine, field(own, "stime")); });
    ASSERT_TRUE(eventually(
        [&] { return side.savedMo() > static_cast<std::uint64_t>(field(own, "ordinal")); }));

    const std::string theirs = "made on the other device";
    side.storeRemote("made.txt", theirs,
                     c.basedOnOwnUpload ? "\"zosync.parent_stime\": \"" +
                                              std::to_string(field(own, "stime")) + "\""
                                        : std::string(),
                     1600000100);
    ASSERT_TRUE(side.localIs("made.txt", theirs));
    std::lock_guard<std::mutex> lock(keptMutex);
    if (c.copyKept) {
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0], side.local("made.txt"));
        EXPECT_EQ(readFile(copy), mine);
    } else {
        EXPECT_TRUE(kept.empty());
        EXPECT_FALSE(fileExists(copy));
    }
    Sync::Snapshot::FileInfo::ptr row = side.row("made.txt");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->originator, "other-machine");
}

INSTANTIATE_TEST_SUITE_P(
    Base, RemoteReplacedUpload,
    ::testing::Values(ReplacedUpload{"NewFile", false, true},
                      ReplacedUpload{"EditOfThisMachinesUpload", true, false}),
    [](const ::testing::TestParamInfo<ReplacedUpload> &info) { return info.param.name; });

// A newer version that needs no transfer (empty, or content this machine holds already) is placed
// at once while the download of an older version is still on its way: the older one must never
// come back over it, whether it was running or waiting for a retry.
struct StaleDownload
{
    const char *name;
    bool newerIsEmpty;    // else a copy of another synced file's content
    bool olderRetrying;  // else the older download runs (slowly) when the newer one is placed
};

class RemoteStaleDownload : public CheckedSide<::testing::TestWithParam<StaleDownload>>
{
};

TEST_P(RemoteStaleDownload, OlderVersionNeverReplacesANewerOnePlacedMeanwhile)
{
    const StaleDownload &c = GetParam();
    const std::string known = "content this machine holds already";
    const std::string newer = c.newerIsEmpty ? std::string() : known;
    side.setting("zosync.iseretrydelay", "2");
    if (!c.newerIsEmpty)
        side.storeRemote("known.txt", known);
    side.start();
    if (!c.newerIsEmpty) {
        ASSERT_TRUE(side.localIs("known.txt", known));
    }
    // Only the older version's reads are slowed or refused, by path or by its object id (one of
    // the two faults is used).
    const std::string objectId(40, 'a');
    for (const std::string &download :
         {std::string("/namedObjects/1/%2Fsync%2F1%2Fstale.txt"), "/objects/1/" + objectId}) {
        if (c.olderRetrying)
            side.control("POST", "fault",
                         R"({"kind": "status", "status": 503, "match": ")" + download + R"("})");
        else
            side.control("POST", "fault",
                         R"({"kind": "slow", "delay": 4, "match": ")" + download + R"("})");
    }
    const std::string content = "the older version";
    const std::int64_t older = field(
        side.control("POST", "object",
                     R"({"container": 1, "path": "/sync/1/stale.txt", "object_id": ")" + objectId +
                         R"(", "content_b64": ")" + side.base64(content) +
                         R"(", "metadata": {"zosync.hosts": "other-machine", "en2_pt_sha1": ")" +
                         side.storage->encodePlaintextHash("/sync/1/stale.txt",
                                                           Ostrel::sha1(content)) +
                         "\"}}"),
        "stime");
    Sync::RecvQueue::ptr queue = side.fileQueue->recvQueue();
    if (c.olderRetrying) {
        ASSERT_TRUE(eventually([&] { return queue->isRetrying("/sync/1/stale.txt"); }))
            << side.logText();
    } else {
        // Running: the stand-in took one of the two faults and holds the answer back.
        ASSERT_TRUE(eventually([&] {
            const std::string armed = side.control("GET", "fault");
            return armed.find("\"kind\"") == armed.rfind("\"kind\"");
        })) << side.logText();
    }
    EXPECT_FALSE(fileExists(side.local("stale.txt")));

    const std::int64_t newest = field(side.storeRemote("stale.txt", newer), "stime");
    ASSERT_GT(newest, older);
    ASSERT_TRUE(side.localIs("stale.txt", newer)) << side.logText();
    // The older download ends (the slow answer comes, or its retry falls due) without a trace.
    ASSERT_TRUE(eventually([&] { return queue->isIdle(); })) << side.logText();
    side.run([&] { side.sync->onAllDownloadsComplete(); });
    EXPECT_EQ(readFile(side.local("stale.txt")), newer) << side.logText();
    Sync::Snapshot::FileInfo::ptr row = side.row("stale.txt");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->stime, newest);
    EXPECT_EQ(row->size, newer.size());
    EXPECT_FALSE(side.notifications.has(Notification::DOWNLOAD_SUCCESS, 11, side.local("stale.txt")));

    // Handed a finished older download directly, the synchroniser refuses it as well, also when
    // the file is gone here meanwhile.
    for (bool present : {true, false}) {
        if (!present) {
            ASSERT_EQ(std::remove(side.local("stale.txt").c_str()), 0);
        }
        Kelvane::ObjectVersion v;
        v.stime = older;
        v.size = 3;
        v.mtime = 1600000000;
        Sync::RecvJob::ptr job = Sync::RecvJob::createRecvJob(
            v, side.local("stale.txt"), "/sync/1/stale.txt", Sync::RecvJob::METHOD_PLAINTEXT, "");
        job->tempPath = side.dir / "tmp/finished";
        writeFile(job->tempPath, "old");
        job->state = Sync::TransferJob::CACHED;
        bool placed = true;
        side.run([&] { placed = side.sync->placeDownloadedFile(*job); });
        EXPECT_FALSE(placed) << present;
        EXPECT_EQ(fileExists(side.local("stale.txt")), present);
        EXPECT_FALSE(fileExists(side.dir / "tmp/finished"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Newer, RemoteStaleDownload,
    ::testing::Values(StaleDownload{"EmptyWhileTheOlderRuns", true, false},
                      StaleDownload{"EmptyWhileTheOlderWaitsForARetry", true, true},
                      StaleDownload{"KnownContentWhileTheOlderRuns", false, false},
                      StaleDownload{"KnownContentWhileTheOlderWaitsForARetry", false, true}),
    [](const ::testing::TestParamInfo<StaleDownload> &info) { return info.param.name; });

// A local file named like a folder another device made, with a file in it. With the engine's
// keeper the local file becomes a conflicted copy and the folder and its file come down; without
// one (or when the move fails) the download is given up before anything is fetched, told once
// for that listing, and the local file stays as it is. Either way the synchroniser settles.
struct FolderOverFile
{
    const char *name;
    bool keeper;
    bool folderListed;  // the folder is an object of its own in the listing, before its file
};

class RemoteFolderOverFile : public CheckedSide<::testing::TestWithParam<FolderOverFile>>
{
};

TEST_P(RemoteFolderOverFile, SettlesWithoutLosingTheLocalFile)
{
    const FolderOverFile &c = GetParam();
    // A failed placement would be tried again at once and again.
    side.setting("zosync.transferretrydelay", "1");
    side.setting("zosync.iseretrydelay", "1");
    const std::string copy = side.local("clash (this-machine's conflicted copy)");
    std::mutex keptMutex;
    std::vector<std::string> kept;
    if (c.keeper) {
        side.sync->setConflictedCopyKeeper([&](const std::string &path) {
            std::lock_guard<std::mutex> lock(keptMutex);
            kept.push_back(path);
            return std::rename(path.c_str(), copy.c_str()) == 0;
        });
    }
    writeFile(side.local("clash"), "a local file named clash");
    if (c.folderListed)
        side.makeRemoteDirectory("clash");
    side.storeRemote("clash/inner.txt", "a file in the folder clash");
    side.start();
    Sync::RecvQueue::ptr queue = side.fileQueue->recvQueue();
    if (c.keeper) {
        ASSERT_TRUE(side.localIs("clash/inner.txt", "a file in the folder clash")) << side.logText();
        EXPECT_EQ(readFile(copy), "a local file named clash");
        std::lock_guard<std::mutex> lock(keptMutex);
        EXPECT_EQ(kept, std::vector<std::string>{side.local("clash")});
        if (c.folderListed) {
            int state = -1;
            EXPECT_TRUE(side.directoryRow("clash", &state));
            EXPECT_EQ(state, 0);
        }
        ASSERT_TRUE(eventually([&] { return queue->isIdle(); }));
        return;
    }
    ASSERT_TRUE(side.notifications.waitFor(Notification::DOWNLOAD_ERROR,
                                           Sync::TransferErrors::CREATE_FAILED,
                                           side.local("clash/inner.txt")))
        << side.logText();
    ASSERT_TRUE(eventually([&] { return queue->isIdle(); })) << side.logText();
    // Nothing was fetched to fail in placing, and nothing waits for a retry.
    EXPECT_EQ(side.requestsTo("%2Fsync%2F1%2Fclash%2Finner.txt"), 0) << side.control("GET", "requests");
    EXPECT_EQ(readFile(side.local("clash")), "a local file named clash");
    EXPECT_FALSE(fileExists(copy));
    std::size_t told = 0;
    for (const remotetest::Posted &p : side.notifications.posted.values())
        told += p.type == Notification::DOWNLOAD_ERROR && p.path == side.local("clash/inner.txt");
    EXPECT_EQ(told, 1u);
    // A later version of the file is tried again, and given up the same way.
    side.storeRemote("clash/inner.txt", "a later version");
    ASSERT_TRUE(eventually([&] {
        std::size_t n = 0;
        for (const remotetest::Posted &p : side.notifications.posted.values())
            n += p.type == Notification::DOWNLOAD_ERROR && p.path == side.local("clash/inner.txt");
        return n == 2;
    })) << side.logText();
    EXPECT_TRUE(queue->isIdle());
    EXPECT_EQ(readFile(side.local("clash")), "a local file named clash");
}

INSTANTIATE_TEST_SUITE_P(
    Keeper, RemoteFolderOverFile,
    ::testing::Values(FolderOverFile{"KeptAsConflictedCopy", true, true},
                      FolderOverFile{"KeptAsConflictedCopyForTheFileAlone", true, false},
                      FolderOverFile{"NoKeeperGivesTheDownloadUp", false, true}),
    [](const ::testing::TestParamInfo<FolderOverFile> &info) { return info.param.name; });

TEST_F(RemoteSync, NewVersionReplacesTheSyncedFileAndKeepsTheOldOneInTheTrash)
{
    side.storeRemote("notes.txt", "first version");
    side.start();
    ASSERT_TRUE(side.localIs("notes.txt", "first version"));
    side.storeRemote("notes.txt", "second version, longer");
    ASSERT_TRUE(side.localIs("notes.txt", "second version, longer"));
    ASSERT_TRUE(side.notifications.waitFor(Notification::DOWNLOAD_SUCCESS, 11, side.local("notes.txt")));
    // The replaced content is in the user's Trash.
    std::string trashed;
    Sync::forEachDirectoryEntry(side.dir / "xdg/Trash/files", [&](const std::string &path) {
        trashed += readFile(path);
        return true;
    });
    EXPECT_NE(trashed.find("first version"), std::string::npos);
}

TEST_F(RemoteSync, LocalEditIsNeverOverwritten)
{
    side.storeRemote("edit.txt", "from the server");
    side.start();
    ASSERT_TRUE(side.localIs("edit.txt", "from the server"));
    Sync::StatBuf st;
    ASSERT_EQ(Sync::statPath(side.local("edit.txt"), st), 0);
    // Edited here within the same second: only the size tells.
    writeFile(side.local("edit.txt"), "edited here, not uploaded yet", st.mtime);
    side.storeRemote("edit.txt", "newer on the server");
    ASSERT_TRUE(eventually([&] {
        return side.logText().find("Snapshot does not match local file (undetected local changes) at "
                                   "path: " + side.local("edit.txt")) != std::string::npos;
    })) << side.logText();
    EXPECT_EQ(readFile(side.local("edit.txt")), "edited here, not uploaded yet");

    // A finished download that finds the file changed since is discarded.
    Kelvane::ObjectVersion v;
    v.stime = 12345;
    v.size = 3;
    v.mtime = 1600000000;
    Sync::RecvJob::ptr job = Sync::RecvJob::createRecvJob(v, side.local("edit.txt"), "/sync/1/edit.txt",
                                                          Sync::RecvJob::METHOD_PLAINTEXT, "");
    job->tempPath = side.dir / "tmp/finished";
    writeFile(job->tempPath, "new");
    job->state = Sync::TransferJob::CACHED;
    bool placed = true;
    side.run([&] { placed = side.sync->placeDownloadedFile(*job); });
    EXPECT_FALSE(placed);
    EXPECT_EQ(job->state.load(), Sync::TransferJob::ABORTED);
    EXPECT_EQ(readFile(side.local("edit.txt")), "edited here, not uploaded yet");
    EXPECT_FALSE(fileExists(side.dir / "tmp/finished"));
}

// A new version placed over a file keeps that file's mode (a private file stays private); a new
// file gets what a new file of the user gets.
TEST_F(RemoteSync, PlacedVersionKeepsTheReplacedFilesMode)
{
    const mode_t mask = ::umask(022);
    ::umask(mask);
    auto modeOf = [](const std::string &path) -> mode_t {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    };
    side.storeRemote("private.txt", "first");
    side.start();
    ASSERT_TRUE(side.localIs("private.txt", "first"));
    EXPECT_EQ(modeOf(side.local("private.txt")), 0666u & ~mask);
    ASSERT_EQ(::chmod(side.local("private.txt").c_str(), 0600), 0);
    side.storeRemote("private.txt", "second, from another device");
    ASSERT_TRUE(side.localIs("private.txt", "second, from another device")) << side.logText();
    EXPECT_EQ(modeOf(side.local("private.txt")), 0600u);
}

TEST_F(RemoteSync, ContentFoundLocallyIsUsedOnlyWhenItsHashMatches)
{
    side.storeRemote("original.txt", "shared content");
    side.start();
    ASSERT_TRUE(side.localIs("original.txt", "shared content"));
    // The recorded file changed since (same size, same second): its row's SHA-1 is stale.
    Sync::StatBuf st;
    ASSERT_EQ(Sync::statPath(side.local("original.txt"), st), 0);
    writeFile(side.local("original.txt"), "CHANGED content", st.mtime);
    side.control("DELETE", "requests");
    side.storeRemote("copy.txt", "shared content");
    ASSERT_TRUE(side.localIs("copy.txt", "shared content"));
    // Downloaded (by path or by object id), not copied from the changed file.
    EXPECT_NE(side.requestsTo("copy.txt") + side.requestsTo("/objects/1/"), 0)
        << side.control("GET", "requests");
    EXPECT_EQ(readFile(side.local("original.txt")), "CHANGED content");
    EXPECT_NE(side.logText().find("no longer holds the recorded content"), std::string::npos);
}

TEST_F(RemoteSync, SavedOrdinalStaysBehindAChangeWhoseHandlingFailed)
{
    side.start();
    const std::uint64_t mo = savedMo();
    // Present here with the server's size and time but not recorded: only the row is written,
    // and its SHA-1 cannot be read.
    writeFile(side.local("broken.txt"), "abc", 1500000000);
    side.control("POST", "object",
                 R"({"container": 1, "path": "/sync/1/broken.txt", "content_b64": "YWJj", "mtime": 1500000000,
                     "metadata": {"zosync.hosts": "other-machine", "en2_pt_sha1": "bm90IGEgaGFzaA=="}})");
    ASSERT_TRUE(eventually([&] { return side.sync->failedChangeCount() == 1; }));
    side.storeRemote("after.txt", "after");
    ASSERT_TRUE(side.localIs("after.txt", "after"));
    ASSERT_TRUE(eventually([&] { return side.fileQueue->recvQueue()->isIdle(); }));
    side.run([&] { side.sync->onAllDownloadsComplete(); });
    EXPECT_EQ(savedMo(), mo);
    EXPECT_GE(side.sync->failedChangeCount(), 1u);
}

}  // namespace
