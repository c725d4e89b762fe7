// The local synchroniser's life cycle: construction and wiring to the change detector and the file
// queue, the initial scan, the watcher, the periodic rescan, cancel and stop, and the handling of
// the watcher's callbacks.
#include "sync/local/local_sync.h"

#include <boost/core/null_deleter.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/weak_ptr.hpp>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/timer.h"
#include "sync/local/local_fs_config.h"
#include "sync/local/file_quiesce.h"
#include "sync/local/fs_events_inotify.h"
#include "sync/local/local_sync_impl.h"
#include "sync/local/newest_version_batch.h"
#include "sync/local/pathmapper.h"
#include "sync/local/refused_names.h"
#include "sync/local/scan_set.h"
#include "sync/services/fs_utils.h"
#include "sync/services/notifications.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/send_job.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:sync");

Ostrel::ConfigVar<std::int32_t>::ptr g_localScanInterval = Ostrel::Config::lookup<std::int32_t>(
    "zosync.localscaninterval", 25200, "Local scan interval (seconds)");
// A 32-bit value, as the setting has always been.
Ostrel::ConfigVar<std::int32_t>::ptr g_maxResourceSize = Ostrel::Config::lookup<std::int32_t>(
    "zosync.maxresourcesize", 4096, "Maximum supported extended resource size (bytes)");
Ostrel::ConfigVar<std::uint64_t>::ptr g_uploadChunkSize = Ostrel::Config::lookup<std::uint64_t>(
    "zosync.uploadchunksize", 1048576ull, "Upload chunk size, in bytes.");

// Opening or starting the watch: a failure is logged, and the synchroniser goes on without it.
template <typename Step>
void startingWatch(const Step &step)
{
    try {
        step();
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected error starting local watch "
                                << boost::current_exception_diagnostic_information();
    }
}

bool isLiveDirectory(Snapshot &snapshot, const std::string &path)
{
    bool deleted = true;
    return snapshot.getDirectory(path, &deleted) && !deleted;
}

}  // namespace

// --- the public class ------------------------------------------------------------------------

LocalSynchronizer::LocalSynchronizer(
    boost::shared_ptr<Ostrel::IOManager> ioManager, boost::shared_ptr<VandrilClientEx> storageClient,
    boost::shared_ptr<Snapshot> snapshot, boost::shared_ptr<Metrics> metrics,
    LocalFSConfig *localConfig, QuotaUsed *quotaUsed, const std::string *machineName,
    const LocalActivityCallback &localActivity, const boost::function<bool(QuotaInfo &)> &quotaInfo,
    const boost::function<bool()> &isOnline, bool continuous, bool syncMode,
    std::uint32_t resubmitMask)
    : m_impl(new Impl(*this, ioManager, storageClient, snapshot, metrics, localConfig, quotaUsed,
                      machineName, localActivity, quotaInfo, isOnline, continuous, syncMode,
                      resubmitMask))
{}

LocalSynchronizer::~LocalSynchronizer() = default;

void LocalSynchronizer::run() { m_impl->run(); }
void LocalSynchronizer::armWatch() { m_impl->armWatch(); }
void LocalSynchronizer::cancel() { m_impl->cancel(); }
void LocalSynchronizer::stop() { m_impl->stop(); }

void LocalSynchronizer::setConflictCallbacks(const ConflictNamer &namer,
                                             const ConflictDownload &download)
{
    m_impl->conflictNamer = namer;
    m_impl->conflictDownload = download;
}

void LocalSynchronizer::setFileQueue(const boost::shared_ptr<FileQueue> &queue)
{
    m_impl->setFileQueue(queue);
}

void LocalSynchronizer::setInitialScanDoneElsewhere(bool done)
{
    m_impl->initialScanDoneElsewhere = done;
}

void LocalSynchronizer::sendFile(const std::string &localPath, const StatBuf *status)
{
    m_impl->sendFile(localPath, status);
}

void LocalSynchronizer::sendDirectory(const std::string &localPath, const StatBuf *status)
{
    m_impl->sendDirectory(localPath, status);
}

void LocalSynchronizer::scanRoots(bool background) { m_impl->scanRoots(background); }

bool LocalSynchronizer::keepConflictedCopy(const std::string &localPath)
{
    return m_impl->renameConflictedFile(localPath);
}

void LocalSynchronizer::notePlacedFile(const std::string &localPath)
{
    if (m_impl->continuous)
        m_impl->placedFiles->note(localPath);
}

