// The proxy settings on the brokers of the connection manager, through squid asking for Basic
// credentials (407), to an object of the stand-in over https (a CONNECT tunnel), with the
// stand-in's authority trusted by the setting.
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ostrel/config.h"
#include "ostrel/http/auth_util.h"
#include "ostrel/http/client.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/streams/tls_peers.h"
#include "peers/fiber_run.h"
#include "peers/standin.h"
#include "peers/tls_standin_fixture.h"
#include "sync/services/connection_manager.h"
#include "sync/services/proxy_settings.h"

namespace {

// Holds an https server, a proxy that demands a login and a connection manager for each test. The
// test changes the proxy settings between calls of fetch, which creates a new broker every time,
// so one manager serves all the cases.
class ProxyPeer : public ::testing::Test
{
protected:
    // These are the only user name and password given to the proxy; the settings in the test have
    // to match them to get through.
    ProxyPeer() : io(new Ostrel::IOManager(2, false, true)), squid("basic", "carol", "carol-pw-3")
    {
        standIn = kivotest::startTlsStandIn(certificates);
        standIn->control("POST", "object",
                         R"({"container": 1, "path": "hello.txt", "content_b64": "aGVsbG8="})");
        // This override lasts only until the constructor returns, so the manager has to be created
        // while it is still in force.
        Ostrel::ScopedConfigVarOverride extra("ssl.extracafile", certificates.pem("ca"));
        manager = boost::make_shared<Sync::ConnectionManager>(
            "kivotest", "1.0", io, Sync::ConnectionManager::RetryPredicate());
    }
    ~ProxyPeer() override
    {
        // The password is set by a plain call and not by a scoped override, so nothing puts it
        // back automatically at the end of a test.
        Sync::setProxyPassword("");
        // The manager was built on io, so it is released before io is stopped.
        manager.reset();
        standIn.reset();
        io->stop();
    }

    // A GET of the stand-in's object through a new broker of the manager: status and body.
    std::pair<int, std::string> fetch()
    {
        // A status of 0 is not a valid HTTP answer, so it marks a fetch that never got a response.
        std::pair<int, std::string> result{0, std::string()};
        EXPECT_TRUE(kivotest::runOnFiber(
            *io,
            [&] {
                Ostrel::HTTP::RequestBrokerOptions options = manager->requestBrokerOptions();
                Ostrel::HTTP::RequestBroker::ptr broker = manager->createRequestBroker(options);
                Ostrel::HTTP::Request head;
                head.requestLine.uri =
                    Ostrel::URI(standIn->uri(true) + "/namedObjects/1/hello.txt");
                Ostrel::HTTP::ClientRequest::ptr request = broker->request(head);
                result.first = request->response().status.status;
                // Only a 200 has its body collected. Other answers are finished without reading
                // them into the result, leaving the text empty.
                if (result.first == 200 && request->hasResponseBody()) {
                    Ostrel::Stream::ptr body = request->responseStream();
                    char buffer[256];
                    size_t n;
                    // One read may return just part of the body, so the pieces are appended until
                    // a read returns 0 at the end.
                    while ((n = body->read(buffer, sizeof buffer)) > 0)
                        result.second.append(buffer, n);
                } else {
                    request->finish();
                }
            },
            60000));
        return result;
    }

    // Members are built in this order and destroyed in reverse. The certificates come first
    // because the server and the trust setting both use them.
    kivotest::TestCertificates certificates;
    std::unique_ptr<kivotest::StandIn> standIn;
    boost::shared_ptr<Ostrel::IOManager> io;
    authtest::AuthSquid squid;
    Sync::ConnectionManager::ptr manager;
};

TEST_F(ProxyPeer, BasicCredentialsFromTheSettings)
{
    // Without a running proxy every case would fail for the same reason, so the test stops here
    // and shows the proxy's own error.
    ASSERT_TRUE(squid.ok()) << squid.error();
    const std::string proxyUrl = "127.0.0.1:" + std::to_string(squid.port());
    Ostrel::ScopedConfigVarOverride httpProxy("http.proxy", "");
    Ostrel::ScopedConfigVarOverride type("zosync.proxy.type", "1");
    Ostrel::ScopedConfigVarOverride url("zosync.proxy.url", proxyUrl);
    // No direct fallback: an answer can only have come through the proxy.
    Ostrel::ScopedConfigVarOverride fallback("zosync.proxy.connectfallback", "0");
    Ostrel::ScopedConfigVarOverride user("zosync.proxy.username", "carol");
    Sync::setProxyPassword("carol-pw-3");

    const struct
    {
        const char *name, *authType, *domain;
        int status;
    } cases[] = {
        {"user and password", "2", "", 200},
        // Offered once: the wrong name (domain\user) is refused and not asked again.
        {"with a domain", "2", "KIVO", 407},
        {"machine sign-on, Basic only offered", "1", "", 407},
        {"no authentication", "0", "", 407},
    };
    // The two overrides belong to one round and are undone at its end, so no case inherits the
    // login type or domain of the one before.
    for (const auto &c : cases) {
        Ostrel::ScopedConfigVarOverride auth("zosync.proxy.authtype", c.authType);
        Ostrel::ScopedConfigVarOverride domain("zosync.proxy.domain", c.domain);
        std::pair<int, std::string> answer;
        try {
            // A refusal by the proxy happens before the tunnel exists, so it arrives as an
            // exception rather than as a normal response. Both routes end in answer.first, so the
            // check below is the same for each case.
            answer = fetch();
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            // A refused tunnel is reported with the proxy's answer.
            answer.first = e.request() ? e.request()->response().status.status : -1;
        }
        EXPECT_EQ(answer.first, c.status) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(answer.second, "hello") << c.name;
        }
    }
    std::string access = squid.accessLog();
    // The entry names the server's TLS port, which shows that the request went through the proxy
    // as a tunnel.
    EXPECT_NE(access.find("CONNECT 127.0.0.1:" + std::to_string(standIn->tlsPort())),
              std::string::npos)
        << access;
    // The spaces on both sides make this match a whole field of the log, not part of a longer
    // word.
    EXPECT_NE(access.find(" carol "), std::string::npos) << access;
    // The server itself must have turned nothing away, so the 407 answers came from the proxy.
    EXPECT_EQ(standIn->refused(), "[]");
}

}  // namespace
