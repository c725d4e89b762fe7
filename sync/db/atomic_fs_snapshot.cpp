/*
 * Carries out file changes and snapshot writes while holding the mutex of the SQLite store behind
 * the snapshot. The constructor finds that store and takes its lock; file changes then pass the
 * check against the roots before the free functions of Sync do the work, while storeFile goes
 * directly to the store. A caller makes both changes before unlock, or others can see one without
 * the other.
 */
#include "sync/db/atomic_fs_snapshot.h"

#include <stdexcept>

#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "sync/services/fs_utils.h"
#include "sync/db/sqlite_snapshot.h"

namespace Sync {

namespace {
Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:snapshot");

SQLiteSnapshot *storeOf(const Snapshot::ptr &snapshot)
{
    SQLiteSnapshot *store = dynamic_cast<SQLiteSnapshot *>(snapshot.get());
    if (!store)
        OSTREL_THROW_EXCEPTION(std::invalid_argument("atomic operation needs a SQLite snapshot"));
    return store;
}
}  // namespace

// m_store has to stay declared ahead of m_lock in the class: members are initialised in
// declaration order, and the lock takes its mutex from the store.
AtomicFSAndSnapshotOperation::AtomicFSAndSnapshotOperation(const Snapshot::ptr &snapshot,
                                                           const std::set<std::string> &roots)
    : m_store(storeOf(snapshot)), m_lock(m_store->mutex()), m_snapshot(snapshot), m_roots(roots)
{}

void AtomicFSAndSnapshotOperation::storeFile(const std::string &path,
                                             const Snapshot::FileInfo *record, bool replace)
{
    m_store->storeFile(path, record, replace);
}

bool AtomicFSAndSnapshotOperation::allowed(const std::string &path) const
{
    if (isSafeTarget(path, m_roots))
        return true;
    OSTREL_LOG_ERROR(g_log) << "Refusing to change " << path
                            << ": not a place below the sync folder";
    return false;
}

bool AtomicFSAndSnapshotOperation::moveFile(const std::string &source,
                                            const std::string &destination, bool soft)
{
    // The Sync:: prefix is needed: the plain name would find this member and call it without end.
    return allowed(destination) && Sync::moveFile(source, destination, soft);
}

bool AtomicFSAndSnapshotOperation::copyFile(const std::string &source,
                                            const std::string &destination)
{
    return allowed(destination) && Sync::copyFile(source, destination);
}

bool AtomicFSAndSnapshotOperation::removeFile(const std::string &path, bool soft)
{
    return allowed(path) && Sync::removeFile(path, soft);
}

}  // namespace Sync
