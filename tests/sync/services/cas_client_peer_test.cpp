// The user-information call against a Python HTTPS server serving files.
#include "sync/services/cas_client.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/filesystem.hpp>

#include "ostrel/config.h"
#include "ostrel/http/broker.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/streams/tls_peers.h"
#include "peers/fiber_run.h"
#include "peers/shell.h"

namespace {

// Runs the user-information call against a real HTTPS server process that serves a temporary
// directory, so a test chooses the answer by writing or removing the file user_info there. SetUp
// starts the server, reads its port from its output and points the kivo.cashost setting at it.
// ask() then makes the call on a fiber of io, through a broker whose TLS context is built from the
// test authority's certificate.
class CasClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(certs.ok);
        dir = boost::filesystem::temp_directory_path() /
              boost::filesystem::unique_path("kivo-cas-%%%%-%%%%");
        boost::filesystem::create_directories(dir);
        server.reset(new kivotest::Process(
            "/usr/bin/python3 " + std::string(KIVO_SOURCE_DIR) +
                "/tests/sync/services/https_file_server.py " + kivotest::shellQuote(dir.string()) +
                " " + certs.pem("localhost") + " " + certs.key("localhost"),
            (dir / "server.log").string()));
        ASSERT_TRUE(server->waitForOutput("PORT ", 30)) << server->output();
        std::string out = server->output();
        // Skips the five characters of "PORT ", so "PORT 4431" gives 4431; atoi gives 0 when no
        // digits follow, which the next check catches.
        port = std::atoi(out.c_str() + out.find("PORT ") + 5);
        ASSERT_GT(port, 0);
        ctx = kivotest::clientContext(certs.pem("ca"));
        Ostrel::HTTP::RequestBrokerOptions o;
        o.ioManager = &io;
        o.timerManager = &io;
        o.tlsContext = ctx.get();
        auto chain = Ostrel::HTTP::createRequestBroker(o);
        broker = chain.first;
        cache = chain.second;
        host = Ostrel::Config::lookup("kivo.cashost");
        ASSERT_TRUE(host);
        host->fromString("127.0.0.1:" + std::to_string(port));
    }
    void TearDown() override
    {
        // The setting is global and outlives the fixture, so the address must not stay behind for
        // later tests.
        if (host)
            host->fromString("");
        // Needs a running I/O manager to carry the fiber, hence before io.stop().
        kivotest::runOnFiber(io, [this] { cache->abortConnections(); }, 10000);
        io.stop();
        server.reset();
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    }
    std::string ask()
    {
        // Tells a call that never assigned a result from one that answered with an empty text.
        std::string text = "unset";
        EXPECT_TRUE(kivotest::runOnFiber(io, [&] { text = Sync::getCasUserInfo(broker); }, 30000));
        return text;
    }

    kivotest::TestCertificates certs;
    boost::filesystem::path dir;
    int port = 0;
    std::unique_ptr<kivotest::Process> server;
    boost::shared_ptr<SSL_CTX> ctx;
    // Declared before broker and cache, so it is destroyed after them.
    Ostrel::IOManager io{1, false, true};
    Ostrel::HTTP::RequestBroker::ptr broker;
    Ostrel::HTTP::ConnectionCache::ptr cache;
    Ostrel::ConfigVarBase::ptr host;
    ostreltest::LogCapture log{"zosync:casclient"};
};

TEST_F(CasClient, AnswersAndFailures)
{
    // The temporary stream closes at the end of the statement, so the content is written before
    // ask() runs.
    std::ofstream(dir / "user_info") << "{\"user\": \"ada\", \"quota\": 5}\n";
    EXPECT_EQ(ask(), "{\"user\": \"ada\", \"quota\": 5}\n");

    // An empty body gives an empty text.
    std::ofstream(dir / "user_info", std::ios::trunc).flush();
    EXPECT_EQ(ask(), "");

    // Missing: the server answers 404.
    boost::filesystem::remove(dir / "user_info");
    log.clear();
    EXPECT_EQ(ask(), "");
    EXPECT_TRUE(log.contains("Failed to GET https://127.0.0.1:" + std::to_string(port) +
                             "/user_info - 404"))
        << log.all();
}

TEST_F(CasClient, NoHostSendsNothing)
{
    host->fromString("");
    EXPECT_EQ(ask(), "");
    EXPECT_TRUE(log.contains("Need kivo.cashost configured in order to reach CAS"));
    // An empty text alone would also fit a failed request, as with the 404 above.
    EXPECT_EQ(server->output().find("user_info"), std::string::npos);
}

}  // namespace
