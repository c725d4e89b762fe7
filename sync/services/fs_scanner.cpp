/*
 * Walks directory trees with opendir and readdir and hands the files and folders it accepts to
 * callbacks. scanTree wraps one path in an FSScanner; scan turns the link boundary into resolved
 * paths, makes each root absolute and passes it to scanDirectory, which lists one directory and
 * then calls itself for the folders it collected. The resolved boundary is the state they share:
 * linkStaysInside compares link targets with it, so scan has to run before links are judged. Read
 * errors are logged and turned into a false result while the walk goes on with the rest.
 */
#include "sync/services/fs_scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/exception.hpp>

#include "ostrel/config.h"
#include "ostrel/log.h"
#include "sync/services/fs_utils.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:fsscanner");

// Registered with the send job; read by name so the scanner follows its current value.
bool followSymlinks()
{
    // A variable that is not registered, or is registered with another type, counts as switched
    // on.
    Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup("zosync.followsymlink");
    if (Ostrel::ConfigVar<bool>::ptr typed = boost::dynamic_pointer_cast<Ostrel::ConfigVar<bool>>(var))
        return typed->value();
    return true;
}

// Resolves links, "." and ".." through the file system; empty when the path does not exist or
// cannot be resolved. realpath needs a buffer of PATH_MAX bytes.
std::string realPath(const std::string &path)
{
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer))
        return std::string();
    return buffer;
}

// Both paths must already be resolved, as the test is on text alone. The byte after the prefix has
// to be a slash, or a sibling would match: "/a/bc" starts with "/a/b" but is not inside it, while
// "/a/b/c" and "/a/b" itself are.
bool isInside(const std::string &path, const std::string &directory)
{
    if (directory == "/")
        return !path.empty() && path[0] == '/';
    return path.compare(0, directory.size(), directory) == 0 &&
           (path.size() == directory.size() || path[directory.size()] == '/');
}

struct DirCloser
{
    void operator()(DIR *dir) const { ::closedir(dir); }
};

}  // namespace

// Decodes each sequence to its code point, then checks the value. The bytes E2 82 AC give 0x2,
// then 0x82, then 0x20AC, which is above the three-byte minimum of 0x800 and is accepted.
bool isValidUtf8(const std::string &text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            cp = c & 0x07;
        } else {
            // A continuation byte (0x80 to 0xBF) with no lead byte before it ends here, as do lead
            // bytes from 0xF8 up.
            return false;
        }
        // Tested before the continuation bytes are read, so a sequence cut off at the end of the
        // text is never read past it.
        if (static_cast<std::size_t>(end - p) < length)
            return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Indexed by sequence length; entries 0 and 1 are padding. A smaller value is an overlong
        // form: C0 AF decodes to 0x2F, below 0x80, and is refused.
        static const std::uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += length;
    }
    return true;
}

bool FSScanner::scan(const Callback &onFile, const Callback &onDirectory, bool recursive,
                     bool reportRoots, const CancelPredicate &cancelled)
{
    bool complete = true;
    // Taken as a copy because m_boundary is refilled below with the resolved forms. Link targets
    // are compared after realpath, so a boundary that itself passes through a link would otherwise
    // match none of them. A directory that cannot be resolved drops out.
    std::set<std::string> boundary = m_boundary.empty() ? m_roots : m_boundary;
    m_boundary.clear();
    for (const std::string &b : boundary) {
        std::string resolved = realPath(b);
        if (!resolved.empty())
            m_boundary.insert(resolved);
    }
    for (const std::string &root : m_roots) {
        std::string absolute;
        try {
            // A root that cannot be made absolute marks the walk incomplete, and the remaining
            // roots are still walked.
            absolute = makeAbsolutePath(root, std::string());
        } catch (...) {
            OSTREL_LOG_WARNING(g_log) << "Unexpected scanning error: "
                                      << boost::current_exception_diagnostic_information();
            complete = false;
            continue;
        }
        if (absolute.size() > 1 && absolute[absolute.size() - 1] == '/')
            absolute.erase(absolute.size() - 1);
        // A root that is gone (an unplugged backup folder) is no directory to report.
        if (reportRoots && onDirectory && isDirectory(absolute))
            onDirectory(absolute);
        if (!scanDirectory(absolute, onFile, onDirectory, recursive, cancelled))
            complete = false;
    }
    return complete;
}

bool FSScanner::linkStaysInside(const std::string &link) const
{
    std::string target = realPath(link);
    if (target.empty())
        return true;  // dangling: nothing outside is read through it
    for (const std::string &directory : m_boundary) {
        if (isInside(target, directory))
            return true;
    }
    return false;
}

