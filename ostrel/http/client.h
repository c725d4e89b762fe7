#pragma once
// The HTTP/1.x client: a connection over a connected byte stream carries numbered, pipelined
// exchanges. Heads and bodies of requests are written one after the other in request order, and
// responses are read in the same order; every exchange runs on its own fiber, and the connection
// lets one fiber write and one fiber read at a time. When an exchange fails, or an answer says the
// connection ends, every exchange queued behind it fails with a named exception instead of hanging
// or reading another exchange's answer.
#include <atomic>
#include <list>
#include <mutex>
#include <set>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/exception/error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "ostrel/http/http.h"
#include "ostrel/streams/stream.h"

namespace Ostrel {

class Fiber;
class FiberMutex;
class Multipart;
class Scheduler;
class Timer;
class TimerManager;
class TimeoutStream;

// The message of an exception that has one (such as a refused transfer-coding list).
struct tag_generaldesc;
typedef boost::error_info<tag_generaldesc, std::string> errinfo_generaldesc;

namespace HTTP {

class ClientRequest;

class ConnectionBase
{
public:
    // Whether a message has a body. status 0 means the message is a request; includeEmpty says
    // whether a Content-Length of 0 counts as a body.
    static bool hasMessageBody(const GeneralHeaders &general, const EntityHeaders &entity,
                               const std::string &method, int status, bool includeEmpty = true);

    // The body stream of one direction of the connection: transfer codings (or a strict length
    // limit) over the connection, under a notifying layer whose end and failure run the callbacks.
    Stream::ptr getStream(const GeneralHeaders &general, const EntityHeaders &entity,
                          boost::function<void()> endCallback,
                          boost::function<void()> failureCallback, bool forRead);

protected:
    // A stream that cannot search or take bytes back is read through a buffered layer.
    explicit ConnectionBase(Stream::ptr stream);

    Stream::ptr m_stream;
};

class ClientConnection : public ConnectionBase,
                         public boost::enable_shared_from_this<ClientConnection>
{
    friend class ClientRequest;

public:
    typedef boost::shared_ptr<ClientConnection> ptr;
    typedef boost::weak_ptr<ClientConnection> weak_ptr;

    // With a timer manager a time-out layer goes in directly above the innermost stream.
    ClientConnection(Stream::ptr stream, TimerManager *timerManager = nullptr);
    ~ClientConnection();
    ClientConnection(const ClientConnection &) = delete;
    ClientConnection &operator=(const ClientConnection &) = delete;

    // A new exchange with a copy of the head; returns once it may write (may suspend the fiber).
    boost::shared_ptr<ClientRequest> request(const Request &requestHeaders);

    // Whether the connection still takes requests: nothing failed or closed it and the request
    // limit is not reached.
    bool newRequestsAllowed();
    // Exchanges admitted and not yet done (the connection cache picks the least busy connection).
    size_t outstandingRequests();
    // Runs dg once us microseconds (all ones: never) have passed with no exchange outstanding.
    void idleTimeout(unsigned long long us, boost::function<void()> dg);
    // Read time-out while no request is being written (all ones: none).
    void readTimeout(unsigned long long us);
    void writeTimeout(unsigned long long us);
    // The most requests the connection may carry (the connection cache sets it).
    void maxRequests(unsigned long long count);

    // The connection stream every head and body goes through (a CONNECT tunnel's stream).
    Stream::ptr stream() { return m_stream; }
    unsigned long long connectionId() const { return m_connectionId; }

private:
    typedef std::list<ClientRequest *> RequestList;
    struct NumberLess
    {
        bool operator()(const ClientRequest *lhs, const ClientRequest *rhs) const;
    };

    // The turn-passing steps; each takes the mutex itself.
    void scheduleNextRequest(ClientRequest *request);
    void scheduleNextResponse(ClientRequest *request);
    // Wake every request that can no longer succeed; the mutex is held.
    void scheduleAllWaitingRequests();
    void scheduleAllWaitingResponses();

    // Helpers for the mutex holder.
    RequestList::iterator find(ClientRequest *request);
    RequestList::iterator erase(RequestList::iterator it);
    void erase(ClientRequest *request);
    unsigned long long failureLimit() const;
    void armIdleTimer();
    // Brings the time-out layer to the read time-out last asked for (m_wantedReadTimeout). The
    // layer takes a fiber lock, which can suspend the caller: call it with m_mutex released, or
    // another fiber of the same thread that wants m_mutex blocks the thread for good.
    void applyReadTimeout();

    std::mutex m_mutex;
    boost::shared_ptr<TimeoutStream> m_timeoutStream;
    // Orders the appliers, so the value last asked for is the one that stays.
    boost::shared_ptr<FiberMutex> m_readTimeoutOrder;
    unsigned long long m_wantedReadTimeout;
    unsigned long long m_readTimeout;
    unsigned long long m_idleTimeout;
    boost::shared_ptr<Timer> m_idleTimer;
    TimerManager *m_timerManager;
    boost::function<void()> m_idleDg;
    RequestList m_pendingRequests;
    RequestList::iterator m_currentRequest;
    std::set<ClientRequest *, NumberLess> m_waitingResponses;
    bool m_allowNewRequests;
    bool m_priorRequestFailed;
    unsigned long long m_requestCount;
    unsigned long long m_maxRequests;
    unsigned long long m_priorResponseFailed;
    unsigned long long m_priorResponseClosed;
    const unsigned long long m_connectionId;
};

class ClientRequest : public boost::enable_shared_from_this<ClientRequest>
{
    friend class ClientConnection;

public:
    typedef boost::shared_ptr<ClientRequest> ptr;
    typedef boost::weak_ptr<ClientRequest> weak_ptr;

