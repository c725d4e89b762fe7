// Stop and pause: one state switch that closes the connections, cancels and stops the components
// in a fixed order on the engine's I/O manager, and (for a stop) ends the I/O manager and the
// worker pool.
#include "sync/core/sync_engine_impl.h"

#include <condition_variable>
#include <ctime>
#include <exception>
#include <thread>

#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/workerpool.h"
#include "sync/core/remote_sync.h"
#include "sync/transfer/runnable.h"
#include "sync/db/deletecache.h"
#include "sync/db/metrics.h"
#include "sync/db/snapshot.h"
#include "sync/local/local_sync.h"
#include "sync/services/connection_manager.h"
#include "sync/services/network_auth.h"
#include "sync/services/varo_facade.h"
#include "sync/transfer/file_queue.h"

namespace Sync {

namespace {

// Ends a run of the engine, for good with stop or until the next start with goIdle, both through
// switchState. The new state is set first, so that a start-up still under way fails its own state
// changes. The teardown then goes through runOnScheduler to a fiber of the I/O manager and waits
// there for the start-stop mutex that the start-up holds. releaseComponents does the teardown
// itself and also serves a start-up that failed. goIdle records the end of the run before any of
// this, while the start time still stands.
Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:engine");

}  // namespace

// Runs f on io and returns once it has ended, passing on its exception. A caller on a scheduler
// moves its own fiber over and back; a plain thread schedules f and blocks.
void runOnScheduler(Ostrel::IOManager &io, const std::function<void()> &f)
{
    Ostrel::Scheduler *caller = Ostrel::Scheduler::current();
    if (caller) {
        if (caller != &io)
            io.switchTo();
        // The exception is held until the fiber is back on the caller's scheduler; thrown straight
        // on, it would leave the caller running on io.
        std::exception_ptr error;
        try {
            f();
        } catch (...) {
            error = std::current_exception();
        }
        if (caller != &io)
            caller->switchTo();
        if (error)
            std::rethrow_exception(error);
        return;
    }
    struct Done
    {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;
        std::exception_ptr error;
    };
    // Shared with the scheduled function, so that the mutex and condition variable outlive a
    // waiter that returns while the fiber is still unlocking.
    std::shared_ptr<Done> done = std::make_shared<Done>();
    io.schedule(boost::function<void()>([done, f] {
        std::exception_ptr error;
        try {
            f();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(done->mutex);
        done->error = error;
        done->finished = true;
        done->cv.notify_all();
    }));
    std::unique_lock<std::mutex> lock(done->mutex);
    // The flag covers a function that finishes before the wait begins, when the notification
    // reaches nobody.
    done->cv.wait(lock, [&] { return done->finished; });
    if (done->error)
        std::rethrow_exception(done->error);
}

namespace {

// Components are driven through their Runnable side only: the engine needs nothing else of them
// here (and so no run-time type information of the modules that build them).
Runnable *runnable(Runnable *component) { return component; }

template <class T>
void cancel(const boost::shared_ptr<T> &component)
{
    if (component)
        runnable(component.get())->cancel();
}

}  // namespace

void SyncEngineImpl::stop() { switchState(UNINITIALIZED); }

void SyncEngineImpl::goIdle(bool skipBatchRecord)
{
    // An engine that is already idle has no run to record.
    if (m_state.load() != IDLE && !skipBatchRecord) {
        boost::shared_ptr<Ostrel::IOManager> io = load(m_ioManager);
        if (io)
            runOnScheduler(*io, [this] { recordRunEnd(0); });
        else
            recordRunEnd(0);
    }
    switchState(IDLE);
}

void SyncEngineImpl::switchState(AppState target)
{
    const char *name = target == IDLE ? "idle" : "uninitialized";
    OSTREL_LOG_DEBUG(g_log) << "Switching SyncEngine to " << name;
    // The previous state decides at the end whether to notify: RUNNING to IDLE posts a change,
    // IDLE to IDLE posts none.
    int previous = m_state.exchange(target);
    // Rearms the empty-folder check that the user's answer switched off, so in sync mode the next
    // start checks again.
    m_checkEmptyFolder = m_syncMode;

    boost::shared_ptr<Ostrel::IOManager> io = load(m_ioManager);
    if (io) {
        runOnScheduler(*io, [this, target] {
            // Set again because a failing start-up may have written IDLE over UNINITIALIZED since
            // the exchange.
            m_state = target;
            // Done before taking the mutex: a start-up may hold it while using these connections
            // and components, and this cuts its work short. releaseComponents repeats it for
            // whatever was built in between.
            closeConnections();
            cancel(load(m_localSync));

            OSTREL_LOG_DEBUG(g_log) << "Proceeding to get start stop mutex";
            m_startStopMutex.lock();
            // Unlocks on an exception too; otherwise the next start or stop would wait forever.
            struct Unlock
            {
                Ostrel::FiberMutex &mutex;
                ~Unlock() { mutex.unlock(); }
            } unlock{m_startStopMutex};
            OSTREL_LOG_DEBUG(g_log) << "Stop continuing with mutex...";
            releaseComponents(target);
        });
    }

    if (target == UNINITIALIZED) {
        boost::shared_ptr<Ostrel::WorkerPool> pool;
        {
            std::lock_guard<std::mutex> lock(m_componentLock);
            // Emptied before the swap, or the swap would put the same manager back into the field.
            io.reset();
            io.swap(m_ioManager);
            pool.swap(m_workerPool);
        }
        Ostrel::Scheduler *current = Ostrel::Scheduler::current();
        bool onOwnScheduler = current && ((io && current == io.get()) ||
                                          (pool && current == pool.get()));
        if (onOwnScheduler) {
            // A scheduler cannot join its own threads: a thread of its own ends it once this
            // fiber has let go.
            OSTREL_LOG_VERBOSE(g_log) << "stopping iomanager and workerpool after this fiber";
            std::thread([io, pool]() mutable {
                if (io)
                    io->stop();
                if (pool)
                    pool->stop();
                io.reset();
                pool.reset();
            }).detach();
        } else {
            if (io) {
                OSTREL_LOG_VERBOSE(g_log) << "stopping iomanager...";
                io->stop();
                io.reset();
            }
            if (pool) {
                OSTREL_LOG_VERBOSE(g_log) << "stopping workerpool...";
                pool->stop();
                pool.reset();
            }
        }
        store(m_snapshot, boost::shared_ptr<Snapshot>());
        store(m_metrics, boost::shared_ptr<Metrics>());
    }

    m_state = target;
    if (previous != target) {
        OSTREL_LOG_VERBOSE(g_log) << "The Sync engine is now " << name;
        NotificationCenter::instance().postMessage(Notification::APP_STATE, target, std::string());
    }
    // Zero means no run has started; recordRunEnd then leaves the end time at 0 as well.
    m_startTime = 0;
}

// Also called without the start-stop mutex, so it leaves the component fields as they are.
void SyncEngineImpl::closeConnections()
{
    OSTREL_LOG_INFO(g_log) << "Closing connections...";
    cancel(load(m_fileQueue));
    boost::shared_ptr<ConnectionManager> manager = load(m_connectionManager);
    if (manager)
        manager->closeConnections();
}

// The caller holds the start-stop mutex. Everything is cancelled before the first stop, so that no
// component is waited for while another still works at full speed. The file queue stops last
// because both synchronisers were given it.
void SyncEngineImpl::releaseComponents(AppState target)
{
    m_state = target;
    closeConnections();
    if (target == UNINITIALIZED) {
        boost::shared_ptr<ConnectionManager> console = load(m_consoleConnectionManager);
        if (console)
            console->closeConnections();
    }
    cancel(load(m_localSync));
    cancel(load(m_backgroundTasks));
    cancel(load(m_remoteSync));

    boost::shared_ptr<LocalSynchronizer> local = load(m_localSync);
    if (local)
        runnable(local.get())->stop();
    boost::shared_ptr<Runnable> tasks = load(m_backgroundTasks);
    if (tasks) {
        OSTREL_LOG_VERBOSE(g_log) << "Waiting for background jobs to stop...";
        tasks->stop();
        store(m_backgroundTasks, boost::shared_ptr<Runnable>());
    }
    boost::shared_ptr<RemoteSynchronizer> remote = load(m_remoteSync);
    if (remote) {
        OSTREL_LOG_VERBOSE(g_log) << "Stopping remote scanner...";
        runnable(remote.get())->stop();
    }
    boost::shared_ptr<FileQueue> queue = load(m_fileQueue);
    if (queue) {
        OSTREL_LOG_VERBOSE(g_log) << "Stopping file queue...";
        runnable(queue.get())->stop();
        store(m_fileQueue, boost::shared_ptr<FileQueue>());
    }
    // A pause keeps the connector and connection manager.
    if (target == UNINITIALIZED) {
        store(m_connector, boost::shared_ptr<VandrilConnector>());
        store(m_connectionManager, boost::shared_ptr<ConnectionManager>());
    }
    std::shared_ptr<VaroFacade> facade = load(m_facade);
    if (facade) {
        if (target == IDLE)
            facade->closeConnections();
        else
            store(m_facade, std::shared_ptr<VaroFacade>());
    }
    if (target == UNINITIALIZED)
        store(m_authClient, std::shared_ptr<AuthClient>());
    // Dropped on a pause too: continueStartup throws without a client, so one has to be set again
    // before the next start.
    store(m_client, boost::shared_ptr<VandrilClientEx>());
    store(m_remoteSync, boost::shared_ptr<RemoteSynchronizer>());
    store(m_localSync, boost::shared_ptr<LocalSynchronizer>());
    // The local copies go on this fiber, which is still on the I/O manager.
    facade.reset();
    queue.reset();
    remote.reset();
    tasks.reset();
    local.reset();
}

// A run that is not continuous gets one record with its totals; a continuous one gets a file
// record, and only for a nonzero reason. A failure here is logged and does not hold up the reports
// below or the pause.
void SyncEngineImpl::recordRunEnd(std::int32_t reason)
{
    boost::shared_ptr<Metrics> metrics = load(m_metrics);
    if (metrics) {
        try {
            if (!m_continuous) {
                Metrics::BackupMetrics record;
                record.type = 1;
                record.start_time = m_startTime.load();
                record.end_time = record.start_time != 0 ? static_cast<std::int64_t>(std::time(nullptr)) : 0;
                record.morvint_code = reason;
                // Reading the flag clears it, so a full synchronisation is counted for one run
                // only.
                record.fullscan = m_fullSyncRan.exchange(false) ? 1 : 0;
                metrics->fillBatchTotals(record);
            } else if (reason != 0) {
                Metrics::FileMetrics record;
                record.morvint_code = reason;
                metrics->addFileRecord(record, true);
            }
        } catch (const std::exception &e) {
            OSTREL_LOG_ERROR(g_log) << "Unable to record the end of the run: " << e.what();
        }
    }
    reportMetrics();
    uploadLogFile();
}

}  // namespace Sync
