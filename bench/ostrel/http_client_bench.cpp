// The HTTP client against the usual tools, measured in the same run taking turns so that a
// change of load on the machine reaches both alike:
//   - a 1 GiB download from nginx over loopback through one client connection, against
//     curl -s -o /dev/null on the same URL;
//   - sequential 1 KiB GETs on one kept-alive connection, against wrk -t1 -c1 on the same URL;
//   - chunked decoding of a 256 MiB body held in memory.
// Prints the medians and the ratios at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ostrel/buffer.h"
#include "ostrel/http/chunked.h"
#include "ostrel/http/client.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/streams/buffered.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/singleplex.h"
// The nginx fixture of the client's tests (its peer helpers find their scripts in the source tree).
#ifndef KIVO_SOURCE_DIR
#define KIVO_SOURCE_DIR ""
#endif
#include "bench/ostrel/bench_counters.h"
#include "ostrel/http/http_util.cpp"

using namespace Ostrel;
using namespace Ostrel::HTTP;

namespace {

const unsigned long long kDownload = 1ull << 30;
const unsigned long long kChunked = 256ull << 20;
const double kSequentialSeconds = 3.0;

std::map<std::string, std::vector<double>> g_results;

httptest::Nginx &nginx()
{
    static httptest::Nginx server("location = /small { return 200 \"" + std::string(1024, 'k') +
                                  "\"; }\n");
    static bool made = false;
    if (!made) {
        made = true;
        // A sparse file: both clients get the same bytes without disk reads.
        kivotest::runCommand("truncate -s " + std::to_string(kDownload) + " '" +
                             server.docPath("/big") + "'");
    }
    return server;
}

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Seconds for the whole body of /big through one client connection.
double downloadOnce(IOManager &io)
{
    double result = 0;
    httptest::runOn(io, [&] {
        ClientConnection::ptr conn = httptest::connectTo(io, nginx().port());
        auto start = std::chrono::steady_clock::now();
        ClientRequest::ptr request = conn->request(httptest::head("/big"));
        request->doRequest();
        Stream::ptr body = request->responseStream();
        Buffer buffer;
        unsigned long long total = 0;
        while (true) {
            buffer.clear();
            size_t n = body->read(buffer, 1 << 20);
            if (n == 0)
                break;
            total += n;
        }
        result = seconds(start);
        if (total != kDownload)
            std::abort();
    });
    return result;
}

double curlOnce()
{
    auto start = std::chrono::steady_clock::now();
    kivotest::CommandResult r =
        kivotest::runCommand("curl -s -o /dev/null '" + nginx().url("/big") + "'");
    if (r.status != 0)
        std::abort();
    return seconds(start);
}

// Requests per second of sequential GETs of /small on one connection.
double sequentialOnce(IOManager &io)
{
    double result = 0;
    httptest::runOn(io, [&] {
        ClientConnection::ptr conn = httptest::connectTo(io, nginx().port());
        Request head = httptest::head("/small");
        Buffer buffer;
        unsigned long long count = 0;
        auto start = std::chrono::steady_clock::now();
        while (seconds(start) < kSequentialSeconds) {
            ClientRequest::ptr request = conn->request(head);
            request->doRequest();
            Stream::ptr body = request->responseStream();
            buffer.clear();
            while (body->read(buffer, 4096) > 0) {
            }
            if (buffer.readableSize() != 1024)
                std::abort();
            ++count;
        }
        result = count / seconds(start);
    });
    return result;
}

double wrkOnce()
{
    kivotest::CommandResult r =
        kivotest::runCommand("wrk -t1 -c1 -d" + std::to_string((int)kSequentialSeconds) + "s '" +
                             nginx().url("/small") + "'");
    size_t at = r.out.find("Requests/sec:");
    if (at == std::string::npos)
        std::abort();
    return std::stod(r.out.substr(at + 13));
}

// The body in chunks of chunkSize bytes (a power of two).
const std::string &chunkedBody(size_t chunkSize)
{
    static std::map<size_t, std::string> bodies;
    std::string &text = bodies[chunkSize];
    if (text.empty()) {
        std::string chunk(chunkSize, 'c');
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", chunkSize);
        text.reserve(kChunked + kChunked / chunkSize * 16 + 8);
        for (unsigned long long done = 0; done < kChunked; done += chunk.size())
            text += size + chunk + "\r\n";
        text += "0\r\n\r\n";
    }
    return text;
}

// Seconds to decode the chunked body from memory.
double decodeOnce(size_t chunkSize)
{
    Buffer wire;
    wire.appendBytes(chunkedBody(chunkSize));
    BufferedStream::ptr buffered(new BufferedStream(Stream::ptr(
        new SingleplexStream(Stream::ptr(new MemoryStream(wire)), SingleplexStream::READ))));
    buffered->partialReads(true);
    ChunkedStream chunked(buffered);
    Buffer buffer;
    unsigned long long total = 0;
    auto start = std::chrono::steady_clock::now();
    while (true) {
        buffer.clear();
        size_t n = chunked.read(buffer, 1 << 20);
        if (n == 0)
            break;
        total += n;
    }
    double s = seconds(start);
    if (total != kChunked)
        std::abort();
    return s;
}

void BM_Download(benchmark::State &state)
{
    IOManager io(1, false);
    for (auto _ : state) {
        double ours = downloadOnce(io);
        double curl = curlOnce();
        g_results["download: client MiB/s"].push_back(1024.0 / ours);
        g_results["download: curl MiB/s"].push_back(1024.0 / curl);
        g_results["download: ratio client/curl"].push_back(curl / ours);
        state.SetIterationTime(ours);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kDownload);
}

void BM_SequentialSmallGets(benchmark::State &state)
{
    IOManager io(1, false);
    for (auto _ : state) {
        double ours = sequentialOnce(io);
        double wrk = wrkOnce();
        g_results["1 KiB GETs: client requests/s"].push_back(ours);
        g_results["1 KiB GETs: wrk -t1 -c1 requests/s"].push_back(wrk);
        g_results["1 KiB GETs: ratio client/wrk"].push_back(ours / wrk);
        state.SetIterationTime(kSequentialSeconds);
    }
}

void BM_ChunkedDecode(benchmark::State &state)
{
    size_t chunkSize = (size_t)state.range(0);
    chunkedBody(chunkSize);
    for (auto _ : state) {
        double s = decodeOnce(chunkSize);
        g_results["chunked decoding GB/s, chunks of " + std::to_string(chunkSize)].push_back(
            kChunked / s / 1e9);
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunked);
}

BENCHMARK(BM_Download)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_SequentialSmallGets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChunkedDecode)
    ->Arg(1024)
    ->Arg(32768)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!nginx().ok()) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nMedians of the rounds (client and tool taking turns):\n");
    for (auto &entry : g_results)
        std::printf("  %-40s %10.2f   (%zu rounds)\n", entry.first.c_str(),
                    kivobench::median(entry.second), entry.second.size());
    return 0;
}
