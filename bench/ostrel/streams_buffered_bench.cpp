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

// Lines of 1 to 160 bytes (80 on average), like log or header lines.
const std::string &lines()
{
    static std::string text = [] {
        std::mt19937 rng(1);
        std::string s;
        s.reserve(kTextSize + 200);
        while (s.size() < kTextSize) {
            size_t n = 1 + rng() % 160;
            for (size_t i = 0; i < n; ++i)
                s += char('a' + rng() % 26);
            s += '\n';
        }
        return s;
    }();
    return text;
}

// Blocks of 4 KiB to 64 KiB, each ending with a blank line, like message heads and bodies.
const std::string &blocks()
{
    static std::string text = [] {
        std::mt19937 rng(2);
        std::string s;
        s.reserve(kTextSize + 70000);
        while (s.size() < kTextSize) {
            size_t n = 4096 + rng() % 61440;
            for (size_t i = 0; i < n; ++i)
                s += char('a' + rng() % 26);
            s += "\r\n\r\n";
        }
        return s;
    }();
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

void BM_BufferedReadLine(benchmark::State &state)
{
    const std::string &text = lines();
    size_t total = 0;
    for (auto _ : state) {
        BufferedStream s(source(text));
        size_t bytes = 0;
        while (bytes < text.size()) {
            std::string line = s.readLine(true);
            bytes += line.size();
        }
        total += bytes;
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(total);
}
BENCHMARK(BM_BufferedReadLine)->Unit(benchmark::kMillisecond);

void BM_StdGetlineForScale(benchmark::State &state)
{
    const std::string &text = lines();
    size_t total = 0;
    for (auto _ : state) {
        std::istringstream in(text);
        std::string line;
        size_t bytes = 0;
        while (std::getline(in, line))
            bytes += line.size() + 1;
        total += bytes;
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(total);
}
BENCHMARK(BM_StdGetlineForScale)->Unit(benchmark::kMillisecond);

// find of a four-byte delimiter, then reading the delimited block into a Buffer (shared, no copy).
void BM_BufferedFindString(benchmark::State &state)
{
    const std::string &text = blocks();
    size_t total = 0;
    for (auto _ : state) {
        BufferedStream s(source(text));
        size_t bytes = 0;
        while (bytes < text.size()) {
            int64_t at = s.find(std::string("\r\n\r\n"), 1 << 20);
            Buffer block;
            size_t n = s.read(block, (size_t)at + 4);
            bytes += n;
        }
        total += bytes;
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(total);
}
BENCHMARK(BM_BufferedFindString)->Unit(benchmark::kMillisecond);

void BM_BufferedFindByte(benchmark::State &state)
{
    const std::string &text = blocks();
    size_t total = 0;
    for (auto _ : state) {
        BufferedStream s(source(text));
        size_t bytes = 0;
        while (bytes < text.size()) {
            int64_t at = s.find('\n', 1 << 20);
            Buffer block;
            bytes += s.read(block, (size_t)at + 1);
        }
        total += bytes;
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(total);
}
BENCHMARK(BM_BufferedFindByte)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
