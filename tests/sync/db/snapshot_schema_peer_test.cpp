// state.dat files written by the sqlite3 CLI at every older schema are brought up to 16 with every
// row kept; foreign or unusable files are replaced by an empty store.
#include "sync/db/sqlite_snapshot.h"

#include <fstream>

#include <gtest/gtest.h>

#include "peers/files.h"
#include "sync/db_util.h"

using namespace Sync;

namespace {

using kivotest::fileExists;

// The tables as a file of the given schema version holds them.
std::string schemaSql(int version)
{
    // The base column list is what schema 10 has. Later columns are appended at the end, where
    // ALTER TABLE ADD COLUMN also puts them, so a table made at version 13 has the same column
    // order as one made at 10 and upgraded.
    std::string files = "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path STRING, "
                        "key STRING, directory_id INTEGER, "
                        "size INTEGER NOT NULL, mtime INTEGER NOT NULL, stime INTEGER, originator "
                        "STRING,objectid BLOB";
    if (version >= 11)
        files += ",signature BLOB";
    if (version >= 12)
        files += ",sha1 BLOB";
    if (version >= 13)
        files += ",patchcount INTEGER";
    if (version >= 14)
        files += ",format INTEGER";
    files += ");\n";
    std::string resumeGet = "CREATE TABLE resume_get ( manifest_path TEXT PRIMARY KEY NOT NULL, "
                            "stime INTEGER NOT NULL, local_path TEXT "
                            "NOT NULL, key_fingerprint BLOB";
    // Schema 15 is the one step that changes resume_get instead of files.
    if (version >= 15)
        resumeGet += ", download_complete INTEGER";
    resumeGet += ");\n";
    std::string sql = "CREATE TABLE directories (id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id "
                      "INTEGER, path STRING, key STRING, "
                      "deleted INTEGER, stime INTEGER);\n" +
                      files +
                      "CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value);\n"
                      "CREATE TABLE resume_put ( timestamp INTEGER NOT NULL, filename TEXT PRIMARY "
                      "KEY NOT NULL, sis_hash BLOB NOT "
                      "NULL, resume_token BLOB NOT NULL);\n" +
                      resumeGet +
                      "CREATE UNIQUE INDEX directories_key_idx ON directories (key);\n"
                      "CREATE UNIQUE INDEX files_key_idx ON files (key);\n"
                      "CREATE INDEX files_directory_id_idx ON files (directory_id);\n"
                      "CREATE INDEX directory_parent_id_idx ON directories (parent_id);\n"
                      "CREATE INDEX resume_put_timestamp_idx ON resume_put (timestamp);\n";
    // Schema 16 adds no column, only an index on sha1, which the table has had since version 12.
    if (version >= 16)
        sql += "CREATE INDEX files_sha1_idx ON files (sha1);\n";
    return sql;
}

// Rows that use only the columns every older schema has.
const char kRows[] =
    "INSERT INTO directories VALUES (1, NULL, '/', '/', 0, 0);\n"
    "INSERT INTO directories VALUES (2, 1, '/C', '/c', 0, 0);\n"
    "INSERT INTO directories VALUES (3, 2, '/C/Docs', '/c/docs', 2, 1234);\n"
    "INSERT INTO files (id, path, key, directory_id, size, mtime, stime, originator, objectid) "
    "VALUES "
    "(1, '/C/Docs/A.txt', '/c/docs/a.txt', 3, 10, 1000, 2000, 'host', x'0102');\n"
    "INSERT INTO files (id, path, key, directory_id, size, mtime, stime, originator, objectid) "
    "VALUES "
    "(2, '/C/Docs/it''s.bin', '/c/docs/it''s.bin', 3, 99999999999, -5, 7, NULL, NULL);\n"
    "INSERT INTO resume_put VALUES ('2026-01-01 00:00:00', '/C/Docs/A.txt', x'aa', x'bb');\n"
    "INSERT INTO resume_get (manifest_path, stime, local_path, key_fingerprint) VALUES ('/m', 5, "
    "'/l', NULL);\n"
    "INSERT INTO meta VALUES ('username', 'alice');\n"
    "INSERT INTO meta VALUES ('mo', 77);\n";

// The upgrade statements the store runs, in the order it runs them, for the CLI's own copy.
const char *const kSteps[] = {
    "ALTER TABLE files ADD COLUMN signature BLOB",
    "ALTER TABLE files ADD COLUMN sha1 BLOB",
    "ALTER TABLE files ADD COLUMN patchcount INTEGER",
    "ALTER TABLE files ADD COLUMN format INTEGER",
    "ALTER TABLE resume_get ADD COLUMN download_complete INTEGER",
    "CREATE INDEX files_sha1_idx ON files (sha1)",
};

// Columns are named one by one so the same query gives the same output before and after an upgrade
// adds more. The schema row is left out because an upgrade rewrites it, and hex() makes the blobs
// printable, with NULL shown as an empty string.
const char kOriginalColumns[] =
    "SELECT id, parent_id, path, key, deleted, stime FROM directories ORDER BY id;\n"
    "SELECT id, path, key, directory_id, size, mtime, stime, originator, hex(objectid) FROM files "
    "ORDER BY id;\n"
    "SELECT timestamp, filename, hex(sis_hash), hex(resume_token) FROM resume_put;\n"
    "SELECT manifest_path, stime, local_path, key_fingerprint FROM resume_get;\n"
    "SELECT key, value FROM meta WHERE key <> 'schema' ORDER BY key;\n";

// Each instance gets one schema version as its parameter and its own directory. The integrity
// check in TearDown runs after the test body, when the stores opened in its inner scopes have been
// closed, and it runs even if an assertion ended the body early.
class SnapshotSchema : public ::testing::TestWithParam<int>
{
protected:
    void TearDown() override { EXPECT_EQ("ok\n", synctest::integrityCheck(path)); }
    // Builds a database at the given version in one CLI run: tables, shared rows, then the schema
    // number as an unquoted integer. It returns void because ASSERT_EQ needs that, and a failed
    // assertion returns from this helper only.
    void makeOld(const std::string &file, int version)
    {
        // Starts at a failing value, so the assertion passes only if the CLI call reports success.
        int code = -1;
        std::string out =
            synctest::sqliteCli(file,
                                schemaSql(version) + kRows + "INSERT INTO meta VALUES ('schema', " +
                                    std::to_string(version) + ");\n",
                                &code);
        ASSERT_EQ(0, code) << out;
    }

