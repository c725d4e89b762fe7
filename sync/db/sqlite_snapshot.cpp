/*
 * Keeps the sync state in one SQLite file, reached through one connection and a set of prepared
 * statements that the mutex guards. A path passes through two forms on its way in: the stored
 * path, which keeps its spelling, and a lower-case key, under which rows are found. Names that
 * differ only in case get separate keys, and the lookup helpers choose between them. Opening
 * checks the owner and the schema version, then creates or upgrades the tables; when that fails,
 * the constructor starts again with an empty database. Writes that touch several rows run inside a
 * savepoint, so they land together.
 */
#include "sync/db/sqlite_snapshot.h"

#include <sqlite3.h>

#include <cctype>

#include "kelvane/vbi/signature.h"
#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "platform/winerror.h"
#include "sync/db/dbfiles.h"
#include "sync/db/fs_less.h"
#include "sync/services/fs_utils.h"
#include "sync/services/pathhelp.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:snapshot");
Ostrel::Logger::ptr g_sqlLog = Ostrel::Log::lookup("zosync:snapshot:sqlite");

// The default of 604800 seconds is 7 days. expireResumeTokens asks for the value when it runs.
Ostrel::ConfigVar<int>::ptr g_resumeTokenExpiry = Ostrel::Config::lookup<int>(
    "zosync.resumetokenexpiry", 604800, "Expire resume tokens after this many seconds");

typedef Ostrel::ScopedLockImpl<Ostrel::FiberMutex> Lock;

// Run in this order for a new database, tables before the indexes on them. It already has the
// columns that kUpgrades adds to old databases, so a change of schema belongs in both lists. The
// unique index on files.key is what insertNewFile relies on to be refused and what INSERT OR
// REPLACE acts on.
const char *const kSchema[] = {
    "CREATE TABLE directories (id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER, path "
    "STRING, key STRING, "
    "deleted INTEGER, stime INTEGER)",
    "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path STRING, key STRING, "
    "directory_id INTEGER, size "
    "INTEGER NOT NULL, mtime INTEGER NOT NULL, stime INTEGER, originator STRING,objectid "
    "BLOB,signature BLOB,sha1 "
    "BLOB,patchcount INTEGER,format INTEGER)",
    "CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value);",
    "CREATE TABLE resume_put ( timestamp INTEGER NOT NULL, filename TEXT PRIMARY KEY NOT NULL, "
    "sis_hash BLOB NOT "
    "NULL, resume_token BLOB NOT NULL)",
    "CREATE TABLE resume_get ( manifest_path TEXT PRIMARY KEY NOT NULL, stime INTEGER NOT NULL, "
    "local_path TEXT NOT "
    "NULL, key_fingerprint BLOB, download_complete INTEGER)",
    "CREATE UNIQUE INDEX directories_key_idx ON directories (key);",
    "CREATE UNIQUE INDEX files_key_idx ON files (key);",
    "CREATE INDEX files_directory_id_idx ON files (directory_id);",
    "CREATE INDEX files_sha1_idx ON files (sha1);",
    "CREATE INDEX directory_parent_id_idx ON directories (parent_id);",
    "CREATE INDEX resume_put_timestamp_idx ON resume_put (timestamp);",
};

struct UpgradeStep
{
    const char *sql;
};
// Index = version upgraded from, minus 10.
const char *const kUpgrades[] = {
    "ALTER TABLE files ADD COLUMN signature BLOB",
    "ALTER TABLE files ADD COLUMN sha1 BLOB",
    "ALTER TABLE files ADD COLUMN patchcount INTEGER",
    "ALTER TABLE files ADD COLUMN format INTEGER",
    "ALTER TABLE resume_get ADD COLUMN download_complete INTEGER",
    "CREATE INDEX files_sha1_idx ON files (sha1)",
};

// A second name that differs only in case from a recorded one is kept under its own key: the
// shared lower-case key, a byte below "/", and the name as recorded. It sorts inside its
// directory's key range, so range listings still find it.
const char kVariantMark = '\x01';
// For the shared key "/c/a/readme" and the name "/C/a/README" the result is "/c/a/readme", the
// mark, "/C/a/README". Since the exact spelling is part of it, two different spellings cannot
// share a variant key.
std::string variantKey(const std::string &key, const std::string &stored)
{
    return key + kVariantMark + stored;
}

// The stored form's parent: the text before its last "/", "/" when that is the first character,
// empty when there is none.
std::string storedParent(const std::string &stored)
{
    std::string::size_type pos = stored.rfind('/');
    if (pos == std::string::npos)
        return std::string();
    // Keeping the "/" ends the chain of parents at the root: "/C/home" gives "/C", and that gives
    // "/".
    if (pos == 0)
        return "/";
    return stored.substr(0, pos);
}

// The counterpart of storedParent: "/C/home/a" gives "a", and a text without "/" is itself the
// name.
std::string storedName(const std::string &stored)
{
    std::string::size_type pos = stored.rfind('/');
    return pos == std::string::npos ? stored : stored.substr(pos + 1);
}

// Fills the statement's next parameter. An empty text becomes NULL, and the readers turn NULL back
// into an empty string, so the two cannot be told apart after a round trip.
void bindTextOrNull(sqlitexx::statement &s, const std::string &text)
{
    if (text.empty())
        s.bindNull();
    else
        s.bind(text);
}

// Like bindTextOrNull, but stored as a blob. SQLite does not treat a blob and a text with the same
// bytes as equal, so the kind of binding has to match between writing and looking up.
void bindBlobOrNull(sqlitexx::statement &s, const std::string &bytes)
{
    if (bytes.empty())
        s.bindNull();
    else
        s.bindBlob(bytes);
}

// Starts a use of a prepared statement: reset, no bindings.
sqlitexx::statement &use(sqlitexx::statement &s)
{
    // The reset has to come before any binding: SQLite refuses new values on a statement that is
    // still in the middle of a run.
    s.reset();
    s.clearBindings();
    return s;
}

// Runs a statement that returns no rows.
void run(sqlitexx::statement &s)
{
    // Resets the statement on the way out, also when step throws, so that it does not stay active
    // on the connection.
    sqlitexx::statement::AutoReset reset(&s);
    while (s.step()) {
    }
}

// Runs a one-column query and gives its first row's value, 0 when it returns no row.
std::int64_t firstInt64(sqlitexx::statement &s)
{
    sqlitexx::statement::AutoReset reset(&s);
    return s.step() ? s.getInt64(0) : 0;
}

// Packs two fields into one column: bit 2 is set when format is not 1, bit 1 when isPatch is not
// 0. The defaults of FileInfo (format 0, isPatch 2) give 2 + 1 = 3, which readFile returns as
// format 2 and isPatch 1; format 1 with isPatch 0 gives 0.
int formatValue(const Snapshot::FileInfo &record)
{
    return (record.format != 1 ? 2 : 0) + (record.isPatch != 0 ? 1 : 0);
}

// Opens a savepoint and rolls it back unless released: an operation that throws never leaves
// the connection inside its transaction.
class SavepointGuard : public sqlitexx::savepoint_guard
{
public:
    explicit SavepointGuard(sqlitexx::db &db) : sqlitexx::savepoint_guard(db, &logRollbackFailure)
    {}

private:
    static void logRollbackFailure()
    {
        // Rethrows the exception being handled to get at its text. It therefore has to be called
        // while a catch is active; a bare throw without a current exception ends the process.
        try {
            throw;
        } catch (const std::exception &e) {
            OSTREL_LOG_ERROR(g_sqlLog) << "rollback after a failed write failed: " << e.what();
        }
    }
};

}  // namespace

