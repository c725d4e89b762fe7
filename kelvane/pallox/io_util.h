#pragma once
// Exact-length reads and writes for the container code.
#include <cstdint>
#include <string>

namespace Ostrel {
class Stream;
struct Buffer;
}  // namespace Ostrel

namespace Kelvane {
namespace VBI {

// Reads exactly n bytes; Ostrel::UnexpectedEofException when the stream ends first.
void read_fully(Ostrel::Stream &stream, void *buffer, std::uint64_t n);
void read_fully(Ostrel::Stream &stream, Ostrel::Buffer &buffer, std::uint64_t n);
// Writes the first n readable bytes of buffer (not consumed); returns n.
std::uint64_t write_fully(Ostrel::Stream &stream, const Ostrel::Buffer &buffer, std::uint64_t n);

}  // namespace VBI

namespace Pallox {

// The container's 32-byte format block: CRC-32 of the trailer (most significant byte first),
// product code, magic number, trailer length (little-endian).
const std::uint64_t FORMAT_BLOCK_SIZE = 32;
extern const char PRODUCT_CODE[10];
extern const unsigned char MAGIC_NUMBER[10];
// crc: the four CRC bytes as the CRC-32 stream gives them.
std::string makeFormatBlock(const std::string &crc, std::uint64_t trailerLength);
// Base-128 varint, least significant group first.
void appendVarUInt64(std::string &out, std::uint64_t value);

}  // namespace Pallox
}  // namespace Kelvane
