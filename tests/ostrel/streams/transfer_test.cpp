/*
 * Checks transferStream with in-memory sources and sinks: the count it returns, the bytes that
 * arrive, the sizes it asks for and the failure it raises. Each parameterised body goes through
 * run() twice, on the test's own thread and on a fiber of a pool, and must give the same results
 * both ways. The later tests need a scheduler and look at the interleaving itself, with streams
 * that note a read in progress or the fiber that writes. Expected bytes come from transferPattern,
 * whose shorter results are prefixes of its longer ones, so a partial copy can be checked from its
 * length.
 */
#include "ostrel/streams/transfer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/null.h"
#include "ostrel/workerpool.h"
#include "streams_util.h"

using namespace Ostrel;
using kivotest::ChunkedSource;
using kivotest::RecordingStream;
using kivotest::runOnFiber;

namespace {

// Steps 7 letters per byte and one more every 251 bytes, so that chunks of a power of two do not
// all start alike. Index 1 gives 'h'; index 251 gives 1757 + 1 = 1758, which is 16 modulo 26, so
// 'q'.
std::string transferPattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + (i * 7 + i / 251) % 26);
    return s;
}

// A type of its own, so that EXPECT_THROW can tell a failed read from an early end or a failed
// write.
struct ReadFailure : std::runtime_error
{
    ReadFailure() : std::runtime_error("read failed") {}
};

// Fails on its nth read.
class FailingSource : public ChunkedSource
{
public:
    FailingSource(std::string data, int failAt)
        : ChunkedSource(std::move(data), {}), m_failAt(failAt)
    {}
    using ChunkedSource::read;
    size_t read(Buffer &buffer, size_t length) override
    {
        // Counted from 1 and compared for equality: with failAt 3, two reads succeed, the third
        // throws, and a fourth would go through again.
        if (++m_reads == m_failAt)
            throw ReadFailure();
        return ChunkedSource::read(buffer, length);
    }

private:
    int m_failAt;
    int m_reads = 0;
};

// Parameter: whether the copy runs on a fiber of a scheduler (overlapped) or on a plain thread.
class TransferTest : public ::testing::TestWithParam<bool>
{
protected:
    void run(const std::function<void()> &f)
    {
        if (GetParam()) {
            WorkerPool pool(2, false);
            runOnFiber(pool, f);
        } else {
            f();
        }
    }
};

}  // namespace

TEST_P(TransferTest, NothingToTransferReadsNothing)
{
    run([] {
        // Held by a shared pointer, unlike the sources of the other tests, so the call with a
        // pointer and a reference is used here too.
        auto source = boost::make_shared<ChunkedSource>("data", std::vector<size_t>{});
        RecordingStream dst;
        EXPECT_EQ(0u, transferStream(source, dst, 0));
        EXPECT_EQ(0u, source->reads);
        EXPECT_TRUE(dst.calls.empty());
    });
}

TEST_P(TransferTest, EmptySource)
{
    run([] {
        ChunkedSource empty("", {});
        RecordingStream dst;
        EXPECT_EQ(0u, transferStream(empty, dst));
        ChunkedSource empty2("", {});
        // The same empty source is an error as soon as a count is given: 10 bytes were asked for
        // and none came.
        EXPECT_THROW(transferStream(empty2, dst, 10), UnexpectedEofException);
        EXPECT_TRUE(dst.calls.empty());
    });
}

TEST_P(TransferTest, ExactCountLeavesTheRestUnread)
{
    run([] {
        ChunkedSource source(transferPattern(250), {});
        RecordingStream dst;
        EXPECT_EQ(100u, transferStream(source, dst, 100));
        EXPECT_EQ(transferPattern(100), dst.written);
        // Asking for more than the count would take bytes from the source that the caller still
        // expects to find there.
        for (size_t asked : source.requested)
            EXPECT_LE(asked, 100u);
        Buffer rest;
        // 250 - 100 = 150 bytes must be left, although 1000 are asked for.
        EXPECT_EQ(150u, source.read(rest, 1000));
    });
}

TEST_P(TransferTest, UntilTheEndInChunks)
{
    run([] {
        ChunkedSource source(transferPattern(200000), {});
        RecordingStream dst;
        EXPECT_EQ(200000u, transferStream(source, dst));
        EXPECT_EQ(transferPattern(200000), dst.written);
        // 200000 = 3 * 65536 + 3392, and without a count only a read of 0 shows the end, so each
        // request is for a full chunk.
        ASSERT_EQ(5u, source.requested.size());  // four reads of data and the final read of 0
        for (size_t asked : source.requested)
            EXPECT_EQ(65536u, asked);
    });
}

