#pragma once
// The backup-mode mapper: any number of local roots (the backup paths); every local path lies on
// the drive "C" of the service's tree, so "/a/b" is "/C/a/b" there and back. The roots limit
// nothing in the conversion. Roots that differ only in letter case are two roots (fs_less keeps
// them apart), since a POSIX file system can hold both.
#include "sync/local/pathmapper.h"

namespace Sync {

class BackupPathMapper : public PathMapper
{
public:
    BackupPathMapper();

    // std::invalid_argument for an empty path or one ending in "/".
    void addLocalRoot(const std::string &localPath) override;
    void clearRoots() override;
    bool hasRoots() const override;
    // std::runtime_error: there is no single root in backup mode.
    std::string localRootPath() const override;
    const RootSet &localRoots() const override;
    std::string remoteRootPath() const override;
    // std::invalid_argument "Unexpected local Windows path" unless the path is absolute; "/"
    // gives "/C".
    std::string localToRemote(const std::string &localPath,
                              std::string *relative = nullptr) const override;
    // std::runtime_error for a text that is no drive path ("Path is too short to convert to
    // Windows", "Remote path is invalid"); std::invalid_argument for a drive other than C (no
    // local path lies there) and for an unsafe part. "/C" gives "/".
    std::string remoteToLocal(const std::string &remotePath,
                              std::string *relative = nullptr) const override;
    std::string toRelativeLocalPath(const std::string &localPath) const override;
    // The path made absolute against workingDirectory ("." and ".." resolved).
    void resolvePath(const std::string &workingDirectory, const std::string &path,
                     std::string &localPath, std::string &remotePath) const override;
    std::set<std::string, fs_less> calculateParentDirectories() const override;

    // The service's name of the one local drive.
    static constexpr char kDrive = 'C';

private:
    RootSet m_localRoots;
};

}  // namespace Sync
