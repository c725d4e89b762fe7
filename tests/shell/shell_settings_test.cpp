// The extension's settings and parts without a file manager: code names, host levels, class
// identifiers (text, braces, the app key's values), the sync folder and log settings, the pipe
// client against a scripted server (cache, over-long replies, reconnects), and the library
// refusing a program that is not a file manager.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <boost/filesystem.hpp>

#include "app/core/badge_engine_util.h"
#include "peers/scoped_env.h"
#include "platform/namedpipe.h"
#include "shell/ConfigUtils.h"
#include "shell/Guids.h"
#include "shell/IPCClient.h"
#include "shell_host_util.h"

namespace {

using namespace shelltest;

class ShellSettingsTest : public ::testing::Test
{
protected:
    ShellSettingsTest()
        : temp("kivo-shellset-%%%%-%%%%"),
          dir(temp.dir),
          registry("KIVOSYNC_REGISTRY_USER", (dir / "reg").string()),
          state("XDG_STATE_HOME", (dir / "state").string())
    {}
    badgetest::TempRuntime temp;
    boost::filesystem::path dir;
    kivotest::ScopedEnv registry, state;
};

TEST(ShellNames, CodeNameFromTheLibraryFileName)
{
    const std::pair<const char *, const char *> cases[] = {
        {"libkivosyncshell.so", "kivosync"}, {"KivoSyncShell.so", "kivosync"},
        {"libfooshell.so.1", "foo"},          {"libshell.so", ""},
        {"libkivosync.so", ""},               {"libkivosyncshell.dll", ""}};
    for (const auto &c : cases)
        EXPECT_EQ(c.second, codeNameOfFile(c.first)) << c.first;
}

TEST(ShellNames, HostLevels)
{
    EXPECT_EQ(HOST_SHELL, hostLevelOf("nautilus"));
    EXPECT_EQ(HOST_SHELL, hostLevelOf("kivosyncshell-testhost"));
    for (const char *other : {"gedit", "nautilus-old", "", "explorer.exe", "test_shell_settings"})
        EXPECT_EQ(HOST_REFUSED, hostLevelOf(other)) << other;
}

TEST(ShellGuids, TextForms)
{
    CLSID g;
    ASSERT_EQ(S_OK, CLSIDFromString(u"{0c6c4200-C589-11D0-999A-00C04FD655E1}", &g));
    EXPECT_EQ(IID_IShellIconOverlayIdentifier, g);
    EXPECT_EQ("{0C6C4200-C589-11D0-999A-00C04FD655E1}", guidText(g));
    for (const char16_t *bad : {u"0C6C4200-C589-11D0-999A-00C04FD655E1", u"{0C6C4200-C589-11D0-999A-00C04FD655E}",
                                u"{0C6C4200-C589-11D0-999A-00C04FD655EX}", u"{0C6C4200+C589-11D0-999A-00C04FD655E1}",
                                u""}) {
        CLSID untouched = kBuiltInOverlayClsids[0];
        EXPECT_EQ(E_INVALIDARG, CLSIDFromString(bad, &untouched));
        EXPECT_EQ(kBuiltInOverlayClsids[0], untouched);
    }
    EXPECT_EQ("{abc}", braceGuidText("abc"));
    EXPECT_EQ("{abc}", braceGuidText("{abc"));
    EXPECT_EQ("{abc}", braceGuidText("abc}"));
    EXPECT_EQ("{abc}", braceGuidText("{abc}"));
}

TEST_F(ShellSettingsTest, OverlayGuidsFromTheAppKey)
{
    CLSID got[3] = {};
    // No values at all: the built-in identifiers.
    ASSERT_TRUE(loadOverlayGuids("kivosync", got));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kBuiltInOverlayClsids[i], got[i]);
    // Values with and without braces.
    setString(u"overlay.uptodate", "11111111-2222-3333-4444-555555555555");
    setString(u"overlay.pendingchanges", "{11111111-2222-3333-4444-555555555556}");
    setString(u"overlay.notuploaded", "{11111111-2222-3333-4444-555555555557");
    ASSERT_TRUE(loadOverlayGuids("kivosync", got));
    EXPECT_EQ("{11111111-2222-3333-4444-555555555555}", guidText(got[0]));
    EXPECT_EQ("{11111111-2222-3333-4444-555555555557}", guidText(got[2]));
    // A value that is no GUID: failure, those before it keep their values.
    setString(u"overlay.pendingchanges", "not a guid");
    CLSID partial[3] = {};
    EXPECT_FALSE(loadOverlayGuids("kivosync", partial));
    EXPECT_EQ(got[0], partial[0]);
    EXPECT_EQ(CLSID{}, partial[2]);
    // One missing: failure.
    platform::HKEY key = appKey();
    platform::RegDeleteValueW(key, u"overlay.pendingchanges");
    platform::RegCloseKey(key);
    EXPECT_FALSE(loadOverlayGuids("kivosync", partial));
}

