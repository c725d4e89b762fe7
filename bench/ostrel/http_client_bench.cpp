// The HTTP client against the usual tools, measured in the same run taking turns so that a
// change of load on the machine reaches both alike:
//   - a 1 GiB download from nginx over loopback through one client connection, against its
//     floor (a plain recv loop into one reused buffer over a connection of its own to the same
//     URL) and against curl -s -o /dev/null on the same URL, timed by curl's own time_total so
//     that its start-up is not counted; the page faults per MiB of the client's and the floor's
//     rounds show whether the receive lands in recycled memory;
//   - sequential 1 KiB GETs on one kept-alive connection, against wrk -t1 -c1 on the same URL;
//   - chunked decoding of a 256 MiB body held in memory.
// Prints the medians and the ratios at the end.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Minor and major page faults of the whole process so far.
long pageFaults()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt + ru.ru_majflt;
}

struct Round
{
    double seconds = 0;
    double faultsPerMiB = 0;
};

// The whole body of /big through one client connection.
Round downloadOnce(IOManager &io)
{
    Round result;
    httptest::runOn(io, [&] {
        ClientConnection::ptr conn = httptest::connectTo(io, nginx().port());
        long faults = pageFaults();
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
        result.seconds = seconds(start);
        result.faultsPerMiB = (pageFaults() - faults) / 1024.0;
        if (total != kDownload)
            std::abort();
    });
    return result;
}

// The floor: the same request on a blocking socket of its own, received with plain recv calls
// into one buffer of 1 MiB reused for every call, until nginx has sent the whole body.
Round floorOnce()
{
    Round result;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((std::uint16_t)nginx().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, (const sockaddr *)&to, sizeof to) != 0)
        std::abort();
    static std::vector<char> buffer(1 << 20);
    long faults = pageFaults();
    auto start = std::chrono::steady_clock::now();
    const std::string request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) != (ssize_t)request.size())
        std::abort();
    // The head is short and comes first: the body starts after its blank line.
    unsigned long long body = 0;
    bool inBody = false;
    std::string head;
    while (body < kDownload) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            std::abort();
        if (inBody) {
            body += (unsigned long long)n;
            continue;
        }
        head.append(buffer.data(), (size_t)n);
        size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            inBody = true;
            body = head.size() - (end + 4);
        }
    }
    result.seconds = seconds(start);
    result.faultsPerMiB = (pageFaults() - faults) / 1024.0;
    ::close(fd);
    if (body != kDownload)
        std::abort();
    return result;
}

// curl's own time_total (from resolving the name to the last byte), not its process start-up.
double curlOnce()
{
    kivotest::CommandResult r = kivotest::runCommand(
        "curl -s -o /dev/null -w '%{time_total}' '" + nginx().url("/big") + "'");
    if (r.status != 0 || r.out.empty())
        std::abort();
    return std::stod(r.out);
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
        Round ours = downloadOnce(io);
        Round floor = floorOnce();
        double curl = curlOnce();
        g_results["download: client MiB/s"].push_back(1024.0 / ours.seconds);
        g_results["download: client page faults per MiB"].push_back(ours.faultsPerMiB);
        g_results["download: recv floor MiB/s"].push_back(1024.0 / floor.seconds);
        g_results["download: recv floor page faults per MiB"].push_back(floor.faultsPerMiB);
        g_results["download: curl (time_total) MiB/s"].push_back(1024.0 / curl);
        g_results["download: ratio client/recv floor"].push_back(floor.seconds / ours.seconds);
        g_results["download: ratio client/curl"].push_back(curl / ours.seconds);
        state.SetIterationTime(ours.seconds);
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
        std::printf("  %-44s %10.2f   (%zu rounds)\n", entry.first.c_str(),
                    kivobench::median(entry.second), entry.second.size());
    return 0;
}
