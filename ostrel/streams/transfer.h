#pragma once
// The one copy loop between streams. The next chunk is read from the source while the previous
// one is written to the destination, on two fibers of the current scheduler.
#include "ostrel/streams/stream.h"

namespace Ostrel {

// Copies toTransfer bytes exactly (raising UnexpectedEofException when the source ends early), or
// until the source ends when toTransfer is ~0. Returns the bytes copied. Neither stream is closed
// or flushed. Copying into NullStream only reads.
unsigned long long transferStream(Stream &src, Stream &dst, unsigned long long toTransfer = ~0ull);
// The same; the pointer keeps the source alive for the copy.
unsigned long long transferStream(Stream::ptr src, Stream &dst,
                                  unsigned long long toTransfer = ~0ull);

}  // namespace Ostrel
