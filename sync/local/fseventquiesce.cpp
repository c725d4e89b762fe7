/*
 * Turns the raw change records of one watched root into callbacks once each path has been left
 * alone for "zosync.quiescetime". addEvent filters the records and folds them into m_pending, one
 * entry per path, with recordRemoval taking the removals; either starts the repeating timer. Each
 * onTimer pass moves the quiet entries out under m_mutex and calls the callbacks after letting it
 * go. After onEventsLost, further records only postpone one scan that replaces them. stop sets
 * m_stopping, empties the set and waits on m_idle for a pass still running.
 */
#include "sync/local/fseventquiesce.h"

#include <sys/stat.h>

#include <vector>

#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/statistics.h"
#include "ostrel/string.h"
#include "ostrel/timer.h"
#include "platform/winerror.h"
#include "sync/local/placed_files.h"
#include "sync/local/refused_names.h"

namespace Sync {

namespace {

typedef Ostrel::ScopedLockImpl<Ostrel::FiberMutex> FiberLock;

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:readdirectorychanges");

Ostrel::ConfigVar<std::uint64_t>::ptr g_quiesceTime =
    Ostrel::Config::lookup<std::uint64_t>("zosync.quiescetime", 2000,
                                          "wait time (ms) after last change before sending a file");

// The largest number of paths pending in one quiescer at a time.
Ostrel::MaxStatistic<std::uint64_t> *g_maxActive =
    Ostrel::registerStatistic("localevent.maxactive", Ostrel::MaxStatistic<std::uint64_t>());
Ostrel::SumStatistic<std::uint64_t> *g_count =
    Ostrel::registerStatistic("localevent.count", Ostrel::SumStatistic<std::uint64_t>());
Ostrel::SumStatistic<std::uint64_t> *g_filtered =
    Ostrel::registerStatistic("localevent.filtered", Ostrel::SumStatistic<std::uint64_t>());

// These match the FILE_ACTION_ codes of the Windows change records. The range test in addEvent
// relies on them running without a gap from ADDED to RENAMED_NEW_NAME.
constexpr std::uint32_t ADDED = 1;
constexpr std::uint32_t REMOVED = 2;
constexpr std::uint32_t MODIFIED = 3;
constexpr std::uint32_t RENAMED_OLD_NAME = 4;
constexpr std::uint32_t RENAMED_NEW_NAME = 5;

bool isDirectory(const StatBuf &st)
{
    // Tests a single bit, which is enough because entryStatus lets through only regular files,
    // directories and links. In st_mode, sockets and block devices carry this bit as well.
    return (st.mode & 0x4000) != 0;
}

// Only OK comes with a filled status; the callers drop the path for each of the other three.
enum class Entry { MISSING, OK, SPECIAL, PLACED };

// The status of an entry without following a symbolic link: a link is a file of its own (never
// a directory to scan), and FIFOs, sockets and devices are nothing to hand on. A regular file
// that is still exactly as the engine placed it is PLACED (buf not filled).
Entry entryStatus(const std::string &path, StatBuf &buf, PlacedFiles *placed = nullptr)
{
    struct stat st;
    StatBuf entry;
    if (statEntry(path, entry, st) != 0)
        return Entry::MISSING;
    if (placed && S_ISREG(st.st_mode) && placed->isUnchanged(path, st))
        return Entry::PLACED;
    if (S_ISLNK(st.st_mode))
        entry.ctime = 0;  // a link is handed on with its own size and times, no creation time
    else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return Entry::SPECIAL;
    buf = entry;
    return Entry::OK;
}

std::string narrow(const std::u16string &text)
{
    return Ostrel::toUtf8(text);
}

}  // namespace

std::string WinFSEventQuiesce::actionName(std::uint32_t action)
{
    switch (action) {
    case ADDED:
        return "ADDED";
    case REMOVED:
        return "REMOVED";
    case MODIFIED:
        return "MODIFIED";
    case RENAMED_OLD_NAME:
        return "RENAMED_OLD_NAME";
    case RENAMED_NEW_NAME:
        return "RENAMED_NEW_NAME";
    default:
        return std::to_string(action);
    }
}

WinFSEventQuiesce::WinFSEventQuiesce(const std::u16string &root, const ChangeCallback &onChange,
                                     const PathCallback &onScan, const PathCallback &onRemoval,
                                     Ostrel::TimerManager &timers)
    : m_root(root),
      m_onChange(onChange),
      m_onScan(onScan),
      m_onRemoval(onRemoval),
      m_timers(timers),
      m_idle(false)
{
    // Set from the start, so that a stop before the first timer pass does not wait.
    m_idle.set();
    struct stat st;
    std::string rootPath = narrow(m_root);
    if (rootPath.size() > 1 && rootPath.back() == '/')
        rootPath.pop_back();
    // Device and inode together identify the root directory, for rootUnchanged to compare before
    // removals are handed on. stat follows links, so a root that is a symbolic link is identified
    // by its target.
    if (::stat(rootPath.c_str(), &st) == 0) {
        m_rootDevice = st.st_dev;
        m_rootInode = st.st_ino;
    }
}

WinFSEventQuiesce::~WinFSEventQuiesce()
{
    stop();
}

// May be called again, as the destructor does: the exchange lets only the first call do the
// clean-up, but each call waits for a running pass.
void WinFSEventQuiesce::stop()
{
    {
        FiberLock lock(m_mutex);
        if (!m_stopping.exchange(true)) {
            if (m_timer) {
                m_timer->cancel();
                m_timer.reset();
                OSTREL_LOG_TRACE(g_log) << "Timer cancelled";
            }
            if (!m_pending.empty()) {
                OSTREL_LOG_INFO(g_log)
                    << "Discarding " << m_pending.size() << " unprocessed file events";
            }
            m_pending.clear();
        }
    }
    // Waited for without the mutex, which a running pass may still need in order to finish. As the
    // pass sets m_idle only after its callbacks return, a callback must not call stop itself.
    m_idle.wait();
}

// Builds the path the callbacks receive. The status lookups in addEvent and onTimer use the plain
// root and name instead.
std::string WinFSEventQuiesce::fullPath(const std::u16string &name) const
{
    return narrow(getLongPathName(m_root + name));
}

// True only if the root is still a directory with the recorded device and inode. A recorded inode
// of zero counts as no identity and gives false, which holds removals back.
bool WinFSEventQuiesce::rootUnchanged() const
{
    std::string rootPath = narrow(m_root);
    if (rootPath.size() > 1 && rootPath.back() == '/')
        rootPath.pop_back();
    struct stat st;
    return m_rootInode != 0 && ::stat(rootPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_dev) == m_rootDevice &&
           static_cast<std::uint64_t>(st.st_ino) == m_rootInode;
}

void WinFSEventQuiesce::addEvent(const std::u16string &name, std::uint32_t action)
{
    if (action < ADDED || action > RENAMED_NEW_NAME) {
        OSTREL_LOG_ERROR(g_log) << "Got unexpected Windows FS action " << action;
        return;
    }
    FiberLock lock(m_mutex);
    std::uint64_t now = Ostrel::TimerManager::now();
    // While a scan is owed, a record is not stored; it only moves the start of the quiet time
    // forward, so the scan waits until the changes die down.
    if (m_lostTime != 0) {
        g_filtered->add(1);
        m_lostTime = now;
        OSTREL_LOG_TRACE(g_log) << "Ignoring " << narrow(name) << ": " << actionName(action);
        return;
    }
    if (m_stopping)
        return;
    OSTREL_LOG_TRACE(g_log) << narrow(name) << ": " << actionName(action);
    std::string path = narrow(m_root + name);
    if (action == REMOVED || action == RENAMED_OLD_NAME) {
        // A name that was never synced has nothing to remove on the service (a rename away
        // from it is the arrival of its new name, which is reported on its own).
        if (m_refused && m_refused->skip(path, false)) {
            OSTREL_LOG_TRACE(g_log) << "Ignoring " << narrow(name) << ": " << actionName(action)
                                    << " of a name that is not synced";
            g_filtered->add(1);
            return;
        }
        // Removals branch off before entryStatus, since there is normally nothing left at the path
        // to look at.
        recordRemoval(name, action, now);
        return;
    }
    StatBuf st;
    Entry entry = entryStatus(path, st, m_placed.get());
    if (entry != Entry::OK) {
        if (entry == Entry::PLACED) {
            OSTREL_LOG_TRACE(g_log) << "Ignoring " << narrow(name) << ": placed by the engine";
        } else if (entry == Entry::SPECIAL) {
            OSTREL_LOG_DEBUG(g_log) << "Skipping special file " << narrow(name);
        } else {
            OSTREL_LOG_DEBUG(g_log)
                << "can't stat " << narrow(name) << " ("
                << Ostrel::error_t(platform::errnoToWin(errno)) << ") - ignoring notification";
        }
        g_filtered->add(1);
        return;
    }
    // A directory is reported as modified when its contents change, and those entries bring
    // records of their own, so this one adds nothing.
    if (isDirectory(st) && action == MODIFIED) {
        g_filtered->add(1);
        return;
    }
    // A name the mapper refuses (or one below a folder of such a name) is skipped alone, told
    // the first time only; the notifications of the names beside it go on.
    if (m_refused && m_refused->skip(path)) {
        OSTREL_LOG_TRACE(g_log) << "Ignoring " << narrow(name) << ": " << actionName(action)
                                << " of a name that is not synced";
        g_filtered->add(1);
        return;
    }
    Pending::iterator it = m_pending.find(name);
    if (it != m_pending.end()) {
        // A later MODIFIED does not hide how the path arrived: ADDED followed by MODIFIED stays
        // ADDED, with the newer status and time.
        if (action != MODIFIED)
            it->second.action = action;
        it->second.stat = st;
        it->second.time = now;
        return;
    }
    // The pending ancestor nearest the root absorbs the notification.
    Pending::iterator ancestor = m_pending.end();
    // Walks from the nearest parent up, each hit replacing the last. For "a/b/c" it looks up
    // "a/b", then "a", and "a" wins if both are pending. The test for cut > 0 stops before an
    // empty parent name and keeps cut - 1 from wrapping round.
    for (std::u16string::size_type cut = name.rfind(u'/'); cut != std::u16string::npos && cut > 0;
         cut = name.rfind(u'/', cut - 1)) {
        Pending::iterator p = m_pending.find(name.substr(0, cut));
        if (p != m_pending.end())
            ancestor = p;
    }
    if (ancestor == m_pending.end()) {
        m_pending[name] = FileEvent{action, st, now};
        g_maxActive->update(m_pending.size());
    } else {
        // Only the time is refreshed, so a new directory that is still being filled is not scanned
        // until the records below it pause.
        ancestor->second.time = now;
        g_filtered->add(1);
        OSTREL_LOG_TRACE(g_log) << "Ignoring " << narrow(name) << " action: " << actionName(action)
                                << " because parent " << narrow(ancestor->first)
                                << " is being tracked with action "
                                << actionName(ancestor->second.action);
    }
    startTimer();
}

// Replaces whatever is pending for the name and for everything below it with one removal. Unlike
// other changes, a removal is not absorbed by a pending parent.
void WinFSEventQuiesce::recordRemoval(const std::u16string &name, std::uint32_t action,
                                      std::uint64_t now)
{
    // The slash limits the match to real descendants: removing "a" drops "a/x" but leaves "ab"
    // alone. The loop stops at the first name without the prefix, so it depends on the map's order
    // keeping descendants together.
    std::u16string prefix = name + u"/";
    for (Pending::iterator it = m_pending.lower_bound(prefix);
         it != m_pending.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
        g_filtered->add(1);
        if (action == REMOVED && it->second.action == REMOVED) {
            OSTREL_LOG_TRACE(g_log) << "Discarding child " << narrow(it->first)
                                    << " because parent " << narrow(prefix) << " was removed ";
        } else {
            OSTREL_LOG_VERBOSE(g_log)
                << "Discarding child event " << narrow(it->first) << actionName(it->second.action)
                << " because parent " << narrow(prefix) << " was removed " << actionName(action);
        }
        it = m_pending.erase(it);
    }
    m_pending[name] = FileEvent{action, StatBuf(), now};
    g_maxActive->update(m_pending.size());
    startTimer();
}

void WinFSEventQuiesce::startTimer()
{
    if (m_stopping || m_timer)
        return;
    // The setting is in milliseconds and the timer in microseconds; the period is a fifth longer
    // than the quiet time onTimer asks for. With 2000, passes come every 2.4 s and the quiet time
    // is 2.0 s, so a path recorded as the timer starts is old enough at the first pass. One
    // recorded 1 s later is only 1.4 s old then and waits for the pass at 4.8 s.
    std::uint64_t period = g_quiesceTime->value() * 1200;
    // The timer gets only a weak pointer, so it does not keep the quiescer alive. shared_from_this
    // requires the quiescer to be owned by a shared pointer before the first record arrives.
    m_timer = m_timers.registerConditionalTimer(
        period, [this] { onTimer(); }, boost::weak_ptr<void>(shared_from_this()), true);
    OSTREL_LOG_TRACE(g_log) << "Starting timer, period: " << period;
}

// Starts the recovery mode: a non-zero m_lostTime makes addEvent discard records and onTimer wait
// for quiet. The pending changes are dropped because the coming scan takes their place.
void WinFSEventQuiesce::onEventsLost()
{
    OSTREL_LOG_WARNING(g_log) << "Notifications may have been lost, will scan after things quiet down";
    FiberLock lock(m_mutex);
    m_lostTime = Ostrel::TimerManager::now();
    m_pending.clear();
    startTimer();
}

void WinFSEventQuiesce::onTimer()
{
    if (m_stopping) {
        OSTREL_LOG_TRACE(g_log) << "Timer fired while stopping mgr";
        return;
    }
    // Reset before the mutex is taken: if this pass gets the mutex ahead of stop, stop is certain
    // to find m_idle reset and to wait.
    m_idle.reset();
    try {
        FiberLock lock(m_mutex);
        // Tested again because stop may have run to its end between the first test and the reset.
        if (m_stopping) {
            lock.unlock();
            m_idle.set();
            return;
        }
        const std::uint64_t now = Ostrel::TimerManager::now();
        const std::uint64_t quiet = g_quiesceTime->value() * 1000;
        if (m_lostTime != 0) {
            // The first half covers a clock that reads earlier than the recorded time, where the
            // unsigned subtraction would wrap; the scan is then made at once.
            if (now < m_lostTime || now - m_lostTime > quiet) {
                OSTREL_LOG_VERBOSE(g_log) << "Scheduling local scan to recover from lost event events";
                m_lostTime = 0;
                // This callback runs with the mutex held, unlike those for quiesced paths further
                // down. The timer is left running, and the next pass stops it if nothing has
                // become pending.
                if (m_onScan)
                    m_onScan(std::string());
            }
            lock.unlock();
            m_idle.set();
            return;
        }
        std::vector<std::pair<std::u16string, FileEvent>> ready;
        for (Pending::iterator it = m_pending.begin(); it != m_pending.end();) {
            FileEvent &event = it->second;
            if (now - event.time < quiet) {
                ++it;
                continue;
            }
            bool keep = true;
            // Removals need no second look and are ready as soon as they are old enough.
            if (event.action != REMOVED && event.action != RENAMED_OLD_NAME) {
                StatBuf st;
                Entry entry = entryStatus(narrow(m_root + it->first), st, m_placed.get());
                if (entry == Entry::OK) {
                    // A file must show the size and modification time recorded earlier. If it was
                    // recorded with 10 bytes and now has 20, the new status is stored and the path
                    // stays; the next pass compares against 20 and lets it go if nothing moved. A
                    // directory needs no such comparison, as its callback gets just the path.
                    bool settled = isDirectory(st) ||
                                   (st.size == event.stat.size && st.mtime == event.stat.mtime);
                    event.stat = st;
                    if (!settled) {
                        ++it;
                        continue;
                    }
                } else {
                    if (entry == Entry::PLACED) {
                        OSTREL_LOG_TRACE(g_log) << "Dropping " << narrow(it->first)
                                                << ": placed by the engine";
                        g_filtered->add(1);
                    } else if (entry == Entry::SPECIAL) {
                        OSTREL_LOG_DEBUG(g_log) << "Skipping special file " << narrow(it->first);
                    } else {
                        OSTREL_LOG_DEBUG(g_log)
                            << "failed to stat " << narrow(it->first) << " ("
                            << Ostrel::error_t(platform::errnoToWin(errno))
                            << "); removing from active file list";
                    }
                    // Nothing is handed on for these. A path that has vanished leads to the
                    // removal callback only through a removal record of its own.
                    keep = false;
                }
            }
            if (keep)
                ready.emplace_back(it->first, event);
            it = m_pending.erase(it);
        }
        // The timer is given up only when the set is empty, so pending paths always have one. That
        // is why addEvent can update a name already pending and return without calling startTimer.
        if (m_pending.empty() && m_timer) {
            m_timer->cancel();
            m_timer.reset();
            OSTREL_LOG_TRACE(g_log) << "No active events - stopping timer";
        }
        // The ready entries are copies, so the mutex can go before the callbacks run and addEvent
        // is not held up by a slow one.
        lock.unlock();

        OSTREL_LOG_DEBUG(g_log) << ready.size() << " local events have quiesced";
        g_count->add(ready.size());
        // A root that went (deleted, moved, replaced, unmounted) is no reason to remove what was
        // in it: removals are handed on only while the root is the same directory as before.
        bool rootChecked = false, rootSame = false;
        try {
            for (const auto &entry : ready) {
                // Lets a stop that is waiting on m_idle continue after the current path instead of
                // after the whole batch.
                if (m_stopping)
                    break;
                const FileEvent &event = entry.second;
                std::string path = fullPath(entry.first);
                // Each path alone: one that its callback cannot take is logged, and the paths
                // that quiesced with it are handed on all the same.
                try {
                    OSTREL_LOG_DEBUG(g_log)
                        << "Quiesce complete for " << path << ": " << actionName(event.action);
                    if (event.action == REMOVED || event.action == RENAMED_OLD_NAME) {
                        // The root is looked at once per pass, and only if the pass has a removal
                        // to hand on.
                        if (!rootChecked) {
                            rootSame = rootUnchanged();
                            rootChecked = true;
                            if (!rootSame) {
                                OSTREL_LOG_WARNING(g_log)
                                    << "Watched root " << narrow(m_root)
                                    << " is missing or no longer the same directory - removals "
                                       "below it are not handed on";
                            }
                        }
                        if (rootSame && m_onRemoval)
                            m_onRemoval(path);
                    } else if (isDirectory(event.stat)) {
                        if (event.action == MODIFIED) {
                            OSTREL_LOG_WARNING(g_log)
                                << "Why was MODIFIED being tracked for a directory? - " << path;
                        } else if (m_onScan) {
                            m_onScan(path);
                        }
                    } else if (m_onChange) {
                        m_onChange(path, &event.stat);
                    }
                } catch (Ostrel::OperationAbortedException &) {
                    // An aborted operation ends the handing on for this pass and is not logged as
                    // an error, whereas other exceptions cost only their own path.
                    throw;
                } catch (...) {
                    OSTREL_LOG_ERROR(g_log)
                        << "Unexpected exception in WinFSEventQuiesce timer - " << path << ": "
                        << boost::current_exception_diagnostic_information();
                }
            }
        } catch (Ostrel::OperationAbortedException &) {
        }
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected exception in WinFSEventQuiesce timer - "
                                << boost::current_exception_diagnostic_information();
    }
    OSTREL_LOG_TRACE(g_log) << "WinFSEventQuiesce::onTimer complete";
    // Reached after a caught exception too, by which time unwinding has released the mutex. Were
    // m_idle left reset, stop would wait forever.
    m_idle.set();
}

}  // namespace Sync
