/*
 * Keeps a history of file transfers and of the batches they belong to in one SQLite file.
 * addFileRecord() puts each record into one of two lists in memory: m_waiting is written to the
 * file table in groups, m_queued stays until fillBatchTotals() sums it up and writes it together
 * with its batch row. m_mutex guards the connection and its statements, m_queueMutex the two
 * lists; where both are held, m_mutex is taken first. Helpers such as insertWaitingRecords(),
 * insertFileRecord() and recreate() take no m_mutex themselves and rely on the caller holding it.
 * An SQLite error while inserting leads to recreate(), which starts over with an empty file, so
 * nothing may depend on the history being complete.
 */
#include "sync/db/metrics.h"

#include <sqlite3.h>
#include <time.h>

#include <stdexcept>

#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "sync/db/dbfiles.h"
#include "sync/db/snapshot.h"
#include "sync/db/sqlitexx.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:metrics");

const std::string g_backupTable = "backup_metrics";
const std::string g_fileTable = "file_metrics";

// Used only when the table is made. A column added here also needs an addColumnIfMissing() call in
// openDatabase(), or files that already have the table would lack it.
const char kBackupColumns[] = " (id INTEGER PRIMARY KEY AUTOINCREMENT, reported INTEGER NOT NULL, "
                              "type INTEGER NOT NULL, start_time INTEGER "
                              "NOT NULL, end_time INTEGER NOT NULL, morvint_code INTEGER NOT NULL, "
                              "num_files INTEGER NOT NULL, size INTEGER "
                              "NOT NULL, files_transferred INTEGER NOT NULL, bytes_transferred "
                              "INTEGER NOT NULL, files_encoded INTEGER NOT "
                              "NULL, bytes_encoded INTEGER NOT NULL, files_deleted INTEGER NOT "
                              "NULL, transfer_error INTEGER NOT NULL, "
                              "num_transfer_errors INTEGER NOT NULL, fullscan INTEGER NOT NULL)";
// A backup_id of -1 marks a record that belongs to no batch; the statements for unreported single
// files select by that value.
const char kFileColumns[] =
    " (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER, filename STRING, type INTEGER NOT "
    "NULL, size "
    "INTEGER, encoded INTEGER, transfered INTEGER, transfer_time INTEGER, morvint_code INTEGER, "
    "patch_size INTEGER "
    "DEFAULT 0, mtime INTEGER DEFAULT 0, reported INTEGER DEFAULT 0, backup_id INTEGER DEFAULT -1, "
    "flags INTEGER "
    "DEFAULT 0, prepare_time INTEGER DEFAULT 0, transfer_error INTEGER DEFAULT 0)";

// In SQLite the plain columns beside max(id) come from the row that holds the maximum. An
// aggregate also yields one row for an empty table, with a NULL id, which newestBatch() tests for.
const char kNewestBatch[] = "SELECT max(id), reported, type, start_time, end_time, morvint_code, "
                            "num_files, size,  files_transferred, "
                            "bytes_transferred, files_encoded, bytes_encoded, files_deleted, "
                            "transfer_error, num_transfer_errors, fullScan  "
                            "FROM ";

std::int64_t nowSeconds()
{
    return static_cast<std::int64_t>(::time(nullptr));
}

// Columns without NOT NULL, and those added to older files, can hold NULL; the record structures
// have no such state, so it is read as 0.
std::int64_t int64Or0(sqlitexx::statement &s, int i)
{
    return s.isNull(i) ? 0 : s.getInt64(i);
}
std::int32_t int32Or0(sqlitexx::statement &s, int i)
{
    // Keeps the low 32 bits only, so it suits columns whose values are known to be small.
    return s.isNull(i) ? 0 : static_cast<std::int32_t>(s.getInt64(i));
}

// Builds the filter clauses of the history queries; their values are bound, never written into
// the text.
struct Filter
{
    std::string text;
    std::vector<std::int64_t> values;
    // The clause ends where its value belongs and the placeholder is appended here: add(" id = ",
    // 7) followed by addFlag(" morvint_code != 0") gives " WHERE id = ? AND morvint_code != 0"
    // with the single value 7.
    void add(const char *clause, std::int64_t value)
    {
        text += values.size() + flags == 0 ? " WHERE" : " AND";
        text += clause;
        text += "?";
        values.push_back(value);
    }
    // For a condition with no value to bind.
    void addFlag(const char *clause)
    {
        text += values.size() + flags == 0 ? " WHERE" : " AND";
        text += clause;
        ++flags;
    }
    // Clauses without a value. Together with values.size() it gives the number of clauses so far,
    // which decides between WHERE and AND.
    size_t flags = 0;
};

