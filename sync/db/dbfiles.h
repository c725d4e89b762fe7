#pragma once
// Removal of an SQLite database together with its side files.
#include <string>
#include <vector>

namespace Sync {

// The files SQLite may keep for the database at path: path itself first, then its "-journal",
// "-wal" and "-shm" side files.
std::vector<std::string> databaseFiles(const std::string &path);

// Deletes path's "-journal", "-wal" and "-shm" files first and then path itself, so that a stale
// journal can never be replayed into a new database made at the same path. True when the database
// file is gone (also when it never existed); error receives the error code of the database file's
// removal (2 when it was missing), as Sync::removeFile reports it.
bool removeDatabaseFiles(const std::string &path, int *error = nullptr);

}  // namespace Sync
