// Exchanges with a real nginx on 127.0.0.1: what our client receives must be what curl receives
// from the same URL, over one kept-alive connection, pipelined or not.
#include "ostrel/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "http_util.h"
#include "ostrel/exception.h"
#include "ostrel/http/multipart.h"
#include "ostrel/parallel.h"
#include "ostrel/streams/stream.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;
using namespace httptest;

namespace {

// A test gets its own I/O manager and its own nginx. The destructor stops the manager first; the
// members go afterwards, nginx before the manager, so no fiber is running when the server goes
// away.
class NginxTest : public ::testing::Test
{
protected:
    NginxTest() : m_ioManager(2, false, true) {}
    ~NginxTest() override { m_ioManager.stop(); }

    // The server starts here and not in the constructor because a fatal assertion needs a function
    // returning void. When it fails, the test body is skipped.
    void SetUp() override
    {
        m_nginx.reset(new Nginx());
        ASSERT_TRUE(m_nginx->ok()) << "nginx did not start";
    }

    // Runs curl as a process of its own. A non-zero status is recorded as a failure, but the
    // output is returned all the same, so the caller's comparison still runs.
    std::string curl(const std::string &args)
    {
        kivotest::CommandResult r = kivotest::runCommand("curl -s " + args, "", 60);
        EXPECT_EQ(0, r.status) << "curl " << args;
        return r.out;
    }

    IOManager m_ioManager;
    std::unique_ptr<Nginx> m_nginx;
};

// The byte depends on position and seed. The first term repeats every 256 bytes, and i >> 9 adds
// one for each further 512 bytes, so a block that is swapped or repeated shows: with seed 1, byte
// 0 is 7 and byte 512 is 8. Seeds from 0 to 255 give different first bytes.
std::string pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = (char)((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

TEST_F(NginxTest, GetBodiesMatchCurlOnOneKeptAliveConnection)
{
    // A map iterates in key order, so the requests go to /big.bin, /empty and /small.txt. The odd
    // 17 bytes keep the large body from ending on a round block size.
    std::map<std::string, std::string> files = {{"/empty", ""},
                                                {"/small.txt", "hello, world\n"},
                                                {"/big.bin", pattern(3 * 1024 * 1024 + 17, 1)}};
    for (const auto &f : files)
        m_nginx->put(f.first, f.second);
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        ClientConnection::ptr conn = connectTo(m_ioManager, m_nginx->port());
        // The second round puts /big.bin behind /small.txt on the same connection. A byte left
        // over or taken too many in one exchange would spoil the next one.
        for (int round = 0; round < 2; ++round) {
            for (const auto &f : files) {
                ClientRequest::ptr request = conn->request(head(f.first));
                request->doRequest();
                EXPECT_EQ(200, request->response().status.status) << f.first;
                EXPECT_EQ(f.second.size(), request->response().entity.contentLength);
                EXPECT_TRUE(request->hasResponseBody()) << "an empty body counts as a body";
                std::string body = readAll(request->responseStream());
                EXPECT_EQ(f.second, body) << f.first;
                // The state becomes COMPLETE by reading the body to its end, so this check has to
                // follow readAll.
                EXPECT_EQ(ClientRequest::COMPLETE, request->responseState());
            }
        }
        EXPECT_TRUE(conn->newRequestsAllowed());
    }));
    for (const auto &f : files)
        EXPECT_EQ(f.second, curl("'" + m_nginx->url(f.first) + "'")) << "curl sees the same bytes";
}

TEST_F(NginxTest, HeadHasNoBodyAndTheNextAnswerIsReadAtOnce)
{
    m_nginx->put("/a", std::string(1000, 'a'));
    m_nginx->put("/b", "bee");
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        ClientConnection::ptr conn = connectTo(m_ioManager, m_nginx->port());
        ClientRequest::ptr h = conn->request(head("/a", HEAD));
        h->doRequest();
        EXPECT_EQ(200, h->response().status.status);
        // The length describes the body a GET would have had. A client that went by it would
        // swallow the next answer as 1000 bytes of body.
        EXPECT_EQ(1000u, h->response().entity.contentLength);
        EXPECT_FALSE(h->hasResponseBody());
        // There is nothing to read after a HEAD, so the exchange is complete as soon as the head
        // is in.
        EXPECT_EQ(ClientRequest::COMPLETE, h->responseState());
        ClientRequest::ptr g = conn->request(head("/b"));
        g->doRequest();
        EXPECT_EQ("bee", readAll(g->responseStream()));
    }));
}

