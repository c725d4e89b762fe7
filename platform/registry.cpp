/*
 * Keeps a Windows-style registry as a tree of folders: a key is a folder, its subkeys are child
 * folders, and its values share one file named .values. A call resolves its handle to a Location,
 * opens the folder through openKeyDir, which checks that it is still the same folder, and then
 * works relative to that descriptor. Writers hold an flock on the key's .lock file and replace
 * .values by rename, so readers need no lock and see either the old or the new contents. Within
 * the process the handles share one table of live handles under g_handlesMutex; the keys
 * themselves live in the file system, where other processes can use them too.
 */
#include "platform/registry.h"

#include "platform/registry_format.h"
#include "platform/registry_watch.h"
#include "platform/waitable.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace platform {

using regformat::Value;

// One open key, filled by newHandle, not changed afterwards, and freed by RegCloseKey. The device
// and inode record which folder was opened, so a key that is deleted and made again at the same
// path is not taken for the old one.
struct RegistryKey
{
    std::uint32_t magic;
    bool predefined;
    bool machine;
    std::string root;  // root folder, fixed when the handle was opened
    std::string rel;  // folder below the root, "" for the root itself
    dev_t dev;
    ino_t ino;
    REGSAM access;
    // Held open for the handle's life, so that the folder's inode cannot be reused by a new
    // key of the same name while the handle can still compare against it.
    int pin;
};

namespace {

constexpr std::uint32_t kMagic = 0x4b52454b;  // "KERK"

// The code tells these two objects by their address. Their root folder is worked out anew at each
// use, so root stays empty and there is no pin to close.
RegistryKey g_currentUser = {kMagic, true, false, "", "", 0, 0, KEY_ALL_ACCESS, -1};
RegistryKey g_localMachine = {kMagic, true, true, "", "", 0, 0, KEY_ALL_ACCESS, -1};

// Guards the table below and the life of the keys in it: a key may be read through its handle only
// while this is held and the handle is in the table.
std::mutex g_handlesMutex;
std::unordered_set<const RegistryKey *> &liveHandles()
{
    // Made on first use, so static initialisers elsewhere can already open keys, and never freed,
    // so handles can still be closed while static objects are destroyed at exit.
    static auto *handles = new std::unordered_set<const RegistryKey *>();
    return *handles;
}

// What an operation needs of a handle, copied so that a concurrent close cannot pull it away.
struct Location
{
    bool machine = false;
    bool isRoot = false;  // the predefined root itself
    bool checkId = false;  // compare the folder's identity (not for the predefined roots)
    std::string root;
    std::string rel;
    dev_t dev = 0;
    ino_t ino = 0;
    REGSAM access = 0;

