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

// In a table of that format, the owner (uid column) of the socket whose local end is local and
// whose remote end is remote; -1 when no such row is there.
std::int64_t tcpSocketOwner(const std::string &table, const std::string &local,
                            const std::string &remote);

// The owner of the socket at the other end of a connection whose own ends are self (this side's
// local address) and peer; -1 when it cannot be found.
std::int64_t loopbackPeerOwner(const Ostrel::Address &self, const Ostrel::Address &peer);

}  // namespace SyncCommands
