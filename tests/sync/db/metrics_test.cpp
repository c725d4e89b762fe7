// metrics.dat: schema and upgrades checked with the sqlite3 program, continuous and batch records,
// the error-code scheme, the history queries (values bound, never written into SQL), purge,
// recovery from a broken file, and use from fibers on several threads.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/fiber.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/workerpool.h"
#include "sync/db_util.h"
#include "sync/db/metrics.h"
#include "sync/db/sqlite_snapshot.h"
#include "peers/files.h"

using Sync::Metrics;

namespace {

using kivotest::fileExists;

// Gives each test its own temporary directory with one metrics.dat path in it. A test writes
// through a Metrics object from open() and checks through cli(), a separate sqlite3 process, so an
// expectation sees what has really reached the file and not what the object still holds in memory.
// Once the body has ended and its local pointers are gone, TearDown examines the file they left
// behind.
class MetricsTest : public ::testing::Test
{
protected:
    synctest::TempDir dir;
    // Built from dir, so dir must stay declared above it: members are initialised in declaration
    // order.
    std::string path = dir / "metrics.dat";

    // Every call makes a new object on the same path, which is how tests reopen a file left by an
    // earlier object or by another process.
    Metrics::ptr
    open(boost::shared_ptr<Sync::Snapshot> snapshot = boost::shared_ptr<Sync::Snapshot>(),
         bool sync = true)
    {
        return Metrics::ptr(new Metrics(path, Sync::SoftwareVersion(4, 2, 0, 117), "host", -1, snapshot, sync));
    }
    // Rows come back one to a line with columns joined by '|', so expected strings end in a
    // newline, and a query without rows gives an empty string.
    std::string cli(const std::string &sql) { return synctest::sqliteCli(path, sql); }
    // The check also covers tests that broke or replaced the database on purpose: whatever file
    // they end with must be sound. A test that never made the file is let through.
    void TearDown() override
    {
        if (fileExists(path)) {
            EXPECT_EQ(synctest::integrityCheck(path), "ok\n");
        }
    }

