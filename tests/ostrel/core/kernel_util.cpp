/*
 * Gives kernel tests their measuring tools: statistic readings, a timer thread and a bounded
 * completion count. Statistics are parsed out of the full dump text, where section() cuts out one
 * statistic and the two readers pick a number from it. The timer thread and its callers share two
 * flags under a mutex, so a wake-up sent while the thread is not waiting is kept.
 */
#include "kernel_util.h"

#include <sstream>

#include "ostrel/statistics.h"

namespace {
// The dump has the statistic's name line, then its children indented by four blanks:
// "name: Class: value [units]" and, for averages, "    ...CountStatistic...: n".
std::string section(const std::string &name)
{
    std::ostringstream os;
    Ostrel::dumpStatistics(os);
    std::string text = os.str();
    // The leading newline ties the match to a line start, so "b" is not found inside "a.b: "; the
    // first line of the dump has no newline before it and is compared separately.
    std::size_t at = text.find("\n" + name + ": ");
    if (at == std::string::npos && text.compare(0, name.size() + 2, name + ": ") == 0)
        at = 0;
    else if (at != std::string::npos)
        ++at;
    if (at == std::string::npos)
        return std::string();
    std::size_t end = at;
    for (;;) {
        end = text.find('\n', end);
        // A section goes on while the next line starts with a blank: in "a: X: 1\n    b: 2\nc: Y:
        // 3" the section of "a" ends before "c".
        if (end == std::string::npos || end + 1 >= text.size() || text[end + 1] != ' ')
            break;
        ++end;
    }
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

unsigned long long numberAfterColon(const std::string &line)
{
    // The last ": " precedes the number, and stoull stops at the units, so "name: Class: 12 us"
    // gives 12.
    std::size_t colon = line.rfind(": ");
    return colon == std::string::npos ? 0 : std::stoull(line.substr(colon + 2));
}
}  // namespace

unsigned int statisticsCount(const std::string &name)
{
    std::istringstream lines(section(name));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("CountStatistic") != std::string::npos)
            return static_cast<unsigned int>(numberAfterColon(line));
    }
    return 0;
}

unsigned long long statisticsValue(const std::string &name)
{
    std::istringstream lines(section(name));
    std::string line;
    std::getline(lines, line);
    // "name: Class: value [units]"
    std::size_t colon = line.rfind(": ");
    if (colon == std::string::npos)
        return 0;
    return std::stoull(line.substr(colon + 2));
}

TimerDriver::TimerDriver() : m_thread([this] { loop(); }) {}

TimerDriver::~TimerDriver()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void TimerDriver::onNewEarliestTimer()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_woken = true;
    }
    m_wake.notify_all();
}

void TimerDriver::loop()
{
    for (;;) {
        // Runs without m_mutex, so an earlier timer may be added right after it; m_woken then
        // makes the loop skip the wait and ask again.
        unsigned long long next = nextTimer();
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
            if (!m_woken) {
                if (next == ~0ull)
                    m_wake.wait(lock, [this] { return m_woken || m_stop; });
                else if (next > 0)
                    m_wake.wait_for(lock, std::chrono::microseconds(next),
                                    [this] { return m_woken || m_stop; });
            }
            m_woken = false;
            if (m_stop)
                return;
        }
        // The callbacks run with m_mutex released, since one that adds a timer can enter
        // onNewEarliestTimer(), which locks it.
        for (auto &dg : processTimers())
            dg();
    }
}

void Completion::add(long n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_count += n;
    // Notifying under the lock keeps a waiter from returning and destroying this object during the
    // call.
    if (m_count >= m_target)
        m_done.notify_all();
}

bool Completion::wait(std::chrono::seconds limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_done.wait_for(lock, limit, [this] { return m_count >= m_target; });
}

long Completion::value()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}