void LocalSynchronizer::retryGivenUpUpload(const std::string &localPath)
{
    {
        std::lock_guard<std::mutex> lock(m_impl->givenUpMutex);
        if (m_impl->givenUpUploads.erase(localPath) == 0)
            return;
    }
    OSTREL_LOG_VERBOSE(g_log) << "The server's version of " << localPath
                              << " changed; trying its given-up upload again";
    StatBuf status;
    if (statPath(localPath, status) == 0 && !(status.mode & 0x4000))
        m_impl->onLocalFileChangeWithStatInfo(localPath, &status);
}

// --- construction and life cycle -------------------------------------------------------------

LocalSynchronizer::Impl::Impl(
    LocalSynchronizer &owner_, boost::shared_ptr<Ostrel::IOManager> ioManager_,
    boost::shared_ptr<VandrilClientEx> storageClient_, boost::shared_ptr<Snapshot> snapshot_,
    boost::shared_ptr<Metrics> metrics_, LocalFSConfig *localConfig_, QuotaUsed *quotaUsed_,
    const std::string *machineName_, const LocalActivityCallback &localActivity_,
    const boost::function<bool(QuotaInfo &)> &quotaInfo_, const boost::function<bool()> &isOnline_,
    bool continuous_, bool syncMode_, std::uint32_t resubmitMask_)
    : owner(owner_), ioManager(ioManager_), storageClient(storageClient_), snapshot(snapshot_),
      metrics(metrics_), localConfig(localConfig_), quotaUsed(quotaUsed_),
      machineName(machineName_), localActivity(localActivity_), quotaInfo(quotaInfo_),
      isOnline(isOnline_), continuous(continuous_), syncMode(syncMode_),
      resubmitMask(resubmitMask_)
{
    // The guard lives from here, not only from run: a deletion the engine's first full sync or
    // the initial scan could not check with the service is asked again by a timer that needs it,
    // and both come before run has finished.
    selfGuard.reset(this, boost::null_deleter());
    newFileListing.reset(new NewestVersionBatch(
        [this](const Kelvane::VandrilClient::ListOptions &options,
               const Kelvane::VandrilClient::ListCallback &callback) {
            return listOnEngine(options, callback);
        }));
    changeDetector.reset(new AsyncLocalChangeDetector(
        [this](const std::string &path, const StatBuf *status) {
            onLocalFileChangeWithStatInfo(path, status);
        },
        [this](const std::string &path, const StatBuf *status) { sendDirectory(path, status); },
        localActivity, snapshot, localConfig, syncMode));
    refusedNames = changeDetector->refusedNames();
    if (continuous && scanQuiesceMs() != 0)
        changeDetector->attachQuiesceManager(ioManager);
}

LocalSynchronizer::Impl::~Impl()
{
    // The engine stops the synchroniser first; a synchroniser dropped without stop (a failed
    // start-up) must still not leave a rescan timer pointing at it.
    if (rescanTimer)
        rescanTimer->cancel();
    selfGuard.reset();
}

void LocalSynchronizer::Impl::throwIfCancelled() const
{
    if (cancelled.load())
        OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
}

void LocalSynchronizer::Impl::setFileQueue(const boost::shared_ptr<FileQueue> &queue)
{
    boost::shared_ptr<FileQueue> previous = fileQueue;
    if (previous)
        previous->setSendCallbacks(FileQueue::PreSendCheck(), FileQueue::SendCompleteCallback(),
                                   FileQueue::QuotaCallback(), FileQueue::OnlineCallback());
    fileQueue = queue;
    if (queue)
        queue->setSendCallbacks([this](SendJob &job) { return approveJob(job); },
                                [this](const boost::shared_ptr<SendJob> &job) {
                                    onSendComplete(job);
                                },
                                quotaInfo, isOnline);
    if (changeDetector)
        changeDetector->setFileQueue(queue);
}

