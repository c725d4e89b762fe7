// A watched registry key edited by another program (tests/platform/regstore.py, which writes
// the store the documented way) while this one runs.
#include "ostrel/config_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <boost/exception/errinfo_api_function.hpp>

#include "log_capture.h"
#include "ostrel/exception.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "platform/waitable.h"
#include "private_registry.h"

// POSIX leaves this declaration to the program. run() hands it to the child, which therefore
// starts with this process's environment as it is at that moment.
extern char **environ;

using namespace Ostrel;
using platform::HKEY;

namespace {

// The bare name works because run() starts programs with posix_spawnp, which searches PATH for a
// name without a slash and takes a path with one as it is.
std::string python()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Runs a program to its end (bounded); returns its exit status, or -1.
int run(std::vector<std::string> argv, int timeoutMs = 60000)
{
    // The spawn call wants writable char pointers. They point into argv, which was taken by value,
    // so the strings stay alive and unmoved until the child has been started.
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(&a[0]);
    // The argument array must end in a null pointer; without it the spawn would read past the
    // vector.
    args.push_back(nullptr);
    pid_t pid;
    // The error comes back as the return value, not through errno. A program that cannot be
    // executed may also show up later as exit status 127, so callers should test for "not 0"
    // rather than for -1 alone.
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has been
    // reaped, so the loop can watch the deadline between polls.
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The blocking wait after the kill collects the dead child, so that a timeout leaves
            // no zombie behind.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A child ended by a signal has no exit status and counts as -1, like a failed start or a
    // timeout.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls a condition until it holds or the time is up. The tests need it because a reload runs on
// the I/O manager's thread, some time after the other program has exited.
template <class F>
bool waitForValue(F cond, int timeoutMs = 10000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        // One last look after the deadline, so that a value which arrived during the final sleep
        // still counts.
        if (std::chrono::steady_clock::now() > deadline)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The same key in two forms: UTF-16 for the registry calls and narrow text for the script's
// command line. They must stay equal, or the script would write to a key that nobody watches.
const std::u16string kConfigKey = u"SOFTWARE\\kivotest\\config";
const char *kConfigPath = "SOFTWARE\\kivotest\\config";

// These variables are registered during static initialisation, before a test runs, so SetUp can
// find them by name. The names there must match these, because SetUp uses each lookup result
// without a null check.
ConfigVar<std::string>::ptr g_text =
    Config::lookup("kivotest.watch.text", std::string("compiled"), "test");
ConfigVar<bool>::ptr g_flag = Config::lookup<bool>("kivotest.watch.flag", false, "test");
ConfigVar<long long>::ptr g_count = Config::lookup<long long>("kivotest.watch.count", 0, "test");
ConfigVar<std::string>::ptr g_layer =
    Config::lookup("kivotest.watch.layer", std::string("compiled"), "test");
ConfigVar<std::string>::ptr g_machineOnly =
    Config::lookup("kivotest.watch.machineonly", std::string("compiled"), "test");

// Gives each test a registry of its own with the watched key already in it, and puts the variables
// back afterwards. The variables are global to the process, so a value left behind would reach the
// next test.
class ConfigMonitorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip leaves SetUp at once and the test body does not run, but TearDown still does. It
        // then finds null pointers and an empty list, which it handles without special cases.
        if (run({python(), "-c", "pass"}) != 0)
            GTEST_SKIP() << "python3 is not installed";
        for (const char *name :
             {"kivotest.watch.text", "kivotest.watch.flag", "kivotest.watch.count",
              "kivotest.watch.layer", "kivotest.watch.machineonly"}) {
            ConfigVarBase::ptr var = Config::lookup(name);
            // The value is kept as text, so one list can hold variables of different types, and
            // fromString puts each of them back.
            m_saved.emplace_back(var, var->toString());
        }
        // The key has to exist before startMonitor, since watching a missing key raises an
        // exception. Closing the handle leaves the key itself in place.
        HKEY k = nullptr;
        ASSERT_EQ(platform::ERROR_SUCCESS,
                  platform::RegCreateKeyExW(platform::HKEY_CURRENT_USER, kConfigKey.c_str(), 0,
                                            nullptr, 0, platform::KEY_ALL_ACCESS, nullptr, &k,
                                            nullptr));
        platform::RegCloseKey(k);
    }

    void TearDown() override
    {
        // As the client does at exit: the monitor goes before its I/O manager stops.
        m_monitor.reset();
        m_io.reset();
        // Restoring comes after the watch has ended; a reload still running could otherwise
        // overwrite a restored value.
        for (auto &s : m_saved)
            s.first->fromString(s.second);
    }

    // Watches the user key as the client does: on an I/O manager with one thread of its own.
    void startMonitor()
    {
        m_io.reset(new IOManager(1, false));
        // Only the user key is watched. Values under the machine key are read just when a test
        // loads them itself.
        m_monitor = Config::monitorRegistry(*m_io, platform::HKEY_CURRENT_USER, kConfigKey);
    }

    // Uses the same order as TearDown. A test calls it before examining what a handler or the log
    // collected; the later resets in TearDown then act on null pointers and do nothing.
    void stopWatching()
    {
        m_monitor.reset();
        m_io.reset();
    }

    // Puts the user store's directory between the command and its arguments. For example
    // {"delete", path, name} runs as: python3 regstore.py delete <dir>/user path name. args must
    // hold at least the command, as args[0] is read unchecked.
    int regstore(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {python(), std::string(KIVO_SOURCE_DIR) +
                                                       "/tests/platform/regstore.py"};
        argv.push_back(args[0]);
        argv.push_back(m_registry.dir() + "/user");
        argv.insert(argv.end(), args.begin() + 1, args.end());
        return run(argv);
    }

    // Its stores go only after TearDown has stopped the watch and restored the variables.
    PrivateRegistry m_registry;
    std::vector<std::pair<ConfigVarBase::ptr, std::string>> m_saved;
    std::unique_ptr<IOManager> m_io;
    Config::RegistryMonitor::ptr m_monitor;
};

}  // namespace

