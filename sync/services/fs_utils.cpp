/*
 * File operations of the sync engine on POSIX: status, moves, copies, deletion, name checks, path
 * normalisation and temporary names. Many entry points first pass their path to checkText, then
 * make the system calls and report failure through the result and the log, often with the errno
 * translated to a Windows error code. Copies, and moves between file systems, go through
 * replaceWithCopy, which swaps the destination by rename. removeDirectoryTree lets FSScanner list
 * a tree, deletes files through removeFile and then prunes folders from the bottom up. The
 * temporary directory and the creation mask are worked out once and kept for the process.
 */
#include "sync/services/fs_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/streams/file.h"
#include "ostrel/streams/hash.h"
#include "ostrel/streams/null.h"
#include "ostrel/streams/transfer.h"
#include "ostrel/string.h"
#include "platform/file.h"
#include "platform/recyclebin.h"
#include "platform/winerror.h"
#include "sync/services/fs_scanner.h"
#include "sync/services/pathhelp.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:engine");

platform::DWORD winError(int err)
{
    return platform::errnoToWin(err);
}

// Paths must be valid text before any call, as the wide calls demand.
void checkText(const std::string &path)
{
    // The converted text is dropped; the call is made for the check alone.
    Ostrel::toUtf16(path);
}

bool statFollowing(const std::string &path, struct stat &st)
{
    return ::stat(path.c_str(), &st) == 0;
}

// A mode as ls and chmod write it: 0755.
std::string octalMode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A bare file name has no parent part, so "." keeps the result usable as a directory in front of
// "/".
std::string parentOf(const std::string &path)
{
    std::string parent = PathHelp::parentPath(path);
    return parent.empty() ? std::string(".") : parent;
}

// Writes source's contents to a new file beside destination and renames it over destination, so
// that destination holds either its old or its new contents, never a part.
int replaceWithCopy(const std::string &source, const std::string &destination)
{
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = errno ? errno : EISDIR;
        ::close(in);
        return err;
    }
    // The temporary file must be in the destination's folder, because rename cannot cross file
    // systems.
    std::string temp = parentOf(destination) + "/.kivo-copy-XXXXXX";
    // mkostemp overwrites the X characters in temp with the name it chose, so temp is the real
    // path from here on. The file starts with mode 0600, which keeps the contents private until
    // the source's mode is applied.
    int out = ::mkostemp(&temp[0], O_CLOEXEC);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return err;
    }
    int err = 0;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        if (n == 0)
            break;
        // write may take fewer bytes than asked. With 65536 read and 40000 written, the next round
        // writes the other 25536 from buffer + 40000.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer + done, n - done);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                err = errno;
                break;
            }
            done += w;
        }
        if (err)
            break;
    }
    ::close(in);
    if (!err) {
        ::fchmod(out, st.st_mode & 07777);
        // Set after the last write, which would otherwise move the modification time again.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
        // The data must reach the disk before the rename, or a crash could leave the destination's
        // name on a file with missing contents.
        if (::fsync(out) != 0)
            err = errno;
    }
    // close can report a late write error, so it counts as well; an earlier error is kept because
    // it is nearer to the cause.
    if (::close(out) != 0 && !err)
        err = errno;
    if (!err && ::rename(temp.c_str(), destination.c_str()) != 0)
        err = errno;
    // Reached with the temporary file still present when any step after its creation failed; the
    // destination has not been touched then.
    if (err)
        ::unlink(temp.c_str());
    return err;
}

// Orders without regard to case, then by bytes, so that "Docs" and "docs" remain two entries in a
// set instead of one being dropped as a duplicate.
struct CaseInsensitiveLess
{
    bool operator()(const std::string &a, const std::string &b) const
    {
        int c = ::strcasecmp(a.c_str(), b.c_str());
        return c != 0 ? c < 0 : a < b;
    }
};

