/*
 * Wraps native socket structures in address objects, resolves host names into lists of them, and
 * does prefix arithmetic on IP addresses. Address::create is the central factory: it picks the
 * class from the family field and copies the structure in, and both lookup and the prefix methods
 * build their results through it, except the IPv6 mask, which is filled in directly. Addresses and
 * ports stay in network byte order inside the structures and are converted at the accessors and
 * around the arithmetic. Printing consults a per-stream flag that drops the port and brackets.
 */
#include "ostrel/address.h"

#include <cstring>
#include <ostream>
#include <stdexcept>

#include <arpa/inet.h>

#include <boost/exception/errinfo_api_function.hpp>

#include "ostrel/dynamiclibrary.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "platform/winsock.h"

namespace Ostrel {

static Logger::ptr g_log = Log::lookup("ostrel:socket");

int addressPrintFlag()
{
    // Allocated on first use, which static initialisation of this file guarantees happens before
    // any address is printed.
    static const int index = std::ios_base::xalloc();
    return index;
}

namespace {
// Nothing reads this constant; it exists for its initialiser, which makes the first call during
// static initialisation.
const int g_printFlagAtStartup = addressPrintFlag();

bool bare(std::ostream &os)
{
    // A stream's word starts at zero, so ports are printed unless someone sets the flag on that
    // stream.
    return os.iword(addressPrintFlag()) != 0;
}

// UTF-8 text to UTF-16; text that is not UTF-8 raises the native error for "no mapping".
std::u16string toUtf16(const std::string &text)
{
    std::u16string result;
    if (!platform::utf8ToUtf16(text.data(), text.size(), result))
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(platform::ERROR_NO_UNICODE_TRANSLATION,
                                              "MultiByteToWideChar");
    return result;
}

void checkPrefix(unsigned prefixLength, unsigned bits)
{
    // Callers run this before any mask is computed: a longer prefix would give an invalid shift
    // for IPv4 and has no meaning for IPv6. A prefix equal to bits is allowed and leaves no host
    // bits.
    if (prefixLength > bits)
        OSTREL_THROW_EXCEPTION(std::invalid_argument("prefixLength"));
}
}  // namespace

// Address

Address::ptr Address::create(const sockaddr *address, int length)
{
    // The family field is read just below, so the length must at least reach its end.
    if (!address || length < static_cast<int>(offsetof(sockaddr, sa_family) + sizeof(sa_family_t)))
        OSTREL_THROW_EXCEPTION(std::invalid_argument("address length"));
    ptr result;
    switch (address->sa_family) {
    case AF_INET:
        result.reset(new IPv4Address());
        break;
    case AF_INET6:
        result.reset(new IPv6Address());
        break;
    default:
        result.reset(new UnknownAddress(address->sa_family));
        break;
    }
    // The upper bound protects the copy from running past the chosen structure. A shorter length
    // is accepted, and the bytes it does not cover keep the zeros from the constructor.
    if (length > result->sockAddrLength())
        OSTREL_THROW_EXCEPTION(std::invalid_argument("address length"));
    std::memcpy(result->sockAddr(), address, length);
    return result;
}

int Address::family() const
{
    return sockAddr()->sa_family;
}

std::ostream &Address::print(std::ostream &os) const
{
    return os << "(Unknown addr " << family() << ")";
}

std::ostream &operator<<(std::ostream &os, const Address &address)
{
    return address.print(os);
}

namespace detail {
LookupText splitLookupText(const std::string &text)
{
    LookupText result;
    // "[::1]:80" gives node "::1" and service "80"; "[::1]" gives the node alone. Without a
    // closing bracket, or with nothing between the brackets, the colon rule below decides.
    if (!text.empty() && text[0] == '[') {
        std::string::size_type close = text.find(']', 1);
        if (close != std::string::npos) {
            result.node = text.substr(1, close - 1);
            if (close + 1 < text.size() && text[close + 1] == ':') {
                result.service = text.substr(close + 2);
                result.hasService = true;
            }
        }
    }
    if (result.node.empty()) {
        std::string::size_type colon = text.find(':');
        // Exactly one colon separates host from service, so "example:80" splits while "::1" stays
        // whole. "example:" still sets hasService, with an empty service.
        if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
            result.node = text.substr(0, colon);
            result.service = text.substr(colon + 1);
            result.hasService = true;
        } else {
            // No colon, or several (an IPv6 literal without brackets): no service.
            result.service.clear();
            result.hasService = false;
        }
    }
    if (result.node.empty())
        result.node = text;
    // Setting bit 0x20 lower-cases ASCII letters, so "SOCKS" and "Socks" match as well.
    if (result.hasService && result.service.size() == 5 && (result.service[0] | 0x20) == 's' &&
        (result.service[1] | 0x20) == 'o' && (result.service[2] | 0x20) == 'c' &&
        (result.service[3] | 0x20) == 'k' && (result.service[4] | 0x20) == 's')
        result.service = "1080";
    return result;
}
}  // namespace detail

