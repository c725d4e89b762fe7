// The storage connector against the TLS stand-in: the host it picks, the chain it builds (bearer
// token, no redirects, the back-off handed to the client) and the server version check, whose
// Server header the stand-in is told to present.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "engine_side_util.h"
#include "ostrel/config.h"
#include "ostrel/http/client.h"
#include "ostrel/log_capture_util.h"
#include "sync/services/connection_manager.h"
#include "sync/services/vandril_connector.h"

namespace {

using kivotest::StorageSide;

// Adds a real connection manager and connector to the storage fixture. The settings are made
// before the two are built, and a test then gets its clients from the connector instead of from
// the fixture, so that requests pass through the chain under test.
class ConnectorSide : public StorageSide
{
public:
    ConnectorSide() : StorageSide({"zosync:vandrilconnector"})
    {
        setting("kivo.vandrilhost", m_standIn->uri(true));
        setting("zosync.minvandrilver", "2.0.0");
        // The back-off waits a millisecond: the tests count retries, not time.
        setting("zosync.retrydelay", "1000");
        // With the ceiling equal to the first delay, the wait cannot grow from one retry to the
        // next.
        setting("zosync.maxretrydelay", "1000");
        credentialsRecord.tokenKey = "tok";
        manager = connectionManager();
        connector = boost::make_shared<Sync::VandrilConnector>(manager, &credentialsRecord, context);
    }
    // The flag is static and would outlive the fixture, so it is cleared for the next test in the
    // same process.
    ~ConnectorSide() { Sync::VandrilConnector::resetHostUpdated(); }

    // The value is pasted into the JSON as it is, so it must not contain quotes or backslashes.
    void serverHeader(const std::string &value)
    {
        control("POST", "settings", "{\"server\": \"" + value + "\"}");
    }

    // Lists container 1 through the client (one request).
    static size_t listAll(Sync::VandrilClientEx &client)
    {
        // Counts callbacks, one for each object reported. An exception from list passes through to
        // the caller, which the tests for cut connections and refused versions rely on.
        size_t count = 0;
        Kelvane::VandrilClient::ListOptions options;
        options.Recurse = true;
        client.list(options, [&](const Kelvane::NamedObject &) { ++count; });
        return count;
    }

    // Host and port without a scheme, the form in which the connector's messages name the server.
    std::string hostPort() { return "127.0.0.1:" + std::to_string(m_standIn->tlsPort()); }

