/*
 * Supports the platform tests with a private store, child processes and small text and value
 * helpers, and supplies the main function of the test programs. A test program can start itself
 * again: childEnv packs a name and arguments into two environment variables, and main in the new
 * process finds them, looks the name up among the registered children and runs that function
 * instead of the tests. Processes go through spawn, and waitProcess reaps them and enforces the
 * time limit; runProcess also feeds standard input and collects standard output.
 */
#include "platform_test_util.h"

#include "platform/registry_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace kivotest {

namespace {

// A static inside the function is built on first use, so static Child objects in other source
// files can register before main, whatever order they are initialized in.
std::map<std::string, ChildMain> &children()
{
    static std::map<std::string, ChildMain> m;
    return m;
}

// Undoes the joining in childEnv. Empty pieces between separators are kept: "a\x1f\x1fb" gives
// "a", "" and "b". A null or empty string gives no arguments.
std::vector<std::string> splitArgs(const char *s)
{
    std::vector<std::string> out;
    if (!s || !*s)
        return out;
    std::string all(s);
    size_t start = 0;
    while (true) {
        size_t end = all.find('\x1f', start);
        out.push_back(
            all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

std::string selfPath()
{
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failed call gives an empty path.
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, n) : std::string();
}

}  // namespace

// dir_ is a member and so already exists when this body asks for the paths below it. Variables
// that were not set go into unset_, because restoring them means removing them, not setting them
// to an empty text.
IsolatedStore::IsolatedStore()
{
    const std::pair<const char *, std::string> vars[] = {
        {"KIVOSYNC_REGISTRY_USER", userRoot()},
        {"KIVOSYNC_REGISTRY_MACHINE", machineRoot()},
        {"KIVOSYNC_PROTECT_DIR", protectDir()},
    };
    for (const auto &v : vars) {
        if (const char *old = std::getenv(v.first))
            saved_[v.first] = old;
        else
            unset_.push_back(v.first);
        setenv(v.first, v.second.c_str(), 1);
    }
}

// The body runs before dir_ is destroyed, so the environment stops naming the folder before the
// folder goes away.
IsolatedStore::~IsolatedStore()
{
    for (const auto &s : saved_)
        setenv(s.first.c_str(), s.second.c_str(), 1);
    for (const auto &u : unset_)
        unsetenv(u.c_str());
}

std::u16string W(const std::string &utf8)
{
    std::u16string out;
    if (!platform::regformat::utf8ToUtf16(utf8, out))
        throw std::runtime_error("bad UTF-8 in a test");
    return out;
}

std::string narrow(const std::u16string &text)
{
    std::string out;
    platform::regformat::utf16ToUtf8(text, out);
    return out;
}

// Writes each UTF-16 unit low byte first, then a zero unit: "a" becomes the bytes 61 00 00 00.
std::string szData(const std::string &utf8)
{
    std::u16string w = W(utf8);
    std::string data;
    for (char16_t c : w) {
        data += static_cast<char>(c & 0xFF);
        data += static_cast<char>(c >> 8);
    }
    data.append(2, '\0');
    return data;
}

Child::Child(const std::string &name, ChildMain main)
{
    children()[name] = std::move(main);
}

namespace {

// Starts argv with our environment and env added to it, with the file actions fa; the pid, or -1.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            const posix_spawn_file_actions_t &fa)
{
    std::vector<std::string> envStore;
    for (char **e = environ; *e; ++e)
        envStore.push_back(*e);
    for (const std::string &e : env)
        envStore.push_back(e);
    // The pointers are taken only once envStore is complete. Growing the vector afterwards could
    // move the strings and leave envp pointing at freed memory.
    std::vector<char *> envp, args;
    for (std::string &e : envStore)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> argStore = argv;
    for (std::string &a : argStore)
        args.push_back(&a[0]);
    args.push_back(nullptr);
    pid_t pid;
    // Searches PATH when args[0] has no slash. Failure comes back as an error number in the return
    // value, and pid is then not to be used.
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    return rc == 0 ? pid : -1;
}

}  // namespace

int startProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    // Its output is not wanted: it would only mix into the test log.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = spawn(argv, env, fa);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

ProcessResult waitProcess(int pid, int timeoutMs)
{
    ProcessResult r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (true) {
        // WNOHANG makes this a poll, so the deadline can be checked between tries. The state is
        // looked at before the clock, so a process that has already ended is reaped even with a
        // tiny timeout.
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Blocks until the killed process is reaped, so that no zombie stays behind.
            waitpid(pid, &status, 0);
            r.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A process may finish just before the kill reaches it; it still counts as timed out, not as
    // exited.
    r.exited = WIFEXITED(status) && !r.timedOut;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
    return r;
}

ProcessResult runProcess(const std::vector<std::string> &argv, int timeoutMs,
                         const std::vector<std::string> &env, const std::string &input)
{
    int out[2], in[2];
    // Close-on-exec keeps the pipe ends out of the child, apart from the copies that dup2 makes as
    // 0 and 1. A child holding its own write end of the input pipe would never see end of file
    // there.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
        return ProcessResult();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    pid_t pid = spawn(argv, env, fa);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copy of the write end, or the read loop below would not see end of
    // file when the child exits.
    close(out[1]);
    close(in[0]);
    if (pid < 0) {
        close(out[0]);
        close(in[1]);
        return ProcessResult();
    }
    // Inputs are small: they fit in the pipe.
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    }
    // Closing the write end tells the child that its input is over.
    close(in[1]);
    ProcessResult r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            break;
        struct pollfd p = {out[0], POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        // A timeout or an interrupted poll goes round again, and the remaining time computed at
        // the top decides whether to stop.
        if (n <= 0)
            continue;
        ssize_t got = read(out[0], buf, sizeof buf);
        if (got <= 0)
            break;
        r.output.append(buf, got);
    }
    close(out[0]);
    // The time limit covers reading and waiting together: with 5000 ms, output that ends after
    // 4200 ms leaves about 800 ms for the exit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    ProcessResult w = waitProcess(pid, static_cast<int>(left > 0 ? left : 1));
    w.output = std::move(r.output);
    return w;
}

// Joins the arguments for splitArgs to take apart, so an argument must not contain the separator
// itself.
static std::vector<std::string> childEnv(const std::string &name,
                                         const std::vector<std::string> &args)
{
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i)
            joined += '\x1f';
        joined += args[i];
    }
    return {"KIVO_TEST_CHILD=" + name, "KIVO_TEST_ARGS=" + joined};
}