    // Fields not set here keep their defaults. A ts of 0 asks addFileRecord to stamp the record
    // with its time of arrival; any other value is stored as given, which lets tests pick rows out
    // by timestamp.
    static Metrics::FileMetrics record(int type, std::int64_t transfered, int code,
                                       std::int64_t ts = 1000, const std::string &name = "/s/f")
    {
        Metrics::FileMetrics r;
        r.filename = name;
        r.type = type;
        r.size = 100;
        r.transfered = transfered;
        r.morvint_code = code;
        r.timestamp = ts;
        // Two seconds in microseconds: AggregateRules gets a download start of 1998 from a record
        // stamped 2000.
        r.transfer_time = 2000000;
        return r;
    }
};

TEST_F(MetricsTest, NewFileHasBothTablesInWalMode)
{
    open();
    // The pointer from open() was dropped at the end of its statement, so this reads a closed
    // database. WAL mode is stored in the file and therefore still shows.
    EXPECT_EQ(cli("PRAGMA journal_mode;"), "wal\n");
    // sqlite_sequence is SQLite's own table, which appears once a table uses AUTOINCREMENT.
    EXPECT_EQ(cli("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;"),
              "backup_metrics\nfile_metrics\nsqlite_sequence\n");
    EXPECT_EQ(cli("SELECT count(*) FROM pragma_table_info('file_metrics');"), "16\n");
    EXPECT_EQ(cli("SELECT count(*) FROM pragma_table_info('backup_metrics');"), "16\n");
}

// Builds the old layout by hand, a 9-column metrics table and a 13-column backup_metrics with one
// row each, then lets the constructor upgrade it. Both rows must survive, with defaults in the
// columns they never had.
TEST_F(MetricsTest, OldMetricsTableIsRenamedAndWidened)
{
    cli("CREATE TABLE metrics (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER, filename "
        "STRING, type "
        "INTEGER NOT NULL, size INTEGER, encoded INTEGER, transfered INTEGER, transfer_time "
        "INTEGER, morvint_code "
        "INTEGER);\n"
        "INSERT INTO metrics (timestamp, filename, type, size) VALUES (5, '/old', 0, 7);\n"
        "CREATE TABLE backup_metrics (id INTEGER PRIMARY KEY AUTOINCREMENT, reported INTEGER NOT "
        "NULL, type INTEGER "
        "NOT NULL, start_time INTEGER NOT NULL, end_time INTEGER NOT NULL, morvint_code INTEGER "
        "NOT NULL, num_files "
        "INTEGER NOT NULL, size INTEGER NOT NULL, files_transferred INTEGER NOT NULL, "
        "bytes_transferred INTEGER NOT "
        "NULL, files_encoded INTEGER NOT NULL, bytes_encoded INTEGER NOT NULL, files_deleted "
        "INTEGER NOT NULL);\n"
        "INSERT INTO backup_metrics VALUES (NULL, 0, 1, 1, 2, 0, 3, 4, 5, 6, 7, 8, 9);\n");
    Metrics::ptr m = open();
    EXPECT_EQ(cli("SELECT name FROM sqlite_master WHERE name='metrics';"), "");
    // An upgraded row gets backup_id -1, the same value that continuous records carry, so old
    // history reads as belonging to no batch.
    EXPECT_EQ(cli("SELECT filename, backup_id, reported, patch_size, flags, transfer_error FROM "
                  "file_metrics;"),
              "/old|-1|0|0|0|0\n");
    EXPECT_EQ(cli("SELECT fullscan, transfer_error, num_transfer_errors FROM backup_metrics;"),
              "0|0|0\n");
    // These arguments switch every filter off: -2 takes any backup id, -1 leaves the start, the
    // end and the row limit open, and false keeps successful rows too.
    std::vector<Metrics::FileMetrics> rows = m->queryFileRecords(-2, -1, -1, false, -1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].filename, "/old");
    EXPECT_EQ(rows[0].encoded, 0);  // NULL reads as 0
    // The 9 is the last of the 13 inserted values, so this also shows that widening the table did
    // not shift the columns.
    EXPECT_EQ(m->lastBackupRecord().files_deleted, 9);
}

// The flag given to addFileRecord picks one of two separate stores. With true the record waits for
// a write group of kWriteGroup records; with false it stays queued until fillBatchTotals gives it
// a batch.
TEST_F(MetricsTest, ContinuousRecordsAreWrittenInGroups)
{
    Metrics::ptr m = open();
    // The name holds a quote, both LIKE wildcards and a double quote; it must come back unchanged,
    // which it would not if it were pasted into the SQL text.
    Metrics::FileMetrics r = record(1, 50, 0, 0, "/s/it's %_\"x");
    time_t before = ::time(nullptr);
    m->addFileRecord(r, true);
    const time_t added = ::time(nullptr);
    // Waiting for its group: not in the file yet, and not among the batch's queued records.
    EXPECT_EQ(cli("SELECT count(*) FROM file_metrics;"), "0\n");
    EXPECT_EQ(m->queuedRecords(), 0u);
    m->writeWaitingRecords();
    EXPECT_EQ(cli("SELECT filename, type, backup_id, reported FROM file_metrics;"),
              "/s/it's %_\"x|1|-1|0\n");
    // The time is the record's arrival, not its write.
    std::int64_t ts = std::stoll(cli("SELECT timestamp FROM file_metrics;"));
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, added);
    // writeWaitingRecords leaves batch records alone: the table stays at one row and the queue
    // holds this record until a batch takes it.
    m->addFileRecord(record(0, 1, 0), false);
    m->writeWaitingRecords();
    EXPECT_EQ(cli("SELECT count(*) FROM file_metrics;"), "1\n");
    EXPECT_EQ(m->queuedRecords(), 1u);

    // A full group goes at once, in arrival order; the next waits again.
    for (size_t i = 0; i < Metrics::kWriteGroup; ++i)
        m->addFileRecord(record(0, 1, 0, 2000 + static_cast<std::int64_t>(i)), true);
    // The range leaves out the first record, which carries the current time. The rest are stamped
    // 2000 up to 2000 + kWriteGroup - 1, so count, minimum and maximum together show that the
    // whole group arrived.
    EXPECT_EQ(cli("SELECT count(*), min(timestamp), max(timestamp), min(id) < max(id) FROM "
                  "file_metrics WHERE timestamp BETWEEN 2000 AND 4999;"),
              std::to_string(Metrics::kWriteGroup) + "|2000|" +
                  std::to_string(2000 + Metrics::kWriteGroup - 1) + "|1\n");
    // Pairs each row with every later id and counts those whose timestamps run backwards. The
    // bound of 4999 keeps the first record out: it has the lowest id but a far later time and
    // would look like a wrong order.
    EXPECT_EQ(cli("SELECT count(*) FROM file_metrics a JOIN file_metrics b ON a.id < b.id WHERE "
                  "b.timestamp >= 2000 AND a.timestamp > b.timestamp AND a.timestamp < 4999;"),
              "0\n");
    m->addFileRecord(record(0, 1, 0, 5000), true);
    EXPECT_EQ(cli("SELECT count(*) FROM file_metrics WHERE timestamp = 5000;"), "0\n");
}