// The statements of one connection. They are created with it in open() and dropped before it in
// closeConnection(), since a prepared statement is of no use to any other connection.
struct SQLiteSnapshot::Statements
{
    sqlitexx::statement getMeta, setMeta, deleteMeta;
    sqlitexx::statement getFile, getFileWithSignature, insertFile, insertNewFile, updateFile,
        updateSignature, deleteFile;
    sqlitexx::statement filePath, fileVariants, moveFileKey;
    sqlitexx::statement getDirectory, insertDirectory, updateDirectoryDeleted, updateDirectoryStime;
    sqlitexx::statement childFiles, filesInRange, childDirectories, childDirectoriesAll,
        pendingDeletions;
    sqlitexx::statement directoryCount, fileCount, totalSize, pathBySha1, pathsUnder;
    sqlitexx::statement putToken, getToken, removeToken, clearTokens, expireTokens;
    sqlitexx::statement putPartial, getPartial, removePartial, allPartials, clearPartials,
        markComplete;
    // Set at the end of prepareStatements(). Until then connection() refuses, so public calls
    // cannot use a set that was prepared halfway.
    bool complete = false;
};

// Opens the database, or starts a new one when the old one cannot be used. An sqlite_error does
// not reach the caller unless the old file could not be moved aside or the fresh start fails as
// well.
SQLiteSnapshot::SQLiteSnapshot(const std::string &path, const std::string &userName,
                               const std::function<void()> &cleared)
    : m_path(path), m_userName(userName), m_cleared(cleared)
{
    Lock lock(m_mutex);
    try {
        open();
    } catch (const sqlitexx::sqlite_error &e) {
        OSTREL_LOG_WARNING(g_sqlLog)
            << "failed to initialize snapshot db (" << e.what() << "); resetting";
        if (isUnreadableDatabaseError(e.code())) {
            // Perhaps whole, only not readable here (another owner's, locked, a failing disk):
            // the state of every synced file is kept aside, never deleted. Closed first, so that
            // nothing of the old connection reaches the files once they are moved.
            closeConnection();
            // If the file could not be moved, the error goes on to the caller: the clear() below
            // would otherwise discard the very file that was to be kept.
            if (!moveDatabaseAside(m_path, g_log, "snapshot db",
                                   std::string("could not be read: ") + e.what()))
                throw;
        }
        // clear() takes the mutex itself, so it has to be given up first. It also calls m_cleared,
        // which tells the owner that the old state is gone.
        lock.unlock();
        clear();
    }
}

SQLiteSnapshot::~SQLiteSnapshot()
{
    closeConnection();
}

void SQLiteSnapshot::closeConnection()
{
    // The statements go before the connection, because SQLite does not fully close a connection
    // that still has unfinalized statements.
    m_st.reset();
    if (!m_db)
        return;
    // A failed close is logged and not passed on: the destructor calls this too, and an exception
    // leaving it would end the process.
    try {
        m_db->close();
    } catch (const std::exception &e) {
        OSTREL_LOG_ERROR(g_log) << "failed to close snapshot db: " << e.what();
    }
    m_db.reset();
}

sqlitexx::db &SQLiteSnapshot::connection()
{
    // The gate in front of the statements: a failed open or clear can leave the object without a
    // database or with an unfinished set, and a caller then gets this error instead of using a
    // null pointer. The caller holds the mutex.
    if (!m_db || !m_db->isOpen() || !m_st || !m_st->complete)
        throw sqlitexx::general_error("no db!?", 0);
    return *m_db;
}

