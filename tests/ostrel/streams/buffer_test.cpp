/*
 * Checks the segmented byte buffer in two ways: small cases with exact sizes and segment counts,
 * and a long random run against a plain string. The write path is the same throughout: reserving
 * or lending memory gives write space, views expose it, the test copies bytes in, and a commit
 * makes them readable; appendBytes does all this in one call. Copies and appended buffers share
 * storage, so many cases check that one buffer's changes stay invisible to another. The exact
 * numbers fix the sizing rule too, and a change to that rule will fail here.
 */
#include "ostrel/buffer.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using Ostrel::Buffer;
// A view of buffer memory as base and length. It owns nothing, so it is only good while the
// storage behind it exists.
typedef Ostrel::iovec Piece;

namespace {

// A buffer holding the given pieces, each in storage of its own (so each is one segment).
Buffer segmentedBuffer(const std::vector<std::string> &pieces)
{
    // Each temporary dies at the end of its round, and its storage lives on because the result
    // shares it. The result has no write space of its own.
    Buffer result;
    for (const std::string &piece : pieces) {
        Buffer one;
        one.appendBytes(piece.data(), piece.size());
        result.appendBuffer(one);
    }
    return result;
}

std::string joinViews(const std::vector<Piece> &views)
{
    std::string result;
    for (const Piece &v : views)
        result.append((const char *)v.iov_base, v.iov_len);
    return result;
}

size_t totalLength(const std::vector<Piece> &views)
{
    size_t total = 0;
    for (const Piece &v : views)
        total += v.iov_len;
    return total;
}

}  // namespace

TEST(BufferTest, EmptyBuffer)
{
    Buffer b;
    EXPECT_EQ(0u, b.readableSize());
    EXPECT_EQ(0u, b.writableSize());
    EXPECT_EQ(0u, b.segmentCount());
    EXPECT_EQ("", b.asString());
    Piece v = b.readView();
    EXPECT_EQ(0u, v.iov_len);
    EXPECT_EQ(nullptr, v.iov_base);
    EXPECT_TRUE(b.readViews().empty());
    EXPECT_EQ(-1, b.findByte('a'));
    EXPECT_EQ(-1, b.findString("a"));
    // The order is that of strings, where a prefix comes before anything longer: an empty buffer
    // equals the empty string and sorts before "a".
    EXPECT_EQ(0, b.compareBytes("", 0));
    EXPECT_EQ(-1, b.compareBytes("a", 1));
}

TEST(BufferTest, ReserveSizesSegmentToTwiceTheRequest)
{
    Buffer b;
    b.reserveSpace(10);
    EXPECT_EQ(1u, b.segmentCount());
    EXPECT_EQ(20u, b.writableSize());

    Buffer c;
    c.reserveSpace(15);  // 30 bytes of write space
    ASSERT_EQ(30u, c.writableSize());
    // The total write space, not the new segment, becomes twice the request. The 30 bytes present
    // are too few for 100, so the new segment brings 200 - 30 = 170.
    c.reserveSpace(100);
    EXPECT_EQ(2u, c.segmentCount());
    EXPECT_EQ(200u, c.writableSize());
    std::vector<Piece> views = c.writeViews();
    ASSERT_EQ(2u, views.size());
    // Without readable bytes the new segment goes in front.
    EXPECT_EQ(170u, views[0].iov_len);
    EXPECT_EQ(30u, views[1].iov_len);
    // 200 bytes already cover this request, so nothing is added.
    c.reserveSpace(50);
    EXPECT_EQ(2u, c.segmentCount());
    EXPECT_EQ(200u, c.writableSize());
}

