#include "kelvane/pallox/disk_format.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "kelvane/key_manager.h"
#include "kelvane/pallox/chunk_cipher.h"
#include "kelvane/pallox/io_util.h"
#include "ostrel/config.h"
#include "ostrel/protobuf.h"
#include "ostrel/streams/crc32.h"
#include "ostrel/streams/crypto.h"
#include "ostrel/streams/lzma2.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/singleplex.h"
#include "ostrel/streams/transfer.h"
#include "ostrel/streams/zlib.h"

namespace Kelvane {
namespace Pallox {

namespace {

Ostrel::ConfigVar<std::uint32_t>::ptr g_maxChunkSize = Ostrel::Config::lookup<std::uint32_t>(
    "patch.maxchunksize", 131072u,
    "Maximum chunk size before being encoded(be sure it's less than 4*1024*1024*1024).");
Ostrel::ConfigVar<float>::ptr g_compressThreshold =
    Ostrel::Config::lookup<float>("patch.compressthreshold", 0.94f,
                                  "If the resulting size of compresssion is higher than this "
                                  "percentage, we will just disable the "
                                  "compression temporarily, and try it again later");

const std::uint64_t MAX_AREA = 0xFFFFFFFFull;

bool allZero(const Ostrel::Buffer &data)
{
    for (const Ostrel::iovec &v : data.readViews()) {
        const unsigned char *p = static_cast<const unsigned char *>(v.iov_base);
        size_t n = v.iov_len;
        // Word at a time; the tail byte by byte.
        while (n >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (w)
                return false;
            p += 8;
            n -= 8;
        }
        while (n--)
            if (*p++)
                return false;
    }
    return true;
}

void checkKey(pallox::EncryptionType encryption, const std::string &key)
{
    switch (encryption) {
    case pallox::ENCRYPT_NONE:
    case pallox::ENCRYPT_KIVO_SHARED:
        return;
    case pallox::ENCRYPT_BLOWFISH_KELVANE:
        if (key.empty())
            throw std::invalid_argument("Blowfish Chunk requires key");
        return;
    case pallox::ENCRYPT_AES_KELVANE:
    case pallox::ENCRYPT_AES_RIV:
        // The reader builds AES-256 from the key's first 32 bytes: any other length would write
        // a container that cannot be read back with the same key.
        if (key.size() != 32)
            throw std::invalid_argument("bad key for AES encryption");
        return;
    default:
        throw std::invalid_argument("unknown encryption type");
    }
}

}  // namespace

bool CompressionBackoff::accept(std::uint64_t compressed, std::uint64_t raw)
{
    if ((float)compressed < (float)raw * g_compressThreshold->value())
        return true;
    if (limit < (std::uint64_t)std::numeric_limits<std::int64_t>::max())
        limit *= 2;
    counter = 0;
    return false;
}

pallox::CompressionType compressChunk(pallox::CompressionType type, Ostrel::Buffer &data)
{
    boost::shared_ptr<Ostrel::MemoryStream> memory(new Ostrel::MemoryStream());
    // The compressors pick their direction from the parent: give them a write-only one.
    Ostrel::Stream::ptr sink(
        new Ostrel::SingleplexStream(memory, Ostrel::SingleplexStream::WRITE, false));
    Ostrel::Stream::ptr compressor;
    switch (type) {
    case pallox::COMPRESS_LZMA:
        compressor.reset(new Ostrel::LZMAStream(sink));
        break;
    case pallox::COMPRESS_DEFLATE:
        compressor.reset(new Ostrel::DeflateStream(sink));
        break;
    default:
        type = pallox::COMPRESS_GZIP;
        compressor.reset(new Ostrel::GzipStream(sink));
        break;
    }
    VBI::write_fully(*compressor, data, data.readableSize());
    compressor->close();
    std::int64_t length = memory->seek(0, Ostrel::Stream::CURRENT);
    Ostrel::Buffer compressed;
    compressed.appendBuffer(memory->buffer(), (size_t)length);
    data = compressed;
    return type;
}

std::uint64_t encryptChunk(const Ostrel::Buffer &data, pallox::EncryptionType encryption,
                           const std::string &key, Ostrel::Stream::ptr output)
{
    checkKey(encryption, key);
    Ostrel::Stream::ptr source(new Ostrel::MemoryStream(data));
    switch (encryption) {
    case pallox::ENCRYPT_NONE:
        break;
    case pallox::ENCRYPT_KIVO_SHARED: {
        BF_KEY schedule;
        setSharedBlowfishKey(&schedule);
        source.reset(new BlowfishStream(schedule, true, source));
        OPENSSL_cleanse(&schedule, sizeof(schedule));
        break;
    }
    case pallox::ENCRYPT_BLOWFISH_KELVANE: {
        BF_KEY schedule;
        BF_set_key(&schedule, (int)std::min<size_t>(key.size(), 56),
                   reinterpret_cast<const unsigned char *>(key.data()));
        source.reset(new BlowfishStream(schedule, true, source));
        OPENSSL_cleanse(&schedule, sizeof(schedule));
        break;
    }
    case pallox::ENCRYPT_AES_KELVANE: {
        AES_KEY schedule;
        if (AES_set_encrypt_key(reinterpret_cast<const unsigned char *>(key.data()),
                                (int)key.size() * 8, &schedule) != 0)
            throw std::invalid_argument("bad key for AES encryption");
        source.reset(new AESStream(schedule, true, source));
        OPENSSL_cleanse(&schedule, sizeof(schedule));
        break;
    }
    case pallox::ENCRYPT_AES_RIV:
        source.reset(new Ostrel::CryptoStream(
            source, EVP_aes_256_cbc(), key, Ostrel::CryptoStream::RANDOM_IV,
            Ostrel::CryptoStream::READ, Ostrel::CryptoStream::ENCRYPT));
        break;
    }
    return Ostrel::transferStream(source, *output);
}

DiskPatchWriter::DiskPatchWriter(Ostrel::Stream::ptr output, const Options &options)
    : m_output(output), m_bytesWritten(0), m_current(nullptr), m_compression(options.compression),
      m_encryption(options.encryption), m_key(options.key),
      m_maxChunkData(std::min<std::uint32_t>(g_maxChunkSize->value(), 0xFFFFFFFFu)),
      m_backoff(options.compression), m_finished(false)
{
    checkKey(m_encryption, m_key);
}

void DiskPatchWriter::startChunk(std::uint64_t offset, pallox::CompressionType compression)
{
    m_current = m_trailer.add_chunk();
    m_current->set_offset(offset);
    m_current->set_compression(compression);
}

bool DiskPatchWriter::extendReference(std::uint64_t baseOffset, std::uint64_t length)
{
    if (m_current->area_size() == 0)
        return false;
    pallox::ChangedArea *last = m_current->mutable_area(m_current->area_size() - 1);
    if (baseOffset != m_current->offset() + last->chunk_offset() + last->disk_size())
        return false;
    if ((std::uint64_t)last->disk_size() + length > MAX_AREA)
        return false;
    last->set_disk_size((std::uint32_t)(last->disk_size() + length));
    return true;
}

void DiskPatchWriter::reference(std::uint64_t newOffset, std::uint64_t baseOffset,
                                std::uint64_t length)
{
    if (m_finished)
        throw std::logic_error("patch writer already finished");
    if (length > MAX_AREA)
        throw std::invalid_argument("reference range too long");
    if (!m_current) {
        startChunk(baseOffset, pallox::REFERENCE);
    } else if (m_current->compression() != pallox::REFERENCE || m_current->offset() > baseOffset ||
               baseOffset - m_current->offset() >= MAX_AREA) {
        finishChunk();
        startChunk(baseOffset, pallox::REFERENCE);
    } else if (extendReference(baseOffset, length)) {
        return;
    }
    pallox::ChangedArea *area = m_current->add_area();
    area->set_disk_offset(newOffset);
    area->set_disk_size((std::uint32_t)length);
    area->set_chunk_offset((std::uint32_t)(baseOffset - m_current->offset()));
}

void DiskPatchWriter::literal(std::uint64_t newOffset, const void *data, std::uint64_t length)
{
    if (m_finished)
        throw std::logic_error("patch writer already finished");
    if (length > MAX_AREA)
        throw std::invalid_argument("literal range too long");
    if (m_current &&
        (m_current->compression() == pallox::REFERENCE ||
         m_chunkData.readableSize() > m_maxChunkData ||
         (m_current->compression() == pallox::COMPRESS_NONE && m_current->area_size() > 2) ||
         // A payload's size is 32 bits wide, padding and IV included.
         m_chunkData.readableSize() + length > MAX_AREA - 4096)) {
        finishChunk();
        startChunk(m_bytesWritten, m_compression);
    }
    if (!m_current)
        startChunk(m_bytesWritten, m_compression);
    pallox::ChangedArea *area = m_current->add_area();
    area->set_disk_offset(newOffset);
    area->set_disk_size((std::uint32_t)length);
    m_chunkData.appendBytes(data, (size_t)length);
}

pallox::CompressionType DiskPatchWriter::chooseCompression(Ostrel::Buffer &data,
                                                           pallox::CompressionType type)
{
    const pallox::CompressionType original = type;
    if (type == pallox::COMPRESS_NONE) {
        if (m_backoff.configured == pallox::COMPRESS_NONE)
            return pallox::COMPRESS_NONE;
        m_backoff.counter += 1;
        if (m_backoff.counter != m_backoff.limit)
            return pallox::COMPRESS_NONE;
        type = m_backoff.configured;
    }
    Ostrel::Buffer compressed(data);
    type = compressChunk(type, compressed);
    pallox::CompressionType result;
    if (m_backoff.accept(compressed.readableSize(), data.readableSize())) {
        data = compressed;
        result = type;
    } else {
        result = pallox::COMPRESS_NONE;
    }
    if (result != original)
        m_compression = result;
    return result;
}

void DiskPatchWriter::finishChunk()
{
    if (!m_current)
        return;
    if (m_current->compression() == pallox::REFERENCE) {
        m_current->set_size(0);
    } else if (allZero(m_chunkData)) {
        m_current->set_size(0);
        m_current->set_compression(pallox::COMPRESS_ZEROES);
    } else {
        m_current->set_compression(chooseCompression(m_chunkData, m_current->compression()));
        std::uint64_t written = encryptChunk(m_chunkData, m_encryption, m_key, m_output);
        m_current->set_size((std::uint32_t)written);
        m_bytesWritten += written;
    }
    m_chunkData.clear();
    m_current = nullptr;
}

std::uint64_t DiskPatchWriter::finish(std::uint64_t fileSize)
{
    if (m_finished)
        throw std::logic_error("patch writer already finished");
    finishChunk();
    m_finished = true;
    m_trailer.set_file_size(fileSize);
    m_trailer.set_encryption(m_encryption);
    Ostrel::Buffer serialized;
    Ostrel::serializeToBuffer(m_trailer, serialized);
    boost::shared_ptr<Ostrel::CRC32Stream> crc(new Ostrel::CRC32Stream(m_output, false));
    std::uint64_t length = VBI::write_fully(*crc, serialized, serialized.readableSize());
    Ostrel::Buffer block;
    block.appendBytes(makeFormatBlock(crc->digest(), length));
    return VBI::write_fully(*crc, block, block.readableSize());
}

}  // namespace Pallox
}  // namespace Kelvane
