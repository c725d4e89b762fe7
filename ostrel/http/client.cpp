/*
 * Runs pipelined HTTP/1.x exchanges over one connection. Requests sit in one list in the order
 * they were numbered: m_currentRequest marks the one that may write, and the front of the list is
 * the one that may read its response. A fiber whose turn has not come records itself and yields,
 * and the exchange before it wakes it when its own half ends. Bodies are handed out as stacked
 * streams whose end or failure calls back into the request, which then passes the turn on. A
 * failure or a closing response lowers a request number kept in the connection, and requests
 * beyond that number fail. The connection's mutex guards the list and is released before any wait
 * on the stream.
 */
#include "ostrel/http/client.h"

// GCC 12 misreads boost's copy of exception classes with several virtual bases (a false
// -Warray-bounds in clone_impl::clone); the copies are ordinary.
#pragma GCC diagnostic ignored "-Warray-bounds"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <boost/smart_ptr/atomic_shared_ptr.hpp>

#include "ostrel/assert.h"
#include "ostrel/buffer.h"
#include "ostrel/exception.h"
#include "ostrel/fiber.h"
#include "ostrel/fibersynchronization.h"
#include "ostrel/http/chunked.h"
#include "ostrel/http/http_parser.h"
#include "ostrel/http/log_redaction.h"
#include "ostrel/http/multipart.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/streams/buffered.h"
#include "ostrel/streams/limited.h"
#include "ostrel/streams/notify.h"
#include "ostrel/streams/null.h"
#include "ostrel/streams/singleplex.h"
#include "ostrel/streams/ssl.h"
#include "ostrel/streams/timeout.h"
#include "ostrel/streams/transfer.h"
#include "ostrel/streams/zlib.h"
#include "ostrel/timer.h"

