// The whole program: `kivosync` as a process of its own on the test's private display, signed in
// to the stand-in over TLS (trusting the stand-in's authority through the extra-CA setting) with
// the account given on its command line (the password on standard input). It syncs its folder
// both ways (a second device is the whole-engine suite's client), answers console commands on
// its command server, hands a second start over to itself, and ends cleanly on SIGTERM. Every
// wait is bounded; the program is killed when the test ends early.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/preferences.h"
#include "e2e/e2e_util.h"
#include "ostrel/string.h"
#include "peers/free_port.h"
#include "peers/tcp_request.h"

extern char **environ;

namespace {

using e2e::eventually;
using e2e::readFile;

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

class WholeProgram : public e2e::Suite
{
protected:
    void SetUp() override
    {
        base = root + "/program";
        folder = base + "/Kivo Sync";
        for (const char *d : {"", "/home", "/data", "/cache", "/config", "/state", "/run",
                              "/identity", "/protect", "/reg-user", "/tmp", "/shots"})
            e2e::makeDirs(base + d);
        ::chmod((base + "/run").c_str(), 0700);
        e2e::makeDirs(folder);
        port = kivotest::freeLoopbackPort();
        ASSERT_NE(0, port);
        const std::string uri = side.standIn().uri(true);
        env = {
            "HOME=" + base + "/home",
            "XDG_DATA_HOME=" + base + "/data",
            "XDG_CACHE_HOME=" + base + "/cache",
            "XDG_CONFIG_HOME=" + base + "/config",
            "XDG_STATE_HOME=" + base + "/state",
            "XDG_RUNTIME_DIR=" + base + "/run",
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
            "SSL_EXTRACAFILE=" + side.caFile(),
            "ZOSYNC_PROXY_TYPE=0",
            "ZOSYNC_QUIESCETIME=500",
            "ZOSYNC_REMOTESCANDELAY=0",
            "ZOSYNC_RETRYDELAY=200000",
            "ZOSYNC_MAXRETRYDELAY=1000000",
            "OSTREL_TEMPDIR=" + base + "/tmp",
            "ZOSYNC_CLIENTPORT=" + std::to_string(port),
            "LOG_TRACEMASK=zosync:trayicon",
        };
        for (const char *name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
            if (const char *v = std::getenv(name))
                env.push_back(std::string(name) + "=" + v);
        }
        // The installation: the product's names and the client secret in the machine key.
        writeMachineValue("AppName", "Kivo Sync");
        writeMachineValue("ShortAppName", "kivosync");
        writeMachineValue("CompanyName", "Kivo");
        writeMachineValue("ClientSecret", kClientSecret);
        log = base + "/state/kivosync/kivosync.log";
        output = base + "/output.txt";
    }

    // A value of the machine's product key, written through the registry store of this process
    // pointed at the program's machine root.
    void writeMachineValue(const std::string &name, const std::string &value)
    {
        ::setenv("KIVOSYNC_REGISTRY_MACHINE", (base + "/reg-machine").c_str(), 1);
        Preferences machine;
        ASSERT_TRUE(machine.open(std::u16string(), true, platform::HKEY_LOCAL_MACHINE));
        ASSERT_TRUE(machine.setString(Ostrel::toUtf16(name), Ostrel::toUtf16(value)));
    }

    std::unique_ptr<Program> start(const std::vector<std::string> &extra = {},
                                   const std::string &input = std::string())
    {
        std::vector<std::string> args{KIVOSYNC_PROGRAM};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::unique_ptr<Program>(new Program(args, env, input, output));
    }
    std::unique_ptr<Program> startSignedIn()
    {
        return start({"/username", kUser, "/password", "-", "/folder", folder},
                     std::string(kPassword) + "\n");
    }
    bool logHas(const std::string &text, int timeoutMs)
    {
        return eventually([&] { return readFile(log).find(text) != std::string::npos; },
                          timeoutMs);
    }
    std::string ask(const std::string &line)
    {
        return kivotest::tcpRequest(AF_INET, port, line + "\n").text;
    }
    bool running(int timeoutMs)
    {
        return eventually([&] { return ask("state --appstate") == "RUNNING\n"; }, timeoutMs);
    }
    std::string diagnostics()
    {
        std::string l = readFile(log);
        if (l.size() > 8000)
            l = "..." + l.substr(l.size() - 8000);
        return "--- log\n" + l + "\n--- output\n" + readFile(output);
    }
    // A picture of the whole screen, kept with the test's output.
    void screenshot(const std::string &name)
    {
        const char *keep = std::getenv("KIVO_SCREENSHOT_DIR");
        const std::string dir = keep ? keep : KIVO_BINARY_DIR "/tests/app/main";
        const std::string file = dir + "/" + name + ".png";
        const std::string command = "import -window root '" + file + "' 2>/dev/null";
        EXPECT_EQ(0, std::system(command.c_str())) << command;
        std::cout << "screenshot: " << file << std::endl;
    }

    std::string base, folder, log, output;
    int port = 0;
    std::vector<std::string> env;
};

TEST_F(WholeProgram, SignsInSyncsBothWaysServesTheConsoleAndEndsOnSigterm)
{
    std::unique_ptr<Program> program = startSignedIn();
    ASSERT_GT(program->pid(), 0);
    ASSERT_TRUE(program->inputWritten());
    ASSERT_TRUE(logHas("Starting app", 30000)) << diagnostics();
    // The command line's password never reaches the log, nor does it stay in the process list.
    EXPECT_EQ(std::string::npos, readFile(log).find(kPassword));
    const std::string cmdline = readFile("/proc/" + std::to_string(program->pid()) + "/cmdline");
    EXPECT_EQ(std::string::npos, cmdline.find(kPassword));

    ASSERT_TRUE(running(90000)) << diagnostics();

    // Local to the service.
    e2e::writeFile(folder + "/from-program.txt", "written where the program watches");
    ASSERT_TRUE(eventually([&] { return serviceTree().count("from-program.txt") != 0; }, 60000))
        << diagnostics();
    // The service to local.
    storeRemote("from-elsewhere.txt", "another device's file");
    ASSERT_TRUE(eventually(
        [&] { return readFile(folder + "/from-elsewhere.txt") == "another device's file"; },
        60000))
        << diagnostics();

    // A console command reaches the engine through the command server.
    EXPECT_EQ("RUNNING\n", ask("state --appstate"));

    screenshot("program-running");

    // A second start hands over and ends; the first comes forward.
    std::unique_ptr<Program> second = start();
    EXPECT_NE(-1, second->wait(30000)) << diagnostics();
    EXPECT_TRUE(logHas("Activated by another start of the program", 10000)) << diagnostics();
    EXPECT_TRUE(logHas("An instance of the app is already running, quitting", 10000));

    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(0, program->wait(60000)) << diagnostics();
    const std::string text = readFile(log);
    EXPECT_NE(std::string::npos, text.find("stopping SyncEngine..."));
    EXPECT_NE(std::string::npos, text.find("Shutdown complete")) << diagnostics();
    // The command server is gone with it.
    EXPECT_FALSE(kivotest::tcpRequest(AF_INET, port, "state\n").connected);
}

}  // namespace
