// The extension library in a host it admits (this program is built as "kivosyncshell-testhost"),
// against the client program's status pipe answering from a real engine that syncs against the
// stand-in: the class objects and their COM behaviour, badges for a synced file, a file just
// edited and a file outside the folder, one exchange per item, the log, and answers within the
// time-out with the client program stopped or hanging.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "app/core/badge_engine_util.h"
#include "ostrel/statistics.h"
#include "shell/IPCClient.h"
#include "shell_host_util.h"

namespace {

using namespace shelltest;

long long msSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
        .count();
}

unsigned requestsServed()
{
    return Ostrel::registerStatistic("ipcserver.requesttime",
                                     Ostrel::AverageMinMaxStatistic<unsigned int>("us"))
        ->count.get();
}

// The count once no answered request is still to be counted (unchanged for 100 ms).
unsigned settledCount()
{
    unsigned last = requestsServed();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const unsigned now = requestsServed();
        if (now == last)
            break;
        last = now;
    }
    return last;
}

// Whether the server has counted exactly n requests. A request is counted once its answer was
// written, so the count may lag the answer a moment: it is waited for (bounded).
bool served(unsigned n)
{
    badgetest::waitUntil([&] { return requestsServed() >= n; }, 2000);
    return requestsServed() == n;
}

class ShellHostTest : public badgetest::BadgeEngineTest
{
protected:
    ShellHostTest()
        : stateHome("XDG_STATE_HOME", (dir / "state").string())
    {
        // What the client program keeps in its key: badges on, the sync folder, a debug log.
        setDword(u"ShellStatusBadges", 1);
        setString(u"Folder", folder);
        setDword(u"shell.log", 3);
    }
    ~ShellHostTest() override
    {
        for (IShellIconOverlayIdentifier *&h : handlers)
            if (h)
                h->Release();
    }

    void load()
    {
        library.reset(new Library());
        for (int type = 0; type < 3; ++type) {
            handlers[type] = library->handler(type);
            ASSERT_TRUE(handlers[type]) << type;
        }
    }

    // Which handlers claim the item, asked in badge type order as a shell asks them.
    std::string badges(const std::string &path, bool directory = false)
    {
        std::u16string w = wide(path);
        std::string out;
        for (int type = 0; type < 3; ++type)
            if (handlers[type]->IsMemberOf(w.c_str(), directory ? FILE_ATTRIBUTE_DIRECTORY
                                                                : FILE_ATTRIBUTE_NORMAL) == S_OK)
                out += "YPI"[type];
        return out;
    }

    std::string logText()
    {
        std::ifstream in((dir / "state" / "kivosync" / "shell.log").string());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    kivotest::ScopedEnv stateHome;
    std::unique_ptr<Library> library;
    IShellIconOverlayIdentifier *handlers[3] = {nullptr, nullptr, nullptr};
};

TEST_F(ShellHostTest, ClassObjectsBehaveAsComObjects)
{
    ASSERT_NO_FATAL_FAILURE(load());
    EXPECT_EQ(S_OK, library->registerServer());
    EXPECT_EQ(S_OK, library->unregisterServer());
    EXPECT_EQ(S_FALSE, library->canUnloadNow());  // the handlers hold the module

    void *object = reinterpret_cast<void *>(1);
    const CLSID unknown = {0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, library->getClassObject(unknown, IID_IClassFactory, &object));
    EXPECT_EQ(nullptr, object);
    IClassFactory *factory = nullptr;
    ASSERT_EQ(S_OK, library->getClassObject(kBuiltInOverlayClsids[2], IID_IClassFactory,
                                            reinterpret_cast<void **>(&factory)));
    EXPECT_EQ(CLASS_E_NOAGGREGATION,
              factory->CreateInstance(factory, IID_IShellIconOverlayIdentifier, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IClassFactory, &object));
    EXPECT_EQ(S_OK, factory->LockServer(1));
    factory->Release();

    for (int type = 0; type < 3; ++type) {
        char16_t file[4096] = {};
        int index = -1;
        DWORD flags = 0;
        EXPECT_EQ(S_OK, handlers[type]->GetOverlayInfo(file, 4096, &index, &flags));
        EXPECT_EQ(type, index);
        EXPECT_EQ(ISIOI_ICONFILE | ISIOI_ICONINDEX, flags);
        EXPECT_EQ(wide(KIVO_SHELL_LIBRARY), std::u16string(file));
        int priority = 0;
        EXPECT_EQ(S_OK, handlers[type]->GetPriority(&priority));
        EXPECT_EQ(99, priority);
        IUnknown *unknownItf = nullptr;
        EXPECT_EQ(S_OK, handlers[type]->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&unknownItf)));
        unknownItf->Release();
    }
    // A short icon buffer gets the path cut to fit.
    char16_t shortBuffer[5];
    int index;
    DWORD flags;
    EXPECT_EQ(S_OK, handlers[0]->GetOverlayInfo(shortBuffer, 5, &index, &flags));
    EXPECT_EQ(wide(KIVO_SHELL_LIBRARY).substr(0, 4), std::u16string(shortBuffer));

    for (IShellIconOverlayIdentifier *&h : handlers) {
        EXPECT_EQ(S_FALSE, library->canUnloadNow());
        h->Release();
        h = nullptr;
    }
    EXPECT_EQ(S_OK, library->canUnloadNow());
    const std::string log = logText();
    EXPECT_NE(std::string::npos, log.find("Logging enabled. Shell loaded in kivosyncshell-testhost "
                                          "Codename: kivosync Level: 4"))
        << log;
    EXPECT_NE(std::string::npos, log.find("Shell - No more active objects")) << log;
}