namespace Ostrel {
namespace HTTP {

namespace {

Logger::ptr g_log = Log::lookup("ostrel:http:client");

// Source of the connection ids in the log lines; the constructor increments before it reads, so
// the first connection is 1.
std::atomic<unsigned long long> g_connectionCount(0);

// Interim (1xx) answers skipped before one request's final answer; more is a hostile peer.
const int g_maxInterimResponses = 32;

// The slot is built on first use, so it does not depend on the order in which static objects of
// other units are set up. Its loads and stores are atomic, so the logger can be exchanged while
// another thread logs; a call in progress keeps the logger it loaded.
boost::atomic_shared_ptr<ClientRequest::RequestLogger> &requestLoggerSlot()
{
    static boost::atomic_shared_ptr<ClientRequest::RequestLogger> slot(
        ClientRequest::RequestLogger::ptr(new ClientRequest::RequestLogger()));
    return slot;
}

bool iequals(const std::string &lhs, const std::string &rhs)
{
    // Two strings are equal when neither sorts before the other, so "GZIP" matches "gzip".
    return !caseinsensitiveless()(lhs, rhs) && !caseinsensitiveless()(rhs, lhs);
}

// A stream may take fewer bytes than it is offered, so the rest is offered again until the whole
// text is gone. Empty text writes nothing.
void writeWhole(Stream &stream, const std::string &text)
{
    size_t written = 0;
    while (written < text.size())
        written += stream.write(text.data() + written, text.size() - written);
}

// What a request body stream is given once its exchange was cancelled: nothing passes.
class InertStream : public Stream
{
public:
    size_t read(Buffer &, size_t) override { OSTREL_THROW_EXCEPTION(OperationAbortedException()); }
    size_t read(void *, size_t) override { OSTREL_THROW_EXCEPTION(OperationAbortedException()); }
    size_t write(const Buffer &, size_t) override
    {
        OSTREL_THROW_EXCEPTION(OperationAbortedException());
    }
    size_t write(const void *, size_t) override
    {
        OSTREL_THROW_EXCEPTION(OperationAbortedException());
    }
};

// Assigning empty functions destroys the old targets at once. That suits the request body, whose
// callbacks hold a plain pointer to the request; the response side swaps its callbacks out
// instead, because those own a reference to it.
void detachCallbacks(NotifyStream &notify)
{
    notify.notifyOnClose = boost::function<void(Stream::CloseType)>();
    notify.notifyOnEof = boost::function<void()>();
    notify.notifyOnException = boost::function<void()>();
}

}  // namespace

#define CONNECTION_LOG OSTREL_LOG_TRACE(g_log) << m_connectionId
// Prefixes a line with connection and request number: "3-2" is the second request on the third
// connection.
#define REQUEST_LOG(request)                                                                       \
    OSTREL_LOG_TRACE(g_log) << (request)->m_conn->m_connectionId << "-"                            \
                            << (request)->m_requestNumber

// ---------------------------------------------------------------------------------------------
// Connection base

ConnectionBase::ConnectionBase(Stream::ptr stream) : m_stream(stream)
{
    OSTREL_ASSERT(stream);
    // ChunkedStream finds its line ends with find() on the stream below it, so a stream that
    // cannot search or take bytes back gets a buffer on top.
    if (!stream->canFind() || !stream->canUnread()) {
        BufferedStream::ptr buffered(new BufferedStream(stream));
        buffered->partialReads(true);
        m_stream = buffered;
    }
}

// A status of 0 stands for a request, anything else for a response. The order of the tests
// matters: the cases that have no body whatever their headers say come first, then the transfer
// codings, then the length. includeEmpty decides only how a declared length of 0 is answered.
bool ConnectionBase::hasMessageBody(const GeneralHeaders &general, const EntityHeaders &entity,
                                    const std::string &method, int status, bool includeEmpty)
{
    // After CONNECT and its 200 answer the bytes belong to the tunnel, not to a message. A refused
    // CONNECT, say with 403, falls through to the ordinary rules.
    if (method == CONNECT && (status == 0 || status == 200))
        return false;
    if (status == 0 && method == TRACE)
        return false;
    // These answers may announce a length and still carry no body. Were the length looked at
    // first, the reader of a HEAD response with Content-Length 500 would wait for bytes that do
    // not come.
    if ((status != 0 && method == HEAD) || (status >= 100 && status <= 199) || status == 204 ||
        status == 304)
        return false;
    for (const ValueWithParameters &coding : general.transferEncoding)
        if (!iequals(coding.value, "identity"))
            return true;
    if (entity.contentLength == 0)
        return includeEmpty;
    // ~0ull means that no length was given.
    if (entity.contentLength != ~0ull)
        return true;
    if (entity.contentType.type == "multipart")
        return true;
    // With no framing at all, a request has no body, while a response runs until the server
    // closes: a bare GET gives false, a bare 200 gives true.
    return status != 0;
}

namespace {

// The body of a response that ends with the connection. Over TLS that end is sound only when the
// server sent its close notification; a connection cut without one may have lost the body's last
// bytes, so the end is reported as a truncated body rather than handed over as the whole.
class UntilCloseStream : public MutatingFilterStream
{
public:
    UntilCloseStream(Stream::ptr parent, Stream::ptr connection)
        : MutatingFilterStream(parent)
    {
        // Walks from the connection's top stream down through its filters to the first TLS layer.
        // If the walk reaches a stream that is no filter, m_tls stays null and the end of the
        // connection is taken as the end of the body.
        for (Stream *s = connection.get(); s;) {
            if (SSLStream *tls = dynamic_cast<SSLStream *>(s)) {
                m_tls = tls;
                break;
            }
            FilterStream *filter = dynamic_cast<FilterStream *>(s);
            s = filter ? filter->parent().get() : nullptr;
        }
    }
    using MutatingFilterStream::read;
    size_t read(Buffer &buffer, size_t length) override
    {
        const size_t n = parent()->read(buffer, length);
        // A read of length 0 returns 0 without meaning the end, so it is left out of the test.
        if (n == 0 && length != 0 && m_tls && m_tls->endedWithoutCloseNotify())
            OSTREL_THROW_EXCEPTION(UnexpectedEofException());
        return n;
    }
private:
    // Lives as long as the connection, which outlives the body's streams.
    SSLStream *m_tls = nullptr;
};

}  // namespace

// Builds the body's stream from the connection upwards: first the layer that permits one
// direction, then the framing and the decoders, and the notifying layer on top. For "gzip,
// chunked" the caller gets Notify over Gzip over Chunked over Singleplex, and reading decodes from
// the inside out.
Stream::ptr ConnectionBase::getStream(const GeneralHeaders &general, const EntityHeaders &entity,
                                      boost::function<void()> endCallback,
                                      boost::function<void()> failureCallback, bool forRead)
{
    Stream::ptr stream(new SingleplexStream(
        m_stream, forRead ? SingleplexStream::READ : SingleplexStream::WRITE, false));
    bool coded = false;
    // Codings are listed in the order the sender applied them, so the last one is outermost on the
    // wire and has to be the lowest layer here. A name that matches none of the branches adds no
    // layer; callers that must refuse such names check beforehand.
    for (auto it = general.transferEncoding.rbegin(); it != general.transferEncoding.rend(); ++it) {
        if (iequals(it->value, "chunked")) {
            stream.reset(new ChunkedStream(stream));
            coded = true;
        } else if (iequals(it->value, "deflate")) {
            stream.reset(new ZlibStream(stream));
            coded = true;
        } else if (iequals(it->value, "gzip") || iequals(it->value, "x-gzip")) {
            stream.reset(new GzipStream(stream));
            coded = true;
        }
    }
    // The length counts only when no coding added a layer; otherwise the coding's own framing ends
    // the body.
    if (!coded && entity.contentLength != ~0ull) {
        // LimitedStream is given a signed 64-bit size. 2^63 - 1 still fits, while 2^63 would turn
        // negative in the cast and is refused here.
        if (entity.contentLength > (unsigned long long)INT64_MAX)
            OSTREL_THROW_EXCEPTION(BadMessageHeaderException());
        LimitedStream::ptr limited(new LimitedStream(stream, (std::int64_t)entity.contentLength));
        limited->strict = true;
        stream = limited;
    } else if (!coded && forRead) {
        stream.reset(new UntilCloseStream(stream, m_stream));
    }
    NotifyStream::ptr notify(new NotifyStream(stream));
    // The end callback may be empty: a multipart response reports its end through the Multipart
    // reader instead. When it is given, closing and reaching the end both run it, so its target
    // must take the callbacks off the stream to avoid running twice.
    if (endCallback) {
        notify->notifyOnClose = [endCallback](Stream::CloseType) { endCallback(); };
        notify->notifyOnEof = endCallback;
    }
    notify->notifyOnException = failureCallback;
    return notify;
}

// ---------------------------------------------------------------------------------------------
// Connection

bool ClientConnection::NumberLess::operator()(const ClientRequest *lhs,
                                              const ClientRequest *rhs) const
{
    // Orders the waiting responses by request number. The number is assigned in waitForRequest,
    // before a request can enter that set, and does not change while it is there.
    return lhs->m_requestNumber < rhs->m_requestNumber;
}

// ~0ull means "none" throughout: no time-out, no request limit, and no response that failed or
// closed the connection. Since real request numbers stay below it, the comparisons with these
// limits need no special case.
ClientConnection::ClientConnection(Stream::ptr stream, TimerManager *timerManager)
    : ConnectionBase(stream), m_readTimeoutOrder(new FiberMutex), m_wantedReadTimeout(~0ull),
      m_readTimeout(~0ull), m_idleTimeout(~0ull), m_timerManager(timerManager),
      m_allowNewRequests(true), m_priorRequestFailed(false), m_requestCount(0),
      m_maxRequests(~0ull), m_priorResponseFailed(~0ull), m_priorResponseClosed(~0ull),
      m_connectionId(++g_connectionCount)
{
    // The end of the list as the current request means that the writing turn is free.
    m_currentRequest = m_pendingRequests.end();
    OSTREL_LOG_TRACE(g_log) << "ClientConnection " << m_connectionId << " = " << this;
    if (timerManager) {
        // The time-out layer sits directly above the innermost stream (the socket), so that it
        // bounds the waits on the peer and nothing else.
        FilterStream *innermost = nullptr;
        // Leaves innermost at the last filter of the chain, the one whose parent is no filter.
        // Buffered over TLS over a socket thus becomes Buffered over TLS over Timeout over the
        // socket.
        for (Stream *s = m_stream.get(); FilterStream *f = dynamic_cast<FilterStream *>(s);
             s = f->parent().get())
            innermost = f;
        if (innermost) {
            m_timeoutStream.reset(new TimeoutStream(innermost->parent(), *timerManager));
            innermost->setParent(m_timeoutStream);
        } else {
            // The stream has no filter in it, so the time-out layer becomes the new top.
            m_timeoutStream.reset(new TimeoutStream(m_stream, *timerManager));
            m_stream = m_timeoutStream;
        }
    }
}

ClientConnection::~ClientConnection()
{
    // A registered timer would otherwise still be waiting in the manager after the connection is
    // gone.
    if (m_idleTimer)
        m_idleTimer->cancel();
}

// Returns once the new request holds the writing turn, which may suspend the calling fiber behind
// earlier requests. Nothing has been written by then; the head goes out in doRequest. Throws if
// the connection takes no more requests or fails during the wait.
ClientRequest::ptr ClientConnection::request(const Request &requestHeaders)
{
    ClientRequest::ptr request(new ClientRequest(shared_from_this(), requestHeaders));
    request->waitForRequest();
    return request;
}

// A snapshot that may be outdated as soon as the lock is released; waitForRequest tests the
// failure state again. The request count is tested here and not there: after maxRequests(2) this
// turns false once two requests were numbered.
bool ClientConnection::newRequestsAllowed()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_allowNewRequests && !m_priorRequestFailed && m_priorResponseFailed == ~0ull &&
           m_priorResponseClosed == ~0ull && m_requestCount < m_maxRequests;
}

// Counts the exchanges with a half still open: a request that was sent stays in the list until its
// response is over.
size_t ClientConnection::outstandingRequests()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_pendingRequests.size();
}

// Replaces the timer and its callback; ~0ull turns it off. With exchanges open nothing is armed
// here, and scheduleNextResponse arms the timer when the list runs empty.
void ClientConnection::idleTimeout(unsigned long long us, boost::function<void()> dg)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_idleTimer) {
        m_idleTimer->cancel();
        m_idleTimer.reset();
    }
    m_idleTimeout = us;
    m_idleDg = dg;
    if (us != ~0ull && m_pendingRequests.empty())
        armIdleTimer();
}

// The caller holds m_mutex. Does nothing unless there is a timer manager, a time and a callback.
void ClientConnection::armIdleTimer()
{
    if (m_timerManager && m_idleTimeout != ~0ull && m_idleDg)
        m_idleTimer = m_timerManager->registerTimer(m_idleTimeout, m_idleDg);
}

// Takes m_mutex itself, so it must be called without it. The wanted value is read only after the
// ordering mutex is held: if one fiber wants the time-out on and another wants it off, whichever
// comes second applies the latest wish, and an older value cannot overwrite a newer one.
void ClientConnection::applyReadTimeout()
{
    if (!m_timeoutStream)
        return;
    ScopedLockImpl<FiberMutex> order(*m_readTimeoutOrder);
    unsigned long long us;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        us = m_wantedReadTimeout;
    }
    m_timeoutStream->setReadTimeout(us);
}

