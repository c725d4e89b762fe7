// Listing 100,000 objects in pages of 1000 from the storage stand-in: the client's processor time
// per object (the whole client process: its I/O threads and the parse; the stand-in runs in a
// process of its own). For comparison, the parse alone of the same pages from memory.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ostrel/bench_counters.h"
#include "kelvane/vandrilclient.h"
#include "ostrel/buffer.h"
#include "ostrel/config.h"
#include "ostrel/streams/memory.h"
#include "tests/kelvane/vandril_util.h"

namespace {

// OBJECTS must be a multiple of PAGE: the parse benchmark repeats one full page OBJECTS / PAGE =
// 100 times, and a remainder would leave its count short of OBJECTS.
const int OBJECTS = 100000;
const int PAGE = 1000;

double processCpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Made on first use, stopped at the end of main.
std::unique_ptr<kivotest::StandIn> &standInHolder()
{
    static std::unique_ptr<kivotest::StandIn> s;
    return s;
}

// The first call starts the process and stores the objects. Both benchmarks make that call before
// their loops, so the setup stays out of the figures.
kivotest::StandIn &standIn()
{
    std::unique_ptr<kivotest::StandIn> &s = standInHolder();
    if (!s) {
        kivotest::StandIn::Options options;
        options.pageSize = PAGE;
        s.reset(new kivotest::StandIn(options));
        s->control("POST", "objects",
                   "{\"container\": 1, \"prefix\": \"folder/file-\", \"count\": " +
                       std::to_string(OBJECTS) + ", \"size\": 1000}");
    }
    return *s;
}

// An unknown name gets an empty vector. Adding further names does not invalidate a reference
// returned earlier, as map elements stay where they are.
std::vector<double> &samples(const std::string &name)
{
    static std::map<std::string, std::vector<double>> s;
    return s[name];
}

void BM_ListFromStandIn(benchmark::State &state)
{
    vandriltest::ClientSetup setup;
    Kelvane::VandrilClient::ptr client = setup.client(standIn().uri());
    Kelvane::VandrilClient::ListOptions options;
    options.Recurse = true;
    options.IncludeVersions = true;
    options.IncludeObjectId = true;
    options.IncludeMetadata = true;
    options.IncludeDirectories = false;
    options.Limit = PAGE;
    for (auto _ : state) {
        size_t listed = 0;
        const double cpu = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const bool done = setup.run(
            [&] {
                client->list(options,
                             [&](const Kelvane::NamedObject &o) { listed += o.versions.size(); });
            },
            600000);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Both readings are taken before the checks and the bookkeeping, so these add nothing to
        // the round.
        const double used = processCpuSeconds() - cpu;
        state.SetIterationTime(wall);
        // The callback adds up versions, not objects, so the check holds only if the objects have
        // one version each on average. It comes before the samples are stored, so a failed round
        // leaves none behind.
        if (!done || listed != static_cast<size_t>(OBJECTS)) {
            state.SkipWithError("listing failed");
            return;
        }
        samples("client cpu per object").push_back(used / OBJECTS);
        samples("wall per object").push_back(wall / OBJECTS);
        // Seconds per object turned into microseconds: 0.5 s for 100,000 objects is 5 us each.
        state.counters["cpu us/object"] = used / OBJECTS * 1e6;
        state.counters["wall us/object"] = wall / OBJECTS * 1e6;
    }
}

void BM_ParseSamePagesFromMemory(benchmark::State &state)
{
    // One page as the stand-in writes it, parsed as many times as there are pages.
    const std::string request =
        "GET /namedObjects/1?ExcludeDeletedFiles=0&ExcludeDeleteVersions=0&IncludeDirectories=0"
        "&IncludeMetadata=1&IncludeObjectId=1&IncludeVersions=1&Limit=1000&Recurse=1"
        "&ReverseVersionOrder=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: deflate\r\n"
        "Connection: close\r\n\r\n";
    // The query spells out the options that BM_ListFromStandIn sets, so a change to one belongs in
    // the other too, or the two would no longer parse the same kind of page. The page is fetched
    // once, outside the timed loop.
    const auto page = kivotest::StandIn::exchange(standIn().port(), request);
    Ostrel::Buffer buffer;
    buffer.appendBytes(page.second);
    for (auto _ : state) {
        size_t listed = 0;
        const double cpu = processCpuSeconds();
        for (int i = 0; i < OBJECTS / PAGE; ++i)
            Kelvane::VandrilClient::list(
                Ostrel::Stream::ptr(new Ostrel::MemoryStream(buffer)),
                [&](const Kelvane::NamedObject &o) { listed += o.versions.size(); });
        const double used = processCpuSeconds() - cpu;
        // Here the iteration time is processor time, whereas BM_ListFromStandIn reports wall time;
        // compare the two through their "cpu us/object" counters.
        state.SetIterationTime(used);
        if (listed != static_cast<size_t>(OBJECTS)) {
            state.SkipWithError("parse failed");
            return;
        }
        samples("parse cpu per object").push_back(used / OBJECTS);
        state.counters["cpu us/object"] = used / OBJECTS * 1e6;
    }
}

}  // namespace

// A fixed number of iterations also spares the library its trial runs to find one, which would add
// extra samples to the medians.
BENCHMARK(BM_ListFromStandIn)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSamePagesFromMemory)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Settings from the environment are loaded before a benchmark creates a client.
    Ostrel::Config::loadFromEnvironment();
    benchmark::RunSpecifiedBenchmarks();
    standInHolder().reset();
    const double client = kivobench::median(samples("client cpu per object"));
    const double parse = kivobench::median(samples("parse cpu per object"));
    // The share is the parse's median over the client's: 2 us of 5 us prints as 40%. Without a
    // positive client median it prints 0 and avoids the division.
    std::printf("listing %d objects in pages of %d: median client cpu %.2f us/object, wall %.2f "
                "us/object; the parse alone %.2f us/object (%.0f%% of the client's)\n",
                OBJECTS, PAGE, client * 1e6, kivobench::median(samples("wall per object")) * 1e6,
                parse * 1e6, client > 0 ? parse / client * 100 : 0.0);
    benchmark::Shutdown();
    return 0;
}