TEST(BufferTest, StorageOfEveryLengthHoldsItsBytesWhenUsedAgain)
{
    // Freed storage is handed out again for other lengths close to its own; every length must
    // still get all its bytes and keep them apart from other buffers (under the address sanitizer
    // a block too short for its length is reported). Lengths around the size steps, both ways.
    std::vector<size_t> lengths = {8191,    8192,        10239,   10240,       10241,
                                   12287,   14336,       14337,   262143,      262144,
                                   262145,  500000,      524288,  1048576 - 1, 1048576,
                                   1048577, 2097152 - 3, 2097152, 2097153,     4194304};
    // Going up and then down lets a block freed by one length be offered to both longer and
    // shorter ones.
    std::vector<size_t> order = lengths;
    order.insert(order.end(), lengths.rbegin(), lengths.rend());
    Buffer kept;
    unsigned char mark = 1;
    for (size_t n : order) {
        Buffer b;
        b.reserveSpace(n);
        ASSERT_EQ(2 * n, b.writableSize());
        std::string expected(2 * n, (char)mark);
        // Marks single bytes at 0, 4093 and so on, so that shifted contents are noticed. The byte
        // at index 1 keeps the value of mark, which the final check relies on.
        for (size_t i = 0; i < expected.size(); i += 4093)
            expected[i] = (char)(i * 7);
        size_t at = 0;
        for (const Piece &v : b.writeViews()) {
            std::memcpy(v.iov_base, expected.data() + at, v.iov_len);
            at += v.iov_len;
        }
        b.commitWritten(2 * n);
        ASSERT_EQ(expected, b.asString()) << n;
        // Every other buffer stays alive while the next ones are made.
        if (mark % 2)
            kept.appendBuffer(b);
        ++mark;
    }
    size_t keptBytes = 0;
    for (size_t i = 0; i < order.size(); i += 2)
        keptBytes += 2 * order[i];
    EXPECT_EQ(keptBytes, kept.readableSize());
    std::string all = kept.asString();
    size_t at = 0;
    for (size_t i = 0; i < order.size(); i += 2) {
        // Reads the second byte of each kept block, since the first was overwritten by the
        // pattern. A wrong value means a later buffer was given storage still in use.
        ASSERT_EQ((char)(i + 1), all[at + 1]) << order[i];
        at += 2 * order[i];
    }
}

TEST(BufferTest, ReserveWithReadableBytesAppendsAtTheBack)
{
    Buffer b;
    b.appendBytes("abc", 3);
    // The readable bytes must stay first in reading order, so here the new segment goes behind
    // them, unlike in an empty buffer.
    b.reserveSpace(4);
    EXPECT_EQ(2u, b.segmentCount());
    EXPECT_EQ(8u, b.writableSize());
    Piece w = b.writeView(4);
    memcpy(w.iov_base, "defg", 4);
    b.commitWritten(4);
    EXPECT_EQ("abcdefg", b.asString());
    std::vector<Piece> views = b.readViews();
    ASSERT_EQ(2u, views.size());
    EXPECT_EQ(3u, views[0].iov_len);
    EXPECT_EQ(4u, views[1].iov_len);
}

TEST(BufferTest, CommitAcrossSegmentsAdvancesWritePosition)
{
    Buffer b;
    b.reserveSpace(2);  // 4 bytes
    b.reserveSpace(6);  // +8 bytes in front: 12 bytes in total
    // The front segment gives its 8 bytes and the second only 2 of its 4. The commit below has to
    // fill the first and move the write position into the second.
    std::vector<Piece> views = b.writeViews(10);
    ASSERT_EQ(2u, views.size());
    EXPECT_EQ(10u, totalLength(views));
    memcpy(views[0].iov_base, "01234567", 8);
    memcpy(views[1].iov_base, "89", 2);
    b.commitWritten(10);
    EXPECT_EQ("0123456789", b.asString());
    EXPECT_EQ(2u, b.writableSize());
    // Exactly the two bytes left over, so no segment is added.
    b.appendBytes("ab", 2);
    EXPECT_EQ("0123456789ab", b.asString());
    EXPECT_EQ(0u, b.writableSize());
    EXPECT_EQ(2u, b.segmentCount());
}

TEST(BufferTest, ReadViewCases)
{
    Buffer two = segmentedBuffer({"abc", "defg"});
    Piece v = two.readView(2);
    EXPECT_EQ(2u, v.iov_len);
    EXPECT_EQ(0, memcmp(v.iov_base, "ab", 2));
    v = two.readView(5, false);
    EXPECT_EQ(3u, v.iov_len);  // only the front segment
    EXPECT_EQ(2u, two.segmentCount());

    // Gives 6 bytes, one too few for the 7 readable ones, so joining them takes a new segment.
    // That segment replaces all the others, which is why one remains and no write space is left.
    two.reserveSpace(3);  // write space that cannot hold all 7 bytes
    v = two.readView(5, true);
    EXPECT_EQ(5u, v.iov_len);
    EXPECT_EQ(0, memcmp(v.iov_base, "abcde", 5));
    EXPECT_EQ(1u, two.segmentCount());
    EXPECT_EQ(0u, two.writableSize());
    EXPECT_EQ("abcdefg", two.asString());
    // The buffer is still usable afterwards.
    two.appendBytes("h", 1);
    EXPECT_EQ("abcdefgh", two.asString());
}

