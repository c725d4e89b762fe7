#pragma once
// What the console's commands share about the account's stored tree: the remote working directory
// a relative path starts from, the server form of a local-form path, a storage client of the
// console's own, and running a piece of work on the engine's I/O manager.
#include <functional>
#include <iosfwd>
#include <string>

#include <boost/shared_ptr.hpp>

#include "kelvane/vandrilclient.h"
#include "ostrel/run_on.h"

class CommandContext;

namespace Sync {
class SyncEngine;
class VandrilClientEx;
}  // namespace Sync

namespace SyncCommands {

// The path made absolute against the context's remote working directory (an absolute path is only
// normalised; an empty one gives the working directory itself). Local form.
std::string resolveAgainstWorkingDirectory(const CommandContext &context, const std::string &path);
// A typed path's leading "~" or "~/" is the home folder, as a shell reads it, in every command
// (through the two functions below); "~name" is answered and goes no further.
//
// A path typed for ls or cd made absolute against the remote working directory (local form), and
// its server path. False, after a line naming the path and saying what is expected, when the
// mapper cannot map it (outside the synchronised tree, a service path, a text that is no path).
bool mapAgainstWorkingDirectory(Sync::SyncEngine &engine, const CommandContext &context,
                                const std::string &typed, std::string &local,
                                std::string &remote, std::ostream &os);
// The directory a typed relative path starts from: in sync mode the console's working directory
// (cd's, the sync folder by default), as ls and cd read one, so that after "cd docs" a.txt names
// docs/a.txt for every command; in backup mode the one the command reads paths against.
std::string typedPathDirectory(const CommandContext &context,
                               const std::string &backupDirectory);
// A path typed as the path mapper reads one (a local path, a service path in sync mode, or a path
// relative to workingDirectory), in both forms. False, after the same line, when it cannot be
// mapped or would lead out of the synchronised tree; an absolute path that something on this
// computer has is that local path, never the service's name of one in the folder.
bool resolveTypedPath(Sync::SyncEngine &engine, const std::string &workingDirectory,
                      const std::string &typed, std::string &local, std::string &remote,
                      std::ostream &os);
// The line for a typed path that cannot be mapped (local: the local path it was read as, or
// empty): the path, and what the console expects instead ("Not in the sync folder; give a path
// inside ...", the reason a name cannot be synced, the local form of a service path where the
// command does not take service paths).
void printUnmappedPath(Sync::SyncEngine &engine, const std::string &typed,
                       const std::string &local, bool servicePathsTaken, std::ostream &os);
// A storage client over the engine's connection manager, credentials and current container;
// empty when none can be made (the engine has no storage connection yet).
boost::shared_ptr<Sync::VandrilClientEx> consoleStorageClient(Sync::SyncEngine &engine);
// Lists on the engine's I/O manager; false after a failed listing, which is logged ("vandril list"
// and the server's error, or "Unexpected error calling vandrilclient list").
bool listLogged(Sync::SyncEngine &engine, Sync::VandrilClientEx &client,
                const Kelvane::VandrilClient::ListOptions &options,
                const Kelvane::VandrilClient::ListCallback &callback);
using Ostrel::runOnScheduler;
// Runs work on the engine's I/O manager (Ostrel::runOnScheduler).
void runOnEngineIOManager(Sync::SyncEngine &engine, const std::function<void()> &work);
// Runs work on the calling fiber; a caller on a plain thread (no scheduler) has it run on the
// engine's I/O manager and waits.
void runOnFiber(Sync::SyncEngine &engine, const std::function<void()> &work);

}  // namespace SyncCommands
