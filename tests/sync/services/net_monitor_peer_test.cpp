// The network monitor in a network namespace of its own, changed with ip(8): a link that comes up
// and gets a default route, then loses it. Needs the right to make a namespace (root, as in CI).
#include <sched.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/iomanager_iocp.h"
#include "ostrel/log_capture_util.h"
#include "peers/command.h"
#include "sync/services/net_monitor.h"

namespace {

class Counts
{
public:
    void operator()(unsigned int count)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_counts.push_back(count);
    }
    std::vector<unsigned int> get()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counts;
    }
    // Waits (at most 20 s) until n counts have come.
    std::vector<unsigned int> waitFor(size_t n)
    {
        for (int i = 0; i < 2000 && get().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return get();
    }

private:
    std::mutex m_mutex;
    std::vector<unsigned int> m_counts;
};

bool ip(const std::string &arguments)
{
    kivotest::CommandResult r = kivotest::runCommand("ip " + arguments + " 2>&1", "", 30);
    EXPECT_EQ(r.status, 0) << "ip " << arguments << ": " << r.out;
    return r.status == 0;
}

// A link with nothing behind it: a dummy where the kernel has one, else an intermediate functional
// block, which behaves the same for links and routes.
std::string makeLink(const std::string &name)
{
    for (const char *type : {"dummy", "ifb"}) {
        kivotest::CommandResult r = kivotest::runCommand(
            "ip link add " + name + " type " + std::string(type) + " 2>&1", "", 30);
        if (r.status == 0)
            return type;
    }
    return std::string();
}

TEST(NetMonitor, CountsUpLinksWithADefaultRoute)
{
    if (::unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "cannot make a network namespace here (" << std::strerror(errno)
                     << "); the monitor needs one to be tested without touching the machine's "
                        "own network";
    ASSERT_TRUE(kivotest::haveProgram("ip")) << "iproute2 is needed";
    boost::shared_ptr<Ostrel::IOManager> io(new Ostrel::IOManager(2, false, true));
    ostreltest::LogCapture capture("zosync:netmonitor");
    {
        // Only a loopback link, down: nothing has Internet connectivity.
        auto counts = std::make_shared<Counts>();
        NetMonitor::ptr monitor =
            NetMonitor::create(io, [counts](unsigned int n) { (*counts)(n); });
        ASSERT_TRUE(monitor);
        EXPECT_EQ(counts->get(), std::vector<unsigned int>{0});

        ASSERT_FALSE(makeLink("kv0").empty()) << "no link type to test with";
        ASSERT_TRUE(ip("link set kv0 up"));
        ASSERT_TRUE(ip("link set lo up"));
        // Up, but no default route: the count stays 0 and nothing is reported; the route then
        // makes it 1.
        ASSERT_TRUE(ip("route add default dev kv0"));
        EXPECT_EQ(counts->waitFor(2), (std::vector<unsigned int>{0, 1}));
        // A change that leaves the count as it is reports nothing (the next report is the 0).
        ASSERT_TRUE(ip("route add 192.0.2.0/24 dev kv0"));
        ASSERT_TRUE(ip("route del default dev kv0"));
        EXPECT_EQ(counts->waitFor(3), (std::vector<unsigned int>{0, 1, 0}));
        // A second route source: a link going down takes its default route with it.
        ASSERT_TRUE(ip("route add default dev kv0"));
        EXPECT_EQ(counts->waitFor(4), (std::vector<unsigned int>{0, 1, 0, 1}));
        ASSERT_TRUE(ip("link set kv0 down"));
        EXPECT_EQ(counts->waitFor(5), (std::vector<unsigned int>{0, 1, 0, 1, 0}));
        EXPECT_TRUE(monitor->working());
        EXPECT_EQ(NetMonitor::countConnected(), 0);

        // A clean stop while a notification is armed; a later change reaches a new monitor only.
        monitor.reset();
        auto later = std::make_shared<Counts>();
        NetMonitor::ptr second = NetMonitor::create(io, [later](unsigned int n) { (*later)(n); });
        ASSERT_TRUE(second);
        ASSERT_TRUE(ip("link set kv0 up"));
        ASSERT_TRUE(ip("route add default dev kv0"));
        EXPECT_EQ(later->waitFor(2), (std::vector<unsigned int>{0, 1}));
        EXPECT_EQ(counts->get().size(), 5u);
        EXPECT_EQ(NetMonitor::countConnected(), 1);
    }
    EXPECT_FALSE(capture.contains("NetMonitor failed")) << capture.all();
    io->stop();
}

}  // namespace
