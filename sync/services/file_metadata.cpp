#include "sync/services/file_metadata.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <limits>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "kelvane/date_parser.h"
#include "kelvane/objectversion.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/client.h"
#include "ostrel/http/http.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "ostrel/uri.h"
#include "platform/winerror.h"
#include "sync/services/pathhelp.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:engine");

// Windows attribute bits as the metadata keys name them.
const std::uint32_t kReadOnly = 0x1, kHidden = 0x2, kSystem = 0x4, kArchive = 0x20,
                    kTemporary = 0x100, kCompressed = 0x800, kNotContentIndexed = 0x2000,
                    kEncrypted = 0x4000;

const struct
{
    const char *key;
    std::uint32_t bit;
} kAttributeKeys[] = {
    {"filesystem.archive", kArchive},
    {"filesystem.compressed", kCompressed},
    {"filesystem.encrypted", kEncrypted},
    {"filesystem.hidden", kHidden},
    {"filesystem.not_content_indexed", kNotContentIndexed},
    {"filesystem.read_only", kReadOnly},
    {"filesystem.system", kSystem},
    {"filesystem.temporary", kTemporary},
};

const std::uint32_t kOperationNotSupported = 50;  // ERROR_NOT_SUPPORTED

std::uint32_t winError(int err)
{
    return platform::errnoToWin(err);
}

// The attribute word a file has here: read-only when nobody may write it, hidden when its name
// starts with a dot (the Linux convention), compressed when the file system compresses it. Linux
// keeps no archive, system, temporary, not-indexed or encrypted bit. One status call gives all of
// it (the compression flag is the inode flag that FS_IOC_GETFLAGS reads, without opening the
// file for it).
bool linuxAttributes(const std::string &path, std::uint32_t &word)
{
    struct statx stx;
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MODE, &stx) != 0)
        return false;
    word = 0;
    if ((stx.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        word |= kReadOnly;
    std::string name = PathHelp::fileName(path);
    if (!name.empty() && name[0] == '.')
        word |= kHidden;
    if (stx.stx_attributes_mask & stx.stx_attributes & STATX_ATTR_COMPRESSED)
        word |= kCompressed;
    return true;
}

boost::posix_time::ptime fromUnix(std::int64_t seconds)
{
    return boost::posix_time::from_time_t(0) + boost::posix_time::seconds(seconds);
}

std::string formatWith(const boost::posix_time::ptime &time, const std::string &format)
{
    std::ostringstream os;
    os.imbue(
        std::locale(std::locale::classic(), new boost::posix_time::time_facet(format.c_str())));
    os << time;
    return os.str();
}

timespec toTimespec(const boost::posix_time::ptime &time)
{
    timespec ts;
    if (time.is_not_a_date_time()) {
        ts.tv_sec = 0;
        ts.tv_nsec = UTIME_OMIT;
        return ts;
    }
    boost::posix_time::time_duration d = time - boost::posix_time::from_time_t(0);
    std::int64_t micros = d.total_microseconds();
    std::int64_t secs = micros / 1000000, rest = micros % 1000000;
    if (rest < 0) {
        rest += 1000000;
        --secs;
    }
    ts.tv_sec = secs;
    ts.tv_nsec = rest * 1000;
    return ts;
}

}  // namespace

void StatBuf::toMetadata(Kelvane::MetadataMap &metadata) const
{
    metadata["filesystem.creation_time"] = fromUnix(ctime);
    metadata["filesystem.modification_time"] = fromUnix(mtime);
    metadata["filesystem.access_time"] = fromUnix(atime);
}

void readFileAttributes(const std::string &path, Kelvane::MetadataMap &metadata)
{
    std::uint32_t word;
    if (!linuxAttributes(path, word))
        return;
    for (const auto &a : kAttributeKeys)
        if (word & a.bit)
            metadata[a.key] = true;
}

