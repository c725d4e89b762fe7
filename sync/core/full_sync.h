#pragma once
// One three-way reconciliation of the local roots, the whole server listing of the container and
// the snapshot: every file and directory gets an action for the engine to carry out, files already
// in agreement get their snapshot rows rebuilt, and the quota figure is recounted.
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "kelvane/namedobject.h"
#include "ostrel/statistics.h"
#include "sync/db/snapshot.h"
#include "sync/db/fs_less.h"
#include "sync/services/fs_utils.h"

namespace Sync {

class LocalFSConfig;
class QuotaUsed;
class VandrilClientEx;

// What the engine is asked to do with one file.
enum FileActionKind : int {
    InSync = 1,
    UploadNew = 2,
    UploadChanged = 3,
    DeleteOnServer = 4,
    DownloadNew = 5,
    DownloadChanged = 6,
    DeleteLocal = 7,
};

// What the engine is asked to do with one directory.
enum DirActionKind : int {
    DirInSync = 1,
    DirUpload = 2,
    DirDeleteOnServer = 3,
    DirCreateLocal = 4,
    DirDeleteLocal = 5,
    DirDeletedBoth = 6,
};

// Writes (record) or deletes (null) the snapshot row of a local path.
typedef boost::function<void(const std::string &localPath, const Snapshot::FileInfo *record)>
    SnapshotFileWriter;
// (local path, local status or none, listed object or none, FileActionKind); the result is not
// used by the reconciliations.
typedef boost::function<int(const std::string &localPath, const boost::optional<StatBuf> &local,
                            const Kelvane::NamedObject *object, int kind)>
    FileActionCallback;
// (local path, server time of the directory's version or 0, DirActionKind).
typedef boost::function<void(const std::string &localPath, std::int64_t stime, int kind)>
    DirActionCallback;
typedef boost::function<bool()> CancelPredicate;

// Patch count of a listed file: consecutive patch versions from the newest.
std::int32_t countPatches(const Kelvane::NamedObject &object);

class FullSync
{
public:
    struct FileCounts
    {
        std::uint64_t invalidPath = 0, remoteTotal = 0, remoteBlacklisted = 0, newlyDeleted = 0,
                      remoteNewer = 0, remoteOnly = 0, localTotal = 0, localOnly = 0,
                      localBlacklisted = 0, localNewer = 0, deletedLocally = 0, vanished = 0,
                      archive = 0, longPath = 0, serverOnly = 0;
        // Files skipped because the listing described them badly (no versions and the like).
        std::uint64_t skipped = 0;
    };
    struct DirCounts
    {
        std::uint64_t localTotal = 0, localOnly = 0, localBlacklisted = 0, remoteTotal = 0,
                      inSync = 0, createLocal = 0, deleteLocal = 0, deletedBoth = 0,
                      deletedLocally = 0, invalidPath = 0, remoteBlacklisted = 0;
    };

    // directoryAction may be empty (then directories are not reconciled).
    FullSync(const SnapshotFileWriter &snapshotFileWriter, const FileActionCallback &fileAction,
             const DirActionCallback &directoryAction, const CancelPredicate &isCancelled,
             bool syncMode, boost::shared_ptr<VandrilClientEx> client, LocalFSConfig *localConfig,
             QuotaUsed *quota);
    FullSync(const FullSync &) = delete;
    FullSync &operator=(const FullSync &) = delete;

    // The listing's server time in Unix seconds, or 0 when the listing failed. Throws
    // Ostrel::OperationAbortedException when cancelled.
    std::int64_t run();

    const FileCounts &counts() const { return m_counts; }
    const DirCounts &dirCounts() const { return m_dirCounts; }

private:
    typedef std::set<std::string, fs_less> PathSet;
    struct ByPath
    {
        bool operator()(const Kelvane::NamedObject &a, const Kelvane::NamedObject &b) const
        {
            return fs_less()(a.fullpath, b.fullpath);
        }
    };
    typedef std::set<Kelvane::NamedObject, ByPath> ObjectSet;

    void scanLocalRoot(const std::string &root);
    void onListedObject(const Kelvane::NamedObject &object);
    void handleListedFile(const Kelvane::NamedObject &object);
    void syncSingleFile(const Kelvane::NamedObject &object, const std::string &local,
                        bool foundLocally);
    void backupSingleFile(const Kelvane::NamedObject &object, const std::string &local,
                          bool foundLocally);
    void resolveChangedFile(const Kelvane::NamedObject &object, const std::string &local,
                            const StatBuf &status);
    void recordFileState(const std::string &local, const std::string &serverPath,
                         std::uint64_t size, std::int64_t mtime, std::int64_t stime,
                         const Kelvane::ObjectVersion &version, std::int32_t patchCount,
                         bool computeSignature);
    bool isUnderMissingRoot(const std::string &path);
    void addParentDirectories();
    void syncDirs();
    void fileAction(const std::string &local, const boost::optional<StatBuf> &status,
                    const Kelvane::NamedObject *object, int kind);
    void checkCancelled();

    SnapshotFileWriter m_writer;
    FileActionCallback m_fileAction;
    DirActionCallback m_directoryAction;
    CancelPredicate m_isCancelled;
    bool m_syncMode;
    boost::shared_ptr<VandrilClientEx> m_client;
    LocalFSConfig *m_localConfig;
    QuotaUsed *m_quota;
    Ostrel::AverageMinMaxStatistic<std::uint64_t> m_signatureTime;
    Ostrel::AverageStatistic<std::uint64_t> m_signatureSize;
    std::vector<std::string> m_missingRoots;
    bool m_missingRootsStale = true;

    PathSet m_localFiles;
    PathSet m_localDirectories;
    ObjectSet m_remoteDirectories;
    FileCounts m_counts;
    DirCounts m_dirCounts;
};

}  // namespace Sync
