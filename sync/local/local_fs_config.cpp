#include "sync/local/local_fs_config.h"

#include <stdexcept>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "sync/db/configstore.h"
#include "sync/local/backuppaths_impl.h"
#include "sync/local/blacklist.h"
#include "sync/local/pathmapper_backup.h"
#include "sync/local/pathmapper_sync.h"
#include "sync/services/fs_utils.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:engine");

Ostrel::ConfigVar<std::string>::ptr g_remotePath = Ostrel::Config::lookup<std::string>(
    "zosync.remotepath", std::string("/sync/1"), "Namespace in sync container");

// One trailing separator goes ("/data/" is "/data").
std::string withoutOneTrailingSlash(const std::string &path)
{
    if (!path.empty() && path[path.size() - 1] == '/')
        return path.substr(0, path.size() - 1);
    return path;
}

std::string withoutTrailingSlashes(std::string path)
{
    while (!path.empty() && path[path.size() - 1] == '/')
        path.erase(path.size() - 1);
    return path;
}

// "/" (or nothing at all) is no folder the engine may take as a whole.
bool isRoot(const std::string &path)
{
    return path.size() < 2;
}

}  // namespace

LocalFSConfig::LocalFSConfig(bool syncMode, const std::vector<std::string> &ownFolders)
    : m_syncMode(syncMode), m_blacklist(new BlackList)
{
    if (syncMode)
        m_pathMapper.reset(new SyncPathMapper(g_remotePath->value()));
    else
        m_pathMapper.reset(new BackupPathMapper());
    loadBlacklistRules(ownFolders);
}

LocalFSConfig::~LocalFSConfig() {}

void LocalFSConfig::loadBlacklistRules(const std::vector<std::string> &ownFolders)
{
    m_blacklist->loadRules(m_syncMode, ownFolders);
}

bool LocalFSConfig::isBlacklisted(const std::string &path) const
{
    return m_blacklist->isBlacklisted(path);
}

void LocalFSConfig::setLocalSyncFolder(const std::string &folder)
{
    if (!m_syncMode)
        OSTREL_THROW_EXCEPTION(
            std::runtime_error("LocalFSConfig::setLocalSyncFolder is for sync mode only"));
    if (folder.empty()) {
        m_pathMapper->clearRoots();
        return;
    }
    std::string q = withoutOneTrailingSlash(folder);
    if (isRoot(q))
        OSTREL_THROW_EXCEPTION(std::runtime_error("Invalid sync folder (root)"));
    // A relative folder would move with the working directory; every path inside the engine is
    // absolute.
    if (q[0] != '/')
        OSTREL_THROW_EXCEPTION(std::runtime_error("Sync folder path is not absolute"));
    if (!exists(q))
        OSTREL_THROW_EXCEPTION(std::runtime_error("Missing Sync Folder"));
    if (!isDirectory(q))
        OSTREL_THROW_EXCEPTION(std::runtime_error("Sync folder path is a file"));
    // Checked first, replaced after: a refused folder leaves the mapper as it was.
    m_pathMapper->clearRoots();
    m_pathMapper->addLocalRoot(q);
}

void LocalFSConfig::setBackupPaths(const boost::shared_ptr<ConfigStore> &configStore)
{
    if (m_syncMode)
        return;
    m_pathMapper->clearRoots();
    for (const std::string &p : getBackupPathList(configStore)) {
        std::string q = withoutTrailingSlashes(p);
        if (isRoot(q)) {
            OSTREL_LOG_WARNING(g_log) << "Invalid path (root), skipped: " << q;
            continue;
        }
        if (!exists(q)) {
            // Taken all the same: the folder may be on a volume that is not mounted yet.
            OSTREL_LOG_WARNING(g_log) << "Missing backup directory: " << q;
        } else if (!isDirectory(q)) {
            OSTREL_LOG_WARNING(g_log) << "Backup path is a file: " << q << " Skipping this path";
            continue;
        }
        m_pathMapper->addLocalRoot(q);
    }
}

}  // namespace Sync
