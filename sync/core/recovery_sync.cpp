/*
 * Finds files that the server lacks, or holds with an older stime than the snapshot, and passes
 * them to the file action callback. run fills m_entries with the snapshot's paths and then scans
 * the container; onListedObject and checkListedFile strike out the entries they match, sending a
 * file at once when the server's version is older. Whatever is left counts as missing, which holds
 * only after a complete listing, so run deals with the rest last. The set and both counters are
 * shared by these steps and start afresh in each run.
 */
#include "sync/core/recovery_sync.h"

#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "sync/local/local_fs_config.h"
#include "sync/core/remote_sync_internal.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/local/blacklist.h"
#include "sync/local/mdb_scanner.h"
#include "sync/local/pathmapper.h"

namespace Sync {

using remote::metadataText;
using remote::newestVersion;

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:recoverysync");

}  // namespace

// Each of the four callbacks may be empty and is tested before it is called. The client and
// localConfig are used untested, and localConfig is a bare pointer that must outlive this object.
RemoteRecoverySync::RemoteRecoverySync(const SnapshotFileWriter &snapshotFileWriter,
                                       const FileActionCallback &fileAction,
                                       const CancelPredicate &isCancelled,
                                       const SnapshotFileEnumerator &snapshotFileEnumerator,
                                       boost::shared_ptr<VandrilClientEx> client,
                                       LocalFSConfig *localConfig)
    : m_writer(snapshotFileWriter), m_fileAction(fileAction), m_isCancelled(isCancelled),
      m_enumerator(snapshotFileEnumerator), m_client(client), m_localConfig(localConfig)
{}

std::int64_t RemoteRecoverySync::run()
{
    m_entries.clear();
    m_missing = 0;
    m_newerLocal = 0;
    if (m_enumerator)
        m_enumerator(std::string(), m_entries);

    MDBScanner scanner(m_client, m_localConfig->pathMapper().remoteRootPath());
    // Ordinal 0 lists the container from its beginning. A listing of recent changes only would
    // leave unchanged files in m_entries, and they would all be sent again as missing.
    scanner.ordinal = 0;
    Kelvane::VandrilClient::ListOptions &options = scanner.makeListOptions();
    // One version per file is enough, because checkListedFile looks at the newest one only. With
    // deleted files excluded, a file deleted on the server keeps its entry and is treated as
    // missing.
    options.VersionLimit = 1;
    options.ReverseVersionOrder = true;
    options.ExcludeDeletedFiles = true;
    // After a failed listing an entry may remain just because its object was never reached, so
    // nothing is sent from the set and 0 is returned. Files already sent from within the scan stay
    // sent.
    if (!scanner.scan([this](const Kelvane::NamedObject &object) { onListedObject(object); })) {
        m_entries.clear();
        return 0;
    }
    if (m_isCancelled && m_isCancelled()) {
        // Objects listed after the cancellation were not compared: the entries left are not
        // known to be missing.
        m_entries.clear();
        OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
    }

    m_missing = m_entries.size();
    for (const auto &entry : m_entries) {
        if (m_isCancelled && m_isCancelled())
            OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
        const std::string &path = entry.first;
        try {
            if (m_localConfig->blacklist().isBlacklisted(path)) {
                OSTREL_LOG_DEBUG(g_log) << "Ignoring local blacklisted file: " << path;
                continue;
            }
            // A name this computer no longer syncs (an earlier version may have sent it): its row
            // stays as it is and nothing is sent.
            if (m_localConfig->pathMapper().fault(path) != PathFault::NONE) {
                OSTREL_LOG_DEBUG(g_log) << "Ignoring local file that is not synced: " << path;
                --m_missing;
                continue;
            }
            // There is no server version to describe, so the writer gets null where
            // recordFileState would give it a row. This comes before the file is looked up on
            // disk, so a file that has vanished gets the null row too but is not sent.
            if (m_writer)
                m_writer(path, nullptr);
            StatBuf status;
            if (statPath(path, status) != 0) {
                OSTREL_LOG_WARNING(g_log) << "Local file disappeared during scan " << path;
                continue;
            }
            if (m_fileAction)
                m_fileAction(path, status, nullptr, UploadNew);
        } catch (const Ostrel::OperationAbortedException &) {
            // A cancellation has to leave the loop and reach run's caller. Other exceptions
            // concern this one path, so they are logged and the next entry is tried.
            throw;
        } catch (...) {
            OSTREL_LOG_DEBUG(g_log) << "Unable to sync state for " << path << ": "
                                    << boost::current_exception_diagnostic_information();
        }
    }
    m_entries.clear();

    std::string line = "Recovery sync complete.";
    if (m_missing != 0) {
        line += " Uploaded: " + std::to_string(m_missing) +
                " files which were missing from the server.";
        if (m_newerLocal != 0)
            line += " Uploaded: " + std::to_string(m_newerLocal) + " which had newer local versions.";
    } else if (m_newerLocal != 0) {
        line += " Uploaded: " + std::to_string(m_newerLocal) + " which had newer local versions.";
    } else {
        line += "  No files uploaded as a result of recovery sync.";
    }
    OSTREL_LOG_INFO(g_log) << line;
    return scanner.timestamp;
}

