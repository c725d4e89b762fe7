/*
 * Reconciles the local roots with a complete server listing and turns every difference into a
 * callback action. The local scan first fills a set of paths; the listing is then streamed file by
 * file, and a file compared with its local counterpart is taken out of that set, so what remains
 * at the end is treated as new on this side. Directories are only collected while the listing runs
 * and are matched after the files. In sync mode the two sides are merged by version history; in
 * backup mode the server is made to follow the local side. Where a file gets a snapshot row, the
 * row is written before its action is issued.
 */
#include "sync/core/full_sync.h"

#include <chrono>
#include <functional>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "kelvane/vbi/patch_helper.h"
#include "kelvane/vbi/signature.h"
#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "platform/recyclebin.h"
#include "sync/local/local_fs_config.h"
#include "sync/transfer/quota.h"
#include "sync/core/remote_sync_internal.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/local/blacklist.h"
#include "sync/services/fs_scanner.h"
#include "sync/local/mdb_scanner.h"
#include "sync/local/pathmapper.h"
#include "sync/services/file_metadata.h"

namespace Sync {

using remote::metadataText;
using remote::newestVersion;

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:fullsync");

// The variable is looked up as two types because a dynamic cast yields null when the registered
// type differs. With neither registered, the threshold is 262144 bytes (256 KiB).
std::uint64_t minSignatureSize()
{
    auto var = boost::dynamic_pointer_cast<Ostrel::ConfigVar<std::uint64_t>>(
        Ostrel::Config::lookup("patch.minfilesize"));
    if (var)
        return var->value();
    auto asInt =
        boost::dynamic_pointer_cast<Ostrel::ConfigVar<int>>(Ostrel::Config::lookup("patch.minfilesize"));
    return asInt ? static_cast<std::uint64_t>(asInt->value()) : 262144u;
}

// The trailing slash lets a root serve as a prefix: "/data/a/" matches "/data/a/x" but not
// "/data/ab/x". An empty path becomes "/".
std::string withSlash(const std::string &path)
{
    return !path.empty() && path.back() == '/' ? path : path + "/";
}

// Walks what was found only on this side: a blacklisted entry is counted and left alone, any other
// goes to act. A failure of one entry is logged and the walk goes on; a cancellation ends it.
template <class Paths, class Act>
void forEachLocalOnly(const Paths &paths, LocalFSConfig &config, std::uint64_t &only,
                      std::uint64_t &blacklisted, const char *ignoring,
                      const std::function<void()> &checkCancelled, Act act)
{
    // The count starts at the full size and drops by one for each blacklisted entry: 10 paths with
    // 3 blacklisted end as 7 and 3. An entry whose action fails stays counted.
    only = paths.size();
    for (const std::string &path : paths) {
        checkCancelled();
        try {
            if (config.blacklist().isBlacklisted(path)) {
                ++blacklisted;
                --only;
                OSTREL_LOG_DEBUG(g_log) << ignoring << path;
                continue;
            }
            act(path);
        } catch (const Ostrel::OperationAbortedException &) {
            // This handler has to stand before the general one, or a cancellation would be logged
            // as one failed entry and the walk would go on.
            throw;
        } catch (...) {
            OSTREL_LOG_DEBUG(g_log) << "Unable to sync state for " << path << ": "
                                    << boost::current_exception_diagnostic_information();
        }
    }
}

// A listed entry this client does not keep: ignored in sync mode; in backup mode, where the local
// side always wins, deleted on the server (when it has a local name to be deleted by).
void dropListed(bool syncMode, const char *ignoring, const char *deleting,
                const std::string &serverPath, const std::function<void()> &deleteOnServer)
{
    if (syncMode || !deleteOnServer) {
        OSTREL_LOG_DEBUG(g_log) << ignoring << serverPath;
        return;
    }
    OSTREL_LOG_DEBUG(g_log) << deleting << serverPath;
    deleteOnServer();
}

// The current version of a file that is here too: without one nothing can be compared.
const Kelvane::ObjectVersion &requiredVersion(const Kelvane::NamedObject &object,
                                              const std::string &local)
{
    // For a listed file the throw ends just that file: onListedObject catches it, counts the file
    // as skipped and goes on with the listing.
    const Kelvane::ObjectVersion *v = newestVersion(object);
    if (!v) {
        OSTREL_LOG_ERROR(g_log) << "Server didn't return versions for " << local;
        throw std::runtime_error("Full sync requires version info");
    }
    return *v;
}

}  // namespace

