// The installer actions as an installer meets them: libsetupaid.so opened by name, each action
// called with a property session, against a temporary home, configuration folder and registry
// store, and against running copies of a small program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/registry.h"
#include "setupaid/property_session.h"
#include "setupaid_test_util.h"

// Loads the installer library with dlopen and calls its exported actions through function
// pointers. Tests of a single action fill a PropertySession, run the action in this process, then
// compare its result, the properties or log lines it left, and the files, keys or processes it
// should and should not have touched. The uninstall tests first point the home, configuration and
// registry variables into a temporary folder. The closing tests spawn real copies of a small
// program from two paths that share a file name. The last test instead runs a separate runner
// executable through the shell and reads the registry store's files directly.
extern char **environ;

namespace {

namespace fs = std::filesystem;
// Must match the exported functions' real signature: dlsym returns an untyped address, so the
// compiler cannot check the casts below.
typedef unsigned (*Action)(SetupSession *);

// The library as an installer loads it: by file, the actions by their exported names.
struct Library
{
    Library()
    {
        // RTLD_NOW resolves every function at load, so an unresolved one fails here and not in the
        // middle of a test. RTLD_LOCAL keeps the library's symbols out of later lookups by other
        // modules.
        module = ::dlopen(KIVO_SETUPAID_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        // After a failed load the three pointers stay null, which is why tests assert on them
        // before calling through them.
        if (module) {
            closeRunning = reinterpret_cast<Action>(::dlsym(module, "CloseRunningInstances"));
            setProperties = reinterpret_cast<Action>(::dlsym(module, "SetProperties"));
            uninstall = reinterpret_cast<Action>(::dlsym(module, "Uninstall"));
        }
    }
    // Never passed to dlclose, so the function pointers stay valid until the process ends.
    void *module = nullptr;
    Action closeRunning = nullptr, setProperties = nullptr, uninstall = nullptr;
};

Library &library()
{
    // Loaded on the first call and shared by all tests in the process.
    static Library lib;
    return lib;
}

using setupaidtest::TempDir;

void writeFile(const std::string &path, const std::string &text)
{
    // An ofstream does not create missing folders, so they have to exist before the file is
    // opened.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string readFile(const std::string &path)
{
    // A file that cannot be opened yields an empty string and no error, so a missing file shows up
    // as a content mismatch in the caller.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets environment variables for the life of the object.
class EnvGuard
{
public:
    void set(const char *name, const std::string &value)
    {
        // The old value is copied before setenv runs, because setenv may invalidate the pointer
        // getenv returned.
        const char *old = std::getenv(name);
        m_saved.push_back({name, old != nullptr, old ? old : ""});
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvGuard()
    {
        // Undone newest first, so a name set twice ends at its first value: going from A to B to C
        // saves A then B, and the restore writes B, then A.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->had)
                ::setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                ::unsetenv(it->name.c_str());
        }
    }

private:
    struct Saved
    {
        std::string name;
        // Tells a variable that was unset from one that was set but empty; the first is removed
        // again, the second set back to empty.
        bool had;
        std::string value;
    };
    std::vector<Saved> m_saved;
};

TEST(SetupAidLibrary, ExportsTheThreeActions)
{
    ASSERT_NE(nullptr, library().module) << ::dlerror();
    EXPECT_NE(nullptr, library().closeRunning);
    EXPECT_NE(nullptr, library().setProperties);
    EXPECT_NE(nullptr, library().uninstall);
    // Nothing else is exported: the platform layer inside stays private.
    FILE *pipe = ::popen("nm -D --defined-only '" KIVO_SETUPAID_LIBRARY "'", "r");
    ASSERT_NE(nullptr, pipe);
    std::vector<std::string> functions;
    char line[1024];
    while (std::fgets(line, sizeof(line), pipe)) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A line such as "0000000000001139 T Uninstall" splits into the address, the type T and
        // the name Uninstall.
        fields >> address >> type >> name;
        // Weak symbols are the standard library's template copies, exported by their headers.
        if (type == "T")
            functions.push_back(name);
        // Checked for symbols of every type, while the exact list below takes only those of type
        // T.
        EXPECT_EQ(std::string::npos, name.find("platform")) << name;
    }
    ::pclose(pipe);
    // Sorted so that the comparison does not depend on the order nm prints.
    std::sort(functions.begin(), functions.end());
    EXPECT_EQ((std::vector<std::string>{"CloseRunningInstances", "SetProperties", "Uninstall"}),
              functions);
}

// ---- SetProperties ----

TEST(SetProperties, AGivenValueWinsElseTheRememberedOneIsTaken)
{
    ASSERT_NE(nullptr, library().setProperties);
    // The limit is tried from both sides: 260 characters read as missing, while the 259 of
    // PROXYDOMAIN below must come back whole.
    const std::string tooLong(260, 'x');  // with its zero it does not fit: reads as missing
    struct Case
    {
        const char *name;
        std::string given, remembered, expected;
    } cases[] = {
        {"PROXY", "", "proxy.example:3128", "proxy.example:3128"},
        {"PROXYTYPE", "3", "2", "3"},
        {"PROXYPACURL", "", "", ""},
        {"PROXYAUTHTYPE", tooLong, "1", "1"},
        {"PROXYUSER", "", tooLong, ""},
        {"PROXYDOMAIN", "", std::string(259, 'd'), std::string(259, 'd')},
        {"PROXYPASS", "", "remembered-secret", "remembered-secret"},
        {"FORCEDLANG", "", "de", "de"},
    };
    PropertySession session;
    for (const Case &c : cases) {
        session.set(c.name, c.given);
        // The remembered value travels under the same name with REG appended, so PROXY is paired
        // with PROXYREG.
        session.set(std::string(c.name) + "REG", c.remembered);
    }
    // A pair that follows the naming pattern but is not a known setting must stay untouched, so
    // the action cannot simply copy whatever ends in REG.
    session.set("PROXYFOO", "");
    session.set("PROXYFOOREG", "not one of ours");
    EXPECT_EQ(0u, library().setProperties(session.session()));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An overlong value is not empty, so the rule in the else branch would expect it back
        // unchanged. PROXYAUTHTYPE is given 260 characters and remembers "1", so "1" must win;
        // PROXYTYPE is given "3" and remembers "2", so "3" stays.
        if (c.given == tooLong)
            EXPECT_EQ(c.expected, session.get(c.name));
        else
            EXPECT_EQ(c.given.empty() ? c.expected : c.given, session.get(c.name));
    }
    EXPECT_EQ("", session.get("PROXYFOO"));
    // Nothing may be logged, which also keeps the remembered password out of the log.
    EXPECT_TRUE(session.log().empty());
}

// ---- Uninstall ----

class UninstallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes googletest skip the test body, so no test calls a null
        // pointer.
        ASSERT_NE(nullptr, library().uninstall);
        config = dir.path() + "/config";
        // The library is already loaded at this point, so the redirection relies on it reading
        // these variables when an action runs. They must be set before the first registry call
        // below, or makeKey would write to the user's real store.
        env.set("HOME", dir.path() + "/home");
        env.set("XDG_CONFIG_HOME", config);
        env.set("KIVOSYNC_REGISTRY_USER", dir.path() + "/registry");
        env.set("KIVOSYNC_REGISTRY_MACHINE", dir.path() + "/machine");
        bookmarks = config + "/gtk-3.0/bookmarks";
        autostart = config + "/autostart/kivosync.desktop";
        // Only the second line has exactly the label "Kivo Sync". The fourth begins with the same
        // words, so a prefix match would wrongly remove it.
        writeFile(bookmarks, "file:///home/u/Music Music\nfile:///home/u/Kivo%20Sync Kivo Sync\n"
                             "file:///srv/share\nfile:///home/u/Other Kivo Sync Old\n");
        writeFile(autostart, "[Desktop Entry]\nType=Application\nExec=/usr/bin/kivosync\n");
        writeFile(config + "/autostart/other.desktop", "[Desktop Entry]\n");
        // Two subkeys under one parent, so removing the parent has to be recursive; the third key
        // is a neighbour that must survive.
        makeKey(u"SOFTWARE\\kivosync\\config");
        makeKey(u"SOFTWARE\\kivosync\\webauth");
        makeKey(u"SOFTWARE\\other");
    }

