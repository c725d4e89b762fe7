/*
 * Holds what both mappers share: the test of the path below a root, the search for the root a path
 * lies under, and the explanation of a refusal. rootLength gives fault the point where the tested
 * part begins. refusedPart probes the mapper's own localToRemote with growing prefixes, and
 * refusedNameReason turns the prefix it finds into words. Since the mappers' localToRemote calls
 * fault, fault must not call localToRemote, or the two would recurse without end.
 */
#include "sync/local/pathmapper.h"

#include <climits>
#include <stdexcept>

#include "sync/services/fs_utils.h"

namespace Sync {

bool isSafeRelativePath(const std::string &rest)
{
    if (rest.empty())
        return true;
    if (rest[0] != '/')
        return false;
    // Starts behind the leading "/". A separator at the end or a doubled one leaves an empty part,
    // so "/", "/a/" and "/a//b" are all refused.
    std::string::size_type start = 1;
    while (true) {
        std::string::size_type end = rest.find('/', start);
        if (end == std::string::npos)
            end = rest.size();
        std::string part = rest.substr(start, end - start);
        // The length 2 is needed: without it the literal would end at its NUL and the search would
        // look for nothing.
        if (part.empty() || part == "." || part == ".." ||
            part.find_first_of(std::string("\0\\", 2)) != std::string::npos)
            return false;
        if (end == rest.size())
            return true;
        start = end + 1;
    }
}

std::string::size_type PathMapper::rootLength(const std::string &localPath) const
{
    for (const std::string &root : localRoots()) {
        // The character behind the root must be a separator, or the root "/home/a" would also
        // claim "/home/ab".
        if (!root.empty() && localPath.compare(0, root.size(), root) == 0 &&
            (localPath.size() == root.size() || localPath[root.size()] == '/'))
            return root.size();
    }
    return std::string::npos;
}

PathFault PathMapper::fault(const std::string &localPath) const
{
    const std::string::size_type end = rootLength(localPath);
    return end == std::string::npos ? PathFault::NONE : syncPathFault(localPath, end);
}

std::string PathMapper::refusedPart(const std::string &localPath) const
{
    std::string::size_type end = rootLength(localPath);
    if (end == std::string::npos)
        return std::string();
    // Only std::invalid_argument means a refusal here; other exceptions pass through to the
    // caller.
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
        // Searching from end + 1 steps over the separator where the last prefix stopped. With the
        // root "/r", the path "/r/x/y" is tried as "/r", "/r/x" and "/r/x/y".
        end = localPath.find('/', end + 1);
        if (end == std::string::npos)
            end = localPath.size();
    }
}

namespace {

// What is wrong with the last name of refusedPart, a local path whose folders all pass.
std::string whatIsWrong(const std::string &refusedPart, const std::string &name)
{
    const std::string::size_type slash = refusedPart.rfind('/');
    // The last slash is passed where fault passes the root's length, so the last name is tested as
    // if it lay directly below a root.
    switch (syncPathFault(refusedPart, slash == std::string::npos ? 0 : slash)) {
    case PathFault::RESERVED_CHARACTER:
        switch (const char c = reservedCharacterIn(name)) {
        case '\\':
            return "holds \"\\\", which other systems take for a folder separator";
        case '\t':
            return "holds a tab, which other systems cannot hold in a name";
        case '\n':
            return "holds a line break, which other systems cannot hold in a name";
        default:
            return std::string("holds \"") + c + "\", which other systems cannot hold in a name";
        }
    case PathFault::ENDS_IN_DOT:
        return "ends in a dot, which other systems drop from a name";
    case PathFault::ENDS_IN_BLANK:
        return "ends in a blank, which other systems drop from a name";
    case PathFault::DEVICE_NAME:
        return "is a device name (\"" + name.substr(0, name.rfind('.')) +
               "\") on other systems, which cannot hold it as a file or folder";
    case PathFault::NAME_TOO_LONG:
        return "is longer than " + std::to_string(NAME_MAX) + " bytes";
    case PathFault::PATH_TOO_LONG:
        return "makes a path of " + std::to_string(PATH_MAX) + " bytes or more";
    case PathFault::NONE:
        break;
    }
    // Reached when syncPathFault finds nothing, as can happen for a part that only
    // isSafeRelativePath refuses.
    return "is one the service cannot hold";
}

}  // namespace

std::string refusedNameReason(const std::string &localPath, const std::string &refusedPart)
{
    const std::string::size_type slash = refusedPart.rfind('/');
    const std::string name =
        slash == std::string::npos ? refusedPart : refusedPart.substr(slash + 1);
    const std::string why = whatIsWrong(refusedPart, name);
    if (refusedPart == localPath || refusedPart.empty())
        return "its name " + why;
    return "it lies in the folder \"" + name + "\", whose name " + why;
}

bool PathMapper::isSafeTarget(const std::string &localPath) const
{
    const RootSet &roots = localRoots();
    // The copy changes the set's ordering from fs_less to plain byte order. The Sync:: prefix
    // selects the free function; without it the name would find this member.
    return Sync::isSafeTarget(localPath, std::set<std::string>(roots.begin(), roots.end()));
}

}  // namespace Sync