// Only stored here. It reaches the stream when scheduleNextRequest finds nothing left to write, so
// a change made while waiting for a response does not affect that wait.
void ClientConnection::readTimeout(unsigned long long us)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_readTimeout = us;
}

// Takes effect at once, unlike the read time-out; without a timer manager there is no time-out
// layer and the call does nothing.
void ClientConnection::writeTimeout(unsigned long long us)
{
    if (m_timeoutStream)
        m_timeoutStream->setWriteTimeout(us);
}

void ClientConnection::maxRequests(unsigned long long count)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_maxRequests = count;
}

// The lowest request number whose response failed or closed the connection, ~0ull if there is
// none. If response 3 closes the connection and request 5 is cancelled, the limit is 3. The caller
// holds m_mutex.
unsigned long long ClientConnection::failureLimit() const
{
    return std::min(m_priorResponseClosed, m_priorResponseFailed);
}

ClientConnection::RequestList::iterator ClientConnection::find(ClientRequest *request)
{
    return std::find(m_pendingRequests.begin(), m_pendingRequests.end(), request);
}

ClientConnection::RequestList::iterator ClientConnection::erase(RequestList::iterator it)
{
    // The marker must not stay on an entry that is being removed, so it steps to the next one.
    // This only moves the marker: the next request is neither given its new state nor woken here.
    if (it == m_currentRequest)
        m_currentRequest = std::next(it);
    return m_pendingRequests.erase(it);
}

void ClientConnection::erase(ClientRequest *request)
{
    // A request that was already removed is not an error, since several paths may try to remove
    // the same one.
    RequestList::iterator it = find(request);
    if (it != m_pendingRequests.end())
        erase(it);
}

// Passes the writing turn on once the request's bytes have been given to the stream. The stream is
// flushed only when nobody follows, so that pipelined requests go out together. Called without
// m_mutex, from doRequest when there is no body and otherwise from requestDone.
void ClientConnection::scheduleNextRequest(ClientRequest *request)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    REQUEST_LOG(request) << " request complete";
    if (m_currentRequest == m_pendingRequests.end() || *m_currentRequest != request)
        // Cancelled or failed meanwhile: its turn has been passed on already.
        return;
    // A follower is already waiting: it gets the turn without a flush, and the last request in the
    // row flushes for the whole row.
    RequestList::iterator next = std::next(m_currentRequest);
    if (next != m_pendingRequests.end()) {
        // The server may have answered before the request was finished. Whichever half ends last
        // removes the entry, so it is removed here only if the response is over.
        request->m_requestState = ClientRequest::COMPLETE;
        if (request->m_responseState >= ClientRequest::COMPLETE)
            erase(request);
        m_currentRequest = next;
        (*next)->m_requestState = ClientRequest::HEADERS;
        REQUEST_LOG(*next) << " scheduling request";
        (*next)->wake();
        return;
    }
    if (Scheduler::current()) {
        // Requests that other fibers are about to open get the chance to share the flush.
        lock.unlock();
        Scheduler::yield();
        lock.lock();
        // The lock was open during the yield, so the turn may have been taken away by a cancel or
        // a failure.
        if (m_currentRequest == m_pendingRequests.end() || *m_currentRequest != request)
            return;
    }
    // 0 means leave the stream open.
    int closeType = 0;
    // Still the last one after the yield. If another request has joined meanwhile, the flush is
    // left to it.
    if (std::next(m_currentRequest) == m_pendingRequests.end()) {
        // No request can follow on this connection, so the write half can be closed after the
        // flush.
        if (!m_allowNewRequests)
            closeType = Stream::WRITE;
        // A flush may suspend the fiber, and the mutex must not be held across that.
        lock.unlock();
        CONNECTION_LOG << " flushing";
        try {
            m_stream->flush(true);
        } catch (...) {
            // Fails this request and wakes those waiting to write; without it they would wait for
            // a turn that does not come.
            request->requestFailed();
            throw;
        }
        lock.lock();
        if (m_currentRequest == m_pendingRequests.end() || *m_currentRequest != request)
            return;
    }
    request->m_requestState = ClientRequest::COMPLETE;
    ++m_currentRequest;
    if (request->m_responseState >= ClientRequest::COMPLETE) {
        erase(request);
        // This response ended the use of the connection while the request was still being sent.
        // Now that both halves are over, the whole stream can go.
        if (request->m_requestNumber >= failureLimit()) {
            closeType = Stream::BOTH;
            CONNECTION_LOG << " closing";
        }
    }
    bool readTimeoutChanged = false;
    if (m_currentRequest == m_pendingRequests.end()) {
        // Nothing is left to write, so from here on the wait for the responses is bounded. While a
        // request is being written the time-out is off, as set in waitForRequest.
        m_wantedReadTimeout = m_readTimeout;
        readTimeoutChanged = true;
    } else {
        (*m_currentRequest)->m_requestState = ClientRequest::HEADERS;
        REQUEST_LOG(*m_currentRequest) << " scheduling request";
        (*m_currentRequest)->wake();
    }
    lock.unlock();
    if (readTimeoutChanged)
        applyReadTimeout();
    // Closing just the write half needs a stream that supports it; a full close does not. The
    // request is already flushed and complete, so a failure to close is not reported to its
    // caller.
    if (closeType != 0 && (closeType == Stream::BOTH || m_stream->canHalfClose())) {
        try {
            m_stream->close((Stream::CloseType)closeType);
        } catch (...) {
        }
    }
}

// Ends a response and passes the reading turn to the next request in the list. Responses arrive in
// the order of the requests, so the next head must not be read before this body has been consumed.
void ClientConnection::scheduleNextResponse(ClientRequest *request)
{
    // Declared outside the locked block: should this become the last reference, the destructor
    // runs cancel, which takes m_mutex and would deadlock inside the block.
    ClientRequest::ptr skip;
    bool close = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        request->m_responseState = ClientRequest::COMPLETE;
        REQUEST_LOG(request) << " response complete";
        RequestList::iterator it = find(request);
        // A request that was already removed has no successor of its own, so the turn goes to the
        // front of the list.
        RequestList::iterator next =
            it == m_pendingRequests.end() ? m_pendingRequests.begin() : std::next(it);
        // If the request is still being written its entry stays, and scheduleNextRequest removes
        // it later and does the closing.
        if (request->m_requestState >= ClientRequest::COMPLETE) {
            if (it != m_pendingRequests.end())
                next = erase(it);
            close = request->m_requestNumber >= failureLimit();
        }
        if (next == m_pendingRequests.end()) {
            if (m_pendingRequests.empty())
                armIdleTimer();
        } else {
            ClientRequest *n = *next;
            switch (n->m_responseState.load()) {
            // Nobody has asked for this response yet, or it has already failed. When it is asked
            // for, ensureResponseInternal looks at the list itself, so no wake-up is needed.
            case ClientRequest::PENDING:
            case ClientRequest::ERROR:
                break;
            case ClientRequest::WAITING:
                m_waitingResponses.erase(n);
                // The state is set before the wake-up: the fiber recognises its turn by not
                // finding CANCELLED or ERROR.
                n->m_responseState = ClientRequest::HEADERS;
                REQUEST_LOG(n) << " scheduling response";
                n->wake();
                break;
            default:
                // The next response is neither awaited nor pending, so it is finished on its
                // owner's behalf to let the ones behind it move on. The list holds plain pointers;
                // the lock yields null if that request is just being destroyed.
                skip = n->weak_from_this().lock();
                break;
            }
        }
    }
    // Outside the lock, because finish takes m_mutex on its way. Its failure belongs to the other
    // exchange and is not thrown into this one.
    if (skip) {
        REQUEST_LOG(skip) << " skipping response";
        try {
            skip->finish();
        } catch (...) {
        }
    }
    if (close && m_stream->canHalfClose()) {
        CONNECTION_LOG << " closing";
        try {
            m_stream->close(Stream::READ);
        } catch (...) {
        }
    }
}