// Prepares sql with the filter's values bound; with a limit other than -1 only the newest limit
// rows are kept, still oldest first. The caller holds the mutex.
sqlitexx::statement prepareFiltered(sqlitexx::db &db, std::string sql, const Filter &f,
                                    std::int64_t limit)
{
    // The inner query picks the newest rows and the outer one turns them round: of the ids 1 to 5
    // with a limit of 2, the inner query gives 5, 4 and the result is 4, 5.
    if (limit != -1)
        sql = "SELECT * from (" + sql + " ORDER BY id DESC LIMIT ?) ORDER BY id ASC";
    sqlitexx::statement s = db.prepare(sql);
    for (std::int64_t v : f.values)
        s.bind(v);
    // Bound last, because its placeholder stands behind those of the filter.
    if (limit != -1)
        s.bind(limit);
    return s;
}

// A table name cannot be bound as a parameter and is pasted into the SQL text, so only the two
// known names are let through; anything else throws.
const std::string &checkedTable(const std::string &table)
{
    if (table != g_backupTable && table != g_fileTable)
        OSTREL_THROW_EXCEPTION(std::invalid_argument("unknown metrics table"));
    return table;
}

sqlitexx::statement *prepared(std::shared_ptr<sqlitexx::statement> &slot, sqlitexx::db &db,
                              const std::string &sql)
{
    // The new statement is prepared before the old one is let go: if preparing throws, the slot
    // keeps what it had.
    slot.reset(new sqlitexx::statement(db.prepare(sql)));
    return slot.get();
}

void runToEnd(sqlitexx::statement &s)
{
    // The statements run here are writes; stepping until there is no further row is what completes
    // them.
    while (s.step()) {
    }
}

// Opens a savepoint that is rolled back unless released.
class Savepoint : public sqlitexx::savepoint_guard
{
public:
    explicit Savepoint(sqlitexx::db &db) : sqlitexx::savepoint_guard(db, &logRollbackFailure) {}

private:
    // Given to the guard as its failure callback. It reads the exception being handled, so it has
    // something to report only when called from within a handler.
    static void logRollbackFailure()
    {
        OSTREL_LOG_ERROR(g_log) << "failed to roll back metrics savepoint: "
                                << boost::current_exception_diagnostic_information();
    }
};

}  // namespace

const std::string &Metrics::backupTable()
{
    return g_backupTable;
}
const std::string &Metrics::fileTable()
{
    return g_fileTable;
}

// Opens the file and, on an SQLite error, tries once more with a new one. What the second attempt
// throws leaves the constructor, as does any first error of another type.
Metrics::Metrics(const std::string &path, const SoftwareVersion &clientVersion,
                 const std::string &machineName, std::int32_t retentionSeconds,
                 boost::shared_ptr<Snapshot> snapshot, bool syncMode)
    : m_path(path), m_clientVersion(clientVersion), m_machineName(machineName),
      m_retention(retentionSeconds), m_syncMode(syncMode), m_snapshot(snapshot)
{
    Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
    try {
        openDatabase();
    } catch (const sqlitexx::sqlite_error &e) {
        OSTREL_LOG_WARNING(g_log) << "failed to initialize metrics db (" << e.what()
                                  << "); resetting";
        if (isUnreadableDatabaseError(e.code())) {
            // Perhaps whole, only not readable here: kept aside with its unreported records,
            // never deleted.
            closeDatabase();
            // When the file cannot be moved away, the original error is thrown on; going on to
            // recreate() would delete a database that may be whole.
            if (!moveDatabaseAside(m_path, g_log, "metrics db",
                                   std::string("could not be read: ") + e.what()))
                throw;
        }
        // After a move aside there is nothing left to delete and this only opens a new file. For
        // other errors, such as a damaged file, the old database is deleted here.
        recreate();
    }
}

Metrics::~Metrics()
{
    // Nothing else reaches the connection any more.
    insertWaitingRecords();
    closeDatabase();
}

