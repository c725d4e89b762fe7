// HTTP heads read from a stream: whatever the read boundaries, the head is parsed whole and the
// body stays in the stream for the next reader.
#include "ostrel/http/http_parser.h"

#include <gtest/gtest.h>

#include "ostrel/parsers/parsers_util.h"
#include "ostrel/streams/buffered.h"

using namespace Ostrel::HTTP;
using ParsersTest::ScriptedStream;

// The split moves through the head and the body alike. Below head.size() it cuts the head in two,
// even inside a CRLF or a quoted string; above it, the first read already carries body bytes. With
// split = head.size() + 2, "he" has arrived along with the head and must come back ahead of "llo".
TEST(HTTPStreamTest, HeadSplitAtEveryOffsetLeavesTheBody)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Foo: bar\r\n"
                             "Content-Type: text/plain; charset=\"utf-8\"\r\n"
                             "WWW-Authenticate: Digest realm=\"r\", nonce=\"abc\"\r\n\r\n";
    const std::string body = "hello";
    for (size_t split = 1; split < head.size() + body.size(); ++split) {
        ScriptedStream stream(head + body, {split, 65536});
        Response response;
        ResponseParser parser(response);
        // run() counts the head's bytes up to and including the blank line, even when the read
        // that ended the head delivered more.
        EXPECT_EQ(head.size(), parser.run(stream)) << split;
        ASSERT_TRUE(parser.complete()) << split;
        EXPECT_EQ(body, stream.rest()) << split;
        EXPECT_EQ(5u, response.entity.contentLength);
        EXPECT_EQ("bar", response.entity.extension["X-Foo"]) << split;
        EXPECT_EQ("utf-8", response.entity.contentType.parameters["charset"]) << split;
        ASSERT_EQ(1u, response.response.wwwAuthenticate.size());
        EXPECT_EQ("abc", response.response.wwwAuthenticate[0].parameters["nonce"]) << split;
    }
}

// These lines end in a bare LF, which the parser must take as well as CRLF.
TEST(HTTPStreamTest, ByteAtATime)
{
    const std::string text =
        "HTTP/1.0 302 Found\nLocation: http://h/a?b#c\nServer: S/1 (x (y))\n\nbody";
    ScriptedStream stream(text, {1});
    Response response;
    ResponseParser parser(response);
    EXPECT_EQ(text.size() - 4, parser.run(stream));
    EXPECT_TRUE(parser.complete());
    EXPECT_EQ("http://h/a?b#c", response.response.location.toString());
    ASSERT_EQ(2u, response.response.server.size());
    // The comment follows the product S/1 as an element of its own, without its outer parentheses
    // but with the nested pair kept. boost::get throws if the element holds something other than a
    // string.
    EXPECT_EQ("x (y)", boost::get<std::string>(response.response.server[1]));
    EXPECT_EQ("body", stream.rest());
}

// The value starts at offset 24, so the first read holds 65512 of its characters and the second
// the other 4488, which the parser has to join.
TEST(HTTPStreamTest, ValueAcross64KiBReads)
{
    const std::string value(70000, 'v');
    const std::string head = "HTTP/1.1 200 OK\r\nX-Big: " + value + "\r\nContent-Length: 3\r\n\r\n";
    ScriptedStream stream(head + "abc", {65536});
    Response response;
    ResponseParser parser(response);
    EXPECT_EQ(head.size(), parser.run(stream));
    EXPECT_TRUE(parser.complete());
    EXPECT_EQ(value, response.entity.extension["X-Big"]);
    EXPECT_EQ("abc", stream.rest());
    // Head and body make 70050 bytes, which fit in two reads, so finishing the head must not cost
    // a third.
    EXPECT_EQ(2u, stream.reads());
}

TEST(HTTPStreamTest, LargeBodyComesBackInOrder)
{
    std::string body;
    for (int i = 0; i < 200000; ++i)
        body += char('a' + i % 26);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n";
    ScriptedStream stream(head + body, {65536});
    Response response;
    ResponseParser parser(response);
    EXPECT_EQ(head.size(), parser.run(stream));
    EXPECT_EQ(1u, stream.reads());
    // The head is 43 bytes long, so 65493 of the 65536 bytes read belong to the body and go back
    // to the stream.
    EXPECT_EQ(65536 - head.size(), stream.putBackBytes());
    EXPECT_EQ(body, stream.rest());
}