TEST_P(TransferTest, ShortSourceRaisesAfterWritingEverythingRead)
{
    run([] {
        std::vector<std::string> errors;
        {
            ostreltest::LogCapture log("ostrel:stream:transfer");
            ChunkedSource source(transferPattern(150000), {});
            RecordingStream dst;
            EXPECT_THROW(transferStream(source, dst, 200000), UnexpectedEofException);
            // Copied out while the capture still exists; the checks on the text come after it has
            // gone.
            errors = log.texts(ERROR);
            EXPECT_EQ(transferPattern(150000), dst.written);
        }
        ASSERT_EQ(1u, errors.size());
        // Position 0 means the message starts with this text; the source's description after it is
        // left open.
        EXPECT_EQ(0u, errors[0].find("only read 150000/200000 from "));
    });
}

TEST_P(TransferTest, DestinationTakingSmallWritesGetsEverything)
{
    run([] {
        // Reads of uneven sizes meet a sink limited to 1000 bytes a call, so a 3000-byte chunk
        // takes at least three writes, and a remainder that was dropped would show in the
        // comparison.
        ChunkedSource source(transferPattern(10000), {3000, 17, 4000});
        RecordingStream dst;
        dst.maxWrite = 1000;
        EXPECT_EQ(10000u, transferStream(source, dst));
        EXPECT_EQ(transferPattern(10000), dst.written);
    });
}

TEST_P(TransferTest, IntoTheNullStreamOnlyReads)
{
    run([] {
        ChunkedSource source(transferPattern(300000), {});
        EXPECT_EQ(300000u, transferStream(source, NullStream::get()));
        ChunkedSource exact(transferPattern(300000), {});
        // The count holds for this destination as well: 123456 = 65536 + 57920, so the copy stops
        // inside the second chunk.
        EXPECT_EQ(123456u, transferStream(exact, NullStream::get(), 123456));
        ChunkedSource shortOne(transferPattern(1000), {});
        EXPECT_THROW(transferStream(shortOne, NullStream::get(), 2000), UnexpectedEofException);
    });
}

TEST_P(TransferTest, ChunkSizeFromConfiguration)
{
    // Set before run(), so that the copies in the body see it, and in force until the test ends.
    ScopedConfigVarOverride chunk("transferstream.chunksize", "1000");
    run([] {
        ChunkedSource source(transferPattern(3500), {});
        MemoryStream dst;
        EXPECT_EQ(3500u, transferStream(source, dst));
        EXPECT_EQ(transferPattern(3500), dst.buffer().asString());
        // The reads return 1000, 1000, 1000, 500 and 0 bytes; the request stays at 1000 even when
        // less is left.
        EXPECT_EQ((std::vector<size_t>{1000, 1000, 1000, 1000, 1000}), source.requested);
    });
    // A chunk of 0 would end every copy at once: the setting refuses it.
    EXPECT_FALSE(Config::lookup("transferstream.chunksize")->fromString("0"));
}

TEST_P(TransferTest, ReadFailurePropagates)
{
    run([] {
        FailingSource source(transferPattern(300000), 3);
        RecordingStream dst;
        EXPECT_THROW(transferStream(source, dst), ReadFailure);
        // The two chunks read before the failure were written (or were being written).
        EXPECT_LE(dst.written.size(), 131072u);
        // How much was written before the failure may vary, but it must be an unbroken run from
        // the start of the source.
        EXPECT_EQ(transferPattern(dst.written.size()), dst.written);
    });
}

// The parameter also names the test, which ends in "/OnScheduler" or "/WithoutScheduler".
INSTANTIATE_TEST_SUITE_P(Modes, TransferTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "OnScheduler" : "WithoutScheduler";
                         });