// Brings the file to the current layout and then prepares the statements. The order matters:
// SQLite checks table and column names while preparing, so the tables and the added columns must
// be there first.
void Metrics::openDatabase()
{
    m_db.reset(new sqlitexx::db);
    sqlitexx::db &db = *m_db;
    prepareDatabaseFile(m_path, g_log, "metrics db");
    db.open(m_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db.tableExists(g_backupTable))
        db.exec("CREATE TABLE " + g_backupTable + kBackupColumns);
    if (!db.tableExists(g_fileTable)) {
        // A file with the table under its former name keeps its rows: the table is renamed and the
        // missing columns are added below.
        if (db.tableExists("metrics"))
            db.exec("ALTER TABLE metrics RENAME TO " + g_fileTable);
        else
            db.exec("CREATE TABLE " + g_fileTable + kFileColumns);
    }
    db.exec("PRAGMA journal_mode=WAL;");
    // A record per transfer, each its own commit: with the log synced at checkpoints only, a
    // commit no longer waits for the disk. The file stays consistent; a power cut may cost the
    // last records, which are statistics.
    db.exec("PRAGMA synchronous=NORMAL;");
    // No effect on tables just created. Rows already present take the default, so file records
    // from before the "reported" column count as unreported and, with backup_id -1, as belonging
    // to no batch.
    addColumnIfMissing(g_backupTable, "transfer_error", "INTEGER DEFAULT 0");
    addColumnIfMissing(g_backupTable, "num_transfer_errors", "INTEGER DEFAULT 0");
    addColumnIfMissing(g_backupTable, "fullscan", "INTEGER DEFAULT 0");
    addColumnIfMissing(g_fileTable, "patch_size", "INTEGER DEFAULT 0");
    addColumnIfMissing(g_fileTable, "mtime", "INTEGER DEFAULT 0");
    addColumnIfMissing(g_fileTable, "reported", "INTEGER DEFAULT 0");
    addColumnIfMissing(g_fileTable, "backup_id", "INTEGER DEFAULT -1");
    addColumnIfMissing(g_fileTable, "flags", "INTEGER DEFAULT 0");
    addColumnIfMissing(g_fileTable, "prepare_time", "INTEGER DEFAULT 0");
    addColumnIfMissing(g_fileTable, "transfer_error", "INTEGER DEFAULT 0");

    // The fifteen placeholders are filled by position in fillBatchTotals(); a change to the column
    // order here must be made there too.
    prepared(m_insertBatch, db,
             "INSERT INTO " + g_backupTable +
                 " (reported, type, start_time, end_time, morvint_code, num_files, size, "
                 "files_transferred,   "
                 "bytes_transferred, files_encoded, bytes_encoded, files_deleted, transfer_error, "
                 "num_transfer_errors, "
                 "fullscan) VALUES  (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // Filled by position in insertFileRecord(), which has to keep the same order.
    prepared(m_insertFile, db,
             "INSERT INTO " + g_fileTable +
                 " (timestamp, filename, type, size, encoded, transfered,  transfer_time, "
                 "morvint_code, patch_size, "
                 "mtime, reported, backup_id,  flags, prepare_time, transfer_error) VALUES  (?, ?, "
                 "?, ?, ?, ?, ?, ?, "
                 "?, ?, ?, ?, ?, ?, ?)");
    // Selects its columns in the order readBackupRow() expects.
    prepared(m_unreportedBatches, db,
             "SELECT id, reported, type, start_time, end_time, morvint_code, num_files, size,  "
             "files_transferred, "
             "bytes_transferred, files_encoded, bytes_encoded, files_deleted, transfer_error, "
             "num_transfer_errors, "
             "fullscan  FROM " +
                 g_backupTable + " WHERE reported = 0");
    prepared(m_unreportedFiles, db,
             "SELECT id, timestamp, filename, type, size, encoded,  transfered, transfer_time, "
             "morvint_code, "
             "patch_size, mtime, prepare_time, transfer_error FROM " +
                 g_fileTable + " WHERE reported = 0 AND backup_id = -1");
    prepared(m_markBatch, db, "UPDATE " + g_backupTable + " SET reported = 1 WHERE id = ?");
    // The upper bound on the id leaves rows alone that were added after the caller read the ones
    // it is marking.
    prepared(m_markContinuousFiles, db,
             "UPDATE " + g_fileTable + " SET reported = 1 WHERE id <= ? AND backup_id = ?");
    // The upload side only (uploads and deletions), for a run whose upload report went out and
    // whose download report failed.
    prepared(m_markContinuousUploads, db,
             "UPDATE " + g_fileTable + " SET reported = 1 WHERE id <= ? AND backup_id = -1 AND type <> 1");
    prepared(m_markBatchFiles, db,
             "UPDATE " + g_fileTable + " SET reported = 1 WHERE backup_id = ?");
    prepared(m_deleteReportedBatches, db, "DELETE FROM " + g_backupTable + " WHERE reported = 1");
    prepared(m_deleteReportedFiles, db, "DELETE FROM " + g_fileTable + " WHERE reported = 1");
    prepared(m_deleteOldBatches, db, "DELETE FROM " + g_backupTable + " WHERE end_time < ?");
    prepared(m_deleteOldFiles, db, "DELETE FROM " + g_fileTable + " WHERE timestamp < ?");
    // TOTAL gives 0 for a batch without rows, where SUM would give NULL.
    prepared(m_batchSendTime, db,
             "SELECT TOTAL(transfer_time) FROM " + g_fileTable + " WHERE backup_id = ?");
    prepared(m_newestBatch, db, kNewestBatch + g_backupTable);
    prepared(m_newestSuccessfulBatch, db, kNewestBatch + g_backupTable + " WHERE morvint_code = 0");
}

// Lets the statements go before the connection, since SQLite cannot fully close a connection that
// still has prepared statements. A statement added to the class must join this list. May be called
// when nothing is open.
void Metrics::closeDatabase()
{
    for (auto *slot :
         {&m_insertBatch, &m_insertFile, &m_unreportedBatches, &m_unreportedFiles, &m_markBatch,
          &m_markContinuousFiles, &m_markBatchFiles, &m_deleteReportedBatches,
          &m_deleteReportedFiles, &m_deleteOldBatches, &m_deleteOldFiles, &m_batchSendTime,
          &m_newestBatch, &m_newestSuccessfulBatch, &m_markContinuousUploads})
        slot->reset();
    if (!m_db)
        return;
    try {
        m_db->close();
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "failed to close metrics db: "
                                << boost::current_exception_diagnostic_information();
    }
    // Dropped even when closing failed, so that openDatabase() can start with a fresh connection
    // object.
    m_db.reset();
}

// Throws away the whole history. It destroys the connection and the statements, so no savepoint or
// reference to a statement may still be in use when it is called.
void Metrics::recreate()
{
    closeDatabase();
    int error = 0;
    if (!removeDatabaseFiles(m_path, &error)) {
        // Not fatal: the open below is still tried, and throws if the file left behind cannot be
        // used.
        OSTREL_LOG_ERROR(g_log) << "failed to delete metrics db at " << m_path << " - " << error;
    }
    openDatabase();
}

void Metrics::addColumnIfMissing(const std::string &table, const std::string &column,
                                 const std::string &type)
{
    std::vector<std::vector<std::string>> rows;
    m_db->exec("PRAGMA table_info(" + table + ")", rows);
    // Each row of table_info describes one column, with its name in the second field. SQLite has
    // no ADD COLUMN that skips an existing column, hence the look-up beforehand.
    for (const auto &row : rows)
        if (row.size() > 1 && row[1] == column)
            return;
    m_db->exec("ALTER TABLE " + table + " ADD " + column + " " + type);
}

void Metrics::logSqliteError(const std::exception &e)
{
    OSTREL_LOG_ERROR(g_log) << "Unexpected Sqlite Error: \"" << e.what()
                            << "\". Recreating metrics db.";
}

// Writes one row through the shared statement. It opens no savepoint, so the callers group several
// calls into one commit with their own.
void Metrics::insertFileRecord(const FileMetrics &r)
{
    sqlitexx::statement &s = *m_insertFile;
    sqlitexx::statement::AutoReset reset(&s);
    // A statement must be reset before new values can be bound. Clearing the bindings keeps values
    // of the previous row from carrying over.
    s.reset();
    s.clearBindings();
    // Covers records from m_queued, which addFileRecord() takes in without filling a missing time;
    // those from m_waiting already have one.
    s.bind(std::int64_t(r.timestamp ? r.timestamp : nowSeconds()))
        .bind(r.filename)
        .bind(r.type)
        .bind(std::int64_t(r.size))
        .bind(std::int64_t(r.encoded))
        .bind(std::int64_t(r.transfered))
        .bind(std::int64_t(r.transfer_time))
        .bind(r.morvint_code)
        .bind(std::int64_t(r.patch_size))
        .bind(std::int64_t(r.mtime))
        .bind(r.reported)
        .bind(r.backup_id)
        .bind(std::int64_t(r.flags))
        .bind(std::int64_t(r.prepare_time))
        .bind(r.transfer_error);
    runToEnd(s);
}

// With writeNow false the record is held for the next batch row, otherwise it joins the group that
// is written without one. In neither case does it have to be in the file on return.
void Metrics::addFileRecord(const FileMetrics &record, bool writeNow)
{
    std::unique_lock<std::mutex> queueLock(m_queueMutex);
    if (!writeNow) {
        m_queued.push_back(record);
        return;
    }
    // A commit per transfer cost as much as placing a small file. The records wait for a group
    // of kWriteGroup, the end of the engine's batch, a reader of the file rows or the end of this
    // object, whichever comes first; their time is the transfer's, not the write's. A crash or
    // kill in between loses the waiting records of the history only: the transfers themselves
    // and their snapshot rows do not depend on them.
    m_waiting.push_back(record);
    if (!m_waiting.back().timestamp)
        m_waiting.back().timestamp = nowSeconds();
    if (m_waiting.size() < kWriteGroup)
        return;
    // Must be released first: insertWaitingRecords() locks the same non-recursive mutex again. It
    // also keeps the order of the two locks, as m_queueMutex is never held while waiting for
    // m_mutex.
    queueLock.unlock();
    writeWaitingRecords();
}

// For callers that do not hold m_mutex; those that do call insertWaitingRecords() directly.
void Metrics::writeWaitingRecords()
{
    Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
    insertWaitingRecords();
}

void Metrics::insertWaitingRecords()
{
    std::vector<FileMetrics> records;
    {
        std::lock_guard<std::mutex> queueLock(m_queueMutex);
        // Takes the whole list in one step, so other threads can add records while these are
        // written. Records taken here are not put back if the write fails.
        records.swap(m_waiting);
    }
    if (records.empty() || !m_db)
        return;
    bool recreateAfter = false;
    try {
        // One savepoint around the group makes it a single commit, and a failure at any record
        // undoes the whole group.
        Savepoint savepoint(*m_db);
        for (const FileMetrics &record : records)
            insertFileRecord(record);
        savepoint.release();
    } catch (const sqlitexx::sqlite_error &e) {
        logSqliteError(e);
        recreateAfter = true;
    }
    // Done after the try block, when the savepoint that refers to the connection is gone.
    if (recreateAfter)
        recreate();
}

size_t Metrics::queuedRecords()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queued.size();
}

