// Throughput of BufferedStream::readLine and find over an in-memory source, with the standard
// library's getline over a string stream on the same text for scale.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <sstream>
#include <string>

#include <boost/make_shared.hpp>

#include "ostrel/buffer.h"
#include "ostrel/streams/buffered.h"
#include "ostrel/streams/memory.h"

using namespace Ostrel;

namespace {

const size_t kTextSize = 32 << 20;

// Runs of minLength to minLength + spread - 1 random letters, each followed by end, up to
// kTextSize; the same text on every run.
std::string makeText(unsigned seed, size_t minLength, size_t spread, const std::string &end)
{
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(kTextSize + minLength + spread + end.size());
    while (s.size() < kTextSize) {
        size_t n = minLength + rng() % spread;
        for (size_t i = 0; i < n; ++i)
            s += char('a' + rng() % 26);
        s += end;
    }
    return s;
}

// Lines of 1 to 160 bytes (80 on average), like log or header lines.
const std::string &lines()
{
    static std::string text = makeText(1, 1, 160, "\n");
    return text;
}

// Blocks of 4 KiB to 64 KiB, each ending with a blank line, like message heads and bodies.
const std::string &blocks()
{
    static std::string text = makeText(2, 4096, 61440, "\r\n\r\n");
    return text;
}

// The text in a Buffer, made once; each stream shares its storage, so making one copies nothing.
Stream::ptr source(const std::string &text)
{
    static std::map<const std::string *, Buffer> buffers;
    Buffer &b = buffers[&text];
    if (b.readableSize() == 0)
        b.appendBytes(text);
    return boost::make_shared<MemoryStream>(b);
}

// Times pass(text), which goes once through the whole text and returns the bytes it saw.
template <class Pass>
void throughput(benchmark::State &state, const std::string &text, Pass pass)
{
    size_t total = 0;
    for (auto _ : state) {
        size_t bytes = pass(text);
        total += bytes;
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(total);
}

// Reads the text through a BufferedStream, one step(stream) at a time, until all of it is read.
template <class Step>
size_t readBuffered(const std::string &text, Step step)
{
    BufferedStream s(source(text));
    size_t bytes = 0;
    while (bytes < text.size())
        bytes += step(s);
    return bytes;
}

void BM_BufferedReadLine(benchmark::State &state)
{
    throughput(state, lines(), [](const std::string &text) {
        return readBuffered(text, [](BufferedStream &s) { return s.readLine(true).size(); });
    });
}
BENCHMARK(BM_BufferedReadLine)->Unit(benchmark::kMillisecond);

void BM_StdGetlineForScale(benchmark::State &state)
{
    throughput(state, lines(), [](const std::string &text) {
        std::istringstream in(text);
        std::string line;
        size_t bytes = 0;
        while (std::getline(in, line))
            bytes += line.size() + 1;
        return bytes;
    });
}
BENCHMARK(BM_StdGetlineForScale)->Unit(benchmark::kMillisecond);

// find of a four-byte delimiter, then reading the delimited block into a Buffer (shared, no copy).
void BM_BufferedFindString(benchmark::State &state)
{
    throughput(state, blocks(), [](const std::string &text) {
        return readBuffered(text, [](BufferedStream &s) {
            int64_t at = s.find(std::string("\r\n\r\n"), 1 << 20);
            Buffer block;
            return s.read(block, (size_t)at + 4);
        });
    });
}
BENCHMARK(BM_BufferedFindString)->Unit(benchmark::kMillisecond);

void BM_BufferedFindByte(benchmark::State &state)
{
    throughput(state, blocks(), [](const std::string &text) {
        return readBuffered(text, [](BufferedStream &s) {
            int64_t at = s.find('\n', 1 << 20);
            Buffer block;
            return s.read(block, (size_t)at + 1);
        });
    });
}
BENCHMARK(BM_BufferedFindByte)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
