// JSON: no crash, and the same document fed in two blocks split anywhere gives the same value and
// the same verdict as one piece.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "ostrel/json.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

std::string print(const Ostrel::JSON::Value &v)
{
    std::ostringstream os;
    os.precision(17);
    os << v;
    return os.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzztest::SplitInput in;
    if (!fuzztest::splitInput(data, size, in))
        return 0;

    Ostrel::JSON::Value whole;
    Ostrel::JSON::Parser oneShot(whole);
    oneShot.parse(in.text, in.length);

    Ostrel::JSON::Value pieces;
    Ostrel::JSON::Parser blocks(pieces);
    fuzztest::runInTwoBlocks(blocks, in);
    fuzztest::requireSameVerdict(oneShot, blocks);
    if (oneShot.complete() && print(whole) != print(pieces))
        abort();
    std::string printed = print(whole);
    // What the printer writes reads back (a real with an integral value comes back as an
    // integer: "%g" drops the point).
    if (oneShot.complete()) {
        Ostrel::JSON::Value back;
        Ostrel::JSON::Parser reparse(back);
        reparse.parse(printed);
        if (!reparse.complete())
            abort();
    }
    return 0;
}