TEST_F(NginxTest, PutWithLengthAndChunkedThenGetBack)
{
    std::string content = pattern(200000, 3);
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        ClientConnection::ptr conn = connectTo(m_ioManager, m_nginx->port());
        Request put = head("/upload/fixed.bin", PUT);
        // The declared length must equal the bytes written below; closing the stream short of it
        // is an error.
        put.entity.contentLength = content.size();
        ClientRequest::ptr p = conn->request(put);
        Stream::ptr body = p->requestStream();
        writeAll(*body, content);
        // Closing ends the request body, and the server answers after that. The status is 201
        // because the file did not exist before.
        body->close();
        EXPECT_EQ(201, p->response().status.status);
        // Finishing consumes what is left of the answer, so that the next exchange finds its own
        // answer at the front of the connection.
        p->finish();

        Request chunked = head("/upload/chunked.bin", PUT);
        chunked.general.transferEncoding.push_back(ValueWithParameters("chunked"));
        ClientRequest::ptr c = conn->request(chunked);
        body = c->requestStream();
        // The steps of 70000 give pieces of 70000, 70000 and 60000 bytes; no length is announced,
        // so the chunks alone tell the server where the body ends.
        for (size_t at = 0; at < content.size(); at += 70000)
            writeAll(*body, content.substr(at, 70000));
        body->close();
        EXPECT_EQ(201, c->response().status.status);
        c->finish();

        for (const char *path : {"/upload/fixed.bin", "/upload/chunked.bin"}) {
            ClientRequest::ptr g = conn->request(head(path));
            g->doRequest();
            EXPECT_EQ(content, readAll(g->responseStream())) << path;
        }
    }));
    // The files on disk are compared too: a framing error made in both directions could cancel out
    // in the GET above.
    EXPECT_EQ(content, kivotest::readFile(m_nginx->docPath("/upload/fixed.bin")));
    EXPECT_EQ(content, kivotest::readFile(m_nginx->docPath("/upload/chunked.bin")));
}

TEST_F(NginxTest, HundredRequestsFromAsManyFibersCompleteInOrder)
{
    const int count = 100;
    // The sizes run from 1037 to 4700 bytes and the seeds differ, so no two files are alike.
    for (int i = 1; i <= count; ++i)
        m_nginx->put("/f" + std::to_string(i), pattern(1000 + i * 37, i));
    std::vector<unsigned long long> readOrder;
    std::mutex mutex;
    // Indexed by request number, which starts at 1, so slot 0 stays empty.
    std::vector<std::string> bodies(count + 1), paths(count + 1);
    LogCapture log("ostrel:http:client", Ostrel::TRACE);
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        ClientConnection::ptr conn = connectTo(m_ioManager, m_nginx->port());
        std::vector<boost::function<void()>> fibers;
        for (int i = 1; i <= count; ++i) {
            // The scheduler decides which fiber gets to the connection first, so request numbers
            // need not match i. The path is therefore stored next to the body under the request
            // number.
            fibers.push_back([&, i] {
                std::string path = "/f" + std::to_string(i);
                ClientRequest::ptr request = conn->request(head(path));
                request->doRequest();
                // The number is recorded after the head has arrived and before the body is read.
                // The next answer cannot begin until this body is consumed, so the order of the
                // entries is the order in which answers are read.
                request->ensureResponse();
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    readOrder.push_back(request->requestNumber());
                }
                std::string body = readAll(request->responseStream());
                // Locked only after readAll has returned. Reading can suspend the fiber, and a
                // std::mutex held over that would block the thread other fibers need.
                std::lock_guard<std::mutex> lock(mutex);
                bodies[request->requestNumber()] = body;
                paths[request->requestNumber()] = path;
            });
        }
        // Returns when all fibers have ended, which the references they hold to these locals
        // require.
        runParallel(fibers);
        EXPECT_TRUE(conn->newRequestsAllowed());
    }));
    ASSERT_EQ((size_t)count, readOrder.size());
    for (int i = 0; i < count; ++i)
        EXPECT_EQ((unsigned long long)i + 1, readOrder[i]) << "answers are read in request order";
    for (int n = 1; n <= count; ++n) {
        ASSERT_FALSE(paths[n].empty()) << "request " << n;
        // Dropping "/f" leaves the file number: "/f37" gives 37, whose body has 1000 + 37 * 37 =
        // 2369 bytes.
        int file = std::stoi(paths[n].substr(2));
        EXPECT_EQ(pattern(1000 + file * 37, file), bodies[n])
            << "request " << n << " got another answer";
    }
    // Without these two checks the test could pass with requests that merely ran one after
    // another.
    EXPECT_GT(log.count(" waiting to request"), 0u) << "requests were queued behind each other";
    EXPECT_GT(log.count(" waiting for response"), 0u) << "answers were awaited in turn";
}