// With a scheduler, the read of the next chunk runs while the previous one is written.
TEST(TransferOverlapTest, ReadAndWriteRunAtTheSameTime)
{
    class SlowSource : public ChunkedSource
    {
    public:
        using ChunkedSource::ChunkedSource;
        std::atomic<bool> reading{false};
        using ChunkedSource::read;
        size_t read(Buffer &buffer, size_t length) override
        {
            // Set before the yield and cleared after the read, so a writer that gets its turn in
            // between sees true.
            reading = true;
            Scheduler::yield();  // let the writer run while this read is in progress
            size_t n = ChunkedSource::read(buffer, length);
            reading = false;
            return n;
        }
    };
    class WatchingSink : public RecordingStream
    {
    public:
        SlowSource *source = nullptr;
        int overlaps = 0;
        using RecordingStream::write;
        size_t write(const Buffer &buffer, size_t length) override
        {
            if (source->reading)
                ++overlaps;
            // Gives the reading side a turn while this write is still open.
            Scheduler::yield();
            return RecordingStream::write(buffer, length);
        }
    };
    WorkerPool pool(1, false);
    runOnFiber(pool, [] {
        SlowSource source(transferPattern(65536 * 6), std::vector<size_t>{});
        WatchingSink dst;
        // Must be set before the copy starts, as write() follows the pointer without a check.
        dst.source = &source;
        EXPECT_EQ(65536u * 6, transferStream(source, dst));
        EXPECT_EQ(transferPattern(65536 * 6), dst.written);
        // Six full chunks make six writes if each is taken whole, and each can meet the read of
        // the next chunk, the last one the read that finds the end. Asking for 4 leaves room for
        // the order in which the fibers run.
        EXPECT_GE(dst.overlaps, 4);
    });
}

// A first read that comes back short most likely met the end: the cycle after it runs on the
// calling fiber, without fibers of its own, and ends as an overlapped cycle would.
TEST(TransferOverlapTest, ShortFirstReadRunsTheNextCycleOnTheCallingFiber)
{
    class FiberWatchingSink : public RecordingStream
    {
    public:
        std::vector<Fiber::ptr> writers;
        using RecordingStream::write;
        size_t write(const Buffer &buffer, size_t length) override
        {
            writers.push_back(Fiber::current());
            return RecordingStream::write(buffer, length);
        }
    };
    WorkerPool pool(2, false);
    runOnFiber(pool, [] {
        // Short first read, then the end: everything on the caller.
        ChunkedSource small(transferPattern(1000), {});
        FiberWatchingSink dst;
        EXPECT_EQ(1000u, transferStream(small, dst));
        EXPECT_EQ(transferPattern(1000), dst.written);
        // Without a write the loop below would pass without having compared anything.
        ASSERT_FALSE(dst.writers.empty());
        for (const Fiber::ptr &f : dst.writers)
            EXPECT_EQ(Fiber::current(), f);
        // One read for the 1000 bytes and one that returns 0.
        EXPECT_EQ(2u, small.reads);

        // Short first read but more to come: every byte arrives, later cycles overlap again.
        ChunkedSource stuttering(transferPattern(300000), {100});
        FiberWatchingSink more;
        EXPECT_EQ(300000u, transferStream(stuttering, more));
        EXPECT_EQ(transferPattern(300000), more.written);
        bool elsewhere = false;
        for (const Fiber::ptr &f : more.writers)
            elsewhere = elsewhere || f != Fiber::current();
        // One write on another fiber is enough, since the cycle after the short read stays on the
        // caller.
        EXPECT_TRUE(elsewhere);
    });
}

TEST(TransferOverlapTest, ShortFirstReadThenAFailureStillWritesWhatCameBefore)
{
    class FailingWriter : public RecordingStream
    {
    public:
        using RecordingStream::write;
        // std::logic_error is no base of ReadFailure, nor the other way round, so the type caught
        // shows which side's failure was raised.
        size_t write(const Buffer &, size_t) override { throw std::logic_error("write failed"); }
    };
    WorkerPool pool(2, false);
    runOnFiber(pool, [] {
        // The second read fails: the first chunk is written all the same, then the read's
        // failure is raised.
        FailingSource source(transferPattern(1000), 2);
        RecordingStream dst;
        EXPECT_THROW(transferStream(source, dst), ReadFailure);
        EXPECT_EQ(transferPattern(1000), dst.written);
        // Both fail: the read's failure comes first.
        FailingSource again(transferPattern(1000), 2);
        FailingWriter refusing;
        EXPECT_THROW(transferStream(again, refusing), ReadFailure);
        // Only the write fails.
        ChunkedSource fine(transferPattern(1000), {});
        FailingWriter refusingOnly;
        EXPECT_THROW(transferStream(fine, refusingOnly), std::logic_error);
    });
}
