#pragma once
// The console's commands: the base of every command, the context a command runs in, and the
// process-wide registry that splits a typed line, parses a command's options, runs it and prints
// the help listing. The console window and the localhost command server are its two front ends.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/variables_map.hpp>
#include <boost/shared_ptr.hpp>

namespace Sync {
class ISyncEngine;
class SyncEngine;
}  // namespace Sync

class CommandContext;

class CommandBase : boost::noncopyable
{
public:
    typedef boost::shared_ptr<CommandBase> ptr;

    // How the help listing treats a command; a command has exactly one of them. The category
    // never restricts execution.
    enum Category {
        ADVANCED = 1,      // listed only by "help --all"
        TEST = 2,          // listed only by "help --all"
        USER = 4,          // always listed
        BACKUP_ONLY = 8,   // listed in backup mode
        SYNC_ONLY = 16,    // listed in sync mode
    };

    CommandBase(int category, const std::string &name, const std::string &description,
                const std::string &details);
    virtual ~CommandBase();

    // Asked anew for every run.
    virtual boost::program_options::options_description options() const;
    virtual boost::program_options::positional_options_description positional() const;
    // Writes every line of output to os; a std::runtime_error is reported by the framework as
    // the command being unavailable.
    virtual void execute(const boost::program_options::variables_map &vm, CommandContext &context,
                         std::ostream &os) const = 0;
    // What the "Executing : " log line shows of a run: the command line as typed. A command whose
    // arguments may hold a secret writes them masked.
    virtual void describe(const std::string &commandLine,
                          const boost::program_options::variables_map &vm, std::ostream &os);

    int category() const { return m_category; }
    const std::string &name() const { return m_name; }
    const std::string &description() const { return m_description; }
    const std::string &details() const { return m_details; }
    // The description, and after a blank the details when there are any.
    std::string summary() const;

protected:
    // The options description every command starts from (line length 80, descriptions from
    // column 40).
    static boost::program_options::options_description emptyOptions(
        const std::string &caption = std::string());

private:
    int m_category;
    std::string m_name;
    std::string m_description;
    std::string m_details;
};

// One request's context: the engine the command works on, and who asked (working directory, user
// number, console size). The engine is held by shared pointer: a command never outlives the engine
// it runs on, whatever the client does with its own reference meanwhile.
class CommandContext
{
public:
    explicit CommandContext(const boost::shared_ptr<Sync::ISyncEngine> &engine);
    virtual ~CommandContext();

    // The engine, or std::runtime_error "Command is not available because the engine is not
    // running" when the context has none.
    Sync::SyncEngine &syncEngine() const;
    // The engine or an empty pointer; for commands that also work without one.
    boost::shared_ptr<Sync::SyncEngine> engine() const { return m_engine; }

    std::string cwd() const { return m_cwd; }
    // The remote working directory of this context's user number (shared by every context of
    // the same number, for the life of the process), or the default one when none was set.
    std::string workingDirectory() const;
    // Ignores an empty path.
    void setWorkingDirectory(const std::string &path);
    // The engine's sync folder in sync mode; else the local file system's root.
    std::string defaultWorkingDirectory() const;

    // Set by the command server from the request, right after construction.
    void setCwd(const std::string &cwd) { m_cwd = cwd; }
    std::uint32_t uid() const { return m_uid; }
    void setUid(std::uint32_t uid) { m_uid = uid; }
    // 0 when not given.
    std::uint64_t consoleWidth() const { return m_consoleWidth; }
    void setConsoleWidth(std::uint64_t width) { m_consoleWidth = width; }
    std::uint64_t consoleHeight() const { return m_consoleHeight; }
    void setConsoleHeight(std::uint64_t height) { m_consoleHeight = height; }

private:
    boost::shared_ptr<Sync::SyncEngine> m_engine;
    std::string m_cwd;
    std::uint32_t m_uid = 0;
    std::uint64_t m_consoleWidth = 0;
    std::uint64_t m_consoleHeight = 0;
};

// The context the console window and the client's command-server factory create.
class WindowsCommandContext : public CommandContext
{
public:
    explicit WindowsCommandContext(const boost::shared_ptr<Sync::ISyncEngine> &engine)
        : CommandContext(engine)
    {}
};

class CommandFramework : boost::noncopyable
{
public:
    // The registry, created on the first call; every call makes sure the command table is in.
    static CommandFramework &instance();

    // Inserts the command under its name. When the name is taken, a mode-specific command
    // (category above USER) replaces a general one (USER or below); otherwise the registered one
    // stays and the new one is dropped.
    void registerCommand(const CommandBase::ptr &command);
    // Null when no command has that name.
    CommandBase::ptr find(const std::string &name) const;
    const std::map<std::string, CommandBase::ptr> &commands() const { return m_commands; }

    // A line typed in the console window: split (single quotes only, no escapes), then
    // executeArgs. False when it names no command (or holds none).
    bool execute(const std::string &line, CommandContext &context, std::ostream &os);
    // Words, the command name first. False exactly when no command ran because there are no
    // words or the first names no command (and is not "help"); every error is reported on os and
    // gives true.
    bool executeArgs(const std::vector<std::string> &words, CommandContext &context,
                     std::ostream &os);

    // The listing ("" or "--all"), "--dump", "--dumpall", or one command's help.
    void printHelp(const std::string &topic, std::uint64_t width, std::ostream &os) const;
    void printCommandHelp(CommandBase &command, std::ostream &os, std::uint64_t width,
                          bool marked) const;

private:
    CommandFramework() {}
    std::map<std::string, CommandBase::ptr> m_commands;
};

// The words joined by single blanks.
std::string joinCommandLine(const std::vector<std::string> &words);
// The text word-wrapped to width (at single blanks; longer words cut).
std::vector<std::string> wrapText(const std::string &text, std::uint64_t width);
// The console window's splitting: blanks and tabs separate, ' quotes, no escape character.
std::vector<std::string> splitConsoleLine(const std::string &line);
// The two lines that answer a command line with a bad escape sequence.
void writeEscapeError(std::ostream &os);
