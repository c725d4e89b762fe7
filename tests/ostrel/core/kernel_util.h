#pragma once
// Helpers shared by the tests of fibers, schedulers and timers.
#include <string>

// The count and the value of a registered statistic, read through its dump text.
unsigned int statisticsCount(const std::string &name);
unsigned long long statisticsValue(const std::string &name);

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ostrel/timer.h"

// A thread that drives a timer manager the way an I/O manager's idle loop does: it sleeps until
// the earliest timer is due (or a new earliest one arrives) and runs the due callbacks, which
// schedule the sleeping fibers back onto their schedulers.
class TimerDriver : public Ostrel::TimerManager
{
public:
    TimerDriver();
    ~TimerDriver() override;

protected:
    void onNewEarliestTimer() override;

private:
    void loop();
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_woken = false;
    bool m_stop = false;
    std::thread m_thread;
};

// Waits (bounded) until a count reaches a target; false on time-out, which in these tests means a
// lost wake-up.
class Completion
{
public:
    explicit Completion(long target) : m_target(target) {}
    void add(long n = 1);
    bool wait(std::chrono::seconds limit = std::chrono::seconds(120));
    long value();

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    long m_count = 0;
    long m_target;
};