// Walks the server-time index backwards and stops at the first version that is not a patch. From
// oldest to newest, full, patch, full, patch, patch gives 2; a newest version that is full gives
// 0.
std::int32_t countPatches(const Kelvane::NamedObject &object)
{
    std::int32_t count = 0;
    const auto &byStime = object.versions.get<Kelvane::NamedObject::ByStime>();
    for (auto it = byStime.rbegin(); it != byStime.rend(); ++it) {
        if (it->type != Kelvane::ObjectVersion::TYPE_PATCH)
            break;
        ++count;
    }
    return count;
}

// The configuration and quota pointers are borrowed and must outlive the object. The quota may be
// null, which turns the recount off; the configuration is used without a null check and is
// required.
FullSync::FullSync(const SnapshotFileWriter &snapshotFileWriter,
                   const FileActionCallback &fileAction, const DirActionCallback &directoryAction,
                   const CancelPredicate &isCancelled, bool syncMode,
                   boost::shared_ptr<VandrilClientEx> client, LocalFSConfig *localConfig,
                   QuotaUsed *quota)
    : m_writer(snapshotFileWriter), m_fileAction(fileAction), m_directoryAction(directoryAction),
      m_isCancelled(isCancelled), m_syncMode(syncMode), m_client(client),
      m_localConfig(localConfig), m_quota(quota), m_signatureTime("us"), m_signatureSize("bytes")
{}

// An empty predicate means the run cannot be cancelled from here.
void FullSync::checkCancelled()
{
    if (m_isCancelled && m_isCancelled())
        OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
}

// With an empty callback the run still counts and still writes snapshot rows; just the actions are
// dropped.
void FullSync::fileAction(const std::string &local, const boost::optional<StatBuf> &status,
                          const Kelvane::NamedObject *object, int kind)
{
    if (m_fileAction)
        m_fileAction(local, status, object, kind);
}