// The caller holds m_mutex and has already recorded why the connection is unusable; the woken
// fibers look for that in waitForRequest and throw. Their state stays WAITING, which tells them
// that their entry is already gone from the list.
void ClientConnection::scheduleAllWaitingRequests()
{
    CONNECTION_LOG << " scheduling all requests";
    for (RequestList::iterator it = m_currentRequest; it != m_pendingRequests.end();) {
        ClientRequest *request = *it;
        if (request->m_requestState == ClientRequest::WAITING) {
            REQUEST_LOG(request) << " scheduling request";
            request->wake();
            it = erase(it);
        } else {
            ++it;
        }
    }
}

// Fails the fibers waiting for a response beyond the limit. The caller holds m_mutex. With a limit
// of 2, requests 1 and 2 are left alone and a waiting request 3 gets ERROR.
void ClientConnection::scheduleAllWaitingResponses()
{
    CONNECTION_LOG << " scheduling all responses";
    unsigned long long limit = failureLimit();
    // Goes up to and including the request being written, since nothing after it has been sent.
    // The end of the list has no successor, hence the separate case.
    RequestList::iterator end = m_currentRequest == m_pendingRequests.end()
                                    ? m_pendingRequests.end()
                                    : std::next(m_currentRequest);
    for (RequestList::iterator it = m_pendingRequests.begin(); it != end;) {
        ClientRequest *request = *it;
        // Strictly beyond the limit: the request at the limit is the one that caused it and deals
        // with its own outcome.
        if (request->m_requestNumber > limit &&
            request->m_responseState == ClientRequest::WAITING) {
            m_waitingResponses.erase(request);
            REQUEST_LOG(request) << " scheduling response";
            request->m_responseState = ClientRequest::ERROR;
            request->wake();
            // An entry whose request is still being written stays, as the writing turn depends on
            // it; it is removed when the writing ends.
            if (request->m_requestState >= ClientRequest::COMPLETE) {
                it = erase(it);
                continue;
            }
        }
        ++it;
    }
}

// ---------------------------------------------------------------------------------------------
// Request logger

void ClientRequest::RequestLogger::logRequest(unsigned long long connectionId,
                                              unsigned long long requestNumber,
                                              const Request &request, bool hideCredentials)
{
    // The whole head is logged at debug level, only the request line at verbose level. The text is
    // built inside the tests, so a disabled log does not pay for formatting.
    if (g_log->enabled(DEBUG)) {
        std::ostringstream os;
        os << (hideCredentials ? redactedForLog(request) : request);
        OSTREL_LOG_DEBUG(g_log) << connectionId << "-" << requestNumber << " "
                                << showHidden(os.str());
    } else if (g_log->enabled(VERBOSE)) {
        std::ostringstream os;
        os << (hideCredentials ? redactedForLog(request) : request).requestLine;
        OSTREL_LOG_VERBOSE(g_log) << connectionId << "-" << requestNumber << " "
                                  << showHidden(os.str());
    }
}

void ClientRequest::RequestLogger::logResponse(unsigned long long connectionId,
                                               unsigned long long requestNumber, const Request &,
                                               const Response &response)
{
    // A received value may hold bytes the writer refuses; logging must not fail the exchange.
    if (g_log->enabled(DEBUG)) {
        std::ostringstream os;
        try {
            os << redactedForLog(response);
        } catch (const std::invalid_argument &) {
            os << "<unprintable head>";
        }
        OSTREL_LOG_DEBUG(g_log) << connectionId << "-" << requestNumber << " "
                                << showHidden(os.str());
    } else if (g_log->enabled(VERBOSE)) {
        std::ostringstream os;
        try {
            os << response.status;
        } catch (const std::invalid_argument &) {
            os << "<unprintable status line>";
        }
        OSTREL_LOG_VERBOSE(g_log) << connectionId << "-" << requestNumber << " " << os.str();
    }
}

void ClientRequest::setRequestLogger(RequestLogger::ptr logger)
{
    // Null restores the default logger, so the slot does not become empty and the code that logs
    // can use it without a test.
    if (!logger)
        logger.reset(new RequestLogger());
    requestLoggerSlot().store(logger);
}

// ---------------------------------------------------------------------------------------------
// Request

ClientRequest::ClientRequest(boost::shared_ptr<ClientConnection> conn, const Request &request)
    : m_conn(conn), m_requestNumber(0), m_scheduler(nullptr), m_request(request),
      m_requestState(WAITING), m_responseState(PENDING), m_responseBodyHandedOut(false),
      m_requestStreamEmpty(false)
{}

// The connection's list holds plain pointers, so an unfinished exchange must be taken out before
// the object goes. A finished one makes cancel return at once. Exceptions must not leave a
// destructor.
ClientRequest::~ClientRequest()
{
    try {
        cancel(true, false);
    } catch (...) {
    }
}

// Call with the connection's mutex held and before yielding: a waker that gets the mutex next must
// find the fiber here, or its wake-up would be lost. Only waiting needs a scheduler; a request
// that gets its turn at once does not come here.
void ClientRequest::recordFiber()
{
    m_scheduler = Scheduler::current();
    m_fiber = Fiber::current();
    OSTREL_ASSERT(m_scheduler);
}

// The fiber is forgotten before it is scheduled, so a second wake does nothing, as does a wake
// when no fiber was recorded.
void ClientRequest::wake()
{
    Scheduler *scheduler = m_scheduler;
    Fiber::ptr fiber = m_fiber;
    m_scheduler = nullptr;
    m_fiber.reset();
    if (scheduler && fiber)
        scheduler->schedule(fiber);
}

void ClientRequest::throwPriorFailure()
{
    // A request at or after the response that closed the connection reports the orderly close, any
    // other the failure. If response 2 closed the connection, request 3 gets
    // ConnectionVoluntarilyClosedException.
    if (m_requestNumber >= m_conn->m_priorResponseClosed)
        OSTREL_THROW_EXCEPTION(ConnectionVoluntarilyClosedException());
    OSTREL_THROW_EXCEPTION(PriorRequestFailedException());
}

