// The scan, poll and sync commands: comparing the local roots with the server's listing or with
// the snapshot, asking the remote change detector for a query now, and a full or local sync.
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>

#include "commands/command_framework.h"
#include "commands/command_output.h"
#include "commands/command_table.h"
#include "commands/inspect_util.h"
#include "commands/navigate.h"
#include "kelvane/namedobject.h"
#include "ostrel/exception.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/timer.h"
#include "sync/core/sync_engine.h"
#include "sync/db/fs_less.h"
#include "sync/local/blacklist.h"
#include "sync/local/local_change_detector.h"
#include "sync/local/local_fs_config.h"
#include "sync/local/local_sync.h"
#include "sync/local/mdb_scanner.h"
#include "sync/local/pathmapper.h"
#include "sync/local/refused_names.h"
#include "sync/services/file_metadata.h"
#include "sync/services/fs_scanner.h"
#include "sync/services/fs_utils.h"
#include "sync/services/vandril_client_ex.h"

namespace po = boost::program_options;

namespace SyncCommands {

namespace {

// Compares what lies on this machine with the server's listing or with the local snapshot, and can
// ask the engine to synchronise. For the server comparison, compareWithServer first loads the
// listing into ScanContext, then walks the local roots; each local entry found in the listing is
// removed from it, so what is left afterwards is remote only. That order must hold, since the
// local callbacks and writeRemoteOnly read the map the earlier step left behind. The four states
// here are also the indexes of the file and directory counters. The snapshot comparison uses a
// change detector instead and leaves that map alone.
enum { UNKNOWN = 0, IN_SYNC = 1, OUT_OF_SYNC = 2, IGNORED = 3 };

// State of one run of the scan command, shared by the callbacks of the remote and the local walk.
// client and local are empty until compareWithServer sets them, so the callbacks must not run
// before that.
struct ScanContext
{
    bool humanSizes = true;
    bool verbose = false;
    bool checkContent = false;
    bool showBlacklisted = false;
    // The listing's objects not matched by a local entry yet, by full path without regard to case.
    std::map<std::string, Kelvane::NamedObject, Sync::fs_less> remote;
    boost::shared_ptr<Sync::VandrilClientEx> client;
    // Points at the engine's own configuration and is not owned here.
    Sync::LocalFSConfig *local = nullptr;
    // Totals over the listed files; directories add nothing to them. deletedFiles is raised only
    // together with objects, so the difference of the two cannot fall below zero.
    std::uint64_t objects = 0, deletedFiles = 0, versions = 0, deletionEvents = 0;
    std::uint64_t activeStorage = 0, storage30 = 0, storage90 = 0, activeSize = 0;
    // Indexed by the state enum, as are the directories below: files[OUT_OF_SYNC] is files[2]. A
    // new state needs a larger array and a wider loop where the counts are printed.
    std::uint64_t files[4] = {0, 0, 0, 0};
    std::uint64_t directories[4] = {0, 0, 0, 0};
    std::uint64_t scannedFiles = 0;
};

// Takes a start time in microseconds and gives milliseconds. Both times are cut to whole
// milliseconds before the subtraction, so the result can be off by almost one: from 1999 to 2001
// gives 2 - 1 = 1, though only 2 microseconds passed.
unsigned long long elapsedMs(unsigned long long since)
{
    return Ostrel::TimerManager::now() / 1000 - since / 1000;
}

// Takes one object of the listing: adds it to the totals, then files it in s.remote. The totals
// come first and count each listed object, including one that is not kept because another entry
// has the same path.
void onRemoteObject(ScanContext &s, const Kelvane::NamedObject &listed, std::ostream &os)
{
    Kelvane::NamedObject copy = listed;
    if (!copy.isDirectory) {
        ++s.objects;
        // An object without versions gives null here and is not counted as deleted.
        const Kelvane::ObjectVersion *last = newestVersion(copy);
        if (last && last->deleted)
            ++s.deletedFiles;
        // A file written twice and then deleted, with the deletion as its newest version, adds 1
        // to objects, 1 to deletedFiles, 2 to versions and 1 to deletionEvents.
        for (const Kelvane::ObjectVersion &v : copy.versions) {
            if (v.deleted)
                ++s.deletionEvents;
            else
                ++s.versions;
        }
        std::uint64_t n = 0, b = 0, a30 = 0, a90 = 0;
        objectStorageUse(copy, n, b, a30, a90);
        s.activeSize += n;
        // Stored sizes the listing did not give add nothing (rather than all bits set).
        if (storedSizesListed(copy)) {
            s.activeStorage += b;
            s.storage30 += a30;
            s.storage90 += a90;
        }
    }
    // The key is a string of its own because copy is moved away in the same call that uses the
    // key.
    const std::string key = copy.fullpath;
    // The map ignores case, so "/Docs/a.txt" and "/docs/A.txt" meet in one slot, and the second to
    // arrive goes through the collision handling below.
    auto it = s.remote.find(key);
    if (it == s.remote.end()) {
        s.remote.emplace(key, std::move(copy));
        return;
    }
    const Kelvane::NamedObject &held = it->second;
    // Two live entries for one path are reported in any case; pairs with a deleted entry are usual
    // enough to be shown only in verbose mode.
    if (s.verbose || (!held.deleted && !copy.deleted)) {
        if (!held.deleted && !copy.deleted)
            os << "Warning: Multiple non-deleted entries ";
        else if (held.deleted && copy.deleted)
            os << "Multiple deleted entries ";
        else
            os << "Multiple entries (one deleted)";
        os << " for " << copy.fullpath;
        if (copy.fullpath != held.fullpath)
            os << " Case-insensitive collision with: " << held.fullpath;
        if (copy.isDirectory != held.isDirectory)
            os << " (File/Directory with the same name)";
        os << std::endl;
    }
    // A live entry keeps its slot, and a deleted one gives way to the newcomer. So the slot holds
    // a live entry if any was listed, and the first one if there were several. Erasing and
    // inserting anew also takes over the newcomer's spelling of the key; held refers to the erased
    // element and must not be used after that.
    if (held.deleted) {
        s.remote.erase(it);
        s.remote.emplace(key, std::move(copy));
    }
}

// Stored bytes per active byte; 0 for a container without active bytes (nothing to relate to).
double storageRatio(std::uint64_t stored, std::uint64_t active)
{
    return active == 0 ? 0.0 : static_cast<double>(stored) / static_cast<double>(active);
}

// Only formats the totals, so it has to run after the whole listing has passed through
// onRemoteObject. With 10 objects of which 3 are deleted it prints 7 active files. All three
// ratios are taken against the same active size.
void appendContainerStats(const ScanContext &s, std::ostream &summary)
{
    summary << "Container stats - Active Files: " << s.objects - s.deletedFiles
            << " Deleted files: " << s.deletedFiles << " Versions: " << s.versions
            << " Deletion Events: " << s.deletionEvents << std::endl
            << "   Active Size: " << formatSize(s.activeSize, s.humanSizes)
            << " Storage (Active Files): " << formatSize(s.activeStorage, s.humanSizes)
            << " Storage (30 Days): " << formatSize(s.storage30, s.humanSizes)
            << " Storage (90 Days): " << formatSize(s.storage90, s.humanSizes) << std::endl
            << "   BE/FE Active files: " << storageRatio(s.activeStorage, s.activeSize)
            << "   BE/FE 30 Days: " << storageRatio(s.storage30, s.activeSize)
            << "   BE/FE 90 Days: " << storageRatio(s.storage90, s.activeSize) << std::endl;
}

// The plaintext hash recorded with the version against the local file's content.
bool contentMatches(ScanContext &s, const std::string &localPath, const std::string &remotePath,
                    const Kelvane::ObjectVersion &v, bool &keyMismatch)
{
    // A key that does not fit shows itself as an OpenSSL exception while the hash is decoded. The
    // caller gets false and keyMismatch set, so it can tell "cannot be compared" from "differs".
    // keyMismatch is not cleared here, so the caller has to start it at false.
    std::string hash;
    try {
        hash = s.client->decodePlaintextHash(remotePath, metadataValue(v, "en2_pt_sha1"), true,
                                             std::string());
    } catch (const Ostrel::OpenSSLException &) {
        keyMismatch = true;
        return false;
    }
    // Without a recorded hash there is nothing to hold against the local file, so the verdict is
    // left to the other tests.
    if (hash.empty())
        return true;
    // Only a regular file's content is read.
    if (localKind(localPath) != LOCAL_REGULAR)
        return false;
    return hash == Sync::hashFile(localPath);
}

// A local entry whose name the mapper refuses (or that lies in a folder of such a name) is no part
// of the synchronised tree: listed as not synced, with the reason, and counted Ignored; one the
// blacklist excludes anyway is a blacklisted entry. True when localPath is such an entry.
bool onRefusedName(ScanContext &s, const std::string &localPath, bool directory,
                   std::uint64_t *counters, std::ostream &os)
{
    Sync::PathMapper &mapper = s.local->pathMapper();
    // An empty result means that the mapper accepts the path. The callers ask this before
    // localToRemote, so a refused name is not turned into a remote path.
    const std::string refused = mapper.refusedPart(localPath);
    if (refused.empty())
        return false;
    // Counted before the blacklist is asked, because both kinds of entry are Ignored and differ
    // only in the line they print.
    ++counters[IGNORED];
    if (s.local->blackList().isBlacklisted(localPath)) {
        if (s.verbose || s.showBlacklisted)
            os << (directory ? "Directory Local blacklisted: " : "Local blacklisted file: ")
               << localPath << std::endl;
        return true;
    }
    // The path as the other lines show it: below the sync folder, or whole in backup mode.
    std::string display = localPath;
    // With the root "/home/u/Kivo" the entry "/home/u/Kivo/x" is shown as "/x". The root itself is
    // not longer than the root, so it keeps its whole path.
    if (s.local->isSyncMode()) {
        for (const std::string &root : mapper.localRoots()) {
            if (localPath.size() > root.size() && localPath.compare(0, root.size(), root) == 0)
                display = localPath.substr(root.size());
        }
    }
    os << (directory ? "Directory not synced: " : "Local file not synced: ") << display << " - "
       << Sync::refusedNameReason(localPath, refused) << std::endl;
    return true;
}

// Judges one local file, raises exactly one of the four counters and takes the matching entry out
// of s.remote. Called by the local walk for each file, after the listing is complete.
void onLocalFile(ScanContext &s, const std::string &localPath, std::uint64_t *counters,
                 bool countsOnly, std::ostream &out)
{
    // Lines are collected here and written at the end, so a run for counts only can drop them in
    // one place while the same tests and counters are used.
    std::ostringstream os;
    // Counted before the refusal test, so the number in the summary includes files whose names are
    // not synced.
    ++s.scannedFiles;
    if (onRefusedName(s, localPath, false, counters, os)) {
        if (!countsOnly)
            out << os.str();
        return;
    }
    Sync::PathMapper &mapper = s.local->pathMapper();
    std::string display;
    // One call gives both the key for the listing and the shorter path that is shown to the user.
    const std::string remotePath = mapper.localToRemote(localPath, &display);
    auto it = s.remote.find(remotePath);
    // Not in the listing: either the blacklist explains it, which makes it Ignored, or it exists
    // only on this machine and is out of sync.
    if (it == s.remote.end()) {
        if (s.local->blackList().isBlacklisted(localPath)) {
            ++counters[IGNORED];
            if (s.verbose || s.showBlacklisted)
                os << "Local blacklisted file: " << localPath << std::endl;
        } else {
            ++counters[OUT_OF_SYNC];
            os << "Local only: " << display << std::endl;
        }
    } else {
        const Kelvane::NamedObject &entry = it->second;
        Sync::StatBuf st;
        const Kelvane::ObjectVersion *last = newestVersion(entry);
        // The file can vanish between the walk and this call, so a failed stat is counted as
        // Unknown. Its listing entry is still removed below and does not appear as remote only.
        if (Sync::statPath(localPath, st) != 0) {
            os << "UNEXPECTED: Local scanned file now missing: " << display << std::endl;
            ++counters[UNKNOWN];
        } else if (entry.isDirectory) {
            os << "Local file has same name as remote directory: " << display << std::endl;
            ++counters[OUT_OF_SYNC];
        } else if (!last) {
            os << "Error - Got incomplete info from server for file " << display << std::endl;
            ++counters[UNKNOWN];
        } else {
            const std::string hosts = metadataValue(*last, "zosync.hosts");
            bool keyMismatch = false;
            // Without the content check the verdict stays true and the newest version's deletion
            // mark and time decide alone.
            bool verdict = true;
            bool tested = false;
            if (s.checkContent) {
                verdict = contentMatches(s, localPath, entry.fullpath, *last, keyMismatch);
                tested = true;
            }
            // In sync means that the newest version is live, has exactly the local modification
            // time, and does not fail the hash test when that was asked for.
            if (!last->deleted && last->mtime == st.mtime && verdict) {
                ++counters[IN_SYNC];
                if (s.verbose) {
                    os << "File in sync: " << display;
                    if (!hosts.empty())
                        os << " (Created by:" << hosts << ")";
                    os << std::endl;
                }
            } else {
                // The counter is settled here. The hash comparison further down only adds words to
                // the line and does not change the count.
                ++counters[keyMismatch ? UNKNOWN : OUT_OF_SYNC];
                if (last->mtime == st.mtime)
                    os << "Same time";
                else if (last->mtime < st.mtime)
                    os << "Local newer ";
                else
                    os << "Remote newer ";
                if (entry.deleted)
                    os << " (DEL on server)";
                // Any version with the local time counts, not just the newest. With server
                // versions of times 100, 200 and 300 and a local time of 200, the line says that
                // the remote is newer and that the local state is backed up.
                bool backedUp = false;
                for (const Kelvane::ObjectVersion &v : entry.versions)
                    backedUp = backedUp || v.mtime == st.mtime;
                os << (backedUp ? " (Local backed up) " : " (Local not backed up)");
                os << "(stime "
                   << (last->mtime == st.mtime ? "=" : last->mtime < st.mtime ? "<" : ">")
                   << " local mtime)";
                // Files of different sizes cannot have the same content, so the costly hash is
                // worth reading only for equal sizes. This happens even without the content check,
                // to tell a mere time difference from a real change.
                if (last->size == st.size) {
                    if (Sync::modificationTimeMatches(*last, st))
                        os << " (Wrong Server Mtime)";
                    verdict = contentMatches(s, localPath, entry.fullpath, *last, keyMismatch);
                    tested = true;
                }
                // The words about content appear only if a comparison was made; otherwise verdict
                // still holds its starting value and says nothing.
                if (tested) {
                    if (verdict)
                        os << " (File content matches)";
                    else if (keyMismatch)
                        os << " (Key Mismatch)";
                    else
                        os << " (File content does not match)";
                }
                if (!hosts.empty())
                    os << "(From: " << hosts << ") ";
                os << ": " << display << std::endl;
            }
        }
        // Whatever is still in the map after the walk is reported as remote only, so each entry
        // that was met has to go, whatever its state. entry and last point into the element and
        // end with it, which is why this comes after the last use.
        s.remote.erase(it);
    }
    if (!countsOnly)
        out << os.str();
}

// The counterpart of onLocalFile for directories. Times, sizes and hashes play no part: a
// directory is in sync when the server lists a live directory at the same path.
void onLocalDirectory(ScanContext &s, const std::string &localPath, std::uint64_t *counters,
                      bool countsOnly, std::ostream &out)
{
    std::ostringstream os;
    if (onRefusedName(s, localPath, true, counters, os)) {
        if (!countsOnly)
            out << os.str();
        return;
    }
    Sync::PathMapper &mapper = s.local->pathMapper();
    std::string display;
    const std::string remotePath = mapper.localToRemote(localPath, &display);
    auto it = s.remote.find(remotePath);
    // The listing is asked first, so a root that does have an entry there is judged like any other
    // directory.
    if (it == s.remote.end() && mapper.localRoots().count(localPath)) {
        // The listing holds what lies below the root, never the root itself: a root that is
        // there is the service's folder, not something only this machine has.
        ++counters[IN_SYNC];
        if (s.verbose)
            os << "Directory in sync: " << display << std::endl;
    } else if (it == s.remote.end()) {
        if (s.local->blackList().isBlacklisted(localPath)) {
            ++counters[IGNORED];
            if (s.verbose || s.showBlacklisted)
                os << "Directory Local blacklisted: " << localPath << std::endl;
        } else {
            ++counters[OUT_OF_SYNC];
            os << "Directory Local only: " << display << std::endl;
        }
    } else {
        const Kelvane::NamedObject &entry = it->second;
        const Kelvane::ObjectVersion *last = newestVersion(entry);
        // The missing version is tested before the kind, because the branches after it rely on
        // last.
        if (!last) {
            os << "Error - Got incomplete info from server for directory " << display
               << std::endl;
            ++counters[UNKNOWN];
        } else if (!entry.isDirectory) {
            os << "Local directory has same name as a remote file: " << display << std::endl;
            ++counters[OUT_OF_SYNC];
        } else {
            const std::string hosts = metadataValue(*last, "zosync.hosts");
            // The directory still exists here while the newest version on the server is a
            // deletion, so the two sides disagree, and the line names the hosts recorded for that
            // version.
            if (last->deleted) {
                os << "Directory deleted on server: " << display << " stime: " << last->stime;
                if (!hosts.empty())
                    os << " (deleted by " << hosts << ")";
                os << std::endl;
                ++counters[OUT_OF_SYNC];
            } else {
                ++counters[IN_SYNC];
                if (s.verbose) {
                    os << "Directory in sync: " << display;
                    if (!hosts.empty())
                        os << " (created by " << hosts << ")";
                    os << std::endl;
                }
            }
        }
        // Removed for the same reason as in onLocalFile: what stays in the map is reported as
        // remote only.
        s.remote.erase(it);
    }
    if (!countsOnly)
        out << os.str();
}

// Lists what the local walk left in s.remote. It gives correct results only after that walk, since
// before it the map still holds entries that exist on both sides.
void writeRemoteOnly(ScanContext &s, std::ostream &os)
{
    Sync::PathMapper &mapper = s.local->pathMapper();
    const Sync::PathMapper::RootSet &roots = mapper.localRoots();
    for (const auto &entry : s.remote) {
        const Kelvane::NamedObject &o = entry.second;
        // Deleted on the server and not found here: both sides agree, so there is nothing to
        // report.
        if (o.deleted)
            continue;
        const char *kind = o.isDirectory ? "directory" : "file";
        std::string localPath, display;
        bool mapped = true;
        try {
            localPath = mapper.remoteToLocal(o.fullpath, &display);
        } catch (const std::invalid_argument &) {
            // A name no local file can carry (an empty, "." or ".." part, a backslash).
            mapped = false;
            display = o.fullpath;
        }
        // localPath is empty when the mapping failed, so the mapper's fault test is asked only
        // about a mapped path.
        if (!mapped || mapper.fault(localPath) != Sync::PathFault::NONE) {
            if (s.verbose)
                os << "Ignoring remote " << kind << " not supported on this platform: " << display
                   << std::endl;
            continue;
        }
        if (s.local->blackList().isBlacklisted(localPath)) {
            if (s.verbose || s.showBlacklisted)
                os << "Ignoring remote blacklisted " << kind << ": " << display << std::endl;
            continue;
        }
        // Directories that lead to a root, and the root itself, are not missing content. For the
        // root "/home/u/docs" (12 characters) a path needs more than 13 characters and the prefix
        // "/home/u/docs/": "/home/u/docs/a" with 14 is below it, while "/home/u" and
        // "/home/u/docs" are passed over, as is "/home/u/docs2/x", whose prefix differs.
        if (o.isDirectory && !localPath.empty()) {
            bool below = false;
            for (const std::string &root : roots)
                below = below || (localPath.size() > root.size() + 1 &&
                                  localPath.compare(0, root.size() + 1, root + "/") == 0);
            if (!below) {
                if (s.verbose)
                    os << "Parent directory : " << o.fullpath << std::endl;
                continue;
            }
        }
        os << "Remote only " << kind << ": " << display << std::endl;
    }
}

// Runs the whole comparison: listing, totals, local walk, remainder. Each early return prints its
// reason, and an error in the listing is printed here rather than passed on to the caller.
void compareWithServer(ScanContext &s, Sync::SyncEngine &engine, bool countsOnly, std::ostream &os)
{
    if (engine.getState() == Sync::UNINITIALIZED) {
        os << "Scan Unavailable, the client is not connected" << std::endl;
        return;
    }
    s.client = engine.createVandrilClient(engine.getConnectionManager(), nullptr, -1);
    s.local = &engine.localFSConfig();
    // Kept apart from os so that the totals appear below the list of differences, although the
    // first of them are known before the local walk begins.
    std::ostringstream summary;
    summary << std::endl << "Scan complete" << std::endl;
    const unsigned long long t0 = Ostrel::TimerManager::now();
    Sync::PathMapper &mapper = s.local->pathMapper();
    try {
        // Stays false unless the scan itself reports success. The value is written inside the
        // lambda and read after the call, so the call must not return before the lambda has
        // finished.
        bool listed = false;
        runOnEngineIOManager(engine, [&] {
            Sync::MDBScanner scanner(s.client, mapper.remoteRootPath());
            scanner.ordinal = 0;
            // Folders are compared too (the change detector's listing leaves them out).
            scanner.makeListOptions().IncludeDirectories = true;
            listed = scanner.scan(
                [&](const Kelvane::NamedObject &o) { onRemoteObject(s, o, os); });
        });
        // An incomplete listing must end the run: local files it lacks would otherwise all be
        // shown as existing only on this machine.
        if (!listed) {
            os << "Remote scan failed - possibly due to network issue, see logs for details"
               << std::endl;
            return;
        }
        // Elapsed time is measured from t0, which was taken before the scanner was created, so
        // setting it up is included.
        summary << "Remote scan complete in " << elapsedMs(t0) << " ms" << std::endl;
    } catch (const Ostrel::OperationAbortedException &) {
        // An abort is an expected end and gets a plain line; the handler after it prints the
        // diagnostic details of anything else.
        os << "Scan aborted" << std::endl;
        return;
    } catch (...) {
        os << "Hit an exception during file iteration" << std::endl
           << boost::current_exception_diagnostic_information();
        return;
    }
    appendContainerStats(s, summary);

    std::set<std::string> roots(mapper.localRoots().begin(), mapper.localRoots().end());
    const unsigned long long t1 = Ostrel::TimerManager::now();
    Sync::FSScanner scanner(roots);
    // The callbacks work on the map filled above and share s, but files and directories are
    // counted in separate arrays.
    scanner.scan([&](const std::string &p) { onLocalFile(s, p, s.files, countsOnly, os); },
                 [&](const std::string &p) {
                     onLocalDirectory(s, p, s.directories, countsOnly, os);
                 },
                 true, true);
    const unsigned long long d = elapsedMs(t1);
    // A run for counts ends here: the remote-only list and the collected summary, including the
    // container totals, are not printed.
    if (countsOnly) {
        os << "Scan complete in " << d << " ms" << std::endl << "File Stats:" << std::endl;
        for (int i = 0; i < 4; ++i)
            os << syncStatusName(i) << " - " << s.files[i] << std::endl;
        os << std::endl << "Directory Stats:" << std::endl;
        for (int i = 0; i < 4; ++i)
            os << syncStatusName(i) << " - " << s.directories[i] << std::endl;
        return;
    }
    summary << "Local scan found " << s.scannedFiles << " files in " << d << " ms" << std::endl;
    // Has to follow the local walk, which has by now removed the entries that were met.
    writeRemoteOnly(s, os);
    os << summary.str();
}

// Compares the roots with the snapshot of the last known state, so it asks nothing of the server
// and cannot show files that exist only there. With checkContent the detector is told to look at
// content as well.
void localChangeScan(Sync::SyncEngine &engine, bool checkContent, std::ostream &os)
{
    // The shared pointer is held for the whole scan, so the snapshot stays alive even if the
    // engine lets go of its own.
    boost::shared_ptr<Sync::Snapshot> snapshot = engine.snapshot();
    if (!snapshot) {
        os << "Scan Unavailable (no snapshot)" << std::endl;
        return;
    }
    std::uint64_t fileChanges = 0, directoryChanges = 0;
    Sync::LocalFSConfig &local = engine.localFSConfig();
    // The set ignores case, so two spellings of one root are scanned once.
    const std::set<std::string, Sync::fs_less> roots = engineRootPaths(engine);
    // The detector's scans lock a fiber mutex: they run on a fiber.
    runOnFiber(engine, [&] {
        Sync::LocalChangeDetector detector(
            [&](const std::string &path, const Sync::StatBuf *st) {
                os << "File: " << path;
                if (st)
                    os << " - NEW OR CHANGED - mtime: " << st->mtime;
                else
                    os << " - DELETED";
                os << std::endl;
                ++fileChanges;
            },
            [&](const std::string &path, const Sync::StatBuf *st) {
                os << "Directory: " << path << (st ? " - NEW" : " - DELETED") << std::endl;
                ++directoryChanges;
            },
            Sync::LocalChangeDetector::ActivityCallback(), snapshot, &local, engine.isSyncMode(),
            checkContent);
        // A name that is not synced is listed here, not told to the user once more.
        detector.setRefusedNames(std::make_shared<Sync::RefusedNames>(
            local.pathMapper(), &local.blackList(),
            [&](const std::string &path, const std::string &reason) {
                os << "Not synced: " << path << " - " << reason << std::endl;
            }));
        for (const std::string &root : roots)
            detector.scan(root, true);
        // The callbacks write to os and to the counters by reference. Waiting here makes sure that
        // the scans are done before the detector goes away and the totals are printed.
        detector.join();
    });
    os << "Scan complete: ";
    if (fileChanges > 0 || directoryChanges > 0)
        os << "File changes: " << fileChanges << " Directory changes: " << directoryChanges;
    else
        os << "No changes detected";
    os << std::endl;
}

// The full sync and the full repair: the same calls, their own texts.
void requestFullSync(Sync::SyncEngine &engine, bool repair, std::ostream &os)
{
    // An engine that is uninitialised or already idle has nothing to stop; in any other state it
    // is brought to idle before the full sync is requested.
    const Sync::AppState state = engine.getState();
    if (state != Sync::UNINITIALIZED && state != Sync::IDLE)
        engine.goIdle(false);
    engine.setFullSyncRequested(true);
    engine.authenticate(false);
    const char *what = repair ? "A full repair" : "A full sync";
    // The order of the tests matters: a continuous engine in sync mode gets the "launched" text,
    // because the continuous test comes first. The text follows from the mode alone and says
    // nothing about the result of the sync.
    if (engine.isContinuousMode())
        os << what << " has been launched (as a background task)";
    else if (engine.isSyncMode())
        os << what << " is scheduled to run the next time the 'start' command is executed";
    else
        os << what << " will be performed when the next backup is run";
    os << std::endl;
}

// Chooses between a repair request, the snapshot comparison and the server comparison. The command
// object holds no state of a run; that lives in a ScanContext made anew for each call, which is
// what allows execute to be const.
class CommandScan : public CommandBase
{
public:
    CommandScan()
        : CommandBase(USER, "scan",
                      "Compare local files selected for backup with files in the Kivo cloud and "
                      "list any files that are out of sync.",
                      "A file is out of sync if it is only present in one of those locations or "
                      "if the content does not match.")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        // add_options returns a helper that takes one option per pair of parentheses, so the whole
        // list is a single chained expression. The part before the comma in "verbose,v" is the
        // long name and the part after it the short one.
        o.add_options()("verbose,v", "List both in-sync and out-of-sync files.")(
            "blacklist",
            "List all files that are selected for backup but are ignored because they are "
            "blacklisted.")(
            "local",
            "Scan directory and report out-of-sync content. Files that are only in the Kivo "
            "cloud are excluded.")(
            "stats",
            "Scan local directory and list counts of in-sync and out-of-sync files and "
            "directories.")(
            "check-content",
            "Use file content information (hash) for greater accuracy when comparing local files "
            "to files in the Kivo cloud for differences. The use of this option is processor "
            "intensive and may increase the scan time.")(
            "bytes", "Display file sizes in bytes.")(
            "repair", "Force a full repair searching for any out of sync files.");
        return o;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        ScanContext s;
        s.verbose = vm.count("verbose") != 0;
        s.showBlacklisted = vm.count("blacklist") != 0;
        // The option asks for bytes while the field asks for readable sizes, so its presence turns
        // the field off.
        s.humanSizes = vm.count("bytes") == 0;
        s.checkContent = vm.count("check-content") != 0;
        Sync::SyncEngine &engine = context.syncEngine();
        // The first match wins: repair sets aside all the other options, and local sets aside
        // stats. In the local scan only check-content has an effect, since the other fields of s
        // are not passed on.
        if (vm.count("repair"))
            requestFullSync(engine, true, os);
        else if (vm.count("local"))
            localChangeScan(engine, s.checkContent, os);
        else
            compareWithServer(s, engine, vm.count("stats") != 0, os);
    }
};

// Asks for a remote query and ends; changes that the query finds are not shown by this command.
class CommandPoll : public CommandBase
{
public:
    CommandPoll()
        : CommandBase(SYNC_ONLY, "poll", "Check for recent changes.",
                      "Note: Normally this happens automatically.")
    {}

