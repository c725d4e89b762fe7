// Multipart bodies read part by part from memory: delimiters, part headers, skipped parts, refused
// boundaries and delimiter lines, and bodies cut off before their closing delimiter.
#include "ostrel/http/multipart.h"

#include <gtest/gtest.h>

#include "ostrel/buffer.h"
#include "ostrel/exception.h"
#include "ostrel/streams/buffered.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/singleplex.h"

using namespace Ostrel;

namespace {

Stream::ptr body(const std::string &text, size_t bufferSize = 65536)
{
    Buffer b;
    b.appendBytes(text);
    BufferedStream::ptr buffered(new BufferedStream(Stream::ptr(
        new SingleplexStream(Stream::ptr(new MemoryStream(b)), SingleplexStream::READ))));
    buffered->setBufferSize(bufferSize);
    return buffered;
}

std::string readAll(Stream::ptr stream, size_t piece = 65536)
{
    std::string result;
    Buffer b;
    for (int i = 0; i < 1000000; ++i) {
        b.clear();
        if (stream->read(b, piece) == 0)
            return result;
        result += b.asString();
    }
    return result;
}

TEST(MultipartTest, OnePartAndTheClosingDelimiter)
{
    int finished = 0;
    Multipart::ptr multipart(
        new Multipart(body("preamble line\r\n--b\r\nContent-Type: text/plain\r\nX-N: 1\r\n\r\npart "
                           "one\r\n--b--\r\nepilogue"),
                      "b"));
    multipart->multipartFinished = [&] { ++finished; };
    BodyPart::ptr part = multipart->nextPart();
    ASSERT_TRUE(part);
    EXPECT_EQ("text", part->headers().contentType.type);
    EXPECT_EQ("1", part->headers().extension["X-N"]);
    EXPECT_EQ("part one", readAll(part->stream()));
    EXPECT_FALSE(multipart->nextPart());
    EXPECT_EQ(1, finished);
    EXPECT_FALSE(multipart->nextPart());
    EXPECT_EQ(1, finished) << "called once only";
}

TEST(MultipartTest, PartsReadWhateverTheReadSizes)
{
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); i += 13)
        big[i] = '-';
    std::string text = "--sep\r\n\r\n" + big + "\r\n--sep\r\nA: b\r\n\r\n\r\n--se\r\n--sep--";
    for (size_t bufferSize : {7, 100, 65536}) {
        for (size_t piece : {1, 9, 65536}) {
            if (bufferSize == 7 && piece == 1)
                continue;  // needlessly slow; covered by the other combinations
            Multipart::ptr multipart(new Multipart(body(text, bufferSize), "sep"));
            BodyPart::ptr first = multipart->nextPart();
            ASSERT_TRUE(first);
            EXPECT_TRUE(big == readAll(first->stream(), piece)) << bufferSize << "/" << piece;
            BodyPart::ptr second = multipart->nextPart();
            ASSERT_TRUE(second);
            EXPECT_EQ("\r\n--se", readAll(second->stream(), piece))
                << "a near-delimiter is content";
            EXPECT_FALSE(multipart->nextPart());
        }
    }
}

TEST(MultipartTest, NextPartSkipsTheRestOfAHalfReadPart)
{
    Multipart::ptr multipart(
        new Multipart(body("--b\r\n\r\n0123456789\r\n--b\r\n\r\nsecond\r\n--b--"), "b"));
    BodyPart::ptr first = multipart->nextPart();
    Buffer b;
    ASSERT_EQ(3u, first->stream()->read(b, 3));
    BodyPart::ptr second = multipart->nextPart();
    ASSERT_TRUE(second);
    EXPECT_EQ("second", readAll(second->stream()));
    EXPECT_FALSE(multipart->nextPart());
}