// Numbers the request, puts it in the list and returns when it may write. A refusal comes before
// the numbering, so m_requestNumber stays 0 and cancel later has nothing to undo.
void ClientRequest::waitForRequest()
{
    ClientConnection &c = *m_conn;
    std::unique_lock<std::mutex> lock(c.m_mutex);
    if (!c.m_allowNewRequests || c.m_priorResponseClosed != ~0ull) {
        m_requestState = m_responseState = ERROR;
        OSTREL_THROW_EXCEPTION(ConnectionVoluntarilyClosedException());
    }
    if (c.m_priorRequestFailed || c.m_priorResponseFailed != ~0ull) {
        m_requestState = m_responseState = ERROR;
        OSTREL_THROW_EXCEPTION(PriorRequestFailedException());
    }
    // The connection is in use again, so the idle callback must not run under the new request.
    if (c.m_idleTimer) {
        c.m_idleTimer->cancel();
        c.m_idleTimer.reset();
    }
    // Numbers start at 1 and rise with the position in the list, which lets the failure limits be
    // compared with plain numbers.
    m_requestNumber = ++c.m_requestCount;
    bool nobodyWriting = c.m_currentRequest == c.m_pendingRequests.end();
    c.m_pendingRequests.push_back(this);
    if (nobodyWriting) {
        c.m_currentRequest = std::prev(c.m_pendingRequests.end());
        m_requestState = HEADERS;
        // No read time-out while a request is written: the server need not answer before it has
        // the request. It is applied below, after the unlock, because applyReadTimeout takes the
        // mutex itself.
        c.m_wantedReadTimeout = ~0ull;
        REQUEST_LOG(this) << " requesting";
        lock.unlock();
        c.applyReadTimeout();
        return;
    }
    recordFiber();
    REQUEST_LOG(this) << " waiting to request";
    lock.unlock();
    Scheduler::yieldTo();
    REQUEST_LOG(this) << " requesting";
    lock.lock();
    if (c.m_priorResponseClosed != ~0ull || c.m_priorRequestFailed ||
        c.m_priorResponseFailed != ~0ull) {
        // HEADERS means that the turn had been given to this request, so its entry is still in the
        // list. With WAITING, scheduleAllWaitingRequests has already removed it.
        if (m_requestState == HEADERS)
            c.erase(this);
        m_requestState = m_responseState = ERROR;
        if (c.m_priorResponseClosed == ~0ull)
            OSTREL_THROW_EXCEPTION(PriorRequestFailedException());
        OSTREL_THROW_EXCEPTION(ConnectionVoluntarilyClosedException());
    }
}

// Completes the headers and sends the head, once: after that the state is past HEADERS and further
// calls return. With a body the writing turn stays here until requestDone; without one it is
// passed on at once.
void ClientRequest::doRequest()
{
    if (m_requestState > HEADERS)
        return;
    ClientConnection &c = *m_conn;
    std::vector<ValueWithParameters> &codings = m_request.general.transferEncoding;
    // Looks at each coding but the last: "gzip, chunked" passes, while "chunked, gzip" is refused
    // because of its first entry. Writing i + 1 < size keeps an empty list from wrapping around.
    for (size_t i = 0; i + 1 < codings.size(); ++i) {
        const std::string &coding = codings[i].value;
        if (coding != "gzip" && coding != "x-gzip" && coding != "deflate") {
            // Nothing has been written: the caller's mistake fails this exchange only, but the
            // writing turn must not stay with it.
            requestFailed();
            OSTREL_THROW_EXCEPTION(
                std::invalid_argument("transfer-coding " + coding + " cannot precede another"));
        }
    }
    Version &ver = m_request.requestLine.ver;
    // 0xFF for both numbers means that the caller set no version. HTTP/1.1 demands a Host header,
    // so a request without a host goes out as 1.0.
    if (ver.major == 0xFF && ver.minor == 0xFF)
        ver = m_request.request.host.empty() ? Version(1, 0) : Version(1, 1);
    StringSet &connection = m_request.general.connection;
    bool closes = false;
    // In 1.0 a connection persists only if asked to, so Keep-Alive is added unless the caller
    // wants to close. In 1.1 persistence is the default and only "close" needs attention.
    if (ver == Version(1, 0)) {
        if (connection.count("close") == 0)
            connection.insert("Keep-Alive");
        if (connection.count("Keep-Alive") == 0) {
            connection.insert("close");
            closes = true;
        }
    } else if (connection.count("close") != 0) {
        closes = true;
    }
    if (closes) {
        std::unique_lock<std::mutex> lock(c.m_mutex);
        // Refuses later requests in waitForRequest and lets scheduleNextRequest close the write
        // half after the flush.
        c.m_allowNewRequests = false;
    }
    // TE applies to this connection only, and HTTP requires such a header to be named in
    // Connection.
    if (!m_request.request.te.empty())
        connection.insert("TE");
    try {
        // The whole head is made before a byte goes out, so a refused value writes nothing.
        std::ostringstream os;
        os << m_request;
        std::string head = os.str();
        requestLoggerSlot().load()->logRequest(c.m_connectionId, m_requestNumber, m_request, true);
        writeWhole(*c.m_stream, head);
        // The same question is asked again in requestStream and must get the same answer. An
        // explicit length of 0 counts as no body here, so the turn passes on immediately.
        if (ConnectionBase::hasMessageBody(m_request.general, m_request.entity,
                                           m_request.requestLine.method, 0, false)) {
            m_requestState = BODY;
        } else {
            REQUEST_LOG(this) << " no request body";
            c.scheduleNextRequest(this);
        }
    } catch (...) {
        // If scheduleNextRequest already failed the request, this second call returns at once.
        requestFailed();
        throw;
    }
}

Stream::ptr ClientRequest::requestStream()
{
    if (m_requestState == ERROR)
        throwPriorFailure();
    // Later calls return the same stream, even after the body has been finished.
    if (m_requestStream)
        return m_requestStream;
    doRequest();
    if (ConnectionBase::hasMessageBody(m_request.general, m_request.entity,
                                       m_request.requestLine.method, 0, false)) {
        // The callbacks hold a plain pointer, so the stream does not keep the request alive.
        // requestDone, requestFailed and cancel take them off before the request can go away.
        m_requestStream = m_conn->getStream(
            m_request.general, m_request.entity, boost::bind(&ClientRequest::requestDone, this),
            boost::bind(&ClientRequest::requestFailed, this), false);
    } else {
        // There is no body to write, and doRequest has already passed the turn on. The flag keeps
        // the detaching code away from this stream, which has no callbacks.
        m_requestStream.reset(new LimitedStream(NullStream::get_ptr(), 0));
        m_requestStreamEmpty = true;
    }
    return m_requestStream;
}

void ClientRequest::detachRequestStream()
{
    if (!m_requestStream || m_requestStreamEmpty)
        return;
    if (NotifyStream *notify = dynamic_cast<NotifyStream *>(m_requestStream.get()))
        detachCallbacks(*notify);
}

// Runs when the body stream is closed or reaches its end. The callbacks come off first, so a close
// after the end does not run it again; then the announced length is checked, the trailer written
// and the turn passed on.
void ClientRequest::requestDone()
{
    REQUEST_LOG(this) << " request complete";
    detachRequestStream();
    ClientConnection &c = *m_conn;
    NotifyStream *notify = dynamic_cast<NotifyStream *>(m_requestStream.get());
    if (notify) {
        if (LimitedStream *limited = dynamic_cast<LimitedStream *>(notify->parent().get())) {
            // With Content-Length 10 and a close after 7 bytes the position is 7, which is less
            // than 10.
            if (limited->seek(0, Stream::CURRENT) < limited->size()) {
                // The peer waits for the rest of the announced length and would take the next
                // request for it: this connection cannot carry anything more.
                requestFailed();
                OSTREL_THROW_EXCEPTION(UnexpectedEofException());
            }
        }
    }
    try {
        // ChunkedStream ends with the line "0" alone. The trailer and an empty line complete the
        // message, so the CRLF is needed even when the trailer is empty.
        if (!m_request.general.transferEncoding.empty()) {
            std::ostringstream os;
            os << m_requestTrailer << "\r\n";
            OSTREL_LOG_DEBUG(g_log) << c.m_connectionId << "-" << m_requestNumber << " "
                                    << headersForLog(m_requestTrailer);
            writeWhole(*c.m_stream, os.str());
        }
    } catch (...) {
        requestFailed();
        throw;
    }
    c.scheduleNextRequest(this);
}

