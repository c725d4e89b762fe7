#include "ostrel/http/chunked.h"

#include <cstdio>

#include "ostrel/buffer.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/string.h"

namespace Ostrel {
namespace HTTP {

namespace {

Logger::ptr g_log = Log::lookup("ostrel:http:chunked");

const unsigned long long EXPECT_SIZE = ~0ull;
const unsigned long long EXPECT_CRLF = ~0ull - 1;

[[noreturn]] void invalidChunk(const std::string &line, ChunkLineKind kind)
{
    OSTREL_THROW_EXCEPTION(InvalidChunkException()
                           << errinfo_chunkline(line) << errinfo_chunkkind(kind));
}

// The hexadecimal number at the start of the line (after white space); what follows it, such as
// extensions, does not matter. A number that does not fit, or that collides with the two marker
// values of the reader, is refused like a line without a number.
unsigned long long parseChunkSize(const std::string &line)
{
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' ||
                               line[i] == '\f' || line[i] == '\v'))
        ++i;
    unsigned long long size = 0;
    size_t digits = 0;
    for (; i < line.size(); ++i, ++digits) {
        int v = hexDigitValue(line[i]);
        if (v < 0)
            break;
        if (size > (~0ull >> 4))
            invalidChunk(line, HEADER);
        size = (size << 4) | (unsigned)v;
    }
    if (digits == 0 || size >= EXPECT_CRLF)
        invalidChunk(line, HEADER);
    return size;
}

}  // namespace

ChunkedStream::ChunkedStream(Stream::ptr parent, bool own)
    : MutatingFilterStream(parent, own), m_nextChunk(EXPECT_SIZE), m_lastChunkWritten(false)
{}

std::string ChunkedStream::readChunkLine()
{
    // A bounded search: a peer must not make us buffer an endless line.
    std::int64_t at = parent()->find('\n', maxLineLength, false);
    if (at < 0) {
        size_t available = (size_t)(-at - 1);
        if (available >= maxLineLength) {
            Buffer head;
            parent()->read(head, 64);
            invalidChunk(head.asString(), m_nextChunk == EXPECT_CRLF ? FOOTER : HEADER);
        }
        // The body ends before its last chunk: the message was cut off.
        OSTREL_THROW_EXCEPTION(UnexpectedEofException());
    }
    std::string line;
    Buffer buffer;
    while (line.size() < (size_t)at + 1) {
        buffer.clear();
        size_t n = parent()->read(buffer, (size_t)at + 1 - line.size());
        if (n == 0)
            OSTREL_THROW_EXCEPTION(UnexpectedEofException());
        line += buffer.asString();
    }
    line.pop_back();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

size_t ChunkedStream::read(Buffer &buffer, size_t length)
{
    if (m_nextChunk == EXPECT_CRLF) {
        std::string line = readChunkLine();
        OSTREL_LOG_TRACE(g_log) << this << " read CRLF '" << line << "'";
        if (!line.empty())
            invalidChunk(line, FOOTER);
        m_nextChunk = EXPECT_SIZE;
    }
    if (m_nextChunk == EXPECT_SIZE) {
        std::string line = readChunkLine();
        OSTREL_LOG_DEBUG(g_log) << this << " read chunk header '" << line << "'";
        m_nextChunk = parseChunkSize(line);
    }
    if (m_nextChunk == 0 || length == 0)
        return 0;
    size_t toRead = (size_t)std::min<unsigned long long>(m_nextChunk, length);
    size_t n = parent()->read(buffer, toRead);
    if (n == 0)
        // A clean end inside a chunk would pass a cut-off body off as complete.
        OSTREL_THROW_EXCEPTION(UnexpectedEofException());
    m_nextChunk -= n;
    if (m_nextChunk == 0)
        m_nextChunk = EXPECT_CRLF;
    return n;
}

size_t ChunkedStream::write(const Buffer &buffer, size_t length)
{
    if (length == 0)
        return 0;
    char header[24];
    int headerLength =
        std::snprintf(header, sizeof(header), "%llx\r\n", (unsigned long long)length);
    OSTREL_LOG_DEBUG(g_log) << this << " writing chunk header "
                            << std::string(header, headerLength);
    size_t written = 0;
    while (written < (size_t)headerLength)
        written += parent()->write(header + written, headerLength - written);
    Buffer data(buffer);
    data.keepFront(length);
    while (data.readableSize() > 0)
        data.consumeFront(parent()->write(data, data.readableSize()));
    written = 0;
    while (written < 2)
        written += parent()->write("\r\n" + written, 2 - written);
    return length;
}

void ChunkedStream::close(CloseType type)
{
    if (canWrite() && (type & WRITE) && !m_lastChunkWritten) {
        OSTREL_LOG_VERBOSE(g_log) << this << " writing EOF";
        // Once only: a second close must not end a later message on the same connection.
        m_lastChunkWritten = true;
        size_t written = 0;
        while (written < 3)
            written += parent()->write("0\r\n" + written, 3 - written);
    }
    if (ownsParent())
        parent()->close(type);
}

}  // namespace HTTP
}  // namespace Ostrel
