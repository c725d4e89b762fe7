// The clientcheck command: the snapshot's stored signatures against the files, and the snapshot's
// tree of directories and files against itself. It only reads.
#include <map>
#include <ostream>
#include <set>
#include <string>

#include <boost/make_shared.hpp>

#include "commands/command_framework.h"
#include "commands/command_table.h"
#include "commands/inspect_util.h"
#include "kelvane/vbi/patch_helper.h"
#include "ostrel/config.h"
#include "ostrel/statistics.h"
#include "ostrel/timer.h"
#include "sync/core/sync_engine.h"
#include "sync/db/snapshot.h"
#include "sync/local/local_fs_config.h"
#include "sync/local/pathmapper.h"
#include "sync/services/fs_utils.h"
#include "sync/services/pathhelp.h"

namespace po = boost::program_options;

namespace SyncCommands {

namespace {

// Compares what the snapshot has recorded with the files on disk, or with itself, and writes each
// finding as text to the command's stream. One mode runs per call: checkSignatures signs the
// recorded files again and counts the differences, while SnapshotCheck walks the tree twice, first
// over files and then over directories, with one error counter for both walks. The file walk has
// to finish before its count can be held against the full list of paths.
std::uint64_t minimumSignedSize()
{
    // The cast gives null both when the variable is not registered and when it holds another type;
    // either way the limit becomes 262144 bytes, which is 256 KiB.
    auto var = boost::dynamic_pointer_cast<Ostrel::ConfigVar<std::uint64_t>>(
        Ostrel::Config::lookup("patch.minfilesize"));
    return var ? var->value() : 262144u;
}

void checkSignatures(Sync::Snapshot &snapshot, std::ostream &os)
{
    std::uint32_t total = 0, incorrect = 0, skipped = 0, missing = 0;
    Ostrel::AverageMinMaxStatistic<unsigned int> calculation("us");
    Ostrel::AverageStatistic<std::uint64_t> sizes("bytes");
    const std::uint64_t minimum = minimumSignedSize();
    std::set<std::string> paths;
    snapshot.filesInKeyRange(paths, std::string());
    for (const std::string &path : paths) {
        // The paths were listed beforehand, so one may have no record by now; it is passed over
        // and enters no count.
        Sync::Snapshot::FileInfo::ptr record = snapshot.getFile(path, true);
        if (!record)
            continue;
        if (!record->signature) {
            // A size of ~0ull marks a deleted file, and without the first test it would pass as
            // larger than the minimum. With the fallback of 262144, an unsigned file of 300000
            // bytes counts as missing and one of 1000 bytes does not.
            if (record->size != ~0ull && record->size >= minimum) {
                os << "sigcheck: signature missing/deprecated for" << path << std::endl;
                ++missing;
            }
            continue;
        }
        // Counts signed records alone: missing ones lie outside this total, skipped and incorrect
        // ones within it. So 10 total, 2 skipped and 1 incorrect leave 7 that match.
        ++total;
        Sync::StatBuf st;
        const bool present = Sync::statPath(path, st) == 0;
        // Only a regular file is read again: a FIFO or device in its place has changed.
        if (!present || localKind(path) != LOCAL_REGULAR || st.size != record->signature->total) {
            // A file that is gone or is no longer a regular file gets this same text, not only one
            // whose size differs.
            os << "sigcheck: skipped " << path << " due to changed file size" << std::endl;
            ++skipped;
            continue;
        }
        const unsigned long long started = Ostrel::TimerManager::now();
        Kelvane::VBI::Signature::ptr fresh = Kelvane::VBI::PatchHelper::signatureForFile(path);
        if (!fresh) {
            // Unreadable now (logged by the signing): it cannot be compared.
            os << "sigcheck: skipped " << path << " (cannot be read)" << std::endl;
            ++skipped;
            continue;
        }
        // The total is compared again because the file can change between the stat and the
        // signing; such a file counts as incorrect, not as skipped.
        if (fresh->total != record->signature->total || !fresh->sameBlocks(*record->signature)) {
            os << "sigcheck: incorrect signature for " << path << std::endl;
            ++incorrect;
        }
        sizes.sample(fresh->blocks.size());
        calculation.sample(
            static_cast<unsigned int>(Ostrel::TimerManager::now() - started));
    }
    os << "sigcheck: " << total << " total; " << incorrect << " incorrect; " << skipped
       << " skipped; " << missing << " missing; " << std::endl
       << std::endl
       << "Calculation time:";
    Ostrel::dumpStatistic(os, calculation, 0);
    os << std::endl << "Signature sizes:";
    Ostrel::dumpStatistic(os, sizes, 0);
}

// Serves a single run: the counters start at zero and are never reset. It keeps references, so the
// snapshot and the stream must outlive it.
class SnapshotCheck
{
public:
    SnapshotCheck(Sync::Snapshot &snapshot, std::ostream &os) : m_snapshot(snapshot), m_os(os) {}

