/*
 * Wraps the SQLite C API in a connection, prepared statements and savepoints, turning SQLite error
 * codes into exceptions that carry the message, the code and the SQL text. A connection hands out
 * statements that compile on demand, take their parameters in order and are stepped row by row.
 * The statements share a manager with their connection; it finalizes the handles still open when
 * the connection closes and marks itself closed, so that a statement outliving the connection
 * doesn't touch a dead handle. The manager also carries an undo generation, noted on rollbacks and
 * on failed steps or execs, by which callers can tell that ids they remembered may no longer
 * exist. Calls into SQLite that run long are logged separately.
 */
#include "sync/db/sqlitexx.h"

#include <sqlite3.h>

#include <sstream>

#include "ostrel/config.h"
#include "ostrel/log.h"
#include "ostrel/timer.h"

namespace sqlitexx {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("sqlitexx:all");
Ostrel::Logger::ptr g_longLog = Ostrel::Log::lookup("sqlitexx:long");

// The default is ten seconds; a call lasting exactly the limit doesn't count as long, since isLong
// compares strictly.
Ostrel::ConfigVar<unsigned long long>::ptr g_longQueryTime = Ostrel::Config::lookup<
    unsigned long long>(
    "sqlitexx.longquerytime", 10000000ull,
    "Number of microseconds to let a query run before outputting the query to sqlitexx:long debug");

const void *ptr(const void *p)
{
    return p;
}

// Elapsed microseconds of one call, and whether it counts as a long query.
struct Timing
{
    Timing() : start(Ostrel::TimerManager::now()) {}
    unsigned long long elapsed() const { return Ostrel::TimerManager::now() - start; }
    unsigned long long start;
};

bool isLong(unsigned long long elapsed)
{
    return elapsed > g_longQueryTime->value();
}

// SQLite leaves the handle null when it can't even allocate the connection, hence the fixed text
// for that case.
std::string errmsg(sqlite3 *db)
{
    return db ? sqlite3_errmsg(db) : "out of memory";
}

}  // namespace

// The code is baked into the text: message "no db!?" with code 0 reads "no db!? -- rc(0)", and
// each addDetail appends another " -- " section after it.
general_error::general_error(const std::string &message, int code) : m_code(code)
{
    std::ostringstream os;
    os << message << " -- rc(" << code << ")";
    m_what = os.str();
}

general_error &general_error::addDetail(const std::string &detail)
{
    m_what += " -- ";
    m_what += detail;
    return *this;
}

namespace {
// Text of the open, close and exec errors: SQLite's message comes before the code.
sqlite_error messageFirstError(const std::string &base, const std::string &message, int code)
{
    sqlite_error e(base + " -- " + message, code);
    return e;
}

// Text of the statement errors: code, then SQLite's message, then the SQL text.
sqlite_error statementError(const char *base, int code, sqlite3 *db, const std::string &sql)
{
    sqlite_error e(base, code);
    e.addDetail(errmsg(db));
    e.addDetail(sql);
    return e;
}
}  // namespace

// Finalizes a handle that is still registered. After finalizeAll the set is empty, so a statement
// destroyed later than its connection's close finds nothing here and the handle isn't finalized
// twice.
void _StatementManager::finalize(sqlite3_stmt *stmt)
{
    std::set<sqlite3_stmt *>::iterator it = m_statements.find(stmt);
    if (it == m_statements.end())
        return;
    m_statements.erase(it);
    sqlite3_finalize(stmt);
}

// Must run before sqlite3_close, which refuses to close a connection that still has unfinalized
// statements. The closed mark then makes compile throw, and reset and clearBindings do nothing.
void _StatementManager::finalizeAll(sqlite3 *db)
{
    for (sqlite3_stmt *stmt : m_statements) {
        OSTREL_LOG_DEBUG(g_log) << ptr(db) << " finalizing " << ptr(stmt);
        sqlite3_finalize(stmt);
    }
    m_statements.clear();
    m_closed = true;
}

