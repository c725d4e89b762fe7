// What the request logger writes: heads at DEBUG with every secret replaced by "<hidden>", first
// lines alone at VERBOSE, nothing below; the wire keeps every secret unchanged; an installed hook
// sees each head once.
#include "ostrel/http/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "http_util.h"
#include "ostrel/http/log_redaction.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;
using namespace httptest;

namespace {

// No value here contains another, so a failed search names one exact source: eight stand in
// secretRequest, and four (SECRETsetcookie, SECRETlocation, SECRETuser, SECRETtrailer) in
// secretAnswer. A secret added to either place must be added here too, or its leak goes unnoticed.
const std::vector<std::string> secrets = {"SECRETbasic", "SECRETbearer",    "SECRETcookie",
                                          "SECRETkey",   "SECRETcred",      "SECRETtoken",
                                          "SECRETsig",   "SECRETsetcookie", "SECRETlocation",
                                          "SECRETuser",  "SECRETcode",      "SECRETtrailer"};

Request secretRequest()
{
    // The secrets are spread over the query, the two authorization fields and extension headers,
    // since each of these reaches the log in its own way. "visible=plain" and "X-Plain" are
    // controls: they must survive, so a logger that hid everything would fail as well.
    Request r = head("/path");
    r.requestLine.uri =
        "/path?access_token=SECRETtoken&Signature=SECRETsig&code=SECRETcode&visible=plain";
    // The scheme is stored apart from the credential, which lets a log line keep "Basic" and hide
    // just the value after it.
    r.request.authorization.scheme = "Basic";
    r.request.authorization.base64 = "SECRETbasic";
    r.request.proxyAuthorization.scheme = "Bearer";
    r.request.proxyAuthorization.base64 = "SECRETbearer";
    r.entity.extension["Cookie"] = "session=SECRETcookie";
    r.entity.extension["X-Encryption-Key"] = "SECRETkey";
    r.entity.extension["X-Vandril-Object-Credential"] = "SECRETcred";
    r.entity.extension["X-Plain"] = "shown";
    return r;
}

// Location carries two secrets, one as user information and one in the query. The body is the
// single chunk "ok"; X-Session-Token follows the zero-length chunk, so it is a trailer, parsed
// after the body and not with the head.
const std::string secretAnswer =
    "HTTP/1.1 200 OK\r\nSet-Cookie: id=SECRETsetcookie\r\n"
    "Location: http://SECRETuser@h/next?X-Amz-Signature=SECRETlocation&a=b\r\n"
    "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Session-Token: SECRETtrailer\r\n\r\n";

class RequestLoggerTest : public ::testing::Test
{
protected:
    RequestLoggerTest() : m_ioManager(2, false, true) {}
    ~RequestLoggerTest() override
    {
        // The request logger is shared by the whole process. Clearing it here, and not at the end
        // of a test, also covers a test that stops early at a failed assertion; otherwise its hook
        // would still be called in the next test.
        ClientRequest::setRequestLogger(ClientRequest::RequestLogger::ptr());
        m_ioManager.stop();
    }

    // One exchange carrying every secret; returns what went over the wire.
    std::string exchange()
    {
        PeerProcess peer(scriptedPeer({"head", "t:" + secretAnswer, "sleep:0.2"}));
        EXPECT_NE(0, peer.port());
        // The lambda borrows locals by reference, so peer must outlive the run. Reading the body
        // to its end matters too: the trailer comes after the last chunk, and without readAll its
        // secret might not be parsed or logged.
        EXPECT_TRUE(runOn(m_ioManager, [&] {
            ClientConnection::ptr conn = connectTo(m_ioManager, peer.port());
            ClientRequest::ptr request = conn->request(secretRequest());
            request->doRequest();
            EXPECT_EQ("ok", readAll(request->responseStream()));
        }));
        // The peer reports the received bytes in hex. They are decoded so that callers can search
        // the wire for plain text.
        return unhex(peer.waitFor("RECEIVED "));
    }

