/*
 * Compresses or decompresses data between a caller's buffer and a parent stream with zlib. init
 * fixes the direction from the parent and sets up m_strm; read then inflates parent data held in
 * m_inBuffer, and write deflates into m_outBuffer on its way to the parent. Pending output is
 * forced out by deflateFlush, which both flush and close use, so a compressing stream has to be
 * closed before it is destroyed or its end is not written. m_ended is true whenever m_strm holds
 * no zlib state, which keeps that state from being freed twice. zlib's memory comes from a
 * process-wide block pool shared by all these streams under one mutex.
 */
#include "ostrel/streams/zlib.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>

#if defined(KIVO_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/streams/codec_loop.h"

namespace Ostrel {

static Logger::ptr g_log = Log::lookup("ostrel:streams:zlib");

namespace {

// Turns a failed zlib code into an exception; callers sort out Z_OK and the normal end first. zlib
// leaves msg null for some errors, hence the fallback text.
[[noreturn]] void throwZlibResult(int result, const z_stream &strm)
{
    switch (result) {
    case Z_NEED_DICT:
        OSTREL_THROW_EXCEPTION(NeedPresetDictionaryException() << errinfo_zlibresult(result));
    case Z_DATA_ERROR:
        OSTREL_THROW_EXCEPTION(CorruptedZlibStreamException() << errinfo_zlibresult(result));
    case Z_MEM_ERROR:
        throw std::bad_alloc();
    default:
        OSTREL_THROW_EXCEPTION(std::runtime_error(strm.msg ? strm.msg : "zlib error"));
    }
}

// Tells the shared decode loop how to read inflate's results. Z_BUF_ERROR is listed apart from the
// failures because it only means that no progress was possible with the present input and output
// space.
const CodecLoop::ResultCodes<int> kResultCodes = {Z_OK, Z_BUF_ERROR, Z_STREAM_END};

// zlib's work areas, kept for the next stream. A compressor takes about 270 KiB in five blocks
// (window, hash chains, pending output), and one stream is made for every chunk written: blocks
// handed straight back to the allocator are handed by it back to the kernel, which must then find
// and clear fresh pages for the next chunk, and flush the address translations of every thread.
// A kept block goes only to a request of its own size; at most kMaxBytes are kept.
class ZlibBlockPool
{
public:
    // The zalloc hook. zfree is given only an address, so the size is stored in a header before
    // the block and zlib gets the address behind it. As with malloc, the contents are not cleared:
    // a reused block still holds old data. Z_NULL makes zlib report Z_MEM_ERROR.
    static voidpf allocate(voidpf, uInt items, uInt size)
    {
        // Widened before multiplying, so that on 64-bit platforms the product of two 32-bit counts
        // cannot wrap.
        const size_t bytes = static_cast<size_t>(items) * size;
        void *block = instance().take(bytes);
        if (!block) {
            block = std::malloc(kHeader + bytes);
            if (!block)
                return Z_NULL;
            *static_cast<size_t *>(block) = bytes;
        }
        return static_cast<char *>(block) + kHeader;
    }

    // The zfree hook: steps back to the header that allocate wrote, and frees the block itself
    // when the pool refuses it.
    static void release(voidpf, voidpf address)
    {
        if (!address)
            return;
        void *block = static_cast<char *>(address) - kHeader;
        if (!instance().keep(block))
            std::free(block);
    }

private:
    // Room for the block's size in front of it, keeping malloc's alignment.
    static constexpr size_t kHeader = alignof(std::max_align_t);
    static constexpr size_t kMaxBytes = 4u << 20;
    // Also the size of the fixed array, so keeping a block never allocates. With 64 KiB blocks
    // both limits are met together: 64 * 65536 is exactly 4 MiB, and the 64th block is still
    // accepted.
    static constexpr size_t kMaxBlocks = 64;

    static ZlibBlockPool &instance()
    {
        // Never destroyed: streams may end while other statics are torn down at exit.
        static ZlibBlockPool *pool = new ZlibBlockPool;
        return *pool;
    }

    // Looks for a kept block of exactly this size, starting with the last slot; null tells
    // allocate to call malloc. A block that is returned belongs to the caller again.
    void *take(size_t bytes)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (size_t i = m_count; i-- > 0;) {
            void *block = m_blocks[i];
            if (*static_cast<size_t *>(block) != bytes)
                continue;
            // The last block fills the gap, so slots 0 to m_count - 1 stay in use without
            // shifting. With three blocks and a hit at 0, block 2 moves to slot 0 and the count
            // becomes 2.
            m_blocks[i] = m_blocks[--m_count];
            m_bytes -= bytes;
#if defined(KIVO_ASAN)
            // Only the part behind the header is ever poisoned, which is why the search above may
            // read the sizes of kept blocks.
            ASAN_UNPOISON_MEMORY_REGION(static_cast<char *>(block) + kHeader, bytes);
#endif
            return block;
        }
        return nullptr;
    }