// Maps a transfer's outcome to one code, first match first: a code already carried, then the
// state, then the native error, and the HTTP status only for the native errors that leave the
// question open. So native error 3404 with status 404 gives 7, while an unlisted native error
// gives -252 whatever the status.
std::int32_t Metrics::errorCode(std::int32_t state, std::int32_t nativeError,
                                std::int32_t httpStatus, std::int32_t carried)
{
    if (carried != 0)
        return carried;
    if (state == 4 || state == 5 || state == 6)
        return 0;
    // aggregate() treats this code apart: such a record counts as failed but never becomes the
    // first error.
    if (state == 8)
        return -9;
    switch (nativeError) {
    case 1001:
        // Values with the top bit set turn negative in 32 bits: 0x80000007 becomes -2147483641.
        return static_cast<std::int32_t>(0x80000007u);
    case 1002:
        return static_cast<std::int32_t>(0x80000008u);
    case 1003:
        return static_cast<std::int32_t>(0x80000009u);
    case 3000:
    case 3001:
        return -16;
    case 3003:
    case 4000:
        return -37;
    case 4006:
        return static_cast<std::int32_t>(0x80000018u);
    // For these the HTTP status decides below.
    case 2000:
    case 2400:
    case 2401:
    case 2500:
    case 2503:
    case 3404:
        break;
    default:
        return -252;
    }
    switch (httpStatus) {
    // No status was received, so the result is the same as for an unlisted native error.
    case 0:
        return -252;
    case 400:
    case 411:
    case 412:
        return 6;
    case 401:
    case 403:
        return 4;
    case 404:
        return 7;
    case 405:
    case 416:
        return 1;
    case 407:
        return static_cast<std::int32_t>(0x80000016u);
    case 409:
    case 415:
        return 16;
    case 500:
        return -2;
    case 503:
        return 17;
    default:
        return -253;
    }
}

