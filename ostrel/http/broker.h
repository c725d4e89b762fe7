#pragma once
// Request brokers: every HTTP request is handed to a chain of them. A filter adds one concern and
// forwards inward; the innermost broker takes a connection from a connection broker, which gets its
// byte streams from a stream broker.
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/exception/error_info.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <openssl/ssl.h>

#include "ostrel/exception.h"
#include "ostrel/fibersynchronization.h"
#include "ostrel/http/http.h"
#include "ostrel/streams/stream.h"
#include "ostrel/uri.h"

namespace Ostrel {

class IOManager;
class Scheduler;
class Socket;
class TimerManager;
class URI;

namespace HTTP {

class ClientConnection;
class ClientRequest;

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

    StreamBrokerFilter(StreamBroker::ptr parent,
                       StreamBroker::weak_ptr weakParent = StreamBroker::weak_ptr())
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

// The URI without path, query and fragment: what a connection is made to.
URI endpointOf(const URI &uri);

// The text that the name lookup gets for a URI: host, then ":" and the port, else ":" and the
// scheme as a service name, else nothing more.
std::string lookupText(const URI &uri);

// --- Request brokers ---------------------------------------------------------------------------

// Where a request's failure arose; attached to framework exceptions by the innermost broker and
// read by the retry broker.
enum ExceptionSource {
    CONNECTION = 0,  // getting a connection: lookup, connect, proxy tunnel, TLS, waiting
    REQUEST = 1  // sending the request or reading the response head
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
    virtual boost::shared_ptr<ClientRequest> request(Request &requestHeaders,
                                                     bool forceNewConnection = false,
                                                     BodyCallback bodyDg = BodyCallback()) = 0;
};

// Base of every broker that forwards to another one.
class RequestBrokerFilter : public RequestBroker
{
public:
    RequestBrokerFilter(RequestBroker::ptr parent,
                        RequestBroker::weak_ptr weakParent = RequestBroker::weak_ptr())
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

    explicit ConnectionBroker(TimerManager *timerManager = nullptr) : m_timerManager(timerManager)
    {}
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
    // A client connection over the stream with the read and write time-outs applied.
    boost::shared_ptr<ClientConnection> newConnection(Stream::ptr stream);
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

// A connection broker without cache: a new connection for every request, never through a proxy.
class ConnectionNoCache : public ConnectionBroker
{
public:
    ConnectionNoCache(StreamBroker::ptr streamBroker, TimerManager *timerManager = nullptr)
        : ConnectionBroker(timerManager), m_streamBroker(streamBroker)
    {}
    Result getConnection(const URI &uri, bool forceNewConnection = false) override;

private:
    StreamBroker::ptr m_streamBroker;
};

// The innermost request broker: takes a connection and starts the request on it.
class BaseRequestBroker : public RequestBroker
{
public:
    explicit BaseRequestBroker(ConnectionBroker::ptr connectionBroker)
        : m_connectionBroker(connectionBroker)
    {}

    boost::shared_ptr<ClientRequest> request(Request &requestHeaders,
                                             bool forceNewConnection = false,
                                             BodyCallback bodyDg = BodyCallback()) override;

private:
    ConnectionBroker::ptr m_connectionBroker;
    ConnectionBroker::weak_ptr m_weakConnectionBroker;
};

// Repeats a request after transport failures for as long as the delay callback agrees.
class RetryRequestBroker : public RequestBrokerFilter
{
public:
    typedef boost::shared_ptr<RetryRequestBroker> ptr;
    // Called with the number of the coming retry; waits as the back-off wants and says whether to
    // retry. The back-off, and with it the number of attempts, is the callback's to bound.
    typedef boost::function<bool(unsigned long long)> DelayCallback;

    RetryRequestBroker(RequestBroker::ptr parent, DelayCallback delayDg)
        : RequestBrokerFilter(parent), m_delayDg(delayDg)
    {}

    // A counter owned by the caller, shared by its requests so that they continue one back-off.
    void setRetryCounter(unsigned long long *counter) { m_retryCounter = counter; }

    boost::shared_ptr<ClientRequest> request(Request &requestHeaders,
                                             bool forceNewConnection = false,
                                             BodyCallback bodyDg = BodyCallback()) override;

private:
    DelayCallback m_delayDg;
    unsigned long long *m_retryCounter = nullptr;
};

// Too many redirects, or a redirect back to a URI already visited.
struct CircularRedirectException : virtual Exception
{
    explicit CircularRedirectException(const URI &uri) : uri(uri) {}
    URI uri;
};

// Follows 301, 302 and 307 answers. A redirect to another origin drops the credentials the request
// carries for its origin, and a redirect from https to http is refused.
class RedirectRequestBroker : public RequestBrokerFilter
{
public:
    typedef boost::shared_ptr<RedirectRequestBroker> ptr;

    explicit RedirectRequestBroker(RequestBroker::ptr parent) : RequestBrokerFilter(parent) {}

    void maxRedirects(unsigned long long max) { m_maxRedirects = max; }
    void follow301(bool follow) { m_follow301 = follow; }
    void follow302(bool follow) { m_follow302 = follow; }
    void follow307(bool follow) { m_follow307 = follow; }

    boost::shared_ptr<ClientRequest> request(Request &requestHeaders,
                                             bool forceNewConnection = false,
                                             BodyCallback bodyDg = BodyCallback()) override;

private:
    unsigned long long m_maxRedirects = 70;
    bool m_follow301 = true;
    bool m_follow302 = true;
    bool m_follow307 = true;
};

// Stamps every request with the client's product list.
class UserAgentRequestBroker : public RequestBrokerFilter
{
public:
    UserAgentRequestBroker(RequestBroker::ptr parent, const ProductAndCommentList &userAgent)
        : RequestBrokerFilter(parent), m_userAgent(userAgent)
    {}

