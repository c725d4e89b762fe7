#include "ostrel/streams/throttle.h"

#include <gtest/gtest.h>

#include <boost/function.hpp>

#include "ostrel/timer.h"
#include "ostrel/workerpool.h"
#include "streams_util.h"

using namespace Ostrel;
using kivotest::RecordingStream;

namespace {

// Records every sleep and ends it at once: the timer's callback (which reschedules the sleeping
// fiber) runs as soon as it is registered.
class InstantTimers : public TimerManager
{
public:
    std::vector<unsigned long long> sleeps;
    Timer::ptr registerTimer(unsigned long long us, boost::function<void()> dg,
                             bool recurring) override
    {
        sleeps.push_back(us);
        dg();
        return TimerManager::registerTimer(
            1ull << 40, [] {}, false);
    }
};

// Runs f on a fiber of a one-thread pool that uses the calling thread.
void onFiber(const boost::function<void()> &f)
{
    WorkerPool pool(1, true);
    pool.schedule(f);
    pool.stop();
}

}  // namespace

TEST(ThrottleStreamTest, ChunksAreATenthOfASecond)
{
    struct Case
    {
        unsigned int bps;
        size_t length;
        size_t expected;
    } cases[] = {
        {80000, 5000, 1000},
        {80000, 700, 700},
        {79, 100, 1},
        {8, 100, 1},
        {800, 5, 5},
        {0, 5000, 5000},  // no limit
        {0xFFFFFFFFu, 5000, 5000},  // no limit
        {80000, 0, 0},  // nothing asked, nothing moved
    };
    for (const Case &c : cases) {
        auto parent = boost::make_shared<RecordingStream>();
        parent->data = std::string(10000, 'x');
        ThrottleStream s(
            parent, [&] { return c.bps; }, nullptr);
        Buffer out;
        EXPECT_EQ(c.expected, s.read(out, c.length)) << c.bps << " " << c.length;
        Buffer in;
        in.appendBytes(std::string(c.length, 'y'));
        if (c.length > 0) {
            EXPECT_EQ(c.expected, s.write(in, c.length)) << c.bps << " " << c.length;
        }
    }
}

TEST(ThrottleStreamTest, EmptyRateFunctionRaises)
{
    ThrottleStream s(boost::make_shared<RecordingStream>(), ThrottleStream::RateFunction(),
                     nullptr);
    Buffer out;
    EXPECT_THROW(s.read(out, 1), boost::bad_function_call);
    EXPECT_THROW(s.write(out, 1), boost::bad_function_call);
}

TEST(ThrottleStreamTest, SleepsOnlyWhenTheLastChunkWasEarlyAndAtMost100ms)
{
    InstantTimers timers;
    unsigned int bps = 800;  // 10 bytes per chunk: each chunk takes 100 ms at the rate
    auto parent = boost::make_shared<RecordingStream>();
    parent->data = std::string(1000, 'x');
    onFiber([&] {
        ThrottleStream s(
            parent, [&] { return bps; }, &timers);
        Buffer out;
        s.read(out, 100);  // throttling starts: no sleep
        EXPECT_TRUE(timers.sleeps.empty());
        s.read(out, 100);  // the previous chunk went at once: sleep close to 100 ms
        ASSERT_EQ(1u, timers.sleeps.size());
        EXPECT_LE(timers.sleeps[0], 100000u);
        EXPECT_GT(timers.sleeps[0], 50000u);
        bps = 8;  // a chunk of 1 byte would take a second: the sleep is still capped
        s.read(out, 100);
        s.read(out, 100);
        ASSERT_EQ(3u, timers.sleeps.size());
        EXPECT_EQ(100000u, timers.sleeps[2]);
        // Unthrottled calls forget the last chunk: the next throttled call does not sleep.
        bps = 0;
        EXPECT_EQ(100u, s.read(out, 100));
        bps = 800;
        s.read(out, 100);
        EXPECT_EQ(3u, timers.sleeps.size());
        // The write side keeps its own state.
        Buffer in;
        in.appendBytes(std::string(100, 'y'));
        EXPECT_EQ(10u, s.write(in, 100));
        EXPECT_EQ(3u, timers.sleeps.size());
        EXPECT_EQ(10u, s.write(in, 100));
        EXPECT_EQ(4u, timers.sleeps.size());
    });
    EXPECT_EQ(4u, timers.sleeps.size());  // the fiber ran to its end
}
