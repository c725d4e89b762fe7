#pragma once
// The engine's free functions for local files and directories. Paths are UTF-8 POSIX paths.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <boost/filesystem/path.hpp>

#include "sync/services/path_fault.h"

struct stat;

namespace Kelvane {
class MetadataValue;
typedef std::map<std::string, MetadataValue> MetadataMap;
}  // namespace Kelvane

namespace Sync {

struct StatBuf
{
    std::uint64_t size = 0;
    std::uint16_t mode = 0;  // 0x4000 for a directory
    std::int64_t atime = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;  // birth time where the file system keeps one, else 0

    // Adds the creation, modification and access times as upload metadata (file_metadata.cpp).
    void toMetadata(Kelvane::MetadataMap &metadata) const;
};

typedef std::function<bool(const std::string &)> PathPredicate;

int statPath(const std::string &path, StatBuf &buf);
// The same for the entry itself, a symbolic link not followed (one call where lstat and statPath
// would make two): raw gets what the system gives of it (type, identity, exact times); -1 and
// errno when it is missing.
int statEntry(const std::string &path, StatBuf &buf, struct stat &raw);
bool exists(const std::string &path);
bool isDirectory(const std::string &path);
bool isUnderSymlink(const std::string &path);
// Makes path and its missing parents; a non-zero mode is the mode of every folder made (less the
// umask), 0 the system's default. Folders that exist keep their mode.
bool mkdir_p(const std::string &path, int mode = 0);
// Takes every right of the group and of others away from path (links followed), logging at WARN
// what it changed: for the engine's own folders and files, which hold the user's names and
// digests. True when path exists and is now private.
bool makePrivate(const std::string &path);
bool moveFile(const std::string &source, const std::string &destination, bool soft);
bool copyFile(const std::string &source, const std::string &destination);
bool removeFile(const std::string &path, bool soft, int *error = nullptr);
bool removeDirectoryTree(const std::string &path, const PathPredicate &mayDelete = PathPredicate());
bool forEachDirectoryEntry(const std::string &directory,
                           const PathPredicate &predicate = PathPredicate());
bool makeUniqueFileName(const std::string &path, const std::string &infix,
                        const std::string &suffix, std::string &out);
std::string hashFile(const std::string &path);
bool isValidPath(const std::string &text);
bool isValidFileName(const std::string &text);

// The fault of localPath, whose part from offset below on ("" for the folder itself, else "/"
// and the names below it) lies below the folder: the names above it (the folder's own path) are
// not tested by the name rule, only counted in the path's length. Empty names are left to the
// path mapper's own safety check.
PathFault syncPathFault(const std::string &localPath, std::string::size_type below);
// The first character of text that isValidPath refuses in a name, or '\0' when it has none.
char reservedCharacterIn(const std::string &text);
bool resetFileSecurity(const std::string &path);
// The process's file-creation mask, read once: only the process itself could change it, and nothing
// in it does (a temporary change would be seen by every thread creating files meanwhile).
unsigned fileCreationMask();
std::u16string getLongPathName(const std::u16string &path);
std::string getTempDirectory();
std::string getTempFilePath(const std::string &prefix = std::string(),
                            const std::string &directory = std::string());
std::string escapePath(const std::string &path, const std::string &cwd = std::string());
std::string makeAbsolutePath(const std::string &path, const std::string &base);
boost::filesystem::path toPath(const std::string &path);
std::string fromPath(const boost::filesystem::path &path);

// True when path may be written or deleted by the engine: an absolute path without empty, "." or
// ".." parts and without a NUL that lies below one of the roots, with no symbolic link between the root and it.
bool isSafeTarget(const std::string &path, const std::set<std::string> &roots);

}  // namespace Sync
