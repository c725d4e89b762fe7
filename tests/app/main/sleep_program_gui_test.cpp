// The whole program and the computer's sleep: `kivosync`, signed in to the stand-in, on a system
// bus of the test's own with a stand-in for logind. Before sleep it only logs; after each resume
// the engine reconnects once (its event channel is dropped and made again); the same signal from
// another process on the bus does nothing. Without a system bus one INFO line says so and the
// program runs as ever. Every wait is bounded; the program is killed when the test ends early.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/system_bus_util.h"
#include "whole_program_util.h"

namespace {

using e2e::eventually;
using e2e::readFile;
using kivotest::Program;

class SleepProgram : public wholeprogram::WholeProgram
{
protected:
    void SetUp() override
    {
        WholeProgram::SetUp();
        // The engine's event channel says when it reconnects; it waits only a second for it.
        env.push_back("LOG_DEBUGMASK=zosync:remotechange");
        env.push_back("ZOSYNC_NOTIFFASTRETRYDELAY=1");
    }
    // The engine's reconnections of its event channel: one line each, whether a channel was
    // open ("Scheduling fast retry") or it was waiting to make one ("Preparing to reconnect").
    int reconnects()
    {
        return logCount("Scheduling fast retry to notification service") +
               logCount("Preparing to reconnect to notification service");
    }
};

TEST_F(SleepProgram, EachResumeReconnectsTheEngineOnceAndOnlyLogindIsHeard)
{
    bustest::PrivateSystemBus bus;
    ASSERT_FALSE(bus.address().empty()) << bus.errors();
    bustest::FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ready()) << logind.errors();
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus.address());

    std::unique_ptr<Program> program = startSignedIn();
    ASSERT_GT(program->pid(), 0);
    ASSERT_TRUE(running(90000)) << diagnostics();
    ASSERT_TRUE(logHas("Following sleep and resume through logind", 30000)) << diagnostics();
    // The engine's long poll is open before the computer sleeps.
    ASSERT_TRUE(eventually([&] { return counters().events >= 1; }, 30000)) << diagnostics();
    EXPECT_EQ(0, reconnects());

    // Another process on the bus says the computer resumed: nothing happens. logind's sleep,
    // sent after it, is logged and changes nothing either.
    bustest::FakeLogind other(bus.address(), true);
    ASSERT_TRUE(other.ready()) << other.errors();
    ASSERT_TRUE(other.send("resume"));
    ASSERT_TRUE(logind.send("sleep"));
    ASSERT_TRUE(logHas("Computer suspending", 30000)) << diagnostics();
    EXPECT_EQ(0, logCount("Computer resuming"));
    EXPECT_EQ(0, reconnects());

    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE(cycle);
        if (cycle > 1) {
            ASSERT_TRUE(logind.send("sleep"));
            ASSERT_TRUE(eventually([&] { return logCount("Computer suspending") == cycle; }, 30000))
                << diagnostics();
            // Everything the last resume brought about is done by now: it came once.
            EXPECT_EQ(cycle - 1, reconnects()) << diagnostics();
        }
        const std::int64_t polls = counters().events;
        ASSERT_TRUE(logind.send("resume"));
        ASSERT_TRUE(eventually([&] { return logCount("Computer resuming") == cycle; }, 30000))
            << diagnostics();
        EXPECT_TRUE(eventually([&] { return reconnects() == cycle; }, 30000)) << diagnostics();
        // ... and the engine asks the service again.
        EXPECT_TRUE(eventually([&] { return counters().events > polls; }, 30000)) << diagnostics();
        EXPECT_EQ("RUNNING\n", appState());
    }
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(0, program->wait(60000)) << diagnostics();
    EXPECT_EQ(2, reconnects()) << diagnostics();
}

TEST_F(SleepProgram, WithoutASystemBusOneInfoLineAndTheProgramRuns)
{
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + runtime.file("no-system-bus-here"));
    std::unique_ptr<Program> program = startSignedIn();
    ASSERT_GT(program->pid(), 0);
    ASSERT_TRUE(running(90000)) << diagnostics();
    const std::string line = "No system bus, so sleep and resume are not followed: ";
    ASSERT_TRUE(logHas(line, 30000)) << diagnostics();
    // Syncing goes on as ever.
    e2e::writeFile(folder + "/while-no-bus.txt", "still syncing");
    EXPECT_TRUE(eventually([&] { return serviceTree().count("while-no-bus.txt") != 0; }, 60000))
        << diagnostics();
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(0, program->wait(60000)) << diagnostics();
    // One line, at INFO, and no other word about sleep.
    const std::string text = readFile(log);
    EXPECT_EQ(1, logCount(line));
    const size_t at = text.find(line);
    ASSERT_NE(std::string::npos, at);
    const size_t lineStart = text.rfind('\n', at);
    const std::string head =
        text.substr(lineStart == std::string::npos ? 0 : lineStart + 1, at - lineStart);
    EXPECT_NE(std::string::npos, head.find("INFO")) << head;
    EXPECT_EQ(0, logCount("logind"));
    EXPECT_EQ(0, logCount("Computer "));
}

}  // namespace