// Each round waits for its value before the next write, so the 30 changes cannot merge into one
// reload. A watch that was not armed again after its first signal would fail at change 2.
TEST_F(ConfigMonitorTest, ValuesWrittenByAnotherProgramReachTheVariableEveryTime)
{
    startMonitor();
    for (int i = 1; i <= 30; ++i) {
        std::string want = "value " + std::to_string(i);
        // The inner quotes are part of the data argument, in the same notation as the quoted
        // strings in the store's .values file.
        ASSERT_EQ(
            0, regstore({"set", kConfigPath, "kivotest.watch.text", "REG_SZ", "\"" + want + "\""}));
        ASSERT_TRUE(waitForValue([&] { return g_text->value() == want; }))
            << "change " << i << " not applied";
    }
    ASSERT_EQ(0, regstore({"set", kConfigPath, "kivotest.watch.count", "REG_QWORD", "131072"}));
    ASSERT_TRUE(waitForValue([&] { return g_count->value() == 131072; }));
}

TEST_F(ConfigMonitorTest, ARapidBurstEndsAtItsLastValueAndNeverGoesBack)
{
    // The handler runs on the monitor's thread, so the list needs a lock. The connection is
    // declared after the mutex and the list and is therefore cut before they are destroyed.
    std::mutex m;
    std::vector<std::string> seen;
    boost::signals2::scoped_connection c = g_text->onValueChange.connect([&](const std::string &v) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(v);
    });
    startMonitor();
    const int kBurst = 300;
    ASSERT_EQ(0, regstore({"burst", kConfigPath, "kivotest.watch.text", std::to_string(kBurst)}));
    ASSERT_TRUE(waitForValue([&] { return g_text->value() == std::to_string(kBurst); }))
        << "last value seen: " << g_text->value();
    // Once the watch has stopped, no reload can add to the list while it is checked.
    stopWatching();
    std::lock_guard<std::mutex> lock(m);
    ASSERT_FALSE(seen.empty());
    // Reloads may skip values, so a list such as 1, 40, 300 passes; 40, 39 or a repeated 40 would
    // not. The comparison is numeric because as text "9" sorts after "10".
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_LT(std::stoi(seen[i - 1]), std::stoi(seen[i])) << "an older value came back";
}

