/*
 * Turns the server's change listings into local changes. Objects arrive in onScanItem, from the
 * first listing in run() or from the change detector. Deletions are handled as they come, while
 * the rest waits in m_deferred until the scan ends and the marked folder deletions have been
 * carried out. Snapshot rows decide what may be touched: a file whose size or mtime differs from
 * its row counts as changed by the user and is neither replaced nor removed here. The listing
 * position ("mo") goes into the snapshot only when the receive queue is idle and both m_failed and
 * m_heldPaths are empty, so unfinished work is listed again after a restart.
 */
#include "sync/core/remote_sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/pointer_cast.hpp>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "platform/recyclebin.h"
#include "sync/local/local_fs_config.h"
#include "sync/transfer/quota.h"
#include "sync/core/remote_change_detector.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/db/atomic_fs_snapshot.h"
#include "sync/db/deletecache.h"
#include "sync/db/snapshot.h"
#include "sync/local/blacklist.h"
#include "sync/db/fs_less.h"
#include "sync/local/mdb_scanner.h"
#include "sync/local/pathmapper.h"
#include "sync/services/file_metadata.h"
#include "sync/services/fs_utils.h"
#include "sync/services/notifications.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/recv_job.h"
#include "sync/transfer/recv_queue.h"
#include "sync/transfer/send_job.h"
#include "sync/transfer/send_queue.h"
#include "sync/core/remote_sync_internal.h"

