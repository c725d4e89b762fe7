#include "commands/loopback_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>

#include "ostrel/address.h"

namespace SyncCommands {

namespace {

// The table prints each 32-bit word of the address as the number it is in memory.
std::string words(const unsigned char *bytes, size_t length)
{
    std::string out;
    char text[9];
    for (size_t i = 0; i < length; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, bytes + i, 4);
        std::snprintf(text, sizeof text, "%08X", word);
        out += text;
    }
    return out;
}

std::string withPort(const std::string &address, std::uint16_t networkPort)
{
    char text[6];
    std::snprintf(text, sizeof text, "%04X", ntohs(networkPort));
    return address + ":" + text;
}

// The kernel's own lookup of one socket by its four address parts (sock_diag): the owner,
// kPeerGone when no such socket exists or no process holds it, kOwnerNotKnown when the interface
// cannot be used here. Unlike the text tables it costs the same however many connections (and
// closed ones waiting out their time) the machine holds.
std::int64_t sockDiagOwner(const sockaddr *local, const sockaddr *remote)
{
    if (local->sa_family != remote->sa_family)
        return kPeerGone;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    std::memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<__u8>(local->sa_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    inet_diag_sockid &id = message.request.id;
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (local->sa_family == AF_INET) {
        const sockaddr_in *l = reinterpret_cast<const sockaddr_in *>(local);
        const sockaddr_in *r = reinterpret_cast<const sockaddr_in *>(remote);
        id.idiag_sport = l->sin_port;
        id.idiag_dport = r->sin_port;
        std::memcpy(id.idiag_src, &l->sin_addr, 4);
        std::memcpy(id.idiag_dst, &r->sin_addr, 4);
    } else if (local->sa_family == AF_INET6) {
        const sockaddr_in6 *l = reinterpret_cast<const sockaddr_in6 *>(local);
        const sockaddr_in6 *r = reinterpret_cast<const sockaddr_in6 *>(remote);
        id.idiag_sport = l->sin6_port;
        id.idiag_dport = r->sin6_port;
        std::memcpy(id.idiag_src, &l->sin6_addr, 16);
        std::memcpy(id.idiag_dst, &r->sin6_addr, 16);
    } else {
        return kPeerGone;
    }
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return kOwnerNotKnown;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    std::int64_t owner = kOwnerNotKnown;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel),
                 sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char answer[8192];
        const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        if (n > 0) {
            const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(answer);
            if (NLMSG_OK(h, static_cast<unsigned>(n))) {
                if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                    h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    const inet_diag_msg *found =
                        reinterpret_cast<const inet_diag_msg *>(NLMSG_DATA(h));
                    // A socket that no file holds (inode 0) has lost its process; the uid
                    // reported for it may be 0 whoever had it.
                    owner = found->idiag_inode == 0 ? kPeerGone : found->idiag_uid;
                } else if (h->nlmsg_type == NLMSG_ERROR &&
                           h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    const int error = -reinterpret_cast<const nlmsgerr *>(NLMSG_DATA(h))->error;
                    owner = error == ENOENT ? kPeerGone : kOwnerNotKnown;
                }
            }
        }
    }
    ::close(fd);
    return owner;
}

}  // namespace

std::string kernelTableAddress(const sockaddr *address)
{
    if (address->sa_family == AF_INET) {
        const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(address);
        return withPort(words(reinterpret_cast<const unsigned char *>(&in->sin_addr), 4),
                        in->sin_port);
    }
    if (address->sa_family == AF_INET6) {
        const sockaddr_in6 *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
        return withPort(words(in6->sin6_addr.s6_addr, 16), in6->sin6_port);
    }
    return std::string();
}

std::int64_t tcpSocketOwner(const std::string &table, const std::string &local,
                            const std::string &remote)
{
    if (local.empty() || remote.empty())
        return kPeerGone;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout
        // inode ...
        std::istringstream fields(line);
        std::string slot, l, r, state, queues, timer, retransmits;
        long long uid = -1, timeout = 0;
        unsigned long long inode = 0;
        if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        if (boost::iequals(l, local) && boost::iequals(r, remote))
            return uid < 0 || inode == 0 ? kPeerGone : uid;
    }
    return kPeerGone;
}

std::int64_t loopbackPeerOwner(const Ostrel::Address &self, const Ostrel::Address &peer)
{
    const std::int64_t owner = sockDiagOwner(peer.sockAddr(), self.sockAddr());
    if (owner != kOwnerNotKnown)
        return owner;
    const char *file = peer.family() == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp";
    std::ifstream in(file);
    if (!in)
        return kOwnerNotKnown;
    std::ostringstream table;
    table << in.rdbuf();
    // The peer's row: its local end is our remote one and the other way round.
    return tcpSocketOwner(table.str(), kernelTableAddress(peer.sockAddr()),
                          kernelTableAddress(self.sockAddr()));
}

}  // namespace SyncCommands