// Sums up the records that next() delivers until it returns false. The same record object is
// handed over each time, so next() must fill all of it or values of the previous record remain.
Metrics::Totals Metrics::aggregate(const RecordSource &next)
{
    Totals t;
    FileMetrics r;
    // Here 0 means "not set yet", so the first value is taken as it is and later ones only if
    // smaller.
    auto lower = [](std::int64_t &slot, std::int64_t value) {
        if (slot == 0 || value < slot)
            slot = value;
    };
    auto raise = [](std::int64_t &slot, std::int64_t value) {
        if (value > slot)
            slot = value;
    };
    // The first error code is kept, but the last transfer error. A record with -9 raises the count
    // of failures without supplying the code.
    auto failure = [&t](const FileMetrics &rec, std::int32_t &firstError) {
        if (rec.morvint_code != -9 && firstError == 0)
            firstError = rec.morvint_code;
        if (rec.transfer_error != 0)
            t.lastTransferError = rec.transfer_error;
        ++t.failedRecords;
    };
    while (next(r)) {
        ++t.records;
        if (r.type == 0) {
            ++t.uploads;
            t.uploadSize += r.size;
            if (r.encoded > 0) {
                ++t.encodedFiles;
                t.encodedBytes += r.encoded;
            }
            // Bytes and time count for failed uploads too: one that broke off after 500 bytes adds
            // 500 to uploadedBytes but nothing to uploadsOk. An upload that moved no bytes and has
            // no error counts neither as done nor as failed.
            if (r.transfered > 0) {
                if (r.morvint_code == 0)
                    ++t.uploadsOk;
                else
                    failure(r, t.firstUploadError);
                t.uploadedBytes += r.transfered;
                t.uploadTime += r.transfer_time;
                // The timestamp marks the end in seconds and transfer_time is divided down from
                // microseconds: 1000 and 2500000 give a start of 998. A record queued without a
                // timestamp gives 0 or less and is left out, as 0 would read as "not set" in
                // lower().
                std::int64_t start = r.timestamp - r.transfer_time / 1000000;
                if (start > 0)
                    lower(t.uploadStart, start);
                raise(t.uploadEnd, r.timestamp);
            } else if (r.morvint_code != 0) {
                failure(r, t.firstUploadError);
            }
        } else if (r.type == 1) {
            ++t.downloads;
            t.downloadSize += r.size;
            if (r.transfered > 0) {
                if (r.morvint_code == 0)
                    ++t.downloadsOk;
                else
                    failure(r, t.firstDownloadError);
                t.downloadedBytes += r.transfered;
                t.downloadTime += r.transfer_time;
                lower(t.downloadStart, r.timestamp - r.transfer_time / 1000000);
                raise(t.downloadEnd, r.timestamp);
            } else if (r.morvint_code != 0) {
                failure(r, t.firstDownloadError);
            }
        } else if (r.type == 2) {
            // Deletions widen the time span of the uploads and have none of their own. A failed
            // one is only counted; its code does not become the first upload error.
            if (r.morvint_code == 0) {
                ++t.deletesOk;
                lower(t.uploadStart, r.timestamp);
                raise(t.uploadEnd, r.timestamp);
            } else {
                ++t.failedRecords;
            }
        }
    }
    // Totals of everything in the snapshot, not of the records summed above.
    if (m_snapshot) {
        t.snapshotFiles = m_snapshot->fileCount();
        t.snapshotBytes = static_cast<std::int64_t>(m_snapshot->totalSize());
    }
    return t;
}