// The order of the phases matters: local scan, listing, local-only files, then directories. Every
// later phase relies on the sets the earlier ones have filled or reduced.
std::int64_t FullSync::run()
{
    // Everything collected by an earlier run is dropped first, so a second run on the same object
    // does not mix its paths and counts with old ones.
    m_localFiles.clear();
    m_localDirectories.clear();
    m_remoteDirectories.clear();
    m_counts = FileCounts();
    m_dirCounts = DirCounts();
    // The total restarts at zero because handleListedFile adds every listed file to it again.
    if (m_quota) {
        m_quota->total = 0;
        m_quota->estimated = false;
    }
    m_missingRootsStale = true;

    // Empties the path sets on every way out, including a failed listing and an exception. The
    // counts are kept, since callers read them through counts() and dirCounts() after the run.
    struct Clear
    {
        FullSync &self;
        ~Clear()
        {
            self.m_localFiles.clear();
            self.m_localDirectories.clear();
            self.m_remoteDirectories.clear();
        }
    } clear{*this};

    PathMapper &mapper = m_localConfig->pathMapper();
    for (const std::string &root : mapper.localRoots())
        scanLocalRoot(root);

    MDBScanner scanner(m_client, mapper.remoteRootPath());
    scanner.ordinal = 0;
    // The options are held by reference, so the changes below reach the scanner's own copy.
    Kelvane::VandrilClient::ListOptions &options = scanner.makeListOptions();
    options.IncludeDirectories = true;
    // Backup mode compares with the newest version alone and has no use for deleted files, so it
    // asks for less. Sync mode needs the older versions and the deletions: resolveChangedFile uses
    // them to recognise a local file as an outdated copy.
    if (!m_syncMode) {
        options.VersionLimit = 1;
        options.ReverseVersionOrder = true;
        options.ExcludeDeletedFiles = true;
    }
    // A failed listing ends the run before the local-only pass; otherwise files the server holds
    // but did not get to list would be uploaded as new. Actions already issued for listed files
    // stand.
    if (!scanner.scan([this](const Kelvane::NamedObject &object) { onListedObject(object); }))
        return 0;
    // A run cancelled while it scanned or listed has seen only part of either side: it must not
    // end as a completed reconciliation.
    checkCancelled();
    // The ordinal is passed on only after a listing that neither failed nor was cancelled.
    m_client->containerContext()->monotonicOrdinal = scanner.ordinal;

    // What is still in the set was not matched by the listing. A blacklisted file the server does
    // list is also still here, because handleListedFile returns before its lookup, so it can
    // appear in both the remote and the local blacklist counts.
    forEachLocalOnly(m_localFiles, *m_localConfig, m_counts.localOnly, m_counts.localBlacklisted,
                     "Ignoring local blacklisted file: ", [this] { checkCancelled(); },
                     [this](const std::string &path) {
                         StatBuf status;
                         // The file may have gone since the scan. No action is needed then, as
                         // there is no listed object to update; it remains in the local-only
                         // count.
                         if (statPath(path, status) != 0) {
                             OSTREL_LOG_WARNING(g_log) << "Local file disappeared during scan "
                                                       << path;
                             return;
                         }
                         fileAction(path, status, nullptr, UploadNew);
                     });

    std::ostringstream summary;
    const FileCounts &c = m_counts;
    summary << "Initial sync complete. (Local ttl:" << c.localTotal << " only: " << c.localOnly
            << " newer: " << c.localNewer;
    // The less common figures are printed only when they are not zero.
    if (c.localBlacklisted)
        summary << " blacklisted: " << c.localBlacklisted;
    if (c.vanished)
        summary << " vanished: " << c.vanished;
    summary << ") (Remote Ttl: " << c.remoteTotal << " only: " << c.remoteOnly
            << " newer: " << c.remoteNewer << " newly deleted: " << c.newlyDeleted
            << " archive: " << c.archive;
    if (c.deletedLocally)
        summary << " deleted locally: " << c.deletedLocally;
    if (c.remoteBlacklisted)
        summary << " blacklisted: " << c.remoteBlacklisted;
    if (c.longPath)
        summary << " long path: " << c.longPath;
    if (c.invalidPath)
        summary << " invalid path: " << c.invalidPath;
    if (c.serverOnly)
        summary << " server only: " << c.serverOnly;
    if (c.skipped)
        summary << " skipped: " << c.skipped;
    summary << ")";
    OSTREL_LOG_INFO(g_log) << summary.str();
    {
        std::ostringstream stats;
        Ostrel::dumpStatistic(stats, m_signatureTime, 0);
        OSTREL_LOG_INFO(g_log) << "Signature calculation stats:" << stats.str();
    }
    {
        std::ostringstream stats;
        Ostrel::dumpStatistic(stats, m_signatureSize, 0);
        OSTREL_LOG_INFO(g_log) << "Signature sizes:" << stats.str();
    }

    // syncDirs calls the directory callback without testing it, so this check is what makes an
    // empty callback allowed.
    if (m_directoryAction)
        syncDirs();
    // A cancellation that arrives late must not yield a timestamp, because a returned time stands
    // for a completed run.
    checkCancelled();
    return scanner.timestamp;
}

// The paths of all roots go into the same two sets, so a path reached through two roots is held
// once. A cancelled scan leaves the sets partial; run() throws before the local-only pass would
// use them.
void FullSync::scanLocalRoot(const std::string &root)
{
    FSScanner scanner(std::set<std::string>{root});
    scanner.scan([this](const std::string &file) { m_localFiles.insert(file); },
                 [this](const std::string &directory) { m_localDirectories.insert(directory); },
                 true, !m_syncMode, [this] { return m_isCancelled && m_isCancelled(); });
}