// Ends the request half after a failure: the connection takes no new requests, the turn moves on
// and the waiting writers are woken. What happens to the response depends on how far it has come.
// If an earlier response already ended the connection, this throws that reason, which then
// replaces the error the caller was handling.
void ClientRequest::requestFailed()
{
    if (m_requestState == ERROR)
        return;
    REQUEST_LOG(this) << " request failed";
    detachRequestStream();
    ClientConnection &c = *m_conn;
    bool cancelRead = false;
    {
        std::unique_lock<std::mutex> lock(c.m_mutex);
        c.m_priorRequestFailed = true;
        // Read before anything is removed, since erase moves the marker by itself. Where the entry
        // stays, the marker has to be advanced by hand.
        bool holdsTurn =
            c.m_currentRequest != c.m_pendingRequests.end() && *c.m_currentRequest == this;
        if (m_requestState == HEADERS) {
            switch (m_responseState.load()) {
            // Nobody waits for the response. A later call for it finds CANCELLED and throws
            // OperationAbortedException.
            case PENDING:
                m_responseState = CANCELLED;
                c.erase(this);
                break;
            // Another fiber waits for the response. It can run only after the mutex is released,
            // and finds CANCELLED by then.
            case WAITING:
                c.m_waitingResponses.erase(this);
                c.erase(this);
                REQUEST_LOG(this) << " scheduling response";
                wake();
                m_responseState = CANCELLED;
                break;
            // Another fiber is reading the head. Its entry stays until that read has ended;
            // cancelRead breaks the read off once the mutex is released.
            case HEADERS:
                cancelRead = true;
                if (holdsTurn)
                    ++c.m_currentRequest;
                break;
            // The response has already begun and can still be read to its end, so the entry stays
            // for it.
            case BODY:
                if (holdsTurn)
                    ++c.m_currentRequest;
                break;
            default:
                if (holdsTurn)
                    ++c.m_currentRequest;
                c.erase(this);
                break;
            }
        } else {
            if (holdsTurn)
                ++c.m_currentRequest;
            if (m_responseState >= COMPLETE)
                c.erase(this);
        }
        m_requestState = ERROR;
        c.scheduleAllWaitingRequests();
        // The write failed because an earlier response had closed the connection, so that is what
        // gets reported. With a close at 2, request 3 reports the close and not its own write
        // error.
        if (m_requestNumber >= c.m_priorResponseClosed) {
            lock.unlock();
            if (cancelRead)
                c.m_stream->cancelRead();
            OSTREL_THROW_EXCEPTION(ConnectionVoluntarilyClosedException());
        }
        if (c.m_priorResponseFailed < m_requestNumber) {
            lock.unlock();
            if (cancelRead)
                c.m_stream->cancelRead();
            OSTREL_THROW_EXCEPTION(PriorRequestFailedException());
        }
    }
    if (cancelRead)
        c.m_stream->cancelRead();
}

// Reads the response head on the first call and returns at once when it is already there. A
// failure is kept and thrown again on later calls, so the connection is not read twice for one
// response.
void ClientRequest::ensureResponse()
{
    if (m_responseException)
        rethrowException(m_responseException);
    State state = m_responseState;
    if (state == BODY || state == COMPLETE)
        return;
    try {
        if (state == CANCELLED)
            // Cancelled before any answer was read: there is no response to show.
            OSTREL_THROW_EXCEPTION(OperationAbortedException());
        if (state == ERROR) {
            std::unique_lock<std::mutex> lock(m_conn->m_mutex);
            throwPriorFailure();
        }
        ensureResponseInternal();
    } catch (...) {
        m_responseException = captureCurrentException();
        throw;
    }
}

// Waits for the reading turn, reads the head, then settles how the body ends and whether the
// connection can go on. On failure it records this request's number as the limit, so the requests
// behind it fail too.
void ClientRequest::ensureResponseInternal()
{
    ClientConnection &c = *m_conn;
    {
        std::unique_lock<std::mutex> lock(c.m_mutex);
        // An earlier response already ended the connection, so there is nothing to read. The entry
        // is left in place if the request is still being written.
        if (m_requestNumber >= c.failureLimit()) {
            if (m_requestState >= COMPLETE)
                c.erase(this);
            m_responseState = ERROR;
            throwPriorFailure();
        }
        // The front of the list has the reading turn, because responses come in the order of the
        // requests.
        if (!c.m_pendingRequests.empty() && c.m_pendingRequests.front() == this) {
            m_responseState = HEADERS;
            REQUEST_LOG(this) << " reading response";
        } else {
            recordFiber();
            c.m_waitingResponses.insert(this);
            m_responseState = WAITING;
            REQUEST_LOG(this) << " waiting for response";
            lock.unlock();
            try {
                // If the wait itself throws, the registration is undone, so that nobody later
                // wakes a fiber that no longer waits here.
                Scheduler::yieldTo();
            } catch (...) {
                lock.lock();
                m_responseState = PENDING;
                c.m_waitingResponses.erase(this);
                m_scheduler = nullptr;
                m_fiber.reset();
                throw;
            }
            REQUEST_LOG(this) << " reading response";
            lock.lock();
            if (m_responseState == CANCELLED)
                OSTREL_THROW_EXCEPTION(OperationAbortedException());
            if (m_responseState == ERROR)
                throwPriorFailure();
        }
    }
    try {
        int interim = 0;
        while (true) {
            readResponseHead();
            int status = m_response.status.status;
            // 101 is final although it is a 1xx: after it the connection speaks another protocol.
            // For a 100 followed by a 200 the loop runs twice.
            if (status < 100 || status > 199 || status == 101)
                break;
            // An interim answer precedes the final one to the same request.
            REQUEST_LOG(this) << " skipping interim response " << status;
            if (++interim > g_maxInterimResponses)
                OSTREL_THROW_EXCEPTION(BadMessageHeaderException());
            // A fresh response, so that no header of the interim answer remains in the final one.
            m_response = Response();
        }
        const Version &ver = m_response.status.ver;
        if (ver.major != 1 || (ver.minor != 0 && ver.minor != 1))
            OSTREL_THROW_EXCEPTION(BadMessageHeaderException());
        bool close;
        // A 1.0 server closes unless it says Keep-Alive, a 1.1 server keeps the connection unless
        // it says close. "close" in Proxy-Connection overrides both.
        if (ver.minor == 0)
            close = m_response.general.connection.count("Keep-Alive") == 0 &&
                    m_response.general.proxyConnection.count("Keep-Alive") == 0;
        else
            close = m_response.general.connection.count("close") != 0;
        if (m_response.general.proxyConnection.count("close") != 0)
            close = true;

        std::vector<ValueWithParameters> &codings = m_response.general.transferEncoding;
        // identity changes nothing, and without it an empty list means that the body has no
        // transfer framing. The tests below rely on that.
        codings.erase(std::remove_if(codings.begin(), codings.end(),
                                     [](const ValueWithParameters &v) {
                                         return iequals(v.value, "identity");
                                     }),
                      codings.end());
        if (!codings.empty()) {
            // Only chunked marks its own end; with another coding last, the end of the body would
            // be unknown.
            if (!iequals(codings.back().value, "chunked"))
                OSTREL_THROW_EXCEPTION(InvalidTransferEncodingException() << errinfo_generaldesc(
                                           "The last transfer-coding is not chunked."));
            for (size_t i = 0; i + 1 < codings.size(); ++i) {
                const std::string &coding = codings[i].value;
                if (iequals(coding, "chunked"))
                    OSTREL_THROW_EXCEPTION(
                        InvalidTransferEncodingException()
                        << errinfo_generaldesc("chunked transfer-coding applied multiple times"));
                if (iequals(coding, "compress") || iequals(coding, "x-compress"))
                    OSTREL_THROW_EXCEPTION(
                        InvalidTransferEncodingException()
                        << errinfo_generaldesc("compress transfer-coding is unsupported"));
                // getStream passes over names it does not know, which would hand coded bytes to
                // the caller as the body. So they are refused here.
                if (!iequals(coding, "deflate") && !iequals(coding, "gzip") &&
                    !iequals(coding, "x-gzip"))
                    OSTREL_THROW_EXCEPTION(
                        InvalidTransferEncodingException()
                        << errinfo_generaldesc("Unrecognized transfer-coding: " + coding));
            }
        }
        const std::string &method = m_request.requestLine.method;
        bool hasBody = ConnectionBase::hasMessageBody(m_response.general, m_response.entity, method,
                                                      m_response.status.status, false);
        if (hasBody && codings.empty() && m_response.entity.contentLength == ~0ull &&
            m_response.entity.contentType.type != "multipart")
            // The body runs until the server closes.
            close = true;
        if (hasBody && !codings.empty() && m_response.entity.contentLength != ~0ull)
            // Two framings in one answer: the chunks are read, but whoever sent the length may
            // see the body end elsewhere, so nothing more is read from this connection.
            close = true;
        // A tunnel takes over the whole connection: no other exchange can follow, but the read
        // half must stay open for the tunnel's bytes.
        bool tunnel = method == CONNECT && m_response.status.status == 200;
        if (tunnel)
            close = true;
        {
            std::unique_lock<std::mutex> lock(c.m_mutex);
            // cancel may have ended the exchange while the head was being read; its state must not
            // be overwritten.
            if (m_responseState > COMPLETE)
                OSTREL_THROW_EXCEPTION(OperationAbortedException());
            if (close) {
                // The limit has to be in place before the waiting fibers are woken below, as it is
                // what tells them why they fail.
                c.m_priorResponseClosed = std::min(c.m_priorResponseClosed, m_requestNumber);
                if (!hasBody && m_requestState >= COMPLETE)
                    c.erase(this);
                m_responseState = hasBody ? BODY : COMPLETE;
                c.scheduleAllWaitingRequests();
                c.scheduleAllWaitingResponses();
            } else {
                // Set even without a body: scheduleNextResponse then makes it COMPLETE and passes
                // the turn on. It takes the mutex, so it is called only after this block.
                m_responseState = BODY;
            }
        }
        if (!hasBody && !tunnel) {
            REQUEST_LOG(this) << " no response body";
            if (close) {
                if (c.m_stream->canHalfClose()) {
                    try {
                        c.m_stream->close(Stream::READ);
                    } catch (...) {
                    }
                }
            } else {
                c.scheduleNextResponse(this);
            }
        }
    } catch (...) {
        // Captured first, so that the original failure can be thrown again after the clean-up.
        boost::exception_ptr failure = captureCurrentException();
        std::unique_lock<std::mutex> lock(c.m_mutex);
        c.m_priorResponseFailed = std::min(c.m_priorResponseFailed, m_requestNumber);
        m_responseState = ERROR;
        if (!c.m_pendingRequests.empty() && c.m_pendingRequests.front() == this) {
            if (m_requestState >= COMPLETE)
                c.erase(this);
            c.scheduleAllWaitingRequests();
            c.scheduleAllWaitingResponses();
        }
        // An earlier response's end takes precedence. If request 3 fails by itself, the limit
        // becomes 3, which is not less than 3, and its own error is thrown; had response 2 failed
        // before, PriorRequestFailedException is thrown.
        if (c.m_priorResponseClosed < m_requestNumber)
            OSTREL_THROW_EXCEPTION(ConnectionVoluntarilyClosedException());
        if (c.m_priorResponseFailed < m_requestNumber)
            OSTREL_THROW_EXCEPTION(PriorRequestFailedException());
        lock.unlock();
        rethrowException(failure);
    }
}

