// The info command: what the local file system, the storage service and the engine's snapshot say
// about one path.
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "commands/command_framework.h"
#include "commands/command_output.h"
#include "commands/command_table.h"
#include "commands/inspect_util.h"
#include "commands/navigate.h"
#include "kelvane/namedobject.h"
#include "ostrel/exception.h"
#include "ostrel/string.h"
#include "sync/core/sync_engine.h"
#include "sync/db/snapshot.h"
#include "sync/local/blacklist.h"
#include "sync/local/local_fs_config.h"
#include "sync/local/pathmapper.h"
#include "sync/services/file_metadata.h"
#include "sync/services/fs_utils.h"
#include "sync/services/pathhelp.h"
#include "sync/services/vandril_client_ex.h"

namespace po = boost::program_options;

namespace SyncCommands {

namespace {

// Collects what is known about one typed path and prints it as a single report. execute resolves
// the path into a local and a remote form, queryServerInfo fills an InfoQuery from the storage
// service, and readLocalFileInfo fills a LocalFileInfo from the disk. Printer then sets the two
// side by side and, in verbose mode, adds the engine's snapshot and overlay status. An unreachable
// server does not stop the report, because the outcome is kept in the query. Printer holds only
// references, so both results must be complete before it runs and must outlive it.
struct LocalFileInfo
{
    std::string path;
    bool exists = false;
    // Meaningful only while exists is true; the printing code tests that before it compares times.
    Sync::StatBuf status;
    // In hexadecimal, and empty unless a regular file was hashed, which happens only in verbose
    // mode.
    std::string contentHash;
    // Stays false for directories and special files, since no read is attempted on them.
    bool readFailed = false;
    // A FIFO, socket or device: reported, never opened.
    bool special = false;
    std::string specialKind;
};

// The reached flag tells a listing that worked but found nothing from one that failed; the object
// list is empty when nothing was found, so it cannot answer that alone.
struct InfoQuery
{
    std::string remotePath;
    bool reached = false;
    std::vector<Kelvane::NamedObject> objects;
};

struct InfoOptions
{
    bool versionTable = false, verbose = false, meta = false, utc = false, bytes = false;
};

// What one table or list line needs beyond the version's own fields. The pointer refers into the
// object's version set, so this must not outlive the object.
struct VersionInfo
{
    const Kelvane::ObjectVersion *version = nullptr;
    std::string sha1, objectid, from;
    // -1 means that the metadata holds no patch count. The list leaves it out, while the table
    // prints the -1.
    int patchCount = -1;
    // Set when decoding the stored hash throws an OpenSSLException; sha1 then remains empty.
    bool keyMismatch = false;
};

// a / b with one decimal above 1, else three.
std::string ratio(double a, double b)
{
    // b must not be 0; the callers test it first. 300 / 200 gives "1.5", 50 / 200 gives "0.250",
    // and exactly 1 takes the longer form, "1.000".
    const double value = a / b;
    char text[64];
    std::snprintf(text, sizeof text, value > 1 ? "%.1f" : "%.3f", value);
    return text;
}

// The scaling comes before the choice of decimals, so that choice depends on the percentage: 256
// of 1024 gives "25.0%" and 1 of 200 gives "0.500%".
std::string percent(double a, double b) { return ratio(a * 100, b) + "%"; }

// Without a client the query keeps reached at false, so the report says the server could not be
// reached. The return value repeats the flag.
bool queryServerInfo(InfoQuery &query, Sync::SyncEngine &engine)
{
    boost::shared_ptr<Sync::VandrilClientEx> client =
        engine.createVandrilClient(engine.getConnectionManager(), nullptr, -1);
    if (!client)
        return false;
    Kelvane::VandrilClient::ListOptions options;
    options.FullPath.insert(query.remotePath);
    options.Recurse = true;
    options.Limit = -1;
    // Versions and metadata are both needed: each version becomes a line, and versionInfo reads
    // its hash, object id, hosts and patch count from the metadata.
    options.IncludeVersions = true;
    options.IncludeDirectories = false;
    options.IncludeObjectId = true;
    options.IncludeMetadata = true;
    // Each object is copied into the query, because the printing takes place after this function
    // and its client pointer are gone.
    query.reached = listLogged(engine, *client, options, [&](const Kelvane::NamedObject &o) {
        query.objects.push_back(o);
    });
    return query.reached;
}

// The checks run from cheap to costly, and each early return leaves the remaining fields at their
// defaults, which the printer takes as "not looked at".
LocalFileInfo readLocalFileInfo(const std::string &path, bool verbose)
{
    LocalFileInfo info;
    info.path = path;
    info.exists = Sync::statPath(path, info.status) == 0;
    // A missing path or a directory has no contents to read. The mode may be tested only after
    // exists, since the status is filled by the call above.
    if (!info.exists || (info.status.mode & 0x4000))
        return info;
    // Only a regular file is opened or hashed: opening a FIFO would wait for a writer, and a
    // device could be endless.
    if (localKind(path) != LOCAL_REGULAR) {
        info.special = true;
        info.specialKind = specialKindName(path);
        return info;
    }
    // Outside verbose mode the hash is not shown, so a check that the file can be read replaces
    // reading all of it.
    if (!verbose) {
        info.readFailed = !canReadRegularFile(path);
    } else {
        // The digest is raw bytes, and an empty one is taken as a failed read. It is turned into
        // hexadecimal because versionInfo does the same with the stored hash, and printListLine
        // compares the two as text.
        const std::string digest = Sync::hashFile(path);
        if (digest.empty())
            info.readFailed = true;
        else
            info.contentHash = Ostrel::hexstringFromData(digest);
    }
    return info;
}

// Keeps references to all its inputs and owns none of them. execute builds it as a temporary and
// calls printInfo once, so they live long enough; an object kept longer would need the same
// guarantee.
class Printer
{
public:
    Printer(Sync::SyncEngine &engine, const LocalFileInfo &local, const InfoQuery &query,
            const InfoOptions &options, std::ostream &os)
        : m_engine(engine), m_local(local), m_query(query), m_o(options), m_os(os)
    {}

