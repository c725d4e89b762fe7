#pragma once
// One SQLite file of named parameters (table params) with its prepared statements.
#include <memory>
#include <string>

#include "sync/db/sqlitexx.h"

namespace Sync {

class ConfigStoreDB
{
public:
    enum { READ_ONLY = 1, AUTO_DELETE = 2 };

    // Opens (read-write: creates) the file and its table; throws on failure.
    ConfigStoreDB(const std::string &path, int flags);
    virtual ~ConfigStoreDB();
    ConfigStoreDB(const ConfigStoreDB &) = delete;
    ConfigStoreDB &operator=(const ConfigStoreDB &) = delete;

    bool get(const std::string &name, std::string &value, bool &forced);
    void set(const std::string &name, const std::string &value);
    void remove(const std::string &name);
    // std::runtime_error "Can't set param on read-only DB", std::invalid_argument "Need param name".
    void validateWriteOp(const std::string &name) const;

    const std::string &path() const { return m_path; }
    // What SQLite's quick integrity check finds wrong with the file; empty when it passes. Throws
    // the SQLite error of a file too damaged to be checked.
    std::string damage();

private:
    void createSchema();
    // Drops the prepared statements and closes the connection; throws what closing throws.
    void closeDatabase();

    int m_flags;
    std::string m_path;
    sqlitexx::db m_db;
    std::shared_ptr<sqlitexx::statement> m_read;
    std::shared_ptr<sqlitexx::statement> m_write;
    std::shared_ptr<sqlitexx::statement> m_delete;
};

}  // namespace Sync