    boost::shared_ptr<ClientRequest> request(Request &requestHeaders,
                                             bool forceNewConnection = false,
                                             BodyCallback bodyDg = BodyCallback()) override;

private:
    ProductAndCommentList m_userAgent;
};

// Whether two URIs name the same origin: scheme and host without regard to case, and the port with
// the scheme's default filled in.
bool sameOrigin(const URI &a, const URI &b);

// The connection broker of every chain unless caching is off: keeps the open connections per
// endpoint, shares them between requests (pipelined) up to a number of connections per endpoint,
// lets requests wait while an endpoint's only connections are being set up, and reaches targets
// through HTTP, HTTPS (CONNECT tunnel) and SOCKS proxies. A cached connection is only ever handed
// to a request for the same endpoint reached the same way, and one whose peer closed is dropped.
class ConnectionCache : public ConnectionBroker
{
public:
    typedef boost::shared_ptr<ConnectionCache> ptr;
    typedef boost::function<std::vector<URI>(const URI &)> ProxyCallback;

    static ptr create(StreamBroker::ptr streamBroker, TimerManager *timerManager = nullptr);
    ~ConnectionCache() override;

    Result getConnection(const URI &uri, bool forceNewConnection = false) override;
    // Closes the cache for good and ends all traffic of its connections.
    void abortConnections();
    // Cached connections with at least one request outstanding.
    unsigned long long countActiveConnections();

    void connectionsPerHost(unsigned long long count) { m_connectionsPerHost = count; }
    void requestsPerConnection(unsigned long long count) { m_requestsPerConnection = count; }
    // Proxies to try for a target, in order ("http", "https", "socks"; an empty URI: direct).
    void proxyForURIDg(ProxyCallback callback) { m_proxyForURIDg = callback; }
    // Sends the CONNECT requests for "https" proxies.
    void proxyBroker(RequestBroker::ptr broker) { m_proxyBroker = broker; }

private:
    struct ConnectionInfo;
    // The map key: the endpoint, and for a tunnel or SOCKS connection also the proxy it goes
    // through (a plain proxy is the endpoint itself).
    struct Key
    {
        URI endpoint;
        URI via;
        bool operator<(const Key &rhs) const;
    };
    typedef std::map<Key, boost::shared_ptr<ConnectionInfo>> ConnectionMap;

    ConnectionCache(StreamBroker::ptr streamBroker, TimerManager *timerManager);

    static Key keyFor(const URI &target, const URI &proxy, bool &proxied);
    // Both with the lock held; they may release it while they wait or connect.
    bool findCached(const URI &target, const URI &proxy, Result &result,
                    ScopedLockImpl<FiberMutex> &lock);
    Result establish(const URI &target, const URI &proxy, ScopedLockImpl<FiberMutex> &lock);
    Stream::ptr openStream(const URI &target, const URI &proxy);
    void dropDead();
    static void dropConnection(boost::weak_ptr<ConnectionCache> self, const Key &key,
                               boost::weak_ptr<ClientConnection> connection);

    boost::weak_ptr<ConnectionCache> m_self;
    FiberMutex m_mutex;
    StreamBroker::ptr m_streamBroker;
    unsigned long long m_connectionsPerHost = 1;
    unsigned long long m_requestsPerConnection = ~0ull;
    ConnectionMap m_connections;
    bool m_closed = false;
    ProxyCallback m_proxyForURIDg;
    RequestBroker::ptr m_proxyBroker;
};

// --- The chain factory -------------------------------------------------------------------------

// Asked for credentials when a server (or a proxy) challenges a request: (request URI, the answer
// that carries the challenges or empty before the first sending, scheme, realm, user name, password,
// how many times this callback was asked before within the request) -> whether credentials are given.
typedef boost::function<bool(const URI &, boost::shared_ptr<ClientRequest>, std::string &,
                             std::string &, std::string &, std::string &, size_t)>
    CredentialsCallback;

struct RequestBrokerOptions
{
    IOManager *ioManager = nullptr;
    Scheduler *scheduler = nullptr;
    RetryRequestBroker::DelayCallback retryDelay;
    boost::function<void(boost::shared_ptr<Socket>)> socketHook;
    bool followRedirects = true;
    TimerManager *timerManager = nullptr;
    unsigned long long connectTimeout = ~0ull;
    unsigned long long tlsHandshakeReadTimeout = ~0ull;
    unsigned long long tlsHandshakeWriteTimeout = ~0ull;
    unsigned long long readTimeout = ~0ull;
    unsigned long long writeTimeout = ~0ull;
    unsigned long long idleTimeout = ~0ull;
    unsigned long long connectionsPerHost = 1;
    unsigned long long requestsPerConnection = ~0ull;
    ConnectionCache::ProxyCallback proxiesForUri;
    RequestBroker::ptr proxyRequestBroker;
    // With either set, the chain gets an authentication layer over the base broker.
    CredentialsCallback serverCredentials;
    CredentialsCallback proxyCredentials;
    StreamBrokerFilter::ptr streamBrokerFilter;
    SSL_CTX *tlsContext = nullptr;
    // Peer verification is on unless a setting turns it off (then each connection warns).
    bool verifyPeer = true;
    bool verifyHost = true;
    bool useConnectionCache = true;
    ProductAndCommentList userAgent;
};

// The chain, outermost first: user agent, retry, redirect, authentication (when either credentials
// callback is set), base broker, connection cache or no cache, stream-broker filter, socket broker. The second result is the cache, or empty.
std::pair<RequestBroker::ptr, ConnectionCache::ptr>
createRequestBroker(const RequestBrokerOptions &options = RequestBrokerOptions());

}  // namespace HTTP
}  // namespace Ostrel