void ClientRequest::readResponseHead()
{
    ClientConnection &c = *m_conn;
    ResponseParser parser(m_response);
    unsigned long long consumed = parser.run(c.m_stream);
    // Tested before the parser's result, since a read broken off by cancel would otherwise look
    // like a bad or missing head.
    if (m_responseState > COMPLETE)
        OSTREL_THROW_EXCEPTION(OperationAbortedException());
    // Not a single byte came: the server ended the connection instead of answering. A head that
    // stops halfway is reported separately below.
    if (consumed == 0)
        OSTREL_THROW_EXCEPTION(UnexpectedEofException());
    if (parser.error())
        OSTREL_THROW_EXCEPTION(BadMessageHeaderException());
    if (!parser.complete())
        OSTREL_THROW_EXCEPTION(IncompleteMessageHeaderException());
    requestLoggerSlot().load()->logResponse(c.m_connectionId, m_requestNumber, m_request,
                                            m_response);
}

Response &ClientRequest::response()
{
    // The first call may suspend until the earlier responses are read. The reference points into
    // the request and is valid as long as the request is.
    ensureResponse();
    return m_response;
}

bool ClientRequest::hasResponseBody()
{
    ensureResponse();
    // An announced length of 0 counts as a body here, unlike in ensureResponseInternal, where it
    // ends the response at once.
    return m_responseBodyHandedOut ||
           ConnectionBase::hasMessageBody(m_response.general, m_response.entity,
                                          m_request.requestLine.method, m_response.status.status,
                                          true);
}

// Hands the body out once. The request keeps only a weak reference, so later calls return the same
// stream while the caller still holds it, and null afterwards.
Stream::ptr ClientRequest::responseStream()
{
    if (m_responseBodyHandedOut)
        return m_responseStream.lock();
    ensureResponse();
    Stream::ptr stream;
    if (m_responseState < COMPLETE) {
        // The callbacks own the request, so a caller may drop the request and go on reading the
        // body. As the request refers to the stream weakly, this makes no cycle.
        ClientRequest::ptr self = shared_from_this();
        stream = m_conn->getStream(m_response.general, m_response.entity,
                                   boost::bind(&ClientRequest::responseDone, self),
                                   boost::bind(&ClientRequest::cancel, self, true, true), true);
    } else {
        stream = NullStream::get_ptr();
    }
    m_responseBodyHandedOut = true;
    m_responseStream = stream;
    return stream;
}

boost::shared_ptr<Multipart> ClientRequest::responseMultipart()
{
    if (m_responseBodyHandedOut)
        return m_responseMultipart.lock();
    ensureResponse();
    StringMap::const_iterator boundary = m_response.entity.contentType.parameters.find("boundary");
    if (boundary == m_response.entity.contentType.parameters.end())
        OSTREL_THROW_EXCEPTION(MissingMultipartBoundaryException());
    ClientRequest::ptr self = shared_from_this();
    // No end callback: the reader reports the end after the last part through multipartFinished,
    // while a failure still cancels the exchange.
    Stream::ptr stream =
        m_conn->getStream(m_response.general, m_response.entity, boost::function<void()>(),
                          boost::bind(&ClientRequest::cancel, self, true, true), true);
    m_responseStream = stream;
    Multipart::ptr multipart(new Multipart(stream, boundary->second));
    multipart->multipartFinished = boost::bind(&ClientRequest::responseDone, self);
    m_responseMultipart = multipart;
    // Set last: if the boundary is missing, the body has not been handed out and can still be
    // taken with responseStream.
    m_responseBodyHandedOut = true;
    return multipart;
}