void applyFileAttributes(const std::string &path, const TextMetadata &metadata)
{
    std::uint32_t word = 0;
    if (isMetadataTrue("filesystem.archive", metadata))
        word |= kArchive;
    if (isMetadataTrue("filesystem.hidden", metadata))
        word |= kHidden;
    if (isMetadataTrue("filesystem.not_content_indexed", metadata))
        word |= kNotContentIndexed;
    if (isMetadataTrue("filesystem.read_only", metadata))
        word |= kReadOnly;
    if (isMetadataTrue("filesystem.system", metadata))
        word |= kSystem;
    if (isMetadataTrue("filesystem.temporary", metadata))
        word |= kTemporary;

    // A non-zero word replaces the attributes. Of its bits only read-only has a Linux meaning: the
    // write permissions go, or come back for the owner when the word lacks the bit. Hidden would
    // mean a rename, which is not the engine's to do here.
    if (word != 0) {
        struct stat st;
        int rc = ::stat(path.c_str(), &st);
        if (rc == 0) {
            mode_t mode = st.st_mode & 07777;
            mode = (word & kReadOnly) ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
            rc = mode == (st.st_mode & 07777) ? 0 : ::chmod(path.c_str(), mode);
        }
        if (rc != 0) {
            OSTREL_LOG_WARNING(g_log) << "Failed to set attr 0x" << std::hex << word << std::dec
                                      << " on " << path << " err " << winError(errno);
        }
    }

    if (isMetadataTrue("filesystem.compressed", metadata)) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            OSTREL_LOG_WARNING(g_log)
                << "Failed to open file " << path << " to set compression: " << winError(errno);
        } else {
            int flags = 0;
            int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
            if (rc == 0 && !(flags & FS_COMPR_FL)) {
                flags |= FS_COMPR_FL;
                rc = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (rc != 0) {
                OSTREL_LOG_WARNING(g_log)
                    << "Failed to compress file " << path << ": " << winError(errno);
            }
            ::close(fd);
        }
    }

    if (isMetadataTrue("filesystem.encrypted", metadata)) {
        // No per-file encryption here that a plain call could switch on.
        OSTREL_LOG_WARNING(g_log) << "Failed to encrypt file " << path << ": "
                                  << kOperationNotSupported;
    }
}

void applyTimestamps(const std::string &path, const boost::posix_time::ptime &creation,
                     const boost::posix_time::ptime &access,
                     const boost::posix_time::ptime &modification)
{
    OSTREL_LOG_DEBUG(g_log) << "Applying timestamps to downloaded file " << path << "...";
    // The times are set by path on the file itself (never through a symbolic link); write access is
    // not needed, so a read-only file keeps its permissions throughout. Linux cannot set a birth
    // time: the creation time is not applied.
    (void)creation;
    struct stat st;
    std::string why;
    if (::lstat(path.c_str(), &st) != 0)
        why = ::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    if (!why.empty()) {
        OSTREL_LOG_ERROR(g_log) << "Failed to open " << path << " to set file times: " << why;
        return;
    }
    applyTimestampsToOwnFile(path, access, modification);
}

void applyTimestampsToOwnFile(const std::string &path, const boost::posix_time::ptime &access,
                              const boost::posix_time::ptime &modification)
{
    timespec times[2] = {toTimespec(access), toTimespec(modification)};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        OSTREL_LOG_ERROR(g_log) << "Failed to set timestamps on " << path
                                << " err: " << winError(errno);
    }
}

bool isMetadataTrue(const std::string &key, const TextMetadata &metadata)
{
    TextMetadata::const_iterator it = metadata.find(key);
    return it != metadata.end() && it->second == "true";
}

bool getHexMetadata(const TextMetadata &metadata, const std::string &key, std::string &out)
{
    TextMetadata::const_iterator it = metadata.find(key);
    if (it == metadata.end()) {
        out.clear();
        return false;
    }
    out = Ostrel::dataFromHexstring(it->second);
    return true;
}

bool modificationTimeMatches(const Kelvane::ObjectVersion &version, const StatBuf &buf)
{
    TextMetadata::const_iterator it = version.metadata.find("filesystem.modification_time");
    if (it == version.metadata.end())
        return false;
    return Kelvane::parseRFC1123DateLW(it->second.data(), it->second.size()) == buf.mtime;
}

std::string formatHttpDate(const boost::posix_time::ptime &time)
{
    return formatWith(time, "%a, %d %b %Y %H:%M:%S%F GMT");
}

std::string formatTimestamp(const boost::posix_time::ptime &time, bool utc,
                            const std::string &format)
{
    if (utc)
        return formatWith(time, format.empty() ? "%d %b %Y %H:%M:%S%F GMT" : format);
    boost::posix_time::ptime local =
        boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(time);
    return formatWith(local, format.empty() ? "%d %b %Y %H:%M:%S" : format);
}

std::string formatTimestamp(std::int64_t unixSeconds, bool utc, const std::string &format)
{
    return formatTimestamp(fromUnix(unixSeconds), utc, format);
}