// Every reader of the file rows, and the end of the object, sees the waiting records written.
TEST_F(MetricsTest, WaitingRecordsReachEveryReaderAndTheFile)
{
    Metrics::ptr m = open();
    m->addFileRecord(record(0, 1, 0, 1000, "/a"), true);
    // No explicit write comes before this query, so the row can be found only because the query
    // has the waiting records written first.
    EXPECT_EQ(m->queryFileRecords(-2, -1, -1, false, -1).size(), 1u);
    m->addFileRecord(record(1, 1, 6, 1000, "/b"), true);
    EXPECT_EQ(m->countRecords(Metrics::fileTable(), -2, -1, -1, false), 2);
    m->addFileRecord(record(1, 1, 6, 1000, "/c"), true);
    // Dropping the last pointer runs the destructor, which has to write /c before the connection
    // closes.
    m.reset();
    EXPECT_EQ(cli("SELECT filename FROM file_metrics ORDER BY id;"), "/a\n/b\n/c\n");

    // Purge empties the waiting records with the tables.
    m = open();
    m->addFileRecord(record(0, 1, 0), true);
    m->purge();
    // Had purge cleared the tables alone, this call would now write the leftover record and the
    // count would be 1.
    m->writeWaitingRecords();
    EXPECT_EQ(cli("SELECT count(*) FROM file_metrics;"), "0\n");
}

// A process killed between groups leaves a sound file holding every whole group it wrote; only
// the records still waiting are gone.
TEST_F(MetricsTest, KillBetweenGroupsLosesOnlyTheWaitingRecords)
{
    // Two full groups, then one record short of a third, so the tail is as long as it can be
    // without triggering a write.
    const size_t written = 2 * Metrics::kWriteGroup, waiting = Metrics::kWriteGroup - 1;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The database is opened after the fork because an SQLite connection must not be carried
    // across one.
    if (child == 0) {
        Metrics::ptr m = open();
        for (size_t i = 0; i < written + waiting; ++i)
            m->addFileRecord(record(0, 1, 0, 1000 + static_cast<std::int64_t>(i)), true);
        ::_exit(0);  // as a kill: no destructor runs
    }
    int status = 0;
    // Reaping the child first makes sure that nothing is still writing when the file is read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Timestamps count up from 1000, so the maximum shows which records were kept, namely the
    // first ones without a gap at the end, and not just how many.
    EXPECT_EQ(cli("SELECT count(*), max(timestamp) FROM file_metrics;"),
              std::to_string(written) + "|" + std::to_string(1000 + written - 1) + "\n");
    Metrics::ptr again = open();
    EXPECT_EQ(again->countRecords(Metrics::fileTable(), -2, -1, -1, false),
              static_cast<std::int32_t>(written));
}

