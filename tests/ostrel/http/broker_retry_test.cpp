// The retry and user-agent brokers over a scripted parent broker: which failures are retried, what
// the delay callback is asked, and the shared counter.
#include "ostrel/http/broker.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include <boost/make_shared.hpp>

#include "ostrel/http/client.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;

namespace {

// Plays a list of outcomes: each entry throws, or (when empty) succeeds with an empty request.
class Scripted : public RequestBroker
{
public:
    // An empty function stands for success. A filled one is there to throw; were it to return, the
    // request would end like a success, with the same empty pointer.
    typedef std::function<void()> Outcome;
    boost::shared_ptr<ClientRequest> request(Request &head, bool, BodyCallback) override
    {
        ++calls;
        // Recorded before the outcome runs, so the value is there even when the call then throws.
        lastUserAgent = head.request.userAgent;
        // A used-up script means success, so a test that queues one failure and allows the retry
        // sees two calls: the failure and this return.
        if (outcomes.empty())
            return boost::shared_ptr<ClientRequest>();
        // The entry is copied out and popped before it is called. A throw from it would skip a
        // later pop, and each retry would meet the same failure again.
        Outcome next = outcomes.front();
        outcomes.pop_front();
        if (next)
            next();
        return boost::shared_ptr<ClientRequest>();
    }
    std::deque<Outcome> outcomes;
    int calls = 0;
    ProductAndCommentList lastUserAgent;
};

template <class E>
Scripted::Outcome fails(ExceptionSource source)
{
    // The source is captured by value because the lambda is queued and runs long after this call
    // has returned.
    return [source] {
        E e;
        e << tag_source(source);
        OSTREL_THROW_EXCEPTION(e);
    };
}
// Leaves out tag_source, so the broker under test gets an exception of the right type that doesn't
// say which phase it came from.
template <class E>
Scripted::Outcome failsUntagged()
{
    return [] { OSTREL_THROW_EXCEPTION(E()); };
}

struct Fixture
{
    // The members above the broker must stay above it: they are initialised in this order, and the
    // broker takes the parent and a callback that uses the other two. The callback holds this, so
    // a copied Fixture would still report to the original.
    boost::shared_ptr<Scripted> parent = boost::make_shared<Scripted>();
    std::vector<unsigned long long> asked;
    unsigned long long allow = ~0ull;  // says yes while the number is below this
    RetryRequestBroker broker{parent, [this](unsigned long long n) {
                                  asked.push_back(n);
                                  return n < allow;
                              }};
    void run()
    {
        Request head;
        broker.request(head);
    }
};

TEST(RetryBrokerTest, ConnectRefusalsAreRetriedUntilTheCallbackSaysNo)
{
    Fixture f;
    // Failure 1 asks with 1 and failure 2 with 2, both below 3, so both are retried. Failure 3
    // asks with 3, gets no, and leaves run() after three calls.
    f.allow = 3;
    for (int i = 0; i < 3; ++i)
        f.parent->outcomes.push_back(fails<ConnectionRefusedException>(CONNECTION));
    EXPECT_THROW(f.run(), ConnectionRefusedException);
    EXPECT_EQ(3, f.parent->calls);
    EXPECT_EQ((std::vector<unsigned long long>{1, 2, 3}), f.asked);
}

TEST(RetryBrokerTest, WhichFailuresAreRetried)
{
    struct Case
    {
        const char *name;
        Scripted::Outcome outcome;
        bool retried;
        // One more than the counter, 4 + 1 = 5. It is 0 and not looked at in rows that are not
        // retried, where the callback must not be asked at all.
        unsigned long long askedWith;  // with the counter at 4 before
        // 0 where the retry succeeds, since success resets the counter; still 4 where the failure
        // goes straight to the caller.
        unsigned long long counterAfter;
    } cases[] = {
        {"socket error, connection", fails<ConnectionResetException>(CONNECTION), true, 5, 0},
        {"socket error, request", fails<TimedOutException>(REQUEST), true, 5, 0},
        {"prior request failed, request", fails<PriorRequestFailedException>(REQUEST), true, 5, 0},
        {"voluntary close, request", fails<ConnectionVoluntarilyClosedException>(REQUEST), true, 5,
         0},
        {"prior request failed, connection", fails<PriorRequestFailedException>(CONNECTION), false,
         0, 4},
        {"prior connection failed", fails<PriorConnectionFailedException>(CONNECTION), true, 5, 0},
        {"end of stream, request", fails<UnexpectedEofException>(REQUEST), true, 5, 0},
        {"end of stream, connection", fails<UnexpectedEofException>(CONNECTION), false, 0, 4},
        {"socket error, untagged", failsUntagged<ConnectionResetException>(), false, 0, 4},
        {"other error", fails<OperationAbortedException>(REQUEST), false, 0, 4},
        {"not a framework error", [] { throw std::runtime_error("body"); }, false, 0, 4},
    };
    for (const Case &c : cases) {
        // A new fixture for each row, so that the calls and the numbers asked start from nothing.
        Fixture f;
        unsigned long long counter = 4;
        f.broker.setRetryCounter(&counter);
        f.parent->outcomes.push_back(c.outcome);
        if (c.retried) {
            EXPECT_NO_THROW(f.run()) << c.name;
            // The braces make a vector holding the one value 5; with parentheses it would be five
            // zeros.
            EXPECT_EQ(std::vector<unsigned long long>{c.askedWith}, f.asked) << c.name;
            EXPECT_EQ(2, f.parent->calls) << c.name;
        } else {
            EXPECT_ANY_THROW(f.run()) << c.name;
            EXPECT_TRUE(f.asked.empty()) << c.name;
        }
        EXPECT_EQ(c.counterAfter, counter) << c.name;
    }
}

TEST(RetryBrokerTest, PriorFailuresDoNotAdvanceTheSharedCounter)
{
    Fixture f;
    unsigned long long counter = 4;
    f.broker.setRetryCounter(&counter);
    // The callback is asked with 4 + 1 = 5 and refuses, yet the counter stays at 4. A refused
    // connection reset does store its number, as the next test shows with 2.
    f.allow = 5;  // refuses at 5
    f.parent->outcomes.push_back(fails<PriorRequestFailedException>(REQUEST));
    EXPECT_THROW(f.run(), PriorRequestFailedException);
    EXPECT_EQ(std::vector<unsigned long long>{5}, f.asked);
    EXPECT_EQ(4u, counter) << "a refused retry keeps the counter";
}

TEST(RetryBrokerTest, SharedCounterContinuesAcrossRequestsAndResetsOnSuccess)
{
    Fixture f;
    unsigned long long counter = 0;
    f.broker.setRetryCounter(&counter);
    f.allow = 2;
    // The first failure asks with 1, which is below 2, and is retried; the second asks with 2 and
    // is refused. Both entries are used up, and the counter is left at 2 for the next request.
    f.parent->outcomes = {fails<ConnectionResetException>(REQUEST),
                          fails<ConnectionResetException>(REQUEST)};
    EXPECT_THROW(f.run(), ConnectionResetException);
    EXPECT_EQ(2u, counter);
    f.allow = ~0ull;
    // The nullptr entry becomes an empty function, so the retry after this failure succeeds.
    f.parent->outcomes = {fails<ConnectionResetException>(REQUEST), nullptr};
    f.run();
    EXPECT_EQ((std::vector<unsigned long long>{1, 2, 3}), f.asked)
        << "the second request goes on at 3";
    EXPECT_EQ(0u, counter);
    f.parent->outcomes = {fails<ConnectionResetException>(REQUEST), nullptr};
    f.run();
    EXPECT_EQ(1u, f.asked.back()) << "after a success the back-off starts again";
}

TEST(RetryBrokerTest, WithoutCallbackNothingIsRetried)
{
    auto parent = boost::make_shared<Scripted>();
    // Only one failure is queued, so a wrong retry would succeed and show up both as a missing
    // exception and as a second call.
    parent->outcomes.push_back(fails<ConnectionResetException>(REQUEST));
    RetryRequestBroker broker(parent, RetryRequestBroker::DelayCallback());
    Request head;
    EXPECT_THROW(broker.request(head), ConnectionResetException);
    EXPECT_EQ(1, parent->calls);
}

TEST(UserAgentBrokerTest, ReplacesWhateverTheCallerSet)
{
    auto parent = boost::make_shared<Scripted>();
    ProductAndCommentList ours{Product{"kivosync", "3.1"}, std::string("Linux")};
    UserAgentRequestBroker broker(parent, ours);
    Request head;
    head.request.userAgent = ProductAndCommentList{Product{"curl", "8"}};
    broker.request(head);
    EXPECT_TRUE(ours == parent->lastUserAgent);
}

TEST(FilterParentTest, AWeakParentThatHasGoneRefuses)
{
    class Forward : public RequestBrokerFilter
    {
    public:
        using RequestBrokerFilter::RequestBrokerFilter;
        // Asks for the parent anew on each call, so a parent that has gone is noticed here and not
        // used through a stale pointer.
        boost::shared_ptr<ClientRequest> request(Request &head, bool f, BodyCallback b) override
        {
            return parent()->request(head, f, b);
        }
    };
    auto parent = boost::make_shared<Scripted>();
    Forward weak(RequestBroker::ptr(), parent);
    Request head;
    weak.request(head, false, RequestBroker::BodyCallback());
    EXPECT_EQ(1, parent->calls);
    // This was the only owning pointer, as the filter was given the parent as its weak one. The
    // exception expected next can therefore only come from parent().
    parent.reset();
    EXPECT_THROW(weak.request(head, false, RequestBroker::BodyCallback()),
                 OperationAbortedException);
}

}  // namespace
