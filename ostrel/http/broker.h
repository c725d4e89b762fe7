#pragma once
// Request brokers: every HTTP request is handed to a chain of them. A filter adds one concern and
// forwards inward; the innermost broker takes a connection from a connection broker, which gets its
// byte streams from a stream broker.
#include <list>
#include <mutex>
#include <string>
#include <utility>

#include <boost/exception/error_info.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <openssl/ssl.h>

#include "ostrel/exception.h"
#include "ostrel/streams/stream.h"

namespace Ostrel {

class IOManager;
class Scheduler;
class Socket;
class TimerManager;
class URI;

namespace HTTP {

class ClientConnection;
class ClientRequest;
struct Request;

// --- Stream brokers ----------------------------------------------------------------------------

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

// A stream broker that wraps the streams of another one (throttling, counting).
class StreamBrokerFilter : public StreamBroker
{
public:
    typedef boost::shared_ptr<StreamBrokerFilter> ptr;

    StreamBrokerFilter(StreamBroker::ptr parent, StreamBroker::weak_ptr weakParent = StreamBroker::weak_ptr())
        : m_parent(parent), m_weakParent(weakParent)
    {}

    // The owning parent, else the weak one made strong (empty once it has gone).
    StreamBroker::ptr parent();
    void setParent(StreamBroker::ptr parent);

    void cancelPending() override;

private:
    StreamBroker::ptr m_parent;
    StreamBroker::weak_ptr m_weakParent;
};

// Resolves the URI's host and connects a TCP socket to the first address that answers.
class SocketStreamBroker : public StreamBroker
{
public:
    typedef boost::shared_ptr<SocketStreamBroker> ptr;

    // Sockets are made on the I/O manager when there is one (else they block); name lookups run
    // on the scheduler when there is one (else on the calling fiber's thread).
    SocketStreamBroker(IOManager *ioManager = nullptr, Scheduler *scheduler = nullptr);

    Stream::ptr getStream(const URI &uri) override;
    // Ends every connect in progress and refuses every later one, for good.
    void cancelPending() override;

    // Microseconds, ~0 for none; bounds each connect attempt.
    unsigned long long connectTimeout() const { return m_connectTimeout; }
    void connectTimeout(unsigned long long us) { m_connectTimeout = us; }
    // Called with every new socket before it connects.
    void socketHook(boost::function<void(boost::shared_ptr<Socket>)> hook) { m_socketHook = hook; }

private:
    void checkCancelled();
    void forget(const boost::shared_ptr<Socket> &socket);

    std::mutex m_mutex;
    bool m_cancelled = false;
    std::list<boost::shared_ptr<Socket>> m_pending;
    IOManager *m_ioManager;
    Scheduler *m_scheduler;
    unsigned long long m_connectTimeout = ~0ull;
    boost::function<void(boost::shared_ptr<Socket>)> m_socketHook;
};

// The text that the name lookup gets for a URI: host, then ":" and the port, else ":" and the
// scheme as a service name, else nothing more.
std::string lookupText(const URI &uri);

// --- Request brokers ---------------------------------------------------------------------------

// Where a request's failure arose; attached to framework exceptions by the innermost broker and
// read by the retry broker.
enum ExceptionSource
{
    CONNECTION = 0,  // getting a connection: lookup, connect, proxy tunnel, TLS, waiting
    REQUEST = 1      // sending the request or reading the response head
};
typedef boost::error_info<struct tag_source_, ExceptionSource> tag_source;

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

// Base of every broker that forwards to another one.
class RequestBrokerFilter : public RequestBroker
{
public:
    RequestBrokerFilter(RequestBroker::ptr parent, RequestBroker::weak_ptr weakParent = RequestBroker::weak_ptr())
        : m_parent(parent), m_weakParent(weakParent)
    {}

    // The owning parent, else the weak one made strong. A parent that has gone raises
    // OperationAbortedException: the chain it belonged to has been let go.
    RequestBroker::ptr parent();

private:
    RequestBroker::ptr m_parent;
    RequestBroker::weak_ptr m_weakParent;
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

// --- Connection brokers ------------------------------------------------------------------------

// A source of client connections. Both kinds share the TLS and time-out settings below, which the
// chain's factory writes after construction and before first use.
class ConnectionBroker
{
public:
    typedef boost::shared_ptr<ConnectionBroker> ptr;
    typedef boost::weak_ptr<ConnectionBroker> weak_ptr;
    // The connection, and whether it leads to a plain HTTP proxy that wants the absolute URI.
    typedef std::pair<boost::shared_ptr<ClientConnection>, bool> Result;

    explicit ConnectionBroker(TimerManager *timerManager = nullptr) : m_timerManager(timerManager) {}
    virtual ~ConnectionBroker() {}

    // The target's scheme and authority are used; its path is not.
    virtual Result getConnection(const URI &uri, bool forceNewConnection = false) = 0;

    // Certificate chain check after the handshake. On unless turned off; off is warned about at
    // every connection it applies to.
    void verifyPeer(bool verify) { m_verifyPeer = verify; }
    bool verifyPeer() const { return m_verifyPeer; }
    // Server name indication and the certificate's names checked against the host.
    void verifyHost(bool verify) { m_verifyHost = verify; }
    bool verifyHost() const { return m_verifyHost; }
    // Microseconds, ~0 for none.
    void readTimeout(unsigned long long us) { m_readTimeout = us; }
    void writeTimeout(unsigned long long us) { m_writeTimeout = us; }
    void idleTimeout(unsigned long long us) { m_idleTimeout = us; }
    void tlsHandshakeReadTimeout(unsigned long long us) { m_tlsHandshakeReadTimeout = us; }
    void tlsHandshakeWriteTimeout(unsigned long long us) { m_tlsHandshakeWriteTimeout = us; }
    // Shared trust store and options; none means each TLS stream makes its own. Not owned.
    void sslCtx(SSL_CTX *ctx) { m_sslCtx = ctx; }
    TimerManager *timerManager() const { return m_timerManager; }

protected:
    // Wraps the stream for TLS when the endpoint's scheme is "https": handshake (with its own
    // time-outs), SNI and the checks the settings ask for, then a 16 KiB write buffer on top.
    void addSSL(const URI &endpoint, Stream::ptr &stream);

    bool m_verifyPeer = true;
    bool m_verifyHost = true;
    unsigned long long m_readTimeout = ~0ull;
    unsigned long long m_writeTimeout = ~0ull;
    unsigned long long m_idleTimeout = ~0ull;
    unsigned long long m_tlsHandshakeReadTimeout = ~0ull;
    unsigned long long m_tlsHandshakeWriteTimeout = ~0ull;
    SSL_CTX *m_sslCtx = nullptr;
    TimerManager *m_timerManager;
};

}  // namespace HTTP
}  // namespace Ostrel
