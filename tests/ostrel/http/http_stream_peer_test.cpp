// One HTTP resource as a stream, against nginx (ranges, entity tags, HEAD, PUT) and against the
// scripted peer for the answers nginx never gives (ignored ranges, short parts, broken bodies,
// truncation, 207).
#include "ostrel/streams/http.h"

#include <gtest/gtest.h>

#include <boost/variant/get.hpp>

#include "http_util.h"
#include "ostrel/buffer.h"
#include "ostrel/exception.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;
using namespace httptest;

namespace {

std::string streamPattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = (char)('a' + (i * 7 + seed + (i >> 5)) % 26);
    return s;
}

std::string readN(Stream &stream, size_t n)
{
    std::string result;
    Buffer b;
    while (result.size() < n) {
        b.clear();
        size_t r = stream.read(b, n - result.size());
        if (r == 0)
            break;
        result += b.asString();
    }
    return result;
}

std::string rangeText(const Request &r)
{
    if (r.request.range.empty())
        return "";
    std::ostringstream os;
    os << r.request.range;
    return os.str();
}

bool hasIfRange(const Request &r)
{
    const ETag *tag = boost::get<ETag>(&r.request.ifRange);
    return tag && !tag->unspecified;
}

class HTTPResourceStreamTest : public ::testing::Test
{
protected:
    HTTPResourceStreamTest() : m_ioManager(2, false, true) {}
    ~HTTPResourceStreamTest() override { m_ioManager.stop(); }

    void startNginx()
    {
        m_nginx.reset(new Nginx());
        ASSERT_TRUE(m_nginx->ok());
        m_broker.reset(new DirectBroker(m_ioManager, m_nginx->port()));
    }
    void startPeer(const std::vector<std::string> &steps)
    {
        m_peer.reset(new PeerProcess(scriptedPeer(steps)));
        ASSERT_NE(0, m_peer->port());
        m_broker.reset(new DirectBroker(m_ioManager, m_peer->port()));
    }
    HTTPStream::ptr open(const std::string &path,
                         boost::function<bool(size_t)> delay = boost::function<bool(size_t)>())
    {
        Request r;
        r.requestLine.uri = path;
        r.entity.extension["X-Kept"] = "yes";
        return HTTPStream::ptr(new HTTPStream(r, m_broker, delay));
    }
    void run(std::function<void()> f) { ASSERT_TRUE(runOn(m_ioManager, f)); }

    IOManager m_ioManager;
    std::unique_ptr<Nginx> m_nginx;
    std::unique_ptr<PeerProcess> m_peer;
    boost::shared_ptr<DirectBroker> m_broker;
};

TEST_F(HTTPResourceStreamTest, ReadsRangesAndRecordsTheEntityTag)
{
    startNginx();
    std::string content = streamPattern(300000, 1);
    m_nginx->put("/f.bin", content);
    run([&] {
        HTTPStream::ptr stream = open("/f.bin");
        EXPECT_EQ(content.substr(0, 1000), readN(*stream, 1000));
        ASSERT_EQ(1u, m_broker->sent.size());
        const Request &first = m_broker->sent[0];
        EXPECT_EQ(GET, first.requestLine.method);
        EXPECT_EQ("", rangeText(first)) << "a plain GET at position 0";
        EXPECT_TRUE(first.request.ifMatch.empty());
        EXPECT_EQ("yes", first.entity.extension.at("X-Kept")) << "the caller's headers go out";
        EXPECT_EQ((std::int64_t)content.size(), stream->size()) << "known from the GET, no HEAD";
        EXPECT_EQ(1u, m_broker->sent.size());

        // Forward within the open answer: read through, no new request.
        EXPECT_EQ(5000, stream->seek(5000));
        EXPECT_EQ(content.substr(5000, 10), readN(*stream, 10));
        EXPECT_EQ(1u, m_broker->sent.size());
        EXPECT_EQ(5010, stream->seek(0, Stream::CURRENT));

        // Backward: a ranged GET with the recorded tag as If-Range.
        stream->seek(100);
        EXPECT_EQ(content.substr(100, 50), readN(*stream, 50));
        ASSERT_EQ(2u, m_broker->sent.size());
        EXPECT_EQ("bytes=100-", rangeText(m_broker->sent[1]));
        EXPECT_TRUE(hasIfRange(m_broker->sent[1]));
        EXPECT_EQ(content.substr(150), readN(*stream, content.size()));
        Buffer b;
        EXPECT_EQ(0u, stream->read(b, 10));
        size_t before = m_broker->sent.size();
        EXPECT_EQ(0u, stream->read(b, 10)) << "at the end, no request";
        EXPECT_EQ(before, m_broker->sent.size());

        // From 0 again: If-Match with the tag.
        stream->seek(0);
        EXPECT_EQ(content.substr(0, 10), readN(*stream, 10));
        EXPECT_EQ(1u, m_broker->sent.back().request.ifMatch.size());
    });
}

