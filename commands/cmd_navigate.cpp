// Moving through the account's stored tree from the console: ls, cd, pwd and restoreurl, and the
// helpers the commands that talk to the storage service share (navigate.h).
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "commands/command_framework.h"
#include "commands/command_table.h"
#include "commands/inspect_util.h"
#include "commands/navigate.h"
#include "kelvane/namedobject.h"
#include "ostrel/http/broker.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/string.h"
#include "platform/shellfolder.h"
#include "sync/core/sync_engine.h"
#include "sync/local/local_fs_config.h"
#include "sync/local/pathmapper.h"
#include "sync/services/file_metadata.h"
#include "sync/services/fs_utils.h"
#include "sync/services/pathhelp.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/services/varo_facade.h"

namespace po = boost::program_options;

namespace SyncCommands {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:engine");

// A typed path as a shell reads a leading "~": "~" and "~/..." are the home folder. False, after a
// line saying so, for "~name" (another account's home folder, which is not looked up) or when no
// home folder is known: such a path must reach no mapper and no service.
bool expandHomeFolder(const std::string &typed, std::string &path, std::ostream &os)
{
    path = typed;
    if (typed.empty() || typed[0] != '~')
        return true;
    if (typed.size() > 1 && typed[1] != '/') {
        os << typed << ": A home folder is read only as ~ or ~/; give ~/ or a full path"
           << std::endl;
        return false;
    }
    const std::string home = platform::homeFolder();
    if (home.empty()) {
        os << typed << ": No home folder is known; give a full path" << std::endl;
        return false;
    }
    path = home + typed.substr(1);
    return true;
}

// True when anything is at path on this computer, a link too, even one that leads nowhere.
bool presentHere(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// --- shared helpers -----------------------------------------------------------------------------

std::string resolveAgainstWorkingDirectory(const CommandContext &context, const std::string &path)
{
    return Sync::escapePath(path, context.workingDirectory());
}

// Typed input, so no ERROR and no back trace.
void printUnmappedPath(Sync::SyncEngine &engine, const std::string &typed,
                       const std::string &local, bool servicePathsTaken, std::ostream &os)
{
    Sync::LocalFSConfig &config = engine.localFSConfig();
    const Sync::PathMapper &mapper = config.pathMapper();
    os << (typed.empty() ? std::string("(no path)") : typed) << ": ";
    if (!config.isSyncMode()) {
        os << "Not a local path; give an absolute path" << std::endl;
        return;
    }
    const std::string root = mapper.localRootPath();
    // The service's name of a synced path, as scan and the service's own pages show it, where
    // the command takes local paths only.
    if (!servicePathsTaken) {
        try {
            const std::string here = mapper.remoteToLocal(typed);
            os << "A path on the service; give the local path " << here << " instead"
               << std::endl;
            return;
        } catch (const std::invalid_argument &) {
        }
    }
    // A name no computer may sync gets its reason; a part that only climbs out of the folder
    // ("..", which also ends in a dot) is a path outside it.
    const std::string refused = local.empty() ? std::string() : mapper.refusedPart(local);
    const std::string refusedName = refused.substr(refused.rfind('/') + 1);
    if (!refused.empty() && refusedName != "." && refusedName != ".." &&
        mapper.fault(refused) != Sync::PathFault::NONE)
        os << "Not synced, as " << Sync::refusedNameReason(local, refused) << std::endl;
    else if (root.empty())
        os << "Not in the sync folder; none is set yet" << std::endl;
    else
        os << "Not in the sync folder; give a path inside " << root << std::endl;
}

bool mapAgainstWorkingDirectory(Sync::SyncEngine &engine, const CommandContext &context,
                                const std::string &typed, std::string &local,
                                std::string &remote, std::ostream &os)
{
    local.clear();
    std::string path;
    if (!expandHomeFolder(typed, path, os))
        return false;
    try {
        local = Sync::escapePath(path, context.workingDirectory());
        remote = engine.localFSConfig().pathMapper().localToRemote(local);
        return true;
    } catch (const std::invalid_argument &) {
    } catch (const Ostrel::InvalidUnicodeException &) {
    }
    printUnmappedPath(engine, typed, local, false, os);
    return false;
}

std::string typedPathDirectory(const CommandContext &context, const std::string &backupDirectory)
{
    return context.syncEngine().isSyncMode() ? context.workingDirectory() : backupDirectory;
}

bool resolveTypedPath(Sync::SyncEngine &engine, const std::string &workingDirectory,
                      const std::string &typed, std::string &local, std::string &remote,
                      std::ostream &os)
{
    const Sync::PathMapper &mapper = engine.localFSConfig().pathMapper();
    local.clear();
    std::string path;
    if (!expandHomeFolder(typed, path, os))
        return false;
    try {
        Ostrel::toUtf16(path);
        mapper.resolvePath(workingDirectory, path, local, remote);
        // A service path may still hold a name no computer may sync: only a path the mapper maps
        // from its local form goes to the service.
        if (mapper.localToRemote(local) == remote) {
            // Read as the service's name of a path in the folder, it may also name something
            // on this computer (under a remote root such as /srv): then it means that, which lies
            // outside the folder.
            const std::string asTyped = Sync::escapePath(path);
            if (path.empty() || path[0] != '/' || local == asTyped || !presentHere(asTyped))
                return true;
            local = asTyped;
        }
    } catch (const std::invalid_argument &) {
    } catch (const Ostrel::InvalidUnicodeException &) {
    }
    printUnmappedPath(engine, typed, local, true, os);
    return false;
}

boost::shared_ptr<Sync::VandrilClientEx> consoleStorageClient(Sync::SyncEngine &engine)
{
    try {
        return engine.createVandrilClient(engine.getConnectionManager(), nullptr, -1);
    } catch (const std::exception &e) {
        OSTREL_LOG_DEBUG(g_log) << "No storage client for the console: " << e.what();
        return boost::shared_ptr<Sync::VandrilClientEx>();
    }
}

void runOnEngineIOManager(Sync::SyncEngine &engine, const std::function<void()> &work)
{
    boost::shared_ptr<Ostrel::IOManager> io = engine.getIOManager();
    runOnScheduler(*io, work);
}

bool listLogged(Sync::SyncEngine &engine, Sync::VandrilClientEx &client,
                const Kelvane::VandrilClient::ListOptions &options,
                const Kelvane::VandrilClient::ListCallback &callback)
{
    try {
        runOnEngineIOManager(engine, [&] { client.list(options, callback); });
        return true;
    } catch (const Ostrel::HTTP::InvalidResponseException &e) {
        Sync::logServerError(e, "vandril list", options.Prefix, nullptr);
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected error calling vandrilclient list"
                                << boost::current_exception_diagnostic_information();
    }
    return false;
}

void runOnFiber(Sync::SyncEngine &engine, const std::function<void()> &work)
{
    if (Ostrel::Scheduler::current())
        work();
    else
        runOnEngineIOManager(engine, work);
}

namespace {

// --- ls -----------------------------------------------------------------------------------------

struct LsEntry
{
    bool directory = false;
    std::string size;
    std::string date;
    std::string name;
};

struct LsCollector
{
    std::vector<LsEntry> entries;
    std::int64_t largest = 0;
};

std::string lsDate(std::int64_t unixSeconds)
{
    return Sync::formatTimestamp(unixSeconds, true, "%m/%d/%Y %H:%M");
}

// The last element of a server path, one trailing "/" left out.
std::string lastElement(std::string path)
{
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

void collect(LsCollector &collector, const Kelvane::NamedObject &object)
{
    LsEntry entry;
    entry.directory = object.isDirectory;
    entry.name = lastElement(object.fullpath);
    const Kelvane::ObjectVersion *newest = newestVersion(object);
    if (!newest) {
        // Nothing to say of its size and age: a zero size and an empty date column.
        entry.size = "0";
        entry.date = std::string(16, ' ');
    } else {
        // One version is asked for (the newest).
        const Kelvane::ObjectVersion &v = *newest;
        const std::int64_t size = std::max<std::int64_t>(v.size, 0);
        entry.size = std::to_string(size);
        entry.date = lsDate(v.mtime);
        collector.largest = std::max(collector.largest, size);
    }
    collector.entries.push_back(entry);
}

void printListing(const LsCollector &collector, std::ostream &os)
{
    const std::size_t width = std::to_string(collector.largest).size();
    const std::string pattern = "%1$s    %2$s    %3$" + std::to_string(width) + "s %4$s";
    std::uint64_t files = 0, directories = 0, bytes = 0;
    for (const LsEntry &e : collector.entries) {
        os << boost::format(pattern) % e.date % (e.directory ? "<DIR>" : "     ") % e.size % e.name
           << std::endl;
        if (e.directory) {
            ++directories;
        } else {
            ++files;
            bytes += std::stoull(e.size);
        }
    }
    os << files << " File(s)        " << bytes << " bytes" << std::endl
       << directories << " Dir(s)" << std::endl
       << std::endl;
}

class CommandLsRemote : public CommandBase
{
public:
    CommandLsRemote()
        : CommandBase(USER, "ls", "List the files in a Kivo online directory.",
                      "Files within subdirectories are excluded.")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("path", po::value<std::string>(),
                        "Path to the directory for which to list files. If no directory is "
                        "specified, the current Kivo online working directory is used. ")(
            "deleted,d", "Include deleted files")(
            "limit,L", po::value<std::int32_t>()->default_value(1000),
            "Number of files to display. Set to -1 to list all files.");
        return o;
    }
    po::positional_options_description positional() const override { return pathPositional(); }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        const std::string path = vm.count("path") ? vm["path"].as<std::string>() : std::string();
        const bool deleted = vm.count("deleted") != 0;
        const std::int32_t limit = vm["limit"].as<std::int32_t>();
        std::string directory, remote;
        if (!mapAgainstWorkingDirectory(engine, context, path, directory, remote, os))
            return;

        boost::shared_ptr<Sync::VandrilClientEx> client = consoleStorageClient(engine);
        if (!client) {
            os << "Failed to talk to server" << std::endl;
            OSTREL_LOG_DEBUG(g_log)
                << "Failed to create vandrilClient before querying files from server.";
            return;
        }
        Kelvane::VandrilClient::ListOptions options;
        options.Prefix = Sync::PathHelp::withTrailingSlash(remote);
        options.Recurse = false;
        options.IncludeVersions = true;
        options.VersionLimit = 1;
        options.ReverseVersionOrder = true;
        // The folder's subfolders are listed too, so that they show as <DIR> entries and the
        // folder count means something; without them a folder holding only folders would look
        // empty.
        options.IncludeDirectories = true;
        options.IncludeMetadata = true;
        options.ExcludeDeletedFiles = !deleted;
        options.ExcludeDeleteVersions = true;
        options.Limit = limit == -1 ? -1 : limit;
        options.singlePage = limit > 0;
        LsCollector collector;
        if (!listLogged(engine, *client, options,
                         [&](const Kelvane::NamedObject &o) { collect(collector, o); })) {
            os << "Error while listing all the files from server" << std::endl;
            return;
        }
        printListing(collector, os);
    }
};

// --- cd, pwd ------------------------------------------------------------------------------------

class CommandCdRemote : public CommandBase
{
public:
    CommandCdRemote()
        : CommandBase(USER, "cd", "Change the current Kivo online working directory.", "")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("path", po::value<std::string>(),
                        "Path to the new working directory. The path can be relative or absolute.");
        return o;
    }
    po::positional_options_description positional() const override { return pathPositional(); }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        const std::string path = vm["path"].as<std::string>();
        const std::string current = context.workingDirectory();
        if (path.empty()) {
            os << current << std::endl;
            return;
        }
        std::string target, remote;
        if (!mapAgainstWorkingDirectory(engine, context, path, target, remote, os))
            return;
        // The top of the folder is a directory whatever the service lists for it: it need not
        // hold an object of its own.
        if (remote == engine.localFSConfig().pathMapper().remoteRootPath()) {
            context.setWorkingDirectory(target);
            os << target << std::endl;
            return;
        }

        boost::shared_ptr<Sync::VandrilClientEx> client = consoleStorageClient(engine);
        if (!client) {
            os << "Failed to talk to server" << std::endl;
            OSTREL_LOG_DEBUG(g_log) << "Failed to create vandrilClient before changing the "
                                       "current Kivo online working directory.";
            return;
        }
        Kelvane::VandrilClient::ListOptions options;
        options.FullPath.insert(remote);
        options.Recurse = true;
        options.ExcludeDeletedFiles = false;
        bool found = false, directorySeen = false, isDirectory = false, isDeleted = false;
        if (!listLogged(engine, *client, options, [&](const Kelvane::NamedObject &o) {
                found = true;
                if (!directorySeen) {
                    isDirectory = o.isDirectory;
                    isDeleted = o.deleted;
                    directorySeen = o.isDirectory;
                }
            })) {
            os << "Error while changing the current Kivo online working directory" << std::endl;
            return;
        }
        if (found && isDirectory) {
            context.setWorkingDirectory(target);
            os << target;
            if (isDeleted)
                os << " (Deleted directory)";
            os << std::endl;
        } else if (found) {
            os << path << ": Not a directory" << std::endl;
        } else {
            os << path << ": No such file or directory" << std::endl;
        }
    }
};

