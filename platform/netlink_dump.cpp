#include "platform/netlink_dump.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// Closes the socket on every way out, keeping the errno of the failure.
struct NetlinkSocket
{
    int fd;
    ~NetlinkSocket()
    {
        if (fd >= 0) {
            int error = errno;
            ::close(fd);
            errno = error;
        }
    }
};

}  // namespace

bool netlinkDump(unsigned short type, const void *body, std::size_t bodySize,
                 const std::function<void(nlmsghdr *)> &f)
{
    NetlinkSocket s{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
    if (s.fd < 0)
        return false;
    std::vector<char> request(NLMSG_SPACE(bodySize), 0);
    nlmsghdr *header = reinterpret_cast<nlmsghdr *>(request.data());
    header->nlmsg_len = static_cast<unsigned>(NLMSG_LENGTH(bodySize));
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header->nlmsg_seq = 1;
    if (bodySize)
        std::memcpy(NLMSG_DATA(header), body, bodySize);
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s.fd, request.data(), header->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
                 sizeof kernel) < 0)
        return false;
    // Large enough for any one datagram of a dump; a result set of any size takes several.
    std::vector<char> buffer(65536);
    // A dump ends with NLMSG_DONE; the bound only guards against a kernel that never says so.
    for (int reads = 0; reads < 10000; ++reads) {
        ssize_t n = ::recv(s.fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        int left = static_cast<int>(n);
        for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buffer.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return true;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const nlmsgerr *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                errno = e->error ? -e->error : EIO;
                return false;
            }
            f(h);
        }
    }
    errno = EIO;
    return false;
}

}  // namespace platform