// Queues four records and lets one fillBatchTotals call turn them into a batch: it adds them up,
// stores the batch row and the file rows under one new id, empties the queue and hands the totals
// back in b.
TEST_F(MetricsTest, BatchTotals)
{
    boost::shared_ptr<Sync::SQLiteSnapshot> snapshot(
        new Sync::SQLiteSnapshot(dir / "state.dat", "user", std::function<void()>()));
    Sync::Snapshot::FileInfo info;
    info.size = 1000;
    snapshot->setFile("/s/a", &info);
    info.size = 24;
    snapshot->setFile("/s/b", &info);

    Metrics::ptr m = open(snapshot, false);
    Metrics::FileMetrics ok1 = record(0, 100, 0), ok2 = record(0, 200, 0);
    ok2.encoded = 30;
    Metrics::FileMetrics failed = record(0, 10, 6);
    failed.transfer_error = 2500;
    Metrics::FileMetrics del = record(2, 0, 0);
    for (const auto &r : {ok1, ok2, failed, del})
        m->addFileRecord(r, false);

    Metrics::BackupMetrics b;
    b.type = 1;
    b.start_time = 900;
    b.end_time = 1100;
    // Bytes include the failed upload, 100 + 200 + 10 = 310, while files_transferred counts just
    // the two that succeeded. The failed record supplies both error fields, and num_files and size
    // come from the snapshot: two files of 1000 + 24 = 1024 bytes.
    m->fillBatchTotals(b);
    EXPECT_GT(b.id, 0);
    EXPECT_EQ(b.files_transferred, 2);
    EXPECT_EQ(b.bytes_transferred, 310);
    EXPECT_EQ(b.files_deleted, 1);
    EXPECT_EQ(b.num_transfer_errors, 1);
    EXPECT_EQ(b.transfer_error, 2500);
    EXPECT_EQ(b.morvint_code, 6);
    EXPECT_EQ(b.files_encoded, 1);
    EXPECT_EQ(b.bytes_encoded, 30);
    EXPECT_EQ(b.num_files, 2);
    EXPECT_EQ(b.size, 1024);
    EXPECT_EQ(m->queuedRecords(), 0u);
    EXPECT_EQ(
        cli("SELECT count(*) FROM file_metrics WHERE backup_id = " + std::to_string(b.id) + ";"),
        "4\n");
    EXPECT_EQ(cli("SELECT files_transferred, files_deleted, num_transfer_errors, transfer_error, "
                  "morvint_code, "
                  "num_files, size FROM backup_metrics;"),
              "2|1|1|2500|6|2|1024\n");
    EXPECT_EQ(m->lastBackupRecord().id, b.id);
    // The one batch carries error 6, so no successful batch exists; the answer is then a record
    // with id 0 and not an exception.
    EXPECT_EQ(m->lastSuccessfulBackupRecord().id, 0);
    EXPECT_EQ(m->countRecords(Metrics::fileTable(), b.id, -1, -1, true), 1);
    EXPECT_EQ(m->countRecords(Metrics::fileTable(), b.id, -1, -1, false), 4);
    EXPECT_EQ(synctest::integrityCheck(dir / "state.dat"), "ok\n");
}

