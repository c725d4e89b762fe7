#include "commands/command_table.h"

#include "commands/command_framework.h"

void registerCommandTable(CommandFramework &framework)
{
    SyncCommands::registerConfigurationCommands(framework);
    SyncCommands::registerEngineCommands(framework);
    SyncCommands::registerNavigationCommands(framework);
}
