#pragma once
// The stream-broker interface of the HTTP client: it turns a URI into an open byte stream to that
// host. The SOCKS tunnel takes one to reach its proxy.
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "ostrel/exception.h"
#include "ostrel/http/http.h"
#include "ostrel/streams/stream.h"

namespace Ostrel {

class URI;

namespace HTTP {

class ClientRequest;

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

class RequestBroker
{
public:
    typedef boost::shared_ptr<RequestBroker> ptr;
    typedef boost::weak_ptr<RequestBroker> weak_ptr;
    typedef boost::function<void(boost::shared_ptr<ClientRequest>)> BodyCallback;

    virtual ~RequestBroker() {}

    // Issues the request and returns it with its response head read. The request head is changed
    // while the call runs (Host set, request-line URI shortened); the request-line URI is the
    // caller's again when the call returns or fails. An empty body callback means no body.
    virtual boost::shared_ptr<ClientRequest> request(Request &requestHeaders, bool forceNewConnection = false,
                                                     BodyCallback bodyDg = BodyCallback()) = 0;
};

// An answer the caller cannot use. It shares the exchange that got it, so that the catcher can read
// the status and the headers.
struct InvalidResponseException : virtual Exception
{
    InvalidResponseException(const std::string &message, boost::shared_ptr<ClientRequest> request)
        : m_message(message), m_request(request)
    {}

    boost::shared_ptr<ClientRequest> request() const { return m_request; }
    const std::string &message() const { return m_message; }

private:
    std::string m_message;
    boost::shared_ptr<ClientRequest> m_request;
};

}  // namespace HTTP
}  // namespace Ostrel
