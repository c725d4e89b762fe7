#pragma once
// What the tray icon, the status and history windows and the login wizard may ask of the one
// main client object. They hold this interface, never the frame itself, so each of them can be
// driven in a test by a small fake.
#include "app/core/client_state.h"

#include <wx/string.h>

#include <string>
#include <vector>

class IZoSyncWinClient
{
public:
    // One entry of the tray's recent-files menu; `path` is empty when the file no longer exists.
    struct FileActivity {
        wxString label;
        wxString path;
    };

    virtual ~IZoSyncWinClient() {}
    virtual void quit() = 0;
    // Runs a tray menu command; false for an id the client does not handle.
    virtual bool onMenuCommand(int id, const wxString &path) = 0;
    virtual void openSyncFolder() = 0;
    virtual wxString getAppTitle(bool withVersion) = 0;
    virtual Sync::ClientState::Icon getIconState() = 0;
    virtual bool isSyncActive() = 0;
    virtual bool isPaused() = 0;
    virtual bool isSettingUp() = 0;
    virtual bool isUpgradePending() = 0;
    virtual std::vector<wxString> getStatusLines() = 0;
    virtual std::vector<FileActivity> getRecentActivity() = 0;
    // The newer version the service offers, as text; empty when there is none.
    virtual std::string getAvailableUpgradeVersion() = 0;
};