namespace Sync {

namespace remote {

// Has external linkage because the download half of the synchroniser logs through it too.
Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:sync");

Ostrel::ConfigVar<bool>::ptr g_softDelete =
    Ostrel::Config::lookup("zosync.softdelete", false, "Send user files to trash/recycle bin");

// The setting is looked up by name on each call. A variable that is not registered, or not of type
// bool, makes the cast yield null and counts as switched off.
bool internalNotificationsOn()
{
    auto var = boost::dynamic_pointer_cast<Ostrel::ConfigVar<bool>>(
        Ostrel::Config::lookup("zosync.notifyinternal"));
    return var && var->value();
}

// The result points into the object's own container, so it is valid only while the object lives
// and its versions stay unchanged. handleListed tests for null once, which is why the handlers
// behind it use the pointer without asking again.
const Kelvane::ObjectVersion *newestVersion(const Kelvane::NamedObject &object)
{
    if (object.versions.empty())
        return nullptr;
    // The index is ordered by stime, so its last element is the newest version. On an empty
    // container there would be no such element, hence the test above.
    return &*object.versions.get<Kelvane::NamedObject::ByStime>().rbegin();
}

// A missing key and an empty value look the same to the caller; both give an empty string.
std::string metadataText(const Kelvane::ObjectVersion &version, const std::string &key)
{
    auto it = version.metadata.find(key);
    return it == version.metadata.end() ? std::string() : it->second;
}

// Gives none for whatever reason the status cannot be read, so callers treat a file they cannot
// look at like one that is not there.
boost::optional<StatBuf> localStatus(const std::string &path)
{
    StatBuf buf;
    if (statPath(path, buf) != 0)
        return boost::none;
    return buf;
}

// Compares without reading the content. A row with size 120 and mtime 1000 matches a file of 120
// bytes with mtime 1000; the same file with mtime 1005 counts as edited here.
bool sameContentRecord(const Snapshot::FileInfo &row, const StatBuf &local)
{
    return row.mtime == local.mtime && row.size == local.size;
}

// Size and mtime are passed in, not taken from the version, because the row has to describe the
// file as it stands on disk: sameContentRecord compares exactly these two later. The SHA-1, the
// signature and the patch count are left for the caller to fill.
Snapshot::FileInfo rowOfVersion(const Kelvane::ObjectVersion &version, std::uint64_t size,
                                std::int64_t mtime, std::int64_t stime)
{
    Snapshot::FileInfo row;
    row.size = size;
    row.mtime = mtime;
    row.stime = stime;
    row.originator = metadataText(version, "zosync.hosts");
    row.objectid = objectIdOf(version);
    row.format = version.format;
    row.isPatch = version.type;
    return row;
}

}  // namespace remote

using namespace remote;

namespace {

// A listed file that the snapshot records under a name of other letter case is another file
// here: it is left alone (what names the listing's case).
bool isDuplicateName(const std::string &local, const std::string &recorded, const char *what)
{
    // With a local path of "docs/a.txt" and a recorded one of "Docs/A.txt" the answer is true and
    // the caller drops the event. An empty recorded path means there is no other spelling to
    // respect.
    if (recorded.empty() || recorded == local)
        return false;
    OSTREL_LOG_WARNING(g_log) << what << local << "; existing name " << recorded;
    return true;
}

// The download of the server path that the receive queue holds, if any; sameVersion tells
// whether it fetches this very version (then the listing asks for nothing new).
boost::shared_ptr<RecvJob> queuedDownload(const boost::shared_ptr<RecvQueue> &queue,
                                          const Kelvane::NamedObject &object,
                                          const Kelvane::ObjectVersion &version, bool &sameVersion)
{
    // The job is returned even when it fetches another version: onRemoteFile needs to know that
    // some download for the path exists, so as not to adjust the quota a second time. sameVersion
    // is set on every path, false when there is no queue or no job.
    boost::shared_ptr<RecvJob> job =
        queue ? queue->findJob(object.fullpath) : boost::shared_ptr<RecvJob>();
    sameVersion = job && job->stime == version.stime;
    if (sameVersion) {
        OSTREL_LOG_VERBOSE(g_log) << "Already downloading " << object.fullpath << " version "
                                  << version.stime << "; ignoring duplicate download request";
    }
    return job;
}

// A missing file queue or send queue means that nothing is waiting to go up.
bool isUploadQueued(const boost::shared_ptr<FileQueue> &fileQueue, const std::string &serverPath)
{
    return fileQueue && fileQueue->sendQueue() && fileQueue->sendQueue()->isQueued(serverPath);
}

// A new version of another device that was not based on the version this machine uploaded last
// (a new file of the same name whose check ran before this machine's upload landed: the service
// has no conditional creation), with no deletion in between that saw it.
bool replacedOwnUploadUnseen(const Kelvane::NamedObject &object,
                             const Kelvane::ObjectVersion &version, const Snapshot::FileInfo &row,
                             const std::string *machineName)
{
    // Only a row written by this machine's own upload qualifies, and only a version later than it
    // can have replaced it.
    if (!machineName || machineName->empty() || row.originator != *machineName ||
        version.stime <= row.stime)
        return false;
    if (metadataText(version, "zosync.hosts") == *machineName)
        return false;
    // A parent at or after the row shows that the other device had seen the upload. With the row
    // at 500, a parent of 500 ends here with false, while 400 goes on, as does a missing or
    // unreadable parent, which reads as -1.
    if (getMetadataNumber(version.metadata, "zosync.parent_stime", -1) >= row.stime)
        return false;
    // With the row at 500 and the new version at 700, a deletion at 600 means the name had been
    // freed in between, so the new file did not replace the upload itself. The bounds are strict
    // on both sides.
    for (const Kelvane::ObjectVersion &other : object.versions) {
        if (other.deleted && other.stime > row.stime && other.stime < version.stime)
            return false;
    }
    return true;
}

// A deletion decided against an older version than the one this machine uploaded last.
bool deletedBeforeOwnUpload(const Kelvane::ObjectVersion &deletion, const Snapshot::FileInfo &row,
                            const std::string *machineName)
{
    // With the row at 500, a deletion that saw 400 gives true and one that saw 500 gives false. A
    // deletion without a readable parent gives -1, hence false, and is carried out in the ordinary
    // way.
    const std::int64_t seen = getMetadataNumber(deletion.metadata, "zosync.parent_stime", -1);
    return seen >= 0 && row.stime > seen && machineName && row.originator == *machineName;
}

}  // namespace

// The whole text has to be a number: "12" gives 12, whereas "12s" gives the default, just as a
// missing key does. Callers that pass -1 read it as "not known", which works because server times
// are not negative.
std::int64_t getMetadataNumber(const std::map<std::string, std::string> &metadata,
                               const std::string &key, std::int64_t defaultValue)
{
    auto it = metadata.find(key);
    if (it == metadata.end())
        return defaultValue;
    try {
        return boost::lexical_cast<std::int64_t>(it->second);
    } catch (const boost::bad_lexical_cast &) {
        return defaultValue;
    }
}

// Builds and wires the parts but starts nothing; run() does that. The configuration, the quota,
// the machine name and the download cache path are kept as plain pointers and must outlive this
// object. The configuration must not be null, since it is used right here; the quota and the
// machine name may be.
RemoteSynchronizer::RemoteSynchronizer(
    boost::shared_ptr<Ostrel::IOManager> ioManager, boost::shared_ptr<VandrilClientEx> client,
    boost::shared_ptr<VandrilConnector> connector, boost::shared_ptr<Snapshot> snapshot,
    LocalFSConfig *localConfig, QuotaUsed *quota, const std::string *machineName,
    const std::string &deleteCachePath, const std::string *downloadCachePath,
    const ConnectionStatusCallback &connectionStatus, const RescanCheckCallback &rescanCheck,
    bool continuous)
    : m_ioManager(ioManager), m_client(client), m_connector(connector), m_snapshot(snapshot),
      m_localConfig(localConfig), m_quota(quota), m_machineName(machineName),
      m_downloadCachePath(downloadCachePath), m_continuous(continuous)
{
    // The download cache holds the user's files while they arrive: private to the user.
    if (m_downloadCachePath && !m_downloadCachePath->empty()) {
        // A mode given at creation does not narrow a folder that exists already, so makePrivate
        // follows. A failure is logged and construction goes on.
        if (mkdir_p(*m_downloadCachePath, 0700))
            makePrivate(*m_downloadCachePath);
        else
            OSTREL_LOG_ERROR(g_log) << "Failed to create download cache path " << *m_downloadCachePath;
    }
    // The callbacks hold a bare this pointer, so none of them may run once this object is gone.
    // The detector feeds the same onScanItem as the first listing in run(), so both take the same
    // path through the handlers.
    m_detector.reset(new RemoteChangeDetector(
        ioManager, client, connector, m_localConfig->pathMapper().remoteRootPath(),
        [this](const Kelvane::NamedObject &object) { onScanItem(object); },
        [this] { onScanStart(); },
        [this](const std::string &root, std::int64_t ordinal) { onScanComplete(root, ordinal); },
        connectionStatus, rescanCheck));
    // A scan that breaks off has to give back the hold taken in onScanStart, since onScanComplete
    // does that only for scans that finish.
    m_detector->setScanAbortedCallback([this] { onScanAborted(); });
    // With an empty path, or when the constructor throws, m_deleteCache stays null. setAside then
    // sends removed files to the Trash, and requestDownload looks for known content only in the
    // sync folder.
    if (!deleteCachePath.empty()) {
        try {
            m_deleteCache.reset(new DeleteCache(deleteCachePath));
        } catch (...) {
            OSTREL_LOG_WARNING(g_log) << "failed to create delete cache in " << deleteCachePath
                                      << ": " << boost::current_exception_diagnostic_information();
        }
    }
}

RemoteSynchronizer::~RemoteSynchronizer() {}

// Returns a shared pointer, so a caller that keeps it can go on using the queue even if
// setFileQueue replaces the file queue meanwhile. It is empty when no file queue is set, and
// callers test for that.
boost::shared_ptr<RecvQueue> RemoteSynchronizer::recvQueue() const
{
    return m_fileQueue ? m_fileQueue->recvQueue() : boost::shared_ptr<RecvQueue>();
}

void RemoteSynchronizer::setFileQueue(const boost::shared_ptr<FileQueue> &queue)
{
    // The old queue loses its callback before it is let go; otherwise a download finishing there
    // would still call into this object. Passing null just detaches.
    if (m_fileQueue)
        m_fileQueue->setRecvCompleteCallback(FileQueue::RecvCompleteCallback());
    m_fileQueue = queue;
    if (m_fileQueue)
        m_fileQueue->setRecvCompleteCallback(
            [this](const boost::shared_ptr<RecvJob> &job) { onReceiveComplete(job); });
}

void RemoteSynchronizer::setMetrics(const boost::shared_ptr<Metrics> &metrics)
{
    // May be null; recordDownloadMetrics then records nothing.
    m_metrics = metrics;
}

// If the full sync is not yet done, the container is first listed from the known ordinal and
// everything listed is worked off. Then the detector is run in either case. The position is
// offered for saving at the end, which does nothing while downloads are still under way.
void RemoteSynchronizer::run()
{
    if (m_fullSyncDone) {
        OSTREL_LOG_INFO(g_log) << "Starting remote synchronizer";
    } else {
        const std::int64_t ordinal = m_client->containerContext()->monotonicOrdinal.load();
        OSTREL_LOG_INFO(g_log) << "Synchronizing container (incremental initial sync) " << ordinal;
        // Fetched once, so that the hold is begun and ended on the same queue. Each begin needs
        // its end: the catch block below gives the hold back before it passes the exception on.
        boost::shared_ptr<RecvQueue> queue = recvQueue();
        if (queue)
            queue->beginHold();
        try {
            MDBScanner scanner(m_client, m_localConfig->pathMapper().remoteRootPath());
            // An unknown ordinal (-1) lists the whole container.
            scanner.ordinal = std::max<std::int64_t>(0, ordinal);
            // Folders have to be listed as well, since onRemoteDirectory makes them, records them
            // and marks their deletion.
            scanner.makeListOptions().IncludeDirectories = true;
            // The ordinal advances only when the scan reports success. After a failed scan the old
            // position stays, and what was collected up to then is still processed below.
            if (scanner.scan([this](const Kelvane::NamedObject &object) { onScanItem(object); }))
                m_client->containerContext()->monotonicOrdinal = scanner.ordinal;
            // Folder deletions go before the deferred creations: if the service now has a file
            // where a folder was, the folder must be gone first, because requestDownload gives up
            // on a path that is a folder here.
            applyDirectoryDeletions();
            processDeferredChanges();
        } catch (...) {
            if (queue)
                queue->endHold();
            throw;
        }
        if (queue)
            queue->endHold();
    }
    m_detector->run();
    persistOrdinalIfIdle();
}

void RemoteSynchronizer::cancel()
{
    // exchange returns the earlier value, so only the first of several calls, from whatever
    // thread, goes on to the detector.
    if (m_cancelled.exchange(true))
        return;
    if (m_detector)
        m_detector->cancel();
}

void RemoteSynchronizer::stop()
{
    // The flag is set before the detector is stopped, so that onScanItem and the loop over
    // deferred changes return early instead of working through the rest.
    cancel();
    if (m_detector) {
        OSTREL_LOG_VERBOSE(g_log) << "Stopping remote scanner...";
        m_detector->stop();
    }
}

bool RemoteSynchronizer::isCancelled() const { return m_cancelled.load(); }

boost::shared_ptr<RemoteChangeDetector> RemoteSynchronizer::remoteChangeDetector()
{
    return m_detector;
}

void RemoteSynchronizer::cleanDeleteCache()
{
    // The callback lets the cleanup notice a cancel that comes while it is running.
    if (m_deleteCache)
        m_deleteCache->cleanup([this] { return isCancelled(); });
}

// A listing that queued downloads ends with a busy queue, and persistOrdinalIfIdle declines at
// that moment. This is the later chance to save the position.
void RemoteSynchronizer::onAllDownloadsComplete()
{
    OSTREL_LOG_TRACE(g_log) << "All downloads complete - checking if mo can be persisted";
    persistOrdinalIfIdle();
}

// Has to be followed by exactly one onScanAborted, which a completed scan reaches through
// onScanComplete.
void RemoteSynchronizer::onScanStart()
{
    boost::shared_ptr<RecvQueue> queue = recvQueue();
    if (queue)
        queue->beginHold();
}

void RemoteSynchronizer::onScanAborted()
{
    boost::shared_ptr<RecvQueue> queue = recvQueue();
    if (queue)
        queue->endHold();
}

void RemoteSynchronizer::onScanItem(const Kelvane::NamedObject &object)
{
    // Items dropped after a cancel are not lost: persistOrdinalIfIdle refuses to save once
    // cancelled, so the snapshot's position stays before them.
    if (m_cancelled)
        return;
    try {
        // Deletions first has a use beyond freeing names. When a file was moved on another device,
        // its deletion puts the content into the delete cache, and the deferred creation then
        // finds it there by SHA-1 without a transfer. m_deferred has no lock, so scan callbacks
        // and processDeferredChanges must not run at the same time.
        if (!object.deleted)
            m_deferred.push_back(object);
        else
            handleListed(object);
    } catch (const Ostrel::OperationAbortedException &) {
    } catch (...) {
        OSTREL_LOG_WARNING(g_log) << "Unexpected exception processing remote event "
                                  << object.fullpath << ": "
                                  << boost::current_exception_diagnostic_information() << "\n";
        // The exception stops here so that one bad object does not end the scan. The object is
        // tried again by the next processDeferredChanges, and until then it keeps the position
        // from being saved.
        std::lock_guard<std::mutex> lock(m_failedMutex);
        m_failed.push_back(object);
    }
}

void RemoteSynchronizer::handleListed(const Kelvane::NamedObject &object)
{
    // What every listed object needs before it is compared: a version, not made by this machine.
    const Kelvane::ObjectVersion *v = newestVersion(object);
    // Without a version there is no server time to compare and nothing to fetch. A file deletion
    // in this state is only logged; other objects go through reportIncompleteInfo, which can also
    // notify.
    if (!v) {
        if (object.deleted && !object.isDirectory)
            OSTREL_LOG_ERROR(g_log) << "Missing versions for remote file deletion " << object.fullpath;
        else
            reportIncompleteInfo(object);
        return;
    }
    // The listing returns this machine's own uploads and deletions too. They were made from the
    // local state, so there is nothing to carry out here.
    if (isOwnChange(*v)) {
        if (object.isDirectory) {
            OSTREL_LOG_TRACE(g_log) << "Ignoring directory "
                                    << (object.deleted ? "deletion " : "creation ") << " of "
                                    << object.fullpath << " originating from this machine";
        } else if (object.deleted) {
            OSTREL_LOG_TRACE(g_log) << "Ignoring file deletion of " << object.fullpath
                                    << " originating from this machine";
        } else {
            OSTREL_LOG_TRACE(g_log) << "Ignoring notification of file upload for "
                                    << object.fullpath;
        }
        return;
    }
    // The folder test comes first because onRemoteDirectory takes both creations and deletions,
    // while files have a handler for each.
    if (object.isDirectory)
        onRemoteDirectory(object);
    else if (object.deleted)
        onRemoteFileDeleted(object);
    else
        onRemoteFile(object);
}

// Neither argument is used; persistOrdinalIfIdle asks the detector for its ordinal. The save has
// to come last, because the steps before it fill the failed and held lists on which it depends.
void RemoteSynchronizer::onScanComplete(const std::string &, std::int64_t)
{
    onScanAborted();  // the hold of onScanStart
    applyDirectoryDeletions();
    processDeferredChanges();
    persistOrdinalIfIdle();
}

void RemoteSynchronizer::processDeferredChanges()
{
    // The swap empties m_deferred at once, so an item is taken up by one pass only and what fails
    // goes to m_failed instead.
    std::vector<Kelvane::NamedObject> work;
    work.swap(m_deferred);
    {
        // Changes that failed before are tried again, before the newer ones of this listing.
        std::lock_guard<std::mutex> lock(m_failedMutex);
        if (!m_failed.empty()) {
            work.insert(work.begin(), m_failed.begin(), m_failed.end());
            m_failed.clear();
        }
    }
    std::vector<Kelvane::NamedObject> failed;
    for (std::size_t i = 0; i < work.size(); ++i) {
        // On a cancel, the items not yet reached are kept. With five items and the cancel noticed
        // at index 2, items 2, 3 and 4 go back to m_failed.
        if (m_cancelled) {
            failed.insert(failed.end(), work.begin() + i, work.end());
            break;
        }
        const Kelvane::NamedObject &object = work[i];
        try {
            handleListed(object);
        } catch (const Ostrel::OperationAbortedException &) {
            // The aborted item itself is kept, and if a cancel was the cause, so is everything
            // after it, from i + 1 on. Without a cancel the loop simply goes on with the next
            // item.
            failed.push_back(object);
            if (m_cancelled) {
                failed.insert(failed.end(), work.begin() + i + 1, work.end());
                break;
            }
        } catch (...) {
            OSTREL_LOG_WARNING(g_log) << "Unexpected exception processing batched remote events "
                                      << object.fullpath << ": "
                                      << boost::current_exception_diagnostic_information() << "\n";
            failed.push_back(object);
        }
    }
    if (!failed.empty()) {
        // The lock is taken only now, not during the loop, because handleListed may copy, move and
        // hash files and would keep onScanItem waiting.
        std::lock_guard<std::mutex> lock(m_failedMutex);
        m_failed.insert(m_failed.end(), failed.begin(), failed.end());
    }
}

std::size_t RemoteSynchronizer::failedChangeCount()
{
    std::lock_guard<std::mutex> lock(m_failedMutex);
    return m_failed.size();
}

// While the detector's ordinal is 0, nothing counts as this machine's own. Files it uploaded
// earlier are then compared with the snapshot and the disk like those of other devices, and
// fetched if they are missing.
bool RemoteSynchronizer::isOwnChange(const Kelvane::ObjectVersion &version) const
{
    return m_machineName && metadataText(version, "zosync.hosts") == *m_machineName &&
           m_detector && m_detector->currentOrdinal() != 0;
}

void RemoteSynchronizer::reportIncompleteInfo(const Kelvane::NamedObject &object)
{
    const std::string message = "Incomplete info from Server for " + object.fullpath;
    OSTREL_LOG_ERROR(g_log) << message;
    if (internalNotificationsOn())
        NotificationCenter::instance().postMessage(Notification::IMPORTANT_INTERNAL_ERROR, 1,
                                                   message);
}

// The path mapper throws for a name it cannot map. That becomes an empty string here, which
// callers take as the sign to leave the object alone.
std::string RemoteSynchronizer::localPathOf(const std::string &serverPath)
{
    try {
        return m_localConfig->pathMapper().remoteToLocal(serverPath);
    } catch (const std::exception &e) {
        OSTREL_LOG_WARNING(g_log) << "Ignoring server path that maps to no local path "
                                  << serverPath << ": " << e.what();
        return std::string();
    }
}

// Gives an empty string when the object is to be skipped. Such a path is not held, so a name this
// computer cannot store does not keep the listing position back for good.
std::string RemoteSynchronizer::usableLocalPath(const std::string &serverPath, bool file)
{
    const std::string local = localPathOf(serverPath);
    if (local.empty() && !file)
        return local;
    // A file that maps to no local path is treated like one with a reserved character, so that the
    // user is told about it; a folder of that kind was skipped just above. With no local path to
    // show, the notification carries the server path.
    const PathFault fault =
        local.empty() ? PathFault::RESERVED_CHARACTER : m_localConfig->pathMapper().fault(local);
    if (fault == PathFault::NONE)
        return local;
    OSTREL_LOG_WARNING(g_log) << "Not downloading " << serverPath
                              << (isLengthFault(fault)
                                      ? ": its name or path is too long for this computer"
                                      : ": its name is not one that every computer can hold");
    NotificationCenter::instance().postChange(
        Notification::DOWNLOAD_ERROR, local.empty() ? serverPath : local,
        isLengthFault(fault) ? TransferErrors::PATH_TOO_LONG : TransferErrors::ILLEGAL_PATH);
    return std::string();
}

// Asked again shortly before the disk is changed, not just when a path is mapped, because what
// stands along the path may have changed since. The empty path that localPathOf returns on failure
// is refused as well.
bool RemoteSynchronizer::isSafeTarget(const std::string &localPath) const
{
    if (localPath.empty() || !m_localConfig->pathMapper().isSafeTarget(localPath)) {
        OSTREL_LOG_WARNING(g_log) << "Refusing to change " << localPath
                                  << ": not a safe place below the sync folder";
        return false;
    }
    return true;
}

// The three handlers below see only what handleListed let through: objects with a version that
// this machine did not make.
void RemoteSynchronizer::onRemoteDirectory(const Kelvane::NamedObject &object)
{
    const Kelvane::ObjectVersion *v = newestVersion(object);
    std::string local;
    if (object.deleted) {
        // A folder this computer cannot hold was never made here: its deletion undoes nothing,
        // and what stands here under that name is the user's own, never synced.
        local = localPathOf(object.fullpath);
        if (!local.empty() && m_localConfig->pathMapper().fault(local) != PathFault::NONE) {
            OSTREL_LOG_DEBUG(g_log) << "Ignoring remote deletion of " << object.fullpath
                                    << ": a name this computer does not sync";
            return;
        }
    } else {
        // Only a folder that is to be made here goes through the name check that notifies the
        // user.
        local = usableLocalPath(object.fullpath, false);
    }
    if (local.empty() || !isSafeTarget(local))
        return;

    bool deletedFlag = false;
    std::int64_t recordedStime = 0;
    // The states as used here: 0 is a live folder, 2 a deletion still to be carried out on disk by
    // applyDirectoryDeletions, 1 a deletion that is done, and -1 means there is no row.
    int deletedState = -1;
    std::string recordedPath;
    const bool hasRow =
        m_snapshot->getDirectory(local, &deletedFlag, &recordedStime, &deletedState, &recordedPath);
    if (!hasRow) {
        recordedStime = 0;
        deletedState = -1;
    } else if (!recordedPath.empty() && recordedPath != local) {
        OSTREL_LOG_WARNING(g_log) << "ignoring remote duplicate directory " << local
                                  << "; existing name " << recordedPath;
        return;
    }
    // Only strictly older changes are dropped. With 500 recorded, 400 ends here while 500 goes on,
    // since the folder may still have to be made on disk.
    if (v->stime < recordedStime) {
        OSTREL_LOG_WARNING(g_log) << "Ignoring remote change to directory " << local;
        return;
    }
    if (object.deleted) {
        // With a recorded time of 500, a deletion that saw 400 leaves the folder in place. One
        // that saw 500, or that names no readable parent, falls through to the ordinary deletion
        // below.
        const std::int64_t seen = getMetadataNumber(v->metadata, "zosync.parent_stime", -1);
        if (exists(local) && seen >= 0 && deletedState == 0 && recordedStime > seen) {
            // The deleting device looked at the service before this client's version of the
            // folder was there: it deleted what it never saw. The folder stays (its row no
            // longer live, so the deletion of a folder above keeps it too) and goes up again.
            OSTREL_LOG_WARNING(g_log) << "Not removing " << local
                                      << ": another device deleted it without having seen this "
                                         "client's version; creating it again";
            m_snapshot->putDirectory(local, v->stime, 1);
            sendDirectoryAgain(local);
            return;
        }
        // A folder that exists is only marked here. Removing it waits until the scan ends, when
        // deletions listed for the files inside it have been handled too. One already gone is
        // recorded as deleted straight away, unless the row says so already.
        if (exists(local)) {
            m_snapshot->putDirectory(local, v->stime, 2);
        } else if (!(v->stime == recordedStime && deletedState == 1)) {
            OSTREL_LOG_TRACE(g_log) << "Updating snapshot directory deletion " << local << " stime "
                                    << v->stime;
            m_snapshot->putDirectory(local, v->stime, 1);
        }
        return;
    }
    if (!makeLocalFolder(local)) {
        OSTREL_LOG_ERROR(g_log) << "Failed to create directory " << local;
        return;
    }
    // Placed after makeLocalFolder, so a folder missing on disk is made again even when its row is
    // current; only the row, the attribute and the notification are skipped.
    if (v->stime == recordedStime && deletedState == 0)
        return;
    OSTREL_LOG_TRACE(g_log) << "Add/update directory to snapshot " << local << " stime " << v->stime;
    m_snapshot->putDirectory(local, v->stime, 0);
    if (metadataText(*v, "filesystem.hidden") == "true")
        applyFileAttributes(local, TextMetadata{{"filesystem.hidden", "true"}});
    NotificationCenter::instance().postChange(Notification::DOWNLOAD_SUCCESS, local,
                                              KIND_CREATE_DIRECTORY_FROM_SERVER);
}

// Tries the plain way first. If that fails, it looks for a file standing in the way, has it
// renamed as a conflicted copy and tries once more. requestDownload and onReceiveComplete rely on
// it too, so a false result there gives up the download.
bool RemoteSynchronizer::makeLocalFolder(const std::string &directory)
{
    if (isDirectory(directory))
        return true;
    // The result of the call is not used; what counts is whether the folder is there afterwards,
    // even if something else made it at the same moment.
    mkdir_p(directory);
    if (isDirectory(directory))
        return true;
    // What stands in the way: the first name below the sync folder that is there but no folder.
    std::string blocker;
    for (const std::string &root : m_localConfig->pathMapper().localRoots()) {
        // The separator test keeps a root "/home/u/Sync" from matching "/home/u/Sync2/a". The root
        // itself is excluded too, so it can never become the blocker.
        if (directory.size() <= root.size() || directory.compare(0, root.size(), root) != 0 ||
            directory[root.size()] != '/')
            continue;
        // For "/home/u/Sync/a/b/c" the parts tried are ".../a", ".../a/b" and then the whole path,
        // once find returns npos. If "b" is a file, ".../a/b" becomes the blocker.
        for (std::string::size_type end = directory.find('/', root.size() + 1);;
             end = directory.find('/', end + 1)) {
            const std::string part = directory.substr(0, end);
            struct stat st;
            // lstat does not follow links, so a symbolic link on the way counts as a blocker and
            // not as the folder it points to. A part that does not exist ends the search: nothing
            // stands in the way, and the failure has another cause.
            if (::lstat(part.c_str(), &st) != 0)
                break;
            if (!S_ISDIR(st.st_mode)) {
                blocker = part;
                break;
            }
            if (end == std::string::npos)
                break;
        }
        break;
    }
    // Without a blocker, or without a callback that can keep the file, nothing is moved and the
    // folder is reported as not made.
    if (blocker.empty() || !m_keepConflictedCopy || !isSafeTarget(blocker))
        return false;
    OSTREL_LOG_WARNING(g_log) << "Keeping " << blocker
                              << " as a conflicted copy: the service holds a folder of that name";
    if (!m_keepConflictedCopy(blocker))
        return false;
    // The copy is a new file to the local side and goes up under its new name. A file that was
    // synced under the old name leaves the service, which keeps only the folder there (the
    // deletion is checked against the service like any other).
    if (m_fileQueue && m_snapshot->getFile(blocker, false)) {
        // An exception here is only logged, because the local file has been moved already and the
        // folder can still be made.
        try {
            m_fileQueue->send(
                SendJob::create(nullptr, blocker, m_localConfig->pathMapper().localToRemote(blocker)));
        } catch (const std::exception &e) {
            OSTREL_LOG_WARNING(g_log) << "Cannot delete " << blocker << " on the server: " << e.what();
        }
    }
    mkdir_p(directory);
    return isDirectory(directory);
}

bool RemoteSynchronizer::removeSyncedTree(const std::string &directory)
{
    // Only what this client synced and nobody changed since goes; the rest stays (and the local
    // side sends it up again).
    // What this client synced after the deletion (its own upload that landed once the folder was
    // gone on the service) was not there when the folder went: it is live on the service and
    // stays here as well. Server times are whole seconds, so a row of the deletion's own second
    // counts as after it: what the deletion did take below the folder is listed as deleted on
    // its own and has gone that way already.
    bool pendingDeletion = false;
    // onRemoteDirectory stored the server time of the deletion in the folder's row; it is read
    // back here as the dividing line.
    std::int64_t deletedAt = 0;
    m_snapshot->getDirectory(directory, &pendingDeletion, &deletedAt);
    // With a deletion at 1000, a row at 999 may go and one at 1000 stays. If no time is recorded,
    // the test does not hold anything back.
    auto syncedBefore = [deletedAt](std::int64_t stime) {
        return deletedAt <= 0 || stime < deletedAt;
    };
    // The tree is collected completely before anything is removed, so no folder changes while it
    // is being iterated. The walk uses its own stack instead of recursion.
    std::vector<std::string> files;
    std::vector<std::string> directories;
    std::vector<std::string> pending{directory};
    while (!pending.empty()) {
        const std::string dir = pending.back();
        pending.pop_back();
        directories.push_back(dir);
        boost::system::error_code ec;
        for (boost::filesystem::directory_iterator it(toPath(dir), ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string child = fromPath(it->path());
            boost::system::error_code sec;
            // The status of the link itself is read: a link to a folder is listed as a file and
            // not entered, which keeps the walk inside this tree.
            const boost::filesystem::file_status st = boost::filesystem::symlink_status(it->path(), sec);
            // A child that cannot be examined is left out of both lists. It stays on disk, and its
            // folder stays with it, since rmdir takes only empty folders.
            if (sec)
                continue;
            if (st.type() == boost::filesystem::directory_file)
                pending.push_back(child);
            else
                files.push_back(child);
        }
    }
    for (const std::string &file : files) {
        if (m_cancelled)
            break;
        boost::optional<StatBuf> local = localStatus(file);
        // The flag follows the presence of the delete cache, because setAside hands the row's
        // signature on to it; without a cache that is of no use.
        Snapshot::FileInfo::ptr row = m_deleteCache ? m_snapshot->getFile(file, true)
                                                    : m_snapshot->getFile(file, false);
        // Each of these conditions is enough to keep the file: it is gone, never recorded, edited
        // since, recorded at or after the deletion, or not a permitted target.
        if (!local || !row || !sameContentRecord(*row, *local) || !syncedBefore(row->stime) ||
            !isSafeTarget(file)) {
            OSTREL_LOG_VERBOSE(g_log) << "Keeping " << file
                                      << " of a directory deleted on another machine: not synced "
                                         "here, or changed since";
            continue;
        }
        // Made anew for each file, so the store is not locked for the whole tree.
        AtomicFSAndSnapshotOperation op(m_snapshot);
        // Read again under the store's lock: the file may have changed meanwhile.
        local = localStatus(file);
        if (!local || !sameContentRecord(*row, *local))
            continue;
        // The row goes only when the file is gone. If it could be put neither in the cache nor in
        // the Trash, both stay and still match.
        if (setAside(file, row->sha1, row->signature))
            op.storeFile(file, nullptr, false);
    }
    // Directories deepest first; a directory that still holds something stays, and so does an
    // empty one below that this client never synced, or synced only after the deletion (made
    // here meanwhile, as a file made here meanwhile stays).
    std::sort(directories.begin(), directories.end(), fs_less());
    for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
        // The top folder skips this test, since its own row is the deletion being carried out.
        // Below it, state 2 is a folder deleted on the service as well, and state 0 may go only if
        // it was recorded before the deletion.
        if (*it != directory) {
            bool deleted = false;
            std::int64_t stime = 0;
            int state = -1;
            const bool found = m_snapshot->getDirectory(*it, &deleted, &stime, &state);
            if (!found || (state != 2 && (state != 0 || !syncedBefore(stime)))) {
                OSTREL_LOG_VERBOSE(g_log) << "Keeping " << *it
                                          << " of a directory deleted on another machine: not "
                                             "synced here before the deletion";
                continue;
            }
        }
        // rmdir refuses a folder that is not empty, so one file kept above preserves every folder
        // on the way to it. The failure is expected and its result is not read.
        if (isSafeTarget(*it))
            ::rmdir(it->c_str());
    }
    // Judged by the disk: a single kept file makes this false, and applyDirectoryDeletions then
    // treats the folder as live again.
    return !exists(directory);
}

void RemoteSynchronizer::sendDirectoryAgain(const std::string &localPath)
{
    StatBuf status;
    // Without a queue, or when nothing can be found at the path any more, there is nothing to
    // send.
    if (!m_fileQueue || statPath(localPath, status) != 0 || !(status.mode & 0x4000))
        return;
    std::string remote;
    try {
        remote = m_localConfig->pathMapper().localToRemote(localPath);
    } catch (const std::exception &) {
        return;
    }
    OSTREL_LOG_VERBOSE(g_log) << "Creating " << remote << " on the server again: " << localPath
                              << " keeps what was not synced here";
    m_fileQueue->send(SendJob::createPlain(&status, localPath, remote));
}

void RemoteSynchronizer::applyDirectoryDeletions()
{
    std::set<std::string> pending;
    m_snapshot->pendingDirectoryDeletions(pending);
    // Walked in reverse, so nested deletions come before the outer one: "a/b" is settled before
    // "a", which then no longer finds it inside.
    std::set<std::string, fs_less> ordered(pending.begin(), pending.end());
    if (!ordered.empty()) {
        OSTREL_LOG_DEBUG(g_log) << "Synchronizing " << ordered.size() << " directory deletions";
    }
    for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
        const std::string &path = *it;
        // A folder already gone counts as removed, so the deletion is recorded and reported as
        // done.
        bool removed = !exists(path);
        if (!removed && isDirectory(path) && isSafeTarget(path)) {
            try {
                removed = removeSyncedTree(path);
            } catch (...) {
                // An exception counts as "not removed". The folder becomes live again below and
                // the loop goes on to the next one.
                removed = false;
            }
        }
        if (removed) {
            OSTREL_LOG_VERBOSE(g_log) << "Remote deletion of " << path << " successfully synchronized";
            m_snapshot->setDirectoryDeleted(path, 1);
            NotificationCenter::instance().postChange(Notification::DOWNLOAD_SUCCESS, path,
                                                      KIND_DELETE_DIRECTORY_FROM_SERVER);
        } else {
            OSTREL_LOG_WARNING(g_log) << path
                                      << " was deleted on another machine, but it could not be "
                                         "deleted here";
            // What stays is live here: the directory is present again for this client, and the
            // service, which no longer holds it, gets it back (what stays inside goes up with
            // the local side's own changes, or is there already).
            m_snapshot->setDirectoryDeleted(path, 0);
            NotificationCenter::instance().postChange(Notification::DOWNLOAD_ERROR, path,
                                                      TransferErrors::COULD_NOT_DELETE);
            sendDirectoryAgain(path);
        }
    }
}

