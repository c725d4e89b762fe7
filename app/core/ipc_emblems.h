#pragma once
// How the client program tells the same user's file-manager modules which items changed state,
// so that they ask for those items' badges again. Each module listens on a datagram socket of its
// own in the user's private runtime folder (the folder of the status pipe), named after the code
// name and its process id; the program sends each change set to every such socket it finds there,
// without waiting, and a module takes only datagrams whose sender runs as its own user. Both sides
// build the names and read the messages here, so this file is compiled into the module too and
// uses nothing but the C library and the platform layer.
#include <string>
#include <vector>

namespace emblems {

// One changed item: a path (absolute, UTF-8) and whether everything below it changed too.
struct Change
{
    std::string path;
    bool recursive = false;

    bool operator==(const Change &o) const { return path == o.path && recursive == o.recursive; }
};

// The largest message either side sends or takes.
constexpr std::size_t kMaxMessage = 60 * 1024;

// The runtime folder that holds the sockets (made, 0700, when missing); empty when there is none.
std::string socketFolder();
// The file name of a module's socket in that folder: code name + "-emblems-" + process id.
std::string socketName(const std::string &codeName, long pid);
// Whether a file name of the folder is a module's socket for the code name.
bool isSocketName(const std::string &codeName, const std::string &fileName);

// The message of a change set: per change, "R" (the subtree) or "I" (the item), the path and a
// zero byte. Empty when it would not fit kMaxMessage.
std::string encode(const std::vector<Change> &changes);
// The changes of a message; false (and nothing) when any record is malformed: an unknown kind,
// a path that is not absolute, a missing zero byte.
bool decode(const char *data, std::size_t size, std::vector<Change> &changes);

// The deepest folder that holds every path ("/" at worst): where a change set too large to send
// item by item is folded into one subtree change.
std::string commonFolder(const std::string &a, const std::string &b);

}  // namespace emblems
