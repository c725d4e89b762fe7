// The snapshot store's operations; the sqlite3 CLI reads the file behind it and checks its
// integrity after every test.
#include "sync/db/sqlite_snapshot.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "kelvane/vbi/signature.h"
#include "ostrel/config.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/string.h"
#include "sync/db_util.h"

using namespace Sync;

namespace {

// Block i is built from 1000 + i and the digest of i in decimal, and total is kept at the sum:
// three blocks give 1000 + 1001 + 1002 = 3003. Equal counts therefore give equal blocks, which the
// comparison after a round trip relies on.
Snapshot::SignaturePtr makeSignature(int blocks)
{
    Snapshot::SignaturePtr signature(new Kelvane::VBI::Signature());
    for (int i = 0; i < blocks; ++i) {
        signature->blocks.push_back(
            Kelvane::VBI::Signature::Block(1000 + i, Ostrel::sha1(std::to_string(i))));
        signature->total += 1000 + i;
    }
    return signature;
}

// The mtime follows from the size, so 12345 gives 12445, and records of different sizes differ in
// both fields. The default stime of 7 is what the listing tests expect to read back.
Snapshot::FileInfo record(std::uint64_t size, std::int64_t stime = 7)
{
    Snapshot::FileInfo info;
    info.size = size;
    info.mtime = 100 + (std::int64_t)size;
    info.stime = stime;
    return info;
}

// Each test gets a database of its own in a temporary directory, opened for "alice". Members are
// destroyed in reverse order, so dir, declared first, outlives the store whose file it holds.
class SnapshotTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        path = dir / "state.dat";
        open("alice");
    }
    void TearDown() override
    {
        // Closed first, so that the CLI checks the file in the state a finished store leaves
        // behind, and so that a store which cannot close properly shows up here.
        snapshot.reset();
        EXPECT_EQ("ok\n", synctest::integrityCheck(path));
    }
    void open(const std::string &user)
    {
        // The old store has to be gone before the new one opens the same path; otherwise the
        // constructor below would run beside a live connection and a reopen would test nothing.
        snapshot.reset();
        store = new SQLiteSnapshot(path, user, [this] { ++cleared; });
        snapshot.reset(store);
    }
    // Runs as another process with its own connection, so it sees only what the store has
    // committed.
    std::string cli(const std::string &sql) { return synctest::sqliteCli(path, sql); }

    synctest::TempDir dir;
    std::string path;
    // Does not own: it points at the object snapshot holds, for the calls made on SQLiteSnapshot
    // itself. It is valid only until snapshot is reset, and open() renews both together.
    SQLiteSnapshot *store = nullptr;
    Snapshot::ptr snapshot;
    // Counts the store's callback over the whole test and is not reset by open(), so 0 after a
    // reopen means that the existing database was kept.
    int cleared = 0;
};

TEST_F(SnapshotTest, StoredFormsAndKeys)
{
    // Without a base path an absolute path gains the prefix "/C" and a relative one stays as it
    // is. The key is the stored form in lower case, except that the empty path has the key "/".
    struct
    {
        std::string local, stored, key;
    } cases[] = {
        {"/Data/Report.TXT", "/C/Data/Report.TXT", "/c/data/report.txt"},
        {"/", "/C/", "/c/"},
        {"relative/x", "relative/x", "relative/x"},
        {"", "", "/"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.stored, store->toStoredPath(c.local));
        EXPECT_EQ(c.key, SQLiteSnapshot::keyOf(c.stored));
    }
    // The way back strips only "/C" followed by a slash. "/C" alone and paths with another first
    // component come back unchanged.
    EXPECT_EQ("/Data/Report.TXT", store->toLocalPath("/C/Data/Report.TXT"));
    EXPECT_EQ("/1/x", store->toLocalPath("/1/x"));
    EXPECT_EQ("/C", store->toLocalPath("/C"));
    EXPECT_EQ("/D/x", store->toLocalPath("/D/x"));  // no other drive exists here
    // With a base path, the stored form is the rest after the base and has no "/C":
    // "/srv/Sync/a/b.txt" becomes "/a/b.txt". A path outside the base has no stored form and
    // throws.
    snapshot->setBasePath("/srv/Sync");
    EXPECT_EQ("/a/b.txt", store->toStoredPath("/srv/Sync/a/b.txt"));
    EXPECT_EQ("/srv/Sync/a/b.txt", store->toLocalPath("/a/b.txt"));
    EXPECT_THROW(store->toStoredPath("/srv/Other/x"), std::invalid_argument);
}

