/*
 * Holds back reported changes until the object has stopped changing, then hands each one to a
 * callback. addEvent keeps one entry per path in m_pending and starts a timer; each pass of
 * onTimer asks ready about the entries, takes out the settled ones and sends them through handOn,
 * changes before deletions. A count of running scans and an earliest time hold passes back during
 * a scan and shortly after it. m_mutex guards the pending entries and the timer, while the file
 * and directory callbacks run without it.
 */
#include "sync/local/file_quiesce.h"

#include <thread>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/weak_ptr.hpp>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/timer.h"
#include "sync/services/pathhelp.h"

namespace Sync {

namespace {

typedef Ostrel::ScopedLockImpl<Ostrel::FiberMutex> FiberLock;

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:localscan");

Ostrel::ConfigVar<std::uint64_t>::ptr g_scanQuiesce = Ostrel::Config::lookup<std::uint64_t>(
    "zosync.scanquiesce", 2000, "file stabilization wait time (ms)");

// A missing object is stored as a status with NEW_PATH as its mtime; isGone recognises it again.
StatBuf goneStatus()
{
    StatBuf st;
    st.mtime = static_cast<std::int64_t>(FileQuiesceManager::NEW_PATH);
    return st;
}

// Size and mode are tested too, so that an existing file whose mtime happens to equal NEW_PATH is
// not taken for a deletion.
bool isGone(const StatBuf &st)
{
    return static_cast<std::uint64_t>(st.mtime) == FileQuiesceManager::NEW_PATH && st.size == 0 &&
           st.mode == 0;
}

}  // namespace

// Read anew at each call: a changed setting alters the waits at once, but a timer already running
// keeps its period.
std::uint64_t scanQuiesceMs()
{
    return g_scanQuiesce->value();
}

FileQuiesceManager::FileQuiesceManager(const ChangeCallback &onFile,
                                       const ChangeCallback &onDirectory,
                                       const ActivityCallback &onActivity,
                                       const boost::shared_ptr<Ostrel::TimerManager> &timers)
    : m_onFile(onFile),
      m_onDirectory(onDirectory),
      m_onActivity(onActivity),
      m_timers(timers),
      m_idle(false),
      m_life(new int(0))
{
    // No pass runs yet. Were the event not set, stop would wait for ever on a manager whose timer
    // never fired.
    m_idle.set();
}

FileQuiesceManager::~FileQuiesceManager()
{
    // Timer passes hold the life token while they run: none starts once it is gone, and one
    // that runs is waited for.
    boost::weak_ptr<void> life = m_life;
    m_life.reset();
    for (int i = 0; !life.expired() && i < 100000; ++i)
        std::this_thread::yield();
    OSTREL_LOG_TRACE(g_log) << "~FileQuiesceManager complete";
    m_pending.clear();
    // Dropping the token reports the end of activity if it was still held.
    m_activity.reset();
}

// Only sets the flag and returns; a running pass sees it before its next callback. stop also waits
// for that pass.
void FileQuiesceManager::cancel()
{
    m_cancelled.store(true);
}

void FileQuiesceManager::stop()
{
    cancel();
    {
        FiberLock lock(m_mutex);
        if (m_timer) {
            m_timer->cancel();
            m_timer.reset();
            OSTREL_LOG_TRACE(g_log) << "Timer cancelled";
        }
        if (!m_pending.empty()) {
            OSTREL_LOG_VERBOSE(g_log) << "Shutdown of active FileQuiesceManager (size: "
                                      << m_pending.size() << ")";
        }
    }
    // The wait comes after the lock is released, because a running pass needs m_mutex to finish. A
    // file or directory callback must not call stop: it would wait for its own pass.
    m_idle.wait();
}

void FileQuiesceManager::addEvent(const std::string &path, const StatBuf *status,
                                  std::uint64_t previousMtime, bool directory)
{
    if (m_cancelled.load())
        return;
    FiberLock lock(m_mutex);
    // Tested again under the lock: stop may have cancelled the timer while this call waited, and
    // going on would start a new one.
    if (m_cancelled.load())
        return;
    OSTREL_LOG_DEBUG(g_log) << "Adding event for " << path;
    Pending::iterator it = m_pending.find(path);
    // A report that brings nothing new leaves the entry and its lastLook alone, so repeats do not
    // lengthen the wait: still gone, a directory that exists, or a file of equal mtime and size.
    // Another previousMtime replaces the entry.
    if (it != m_pending.end() && it->second->previousMtime == previousMtime) {
        const ChangeInfo &old = *it->second;
        if ((isGone(old.status) && !status) || (status && directory) ||
            (status && status->mtime == old.status.mtime && status->size == old.status.size))
            return;
    }
    if (m_onActivity && m_pending.empty()) {
        // A pass empties m_pending before it runs its callbacks, so an older token may still be
        // held here. It must report false before true is reported; replaced later, it would report
        // false last.
        m_activity.reset();
        m_onActivity(true);
        ActivityCallback callback = m_onActivity;
        // A shared_ptr made from nullptr with a deleter still runs that deleter, so resetting
        // m_activity calls the callback with false. The callback is captured by copy and does not
        // depend on the manager's member.
        m_activity = std::shared_ptr<void>(nullptr, [callback](void *) { callback(false); });
    }
    auto change = std::make_shared<ChangeInfo>();
    change->directory = directory;
    change->previousMtime = previousMtime;
    change->status = status ? *status : goneStatus();
    change->lastLook = Ostrel::TimerManager::now();
    m_pending[path] = change;
    startTimer();
}

void FileQuiesceManager::beginScan()
{
    if (m_cancelled.load())
        return;
    FiberLock lock(m_mutex);
    m_scans.fetch_add(1);
}

void FileQuiesceManager::endScan()
{
    if (m_cancelled.load())
        return;
    FiberLock lock(m_mutex);
    if (m_scans.load() > 0) {
        // Scans may overlap. fetch_sub returns the count before the subtraction, so 1 means the
        // last scan ended; at 2000 ms, passes then wait another 2,000,000 microseconds.
        if (m_scans.fetch_sub(1) == 1)
            m_notBefore.store(Ostrel::TimerManager::now() + scanQuiesceMs() * 1000);
    } else {
        OSTREL_LOG_WARNING(g_log) << "Unexpected call to FileQuiesceManager::endScan";
    }
}

// Expects m_mutex to be held. One timer serves all entries, so a second call does nothing while it
// runs.
void FileQuiesceManager::startTimer()
{
    if (m_cancelled.load() || m_timer)
        return;
    // 1.2 times the wait in microseconds: at 2000 ms the period is 2,400,000 against the 2,000,000
    // that ready demands, so an entry looked at in one pass is old enough in the next.
    std::uint64_t period = scanQuiesceMs() * 1200;
    m_timer = m_timers->registerConditionalTimer(period, [this] { onTimer(); },
                                                 boost::weak_ptr<void>(m_life), true);
    OSTREL_LOG_TRACE(g_log) << "Starting timer, period: " << period;
}

// Tells whether an entry has settled, with m_mutex held by the caller. A file must show the same
// mtime and size at two looks: reported with 100 bytes and found with 150, it is stored as 150 and
// waits; found with 150 again, it is ready.
bool FileQuiesceManager::ready(const std::string &path, ChangeInfo &change, std::uint64_t now)
{
    const std::uint64_t interval = scanQuiesceMs() * 1000;
    if (now - change.lastLook < interval) {
        OSTREL_LOG_TRACE(g_log) << "Delay processing " << path << " - too early to check";
        return false;
    }
    change.lastLook = now;
    StatBuf st;
    if (statPath(path, st) != 0) {
        if (isGone(change.status))
            return true;
        // A deletion needs a second look as well, so a file that is removed and written again is
        // not reported as gone in between.
        change.status = goneStatus();
        OSTREL_LOG_TRACE(g_log) << "Previously changed object " << path << " has been deleted";
        return false;
    }
    if (isGone(change.status)) {
        // A path that runs through a symbolic link is not what the engine knew under it.
        std::string checked = change.directory ? path : PathHelp::parentPath(path);
        // The status stays gone, so the path is handed on as a deletion although something exists
        // there.
        if (isUnderSymlink(checked))
            return true;
        change.status = st;
        // 0x4000 is S_IFDIR. What came back may be of the other kind, and this flag picks the
        // callback in handOn.
        change.directory = (st.mode & 0x4000) != 0;
        OSTREL_LOG_TRACE(g_log) << "Previously deleted object came back - " << path;
        return false;
    }
    // For a directory it is enough that it still exists; its mtime changes with its entries and is
    // not compared.
    if (change.directory)
        return true;
    if (st.mtime == change.status.mtime && st.size == change.status.size)
        return true;
    if (st.mtime == change.status.mtime) {
        OSTREL_LOG_DEBUG(g_log) << "Delay processing " << path << " - Size change "
                                << change.status.size << " to " << st.size;
    } else {
        OSTREL_LOG_TRACE(g_log) << "Delay processing " << path << " - Timestamp change "
                                << change.status.mtime << " to " << st.mtime;
    }
    change.status = st;
    return false;
}

void FileQuiesceManager::handOn(const std::string &path, const ChangeInfo &change)
{
    const bool gone = isGone(change.status);
    if (change.previousMtime != UNKNOWN) {
        // Three outcomes amount to no change: a new path that is gone again, a known directory
        // that is still there, and a file back at its former mtime. With previousMtime 500, a file
        // at 500 is dropped and one at 510 is handed on. UNKNOWN skips this test.
        bool temporary = (gone && change.previousMtime == NEW_PATH) ||
                         (!gone && change.directory && change.previousMtime != NEW_PATH) ||
                         (!gone && !change.directory &&
                          static_cast<std::uint64_t>(change.status.mtime) == change.previousMtime);
        if (temporary) {
            OSTREL_LOG_TRACE(g_log) << "Ignoring temporary change for "
                                    << (change.directory ? "directory " : "file ") << path;
            return;
        }
    }
    const ChangeCallback &callback = change.directory ? m_onDirectory : m_onFile;
    // A null status means deletion. Otherwise the pointer leads into the entry, which the pass
    // owns, so a callback must copy what it wants to keep.
    if (callback)
        callback(path, gone ? nullptr : &change.status);
}

void FileQuiesceManager::onTimer()
{
    if (m_scans.load() > 0 || Ostrel::TimerManager::now() < m_notBefore.load()) {
        OSTREL_LOG_TRACE(g_log) << "Quiesce check delayed during scan";
        return;
    }
    if (m_cancelled.load()) {
        OSTREL_LOG_TRACE(g_log) << "Timer fired while stopping mgr";
        return;
    }
    // From here on stop waits for this pass. A way out that left m_idle unset would block it for
    // ever.
    m_idle.reset();
    bool releaseActivity = false;
    try {
        std::vector<std::pair<std::string, std::shared_ptr<ChangeInfo>>> changes, deletions;
        {
            FiberLock lock(m_mutex);
            if (m_cancelled.load()) {
                lock.unlock();
                m_idle.set();
                return;
            }
            OSTREL_LOG_TRACE(g_log)
                << "Periodic quiesce check - " << m_pending.size() << " changes pending";
            const bool hadPending = !m_pending.empty();
            const std::uint64_t now = Ostrel::TimerManager::now();
            for (Pending::iterator it = m_pending.begin(); it != m_pending.end();) {
                if (!ready(it->first, *it->second, now)) {
                    ++it;
                    continue;
                }
                (isGone(it->second->status) ? deletions : changes).emplace_back(*it);
                // The copy taken above shares the ChangeInfo, so it outlives the erased entry. An
                // event that arrives during the callbacks makes a fresh entry.
                it = m_pending.erase(it);
            }
            if (m_pending.empty()) {
                if (m_timer) {
                    m_timer->cancel();
                    m_timer.reset();
                    OSTREL_LOG_TRACE(g_log) << "Destroying timer";
                }
                // Only noted here: the token is dropped after the callbacks, so the manager counts
                // as active while they run.
                releaseActivity = hadPending;
            }
        }
        bool aborted = false;
        // Each change alone: one that its callback cannot take is logged and the others go on.
        auto handOnAlone = [this](const std::string &path, const ChangeInfo &change) {
            try {
                handOn(path, change);
            } catch (Ostrel::OperationAbortedException &) {
                throw;
            } catch (...) {
                OSTREL_LOG_ERROR(g_log)
                    << "Unexpected exception in periodic file quiesce check - " << path << ": "
                    << boost::current_exception_diagnostic_information();
            }
        };
        try {
            for (const auto &c : changes) {
                if (m_cancelled.load())
                    break;
                handOnAlone(c.first, *c.second);
            }
        } catch (Ostrel::OperationAbortedException &) {
            OSTREL_LOG_TRACE(g_log) << "Aborting FileQuiesceManager processing";
            aborted = true;
        }
        try {
            // Deepest first: a path before the directories that hold it.
            for (auto it = deletions.rbegin(); !aborted && it != deletions.rend(); ++it) {
                if (m_cancelled.load())
                    break;
                handOnAlone(it->first, *it->second);
            }
        } catch (Ostrel::OperationAbortedException &) {
            OSTREL_LOG_TRACE(g_log) << "Aborting FileQuiesceManager delete processing";
        }
        if (releaseActivity) {
            FiberLock lock(m_mutex);
            // A change that came meanwhile keeps the manager active.
            if (m_pending.empty())
                m_activity.reset();
        }
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected exception in periodic file quiesce check - "
                                << boost::current_exception_diagnostic_information();
        if (releaseActivity)
            m_activity.reset();
    }
    OSTREL_LOG_TRACE(g_log) << "FileQuiesceManager::onTimer complete";
    // Comes last, after all use of the members: once it is set, stop can return and the owner may
    // destroy the manager.
    m_idle.set();
}

}  // namespace Sync
