#pragma once
// The framework's log destinations: standard output, the debugger (standard error here) and a
// plain appended file. One line per message, laid out as
//   <UTC time> <microseconds since start> <level> <thread id> <fiber> <logger> <file>:<line> <text>
// Each kind is switched on and off by its setting ("log.stdout", "log.debug", "log.file"); a
// switched-on sink is attached to the root logger.
#include <atomic>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ostrel/log.h"

namespace Ostrel {

class FileStream;

namespace detail {
// The line for one message, line feed included.
std::string formatLogLine(const std::string &logger, boost::posix_time::ptime now,
                          unsigned long long elapsed, unsigned long thread, void *fiber,
                          LogLevel level, const std::string &str, const char *file, int line);
}  // namespace detail

class StdoutLogSink : public LogSink
{
public:
    void log(const std::string &logger, boost::posix_time::ptime now, unsigned long long elapsed,
             unsigned long thread, void *fiber, LogLevel level, const std::string &str,
             const char *file, int line) override;
};

class DebugLogSink : public LogSink
{
public:
    void log(const std::string &logger, boost::posix_time::ptime now, unsigned long long elapsed,
             unsigned long thread, void *fiber, LogLevel level, const std::string &str,
             const char *file, int line) override;
};

class FileLogSink : public LogSink
{
public:
    typedef boost::shared_ptr<FileLogSink> ptr;

    // Opens the file for appending (created when missing); raises when it cannot.
    explicit FileLogSink(const std::string &file);
    ~FileLogSink() override;

    // A line that cannot be written is dropped; the first such failure is reported once on
    // standard error, so that a full disk never breaks the statement that logged.
    void log(const std::string &logger, boost::posix_time::ptime now, unsigned long long elapsed,
             unsigned long thread, void *fiber, LogLevel level, const std::string &str,
             const char *file, int line) override;

    const std::string &file() const { return m_file; }

private:
    std::string m_file;
    boost::shared_ptr<FileStream> m_stream;
    std::atomic<bool> m_failureReported;
};

}  // namespace Ostrel
