// The device list of a sync container against the TLS stand-in: this computer registers once,
// changes reach the server, two devices registering at once both stay listed, and the list's text
// form keeps any name.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_side_util.h"
#include "ostrel/http/broker.h"
#include "ostrel/log_capture_util.h"
#include "sync/services/file_metadata.h"
#include "sync/services/host_authorization.h"

namespace {

using kivotest::StorageSide;
using Sync::HostAuthorization;
typedef std::set<std::string> Hosts;

TEST(HostList, ParseAndFormat)
{
    struct Case
    {
        const char *value;
        Hosts hosts;
    } cases[] = {
        {"", {}},
        {"alpha", {"alpha"}},
        {"beta, alpha", {"alpha", "beta"}},
        // Nothing between two separators is an empty name; nothing after the last one is none.
        {"a, , b", {"", "a", "b"}},
        {"a, b, ", {"a", "b"}},
        {", ", {""}},
        {"a, a", {"a"}},
        // Escapes are read; "+" stays a plus.
        {"x%2C%20y, a+b, %41", {"x, y", "a+b", "A"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(HostAuthorization::parseHostListValue(c.value), c.hosts);
    }
    EXPECT_EQ(HostAuthorization::formatHostList({}), "");
    EXPECT_EQ(HostAuthorization::formatHostList({"b", "a", "x y", "a, b", "k~-._9"}),
              "a, a%2C%20b, b, k~-._9, x%20y");
    Hosts awkward{"", "a, b", ", ", "%41", "caf\xc3\xa9", "plus+sign", "host.example"};
    EXPECT_EQ(HostAuthorization::parseHostListValue(HostAuthorization::formatHostList(awkward)),
              awkward);

    HostAuthorization list;
    list.parseHostList("one, two");
    Hosts got;
    list.getHosts(got);
    EXPECT_EQ(got, (Hosts{"one", "two"}));
    EXPECT_FALSE(list.dirty());
}

TEST(HostList, BackupModeDoesNothing)
{
    HostAuthorization::ptr backup = HostAuthorization::create(false);
    ASSERT_TRUE(dynamic_cast<Sync::BackupModeHostAuthorization *>(backup.get()));
    EXPECT_FALSE(dynamic_cast<Sync::BackupModeHostAuthorization *>(
        HostAuthorization::create(true).get()));
    // No client and no I/O manager are needed: nothing is asked of the server.
    backup->refresh();
    EXPECT_FALSE(backup->registerHost("me"));
    backup->deauthorizeHost("me");
    backup->clear();
    Hosts hosts{"untouched"};
    backup->getHosts(hosts);
    EXPECT_EQ(hosts, Hosts{"untouched"});
}

class HostSide : public StorageSide
{
public:
    HostSide()
        : StorageSide({"zosync:hostauth"}),
          m_ioHandle(&m_io, [](Ostrel::IOManager *) {})
    {
    }

    // The engine holds its I/O manager for as long as the lists live; so does this fixture.
    const boost::shared_ptr<Ostrel::IOManager> &io() { return m_ioHandle; }

    // A device's list, attached as the engine attaches it.
    HostAuthorization::ptr device(Sync::VandrilClientEx::ptr c = Sync::VandrilClientEx::ptr())
    {
        HostAuthorization::ptr h = HostAuthorization::create(true);
        h->setIOManager(io());
        h->setVandrilClient(c ? c : keep(client()));
        return h;
    }

    Sync::VandrilClientEx::ptr keep(Sync::VandrilClientEx::ptr c)
    {
        m_clients.push_back(c);
        return c;
    }

    // What the server holds under zosync.hosts; "(none)" without the entry.
    std::string serverValue()
    {
        Sync::VandrilClientEx::ptr reader = client();
        std::map<std::string, std::string> values;
        run([&] { values = reader->getMetadata({"zosync.hosts"}); });
        auto it = values.find("zosync.hosts");
        return it == values.end() ? "(none)" : it->second;
    }

    void setServerValue(const std::string &value)
    {
        control("POST", "container", R"({"id": 1, "metadata": {"zosync.hosts": ")" + value + "\"}}");
    }

    // How many metadata writes reached the stand-in since the record was last cleared.
    size_t writes()
    {
        std::string requests = control("GET", "requests");
        size_t n = 0;
        for (size_t at = requests.find("\"POST\""); at != std::string::npos;
             at = requests.find("\"POST\"", at + 1))
            ++n;
        return n;
    }

    // Polls the stand-in's request record (bounded) until it holds needle.
    bool waitForRequest(const std::string &needle, int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (control("GET", "requests").find(needle) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    boost::shared_ptr<Ostrel::IOManager> m_ioHandle;
    std::vector<Sync::VandrilClientEx::ptr> m_clients;
};

TEST(HostAuthorizationPeer, ThisComputerRegistersOnce)
{
    HostSide side;
    const std::string me = Sync::getComputerName();
    ASSERT_FALSE(me.empty());
    EXPECT_EQ(side.serverValue(), "(none)");

    HostAuthorization::ptr first = side.device();
    bool added = false;
    side.run([&] {
        first->refresh();
        // No entry on the server: an empty list that must be written.
        EXPECT_TRUE(first->dirty());
        added = first->registerHost(me);
    });
    EXPECT_TRUE(added);
    EXPECT_FALSE(first->dirty());
    EXPECT_EQ(side.serverValue(), HostAuthorization::formatHostList({me}));
    EXPECT_NE(side.logText().find("First connection for this device - added to authorized hosts"),
              std::string::npos);
    EXPECT_NE(side.logText().find("Host authorization changes successfully uploaded"),
              std::string::npos);

    // The next run of the program finds this computer listed and writes nothing.
    side.control("DELETE", "requests");
    HostAuthorization::ptr second = side.device();
    ostreltest::LogCapture capture("zosync:hostauth");
    side.run([&] {
        second->refresh();
        added = second->registerHost(me);
    });
    EXPECT_FALSE(added);
    EXPECT_EQ(side.writes(), 0u);
    std::vector<std::string> debug = capture.texts(Ostrel::DEBUG);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Device already registered."), debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), "No Host authorization changes to upload"),
              debug.end());
    Hosts hosts;
    second->getHosts(hosts);
    EXPECT_EQ(hosts, Hosts{me});
    EXPECT_EQ(side.standIn().refused(), "[]");
}

TEST(HostAuthorizationPeer, StaleListDoesNotDropAnotherDevice)
{
    HostSide side;
    HostAuthorization::ptr alpha = side.device();
    HostAuthorization::ptr beta = side.device();
    side.run([&] {
        // Both read the empty list before either registers.
        alpha->refresh();
        beta->refresh();
        EXPECT_TRUE(alpha->registerHost("alpha"));
        EXPECT_TRUE(beta->registerHost("beta"));
    });
    EXPECT_EQ(side.serverValue(), "alpha, beta");
    Hosts hosts;
    beta->getHosts(hosts);
    EXPECT_EQ(hosts, (Hosts{"alpha", "beta"}));

    // A removal is applied to the current list too: it keeps what another device added.
    side.run([&] {
        EXPECT_TRUE(alpha->registerHost("gamma"));
        beta->deauthorizeHost("alpha");
    });
    EXPECT_EQ(side.serverValue(), "beta, gamma");
}

TEST(HostAuthorizationPeer, RegistrationsAtOnceBothStay)
{
    HostSide side;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        side.setServerValue("");
        HostAuthorization::ptr one = side.device();
        HostAuthorization::ptr two = side.device();
        // Both devices start from the same empty list.
        side.run([&] {
            one->refresh();
            two->refresh();
        });
        std::string a = "one-" + std::to_string(round), b = "two-" + std::to_string(round);
        side.control("DELETE", "requests");
        // The first device's read before its write is held while the second registers.
        side.standIn().fault(
            R"({"kind": "slow", "delay": 2, "method": "HEAD", "match": "/container", "count": 1})");
        std::thread first([&] { side.run([&] { EXPECT_TRUE(one->registerHost(a)); }); });
        ASSERT_TRUE(side.waitForRequest("\"HEAD\"", 30000));
        std::thread second([&] { side.run([&] { EXPECT_TRUE(two->registerHost(b)); }); });
        second.join();
        first.join();
        EXPECT_EQ(HostAuthorization::parseHostListValue(side.serverValue()), (Hosts{a, b}));
        EXPECT_FALSE(one->dirty());
        EXPECT_FALSE(two->dirty());
        Hosts seen;
        one->getHosts(seen);
        EXPECT_EQ(seen, (Hosts{a, b}));
        side.control("DELETE", "fault");
    }
    EXPECT_EQ(side.standIn().refused(), "[]");
}

TEST(HostAuthorizationPeer, DeauthorizeAndClear)
{
    HostSide side;
    side.setServerValue("a, b, c");
    HostAuthorization::ptr h = side.device();
    side.run([&] {
        h->refresh();
        h->deauthorizeHost("b");
    });
    EXPECT_EQ(side.serverValue(), "a, c");

    side.control("DELETE", "requests");
    side.run([&] { h->deauthorizeHost("not-listed"); });
    EXPECT_EQ(side.writes(), 0u);

    // Clearing empties the list on the server, also of a name listed there since the read.
    side.setServerValue("a, c, late");
    side.run([&] { h->clear(); });
    EXPECT_EQ(side.serverValue(), "");
    Hosts hosts{"x"};
    h->getHosts(hosts);
    EXPECT_TRUE(hosts.empty());

    // Clearing an empty list writes nothing.
    side.control("DELETE", "requests");
    side.run([&] { h->clear(); });
    EXPECT_EQ(side.writes(), 0u);
}

TEST(HostAuthorizationPeer, ChangesWaitForClientAndIOManager)
{
    HostSide side;
    HostAuthorization::ptr h = HostAuthorization::create(true);
    // Without a client there is nothing to read.
    h->refresh();
    EXPECT_FALSE(h->dirty());
    side.control("DELETE", "requests");
    EXPECT_TRUE(h->registerHost("later"));
    EXPECT_TRUE(h->dirty());
    Sync::VandrilClientEx::ptr client = side.client();
    h->setVandrilClient(client);
    EXPECT_TRUE(h->registerHost("later2"));
    EXPECT_EQ(side.writes(), 0u);
    EXPECT_EQ(side.serverValue(), "(none)");

    // Once both are there the pending list goes up with the next change.
    h->setIOManager(side.io());
    side.run([&] { h->deauthorizeHost("later2"); });
    EXPECT_EQ(side.serverValue(), "later");
    EXPECT_FALSE(h->dirty());

    // A client that has gone: nothing is read or written.
    client.reset();
    side.control("DELETE", "requests");
    h->refresh();
    EXPECT_TRUE(h->registerHost("gone"));
    EXPECT_EQ(side.writes(), 0u);
}

TEST(HostAuthorizationPeer, CalledFromAThreadWithoutScheduler)
{
    HostSide side;
    HostAuthorization::ptr h = side.device();
    ostreltest::LogCapture capture("zosync:hostauth");
    // This test's own thread has no scheduler: the calls make a temporary one.
    h->refresh();
    EXPECT_TRUE(h->registerHost("from-ui"));
    EXPECT_EQ(side.serverValue(), "from-ui");
    std::vector<std::string> warnings = capture.texts(Ostrel::WARN);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "HostAuthorization::uploadChanges called without scheduler on thread");
    std::vector<std::string> info = capture.texts(Ostrel::INFO);
    EXPECT_NE(std::find(info.begin(), info.end(), "Back to HostAuthorization::uploadChanges"),
              info.end());
}

TEST(HostAuthorizationPeer, FailedWriteStaysPending)
{
    HostSide side;
    HostAuthorization::ptr h = side.device();
    side.run([&] { h->refresh(); });
    side.standIn().fault(R"({"kind": "status", "status": 503, "method": "POST", "match": "/container"})");
    side.run([&] {
        EXPECT_THROW(h->registerHost("first"), Ostrel::HTTP::InvalidResponseException);
    });
    EXPECT_TRUE(h->dirty());
    EXPECT_EQ(side.serverValue(), "(none)");
    // The next change writes the whole list.
    side.run([&] { EXPECT_TRUE(h->registerHost("second")); });
    EXPECT_EQ(side.serverValue(), "first, second");
    EXPECT_FALSE(h->dirty());
}

}  // namespace
