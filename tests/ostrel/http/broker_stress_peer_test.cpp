// Many fibers through one chain: 500 fibers on a two-thread I/O manager fetch through a chain with
// a per-endpoint connection limit; every answer is right, connections are reused, no fiber is left
// waiting; and a proxy that dies in the middle fails only the requests that went through it.
#include "ostrel/http/broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "broker_peers.h"
#include "http_util.h"
#include "ostrel/http/client.h"
#include "ostrel/iomanager_iocp.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;

namespace {

// Both tests derive their expected counts from this number. The second test sends odd-numbered
// fibers through the proxy and expects equal halves, so the number has to stay even.
const int kFibers = 500;

// Builds f0.txt to f9.txt, where body i is "file i" followed by 100 * i letters, so the lengths
// run from 6 to 906 bytes. No two bodies are equal, which is what makes an answer delivered to the
// wrong request show up as wrong.
std::vector<std::pair<std::string, std::string>> files()
{
    std::vector<std::pair<std::string, std::string>> result;
    for (int i = 0; i < 10; ++i)
        result.emplace_back("f" + std::to_string(i) + ".txt",
                            "file " + std::to_string(i) + std::string(100 * i, 'x'));
    return result;
}

TEST(BrokerStressTest, FiveHundredFibersShareALimitedSetOfConnections)
{
    httptest::Nginx nginx("", files());
    ASSERT_TRUE(nginx.ok()) << nginx.errorLog();
    IOManager io(2, false, true);
    RequestBrokerOptions options;
    options.ioManager = &io;
    options.connectionsPerHost = 4;
    // True for n from 0 to 4 and false from 5 on, so the retries of one request have an end.
    options.retryDelay = [](unsigned long long n) { return n < 5; };
    auto chain = createRequestBroker(options);
    std::atomic<int> right{0}, wrong{0}, failed{0};
    std::vector<std::unique_ptr<httptest::Background>> fibers;
    for (int f = 0; f < kFibers; ++f) {
        // f is captured by value because the loop goes on while the fiber runs. The rest is
        // captured by reference, so the fibers must have ended before these locals go.
        fibers.emplace_back(new httptest::Background(io, [&, f] {
            for (int r = 0; r < 2; ++r) {
                // Neighbouring fibers ask for different files: fiber 9 fetches f9.txt and then, as
                // (9 + 1) % 10 is 0, f0.txt.
                const int n = (f + r) % 10;
                try {
                    Request head;
                    head.requestLine.uri = nginx.origin() + "/f" + std::to_string(n) + ".txt";
                    std::string body =
                        httptest::readAll(chain.first->request(head)->responseStream());
                    (body == files()[n].second ? right : wrong)++;
                } catch (...) {
                    ++failed;
                }
            }
        }));
    }
    // The counters are final only once the fibers have ended. EXPECT keeps the loop going after a
    // stuck fiber, so the others are still waited for.
    for (auto &fiber : fibers)
        EXPECT_TRUE(fiber->wait(120000)) << "a fiber is stuck";
    EXPECT_EQ(2 * kFibers, right.load());
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(0, failed.load());
    // The connections are aborted on a fiber of the I/O manager, while it still runs. The active
    // count must be zero before the abort, since all bodies were read to their end.
    httptest::runOn(io, [&] {
        EXPECT_EQ(0u, chain.second->countActiveConnections());
        chain.second->abortConnections();
    });
    fibers.clear();
    io.stop();
    // The equality is exact: 1000 requests must arrive, and a request sent twice would push the
    // count past it.
    ASSERT_TRUE(httptest::eventually([&] { return nginx.requests() == 2u * kFibers; }))
        << nginx.requests();
    // There is a single origin here, so the limit per host is also the limit for the whole test.
    EXPECT_LE(nginx.connections(), 4u) << "the connections were reused";
}

TEST(BrokerStressTest, ADyingProxyFailsOnlyTheRequestsItCarried)
{
    // Both servers hold the same files and differ in their origin, which is what the proxy choice
    // below goes by.
    httptest::Nginx direct("", files());
    httptest::Nginx behind("", files());
    ASSERT_TRUE(direct.ok() && behind.ok());
    brokertest::Tinyproxy proxy;
    ASSERT_TRUE(proxy.ok());
    const std::string proxyUri = "http://127.0.0.1:" + std::to_string(proxy.port());
    const std::string behindOrigin = behind.origin();
    IOManager io(2, false, true);
    RequestBrokerOptions options;
    options.ioManager = &io;
    options.connectionsPerHost = 4;
    // tinyproxy ends each client connection after one answer: requests pipelined behind it fail as
    // "prior request failed" and are sent again; once the proxy is gone, refusals end the retries.
    options.retryDelay = [](unsigned long long n) { return n < 3; };
    // URIs that begin with the second server's origin go to the proxy; an empty list stands for a
    // direct connection. The lambda holds references to proxyUri and behindOrigin, so both must
    // live as long as the chain is used.
    options.proxiesForUri = [&](const URI &uri) {
        return uri.toString().compare(0, behindOrigin.size(), behindOrigin) == 0
                   ? std::vector<URI>{URI(proxyUri)}
                   : std::vector<URI>();
    };
    auto chain = createRequestBroker(options);
    std::atomic<int> directRight{0}, directFailed{0}, proxiedRight{0}, proxiedFailed{0}, wrong{0};
    std::atomic<int> started{0};
    std::vector<std::unique_ptr<httptest::Background>> fibers;
    for (int f = 0; f < kFibers; ++f) {
        fibers.emplace_back(new httptest::Background(io, [&, f] {
            ++started;
            // Half of the fibers use the proxy: 250 fibers with 4 requests make 1000 on either
            // side, which is 2 * kFibers.
            const bool viaProxy = f % 2 == 1;
            for (int r = 0; r < 4; ++r) {
                const int n = (f + r) % 10;
                try {
                    Request head;
                    head.requestLine.uri = (viaProxy ? behindOrigin : direct.origin()) + "/f" +
                                           std::to_string(n) + ".txt";
                    std::string body =
                        httptest::readAll(chain.first->request(head)->responseStream());
                    // A wrong body is counted apart from a failure: a dying proxy may cost an
                    // answer, but must not pass off a damaged one as complete.
                    if (body != files()[n].second)
                        ++wrong;
                    else
                        ++(viaProxy ? proxiedRight : directRight);
                } catch (...) {
                    ++(viaProxy ? proxiedFailed : directFailed);
                }
            }
        }));
    }
    // Let part of the traffic through, then take the proxy away.
    ASSERT_TRUE(httptest::eventually([&] { return proxiedRight.load() >= 20; }, 20000))
        << proxiedRight.load() << " " << proxiedFailed.load() << " " << directRight.load() << " "
        << wrong.load();
    // At least 20 of the 1000 proxied requests have succeeded by now, so the loss falls into
    // running traffic.
    proxy.stop();
    for (auto &fiber : fibers)
        EXPECT_TRUE(fiber->wait(120000)) << "a fiber is stuck";
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(2 * kFibers, directRight.load()) << "requests that did not use the proxy all succeed";
    EXPECT_EQ(0, directFailed.load());
    EXPECT_GT(proxiedFailed.load(), 0) << "the proxy's death was felt";
    // Right and failed add up to 1000, so no proxied request vanished without an outcome.
    EXPECT_EQ(2 * kFibers, proxiedRight.load() + proxiedFailed.load());
    httptest::runOn(io, [&] { chain.second->abortConnections(); });
    fibers.clear();
    io.stop();
}

}  // namespace
