// The periodic task runner on a real I/O manager with a one-second tick: due tasks run, retry
// intervals replace the normal one until a task succeeds, failures count as normal completions,
// and stop waits for a running tick. Waits are bounded and wait for events, never for a set time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "ostrel/exception.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/scheduler.h"
#include "peers/fiber_run.h"
#include "sync/core/background_tasks.h"

namespace {

typedef std::chrono::steady_clock Clock;

Ostrel::ConfigVar<int>::ptr interval(const std::string &name, int seconds)
{
    return boost::make_shared<Ostrel::ConfigVar<int>>(name, seconds, "test interval");
}

// When each task ran, for the test thread to wait on.
class Runs
{
public:
    void add(const std::string &name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_runs[name].push_back(Clock::now());
        m_changed.notify_all();
    }
    std::vector<Clock::time_point> of(const std::string &name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_runs[name];
    }
    // Waits (at most timeoutMs) until done holds.
    bool waitFor(std::function<bool()> done, int timeoutMs = 30000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            lock.unlock();
            bool result = done();
            lock.lock();
            return result;
        });
    }
    size_t count(const std::string &name) { return of(name).size(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::vector<Clock::time_point>> m_runs;
};

long long msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

class BackgroundTasksTest : public ::testing::Test
{
protected:
    BackgroundTasksTest()
        : io(new Ostrel::IOManager(2, false, true)), capture("zosync:backgroundtasks"),
          tasks(boost::make_shared<Sync::BackgroundTasks>(io, 1))
    {
    }
    ~BackgroundTasksTest() override
    {
        try {
            onFiber([this] { tasks->stop(); });
        } catch (...) {
        }
        io->stop();
    }

    void onFiber(std::function<void()> f)
    {
        if (!kivotest::runOnFiber(*io, f, 60000))
            throw std::runtime_error("the call did not end in time");
    }

    // A task that records its run and returns the next of results (then 0).
    Sync::BackgroundTasks::TaskFunction recorder(const std::string &name,
                                                 std::vector<int> results = {})
    {
        auto left = std::make_shared<std::vector<int>>(results);
        return [this, name, left] {
            runs.add(name);
            if (left->empty())
                return 0;
            int r = left->front();
            left->erase(left->begin());
            return r;
        };
    }

    boost::shared_ptr<Ostrel::IOManager> io;
    ostreltest::LogCapture capture;
    Sync::BackgroundTasks::ptr tasks;
    Runs runs;
};

TEST_F(BackgroundTasksTest, IntervalsAndRetries)
{
    Clock::time_point added = Clock::now();
    onFiber([&] {
        tasks->addTask(interval("kivotest.bg.zero", 0), recorder("zero"), "zero", true);
        tasks->addTask(interval("kivotest.bg.negative", -3), recorder("negative"), "negative",
                       true);
        tasks->addTask(interval("kivotest.bg.soon", 3), recorder("soon"), "soon", true);
        tasks->addTask(interval("kivotest.bg.late", 2), recorder("late"), "late", false);
        tasks->addTask(interval("kivotest.bg.retry", 100), recorder("retry", {3, 3, 0}), "retry",
                       true);
    });
    Clock::time_point started = Clock::now();
    onFiber([&] { tasks->run(); });

    // After the first run the retry setting is in force, named after the task's own.
    ASSERT_TRUE(runs.waitFor([&] { return runs.count("retry") >= 1; }));
    std::vector<std::pair<std::string, int>> active;
    onFiber([&] { active = tasks->activeIntervals(); });
    ASSERT_EQ(active.size(), 5u);
    EXPECT_EQ(active[4], std::make_pair(std::string("kivotest.bg.retry.retry"), 3));
    EXPECT_EQ(active[2], std::make_pair(std::string("kivotest.bg.soon"), 3));

    // A second positive result names the next retry setting after the retry setting.
    ASSERT_TRUE(runs.waitFor([&] { return runs.count("retry") >= 2; }));
    onFiber([&] { active = tasks->activeIntervals(); });
    EXPECT_EQ(active[4], std::make_pair(std::string("kivotest.bg.retry.retry.retry"), 3));

    ASSERT_TRUE(runs.waitFor([&] {
        return runs.count("retry") >= 3 && runs.count("soon") >= 2 && runs.count("late") >= 1;
    }));
    onFiber([&] { active = tasks->activeIntervals(); });
    // Back on the registered interval after a run that asked for no retry.
    EXPECT_EQ(active[4], std::make_pair(std::string("kivotest.bg.retry"), 100));
    onFiber([&] { tasks->stop(); });

    EXPECT_EQ(runs.count("zero"), 0u);
    EXPECT_EQ(runs.count("negative"), 0u);
    // runSoon: the first tick, one tick after run.
    std::vector<Clock::time_point> soon = runs.of("soon");
    EXPECT_GE(msBetween(started, soon[0]), 900);
    // Whole seconds of wall-clock time: at least interval - 1 seconds apart.
    EXPECT_GE(msBetween(soon[0], soon[1]), 2000);
    // Not soon: one interval after registration.
    EXPECT_GE(msBetween(added, runs.of("late")[0]), 1000);
    std::vector<Clock::time_point> retry = runs.of("retry");
    ASSERT_EQ(retry.size(), 3u);
    EXPECT_GE(msBetween(retry[0], retry[1]), 2000);
    EXPECT_GE(msBetween(retry[1], retry[2]), 2000);
    // The retry interval, not the normal 100 seconds, brought the runs.
    EXPECT_LT(msBetween(retry[0], retry[2]), 60000);

    std::vector<std::string> trace = capture.texts(Ostrel::TRACE);
    EXPECT_NE(std::find(trace.begin(), trace.end(), "Completed background task retry returned: 3"),
              trace.end());
    std::vector<std::string> debug = capture.texts(Ostrel::DEBUG);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Checking for periodic tasks"), debug.end());
    EXPECT_EQ(debug.back(), "BackgroundTasks::stop complete");
    bool armed = true;
    onFiber([&] { armed = tasks->armed(); });
    EXPECT_FALSE(armed);
}

TEST_F(BackgroundTasksTest, FailuresCountAsNormalCompletions)
{
    auto calls = std::make_shared<std::map<std::string, int>>();
    auto failingOnce = [this, calls](const std::string &name, std::function<void()> raise) {
        return [this, calls, name, raise] {
            runs.add(name);
            if ((*calls)[name]++ == 0)
                raise();
            return 0;
        };
    };
    onFiber([&] {
        tasks->addTask(interval("kivotest.bg.aborted", 2), failingOnce("aborted", [] {
            OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
        }), "aborted", true);
        tasks->addTask(interval("kivotest.bg.socket", 2), failingOnce("socket", [] {
            OSTREL_THROW_EXCEPTION(Ostrel::ConnectionResetException());
        }), "socket", true);
        tasks->addTask(interval("kivotest.bg.other", 2), failingOnce("other", [] {
            throw std::runtime_error("boom");
        }), "other", true);
        tasks->run();
    });
    // Each runs again one normal interval later: no failure stops the runner.
    ASSERT_TRUE(runs.waitFor([&] {
        return runs.count("aborted") >= 2 && runs.count("socket") >= 2 && runs.count("other") >= 2;
    }));
    onFiber([&] { tasks->stop(); });
    for (const char *name : {"aborted", "socket", "other"}) {
        std::vector<Clock::time_point> r = runs.of(name);
        EXPECT_GE(msBetween(r[0], r[1]), 1000) << name;
    }
    std::vector<std::string> info = capture.texts(Ostrel::INFO);
    EXPECT_NE(std::find(info.begin(), info.end(),
                        "Background task was aborted aborted - StopRequested: 0"),
              info.end());
    std::vector<std::string> warn = capture.texts(Ostrel::WARN);
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].find("Socket error prevented background job socket - "), 0u);
    EXPECT_NE(warn[0].find("ConnectionResetException"), std::string::npos);
    std::vector<std::string> errors = capture.texts(Ostrel::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Unexpected exception background job otherboom");
    std::vector<std::pair<std::string, int>> active;
    onFiber([&] { active = tasks->activeIntervals(); });
    for (const auto &a : active)
        EXPECT_EQ(a.first.find(".retry"), std::string::npos);
}

