// Hash streams (MD5, SHA-1, CRC-32) fed 64 KiB chunks of the same 64 MiB, against their floors in
// the same run: the library's own update calls over the same chunks (OpenSSL's MD5/SHA-1, zlib's
// crc32), and md5sum / sha1sum over the same bytes in a file (less a run of each on an empty
// input, so that the programs' start-up is not counted). Ratios compare processor time.
// The floor makes the same (deprecated in OpenSSL 3) digest calls as the hash streams.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <unistd.h>
#include <zlib.h>

#include <openssl/md5.h>
#include <openssl/sha.h>

#include <string>

#include <boost/make_shared.hpp>

#include "bench/ostrel/codecs_bench_util.h"
#include "ostrel/streams/crc32.h"
#include "ostrel/streams/hash.h"

using namespace Ostrel;

namespace {

// Compares three ways of hashing the same generated bytes: through a hash stream, by direct
// library calls, and with a command-line tool on a temporary file. Three helpers, throughStream,
// direct and tool, hold the timing loops; the benchmarks only supply the stream, the update call
// or the command. The rates meet in the map behind recordRate under the names given here, so the
// names main passes to printRatio must match them exactly.
const size_t kInput = 64 << 20;
const size_t kChunk = 65536;

const std::string &input()
{
    // Built on the first call and shared from then on; the fixed seed 7 gives the same bytes in
    // each run.
    static const std::string data = kivobench::sampleData(kInput, 7);
    return data;
}

// The same bytes as a file, for the tools; removed at exit.
struct InputFile
{
    std::string path;
    InputFile()
    {
        // mkstemp replaces the X's in this array with the name it picked, so it must be writable
        // and is copied to path only afterwards.
        char name[] = "/tmp/kivobench-hash.XXXXXX";
        int fd = mkstemp(name);
        const std::string &data = input();
        size_t off = 0;
        // write may take fewer bytes than asked, so the loop goes on from where the last call
        // stopped.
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
    ~InputFile() { ::unlink(path.c_str()); }
};

const std::string &inputFile()
{
    // The constructor calls input(), so the data finishes construction first and is destroyed
    // after this object, whose destructor removes the file at exit.
    static InputFile f;
    return f.path;
}

// make receives the sink and returns a stream that has write and digest. Building the stream is
// inside the timing, and a new one is made for each iteration, so no hash state carries over.
template <class MakeStream>
void throughStream(benchmark::State &state, const char *name, MakeStream make)
{
    const std::string &data = input();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        double cpuStart = kivobench::threadCpuSeconds();
        auto stream = make(boost::make_shared<kivobench::NullSink>());
        Buffer buffer;
        for (size_t offset = 0; offset < data.size(); offset += kChunk) {
            buffer.clear();
            buffer.appendBytes(data.data() + offset, std::min(kChunk, data.size() - offset));
            // The stream may accept less than offered; what it took is dropped from the front and
            // the rest offered again. 64 MiB in 64 KiB chunks fills the buffer 1024 times.
            while (buffer.readableSize())
                buffer.consumeFront(stream->write(buffer, buffer.readableSize()));
        }
        // Asking for the digest before the clocks are read puts the final step of the hash in the
        // measured time; DoNotOptimize keeps the result from being discarded as unused.
        benchmark::DoNotOptimize(stream->digest());
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        kivobench::recordRate(state, name, static_cast<double>(data.size()),
                              kivobench::threadCpuSeconds() - cpuStart, seconds);
    }
}

// update gets a pointer and a length for each chunk, straight from the input, without the copy
// into a Buffer that throughStream makes. The hash state belongs to the caller and runs on across
// iterations, which is fine because only the speed is wanted.
template <class Update>
void direct(benchmark::State &state, const char *name, Update update)
{
    const std::string &data = input();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        double cpuStart = kivobench::threadCpuSeconds();
        for (size_t offset = 0; offset < data.size(); offset += kChunk)
            update(data.data() + offset, std::min(kChunk, data.size() - offset));
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        kivobench::recordRate(state, name, static_cast<double>(data.size()),
                              kivobench::threadCpuSeconds() - cpuStart, seconds);
    }
}

// command must accept a file name as its last argument, since the input file, or /dev/null for the
// start-up run, is appended to it.
void tool(benchmark::State &state, const char *name, const std::string &command)
{
    for (auto _ : state) {
        kivobench::CommandTime t = kivobench::timeCommandWork(
            command + " '" + inputFile() + "' > /dev/null", command + " /dev/null > /dev/null");
        // A failed command gives negative times. The iteration still needs a positive time, so 1
        // second stands in, and recordRate then skips the benchmark because the processor time is
        // not above zero.
        state.SetIterationTime(t.wall > 0 ? t.wall : 1);
        kivobench::recordRate(state, name, static_cast<double>(kInput), t.cpu, t.wall);
    }
}

void BM_Md5Stream(benchmark::State &state)
{
    throughStream(state, "MD5 stream",
                  [](Stream::ptr sink) { return boost::make_shared<_HashStream<0>>(sink); });
}
void BM_Md5Update(benchmark::State &state)
{
    MD5_CTX ctx;
    MD5_Init(&ctx);
    direct(state, "MD5_Update", [&](const char *p, size_t n) { MD5_Update(&ctx, p, n); });
}
void BM_Md5sum(benchmark::State &state)
{
    tool(state, "md5sum", "md5sum");
}

void BM_Sha1Stream(benchmark::State &state)
{
    throughStream(state, "SHA-1 stream",
                  [](Stream::ptr sink) { return boost::make_shared<_HashStream<2>>(sink); });
}
void BM_Sha1Update(benchmark::State &state)
{
    SHA_CTX ctx;
    SHA1_Init(&ctx);
    direct(state, "SHA1_Update", [&](const char *p, size_t n) { SHA1_Update(&ctx, p, n); });
}
void BM_Sha1sum(benchmark::State &state)
{
    tool(state, "sha1sum", "sha1sum");
}

void BM_Crc32Stream(benchmark::State &state)
{
    throughStream(state, "CRC-32 stream",
                  [](Stream::ptr sink) { return boost::make_shared<CRC32Stream>(sink); });
}
void BM_Crc32Update(benchmark::State &state)
{
    // With a null buffer zlib's crc32 returns the starting value; each chunk then continues from
    // the result of the one before.
    uLong crc = crc32(0L, Z_NULL, 0);
    direct(state, "zlib crc32", [&](const char *p, size_t n) {
        crc = crc32(crc, reinterpret_cast<const Bytef *>(p), static_cast<uInt>(n));
    });
    benchmark::DoNotOptimize(crc);
}

}  // namespace

BENCHMARK(BM_Md5Stream)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5Update)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1Stream)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1Update)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32Stream)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32Update)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The targets are only printed beside the ratios: a ratio under 0.9 does not change the exit code.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Makes the data and the file before the first benchmark starts, even when a filter leaves the
    // tools out.
    inputFile();
    benchmark::RunSpecifiedBenchmarks();
    kivobench::printRatio("MD5 stream", "MD5_Update", 0.9);
    kivobench::printRatio("MD5 stream", "md5sum", 0.9);
    kivobench::printRatio("SHA-1 stream", "SHA1_Update", 0.9);
    kivobench::printRatio("SHA-1 stream", "sha1sum", 0.9);
    kivobench::printRatio("CRC-32 stream", "zlib crc32", 0.9);
    benchmark::Shutdown();
    return 0;
}