// Called by the scanner for each listed object. Errors stay in here so that one bad object does
// not end the whole listing; an abort is swallowed as well, since run asks m_isCancelled itself
// once the scan is over.
void RemoteRecoverySync::onListedObject(const Kelvane::NamedObject &object)
{
    if (m_isCancelled && m_isCancelled()) {
        OSTREL_LOG_TRACE(g_log) << "Ignoring file info while RemoteRecoverySync is being cancelled";
        return;
    }
    if (object.isDirectory)
        return;
    try {
        checkListedFile(object);
    } catch (const Ostrel::OperationAbortedException &) {
    } catch (...) {
        OSTREL_LOG_WARNING(g_log) << "Unable to sync state for " << object.fullpath << ": "
                                  << boost::current_exception_diagnostic_information();
    }
}

// Returns before the Erase guard leave the entry in m_entries. That is harmless for faulty and
// blacklisted paths, because run's pass over the remaining entries applies the same two tests and
// skips them.
void RemoteRecoverySync::checkListedFile(const Kelvane::NamedObject &object)
{
    std::string local;
    try {
        local = m_localConfig->pathMapper().remoteToLocal(object.fullpath);
    } catch (const std::exception &) {
        OSTREL_LOG_DEBUG(g_log) << "Ignoring unsupported file path on server: " << object.fullpath;
        return;
    }
    if (m_localConfig->pathMapper().fault(local) != PathFault::NONE) {
        OSTREL_LOG_DEBUG(g_log) << "Ignoring unsupported file path on server: " << object.fullpath;
        return;
    }
    if (m_localConfig->blacklist().isBlacklisted(local)) {
        OSTREL_LOG_DEBUG(g_log) << "Ignoring blacklisted file on server: " << local;
        return;
    }
    // The set is ordered by path alone (case-insensitively); the stime part is not compared.
    auto it = m_entries.lower_bound(std::make_pair(local, std::uint64_t(0)));
    // lower_bound yields the first entry not ordered before the path, which may be a different,
    // later one. Only when neither path sorts before the other are they the same file.
    if (it == m_entries.end() || fs_less()(local, it->first) || fs_less()(it->first, local))
        return;
    // The server has this file, so its entry must go on every way out, exceptions included, or run
    // would send it again as missing. Erasing last also keeps it->first and it->second valid for
    // the code below.
    struct Erase
    {
        Snapshot::PathTimeSet &set;
        Snapshot::PathTimeSet::iterator it;
        ~Erase() { set.erase(it); }
    } erase{m_entries, it};
    const Kelvane::ObjectVersion *v = newestVersion(object);
    if (!v)
        return;
    // With 250 in the snapshot and 100 on the server, the server has lost a newer version and the
    // file is sent; with 250 on both sides, or more on the server, nothing is done. The cast makes
    // both sides signed.
    if (v->stime < static_cast<std::int64_t>(it->second)) {
        StatBuf status;
        if (statPath(it->first, status) != 0) {
            OSTREL_LOG_DEBUG(g_log) << "Ignoring file: " << it->first
                                    << ", recorded in snaphot but missing from FS";
            return;
        }
        ++m_newerLocal;
        // The row has to be written before the upload is requested: if decoding the hash throws,
        // the file action below is not reached.
        recordFileState(it->first, object.fullpath, *v, countPatches(object));
        if (m_fileAction)
            m_fileAction(it->first, status, &object, UploadChanged);
    }
}

// Builds the row from the server's version, not from the local file, so the writer receives the
// older state that the server really holds.
void RemoteRecoverySync::recordFileState(const std::string &local, const std::string &serverPath,
                                         const Kelvane::ObjectVersion &version,
                                         std::int32_t patchCount)
{
    Snapshot::FileInfo row = remote::rowOfVersion(version, version.size, version.mtime, version.stime);
    // Not caught here: a hash that cannot be read fails this file's check, and it is not sent.
    row.sha1 = m_client->decodePlaintextHash(serverPath, metadataText(version, "en2_pt_sha1"), true,
                                             std::string());
    row.patchcount = patchCount;
    if (m_writer)
        m_writer(local, &row);
}

}  // namespace Sync