    std::string path() const { return rel.empty() ? root : root + "/" + rel; }
};

// The environment is read on each call. A change moves the predefined root at once, while handles
// already open keep the root stored in them.
std::string userRootFolder()
{
    if (const char *e = std::getenv("KIVOSYNC_REGISTRY_USER"); e && *e)
        return e;
    if (const char *x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
        return std::string(x) + "/kivosync";
    const char *home = std::getenv("HOME");
    std::string h;
    if (home && *home) {
        h = home;
    } else if (struct passwd *pw = getpwuid(geteuid())) {
        h = pw->pw_dir;
    }
    return h + "/.config/kivosync";
}

std::string machineRootFolder()
{
    if (const char *e = std::getenv("KIVOSYNC_REGISTRY_MACHINE"); e && *e)
        return e;
    return "/etc/kivosync";
}

// The user's store is private to its owner. The machine store can be read by everyone but written
// only by its owner.
mode_t dirMode(bool machine)
{
    return machine ? 0755 : 0700;
}
mode_t fileMode(bool machine)
{
    return machine ? 0644 : 0600;
}

// mkdir -p; the folders it makes get the store's mode.
DWORD makeFolders(const std::string &path, bool machine)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
    size_t slash = path.find_last_of('/');
    // The recursion stops at a path whose only slash is the first character, or that has none.
    if (slash != std::string::npos && slash > 0) {
        DWORD e = makeFolders(path.substr(0, slash), machine);
        if (e != ERROR_SUCCESS)
            return e;
    }
    // EEXIST means another process made the folder after the stat, which serves just as well.
    if (mkdir(path.c_str(), dirMode(machine)) != 0) {
        if (errno != EEXIST)
            return errnoToWin(errno);
    } else if (machine) {
        chmod(path.c_str(), dirMode(true));  // readable by every user whatever the umask
    }
    return ERROR_SUCCESS;
}

// Resolves a handle. makeRoot makes a missing predefined root folder (the user root always is).
DWORD locate(HKEY h, Location &loc, bool makeRoot)
{
    if (h == &g_currentUser || h == &g_localMachine) {
        // Decided by identity, not by the object's fields: those may not be set up yet when a
        // static initialiser elsewhere reads the registry.
        loc.machine = h == &g_localMachine;
        loc.isRoot = true;
        loc.checkId = false;
        loc.root = loc.machine ? machineRootFolder() : userRootFolder();
        loc.rel.clear();
        loc.access = KEY_ALL_ACCESS;
        // A missing machine root is not an error at this point. Reading must not try to create it,
        // as an ordinary user usually cannot; openKeyDir then reports ERROR_FILE_NOT_FOUND for it.
        if (!loc.machine || makeRoot)
            return makeFolders(loc.root, loc.machine);
        return ERROR_SUCCESS;
    }
    // The table is searched by address before the handle is followed, so a closed handle is
    // refused without touching freed memory. The mutex stays held while the fields are copied,
    // because RegCloseKey must take it before it can delete the key.
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    if (!h || liveHandles().count(h) == 0)
        return ERROR_INVALID_HANDLE;
    loc.machine = h->machine;
    loc.isRoot = false;
    loc.checkId = true;
    loc.root = h->root;
    loc.rel = h->rel;
    loc.dev = h->dev;
    loc.ino = h->ino;
    loc.access = h->access;
    return ERROR_SUCCESS;
}

// Resolves a handle that must have been opened with one of the rights in need.
DWORD locateWith(HKEY h, REGSAM need, Location &loc, bool makeRoot = false)
{
    DWORD e = locate(h, loc, makeRoot);
    if (e != ERROR_SUCCESS)
        return e;
    // One shared bit is enough: a need of KEY_SET_VALUE | DELETE is met by a handle that has
    // either right.
    return (loc.access & need) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Owns one file descriptor and closes it when destroyed. It cannot be copied, since two owners
// would close the same number twice, and the second close could hit a file opened in between.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Hands the descriptor to the caller, who must now close it or give it to another Fd.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// An open key folder, optionally under the key's write lock.
struct KeyDir
{
    // The lock lasts as long as this object, because closing its descriptor frees the flock. A
    // writer must therefore keep its KeyDir until the last change is done.
    Fd dir;
    Fd lock;
};

// Opens the key's folder, compares its identity with the one in loc, and with lockIt waits for the
// write lock and checks again. On success kd.dir refers to the folder itself, so later calls
// relative to it are not led astray if the path is renamed.
DWORD openKeyDir(const Location &loc, bool lockIt, KeyDir &kd)
{
    std::string path = loc.path();
    kd.dir.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!kd.dir.ok()) {
        int err = errno;
        // A predefined root that is missing was never made, while the folder of any other handle
        // existed when it was opened, so it must have been deleted.
        if (err == ENOENT || err == ENOTDIR)
            return loc.isRoot ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
        return errnoToWin(err);
    }
    struct stat st;
    if (fstat(kd.dir.get(), &st) != 0)
        return errnoToWin(errno);
    // Another folder at the same path is a new key with the old name, which this handle does not
    // stand for.
    if (loc.checkId && (st.st_dev != loc.dev || st.st_ino != loc.ino))
        return ERROR_KEY_DELETED;
    if (!lockIt)
        return ERROR_SUCCESS;
    kd.lock.reset(::openat(kd.dir.get(), ".lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                           fileMode(loc.machine)));
    if (!kd.lock.ok())
        return errnoToWin(errno);
    // flock blocks until the other holder is done; a signal may interrupt it with EINTR, and then
    // the wait starts again.
    while (flock(kd.lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return errnoToWin(errno);
    }
    // The key may have been deleted while we waited for the lock: its folder then no longer
    // sits at its path.
    struct stat now;
    // stat goes by path and st came from the open descriptor. They differ when a deletion has
    // renamed the folder away, and writing into it then would be lost.
    if (stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
        return ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
}

// Resolves a handle that must hold one of the rights in need and opens its key's folder, for a
// key that is read or emptied: a predefined root that was never made is an empty key rather
// than an error, and then absent is set and no folder is open.
DWORD openKey(HKEY h, REGSAM need, bool lockIt, Location &loc, KeyDir &kd, bool &absent)
{
    absent = false;
    DWORD e = locateWith(h, need, loc);
    if (e != ERROR_SUCCESS)
        return e;
    e = openKeyDir(loc, lockIt, kd);
    // Only a root can end here, as openKeyDir reports other missing folders as ERROR_KEY_DELETED.
    absent = e == ERROR_FILE_NOT_FOUND && loc.isRoot;
    return absent ? ERROR_SUCCESS : e;
}

DWORD readAll(int fd, std::string &out)
{
    out.clear();
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errnoToWin(errno);
        }
        if (n == 0)
            return ERROR_SUCCESS;
        out.append(buf, n);
    }
}

// write may take only part of the data. If 4096 of 10000 bytes were taken, the next round starts
// at offset 4096 with 5904 to go.
DWORD writeAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errnoToWin(errno);
        }
        done += n;
    }
    return ERROR_SUCCESS;
}

// A key without a .values file simply has no values. No lock is needed to read, since writeValues
// never changes the file in place but puts a complete new one under the name.
DWORD readValues(const KeyDir &kd, std::vector<Value> &values)
{
    values.clear();
    Fd f(::openat(kd.dir.get(), ".values", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!f.ok())
        return errno == ENOENT ? ERROR_SUCCESS : errnoToWin(errno);
    std::string text;
    DWORD e = readAll(f.get(), text);
    if (e != ERROR_SUCCESS)
        return e;
    return regformat::parse(text, values) ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}

std::string randomSuffix()
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char raw[8];
    size_t got = 0;
    while (got < sizeof raw) {
        // getrandom may deliver fewer bytes than asked for, so got counts what has arrived and the
        // loop fetches the rest.
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Only uniqueness matters here, not secrecy.
            for (; got < sizeof raw; ++got)
                raw[got] = static_cast<unsigned char>(std::rand());
            break;
        }
        got += n;
    }
    std::string s;
    // sizeof counts the closing NUL, hence the minus one, which leaves 62 characters. A byte of
    // 255 gives 255 % 62 = 7, the letter "h".
    for (unsigned char c : raw)
        s += kChars[c % (sizeof kChars - 1)];
    return s;
}

// Removes temporary files that a writer left behind when it died. Called under the key's lock,
// when no other writer of this key can be between its write and its rename.
void removeStaleTemps(int dirFd)
{
    // closedir also closes the descriptor that fdopendir was given, so the listing gets a
    // duplicate and the caller's dirFd stays open.
    int dup = ::dup(dirFd);
    if (dup < 0)
        return;
    DIR *d = fdopendir(dup);
    if (!d) {
        ::close(dup);
        return;
    }
    // A duplicate shares its read position with the original, so an earlier listing through dirFd
    // would otherwise leave this one at the end.
    rewinddir(d);
    // The names are collected first and removed after the listing is closed, so that entries do
    // not vanish while readdir is still walking them.
    std::vector<std::string> stale;
    while (struct dirent *ent = readdir(d)) {
        if (std::strncmp(ent->d_name, ".values.tmp-", 12) == 0)
            stale.push_back(ent->d_name);
    }
    closedir(d);
    for (const std::string &name : stale)
        unlinkat(dirFd, name.c_str(), 0);
}