TEST_F(SnapshotTest, FreshStoreAndMetaValues)
{
    EXPECT_EQ("sqlite", snapshot->type());
    EXPECT_TRUE(snapshot->isPersistent());
    EXPECT_EQ(path, snapshot->path());
    EXPECT_TRUE(snapshot->needsInitialSync());
    // No row exists for these values yet, so the getters answer with their defaults. The listing
    // of meta below, with its three rows, shows that reading them wrote nothing.
    EXPECT_EQ(-2, snapshot->getRootAdmin());
    EXPECT_EQ(-1, snapshot->getPartner());
    EXPECT_EQ(0u, snapshot->getMo());
    EXPECT_EQ("", snapshot->getDataCenterSite());
    EXPECT_FALSE(snapshot->isInitialDownloadInProgress());
    EXPECT_FALSE(snapshot->hasContent());
    EXPECT_EQ("schema|16\nusername|alice\ninitialized|0\n",
              cli("SELECT key, value FROM meta ORDER BY rowid;"));

    snapshot->setInitialized();
    EXPECT_FALSE(snapshot->needsInitialSync());
    snapshot->setMo(0xFFFFFFFFFFFFFFF0ull);
    // The UPDATE handles a seed row that already exists and the INSERT one that does not, so seed
    // reads 9 afterwards in either case.
    cli("UPDATE meta SET value = 9 WHERE key = 'seed';");
    cli("INSERT INTO meta VALUES ('seed', 9);");
    snapshot->setMo(5);
    EXPECT_EQ(5u, snapshot->getMo());
    EXPECT_EQ(9u, snapshot->getSeed());
    // Zero is special: it takes seed back to 0 as well, while the setMo(5) above left seed at 9.
    snapshot->setMo(0);
    EXPECT_EQ(0u, snapshot->getMo());
    EXPECT_EQ(0u, snapshot->getSeed());
    snapshot->setRescanTime(1700000000);
    // Above the largest signed 64-bit value, the widest integer SQLite has, so the top bit must
    // survive the conversion both ways.
    snapshot->setContainer(0x8000000000000001ull);
    snapshot->setRootAdmin(3);
    snapshot->setPartner(-7);
    // The quote would end the literal early if the value were pasted unescaped into the SQL text.
    snapshot->setDataCenterSite("eu'1");
    snapshot->setInitialDownloadInProgress(true);
    // Only the first four characters are compared, which drops the newline the CLI prints after
    // the value.
    EXPECT_EQ("true",
              cli("SELECT value FROM meta WHERE key = 'initialDownloadInProgress';").substr(0, 4));
    EXPECT_EQ(1700000000u, snapshot->getRescanTime());
    EXPECT_EQ(0x8000000000000001ull, snapshot->getContainer());
    EXPECT_EQ(3, snapshot->getRootAdmin());
    EXPECT_EQ(-7, snapshot->getPartner());
    EXPECT_EQ("eu'1", snapshot->getDataCenterSite());
    EXPECT_TRUE(snapshot->isInitialDownloadInProgress());
    // Switching the flag off removes its row instead of storing a false value, as the count of 0
    // below shows.
    snapshot->setInitialDownloadInProgress(false);
    EXPECT_FALSE(snapshot->isInitialDownloadInProgress());
    EXPECT_EQ("0\n", cli("SELECT COUNT(*) FROM meta WHERE key = 'initialDownloadInProgress';"));
    // A NULL value reads as the default; "initialized" NULL means no initial sync is due.
    cli("UPDATE meta SET value = NULL WHERE key IN ('rootadmin', 'initialized');");
    EXPECT_EQ(-2, snapshot->getRootAdmin());
    EXPECT_FALSE(snapshot->needsInitialSync());
    // Values survive a reopen.
    open("alice");
    EXPECT_EQ(0x8000000000000001ull, snapshot->getContainer());
    EXPECT_EQ(0, cleared);
}

TEST_F(SnapshotTest, FileRecordRoundTripAndDirectoryRows)
{
    Snapshot::FileInfo info = record(12345, 99);
    info.originator = "host-1";
    // The explicit length keeps the leading zero byte; built from the literal alone, the string
    // would be empty and the test would not cover binary ids.
    info.objectid = std::string("\x00\x01obj", 5);
    info.sha1 = Ostrel::sha1("content");
    info.patchcount = 4;
    info.format = 2;
    info.isPatch = 1;
    info.signature = makeSignature(3);
    snapshot->setFile("/Docs/b.txt", &info);

    std::string recorded;
    // The look-up ignores case, and recorded receives the spelling the row was written with, not
    // the one asked for. The second argument asks for the signature; the call without it further
    // down leaves that pointer empty.
    Snapshot::FileInfo::ptr back = snapshot->getFile("/docs/B.TXT", true, &recorded);
    ASSERT_TRUE(back);
    EXPECT_EQ("/Docs/b.txt", recorded);
    EXPECT_EQ(12345u, back->size);
    EXPECT_EQ(info.mtime, back->mtime);
    EXPECT_EQ(99, back->stime);
    EXPECT_EQ("host-1", back->originator);
    EXPECT_EQ(info.objectid, back->objectid);
    EXPECT_EQ(info.sha1, back->sha1);
    EXPECT_EQ(4, back->patchcount);
    EXPECT_EQ(2, back->format);
    EXPECT_EQ(1, back->isPatch);
    ASSERT_TRUE(back->signature);
    EXPECT_TRUE(back->signature->sameBlocks(*info.signature));
    EXPECT_FALSE(snapshot->getFile("/Docs/b.txt")->signature);
    EXPECT_EQ(12345u, snapshot->fileSize("/Docs/b.txt"));
    // A missing row reports size 0, just as an empty file would, so fileSize cannot tell whether a
    // record exists.
    EXPECT_EQ(0u, snapshot->fileSize("/Docs/none"));
    EXPECT_EQ("/Docs/b.txt", snapshot->pathBySha1(info.sha1));
    EXPECT_EQ("", snapshot->pathBySha1(Ostrel::sha1("other")));

    // The directory chain: root "/" (no parent), /C, /C/Docs, each stime 0 and present.
    EXPECT_EQ("1||/|/|0|0\n2|1|/C|/c|0|0\n3|2|/C/Docs|/c/docs|0|0\n",
              cli("SELECT id, parent_id, path, key, deleted, stime FROM directories ORDER BY id;"));
    // The directory_id 3 is the row of /C/Docs listed above, the file's direct parent. The format
    // column is 3 because it packs format 2 and isPatch 1 together.
    EXPECT_EQ("/C/Docs/b.txt|/c/docs/b.txt|3|3\n",
              cli("SELECT path, key, directory_id, format FROM files;"));
    EXPECT_TRUE(snapshot->hasContent());
    EXPECT_EQ(1, snapshot->fileCount());
    EXPECT_EQ(12345u, snapshot->totalSize());
}

TEST_F(SnapshotTest, SignatureKeptByInPlaceWritesAndClearedByReplace)
{
    Snapshot::FileInfo info = record(10);
    info.signature = makeSignature(2);
    snapshot->setFile("/a/f", &info);
    Snapshot::FileInfo plain = record(20);
    // This record carries no signature, and an in-place write then leaves the stored one alone:
    // the size changes to 20 while the two blocks stay. A caller with new content has to replace
    // the row or set the signature itself.
    snapshot->setFile("/a/f", &plain);
    Snapshot::FileInfo::ptr back = snapshot->getFile("/a/f", true);
    ASSERT_TRUE(back && back->signature);
    EXPECT_EQ(20u, back->size);
    // With the third argument true the row is replaced as a whole, so the signature it held is
    // lost unless the new record brings one.
    snapshot->setFile("/a/f", &plain, true);
    EXPECT_FALSE(snapshot->getFile("/a/f", true)->signature);
    snapshot->setSignature("/a/f", makeSignature(1));
    EXPECT_EQ(1u, snapshot->getFile("/a/f", true)->signature->blocks.size());
    // A null pointer is stored as SQL NULL, not as an empty signature, and so clears the column.
    snapshot->setSignature("/a/f", Snapshot::SignaturePtr());
    EXPECT_EQ("1\n", cli("SELECT signature IS NULL FROM files;"));
    // A malformed stored signature reads as none.
    cli("UPDATE files SET signature = x'00112233';");
    EXPECT_FALSE(snapshot->getFile("/a/f", true)->signature);
}

