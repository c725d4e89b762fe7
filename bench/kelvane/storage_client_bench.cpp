// The storage client against curl on the same stand-in endpoint, taking turns in the same run so
// that a change of load on the machine reaches both alike:
//   - a 256 MiB plain upload: the client's put (upload URI, then the body) against
//     curl -T of the same file to an upload URI obtained beforehand;
//   - a 256 MiB download of a stored object: the client's read stream against
//     curl -s -o /dev/null on the same URL.
// curl is timed by its own time_total (from resolving the name to the last byte), so that its
// process start-up is not counted against it.
// Prints the medians and the ratios (client speed / curl speed) at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/ostrel/bench_counters.h"
#include "kelvane/metadata.h"
#include "kelvane/storage_client_util.cpp"
#include "kelvane/vandril_util.cpp"
#include "kelvane/vandrilclient.h"
#include "ostrel/buffer.h"
#include "ostrel/http/broker.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/streams/file.h"
#include "ostrel/streams/http.h"

namespace {

const unsigned long long kSize = 256ull << 20;

std::map<std::string, std::vector<double>> g_results;

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Setup
{
    Setup() : fixture(), file(dir.file("upload.bin"))
    {
        kivotest::runCommand("head -c " + std::to_string(kSize) + " /dev/urandom > '" + file + "'");
        fixture.standIn.control("POST", "object",
                                R"({"container": 1, "path": "big.bin", "size": )" +
                                    std::to_string(kSize) + R"(, "seed": 7})");
    }
    kivotest::TempDir dir;
    kelvanetest::ClientFixture fixture;
    std::string file;
};

Setup &setup()
{
    static Setup s;
    return s;
}

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "failed: %s\nrefused: %s\n", what,
                     setup().fixture.standIn.refused().c_str());
        std::abort();
    }
}

double clientUpload(int round)
{
    double result = 0;
    Setup &s = setup();
    s.fixture.run([&] {
        Kelvane::VandrilClient::ptr client = s.fixture.newClient();
        Ostrel::Stream::ptr source(new Ostrel::FileStream(s.file));
        auto start = std::chrono::steady_clock::now();
        client->put("client-" + std::to_string(round), source, Kelvane::MetadataMap(),
                    std::string(), Ostrel::URI(), std::string());
        result = seconds(start);
    });
    return result;
}

double curlUpload(int round)
{
    Setup &s = setup();
    std::string name = "curl-" + std::to_string(round);
    kivotest::CommandResult ask = kivotest::runCommand(
        "curl -s -D - -o /dev/null -X PUT -H 'Expect:' -H 'Content-Length: 0' -H 'X-Meta;' "
        "-H 'X-Eventual-Content-Encoding: x-ciphertext' -H 'X-Eventual-Content-Length: " +
        std::to_string(kSize) + "' '" + s.fixture.standIn.uri() + "/namedObjects/1/" + name + "'");
    size_t at = ask.out.find("Location: ");
    check(ask.status == 0 && at != std::string::npos, "curl: upload URI");
    std::string location = ask.out.substr(at + 10, ask.out.find('\r', at) - at - 10);
    kivotest::CommandResult r = kivotest::runCommand(
        "curl -s -f -o /dev/null -w '%{time_total}' -H 'Expect:' "
        "-H 'Content-Encoding: x-ciphertext' -H 'X-Meta;' -T '" +
        s.file + "' '" + s.fixture.standIn.uri() + location + "'");
    check(r.status == 0 && !r.out.empty(), "curl upload");
    return std::stod(r.out);
}

double clientDownload()
{
    double result = 0;
    Setup &s = setup();
    s.fixture.run([&] {
        Kelvane::VandrilClient::ptr client = s.fixture.newClient();
        auto start = std::chrono::steady_clock::now();
        Ostrel::HTTPStream::ptr stream = client->openNamedObject("big.bin");
        Ostrel::Buffer buffer;
        unsigned long long total = 0;
        for (;;) {
            buffer.clear();
            size_t n = stream->read(buffer, 1 << 20);
            if (n == 0)
                break;
            total += n;
        }
        result = seconds(start);
        check(total == kSize, "client download size");
    });
    return result;
}

double curlDownload()
{
    kivotest::CommandResult r =
        kivotest::runCommand("curl -s -f -o /dev/null -w '%{time_total}' '" +
                             setup().fixture.standIn.uri() + "/namedObjects/1/big.bin'");
    check(r.status == 0 && !r.out.empty(), "curl download");
    return std::stod(r.out);
}

void record(const std::string &what, double ours, double curl)
{
    const double mib = kSize / 1048576.0;
    g_results[what + ": client MiB/s"].push_back(mib / ours);
    g_results[what + ": curl MiB/s"].push_back(mib / curl);
    g_results[what + ": ratio client/curl"].push_back(curl / ours);
}

void BM_PlainUpload(benchmark::State &state)
{
    int round = 0;
    for (auto _ : state) {
        ++round;
        double ours = clientUpload(round);
        double curl = curlUpload(round);
        record("256 MiB upload", ours, curl);
        state.SetIterationTime(ours);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSize);
}

void BM_PlainDownload(benchmark::State &state)
{
    for (auto _ : state) {
        double ours = clientDownload();
        double curl = curlDownload();
        record("256 MiB download", ours, curl);
        state.SetIterationTime(ours);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSize);
}

BENCHMARK(BM_PlainUpload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    setup();
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nMedians of the rounds (client and curl taking turns):\n");
    for (auto &entry : g_results)
        std::printf("  %-40s %10.2f   (%zu rounds)\n", entry.first.c_str(),
                    kivobench::median(entry.second), entry.second.size());
    std::printf("refused: %s\n", setup().fixture.standIn.refused().c_str());
    return 0;
}
