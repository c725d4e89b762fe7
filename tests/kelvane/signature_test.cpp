// Block signatures in their stored form, the base lookup table and the exact-length helpers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kelvane/pallox/io_util.h"
#include "kelvane/vbi/signature.h"
#include "ostrel/buffer.h"
#include "ostrel/exception.h"
#include "ostrel/streams/memory.h"
#include "ostrel/string.h"

using Kelvane::VBI::Signature;
using Kelvane::VBI::SignatureMap;

namespace {

std::string digestOf(const std::string &s)
{
    return Ostrel::sha1(s);
}

// Three blocks, the first and last alike in length and digest, so one signature serves both the
// round trips and the duplicate rule of SignatureMap. The total is 13192, and the stored form
// takes 14 + 3 * 24 = 86 bytes.
Signature sample()
{
    Signature s;
    s.total = 4096 + 5000 + 4096;
    s.blocks.emplace_back(4096, digestOf("a"));
    s.blocks.emplace_back(5000, digestOf("b"));
    s.blocks.emplace_back(4096, digestOf("a"));
    return s;
}

Ostrel::Stream::ptr memory(const std::string &bytes)
{
    Ostrel::Buffer b;
    b.appendBytes(bytes);
    return Ostrel::Stream::ptr(new Ostrel::MemoryStream(b));
}

// A stream that cannot tell its size, as a socket or pipe: deserialize must not trust the count.
class UnsizedStream : public Ostrel::Stream
{
public:
    explicit UnsizedStream(const std::string &bytes) : m_bytes(bytes), m_pos(0) {}
    bool canRead() override { return true; }
    using Ostrel::Stream::read;
    // Returns 0 once everything has been handed out, which is how a reader learns of the end.
    // m_pos never passes the size, so the subtraction cannot wrap.
    size_t read(void *buffer, size_t length) override
    {
        size_t n = std::min(length, m_bytes.size() - m_pos);
        m_bytes.copy(static_cast<char *>(buffer), n, m_pos);
        m_pos += n;
        return n;
    }

private:
    std::string m_bytes;
    size_t m_pos;
};

}  // namespace

TEST(Signature, BlockRefusesDigestsOtherThanTwentyBytes)
{
    // Empty, one byte short, one byte long, and 40, the length of a SHA-1 digest written as hex.
    for (size_t size : {0, 19, 21, 40}) {
        try {
            Signature::Block b(1, std::string(size, 'x'));
            FAIL() << size;
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ("invalid sha1 hash size", e.what());
        }
    }
    Signature::Block ok(7, std::string(20, 'x'));
    EXPECT_EQ(7u, ok.length);
    EXPECT_EQ(std::string(20, 'x'), ok.digest());
}

TEST(Signature, EmptySignatureIsFourteenBytes)
{
    Signature empty;
    std::string form = empty.toString();
    // Two bytes of magic, then eight of total and four of block count, all zero here.
    EXPECT_EQ(std::string("S2") + std::string(12, '\0'), form);
    Signature::ptr back = Signature::fromString(form);
    ASSERT_TRUE(back);
    EXPECT_EQ(0u, back->total);
    EXPECT_TRUE(back->blocks.empty());
}

TEST(Signature, LayoutIsLittleEndianWithThirtyTwoBitLengths)
{
    Signature s;
    // Eight different bytes, so any wrong byte order shows in the comparison below.
    s.total = 0x0102030405060708ull;
    // A length above 32 bits keeps only its low half in the stored form.
    s.blocks.emplace_back(0x1000000AAull, std::string(20, '\x11'));
    std::string form = s.toString();
    // A 14-byte header, then 24 bytes for the block: four of length and twenty of digest.
    ASSERT_EQ(14u + 24u, form.size());
    EXPECT_EQ(std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8), form.substr(2, 8));
    // The explicit size is needed because the literal holds zero bytes, at which the string would
    // otherwise end.
    EXPECT_EQ(std::string("\x01\x00\x00\x00", 4), form.substr(10, 4));
    // 0x1000000AA without its upper half is 0xAA.
    EXPECT_EQ(std::string("\xAA\x00\x00\x00", 4), form.substr(14, 4));
    EXPECT_EQ(std::string(20, '\x11'), form.substr(18, 20));
}

TEST(Signature, RoundTripIgnoresTrailingBytes)
{
    Signature s = sample();
    for (const std::string &tail : {std::string(), std::string("trailing garbage")}) {
        Signature::ptr back = Signature::fromString(s.toString() + tail);
        ASSERT_TRUE(back);
        EXPECT_EQ(s.total, back->total);
        EXPECT_TRUE(back->sameBlocks(s));
        // Over a stream that cannot tell its size as well.
        Signature viaStream;
        // With no size to go by, the reader has to stop after the announced number of blocks and
        // leave the tail alone.
        viaStream.deserialize(Ostrel::Stream::ptr(new UnsizedStream(s.toString() + tail)));
        EXPECT_TRUE(viaStream.sameBlocks(s));
        EXPECT_EQ(s.total, viaStream.total);
    }
}

