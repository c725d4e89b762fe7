/*
 * Compares directories on disk with the snapshot and the queued uploads, and turns each difference
 * into a file or directory change. scan() is the way in: holding m_scanMutex it runs
 * compareWithSnapshot, which calls itself for subdirectories and leaves unrecorded trees to
 * reportNewTree. Findings pass through reportFileChange and reportDirectoryChange, which drop
 * blacklisted and refused names, then go to the quiesce manager when one is attached, else
 * straight to the callbacks. Deletions found by the comparison first need the consent of
 * mayReportDeletions, which checks that the root is still the folder recorded earlier. The manager
 * has to be attached before scanning starts, and join() ends it all.
 */
#include "sync/local/local_change_detector.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <ctime>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/statistics.h"
#include "ostrel/timer.h"
#include "sync/local/local_fs_config.h"
#include "sync/db/snapshot.h"
#include "sync/local/blacklist.h"
#include "sync/local/case_clash.h"
#include "sync/local/file_quiesce.h"
#include "sync/services/fs_scanner.h"
#include "sync/local/pathmapper.h"
#include "sync/local/refused_names.h"
#include "sync/services/fs_utils.h"
#include "sync/services/notifications.h"
#include "sync/services/pathhelp.h"
#include "sync/transfer/transfer_job.h"

