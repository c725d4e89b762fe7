// The storage client's broker chain against the stand-in: requests go to the current host, a 301
// moves it and an answer that closes the connection (or a failed connect) brings it back, retries
// share the client's counter, and the upload answer check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kelvane/metadata.h"
#include "kelvane/vandrilclient.h"
#include "ostrel/exception.h"
#include "ostrel/http/client.h"
#include "container_util.h"
#include "storage_client_util.h"
#include "vandril_util.h"

using namespace vandriltest;
using Kelvane::VandrilClient;

namespace {

Ostrel::HTTP::Request containerHead(std::uint64_t container = 1)
{
    Ostrel::HTTP::Request head;
    head.requestLine.method = Ostrel::HTTP::HEAD;
    head.requestLine.uri.path = "/container";
    head.requestLine.uri.path.append(std::to_string(container));
    return head;
}

// Sends a path-only HEAD of the container through the client's chain; the caller's URI afterwards.
std::string headThrough(Ostrel::HTTP::RequestBroker::ptr broker)
{
    Ostrel::HTTP::Request head = containerHead();
    Ostrel::HTTP::ClientRequest::ptr request = broker->request(head);
    EXPECT_EQ(request->response().status.status, 200);
    request->finish();
    return head.requestLine.uri.toString();
}

std::vector<std::string> where(const std::vector<Seen> &seen)
{
    std::vector<std::string> result;
    for (const Seen &s : seen)
        result.push_back(s.listener + ":" + s.method + " " + s.target);
    return result;
}

TEST(StorageClientCore, KeepsOnlySchemeHostAndPortOfTheServiceUri)
{
    ClientSetup setup;
    VandrilClient::ptr client =
        setup.client("http://user:secret@127.0.0.1:8080/some/path?q=1#frag", 7);
    EXPECT_EQ(client->baseServiceUri().toString(), "http://127.0.0.1:8080");
    EXPECT_EQ(client->currentServiceUri().toString(), "http://127.0.0.1:8080");
    EXPECT_EQ(client->container(), 7u);
    // Without a delay callback the host-fallback broker is the whole chain.
    EXPECT_EQ(client->broker(), client->fallbackBroker());
    EXPECT_EQ(client->retryCount(), 0u);

    VandrilClient::ptr retrying = setup.client("http://127.0.0.1:8080", 7, DelayRecorder());
    EXPECT_NE(retrying->broker(), retrying->fallbackBroker());
}

class StorageClientHosts : public ::testing::Test
{
protected:
    ~StorageClientHosts() override { EXPECT_EQ(standIn.refused(), "[]"); }

