#pragma once
// The files the engine itself has just placed in the watched folders (downloads moved into
// place and recorded), each with its identity as it stood once the engine was done with it:
// device, inode, size, modification and change time to the nanosecond. The watcher's
// notifications of such a placement need no look at the snapshot: a file that is still exactly
// what the engine wrote is already recorded as it is. Any later change of the file, by whatever
// means, moves its change time (which nobody can set back), and a file put in its place is
// another inode: either way the file no longer matches and its notification goes the usual way.
//
// Bounded: the oldest placements are forgotten first (kCapacity); forgetting one only costs its
// notification the usual look. Safe to use from any thread.
#include <sys/stat.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Sync {

class PlacedFiles
{
public:
    static constexpr std::size_t kCapacity = 8192;

    // Records path's current status (lstat); a path that is not a regular file is not recorded.
    void note(const std::string &path);
    // Records path as st describes it.
    void note(const std::string &path, const struct stat &st);
    // True when st (an lstat of path) is exactly the placement recorded for path. A path whose
    // file differs from its placement is forgotten.
    bool isUnchanged(const std::string &path, const struct stat &st);
    std::size_t size() const;

private:
    struct Identity
    {
        dev_t device;
        ino_t inode;
        off_t size;
        struct timespec mtime;
        struct timespec ctime;
        std::uint64_t serial;
    };

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Identity> m_files;
    // Paths in the order noted, each with the serial of its note (a path noted again has a
    // newer one; the older entry of the queue is then stale).
    std::deque<std::pair<std::string, std::uint64_t>> m_order;
    std::uint64_t m_serial = 0;
};

}  // namespace Sync
