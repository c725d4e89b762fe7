#pragma once
// The chunked transfer coding: over a readable parent the framing is removed and the body ends at
// the last chunk; over a writable parent every write goes out as one chunk and closing writes the
// last chunk. The trailer after the last chunk belongs to the exchange, not to this stream.
#include <string>

#include <boost/exception/error_info.hpp>

#include "ostrel/streams/filter.h"

namespace Ostrel {
namespace HTTP {

// What an InvalidChunkException carries: the offending line and which line it was.
enum ChunkLineKind { HEADER = 0, FOOTER = 1 };
struct tag_chunkline;
struct tag_chunkkind;
typedef boost::error_info<tag_chunkline, std::string> errinfo_chunkline;
typedef boost::error_info<tag_chunkkind, ChunkLineKind> errinfo_chunkkind;

class ChunkedStream : public MutatingFilterStream
{
public:
    typedef boost::shared_ptr<ChunkedStream> ptr;

    // Longest chunk-size line taken (extensions included); a longer one is refused.
    static const size_t maxLineLength = 4096;

    ChunkedStream(Stream::ptr parent, bool own = true);

    void close(CloseType type = BOTH) override;
    using MutatingFilterStream::read;
    size_t read(Buffer &buffer, size_t length) override;
    using MutatingFilterStream::write;
    // One chunk of length bytes; an empty write sends nothing (a size 0 would end the body).
    size_t write(const Buffer &buffer, size_t length) override;

private:
    // The next line of the parent without its LF and the CR before it.
    std::string readChunkLine();

    unsigned long long m_nextChunk;
    bool m_lastChunkWritten;
};

}  // namespace HTTP
}  // namespace Ostrel
