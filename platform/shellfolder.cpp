/*
 * Resolves per-user folders from the environment on each call, with nothing cached: userFolder
 * tries its XDG variable first and otherwise appends a fixed suffix to what homeFolder finds.
 */
#include "platform/shellfolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

namespace {

std::string withoutTrailingSlashes(std::string path)
{
    // Stops at one character, so "/" and "///" both come out as "/" and not as an empty path.
    while (path.size() > 1 && path[path.size() - 1] == '/')
        path.erase(path.size() - 1);
    return path;
}

}  // namespace

std::string homeFolder()
{
    if (const char *home = std::getenv("HOME"); home && *home == '/')
        return withoutTrailingSlashes(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when there is no fixed limit, hence the 16384-byte fallback; if the
    // buffer is still too small, getpwuid_r fails and the result is empty.
    std::vector<char> buffer(size > 0 ? (size_t)size : 16384);
    struct passwd entry;
    struct passwd *found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return withoutTrailingSlashes(found->pw_dir);
    return std::string();
}

std::string userFolder(UserFolder kind)
{
    const char *variable = "XDG_DATA_HOME";
    const char *fallback = "/.local/share";
    switch (kind) {
    case UserFolder::Data:
        break;
    case UserFolder::Config:
        variable = "XDG_CONFIG_HOME";
        fallback = "/.config";
        break;
    case UserFolder::Cache:
        variable = "XDG_CACHE_HOME";
        fallback = "/.cache";
        break;
    case UserFolder::State:
        variable = "XDG_STATE_HOME";
        fallback = "/.local/state";
        break;
    }
    if (const char *value = std::getenv(variable); value && *value == '/')
        return withoutTrailingSlashes(value);
    std::string home = homeFolder();
    if (home.empty())
        return home;
    // A home of "/" is dropped first, so the cache default becomes "/.cache" and not "//.cache".
    return (home == "/" ? std::string() : home) + fallback;
}

}  // namespace platform
