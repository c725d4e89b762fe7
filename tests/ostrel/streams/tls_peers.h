#pragma once
// Fixtures for the TLS tests: a stream over a blocking TCP socket (until the framework's socket
// streams take its place), a test certificate authority made with openssl req/x509, and outside
// TLS servers (openssl s_server, a python3 ssl echo server) started and stopped by process id.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>
#include <openssl/ssl.h>

#include "ostrel/buffer.h"
#include "ostrel/streams/ssl.h"
#include "ostrel/streams/stream.h"
#include "peers/command.h"
#include "peers/free_port.h"

namespace kivotest {

class SocketStream : public Ostrel::Stream
{
public:
    typedef boost::shared_ptr<SocketStream> ptr;
    explicit SocketStream(int fd) : m_fd(fd) {}
    ~SocketStream() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool canRead() override { return true; }
    bool canWrite() override { return true; }
    using Stream::read;
    size_t read(void *buffer, size_t length) override
    {
        ssize_t n;
        do
            n = ::recv(m_fd, buffer, length, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
        bytesRead += static_cast<size_t>(n);
        return static_cast<size_t>(n);
    }
    using Stream::write;
    size_t write(const void *buffer, size_t length) override
    {
        ssize_t n;
        do
            n = ::send(m_fd, buffer, length, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        bytesWritten += static_cast<size_t>(n);
        return static_cast<size_t>(n);
    }
    void close(CloseType type) override
    {
        ++closes;
        ::shutdown(m_fd, type == READ ? SHUT_RD : type == WRITE ? SHUT_WR : SHUT_RDWR);
    }
    void flush(bool) override { ++flushes; }
    size_t bytesRead = 0, bytesWritten = 0;
    int closes = 0, flushes = 0;

private:
    int m_fd;
};

// A blocking connection to 127.0.0.1; every call gives up after `seconds`.
inline SocketStream::ptr connectLoopback(int port, int seconds = 60)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    return boost::make_shared<SocketStream>(fd);
}

// A background process whose output goes to a file; its input is a pipe that stays open until it
// is stopped (openssl s_server ends when its input ends). Stopped by its own pid.
class Process
{
public:
    Process(const std::string &command, const std::string &outputFile) : m_output(outputFile)
    {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            in[0] = in[1] = -1;
        // Emptied here, before the child runs, so that no earlier output is taken for this one's.
        int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out, 1);
            dup2(out, 2);
            dup2(in[0], 0);
            execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ::close(in[0]);
        ::close(out);
        m_input = in[1];
    }
    ~Process()
    {
        stop();
        if (m_input >= 0)
            ::close(m_input);
    }
    // Writes to the process's standard input.
    void sendInput(const std::string &text)
    {
        if (m_input >= 0 && ::write(m_input, text.data(), text.size()) < 0) {
            // the process has gone; the test will notice by what it does not see
        }
    }
    // Waits, at most `seconds`, until the output holds `text`.
    bool waitForOutput(const std::string &text, int seconds = 30)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(text) != std::string::npos)
                return true;
            if (exited())
                return output().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string output() const { return readFile(m_output); }
    bool exited()
    {
        if (m_pid <= 0)
            return true;
        int status;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return true;
        }
        return false;
    }
    // Waits for the process to end by itself, at most `seconds`; false when it did not.
    bool waitExit(int seconds = 30)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (exited())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid;
    int m_input = -1;
    std::string m_output;
};

// A test certificate authority and the leaf certificates the TLS tests need, made with the openssl
// command line. Every test case runs in a process of its own, so the set is made once per build
// folder and shared (made in a private folder, then renamed into place; a process that loses the
// race uses the winner's). The valid certificates last ten years; "expired" ended a day before it
// was made.
class TestCertificates
{
public:
    TestCertificates()
    {
#ifdef KIVO_BINARY_DIR
        m_path = std::string(KIVO_BINARY_DIR) + "/tls-test-certificates";
#else
        m_path = m_scratch.path() + "/certificates";
#endif
        if (access((m_path + "/complete").c_str(), F_OK) == 0) {
            ok = true;
            return;
        }
        std::string work = m_scratch.file("making");
        const std::string leaf = "leaf() { name=$1; ca=$2; days=$3; subj=$4; san=$5;\n"
                                 "  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                                 "-nodes -keyout $name.key "
                                 "-out $name.csr -subj \"$subj\" || exit 1\n"
                                 "  if [ -n \"$san\" ]; then printf 'subjectAltName=%s\\n' "
                                 "\"$san\" > $name.ext; else : > $name.ext; fi\n"
                                 "  openssl x509 -req -in $name.csr -CA $ca.pem -CAkey $ca.key "
                                 "-CAcreateserial -days $days "
                                 "-extfile $name.ext -out $name.pem || exit 1; }\n";
        std::string script =
            "set -e\nmkdir -p '" + work + "'\ncd '" + work + "'\n" + leaf +
            "for ca in ca otherca; do openssl req -x509 -newkey ec -pkeyopt "
            "ec_paramgen_curve:P-256 -nodes "
            "-keyout $ca.key -out $ca.pem -subj /CN=Kivo-$ca -days 3653; done\n"
            "leaf localhost ca 3650 /CN=localhost 'DNS:localhost,IP:127.0.0.1,IP:::1'\n"
            "leaf expired ca -1 /CN=localhost 'DNS:localhost,IP:127.0.0.1'\n"
            "leaf strange otherca 3650 /CN=localhost 'DNS:localhost,IP:127.0.0.1'\n"
            "leaf wildcard ca 3650 /CN=wildcard 'DNS:*.example.test'\n"
            "leaf bare ca 3650 '/CN=*' 'DNS:*'\n"
            "leaf iponly ca 3650 /CN=localhost 'IP:127.0.0.1'\n"
            "leaf dnsother ca 3650 /CN=localhost 'DNS:other.test'\n"
            "leaf nocn ca 3650 /O=Kivo ''\n"
            ": > complete\n";
        CommandResult r = runCommand(script, std::string(), 120);
        if (r.status != 0)
            return;
        if (::rename(work.c_str(), m_path.c_str()) != 0) {
            // another process put its set in place first (or the name is taken): use what is there
        }
        ok = access((m_path + "/complete").c_str(), F_OK) == 0;
    }
    std::string pem(const std::string &name) const
    {
        return m_path + "/" + name + ".pem";
    }
    std::string key(const std::string &name) const
    {
        return m_path + "/" + name + ".key";
    }
    bool ok = false;

private:
    TempDir m_scratch;
    std::string m_path;
};

// A client context that trusts the test authority (or nothing, with an empty file name).
inline boost::shared_ptr<SSL_CTX> clientContext(const std::string &caFile)
{
    boost::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!caFile.empty())
        SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr);
    // Tests share it between connections as the client does its own.
    Ostrel::settleTrustStore(ctx.get());
    return ctx;
}

}  // namespace kivotest
