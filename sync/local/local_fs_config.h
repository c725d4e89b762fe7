#pragma once
// What the engine watches on the local disk: one sync folder mapped to "zosync.remotepath" in sync
// mode, the backup roots mapped to the container's root in backup mode. Owns the path mapper and
// the blacklist for the engine's lifetime and lends them to its components.
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace Sync {

class BackupPaths;
class BlackList;
class ConfigStore;
class PathMapper;

class LocalFSConfig
{
public:
    // ownFolders: the folders of the engine's own files (databases, log, download cache), kept
    // out of synchronisation by the blacklist's default rule (sync mode).
    explicit LocalFSConfig(bool syncMode, const std::vector<std::string> &ownFolders = {});
    ~LocalFSConfig();
    LocalFSConfig(const LocalFSConfig &) = delete;
    LocalFSConfig &operator=(const LocalFSConfig &) = delete;

    // Sync mode only (else std::runtime_error). Replaces the mapper's root; an empty folder leaves
    // none. One trailing "/" goes; a root ("/"), a relative path, a missing folder and a file raise
    // std::runtime_error ("Invalid sync folder (root)", "Sync folder path is not absolute",
    // "Missing Sync Folder", "Sync folder path is a file") and leave the mapper as it was.
    void setLocalSyncFolder(const std::string &folder);
    // Backup mode only (nothing in sync mode): clears the roots, then takes the backup paths the
    // configuration store holds (Sync::BackupPaths), each without its trailing separators; roots
    // and files are skipped with a warning, missing paths still taken.
    void setBackupPaths(const boost::shared_ptr<ConfigStore> &configStore);

    // Loads the blacklist's rules for the mode again, e.g. once the engine's own folders are known
    // or the configured patterns changed.
    void loadBlacklistRules(const std::vector<std::string> &ownFolders);
    bool isBlacklisted(const std::string &path) const;

    bool isSyncMode() const { return m_syncMode; }
    BlackList &blackList() { return *m_blacklist; }
    BlackList &blacklist() { return blackList(); }
    PathMapper &pathMapper() { return *m_pathMapper; }

private:
    bool m_syncMode;
    std::unique_ptr<BlackList> m_blacklist;
    std::unique_ptr<PathMapper> m_pathMapper;
};

}  // namespace Sync
