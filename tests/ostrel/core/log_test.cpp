/*
 * Tests the logger tree, the masks that set levels, and delivery to sinks. Loggers and masks are
 * global to the process, so each test works on named loggers, and the fixture resets the masks
 * afterwards. Most tests follow one path: set masks, attach a sink, log through the macros, detach
 * the sink and compare what it received. Small local sinks throw, log again or change the last
 * error to probe delivery itself.
 */
#include "ostrel/log.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "ostrel/config.h"
#include "platform/winerror.h"

using namespace Ostrel;

namespace {

struct Message
{
    std::string logger;
    LogLevel level;
    std::string text;
};

class RecordingSink : public LogSink
{
public:
    void log(const std::string &logger, boost::posix_time::ptime, unsigned long long, unsigned long,
             void *, LogLevel level, const std::string &str, const char *, int) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back({logger, level, str});
    }
    // Swapping under the lock hands over the messages so far and leaves the sink empty, so a
    // second call returns only newer ones.
    std::vector<Message> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Message> result;
        result.swap(messages);
        return result;
    }
    std::mutex mutex;
    std::vector<Message> messages;
};

// Logs from inside delivery; must be dropped, not recurse.
class ReentrantSink : public LogSink
{
public:
    explicit ReentrantSink(Logger::ptr target) : target(target) {}
    void log(const std::string &, boost::posix_time::ptime, unsigned long long, unsigned long,
             void *, LogLevel, const std::string &str, const char *, int) override
    {
        ++calls;
        // FATAL passes even inside a sink, so without this test the sink would call itself without
        // end. The nested call skips this branch and only tries the ERROR.
        if (str != "fatal from inside a sink")
            OSTREL_LOG_FATAL(target) << "fatal from inside a sink";
        OSTREL_LOG_ERROR(target) << "error from inside a sink";
    }
    Logger::ptr target;
    int calls = 0;
};

// Restores every mask after a test.
class LogTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // With these three masks empty and the other three matching every name, loggers return to
        // INFO, the level that later tests assume.
        for (const char *name : {"log.tracemask", "log.debugmask", "log.verbosemask"})
            Config::lookup(name)->fromString("");
        for (const char *name : {"log.infomask", "log.warnmask", "log.errormask"})
            Config::lookup(name)->fromString(".*");
    }
    void setMask(const char *name, const char *value)
    {
        // A failed ASSERT leaves only this helper; the calling test records the failure and goes
        // on.
        ASSERT_TRUE(Config::lookup(name)->fromString(value));
    }
};

}  // namespace

TEST_F(LogTest, LookupBuildsTheTreeAndNormalisesNames)
{
    Logger::ptr a = Log::lookup("test:tree::leaf");
    // Doubled, leading and trailing colons are dropped, so all three spellings reach the same
    // logger object.
    EXPECT_EQ("test:tree:leaf", a->name());
    EXPECT_EQ(a, Log::lookup("test:tree:leaf:"));
    EXPECT_EQ(a, Log::lookup(":test:tree:leaf"));
    EXPECT_EQ(Log::root(), Log::lookup(""));
    EXPECT_EQ(Log::root(), Log::lookup(":::"));
    EXPECT_EQ(":", Log::root()->name());
    std::vector<std::string> order;
    Log::visit([&](Logger::ptr l) {
        if (l == Log::root() || l->name().compare(0, 4, "test") == 0)
            order.push_back(l->name());
    });
    // The four are the root, "test", "test:tree" and "test:tree:leaf"; other tests in the same
    // process may have added more under "test".
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(":", order[0]);
    // Breadth-first: "test" before "test:tree" before "test:tree:leaf".
    auto pos = [&](const char *n) {
        return std::find(order.begin(), order.end(), n) - order.begin();
    };
    EXPECT_LT(pos("test"), pos("test:tree"));
    EXPECT_LT(pos("test:tree"), pos("test:tree:leaf"));
}

