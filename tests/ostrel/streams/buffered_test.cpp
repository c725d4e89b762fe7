/*
 * Checks a buffered stream's read-ahead and write-behind against in-memory parents whose chunk
 * sizes, write limits and failures the tests choose. Most checks look at both ends: what the
 * caller gets back, and which requests or bytes reach the parent. Behind the seek, write and
 * truncate cases lies one rule: the caller's logical position is the parent's position, less the
 * bytes read ahead, plus the output still pending. Pending output belongs at the logical position,
 * so read-ahead has to be taken back before that output is sent. The last two tests make random
 * walks and compare the stream with a plain string and an index.
 */
#include "ostrel/streams/buffered.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/streams/memory.h"
#include "streams_util.h"

using namespace Ostrel;
using kivotest::ChunkedSource;
using kivotest::RecordingStream;

namespace {

// A type of its own, so that an EXPECT_THROW on it proves the parent's exception came through
// unchanged and was not replaced by one of the stream's.
struct ParentError : std::runtime_error
{
    ParentError() : std::runtime_error("parent failed") {}
};

// A parent whose reads or writes fail on demand.
class FlakyStream : public RecordingStream
{
public:
    int failWrites = 0;  // the next this many writes raise
    // Negative means reads do not fail. The count stops at 0 and stays there, so once reads start
    // to raise they go on raising, unlike failWrites, which runs out and lets later writes
    // succeed.
    int failReadsAfter = -1;  // reads after this many succeed raise
    using RecordingStream::read;
    size_t read(Buffer &buffer, size_t length) override
    {
        // Zero is tested before the decrement: with 1, the first read lowers the count to 0 and
        // succeeds, and the second raises.
        if (failReadsAfter == 0)
            throw ParentError();
        if (failReadsAfter > 0)
            --failReadsAfter;
        return RecordingStream::read(buffer, length);
    }
    using RecordingStream::write;
    size_t write(const Buffer &buffer, size_t length) override
    {
        // Raises before the base class sees the buffer, so a failed write takes no bytes and
        // leaves no entry in the recorded calls.
        if (failWrites > 0) {
            --failWrites;
            throw ParentError();
        }
        return RecordingStream::write(buffer, length);
    }
};

// Byte i is first + i % 26, so a slice compared with substr shows a wrong offset unless the error
// is a multiple of 26. With the default, text(100) has 'u' at 20 and starts again with 'a' at 26.
std::string text(size_t n, char first = 'a')
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = first + i % 26;
    return s;
}

// A buffered stream of 50 bytes over a 100-byte memory stream, after a first read of 10 bytes
// that read 50 ahead: 40 bytes stay in the read-ahead.
struct ReadAhead
{
    ReadAhead() : parent(makeParent()), s(parent)
    {
        // Must come before the read: with the default size the first read would take all 100 bytes
        // and leave the parent at its end, not at 50.
        s.setBufferSize(50);
        Buffer out;
        firstRead = s.read(out, 10);
    }
    static boost::shared_ptr<MemoryStream> makeParent()
    {
        Buffer b;
        b.appendBytes(text(100));
        return boost::make_shared<MemoryStream>(b);
    }
    // Declared before s because members are initialized in declaration order and s is built from
    // it. Tests also use it to look at the parent's own position and bytes.
    boost::shared_ptr<MemoryStream> parent;
    BufferedStream s;
    // Kept for the tests to check, since gtest's ASSERT macros can't be used in a constructor.
    size_t firstRead = 0;
};

}  // namespace

TEST(BufferedStreamTest, ReadsWholeBufferMultiplesAndKeepsTheSurplus)
{
    // With no piece sizes listed the source fills each request as far as its data goes, so the
    // requested sizes show the stream's own rounding.
    auto source = boost::make_shared<ChunkedSource>(text(300000), std::vector<size_t>{});
    BufferedStream s(source);
    EXPECT_EQ(65536u, s.bufferSize());
    Buffer out;
    EXPECT_EQ(100u, s.read(out, 100));
    EXPECT_EQ(std::vector<size_t>{65536}, source->requested);
    EXPECT_EQ(100u, s.read(out, 100));
    EXPECT_EQ(1u, source->reads);  // served from the read-ahead
    // 65336 bytes are still buffered; 70000 more need 4664 from the parent: one buffer size.
    EXPECT_EQ(70000u, s.read(out, 70000));
    EXPECT_EQ((std::vector<size_t>{65536, 65536}), source->requested);
    EXPECT_EQ(text(300000).substr(0, 70200), out.asString());

    auto fresh = boost::make_shared<ChunkedSource>(text(300000), std::vector<size_t>{});
    BufferedStream t(fresh);
    char memory[70000];
    EXPECT_EQ(70000u, t.read(memory, sizeof memory));
    // With nothing buffered, 70000 rounds up to two buffer sizes, 2 * 65536 = 131072, and is asked
    // for in one request, not two.
    EXPECT_EQ(std::vector<size_t>{131072}, fresh->requested);
    EXPECT_EQ(text(70000), std::string(memory, sizeof memory));
}