    kivotest::StandIn standIn;
    ClientSetup setup;
};

TEST_F(StorageClientHosts, PathOnlyRequestGoesToTheCurrentHostAndGetsItsUriBack)
{
    VandrilClient::ptr client = setup.client(standIn.uri());
    std::string after;
    ASSERT_TRUE(setup.run([&] { after = headThrough(client->broker()); }));
    EXPECT_EQ(after, "/container/1");
    EXPECT_EQ(where(takeRequests(standIn)), std::vector<std::string>{"main:HEAD /container/1"});
}

TEST_F(StorageClientHosts, PermanentMoveHoldsUntilAnAnswerClosesTheConnection)
{
    std::atomic<int> resets(0);
    VandrilClient::ptr client =
        setup.client(standIn.uri(), 1, VandrilClient::DelayCallback(), [&] { ++resets; });
    standIn.fault(R"({"kind": "move", "to": "alt", "listener": "main"})");
    std::string after;
    ASSERT_TRUE(setup.run([&] { after = headThrough(client->broker()); }));
    // The caller's URI is the whole new one, and the client stays there.
    EXPECT_EQ(after, standIn.uri(false, true) + "/container/1");
    EXPECT_EQ(client->currentServiceUri().toString(), standIn.uri(false, true));
    ASSERT_TRUE(setup.run([&] { client->getMetadata({}); }));
    EXPECT_EQ(where(takeRequests(standIn)),
              (std::vector<std::string>{"main:HEAD /container/1", "alt:HEAD /container/1",
                                        "alt:HEAD /container/1"}));
    EXPECT_EQ(resets, 0);

    // "Connection: close" in capitals still counts; that answer is the caller's, the next call
    // goes home.
    standIn.fault(R"({"kind": "close", "listener": "alt"})");
    ASSERT_TRUE(setup.run([&] { after = headThrough(client->broker()); }));
    EXPECT_EQ(after, "/container/1");
    EXPECT_EQ(client->currentServiceUri().toString(), standIn.uri());
    EXPECT_EQ(resets, 1);
    ASSERT_TRUE(setup.run([&] { client->getMetadata({}); }));
    EXPECT_EQ(where(takeRequests(standIn)),
              (std::vector<std::string>{"alt:HEAD /container/1", "main:HEAD /container/1"}));
}

TEST_F(StorageClientHosts, TemporaryMoveIsForOneRequestOnly)
{
    VandrilClient::ptr client = setup.client(standIn.uri());
    standIn.fault(R"({"kind": "move", "status": 302, "to": "alt"})");
    std::string after;
    ASSERT_TRUE(setup.run([&] { after = headThrough(client->broker()); }));
    EXPECT_EQ(after, "/container/1");
    EXPECT_EQ(client->currentServiceUri().toString(), standIn.uri());
    ASSERT_TRUE(setup.run([&] { client->getMetadata({}); }));
    EXPECT_EQ(where(takeRequests(standIn)),
              (std::vector<std::string>{"main:HEAD /container/1", "alt:HEAD /container/1",
                                        "main:HEAD /container/1"}));
}

TEST_F(StorageClientHosts, RedirectBackToAVisitedUriIsCircular)
{
    VandrilClient::ptr client = setup.client(standIn.uri());
    standIn.fault(R"({"kind": "move", "status": 302, "to": "alt", "listener": "main"})");
    standIn.fault(R"({"kind": "move", "status": 302, "to": "main", "listener": "alt"})");
    EXPECT_THROW(setup.run([&] { client->getMetadata({}); }),
                 Ostrel::HTTP::CircularRedirectException);
    EXPECT_EQ(takeRequests(standIn).size(), 2u);
}

TEST_F(StorageClientHosts, MoveToAnotherSchemeIsRefusedAndTheClientStays)
{
    VandrilClient::ptr client = setup.client(standIn.uri());
    standIn.fault(R"({"kind": "move", "to": "ftp://127.0.0.1:21"})");
    try {
        setup.run([&] { client->getMetadata({}); });
        ADD_FAILURE() << "a move to ftp was followed";
    } catch (const Ostrel::HTTP::InvalidResponseException &e) {
        EXPECT_EQ(e.request()->response().status.status, 301);
    }
    EXPECT_EQ(client->currentServiceUri().toString(), standIn.uri());
    ASSERT_TRUE(setup.run([&] { client->getMetadata({}); }));
    EXPECT_EQ(where(takeRequests(standIn)),
              (std::vector<std::string>{"main:HEAD /container/1", "main:HEAD /container/1"}));
}

TEST_F(StorageClientHosts, FailedConnectWhileMovedFallsBackAtOnceWithoutTheDelay)
{
    DelayRecorder delay;
    std::atomic<int> resets(0);
    VandrilClient::ptr client = setup.client(standIn.uri(), 1, delay, [&] { ++resets; });
    const int dead = deadPort();
    standIn.fault("{\"kind\": \"move\", \"to\": \"http://127.0.0.1:" + std::to_string(dead) +
                  "\"}");
    std::map<std::string, std::string> values;
    ASSERT_TRUE(setup.run([&] { values = client->getMetadata({}); }));
    EXPECT_TRUE(delay.asked->empty());
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(client->currentServiceUri().toString(), standIn.uri());
    EXPECT_EQ(where(takeRequests(standIn)),
              (std::vector<std::string>{"main:HEAD /container/1", "main:HEAD /container/1"}));
}

TEST_F(StorageClientHosts, BrokenAnswerAtTheMovedHostIsNoFallback)
{
    VandrilClient::ptr client = setup.client(standIn.uri());
    standIn.fault(R"({"kind": "move", "to": "alt", "listener": "main"})");
    ASSERT_TRUE(setup.run([&] { client->getMetadata({}); }));
    // The moved host takes the request and closes without a status line.
    standIn.fault(R"({"kind": "drop", "side": "response", "after": 0, "listener": "alt"})");
    EXPECT_ANY_THROW(setup.run([&] { client->getMetadata({}); }));
    EXPECT_EQ(client->currentServiceUri().toString(), standIn.uri(false, true));
    const std::vector<Seen> seen = takeRequests(standIn);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().listener, "alt");
}

TEST(StorageClientRetries, FailedConnectAtTheBaseHostGoesToTheRetryBrokerWithTheSharedCounter)
{
    ClientSetup setup;
    DelayRecorder delay(2);
    VandrilClient::ptr client =
        setup.client("http://127.0.0.1:" + std::to_string(deadPort()), 1, delay);
    EXPECT_THROW(setup.run([&] { client->getMetadata({}); }), Ostrel::SocketException);
    EXPECT_EQ(*delay.asked, (std::vector<size_t>{1, 2, 3}));
    EXPECT_EQ(client->retryCount(), 3u);
    // The next failure continues the same back-off.
    EXPECT_THROW(setup.run([&] { client->getMetadata({}); }), Ostrel::SocketException);
    EXPECT_EQ(delay.asked->at(3), 4u);
}

TEST(StorageClientRetries, WhenTheBaseHostFailsTooAfterAFallbackTheRetryBrokerDecides)
{
    std::unique_ptr<kivotest::StandIn> standIn(new kivotest::StandIn);
    ClientSetup setup;
    DelayRecorder delay(1);
    VandrilClient::ptr client = setup.client(standIn->uri(), 1, delay);
    standIn->fault(R"({"kind": "move", "to": "alt"})");
    ASSERT_TRUE(setup.run([&] { client->getMetadata({}); }));
    EXPECT_EQ(client->currentServiceUri().toString(), standIn->uri(false, true));
    EXPECT_EQ(standIn->refused(), "[]");
    // The whole service goes away: the moved host fails, the base host fails, and only then is
    // the delay asked (twice: it agrees once).
    const std::string base = standIn->uri();
    standIn.reset();
    EXPECT_THROW(setup.run([&] { client->getMetadata({}); }), Ostrel::Exception);
    EXPECT_EQ(*delay.asked, (std::vector<size_t>{1, 2}));
    EXPECT_EQ(client->currentServiceUri().toString(), base);
}

TEST(StorageClientRetries, SuccessStartsTheBackOffAgain)
{
    kivotest::StandIn standIn;
    ClientSetup setup;
    DelayRecorder delay;
    VandrilClient::ptr client = setup.client(standIn.uri(), 1, delay);
    // Two answers cut before their status line: both are retried, then the third try works.
    standIn.fault(R"({"kind": "drop", "side": "response", "after": 0, "count": 2})");
    ASSERT_TRUE(setup.run([&] { client->getMetadata({}); }));
    EXPECT_EQ(*delay.asked, (std::vector<size_t>{1, 2}));
    EXPECT_EQ(client->retryCount(), 0u);
    EXPECT_EQ(standIn.refused(), "[]");
}

TEST(StorageClientRedirects, SixtyNineRedirectsAreFollowedTheSeventiethIsCircular)
{
    kivotest::LinePeer peer(
        "exec " + kivotest::python3() + " " +
        shellQuote(std::string(KIVO_SOURCE_DIR) + "/tests/peers/redirect_server.py"));
    const std::string line = peer.readLine();
    ASSERT_EQ(line.compare(0, 5, "PORT "), 0) << line;
    ClientSetup setup;
    VandrilClient::ptr client = setup.client("http://127.0.0.1:" + line.substr(5));
    for (int hops : {69, 70}) {
        Ostrel::HTTP::Request head;
        head.requestLine.uri.path = "/chain/" + std::to_string(hops);
        auto send = [&] {
            Ostrel::HTTP::ClientRequest::ptr request = client->broker()->request(head);
            EXPECT_EQ(request->response().status.status, 200);
            request->finish();
        };
        if (hops == 69) {
            ASSERT_TRUE(setup.run(send));
        } else {
            EXPECT_THROW(setup.run(send), Ostrel::HTTP::CircularRedirectException);
        }
        EXPECT_EQ(head.requestLine.uri.toString(), "/chain/" + std::to_string(hops));
    }
}

TEST(StorageClientRedirects, MoveWithoutLocationIsCircular)
{
    ScriptPeer peer({"head", "t:HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n"});
    ClientSetup setup;
    VandrilClient::ptr client = setup.client(peer.uri());
    EXPECT_THROW(setup.run([&] { client->getMetadata({}); }),
                 Ostrel::HTTP::CircularRedirectException);
    EXPECT_EQ(client->currentServiceUri().toString(), peer.uri());
}

class StorageClientTls : public ::testing::Test
{
protected:
    static kivotest::StandIn::Options tlsOptions(const kivotest::TempDir &dir)
    {
        kivotest::StandIn::Options options;
        options.cert = dir.file("cert.pem");
        options.key = dir.file("key.pem");
        kivotest::runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "
                             "/CN=127.0.0.1 -keyout '" +
                             options.key + "' -out '" + options.cert + "' 2>/dev/null");
        return options;
    }
    ~StorageClientTls() override { EXPECT_EQ(standIn.refused(), "[]"); }