TEST_F(NginxTest, MultiRangeAnswerIsReadPartByPart)
{
    std::string content = pattern(5000, 9);
    m_nginx->put("/r.bin", content);
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        ClientConnection::ptr conn = connectTo(m_ioManager, m_nginx->port());
        for (int round = 0; round < 2; ++round) {
            Request ranged = head("/r.bin");
            // Both ends of a range are included, so 0 to 4 is 5 bytes and 100 to 199 is 100 bytes.
            // The largest value as the end means up to the end of the file: 4990 of 5000 leaves 10
            // bytes.
            ranged.request.range.push_back({0, 4});
            ranged.request.range.push_back({100, 199});
            ranged.request.range.push_back({4990, ~0ull});
            ClientRequest::ptr request = conn->request(ranged);
            request->doRequest();
            ASSERT_EQ(206, request->response().status.status);
            ASSERT_EQ("multipart", request->response().entity.contentType.type);
            if (round == 1) {
                // Finishing skips every part, so the connection goes on.
                request->finish();
                continue;
            }
            Multipart::ptr multipart = request->responseMultipart();
            std::vector<std::pair<unsigned long long, std::string>> parts;
            // A part is read to its end before the next one is asked for, since the parts follow
            // each other on one connection. An empty pointer ends the loop.
            while (BodyPart::ptr part = multipart->nextPart())
                parts.push_back({part->headers().contentRange.first, readAll(part->stream())});
            ASSERT_EQ(3u, parts.size());
            EXPECT_EQ(content.substr(0, 5), parts[0].second);
            EXPECT_EQ(content.substr(100, 100), parts[1].second);
            EXPECT_EQ(content.substr(4990), parts[2].second);
            EXPECT_EQ(100u, parts[1].first);
            // Asking for a part after the last one has also consumed the closing boundary, which
            // completes the exchange.
            EXPECT_EQ(ClientRequest::COMPLETE, request->responseState());
        }
        // A plain GET after both rounds shows that neither reading the parts nor skipping them
        // left bytes on the connection.
        ClientRequest::ptr after = conn->request(head("/r.bin"));
        after->doRequest();
        EXPECT_EQ(content, readAll(after->responseStream()));
        EXPECT_TRUE(conn->newRequestsAllowed());
    }));
}

}  // namespace

// Uploads keep switching the connection's read time-out on and off while other fibers on the
// other I/O thread read answers; none of them may stall on the time-out stream's lock.
TEST_F(NginxTest, UploadsWithTimeoutsFromSeveralFibersNeverStall)
{
    // Six fibers with 40 uploads make 240 exchanges on one connection.
    const int fiberCount = 6, perFiber = 40;
    std::atomic<int> created(0);
    ASSERT_TRUE(runOn(
        m_ioManager,
        [&] {
            // The last argument gives the connection a timer manager, which the time-outs set
            // below depend on.
            ClientConnection::ptr conn = connectTo(m_ioManager, m_nginx->port(), true);
            conn->readTimeout(30000000ull);
            conn->writeTimeout(30000000ull);
            std::vector<boost::function<void()>> fibers;
            for (int f = 0; f < fiberCount; ++f) {
                fibers.push_back([&, f] {
                    for (int i = 0; i < perFiber; ++i) {
                        // Size and seed vary with i and f, and the path carries both, so no upload
                        // overwrites another.
                        std::string content = pattern(100 + i, f);
                        Request put =
                            head("/upload/t" + std::to_string(f) + "_" + std::to_string(i), PUT);
                        put.entity.contentLength = content.size();
                        ClientRequest::ptr p = conn->request(put);
                        // The body goes out on a fiber of its own while this one awaits the
                        // answer, as the request brokers send it.
                        std::vector<boost::function<void()>> both;
                        both.push_back([&] {
                            Stream::ptr body = p->requestStream();
                            writeAll(*body, content);
                            body->close();
                        });
                        both.push_back([&] { EXPECT_EQ(201, p->response().status.status); });
                        // Returns when the body is out and the answer is in. Both lambdas refer to
                        // p and content, which belong to this round of the loop.
                        runParallel(both);
                        p->finish();
                        ++created;
                    }
                });
            }
            runParallel(fibers);
        },
        90000))
        << "the uploads stalled";
    // 6 * 40 = 240; an upload that ended in an exception would be missing here.
    EXPECT_EQ(fiberCount * perFiber, created.load());
    // A sample from the end: fiber 5, upload 39, with 139 bytes made from seed 5.
    EXPECT_EQ(pattern(100 + perFiber - 1, fiberCount - 1),
              kivotest::readFile(m_nginx->docPath("/upload/t" + std::to_string(fiberCount - 1) +
                                                  "_" + std::to_string(perFiber - 1))));
}
