/*
 * Turns raw engine data into what console commands print or pass on: sizes, durations and states
 * as text, the storage an object's versions take, a download key and the engine's root paths. The
 * functions keep no state between calls, so their order is free. Two of them build on others here:
 * the storage count without a time argument fills in the clock and calls the one that has it, and
 * the key option reader sends both of its sources through the same text-to-key selection. Bad
 * input comes back as false or an empty string.
 */
#include "commands/command_output.h"

#include <algorithm>
#include <ctime>
#include <ostream>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>

#include "kelvane/key_manager.h"
#include "kelvane/namedobject.h"
#include "sync/local/local_fs_config.h"
#include "sync/core/sync_engine.h"
#include "sync/local/backuppaths_impl.h"
#include "sync/local/pathmapper.h"
#include "sync/services/file_metadata.h"
#include "sync/services/fs_utils.h"
#include "sync/transfer/transfer_job.h"

namespace SyncCommands {

std::string formatSize(std::uint64_t size, bool humanReadable)
{
    static const char *const units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    if (!humanReadable || size <= 1023)
        return std::to_string(size);
    // The limit is kept as a double: 1024 to the sixth power is past 64 bits.
    double limit = 1024;
    // The limit stays one unit above index, hence the division by limit / 1024 at the end. For
    // 1536 the loop runs once, giving limit 1048576 and index 1, and 1536 / 1024 prints as
    // "1.50KB". Index stops at 5, so larger sizes stay in PB: the greatest 64-bit size prints as
    // "16384.00PB".
    int index = 0;
    while (static_cast<double>(size) >= limit && index < 5) {
        limit *= 1024;
        ++index;
    }
    return (boost::format("%.2f%s") % (static_cast<double>(size) / (limit / 1024)) % units[index])
        .str();
}

std::string formatTransferTime(std::int64_t microseconds)
{
    // Division drops the fraction: 15999 gives "15 ms". From one second up, whole seconds are
    // passed on, so 65000000 becomes 65.
    if (microseconds > -1000000 && microseconds < 1000000)
        return std::to_string(microseconds / 1000) + " ms";
    return Sync::formatDuration(microseconds / 1000000);
}

std::string syncStatusName(int status)
{
    switch (status) {
    case 0:
        return "Unknown";
    case 1:
        return "In Sync";
    case 2:
        return "Out of Sync";
    case 3:
        return "Ignored";
    default:
        return "Unknown Status";
    }
}

std::string printJobState(const Sync::TransferJob &job) { return job.stateDescription(); }

bool objectStorageUse(const Kelvane::NamedObject &object, std::uint64_t &currentSize,
                      std::uint64_t &currentStorage, std::uint64_t &storage30,
                      std::uint64_t &storage90)
{
    // The clock is read once, so both windows are measured from the same second.
    return objectStorageUse(object, static_cast<std::int64_t>(std::time(nullptr)), currentSize,
                            currentStorage, storage30, storage90);
}

bool objectStorageUse(const Kelvane::NamedObject &object, std::int64_t now,
                      std::uint64_t &currentSize, std::uint64_t &currentStorage,
                      std::uint64_t &storage30, std::uint64_t &storage90)
{
    currentSize = currentStorage = storage30 = storage90 = 0;
    const auto &byStime = object.versions.get<Kelvane::NamedObject::ByStime>();
    if (byStime.empty())
        return false;
    // A deleted newest version leaves the current size at 0, and the walk below then leaves the
    // current storage at 0 too.
    if (!byStime.rbegin()->deleted)
        currentSize = byStime.rbegin()->size;
    bool totalStopped = false, stopped30 = false, stopped90 = false;
    // Walks from newest to oldest. Inside a window each version counts; beyond it, versions still
    // count up to and including the first full or deleted one, because the state at the window's
    // start depends on them. Example: full 100 at 10 days, patch 5 at 40, full 80 at 50, full 70
    // at 60. The 30-day sum is 100 + 5 + 80 = 185, the 90-day sum 255 and the current storage 100.
    for (auto it = byStime.rbegin(); it != byStime.rend(); ++it) {
        const Kelvane::ObjectVersion &v = *it;
        const std::uint64_t f = v.deleted ? 0 : v.patchSize;
        const bool chainEnds = v.deleted || v.type != Kelvane::ObjectVersion::TYPE_PATCH;
        if (v.deleted) {
            totalStopped = true;
        } else if (!totalStopped) {
            currentStorage += f;
            if (v.type != Kelvane::ObjectVersion::TYPE_PATCH)
                totalStopped = true;
        }
        const std::int64_t age = now - v.stime;
        // Callers must ignore the outputs on false: the current size and storage may already be
        // filled in here.
        if (age < 0)
            return false;
        if (age <= 2592000) {
            storage30 += f;
        } else if (!stopped30) {
            storage30 += f;
            stopped30 = chainEnds;
        }
        if (age <= 7776000) {
            storage90 += f;
        } else if (!stopped90) {
            storage90 += f;
            stopped90 = chainEnds;
        }
    }
    return true;
}

std::string selectKeyFromText(const std::string &text)
{
    try {
        Kelvane::KeyManager::KeyCandidates candidates = Kelvane::KeyManager::userKeysFromText(text);
        std::vector<Kelvane::KeyManager::KeyCandidate> ordered(candidates.begin(), candidates.end());
        // The stable sort keeps candidates of equal format in the order they were delivered, so
        // the choice among them does not vary.
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const Kelvane::KeyManager::KeyCandidate &a, const Kelvane::KeyManager::KeyCandidate &b) {
                             return a.format < b.format;
                         });
        return ordered.empty() ? std::string() : ordered.front().key;
    } catch (...) {
        return std::string();
    }
}

bool readDownloadKey(const boost::program_options::variables_map &vm, std::ostream &os,
                     const std::string &baseDirectory, std::string &key)
{
    key.clear();
    // A key file wins when both options are given. With neither, the result is true and the key
    // empty, so an empty key after true means that none was asked for.
    if (!vm.count("key-file")) {
        if (!vm.count("key"))
            return true;
        key = selectKeyFromText(vm["key"].as<std::string>());
        if (key.empty()) {
            os << "Invalid --key argument" << std::endl;
            return false;
        }
        return true;
    }
    const std::string given = vm["key-file"].as<std::string>();
    std::string path;
    try {
        path = Sync::makeAbsolutePath(given, baseDirectory);
    } catch (const boost::filesystem::filesystem_error &e) {
        os << "Failed to read from key file: " << given << ": " << e.code().message()
           << std::endl;
        return false;
    }
    key = selectKeyFromText(Kelvane::KeyManager::readKeyFile(path));
    if (key.empty()) {
        os << "Failed to read from key file: " << path << std::endl;
        return false;
    }
    return true;
}

std::set<std::string, Sync::fs_less> engineRootPaths(Sync::SyncEngine &engine)
{
    std::set<std::string, Sync::fs_less> roots;
    if (engine.isSyncMode()) {
        const Sync::PathMapper::RootSet &mapped = engine.localFSConfig().pathMapper().localRoots();
        roots.insert(mapped.begin(), mapped.end());
    } else {
        // The set drops paths that fs_less holds equal, so a folder configured twice under that
        // order appears once.
        for (const std::string &p : Sync::BackupPaths::getBackupPaths(engine.configStore()))
            roots.insert(p);
    }
    return roots;
}

}  // namespace SyncCommands