// Runs inside the listing. Files are reconciled at once and not kept, while directories are stored
// for syncDirs.
void FullSync::onListedObject(const Kelvane::NamedObject &object)
{
    // Returns instead of throwing, so the remaining entries drain without effect and run() raises
    // the cancellation once the scanner has returned.
    if (m_isCancelled && m_isCancelled()) {
        OSTREL_LOG_TRACE(g_log) << "Ignoring file info while FullSync is being cancelled";
        return;
    }
    if (object.isDirectory) {
        // The same folder can be listed more than once. A live entry is kept over later ones,
        // while a deleted one gives way to the next: deleted then live keeps the live one, and so
        // does live then deleted. Set elements cannot be changed in place, hence the erase before
        // the insert.
        auto it = m_remoteDirectories.find(object);
        if (it != m_remoteDirectories.end()) {
            if (!it->deleted)
                return;
            m_remoteDirectories.erase(it);
        }
        m_remoteDirectories.insert(object);
        return;
    }
    ++m_counts.remoteTotal;
    try {
        handleListedFile(object);
    } catch (const Ostrel::OperationAbortedException &) {
    } catch (...) {
        // One badly described file must not stop the reconciliation of all the others (nor,
        // repeated at every start, the engine itself).
        ++m_counts.skipped;
        OSTREL_LOG_WARNING(g_log) << "Unable to sync state for " << object.fullpath << ": "
                                  << boost::current_exception_diagnostic_information();
    }
}

// Filters in a fixed order: mapping to a local path, path faults, the blacklist, presence on this
// side. Only what passes them all reaches the code for the current mode.
void FullSync::handleListedFile(const Kelvane::NamedObject &object)
{
    // The quota is counted before any filter, so files ignored below still add to it.
    if (m_quota)
        m_quota->addListedObject(object);
    std::string local;
    try {
        local = m_localConfig->pathMapper().remoteToLocal(object.fullpath);
    } catch (const std::exception &) {
        ++m_counts.invalidPath;
        OSTREL_LOG_WARNING(g_log) << "Ignoring file at unexpected path on server "
                                  << object.fullpath;
        return;
    }
    const auto deleteOnServer = [&] { fileAction(local, boost::none, &object, DeleteOnServer); };
    const PathFault fault = m_localConfig->pathMapper().fault(local);
    // A length fault alone is let through: if the file is here after all, it is compared like any
    // other; if not, it is counted as a long path further down.
    if (fault != PathFault::NONE && !isLengthFault(fault)) {
        // Kept on the service even in backup mode: it may be a file an earlier version sent,
        // which this one no longer syncs (nor deletes).
        ++m_counts.invalidPath;
        OSTREL_LOG_DEBUG(g_log) << "Ignoring unsupported file path on server: " << object.fullpath;
        return;
    }
    if (m_localConfig->blacklist().isBlacklisted(local)) {
        ++m_counts.remoteBlacklisted;
        dropListed(m_syncMode, "Ignoring blacklisted file on server: ",
                   "Erasing blacklisted file on server: ", object.fullpath, deleteOnServer);
        return;
    }
    auto found = m_localFiles.find(local);
    const bool foundLocally = found != m_localFiles.end();
    // The local file as it is named on disk (the listing may differ in letter case).
    const std::string onDisk = foundLocally ? *found : local;
    // Takes the local entry out of the set when the function ends, also by an exception. Without
    // that, a file whose comparison failed would be left over and uploaded as new. The iterator
    // must stay valid until then, so nothing in between may erase this entry.
    struct Erase
    {
        PathSet &set;
        PathSet::iterator it;
        bool active;
        ~Erase()
        {
            if (active)
                set.erase(it);
        }
    } erase{m_localFiles, found, foundLocally};
    // Nothing local to compare with: a deletion on the server is history, and a file that this
    // machine could not create is left out.
    if (!foundLocally) {
        if (object.deleted) {
            ++m_counts.archive;
            return;
        }
        if (fault != PathFault::NONE) {
            ++m_counts.longPath;
            return;
        }
    }
    if (m_syncMode)
        syncSingleFile(object, onDisk, foundLocally);
    else
        backupSingleFile(object, onDisk, foundLocally);
}

// Equal time and size with the newest version settles the common case without reading the file. A
// missing file is downloaded, and everything else goes to resolveChangedFile.
void FullSync::syncSingleFile(const Kelvane::NamedObject &object, const std::string &local,
                              bool foundLocally)
{
    if (!foundLocally) {
        ++m_counts.remoteOnly;
        fileAction(local, boost::none, &object, DownloadNew);
        return;
    }
    StatBuf status;
    // The file was there during the scan but cannot be read now, so it is treated as absent and
    // fetched again.
    if (statPath(local, status) != 0) {
        ++m_counts.vanished;
        fileAction(local, boost::none, &object, DownloadNew);
        return;
    }
    const Kelvane::ObjectVersion &v = requiredVersion(object, local);
    if (v.mtime == status.mtime && v.size == status.size) {
        recordFileState(local, object.fullpath, status.size, status.mtime, v.stime, v,
                        countPatches(object), true);
        ++m_counts.localTotal;
        fileAction(local, status, &object, InSync);
        return;
    }
    resolveChangedFile(object, local, status);
}