// Completes the caller's batch record from the queued records, then writes the batch row and its
// file rows as one unit. Start and end time, type and fullscan must already be set by the caller;
// the new row's id is returned in record.id.
void Metrics::fillBatchTotals(BackupMetrics &record)
{
    std::vector<FileMetrics> queued;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Copied rather than taken out: the records leave the queue only once they are stored, and
        // the lock is free again before m_mutex is awaited.
        queued = m_queued;
    }
    try {
        size_t i = 0;
        Totals t = aggregate([&](FileMetrics &out) {
            if (i >= queued.size())
                return false;
            out = queued[i++];
            return true;
        });
        record.reported = 0;
        record.files_encoded = t.encodedFiles;
        record.bytes_encoded = t.encodedBytes;
        record.files_deleted = t.deletesOk;
        record.transfer_error = t.lastTransferError;
        record.num_transfer_errors = t.failedRecords;
        // An error the caller already set for the batch outranks those of single files.
        if (record.morvint_code == 0)
            record.morvint_code = t.firstUploadError;
        record.num_files = t.snapshotFiles;
        record.size = t.snapshotBytes;
        record.files_transferred = t.uploadsOk;
        record.bytes_transferred = t.uploadedBytes;
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "failed to assemble backup metrics: "
                                << boost::current_exception_diagnostic_information();
        return;
    }

    Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
    bool recreateAfter = false;
    try {
        // Covers the batch row and all its file rows, so no batch is stored with only part of its
        // files.
        Savepoint savepoint(*m_db);
        try {
            sqlitexx::statement &s = *m_insertBatch;
            sqlitexx::statement::AutoReset reset(&s);
            s.reset();
            s.clearBindings();
            s.bind(record.reported)
                .bind(record.type)
                .bind(std::int64_t(record.start_time))
                .bind(std::int64_t(record.end_time))
                .bind(std::int64_t(record.morvint_code))
                .bind(record.num_files)
                .bind(std::int64_t(record.size))
                .bind(std::int64_t(record.files_transferred))
                .bind(std::int64_t(record.bytes_transferred))
                .bind(std::int64_t(record.files_encoded))
                .bind(std::int64_t(record.bytes_encoded))
                .bind(std::int64_t(record.files_deleted))
                .bind(std::int64_t(record.transfer_error))
                .bind(record.num_transfer_errors)
                .bind(record.fullscan);
            runToEnd(s);
            // Read before the file rows go in, as each of those inserts changes the last row id.
            record.id = sqlite3_last_insert_rowid(m_db->handle());
            // A copy of each record, since the batch id is set on it just before it is written.
            for (FileMetrics r : queued) {
                r.backup_id = static_cast<std::int32_t>(record.id);
                insertFileRecord(r);
            }
            savepoint.release();
        } catch (const sqlitexx::sqlite_error &e) {
            logSqliteError(e);
            // Only noted here, because the savepoint is still alive and refers to the connection
            // that recreate() would destroy. Throwing on unwinds it first.
            recreateAfter = true;
            throw;
        }
    } catch (const sqlitexx::sqlite_error &) {
        // The savepoint was rolled back as it went out of scope.
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "failed to assemble backup metrics: "
                                << boost::current_exception_diagnostic_information();
        return;
    }
    if (recreateAfter) {
        try {
            recreate();
        } catch (...) {
            OSTREL_LOG_ERROR(g_log) << "failed to recreate metrics db: "
                                    << boost::current_exception_diagnostic_information();
        }
        // The queue is left untouched, so these records go into the next batch.
        return;
    }
    // Only the records that went into this batch leave the queue; ones added meanwhile stay.
    std::lock_guard<std::mutex> queueLock(m_queueMutex);
    // New records are appended at the end, so the ones written are exactly the first
    // queued.size(): with 3 copied and 2 added since, the first 3 go and the 2 stay.
    m_queued.erase(m_queued.begin(), m_queued.begin() + std::min(queued.size(), m_queued.size()));
}

