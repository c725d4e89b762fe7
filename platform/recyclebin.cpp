/*
 * Puts an item into a freedesktop.org trash folder in three steps. chooseTrash picks and prepares
 * a trash folder, claimName reserves a free name there by creating the info file, and recycle then
 * renames or links the item to the reserved place. The folder is looked for on the item's own
 * device because rename and link cannot cross file systems. The info file comes first, so a failed
 * last step has only that file to take back. The helpers return errno values, which recycle and
 * recycleBinFor turn into Windows codes. Nothing is remembered between calls; competing processes
 * are kept apart by exclusive file creation.
 */
#include "platform/recyclebin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace platform {

namespace {

// A relative XDG_DATA_HOME is ignored, since it would name a different trash after each change of
// the working directory.
std::string homeTrash()
{
    const char *dataHome = ::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome == '/')
        return std::string(dataHome) + "/Trash";
    const char *home = ::getenv("HOME");
    return std::string(home && *home ? home : "/") + "/.local/share/Trash";
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". "/" and "." are
// their own parents, which is what ends the recursion in makeDirectories and the loop in
// volumeTop.
std::string parentOf(const std::string &path)
{
    std::string::size_type pos = path.find_last_of('/');
    if (pos == std::string::npos)
        return ".";
    if (pos == 0)
        return "/";
    return path.substr(0, pos);
}

// mkdir -p with the given mode for the folders it makes.
int makeDirectories(const std::string &path, mode_t mode)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    std::string parent = parentOf(path);
    if (parent != path) {
        int err = makeDirectories(parent, mode);
        if (err)
            return err;
    }
    // EEXIST is no failure: another process may have made the folder since the stat above.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

// A real directory of this user (or, for the shared $top/.Trash, one with the sticky bit).
bool isUsableDirectory(const std::string &path, bool sharedSticky)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory is refused.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (sharedSticky)
        return (st.st_mode & S_ISVTX) != 0;
    return st.st_uid == ::getuid();
}

int ensureTrashLayout(const std::string &trash)
{
    int err = makeDirectories(trash, 0700);
    if (!err)
        err = makeDirectories(trash + "/files", 0700);
    if (!err)
        err = makeDirectories(trash + "/info", 0700);
    // makeDirectories accepts a directory that already exists, whoever owns it and even through a
    // link, so ownership is checked here.
    if (!err && !isUsableDirectory(trash, false))
        err = EACCES;
    return err;
}

// The top directory of the volume that holds path: the highest ancestor on the same device.
std::string volumeTop(const std::string &path, dev_t device)
{
    // Climbs until the parent lies on another device. With a volume mounted at /mnt/usb,
    // "/mnt/usb/docs" climbs to "/mnt/usb" and stops, because /mnt has a different st_dev.
    std::string top = path;
    for (;;) {
        std::string parent = parentOf(top);
        struct stat st;
        if (parent == top || ::stat(parent.c_str(), &st) != 0 || st.st_dev != device)
            return top;
        top = parent;
    }
}

// Percent-escaped for the Path key: everything but unreserved characters and "/".
std::string escapePath(const std::string &path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127. A space (0x20) becomes
    // "%20", and the UTF-8 bytes C3 A9 become "%C3%A9".
    for (unsigned char c : path) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string absolute(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof(cwd)))
        return path;
    return std::string(cwd) + "/" + path;
}

struct Target
{
    std::string trash;  // the trash folder
    std::string pathInfo;  // the Path value: absolute for the home trash, else relative to top
};

int chooseTrash(const std::string &path, Target &target)
{
    struct stat item;
    // A symbolic link is trashed as itself, so the device of the link counts and not that of its
    // target.
    if (::lstat(path.c_str(), &item) != 0)
        return errno;
    std::string home = homeTrash();
    // Only the parent is made at first, so that its device can be compared without leaving an
    // unused home trash behind. If it cannot be made, the volume's own trash is tried instead.
    int err = makeDirectories(parentOf(home), 0700);
    struct stat homeStat;
    if (!err && ::stat(parentOf(home).c_str(), &homeStat) == 0 && homeStat.st_dev == item.st_dev) {
        err = ensureTrashLayout(home);
        if (err)
            return err;
        target.trash = home;
        target.pathInfo = path;
        return 0;
    }
    std::string top = volumeTop(parentOf(path), item.st_dev);
    std::string uid = std::to_string(::getuid());
    // An empty base for "/" avoids "//.Trash" and lets the same substr cut the leading slash in
    // both cases. Base "/mnt/usb" has 8 characters, so "/mnt/usb/docs/a.txt" is cut at 9 and gives
    // "docs/a.txt".
    std::string base = top == "/" ? "" : top;
    std::string shared = base + "/.Trash";
    if (isUsableDirectory(shared, true)) {
        std::string trash = shared + "/" + uid;
        if (ensureTrashLayout(trash) == 0) {
            target.trash = trash;
            target.pathInfo = path.substr(base.size() + 1);
            return 0;
        }
    }
    std::string trash = base + "/.Trash-" + uid;
    err = ensureTrashLayout(trash);
    if (err)
        return err;
    target.trash = trash;
    target.pathInfo = path.substr(base.size() + 1);
    return 0;
}