TEST_F(SnapshotTest, DeletingRecords)
{
    Snapshot::FileInfo info = record(1);
    snapshot->setFile("/a/f", &info);
    snapshot->setFile("/a/g", &info);
    snapshot->setFile("/a/f", nullptr);
    EXPECT_FALSE(snapshot->getFile("/a/f"));
    // A record whose size has all bits set means "no file", and writing it deletes the row just as
    // the null pointer above does.
    Snapshot::FileInfo none = record(~(std::uint64_t)0);
    snapshot->setFile("/a/g", &none);
    EXPECT_FALSE(snapshot->getFile("/a/g"));
    EXPECT_EQ(0, snapshot->fileCount());
    // The directories stay.
    EXPECT_TRUE(snapshot->getDirectory("/a", nullptr));
}

TEST_F(SnapshotTest, FormatColumnDecoding)
{
    Snapshot::FileInfo info = record(1);
    snapshot->setFile("/f", &info);
    // The column holds two values: 2 or more means format 2, otherwise format 1, and the lowest
    // bit is isPatch. So 3 = 2 + 1 reads as format 2 with isPatch 1, 1 as format 1 with isPatch 1,
    // and NULL as 0.
    struct
    {
        const char *stored;
        int format, isPatch;
    } cases[] = {{"3", 2, 1}, {"2", 2, 0}, {"1", 1, 1}, {"0", 1, 0}, {"NULL", 1, 0}};
    for (const auto &c : cases) {
        // Needs no WHERE, as the table holds a single row here.
        cli(std::string("UPDATE files SET format = ") + c.stored + ";");
        Snapshot::FileInfo::ptr back = snapshot->getFile("/f");
        EXPECT_EQ(c.format, back->format) << c.stored;
        EXPECT_EQ(c.isPatch, back->isPatch) << c.stored;
    }
    // Writing: format 1 with isPatch 0 is 0, a new record (format 0, isPatch 2) is 3.
    info.format = 1;
    info.isPatch = 0;
    snapshot->setFile("/f", &info);
    EXPECT_EQ("0\n", cli("SELECT format FROM files;"));
    Snapshot::FileInfo fresh;
    snapshot->setFile("/f", &fresh);
    EXPECT_EQ("3\n", cli("SELECT format FROM files;"));
    // A NULL stime is refused as a value.
    cli("UPDATE files SET stime = NULL;");
    EXPECT_THROW(snapshot->getFile("/f"), sqlitexx::data_error);
}

TEST_F(SnapshotTest, RangesAndChildren)
{
    Snapshot::FileInfo info = record(1);
    // Written out of order, so that a sorted visit below is the store's doing. "/Docs2" begins
    // with the text "/Docs" without lying under it, and would be caught by a plain prefix
    // comparison.
    for (const char *p : {"/Docs/b.txt", "/Docs/sub/e.txt", "/Docs2/f.txt", "/Docs/a.txt"})
        snapshot->setFile(p, &info);
    std::set<std::string> files;
    snapshot->filesInKeyRange(files, "/Docs");
    EXPECT_EQ((std::set<std::string>{"/Docs/a.txt", "/Docs/b.txt", "/Docs/sub/e.txt"}), files);
    // A trailing slash and another case name the same range, so the set stays at three. The empty
    // path, asked for next, covers the whole store.
    snapshot->filesInKeyRange(files, "/docs/");
    EXPECT_EQ(3u, files.size());
    snapshot->filesInKeyRange(files, "");
    EXPECT_EQ(4u, files.size());
    std::vector<std::string> visited;
    snapshot->forEachFileUnder(
        [&](const std::string &p) {
            visited.push_back(p);
            // Returning false ends the walk: after the second path the count is 2, and
            // "/Docs/sub/e.txt" is not visited. The paths come in key order, a.txt before b.txt,
            // though b.txt was written first.
            return visited.size() < 2;
        },
        "/Docs");
    EXPECT_EQ((std::vector<std::string>{"/Docs/a.txt", "/Docs/b.txt"}), visited);

    std::set<std::string> children;
    // The last argument chooses between bare names and full local paths. The set is emptied first,
    // since the next call leaves only full paths in it.
    snapshot->childFiles("/Docs", children, true);
    EXPECT_EQ((std::set<std::string>{"a.txt", "b.txt"}), children);
    snapshot->childFiles("/DOCS", children, false);
    EXPECT_EQ((std::set<std::string>{"/Docs/a.txt", "/Docs/b.txt"}), children);
    std::map<std::string, Snapshot::FileInfo> infos;
    snapshot->childFileInfos("/Docs", infos, true);
    ASSERT_EQ(2u, infos.size());
    EXPECT_EQ(1u, infos["a.txt"].size);
    EXPECT_EQ(7, infos["a.txt"].stime);
    // Under its other name, with the local forms: the same rows, and nothing of "sub".
    std::map<std::string, Snapshot::FileInfo> rows;
    snapshot->filesOfDirectory("/docs", rows, false);
    std::vector<std::string> paths;
    for (const auto &row : rows)
        paths.push_back(row.first);
    ASSERT_EQ((std::vector<std::string>{"/Docs/a.txt", "/Docs/b.txt"}), paths);
    EXPECT_EQ(1u, rows["/Docs/b.txt"].size);
    EXPECT_EQ(7, rows["/Docs/b.txt"].stime);

    // Directories with stime 0 are left out unless deleted ones are asked for too.
    snapshot->childDirectories("/Docs", children, true, false);
    EXPECT_TRUE(children.empty());
    // "sub" has a row only because setFile created the chain of parents for e.txt, with stime 0.
    // It therefore shows up only with the last argument true.
    snapshot->childDirectories("/Docs", children, true, true);
    EXPECT_EQ((std::set<std::string>{"sub"}), children);
    snapshot->putDirectory("/Docs/sub", 55, 0);
    // A state other than 0 counts as deleted, so this directory is left out below in spite of its
    // stime, while "sub" appears now that its stime is 55.
    snapshot->putDirectory("/Docs/gone", 56, 1);
    snapshot->childDirectories("/Docs", children, false, false);
    EXPECT_EQ((std::set<std::string>{"/Docs/sub"}), children);
}

