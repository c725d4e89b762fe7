#pragma once
// The backup roots of backup mode, from the configuration store's "config.paths" ("|" between
// paths) or, when that is missing, "config.nullasdelimpaths" (zero bytes between paths). The
// result holds every root once, none inside another, in the order of first appearance.
//
// Roots are absolute POSIX paths. The service may push Windows forms: the long-path prefix goes,
// and a path on drive C (either case, "\" or "/" between names) means the same path below "/"
// ("C:\a\b" is "/a/b"). A path that names no local folder (another drive, a network share, a
// relative path, a "." or ".." part, a NUL, a backslash inside a POSIX name) is skipped with a
// warning. Names that differ only in letter case are different folders here and stay apart.
#include <memory>
#include <string>
#include <vector>

#include "sync/db/configstore.h"

namespace Sync {

// One name of a path in the tree of configured paths.
struct PathNode
{
    bool selected = false;  // a configured path ends here
    std::string name;
    std::weak_ptr<PathNode> parent;
    std::vector<std::shared_ptr<PathNode>> children;  // in order of creation
};

// The names below "/", in order of creation; rootSelected when "/" itself is configured.
struct PathTree
{
    bool rootSelected = false;
    std::vector<std::shared_ptr<PathNode>> nodes;
};

class BackupPaths
{
public:
    // Empty for a missing store or parameter.
    static std::vector<std::string> getBackupPaths(const ConfigStore::ptr &configStore);
};

// The configured backup paths in their order (BackupPaths::getBackupPaths).
std::vector<std::string> getBackupPathList(const ConfigStore::ptr &configStore);

}  // namespace Sync
