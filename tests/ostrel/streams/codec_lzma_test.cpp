/*
 * Tests LZMAStream against itself and liblzma's result codes, without outside programs. Data is
 * compressed into a sink, sometimes cut, patched or joined as a string, and then read back through
 * a second stream over a source. A written xz stream is complete only after a close that covers
 * the write side, and a reader knows the data has ended only when its parent has. Damaged input,
 * too large a dictionary and unsupported settings each have to end in their own exception or code.
 */
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include "ostrel/exception.h"
#include "ostrel/streams/codec_streams.h"
#include "ostrel/streams/lzma2.h"

using namespace Ostrel;
using kivotest::SinkStream;
using kivotest::SourceStream;

namespace {

// The explicit close matters: destroying the stream without it would leave the data without its
// end.
std::string lzmaCompress(const std::string &data, unsigned preset = 6, size_t maxPiece = 70000)
{
    auto sink = boost::make_shared<SinkStream>(5000);
    LZMAStream stream(sink, preset);
    kivotest::writeAll(stream, data, maxPiece);
    stream.close(Stream::BOTH);
    return sink->data;
}

// maxPiece limits what the source hands out and chunk what the reader asks for, so input and
// output boundaries can be moved separately. By default the source does not split its data.
std::string lzmaDecompress(const std::string &data, size_t maxPiece = ~(size_t)0, size_t chunk = 65536)
{
    auto source = boost::make_shared<SourceStream>(data, maxPiece);
    LZMAStream stream(source);
    return kivotest::readAll(stream, chunk);
}

// Gives the liblzma code attached to a thrown LZMAException, -1 if none is attached and 0 if
// nothing was thrown. Exceptions of other types pass through.
int lzmaCode(const std::function<void()> &f)
{
    try {
        f();
    } catch (const LZMAException &e) {
        const int *code = boost::get_error_info<errinfo_lzmaresult>(e);
        return code ? *code : -1;
    }
    return 0;
}

// Rewrites the LZMA2 dictionary-size byte of the first block header and fixes the header's CRC,
// so that the data claims a dictionary of the given size code.
std::string withDictionaryCode(std::string xz, unsigned char code)
{
    // The xz stream header is 12 bytes long, and the first block header follows it directly.
    size_t header = 12;
    // The first byte stores the header size in units of four, less one: a stored 2 means (2 + 1) *
    // 4 = 12 bytes, CRC included.
    size_t size = ((unsigned char)xz[header] + 1) * 4;
    unsigned char flags = xz[header + 1];
    size_t pos = header + 2;
    // In the format's variable-length integers the top bit is set on each byte but the last, so
    // this stops after the first byte without it.
    auto skipVarint = [&] {
        while ((unsigned char)xz[pos++] & 0x80) {
        }
    };
    // These two flags announce the optional compressed and uncompressed sizes, stored in this
    // order before the filters.
    if (flags & 0x40)
        skipVarint();
    if (flags & 0x80)
        skipVarint();
    // The low two bits hold the number of filters less one, so 1 means two filters.
    int filters = (flags & 3) + 1;
    for (int f = 0; f < filters; ++f) {
        unsigned char id = xz[pos++];
        unsigned char propsSize = xz[pos++];
        // 0x21 is the id of LZMA2, whose only property byte is the dictionary size code.
        if (id == 0x21)
            xz[pos] = static_cast<char>(code);
        pos += propsSize;
    }
    // The CRC covers the header without its own last four bytes and is stored low byte first.
    // Without this update the decoder would reject the header before it looked at the dictionary
    // size.
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(xz.data() + header), size - 4);
    for (int i = 0; i < 4; ++i)
        xz[header + size - 4 + i] = static_cast<char>(crc >> (8 * i));
    return xz;
}

}  // namespace