    Sync::ConnectionManager::ptr manager;
    Sync::VandrilConnector::ptr connector;
};

TEST(VandrilConnectorPeer, OptionsLeaveRetriesAndRedirectsToTheClient)
{
    ConnectorSide side;
    Ostrel::HTTP::RequestBrokerOptions options = side.connector->requestBrokerOptions();
    // The options carry no back-off although the connector has one. Whether a client gets it is
    // decided by the second argument of createClient, as RetryDelayGoesToTheClient shows.
    EXPECT_FALSE(options.retryDelay);
    EXPECT_FALSE(options.followRedirects);
    EXPECT_TRUE(options.verifyPeer);
    EXPECT_TRUE(side.connector->retryDelayFunction());
    EXPECT_EQ(side.connector->containerContext(), side.context);
}

TEST(VandrilConnectorPeer, ClientCarriesBearerTokenAndSharedContext)
{
    ConnectorSide side;
    side.serverHeader("vandril/2.1.0");
    side.storeFile("/a.txt", "abc");
    Sync::VandrilConnector::ConnectionCacheList caches;
    Sync::VandrilClientEx::ptr client =
        side.connector->createClient(side.connector->requestBrokerOptions(), true, &caches);
    // Checked before any request is made: the list is filled while the client is being built.
    EXPECT_FALSE(caches.empty());
    EXPECT_EQ(client->containerContext(), side.context);
    EXPECT_EQ(client->credentials(), &side.credentialsRecord);
    // Empties the record of requests, so that the token found below comes from the two listings
    // and not from the setup.
    side.control("DELETE", "requests");
    side.run([&] {
        EXPECT_EQ(ConnectorSide::listAll(*client), 1u);
        EXPECT_EQ(ConnectorSide::listAll(*client), 1u);
    });
    std::string requests = side.control("GET", "requests");
    // "tok" in base64.
    EXPECT_NE(requests.find("\"Bearer dG9r\""), std::string::npos) << requests;
    // The version was seen once for this client and host.
    std::string connected = "Connected to " + side.hostPort() + " - vandril 2.1.0";
    std::string log = side.logText();
    size_t seen = 0;
    // Each search resumes one character after the previous match, and the loop ends when nothing
    // more is found. Two listings were made, so a count of 1 shows that the second one did not log
    // the version again.
    for (size_t at = log.find(connected); at != std::string::npos; at = log.find(connected, at + 1))
        ++seen;
    EXPECT_EQ(seen, 1u) << side.logText();
    EXPECT_EQ(side.standIn().refused(), "[]");
}

TEST(VandrilConnectorPeer, RetryDelayGoesToTheClient)
{
    ConnectorSide side;
    side.serverHeader("vandril/2.1.0");
    side.storeFile("/a.txt", "abc");
    const char *cut = R"({"kind": "drop", "match": "/namedObjects", "count": 1})";

    // Without a back-off a cut connection reaches the caller.
    Sync::VandrilClientEx::ptr plain =
        side.connector->createClient(side.connector->requestBrokerOptions(), false);
    // A fault with count 1 is used up by the single request of the plain client, which is why it
    // is set again for the retrying one.
    side.standIn().fault(cut);
    side.run([&] { EXPECT_ANY_THROW(ConnectorSide::listAll(*plain)); });

    // With the connection manager's back-off the client tries again.
    Sync::VandrilClientEx::ptr retrying =
        side.connector->createClient(side.connector->requestBrokerOptions(), true);
    side.standIn().fault(cut);
    // The first attempt is cut and the second one delivers the file, so the caller sees one object
    // and no exception.
    side.run([&] { EXPECT_EQ(ConnectorSide::listAll(*retrying), 1u); });

    // A back-off in the options is the client's, and the chain below does not retry as well.
    auto asked = std::make_shared<std::atomic<int>>(0);
    Ostrel::HTTP::RequestBrokerOptions options = side.connector->requestBrokerOptions();
    options.retryDelay = [asked](unsigned long long n) {
        ++*asked;
        return n <= 2;
    };
    Sync::VandrilClientEx::ptr own = side.connector->createClient(options, false);
    // Two cuts need two retries: attempts one and two are dropped, and the third delivers the
    // listing. The function is asked once after each cut, hence exactly 2; were a lower layer to
    // retry on its own, the client would see fewer failures and ask less often.
    side.standIn().fault(R"({"kind": "drop", "match": "/namedObjects", "count": 2})");
    side.run([&] { EXPECT_EQ(ConnectorSide::listAll(*own), 1u); });
    EXPECT_EQ(asked->load(), 2);
    side.control("DELETE", "fault");
}

TEST(VandrilConnectorPeer, ServerVersionCheck)
{
    struct Case
    {
        const char *server;
        const char *minimum;
        bool supported;
        const char *product;  // as named in the refusal
        const char *version;
    } cases[] = {
        {"vandril/1.9.9", "2.0.0", false, "vandril", "1.9.9"},
        {"vandril/2.0.0", "2.0.0", true, "", ""},
        {"vandril/2.0.0.1 (linux)", "2.0.0", true, "", ""},
        {"VanDril/1.9.9", "2.0.0", false, "VanDril", "1.9.9"},
        {"front/1.0 Plovath/1.2.3", "2.0.0", false, "Plovath", "1.2.3"},
        // Neither product: the verdict is not touched.
        {"front/1.0 (vandril/1.0.0)", "2.0.0", true, "", ""},
        {"standin", "2.0.0", true, "", ""},
        // A minimum of 0.0.0, or one that does not parse, disables the check; no minimum keeps
        // the verdict as it was.
        {"vandril/1.9.9", "0.0.0", true, "", ""},
        {"vandril/1.9.9", "2", true, "", ""},
        {"vandril/1.9.9", "", true, "", ""},
        // A server version that does not parse counts as 0.0.0.0.
        {"vandril/1.9", "2.0.0", false, "vandril", "1.9"},
        {"vandril/2.0.0", "2.0.0.1", false, "vandril", "2.0.0"},
    };
    ConnectorSide side;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.server) + " against " + c.minimum);
        side.serverHeader(c.server);
        // The minimum is set before the client is created, and each row gets a client of its own.
        // A verdict lasts as long as its client, so sharing one would let a refusal carry over
        // into rows that leave the verdict untouched.
        Ostrel::Config::lookup("zosync.minvandrilver")->fromString(c.minimum);
        Sync::VandrilClientEx::ptr client =
            side.connector->createClient(side.connector->requestBrokerOptions(), false);
        ostreltest::LogCapture capture("zosync:vandrilconnector");
        side.run([&] {
            // The second attempt shows that a refusal is repeated for later requests and not
            // raised just once.
            for (int attempt = 0; attempt < 2; ++attempt) {
                if (c.supported) {
                    EXPECT_NO_THROW(ConnectorSide::listAll(*client));
                    continue;
                }
                try {
                    ConnectorSide::listAll(*client);
                    // Reached only if the listing did not throw. The failure is not fatal, so the
                    // remaining attempts and rows still run.
                    ADD_FAILURE() << "an old server was accepted";
                } catch (const Sync::UnsupportedVandrilVersion &e) {
                    EXPECT_EQ(std::string(e.what()), "Server " + side.hostPort() +
                                                         " is running unsupported version " +
                                                         c.product + "/" + c.version);
                }
            }
        });
        std::vector<std::string> errors = capture.texts(Ostrel::ERROR);
        // Each refused attempt logs one error, so two attempts give two; a supported server must
        // log none.
        EXPECT_EQ(errors.size(), c.supported ? 0u : 2u);
    }
    EXPECT_EQ(side.standIn().refused(), "[]");
}