void RemoteSynchronizer::onRemoteFile(const Kelvane::NamedObject &object)
{
    // The checks run from those that need only records to those that look at the disk. Each one
    // that applies ends the matter; what passes them all is handed to requestDownload, which looks
    // for the content on this machine before it queues a transfer.
    const Kelvane::ObjectVersion *v = newestVersion(object);
    if (m_quota)
        m_quota->estimated = true;
    const std::string local = usableLocalPath(object.fullpath, true);
    if (local.empty())
        return;
    if (m_localConfig->blacklist().isBlacklisted(local))
        return;
    const std::string objectId = objectIdOf(*v);
    std::string recordedPath;
    Snapshot::FileInfo::ptr row = m_snapshot->getFile(local, false, &recordedPath);
    if (row && isDuplicateName(local, recordedPath, "ignoring remote duplicate file "))
        return;
    // This holds whether or not the file is still on disk, so a file the user has just removed is
    // not brought back because its own version is listed again.
    if (row && row->stime == v->stime) {
        OSTREL_LOG_DEBUG(g_log) << "Remote file matches locally recorded version: " << local << ", "
                                << row->stime;
        return;
    }
    boost::shared_ptr<RecvQueue> queue = recvQueue();
    bool sameVersion = false;
    boost::shared_ptr<RecvJob> job = queuedDownload(queue, object, *v, sameVersion);
    if (sameVersion)
        return;
    // The local edit goes first: fetching now would set the server's version against a change that
    // is already on its way up.
    if (isUploadQueued(m_fileQueue, object.fullpath)) {
        OSTREL_LOG_DEBUG(g_log) << "Ignoring new version of " << object.fullpath
                                << " because file is in local queue";
        return;
    }
    boost::optional<StatBuf> t = localStatus(local);
    if (t) {
        if (!row) {
            // A file that was already here, for instance after the snapshot was lost, is adopted:
            // it gets a row without a transfer. Size and mtime must both match.
            if (v->mtime == t->mtime && v->size == t->size) {
                OSTREL_LOG_INFO(g_log) << "File matches but is missing from snapshot: " << local;
                onMetadataOnlyChange(local, object.fullpath, *t, *v);
            } else {
                OSTREL_LOG_VERBOSE(g_log)
                    << "No current snapshot (undetected local changes) for file: " << local;
                // Nothing is fetched over a file that no row vouches for. The callback is told
                // that the service has a version for this path, and the file stays as it is.
                if (m_remoteVersion)
                    m_remoteVersion(local);
            }
            return;
        }
        if (!sameContentRecord(*row, *t)) {
            OSTREL_LOG_VERBOSE(g_log)
                << "Snapshot does not match local file (undetected local changes) at path: "
                << local;
            if (m_remoteVersion)
                m_remoteVersion(local);
            return;
        }
        // The file is already what the service has; only the row lags behind.
        if (v->mtime == t->mtime && v->size == t->size) {
            OSTREL_LOG_VERBOSE(g_log) << "Snapshot stime (" << row->stime
                                      << ") is out of date vs. manifest (" << v->stime
                                      << "): " << local;
            onMetadataOnlyChange(local, object.fullpath, *t, *v);
            return;
        }
        // The same object id and size with another mtime means that only metadata changed. The
        // test for an empty id matters, as two missing ids would otherwise count as equal.
        if (!objectId.empty() && objectId == row->objectid && v->size == t->size) {
            onMetadataOnlyChange(local, object.fullpath, *t, *v);
            return;
        }
        if (m_keepConflictedCopy && replacedOwnUploadUnseen(object, *v, *row, m_machineName)) {
            // Both devices made the file at once; the other's landed last without having seen
            // this machine's. Both stay: this machine's as a conflicted copy (a new file to the
            // local side), the other's at the path.
            OSTREL_LOG_WARNING(g_log) << "Keeping " << local
                                      << " as a conflicted copy: another device's new version "
                                         "replaced this machine's upload without having seen it";
            if (isSafeTarget(local) && m_keepConflictedCopy(local)) {
                // The file now lives under another name, so the row for this path goes. Clearing
                // row as well makes the quota step below count the incoming file in full.
                m_snapshot->setFile(local, nullptr, false);
                row.reset();
            }
            t = localStatus(local);
        }
        if (t && row) {
            OSTREL_LOG_VERBOSE(g_log)
                << local << ": Local stime=" << row->stime << " mtime=" << t->mtime
                << " originator=" << row->originator << "; Remote stime = " << v->stime
                << " parentSTime = " << getMetadataNumber(v->metadata, "zosync.parent_stime", -1)
                << " mtime=" << v->mtime << " => download";
        }
    }
    // Both sizes are made signed first, since a shrinking file gives a negative change: 100
    // against a recorded 300 is -200. Without a row the whole size is added.
    const std::int64_t delta =
        static_cast<std::int64_t>(v->size) - static_cast<std::int64_t>(row ? row->size : 0);
    // A path already being fetched or waiting for a retry was accounted for when it was first
    // requested; counting it again would distort the total.
    if (delta != 0 && !job && !(queue && queue->isRetrying(object.fullpath)) && m_quota) {
        m_quota->adjust(delta);
        OSTREL_LOG_TRACE(g_log) << "Quota used remote adjustment: " << delta
                                << " New total: " << m_quota->total.load();
        m_quota->estimated = true;
    }
    requestDownload(object, local);
}