    // On false the pool has not taken the block, and the caller still has to free it.
    bool keep(void *block)
    {
        const size_t bytes = *static_cast<size_t *>(block);
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_count == kMaxBlocks || m_bytes + bytes > kMaxBytes)
            return false;
#if defined(KIVO_ASAN)
        // Until a stream takes it again, any use of the block is a use of freed memory.
        ASAN_POISON_MEMORY_REGION(static_cast<char *>(block) + kHeader, bytes);
#endif
        m_blocks[m_count++] = block;
        m_bytes += bytes;
        return true;
    }

    // Guards the array and both counters. malloc and free run outside it, so threads wait only for
    // the short search or bookkeeping.
    std::mutex m_lock;
    void *m_blocks[kMaxBlocks] = {};
    size_t m_count = 0;
    // The sum of the sizes in the headers; the headers themselves are not counted.
    size_t m_bytes = 0;
};

}  // namespace

ZlibStream::ZlibStream(Stream::ptr parent, bool own, Type type) : MutatingFilterStream(parent, own)
{
    init(type);
}

ZlibStream::ZlibStream(Stream::ptr parent, bool own) : MutatingFilterStream(parent, own)
{
    init(ZLIB);
}

void ZlibStream::init(Type type)
{
    // Stays true until zlib has accepted the settings, since before that there is no state to end.
    m_ended = true;
    m_memberEnded = false;
    m_level = Z_DEFAULT_COMPRESSION;
    // By zlib's convention 15 selects a 32 KiB window with a zlib header, a negative value raw
    // deflate, and 16 more a gzip wrapper. read later recognises gzip by the value 31.
    m_windowBits = type == DEFLATE ? -15 : type == GZIP ? 31 : 15;
    m_memlevel = 8;
    m_strategy = Z_DEFAULT_STRATEGY;
    // Cleared first, because zlib reads the hooks, and inflateInit2 also the input fields, during
    // initialisation. The hooks must therefore be set after this line and before the init call.
    m_strm = z_stream();
    m_strm.zalloc = &ZlibBlockPool::allocate;
    m_strm.zfree = &ZlibBlockPool::release;
    m_compress = !parent()->canRead();
    int result = m_compress ? deflateInit2(&m_strm, m_level, Z_DEFLATED, m_windowBits, m_memlevel,
                                           m_strategy)
                            : inflateInit2(&m_strm, m_windowBits);
    switch (result) {
    case Z_OK:
        m_ended = false;
        return;
    case Z_MEM_ERROR:
        throw std::bad_alloc();
    default: {
        std::string message = m_strm.msg ? m_strm.msg : "";
        if (m_compress)
            deflateEnd(&m_strm);
        else
            inflateEnd(&m_strm);
        OSTREL_THROW_EXCEPTION(std::runtime_error(message));
    }
    }
}

// Only frees zlib's state; compressed data still pending is not written here.
ZlibStream::~ZlibStream()
{
    if (!m_ended) {
        if (m_compress)
            deflateEnd(&m_strm);
        else
            inflateEnd(&m_strm);
    }
}

void ZlibStream::close(CloseType type)
{
    // Closing one direction leaves zlib running while the other is still usable.
    bool otherDirectionRemains = (type == READ && canWrite()) || (type == WRITE && canRead());
    if (!otherDirectionRemains && !m_ended) {
        if (m_compress) {
            // Writes the remaining data and the trailer to the parent, so it has to come before
            // the parent is closed. It also sets m_ended, so a second close skips this step.
            deflateFlush(Z_FINISH);
        } else {
            inflateEnd(&m_strm);
            m_ended = true;
        }
    }
    if (ownsParent())
        parent()->close(type);
}

// Needs a finished gzip member in m_strm. It peeks at the next two bytes and leaves them in
// m_inBuffer, because inflate parses the header itself. For buffered bytes 00 00 1F, the zeros are
// dropped, 1F matches, and the parent is asked for more before the second byte is judged.
bool ZlibStream::startNextMember()
{
    // Like gzip -d: members follow one another, zero bytes after the last one are padding, and
    // anything else is not gzip data.
    while (true) {
        // Repeats until a view starts with a non-zero byte or the buffer is empty, so padding may
        // span several views.
        while (m_inBuffer.readableSize()) {
            iovec view = m_inBuffer.readView(~(size_t)0, false);
            const unsigned char *p = static_cast<const unsigned char *>(view.iov_base);
            size_t zeros = 0;
            while (zeros < view.iov_len && p[zeros] == 0)
                ++zeros;
            if (!zeros)
                break;
            m_inBuffer.consumeFront(zeros);
        }
        size_t have = m_inBuffer.readableSize();
        if (have) {
            unsigned char magic[2] = {0, 0};
            m_inBuffer.copyToMemory(magic, have < 2 ? have : 2);
            if (magic[0] != 0x1F || (have >= 2 && magic[1] != 0x8B))
                OSTREL_THROW_EXCEPTION(CorruptedZlibStreamException()
                                       << errinfo_zlibresult(Z_DATA_ERROR));
            if (have >= 2) {
                // Starts a new stream while keeping the allocated state and the window setting.
                int result = inflateReset(&m_strm);
                if (result != Z_OK)
                    throwZlibResult(result, m_strm);
                m_memberEnded = false;
                return true;
            }
        }
        // Reached with no byte or one byte in hand; neither is enough to decide.
        if (parent()->read(m_inBuffer, CodecLoop::kChunk) == 0) {
            if (have)
                OSTREL_THROW_EXCEPTION(UnexpectedEofException());  // a lone magic byte
            return false;
        }
    }
}

