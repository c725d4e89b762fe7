// Parser throughput: JSON against nlohmann::json, XML tokenizing against expat, URI parses per
// second. Each pair runs over the same generated document in the same process.
#include <benchmark/benchmark.h>

#include <expat.h>
#include <nlohmann/json.hpp>

#include <string>

#include "ostrel/json.h"
#include "ostrel/uri.h"
#include "ostrel/xml.h"

namespace {

// A listing of the kind the service answers with: many objects of names, ids, sizes and times.
const std::string &jsonDocument()
{
    // Built by the lambda on the first call and reused afterwards, so both JSON benchmarks read
    // the same bytes. They fetch it before their timing loops, which keeps the building out of the
    // measured time.
    static const std::string doc = [] {
        std::string out = "{\"items\":[";
        for (int i = 0; i < 40000; ++i) {
            // A comma goes before every object but the first, since JSON allows none after the
            // last.
            if (i)
                out += ',';
            out += "{\"id\":" + std::to_string(1000000 + i) +
                   ",\"name\":\"Documents/Projects/report-" + std::to_string(i) +
                   " caf\\u00e9.docx\",\"size\":" + std::to_string(i * 37 % 99991) +
                   ",\"mtime\":1.6e9,\"ratio\":" + std::to_string(i % 100) +
                   ".25,\"deleted\":false,\"parent\":null,\"tags\":[\"a\",\"b\",\"c\"]}";
        }
        out += "],\"more\":true}";
        return out;
    }();
    return doc;
}

const std::string &xmlDocument()
{
    static const std::string doc = [] {
        // The count attribute is plain text and does not follow the loop bound below; change the
        // two together.
        std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<listing count=\"40000\">\n";
        for (int i = 0; i < 40000; ++i) {
            // The day is 1 + i % 9, so it stays one digit after the fixed 0: i = 8 gives 09, i = 9
            // gives 01 again.
            out += "  <entry id=\"" + std::to_string(1000000 + i) +
                   "\" type=\"file\">\n    <name>Documents/Projects/report-" + std::to_string(i) +
                   " &amp; notes.docx</name>\n    <size>" + std::to_string(i * 37 % 99991) +
                   "</size>\n    <modified>2023-05-0" + std::to_string(1 + i % 9) +
                   "T12:00:00Z</modified>\n  </entry>\n";
        }
        out += "</listing>\n";
        return out;
    }();
    return doc;
}

void BM_JsonOstrel(benchmark::State &state)
{
    const std::string &doc = jsonDocument();
    for (auto _ : state) {
        // The value is created and destroyed inside the loop, so the time covers freeing the tree
        // as well as building it.
        Ostrel::JSON::Value root;
        Ostrel::JSON::Parser parser(root);
        parser.parse(doc);
        if (!parser.complete())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_JsonOstrel)->Unit(benchmark::kMillisecond);

void BM_JsonNlohmann(benchmark::State &state)
{
    const std::string &doc = jsonDocument();
    for (auto _ : state) {
        // Throws on malformed input, so no separate completeness check is needed.
        nlohmann::json root = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_JsonNlohmann)->Unit(benchmark::kMillisecond);

// Both handlers do the same small amount of work per event: count it and its bytes.
struct CountingHandler : public Ostrel::XMLParserEventHandler
{
    size_t events = 0;
    size_t bytes = 0;
    void startElement(const std::string &n) override
    {
        ++events;
        bytes += n.size();
    }
    void endElement(const std::string &n) override
    {
        ++events;
        bytes += n.size();
    }
    void attributeName(const std::string &n) override
    {
        ++events;
        bytes += n.size();
    }
    void attributeValue(const std::string &v) override
    {
        ++events;
        bytes += v.size();
    }
    void text(const std::string &t) override
    {
        ++events;
        bytes += t.size();
    }
    // Expat hands a decoded &amp; to its text handler, while here references have a callback of
    // their own, so the two sides' totals need not be equal.
    void entityReference(const std::string &r) override
    {
        ++events;
        bytes += r.size();
    }
};

void BM_XmlOstrel(benchmark::State &state)
{
    const std::string &doc = xmlDocument();
    for (auto _ : state) {
        // Declared before the parser that refers to it, so it is destroyed after it; a new one
        // each time starts the counts at zero.
        CountingHandler handler;
        Ostrel::XMLParser parser(handler);
        parser.parse(doc);
        if (!parser.complete())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(handler.bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_XmlOstrel)->Unit(benchmark::kMillisecond);

struct ExpatCounts
{
    size_t events = 0;
    size_t bytes = 0;
};

void XMLCALL expatStart(void *data, const XML_Char *name, const XML_Char **attrs)
{
    ExpatCounts *c = static_cast<ExpatCounts *>(data);
    ++c->events;
    c->bytes += strlen(name);
    // Names and values alternate in one array ended by a null pointer. An entry with id="1000000"
    // and type="file" adds four events and 2 + 7 + 4 + 4 = 17 bytes.
    for (; *attrs; ++attrs) {
        ++c->events;
        c->bytes += strlen(*attrs);
    }
}

void XMLCALL expatEnd(void *data, const XML_Char *name)
{
    ExpatCounts *c = static_cast<ExpatCounts *>(data);
    ++c->events;
    c->bytes += strlen(name);
}

// The text is not null-terminated, so only len gives its size. Expat may split one run of text
// over several calls, so events counts calls, not text nodes.
void XMLCALL expatText(void *data, const XML_Char *, int len)
{
    ExpatCounts *c = static_cast<ExpatCounts *>(data);
    ++c->events;
    c->bytes += len;
}

void BM_XmlExpat(benchmark::State &state)
{
    const std::string &doc = xmlDocument();
    for (auto _ : state) {
        ExpatCounts counts;
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetUserData(parser, &counts);
        XML_SetElementHandler(parser, expatStart, expatEnd);
        XML_SetCharacterDataHandler(parser, expatText);
        // The final 1 marks the end of input, so an element left open is an error. The document is
        // roughly 7 MB, well within an int.
        if (XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), 1) != XML_STATUS_OK)
            state.SkipWithError("expat failed");
        XML_ParserFree(parser);
        benchmark::DoNotOptimize(counts.bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_XmlExpat)->Unit(benchmark::kMillisecond);

void BM_URIParse(benchmark::State &state)
{
    const std::string uris[] = {
        "https://storage.example.com:8443/api/v2/files/Documents/Report%202023.docx?rev=17&x=y",
        "http://user:pw@[2001:db8::1]:80/a/b/../c/./d#frag",
        "/relative/path/to/object?listing=1&cursor=abcdef0123456789",
        "mailto:someone@example.com",
        "https://a.b.c/",
    };
    size_t i = 0;
    for (auto _ : state) {
        // The 5 must match the array's length. The inputs rotate, so the result is an average over
        // the five forms.
        Ostrel::URI uri(uris[i++ % 5]);
        benchmark::DoNotOptimize(uri);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_URIParse);

}  // namespace

// Stays outside the unnamed namespace, because the main it defines must be the global one.
BENCHMARK_MAIN();