TEST(CodecLzma, RoundTripsInUnevenPieces)
{
    const std::string inputs[] = {std::string(), "x", kivotest::sampleData(400000),
                                  kivotest::randomData(150000, 5)};
    for (const std::string &data : inputs) {
        std::string packed = lzmaCompress(data, 6, 3000);
        // Pieces of up to 777 bytes in and requests of 1000 out make headers, blocks and results
        // straddle the calls.
        EXPECT_EQ(lzmaDecompress(packed, 777, 1000), data);
        EXPECT_EQ(lzmaDecompress(packed), data);
    }
    // The reader is not told the preset; it finds the settings it needs in the data.
    EXPECT_EQ(lzmaDecompress(lzmaCompress(kivotest::sampleData(10000), 0)), kivotest::sampleData(10000));
}

TEST(CodecLzma, ConcatenatedStreamsWithPaddingReadAsOne)
{
    std::string a = kivotest::sampleData(50000, 1), b = kivotest::randomData(20000, 2);
    std::string joined =
        lzmaCompress(a) + std::string(8, '\0') + lzmaCompress(b) + lzmaCompress("") + std::string(4, '\0');
    // The zero bytes come in multiples of four, and the empty stream between them adds nothing to
    // the result.
    EXPECT_EQ(lzmaDecompress(joined, 1000), a + b);
}

TEST(CodecLzma, EndOfDataIsKnownOnlyAtTheParentsEnd)
{
    std::string packed = lzmaCompress("short");
    auto source = boost::make_shared<SourceStream>(packed);
    LZMAStream stream(source);
    EXPECT_EQ(kivotest::readAll(stream), "short");
    Buffer buffer;
    EXPECT_EQ(stream.read(buffer, 10), 0u);
    EXPECT_EQ(stream.read(buffer, 10), 0u);
    // The source must be used up to its last byte, since another stream could follow until the
    // parent reports its end.
    EXPECT_EQ(source->consumed(), packed.size());
}

TEST(CodecLzma, BrokenInputRaisesTheListedExceptions)
{
    std::string data = kivotest::sampleData(100000);
    std::string packed = lzmaCompress(data);
    // an input that stops inside the stream, or holds nothing at all
    EXPECT_EQ(lzmaCode([&] { lzmaDecompress(packed.substr(0, packed.size() - 1)); }), LZMA_BUF_ERROR);
    EXPECT_EQ(lzmaCode([&] { lzmaDecompress(packed.substr(0, packed.size() / 2)); }), LZMA_BUF_ERROR);
    // No input at all is an error, unlike the compressed form of an empty string, which is a
    // complete stream.
    EXPECT_EQ(lzmaCode([&] { lzmaDecompress(""); }), LZMA_BUF_ERROR);
    // not xz at all
    EXPECT_THROW(lzmaDecompress("this is not xz data at all"), UnknownLZMAFormatException);
    // The length 4 is given because the literal ends in a zero byte, which would otherwise cut it
    // short.
    EXPECT_THROW(lzmaDecompress(std::string("\x1f\x8b\x08\x00", 4) + std::string(40, 'x')),
                 UnknownLZMAFormatException);
    // a flipped byte in the check, and bytes after the stream that are neither padding nor a stream
    std::string badCheck = packed;
    badCheck[badCheck.size() - 13] ^= 0x40;  // inside the CRC-64 that precedes the index
    EXPECT_THROW(lzmaDecompress(badCheck), CorruptedLZMAStreamException);
    EXPECT_THROW(lzmaDecompress(packed + "garbage that is longer than a header"),
                 CorruptedLZMAStreamException);
    // too short to be judged as a header: the data simply stops inside a would-be stream
    EXPECT_EQ(lzmaCode([&] { lzmaDecompress(packed + "garbage!"); }), LZMA_BUF_ERROR);
    // Padding has to be a multiple of four bytes, so three zeros are corrupt.
    EXPECT_THROW(lzmaDecompress(packed + std::string(3, '\0')), CorruptedLZMAStreamException);
}

TEST(CodecLzma, FailedDecoderStaysFailed)
{
    auto source = boost::make_shared<SourceStream>("definitely not xz");
    LZMAStream stream(source);
    Buffer buffer;
    EXPECT_THROW(stream.read(buffer, 100), UnknownLZMAFormatException);
    // A later read has to raise again: returning 0 would look like a normal end of data.
    EXPECT_THROW(stream.read(buffer, 100), LZMAException);
}

