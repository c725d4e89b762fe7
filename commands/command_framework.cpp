/*
 * Turns a typed line into the run of a registered command and writes the reply to a stream.
 * execute splits the line into words for executeArgs, which answers help itself or looks up the
 * first word, parses the rest against that command's options and runs it with a CommandContext.
 * Lookup and help both read the map of commands by name that registerCommand fills. The context
 * gives commands the engine and a working directory per user number, kept in a process-wide map
 * under one mutex. Errors in parsing or running become text on the stream, with unexpected ones
 * detailed in the log.
 */
#include "commands/command_framework.h"

#include <iomanip>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/token_functions.hpp>

#include "commands/command_table.h"
#include "ostrel/log.h"
#include "sync/core/client_settings.h"
#include "sync/local/local_fs_config.h"
#include "sync/core/sync_engine.h"
#include "sync/local/pathmapper.h"

namespace po = boost::program_options;

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:commands");

// The remote working directories by user number, for the life of the process.
std::recursive_mutex &workingDirectoryMutex()
{
    // Recursive because workingDirectory holds it while calling defaultWorkingDirectory, which
    // locks it again; a plain mutex could deadlock there.
    static std::recursive_mutex m;
    return m;
}
std::map<std::uint32_t, std::string> &workingDirectories()
{
    // The reference outlives the call, so callers must hold the mutex for as long as they use it.
    static std::map<std::uint32_t, std::string> m;
    return m;
}

const char kNoEngine[] = "Command is not available because the engine is not running";

// USER commands are listed in both modes, those of one mode only there. Other categories stay out
// of the plain list but can still be run.
bool listedInMode(int category, bool syncMode)
{
    return category == CommandBase::USER ||
           (syncMode ? category == CommandBase::SYNC_ONLY : category == CommandBase::BACKUP_ONLY);
}

// The layout width: the sync-mode client lays everything out for 80 columns, and so does a
// requester that gave no width.
std::uint64_t layoutWidth(std::uint64_t width)
{
    return (Sync::configuredSyncMode() || width == 0) ? 80 : width;
}

void writeFailure(std::ostream &os)
{
    // Deliberately general: the callers put the exception's details in the log, not on the stream.
    os << "Failed to parse or execute the command" << std::endl;
}

}  // namespace

void writeEscapeError(std::ostream &os)
{
    os << "Failed to parse the command" << std::endl
       << "Make sure that special characters like '\\' are correctly escaped" << std::endl;
}

// --- CommandBase --------------------------------------------------------------------------------

CommandBase::CommandBase(int category, const std::string &name, const std::string &description,
                         const std::string &details)
    : m_category(category), m_name(name), m_description(description), m_details(details)
{}

CommandBase::~CommandBase() {}

po::options_description CommandBase::emptyOptions(const std::string &caption)
{
    // 80 is the line length, and 40 the least width kept for the descriptions however long the
    // option names are.
    return caption.empty() ? po::options_description(80, 40)
                           : po::options_description(caption, 80, 40);
}

po::options_description CommandBase::options() const { return emptyOptions(); }

// With no positions declared, the parser refuses any bare word after the command name.
po::positional_options_description CommandBase::positional() const
{
    return po::positional_options_description();
}

void CommandBase::describe(const std::string &commandLine, const po::variables_map &,
                           std::ostream &os)
{
    os << commandLine;
}

std::string CommandBase::summary() const
{
    return m_details.empty() ? m_description : m_description + " " + m_details;
}

// --- CommandContext -----------------------------------------------------------------------------

CommandContext::CommandContext(const boost::shared_ptr<Sync::ISyncEngine> &engine)
    : m_engine(boost::dynamic_pointer_cast<Sync::SyncEngine>(engine))
{}

CommandContext::~CommandContext() {}

Sync::SyncEngine &CommandContext::syncEngine() const
{
    // The pointer comes from a dynamic cast, so it is null both without an engine and with one of
    // another type. executeArgs turns the exception into an "unavailable" reply.
    if (!m_engine)
        throw std::runtime_error(kNoEngine);
    return *m_engine;
}

std::string CommandContext::workingDirectory() const
{
    std::lock_guard<std::recursive_mutex> lock(workingDirectoryMutex());
    auto it = workingDirectories().find(m_uid);
    if (it != workingDirectories().end())
        return it->second;
    // The default is not stored, so it is worked out anew on each call until the user sets a
    // directory.
    return defaultWorkingDirectory();
}

void CommandContext::setWorkingDirectory(const std::string &path)
{
    // An empty path leaves the earlier directory in place.
    if (path.empty())
        return;
    std::lock_guard<std::recursive_mutex> lock(workingDirectoryMutex());
    workingDirectories()[m_uid] = path;
}