void LocalSynchronizer::Impl::run()
{
    PathMapper &mapper = localConfig->pathMapper();
    // Watched before the roots are scanned: a file made after the scan has passed its folder
    // (or after the engine's full initial synchronisation did) is reported by the watcher.
    armWatch();
    if (!initialScanDoneElsewhere.load()) {
        try {
            std::uint64_t total = 0;
            if (!syncMode)
                sendParentDirectories();
            for (const std::string &root : mapper.localRoots()) {
                if (exists(root))
                    changeDetector->scan(root, true, &total);
                else
                    OSTREL_LOG_WARNING(g_log) << "Skipping scan of nonexistent directory: " << root;
            }
            if (quotaUsed)
                quotaUsed->total += total;
        } catch (const Ostrel::OperationAbortedException &) {
        } catch (...) {
            OSTREL_LOG_DEBUG(g_log) << "exception thrown on initial local scan"
                                    << boost::current_exception_diagnostic_information();
        }
    }
    startWatch();
    // Kept when it exists: timers registered before run hold weak references to it.
    if (!boost::atomic_load(&selfGuard) && !cancelled.load())
        boost::atomic_store(&selfGuard, boost::shared_ptr<void>(this, boost::null_deleter()));
    std::int32_t interval = g_localScanInterval->value();
    if (interval > 0) {
        rescanTimer = ioManager->registerConditionalTimer(
            static_cast<unsigned long long>(interval) * 1000000ull,
            [this]() { scanRoots(true); }, boost::weak_ptr<void>(selfGuard), true);
    }
}

std::shared_ptr<FSEventsWin> LocalSynchronizer::Impl::takeWatcher()
{
    std::lock_guard<std::mutex> lock(watcherMutex);
    watchArmed = false;
    return std::move(watcher);
}

void LocalSynchronizer::Impl::armWatch()
{
    if (!continuous)
        return;
    {
        std::lock_guard<std::mutex> lock(watcherMutex);
        if (watchArmed || cancelled.load())
            return;
    }
    // A watcher left from an earlier run goes first.
    if (std::shared_ptr<FSEventsWin> previous = takeWatcher())
        previous->stop();
    std::shared_ptr<FSEventsWin> made(new FSEventsWin(
        [this](const std::string &path, const StatBuf *status) {
            onLocalFileChangeWithStatInfo(path, status);
        },
        [this](const std::string &path) { onDirectoryAdded(path); },
        [this](const std::string &path) { onPathChanged(path); }, [this]() { onWatchStarted(); },
        [this](std::uint32_t code) { onWatchError(code); }, *ioManager));
    made->setPlacedFiles(placedFiles);
    made->setRefusedNames(refusedNames);
    for (const std::string &root : localConfig->pathMapper().localRoots()) {
        if (exists(root))
            made->addWatch(root);
        else
            OSTREL_LOG_WARNING(g_log) << "Skipping watch of nonexistent directory: " << root;
    }
    {
        std::lock_guard<std::mutex> lock(watcherMutex);
        // A cancel that came meanwhile found no watcher to cancel: this one is not armed.
        if (watchArmed || cancelled.load())
            return;
        watcher = made;
        watchArmed = true;
    }
    // Outside the lock: a root that cannot be opened is reported through a callback. A stop
    // that comes meanwhile waits for the watcher's arm, after which the watcher opens nothing.
    startingWatch([&made] { made->arm(); });
}

void LocalSynchronizer::Impl::startWatch()
{
    if (!continuous)
        return;
    std::shared_ptr<FSEventsWin> armed;
    {
        std::lock_guard<std::mutex> lock(watcherMutex);
        if (!watchArmed || cancelled.load())
            return;
        watchArmed = false;
        armed = watcher;
    }
    if (!armed)
        return;
    // A watcher cancelled or stopped by now starts no loop.
    startingWatch([&armed] { armed->run(); });
}

void LocalSynchronizer::Impl::cancel()
{
    if (cancelled.exchange(true))
        return;
    endCheckWaits();
    std::shared_ptr<FSEventsWin> watching;
    {
        std::lock_guard<std::mutex> lock(watcherMutex);
        watching = watcher;
    }
    if (watching)
        watching->cancel();
    if (changeDetector)
        changeDetector->cancel();
}

void LocalSynchronizer::Impl::stop()
{
    cancel();
    OSTREL_LOG_VERBOSE(g_log) << "Stopping local change monitor...";
    if (std::shared_ptr<FSEventsWin> watching = takeWatcher())
        watching->stop();
    NotificationCenter::instance().postMessage(Notification::WATCHING_LOCAL_FOLDER, 0,
                                               std::string());
    if (rescanTimer) {
        rescanTimer->cancel();
        rescanTimer.reset();
    }
    if (changeDetector)
        changeDetector->stop();
    fileQueue.reset();
    changeDetector.reset();
    OSTREL_LOG_VERBOSE(g_log) << "Local scans cancelled";
    // Read by the deletion checks on other fibers: swapped atomically.
    boost::weak_ptr<void> guard(boost::atomic_exchange(&selfGuard, boost::shared_ptr<void>()));
    // A rescan callback that already resolved the guard holds it until it returns.
    while (guard.use_count() != 0)
        Ostrel::Scheduler::yield();
}

