#include "net_util.h"

namespace nettest {

class LogCapture::Sink : public Ostrel::LogSink
{
public:
    void log(const std::string &, boost::posix_time::ptime, unsigned long long, unsigned long, void *,
             Ostrel::LogLevel level, const std::string &str, const char *, int) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back({level, str});
    }
    mutable std::mutex mutex;
    std::vector<LogCapture::Line> lines;
};

LogCapture::LogCapture(const std::string &logger)
    : m_logger(Ostrel::Log::lookup(logger)), m_savedLevel(m_logger->level()), m_sink(new Sink)
{
    m_logger->setLevel(Ostrel::TRACE);
    m_logger->addSink(m_sink);
}

LogCapture::~LogCapture()
{
    m_logger->removeSink(m_sink);
    m_logger->setLevel(m_savedLevel);
}

std::vector<LogCapture::Line> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(m_sink->mutex);
    return m_sink->lines;
}

std::vector<LogCapture::Line> LogCapture::matching(const std::string &needle) const
{
    std::vector<Line> result;
    for (const Line &l : lines())
        if (l.text.find(needle) != std::string::npos)
            result.push_back(l);
    return result;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(m_sink->mutex);
    m_sink->lines.clear();
}

}  // namespace nettest