TEST(CodecLzma, DictionaryBeyondTheMemoryLimitIsRefused)
{
    // An even code c means 2 << (c / 2 + 11) bytes: 22 gives 2 << 22, or 8 MiB, and 28 gives 2 <<
    // 25, or 64 MiB. The content stays at 20000 bytes, so only the claimed size decides.
    std::string data = kivotest::sampleData(20000);
    std::string packed = lzmaCompress(data);
    // 8 MiB (code 22) is what preset 6 writes; 64 MiB (code 28) is preset 9's; both read fine
    EXPECT_EQ(lzmaDecompress(withDictionaryCode(packed, 22)), data);
    EXPECT_EQ(lzmaDecompress(withDictionaryCode(packed, 28)), data);
    // 256 MiB and 4 GiB dictionaries would let the sender pick our memory use
    EXPECT_EQ(lzmaCode([&] { lzmaDecompress(withDictionaryCode(packed, 32)); }), LZMA_MEMLIMIT_ERROR);
    // 40 is the highest code the format allows and stands for 4 GiB less one byte.
    EXPECT_EQ(lzmaCode([&] { lzmaDecompress(withDictionaryCode(packed, 40)); }), LZMA_MEMLIMIT_ERROR);
}

TEST(CodecLzma, FlushWritesOnlyWhatTheEncoderProduced)
{
    auto sink = boost::make_shared<SinkStream>();
    LZMAStream stream(sink);
    stream.write("tiny", 4);
    stream.flush(true);
    // The argument true passes the flush on to the parent, once.
    EXPECT_EQ(sink->flushes, 1);
    // the encoder keeps small input to itself until it finishes: no complete stream yet
    EXPECT_LT(sink->data.size(), 32u);
    stream.close(Stream::BOTH);
    EXPECT_EQ(lzmaDecompress(sink->data), "tiny");
}

TEST(CodecLzma, CloseFinishesOnceAndOnlyForTheUsedDirection)
{
    auto sink = boost::make_shared<SinkStream>();
    LZMAStream stream(sink);
    stream.write("payload", 7);
    stream.close(Stream::READ);  // the parent still writes: nothing ends
    size_t before = sink->data.size();
    // Without the end of the stream the bytes so far cannot be decoded, which shows the close for
    // reading finished nothing.
    EXPECT_THROW(lzmaDecompress(sink->data), LZMAException);
    stream.write(" more", 5);
    stream.close(Stream::BOTH);
    EXPECT_GT(sink->data.size(), before);
    std::string done = sink->data;
    stream.close(Stream::BOTH);
    EXPECT_EQ(sink->data, done);
    // All three closes reach the parent, though only the second one wrote the end of the stream.
    EXPECT_EQ(sink->closes.size(), 3u);
    EXPECT_EQ(lzmaDecompress(done), "payload more");
    EXPECT_THROW(stream.write("x", 1), std::logic_error);
}

TEST(CodecLzma, DestroyedWithoutCloseLeavesIncompleteData)
{
    auto sink = boost::make_shared<SinkStream>();
    {
        // The inner block ends the stream's life without a close, while the sink outlives it and
        // can be examined. The destructor must not finish the data, so an abandoned write cannot
        // pass for a complete one.
        LZMAStream stream(sink);
        kivotest::writeAll(stream, kivotest::randomData(200000, 8));
    }
    EXPECT_THROW(lzmaDecompress(sink->data), LZMAException);
}

TEST(CodecLzma, UnsupportedSettingsRaiseAtConstruction)
{
    auto sink = boost::make_shared<SinkStream>();
    try {
        LZMAStream stream(sink, 42);
        // Reached only if the constructor accepts the preset; the error must not wait until the
        // first write.
        ADD_FAILURE() << "preset 42 accepted";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "unsupported option");
    }
    try {
        // The cast is needed because liblzma has no name for this id.
        LZMAStream stream(sink, 6, static_cast<lzma_check>(3));  // a reserved check id
        ADD_FAILURE() << "check 3 accepted";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "unsupported check");
    }
}