TEST(BufferedStreamTest, ShortParentReadsAreJoinedUnlessPartial)
{
    std::string data = text(50);
    auto source = boost::make_shared<ChunkedSource>(data, std::vector<size_t>{7, 7, 7});
    BufferedStream s(source);
    Buffer out;
    // 7 + 7 = 14 is still short of 20, so a third read follows; it brings the total to 21 and one
    // byte stays in the read-ahead.
    EXPECT_EQ(20u, s.read(out, 20));  // three parent reads (7, 7, 7 bytes)
    EXPECT_EQ(3u, source->reads);
    EXPECT_EQ(data.substr(0, 20), out.asString());

    auto partial = boost::make_shared<ChunkedSource>(data, std::vector<size_t>{7, 7, 7});
    BufferedStream p(partial);
    p.partialReads(true);
    Buffer got;
    EXPECT_EQ(7u, p.read(got, 100));
    EXPECT_EQ(1u, partial->reads);
    EXPECT_EQ(7u, p.read(got, 100));
    EXPECT_EQ(7u, p.read(got, 100));
    EXPECT_EQ(29u, p.read(got, 100));  // the rest comes in one parent read
    // Zero reports the end of the data. The reads append to got, so after 7 + 7 + 7 + 29 = 50
    // bytes it holds the whole input.
    EXPECT_EQ(0u, p.read(got, 100));
    EXPECT_EQ(data, got.asString());
}

TEST(BufferedStreamTest, ReadFailureIsForwardedOnlyWhenNothingWasDelivered)
{
    auto parent = boost::make_shared<FlakyStream>();
    parent->data = "abc";
    // The second parent read happens because 3 bytes are fewer than the 10 asked for. Its
    // exception is dropped, as raising it would hide bytes already taken from the parent; the next
    // call meets the same failure with nothing to return.
    parent->failReadsAfter = 1;
    BufferedStream s(parent);
    Buffer out;
    // The first parent read gives 3 bytes, the second raises: the 3 bytes are returned.
    EXPECT_EQ(3u, s.read(out, 10));
    EXPECT_EQ("abc", out.asString());
    // Now nothing is buffered, so the failure reaches the caller.
    EXPECT_THROW(s.read(out, 10), ParentError);
}

TEST(BufferedStreamTest, FindReadsAheadAndKeepsTheBytes)
{
    std::string data = "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody";
    // The pieces end at 3, 8, 10, 19 and 23, so the blank line's four bytes arrive with the sixth
    // read. The lone "\r\n" at 14 comes earlier and must not be taken for a match.
    auto source = boost::make_shared<ChunkedSource>(data, std::vector<size_t>{3, 5, 2, 9, 4, 100});
    BufferedStream s(source);
    int64_t at = s.find(std::string("\r\n\r\n"));
    ASSERT_EQ(23, at);
    Buffer head;
    // The offset from find is relative to the logical position and consumes nothing: 23 bytes
    // before the delimiter plus its 4 make 27, and "body" stays buffered for the next find.
    EXPECT_EQ(27u, s.read(head, 27));
    EXPECT_EQ(data.substr(0, 27), head.asString());
    size_t reads = source->reads;
    EXPECT_EQ(0, s.find('b'));
    EXPECT_EQ(reads, source->reads);
}