// Expects that the object has a version, which requiredVersion has already established in
// syncSingleFile. The tests run from strongest evidence to weakest: a known older version, a
// deletion, a newer local time, equal content, and finally a conflict that the server wins.
void FullSync::resolveChangedFile(const Kelvane::NamedObject &object, const std::string &local,
                                  const StatBuf &status)
{
    const Kelvane::ObjectVersion &current = *newestVersion(object);
    // A version the server knows with the local file's time and size: the local file is that
    // version (the time alone, in whole seconds, cannot tell two versions apart).
    const Kelvane::ObjectVersion *matching = nullptr;
    const auto &byMtime = object.versions.get<Kelvane::NamedObject::ByMtime>();
    // Say the server has time 100 with size 10, and a current version with time 200 and size 20. A
    // local file of 100 and 10 is the old version and can be replaced; one of 100 and 12 matches
    // nothing and is handled as unknown content below.
    for (auto range = byMtime.equal_range(status.mtime); range.first != range.second;
         ++range.first) {
        if (range.first->size == status.size && range.first->stime != current.stime)
            matching = &*range.first;
    }
    if (matching) {
        // The local file is an unedited copy the server has on record, so following the deletion
        // loses no content.
        if (object.deleted) {
            ++m_counts.newlyDeleted;
            fileAction(local, status, &object, DeleteLocal);
        } else {
            ++m_counts.remoteNewer;
            // The row carries the size and times of the old version that is still on disk, and no
            // signature is computed.
            recordFileState(local, object.fullpath, status.size, status.mtime, matching->stime,
                            current, countPatches(object), false);
            fileAction(local, status, &object, DownloadChanged);
        }
        return;
    }
    // The server deleted the file, but this content is not among its versions. It is uploaded even
    // when it is older than the deletion; the age changes only the log.
    if (object.deleted) {
        if (status.mtime < current.mtime) {
            OSTREL_LOG_WARNING(g_log) << "Local version of " << local
                                      << " is older than deletion on server version, but server "
                                         "has no record of this version.  Uploading file";
        }
        ++m_counts.localNewer;
        fileAction(local, status, &object, UploadChanged);
        return;
    }
    if (status.mtime > current.mtime) {
        // The row holds the server's size and time, not the local ones: with a local time of 300
        // and a server time of 200, it says 200.
        recordFileState(local, object.fullpath, current.size, current.mtime, current.stime,
                        current, countPatches(object), false);
        ++m_counts.localNewer;
        fileAction(local, status, &object, UploadChanged);
        return;
    }
    // Equal time with equal size was settled by the caller, and newer local files have returned
    // above, so a file of equal size is strictly older here. Comparing sizes first avoids hashing
    // files that cannot match.
    if (status.size == current.size) {
        std::string serverSha1;
        try {
            // When the hash cannot be decoded the string stays empty, and an empty hash is not
            // accepted as a match. The file then takes the conflict path below.
            serverSha1 = m_client->decodePlaintextHash(
                object.fullpath, metadataText(current, "en2_pt_sha1"), true, std::string());
        } catch (const Ostrel::OpenSSLException &) {
        }
        if (!serverSha1.empty() && serverSha1 == hashFile(local)) {
            StatBuf now = status;
            if (modificationTimeMatches(current, status)) {
                OSTREL_LOG_VERBOSE(g_log) << local << " lost mtime during original upload.  Server: "
                                          << current.mtime << " Local: " << status.mtime;
            } else {
                OSTREL_LOG_INFO(g_log) << local
                                       << " - contents match server - will adjust mtime to match "
                                          "server.  Server: "
                                       << current.mtime << " Local: " << status.mtime;
                if (m_localConfig->pathMapper().isSafeTarget(local)) {
                    applyTimestamps(local, boost::posix_time::not_a_date_time,
                                    boost::posix_time::not_a_date_time,
                                    boost::posix_time::from_time_t(
                                        static_cast<std::time_t>(current.mtime)));
                }
                // The time is read back so that the row holds what the disk really has, even if
                // the update was refused or rounded. If the file cannot be read any more, the
                // earlier status is used.
                StatBuf again;
                if (statPath(local, again) == 0) {
                    now = again;
                    if (again.mtime != current.mtime) {
                        OSTREL_LOG_WARNING(g_log)
                            << "Failed to update local mtime to same as server's official mtime "
                               "for this content.  Local: "
                            << again.mtime << " Should be : " << current.mtime;
                    }
                }
            }
            // The contents are equal, so a signature of the local file also describes the server's
            // version.
            recordFileState(local, object.fullpath, now.size, now.mtime, current.stime, current,
                            countPatches(object), true);
            ++m_counts.localTotal;
            fileAction(local, now, &object, InSync);
            return;
        }
    }
    OSTREL_LOG_WARNING(g_log) << "Local version of " << local
                              << " is older than server version, but server has no record of "
                                 "this version.  Downloading server version and moving old "
                                 "version to recyle/trash bin";
    // The old version goes to the Trash first; when the Trash refuses it, the file is left alone
    // (no download over it).
    platform::DWORD error = 0;
    // The move is not attempted when the target check refuses the path, and the log then shows
    // error 0. In either case no row, count or action follows.
    if (!m_localConfig->pathMapper().isSafeTarget(local) ||
        (error = platform::moveToRecycleBin(local)) != 0) {
        OSTREL_LOG_WARNING(g_log) << "Failed to move " << local
                                  << " to recycle bin.  Error: " << error
                                  << "; keeping it and not downloading over it";
        return;
    }
    ++m_counts.remoteNewer;
    // No local status is passed, because the old file has just been moved away.
    fileAction(local, boost::none, &object, DownloadChanged);
}

