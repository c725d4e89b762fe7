/*
 * Moves deleted files into one folder, names them by the hex text of their digest, and thins the
 * folder out by age and size. store() moves the content in, stamps it with the current time and
 * writes the signature as a side file; getSignature() reads that side file back; cleanup() evicts
 * by the time stamp. No index is kept in memory, so the mtime set by store() is the only record of
 * an entry's age. After construction the folder is changed under m_mutex only, while cleanup()
 * lists it without the lock and therefore checks each file again before removing it. store() and
 * getSignature() log the failures they catch and return false or an empty pointer.
 */
#include "sync/db/deletecache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>

#include "kelvane/vbi/signature.h"
#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "sync/services/file_metadata.h"
#include "sync/services/fs_utils.h"
#include "sync/services/pathhelp.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:deletecache");

Ostrel::ConfigVar<long long>::ptr g_expiry = Ostrel::Config::lookup<long long>(
    "zosync.deletecacheexpiry", 259200,
    "delete cache file expiration in seconds (default: 259200 = 3 days)");
Ostrel::ConfigVar<long long>::ptr g_maxSize = Ostrel::Config::lookup<long long>(
    "zosync.deletecachesize", 1073741824, "delete cache maximum size in bytes (default: 1GiB)");
// Shields young entries from the size limit only: an entry past the expiry goes whatever this
// value is.
Ostrel::ConfigVar<long long>::ptr g_minAge = Ostrel::Config::lookup<long long>(
    "zosync.deletecachemin", 900,
    "delete cache minimum storage time in seconds (default: 900 = 15 min)");
Ostrel::ConfigVar<unsigned long long>::ptr g_minFree =
    Ostrel::Config::lookup<unsigned long long>("zosync.deletecachediskspace", 5368709120ull,
                                               "minimum free disk space in bytes (default: 5GiB)");

// Two hex digits for each of the 20 digest bytes.
const size_t kHexLength = 40;

bool isHexName(const std::string &name)
{
    if (name.size() != kHexLength)
        return false;
    for (char c : name)
        if (Ostrel::hexDigitValue(c) < 0)
            return false;
    return true;
}

// An absolute path of real parts only.
bool isPlainAbsolute(const std::string &path)
{
    // Relative, empty and dotted paths are refused, so that the prefix comparison in isOwnEntry()
    // is enough to tell what lies in the folder: "/a/../b" fails on its ".." part.
    if (path.empty() || path[0] != '/')
        return false;
    for (const std::string &part : Ostrel::split(path.substr(1), '/'))
        if (part.empty() || part == "." || part == "..")
            return false;
    return true;
}

// Gives the system's text with the number behind it, such as "No such file or directory (2)".
std::string errorText(int err)
{
    return std::string(::strerror(err)) + " (" + std::to_string(err) + ")";
}

struct ContentEntry
{
    // Seconds, as listed. cleanup() sorts by it and later compares it with the file's current time
    // to notice an entry that was stored again.
    std::int64_t mtime;
    std::string digest;  // 20 bytes
    std::string path;
};

}  // namespace

