/*
 * Presents a remote resource as a stream whose parent is the body of the HTTP exchange under way,
 * or null between exchanges. read() calls start(), which opens a GET at m_pos when no usable body
 * is held, and then reads from the parent. write() opens a PUT in a second fiber; doWrite() keeps
 * that fiber inside the broker's callback until close() or dropBody() signals bodyFinished, and
 * bodyReady carries the news back. dropBody() ends an exchange without touching m_pos, so a later
 * one can go on from there. m_etag and m_size carry what is known of the entity between exchanges.
 */
#include "ostrel/streams/http.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "ostrel/buffer.h"
#include "ostrel/exception.h"
#include "ostrel/fiber.h"
#include "ostrel/http/client.h"
#include "ostrel/scheduler.h"
#include "ostrel/streams/null.h"
#include "ostrel/streams/transfer.h"

namespace Ostrel {

using namespace HTTP;

namespace {

// All ones stands for no value: no length, or a range that is open at its end.
const unsigned long long NONE = ~0ull;

// Caps at NONE instead of wrapping: for a = NONE - 5 and b = 10 a plain sum would wrap to 4, but
// the result here is NONE.
unsigned long long saturatingAdd(unsigned long long a, unsigned long long b)
{
    return a > NONE - b ? NONE : a + b;
}

}  // namespace

// m_size is the size when 0 or more, -1 while no GET or HEAD has been answered, and -2 when the
// answer gave no size. Only -1 makes stat() send a HEAD.
HTTPStream::HTTPStream(const Request &requestTemplate, RequestBroker::ptr broker,
                       boost::function<bool(size_t)> delay)
    : FilterStream(Stream::ptr(), false), expectedSize(NONE), readHint(NONE), writeHint(NONE),
      retryCounter(nullptr), requestTemplate(requestTemplate), responseKnown(false),
      m_broker(broker), m_pos(0), m_size(-1), readRemaining(0), writeRemaining(0), m_delay(delay),
      writeInProgress(false), abortWrite(false)
{}

HTTPStream::~HTTPStream()
{
    // The fiber of a running PUT uses this object, so dropBody() waits for it to end before the
    // members go away. Errors are swallowed because a destructor must not throw.
    try {
        dropBody(false);
    } catch (...) {
    }
}

// The answer follows the body held at the moment and is false between exchanges, when the parent
// is null.
bool HTTPStream::canHalfClose()
{
    return parent() && parent()->canHalfClose();
}

bool HTTPStream::canFind()
{
    return parent() && parent()->canFind();
}

bool HTTPStream::canUnread()
{
    return parent() && parent()->canUnread();
}

void HTTPStream::cancelRead()
{
    if (Stream::ptr body = parent())
        body->cancelRead();
}

void HTTPStream::cancelWrite()
{
    if (Stream::ptr body = parent())
        body->cancelWrite();
}

std::int64_t HTTPStream::find(const std::string &delimiter, size_t sanitySize, bool throwIfNotFound)
{
    if (!parent())
        OSTREL_THROW_EXCEPTION(OperationNotSupportedException());
    return parent()->find(delimiter, sanitySize, throwIfNotFound);
}

std::int64_t HTTPStream::find(char delimiter, size_t sanitySize, bool throwIfNotFound)
{
    if (!parent())
        OSTREL_THROW_EXCEPTION(OperationNotSupportedException());
    return parent()->find(delimiter, sanitySize, throwIfNotFound);
}

void HTTPStream::putBack(const Buffer &buffer, size_t length)
{
    if (!parent())
        OSTREL_THROW_EXCEPTION(OperationNotSupportedException());
    parent()->putBack(buffer, length);
}

boost::signals2::connection
HTTPStream::connectRemoteClose(const boost::signals2::slot<void()> &slot)
{
    if (!parent())
        return boost::signals2::connection();
    return parent()->connectRemoteClose(slot);
}

void HTTPStream::invalidResponse(ClientRequest::ptr request)
{
    OSTREL_THROW_EXCEPTION(InvalidResponseException(
        "unexpected status " + std::to_string(request->response().status.status), request));
}

// A part is appended to what was read before only when it is the part asked for, of the entity
// whose size is known: a part of another length is another entity, which starts afresh from its
// first byte, and a part from elsewhere in the entity is a broken answer. Neither is read.
void HTTPStream::checkPart(ClientRequest::ptr request, long long knownSize,
                           unsigned long long askedLast)
{
    const Response &response = request->response();
    const ContentRange &part = response.entity.contentRange;
    // m_size already holds the new size by now, so start() passes in the earlier one. With 1000
    // known and a part of 1200, the position returns to 0 and the caller learns that the entity
    // changed.
    if (knownSize >= 0 && part.instance != NONE && part.instance != (unsigned long long)knownSize) {
        request->cancel(true);
        dropBody(false);
        m_pos = 0;
        OSTREL_THROW_EXCEPTION(EntityChangedException());
    }
    // After a request for bytes 100 to 149, a part 100-149 or the shorter 100-120 passes, while
    // 90-149 or 100-160 is refused, as is a Content-Length other than last - first + 1.
    const bool asked = part.first == m_pos && part.last != NONE && part.last >= part.first &&
                       (askedLast == NONE || part.last <= askedLast) &&
                       (part.instance == NONE || part.last < part.instance) &&
                       (response.entity.contentLength == NONE ||
                        response.entity.contentLength == part.last - part.first + 1);
    if (asked)
        return;
    request->cancel(true);
    dropBody(false);
    std::ostringstream text;
    text << "part " << part << " does not answer a request from byte " << m_pos;
    OSTREL_THROW_EXCEPTION(InvalidResponseException(text.str(), request));
}

void HTTPStream::record(const Response &response)
{
    m_response = response;
    responseKnown = true;
}

// The fields every exchange rewrites; the rest of the template goes out as the caller set it.
void HTTPStream::prepare(const std::string &method)
{
    // The template is changed in place, so without this reset a ranged GET or a chunked PUT would
    // leak its fields into the next request. Callers set their own fields after the call.
    Request &r = requestTemplate;
    r.requestLine.method = method;
    r.request.ifNoneMatch.clear();
    r.request.ifMatch.clear();
    r.request.ifRange = ETag();
    r.request.range.clear();
    r.general.transferEncoding.clear();
    r.entity.contentLength = NONE;
    r.entity.contentRange = ContentRange();
}

// Returns with a readable parent for m_pos. A body with part of its range left is kept; otherwise
// a new GET is sent, and its status, tag and range are checked before reading goes on.
void HTTPStream::start(unsigned long long n)
{
    if (parent() && !parent()->canRead())
        dropBody(false);
    if (parent() && parent()->canRead() && readRemaining != 0)
        return;
    if (parent()) {
        // The range is used up: one more read lets its exchange reach its end.
        try {
            Buffer one;
            parent()->read(one, 1);
        } catch (...) {
        }
        readRequest.reset();
        setParent(Stream::ptr());
    }
    // A range that starts at the end cannot be satisfied, so at or past a known size no GET goes
    // out.
    if (m_size >= 0 && m_pos >= (unsigned long long)m_size) {
        setParent(NullStream::get_ptr());
        return;
    }
    prepare(GET);
    Request &r = requestTemplate;
    // If-Match makes the server refuse when the entity has changed. Past the first byte If-Range
    // is used instead: it yields the asked part while the tag matches and the whole new entity
    // when it does not.
    if (!m_etag.unspecified && m_pos == 0)
        r.request.ifMatch.insert(m_etag);
    if (!m_etag.unspecified && m_pos > 0)
        r.request.ifRange = m_etag;
    unsigned long long askedLast = NONE;
    // From byte 0, with no hint or with n open, a plain GET is sent. Otherwise the range covers
    // the larger of n and readHint: at position 100 with n 10 and readHint 50 it is bytes 100 to
    // 149. A readHint of NONE gives an open range.
    if (m_pos == 0 && (readHint == NONE || n == NONE)) {
        readRemaining = NONE;
    } else {
        readRemaining = n == NONE ? NONE : std::max(n, readHint);
        askedLast = readRemaining == NONE ? NONE : saturatingAdd(m_pos, readRemaining) - 1;
        r.request.range.push_back({m_pos, askedLast});
    }
    ClientRequest::ptr request = m_broker->request(r, false);
    request->ensureResponse();
    const Response &response = request->response();
    int status = response.status.status;
    if (status != 200 && status != 206)
        invalidResponse(request);
    const long long knownSize = m_size;
    record(response);
    if (response.entity.contentRange.instance != NONE)
        m_size = (long long)response.entity.contentRange.instance;
    else if (status == 200 && response.entity.contentLength != NONE)
        // A part's length is not the entity's: only a whole answer tells the size this way.
        m_size = (long long)response.entity.contentLength;
    else
        m_size = -2;
    const ETag &tag = response.response.eTag;
    if (m_etag.unspecified) {
        if (!tag.unspecified)
            m_etag = tag;
    } else if (!tag.unspecified && !(tag == m_etag)) {
        // The new tag is stored before the throw, so a caller that reads on after
        // EntityChangedException gets the new version. A part from its middle is of no use and is
        // cancelled; a whole answer starts at the first byte and is kept for that next read.
        m_etag = tag;
        if (m_pos > 0 && status == 206) {
            request->cancel(true);
            dropBody(false);
        } else {
            readRequest = request;
            readRemaining = NONE;
            setParent(request->responseStream());
        }
        m_pos = 0;
        OSTREL_THROW_EXCEPTION(EntityChangedException());
    }
    if (status == 206)
        checkPart(request, knownSize, askedLast);
    Stream::ptr body = request->responseStream();
    if (m_pos > 0 && status == 200) {
        // The range was ignored: the bytes before the position are skipped.
        readRemaining = NONE;
        transferStream(body, NullStream::get(), m_pos);
    }
    readRequest = request;
    setParent(body);
}

size_t HTTPStream::read(Buffer &buffer, size_t length)
{
    unsigned long long privateCounter = 0;
    unsigned long long *counter = retryCounter ? retryCounter : &privateCounter;
    while (true) {
        unsigned long long remembered = __atomic_load_n(counter, __ATOMIC_SEQ_CST);
        bool hadBody = (bool)parent();
        // Outside the try block, so a failure to get an answer goes straight to the caller; the
        // retries below cover reading the body.
        start(length);
        size_t r;
        try {
            r = parent()->read(buffer, length);
            if (r == 0 && length > 0 && m_size >= 0 && m_pos < (unsigned long long)m_size)
                // A body that ends before the entity does was cut off, whatever its framing said.
                OSTREL_THROW_EXCEPTION(UnexpectedEofException());
        } catch (...) {
            // When this round opened a new body, the counter goes back to its value before
            // start(), so an answer whose body fails at once does not pass for progress if the
            // shared counter changed meanwhile.
            if (!hadBody)
                __atomic_store_n(counter, remembered, __ATOMIC_SEQ_CST);
            // Rethrowing in a nested try sorts the error by type: socket errors and early ends go
            // on to the retry, anything else leaves read() from here.
            try {
                throw;
            } catch (const SocketException &) {
            } catch (const UnexpectedEofException &) {
            }
            dropBody(true);
            if (!m_delay)
                throw;
            // The first retry passes 1 to m_delay, and false gives up. m_pos has not moved, so the
            // next round asks for the same bytes again.
            unsigned long long attempt = __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
            if (!m_delay((size_t)attempt))
                throw;
            continue;
        }
        m_pos += r;
        readRemaining -= r;
        if (r > 0)
            __atomic_store_n(counter, 0, __ATOMIC_SEQ_CST);
        return r;
    }
}

size_t HTTPStream::write(const Buffer &buffer, size_t length)
{
    if (parent() && !parent()->canWrite())
        dropBody(false);
    if (!parent()) {
        prepare(PUT);
        Request &r = requestTemplate;
        if (expectedSize == NONE)
            r.general.transferEncoding.push_back(ValueWithParameters("chunked"));
        // Without a hint, a PUT from byte 0 is a plain one. Otherwise it carries a Content-Range:
        // at position 100 with length 10, writeHint 50 and expectedSize 1000 it covers bytes 100
        // to 149; with expectedSize 120 it stops at 119.
        if (m_pos == 0 && writeHint == NONE) {
            r.entity.contentLength = expectedSize;
            writeRemaining = expectedSize;
        } else {
            r.entity.contentRange.first = m_pos;
            r.entity.contentRange.instance = expectedSize;
            if (expectedSize != NONE) {
                unsigned long long end =
                    std::min(expectedSize,
                             saturatingAdd(m_pos, std::max<unsigned long long>(length, writeHint)));
                writeRemaining = r.entity.contentLength = end - m_pos;
                r.entity.contentRange.last = end - 1;
            } else {
                writeRemaining = writeHint;
            }
        }
        // Reset before the fiber starts, so that nothing left by an earlier PUT is taken for this
        // one's. bodyReady fires once doWrite() has set the parent, or when the request ends
        // without reaching it.
        writeException = boost::exception_ptr();
        abortWrite = false;
        bodyReady.reset();
        writeInProgress = true;
        Scheduler::current()->schedule(boost::function<void()>([this] { runWriteRequest(); }));
        bodyReady.wait();
        if (writeException)
            rethrowException(writeException);
        if (!parent())
            OSTREL_THROW_EXCEPTION(OperationAbortedException());
    }
    size_t r =
        parent()->write(buffer, (size_t)std::min<unsigned long long>(writeRemaining, length));
    m_pos += r;
    writeRemaining -= r;
    // The announced length is complete: close() waits for the answer, so a refusal by the server
    // comes out of this write. A further write opens the next PUT at m_pos.
    if (writeRemaining == 0)
        close(WRITE);
    return r;
}

// Runs in a fiber of its own. Errors are stored for the fiber waiting on bodyReady in write() or
// close(), which rethrows them; an abort asked for by dropBody() is not stored.
void HTTPStream::runWriteRequest()
{
    try {
        writeRequest = m_broker->request(requestTemplate, false,
                                         [this](ClientRequest::ptr request) { doWrite(request); });
    } catch (const OperationAbortedException &) {
        if (!abortWrite)
            writeException = captureCurrentException();
    } catch (...) {
        writeException = captureCurrentException();
    }
    // Cleared before the signal, so the woken fiber sees the PUT as over.
    writeInProgress = false;
    bodyReady.signal();
}

void HTTPStream::doWrite(ClientRequest::ptr request)
{
    setParent(request->requestStream());
    // Reset before bodyReady is signalled: the woken writer may end the body at once, and a later
    // reset would wipe out that signal and leave this fiber waiting.
    bodyFinished.reset();
    bodyReady.signal();
    bodyFinished.wait();
    if (abortWrite)
        OSTREL_THROW_EXCEPTION(OperationAbortedException());
}

void HTTPStream::close(CloseType type)
{
    // An entity of 0 bytes needs no write(), so its empty PUT goes out here. expectedSize then
    // returns to NONE, which keeps a second close() from sending it again.
    if ((type & WRITE) && expectedSize == 0) {
        prepare(PUT);
        requestTemplate.entity.contentLength = 0;
        ClientRequest::ptr request = m_broker->request(requestTemplate, false);
        int status = request->response().status.status;
        if (status != 200 && status != 201)
            invalidResponse(request);
        record(request->response());
        request->finish();
        expectedSize = NONE;
        return;
    }
    Stream::ptr body = parent();
    bool writing = body && body->canWrite();
    if (body)
        body->close(BOTH);
    if ((type & WRITE) && writing) {
        setParent(Stream::ptr());
        // Reset before bodyFinished is signalled, so that the wait below ends on the signal
        // runWriteRequest() gives at its end, not on the one from the start of the PUT.
        bodyReady.reset();
        bodyFinished.signal();
        bodyReady.wait();
        if (writeException)
            rethrowException(writeException);
        if (!writeRequest)
            OSTREL_THROW_EXCEPTION(OperationAbortedException());
        ClientRequest::ptr request = writeRequest;
        int status = request->response().status.status;
        if (status != 200 && status != 201 && status != 207) {
            writeRequest.reset();
            invalidResponse(request);
        }
        record(request->response());
        try {
            request->finish();
        } catch (...) {
            writeRequest.reset();
            throw;
        }
        writeRequest.reset();
    }
    setParent(Stream::ptr());
}

std::int64_t HTTPStream::seek(std::int64_t offset, Anchor anchor)
{
    long long target;
    switch (anchor) {
    case BEGIN:
        target = offset;
        break;
    case CURRENT:
        target = (long long)m_pos + offset;
        break;
    default:
        stat();
        target = m_size + offset;
        break;
    }
    if (target < 0)
        OSTREL_THROW_EXCEPTION(
            std::invalid_argument("resulting offset is before the beginning of the file"));
    unsigned long long t = (unsigned long long)target;
    if (t == m_pos)
        return (std::int64_t)m_pos;
    // A target further on in the range being read is reached by discarding bytes, without a new
    // request: at position 100 with 50 left, a seek to 120 discards 20. Otherwise, or if that
    // fails, the body is dropped and the next read opens a GET at the target.
    if (t > m_pos && readRemaining != NONE && parent() && parent()->canRead() &&
        t < m_pos + readRemaining) {
        try {
            transferStream(*this, NullStream::get(), t - m_pos);
            return (std::int64_t)m_pos;
        } catch (...) {
            dropBody(true);
        }
    } else {
        dropBody(false);
    }
    m_pos = t;
    return target;
}

void HTTPStream::stat()
{
    if (m_size != -1)
        return;
    dropBody(false);
    prepare(HEAD);
    ClientRequest::ptr request = m_broker->request(requestTemplate, false);
    if (request->response().status.status != 200)
        invalidResponse(request);
    const Response &response = request->response();
    record(response);
    m_size = response.entity.contentLength != NONE ? (long long)response.entity.contentLength : -2;
    if (!response.response.eTag.unspecified)
        m_etag = response.response.eTag;
}

bool HTTPStream::hasSize()
{
    stat();
    return m_size != -2;
}

std::int64_t HTTPStream::size()
{
    stat();
    return m_size;
}

const Response &HTTPStream::response()
{
    // m_size leaves -1 only after record() has run, so with no response yet stat() does send its
    // HEAD.
    if (!responseKnown)
        stat();
    return m_response;
}

void HTTPStream::truncate(std::int64_t newSize)
{
    if (parent())
        dropBody(false);
    prepare(PUT);
    requestTemplate.entity.contentLength = 0;
    requestTemplate.entity.contentRange.instance = (unsigned long long)newSize;
    ClientRequest::ptr request = m_broker->request(requestTemplate, false);
    if (request->response().status.status != 200)
        invalidResponse(request);
    request->finish();
}

void HTTPStream::flush(bool flushParent)
{
    if (parent() && parent()->canWrite())
        parent()->flush(flushParent);
}

void HTTPStream::dropBody(bool abort)
{
    // Wakes doWrite() with abortWrite set, which makes it throw, and waits until runWriteRequest()
    // is done with this object.
    if (writeInProgress) {
        abortWrite = true;
        bodyReady.reset();
        bodyFinished.signal();
        bodyReady.wait();
    }
    Stream::ptr body = parent();
    if (body) {
        if (body->canWrite() && writeRequest) {
            if (abort)
                writeRequest->cancel(true);
            else
                writeRequest->finish();
            writeRequest.reset();
        } else if (body->canRead() && readRequest) {
            // The body stays held while the exchange is finished: finishing drains it.
            ClientRequest::ptr request = readRequest;
            // Cleared before finish(), so that an exception from it leaves no half-ended exchange
            // behind.
            readRequest.reset();
            setParent(Stream::ptr());
            if (abort)
                request->cancel(true);
            else
                request->finish();
        }
    }
    setParent(Stream::ptr());
}

}  // namespace Ostrel