std::string CommandContext::defaultWorkingDirectory() const
{
    std::lock_guard<std::recursive_mutex> lock(workingDirectoryMutex());
    // Tests the pointer directly instead of calling syncEngine, so a missing engine gives "/" and
    // no exception.
    if (m_engine && m_engine->isSyncMode())
        return m_engine->localFSConfig().pathMapper().localRootPath();
    return "/";
}

// --- CommandFramework ---------------------------------------------------------------------------

CommandFramework &CommandFramework::instance()
{
    // Never deleted, so it stays usable while other statics are being destroyed at exit.
    static CommandFramework *framework = new CommandFramework;
    static std::once_flag tableRegistered;
    // The table gets the framework as an argument; calling instance() from within the registration
    // would enter the same once_flag again and could deadlock. If registration throws, the next
    // call tries again.
    std::call_once(tableRegistered, [] { registerCommandTable(*framework); });
    return *framework;
}

void CommandFramework::registerCommand(const CommandBase::ptr &command)
{
    auto it = m_commands.find(command->name());
    if (it == m_commands.end()) {
        m_commands[command->name()] = command;
        return;
    }
    // A category above USER replaces one at or below it, and is not replaced by one later, so it
    // wins in either order of registration. Otherwise the first command of a name stays.
    if (it->second->category() <= CommandBase::USER && command->category() > CommandBase::USER)
        it->second = command;
}

CommandBase::ptr CommandFramework::find(const std::string &name) const
{
    auto it = m_commands.find(name);
    return it == m_commands.end() ? CommandBase::ptr() : it->second;
}

bool CommandFramework::execute(const std::string &line, CommandContext &context,
                               std::ostream &os)
{
    std::vector<std::string> words;
    try {
        words = splitConsoleLine(line);
    } catch (...) {
        writeFailure(os);
        OSTREL_LOG_ERROR(g_log) << "Exception parsing and executing command "
                                << boost::current_exception_diagnostic_information();
        return false;
    }
    return executeArgs(words, context, os);
}

bool CommandFramework::executeArgs(const std::vector<std::string> &words, CommandContext &context,
                                   std::ostream &os)
{
    // No words and an unknown command both return false with nothing written, which leaves the
    // reply to the caller. A failed split in execute also returns false, but has written its
    // message.
    if (words.empty())
        return false;
    try {
        if (words[0] == "help") {
            printHelp(words.size() == 2 ? words[1] : std::string(), context.consoleWidth(), os);
            return true;
        }
        CommandBase::ptr command = find(words[0]);
        if (!command)
            return false;
        for (size_t i = 1; i < words.size(); ++i) {
            // Looked for before parsing, so "transfercount --help" works although the required
            // count is missing.
            if (words[i] == "--help") {
                printHelp(command->name(), context.consoleWidth(), os);
                return true;
            }
        }

        // Kept in locals because the parser refers to them while it runs, and the error replies
        // print the options.
        po::options_description options = command->options();
        po::positional_options_description positional = command->positional();
        po::variables_map vm;
        try {
            std::vector<std::string> args(words.begin() + 1, words.end());
            po::store(po::command_line_parser(args).options(options).positional(positional).run(),
                      vm);
            // Required options are checked here, not in store, so this must stay inside the try
            // that prints the usage.
            po::notify(vm);
        } catch (const po::error &e) {
            os << e.what() << std::endl << options;
            return true;
        }

        try {
            std::ostringstream described;
            command->describe(joinCommandLine(words), vm, described);
            OSTREL_LOG_VERBOSE(g_log) << "Executing : " << described.str();
            command->execute(vm, context, os);
        } catch (const po::error &e) {
            // An argument the command itself finds missing or wrong reads like the parser's.
            os << e.what() << std::endl << options;
        } catch (const boost::escaped_list_error &) {
            // escaped_list_error derives from std::runtime_error, so it has to be caught first or
            // it would read as "unavailable".
            writeEscapeError(os);
        } catch (const std::runtime_error &e) {
            os << command->name() << " unavailable (" << e.what() << ")" << std::endl;
        }
    } catch (const boost::escaped_list_error &) {
        writeEscapeError(os);
    } catch (...) {
        // Whatever the inner handlers do not take ends here, such as a std::logic_error that is
        // not a po::error.
        writeFailure(os);
        OSTREL_LOG_ERROR(g_log) << "Exception parsing and executing command "
                                << boost::current_exception_diagnostic_information();
    }
    return true;
}