// Runs at the end of the body. Brings the connection to the first byte after this response, by
// draining the framing and reading the trailer, and then passes the reading turn on. If that
// position cannot be reached, the exchange is cancelled.
void ClientRequest::responseDone()
{
    REQUEST_LOG(this) << " response complete";
    // The callbacks swapped out below may hold the last references to the request; this one keeps
    // it alive until the return.
    ClientRequest::ptr self = weak_from_this().lock();
    ClientConnection &c = *m_conn;
    Stream::ptr body = m_responseStream.lock();
    NotifyStream *notify = dynamic_cast<NotifyStream *>(body.get());
    if (notify) {
        // Emptied through swaps, so that the callback running now is destroyed only on return.
        boost::function<void()> keepEof, keepException;
        boost::function<void(Stream::CloseType)> keepClose;
        keepEof.swap(notify->notifyOnEof);
        keepException.swap(notify->notifyOnException);
        keepClose.swap(notify->notifyOnClose);
        // Whatever a decoder left unread of the framing goes, down to the layer that ends the body.
        // The walk stops above the connection's own stream: a body without framing ends with the
        // connection, and below it lie the connection's layers (TLS, the socket), whose bytes are
        // not the body's. A server may close TLS and still hold the socket open until we leave.
        for (FilterStream *f = dynamic_cast<FilterStream *>(notify->parent().get());
             f && f != c.m_stream.get(); f = dynamic_cast<FilterStream *>(f->parent().get())) {
            // These two layers know where the body ends on the wire. For gzip over chunked, the
            // gzip layer is drained first, then the chunks up to the last one, and there the walk
            // stops.
            bool framing = dynamic_cast<ChunkedStream *>(f) || dynamic_cast<LimitedStream *>(f);
            try {
                transferStream(*f, NullStream::get());
            } catch (...) {
                OSTREL_LOG_TRACE(g_log) << "Ignoring exception";
                // A decoder that fails does no harm to the position, since the framing below it
                // can still be drained.
                if (framing) {
                    // The framing itself is broken: where the next answer starts is unknown.
                    cancel(true);
                    return;
                }
            }
            if (framing)
                break;
        }
    }
    // ChunkedStream stops after its last chunk line. The trailer and the empty line must be read
    // here, or the next response head would begin with them.
    if (!m_response.general.transferEncoding.empty()) {
        TrailerParser parser(m_responseTrailer);
        parser.run(c.m_stream);
        if (parser.error() || !parser.complete()) {
            cancel(true);
            return;
        }
        OSTREL_LOG_DEBUG(g_log) << c.m_connectionId << "-" << m_requestNumber << " "
                                << headersForLog(m_responseTrailer);
    }
    c.scheduleNextResponse(this);
}

// The connection's own stream, without any body framing, as needed after a successful CONNECT. The
// head is read first, so what follows it is next.
Stream::ptr ClientRequest::stream()
{
    ensureResponse();
    return m_conn->m_stream;
}

// Reads the rest of the response and discards it, so that the connection can serve the next one.
// An exchange whose request is not complete is aborted instead.
void ClientRequest::finish()
{
    if (m_requestState != COMPLETE) {
        cancel(true);
        return;
    }
    ensureResponse();
    if (m_responseBodyHandedOut ||
        ConnectionBase::hasMessageBody(m_response.general, m_response.entity,
                                       m_request.requestLine.method, m_response.status.status,
                                       true)) {
        if (m_response.entity.contentType.type != "multipart") {
            // Null if the body was handed out and its stream is gone. What is left of it cannot be
            // drained, so the exchange is cancelled, which does nothing if it had already ended.
            Stream::ptr body = responseStream();
            if (body)
                transferStream(body, NullStream::get());
            else
                cancel(true);
        } else {
            Multipart::ptr multipart = responseMultipart();
            if (multipart) {
                // Moving past the last part makes the reader run multipartFinished, which ends the
                // response.
                while (multipart->nextPart()) {
                }
            } else {
                cancel(true);
            }
        }
    }
}

// Ends the exchange from any state. Without abort, a request that is still queued just leaves the
// list; otherwise the connection is given up from this request on. error chooses whether the
// unfinished halves become ERROR or CANCELLED.
void ClientRequest::cancel(bool abort, bool error)
{
    if (m_requestState >= COMPLETE && m_responseState >= COMPLETE)
        return;
    // Not numbered means not in the list, so there is nothing to undo.
    if (m_requestNumber == 0)
        return;
    if (abort)
        REQUEST_LOG(this) << " aborting";
    else
        REQUEST_LOG(this) << " cancelling";
    ClientConnection &c = *m_conn;
    // Nothing of this request has been written, so it can go without harm to the others and no
    // limit is lowered.
    if (!abort && m_requestState == WAITING &&
        (m_responseState == PENDING || m_responseState == WAITING)) {
        std::unique_lock<std::mutex> lock(c.m_mutex);
        if (m_responseState == WAITING)
            c.m_waitingResponses.erase(this);
        m_requestState = m_responseState = CANCELLED;
        c.erase(this);
        return;
    }
    if (m_requestStream && !m_requestStreamEmpty) {
        if (NotifyStream *notify = dynamic_cast<NotifyStream *>(m_requestStream.get())) {
            detachCallbacks(*notify);
            // The caller may still hold the body stream. From now on its reads and writes throw
            // and no longer reach the connection.
            notify->setParent(Stream::ptr(new InertStream()));
        }
    }
    ClientRequest::ptr self;
    Stream::ptr body = m_responseStream.lock();
    boost::function<void()> keepEof, keepException;
    boost::function<void(Stream::CloseType)> keepClose;
    if (body) {
        // The callbacks swapped out below may own the last references to this request; self is
        // declared before them and therefore released after them.
        self = weak_from_this().lock();
        if (NotifyStream *notify = dynamic_cast<NotifyStream *>(body.get())) {
            keepEof.swap(notify->notifyOnEof);
            keepException.swap(notify->notifyOnException);
            keepClose.swap(notify->notifyOnClose);
        }
    }
    bool first;
    {
        std::unique_lock<std::mutex> lock(c.m_mutex);
        // Read before the state is overwritten, as it decides below whether a fiber has to be
        // woken.
        bool wasWaiting = m_responseState == WAITING;
        // The limit only ever comes down: an earlier failure keeps failing what follows it.
        c.m_priorResponseFailed = std::min(c.m_priorResponseFailed, m_requestNumber);
        State newState = error ? ERROR : CANCELLED;
        if (m_requestState < COMPLETE)
            m_requestState = newState;
        // Without abort, a fiber in the middle of reading the head keeps its state and its entry;
        // its own failure path removes the entry when the read ends.
        bool readingHead = m_responseState == HEADERS && !abort;
        if (m_responseState < COMPLETE && !readingHead)
            m_responseState = newState;
        ClientConnection::RequestList::iterator it = c.find(this);
        // Worked out before the entry is removed. Only the front of the list reads from the
        // connection, so cancelling the read for a later request would break off somebody else's
        // response.
        first = c.m_pendingRequests.empty() || it == c.m_pendingRequests.begin();
        if (it != c.m_pendingRequests.end()) {
            if (!readingHead)
                c.erase(it);
            else if (it == c.m_currentRequest)
                ++c.m_currentRequest;
        }
        // Another fiber waits for this response; it wakes to the new state and throws.
        if (wasWaiting) {
            c.m_waitingResponses.erase(this);
            REQUEST_LOG(this) << " scheduling response";
            wake();
        }
        c.scheduleAllWaitingRequests();
        c.scheduleAllWaitingResponses();
    }
    // Done after the mutex is released, like the other stream calls.
    if (first)
        c.m_stream->cancelRead();
    c.m_stream->cancelWrite();
}

}  // namespace HTTP
}  // namespace Ostrel
