// The connection manager without outside peers: the back-off arithmetic, the wait and its cut, the
// options it hands out, the TLS set-up and the broker factory.
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/exception/errinfo_api_function.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log_capture_util.h"
#include "peers/command.h"
#include "peers/fiber_run.h"
#include "sync/services/connection_manager.h"

namespace {

using Sync::ConnectionManager;
using Clock = std::chrono::steady_clock;

struct Scoped
{
    Scoped(std::initializer_list<std::pair<const char *, const char *>> values)
    {
        for (const auto &v : values)
            overrides.emplace_back(new Ostrel::ScopedConfigVarOverride(v.first, v.second));
    }
    std::vector<std::unique_ptr<Ostrel::ScopedConfigVarOverride>> overrides;
};

class ConnectionManagerTest : public ::testing::Test
{
protected:
    ConnectionManagerTest() : io(new Ostrel::IOManager(2, false, true)) {}
    ~ConnectionManagerTest() override { io->stop(); }

    ConnectionManager::ptr make(ConnectionManager::RetryPredicate predicate =
                                    [](unsigned long long) { return true; })
    {
        return boost::make_shared<ConnectionManager>("kivotest", "1.2.3", io, predicate);
    }

    boost::shared_ptr<Ostrel::IOManager> io;
};

TEST_F(ConnectionManagerTest, RetryDelaysFollowTheSettings)
{
    struct Case
    {
        const char *delay, *maximum, *multiplier;
        std::vector<unsigned long long> expected;  // retries 1, 2, ...
    };
    const Case cases[] = {
        // The defaults: 0.5 s doubling, the ninth and later capped at 120 s.
        {"500000",
         "120000000",
         "2",
         {500000, 1000000, 2000000, 4000000, 8000000, 16000000, 32000000, 64000000, 120000000,
          120000000}},
        // No initial delay: every wait is the maximum.
        {"0", "120000000", "2", {120000000, 120000000, 120000000}},
        // Shrinking until the product truncates to 0, which gives the maximum.
        {"4", "1000", "0.5", {4, 2, 1, 1000, 1000}},
        // A multiplier of 0: the initial delay once, then the maximum.
        {"500000", "120000000", "0", {500000, 120000000, 120000000}},
        // Above the maximum from the start.
        {"5000000", "1000000", "2", {1000000, 1000000}},
    };
    for (const Case &c : cases) {
        Scoped scoped({{"zosync.retrydelay", c.delay},
                       {"zosync.maxretrydelay", c.maximum},
                       {"zosync.retrymultiplier", c.multiplier}});
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(ConnectionManager::retryDelay(i + 1), c.expected[i])
                << "delay " << c.delay << " multiplier " << c.multiplier << " retry " << i + 1;
    }
    // A huge multiplier overflows the integer: the maximum, not a wrapped value.
    Scoped huge({{"zosync.retrymultiplier", "1e30"}});
    EXPECT_EQ(ConnectionManager::retryDelay(5), 120000000ull);
}

TEST_F(ConnectionManagerTest, NoRetryWithoutTheOwnersConsent)
{
    Scoped scoped({{"zosync.retrydelay", "60000000"}});
    std::vector<unsigned long long> asked;
    ConnectionManager::ptr refusing = make([&](unsigned long long n) {
        asked.push_back(n);
        return false;
    });
    ConnectionManager::ptr empty = make(ConnectionManager::RetryPredicate());
    ostreltest::LogCapture capture("zosync:connectionmgr");
    auto start = Clock::now();
    ASSERT_TRUE(kivotest::runOnFiber(
        *io,
        [&] {
            EXPECT_FALSE(refusing->delayedRetry(3));
            EXPECT_FALSE(empty->delayedRetry(1));
            EXPECT_FALSE(empty->retryDelayFunction()(1));
        },
        30000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(asked, std::vector<unsigned long long>{3});
    EXPECT_FALSE(capture.contains("Sleeping"));
}

TEST_F(ConnectionManagerTest, WaitsTheDelayOnAFiber)
{
    Scoped scoped({{"zosync.retrydelay", "200000"}});
    ConnectionManager::ptr manager = make();
    ostreltest::LogCapture capture("zosync:connectionmgr");
    Clock::duration waited{};
    ASSERT_TRUE(kivotest::runOnFiber(
        *io,
        [&] {
            auto start = Clock::now();
            EXPECT_TRUE(manager->retryDelayFunction()(1));
            waited = Clock::now() - start;
        },
        30000));
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_TRUE(capture.contains("Sleeping 200000 us before next connection attempt"))
        << capture.all();
    EXPECT_EQ(capture.matching("Sleeping")[0].level, Ostrel::VERBOSE);
}

// The close signal resumes a waiting fiber at once, the call still says "retry"; the next wait
// (after the close) is a full one again, since the slot of the first is gone.
TEST_F(ConnectionManagerTest, CloseCutsAFiberWaitShort)
{
    Scoped scoped({{"zosync.retrydelay", "60000000"}});
    ConnectionManager::ptr manager = make();
    ostreltest::LogCapture capture("zosync:connectionmgr");
    std::atomic<bool> returned{false};
    std::atomic<bool> result{false};
    auto start = Clock::now();
    io->schedule([&] {
        result = manager->delayedRetry(1);
        returned = true;
    });
    // The wait has begun once its line is written.
    for (int i = 0; i < 2000 && !capture.contains("Sleeping"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(capture.contains("Sleeping"));
    ASSERT_TRUE(kivotest::runOnFiber(
        *io, [&] { manager->closeConnections(); }, 10000));
    for (int i = 0; i < 2000 && !returned; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(returned);
    EXPECT_TRUE(result);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(capture.contains("Cancelling delayed connection retry"));
}

// A thread without a scheduler waits on the thread itself, with the same cut.
TEST_F(ConnectionManagerTest, CloseCutsAThreadWaitShort)
{
    Scoped scoped({{"zosync.retrydelay", "60000000"}});
    ConnectionManager::ptr manager = make();
    ostreltest::LogCapture capture("zosync:connectionmgr");
    std::atomic<bool> returned{false};
    auto start = Clock::now();
    std::thread waiter([&] {
        EXPECT_TRUE(manager->delayedRetry(1));
        returned = true;
    });
    for (int i = 0; i < 2000 && !capture.contains("Sleeping"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    manager->closeConnections();
    waiter.join();
    EXPECT_TRUE(returned);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

// Closes the manager's connections from within the first line of its logger that holds a text, on
// the thread that writes the line: a close that comes at that very moment.
class CloseOnLine : public Ostrel::LogSink
{
public:
    CloseOnLine(ConnectionManager::ptr manager, const std::string &text)
        : m_manager(manager), m_text(text)
    {}
    void log(const std::string &, boost::posix_time::ptime, unsigned long long, unsigned long,
             void *, Ostrel::LogLevel, const std::string &str, const char *, int) override
    {
        if (str.find(m_text) != std::string::npos && !closed.exchange(true))
            m_manager->closeConnections();
    }
    std::atomic<bool> closed{false};

private:
    ConnectionManager::ptr m_manager;
    std::string m_text;
};

// The wait is announced once a close can cut it: a close that comes right after the line, before
// the waiter sleeps, still ends the wait at once, on a fiber and on a thread without a scheduler.
TEST_F(ConnectionManagerTest, CloseRightAfterTheAnnouncementCutsTheWait)
{
    Scoped scoped({{"zosync.retrydelay", "60000000"}});
    for (bool onFiber : {true, false}) {
        SCOPED_TRACE(onFiber ? "on a fiber" : "on a thread");
        ConnectionManager::ptr manager = make();
        ostreltest::LogCapture capture("zosync:connectionmgr");
        Ostrel::Logger::ptr logger = Ostrel::Log::lookup("zosync:connectionmgr");
        boost::shared_ptr<CloseOnLine> closer(new CloseOnLine(manager, "Sleeping"));
        logger->addSink(closer);
        std::atomic<bool> returned{false};
        std::atomic<bool> result{false};
        auto call = [&] {
            result = manager->delayedRetry(1);
            returned = true;
        };
        auto start = Clock::now();
        std::thread thread;
        if (onFiber)
            io->schedule(call);
        else
            thread = std::thread(call);
        for (int i = 0; i < 2000 && !returned; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const bool cut = returned;
        // A wait the close missed is freed by a second close, so that the test ends either way.
        if (!cut)
            manager->closeConnections();
        for (int i = 0; i < 2000 && !returned; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (thread.joinable())
            thread.join();
        logger->removeSink(closer);
        EXPECT_TRUE(closer->closed);
        EXPECT_TRUE(cut) << "the close at the announcement did not end the wait";
        EXPECT_TRUE(result);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    }
}

TEST_F(ConnectionManagerTest, OptionsFollowTheSettingsAtEachCall)
{
    ConnectionManager::ptr manager = make();
    EXPECT_EQ(manager->ioManager(), io);
    Ostrel::HTTP::RequestBrokerOptions options = manager->requestBrokerOptions();
    EXPECT_EQ(options.ioManager, io.get());
    EXPECT_EQ(options.scheduler, nullptr);
    EXPECT_EQ(options.timerManager, nullptr);
    EXPECT_EQ(options.connectTimeout, 300000000ull);
    EXPECT_EQ(options.readTimeout, 300000000ull);
    EXPECT_EQ(options.writeTimeout, 300000000ull);
    EXPECT_EQ(options.tlsHandshakeReadTimeout, 300000000ull);
    EXPECT_EQ(options.tlsHandshakeWriteTimeout, 300000000ull);
    EXPECT_EQ(options.idleTimeout, ~0ull);
    EXPECT_TRUE(options.verifyPeer);
    EXPECT_TRUE(options.verifyHost);
    EXPECT_TRUE(options.retryDelay);
    EXPECT_NE(options.tlsContext, nullptr);
    EXPECT_EQ(options.tlsContext, manager->sslContext());
    ASSERT_EQ(options.userAgent.size(), 1u);
    const Ostrel::HTTP::Product *product = boost::get<Ostrel::HTTP::Product>(&options.userAgent[0]);
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(product->product, "kivotest");
    EXPECT_EQ(product->version, "1.2.3");
    EXPECT_FALSE(options.proxiesForUri);
    EXPECT_FALSE(options.proxyRequestBroker);

    Scoped scoped({{"zosync.sockettimeout", "1234"},
                   {"ssl.verifypeercertificate", "0"},
                   {"ssl.verifyhostname", "0"}});
    options = manager->requestBrokerOptions();
    EXPECT_EQ(options.connectTimeout, 1234ull);
    EXPECT_EQ(options.readTimeout, 1234ull);
    EXPECT_FALSE(options.verifyPeer);
    EXPECT_FALSE(options.verifyHost);
}

TEST_F(ConnectionManagerTest, TrustSourcesDecideTheContext)
{
    {
        Scoped scoped({{"ssl.loadkivocerts", "0"}, {"ssl.loadlocalcerts", "0"}});
        ConnectionManager::ptr manager = make();
        EXPECT_EQ(manager->sslContext(), nullptr);
        EXPECT_EQ(manager->requestBrokerOptions().tlsContext, nullptr);
    }
    for (const char *builtIn : {"0", "1"}) {
        Scoped scoped({{"ssl.loadkivocerts", builtIn}, {"ssl.loadlocalcerts", "1"}});
        EXPECT_NE(make()->sslContext(), nullptr);
    }
    {
        // The client's own set alone holds its built-in root.
        Scoped scoped({{"ssl.loadkivocerts", "1"}, {"ssl.loadlocalcerts", "0"}});
        ConnectionManager::ptr manager = make();
        ASSERT_NE(manager->sslContext(), nullptr);
        STACK_OF(X509_OBJECT) *objects =
            X509_STORE_get0_objects(SSL_CTX_get_cert_store(manager->sslContext()));
        EXPECT_EQ(sk_X509_OBJECT_num(objects), 1);
    }
}

TEST_F(ConnectionManagerTest, ExtraAuthorityFile)
{
    kivotest::TempDir dir;
    // Two certificates made here: both are trusted.
    kivotest::CommandResult made = kivotest::runCommand(
        "cd '" + dir.path() +
        "' && for n in a b; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
        "-nodes -keyout $n.key -out $n.pem -subj /CN=extra-$n -days 2 2>/dev/null || exit 1; done "
        "&& cat a.pem b.pem > both.pem");
    ASSERT_EQ(made.status, 0);
    {
        Scoped scoped(
            {{"ssl.extracafile", dir.file("both.pem").c_str()}, {"ssl.loadlocalcerts", "0"}});
        ConnectionManager::ptr manager = make();
        STACK_OF(X509_OBJECT) *objects =
            X509_STORE_get0_objects(SSL_CTX_get_cert_store(manager->sslContext()));
        EXPECT_EQ(sk_X509_OBJECT_num(objects), 3);
    }
    // A named file that cannot be used stops the manager with the failing call named.
    kivotest::writeFile(dir.file("garbage.pem"), "not a certificate\n");
    for (std::string bad : {dir.file("missing.pem"), dir.file("garbage.pem")}) {
        Scoped scoped({{"ssl.extracafile", bad.c_str()}});
        try {
            make();
            ADD_FAILURE() << bad << " was accepted";
        } catch (const Ostrel::OpenSSLException &e) {
            const char *const *api = boost::get_error_info<boost::errinfo_api_function>(e);
            ASSERT_NE(api, nullptr);
            EXPECT_STREQ(*api, "X509_STORE_load_file");
        }
    }
    // Without the client's own set the file is not read at all.
    Scoped scoped(
        {{"ssl.extracafile", dir.file("missing.pem").c_str()}, {"ssl.loadkivocerts", "0"}});
    EXPECT_NE(make()->sslContext(), nullptr);
}

TEST_F(ConnectionManagerTest, BrokerFactoryReplacesTheWholeConstruction)
{
    ConnectionManager::ptr manager = make();
    struct Fake : Ostrel::HTTP::RequestBroker
    {
        boost::shared_ptr<Ostrel::HTTP::ClientRequest> request(Ostrel::HTTP::Request &, bool,
                                                               BodyCallback) override
        {
            return boost::shared_ptr<Ostrel::HTTP::ClientRequest>();
        }
    };
    Ostrel::HTTP::RequestBroker::ptr fake(new Fake);
    int calls = 0;
    ConnectionManager::CacheVector *seen = nullptr;
    manager->setBrokerFactory(
        [&](Ostrel::HTTP::RequestBrokerOptions &, ConnectionManager::CacheVector *caches) {
            ++calls;
            seen = caches;
            return fake;
        });
    ConnectionManager::CacheVector caches;
    Ostrel::HTTP::RequestBrokerOptions options = manager->requestBrokerOptions();
    EXPECT_EQ(manager->createRequestBroker(options, &caches), fake);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, &caches);
    EXPECT_TRUE(caches.empty());
    EXPECT_FALSE(options.proxiesForUri);
    EXPECT_FALSE(options.proxyRequestBroker);

    // Without a factory: proxying is wired in and both caches are handed back.
    manager->setBrokerFactory(ConnectionManager::BrokerFactory());
    Ostrel::HTTP::RequestBroker::ptr real = manager->createRequestBroker(options, &caches);
    EXPECT_TRUE(real);
    EXPECT_NE(real, fake);
    EXPECT_TRUE(options.proxiesForUri);
    EXPECT_TRUE(options.proxyRequestBroker);
    ASSERT_EQ(caches.size(), 2u);
    EXPECT_TRUE(caches[0]);
    EXPECT_TRUE(caches[1]);
    EXPECT_NE(caches[0], caches[1]);
}

// The function handed out does not keep the manager alive, and says "no retry" once it is gone.
TEST_F(ConnectionManagerTest, RetryFunctionOutlivingTheManager)
{
    ConnectionManager::RetryDelayFunction f;
    {
        ConnectionManager::ptr manager = make();
        f = manager->retryDelayFunction();
    }
    ASSERT_TRUE(kivotest::runOnFiber(
        *io, [&] { EXPECT_FALSE(f(1)); }, 10000));
}

}  // namespace