TEST(BufferTest, CoalescingUsesWriteSegmentWhenItFits)
{
    Buffer b = segmentedBuffer({"ab", "cd"});
    b.reserveSpace(10);
    const Buffer &cb = b;  // coalescing works on a const buffer
    // A bound beyond the end is cut to the 4 readable bytes. They fit in the 20 bytes reserved
    // above, and what remains of that space is given up, so nothing is writable afterwards.
    Piece v = cb.readView(~(size_t)0, true);
    ASSERT_EQ(4u, v.iov_len);
    EXPECT_EQ(0, memcmp(v.iov_base, "abcd", 4));
    EXPECT_EQ(1u, b.segmentCount());
    EXPECT_EQ(0u, b.writableSize());
}

TEST(BufferTest, CoalescingKeepsBytesOfWriteSegment)
{
    // The write segment itself holds readable bytes; the copy lands after them.
    Buffer b = segmentedBuffer({"xy"});
    // Gives 40 bytes, of which "123" takes 3. The remaining 37 have room for all 5 readable bytes,
    // some of which already lie in this same segment.
    b.reserveSpace(20);
    b.appendBytes("123", 3);
    ASSERT_EQ(2u, b.segmentCount());
    Piece v = b.readView(5, true);
    ASSERT_EQ(5u, v.iov_len);
    EXPECT_EQ(0, memcmp(v.iov_base, "xy123", 5));
    EXPECT_EQ("xy123", b.asString());
}

TEST(BufferTest, WriteViewCases)
{
    Buffer b;
    Piece v = b.writeView(0, true);
    EXPECT_EQ(0u, v.iov_len);
    EXPECT_EQ(nullptr, v.iov_base);
    v = b.writeView(0, false);
    EXPECT_EQ(nullptr, v.iov_base);

    // Without write space the call reserves some by the usual rule, so 8 bytes asked for leave 16
    // writable.
    v = b.writeView(8);
    EXPECT_EQ(8u, v.iov_len);
    EXPECT_EQ(16u, b.writableSize());

    Buffer c;
    c.appendBytes("abc", 3);
    c.reserveSpace(2);  // 4 bytes of write space
    // Without permission to join, the view is just the 4 bytes at hand, fewer than asked for.
    v = c.writeView(10, false);
    EXPECT_EQ(4u, v.iov_len);
    // Ten bytes in one piece need a larger segment. The old 4-byte space may not remain in front
    // of it: the commit starts at the first free byte, and would otherwise publish bytes that were
    // never filled.
    v = c.writeView(10, true);
    EXPECT_EQ(10u, v.iov_len);
    EXPECT_EQ(20u, c.writableSize());
    EXPECT_EQ("abc", c.asString());
    memcpy(v.iov_base, "0123456789", 10);
    c.commitWritten(10);
    EXPECT_EQ("abc0123456789", c.asString());
}

TEST(BufferTest, AppendBytesFillsWriteSpaceThenAddsOneSegment)
{
    Buffer b;
    b.reserveSpace(2);  // 4 bytes
    // Four bytes fill the space and the other six get a segment of exactly their size. Unlike
    // reserveSpace, appending does not double, so nothing is left writable.
    b.appendBytes("0123456789", 10);
    EXPECT_EQ(2u, b.segmentCount());
    EXPECT_EQ(0u, b.writableSize());
    std::vector<Piece> views = b.readViews();
    ASSERT_EQ(2u, views.size());
    EXPECT_EQ(4u, views[0].iov_len);
    EXPECT_EQ(6u, views[1].iov_len);
    EXPECT_EQ("0123456789", b.asString());
}