// Replaces all values of a key in one step: a temporary file is written and flushed, then renamed
// over .values. The caller must hold the key's lock, both because removeStaleTemps would delete
// another writer's temporary file and because the last rename wins.
DWORD writeValues(const KeyDir &kd, const std::vector<Value> &values, bool machine)
{
    removeStaleTemps(kd.dir.get());
    std::string text = regformat::serialize(values);
    std::string tmp;
    Fd f;
    // A name already taken gives EEXIST and another try with a new suffix, up to 16 times; any
    // other error ends the attempt at once.
    for (int attempt = 0; attempt < 16 && !f.ok(); ++attempt) {
        tmp = ".values.tmp-" + randomSuffix();
        f.reset(::openat(kd.dir.get(), tmp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, fileMode(machine)));
        if (!f.ok() && errno != EEXIST)
            return errnoToWin(errno);
    }
    if (!f.ok())
        return ERROR_ALREADY_EXISTS;
    // The umask may have narrowed the mode; machine keys must stay readable by every user.
    fchmod(f.get(), fileMode(machine));
    DWORD e = writeAll(f.get(), text);
    // The data must reach the disk before the rename, or a crash could leave the name .values on a
    // file whose contents were never stored.
    if (e == ERROR_SUCCESS && fsync(f.get()) != 0)
        e = errnoToWin(errno);
    f.reset();
    if (e == ERROR_SUCCESS && renameat(kd.dir.get(), tmp.c_str(), kd.dir.get(), ".values") != 0)
        e = errnoToWin(errno);
    if (e != ERROR_SUCCESS) {
        unlinkat(kd.dir.get(), tmp.c_str(), 0);
        return e;
    }
    // Makes the rename itself last through a crash. Its result is not reported, since the new
    // values are already visible to every reader.
    fsync(kd.dir.get());
    return ERROR_SUCCESS;
}

// One subkey in both its forms: folder is the encoded name used in file calls, and name is the
// decoded key name used for comparing, sorting and handing to callers.
struct Child
{
    std::string folder;
    std::u16string name;
};

