#include "sync/local/pathmapper.h"

#include <stdexcept>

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

std::string PathMapper::refusedPart(const std::string &localPath) const
{
    std::string::size_type end = std::string::npos;
    for (const std::string &root : localRoots()) {
        if (!root.empty() && localPath.compare(0, root.size(), root) == 0 &&
            (localPath.size() == root.size() || localPath[root.size()] == '/')) {
            end = root.size();
            break;
        }
    }
    if (end == std::string::npos)
        return std::string();
    try {
        localToRemote(localPath);
        return std::string();
    } catch (const std::invalid_argument &) {
    }
    // The shortest refused prefix: from the root down, one name at a time.
    for (;;) {
        const std::string prefix = localPath.substr(0, end);
        try {
            localToRemote(prefix);
        } catch (const std::invalid_argument &) {
            return prefix;
        }
        if (end >= localPath.size())
            return localPath;
        end = localPath.find('/', end + 1);
        if (end == std::string::npos)
            end = localPath.size();
    }
}

std::string refusedNameReason(const std::string &localPath, const std::string &refusedPart)
{
    const std::string::size_type slash = refusedPart.rfind('/');
    const std::string name =
        slash == std::string::npos ? refusedPart : refusedPart.substr(slash + 1);
    const std::string why = name.find('\\') != std::string::npos
                                ? "holds \"\\\", which other systems take for a folder separator"
                                : "is one the service cannot hold";
    if (refusedPart == localPath || refusedPart.empty())
        return "its name " + why;
    return "it lies in the folder \"" + name + "\", whose name " + why;
}

bool PathMapper::isSafeTarget(const std::string &localPath) const
{
    const RootSet &roots = localRoots();
    return Sync::isSafeTarget(localPath, std::set<std::string>(roots.begin(), roots.end()));
}

}  // namespace Sync
