#pragma once
// Holds the changes that scans find until they have settled: each is looked at again every
// "zosync.scanquiesce" milliseconds and handed on once two looks in a row see the same size and
// modification time. Changes that turn out to be temporary are dropped; no look is made while a
// scan runs or within one interval after the last scan ended; deletions are handed on after all
// other changes, deepest path first.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ostrel/fibersynchronization.h"
#include "sync/transfer/runnable.h"
#include "sync/db/fs_less.h"
#include "sync/services/fs_utils.h"

namespace Ostrel {
class TimerManager;
class Timer;
}  // namespace Ostrel

namespace Sync {

// "zosync.scanquiesce": how long (milliseconds) a change found by a scan must stay as it is before
// it is handed on; 0 turns the quiesce stage off. The one reader of the setting.
std::uint64_t scanQuiesceMs();

class FileQuiesceManager : public Runnable
{
public:
    // Path (UTF-8) and status, null for a path that is gone.
    typedef std::function<void(const std::string &, const StatBuf *)> ChangeCallback;
    typedef std::function<void(bool)> ActivityCallback;

    // The previous modification time of a path the engine did not know.
    static constexpr std::uint64_t NEW_PATH = 0x7FFFFFFFFFFFFFFFull;
    // Nothing is known of the path: the change always counts.
    static constexpr std::uint64_t UNKNOWN = 0xFFFFFFFFFFFFFFFFull;

    struct ChangeInfo
    {
        bool directory;
        std::uint64_t previousMtime;
        StatBuf status;  // a path that is gone: all zero, modification time NEW_PATH
        std::uint64_t lastLook;
    };

    FileQuiesceManager(const ChangeCallback &onFile, const ChangeCallback &onDirectory,
                       const ActivityCallback &onActivity,
                       const boost::shared_ptr<Ostrel::TimerManager> &timers);
    virtual ~FileQuiesceManager();

    virtual void run() {}
    virtual void cancel();
    // Cancels, drops the timer and waits for a running pass; pending changes are not handed on.
    // Runs on a fiber.
    virtual void stop();

    void addEvent(const std::string &path, const StatBuf *status, std::uint64_t previousMtime,
                  bool directory);
    void beginScan();
    void endScan();

private:
    typedef std::map<std::string, std::shared_ptr<ChangeInfo>, fs_less> Pending;

    void startTimer();
    void onTimer();
    // True when the change is ready to leave the pending set.
    bool ready(const std::string &path, ChangeInfo &change, std::uint64_t now);
    void handOn(const std::string &path, const ChangeInfo &change);

    ChangeCallback m_onFile;
    ChangeCallback m_onDirectory;
    ActivityCallback m_onActivity;
    std::shared_ptr<void> m_activity;
    boost::shared_ptr<Ostrel::TimerManager> m_timers;
    Ostrel::FiberMutex m_mutex;
    Ostrel::FiberEvent m_idle;  // manual reset; set while no timer pass runs
    Pending m_pending;
    boost::shared_ptr<Ostrel::Timer> m_timer;
    // Read by the first test of a timer pass without the mutex.
    std::atomic<std::uint32_t> m_scans{0};
    std::atomic<std::uint64_t> m_notBefore{0};
    std::atomic<bool> m_cancelled{false};
    // Held by each timer pass while it runs; the destructor lets it go and waits for them.
    boost::shared_ptr<void> m_life;
};

}  // namespace Sync
