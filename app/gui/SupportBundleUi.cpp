/*
 * Fills a SupportBundle::Ui with two callbacks that convert strings between the collector's
 * encodings and wxString around each prompt; both keep the raw parent pointer, so a parent window
 * must outlive them.
 */
#include "app/gui/SupportBundleUi.h"

#include <wx/msgdlg.h>

#include "app/gui/Prompt.h"
#include "app/gui/UiResources.h"

SupportBundle::Ui makeSupportBundleUi(wxWindow *parent)
{
    SupportBundle::Ui ui;
    ui.chooseFolder = [parent](const std::u16string &prompt, const std::string &start) {
        wxString chosen = chooseFolder(fromU16(prompt), wxString::FromUTF8(start), parent);
        return std::string(chosen.utf8_str());
    };
    ui.tell = [parent](const std::u16string &text) {
        showMessageBox(fromU16(text), uiAppName(), wxOK | wxICON_INFORMATION, parent);
    };
    return ui;
}