_StatementData::~_StatementData()
{
    if (stmt && manager)
        manager->finalize(stmt);
}

// sqlite3_reset repeats the error of a failed step, so after such a step the reset here throws
// again; the catch keeps that inside the destructor.
statement::AutoReset::~AutoReset()
{
    if (!m_statement)
        return;
    try {
        m_statement->reset();
    } catch (const std::exception &e) {
        // A scope that ends by an exception must not end by a second one.
        OSTREL_LOG_DEBUG(g_log) << "reset at scope end failed: " << e.what();
    }
}

const std::string &statement::sql() const
{
    static const std::string empty;
    return m_data ? m_data->sql : empty;
}

sqlite3_stmt *statement::handle() const
{
    return m_data ? m_data->stmt : nullptr;
}

// Binding, stepping and the null check all come through here first, so it returns at once when a
// handle exists. The closed check has to precede that shortcut: after the connection closes, the
// stored handle still isn't null but has been finalized.
void statement::compile()
{
    if (!m_data)
        throw general_error("no statement", 0);
    if (m_data->manager->closed())
        throw general_error("no db!?", 0);
    if (m_data->stmt)
        return;
    Timing timing;
    sqlite3_stmt *stmt = nullptr;
    // The length includes the terminating zero, which spares SQLite a copy of the text. With no
    // tail pointer passed, just the first statement in the string is compiled and the rest is
    // ignored.
    int rc = sqlite3_prepare_v2(m_data->db, m_data->sql.c_str(), (int)m_data->sql.size() + 1, &stmt,
                                nullptr);
    unsigned long long elapsed = timing.elapsed();
    if (isLong(elapsed)) {
        OSTREL_LOG_DEBUG(g_longLog) << ptr(m_data->db) << " preparing " << m_data->sql << ": " << rc
                                    << " (" << elapsed << " us)";
    }
    OSTREL_LOG_DEBUG(g_log) << ptr(m_data->db) << " preparing " << m_data->sql << ": " << rc;
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        throw statementError("Unable to prepare statement", rc, m_data->db, m_data->sql);
    }
    m_data->stmt = stmt;
    // From here on the manager answers for the handle, whether the statement's data is destroyed
    // first or the connection is closed first.
    m_data->manager->add(stmt);
    m_data->active = true;
}

// Rewinds the statement so that it can run again; bound values and the bind position stay as they
// are. It throws if the preceding step failed, because SQLite returns that step's code again.
void statement::reset()
{
    if (!m_data || !m_data->stmt || m_data->manager->closed())
        return;
    OSTREL_LOG_DEBUG(g_log) << ptr(m_data->db) << " " << ptr(m_data->stmt) << " resetting";
    int rc = sqlite3_reset(m_data->stmt);
    if (rc != SQLITE_OK)
        throw statementError("Unable to reset statement", rc, m_data->db, m_data->sql);
    m_data->active = true;
}

// Sets the parameters to NULL and restarts binding at the first one; bindFromStart restarts
// without clearing the values.
void statement::clearBindings()
{
    if (!m_data || !m_data->stmt || m_data->manager->closed())
        return;
    int rc = sqlite3_clear_bindings(m_data->stmt);
    OSTREL_LOG_DEBUG(g_log) << ptr(m_data->db) << " " << ptr(m_data->stmt) << " clearing " << rc;
    if (rc != SQLITE_OK)
        throw statementError("Unable to clear bindings", rc, m_data->db, m_data->sql);
    m_data->position = 0;
}

