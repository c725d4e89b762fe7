#include "kelvane/pallox/io_util.h"

#include <algorithm>

#include "ostrel/buffer.h"
#include "ostrel/exception.h"
#include "ostrel/streams/stream.h"

namespace Kelvane {
namespace VBI {

void read_fully(Ostrel::Stream &stream, void *buffer, std::uint64_t n)
{
    char *p = static_cast<char *>(buffer);
    while (n > 0) {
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
        size_t got = stream.read(buffer, (size_t)std::min<std::uint64_t>(n, 1u << 30));
        if (got == 0)
            OSTREL_THROW_EXCEPTION(Ostrel::UnexpectedEofException());
        n -= got;
    }
}

std::uint64_t write_fully(Ostrel::Stream &stream, const Ostrel::Buffer &buffer, std::uint64_t n)
{
    if (n == 0)
        return 0;
    Ostrel::Buffer pending;
    pending.appendBuffer(buffer, (size_t)n);
    while (pending.readableSize() > 0) {
        size_t took = stream.write(pending, pending.readableSize());
        pending.consumeFront(took);
    }
    return n;
}

}  // namespace VBI
}  // namespace Kelvane
