#pragma once
// The extension's own small log: lines go to one file, and only when the user asked for it
// (shell.log in the app key). Without a file every line is dropped before it is formatted.
#include <sstream>
#include <string>

namespace kivoshell {

enum LogLevel { LOG_NONE, LOG_FATAL, LOG_ERROR, LOG_WARN, LOG_INFO, LOG_VERBOSE, LOG_DEBUG, LOG_TRACE };

// Opens (appending) the log file; an empty path closes it. False when the file cannot be opened.
bool setLogFile(const std::string &path);
// Lines above this level are dropped (INFO by default).
void setLogLevel(LogLevel level);
bool logEnabled(LogLevel level);
void writeLog(LogLevel level, const char *logger, const std::string &text);

// One line, written when the builder goes out of scope.
class LogLine
{
public:
    LogLine(LogLevel level, const char *logger) : m_level(level), m_logger(logger) {}
    ~LogLine() { writeLog(m_level, m_logger, m_text.str()); }
    template <class T>
    LogLine &operator<<(const T &value)
    {
        m_text << value;
        return *this;
    }

private:
    LogLevel m_level;
    const char *m_logger;
    std::ostringstream m_text;
};

}  // namespace kivoshell

// A loop of at most one pass rather than an if, so that the macro is safe as the body of an if.
#define KIVOSHELL_LOG(level, logger)                                                               \
    for (bool kivoshellLogOn = ::kivoshell::logEnabled(level); kivoshellLogOn;                     \
         kivoshellLogOn = false)                                                                   \
    ::kivoshell::LogLine(level, logger)
