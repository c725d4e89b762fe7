// The program's entry: the command line is read (and its secrets wiped from the process's argument
// list) before the toolkit starts, then the toolkit runs ZoSyncApp.
#include <cstdio>

#include <wx/app.h>

#include "app/main/ZoSyncApp.h"

wxIMPLEMENT_APP_NO_MAIN(ZoSyncApp);

int main(int argc, char **argv)
{
    const CommandLine commandLine = parseCommandLine(argc, argv, true, stdin);
    // A sign-in code for the running instance is stored and the program ends: nothing else
    // starts, not even the toolkit.
    if (!commandLine.webAuthCode.empty())
        return storeWebAuthCode(commandLine.webAuthCode) ? 0 : 1;
    ZoSyncApp::setCommandLine(commandLine);
    return wxEntry(argc, argv);
}
