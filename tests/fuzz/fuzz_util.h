#pragma once
// What the split-anywhere fuzz targets share: the input taken apart into a split point and text,
// and the ragel parsers fed in one piece and in two blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ostrel/ragel.h"

namespace fuzztest {

// The first byte chooses where the rest is cut in two.
struct SplitInput
{
    const char *text;
    size_t length;
    size_t split;
};

// False for an empty input, which has no byte to choose the split with.
inline bool splitInput(const uint8_t *data, size_t size, SplitInput &in)
{
    if (size < 1)
        return false;
    in.text = reinterpret_cast<const char *>(data + 1);
    in.length = size - 1;
    in.split = data[0] % size;
    in.split = in.split > in.length ? in.length : in.split;
    return true;
}

// Feeds the text to blocks in two runs cut at the split point (the second only when the first
// took all of its block without an error), the last one marked as the end of the input.
inline void runInTwoBlocks(Ostrel::RagelParser &blocks, const SplitInput &in)
{
    blocks.init();
    size_t first = blocks.run(in.text, in.split, false);
    if (first == in.split && !blocks.error())
        blocks.run(in.text + in.split, in.length - in.split, true);
}

// Aborts unless both parsers came to the same verdict.
inline void requireSameVerdict(const Ostrel::RagelParser &oneShot,
                               const Ostrel::RagelParser &blocks)
{
    if (oneShot.error() != blocks.error() || oneShot.complete() != blocks.complete())
        abort();
}

}  // namespace fuzztest
