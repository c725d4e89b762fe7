// Deleting on the storage service straight from the console: delete, test.rmdir, deltree,
// eraseall and cleanbadpaths.
#include <ostream>
#include <stdexcept>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "commands/command_framework.h"
#include "commands/inspect_util.h"
#include "commands/command_table.h"
#include "commands/navigate.h"
#include "commands/remote_delete.h"
#include "ostrel/http/broker.h"
#include "ostrel/log.h"
#include "sync/core/sync_engine.h"
#include "sync/db/snapshot.h"
#include "sync/local/local_fs_config.h"
#include "sync/local/pathmapper.h"
#include "sync/services/file_metadata.h"
#include "sync/services/vandril_client_ex.h"

namespace po = boost::program_options;

namespace SyncCommands {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:engine");

const char kDryRunHelp[] = "Display the files that would be deleted without performing the deletion.";
const char kForceHelp[] = "Really go ahead and perform the action";

// The container the snapshot belongs to; 0 (after a line saying so) when there is no snapshot or
// it names no container: deleting without knowing which container is meant is refused.
std::int64_t snapshotContainer(Sync::SyncEngine &engine, std::ostream &os)
{
    boost::shared_ptr<Sync::Snapshot> snapshot = engine.snapshot();
    const std::int64_t container =
        snapshot ? static_cast<std::int64_t>(snapshot->getContainer()) : 0;
    if (container == 0)
        os << "Unavailable (no snapshot)" << std::endl;
    return container;
}

}  // namespace

// Shared by delete and test.rmdir, which differ in the directory flag they pass. The refusals come
// in order: empty path, unresolvable path, the sync folder itself, no known container. Each
// returns before the client is fetched, so a refused command sends no delete request. Whatever
// _delete throws is caught here and turned into a line on os.
void deleteServerPath(const std::string &path, bool directory, CommandContext &context,
                      std::ostream &os)
{
    Sync::SyncEngine &engine = context.syncEngine();
    // No path names nothing, wherever cd has gone (read against the working directory, it would
    // name that directory).
    if (path.empty()) {
        printUnmappedPath(engine, path, std::string(), true, os);
        return;
    }
    // resolveTypedPath writes its reason to the stream it is given, so a false result needs no
    // further message here. Of its two results this function uses only remote; local is filled
    // because the call requires it.
    std::string local, remote;
    if (!resolveTypedPath(engine, typedPathDirectory(context, std::string()), path, local, remote,
                          os))
        return;
    // The folder itself is no file or folder in it (test.rmdir would take all it holds).
    if (remote == engine.localFSConfig().pathMapper().remoteRootPath()) {
        os << path << ": This is the sync folder itself; give a path inside it" << std::endl;
        return;
    }
    // The number itself is not passed to _delete. The call serves as a gate, and it has already
    // printed its own line when it returns 0.
    if (snapshotContainer(engine, os) == 0)
        return;
    boost::shared_ptr<Sync::VandrilClientEx> client = engine.getVandrilClient();
    try {
        // The directory flag is the only argument that varies with the command. "Deleted" is
        // printed after the call has come back without throwing, so the order of these two lines
        // matters.
        client->client()->_delete(remote, nullptr, directory, nullptr);
        os << "Deleted " << remote << std::endl;
    } catch (const Ostrel::HTTP::InvalidResponseException &e) {
        // A path the service does not hold was mistyped: no fault of the program.
        const int status = Sync::logServerError(e, "deletion", remote, nullptr, 404);
        // logServerError hands back the HTTP status. With 404 the user reads "file not found";
        // with 500, for instance, the user is sent to the logs.
        os << "Failed to delete " << remote
           << (status == 404 ? " - file not found" : " - see logs for details") << std::endl;
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected error calling vandrilclient _delete"
                                << boost::current_exception_diagnostic_information();
        os << "Failed to delete " << remote << " - see logs for details" << std::endl;
    }
}