// Each row gives the inputs and the code they must produce. A non-zero carried code wins over
// everything else, as 12 does over a 404. Otherwise the state decides first: 4 gives 0 even with
// native error 9999, and 8 gives -9. For state 3 the native error and the HTTP status count
// together: 2500 gives 7 with 404, -253 with 302 and -252 without a status.
TEST_F(MetricsTest, ErrorCodeScheme)
{
    struct Case
    {
        // Codes written as 0x8000.... have the top bit set and need the cast, since as int they
        // are negative.
        int state, native, status, carried, code;
    } cases[] = {
        {3, 2500, 404, 0, 7},
        {3, 2500, 0, 0, -252},
        {3, 2500, 302, 0, -253},
        {4, 9999, 0, 0, 0},
        {8, 2500, 404, 0, -9},
        {3, 2500, 404, 12, 12},
        {3, 1001, 0, 0, (int)0x80000007u},
        {3, 3001, 0, 0, -16},
        {3, 4000, 0, 0, -37},
        {3, 4006, 0, 0, (int)0x80000018u},
        {3, 2401, 407, 0, (int)0x80000016u},
        {3, 3404, 416, 0, 1},
        {3, 2503, 503, 0, 17},
        {3, 2000, 415, 0, 16},
        {3, 2400, 412, 0, 6},
        {3, 2400, 403, 0, 4},
        {3, 2400, 500, 0, -2},
        {3, 0, 404, 0, -252},
        {6, 0, 0, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Metrics::errorCode(c.state, c.native, c.status, c.carried), c.code)
            << c.state << " " << c.native << " " << c.status;
}

TEST_F(MetricsTest, AggregateRules)
{
    Metrics::ptr m = open();
    std::vector<Metrics::FileMetrics> rs;
    rs.push_back(record(0, 0, 5));  // upload failed before sending
    rs.push_back(record(0, 0, -9));  // cancelled: no first error
    rs.push_back(record(1, 40, 7, 2000));  // download failed after sending
    rs.push_back(record(1, 60, 0, 3000));
    rs.push_back(record(2, 0, 4));  // failed deletion
    rs.push_back(record(9, 0, 0));  // unknown type
    rs[2].transfer_error = 4001;
    size_t i = 0;
    // aggregate pulls records one at a time until the callback returns false, so it needs no list
    // of its own and the source can be a vector here.
    Metrics::Totals t = m->aggregate([&](Metrics::FileMetrics &out) {
        if (i == rs.size())
            return false;
        out = rs[i++];
        return true;
    });
    // All six records count here, but types 2 and 9 are neither uploads nor downloads. The
    // cancelled upload (-9) and the failed deletion both count as failed, giving 5, -9, 7 and 4.
    EXPECT_EQ(t.records, 6);
    EXPECT_EQ(t.uploads, 2);
    EXPECT_EQ(t.downloads, 2);
    EXPECT_EQ(t.firstUploadError, 5);
    EXPECT_EQ(t.firstDownloadError, 7);
    EXPECT_EQ(t.failedRecords, 4);
    EXPECT_EQ(t.lastTransferError, 4001);
    EXPECT_EQ(t.downloadsOk, 1);
    // The failed download's 40 bytes were moved as well, so they join the 60 of the good one.
    EXPECT_EQ(t.downloadedBytes, 100);
    // The earliest start is the timestamp less the transfer time: 2000 - 2 = 1998, against 2998
    // for the second download. The end is the latest timestamp.
    EXPECT_EQ(t.downloadStart, 1998);
    EXPECT_EQ(t.downloadEnd, 3000);
    EXPECT_EQ(t.snapshotFiles, 0);
}

// Five batches with ids 1 to 5 start at 100 to 500, and number 3 carries error 17. The rows go in
// through cli while m is open, so the queries must read the file and not a cached copy.
TEST_F(MetricsTest, HistoryQueries)
{
    Metrics::ptr m = open();
    for (int i = 1; i <= 5; ++i) {
        cli("INSERT INTO backup_metrics (reported, type, start_time, end_time, morvint_code, "
            "num_files, size, "
            "files_transferred, bytes_transferred, files_encoded, bytes_encoded, files_deleted, "
            "transfer_error, "
            "num_transfer_errors, fullscan) VALUES (0, 1, " +
            std::to_string(i * 100) + ", 0, " + (i == 3 ? "17" : "0") +
            ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);");
    }
    // The limit picks the newest rows, yet they are returned oldest first: 4, then 5.
    std::vector<Metrics::BackupMetrics> last2 = m->queryBackupRecords(-2, -1, -1, false, 2);
    ASSERT_EQ(last2.size(), 2u);
    EXPECT_EQ(last2[0].id, 4);
    EXPECT_EQ(last2[1].id, 5);
    // Both bounds are inclusive: 200, 300 and 400 match.
    EXPECT_EQ(m->queryBackupRecords(-2, 200, 400, false, -1).size(), 3u);
    std::vector<Metrics::BackupMetrics> errors = m->queryBackupRecords(-2, -1, -1, true, -1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].morvint_code, 17);
    EXPECT_EQ(m->queryBackupRecords(3, -1, -1, false, -1).size(), 1u);
    EXPECT_EQ(m->countRecords(Metrics::backupTable(), -2, 200, -1, false), 4);
    EXPECT_EQ(m->countRecords(Metrics::backupTable(), -2, -1, -1, true), 1);
    EXPECT_EQ(m->lastSuccessfulBackupRecord().id, 5);
    // No row has id -1 or -2; as the markers for continuous records and for any batch they count
    // as existing.
    EXPECT_TRUE(m->backupRecordExists(-1));
    EXPECT_TRUE(m->backupRecordExists(-2));
    EXPECT_TRUE(m->backupRecordExists(4));
    EXPECT_FALSE(m->backupRecordExists(6));

    // A table name that is not one of the two is refused, not pasted into SQL.
    ostreltest::LogCapture log("zosync:metrics");
    EXPECT_EQ(m->countRecords("backup_metrics; DROP TABLE file_metrics", -2, -1, -1, false), 0);
    EXPECT_TRUE(log.hasLineStartingWith("failed to query backup metrics size: "));
    EXPECT_EQ(cli("SELECT count(*) FROM sqlite_master WHERE name='file_metrics';"), "1\n");
    // start_time is no column of file_metrics: logged, 0.
    EXPECT_EQ(m->countRecords(Metrics::fileTable(), -2, 5, -1, false), 0);
}

