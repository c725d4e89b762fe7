#pragma once
// The engine's periodic housekeeping: each task runs when its interval (a setting, in seconds) has
// passed since its last run, checked on a fixed tick on the engine's I/O manager, one tick at a
// time. A task that returns a positive number asks to run again after that many seconds instead of
// its interval.
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrel/config.h"
#include "ostrel/fibersynchronization.h"
#include "sync/transfer/runnable.h"

namespace Ostrel {
class IOManager;
class Timer;
}  // namespace Ostrel

namespace Sync {

class BackgroundTasks : public Runnable
{
public:
    typedef boost::shared_ptr<BackgroundTasks> ptr;
    // > 0: run again after that many seconds; otherwise the task's interval applies.
    typedef boost::function<int()> TaskFunction;

    BackgroundTasks(boost::shared_ptr<Ostrel::IOManager> ioManager, unsigned int tickSeconds);
    ~BackgroundTasks() override;
    BackgroundTasks(const BackgroundTasks &) = delete;
    BackgroundTasks &operator=(const BackgroundTasks &) = delete;

    // An interval of 0 or less never runs the task. runSoon: due at the first tick; otherwise one
    // interval after now. Call on a fiber.
    void addTask(Ostrel::ConfigVar<int>::ptr interval, const TaskFunction &task,
                 const std::string &name, bool runSoon);

    // Arms the first tick. Call on a fiber.
    void run() override;
    // A running tick ends after the task it is running.
    void cancel() override;
    // cancel, then waits (yielding) until a running tick has ended; no tick runs afterwards. Call on
    // a fiber that is not running a task of this object.
    void stop() override;

    // The name and value of each task's interval setting now in force (its own, or the retry
    // setting a positive result made), in registration order. Call on a fiber.
    std::vector<std::pair<std::string, int>> activeIntervals();
    // Whether a next tick is armed.
    bool armed();

private:
    struct Task
    {
        std::int64_t lastRun;
        Ostrel::ConfigVar<int>::ptr active;
        Ostrel::ConfigVar<int>::ptr registered;
        TaskFunction function;
        std::string name;
    };

    void tick();
    // Under the mutex.
    void armTimer();

    boost::shared_ptr<Ostrel::IOManager> m_ioManager;
    std::vector<Task> m_tasks;
    // Held (with a deleter that does nothing) while the runner is started; the tick timer has only
    // a weak reference, so a tick that fires after stop finds nothing.
    boost::shared_ptr<BackgroundTasks> m_self;
    std::atomic<bool> m_stopRequested;
    Ostrel::FiberMutex m_mutex;
    boost::shared_ptr<Ostrel::Timer> m_timer;
    const unsigned int m_tickSeconds;
};

}  // namespace Sync
