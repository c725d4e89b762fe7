#pragma once
// The console's command table: every command source file offers one function that registers its
// commands, and registerCommandTable calls them all, once per process (CommandFramework::instance
// does). A new command source adds its function here and its call in command_table.cpp.
class CommandFramework;

void registerCommandTable(CommandFramework &framework);

namespace SyncCommands {

// vars, setvar, clientinfo, configstore, blacklist (cmd_config.cpp).
void registerConfigurationCommands(CommandFramework &framework);
// state, stop, start, upgradecheck, test.set_quota, quota (cmd_state.cpp).
void registerEngineCommands(CommandFramework &framework);
// test.reportmetrics, test.crash, test.bash, test.networkreconnect, test.seed, rescanall,
// test.upgraderule (cmd_test.cpp).
void registerTestCommands(CommandFramework &framework);
// transfercount, transfers, filecount, queue (cmd_transfers.cpp).
void registerTransferCommands(CommandFramework &framework);
// delete, test.rmdir, eraseall, deltree, cleanbadpaths (cmd_deletion.cpp).
void registerDeletionCommands(CommandFramework &framework);
// restoreurl, ls, cd, pwd (cmd_navigate.cpp).
void registerNavigationCommands(CommandFramework &framework);
// download (cmd_download.cpp; its restore road in cmd_restore.cpp).
void registerDownloadCommands(CommandFramework &framework);
// info (cmd_info.cpp).
void registerInfoCommands(CommandFramework &framework);
// scan, poll, sync (cmd_scan.cpp).
void registerScanCommands(CommandFramework &framework);
// history (cmd_history.cpp).
void registerHistoryCommands(CommandFramework &framework);
// lastbackup, test.notifs, refreshquota (cmd_lastbackup.cpp).
void registerBackupInfoCommands(CommandFramework &framework);
// account, hosts, deviceidentity, cas (cmd_account.cpp).
void registerAccountCommands(CommandFramework &framework);
// clientcheck (cmd_clientcheck.cpp).
void registerClientCheckCommands(CommandFramework &framework);

}  // namespace SyncCommands