TEST(BufferedStreamTest, FindSanityBound)
{
    // A sanity of ~(size_t)0 leaves the bound to the stream: 2 * 65536 + 1 = 131073. Two parent
    // reads hold 131072 bytes, one short of it, so a third brings 196608 and the search gives up
    // with -196608 - 1. With a sanity of 10 the first 65536 bytes already pass the bound, hence
    // -65537.
    struct Case
    {
        size_t sanity;
        size_t dataSize;
        bool throwIfNotFound;
        int64_t expected;  // 0: throws BufferOverflowException
    } cases[] = {
        {~(size_t)0, 300000, true, 0},  // bound 131073: raises after three parent reads
        {~(size_t)0, 300000, false, -196609},  // -(bytes buffered) - 1
        {10, 300000, false, -65537},
        {10, 300000, true, 0},
    };
    for (const Case &c : cases) {
        auto source =
            boost::make_shared<ChunkedSource>(std::string(c.dataSize, 'x'), std::vector<size_t>{});
        // Each case needs a new stream, because a failed find keeps what it read and the next
        // result would count those bytes too.
        BufferedStream s(source);
        if (c.expected == 0)
            EXPECT_THROW(s.find('\n', c.sanity, c.throwIfNotFound), BufferOverflowException);
        else
            EXPECT_EQ(c.expected, s.find('\n', c.sanity, c.throwIfNotFound));
    }
    // A newline just inside the bound is found.
    std::string data(131072, 'x');
    // The newline is at index 131072, the last of the 131073 bytes the bound admits; the third
    // parent read fetches it alone.
    data += '\n';
    BufferedStream s(boost::make_shared<ChunkedSource>(data, std::vector<size_t>{}));
    EXPECT_EQ(131072, s.find('\n'));
}

TEST(BufferedStreamTest, FindAtEndOfData)
{
    BufferedStream s(boost::make_shared<ChunkedSource>("no newline", std::vector<size_t>{4}));
    EXPECT_THROW(s.find('\n'), UnexpectedEofException);
    // The find that raised kept its 10 bytes, so searching again without raising gives -10 - 1 =
    // -11, for a character as for a string.
    EXPECT_EQ(-11, s.find('\n', ~(size_t)0, false));
    EXPECT_EQ(-11, s.find(std::string("ab"), ~(size_t)0, false));
}

TEST(BufferedStreamTest, ReadLine)
{
    BufferedStream s(boost::make_shared<ChunkedSource>("abc\ndef", std::vector<size_t>{2, 1, 3}));
    EXPECT_TRUE(s.canFind());
    EXPECT_EQ("abc", s.readLine(false));
    // An unfinished last line raises whichever value is passed, and consumes nothing: "def" can
    // still be read afterwards.
    EXPECT_THROW(s.readLine(false), UnexpectedEofException);
    EXPECT_THROW(s.readLine(true), UnexpectedEofException);
    Buffer rest;
    EXPECT_EQ(3u, s.read(rest, 10));
    EXPECT_EQ("def", rest.asString());
}

TEST(BufferedStreamTest, PutBackComesFirst)
{
    auto source = boost::make_shared<ChunkedSource>("tail", std::vector<size_t>{});
    BufferedStream s(source);
    Buffer back;
    back.appendBytes("xyz!", 4);
    // The length counts, not the size of the buffer: of the 4 bytes in back just 3 are put back,
    // and the '!' must not turn up before "tail".
    s.putBack(back, 3);
    Buffer out;
    EXPECT_EQ(3u, s.read(out, 3));
    EXPECT_EQ("xyz", out.asString());
    EXPECT_EQ(0u, source->reads);
    EXPECT_EQ(4u, s.read(out, 10));
    EXPECT_EQ("xyztail", out.asString());
}

TEST(BufferedStreamTest, WritesAreGatheredUntilFlush)
{
    auto parent = boost::make_shared<RecordingStream>();
    BufferedStream s(parent);
    EXPECT_EQ(10u, s.write("0123456789", 10));
    EXPECT_TRUE(parent->calls.empty());
    s.flush(true);
    // The gathered bytes have to reach the parent before its own flush is called, or that flush
    // would miss them.
    EXPECT_EQ((std::vector<std::string>{"write 10", "flush 1"}), parent->calls);
    EXPECT_EQ("0123456789", parent->written);
}

