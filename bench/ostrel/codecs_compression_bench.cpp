// Compression streams against the command-line tools on the same input: deflate at zlib's default
// level (6) against gzip -6, and the xz stream at preset 6 against xz -6 (single-threaded, with
// and without the x86 filter that our stream always adds). Two inputs: synthetic text-like data,
// and a real mixed file, the start of a tar of /usr/share and /usr/lib (programs, libraries,
// documents, pictures), kept under $KIVO_BENCH_CACHE (default /tmp/kivobench-cache) as the
// decompression bench keeps it. The tools are timed less a run on an empty input (their start-up).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <boost/make_shared.hpp>

#include "bench/ostrel/codecs_bench_util.h"
#include "ostrel/streams/lzma2.h"
#include "ostrel/streams/zlib.h"

using namespace Ostrel;

namespace {

// xz is some thirty times slower than deflate: it gets a smaller input to keep the run short.
const size_t kDeflateInput = 32 << 20;
const size_t kXzInput = 8 << 20;

// Sizes at or above this mark stand for the real mixed file (its first size - kTar bytes).
const size_t kTar = size_t(1) << 40;

std::string tarPath()
{
    const char *cache = getenv("KIVO_BENCH_CACHE");
    std::string dir = cache ? cache : "/tmp/kivobench-cache";
    ::mkdir(dir.c_str(), 0700);
    std::string path = dir + "/usr-64m.tar";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) {
        std::string tmp = path + ".tmp" + std::to_string(::getpid());
        if (std::system(("tar -cf - /usr/share /usr/lib 2>/dev/null | head -c 67108864 > " + tmp)
                            .c_str()) != 0 ||
            ::rename(tmp.c_str(), path.c_str()) != 0)
            std::abort();
    }
    return path;
}

const std::string &input(size_t size)
{
    static std::map<size_t, std::string> data;
    std::string &d = data[size];
    if (d.empty()) {
        if (size >= kTar) {
            std::ifstream in(tarPath(), std::ios::binary);
            d.resize(size - kTar);
            in.read(&d[0], static_cast<std::streamsize>(d.size()));
            d.resize(static_cast<size_t>(in.gcount()));
        } else {
            d = kivobench::sampleData(size);
        }
    }
    return d;
}

// Removes the input files when the program ends.
struct TempFiles
{
    std::map<size_t, std::string> paths;
    ~TempFiles()
    {
        for (auto &p : paths)
            ::unlink(p.second.c_str());
    }
};

// The same input as a file, for the outside tools.
const std::string &inputFile(size_t size)
{
    static TempFiles files;
    std::string &path = files.paths[size];
    if (path.empty()) {
        char name[] = "/tmp/kivobench.XXXXXX";
        int fd = mkstemp(name);
        const std::string &data = input(size);
        size_t off = 0;
        while (fd >= 0 && off < data.size()) {
            ssize_t n = ::write(fd, data.data() + off, data.size() - off);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        if (fd >= 0)
            ::close(fd);
        path = name;
    }
    return path;
}

template <class MakeStream>
void compressThrough(benchmark::State &state, const char *name, size_t size, MakeStream make)
{
    const std::string &data = input(size);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        double cpuStart = kivobench::threadCpuSeconds();
        auto sink = boost::make_shared<kivobench::NullSink>();
        auto stream = make(sink);
        Buffer buffer;
        size_t offset = 0;
        while (offset < data.size()) {
            size_t piece = std::min<size_t>(65536, data.size() - offset);
            buffer.clear();
            buffer.appendBytes(data.data() + offset, piece);
            while (buffer.readableSize()) {
                size_t n = stream->write(buffer, buffer.readableSize());
                buffer.consumeFront(n);
                offset += n;
            }
        }
        stream->close(Stream::BOTH);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        kivobench::recordRate(state, name, static_cast<double>(data.size()),
                              kivobench::threadCpuSeconds() - cpuStart, seconds);
        state.counters["out%"] = 100.0 * sink->written / data.size();
    }
}

void timeTool(benchmark::State &state, const char *name, const std::string &command, size_t size)
{
    for (auto _ : state) {
        kivobench::CommandTime t =
            kivobench::timeCommandWork(command + " -c '" + inputFile(size) + "' > /dev/null",
                                       command + " -c /dev/null > /dev/null");
        state.SetIterationTime(t.wall > 0 ? t.wall : 1);
        kivobench::recordRate(state, name, static_cast<double>(input(size).size()), t.cpu, t.wall);
    }
}

void BM_DeflateStream(benchmark::State &state)
{
    compressThrough(state, "deflate stream", kDeflateInput, [](Stream::ptr sink) {
        return boost::make_shared<ZlibStream>(sink, true, ZlibStream::GZIP);
    });
}

void BM_GzipCommand(benchmark::State &state)
{
    timeTool(state, "gzip -6", "gzip -6", kDeflateInput);
}

void BM_LZMAStream(benchmark::State &state)
{
    compressThrough(state, "xz stream", kXzInput, [](Stream::ptr sink) {
        return boost::make_shared<LZMAStream>(sink, 6, LZMA_CHECK_CRC64, true);
    });
}

void BM_XzCommand(benchmark::State &state)
{
    timeTool(state, "xz -6", "xz -6 -T1", kXzInput);
}

void BM_XzCommandX86(benchmark::State &state)
{
    timeTool(state, "xz -6 --x86", "xz -T1 --x86 --lzma2=preset=6", kXzInput);
}

// The same on the real mixed file.
void BM_DeflateStreamTar(benchmark::State &state)
{
    compressThrough(state, "deflate stream, tar", kTar + kDeflateInput, [](Stream::ptr sink) {
        return boost::make_shared<ZlibStream>(sink, true, ZlibStream::GZIP);
    });
}

void BM_GzipCommandTar(benchmark::State &state)
{
    timeTool(state, "gzip -6, tar", "gzip -6", kTar + kDeflateInput);
}

void BM_LZMAStreamTar(benchmark::State &state)
{
    compressThrough(state, "xz stream, tar", kTar + kXzInput, [](Stream::ptr sink) {
        return boost::make_shared<LZMAStream>(sink, 6, LZMA_CHECK_CRC64, true);
    });
}

void BM_XzCommandX86Tar(benchmark::State &state)
{
    timeTool(state, "xz -6 --x86, tar", "xz -T1 --x86 --lzma2=preset=6", kTar + kXzInput);
}

}  // namespace

BENCHMARK(BM_DeflateStream)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipCommand)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LZMAStream)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XzCommand)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XzCommandX86)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeflateStreamTar)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipCommandTar)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LZMAStreamTar)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XzCommandX86Tar)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    inputFile(kDeflateInput);
    inputFile(kXzInput);
    inputFile(kTar + kDeflateInput);
    inputFile(kTar + kXzInput);
    benchmark::RunSpecifiedBenchmarks();
    kivobench::printRatio("deflate stream", "gzip -6", 0.85);
    kivobench::printRatio("xz stream", "xz -6", 0.85);
    kivobench::printRatio("xz stream", "xz -6 --x86", 0.85);
    kivobench::printRatio("deflate stream, tar", "gzip -6, tar", 0.85);
    kivobench::printRatio("xz stream, tar", "xz -6 --x86, tar", 0.85);
    benchmark::Shutdown();
    return 0;
}