namespace Sync {

namespace {

// Held on m_scanMutex for a whole scan. The std::mutex members guard short steps, with file system
// calls and notifications kept outside them.
typedef Ostrel::ScopedLockImpl<Ostrel::FiberMutex> FiberLock;

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:localscan");

Ostrel::CountStatistic<std::uint64_t> *g_scanCount =
    Ostrel::registerStatistic("localscan.cnt", Ostrel::CountStatistic<std::uint64_t>());

// Whether directory holds no entry at all (false also when it cannot be read).
bool isEmptyDirectory(const std::string &directory)
{
    // An unreadable directory counts as not empty, so mayReportDeletions does not take it for an
    // empty mount point.
    DIR *dir = ::opendir(directory.c_str());
    if (!dir)
        return false;
    bool empty = true;
    while (struct dirent *entry = ::readdir(dir)) {
        const char *n = entry->d_name;
        // Skips exactly "." and ".."; a hidden name such as ".a" or "..a" still counts as an
        // entry.
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
            continue;
        empty = false;
        break;
    }
    ::closedir(dir);
    return empty;
}

// Paths with their lower-case form, in the order of fs_less (lower-case form, then the exact
// bytes) with each path lowered once.
typedef std::vector<std::pair<std::string, std::string>> OrderedPaths;

// The lowered form comes first in the pair, so sorting puts names that differ only in case next to
// each other. "/r/a.txt" and "/r/A.txt" both get the key "/r/a.txt", and the exact bytes then
// place "A.txt" first. The grouping loops depend on this order.
void addPath(OrderedPaths &paths, const std::string &path)
{
    paths.emplace_back(lowerPath(path), path);
}

void order(OrderedPaths &paths)
{
    std::sort(paths.begin(), paths.end());
}

// The files and folders of a directory (and below it when recursive), within the mapper's roots,
// without the names the mapper refuses: each of those is left out alone, and a refused folder
// with everything below it (told once). False when the directory could not be read whole.
bool listSyncedEntries(const std::string &directory, bool recursive, RefusedNames &refused,
                       const PathMapper &mapper, const FSScanner::CancelPredicate &cancelled,
                       OrderedPaths &files, OrderedPaths &directories)
{
    return scanTree(
        directory,
        [&](const std::string &p) {
            if (!refused.skip(p))
                addPath(files, p);
        },
        [&](const std::string &p) {
            if (!refused.skip(p))
                addPath(directories, p);
        },
        recursive, cancelled,
        std::set<std::string>(mapper.localRoots().begin(), mapper.localRoots().end()));
}

}  // namespace

// Takes the mapper and the blacklist out of the configuration, which is dereferenced here and so
// must not be null.
LocalChangeDetector::LocalChangeDetector(const ChangeCallback &onFile,
                                         const ChangeCallback &onDirectory,
                                         const ActivityCallback &onActivity,
                                         boost::shared_ptr<Snapshot> snapshot,
                                         LocalFSConfig *localConfig, bool syncMode,
                                         bool verifyContent)
    : LocalChangeDetector(onFile, onDirectory, onActivity, std::move(snapshot),
                          localConfig->pathMapper(), localConfig->blacklist(), syncMode,
                          verifyContent)
{}

LocalChangeDetector::LocalChangeDetector(const ChangeCallback &onFile,
                                         const ChangeCallback &onDirectory,
                                         const ActivityCallback &onActivity,
                                         boost::shared_ptr<Snapshot> snapshot, PathMapper &mapper,
                                         BlackList &blacklist, bool syncMode, bool verifyContent)
    : m_onFile(onFile),
      m_onDirectory(onDirectory),
      m_onActivity(onActivity),
      m_snapshot(std::move(snapshot)),
      m_mapper(mapper),
      m_blacklist(blacklist),
      m_refused(std::make_shared<RefusedNames>(mapper, &blacklist)),
      m_syncMode(syncMode),
      m_verifyContent(verifyContent),
      m_life(new int(0))
{
    // The identities are taken this early so that a root replaced later is noticed before the loss
    // of its contents is reported as deletions.
    recordRoots();
}

LocalChangeDetector::~LocalChangeDetector()
{
    // A look-again timer that has not fired holds only a weak reference to the life token.
    m_life.reset();
    cancelLookAgain();
}

void LocalChangeDetector::cancelQuiesceManager()
{
    if (m_quiesce)
        m_quiesce->cancel();
}

// Raises the flag and returns without waiting; a running scan stops at its next isCancelled()
// check. Use join() to wait for it.
void LocalChangeDetector::cancel()
{
    setCancelled();
    cancelQuiesceManager();
}

// Also forgets the directories waiting for a second look. The timer callback takes the same mutex
// before it swaps out m_lookAgainDue, so a directory is either dropped here or already in the
// callback's own set.
void LocalChangeDetector::cancelLookAgain()
{
    std::lock_guard<std::mutex> lock(m_timersMutex);
    if (m_lookAgainTimer)
        m_lookAgainTimer->cancel();
    m_lookAgainTimer.reset();
    m_lookAgainDue.clear();
}

// The order matters. Cancelling first lets a running scan end early, and taking m_scanMutex then
// waits for it. Only after that is the manager stopped and released, because a scan uses m_quiesce
// without further locking. A scan that gets the mutex later sees the flag and returns before it
// touches the manager.
void LocalChangeDetector::join()
{
    cancel();
    cancelLookAgain();
    FiberLock lock(m_scanMutex);
    if (m_quiesce) {
        m_quiesce->stop();
        m_quiesce.reset();
    }
    OSTREL_LOG_DEBUG(g_log) << "LocalChangeDetector::join complete";
}

// Must come before the first scan, since m_quiesce and m_timers are set without a lock. The
// directory and activity callbacks capture this, so the manager has to be stopped before the
// detector goes; the file callback works on its own copy. Directory changes make a detour through
// onQuiescedDirectoryChange, files do not. Without timers there is no second look either.
void LocalChangeDetector::attachQuiesceManager(const boost::shared_ptr<Ostrel::TimerManager> &timers)
{
    m_timers = timers;
    ChangeCallback onFile = m_onFile;
    m_quiesce.reset(new FileQuiesceManager(
        [onFile](const std::string &path, const StatBuf *st) {
            if (onFile)
                onFile(path, st);
        },
        [this](const std::string &path, const StatBuf *st) { onQuiescedDirectoryChange(path, st); },
        [this](bool active) {
            if (m_onActivity)
                m_onActivity(active);
        },
        timers));
}

// Optional: while this is null, the comparison knows only what the snapshot records.
void LocalChangeDetector::setQueuedUploads(const QueuedUploads::ptr &uploads)
{
    m_uploads = uploads;
}

void LocalChangeDetector::recordRoots()
{
    rememberRoots(true);
}

// With replace, each readable root gets its present identity; without it, only roots that have
// none yet are filled in, such as one that was not mounted at construction. scan() uses the second
// form, so a root swapped in the meantime keeps its old identity and stays recognisable as
// changed.
void LocalChangeDetector::rememberRoots(bool replace)
{
    for (const std::string &root : m_mapper.localRoots()) {
        {
            std::lock_guard<std::mutex> lock(m_rootsMutex);
            if (!replace && m_rootIds.count(root))
                continue;
        }
        struct stat st;
        // A root that is missing now keeps the identity it had, if any.
        if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        std::lock_guard<std::mutex> lock(m_rootsMutex);
        m_rootIds[root] = std::make_pair((std::uint64_t)st.st_dev, (std::uint64_t)st.st_ino);
    }
}

bool LocalChangeDetector::isRoot(const std::string &path) const
{
    return m_mapper.localRoots().count(path) != 0;
}

// Decides whether missing entries may be taken for deletions. An unmounted or replaced root looks
// just like a folder whose contents were all deleted, so any doubt about the root withholds the
// deletions and logs the reason. The what argument is just a word for that log line.
bool LocalChangeDetector::mayReportDeletions(const std::string &path, const char *what)
{
    const std::string *root = nullptr;
    for (const std::string &r : m_mapper.localRoots()) {
        // The separator check keeps siblings apart: root "/home/a" covers "/home/a" and
        // "/home/a/x" but not "/home/ab". It requires roots without a trailing slash.
        if (path.compare(0, r.size(), r) == 0 && (path.size() == r.size() || path[r.size()] == '/')) {
            root = &r;
            break;
        }
    }
    const char *reason = nullptr;
    struct stat st;
    if (!root) {
        reason = "it lies below no watched folder";
    } else if (::stat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        reason = "its root is missing or cannot be read";
    } else {
        std::pair<std::uint64_t, std::uint64_t> id((std::uint64_t)st.st_dev,
                                                  (std::uint64_t)st.st_ino);
        {
            std::lock_guard<std::mutex> lock(m_rootsMutex);
            // A root without a recorded identity is adopted as it is now, and later calls are
            // measured against that.
            auto it = m_rootIds.find(*root);
            if (it == m_rootIds.end())
                m_rootIds.emplace(*root, id);
            else if (it->second != id)
                reason = "its root is no longer the folder it was (device or inode changed)";
        }
        // A device different from the parent's means a file system is mounted on the root. If that
        // is empty, deletions are withheld although the identity matches; a root of this kind that
        // was emptied on purpose is therefore not reported either.
        struct stat parent;
        if (!reason && ::stat(PathHelp::parentPath(*root).c_str(), &parent) == 0 &&
            parent.st_dev != st.st_dev && isEmptyDirectory(*root))
            reason = "its root is an empty mount point";
    }
    if (!reason)
        return true;
    OSTREL_LOG_WARNING(g_log) << "Not reporting deletions " << what << " " << path << ": "
                              << reason;
    return false;
}

void LocalChangeDetector::scan(const std::string &path, bool recursive, std::uint64_t *total)
{
    FiberLock lock(m_scanMutex);
    if (isCancelled())
        return;
    try {
        g_scanCount->increment();
        OSTREL_LOG_DEBUG(g_log) << "Starting scan of " << path
                                << " recursive: " << (recursive ? 1 : 0);
        if (m_quiesce)
            m_quiesce->beginScan();
        // Pairs endScan() with beginScan() on the way out of the block, exceptions included, and
        // after scheduleLookAgain() has run.
        struct EndScan
        {
            FileQuiesceManager *manager;
            ~EndScan()
            {
                if (manager)
                    manager->endScan();
            }
        } endScan{m_quiesce.get()};
        // In whole seconds, like the file times it is compared with in step 9. It must be set
        // before any file is looked at.
        m_scanStart = static_cast<std::int64_t>(std::time(nullptr));
        rememberRoots(false);
        m_lookAgain.clear();
        try {
            bool deleted = false;
            // A name the mapper refuses is no part of the synchronised tree: it and what lies
            // below it are skipped (and told once), whoever asked for the scan.
            if (m_refused->skip(path, exists(path))) {
                OSTREL_LOG_DEBUG(g_log) << "Not scanning " << path << ": its name is not synced";
            } else {
                // compareWithSnapshot reports the directory it is given only when that is gone, so
                // a new one has to be announced here, before its contents.
                if (isDirectory(path) && (!m_snapshot->getDirectory(path, &deleted) || deleted))
                    reportDirectoryChange(path, true);
                compareWithSnapshot(path, recursive, total);
            }
        } catch (...) {
            OSTREL_LOG_ERROR(g_log) << "Unexpected exception in local scan- "
                                    << boost::current_exception_diagnostic_information();
        }
        // Still runs after a comparison that threw, because the inner catch has dealt with the
        // exception; directories noted up to then get their second look.
        scheduleLookAgain();
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected exception in local scan- "
                                << boost::current_exception_diagnostic_information();
    }
}

// Moves the directories noted by this scan to m_lookAgainDue and makes sure one timer is pending
// for them. Later scans add to the same set while that timer waits, so their directories may be
// looked at sooner than a full delay after they were noted.
void LocalChangeDetector::scheduleLookAgain()
{
    if (m_lookAgain.empty() || !m_timers || isCancelled())
        return;
    for (const std::string &d : m_lookAgain)
        OSTREL_LOG_DEBUG(g_log) << "Looking at " << d << " again: a file in it changed this second";
    std::lock_guard<std::mutex> lock(m_timersMutex);
    m_lookAgainDue.insert(m_lookAgain.begin(), m_lookAgain.end());
    m_lookAgain.clear();
    if (m_lookAgainTimer)
        return;  // the pending look takes these as well
    m_lookAgainTimer = m_timers->registerConditionalTimer(
        scanQuiesceMs() * 1000,
        [this] {
            std::set<std::string> due;
            {
                std::lock_guard<std::mutex> lock(m_timersMutex);
                // The set is emptied and the timer released in one locked step, so a directory
                // added afterwards finds no pending timer and registers a new one. The rescans are
                // asked for outside the lock.
                due.swap(m_lookAgainDue);
                m_lookAgainTimer.reset();
            }
            for (const std::string &d : due) {
                if (isCancelled())
                    return;
                rescanLater(d);
            }
        },
        boost::weak_ptr<void>(m_life));
}

// Works by elimination: known starts with the recorded and queued files, each file found on disk
// takes its entry out, and what remains is deleted. New and vanished subdirectories are followed
// down whatever recursive says; that flag decides only about known ones that still exist. total,
// when given, is added to and so must be initialised by the caller.
void LocalChangeDetector::compareWithSnapshot(const std::string &directory, bool recursive,
                                              std::uint64_t *total)
{
    // 1. Roots that are gone are somebody else's business: never a reason for deletions.
    if (m_syncMode) {
        if (m_mapper.hasRoots() && directory == m_mapper.localRootPath() && !exists(directory)) {
            NotificationCenter::instance().postChange(Notification::ROOT_PATH_MODIFIED, directory,
                                                      0);
            return;
        }
    } else if (isRoot(directory) && !exists(directory)) {
        return;
    }

    // 2. What is known of the directory.
    KnownFiles known;
    PathSet knownDirectories;
    std::map<std::string, Snapshot::FileInfo> files;
    m_snapshot->childFileInfos(directory, files, false);
    for (const auto &f : files)
        known.emplace(f.first, Known{f.second.mtime, f.second.size, true});
    {
        std::set<std::string> children;
        m_snapshot->childDirectories(directory, children, false, false);
        knownDirectories.insert(children.begin(), children.end());
    }
    if (m_uploads) {
        std::string remote;
        try {
            // A directory that cannot be mapped throws; remote then stays empty and the queue is
            // left out of the comparison.
            remote = m_mapper.localToRemote(directory);
        } catch (std::invalid_argument &) {
        }
        if (!remote.empty()) {
            std::map<std::string, std::int64_t, fs_less> queuedFiles;
            std::set<std::string, fs_less> queuedDirectories;
            m_uploads->collect(remote, queuedFiles, queuedDirectories);
            // Only what the directory itself holds: a queued upload further down belongs to
            // the comparison of its own directory.
            const std::string prefix = PathHelp::withTrailingBackslash(directory);
            // With the prefix "/r/d/", "/r/d/x" is taken and "/r/d/e/x" is not, as it has another
            // slash after the prefix.
            auto direct = [&](const std::string &p) {
                return p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 &&
                       p.find('/', prefix.size()) == std::string::npos;
            };
            for (const auto &q : queuedFiles) {
                // A queued file counts as known so that an unchanged one is not reported as new
                // again. emplace keeps a snapshot entry of the same path. The size is marked
                // unknown, so the 0 is not compared and the time alone decides.
                if (direct(q.first))
                    known.emplace(q.first, Known{q.second, 0, false});
            }
            for (const std::string &d : queuedDirectories) {
                if (direct(d))
                    knownDirectories.insert(d);
            }
        }
    }

    // 3, 4.
    if (isCancelled())
        return;
    // Adds the sizes recorded in the snapshot, not those on disk, for files directly in this
    // directory; the recursive calls add theirs.
    if (total) {
        for (const auto &f : files)
            *total += f.second.size;
    }

    // 5. No longer a directory.
    struct stat st;
    int statError = ::stat(directory.c_str(), &st) == 0 ? 0 : errno;
    // Only ENOENT and ENOTDIR show that the directory is gone. Another error, such as denied
    // permission, says nothing about its contents, so nothing may be reported deleted.
    if (statError != 0 && statError != ENOENT && statError != ENOTDIR) {
        OSTREL_LOG_WARNING(g_log) << "Cannot look at " << directory << " (" << strerror(statError)
                                  << "); comparison abandoned";
        return;
    }
    if (statError != 0 || !S_ISDIR(st.st_mode)) {
        if (!mayReportDeletions(directory, "for"))
            return;
        // Contents go before the directory itself: the call for each subdirectory fails its own
        // stat the same way and ends up in this branch again, down to the lowest recorded level.
        for (const std::string &d : knownDirectories) {
            if (isCancelled())
                return;
            compareWithSnapshot(d, true, total);
        }
        for (const auto &k : known)
            reportFileChange(k.first, nullptr, static_cast<std::uint64_t>(k.second.mtime));
        if (statError == 0) {
            OSTREL_LOG_VERBOSE(g_log)
                << directory << " was directory, now it's file, "
                << "we rely on directory replaced by file mechanism to delete remote directory "
                   "and upload local file";
        } else {
            reportDirectoryChange(directory, false);
        }
        return;
    }

    // 6. Nothing known: everything below is new.
    if (known.empty() && knownDirectories.empty()) {
        // A recorded directory that is merely empty goes on to the ordinary listing. One that is
        // unrecorded or marked deleted is reported as a whole tree, even in a scan that is not
        // recursive.
        bool deleted = false;
        if (!m_snapshot->getDirectory(directory, &deleted) || deleted) {
            reportNewTree(directory);
            return;
        }
    }

    // 7. The directory's own entries.
    OrderedPaths localFiles, localDirectories;
    bool complete = listSyncedEntries(directory, false, *m_refused, m_mapper,
                                      [this] { return isCancelled(); }, localFiles,
                                      localDirectories);
    if (isCancelled())
        return;
    // An entry missing from a partial listing would look deleted in step 10, so nothing is
    // concluded from one.
    if (!complete) {
        OSTREL_LOG_WARNING(g_log) << "Could not read all of " << directory
                                  << "; comparison abandoned, no deletions reported";
        return;
    }
    order(localFiles);
    order(localDirectories);

    // Known files by their lower-case form, for the case-only matches.
    std::map<std::string, std::vector<std::string>> knownByLower;
    for (const auto &k : known)
        knownByLower[lowerPath(k.first)].push_back(k.first);
    std::set<std::string> localLower;

    // 8, 9. Local files, in groups of names that differ only in case.
    for (auto it = localFiles.begin(); it != localFiles.end();) {
        const std::string lower = it->first;
        std::vector<std::string> group;
        for (; it != localFiles.end() && it->first == lower; ++it)
            group.push_back(it->second);
        localLower.insert(lower);
        // A name that is already known wins over the first in byte order. With "A.txt" and "a.txt"
        // on disk, "a.txt" is kept if it is the recorded one, otherwise "A.txt"; the other is
        // reported as a clash.
        std::string primary = group.front();
        for (const std::string &g : group) {
            if (known.count(g)) {
                primary = g;
                break;
            }
        }
        for (const std::string &g : group) {
            if (g != primary)
                reportCaseClash(g, primary);
        }
        StatBuf status;
        // The entry stays in known, but localLower already holds the name, so step 10 does not
        // report the file deleted.
        if (statPath(primary, status) != 0) {
            OSTREL_LOG_WARNING(g_log) << "Failed to stat local file " << primary;
            continue;
        }
        KnownFiles::iterator match = known.find(primary);
        if (match == known.end()) {
            // No exact match, so a record that differs only in case is used up instead. A rename
            // from "a.txt" to "A.txt" with the same time and size is thus neither a new file nor a
            // deletion.
            auto variants = knownByLower.find(lower);
            if (variants != knownByLower.end()) {
                for (const std::string &v : variants->second) {
                    match = known.find(v);
                    if (match != known.end())
                        break;
                }
            }
        }
        if (match == known.end()) {
            reportFileChange(primary, &status, NEW_TIME);
            continue;
        }
        // Copied because the erase below destroys the entry.
        const Known k = match->second;
        known.erase(match);
        const bool timeChanged = k.mtime != status.mtime;
        const bool sizeChanged = k.sizeKnown && k.size != status.size;
        if (timeChanged || sizeChanged) {
            // The recorded time goes along only when it differs from the one on disk. For a record
            // of time 100 and size 5, a file of time 120 is reported with 100, while one of time
            // 100 and size 7 is reported with UNKNOWN.
            reportFileChange(primary, &status,
                             timeChanged ? static_cast<std::uint64_t>(k.mtime)
                                         : FileQuiesceManager::UNKNOWN);
        } else if (m_verifyContent && !contentMatchesSnapshot(primary)) {
            // Files are hashed only when time and size both agree, since any other difference has
            // already settled the matter.
            reportFileChange(primary, &status, FileQuiesceManager::UNKNOWN);
        } else if (status.mtime >= m_scanStart) {
            // A file written in the second the scan began can be written again within that second
            // and keep its time. With a start of 1000, a matching file of time 1000 needs a second
            // look; one of time 999 does not, as a later write would move its time.
            m_lookAgain.insert(directory);
        }
    }

    // 10. What is left is gone, unless a local name differing only in case stands for it.
    if (!known.empty()) {
        // Asked once for the directory, and only when something is missing. A refusal also ends
        // the comparison here, so the subdirectories are not visited.
        bool allowed = mayReportDeletions(directory, "in");
        for (const auto &k : known) {
            if (!allowed)
                break;
            if (localLower.count(lowerPath(k.first))) {
                OSTREL_LOG_VERBOSE(g_log) << "Not reporting " << k.first << " deleted: a local "
                                          << "name differing only in letter case exists";
                continue;
            }
            reportFileChange(k.first, nullptr, static_cast<std::uint64_t>(k.second.mtime));
        }
        if (!allowed)
            return;
    }

    // 11. Local subdirectories.
    std::map<std::string, std::vector<std::string>> knownDirsByLower;
    for (const std::string &d : knownDirectories)
        knownDirsByLower[lowerPath(d)].push_back(d);
    std::set<std::string> localDirLower;
    std::set<std::string> localDirectoryNames;
    for (const auto &d : localDirectories)
        localDirectoryNames.insert(d.second);
    for (auto it = localDirectories.begin(); it != localDirectories.end();) {
        if (isCancelled())
            return;
        const std::string lower = it->first;
        std::vector<std::string> group;
        for (; it != localDirectories.end() && it->first == lower; ++it)
            group.push_back(it->second);
        localDirLower.insert(lower);
        std::string primary = group.front();
        for (const std::string &g : group) {
            if (knownDirectories.count(g)) {
                primary = g;
                break;
            }
        }
        for (const std::string &g : group) {
            if (g != primary)
                reportCaseClash(g, primary);
        }
        auto variants = knownDirsByLower.find(lower);
        if (variants == knownDirsByLower.end()) {
            reportDirectoryChange(primary, true);
            compareWithSnapshot(primary, true, total);
            continue;
        }
        // Known (perhaps under another case): a recursive scan descends through it below.
        if (!recursive) {
            // These still exist and a scan that is not recursive leaves them alone. Taking them
            // out means step 12 visits just the ones that have vanished. The loop runs over the
            // lists in knownDirsByLower, so erasing from the set does not disturb it.
            for (const std::string &v : variants->second)
                knownDirectories.erase(v);
        } else if (!knownDirectories.count(primary)) {
            // Puts the name on disk in place of the recorded variants, so that step 12 descends
            // under the name that exists.
            for (const std::string &v : variants->second)
                knownDirectories.erase(v);
            knownDirectories.insert(primary);
        }
    }

    // 12. Known directories: descend (recursive), or find their contents gone.
    for (const std::string &d : knownDirectories) {
        if (isCancelled())
            return;
        if (localDirLower.count(lowerPath(d)) && !localDirectoryNames.count(d))
            continue;  // stands for a local folder of another case, compared under that name
        // In a scan that is not recursive, the directories left here were not found on disk, so
        // the call normally ends in step 5, which reports their contents and then the directory
        // gone.
        compareWithSnapshot(d, true, total);
    }
}

void LocalChangeDetector::reportCaseClash(const std::string &skipped, const std::string &kept)
{
    OSTREL_LOG_WARNING(g_log) << "Skipping " << skipped << ": its name differs only in letter "
                              << "case from " << kept << "; it is not synced";
    {
        // The log line is written each time, the notification just once per skipped path for the
        // life of the detector. The lock is released before posting.
        std::lock_guard<std::mutex> lock(m_caseClashMutex);
        if (!m_reportedCaseClashes.insert(skipped).second)
            return;
    }
    NotificationCenter::instance().postChange(Notification::UPLOAD_ERROR, skipped,
                                              TransferErrors::ILLEGAL_PATH,
                                              boost::make_shared<CaseClashDetail>(kept));
}

// Reports directories before files, so a folder is announced before what it holds. A listing cut
// short by a read error is used as far as it goes, because no deletions are drawn from it.
void LocalChangeDetector::reportNewTree(const std::string &directory)
{
    OrderedPaths files, directories;
    listSyncedEntries(directory, true, *m_refused, m_mapper, [this] { return isCancelled(); },
                      files, directories);
    if (isCancelled())
        return;
    order(files);
    order(directories);
    // Of names in one folder that differ only in case, the first stands; the others are skipped
    // with everything below them.
    std::set<std::string> skipped;
    auto firstOfCase = [&](const OrderedPaths &set, OrderedPaths::const_iterator it) {
        if (it == set.begin() || std::prev(it)->first != it->first)
            return true;
        reportCaseClash(it->second, std::prev(it)->second);
        return false;
    };
    auto underSkipped = [&](const std::string &p) {
        if (skipped.empty())
            return false;
        // Looks at the folders above p, up to but not including directory. For "/r/d" and
        // "/r/d/a/x" it tests "/r/d/a" and stops at "/r/d", which is no longer than directory.
        for (std::string parent = PathHelp::parentPath(p); parent.size() > directory.size();
             parent = PathHelp::parentPath(parent)) {
            if (skipped.count(parent))
                return true;
        }
        return false;
    };
    for (auto it = directories.begin(); it != directories.end(); ++it) {
        if (isCancelled())
            return;
        // underSkipped comes first so that a skipped folder gives one clash message and not one
        // for each entry in it. It relies on the sorted order, in which a folder comes before its
        // subfolders and is therefore in the skipped set by the time they are tested.
        if (underSkipped(it->second) || !firstOfCase(directories, it)) {
            skipped.insert(it->second);
            continue;
        }
        reportDirectoryChange(it->second, true);
    }
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (underSkipped(it->second) || !firstOfCase(files, it))
            continue;
        StatBuf status;
        if (statPath(it->second, status) != 0) {
            OSTREL_LOG_WARNING(g_log) << "Failed to stat local file " << it->second;
            continue;
        }
        if (isCancelled())
            return;
        reportFileChange(it->second, &status, NEW_TIME);
    }
}