TEST(BufferTest, AppendBufferSharesStorageAndExtendsContiguousRuns)
{
    Buffer source;
    source.appendBytes("hello world", 11);
    Buffer a;
    a.appendBuffer(source, 5);
    EXPECT_EQ("hello", a.asString());
    EXPECT_EQ(a.readView().iov_base, source.readView().iov_base);  // no copy

    // This copy starts at byte 5 of the same storage, just where the segment in a ends. That is
    // what lets the two become one segment; equal contents in other storage would not.
    Buffer rest(source);
    rest.consumeFront(5);
    a.appendBuffer(rest);
    EXPECT_EQ(1u, a.segmentCount());  // the same storage continues: the segment grows
    EXPECT_EQ("hello world", a.asString());
    EXPECT_EQ("hello world", source.asString());  // the source is unchanged

    Buffer other;
    other.appendBytes("!", 1);
    a.appendBuffer(other);
    EXPECT_EQ(2u, a.segmentCount());
    EXPECT_EQ("hello world!", a.asString());
}

TEST(BufferTest, AppendBufferLandsBeforeWriteSpace)
{
    Buffer b;
    b.reserveSpace(8);
    b.appendBytes("ab", 2);  // the write segment now holds readable bytes and free bytes
    Buffer other = segmentedBuffer({"XY"});
    // The appended bytes have to come after "ab" but before the 14 free bytes of the same segment.
    // Those bytes stay writable, and the next append continues there.
    b.appendBuffer(other);
    EXPECT_EQ("abXY", b.asString());
    EXPECT_EQ(14u, b.writableSize());
    b.appendBytes("cd", 2);
    EXPECT_EQ("abXYcd", b.asString());
}

TEST(BufferTest, AppendBufferToItself)
{
    Buffer b = segmentedBuffer({"ab", "c"});
    // The amount to append must be settled before the buffer grows, or the loop would chase its
    // own tail: 3 bytes become 6, and the bounded call then adds the first two again.
    b.appendBuffer(b);
    EXPECT_EQ("abcabc", b.asString());
    b.appendBuffer(b, 2);
    EXPECT_EQ("abcabcab", b.asString());
}

TEST(BufferTest, CopiesAreIndependentOfLaterWrites)
{
    Buffer a;
    a.reserveSpace(32);
    a.appendBytes("12345", 5);
    Buffer copy(a);
    // A copy covers the readable bytes only. If both buffers could write to the free part of the
    // shared storage, they would overwrite each other.
    EXPECT_EQ(0u, copy.writableSize());
    a.consumeFront(5);
    a.appendBytes("abcde", 5);  // reuses a's write space, which the copy does not cover
    EXPECT_EQ("12345", copy.asString());
    EXPECT_EQ("abcde", a.asString());
    Buffer assigned;
    assigned = copy;
    // Clearing gives up this buffer's share only; the assigned one keeps the storage alive.
    copy.clear();
    EXPECT_EQ("12345", assigned.asString());
    Buffer moved(std::move(assigned));
    EXPECT_EQ("12345", moved.asString());
    moved.appendBytes("6", 1);
    EXPECT_EQ("123456", moved.asString());
}

TEST(BufferTest, MovedBufferKeepsWriteSpaceUsable)
{
    Buffer a;
    a.reserveSpace(4);
    a.appendBytes("ab", 2);
    Buffer b(std::move(a));
    // The 8 reserved bytes have 6 left, which these fill exactly. The write position has to move
    // along with the segments for this to work.
    b.appendBytes("cdefgh", 6);
    EXPECT_EQ("abcdefgh", b.asString());
    Buffer c;
    c.appendBytes("zz", 2);  // no write space: the write position is the end
    Buffer d;
    d.reserveSpace(3);
    d = std::move(c);
    d.appendBytes("y", 1);
    EXPECT_EQ("zzy", d.asString());
}

