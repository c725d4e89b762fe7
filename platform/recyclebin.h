#pragma once
// The recycle bin: the freedesktop.org Trash of the volume that holds the item, as file managers
// expect it. The home trash ($XDG_DATA_HOME/Trash, default ~/.local/share/Trash) serves items on
// its own volume; an item on another volume goes to that volume's top directory: $top/.Trash/<uid>
// when $top/.Trash is a real directory with the sticky bit, else $top/.Trash-<uid> (mode 0700).
// Each trashed item is files/<name> with its info/<name>.trashinfo (original path, deletion date).
#include <string>

#include "platform/winerror.h"

namespace platform {

struct RecycledItem
{
    std::string filesPath;  // the item's place in the trash
    std::string infoPath;  // its .trashinfo
};

// Moves the file or directory at the UTF-8 path into the trash of its volume. Returns 0, or the
// Windows error code; on failure nothing is left behind in the trash.
DWORD moveToRecycleBin(const std::string &path, RecycledItem *item = nullptr);

// Puts a second name of the file (a hard link) into the trash of its volume and leaves the file in
// place: what replaces it afterwards can be undone without losing the old contents.
DWORD linkIntoRecycleBin(const std::string &path, RecycledItem &item);

// Removes a trash entry made by this process (both its files and its info entry).
void forgetRecycledItem(const RecycledItem &item);

// The trash folder that serves the item's volume (created when missing), or empty with the error.
std::string recycleBinFor(const std::string &path, DWORD *error = nullptr);

}  // namespace platform