// A null status means deleted. time is the recorded modification time, NEW_TIME or UNKNOWN, and
// reaches only the manager. status may point to a local variable of the caller, so a receiver must
// copy what it wants to keep.
void LocalChangeDetector::reportFileChange(const std::string &path, const StatBuf *status,
                                           std::uint64_t time)
{
    if (m_blacklist.isBlacklisted(path) || m_refused->skip(path, status != nullptr))
        return;
    OSTREL_LOG_TRACE(g_log) << "File change detected: " << path
                            << (!status ? " - Deleted" : time == NEW_TIME ? " - New" : " - Updated");
    if (m_quiesce)
        m_quiesce->addEvent(path, status, time, false);
    else if (m_onFile)
        m_onFile(path, status);
}

// Without a directory callback nothing is reported, even with a manager attached. Without a
// manager the change goes straight to the callback and skips the snapshot check in
// onQuiescedDirectoryChange.
void LocalChangeDetector::reportDirectoryChange(const std::string &path, bool created)
{
    if (!m_onDirectory || isCancelled() || m_blacklist.isBlacklisted(path) ||
        m_refused->skip(path, created))
        return;
    OSTREL_LOG_TRACE(g_log) << "Directory change detected: " << path
                            << (created ? " - New" : " - Deleted");
    StatBuf status;
    // Only a creation needs a status; a directory that vanished since it was listed is dropped.
    if (created && statPath(path, status) != 0) {
        OSTREL_LOG_WARNING(g_log) << "Directory disappeared " << path;
        return;
    }
    if (m_quiesce)
        m_quiesce->addEvent(path, created ? &status : nullptr, created ? NEW_TIME : 1, true);
    else
        m_onDirectory(path, created ? &status : nullptr);
}

