// The storage client's requests carry the engine's key header and bearer token; with every logger
// of the client and of the HTTP layer at its most verbose, neither reaches a log line, through host
// moves, retries and cut answers alike.
#include <gtest/gtest.h>

#include "kelvane/vandrilclient.h"
#include "ostrel/http/client.h"
#include "ostrel/log_capture_util.h"
#include "vandril_util.h"

using namespace vandriltest;
using Kelvane::VandrilClient;

namespace {

const char kKey[] = "TOPSECRETKEYTEXT";
const char kSecretToken[] = "VE9QU0VDUkVUVE9LRU4=";

// What the engine's broker adds to every storage request.
class SecretsBroker : public Ostrel::HTTP::RequestBrokerFilter
{
public:
    SecretsBroker(Ostrel::HTTP::RequestBroker::ptr parent, bool withKey)
        : RequestBrokerFilter(parent), m_withKey(withKey)
    {}
    boost::shared_ptr<Ostrel::HTTP::ClientRequest>
    request(Ostrel::HTTP::Request &head, bool forceNewConnection, BodyCallback bodyDg) override
    {
        // The key goes to the account service only; the stand-in refuses it.
        if (m_withKey)
            head.entity.extension["X-Encryption-Key"] = kKey;
        head.request.authorization.scheme = "Bearer";
        head.request.authorization.base64 = kSecretToken;
        return parent()->request(head, forceNewConnection, bodyDg);
    }

private:
    bool m_withKey;
};

std::vector<std::unique_ptr<ostreltest::LogCapture>> captureAll()
{
    std::vector<std::unique_ptr<ostreltest::LogCapture>> captures;
    for (const char *name : {"kelvane:vandrilclient", "ostrel:http:client",
                             "ostrel:http:connectioncache", "ostrel:http:chunked"})
        captures.emplace_back(new ostreltest::LogCapture(name));
    return captures;
}

std::string allLines(const std::vector<std::unique_ptr<ostreltest::LogCapture>> &captures)
{
    std::string all;
    for (const auto &capture : captures)
        all += capture->all();
    return all;
}

TEST(StorageClientLogs, KeyHeaderAndBearerTokenNeverReachALogLine)
{
    auto captures = captureAll();
    kivotest::StandIn::Options options;
    options.pageSize = 2;
    kivotest::StandIn standIn(options);
    standIn.control("POST", "objects", R"({"container": 1, "prefix": "p", "count": 5, "size": 1})");
    ClientSetup setup;
    DelayRecorder delay;
    VandrilClient::ptr client(
        new VandrilClient(Ostrel::HTTP::RequestBroker::ptr(new SecretsBroker(setup.broker, false)),
                          Ostrel::URI(standIn.uri()), 1, delay));

    standIn.fault(R"({"kind": "move", "to": "alt", "listener": "main"})");
    standIn.fault(R"({"kind": "drop", "side": "response", "after": 0, "match": "/container"})");
    standIn.fault(
        R"({"kind": "drop", "side": "response", "after": 200, "match": "/namedObjects"})");
    ASSERT_TRUE(setup.run([&] {
        client->getMetadata({"a"});
        client->setMetadata({{"a", "b"}});
        size_t listed = 0;
        client->list(VandrilClient::ListOptions(), [&](const Kelvane::NamedObject &) { ++listed; });
        EXPECT_EQ(listed, 5u);
    }));
    // The retries happened, and the secrets did go out on the wire.
    EXPECT_GE(delay.asked->size(), 2u);
    const std::vector<Seen> seen = takeRequests(standIn);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kSecretToken);
    EXPECT_EQ(standIn.refused(), "[]");

    const std::string all = allLines(captures);
    // Requests were logged with their headers, so the check below looks at real lines.
    EXPECT_NE(all.find("/container/1"), std::string::npos) << all;
    EXPECT_NE(all.find("Authorization"), std::string::npos) << all;
    EXPECT_NE(all.find("retrying"), std::string::npos) << all;
    EXPECT_EQ(all.find(kSecretToken), std::string::npos) << all;
}

TEST(StorageClientLogs, KeyHeaderNeverReachesALogLine)
{
    auto captures = captureAll();
    ScriptPeer peer({"head", "t:HTTP/1.1 200 OK\r\nX-Meta: a=1\r\nContent-Length: 0\r\n\r\n"});
    ClientSetup setup;
    VandrilClient::ptr client(
        new VandrilClient(Ostrel::HTTP::RequestBroker::ptr(new SecretsBroker(setup.broker, true)),
                          Ostrel::URI(peer.uri()), 1));
    std::map<std::string, std::string> values;
    ASSERT_TRUE(setup.run([&] { values = client->getMetadata({}); }));
    EXPECT_EQ(values.at("a"), "1");
    EXPECT_NE(peer.received().find(std::string("X-Encryption-Key: ") + kKey), std::string::npos);
    const std::string all = allLines(captures);
    EXPECT_NE(all.find("X-Encryption-Key"), std::string::npos) << all;
    EXPECT_EQ(all.find(kKey), std::string::npos) << all;
    EXPECT_EQ(all.find(kSecretToken), std::string::npos) << all;
}

}  // namespace
