// HTTP heads, trailers, lists and dates: no crash, and a head fed in two blocks split anywhere
// gives the same record, length and verdict as one block.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ostrel/http/http_parser.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

std::string print(const Ostrel::HTTP::Response &r)
{
    std::ostringstream os;
    try {
        os << r;
    } catch (const std::invalid_argument &) {
        // A parsed value may hold bytes a writer refuses (a NUL from a quoted pair).
        os << "<refused>";
    }
    return os.str();
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzztest::SplitInput in;
    if (!fuzztest::splitInput(data, size, in))
        return 0;
    const char *text = in.text;
    size_t length = in.length;
    size_t split = in.split;

    Ostrel::HTTP::Response whole;
    Ostrel::HTTP::ResponseParser oneShot(whole);
    oneShot.init();
    size_t wholeConsumed = oneShot.run(text, length, false);

    Ostrel::HTTP::Response pieces;
    Ostrel::HTTP::ResponseParser blocks(pieces);
    blocks.init();
    size_t consumed = blocks.run(text, split, false);
    if (consumed == split && !blocks.error() && !blocks.complete())
        consumed += blocks.run(text + split, length - split, false);
    fuzztest::requireSameVerdict(oneShot, blocks);
    if (oneShot.complete() && wholeConsumed != consumed)
        abort();
    if (!oneShot.error() && print(whole) != print(pieces))
        abort();

    Ostrel::HTTP::EntityHeaders entity;
    Ostrel::HTTP::TrailerParser trailer(entity);
    trailer.init();
    trailer.run(text, length, true);

    std::vector<std::string> list;
    Ostrel::HTTP::ListParser listParser(list);
    listParser.parse(text, length);

    Ostrel::HTTP::parseHttpDate(text, length);
    return 0;
}