    void makeKey(const std::u16string &path)
    {
        platform::HKEY key = nullptr;
        // A failed assertion here returns only from this helper. SetUp goes on, but the recorded
        // failure still keeps the test body from running.
        ASSERT_EQ(0, platform::RegCreateKeyExW(platform::HKEY_CURRENT_USER, path.c_str(), 0,
                                               nullptr, 0, platform::KEY_ALL_ACCESS, nullptr,
                                               &key, nullptr));
        platform::DWORD one = 1;
        // The final 4 is the data size in bytes, that of a DWORD. With a value in it, the key is
        // not empty when the action deletes it.
        platform::RegSetValueExW(key, u"value", 0, platform::REG_DWORD,
                                 reinterpret_cast<const platform::BYTE *>(&one), 4);
        platform::RegCloseKey(key);
    }

    bool keyExists(const std::u16string &path)
    {
        platform::HKEY key = nullptr;
        // Opens without creating, so asking does not change the store. Any error counts as absent.
        if (platform::RegOpenKeyExW(platform::HKEY_CURRENT_USER, path.c_str(), 0,
                                    platform::KEY_READ, &key) != 0)
            return false;
        platform::RegCloseKey(key);
        return true;
    }

    // Declared before env and so destroyed after it: the environment is restored before the folder
    // it points into is removed.
    TempDir dir;
    EnvGuard env;
    std::string config, bookmarks, autostart;
};