// Reads by position. The queries that feed it must list the sixteen columns in this order, with id
// or max(id) first.
Metrics::BackupMetrics Metrics::readBackupRow(sqlitexx::statement &s)
{
    BackupMetrics b;
    b.id = int64Or0(s, 0);
    b.reported = int32Or0(s, 1);
    b.type = int32Or0(s, 2);
    b.start_time = int64Or0(s, 3);
    b.end_time = int64Or0(s, 4);
    b.morvint_code = int64Or0(s, 5);
    b.num_files = int32Or0(s, 6);
    b.size = int64Or0(s, 7);
    b.files_transferred = int64Or0(s, 8);
    b.bytes_transferred = int64Or0(s, 9);
    b.files_encoded = int64Or0(s, 10);
    b.bytes_encoded = int64Or0(s, 11);
    b.files_deleted = int64Or0(s, 12);
    b.transfer_error = int64Or0(s, 13);
    b.num_transfer_errors = int32Or0(s, 14);
    b.fullscan = int32Or0(s, 15);
    return b;
}

Metrics::BackupMetrics Metrics::newestBatch(sqlitexx::statement &s)
{
    Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
    sqlitexx::statement::AutoReset reset(&s);
    s.reset();
    // A table without a matching row still yields one row, whose id is NULL; the caller then gets
    // a default record.
    if (!s.step() || s.isNull(0))
        return BackupMetrics();
    return readBackupRow(s);
}

Metrics::BackupMetrics Metrics::lastBackupRecord()
{
    return newestBatch(*m_newestBatch);
}

Metrics::BackupMetrics Metrics::lastSuccessfulBackupRecord()
{
    return newestBatch(*m_newestSuccessfulBatch);
}

// Returns 0 on a failure as well, which is logged, so a zero does not prove that there are no
// records.
std::int32_t Metrics::countRecords(const std::string &table, std::int64_t backupId,
                                   std::int64_t startFrom, std::int64_t startTo, bool errorsOnly)
{
    try {
        Filter f;
        // -2 stands for "any batch" because -1 is a real value, that of files outside a batch. For
        // the two time bounds -1 means no bound.
        if (backupId != -2)
            f.add(" backup_id = ", backupId);
        if (startFrom != -1)
            f.add(" start_time >= ", startFrom);
        if (startTo != -1)
            f.add(" start_time <= ", startTo);
        if (errorsOnly)
            f.addFlag(" morvint_code != 0");
        Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
        // Records still in memory would be missing from the count. m_mutex is already held, so
        // this is called in place of writeWaitingRecords().
        insertWaitingRecords();
        sqlitexx::statement s =
            m_db->prepare("SELECT COUNT(*) FROM " + checkedTable(table) + f.text);
        for (std::int64_t v : f.values)
            s.bind(v);
        return s.step() ? static_cast<std::int32_t>(s.getInt64(0)) : 0;
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "failed to query backup metrics size: "
                                << boost::current_exception_diagnostic_information();
        return 0;
    }
}

