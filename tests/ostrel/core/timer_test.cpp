/*
 * Drives TimerManager with a clock that moves only when a test changes it, so due times are exact
 * and nothing sleeps. A test registers timers whose callbacks append a name to a list, advances
 * the clock, then collects and runs the due callbacks and compares the list. The fixture sets the
 * shared clock back before each test, and its manager counts the notifications about a new
 * earliest timer.
 */
#include "ostrel/timer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ostrel/config.h"
#include "ostrel/log.h"

using namespace Ostrel;

namespace {

// A clock the test moves by hand.
unsigned long long g_now = 0;
unsigned long long timerFakeClock()
{
    return g_now;
}

class CountingManager : public TimerManager
{
public:
    CountingManager() : TimerManager(&timerFakeClock) {}
    int notified = 0;

protected:
    void onNewEarliestTimer() override { ++notified; }
};

class TimerTest : public ::testing::Test
{
protected:
    // Starts well above zero so that tests can turn the unsigned clock back without wrapping; the
    // rollback test ends at 10.
    void SetUp() override { g_now = 10000000; }
    CountingManager manager;
    std::vector<std::string> fired;
    // The callback holds a pointer to the fixture, so it must not run after the test object is
    // gone.
    boost::function<void()> record(const std::string &name)
    {
        return [this, name] { fired.push_back(name); };
    }
    // processTimers only hands out the due callbacks; they run here, in the order returned.
    void runDue()
    {
        for (auto &dg : manager.processTimers())
            dg();
    }
};

}  // namespace

TEST_F(TimerTest, NextTimerReportsNoneDueAndRemaining)
{
    // The largest value means that no timer is pending.
    EXPECT_EQ(~0ull, manager.nextTimer());
    Timer::ptr t = manager.registerTimer(1500, record("a"));
    EXPECT_EQ(1500u, manager.nextTimer());
    g_now += 1000;
    EXPECT_EQ(500u, manager.nextTimer());
    g_now += 2000;
    // The timer is 1500 late by now, and the remaining time stops at 0 instead of wrapping.
    EXPECT_EQ(0u, manager.nextTimer());
}

TEST_F(TimerTest, DueTimersFireOnceInDueOrderAndExactlyAtNow)
{
    // The returned pointers are dropped, yet the timers fire: the manager keeps pending ones alive
    // itself.
    manager.registerTimer(300, record("late"));
    manager.registerTimer(100, record("early"));
    manager.registerTimer(200, record("middle"));
    g_now += 99;
    runDue();
    EXPECT_TRUE(fired.empty());
    g_now += 101;  // exactly the middle one's due time
    runDue();
    EXPECT_EQ((std::vector<std::string>{"early", "middle"}), fired);
    g_now += 1000;
    runDue();
    // The second call at the same clock reading shows that a fired one-shot timer is not handed
    // out again.
    runDue();
    EXPECT_EQ((std::vector<std::string>{"early", "middle", "late"}), fired);
    EXPECT_EQ(~0ull, manager.nextTimer());
}

TEST_F(TimerTest, SameDueTimeFiresTogetherInAddressOrder)
{
    Timer::ptr a = manager.registerTimer(50, record("a"));
    Timer::ptr b = manager.registerTimer(50, record("b"));
    g_now += 50;
    runDue();
    ASSERT_EQ(2u, fired.size());
    // Addresses do not follow the order of registration, so the expected order has to be worked
    // out at run time.
    std::vector<std::string> expected =
        a.get() < b.get() ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"b", "a"};
    EXPECT_EQ(expected, fired);
}

TEST_F(TimerTest, CancelRefreshResetReturnValues)
{
    Timer::ptr once = manager.registerTimer(10, record("once"));
    g_now += 10;
    runDue();
    // The three calls return false once no callback is pending, whether the timer has fired or was
    // cancelled, and they do not revive it.
    EXPECT_FALSE(once->cancel());  // already fired
    EXPECT_FALSE(once->refresh());
    EXPECT_FALSE(once->reset(5, true));

    Timer::ptr t = manager.registerTimer(10, record("t"));
    EXPECT_TRUE(t->cancel());
    EXPECT_FALSE(t->cancel());
    EXPECT_FALSE(t->refresh());
    EXPECT_FALSE(t->reset(20, false));
    g_now += 100;
    runDue();
    EXPECT_EQ(std::vector<std::string>{"once"}, fired);
}

