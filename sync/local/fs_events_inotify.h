#pragma once
// Watches the local roots for changes as they happen: one directory-change handle per root
// (platform/dirwatch.h, a whole subtree each), read by a loop fiber of the engine's I/O manager,
// every record handed to the root's quiescer (WinFSEventQuiesce), which calls the local
// synchroniser once the path has settled.
//
// Lifecycle: construct, addWatch once per root, (arm,) run; cancel ends every read loop (each read
// ends once, as cancelled); stop cancels, waits for the loops, releases the quiescers and closes
// the handles. The owner calls stop (on a fiber) before destroying the watcher; a watcher
// destroyed without it stops there: on a fiber as stop does, on a plain thread by running the
// stop on a fiber of the I/O manager and waiting for it (at most kDestroyWaitMs, after which the
// loops that are still ending keep what they use and free it themselves). Once cancelled, the
// loops call no callback of the owner's any more.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ostrel/iomanager_iocp.h"
#include "sync/transfer/runnable.h"

namespace Sync {

struct StatBuf;
class PlacedFiles;
class RefusedNames;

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

    // Opens every watch's handle, in the order added, without starting its read loop: from here
    // on every change below the roots is kept for the loops, which run starts. So a scan made
    // between arm and run misses nothing: what changes under it comes to the callbacks after
    // run. A root that cannot be opened is reported through the error callback (once: run does
    // not try it again) and the others are watched.
    void arm();
    // Opens every watch not armed yet, in the order added, and starts every open watch's read
    // loop; a root that cannot be opened is reported through the error callback and the others
    // are watched. After cancel nothing is opened or started.
    virtual void run();
    virtual void cancel();
    virtual void stop();
    // root: UTF-8 local path without a trailing "/". Always true.
    virtual bool addWatch(const std::string &root);
    // The engine's own placements, whose notifications the quiescers drop while the file is
    // still exactly as placed (see PlacedFiles). Set before addWatch.
    void setPlacedFiles(const std::shared_ptr<PlacedFiles> &placed);
    // The names the path mapper refuses, which the quiescers drop alone and tell once (see
    // RefusedNames). Set before addWatch.
    void setRefusedNames(const std::shared_ptr<RefusedNames> &refused);

    // The notification filter: file names, directory names, size, last write.
    static constexpr std::uint32_t NOTIFY_FILTER = 0x1B;
    // How long a destructor on a plain thread waits for the stop it runs on the I/O manager.
    static constexpr unsigned kDestroyWaitMs = 30000;

private:
    struct WatchContext;
    // What the read loops use: owned with them, so that a loop still ending never touches freed
    // memory, whoever destroys the watcher and on whatever thread.
    struct State;

    std::shared_ptr<State> m_state;
};

}  // namespace Sync