TEST(BufferTest, ConsumeKeepsPartlyFilledWriteSegment)
{
    Buffer b;
    b.reserveSpace(5);  // 10 bytes
    b.appendBytes("abc", 3);
    b.consumeFront(3);
    // The segment holds no readable bytes any more, but stays because 7 of its 10 are still free.
    // The 3 consumed ones are not made writable again.
    EXPECT_EQ(1u, b.segmentCount());
    EXPECT_EQ(7u, b.writableSize());
    EXPECT_EQ(0u, b.readableSize());
    b.appendBytes("xyz", 3);
    EXPECT_EQ("xyz", b.asString());

    Buffer c = segmentedBuffer({"ab", "cd", "ef"});
    // Takes all of "ab" and one byte of "cd", so the front segment afterwards starts in the middle
    // of its storage.
    c.consumeFront(3);
    EXPECT_EQ(2u, c.segmentCount());  // the emptied first segment is gone
    EXPECT_EQ("def", c.asString());
}

TEST(BufferTest, KeepFront)
{
    Buffer b;
    b.reserveSpace(6);  // 12 bytes
    b.appendBytes("abc", 3);
    b.keepFront(0);
    EXPECT_EQ(0u, b.readableSize());
    // 12 minus the 3 bytes written: cutting them off does not return them to the write space,
    // since a copy of the buffer might still be reading them.
    EXPECT_EQ(9u, b.writableSize());
    b.appendBytes("d", 1);
    EXPECT_EQ("d", b.asString());

    Buffer c = segmentedBuffer({"abc", "def", "ghi"});
    c.reserveSpace(2);
    // Keeps "abc" and "de" and drops the segment with "ghi", while the write space behind them
    // survives.
    c.keepFront(5);
    EXPECT_EQ("abcde", c.asString());
    EXPECT_EQ(3u, c.segmentCount());  // two readable, one write space
    EXPECT_EQ(4u, c.writableSize());
    c.appendBytes("X", 1);
    EXPECT_EQ("abcdeX", c.asString());
    c.keepFront(6);  // all of it: nothing changes
    EXPECT_EQ("abcdeX", c.asString());
}

TEST(BufferTest, DropWriteSpaceAndClear)
{
    Buffer b;
    b.reserveSpace(8);
    b.appendBytes("ab", 2);
    b.reserveSpace(40);
    // Both the 14 free bytes after "ab" and the whole segment added for the second request go;
    // only the segment with readable bytes remains.
    b.dropWriteSpace();
    EXPECT_EQ(0u, b.writableSize());
    EXPECT_EQ(1u, b.segmentCount());
    EXPECT_EQ("ab", b.asString());
    b.appendBytes("c", 1);
    EXPECT_EQ("abc", b.asString());
    b.clear();
    EXPECT_EQ(0u, b.readableSize());
    EXPECT_EQ(0u, b.writableSize());
    EXPECT_EQ(0u, b.segmentCount());
    b.appendBytes("z", 1);
    EXPECT_EQ("z", b.asString());
}

TEST(BufferTest, AdoptedMemoryIsFilledInPlaceAndNotFreed)
{
    std::vector<char> memory(16, '.');
    {
        Buffer b;
        b.adoptWriteSpace(memory.data(), memory.size());
        EXPECT_EQ(16u, b.writableSize());
        Piece w = b.writeView(4);
        EXPECT_EQ(memory.data(), w.iov_base);
        b.appendBytes("data", 4);
        EXPECT_EQ(0, memcmp(memory.data(), "data", 4));
        // Copies share lent memory as well, so the lender has to keep it alive for as long as any
        // of them may read it.
        Buffer shared(b);
        EXPECT_EQ(memory.data(), shared.readView().iov_base);
        b.adoptWriteSpace(memory.data(), 0);  // nothing to lend: nothing changes
        EXPECT_EQ(12u, b.writableSize());
    }
    // The buffers are gone and the vector (still owned here) must still be intact.
    EXPECT_EQ('.', memory[4]);

    Buffer withBytes;
    withBytes.appendBytes("x", 1);
    char more[4];
    // With bytes already readable, the lent memory goes behind them, so "yz" lands in it and reads
    // after "x".
    withBytes.adoptWriteSpace(more, sizeof more);
    withBytes.appendBytes("yz", 2);
    EXPECT_EQ("xyz", withBytes.asString());
    EXPECT_EQ(0, memcmp(more, "yz", 2));
}

