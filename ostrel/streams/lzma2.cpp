#include "ostrel/streams/lzma2.h"

#include <new>
#include <stdexcept>

#include "ostrel/exception.h"
#include "ostrel/log.h"

namespace Ostrel {

static Logger::ptr g_log = Log::lookup("ostrel:streams:lzma2");

namespace {

const size_t kChunk = 65536;

[[noreturn]] void throwLzmaResult(lzma_ret result) {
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

}  // namespace

LZMAStream::LZMAStream(Stream::ptr parent, unsigned int preset, lzma_check check, bool own)
    : MutatingFilterStream(parent, own), m_strm(LZMA_STREAM_INIT), m_ended(false) {
  m_compress = !parent->canRead();
  lzma_ret result;
  if (!m_compress) {
    result = lzma_stream_decoder(&m_strm, DECODER_MEMORY_LIMIT, LZMA_CONCATENATED);
  } else {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, preset))
      OSTREL_THROW_EXCEPTION(std::invalid_argument("unsupported option"));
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

LZMAStream::~LZMAStream() { lzma_end(&m_strm); }

void LZMAStream::close(CloseType type) {
  bool otherDirectionRemains = (type == READ && canWrite()) || (type == WRITE && canRead());
  if (!otherDirectionRemains && !m_ended) {
    if (m_compress) finish();
    m_ended = true;
  }
  if (ownsParent()) parent()->close(type);
}

size_t LZMAStream::read(Buffer& buffer, size_t len) {
  if (m_ended || len == 0) return 0;
  iovec out = buffer.writeView(len, false);
  m_strm.next_out = static_cast<uint8_t*>(out.iov_base);
  m_strm.avail_out = out.iov_len;
  while (true) {
    iovec in = m_inBuffer.readView(~(size_t)0, false);
    m_strm.next_in = static_cast<const uint8_t*>(in.iov_base);
    m_strm.avail_in = in.iov_len;
    lzma_ret result = lzma_code(&m_strm, LZMA_RUN);
    OSTREL_LOG_DEBUG(g_log) << this << " lzma_code((" << in.iov_len << ", " << out.iov_len
                            << ")): " << result << " (" << m_strm.avail_in << ", "
                            << m_strm.avail_out << ")";
    m_inBuffer.consumeFront(in.iov_len - m_strm.avail_in);
    size_t produced = out.iov_len - m_strm.avail_out;
    switch (result) {
      case LZMA_OK:
        if (produced) {
          buffer.commitWritten(produced);
          return produced;
        }
        break;
      case LZMA_BUF_ERROR:
        if (produced) {
          buffer.commitWritten(produced);
          return produced;
        }
        if (parent()->read(m_inBuffer, kChunk) == 0) return finishDecoding(buffer, produced);
        break;
      case LZMA_STREAM_END:
        buffer.commitWritten(produced);
        m_ended = true;
        return produced;
      default:
        throwLzmaResult(result);
    }
  }
}

size_t LZMAStream::finishDecoding(Buffer& buffer, size_t produced) {
  // The output window stays the caller's, so that nothing the decoder still holds is lost.
  while (true) {
    size_t before = m_strm.avail_out;
    m_strm.next_in = nullptr;
    m_strm.avail_in = 0;
    lzma_ret result = lzma_code(&m_strm, LZMA_FINISH);
    OSTREL_LOG_DEBUG(g_log) << this << " lzma_code(0, " << before << "): " << result << " (0, "
                            << m_strm.avail_out << ")";
    produced += before - m_strm.avail_out;
    if (result == LZMA_STREAM_END) {
      buffer.commitWritten(produced);
      m_ended = true;
      return produced;
    }
    if (result != LZMA_OK) {
      // LZMA_BUF_ERROR here is an xz stream that stops before its end (or no data at all).
      if (produced) buffer.commitWritten(produced);
      throwLzmaResult(result);
    }
    if (produced) {
      buffer.commitWritten(produced);
      return produced;
    }
  }
}

void LZMAStream::flushBuffer() {
  while (m_outBuffer.readableSize()) {
    size_t n = parent()->write(m_outBuffer, m_outBuffer.readableSize());
    m_outBuffer.consumeFront(n);
  }
}

size_t LZMAStream::write(const Buffer& buffer, size_t len) {
  if (m_ended) OSTREL_THROW_EXCEPTION(std::logic_error("write after the compressed data ended"));
  if (len == 0) return 0;
  flushBuffer();
  iovec in = buffer.readView(len, false);
  size_t taken = 0;
  do {
    if (m_outBuffer.writableSize() == 0) m_outBuffer.reserveSpace(kChunk);
    iovec out = m_outBuffer.writeView(0xFFFFFFFFu, false);
    m_strm.next_in = static_cast<const uint8_t*>(in.iov_base) + taken;
    m_strm.avail_in = in.iov_len - taken;
    m_strm.next_out = static_cast<uint8_t*>(out.iov_base);
    m_strm.avail_out = out.iov_len;
    lzma_ret result = lzma_code(&m_strm, LZMA_RUN);
    OSTREL_LOG_DEBUG(g_log) << this << " lzma_code((" << in.iov_len - taken << ", " << out.iov_len
                            << "), LZMA_RUN): " << result << " (" << m_strm.avail_in << ", "
                            << m_strm.avail_out << ")";
    if (result != LZMA_OK) throwLzmaResult(result);
    taken = in.iov_len - m_strm.avail_in;
    m_outBuffer.commitWritten(out.iov_len - m_strm.avail_out);
  } while (taken == 0);
  try {
    flushBuffer();
  } catch (const std::runtime_error&) {
    // The input is already inside the encoder; its output stays pending for the next call.
  }
  return taken;
}

void LZMAStream::flush(bool flushParent) {
  flushBuffer();
  if (flushParent) parent()->flush(true);
}

void LZMAStream::finish() {
  while (true) {
    if (m_outBuffer.writableSize() == 0) m_outBuffer.reserveSpace(kChunk);
    iovec out = m_outBuffer.writeView(0xFFFFFFFFu, false);
    m_strm.next_in = nullptr;
    m_strm.avail_in = 0;
    m_strm.next_out = static_cast<uint8_t*>(out.iov_base);
    m_strm.avail_out = out.iov_len;
    lzma_ret result = lzma_code(&m_strm, LZMA_FINISH);
    OSTREL_LOG_DEBUG(g_log) << this << " lzma_code(0, " << out.iov_len << "): " << result
                            << " (0, " << m_strm.avail_out << ")";
    m_outBuffer.commitWritten(out.iov_len - m_strm.avail_out);
    if (m_outBuffer.writableSize() == 0) flushBuffer();
    if (result == LZMA_OK) continue;
    if (result != LZMA_STREAM_END) throwLzmaResult(result);
    m_ended = true;
    flushBuffer();
    return;
  }
}

}  // namespace Ostrel
