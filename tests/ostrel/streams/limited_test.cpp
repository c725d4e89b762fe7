/*
 * Runs three wrapping streams against parents whose behaviour the tests control: one caps the
 * bytes passed through, one exposes a single direction and one calls back on events. A memory
 * stream serves as parent where the bytes matter, and a recording stream where the forwarded calls
 * matter. The recorded text, such as "read 3" or "close 2", shows what got through the wrapper. A
 * failing parent defined here drives the error paths. A wrapper's own position is asked for by
 * seeking 0 from the current place.
 */
#include "ostrel/streams/limited.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ostrel/exception.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/notify.h"
#include "ostrel/streams/singleplex.h"
#include "streams_util.h"

using namespace Ostrel;
using kivotest::RecordingStream;

namespace {

// The stream is built from a filled buffer and not by writing to it, so its position is 0 and
// reads begin at the first byte.
MemoryStream::ptr memoryWith(const std::string &data)
{
    Buffer b;
    b.appendBytes(data);
    return boost::make_shared<MemoryStream>(b);
}

// A parent whose size raises a standard runtime error, or whose operations fail on demand.
class FailingStream : public RecordingStream
{
public:
    // Switches the failures of read, write, flush and close. The size fails whatever this is set
    // to.
    bool failAll = false;
    std::int64_t size() override { throw std::runtime_error("no size"); }
    using RecordingStream::read;
    // Overrides the buffer form alone. The using declaration keeps the base's other read overloads
    // visible, which this override would otherwise hide.
    size_t read(Buffer &buffer, size_t length) override
    {
        if (failAll)
            throw UnexpectedEofException();
        return RecordingStream::read(buffer, length);
    }
    using RecordingStream::write;
    size_t write(const Buffer &buffer, size_t length) override
    {
        // Checked before forwarding, so a call that fails never reaches the recording base.
        if (failAll)
            throw std::runtime_error("write failed");
        return RecordingStream::write(buffer, length);
    }
    void flush(bool flushParent) override
    {
        if (failAll)
            throw std::runtime_error("flush failed");
        RecordingStream::flush(flushParent);
    }
    void close(CloseType type) override
    {
        if (failAll)
            throw std::runtime_error("close failed");
        RecordingStream::close(type);
    }
};

}  // namespace

TEST(LimitedStreamTest, ReadsStopAtTheLimit)
{
    LimitedStream s(memoryWith(std::string(100, 'x')), 10);
    Buffer out;
    // The request is clipped to the limit: 10 of 64 bytes come back although the parent holds 100.
    EXPECT_EQ(10u, s.read(out, 64));
    // Reaching the limit looks like a normal end of data, a read of 0 bytes.
    EXPECT_EQ(0u, s.read(out, 64));
    EXPECT_EQ(std::string(10, 'x'), out.asString());
    EXPECT_EQ(10, s.seek(0, Stream::CURRENT));
}

TEST(LimitedStreamTest, WritesStopAtTheLimit)
{
    auto parent = boost::make_shared<MemoryStream>();
    LimitedStream s(parent, 10);
    // A write that crosses the limit is shortened and returns what it took, 10 of 15 bytes. The
    // exception comes with the next write, when no room is left.
    EXPECT_EQ(10u, s.write("0123456789ABCDE", 15));
    EXPECT_THROW(s.write("x", 1), WriteBeyondEofException);
    EXPECT_EQ("0123456789", parent->buffer().asString());
}

TEST(LimitedStreamTest, ShortParentStrictAndNot)
{
    // The parent ends 6 bytes before the limit. Without strict, that early end is passed on as a
    // read of 0 bytes.
    LimitedStream lax(memoryWith("abcd"), 10);
    Buffer out;
    EXPECT_EQ(4u, lax.read(out, 10));
    EXPECT_EQ(0u, lax.read(out, 10));

    LimitedStream strict(memoryWith("abcd"), 10);
    strict.strict = true;
    // Strict mode still hands over the 4 bytes that exist. It raises on the following read, which
    // finds the parent empty at position 4 of 10.
    EXPECT_EQ(4u, strict.read(out, 10));
    EXPECT_THROW(strict.read(out, 10), UnexpectedEofException);
}

TEST(LimitedStreamTest, ZeroLimit)
{
    LimitedStream s(memoryWith("abcd"), 0);
    Buffer out;
    // The limit is reached before the first byte, so the first read already returns 0 and the
    // first write already raises.
    EXPECT_EQ(0u, s.read(out, 10));
    EXPECT_THROW(s.write("x", 1), WriteBeyondEofException);
}

