#pragma once
// Writer of the container's disk form: chunk payloads, then the trailer, then the format block.
// Fed with reference and literal ranges in the order of the new file.
//
// Every data chunk is compressed and enciphered on its own, so with threads in the options the
// closed chunks are encoded on a bounded set of threads while the caller goes on feeding, and
// their payloads are written in chunk order. Where a chunk goes and whether it is compressed
// depend on how the compression of the chunks before it paid off; the writer goes on with the
// outcome it expects (the last one seen) and, when a chunk's outcome differs, rebuilds the chunks
// after it from their ranges. Either way the output is byte for byte what the writer makes
// without threads.
#include <cstdint>
#include <memory>
#include <string>

#include "kelvane/pallox/pallox.pb.h"
#include "ostrel/buffer.h"
#include "ostrel/streams/stream.h"

namespace Kelvane {
namespace Pallox {

// When compression does not pay, stretches of growing length are stored without trying.
struct CompressionBackoff
{
    explicit CompressionBackoff(pallox::CompressionType configured)
        : configured(configured), counter(1), limit(1)
    {}
    // Whether a compressed form of compressed bytes is worth keeping over raw bytes; a refusal
    // doubles the stretch before the next try.
    bool accept(std::uint64_t compressed, std::uint64_t raw);
    // The test of accept at a given threshold, changing nothing.
    static bool pays(std::uint64_t compressed, std::uint64_t raw, float threshold);
    // What a refused try does to the stretch.
    void refused();

    pallox::CompressionType configured;
    std::uint64_t counter;
    std::uint64_t limit;
};

class DiskPatchWriter
{
public:
    typedef boost::shared_ptr<DiskPatchWriter> ptr;

    struct Options
    {
        pallox::CompressionType compression = pallox::COMPRESS_NONE;
        pallox::EncryptionType encryption = pallox::ENCRYPT_KIVO_SHARED;
        // The user's key for the personal-key ciphers; empty otherwise.
        std::string key;
        // Threads that compress and encipher closed chunks while the caller feeds on; 0 does
        // that work on the calling thread as each chunk closes.
        unsigned threads = 0;
    };

    // Refuses (std::invalid_argument, before anything is written) an encryption that the reader
    // could not read back with the same key: "bad key for AES encryption" for AES keys other than
    // 32 bytes, "Blowfish Chunk requires key" for an empty Blowfish key, "unknown encryption type".
    DiskPatchWriter(Ostrel::Stream::ptr output, const Options &options);
    // Stops the threads; chunks not yet written are dropped.
    ~DiskPatchWriter();
    DiskPatchWriter(const DiskPatchWriter &) = delete;
    DiskPatchWriter &operator=(const DiskPatchWriter &) = delete;

    void reference(std::uint64_t newOffset, std::uint64_t baseOffset, std::uint64_t length);
    void literal(std::uint64_t newOffset, const void *data, std::uint64_t length);
    void finishChunk();
    // Closes the last chunk, writes the trailer and the block; returns 32.
    std::uint64_t finish(std::uint64_t fileSize);

    // Complete after finish; with threads, chunks still being encoded are not in them yet.
    const pallox::FilePatchTrailer &trailer() const { return m_trailer; }
    std::uint64_t bytesWritten() const { return m_bytesWritten; }

private:
    struct ChunkJob;
    struct Pipeline;

    void startChunk(std::uint64_t offset, pallox::CompressionType compression);
    bool extendReference(std::uint64_t baseOffset, std::uint64_t length);
    void referenceRange(std::uint64_t newOffset, std::uint64_t baseOffset, std::uint64_t length);
    void literalRange(std::uint64_t newOffset, const void *data, std::uint64_t length);
    void closeChunk();
    // With threads: writes the payloads that are ready, in chunk order; waits for them while more
    // than the window are open, or for all of them.
    void writeReady(bool all);
    // The chunk's compression did not turn out as expected: the decisions after it are made
    // again and the chunks after it built again from their ranges.
    void rebuildAfter(const std::shared_ptr<ChunkJob> &job);
    pallox::CompressionType chooseCompression(Ostrel::Buffer &data, pallox::CompressionType type);
    // The compression a closing data chunk of the given type is tried with; COMPRESS_NONE when it
    // is stored without a try (the back-off stretch moves on).
    pallox::CompressionType compressionToTry(pallox::CompressionType type);
    // The type a tried chunk is stored with, given the compressor used and whether it paid off;
    // a change becomes the compression of the next chunks.
    pallox::CompressionType settleTry(pallox::CompressionType original,
                                      pallox::CompressionType used, bool paid);

    Ostrel::Stream::ptr m_output;
    std::uint64_t m_bytesWritten;
    pallox::CompressedChunk *m_current;
    Ostrel::Buffer m_chunkData;
    pallox::FilePatchTrailer m_trailer;
    pallox::CompressionType m_compression;
    pallox::EncryptionType m_encryption;
    std::string m_key;
    std::uint32_t m_maxChunkData;
    CompressionBackoff m_backoff;
    bool m_finished;
    std::unique_ptr<Pipeline> m_pipeline;
};

// The threads an encoding of a large file uses, from "patch.encodethreads": a negative value
// means half the processor cores this process may run on, at least 1 and at most 4.
unsigned encodeThreads();

// Compresses data in place by type; returns the type used (gzip for types without a compressor).
pallox::CompressionType compressChunk(pallox::CompressionType type, Ostrel::Buffer &data);
// The type compressChunk uses for a requested type.
pallox::CompressionType compressorFor(pallox::CompressionType type);
// Enciphers data by the encryption type onto output; returns the bytes written. Unknown types
// are refused rather than written in the clear.
std::uint64_t encryptChunk(const Ostrel::Buffer &data, pallox::EncryptionType encryption,
                           const std::string &key, Ostrel::Stream::ptr output);

}  // namespace Pallox
}  // namespace Kelvane