// Brings the row, and where needed the file's mtime, up to a version whose content is already
// here. Nothing is transferred.
void RemoteSynchronizer::onMetadataOnlyChange(const std::string &localPath,
                                              const std::string &serverPath, const StatBuf &local,
                                              const Kelvane::ObjectVersion &version)
{
    if (local.mtime == version.mtime) {
        OSTREL_LOG_VERBOSE(g_log) << "Local and remote files match; updating snapshot for "
                                  << localPath;
    } else {
        OSTREL_LOG_VERBOSE(g_log) << "New version has unchanged content; updating metadata for "
                                  << localPath;
        // The file on disk gets the version's mtime before the row is written with it. If the two
        // differed, sameContentRecord would later report a local change that nobody made.
        if (!isSafeTarget(localPath))
            return;
        applyTimestamps(localPath, boost::posix_time::not_a_date_time,
                        boost::posix_time::not_a_date_time,
                        boost::posix_time::from_time_t(static_cast<std::time_t>(version.mtime)));
    }
    Snapshot::FileInfo row = rowOfVersion(version, local.size, version.mtime, version.stime);
    // Decoding can throw an OpenSSL exception. It is not caught here: the row stays unwritten and
    // the object ends up in m_failed for another try.
    row.sha1 = m_client->decodePlaintextHash(serverPath, metadataText(version, "en2_pt_sha1"), true,
                                             std::string());
    row.patchcount =
        static_cast<std::int32_t>(getMetadataNumber(version.metadata, "patchcount", 0));
    m_snapshot->setFile(localPath, &row, false);
}