TEST_F(BackgroundTasksTest, StopWaitsForTheRunningTick)
{
    std::atomic<bool> inside{false}, release{false}, stopReturned{false};
    std::atomic<bool> endedBeforeStop{false};
    onFiber([&] {
        tasks->addTask(interval("kivotest.bg.slow", 1),
                       [&] {
                           runs.add("slow");
                           inside = true;
                           Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
                           while (!release && Clock::now() < deadline)
                               Ostrel::Scheduler::yield();
                           endedBeforeStop = !stopReturned;
                           return 0;
                       },
                       "slow", true);
        // Due at the same tick, after the slow one: a stop during the tick keeps it from running.
        tasks->addTask(interval("kivotest.bg.next", 1), recorder("next"), "next", true);
        tasks->run();
    });
    ASSERT_TRUE(runs.waitFor([&] { return inside.load(); }));
    // A cancel during the tick lets the running task finish and skips the ones after it.
    tasks->cancel();
    std::thread stopper([&] {
        onFiber([&] { tasks->stop(); });
        stopReturned = true;
    });
    // stop cannot have returned while the task still runs.
    EXPECT_FALSE(stopReturned.load());
    release = true;
    stopper.join();
    EXPECT_TRUE(endedBeforeStop.load());
    EXPECT_EQ(runs.count("slow"), 1u);
    EXPECT_EQ(runs.count("next"), 0u);
    bool armed = true;
    onFiber([&] { armed = tasks->armed(); });
    EXPECT_FALSE(armed);
}

TEST_F(BackgroundTasksTest, StopBeforeRunAndTwice)
{
    onFiber([&] {
        tasks->addTask(interval("kivotest.bg.idle", 1), recorder("idle"), "idle", true);
        tasks->stop();
        tasks->stop();
    });
    EXPECT_EQ(runs.count("idle"), 0u);
}

}  // namespace