std::vector<Address::ptr> Address::lookup(const std::string &host, int type)
{
    const detail::LookupText text = detail::splitLookupText(host);
    const std::u16string node = toUtf16(text.node);
    const std::u16string service = text.hasService ? toUtf16(text.service) : std::u16string();

    platform::ADDRINFOW hints = {};
    hints.ai_flags = 0;
    // Leaves the family open, so one call can return both IPv4 and IPv6 addresses.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type;
    hints.ai_protocol = 0;
    platform::ADDRINFOW *results = nullptr;
    // A missing service is passed as null, which the resolver distinguishes from an empty string.
    int error =
        pGetAddrInfoW(node.c_str(), text.hasService ? service.c_str() : nullptr, &hints, &results);
    if (error) {
        OSTREL_LOG_ERROR(g_log) << "getaddrinfo(" << host << ", AF_UNSPEC, "
                                << (type == SOCK_STREAM  ? "SOCK_STREAM"
                                    : type == SOCK_DGRAM ? "SOCK_DGRAM"
                                                         : std::to_string(type))
                                << "): (" << error << ")";
        // Does not return, so the code below runs only with a valid result list.
        throwGaiException(error);
    }
    std::vector<ptr> addresses;
    // create throws for an entry whose length does not fit its class, and push_back can run out of
    // memory; the resolver's list must be released on that path too.
    try {
        for (platform::ADDRINFOW *entry = results; entry; entry = entry->ai_next)
            addresses.push_back(create(entry->ai_addr, static_cast<int>(entry->ai_addrlen)));
    } catch (...) {
        pFreeAddrInfoW(results);
        throw;
    }
    pFreeAddrInfoW(results);
    return addresses;
}

void throwGaiException(int error)
{
// A macro and not a function, so that each case names its own exception class for callers to catch
// by type. The resolver code travels with the exception as its last-error value.
#define OSTREL_THROW_GAI(E)                                                                        \
    OSTREL_THROW_EXCEPTION(E() << boost::errinfo_api_function("getaddrinfo")                       \
                               << errinfo_lasterror(static_cast<platform::DWORD>(error)))
    switch (error) {
    case platform::WSATRY_AGAIN:
        OSTREL_THROW_GAI(TemporaryNameServerFailureException);
    case platform::WSANO_RECOVERY:
        OSTREL_THROW_GAI(PermanentNameServerFailureException);
    case platform::WSANO_DATA:
        OSTREL_THROW_GAI(NoNameServerDataException);
    case platform::WSAHOST_NOT_FOUND:
        OSTREL_THROW_GAI(HostNotFoundException);
    case platform::WSAEAFNOSUPPORT:
        OSTREL_THROW_GAI(OperationNotSupportedException);
    // Codes without a class of their own still raise the general lookup exception, which keeps the
    // promise never to return.
    default:
        OSTREL_THROW_GAI(NameLookupException);
    }
#undef OSTREL_THROW_GAI
}

// IPv4Address

IPv4Address::IPv4Address()
{
    std::memset(&m_sin, 0, sizeof(m_sin));
    m_sin.sin_family = AF_INET;
}