// No branch downloads or changes anything locally. The server copy is left as it is, replaced or
// deleted.
void FullSync::backupSingleFile(const Kelvane::NamedObject &object, const std::string &local,
                                bool foundLocally)
{
    // The row of what the server holds now (the local side will be compared with it later).
    const auto recordServerVersion = [&](const Kelvane::ObjectVersion &v) {
        recordFileState(local, object.fullpath, v.size, v.mtime, v.stime, v, countPatches(object),
                        false);
    };
    if (!foundLocally) {
        // When a whole root is absent, for instance an unmounted drive, its files are not taken as
        // deleted by the user and stay on the server.
        if (isUnderMissingRoot(local)) {
            ++m_counts.serverOnly;
            return;
        }
        ++m_counts.deletedLocally;
        // A missing version is tolerated here, unlike below, because a deletion has nothing to
        // compare; the row is simply not written.
        if (const Kelvane::ObjectVersion *v = newestVersion(object))
            recordServerVersion(*v);
        fileAction(local, boost::none, &object, DeleteOnServer);
        return;
    }
    StatBuf status;
    if (statPath(local, status) != 0) {
        ++m_counts.vanished;
        fileAction(local, boost::none, &object, DeleteOnServer);
        return;
    }
    const Kelvane::ObjectVersion &v = requiredVersion(object, local);
    try {
        // The result is dropped and only the exception matters: a version whose hash cannot be
        // decoded is replaced by a fresh upload, even if its time and size agree.
        m_client->decodePlaintextHash(object.fullpath, metadataText(v, "en2_pt_sha1"), false,
                                      std::string());
    } catch (const Ostrel::OpenSSLException &) {
        recordServerVersion(v);
        ++m_counts.localTotal;
        fileAction(local, status, &object, UploadNew);
        return;
    }
    if (v.mtime == status.mtime && v.size == status.size) {
        recordFileState(local, object.fullpath, status.size, status.mtime, v.stime, v,
                        countPatches(object), true);
        ++m_counts.localTotal;
        fileAction(local, status, &object, InSync);
        return;
    }
    // Any difference leads to an upload, whichever side is newer: a local time of 100 against 200
    // on the server still sends the local file.
    recordServerVersion(v);
    ++m_counts.localNewer;
    fileAction(local, status, &object, UploadChanged);
}