    IOManager m_ioManager;
};

TEST_F(RequestLoggerTest, NoSecretReachesALogLineWhileTheWireKeepsThem)
{
    // Both captures must exist before the exchange starts. They use TRACE so that the search also
    // covers lines more detailed than DEBUG, and the chunked logger is included because the
    // trailer belongs to the chunked body.
    LogCapture client("ostrel:http:client", Ostrel::TRACE);
    LogCapture chunked("ostrel:http:chunked", Ostrel::TRACE);
    std::string wire = exchange();
    std::string logged = client.all() + chunked.all();
    for (const std::string &secret : secrets)
        EXPECT_EQ(std::string::npos, logged.find(secret)) << secret << " was logged";
    // These are the eight secrets of the request. The other four come from the peer's own answer,
    // so they cannot be among the bytes it received.
    for (const char *secret : {"SECRETbasic", "SECRETbearer", "SECRETcookie", "SECRETkey",
                               "SECRETcred", "SECRETtoken", "SECRETsig", "SECRETcode"})
        EXPECT_NE(std::string::npos, wire.find(secret)) << secret << " must still be sent";
    EXPECT_TRUE(client.contains("Authorization: Basic <hidden>")) << logged;
    EXPECT_TRUE(client.contains("Proxy-Authorization: Bearer <hidden>"));
    EXPECT_TRUE(client.contains("Cookie: <hidden>"));
    EXPECT_TRUE(client.contains("X-Encryption-Key: <hidden>"));
    EXPECT_TRUE(client.contains("Set-Cookie: <hidden>"));
    EXPECT_TRUE(client.contains("visible=plain")) << "harmless query values stay readable";
    EXPECT_TRUE(client.contains("X-Plain: shown"));
    // The request is number 1 on its new connection. The number before the dash may differ when
    // other connections were made earlier in the process, so the second form leaves it open.
    EXPECT_TRUE(client.hasLineStartingWith("1-1 GET /path?") || client.count("-1 GET /path?") == 1);
}

TEST_F(RequestLoggerTest, VerboseShowsFirstLinesOnlyAndInfoNothing)
{
    {
        // Each capture has its own block, so the first one restores the logger's level before the
        // second saves and changes it.
        LogCapture client("ostrel:http:client", Ostrel::VERBOSE);
        exchange();
        std::vector<std::string> lines = client.texts(Ostrel::VERBOSE);
        // This must be an ASSERT, because the next checks index both lines. The request line comes
        // first and the status line second, and even at this level the query value is hidden.
        ASSERT_EQ(2u, lines.size()) << client.all();
        EXPECT_NE(std::string::npos, lines[0].find(" GET /path?access_token=<hidden>")) << lines[0];
        EXPECT_NE(std::string::npos, lines[1].find(" HTTP/1.1 200 OK")) << lines[1];
        EXPECT_EQ(0u, client.count("Host:"));
    }
    {
        LogCapture client("ostrel:http:client", Ostrel::INFO);
        exchange();
        EXPECT_EQ("", client.all());
    }
}

TEST_F(RequestLoggerTest, AnInstalledHookSeesEveryHeadOnceAndEmptyRestoresTheDefault)
{
    // The counters are atomic because the callbacks may run on the manager's threads while the
    // assertions run on the test's thread. The results are read after exchange() has returned.
    struct Hook : ClientRequest::RequestLogger
    {
        void logRequest(unsigned long long, unsigned long long number, const Request &request,
                        bool hide) override
        {
            ++requests;
            hidden = hide;
            lastNumber = number;
            method = request.requestLine.method;
        }
        void logResponse(unsigned long long, unsigned long long, const Request &,
                         const Response &response) override
        {
            ++responses;
            status = response.status.status;
        }
        std::atomic<int> requests{0}, responses{0}, status{0};
        std::atomic<unsigned long long> lastNumber{0};
        std::atomic<bool> hidden{false};
        std::string method;
    };
    // The test keeps its own reference, so the hook outlives its removal and its counters can
    // still be read at the end.
    boost::shared_ptr<Hook> hook(new Hook);
    ClientRequest::setRequestLogger(hook);
    {
        // DEBUG is the level at which the default logger writes whole heads, so a missing "Host:"
        // line here shows that the hook took its place and was not merely added.
        LogCapture client("ostrel:http:client", Ostrel::DEBUG);
        exchange();
        EXPECT_EQ(0u, client.count("Host:")) << "the default logger is replaced";
    }
    EXPECT_EQ(1, hook->requests.load());
    EXPECT_EQ(1, hook->responses.load());
    EXPECT_EQ(1u, hook->lastNumber.load());
    EXPECT_TRUE(hook->hidden.load());
    EXPECT_EQ("GET", hook->method);
    EXPECT_EQ(200, hook->status.load());

    ClientRequest::setRequestLogger(ClientRequest::RequestLogger::ptr());
    LogCapture client("ostrel:http:client", Ostrel::DEBUG);
    exchange();
    EXPECT_EQ(1u, client.count("Host: 127.0.0.1")) << client.all();
    EXPECT_EQ(1, hook->requests.load()) << "the old hook is no longer called";
}

TEST(LogRedactionTest, SecretNamesAndQueries)
{
    // The mixed spellings "proxy-authorization" and "COOKIE" check that names are compared without
    // regard to case.
    for (const char *name : {"Authorization", "proxy-authorization", "COOKIE", "Set-Cookie",
                             "X-Encryption-Key", "X-Vandril-Object-Credential", "X-Auth-Token"})
        EXPECT_TRUE(isSecretHeader(name)) << name;
    for (const char *name : {"Content-Type", "X-Extended-Error-Code", "Host"})
        EXPECT_FALSE(isSecretHeader(name)) << name;
    // User information is written escaped.
    EXPECT_EQ("http://<hidden>@h/p?sig=<hidden>&a=1&X-Amz-Credential=<hidden>;token=<hidden>",
              showHidden(redactedForLog(URI("http://u:pw@h/p?sig=s&a=1&X-Amz-Credential=c;token=t"))
                             .toString()));
    // A parameter without "=" and one with an empty value pass unchanged. The name is matched
    // after percent decoding, since %5F is "_" and gives access_token, yet it is written back in
    // its original spelling.
    EXPECT_EQ("/p?a&b=&access%5Ftoken=<hidden>",
              showHidden(redactedForLog(URI("/p?a&b=&access%5Ftoken=x")).toString()));
    // The hidden query must still be a query a request line may carry.
    Request head;
    // The redacted URI goes into the request line without showHidden, so this checks the form that
    // the request line printer really receives.
    head.requestLine.uri = redactedForLog(URI("/p?token=t"));
    std::ostringstream line;
    EXPECT_NO_THROW(line << head.requestLine);
}

}  // namespace