// Unlike countRecords(), lets SQLite errors through to the caller, so an empty result means that
// nothing matched. An id of -2 and time bounds of -1 switch the respective filter off.
std::vector<Metrics::BackupMetrics> Metrics::queryBackupRecords(std::int64_t id,
                                                                std::int64_t startFrom,
                                                                std::int64_t startTo,
                                                                bool errorsOnly, std::int64_t limit)
{
    Filter f;
    if (id != -2)
        f.add(" id = ", id);
    if (startFrom != -1)
        f.add(" start_time >= ", startFrom);
    if (startTo != -1)
        f.add(" start_time <= ", startTo);
    if (errorsOnly)
        f.addFlag(" morvint_code != 0");
    // The column order is the one readBackupRow() reads by.
    std::string sql =
        std::string(
            "SELECT id, reported, type, start_time, end_time, morvint_code, num_files, size, ") +
        "files_transferred, bytes_transferred, files_encoded, bytes_encoded, files_deleted, "
        "transfer_error, num_transfer_errors, fullScan " +
        "FROM " + g_backupTable + f.text;
    std::vector<BackupMetrics> result;
    Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
    sqlitexx::statement s = prepareFiltered(*m_db, sql, f, limit);
    while (s.step())
        result.push_back(readBackupRow(s));
    return result;
}

// Takes the same filter values as countRecords(), but the time bounds apply to the timestamp of
// each file record.
std::vector<Metrics::FileMetrics> Metrics::queryFileRecords(std::int64_t backupId,
                                                            std::int64_t from, std::int64_t to,
                                                            bool errorsOnly, std::int64_t limit)
{
    Filter f;
    if (backupId != -2)
        f.add(" backup_id = ", backupId);
    if (from != -1)
        f.add(" timestamp >= ", from);
    if (to != -1)
        f.add(" timestamp <= ", to);
    if (errorsOnly)
        f.addFlag(" morvint_code != 0");
    // The indexes in the loop below follow this list; a column put in the middle shifts all those
    // after it.
    std::string sql = std::string("SELECT id, timestamp, filename, type, size, encoded, ") +
                      "transfered, transfer_time, morvint_code, patch_size, mtime, " +
                      "reported, backup_id, flags, prepare_time, transfer_error FROM " +
                      g_fileTable + f.text;
    std::vector<FileMetrics> result;
    Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
    // Writes what is still waiting, so the result includes transfers that have just ended.
    insertWaitingRecords();
    sqlitexx::statement s = prepareFiltered(*m_db, sql, f, limit);
    while (s.step()) {
        FileMetrics r;
        r.id = int64Or0(s, 0);
        r.timestamp = int64Or0(s, 1);
        r.filename = s.isNull(2) ? std::string() : s.getString(2);
        r.type = int32Or0(s, 3);
        r.size = int64Or0(s, 4);
        r.encoded = int64Or0(s, 5);
        r.transfered = int64Or0(s, 6);
        r.transfer_time = int64Or0(s, 7);
        r.morvint_code = int32Or0(s, 8);
        r.patch_size = int64Or0(s, 9);
        r.mtime = int64Or0(s, 10);
        r.reported = int32Or0(s, 11);
        r.backup_id = int32Or0(s, 12);
        r.flags = int64Or0(s, 13);
        r.prepare_time = int64Or0(s, 14);
        r.transfer_error = int32Or0(s, 15);
        result.push_back(r);
    }
    return result;
}

bool Metrics::backupRecordExists(std::int64_t id)
{
    // These two are no row ids but the filter values for "any batch" and "no batch", valid without
    // a row of their own.
    if (id == -2 || id == -1)
        return true;
    Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
    sqlitexx::statement s =
        m_db->prepare("SELECT COUNT(*) FROM " + g_backupTable + " WHERE id = ?");
    s.bind(id);
    return s.step() && s.getInt64(0) > 0;
}

// Empties both tables and restarts their ids. Records in m_queued are kept, as they belong to a
// batch that is yet to be written.
void Metrics::purge()
{
    Ostrel::ScopedLockImpl<Ostrel::FiberMutex> lock(m_mutex);
    {
        // They belong to the rows emptied here.
        std::lock_guard<std::mutex> queueLock(m_queueMutex);
        m_waiting.clear();
    }
    try {
        m_db->exec("DELETE FROM " + g_fileTable);
        m_db->exec("DELETE FROM " + g_backupTable);
        // AUTOINCREMENT remembers the highest id ever used in this table, and deleting the rows
        // does not change that. With the sequence at 0 the next row gets id 1 again.
        sqlitexx::statement s = m_db->prepare("UPDATE SQLITE_SEQUENCE SET seq=0 WHERE name=?");
        for (const std::string *table : {&g_fileTable, &g_backupTable}) {
            // The one statement serves both tables, so it has to be reset before the second name
            // is bound.
            s.reset();
            s.clearBindings();
            s.bind(*table);
            runToEnd(s);
        }
    } catch (const sqlitexx::sqlite_error &e) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected Sqlite Error: \"" << e.what() << "Aborting flush";
    }
}

}  // namespace Sync
