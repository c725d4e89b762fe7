// The change long poll and the container's metadata against the stand-in, and the answers the
// stand-in never gives from a scripted peer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/lexical_cast.hpp>

#include "kelvane/vandrilclient.h"
#include "ostrel/http/client.h"
#include "vandril_util.h"

using namespace vandriltest;
using Kelvane::VandrilClient;

namespace {

class StorageEvents : public ::testing::Test
{
protected:
    // Static because it is called from the initializer of standIn, before the fixture's other
    // members exist.
    static kivotest::StandIn::Options withLease(double seconds)
    {
        kivotest::StandIn::Options options;
        options.lease = seconds;
        return options;
    }
    ~StorageEvents() override { EXPECT_EQ(standIn.refused(), "[]"); }

    std::uint64_t store(const std::string &path)
    {
        const std::string answer =
            standIn
                .control("POST", "object",
                         "{\"container\": 1, \"path\": " + json(path) + ", \"size\": 1}")
                .second;
        // The key with its quotes, colon and space is 11 characters long, and the number runs from
        // there to the next comma or brace. For {"ordinal": 5} the key is at 1, the brace at 13,
        // and 13 - 1 - 11 leaves the one character "5". The cast throws if anything but a number
        // is cut out.
        return boost::lexical_cast<std::uint64_t>(
            answer.substr(answer.find("\"ordinal\": ") + 11,
                          answer.find_first_of(",}", answer.find("\"ordinal\": ")) -
                              answer.find("\"ordinal\": ") - 11));
    }