TEST_F(LogTest, MasksMatchWholeNames)
{
    Logger::ptr streams = Log::lookup("ostrel:streams");
    Logger::ptr zlib = Log::lookup("ostrel:streams:zlib");
    Logger::ptr ssl = Log::lookup("ostrel:streams:ssl");
    Logger::ptr transfer = Log::lookup("ostrel:stream:transfer");
    Logger::ptr socket = Log::lookup("ostrel:socket");
    Logger::ptr ostrel = Log::lookup("ostrel");
    // The pattern matches "ostrel:streams" itself, as ".*" may be empty, but not
    // "ostrel:stream:transfer", which has a colon where the pattern needs an "s".
    setMask("log.debugmask", "ostrel:streams.*");
    EXPECT_EQ(DEBUG, streams->level());
    EXPECT_EQ(DEBUG, zlib->level());
    EXPECT_EQ(DEBUG, ssl->level());
    EXPECT_EQ(INFO, transfer->level());
    EXPECT_EQ(INFO, socket->level());
    // The new value replaces the old pattern. "ostrel" must match the whole name, so
    // "ostrel:streams" falls back to INFO through the info mask.
    setMask("log.debugmask", "ostrel");
    EXPECT_EQ(DEBUG, ostrel->level());
    EXPECT_EQ(INFO, streams->level());
    setMask("log.tracemask", "ostrel:socket");
    EXPECT_EQ(TRACE, socket->level());
}

TEST_F(LogTest, NoMatchingMaskMeansFatal)
{
    Logger::ptr socket = Log::lookup("ostrel:socket");
    // The more detailed masks are already empty here, so clearing these three leaves no mask that
    // matches any logger.
    setMask("log.errormask", "");
    setMask("log.warnmask", "");
    setMask("log.infomask", "");
    EXPECT_EQ(FATAL, Log::root()->level());
    EXPECT_EQ(FATAL, socket->level());
    setMask("log.warnmask", "ostrel:socket");
    EXPECT_EQ(WARN, socket->level());
}

TEST_F(LogTest, InvalidMaskActsAsItsDefault)
{
    Logger::ptr l = Log::lookup("test:invalidmask");
    setMask("log.tracemask", "test:invalidmask");
    EXPECT_EQ(TRACE, l->level());
    // An unclosed group is not a valid regular expression. Setting it still succeeds, but the
    // trace mask then acts as empty and the info mask decides the level.
    setMask("log.tracemask", "(");
    EXPECT_EQ(INFO, l->level());
    setMask("log.infomask", "[");  // default ".*" still applies
    EXPECT_EQ(INFO, l->level());
}

TEST_F(LogTest, NewLoggersStartAtInfoUntilTheNextMaskChange)
{
    setMask("log.debugmask", "test:late.*");
    // This must be the first lookup of the name in the process; an existing logger would have gone
    // to DEBUG with the mask change above.
    Logger::ptr late = Log::lookup("test:late:one");
    EXPECT_EQ(INFO, late->level());
    // The pattern need not match the logger: changing any mask recomputes the levels, and the
    // debug mask set earlier now takes effect.
    setMask("log.verbosemask", "nothing");
    EXPECT_EQ(DEBUG, late->level());
}

TEST_F(LogTest, DeliveryGoesUpTheTreeWithTheIssuingName)
{
    auto rootSink = boost::make_shared<RecordingSink>();
    auto midSink = boost::make_shared<RecordingSink>();
    Logger::ptr mid = Log::lookup("test:deliver");
    Logger::ptr leaf = Log::lookup("test:deliver:leaf");
    Log::root()->addSink(rootSink);
    mid->addSink(midSink);
    setMask("log.debugmask", "test:deliver:leaf");
    // The level is checked on the issuing logger only: leaf is at DEBUG, so the message also
    // reaches the sinks of mid and root, which are both at INFO.
    OSTREL_LOG_DEBUG(leaf) << "hello " << 42;
    OSTREL_LOG_TRACE(leaf) << "too detailed";
    OSTREL_LOG_DEBUG(mid) << "mid is at info";
    OSTREL_LOG_INFO(leaf) << "";  // empty messages are dropped
    Log::root()->removeSink(rootSink);
    mid->removeSink(midSink);
    auto atRoot = rootSink->take();
    auto atMid = midSink->take();
    ASSERT_EQ(1u, atRoot.size());
    EXPECT_EQ("test:deliver:leaf", atRoot[0].logger);
    EXPECT_EQ(DEBUG, atRoot[0].level);
    EXPECT_EQ("hello 42", atRoot[0].text);
    ASSERT_EQ(1u, atMid.size());
    EXPECT_EQ("hello 42", atMid[0].text);
}