    kivotest::TempDir dir;
    kivotest::StandIn standIn{tlsOptions(dir)};
    ClientSetup setup{false};
};

TEST_F(StorageClientTls, MoveFromHttpsIsFollowedOnlyToHttps)
{
    VandrilClient::ptr client = setup.client(standIn.uri(true));
    standIn.fault("{\"kind\": \"move\", \"to\": " + json(standIn.uri(false)) + "}");
    EXPECT_THROW(setup.run([&] { client->getMetadata({}); }),
                 Ostrel::HTTP::InvalidResponseException);
    EXPECT_EQ(client->currentServiceUri().toString(), standIn.uri(true));

    standIn.fault(R"({"kind": "move", "to": "alt"})");
    ASSERT_TRUE(setup.run([&] { client->getMetadata({}); }));
    EXPECT_EQ(client->currentServiceUri().toString(), standIn.uri(true, true));
    const std::vector<Seen> seen = takeRequests(standIn);
    ASSERT_EQ(seen.size(), 3u);
    for (const Seen &s : seen)
        EXPECT_EQ(s.scheme, "https");
}

// A move whose scheme is written in capitals is a move to https: the client goes on over TLS.
TEST_F(StorageClientTls, MoveToHttpsInCapitalsStaysOnTls)
{
    VandrilClient::ptr client = setup.client(standIn.uri(true));
    const std::string alternate = standIn.uri(true, true);
    standIn.fault("{\"kind\": \"move\", \"to\": " + json("HTTPS" + alternate.substr(5)) + "}");
    ASSERT_TRUE(setup.run([&] { client->getMetadata({}); }));
    EXPECT_EQ(client->currentServiceUri().toString(), alternate);
    ASSERT_TRUE(setup.run([&] { client->getMetadata({}); }));
    EXPECT_EQ(client->currentServiceUri().toString(), alternate);
    const std::vector<Seen> seen = takeRequests(standIn);
    ASSERT_EQ(seen.size(), 3u);
    for (const Seen &s : seen)
        EXPECT_EQ(s.scheme, "https");
    EXPECT_EQ(seen.back().listener, "alt");
}

