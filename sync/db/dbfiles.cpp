#include "sync/db/dbfiles.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

namespace {

// What lies at a path that is no regular file, in words for the log.
std::string kindOf(const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        return "a folder";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "a device";
    return "not a regular file";
}

// The first name beside path that neither it nor any of its side files would take.
std::string asideName(const std::string &path)
{
    for (int n = 1; n <= 100; ++n) {
        const std::string candidate = path + ".aside" + (n == 1 ? "" : "-" + std::to_string(n));
        bool free = true;
        struct stat st;
        for (const std::string &file : databaseFiles(candidate))
            free = free && ::lstat(file.c_str(), &st) != 0 && errno == ENOENT;
        if (free)
            return candidate;
    }
    return std::string();
}

}  // namespace

bool moveDatabaseAside(const std::string &path, const Ostrel::Logger::ptr &log,
                       const std::string &what, const std::string &why)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return true;
    const std::string aside = asideName(path);
    if (aside.empty()) {
        OSTREL_LOG_ERROR(log) << "cannot move " << what << " at " << path << " aside (" << why
                              << "): no free name";
        return false;
    }
    // The side files go with it, so that no stale journal is replayed into the new database;
    // the database file itself last, so that a failure leaves it where it was.
    const std::vector<std::string> files = databaseFiles(path);
    const std::vector<std::string> targets = databaseFiles(aside);
    for (std::size_t i = files.size(); i-- > 0;) {
        struct stat side;
        if (::lstat(files[i].c_str(), &side) != 0)
            continue;
        if (::rename(files[i].c_str(), targets[i].c_str()) != 0) {
            const platform::DWORD error = platform::errnoToWin(errno);
            OSTREL_LOG_ERROR(log) << "cannot move " << what << " at " << files[i] << " aside to "
                                  << targets[i] << ": " << error;
            return false;
        }
    }
    OSTREL_LOG_WARNING(log) << "moved " << what << " at " << path << " aside to " << aside << " ("
                            << why << "); making a new one";
    return true;
}

void prepareDatabaseFile(const std::string &path, const Ostrel::Logger::ptr &log,
                         const std::string &what)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return;
        // Made here rather than by SQLite, whose files are 0644 less the umask.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600);
        if (fd >= 0)
            ::close(fd);
    } else {
        std::string kind;
        if (S_ISLNK(st.st_mode)) {
            // A link to a database kept elsewhere is the user's choice; a link to anything else
            // (/dev/null, a folder) or to nothing is not a database.
            struct stat target;
            if (::stat(path.c_str(), &target) != 0)
                kind = "a link to nothing";
            else if (!S_ISREG(target.st_mode))
                kind = "a link to " + kindOf(target);
        } else if (!S_ISREG(st.st_mode)) {
            kind = kindOf(st);
        }
        if (!kind.empty()) {
            // Moved, never deleted: a folder may hold the user's files.
            if (moveDatabaseAside(path, log, what, kind))
                prepareDatabaseFile(path, log, what);
            return;
        }
    }
    // The database through a link the user made; side files only as themselves, never through a
    // link planted in their place.
    makePrivate(path);
    const std::vector<std::string> files = databaseFiles(path);
    for (std::size_t i = 1; i < files.size(); ++i) {
        struct stat side;
        if (::lstat(files[i].c_str(), &side) == 0 && S_ISREG(side.st_mode))
            makePrivate(files[i]);
    }
}

bool isDamagedDatabaseError(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool isUnreadableDatabaseError(int code)
{
    switch (code & 0xff) {
    case SQLITE_PERM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOLFS:
    case SQLITE_AUTH:
        return true;
    default:
        return false;
    }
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