void CommandFramework::printHelp(const std::string &topic, std::uint64_t width,
                                 std::ostream &os) const
{
    const std::uint64_t w = layoutWidth(width);
    const bool syncMode = Sync::configuredSyncMode();
    if (topic.empty() || topic == "--all") {
        os << "Supported Commands" << std::endl
           << "Type help <commandname> to learn more about each command" << std::endl
           << "---------------" << std::endl;
        std::vector<CommandBase::ptr> selected;
        std::uint64_t longest = 0;
        for (const auto &c : m_commands) {
            if (topic == "--all" || listedInMode(c.second->category(), syncMode)) {
                selected.push_back(c.second);
                longest = std::max<std::uint64_t>(longest, c.first.size());
            }
        }
        const int m = static_cast<int>(longest);
        // The test leaves at least 11 columns for the text and keeps the unsigned subtraction from
        // wrapping. With w at 80 and a longest name of 13, d is 65.
        if (w > longest + 12) {
            const std::uint64_t d = w - longest - 2;
            for (const CommandBase::ptr &c : selected) {
                std::vector<std::string> lines = wrapText(c->description(), d);
                for (size_t i = 0; i < lines.size(); ++i) {
                    os << std::left << std::setw(m) << (i == 0 ? c->name() : std::string(" "))
                       << "  " << std::left << std::setw(static_cast<int>(d)) << lines[i]
                       << std::endl;
                }
            }
        } else {
            for (const CommandBase::ptr &c : selected)
                os << "* " << std::left << std::setw(m + 1) << c->name() << c->description()
                   << std::endl;
        }
        return;
    }
    if (topic == "--dump" || topic == "--dumpall") {
        for (const auto &c : m_commands) {
            if (topic == "--dumpall" || listedInMode(c.second->category(), syncMode)) {
                // Gets the raw width, since printCommandHelp applies layoutWidth itself.
                printCommandHelp(*c.second, os, width, true);
                os << std::endl << std::endl;
            }
        }
        return;
    }
    CommandBase::ptr command = find(topic);
    if (!command) {
        os << "Unknown command" << std::endl;
        return;
    }
    printCommandHelp(*command, os, width, false);
}

void CommandFramework::printCommandHelp(CommandBase &command, std::ostream &os,
                                        std::uint64_t width, bool marked) const
{
    const std::uint64_t w = layoutWidth(width);
    const std::uint64_t p = command.name().size() + (marked ? 2 : 0);
    const std::string prefixed = (marked ? "* " : "") + command.name();
    // p counts the "* " mark too: a marked "queue" gives p = 7 and, at 80 columns, d = 70.
    // Narrower layouts get the summary unwrapped.
    if (w > p + 13) {
        const std::uint64_t d = w - p - 3;
        std::vector<std::string> lines = wrapText(command.summary(), d);
        for (size_t i = 0; i < lines.size(); ++i)
            os << std::left << std::setw(static_cast<int>(p))
               << (i == 0 ? prefixed : std::string(" ")) << "  " << std::left
               << std::setw(static_cast<int>(d)) << lines[i] << std::endl;
    } else {
        os << std::left << std::setw(static_cast<int>(p + 1)) << prefixed << command.summary()
           << std::endl;
    }
    os << std::endl;
    po::options_description options = command.options();
    if (!options.options().empty())
        os << options;
}

// --- Text helpers -------------------------------------------------------------------------------

std::string joinCommandLine(const std::vector<std::string> &words)
{
    // Quotes removed by the split are not put back, so the result suits the log but not another
    // parse.
    std::string line;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i)
            line += ' ';
        line += words[i];
    }
    return line;
}

std::vector<std::string> wrapText(const std::string &text, std::uint64_t width)
{
    std::vector<std::string> lines;
    if (text.empty() || width == 0)
        return lines;
    std::vector<std::string> words;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type blank = text.find(' ', start);
        // Two blanks in a row give an empty word, which keeps the double blank when both
        // neighbours fit on one line.
        words.push_back(text.substr(start, blank == std::string::npos ? std::string::npos
                                                                      : blank - start));
        if (blank == std::string::npos)
            break;
        start = blank + 1;
    }
    std::string current;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string &word = words[i];
        if (word.size() > width) {
            if (!current.empty())
                lines.push_back(current);
            size_t at = 0;
            // Cuts an overlong word into full pieces: at width 5, 12 letters give two lines of 5,
            // and the last 2 begin the next line. An exact multiple leaves current empty.
            for (; word.size() - at >= width; at += width)
                lines.push_back(word.substr(at, width));
            current = word.substr(at);
        } else if (!current.empty()) {
            if (current.size() + 1 + word.size() > width) {
                lines.push_back(current);
                current.clear();
                // Cannot go below zero, because a non-empty current means an earlier word was
                // taken. With current now empty, the word is placed on the second try.
                --i;  // the same word again, on the new line
            } else {
                current += ' ';
                current += word;
            }
        } else {
            current = word;
        }
    }
    if (!current.empty())
        lines.push_back(current);
    return lines;
}

std::vector<std::string> splitConsoleLine(const std::string &line)
{
    // Blanks and tabs separate words and single quotes hold them together: "cd 'My Files'" gives
    // cd and My Files. Empty pieces are dropped, so a line of blanks yields no words.
    return po::split_unix(line, " \t", "'", "");
}