    // The local part comes first, then the server objects, then what the engine itself knows. The
    // steps after the state test depend on an engine that is past its uninitialized state.
    void printInfo()
    {
        printRow(m_os, {"Info about", m_local.path});
        if (!m_local.exists && m_query.objects.empty()) {
            m_os << "The requested path does not refer to an existing file or directory"
                 << std::endl;
        } else {
            if (m_local.exists)
                printLocal();
            else
                m_os << "Not found locally" << std::endl;
            // An empty object list has two meanings, so reached decides between "not found" and
            // "failed to reach".
            if (m_query.reached && m_query.objects.empty())
                m_os << std::endl << "Not found on server" << std::endl;
            else if (m_query.reached)
                for (const Kelvane::NamedObject &o : m_query.objects)
                    printServerObject(o);
            else
                m_os << std::endl << "Failed to reach server" << std::endl;
        }
        // This stands before the verbose test, so the notice also appears in the short report.
        if (m_engine.getState() == Sync::UNINITIALIZED) {
            m_os << std::endl << "Further information unavailable while client is disconnected";
            return;
        }
        if (!m_o.verbose)
            return;
        printSnapshotSummary();
        // The status query needs to know whether the path is a directory, and that comes from the
        // local status, which is filled only for an existing path.
        if (m_local.exists) {
            const bool directory = (m_local.status.mode & 0x4000) != 0;
            m_os << std::endl
                 << std::endl
                 << "Overlay Status: "
                 << syncStatusName(m_engine.getItemStatus(m_local.path, directory)) << std::endl;
        }
    }

private:
    std::string T(std::int64_t t) const { return Sync::formatTimestamp(t, m_o.utc, ""); }
    std::string R(std::int64_t t) const { return std::to_string(t); }
    std::string S(std::uint64_t n) const { return formatSize(n, !m_o.bytes); }
    // The version table prints its mtime column as raw numbers, so the local times are printed raw
    // as well and can be compared by eye.
    std::string localTime(std::int64_t t) const { return m_o.versionTable ? R(t) : T(t); }

    // The hash, special file and read failure notes depend only on what readLocalFileInfo
    // recorded; nothing is read from the file here.
    void printLocal()
    {
        const bool directory = (m_local.status.mode & 0x4000) != 0;
        std::vector<std::string> cells;
        cells.push_back(std::string("Local ") + (directory ? "directory" : "file"));
        cells.push_back("mtime: " + localTime(m_local.status.mtime));
        if (m_o.verbose)
            cells.push_back("ctime: " + localTime(m_local.status.ctime));
        cells.push_back("size: " + S(m_local.status.size));
        if (!m_local.contentHash.empty())
            cells.push_back("Content hash: " + m_local.contentHash);
        printRow(m_os, cells);
        if (m_local.special)
            m_os << "Not a regular file (" << m_local.specialKind
                 << "): its contents are not read" << std::endl;
        // The root paths are put into a set because that is the form isUnderAny is given.
        std::set<std::string> roots;
        for (const std::string &r : engineRootPaths(m_engine))
            roots.insert(r);
        // The position is tested first, and the blacklist is consulted only for a path inside a
        // root. At most one of these notes is printed, worded for sync or backup mode.
        if (!Sync::PathHelp::isUnderAny(m_local.path, roots)) {
            if (m_engine.isSyncMode())
                m_os << "Path will not be synced because it is not inside sync folder"
                     << std::endl;
            else
                m_os << "Path is outside current backup directories and will not be backed up"
                     << std::endl;
        } else if (m_engine.localFSConfig().blackList().isBlacklisted(m_local.path)) {
            m_os << "Path is ignored because it matches blacklist rules" << std::endl;
        }
        if (m_local.readFailed)
            m_os << "WARNING: Failed to read local file contents. Access to the file may be "
                    "locked by another application, or there may be permission problems."
                 << std::endl;
    }

