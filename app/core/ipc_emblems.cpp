/*
 * Names the modules' sockets, packs change sets into messages and back, and finds the folder two
 * paths share. encode() and decode() must agree on the record layout, and isSocketName() must
 * accept what socketName() builds.
 */
#include "app/core/ipc_emblems.h"

#include <cstring>

#include "platform/namedpipe.h"

namespace emblems {

std::string socketFolder()
{
    // The status pipe's folder: the private runtime folder the platform layer keeps for pipes.
    std::string path;
    // The pipe name "x" is a placeholder: only the folder part of the path it maps to is used.
    platform::DWORD error = 0;
    if (!platform::namedPipePath(u"\\\\.\\pipe\\x", path, error))
        return std::string();
    return path.substr(0, path.rfind('/'));
}

std::string socketName(const std::string &codeName, long pid)
{
    return codeName + "-emblems-" + std::to_string(pid);
}

bool isSocketName(const std::string &codeName, const std::string &fileName)
{
    const std::string prefix = codeName + "-emblems-";
    // At least one digit must follow the prefix: for code name "zo", "zo-emblems-12" passes, while
    // "zo-emblems-" and "zo-emblems-12a" do not.
    if (fileName.size() <= prefix.size() || fileName.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < fileName.size(); ++i)
        if (fileName[i] < '0' || fileName[i] > '9')
            return false;
    return true;
}

std::string encode(const std::vector<Change> &changes)
{
    std::string message;
    for (const Change &c : changes) {
        // The 2 stands for the kind letter and the closing zero. Item "/a" and subtree "/b" give
        // "I/a", zero, "R/b", zero: 8 bytes.
        if (message.size() + c.path.size() + 2 > kMaxMessage)
            return std::string();
        message += c.recursive ? 'R' : 'I';
        message += c.path;
        message += '\0';
    }
    return message;
}

bool decode(const char *data, std::size_t size, std::vector<Change> &changes)
{
    std::vector<Change> out;
    std::size_t at = 0;
    while (at < size) {
        const char kind = data[at];
        const void *end = std::memchr(data + at, '\0', size - at);
        if ((kind != 'R' && kind != 'I') || !end)
            return false;
        // The kind byte was checked to be a letter, so the zero lies behind it and stop - at - 1
        // cannot wrap below 0.
        const std::size_t stop = static_cast<std::size_t>(static_cast<const char *>(end) - data);
        Change c;
        c.path.assign(data + at + 1, stop - at - 1);
        c.recursive = kind == 'R';
        if (c.path.empty() || c.path[0] != '/')
            return false;
        out.push_back(std::move(c));
        at = stop + 1;
    }
    // The caller's list is replaced only here, so a malformed record leaves it as it was. A
    // message of size 0 gives an empty list and true.
    changes.swap(out);
    return true;
}

std::string commonFolder(const std::string &a, const std::string &b)
{
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    // Equal paths, or one the folder of the other: the shorter one whole.
    if ((n == a.size() && (n == b.size() || b[n] == '/')) || (n == b.size() && a[n] == '/'))
        return a.substr(0, n);
    // The paths part inside a name, so the cut goes back to the slash before it: "/a/bc" and
    // "/a/bd" match for 4 characters and give "/a".
    const std::size_t slash = a.rfind('/', n == 0 ? 0 : n - 1);
    if (slash == std::string::npos || slash == 0)
        return "/";
    return a.substr(0, slash);
}

}  // namespace emblems