TEST(VandrilConnectorPeer, NewServerVersionClearsTheVerdict)
{
    ConnectorSide side;
    side.serverHeader("vandril/1.9.9");
    // One client serves all three steps, since the point is how its verdict changes: set by 1.9.9,
    // kept by an answer that names neither product, and cleared by 2.0.1, which meets the
    // fixture's minimum of 2.0.0.
    Sync::VandrilClientEx::ptr client =
        side.connector->createClient(side.connector->requestBrokerOptions(), false);
    side.run([&] {
        EXPECT_THROW(ConnectorSide::listAll(*client), Sync::UnsupportedVandrilVersion);
    });
    // An answer without the product leaves the verdict standing.
    side.serverHeader("front/1.0");
    side.run([&] {
        EXPECT_THROW(ConnectorSide::listAll(*client), Sync::UnsupportedVandrilVersion);
    });
    side.serverHeader("vandril/2.0.1");
    side.run([&] { EXPECT_NO_THROW(ConnectorSide::listAll(*client)); });
}

TEST(VandrilConnectorPeer, RedirectPassesUnchecked)
{
    ConnectorSide side;
    side.serverHeader("vandril/1.0.0");
    Ostrel::HTTP::RequestBrokerOptions options = side.connector->requestBrokerOptions();
    Ostrel::HTTP::RequestBroker::ptr base = side.manager->createRequestBroker(options);
    // The version check is laid directly over the manager's broker, without a client on top, so
    // that the test can look at the raw 301 and ask for the verdict after each request.
    auto broker = boost::make_shared<Sync::VersionBroker>(base);
    side.standIn().fault(R"({"kind": "move", "status": 301, "match": "/namedObjects"})");
    side.run([&] {
        Ostrel::HTTP::Request head;
        head.requestLine.uri = Ostrel::URI(side.standIn().uri(true) + "/namedObjects/1");
        boost::shared_ptr<Ostrel::HTTP::ClientRequest> moved = broker->request(head);
        // The server presents itself as 1.0.0, below the minimum of 2.0.0, and still the redirect
        // is handed back instead of raising an exception. The options do not follow redirects, so
        // the 301 itself arrives here.
        EXPECT_EQ(moved->response().status.status, 301);
        moved->finish();
        EXPECT_TRUE(broker->supported());
        Ostrel::HTTP::Request again;
        again.requestLine.uri = Ostrel::URI(side.standIn().uri(true) + "/namedObjects/1");
        // The same address again, this time without a redirect in the answer: now the version
        // counts, the request throws and the verdict turns to unsupported.
        EXPECT_THROW(broker->request(again), Sync::UnsupportedVandrilVersion);
        EXPECT_FALSE(broker->supported());
    });
}

