#include "sync/local/pathmapper.h"

#include "sync/services/fs_utils.h"

namespace Sync {

bool isSafeRelativePath(const std::string &rest)
{
    if (rest.empty())
        return true;
    if (rest[0] != '/')
        return false;
    std::string::size_type start = 1;
    while (true) {
        std::string::size_type end = rest.find('/', start);
        if (end == std::string::npos)
            end = rest.size();
        std::string part = rest.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." ||
            part.find_first_of(std::string("\0\\", 2)) != std::string::npos)
            return false;
        if (end == rest.size())
            return true;
        start = end + 1;
    }
}

bool PathMapper::isSafeTarget(const std::string &localPath) const
{
    const RootSet &roots = localRoots();
    return Sync::isSafeTarget(localPath, std::set<std::string>(roots.begin(), roots.end()));
}

}  // namespace Sync
