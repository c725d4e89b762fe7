#pragma once
// Collects what one logger writes while the capture lives, each line with its level. Shared by the
// framework's test folders; header only, so that only the programs using it compile it.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/log.h"

namespace ostreltest {

class LogCapture
{
public:
    struct Line
    {
        Ostrel::LogLevel level;
        std::string text;
    };

    // Sets the logger to level for the capture's life (every level by default).
    explicit LogCapture(const std::string &logger, Ostrel::LogLevel level = Ostrel::TRACE)
        : m_logger(Ostrel::Log::lookup(logger)), m_savedLevel(m_logger->level()), m_sink(new Sink)
    {
        m_logger->setLevel(level);
        m_logger->addSink(m_sink);
    }
    ~LogCapture()
    {
        m_logger->removeSink(m_sink);
        m_logger->setLevel(m_savedLevel);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<Line> lines() const
    {
        std::lock_guard<std::mutex> lock(m_sink->mutex);
        return m_sink->lines;
    }
    // The texts of the lines, or of those at one level.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for (const Line &l : lines())
            result.push_back(l.text);
        return result;
    }
    std::vector<std::string> texts(Ostrel::LogLevel level) const
    {
        std::vector<std::string> result;
        for (const Line &l : lines())
            if (l.level == level)
                result.push_back(l.text);
        return result;
    }
    // The lines containing needle.
    std::vector<Line> matching(const std::string &needle) const
    {
        std::vector<Line> result;
        for (const Line &l : lines())
            if (l.text.find(needle) != std::string::npos)
                result.push_back(l);
        return result;
    }
    std::size_t count(const std::string &needle) const { return matching(needle).size(); }
    bool contains(const std::string &needle) const { return count(needle) != 0; }
    bool hasLineStartingWith(const std::string &prefix) const
    {
        for (const Line &l : lines())
            if (l.text.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }
    // Every line followed by a newline, in one text.
    std::string all() const
    {
        std::string result;
        for (const Line &l : lines())
            result += l.text + "\n";
        return result;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_sink->mutex);
        m_sink->lines.clear();
    }

private:
    struct Sink : Ostrel::LogSink
    {
        void log(const std::string &, boost::posix_time::ptime, unsigned long long, unsigned long,
                 void *, Ostrel::LogLevel level, const std::string &str, const char *, int) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back({level, str});
        }
        std::mutex mutex;
        std::vector<Line> lines;
    };

    Ostrel::Logger::ptr m_logger;
    Ostrel::LogLevel m_savedLevel;
    boost::shared_ptr<Sink> m_sink;
};

}  // namespace ostreltest