// The service reads 10 bytes of an upload's body and goes away without a TLS close notification,
// still taking (and dropping) what comes after a pause, so that the side reading the answer sees
// the end first and the body writer's next write meets a connection OpenSSL has given up on. That
// is a cut like any other: the upload asks where to resume and completes.
TEST_F(StorageClientTls, UploadCutMidBodyWithoutCloseNotifyIsResumed)
{
    const std::string content = kelvanetest::randomBytes(16u << 20, 41);
    DelayRecorder delay;
    VandrilClient::ptr client = setup.client(standIn.uri(true), 1, delay);
    standIn.fault(R"({"kind": "drop", "after": 10, "match": "/uploads/", "method": "PUT",)"
                  R"( "hangup": true, "pause": 0.5})");
    ASSERT_TRUE(setup.run(
        [&] {
            client->put("cut.bin", kelvanetest::streamOf(content), Kelvane::MetadataMap(),
                        std::string(), Ostrel::URI(), std::string());
        },
        120000));
    EXPECT_EQ(*delay.asked, std::vector<size_t>{1});
    std::vector<std::string> methods;
    for (const Seen &s : takeRequests(standIn))
        if (s.target.find("/uploads/") != std::string::npos)
            methods.push_back(s.method);
    EXPECT_EQ(methods, (std::vector<std::string>{"PUT", "HEAD", "PUT"}))
        << "the upload asks where to resume, then sends the rest";
}

struct CheckCase
{
    const char *answer;
    bool wantVersion, wantObject;
    const char *error;  // empty: accepted
    std::int64_t version;
    const char *object;
};