TEST(BufferTest, FindByteHonoursBound)
{
    Buffer b = segmentedBuffer({"abc", "def", "ghi"});
    EXPECT_EQ(0, b.findByte('a'));
    EXPECT_EQ(4, b.findByte('e'));
    EXPECT_EQ(8, b.findByte('i'));
    // The bound is the number of bytes searched from the front: 4 covers offsets 0 to 3 and misses
    // the 'e' at 4, while 5 includes it.
    EXPECT_EQ(-1, b.findByte('e', 4));
    EXPECT_EQ(4, b.findByte('e', 5));
    EXPECT_EQ(-1, b.findByte('z'));
}

TEST(BufferTest, FindStringAcrossSegments)
{
    // The expected value is an offset from the front over all segments, or -1. In "xaaab" the try
    // for "aab" at 1 fails on its third byte, and the search must go back to 2 and match there.
    // That match ends at 5, so a bound of 4 hides it.
    struct Case
    {
        std::vector<std::string> pieces;
        std::string needle;
        size_t bound;
        int64_t expected;
    } cases[] = {
        {{"xaa", "ab"}, "aab", ~(size_t)0, 2},  // a failed candidate must not hide a later match
        {{"xaa", "ab"}, "aab", 4, -1},  // match would end past the bound
        {{"xaa", "ab"}, "aab", 5, 2},
        {{"a", "b", "c", "d"}, "bcd", ~(size_t)0, 1},
        {{"ab", "ab", "abc"}, "abc", ~(size_t)0, 4},
        {{"aaaa"}, "aab", ~(size_t)0, -1},
        {{"abc"}, "abcd", ~(size_t)0, -1},
        {{"ab", "c"}, "c", ~(size_t)0, 2},
        {{"ab", "c"}, "abc", ~(size_t)0, 0},
        {{"a", "a", "a", "ab"}, "aaab", ~(size_t)0, 1},
    };
    for (const Case &c : cases) {
        Buffer b = segmentedBuffer(c.pieces);
        EXPECT_EQ(c.expected, b.findString(c.needle, c.bound)) << c.needle << " bound " << c.bound;
    }
}

TEST(BufferTest, CompareBytes)
{
    Buffer abc = segmentedBuffer({"a", "bc"});
    // When one side is a prefix of the other, the result is the difference in length: 3 - 2 here,
    // and 2 - 3 in the last check. For differing bytes only the sign is tested.
    EXPECT_EQ(1, abc.compareBytes("ab", 2));
    EXPECT_LT(abc.compareBytes("abd", 3), 0);
    EXPECT_GT(abc.compareBytes("abb", 3), 0);
    EXPECT_EQ(0, abc.compareBytes("abc", 3));
    Buffer ab = segmentedBuffer({"ab"});
    EXPECT_EQ(-1, ab.compareBytes("abc", 3));
}

TEST(BufferTest, VisitBytesPerSegmentAndEmptyFunction)
{
    Buffer b = segmentedBuffer({"ab", "cde", "f"});
    std::vector<std::string> seen;
    // The function is called once per segment. A bound of 4 takes "ab" whole and two bytes of
    // "cde", and does not reach "f".
    b.visitBytes([&](const void *p, size_t n) { seen.push_back(std::string((const char *)p, n)); },
                 4);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("ab", seen[0]);
    EXPECT_EQ("cd", seen[1]);
    EXPECT_THROW(b.visitBytes(Buffer::VisitFunction()), boost::bad_function_call);
}

TEST(BufferTest, CopyToMemoryDoesNotConsume)
{
    Buffer b = segmentedBuffer({"ab", "cd"});
    char out[3] = {0, 0, 0};
    b.copyToMemory(out, 3);
    EXPECT_EQ(0, memcmp(out, "abc", 3));
    EXPECT_EQ(4u, b.readableSize());
}

