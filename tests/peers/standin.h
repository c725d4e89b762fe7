#pragma once
// Starts the storage stand-in (tests/standin/standin.py) for a client test: its own store in a
// temporary folder, free ports, a bounded wait until it answers, and a stop (SIGTERM, then
// SIGKILL) in the destructor even when the test fails. The control calls under /_standin/ are
// reached with small blocking HTTP/1.1 requests (tests/standin/README.md lists them).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peers/command.h"

extern char **environ;

namespace kivotest {

struct StandInOptions
{
    std::string cert, key;  // both set: TLS listeners too
    std::vector<std::uint64_t> containers{1};
    int pageSize = 0;  // 0: the stand-in's default (1000)
    double lease = 0;  // seconds a long poll is held; 0: default (25)
};

class StandIn
{
public:
    using Options = StandInOptions;

    explicit StandIn(const Options &options = Options()) : m_pid(-1)
    {
        if (m_dir.path().empty())
            throw std::runtime_error("stand-in: no temporary folder");
        std::vector<std::string> args{
            python3(),     std::string(KIVO_SOURCE_DIR) + "/tests/standin/standin.py",
            "--root",      m_dir.file("store"),
            "--port-file", m_dir.file("ports")};
        for (std::uint64_t c : options.containers) {
            args.push_back("--container");
            args.push_back(std::to_string(c));
        }
        if (!options.cert.empty()) {
            args.insert(args.end(), {"--cert", options.cert, "--key", options.key});
        }
        if (options.pageSize > 0)
            args.insert(args.end(), {"--page-size", std::to_string(options.pageSize)});
        if (options.lease > 0)
            args.insert(args.end(), {"--lease", std::to_string(options.lease)});
        spawn(args);
        waitReady(options.cert.empty() ? 2 : 4);
    }

    ~StandIn() { stop(); }

    StandIn(const StandIn &) = delete;
    StandIn &operator=(const StandIn &) = delete;

    // The stand-in's process (-1 once stopped).
    pid_t pid() const { return m_pid; }
    int port() const { return m_ports[0]; }
    int altPort() const { return m_ports[1]; }
    int tlsPort() const { return m_ports[2]; }
    int altTlsPort() const { return m_ports[3]; }
    // Scheme, host and port of the main (or alternate) listener, as a client's service URI.
    std::string uri(bool tls = false, bool alternate = false) const
    {
        int p = tls ? (alternate ? altTlsPort() : tlsPort()) : (alternate ? altPort() : port());
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(p);
    }
    std::string root() const { return m_dir.file("store"); }

    // One control call, e.g. control("POST", "fault", R"({"kind": "status", "status": 503})").
    // Returns the status (0 when the stand-in did not answer) and the body.
    std::pair<int, std::string> control(const std::string &method, const std::string &name,
                                        const std::string &json = std::string()) const
    {
        std::string request =
            method + " /_standin/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
            "Connection: close\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" +
            json;
        return exchange(port(), request);
    }
    // The record of refused requests as a JSON array ("[]" when nothing was refused).
    std::string refused() const { return control("GET", "refused").second; }
    void clearRefused() const { control("DELETE", "refused"); }
    void fault(const std::string &json) const { control("POST", "fault", json); }

    // Asks the stand-in to stop; true when it ended by itself with exit code 0.
    bool stop()
    {
        if (m_pid <= 0)
            return false;
        pid_t pid = m_pid;
        m_pid = -1;
        int status = 0;
        for (int signal : {SIGTERM, SIGKILL}) {
            ::kill(pid, signal);
            for (int i = 0; i < 1000; ++i) {
                if (::waitpid(pid, &status, WNOHANG) == pid)
                    return signal == SIGTERM && WIFEXITED(status) && WEXITSTATUS(status) == 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ::waitpid(pid, &status, 0);
        return false;
    }

    // Sends raw request bytes to a port of the stand-in and reads the answer until the stand-in
    // closes the connection (send "Connection: close"); {status, body}.
    static std::pair<int, std::string> exchange(int port, const std::string &request)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return {0, std::string()};
        timeval tv{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
            char buf[65536];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
                answer.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        std::string::size_type head = answer.find("\r\n\r\n");
        if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || head == std::string::npos)
            return {0, answer};
        return {std::atoi(answer.c_str() + 9), answer.substr(head + 4)};
    }

private:
    void spawn(const std::vector<std::string> &args)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = -1;
            throw std::runtime_error("stand-in: cannot start " + args[0]);
        }
    }

    // The port file appears once every listener is bound; then the main port must answer.
    void waitReady(int listeners)
    {
        static const char *names[] = {
            "\"http\": ", "\"alt_http\": ", "\"https\": ", "\"alt_https\": "};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                throw std::runtime_error("stand-in: ended while starting");
            }
            std::string text = readFile(m_dir.file("ports"));
            int found = 0;
            for (int i = 0; i < 4; ++i) {
                std::string::size_type at = text.find(names[i]);
                m_ports[i] = at == std::string::npos
                                 ? 0
                                 : std::atoi(text.c_str() + at + std::string(names[i]).size());
                found += m_ports[i] > 0;
            }
            if (found >= listeners && control("GET", "ports").first == 200)
                return;
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("stand-in: not ready after 20 s");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    TempDir m_dir;
    pid_t m_pid;
    int m_ports[4] = {0, 0, 0, 0};
};

}  // namespace kivotest
