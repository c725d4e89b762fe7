/*
 * Runs ZlibStream and its gzip and deflate variants in memory, with zlib's own inflate as the
 * independent judge. Plain bytes go through compress() into a sink, and the result is decoded by
 * inflateAvailable(), by decompress(), or by both. The tests around that path cover flushing,
 * closing, damaged or truncated input, trailing bytes and a parent that refuses writes. Order
 * matters throughout: a compressed stream is only complete once the codec has been closed, while a
 * flush merely makes the bytes so far decodable.
 */
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include "ostrel/exception.h"
#include "ostrel/streams/codec_streams.h"
#include "ostrel/streams/zlib.h"

using namespace Ostrel;
using kivotest::SinkStream;
using kivotest::SourceStream;

namespace {

// The position in this array drives the rotation in the threaded test, which takes indexes modulo
// 3; a further form would need that divisor and the `alone` array changed too.
const ZlibStream::Type kTypes[] = {ZlibStream::ZLIB, ZlibStream::DEFLATE, ZlibStream::GZIP};

// The default `maxWrite` is the largest size_t, so the sink sets no practical limit unless a test
// passes a small one. The bytes are taken after close, so the trailer is included.
std::string compress(ZlibStream::Type type, const std::string &data, size_t maxPiece = 70000,
                     size_t maxWrite = ~(size_t)0)
{
    auto sink = boost::make_shared<SinkStream>(maxWrite);
    ZlibStream stream(sink, true, type);
    kivotest::writeAll(stream, data, maxPiece);
    stream.close(Stream::BOTH);
    return sink->data;
}

// `maxPiece` goes to the source and `chunk` to the reader, so a test can make the compressed side
// and the plain side advance in unrelated steps. Exceptions from the stream reach the caller.
std::string decompress(ZlibStream::Type type, const std::string &data, size_t maxPiece = ~(size_t)0,
                       size_t chunk = 65536)
{
    auto source = boost::make_shared<SourceStream>(data, maxPiece);
    ZlibStream stream(source, true, type);
    return kivotest::readAll(stream, chunk);
}

// Gives the window bits zlib needs to expect the same container: negative for raw deflate, 16 + 15
// = 31 for gzip, plain 15 for the zlib wrapper.
int windowBits(ZlibStream::Type type)
{
    return type == ZlibStream::DEFLATE ? -15 : type == ZlibStream::GZIP ? 31 : 15;
}

// Inflates with zlib directly: what a reader can decode from `data` so far, and whether the
// compressed stream was complete.
std::string inflateAvailable(const std::string &data, int wbits, bool *complete = nullptr)
{
    // Zeroing matters: null allocator fields make zlib use its default allocator, and inflateInit2
    // looks at the input fields as well.
    z_stream s = z_stream();
    inflateInit2(&s, wbits);
    std::string out;
    s.next_in = (Bytef *)data.data();
    s.avail_in = data.size();
    int r = Z_OK;
    char buf[16384];
    // Leaves the loop on the end of the stream or on any error; what was decoded up to then is
    // still returned.
    while (r == Z_OK) {
        s.next_out = (Bytef *)buf;
        s.avail_out = sizeof(buf);
        r = inflate(&s, Z_SYNC_FLUSH);
        out.append(buf, sizeof(buf) - s.avail_out);
        // Input used up with room left in `buf` means nothing more is held back. A full buffer
        // says nothing either way, so the loop goes round again: 30000 decoded bytes come out as
        // 16384 and then 13616. If nothing was left after all, inflate reports Z_BUF_ERROR and the
        // loop ends there.
        if (r == Z_OK && s.avail_in == 0 && s.avail_out != 0)
            break;
    }
    // True only when inflate has seen the final block and accepted any trailer. Data that merely
    // stops, as after a flush, gives false, and so does an error. For gzip this covers the first
    // member only.
    if (complete)
        *complete = r == Z_STREAM_END;
    inflateEnd(&s);
    return out;
}

}  // namespace

TEST(CodecZlib, RoundTripsEveryFormInUnevenPieces)
{
    const std::string inputs[] = {std::string(), "x", kivotest::sampleData(300000),
                                  kivotest::randomData(200000, 9)};
    for (ZlibStream::Type type : kTypes) {
        for (const std::string &data : inputs) {
            // The step sizes here and in the decompress call below are not multiples of each
            // other, so block and buffer edges fall in different places on each side.
            std::string packed = compress(type, data, 5000, 777);
            bool complete = false;
            EXPECT_EQ(inflateAvailable(packed, windowBits(type), &complete), data) << type;
            EXPECT_TRUE(complete);
            EXPECT_EQ(decompress(type, packed, 999, 1234), data) << type;
        }
    }
}

