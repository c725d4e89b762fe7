#pragma once
// The console window: a resizable dialog holding one multi-line monospace text control in which
// the user types a command after the ">" prompt and reads its output. One window per process; it
// runs on the GUI thread, and every command runs there synchronously.
#include <string>

#include <wx/dialog.h>

#include "commands/console_lines.h"

class wxKeyEvent;
class wxTextCtrl;
class wxCloseEvent;

class ConsoleWindow : public wxDialog
{
public:
    // The text control's id.
    enum { ID_CONSOLE_TEXT = 1013 };

    // The title is the client's own text for it (its resource library's, in the user's
    // language); the banner names the application.
    ConsoleWindow(wxWindow *parent, const std::string &title, const std::string &appName,
                  const SyncCommands::ConsoleLines::EngineSource &engine);
    ~ConsoleWindow() override;

    wxTextCtrl *textControl() const { return m_text; }
    // The open window, or null.
    static ConsoleWindow *current();

private:
    // Enter runs the line at the end of the text; Tab inserts the last command (never a tab).
    void onCharHook(wxKeyEvent &event);
    void onClose(wxCloseEvent &event);
    void apply(const SyncCommands::ConsoleLines::Result &result);

    wxTextCtrl *m_text;
    SyncCommands::ConsoleLines m_lines;
};

// Opens the console window with the given title, or brings the open one to the front; engine
// gives the client's current engine whenever a line is entered.
ConsoleWindow *showConsoleWindow(wxWindow *parent, const std::string &title,
                                 const std::string &appName,
                                 const SyncCommands::ConsoleLines::EngineSource &engine);