TEST(HTTPStreamTest, HeadCutShortIsIncomplete)
{
    ScriptedStream stream("HTTP/1.1 200 OK\r\nX-A: b", {4});
    Response response;
    ResponseParser parser(response);
    EXPECT_EQ(23u, parser.run(stream));
    EXPECT_FALSE(parser.complete());
    // A stream that ends in mid-head is not a syntax error, so a caller has to test complete() and
    // not just error().
    EXPECT_FALSE(parser.error());
}

TEST(HTTPStreamTest, BadHeadStopsAtTheBadByte)
{
    ScriptedStream stream("HTTP/1.1 200 OK\r\nX A: b\r\n\r\n", {65536});
    Response response;
    ResponseParser parser(response);
    // The 17 bytes of the status line and the X are accepted. The space cannot stand in a field
    // name and is not consumed, so it is the first byte left in the stream.
    EXPECT_EQ(18u, parser.run(stream));
    EXPECT_TRUE(parser.error());
    EXPECT_EQ(" A: b\r\n\r\n", stream.rest());
}

TEST(HTTPStreamTest, OversizedHeadFailsWithoutReadingOn)
{
    std::string text = "HTTP/1.1 200 OK\r\n";
    // Each filler line is a valid field of 512 bytes and no blank line follows, so only the size
    // limit can make this head fail.
    while (text.size() < 3 * Parser::maxHeadSize)
        text += "X-Filler: " + std::string(500, 'f') + "\r\n";
    ScriptedStream stream(text, {65536});
    Response response;
    ResponseParser parser(response);
    parser.run(stream);
    EXPECT_TRUE(parser.error());
    // It gave up soon after the limit instead of reading the whole stream.
    EXPECT_LE(stream.reads() * 65536, Parser::maxHeadSize + 2 * 65536);
}

TEST(HTTPStreamTest, TrailerOverStream)
{
    const std::string text = "Content-MD5: AAAA\r\nX-T: 1\r\n\r\nnext";
    for (size_t split = 1; split < text.size(); ++split) {
        ScriptedStream stream(text, {split, 65536});
        EntityHeaders entity;
        // A trailer has no status line: the fields start at once and end at the blank line.
        TrailerParser parser(entity);
        EXPECT_EQ(text.size() - 4, parser.run(stream));
        EXPECT_EQ("AAAA", entity.contentMD5);
        EXPECT_EQ("1", entity.extension["X-T"]);
        EXPECT_EQ("next", stream.rest());
    }
}

// The body after a head stays in a buffered stream for the next reader, whatever the parent's
// read sizes (the parent itself cannot take bytes back).
TEST(HTTPStreamTest, BodyStaysInBufferedStream)
{
    std::string body;
    for (int i = 0; i < 150000; ++i)
        body += char('0' + i % 10);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 150000\r\nX-A: 1\r\n\r\n";
    for (size_t readSize : {size_t(7), size_t(4096), size_t(65536), size_t(100000)}) {
        boost::shared_ptr<ScriptedStream> device(
            new ScriptedStream(head + body, {readSize}, false));
        boost::shared_ptr<Ostrel::BufferedStream> buffered(new Ostrel::BufferedStream(device));
        ASSERT_TRUE(buffered->canUnread());
        Response response;
        ResponseParser parser(response);
        EXPECT_EQ(head.size(), parser.run(buffered)) << readSize;
        ASSERT_TRUE(parser.complete());
        EXPECT_EQ(150000u, response.entity.contentLength);
        std::string rest;
        char chunk[8192];
        // The guard ends the loop if the stream never reports its end with a zero read. Even at 7
        // bytes per read the body needs only about 21,429 rounds.
        for (int guard = 0; guard < 100000; ++guard) {
            size_t n = buffered->read(chunk, sizeof(chunk));
            if (n == 0)
                break;
            rest.append(chunk, n);
        }
        EXPECT_EQ(body, rest) << readSize;
    }
}