// With AUTOINCREMENT, SQLite remembers the highest id used even after the rows are deleted, so the
// next record would get 3. An id of 1 shows that purge resets that counter too.
TEST_F(MetricsTest, PurgeRestartsIds)
{
    Metrics::ptr m = open();
    m->addFileRecord(record(0, 1, 0), true);
    m->addFileRecord(record(0, 1, 0), true);
    m->writeWaitingRecords();
    m->purge();
    EXPECT_EQ(cli("SELECT count(*) FROM file_metrics;"), "0\n");
    m->addFileRecord(record(0, 1, 0), true);
    m->writeWaitingRecords();
    EXPECT_EQ(cli("SELECT id FROM file_metrics;"), "1\n");
}

TEST_F(MetricsTest, UnusableFileIsReplacedWithItsSideFiles)
{
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // open() reads them. They hold no SQLite header.
    std::ofstream(path) << std::string(4096, 'x');
    std::ofstream(path + "-journal") << "stale journal";
    ostreltest::LogCapture log("zosync:metrics");
    Metrics::ptr m = open();
    EXPECT_TRUE(log.hasLineStartingWith("failed to initialize metrics db ("));
    // A journal left next to a new database of the same name could be taken for its own and rolled
    // back into it, so it has to go along with the broken file.
    EXPECT_FALSE(fileExists(path + "-journal"));
    m->addFileRecord(record(0, 1, 0), true);
    m->writeWaitingRecords();
    EXPECT_EQ(cli("SELECT count(*) FROM file_metrics;"), "1\n");
}

TEST_F(MetricsTest, WriteErrorRecreatesTheDatabase)
{
    Metrics::ptr m = open();
    m->addFileRecord(record(0, 1, 0), true);
    m->writeWaitingRecords();
    // Another program breaks the table under the connection.
    cli("DROP TABLE file_metrics; CREATE TABLE file_metrics (x NOT NULL);");
    ostreltest::LogCapture log("zosync:metrics");
    m->addFileRecord(record(0, 1, 0), true);
    m->addFileRecord(record(0, 1, 0), true);
    // The insert fails because the replaced table lacks the expected columns. The error does not
    // reach the caller: it is logged, and a new, empty database takes the file's place.
    m->writeWaitingRecords();
    EXPECT_TRUE(log.hasLineStartingWith("Unexpected Sqlite Error: \""));
    EXPECT_TRUE(log.contains("\". Recreating metrics db."));
    // The group that failed is lost with the file, as a single record was.
    EXPECT_EQ(cli("SELECT count(*) FROM file_metrics;"), "0\n");
    // The same object goes on working on the new file without being reopened.
    m->addFileRecord(record(0, 1, 0), true);
    m->writeWaitingRecords();
    EXPECT_EQ(cli("SELECT count(*) FROM file_metrics;"), "1\n");
}

