// The program's entry: the command line is read (and its secrets wiped from the process's argument
// list) before the toolkit starts, then the toolkit runs ZoSyncApp.
#include <stdlib.h>

#include <cstdio>

#include <wx/app.h>

#include "app/gui/CommandTestStrings.h"
#include "app/main/ZoSyncApp.h"

wxIMPLEMENT_APP_NO_MAIN(ZoSyncApp);

namespace {

// The console's registry is complete before anything can run a command: the table, then the
// program's own commands.
[[maybe_unused]] const bool g_clientCommandsRegistered = registerClientCommands();

}  // namespace

int main(int argc, char **argv)
{
    const CommandLine commandLine = parseCommandLine(argc, argv, true, stdin);
    // A sign-in code for the running instance is stored and the program ends: nothing else
    // starts, not even the toolkit.
    if (!commandLine.webAuthCode.empty())
        return storeWebAuthCode(commandLine.webAuthCode) ? 0 : 1;
    ZoSyncApp::setCommandLine(commandLine);
    // The program draws nothing with OpenGL, but GTK opens the GL driver at start-up to choose
    // its visuals, and the driver stays mapped: tens of megabytes (a software renderer with its
    // compiler under a virtual display). A user's own GDK_GL setting is kept.
    ::setenv("GDK_GL", "disable", 0);
    const int status = wxEntry(argc, argv);
    if (const int failure = ZoSyncApp::startFailureStatus())
        return failure;
    return status;
}