TEST_F(UninstallTest, RemovesTheUsersEntriesAndKeyAndNothingElse)
{
    PropertySession session;
    session.set("ProductName", "Kivo Sync");
    session.set("InstallRegPath", "kivosync");
    EXPECT_EQ(0u, library().uninstall(session.session()));
    // Compared whole and in order. Removing the registry key successfully adds no line of its own;
    // only its failure is logged.
    EXPECT_EQ((std::vector<std::string>{"Removed shortcut " + bookmarks,
                                        "Removed shortcut " + autostart, "Cleanup complete"}),
              session.log());
    // The remaining lines must keep their order and text.
    EXPECT_EQ("file:///home/u/Music Music\nfile:///srv/share\nfile:///home/u/Other Kivo Sync Old\n",
              readFile(bookmarks));
    EXPECT_FALSE(fs::exists(autostart));
    EXPECT_TRUE(fs::exists(config + "/autostart/other.desktop"));
    EXPECT_FALSE(keyExists(u"SOFTWARE\\kivosync"));
    EXPECT_TRUE(keyExists(u"SOFTWARE\\other"));

    // A second run finds nothing, says so, and still completes.
    PropertySession again;
    again.set("ProductName", "Kivo Sync");
    again.set("InstallRegPath", "kivosync");
    // Still 0 although every step found nothing: a failed cleanup step is logged but does not fail
    // the uninstall.
    EXPECT_EQ(0u, library().uninstall(again.session()));
    EXPECT_EQ((std::vector<std::string>{"Shortcut not found " + bookmarks,
                                        "Shortcut not found " + autostart,
                                        "Failed to remove preferences from registry - err 2",
                                        "Cleanup complete"}),
              again.log());
}

