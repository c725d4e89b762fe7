/*
 * Shows the console as a wxWidgets dialog around one text control and lets ConsoleLines decide
 * what the text means. Enter hands over the control's full text and apply carries out the action
 * that comes back; Tab pastes the last command. g_window points to the open window: the
 * constructor sets it, closing or destruction clears it, and showConsoleWindow reuses it. Nothing
 * locks it, so all of this belongs on the GUI thread.
 */
#include "commands/gui/ConsoleWindow.h"

#include <wx/font.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

namespace {

ConsoleWindow *g_window = nullptr;

}  // namespace

ConsoleWindow::ConsoleWindow(wxWindow *parent, const std::string &title,
                             const std::string &appName,
                             const SyncCommands::ConsoleLines::EngineSource &engine)
    : wxDialog(parent, wxID_ANY, wxString::FromUTF8(title), wxDefaultPosition,
               wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxRESIZE_BORDER | wxMINIMIZE_BOX | wxMAXIMIZE_BOX |
                   wxCLOSE_BOX),
      m_lines(engine)
{
    m_text = new wxTextCtrl(this, ID_CONSOLE_TEXT, wxEmptyString, wxDefaultPosition,
                            wxDefaultSize, wxTE_MULTILINE | wxTE_RICH2 | wxHSCROLL);
    m_text->SetFont(wxFont(10, wxFONTFAMILY_TELETYPE, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
    // A multi-line GTK text control has no length limit to raise; "clear" empties it.
    wxBoxSizer *sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_text, 1, wxEXPAND | wxALL, 4);
    SetSizer(sizer);
    SetSize(ConvertDialogToPixels(wxSize(431, 298)));

    m_text->SetValue(wxString::FromUTF8(SyncCommands::ConsoleLines::banner(appName)));
    m_text->SetFocus();
    m_text->SetInsertionPointEnd();

    // The char hook sees keys before the focused control does, so the dialog can take Enter and
    // Tab for itself.
    Bind(wxEVT_CHAR_HOOK, &ConsoleWindow::onCharHook, this);
    Bind(wxEVT_CLOSE_WINDOW, &ConsoleWindow::onClose, this);
    g_window = this;
}

ConsoleWindow::~ConsoleWindow()
{
    // A closed window may be deleted after a new one has opened; the test keeps the old one from
    // clearing the new one's pointer.
    if (g_window == this)
        g_window = nullptr;
}

ConsoleWindow *ConsoleWindow::current() { return g_window; }

void ConsoleWindow::onCharHook(wxKeyEvent &event)
{
    const int key = event.GetKeyCode();
    if (key == WXK_RETURN || key == WXK_NUMPAD_ENTER) {
        // The line is always entered at the end of the text, wherever the caret was.
        m_text->SetInsertionPointEnd();
        // The key event is not skipped, so the control adds no line break itself; onTextChanged
        // needs this one to recognise an entered line.
        m_text->AppendText("\n");
        apply(m_lines.onTextChanged(m_text->GetValue().utf8_string()));
        return;
    }
    if (key == WXK_TAB) {
        const std::string last = SyncCommands::ConsoleLines::lastCommand();
        if (!last.empty()) {
            long from, to;
            m_text->GetSelection(&from, &to);
            // Collapses the selection to its start, so that the recalled command is inserted there
            // and replaces nothing.
            m_text->SetSelection(from, from);
            m_text->WriteText(wxString::FromUTF8(last));
        }
        // Tab is swallowed even when there is nothing to recall.
        return;
    }
    event.Skip();
}

void ConsoleWindow::apply(const SyncCommands::ConsoleLines::Result &result)
{
    switch (result.action) {
    case SyncCommands::ConsoleLines::NOTHING:
        return;
    case SyncCommands::ConsoleLines::CLOSE:
        // Raises the close event, which leads to onClose.
        Close();
        return;
    case SyncCommands::ConsoleLines::REPLACE:
        m_text->SetValue(wxString::FromUTF8(result.text));
        break;
    case SyncCommands::ConsoleLines::APPEND:
        m_text->SetInsertionPointEnd();
        m_text->WriteText(wxString::FromUTF8(result.text));
        break;
    }
    m_text->SetInsertionPointEnd();
    m_text->ShowPosition(m_text->GetLastPosition());
}

void ConsoleWindow::onClose(wxCloseEvent &)
{
    // Destroy may put off the deletion, so the pointer is cleared now; otherwise showConsoleWindow
    // could raise a window about to vanish.
    if (g_window == this)
        g_window = nullptr;
    Destroy();
}

ConsoleWindow *showConsoleWindow(wxWindow *parent, const std::string &title,
                                 const std::string &appName,
                                 const SyncCommands::ConsoleLines::EngineSource &engine)
{
    // The constructor stores the new window in g_window, so the pointer is set below. With a
    // window already open, the arguments are ignored.
    if (!g_window)
        new ConsoleWindow(parent, title, appName, engine);
    g_window->Show();
    g_window->Raise();
    return g_window;
}
