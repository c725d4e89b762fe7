/*
 * Checks the memory stream with small worked examples and then with random operations compared to
 * a plain string, followed by the null, zero and random streams. The memory stream has one
 * position for reading and writing, which may lie past the end. One helper drains the stream from
 * that position on, the other looks at the whole contents without moving it. Seeking 0 from the
 * current place reports the position, and many checks rely on that.
 */
#include "ostrel/streams/memory.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "ostrel/exception.h"
#include "ostrel/streams/null.h"
#include "streams_util.h"

using namespace Ostrel;

namespace {

// Reads in pieces of 7 bytes until a read returns 0, so longer contents take several reads. The
// bound on the loop turns a stream that never ends into a failure instead of a hang.
std::string readWhole(Stream &s)
{
    std::string result;
    char chunk[7];
    for (int i = 0; i < 100000; ++i) {
        size_t n = s.read(chunk, sizeof chunk);
        if (n == 0)
            return result;
        result.append(chunk, n);
    }
    ADD_FAILURE() << "stream never ended";
    return result;
}

// Includes the bytes before the position, and leaves the position where it is.
std::string contents(const MemoryStream &s)
{
    return s.buffer().asString();
}

}  // namespace

TEST(MemoryStreamTest, Capabilities)
{
    MemoryStream s;
    EXPECT_TRUE(s.canRead());
    EXPECT_TRUE(s.canWrite());
    EXPECT_TRUE(s.canSeek());
    EXPECT_TRUE(s.canTell());
    EXPECT_TRUE(s.hasSize());
    EXPECT_TRUE(s.canTruncate());
    EXPECT_TRUE(s.canFind());
    EXPECT_FALSE(s.canUnread());
    EXPECT_FALSE(s.canHalfClose());
}

TEST(MemoryStreamTest, ReadSharesStorageOfContents)
{
    Buffer b;
    b.appendBytes("hello world", 11);
    MemoryStream s(b);
    EXPECT_EQ(0, s.seek(0, Stream::CURRENT));
    Buffer out;
    EXPECT_EQ(5u, s.read(out, 5));
    EXPECT_EQ("hello", out.asString());
    // The same address in both buffers shows that the read handed over the stored bytes without
    // copying them.
    EXPECT_EQ(b.readView().iov_base, out.readView().iov_base);
    EXPECT_EQ(5, s.seek(0, Stream::CURRENT));
    EXPECT_EQ(" world", readWhole(s));
    EXPECT_EQ(0u, s.read(out, 5));
    // Reading moves the position and removes nothing, so the size is still 11 at the end.
    EXPECT_EQ(11, s.size());
}

TEST(MemoryStreamTest, OverwriteInside)
{
    MemoryStream s;
    s.write("abcdef", 6);
    EXPECT_EQ(2, s.seek(2, Stream::BEGIN));
    // Replaces "cd" in place. The size stays at 6 and the position moves on to 4, in front of
    // "ef".
    s.write("XY", 2);
    EXPECT_EQ(6, s.size());
    EXPECT_EQ("abXYef", contents(s));
    EXPECT_EQ(4, s.seek(0, Stream::CURRENT));
    EXPECT_EQ("ef", readWhole(s));
}

TEST(MemoryStreamTest, OverwritePastTheEnd)
{
    MemoryStream s;
    s.write("abc", 3);
    s.seek(2, Stream::BEGIN);
    Buffer b;
    b.appendBytes("XYZ", 3);
    // The write begins at offset 2: "X" replaces "c", and "YZ" extends the stream to 2 + 3 = 5
    // bytes.
    EXPECT_EQ(3u, s.write(b, 3));
    EXPECT_EQ(5, s.size());
    EXPECT_EQ(5, s.seek(0, Stream::CURRENT));
    EXPECT_EQ("abXYZ", contents(s));
    char c;
    EXPECT_EQ(0u, s.read(&c, 1));
}

TEST(MemoryStreamTest, WriteBeyondEndFillsGapWithZeros)
{
    MemoryStream s;
    s.write("abc", 3);
    EXPECT_EQ(10, s.seek(10, Stream::BEGIN));
    // The seek alone did not grow the stream. This write does, filling offsets 3 to 9 with seven
    // zeros before its own byte at 10.
    s.write("z", 1);
    EXPECT_EQ(11, s.size());
    EXPECT_EQ(std::string("abc") + std::string(7, '\0') + "z", contents(s));
}

