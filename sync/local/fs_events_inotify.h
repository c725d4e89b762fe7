#pragma once
// Watches the local roots for changes as they happen: one directory-change handle per root
// (platform/dirwatch.h, a whole subtree each), read by a loop fiber of the engine's I/O manager,
// every record handed to the root's quiescer (WinFSEventQuiesce), which calls the local
// synchroniser once the path has settled.
//
// Lifecycle: construct, addWatch once per root, run; cancel ends every read loop (each read
// ends once, as cancelled); stop cancels, waits for the loops, releases the quiescers and closes
// the handles. The owner calls stop (on a fiber) before destroying the watcher.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ostrel/fibersynchronization.h"
#include "sync/core/runnable.h"
#include "ostrel/iomanager_iocp.h"

namespace Sync {

struct StatBuf;
class WinFSEventQuiesce;

class FSEventsWin : public Runnable
{
public:
    typedef std::function<void(const std::string &, const StatBuf *)> ChangeCallback;
    typedef std::function<void(const std::string &)> PathCallback;
    typedef std::function<void()> StartedCallback;
    typedef std::function<void(std::uint32_t)> ErrorCallback;

    FSEventsWin(const ChangeCallback &onChange, const PathCallback &onScan,
                const PathCallback &onRemoval, const StartedCallback &onStarted,
                const ErrorCallback &onError, Ostrel::IOManager &io);
    virtual ~FSEventsWin();

    // Opens every watch, in the order added; a root that cannot be opened is reported through
    // the error callback and the others are watched.
    virtual void run();
    virtual void cancel();
    virtual void stop();
    // root: UTF-8 local path without a trailing "/". Always true.
    virtual bool addWatch(const std::string &root);

    // The notification filter: file names, directory names, size, last write.
    static constexpr std::uint32_t NOTIFY_FILTER = 0x1B;

private:
    struct WatchContext
    {
        std::u16string root;  // ends in one "/"
        platform::HANDLE handle;
        Ostrel::AsyncEvent event;
        boost::shared_ptr<WinFSEventQuiesce> quiescer;
        // What the handle reported last about watches it could not lay and names it skipped.
        std::uint32_t warnedUnwatched = 0;
        std::uint32_t warnedSkipped = 0;
    };

    void open(WatchContext &watch);
    void readLoop(WatchContext *watch);
    void readChanges(WatchContext &watch, std::uint8_t *buffer);
    void reportWatchState(WatchContext &watch);
    void loopEnded();

    ChangeCallback m_onChange;
    PathCallback m_onScan;
    PathCallback m_onRemoval;
    StartedCallback m_onStarted;
    ErrorCallback m_onError;
    Ostrel::IOManager &m_io;
    std::list<std::unique_ptr<WatchContext>> m_watches;
    Ostrel::FiberMutex m_mutex;
    Ostrel::FiberConditionVariable m_loopsDone;
    std::atomic<bool> m_cancelled{false};
    std::uint64_t m_loops = 0;  // under m_mutex
};

}  // namespace Sync
