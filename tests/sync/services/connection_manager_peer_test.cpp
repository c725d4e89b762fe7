// The connection manager's brokers against the storage stand-in over https: trust through the
// extra-authority setting only, the back-off after 503 answers, and closeConnections cutting a
// slow exchange and a back-off wait short.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "kelvane/metadata.h"
#include "kelvane/vandrilclient.h"
#include "ostrel/buffer.h"
#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/http/client.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log_capture_util.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/tls_peers.h"
#include "peers/fiber_run.h"
#include "peers/standin.h"
#include "peers/tls_standin_fixture.h"
#include "sync/services/connection_manager.h"

namespace {

using Sync::ConnectionManager;
using Clock = std::chrono::steady_clock;

Ostrel::Stream::ptr streamOf(const std::string &bytes)
{
    Ostrel::Buffer buffer;
    buffer.appendBytes(bytes);
    return boost::make_shared<Ostrel::MemoryStream>(buffer);
}

class ConnectionManagerPeer : public ::testing::Test
{
protected:
    ConnectionManagerPeer() : io(new Ostrel::IOManager(2, false, true))
    {
        standIn = kivotest::startTlsStandIn(certificates);
        // Direct connections: whatever proxy the machine names is not part of these tests.
        overrides.emplace_back(new Ostrel::ScopedConfigVarOverride("zosync.proxy.type", "0"));
        // Uploads go through an upload address, whose 503 answers the storage client retries
        // with the back-off.
        overrides.emplace_back(
            new Ostrel::ScopedConfigVarOverride("vandrilclient.maxnonresumablesize", "4"));
    }
    ~ConnectionManagerPeer() override
    {
        overrides.clear();
        standIn.reset();
        io->stop();
    }

    ConnectionManager::ptr make(bool trustTestAuthority = true)
    {
        Ostrel::ScopedConfigVarOverride extra("ssl.extracafile",
                                              trustTestAuthority ? certificates.pem("ca") : "");
        return boost::make_shared<ConnectionManager>("kivotest", "1.0", io,
                                                     [](unsigned long long n) { return n <= 10; });
    }

    void run(std::function<void()> f, int timeoutMs = 60000)
    {
        try {
            ASSERT_TRUE(kivotest::runOnFiber(*io, f, timeoutMs)) << "did not end in time";
        } catch (...) {
            ADD_FAILURE() << boost::current_exception_diagnostic_information()
                          << "\nrequests the stand-in saw: "
                          << standIn->control("GET", "requests").second
                          << "\nrefused: " << standIn->refused();
        }
    }

    // A GET of the URI through a broker of the manager; the status.
    int get(ConnectionManager &manager, const std::string &uri)
    {
        Ostrel::HTTP::RequestBrokerOptions options = manager.requestBrokerOptions();
        Ostrel::HTTP::RequestBroker::ptr broker = manager.createRequestBroker(options);
        Ostrel::HTTP::Request head;
        head.requestLine.uri = Ostrel::URI(uri);
        Ostrel::HTTP::ClientRequest::ptr request = broker->request(head);
        int status = request->response().status.status;
        request->finish();
        return status;
    }