TEST_F(TimerTest, RefreshAndResetMoveTheDueTime)
{
    Timer::ptr t = manager.registerTimer(100, record("t"));
    g_now += 60;
    // 60 of the 100 have passed; refresh starts the full interval again from the present reading.
    EXPECT_TRUE(t->refresh());  // due at now + 100
    EXPECT_EQ(100u, manager.nextTimer());
    EXPECT_TRUE(t->reset(100, false));  // same interval, not from now: unchanged
    EXPECT_EQ(100u, manager.nextTimer());
    EXPECT_TRUE(t->reset(40, false));  // from the last start (now - 0): due at start + 40
    EXPECT_EQ(40u, manager.nextTimer());
    g_now += 10;
    // With true the interval counts from now, so 25 remain although 10 have passed since the last
    // start.
    EXPECT_TRUE(t->reset(25, true));
    EXPECT_EQ(25u, manager.nextTimer());
    g_now += 25;
    runDue();
    EXPECT_EQ(std::vector<std::string>{"t"}, fired);
}

TEST_F(TimerTest, RecurringTimerRearmsFromProcessingTimeAndFiresOncePerCall)
{
    Timer::ptr t = manager.registerTimer(100, record("r"), true);
    g_now += 1000;  // ten periods late
    runDue();
    EXPECT_EQ(1u, fired.size());
    // Missed periods are not made up: one callback runs, and the next is due 100 after the
    // processing time.
    EXPECT_EQ(100u, manager.nextTimer());
    g_now += 100;
    runDue();
    EXPECT_EQ(2u, fired.size());
    // Cancelling a recurring timer whose callback was already handed out removes its next period.
    std::vector<boost::function<void()>> due;
    g_now += 100;
    due = manager.processTimers();
    ASSERT_EQ(1u, due.size());
    // Returns true because processTimers had already re-armed the timer. The callback in hand
    // still runs, which makes three, but no fourth follows.
    EXPECT_TRUE(t->cancel());
    due[0]();
    EXPECT_EQ(3u, fired.size());
    g_now += 1000;
    runDue();
    EXPECT_EQ(3u, fired.size());
}

TEST_F(TimerTest, NewEarliestTimerNotifiesOncePerNextTimer)
{
    manager.registerTimer(1000, record("a"));
    EXPECT_EQ(1, manager.notified);
    manager.registerTimer(500, record("b"));  // earlier, but the owner was not asked yet
    EXPECT_EQ(1, manager.notified);
    // Asking for the next due time allows a new notification; until then, further earlier timers
    // are not reported.
    manager.nextTimer();
    manager.registerTimer(2000, record("c"));  // not the earliest
    EXPECT_EQ(1, manager.notified);
    manager.registerTimer(100, record("d"));
    EXPECT_EQ(2, manager.notified);
    manager.nextTimer();
    Timer::ptr e = manager.registerTimer(5000, record("e"));
    EXPECT_EQ(2, manager.notified);
    EXPECT_TRUE(e->reset(1, true));  // a reset to the front notifies as well
    EXPECT_EQ(3, manager.notified);
    manager.nextTimer();
    EXPECT_TRUE(e->refresh());  // a refresh never does
    EXPECT_EQ(3, manager.notified);
}

