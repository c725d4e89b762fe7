#pragma once
// Socket addresses (IPv4, IPv6, or any other family kept as a bare structure) and host name
// resolution. Addresses are value objects held by shared pointer: the structure is filled once
// when the address is made, and afterwards only an IP address's port changes.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/shared_ptr.hpp>

namespace Ostrel {

class IOManager;
class Socket;

class Address
{
public:
    typedef boost::shared_ptr<Address> ptr;

    virtual ~Address() {}

    // An IPv4Address for AF_INET, an IPv6Address for AF_INET6, otherwise an UnknownAddress of
    // that family, holding a copy of the first length bytes of address. A length that does not
    // fit the chosen class's structure, or that cannot hold the family field, raises
    // std::invalid_argument.
    static ptr create(const sockaddr *address, int length);

    // Every address the resolver gives for host, host:service or [IPv6 literal]:service, in the
    // resolver's order. type is the socket type hint (0 for any, SOCK_STREAM, SOCK_DGRAM). The
    // service "socks" (any case) means port 1080. Failures raise through throwGaiException.
    // Blocks the calling thread while the resolver runs.
    static std::vector<ptr> lookup(const std::string &host, int type = 0);

    // A new stream socket of this address's family: blocking, or on the I/O manager.
    boost::shared_ptr<Socket> createSocket();
    boost::shared_ptr<Socket> createSocket(IOManager &ioManager);

    // The family field of the stored structure.
    int family() const;

    virtual sockaddr *sockAddr() = 0;
    virtual const sockaddr *sockAddr() const = 0;
    virtual int sockAddrLength() const = 0;

    // The text form for log lines; this base form is "(Unknown addr <family>)".
    virtual std::ostream &print(std::ostream &os) const;

protected:
    Address() {}

public:
    Address(const Address &) = delete;
    Address &operator=(const Address &) = delete;
};

class IPAddress : public Address
{
public:
    typedef boost::shared_ptr<IPAddress> ptr;

    // New addresses from prefix arithmetic; this one is not changed. The broadcast and network
    // addresses keep this one's port, the mask has port 0. IPv4 takes prefix lengths 0 to 32 and
    // IPv6 0 to 128; a longer one raises std::invalid_argument.
    virtual ptr broadcastAddress(unsigned prefixLength) = 0;
    virtual ptr networkAddress(unsigned prefixLength) = 0;
    virtual ptr subnetMask(unsigned prefixLength) = 0;

    // The port in host byte order (stored in network byte order).
    virtual void setPort(std::uint16_t port) = 0;
    virtual std::uint16_t port() const = 0;
};

class IPv4Address : public IPAddress
{
public:
    // 0.0.0.0 port 0.
    IPv4Address();

    sockaddr *sockAddr() override;
    const sockaddr *sockAddr() const override;
    int sockAddrLength() const override;
    std::ostream &print(std::ostream &os) const override;

    IPAddress::ptr broadcastAddress(unsigned prefixLength) override;
    IPAddress::ptr networkAddress(unsigned prefixLength) override;
    IPAddress::ptr subnetMask(unsigned prefixLength) override;
    void setPort(std::uint16_t port) override;
    std::uint16_t port() const override;

private:
    sockaddr_in m_sin;
};

class IPv6Address : public IPAddress
{
public:
    // :: port 0.
    IPv6Address();

    sockaddr *sockAddr() override;
    const sockaddr *sockAddr() const override;
    int sockAddrLength() const override;
    std::ostream &print(std::ostream &os) const override;

    IPAddress::ptr broadcastAddress(unsigned prefixLength) override;
    IPAddress::ptr networkAddress(unsigned prefixLength) override;
    IPAddress::ptr subnetMask(unsigned prefixLength) override;
    void setPort(std::uint16_t port) override;
    std::uint16_t port() const override;

private:
    sockaddr_in6 m_sin6;
};

class UnknownAddress : public Address
{
public:
    explicit UnknownAddress(int family);

    sockaddr *sockAddr() override;
    const sockaddr *sockAddr() const override;
    int sockAddrLength() const override;

private:
    sockaddr m_sa;
};

std::ostream &operator<<(std::ostream &os, const Address &address);

// The stream word index that makes print write bare IP addresses (no port, no brackets) when
// the stream's word there is non-zero.
int addressPrintFlag();

// Raises the exception class for a resolver result code (Windows numbering), with the API name
// "getaddrinfo" and the code attached.
[[noreturn]] void throwGaiException(int error);

namespace detail {
// How lookup splits its text into the resolver's node and service.
struct LookupText
{
    std::string node;
    std::string service;
    bool hasService = false;
};
LookupText splitLookupText(const std::string &text);
}  // namespace detail

}  // namespace Ostrel
