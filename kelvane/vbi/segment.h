#pragma once
// Content-defined segmentation: a rolling byte sum over a 32-byte window picks segment boundaries
// from the content itself, so an insertion or deletion moves only the boundaries near it. The
// signature stream signs everything written to it segment by segment and, with a patch writer
// attached, turns each segment into a reference to a base version or a literal.
#include <cstdint>

#include <boost/function.hpp>
#include <openssl/types.h>

#include "kelvane/vbi/signature.h"
#include "ostrel/streams/filter.h"

namespace Kelvane {

namespace Pallox {
class DiskPatchWriter;
}

namespace VBI {

class Segmenter
{
public:
    typedef boost::function<void(const void *data, std::uint64_t length)> ChunkCallback;

    // minimum is raised to the 32-byte window; call setMaxChunkSize before the first write.
    Segmenter(std::uint64_t minimum, const ChunkCallback &callback);
    ~Segmenter();
    Segmenter(const Segmenter &) = delete;
    Segmenter &operator=(const Segmenter &) = delete;

    // Resizes the buffer (only while it holds no more than size bytes); std::bad_alloc "bad
    // allocation" keeps the old buffer and maximum.
    void setMaxChunkSize(std::uint64_t size);
    void setMinChunkSize(std::uint64_t size);
    std::uint64_t minChunkSize() const { return m_minimum; }
    std::uint64_t maxChunkSize() const { return m_maximum; }

    // Takes at most the free buffer space, delivers every complete chunk, returns the bytes taken.
    std::uint64_t write(const void *data, std::uint64_t length);
    // Takes every byte, with the cuts write() would make: chunks that lie whole in data are handed
    // on from there, and only an unfinished chunk is held. Returns length.
    std::uint64_t writeAll(const void *data, std::uint64_t length);
    // Delivers what the buffer holds as one chunk; returns its length.
    std::uint64_t flush();

private:
    // Takes all n bytes; with a minimum at or above the maximum, n must fit the free space.
    void take(const unsigned char *data, std::uint64_t n);
    // Adds the caller's bytes to the held chunk until it is cut or they run out; returns how many
    // it used. When it returns fewer than n, nothing is held.
    std::uint64_t completeHeld(const unsigned char *data, std::uint64_t n);
    // Cuts the bytes while nothing is held; keeps the bytes after the last cut.
    void writeDirectly(const unsigned char *data, std::uint64_t n);
    // Hands the held bytes on as one chunk and empties the buffer.
    void deliverHeld();

    std::int32_t m_sum;
    std::uint64_t m_window;
    std::uint64_t m_minimum;
    std::uint64_t m_maximum;
    std::uint64_t m_fill;
    // Position of the next candidate to test; below the minimum when the sum must be rebuilt.
    std::uint64_t m_scan;
    // The chunk under construction, from offset 0.
    unsigned char *m_buffer;
    ChunkCallback m_callback;
};

}  // namespace VBI

namespace Pallox {

class SignatureStream : public Ostrel::MutatingFilterStream
{
public:
    typedef boost::shared_ptr<SignatureStream> ptr;

    SignatureStream(Ostrel::Stream::ptr parent, VBI::SignatureMap::ptr base, bool ownParent);
    ~SignatureStream() override;
    SignatureStream(const SignatureStream &) = delete;
    SignatureStream &operator=(const SignatureStream &) = delete;

    bool canRead() override { return false; }

    void close(CloseType type = BOTH) override;
    using Ostrel::MutatingFilterStream::write;
    size_t write(const void *data, size_t length) override;
    void flush(bool flushParent = true) override;

    // At least 16384; the minimum becomes a quarter of it. Before the first write.
    void setMaxChunkSize(std::uint64_t size);
    // Sizes the block list for content of about contentSize bytes (after setMaxChunkSize, before
    // the first write), so that it is not moved while it grows.
    void expectSize(std::uint64_t contentSize);
    // Complete after close.
    VBI::Signature::ptr signature() const { return m_signature; }

    // Set before the first write to build a patch while signing.
    boost::shared_ptr<DiskPatchWriter> patchWriter;

private:
    void onChunk(const void *data, std::uint64_t length);

    VBI::Segmenter m_segmenter;
    VBI::Signature::ptr m_signature;
    VBI::SignatureMap::ptr m_base;
    EVP_MD_CTX *m_digest;
    std::uint64_t m_offset;
    bool m_closed;
};

}  // namespace Pallox
}  // namespace Kelvane