ProcessResult runChild(const std::string &name, const std::vector<std::string> &args, int timeoutMs)
{
    return runProcess({selfPath()}, timeoutMs, childEnv(name, args));
}

int startChild(const std::string &name, const std::vector<std::string> &args)
{
    return startProcess({selfPath()}, childEnv(name, args));
}

std::string regstorePy()
{
    return std::string(KIVO_SOURCE_DIR) + "/tests/platform/regstore.py";
}

std::string python()
{
    // The system interpreter starts at once; a version-manager shim found first on PATH may
    // take a second per start.
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

ProcessResult runRegstore(const std::vector<std::string> &args, int timeoutMs)
{
    std::vector<std::string> argv = {python(), regstorePy()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, timeoutMs);
}

bool waitFor(const std::function<bool()> &cond, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        // The condition gets one last try after the deadline, so a change during the final sleep
        // still counts.
        if (std::chrono::steady_clock::now() > deadline)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string queryValue(platform::HKEY key, const std::string &name, platform::DWORD *type)
{
    std::u16string n = W(name);
    platform::DWORD size = 0, t = 0;
    // The first call passes no buffer and only learns the size; the second fetches the data. type
    // is written only when both succeed.
    long e = platform::RegQueryValueExW(key, n.c_str(), nullptr, &t, nullptr, &size);
    if (e != 0)
        return "<error " + std::to_string(e) + ">";
    std::string data(size, '\0');
    e = platform::RegQueryValueExW(key, n.c_str(), nullptr, &t,
                                   reinterpret_cast<platform::BYTE *>(&data[0]), &size);
    if (e != 0)
        return "<error " + std::to_string(e) + ">";
    data.resize(size);
    if (type)
        *type = t;
    return data;
}

}  // namespace kivotest

// This folder's own entry point: the test programs double as their child processes.
int main(int argc, char **argv)
{
    if (const char *name = std::getenv("KIVO_TEST_CHILD")) {
        auto it = kivotest::children().find(name);
        // An unregistered name ends with 127 rather than running the whole test suite inside a
        // child.
        if (it == kivotest::children().end())
            return 127;
        std::vector<std::string> args = kivotest::splitArgs(std::getenv("KIVO_TEST_ARGS"));
        // Removed before the child runs, so that processes it starts do not inherit the name and
        // take themselves for the same child.
        unsetenv("KIVO_TEST_CHILD");
        return it->second(args);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