bool FSScanner::scanDirectory(const std::string &directory, const Callback &onFile,
                              const Callback &onDirectory, bool recursive,
                              const CancelPredicate &cancelled)
{
    // Cancelling is not a read failure, so the result stays true; a caller that needs to know the
    // walk was cut short has to ask its own predicate. The test is made per directory, not per
    // entry.
    if (cancelled && cancelled())
        return true;
    bool complete = true;
    std::vector<std::string> subdirectories;
    try {
        // Thrown inside the try block, so a missing callback ends as a logged warning and a false
        // result. Exceptions from the callbacks take the same way: they end the listing of this
        // directory, but the folders collected so far are still walked.
        if (!onFile)
            throw std::invalid_argument("no file callback");
        std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
        if (!dir) {
            int err = errno;
            throw boost::filesystem::filesystem_error(
                "directory_iterator::construct", toPath(directory),
                boost::system::error_code(err, boost::system::system_category()));
        }
        const int fd = ::dirfd(dir.get());
        const std::string prefix = directory == "/" ? directory : directory + "/";
        for (;;) {
            // readdir returns null both at the end and on an error; only errno tells them apart,
            // so it is cleared before each call.
            errno = 0;
            struct dirent *entry = ::readdir(dir.get());
            if (!entry) {
                int err = errno;
                if (err != 0) {
                    throw boost::filesystem::filesystem_error(
                        "directory_iterator::operator++", toPath(directory),
                        boost::system::error_code(err, boost::system::system_category()));
                }
                break;
            }
            const char *name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            std::string path = prefix + name;
            unsigned char type = entry->d_type;
            // Some file systems do not fill in d_type. The entry is then looked at without
            // following a link, so that a link is still seen as one. An entry that has vanished
            // meanwhile is passed over and does not make the walk incomplete.
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = S_ISDIR(st.st_mode)   ? DT_DIR
                       : S_ISREG(st.st_mode) ? DT_REG
                       : S_ISLNK(st.st_mode) ? DT_LNK
                                             : DT_FIFO;
            }
            // Relabelled before the filters below, so links, FIFOs and devices go straight to
            // onFile and the link checks are not reached.
            if (m_everyEntry && type != DT_DIR)
                type = DT_REG;
            if (type != DT_DIR && type != DT_REG && type != DT_LNK)
                continue;  // FIFOs, sockets and devices are never synchronised
            if (!m_everyEntry && !isValidUtf8(path)) {
                OSTREL_LOG_WARNING(g_log) << "Skipping a name that is not valid UTF-8 in "
                                          << directory;
                continue;
            }
            if (type == DT_DIR) {
                if (onDirectory)
                    onDirectory(path);
                // Kept for after the listing: the directory handle closes at the end of the try
                // block, so a deep tree does not hold one open descriptor per level.
                if (recursive)
                    subdirectories.push_back(std::move(path));
            } else if (type == DT_REG) {
                onFile(path);
            } else {
                struct stat target;
                // Follows the link. When this fails the link is dangling; the three checks below
                // are skipped and the link itself is reported as a file.
                bool exists = ::fstatat(fd, name, &target, 0) == 0;
                if (exists && S_ISDIR(target.st_mode) && followSymlinks()) {
                    OSTREL_LOG_VERBOSE(g_log)
                        << "Ignoring sym link " << path << " because it points to directory";
                    continue;
                }
                if (exists && !S_ISDIR(target.st_mode) && !S_ISREG(target.st_mode)) {
                    OSTREL_LOG_VERBOSE(g_log)
                        << "Ignoring sym link " << path << " because it points to a special file";
                    continue;
                }
                if (exists && !linkStaysInside(path)) {
                    OSTREL_LOG_VERBOSE(g_log)
                        << "Ignoring sym link " << path
                        << " because it points outside the synchronised folders";
                    continue;
                }
                onFile(path);
            }
        }
    } catch (boost::filesystem::filesystem_error &e) {
        OSTREL_LOG_WARNING(g_log) << "Scanning error: " << e.what();
        complete = false;
    } catch (...) {
        OSTREL_LOG_WARNING(g_log) << "Unexpected scanning error: "
                                  << boost::current_exception_diagnostic_information();
        complete = false;
    }
    for (const std::string &sub : subdirectories) {
        if (cancelled && cancelled())
            break;
        if (!scanDirectory(sub, onFile, onDirectory, recursive, cancelled))
            complete = false;
    }
    return complete;
}

bool scanTree(const std::string &path, const FSScanner::Callback &onFile,
              const FSScanner::Callback &onDirectory, bool recursive,
              const FSScanner::CancelPredicate &cancelled, const std::set<std::string> &boundary)
{
    // The path is the only root, so it is also the link boundary unless the caller gives another.
    FSScanner scanner(std::set<std::string>{path});
    if (!boundary.empty())
        scanner.setBoundary(boundary);
    return scanner.scan(onFile, onDirectory, recursive, false, cancelled);
}

}  // namespace Sync
