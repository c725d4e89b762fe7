// The AES-256-CBC cipher stream encrypting in 16 KiB writes against openssl speed on 16 KiB
// blocks, measured in the same run.
#include <cstdio>
#include <string>

#include <boost/make_shared.hpp>
#include <openssl/evp.h>

#include "bench/ostrel/codecs_bench_util.h"
#include "ostrel/streams/crypto.h"

using namespace Ostrel;

namespace {

// Measures how fast CryptoStream encrypts into a sink that discards its input, beside the rate
// openssl speed reports. Each benchmark leaves its best rate in the map behind recordRate, and
// main compares the two through printRatio once both have run. The stream side counts only the
// calling thread's processor time.
const size_t kTotal = 256 << 20;
const size_t kWrite = 16384;

void BM_CryptoStreamAes256Cbc(benchmark::State &state)
{
    std::string block = kivobench::sampleData(kWrite);
    Buffer piece;
    piece.appendBytes(block.data(), block.size());
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        double cpuStart = kivobench::threadCpuSeconds();
        auto sink = boost::make_shared<kivobench::NullSink>();
        CryptoStream stream(sink, EVP_aes_256_cbc(), std::string(32, 'k'), std::string(16, 'i'),
                            CryptoStream::WRITE, CryptoStream::ENCRYPT);
        // 256 MiB in 16 KiB pieces makes 16384 writes. The loop neither refills nor consumes the
        // piece, so preparing data adds nothing to the timing.
        for (size_t done = 0; done < kTotal; done += kWrite)
            stream.write(piece, kWrite);
        // Closed before the clocks are read, so that finishing the stream counts as work.
        stream.close(Stream::BOTH);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        kivobench::recordRate(state, "cipher stream", static_cast<double>(kTotal),
                              kivobench::threadCpuSeconds() - cpuStart, seconds);
    }
}

void BM_OpensslSpeed(benchmark::State &state)
{
    for (auto _ : state) {
        // A figure of 1500000 is recorded as 1.5e9 bytes over 1.0 second, shown as 1500 MB/s. A
        // missing one (-1) passes a negative time, which makes recordRate skip the benchmark.
        double kilo = kivobench::opensslSpeedKilo(state, "aes-256-cbc", "AES-256-CBC");
        // openssl's figure is thousands of bytes per processor second
        kivobench::recordRate(state, "openssl speed", kilo * 1000.0, kilo > 0 ? 1.0 : -1.0);
    }
}

}  // namespace

BENCHMARK(BM_CryptoStreamAes256Cbc)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslSpeed)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    kivobench::printRatio("cipher stream", "openssl speed", 0.7);
    benchmark::Shutdown();
    return 0;
}
