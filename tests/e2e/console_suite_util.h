#pragma once
// A whole-engine suite whose one client serves the console on a loopback port of its own.
#include <sys/socket.h>

#include <string>

#include "e2e/e2e_util.h"
#include "peers/free_port.h"
#include "peers/tcp_request.h"

namespace e2e {

class ConsoleSuite : public Suite
{
protected:
    // Starts the client "alpha" with a command port and waits until it serves it and has
    // converged with the stand-in.
    void startConsoleClient(ClientOptions options = ClientOptions())
    {
        c = &addClient("alpha", "alpha");
        port = kivotest::freeLoopbackPort();
        ASSERT_NE(0, port);
        options.commandPort = port;
        c->start(options);
        ASSERT_TRUE(c->waitLine(
            [&](const std::string &l) { return l == "COMMANDS " + std::to_string(port); }, 30000));
        ASSERT_TRUE(converged());
    }
    // One command line and the whole answer; a command that works for a while before it answers
    // gets a longer bound on each wait.
    std::string ask(const std::string &line, int timeoutSeconds = 10)
    {
        kivotest::TcpReply r =
            kivotest::tcpRequest(AF_INET, port, line + "\n", false, timeoutSeconds);
        EXPECT_TRUE(r.connected) << line;
        return r.text;
    }

    Client *c = nullptr;
    int port = 0;
};

}  // namespace e2e