// The whole text is a reserved device name (com0-9, lpt0-9, con, nul, prn, aux), in any case.
bool isDeviceName(const std::string &text)
{
    std::string lower;
    for (char c : text)
        lower += (char)std::tolower((unsigned char)c);
    if (lower == "con" || lower == "nul" || lower == "prn" || lower == "aux")
        return true;
    return lower.size() == 4 &&
           (lower.compare(0, 3, "com") == 0 || lower.compare(0, 3, "lpt") == 0) &&
           std::isdigit((unsigned char)lower[3]);
}

bool hasReservedCharacter(const std::string &text, bool slashToo)
{
    return reservedCharacterIn(text) != '\0' ||
           (slashToo && text.find('/') != std::string::npos);
}

// The text must not be empty; the callers test that before they get here.
bool endsBadly(const std::string &text)
{
    char last = text[text.size() - 1];
    return last == '.' || last == ' ';
}

// Splits an absolute or relative POSIX path into its parts.
std::vector<std::string> parts(const std::string &path)
{
    // Empty parts are kept, so "/a//b" gives "", "a", "", "b" and a trailing slash gives an empty
    // last part. isSafeTarget depends on seeing them.
    std::vector<std::string> result;
    std::string::size_type start = 0;
    while (start <= path.size()) {
        std::string::size_type end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        result.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// Lexical normalisation: "." and empty parts go, ".." removes the previous part and never leaves
// the root.
std::string normalise(const std::string &path)
{
    // Works on text alone, so the path need not exist and links are not resolved. "/a/./b/../c"
    // becomes "/a/c", "/.." becomes "/", and "a/.." becomes ".". A leading ".." of a relative path
    // is dropped too.
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> kept;
    for (const std::string &part : parts(path)) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i)
            result += '/';
        result += kept[i];
    }
    return result.empty() ? std::string(".") : result;
}

std::once_flag g_tempOnce;
std::string g_tempDirectory;

}  // namespace

namespace {

// With flags 0 a link is followed; AT_SYMLINK_NOFOLLOW describes the link itself. The birth time
// is asked for besides the basic fields, which plain stat does not offer.
bool statxOf(const std::string &path, int flags, struct statx &stx)
{
    checkText(path);
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &stx) == 0)
        return true;
    // Saved because logging may change errno, and put back below for the caller. A missing path is
    // an ordinary answer and is not logged.
    int err = errno;
    if (err != ENOENT && err != ENOTDIR) {
        OSTREL_LOG_VERBOSE(g_log) << "stat failure. path: " << path << " error: " << winError(err);
    }
    errno = err;
    return false;
}

// ctime is the time of creation, not the inode change time, and is 0 when the file system does not
// record one. A directory has size 0 and mode 0x4000; anything else has mode 0.
void fill(const struct statx &stx, StatBuf &buf)
{
    bool directory = S_ISDIR(stx.stx_mode);
    buf.size = directory ? 0 : stx.stx_size;
    buf.mode = directory ? 0x4000 : 0;
    buf.atime = stx.stx_atime.tv_sec;
    buf.mtime = stx.stx_mtime.tv_sec;
    buf.ctime = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime.tv_sec : 0;
}

struct timespec timeOf(const struct statx_timestamp &t)
{
    struct timespec ts;
    ts.tv_sec = t.tv_sec;
    ts.tv_nsec = t.tv_nsec;
    return ts;
}

}  // namespace

int statPath(const std::string &path, StatBuf &buf)
{
    struct statx stx;
    if (!statxOf(path, 0, stx))
        return -1;
    fill(stx, buf);
    return 0;
}

// Fills both structures from a single statx call, so they describe the same state of the entry.
// The two differ in ctime: raw has the inode change time, buf the creation time. On failure
// neither is written.
int statEntry(const std::string &path, StatBuf &buf, struct stat &raw)
{
    struct statx stx;
    if (!statxOf(path, AT_SYMLINK_NOFOLLOW, stx))
        return -1;
    raw = {};
    raw.st_mode = stx.stx_mode;
    raw.st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    raw.st_ino = stx.stx_ino;
    raw.st_size = static_cast<off_t>(stx.stx_size);
    raw.st_atim = timeOf(stx.stx_atime);
    raw.st_mtim = timeOf(stx.stx_mtime);
    raw.st_ctim = timeOf(stx.stx_ctime);
    fill(stx, buf);
    return 0;
}

