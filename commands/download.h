#pragma once
// The download command's machinery, shared by its two roads (one file by path; the files of a
// restore package): requests, the versions chosen for them, and the downloads themselves.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "kelvane/objectversion.h"

class CommandContext;

namespace Kelvane {
struct NamedObject;
}
namespace Sync {
class SyncEngine;
class VandrilClientEx;
}  // namespace Sync

namespace SyncCommands {

struct DownloadRequest
{
    bool directory = false;
    std::string serverPath;
    std::string version;  // the wanted version's identifier; empty: the newest
    std::string output;   // the local path to write
};
// Keyed by server path; the first request for a path wins.
typedef std::map<std::string, DownloadRequest> DownloadRequestMap;

struct DownloadItem
{
    enum Status { READY = 0, NOT_FOUND = 1, IS_DIRECTORY = 2, NO_SUCH_VERSION = 3, DECRYPT_FAILED = 4 };

    DownloadRequest request;
    Kelvane::ObjectVersion version;
    std::int32_t method = 2;  // Sync::RecvJob::Method
    std::string expectedHash;  // raw SHA-1 from "en2_pt_sha1"; empty when the version has none
    std::int32_t status = READY;
    std::string baseInput;  // the local file a patch is decoded on top of
};

// What the restore road counts.
struct DownloadCounters
{
    std::uint32_t requested = 0;
    std::uint32_t completed = 0;
};

// The text after "===> Failed: " for an item's status.
std::string downloadStatusText(std::int32_t status);

// Lists each request's object and chooses what to fetch. False after "Failed to reach server" or
// when a version choice gave up (items of earlier requests stay).
bool queryFiles(const DownloadRequestMap &requests, std::vector<DownloadItem> &items,
                const std::string &key, const boost::shared_ptr<Sync::VandrilClientEx> &client,
                std::ostream &os, const std::string &basePath, bool rehydrate,
                bool keepIntermediate, bool showProgress);
// Runs one receive job per file item on the calling fiber; false only for no items.
bool downloadItems(const std::vector<DownloadItem> &items, const std::string &key,
                   Sync::SyncEngine &engine,
                   const boost::shared_ptr<Sync::VandrilClientEx> &client, std::ostream &os,
                   bool overwrite, std::uint64_t consoleWidth, bool keepIntermediate,
                   bool contentCheck, DownloadCounters *counters);

// The restore road (cmd_restore.cpp): runs on the engine's I/O manager.
void downloadRestore(const std::string &packagePath, const std::string &output,
                     const std::string &key, bool overwrite, Sync::SyncEngine &engine,
                     std::ostream &os, CommandContext &context);

}  // namespace SyncCommands
