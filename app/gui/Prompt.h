#pragma once
// The one way the client asks the user something modally: standard message boxes and its own
// modal dialogs both go through here, so that a test can answer them (or drive the real dialog)
// in place of a person.
#include <functional>

#include <wx/string.h>

class wxDialog;
class wxWindow;

struct PromptRequest
{
    enum Kind { MessageBox, Dialog, ChooseFolder, ChooseFile };
    Kind kind = MessageBox;
    wxWindow *parent = nullptr;
    wxString text;  // message boxes: the message
    wxString caption;
    long style = 0;  // message boxes: wxOK, wxYES_NO, wxCANCEL, icon flags
    wxDialog *dialog = nullptr;  // dialogs: the dialog, built and ready to run
    // Runs the real modal loop and returns its result (a test may schedule events first).
    std::function<int()> run;
    // Folder choosers: the start folder in, the chosen folder out (empty: cancelled). File
    // choosers: the start folder in, the chosen file out.
    wxString path;
    // File choosers: the proposed file name and the wildcard (style: wxFD_OPEN or wxFD_SAVE...).
    wxString fileName;
    wxString wildcard;
};

// Answers a request with the result the user's action would give: wxOK, wxYES, wxNO or wxCANCEL
// for message boxes, the dialog's return code for dialogs.
typedef std::function<int(PromptRequest &)> PromptAnswerer;

// Puts an answerer in place (empty: the real boxes again); returns the previous one.
PromptAnswerer setPromptAnswerer(PromptAnswerer answerer);

// A standard message box; returns wxOK, wxYES, wxNO or wxCANCEL.
int showMessageBox(const wxString &text, const wxString &caption, long style,
                   wxWindow *parent = nullptr);

// The folder chooser; returns the chosen folder, or empty when the user cancelled.
wxString chooseFolder(const wxString &message, const wxString &start, wxWindow *parent = nullptr);

// The file chooser (title in text, style wxFD_*); the chosen file, or empty when cancelled.
wxString chooseFile(const wxString &title, const wxString &folder, const wxString &fileName,
                    const wxString &wildcard, long style, wxWindow *parent = nullptr);

// Runs a built dialog modally through the seam; run is the dialog's real modal loop.
int runModalDialog(wxDialog &dialog, const std::function<int()> &run);
