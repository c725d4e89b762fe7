#pragma once
// squid keeps shared memory segments named after its service name ("squid" unless told), in
// /dev/shm. Two squids of one name collide, and a segment left by a squid that was killed (or by
// one that ran as another user) keeps every later squid of that name from starting. Each squid a
// test starts gets a name of its own, and its segments are removed once it has stopped.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace nettest {

// Letters and digits only, as squid takes them.
inline std::string uniqueSquidServiceName()
{
    static std::atomic<unsigned> counter{0};
    return "kivo" + std::to_string(::getpid()) + "n" + std::to_string(++counter);
}

// Removes the segments of the named squid that it left behind (none after a clean stop).
inline void removeSquidSegments(const std::string &serviceName)
{
    const std::string prefix = serviceName + "-";
    if (DIR *dir = ::opendir("/dev/shm")) {
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.compare(0, prefix.size(), prefix) == 0)
                ::unlink(("/dev/shm/" + name).c_str());
        }
        ::closedir(dir);
    }
}

}  // namespace nettest
