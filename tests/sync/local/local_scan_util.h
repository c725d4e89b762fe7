#pragma once
// Helpers of the change detector tests: a snapshot, mapper and blacklist over a temporary sync
// folder, a recorder of the detector's reports, and a way to make folders unreadable although
// the tests run with every privilege.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "sync/db/snapshot.h"
#include "sync/local/blacklist.h"
#include "sync/local/local_change_detector.h"
#include "sync/local/pathmapper_sync.h"
#include "sync/local/local_watch_util.h"
#include "sync/no_permission_override.h"

namespace localtest {

// The detector's reports, in order: "+f path" new or changed file, "-f path" deleted file,
// "+d path", "-d path".
class Reports
{
public:
    Sync::LocalChangeDetector::ChangeCallback files();
    Sync::LocalChangeDetector::ChangeCallback directories();
    std::vector<std::string> all() const;
    std::size_t size() const;
    std::size_t count(const std::string &report) const;
    void clear();

private:
    void add(const std::string &text);
    mutable std::mutex m_mutex;
    std::vector<std::string> m_reports;
};

// A sync folder ("root" in a temporary folder) with a snapshot beside it.
class SyncTree
{
public:
    SyncTree();
    const std::string &root() const { return m_root; }
    std::string path(const std::string &relative) const { return m_root + "/" + relative; }
    Sync::Snapshot::ptr snapshot() const { return m_snapshot; }
    Sync::SyncPathMapper &mapper() { return m_mapper; }
    Sync::BlackList &blacklist() { return m_blacklist; }

    void mkdir(const std::string &relative);
    void write(const std::string &relative, const std::string &data = "x");
    // Records the file as it is now (size and modification time) in the snapshot.
    void recordFile(const std::string &relative);
    // Records a file that is not there (or not as it is).
    void recordFile(const std::string &relative, std::uint64_t size, std::int64_t mtime,
                    const std::string &sha1 = std::string());
    void recordDirectory(const std::string &relative);
    // Records everything below the root as it is now, the root included.
    void recordAll();

private:
    TempDir m_dir;
    std::string m_root;
    Sync::Snapshot::ptr m_snapshot;
    Sync::SyncPathMapper m_mapper;
    Sync::BlackList m_blacklist;
};

using synctest::NoPermissionOverride;

}  // namespace localtest