TEST_F(HTTPResourceStreamTest, FreshStreamAfterSeekSendsAnOpenRangeWithoutIfRange)
{
    startNginx();
    std::string content = streamPattern(1000, 2);
    m_nginx->put("/g.bin", content);
    run([&] {
        HTTPStream::ptr stream = open("/g.bin");
        stream->seek(100);
        EXPECT_EQ(content.substr(100), readN(*stream, 2000));
        ASSERT_EQ(1u, m_broker->sent.size());
        EXPECT_EQ("bytes=100-", rangeText(m_broker->sent[0]));
        EXPECT_FALSE(hasIfRange(m_broker->sent[0]));
        EXPECT_EQ(206, stream->response().status.status);
    });
}

TEST_F(HTTPResourceStreamTest, ChangedEntityIsNeverSplicedIn)
{
    startNginx();
    std::string v1 = streamPattern(4000, 3), v2 = streamPattern(5000, 4);
    m_nginx->put("/c.bin", v1);
    run([&] {
        HTTPStream::ptr stream = open("/c.bin");
        EXPECT_EQ(v1.substr(0, 10), readN(*stream, 10));
        m_nginx->put("/c.bin", v2);
        stream->seek(5);
        // The If-Range tag no longer matches: nginx sends the whole new entity.
        Buffer b;
        EXPECT_THROW(stream->read(b, 10), EntityChangedException);
        EXPECT_EQ(0, stream->seek(0, Stream::CURRENT));
        EXPECT_TRUE(v2 == readN(*stream, 10000)) << "the new entity from its first byte";
    });
}

TEST_F(HTTPResourceStreamTest, PreconditionFailureIsAnInvalidResponse)
{
    startNginx();
    m_nginx->put("/p.bin", streamPattern(3000, 5));
    run([&] {
        HTTPStream::ptr stream = open("/p.bin");
        readN(*stream, 3000);
        m_nginx->put("/p.bin", streamPattern(3500, 6));
        stream->seek(0);
        Buffer b;
        try {
            stream->read(b, 10);
            ADD_FAILURE() << "read from a changed entity at 0";
        } catch (const InvalidResponseException &e) {
            EXPECT_EQ(412, e.request()->response().status.status);
        }
    });
}

TEST_F(HTTPResourceStreamTest, SizeAndSeeks)
{
    startNginx();
    m_nginx->put("/s.bin", streamPattern(777, 7));
    run([&] {
        HTTPStream::ptr stream = open("/s.bin");
        EXPECT_EQ(0, stream->seek(0, Stream::CURRENT));
        EXPECT_TRUE(m_broker->sent.empty());
        EXPECT_THROW(stream->seek(-1), std::invalid_argument);
        EXPECT_EQ(777, stream->seek(0, Stream::END));
        ASSERT_EQ(1u, m_broker->sent.size());
        EXPECT_EQ(HEAD, m_broker->sent[0].requestLine.method);
        EXPECT_TRUE(stream->hasSize());
        EXPECT_EQ(777, stream->size());
        Buffer b;
        EXPECT_EQ(0u, stream->read(b, 10)) << "at the end";
        EXPECT_EQ(1u, m_broker->sent.size()) << "without a request";
        EXPECT_THROW(open("/missing")->size(), InvalidResponseException);
    });
}

TEST_F(HTTPResourceStreamTest, WritesGoOutAsOnePut)
{
    startNginx();
    std::string content = streamPattern(200000, 8);
    run([&] {
        HTTPStream::ptr chunked = open("/upload/w1.bin");
        for (size_t at = 0; at < content.size(); at += 30000)
            writeAll(*chunked, content.substr(at, 30000));
        chunked->close(Stream::WRITE);
        ASSERT_EQ(1u, m_broker->sent.size());
        EXPECT_EQ(PUT, m_broker->sent[0].requestLine.method);
        ASSERT_EQ(1u, m_broker->sent[0].general.transferEncoding.size());
        EXPECT_EQ("chunked", m_broker->sent[0].general.transferEncoding[0].value);
        EXPECT_EQ(201, chunked->response().status.status);

        HTTPStream::ptr sized = open("/upload/w2.bin");
        sized->expectedSize = content.size();
        writeAll(*sized, content);  // the last byte completes the PUT
        EXPECT_EQ(content.size(), m_broker->sent.back().entity.contentLength);
        EXPECT_TRUE(m_broker->sent.back().general.transferEncoding.empty());

        // Reading the written resource back through the same stream.
        HTTPStream::ptr back = open("/upload/w1.bin");
        EXPECT_EQ(content, readN(*back, content.size() + 10));
    });
    EXPECT_EQ(content, kivotest::readFile(m_nginx->docPath("/upload/w1.bin")));
    EXPECT_EQ(content, kivotest::readFile(m_nginx->docPath("/upload/w2.bin")));
}

