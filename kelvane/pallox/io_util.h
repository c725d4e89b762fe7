#pragma once
// Exact-length reads and writes for the container code.
#include <cstdint>

namespace Ostrel {
class Stream;
struct Buffer;
}

namespace Kelvane {
namespace VBI {

// Reads exactly n bytes; Ostrel::UnexpectedEofException when the stream ends first.
void read_fully(Ostrel::Stream &stream, void *buffer, std::uint64_t n);
void read_fully(Ostrel::Stream &stream, Ostrel::Buffer &buffer, std::uint64_t n);
// Writes the first n readable bytes of buffer (not consumed); returns n.
std::uint64_t write_fully(Ostrel::Stream &stream, const Ostrel::Buffer &buffer, std::uint64_t n);

}  // namespace VBI
}  // namespace Kelvane
