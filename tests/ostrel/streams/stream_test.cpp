/*
 * Checks the defaults of Stream and the filters built on it, using in-memory streams instead of
 * real files or sockets. Stream has a pointer form and a Buffer form of read and write, each
 * served by the other by default, so the small classes here override one form and the tests call
 * the other. The filter tests put a RecordingStream underneath and compare its list of calls with
 * what was asked of the filter. The progress tests collect the reported byte counts and check when
 * a count is reported and when it starts again from zero.
 */
#include "ostrel/streams/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "ostrel/buffer.h"
#include "ostrel/streams/filter.h"
#include "ostrel/streams/progress.h"
#include "streams_util.h"

using namespace Ostrel;
using kivotest::RecordingStream;

namespace {

// Overrides only the buffer form of read; writes into the offered write space.
class BufferReader : public Stream
{
public:
    explicit BufferReader(std::string data) : m_data(std::move(data)) {}
    using Stream::read;
    size_t read(Buffer &buffer, size_t length) override
    {
        size_t n = std::min(length, m_data.size());
        if (n == 0)
            return 0;
        // The view can be shorter than asked for, hence the second min. The bytes count as content
        // of the buffer only after commitWritten.
        Ostrel::iovec piece = buffer.writeView(n, false);
        lastTarget = piece.iov_base;
        n = std::min<size_t>(n, piece.iov_len);
        memcpy(piece.iov_base, m_data.data(), n);
        buffer.commitWritten(n);
        m_data.erase(0, n);
        return n;
    }
    // Where the last read wrote, so that a test can compare it with the caller's memory.
    void *lastTarget = nullptr;

private:
    std::string m_data;
};

// Hands out bytes it holds elsewhere first, then writes more into the offered write space.
class MixedReader : public Stream
{
public:
    using Stream::read;
    // Ignores length and gives 5 bytes each time, so callers must offer room for at least 5. The
    // "abc" comes in from another buffer while "de" goes into the offered space, although it
    // belongs behind "abc" in the result.
    size_t read(Buffer &buffer, size_t length) override
    {
        Buffer own;
        own.appendBytes("abc", 3);
        buffer.appendBuffer(own);
        Ostrel::iovec piece = buffer.writeView(2, false);
        memcpy(piece.iov_base, "de", 2);
        buffer.commitWritten(2);
        return 5;
    }
};

// Overrides only the pointer forms.
class PointerStream : public Stream
{
public:
    using Stream::read;
    size_t read(void *buffer, size_t length) override
    {
        // Keeps the length that really reached the pointer form, which can be smaller than the one
        // the caller asked for.
        lastLength = length;
        memset(buffer, 'z', length);
        return length;
    }
    using Stream::write;
    size_t write(const void *buffer, size_t length) override
    {
        written.append((const char *)buffer, length);
        return length;
    }
    size_t lastLength = 0;
    std::string written;
};

// Claims seeking and nothing else, to show that canTell follows canSeek by default.
class SeekOnly : public Stream
{
public:
    bool canSeek() override { return true; }
};

}  // namespace

TEST(StreamTest, BaseCapabilities)
{
    Stream s;
    EXPECT_FALSE(s.canHalfClose());
    EXPECT_FALSE(s.canRead());
    EXPECT_FALSE(s.canWrite());
    EXPECT_FALSE(s.canSeek());
    EXPECT_FALSE(s.canTell());
    EXPECT_FALSE(s.hasSize());
    EXPECT_FALSE(s.canTruncate());
    EXPECT_FALSE(s.canFind());
    EXPECT_FALSE(s.canUnread());
    int closes = 0;
    // The base class does not keep the callback: the connection it returns is not connected, and
    // nothing is called.
    EXPECT_FALSE(s.connectRemoteClose([&closes] { ++closes; }).connected());
    EXPECT_EQ(0, closes);
    SeekOnly seekable;
    EXPECT_TRUE(seekable.canTell());
}

TEST(StreamTest, PointerReadFillsCallerMemoryInPlace)
{
    BufferReader reader("hello");
    char memory[16];
    memset(memory, '.', sizeof memory);
    EXPECT_EQ(5u, reader.read(memory, sizeof memory));
    // Equal addresses prove that the stream wrote straight into the caller's array, with no copy
    // in between.
    EXPECT_EQ((void *)memory, reader.lastTarget);
    EXPECT_EQ(0, memcmp(memory, "hello", 5));
    memset(memory, '.', sizeof memory);
    // The source is empty now: the read gives 0 and must leave the caller's memory untouched.
    EXPECT_EQ(0u, reader.read(memory, sizeof memory));
    EXPECT_EQ('.', memory[0]);
}