size_t ZlibStream::read(Buffer &buffer, size_t len)
{
    if (m_ended || len == 0)
        return 0;
    // The search for another member was put off by the previous call, which had data to return and
    // did not have to wait for the parent first.
    if (m_memberEnded && !startNextMember()) {
        inflateEnd(&m_strm);
        m_ended = true;
        return 0;
    }
    iovec out = buffer.writeView(len, false);
    CodecLoop::setOutput(m_strm, out.iov_base, out.iov_len);
    // Kept outside the lambda so that the failure branch below can report zlib's own code.
    int result = Z_OK;
    size_t produced = 0;
    while (true) {
        switch (CodecLoop::decode(m_strm, m_inBuffer, *parent(), buffer, out, produced,
                                  kResultCodes, [&](size_t inLength, size_t outLength) {
                                      result = inflate(&m_strm, Z_NO_FLUSH);
                                      OSTREL_LOG_DEBUG(g_log)
                                          << this << " inflate((" << inLength << ", " << outLength
                                          << ")): " << result << " (" << m_strm.avail_in << ", "
                                          << m_strm.avail_out << ")";
                                      return result;
                                  })) {
        case CodecLoop::PRODUCED:
            return produced;
        // The parent ran out before zlib saw the end of the stream, so the data is truncated.
        case CodecLoop::PARENT_ENDED:
            OSTREL_THROW_EXCEPTION(UnexpectedEofException());
        case CodecLoop::STREAM_ENDED:
            if (m_windowBits == 31) {
                m_memberEnded = true;
                // Returning 0 would mean the end of the data, so a member that produced nothing
                // must not return here. The loop goes on with the next member, and the output view
                // set above is still unused.
                if (produced)
                    return produced;
                if (startNextMember())
                    continue;
            }
            inflateEnd(&m_strm);
            m_ended = true;
            return produced;
        default:
            throwZlibResult(result, m_strm);
        }
    }
}

void ZlibStream::flushBuffer()
{
    CodecLoop::drain(*parent(), m_outBuffer);
}

size_t ZlibStream::write(const Buffer &buffer, size_t len)
{
    if (m_ended)
        OSTREL_THROW_EXCEPTION(std::logic_error("write after the compressed data ended"));
    if (len == 0)
        return 0;
    return CodecLoop::encode(
        m_strm, m_outBuffer, *parent(), buffer, len, [&](size_t inLength, size_t outLength) {
            int result = deflate(&m_strm, Z_NO_FLUSH);
            OSTREL_LOG_DEBUG(g_log) << this << " deflate((" << inLength << ", " << outLength
                                    << "), Z_NO_FLUSH): " << result << " (" << m_strm.avail_in
                                    << ", " << m_strm.avail_out << ")";
            // Stricter than deflateFlush: without a flush mode, anything but Z_OK is an error
            // here, including a call that made no progress.
            if (result != Z_OK)
                throwZlibResult(result, m_strm);
            return result;
        });
}

// Calls deflate without new input until zlib has nothing left to give, collecting the output in
// m_outBuffer. A sync flush ends with Z_BUF_ERROR, once a repeated call has nothing to add;
// Z_FINISH ends with Z_STREAM_END.
void ZlibStream::deflateFlush(int mode)
{
    flushBuffer();
    while (true) {
        int result =
            CodecLoop::encodeStep(m_strm, m_outBuffer, nullptr, 0, [&](size_t, size_t outLength) {
                int r = deflate(&m_strm, mode);
                OSTREL_LOG_DEBUG(g_log) << this << " deflate((0, " << outLength << "), " << mode
                                        << "): " << r << " (0, " << m_strm.avail_out << ")";
                return r;
            });
        switch (result) {
        case Z_OK:
            break;
        case Z_BUF_ERROR:
            flushBuffer();
            return;
        case Z_STREAM_END:
            // Set before the last bytes go to the parent: if that write throws, the destructor
            // does not end the state again.
            m_ended = true;
            deflateEnd(&m_strm);
            flushBuffer();
            return;
        default:
            throwZlibResult(result, m_strm);
        }
    }
}

// A decompressing stream has nothing of its own to flush and only passes the call on.
void ZlibStream::flush(bool flushParent)
{
    if (m_compress) {
        if (m_ended)
            OSTREL_THROW_EXCEPTION(std::logic_error("flush after the compressed data ended"));
        deflateFlush(Z_SYNC_FLUSH);
    }
    if (flushParent)
        parent()->flush(true);
}

}  // namespace Ostrel