// Follows links, so a dangling link does not exist by this test.
bool exists(const std::string &path)
{
    checkText(path);
    struct stat st;
    return statFollowing(path, st);
}

// Uses lstat, so a link to a directory is not a directory here.
bool isDirectory(const std::string &path)
{
    checkText(path);
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tests the path itself and then each parent up to the root. Parts that do not exist are passed
// over, so a path still to be created can be asked about.
bool isUnderSymlink(const std::string &path)
{
    for (std::string p = path; !p.empty() && p != "/"; p = PathHelp::parentPath(p)) {
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return true;
    }
    return false;
}

bool mkdir_p(const std::string &path, int mode)
{
    // Refuses the empty path, "/" and one-character names.
    if (path.size() < 2)
        OSTREL_THROW_EXCEPTION(std::invalid_argument("mkdir_p path too short"));
    checkText(path);
    struct stat st;
    // Something already there is left with its mode; the answer is whether it is a directory.
    if (statFollowing(path, st))
        return S_ISDIR(st.st_mode);
    // Every level made here gets the mode: a private folder's missing parents are made for it
    // alone too, as the XDG base directories are.
    const mode_t made = mode != 0 ? static_cast<mode_t>(mode) & 07777 : 0777;
    std::string p = PathHelp::withoutTrailingBackslash(path);
    // For "/a/b/c" this makes "/a" and "/a/b", and the call after the loop makes the last level.
    // The search starts at 1 to pass the root slash. Results are ignored because levels that exist
    // fail with EEXIST; the final stat decides.
    for (std::string::size_type pos = p.find('/', 1); pos != std::string::npos;
         pos = p.find('/', pos + 1))
        ::mkdir(p.substr(0, pos).c_str(), made);
    ::mkdir(p.c_str(), made);
    return statFollowing(path, st);
}

// True when group and others have no access at the end, whether or not a change was needed. False
// when the path is missing or its mode cannot be changed.
bool makePrivate(const std::string &path)
{
    checkText(path);
    struct stat st;
    if (!statFollowing(path, st))
        return false;
    const mode_t mode = st.st_mode & 07777;
    if ((mode & 077) == 0)
        return true;
    // Only bits the owner already has are kept: 0755 becomes 0700 and 0644 becomes 0600. Set-id
    // and sticky bits go as well.
    const mode_t tightened = mode & 0700;
    if (::chmod(path.c_str(), tightened) != 0) {
        const platform::DWORD error = winError(errno);
        OSTREL_LOG_WARNING(g_log) << "Cannot tighten the mode of " << path << " ("
                                  << octalMode(mode) << "): " << error;
        return false;
    }
    OSTREL_LOG_WARNING(g_log) << "Tightened the mode of " << path << " from " << octalMode(mode)
                              << " to " << octalMode(tightened);
    return true;
}

// True when the path is gone afterwards, even if it was not there to begin with; error then tells
// the two cases apart.
bool removeFile(const std::string &path, bool soft, int *error)
{
    if (error)
        *error = 0;
    checkText(path);
    struct stat st;
    // lstat lets a dangling link be found and removed. The 2 stored below is ENOENT.
    if (::lstat(path.c_str(), &st) != 0) {
        if (error)
            *error = 2;
        return true;
    }
    if (soft) {
        platform::DWORD err = platform::moveToRecycleBin(path);
        if (err == 0)
            return true;
        // The recycle bin refusing the file does not stop the deletion: it goes on to a plain
        // unlink, and error reports that second attempt.
        OSTREL_LOG_WARNING(g_log) << "Failed to soft delete " << path << " err: " << err;
    }
    if (::unlink(path.c_str()) == 0)
        return true;
    int err = errno;
    if (error)
        *error = err;
    // Another process may have removed the file since the lstat; that counts as success, though
    // error holds ENOENT.
    return err == ENOENT;
}

bool moveFile(const std::string &source, const std::string &destination, bool soft)
{
    OSTREL_LOG_VERBOSE(g_log) << "Moving " << source << " to " << destination;
    checkText(source);
    checkText(destination);
    // The destination is replaced in one step (rename), so a failure leaves it as it was. A soft
    // move keeps the old contents in the recycle bin: a second name goes there first and is taken
    // back when the move fails.
    platform::RecycledItem kept;
    struct stat st;
    // Directories are left out because they cannot be given a second hard-linked name. If the link
    // into the bin fails, that is logged and the move goes on.
    if (soft && ::lstat(destination.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        platform::DWORD err = platform::linkIntoRecycleBin(destination, kept);
        if (err != 0) {
            OSTREL_LOG_WARNING(g_log) << "Failed to soft delete " << destination << " err: " << err;
        }
    }
    int err = ::rename(source.c_str(), destination.c_str()) == 0 ? 0 : errno;
    // rename cannot cross file systems, so the contents are copied and the source removed after
    // that. If the removal fails the result is false although the destination already has the new
    // contents.
    if (err == EXDEV) {
        err = replaceWithCopy(source, destination);
        if (!err && ::unlink(source.c_str()) != 0)
            err = errno;
    }
    if (err == 0)
        return true;
    platform::forgetRecycledItem(kept);
    // These are the answers of rename when the two kinds do not fit: a file onto a directory, a
    // directory onto a file, or a directory onto one that is not empty. The number logged here is
    // the raw errno; the other branch logs the translated code.
    if (err == EISDIR || err == ENOTEMPTY || err == EEXIST || err == ENOTDIR) {
        OSTREL_LOG_WARNING(g_log) << "Cannot move " << source
                                  << " because dest exists and cannot be removed: " << destination
                                  << " ernrno " << err;
    } else {
        OSTREL_LOG_WARNING(g_log) << "Failed to move source file " << source << " to "
                                  << destination << " error " << winError(err);
    }
    return false;
}

bool copyFile(const std::string &source, const std::string &destination)
{
    OSTREL_LOG_VERBOSE(g_log) << "Copying " << source << " to " << destination;
    checkText(source);
    checkText(destination);
    struct stat st;
    // Tested first, since the copy would otherwise write all the data before its rename failed. A
    // destination that is a link is replaced itself; the file it points to is not changed.
    if (::lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        OSTREL_LOG_WARNING(g_log) << "Cannot copy " << source
                                  << " because dest exists and cannot be removed: " << destination
                                  << " ernrno " << EISDIR;
        return false;
    }
    int err = replaceWithCopy(source, destination);
    if (err == 0)
        return true;
    OSTREL_LOG_WARNING(g_log) << "Failed to copy source file " << source << " to " << destination
                              << " error " << winError(err);
    return false;
}

// True when path is gone at the end. Files go to the recycle bin where possible. A file that
// mayDelete refuses stays, and so do the folders above it, because rmdir takes only empty ones.
bool removeDirectoryTree(const std::string &path, const PathPredicate &mayDelete)
{
    checkText(path);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return true;
    std::set<std::string, CaseInsensitiveLess> directories;
    FSScanner scanner(std::set<std::string>{path});
    // Links, FIFOs and names that are not UTF-8 have to be seen too, as one entry left behind
    // keeps its folder from being removed.
    scanner.setReportEveryEntry(true);
    scanner.scan(
        [&](const std::string &file) {
            struct stat fileStat;
            if (::lstat(file.c_str(), &fileStat) != 0)
                return;
            // Without a predicate no file is deleted, and only folders that are already empty can
            // go.
            if (mayDelete && mayDelete(file)) {
                int error = 0;
                if (!removeFile(file, true, &error)) {
                    OSTREL_LOG_VERBOSE(g_log)
                        << "Failed to delete " << file << " error - " << error;
                }
            } else {
                OSTREL_LOG_VERBOSE(g_log) << "Prevented from deleting directory by " << file;
            }
        },
        [&](const std::string &directory) { directories.insert(directory); }, true, false);
    // A folder sorts before what lies below it because its path is a prefix, so the reverse order
    // reaches "/a/b/c" before "/a/b". A failed rmdir is logged and the others are still tried.
    for (std::set<std::string>::const_reverse_iterator it = directories.rbegin();
         it != directories.rend(); ++it) {
        if (::lstat(it->c_str(), &st) != 0)
            continue;
        if (::rmdir(it->c_str()) != 0) {
            OSTREL_LOG_VERBOSE(g_log)
                << "failed to prune directory " << *it << ": " << strerror(errno);
        }
    }
    // The scan does not report path itself, so it is removed on its own after everything below.
    if (::lstat(path.c_str(), &st) != 0)
        return true;
    if (::rmdir(path.c_str()) == 0)
        return true;
    OSTREL_LOG_VERBOSE(g_log) << "failed to prune directory " << path << ": " << strerror(errno);
    return false;
}

// Stops with false at the first entry the predicate refuses; a missing predicate refuses the first
// one. A directory that is empty or cannot be opened gives true. Entries come in the order of
// readdir, unsorted.
bool forEachDirectoryEntry(const std::string &directory, const PathPredicate &predicate)
{
    checkText(directory);
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(directory.c_str()), &::closedir);
    if (!dir)
        return true;
    std::string prefix = PathHelp::withTrailingBackslash(directory);
    while (struct dirent *entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (!predicate || !predicate(prefix + name))
            return false;
    }
    return true;
}

bool makeUniqueFileName(const std::string &path, const std::string &infix,
                        const std::string &suffix, std::string &out)
{
    if (path.empty())
        return false;
    std::string stem = path, extension;
    std::string::size_type dot = path.rfind('.');
    std::string::size_type separator = path.find_last_of("/\\");
    // A dot counts as the start of the extension only in the last name: "/a.b/file" has none.
    // "/a/report.txt" with infix "-" and an empty suffix gives "/a/report-1.txt", then
    // "/a/report-2.txt".
    if (dot != std::string::npos && (separator == std::string::npos || dot > separator)) {
        stem = path.substr(0, dot);
        extension = path.substr(dot);
    }
    // After 100 taken names the result is false and out holds the last one tried. Nothing is
    // created here, so a name is free only at the moment of the test.
    for (int n = 1; n <= 100; ++n) {
        out = stem + infix + std::to_string(n) + suffix + extension;
        if (!exists(out))
            return true;
    }
    return false;
}

std::string hashFile(const std::string &path)
{
    try {
        Ostrel::Stream::ptr file(new Ostrel::FileStream(path, Ostrel::FileStream::READ,
                                                        Ostrel::FileStream::OPEN_EXISTING));
        // The null stream takes the bytes, so the file is read through once for its digest and not
        // stored. An empty result means the file could not be read.
        Ostrel::SHA1Stream hash(Ostrel::NullStream::get_ptr(), false);
        Ostrel::transferStream(file, hash);
        return hash.digest();
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Failed to access contents of " << path << " "
                                << boost::current_exception_diagnostic_information();
        return std::string();
    }
}

// Tests the reserved characters over the whole path but the device name in the last part only,
// with its extension cut: "docs/aux.txt" is refused, "docs/auxiliary.txt" is not.
bool isValidPath(const std::string &text)
{
    if (text.empty() || hasReservedCharacter(text, false) || endsBadly(text))
        return false;
    std::string name = text.substr(text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1);
    std::string stem = name.substr(0, name.rfind('.'));
    return !isDeviceName(stem);
}

char reservedCharacterIn(const std::string &text)
{
    // Gives the first such character, so a caller can name it; '\0' means there is none.
    const std::string::size_type at = text.find_first_of("<>:?*|\"\\\t\n");
    return at == std::string::npos ? '\0' : text[at];
}

PathFault syncPathFault(const std::string &localPath, std::string::size_type below)
{
    // Each name on the way as isValidPath tests the last: a folder that another system could
    // not make would hold everything below it.
    std::string::size_type start = below;
    // below is the offset where the checked part starts, so the folders of the root are not
    // judged. With "/home/u/Box/a./b" and below at 11, the first name is "a." and the answer is
    // ENDS_IN_DOT before "b" is reached. Within a name the order of the tests decides which fault
    // is given.
    while (start < localPath.size()) {
        if (localPath[start] == '/')
            ++start;
        std::string::size_type end = localPath.find('/', start);
        if (end == std::string::npos)
            end = localPath.size();
        const std::string name = localPath.substr(start, end - start);
        if (!name.empty()) {
            if (reservedCharacterIn(name) != '\0')
                return PathFault::RESERVED_CHARACTER;
            if (name.back() == '.')
                return PathFault::ENDS_IN_DOT;
            if (name.back() == ' ')
                return PathFault::ENDS_IN_BLANK;
            if (isDeviceName(name.substr(0, name.rfind('.'))))
                return PathFault::DEVICE_NAME;
            // NAME_MAX leaves out the terminating NUL and PATH_MAX includes it, hence ">" here and
            // ">=" for the whole path. Both count bytes, not characters.
            if (name.size() > NAME_MAX)
                return PathFault::NAME_TOO_LONG;
        }
        start = end;
    }
    return localPath.size() >= PATH_MAX ? PathFault::PATH_TOO_LONG : PathFault::NONE;
}

bool isValidFileName(const std::string &text)
{
    if (text.empty() || hasReservedCharacter(text, true) || endsBadly(text))
        return false;
    return !isDeviceName(text);
}

bool resetFileSecurity(const std::string &path)
{
    // No explicit entries: the mode a new file gets in its folder (0666 less the umask).
    checkText(path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    // With a mask of 022 a file gets 0644 and a directory 0755.
    mode_t mode = (S_ISDIR(st.st_mode) ? 0777 : 0666) & ~static_cast<mode_t>(fileCreationMask());
    return ::chmod(path.c_str(), mode) == 0;
}

unsigned fileCreationMask()
{
    // Read without umask(), which would change the mask for a moment under the other threads.
    static const unsigned mask = [] {
        // Used when the status file cannot be read or has no Umask line.
        unsigned value = 022;
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.compare(0, 6, "Umask:") == 0) {
                // The value is written in octal, so "0022" must be read in base 8.
                value = static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
                break;
            }
        }
        return value;
    }();
    return mask;
}