TEST(LimitedStreamTest, SizeAndCapabilities)
{
    LimitedStream overFile(memoryWith("abcd"), 10);
    // The size is the smaller of the parent's 4 bytes and the limit of 10.
    EXPECT_EQ(4, overFile.size());
    EXPECT_TRUE(overFile.canTell());
    EXPECT_TRUE(overFile.hasSize());
    EXPECT_TRUE(overFile.canSeek());
    // The memory parent can truncate and find, but the wrapper does not offer either.
    EXPECT_FALSE(overFile.canTruncate());
    EXPECT_FALSE(overFile.canFind());
    EXPECT_FALSE(overFile.canUnread());

    auto noSize = boost::make_shared<RecordingStream>();
    LimitedStream overPipe(noSize, 10);
    // A parent without a size leaves the limit as the answer.
    EXPECT_EQ(10, overPipe.size());
    EXPECT_FALSE(overPipe.canSeek());

    auto failing = boost::make_shared<FailingStream>();
    // The parent now claims to have a size, yet asking for it throws. The wrapper must absorb that
    // error and fall back to its limit of 12.
    failing->sized = true;
    LimitedStream overFailing(failing, 12);
    EXPECT_EQ(12, overFailing.size());
}

TEST(LimitedStreamTest, SeekThroughTheParent)
{
    LimitedStream s(memoryWith("0123456789abcdef"), 10);
    EXPECT_EQ(4, s.seek(4, Stream::BEGIN));
    Buffer out;
    s.read(out, 2);
    EXPECT_EQ("45", out.asString());
    // Counted from the limit and not from the parent's 16 bytes: 10 - 2 = 8, which leaves "89" for
    // the next read.
    EXPECT_EQ(8, s.seek(-2, Stream::END));  // the end is the limit
    out.clear();
    EXPECT_EQ(2u, s.read(out, 100));
    EXPECT_EQ("89", out.asString());
    EXPECT_EQ(10, s.seek(10, Stream::BEGIN));  // the same position: told, not moved

    // Over a parent that cannot seek, seeking reports the position.
    auto pipe = boost::make_shared<RecordingStream>();
    pipe->data = "abcdef";
    LimitedStream overPipe(pipe, 5);
    overPipe.read(out, 3);
    EXPECT_EQ(3, overPipe.seek(0, Stream::CURRENT));
    EXPECT_TRUE(pipe->calls.size() == 1);  // only the read reached the parent
}

TEST(LimitedStreamTest, PutBackMovesThePositionBack)
{
    auto parent = boost::make_shared<RecordingStream>();
    parent->data = "abcdef";
    LimitedStream s(parent, 5);
    Buffer out;
    EXPECT_EQ(5u, s.read(out, 10));
    // The first two bytes of the buffer go back to the parent, and the wrapper's position drops
    // from 5 to 3, so they count against the limit again.
    s.putBack(out, 2);
    EXPECT_EQ("putBack ab", parent->lastCall());
    EXPECT_EQ(3, s.seek(0, Stream::CURRENT));
}

TEST(SingleplexStreamTest, Capabilities)
{
    auto parent = boost::make_shared<RecordingStream>();
    // The parent can do everything asked about below, so a false answer comes from the wrapper's
    // direction.
    parent->truncatable = parent->findable = parent->unreadable = parent->seekable = true;
    SingleplexStream reader(parent, SingleplexStream::READ);
    SingleplexStream writer(parent, SingleplexStream::WRITE);
    EXPECT_TRUE(reader.canRead());
    EXPECT_FALSE(reader.canWrite());
    EXPECT_FALSE(writer.canRead());
    EXPECT_TRUE(writer.canWrite());
    EXPECT_FALSE(reader.canTruncate());
    EXPECT_TRUE(writer.canTruncate());
    EXPECT_TRUE(reader.canFind());
    EXPECT_FALSE(writer.canFind());
    EXPECT_TRUE(reader.canUnread());
    EXPECT_FALSE(writer.canUnread());
    EXPECT_TRUE(reader.canSeek());
    // The wrapper asks its parent at the time of the call and does not keep an answer from its
    // construction.
    parent->findable = false;
    EXPECT_FALSE(reader.canFind());
}

TEST(SingleplexStreamTest, CloseMapsToTheParentsDirections)
{
    // A close that leaves out the wrapper's own direction does nothing. Otherwise a parent that
    // can half-close gets that one direction, 1 for reading or 2 for writing, and a parent that
    // cannot gets a full close, 3.
    struct Case
    {
        SingleplexStream::Type type;
        bool halfClose;
        Stream::CloseType close;
        std::string expected;  // the parent's call, or "" for none
    } cases[] = {
        {SingleplexStream::WRITE, false, Stream::BOTH, "close 3"},
        {SingleplexStream::WRITE, false, Stream::READ, ""},
        {SingleplexStream::WRITE, true, Stream::BOTH, "close 2"},
        {SingleplexStream::WRITE, true, Stream::WRITE, "close 2"},
        {SingleplexStream::READ, true, Stream::BOTH, "close 1"},
        {SingleplexStream::READ, false, Stream::READ, "close 3"},
        {SingleplexStream::READ, true, Stream::WRITE, ""},
    };
    for (const Case &c : cases) {
        // A fresh parent for each case, so a call recorded by the previous case cannot pass for
        // this one.
        auto parent = boost::make_shared<RecordingStream>();
        parent->halfClose = c.halfClose;
        SingleplexStream s(parent, c.type);
        s.close(c.close);
        EXPECT_EQ(c.expected, parent->lastCall()) << c.type << " " << c.halfClose << " " << c.close;
    }
    auto parent = boost::make_shared<RecordingStream>();
    // The last argument turns ownership off, so closing the wrapper leaves the parent alone.
    SingleplexStream notOwning(parent, SingleplexStream::WRITE, false);
    notOwning.close(Stream::BOTH);
    EXPECT_TRUE(parent->calls.empty());
}

