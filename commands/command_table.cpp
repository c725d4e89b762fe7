/*
 * Fills the framework it is given by passing the same reference to one registration function per
 * command group, in a fixed order; it keeps no state of its own, and a group absent from this list
 * is not registered by the call.
 */
#include "commands/command_table.h"

#include "commands/command_framework.h"

void registerCommandTable(CommandFramework &framework)
{
    SyncCommands::registerConfigurationCommands(framework);
    SyncCommands::registerEngineCommands(framework);
    SyncCommands::registerTestCommands(framework);
    SyncCommands::registerTransferCommands(framework);
    SyncCommands::registerDeletionCommands(framework);
    SyncCommands::registerNavigationCommands(framework);
    SyncCommands::registerDownloadCommands(framework);
    SyncCommands::registerInfoCommands(framework);
    SyncCommands::registerScanCommands(framework);
    SyncCommands::registerHistoryCommands(framework);
    SyncCommands::registerBackupInfoCommands(framework);
    SyncCommands::registerAccountCommands(framework);
    SyncCommands::registerClientCheckCommands(framework);
}
