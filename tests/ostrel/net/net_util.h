#pragma once
// Helpers shared by the network tests.
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/log.h"

namespace nettest {

// Collects the lines one logger writes while it is alive, at every level.
class LogCapture
{
public:
    explicit LogCapture(const std::string &logger);
    ~LogCapture();

    struct Line
    {
        Ostrel::LogLevel level;
        std::string text;
    };
    std::vector<Line> lines() const;
    // The lines containing needle.
    std::vector<Line> matching(const std::string &needle) const;
    void clear();

private:
    class Sink;
    Ostrel::Logger::ptr m_logger;
    Ostrel::LogLevel m_savedLevel;
    boost::shared_ptr<Sink> m_sink;
};

}  // namespace nettest
