// The chunked coding on its own: framing removed on reading whatever the read boundaries,
// refused framing reported with its line and kind, a cut-off body reported as such, and the exact
// bytes a writer produces.
#include "ostrel/http/chunked.h"

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>

#include "ostrel/buffer.h"
#include "ostrel/exception.h"
#include "ostrel/streams/buffered.h"
#include "ostrel/streams/memory.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;

namespace {

// Hands its bytes out in pieces of at most `piece` bytes and records what is written to it.
class PieceStream : public Stream
{
public:
    PieceStream(const std::string &data, size_t piece) : m_data(data), m_pos(0), m_piece(piece) {}
    bool canRead() override { return true; }
    bool canWrite() override { return true; }
    using Stream::read;
    // The smallest of the wish, the piece and the remainder is handed out. With "abcdef", a piece
    // of 4 and a length of 10 the reads give 4, 2 and then 0, which is the end. m_pos stays within
    // the data, so the subtraction cannot wrap.
    size_t read(void *buffer, size_t length) override
    {
        size_t n = std::min(std::min(length, m_piece), m_data.size() - m_pos);
        memcpy(buffer, m_data.data() + m_pos, n);
        m_pos += n;
        return n;
    }
    using Stream::write;
    // The piece size does not apply here: a write is taken whole, so `written` shows the exact
    // bytes in their order.
    size_t write(const void *buffer, size_t length) override
    {
        written.append((const char *)buffer, length);
        ++writes;
        return length;
    }
    std::string written;
    int writes = 0;

private:
    std::string m_data;
    size_t m_pos;
    size_t m_piece;
};

// Stacks the chunked decoder on a buffered stream on a PieceStream. body() reads through the
// decoder and rest() reads the buffered stream below it, so rest() yields what the decoder left
// untouched.
struct Reader
{
    Reader(const std::string &wire, size_t piece = 65536)
        : source(new PieceStream(wire, piece)), buffered(new BufferedStream(source)),
          chunked(new ChunkedStream(buffered))
    {
        buffered->partialReads(true);
        // The buffer follows the piece size but is at least 16 bytes: a piece of 1 gives 16, a
        // piece of 100 gives 100. It is set before the first read.
        buffered->setBufferSize(std::max<size_t>(piece, 16));
    }
    // Reads the body to its end in reads of at most `length` bytes.
    std::string body(size_t length = 65536)
    {
        std::string result;
        Buffer b;
        // The bound turns a decoder that does not reach its end into a test failure instead of a
        // hang.
        for (int i = 0; i < 1000000; ++i) {
            // Reads append to the buffer, so without clearing it the earlier bytes would be added
            // to the result again.
            b.clear();
            size_t n = chunked->read(b, length);
            if (n == 0)
                return result;
            result += b.asString();
        }
        ADD_FAILURE() << "no end";
        return result;
    }
    // Drains the parent stream. The loop body is empty because the reads append to b, which holds
    // everything at the end.
    std::string rest()
    {
        std::string result;
        Buffer b;
        while (buffered->read(b, 65536) > 0) {
        }
        return b.asString();
    }