TEST(SingleplexStreamTest, ForwardsTransfersAndFlushesOnlyWhenWriting)
{
    auto parent = boost::make_shared<RecordingStream>();
    parent->data = "abc";
    SingleplexStream reader(parent, SingleplexStream::READ);
    char c[3];
    EXPECT_EQ(3u, reader.read(c, 3));
    // Flushing a read-only wrapper is dropped silently, so the read stays the parent's last call.
    reader.flush(true);
    EXPECT_EQ("read 3", parent->lastCall());
    SingleplexStream writer(parent, SingleplexStream::WRITE);
    Buffer b;
    b.appendBytes("xy", 2);
    EXPECT_EQ(2u, writer.write(b, 2));
    writer.flush(false);
    EXPECT_EQ("flush 0", parent->lastCall());
    EXPECT_EQ("xy", parent->written);
}

TEST(NotifyStreamTest, EndOfDataIsReportedOnEveryZeroRead)
{
    auto parent = boost::make_shared<RecordingStream>();
    parent->data = "ab";
    NotifyStream s(parent);
    int eofs = 0;
    s.notifyOnEof = [&] { ++eofs; };
    Buffer out;
    // A short read, 2 of 10 bytes, is not an end of data. The callback waits for a read that
    // returns 0.
    EXPECT_EQ(2u, s.read(out, 10));
    EXPECT_EQ(0, eofs);
    EXPECT_EQ(0u, s.read(out, 10));
    char c;
    EXPECT_EQ(0u, s.read(&c, 1));  // the pointer form goes through the buffer form
    EXPECT_EQ(2, eofs);
}

TEST(NotifyStreamTest, FailuresAreReportedAndStillRaised)
{
    auto parent = boost::make_shared<FailingStream>();
    parent->failAll = true;
    NotifyStream s(parent);
    int failures = 0, eofs = 0, flushes = 0, closes = 0;
    s.notifyOnException = [&] { ++failures; };
    s.notifyOnEof = [&] { ++eofs; };
    s.notifyOnFlush = [&] { ++flushes; };
    s.notifyOnClose = [&](Stream::CloseType) { ++closes; };
    Buffer b;
    b.appendBytes("x", 1);
    EXPECT_THROW(s.write(b, 1), std::runtime_error);
    // An exception that means end of file still counts as a failure. The end-of-data callback is
    // tied to a read returning 0.
    EXPECT_THROW(s.read(b, 1), UnexpectedEofException);
    EXPECT_THROW(s.flush(true), std::runtime_error);
    EXPECT_THROW(s.close(Stream::BOTH), std::runtime_error);
    // One failure for each of the four calls. The flush and close callbacks stay silent because
    // the parent's call did not succeed.
    EXPECT_EQ(4, failures);
    EXPECT_EQ(0, eofs);
    EXPECT_EQ(0, flushes);
    EXPECT_EQ(0, closes);
}

TEST(NotifyStreamTest, CloseAndFlushCallbacks)
{
    auto parent = boost::make_shared<RecordingStream>();
    NotifyStream notOwning(parent, false);
    std::vector<Stream::CloseType> closes;
    int flushes = 0;
    notOwning.notifyOnClose = [&](Stream::CloseType t) { closes.push_back(t); };
    notOwning.notifyOnFlush = [&] { ++flushes; };
    // The callback gets the close type even though a wrapper that does not own its parent forwards
    // no close.
    notOwning.close(Stream::WRITE);
    EXPECT_TRUE(parent->calls.empty());
    EXPECT_EQ(std::vector<Stream::CloseType>{Stream::WRITE}, closes);
    // Ownership affects closing alone: a flush still goes to the parent.
    notOwning.flush(false);
    EXPECT_EQ("flush 0", parent->lastCall());
    EXPECT_EQ(1, flushes);

    NotifyStream owning(parent, true);
    owning.close(Stream::BOTH);  // no callbacks set: nothing but the parent's close
    EXPECT_EQ("close 3", parent->lastCall());
}