TEST_F(LogTest, DisabledStatementsFormatNothing)
{
    Logger::ptr l = Log::lookup("test:lazy");
    int evaluated = 0;
    // The counter shows whether the macro evaluated its stream operands; at INFO the DEBUG
    // statement must skip them altogether.
    auto expensive = [&] {
        ++evaluated;
        return "x";
    };
    OSTREL_LOG_DEBUG(l) << expensive();
    EXPECT_EQ(0, evaluated);
    OSTREL_LOG_INFO(l) << expensive();
    EXPECT_EQ(1, evaluated);
}

TEST_F(LogTest, FatalAlwaysPassesAndSinksCannotRecurse)
{
    Logger::ptr l = Log::lookup("test:fatal");
    setMask("log.errormask", "");
    setMask("log.warnmask", "");
    setMask("log.infomask", "");
    auto recorder = boost::make_shared<RecordingSink>();
    auto reentrant = boost::make_shared<ReentrantSink>(l);
    // The recorder is attached first because the order expected below needs it to get "delivered"
    // before the other sink issues its nested FATAL.
    l->addSink(recorder);
    l->addSink(reentrant);
    OSTREL_LOG_ERROR(l) << "dropped: level is FATAL";
    OSTREL_LOG_FATAL(l) << "delivered";
    l->removeSink(recorder);
    l->removeSink(reentrant);
    auto got = recorder->take();
    // The FATAL from outside, plus the FATAL the re-entrant sink wrote (FATAL passes even inside a
    // sink); the re-entrant ERROR is dropped.
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("delivered", got[0].text);
    EXPECT_EQ("fatal from inside a sink", got[1].text);
    // One call is for "delivered" and one for the nested FATAL; a delivered ERROR would have
    // raised the count.
    EXPECT_EQ(2, reentrant->calls);
}

TEST_F(LogTest, DeliveryKeepsTheLastError)
{
    Logger::ptr l = Log::lookup("test:lasterror");
    class Clobber : public LogSink
    {
        void log(const std::string &, boost::posix_time::ptime, unsigned long long, unsigned long,
                 void *, LogLevel, const std::string &, const char *, int) override
        {
            // Sets a value different from the one the test stores before logging, so the check
            // fails unless delivery restores the caller's error.
            platform::SetLastError(87);
        }
    };
    auto sink = boost::make_shared<Clobber>();
    l->addSink(sink);
    platform::SetLastError(10054);
    OSTREL_LOG_INFO(l) << "message";
    EXPECT_EQ(10054u, platform::GetLastError());
    l->removeSink(sink);
}

TEST_F(LogTest, SinkThatThrowsClearsTheFlag)
{
    Logger::ptr l = Log::lookup("test:throwing");
    class Thrower : public LogSink
    {
        void log(const std::string &, boost::posix_time::ptime, unsigned long long, unsigned long,
                 void *, LogLevel, const std::string &, const char *, int) override
        {
            throw std::runtime_error("sink failed");
        }
    };
    auto sink = boost::make_shared<Thrower>();
    l->addSink(sink);
    EXPECT_THROW({ OSTREL_LOG_INFO(l) << "boom"; }, std::runtime_error);
    l->removeSink(sink);
    // enabled() is false while a fiber is inside logging, so a flag left set by the exception
    // would show here and silence later messages.
    EXPECT_TRUE(l->enabled(INFO));
}

TEST_F(LogTest, SinksChangeSafelyWhileOtherThreadsLog)
{
    Logger::ptr l = Log::lookup("test:concurrent");
    auto steady = boost::make_shared<RecordingSink>();
    l->addSink(steady);
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    std::atomic<int> sent{0};
    for (int t = 0; t < 3; ++t)
        loggers.emplace_back([&] {
            // The flag is tested only between messages, so a thread that has logged also counts
            // that message before it ends.
            while (!stop) {
                OSTREL_LOG_INFO(l) << "m";
                ++sent;
            }
        });
    for (int i = 0; i < 2000; ++i) {
        // Each round changes the sink list twice while three threads deliver through it; the
        // steady sink must not miss a message because of that.
        auto transient = boost::make_shared<RecordingSink>();
        l->addSink(transient);
        l->removeSink(transient);
    }
    stop = true;
    // Joining first makes sent final and completes every delivery before the steady sink is
    // removed, so the two counts can be compared exactly.
    for (auto &t : loggers)
        t.join();
    l->removeSink(steady);
    EXPECT_EQ(static_cast<size_t>(sent.load()), steady->take().size());
}
