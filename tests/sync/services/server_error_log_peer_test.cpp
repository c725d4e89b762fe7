// Logging of failed service answers against a scripted HTTP peer on 127.0.0.1: the line written,
// the extended code handed back, what a broken body does, and that the connection carries the next
// request afterwards.
#include "sync/services/file_metadata.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "ostrel/http/broker.h"
#include "ostrel/http/client.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log_capture_util.h"

// The HTTP test folder's peer and connection helpers, compiled into this program only.
#include "ostrel/http/http_util.cpp"

using namespace Ostrel;
using namespace Ostrel::HTTP;

namespace {

const std::string kLogger = "zosync:engine";
const std::string ok2 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class ServerErrorLogTest : public ::testing::Test
{
protected:
    ServerErrorLogTest() : m_ioManager(2, false, true) {}
    ~ServerErrorLogTest() override { m_ioManager.stop(); }

    bool start(const std::vector<std::string> &steps)
    {
        m_peer.reset(new httptest::PeerProcess(httptest::scriptedPeer(steps)));
        m_port = m_peer->port();
        return m_port != 0;
    }
    // Runs f on a fiber with a new connection to the peer.
    void run(std::function<void(ClientConnection::ptr)> f)
    {
        ASSERT_TRUE(
            httptest::runOn(m_ioManager, [&] { f(httptest::connectTo(m_ioManager, m_port)); }));
    }

    IOManager m_ioManager;
    std::unique_ptr<httptest::PeerProcess> m_peer;
    int m_port = 0;
};

std::string answer500(const std::string &headers, const std::string &body)
{
    return "HTTP/1.1 500 Internal Server Error\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(ServerErrorLogTest, LineCodeAndStatusThenTheConnectionCarriesOn)
{
    const std::string longBody = std::string(80, 'a') + std::string(120, 'b');
    struct Case
    {
        const char *name;
        std::string answer;
        std::string message;
        std::string line;
        int code;
        int status;
    };
    const std::vector<Case> cases = {
        {"code and body", answer500("X-Extended-Error-Code: 17\r\n", "Down"), "Upload failed",
         "upload /a/b server error - Upload failed : 500 ServerCode: 0x11 : Down", 17, 500},
        {"no code header", answer500("", "Down"), "Upload failed",
         "upload /a/b server error - Upload failed : 500: Down", 0, 500},
        {"header name in other case", answer500("x-extended-error-code: 255\r\n", ""), "",
         "upload /a/b server error - 500 ServerCode: 0xff ", 255, 500},
        {"code not a number", answer500("X-Extended-Error-Code: abc\r\n", "Down"), "m",
         "upload /a/b server error - m : 500: Down", 0, 500},
        {"code with trailing junk and sign", answer500("X-Extended-Error-Code: -5x\r\n", ""), "m",
         "upload /a/b server error - m : 500 ServerCode: 0xfffffffb ", -5, 500},
        {"code with leading digits", answer500("X-Extended-Error-Code: 42 apples\r\n", ""), "m",
         "upload /a/b server error - m : 500 ServerCode: 0x2a ", 42, 500},
        {"code zero", answer500("X-Extended-Error-Code: 0\r\n", "x"), "m",
         "upload /a/b server error - m : 500: x", 0, 500},
        {"long body shows 80 bytes", answer500("", longBody), "m",
         "upload /a/b server error - m : 500: " + std::string(80, 'a'), 0, 500},
        {"chunked body",
         "HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\nX-Extended-Error-Code: 3\r\n\r\n"
         "4\r\nDown\r\n0\r\n\r\n",
         "", "upload /a/b server error - 503 ServerCode: 0x3 : Down", 3, 503},
        {"no body", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "gone",
         "upload /a/b server error - gone : 404", 0, 404},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(start({"req", "t:" + c.answer, "req", "t:" + ok2}));
        ostreltest::LogCapture log(kLogger);
        int code = 12345, status = 0;
        std::string second;
        run([&](ClientConnection::ptr conn) {
            ClientRequest::ptr request = conn->request(httptest::head("/x"));
            request->doRequest();
            status = Sync::logServerError(InvalidResponseException(c.message, request), "upload",
                                          "/a/b", &code);
            ClientRequest::ptr next = conn->request(httptest::head("/y"));
            next->doRequest();
            second = httptest::readAll(next->responseStream());
        });
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(std::vector<std::string>{c.line}, log.texts(Ostrel::ERROR));
        EXPECT_EQ("ok", second) << "the same connection answers the next request";
    }
}

TEST_F(ServerErrorLogTest, NullCodePointerIsAllowed)
{
    ASSERT_TRUE(start({"req", "t:" + answer500("X-Extended-Error-Code: 17\r\n", "Down")}));
    ostreltest::LogCapture log(kLogger);
    int status = 0;
    run([&](ClientConnection::ptr conn) {
        ClientRequest::ptr request = conn->request(httptest::head("/x"));
        request->doRequest();
        status = Sync::logServerError(InvalidResponseException("", request), "vandrilevent", "",
                                      nullptr);
    });
    EXPECT_EQ(500, status);
    EXPECT_EQ(std::vector<std::string>{"vandrilevent  server error - 500 ServerCode: 0x11 : Down"},
              log.texts(Ostrel::ERROR));
}

TEST_F(ServerErrorLogTest, BrokenBodyIsLeftOutAndStillLogged)
{
    struct Case
    {
        const char *name;
        std::string sent;  // the answer as far as it gets before the peer goes away
        std::string line;
    };
    const std::vector<Case> cases = {
        {"gone before the body",
         "HTTP/1.1 500 Oops\r\nX-Extended-Error-Code: 17\r\nContent-Length: 40\r\n\r\n",
         "upload /a server error - m : 500 ServerCode: 0x11 "},
        {"gone in the middle of the body", "HTTP/1.1 500 Oops\r\nContent-Length: 40\r\n\r\nDo",
         "upload /a server error - m : 500: Do"},
        {"gone in a chunk", "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n20\r\nDo",
         "upload /a server error - m : 500: Do"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(start({"req", "t:" + c.sent, "close"}));
        ostreltest::LogCapture log(kLogger);
        int code = -1, status = 0;
        bool reusable = true;
        run([&](ClientConnection::ptr conn) {
            ClientRequest::ptr request = conn->request(httptest::head("/x"));
            request->doRequest();
            request->ensureResponse();
            // Wait until the peer is gone, so that the body read meets the end of the stream.
            m_peer->waitFor("RECEIVED ");
            status =
                Sync::logServerError(InvalidResponseException("m", request), "upload", "/a", &code);
            reusable = conn->newRequestsAllowed();
        });
        EXPECT_EQ(500, status);
        EXPECT_EQ(c.line.find("0x11") != std::string::npos ? 17 : 0, code);
        EXPECT_EQ(std::vector<std::string>{c.line}, log.texts(Ostrel::ERROR));
        EXPECT_FALSE(reusable) << "a connection that lost its body is not used again";
    }
}

TEST_F(ServerErrorLogTest, FailureWaitingForTheHeadPassesThrough)
{
    ASSERT_TRUE(start({"req", "close"}));
    ostreltest::LogCapture log(kLogger);
    int code = 99;
    bool thrown = false;
    run([&](ClientConnection::ptr conn) {
        ClientRequest::ptr request = conn->request(httptest::head("/x"));
        request->doRequest();
        try {
            Sync::logServerError(InvalidResponseException("m", request), "upload", "/a", &code);
        } catch (const std::exception &) {
            thrown = true;
        }
    });
    EXPECT_TRUE(thrown);
    EXPECT_EQ(99, code) << "nothing is stored when no answer came";
    EXPECT_TRUE(log.texts(Ostrel::ERROR).empty());
}

}  // namespace
