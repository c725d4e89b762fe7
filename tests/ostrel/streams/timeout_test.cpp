// Time-outs over real socket pairs on an I/O manager, whose timers fire on its own threads.
#include "ostrel/streams/timeout.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ostrel/exception.h"
#include "ostrel/fibersynchronization.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/streams/handle.h"
#include "streams_util.h"

using namespace Ostrel;
using kivotest::runOnFiber;

namespace {

// Counts what reaches the parent.
class Counting : public FilterStream
{
public:
    using FilterStream::FilterStream;
    std::atomic<int> reads{0}, writes{0}, cancels{0}, lateCancels{0};
    std::atomic<bool> returned{false};  // set by the test once a read has returned

    using FilterStream::read;
    size_t read(Buffer &buffer, size_t length) override
    {
        ++reads;
        return parent()->read(buffer, length);
    }
    using FilterStream::write;
    size_t write(const Buffer &buffer, size_t length) override
    {
        ++writes;
        return parent()->write(buffer, length);
    }
    void cancelRead() override
    {
        ++cancels;
        if (returned.load())
            ++lateCancels;
        parent()->cancelRead();
    }
};

struct Pair
{
    Pair(IOManager &io)
    {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        peerFd = fds[1];
        auto handle = boost::make_shared<HandleStream>(
            platform::adoptFd(fds[0], platform::FdKind::Socket), &io);
        counting = boost::make_shared<Counting>(handle, true);
        stream = boost::make_shared<TimeoutStream>(counting, io);
    }
    ~Pair() { ::close(peerFd); }
    int peerFd;
    boost::shared_ptr<Counting> counting;
    TimeoutStream::ptr stream;
};

void peerWrite(int fd, const char *text, size_t n)
{
    // The other end may be closed already: never die of SIGPIPE.
    ::send(fd, text, n, MSG_NOSIGNAL);
}

void writeLater(int fd, int ms, const char *text)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ::send(fd, text, strlen(text), MSG_NOSIGNAL);
}

// Each test drives a time-out stream over a fresh socket pair on a fiber of its I/O manager.
class TimeoutStreamTest : public ::testing::Test
{
protected:
    // Runs body on a fiber with a new pair and closes the stream once body is done.
    void withPair(const std::function<void(Pair &)> &body)
    {
        runOnFiber(io, [&] {
            Pair p(io);
            body(p);
            p.stream->close();
        });
    }

    IOManager io{2, false};
};

}  // namespace

TEST_F(TimeoutStreamTest, ReadTimeoutFiresOnceAndStays)
{
    withPair([&](Pair &p) {
        p.stream->setReadTimeout(200000);
        Buffer b;
        EXPECT_THROW(p.stream->read(b, 10), TimedOutException);
        EXPECT_EQ(1, p.counting->cancels.load());
        EXPECT_EQ(1, p.counting->reads.load());
        peerWrite(p.peerFd, "late", 4);
        // Every later read fails at once without reaching the parent.
        for (int i = 0; i < 3; ++i)
            EXPECT_THROW(p.stream->read(b, 10), TimedOutException);
        EXPECT_EQ(1, p.counting->reads.load());
        // The write side is independent.
        Buffer out;
        out.appendBytes("ok", 2);
        EXPECT_EQ(2u, p.stream->write(out, 2));
    });
}

TEST_F(TimeoutStreamTest, ReadInTimeLeavesNoTimerAndEachReadIsTimedFromItsStart)
{
    withPair([&](Pair &p) {
        // The margins are wide so that a loaded machine cannot turn a read in time into a late
        // one: the second read's data comes 1.4 s before its limit.
        p.stream->setReadTimeout(2000000);
        peerWrite(p.peerFd, "now", 3);
        Buffer b;
        EXPECT_EQ(3u, p.stream->read(b, 10));
        EXPECT_EQ(~0ull, io.nextTimer());  // nothing left behind
        sleep(io, 1600000);
        // This read starts 1.6 s after the first one and gets its data 0.6 s later: past the limit
        // counted from the first read, well within the one counted from its own start.
        std::thread writer(writeLater, p.peerFd, 600, "later");
        EXPECT_EQ(5u, p.stream->read(b, 10));
        writer.join();
        EXPECT_EQ(0, p.counting->cancels.load());
        EXPECT_EQ("nowlater", b.asString());
    });
}

TEST_F(TimeoutStreamTest, RemovingTheTimeoutDuringARead)
{
    withPair([&](Pair &p) {
        p.stream->setReadTimeout(1000000);
        FiberEvent done(false);
        std::string got;
        io.schedule([&] {
            Buffer b;
            try {
                p.stream->read(b, 10);
                got = b.asString();
            } catch (...) {
                got = "failed";
            }
            done.set();
        });
        sleep(io, 50000);
        // The waiting read now waits without limit; it is still waiting well past the old one.
        p.stream->setReadTimeout(~0ull);
        sleep(io, 1500000);
        peerWrite(p.peerFd, "data", 4);
        done.wait();
        EXPECT_EQ("data", got);
        EXPECT_EQ(0, p.counting->cancels.load());
    });
}

