#pragma once
// Loopback TCP descriptors for tests and benchmarks that need a real connected socket pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace kivotest {

inline void checkSetUp(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string("test set-up failed: ") + what + ": " +
                                 std::strerror(errno));
}

// The loopback address of the family (AF_INET or AF_INET6) with the port, in ss; its length.
inline socklen_t loopbackAddress(int family, int port, sockaddr_storage &ss)
{
    ss = sockaddr_storage{};
    if (family == AF_INET) {
        sockaddr_in *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sizeof *a;
    }
    sockaddr_in6 *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    return sizeof *a;
}

// A TCP socket descriptor listening on a free 127.0.0.1 port; its address goes into a.
inline int listeningLoopbackFd(int backlog, sockaddr_in &a)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    checkSetUp(fd >= 0, "socket");
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    checkSetUp(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0, "bind");
    checkSetUp(::listen(fd, backlog) == 0, "listen");
    socklen_t len = sizeof a;
    checkSetUp(::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0, "getsockname");
    return fd;
}

// A connected pair of loopback TCP descriptors: {client, server}.
inline std::pair<int, int> loopbackTcpPair()
{
    sockaddr_in a;
    int listener = listeningLoopbackFd(1, a);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    checkSetUp(client >= 0, "socket");
    checkSetUp(::connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0, "connect");
    int server = ::accept(listener, nullptr, nullptr);
    checkSetUp(server >= 0, "accept");
    ::close(listener);
    return {client, server};
}

}  // namespace kivotest