TEST(StorageClientCheckResponse, UploadAnswers)
{
    const CheckCase cases[] = {
        {"HTTP/1.1 201 Created\r\nX-Versionid: 42\r\nX-Objectid: 0a1b\r\nContent-Length: 0\r\n\r\n",
         true, true, "", 42, "0a1b"},
        {"HTTP/1.1 200 OK\r\nx-versionid: -3\r\nContent-Length: 0\r\n\r\n", true, false, "", -3,
         ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, false, "", 0, ""},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, false, "Unable to PUT file",
         0, ""},
        {"HTTP/1.1 200 OK\r\nX-Objectid: 0a1b\r\nContent-Length: 0\r\n\r\n", true, true,
         "Missing X-Versionid header", 0, ""},
        {"HTTP/1.1 201 Created\r\nX-Versionid: 5\r\nContent-Length: 0\r\n\r\n", true, true,
         "Missing X-Objectid header", 0, ""},
        // A version id that is no number is the answer's fault, reported with the exchange.
        {"HTTP/1.1 201 Created\r\nX-Versionid: 5a\r\nX-Objectid: 0a\r\nContent-Length: 0\r\n\r\n",
         true, true, "Invalid X-Versionid header", 0, ""},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.answer);
        ScriptPeer peer({"req", std::string("t:") + c.answer});
        ClientSetup setup;
        VandrilClient::ptr client = setup.client(peer.uri());
        std::int64_t version = 0;
        std::string object;
        std::string error;
        ASSERT_TRUE(setup.run([&] {
            Ostrel::HTTP::Request head;
            head.requestLine.method = Ostrel::HTTP::PUT;
            head.requestLine.uri.path = "/namedObjects/1/a";
            head.entity.contentLength = 0;
            Ostrel::HTTP::ClientRequest::ptr request = client->broker()->request(head);
            try {
                Kelvane::checkResponse(request, c.wantVersion ? &version : nullptr,
                                       c.wantObject ? &object : nullptr);
            } catch (const Ostrel::HTTP::InvalidResponseException &e) {
                error = e.message();
                EXPECT_EQ(e.request(), request);
            }
        }));
        EXPECT_EQ(error, c.error);
        if (!*c.error) {
            EXPECT_EQ(version, c.version);
            EXPECT_EQ(object, c.object);
        }
    }
}

}  // namespace

namespace {

// Many fibers on two threads share one client while the service moves it and sends it back: every
// call succeeds, and each request went to a listener the client was on.
TEST(StorageClientConcurrency, FibersShareTheCurrentHost)
{
    kivotest::StandIn standIn;
    ClientSetup setup;
    // Requests queued behind an answer that closes its connection are repeated, as the engine's
    // delay callback lets them.
    std::atomic<int> retries(0);
    VandrilClient::ptr client = setup.client(standIn.uri(), 1, [&](size_t n) {
        ++retries;
        return n <= 10;
    });
    standIn.fault(R"({"kind": "move", "to": "alt", "listener": "main", "count": 3})");
    standIn.fault(R"({"kind": "close", "listener": "alt", "count": 2})");
    const int fibers = 16, calls = 10;
    std::atomic<int> done(0), failed(0);
    for (int f = 0; f < fibers; ++f) {
        setup.ioManager.schedule(boost::function<void()>([&] {
            for (int i = 0; i < calls; ++i) {
                try {
                    client->getMetadata({});
                } catch (const std::exception &e) {
                    ++failed;
                    ADD_FAILURE() << typeid(e).name();
                }
            }
            ++done;
        }));
    }
    for (int i = 0; i < 6000 && done < fibers; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(done, fibers);
    EXPECT_EQ(failed, 0);
    const std::vector<Seen> seen = takeRequests(standIn);
    EXPECT_GE(seen.size(), static_cast<size_t>(fibers * calls));
    int atAlt = 0;
    for (const Seen &s : seen) {
        EXPECT_EQ(s.method + " " + s.target, "HEAD /container/1");
        atAlt += s.listener == "alt";
    }
    // The client was moved; where it ends depends on how the fibers interleave.
    EXPECT_GT(atAlt, 0);
    EXPECT_LT(atAlt, static_cast<int>(seen.size()));
    EXPECT_EQ(standIn.refused(), "[]");
}

}  // namespace
