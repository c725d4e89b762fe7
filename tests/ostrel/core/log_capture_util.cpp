/*
 * Captures a logger's messages for the lifetime of a LogCapture by attaching a sink and changing
 * the level, then undoing both.
 */
#include "log_capture.h"

struct LogCapture::Sink : Ostrel::LogSink {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    void log(const std::string &, boost::posix_time::ptime, unsigned long long, unsigned long, void *,
             Ostrel::LogLevel, const std::string &str, const char *, int) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(str);
    }
};

LogCapture::LogCapture(const std::string &logger, Ostrel::LogLevel level)
    : m_logger(Ostrel::Log::lookup(logger)), m_oldLevel(m_logger->level()), m_sink(new Sink)
{
    m_logger->setLevel(level);
    m_logger->addSink(m_sink);
}

LogCapture::~LogCapture()
{
    m_logger->removeSink(m_sink);
    m_logger->setLevel(m_oldLevel);
}

std::vector<std::string> LogCapture::lines() const
{
    // The copy is made under the sink's lock, so other threads may go on logging while the caller
    // reads its result.
    std::lock_guard<std::mutex> lock(m_sink->mutex);
    return m_sink->lines;
}

std::size_t LogCapture::count(const std::string &text) const
{
    std::size_t n = 0;
    // Counts matching lines, not occurrences: "a" in the single line "aa" counts once.
    for (const std::string &line : lines())
        if (line.find(text) != std::string::npos)
            ++n;
    return n;
}

bool LogCapture::contains(const std::string &text) const
{
    return count(text) != 0;
}