TEST(Signature, MalformedFormsGiveNoSignature)
{
    std::string good = sample().toString();
    std::string badMagic = good;
    badMagic[1] = '3';
    struct Case
    {
        // Each cut ends in a different place. Ten bytes hold the magic and the total but no count;
        // 14 + 24 + 10 hold one whole block, then a length and six digest bytes; the block-short
        // form ends cleanly at 62 bytes while its count still says three.
        const char *name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"one byte", "S"},
        {"header cut", good.substr(0, 10)},
        {"inside a digest", good.substr(0, 14 + 24 + 10)},
        {"one block short", good.substr(0, good.size() - 24)},
        {"S3 magic", badMagic},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(Signature::fromString(c.text)) << c.name;
}

TEST(Signature, DeserializeReportsMagicAndEarlyEndAndLeavesTheSignatureAlone)
{
    std::string good = sample().toString();
    std::string badMagic = good;
    badMagic[1] = '3';
    Signature s = sample();
    // Differs from the 13192 in the stored form, so a total overwritten by a failed read would
    // show.
    s.total = 99;
    try {
        s.deserialize(memory(badMagic));
        FAIL();
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ("unknown Signature header", e.what());
    }
    // Lacks just the last digest byte, so the header and two blocks read well before the failure.
    // The signature must therefore stay unchanged until the whole form has been read.
    EXPECT_THROW(s.deserialize(memory(good.substr(0, good.size() - 1))),
                 Ostrel::UnexpectedEofException);
    EXPECT_EQ(99u, s.total);
    EXPECT_EQ(3u, s.blocks.size());
}

TEST(Signature, ForgedBlockCountIsAnEarlyEndNotAnAllocation)
{
    // Four billion announced blocks over 14 bytes of data: refused before any block is sized,
    // whether or not the stream can tell how much data follows.
    std::string forged =
        std::string("S2") + std::string(8, '\0') + std::string("\xff\xff\xff\xff", 4);
    EXPECT_FALSE(Signature::fromString(forged));
    Signature s;
    // The 48 bytes fill two whole blocks, so the data runs out at the third; the two already read
    // must not remain in s.blocks.
    EXPECT_THROW(
        s.deserialize(Ostrel::Stream::ptr(new UnsizedStream(forged + std::string(48, 'z')))),
        Ostrel::UnexpectedEofException);
    EXPECT_TRUE(s.blocks.empty());
}

TEST(Signature, SameBlocksComparesLengthsAndDigestsNotTotal)
{
    Signature a = sample(), b = sample();
    b.total = 1;
    EXPECT_TRUE(a.sameBlocks(b));
    b.blocks[1].length = 5001;
    EXPECT_FALSE(a.sameBlocks(b));
    b = sample();
    // One flipped bit in the last byte, so a comparison that stops before the end of the digest
    // would miss it.
    b.blocks[2].sha1[19] ^= 1;
    EXPECT_FALSE(a.sameBlocks(b));
    b = sample();
    // The remaining two blocks still match, so the number of blocks has to count as well.
    b.blocks.pop_back();
    EXPECT_FALSE(a.sameBlocks(b));
}

TEST(SignatureMap, LaterDuplicateWinsAndOffsetsAccumulate)
{
    Signature s = sample();
    SignatureMap map(s.blocks);
    EXPECT_EQ(2u, map.size());
    // Start values that match no expected place, so a lookup that returned true without filling
    // the pair would fail below.
    std::pair<std::uint64_t, std::uint64_t> found(1, 1);
    ASSERT_TRUE(map.lookup(digestOf("a"), found));
    // The second "a" block starts after 4096 + 5000 bytes; the first one would have given offset
    // 0.
    EXPECT_EQ(9096u, found.first);
    EXPECT_EQ(4096u, found.second);
    ASSERT_TRUE(map.lookup(digestOf("b"), found));
    EXPECT_EQ(4096u, found.first);
    EXPECT_EQ(5000u, found.second);
    // A failed lookup must leave the caller's pair as it was.
    std::pair<std::uint64_t, std::uint64_t> untouched(7, 8);
    EXPECT_FALSE(map.lookup(digestOf("c"), untouched));
    EXPECT_EQ(7u, untouched.first);
    EXPECT_EQ(8u, untouched.second);
}

