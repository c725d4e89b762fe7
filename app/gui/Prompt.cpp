/*
 * Wraps each kind of modal question in a PromptRequest whose run closure shows the real wxWidgets
 * dialog. If an answerer is installed it receives the request and may call run itself or answer
 * alone; otherwise run is called directly. Message boxes and dialogs answer through the returned
 * int, while the two choosers answer through request.path.
 */
#include "app/gui/Prompt.h"

#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>

namespace {
// The stored function starts out empty, which tests as false and means that the real dialogs are
// shown.
PromptAnswerer &answerer()
{
    static PromptAnswerer current;
    return current;
}
}  // namespace

PromptAnswerer setPromptAnswerer(PromptAnswerer next)
{
    PromptAnswerer previous = answerer();
    answerer() = std::move(next);
    return previous;
}

int showMessageBox(const wxString &text, const wxString &caption, long style, wxWindow *parent)
{
    PromptRequest request;
    request.kind = PromptRequest::MessageBox;
    request.parent = parent;
    request.text = text;
    request.caption = caption;
    request.style = style;
    // The closure captures the arguments by reference, so it may be called only while this
    // function is still running; an answerer must not keep the request for later.
    request.run = [&] { return wxMessageBox(text, caption, style, parent); };
    if (answerer())
        return answerer()(request);
    return request.run();
}

// The dialog stays the caller's: it is only pointed to here and must outlive the call. Its title
// becomes the caption by which an answerer can tell dialogs apart.
int runModalDialog(wxDialog &dialog, const std::function<int()> &run)
{
    PromptRequest request;
    request.kind = PromptRequest::Dialog;
    request.parent = dialog.GetParent();
    request.caption = dialog.GetTitle();
    request.dialog = &dialog;
    request.run = run;
    if (answerer())
        return answerer()(request);
    return run();
}

wxString chooseFolder(const wxString &message, const wxString &start, wxWindow *parent)
{
    PromptRequest request;
    request.kind = PromptRequest::ChooseFolder;
    request.parent = parent;
    request.text = message;
    request.path = start;
    request.run = [&] {
        // Until this runs, path holds the start folder. An answerer that leaves path alone
        // therefore chooses the start folder; to cancel, it has to empty path, as its return value
        // is ignored.
        request.path = wxDirSelector(message, start, wxDD_DEFAULT_STYLE, wxDefaultPosition, parent);
        return request.path.empty() ? wxCANCEL : wxOK;
    };
    if (answerer())
        answerer()(request);
    else
        request.run();
    return request.path;
}

wxString chooseFile(const wxString &title, const wxString &folder, const wxString &fileName,
                    const wxString &wildcard, long style, wxWindow *parent)
{
    PromptRequest request;
    request.kind = PromptRequest::ChooseFile;
    request.parent = parent;
    request.text = title;
    request.path = folder;
    request.fileName = fileName;
    request.wildcard = wildcard;
    request.style = style;
    request.run = [&] {
        wxFileDialog dialog(parent, title, folder, fileName, wildcard, style, wxDefaultPosition,
                            wxDefaultSize, "filedlg");
        // A cancelled dialog clears path, which would otherwise return the start folder as the
        // chosen file.
        request.path = dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
        return request.path.empty() ? wxCANCEL : wxOK;
    };
    request.path = folder;
    if (answerer())
        answerer()(request);
    else
        request.run();
    return request.path;
}
