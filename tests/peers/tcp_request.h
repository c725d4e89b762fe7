#pragma once
// One request over a loopback TCP connection: connect, send, optionally half-close, then read
// until the server closes (each read bounded by 10 s).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "peers/loopback.h"

namespace kivotest {

struct TcpReply
{
    bool connected = false;
    std::string text;
};

// timeoutSeconds bounds each wait for the next part of the answer.
inline TcpReply tcpRequest(int family, int port, const std::string &data, bool halfClose = false,
                           int timeoutSeconds = 10)
{
    TcpReply r;
    int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return r;
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_storage ss;
    const socklen_t len = loopbackAddress(family, port, ss);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        ::close(fd);
        return r;
    }
    r.connected = true;
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    if (halfClose)
        ::shutdown(fd, SHUT_WR);
    char buffer[65536];
    for (int i = 0; i < 100000; ++i) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        r.text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return r;
}

}  // namespace kivotest