// Saves the storage host setting and the process-wide "taken from the service" flag, and puts both
// back.
struct HostSetting
{
    // The setting is saved in the initialiser, before a test can change it. The flag is cleared as
    // well, so that the first step starts as if no host had been taken from the service.
    HostSetting() : saved(Ostrel::Config::lookup("kivo.vandrilhost")->toString())
    {
        Sync::VandrilConnector::resetHostUpdated();
    }
    ~HostSetting()
    {
        Ostrel::Config::lookup("kivo.vandrilhost")->fromString(saved);
        Sync::VandrilConnector::resetHostUpdated();
    }
    static void set(const std::string &v) { Ostrel::Config::lookup("kivo.vandrilhost")->fromString(v); }
    static std::string value() { return Ostrel::Config::lookup("kivo.vandrilhost")->toString(); }
    std::string saved;
};

TEST(VandrilConnector, SelectHost)
{
    // Declared first and so destroyed last, which puts the setting back after the connector and
    // the capture are gone.
    HostSetting keep;
    ostreltest::LogCapture capture("zosync:vandrilconnector");
    Sync::VandrilConnector connector(Sync::ConnectionManager::ptr(), nullptr,
                                     Sync::ContainerContext::ptr());
    // The steps build on one another and must keep their order. The fifth sets an empty host and
    // takes the named one, which raises the flag; the later ones leave the setting alone and
    // depend on that state. A nullptr keeps the current setting, whereas "" really empties it.
    struct Step
    {
        const char *configured;  // nullptr: leave as it is
        const char *named;
        const char *after;
        const char *logged;  // "" for nothing
        bool updated;
    } steps[] = {
        // A host the user typed stays, silently.
        {"https://mine.example", "https://named.example", "https://mine.example", "", false},
        {"https://mine.example", "", "https://mine.example", "", false},
        // A standard host with nothing named is the default.
        {"https://vandril.kivosync.com", "", "https://vandril.kivosync.com",
         "Using default vandril host https://vandril.kivosync.com", false},
        {"storage.kivosync.com", "storage.kivosync.com", "storage.kivosync.com",
         "Using default vandril host storage.kivosync.com", false},
        // An empty setting takes the named host; later calls use it.
        {"", "https://named.example", "https://named.example",
         "Updating vandril host to https://named.example", true},
        {nullptr, "https://named.example", "https://named.example",
         "Using previous vandril host https://named.example", true},
        {nullptr, "", "https://named.example", "Using previous vandril host https://named.example",
         true},
        // Once taken, it follows the service again.
        {nullptr, "https://moved.example", "https://moved.example",
         "Updating vandril host to https://moved.example", true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.configured ? s.configured : "(kept)") + " / " + s.named);
        if (s.configured)
            HostSetting::set(s.configured);
        // The capture spans all steps, so each one is judged by how many lines it adds to this
        // count.
        size_t before = capture.texts().size();
        connector.selectHost(s.named);
        EXPECT_EQ(HostSetting::value(), s.after);
        std::vector<std::string> all = capture.texts();
        // Tests the first character, which is the terminating zero for an empty text.
        if (*s.logged) {
            ASSERT_EQ(all.size(), before + 1);
            EXPECT_EQ(all.back(), s.logged);
        } else {
            EXPECT_EQ(all.size(), before);
        }
        EXPECT_EQ(Sync::VandrilConnector::hostUpdated(), s.updated);
    }
}

}  // namespace