TEST(BufferedStreamTest, WriteBehindSendsOnceABufferSizeIsPending)
{
    auto parent = boost::make_shared<RecordingStream>();
    parent->maxWrite = 1000;
    BufferedStream s(parent);
    s.setBufferSize(4096);
    std::string data = text(10000);
    for (size_t i = 0; i < data.size(); i += 100)
        s.write(data.data() + i, 100);
    // Everything beyond one pending buffer size has gone out (the parent takes 1000 at a time).
    EXPECT_LT(data.size() - parent->written.size(), 4096u);
    s.flush(false);
    EXPECT_EQ(data, parent->written);
    // The data is ten times what the parent takes at once, so its last write is a full 1000; a
    // flush of the parent would have been recorded after it.
    EXPECT_EQ("write 1000", parent->lastCall());  // flush(false) does not flush the parent
}

TEST(BufferedStreamTest, WholeBufferWritesRoundDown)
{
    auto parent = boost::make_shared<RecordingStream>();
    BufferedStream s(parent);
    s.setBufferSize(100);
    s.writeWholeBuffers(true);
    Buffer b;
    b.appendBytes(text(250));
    // All 250 bytes are accepted although 200 go out: the count returned covers bytes kept
    // pending. The flush then sends the last 50, whole buffer or not.
    EXPECT_EQ(250u, s.write(b, 250));
    EXPECT_EQ(std::vector<std::string>{"write 200"}, parent->calls);
    s.flush(false);
    EXPECT_EQ("write 50", parent->lastCall());
    EXPECT_EQ(text(250), parent->written);
}

TEST(BufferedStreamTest, FailedWriteTakesTheCallersBytesBack)
{
    auto parent = boost::make_shared<FlakyStream>();
    parent->failWrites = 1;
    BufferedStream s(parent);
    std::string big = text(70000);
    // 70000 bytes exceed the buffer size of 65536, so the write reaches the parent within the call
    // and fails there. The caller is told that nothing was written and may try again, so bytes
    // left pending would be sent twice.
    EXPECT_THROW(s.write(big.data(), big.size()), ParentError);
    s.flush(false);
    EXPECT_EQ("", parent->written);  // nothing of the failed call was left behind

    // Bytes of an earlier call stay; a failure after some of this call went out is swallowed.
    s.write("head", 4);
    parent->maxWrite = 65536;
    parent->failWrites = 0;
    Buffer b;
    b.appendBytes(big);
    // The earlier "head" goes first: of 70004 pending bytes the parent takes at most 65536 at a
    // time, and the rest follows in order, at the latest with the flush.
    EXPECT_EQ(big.size(), s.write(b, big.size()));
    s.flush(false);
    EXPECT_EQ("head" + big, parent->written);
}

TEST(BufferedStreamTest, FailureAfterPartOfTheCallWentOutIsSwallowed)
{
    // The parent takes 65536 bytes per write and fails its second write.
    class SecondFails : public RecordingStream
    {
    public:
        int count = 0;
        using RecordingStream::write;
        size_t write(const Buffer &buffer, size_t length) override
        {
            // Counts before testing, so the second call alone fails and the flush later finds a
            // working parent.
            if (++count == 2)
                throw ParentError();
            return RecordingStream::write(buffer, std::min<size_t>(length, 65536));
        }
    };
    auto parent = boost::make_shared<SecondFails>();
    BufferedStream s(parent);
    std::string big = text(200000);
    Buffer b;
    b.appendBytes(big);
    // 65536 bytes are out when the second write fails, so the call can no longer be undone. It
    // reports all 200000 as accepted and keeps the other 134464 pending for the flush.
    EXPECT_EQ(big.size(), s.write(b, big.size()));
    EXPECT_EQ(65536u, parent->written.size());
    s.flush(false);
    EXPECT_EQ(big, parent->written);
}

