#pragma once
// What the console window does with the text of its control, without the window itself: the
// banner and the ">" prompt, the line entered at the end of the text, the window's own words
// ("help" with the window's part, "clear", "exit"), the last command recalled by Tab, and running
// a line through the command framework over the client's current engine.
#include <iosfwd>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace Sync {
class ISyncEngine;
}

namespace SyncCommands {

// Runs one console line with a fresh context (uid 0, no working directory, width 0) over the
// engine, which may be empty. The line is trimmed; "help" gives the console's help. False when
// the line names no command.
bool runConsoleCommand(const std::string &line, const boost::shared_ptr<Sync::ISyncEngine> &engine,
                       std::ostream &os);
// The framework's listing (for the configured mode, 80 columns) and the window's own words.
void printConsoleHelp(std::ostream &os);

class ConsoleLines
{
public:
    // The client's engine at the moment a line is entered; may give an empty pointer.
    typedef boost::function<boost::shared_ptr<Sync::ISyncEngine>()> EngineSource;

    // What the window does after a change of its text.
    enum Action {
        NOTHING,  // no line was entered
        APPEND,   // append text at the end and scroll to it
        REPLACE,  // the whole content becomes text ("clear")
        CLOSE,    // close the window ("exit")
    };
    struct Result
    {
        Action action = NOTHING;
        std::string text;
    };

    explicit ConsoleLines(const EngineSource &engine);

    // The text the control starts with: the banner line and the first prompt.
    static std::string banner(const std::string &appName);
    // The whole text of the control after a change: when it ends with a line feed (Enter pressed
    // at the end), the line after the last prompt is run.
    Result onTextChanged(const std::string &text);
    // The most recent line entered (process-wide), which Tab inserts; empty when none.
    static std::string lastCommand();

private:
    EngineSource m_engine;
};

}  // namespace SyncCommands
