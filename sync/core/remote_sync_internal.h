#pragma once
// What the remote synchroniser's source files share: its logger and settings, the notification
// kinds it posts, and small helpers over listed versions and local files.
#include <cstdint>
#include <map>
#include <string>

#include <boost/optional.hpp>

#include "kelvane/namedobject.h"
#include "ostrel/config.h"
#include "ostrel/log.h"
#include "sync/db/snapshot.h"
#include "sync/services/fs_utils.h"

namespace Sync {

// The metadata value as a 64-bit integer; the default when missing or not a number.
std::int64_t getMetadataNumber(const std::map<std::string, std::string> &metadata,
                               const std::string &key, std::int64_t defaultValue);

namespace remote {

// Codes of DOWNLOAD_SUCCESS.
enum : std::int32_t {
    KIND_DOWNLOAD_NEW_FILE = 10,
    KIND_DOWNLOAD_NEW_VERSION = 11,
    KIND_REMOTE_DELETE_REPEATED_LOCALLY = 13,
    KIND_CREATE_DIRECTORY_FROM_SERVER = 22,
    KIND_DELETE_DIRECTORY_FROM_SERVER = 23,
};

extern Ostrel::Logger::ptr g_log;
extern Ostrel::ConfigVar<bool>::ptr g_softDelete;

bool internalNotificationsOn();
// The version with the largest stime, or null without versions.
const Kelvane::ObjectVersion *newestVersion(const Kelvane::NamedObject &object);
std::string metadataText(const Kelvane::ObjectVersion &version, const std::string &key);
boost::optional<StatBuf> localStatus(const std::string &path);
// The row describes the local file as it is: same modification time and same size (whole
// seconds alone cannot tell two versions apart).
bool sameContentRecord(const Snapshot::FileInfo &row, const StatBuf &local);
// The snapshot row of a file that holds this listed version: the given size and times, the
// version's originator, object id, format and kind. The plaintext SHA-1, the signature and the
// patch count are the caller's (each reads them its own way).
Snapshot::FileInfo rowOfVersion(const Kelvane::ObjectVersion &version, std::uint64_t size,
                                std::int64_t mtime, std::int64_t stime);

}  // namespace remote
}  // namespace Sync
