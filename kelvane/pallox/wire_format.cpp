/*
 * Reads a container from a stream and turns each chunk into a parsed record plus its decoded data
 * in memory, testing declared sizes against configured limits before reading what they describe.
 * readHeader has to run first: it leaves the stream just behind the trailer and stores the file
 * size that readChunk tests areas against. readChunk then takes one chunk per call, pulling the
 * payload through a length limit, a cipher and a decompressor. applyChangedAreas copies such data
 * to its places in the output.
 */
#include "kelvane/pallox/wire_format.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "kelvane/key_manager.h"
#include "kelvane/pallox/chunk_cipher.h"
#include "kelvane/pallox/io_util.h"
#include "ostrel/buffer.h"
#include "ostrel/config.h"
#include "ostrel/protobuf.h"
#include "ostrel/streams/crc32.h"
#include "ostrel/streams/crypto.h"
#include "ostrel/streams/limited.h"
#include "ostrel/streams/lzma2.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/singleplex.h"
#include "ostrel/streams/transfer.h"
#include "ostrel/streams/zlib.h"

namespace Kelvane {
namespace Pallox {

namespace {

// Bounds on what a downloaded container may make us allocate or write; a larger value is taken
// for a damaged or forged container.
Ostrel::ConfigVar<std::uint64_t>::ptr g_maxTocSize = Ostrel::Config::lookup<std::uint64_t>(
    "patch.maxtocsize", 64ull << 20, "Largest table of contents of a downloaded patch, in bytes");
Ostrel::ConfigVar<std::uint64_t>::ptr g_maxChunkRecord = Ostrel::Config::lookup<std::uint64_t>(
    "patch.maxchunkrecord", 16ull << 20, "Largest chunk record of a downloaded patch, in bytes");
Ostrel::ConfigVar<std::uint64_t>::ptr g_maxChunkData = Ostrel::Config::lookup<std::uint64_t>(
    "patch.maxchunkdata", 256ull << 20,
    "Largest decoded data chunk of a downloaded patch, in bytes");
Ostrel::ConfigVar<std::uint64_t>::ptr g_maxFileSize = Ostrel::Config::lookup<std::uint64_t>(
    "patch.maxfilesize", 1ull << 40, "Largest file a downloaded patch may describe, in bytes");

// Being noreturn, it can end a catch block or a branch without a dummy return. The text travels as
// tag_generaldesc, which patchErrorText reads back.
[[noreturn]] void badFormat(const char *text)
{
    OSTREL_THROW_EXCEPTION(BadPatchFormat() << tag_generaldesc(text));
}

// Bytes a stream can still deliver, or ~0 when it cannot tell.
std::uint64_t remainingIn(Ostrel::Stream &s)
{
    // With ~0 the callers' comparison never refuses a length, so such a stream is bounded by the
    // configured limit and by the read hitting the end.
    if (!s.hasSize() || !s.canTell())
        return ~0ull;
    std::int64_t size = s.size(), position = s.seek(0, Ostrel::Stream::CURRENT);
    return size > position ? (std::uint64_t)(size - position) : 0;
}

// The data length a chunk's areas consume.
std::uint64_t dataNeeded(const pallox::CompressedChunk &chunk)
{
    // An area without a chunk offset continues where the one before it ended, and areas may
    // overlap, so the furthest end counts and not the sum. Sizes 100 and 50 without offsets, then
    // 30 at offset 20, end at 100, 150 and 50: 150 bytes are needed.
    std::uint64_t position = 0, needed = 0;
    for (const pallox::ChangedArea &area : chunk.area()) {
        if (area.has_chunk_offset())
            position = area.chunk_offset();
        position += area.disk_size();
        needed = std::max(needed, position);
    }
    return needed;
}

}  // namespace

// An exception that carries no tag_generaldesc gives an empty string.
std::string patchErrorText(const boost::exception &e)
{
    const std::string *text = boost::get_error_info<tag_generaldesc>(e);
    return text ? *text : std::string();
}

void checkAreas(const pallox::CompressedChunk &chunk, std::uint64_t fileSize)
{
    // Comparing with the space left avoids adding offset and size, which could wrap. For a file of
    // 100 bytes, an area at 90 with size 20 fails because 20 > 10; the first test keeps the
    // subtraction from going below zero.
    for (const pallox::ChangedArea &area : chunk.area())
        if (area.disk_offset() > fileSize || area.disk_size() > fileSize - area.disk_offset())
            badFormat("changed area outside the file");
}

// Until readHeader has set the file size it is 0, and readChunk refuses any area with a nonzero
// length.
WirePatchReader::WirePatchReader(Ostrel::Stream::ptr patch, const std::string &key)
    : m_patch(patch), m_key(key), m_fileSize(0)
{}

pallox::FilePatchTrailer WirePatchReader::readHeader()
{
    unsigned char block[FORMAT_BLOCK_SIZE];
    try {
        VBI::read_fully(*m_patch, block, sizeof(block));
    } catch (const Ostrel::UnexpectedEofException &) {
        badFormat("failed to read format header");
    }
    // Offsets in the block: CRC at 0, product code at 4, magic number at 14, trailer length at 24.
    if (std::memcmp(block + 4, PRODUCT_CODE, sizeof(PRODUCT_CODE)) != 0)
        badFormat("unknown product code");
    if (std::memcmp(block + 14, MAGIC_NUMBER, sizeof(MAGIC_NUMBER)) != 0)
        badFormat("unknown magic number");
    std::uint64_t length = 0;
    // Goes from the most significant byte down, undoing makeFormatBlock: 34 12 and six zeros give
    // 0x1234.
    for (int i = 7; i >= 0; --i)
        length = (length << 8) | block[24 + i];
    // The CRC covers the trailer bytes and not this length, so the length is bounded on its own
    // before the buffer grows by it.
    if (length > g_maxTocSize->value() || length > remainingIn(*m_patch))
        badFormat("failed to read patch toc");

    boost::shared_ptr<Ostrel::CRC32Stream> crc(new Ostrel::CRC32Stream(m_patch, false));
    Ostrel::Buffer toc;
    try {
        VBI::read_fully(*crc, toc, length);
    } catch (const Ostrel::UnexpectedEofException &) {
        badFormat("failed to read patch toc");
    }
    // Compared before parsing, so that damaged bytes are reported as a mismatch and never reach
    // the parser.
    if (crc->digest() != std::string(reinterpret_cast<const char *>(block), 4))
        badFormat("CRC32 mismatch");
    pallox::FilePatchTrailer trailer;
    try {
        Ostrel::parseFromBuffer(trailer, toc);
    } catch (const std::invalid_argument &) {
        badFormat("bad toc format");
    }
    if (trailer.file_size() > g_maxFileSize->value())
        badFormat("file size beyond the configured maximum");
    for (const pallox::CompressedChunk &chunk : trailer.chunk()) {
        checkAreas(chunk, trailer.file_size());
        // A reference's base positions must stay far from the 64-bit end.
        if (chunk.offset() > (std::uint64_t)INT64_MAX / 2)
            badFormat("chunk offset out of range");
    }
    // Stored only once every check has passed.
    m_fileSize = trailer.file_size();
    return trailer;
}

// Reads single bytes because the length of the number is unknown until its last byte, and anything
// read beyond it would be missing from the record that follows. AC 02 gives 0x2C | (2 << 7) = 300.
std::uint64_t WirePatchReader::readVarUInt64()
{
    std::uint64_t value = 0;
    unsigned shift = 0;
    for (;;) {
        unsigned char byte;
        if (m_patch->read(&byte, 1) != 1)
            badFormat("failed to read trunk size");
        value |= (std::uint64_t)(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return value;
        shift += 7;
        // The tenth byte, at shift 63, is the last one allowed; going on would shift a 64-bit
        // value by 64 or more, which is undefined.
        if (shift > 63)
            badFormat("Too many bytes when decoding varint");
    }
}

// A chunk is a varint length, a record of that length and then a payload of the size the record
// names. A zero length returns 0. The record and data arguments are assigned only at the very end,
// so after a zero length or an exception they still hold what the caller had in them.
std::uint64_t WirePatchReader::readChunk(pallox::EncryptionType encryption,
                                         pallox::CompressedChunk &record, Ostrel::Stream::ptr &data)
{
    std::uint64_t length = readVarUInt64();
    if (length == 0)
        return 0;
    if (length > g_maxChunkRecord->value() || length > remainingIn(*m_patch))
        badFormat("bad compressed chunk format");
    Ostrel::Buffer raw;
    VBI::read_fully(*m_patch, raw, length);
    pallox::CompressedChunk parsed;
    try {
        Ostrel::parseFromBuffer(parsed, raw);
    } catch (const std::invalid_argument &) {
        badFormat("bad compressed chunk format");
    }
    // decompressChunk passes types it does not know through as stored data, so they have to be
    // refused here.
    switch (parsed.compression()) {
    case pallox::COMPRESS_NONE:
    case pallox::COMPRESS_LZMA:
    case pallox::COMPRESS_GZIP:
    case pallox::COMPRESS_DEFLATE:
        break;
    default:
        badFormat("unknown compression in chunk");
    }
    checkAreas(parsed, m_fileSize);
    // The decoded data is held in memory, so the amount the areas ask for is bounded before any
    // payload is read.
    std::uint64_t needed = dataNeeded(parsed);
    if (needed > g_maxChunkData->value())
        badFormat("chunk data beyond the configured maximum");

    // The limit ends the input at this chunk's payload, so neither the cipher nor a decompressor
    // can read ahead into the next chunk.
    boost::shared_ptr<Ostrel::LimitedStream> payload(
        new Ostrel::LimitedStream(m_patch, parsed.size(), false));
    payload->strict = true;
    Ostrel::Stream::ptr payloadStream = payload;
    boost::shared_ptr<Kelvane::CryptoStream> pageCipher;
    Ostrel::Stream::ptr deciphered = decryptChunk(encryption, m_key, payloadStream, pageCipher);
    Ostrel::Stream::ptr decoded = decompressChunk(parsed.compression(), deciphered);

    boost::shared_ptr<Ostrel::MemoryStream> memory(new Ostrel::MemoryStream());
    std::uint64_t copied = 0;
    try {
        Ostrel::Buffer piece;
        for (;;) {
            piece.clear();
            size_t got = decoded->read(piece, 65536);
            if (got == 0)
                break;
            // With 100000 bytes needed and two reads of 65536 from a stored chunk, the second
            // keeps 34464; later pieces keep 0 and are only counted.
            std::uint64_t keep =
                copied < needed ? std::min<std::uint64_t>(got, needed - copied) : 0;
            copied += got;
            // Bytes beyond the areas are never kept. Raw data is read to its end so that a wrong
            // key is reported as such; decompressed data is not (its length has no bound).
            if (copied > needed && parsed.compression() != pallox::COMPRESS_NONE)
                badFormat("chunk data longer than its areas");
            VBI::write_fully(*memory, piece, keep);
        }
    } catch (const Ostrel::ZlibException &) {
        OSTREL_THROW_EXCEPTION(CorruptedChunk() << tag_generaldesc("zlib decompress failure"));
    } catch (const Ostrel::LZMAException &) {
        OSTREL_THROW_EXCEPTION(CorruptedChunk() << tag_generaldesc("lzma decompress failure"));
    }
    // Tested before the surplus below, so that DecryptFailed wins when both apply. pageCipher is
    // null for ENCRYPT_AES_RIV and for payloads passed through undeciphered.
    if (pageCipher && !pageCipher->finished())
        OSTREL_THROW_EXCEPTION(DecryptFailed()
                               << tag_generaldesc("Failed to decrypt - invalid key?"));
    if (copied > needed)
        badFormat("chunk data longer than its areas");
    record = parsed;
    data = memory;
    return copied;
}

// For the Blowfish and shared or personal AES page ciphers the same stream is handed back twice:
// as the return value for reading, and in pageCipher so that readChunk can ask finished()
// afterwards. The other cases leave pageCipher as it was.
Ostrel::Stream::ptr decryptChunk(pallox::EncryptionType encryption, const std::string &key,
                                 Ostrel::Stream::ptr &payload,
                                 boost::shared_ptr<Kelvane::CryptoStream> &pageCipher)
{
    switch (encryption) {
    case pallox::ENCRYPT_KIVO_SHARED: {
        BF_KEY schedule;
        setSharedBlowfishKey(&schedule);
        pageCipher.reset(new BlowfishStream(schedule, false, payload));
        // Wipes the key schedule from the stack; a plain memset just before the end of the scope
        // could be optimised away.
        OPENSSL_cleanse(&schedule, sizeof(schedule));
        return pageCipher;
    }
    case pallox::ENCRYPT_BLOWFISH_KELVANE: {
        if (key.empty())
            OSTREL_THROW_EXCEPTION(MissingKeyException()
                                   << tag_generaldesc("Blowfish Chunk requires key"));
        BF_KEY schedule;
        setChunkKeys(&schedule, nullptr, key);
        pageCipher.reset(new BlowfishStream(schedule, false, payload));
        OPENSSL_cleanse(&schedule, sizeof(schedule));
        return pageCipher;
    }
    case pallox::ENCRYPT_AES_KELVANE: {
        if (key.empty())
            OSTREL_THROW_EXCEPTION(MissingKeyException()
                                   << tag_generaldesc("AES Chunk requires key"));
        AES_KEY schedule;
        // A key that setChunkKeys rejects is reported here, before any payload is read.
        if (!setChunkKeys(nullptr, &schedule, key))
            OSTREL_THROW_EXCEPTION(BadKeyException()
                                   << tag_generaldesc("Failed to decrypt - invalid key?"));
        pageCipher.reset(new AESStream(schedule, false, payload));
        OPENSSL_cleanse(&schedule, sizeof(schedule));
        return pageCipher;
    }
    case pallox::ENCRYPT_AES_RIV:
        if (key.empty())
            OSTREL_THROW_EXCEPTION(MissingKeyException()
                                   << tag_generaldesc("AES (RIV) Chunk requires key"));
        return Ostrel::Stream::ptr(new Ostrel::CryptoStream(
            payload, EVP_aes_256_cbc(), key, Ostrel::CryptoStream::RANDOM_IV,
            Ostrel::CryptoStream::READ, Ostrel::CryptoStream::DECRYPT));
    default:
        return payload;
    }
}

// Each decoder works on a read-only view of the deciphered stream. Without compression the view
// itself is returned, so the caller reads all chunks the same way.
Ostrel::Stream::ptr decompressChunk(pallox::CompressionType compression,
                                    Ostrel::Stream::ptr deciphered)
{
    Ostrel::Stream::ptr view(
        new Ostrel::SingleplexStream(deciphered, Ostrel::SingleplexStream::READ));
    switch (compression) {
    case pallox::COMPRESS_LZMA:
        return Ostrel::Stream::ptr(new Ostrel::LZMAStream(view));
    case pallox::COMPRESS_GZIP:
        return Ostrel::Stream::ptr(new Ostrel::GzipStream(view));
    case pallox::COMPRESS_DEFLATE:
        return Ostrel::Stream::ptr(new Ostrel::DeflateStream(view));
    default:
        return view;
    }
}

void applyChangedAreas(Ostrel::Stream::ptr output, Ostrel::Stream::ptr source,
                       const pallox::CompressedChunk &chunk)
{
    // Data from readChunk has just been written to its memory stream, so it is rewound; a first
    // area without a chunk offset then starts at 0, as dataNeeded assumes. A source that cannot
    // seek is read from where it stands.
    if (source->canSeek())
        source->seek(0);
    for (const pallox::ChangedArea &area : chunk.area()) {
        output->seek((std::int64_t)area.disk_offset());
        // Without an offset the source simply stays where the previous transfer left it, the same
        // rule dataNeeded counts by.
        if (area.has_chunk_offset())
            source->seek(area.chunk_offset());
        Ostrel::transferStream(source, *output, area.disk_size());
    }
}

}  // namespace Pallox
}  // namespace Kelvane
