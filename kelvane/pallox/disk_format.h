#pragma once
// Writer of the container's disk form: chunk payloads, then the trailer, then the format block.
// Fed with reference and literal ranges in the order of the new file.
#include <cstdint>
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
    };

    // Refuses (std::invalid_argument, before anything is written) an encryption that the reader
    // could not read back with the same key: "bad key for AES encryption" for AES keys other than
    // 32 bytes, "Blowfish Chunk requires key" for an empty Blowfish key, "unknown encryption type".
    DiskPatchWriter(Ostrel::Stream::ptr output, const Options &options);

    void reference(std::uint64_t newOffset, std::uint64_t baseOffset, std::uint64_t length);
    void literal(std::uint64_t newOffset, const void *data, std::uint64_t length);
    void finishChunk();
    // Closes the last chunk, writes the trailer and the block; returns 32.
    std::uint64_t finish(std::uint64_t fileSize);

    const pallox::FilePatchTrailer &trailer() const { return m_trailer; }
    std::uint64_t bytesWritten() const { return m_bytesWritten; }

private:
    void startChunk(std::uint64_t offset, pallox::CompressionType compression);
    bool extendReference(std::uint64_t baseOffset, std::uint64_t length);
    pallox::CompressionType chooseCompression(Ostrel::Buffer &data, pallox::CompressionType type);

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
};

// Compresses data in place by type; returns the type used (gzip for types without a compressor).
pallox::CompressionType compressChunk(pallox::CompressionType type, Ostrel::Buffer &data);
// Enciphers data by the encryption type onto output; returns the bytes written. Unknown types
// are refused rather than written in the clear.
std::uint64_t encryptChunk(const Ostrel::Buffer &data, pallox::EncryptionType encryption,
                           const std::string &key, Ostrel::Stream::ptr output);

}  // namespace Pallox
}  // namespace Kelvane