    void checkSnapshot(const Sync::PathMapper::RootSet &roots)
    {
        m_os << "Snapshot Info" << std::endl;
        for (const std::string &root : roots)
            walkSnapshotFiles(root);
        std::set<std::string> paths;
        m_snapshot.filesInKeyRange(paths, std::string());
        // The walk counts visits, not distinct paths, so a root nested in another would have its
        // files counted twice. A gap of any size adds one error: 120 against 123 is one, not
        // three.
        if (m_discovered != paths.size()) {
            ++m_errors;
            m_os << "Mismatch between files discovered by recursive scan and full query "
                 << m_discovered << " vs " << paths.size() << std::endl;
        }
        for (const std::string &path : paths) {
            if (!m_snapshot.getFile(path)) {
                ++m_errors;
                m_os << "File lookup failed";
                continue;
            }
            bool deleted = false;
            // A file needs a parent directory that is both tracked and not flagged as deleted; the
            // two failures are told apart by the flag that the lookup fills.
            if (!m_snapshot.getDirectory(Sync::PathHelp::parentPath(path), &deleted)) {
                ++m_errors;
                m_os << "ERROR: File's parent not tracked in snapshot " << path << std::endl;
            } else if (deleted) {
                ++m_errors;
                m_os << "ERROR: File's parent is flagged as deleted " << path << std::endl;
            }
        }
        // Roots have no parent in this walk, so they start as if under a live one; a root's own
        // flag is not examined here.
        for (const std::string &root : roots)
            walkSnapshotDirectories(root, false);
        std::set<std::string> pending;
        m_snapshot.pendingDirectoryDeletions(pending);
        // Pending deletions are warnings and leave the error count as it is.
        for (const std::string &path : pending)
            m_os << "WARN: Found directory pending delete - " << path << std::endl;
        m_os << "Scan complete - " << m_errors << " errors found" << std::endl;
    }

private:
    // Goes depth first and adds every file it meets to m_discovered. One file can add two errors,
    // for being deleted and for lying outside its directory.
    void walkSnapshotFiles(const std::string &directory)
    {
        std::map<std::string, Sync::Snapshot::FileInfo> files;
        m_snapshot.childFileInfos(directory, files, false);
        for (const auto &entry : files) {
            ++m_discovered;
            if (entry.second.size == ~0ull) {
                m_os << "Deleted file found in snapshot - " << entry.first << std::endl;
                ++m_errors;
            }
            // The path has to start with the text of the directory: under /data/docs,
            // /data/docs/a.txt passes and /data/tmp/a.txt is reported.
            if (entry.first.compare(0, directory.size(), directory) != 0) {
                m_os << "File doesn't belong to parent path - " << entry.first << " ("
                     << directory << ")" << std::endl;
                ++m_errors;
            }
        }
        std::set<std::string> children;
        m_snapshot.childDirectories(directory, children, false, false);
        for (const std::string &child : children)
            walkSnapshotFiles(child);
    }

    void walkSnapshotDirectories(const std::string &directory, bool parentDeleted)
    {
        std::set<std::string> all, live;
        // The two listings differ only in the last argument; a child found in the first but not in
        // the second is judged below by its own deleted flag.
        m_snapshot.childDirectories(directory, all, false, true);
        m_snapshot.childDirectories(directory, live, false, false);
        for (const std::string &child : all) {
            bool deleted = false;
            if (!m_snapshot.getDirectory(child, &deleted)) {
                ++m_errors;
                m_os << "ERROR: Directory claims not to be a directory - " << child << std::endl;
            } else if (!deleted) {
                // Only the direct parent counts. If /a is deleted but /a/b and /a/b/c are not,
                // /a/b is an error and /a/b/c is not.
                if (parentDeleted) {
                    ++m_errors;
                    m_os << "ERROR: Inconsistent state - parent is deleted but child is not "
                         << child << std::endl;
                }
                if (!live.count(child))
                    m_os << "WARNING: Found autocreated directory " << child << std::endl;
            }
            // Descends even into a child that is deleted or failed its lookup, so that
            // inconsistencies further down are still found.
            walkSnapshotDirectories(child, deleted);
        }
    }

    Sync::Snapshot &m_snapshot;
    std::ostream &m_os;
    std::uint64_t m_errors = 0;
    std::uint64_t m_discovered = 0;
};

class CommandClientCheck : public CommandBase
{
public:
    CommandClientCheck()
        : CommandBase(ADVANCED, "clientcheck", "Check consistency of internal data structures.",
                      "")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("signatures", "Confirm signatures in snapshot match corresponding files.")(
            "snapshot",
            "Scan local directories and report out-of-sync content. Files that are present only "
            "on in the Kivo cloud are not reported.");
        return o;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        // The shared pointer keeps the snapshot alive for the whole run, since both checks take
        // only a reference to it.
        boost::shared_ptr<Sync::Snapshot> snapshot = engine.snapshot();
        if (!snapshot) {
            os << "Unavailable (no snapshot)" << std::endl;
            return;
        }
        // When both options are given, signatures wins and the tree is not checked.
        if (vm.count("signatures")) {
            checkSignatures(*snapshot, os);
        } else if (vm.count("snapshot")) {
            SnapshotCheck(*snapshot, os)
                .checkSnapshot(engine.localFSConfig().pathMapper().localRoots());
        } else {
            os << "Specify one of the available operations" << std::endl
               << std::endl
               << options() << std::endl;
        }
    }
};

}  // namespace

void registerClientCheckCommands(CommandFramework &framework)
{
    framework.registerCommand(boost::make_shared<CommandClientCheck>());
}

}  // namespace SyncCommands