// Size and times are passed apart from the version because a row may describe either the file on
// disk or the server's copy. computeSignature may be true only when the local content equals the
// version, since the signature is read from the local file.
void FullSync::recordFileState(const std::string &local, const std::string &serverPath,
                               std::uint64_t size, std::int64_t mtime, std::int64_t stime,
                               const Kelvane::ObjectVersion &version, std::int32_t patchCount,
                               bool computeSignature)
{
    Snapshot::FileInfo row = remote::rowOfVersion(version, size, mtime, stime);
    try {
        row.sha1 = m_client->decodePlaintextHash(serverPath, metadataText(version, "en2_pt_sha1"),
                                                 true, std::string());
    } catch (const Ostrel::OpenSSLException &) {
        // A hash that cannot be decoded leaves the field empty, and the row is still written.
        row.sha1.clear();
    }
    // The threshold itself is included: with the default, 262144 bytes gets a signature and 262143
    // does not.
    if (computeSignature && size >= minSignatureSize()) {
        const auto started = std::chrono::steady_clock::now();
        Kelvane::VBI::Signature::ptr signature;
        try {
            // A failure here, such as an unreadable file, costs just the signature. The time spent
            // is sampled either way, the size only on success.
            signature = Kelvane::VBI::PatchHelper::signatureForFile(local);
        } catch (...) {
            OSTREL_LOG_DEBUG(g_log) << "No signature for " << local << ": "
                                    << boost::current_exception_diagnostic_information();
        }
        m_signatureTime.sample(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  started)
                .count()));
        if (signature) {
            m_signatureSize.sample(signature->blocks.size());
            row.signature = signature;
        }
    }
    row.patchcount = patchCount;
    // The row lives on this stack frame, so the writer must not keep the pointer after it returns.
    if (m_writer)
        m_writer(local, &row);
}

// The existence of the roots is tested at the first call of a run and remembered, so a long
// listing does not repeat the disk check per file. A missing "/mnt/usb" matches "/mnt/usb/a" but
// neither "/mnt/usb2/a" nor the root path itself.
bool FullSync::isUnderMissingRoot(const std::string &path)
{
    if (m_missingRootsStale) {
        m_missingRoots.clear();
        for (const std::string &root : m_localConfig->pathMapper().localRoots())
            if (!exists(root))
                m_missingRoots.push_back(withSlash(root));
        m_missingRootsStale = false;
    }
    for (const std::string &root : m_missingRoots)
        if (path.compare(0, root.size(), root) == 0)
            return true;
    return false;
}

// Settles the parent directories before the general matching. One that is listed is taken out of
// the remote set, so that syncDirs does not ask for its deletion as a folder missing here; one
// that is not listed is requested as an upload.
void FullSync::addParentDirectories()
{
    PathMapper &mapper = m_localConfig->pathMapper();
    for (const std::string &parent : mapper.calculateParentDirectories()) {
        // The set is ordered by path alone, so an object with nothing but its path is enough for
        // the lookup.
        Kelvane::NamedObject probe;
        probe.fullpath = parent;
        auto it = m_remoteDirectories.find(probe);
        if (it != m_remoteDirectories.end()) {
            m_remoteDirectories.erase(it);
            continue;
        }
        std::string local;
        try {
            local = mapper.remoteToLocal(parent);
        } catch (const std::exception &) {
            continue;
        }
        // Removed from the local set as well, or the local-only pass would request the same upload
        // again.
        m_localDirectories.erase(local);
        m_directoryAction(local, 0, DirUpload);
    }
}