DWORD listChildren(int dirFd, std::vector<Child> &children)
{
    children.clear();
    int dup = ::dup(dirFd);
    if (dup < 0)
        return errnoToWin(errno);
    DIR *d = fdopendir(dup);
    if (!d) {
        ::close(dup);
        return errnoToWin(errno);
    }
    rewinddir(d);
    errno = 0;
    while (struct dirent *ent = readdir(d)) {
        // Names with a leading dot belong to the store: .values, .lock, temporary files and
        // deleted folders still being removed, besides "." and "..".
        if (ent->d_name[0] == '.')
            continue;
        bool isDir = ent->d_type == DT_DIR;
        // Some file systems do not report a type with the entry, so it is looked up. A symbolic
        // link does not count as a key.
        if (ent->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir =
                fstatat(dirFd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!isDir)
            continue;
        Child c;
        c.folder = ent->d_name;
        // A folder whose name does not decode is left out of the list rather than failing it.
        if (regformat::decodeKeyName(c.folder, c.name))
            children.push_back(std::move(c));
    }
    closedir(d);
    // readdir returns no useful order. Sorting gives RegEnumKeyExW the same index for the same key
    // on each call, as long as the set of subkeys does not change.
    std::sort(children.begin(), children.end(),
              [](const Child &a, const Child &b) { return regformat::nameLess(a.name, b.name); });
    return ERROR_SUCCESS;
}

// The folder of the child key of that name (without regard to case), or an empty string.
DWORD findChild(int dirFd, const std::u16string &name, std::string &folder)
{
    // Not finding the child is still ERROR_SUCCESS, so callers must test folder for being empty.
    folder.clear();
    std::string exact;
    if (!regformat::encodeKeyName(name, exact))
        return ERROR_INVALID_PARAMETER;
    struct stat st;
    // The exact spelling is tried first because it costs a single lookup. Only a name in a
    // different case, or one that does not exist, needs the full listing below.
    if (fstatat(dirFd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        folder = exact;
        return ERROR_SUCCESS;
    }
    std::vector<Child> children;
    DWORD e = listChildren(dirFd, children);
    if (e != ERROR_SUCCESS)
        return e;
    for (const Child &c : children) {
        if (regformat::namesEqual(c.name, name)) {
            folder = c.folder;
            break;
        }
    }
    return ERROR_SUCCESS;
}

// A null pointer and an empty string mean the same thing; for values, that is the value with the
// empty name.
std::u16string toString(const WCHAR *s)
{
    return s ? std::u16string(s) : std::u16string();
}

// Splits "a\b\c" into its names. A leading "\" or an empty name inside the path is refused; a
// trailing "\" is allowed.
DWORD splitPath(const WCHAR *subKey, std::vector<std::u16string> &parts)
{
    // A null or empty path gives no names and succeeds, which stands for the base key itself.
    // "a\b\" loses its last separator and gives "a" and "b", while two separators in a row inside
    // the path leave an empty name and fail with ERROR_BAD_PATHNAME.
    parts.clear();
    std::u16string path = toString(subKey);
    if (path.empty())
        return ERROR_SUCCESS;
    if (path[0] == u'\\')
        return ERROR_BAD_PATHNAME;
    if (path.back() == u'\\')
        path.pop_back();
    size_t start = 0;
    while (true) {
        size_t end = path.find(u'\\', start);
        std::u16string part =
            path.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        if (part.empty())
            return ERROR_BAD_PATHNAME;
        if (part.size() > 255)
            return ERROR_INVALID_PARAMETER;
        parts.push_back(part);
        if (end == std::u16string::npos)
            break;
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

// Walks from base down the given names. With create, missing keys are made (each under its
// parent's lock); created tells whether the last one was new.
DWORD walk(const Location &base, const std::vector<std::u16string> &parts, bool create,
           Location &out, bool &created)
{
    created = false;
    // Starting from a copy carries the machine flag and the root folder along; the path and
    // identity are then moved down one key at a time.
    out = base;
    KeyDir kd;
    DWORD e = openKeyDir(out, false, kd);
    if (e != ERROR_SUCCESS)
        return (e == ERROR_FILE_NOT_FOUND && out.isRoot && !create) ? ERROR_FILE_NOT_FOUND : e;
    struct stat st;
    // At the start of each round kd.dir is open on the folder that out describes. This holds on
    // entry through openKeyDir and is restored at the end of the round.
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string folder;
        e = findChild(kd.dir.get(), parts[i], folder);
        if (e != ERROR_SUCCESS)
            return e;
        if (folder.empty()) {
            if (!create)
                return ERROR_FILE_NOT_FOUND;
            // Make it under the parent's lock, so that a concurrent RegDeleteKeyW of the parent
            // sees either no child or the finished one.
            KeyDir locked;
            // Opening again with the lock also checks the parent once more: if it was deleted
            // meanwhile, this fails and no child is made in a dead folder.
            e = openKeyDir(out, true, locked);
            if (e != ERROR_SUCCESS)
                return e;
            // Another creator may have made the key between the first search and the lock, perhaps
            // in a different case, so it is searched for again.
            e = findChild(locked.dir.get(), parts[i], folder);
            if (e != ERROR_SUCCESS)
                return e;
            if (folder.empty()) {
                // This cannot fail here, since findChild has just encoded the same name.
                regformat::encodeKeyName(parts[i], folder);
                if (mkdirat(locked.dir.get(), folder.c_str(), dirMode(out.machine)) != 0 &&
                    errno != EEXIST)
                    return errnoToWin(errno);
                // The machine's keys are for every user to read, whatever the umask took away.
                if (out.machine &&
                    fchmodat(locked.dir.get(), folder.c_str(), dirMode(true), 0) != 0)
                    return errnoToWin(errno);
                // Only the last name counts. For "a\b\c" with only "a" present, making "b"
                // compares 2 with 3 and gives false, and making "c" compares 3 with 3 and gives
                // true.
                created = i + 1 == parts.size();
            }
        } else {
            created = false;
        }
        Fd child(::openat(kd.dir.get(), folder.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!child.ok())
            return errno == ENOENT ? ERROR_FILE_NOT_FOUND : errnoToWin(errno);
        if (fstat(child.get(), &st) != 0)
            return errnoToWin(errno);
        // From here out describes the child, with the identity of the folder just opened, so later
        // uses notice if it is deleted or replaced.
        out.rel = out.rel.empty() ? folder : out.rel + "/" + folder;
        out.isRoot = false;
        out.checkId = true;
        out.dev = st.st_dev;
        out.ino = st.st_ino;
        // Closes the parent's descriptor and moves the child's into its place for the next round.
        kd.dir.reset(child.release());
    }
    // Reached with an empty path, when the result is the base key. A predefined root has no
    // identity in its Location yet, and newHandle needs one to compare with. Since isRoot is
    // cleared here, an empty rel is what still marks the root.
    if (out.isRoot || parts.empty()) {
        if (fstat(kd.dir.get(), &st) != 0)
            return errnoToWin(errno);
        out.dev = st.st_dev;
        out.ino = st.st_ino;
        out.checkId = true;
        out.isRoot = false;
    }
    return ERROR_SUCCESS;
}

// Walks from base down the path subKey names.
DWORD walkPath(const Location &base, const WCHAR *subKey, bool create, Location &out,
               bool *created = nullptr)
{
    std::vector<std::u16string> parts;
    DWORD e = splitPath(subKey, parts);
    if (e != ERROR_SUCCESS)
        return e;
    bool made;
    e = walk(base, parts, create, out, made);
    // When the path does not split, the function has already returned and created is untouched, so
    // it may be read only after success.
    if (created)
        *created = made;
    return e;
}

// These rights need write permission on the key's folder, so newHandle can refuse them when the
// key is opened instead of at the first change.
bool wantsWrite(REGSAM access)
{
    return (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE)) != 0;
}

DWORD newHandle(const Location &loc, REGSAM access, HKEY *result)
{
    if (wantsWrite(access) && ::access(loc.path().c_str(), W_OK) != 0)
        return ERROR_ACCESS_DENIED;
    // O_PATH gives a descriptor that only holds on to the folder, without needing permission to
    // read it.
    int pin = ::open(loc.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (pin < 0)
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : errnoToWin(errno);
    struct stat st;
    // The folder may have been deleted or replaced since walk looked at it, so the pinned folder
    // must be the very one found there.
    if (fstat(pin, &st) != 0 || st.st_dev != loc.dev || st.st_ino != loc.ino) {
        ::close(pin);
        return ERROR_FILE_NOT_FOUND;  // deleted while it was being opened
    }
    // The WOW64 flags choose a view of the registry and are no rights. There is a single store
    // here, so they are dropped.
    RegistryKey *k = new RegistryKey{
        kMagic,  false,   loc.machine, loc.root,
        loc.rel, loc.dev, loc.ino,     access & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY),
        pin};
    {
        std::lock_guard<std::mutex> lock(g_handlesMutex);
        // From this point on locate accepts the handle.
        liveHandles().insert(k);
    }
    *result = k;
    return ERROR_SUCCESS;
}

// The buffer needs room for name.size() + 1 characters; the callers check this first.
void copyName(const std::u16string &name, WCHAR *buf)
{
    std::copy(name.begin(), name.end(), buf);
    buf[name.size()] = 0;
}

// Windows file times count units of 100 nanoseconds from the year 1601, and 11644473600 is the
// number of seconds from then to 1970. A time of 1 second and 500 nanoseconds gives 11644473601 *
// 10000000 + 5.
std::uint64_t fileTime(const struct stat &st)
{
    const std::uint64_t kEpochDelta = 11644473600ull;
    return (static_cast<std::uint64_t>(st.st_mtim.tv_sec) + kEpochDelta) * 10000000ull +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
}

// Renames a child folder away and removes it with everything in it. The rename is the deletion
// as others see it; the removal afterwards only frees the space.
void removeTree(int dirFd, const std::string &name)
{
    // Removes the contents from the bottom up. Errors are not reported: what cannot be removed
    // stays inside a folder with a ".deleted-" name, which listChildren skips.
    Fd d(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (d.ok()) {
        int dup = ::dup(d.get());
        if (dup >= 0) {
            if (DIR *dir = fdopendir(dup)) {
                std::vector<std::pair<std::string, bool>> entries;
                while (struct dirent *ent = readdir(dir)) {
                    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0)
                        continue;
                    bool isDir = ent->d_type == DT_DIR;
                    if (ent->d_type == DT_UNKNOWN) {
                        struct stat st;
                        isDir = fstatat(d.get(), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISDIR(st.st_mode);
                    }
                    entries.emplace_back(ent->d_name, isDir);
                }
                closedir(dir);
                for (const auto &e : entries) {
                    // isDir is true only for real folders, so a symbolic link is removed itself
                    // and what it points to is left alone.
                    if (e.second)
                        removeTree(d.get(), e.first);
                    else
                        unlinkat(d.get(), e.first.c_str(), 0);
                }
            } else {
                ::close(dup);
            }
        }
    }
    // Succeeds only once the folder is empty.
    unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
}

// The rename hides the key with its whole subtree in one step, so others never see a half-deleted
// key. RENAME_NOREPLACE is needed because a plain rename would replace an empty folder of that
// name.
DWORD buryChild(int parentFd, const std::string &folder)
{
    std::string grave;
    for (int attempt = 0; attempt < 16; ++attempt) {
        grave = ".deleted-" + randomSuffix();
        if (renameat2(parentFd, folder.c_str(), parentFd, grave.c_str(), RENAME_NOREPLACE) == 0) {
            removeTree(parentFd, grave);
            return ERROR_SUCCESS;
        }
        if (errno != EEXIST)
            return errno == ENOENT ? ERROR_FILE_NOT_FOUND : errnoToWin(errno);
    }
    return ERROR_ALREADY_EXISTS;
}

// Deletes the key at loc (child "folder" of the key at parent). withSubkeys false refuses a key
// that has subkeys.
DWORD deleteKeyAt(const Location &parent, const Location &loc, bool withSubkeys)
{
    KeyDir parentDir;
    DWORD e = openKeyDir(parent, false, parentDir);
    if (e != ERROR_SUCCESS)
        return e;
    KeyDir kd;
    // The lock is taken on the key being deleted, not on its parent. walk creates subkeys under
    // this same lock, so none can appear between the listing below and the rename.
    e = openKeyDir(loc, true, kd);
    if (e != ERROR_SUCCESS)
        return e == ERROR_KEY_DELETED ? ERROR_FILE_NOT_FOUND : e;
    if (!withSubkeys) {
        std::vector<Child> children;
        e = listChildren(kd.dir.get(), children);
        if (e != ERROR_SUCCESS)
            return e;
        if (!children.empty())
            return ERROR_ACCESS_DENIED;
    }
    size_t slash = loc.rel.find_last_of('/');
    std::string folder = slash == std::string::npos ? loc.rel : loc.rel.substr(slash + 1);
    // The key's lock is still held here. Whoever waits for it finds afterwards that the folder has
    // left its path and gets ERROR_KEY_DELETED.
    return buryChild(parentDir.dir.get(), folder);
}

// For rel "a/b" the parent has rel "a"; for "a" it is empty and isRoot is set. The copied device
// and inode still belong to the child, so they must not be compared with the parent's folder.
Location parentOf(const Location &loc)
{
    Location p = loc;
    size_t slash = loc.rel.find_last_of('/');
    p.rel = slash == std::string::npos ? std::string() : loc.rel.substr(0, slash);
    p.checkId = false;  // only the child's identity matters to a deletion
    p.isRoot = p.rel.empty();
    return p;
}

}  // namespace

const HKEY HKEY_CURRENT_USER = &g_currentUser;
const HKEY HKEY_LOCAL_MACHINE = &g_localMachine;

// Gives the path without making the folder. Any handle other than the two predefined ones gives an
// empty string.
std::string RegRootFolder(HKEY root)
{
    if (root == &g_currentUser)
        return userRootFolder();
    if (root == &g_localMachine)
        return machineRootFolder();
    return std::string();
}

LSTATUS RegOpenKeyExW(HKEY hKey, const WCHAR *subKey, DWORD options, REGSAM access, HKEY *result)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Location base, loc;
    // The rights of hKey are not consulted. Those asked for in access are checked by newHandle
    // against the permissions of the folder found.
    DWORD e = locate(hKey, base, false);
    if (e != ERROR_SUCCESS)
        return e;
    if ((e = walkPath(base, subKey, false, loc)) != ERROR_SUCCESS)
        return e;
    return newHandle(loc, access, result);
}

LSTATUS RegCreateKeyExW(HKEY hKey, const WCHAR *subKey, DWORD reserved, WCHAR *keyClass,
                        DWORD options, REGSAM access, const void *security, HKEY *result,
                        DWORD *disposition)
{
    if (!result || reserved != 0 || options != REG_OPTION_NON_VOLATILE)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Location base, loc;
    // Creating is one of the calls that may make a missing machine root.
    DWORD e = locate(hKey, base, true);
    if (e != ERROR_SUCCESS)
        return e;
    // The right is asked for even when the subkey turns out to exist. An empty path creates
    // nothing and only opens the base key again, so it is let through.
    if (!base.isRoot && !(base.access & KEY_CREATE_SUB_KEY) && subKey && *subKey)
        return ERROR_ACCESS_DENIED;
    bool created;
    if ((e = walkPath(base, subKey, true, loc, &created)) != ERROR_SUCCESS)
        return e;
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return newHandle(loc, access, result);
}

LSTATUS RegCloseKey(HKEY hKey)
{
    if (hKey == &g_currentUser || hKey == &g_localMachine)
        return ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(g_handlesMutex);
        // Taking the handle out of the table decides who closes it: of two calls at the same time
        // one gets past, and the other gets ERROR_INVALID_HANDLE.
        if (!hKey || liveHandles().erase(hKey) == 0)
            return ERROR_INVALID_HANDLE;
    }
    // This comes before the delete, while the address still belongs to this key; afterwards a new
    // handle could be given the same address.
    regwatch::handleClosed(hKey);
    ::close(hKey->pin);
    delete hKey;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, WCHAR *keyClass, DWORD *cchClass, DWORD *reserved,
                         DWORD *subKeys, DWORD *cchMaxSubKeyLen, DWORD *cchMaxClassLen,
                         DWORD *values, DWORD *cchMaxValueNameLen, DWORD *cbMaxValueLen,
                         DWORD *cbSecurityDescriptor, std::uint64_t *lastWriteTime)
{
    std::vector<Child> children;
    std::vector<Value> vals;
    struct stat st = {};
    Location loc;
    KeyDir kd;
    bool absent;
    DWORD e = openKey(hKey, KEY_QUERY_VALUE, false, loc, kd, absent);
    if (e != ERROR_SUCCESS)
        return e;
    // A machine root that was never made skips all this, so the lists stay empty, st stays zero,
    // and the call reports an empty key.
    if (!absent) {
        if ((e = listChildren(kd.dir.get(), children)) != ERROR_SUCCESS)
            return e;
        if ((e = readValues(kd, vals)) != ERROR_SUCCESS)
            return e;
        // The time of the last change of the values is preferred; a key without a .values file
        // gives the time of its folder.
        if (fstatat(kd.dir.get(), ".values", &st, AT_SYMLINK_NOFOLLOW) != 0)
            fstat(kd.dir.get(), &st);
    }
    // Key classes are not stored, so an empty one is reported.
    if (keyClass && cchClass && *cchClass > 0)
        keyClass[0] = 0;
    if (cchClass)
        *cchClass = 0;
    if (cchMaxClassLen)
        *cchMaxClassLen = 0;
    if (cbSecurityDescriptor)
        *cbSecurityDescriptor = 0;
    if (subKeys)
        *subKeys = static_cast<DWORD>(children.size());
    if (cchMaxSubKeyLen) {
        // The name lengths count UTF-16 units without the closing NUL, so a caller's buffer needs
        // one more.
        size_t m = 0;
        for (const Child &c : children)
            m = std::max(m, c.name.size());
        *cchMaxSubKeyLen = static_cast<DWORD>(m);
    }
    if (values)
        *values = static_cast<DWORD>(vals.size());
    size_t maxName = 0, maxData = 0;
    for (const Value &v : vals) {
        maxName = std::max(maxName, v.name.size());
        maxData = std::max(maxData, v.data.size());
    }
    if (cchMaxValueNameLen)
        *cchMaxValueNameLen = static_cast<DWORD>(maxName);
    if (cbMaxValueLen)
        *cbMaxValueLen = static_cast<DWORD>(maxData);
    // A zero time means that nothing was read. Converting it would yield the date 1970 instead of
    // "unknown".
    if (lastWriteTime)
        *lastWriteTime = st.st_mtim.tv_sec || st.st_mtim.tv_nsec ? fileTime(st) : 0;
    return ERROR_SUCCESS;
}

namespace {

// Copies data into the caller's buffer with the Windows rules.
DWORD deliverData(const Value &v, DWORD *type, BYTE *data, DWORD *cbData)
{
    if (type)
        *type = v.type;
    DWORD size = static_cast<DWORD>(v.data.size());
    // Without a buffer this is a question for the size and succeeds.
    if (!data) {
        if (cbData)
            *cbData = size;
        return ERROR_SUCCESS;
    }
    // The callers have refused a buffer without cbData, so it is not null here. For a 10-byte
    // value and a room of 4, cbData becomes 10, nothing is copied, and the result is
    // ERROR_MORE_DATA, so the caller can try again with enough space.
    DWORD room = *cbData;
    *cbData = size;
    if (room < size)
        return ERROR_MORE_DATA;
    std::memcpy(data, v.data.data(), size);
    return ERROR_SUCCESS;
}

// The values of a key whose handle may read them.
DWORD readKeyValues(HKEY hKey, std::vector<Value> &vals)
{
    Location loc;
    KeyDir kd;
    bool absent;
    DWORD e = openKey(hKey, KEY_QUERY_VALUE, false, loc, kd, absent);
    if (e != ERROR_SUCCESS)
        return e;
    // With an empty list RegQueryValueExW answers ERROR_FILE_NOT_FOUND and RegEnumValueW
    // ERROR_NO_MORE_ITEMS, as for a key without values.
    if (absent) {
        vals.clear();
        return ERROR_SUCCESS;
    }
    return readValues(kd, vals);
}

// Reads the values, lets change edit them and writes them back, all under one lock, so that no
// other writer's change is lost in between. change returns an error to give up, and must set
// changed for anything to be written.
template <class F>
DWORD changeValues(const Location &loc, F change)
{
    KeyDir kd;
    DWORD e = openKeyDir(loc, true, kd);
    if (e != ERROR_SUCCESS)
        return e;
    std::vector<Value> vals;
    if ((e = readValues(kd, vals)) != ERROR_SUCCESS)
        return e;
    bool changed = false;
    if ((e = change(vals, changed)) != ERROR_SUCCESS || !changed)
        return e;
    return writeValues(kd, vals, loc.machine);
}

}  // namespace

LSTATUS RegEnumValueW(HKEY hKey, DWORD index, WCHAR *valueName, DWORD *cchValueName,
                      DWORD *reserved, DWORD *type, BYTE *data, DWORD *cbData)
{
    if (!valueName || !cchValueName || (data && !cbData))
        return ERROR_INVALID_PARAMETER;
    std::vector<Value> vals;
    // The whole list is read again on each call, so an index counts in the list as it is now.
    // Deleting value 0 in a loop that then asks for index 1 passes over one value.
    DWORD e = readKeyValues(hKey, vals);
    if (e != ERROR_SUCCESS)
        return e;
    if (index >= vals.size())
        return ERROR_NO_MORE_ITEMS;
    const Value &v = vals[index];
    // Strictly less leaves room for the closing NUL: a name of 5 characters needs a count of at
    // least 6.
    bool nameFits = v.name.size() < *cchValueName;
    if (nameFits) {
        copyName(v.name, valueName);
        *cchValueName = static_cast<DWORD>(v.name.size());
    }
    // The type, size and data are delivered even when the name does not fit, but the call as a
    // whole then reports ERROR_MORE_DATA.
    e = deliverData(v, type, data, cbData);
    return nameFits ? e : ERROR_MORE_DATA;
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD index, WCHAR *name, DWORD *cchName, DWORD *reserved,
                      WCHAR *keyClass, DWORD *cchClass, std::uint64_t *lastWriteTime)
{
    if (!name || !cchName)
        return ERROR_INVALID_PARAMETER;
    Location loc;
    KeyDir kd;
    bool absent;
    DWORD e = openKey(hKey, KEY_ENUMERATE_SUB_KEYS, false, loc, kd, absent);
    if (e != ERROR_SUCCESS)
        return e;
    if (absent)
        return ERROR_NO_MORE_ITEMS;
    std::vector<Child> children;
    if ((e = listChildren(kd.dir.get(), children)) != ERROR_SUCCESS)
        return e;
    if (index >= children.size())
        return ERROR_NO_MORE_ITEMS;
    const Child &c = children[index];
    // A name that just equals the count has no room for its closing NUL. The count is left as the
    // caller gave it.
    if (c.name.size() >= *cchName)
        return ERROR_MORE_DATA;
    copyName(c.name, name);
    *cchName = static_cast<DWORD>(c.name.size());
    if (keyClass && cchClass && *cchClass > 0)
        keyClass[0] = 0;
    if (cchClass)
        *cchClass = 0;
    if (lastWriteTime) {
        struct stat st;
        // The child's time follows the same preference as in RegQueryInfoKeyW: its .values file
        // first, then its folder.
        std::string values = c.folder + "/.values";
        if (fstatat(kd.dir.get(), values.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
            fstatat(kd.dir.get(), c.folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            *lastWriteTime = fileTime(st);
        else
            *lastWriteTime = 0;
    }
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY hKey, const WCHAR *valueName, DWORD *reserved, DWORD *type,
                         BYTE *data, DWORD *cbData)
{
    if (data && !cbData)
        return ERROR_INVALID_PARAMETER;
    std::vector<Value> vals;
    DWORD e = readKeyValues(hKey, vals);
    if (e != ERROR_SUCCESS)
        return e;
    int i = regformat::findValue(vals, toString(valueName));
    if (i < 0)
        return ERROR_FILE_NOT_FOUND;
    return deliverData(vals[i], type, data, cbData);
}

LSTATUS RegSetValueExW(HKEY hKey, const WCHAR *valueName, DWORD reserved, DWORD type,
                       const BYTE *data, DWORD cbData)
{
    if (reserved != 0)
        return ERROR_INVALID_PARAMETER;
    // Null data is accepted only with a size of 0 and stores an empty value.
    if (!data && cbData != 0)
        return ERROR_NOACCESS;
    Location loc;
    // The first value set in the machine root makes its folder when it is missing.
    DWORD e = locateWith(hKey, KEY_SET_VALUE, loc, true);
    if (e != ERROR_SUCCESS)
        return e;
    std::u16string name = toString(valueName);
    if (name.size() > 16383)
        return ERROR_INVALID_PARAMETER;
    // The bytes are copied by length, so NULs inside the data are kept. Copying happens before the
    // lock is taken.
    std::string bytes(reinterpret_cast<const char *>(data), data ? cbData : 0);
    return changeValues(loc, [&](std::vector<Value> &vals, bool &changed) -> DWORD {
        int i = regformat::findValue(vals, name);
        if (i >= 0) {
            // An existing value keeps its place and the case of its name.
            vals[i].type = type;
            vals[i].data = bytes;
        } else {
            vals.push_back(Value{name, type, bytes});
        }
        changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteValueW(HKEY hKey, const WCHAR *valueName)
{
    Location loc;
    DWORD e = locateWith(hKey, KEY_SET_VALUE, loc);
    if (e != ERROR_SUCCESS)
        return e;
    std::u16string name = toString(valueName);
    KeyDir probe;
    if (loc.isRoot && openKeyDir(loc, false, probe) == ERROR_FILE_NOT_FOUND)
        return ERROR_FILE_NOT_FOUND;
    return changeValues(loc, [&](std::vector<Value> &vals, bool &changed) -> DWORD {
        int i = regformat::findValue(vals, name);
        // Returning an error makes changeValues leave the file as it is.
        if (i < 0)
            return ERROR_FILE_NOT_FOUND;
        vals.erase(vals.begin() + i);
        changed = true;
        return ERROR_SUCCESS;
    });
}

namespace {

DWORD deleteKey(HKEY hKey, const WCHAR *subKey, bool withSubkeys)
{
    Location base, loc;
    DWORD e = locate(hKey, base, false);
    if (e != ERROR_SUCCESS)
        return e;
    // An empty path always splits cleanly into no names, so this may come before the split.
    if (base.isRoot && (!subKey || !*subKey))
        return ERROR_ACCESS_DENIED;
    // With an empty path and an ordinary handle, the key of hKey itself is deleted. The handle
    // stays open, and later calls that open its folder get ERROR_KEY_DELETED.
    if ((e = walkPath(base, subKey, false, loc)) != ERROR_SUCCESS)
        return e;
    // A handle opened on a root with an empty path is not a predefined one and passes the check
    // above, but its empty rel gives it away here.
    if (loc.rel.empty())
        return ERROR_ACCESS_DENIED;
    // No right of hKey is asked for; write permission on the key's folder decides.
    if (::access(loc.path().c_str(), W_OK) != 0)
        return ERROR_ACCESS_DENIED;
    return deleteKeyAt(parentOf(loc), loc, withSubkeys);
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY hKey, const WCHAR *subKey)
{
    // Null is refused, but an empty string is allowed and means the key of hKey itself.
    if (!subKey)
        return ERROR_INVALID_PARAMETER;
    return deleteKey(hKey, subKey, false);
}

LSTATUS RegDeleteTreeW(HKEY hKey, const WCHAR *subKey)
{
    if (subKey && *subKey)
        return deleteKey(hKey, subKey, true);
    // Empty the key itself: its values, then each subkey with its subtree.
    Location loc;
    KeyDir kd;
    bool absent;
    // The predefined roots hold every right, so they always pass this check.
    DWORD e = openKey(hKey, KEY_SET_VALUE | DELETE, true, loc, kd, absent);
    if (e != ERROR_SUCCESS)
        return e;
    if (absent)
        return ERROR_SUCCESS;
    std::vector<Value> vals;
    e = readValues(kd, vals);
    // Unreadable values are replaced by an empty set too, so a damaged key can still be emptied.
    if (e == ERROR_REGISTRY_CORRUPT || (e == ERROR_SUCCESS && !vals.empty()))
        e = writeValues(kd, {}, loc.machine);
    if (e != ERROR_SUCCESS)
        return e;
    std::vector<Child> children;
    if ((e = listChildren(kd.dir.get(), children)) != ERROR_SUCCESS)
        return e;
    for (const Child &c : children) {
        DWORD r = buryChild(kd.dir.get(), c.folder);
        // A child may be deleted by someone else after the listing, since that needs only the
        // child's lock, and then there is nothing left to do for it. Any other error stops here,
        // with the earlier children already gone.
        if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
            return r;
    }
    return ERROR_SUCCESS;
}

DWORD SHDeleteKeyW(HKEY hKey, const WCHAR *subKey)
{
    // Unlike RegDeleteKeyW, an empty path is refused, so this call cannot delete the key of hKey
    // itself.
    if (!subKey || !*subKey)
        return ERROR_INVALID_PARAMETER;
    return deleteKey(hKey, subKey, true);
}

LSTATUS RegArmChangeNotification(HKEY hKey, bool watchSubtree, DWORD notifyFilter,
                                 std::function<void()> notify)
{
    Location loc;
    DWORD e = locateWith(hKey, KEY_NOTIFY, loc);
    if (e != ERROR_SUCCESS)
        return e;
    // At least one filter bit must be set, and only the lowest four are known.
    if (notifyFilter == 0 || (notifyFilter & ~0xFu) != 0 || !notify)
        return ERROR_INVALID_PARAMETER;
    // The Location of a predefined root carries no identity, so it is read from the folder. A
    // machine root that was never made fails here with ERROR_FILE_NOT_FOUND, as there is no folder
    // to watch.
    if (loc.isRoot) {
        KeyDir kd;
        if ((e = openKeyDir(loc, false, kd)) != ERROR_SUCCESS)
            return e;
        struct stat st;
        if (fstat(kd.dir.get(), &st) != 0)
            return errnoToWin(errno);
        loc.dev = st.st_dev;
        loc.ino = st.st_ino;
    }
    return regwatch::arm(hKey, loc.root, loc.path(), loc.dev, loc.ino, watchSubtree, notifyFilter,
                         std::move(notify));
}

LSTATUS RegWaitForChange(HKEY hKey, bool watchSubtree, DWORD notifyFilter)
{
    struct State
    {
        std::mutex m;
        std::condition_variable cv;
        bool fired = false;
    };
    // The callback holds its own reference, so the mutex and condition variable outlive this
    // function if the waiter wakes and returns while the callback is still finishing.
    auto state = std::make_shared<State>();
    DWORD e = RegArmChangeNotification(hKey, watchSubtree, notifyFilter, [state] {
        std::lock_guard<std::mutex> lock(state->m);
        state->fired = true;
        state->cv.notify_all();
    });
    if (e != ERROR_SUCCESS)
        return e;
    std::unique_lock<std::mutex> lock(state->m);
    // The flag is tested before sleeping, so a change that arrives between arming and waiting is
    // not missed. There is no time limit.
    state->cv.wait(lock, [&] { return state->fired; });
    return ERROR_SUCCESS;
}

LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL watchSubtree, DWORD notifyFilter, HANDLE event,
                                BOOL asynchronous)
{
    // The synchronous form blocks the caller and does not look at event.
    if (!asynchronous)
        return RegWaitForChange(hKey, watchSubtree != 0, notifyFilter);
    // A bad event is refused now, because the result of SetEvent is not looked at when the change
    // comes.
    if (!event || event == INVALID_HANDLE_VALUE || waitableFd(event) < 0)
        return ERROR_INVALID_HANDLE;
    // The handle value is all the notification keeps: if the caller closes the event first,
    // SetEvent fails harmlessly on the stale value.
    return RegArmChangeNotification(hKey, watchSubtree != 0, notifyFilter,
                                    [event] { SetEvent(event); });
}

}  // namespace platform
