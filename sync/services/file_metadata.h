#pragma once
// File metadata that travels with stored versions (the filesystem. keys), the application of
// downloaded attributes and times, text forms of times and durations, service addresses, the
// computer name and the free space of a volume.
#include <cstdint>
#include <map>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "kelvane/metadata.h"
#include "sync/services/fs_utils.h"

namespace Kelvane {
struct ObjectVersion;
}

namespace Ostrel {
class URI;
namespace HTTP {
struct Response;
struct InvalidResponseException;
}  // namespace HTTP
}  // namespace Ostrel

namespace Sync {

typedef std::map<std::string, std::string> TextMetadata;

// Adds a true filesystem. key for every attribute the file has (see the .cpp for the Linux meaning).
void readFileAttributes(const std::string &path, Kelvane::MetadataMap &metadata);
// Applies the attribute keys of a downloaded version; failures are logged, never thrown.
void applyFileAttributes(const std::string &path, const TextMetadata &metadata);
// Sets the times that are not not-a-date-time; failures are logged, never thrown.
void applyTimestamps(const std::string &path, const boost::posix_time::ptime &creation,
                     const boost::posix_time::ptime &access,
                     const boost::posix_time::ptime &modification);
// The same for a regular file the engine made itself (a download's temporary file), which is
// not looked at first.
void applyTimestampsToOwnFile(const std::string &path, const boost::posix_time::ptime &access,
                              const boost::posix_time::ptime &modification);

bool isMetadataTrue(const std::string &key, const TextMetadata &metadata);
// True with the hex-decoded value; false with out emptied when the key is missing.
bool getHexMetadata(const TextMetadata &metadata, const std::string &key, std::string &out);
// The version's filesystem.modification_time equals buf.mtime.
bool modificationTimeMatches(const Kelvane::ObjectVersion &version, const StatBuf &buf);

std::string formatHttpDate(const boost::posix_time::ptime &time);
std::string formatTimestamp(const boost::posix_time::ptime &time, bool utc,
                            const std::string &format);
std::string formatTimestamp(std::int64_t unixSeconds, bool utc, const std::string &format);
// hh:mm:ss, cut to 8 characters.
std::string formatDuration(std::int64_t seconds);

// A bare host means HTTPS; host:80 without a scheme means HTTP; an explicit scheme is kept.
Ostrel::URI toServiceUri(const std::string &address);

// This computer's name, empty when it cannot be read.
std::string getComputerName();

// Logs a failed service answer at ERROR as "<what> <where> server error - <detail>", finishes the
// exchange so its connection can be reused, stores the answer's X-Extended-Error-Code (0 when
// absent) through extendedCode when given, and returns the HTTP status. Only a failure while
// waiting for the response head is thrown; trouble with the body is not. An answer with the
// status expectedStatus (one the caller looks for, such as 404 for a path someone typed) is logged
// at INFO instead.
int logServerError(const Ostrel::HTTP::InvalidResponseException &error, const std::string &what,
                   const std::string &where, int *extendedCode, int expectedStatus = 0);

// True when the response carries that extension header (name compared ignoring case).
bool hasHeader(const Ostrel::HTTP::Response &response, const std::string &name);

class LocalDrive
{
public:
    virtual ~LocalDrive() {}
    static LocalDrive &instance();
    // Bytes available to this user on the volume of path; 0 when it cannot be read.
    virtual std::uint64_t freeSpace(const std::string &path);

protected:
    LocalDrive() {}
};

}  // namespace Sync
