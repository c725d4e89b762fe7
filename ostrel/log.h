#pragma once
// Named loggers in a tree (one per source file), levels computed from the mask settings, messages
// handed to the sinks of the issuing logger and its ancestors.
#include <atomic>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace Ostrel {

enum LogLevel {
    NONE = 0,
    FATAL = 1,
    ERROR = 2,
    WARN = 3,
    INFO = 4,
    VERBOSE = 5,
    DEBUG = 6,
    TRACE = 7,
};
std::ostream &operator<<(std::ostream &os, LogLevel level);

class LogSink
{
public:
    typedef boost::shared_ptr<LogSink> ptr;
    virtual ~LogSink() {}
    virtual void log(const std::string &logger, boost::posix_time::ptime now,
                     unsigned long long elapsed, unsigned long thread, void *fiber, LogLevel level,
                     const std::string &str, const char *file, int line) = 0;
};

class Logger : public boost::enable_shared_from_this<Logger>
{
    friend class Log;

public:
    typedef boost::shared_ptr<Logger> ptr;

    // Inline: asked by every log statement, and most are below the logger's level.
    bool enabled(LogLevel level) { return this->level() >= level && !loggingOnThisFiber(); }
    void log(LogLevel level, const std::string &str, const char *file = nullptr, int line = -1);

    void addSink(LogSink::ptr sink);
    void removeSink(LogSink::ptr sink);
    void clearSinks();

    const std::string &name() const { return m_name; }
    LogLevel level() const
    {
        return static_cast<LogLevel>(m_level.load(std::memory_order_relaxed));
    }
    void setLevel(LogLevel level) { m_level.store(level, std::memory_order_relaxed); }

private:
    // Whether the calling fiber is inside a log call already (a sink that logs is not re-entered).
    static bool loggingOnThisFiber();

    Logger();  // the root
    Logger(const std::string &name, Logger::ptr parent);

    struct NameLess
    {
        bool operator()(const Logger::ptr &a, const Logger::ptr &b) const
        {
            return a->m_name < b->m_name;
        }
    };
    typedef std::vector<LogSink::ptr> SinkList;

    std::string m_name;
    boost::weak_ptr<Logger> m_parent;
    std::set<Logger::ptr, NameLess> m_children;
    std::atomic<int> m_level;
    // Replaced whole on every change, so delivery on other threads reads a stable list.
    std::shared_ptr<const SinkList> m_sinks;
    std::mutex m_sinksMutex;
    bool m_inheritSinks;
};

class Log
{
public:
    static Logger::ptr root();
    // The logger of that name, created with its missing ancestors.
    static Logger::ptr lookup(const std::string &name);
    // Every logger: the root first, then breadth-first, children in name order.
    static void visit(const boost::function<void(boost::shared_ptr<Logger>)> &visitor);
};

// One statement being written; its text is delivered when the line ends.
class LogLine
{
public:
    LogLine(Logger::ptr logger, LogLevel level, const char *file, int line)
        : m_logger(logger), m_level(level), m_file(file), m_line(line)
    {}
    ~LogLine() noexcept(false) { m_logger->log(m_level, m_os.str(), m_file, m_line); }
    std::ostream &stream() { return m_os; }

private:
    Logger::ptr m_logger;
    LogLevel m_level;
    const char *m_file;
    int m_line;
    std::ostringstream m_os;
};

namespace detail {
const char *logSourceName(const char *path);
}

}  // namespace Ostrel

#define OSTREL_LOG_LEVEL(logger, level)                                                            \
    if (!(logger)->enabled(level))                                                                 \
        ;                                                                                          \
    else                                                                                           \
        ::Ostrel::LogLine((logger), (level), ::Ostrel::detail::logSourceName(__FILE__), __LINE__)  \
            .stream()

#define OSTREL_LOG_TRACE(logger) OSTREL_LOG_LEVEL(logger, ::Ostrel::TRACE)
#define OSTREL_LOG_DEBUG(logger) OSTREL_LOG_LEVEL(logger, ::Ostrel::DEBUG)
#define OSTREL_LOG_VERBOSE(logger) OSTREL_LOG_LEVEL(logger, ::Ostrel::VERBOSE)
#define OSTREL_LOG_INFO(logger) OSTREL_LOG_LEVEL(logger, ::Ostrel::INFO)
#define OSTREL_LOG_WARNING(logger) OSTREL_LOG_LEVEL(logger, ::Ostrel::WARN)
#define OSTREL_LOG_ERROR(logger) OSTREL_LOG_LEVEL(logger, ::Ostrel::ERROR)
// Always built, whatever the logger's level.
#define OSTREL_LOG_FATAL(logger)                                                                   \
    ::Ostrel::LogLine((logger), ::Ostrel::FATAL, ::Ostrel::detail::logSourceName(__FILE__),        \
                      __LINE__)                                                                    \
        .stream()