// Work areas of ended streams serve the next ones: streams alive at once, of every form and both
// directions, on several threads, each keep to their own and give the same bytes as a stream made
// alone.
TEST(CodecZlib, StreamsMadeOneAfterAnotherAndAtOnceStayApart)
{
    const std::string data = kivotest::sampleData(150000) + kivotest::randomData(40000, 4);
    // Indexed by the enumerator itself, which requires the three Type values to be 0, 1 and 2.
    std::string alone[3];
    for (ZlibStream::Type type : kTypes)
        alone[type] = compress(type, data);
    std::atomic<int> mismatches{0};
    // Runs on several threads at once. It only reads `data` and `alone`, everything else is local
    // to the round, and the result goes into an atomic counter.
    auto work = [&](int seed) {
        for (int round = 0; round < 20; ++round) {
            // Neighbours in the rotation, so `first` and `second` always differ. With seed 1 and
            // round 1 the indexes are 2 and 0, which gives gzip beside zlib.
            ZlibStream::Type first = kTypes[(seed + round) % 3];
            ZlibStream::Type second = kTypes[(seed + round + 1) % 3];
            auto sinkA = boost::make_shared<SinkStream>(~(size_t)0);
            auto sinkB = boost::make_shared<SinkStream>(~(size_t)0);
            auto source = boost::make_shared<SourceStream>(alone[second], ~(size_t)0);
            ZlibStream a(sinkA, true, first);
            ZlibStream b(sinkB, true, second);
            ZlibStream unpack(source, true, second);
            // Piece sizes shift with the round, 7000 to 7019 here and 9000 down to 8981 below,
            // while `alone` was written with another size. The comparison therefore also demands
            // that the output does not depend on how the input was divided.
            kivotest::writeAll(a, data, 7000 + round);
            kivotest::writeAll(b, data, 9000 - round);
            // Read to the end while both compressors are still open, so three codecs hold state at
            // the same moment.
            std::string unpacked = kivotest::readAll(unpack, 4096);
            a.close(Stream::BOTH);
            b.close(Stream::BOTH);
            if (sinkA->data != alone[first] || sinkB->data != alone[second] || unpacked != data)
                ++mismatches;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(work, t);
    // The threads use locals of this test by reference, so all must be joined before it returns,
    // and before the counter is final.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0, mismatches.load());
}

TEST(CodecZlib, ConvenienceFormsPickTheirContainer)
{
    std::string data = kivotest::sampleData(1000);
    auto gzSink = boost::make_shared<SinkStream>();
    GzipStream gz(gzSink);
    kivotest::writeAll(gz, data);
    gz.close();
    // Stops the test before the two index expressions below could reach past the end.
    ASSERT_GE(gzSink->data.size(), 2u);
    EXPECT_EQ((unsigned char)gzSink->data[0], 0x1F);
    EXPECT_EQ((unsigned char)gzSink->data[1], 0x8B);
    auto rawSink = boost::make_shared<SinkStream>();
    DeflateStream raw(rawSink);
    kivotest::writeAll(raw, data);
    raw.close();
    // Window bits of -15 make inflate expect no header at all, so a zlib or gzip wrapper here
    // would fail to decode.
    EXPECT_EQ(inflateAvailable(rawSink->data, -15), data);
    auto zSink = boost::make_shared<SinkStream>();
    ZlibStream z(zSink);
    kivotest::writeAll(z, data);
    z.close();
    // The low half of the byte, 8, names deflate; the high half, 7, gives the window as 2 to the
    // power 7 + 8.
    EXPECT_EQ((unsigned char)zSink->data[0], 0x78);  // zlib header, 32 KiB window
    EXPECT_EQ(inflateAvailable(zSink->data, 15), data);
}

// Both read overloads draw from one position: the Buffer form takes bytes 0 to 9 and the pointer
// form goes on at byte 10. The rest is left unread when the stream is destroyed.
TEST(CodecZlib, ReadReturnsAsSoonAsOutputExists)
{
    std::string data = kivotest::sampleData(100000);
    auto source = boost::make_shared<SourceStream>(compress(ZlibStream::ZLIB, data));
    ZlibStream stream(source);
    Buffer buffer;
    EXPECT_EQ(stream.read(buffer, 10), 10u);
    EXPECT_EQ(buffer.asString(), data.substr(0, 10));
    char small[3];
    EXPECT_EQ(stream.read(small, 3), 3u);
    EXPECT_EQ(std::string(small, 3), data.substr(10, 3));
}

// No input at all is not the same as compressed nothing: even an empty payload has a final block,
// so end of data before it is an error in every form, raw deflate included.
TEST(CodecZlib, EmptyParentRaisesUnexpectedEof)
{
    for (ZlibStream::Type type : kTypes) {
        auto source = boost::make_shared<SourceStream>("");
        ZlibStream stream(source, true, type);
        Buffer buffer;
        EXPECT_THROW(stream.read(buffer, 100), UnexpectedEofException) << type;
    }
}

TEST(CodecZlib, TruncatedInputRaisesUnexpectedEof)
{
    std::string data = kivotest::sampleData(50000);
    for (ZlibStream::Type type : kTypes) {
        std::string packed = compress(type, data);
        // One byte ends inside the zlib header or the gzip magic, and the last cut lacks only the
        // final byte: part of the trailer or, for raw deflate, of the last block.
        const size_t cuts[] = {1, 2, packed.size() / 2, packed.size() - 1};
        for (size_t cut : cuts) {
            EXPECT_THROW(decompress(type, packed.substr(0, cut)), UnexpectedEofException)
                << type << " cut at " << cut;
        }
    }
}

TEST(CodecZlib, CorruptedInputRaisesAndStaysFailed)
{
    std::string data = kivotest::sampleData(50000);
    struct Case
    {
        ZlibStream::Type type;
        size_t offsetFromEnd;  // 0: the first byte, otherwise counted from the end
    } cases[] = {
        {ZlibStream::ZLIB, 0},  // header check
        {ZlibStream::ZLIB, 1},  // Adler-32 trailer
        {ZlibStream::GZIP, 0},  // magic
        {ZlibStream::GZIP, 8},  // CRC-32 trailer
        {ZlibStream::GZIP, 1},  // length trailer
    };
    for (const Case &c : cases) {
        std::string packed = compress(c.type, data);
        // An offset of 1 is the last byte and 8 the first CRC byte of a gzip member, while 0 is
        // kept for the first byte of the stream.
        size_t at = c.offsetFromEnd ? packed.size() - c.offsetFromEnd : 0;
        // The mask is not zero, so the byte is sure to change: a gzip stream's leading 0x1F
        // becomes 0x4A and is no longer the magic.
        packed[at] ^= 0x55;
        auto source = boost::make_shared<SourceStream>(packed);
        ZlibStream stream(source, true, c.type);
        EXPECT_THROW(kivotest::readAll(stream), CorruptedZlibStreamException)
            << c.type << " " << at;
        Buffer buffer;
        // A later read must raise again instead of reporting a normal end. Asking for
        // ZlibException leaves open which derived class it is.
        EXPECT_THROW(stream.read(buffer, 100), ZlibException);
    }
}

TEST(CodecZlib, PresetDictionaryIsReported)
{
    const char dict[] = "kivosync dictionary";
    std::string data = "kivosync dictionary kivosync";
    z_stream s = z_stream();
    deflateInit(&s, 6);
    // Has to come before the first deflate call, so that the header announces a dictionary. The `-
    // 1` leaves out the string's terminating zero.
    deflateSetDictionary(&s, (const Bytef *)dict, sizeof(dict) - 1);
    char out[256];
    s.next_in = (Bytef *)data.data();
    s.avail_in = data.size();
    s.next_out = (Bytef *)out;
    s.avail_out = sizeof(out);
    // Z_STREAM_END confirms that the whole stream fitted into `out` in one call; otherwise
    // `packed` would be a truncated stream and test something else.
    ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    std::string packed(out, sizeof(out) - s.avail_out);
    deflateEnd(&s);
    // A try block instead of EXPECT_THROW, because the zlib result code carried by the exception
    // is checked too.
    try {
        decompress(ZlibStream::ZLIB, packed);
        ADD_FAILURE() << "accepted";
    } catch (const NeedPresetDictionaryException &e) {
        const int *code = boost::get_error_info<errinfo_zlibresult>(e);
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(*code, Z_NEED_DICT);
    }
}

TEST(CodecZlib, BytesAfterTheZlibStreamAreNeverReturned)
{
    std::string data = kivotest::sampleData(10000);
    // Gzip is left out because bytes after a gzip member are examined as a possible next member.
    for (ZlibStream::Type type : {ZlibStream::ZLIB, ZlibStream::DEFLATE}) {
        auto source = boost::make_shared<SourceStream>(compress(type, data) + "TRAILING BYTES");
        ZlibStream stream(source, true, type);
        EXPECT_EQ(kivotest::readAll(stream, 100), data);
        Buffer buffer;
        // The end is lasting: another read gives 0 and leaves the buffer empty, although the
        // source was given more bytes than the stream needed.
        EXPECT_EQ(stream.read(buffer, 100), 0u);
        EXPECT_EQ(buffer.readableSize(), 0u);
    }
}

TEST(CodecZlib, EveryGzipMemberIsDecoded)
{
    std::string a = kivotest::sampleData(70000, 1), b = kivotest::sampleData(3, 2),
                c = kivotest::randomData(100000, 3);
    // The third member holds no data. It produces no output, yet must not be mistaken for the end,
    // or `c` would be lost.
    std::string members = compress(ZlibStream::GZIP, a) + compress(ZlibStream::GZIP, b) +
                          compress(ZlibStream::GZIP, std::string()) + compress(ZlibStream::GZIP, c);
    EXPECT_EQ(decompress(ZlibStream::GZIP, members, 4096, 5000), a + b + c);
    EXPECT_EQ(decompress(ZlibStream::GZIP, members, 1, 65536),
              a + b + c);  // magic split over reads
    // zero bytes after the last member are padding
    EXPECT_EQ(decompress(ZlibStream::GZIP, members + std::string(1000, '\0'), 77), a + b + c);
}

TEST(CodecZlib, BytesAfterAGzipMemberThatAreNotAMemberRaise)
{
    std::string a = kivotest::sampleData(5000);
    std::string member = compress(ZlibStream::GZIP, a);
    // These fail at different points: on the first magic byte, on the second, and on a non-zero
    // byte after what had looked like zero padding.
    const std::string tails[] = {"junk", std::string("\x1f", 1) + "x", std::string(3, '\0') + "j"};
    for (const std::string &tail : tails)
        EXPECT_THROW(decompress(ZlibStream::GZIP, member + tail), CorruptedZlibStreamException);
    // a member that starts and stops
    EXPECT_THROW(decompress(ZlibStream::GZIP, member + "\x1f"), UnexpectedEofException);
    // Twelve bytes get past the fixed ten-byte gzip header and stop inside the compressed data.
    // Input that ends early is an unexpected end of file, while wrong bytes count as corruption.
    EXPECT_THROW(decompress(ZlibStream::GZIP, member + member.substr(0, 12)),
                 UnexpectedEofException);
}

TEST(CodecZlib, SyncFlushLetsTheReaderDecodeEverythingWrittenSoFar)
{
    for (ZlibStream::Type type : kTypes) {
        auto sink = boost::make_shared<SinkStream>(100);
        ZlibStream stream(sink, true, type);
        std::string first = kivotest::sampleData(30000, 4);
        kivotest::writeAll(stream, first);
        // With false the codec hands its pending output to the parent but does not flush the
        // parent, so the sink counts no flush. The call with true further down adds exactly one.
        stream.flush(false);
        EXPECT_EQ(sink->flushes, 0);
        EXPECT_EQ(inflateAvailable(sink->data, windowBits(type)), first) << type;
        std::string second = kivotest::sampleData(20000, 5);
        kivotest::writeAll(stream, second);
        stream.flush(true);
        EXPECT_EQ(sink->flushes, 1);
        // Decoding starts from the first byte again, which shows that the second flush continued
        // the same stream and did not begin a new one.
        EXPECT_EQ(inflateAvailable(sink->data, windowBits(type)), first + second);
        stream.close(Stream::BOTH);
        bool complete = false;
        EXPECT_EQ(inflateAvailable(sink->data, windowBits(type), &complete), first + second);
        EXPECT_TRUE(complete);
    }
}

TEST(CodecZlib, SecondCloseOnlyForwardsToTheParent)
{
    auto sink = boost::make_shared<SinkStream>();
    ZlibStream stream(sink, true, ZlibStream::GZIP);
    stream.write("abc", 3);
    stream.close(Stream::BOTH);
    std::string after = sink->data;
    // The codec has already ended, so this must add no second trailer, but the call still reaches
    // the sink: two closes are recorded.
    stream.close(Stream::BOTH);
    EXPECT_EQ(sink->data, after);
    EXPECT_EQ(sink->closes.size(), 2u);
    EXPECT_THROW(stream.write("d", 1), std::logic_error);
    // Without ownership, close still finishes the compressed stream, so the sink receives bytes
    // even though nothing was written, but the sink itself is not closed.
    auto notOwned = boost::make_shared<SinkStream>();
    ZlibStream borrowing(notOwned, false, ZlibStream::ZLIB);
    borrowing.close(Stream::BOTH);
    EXPECT_TRUE(notOwned->closes.empty());
    EXPECT_FALSE(notOwned->data.empty());
}

TEST(CodecZlib, CloseOfTheOtherDirectionLeavesTheCodecAlone)
{
    // compressing over a write-only parent: close(READ) ends nothing
    auto sink = boost::make_shared<SinkStream>();
    ZlibStream stream(sink, true, ZlibStream::ZLIB);
    stream.write("hello", 5);
    // Pushes "hello" out first, so that anything close(READ) might add to the sink would show in
    // the comparison.
    stream.flush(false);
    std::string flushed = sink->data;
    stream.close(Stream::READ);
    EXPECT_EQ(sink->data, flushed);
    stream.write(" world", 6);
    stream.close(Stream::BOTH);
    EXPECT_EQ(inflateAvailable(sink->data, 15), "hello world");

    // decompressing over a read-only parent: close(WRITE) ends nothing
    std::string packed = compress(ZlibStream::ZLIB, "decoded text");
    auto source = boost::make_shared<SourceStream>(packed);
    ZlibStream reader(source, true, ZlibStream::ZLIB);
    // Seven bytes are exactly "decoded", which leaves " text" to be read after the close of the
    // other direction.
    char buf[7];
    ASSERT_EQ(reader.read(buf, 7), 7u);
    reader.close(Stream::WRITE);
    EXPECT_EQ(kivotest::readAll(reader), " text");
}

TEST(CodecZlib, DestroyedWithoutCloseLeavesIncompleteData)
{
    auto sink = boost::make_shared<SinkStream>();
    {
        ZlibStream stream(sink, true, ZlibStream::GZIP);
        kivotest::writeAll(stream, kivotest::sampleData(100000));
    }
    // Starts as true so that the check passes only if inflateAvailable really set it to false. The
    // inner scope above destroyed the stream, while the sink lives on through its shared pointer.
    bool complete = true;
    inflateAvailable(sink->data, 31, &complete);
    EXPECT_FALSE(complete);
}

TEST(CodecZlib, ParentWriteFailureAfterInputWasTakenLosesNothing)
{
    // Random bytes hardly shrink, so the codec has plenty of output to pass on and the sink's
    // refusal is sure to matter.
    std::string data = kivotest::randomData(400000, 11);
    auto sink = boost::make_shared<SinkStream>();
    ZlibStream stream(sink, true, ZlibStream::ZLIB);
    size_t offset = 0;
    // Advances `offset` only by what the stream reports as taken, which may be less than `n`. At
    // least one byte must be taken, or the loop that sends the rest would not progress.
    auto writeSome = [&](size_t n) {
        Buffer buffer;
        buffer.appendBytes(data.data() + offset, n);
        size_t taken = stream.write(buffer, n);
        EXPECT_GE(taken, 1u);
        offset += taken;
    };
    writeSome(100000);
    sink->failWrites = true;
    // The compressor takes the input; the parent's refusal is kept for later.
    writeSome(100000);
    // Now pending output cannot leave: the write raises before taking anything.
    Buffer more;
    more.appendBytes(data.data() + offset, 1000);
    // `offset` is not moved for this failed write, so the same bytes are sent again below. Had the
    // stream kept any of them, they would appear twice in the decoded result.
    EXPECT_THROW(stream.write(more, 1000), std::runtime_error);
    sink->failWrites = false;
    while (offset < data.size())
        writeSome(std::min<size_t>(50000, data.size() - offset));
    stream.close(Stream::BOTH);
    EXPECT_EQ(inflateAvailable(sink->data, 15), data);
}

TEST(CodecZlib, EmptyWriteTakesNothing)
{
    auto sink = boost::make_shared<SinkStream>();
    ZlibStream stream(sink, true, ZlibStream::GZIP);
    Buffer empty;
    // Zero here means there was nothing to take, not a failure; the stream remains usable and
    // closes normally.
    EXPECT_EQ(stream.write(empty, 0), 0u);
    stream.close(Stream::BOTH);
    EXPECT_EQ(inflateAvailable(sink->data, 31), "");
}
