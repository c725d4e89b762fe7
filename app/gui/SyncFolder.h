#pragma once
// The keeper of the local sync folder: where it is (the "Folder" value of the user's key), where
// it goes by default, whether a place is acceptable, creating, moving and renaming it, finding it
// again when it has gone, its icon in the file manager, and the account that owns it.
#include <string>

#include <wx/string.h>

#include "app/core/sync_folder_ops.h"

class wxWindow;

class SyncFolder
{
public:
    SyncFolder();

    wxString getPath();
    void setPath(const wxString &path);
    wxString defaultPath() const;
    wxString ensureExists(bool setIcon);
    void setFolderIcon();
    wxString handleMissingFolder();
    void open();
    wxString chooseLocation(wxWindow *parent, const wxString &start);
    bool validateLocation(const wxString &path);
    bool moveTo(const wxString &target, unsigned confirmTextId, bool appendAppName,
                wxWindow *parent);
    bool rename(const wxString &newName, wxWindow *parent);
    bool checkAccountMarker(wxWindow *parent);
    std::string readAccountMarker();
    bool writeAccountMarker();
    wxString renameDirectory(const wxString &path);

    // Copies files across file systems (tests plant failures here).
    void setFileCopier(SyncFolderOps::FileCopier copier) { m_copier = std::move(copier); }

private:
    void notice(unsigned textId, const wxString &text = wxString());
    SyncFolderOps::FileCopier m_copier;
};
