#pragma once
// Free loopback ports for peers that must be told a port before they bind it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivotest {

// A 127.0.0.1 port that was free for both TCP and UDP a moment ago (0 when none was found).
inline int freeLoopbackPort()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        if (tcp < 0)
            return 0;
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (::bind(tcp, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::getsockname(tcp, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        bool udpFree =
            udp >= 0 && port != 0 && ::bind(udp, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (udp >= 0)
            ::close(udp);
        ::close(tcp);
        if (udpFree)
            return port;
    }
    return 0;
}

}  // namespace kivotest