std::string deletionDate()
{
    std::time_t now = std::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// Claims a free name by creating its .trashinfo exclusively; returns the name.
int claimName(const Target &target, const std::string &name, RecycledItem &item)
{
    std::string stem = name, ext;
    std::string::size_type dot = name.rfind('.');
    // A dot in first place starts a hidden name, not an extension. The second try for "a.txt" is
    // "a.2.txt", and for ".bashrc" it is ".bashrc.2".
    if (dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    std::string contents = "[Trash Info]\nPath=" + escapePath(target.pathInfo) +
                           "\nDeletionDate=" + deletionDate() + "\n";
    for (int n = 1; n < 10000; ++n) {
        std::string candidate = n == 1 ? name : stem + "." + std::to_string(n) + ext;
        std::string info = target.trash + "/info/" + candidate + ".trashinfo";
        // O_EXCL lets just one process create a given info file, and that process owns the name.
        int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return errno;
        }
        bool written = ::write(fd, contents.data(), contents.size()) == (ssize_t)contents.size();
        int closeResult = ::close(fd);
        if (!written || closeResult != 0) {
            int err = errno ? errno : EIO;
            ::unlink(info.c_str());
            return err;
        }
        std::string files = target.trash + "/files/" + candidate;
        struct stat st;
        // rename would silently replace a file already there, so the place must be free as well as
        // the info name.
        if (::lstat(files.c_str(), &st) == 0) {
            // A stray item without its info entry: leave it and take the next name.
            ::unlink(info.c_str());
            continue;
        }
        item.filesPath = files;
        item.infoPath = info;
        return 0;
    }
    return EEXIST;
}

DWORD recycle(const std::string &givenPath, RecycledItem &item, bool keepOriginal)
{
    std::string path = absolute(givenPath);
    // With a trailing slash left on, the name taken after the last slash would be empty. A lone
    // "/" is kept.
    while (path.size() > 1 && path[path.size() - 1] == '/')
        path.erase(path.size() - 1);
    Target target;
    int err = chooseTrash(path, target);
    if (!err)
        err = claimName(target, path.substr(path.find_last_of('/') + 1), item);
    if (err)
        return errnoToWin(err);
    // link refuses directories, so keepOriginal works for files only.
    int rc = keepOriginal ? ::link(path.c_str(), item.filesPath.c_str())
                          : ::rename(path.c_str(), item.filesPath.c_str());
    if (rc != 0) {
        // Saved first, because the unlink below may change errno.
        err = errno;
        ::unlink(item.infoPath.c_str());
        item = RecycledItem();
        return errnoToWin(err);
    }
    return 0;
}

}  // namespace

DWORD moveToRecycleBin(const std::string &path, RecycledItem *item)
{
    RecycledItem local;
    return recycle(path, item ? *item : local, false);
}

DWORD linkIntoRecycleBin(const std::string &path, RecycledItem &item)
{
    return recycle(path, item, true);
}

void forgetRecycledItem(const RecycledItem &item)
{
    // An item that was never filled, or was cleared after a failed move or link, has empty paths
    // and is passed over.
    if (!item.filesPath.empty())
        ::unlink(item.filesPath.c_str());
    if (!item.infoPath.empty())
        ::unlink(item.infoPath.c_str());
}

std::string recycleBinFor(const std::string &path, DWORD *error)
{
    // Uses the same choice as a real move, so the item must exist: chooseTrash begins by reading
    // its device.
    Target target;
    int err = chooseTrash(absolute(path), target);
    if (error)
        *error = err ? errnoToWin(err) : 0;
    return err ? std::string() : target.trash;
}

}  // namespace platform