void RemoteSynchronizer::onRemoteFileDeleted(const Kelvane::NamedObject &object)
{
    const Kelvane::ObjectVersion *v = newestVersion(object);
    // Mapped without usableLocalPath, so the deletion of a file whose name cannot be held here
    // gives no download error.
    const std::string local = localPathOf(object.fullpath);
    if (local.empty())
        return;
    std::string recordedPath;
    Snapshot::FileInfo::ptr row = m_snapshot->getFile(local, false, &recordedPath);
    if (row && isDuplicateName(local, recordedPath, "ignoring remote deletion of duplicate file "))
        return;
    boost::shared_ptr<RecvQueue> queue = recvQueue();
    bool sameVersion = false;
    queuedDownload(queue, object, *v, sameVersion);
    if (sameVersion)
        return;
    if (isUploadQueued(m_fileQueue, object.fullpath)) {
        OSTREL_LOG_DEBUG(g_log) << "Ignoring deletion " << object.fullpath
                                << " because file is in upload queue";
        return;
    }
    boost::optional<StatBuf> t = localStatus(local);
    // A file without a row was never synced from here, so a deletion on the service does not
    // concern it. The same goes below for one edited since its row was written.
    if (t && !row) {
        OSTREL_LOG_VERBOSE(g_log) << "No current snapshot (undetected local changes) for file: "
                                  << local;
        return;
    }
    if (t && !sameContentRecord(*row, *t)) {
        OSTREL_LOG_VERBOSE(g_log) << "Ignoring remote delete- Snapshot does not match local file "
                                     "(undetected local changes) at path: "
                                  << local;
        return;
    }
    if (t && row && deletedBeforeOwnUpload(*v, *row, m_machineName)) {
        // The service has no conditional deletion: another device checked what it held, this
        // machine's upload landed, then the deletion hid it. The newer content is not removed
        // here but sent again, as an edit outlives a deletion it raced.
        OSTREL_LOG_WARNING(g_log) << "Not removing " << local
                                  << ": another device deleted an older version than this "
                                     "machine's upload; sending it again";
        // The row is dropped before the upload is queued, so the old record no longer ties the
        // file to the version that was deleted.
        m_snapshot->setFile(local, nullptr, false);
        if (m_fileQueue)
            m_fileQueue->send(SendJob::create(&*t, local, object.fullpath));
        return;
    }
    // Counted by the row, because the recorded size is what the total included, whether or not the
    // file is still on disk.
    if (row && row->size != 0 && m_quota) {
        const std::int64_t delta = -static_cast<std::int64_t>(row->size);
        m_quota->adjust(delta);
        OSTREL_LOG_TRACE(g_log) << "Quota used remote adjustment for deletion: " << delta
                                << " New total: " << m_quota->total.load();
        m_quota->estimated = true;
    }
    // A download of an older version still in the queue would bring the deleted file back.
    if (queue)
        queue->cancel(object.fullpath);
    // A download given up earlier needs no retry once the file is deleted. This has to come before
    // onRemoteDelete, which sets the hold again if the file cannot be removed.
    holdPath(object.fullpath, false);
    if (t)
        onRemoteDelete(local);
}

