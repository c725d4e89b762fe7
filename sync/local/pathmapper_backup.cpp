/*
 * Maps local paths to the service by putting the drive folder in front, and back by cutting it
 * off. Both directions check the remaining path with isSafeRelativePath before they return
 * anything. The roots take part only through fault, which tests the part below a root, and as the
 * starting points of calculateParentDirectories. resolvePath makes a path absolute first and then
 * relies on localToRemote for every check.
 */
#include "sync/local/pathmapper_backup.h"

#include <stdexcept>

#include "ostrel/exception.h"
#include "sync/services/fs_utils.h"
#include "sync/services/pathhelp.h"

namespace Sync {

namespace {

// The text before the last "/" ("/" when that is the first character, "" without one).
std::string remoteParent(const std::string &path)
{
    return PathHelp::parentPathSlash(path);
}

}  // namespace

BackupPathMapper::BackupPathMapper() {}

void BackupPathMapper::addLocalRoot(const std::string &localPath)
{
    if (localPath.empty())
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Empty root path"));
    // rootLength expects the separator right behind the root, so a root that ended in one would
    // not match the paths below it. This refuses "/" as a root too.
    if (localPath[localPath.size() - 1] == PathHelp::kLocalSeparator)
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Trailing slash not permitted on local folder"));
    m_localRoots.insert(localPath);
}

void BackupPathMapper::clearRoots()
{
    m_localRoots.clear();
}

bool BackupPathMapper::hasRoots() const
{
    return !m_localRoots.empty();
}

std::string BackupPathMapper::localRootPath() const
{
    OSTREL_THROW_EXCEPTION(std::runtime_error("API not valid for backup mode"));
}

const PathMapper::RootSet &BackupPathMapper::localRoots() const
{
    return m_localRoots;
}

std::string BackupPathMapper::remoteRootPath() const
{
    return "/";
}

std::string BackupPathMapper::localToRemote(const std::string &localPath,
                                            std::string *relative) const
{
    if (localPath.empty() || localPath[0] != '/')
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Unexpected local Windows path"));
    // "/" becomes the empty rest because isSafeRelativePath refuses a lone "/"; the result is then
    // the bare drive folder, without a trailing separator.
    std::string rest = localPath == "/" ? std::string() : localPath;
    // ".." and its kind would name another server folder than the file's own.
    if (!isSafeRelativePath(rest))
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Unexpected local Windows path"));
    // What another computer would refuse to restore is not sent (the names above a backup root
    // are the user's choice of what to back up, not tested).
    if (fault(localPath) != PathFault::NONE)
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Local path cannot be synced"));
    std::string result = std::string("/") + kDrive + rest;
    // Set after the last check, so a refused path leaves the caller's string as it was.
    if (relative)
        *relative = result;
    return result;
}

std::string BackupPathMapper::remoteToLocal(const std::string &remotePath,
                                            std::string *relative) const
{
    // The length is tested first because the checks below read the second character and cut at
    // position 2.
    if (remotePath.size() < 2)
        OSTREL_THROW_EXCEPTION(std::runtime_error("Path is too short to convert to Windows"));
    // The drive must be a whole part: "/Cx/a" is malformed and raises std::runtime_error, while
    // "/D/a" passes here and is refused below as another drive.
    if (remotePath[0] != '/' || (remotePath.size() > 2 && remotePath[2] != '/'))
        OSTREL_THROW_EXCEPTION(std::runtime_error("Remote path is invalid"));
    // Drive letters name the same drive in either case; every local path is on drive C.
    if (remotePath[1] != kDrive && remotePath[1] != kDrive - 'A' + 'a')
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Remote path is not on a local drive"));
    // "/c/a" leaves "/a", which localToRemote turns into "/C/a", so a lower-case drive letter does
    // not survive the round trip. "/C/" leaves "/" and is refused.
    std::string rest = remotePath.substr(2);
    if (!isSafeRelativePath(rest))
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Remote path has an unsafe part"));
    std::string result = rest.empty() ? std::string("/") : rest;
    if (relative)
        *relative = result;
    return result;
}

std::string BackupPathMapper::toRelativeLocalPath(const std::string &localPath) const
{
    return localPath;
}

void BackupPathMapper::resolvePath(const std::string &workingDirectory, const std::string &path,
                                   std::string &localPath, std::string &remotePath) const
{
    std::string p = PathHelp::withoutTrailingBackslash(path);
    std::string local = escapePath(p, workingDirectory);
    std::string remote = localToRemote(local);
    // Both outputs are assigned only once localToRemote has accepted the path; when it throws,
    // neither has changed.
    localPath = local;
    remotePath = remote;
}

std::set<std::string, fs_less> BackupPathMapper::calculateParentDirectories() const
{
    std::set<std::string, fs_less> result;
    for (const std::string &root : m_localRoots) {
        // For the root "/a/b" the walk starts at "/C/a/b" and inserts "/C/a" and "/C". It must
        // stop at "/", whose parent is "/" again. A root that localToRemote refuses ends the whole
        // call with its exception.
        for (std::string d = remoteParent(localToRemote(root)); !d.empty() && d != "/";
             d = remoteParent(d))
            result.insert(d);
    }
    return result;
}

}  // namespace Sync