TEST_F(HTTPResourceStreamTest, IgnoredRangeStillStartsAtThePosition)
{
    startPeer({"head", "t:HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", "sleep:0.3"});
    run([&] {
        HTTPStream::ptr stream = open("/x");
        stream->seek(4);
        EXPECT_EQ("456789", readN(*stream, 100));
    });
}

TEST_F(HTTPResourceStreamTest, NewTagOnAPartDropsThePart)
{
    startPeer({"head", "t:HTTP/1.1 200 OK\r\nContent-Length: 10\r\nETag: \"one\"\r\n\r\n0123456789",
               "head",
               "t:HTTP/1.1 206 Partial\r\nContent-Range: bytes 2-9/10\r\nContent-Length: "
               "8\r\nETag: \"two\"\r\n\r\n"
               "ABCDEFGH",
               // The part was abandoned, and its connection with it.
               "accept", "head",
               "t:HTTP/1.1 200 OK\r\nContent-Length: 10\r\nETag: \"two\"\r\n\r\nABCDEFGHIJ",
               "sleep:0.3"});
    run([&] {
        HTTPStream::ptr stream = open("/x");
        EXPECT_EQ("01", readN(*stream, 2));
        stream->seek(1);
        stream->seek(2);
        Buffer b;
        EXPECT_THROW(stream->read(b, 4), EntityChangedException);
        EXPECT_EQ(0, stream->seek(0, Stream::CURRENT));
        // Nothing of the part is kept: the next read asks again, from 0, for the new version.
        EXPECT_EQ("ABCDEFGHIJ", readN(*stream, 100));
        ASSERT_EQ(3u, m_broker->sent.size());
        EXPECT_EQ("", rangeText(m_broker->sent[2]));
        ASSERT_EQ(1u, m_broker->sent[2].request.ifMatch.size());
        EXPECT_EQ("two", m_broker->sent[2].request.ifMatch.begin()->value);
    });
}

// After 10 of 20 bytes a read from byte 10 goes out; what each part answered is made of.
TEST_F(HTTPResourceStreamTest, PartFromElsewhereOrOfAnotherSizeIsNeverAppended)
{
    struct Case
    {
        const char *contentRange;
        const char *body;
        const char *expected;  // the bytes read after the first ten; empty when the part is refused
        bool changed;  // refused as another entity (fresh start) rather than a broken answer
    } cases[] = {
        {"bytes 10-19/20", "ABCDEFGHIJ", "ABCDEFGHIJ", false},
        {"bytes 0-19/20", "0123456789ABCDEFGHIJ", "", false},  // the whole object again
        {"bytes 5-14/20", "56789ABCDE", "", false},
        {"bytes 10-19/30", "ABCDEFGHIJ", "", true},  // another size: another entity
        {"bytes 10-25/20", "ABCDEFGHIJKLMNOP", "", false},  // past the end of the entity
        {"bytes 10-14/20", "ABCDEFGHIJ", "", false},  // more body than the range it names
        {"bytes */20", "ABCDEFGHIJ", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.contentRange);
        const std::string part =
            "t:HTTP/1.1 206 Partial\r\nContent-Range: " + std::string(c.contentRange) +
            "\r\nContent-Length: " + std::to_string(strlen(c.body)) + "\r\n\r\n" + c.body;
        startPeer({"head", "t:HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789abcdefghij",
                   "head", part, "sleep:0.3"});
        run([&] {
            HTTPStream::ptr stream = open("/x");
            EXPECT_EQ("0123456789", readN(*stream, 10));
            stream->seek(0);
            stream->seek(10);
            Buffer b;
            if (*c.expected) {
                EXPECT_EQ(c.expected, readN(*stream, 100));
            } else if (c.changed) {
                EXPECT_THROW(stream->read(b, 100), EntityChangedException);
                EXPECT_EQ(0, stream->seek(0, Stream::CURRENT));
            } else {
                EXPECT_THROW(stream->read(b, 100), InvalidResponseException);
                EXPECT_EQ(10, stream->seek(0, Stream::CURRENT));
            }
            EXPECT_EQ(0u, b.readableSize()) << "nothing of a refused part is handed over";
            ASSERT_EQ(2u, m_broker->sent.size());
            EXPECT_EQ("bytes=10-", rangeText(m_broker->sent[1]));
        });
    }
}

