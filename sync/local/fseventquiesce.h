#pragma once
// Holds the change notifications of one watched root per path until the path has been quiet for
// "zosync.quiescetime" and its size and modification time have stopped changing, then hands it
// on: files to the change callback, new directories to the scan callback (as one request to scan
// the directory), removals to the removal callback. After lost notifications it asks for a scan
// of all roots (the scan callback with an empty path) once the tree has been quiet.
//
// Paths: the root is UTF-16 and ends in one "/"; names are relative to it with "/" between the
// parts; the callbacks get absolute UTF-8 paths.
//
// Beyond the notifications themselves: FIFOs, sockets and devices are never handed on; a
// symbolic link is handed on as a file with its own status and never as a directory to scan;
// a removal is handed on only while the root is still the directory it was when the quiescer
// was made (same device and inode), so a root deleted, replaced or unmounted never turns into
// removals of what was in it; a name the path mapper refuses is dropped alone (setRefusedNames);
// a path whose callback fails is logged and the paths that quiesced with it are handed on.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrel/fibersynchronization.h"
#include "sync/services/fs_utils.h"

namespace Ostrel {
class TimerManager;
class Timer;
}  // namespace Ostrel

namespace Sync {

class PlacedFiles;
class RefusedNames;

class WinFSEventQuiesce : public boost::enable_shared_from_this<WinFSEventQuiesce>
{
public:
    typedef boost::shared_ptr<WinFSEventQuiesce> ptr;
    typedef std::function<void(const std::string &, const StatBuf *)> ChangeCallback;
    typedef std::function<void(const std::string &)> PathCallback;

    // Made through a shared pointer only (its timer holds a weak reference).
    WinFSEventQuiesce(const std::u16string &root, const ChangeCallback &onChange,
                      const PathCallback &onScan, const PathCallback &onRemoval,
                      Ostrel::TimerManager &timers);
    // Stops the timer, discards what is pending and waits for a running timer pass. Runs on a
    // fiber.
    ~WinFSEventQuiesce();
    // What the destructor does, for an owner that must know no callback comes any more while a
    // timer pass may still hold the quiescer (the pass keeps it alive while it runs, so letting
    // go of it is not enough). Runs on a fiber; later calls only wait for a running pass.
    void stop();

    // One notification: the name relative to the root and the file action (1 to 5).
    void addEvent(const std::u16string &name, std::uint32_t action);
    // Notifications of this root were lost.
    void onEventsLost();
    // The engine's own placements: a notification of a file that is still exactly as the
    // engine placed it is dropped, when it comes and again once the path has settled (the
    // placement may be noted after its notification came). Set before the first notification.
    void setPlacedFiles(const std::shared_ptr<PlacedFiles> &placed) { m_placed = placed; }
    // The names the path mapper refuses: a notification of such a name (or of a name below a
    // folder of such a name) is dropped, the name told once (RefusedNames::skip); a removal of
    // one is dropped without a word (it was never synced). Set before the first notification.
    void setRefusedNames(const std::shared_ptr<RefusedNames> &refused) { m_refused = refused; }

    // Action names as log lines write them.
    static std::string actionName(std::uint32_t action);

private:
    struct FileEvent
    {
        std::uint32_t action;
        StatBuf stat;
        std::uint64_t time;
    };
    typedef std::map<std::u16string, FileEvent> Pending;

    std::string fullPath(const std::u16string &name) const;
    void recordRemoval(const std::u16string &name, std::uint32_t action, std::uint64_t now);
    void startTimer();
    void onTimer();
    bool rootUnchanged() const;

    const std::u16string m_root;
    ChangeCallback m_onChange;
    PathCallback m_onScan;
    PathCallback m_onRemoval;
    Ostrel::TimerManager &m_timers;
    Ostrel::FiberMutex m_mutex;
    Ostrel::FiberEvent m_idle;  // manual reset; set while no timer pass runs
    // Read by timer passes without the mutex.
    std::atomic<bool> m_stopping{false};
    Pending m_pending;
    boost::shared_ptr<Ostrel::Timer> m_timer;
    std::uint64_t m_lostTime = 0;
    // The root as it was found at construction (0, 0 when it could not be read).
    std::uint64_t m_rootDevice = 0;
    std::uint64_t m_rootInode = 0;
    std::shared_ptr<PlacedFiles> m_placed;
    std::shared_ptr<RefusedNames> m_refused;
};

}  // namespace Sync
