/*
 * Opens a tunnel through a proxy by running the SOCKS5 handshake over a stream supplied by the
 * broker. The steps go strictly in turn: greeting, method choice, connect request, reply, with
 * small helpers that move the full byte count before the next step starts. Reads ask for exact
 * lengths, so bytes that follow the reply stay in the stream for the caller. A failed check leaves
 * by exception and no stream is returned.
 */
#include "ostrel/socks.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "ostrel/address.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker.h"
#include "ostrel/uri.h"

namespace Ostrel {
namespace SOCKS {

namespace {
const unsigned char kVersion = 0x05;
const unsigned char kNoAuthentication = 0x00;
const unsigned char kNoAcceptableMethod = 0xFF;
const unsigned char kConnect = 0x01;
const unsigned char kIPv4 = 0x01;
const unsigned char kDomainName = 0x03;
const unsigned char kIPv6 = 0x04;

// Resumes where the last write stopped, since one call may take only part of the data.
void writeAll(Stream &stream, const unsigned char *data, size_t length)
{
    while (length > 0) {
        size_t written = stream.write(data, length);
        data += written;
        length -= written;
    }
}

// Collects exactly length bytes, however the stream splits them. A read of 0 bytes is the end of
// the stream; without the check the loop would never finish.
void readAll(Stream &stream, unsigned char *data, size_t length)
{
    while (length > 0) {
        size_t n = stream.read(data, length);
        if (n == 0)
            OSTREL_THROW_EXCEPTION(UnexpectedEofException());
        data += n;
        length -= n;
    }
}

unsigned char readByte(Stream &stream)
{
    unsigned char byte;
    readAll(stream, &byte, 1);
    return byte;
}
}  // namespace

Stream::ptr tunnel(boost::shared_ptr<HTTP::StreamBroker> streamBroker, const URI &proxy,
                   boost::shared_ptr<IPAddress> targetIP, const std::string &targetDomain,
                   std::uint16_t targetPort)
{
    // The length byte holds at most 255; a longer name would reach the proxy cut short.
    if (!targetIP && targetDomain.size() > 255)
        OSTREL_THROW_EXCEPTION(std::invalid_argument("targetDomain"));

    Stream::ptr stream = streamBroker->getStream(proxy);

    const unsigned char greeting[] = {kVersion, 0x01, kNoAuthentication};
    writeAll(*stream, greeting, sizeof(greeting));
    if (readByte(*stream) != kVersion)
        OSTREL_THROW_EXCEPTION(ProtocolViolationException());
    unsigned char method = readByte(*stream);
    if (method == kNoAcceptableMethod)
        OSTREL_THROW_EXCEPTION(NoAcceptableAuthenticationMethodException());
    // Only one method was offered, so the proxy may not pick another.
    if (method != kNoAuthentication)
        OSTREL_THROW_EXCEPTION(ProtocolViolationException());

    std::vector<unsigned char> request = {kVersion, kConnect, 0x00};
    std::uint16_t port = targetPort;
    if (!targetIP) {
        request.push_back(kDomainName);
        request.push_back(static_cast<unsigned char>(targetDomain.size()));
        request.insert(request.end(), targetDomain.begin(), targetDomain.end());
    } else if (targetIP->family() == AF_INET) {
        const sockaddr_in *sin = reinterpret_cast<const sockaddr_in *>(targetIP->sockAddr());
        // The address already lies in memory in network byte order, so its bytes are copied
        // without swapping.
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&sin->sin_addr);
        request.push_back(kIPv4);
        request.insert(request.end(), bytes, bytes + 4);
        port = targetIP->port();
    } else {
        const sockaddr_in6 *sin6 = reinterpret_cast<const sockaddr_in6 *>(targetIP->sockAddr());
        const unsigned char *bytes = sin6->sin6_addr.s6_addr;
        request.push_back(kIPv6);
        request.insert(request.end(), bytes, bytes + 16);
        port = targetIP->port();
    }
    // High byte first: port 8080 is 0x1F90 and goes out as 0x1F, 0x90.
    request.push_back(static_cast<unsigned char>(port >> 8));
    request.push_back(static_cast<unsigned char>(port & 0xFF));
    writeAll(*stream, request.data(), request.size());

    if (readByte(*stream) != kVersion)
        OSTREL_THROW_EXCEPTION(ProtocolViolationException());
    unsigned char reply = readByte(*stream);
    // Tested before the remaining fields are read, so a refusal is raised without waiting for
    // them.
    if (reply != 0x00)
        OSTREL_THROW_EXCEPTION(InvalidResponseException(reply));
    unsigned char reserved = readByte(*stream);
    if (reserved != 0x00)
        OSTREL_THROW_EXCEPTION(InvalidResponseException(reserved));
    // The bound address is not used, but it must be read off or its bytes would reach the caller
    // as the target's data. Two port bytes follow the address: IPv4 gives 6, IPv6 18, a 9-byte
    // name 11.
    size_t boundLength;
    switch (readByte(*stream)) {
    case kIPv4:
        boundLength = 4 + 2;
        break;
    case kIPv6:
        boundLength = 16 + 2;
        break;
    case kDomainName:
        boundLength = readByte(*stream) + 2;
        break;
    default:
        OSTREL_THROW_EXCEPTION(ProtocolViolationException());
    }
    // Room for the longest form, a 255-byte name and its port.
    unsigned char discard[255 + 2];
    readAll(*stream, discard, boundLength);
    return stream;
}

}  // namespace SOCKS
}  // namespace Ostrel