bool LocalChangeDetector::contentMatchesSnapshot(const std::string &path)
{
    Snapshot::FileInfo::ptr info = m_snapshot->getFile(path, false);
    // With no record or no digest there is nothing to compare, which counts as a match, so the
    // file is not reported.
    if (!info || info->size == ~std::uint64_t(0) || info->sha1.empty())
        return true;
    std::string digest = hashFile(path);
    if (info->sha1.size() == digest.size())
        return digest == info->sha1;
    // A record that keeps the digest as hexadecimal text.
    static const char hex[] = "0123456789abcdef";
    std::string text;
    // Each byte gives two digits: 0xAF becomes "a" (10) and "f" (15). The type must be unsigned,
    // as a negative char would index outside the table. The digits are lower case, so the record
    // has to be as well.
    for (unsigned char c : digest) {
        text += hex[c >> 4];
        text += hex[c & 15];
    }
    return text == info->sha1;
}

// Checks a settled directory change against the snapshot once more, which may have caught up while
// the change was held. A deletion already marked deleted and a creation already recorded are
// dropped; the opposite pairings go on to the callback.
void LocalChangeDetector::onQuiescedDirectoryChange(const std::string &path,
                                                    const StatBuf *status)
{
    bool skipLookup = false;
    if (!status && m_uploads) {
        try {
            // A deletion is handed on without asking the snapshot while an upload for that path is
            // active. A path that cannot be mapped gets the ordinary lookup.
            skipLookup = m_uploads->isActive(m_mapper.localToRemote(path));
        } catch (std::invalid_argument &) {
        }
    }
    if (!skipLookup) {
        bool deleted = false;
        std::int64_t stime = 0;
        bool found = m_snapshot->getDirectory(path, &deleted, &stime);
        // A record whose stime is 0 is not used to drop anything; the change is passed on. A
        // deletion of an unrecorded directory is passed on too, with a warning.
        if (found && stime != 0) {
            if (!status && deleted) {
                OSTREL_LOG_DEBUG(g_log)
                    << "Ignoring local directory deletion - it is already marked deleted in "
                       "snapshot "
                    << path;
                return;
            }
            if (status && !deleted) {
                OSTREL_LOG_DEBUG(g_log)
                    << "Ignoring local directory creation - it is already recorded in snapshot "
                    << path;
                return;
            }
        } else if (!found && !status) {
            OSTREL_LOG_WARNING(g_log) << "Deleting directory that wasn't recorded in snapshot "
                                      << path;
        }
    }
    if (m_onDirectory)
        m_onDirectory(path, status);
}

}  // namespace Sync