    boost::shared_ptr<PieceStream> source;
    BufferedStream::ptr buffered;
    ChunkedStream::ptr chunked;
};

TEST(ChunkedReadTest, FramingIsRemovedWhateverTheReadSizes)
{
    struct Case
    {
        const char *name;
        std::string wire;
        std::string body;
    };
    // Sizes are hexadecimal: 1a is 26, the whole alphabet, and 10 is 16. The wires stop right
    // after the last chunk's size line; the trailer and the following bytes are added below.
    const std::vector<Case> cases = {
        {"extensions", "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n",
         "abcdefghijklmnopqrstuvwxyz"},
        {"upper case", "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n", "abcdefghijklmnopqrstuvwxyz"},
        {"bare LF", "1a\nabcdefghijklmnopqrstuvwxyz\n0\n", "abcdefghijklmnopqrstuvwxyz"},
        {"leading blanks and zeros", "  0005\r\nhello\r\n00\r\n", "hello"},
        {"several chunks", "3\r\nabc\r\n1\r\nd\r\n10\r\n0123456789abcdef\r\n0\r\n",
         "abcd0123456789abcdef"},
        {"empty body", "0\r\n", ""},
    };
    for (const Case &c : cases) {
        // A piece of 1 splits size digits and line ends between reads of the source, while a
        // length of 1 stops the caller in the middle of a chunk. The result must depend on
        // neither.
        for (size_t piece : {1, 2, 3, 7, 65536}) {
            for (size_t length : {1, 5, 65536}) {
                Reader r(c.wire + "Trailer: x\r\n\r\nNEXT", piece);
                EXPECT_EQ(c.body, r.body(length))
                    << c.name << " piece " << piece << " length " << length;
                // Reading again after the end must return 0 without taking trailer bytes; the
                // comparison with rest() would show any that were lost.
                Buffer b;
                EXPECT_EQ(0u, r.chunked->read(b, 10)) << "the end stays the end";
                EXPECT_EQ("Trailer: x\r\n\r\nNEXT", r.rest()) << "the trailer stays in the parent";
            }
        }
    }
}

TEST(ChunkedReadTest, BadFramingIsRefusedWithItsLine)
{
    struct Case
    {
        const char *name;
        std::string wire;
        ChunkLineKind kind;
        std::string line;
    };
    // A bad size line is a HEADER, and whatever stands between the data and its line end is a
    // FOOTER: "abcx" with size 3 leaves "x". One followed by sixteen zeros is 2 to the power of
    // 64, one too many for 64 bits. The two sizes after it would fit, yet are refused as well.
    const std::vector<Case> cases = {
        {"no number", "zz\r\n", HEADER, "zz"},
        {"empty size line", "\r\nabc", HEADER, ""},
        {"sign", "-1\r\nabc\r\n0\r\n", HEADER, "-1"},
        {"data not followed by an empty line", "3\r\nabcx\r\n0\r\n", FOOTER, "x"},
        {"size beyond 64 bits", "10000000000000000\r\n", HEADER, "10000000000000000"},
        {"size of all ones", "ffffffffffffffff\r\n", HEADER, "ffffffffffffffff"},
        {"size of all ones but one", "fffffffffffffffe\r\n", HEADER, "fffffffffffffffe"},
    };
    for (const Case &c : cases) {
        Reader r(c.wire);
        try {
            r.body();
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const InvalidChunkException &e) {
            // get_error_info returns a null pointer when the exception lacks the detail, so both
            // pointers are checked before they are used.
            const std::string *line = boost::get_error_info<errinfo_chunkline>(e);
            const ChunkLineKind *kind = boost::get_error_info<errinfo_chunkkind>(e);
            ASSERT_TRUE(line && kind) << c.name;
            EXPECT_EQ(c.line, *line) << c.name;
            EXPECT_EQ(c.kind, *kind) << c.name;
        }
    }
}

// The line has 20 zeros and 16 digits, so the value decides and not the number of digits.
TEST(ChunkedReadTest, LargestSizeThatFitsIsTaken)
{
    // A size line with many leading zeros and the largest size that is not a marker value parse;
    // the data then runs short, which is a cut-off body and not a framing error.
    Reader r("00000000000000000000fffffffffffffffd\r\nabc");
    Buffer b;
    // The chunk claims far more than the source holds. The three bytes present are delivered
    // first, and the next read meets the missing rest.
    EXPECT_EQ(3u, r.chunked->read(b, 100));
    EXPECT_THROW(r.chunked->read(b, 100), UnexpectedEofException);
}

TEST(ChunkedReadTest, OverlongSizeLineIsRefusedWithoutBufferingIt)
{
    // The line is 12 characters over the bound, and the source gives 100 bytes at a time, so the
    // bound is passed before the line end arrives. The second reader's line stays 8 below it.
    std::string wire =
        "1;" + std::string(ChunkedStream::maxLineLength + 10, 'e') + "\r\nx\r\n0\r\n";
    Reader r(wire, 100);
    EXPECT_THROW(r.body(), InvalidChunkException);
    // Just below the bound, extensions are skipped as usual.
    Reader ok("1;" + std::string(ChunkedStream::maxLineLength - 10, 'e') + "\r\nx\r\n0\r\n", 100);
    EXPECT_EQ("x", ok.body());
}

TEST(ChunkedReadTest, CutOffBodiesAreErrorsNotEnds)
{
    // The cuts fall before the first size line, inside the data, before and after the line end
    // behind the data, inside the next size line, and between CR and LF. None of these has seen a
    // last chunk, so none may look like a normal end.
    for (const std::string &wire : {std::string(""), std::string("5\r\nhel"),
                                    std::string("5\r\nhello"), std::string("5\r\nhello\r\n"),
                                    std::string("5\r\nhello\r\n3"), std::string("5\r\nhello\r")}) {
        Reader r(wire, 2);
        EXPECT_THROW(r.body(), UnexpectedEofException) << "'" << wire << "'";
    }
}

TEST(ChunkedWriteTest, EveryWriteIsOneChunkAndCloseWritesTheLastChunk)
{
    boost::shared_ptr<PieceStream> sink(new PieceStream("", 1));
    ChunkedStream::ptr chunked(new ChunkedStream(sink));
    std::string data(300, 'q');
    Buffer b;
    b.appendBytes(data);
    EXPECT_EQ(300u, chunked->write(b, 300));
    // 300 is 1 * 256 + 2 * 16 + 12, hence 12c.
    EXPECT_EQ("12c\r\n" + data + "\r\n", sink->written);
    b.clear();
    b.appendBytes("abcdef");
    EXPECT_EQ(2u, chunked->write(b, 2)) << "only the length asked for goes out";
    EXPECT_EQ(0u, chunked->write(b, 0)) << "an empty write must not end the body";
    // Cleared so that the comparison below sees just what closing writes. That is the size line
    // alone: the trailer and the final empty line are left to the owner of the parent stream.
    sink->written.clear();
    chunked->close(Stream::WRITE);
    chunked->close(Stream::BOTH);
    EXPECT_EQ("0\r\n", sink->written) << "the last chunk goes out once";

    // The same chunks as written above, spelled out by hand and read back in pieces of 13 bytes,
    // which match no chunk boundary.
    std::string reread = "12c\r\n" + data + "\r\n2\r\nab\r\n0\r\n";
    Reader r(reread, 13);
    EXPECT_EQ(data + "ab", r.body());
}

TEST(ChunkedWriteTest, ClosingAReadOnlyStreamWritesNothing)
{
    boost::shared_ptr<MemoryStream> source(new MemoryStream());
    Buffer b;
    b.appendBytes("0\r\n");
    source->write(b, 3);
    source->seek(0);
    // A read-only view of the source.
    struct ReadOnly : public FilterStream
    {
        using FilterStream::FilterStream;
        // This override is what marks the stream as read-only. Closing BOTH includes the write
        // side, so without it the last chunk would be due.
        bool canWrite() override { return false; }
        using FilterStream::read;
        size_t read(Buffer &buffer, size_t length) override
        {
            return parent()->read(buffer, length);
        }
    };
    boost::shared_ptr<ReadOnly> readOnly(new ReadOnly(source));
    ChunkedStream chunked(readOnly);
    chunked.close(Stream::BOTH);
    EXPECT_EQ(3, source->size()) << "nothing was appended";
}

}  // namespace
