#pragma once
// The stream-broker interface of the HTTP client: it turns a URI into an open byte stream to that
// host. The SOCKS tunnel takes one to reach its proxy.
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "ostrel/streams/stream.h"

namespace Ostrel {

class URI;

namespace HTTP {

class StreamBroker
{
public:
    typedef boost::shared_ptr<StreamBroker> ptr;
    typedef boost::weak_ptr<StreamBroker> weak_ptr;

    virtual ~StreamBroker() {}

    // A stream already connected to the URI's host; failures raise.
    virtual Stream::ptr getStream(const URI &uri) = 0;
    // Aborts connection attempts in progress; nothing to abort here.
    virtual void cancelPending() {}
};

}  // namespace HTTP
}  // namespace Ostrel
