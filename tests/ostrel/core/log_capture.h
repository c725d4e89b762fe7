#pragma once
// Collects what one logger writes while the capture lives, at the given level.
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/log.h"

class LogCapture
{
public:
    LogCapture(const std::string &logger, Ostrel::LogLevel level);
    ~LogCapture();
    bool contains(const std::string &text) const;
    std::size_t count(const std::string &text) const;
    std::vector<std::string> lines() const;

private:
    struct Sink;
    Ostrel::Logger::ptr m_logger;
    Ostrel::LogLevel m_oldLevel;
    boost::shared_ptr<Sink> m_sink;
};