// The "de" may already lie where "abc" has to go, so copying the pieces in order could overwrite
// it. The result must still read "abcde".
TEST(StreamTest, PointerReadGathersWhenBytesOverlapCallerMemory)
{
    MixedReader reader;
    char memory[8];
    memset(memory, '.', sizeof memory);
    ASSERT_EQ(5u, reader.read(memory, sizeof memory));
    EXPECT_EQ(0, memcmp(memory, "abcde", 5));
}

TEST(StreamTest, PointerReadCopiesBytesHeldElsewhere)
{
    RecordingStream source;
    source.data = "shared bytes";
    char memory[6];
    // Takes 6 of the 12 bytes. RecordingStream appends from its own string, and the result must
    // end up in the caller's array however the Buffer stored it.
    ASSERT_EQ(6u, source.read(memory, sizeof memory));
    EXPECT_EQ(0, memcmp(memory, "shared", 6));
}

TEST(StreamTest, BufferReadThroughPointerFormReservesTwiceTheRequest)
{
    PointerStream s;
    Buffer b;
    EXPECT_EQ(10u, s.read(b, 10));
    EXPECT_EQ(10u, s.lastLength);
    EXPECT_EQ(std::string(10, 'z'), b.asString());
    // Asking for 10 reserved 20 bytes, and 10 of them are now filled, so 10 remain writable.
    EXPECT_EQ(10u, b.writableSize());
    // The next read is limited to the write segment's remaining space.
    EXPECT_EQ(10u, s.read(b, 50));
    EXPECT_EQ(10u, s.lastLength);
}

// The buffer holds "abc" and "def" as separate segments, and one write passes on just the first.
// The caller has to consume the 3 bytes written and call again for the rest.
TEST(StreamTest, BufferWriteThroughPointerFormWritesOneSegment)
{
    PointerStream s;
    Buffer b;
    Buffer part1, part2;
    part1.appendBytes("abc", 3);
    part2.appendBytes("def", 3);
    b.appendBuffer(part1);
    b.appendBuffer(part2);
    EXPECT_EQ(3u, s.write(b, 6));
    EXPECT_EQ("abc", s.written);
    b.consumeFront(3);
    EXPECT_EQ(3u, s.write(b, 6));
    EXPECT_EQ("abcdef", s.written);
}

TEST(StreamTest, PointerWriteThroughBufferForm)
{
    RecordingStream s;
    EXPECT_EQ(4u, s.write("data", 4));
    EXPECT_EQ("data", s.written);
    // The pointer form made a single call of the Buffer form with the full length.
    EXPECT_EQ("write 4", s.lastCall());
}

// Callers must ask the matching predicate first, because an unsupported operation ends the process
// instead of raising. EXPECT_DEATH runs its statement in a child process, so the same stream
// serves for all the checks.
TEST(StreamDeathTest, UnsupportedOperationsEndTheProcess)
{
    Stream s;
    EXPECT_DEATH(s.seek(0, Stream::CURRENT), "");
    EXPECT_DEATH(s.size(), "");
    EXPECT_DEATH(s.truncate(1), "");
    EXPECT_DEATH(s.find('\n'), "");
    EXPECT_DEATH(s.find(std::string("ab")), "");
    Buffer b;
    EXPECT_DEATH(s.putBack(b, 0), "");
}

