// Exchanges with a real nginx on 127.0.0.1: what our client receives must be what curl receives
// from the same URL, over one kept-alive connection, pipelined or not.
#include "ostrel/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "http_util.h"
#include "ostrel/exception.h"
#include "ostrel/parallel.h"
#include "ostrel/streams/stream.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;
using namespace httptest;

namespace {

class NginxTest : public ::testing::Test
{
protected:
    NginxTest() : m_ioManager(2, false, true) {}
    ~NginxTest() override { m_ioManager.stop(); }

    void SetUp() override
    {
        m_nginx.reset(new Nginx());
        ASSERT_TRUE(m_nginx->ok()) << "nginx did not start";
    }

    std::string curl(const std::string &args)
    {
        kivotest::CommandResult r = kivotest::runCommand("curl -s " + args, "", 60);
        EXPECT_EQ(0, r.status) << "curl " << args;
        return r.out;
    }

    IOManager m_ioManager;
    std::unique_ptr<Nginx> m_nginx;
};

std::string pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = (char)((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

TEST_F(NginxTest, GetBodiesMatchCurlOnOneKeptAliveConnection)
{
    std::map<std::string, std::string> files = {
        {"/empty", ""}, {"/small.txt", "hello, world\n"}, {"/big.bin", pattern(3 * 1024 * 1024 + 17, 1)}};
    for (const auto &f : files)
        m_nginx->put(f.first, f.second);
    ASSERT_TRUE(runOn(m_ioManager, [&] {
        ClientConnection::ptr conn = connectTo(m_ioManager, m_nginx->port());
        for (int round = 0; round < 2; ++round) {
            for (const auto &f : files) {
                ClientRequest::ptr request = conn->request(head(f.first));
                request->doRequest();
                EXPECT_EQ(200, request->response().status.status) << f.first;
                EXPECT_EQ(f.second.size(), request->response().entity.contentLength);
                EXPECT_TRUE(request->hasResponseBody()) << "an empty body counts as a body";
                std::string body = readAll(request->responseStream());
                EXPECT_EQ(f.second, body) << f.first;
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
        EXPECT_EQ(1000u, h->response().entity.contentLength);
        EXPECT_FALSE(h->hasResponseBody());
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
        put.entity.contentLength = content.size();
        ClientRequest::ptr p = conn->request(put);
        Stream::ptr body = p->requestStream();
        writeAll(*body, content);
        body->close();
        EXPECT_EQ(201, p->response().status.status);
        p->finish();

        Request chunked = head("/upload/chunked.bin", PUT);
        chunked.general.transferEncoding.push_back(ValueWithParameters("chunked"));
        ClientRequest::ptr c = conn->request(chunked);
        body = c->requestStream();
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
    EXPECT_EQ(content, kivotest::readFile(m_nginx->docPath("/upload/fixed.bin")));
    EXPECT_EQ(content, kivotest::readFile(m_nginx->docPath("/upload/chunked.bin")));
}

}  // namespace