class CommandPwdRemote : public CommandBase
{
public:
    CommandPwdRemote()
        : CommandBase(USER, "pwd", "Display the current Kivo online working directory.", "")
    {}

    void execute(const po::variables_map &, CommandContext &context,
                 std::ostream &os) const override
    {
        os << context.workingDirectory() << std::endl;
    }
};

// --- restoreurl ---------------------------------------------------------------------------------

class CommandRestoreUrl : public CommandBase
{
public:
    CommandRestoreUrl()
        : CommandBase(USER, "restoreurl",
                      "Display an URL that can be used from a browser to access Kivo online and "
                      "restore files.",
                      "The URL includes authentication data that eliminates the need to log in, "
                      "and it expires after a short amount of time to maintain security.")
    {}

    void execute(const po::variables_map &, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        boost::shared_ptr<Sync::VaroFacade> facade = engine.varoFacade();
        if (!facade || !facade->validated()) {
            os << "restoreurl : Unavailable (No logged in)" << std::endl;
            return;
        }
        // The address signs the user in: it goes to the requester only, never to a log line.
        std::string address;
        runOnEngineIOManager(engine, [&] { address = facade->getLoginUrl(2); });
        os << address << std::endl;
    }
};

}  // namespace

void registerNavigationCommands(CommandFramework &framework)
{
    framework.registerCommand(boost::make_shared<CommandRestoreUrl>());
    framework.registerCommand(boost::make_shared<CommandLsRemote>());
    framework.registerCommand(boost::make_shared<CommandCdRemote>());
    framework.registerCommand(boost::make_shared<CommandPwdRemote>());
}

}  // namespace SyncCommands