TEST(FilterStreamTest, ForwardsPredicatesAndOperations)
{
    auto parent = boost::make_shared<RecordingStream>();
    FilterStream filter(parent, true);
    // Pairs each flag of the parent with the predicate that should report it. Calls through a
    // pointer to a virtual member still reach the filter's override.
    struct Flag
    {
        bool RecordingStream::*flag;
        bool (Stream::*predicate)();
    } flags[] = {
        {&RecordingStream::halfClose, &Stream::canHalfClose},
        {&RecordingStream::readable, &Stream::canRead},
        {&RecordingStream::writable, &Stream::canWrite},
        {&RecordingStream::seekable, &Stream::canSeek},
        {&RecordingStream::tellable, &Stream::canTell},
        {&RecordingStream::sized, &Stream::hasSize},
        {&RecordingStream::truncatable, &Stream::canTruncate},
        {&RecordingStream::findable, &Stream::canFind},
        {&RecordingStream::unreadable, &Stream::canUnread},
    };
    // Both values are tried, so a predicate that returns a constant fails.
    for (const Flag &f : flags) {
        (*parent).*f.flag = true;
        EXPECT_TRUE((filter.*f.predicate)());
        (*parent).*f.flag = false;
        EXPECT_FALSE((filter.*f.predicate)());
    }
    // The position, 77, 6 and 5 are fixed answers of RecordingStream, so they show that results
    // come back unchanged. The two find overloads answer differently, which reveals which one was
    // reached.
    parent->position = 12;
    EXPECT_EQ(12, filter.seek(3, Stream::END));
    EXPECT_EQ("seek 3 2", parent->lastCall());
    EXPECT_EQ(77, filter.size());
    filter.truncate(9);
    EXPECT_EQ("truncate 9", parent->lastCall());
    EXPECT_EQ(6, filter.find('x', 10, false));
    EXPECT_EQ("find x 10 0", parent->lastCall());
    EXPECT_EQ(5, filter.find(std::string("ab"), 11, true));
    EXPECT_EQ("find 'ab' 11 1", parent->lastCall());
    Buffer b;
    b.appendBytes("back", 4);
    // Just the first 2 of the 4 bytes may be put back, hence "ba".
    filter.putBack(b, 2);
    EXPECT_EQ("putBack ba", parent->lastCall());
    filter.cancelRead();
    EXPECT_EQ("cancelRead", parent->lastCall());
    filter.cancelWrite();
    EXPECT_EQ("cancelWrite", parent->lastCall());
    filter.close(Stream::READ);
    EXPECT_EQ("close 1", parent->lastCall());
    EXPECT_EQ(parent, filter.parent());
}

TEST(FilterStreamTest, CloseAndFlushFollowOwnershipAndFlag)
{
    auto parent = boost::make_shared<RecordingStream>();
    FilterStream notOwning(parent, false);
    // A filter that does not own its parent leaves it open, even when asked to close both
    // directions.
    notOwning.close(Stream::BOTH);
    EXPECT_TRUE(parent->calls.empty());
    notOwning.flush(false);
    EXPECT_TRUE(parent->calls.empty());
    notOwning.flush(true);
    EXPECT_EQ("flush 1", parent->lastCall());
    // Destruction of a filter neither closes nor flushes its parent.
    {
        // The count of 1 afterwards is still the flush from above, so the destructor made no call.
        FilterStream owning(parent, true);
    }
    EXPECT_EQ(1u, parent->calls.size());
}

TEST(FilterStreamTest, ReadAndWriteUseTheDefaults)
{
    // A filter that overrides only the buffer forms serves the pointer forms through them.
    class Upper : public FilterStream
    {
    public:
        using FilterStream::FilterStream;
        using FilterStream::read;
        size_t read(Buffer &buffer, size_t length) override
        {
            // Reads into a separate buffer so that the unchanged bytes do not reach the caller's
            // buffer, which may already hold other data.
            Buffer tmp;
            size_t n = parent()->read(tmp, length);
            std::string s = tmp.asString();
            for (char &c : s)
                c = toupper(c);
            buffer.appendBytes(s.data(), s.size());
            return n;
        }
    };
    auto parent = boost::make_shared<RecordingStream>();
    parent->data = "abc";
    Upper filter(parent, true);
    char out[3];
    EXPECT_EQ(3u, filter.read(out, 3));
    EXPECT_EQ(0, memcmp(out, "ABC", 3));
}

