#pragma once
// The sync-mode mapper: one local root, the sync folder, under one remote root (by default
// "/sync/1"). Local paths compare with the root byte for byte: a path that differs from the root
// only in letter case is not below it.
#include "sync/local/pathmapper.h"

namespace Sync {

class SyncPathMapper : public PathMapper
{
public:
    // std::invalid_argument unless remoteRoot is absolute with no trailing "/" (or is "/").
    explicit SyncPathMapper(const std::string &remoteRoot);

    // std::runtime_error when a root is set already; std::invalid_argument for an empty path or
    // one ending in "/".
    void addLocalRoot(const std::string &localPath) override;
    void clearRoots() override;
    bool hasRoots() const override;
    std::string localRootPath() const override;
    const RootSet &localRoots() const override;
    std::string remoteRootPath() const override;
    std::string localToRemote(const std::string &localPath,
                              std::string *relative = nullptr) const override;
    std::string remoteToLocal(const std::string &remotePath,
                              std::string *relative = nullptr) const override;
    std::string toRelativeLocalPath(const std::string &localPath) const override;
    void resolvePath(const std::string &workingDirectory, const std::string &path,
                     std::string &localPath, std::string &remotePath) const override;
    // std::runtime_error: there are no folders above the sync root to create in sync mode.
    std::set<std::string, fs_less> calculateParentDirectories() const override;

private:
    std::string m_localRoot;
    RootSet m_localRoots;
    std::string m_remoteRoot;
};

}  // namespace Sync