// A body cut after 10 of 20 bytes is retried from byte 10; an answer from byte 0 is not appended.
TEST_F(HTTPResourceStreamTest, RetryAnsweredFromTheStartIsRefused)
{
    startPeer({"head", "t:HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789", "accept",
               "head",
               "t:HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-19/20\r\nContent-Length: "
               "20\r\n\r\n0123456789abcdefghij",
               "sleep:0.3"});
    int calls = 0;
    run([&] {
        HTTPStream::ptr stream = open("/x", [&](size_t) { return ++calls < 5; });
        std::string got;
        try {
            got = readN(*stream, 100);
            ADD_FAILURE() << "read " << got.size() << " bytes: " << got;
        } catch (const InvalidResponseException &) {
        }
        EXPECT_EQ(10, stream->seek(0, Stream::CURRENT));
        ASSERT_EQ(2u, m_broker->sent.size());
        EXPECT_EQ("bytes=10-", rangeText(m_broker->sent[1]));
    });
    EXPECT_EQ(1, calls);
}

TEST_F(HTTPResourceStreamTest, ShortPartIsACutOffBodyAndIsResumed)
{
    const std::string first =
        "t:HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-4/10\r\nContent-Length: 5\r\n"
        "ETag: \"v\"\r\n\r\nhello";
    startPeer({"head", first, "head",
               "t:HTTP/1.1 206 Partial\r\nContent-Range: bytes 5-9/10\r\nContent-Length: "
               "5\r\nETag: \"v\"\r\n\r\nworld",
               "sleep:0.3"});
    int calls = 0;
    run([&] {
        HTTPStream::ptr stream = open("/x", [&](size_t) { return ++calls < 5; });
        EXPECT_EQ("helloworld", readN(*stream, 100));
        ASSERT_EQ(2u, m_broker->sent.size());
        EXPECT_EQ("bytes=5-", rangeText(m_broker->sent[1]));
        EXPECT_TRUE(hasIfRange(m_broker->sent[1]));
    });
    EXPECT_EQ(1, calls);
    // Without retries the short part is an error, never a clean end.
    startPeer({"head", first, "sleep:0.3"});
    run([&] {
        HTTPStream::ptr stream = open("/x");
        EXPECT_EQ("hello", readN(*stream, 5));
        Buffer b;
        EXPECT_THROW(stream->read(b, 10), UnexpectedEofException);
    });
}

TEST_F(HTTPResourceStreamTest, BrokenBodiesAreRetriedWhileTheDelayAllows)
{
    const std::string broken = "t:HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    startPeer({"head", broken, "accept", "head", broken, "accept", "head", broken, "close"});
    std::vector<size_t> asked;
    unsigned long long counter = 5;
    run([&] {
        HTTPStream::ptr stream = open("/x", [&](size_t n) {
            asked.push_back(n);
            return asked.size() < 3;
        });
        stream->retryCounter = &counter;
        Buffer b;
        EXPECT_THROW(stream->read(b, 10), UnexpectedEofException);
    });
    EXPECT_EQ(3u, asked.size());
    EXPECT_EQ(8u, counter) << "three attempts counted on the shared counter";
}

TEST_F(HTTPResourceStreamTest, SuccessfulReadResetsTheSharedCounter)
{
    startPeer({"head", "t:HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "sleep:0.3"});
    unsigned long long counter = 4;
    run([&] {
        HTTPStream::ptr stream = open("/x");
        stream->retryCounter = &counter;
        EXPECT_EQ("abc", readN(*stream, 3));
    });
    EXPECT_EQ(0u, counter);
}

TEST_F(HTTPResourceStreamTest, TruncateAndAnswersToPut)
{
    startPeer({"req", "t:HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "req",
               "t:HTTP/1.1 207 Multi-Status\r\nContent-Length: 0\r\n\r\n", "req",
               "t:HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "sleep:0.3"});
    run([&] {
        HTTPStream::ptr stream = open("/t");
        stream->truncate(0);
        ASSERT_EQ(1u, m_broker->sent.size());
        std::ostringstream head;
        head << m_broker->sent[0];
        EXPECT_NE(std::string::npos, head.str().find("Content-Range: bytes */0\r\n")) << head.str();
        EXPECT_NE(std::string::npos, head.str().find("Content-Length: 0\r\n"));
        writeAll(*stream, "data");
        stream->close(Stream::WRITE);
        EXPECT_EQ(207, stream->response().status.status) << "207 is a success";
        writeAll(*stream, "more");
        try {
            stream->close(Stream::WRITE);
            ADD_FAILURE() << "403 accepted";
        } catch (const InvalidResponseException &e) {
            EXPECT_EQ(403, e.request()->response().status.status);
        }
    });
    std::string wire = unhex(m_peer->waitFor("RECEIVED "));
    EXPECT_NE(std::string::npos, wire.find("4\r\ndata\r\n0\r\n\r\n"));
}

}  // namespace