// Expects the mutex to be held and no connection in use. Throws when the file belongs to another
// user or has an unsupported schema, which leaves m_st incomplete, so later calls fail in
// connection() until clear() succeeds.
void SQLiteSnapshot::open()
{
    // The remembered directory id belongs to the database that was open before.
    m_lastDirectory = DirectoryMemo();
    m_st.reset();
    m_db.reset(new sqlitexx::db());
    prepareDatabaseFile(m_path, g_log, "snapshot db");
    m_db->open(m_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Every placed or sent file commits its row on its own. A write-ahead log synced only at its
    // checkpoints lets such a commit finish without waiting for the disk: it still survives the
    // process's crash or kill, and a power cut may cost only the last commits, never the file's
    // consistency (a file left without its row is found again by the next scan).
    m_db->exec("PRAGMA journal_mode=WAL;");
    m_db->exec("PRAGMA synchronous=NORMAL;");
    m_st.reset(new Statements());
    if (m_db->tableExists("meta")) {
        // These two come ahead of the others because the checks below need them. The rest must
        // wait until after the upgrade: they name columns such as sha1 and format that an older
        // file lacks, and SQLite will not prepare a statement on a missing column.
        m_st->getMeta = m_db->prepare("SELECT value FROM meta WHERE key = ?");
        m_st->setMeta = m_db->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
        if (!m_userName.empty()) {
            // A database without a recorded name is accepted, and so is any database when no user
            // name was given.
            std::string stored = metaText("username", std::string());
            if (!stored.empty() && stored != m_userName)
                throw sqlitexx::sqlite_error(
                    "Snapshot doesn't belong to this user - start from scratch", 0);
        }
        // A missing version reads as 0, which upgrade() refuses, so such a file leads to a fresh
        // start.
        std::int64_t version = metaInt64("schema", 0);
        if (version != kSchemaVersion && !upgrade(version))
            throw sqlitexx::sqlite_error("Unsupported schema - start from scratch", 0);
        prepareStatements();
        return;
    }
    // One transaction: a creation cut short leaves an empty file, not half a schema.
    SavepointGuard savepoint(*m_db);
    for (const char *sql : kSchema)
        m_db->exec(sql);
    m_st->getMeta = m_db->prepare("SELECT value FROM meta WHERE key = ?");
    m_st->setMeta = m_db->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
    prepareStatements();
    // Written inside the same savepoint as the tables, so a database that has the tables also has
    // its version.
    setMetaInt64("schema", kSchemaVersion);
    if (!m_userName.empty())
        setMetaText("username", m_userName);
    // The value 0 makes needsInitialSync() true until setInitialized() replaces it.
    setMetaInt64("initialized", 0);
    savepoint.release();
}

bool SQLiteSnapshot::upgrade(std::int64_t version)
{
    // Versions below 10 have no step to start from, and versions above the current one were
    // written with a schema this code does not know.
    if (version < 10 || version > kSchemaVersion)
        return false;
    for (std::int64_t v = version; v < kSchemaVersion; ++v) {
        OSTREL_LOG_INFO(g_log) << "upgrading snapshot schema from " << v;
        // A database at version 12 runs kUpgrades[2], which adds patchcount, and then records 13.
        // The number rises step by step, so a later open goes on from the last version recorded.
        m_db->exec(kUpgrades[v - 10]);
        setMetaInt64("schema", v + 1);
    }
    return true;
}

// Needs the current schema, as SQLite checks table and column names while preparing. The positions
// matter beyond this method: the code that binds values and reads columns counts them in the order
// written here.
void SQLiteSnapshot::prepareStatements()
{
    sqlitexx::db &db = *m_db;
    Statements &s = *m_st;
    s.deleteMeta = db.prepare("DELETE FROM meta WHERE key = ?");
    s.getFile = db.prepare("SELECT path, directory_id, size, mtime, stime, originator, objectid, "
                           "sha1, patchcount, format FROM files "
                           "WHERE key = ?");
    s.getFileWithSignature = db.prepare("SELECT path, directory_id, size, mtime, stime, "
                                        "originator, objectid, sha1, patchcount, format, signature "
                                        "FROM files WHERE key = ?");
    // A row that holds the same key is removed and written anew, so values not given here do not
    // survive from it.
    s.insertFile = db.prepare(
        "INSERT OR REPLACE INTO files (path, key, directory_id, size, mtime, stime, originator, "
        "objectid, "
        "signature, sha1, patchcount, format) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // The row of a file that has none: refused, with nothing written, when a row holds the key.
    s.insertNewFile = db.prepare(
        "INSERT INTO files (path, key, directory_id, size, mtime, stime, originator, objectid, "
        "signature, sha1, patchcount, format) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    s.updateFile = db.prepare("UPDATE files SET path=?, directory_id=?, size=?, mtime=?, stime=?, "
                              "originator=?, objectid=?, sha1=?, "
                              "patchcount=?, format=? WHERE key=?");
    s.updateSignature = db.prepare("UPDATE files SET SIGNATURE = ? WHERE key = ?");
    s.deleteFile = db.prepare("DELETE FROM files WHERE key = ?");
    s.filePath = db.prepare("SELECT path FROM files WHERE key = ?");
    s.fileVariants = db.prepare("SELECT key, path FROM files WHERE key > ? AND key < ?");
    s.moveFileKey = db.prepare("UPDATE files SET key = ? WHERE key = ?");
    s.getDirectory = db.prepare("SELECT id, path, deleted, stime FROM directories WHERE key = ?");
    // A key that already has a row leaves that row unchanged. ensureDirectory reads the id back
    // afterwards for this reason.
    s.insertDirectory = db.prepare("INSERT OR IGNORE INTO directories (parent_id, path, key, "
                                   "deleted, stime) VALUES (?, ?, ?, ?, ?)");
    s.updateDirectoryDeleted = db.prepare("UPDATE directories SET deleted = ? WHERE key = ?");
    s.updateDirectoryStime = db.prepare("UPDATE directories SET stime = ? WHERE key = ?");
    s.childFiles = db.prepare("SELECT f.path, f.size, f.mtime, f.stime, f.originator, f.objectid "
                              "FROM directories d JOIN files f ON "
                              "f.directory_id = d.id WHERE d.key = ?");
    s.filesInRange = db.prepare("SELECT path FROM files WHERE key > ? AND key < ?");
    // A time of 0 marks a directory that was recorded just because something lies below it. Such a
    // directory is not listed here, but it is in the next statement.
    s.childDirectories = db.prepare("SELECT child.path FROM directories d JOIN directories child "
                                    "ON child.parent_id = d.id WHERE d.key = ? AND "
                                    "child.deleted = 0 AND child.stime <> 0");
    s.childDirectoriesAll = db.prepare("SELECT child.path FROM directories d JOIN directories "
                                       "child ON child.parent_id = d.id WHERE d.key = ?");
    s.pendingDeletions = db.prepare("SELECT path FROM directories WHERE deleted = 2");
    // The root is the row without a parent. It is left out, so a database holding nothing but its
    // root counts as empty.
    s.directoryCount =
        db.prepare("SELECT COUNT(1) FROM directories WHERE deleted = 0 AND parent_id is not NULL");
    s.fileCount = db.prepare("SELECT COUNT(1) FROM files");
    s.totalSize = db.prepare("SELECT TOTAL(size) from files");
    s.pathBySha1 = db.prepare("SELECT path FROM files WHERE sha1 = ?");
    s.pathsUnder = db.prepare("SELECT path, stime FROM files WHERE path LIKE ? ESCAPE '\\'");
    s.putToken = db.prepare("INSERT OR REPLACE INTO resume_put (timestamp, filename, sis_hash, "
                            "resume_token) VALUES (datetime('now'), ?, "
                            "?, ?)");
    s.getToken = db.prepare("SELECT resume_token, sis_hash FROM resume_put WHERE filename = ?");
    s.removeToken = db.prepare("DELETE FROM resume_put WHERE filename = ?");
    s.clearTokens = db.prepare("DELETE FROM resume_put");
    // The parameter is a modifier such as "-604800 seconds". datetime() gives year, month, day and
    // time in fixed widths, so comparing the texts compares the times.
    s.expireTokens = db.prepare("DELETE FROM resume_put WHERE timestamp < datetime('now', ?)");
    // The last value is a fixed 0: writing a partial download again also takes back an earlier
    // completion mark.
    s.putPartial = db.prepare("INSERT OR REPLACE INTO resume_get (manifest_path, stime, "
                              "local_path, key_fingerprint, download_complete) "
                              "VALUES (?, ?, ?, ?, 0)");
    s.getPartial = db.prepare("SELECT stime, local_path, key_fingerprint, download_complete FROM "
                              "resume_get WHERE manifest_path = ?");
    s.removePartial = db.prepare("DELETE FROM resume_get WHERE manifest_path = ?");
    s.allPartials = db.prepare("SELECT manifest_path, stime, local_path, key_fingerprint, "
                               "download_complete FROM resume_get");
    s.clearPartials = db.prepare("DELETE FROM resume_get");
    s.markComplete = db.prepare("UPDATE resume_get SET download_complete=1 WHERE manifest_path=?");
    s.complete = true;
}

void SQLiteSnapshot::clear()
{
    OSTREL_LOG_INFO(g_log) << "SQLiteSnapshot::clear()";
    {
        Lock lock(m_mutex);
        // The connection has to be closed before its files are discarded.
        closeConnection();
        discardDatabase(m_path, g_log, "snapshot db", "; snapshot was not cleared");
        open();
    }
    // Called after the lock is released, so that the callback may use this object.
    if (m_cleared)
        m_cleared();
}

void SQLiteSnapshot::beginTransaction()
{
    // The mutex is held for this call and not for the whole transaction. Writes made through this
    // object before the matching commit or rollback become part of the savepoint, whoever makes
    // them.
    Lock lock(m_mutex);
    connection().beginSavepoint();
}

void SQLiteSnapshot::commitTransaction()
{
    Lock lock(m_mutex);
    connection().releaseSavepoint();
}

void SQLiteSnapshot::rollbackTransaction()
{
    Lock lock(m_mutex);
    connection().rollbackSavepoint();
}

// ---- meta values (the caller holds the mutex) ----

std::int64_t SQLiteSnapshot::metaInt64(const std::string &key, std::int64_t defaultValue)
{
    // Does not go through connection(), because open() reads the user name and version here before
    // the other statements exist. A missing row and a NULL value both give the default.
    sqlitexx::statement &s = use(m_st->getMeta);
    sqlitexx::statement::AutoReset reset(&s);
    s.bind(key);
    if (!s.step() || s.isNull(0))
        return defaultValue;
    return s.getInt64(0);
}

std::string SQLiteSnapshot::metaText(const std::string &key, const std::string &defaultValue)
{
    sqlitexx::statement &s = use(m_st->getMeta);
    sqlitexx::statement::AutoReset reset(&s);
    s.bind(key);
    if (!s.step() || s.isNull(0))
        return defaultValue;
    return s.getString(0);
}

void SQLiteSnapshot::setMetaInt64(const std::string &key, std::int64_t value)
{
    // Replaces the value when the key exists, since key is the table's primary key. Like the
    // readers it runs during open(), before the set is complete.
    sqlitexx::statement &s = use(m_st->setMeta);
    s.bind(key).bind(value);
    run(s);
}

void SQLiteSnapshot::setMetaText(const std::string &key, const std::string &value)
{
    sqlitexx::statement &s = use(m_st->setMeta);
    s.bind(key).bind(value);
    run(s);
}

bool SQLiteSnapshot::needsInitialSync()
{
    Lock lock(m_mutex);
    connection();
    sqlitexx::statement &s = use(m_st->getMeta);
    sqlitexx::statement::AutoReset reset(&s);
    s.bind("initialized");
    // True for a recorded 0, as open() writes into a new database. A missing value counts as
    // already initialized.
    return s.step() && !s.isNull(0) && s.getInt64(0) == 0;
}

void SQLiteSnapshot::setInitialized()
{
    Lock lock(m_mutex);
    connection();
    setMetaInt64("initialized", 1);
}

// Setting 0 also puts the seed back to 0. The two values are written in separate statements, with
// the mutex released between them.
void SQLiteSnapshot::setMo(std::uint64_t mo)
{
    {
        Lock lock(m_mutex);
        connection();
        setMetaInt64("mo", (std::int64_t)mo);
    }
    if (mo == 0) {
        Lock lock(m_mutex);
        connection();
        setMetaInt64("seed", 0);
    }
}

// Writes a getter and setter pair for one number in the meta table. Unsigned values are stored as
// signed 64-bit integers and cast back on reading, which returns the same value even when the top
// bit is set.
#define SNAPSHOT_META_INT(getter, setter, key, type, defaultValue)                                 \
    type SQLiteSnapshot::getter()                                                                  \
    {                                                                                              \
        Lock lock(m_mutex);                                                                        \
        connection();                                                                              \
        return (type)metaInt64(key, defaultValue);                                                 \
    }                                                                                              \
    void SQLiteSnapshot::setter(type value)                                                        \
    {                                                                                              \
        Lock lock(m_mutex);                                                                        \
        connection();                                                                              \
        setMetaInt64(key, (std::int64_t)value);                                                    \
    }

// The last argument is what the getter gives before a value was recorded, so -2 and -1 can be told
// from a recorded 0.
SNAPSHOT_META_INT(getRescanTime, setRescanTime, "rescan", std::uint64_t, 0)
SNAPSHOT_META_INT(getContainer, setContainer, "container", std::uint64_t, 0)
SNAPSHOT_META_INT(getRootAdmin, setRootAdmin, "rootadmin", int, -2)
SNAPSHOT_META_INT(getPartner, setPartner, "partner", int, -1)
#undef SNAPSHOT_META_INT

std::uint64_t SQLiteSnapshot::getMo()
{
    Lock lock(m_mutex);
    connection();
    return (std::uint64_t)metaInt64("mo", 0);
}

std::uint64_t SQLiteSnapshot::getSeed()
{
    Lock lock(m_mutex);
    connection();
    return (std::uint64_t)metaInt64("seed", 0);
}

std::string SQLiteSnapshot::getDataCenterSite()
{
    Lock lock(m_mutex);
    connection();
    return metaText("dcsite", std::string());
}

void SQLiteSnapshot::setDataCenterSite(const std::string &site)
{
    Lock lock(m_mutex);
    connection();
    setMetaText("dcsite", site);
}

void SQLiteSnapshot::setInitialDownloadInProgress(bool inProgress)
{
    Lock lock(m_mutex);
    connection();
    // The state is on while a row with the text "true" exists. Switching it off deletes the row,
    // so a new database and a finished download look alike.
    if (inProgress) {
        setMetaText("initialDownloadInProgress", "true");
        return;
    }
    sqlitexx::statement &s = use(m_st->deleteMeta);
    s.bind("initialDownloadInProgress");
    run(s);
}

bool SQLiteSnapshot::isInitialDownloadInProgress()
{
    Lock lock(m_mutex);
    connection();
    return metaText("initialDownloadInProgress", std::string()) == "true";
}

// ---- paths ----

void SQLiteSnapshot::setBasePath(const std::string &base)
{
    Lock lock(m_mutex);
    m_basePath = base;
}

std::string SQLiteSnapshot::toStoredPath(const std::string &localPath) const
{
    // With a base the stored path is relative to it and the drive prefix below does not apply.
    // toLocalPath makes the same choice, so the two undo each other as long as the base stays the
    // same.
    if (!m_basePath.empty())
        return PathHelp::relativePath(localPath, m_basePath);
    // Every local path lies on drive C: /home/a is stored as /C/home/a.
    if (!localPath.empty() && localPath[0] == '/')
        return "/C" + localPath;
    return localPath;
}

std::string SQLiteSnapshot::toLocalPath(const std::string &storedPath) const
{
    if (!m_basePath.empty())
        return PathHelp::localPath(storedPath, m_basePath);
    // Takes off the prefix that toStoredPath put on: "/C/home/a" loses two characters and becomes
    // "/home/a". Drive letters other than C, and texts too short to have a "/" after the letter,
    // are returned as they are.
    if (storedPath.size() > 2 && storedPath[0] == '/' && storedPath[2] == '/' &&
        std::isalpha((unsigned char)storedPath[1]) &&
        (storedPath[1] == 'C' || storedPath[1] == 'c'))
        return storedPath.substr(2);
    return storedPath;
}

// The shared key of all spellings of a path: "/C/Home/A" and "/C/home/a" both give "/c/home/a". An
// empty path stands for the root and gets the key "/", so no row has an empty key.
std::string SQLiteSnapshot::keyOf(const std::string &storedPath)
{
    std::string key = lowerPath(storedPath);
    return key.empty() ? std::string("/") : key;
}

// ---- files ----

std::string SQLiteSnapshot::fileKeyForWrite(const std::string &storedPath, bool *unused)
{
    // Chooses the key to write under. The shared key is given when it is free, holds no name, or
    // already belongs to this spelling; when another spelling holds it, the variant key is given.
    // The caller holds the mutex.
    std::string key = keyOf(storedPath);
    sqlitexx::statement &s = use(m_st->filePath);
    sqlitexx::statement::AutoReset reset(&s);
    s.bind(key);
    bool found = s.step();
    // Speaks of the shared key alone. When the variant key is returned, unused is false although
    // the variant may have no row yet; storeFile copes with that by inserting after an update that
    // changed nothing.
    if (unused)
        *unused = !found;
    if (!found || s.isNull(0) || s.getString(0) == storedPath)
        return key;
    OSTREL_LOG_WARNING(g_log) << "Two names differ only in case: " << s.getString(0) << " and "
                              << storedPath << "; each keeps its own record";
    return variantKey(key, storedPath);
}

// The key to read storedPath's row under, looked up with query (bound with a key, the recorded
// path in pathColumn): the variant key when a name differing only in case holds the shared key and
// storedPath has a row under its variant key, else the shared key. exact tells whether a row of
// storedPath itself was found. The caller holds the mutex.
std::string SQLiteSnapshot::recordedKey(sqlitexx::statement &query, int pathColumn,
                                        const std::string &storedPath, bool *exact)
{
    // Asks at most twice: "/C/a/README" first looks under "/c/a/readme"; if that row is spelt
    // "/C/a/readme", it looks under its own variant key. When that has no row either, the shared
    // key is returned with exact false, so a reader falls back to the other spelling.
    std::string key = keyOf(storedPath);
    if (exact)
        *exact = false;
    std::string recorded;
    {
        // The block ends the first use of query, since the same statement is bound again below.
        sqlitexx::statement &s = use(query);
        sqlitexx::statement::AutoReset reset(&s);
        s.bind(key);
        if (!s.step())
            return key;
        recorded = s.isNull(pathColumn) ? std::string() : s.getString(pathColumn);
    }
    if (recorded == storedPath) {
        if (exact)
            *exact = true;
        return key;
    }
    std::string variant = variantKey(key, storedPath);
    sqlitexx::statement &s = use(query);
    sqlitexx::statement::AutoReset reset(&s);
    s.bind(variant);
    if (s.step()) {
        if (exact)
            *exact = true;
        return variant;
    }
    return key;
}

std::string SQLiteSnapshot::fileKeyForRead(const std::string &storedPath, bool *exact)
{
    // Without a look at exact the caller may get the key of another spelling's row. That is fine
    // for reading, but a caller that deletes has to check it, as storeFile does.
    return recordedKey(m_st->filePath, 0, storedPath, exact);
}

// After the row under the shared key went, a name that differs only in case takes that key over.
void SQLiteSnapshot::promoteCaseVariant(const std::string &key)
{
    // Keeps the rule that a variant key is in use only while the shared key is taken. storeFile's
    // first insert depends on it: a free shared key tells it that no other spelling has a row. The
    // caller runs this in the same savepoint as the deletion.
    std::string found;
    {
        sqlitexx::statement &s = use(m_st->fileVariants);
        sqlitexx::statement::AutoReset reset(&s);
        // Covers the keys that begin with the shared key and the mark: the upper limit is the same
        // text with the next byte, 2, in place of 1.
        s.bind(key + kVariantMark).bind(key + (char)(kVariantMark + 1));
        while (s.step()) {
            std::string candidate = s.getString(0);
            // Checks that the key is really made from this shared key and the row's own path; a
            // file whose name contains the mark could also fall into the range. One match is
            // enough, as any further spellings stay reachable under their variant keys.
            if (!s.isNull(1) && candidate == variantKey(key, s.getString(1))) {
                found = candidate;
                break;
            }
        }
    }
    if (found.empty())
        return;
    sqlitexx::statement &s = use(m_st->moveFileKey);
    s.bind(key).bind(found);
    run(s);
}

// Column 2 of getFile is the size. A key without a row gives 0, the same as an empty file.
std::uint64_t SQLiteSnapshot::sizeUnderKey(const std::string &key)
{
    sqlitexx::statement &s = use(m_st->getFile);
    sqlitexx::statement::AutoReset reset(&s);
    s.bind(key);
    return s.step() ? (std::uint64_t)s.getInt64(2) : std::uint64_t(0);
}

void SQLiteSnapshot::storeFile(const std::string &path, const FileInfo *record, bool replace,
                               std::uint64_t *previousSize)
{
    // Holds the steps of setFile: delete, quick insert of a new file, then update or replacement.
    // Expects the mutex to be held; the check here also makes sure m_db can be used directly
    // below.
    connection();
    // Set at the start, so that the returns for a missing or new row leave 0 behind.
    if (previousSize)
        *previousSize = 0;
    std::string stored = toStoredPath(path);
    // No record, or a size with all bits set, asks for deletion. That size therefore cannot be
    // stored.
    if (!record || record->size == ~(std::uint64_t)0) {
        bool exact = false;
        std::string key = fileKeyForRead(stored, &exact);
        if (!exact) {
            // Only a name that differs in case is recorded: that file is not this one.
            return;
        }
        if (previousSize)
            *previousSize = sizeUnderKey(key);
        // Deleting the row and handing its key to another spelling belong together: with just the
        // first done, that spelling would sit under a variant key while the shared key is free.
        SavepointGuard savepoint(*m_db);
        sqlitexx::statement &s = use(m_st->deleteFile);
        s.bind(key);
        run(s);
        // A row under a variant key leaves the shared key untouched, so nothing has to move up.
        if (key == keyOf(stored))
            promoteCaseVariant(key);
        savepoint.release();
        return;
    }
    // Turned into bytes once, before any row is written. Empty stands for a record without a
    // signature, which the steps below treat differently: an update keeps the stored one, an
    // insert writes NULL.
    std::string signature = record->signature ? record->signature->toString() : std::string();
    std::string parent = storedParent(stored);
    std::int64_t directoryId = 0;
    bool haveDirectory = directoryIdOf(parent, directoryId);
    // Most writes add a file that has no row yet to a directory already recorded (a scan, a
    // download): then one insert does it, refused by the key's unique index when a row holds the
    // key. No row under the key also means no name differing only in case has one. A refused
    // insert takes the steps below, which update or replace the row.
    if (haveDirectory && insertNewFile(stored, keyOf(stored), directoryId, *record, signature))
        return;
    bool unused = false;
    std::string key = fileKeyForWrite(stored, &unused);
    // The key's row, when there is one, is this name's own (a name differing in case has its own
    // key): it is the row the write replaces.
    if (previousSize && !unused)
        *previousSize = sizeUnderKey(key);
    // A key without a row leaves nothing to update: the row is new.
    bool update = !replace && !unused;
    if (haveDirectory && !update) {
        // A lone insert is atomic by itself: no savepoint, whose journal of every page the insert
        // touches would cost more than the insert.
        insertFile(stored, key, directoryId, *record, signature);
        return;
    }
    // Several writes land together or not at all.
    SavepointGuard savepoint(*m_db);
    // Done inside the savepoint, so that directory rows made for this file go away again if
    // writing the file fails.
    if (!haveDirectory)
        directoryId = ensureDirectory(parent, 0, 0);
    if (update) {
        sqlitexx::statement &s = use(m_st->updateFile);
        s.bind(stored)
            .bind(directoryId)
            .bind((std::int64_t)record->size)
            .bind(record->mtime)
            .bind(record->stime);
        bindTextOrNull(s, record->originator);
        bindBlobOrNull(s, record->objectid);
        bindBlobOrNull(s, record->sha1);
        s.bind(record->patchcount).bind(formatValue(*record)).bind(key);
        run(s);
        // No row changed means that the key was a variant key not yet in use: "/C/a/README" is
        // written for the first time while "/C/a/readme" holds the shared key. The insert below
        // then creates it.
        if (sqlite3_changes(m_db->handle()) > 0) {
            // A record without a signature leaves the stored one in place. A caller that wants it
            // gone uses replace or setSignature.
            if (!signature.empty()) {
                sqlitexx::statement &sig = use(m_st->updateSignature);
                sig.bindBlob(signature).bind(key);
                run(sig);
            }
            savepoint.release();
            return;
        }
    }
    insertFile(stored, key, directoryId, *record, signature);
    savepoint.release();
}

void SQLiteSnapshot::insertFile(const std::string &stored, const std::string &key,
                                std::int64_t directoryId, const FileInfo &record,
                                const std::string &signature)
{
    // The values have to be bound in the order of the column list in prepareStatements(), with
    // signature between objectid and sha1. A row already under the key is replaced as a whole.
    sqlitexx::statement &s = use(m_st->insertFile);
    s.bind(stored)
        .bind(key)
        .bind(directoryId)
        .bind((std::int64_t)record.size)
        .bind(record.mtime)
        .bind(record.stime);
    bindTextOrNull(s, record.originator);
    bindBlobOrNull(s, record.objectid);
    bindBlobOrNull(s, signature);
    bindBlobOrNull(s, record.sha1);
    s.bind(record.patchcount).bind(formatValue(record));
    run(s);
}

bool SQLiteSnapshot::insertNewFile(const std::string &stored, const std::string &key,
                                   std::int64_t directoryId, const FileInfo &record,
                                   const std::string &signature)
{
    // Run for every file of a scan: every parameter is bound again, without copies, from values
    // that outlive the statement's run (it is reset before this returns).
    sqlitexx::statement &s = m_st->insertNewFile;
    s.reset();
    // Starts again at the first parameter without clearing the old values. That holds only while
    // each of the twelve parameters gets a value below, NULL included; one left out would keep the
    // value of the file before.
    s.bindFromStart();
    sqlitexx::statement::AutoReset reset(&s);
    s.bindUncopied(stored)
        .bindUncopied(key)
        .bind(directoryId)
        .bind((std::int64_t)record.size)
        .bind(record.mtime)
        .bind(record.stime);
    if (record.originator.empty())
        s.bindNull();
    else
        s.bindUncopied(record.originator);
    // The order follows the column list: objectid, signature, sha1.
    for (const std::string *blob : {&record.objectid, &signature, &record.sha1}) {
        if (blob->empty())
            s.bindNull();
        else
            s.bindBlobUncopied(*blob);
    }
    s.bind(record.patchcount).bind(formatValue(record));
    // False means that a row already holds the key and nothing was written. Other failures are not
    // reported this way.
    return s.runUnlessDuplicate();
}

void SQLiteSnapshot::setFile(const std::string &path, const FileInfo *record, bool replace,
                             std::uint64_t *previousSize)
{
    Lock lock(m_mutex);
    storeFile(path, record, replace, previousSize);
}

void SQLiteSnapshot::setSignature(const std::string &path, const SignaturePtr &signature)
{
    // The conversion needs no database, so it is done before the lock is taken.
    std::string bytes = signature ? signature->toString() : std::string();
    Lock lock(m_mutex);
    connection();
    std::string key = fileKeyForRead(toStoredPath(path));
    sqlitexx::statement &s = use(m_st->updateSignature);
    // A null or empty signature clears the column. A path without a row changes nothing, since an
    // UPDATE that finds no row is not an error in SQLite.
    bindBlobOrNull(s, bytes);
    s.bind(key);
    run(s);
}

int SQLiteSnapshot::fileCount()
{
    Lock lock(m_mutex);
    connection();
    return (int)firstInt64(use(m_st->fileCount));
}

std::uint64_t SQLiteSnapshot::totalSize()
{
    Lock lock(m_mutex);
    connection();
    return (std::uint64_t)firstInt64(use(m_st->totalSize));
}

template <class F> auto SQLiteSnapshot::inOneRead(F f) -> decltype(f())
{
    // SQLite keeps one view of the database for all reads inside a savepoint, so the statements f
    // runs cannot see a change made by another connection between them. If f throws, the guard
    // ends the savepoint.
    SavepointGuard read(connection());
    auto result = f();
    read.release();
    return result;
}

Snapshot::FileInfo::ptr SQLiteSnapshot::getFile(const std::string &path, bool withSignature,
                                                std::string *recordedPath)
{
    Lock lock(m_mutex);
    connection();
    // Only a file without a row may need a second statement (its folder's recorded name).
    if (!recordedPath)
        return readFile(path, withSignature, recordedPath);
    return inOneRead([&] { return readFile(path, withSignature, recordedPath); });
}

Snapshot::FileInfo::ptr SQLiteSnapshot::readFile(const std::string &path, bool withSignature,
                                                 std::string *recordedPath)
{
    // Cleared first, so that a caller's old text does not remain if a later step throws.
    if (recordedPath)
        recordedPath->clear();
    std::string stored = toStoredPath(path);
    sqlitexx::statement &s = use(withSignature ? m_st->getFileWithSignature : m_st->getFile);
    sqlitexx::statement::AutoReset reset(&s);
    // Leaves s on the row found, so the columns below can be read directly. Both statements list
    // their columns in the same order; the signature comes last and exists in one of them.
    if (stepToRecordedRow(s, 0, stored)) {
        if (recordedPath)
            *recordedPath = toLocalPath(s.getString(0));
        FileInfo::ptr info(new FileInfo());
        info->size = (std::uint64_t)s.getInt64(2);
        info->mtime = s.getInt64(3);
        info->stime = s.getInt64(4);
        if (!s.isNull(5))
            info->originator = s.getString(5);
        if (!s.isNull(6))
            info->objectid = s.getBlob(6);
        if (!s.isNull(7))
            info->sha1 = s.getBlob(7);
        info->patchcount = s.isNull(8) ? 0 : s.getInt(8);
        int format = s.isNull(9) ? 0 : s.getInt(9);
        info->format = (format & 2) ? 2 : 1;
        info->isPatch = (format & 1) ? 1 : 0;
        if (withSignature && !s.isNull(10))
            info->signature = Kelvane::VBI::Signature::fromString(s.getBlob(10));
        return info;
    }
    // The file has no row, but its folder may have one under another spelling. If "/C/Docs" is
    // recorded and "/docs/a.txt" is asked for, the folder part comes out as "/Docs", so that a new
    // file joins the folder that is already there.
    if (recordedPath) {
        std::string parentStored = storedParent(stored);
        bool known = false;
        // Lowering moves no '/': the stored path tells whether there is a parent folder.
        if (stored.find('/', 1) != std::string::npos) {
            sqlitexx::statement &d = use(m_st->getDirectory);
            sqlitexx::statement::AutoReset resetDirectory(&d);
            if (stepToRecordedRow(d, 1, parentStored)) {
                *recordedPath = PathHelp::withTrailingBackslash(toLocalPath(d.getString(1))) +
                                PathHelp::fileName(path);
                known = true;
            }
        }
        if (!known)
            *recordedPath = path;
    }
    return FileInfo::ptr();
}

std::uint64_t SQLiteSnapshot::fileSize(const std::string &path)
{
    Lock lock(m_mutex);
    connection();
    // Finding the key and reading its size are separate statements, hence the single read around
    // them. A path without a row gives 0.
    return inOneRead([&] { return sizeUnderKey(fileKeyForRead(toStoredPath(path))); });
}

std::string SQLiteSnapshot::pathBySha1(const std::string &sha1)
{
    Lock lock(m_mutex);
    connection();
    sqlitexx::statement &s = use(m_st->pathBySha1);
    sqlitexx::statement::AutoReset reset(&s);
    // Bound as a blob because sha1 is stored as one. When several files have the same content, the
    // first row the query gives is taken.
    s.bindBlob(sha1);
    return s.step() ? toLocalPath(s.getString(0)) : std::string();
}

void SQLiteSnapshot::filesInKeyRange(std::set<std::string> &out, const std::string &directory)
{
    Lock lock(m_mutex);
    connection();
    out.clear();
    // Without a directory the range takes in the keys that start with "/": they sort after "/"
    // alone and before ":".
    std::string lower = "/", upper = ":";
    if (!directory.empty()) {
        std::string key = keyOf(toStoredPath(directory));
        lower = PathHelp::withTrailingSlash(key);
        // "0" is the character right after "/". For "/c/docs" the range runs from "/c/docs/" to
        // "/c/docs0", which holds what lies at any depth below the directory but neither the
        // directory nor a neighbour such as "/c/docs2".
        upper = PathHelp::withoutTrailingSlash(key) + "0";
    }
    sqlitexx::statement &s = use(m_st->filesInRange);
    sqlitexx::statement::AutoReset reset(&s);
    s.bind(lower).bind(upper);
    while (s.step())
        out.insert(toLocalPath(s.getString(0)));
}

void SQLiteSnapshot::forEachFileUnder(const std::function<bool(const std::string &)> &f,
                                      const std::string &directory)
{
    // The paths are collected first and the mutex is free again when f runs, so f may call this
    // snapshot, even to delete the file it was given.
    std::set<std::string> paths;
    filesInKeyRange(paths, directory);
    for (const std::string &p : paths) {
        if (!f(p))
            break;
    }
}

// Fills out with the stored paths that query gives for directory's key, as names or local paths.
// The caller holds the mutex.
void SQLiteSnapshot::childNames(sqlitexx::statement &query, const std::string &directory,
                                std::set<std::string> &out, bool namesOnly)
{
    out.clear();
    // Looked up before the query is started, because the directory's own row may lie under a
    // variant key.
    std::string key = directoryKeyFor(toStoredPath(directory));
    sqlitexx::statement &s = use(query);
    sqlitexx::statement::AutoReset reset(&s);
    s.bind(key);
    while (s.step()) {
        // Column 0 is a stored path in each statement passed in; further columns, as childFiles
        // has, are ignored.
        std::string stored = s.getString(0);
        out.insert(namesOnly ? storedName(stored) : toLocalPath(stored));
    }
}

void SQLiteSnapshot::childFiles(const std::string &directory, std::set<std::string> &out,
                                bool namesOnly)
{
    Lock lock(m_mutex);
    connection();
    childNames(m_st->childFiles, directory, out, namesOnly);
}

void Snapshot::filesOfDirectory(const std::string &directory,
                                std::map<std::string, FileInfo> &out, bool namesOnly)
{
    // Passes straight on to the virtual method, so whatever a derived class does there applies
    // here too.
    childFileInfos(directory, out, namesOnly);
}

void SQLiteSnapshot::childFileInfos(const std::string &directory,
                                    std::map<std::string, FileInfo> &out, bool namesOnly)
{
    Lock lock(m_mutex);
    connection();
    out.clear();
    // Uses the directory id recorded with each file, so it lists direct children, unlike
    // filesInKeyRange, which goes to any depth.
    std::string key = directoryKeyFor(toStoredPath(directory));
    sqlitexx::statement &s = use(m_st->childFiles);
    sqlitexx::statement::AutoReset reset(&s);
    s.bind(key);
    while (s.step()) {
        std::string stored = s.getString(0);
        // Signature, sha1, patchcount, format and isPatch are not part of the query and keep their
        // defaults. Such a record should not be written back, since setFile would store those
        // defaults.
        FileInfo info;
        if (!s.isNull(1))
            info.size = (std::uint64_t)s.getInt64(1);
        if (!s.isNull(2))
            info.mtime = s.getInt64(2);
        info.stime = s.getInt64(3);
        if (!s.isNull(4))
            info.originator = s.getString(4);
        if (!s.isNull(5))
            info.objectid = s.getBlob(5);
        out[namesOnly ? storedName(stored) : toLocalPath(stored)] = info;
    }
}

void SQLiteSnapshot::childDirectories(const std::string &directory, std::set<std::string> &out,
                                      bool namesOnly, bool includeDeleted)
{
    Lock lock(m_mutex);
    connection();
    childNames(includeDeleted ? m_st->childDirectoriesAll : m_st->childDirectories, directory, out,
               namesOnly);
}

void SQLiteSnapshot::pathsUnder(const std::string &directory, PathTimeSet &out)
{
    Lock lock(m_mutex);
    connection();
    try {
        sqlitexx::statement &s = use(m_st->pathsUnder);
        sqlitexx::statement::AutoReset reset(&s);
        // Bound, with "%", "_" and "\" of the directory matching only themselves.
        s.bind(sqlitexx::escapeLike(directory) + "/%");
        while (s.step()) {
            std::uint64_t stime = s.isNull(1) ? 0 : (std::uint64_t)s.getInt64(1);
            out.insert(std::make_pair(toLocalPath(s.getString(0)), stime));
        }
    } catch (const sqlitexx::sqlite_error &e) {
        OSTREL_LOG_ERROR(g_sqlLog) << "Error querying db for snapshot paths: " << e.what();
    }
}

// ---- directories ----

std::string SQLiteSnapshot::directoryKeyFor(const std::string &storedPath)
{
    std::string key = keyOf(storedPath);
    // The root has one row whatever its recorded spelling, so there is no variant to look for.
    if (key == "/")
        return key;
    return recordedKey(m_st->getDirectory, 1, storedPath, nullptr);
}

bool SQLiteSnapshot::stepToRecordedRow(sqlitexx::statement &query, int pathColumn,
                                       const std::string &storedPath)
{
    // Expects a query fresh from use(), under an AutoReset of the caller, and leaves it standing
    // on the row it found. Unlike recordedKey it spares the caller a second run to read the row.
    // The caller's AutoReset covers the runs in here as well.
    const std::string key = keyOf(storedPath);
    query.bind(key);
    if (!query.step())
        return false;
    // The root is accepted without comparing its path, as the stored form may be empty while the
    // row says "/".
    if (key == "/" || (!query.isNull(pathColumn) && query.getString(pathColumn) == storedPath))
        return true;
    // The shared key holds another spelling: this one's own row, else the shared one.
    query.reset();
    query.clearBindings();
    query.bind(variantKey(key, storedPath));
    if (query.step())
        return true;
    query.reset();
    query.clearBindings();
    query.bind(key);
    // Runs the first query again, because its row was given up to look for the variant.
    return query.step();
}

bool SQLiteSnapshot::findDirectory(const std::string &storedPath, std::string &key,
                                   std::int64_t &id, int &rowDeleted, std::int64_t &rowStime)
{
    // Strict lookup for writers: it does not fall back to another spelling. When it returns false,
    // key is the one a new row should get, the shared key if that is free and otherwise the
    // variant key; ensureDirectory inserts under it.
    key = keyOf(storedPath);
    for (int attempt = 0; attempt < 2; ++attempt) {
        sqlitexx::statement &s = use(m_st->getDirectory);
        sqlitexx::statement::AutoReset reset(&s);
        s.bind(key);
        if (!s.step())
            return false;
        std::string recorded = s.isNull(1) ? std::string() : s.getString(1);
        if (key != "/" && recorded != storedPath && attempt == 0) {
            // Another directory whose name differs only in case holds the shared key.
            key = variantKey(key, storedPath);
            continue;
        }
        // A second attempt is accepted without comparing paths, since the variant key already
        // contains the exact spelling.
        id = s.getInt64(0);
        rowDeleted = s.isNull(2) ? 0 : s.getInt(2);
        rowStime = s.isNull(3) ? 0 : s.getInt64(3);
        return true;
    }
    return false;
}

bool SQLiteSnapshot::directoryIdOf(const std::string &storedPath, std::int64_t &id)
{
    // Remembers the last directory found, as a scan or download tends to write many files of one
    // directory in a row. A miss is not remembered. The id stays good because no statement
    // prepared here deletes directory rows; what could take a row away is an undone write, and the
    // generation covers that.
    DirectoryMemo &memo = m_lastDirectory;
    if (memo.valid && memo.generation == m_db->undoGeneration() && memo.storedPath == storedPath) {
        id = memo.id;
        return true;
    }
    // Made invalid before the lookup, so an exception in it cannot leave a half-filled memo in
    // use.
    memo.valid = false;
    std::string key;
    int rowDeleted = 0;
    std::int64_t rowStime = 0;
    // Read ahead of the lookup: if the generation changed after this, the memo would count as out
    // of date rather than as current.
    std::uint64_t generation = m_db->undoGeneration();
    if (!findDirectory(storedPath, key, id, rowDeleted, rowStime))
        return false;
    memo.storedPath = storedPath;
    memo.id = id;
    memo.generation = generation;
    memo.valid = true;
    return true;
}

std::int64_t SQLiteSnapshot::ensureDirectory(const std::string &storedPath, std::int64_t stime,
                                             int deleted)
{
    // Gives the id of the directory's row and creates the row, with any missing parents, when
    // there is none. It may write several rows, so the callers put a savepoint around it.
    std::string key;
    std::int64_t id = 0;
    int rowDeleted = 0;
    std::int64_t rowStime = 0;
    if (findDirectory(storedPath, key, id, rowDeleted, rowStime)) {
        // A time of 0 means that the caller just needs the id, as when a file or subdirectory is
        // added; the row's state and time then stay as they are.
        if (stime != 0) {
            try {
                if (rowDeleted != deleted) {
                    sqlitexx::statement &u = use(m_st->updateDirectoryDeleted);
                    u.bind(deleted).bind(key);
                    run(u);
                }
                if (rowStime != stime) {
                    sqlitexx::statement &u = use(m_st->updateDirectoryStime);
                    u.bind(stime).bind(key);
                    run(u);
                }
            } catch (const sqlitexx::sqlite_error &e) {
                OSTREL_LOG_DEBUG(g_sqlLog) << "directory state not updated: " << e.what();
            }
        }
        return id;
    }
    // The key "/" ends the recursion. For a first "/C/home/a" the calls go up to "/", then insert
    // "/", "/C", "/C/home" and "/C/home/a" in that order, so each row can name its parent's id.
    bool hasParent = key != "/";
    std::int64_t parentId = 0;
    if (hasParent)
        parentId = ensureDirectory(PathHelp::withoutTrailingSlash(storedParent(storedPath)), 0, 0);
    {
        // In a block of its own so that the insert is finished before the row is read back. The
        // root gets a NULL parent, which is how directoryCount tells it from the others.
        sqlitexx::statement &s = use(m_st->insertDirectory);
        if (hasParent)
            s.bind(parentId);
        else
            s.bindNull();
        s.bind(hasParent ? storedPath : std::string("/")).bind(key).bind(deleted).bind(stime);
        run(s);
    }
    // The id is read by key instead of taken from the insert, because INSERT OR IGNORE may have
    // written nothing.
    sqlitexx::statement &s = use(m_st->getDirectory);
    sqlitexx::statement::AutoReset reset(&s);
    s.bind(key);
    if (!s.step())
        throw sqlitexx::sqlite_error("directory row missing after insert", 0).addDetail(storedPath);
    return s.getInt64(0);
}

void SQLiteSnapshot::putDirectory(const std::string &path, std::int64_t stime, int deleted)
{
    Lock lock(m_mutex);
    connection();
    std::string stored = toStoredPath(path);
    // Parents created on the way up and the directory itself appear together or not at all.
    SavepointGuard savepoint(*m_db);
    ensureDirectory(stored, stime, deleted);
    savepoint.release();
}

bool SQLiteSnapshot::getDirectory(const std::string &path, bool *deleted, std::int64_t *stime,
                                  int *deletedState, std::string *recordedPath)
{
    // The outputs get their "no row" values before the lookup, so they are defined on each way
    // out, with deleted set below.
    if (stime)
        *stime = 0;
    if (deletedState)
        *deletedState = -1;
    if (recordedPath)
        recordedPath->clear();
    Lock lock(m_mutex);
    connection();
    sqlitexx::statement &s = use(m_st->getDirectory);
    sqlitexx::statement::AutoReset reset(&s);
    // May stand on a row with another spelling when this one has none; recordedPath tells the
    // caller which name it is.
    if (!stepToRecordedRow(s, 1, toStoredPath(path))) {
        if (deleted)
            *deleted = false;
        return false;
    }
    // Any state other than 0 sets deleted. Callers that need to tell them apart, such as 2 for a
    // deletion still pending, read deletedState.
    int state = s.isNull(2) ? 0 : s.getInt(2);
    if (recordedPath)
        *recordedPath = toLocalPath(s.getString(1));
    if (deleted)
        *deleted = state != 0;
    if (stime)
        *stime = s.getInt64(3);
    if (deletedState)
        *deletedState = state;
    return true;
}

void SQLiteSnapshot::setDirectoryDeleted(const std::string &path, int deleted)
{
    Lock lock(m_mutex);
    connection();
    try {
        // An unknown directory changes nothing: the update finds no row, and none is created here.
        std::string key = directoryKeyFor(toStoredPath(path));
        sqlitexx::statement &s = use(m_st->updateDirectoryDeleted);
        s.bind(deleted).bind(key);
        run(s);
    } catch (const sqlitexx::sqlite_error &e) {
        OSTREL_LOG_DEBUG(g_sqlLog) << "directory state not updated: " << e.what();
    }
}

std::string SQLiteSnapshot::directoryPath(const std::string &path)
{
    Lock lock(m_mutex);
    connection();
    sqlitexx::statement &s = use(m_st->getDirectory);
    sqlitexx::statement::AutoReset reset(&s);
    // Returns the recorded spelling, or the path unchanged when the directory is not known, so the
    // result can be used without a check.
    return stepToRecordedRow(s, 1, toStoredPath(path)) ? toLocalPath(s.getString(1)) : path;
}

void SQLiteSnapshot::pendingDirectoryDeletions(std::set<std::string> &out)
{
    Lock lock(m_mutex);
    connection();
    sqlitexx::statement &s = use(m_st->pendingDeletions);
    sqlitexx::statement::AutoReset reset(&s);
    // Adds to out without clearing it, unlike the child listings.
    while (s.step())
        out.insert(toLocalPath(s.getString(0)));
}

bool SQLiteSnapshot::hasContent()
{
    Lock lock(m_mutex);
    connection();
    // The files are counted only when no live directory besides the root was found.
    return firstInt64(use(m_st->directoryCount)) > 0 || firstInt64(use(m_st->fileCount)) > 0;
}

// ---- resume records ----

void SQLiteSnapshot::putResumeToken(const std::string &path, const std::string &sisHash,
                                    const std::string &token)
{
    Lock lock(m_mutex);
    connection();
    sqlitexx::statement &s = use(m_st->putToken);
    // One token per path: filename is the primary key, so a new token replaces the earlier one
    // together with its hash and time.
    s.bind(toStoredPath(path)).bindBlob(sisHash).bindBlob(token);
    run(s);
}

std::string SQLiteSnapshot::getResumeToken(const std::string &path, const std::string &sisHash)
{
    {
        Lock lock(m_mutex);
        connection();
        sqlitexx::statement &s = use(m_st->getToken);
        sqlitexx::statement::AutoReset reset(&s);
        s.bind(toStoredPath(path));
        if (!s.step())
            return std::string();
        std::string stored = s.isNull(1) ? std::string() : s.getBlob(1);
        // The token belongs to one particular content. If the hash differs, the file has changed
        // since, and an upload must not go on from there.
        if (stored == sisHash)
            return s.isNull(0) ? std::string() : s.getBlob(0);
    }
    // Placed after the block because removeResumeToken takes the mutex itself.
    removeResumeToken(path);
    return std::string();
}

void SQLiteSnapshot::removeResumeToken(const std::string &path)
{
    Lock lock(m_mutex);
    connection();
    sqlitexx::statement &s = use(m_st->removeToken);
    s.bind(toStoredPath(path));
    run(s);
}

void SQLiteSnapshot::expireResumeTokens()
{
    int expiry = g_resumeTokenExpiry->value();
    Lock lock(m_mutex);
    connection();
    sqlitexx::statement &s = use(m_st->expireTokens);
    // The setting is widened to 64 bits before the sign is turned, so that even the smallest int
    // can be negated. 604800 gives "-604800 seconds".
    s.bind(std::to_string(-(std::int64_t)expiry) + " seconds");
    run(s);
}

void SQLiteSnapshot::markDownloadComplete(const std::string &manifestPath)
{
    Lock lock(m_mutex);
    connection();
    // The one write that sets the mark. A manifest path without a record is passed over, since the
    // update then finds no row.
    sqlitexx::statement &s = use(m_st->markComplete);
    s.bind(manifestPath);
    run(s);
}

void SQLiteSnapshot::putPartialDownload(const std::string &manifestPath,
                                        const PartialDownload &record)
{
    Lock lock(m_mutex);
    connection();
    sqlitexx::statement &s = use(m_st->putPartial);
    // The manifest path is stored as given, without toStoredPath, so later calls have to pass
    // exactly the same text.
    s.bind(manifestPath).bind(record.stime).bind(record.localPath);
    bindBlobOrNull(s, record.keyFingerprint);
    run(s);
}

// first is the column where the record starts: 0 for getPartial, 1 for allPartials, whose column 0
// is the manifest path.
void SQLiteSnapshot::readPartialDownload(sqlitexx::statement &s, int first, PartialDownload &out)
{
    out.stime = s.getInt64(first);
    out.localPath = s.getString(first + 1);
    out.keyFingerprint = s.isNull(first + 2) ? std::string() : s.getBlob(first + 2);
    out.downloadComplete = s.getInt64(first + 3) > 0;
}

bool SQLiteSnapshot::getPartialDownload(const std::string &manifestPath, PartialDownload &out)
{
    Lock lock(m_mutex);
    connection();
    sqlitexx::statement &s = use(m_st->getPartial);
    sqlitexx::statement::AutoReset reset(&s);
    s.bind(manifestPath);
    if (!s.step())
        return false;
    // out is written just when a record exists; otherwise the caller's values stay.
    readPartialDownload(s, 0, out);
    return true;
}

std::map<std::string, ResumeData::PartialDownload> SQLiteSnapshot::allPartialDownloads()
{
    Lock lock(m_mutex);
    connection();
    std::map<std::string, PartialDownload> result;
    sqlitexx::statement &s = use(m_st->allPartials);
    sqlitexx::statement::AutoReset reset(&s);
    while (s.step()) {
        PartialDownload record;
        readPartialDownload(s, 1, record);
        result[s.getString(0)] = record;
    }
    return result;
}

void SQLiteSnapshot::removePartialDownload(const std::string &manifestPath)
{
    Lock lock(m_mutex);
    connection();
    sqlitexx::statement &s = use(m_st->removePartial);
    s.bind(manifestPath);
    run(s);
}

void SQLiteSnapshot::clearAll()
{
    {
        Lock lock(m_mutex);
        connection();
        // Empties the two resume tables and leaves files, directories and meta values alone,
        // unlike clear(), which discards the whole database.
        run(use(m_st->clearTokens));
        run(use(m_st->clearPartials));
    }
    // As in clear(), the callback runs once the mutex is free.
    if (m_cleared)
        m_cleared();
}

// ---- module functions ----

Snapshot::ptr createSnapshot(const std::string &path, const std::string &userName,
                             const std::function<void()> &cleared)
{
    // An empty path puts the database under this name in the current directory.
    std::string file = path.empty() ? std::string("state.dat") : path;
    OSTREL_LOG_INFO(g_log) << "Persisting sqlite snapshot at: " << file;
    return Snapshot::ptr(new SQLiteSnapshot(file, userName, cleared));
}

void rollbackSnapshot(const Snapshot::ptr &snapshot)
{
    // A null pointer is accepted, so that clean-up code can call this without knowing whether a
    // snapshot was ever opened.
    if (!snapshot)
        return;
    try {
        snapshot->rollbackTransaction();
    } catch (const sqlitexx::sqlite_error &e) {
        OSTREL_LOG_ERROR(g_log) << e.what();
    }
}

}  // namespace Sync