// --- scans -----------------------------------------------------------------------------------

void LocalSynchronizer::Impl::scanRoots(bool background)
{
    const PathMapper::RootSet roots = localConfig->pathMapper().localRoots();
    for (const std::string &root : roots) {
        if (!exists(root)) {
            OSTREL_LOG_WARNING(g_log) << "Skipping scan of nonexistent directory: " << root;
            continue;
        }
        if (background)
            queueScan(root);
        else
            scanNow(root);
    }
}

void LocalSynchronizer::Impl::scanNow(const std::string &localPath)
{
    boost::shared_ptr<AsyncLocalChangeDetector> detector = changeDetector;
    if (cancelled.load() || !detector) {
        OSTREL_LOG_VERBOSE(g_log) << "Scan of " << localPath << " was cancelled";
        return;
    }
    try {
        detector->scan(localPath, true);
    } catch (const Ostrel::OperationAbortedException &) {
    } catch (...) {
        OSTREL_LOG_DEBUG(g_log) << "exception thrown on local scan"
                                << boost::current_exception_diagnostic_information();
    }
}

void LocalSynchronizer::Impl::queueScan(const std::string &localPath)
{
    boost::shared_ptr<AsyncLocalChangeDetector> detector = changeDetector;
    if (cancelled.load() || !detector)
        return;
    detector->scanSet().add(localPath);
}

void LocalSynchronizer::Impl::sendParentDirectories()
{
    if (syncMode)
        return;
    PathMapper &mapper = localConfig->pathMapper();
    boost::shared_ptr<FileQueue> queue = fileQueue;
    for (const std::string &remote : mapper.calculateParentDirectories()) {
        std::string local;
        try {
            local = mapper.remoteToLocal(remote);
        } catch (const std::invalid_argument &) {
            continue;
        }
        if (isLiveDirectory(*snapshot, local))
            continue;
        StatBuf status;
        if (statPath(local, status) != 0 || !queue)
            continue;
        queue->send(SendJob::createPlain(&status, local, remote));
    }
}

// --- the watcher's callbacks -----------------------------------------------------------------

void LocalSynchronizer::Impl::onDirectoryAdded(const std::string &localPath)
{
    if (localPath.empty()) {
        scanRoots(true);
        return;
    }
    // A folder reported added under a name the snapshot knows is not necessarily the folder it
    // knew: one renamed away and another made or moved in under the name (or a tree deleted and
    // made again) arrives as one addition, with the changes inside it folded into it. The folder
    // itself needs no creation, but what it holds is compared with the snapshot all the same.
    if (isLiveDirectory(*snapshot, localPath)) {
        OSTREL_LOG_DEBUG(g_log) << "LocalDirectory already exists in snapshot " << localPath;
    } else {
        StatBuf status;
        if (statPath(localPath, status) == 0)
            sendDirectory(localPath, &status);
    }
    queueScan(localPath);
}

void LocalSynchronizer::Impl::onPathChanged(const std::string &localPath)
{
    if (isLiveDirectory(*snapshot, localPath)) {
        queueScan(localPath);
        return;
    }
    StatBuf status;
    if (statPath(localPath, status) != 0) {
        onLocalFileChangeWithStatInfo(localPath, nullptr);
    } else if (!(status.mode & 0x4000)) {
        onLocalFileChangeWithStatInfo(localPath, &status);
    } else {
        OSTREL_LOG_VERBOSE(g_log) << "Directory flaged as deleted exists again " << localPath;
        queueScan(localPath);
    }
}

void LocalSynchronizer::Impl::onWatchStarted()
{
    NotificationCenter::instance().postMessage(Notification::WATCHING_LOCAL_FOLDER, 1,
                                               std::string());
}

void LocalSynchronizer::Impl::onWatchError(std::uint32_t code)
{
    Notification notification(Notification::CLIENT_ERROR_FATAL, 101, std::to_string(code));
    NotificationCenter::instance().signal(notification);
}

}  // namespace Sync