int statement::stepOnce()
{
    compile();
    // A finished statement reports done until it is reset. Without this check SQLite would restart
    // it by itself, so an extra step on a completed insert would insert a second time.
    if (!m_data->active)
        return SQLITE_DONE;
    Timing timing;
    int rc = sqlite3_step(m_data->stmt);
    unsigned long long elapsed = timing.elapsed();
    if (isLong(elapsed)) {
        OSTREL_LOG_DEBUG(g_longLog) << ptr(m_data->db) << " " << ptr(m_data->stmt) << " step "
                                    << m_data->sql << ": " << rc << " (" << elapsed << " us)";
    }
    OSTREL_LOG_DEBUG(g_log) << ptr(m_data->db) << " " << ptr(m_data->stmt) << " step " << rc;
    if (rc == SQLITE_DONE)
        m_data->active = false;
    return rc;
}

bool statement::step()
{
    int rc = stepOnce();
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Some failures make SQLite roll back the whole transaction, so row ids remembered from
    // earlier writes can't be relied on after this.
    m_data->manager->noteUndo();
    throw statementError("Unable to step through prepared statement", rc, m_data->db, m_data->sql);
}

// Runs the statement to its end, discarding rows, and returns false when a unique or primary key
// is already taken. Other failures, a NOT NULL violation among them, throw. After true, a reset is
// needed before the next run; after false, the statement is already rewound with its bindings
// kept.
bool statement::runUnlessDuplicate()
{
    while (true) {
        int rc = stepOnce();
        if (rc == SQLITE_DONE)
            return true;
        if (rc == SQLITE_ROW)
            continue;
        // The step gives the general constraint code; the extended one is needed to tell a
        // duplicate key from other constraints. A duplicate isn't noted as an undo, since by
        // SQLite's default conflict handling it takes back this statement alone.
        int detail = sqlite3_extended_errcode(m_data->db);
        if (rc == SQLITE_CONSTRAINT &&
            (detail == SQLITE_CONSTRAINT_UNIQUE || detail == SQLITE_CONSTRAINT_PRIMARYKEY)) {
            // The reset repeats the step's code; the statement is ready again all the same.
            sqlite3_reset(m_data->stmt);
            m_data->active = true;
            return false;
        }
        m_data->manager->noteUndo();
        throw statementError("Unable to step through prepared statement", rc, m_data->db,
                             m_data->sql);
    }
}

// The position in the message is the parameter that failed, as the bind methods advance it before
// calling SQLite.
void statement::checkBind(int rc, const char *message)
{
    if (rc == SQLITE_OK)
        return;
    sqlite_error e = statementError(message, rc, m_data->db, m_data->sql);
    e.addDetail("Position: " + std::to_string(m_data->position));
    throw e;
}

// Parameters count from 1: the position starts at 0 and is raised first, so three binds in a row
// fill parameters 1, 2 and 3. SQLite rejects a bind on a statement that was stepped and not reset
// since.
statement &statement::bind(std::int64_t value)
{
    compile();
    int position = ++m_data->position;
    OSTREL_LOG_DEBUG(g_log) << ptr(m_data->db) << " " << ptr(m_data->stmt) << " binding " << value;
    checkBind(sqlite3_bind_int64(m_data->stmt, position, value), "Unable to bind int64 value");
    return *this;
}

statement &statement::bind(int value)
{
    compile();
    int position = ++m_data->position;
    OSTREL_LOG_DEBUG(g_log) << ptr(m_data->db) << " " << ptr(m_data->stmt) << " binding " << value;
    checkBind(sqlite3_bind_int64(m_data->stmt, position, value), "Unable to bind int value");
    return *this;
}

statement &statement::bindNull()
{
    compile();
    int position = ++m_data->position;
    OSTREL_LOG_DEBUG(g_log) << ptr(m_data->db) << " " << ptr(m_data->stmt) << " binding NULL";
    checkBind(sqlite3_bind_null(m_data->stmt, position), "Unable to bind null value");
    return *this;
}

