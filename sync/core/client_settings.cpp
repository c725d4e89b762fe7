#include "sync/core/client_settings.h"

#include "ostrel/config.h"
#include "ostrel/log.h"

namespace Sync {

namespace {

// The client library's logger, shared with the other client-side sources that look it up.
Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:clientlib");

Ostrel::ConfigVar<bool>::ptr g_syncMode = Ostrel::Config::lookup<bool>(
    "zosync.syncmode", true, "Run in sync mode instead of backup mode");
// Only this machine decides whether a port is opened to local programs.
Ostrel::ConfigVar<int>::ptr g_clientPort = Ostrel::Config::lookup<int>(
    "zosync.clientport", 0, "Local port to listen for commands", Ostrel::ConfigVarBase::LOCAL);

}  // namespace

bool configuredSyncMode() { return g_syncMode->value(); }

int configuredClientPort() { return g_clientPort->value(); }

}  // namespace Sync
