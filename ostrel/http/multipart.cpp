#include "ostrel/http/multipart.h"

// GCC 12 misreads boost's copy of exception classes with several virtual bases (a false
// -Warray-bounds in clone_impl::clone); the copies are ordinary.
#pragma GCC diagnostic ignored "-Warray-bounds"

#include <algorithm>

#include "ostrel/buffer.h"
#include "ostrel/exception.h"
#include "ostrel/http/http_parser.h"
#include "ostrel/streams/buffered.h"
#include "ostrel/streams/notify.h"
#include "ostrel/streams/null.h"
#include "ostrel/streams/singleplex.h"
#include "ostrel/streams/transfer.h"

namespace Ostrel {

namespace {

const std::string g_boundaryChars =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";

// How much is searched (and so buffered) at once for a delimiter.
const size_t g_searchWindow = 65536;
// Longest rest of a delimiter line taken (blanks before its line break).
const size_t g_maxDelimiterLine = 1024;

void partEnded(boost::weak_ptr<Multipart> weakMultipart)
{
    if (Multipart::ptr multipart = weakMultipart.lock())
        multipart->partDone();
}

}  // namespace

Multipart::Multipart(Stream::ptr stream, std::string boundary)
    : m_stream(stream), m_finished(false), m_firstBoundary(true)
{
    while (!boundary.empty() && boundary.back() == ' ')
        boundary.pop_back();
    if (boundary.find_first_not_of(g_boundaryChars) != std::string::npos)
        OSTREL_THROW_EXCEPTION(InvalidMultipartBoundaryException());
    m_boundary = "--" + boundary;
    // Delimiters are searched for and part headers put back what they read too far, so the
    // stream must do both; a read-only view keeps a buffered layer able to put back.
    if (m_stream->canRead() && (!m_stream->canFind() || !m_stream->canUnread()))
        m_stream.reset(new BufferedStream(
            Stream::ptr(new SingleplexStream(m_stream, SingleplexStream::READ))));
}

void Multipart::skipToBoundary()
{
    // The search runs in windows so that a long preamble is dropped as it goes instead of being
    // buffered whole; the tail of each window that could start a delimiter stays.
    while (true) {
        std::int64_t at = m_stream->find(m_boundary, g_searchWindow, false);
        if (at >= 0) {
            transferStream(*m_stream, NullStream::get(),
                           (unsigned long long)at + m_boundary.size());
            return;
        }
        size_t available = (size_t)(-at - 1);
        if (available < g_searchWindow)
            // The body ended before the delimiter.
            OSTREL_THROW_EXCEPTION(UnexpectedEofException());
        transferStream(*m_stream, NullStream::get(), available - (m_boundary.size() - 1));
    }
}

std::string Multipart::readUpTo(size_t count)
{
    std::string result;
    Buffer buffer;
    while (result.size() < count) {
        buffer.clear();
        size_t n = m_stream->read(buffer, count - result.size());
        if (n == 0)
            break;
        result += buffer.asString();
    }
    return result;
}

BodyPart::ptr Multipart::nextPart()
{
    if (m_finished)
        return BodyPart::ptr();
    if (m_currentStream) {
        Stream::ptr rest = m_currentStream;
        transferStream(*rest, NullStream::get());
        m_currentStream.reset();
    }
    skipToBoundary();
    if (m_firstBoundary) {
        m_firstBoundary = false;
        m_boundary = "\r\n" + m_boundary;
    }
    std::string after = readUpTo(2);
    if (after == "--") {
        m_finished = true;
    } else if (after != "\r\n") {
        if (after.empty())
            // A delimiter that is neither closing nor followed by a part: the body was cut off.
            OSTREL_THROW_EXCEPTION(UnexpectedEofException());
        Buffer back;
        back.appendBytes(after);
        m_stream->putBack(back, back.readableSize());
        std::int64_t at = m_stream->find('\n', g_maxDelimiterLine, false);
        if (at < 0) {
            if ((size_t)(-at - 1) >= g_maxDelimiterLine)
                OSTREL_THROW_EXCEPTION(InvalidMultipartBoundaryException());
            OSTREL_THROW_EXCEPTION(UnexpectedEofException());
        }
        std::string line = m_stream->readLine(false);
        if (line.find_first_not_of(" \r\t") != std::string::npos)
            OSTREL_THROW_EXCEPTION(InvalidMultipartBoundaryException());
    }
    if (m_finished) {
        boost::function<void()> finished;
        finished.swap(multipartFinished);
        if (finished)
            finished();
        return BodyPart::ptr();
    }
    BodyPart::ptr part(new BodyPart(shared_from_this()));
    m_currentStream = part->stream();
    return part;
}

void Multipart::partDone()
{
    m_currentStream.reset();
}

BodyPart::BodyPart(Multipart::ptr multipart) : m_multipart(multipart)
{
    HTTP::TrailerParser parser(m_headers);
    parser.run(multipart->m_stream);
    if (parser.error())
        OSTREL_THROW_EXCEPTION(HTTP::BadMessageHeaderException());
    if (!parser.complete())
        OSTREL_THROW_EXCEPTION(HTTP::IncompleteMessageHeaderException());
    NotifyStream::ptr notify(new NotifyStream(
        Stream::ptr(new BodyPartStream(multipart->m_stream, multipart->m_boundary))));
    boost::weak_ptr<Multipart> weakMultipart(multipart);
    notify->notifyOnEof = [weakMultipart]() { partEnded(weakMultipart); };
    m_stream = notify;
}

BodyPartStream::BodyPartStream(Stream::ptr parent, std::string boundary)
    : MutatingFilterStream(parent, false), m_boundary(boundary)
{}

size_t BodyPartStream::read(Buffer &buffer, size_t length)
{
    // The search buffers what it looks at, so one read looks at a bounded window.
    length = std::min(length, g_searchWindow);
    std::int64_t at = parent()->find(m_boundary, length, false);
    if (at >= 0)
        length = std::min(length, (size_t)at);
    if (length == 0)
        return 0;
    size_t n = parent()->read(buffer, length);
    if (n == 0)
        OSTREL_THROW_EXCEPTION(UnexpectedEofException());
    return n;
}

}  // namespace Ostrel