    // Waits (bounded) until the stand-in has received a request whose target holds text.
    bool waitForRequest(const std::string &text)
    {
        for (int i = 0; i < 1000; ++i) {
            if (standIn->control("GET", "requests").second.find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    kivotest::TestCertificates certificates;
    std::unique_ptr<kivotest::StandIn> standIn;
    boost::shared_ptr<Ostrel::IOManager> io;
    std::vector<std::unique_ptr<Ostrel::ScopedConfigVarOverride>> overrides;
};

// The stand-in's authority reaches the manager through the setting, with verification on; without
// it the same server is refused, also with the machine's own store loaded.
TEST_F(ConnectionManagerPeer, TrustComesFromTheExtraAuthoritySetting)
{
    ConnectionManager::ptr trusting = make(true);
    ConnectionManager::ptr plain = make(false);
    run([&] {
        EXPECT_EQ(get(*trusting, standIn->uri(true) + "/namedObjects/1/absent"), 404);
        EXPECT_THROW(get(*plain, standIn->uri(true) + "/namedObjects/1/absent"),
                     Ostrel::OpenSSLException);
    });
    EXPECT_EQ(standIn->refused(), "[]");
}

// Connections made at once share the manager's one context: it is set up whole before the first
// broker is made, and the handshakes only read it and its trust store (the thread sanitizer
// judges). A fresh manager each round, so that its authorities are first used by all of the
// connections at the same time, on as many threads.
TEST_F(ConnectionManagerPeer, ConnectionsAtOnceShareTheManagersContext)
{
    constexpr int kConnections = 6;
    constexpr int kRounds = 3;
    boost::shared_ptr<Ostrel::IOManager> wide(new Ostrel::IOManager(kConnections, false, true));
    struct StopOnExit
    {
        Ostrel::IOManager &io;
        ~StopOnExit() { io.stop(); }
    } stopOnExit{*wide};
    for (int round = 0; round < kRounds; ++round) {
        ConnectionManager::ptr manager;
        {
            Ostrel::ScopedConfigVarOverride extra("ssl.extracafile", certificates.pem("ca"));
            manager = boost::make_shared<ConnectionManager>(
                "kivotest", "1.0", wide, [](unsigned long long n) { return n <= 10; });
        }
        ASSERT_NE(nullptr, manager->sslContext());
        auto found = std::make_shared<std::atomic<int>>(0);
        std::vector<std::future<void>> ends;
        for (int i = 0; i < kConnections; ++i) {
            auto done = std::make_shared<std::promise<void>>();
            ends.push_back(done->get_future());
            const std::string uri =
                standIn->uri(true) + "/namedObjects/1/absent" + std::to_string(i);
            wide->schedule(boost::function<void()>([this, manager, uri, done, found] {
                try {
                    if (get(*manager, uri) == 404)
                        ++*found;
                    done->set_value();
                } catch (...) {
                    done->set_exception(std::current_exception());
                }
            }));
        }
        for (std::future<void> &end : ends) {
            ASSERT_EQ(std::future_status::ready, end.wait_for(std::chrono::seconds(60)))
                << "round " << round;
            EXPECT_NO_THROW(end.get()) << "round " << round;
        }
        EXPECT_EQ(kConnections, found->load()) << "round " << round;
    }
    EXPECT_EQ(standIn->refused(), "[]");
}

// Three 503 answers to an upload's body: retried after 0.1, 0.2 and 0.4 s, then stored. The lower bound
// is exact; the upper one leaves room for a loaded machine.
TEST_F(ConnectionManagerPeer, BackOffAfterServiceUnavailable)
{
    Ostrel::ScopedConfigVarOverride delay("zosync.retrydelay", "100000");
    ConnectionManager::ptr manager = make();
    ostreltest::LogCapture capture("zosync:connectionmgr", Ostrel::VERBOSE);
    standIn->fault(
        R"({"kind": "status", "status": 503, "count": 3, "match": "/uploads/", "method": "PUT"})");
    Clock::duration took{};
    run([&] {
        Ostrel::HTTP::RequestBrokerOptions options = manager->requestBrokerOptions();
        options.followRedirects = false;  // the storage client follows its upload address
        Kelvane::VandrilClient client(manager->createRequestBroker(options),
                                      Ostrel::URI(standIn->uri(true)), 1,
                                      manager->retryDelayFunction());
        auto start = Clock::now();
        client.put("backoff.txt", streamOf("after three refusals"), Kelvane::MetadataMap(),
                   std::string(), Ostrel::URI(), std::string());
        took = Clock::now() - start;
    });
    EXPECT_GE(took, std::chrono::milliseconds(700));
    EXPECT_LT(took, std::chrono::seconds(20));
    std::vector<std::string> sleeps;
    for (const auto &line : capture.matching("Sleeping"))
        sleeps.push_back(line.text);
    EXPECT_EQ(sleeps,
              (std::vector<std::string>{"Sleeping 100000 us before next connection attempt",
                                        "Sleeping 200000 us before next connection attempt",
                                        "Sleeping 400000 us before next connection attempt"}));
    std::string stored = standIn->control("GET", "object?container=1&path=backoff.txt").second;
    EXPECT_NE(stored.find("stored_sha1"), std::string::npos) << stored;
    EXPECT_EQ(standIn->refused(), "[]");
}

// A slow answer is cut short by closeConnections: the exchange fails at once as aborted, and a
// broker built after the close works.
TEST_F(ConnectionManagerPeer, CloseCutsASlowExchange)
{
    ConnectionManager::ptr manager = make();
    standIn->fault(R"({"kind": "slow", "delay": 60, "match": "/namedObjects/1/slow"})");
    std::atomic<bool> done{false};
    std::atomic<bool> aborted{false};
    auto start = Clock::now();
    io->schedule([&] {
        try {
            get(*manager, standIn->uri(true) + "/namedObjects/1/slow");
        } catch (const Ostrel::OperationAbortedException &) {
            aborted = true;
        } catch (...) {
        }
        done = true;
    });
    ASSERT_TRUE(waitForRequest("/namedObjects/1/slow"));
    run([&] { manager->closeConnections(); });
    for (int i = 0; i < 2000 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done);
    EXPECT_TRUE(aborted);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    run([&] { EXPECT_EQ(get(*manager, standIn->uri(true) + "/namedObjects/1/absent"), 404); });
}

// An upload waiting out its back-off is released by closeConnections and fails at once (its
// chain is closed for good) instead of waiting the minute.
TEST_F(ConnectionManagerPeer, CloseCutsABackOffWait)
{
    Ostrel::ScopedConfigVarOverride delay("zosync.retrydelay", "60000000");
    ConnectionManager::ptr manager = make();
    ostreltest::LogCapture capture("zosync:connectionmgr");
    standIn->fault(
        R"({"kind": "status", "status": 503, "count": 50, "match": "/uploads/", "method": "PUT"})");
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    auto start = Clock::now();
    io->schedule([&] {
        try {
            Ostrel::HTTP::RequestBrokerOptions options = manager->requestBrokerOptions();
            options.followRedirects = false;  // the storage client follows its upload address
            Kelvane::VandrilClient client(manager->createRequestBroker(options),
                                          Ostrel::URI(standIn->uri(true)), 1,
                                          manager->retryDelayFunction());
            client.put("waiting.txt", streamOf("never stored"), Kelvane::MetadataMap(),
                       std::string(), Ostrel::URI(), std::string());
        } catch (...) {
            failed = true;
        }
        done = true;
    });
    for (int i = 0; i < 2000 && !capture.contains("Sleeping"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(capture.contains("Sleeping 60000000 us"));
    run([&] { manager->closeConnections(); });
    for (int i = 0; i < 2000 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done);
    EXPECT_TRUE(failed);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(capture.contains("Cancelling delayed connection retry"));
}

}  // namespace
