#pragma once
// A file manager's side of the status pipe, for tests: a plain client that sends one request and
// reads one answer, and the request of the overlay library's form. Header only, and nothing but
// the C library and the platform layer's check of socket paths: the badge tests and the
// whole-program tests use it.
#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "platform/namedpipe.h"

namespace badgetest {

// A plain pipe client: one message out, one message in, with a time-out on both.
class RawClient
{
public:
    explicit RawClient(const std::string &path, int timeoutMs = 5000)
    {
        m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        timeval t = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
        sockaddr_un a;
        if (!platform::fillSocketAddress(path, a)) {
            m_connected = false;
            m_error = ENAMETOOLONG;
            return;
        }
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        m_error = m_connected ? 0 : errno;
    }
    ~RawClient() { ::close(m_fd); }
    bool connected() const { return m_connected; }
    int error() const { return m_error; }
    // The reply, "<eof>" when the server closed the connection, "<timeout>" when none came.
    std::string ask(const std::string &message)
    {
        if (::send(m_fd, message.data(), message.size(), MSG_NOSIGNAL) < 0)
            return "<send failed>";
        return receive();
    }
    std::string receive()
    {
        char buffer[64];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n == 0)
            return "<eof>";
        if (n < 0)
            return errno == EAGAIN ? "<timeout>" : "<error>";
        return std::string(buffer, static_cast<size_t>(n));
    }

private:
    int m_fd;
    bool m_connected;
    int m_error;
};

// A status request for a path, as the overlay library writes it ('F' a file, 'D' a folder).
inline std::string request(char kind, const std::string &path)
{
    return std::string(1, kind) + "\\" + path + "?" + std::string(1, '\0');
}

}  // namespace badgetest