TEST(MemoryStreamTest, SeekRules)
{
    MemoryStream s;
    s.write("abc", 3);
    EXPECT_THROW(s.seek(-1, Stream::BEGIN), std::invalid_argument);
    s.seek(2, Stream::BEGIN);
    try {
        // 2 - 5 = -3, which is refused like a negative offset from the beginning.
        s.seek(-5, Stream::CURRENT);
        FAIL() << "no exception";
    } catch (std::invalid_argument &e) {
        EXPECT_STREQ("resulting offset is negative", e.what());
    }
    EXPECT_EQ(2, s.seek(0, Stream::CURRENT));  // unchanged by the failed seek
    EXPECT_EQ(2, s.seek(-1, Stream::END));
    EXPECT_EQ("c", readWhole(s));
    EXPECT_EQ(5, s.seek(5, Stream::BEGIN));
    EXPECT_EQ(9, s.seek(4, Stream::CURRENT));
    // Counted from the size and not from the position 9: 3 + 1 = 4.
    EXPECT_EQ(4, s.seek(1, Stream::END));
    EXPECT_EQ(1, s.seek(-3, Stream::CURRENT));
    EXPECT_EQ("bc", readWhole(s));
}

TEST(MemoryStreamTest, TruncateBelowPositionThenWrite)
{
    MemoryStream s;
    s.write("abcdefgh", 8);
    s.seek(6, Stream::BEGIN);
    s.truncate(3);
    EXPECT_EQ(3, s.size());
    // The position stays at 6 although 3 bytes are left. Reads there give nothing, and the next
    // write fills offsets 3 to 5 with zeros first.
    EXPECT_EQ(6, s.seek(0, Stream::CURRENT));
    EXPECT_EQ("", readWhole(s));
    s.write("Z", 1);
    EXPECT_EQ(std::string("abc") + std::string(3, '\0') + "Z", contents(s));
}

TEST(MemoryStreamTest, TruncateKeepsReadableRestInStep)
{
    MemoryStream s;
    s.write("abcdefgh", 8);
    s.seek(2, Stream::BEGIN);
    // The cut falls behind the position, so what is left to read shrinks from "cdefgh" to "cde".
    s.truncate(5);
    EXPECT_EQ("cde", readWhole(s));
    s.seek(1, Stream::BEGIN);
    s.truncate(8);  // grows with zeros
    // From position 1 the four old bytes come first, then the three zeros added by growing from 5
    // to 8.
    EXPECT_EQ(std::string("bcde") + std::string(3, '\0'), readWhole(s));
    s.truncate(8);  // same size: nothing happens
    EXPECT_EQ(8, s.size());
}

TEST(MemoryStreamTest, Find)
{
    MemoryStream s;
    s.write("0123456789", 10);
    s.seek(0, Stream::BEGIN);
    // A failed search returns minus the bytes left, minus one: 10 left gives -11. The extra one
    // keeps a miss with nothing left apart from a match at offset 0.
    EXPECT_EQ(-11, s.find('x', ~(size_t)0, false));
    EXPECT_THROW(s.find('x'), UnexpectedEofException);
    EXPECT_EQ(3, s.find('3'));
    EXPECT_EQ(4, s.find(std::string("45")));
    // The text lies at offsets 4 and 5, while a bound of 5 covers offsets 0 to 4. The result
    // counts the 10 bytes left, not the bound.
    EXPECT_EQ(-11, s.find(std::string("45"), 5, false));  // the match ends past the bound
    EXPECT_EQ(-11, s.find('5', 5, false));
    s.seek(4, Stream::BEGIN);
    // Results are relative to the position, so a match right there is 0.
    EXPECT_EQ(0, s.find('4'));
    // The "3" lies before the position and is not found. Six bytes are left, hence -7.
    EXPECT_EQ(-7, s.find('3', ~(size_t)0, false));
}

TEST(MemoryStreamTest, ReadLine)
{
    Buffer b;
    b.appendBytes("first\nsecond\nrest", 17);
    MemoryStream s(b);
    EXPECT_EQ("first", s.readLine());
    // With true the line break stays part of the result; without it, as above, it is consumed but
    // left out.
    EXPECT_EQ("second\n", s.readLine(true));
    EXPECT_THROW(s.readLine(), UnexpectedEofException);
    EXPECT_EQ("rest", readWhole(s));  // a failed readLine consumes nothing
}

