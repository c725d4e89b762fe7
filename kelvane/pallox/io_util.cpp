/*
 * Loops over partial stream transfers until an exact byte count has moved, and builds two
 * byte-level pieces of the container: its fixed-size format block and its variable-length
 * integers. The reads either deliver the full count or throw, so callers need no test for a short
 * result.
 */
#include "kelvane/pallox/io_util.h"

#include <algorithm>
#include <string>

#include "ostrel/buffer.h"
#include "ostrel/exception.h"
#include "ostrel/streams/stream.h"

namespace Kelvane {
namespace VBI {

void read_fully(Ostrel::Stream &stream, void *buffer, std::uint64_t n)
{
    char *p = static_cast<char *>(buffer);
    while (n > 0) {
        // The cap keeps the 64-bit count within size_t on 32-bit builds too.
        size_t got = stream.read(p, (size_t)std::min<std::uint64_t>(n, 1u << 30));
        if (got == 0)
            OSTREL_THROW_EXCEPTION(Ostrel::UnexpectedEofException());
        p += got;
        n -= got;
    }
}

void read_fully(Ostrel::Stream &stream, Ostrel::Buffer &buffer, std::uint64_t n)
{
    while (n > 0) {
        // Small pieces: a buffer read reserves what it is asked for, and n may come from
        // outside data that never arrives.
        size_t got = stream.read(buffer, (size_t)std::min<std::uint64_t>(n, 1u << 20));
        if (got == 0)
            OSTREL_THROW_EXCEPTION(Ostrel::UnexpectedEofException());
        n -= got;
    }
}

std::uint64_t write_fully(Ostrel::Stream &stream, const Ostrel::Buffer &buffer, std::uint64_t n)
{
    if (n == 0)
        return 0;
    // The stream may take only part per write, so this copy is consumed while the caller's buffer
    // stays whole.
    Ostrel::Buffer pending;
    pending.appendBuffer(buffer, (size_t)n);
    while (pending.readableSize() > 0) {
        size_t took = stream.write(pending, pending.readableSize());
        pending.consumeFront(took);
    }
    return n;
}

}  // namespace VBI

namespace Pallox {

const char PRODUCT_CODE[10] = {'P', 'A', 'L', 'L', 'O', 'X', '0', '0', '0', '1'};
const unsigned char MAGIC_NUMBER[10] = {0x3C, 0x3E, 0x51, 0x16, 0x92, 0x59, 0xDC, 0xD9, 0x85, 0x44};

std::string makeFormatBlock(const std::string &crc, std::uint64_t trailerLength)
{
    std::string block(crc.data(), 4);
    block.append(PRODUCT_CODE, sizeof(PRODUCT_CODE));
    block.append(reinterpret_cast<const char *>(MAGIC_NUMBER), sizeof(MAGIC_NUMBER));
    // A length of 0x1234 gives the bytes 34 12, then six zeros.
    for (int i = 0; i < 8; ++i)
        block.push_back(static_cast<char>((trailerLength >> (8 * i)) & 0xFF));
    return block;
}

void appendVarUInt64(std::string &out, std::uint64_t value)
{
    // 300 becomes AC 02: the low seven bits 0x2C with the continuation bit set, then 300 >> 7 = 2.
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

}  // namespace Pallox
}  // namespace Kelvane