// Matched folders are erased from the local set as the loop goes, so the final pass uploads what
// is left. A bad entry is logged and passed over, while a cancellation ends the loop.
void FullSync::syncDirs()
{
    if (!m_syncMode)
        addParentDirectories();
    PathMapper &mapper = m_localConfig->pathMapper();
    DirCounts &c = m_dirCounts;
    c.localTotal = m_localDirectories.size();
    for (const Kelvane::NamedObject &object : m_remoteDirectories) {
        checkCancelled();
        ++c.remoteTotal;
        try {
            std::string local;
            // A path that cannot be mapped becomes an empty name, so it is counted as invalid
            // below instead of being reported as a failure.
            try {
                local = mapper.remoteToLocal(object.fullpath);
            } catch (const std::exception &) {
                local.clear();
            }
            std::function<void()> deleteOnServer;
            if (!local.empty())
                deleteOnServer = [&] { m_directoryAction(local, 0, DirDeleteOnServer); };
            // A folder no computer may have made, or one too long for this computer: kept on
            // the service in either mode, as its files are.
            if (local.empty() || mapper.fault(local) != PathFault::NONE) {
                ++c.invalidPath;
                OSTREL_LOG_DEBUG(g_log)
                    << "Ignoring unsupported file path on server: " << object.fullpath;
                continue;
            }
            if (m_localConfig->blacklist().isBlacklisted(local)) {
                ++c.remoteBlacklisted;
                dropListed(m_syncMode, "Ignoring blacklisted directory on server: ",
                           "Deleting blacklisted directory on server: ", object.fullpath,
                           deleteOnServer);
                continue;
            }
            const Kelvane::ObjectVersion *v = newestVersion(object);
            if (!v) {
                OSTREL_LOG_ERROR(g_log) << "Server didn't return versions for directory  "
                                        << object.fullpath;
                throw std::runtime_error("Missing version info from server required for Full sync");
            }
            int kind = 0;
            auto found = m_localDirectories.find(local);
            // The action depends on presence here, deletion on the server and the mode. A folder
            // that is here but deleted there is removed locally in sync mode and uploaded again in
            // backup mode.
            if (found != m_localDirectories.end()) {
                m_localDirectories.erase(found);
                if (!object.deleted) {
                    kind = DirInSync;
                    ++c.inSync;
                } else if (m_syncMode) {
                    kind = DirDeleteLocal;
                    ++c.deleteLocal;
                } else {
                    kind = DirUpload;
                }
            } else if (object.deleted) {
                kind = DirDeletedBoth;
                ++c.deletedBoth;
            } else if (m_syncMode) {
                kind = DirCreateLocal;
                ++c.createLocal;
            } else {
                // A root is tested separately because isUnderMissingRoot does not match the root
                // path itself. Two paths count as equal when neither sorts before the other, the
                // same rule the path sets use. Roots and folders below a missing root stay on the
                // server, with no action and no count.
                bool isRoot = false;
                for (const std::string &root : mapper.localRoots())
                    isRoot = isRoot || (!fs_less()(root, local) && !fs_less()(local, root));
                if (isRoot || isUnderMissingRoot(local))
                    continue;
                kind = DirDeleteOnServer;
                ++c.deletedLocally;
            }
            m_directoryAction(local, v->stime, kind);
        } catch (const Ostrel::OperationAbortedException &) {
            throw;
        } catch (...) {
            OSTREL_LOG_WARNING(g_log) << "Unable to sync state for " << object.fullpath << ": "
                                      << boost::current_exception_diagnostic_information();
        }
    }
    // These folders have no server version to take a time from, so 0 is passed.
    forEachLocalOnly(m_localDirectories, *m_localConfig, c.localOnly, c.localBlacklisted,
                     "Ignoring local blacklisted directory: ", [this] { checkCancelled(); },
                     [this](const std::string &local) { m_directoryAction(local, 0, DirUpload); });
    std::ostringstream line;
    line << "Directory synchronization complete. " << c.inSync << " folders are 'in sync'."
         << "(Local ttl:" << c.localTotal << " only: " << c.localOnly;
    if (c.localBlacklisted)
        line << " blacklisted: " << c.localBlacklisted;
    // Here "only" is the number of folders to create locally, and "archive" the number deleted on
    // both sides.
    line << ") (Remote Ttl: " << c.remoteTotal << " only: " << c.createLocal
         << " newly deleted: " << c.deleteLocal << " archive: " << c.deletedBoth;
    if (c.deletedLocally)
        line << " deleted locally: " << c.deletedLocally;
    if (c.invalidPath)
        line << " invalid path: " << c.invalidPath;
    if (c.remoteBlacklisted)
        line << " blacklisted: " << c.remoteBlacklisted;
    line << ")";
    OSTREL_LOG_INFO(g_log) << line.str();
}

}  // namespace Sync