TEST_F(SnapshotTest, DirectoryStateAndPendingDeletions)
{
    snapshot->putDirectory("/x/y", 0, 0);
    // The outputs start at values the call must not leave behind, so one it forgets to write is
    // noticed.
    bool deleted = true;
    std::int64_t stime = -5;
    int state = -9;
    std::string recorded;
    ASSERT_TRUE(snapshot->getDirectory("/X/Y", &deleted, &stime, &state, &recorded));
    EXPECT_FALSE(deleted);
    EXPECT_EQ(0, stime);
    EXPECT_EQ(0, state);
    EXPECT_EQ("/x/y", recorded);
    // stime 0 on an existing directory changes nothing; a non-zero one sets state and stime.
    snapshot->putDirectory("/x/y", 0, 2);
    snapshot->getDirectory("/x/y", &deleted, &stime, &state);
    EXPECT_EQ(0, state);
    // State 2 is the one that both reads as deleted and is listed among the pending deletions
    // below.
    snapshot->putDirectory("/x/y", 44, 2);
    snapshot->getDirectory("/x/y", &deleted, &stime, &state);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(44, stime);
    EXPECT_EQ(2, state);
    // The entry put in beforehand must still be there afterwards: pendingDirectoryDeletions adds
    // to the caller's set, unlike childFiles, which empties it.
    std::set<std::string> pending{"/kept"};
    snapshot->pendingDirectoryDeletions(pending);
    EXPECT_EQ((std::set<std::string>{"/kept", "/x/y"}), pending);
    snapshot->setDirectoryDeleted("/x/y", 0);
    snapshot->getDirectory("/x/y", &deleted, &stime, &state);
    EXPECT_EQ(0, state);
    // Without a row the call returns false but still writes every output, here with state -1,
    // which sets a missing directory apart from state 0. The earlier values of the variables are
    // not kept.
    EXPECT_FALSE(snapshot->getDirectory("/nope", &deleted, &stime, &state, &recorded));
    EXPECT_FALSE(deleted);
    EXPECT_EQ(0, stime);
    EXPECT_EQ(-1, state);
    EXPECT_EQ("", recorded);
    EXPECT_EQ("/x/y", snapshot->directoryPath("/X/y"));
    // An unrecorded directory comes back as it was asked for, so an answer from directoryPath does
    // not prove that a row exists.
    EXPECT_EQ("/Q/r", snapshot->directoryPath("/Q/r"));
    EXPECT_TRUE(snapshot->hasContent());
}

TEST_F(SnapshotTest, RecordedPathOfAnUnknownFileInAKnownDirectory)
{
    snapshot->putDirectory("/Data/Sub", 0, 0);
    std::string recorded;
    // There is no record to return, yet recorded is filled in: the folder's recorded spelling
    // followed by the name asked for. With no folder row either, as in the second look-up, it is
    // the path asked for.
    EXPECT_FALSE(snapshot->getFile("/data/sub/new.txt", false, &recorded));
    EXPECT_EQ("/Data/Sub/new.txt", recorded);
    EXPECT_FALSE(snapshot->getFile("/other/new.txt", false, &recorded));
    EXPECT_EQ("/other/new.txt", recorded);
}

// Lookups of several statements read in one transaction of their own, which ends with them:
// the answers are those of separate reads, nothing stays open (another process can still write
// and the log can be checkpointed to nothing), also when they run inside a caller's transaction.
TEST_F(SnapshotTest, LookupsOfSeveralStatementsLeaveNothingOpen)
{
    snapshot->putDirectory("/Data/Sub", 0, 0);
    Snapshot::FileInfo info = record(42);
    snapshot->setFile("/Data/Sub/known.txt", &info);
    // Run once on its own, once inside a transaction and once after a write in that transaction,
    // always with the same expected answers. The ASSERT in it leaves only the lambda, not the
    // test.
    auto lookups = [&] {
        std::string recorded;
        EXPECT_FALSE(snapshot->getFile("/data/sub/new.txt", false, &recorded));
        EXPECT_EQ("/Data/Sub/new.txt", recorded);
        Snapshot::FileInfo::ptr known = snapshot->getFile("/Data/Sub/known.txt", true, &recorded);
        ASSERT_TRUE(known);
        EXPECT_EQ(42u, known->size);
        EXPECT_EQ("/Data/Sub/known.txt", recorded);
        EXPECT_EQ(42u, snapshot->fileSize("/Data/Sub/known.txt"));
        EXPECT_EQ(0u, snapshot->fileSize("/Data/Sub/new.txt"));
    };
    lookups();
    int code = -1;
    // The insert needs the write lock, so it would fail if the look-ups had left a write
    // transaction open.
    synctest::sqliteCli(path, "INSERT INTO meta VALUES ('probe', 1);", &code);
    EXPECT_EQ(0, code);
    // A reader still in its transaction would keep the log from being emptied (busy = 1).
    EXPECT_EQ("0|0|0\n", cli("PRAGMA wal_checkpoint(TRUNCATE);"));

    snapshot->beginTransaction();
    lookups();
    snapshot->setFile("/Data/Sub/inside.txt", &info);
    lookups();
    snapshot->commitTransaction();
    EXPECT_EQ(42u, snapshot->fileSize("/Data/Sub/inside.txt"));
    // The same check after the commit: look-ups that ran inside the caller's transaction must not
    // outlive it either.
    EXPECT_EQ("0|0|0\n", cli("PRAGMA wal_checkpoint(TRUNCATE);"));
    EXPECT_EQ("2\n", cli("SELECT COUNT(*) FROM files;"));
}