TEST(BufferedStreamTest, TellWithReadAheadDoesNotMoveTheParent)
{
    ReadAhead r;
    auto &parent = r.parent;
    BufferedStream &s = r.s;
    ASSERT_EQ(10u, r.firstRead);
    Buffer out;
    EXPECT_EQ(50, parent->seek(0, Stream::CURRENT));
    // A seek by 0 from the current position just asks where the stream is: parent at 50, less 40
    // bytes of read-ahead, gives 10.
    EXPECT_EQ(10, s.seek(0, Stream::CURRENT));
    EXPECT_EQ(50, parent->seek(0, Stream::CURRENT));
    EXPECT_EQ(10, s.seek(10, Stream::BEGIN));
    // Forward inside the read-ahead: served from the buffer, the parent stays.
    EXPECT_EQ(30, s.seek(20, Stream::CURRENT));
    EXPECT_EQ(50, parent->seek(0, Stream::CURRENT));
    EXPECT_EQ(40, s.seek(40, Stream::BEGIN));
    EXPECT_EQ(50, parent->seek(0, Stream::CURRENT));
    // 100 - 55 = 45 is still inside the read-ahead, which ends at 50. Finding the size must not
    // move the parent either.
    EXPECT_EQ(45, s.seek(-55, Stream::END));
    EXPECT_EQ(50, parent->seek(0, Stream::CURRENT));
    out.clear();
    s.read(out, 5);
    EXPECT_EQ(text(100).substr(45, 5), out.asString());
    // Backwards: the read-ahead goes and the parent moves.
    EXPECT_EQ(5, s.seek(-45, Stream::CURRENT));
    out.clear();
    s.read(out, 3);
    EXPECT_EQ(text(100).substr(5, 3), out.asString());
}

// Read-ahead and pending output at once: the flush before a forward seek takes the read-ahead
// back, so the target is reached through the parent, not by consuming bytes no longer held.
TEST(BufferedStreamTest, ForwardSeekAfterWriteOverReadAhead)
{
    // The first read leaves the caller at 10 with bytes 10 to 49 read ahead, and the write covers
    // 10 to 14. Seeking by 5 from the current position therefore gives 15 + 5 = 20, and -80 from
    // the end gives 100 - 80 = 20. Target 50 is the first byte past the old read-ahead.
    struct Case
    {
        Stream::Anchor anchor;
        std::int64_t offset;
        std::int64_t target;
    };
    const Case cases[] = {
        {Stream::BEGIN, 20, 20},
        {Stream::BEGIN, 50, 50},
        {Stream::END, -80, 20},
        {Stream::CURRENT, 5, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "anchor " << c.anchor << " offset " << c.offset);
        ReadAhead r;
        auto &parent = r.parent;
        BufferedStream &s = r.s;
        ASSERT_EQ(10u, r.firstRead);
        Buffer out;
        ASSERT_EQ(5u, s.write("VWXYZ", 5));  // pending, logical position 15
        ASSERT_EQ(c.target, s.seek(c.offset, c.anchor));
        EXPECT_EQ(c.target, s.seek(0, Stream::CURRENT));
        out.clear();
        ASSERT_EQ(5u, s.read(out, 5));
        EXPECT_EQ(text(100).substr(c.target, 5), out.asString());
        std::string expected = text(100);
        expected.replace(10, 5, "VWXYZ");
        EXPECT_EQ(expected, parent->buffer().asString());
    }
}

// Truncating drops the read-ahead; the logical position must stay where the caller is, so the
// parent is moved back over those bytes, and pending output still lands at its own place.
TEST(BufferedStreamTest, TruncateKeepsTheLogicalPosition)
{
    // The sizes fall on both sides of the logical position, which is 10, or 12 with "XY" pending.
    // Size 5 leaves the caller beyond the end, so '!' lands at 10 after zeros in 5 to 9. Size 11
    // cuts between 'X' and 'Y'.
    struct Case
    {
        const char *pending;
        std::int64_t newSize;
    };
    const Case cases[] = {{"", 80}, {"XY", 80}, {"", 5}, {"XY", 11}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "pending '" << c.pending << "' size " << c.newSize);
        ReadAhead r;
        auto &parent = r.parent;
        BufferedStream &s = r.s;
        ASSERT_EQ(10u, r.firstRead);
        size_t pending = std::strlen(c.pending);
        if (pending > 0) {
            ASSERT_EQ(pending, s.write(c.pending, pending));
        }
        s.truncate(c.newSize);
        EXPECT_EQ(10 + (std::int64_t)pending, s.seek(0, Stream::CURRENT));
        ASSERT_EQ(1u, s.write("!", 1));
        s.flush(false);
        std::string expected = text(100);
        expected.replace(10, pending, c.pending);
        // Cutting after the replace models pending output that is written before the truncation.
        // With "XY" and size 11 the 'Y' at 11 is cut off, and the later '!' at 12 leaves a zero
        // there; the other order would keep the 'Y'.
        expected.resize((size_t)c.newSize);
        // A write beyond the end fills the gap with zeros, as the parent does.
        if (expected.size() < 11 + pending)
            expected.resize(11 + pending, '\0');
        expected[10 + pending] = '!';
        EXPECT_EQ(expected, parent->buffer().asString());
    }
}