    // Must agree with tableHead and printTableLine in number and order of columns under the same
    // options: 6 by default, 10 with verbose, and 4 more at the end with meta. A column added in
    // one place has to be added in all three.
    std::vector<int> tableWidths() const
    {
        std::vector<int> w = {6, 6};
        if (m_o.verbose)
            w.insert(w.end(), {6, 6});
        w.insert(w.end(), {14, 10, 14});
        if (m_o.verbose)
            w.insert(w.end(), {14, 6});
        w.push_back(35);
        if (m_o.meta)
            w.insert(w.end(), {41, 41, 10, 10});
        return w;
    }

    // Built in the same steps and under the same conditions as tableWidths, so each heading lands
    // over its own width.
    std::vector<std::string> tableHead() const
    {
        std::vector<std::string> h = {"Type", "Delete"};
        if (m_o.verbose)
            h.insert(h.end(), {"Patch", "Fmt"});
        h.insert(h.end(), {"Version", "mtime", "Size"});
        if (m_o.verbose)
            h.insert(h.end(), {"Storage", "MO"});
        h.push_back("From");
        if (m_o.meta)
            h.insert(h.end(), {"SHA1", "Objectid", "Patchcount", "ctime"});
        return h;
    }

    // The size a person knows the version by: the file's size as recorded, else the stored one.
    std::uint64_t versionSize(const Kelvane::ObjectVersion &v) const
    {
        // The recorded text is read as a decimal number and must begin with one, because stoull
        // throws otherwise. When nothing is recorded the version's own size field is used.
        const std::string recorded = metadataValue(v, "filesystem.size");
        return recorded.empty() ? v.size : std::stoull(recorded);
    }

    // The result points to v instead of copying it, so the caller must pass a version that stays
    // in place while the line is printed.
    VersionInfo versionInfo(const Kelvane::NamedObject &object, const Kelvane::ObjectVersion &v)
    {
        VersionInfo info;
        info.version = &v;
        info.objectid = metadataValue(v, "kelvane.objectid");
        info.from = metadataValue(v, "zosync.hosts");
        info.patchCount = Sync::getIntMetadata(v.metadata, "patchcount", -1);
        const std::string encoded = metadataValue(v, "en2_pt_sha1");
        if (!encoded.empty()) {
            // The exception is caught for each version separately, so one hash that cannot be
            // decoded marks its own line and the remaining versions are still listed.
            try {
                const std::string sha1 = m_engine.getVandrilClient()->decodePlaintextHash(
                    object.fullpath, encoded, true, std::string());
                // An empty result leaves sha1 empty, which both output forms treat as "no hash"
                // and not as a mismatch.
                if (!sha1.empty())
                    info.sha1 = Ostrel::hexstringFromData(sha1);
            } catch (const Ostrel::OpenSSLException &) {
                info.keyMismatch = true;
            }
        }
        return info;
    }