TEST_F(UninstallTest, MissingNamesFallBackToTheBuiltInOnes)
{
    PropertySession session;
    // With an empty session the bookmark, the autostart entry and the key must still go, which
    // shows that the built-in names equal those the fixture used.
    EXPECT_EQ(0u, library().uninstall(session.session()));
    EXPECT_EQ((std::vector<std::string>{"ERROR: Failed to determine app name",
                                        "Removed shortcut " + bookmarks,
                                        "Removed shortcut " + autostart,
                                        "ERROR: Failed to determine install reg path",
                                        "Cleanup complete"}),
              session.log());
    EXPECT_FALSE(keyExists(u"SOFTWARE\\kivosync"));
}

TEST_F(UninstallTest, NamesThatAreNotPlainFileNamesTouchNothingOutside)
{
    // This is where "../victim" leads when it is put in place of the name in
    // autostart/<name>.desktop.
    writeFile(config + "/victim.desktop", "keep");
    PropertySession session;
    session.set("ProductName", "Kivo Sync");
    session.set("InstallRegPath", "kivosync");
    session.set("ShortAppName", "../victim");
    EXPECT_EQ(0u, library().uninstall(session.session()));
    EXPECT_EQ(1, session.count("Failed to determine shortcut path"));
    EXPECT_TRUE(fs::exists(config + "/victim.desktop"));
    // A rejected name does not fall back to the built-in one, so the real autostart entry stays as
    // well.
    EXPECT_TRUE(fs::exists(autostart));
}

// ---- CloseRunningInstances ----

// A running copy of the stand-in program; ended and reaped at the end whatever happened.
class Instance
{
public:
    Instance(const std::string &program, bool ignoreTerm)
    {
        int out[2];
        if (::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The program's standard output becomes the write end of the pipe, where its "ready" line
        // is awaited.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // posix_spawn takes non-const pointers, hence the casts. "plain" is just a word that is
        // not "ignore-term".
        std::vector<char *> argv = {const_cast<char *>(program.c_str()),
                                    const_cast<char *>(ignoreTerm ? "ignore-term" : "plain"),
                                    nullptr};
        // posix_spawn returns an error number and may leave the pid unspecified on failure, so it
        // is reset to the value the other methods check for.
        if (::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // Ready once it has said so (its signal disposition is then set); bounded.
        char buffer[8] = {};
        struct timeval tv = {10, 0};
        fd_set set;
        FD_ZERO(&set);
        FD_SET(out[0], &set);
        // A program that dies early closes its end of the pipe; select then reports it readable,
        // read returns 0, and the instance stays not ready.
        if (m_pid > 0 && ::select(out[0] + 1, &set, nullptr, nullptr, &tv) == 1)
            m_ready = ::read(out[0], buffer, 6) == 6;
        ::close(out[0]);
    }
    ~Instance()
    {
        // Without the check, kill with -1 would signal every process this user may signal. A
        // reaped pid is skipped because the system may have given it to another process.
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    int pid() const { return m_pid; }
    bool ready() const { return m_ready; }
    // Whether it ended within the time (reaped then), and by which signal.
    bool endsWithin(std::chrono::milliseconds limit, int *signal = nullptr)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG returns 0 while the process still runs, so this polls every 10 ms until the
            // deadline.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                if (signal)
                    *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
    bool m_reaped = false;
};

class CloseRunningInstancesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, library().closeRunning);
        // Both paths end in the same file name, so only the full path tells the two programs
        // apart.
        installed = dir.path() + "/usr/lib/kivosync/kivosync";
        other = dir.path() + "/home/u/bin/kivosync";
        for (const std::string &to : {installed, other}) {
            fs::create_directories(fs::path(to).parent_path());
            // Real copies and not symbolic links, since linked paths would run one and the same
            // file.
            fs::copy_file(KIVO_SETUPAID_TARGET, to);
            fs::permissions(to, fs::perms(0755));
        }
    }
    // The log lines of a session minus those about process ids (which vary).
    TempDir dir;
    std::string installed, other;
};

TEST_F(CloseRunningInstancesTest, WithoutANameItFails)
{
    PropertySession session;
    // With neither ShortAppName nor CustomActionData set, the action fails at once, as its single
    // log line shows.
    EXPECT_EQ(1603u, library().closeRunning(session.session()));
    EXPECT_EQ((std::vector<std::string>{"CloseRunningInstances - missing app name"}), session.log());
}