TEST(BufferedStreamTest, SeekFromEndNeedsASize)
{
    auto parent = boost::make_shared<RecordingStream>();
    parent->seekable = parent->tellable = true;
    BufferedStream s(parent);
    // EXPECT_THROW would check the type alone; catching by hand lets the test hold the exact
    // message too.
    try {
        s.seek(-1, Stream::END);
        FAIL() << "no exception";
    } catch (std::invalid_argument &e) {
        EXPECT_STREQ("Can't seek from end without known size", e.what());
    }
}

TEST(BufferedStreamTest, CloseReadDiscardsAndCloseBothFlushes)
{
    auto parent = boost::make_shared<RecordingStream>();
    parent->data = text(10);
    BufferedStream s(parent);
    Buffer out;
    s.read(out, 2);
    s.write("pending", 7);
    // Drops the 8 bytes read ahead but leaves the pending output alone: the write side is still
    // open, and its bytes go out with the later close of both.
    s.close(Stream::READ);
    EXPECT_EQ("close 1", parent->lastCall());
    EXPECT_EQ("", parent->written);
    parent->data = "fresh";
    out.clear();
    s.read(out, 5);
    EXPECT_EQ("fresh", out.asString());  // the old read-ahead is gone
    s.close(Stream::BOTH);
    EXPECT_EQ("pending", parent->written);
    // Compares the last two calls in order: output has to be written before the parent is closed.
    EXPECT_EQ((std::vector<std::string>{"write 7", "close 3"}),
              std::vector<std::string>(parent->calls.end() - 2, parent->calls.end()));
}

TEST(BufferedStreamTest, CloseStillClosesParentWhenFlushFails)
{
    auto parent = boost::make_shared<FlakyStream>();
    BufferedStream s(parent);
    s.write("x", 1);
    parent->failWrites = 1;
    // The flush failure reaches the caller, but after the parent has been closed; raising it at
    // once would leave the parent open.
    EXPECT_THROW(s.close(Stream::BOTH), ParentError);
    EXPECT_EQ("close 3", parent->lastCall());
}

TEST(BufferedStreamTest, CapabilitiesFollowTheParent)
{
    auto parent = boost::make_shared<RecordingStream>();
    BufferedStream s(parent);
    EXPECT_TRUE(s.canFind());
    EXPECT_TRUE(s.canUnread());
    // The flags change after s was built, so the answers must be asked of the parent anew and not
    // remembered from construction.
    parent->seekable = true;
    EXPECT_FALSE(s.canUnread());  // a write would have to undo read-ahead
    parent->writable = false;
    EXPECT_TRUE(s.canUnread());
    parent->readable = false;
    EXPECT_FALSE(s.canFind());
}

TEST(BufferedStreamTest, BufferSizeFromConfiguration)
{
    ScopedConfigVarOverride size("stream.buffered.defaultbuffersize", "1000");
    BufferedStream s(boost::make_shared<RecordingStream>());
    EXPECT_EQ(1000u, s.bufferSize());
    // A zero size would break every read: the setting refuses it.
    EXPECT_FALSE(Config::lookup("stream.buffered.defaultbuffersize")->fromString("0"));
    // A refused value leaves the earlier one in force.
    EXPECT_EQ("1000", Config::lookup("stream.buffered.defaultbuffersize")->toString());
}