TEST_F(TimeoutStreamTest, SettingATimeoutDuringAReadAppliesToIt)
{
    withPair([&](Pair &p) {
        FiberEvent done(false);
        bool timedOut = false;
        io.schedule([&] {
            Buffer b;
            try {
                p.stream->read(b, 10);
            } catch (TimedOutException &) {
                timedOut = true;
            }
            done.set();
        });
        sleep(io, 50000);
        p.stream->setReadTimeout(100000);
        done.wait();
        EXPECT_TRUE(timedOut);
    });
}

TEST_F(TimeoutStreamTest, ForeignCancelIsAnAbortNotATimeout)
{
    withPair([&](Pair &p) {
        p.stream->setReadTimeout(5000000);
        FiberEvent done(false);
        bool aborted = false, timedOut = false;
        io.schedule([&] {
            Buffer b;
            try {
                p.stream->read(b, 10);
            } catch (TimedOutException &) {
                timedOut = true;
            } catch (OperationAbortedException &) {
                aborted = true;
            }
            done.set();
        });
        sleep(io, 50000);
        p.counting->parent()->cancelRead();
        done.wait();
        EXPECT_TRUE(aborted);
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(~0ull, io.nextTimer());
    });
}

TEST_F(TimeoutStreamTest, WriteTimeout)
{
    withPair([&](Pair &p) {
        p.stream->setWriteTimeout(200000);
        Buffer big;
        big.appendBytes(std::string(1 << 20, 'w'));
        bool timedOut = false;
        // Nobody reads: the socket fills up and a write waits until the time-out.
        for (int i = 0; i < 1000 && !timedOut; ++i) {
            try {
                p.stream->write(big, big.readableSize());
            } catch (TimedOutException &) {
                timedOut = true;
            }
        }
        EXPECT_TRUE(timedOut);
        EXPECT_THROW(p.stream->write(big, 1), TimedOutException);
        Buffer in;
        peerWrite(p.peerFd, "r", 1);
        EXPECT_EQ(1u, p.stream->read(in, 1));  // reading still works
    });
}

// Data arriving right at the deadline: whichever wins, a read that returned its data must not be
// followed by a cancel of the parent, and a time-out is reported only for a read that failed.
TEST_F(TimeoutStreamTest, ReadCompletingAsTheTimerFiresStaysConsistent)
{
    int succeeded = 0, timedOut = 0;
    for (int round = 0; round < 150; ++round) {
        Pair p(io);
        std::thread writer(writeLater, p.peerFd, 10, "x");
        runOnFiber(io, [&] {
            p.stream->setReadTimeout(10000);
            Buffer b;
            try {
                p.stream->read(b, 1);
                p.counting->returned = true;
                ++succeeded;
                // Stray timer callbacks get their chance to run now.
                sleep(io, 20000);
                EXPECT_EQ(0, p.counting->lateCancels.load()) << "round " << round;
                int cancelsBefore = p.counting->cancels.load();
                peerWrite(p.peerFd, "y", 1);
                try {
                    EXPECT_EQ(1u, p.stream->read(b, 1));
                    EXPECT_EQ(0, cancelsBefore) << "round " << round;
                } catch (TimedOutException &) {
                    // Only when the timer had fired before the first read saw its data.
                    EXPECT_EQ(1, cancelsBefore) << "round " << round;
                }
            } catch (TimedOutException &) {
                ++timedOut;
            }
            p.stream->close();
        });
        writer.join();
    }
    EXPECT_EQ(150, succeeded + timedOut);
}

TEST(TimeoutHandlerTest, StartCancelAndDestroy)
{
    IOManager io(1, false);
    runOnFiber(io, [&] {
        boost::shared_ptr<FiberMutex> lock(new FiberMutex);
        int fired = 0;
        {
            TimeoutHandler handler(io, lock);
            EXPECT_EQ(~0ull, handler.timeout());
            ScopedLockImpl<FiberMutex> guard(*lock);
            handler.startTimer();  // no time-out: no timer
            EXPECT_EQ(~0ull, io.nextTimer());
            EXPECT_FALSE(handler.cancelTimer());
            handler.setTimeout(60000000, [&] { ++fired; });
            handler.startTimer();
            EXPECT_NE(~0ull, io.nextTimer());
            EXPECT_FALSE(handler.cancelTimer());
            EXPECT_EQ(~0ull, io.nextTimer());
            handler.startTimer();
        }
        // The handler went with its timer still pending: the timer is cancelled.
        EXPECT_EQ(~0ull, io.nextTimer());
        EXPECT_EQ(0, fired);
    });
}