TEST(SignatureMap, ManyDigestsSharingTheirFirstBytes)
{
    // Digests alike in their first eight bytes land on the same slot and must be told apart by
    // the rest; others spread. Every one is found by either form of the digest, with its own
    // place, and digests never stored are not found.
    std::vector<Signature::Block> blocks;
    for (int i = 0; i < 3000; ++i) {
        std::string d = digestOf(std::to_string(i));
        // Every third digest, 1000 in all, gets the same first eight bytes and keeps its own last
        // twelve.
        if (i % 3 == 0)
            d.replace(0, 8, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
        // Each length is different, so a hit on the wrong block cannot pass the comparison below.
        blocks.emplace_back(100 + i, d);
    }
    SignatureMap map(blocks);
    EXPECT_EQ(blocks.size(), map.size());
    std::uint64_t offset = 0;
    for (const Signature::Block &b : blocks) {
        std::pair<std::uint64_t, std::uint64_t> byText, byBytes;
        ASSERT_TRUE(map.lookup(b.digest(), byText)) << b.length;
        ASSERT_TRUE(map.lookup(b.sha1, byBytes)) << b.length;
        // The offset is the sum of the lengths before the block: (0, 100), then (100, 101), then
        // (201, 102).
        EXPECT_EQ(std::make_pair(offset, b.length), byText);
        EXPECT_EQ(byText, byBytes);
        offset += b.length;
    }
    std::pair<std::uint64_t, std::uint64_t> out(7, 8);
    std::string absent = digestOf("absent");
    EXPECT_FALSE(map.lookup(absent, out));
    // Now shares the crowded prefix, so the search has to reject the stored digests by their later
    // bytes.
    absent.replace(0, 8, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    EXPECT_FALSE(map.lookup(absent, out));
    // Not a 20-byte digest at all.
    EXPECT_FALSE(map.lookup(std::string("short"), out));
    // One byte too long: 21 instead of 20.
    EXPECT_FALSE(map.lookup(absent + "x", out));
    EXPECT_EQ(7u, out.first);
    EXPECT_EQ(8u, out.second);

    // The extra parentheses keep this from being parsed as the declaration of a function.
    SignatureMap empty((std::vector<Signature::Block>()));
    EXPECT_EQ(0u, empty.size());
    EXPECT_FALSE(empty.lookup(digestOf("a"), out));
}

// A stream that hands out at most a few bytes a call, as sockets and pipes do.
class TrickleStream : public Ostrel::MemoryStream
{
public:
    using Ostrel::MemoryStream::read;
    using Ostrel::MemoryStream::write;
    // Both read forms are capped at three bytes, since read_fully is tested with a plain array and
    // with a Buffer.
    size_t read(Ostrel::Buffer &b, size_t length) override
    {
        return MemoryStream::read(b, std::min<size_t>(length, 3));
    }
    size_t read(void *b, size_t length) override
    {
        return MemoryStream::read(b, std::min<size_t>(length, 3));
    }
    size_t write(const Ostrel::Buffer &b, size_t length) override
    {
        return MemoryStream::write(b, std::min<size_t>(length, 5));
    }
};

TEST(IoUtil, ReadFullyGathersShortReadsAndReportsEarlyEnd)
{
    TrickleStream s;
    s.write("0123456789", 10);
    s.seek(0);
    char out[10];
    // Ten bytes at three a call take at least four reads: 3, 3, 3 and 1.
    Kelvane::VBI::read_fully(s, out, 10);
    EXPECT_EQ("0123456789", std::string(out, 10));
    s.seek(2);
    Ostrel::Buffer buffer;
    Kelvane::VBI::read_fully(s, buffer, 7);
    EXPECT_EQ("2345678", buffer.asString());
    // The stream stands at 9 after the seven bytes from 2, so one byte is left and a request for
    // two must fail.
    EXPECT_THROW(Kelvane::VBI::read_fully(s, out, 2), Ostrel::UnexpectedEofException);
    // Sets the position anew, because the failed read may have consumed the last byte.
    s.seek(9);
    EXPECT_THROW(Kelvane::VBI::read_fully(s, buffer, 2), Ostrel::UnexpectedEofException);
}

TEST(IoUtil, WriteFullyWritesTheFirstBytesAndLeavesTheBuffer)
{
    TrickleStream s;
    Ostrel::Buffer data;
    data.appendBytes("abcdefghijklmnop");
    EXPECT_EQ(0u, Kelvane::VBI::write_fully(s, data, 0));
    EXPECT_EQ(0, s.size());
    // Takes at least three writes of 5, 5 and 2 bytes, and the result is the full count rather
    // than that of the last write.
    EXPECT_EQ(12u, Kelvane::VBI::write_fully(s, data, 12));
    EXPECT_EQ("abcdefghijkl", s.buffer().asString());
    // All 16 bytes are still readable: the caller's buffer is not consumed, not even by the 12
    // bytes written.
    EXPECT_EQ(16u, data.readableSize());
}