DeleteCache::DeleteCache(const std::string &directory)
    : m_dir(PathHelp::withoutTrailingBackslash(directory))
{
    // The cache only ever writes inside this folder: it must be a plain path, and the folder itself
    // no symbolic link.
    // It holds copies of the user's deleted files: private to the user, like the engine's other data.
    struct stat st;
    // The path is checked before mkdir_p() so that nothing is created for a refused one. lstat()
    // does not follow links, so a link to a folder fails S_ISDIR here.
    if (!isPlainAbsolute(m_dir) || !mkdir_p(m_dir, 0700) || ::lstat(m_dir.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
        OSTREL_THROW_EXCEPTION(std::runtime_error("Failed to create delete cache directory"));
    // The 0700 above applies to a newly made folder only; one that existed before may have wider
    // rights.
    makePrivate(m_dir);
}

// Does not check the digest's length; store() does that before it uses the name.
std::string DeleteCache::entryPath(const std::string &sha1) const
{
    return m_dir + "/" + Ostrel::hexstringFromData(sha1);
}

bool DeleteCache::isOwnEntry(const std::string &path) const
{
    // The length is compared first, which keeps the index m_dir.size() inside the string. For a
    // folder "/c" an entry has 2 + 1 + 40 = 43 characters, so the path of a ".sig" file, 4 longer,
    // is no entry.
    if (path.size() != m_dir.size() + 1 + kHexLength || path.compare(0, m_dir.size(), m_dir) != 0 ||
        path[m_dir.size()] != '/')
        return false;
    struct stat st;
    // The folder must still be the real folder it was, not a link put in its place.
    return isHexName(path.substr(m_dir.size() + 1)) && ::lstat(m_dir.c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode) && isSafeTarget(path, {m_dir});
}

bool DeleteCache::isLowDiskSpace()
{
    // Strictly less: a drive with exactly the configured minimum free still takes files.
    return LocalDrive::instance().freeSpace(m_dir) < g_minFree->value();
}

bool DeleteCache::writeSignature(const std::string &path, const std::string &bytes)
{
    // Written beside the entry under a temporary name and renamed over the old one: a full disk or
    // a failed write leaves the previous signature as it was.
    std::string temp = m_dir + "/.sig-XXXXXX";
    // mkostemp() writes the chosen name into the string itself, so temp names the real file from
    // here on. It lies in the cache folder because rename() works only within one file system.
    int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        OSTREL_LOG_WARNING(g_log) << "failed to move file into delete cache: cannot write " << path
                                  << ".sig: " << errorText(errno);
        return false;
    }
    size_t done = 0;
    int err = 0;
    // write() may take fewer bytes than offered, so the loop goes on from done; an interrupted
    // call is simply repeated.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Flushed before the rename, so that after a crash the final name does not stand for contents
    // that never reached the disk.
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    // Closed on every path to release the descriptor, but an earlier error is kept, since it is
    // the cause worth logging.
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(temp.c_str(), (path + ".sig").c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        OSTREL_LOG_WARNING(g_log) << "failed to move file into delete cache: cannot write " << path
                                  << ".sig: " << errorText(err);
        return false;
    }
    return true;
}

bool DeleteCache::store(const std::string &path, const std::string &sha1,
                        const SignaturePtr &signature)
{
    if (isLowDiskSpace()) {
        OSTREL_LOG_WARNING(g_log) << "failed to move file into delete cache: low disk space, "
                                  << path;
        return false;
    }
    try {
        // A name of another length would be skipped by cleanup() and so never expire.
        if (sha1.size() != 20)
            OSTREL_THROW_EXCEPTION(std::invalid_argument("not a SHA-1 digest"));
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string entry = entryPath(sha1);
        // Checked under the lock right before the move, because the folder may have been replaced
        // since the constructor looked at it.
        if (!isOwnEntry(entry))
            OSTREL_THROW_EXCEPTION(
                std::runtime_error("delete cache folder is no longer a plain folder"));
        if (!moveFile(path, entry, false))
            return false;
        // The moved file brings its old mtime along. A file last edited ten days ago (864000 s)
        // would count as expired under the default 259200 s and go at the next cleanup(). The lock
        // taken before the move is still held, so the re-check in cleanup() sees the new time.
        timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
        if (::utimensat(AT_FDCWD, entry.c_str(), now, AT_SYMLINK_NOFOLLOW) != 0) {
            OSTREL_LOG_WARNING(g_log)
                << "cannot set the time of " << entry << ": " << errorText(errno);
        }
        // The content is in the cache now, whatever happens to its signature.
        if (signature)
            writeSignature(entry, signature->toString());
        return true;
    } catch (...) {
        OSTREL_LOG_WARNING(g_log) << "failed to move file into delete cache: "
                                  << boost::current_exception_diagnostic_information();
        return false;
    }
}

// An empty pointer stands for a missing, an unreadable and an unusable signature alike; callers
// can only go on without one.
DeleteCache::SignaturePtr DeleteCache::getSignature(const std::string &sha1)
{
    std::string hex = Ostrel::hexstringFromData(sha1);
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string path = entryPath(sha1) + ".sig";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            // Having no signature is an ordinary case and is not logged; other errors, a symbolic
            // link at that name among them, go through the handler below.
            if (errno == ENOENT)
                return SignaturePtr();
            OSTREL_THROW_EXCEPTION(
                std::runtime_error("cannot open " + path + ": " + errorText(errno)));
        }
        std::string bytes;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // Saved first, since close() may overwrite errno.
                int err = errno;
                ::close(fd);
                OSTREL_THROW_EXCEPTION(
                    std::runtime_error("cannot read " + path + ": " + errorText(err)));
            }
            if (n == 0)
                break;
            bytes.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        SignaturePtr signature = Kelvane::VBI::Signature::fromString(bytes);
        // The same bytes would fail again at each look-up, so the file goes; the content entry
        // stays.
        if (!signature)
            removeFile(path, false);
        return signature;
    } catch (...) {
        OSTREL_LOG_WARNING(g_log) << "failed to retrieve signature for " << hex
                                  << " from deletecache: "
                                  << boost::current_exception_diagnostic_information();
        return SignaturePtr();
    }
}

// Takes the path of the content, not of its ".sig", which the length check in isOwnEntry()
// refuses.
void DeleteCache::removeEntry(const std::string &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!isOwnEntry(path)) {
        OSTREL_LOG_WARNING(g_log) << "refusing to remove " << path
                                  << ": not an entry of the delete cache";
        return;
    }
    removeFile(path, false);
    removeFile(path + ".sig", false);
}