TEST_F(CloseRunningInstancesTest, NothingRunningIsSaidAndNotWaitedFor)
{
    Instance elsewhere(other, false);
    ASSERT_TRUE(elsewhere.ready());
    PropertySession session;
    // No ShortAppName is set here, so the name in the log has to come from this property.
    session.set("CustomActionData", "kivosync");
    session.set("ProgramPath", installed);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0u, library().closeRunning(session.session()));
    // Half of the three-second grace period: with nothing to close, the action must not sit it
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ((std::vector<std::string>{"CloseRunningInstances of kivosync",
                                        "No running instances found"}),
              session.log());
    // The copy of the same name at another path is not the installed program.
    EXPECT_FALSE(elsewhere.endsWithin(std::chrono::milliseconds(100)));
}

TEST_F(CloseRunningInstancesTest, OnlyTheInstalledProgramIsClosedPolitelyFirst)
{
    struct Case
    {
        const char *what;
        bool ignoresTerm;
        int signal;
        bool killed;
    } cases[] = {
        {"answers the request", false, SIGTERM, false},
        {"ignores the request", true, SIGKILL, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both instances end with each pass of the loop, so the next case finds only its own
        // target.
        Instance target(installed, c.ignoresTerm);
        Instance elsewhere(other, false);
        ASSERT_TRUE(target.ready());
        ASSERT_TRUE(elsewhere.ready());
        PropertySession session;
        session.set("ShortAppName", "kivosync");
        // Must lose to ShortAppName; otherwise the log would name "ignored" and not kivosync.
        session.set("CustomActionData", "ignored");
        session.set("ProgramPath", installed);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0u, library().closeRunning(session.session()));
        auto took = std::chrono::steady_clock::now() - start;
        int signal = 0;
        // Nothing reaps the target during the call, so after ending it lingers as a zombie until
        // this line. The action has to recognise that state as ended, or the polite case would
        // exceed its time limit.
        ASSERT_TRUE(target.endsWithin(std::chrono::milliseconds(1000), &signal));
        EXPECT_EQ(c.signal, signal);
        std::vector<std::string> expected = {"CloseRunningInstances of kivosync",
                                             "Asking process " + std::to_string(target.pid()) +
                                                 " to close"};
        if (c.killed) {
            expected.push_back("Found process to kill kivosync - " + std::to_string(target.pid()));
            expected.push_back("Killing kivosync");
            // The grace period is three seconds; 100 ms are allowed for timing differences.
            EXPECT_GE(took, std::chrono::milliseconds(2900));
        } else {
            // It ended on request: not waited for the whole three seconds.
            EXPECT_LT(took, std::chrono::milliseconds(2900));
        }
        EXPECT_EQ(expected, session.log());
        EXPECT_FALSE(elsewhere.endsWithin(std::chrono::milliseconds(50)));
    }
}

TEST_F(CloseRunningInstancesTest, AProgramReplacedWhileRunningIsStillFound)
{
    Instance target(installed, false);
    ASSERT_TRUE(target.ready());
    // An upgrade unpacks the new file over the old one: the process now runs "<path> (deleted)".
    fs::remove(installed);
    // The path exists again but holds a different file, so the running process can no longer be
    // matched by file identity.
    fs::copy_file(KIVO_SETUPAID_TARGET, installed);
    PropertySession session;
    session.set("ShortAppName", "kivosync");
    session.set("ProgramPath", installed);
    EXPECT_EQ(0u, library().closeRunning(session.session()));
    EXPECT_EQ(1, session.count("Asking process " + std::to_string(target.pid()) + " to close"));
    EXPECT_TRUE(target.endsWithin(std::chrono::milliseconds(1000)));
}