    // Adds one cell for every column, even when there is nothing to show, because cells are
    // matched to widths by position.
    void printTableLine(const Kelvane::NamedObject &object, const VersionInfo &info)
    {
        const Kelvane::ObjectVersion &v = *info.version;
        std::vector<std::string> c;
        c.push_back(object.isDirectory ? "Dir " : "File ");
        c.push_back(v.deleted ? "Y" : "N");
        if (m_o.verbose) {
            c.push_back(v.type == Kelvane::ObjectVersion::TYPE_PATCH ? "P" : "B");
            c.push_back(v.format == Kelvane::ObjectVersion::FORMAT_VBI ? "Z" : "L");
        }
        c.push_back(v.versionId);
        // A deleted version shows no time or size, but its empty cells must stay or the later
        // columns would move left.
        c.push_back(v.deleted ? std::string() : R(v.mtime));
        c.push_back(v.deleted ? std::string() : S(versionSize(v)));
        if (m_o.verbose) {
            // All bits set marks a stored size that the listing did not give, so it becomes an
            // empty cell instead of a huge number.
            c.push_back(v.deleted || v.patchSize == ~0ull ? std::string() : S(v.patchSize));
            c.push_back(std::to_string(v.monotonicOrdinal));
        }
        c.push_back(info.from.empty() ? std::string() : "\"" + info.from + "\"");
        if (m_o.meta) {
            // A SHA-1 in hexadecimal has 40 characters, so 41 blanks fill the column just as a
            // hash and its separating blank would.
            c.push_back(info.sha1.empty() ? std::string(41, ' ') : info.sha1);
            c.push_back(info.objectid.empty() ? std::string(41, ' ') : info.objectid);
            c.push_back(std::to_string(info.patchCount));
            c.push_back(R(v.ctime));
        }
        printTableRow(m_os, c, tableWidths());
    }

    // Unlike the table, this form leaves out values that are missing, since each cell carries its
    // own label.
    void printListLine(const VersionInfo &info)
    {
        const Kelvane::ObjectVersion &v = *info.version;
        std::vector<std::string> c;
        if (v.deleted) {
            c.push_back("Delete");
        } else if (m_o.verbose) {
            // Five flags in brackets, with a blank for each failed comparison so that the width
            // stays the same. A whole version in the L format that matches the local file in
            // mtime, ctime and content gives "[BLMC=]"; if only the mtime matches it gives "[BLM
            // ]".
            std::string flags = "[";
            flags += v.type == Kelvane::ObjectVersion::TYPE_PATCH ? "P" : "B";
            flags += v.format == Kelvane::ObjectVersion::FORMAT_VBI ? "Z" : "L";
            flags += m_local.exists && v.mtime == m_local.status.mtime ? "M" : " ";
            flags += m_local.exists && v.ctime == m_local.status.ctime ? "C" : " ";
            // The test for an empty local hash is needed because two missing hashes would
            // otherwise compare as equal.
            flags += !m_local.contentHash.empty() && m_local.contentHash == info.sha1 ? "=" : " ";
            c.push_back(flags + "]");
        } else {
            // Takes the place of the flags, so the version text does not start at the left margin
            // in the short form.
            c.push_back("\t");
        }
        c.push_back("version " + v.versionId + "(" + T(v.stime) + ")");
        if (!v.deleted) {
            c.push_back("mtime: " + T(v.mtime));
            const std::uint64_t size = versionSize(v);
            c.push_back("size: " + S(size));
            // A stored size the listing did not give (all bits set) is not shown as one.
            if (m_o.verbose && v.patchSize != 0 && v.patchSize != ~0ull) {
                std::string storage = " storage: " + S(v.patchSize);
                // The share is left out for a size of 0, which would be the divisor. A stored size
                // of 256 for a file of 1024 is followed by "(25.0%)".
                if (size != 0)
                    storage += "(" + percent(static_cast<double>(v.patchSize),
                                             static_cast<double>(size)) + ")";
                c.push_back(storage);
            }
        }
        if (m_o.verbose)
            c.push_back("MO: " + std::to_string(v.monotonicOrdinal));
        if (!info.from.empty())
            c.push_back("from: \"" + info.from + "\"");
        if (info.keyMismatch)
            c.push_back("[Key Mismatch]");
        if (m_o.meta) {
            if (!info.sha1.empty())
                c.push_back("sha1: " + info.sha1);
            if (!info.objectid.empty())
                c.push_back("objectid: " + info.objectid);
            if (info.patchCount >= 0)
                c.push_back("patchcount: " + std::to_string(info.patchCount));
            c.push_back("ctime: " + T(v.ctime));
        }
        printRow(m_os, c);
    }

