/*
 * Turns the whole text of a console control into one command and the reply to show for it.
 * onTextChanged cuts out the last line, handles "exit" and "clear" itself and passes other lines
 * to runConsoleCommand, which answers "help" on its own and leaves the rest to the command
 * framework. The last line entered sits in one process-wide string behind a mutex, shared by all
 * ConsoleLines objects.
 */
#include "commands/console_lines.h"

#include <mutex>
#include <ostream>
#include <sstream>

#include <boost/algorithm/string/trim.hpp>

#include "commands/command_framework.h"
#include "sync/core/isync_engine.h"

namespace SyncCommands {

namespace {

// Hold this for every access to the text below, which is handed out by reference. Both are
// function-local statics, so they are built on first use.
std::mutex &lastCommandMutex()
{
    static std::mutex m;
    return m;
}
std::string &lastCommandText()
{
    static std::string text;
    return text;
}

const char kUnknown[] = "Unknown command (type help for list of available commands)";

}  // namespace

bool runConsoleCommand(const std::string &line, const boost::shared_ptr<Sync::ISyncEngine> &engine,
                       std::ostream &os)
{
    const std::string trimmed = boost::algorithm::trim_copy(line);
    if (trimmed == "help") {
        printConsoleHelp(os);
        return true;
    }
    WindowsCommandContext context(engine);
    return CommandFramework::instance().execute(trimmed, context, os);
}

void printConsoleHelp(std::ostream &os)
{
    // The extra parentheses matter: without them this would declare a function instead of a
    // context with an empty engine.
    WindowsCommandContext context((boost::shared_ptr<Sync::ISyncEngine>()));
    CommandFramework::instance().execute("help", context, os);
    os << std::endl
       << "UI Commands" << std::endl
       << "-----------" << std::endl
       << "clear           - erase the console contents" << std::endl
       << "exit            - close the console window" << std::endl;
}

ConsoleLines::ConsoleLines(const EngineSource &engine) : m_engine(engine) {}

std::string ConsoleLines::banner(const std::string &appName)
{
    return appName + " Console.  Type help for list of available commands\n>";
}

std::string ConsoleLines::lastCommand()
{
    std::lock_guard<std::mutex> lock(lastCommandMutex());
    return lastCommandText();
}

ConsoleLines::Result ConsoleLines::onTextChanged(const std::string &text)
{
    Result result;
    // A bare prompt with its line feed, ">\n", is two characters long and so counts as no entry.
    if (text.size() <= 2 || text.back() != '\n')
        return result;
    // The search starts before the final line feed. For "a\n>ls\n" (6 characters) it finds index
    // 1, and the 3 characters from index 2 give ">ls".
    const std::string::size_type previous = text.rfind('\n', text.size() - 2);
    std::string line = previous == std::string::npos
                           ? text.substr(0, text.size() - 1)
                           : text.substr(previous + 1, text.size() - previous - 2);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (!line.empty() && line[0] == '>')
        line.erase(0, 1);
    result.action = APPEND;
    if (line.empty()) {
        result.text = ">";
        return result;
    }
    {
        // Stored before the window's own words are tested, so "exit" and "clear" can be recalled
        // too. The block frees the lock before the command runs.
        std::lock_guard<std::mutex> lock(lastCommandMutex());
        lastCommandText() = line;
    }
    if (line == "exit") {
        result.action = CLOSE;
        return result;
    }
    if (line == "clear") {
        result.action = REPLACE;
        result.text = ">";
        return result;
    }
    std::ostringstream out;
    boost::shared_ptr<Sync::ISyncEngine> engine = m_engine ? m_engine() : nullptr;
    if (runConsoleCommand(line, engine, out))
        result.text = out.str();
    else
        result.text = kUnknown;
    result.text += "\n>";
    return result;
}

}  // namespace SyncCommands
