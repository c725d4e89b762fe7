#pragma once
// The xz container (x86 branch filter followed by LZMA2) as a filter stream. Over a readable
// parent the stream decodes; otherwise it encodes what is written to it.
#include <lzma.h>

#include <boost/exception/error_info.hpp>

#include "ostrel/buffer.h"
#include "ostrel/streams/filter.h"

namespace Ostrel {

// The liblzma result code that an LZMAException stands for.
typedef boost::error_info<struct tag_lzmaresult, int> errinfo_lzmaresult;

class LZMAStream : public MutatingFilterStream
{
public:
    typedef boost::shared_ptr<LZMAStream> ptr;

    // The decoder refuses data whose dictionary would need more memory than this. Data made with
    // the strongest preset (64 MiB dictionary) needs about 65 MiB and is read; a peer can no longer
    // make us allocate gigabytes with a forged header.
    static const unsigned long long DECODER_MEMORY_LIMIT = 128ull << 20;

    LZMAStream(Stream::ptr parent, unsigned int preset = 6, lzma_check check = LZMA_CHECK_CRC64,
               bool own = true);
    ~LZMAStream() override;

    void close(CloseType type = BOTH) override;
    using MutatingFilterStream::read;
    size_t read(Buffer &buffer, size_t len) override;
    using MutatingFilterStream::write;
    size_t write(const Buffer &buffer, size_t len) override;
    // Writes out what the encoder has already produced; data held inside the encoder stays there.
    void flush(bool flushParent = true) override;
    // Ends the encoder's work and writes the rest of the xz stream to the parent.
    void finish();

private:
    void flushBuffer();
    // The parent ended: tells the decoder that no more input comes.
    size_t finishDecoding(Buffer &buffer, size_t produced);

    lzma_stream m_strm;
    Buffer m_inBuffer;
    Buffer m_outBuffer;
    bool m_ended;
    bool m_compress;
};

}  // namespace Ostrel