// Without a copy SQLite keeps the pointer, so the caller must leave the string alive and unchanged
// until the parameter is bound anew or cleared, or the statement is finalized. An empty string is
// bound as empty text, not as NULL.
statement &statement::bindText(const std::string &text, bool copy)
{
    compile();
    int position = ++m_data->position;
    OSTREL_LOG_DEBUG(g_log) << ptr(m_data->db) << " " << ptr(m_data->stmt) << " binding '" << text
                            << "'";
    checkBind(sqlite3_bind_text(m_data->stmt, position, text.data(), (int)text.size(),
                                copy ? SQLITE_TRANSIENT : SQLITE_STATIC),
              "Unable to bind string value");
    return *this;
}

statement &statement::bindBytes(const std::string &bytes, bool copy)
{
    compile();
    int position = ++m_data->position;
    OSTREL_LOG_DEBUG(g_log) << ptr(m_data->db) << " " << ptr(m_data->stmt) << " binding blob '"
                            << bytes << "'";
    checkBind(sqlite3_bind_blob(m_data->stmt, position, bytes.data(), (int)bytes.size(),
                                copy ? SQLITE_TRANSIENT : SQLITE_STATIC),
              "Unable to bind blob value");
    return *this;
}

statement &statement::bind(const std::string &text)
{
    return bindText(text, true);
}

statement &statement::bindBlob(const std::string &bytes)
{
    return bindBytes(bytes, true);
}

statement &statement::bindUncopied(const std::string &text)
{
    return bindText(text, false);
}

statement &statement::bindBlobUncopied(const std::string &bytes)
{
    return bindBytes(bytes, false);
}

// Lets the next run rebind from parameter 1; a parameter that isn't rebound keeps its previous
// value.
void statement::bindFromStart()
{
    if (m_data)
        m_data->position = 0;
}

// Columns count from 0, unlike bound parameters, which count from 1.
bool statement::isNull(int index)
{
    compile();
    return sqlite3_column_type(m_data->stmt, index) == SQLITE_NULL;
}

// SQLite would read a NULL as 0 or as an empty value; throwing keeps the two apart. Callers that
// expect NULL test isNull first.
void statement::requireValue(int index)
{
    if (isNull(index))
        throw data_error();
}

std::int64_t statement::getInt64(int index)
{
    requireValue(index);
    return sqlite3_column_int64(m_data->stmt, index);
}

int statement::getInt(int index)
{
    requireValue(index);
    // A stored value beyond 32 bits loses its upper bits here; getInt64 reads it whole.
    return sqlite3_column_int(m_data->stmt, index);
}

std::string statement::getString(int index)
{
    requireValue(index);
    // The text must be fetched before its length: the fetch may convert the value, and the byte
    // count then refers to the converted form.
    const unsigned char *text = sqlite3_column_text(m_data->stmt, index);
    int length = sqlite3_column_bytes(m_data->stmt, index);
    return text ? std::string((const char *)text, length) : std::string();
}

std::string statement::getBlob(int index)
{
    requireValue(index);
    const void *data = sqlite3_column_blob(m_data->stmt, index);
    int length = sqlite3_column_bytes(m_data->stmt, index);
    // SQLite returns a null pointer for a zero-length blob, so null here means empty; a NULL
    // column has already thrown.
    return data ? std::string((const char *)data, length) : std::string();
}

db::~db()
{
    try {
        close();
    } catch (...) {
        // Destruction never raises.
    }
}

void db::open(const std::string &path, int flags)
{
    if (m_db)
        close();
    m_path = path;
    // Each connection gets its own manager, so statements of an earlier one stay tied to their
    // closed manager and can't run against the new handle.
    m_manager.reset(new _StatementManager());
    m_depth = 0;
    OSTREL_LOG_DEBUG(g_log) << "sqlite version " << sqlite3_libversion();
    sqlite3 *handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle. It holds the message, so the text is read
        // before the handle is closed.
        std::string message = errmsg(handle);
        sqlite3_close(handle);
        throw messageFirstError("Unable to open database!", message, rc);
    }
    m_db = handle;
    OSTREL_LOG_DEBUG(g_log) << ptr(m_db) << " opened " << path << ": " << rc;
}