// One segment longer than a 32-bit length: views must cut it into pieces. The memory is reserved
// but never touched, so nothing is really allocated.
TEST(BufferTest, HugeSegmentIsCutIntoPieces)
{
    // A piece holds at most 0xFFFFFFFF bytes, so these 5368709120 bytes make a full piece and one
    // of 1073741825.
    const size_t size = 5ull << 30;
    void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED)
        GTEST_SKIP() << "cannot reserve 5 GiB of address space";
    {
        // The inner block ends the buffer's life before the memory is unmapped.
        Buffer b;
        b.adoptWriteSpace(memory, size);
        std::vector<Piece> w = b.writeViews();
        ASSERT_EQ(2u, w.size());
        EXPECT_EQ(0xFFFFFFFFu, w[0].iov_len);
        EXPECT_EQ(size - 0xFFFFFFFFull, w[1].iov_len);
        b.commitWritten(size);
        std::vector<Piece> r = b.readViews();
        ASSERT_EQ(2u, r.size());
        EXPECT_EQ(0xFFFFFFFFu, r[0].iov_len);
        EXPECT_EQ(memory, r[0].iov_base);
        EXPECT_EQ((char *)memory + 0xFFFFFFFFull, r[1].iov_base);
        EXPECT_EQ(0xFFFFFFFFu, b.readView().iov_len);
        // The lengths differ by more than 32 bits can hold; the sign must survive.
        EXPECT_GT(b.compareBytes("", 0), 0);
    }
    munmap(memory, size);
}

// Randomised differential test: every operation is applied to a Buffer and to a plain string
// holding the same readable bytes; after each step the two must agree on every read operation.
class BufferModelTest : public ::testing::TestWithParam<unsigned>
{
protected:
    // Seeded by the test parameter, so the seed and the step in a failure message are enough to
    // repeat it.
    std::mt19937 rng{GetParam()};

    // Unlike the usual index helper this includes n itself, so a length drawn with it can be zero
    // or the whole size.
    size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n)(rng); }

    std::string randomBytes(size_t n)
    {
        std::string s(n, '\0');
        // A tiny alphabet makes partial matches of findString frequent.
        for (char &c : s)
            c = "ab\nc"[rng() % 4];
        return s;
    }

    // A failed assertion leaves only this function, so the caller has to wrap it to stop the test
    // as well.
    void check(const Buffer &b, const std::string &model)
    {
        ASSERT_EQ(model.size(), b.readableSize());
        ASSERT_EQ(model, b.asString());
        ASSERT_EQ(model, joinViews(b.readViews()));
        size_t n = pick(model.size());
        ASSERT_EQ(model.substr(0, n), joinViews(b.readViews(n)));
        std::string visited;
        if (!model.empty())
            b.visitBytes([&](const void *p, size_t k) { visited.append((const char *)p, k); }, n);
        ASSERT_EQ(model.substr(0, n), visited);
        // May lie up to two bytes past the end, where a bound must act like none.
        size_t bound = pick(model.size() + 2);
        for (char ch : std::string("ab\ncz")) {
            // Cutting the model first expresses the rule that a match must lie wholly inside the
            // bound.
            size_t pos = model.substr(0, bound).find(ch);
            ASSERT_EQ(pos == std::string::npos ? -1 : (int64_t)pos, b.findByte(ch, bound));
        }
        for (int i = 0; i < 3; ++i) {
            std::string needle = randomBytes(1 + pick(4));
            size_t pos = model.substr(0, bound).find(needle);
            ASSERT_EQ(pos == std::string::npos ? -1 : (int64_t)pos, b.findString(needle, bound))
                << "needle '" << needle << "' bound " << bound;
            pos = model.find(needle);
            ASSERT_EQ(pos == std::string::npos ? -1 : (int64_t)pos, b.findString(needle));
        }
        // A prefix of the model, possibly all of it, and half the time with its last byte changed.
        // This covers equal contents, a shorter other side, and a difference in the final byte.
        std::string other = model.substr(0, pick(model.size()));
        if (!other.empty() && rng() % 2)
            other.back() ^= 1;
        int32_t cmp = b.compareBytes(other.data(), other.size());
        int expected = model.compare(other);
        ASSERT_EQ(expected < 0, cmp < 0) << "compare '" << model << "' with '" << other << "'";
        ASSERT_EQ(expected == 0, cmp == 0);
        // Write views cover exactly the write space.
        Buffer copy(b);
        // Runs on a copy because asking for write views may reserve space, and a check must not
        // change the buffer under test.
        ASSERT_EQ(b.writableSize(), totalLength(copy.writeViews(b.writableSize())));
    }
};

