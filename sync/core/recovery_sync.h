#pragma once
// Repairs the server side after the service lost data or asked for a check: lists the whole
// container, compares it with the snapshot's file rows and sends again what the server no longer
// has, or has only in an older version. Never downloads, never deletes, ignores directories.
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "sync/core/full_sync.h"
#include "sync/db/snapshot.h"

namespace Sync {

class LocalFSConfig;
class VandrilClientEx;

// Fills the set with (local path, stime) of every snapshot file below the directory ("" for all).
typedef boost::function<void(const std::string &directory, Snapshot::PathTimeSet &out)>
    SnapshotFileEnumerator;

class RemoteRecoverySync
{
public:
    RemoteRecoverySync(const SnapshotFileWriter &snapshotFileWriter,
                       const FileActionCallback &fileAction, const CancelPredicate &isCancelled,
                       const SnapshotFileEnumerator &snapshotFileEnumerator,
                       boost::shared_ptr<VandrilClientEx> client, LocalFSConfig *localConfig);
    RemoteRecoverySync(const RemoteRecoverySync &) = delete;
    RemoteRecoverySync &operator=(const RemoteRecoverySync &) = delete;

    // The listing's server time in Unix seconds, or 0 when the listing failed. Throws
    // Ostrel::OperationAbortedException when cancelled during the pass over missing files.
    std::int64_t run();

    std::uint64_t missingCount() const { return m_missing; }
    std::uint32_t newerLocalCount() const { return m_newerLocal; }

private:
    void onListedObject(const Kelvane::NamedObject &object);
    void checkListedFile(const Kelvane::NamedObject &object);
    void recordFileState(const std::string &local, const std::string &serverPath,
                         const Kelvane::ObjectVersion &version, std::int32_t patchCount);

    SnapshotFileWriter m_writer;
    FileActionCallback m_fileAction;
    CancelPredicate m_isCancelled;
    SnapshotFileEnumerator m_enumerator;
    boost::shared_ptr<VandrilClientEx> m_client;
    LocalFSConfig *m_localConfig;

    Snapshot::PathTimeSet m_entries;
    std::uint64_t m_missing = 0;
    std::uint32_t m_newerLocal = 0;
};

}  // namespace Sync