std::string formatDuration(std::int64_t seconds)
{
    std::int64_t magnitude = seconds < 0 ? -seconds : seconds;
    std::ostringstream os;
    if (seconds < 0)
        os << '-';
    os << std::setfill('0') << std::setw(2) << magnitude / 3600 << ':' << std::setw(2)
       << (magnitude / 60) % 60 << ':' << std::setw(2) << magnitude % 60;
    return os.str().substr(0, 8);
}

Ostrel::URI toServiceUri(const std::string &address)
{
    std::string text = address;
    const std::locale &loc = std::locale();
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(text[begin], loc))
        ++begin;
    while (end > begin && std::isspace(text[end - 1], loc))
        --end;
    text = text.substr(begin, end - begin);
    bool added = false;
    if (text.compare(0, 8, "https://") != 0 && text.compare(0, 7, "http://") != 0) {
        text = "https://" + text;
        added = true;
    }
    Ostrel::URI uri(text);
    if (added && uri.authority.portDefined && uri.authority.port == 80)
        uri.scheme = "http";
    return uri;
}

std::string getComputerName()
{
    static std::mutex mutex;
    static std::string cache;
    std::lock_guard<std::mutex> lock(mutex);
    if (cache.empty()) {
        char name[256] = {0};
        if (::gethostname(name, sizeof(name) - 1) == 0)
            cache = name;
    }
    return cache;
}

namespace {

// The number at the start of a header value the way atoi reads it: leading white space, an
// optional sign, then decimal digits up to the first other character; 0 when there are none.
// Values outside int are pinned to its ends rather than wrapping.
int leadingInteger(const std::string &text)
{
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

}  // namespace

int logServerError(const Ostrel::HTTP::InvalidResponseException &error, const std::string &what,
                   const std::string &where, int *extendedCode, int expectedStatus)
{
    Ostrel::HTTP::ClientRequest::ptr request = error.request();
    request->ensureResponse();
    const Ostrel::HTTP::Response &response = request->response();
    const int status = response.status.status;

    std::ostringstream detail;
    if (!error.message().empty())
        detail << error.message() << " : ";
    detail << status;

    int code = 0;
    auto header = response.entity.extension.find("X-Extended-Error-Code");
    if (header != response.entity.extension.end())
        code = leadingInteger(header->second);
    if (code != 0)
        detail << " ServerCode: 0x" << std::hex << code << std::dec << " ";

    // The stream must stay alive until the exchange is finished: once a handed-out body stream is
    // gone, finishing can only abort the connection instead of draining it.
    Ostrel::Stream::ptr body;
    bool bodyBroken = false;
    try {
        if (request->hasResponseBody()) {
            body = request->responseStream();
            if (body) {
                char buffer[80];
                size_t read = body->read(buffer, sizeof(buffer));
                if (read > 0)
                    detail << ": " << std::string(buffer, read);
            }
        }
    } catch (...) {
        // The body only adds colour to the message; the error being reported is the status.
        bodyBroken = true;
    }

    try {
        if (bodyBroken)
            request->cancel(true, true);
        else
            request->finish();
    } catch (...) {
        // Draining the rest of the body failed (the server went away): the connection is not
        // reused, and the failure being reported stays the one to log.
        try {
            request->cancel(true, true);
        } catch (...) {
        }
    }
    body.reset();

    if (expectedStatus != 0 && status == expectedStatus)
        OSTREL_LOG_INFO(g_log) << what << " " << where << " server answer - " << detail.str();
    else
        OSTREL_LOG_ERROR(g_log) << what << " " << where << " server error - " << detail.str();
    if (extendedCode)
        *extendedCode = code;
    return status;
}

bool hasHeader(const Ostrel::HTTP::Response &response, const std::string &name)
{
    // The extension map orders its names without regard to case.
    return response.entity.extension.find(name) != response.entity.extension.end();
}

LocalDrive &LocalDrive::instance()
{
    static LocalDrive drive;
    return drive;
}

std::uint64_t LocalDrive::freeSpace(const std::string &path)
{
    struct statvfs vfs;
    if (::statvfs(PathHelp::withTrailingBackslash(path).c_str(), &vfs) != 0) {
        OSTREL_LOG_ERROR(g_log) << "GetDiskFreeSpaceExW call failed - " << winError(errno);
        // No retry should start on a volume that cannot even be asked.
        return 0;
    }
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

}  // namespace Sync