TEST(MultipartTest, BoundaryCharacters)
{
    EXPECT_NO_THROW(Multipart(body(""), "b  "));
    Multipart::ptr trimmed(new Multipart(body("--b\r\n\r\nx\r\n--b--"), "b  "));
    ASSERT_TRUE(trimmed->nextPart()) << "trailing blanks are dropped";
    EXPECT_NO_THROW(Multipart(body(""), "0aZ'()+_,-./:=?"));
    EXPECT_NO_THROW(Multipart(body(""), ""));
    for (const char *bad : {"a b", "a<b", "a\"b", "a\r\nb", "a;b"})
        EXPECT_THROW(Multipart(body(""), bad), InvalidMultipartBoundaryException) << bad;
}

TEST(MultipartTest, DelimiterLines)
{
    struct Case
    {
        std::string text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"--b \t \r\n\r\nx\r\n--b--", true},    {"--b\r\n\r\nx\r\n--b--", true},
        {"--b\n\r\nx\r\n--b--", true},          {"--bX\r\n\r\nx\r\n--b--", false},
        {"--b  junk\r\n\r\nx\r\n--b--", false},
    };
    for (const Case &c : cases) {
        Multipart::ptr multipart(new Multipart(body(c.text), "b"));
        if (c.accepted) {
            BodyPart::ptr part = multipart->nextPart();
            ASSERT_TRUE(part) << c.text;
            EXPECT_EQ("x", readAll(part->stream())) << c.text;
        } else {
            EXPECT_THROW(multipart->nextPart(), InvalidMultipartBoundaryException) << c.text;
        }
    }
}

TEST(MultipartTest, CutOffAndMalformedBodies)
{
    struct Case
    {
        std::string text;
        int kind;  // 0 cut off, 1 bad header, 2 incomplete header
    };
    const std::vector<Case> cases = {
        {"no delimiter at all", 0},
        {"--b\r\n\r\npart without its end", 0},
        {"--b", 0},
        {"--b\r\nBad Header Line\r\n\r\nx\r\n--b--", 1},
        {"--b\r\nA: b\r\n", 2},
    };
    for (const Case &c : cases) {
        Multipart::ptr multipart(new Multipart(body(c.text), "b"));
        try {
            BodyPart::ptr part = multipart->nextPart();
            while (part) {
                readAll(part->stream());
                part = multipart->nextPart();
            }
            ADD_FAILURE() << c.text << " accepted";
        } catch (const UnexpectedEofException &) {
            EXPECT_EQ(0, c.kind) << c.text;
        } catch (const HTTP::BadMessageHeaderException &) {
            EXPECT_EQ(1, c.kind) << c.text;
        } catch (const HTTP::IncompleteMessageHeaderException &) {
            EXPECT_EQ(2, c.kind) << c.text;
        }
    }
}

TEST(MultipartTest, AStreamThatCannotPutBackIsBuffered)
{
    Buffer b;
    b.appendBytes("--b\r\nA: 1\r\n\r\nfirst\r\n--b\r\n\r\nsecond\r\n--b--\r\n");
    Multipart::ptr multipart(new Multipart(Stream::ptr(new MemoryStream(b)), "b"));
    BodyPart::ptr first = multipart->nextPart();
    ASSERT_TRUE(first);
    EXPECT_EQ("first", readAll(first->stream()));
    BodyPart::ptr second = multipart->nextPart();
    ASSERT_TRUE(second);
    EXPECT_EQ("second", readAll(second->stream()));
    EXPECT_FALSE(multipart->nextPart());
}

TEST(MultipartTest, LongPreambleIsDroppedAsItGoes)
{
    std::string preamble(3 * 1024 * 1024, 'p');
    Multipart::ptr multipart(
        new Multipart(body(preamble + "\r\n--b\r\n\r\nx\r\n--b--", 4096), "b"));
    BodyPart::ptr part = multipart->nextPart();
    ASSERT_TRUE(part);
    EXPECT_EQ("x", readAll(part->stream()));
}

}  // namespace