// True means that the path is free and the caller may drop the row; false means that the file is
// still there and the row must stay. The delete cache is tried first, then the Trash.
bool RemoteSynchronizer::setAside(const std::string &localPath, const std::string &knownSha1,
                                  const boost::shared_ptr<Kelvane::VBI::Signature> &signature)
{
    if (m_deleteCache) {
        std::string sha1 = knownSha1;
        // The cache finds its entries by SHA-1, so a file without a recorded one cannot be stored
        // there and goes to the Trash. A store that fails takes the same way.
        if (sha1.empty()) {
            OSTREL_LOG_DEBUG(g_log) << "Missing necessary snapshot information for " << localPath
                                    << ".  File will be removed without being placed in the "
                                       "deletecache.";
        } else if (m_deleteCache->store(localPath, sha1, signature)) {
            return true;
        }
    } else {
        OSTREL_LOG_DEBUG(g_log) << "No delete cache available.  File will be removed." << localPath;
    }
    // Not in the cache: the Trash keeps it. A file the Trash refuses is left where it is; it is
    // never deleted outright nor overwritten.
    const platform::DWORD error = platform::moveToRecycleBin(localPath);
    // A file that vanished meanwhile also counts as success, whatever the error says, since the
    // path is free.
    if (error == 0 || !exists(localPath))
        return true;
    OSTREL_LOG_WARNING(g_log) << "Failed to move " << localPath << " to the trash, error " << error
                              << "; the file stays";
    return false;
}