// remoteTree: the server path of the directory to delete, empty for the whole tree.
void runRemoteDelete(Sync::SyncEngine &engine, bool badPaths, const std::string &remoteTree,
                     bool dryRun, std::ostream &os)
{
    // The container is an input to RemoteDelete, so even a dry run is refused when there is none.
    const std::int64_t container = snapshotContainer(engine, os);
    if (container == 0)
        return;
    // One RemoteDelete object carries the whole run: a calculate call first, then printList, list
    // or performDeletion on what was calculated. Keep that order when adding a step.
    Sync::RemoteDelete remoteDelete(container, engine.credentials(), os, engine);
    const std::string root = engine.localFSConfig().pathMapper().remoteRootPath();
    // badPaths is tested first, so remoteTree is ignored when it is set. Otherwise an empty
    // remoteTree means everything: eraseall arrives as calculateTree(root, true), while deltree on
    // /a/b arrives as calculateTree("/a/b", false). A caller must therefore not let an empty path
    // slip through by accident.
    bool calculated;
    if (badPaths)
        calculated = remoteDelete.calculateBadPaths(root);
    else if (remoteTree.empty())
        calculated = remoteDelete.calculateTree(root, true);
    else
        calculated = remoteDelete.calculateTree(remoteTree, false);
    // A failed calculation ends the run before anything is listed or deleted, so a partial list is
    // not acted on.
    if (!calculated)
        return;
    // The dry run returns before the engine state is read or changed, so listing does not
    // interrupt a running sync. The heading is printed even when the list turns out empty.
    if (dryRun) {
        os << "Following files and directories would be deleted:" << std::endl;
        remoteDelete.printList();
        return;
    }
    // Tested before the engine is idled, so that running tasks are not stopped when there is
    // nothing to delete.
    if (remoteDelete.list().empty()) {
        os << "No content found to delete";
        return;
    }
    // A paused engine stays paused: only an engine this command idled is brought back.
    const bool idledHere = engine.getState() != Sync::IDLE;
    // The state has to be remembered before goIdle is called, because afterwards it could no
    // longer tell a paused engine from one stopped here.
    if (idledHere) {
        engine.goIdle(false);
        os << "Tasks stopped to prepare for deletion" << std::endl;
    }
    // Runs with the engine idle in both cases, either because it was found that way or because
    // goIdle was just called. Authentication is resumed after this call has returned.
    remoteDelete.performDeletion();
    if (idledHere)
        engine.authenticate(false);
}

namespace {

// Deletion needs a second thought: without --force the recursive commands only show what they
// would delete.
void showInsteadOfDeleting(Sync::SyncEngine &engine, bool badPaths, const std::string &remoteTree,
                           std::ostream &os)
{
    // The fourth argument makes this a dry run. The closing line follows whatever the run printed,
    // including a refusal for a missing snapshot, and stays true in each case.
    runRemoteDelete(engine, badPaths, remoteTree, true, os);
    os << "Nothing was deleted. If you are sure then run the command again with --force"
       << std::endl;
}

// Also the base of CommandRmdir: the options, the positional path and the help text member are
// reused there, while execute is replaced.
class CommandDelete : public CommandBase
{
public:
    CommandDelete()
        : CommandBase(ADVANCED, "delete", "Delete a file on the server.", ""),
          m_pathHelp("Path of file to delete")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        // Marking the path as required is what lets execute read vm["path"] without first testing
        // its count.
        o.add_options()("path", po::value<std::string>()->required(), m_pathHelp.c_str());
        return o;
    }
    po::positional_options_description positional() const override { return pathPositional(); }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        deleteServerPath(vm["path"].as<std::string>(), false, context, os);
    }

protected:
    // Lets a derived command supply its own category, name and texts while inheriting options()
    // unchanged.
    CommandDelete(int category, const std::string &name, const std::string &description,
                  const std::string &details, const std::string &pathHelp)
        : CommandBase(category, name, description, details), m_pathHelp(pathHelp)
    {}

private:
    // Held per object because the inherited options() must show different wording for each
    // command.
    std::string m_pathHelp;
};

// Inherits the option handling of CommandDelete and passes true for directory. It removes a single
// directory object and does no recursion of its own; that is the job of deltree.
class CommandRmdir : public CommandDelete
{
public:
    CommandRmdir()
        : CommandDelete(TEST, "test.rmdir", "Delete an empty directory on the server.",
                        "If directory has contents then use deltree command instead.",
                        "Path of directory to delete.")
    {}

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        deleteServerPath(vm["path"].as<std::string>(), true, context, os);
    }
};

