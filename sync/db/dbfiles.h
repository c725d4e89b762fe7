#pragma once
// Removal of an SQLite database together with its side files.
#include <string>
#include <vector>

#include "ostrel/log.h"

namespace sqlitexx {
class db;
}

namespace Sync {

// The files SQLite may keep for the database at path: path itself first, then its "-journal",
// "-wal" and "-shm" side files.
std::vector<std::string> databaseFiles(const std::string &path);

// Deletes path's "-journal", "-wal" and "-shm" files first and then path itself, so that a stale
// journal can never be replayed into a new database made at the same path. True when the database
// file is gone (also when it never existed); error receives the error code of the database file's
// removal (2 when it was missing), as Sync::removeFile reports it.
bool removeDatabaseFiles(const std::string &path, int *error = nullptr);

// Deletes a database that is to be made anew at the same path: its side files first, then path.
// A file that cannot be deleted is logged at ERROR on log as "failed to delete <what> at <file>: "
// + the Windows error code + consequence, and that error is thrown (Ostrel::NativeException).
void discardDatabase(const std::string &path, const Ostrel::Logger::ptr &log,
                     const std::string &what, const std::string &consequence);

// Moves the database at path aside together with its side files, to the first free name of
// path + ".aside", ".aside-2" .. ".aside-100", and logs at WARN on log "moved <what> at <path>
// aside to <new name> (<why>); making a new one". Nothing is deleted. True when nothing is left
// at path (also when nothing was there); false, logged at ERROR, when no free name was found or
// a file could not be moved.
bool moveDatabaseAside(const std::string &path, const Ostrel::Logger::ptr &log,
                       const std::string &what, const std::string &why);

// Readies path for SQLite to open a database of the engine's own there. Anything at path that is
// not a regular file (a folder, a FIFO, a socket, a device, a link to one of these or a link to
// nothing) would stop every start: it is moved aside together with its side files, to the first
// free name of path + ".aside", ".aside-2" .. ".aside-100", and logged at WARN on log as
// "moved <what> at <path> aside to <new name> (<kind>); making a new one". Nothing is deleted.
// A missing database file is made empty with mode 0600, so that SQLite's side files, which take the
// database file's mode, are private too; an existing database and side files lose the group's and
// others' rights (Sync::makePrivate). Failures are logged; SQLite's open then reports them.
void prepareDatabaseFile(const std::string &path, const Ostrel::Logger::ptr &log,
                         const std::string &what);

// True for an SQLite result code that says the file itself is no usable database (not a database
// at all, or damaged), as opposed to one that cannot be reached (missing folder, no access).
bool isDamagedDatabaseError(int code);

// True for an SQLite result code that says the database could not be reached or read (no access,
// read-only, locked by another process, an I/O error): the file may well be whole, so it is never
// deleted for it.
bool isUnreadableDatabaseError(int code);

// SQLite's quick integrity check of an open database: empty when it passes, else what it found
// first. Throws the SQLite error of a database too damaged to be checked.
std::string databaseDamage(sqlitexx::db &database);

}  // namespace Sync
