#pragma once
// zlib, raw deflate and gzip in one filter stream. The direction is chosen once: over a readable
// parent the stream decompresses what it reads, otherwise it compresses what is written to it.
#include <zlib.h>

#include <boost/exception/error_info.hpp>

#include "ostrel/buffer.h"
#include "ostrel/streams/filter.h"

namespace Ostrel {

// The zlib result code that a ZlibException stands for.
typedef boost::error_info<struct tag_zlibresult, int> errinfo_zlibresult;

class ZlibStream : public MutatingFilterStream
{
public:
    typedef boost::shared_ptr<ZlibStream> ptr;
    enum Type { ZLIB = 0, DEFLATE = 1, GZIP = 2 };

    ZlibStream(Stream::ptr parent, bool own, Type type);
    ZlibStream(Stream::ptr parent, bool own = true);
    ~ZlibStream() override;

    void close(CloseType type = BOTH) override;
    using MutatingFilterStream::read;
    size_t read(Buffer &buffer, size_t len) override;
    using MutatingFilterStream::write;
    size_t write(const Buffer &buffer, size_t len) override;
    // A sync flush: everything written so far can be decompressed by the reader.
    void flush(bool flushParent = true) override;

private:
    void init(Type type);
    void flushBuffer();
    void deflateFlush(int mode);
    // After a gzip member: true when another member follows, false at the end of the data.
    bool startNextMember();

    int m_level;
    int m_windowBits;
    int m_memlevel;
    int m_strategy;
    Buffer m_inBuffer;
    Buffer m_outBuffer;
    z_stream m_strm;
    bool m_ended;
    bool m_compress;
    bool m_memberEnded;
};

class GzipStream : public ZlibStream
{
public:
    GzipStream(Stream::ptr parent, bool own = true) : ZlibStream(parent, own, GZIP) {}
};

class DeflateStream : public ZlibStream
{
public:
    DeflateStream(Stream::ptr parent, bool own = true) : ZlibStream(parent, own, DEFLATE) {}
};

}  // namespace Ostrel