TEST_F(ShellSettingsTest, FolderAndLogSettings)
{
    // The values are kept between decisions until the key's change notification arrives, which
    // takes a moment: each change is waited for (bounded).
    auto folderBecomes = [](const std::string &expected) {
        return badgetest::waitUntil([&] { return badgeFolder("kivosync") == expected; }, 5000);
    };
    EXPECT_FALSE(badgesEnabled("kivosync"));  // no key at all
    setString(u"Folder", "/home/a/Sync");
    EXPECT_TRUE(folderBecomes(""));  // badges off
    setDword(u"ShellStatusBadges", 1);
    EXPECT_TRUE(folderBecomes("/home/a/Sync"));
    EXPECT_TRUE(badgesEnabled("kivosync"));
    const std::string long200 = "/" + std::string(199, 'f');
    setString(u"Folder", long200);
    EXPECT_TRUE(folderBecomes(long200));
    setString(u"Folder", "/" + std::string(259, 'f'));  // 260 characters leave no room for the zero
    EXPECT_TRUE(folderBecomes(""));
    setString(u"Folder", "/home/b");
    EXPECT_TRUE(folderBecomes("/home/b"));
    setDword(u"ShellStatusBadges", 0);
    EXPECT_TRUE(folderBecomes(""));
    EXPECT_FALSE(badgesEnabled("kivosync"));
    EXPECT_FALSE(badgesEnabled("other"));
    // The key deleted and made again: seen as well.
    platform::RegDeleteTreeW(platform::HKEY_CURRENT_USER, u"SOFTWARE\\kivosync");
    setDword(u"ShellStatusBadges", 1);
    setString(u"Folder", "/home/c");
    EXPECT_TRUE(folderBecomes("/home/c"));

    platform::DWORD level = 7;
    EXPECT_EQ("", shellLogSetting("kivosync", level));
    EXPECT_EQ(0u, level);
    setDword(u"shell.log", 2);
    EXPECT_EQ((dir / "state" / "kivosync" / "shell.log").string(), shellLogSetting("kivosync", level));
    EXPECT_EQ(2u, level);
    setDword(u"shell.log", 0xffffffffu);  // negative
    EXPECT_EQ("", shellLogSetting("kivosync", level));
}

// A scripted status server: answers each request with the next reply of its script ("" closes the
// connection); counts the requests it read.
class ScriptedServer
{
public:
    ScriptedServer(const std::string &path, std::vector<std::string> script)
        : m_script(std::move(script))
    {
        m_listen = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a;
        if (!platform::fillSocketAddress(path, a))
            throw std::runtime_error(platform::socketPathTooLong(path));
        ::unlink(path.c_str());
        if (::bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_listen, 4) != 0)
            throw std::runtime_error("cannot listen");
        m_thread = std::thread([this] { run(); });
    }
    ~ScriptedServer()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    int requests() const { return m_requests; }