std::u16string getLongPathName(const std::u16string &path)
{
    // POSIX file systems have no short names: every name is already its long form.
    return path;
}

std::string getTempDirectory()
{
    // The choice is made at the first call, and later changes to ostrel.tempdir have no effect.
    // call_once makes other threads wait until the string is complete, so it can be read without a
    // lock afterwards.
    std::call_once(g_tempOnce, [] {
        std::string chosen;
        Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup("ostrel.tempdir");
        if (var)
            chosen = var->toString();
        if (chosen.empty() || !exists(chosen)) {
            OSTREL_LOG_DEBUG(g_log) << "ostrel.tempdir is empty or not exists";
            char16_t buffer[platform::MAX_PATH];
            platform::DWORD length = platform::GetTempPathW(platform::MAX_PATH, buffer);
            // A length of 0 is a failure, and one of MAX_PATH or more means the buffer was too
            // small; both fall back to the current directory.
            chosen = length > 0 && length < platform::MAX_PATH ? Ostrel::toUtf8(buffer, length)
                                                               : std::string(".");
        }
        chosen = Ostrel::toUtf8(getLongPathName(Ostrel::toUtf16(chosen)));
        g_tempDirectory = PathHelp::withTrailingBackslash(chosen);
        OSTREL_LOG_DEBUG(g_log) << "Temporary directory:" << g_tempDirectory;
    });
    return g_tempDirectory;
}