// A failed batch differs from a failed group: its records stay queued, so the next fillBatchTotals
// can store them.
TEST_F(MetricsTest, FailedBatchRollsBackAndKeepsTheQueue)
{
    Metrics::ptr m = open(boost::shared_ptr<Sync::Snapshot>(), false);
    m->addFileRecord(record(0, 1, 0), false);
    m->addFileRecord(record(0, 1, 0), false);
    // File rows can no longer be inserted; the batch row could.
    cli("CREATE TRIGGER refuse BEFORE INSERT ON file_metrics BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END;");
    ostreltest::LogCapture log("zosync:metrics");
    Metrics::BackupMetrics b;
    b.type = 1;
    m->fillBatchTotals(b);
    EXPECT_TRUE(log.contains("Recreating metrics db."));
    EXPECT_EQ(m->queuedRecords(), 2u);
    // The batch row of the failed savepoint is not there, and the connection left no transaction open.
    EXPECT_EQ(cli("SELECT count(*) FROM backup_metrics;"), "0\n");
    Metrics::BackupMetrics again;
    again.type = 1;
    // The trigger vanished with the old file, so this attempt succeeds, and as the first batch of
    // the new database it gets id 1.
    m->fillBatchTotals(again);
    EXPECT_EQ(m->queuedRecords(), 0u);
    EXPECT_EQ(cli("SELECT count(*) FROM file_metrics WHERE backup_id = 1;"), "2\n");
}

// Eight fibers each add 50 continuous and 50 batch records while also reading, and fiber 0 closes
// five batches in between (i = 0, 10, 20, 30, 40). Each kind must add up to 400 at the end.
TEST_F(MetricsTest, FibersOnSeveralThreads)
{
    Metrics::ptr m = open(boost::shared_ptr<Sync::Snapshot>(), false);
    std::atomic<int> done(0), failures(0);
    {
        Ostrel::WorkerPool pool(4, false);
        for (int f = 0; f < 8; ++f) {
            // f is copied because the loop changes it; everything else is shared by reference and
            // outlives the pool's scope.
            pool.schedule(Ostrel::Fiber::ptr(new Ostrel::Fiber([&, f] {
                try {
                    for (int i = 0; i < 50; ++i) {
                        m->addFileRecord(record(0, 1, 0, 1000 + i), true);
                        m->addFileRecord(record(1, 1, 0), false);
                        m->queryFileRecords(-2, -1, -1, false, 3);
                        m->lastBackupRecord();
                        if (f == 0 && i % 10 == 0) {
                            Metrics::BackupMetrics b;
                            b.type = 1;
                            m->fillBatchTotals(b);
                        }
                    }
                } catch (...) {
                    // Counting the exception here lets done rise in any case, so a failure shows
                    // up as such and not as a timeout.
                    ++failures;
                }
                ++done;
            })));
        }
        // Waits at most 6000 times 10 ms, about a minute, so a deadlock fails the test at the
        // check below.
        for (int i = 0; i < 6000 && done.load() < 8; ++i)
            ::usleep(10000);
    }
    ASSERT_EQ(done.load(), 8);
    EXPECT_EQ(failures.load(), 0);
    m->writeWaitingRecords();
    EXPECT_EQ(cli("SELECT count(*) FROM file_metrics WHERE type = 0;"), "400\n");
    std::int64_t batched = std::stoll(cli("SELECT count(*) FROM file_metrics WHERE type = 1;"));
    // How many batch records each fill caught depends on timing; rows written and records still
    // queued must sum to 400, with none lost or stored twice.
    EXPECT_EQ(batched + static_cast<std::int64_t>(m->queuedRecords()), 400);
}

}  // namespace