TEST_F(ShellHostTest, BadgesFromTheRunningEngine)
{
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(load());
    const std::string file = syncedFile("a.txt", "synced");

    unsigned before = settledCount();
    EXPECT_EQ("Y", badges(file));
    EXPECT_TRUE(served(before + 1));  // one exchange for the three handlers

    // Right after a local edit: pending.
    badgetest::writeFile(file, "edited, and longer");
    before = settledCount();
    EXPECT_EQ("P", badges(file));
    EXPECT_TRUE(served(before + 1));

    // Outside the folder, the folder itself, a name that only starts like it, or a path over 260
    // characters: no badge and no pipe traffic.
    badgetest::writeFile((dir / "outside.txt").string(), "x");
    before = settledCount();
    EXPECT_EQ("", badges((dir / "outside.txt").string()));
    EXPECT_EQ("", badges(folder, true));
    EXPECT_EQ("", badges(folder + "2/x.txt"));
    EXPECT_EQ("", badges(folder + "/" + std::string(300, 'n')));
    EXPECT_TRUE(served(before));
    // The folder compares without regard to case: such a path is asked about.
    std::string upper = folder;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ("", badges(upper + "/a.txt"));
    EXPECT_TRUE(served(before + 1));

    // The edit is uploaded: up to date again.
    EXPECT_TRUE(badgetest::waitUntil([&] { return badges(file) == "Y"; }, 60000));
    // With the badges switched off in the client program, existing handlers claim nothing.
    setDword(u"ShellStatusBadges", 0);
    EXPECT_TRUE(badgetest::waitUntil([&] { return badges(file).empty(); }, 5000));
    before = settledCount();
    EXPECT_EQ("", badges(file));
    EXPECT_TRUE(served(before));
}

TEST_F(ShellHostTest, NoAnswerMeansNoBadgeWithinTheTimeOut)
{
    ASSERT_NO_FATAL_FAILURE(load());
    const std::string file = folder + "/a.txt";
    badgetest::writeFile(file, "x");
    // The client program is not running: no pipe at all.
    auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ("", badges(file));
    EXPECT_LT(msSince(begun), 1000);
    EXPECT_NE(std::string::npos, logText().find("Pipe not available - Sync client is not running"));

    // A client program that takes connections and never answers: each item waits at most the
    // time-out.
    std::unique_ptr<badgetest::HungServer> hung(
        new badgetest::HungServer(badgetest::socketPath(pipeName)));
    for (int i = 0; i < 3; ++i) {
        begun = std::chrono::steady_clock::now();
        EXPECT_EQ("", badges(file));
        const long long took = msSince(begun);
        EXPECT_GE(took, IPCClient::kTimeoutMs - 50);
        EXPECT_LT(took, IPCClient::kTimeoutMs + 1000);
    }
    EXPECT_NE(std::string::npos, logText().find("No response from Sync server err: 121"));
    hung.reset();

    // The client program starts (again): the next item reconnects and is answered.
    ASSERT_NO_FATAL_FAILURE(startServer());
    unsigned before = settledCount();
    EXPECT_EQ("", badges(file));  // no engine yet: "U"
    EXPECT_TRUE(served(before + 1));
    // It stops while the extension is connected: the next item fails and gets no badge at once.
    stopServer();
    begun = std::chrono::steady_clock::now();
    EXPECT_EQ("", badges(folder + "/b.txt"));
    EXPECT_LT(msSince(begun), IPCClient::kTimeoutMs + 1000);
}

TEST_F(ShellHostTest, BadgesOffAtLoadRefusesEveryClass)
{
    setDword(u"ShellStatusBadges", 0);
    Library lib;
    EXPECT_FALSE(lib.handler(0));
    EXPECT_FALSE(lib.handler(1));
    EXPECT_EQ(S_OK, lib.canUnloadNow());
    // Switched on later: this process still gets nothing (a file manager started afterwards does).
    setDword(u"ShellStatusBadges", 1);
    EXPECT_FALSE(lib.handler(0));
}

}  // namespace