sockaddr *IPv4Address::sockAddr()
{
    return reinterpret_cast<sockaddr *>(&m_sin);
}
const sockaddr *IPv4Address::sockAddr() const
{
    return reinterpret_cast<const sockaddr *>(&m_sin);
}
int IPv4Address::sockAddrLength() const
{
    return sizeof(m_sin);
}

std::ostream &IPv4Address::print(std::ostream &os) const
{
    // The address is stored in network order, so the bytes already run from left to right as
    // written. The casts make the stream print numbers and not characters.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&m_sin.sin_addr);
    os << static_cast<unsigned>(bytes[0]) << '.' << static_cast<unsigned>(bytes[1]) << '.'
       << static_cast<unsigned>(bytes[2]) << '.' << static_cast<unsigned>(bytes[3]);
    if (!bare(os))
        os << ':' << port();
    return os;
}

namespace {
// The host bits of an IPv4 prefix, in host byte order.
std::uint32_t hostMask(unsigned prefixLength)
{
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. A prefix of 24
    // gives (1 << 8) - 1 = 0xFF, and 32 gives 0.
    return prefixLength == 0 ? 0xFFFFFFFFu : (std::uint32_t(1) << (32 - prefixLength)) - 1;
}

// A new address of the class for the structure's family, holding a copy of it.
template <class SockAddr>
IPAddress::ptr createFrom(const SockAddr &sa)
{
    // The static cast holds because the structures passed here carry AF_INET or AF_INET6, for
    // which create makes a class derived from IPAddress.
    return boost::static_pointer_cast<IPAddress>(
        Address::create(reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)));
}

// The address with every host bit of the prefix set (ones) or cleared; the port stays.
IPAddress::ptr withHostBits(sockaddr_in sin, unsigned prefixLength, bool ones)
{
    checkPrefix(prefixLength, 32);
    const std::uint32_t host = hostMask(prefixLength);
    const std::uint32_t address = ntohl(sin.sin_addr.s_addr);
    sin.sin_addr.s_addr = htonl(ones ? address | host : address & ~host);
    return createFrom(sin);
}

IPAddress::ptr withHostBits(sockaddr_in6 sin6, unsigned prefixLength, bool ones)
{
    checkPrefix(prefixLength, 128);
    unsigned char *bytes = sin6.sin6_addr.s6_addr;
    unsigned index = prefixLength / 8;
    // A prefix of 128 gives index 16, meaning there are no host bits and the address is returned
    // unchanged.
    if (index < 16) {
        // The byte where the prefix ends may be split. Prefix 20 gives index 2 and host bits 0x0F,
        // so the upper half of byte 2 is kept; prefix 64 gives index 8 and 0xFF, so that whole
        // byte belongs to the host.
        const unsigned char host = static_cast<unsigned char>(0xFFu >> (prefixLength % 8));
        bytes[index] =
            static_cast<unsigned char>(ones ? bytes[index] | host : bytes[index] & ~host);
        for (unsigned i = index + 1; i < 16; ++i)
            bytes[i] = ones ? 0xFF : 0;
    }
    return createFrom(sin6);
}
}  // namespace

IPAddress::ptr IPv4Address::broadcastAddress(unsigned prefixLength)
{
    return withHostBits(m_sin, prefixLength, true);
}

IPAddress::ptr IPv4Address::networkAddress(unsigned prefixLength)
{
    return withHostBits(m_sin, prefixLength, false);
}

IPAddress::ptr IPv4Address::subnetMask(unsigned prefixLength)
{
    checkPrefix(prefixLength, 32);
    sockaddr_in sin;
    std::memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    // The complement of the host bits: prefix 20 gives 0xFFFFF000, printed as 255.255.240.0. The
    // object's own address plays no part.
    sin.sin_addr.s_addr = htonl(~hostMask(prefixLength));
    return createFrom(sin);
}

void IPv4Address::setPort(std::uint16_t port)
{
    m_sin.sin_port = htons(port);
}
std::uint16_t IPv4Address::port() const
{
    return ntohs(m_sin.sin_port);
}

