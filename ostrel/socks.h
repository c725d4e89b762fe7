#pragma once
// A connection through a SOCKS version 5 proxy (RFC 1928), without authentication.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ostrel/streams/stream.h"

namespace Ostrel {

class IPAddress;
class URI;

namespace HTTP {
class StreamBroker;
}

namespace SOCKS {

// Gets a stream to the proxy from the broker, asks the proxy to CONNECT to the target and
// returns that stream, positioned at the target's first byte. The target is targetIP with its
// own port when targetIP is set, else the host name targetDomain and targetPort. A host name
// longer than 255 bytes cannot be sent and raises std::invalid_argument before the proxy is
// contacted. A proxy that breaks the protocol raises ProtocolViolationException, one that accepts
// no offered method NoAcceptableAuthenticationMethodException, a refused request
// InvalidResponseException (with the reply byte), and an early close UnexpectedEofException.
Stream::ptr tunnel(boost::shared_ptr<HTTP::StreamBroker> streamBroker, const URI &proxy,
                   boost::shared_ptr<IPAddress> targetIP,
                   const std::string &targetDomain = std::string(), std::uint16_t targetPort = 0);

}  // namespace SOCKS
}  // namespace Ostrel
