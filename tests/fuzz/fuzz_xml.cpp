// XML: no crash, and two blocks split anywhere give the same events and verdict as one piece.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel/xml.h"

namespace {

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

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t length = size - 1;
    size_t split = data[0] % size;
    split = split > length ? length : split;

    Recorder whole;
    Ostrel::XMLParser oneShot(whole);
    oneShot.parse(text, length);

    Recorder pieces;
    Ostrel::XMLParser blocks(pieces);
    blocks.init();
    size_t first = blocks.run(text, split, false);
    if (first == split && !blocks.error())
        blocks.run(text + split, length - split, true);
    if (oneShot.error() != blocks.error() || oneShot.complete() != blocks.complete())
        abort();
    if (whole.events != pieces.events)
        abort();
    return 0;
}