    // Declared first because client takes its address from it; members are destroyed in reverse,
    // so the client goes before its server.
    kivotest::StandIn standIn{withLease(20)};
    ClientSetup setup;
    VandrilClient::ptr client = setup.client(standIn.uri());
};

TEST_F(StorageEvents, LongPollIsWokenByAnotherClientsChange)
{
    store("victim");
    std::int64_t ordinal = -1;
    VandrilClient::ManifestEvent event = VandrilClient::UNKNOWN_EVENT;
    const auto started = std::chrono::steady_clock::now();
    // The poll blocks its caller, so it runs on a second thread while this one makes the change.
    // If an assertion below leaves the test early, the future's destructor still waits for the
    // task, which keeps the captured locals valid until it ends.
    std::future<bool> waiting = std::async(std::launch::async, [&] {
        return setup.run([&] { event = client->waitForManifestChange(ordinal); }, 30000);
    });
    // Once the poll is held by the stand-in, another client deletes an object.
    bool held = false;
    // Deleting before the poll has arrived would not test the wake-up, so the request log is read
    // until the poll shows up. 500 rounds with 10 ms of sleep give it at least 5 seconds.
    for (int i = 0; i < 500 && !held; ++i) {
        held = standIn.control("GET", "requests").second.find("/events/1") != std::string::npos;
        if (!held)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(held);
    // A raw request on a connection of its own plays the other client, so nothing in the client
    // under test can know of the deletion beforehand.
    auto deleted = kivotest::StandIn::exchange(
        standIn.port(), "DELETE /namedObjects/1/victim HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Length: 0\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(deleted.first, 200);
    // Waiting for the task comes before reading event and ordinal, which the other thread writes.
    ASSERT_TRUE(waiting.get());
    EXPECT_EQ(event, VandrilClient::MANIFEST_CHANGED);
    // Woken by the change, long before the lease.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    // The deletion took the container's newest ordinal.
    EXPECT_EQ(static_cast<std::uint64_t>(ordinal), store("after") - 1);
}

TEST(StorageEventsLease, LeaseEndsWithoutChange)
{
    kivotest::StandIn::Options options;
    options.lease = 0.3;
    kivotest::StandIn standIn(options);
    ClientSetup setup;
    VandrilClient::ptr client = setup.client(standIn.uri());
    std::int64_t ordinal = -1;
    VandrilClient::ManifestEvent event = VandrilClient::UNKNOWN_EVENT;
    ASSERT_TRUE(setup.run([&] { event = client->waitForManifestChange(ordinal); }));
    EXPECT_EQ(event, VandrilClient::LEASE_EXPIRED);
    // The start value of -1 shows that the call writes the ordinal even when nothing has changed.
    EXPECT_EQ(ordinal, 0);
    const std::vector<Seen> seen = takeRequests(standIn);
    // One request means the client reports the end of the lease to its caller and does not poll
    // again by itself.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /events/1");
    EXPECT_EQ(standIn.refused(), "[]");
}

// Builds one script step that sends a complete response. The extra headers are put in unchanged,
// so each must bring its own line end; Content-Length is taken from the body, so the two can't
// disagree.
std::string answer(const std::string &status, const std::string &body,
                   const std::string &headers = std::string())
{
    return "t:HTTP/1.1 " + status + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The first character picks the event, with anything but 1 or 0 giving UNKNOWN_EVENT, and the
// ordinal comes from the text after the first gap, or is 0 if there is none. In the last case the
// digits end at offset 21 and 20 spaces follow, so "junk" starts at 41, past the 32 bytes read;
// were it read, the number would not parse.
TEST(StorageEventsAnswers, EveryFormOfTheAnswer)
{
    struct Case
    {
        std::string body;
        VandrilClient::ManifestEvent event;
        std::int64_t ordinal;
    } cases[] = {
        {"", VandrilClient::UNKNOWN_EVENT, 0},
        {"1", VandrilClient::MANIFEST_CHANGED, 0},
        {"0", VandrilClient::LEASE_EXPIRED, 0},
        {"1: 77", VandrilClient::MANIFEST_CHANGED, 77},
        {"0xx 42 \t\r\n", VandrilClient::LEASE_EXPIRED, 42},
        {"x: 7", VandrilClient::UNKNOWN_EVENT, 7},
        {"1: -5", VandrilClient::MANIFEST_CHANGED, -5},
        // Only 32 bytes are looked at.
        {"1: 123456789012345678" + std::string(20, ' ') + "junk", VandrilClient::MANIFEST_CHANGED,
         123456789012345678},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        ScriptPeer peer({"req", answer("200 OK", c.body)});
        ClientSetup setup;
        VandrilClient::ptr client = setup.client(peer.uri(), 12);
        std::int64_t ordinal = -1;
        // Starts from a value the empty body must overwrite, so an event left untouched fails that
        // case.
        VandrilClient::ManifestEvent event = VandrilClient::LEASE_EXPIRED;
        ASSERT_TRUE(setup.run([&] { event = client->waitForManifestChange(ordinal); }));
        EXPECT_EQ(event, c.event);
        EXPECT_EQ(ordinal, c.ordinal);
        // The 22 characters stop before the minor HTTP version, which is left open.
        EXPECT_EQ(peer.received().compare(0, 22, "GET /events/12 HTTP/1."), 0);
    }
}

// The length of 7 covers "1: 1" and "234". The first piece is already a valid answer with ordinal
// 1, so a client that parsed after one read would return 1 and not 1234.
TEST(StorageEventsAnswers, AnswerInPiecesIsReadWhole)
{
    ScriptPeer peer(
        {"req", "t:HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n1: 1", "sleep:0.2", "t:234"});
    ClientSetup setup;
    VandrilClient::ptr client = setup.client(peer.uri());
    std::int64_t ordinal = -1;
    ASSERT_TRUE(setup.run([&] { client->waitForManifestChange(ordinal); }));
    EXPECT_EQ(ordinal, 1234);
}

TEST(StorageEventsAnswers, Failures)
{
    {
        ScriptPeer peer({"req", answer("200 OK", "1: 12x")});
        ClientSetup setup;
        VandrilClient::ptr client = setup.client(peer.uri());
        std::int64_t ordinal = -1;
        // The parse error must come out of setup.run with its type kept.
        EXPECT_THROW(setup.run([&] { client->waitForManifestChange(ordinal); }),
                     boost::bad_lexical_cast);
    }
    {
        ScriptPeer peer({"req", answer("503 Busy", "", "X-Extended-Error-Code: 77\r\n")});
        ClientSetup setup;
        VandrilClient::ptr client = setup.client(peer.uri());
        std::int64_t ordinal = -1;
        try {
            setup.run([&] { client->waitForManifestChange(ordinal); });
            ADD_FAILURE() << "no failure";
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            // The exception carries the request, and through it the response, so a caller can
            // reach both the status and the service's own error code.
            EXPECT_EQ(e.request()->response().status.status, 503);
            EXPECT_EQ(e.request()->response().entity.extension["X-Extended-Error-Code"], "77");
        }
    }
}

TEST_F(StorageEvents, ContainerMetadataRoundTrip)
{
    ASSERT_TRUE(setup.run([&] {
        // One value needs quotes for its space and comma, one needs none, and the last pair needs
        // escapes in both name and value.
        client->setMetadata({{"hosts", "a b, c"}, {"plain", "x"}, {"q\"uote", "\\"}});
    }));
    std::map<std::string, std::string> all, some;
    ASSERT_TRUE(setup.run([&] {
        all = client->getMetadata({});
        // A name the container doesn't have is left out of the result, not returned with an empty
        // value.
        some = client->getMetadata({"plain", "q\"uote", "missing name"});
    }));
    EXPECT_EQ(all, (std::map<std::string, std::string>{
                       {"hosts", "a b, c"}, {"plain", "x"}, {"q\"uote", "\\"}}));
    EXPECT_EQ(some, (std::map<std::string, std::string>{{"plain", "x"}, {"q\"uote", "\\"}}));

    // An empty map is still sent, as an empty header.
    ASSERT_TRUE(setup.run([&] { client->setMetadata({}); }));

    const std::vector<Seen> seen = takeRequests(standIn);
    // The log holds the calls in order: set, get everything, get by name, set empty.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST /container/1");
    // Without the C++ escapes, the last pair travels as "q\"uote"="\\".
    EXPECT_EQ(seen[0].header("X-Meta"), "hosts=\"a b, c\", plain=x, \"q\\\"uote\"=\"\\\\\"");
    EXPECT_EQ(seen[0].header("Content-Length"), "0");
    EXPECT_EQ(seen[1].method + " " + seen[1].target, "HEAD /container/1");
    EXPECT_EQ(seen[1].header("X-Meta-List"), "<none>");
    EXPECT_EQ(seen[2].header("X-Meta-List"), "plain, \"q\\\"uote\", \"missing name\"");
    EXPECT_EQ(seen[3].header("X-Meta"), "");
}

TEST_F(StorageEvents, RefusedContainerCalls)
{
    for (int call = 0; call < 2; ++call) {
        // Set again in each round, so that both the read and the write meet the refusal.
        standIn.fault(R"({"kind": "status", "status": 404, "error_code": "9"})");
        try {
            setup.run([&] {
                if (call == 0)
                    client->getMetadata({});
                else
                    client->setMetadata({{"a", "b"}});
            });
            ADD_FAILURE() << "no failure";
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            EXPECT_EQ(e.request()->response().status.status, 404);
            EXPECT_EQ(e.request()->response().entity.extension["X-Extended-Error-Code"], "9");
        }
    }
}

// Pairs before the first fault are kept and the faulty one is dropped whole: "a=1, b=x/y" gives
// just a, since a slash can't stand in an unquoted value. A repeated name takes its last value,
// and a missing header reads the same as an empty one.
TEST(StorageMetadataAnswers, ValuesReadUpToTheFirstFault)
{
    struct Case
    {
        const char *header;  // nullptr: no X-Meta at all
        std::map<std::string, std::string> values;
    } cases[] = {
        {nullptr, {}},
        {"", {}},
        {"a=1, b=2, d=z", {{"a", "1"}, {"b", "2"}, {"d", "z"}}},
        {"a = 1 ,b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=\"x y\", \"n m\"=\"q\\\"t\"", {{"a", "x y"}, {"n m", "q\"t"}}},
        {"a=1, b=x/y", {{"a", "1"}}},
        {"a=1, b=", {{"a", "1"}}},
        {"a=1, a=2", {{"a", "2"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header ? c.header : "(none)");
        // The script waits with "head" here, not "req", because metadata is read with a HEAD
        // request.
        ScriptPeer peer({"head", answer("200 OK", "",
                                        c.header ? std::string("X-Meta: ") + c.header + "\r\n"
                                                 : std::string())});
        ClientSetup setup;
        VandrilClient::ptr client = setup.client(peer.uri());
        std::map<std::string, std::string> values;
        ASSERT_TRUE(setup.run([&] { values = client->getMetadata({}); }));
        EXPECT_EQ(values, c.values);
    }
}

}  // namespace