TEST(MutatingFilterStreamTest, PositionsDoNotCarryOver)
{
    auto parent = boost::make_shared<RecordingStream>();
    // Switches on every capability that is off by default in the parent, so each false below is
    // the filter's own answer. A filter that changes the data cannot carry the parent's positions
    // over.
    parent->seekable = parent->tellable = parent->sized = parent->truncatable = parent->findable =
        parent->unreadable = parent->halfClose = true;
    MutatingFilterStream filter(parent, true);
    EXPECT_FALSE(filter.canSeek());
    EXPECT_FALSE(filter.canTell());
    EXPECT_FALSE(filter.hasSize());
    EXPECT_FALSE(filter.canTruncate());
    EXPECT_FALSE(filter.canFind());
    EXPECT_FALSE(filter.canUnread());
    EXPECT_TRUE(filter.canHalfClose());
    EXPECT_TRUE(filter.canRead());
    EXPECT_TRUE(filter.canWrite());
    filter.flush(false);
    EXPECT_TRUE(parent->calls.empty());
    filter.flush(true);
    filter.cancelRead();
    filter.close(Stream::WRITE);
    // Three calls for four operations: flush(false) stayed in the filter.
    EXPECT_EQ((std::vector<std::string>{"flush 1", "cancelRead", "close 2"}), parent->calls);
    EXPECT_DEATH(filter.seek(0, Stream::CURRENT), "");
    EXPECT_DEATH(filter.find('a'), "");
}

TEST(ProgressStreamTest, ReportsWhenThresholdIsReachedAndOnFlush)
{
    auto parent = boost::make_shared<RecordingStream>();
    parent->data = std::string(3000, 'x');
    std::vector<unsigned long long> reads, writes;
    ProgressStream progress(
        parent, [&](unsigned long long n) { reads.push_back(n); },
        [&](unsigned long long n) { writes.push_back(n); }, 1000);
    Buffer b;
    // With a threshold of 1000, reads of 300 add up to 300, 600 and 900 without a report. The
    // fourth makes 1200, which is reported as one sum, and the count starts again.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(reads.empty());
        progress.read(b, 300);
    }
    EXPECT_EQ(std::vector<unsigned long long>{1200}, reads);
    progress.read(b, 300);
    progress.read(b, 300);
    EXPECT_EQ(1u, reads.size());
    // The two further reads make 600, still under the threshold, so it takes the flush to report
    // them.
    progress.flush(false);
    EXPECT_EQ((std::vector<unsigned long long>{1200, 600}), reads);
    EXPECT_EQ("flush 0", parent->lastCall());  // also for false, unlike FilterStream
    EXPECT_TRUE(writes.empty());

    Buffer out;
    out.appendBytes(std::string(700, 'y'));
    progress.write(out, 700);
    EXPECT_TRUE(writes.empty());
    // The 700 bytes never reached the threshold; closing reports them so that they are not lost.
    progress.close(Stream::BOTH);
    EXPECT_EQ(std::vector<unsigned long long>{700}, writes);
    EXPECT_EQ("close 3", parent->lastCall());
    // Nothing pending: nothing reported.
    progress.flush(true);
    EXPECT_EQ(2u, reads.size());
    EXPECT_EQ(1u, writes.size());
}

// The 6 bytes come as 4 and 2, each reported at once. The last read moves nothing, and a count of
// 0 must not be reported even though it reaches a threshold of 0.
TEST(ProgressStreamTest, ThresholdZeroReportsEveryTransfer)
{
    auto parent = boost::make_shared<RecordingStream>();
    parent->data = "abcdef";
    std::vector<unsigned long long> reads;
    ProgressStream progress(
        parent, [&](unsigned long long n) { reads.push_back(n); },
        ProgressStream::ProgressCallback(), 0);
    char memory[4];
    progress.read(memory, 4);  // the pointer form goes through the counted buffer form
    progress.read(memory, 4);
    progress.read(memory, 4);  // end of data: nothing moved, nothing reported
    EXPECT_EQ((std::vector<unsigned long long>{4, 2}), reads);
    Buffer out;
    out.appendBytes("zz", 2);
    EXPECT_EQ(2u, progress.write(out, 2));  // no write callback: nothing to call
}

// An exception from the callback leaves read, and the count is not cleared. The first 20 bytes are
// thus reported again with the next 5, as 25, so the receiver must expect repeated bytes after
// raising.
TEST(ProgressStreamTest, RaisingCallbackKeepsTheCount)
{
    auto parent = boost::make_shared<RecordingStream>();
    parent->data = std::string(100, 'x');
    int calls = 0;
    std::vector<unsigned long long> seen;
    ProgressStream progress(
        parent,
        [&](unsigned long long n) {
            seen.push_back(n);
            if (++calls == 1)
                throw std::runtime_error("callback");
        },
        ProgressStream::ProgressCallback(), 10);
    Buffer b;
    EXPECT_THROW(progress.read(b, 20), std::runtime_error);
    progress.read(b, 5);
    EXPECT_EQ((std::vector<unsigned long long>{20, 25}), seen);
}
