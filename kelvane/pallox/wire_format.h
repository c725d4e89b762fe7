#pragma once
// Reader of the container's wire form: format block, trailer, then length-framed data chunks,
// each handed out deciphered and decompressed.
#include <cstdint>
#include <string>

#include <boost/exception/error_info.hpp>

#include "kelvane/pallox/pallox.pb.h"
#include "ostrel/exception.h"
#include "ostrel/streams/stream.h"

namespace Kelvane {

class CryptoStream;

namespace Pallox {

struct tag_generaldesc_;
// The message of a container or key failure.
typedef boost::error_info<tag_generaldesc_, std::string> tag_generaldesc;

struct PatchException : virtual Ostrel::Exception
{};
struct BadPatchFormat : virtual PatchException
{};
struct MissingKeyException : virtual PatchException
{};
struct BadKeyException : virtual PatchException
{};
struct DecryptFailed : virtual PatchException
{};
struct CorruptedChunk : virtual PatchException
{};

// The message of one of the exceptions above (empty when it has none).
std::string patchErrorText(const boost::exception &e);

class WirePatchReader
{
public:
    WirePatchReader(Ostrel::Stream::ptr patch, const std::string &key);

    // Reads and checks the block and the trailer; call once, first.
    pallox::FilePatchTrailer readHeader();
    // The next data chunk: 0 at the end (record and data untouched), else the decoded byte count,
    // with data a memory stream holding them (positioned at their end).
    std::uint64_t readChunk(pallox::EncryptionType encryption, pallox::CompressedChunk &record,
                            Ostrel::Stream::ptr &data);
    std::uint64_t readVarUInt64();

private:
    Ostrel::Stream::ptr m_patch;
    std::string m_key;
    std::uint64_t m_fileSize;
};

Ostrel::Stream::ptr decryptChunk(pallox::EncryptionType encryption, const std::string &key,
                                 Ostrel::Stream::ptr &payload,
                                 boost::shared_ptr<Kelvane::CryptoStream> &pageCipher);
Ostrel::Stream::ptr decompressChunk(pallox::CompressionType compression,
                                    Ostrel::Stream::ptr deciphered);
// Places the chunk's areas from source into output.
void applyChangedAreas(Ostrel::Stream::ptr output, Ostrel::Stream::ptr source,
                       const pallox::CompressedChunk &chunk);
// Checks that every area of the chunk lies inside a file of fileSize bytes (BadPatchFormat).
void checkAreas(const pallox::CompressedChunk &chunk, std::uint64_t fileSize);

}  // namespace Pallox
}  // namespace Kelvane
