#pragma once
// Runs the client program `kivosync` for a whole-program test or benchmark: its own folders and
// registry roots below one base folder, the settings that point it at the stand-in (trusting the
// stand-in's authority through the extra-CA setting), the installation's values in its machine
// key, and one process with its standard input, output and exit status.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/core/ipc_pipe_name.h"
#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "app/core/single_instance.h"
#include "ostrel/string.h"
#include "peers/runtime_dir.h"
#include "peers/scoped_env.h"
#include "platform/namedpipe.h"
#include "platform/winerror.h"
#include "sync/services/fs_utils.h"

namespace kivotest {

// The names installProgram gives the program, of which its pipes are named.
constexpr char16_t kProgramAppName[] = u"Kivo Sync";
constexpr char16_t kProgramShortAppName[] = u"kivosync";

// One run of the program: its environment, standard input (closed after the given text),
// standard output and error in a file; killed and reaped when it is dropped.
class Program
{
public:
    Program(const std::vector<std::string> &args, const std::vector<std::string> &env,
            const std::string &input, const std::string &outputFile)
    {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char *> argv, envp;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawn(&m_pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        // A pipe holds far more than a password: the write never blocks.
        const ssize_t written = input.empty() ? 0 : ::write(in[1], input.data(), input.size());
        m_inputWritten = written == static_cast<ssize_t>(input.size());
        ::close(in[1]);
    }
    ~Program()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    bool inputWritten() const { return m_inputWritten; }
    // Waits (bounded) for the end; the exit status, or -1 when it did not end in time.
    int wait(int timeoutMs)
    {
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_pid > 0 && std::chrono::steady_clock::now() < until) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
    bool m_inputWritten = false;
};

// The program's environment: every folder it writes below base (made here) but its sockets, which
// go to the short runtime folder, the stand-in's addresses and authority, the command server's
// port, the display and D-Bus session of the caller, its sanitizer options and its GIO module
// folder.
inline std::vector<std::string> programEnvironment(const std::string &base,
                                                   const RuntimeDir &runtime,
                                                   const std::string &uri,
                                                   const std::string &caFile, int commandPort)
{
    for (const char *d : {"", "/home", "/data", "/cache", "/config", "/state", "/identity",
                          "/protect", "/reg-user", "/reg-machine", "/tmp"})
        Sync::mkdir_p(base + d, 0700);
    std::vector<std::string> env{
        "HOME=" + base + "/home",
        "XDG_DATA_HOME=" + base + "/data",
        "XDG_CACHE_HOME=" + base + "/cache",
        "XDG_CONFIG_HOME=" + base + "/config",
        "XDG_STATE_HOME=" + base + "/state",
        "XDG_RUNTIME_DIR=" + runtime.path(),
        "KIVOSYNC_IDENTITY_DIR=" + base + "/identity",
        "KIVOSYNC_PROTECT_DIR=" + base + "/protect",
        "KIVOSYNC_REGISTRY_MACHINE=" + base + "/reg-machine",
        "KIVOSYNC_REGISTRY_USER=" + base + "/reg-user",
        "TMPDIR=" + base + "/tmp",
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "LANG=C.UTF-8",
        // Settings, as the environment carries them.
        "KIVO_VAROHOST=" + uri,
        "KIVO_AUTHHOST=" + uri,
        "KIVO_VANDRILHOST=" + uri,
        "KIVO_CODENAME=kivopro",
        "KIVO_PARTNER=",
        "SSL_EXTRACAFILE=" + caFile,
        "ZOSYNC_PROXY_TYPE=0",
        "ZOSYNC_QUIESCETIME=500",
        "ZOSYNC_REMOTESCANDELAY=0",
        "ZOSYNC_RETRYDELAY=200000",
        "ZOSYNC_MAXRETRYDELAY=1000000",
        "OSTREL_TEMPDIR=" + base + "/tmp",
        "ZOSYNC_CLIENTPORT=" + std::to_string(commandPort),
        // The tray's state changes are traced in the log, where the callers wait for them.
        "LOG_TRACEMASK=zosync:trayicon",
    };
    // The sanitizer builds' options (the suppressions of the toolkit's libraries among them) hold
    // for the program as for the test that starts it, and so does the empty GIO module folder the
    // build gives every test (cmake/kivo.cmake): the program's toolkit loads none of the machine's
    // modules either. The user's domain is part of the program's pipe names, which a test that
    // reaches the program's pipes works out in its own process.
    for (const char *name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS", "LSAN_OPTIONS",
                             "UBSAN_OPTIONS", "TSAN_OPTIONS", "GIO_MODULE_DIR", "USERDOMAIN"}) {
        if (const char *v = std::getenv(name))
            env.push_back(std::string(name) + "=" + v);
    }
    return env;
}

// The installation's values in the machine key at machineRoot: the product's names and the
// client secret towards the authentication service. Written through this process's registry
// store, pointed there for the moment.
inline bool installProgram(const std::string &machineRoot, const std::string &clientSecret)
{
    const char *old = std::getenv("KIVOSYNC_REGISTRY_MACHINE");
    const std::string previous = old ? old : "";
    ::setenv("KIVOSYNC_REGISTRY_MACHINE", machineRoot.c_str(), 1);
    // The product key is named after the program, not after this process.
    OSUtils::setCodeName(u"kivosync");
    Preferences machine;
    bool ok = machine.open(std::u16string(), true, platform::HKEY_LOCAL_MACHINE) &&
              machine.setString(u"AppName", kProgramAppName) &&
              machine.setString(u"ShortAppName", kProgramShortAppName) &&
              machine.setString(u"CompanyName", u"Kivo") &&
              machine.setString(u"ClientSecret", Ostrel::toUtf16(clientSecret));
    machine.close();
    if (old)
        ::setenv("KIVOSYNC_REGISTRY_MACHINE", previous.c_str(), 1);
    else
        ::unsetenv("KIVOSYNC_REGISTRY_MACHINE");
    return ok;
}

// The longest socket path of the installed program below the runtime folder (its single-instance
// pipe's or its status pipe's), as it would be for a user whose login name has loginLength
// characters and who has no USERDOMAIN: the names as the program makes them for this user, this
// user's login name in them replaced. Empty when this user has no login name to replace.
inline std::string longestProgramSocketPath(const std::string &runtime, std::size_t loginLength)
{
    passwd entry;
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::string();
    const std::string login = found->pw_name;
    const auto lower = [](std::string text) {
        for (char &c : text)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return text;
    };
    ScopedEnv folder("XDG_RUNTIME_DIR", runtime);
    ScopedEnv domain("USERDOMAIN", nullptr);
    std::string longest;
    for (const std::u16string &name :
         {u"\\\\.\\pipe\\" + makeSingleInstanceEventName(kProgramAppName),
          makeIpcPipeName(kProgramShortAppName)}) {
        std::string path;
        platform::DWORD error = 0;
        if (!platform::namedPipePath(name.c_str(), path, error) &&
            error != platform::ERROR_FILENAME_EXCED_RANGE)
            return std::string();
        // Each name ends with the login name (the status pipe's lower-cased).
        const std::string tail = "-" + login;
        if (path.size() < tail.size() || lower(path.substr(path.size() - tail.size())) != lower(tail))
            return std::string();
        path.replace(path.size() - login.size(), login.size(), std::string(loginLength, 'l'));
        if (path.size() > longest.size())
            longest = path;
    }
    return longest;
}

// The program's log file below base.
inline std::string programLog(const std::string &base)
{
    return base + "/state/kivosync/kivosync.log";
}

}  // namespace kivotest