std::string getTempFilePath(const std::string &prefix, const std::string &directory)
{
    std::string dir =
        directory.empty() ? getTempDirectory() : PathHelp::withTrailingBackslash(directory);
    std::string pre = prefix.empty() ? std::string("kivo-") : prefix;
    std::u16string wideDir = Ostrel::toUtf16(dir), widePrefix = Ostrel::toUtf16(pre);
    char16_t buffer[platform::MAX_PATH];
    if (!platform::GetTempFileNameW(wideDir.c_str(), widePrefix.c_str(), 0, buffer)) {
        // The usual reason for a first failure is a missing directory, so it is created and the
        // call tried once more. A second failure is logged and thrown.
        mkdir_p(dir);
        OSTREL_LOG_INFO(g_log) << "try one more time of GetTempFileNameW";
        if (!platform::GetTempFileNameW(wideDir.c_str(), widePrefix.c_str(), 0, buffer)) {
            platform::DWORD error = platform::GetLastError();
            OSTREL_LOG_ERROR(g_log)
                << "GetTempFileNameW(" << dir << "," << pre << ") fails with LastError:" << error;
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "GetTempFileNameW");
        }
    }
    return Ostrel::toUtf8(buffer);
}

// An absolute path ignores cwd; a relative one is put below it, and stays relative when cwd is
// empty. "a/../b" with cwd "/x" gives "/x/b". A path with nothing left gives an empty string
// instead of ".".
std::string escapePath(const std::string &path, const std::string &cwd)
{
    checkText(path);
    std::string full = path;
    bool absolute = !path.empty() && path[0] == '/';
    if (!absolute && !cwd.empty()) {
        if (cwd[0] != '/')
            OSTREL_THROW_EXCEPTION(std::invalid_argument("cwd must be an absolute path"));
        full = PathHelp::withTrailingBackslash(cwd) + path;
    }
    std::string result = normalise(full);
    return result == "." ? std::string() : result;
}