    // Prints an object's heading, its versions and, for a file in verbose mode, a summary of the
    // storage they take.
    void printServerObject(const Kelvane::NamedObject &object)
    {
        if (!object.fullpath.empty())
            m_os << std::endl
                 << (object.isDirectory ? "Directory " : "File ") << "on server:" << std::endl;
        if (m_o.versionTable)
            printTableRow(m_os, tableHead(), tableWidths());
        const auto &versions = object.versions.get<Kelvane::NamedObject::ByStime>();
        // Runs from the end of the ByStime index to its start, so the version listed first is the
        // last one in that index.
        for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
            const VersionInfo info = versionInfo(object, *it);
            if (m_o.versionTable)
                printTableLine(object, info);
            else
                printListLine(info);
        }
        // The summary is built from stored sizes, so it is tried only when storedSizesListed
        // accepts the object.
        if (m_o.verbose && !object.isDirectory && storedSizesListed(object)) {
            std::uint64_t n = 0, b = 0, a30 = 0, a90 = 0;
            // The four totals are filled by this call. If the last three are all 0 there is
            // nothing to compare, and no summary is printed.
            if (objectStorageUse(object, n, b, a30, a90) && (b != 0 || a30 != 0 || a90 != 0)) {
                // n is the divisor of all three ratios: b = 300 with n = 200 prints 1.5, and a30 =
                // 50 prints 0.250. When it is 0 the 30 and 90 day figures are printed as sizes
                // instead.
                if (n != 0)
                    printRow(m_os, {"\n", "BE/FE Ratio Summary - Current file: " + ratio(b, n),
                                    "30 day: " + ratio(a30, n), "90 day: " + ratio(a90, n)});
                else
                    printRow(m_os, {"\n", "Archival storage 30 day: " + S(a30),
                                    "90 day: " + S(a90)});
            }
        }
    }

    // Collects all cells first and prints them as one row. A missing snapshot leaves both lookups
    // at their defaults and so ends in "Not tracked".
    void printSnapshotSummary()
    {
        std::vector<std::string> cells = {"Snapshot summary:", "\n"};
        boost::shared_ptr<Sync::Snapshot> snapshot = m_engine.snapshot();
        bool directory = false, deleted = false;
        Sync::Snapshot::FileInfo::ptr file;
        if (snapshot) {
            // The deleted flag is read only when the directory lookup succeeds, and it then
            // chooses between a past and a present directory.
            directory = snapshot->getDirectory(m_local.path, &deleted);
            file = snapshot->getFile(m_local.path);
        }
        if (directory)
            cells.push_back(deleted ? "Existed as a Directory in the past."
                                    : "Tracked as Directory.");
        else if (!file)
            cells.push_back("Not tracked");
        // Not tied to the directory result, so a path recorded both as a directory and as a file
        // gets a note for each.
        if (file) {
            if (!m_local.exists)
                cells.push_back(" Tracking mtime: " + T(file->mtime));
            else if (file->mtime == m_local.status.mtime)
                cells.push_back("File considered \"in sync\"");
            else
                cells.push_back("Local change detected (snapshot mtime: " + T(file->mtime) + ").");
        }
        printRow(m_os, cells);
    }

    Sync::SyncEngine &m_engine;
    const LocalFileInfo &m_local;
    const InfoQuery &m_query;
    const InfoOptions &m_o;
    std::ostream &m_os;
};

class CommandInfo : public CommandBase
{
public:
    CommandInfo()
        : CommandBase(USER, "info", "Display version and other information about a file.", "")
    {}

    // The path is required, so execute can read it without a test. The other options are plain
    // switches for which only their presence counts.
    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("path", po::value<std::string>()->required(),
                        "Path of file or directory for which to display information.")(
            "version-table", "List versions of the file or directory stored in the Kivo cloud.")(
            "verbose,v", "Display additional details.")(
            "meta,m", "Display extended metadata information.")(
            "utc", "Display times in UTC instead of local.")(
            "bytes", "Display file sizes in bytes.");
        return o;
    }
    po::positional_options_description positional() const override { return pathPositional(); }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        InfoOptions o;
        o.versionTable = vm.count("version-table") != 0;
        o.verbose = vm.count("verbose") != 0;
        o.meta = vm.count("meta") != 0;
        o.utc = vm.count("utc") != 0;
        o.bytes = vm.count("bytes") != 0;
        std::string localPath;
        InfoQuery query;
        // Gives both forms of the path. On failure the command just ends; the output stream is
        // handed over so that the resolver can report the reason.
        if (!resolveTypedPath(engine, typedPathDirectory(context, context.cwd()),
                              vm["path"].as<std::string>(), localPath, query.remotePath, os))
            return;
        // The return value is not needed, because printInfo looks at query.reached and the local
        // facts are printed either way.
        queryServerInfo(query, engine);
        // The verbose switch is passed on because it decides whether the whole file is hashed or
        // just tested for reading.
        const LocalFileInfo local = readLocalFileInfo(localPath, o.verbose);
        Printer(engine, local, query, o, os).printInfo();
    }
};

}  // namespace

// Gives the framework a shared pointer to the command, whose class cannot be named outside this
// source.
void registerInfoCommands(CommandFramework &framework)
{
    framework.registerCommand(boost::make_shared<CommandInfo>());
}

}  // namespace SyncCommands
