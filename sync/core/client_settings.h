#pragma once
// Settings of the client program that the engine's users share: the engine's mode (read when the
// client creates the engine, by the console's help listing and by its mode-dependent commands) and
// the port of the localhost command server.
namespace Sync {

// "zosync.syncmode": true for sync mode, false for backup mode.
bool configuredSyncMode();
// "zosync.clientport": the command server's port; 0 or below: no command server.
int configuredClientPort();

}  // namespace Sync