// Random reads, finds, line reads and put-backs over a source that hands out random chunk sizes,
// checked against the plain bytes.
TEST(BufferedStreamTest, RandomReadsAgreeWithTheBytes)
{
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed);
        std::string data;
        for (int i = 0; i < 3000; ++i)
            data += (rng() % 15 == 0) ? '\n' : char('a' + rng() % 3);
        std::vector<size_t> pieces;
        for (int i = 0; i < 2000; ++i)
            pieces.push_back(1 + rng() % 90);
        auto source = boost::make_shared<ChunkedSource>(data, pieces);
        BufferedStream s(source);
        // Buffer sizes from 1 to 64 against pieces of 1 to 90 bytes give parent reads that are cut
        // by the buffer size as well as by the piece.
        s.setBufferSize(1 + rng() % 64);
        s.partialReads(rng() % 2);
        // The model's logical position: data[pos] is the next byte the stream must deliver. The
        // loop ends at the end of the data, so a read has at least one byte to return.
        size_t pos = 0;
        for (int step = 0; step < 400 && pos < data.size(); ++step) {
            switch (rng() % 5) {
            case 0: {
                size_t n = 1 + rng() % 50;
                Buffer out;
                size_t got = s.read(out, n);
                ASSERT_GE(got, 1u);
                ASSERT_EQ(data.substr(pos, got), out.asString());
                pos += got;
                break;
            }
            case 1: {
                std::string needle =
                    data.substr(std::min(pos + rng() % 40, data.size() - 1), 1 + rng() % 3);
                size_t at = data.find(needle, pos);
                int64_t found = s.find(needle, ~(size_t)0, false);
                // The needle is cut from the data at or after pos, so it does occur; what varies
                // is whether it starts within two buffer sizes. With a size of 5, offset 10 must
                // be found and 11 must give a negative result. Neither outcome moves pos.
                if (at != std::string::npos && at - pos <= 2 * s.bufferSize())
                    ASSERT_EQ((int64_t)(at - pos), found) << "seed " << seed << " step " << step;
                else
                    ASSERT_LT(found, 0);
                break;
            }
            case 2: {
                size_t nl = data.find('\n', pos);
                // readLine raises when the newline is missing or lies beyond the search bound, so
                // those steps are skipped.
                if (nl == std::string::npos || nl - pos > 2 * s.bufferSize())
                    break;
                ASSERT_EQ(data.substr(pos, nl - pos), s.readLine());
                pos = nl + 1;
                break;
            }
            case 3: {
                size_t n = 1 + rng() % 20;
                char memory[20];
                size_t got = s.read(memory, n);
                ASSERT_EQ(data.substr(pos, got), std::string(memory, got));
                pos += got;
                break;
            }
            case 4: {
                // Puts back the bytes just before pos, at most as many as there are, so the data
                // stays a true model of what comes next. Zero bytes are allowed.
                size_t back = std::min<size_t>(pos, rng() % 10);
                Buffer b;
                b.appendBytes(data.substr(pos - back, back));
                s.putBack(b, back);
                pos -= back;
                break;
            }
            }
        }
    }
}

// Random reads, writes and seeks through a buffered stream over a seekable parent, checked
// against a plain file model; the bytes that reach the parent after a flush must match.
TEST(BufferedStreamTest, SeekableParentAgreesWithFileModel)
{
    for (unsigned seed = 1; seed <= 10; ++seed) {
        std::mt19937 rng(seed);
        auto parent = boost::make_shared<MemoryStream>();
        BufferedStream s(parent);
        s.setBufferSize(1 + rng() % 40);
        std::string model;
        size_t pos = 0;
        for (int step = 0; step < 1500; ++step) {
            switch (rng() % 5) {
            case 0:
            case 1: {
                std::string data(rng() % 30, char('A' + rng() % 26));
                s.write(data.data(), data.size());
                kivotest::modelWrite(model, pos, data);
                break;
            }
            case 2: {
                Buffer out;
                size_t got = s.read(out, rng() % 30);
                // A seek may have left pos past the end, where substr would throw; there the read
                // must deliver nothing.
                std::string expected = pos < model.size() ? model.substr(pos, got) : "";
                ASSERT_EQ(expected, out.asString()) << "seed " << seed << " step " << step;
                pos += got;
                break;
            }
            case 3: {
                // Reaches up to two bytes past the end, so later writes also have to fill gaps.
                // The + 3 keeps the divisor above zero while the model is empty.
                int64_t target = rng() % (model.size() + 3);
                ASSERT_EQ(target, kivotest::seekFrom(s, rng() % 3, target, pos, model.size()));
                pos = target;
                break;
            }
            case 4:
                ASSERT_EQ((int64_t)pos, s.seek(0, Stream::CURRENT));
                // A position past the end counts towards the size: with 10 bytes in the model and
                // pos at 12, size() must give 12, though the model itself has not grown.
                ASSERT_EQ((int64_t)std::max(model.size(), pos), s.size());
                break;
            }
        }
        // Needed before the comparison, since output may still be pending in s and not yet in the
        // parent's buffer.
        s.flush(false);
        ASSERT_EQ(model, parent->buffer().asString()) << "seed " << seed;
    }
}
