// The quota refresh as the engine runs it, a background task on a one-second tick, against the TLS
// stand-in: the figure follows the server's aggregate, and a failed answer is logged as a server
// error without stopping the runner.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include "engine_side_util.h"
#include "ostrel/log_capture_util.h"
#include "sync/core/background_tasks.h"
#include "sync/transfer/quota.h"

namespace {

class TaskSide : public kivotest::StorageSide
{
public:
    TaskSide() : m_ioHandle(&m_io, [](Ostrel::IOManager *) {})
    {
        tasks = boost::make_shared<Sync::BackgroundTasks>(m_ioHandle, 1);
    }
    ~TaskSide()
    {
        try {
            run([this] { tasks->stop(); });
        } catch (...) {
        }
    }

    // Polls (bounded) until done holds.
    static bool eventually(std::function<bool()> done, int timeoutMs = 30000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }

    Sync::BackgroundTasks::ptr tasks;

private:
    boost::shared_ptr<Ostrel::IOManager> m_ioHandle;
};

TEST(BackgroundTasksPeer, QuotaRefreshFollowsTheServer)
{
    TaskSide side;
    ostreltest::LogCapture serverErrors("zosync:engine", Ostrel::ERROR);
    side.storeFile("/a.txt", "12345");
    Sync::VandrilClientEx::ptr client = side.client();
    Sync::QuotaUsed quota;
    auto every = boost::make_shared<Ostrel::ConfigVar<int>>("kivotest.quotacheck", 1, "test");
    side.run([&] {
        side.tasks->addTask(every,
                            [&] {
                                // What the synchronisers do between refreshes.
                                quota.adjust(1);
                                quota.estimated = true;
                                quota.update(*client);
                                return 0;
                            },
                            "quota", true);
        side.tasks->run();
    });
    EXPECT_TRUE(TaskSide::eventually([&] { return quota.total.load() == 5u && !quota.estimated; }));

    side.storeFile("/b.txt", "1234567");
    EXPECT_TRUE(TaskSide::eventually([&] { return quota.total.load() == 12u; }));

    // A failed answer is the server's error, logged; the next tick tries again.
    side.standIn().fault(
        R"({"kind": "status", "status": 503, "error_code": "42", "match": "/namedObjects"})");
    EXPECT_TRUE(TaskSide::eventually([&] { return !serverErrors.texts(Ostrel::ERROR).empty(); }));
    std::string line = serverErrors.texts(Ostrel::ERROR).front();
    EXPECT_EQ(line.find("quota background task server error - "), 0u) << line;
    EXPECT_NE(line.find("503"), std::string::npos) << line;
    side.storeFile("/c.txt", "123");
    EXPECT_TRUE(TaskSide::eventually([&] { return quota.total.load() == 15u; }));
    side.run([&] { side.tasks->stop(); });
    EXPECT_EQ(side.standIn().refused(), "[]");
}

}  // namespace
