/*
 * Checks digest streams for MD5, SHA-0, SHA-1 and CRC-32 that sit on a parent stream and keep a
 * running digest of the bytes passing through. Known values and the string helpers md5Hex and
 * sha1Hex are the references, while the parents from codec_streams.h cause short reads and partial
 * writes, so that the input arrives in uneven pieces. What counts as hashed is what the parent
 * delivered or accepted, in call order, since construction or the last resetDigest. Taking a
 * digest midway must leave the running hash as it was.
 */
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ostrel/streams/codec_streams.h"
#include "ostrel/streams/crc32.h"
#include "ostrel/streams/hash.h"
#include "ostrel/string.h"

using namespace Ostrel;
using kivotest::SinkStream;
using kivotest::SourceStream;

namespace {

// Drains the stream 5 bytes at a time, so the digest is built from many updates shorter than a
// hash block. The data is compared too, since a digest stream must pass its bytes on unchanged.
template <class S>
std::string hexDigestOfRead(const std::string &data, size_t maxPiece = 7)
{
    auto source = boost::make_shared<SourceStream>(data, maxPiece);
    S stream(source);
    EXPECT_EQ(kivotest::readAll(stream, 5), data);
    return hexstringFromData(stream.digest());
}

// Offers pieces of 1 to 11 bytes to a sink that takes at most maxWrite of each, so the refused
// tail is offered again. Hashing what was offered instead of what was accepted would count that
// tail twice and change the digest.
template <class S>
std::string hexDigestOfWrite(const std::string &data, size_t maxWrite = 3)
{
    auto sink = boost::make_shared<SinkStream>(maxWrite);
    S stream(sink);
    kivotest::writeAll(stream, data, 11);
    EXPECT_EQ(sink->data, data);
    return hexstringFromData(stream.digest());
}

}  // namespace

TEST(CodecHash, Crc32KnownValues)
{
    // The usual CRC-32 check value. Its hex form also fixes the byte order of the digest: most
    // significant byte first.
    EXPECT_EQ(hexDigestOfRead<CRC32Stream>("123456789"), "cbf43926");
    // With no input the initial value and the final inversion of CRC-32 cancel out, which leaves
    // zero.
    EXPECT_EQ(hexDigestOfRead<CRC32Stream>(""), "00000000");
    EXPECT_EQ(hexDigestOfWrite<CRC32Stream>("123456789"), "cbf43926");
    EXPECT_EQ(hexDigestOfRead<CRC32Stream>("The quick brown fox jumps over the lazy dog"),
              "414fa339");
}

