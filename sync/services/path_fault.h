#pragma once

namespace Sync {

// What keeps a path below a synced folder from being synced, on either side: a name on the way
// that isValidPath refuses (so that nothing one computer sends is refused by another), or a name
// or path longer than this system's file systems hold (NAME_MAX bytes a name, PATH_MAX bytes a
// path with its terminating NUL).
enum class PathFault
{
    NONE,
    RESERVED_CHARACTER,
    ENDS_IN_DOT,
    ENDS_IN_BLANK,
    DEVICE_NAME,
    NAME_TOO_LONG,
    PATH_TOO_LONG,
};

// A name or path too long for this system, which a download refuses as such (not as a name
// other systems cannot hold).
inline bool isLengthFault(PathFault fault)
{
    return fault == PathFault::NAME_TOO_LONG || fault == PathFault::PATH_TOO_LONG;
}

}  // namespace Sync
