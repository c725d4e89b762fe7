/*
 * Starts helper programs for the network tests and finds or probes loopback ports. A PeerProcess
 * owns the child and the read end of a pipe on its standard output: port() calls waitFor(), which
 * calls readLine(), and all three draw on the same buffered text, so a line read by one is gone
 * for the others. bindLoopback() serves both freePort(), which gives the port back at once, and
 * ClosedPort, which holds it. The waits measure against a steady clock, so changes of the system
 * time do not disturb them.
 */
#include "net_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace nettest {

// Needs at least the program name in argv, which is looked up in PATH. Throws when the pipe or the
// start fails.
PeerProcess::PeerProcess(const std::vector<std::string> &argv)
    : m_pid(-1), m_stdout(-1), m_port(0), m_reaped(false), m_status(0)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of other children; the copy that dup2 makes as
    // descriptor 1 stays open in this one.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    // The argument array must end with a null pointer. Its entries point into argv, which outlives
    // the spawn call.
    args.push_back(nullptr);
    int rc = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write end, or readLine() would never see the end of output after
    // the child exits.
    close(fds[1]);
    if (rc != 0) {
        // The destructor does not run when a constructor throws, so the read end is closed here.
        // The spawn call returns its error number instead of setting errno.
        close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
    }
    m_stdout = fds[0];
}

PeerProcess::~PeerProcess()
{
    stop();
    if (m_stdout >= 0)
        close(m_stdout);
}

// Can be called repeatedly: once the child is reaped, the stored status is returned and no signal
// goes to a process id that may have been reused.
int PeerProcess::stop()
{
    if (m_reaped || m_pid <= 0)
        return m_status;
    // Give it a moment to end by itself (the scripted servers do), then ask, then insist.
    for (int signal : {0, SIGTERM, SIGKILL}) {
        if (signal)
            kill(m_pid, signal);
        // Polls 200 times per stage: about 0.2 s without a signal, then about 2 s after SIGTERM
        // and again after SIGKILL.
        for (int i = 0; i < 200; ++i) {
            pid_t r = waitpid(m_pid, &m_status, WNOHANG);
            if (r == m_pid || (r < 0 && errno == ECHILD)) {
                m_reaped = true;
                return m_status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(signal ? 10 : 1));
        }
    }
    waitpid(m_pid, &m_status, 0);
    m_reaped = true;
    return m_status;
}

bool PeerProcess::readLine(std::string &line, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Lines already buffered are served first, even when no time is left. One read may bring
        // several lines, and a last line without a newline is not returned.
        std::string::size_type nl = m_pending.find('\n');
        if (nl != std::string::npos) {
            line = m_pending.substr(0, nl);
            m_pending.erase(0, nl + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_stdout < 0)
            return false;
        pollfd p = {m_stdout, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        char chunk[4096];
        ssize_t n = read(m_stdout, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        m_pending.append(chunk, n);
    }
}

std::string PeerProcess::waitFor(const std::string &prefix, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    for (int lines = 0; lines < 1000; ++lines) {
        // Each line gets only what is left of the total time. Lines without the prefix are
        // dropped; with prefix "PORT ", the line "PORT 8080" gives "8080".
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readLine(line, static_cast<int>(left.count())))
            return "";
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line.substr(prefix.size());
    }
    return "";
}

int PeerProcess::port()
{
    // The port is read from the output once and kept, as its line is consumed. After a 0 the next
    // call waits again.
    if (!m_port) {
        std::string text = waitFor("PORT ");
        if (!text.empty())
            m_port = std::stoi(text);
    }
    return m_port;
}

std::string peerScript(const std::string &name)
{
    return std::string(KIVO_SOURCE_DIR) + "/tests/peers/" + name;
}

std::vector<std::string> python(const std::string &script, const std::vector<std::string> &args)
{
    // Debian's interpreter directly: a version-manager shim in PATH costs half a second a start.
    static const std::string interpreter =
        access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    // With -u python does not buffer its output, so a line such as the port arrives in the pipe at
    // once.
    std::vector<std::string> argv = {interpreter, "-u", peerScript(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

namespace {

// Binds a new TCP socket to port 0 of the family's loopback address; the port through port.
int bindLoopback(int family, int &port)
{
    port = 0;
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage ss = {};
    socklen_t len;
    if (family == AF_INET6) {
        sockaddr_in6 *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_loopback;
        len = sizeof(*sin6);
    } else {
        sockaddr_in *sin = reinterpret_cast<sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*sin);
    }
    // The kernel's choice replaces port 0. sockaddr_in6 keeps its port at the same offset as
    // sockaddr_in, so one cast serves both families. On failure port stays 0, and the caller still
    // closes the descriptor.
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
        port = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return fd;
}

}  // namespace

int freePort(int family)
{
    int port = 0;
    int fd = bindLoopback(family, port);
    if (fd >= 0)
        close(fd);
    return port;
}

// m_fd is declared before m_port, so this call fills m_port while m_fd is initialized. An
// initializer for m_port would run later and wipe the port.
ClosedPort::ClosedPort(int family) : m_fd(bindLoopback(family, m_port)) {}

ClosedPort::~ClosedPort()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool waitForListener(const std::string &host, int port, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // A colon selects IPv6. The host must be a numeric address without brackets, as inet_pton
    // resolves no names.
    bool v6 = host.find(':') != std::string::npos;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage ss = {};
        socklen_t len;
        if (v6) {
            sockaddr_in6 *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(port);
            inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr);
            len = sizeof(*sin6);
        } else {
            sockaddr_in *sin = reinterpret_cast<sockaddr_in *>(&ss);
            sin->sin_family = AF_INET;
            sin->sin_port = htons(port);
            inet_pton(AF_INET, host.c_str(), &sin->sin_addr);
            len = sizeof(*sin);
        }
        // The probe is a real connection: the server accepts it and sees it close at once, so it
        // counts for a server that handles a fixed number of clients.
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace nettest