// Statements go first, the savepoint ones included, because SQLite answers busy while one is open.
// If the close still fails, the handle is kept so that close can be tried again, but prepare
// throws because the manager is gone.
void db::close()
{
    if (!m_db)
        return;
    finalizeSavepointSteps();
    if (m_manager)
        m_manager->finalizeAll(m_db);
    m_manager.reset();
    int rc = sqlite3_close(m_db);
    OSTREL_LOG_DEBUG(g_log) << ptr(m_db) << " closing " << rc;
    if (rc != SQLITE_OK)
        throw messageFirstError("Unable to close database!", errmsg(m_db), rc);
    m_db = nullptr;
    m_path.clear();
    m_depth = 0;
}

namespace {
int appendRow(void *context, int columns, char **values, char **)
{
    std::vector<std::vector<std::string>> *rows =
        static_cast<std::vector<std::vector<std::string>> *>(context);
    std::vector<std::string> row;
    row.reserve(columns);
    // A NULL becomes an empty string, so callers of exec can't tell the two apart.
    for (int i = 0; i < columns; ++i)
        row.push_back(values[i] ? values[i] : "");
    rows->push_back(row);
    return 0;
}
}  // namespace

// The text may hold several statements; rows from all of them are appended to the vector, which
// isn't emptied first. If a later statement fails, the rows already collected remain.
void db::execInternal(const std::string &sql, std::vector<std::vector<std::string>> *rows)
{
    if (!m_db)
        throw general_error("no db!?", 0);
    Timing timing;
    char *message = nullptr;
    int rc = sqlite3_exec(m_db, sql.c_str(), rows ? &appendRow : nullptr, rows, &message);
    unsigned long long elapsed = timing.elapsed();
    if (isLong(elapsed)) {
        OSTREL_LOG_DEBUG(g_longLog)
            << ptr(m_db) << " exec " << sql << ": " << rc << " (" << elapsed << " us)";
    }
    OSTREL_LOG_DEBUG(g_log) << ptr(m_db) << " exec " << sql << ": " << rc;
    if (rc != SQLITE_OK) {
        if (m_manager)
            m_manager->noteUndo();
        std::string text = message ? message : errmsg(m_db);
        sqlite3_free(message);
        sqlite_error e = messageFirstError("Failure executing SQL", text, rc);
        e.addDetail(sql);
        throw e;
    }
}

void db::exec(const std::string &sql)
{
    execInternal(sql, nullptr);
}

void db::exec(const std::string &sql, std::vector<std::vector<std::string>> &rows)
{
    execInternal(sql, &rows);
}

// The query selects a constant null, so the existence of a row is the answer and no column is
// read. The name is matched case-sensitively.
bool db::tableExists(const std::string &name)
{
    statement s = prepare("select null from sqlite_master where type='table' and name=? limit 1");
    s.bind(name);
    return s.step();
}

statement db::prepare(const std::string &sql)
{
    if (!m_manager)
        throw general_error("no statement manager?!?", 0);
    if (!m_db)
        throw general_error("no db!?", 0);
    boost::shared_ptr<_StatementData> data(new _StatementData());
    data->db = m_db;
    data->manager = m_manager;
    data->sql = sql;
    statement s(data);
    // Compiling at once makes faulty SQL or a missing table fail here rather than at the first
    // bind or step.
    s.compile();
    return s;
}

namespace {
// Indexed by SavepointStep, so the order must match that enum. Nested savepoints can share one
// name because SQLite applies release and rollback to the most recent savepoint bearing it.
const char *const kSavepointSql[] = {"savepoint __SQLITEXX__", "release __SQLITEXX__",
                                     "rollback to __SQLITEXX__"};
}  // namespace

// Also resets the slots to null, so the next connection compiles its own; finalizing a slot that
// was not used is harmless.
void db::finalizeSavepointSteps()
{
    for (sqlite3_stmt *&stmt : m_savepointSteps) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
}

