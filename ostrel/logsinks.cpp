/*
 * Formats log messages as single lines and writes them to standard output, standard error or a
 * file, as the log settings ask. The sinks share formatLogLine and differ in where the text goes
 * and in how failure is handled. Static initialisation looks up three settings and connects a
 * handler to each; a handler then attaches its sink to the root logger or detaches it. The sinks
 * now active are kept in one Switches object, whose mutex the handlers hold while they compare and
 * change it.
 */
#include "ostrel/logsinks.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>

#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/config.h"
#include "ostrel/streams/file.h"

namespace Ostrel {

namespace detail {

// Fields are separated by single spaces, with the level written by name. A null file leaves its
// place empty, so a message logged with the default arguments shows :-1 there. Line breaks inside
// the message are kept, so one message can span several lines.
std::string formatLogLine(const std::string &logger, boost::posix_time::ptime now,
                          unsigned long long elapsed, unsigned long thread, void *fiber,
                          LogLevel level, const std::string &str, const char *file, int line)
{
    std::ostringstream os;
    os << boost::posix_time::to_simple_string(now) << " " << elapsed << " " << level << " "
       << thread << " " << fiber << " " << logger << " " << (file ? file : "") << ":" << line << " "
       << str << "\n";
    return os.str();
}

}  // namespace detail

void StdoutLogSink::log(const std::string &logger, boost::posix_time::ptime now,
                        unsigned long long elapsed, unsigned long thread, void *fiber,
                        LogLevel level, const std::string &str, const char *file, int line)
{
    std::string text =
        detail::formatLogLine(logger, now, elapsed, thread, fiber, level, str, file, line);
    std::cout << text << std::flush;
}

void DebugLogSink::log(const std::string &logger, boost::posix_time::ptime now,
                       unsigned long long elapsed, unsigned long thread, void *fiber,
                       LogLevel level, const std::string &str, const char *file, int line)
{
    // There is no debugger output window here: the line goes to standard error in one call.
    std::string text =
        detail::formatLogLine(logger, now, elapsed, thread, fiber, level, str, file, line);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

FileLogSink::FileLogSink(const std::string &file)
    : m_file(file),
      m_stream(new FileStream(file, FileStream::APPEND, FileStream::OPEN_ALWAYS, nullptr, nullptr)),
      m_failureReported(false)
{}

FileLogSink::~FileLogSink()
{
    m_stream.reset();
}

void FileLogSink::log(const std::string &logger, boost::posix_time::ptime now,
                      unsigned long long elapsed, unsigned long thread, void *fiber, LogLevel level,
                      const std::string &str, const char *file, int line)
{
    std::string text =
        detail::formatLogLine(logger, now, elapsed, thread, fiber, level, str, file, line);
    // Nothing thrown by the stream leaves this sink, so a failing file neither breaks the code
    // that logged nor keeps the remaining sinks from getting the message.
    try {
        size_t done = 0;
        // A write may take only part of the text, so the loop goes on from the first byte not yet
        // written.
        while (done < text.size())
            done += m_stream->write(text.data() + done, text.size() - done);
        m_stream->flush(true);
    } catch (...) {
        // exchange returns the old value, so just one caller sees false and reports, even when
        // several threads fail together. The flag is not reset: later failures of this sink stay
        // silent, while a new sink starts afresh. The report goes straight to stderr, since a
        // message logged from inside a sink would be dropped.
        if (!m_failureReported.exchange(true)) {
            std::string message = "kivosync: log lines to \"" + m_file + "\" are lost: " +
                                  boost::current_exception_diagnostic_information() + "\n";
            std::fwrite(message.data(), 1, message.size(), stderr);
            std::fflush(stderr);
        }
    }
}

namespace {

// At most one sink of each kind, attached to the root while its setting asks for it.
struct Switches
{
    std::mutex mutex;
    LogSink::ptr stdoutSink;
    LogSink::ptr debugSink;
    FileLogSink::ptr fileSink;
};

Switches &switches()
{
    // Never deleted, so the sinks it holds are not destroyed with the statics at exit.
    static Switches *s = new Switches;
    return *s;
}

// Acts only when the setting and the current state differ, so a repeated notification neither
// attaches a second sink nor removes one twice. The caller holds the switches mutex.
void toggle(LogSink::ptr &sink, bool on, LogSink *(*make)())
{
    if (on && !sink) {
        sink.reset(make());
        Log::root()->addSink(sink);
    } else if (!on && sink) {
        // Detached before the reset, because removeSink finds the sink by this pointer.
        Log::root()->removeSink(sink);
        sink.reset();
    }
}

LogSink *makeStdout()
{
    return new StdoutLogSink;
}
LogSink *makeDebug()
{
    return new DebugLogSink;
}

ConfigVar<bool>::ptr g_logStdout = Config::lookup<bool>("log.stdout", false, "Log to stdout");
ConfigVar<bool>::ptr g_logDebug = Config::lookup<bool>("log.debug", false, "Log to Debug Window");
ConfigVar<std::string>::ptr g_logFile =
    Config::lookup<std::string>("log.file", std::string(), "Log to file");

void onStdoutChange()
{
    std::lock_guard<std::mutex> lock(switches().mutex);
    toggle(switches().stdoutSink, g_logStdout->value(), &makeStdout);
}

void onDebugChange()
{
    std::lock_guard<std::mutex> lock(switches().mutex);
    toggle(switches().debugSink, g_logDebug->value(), &makeDebug);
}

void onFileChange()
{
    std::lock_guard<std::mutex> lock(switches().mutex);
    FileLogSink::ptr &sink = switches().fileSink;
    std::string name = g_logFile->value();
    if (sink) {
        // The same name keeps the open stream; going on would close and reopen the file.
        if (sink->file() == name)
            return;
        // The old sink goes before the new file is opened. Changing from a.log to an empty name
        // ends below with no file sink.
        Log::root()->removeSink(sink);
        sink.reset();
    }
    if (name.empty())
        return;
    // A file that cannot be opened raises to whoever set the name; no file sink is active then.
    FileLogSink::ptr created(new FileLogSink(name));
    Log::root()->addSink(created);
    // Assigned last, so that fileSink names a sink only once it is attached to the root.
    sink = created;
}

bool connectSwitches()
{
    g_logStdout->onChange.connect(&onStdoutChange);
    g_logDebug->onChange.connect(&onDebugChange);
    g_logFile->onChange.connect(&onFileChange);
    return true;
}

// Must stay below the three settings: statics of one file are initialised in order, and
// connectSwitches dereferences them.
const bool g_switchesConnected = connectSwitches();

}  // namespace

}  // namespace Ostrel