    enum State {
        PENDING = 0,
        WAITING = 1,
        HEADERS = 2,
        BODY = 3,
        COMPLETE = 4,
        ERROR = 5,
        CANCELLED = 6,
    };

    // The process-wide hook that sees every head sent and received.
    class RequestLogger
    {
    public:
        typedef boost::shared_ptr<RequestLogger> ptr;

        virtual ~RequestLogger() {}
        virtual void logRequest(unsigned long long connectionId, unsigned long long requestNumber,
                                const Request &request, bool hideCredentials);
        virtual void logResponse(unsigned long long connectionId, unsigned long long requestNumber,
                                 const Request &request, const Response &response);
    };
    // An empty pointer puts a default logger back.
    static void setRequestLogger(RequestLogger::ptr logger);

    ~ClientRequest();
    ClientRequest(const ClientRequest &) = delete;
    ClientRequest &operator=(const ClientRequest &) = delete;

    Request &request() { return m_request; }
    unsigned long long requestNumber() const { return m_requestNumber; }
    boost::shared_ptr<ClientConnection> connection() const { return m_conn; }
    State requestState() const { return m_requestState.load(); }
    State responseState() const { return m_responseState.load(); }
    // Trailer fields written after a chunked request body (fill before closing the body).
    EntityHeaders &requestTrailer() { return m_requestTrailer; }
    const EntityHeaders &responseTrailer() const { return m_responseTrailer; }

    // Sends the head (once).
    void doRequest();
    // The stream to write the body into; closing it ends the request. A request without body
    // gets a stream that refuses every byte.
    Stream::ptr requestStream();

    // Waits until the response head has been read and checked; a failure is rethrown by every
    // later call.
    void ensureResponse();
    Response &response();
    bool hasResponseBody();
    // The response body, decoded from its transfer codings; reading it to its end completes the
    // exchange. Empty once a handed-out stream is gone.
    Stream::ptr responseStream();
    boost::shared_ptr<Multipart> responseMultipart();
    // The connection stream, after the response head (a CONNECT tunnel).
    Stream::ptr stream();

    // Completes the exchange so the connection can carry the next one (drains the body).
    void finish();
    // Ends the exchange early; in flight, the connection is finished for every later request.
    void cancel(bool abort = false, bool error = false);

private:
    ClientRequest(boost::shared_ptr<ClientConnection> conn, const Request &request);

    void waitForRequest();
    void ensureResponseInternal();
    // Reads one response head; false when it was an interim (1xx) answer.
    void readResponseHead();
    void requestDone();
    void requestFailed();
    void responseDone();
    // Schedules the recorded fiber and forgets it; the connection mutex is held.
    void wake();
    void recordFiber();
    void detachRequestStream();
    [[noreturn]] void throwPriorFailure();

    boost::shared_ptr<ClientConnection> m_conn;
    unsigned long long m_requestNumber;
    Scheduler *m_scheduler;
    boost::shared_ptr<Fiber> m_fiber;
    Request m_request;
    Response m_response;
    EntityHeaders m_requestTrailer;
    EntityHeaders m_responseTrailer;
    std::atomic<State> m_requestState;
    std::atomic<State> m_responseState;
    boost::exception_ptr m_responseException;
    bool m_responseBodyHandedOut;
    bool m_requestStreamEmpty;
    Stream::ptr m_requestStream;
    boost::weak_ptr<Stream> m_responseStream;
    boost::weak_ptr<Multipart> m_responseMultipart;
};

}  // namespace HTTP
}  // namespace Ostrel
