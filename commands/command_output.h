#pragma once
// Helpers the console's commands share: size and status texts, a transfer job's state text, the
// storage a stored file's versions take, reading a key for the download command, and the roots
// the engine works on.
#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>

#include <boost/program_options/variables_map.hpp>

#include "sync/db/fs_less.h"

namespace Kelvane {
struct NamedObject;
}
namespace Sync {
class SyncEngine;
class TransferJob;
}  // namespace Sync

namespace SyncCommands {

// "1.50KB" (B, KB, MB, GB, TB, PB; two decimals) when humanReadable and the size is above 1023,
// else the plain number of bytes.
std::string formatSize(std::uint64_t size, bool humanReadable);
// A transfer's duration given in microseconds (as the metrics database keeps it): whole
// milliseconds under a second ("15 ms"), else hours, minutes and seconds ("00:01:05").
std::string formatTransferTime(std::int64_t microseconds);
// 0 "Unknown", 1 "In Sync", 2 "Out of Sync", 3 "Ignored", else "Unknown Status".
std::string syncStatusName(int status);
// The job's state as the queue listing shows it, with its error for a failed or aborted job.
std::string printJobState(const Sync::TransferJob &job);
// What the object's versions take on the service: the newest version's size, the storage of the
// newest version with the patches it depends on, and what versions stored in the last 30 and 90
// days take (plus the chain reaching back into them). False without versions or for a version
// stored in the future.
bool objectStorageUse(const Kelvane::NamedObject &object, std::uint64_t &currentSize,
                      std::uint64_t &currentStorage, std::uint64_t &storage30,
                      std::uint64_t &storage90);
// The same, at a given time (Unix seconds).
bool objectStorageUse(const Kelvane::NamedObject &object, std::int64_t now,
                      std::uint64_t &currentSize, std::uint64_t &currentStorage,
                      std::uint64_t &storage30, std::uint64_t &storage90);
// The key of the lowest key format the text may stand for; empty when none (or on any error).
std::string selectKeyFromText(const std::string &text);
// The download command's key from its "key" or "key-file" option (relative key files against
// baseDirectory). False, after a line on os, when the key could not be had.
bool readDownloadKey(const boost::program_options::variables_map &vm, std::ostream &os,
                     const std::string &baseDirectory, std::string &key);
// Sync mode: the path mapper's roots; backup mode: the backup paths of the configuration store.
std::set<std::string, Sync::fs_less> engineRootPaths(Sync::SyncEngine &engine);

}  // namespace SyncCommands
