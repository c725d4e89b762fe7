#pragma once
// Who is at the other end of a loopback TCP connection: the owner of the peer's socket as the
// kernel reports it (its socket lookup, else its socket tables /proc/net/tcp and tcp6). The command server serves only
// connections whose peer socket belongs to the user it runs as.
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace Ostrel {
class Address;
}

namespace SyncCommands {

// The address as the kernel's table writes it: "0100007F:1F90" for 127.0.0.1 port 8080, 32 hex
// digits and the port for IPv6. Empty for any other family.
std::string kernelTableAddress(const sockaddr *address);

// What the lookups give where they have no owner to tell.
// The peer's socket is gone or no process holds it any more (closed, or closed and waiting out its
// time): the kernel keeps no owner for such a socket, and its tables show uid 0 for it.
constexpr std::int64_t kPeerGone = -1;
// The kernel's tables could not be read.
constexpr std::int64_t kOwnerNotKnown = -2;

// In a table of that format, the owner (uid column) of the socket whose local end is local and
// whose remote end is remote; kPeerGone when no such row is there or no process holds its socket
// (inode 0).
std::int64_t tcpSocketOwner(const std::string &table, const std::string &local,
                            const std::string &remote);

// The owner of the socket at the other end of a connection whose own ends are self (this side's
// local address) and peer; kPeerGone or kOwnerNotKnown when there is none to tell.
std::int64_t loopbackPeerOwner(const Ostrel::Address &self, const Ostrel::Address &peer);

}  // namespace SyncCommands