TEST_F(ConfigMonitorTest, PrecedenceMachineThenEnvironmentThenUserHoldsWhileWatching)
{
    HKEY m = nullptr;
    ASSERT_EQ(platform::ERROR_SUCCESS,
              platform::RegCreateKeyExW(platform::HKEY_LOCAL_MACHINE, kConfigKey.c_str(), 0,
                                        nullptr, 0, platform::KEY_ALL_ACCESS, nullptr, &m,
                                        nullptr));
    for (const char *name : {"kivotest.watch.layer", "kivotest.watch.machineonly"}) {
        std::string data;
        // UTF-16 little-endian written by hand: seven letters make 14 bytes and the terminator 2
        // more, 16 in all. The length must be given, since the text would otherwise end at its
        // first zero byte.
        data.assign("m\0a\0c\0h\0i\0n\0e\0\0\0", 16);
        std::u16string n = toUtf16(name);
        ASSERT_EQ(platform::ERROR_SUCCESS,
                  platform::RegSetValueExW(m, n.c_str(), 0, platform::REG_SZ,
                                           reinterpret_cast<const platform::BYTE *>(data.data()),
                                           static_cast<platform::DWORD>(data.size())));
    }
    platform::RegCloseKey(m);
    // The loader lower-cases the name and reads underscores as dots, so this entry addresses
    // kivotest.watch.layer.
    setenv("KIVOTEST_WATCH_LAYER", "environment", 1);
    Config::loadFromRegistry(platform::HKEY_LOCAL_MACHINE, kConfigKey);
    EXPECT_EQ("machine", g_layer->value());
    Config::loadFromEnvironment();
    // The entry has done its work once loaded; removing it keeps it out of later tests in this
    // process.
    unsetenv("KIVOTEST_WATCH_LAYER");
    // The user key is still empty here, so this load changes nothing and the environment's value
    // stands.
    Config::loadFromRegistry(platform::HKEY_CURRENT_USER, kConfigKey);
    EXPECT_EQ("environment", g_layer->value());
    startMonitor();
    ASSERT_EQ(0, regstore({"set", kConfigPath, "kivotest.watch.layer", "REG_SZ", "\"user\""}));
    ASSERT_TRUE(waitForValue([&] { return g_layer->value() == "user"; }));
    EXPECT_EQ("machine", g_machineOnly->value());
    // A value deleted from the user key keeps its effect until the next start.
    ASSERT_EQ(0, regstore({"delete", kConfigPath, "kivotest.watch.layer"}));
    // The text serves as a marker. It was written after the delete, so once it arrives a reload
    // has seen the key without the layer value, and the check below is not merely early.
    ASSERT_EQ(0,
              regstore({"set", kConfigPath, "kivotest.watch.text", "REG_SZ", "\"after delete\""}));
    ASSERT_TRUE(waitForValue([&] { return g_text->value() == "after delete"; }));
    EXPECT_EQ("user", g_layer->value());
}

TEST_F(ConfigMonitorTest, ABadTypedValueIsRefusedWithoutAChangeSignal)
{
    std::atomic<int> flagSignals{0};
    boost::signals2::scoped_connection c = g_flag->onChange.connect([&] { ++flagSignals; });
    startMonitor();
    int round = 0;
    // Four ways to be wrong for a flag: a number other than 0 or 1, text, a binary type, and a
    // DWORD with two bytes instead of four. Each stays in the key until the next round replaces
    // it, so the marker's reload meets it too.
    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{"kivotest.watch.flag", "REG_DWORD", "2"},
          std::vector<std::string>{"kivotest.watch.flag", "REG_SZ", "\"yes\""},
          std::vector<std::string>{"kivotest.watch.flag", "REG_BINARY", "hex:01"},
          std::vector<std::string>{"kivotest.watch.flag", "REG_DWORD", "hex:0100"}}) {
        std::vector<std::string> args = {"set", kConfigPath};
        args.insert(args.end(), bad.begin(), bad.end());
        ASSERT_EQ(0, regstore(args));
        // A later good value in the same key shows the reload has happened.
        std::string marker = "after bad value " + std::to_string(++round);
        ASSERT_EQ(0, regstore({"set", kConfigPath, "kivotest.watch.text", "REG_SZ",
                               "\"" + marker + "\""}));
        ASSERT_TRUE(waitForValue([&] { return g_text->value() == marker; }));
        EXPECT_FALSE(g_flag->value());
        EXPECT_EQ(0, flagSignals.load()) << bad[1] << " " << bad[2];
    }
    ASSERT_EQ(0, regstore({"set", kConfigPath, "kivotest.watch.flag", "REG_DWORD", "1"}));
    ASSERT_TRUE(waitForValue([&] { return g_flag->value(); }));
    EXPECT_EQ(1, flagSignals.load());
}

TEST_F(ConfigMonitorTest, AFailedReArmIsLoggedAndEndsTheWatch)
{
    std::vector<std::string> lines;
    {
        // The capture has to be in place before the watch starts, and the lines are copied out
        // before its scope closes.
        LogCapture log("ostrel:config", WARN);
        startMonitor();
        // Deleting the watched key signals its event; re-arming on the deleted key then fails.
        ASSERT_EQ(platform::ERROR_SUCCESS,
                  platform::SHDeleteKeyW(platform::HKEY_CURRENT_USER, u"SOFTWARE\\kivotest"));
        EXPECT_TRUE(waitForValue([&] { return !log.texts().empty(); }));
        stopWatching();
        lines = log.texts();
    }
    // Exactly one line: the failure is reported once and not retried.
    ASSERT_EQ(1u, lines.size());
    // A find result of 0 means that the line begins with this text.
    EXPECT_EQ(0u, lines[0].find("failed to monitor registry: ")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("RegNotifyChangeKeyValue")) << lines[0];
}

