/*
 * Appends time-stamped lines to one file shared by the whole process. KIVOSHELL_LOG asks
 * logEnabled first, which takes no lock; only then is a line built, and writeLog stamps it and
 * writes it under the mutex that setLogFile also takes to swap the descriptor.
 */
#include "shell/ShellLog.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kivoshell {

namespace {

std::mutex g_mutex;
int g_fd = -1;
std::atomic<int> g_level{LOG_INFO};
std::atomic<bool> g_open{false};

const char *levelName(LogLevel level)
{
    static const char *const names[] = {"NONE", "FATAL", "ERROR", "WARN",
                                        "INFO", "VERBOSE", "DEBUG", "TRACE"};
    // Indexed by the enum's value, so the names must keep the order of LogLevel.
    return names[level];
}

}  // namespace

bool setLogFile(const std::string &path)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fd >= 0)
        ::close(g_fd);
    g_fd = -1;
    if (!path.empty())
        g_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Lets logEnabled test for a file without taking the mutex.
    g_open = g_fd >= 0;
    return path.empty() || g_fd >= 0;
}

void setLogLevel(LogLevel level)
{
    g_level = level;
}

bool logEnabled(LogLevel level)
{
    return g_open.load(std::memory_order_relaxed) && level != LOG_NONE &&
           level <= g_level.load(std::memory_order_relaxed);
}

void writeLog(LogLevel level, const char *logger, const std::string &text)
{
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    ::localtime_r(&now.tv_sec, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  now.tv_nsec / 1000000);
    std::string line = std::string(stamp) + " " + std::to_string(::getpid()) + " " +
                       levelName(level) + " " + logger + " " + text + "\n";
    std::lock_guard<std::mutex> lock(g_mutex);
    // Checked again, since setLogFile may have closed the file after logEnabled said yes.
    if (g_fd >= 0)
        (void)!::write(g_fd, line.data(), line.size());
}

}  // namespace kivoshell
