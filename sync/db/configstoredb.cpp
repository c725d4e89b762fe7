/*
 * Keeps named parameters, each with a value and a forced flag, in one SQLite table. The
 * constructor opens the file, makes sure of the table and prepares one statement each for reading,
 * writing and deleting, which later calls reuse with fresh bindings. The flags decide whether the
 * file may be written and whether it is deleted with the object. There is no locking here, and the
 * statements are shared, so callers must not overlap their calls.
 */
#include "sync/db/configstoredb.h"

#include <sqlite3.h>

#include <stdexcept>

#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "sync/db/dbfiles.h"

namespace Sync {

namespace {
Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:config");

// The value column has no type, so SQLite stores what is bound unchanged: the text 007 stays 007,
// where an INTEGER column would make it 7.
const char kCreate[] = "CREATE TABLE params (\n  name   TEXT    NOT NULL PRIMARY KEY,\n  value     "
                       "     NOT NULL,\n  forced INTEGER NOT NULL\n)";
}  // namespace

ConfigStoreDB::ConfigStoreDB(const std::string &path, int flags) : m_flags(flags), m_path(path)
{
    // A downloaded copy is read where it was written; config.dat is the engine's own.
    if (!(flags & READ_ONLY))
        prepareDatabaseFile(path, g_log, "config db");
    try {
        m_db.open(path, (flags & READ_ONLY) ? SQLITE_OPEN_READONLY
                                            : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
        createSchema();
        // Prepared only after createSchema, since SQLite can't compile a statement for a table
        // that does not exist.
        m_read.reset(
            new sqlitexx::statement(m_db.prepare("SELECT value, forced FROM params WHERE name=?")));
        m_write.reset(new sqlitexx::statement(
            m_db.prepare("INSERT OR REPLACE INTO params (name, value, forced) VALUES (?,?,?)")));
        m_delete.reset(new sqlitexx::statement(m_db.prepare("DELETE FROM params WHERE name=?")));
    } catch (const sqlitexx::sqlite_error &e) {
        OSTREL_LOG_WARNING(g_log) << "Unable to open config db " << path << ": " << e.what();
        m_path.clear();
        try {
            // The destructor does not run for an object whose constructor throws, so the closing
            // is done here. A second failure is swallowed to let the first one reach the caller.
            closeDatabase();
        } catch (...) {
        }
        throw;
    }
}

ConfigStoreDB::~ConfigStoreDB()
{
    try {
        closeDatabase();
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "failed to close config db " << m_path << " - "
                                << boost::current_exception_diagnostic_information();
    }
    // Comes after the close, so that the files are no longer in use by this connection when they
    // are removed.
    if ((m_flags & AUTO_DELETE) && !m_path.empty()) {
        int error = 0;
        if (!removeDatabaseFiles(m_path, &error)) {
            OSTREL_LOG_ERROR(g_log)
                << "failed to auto-delete config db " << m_path << " - " << error;
        }
    }
}

void ConfigStoreDB::closeDatabase()
{
    // The statements go first: SQLite does not finish closing a connection that still has prepared
    // statements.
    m_read.reset();
    m_write.reset();
    m_delete.reset();
    m_db.close();
}

void ConfigStoreDB::createSchema()
{
    if (m_db.tableExists("params"))
        return;
    if (m_flags & READ_ONLY)
        OSTREL_THROW_EXCEPTION(std::runtime_error("Read-only config DB has incomplete schema"));
    m_db.exec(kCreate);
}

std::string ConfigStoreDB::damage()
{
    return databaseDamage(m_db);
}

void ConfigStoreDB::validateWriteOp(const std::string &name) const
{
    if (m_flags & READ_ONLY)
        OSTREL_THROW_EXCEPTION(std::runtime_error("Can't set param on read-only DB"));
    if (name.empty())
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Need param name"));
}

bool ConfigStoreDB::get(const std::string &name, std::string &value, bool &forced)
{
    value.clear();
    forced = false;
    sqlitexx::statement &s = *m_read;
    sqlitexx::statement::AutoReset reset(&s);
    s.reset();
    s.clearBindings();
    s.bind(name);
    if (!s.step())
        return false;
    // A NULL value reads as empty text but still returns true, unlike a missing row. Any number
    // other than 0 counts as forced, so 2 does as well.
    value = s.isNull(0) ? std::string() : s.getString(0);
    forced = !s.isNull(1) && s.getInt64(1) != 0;
    return true;
}

void ConfigStoreDB::set(const std::string &name, const std::string &value)
{
    validateWriteOp(name);
    sqlitexx::statement &s = *m_write;
    sqlitexx::statement::AutoReset reset(&s);
    s.reset();
    s.clearBindings();
    // Written with forced 0, and since name is the primary key, the new row replaces an old one
    // together with its forced flag.
    s.bind(name).bind(value).bind(0);
    while (s.step()) {
    }
}

void ConfigStoreDB::remove(const std::string &name)
{
    validateWriteOp(name);
    sqlitexx::statement &s = *m_delete;
    sqlitexx::statement::AutoReset reset(&s);
    s.reset();
    s.clearBindings();
    s.bind(name);
    // A name that has no row deletes nothing and is no error.
    while (s.step()) {
    }
}

}  // namespace Sync