std::string makeAbsolutePath(const std::string &path, const std::string &base)
{
    checkText(path);
    std::string full = path;
    if (path.empty() || path[0] != '/')
        full = PathHelp::withTrailingBackslash(base) + path;
    // base may be relative or empty too, and then the current directory goes in front: "b" with
    // base "a" in "/w" gives "/w/a/b".
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof(cwd)))
            OSTREL_THROW_EXCEPTION(std::runtime_error("boost::filesystem::canonical: " + full));
        full = std::string(cwd) + "/" + full;
    }
    return normalise(full);
}

boost::filesystem::path toPath(const std::string &path)
{
    checkText(path);
    return boost::filesystem::path(path);
}

std::string fromPath(const boost::filesystem::path &path)
{
    std::string text = path.string();
    checkText(text);
    return text;
}

// True when path is absolute, has no empty, "." or ".." parts, and lies strictly below one of the
// roots with no link among the folders between. The root itself is not a target.
bool isSafeTarget(const std::string &path, const std::set<std::string> &roots)
{
    // A NUL ends the path the system calls see, so they would touch another file than the one
    // checked here.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
        return false;
    std::vector<std::string> pieces = parts(path);
    // Part 0 is the empty text before the leading slash. A trailing slash leaves an empty last
    // part and is refused.
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i].empty() || pieces[i] == "." || pieces[i] == "..")
            return false;
    }
    for (const std::string &root : roots) {
        std::string r = PathHelp::withoutTrailingBackslash(root);
        // The slash test keeps "/data/boxes/f" from matching the root "/data/box".
        if (r.empty() || path.size() <= r.size() + 1 || path.compare(0, r.size(), r) != 0 ||
            path[r.size()] != '/')
            continue;
        // Every folder between the root and the target must be a real folder.
        for (std::string p = PathHelp::parentPath(path); p.size() > r.size();
             p = PathHelp::parentPath(p)) {
            struct stat st;
            // A folder that does not exist yet passes, so a target whose parents are still to be
            // made is accepted. For root "/r" and "/r/a/b/f" the folders tested are "/r/a/b" and
            // "/r/a"; the target itself is not.
            if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                return false;
        }
        // The first root that contains the path settles the answer; later roots are not tried.
        return true;
    }
    return false;
}

}  // namespace Sync
