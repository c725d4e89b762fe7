#pragma once
// Makes a file-system change and the snapshot row that records it one step for every snapshot
// user: the store's lock is held from construction until unlock or destruction.
#include <set>
#include <string>

#include "ostrel/fibersynchronization.h"
#include "sync/db/snapshot.h"

namespace Sync {

class SQLiteSnapshot;

class AtomicFSAndSnapshotOperation
{
public:
    // snapshot must be a SQLiteSnapshot. roots are the folders the operation may change files
    // under (the sync root, the delete cache); without roots it changes no file itself.
    explicit AtomicFSAndSnapshotOperation(
        const Snapshot::ptr &snapshot,
        const std::set<std::string> &roots = std::set<std::string>());
    AtomicFSAndSnapshotOperation(const AtomicFSAndSnapshotOperation &) = delete;
    AtomicFSAndSnapshotOperation &operator=(const AtomicFSAndSnapshotOperation &) = delete;

    virtual void storeFile(const std::string &path, const Snapshot::FileInfo *record, bool replace);

    // The file changes, each refused (false, nothing touched) when the target is not a safe place
    // below one of the roots (Sync::isSafeTarget). A failed change leaves the old file in place.
    bool moveFile(const std::string &source, const std::string &destination, bool soft);
    bool copyFile(const std::string &source, const std::string &destination);
    bool removeFile(const std::string &path, bool soft);

    // Releases the store early; later calls of unlock and the destructor do nothing more.
    void unlock() { m_lock.unlock(); }
    bool locked() const { return m_lock.locked(); }

private:
    bool allowed(const std::string &path) const;

    SQLiteSnapshot *m_store;
    Ostrel::ScopedLockImpl<Ostrel::FiberMutex> m_lock;
    Snapshot::ptr m_snapshot;
    std::set<std::string> m_roots;
};

}  // namespace Sync
