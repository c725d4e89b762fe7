#include "sync/db/dbfiles.h"

#include <sqlite3.h>

#include "ostrel/exception.h"
#include "platform/winerror.h"
#include "sync/db/sqlitexx.h"
#include "sync/services/fs_utils.h"

namespace Sync {

std::vector<std::string> databaseFiles(const std::string &path)
{
    return {path, path + "-journal", path + "-wal", path + "-shm"};
}

bool removeDatabaseFiles(const std::string &path, int *error)
{
    const std::vector<std::string> files = databaseFiles(path);
    bool sidesGone = true;
    for (std::size_t i = 1; i < files.size(); ++i)
        sidesGone = removeFile(files[i], false) && sidesGone;
    int err = 0;
    bool gone = removeFile(path, false, &err);
    if (error)
        *error = err;
    // A side file left behind next to a removed database would be read into the next one.
    return gone && sidesGone;
}

void discardDatabase(const std::string &path, const Ostrel::Logger::ptr &log,
                     const std::string &what, const std::string &consequence)
{
    // Side files first: a stale journal must never be replayed into the new database.
    std::vector<std::string> files = databaseFiles(path);
    files.push_back(files.front());
    files.erase(files.begin());
    for (const std::string &file : files) {
        int error = 0;
        if (!removeFile(file, false, &error)) {
            const platform::DWORD code = platform::errnoToWin(error);
            OSTREL_LOG_ERROR(log) << "failed to delete " << what << " at " << file << ": " << code
                                  << consequence;
            Ostrel::throwNativeException(code);
        }
    }
}

bool isDamagedDatabaseError(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string databaseDamage(sqlitexx::db &database)
{
    std::vector<std::vector<std::string>> rows;
    database.exec("PRAGMA quick_check", rows);
    if (rows.size() == 1 && rows[0].size() == 1 && rows[0][0] == "ok")
        return std::string();
    if (rows.empty() || rows[0].empty())
        return "no answer from the integrity check";
    return rows[0][0];
}

}  // namespace Sync
