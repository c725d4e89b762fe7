#pragma once
// Helpers shared by the network tests.
#include <sys/types.h>

#include <string>
#include <vector>

#include "ostrel/hex_util.h"
#include "ostrel/log_capture_util.h"

namespace nettest {

// Collects the lines one logger writes while it is alive, at every level.
using LogCapture = ostreltest::LogCapture;

// A helper program run for one test, its standard output read line by line. The destructor
// ends it (SIGTERM, then SIGKILL after a bounded wait) and reaps it.
class PeerProcess
{
public:
    explicit PeerProcess(const std::vector<std::string> &argv);
    ~PeerProcess();
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    // The next line of output (without its newline); false at end of output or after timeoutMs.
    bool readLine(std::string &line, int timeoutMs = 20000);
    // Reads lines until one starts with prefix and returns the rest of it; "" when none came.
    std::string waitFor(const std::string &prefix, int timeoutMs = 20000);
    // The port from the "PORT <n>" line that the test servers print first; 0 when none came.
    int port();
    pid_t pid() const { return m_pid; }
    // Ends the program now; returns its wait status.
    int stop();

private:
    pid_t m_pid;
    int m_stdout;
    std::string m_pending;
    int m_port;
    bool m_reaped;
    int m_status;
};

// The path of a file in tests/peers/.
std::string peerScript(const std::string &name);
// A python3 test server from tests/peers/ with its arguments.
std::vector<std::string> python(const std::string &script,
                                const std::vector<std::string> &args = {});
// A TCP port that was free a moment ago on the loopback address of the family. Another program
// may take it before it is used: for a port that must refuse connections use ClosedPort.
int freePort(int family = 2);

// A loopback TCP port that refuses connections for as long as the object lives: it is bound by
// us but never listened on, so no other program can take it in the meantime.
class ClosedPort
{
public:
    explicit ClosedPort(int family = 2);
    ~ClosedPort();
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;
    // 0 when no port could be bound.
    int port() const { return m_port; }

private:
    int m_fd;
    int m_port;
};
// Waits (bounded) until something accepts connections on host:port.
bool waitForListener(const std::string &host, int port, int timeoutMs = 20000);
// Hex text of bytes, lower case, for comparing with the scripted server's record.
using ostreltest::hex;

}  // namespace nettest