// The size a write reports as replaced is that of the row it overwrote or deleted: the upload's
// quota estimate adds the difference, so another name's row must never count.
TEST_F(SnapshotTest, WriteReportsTheSizeOfTheRowItReplaced)
{
    // The size record() turns into a deletion, as in DeletingRecords.
    const std::uint64_t absent = ~(std::uint64_t)0;
    struct
    {
        const char *name;
        std::vector<std::pair<std::string, std::uint64_t>> before;  // rows written first
        std::string path;
        std::uint64_t size;  // absent: a deletion
        bool replace;
        std::uint64_t previous;
        int filesAfter;
    } cases[] = {
        {"new file in a recorded folder", {{"/Data/a.txt", 5}}, "/Data/b.txt", 9, false, 0, 2},
        {"new file in a new folder", {}, "/New/Sub/b.txt", 9, false, 0, 1},
        {"rewrite", {{"/Data/a.txt", 5}}, "/Data/a.txt", 9, false, 5, 1},
        {"rewrite, replacing the row", {{"/Data/a.txt", 5}}, "/Data/a.txt", 9, true, 5, 1},
        {"deletion", {{"/Data/a.txt", 5}}, "/Data/a.txt", absent, false, 5, 0},
        {"deletion of a file without a row", {{"/Data/a.txt", 5}}, "/Data/c.txt", absent, false,
         0, 1},
        {"new name differing only in case", {{"/Data/Report.TXT", 7}}, "/Data/report.txt", 9,
         false, 0, 2},
        {"rewrite of the second spelling",
         {{"/Data/Report.TXT", 7}, {"/Data/report.txt", 3}},
         "/Data/report.txt",
         9,
         false,
         3,
         2},
        {"deletion of the second spelling",
         {{"/Data/Report.TXT", 7}, {"/Data/report.txt", 3}},
         "/Data/report.txt",
         absent,
         false,
         3,
         1},
        {"deletion of a spelling without a row", {{"/Data/Report.TXT", 7}}, "/DATA/REPORT.TXT",
         absent, false, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty store, so filesAfter counts only the rows of that case.
        snapshot->clear();
        for (const auto &row : c.before) {
            Snapshot::FileInfo info = record(row.second);
            snapshot->setFile(row.first, &info);
        }
        Snapshot::FileInfo info = record(c.size);
        // A value no case expects, so a write that fails to report is caught also where the right
        // answer is 0. For "rewrite", 5 is replaced by 9 and previous becomes 5, a difference of
        // 4.
        std::uint64_t previous = 12345;
        snapshot->setFile(c.path, &info, c.replace, &previous);
        EXPECT_EQ(c.previous, previous);
        EXPECT_EQ(c.filesAfter, snapshot->fileCount());
        if (c.size != absent) {
            // Found by its exact spelling: after "new name differing only in case" this must read
            // 9, not the 7 of the other row under the same key.
            Snapshot::FileInfo::ptr written = snapshot->getFile(c.path);
            ASSERT_TRUE(written);
            EXPECT_EQ(c.size, written->size);
        }
    }
}

TEST_F(SnapshotTest, NamesDifferingOnlyInCaseKeepTwoRows)
{
    Snapshot::FileInfo upper = record(1), lower = record(2);
    {
        ostreltest::LogCapture capture("zosync:snapshot");
        snapshot->setFile("/Data/Report.TXT", &upper);
        snapshot->setFile("/Data/report.txt", &lower);
        // The second write finds another spelling under its key and stores its own row all the
        // same, leaving a message in the log.
        EXPECT_FALSE(capture.matching("differ only in case").empty());
    }
    EXPECT_EQ(2, snapshot->fileCount());
    std::string recorded;
    // Both rows share one key, so the exact spelling has to decide; going by the key alone, one of
    // these two look-ups would return the other's size.
    EXPECT_EQ(1u, snapshot->getFile("/Data/Report.TXT", false, &recorded)->size);
    EXPECT_EQ("/Data/Report.TXT", recorded);
    EXPECT_EQ(2u, snapshot->getFile("/Data/report.txt", false, &recorded)->size);
    EXPECT_EQ("/Data/report.txt", recorded);
    // A third spelling finds the first recorded one, as every look-up ignores case.
    EXPECT_EQ(1u, snapshot->getFile("/DATA/REPORT.TXT")->size);
    // Rewriting either touches only its own row.
    Snapshot::FileInfo again = record(3);
    // Even a replacing write must pick its row by the exact path. Chosen by key, it would
    // overwrite or remove "/Data/Report.TXT" as well.
    snapshot->setFile("/Data/report.txt", &again, true);
    EXPECT_EQ(1u, snapshot->fileSize("/Data/Report.TXT"));
    EXPECT_EQ(3u, snapshot->fileSize("/Data/report.txt"));
    std::set<std::string> listed;
    snapshot->filesInKeyRange(listed, "/Data");
    EXPECT_EQ((std::set<std::string>{"/Data/Report.TXT", "/Data/report.txt"}), listed);
    snapshot->childFiles("/Data", listed, true);
    EXPECT_EQ((std::set<std::string>{"Report.TXT", "report.txt"}), listed);
    // Deleting a spelling that is not recorded deletes nothing.
    snapshot->setFile("/DATA/REPORT.TXT", nullptr);
    EXPECT_EQ(2, snapshot->fileCount());
    // Deleting the first leaves the second, which stays reachable under the shared key.
    snapshot->setFile("/Data/Report.TXT", nullptr);
    EXPECT_EQ(1, snapshot->fileCount());
    // The look-up may still succeed here through the shared key, with the other row. What must not
    // come back is the deleted spelling.
    EXPECT_FALSE(snapshot->getFile("/Data/Report.TXT", false, &recorded) &&
                 recorded == "/Data/Report.TXT");
    EXPECT_EQ(3u, snapshot->fileSize("/Data/report.txt"));
    EXPECT_EQ("/c/data/report.txt\n", cli("SELECT key FROM files;"));
    // Directories too.
    snapshot->putDirectory("/Photos", 5, 0);
    snapshot->putDirectory("/photos", 6, 0);
    std::int64_t stime = 0;
    bool deleted;
    snapshot->getDirectory("/Photos", &deleted, &stime);
    EXPECT_EQ(5, stime);
    snapshot->getDirectory("/photos", &deleted, &stime);
    EXPECT_EQ(6, stime);
    // Each spelling leads to its own row; one without a row to the row under the shared key.
    const struct
    {
        const char *asked, *recorded;
        std::int64_t stime;
    } folders[] = {{"/Photos", "/Photos", 5}, {"/photos", "/photos", 6}, {"/PHOTOS", "/Photos", 5}};
    for (const auto &f : folders) {
        SCOPED_TRACE(f.asked);
        // "/PHOTOS" has no row, so it falls back to the key and gets "/Photos" with stime 5, the
        // one recorded first.
        std::string recordedFolder;
        stime = 0;
        EXPECT_TRUE(snapshot->getDirectory(f.asked, &deleted, &stime, nullptr, &recordedFolder));
        EXPECT_EQ(f.stime, stime);
        EXPECT_EQ(f.recorded, recordedFolder);
        EXPECT_EQ(f.recorded, snapshot->directoryPath(f.asked));
        // A file without a row takes its folder's recorded spelling.
        EXPECT_FALSE(snapshot->getFile(std::string(f.asked) + "/new.txt", false, &recorded));
        EXPECT_EQ(std::string(f.recorded) + "/new.txt", recorded);
    }
    Snapshot::FileInfo inLower = record(4);
    // The file hangs on the row of "/photos", and childFiles follows that link and not the shared
    // key. So "/Photos" lists nothing although both folders have the same key.
    snapshot->setFile("/photos/x.jpg", &inLower);
    snapshot->childFiles("/photos", listed, true);
    EXPECT_EQ((std::set<std::string>{"x.jpg"}), listed);
    snapshot->childFiles("/Photos", listed, true);
    EXPECT_TRUE(listed.empty());
}

TEST_F(SnapshotTest, PathsUnderMatchesWildcardCharactersOnlyThemselves)
{
    snapshot->setBasePath("/srv/Sync");
    Snapshot::FileInfo info = record(1, 11);
    // An underscore and a percent sign are wildcards in LIKE. Taken as such, "/a_b%" would also
    // match "/aXbY/y", so that path serves as the counterexample.
    for (const char *p :
         {"/srv/Sync/a_b%/x", "/srv/Sync/aXbY/y", "/srv/Sync/a_b%/sub/z", "/srv/Sync/a\\b/w"})
        snapshot->setFile(p, &info);
    Snapshot::PathTimeSet found;
    // The argument is relative to the base path, while the paths entered in the set are full local
    // ones.
    snapshot->pathsUnder("/a_b%", found);
    Snapshot::PathTimeSet expected{{"/srv/Sync/a_b%/x", 11}, {"/srv/Sync/a_b%/sub/z", 11}};
    EXPECT_EQ(expected, found);
    found.clear();
    // A backslash is a likely escape character in a LIKE pattern and must stand for itself as
    // well; the quote asked for next must not end a literal.
    snapshot->pathsUnder("/a\\b", found);
    EXPECT_EQ((Snapshot::PathTimeSet{{"/srv/Sync/a\\b/w", 11}}), found);
    found.clear();
    snapshot->pathsUnder("/a'b", found);
    EXPECT_TRUE(found.empty());
    // A NULL stime is entered as 0.
    cli("UPDATE files SET stime = NULL WHERE path = '/aXbY/y';");
    // The row was written as "aXbY", so this shows in passing that the match ignores case.
    snapshot->pathsUnder("/AXBY", found);
    EXPECT_EQ((Snapshot::PathTimeSet{{"/srv/Sync/aXbY/y", 0}}), found);
}

TEST_F(SnapshotTest, FailedWriteRollsItsSavepointBackAndLeavesNoTransaction)
{
    // The trigger refuses a file row whose path ends in "/poison". That insert comes after the
    // rows of the parent directories, so the write fails halfway, with something to undo.
    cli("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.path LIKE '%/poison' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    open("alice");
    Snapshot::FileInfo info = record(1);
    EXPECT_THROW(snapshot->setFile("/new/dir/poison", &info), sqlitexx::sqlite_error);
    // The directory rows made inside the savepoint are gone, and nothing is left open: the CLI can
    // write (it would be locked out by an open transaction).
    EXPECT_FALSE(snapshot->getDirectory("/new/dir", nullptr));
    int code = -1;
    synctest::sqliteCli(path, "INSERT INTO meta VALUES ('probe', 1);", &code);
    EXPECT_EQ(0, code);
    snapshot->setFile("/new/dir/fine", &info);
    EXPECT_TRUE(snapshot->getFile("/new/dir/fine"));
    // Same inside a caller's transaction: only the failed write is undone.
    snapshot->beginTransaction();
    snapshot->setFile("/t/keep", &info);
    // The savepoint of this write is rolled back while the transaction around it goes on and can
    // still be committed. Undoing the whole transaction here would lose "/t/keep".
    EXPECT_THROW(snapshot->setFile("/t/poison", &info), sqlitexx::sqlite_error);
    snapshot->commitTransaction();
    EXPECT_TRUE(snapshot->getFile("/t/keep"));
    // The two rows are "/new/dir/fine" and "/t/keep"; neither poison path got in.
    EXPECT_EQ("2\n", cli("SELECT COUNT(*) FROM files;"));
}

TEST_F(SnapshotTest, TransactionsNestAndRollBack)
{
    Snapshot::FileInfo info = record(1);
    snapshot->beginTransaction();
    snapshot->setFile("/outer", &info);
    // A transaction begun inside another ends on its own: this rollback takes back "/inner" only,
    // and "/outer" waits for the commit that follows.
    snapshot->beginTransaction();
    snapshot->setFile("/inner", &info);
    snapshot->rollbackTransaction();
    snapshot->commitTransaction();
    EXPECT_TRUE(snapshot->getFile("/outer"));
    EXPECT_FALSE(snapshot->getFile("/inner"));
    snapshot->beginTransaction();
    snapshot->setFile("/undone", &info);
    // The helper does the same as the method, but does not let an error out, which suits callers
    // that are already handling a failure.
    rollbackSnapshot(snapshot);
    EXPECT_FALSE(snapshot->getFile("/undone"));
    // Nothing open: the error is logged and swallowed.
    ostreltest::LogCapture capture("zosync:snapshot");
    rollbackSnapshot(snapshot);
    // A null pointer is accepted and logs nothing, so the single error counted below comes from
    // the call before it.
    rollbackSnapshot(Snapshot::ptr());
    EXPECT_EQ(1u, capture.texts(Ostrel::ERROR).size());
}

TEST_F(SnapshotTest, RewritesUseNoRowIdsAndNewFilesGoUnderTheirOwnDirectory)
{
    Snapshot::FileInfo info = record(1);
    snapshot->setFile("/a/f", &info);
    Snapshot::FileInfo update = record(2);
    // Three rewrites, so that a statement using up one id per attempt would leave a gap before the
    // id of "/a/g".
    for (int i = 0; i < 3; ++i)
        snapshot->setFile("/a/f", &update);
    snapshot->setFile("/a/g", &info);
    snapshot->setFile("/b/h", &info);
    // Back to the first directory after a file in another: the row must point at /C/a, not at the
    // directory of the file written just before.
    snapshot->setFile("/a/i", &info);
    // In-place rewrites use up no ids: the next new file takes the next one, as a single insert
    // would have.
    EXPECT_EQ("1|/C/a/f|/C/a|2\n2|/C/a/g|/C/a|1\n3|/C/b/h|/C/b|1\n4|/C/a/i|/C/a|1\n",
              cli("SELECT f.id, f.path, d.path, f.size FROM files f JOIN directories d ON "
                  "d.id = f.directory_id ORDER BY f.id;"));
    // SQLite keeps in sqlite_sequence the highest id handed out for the table; 4 for four files
    // means that the rewrites took none.
    EXPECT_EQ("files|4\n", cli("SELECT name, seq FROM sqlite_sequence WHERE name = 'files';"));
}

TEST_F(SnapshotTest, FilesAfterARollbackOrAClearFindTheirDirectoryRowsAnew)
{
    // Files of one directory one after the other, then the directory row vanishes with the
    // transaction that made it: the next file of that directory must recreate the row, never
    // point at the vanished one.
    Snapshot::FileInfo info = record(1);
    // A LEFT JOIN, so a file whose directory row is gone prints an empty line instead of vanishing
    // from the result. The comparison then shows the dangling id.
    auto directoryOf = [this](const std::string &stored) {
        return cli("SELECT d.path FROM files f LEFT JOIN directories d ON d.id = "
                   "f.directory_id WHERE f.path = '" +
                   stored + "';");
    };
    snapshot->beginTransaction();
    snapshot->setFile("/m/a", &info);
    snapshot->setFile("/m/b", &info);
    snapshot->rollbackTransaction();
    EXPECT_FALSE(snapshot->getDirectory("/m", nullptr));
    // If the store still went by the id it used for "/m/a" and "/m/b", this file would point at a
    // row the rollback removed.
    snapshot->setFile("/m/c", &info);
    EXPECT_EQ("/C/m\n", directoryOf("/C/m/c"));

    // A failed write inside the caller's transaction, then its rollback.
    cli("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.path LIKE '%/poison' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    open("alice");
    snapshot->beginTransaction();
    snapshot->setFile("/n/a", &info);
    // Two undo steps follow each other here: the failed write takes back its savepoint, then the
    // transaction takes back the row of /n that "/n/a" had made.
    EXPECT_THROW(snapshot->setFile("/n/poison", &info), sqlitexx::sqlite_error);
    snapshot->rollbackTransaction();
    snapshot->setFile("/n/b", &info);
    EXPECT_EQ("/C/n\n", directoryOf("/C/n/b"));

    // A cleared store starts without rows.
    snapshot->setFile("/k/a", &info);
    snapshot->setFile("/k/b", &info);
    snapshot->clear();
    snapshot->setFile("/k/c", &info);
    EXPECT_EQ("/C/k\n", directoryOf("/C/k/c"));
    // Exactly one row: after the clear the directory is made again once, and nothing of the
    // earlier one remains.
    EXPECT_EQ("1\n", cli("SELECT COUNT(*) FROM directories WHERE key = '/c/k';"));
}

TEST_F(SnapshotTest, ResumeTokens)
{
    // The explicit length of 6 keeps the zero byte in the middle; the token must come back whole
    // and not cut after "tok".
    store->putResumeToken("/a/file", "hash1", std::string("tok\0en", 6));
    EXPECT_EQ(std::string("tok\0en", 6), store->getResumeToken("/a/file", "hash1"));
    EXPECT_EQ("/C/a/file\n", cli("SELECT filename FROM resume_put;"));
    store->putResumeToken("/a/file", "hash2", "token2");
    EXPECT_EQ("token2", store->getResumeToken("/a/file", "hash2"));
    // Asking with a hash that does not match returns nothing and also drops the token: the next
    // line asks with the right hash and gets nothing either. A look-up here can therefore change
    // the store.
    EXPECT_EQ("", store->getResumeToken("/a/file", "other"));
    EXPECT_EQ("", store->getResumeToken("/a/file", "hash2"));
    store->putResumeToken("/b", "h", "t");
    store->removeResumeToken("/b");
    EXPECT_EQ("", store->getResumeToken("/b", "h"));

    store->putResumeToken("/old", "h", "t");
    store->putResumeToken("/young", "h", "t");
    // The two ages lie on either side of seven days, which is 604800 seconds: one 10 seconds past
    // it, the other 100 seconds short. The distance keeps a slow run from pushing the young token
    // over the limit.
    cli("UPDATE resume_put SET timestamp = datetime('now', '-604810 seconds') WHERE filename = "
        "'/C/old';"
        "UPDATE resume_put SET timestamp = datetime('now', '-604700 seconds') WHERE filename = "
        "'/C/young';");
    store->expireResumeTokens();
    EXPECT_EQ("", store->getResumeToken("/old", "h"));
    EXPECT_EQ("t", store->getResumeToken("/young", "h"));
}

TEST_F(SnapshotTest, PartialDownloads)
{
    // The same object through its other interface, as code that only resumes downloads would use
    // it.
    ResumeData *resume = store;
    ResumeData::PartialDownload record;
    record.stime = 42;
    record.localPath = "/x/y'z";
    record.keyFingerprint = std::string("\x01\x00", 2);
    // The key holds a quote and a percent sign, and a second one below differs from it only by an
    // underscore. Pattern matching or unescaped SQL would mix the two up or fail.
    resume->putPartialDownload("/m'an%ifest", record);
    ResumeData::PartialDownload out;
    ASSERT_TRUE(resume->getPartialDownload("/m'an%ifest", out));
    EXPECT_EQ(42, out.stime);
    EXPECT_EQ("/x/y'z", out.localPath);
    EXPECT_EQ(record.keyFingerprint, out.keyFingerprint);
    EXPECT_FALSE(out.downloadComplete);
    resume->markDownloadComplete("/m'an%ifest");
    // No row has this key yet. The mark must not reach the row stored under it a few lines below,
    // which has to read as incomplete.
    resume->markDownloadComplete("/m_an%ifest");
    resume->getPartialDownload("/m'an%ifest", out);
    EXPECT_TRUE(out.downloadComplete);
    // An empty fingerprint is stored as NULL, which the count below confirms for this one row.
    record.keyFingerprint.clear();
    resume->putPartialDownload("/m_an%ifest", record);
    std::map<std::string, ResumeData::PartialDownload> all = resume->allPartialDownloads();
    ASSERT_EQ(2u, all.size());
    EXPECT_FALSE(all["/m_an%ifest"].downloadComplete);
    EXPECT_TRUE(all["/m'an%ifest"].downloadComplete);
    EXPECT_EQ("1\n", cli("SELECT COUNT(*) FROM resume_get WHERE key_fingerprint IS NULL;"));
    // Removes by the exact key: the row with the quote is still there, as the reads of it further
    // down raise a data error instead of returning false.
    resume->removePartialDownload("/m_an%ifest");
    EXPECT_FALSE(resume->getPartialDownload("/m_an%ifest", out));
    // Rows written before download_complete existed hold NULL there: refused as a value.
    cli("UPDATE resume_get SET download_complete = NULL;");
    EXPECT_THROW(resume->getPartialDownload("/m'an%ifest", out), sqlitexx::data_error);
    EXPECT_THROW(resume->allPartialDownloads(), sqlitexx::data_error);
    store->putResumeToken("/t", "h", "t");
    // Resets more than the partial downloads: the upload token goes too, and the store's callback
    // runs once.
    resume->clearAll();
    EXPECT_EQ(1, cleared);
    EXPECT_TRUE(resume->allPartialDownloads().empty());
    EXPECT_EQ("", store->getResumeToken("/t", "h"));
}

TEST_F(SnapshotTest, ClearStartsEmptyAndRemovesSideFiles)
{
    Snapshot::FileInfo info = record(1);
    snapshot->setFile("/f", &info);
    snapshot->setInitialized();
    synctest::sqliteCli(path, "SELECT 1;");
    // Side files of another life of the database (a crash, a copy put back). The open store's own
    // log and index are live, so the stale ones are laid down while it is closed.
    snapshot.reset();
    for (const char *suffix : {"-journal", "-wal", "-shm"}) {
        FILE *f = fopen((path + suffix).c_str(), "w");
        fputs("stale", f);
        fclose(f);
    }
    open("alice");
    // Opening over the stale side files must keep the database, so the only call of the callback
    // is the one made by clear() below.
    ASSERT_EQ(0, cleared);
    snapshot->clear();
    EXPECT_EQ(1, cleared);
    EXPECT_EQ(0, snapshot->fileCount());
    EXPECT_TRUE(snapshot->needsInitialSync());
    // Beside the new database only its own log and index: none of the stale bytes.
    for (const char *suffix : {"-journal", "-wal", "-shm"}) {
        std::ifstream in(path + suffix, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A side file that does not exist reads as empty and passes too; whether one may exist at
        // all is checked separately below.
        EXPECT_NE("stale", bytes.substr(0, 5)) << suffix;
    }
    struct stat st;
    // A rollback journal has no place beside a database in WAL mode, so this one must be gone even
    // while the store is open.
    EXPECT_NE(0, ::stat((path + "-journal").c_str(), &st));
    // Closed, it leaves no side file behind.
    snapshot.reset();
    for (const char *suffix : {"-journal", "-wal", "-shm"})
        EXPECT_NE(0, ::stat((path + suffix).c_str(), &st)) << suffix;
}

// Every row is committed on its own as it is written; another process (the sqlite3 CLI) reads it
// while the store is still open, and may write beside it. A database made with a rollback journal
// (an older client's) is taken over with its rows.
TEST_F(SnapshotTest, EachCommitIsReadableByAnotherProcessWhileOpen)
{
    EXPECT_EQ("wal\n", cli("PRAGMA journal_mode;"));
    Snapshot::FileInfo info = record(5);
    snapshot->setFile("/seen/by/cli", &info);
    EXPECT_EQ("1\n", cli("SELECT COUNT(*) FROM files WHERE size = 5;"));
    snapshot->beginTransaction();
    snapshot->setFile("/seen/later", &info);
    // Still 1: the second row is written but not committed, and the other process goes on reading
    // the last committed state without being blocked.
    EXPECT_EQ("1\n", cli("SELECT COUNT(*) FROM files WHERE size = 5;"));
    snapshot->commitTransaction();
    EXPECT_EQ("2\n", cli("SELECT COUNT(*) FROM files WHERE size = 5;"));
    int code = -1;
    synctest::sqliteCli(path, "INSERT INTO meta VALUES ('probe', 2);", &code);
    EXPECT_EQ(0, code);

    // The store has to be closed here, since SQLite leaves WAL mode only when no other connection
    // is open. The CLI then turns the file into the older kind.
    snapshot.reset();
    EXPECT_EQ("delete\n", cli("PRAGMA journal_mode=DELETE;"));
    open("alice");
    EXPECT_EQ(0, cleared);
    EXPECT_EQ(2, snapshot->fileCount());
    // The journal mode is kept in the file, so the CLI reads here what the store set when it
    // opened.
    EXPECT_EQ("wal\n", cli("PRAGMA journal_mode;"));
}

TEST_F(SnapshotTest, FailedResetRaisesAndLaterCallsFailCleanly)
{
    Snapshot::FileInfo info = record(1);
    snapshot->setFile("/f", &info);
    // Something that cannot be deleted takes the database's name.
    ASSERT_EQ(0, ::rename(path.c_str(), (path + ".moved").c_str()));
    // A directory with something in it can be removed neither as a file nor as an empty directory,
    // so the deletion inside clear() must fail.
    ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((path + "/x").c_str(), 0755));
    {
        ostreltest::LogCapture capture("zosync:snapshot");
        EXPECT_THROW(snapshot->clear(), Ostrel::NativeException);
        EXPECT_FALSE(capture.matching("failed to delete snapshot db at " + path + ": ").empty());
        EXPECT_FALSE(capture.matching("; snapshot was not cleared").empty());
    }
    // The callback runs only after a successful reset, so its owner is not told of a clearing that
    // did not happen.
    EXPECT_EQ(0, cleared);
    // After the failed reset the store has no usable database, and calls raise an error instead of
    // working on the file that was moved away.
    EXPECT_THROW(snapshot->fileCount(), sqlitexx::general_error);
    EXPECT_THROW(snapshot->setFile("/g", &info), sqlitexx::general_error);
    ::rmdir((path + "/x").c_str());
    ::rmdir(path.c_str());
    // The store recovers without being built anew: once the name is free, another clear() creates
    // the database and runs the callback. TearDown then checks this new file.
    snapshot->clear();
    EXPECT_EQ(1, cleared);
    EXPECT_EQ(0, snapshot->fileCount());
    ::unlink((path + ".moved").c_str());
}

}  // namespace