    void execute(const po::variables_map &, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        // Printed before the request, so the user sees the line even if the call below takes a
        // while or throws.
        os << "Check for recent file changes initiated (in the background)" << std::endl;
        engine.requestRemoteQuery();
    }
};

// Either requests a full sync from the engine or, with local-only, scans the roots itself and
// returns when that scan is done.
class CommandSync : public CommandBase
{
public:
    CommandSync()
        : CommandBase(SYNC_ONLY, "sync", "Force a full scan searching for any out of sync files.",
                      "")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("local-only",
                        "Scan the computer and upload any changed files to the Kivo cloud. This "
                        "excludes files that need to be downloaded.");
        return o;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        // Shares requestFullSync with the scan command's repair option; false only changes the
        // wording of the answer.
        if (!vm.count("local-only")) {
            requestFullSync(engine, false, os);
            return;
        }
        boost::shared_ptr<Sync::LocalSynchronizer> local = engine.localSynchronizer();
        if (!local) {
            // Never started: nothing watches the roots, so nothing could take the changes up.
            os << "Local scan unavailable (the engine has not been started)" << std::endl;
            return;
        }
        // The scan runs on a fiber, as in localChangeScan, and the line after it takes for granted
        // that the scan has finished when the call returns. The uploads that may follow are not
        // waited for, hence the hint at the queue.
        runOnFiber(engine, [&] { local->scanRoots(false); });
        os << "Local scan complete (run 'queue' and 'history' to see any resulting actions)"
           << std::endl;
    }
};

}  // namespace

// The one function here that other files can call, since everything above is in an unnamed
// namespace. Each command is handed over as a shared pointer, so the framework can keep it for as
// long as it needs.
void registerScanCommands(CommandFramework &framework)
{
    framework.registerCommand(boost::make_shared<CommandScan>());
    framework.registerCommand(boost::make_shared<CommandPoll>());
    framework.registerCommand(boost::make_shared<CommandSync>());
}

}  // namespace SyncCommands