TEST_P(BufferModelTest, AgreesWithStringModel)
{
    Buffer b;
    std::string model;
    // Other buffers sharing storage with b; their contents must never change behind their backs.
    std::vector<std::pair<Buffer, std::string>> snapshots;
    // Owns the memory lent in case 7 until the final checks are done, since b and the snapshots
    // may read it many steps later.
    std::vector<std::unique_ptr<char[]>> lent;
    for (int step = 0; step < 3000; ++step) {
        switch (rng() % 12) {
        case 0: {
            std::string s = randomBytes(pick(40));
            b.appendBytes(s.data(), s.size());
            model += s;
            break;
        }
        case 1: {
            Buffer other;
            std::string s;
            for (size_t parts = pick(3); parts > 0; --parts) {
                std::string piece = randomBytes(1 + pick(10));
                Buffer p;
                p.appendBytes(piece.data(), piece.size());
                other.appendBuffer(p);
                s += piece;
            }
            // Often cuts through a segment, so that only part of the other buffer is shared.
            size_t n = pick(s.size());
            b.appendBuffer(other, n);
            model += s.substr(0, n);
            break;
        }
        case 2: {
            size_t n = pick(model.size());
            b.consumeFront(n);
            model.erase(0, n);
            break;
        }
        case 3: {
            size_t n = pick(model.size());
            b.keepFront(n);
            model.resize(n);
            break;
        }
        case 4: {
            // The model is left alone: reserving, lending or dropping write space must not alter
            // the readable bytes, and the check after the switch confirms it.
            b.reserveSpace(pick(50));
            break;
        }
        case 5: {
            size_t want = pick(60);
            std::vector<Piece> views = b.writeViews(want);
            // Several views together give exactly the amount wanted, whatever space there was
            // before. Committing only part of it leaves the rest as write space for later steps.
            ASSERT_EQ(want, totalLength(views));
            size_t commit = pick(want);
            std::string s = randomBytes(commit);
            size_t done = 0;
            for (const Piece &v : views) {
                size_t t = std::min<size_t>(v.iov_len, commit - done);
                memcpy(v.iov_base, s.data() + done, t);
                done += t;
            }
            b.commitWritten(commit);
            model += s;
            break;
        }
        case 6: {
            // At least 1, because a zero request gives an empty piece and the check for a positive
            // length below would fail. When joining is not allowed, the piece may be shorter than
            // wanted.
            size_t want = 1 + pick(30);
            Piece v = b.writeView(want, rng() % 2);
            ASSERT_LE(v.iov_len, want);
            ASSERT_GT(v.iov_len, 0u);
            size_t commit = pick(v.iov_len);
            std::string s = randomBytes(commit);
            memcpy(v.iov_base, s.data(), commit);
            b.commitWritten(commit);
            model += s;
            break;
        }
        case 7: {
            size_t n = 1 + pick(20);
            lent.emplace_back(new char[n]);
            b.adoptWriteSpace(lent.back().get(), n);
            break;
        }
        case 8:
            b.dropWriteSpace();
            break;
        case 9: {
            size_t n = pick(model.size());
            Piece v = b.readView(n, true);
            ASSERT_EQ(model.substr(0, n), std::string((const char *)v.iov_base, v.iov_len));
            break;
        }
        case 10:
            // The limit is reached early in the run, so the remaining steps work on storage that
            // the snapshots share.
            if (snapshots.size() < 20)
                snapshots.emplace_back(b, model);
            break;
        case 11:
            // Clearing is rare, so that the buffer can build up many segments between two clears.
            // Otherwise b is assigned from its own copy, which keeps the bytes but loses the write
            // space.
            if (rng() % 20 == 0) {
                b.clear();
                model.clear();
            } else {
                Buffer copy(b);
                b = copy;
                ASSERT_EQ(0u, b.writableSize());
            }
            break;
        }
        ASSERT_NO_FATAL_FAILURE(check(b, model)) << "step " << step;
    }
    // Any write into shared storage during the run shows up here as a changed snapshot.
    for (auto &snapshot : snapshots)
        EXPECT_EQ(snapshot.second, snapshot.first.asString());
}

INSTANTIATE_TEST_SUITE_P(Seeds, BufferModelTest, ::testing::Values(1u, 2u, 3u, 42u, 1234u, 99991u));
