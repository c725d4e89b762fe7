#pragma once
// A thin object layer over the SQLite library: connections, prepared statements owned by a
// per-connection registry, nested transactions as savepoints of one name, typed errors and a log of
// slow statements.
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace sqlitexx {

// Failure of a database operation; the text carries the code and the details, " -- " apart.
class general_error : public std::exception
{
public:
    general_error(const std::string &message, int code);
    const char *what() const noexcept override { return m_what.c_str(); }
    int code() const { return m_code; }
    general_error &addDetail(const std::string &detail);

private:
    std::string m_what;
    int m_code;
};

class sqlite_error : public general_error
{
public:
    sqlite_error(const std::string &message, int code) : general_error(message, code) {}
};

// A column read as a value held NULL.
class data_error : public std::exception
{
public:
    const char *what() const noexcept override { return "Column is null!"; }
};

class _StatementManager
{
public:
    void add(sqlite3_stmt *stmt) { m_statements.insert(stmt); }
    // Finalizes the handle when it is still registered.
    void finalize(sqlite3_stmt *stmt);
    void finalizeAll(sqlite3 *db);
    // True once the connection closed: its statements are gone.
    bool closed() const { return m_closed; }
    // Counts what may have undone earlier writes: rollbacks, and failures (after some of them
    // SQLite rolls the whole transaction back by itself).
    void noteUndo() { ++m_undoGeneration; }
    std::uint64_t undoGeneration() const { return m_undoGeneration; }

private:
    std::set<sqlite3_stmt *> m_statements;
    bool m_closed = false;
    std::uint64_t m_undoGeneration = 0;
};

struct _StatementData
{
    ~_StatementData();
    int position = 0;
    sqlite3 *db = nullptr;
    boost::shared_ptr<_StatementManager> manager;
    sqlite3_stmt *stmt = nullptr;
    std::string sql;
    bool active = false;
};

class statement
{
public:
    statement() {}

    // Resets the statement it points to when the scope ends.
    class AutoReset
    {
    public:
        explicit AutoReset(statement *s) : m_statement(s) {}
        ~AutoReset();
        AutoReset(const AutoReset &) = delete;
        AutoReset &operator=(const AutoReset &) = delete;

    private:
        statement *m_statement;
    };

    void reset();
    void clearBindings();
    bool step();
    // Runs a statement that writes until it is done, as step() does; false when a UNIQUE or
    // PRIMARY KEY constraint refused the write, which SQLite has then backed out (the statement is
    // reset, the transaction goes on). Any other failure raises as step() does.
    bool runUnlessDuplicate();

    statement &bind(std::int64_t value);
    statement &bind(int value);
    statement &bindNull();
    statement &bind(const std::string &text);
    statement &bind(const char *text) { return bind(std::string(text)); }
    statement &bindBlob(const std::string &bytes);
    // The same without a copy: the bytes must stay unchanged until the statement is reset or
    // bound again. For statements run at a high rate.
    statement &bindUncopied(const std::string &text);
    statement &bindBlobUncopied(const std::string &bytes);
    // The next bind goes to the first parameter again, as after clearBindings, but the values
    // bound before stay until replaced: for a statement whose every parameter is bound each time.
    void bindFromStart();

    bool isNull(int index);
    std::int64_t getInt64(int index);
    int getInt(int index);
    std::string getString(int index);
    std::string getBlob(int index);

    const std::string &sql() const;
    sqlite3_stmt *handle() const;

private:
    friend class db;
    explicit statement(boost::shared_ptr<_StatementData> data) : m_data(data) {}
    void compile();
    // One sqlite3_step, timed and logged; the statement goes inactive when done. Returns its code.
    int stepOnce();
    void checkBind(int rc, const char *message);
    // The one text and blob binding; copy says whether SQLite keeps its own copy of the bytes.
    statement &bindText(const std::string &text, bool copy);
    statement &bindBytes(const std::string &bytes, bool copy);
    void requireValue(int index);

    boost::shared_ptr<_StatementData> m_data;
};

class db
{
public:
    db() {}
    ~db();
    db(const db &) = delete;
    db &operator=(const db &) = delete;

    void open(const std::string &path, int flags);
    void close();
    bool isOpen() const { return m_db != nullptr; }
    void exec(const std::string &sql);
    void exec(const std::string &sql, std::vector<std::vector<std::string>> &rows);
    bool tableExists(const std::string &name);
    statement prepare(const std::string &sql);
    void beginSavepoint();
    void releaseSavepoint();
    void rollbackSavepoint();

    int depth() const { return m_depth; }
    // Unchanged since an earlier reading only when no rollback and no failed statement came in
    // between on this connection: every row seen then is still there.
    std::uint64_t undoGeneration() const;
    const std::string &path() const { return m_path; }
    sqlite3 *handle() const { return m_db; }

private:
    enum SavepointStep { SAVEPOINT_BEGIN, SAVEPOINT_RELEASE, SAVEPOINT_ROLLBACK, SAVEPOINT_STEPS };

    void execInternal(const std::string &sql, std::vector<std::vector<std::string>> *rows);
    // Runs one of the savepoint statements, prepared once per connection: a write in its own
    // savepoint would otherwise compile two statements of its own every time.
    void execSavepointStep(SavepointStep step);
    void finalizeSavepointSteps();

    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_savepointSteps[SAVEPOINT_STEPS] = {};
    boost::shared_ptr<_StatementManager> m_manager;
    std::string m_path;
    int m_depth = 0;
};

// Opens a savepoint on a connection and rolls it back unless released, so that an operation that
// throws never leaves the connection inside its transaction. A failed rollback cannot leave a
// destructor: onRollbackFailure is called from inside the catch block, where it may inspect or
// rethrow the current exception to report it.
class savepoint_guard
{
public:
    typedef void (*failure_handler)();
    savepoint_guard(db &conn, failure_handler onRollbackFailure);
    ~savepoint_guard();
    savepoint_guard(const savepoint_guard &) = delete;
    savepoint_guard &operator=(const savepoint_guard &) = delete;
    void release();

private:
    db &m_db;
    failure_handler m_onRollbackFailure;
    bool m_open = true;
};

// The value quoted for the inside of a single-quoted SQL literal.
std::string escape(const std::string &value);

// Text for LIKE ... ESCAPE '\': "%", "_" and "\" match only themselves.
std::string escapeLike(const std::string &value);

}  // namespace sqlitexx