private:
    void run()
    {
        size_t next = 0;
        while (next < m_script.size()) {
            int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                return;
            char buffer[2048];
            while (next < m_script.size()) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                ++m_requests;
                const std::string &reply = m_script[next++];
                if (reply.empty())
                    break;
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }
    int m_listen;
    std::vector<std::string> m_script;
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

TEST_F(ShellSettingsTest, PipeClientCacheLongRepliesAndReconnects)
{
    const std::u16string name = makePipeName("kivosync");
    ScriptedServer server(badgetest::socketPath(name),
                          {"Y", "P", std::string(40, 'Y'), "", "I", "YY"});
    IPCClient client(name);
    std::string reply;
    ASSERT_TRUE(client.transact("F\\/s/a?", reply, false));
    EXPECT_EQ("Y", reply);
    // The same request from a handler that may use the cache: no exchange.
    ASSERT_TRUE(client.transact("F\\/s/a?", reply, true));
    EXPECT_EQ("Y", reply);
    EXPECT_EQ(1, server.requests());
    // Without the cache it is asked again; a different request is asked anyway.
    ASSERT_TRUE(client.transact("F\\/s/a?", reply, false));
    EXPECT_EQ("P", reply);
    // A reply over 32 bytes is a failure and drops the connection.
    EXPECT_FALSE(client.transact("F\\/s/b?", reply, true));
    // The other handlers asking about the same item fail at once, without an exchange.
    EXPECT_FALSE(client.transact("F\\/s/b?", reply, true));
    EXPECT_EQ(3, server.requests());
    // The next call connects again; the server closes on it: a failure.
    EXPECT_FALSE(client.transact("F\\/s/c?", reply, true));
    // ... and the one after reconnects and is answered.
    ASSERT_TRUE(client.transact("F\\/s/d?", reply, true));
    EXPECT_EQ("I", reply);
    // A two-byte reply comes back as it is; the handlers refuse its length.
    ASSERT_TRUE(client.transact("F\\/s/e?", reply, true));
    EXPECT_EQ("YY", reply);
    EXPECT_EQ(6, server.requests());
    // The last answered request still serves the cache after a failure.
    ASSERT_TRUE(client.transact("F\\/s/e?", reply, true));
    EXPECT_EQ("YY", reply);
}

// A pipe whose program takes no connection now: its socket is there, nothing listens on it.
std::shared_ptr<void> busyPipe(const std::string &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a;
    if (!platform::fillSocketAddress(path, a)) {
        ::close(fd);
        throw std::runtime_error(platform::socketPathTooLong(path));
    }
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot bind " + path);
    return std::shared_ptr<void>(nullptr, [fd, path](void *) {
        ::close(fd);
        ::unlink(path.c_str());
    });
}

// Each question counts as answered, as left unanswered by a program that is there (its time-out
// passed, its pipe took no connection, or the program is given up on), or as neither.
TEST_F(ShellSettingsTest, PipeClientCountsTheQuestionsAnsweredAndLeftUnanswered)
{
    const std::u16string name = makePipeName("kivosync");
    const std::string path = badgetest::socketPath(name);
    const unsigned long kGivenUp = IPCClient::kMaxTimeoutsInRow;
    auto scripted = [&](std::vector<std::string> script) {
        return [&path, script] { return std::make_shared<ScriptedServer>(path, script); };
    };
    const struct
    {
        const char *name;
        std::function<std::shared_ptr<void>()> serve;  // the pipe while the questions are put
        unsigned long questions, answered, unanswered;
    } cases[] = {
        {"answered", scripted({"Y", "U"}), 2, 2, 0},
        {"reply too long", scripted({std::string(40, 'Y')}), 1, 0, 0},
        {"pipe closed", scripted({""}), 1, 0, 0},
        {"no program",
         [&path] {
             ::unlink(path.c_str());
             return std::shared_ptr<void>();
         },
         1, 0, 0},
        {"pipe busy", [&path] { return busyPipe(path); }, 2, 0, 2},
        {"no answer, then given up on",
         [&path] { return std::make_shared<badgetest::HungServer>(path); }, kGivenUp + 2, 0,
         kGivenUp + 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<void> server = c.serve();
        IPCClient client(name, 100);
        std::string reply;
        for (unsigned long i = 0; i < c.questions; ++i)
            client.transact("F\\/s/" + std::to_string(i) + "?", reply, false);
        unsigned long answered = 99, unanswered = 99;
        client.answerCounts(answered, unanswered);
        EXPECT_EQ(c.answered, answered);
        EXPECT_EQ(c.unanswered, unanswered);
        if (c.unanswered > kGivenUp) {
            EXPECT_EQ(kGivenUp, client.exchanges());  // the rest were not sent
        }
    }
}

TEST_F(ShellSettingsTest, LibraryRefusesAProgramThatIsNoFileManager)
{
    setDword(u"ShellStatusBadges", 1);
    setString(u"Folder", "/home/a/Sync");
    Library lib;
    EXPECT_FALSE(lib.handler(0));
    void *object = reinterpret_cast<void *>(1);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
              lib.getClassObject(kBuiltInOverlayClsids[1], IID_IClassFactory, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(SELFREG_E_CLASS, lib.registerServer());
    EXPECT_EQ(S_OK, lib.canUnloadNow());
}

}  // namespace