// Random operations against a plain string holding the file's bytes and an integer position.
TEST(MemoryStreamTest, AgreesWithFileModel)
{
    // A fixed seed makes the same steps run each time, so a failure can be repeated.
    std::mt19937 rng(7);
    MemoryStream s;
    std::string model;
    size_t position = 0;
    for (int step = 0; step < 4000; ++step) {
        switch (rng() % 6) {
        case 0:
        case 1: {
            std::string data(rng() % 12, 'a' + rng() % 26);
            // Picks the pointer or the buffer form of write at random. Both must have the same
            // effect on the model.
            if (rng() % 2) {
                s.write(data.data(), data.size());
            } else {
                Buffer b;
                b.appendBytes(data.data(), data.size());
                s.write(b, data.size());
            }
            kivotest::modelWrite(model, position, data);
            break;
        }
        case 2: {
            size_t n = rng() % 10;
            Buffer out;
            size_t got = s.read(out, n);
            // The check is needed because substr throws when the position is past the end of the
            // string. The stream returns nothing there.
            std::string expected = position < model.size() ? model.substr(position, n) : "";
            ASSERT_EQ(expected, out.asString());
            ASSERT_EQ(expected.size(), got);
            position += got;
            break;
        }
        case 3: {
            // Targets run from 0 to 4 past the end, so later writes and reads also start beyond
            // the data.
            int64_t target = (int64_t)(rng() % (model.size() + 5));
            ASSERT_EQ(target, kivotest::seekFrom(s, rng() % 3, target, position, model.size()));
            position = (size_t)target;
            break;
        }
        case 4: {
            // Up to 5 more than the present size, so this both cuts and grows. The position is
            // left alone, as in the stream.
            size_t size = rng() % (model.size() + 6);
            s.truncate((int64_t)size);
            model.resize(size, '\0');
            break;
        }
        case 5: {
            char ch = 'a' + rng() % 26;
            size_t pos = position < model.size() ? model.find(ch, position) : std::string::npos;
            // Never negative: a position at or past the end has 0 bytes left and a miss gives -1.
            // With "abc" and position 1, a miss gives -3.
            int64_t rest = position < model.size() ? (int64_t)(model.size() - position) : 0;
            ASSERT_EQ(pos == std::string::npos ? -rest - 1 : (int64_t)(pos - position),
                      s.find(ch, ~(size_t)0, false));
            break;
        }
        }
        // Size, position and contents are compared after each operation, so a difference is caught
        // at the step that caused it.
        ASSERT_EQ((int64_t)model.size(), s.size()) << "step " << step;
        ASSERT_EQ((int64_t)position, s.seek(0, Stream::CURRENT));
        ASSERT_EQ(model, contents(s));
    }
}

TEST(NullStreamTest, DiscardsAndReadsNothing)
{
    NullStream &null = NullStream::get();
    EXPECT_EQ(&null, &NullStream::get());
    Stream::ptr p = NullStream::get_ptr();
    EXPECT_EQ(&null, p.get());
    p.reset();  // the deleter does nothing: the instance lives on
    EXPECT_TRUE(null.canRead());
    EXPECT_TRUE(null.canWrite());
    EXPECT_TRUE(null.canSeek());
    EXPECT_TRUE(null.hasSize());
    EXPECT_FALSE(null.canTruncate());
    EXPECT_FALSE(null.canFind());
    // The count is larger than the text passed in. The test relies on the stream taking the count
    // without looking at the data.
    EXPECT_EQ(1234u, null.write("x", 1234));
    Buffer b;
    b.appendBytes("abc", 3);
    EXPECT_EQ(3u, null.write(b, 3));
    char c = 'q';
    EXPECT_EQ(0u, null.read(&c, 1));
    EXPECT_EQ('q', c);
    EXPECT_EQ(0u, null.read(b, 10));
    // Still 3 bytes: the write did not consume the buffer, and the read added nothing to it.
    EXPECT_EQ(3u, b.readableSize());
    EXPECT_EQ(0, null.seek(100, Stream::BEGIN));
    EXPECT_EQ(0, null.size());
}

TEST(ZeroStreamTest, EveryReadReturnsTheRequestedZeros)
{
    ZeroStream zero;
    EXPECT_FALSE(zero.canWrite());
    EXPECT_TRUE(zero.canRead());
    for (size_t n : {1u, 7u, 4096u, 100000u}) {
        // Filled with "x" first, so the zeros checked below must have been written by the read.
        std::string memory(n, 'x');
        EXPECT_EQ(n, zero.read(&memory[0], n));
        EXPECT_EQ(std::string(n, '\0'), memory);
        Buffer b;
        EXPECT_EQ(n, zero.read(b, n));
        EXPECT_EQ(std::string(n, '\0'), b.asString());
    }
    EXPECT_EQ(0, zero.seek(55, Stream::CURRENT));
}

TEST(RandomStreamTest, ReadsFullCountsOfVaryingBytes)
{
    RandomStream random;
    EXPECT_FALSE(random.canWrite());
    std::string a(65536, '\0'), b(65536, '\0');
    ASSERT_EQ(a.size(), random.read(&a[0], a.size()));
    // A second block, compared with the first, shows that the stream does not repeat itself from
    // one read to the next.
    ASSERT_EQ(b.size(), random.read(&b[0], b.size()));
    EXPECT_NE(a, b);
    // 64 KiB of random bytes contain every byte value (missing one has odds of about 2^-368).
    bool seen[256] = {};
    // Unsigned, because a plain char may be negative for values above 127 and is used as an index
    // here.
    for (unsigned char c : a)
        seen[c] = true;
    for (int v = 0; v < 256; ++v)
        EXPECT_TRUE(seen[v]) << v;
    Buffer buffer;
    EXPECT_EQ(34000000u, random.read(buffer, 34000000));  // more than one kernel call's worth
    EXPECT_EQ(34000000u, buffer.readableSize());
}
