/*
 * Carries out Win32-style file, console-size and temporary-file calls with POSIX system calls.
 * Paths arrive as UTF-16 and are converted to UTF-8 before the system sees them, while failures
 * come back as a Win32 last-error code next to a zero or invalid result. Opening goes from path to
 * descriptor to fstat status to handleOfOpened, which picks the kind of handle; later calls go
 * back from handle to descriptor through handleFd. The two temporary-file functions share
 * createTempFile, which reserves a fresh name by creating the file exclusively.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dirwatch.h"
#include "platform/io_object.h"
#include "platform/unicode.h"

namespace platform {

namespace detail {

// A null text counts as an empty string and succeeds, so callers that must reject null test the
// pointer before calling. The input has to be zero-terminated because its length is counted here
// in UTF-16 units.
bool utf16ToUtf8(const char16_t *text, std::string &out)
{
    out.clear();
    if (!text)
        return true;
    std::size_t length = 0;
    while (text[length])
        ++length;
    return platform::utf16ToUtf8(text, length, out);
}

bool utf8ToUtf16(const std::string &text, std::u16string &out)
{
    return platform::utf8ToUtf16(text.data(), text.size(), out);
}

// Makes path a directory that only the effective user can enter, or accepts an existing one that
// meets that rule. It returns the error code and leaves the last error to the caller.
DWORD ensurePrivateDirectory(const std::string &path)
{
    if (::mkdir(path.c_str(), 0700) == 0)
        return ERROR_SUCCESS;
    // An existing entry is not yet a failure, since an earlier run may have made the directory;
    // the checks below decide whether it can be used.
    if (errno != EEXIST)
        return errnoToWin(errno);
    struct stat st;
    // lstat does not follow a symbolic link, so a link at this path fails the S_ISDIR test even
    // when it points to a directory.
    if (::lstat(path.c_str(), &st) < 0)
        return errnoToWin(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return ERROR_ACCESS_DENIED;
    // The mask 077 picks the group and other bits: mode 0755 leaves 055 and is tightened to 0700,
    // while mode 0700 leaves 0 and needs no chmod.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) < 0)
        return errnoToWin(errno);
    return ERROR_SUCCESS;
}

namespace {

// A file opened with FILE_FLAG_DELETE_ON_CLOSE: the path goes with the handle, as long as it
// still names the file that was opened (it may have been renamed or replaced since).
class DeleteOnCloseFile : public IoObject
{
public:
    DeleteOnCloseFile(int fd, FdKind kind, const std::string &path, const struct stat &st)
        : IoObject(fd, kind, st), m_path(path), m_dev(st.st_dev), m_ino(st.st_ino)
    {}
    // The base class finishes its own closing first, then the path is looked up again. It is
    // unlinked only if device and inode both match those recorded at opening; a missing path or a
    // different file there is left alone.
    void onClose() override
    {
        IoObject::onClose();
        struct stat st;
        if (::lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino)
            ::unlink(m_path.c_str());
    }

private:
    std::string m_path;
    // Device and inode number together identify a file on the system; an inode number alone can
    // repeat on another file system.
    dev_t m_dev;
    ino_t m_ino;
};

// Tells a missing directory from a missing file after ENOENT. For "a/b.txt" it checks "a", for
// "/b.txt" it checks "/", and a name without a slash lies in the current directory, which is taken
// to exist. stat follows links, so a link to a directory counts as a parent.
bool parentExists(const std::string &path)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return true;
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns 0 so that a caller can set the error and leave in one return statement; the value serves
// both BOOL results and the unsigned result of GetTempFileNameW.
BOOL fail(DWORD error)
{
    SetLastError(error);
    return 0;
}

BOOL succeed()
{
    SetLastError(ERROR_SUCCESS);
    return 1;
}

// The descriptor of a handle and the status of what it opens; -1 with the last error set when
// either cannot be had.
int statHandle(HANDLE file, struct stat &st)
{
    int fd = handleFd(file);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &st) < 0) {
        fail(errnoToWin(errno));
        return -1;
    }
    return fd;
}

// The handle of a descriptor just opened close-on-exec by path (st its status): a File handle for
// regular files and block devices, else a non-blocking Pipe handle; with
// FILE_FLAG_DELETE_ON_CLOSE the path goes when the handle is closed. Takes fd in every case.
HANDLE handleOfOpened(int fd, const std::string &path, const struct stat &st,
                      DWORD flagsAndAttributes)
{
    const FdKind kind = (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) ? FdKind::File : FdKind::Pipe;
    // Stays empty unless deletion on close is asked for. The lambda captures the parameters and
    // kind by reference, so it must not be called after this function returns.
    std::function<std::shared_ptr<IoObject>()> makeObject;
    if (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE)
        makeObject = [&] { return std::make_shared<DeleteOnCloseFile>(fd, kind, path, st); };
    HANDLE h = adoptFdWithStatus(fd, kind, st, true, makeObject);
    if (h != INVALID_HANDLE_VALUE)
        SetLastError(ERROR_SUCCESS);
    return h;
}

// Creates a new file (O_CREAT | O_EXCL, mode 0600, close-on-exec, opened with openFlags) named
// pathName, "/", up to three characters of prefixString, eight hexadecimal digits and ".tmp".
// Returns its descriptor and sets name and wide, or -1 with the last error set.
int createTempFile(const char16_t *pathName, const char16_t *prefixString, int openFlags,
                   std::string &name, std::u16string &wide)
{
    std::string dir, prefix;
    std::u16string shortPrefix;
    if (prefixString) {
        // Counts UTF-16 units, not characters: with "a" taken, a surrogate pair still fits and
        // gives 3 units, but after "ab" it would give 4, so the prefix ends at "ab".
        for (const char16_t *p = prefixString; *p && shortPrefix.size() < 3; ++p) {
            // A surrogate pair is taken whole or not at all.
            if (*p >= 0xD800 && *p <= 0xDBFF) {
                if (shortPrefix.size() + 2 > 3)
                    break;
                shortPrefix += *p++;
                if (!*p)
                    break;
            }
            shortPrefix += *p;
        }
    }
    if (!utf16ToUtf8(pathName, dir) || !utf16ToUtf8(shortPrefix.c_str(), prefix)) {
        fail(ERROR_NO_UNICODE_TRANSLATION);
        return -1;
    }
    // An empty directory means the current one. The slash is added only when absent, so "/tmp" and
    // "/tmp/" lead to the same name.
    if (dir.empty())
        dir = ".";
    if (dir.back() != '/')
        dir += '/';
    // O_EXCL makes the open fail when the name is taken, and each retry draws a new random number.
    // After 100 tries without success the call gives up with ERROR_FILE_EXISTS.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint32_t number;
        if (::getrandom(&number, sizeof number, 0) != (ssize_t)sizeof number) {
            fail(errnoToWin(errno));
            return -1;
        }
        // Eight digits and the terminator. The number is padded with zeros, so 0x1A2B becomes
        // "00001A2B" and the name length does not depend on the value.
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", number);
        name = dir + prefix + hex + ".tmp";
        if (!utf8ToUtf16(name, wide)) {
            fail(ERROR_NO_UNICODE_TRANSLATION);
            return -1;
        }
        // Checked before the file is created, so a name that is too long leaves nothing behind.
        // Callers copy the name and its terminator into a buffer whose size they are not told,
        // which therefore must hold MAX_PATH units.
        if (wide.size() + 1 > MAX_PATH) {
            fail(ERROR_FILENAME_EXCED_RANGE);
            return -1;
        }
        int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_CLOEXEC | openFlags, 0600);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR)
                continue;
            int err = errno;
            fail(err == ENOENT ? ERROR_PATH_NOT_FOUND : errnoToWin(err));
            return -1;
        }
        return fd;
    }
    fail(ERROR_FILE_EXISTS);
    return -1;
}

}  // namespace
}  // namespace detail

HANDLE CreateFileW(const char16_t *fileName, DWORD desiredAccess, DWORD shareMode,
                   void *securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE templateFile)
{
    (void)shareMode;
    (void)securityAttributes;
    (void)templateFile;
    std::string path;
    if (!fileName || !detail::utf16ToUtf8(fileName, path)) {
        SetLastError(fileName ? ERROR_NO_UNICODE_TRANSLATION : ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    bool read = desiredAccess & GENERIC_READ;
    bool write = desiredAccess & GENERIC_WRITE;
    // Append mode applies only without GENERIC_WRITE. With both rights the file is opened for
    // ordinary writing at the file position, without O_APPEND.
    bool append = !write && (desiredAccess & FILE_APPEND_DATA);
    int flags = O_CLOEXEC;
    if (read && (write || append))
        flags |= O_RDWR;
    else if (write || append)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    if (append)
        flags |= O_APPEND;
    switch (creationDisposition) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        // Truncating needs GENERIC_WRITE; append access alone is refused here, before the file is
        // touched.
        if (!write) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        flags |= O_TRUNC;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Saved at once because parentExists calls stat, which can overwrite errno. For ENOENT on
        // "/a/b/c", a missing "/a/b" gives ERROR_PATH_NOT_FOUND, and otherwise the general mapping
        // applies.
        int err = errno;
        if (err == EEXIST)
            SetLastError(ERROR_FILE_EXISTS);
        else if (err == ENOENT && !detail::parentExists(path))
            SetLastError(ERROR_PATH_NOT_FOUND);
        else if (err == EISDIR)
            SetLastError(ERROR_ACCESS_DENIED);
        else
            setLastErrorFromErrno(err);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (::fstat(fd, &st) < 0) {
        int err = errno;
        ::close(fd);
        setLastErrorFromErrno(err);
        return INVALID_HANDLE_VALUE;
    }
    // A directory gets this far only when opened for reading, since opening one for writing fails
    // with EISDIR above. The descriptor served just to find the type; the watch handle is opened
    // from the path.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        if (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)
            return detail::openDirectoryWatchHandle(path);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return detail::handleOfOpened(fd, path, st, flagsAndAttributes);
}

BOOL SetFilePointerEx(HANDLE file, std::int64_t distance, std::int64_t *newPosition,
                      DWORD moveMethod)
{
    int fd = handleFd(file);
    if (fd < 0)
        return 0;
    // An unknown move method becomes -1 and is refused before lseek, so the position stays
    // unchanged.
    int whence = moveMethod == FILE_BEGIN     ? SEEK_SET
                 : moveMethod == FILE_CURRENT ? SEEK_CUR
                 : moveMethod == FILE_END     ? SEEK_END
                                              : -1;
    if (whence < 0)
        return detail::fail(ERROR_INVALID_PARAMETER);
    off_t result = ::lseek(fd, (off_t)distance, whence);
    if (result < 0)
        return detail::fail(errnoToWin(errno));
    if (newPosition)
        *newPosition = result;
    return detail::succeed();
}

BOOL GetFileSizeEx(HANDLE file, std::int64_t *size)
{
    struct stat st;
    if (detail::statHandle(file, st) < 0)
        return 0;
    // Only regular files report a size; for pipes and devices st_size is not a usable length. The
    // caller's size is written on success only, and must not be null.
    if (!S_ISREG(st.st_mode))
        return detail::fail(ERROR_INVALID_FUNCTION);
    *size = st.st_size;
    return detail::succeed();
}

// Cuts or extends the file to the current position: a 100-byte file positioned at 40 shrinks to 40
// bytes, and one positioned at 150 grows with zero bytes. A descriptor that cannot seek fails at
// lseek.
BOOL SetEndOfFile(HANDLE file)
{
    int fd = handleFd(file);
    if (fd < 0)
        return 0;
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0 || ::ftruncate(fd, at) < 0)
        return detail::fail(errnoToWin(errno));
    return detail::succeed();
}

BOOL FlushFileBuffers(HANDLE file)
{
    struct stat st;
    int fd = detail::statHandle(file, st);
    if (fd < 0)
        return 0;
    // Pipes and terminals have nothing for fsync to write to storage and would make it fail, so
    // they report success without the call.
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        int r;
        do {
            r = ::fsync(fd);
        } while (r < 0 && errno == EINTR);
        if (r < 0)
            return detail::fail(errnoToWin(errno));
    }
    return detail::succeed();
}

BOOL GetConsoleScreenBufferInfo(HANDLE console, CONSOLE_SCREEN_BUFFER_INFO *info)
{
    int fd = handleFd(console);
    if (fd < 0)
        return 0;
    struct winsize ws;
    // Output sent to a file or pipe is no terminal and has no window size, so it fails with
    // ERROR_INVALID_HANDLE. On success only dwSize is filled in, as columns and rows; other fields
    // keep what the caller put there.
    if (!::isatty(fd) || ::ioctl(fd, TIOCGWINSZ, &ws) < 0)
        return detail::fail(ERROR_INVALID_HANDLE);
    info->dwSize.X = (short)ws.ws_col;
    info->dwSize.Y = (short)ws.ws_row;
    return detail::succeed();
}

// Returns a directory of the user's own below TMPDIR, or below /tmp when that is unset or empty,
// and creates it if needed. The effective user id in the name keeps users who share the base
// apart.
DWORD GetTempPathW(DWORD bufferLength, char16_t *buffer)
{
    const char *base = std::getenv("TMPDIR");
    std::string dir = (base && *base) ? base : "/tmp";
    // Trailing slashes go so that the joined path has a single one; the size test keeps a base of
    // "/" from becoming empty.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    dir += "/kivosync-" + std::to_string(::geteuid());
    DWORD error = detail::ensurePrivateDirectory(dir);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    dir += '/';
    std::u16string wide;
    if (!detail::utf8ToUtf16(dir, wide)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // When the buffer is too small the result counts the terminator, and on success it does not. A
    // path of 20 units returns 21 for a 20-unit buffer, which stays untouched, and 20 for a
    // 21-unit one.
    if (wide.size() + 1 > bufferLength)
        return (DWORD)wide.size() + 1;
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    SetLastError(ERROR_SUCCESS);
    return (DWORD)wide.size();
}

unsigned GetTempFileNameW(const char16_t *pathName, const char16_t *prefixString, unsigned unique,
                          char16_t *tempFileName)
{
    // Only unique == 0 is supported, where the name is chosen here and the file created. The
    // closed, empty file stays on disk to hold the name, and success returns 1, not the number
    // used in the name.
    if (unique != 0 || !pathName || !tempFileName)
        return detail::fail(ERROR_INVALID_PARAMETER);
    std::string name;
    std::u16string wide;
    int fd = detail::createTempFile(pathName, prefixString, O_WRONLY, name, wide);
    if (fd < 0)
        return 0;
    ::close(fd);
    std::memcpy(tempFileName, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    return detail::succeed();
}

// Unlike GetTempFileNameW, keeps the new file open for reading and writing and returns its handle,
// so the file need not be opened again by name.
HANDLE CreateTempFileW(const char16_t *pathName, const char16_t *prefixString,
                       DWORD flagsAndAttributes, char16_t *tempFileName)
{
    if (!pathName || !tempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string name;
    std::u16string wide;
    int fd = detail::createTempFile(pathName, prefixString, O_RDWR, name, wide);
    if (fd < 0)
        return INVALID_HANDLE_VALUE;
    // Just made here with O_EXCL: a regular file. Only deletion on close needs its identity.
    struct stat st = {};
    // The regular-file type bit makes handleOfOpened choose a File handle without an fstat call.
    st.st_mode = S_IFREG | 0600;
    if ((flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) && ::fstat(fd, &st) < 0) {
        int err = errno;
        ::close(fd);
        ::unlink(name.c_str());
        setLastErrorFromErrno(err);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = detail::handleOfOpened(fd, name, st, flagsAndAttributes);
    if (h == INVALID_HANDLE_VALUE) {
        // handleOfOpened has already taken the descriptor, so only the name is left to remove. The
        // error is put back afterwards so that the caller sees why the handle failed.
        DWORD error = GetLastError();
        ::unlink(name.c_str());
        SetLastError(error);
        return h;
    }
    std::memcpy(tempFileName, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    return h;
}

BOOL CreateDirectoryW(const char16_t *pathName, void *securityAttributes)
{
    (void)securityAttributes;
    std::string path;
    if (!pathName || !detail::utf16ToUtf8(pathName, path))
        return detail::fail(pathName ? ERROR_NO_UNICODE_TRANSLATION : ERROR_INVALID_PARAMETER);
    // Mode 0700 gives access to the owner alone. Only the last path component is created; a
    // missing parent shows up as ENOENT and becomes ERROR_PATH_NOT_FOUND.
    if (::mkdir(path.c_str(), 0700) < 0) {
        if (errno == EEXIST)
            return detail::fail(ERROR_ALREADY_EXISTS);
        if (errno == ENOENT)
            return detail::fail(ERROR_PATH_NOT_FOUND);
        return detail::fail(errnoToWin(errno));
    }
    return detail::succeed();
}

// Reports just two cases, directory or normal. stat follows symbolic links, so a link to a
// directory counts as a directory, and a link whose target is gone fails like a missing file.
DWORD GetFileAttributesW(const char16_t *fileName)
{
    std::string path;
    if (!fileName || !detail::utf16ToUtf8(fileName, path)) {
        SetLastError(fileName ? ERROR_NO_UNICODE_TRANSLATION : ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) < 0) {
        SetLastError(errno == ENOENT && !detail::parentExists(path) ? ERROR_PATH_NOT_FOUND
                                                                    : errnoToWin(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    SetLastError(ERROR_SUCCESS);
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace platform
