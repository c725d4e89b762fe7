#pragma once
// Reading a MIME multipart body part by part: each delimiter line is found, the part's header
// block parsed, and the part's content handed out as a stream of its own that ends where the next
// delimiter begins. Parts are streamed, never held in memory.
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "ostrel/http/http.h"
#include "ostrel/streams/filter.h"

namespace Ostrel {

class BodyPart;

class Multipart : public boost::enable_shared_from_this<Multipart>
{
    friend class BodyPart;

public:
    typedef boost::shared_ptr<Multipart> ptr;

    // Raises InvalidMultipartBoundaryException for a boundary with a character outside the
    // boundary alphabet (trailing blanks are dropped first).
    Multipart(Stream::ptr stream, std::string boundary);

    // The next part, or an empty pointer after the closing delimiter. The rest of the part handed
    // out before is skipped.
    boost::shared_ptr<BodyPart> nextPart();
    // The current part has been read to its end.
    void partDone();

    // Called once, when the closing delimiter has been read.
    boost::function<void()> multipartFinished;

private:
    // Drops everything up to and including the next delimiter.
    void skipToBoundary();
    std::string readUpTo(size_t count);

    Stream::ptr m_stream;
    std::string m_boundary;
    // The content stream of the part handed out last; it, not the part, keeps the position.
    Stream::ptr m_currentStream;
    bool m_finished;
    bool m_firstBoundary;
};

class BodyPart
{
public:
    typedef boost::shared_ptr<BodyPart> ptr;

    // Reads the part's header block from the multipart's stream.
    explicit BodyPart(Multipart::ptr multipart);

    HTTP::EntityHeaders &headers() { return m_headers; }
    Stream::ptr stream() { return m_stream; }

private:
    HTTP::EntityHeaders m_headers;
    Multipart::ptr m_multipart;
    Stream::ptr m_stream;
};

class BodyPartStream : public MutatingFilterStream
{
public:
    BodyPartStream(Stream::ptr parent, std::string boundary);

    using MutatingFilterStream::read;
    // Up to the next delimiter; 0 there. A body that ends before it raises UnexpectedEofException.
    size_t read(Buffer &buffer, size_t length) override;

private:
    std::string m_boundary;
};

}  // namespace Ostrel