void RemoteSynchronizer::onRemoteDelete(const std::string &localPath)
{
    OSTREL_LOG_VERBOSE(g_log) << "File deleted remotely, removing: " << localPath;
    if (!isSafeTarget(localPath)) {
        NotificationCenter::instance().postChange(Notification::DOWNLOAD_ERROR, localPath,
                                                  TransferErrors::COULD_NOT_DELETE);
        return;
    }
    Snapshot::FileInfo::ptr row = m_snapshot->getFile(localPath, m_deleteCache != nullptr);
    AtomicFSAndSnapshotOperation op(m_snapshot);
    bool removed = true;
    // If the file has gone in the meantime, nothing needs setting aside and only the row is
    // removed.
    if (exists(localPath)) {
        removed = setAside(localPath, row ? row->sha1 : std::string(),
                           row ? row->signature : Snapshot::SignaturePtr());
    }
    if (removed) {
        op.storeFile(localPath, nullptr, false);
    } else {
        // The file stays with its row; "mo" stays behind the deletion so that it is tried again.
        try {
            holdPath(m_localConfig->pathMapper().localToRemote(localPath), true);
        } catch (const std::exception &) {
        }
    }
    op.unlock();
    // The notification goes by what is on disk after the lock is released, not by the flag.
    if (!exists(localPath))
        NotificationCenter::instance().postChange(Notification::DOWNLOAD_SUCCESS, localPath,
                                                  KIND_REMOTE_DELETE_REPEATED_LOCALLY);
    else
        NotificationCenter::instance().postChange(Notification::DOWNLOAD_ERROR, localPath,
                                                  TransferErrors::COULD_NOT_DELETE);
}

