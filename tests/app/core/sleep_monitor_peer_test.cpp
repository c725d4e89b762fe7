// Sleep and resume through logind on a system bus of the test's own: the handler hears each of
// logind's PrepareForSleep signals once, in order, on the thread whose main loop runs it; the
// same signal from another process on the bus (broadcast, or addressed to the monitor itself) is
// not heard; without a bus, or without logind on it, one INFO line says so and nothing else
// comes, and logind arriving later is followed from then on.
#include "app/core/sleep_monitor.h"

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/app_test_util.h"
#include "app/core/system_bus_util.h"
#include "peers/scoped_env.h"

namespace {

const char kFollowing[] = "Following sleep and resume through logind";

// Runs this thread's main loop until cond holds; false when timeoutMs passed first.
bool pumpUntil(const std::function<bool()> &cond, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// What the handler heard, and on which thread.
struct Heard
{
    std::vector<bool> suspending;
    bool otherThread = false;
    SleepMonitor::Handler handler()
    {
        const std::thread::id self = std::this_thread::get_id();
        return [this, self](bool s) {
            suspending.push_back(s);
            if (std::this_thread::get_id() != self)
                otherThread = true;
        };
    }
};

// A private system bus with logind on it, pointed at by the environment, and what the monitor
// logs and hears.
class SleepMonitorOnBus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(bus.address().empty()) << bus.errors();
        ASSERT_TRUE(logind.ready()) << logind.errors();
    }

    bustest::PrivateSystemBus bus;
    bustest::FakeLogind logind{bus.address()};
    kivotest::ScopedEnv address{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()};
    apptest::LogRecorder log{"zosync:main", Ostrel::TRACE};
    Heard heard;
};

TEST_F(SleepMonitorOnBus, HearsOnlyLogindsSignalsEachOnceInOrder)
{
    {
        SleepMonitor monitor(heard.handler());
        ASSERT_TRUE(pumpUntil([&] { return log.count(Ostrel::INFO, kFollowing) == 1; }, 20000));
        // Another process on the bus sends the same signal, to everyone and to the monitor's
        // connection directly: neither is heard. logind's own sleep, sent after it, is.
        bustest::FakeLogind other(bus.address(), true);
        ASSERT_TRUE(other.ready()) << other.errors();
        ASSERT_TRUE(other.send("resume"));
        ASSERT_TRUE(logind.send("sleep"));
        ASSERT_TRUE(pumpUntil([&] { return heard.suspending.size() >= 1; }, 20000));
        ASSERT_TRUE(logind.send("resume"));
        ASSERT_TRUE(other.send("sleep"));
        ASSERT_TRUE(logind.send("sleep"));
        ASSERT_TRUE(logind.send("resume"));
        ASSERT_TRUE(pumpUntil([&] { return heard.suspending.size() >= 4; }, 20000));
        // A last one of logind's, so that everything sent before has been taken in.
        ASSERT_TRUE(logind.send("sleep"));
        ASSERT_TRUE(pumpUntil([&] { return heard.suspending.size() >= 5; }, 20000));
        EXPECT_EQ(std::vector<bool>({true, false, true, false, true}), heard.suspending);
        EXPECT_FALSE(heard.otherThread);
    }
    // Gone: nothing more reaches the handler (its destroy notifications still run here).
    ASSERT_TRUE(logind.send("resume"));
    pumpUntil([] { return false; }, 300);
    EXPECT_EQ(5u, heard.suspending.size());
    EXPECT_EQ(1, log.count(Ostrel::INFO, kFollowing));
}

// Without a bus or without logind on it: exactly one line, at INFO, and no handler call.
TEST(SleepMonitor, WithoutBusOrLogindOneInfoLineAndNothingElse)
{
    struct Case
    {
        const char *name;
        bool withBus;
        const char *line;
    };
    const Case cases[] = {
        {"no system bus", false, "No system bus, so sleep and resume are not followed: "},
        {"no logind on the bus", true,
         "No logind on the system bus, so sleep and resume are not followed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<bustest::PrivateSystemBus> bus;
        kivotest::RuntimeDir nowhere;
        std::string address = "unix:path=" + nowhere.path() + "/no-bus-here";
        if (c.withBus) {
            bus.reset(new bustest::PrivateSystemBus);
            ASSERT_FALSE(bus->address().empty()) << bus->errors();
            address = bus->address();
        }
        kivotest::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", address);
        apptest::LogRecorder log("zosync:main", Ostrel::TRACE);
        Heard heard;
        SleepMonitor monitor(heard.handler());
        ASSERT_TRUE(pumpUntil([&] { return !log.lines().empty(); }, 20000));
        pumpUntil([] { return false; }, 300);
        ASSERT_EQ(1u, log.lines().size());
        EXPECT_EQ(Ostrel::INFO, log.lines()[0].level);
        EXPECT_EQ(0u, log.lines()[0].text.find(c.line)) << log.lines()[0].text;
        EXPECT_TRUE(heard.suspending.empty());
        if (!c.withBus)
            continue;
        // logind coming later is followed from then on.
        bustest::FakeLogind logind(bus->address());
        ASSERT_TRUE(logind.ready()) << logind.errors();
        ASSERT_TRUE(pumpUntil([&] { return log.count(Ostrel::INFO, kFollowing) == 1; }, 20000));
        ASSERT_TRUE(logind.send("resume"));
        ASSERT_TRUE(pumpUntil([&] { return heard.suspending.size() == 1; }, 20000));
        EXPECT_FALSE(heard.suspending[0]);
    }
}

// Ended while it still connects (a program that stops at once): nothing is logged or called,
// and the connection's late answer finds nothing freed.
TEST_F(SleepMonitorOnBus, EndedWhileConnectingSaysNothing)
{
    {
        SleepMonitor monitor(heard.handler());
    }
    ASSERT_TRUE(logind.send("sleep"));
    pumpUntil([] { return false; }, 500);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(heard.suspending.empty());
}

}  // namespace