// Has three outcomes: --dry-run lists, no flag lists and adds a reminder, --force deletes. A path
// must resolve to something below the sync root before any of them is reached.
class CommandDeltree : public CommandBase
{
public:
    CommandDeltree()
        : CommandBase(ADVANCED, "deltree", "Recursive deletion of a directory on the server.", "")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("path", po::value<std::string>()->required(),
                        "Path of directory to erase")("dry-run", kDryRunHelp)("force",
                                                                              kForceHelp);
        return o;
    }
    po::positional_options_description positional() const override { return pathPositional(); }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        const std::string path = vm["path"].as<std::string>();
        std::string local, remote;
        // An empty path skips the resolving so that it gets the deltree message below. In that
        // case remote stays empty, which runRemoteDelete would read as the whole tree, so the
        // check that follows must stay ahead of it.
        if (!path.empty() && !resolveTypedPath(engine, typedPathDirectory(context, std::string()),
                                               path, local, remote, os))
            return;
        // An empty path, or one naming the folder itself, would be the whole tree (and the
        // folder's own object): that is eraseall's business, with its warning.
        if (path.empty() || remote == engine.localFSConfig().pathMapper().remoteRootPath()) {
            os << "deltree needs the path of a directory; to erase everything use eraseall"
               << std::endl;
            return;
        }
        // --dry-run is tested first and wins: "--dry-run --force" lists the files and deletes
        // nothing.
        if (vm.count("dry-run"))
            runRemoteDelete(engine, false, remote, true, os);
        else if (!vm.count("force"))
            showInsteadOfDeleting(engine, false, remote, os);
        else
            runRemoteDelete(engine, false, remote, false, os);
    }
};

// Unlike deltree and cleanbadpaths, this command does not list anything when run without flags; it
// prints the warning and stops.
class CommandEraseAll : public CommandBase
{
public:
    CommandEraseAll()
        : CommandBase(ADVANCED, "eraseall", "Archive all files in the Kivo cloud.",
                      "Warning: recommended only for use on internal Kivo test accounts! For sync "
                      "this will also delete them on all connected devices. For backup all files "
                      "selected for backup will upload again the next time a full sync runs. ")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("dry-run", kDryRunHelp)("force", kForceHelp);
        return o;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        if (!vm.count("dry-run") && !vm.count("force")) {
            os << "WARNING: This command deletes all sync files on the server and" << std::endl
               << "on all the connected machines.  It may take a long time to complete."
               << std::endl
               << "If you are sure then run the command again with --force" << std::endl
               << "as an argument" << std::endl;
            return;
        }
        // At least one flag is present here. With --force alone the dry-run argument is false and
        // the deletion happens; with both flags it is true and files are only listed. The empty
        // string selects the whole tree.
        runRemoteDelete(engine, false, std::string(), vm.count("dry-run") != 0, os);
    }
};

// Follows the same three-way choice as deltree but takes no path, since the search starts at the
// remote root.
class CommandCleanBadPaths : public CommandBase
{
public:
    CommandCleanBadPaths()
        : CommandBase(ADVANCED, "cleanbadpaths",
                      "Clean server of any files that are not synchronized.", "")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("dry-run", kDryRunHelp)("force", kForceHelp);
        return o;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        // The empty tree argument has no effect in these calls, because runRemoteDelete looks at
        // badPaths first.
        if (vm.count("dry-run"))
            runRemoteDelete(engine, true, std::string(), true, os);
        else if (!vm.count("force"))
            showInsteadOfDeleting(engine, true, std::string(), os);
        else
            runRemoteDelete(engine, true, std::string(), false, os);
    }
};

}  // namespace

// The command classes are local to this source file, so this function is the way for the framework
// to get them. A new deletion command has to be added here to become reachable.
void registerDeletionCommands(CommandFramework &framework)
{
    framework.registerCommand(boost::make_shared<CommandDelete>());
    framework.registerCommand(boost::make_shared<CommandRmdir>());
    framework.registerCommand(boost::make_shared<CommandEraseAll>());
    framework.registerCommand(boost::make_shared<CommandDeltree>());
    framework.registerCommand(boost::make_shared<CommandCleanBadPaths>());
}

}  // namespace SyncCommands
