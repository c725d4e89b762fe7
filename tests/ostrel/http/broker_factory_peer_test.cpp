// The chain factory: which layers the options give and in which order, the authentication seam,
// and a stream-broker filter that sees every stream; then a whole chain against nginx.
#include "ostrel/http/broker.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/make_shared.hpp>

#include "broker_peers.h"
#include "http_util.h"
#include "ostrel/http/broker_auth.h"
#include "ostrel/http/client.h"
#include "ostrel/iomanager_iocp.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;

namespace {

// Checks the chain that createRequestBroker builds in two ways: by stepping from the outermost
// broker inwards with type checks, and by sending requests through a chain to a local nginx. The
// stepping tests send nothing, so the callbacks they set matter only by being present. In the
// nginx test a counting filter at the stream level shows how many connections were asked for and
// whether an abort got that far down.
template <class T>
bool is(const RequestBroker::ptr &broker)
{
    return boost::dynamic_pointer_cast<T>(broker) != nullptr;
}

// Gives null when the broker is no filter. The type check on a null pointer is false too, so
// stepping past the end fails an expectation instead of crashing.
RequestBroker::ptr inner(const RequestBroker::ptr &broker)
{
    auto filter = boost::dynamic_pointer_cast<RequestBrokerFilter>(broker);
    return filter ? filter->parent() : RequestBroker::ptr();
}

TEST(FactoryTest, DefaultsGiveRedirectOverBaseWithACache)
{
    RequestBrokerOptions options;
    EXPECT_TRUE(options.verifyPeer) << "peer verification is on unless turned off";
    EXPECT_TRUE(options.verifyHost);
    EXPECT_TRUE(options.followRedirects);
    EXPECT_TRUE(options.useConnectionCache);
    EXPECT_EQ(1u, options.connectionsPerHost);
    EXPECT_EQ(~0ull, options.requestsPerConnection);
    EXPECT_EQ(~0ull, options.connectTimeout);
    auto chain = createRequestBroker(options);
    ASSERT_TRUE(is<RedirectRequestBroker>(chain.first));
    EXPECT_TRUE(is<BaseRequestBroker>(inner(chain.first)));
    EXPECT_TRUE(chain.second);
}

TEST(FactoryTest, EveryLayerInItsPlace)
{
    RequestBrokerOptions options;
    options.userAgent = ProductAndCommentList{Product("kivosync", "1")};
    // Only a non-empty callback is needed to bring in the retry layer.
    options.retryDelay = [](unsigned long long) { return false; };
    options.useConnectionCache = false;
    auto chain = createRequestBroker(options);
    EXPECT_FALSE(chain.second) << "no cache, none returned";
    RequestBroker::ptr b = chain.first;
    ASSERT_TRUE(is<UserAgentRequestBroker>(b));
    // Assigns while it checks: b moves one layer inwards per line, and ASSERT stops at the first
    // wrong layer, before later lines could report misleading mismatches.
    ASSERT_TRUE(is<RetryRequestBroker>(b = inner(b)));
    ASSERT_TRUE(is<RedirectRequestBroker>(b = inner(b)));
    ASSERT_TRUE(is<BaseRequestBroker>(b = inner(b)));
    // The same options with each optional layer switched off again must leave the bare base broker
    // as the outermost one.
    options.followRedirects = false;
    options.retryDelay = RetryRequestBroker::DelayCallback();
    options.userAgent.clear();
    EXPECT_TRUE(is<BaseRequestBroker>(createRequestBroker(options).first));
}

TEST(FactoryTest, AuthenticationBrokerJoinsOverTheBaseWhenEitherCallbackIsSet)
{
    CredentialsCallback none = [](const URI &, ClientRequest::ptr, std::string &, std::string &,
                                  std::string &, std::string &, size_t) { return false; };
    struct Case
    {
        bool server, proxy;
    } cases[] = {{true, false}, {false, true}, {true, true}};
    for (const Case &c : cases) {
        // Fresh options per case, so a callback set in one round cannot carry over and hide a
        // missing check for the other.
        RequestBrokerOptions options;
        if (c.server)
            options.serverCredentials = none;
        if (c.proxy)
            options.proxyCredentials = none;
        auto chain = createRequestBroker(options);
        ASSERT_TRUE(is<RedirectRequestBroker>(chain.first));
        ASSERT_TRUE(is<AuthRequestBroker>(inner(chain.first))) << c.server << c.proxy;
        EXPECT_TRUE(is<BaseRequestBroker>(inner(inner(chain.first))));
    }
    auto chain = createRequestBroker(RequestBrokerOptions());
    EXPECT_TRUE(is<BaseRequestBroker>(inner(chain.first)))
        << "no callbacks, no authentication broker";
}

// Starts with a null parent, which getStream dereferences; the factory therefore has to set the
// parent before the first request.
class Counting : public StreamBrokerFilter
{
public:
    Counting() : StreamBrokerFilter(StreamBroker::ptr()) {}
    Stream::ptr getStream(const URI &uri) override
    {
        ++streams;
        return parent()->getStream(uri);
    }
    void cancelPending() override
    {
        ++cancels;
        StreamBrokerFilter::cancelPending();
    }
    // Atomic because the counts rise in work run on the IOManager and are read from the test body.
    std::atomic<int> streams{0}, cancels{0};
};

TEST(FactoryChainTest, WholeChainAgainstNginx)
{
    httptest::Nginx nginx("location /old { return 301 /a.txt; }", {{"a.txt", "alpha"}});
    ASSERT_TRUE(nginx.ok()) << nginx.errorLog();
    IOManager io(2, false, true);
    {
        RequestBrokerOptions options;
        options.ioManager = &io;
        options.userAgent = ProductAndCommentList{Product("kivosync", "9.9")};
        options.streamBrokerFilter = boost::make_shared<Counting>();
        // Keeps a typed pointer to the same object, so the counts can be read after the requests.
        auto filter = boost::static_pointer_cast<Counting>(options.streamBrokerFilter);
        auto chain = createRequestBroker(options);
        ASSERT_TRUE(httptest::runOn(io, [&] {
            for (int i = 0; i < 3; ++i) {
                // A new head per round: the 301 rewrites the caller's URI, so a reused head would
                // go straight to /a.txt and give 2 + 1 + 1 = 4 exchanges instead of 6.
                Request head;
                head.requestLine.uri = nginx.origin() + "/old";
                EXPECT_EQ("alpha", httptest::readAll(chain.first->request(head)->responseStream()));
                EXPECT_EQ(nginx.origin() + "/a.txt", head.requestLine.uri.toString());
            }
            chain.second->abortConnections();
        }));
        EXPECT_EQ(1, filter->streams.load()) << "one connection for all six exchanges";
        EXPECT_EQ(1, filter->cancels.load()) << "the abort reaches the stream brokers";
        // After the abort the chain must refuse new work rather than open another connection.
        ASSERT_TRUE(httptest::runOn(io, [&] {
            Request head;
            head.requestLine.uri = nginx.origin() + "/a.txt";
            EXPECT_THROW(chain.first->request(head), OperationAbortedException);
        }));
    }
    io.stop();
    // Three rounds of /old and /a.txt make 6; the refused request must add none.
    EXPECT_TRUE(httptest::eventually([&] { return nginx.requests() == 6; })) << nginx.requests();
}

}  // namespace
