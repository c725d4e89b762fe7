// The request logger on real exchanges with the storage stand-in over https, written through the
// rotating log file: the extra line with the service's extended error code, no line for a
// successful long poll, no upload address in any line, and no hook at all when the HTTP client
// already logs whole heads.
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "kelvane/metadata.h"
#include "kelvane/vandrilclient.h"
#include "ostrel/buffer.h"
#include "ostrel/config.h"
#include "ostrel/http/client.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/tls_peers.h"
#include "peers/fiber_run.h"
#include "peers/standin.h"
#include "peers/tls_standin_fixture.h"
#include "sync/services/connection_manager.h"
#include "sync/services/request_logger.h"
#include "sync/services/rotating_log.h"

namespace {

class RequestLoggerPeer : public ::testing::Test
{
protected:
    RequestLoggerPeer() : io(new Ostrel::IOManager(2, false, true))
    {
        standIn = kivotest::startTlsStandIn(certificates);
        overrides.emplace_back(new Ostrel::ScopedConfigVarOverride("zosync.proxy.type", "0"));
        overrides.emplace_back(
            new Ostrel::ScopedConfigVarOverride("vandrilclient.maxnonresumablesize", "4"));
        Ostrel::ScopedConfigVarOverride extra("ssl.extracafile", certificates.pem("ca"));
        manager = boost::make_shared<Sync::ConnectionManager>(
            "kivotest", "1.0", io, [](unsigned long long n) { return n <= 3; });
        sink.reset(new Sync::RotatingFileLogSink(dir.file("client.log")));
        Ostrel::Log::root()->addSink(sink);
        for (const char *name : {"zosync:http", "ostrel:http:client"})
            saved.emplace_back(Ostrel::Log::lookup(name), Ostrel::Log::lookup(name)->level());
    }
    ~RequestLoggerPeer() override
    {
        Ostrel::HTTP::ClientRequest::setRequestLogger(
            Ostrel::HTTP::ClientRequest::RequestLogger::ptr());
        Ostrel::Log::root()->removeSink(sink);
        for (auto &s : saved)
            s.first->setLevel(s.second);
        manager.reset();
        standIn.reset();
        io->stop();
    }

    void run(std::function<void()> f)
    {
        ASSERT_TRUE(kivotest::runOnFiber(*io, f, 60000)) << "did not end in time";
    }

    int get(const std::string &path)
    {
        Ostrel::HTTP::RequestBrokerOptions options = manager->requestBrokerOptions();
        options.retryDelay = Ostrel::HTTP::RetryRequestBroker::DelayCallback();
        Ostrel::HTTP::RequestBroker::ptr broker = manager->createRequestBroker(options);
        Ostrel::HTTP::Request head;
        head.requestLine.uri = Ostrel::URI(standIn->uri(true) + path);
        Ostrel::HTTP::ClientRequest::ptr request = broker->request(head);
        int status = request->response().status.status;
        request->finish();
        return status;
    }

    std::string logFile() { return kivotest::readFile(dir.file("client.log")); }

    kivotest::TempDir dir;
    kivotest::TestCertificates certificates;
    std::unique_ptr<kivotest::StandIn> standIn;
    boost::shared_ptr<Ostrel::IOManager> io;
    std::vector<std::unique_ptr<Ostrel::ScopedConfigVarOverride>> overrides;
    Sync::ConnectionManager::ptr manager;
    Sync::RotatingFileLogSink::ptr sink;
    std::vector<std::pair<Ostrel::Logger::ptr, Ostrel::LogLevel>> saved;
};

TEST_F(RequestLoggerPeer, ExtendedErrorCodeInTheLogFile)
{
    Ostrel::Log::lookup("zosync:http")->setLevel(Ostrel::VERBOSE);
    Ostrel::Log::lookup("ostrel:http:client")->setLevel(Ostrel::VERBOSE);
    Sync::installRequestLogger();
    standIn->fault(
        R"({"kind": "status", "status": 503, "error_code": 2503, "match": "/namedObjects/1/faulty"})");
    run([&] {
        EXPECT_EQ(get("/namedObjects/1/faulty"), 503);
        EXPECT_EQ(get("/namedObjects/1/absent"), 404);
    });
    std::string log = logFile();
    EXPECT_NE(log.find(" VERBOSE "), std::string::npos);
    // The extra line, whole, on its own logger, followed by the client's own status line.
    EXPECT_NE(log.find(" zosync:http request_logger.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find(" 503 Service Unavailable [2503] | GET /namedObjects/1/faulty\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" 404 Not Found | GET "), std::string::npos) << log;
    EXPECT_NE(log.find(" ostrel:http:client "), std::string::npos) << log;
}

// A successful long poll writes no extra line; an upload's address (handed out by a redirect and
// then used) never appears in a line of the file, whichever logger wrote it.
TEST_F(RequestLoggerPeer, NoPollNoiseAndNoUploadAddress)
{
    Ostrel::Log::lookup("zosync:http")->setLevel(Ostrel::VERBOSE);
    Ostrel::Log::lookup("ostrel:http:client")->setLevel(Ostrel::VERBOSE);
    Sync::installRequestLogger();
    standIn->control("POST", "settings", R"({"lease": 0.2})");
    run([&] {
        Ostrel::HTTP::RequestBrokerOptions options = manager->requestBrokerOptions();
        options.followRedirects = false;
        Kelvane::VandrilClient client(manager->createRequestBroker(options),
                                      Ostrel::URI(standIn->uri(true)), 1,
                                      manager->retryDelayFunction());
        std::int64_t ordinal = 0;
        client.waitForManifestChange(ordinal);
        Ostrel::Buffer body;
        body.appendBytes(std::string("content of an upload"));
        client.put("up.txt", boost::make_shared<Ostrel::MemoryStream>(body), Kelvane::MetadataMap(),
                   std::string(), Ostrel::URI(), std::string());
    });
    std::string log = logFile();
    std::string uploads = standIn->control("GET", "requests").second;
    std::string::size_type at = uploads.find("/uploads/");
    ASSERT_NE(at, std::string::npos) << uploads;
    std::string token = uploads.substr(at + 9, uploads.find('"', at) - at - 9);
    ASSERT_GE(token.size(), 8u);
    EXPECT_EQ(log.find(token), std::string::npos) << log;
    EXPECT_NE(log.find("/uploads/<hidden>"), std::string::npos) << log;
    EXPECT_NE(log.find(" GET /events/1"), std::string::npos) << log;  // the client's own line
    EXPECT_EQ(log.find("| GET /events/"), std::string::npos) << log;
    EXPECT_NE(log.find("| PUT "), std::string::npos) << log;
}

TEST_F(RequestLoggerPeer, NotInstalledWhenTheClientLogsWholeHeads)
{
    Ostrel::Log::lookup("zosync:http")->setLevel(Ostrel::VERBOSE);
    Ostrel::Log::lookup("ostrel:http:client")->setLevel(Ostrel::DEBUG);
    Sync::installRequestLogger();
    run([&] { EXPECT_EQ(get("/namedObjects/1/absent"), 404); });
    std::string log = logFile();
    EXPECT_NE(log.find(" ostrel:http:client "), std::string::npos) << log;
    EXPECT_EQ(log.find(" zosync:http "), std::string::npos) << log;
}

}  // namespace
