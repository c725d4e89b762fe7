#pragma once
// Conversion between local paths (absolute POSIX paths, "/" separators) and the storage service's
// paths, and the set of local roots the engine watches. One mapper per engine, chosen by its mode:
// SyncPathMapper (one sync folder under one remote root) or BackupPathMapper (any number of backup
// roots, every local path under the remote drive folder "/C").
//
// Errors: std::invalid_argument means "this path is not part of the synchronised tree" and callers
// skip the path; std::runtime_error means the call itself is wrong (an API of the other mode, a
// root set twice) and is let through.
//
// A remote path becomes a local one only through remoteToLocal, which refuses (with
// std::invalid_argument) every path whose parts below the root include an empty part, ".", "..",
// a NUL byte or a backslash (a separator for the other side of a Windows peer), so no name from
// the server can reach outside a root. Writes and deletes also check isSafeTarget right before
// they touch the file system.
//
// localToRemote also refuses every local path that cannot be synced (fault): the rule the
// download side applies to what comes from the service (the synchroniser, the full and the
// recovery synchronisation ask fault of the mapped path), so that nothing this computer sends is
// refused by another.
#include <set>
#include <string>

#include "sync/db/fs_less.h"
#include "sync/services/path_fault.h"

namespace Sync {

class PathMapper
{
public:
    typedef std::set<std::string, fs_less> RootSet;

    virtual ~PathMapper() {}

    // Only these two change a mapper; the engine's local configuration calls them before the
    // engine's components start reading.
    virtual void addLocalRoot(const std::string &localPath) = 0;
    virtual void clearRoots() = 0;

    virtual bool hasRoots() const = 0;
    // The sync folder (empty while unset); a backup mapper raises std::runtime_error.
    virtual std::string localRootPath() const = 0;
    virtual const RootSet &localRoots() const = 0;
    virtual std::string remoteRootPath() const = 0;
    // relative, when given, receives the path below the root ("" for the root itself) in sync
    // mode, the whole result in backup mode.
    virtual std::string localToRemote(const std::string &localPath,
                                      std::string *relative = nullptr) const = 0;
    virtual std::string remoteToLocal(const std::string &remotePath,
                                      std::string *relative = nullptr) const = 0;
    // The path below the sync folder without a leading "/"; the path unchanged when it is not
    // below it (and always in backup mode).
    virtual std::string toRelativeLocalPath(const std::string &localPath) const = 0;
    // A path typed by a person as both forms. Sync mode: a path that begins with "/" is a local
    // path or a remote path below the remote root, any other lies below workingDirectory (the sync
    // folder when it is empty); backup mode: a local path, absolute or relative to
    // workingDirectory. "." and ".." parts are resolved. A path outside the synchronised tree
    // raises std::invalid_argument; the sync mapper then leaves localPath holding the local path
    // it was read as (for a message).
    virtual void resolvePath(const std::string &workingDirectory, const std::string &path,
                             std::string &localPath, std::string &remotePath) const = 0;
    // Backup mode: the remote folders above the backup roots (never a root, never "/").
    virtual std::set<std::string, fs_less> calculateParentDirectories() const = 0;

    // True when the engine may write or delete localPath: it lies strictly below one of the
    // local roots (compared byte for byte), names no "", "." or ".." part and no NUL, and no
    // folder between the root and it is a symbolic link. Every write and delete asks this first.
    bool isSafeTarget(const std::string &localPath) const;

    // Why localPath cannot be synced (syncPathFault on its part below the root it lies under),
    // PathFault::NONE when it can or lies below no root.
    PathFault fault(const std::string &localPath) const;

    // A local path that lies at or below one of the local roots but that localToRemote refuses
    // (fault, or a part that is not safe): the file or folder whose name is refused, i.e. the
    // shortest such prefix of localPath (localPath itself, or a folder above it). Empty when
    // localPath maps, and when it lies below no root (that is no name of the synchronised tree).
    std::string refusedPart(const std::string &localPath) const;

private:
    // The length of the root localPath lies at or below, npos when it lies below none.
    std::string::size_type rootLength(const std::string &localPath) const;
};

// Why the mappers refuse a local path whose refused part (PathMapper::refusedPart) is
// refusedPart, in words for a person: "its name holds ":", which other systems cannot hold in a
// name" (ends in a dot, is a device name, ...) for the path itself, "it lies in the folder
// "<name>", whose name holds ..." for a path below a refused folder.
std::string refusedNameReason(const std::string &localPath, const std::string &refusedPart);

// True when the path below a root (rest, beginning with "/", or "" for the root) has no part that
// could leave the root or name something else than it seems: "", ".", "..", a NUL byte or a
// backslash. The mappers' check; exposed for the callers that build paths from server names.
bool isSafeRelativePath(const std::string &rest);

}  // namespace Sync
