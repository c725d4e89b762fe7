#pragma once
// The parts of the sync folder's keeping that need no display: where a sync folder may go, moving
// and renaming it without ever replacing another folder or losing a file, setting an old folder
// aside, and the hidden account marker that names the account owning a folder.
#include <cstdint>
#include <functional>
#include <string>

namespace SyncFolderOps {

// Removes every trailing "/" (the root stays "/").
std::string stripTrailingSeparators(const std::string &path);
// The last component and the folder above it.
std::string lastComponent(const std::string &path);
std::string parentFolder(const std::string &path);

// True when the path names a directory that has no entries, or cannot be listed.
bool isEmptyDirectory(const std::string &path);

enum class Location {
    Acceptable,
    Empty,  // no path given
    NotAbsolute,
    SystemRoot,  // "/": the whole system
    HomeFolder,  // the user's home folder itself
    FatFileSystem,  // FAT volumes cannot hold what a sync folder needs
    VolumeRoot,  // the top of another mounted file system: acceptable after a question
};
// Judges a proposed sync folder; home is the user's home folder.
Location checkLocation(const std::string &path, const std::string &home);

enum class MoveResult { Moved = 0, Partial = 1, Failed = 2 };

// Copies one regular file (the default is the engine's copy, which writes a temporary file and
// renames it into place). Tests put a failing one here to plant a failure.
typedef std::function<bool(const std::string &from, const std::string &to)> FileCopier;

struct MoveReport
{
    MoveResult result = MoveResult::Failed;
    std::uint64_t filesMoved = 0;
    std::uint64_t filesLeft = 0;  // still at the old place (could not be copied or removed)
    int error = 0;  // errno of the first failure
};

// Moves a folder to a target that must not exist yet: in one step on the same file system (an
// existing target, even an empty folder, is never replaced); across file systems by copying
// everything and then removing at the old place only what has been copied. Failed: nothing
// moved, the source is as it was; Partial: the target exists and holds what could be copied, and
// everything else is still at the source.
MoveReport moveDirectory(const std::string &source, const std::string &target,
                         const FileCopier &copier = FileCopier());

// Gives a folder a name nobody uses yet, the first of namer(0), namer(1), ... that does not
// exist, without replacing anything; returns the new path, or empty when the rename failed.
std::string renameAside(const std::string &path,
                        const std::function<std::string(unsigned)> &namer);

// The account marker ".accountinfo.ini" in the folder: UTF-16LE text with the byte-order mark
// FF FE, section "account", key "username".
extern const char *const kMarkerFileName;
std::string readAccountMarker(const std::string &folder);
// Records the owner; a marker without the byte-order mark is first made again as an empty
// UTF-16 file. Other sections and keys of a well-formed marker are kept.
bool writeAccountMarker(const std::string &folder, const std::string &user);

// Reads and writes one key of a UTF-16LE ini file (the profile-string format).
std::string readIniValue(const std::string &file, const std::string &section,
                         const std::string &key);
bool writeIniValue(const std::string &file, const std::string &section, const std::string &key,
                   const std::string &value);

}  // namespace SyncFolderOps

namespace SyncFolderOps {

// The file manager's bookmark list (GTK's "bookmarks" file: one "<file URL> <label>" per line):
// drops the lines that carry the label and adds one for the URL, so the sidebar shows the sync
// folder once, at its current place. Writes through a temporary file and a rename.
bool updateBookmark(const std::string &bookmarksFile, const std::string &url,
                    const std::string &label);
// $XDG_CONFIG_HOME/gtk-3.0/bookmarks (or ~/.config/gtk-3.0/bookmarks); empty when unknown.
std::string bookmarksFilePath();

}  // namespace SyncFolderOps
