// The program's entry: the command line is read (and its secrets wiped from the process's argument
// list) before the toolkit starts, then the toolkit runs ZoSyncApp.
#include <cstdio>

#include <wx/app.h>

#include "app/main/ZoSyncApp.h"

wxIMPLEMENT_APP_NO_MAIN(ZoSyncApp);

int main(int argc, char **argv)
{
    ZoSyncApp::setCommandLine(parseCommandLine(argc, argv, true, stdin));
    return wxEntry(argc, argv);
}