TEST(CodecHash, Sha0KnownValues)
{
    // FIPS 180 test vectors for the original SHA.
    EXPECT_EQ(hexDigestOfRead<SHA0Stream>("abc"), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
    EXPECT_EQ(hexDigestOfRead<SHA0Stream>(""), "f96cea198ad1dd5617ac084a3d92c6107708c0ef");
    // These 56 bytes leave no room in a 64-byte block for the padding mark and the 8-byte length
    // (56 + 1 + 8 = 65), so finishing needs a second block.
    EXPECT_EQ(
        hexDigestOfWrite<SHA0Stream>("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
        "d2516ee1acfa5baf33dfc1c471e438449ef134c8");
    // A million bytes are exactly 15625 blocks of 64, so here the padding fills a block of its
    // own.
    EXPECT_EQ(hexDigestOfRead<SHA0Stream>(std::string(1000000, 'a'), 4099),
              "3232affa48628a26653b5aaa44541fd90d690603");
}

TEST(CodecHash, Md5AndSha1MatchTheStringHelpers)
{
    // 100000 bytes are 1562 full blocks and 32 bytes over, so both whole blocks and a partial last
    // one are covered.
    std::string data = kivotest::sampleData(100000);
    EXPECT_EQ(hexDigestOfRead<MD5Stream>(data), md5Hex(data));
    EXPECT_EQ(hexDigestOfWrite<MD5Stream>(data), md5Hex(data));
    EXPECT_EQ(hexDigestOfRead<SHA1Stream>(data), sha1Hex(data));
    EXPECT_EQ(hexDigestOfWrite<SHA1Stream>(data), sha1Hex(data));
}

TEST(CodecHash, DigestSizesAndStates)
{
    // All four streams share this sink; what it collects does not matter here.
    auto sink = boost::make_shared<SinkStream>();
    struct Case
    {
        HashStream::ptr stream;
        size_t digestSize;
        size_t stateSize;
    } cases[] = {
        {boost::make_shared<MD5Stream>(sink), 16, 92},
        {boost::make_shared<SHA0Stream>(sink), 20, 96},
        {boost::make_shared<SHA1Stream>(sink), 20, 96},
        {boost::make_shared<CRC32Stream>(sink), 4, 0},
    };
    for (Case &c : cases) {
        EXPECT_EQ(c.stream->digestSize(), c.digestSize);
        EXPECT_EQ(c.stream->digest().size(), c.digestSize);
        Buffer before = c.stream->digestState();
        EXPECT_EQ(before.readableSize(), c.stateSize);
        c.stream->write("xyz", 3);
        Buffer after = c.stream->digestState();
        EXPECT_EQ(after.readableSize(), c.stateSize);
        // CRC32Stream reports an empty state both times, so only the other streams can show a
        // change after the write.
        if (c.stateSize) {
            EXPECT_NE(before.asString(), after.asString());
        }
    }
}

TEST(CodecHash, Sha1StateIsTheRunningContext)
{
    // The state holds the chaining words first, then the bit count: after one full block of 'a'
    // the count is 512 bits.
    auto sink = boost::make_shared<SinkStream>();
    SHA1Stream stream(sink);
    std::string block(64, 'a');
    stream.write(block.data(), block.size());
    std::string state = stream.digestState().asString();
    unsigned int bits;
    // SHA-1 has five 32-bit chaining words, 20 bytes in all, so the count starts at offset 20. 64
    // bytes times 8 gives the 512 expected below.
    memcpy(&bits, state.data() + 20, 4);
    EXPECT_EQ(bits, 512u);
}

TEST(CodecHash, DigestInTheMiddleDoesNotDisturbHashing)
{
    std::string data = kivotest::sampleData(5000);
    for (int which = 0; which < 4; ++which) {
        auto source = boost::make_shared<SourceStream>(data, 100);
        HashStream::ptr stream;
        switch (which) {
        case 0:
            stream = boost::make_shared<MD5Stream>(source);
            break;
        case 1:
            stream = boost::make_shared<SHA0Stream>(source);
            break;
        case 2:
            stream = boost::make_shared<SHA1Stream>(source);
            break;
        default:
            stream = boost::make_shared<CRC32Stream>(source);
            break;
        }
        char buf[1000];
        // At most 1000 of the 5000 bytes are read here, so the digest taken next covers only a
        // prefix and has to differ from the final one.
        size_t n = stream->read(buf, sizeof(buf));
        std::string middle = stream->digest();
        // A second call must give the same value. If digest() padded the running context itself,
        // this call and the reads after it would go wrong.
        EXPECT_EQ(stream->digest(), middle) << which;
        std::string rest = kivotest::readAll(*stream);
        EXPECT_EQ(n + rest.size(), data.size());

        // The reference is a new stream of the same kind over the same data, asked for its digest
        // only at the end.
        auto again = boost::make_shared<SourceStream>(data);
        HashStream::ptr plain;
        switch (which) {
        case 0:
            plain = boost::make_shared<MD5Stream>(again);
            break;
        case 1:
            plain = boost::make_shared<SHA0Stream>(again);
            break;
        case 2:
            plain = boost::make_shared<SHA1Stream>(again);
            break;
        default:
            plain = boost::make_shared<CRC32Stream>(again);
            break;
        }
        kivotest::readAll(*plain);
        EXPECT_EQ(stream->digest(), plain->digest()) << which;
        EXPECT_NE(middle, plain->digest()) << which;
    }
}

TEST(CodecHash, OnlyAcceptedBytesAreHashed)
{
    auto sink = boost::make_shared<SinkStream>(4);
    SHA1Stream stream(sink);
    // The sink takes 4 bytes per write, so only "abcd" goes into the digest and the caller has to
    // offer the rest again.
    EXPECT_EQ(stream.write("abcdefghij", 10), 4u);
    EXPECT_EQ(hexstringFromData(stream.digest()), sha1Hex("abcd"));
    EXPECT_EQ(stream.write("efghij", 6), 4u);
    EXPECT_EQ(stream.write("ij", 2), 2u);
    EXPECT_EQ(hexstringFromData(stream.digest()), sha1Hex("abcdefghij"));
    // the Buffer form hashes the first n bytes only, too
    Buffer more;
    more.appendBytes("klmnopq", 7);
    // "klmn" is taken and "opq" is not, so the digest below ends at n.
    EXPECT_EQ(stream.write(more, 7), 4u);
    EXPECT_EQ(hexstringFromData(stream.digest()), sha1Hex("abcdefghijklmn"));
}

namespace {

// A source that accepts writes as well and drops the bytes, so that one digest stream can be used
// in both directions.
class BothWays : public kivotest::SourceStream
{
public:
    BothWays() : SourceStream("read-side") {}
    bool canWrite() override { return true; }
    using Stream::write;
    // Reports the full length as accepted, which makes all the offered bytes count. Overriding
    // this overload alone would hide the inherited ones, hence the using-declaration above.
    size_t write(const Buffer &buffer, size_t length) override { return length; }
};

}  // namespace

TEST(CodecHash, ReadAndWriteFeedOneDigestInCallOrder)
{
    auto parent = boost::make_shared<BothWays>();
    MD5Stream stream(parent);
    stream.write("write-1/", 8);
    char buf[9];
    // The 9 bytes are all the source holds. A short read would make the comparison below
    // meaningless, so it ends the test.
    ASSERT_EQ(stream.read(buf, 9), 9u);
    stream.write("/write-2", 8);
    // Both directions feed one context: a separate hash for each would never see this joined
    // string.
    EXPECT_EQ(hexstringFromData(stream.digest()), md5Hex("write-1/read-side/write-2"));
}

TEST(CodecHash, ResetStartsAfresh)
{
    auto sink = boost::make_shared<SinkStream>();
    CRC32Stream crc(sink);
    SHA0Stream sha0(sink);
    crc.write("garbage", 7);
    sha0.write("garbage", 7);
    // The 7 bytes fill no block, so for SHA-0 the reset has to drop pending input and the length
    // count along with the chaining words.
    crc.resetDigest();
    sha0.resetDigest();
    crc.write("123456789", 9);
    sha0.write("abc", 3);
    EXPECT_EQ(hexstringFromData(crc.digest()), "cbf43926");
    EXPECT_EQ(hexstringFromData(sha0.digest()), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
}

TEST(CodecHash, ReadIntoBufferAppendsAfterExistingBytes)
{
    auto source = boost::make_shared<SourceStream>("payload");
    CRC32Stream stream(source);
    Buffer buffer;
    buffer.appendBytes("head:", 5);
    // The result counts the 7 new bytes, not the 12 the buffer then holds.
    EXPECT_EQ(stream.read(buffer, 100), 7u);
    EXPECT_EQ(buffer.asString(), "head:payload");
    EXPECT_EQ(stream.read(buffer, 100), 0u);
    // only what came from the parent is hashed
    auto check = boost::make_shared<SourceStream>("payload");
    CRC32Stream plain(check);
    kivotest::readAll(plain);
    EXPECT_EQ(stream.digest(), plain.digest());
}

TEST(CodecHash, ParentFailureHashesNothing)
{
    auto sink = boost::make_shared<SinkStream>();
    sink->failWrites = true;
    MD5Stream stream(sink);
    // The sink throws before it accepts a byte, and its exception has to reach the caller
    // unchanged in type.
    EXPECT_THROW(stream.write("abc", 3), std::runtime_error);
    EXPECT_EQ(hexstringFromData(stream.digest()), md5Hex(""));
}

TEST(CodecHash, PositionPredicatesAreOffAndCloseForwards)
{
    auto source = boost::make_shared<SourceStream>("x");
    // The second argument says whether the stream owns its parent, which decides if close is
    // passed on.
    SHA1Stream owning(source, true);
    EXPECT_FALSE(owning.canSeek());
    EXPECT_FALSE(owning.canTell());
    EXPECT_FALSE(owning.canTruncate());
    EXPECT_FALSE(owning.canUnread());
    EXPECT_TRUE(owning.canRead());
    owning.close(Stream::BOTH);
    EXPECT_EQ(source->closes.size(), 1u);
    SHA1Stream borrowing(source, false);
    borrowing.close(Stream::BOTH);
    // The count is still 1 from the owning stream; the borrowing one left the source alone.
    EXPECT_EQ(source->closes.size(), 1u);
}
