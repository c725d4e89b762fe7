/*
 * Compresses to or decompresses from the xz format with liblzma, in one direction per object. The
 * constructor picks it: a parent that cannot be read makes an encoder. read() decodes input taken
 * from the parent and, once that ends, finishDecoding() gets the rest out; write() collects output
 * in m_outBuffer, which flushBuffer() passes to the parent. A compressing stream has to be closed,
 * since finish(), called from close(), writes the end of the xz stream and the destructor does
 * not.
 */
#include "ostrel/streams/lzma2.h"

#include <new>
#include <stdexcept>

#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/streams/codec_loop.h"

namespace Ostrel {

static Logger::ptr g_log = Log::lookup("ostrel:streams:lzma2");

namespace {

// Turns a liblzma code into an exception that carries it; running out of memory becomes
// std::bad_alloc, as in the constructor.
[[noreturn]] void throwLzmaResult(lzma_ret result)
{
    switch (result) {
    case LZMA_MEM_ERROR:
        throw std::bad_alloc();
    case LZMA_FORMAT_ERROR:
        OSTREL_THROW_EXCEPTION(UnknownLZMAFormatException() << errinfo_lzmaresult(result));
    case LZMA_DATA_ERROR:
        OSTREL_THROW_EXCEPTION(CorruptedLZMAStreamException() << errinfo_lzmaresult(result));
    default:
        // LZMA_MEMLIMIT_ERROR (6) lands here: the data asks for more memory than the limit.
        OSTREL_THROW_EXCEPTION(LZMAException() << errinfo_lzmaresult(result));
    }
}

const CodecLoop::ResultCodes<lzma_ret> kResultCodes = {LZMA_OK, LZMA_BUF_ERROR, LZMA_STREAM_END};

}  // namespace

LZMAStream::LZMAStream(Stream::ptr parent, unsigned int preset, lzma_check check, bool own)
    : MutatingFilterStream(parent, own), m_strm(LZMA_STREAM_INIT), m_ended(false)
{
    m_compress = !parent->canRead();
    lzma_ret result;
    if (!m_compress) {
        // LZMA_CONCATENATED accepts several xz streams in a row. The decoder then cannot tell the
        // end by itself and reports LZMA_STREAM_END only after LZMA_FINISH, which finishDecoding()
        // passes.
        result = lzma_stream_decoder(&m_strm, DECODER_MEMORY_LIMIT, LZMA_CONCATENATED);
    } else {
        lzma_options_lzma options;
        // A true result means the preset was refused. m_strm holds no memory yet, so there is
        // nothing to free before the throw.
        if (lzma_lzma_preset(&options, preset))
            OSTREL_THROW_EXCEPTION(std::invalid_argument("unsupported option"));
        // The x86 filter runs ahead of LZMA2, and LZMA_VLI_UNKNOWN ends the list.
        lzma_filter filters[] = {
            {LZMA_FILTER_X86, nullptr},
            {LZMA_FILTER_LZMA2, &options},
            {LZMA_VLI_UNKNOWN, nullptr},
        };
        result = lzma_stream_encoder(&m_strm, filters, check);
    }
    switch (result) {
    case LZMA_OK:
        return;
    case LZMA_UNSUPPORTED_CHECK:
        // A constructor that throws gets no destructor call, so the codec state is freed by hand
        // on these paths.
        lzma_end(&m_strm);
        OSTREL_THROW_EXCEPTION(std::invalid_argument("unsupported check"));
    case LZMA_MEM_ERROR:
        lzma_end(&m_strm);
        throw std::bad_alloc();
    case LZMA_OPTIONS_ERROR:
        lzma_end(&m_strm);
        OSTREL_THROW_EXCEPTION(std::invalid_argument("unsupported option"));
    default:
        lzma_end(&m_strm);
        OSTREL_THROW_EXCEPTION(std::runtime_error("unknown lzma error"));
    }
}

LZMAStream::~LZMAStream()
{
    lzma_end(&m_strm);
}

void LZMAStream::close(CloseType type)
{
    // While canWrite() holds, close(READ) leaves the encoder running. When the codec does end,
    // finish() comes before the parent is closed, because it still writes there.
    bool otherDirectionRemains = (type == READ && canWrite()) || (type == WRITE && canRead());
    if (!otherDirectionRemains && !m_ended) {
        if (m_compress)
            finish();
        m_ended = true;
    }
    if (ownsParent())
        parent()->close(type);
}

size_t LZMAStream::read(Buffer &buffer, size_t len)
{
    if (m_ended || len == 0)
        return 0;
    iovec out = buffer.writeView(len, false);
    CodecLoop::setOutput(m_strm, out.iov_base, out.iov_len);
    // Kept outside the callback so that the default case can report the code.
    lzma_ret result = LZMA_OK;
    size_t produced = 0;
    switch (CodecLoop::decode(m_strm, m_inBuffer, *parent(), buffer, out, produced, kResultCodes,
                              [&](size_t inLength, size_t outLength) {
                                  result = lzma_code(&m_strm, LZMA_RUN);
                                  OSTREL_LOG_DEBUG(g_log)
                                      << this << " lzma_code((" << inLength << ", " << outLength
                                      << ")): " << result << " (" << m_strm.avail_in << ", "
                                      << m_strm.avail_out << ")";
                                  return result;
                              })) {
    case CodecLoop::PRODUCED:
        return produced;
    case CodecLoop::PARENT_ENDED:
        return finishDecoding(buffer, produced);
    case CodecLoop::STREAM_ENDED:
        m_ended = true;
        return produced;
    default:
        throwLzmaResult(result);
    }
}

size_t LZMAStream::finishDecoding(Buffer &buffer, size_t produced)
{
    // The output window stays the caller's, so that nothing the decoder still holds is lost.
    while (true) {
        size_t before = m_strm.avail_out;
        CodecLoop::setInput(m_strm, nullptr, 0);
        lzma_ret result = lzma_code(&m_strm, LZMA_FINISH);
        OSTREL_LOG_DEBUG(g_log) << this << " lzma_code(0, " << before << "): " << result << " (0, "
                                << m_strm.avail_out << ")";
        // With 4096 bytes of room before the call and 1000 after it, 3096 were produced.
        produced += before - m_strm.avail_out;
        if (result == LZMA_STREAM_END) {
            buffer.commitWritten(produced);
            m_ended = true;
            return produced;
        }
        if (result != LZMA_OK) {
            // LZMA_BUF_ERROR here is an xz stream that stops before its end (or no data at all).
            if (produced)
                buffer.commitWritten(produced);
            throwLzmaResult(result);
        }
        // LZMA_OK without output goes round again; if nothing moves any more, liblzma answers
        // LZMA_BUF_ERROR and the loop ends in the throw above.
        if (produced) {
            buffer.commitWritten(produced);
            return produced;
        }
    }
}

void LZMAStream::flushBuffer()
{
    CodecLoop::drain(*parent(), m_outBuffer);
}

size_t LZMAStream::write(const Buffer &buffer, size_t len)
{
    if (m_ended)
        OSTREL_THROW_EXCEPTION(std::logic_error("write after the compressed data ended"));
    if (len == 0)
        return 0;
    return CodecLoop::encode(
        m_strm, m_outBuffer, *parent(), buffer, len, [&](size_t inLength, size_t outLength) {
            lzma_ret result = lzma_code(&m_strm, LZMA_RUN);
            OSTREL_LOG_DEBUG(g_log) << this << " lzma_code((" << inLength << ", " << outLength
                                    << "), LZMA_RUN): " << result << " (" << m_strm.avail_in << ", "
                                    << m_strm.avail_out << ")";
            if (result != LZMA_OK)
                throwLzmaResult(result);
            return result;
        });
}

void LZMAStream::flush(bool flushParent)
{
    // Passes on finished output only. What the encoder still holds inside stays there, so bytes
    // already written may not reach the parent before finish().
    flushBuffer();
    if (flushParent)
        parent()->flush(true);
}

void LZMAStream::finish()
{
    // Ending the stream can take several calls, as the encoder may hold more than the output
    // buffer has room for. LZMA_OK means more is to come, and a full buffer is emptied to give the
    // next call room.
    while (true) {
        lzma_ret result =
            CodecLoop::encodeStep(m_strm, m_outBuffer, nullptr, 0, [&](size_t, size_t outLength) {
                lzma_ret r = lzma_code(&m_strm, LZMA_FINISH);
                OSTREL_LOG_DEBUG(g_log) << this << " lzma_code(0, " << outLength << "): " << r
                                        << " (0, " << m_strm.avail_out << ")";
                return r;
            });
        if (m_outBuffer.writableSize() == 0)
            flushBuffer();
        if (result == LZMA_OK)
            continue;
        if (result != LZMA_STREAM_END)
            throwLzmaResult(result);
        // Set before the last flush: if the parent's write throws, a second close() does not run
        // the ended encoder again.
        m_ended = true;
        flushBuffer();
        return;
    }
}

}  // namespace Ostrel