TEST_F(ConfigMonitorTest, ReleasingTheMonitorDuringAReloadLetsItFinish)
{
    HKEY k = nullptr;
    ASSERT_EQ(platform::ERROR_SUCCESS,
              platform::RegOpenKeyExW(platform::HKEY_CURRENT_USER, kConfigKey.c_str(), 0,
                                      platform::KEY_ALL_ACCESS, &k));
    // Zero has the same bytes in either byte order, so the variable can be passed as the stored
    // data directly.
    platform::DWORD zero = 0;
    ASSERT_EQ(platform::ERROR_SUCCESS,
              platform::RegSetValueExW(k, u"kivotest.watch.flag", 0, platform::REG_DWORD,
                                       reinterpret_cast<const platform::BYTE *>(&zero), 4));
    platform::RegCloseKey(k);

    // The monitor is held in a local pointer instead of m_monitor, so that the handler below can
    // drop the owner's reference itself.
    m_io.reset(new IOManager(1, false));
    std::mutex m;
    Config::RegistryMonitor::ptr holder =
        Config::monitorRegistry(*m_io, platform::HKEY_CURRENT_USER, kConfigKey);
    boost::weak_ptr<Config::RegistryMonitor> weak = holder;
    // Stays -1 if the handler never ran; 0 means the monitor died as soon as its owner let go, 1
    // that the running reload still kept it alive.
    std::atomic<int> aliveDuringReload{-1};
    boost::signals2::scoped_connection c = g_flag->onValueChange.connect([&](bool) {
        // The owner lets go in the middle of a reload.
        Config::RegistryMonitor::ptr drop;
        {
            std::lock_guard<std::mutex> lock(m);
            drop.swap(holder);
        }
        // The reference is dropped outside the lock, so the mutex is not held if this turns out to
        // be the last one and the destructor runs here.
        drop.reset();
        aliveDuringReload = weak.expired() ? 0 : 1;
    });
    // One rewrite of the whole file, the documented way, changes both values at once: the flag
    // (whose handler lets go) comes first, the text after it.
    std::string folder = m_registry.dir() + "/user/SOFTWARE/kivotest/config";
    {
        FILE *f = fopen((folder + "/.values.tmp-test01").c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs("KIVOREG 1\n\"kivotest.watch.flag\" REG_DWORD 1\n"
              "\"kivotest.watch.text\" REG_SZ \"applied after the release\"\n",
              f);
        fclose(f);
        // rename replaces the file in one step, so a reader finds either the old content or the
        // complete new one, never half of it.
        ASSERT_EQ(0,
                  rename((folder + "/.values.tmp-test01").c_str(), (folder + "/.values").c_str()));
    }
    // The weak pointer expires once the reload gives up its own reference, so by then the text
    // that follows the flag has had its turn.
    ASSERT_TRUE(waitForValue([&] { return weak.expired(); })) << "the monitor was never released";
    EXPECT_EQ(1, aliveDuringReload.load());
    EXPECT_TRUE(g_flag->value());
    EXPECT_EQ("applied after the release", g_text->value());
    // A signal after the monitor is gone does nothing; the event is no longer registered.
    ASSERT_EQ(0, regstore({"set", kConfigPath, "kivotest.watch.text", "REG_SZ", "\"too late\""}));
    // Calls the handler directly with an expired pointer, as a signal that was already on its way
    // would.
    EXPECT_NO_THROW(Config::RegistryMonitor::onRegistryChange(weak));
    EXPECT_EQ("applied after the release", g_text->value());
}

TEST_F(ConfigMonitorTest, AMissingKeyCannotBeWatched)
{
    try {
        IOManager io(1, false);
        Config::monitorRegistry(io, platform::HKEY_CURRENT_USER, u"SOFTWARE\\nothing\\config");
        ADD_FAILURE() << "no exception";
    } catch (const NativeException &e) {
        // The stored item is itself a const char pointer, so the lookup returns a pointer to that
        // pointer, or null if the exception carries no API name.
        const char *const *api = boost::get_error_info<boost::errinfo_api_function>(e);
        ASSERT_NE(nullptr, api);
        EXPECT_STREQ("RegOpenKeyExW", *api);
    }
}