TEST_F(TimerTest, ResetToALaterTimeNeverNotifiesNorHoldsBackTheNextNotification)
{
    Timer::ptr debounce = manager.registerTimer(100, record("debounce"));
    EXPECT_EQ(1, manager.notified);
    manager.nextTimer();
    // Put off again and again from the front: the owner waits for the old due time anyway.
    for (int i = 0; i < 5; ++i) {
        // Five steps of 30 add up to 150, past the original due time of 100, yet each reset counts
        // from now and leaves 100 to go.
        g_now += 30;
        EXPECT_TRUE(debounce->reset(100, true));
    }
    EXPECT_EQ(1, manager.notified);
    EXPECT_EQ(100u, manager.nextTimer());
    // A timer due before it, registered right after, is still reported.
    manager.registerTimer(50, record("early"));
    EXPECT_EQ(2, manager.notified);
    manager.nextTimer();
    // Brought forward: reported, even from behind another timer's due time.
    EXPECT_TRUE(debounce->reset(10, true));
    EXPECT_EQ(3, manager.notified);
    manager.nextTimer();
    EXPECT_TRUE(debounce->reset(10, false));  // unchanged due time
    // 400 counts from the last start, which was the reset to 10 at this same reading, so the timer
    // falls due after "early".
    EXPECT_TRUE(debounce->reset(400, false));  // later, from the last start
    EXPECT_EQ(3, manager.notified);
    g_now += 50;
    runDue();
    EXPECT_EQ(std::vector<std::string>{"early"}, fired);
    g_now += 400;
    runDue();
    EXPECT_EQ((std::vector<std::string>{"early", "debounce"}), fired);
}

TEST_F(TimerTest, ClockRollingBackExpiresEverything)
{
    manager.registerTimer(1000000, record("one-shot"));
    Timer::ptr r = manager.registerTimer(2000000, record("recurring"), true);
    g_now += 10;
    runDue();  // records the reading
    EXPECT_TRUE(fired.empty());
    LogCapture capture("ostrel:timer", ERROR);
    // The manager compares the clock with an earlier reading, which is why runDue was called once
    // beforehand.
    g_now -= 4999999;  // back by less than the threshold: nothing happens
    runDue();
    EXPECT_TRUE(fired.empty());
    g_now -= 5000001;
    runDue();
    // Timers that expire through a rollback are still handed out in due order.
    EXPECT_EQ((std::vector<std::string>{"one-shot", "recurring"}), fired);
    EXPECT_TRUE(capture.contains(" clock has rolled back from "));
    EXPECT_TRUE(capture.contains("; expiring all timers"));
    // The recurring one is re-armed from now.
    EXPECT_EQ(2000000u, manager.nextTimer());
}

TEST_F(TimerTest, RollbackThresholdIsReadAtEachCheck)
{
    // The manager already exists when the threshold is overridden, so this passes only if the
    // setting is read during the check and not at construction.
    ScopedConfigVarOverride threshold("timer.clockrolloverthreshold", "100");
    manager.registerTimer(1000000, record("t"));
    runDue();
    // One more than the threshold of 100, while the timer itself is still far from due.
    g_now -= 101;
    runDue();
    EXPECT_EQ(std::vector<std::string>{"t"}, fired);
}

TEST_F(TimerTest, ConditionalTimerRunsOnlyWhileItsObjectLives)
{
    std::shared_ptr<int> alive = std::make_shared<int>(1);
    boost::shared_ptr<int> cond(new int(1));
    manager.registerConditionalTimer(10, record("alive"), boost::weak_ptr<void>(cond), true);
    g_now += 10;
    runDue();
    EXPECT_EQ(std::vector<std::string>{"alive"}, fired);
    // The manager holds only a weak pointer, so this drops the last owner. The recurring timer
    // still comes due, but its callback is skipped and the skip is logged.
    cond.reset();
    LogCapture capture("ostrel:timer", DEBUG);
    g_now += 10;
    runDue();
    EXPECT_EQ(1u, fired.size());
    EXPECT_TRUE(capture.contains(" Conditionally skip in stubOnTimer!"));
}

TEST_F(TimerTest, DestroyingTheManagerRunsNothing)
{
    bool ran = false;
    {
        CountingManager local;
        // A delay of 0 makes the timer due at once, yet registering does not run it, and neither
        // does the destructor at the end of the block.
        local.registerTimer(0, [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}