// Holding a path twice is the same as once, and releasing one that is not held does nothing. The
// set lives in memory only; the position it kept back is what makes the next start list these
// paths again.
void RemoteSynchronizer::holdPath(const std::string &serverPath, bool hold)
{
    std::lock_guard<std::mutex> lock(m_heldMutex);
    if (hold)
        m_heldPaths.insert(serverPath);
    else
        m_heldPaths.erase(serverPath);
}

void RemoteSynchronizer::persistOrdinalIfIdle()
{
    // After a cancel, listed items may have been dropped unhandled, so the position must not move
    // past them.
    if (m_cancelled || !m_fileQueue)
        return;
    boost::shared_ptr<RecvQueue> queue = recvQueue();
    // A download still queued or running may fail yet. Saving now would put its version behind the
    // position, and a restart would not list it again.
    if (!queue || !queue->isIdle())
        return;
    {
        std::lock_guard<std::mutex> lock(m_failedMutex);
        if (!m_failed.empty()) {
            OSTREL_LOG_DEBUG(g_log) << "Keeping mo: " << m_failed.size()
                                    << " listed changes wait for a retry";
            return;
        }
    }
    {
        // Taken after the other lock has been released, not inside it, so the two need no fixed
        // order elsewhere.
        std::lock_guard<std::mutex> lock(m_heldMutex);
        if (!m_heldPaths.empty()) {
            OSTREL_LOG_DEBUG(g_log) << "Keeping mo: " << m_heldPaths.size()
                                    << " downloads were given up";
            return;
        }
    }
    // Before the detector has taken over the container's ordinal it knows none: saving its 0
    // would send the next start back to the beginning of the container.
    const std::int64_t ordinal = m_detector->currentOrdinal();
    if (ordinal <= 0)
        return;
    // The snapshot and the container context get the same value, so the stored position and the
    // one in memory agree.
    m_snapshot->setMo(static_cast<std::uint64_t>(ordinal));
    m_client->containerContext()->monotonicOrdinal = ordinal;
    // Cleared along with a saved position, so the initial download counts as finished only once
    // nothing is running, failed or held.
    if (m_snapshot->isInitialDownloadInProgress())
        m_snapshot->setInitialDownloadInProgress(false);
}

}  // namespace Sync
