#pragma once
// What the console's commands share about the account's stored tree: the remote working directory
// a relative path starts from, the server form of a local-form path, a storage client of the
// console's own, and running a piece of work on the engine's I/O manager.
#include <functional>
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
// The server path of a local-form path through the engine's path mapper; std::invalid_argument for
// a path outside the synchronised tree.
std::string remotePathOf(Sync::SyncEngine &engine, const std::string &localPath);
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