// Compiles each of the three commands on first use and keeps it for the life of the connection,
// sparing frequent savepoints a parse each time. Errors take the same form as those of exec.
void db::execSavepointStep(SavepointStep step)
{
    if (!m_db)
        throw general_error("no db!?", 0);
    const char *sql = kSavepointSql[step];
    Timing timing;
    sqlite3_stmt *&stmt = m_savepointSteps[step];
    int rc = SQLITE_OK;
    if (!stmt)
        rc = sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr);
    std::string message;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW)
            rc = SQLITE_OK;
        else
            message = errmsg(m_db);
        // Ready for the next use, whatever this one gave; the step's own code is the result.
        sqlite3_reset(stmt);
    } else {
        message = errmsg(m_db);
    }
    unsigned long long elapsed = timing.elapsed();
    if (isLong(elapsed)) {
        OSTREL_LOG_DEBUG(g_longLog)
            << ptr(m_db) << " exec " << sql << ": " << rc << " (" << elapsed << " us)";
    }
    OSTREL_LOG_DEBUG(g_log) << ptr(m_db) << " exec " << sql << ": " << rc;
    if (rc != SQLITE_OK) {
        if (m_manager)
            m_manager->noteUndo();
        sqlite_error e = messageFirstError("Failure executing SQL", message, rc);
        e.addDetail(sql);
        throw e;
    }
}

void db::beginSavepoint()
{
    execSavepointStep(SAVEPOINT_BEGIN);
    // Counted after the command succeeded, so a failed begin leaves the depth unchanged.
    ++m_depth;
}

void db::releaseSavepoint()
{
    execSavepointStep(SAVEPOINT_RELEASE);
    --m_depth;
}

std::uint64_t db::undoGeneration() const
{
    return m_manager ? m_manager->undoGeneration() : 0;
}

// Rolling back to a savepoint undoes its changes but leaves it open, so it must also be released.
// With two nested levels, this undoes the inner one's writes and takes the depth from 2 to 1; the
// outer one's earlier writes stay pending. The undo is noted first, so that it counts even if the
// rollback fails.
void db::rollbackSavepoint()
{
    if (m_manager)
        m_manager->noteUndo();
    execSavepointStep(SAVEPOINT_ROLLBACK);
    releaseSavepoint();
}

savepoint_guard::savepoint_guard(db &conn, failure_handler onRollbackFailure)
    : m_db(conn), m_onRollbackFailure(onRollbackFailure)
{
    // If this throws, the guard was not constructed and its destructor doesn't run, so no rollback
    // is tried for a savepoint that wasn't opened.
    m_db.beginSavepoint();
}

savepoint_guard::~savepoint_guard()
{
    if (m_open) {
        try {
            m_db.rollbackSavepoint();
        } catch (...) {
            // The handler takes the place of an exception, which can't leave a destructor; for the
            // same reason the handler itself must not throw.
            m_onRollbackFailure();
        }
    }
}

void savepoint_guard::release()
{
    m_db.releaseSavepoint();
    // Cleared after the release succeeded: if the release throws, the guard still counts as open
    // and its destructor rolls back.
    m_open = false;
}

// Doubles single quotes for use inside an SQL literal: it's becomes it''s. The surrounding quotes
// are left to the caller.
std::string escape(const std::string &value)
{
    std::string result;
    result.reserve(value.size());
    for (char c : value) {
        if (c == '\'')
            result += '\'';
        result += c;
    }
    return result;
}

// Makes the LIKE wildcards literal: 50%_a becomes 50\%\_a. SQLite has no default escape character,
// so the query must say ESCAPE '\'. Quotes aren't doubled here; bind the result or pass it through
// escape as well.
std::string escapeLike(const std::string &value)
{
    std::string result;
    result.reserve(value.size());
    for (char c : value) {
        if (c == '%' || c == '_' || c == '\\')
            result += '\\';
        result += c;
    }
    return result;
}

}  // namespace sqlitexx
