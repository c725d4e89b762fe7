// XML: no crash, and two blocks split anywhere give the same events and verdict as one piece.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel/xml.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// Parses the input once in one piece and once cut in two, and aborts when the two runs differ.
// Each parser reports to its own Recorder, which turns every callback into a string whose first
// character marks its kind, so that comparing two vectors compares kind, content and order at
// once.
struct Recorder : public Ostrel::XMLParserEventHandler
{
    std::vector<std::string> events;
    void startElement(const std::string &n) override { events.push_back("<" + n); }
    void endElement(const std::string &n) override { events.push_back(">" + n); }
    void closeEmptyElement() override { events.push_back("/"); }
    void attributeName(const std::string &n) override { events.push_back("@" + n); }
    void attributeValue(const std::string &v) override { events.push_back("=" + v); }
    void text(const std::string &t) override { events.push_back("t" + t); }
    void entityReference(const std::string &r) override { events.push_back("&" + r); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzztest::SplitInput in;
    if (!fuzztest::splitInput(data, size, in))
        return 0;

    Recorder whole;
    Ostrel::XMLParser oneShot(whole);
    oneShot.parse(in.text, in.length);

    Recorder pieces;
    Ostrel::XMLParser blocks(pieces);
    fuzztest::runInTwoBlocks(blocks, in);
    fuzztest::requireSameVerdict(oneShot, blocks);
    // Text cut by the split must still arrive as one event: "ab" has to be recorded as "tab", not
    // as "ta" and "tb".
    if (whole.events != pieces.events)
        abort();
    return 0;
}