TEST_F(CloseRunningInstancesTest, AUserOtherThanRootLeavesOtherUsersProcessesAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    Instance target(installed, false);
    ASSERT_TRUE(target.ready());
    // mkdtemp creates the folder for its owner only. It is opened so that the other user can reach
    // the program's path, and the result depends on process ownership alone.
    fs::permissions(dir.path(), fs::perms(0755));
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Exit code 3 sets this failure apart from a wrong result, which gives 1.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        PropertySession session;
        session.set("ShortAppName", "kivosync");
        session.set("ProgramPath", installed);
        unsigned rc = library().closeRunning(session.session());
        ::_exit(rc == 0 && session.count("No running instances found") == 1 ? 0 : 1);
    }
    // The child left through _exit, which runs no destructors, so it neither killed the target nor
    // removed the folder the parent still uses.
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_FALSE(target.endsWithin(std::chrono::milliseconds(100)));
}

// ---- the runner the maintainer scripts call ----

std::string runRunner(const std::string &arguments, const std::string &environment, int *status)
{
    // The assignments stand before the command, so the shell sets them for this one run only.
    return setupaidtest::runCommand(environment + " KIVOSYNC_SETUPAID_LIBRARY='" KIVO_SETUPAID_LIBRARY
                                    "' '" KIVO_SETUPAID_RUNNER "' " + arguments,
                                    status);
}

TEST(SetupAidRunner, CarriesProxySettingsForwardInTheMachineKeys)
{
    TempDir dir;
    const std::string machine = dir.path() + "/machine";
    const std::string env = "KIVOSYNC_REGISTRY_MACHINE='" + machine + "' KIVOSYNC_REGISTRY_USER='" +
                            dir.path() + "/user'";
    int status = -1;
    // A first installation is given a proxy and a language.
    std::string out = runRunner("SetProperties", env + " KIVOSYNC_PROXY=http://proxy.example:3128"
                                                      " KIVOSYNC_PROXYTYPE=2 KIVOSYNC_FORCEDLANG=de"
                                                      " KIVOSYNC_PROXYPASS=hunter2",
                                &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("PROXYPASS is not stored")) << out;
    EXPECT_EQ(std::string::npos, out.find("hunter2")) << out;
    // Read as a file and not through the registry calls, so the test also fixes the store's
    // layout: a folder for each key, with its values in .values.
    std::string config = readFile(machine + "/SOFTWARE/kivosync/config/.values");
    EXPECT_NE(std::string::npos, config.find("\"zosync.proxy.url\" REG_SZ \"http://proxy.example:3128\""))
        << config;
    // Given as the text "2" but stored as a number.
    EXPECT_NE(std::string::npos, config.find("\"zosync.proxy.type\" REG_DWORD 2")) << config;
    EXPECT_EQ(std::string::npos, config.find("hunter2")) << config;
    EXPECT_NE(std::string::npos,
              readFile(machine + "/SOFTWARE/kivosync/.values").find("\"mui\" REG_SZ \"de\""));

    // An upgrade given nothing keeps them; one given a new address changes only that.
    out = runRunner("SetProperties", env + " KIVOSYNC_PROXY=http://new.example:8080", &status);
    EXPECT_EQ(0, status) << out;
    config = readFile(machine + "/SOFTWARE/kivosync/config/.values");
    EXPECT_NE(std::string::npos, config.find("\"zosync.proxy.url\" REG_SZ \"http://new.example:8080\""))
        << config;
    // Still 2 from the first run, as the second was given only an address.
    EXPECT_NE(std::string::npos, config.find("\"zosync.proxy.type\" REG_DWORD 2")) << config;

    out = runRunner("Nonsense", env, &status);
    // An unknown action name exits with 2, while a known action that fails exits with 1.
    EXPECT_EQ(2, status);
    out = runRunner("CloseRunningInstances", env, &status);
    EXPECT_EQ(1, status);
    EXPECT_NE(std::string::npos, out.find("CloseRunningInstances - missing app name")) << out;
}

}  // namespace