    // Must stay declared before path, whose initializer uses it.
    synctest::TempDir dir;
    std::string path = dir / "state.dat";
};

TEST_P(SnapshotSchema, OlderSchemaIsUpgradedWithEveryRowKept)
{
    int version = GetParam();
    makeOld(path, version);
    std::string before = synctest::sqliteCli(path, kOriginalColumns);
    // The CLI upgrades its own copy with the same statements: the expected file.
    std::string expected = dir / "expected.dat";
    makeOld(expected, version);
    std::string steps;
    // kSteps[v - 10] is the statement that takes schema v to v + 1. From version 14 the loop runs
    // kSteps[4] and sets schema 15, then kSteps[5] and sets 16. From 16 it adds nothing and the
    // expected file stays as made.
    for (int v = version; v < 16; ++v)
        steps += std::string(kSteps[v - 10]) +
                 ";\nINSERT OR REPLACE INTO meta (key, value) VALUES ('schema', " +
                 std::to_string(v + 1) + ");\n";
    synctest::sqliteCli(expected, steps);

    int cleared = 0;
    {
        // The user matches the username row in kRows; a different stored user would have the file
        // replaced, as the OtherUser case below shows.
        SQLiteSnapshot snapshot(path, "alice", [&] { ++cleared; });
        EXPECT_EQ(0, cleared);
        EXPECT_EQ(2, snapshot.fileCount());
        EXPECT_FALSE(snapshot.needsInitialSync());  // the old file never had "initialized"
        EXPECT_EQ(77u, snapshot.getMo());
        // The store's paths lack the "/C" prefix found in the rows: this one is stored as
        // '/C/Docs/A.txt' with the key '/c/docs/a.txt'.
        Snapshot::FileInfo::ptr a = snapshot.getFile("/Docs/A.txt", true);
        ASSERT_TRUE(a);
        EXPECT_EQ(2000, a->stime);
        // kRows never fills patchcount or format, so both are NULL whether the column was just
        // added or already there. They read back as 0 and 1.
        EXPECT_EQ(0, a->patchcount);
        EXPECT_EQ(1, a->format);
        EXPECT_EQ(0, a->isPatch);
        // The size does not fit in 32 bits (the limit is 4294967295), and the apostrophe in the
        // name checks that the lookup copes with a quote character.
        EXPECT_EQ(99999999999u, snapshot.fileSize("/Docs/it's.bin"));
        ResumeData::PartialDownload partial;
        if (version < 15) {
            EXPECT_THROW(snapshot.getPartialDownload("/m", partial), sqlitexx::data_error);
        }
    }
    // Read through the CLI only after the scope above has closed the store.
    EXPECT_EQ(before, synctest::sqliteCli(path, kOriginalColumns));
    // The dump covers the table definitions as well as the rows, so the wording of kSteps has to
    // match what the store executes. This comparison must come before the write below, which the
    // expected file does not get.
    EXPECT_EQ(synctest::sqliteCli(expected, ".dump\n"), synctest::sqliteCli(path, ".dump\n"));
    {
        // The upgraded store takes a write with every new column.
        SQLiteSnapshot snapshot(path, "alice", [&] { ++cleared; });
        Snapshot::FileInfo info;
        info.size = 1;
        info.sha1 = "sha";
        info.format = 2;
        info.patchcount = 3;
        snapshot.setFile("/Docs/new", &info);
        EXPECT_EQ("/Docs/new", snapshot.pathBySha1("sha"));
        EXPECT_EQ(3, snapshot.getFile("/Docs/new")->patchcount);
        // The counter is shared by both opens, so this also shows that reopening the upgraded file
        // did not clear it.
        EXPECT_EQ(0, cleared);
    }
    EXPECT_EQ("16\n", synctest::sqliteCli(path, "SELECT value FROM meta WHERE key = 'schema';"));
    EXPECT_EQ(
        "files_sha1_idx\n",
        synctest::sqliteCli(path, "SELECT name FROM sqlite_master WHERE name = 'files_sha1_idx';"));
    // TearDown checks only path, so the CLI's copy is checked here.
    EXPECT_EQ("ok\n", synctest::integrityCheck(expected));
}

// The end of Range is exclusive, so versions 10 to 16 run, with 16 as the case that needs no
// upgrade. A new schema version needs a further entry in kSteps, a branch in schemaSql, and higher
// limits here and in the upgrade loop.
INSTANTIATE_TEST_SUITE_P(EveryOlderSchema, SnapshotSchema, ::testing::Range(10, 17));

TEST(SnapshotSchemaNew, FreshFileHasTheTablesIndexesAndMetaRows)
{
    synctest::TempDir dir;
    std::string path = dir / "state.dat";
    {
        // The callback is an empty std::function, which the store has to accept when it creates a
        // file.
        SQLiteSnapshot snapshot(path, "bob", std::function<void()>());
        EXPECT_TRUE(snapshot.needsInitialSync());
    }
    // The name filter hides SQLite's own objects, such as sqlite_sequence, which AUTOINCREMENT
    // creates, and the automatic indexes behind the TEXT primary keys. Sorting type in descending
    // order lists tables before indexes.
    EXPECT_EQ(
        "table|directories\ntable|files\ntable|meta\ntable|resume_get\ntable|resume_put\n"
        "index|directories_key_idx\nindex|directory_parent_id_idx\nindex|files_directory_id_idx\n"
        "index|files_key_idx\nindex|files_sha1_idx\nindex|resume_put_timestamp_idx\n",
        synctest::sqliteCli(path,
                            "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                            "ORDER BY type DESC, name;"));
    // Sorting by rowid also pins the order in which the rows were inserted.
    EXPECT_EQ("schema|16\nusername|bob\ninitialized|0\n",
              synctest::sqliteCli(path, "SELECT key, value FROM meta ORDER BY rowid;"));
    // The CLI prints 16 alike for text and integer, and the value column has no declared type that
    // would convert it, so the storage type is checked separately.
    EXPECT_EQ("integer|integer\n",
              synctest::sqliteCli(
                  path,
                  "SELECT typeof(value), (SELECT typeof(value) FROM meta WHERE key='initialized') "
                  "FROM meta WHERE key = 'schema';"));
    EXPECT_EQ("ok\n", synctest::integrityCheck(path));
}

// One way a state file can look before it is opened, with the expected outcome. If replaced is
// false, the content must survive.
struct Replacement
{
    // Also becomes the test name suffix, so it must be unique and hold only letters, digits or
    // underscores.
    const char *name;
    std::string sql;  // run by the CLI on the file first (empty: raw bytes below)
    std::string rawBytes;  // written as the file when sql is empty
    std::string user;  // the user that opens it
    bool replaced;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Replacement.
void PrintTo(const Replacement &r, std::ostream *os)
{
    *os << r.name;
}

class SnapshotReplacement : public ::testing::TestWithParam<Replacement>
{};

TEST_P(SnapshotReplacement, ForeignOrUnusableFilesStartFromScratch)
{
    const Replacement &c = GetParam();
    synctest::TempDir dir;
    std::string path = dir / "state.dat";
    if (!c.sql.empty()) {
        int code = -1;
        std::string out = synctest::sqliteCli(path, c.sql, &code);
        ASSERT_EQ(0, code) << out;
    } else {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the store opens it.
        std::ofstream(path, std::ios::binary) << c.rawBytes;
    }
    // A left-over journal and WAL must not outlive a replacement.
    std::ofstream(path + "-journal", std::ios::binary) << std::string(600, 'j');
    // Both side files are written after the CLI has finished with the database. The filler is
    // neither a valid journal nor a valid WAL, so there is nothing in it to replay when the file
    // is kept.
    std::ofstream(path + "-wal", std::ios::binary) << std::string(100, 'w');
    int cleared = 0;
    {
        SQLiteSnapshot snapshot(path, c.user, [&] { ++cleared; });
        // A replacement must call the callback exactly once, and a kept file not at all.
        EXPECT_EQ(c.replaced ? 1 : 0, cleared);
        if (c.replaced) {
            EXPECT_EQ(0, snapshot.fileCount());
            EXPECT_TRUE(snapshot.needsInitialSync());
            // The open store keeps a log of its own beside it: not the stale one.
            EXPECT_EQ(std::string::npos, kivotest::readFile(path + "-wal").find("wwww"));
            EXPECT_FALSE(fileExists(path + "-journal"));
        } else {
            // current() deletes the second file row, which leaves one.
            EXPECT_EQ(1, snapshot.fileCount());
        }
    }
    // Closed, the store leaves no side file behind.
    if (c.replaced) {
        for (const char *suffix : {"-journal", "-wal", "-shm"})
            EXPECT_FALSE(fileExists(path + suffix)) << suffix;
    }
    if (c.replaced) {
        // The username row is expected only when a user was given.
        std::string expectedMeta = "schema|16\n" +
                                   (c.user.empty() ? std::string() : "username|" + c.user + "\n") +
                                   "initialized|0\n";
        EXPECT_EQ(expectedMeta,
                  synctest::sqliteCli(path, "SELECT key, value FROM meta ORDER BY rowid;"));
    }
    EXPECT_EQ("ok\n", synctest::integrityCheck(path));
}

// Builds a schema 16 file from the version 14 tables and the last two upgrade steps. The username
// row from kRows is deleted because meta.key is the primary key, so a case inserting its own would
// otherwise fail. No schema row is added either: the caller supplies both through meta, or omits
// them to test their absence.
std::string current(const std::string &meta)
{
    return schemaSql(14) + kSteps[4] + ";\n" + kSteps[5] + ";\n" + kRows +
           "DELETE FROM files WHERE id = 2;\n" + "DELETE FROM meta WHERE key = 'username';\n" +
           meta;
}

// Schemas 9 and 17 lie just outside the accepted range of 10 to 16, and their tables are otherwise
// complete, so the stored number alone decides. A user mismatch counts only when both names are
// present: an empty user opens mallory's file unchanged, and alice keeps a file with no stored
// user.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotReplacement,
    ::testing::Values(
        Replacement{"OtherUser",
                    current("INSERT INTO meta VALUES ('username', 'mallory'); INSERT INTO meta "
                            "VALUES ('schema', 16);"),
                    "", "alice", true},
        Replacement{"SameUser",
                    current("INSERT INTO meta VALUES ('username', 'alice'); INSERT INTO meta "
                            "VALUES ('schema', 16);"),
                    "", "alice", false},
        Replacement{"NoUserGiven",
                    current("INSERT INTO meta VALUES ('username', 'mallory'); INSERT INTO meta "
                            "VALUES ('schema', 16);"),
                    "", "", false},
        Replacement{"NoUserStored", current("INSERT INTO meta VALUES ('schema', 16);"), "", "alice",
                    false},
        Replacement{"Schema9", current("INSERT INTO meta VALUES ('schema', 9);"), "", "alice",
                    true},
        Replacement{"Schema17", current("INSERT INTO meta VALUES ('schema', 17);"), "", "alice",
                    true},
        Replacement{"NoSchemaRow", current(""), "", "alice", true},
        Replacement{"SchemaNull", current("INSERT INTO meta VALUES ('schema', NULL);"), "", "alice",
                    true},
        Replacement{"NotADatabase", "", std::string(4096, '\x5a'), "alice", true},
        Replacement{"TablesWithoutMeta", "CREATE TABLE files (x);", "", "alice", true}),
    [](const ::testing::TestParamInfo<Replacement> &info) { return std::string(info.param.name); });

}  // namespace
