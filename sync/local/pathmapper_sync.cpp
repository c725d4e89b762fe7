#include "sync/local/pathmapper_sync.h"

#include <stdexcept>

#include "ostrel/exception.h"
#include "sync/services/fs_utils.h"
#include "sync/services/pathhelp.h"

namespace Sync {

namespace {

// The remote root "/" has no text of its own to put before the path below it.
std::string remoteJoin(const std::string &root, const std::string &rest)
{
    if (root == "/")
        return rest.empty() ? root : rest;
    return root + rest;
}

}  // namespace

SyncPathMapper::SyncPathMapper(const std::string &remoteRoot) : m_remoteRoot(remoteRoot)
{
    if (remoteRoot.empty())
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Empty root path"));
    if (remoteRoot[0] != '/')
        OSTREL_THROW_EXCEPTION(
            std::invalid_argument("Remote path should be posix style absolute path"));
    if (remoteRoot.size() > 1 && remoteRoot[remoteRoot.size() - 1] == '/')
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Trailing slash not permitted on root folder"));
}

void SyncPathMapper::addLocalRoot(const std::string &localPath)
{
    if (!m_localRoot.empty())
        OSTREL_THROW_EXCEPTION(std::runtime_error("Local Path already set"));
    if (localPath.empty())
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Empty root path"));
    if (localPath[localPath.size() - 1] == PathHelp::kLocalSeparator)
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Trailing slash not permitted on local folder"));
    m_localRoot = localPath;
    m_localRoots.insert(localPath);
}

void SyncPathMapper::clearRoots()
{
    m_localRoot.clear();
    m_localRoots.clear();
}

bool SyncPathMapper::hasRoots() const
{
    return !m_localRoot.empty() && !m_remoteRoot.empty();
}

std::string SyncPathMapper::localRootPath() const
{
    return m_localRoot;
}

const PathMapper::RootSet &SyncPathMapper::localRoots() const
{
    return m_localRoots;
}

std::string SyncPathMapper::remoteRootPath() const
{
    return m_remoteRoot;
}

std::string SyncPathMapper::localToRemote(const std::string &localPath,
                                          std::string *relative) const
{
    // Without a sync folder nothing is below it (an empty root would make every absolute path
    // look like one below it).
    if (m_localRoot.empty() || localPath.size() < m_localRoot.size() ||
        localPath.compare(0, m_localRoot.size(), m_localRoot) != 0)
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Cannot calculate relative path"));
    // The local separator is the service's: the rest needs no rewriting.
    std::string rest = localPath.substr(m_localRoot.size());
    if (!rest.empty() && rest[0] != '/')
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Local path is outside local root"));
    // ".." and its kind would name a server path outside the remote root, and a name holding a
    // backslash could not come back to this folder from a Windows peer.
    if (!isSafeRelativePath(rest))
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Local path is outside local root"));
    // What another computer would refuse to download is not sent.
    if (fault(localPath) != PathFault::NONE)
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Local path cannot be synced"));
    std::string result = remoteJoin(m_remoteRoot, rest);
    if (result.empty() || result[0] != '/')
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Unexpected path"));
    if (relative)
        *relative = rest;
    return result;
}

std::string SyncPathMapper::remoteToLocal(const std::string &remotePath,
                                          std::string *relative) const
{
    if (m_localRoot.empty())
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Cannot calculate relative path"));
    std::string rest;
    if (m_remoteRoot == "/") {
        if (remotePath.empty() || remotePath[0] != '/')
            OSTREL_THROW_EXCEPTION(std::invalid_argument("Cannot calculate relative path"));
        rest = remotePath == "/" ? std::string() : remotePath;
    } else {
        if (remotePath.size() < m_remoteRoot.size() ||
            remotePath.compare(0, m_remoteRoot.size(), m_remoteRoot) != 0)
            OSTREL_THROW_EXCEPTION(std::invalid_argument("Cannot calculate relative path"));
        rest = remotePath.substr(m_remoteRoot.size());
        if (!rest.empty() && rest[0] != '/')
            OSTREL_THROW_EXCEPTION(std::invalid_argument("Remote path is outside remote root"));
    }
    if (!isSafeRelativePath(rest))
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Remote path has an unsafe part"));
    if (relative)
        *relative = rest;
    return m_localRoot + rest;
}

std::string SyncPathMapper::toRelativeLocalPath(const std::string &localPath) const
{
    std::string rest;
    try {
        localToRemote(localPath, &rest);
    } catch (const std::invalid_argument &) {
        return localPath;
    }
    if (!rest.empty() && rest[0] == '/')
        rest.erase(0, 1);
    return rest;
}

void SyncPathMapper::resolvePath(const std::string &workingDirectory, const std::string &path,
                                 std::string &localPath, std::string &remotePath) const
{
    // Read as a shell reads it: a path that begins with "/" is a local absolute path, any other
    // lies below the working directory (the sync folder when none is given); "." and ".." parts
    // and trailing separators go first. A local absolute path is never read as one below the
    // folder: /etc/hostname is not the folder's etc/hostname.
    const bool hasWorkingDirectory = !workingDirectory.empty() && workingDirectory[0] == '/';
    const std::string p = escapePath(path, hasWorkingDirectory ? workingDirectory : m_localRoot);
    const bool absolute = !path.empty() && path[0] == '/';
    // Left for the caller's message when the path cannot be mapped.
    localPath = p;
    try {
        remotePath = localToRemote(p);
        return;
    } catch (const std::invalid_argument &) {
        // An absolute path outside the folder may still be the service's name of one in it
        // (/sync/1/Docs). Under the remote root "/" every absolute path would be one, so there
        // the local reading alone counts.
        if (!absolute || m_remoteRoot == "/")
            throw;
        try {
            localPath = remoteToLocal(p);
            remotePath = p;
            return;
        } catch (const std::invalid_argument &) {
        }
        throw;
    }
}

std::set<std::string, fs_less> SyncPathMapper::calculateParentDirectories() const
{
    OSTREL_THROW_EXCEPTION(std::runtime_error("calculateParentDirectories not implemented for sync mode"));
}

}  // namespace Sync