// Works in three passes: list the folder, evict contents from the oldest on, then drop signatures
// without content. The lock is taken for one file at a time, so store() and getSignature() never
// wait for a whole run. An empty shouldStop means the run is not interrupted.
void DeleteCache::cleanup(const std::function<bool()> &shouldStop)
{
    std::vector<ContentEntry> contents;
    std::set<std::string> signatures;
    std::int64_t total = 0;

    DIR *dir = ::opendir(m_dir.c_str());
    if (!dir) {
        OSTREL_LOG_WARNING(g_log) << "unable to iterate delete cache: " << errorText(errno);
        return;
    }
    for (;;) {
        // readdir() returns null both at the end and on an error; only errno, cleared beforehand,
        // tells them apart. After an error nothing is removed, as the total would be too small.
        errno = 0;
        dirent *e = ::readdir(dir);
        if (!e) {
            if (errno != 0) {
                OSTREL_LOG_WARNING(g_log) << "unable to iterate delete cache: " << errorText(errno);
                ::closedir(dir);
                return;
            }
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (shouldStop && shouldStop()) {
            ::closedir(dir);
            return;
        }
        std::string path = m_dir + "/" + name;
        size_t dot = name.rfind('.');
        // A leading dot starts no extension, so a temporary ".sig-" name from writeSignature()
        // stays whole, is not hex and is passed over below.
        std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
        std::string extension =
            dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
        std::string digest;
        try {
            digest = Ostrel::dataFromHexstring(stem);
        } catch (const std::invalid_argument &) {
            OSTREL_LOG_DEBUG(g_log) << "ignoring file with non-hex name in delete cache: " << path;
            continue;
        }
        if (digest.size() != 20) {
            OSTREL_LOG_DEBUG(g_log) << "ignoring file with non-SHA1 name in delete cache: " << path;
            continue;
        }
        if (pathsEqual(Ostrel::toUtf16(extension), u".sig")) {
            signatures.insert(digest);
            continue;
        }
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            OSTREL_LOG_WARNING(g_log) << "unable to analyze/remove " << path
                                      << " from delete cache: " << errorText(errno);
            continue;
        }
        if (S_ISDIR(st.st_mode))
            continue;
        contents.push_back(ContentEntry{st.st_mtime, digest, path});
        total += st.st_size;
    }
    ::closedir(dir);

    // Oldest first, which lets the eviction loop stop at the first entry that may stay.
    std::stable_sort(
        contents.begin(), contents.end(),
        [](const ContentEntry &a, const ContentEntry &b) { return a.mtime < b.mtime; });
    std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
    std::int64_t expiryCut = now - g_expiry->value();
    std::int64_t minCut = now - g_minAge->value();
    std::int64_t limit = g_maxSize->value();

    for (const ContentEntry &entry : contents) {
        // With the defaults and now = 1000000, expiryCut is 740800 and minCut 999100. An entry of
        // 700000 is removed in any case, one of 800000 only while the total exceeds the limit, one
        // of 999500 not even then. The entries after the first one kept are no older, and the
        // total no longer changes, so the loop ends.
        if (entry.mtime >= expiryCut && (total <= limit || entry.mtime >= minCut))
            break;
        if (shouldStop && shouldStop())
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        struct stat st;
        if (::lstat(entry.path.c_str(), &st) != 0) {
            OSTREL_LOG_WARNING(g_log)
                << "unable to remove " << Ostrel::hexstringFromData(entry.digest)
                << " from delete cache: " << errorText(errno);
            continue;
        }
        // Stored again since the listing: it is young now and stays.
        if (st.st_mtime != entry.mtime)
            continue;
        int err = 0;
        if (!removeFile(entry.path, false, &err)) {
            OSTREL_LOG_WARNING(g_log)
                << "unable to remove " << Ostrel::hexstringFromData(entry.digest)
                << " from delete cache: " << errorText(err);
            // The total is not lowered for a file that stayed, so the next entry may have to go in
            // its place.
            continue;
        }
        removeFile(entry.path + ".sig", false);
        total -= st.st_size;
        // Its signature was handled with it and need not be looked at again as an orphan.
        signatures.erase(entry.digest);
    }

    for (const std::string &digest : signatures) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string content = entryPath(digest);
        struct stat st;
        // The content may have been stored after the listing, in which case the signature is in
        // use.
        if (::lstat(content.c_str(), &st) == 0)
            continue;
        int err = 0;
        if (!removeFile(content + ".sig", false, &err)) {
            OSTREL_LOG_WARNING(g_log)
                << "unable to remove orphaned " << Ostrel::hexstringFromData(digest)
                << ".sig from delete cache: " << errorText(err);
        }
    }
}

}  // namespace Sync