// IPv6Address

IPv6Address::IPv6Address()
{
    std::memset(&m_sin6, 0, sizeof(m_sin6));
    m_sin6.sin6_family = AF_INET6;
}

sockaddr *IPv6Address::sockAddr()
{
    return reinterpret_cast<sockaddr *>(&m_sin6);
}
const sockaddr *IPv6Address::sockAddr() const
{
    return reinterpret_cast<const sockaddr *>(&m_sin6);
}
int IPv6Address::sockAddrLength() const
{
    return sizeof(m_sin6);
}

std::ostream &IPv6Address::print(std::ostream &os) const
{
    // Groups are written in hexadecimal, but the stream belongs to the caller, so its flags are
    // put back before the port is written.
    const std::ios_base::fmtflags saved = os.flags();
    os << std::hex;
    if (!bare(os))
        os << '[';
    const unsigned char *bytes = m_sin6.sin6_addr.s6_addr;
    unsigned groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    // The first run of zero groups, even a single one, becomes "::"; later zero groups are
    // written as "0".
    bool compressed = false;
    for (int i = 0; i < 8; ++i) {
        // Zero groups are held back until a non-zero group follows or the loop ends, since only
        // then is it known how the run must be written.
        if (groups[i] == 0 && !compressed)
            continue;
        if (i != 0) {
            os << ':';
            // The separator was just written, so a second colon completes "::" for the skipped
            // run. With fe80 first, six zero groups and then 1, the output is "fe80", then "::",
            // then "1".
            if (groups[i - 1] == 0 && !compressed) {
                os << ':';
                compressed = true;
            }
        }
        os << groups[i];
    }
    // A first run that reaches the last group was never closed inside the loop. This writes it,
    // giving "1::" for a leading 1 and "::" for the all-zero address.
    if (!compressed && groups[7] == 0)
        os << "::";
    os.flags(saved);
    if (!bare(os))
        os << "]:" << port();
    return os;
}

IPAddress::ptr IPv6Address::broadcastAddress(unsigned prefixLength)
{
    return withHostBits(m_sin6, prefixLength, true);
}

IPAddress::ptr IPv6Address::networkAddress(unsigned prefixLength)
{
    return withHostBits(m_sin6, prefixLength, false);
}

IPAddress::ptr IPv6Address::subnetMask(unsigned prefixLength)
{
    checkPrefix(prefixLength, 128);
    // Starts from the zeroed address with port 0, so only the prefix bits have to be set.
    IPAddress::ptr result(new IPv6Address());
    unsigned char *bytes = reinterpret_cast<sockaddr_in6 *>(result->sockAddr())->sin6_addr.s6_addr;
    unsigned index = prefixLength / 8;
    for (unsigned i = 0; i < index; ++i)
        bytes[i] = 0xFF;
    // Sets the leading bits of the split byte: prefix 20 fills bytes 0 and 1 with 0xFF and makes
    // byte 2 equal to 0xF0. When the prefix ends on a byte boundary this stores 0.
    if (index < 16)
        bytes[index] = static_cast<unsigned char>(~(0xFFu >> (prefixLength % 8)));
    return result;
}

void IPv6Address::setPort(std::uint16_t port)
{
    m_sin6.sin6_port = htons(port);
}
std::uint16_t IPv6Address::port() const
{
    return ntohs(m_sin6.sin6_port);
}

// UnknownAddress

UnknownAddress::UnknownAddress(int family)
{
    // The rest of the structure stays zero until create copies the caller's bytes over it.
    std::memset(&m_sa, 0, sizeof(m_sa));
    m_sa.sa_family = static_cast<sa_family_t>(family);
}

sockaddr *UnknownAddress::sockAddr()
{
    return &m_sa;
}
const sockaddr *UnknownAddress::sockAddr() const
{
    return &m_sa;
}
int UnknownAddress::sockAddrLength() const
{
    // This is also the limit create enforces, so an address of another family that is longer than
    // a plain sockaddr is rejected and not cut short.
    return sizeof(m_sa);
}

}  // namespace Ostrel
