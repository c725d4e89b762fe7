/*
 * Runs registered tasks from a one-shot timer that each tick arms again when it ends, so ticks
 * never overlap. run creates the self reference that the timer guards on, and tick goes through
 * the task list, turning each result into the interval for that task's next run. One fiber mutex
 * covers the list, the timer and the self reference, and tick keeps it while tasks run. Stopping
 * therefore goes through an atomic flag first and the mutex second.
 */
#include "sync/core/background_tasks.h"

#include <ctime>
#include <exception>
#include <mutex>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "ostrel/exception.h"
#include "ostrel/http/broker.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/timer.h"
#include "sync/services/file_metadata.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:backgroundtasks");

std::int64_t unixNow()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

BackgroundTasks::BackgroundTasks(boost::shared_ptr<Ostrel::IOManager> ioManager,
                                 unsigned int tickSeconds)
    : m_ioManager(ioManager), m_stopRequested(false), m_tickSeconds(tickSeconds)
{
}

BackgroundTasks::~BackgroundTasks()
{
    if (m_timer)
        m_timer->cancel();
}

void BackgroundTasks::addTask(Ostrel::ConfigVar<int>::ptr interval, const TaskFunction &task,
                              const std::string &name, bool runSoon)
{
    std::lock_guard<Ostrel::FiberMutex> lock(m_mutex);
    Task record;
    // Zero puts the last run at the epoch, so the elapsed time exceeds any ordinary interval at
    // the first tick.
    record.lastRun = runSoon ? 0 : unixNow();
    record.active = interval;
    record.registered = interval;
    record.function = task;
    record.name = name;
    m_tasks.push_back(record);
}

void BackgroundTasks::armTimer()
{
    // The guard is taken from m_self, so run must set that first: a guard from an empty pointer is
    // already expired. The period is in microseconds, 5 seconds giving 5000000, and the ull factor
    // keeps the product from wrapping at 32 bits.
    boost::weak_ptr<void> guard(m_self);
    m_timer = m_ioManager->registerConditionalTimer(
        static_cast<unsigned long long>(m_tickSeconds) * 1000000ull, [this] { tick(); }, guard);
}

void BackgroundTasks::run()
{
    std::lock_guard<Ostrel::FiberMutex> lock(m_mutex);
    m_self.reset(this, [](BackgroundTasks *) {});
    armTimer();
}

void BackgroundTasks::cancel()
{
    // Takes no lock, so it gets through while a tick holds the mutex. An armed timer stays armed,
    // but its tick runs no task and arms no successor. Nothing clears the flag again.
    m_stopRequested = true;
}

void BackgroundTasks::stop()
{
    cancel();
    boost::weak_ptr<BackgroundTasks> self;
    {
        std::lock_guard<Ostrel::FiberMutex> lock(m_mutex);
        if (m_timer) {
            m_timer->cancel();
            m_timer.reset();
        }
        self = m_self;
        // Must be dropped before the wait below, which would otherwise never see the reference
        // expire.
        m_self.reset();
    }
    // A tick that had started holds the self reference until it returns.
    while (!self.expired())
        Ostrel::Scheduler::yield();
    OSTREL_LOG_DEBUG(g_log) << "BackgroundTasks::stop complete";
}

std::vector<std::pair<std::string, int>> BackgroundTasks::activeIntervals()
{
    std::lock_guard<Ostrel::FiberMutex> lock(m_mutex);
    std::vector<std::pair<std::string, int>> result;
    for (const Task &task : m_tasks)
        result.emplace_back(task.active->name(), task.active->value());
    return result;
}

bool BackgroundTasks::armed()
{
    std::lock_guard<Ostrel::FiberMutex> lock(m_mutex);
    return static_cast<bool>(m_timer);
}

void BackgroundTasks::tick()
{
    std::lock_guard<Ostrel::FiberMutex> lock(m_mutex);
    // This tick's timer has fired; the next one is armed at the end.
    m_timer.reset();
    OSTREL_LOG_DEBUG(g_log) << "Checking for periodic tasks";
    // Read once for the whole tick, so a task's own running time counts towards its next interval.
    std::int64_t now = unixNow();
    try {
        for (Task &task : m_tasks) {
            if (m_stopRequested.load())
                break;
            int interval = task.active->value();
            // With an interval of 60 and ticks 25 seconds apart, a task last run at 0 is passed
            // over at 25 and 50 and runs at 75.
            if (interval <= 0 || now - task.lastRun < interval)
                continue;
            int result = 0;
            // Failures are caught per task, so the remaining ones still get their turn; a failed
            // task counts as returning 0 and waits its registered interval.
            try {
                result = task.function();
                OSTREL_LOG_TRACE(g_log) << "Completed background task " << task.name
                                        << " returned: " << result;
            } catch (const Ostrel::OperationAbortedException &) {
                OSTREL_LOG_INFO(g_log) << "Background task was aborted " << task.name
                                       << " - StopRequested: " << (m_stopRequested.load() ? 1 : 0);
                result = 0;
            } catch (const Ostrel::HTTP::InvalidResponseException &e) {
                if (e.request())
                    logServerError(e, task.name, "background task", nullptr);
                else
                    OSTREL_LOG_ERROR(g_log) << "Unexpected exception background job " << task.name
                                            << e.message();
                result = 0;
            } catch (const Ostrel::SocketException &e) {
                OSTREL_LOG_WARNING(g_log) << "Socket error prevented background job " << task.name
                                          << " - " << boost::core::demangle(typeid(e).name());
                result = 0;
            } catch (const std::exception &e) {
                OSTREL_LOG_ERROR(g_log) << "Unexpected exception background job " << task.name
                                        << e.what();
                result = 0;
            } catch (...) {
                OSTREL_LOG_ERROR(g_log) << "Unexpected exception background job " << task.name
                                        << "unknown exception";
                result = 0;
            }
            if (result < 1) {
                task.active = task.registered;
            } else {
                // With a registered interval of 3600, a result of 30 makes the task due 30 seconds
                // after this tick's time; a later 0 brings back 3600.
                task.active = boost::make_shared<Ostrel::ConfigVar<int>>(
                    task.active->name() + ".retry", result,
                    "interval at which to retry the failed backgroundtask");
            }
            task.lastRun = now;
        }
    } catch (const std::exception &e) {
        OSTREL_LOG_DEBUG(g_log) << "Unexpected exception: " << e.what();
    }
    // Tested under the mutex: either the flag is seen here, or stop finds the new timer and
    // cancels it.
    if (!m_stopRequested.load())
        armTimer();
}

}  // namespace Sync
