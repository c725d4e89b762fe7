// Logging from fibers: the "inside logging" flag belongs to the fiber, and sinks may be added and
// removed while other threads deliver messages.
#include "ostrel/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/fiber.h"
#include "platform/winerror.h"

using namespace Ostrel;

namespace {

// Records each message; while delivering the first one it can hand its thread to another fiber
// (the test's "other"), and it logs itself to prove that its own output is suppressed.
struct SwitchingSink : LogSink
{
    std::mutex mutex;
    std::vector<std::string> messages;
    Logger::ptr logger;
    bool switchOnFirst = true;
    void log(const std::string &, boost::posix_time::ptime, unsigned long long, unsigned long,
             void *, LogLevel, const std::string &str, const char *, int) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(str);
        }
        OSTREL_LOG_INFO(logger) << "from inside the sink " << str;
        if (switchOnFirst && str == "first fiber") {
            switchOnFirst = false;
            Fiber::yield();  // back to the test, still inside delivery of "first fiber"
        }
    }
};

struct CountingSink : LogSink
{
    std::atomic<long> count{0};
    void log(const std::string &, boost::posix_time::ptime, unsigned long long, unsigned long,
             void *, LogLevel, const std::string &, const char *, int) override
    {
        ++count;
    }
};

}  // namespace

TEST(LogFiberTest, TwoFibersOnOneThreadLogIndependently)
{
    Logger::ptr logger = Log::lookup("test:logfiber:independent");
    logger->setLevel(INFO);
    boost::shared_ptr<SwitchingSink> sink(new SwitchingSink);
    sink->logger = logger;
    logger->addSink(sink);

    Fiber::ptr first(new Fiber([&] { OSTREL_LOG_INFO(logger) << "first fiber"; }));
    Fiber::ptr second(new Fiber([&] {
        EXPECT_TRUE(logger->enabled(INFO));
        OSTREL_LOG_INFO(logger) << "second fiber";
    }));
    first->call();  // suspended inside the sink, its flag set
    EXPECT_EQ(Fiber::HOLD, first->state());
    EXPECT_TRUE(logger->enabled(INFO));  // this fiber is not inside logging
    second->call();  // neither is the second one
    EXPECT_EQ(Fiber::TERM, second->state());
    first->call();
    EXPECT_EQ(Fiber::TERM, first->state());
    // After delivery the first fiber's flag is clear again.
    Fiber::ptr again(new Fiber([&] { OSTREL_LOG_INFO(logger) << "third"; }));
    first.swap(again);
    first->call();
    logger->removeSink(sink);
    // Nothing the sink logged from inside reached it.
    EXPECT_EQ((std::vector<std::string>{"first fiber", "second fiber", "third"}), sink->messages);
}

TEST(LogFiberTest, FatalIsDeliveredFromInsideASink)
{
    Logger::ptr logger = Log::lookup("test:logfiber:fatal");
    struct FatalSink : LogSink
    {
        Logger::ptr logger;
        std::vector<std::string> messages;
        void log(const std::string &, boost::posix_time::ptime, unsigned long long, unsigned long,
                 void *, LogLevel, const std::string &str, const char *, int) override
        {
            messages.push_back(str);
            if (str == "outer")
                OSTREL_LOG_FATAL(logger) << "fatal inside";
        }
    };
    boost::shared_ptr<FatalSink> sink(new FatalSink);
    sink->logger = logger;
    logger->addSink(sink);
    OSTREL_LOG_INFO(logger) << "outer";
    logger->removeSink(sink);
    EXPECT_EQ((std::vector<std::string>{"outer", "fatal inside"}), sink->messages);
}

TEST(LogFiberTest, LoggingKeepsTheLastError)
{
    Logger::ptr logger = Log::lookup("test:logfiber:lasterror");
    boost::shared_ptr<CountingSink> sink(new CountingSink);
    logger->addSink(sink);
    Fiber::ptr fiber(new Fiber([&] {
        platform::SetLastError(platform::ERROR_ACCESS_DENIED);
        OSTREL_LOG_INFO(logger) << "keeps the error";
        EXPECT_EQ(platform::ERROR_ACCESS_DENIED, platform::GetLastError());
    }));
    fiber->call();
    logger->removeSink(sink);
    EXPECT_EQ(1, sink->count.load());
}

TEST(LogFiberTest, SinksChangeWhileOtherThreadsLog)
{
    // Writers log without pause while another thread adds and removes sinks: every message goes
    // to a whole list (old or new), and the sink that stays attached sees every message.
    Logger::ptr logger = Log::lookup("test:logfiber:concurrent");
    logger->setLevel(INFO);
    boost::shared_ptr<CountingSink> steady(new CountingSink);
    logger->addSink(steady);
    constexpr int kWriters = 3, kMessages = 3000;
    std::atomic<bool> writing{true};
    std::thread changer([&] {
        std::vector<boost::shared_ptr<CountingSink>> extra;
        for (int i = 0; writing.load() && i < 100000; ++i) {
            boost::shared_ptr<CountingSink> s(new CountingSink);
            logger->addSink(s);
            extra.push_back(s);
            if (extra.size() > 4) {
                logger->removeSink(extra.front());
                extra.erase(extra.begin());
            }
            if (i % 50 == 0)
                std::this_thread::yield();
        }
        for (auto &s : extra)
            logger->removeSink(s);
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kMessages; ++i)
                OSTREL_LOG_INFO(logger) << "writer " << w << " message " << i;
        });
    }
    for (auto &t : writers)
        t.join();
    writing = false;
    changer.join();
    logger->removeSink(steady);
    EXPECT_EQ(kWriters * kMessages, steady->count.load());
}
