#pragma once
// The case-insensitive order of engine path sets and maps. Two paths that differ only in case are
// still two entries (the exact bytes break the tie), since a POSIX file system can hold both.
#include <cstdint>
#include <string>
#include <utility>

namespace Sync {

struct fs_less
{
    bool operator()(const std::string &a, const std::string &b) const;
    bool operator()(const std::pair<std::string, std::uint64_t> &a,
                    const std::pair<std::string, std::uint64_t> &b) const;
};

// The path lower-cased character by character (wide tolower of the process's locale).
std::string lowerPath(const std::string &path);

}  // namespace Sync
