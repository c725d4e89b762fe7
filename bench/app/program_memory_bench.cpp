// Memory of the client program with many files in sync, against the whole-engine client
// (`kivo_e2e_client`) with the same files, in the same run against the same stand-in and store:
// the resident set once the first sync of an empty folder is over and the client idle (VmRSS), and
// its peak during that sync (VmHWM), both from /proc/<pid>/status. The files are small (64 bytes),
// so that the figures are those of the many files and not of their bytes. Both log as the program
// does by default (every "zosync" logger at VERBOSE). The program may add at most 30 MB.
//
//   scripts/with-display build/bench/app/bench_app_memory
//
// KIVO_BENCH_FILES sets the number of files (100,000 when unset), e.g. 5000 for a quick run;
// KIVO_BENCH_KEEP=<folder> keeps each process's memory map there (program.smaps,
// engine_client.smaps), taken when its figure is, and their logs (kivosync.log, client.log).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "program_bench_util.h"

namespace {

using namespace appbench;

// KIVO_BENCH_KEEP=<folder>: where the memory goes, each mapping's share (/proc/<pid>/smaps).
void keepMaps(pid_t pid, const std::string &name)
{
    const char *keep = ::getenv("KIVO_BENCH_KEEP");
    if (!keep || !*keep)
        return;
    e2e::makeDirs(keep);
    e2e::writeFile(std::string(keep) + "/" + name + ".smaps",
                   e2e::readFile("/proc/" + std::to_string(pid) + "/smaps"));
}

void BM_ProgramMemoryAgainstEngineClient(benchmark::State &state)
{
    const int n = envCount("KIVO_BENCH_FILES", 100000);
    // The first sync of 100,000 files takes minutes on a loaded machine.
    const int syncTimeoutMs = 600000 + n * 30;
    std::string why;
    if (!desktopPeers(why)) {
        state.SkipWithError(("no tray host or notification service: " + why).c_str());
        return;
    }
    for (auto _ : state) {
        Ground g;
        if (!storeMany(g, n, 64, "/sync/1/f")) {
            state.SkipWithError("the stored file could not be put up");
            break;
        }

        // The peer: the engine alone in its client process.
        e2e::Client &c = g.addClient("alpha", "alpha");
        Clock::time_point start = Clock::now();
        c.start();
        if (!e2e::eventually([&] { return filesIn(c.folder) >= size_t(n); }, syncTimeoutMs) ||
            !g.quietOf({&c}, 600000)) {
            state.SkipWithError("the whole-engine client did not sync every file");
            break;
        }
        const double peerSync = seconds(start);
        const Memory peer = memoryOf(c.pid());
        keepMaps(c.pid(), "engine_client");
        if (const char *keep = ::getenv("KIVO_BENCH_KEEP"))
            e2e::writeFile(std::string(keep) + "/client.log", e2e::readFile(c.data + "/client.log"));
        c.quit();

        // The program, on a folder of its own, with the same account and store.
        start = Clock::now();
        ProgramRun program(g, g.root + "/program");
        if (!program.started()) {
            state.SkipWithError("the program did not start");
            break;
        }
        if (!program.waitSettled(syncTimeoutMs, 2000, size_t(n))) {
            const std::string why = "the program did not sync every file (" +
                                    std::to_string(filesIn(program.folder)) + " of " +
                                    std::to_string(n) + ")" + program.logTail();
            state.SkipWithError(why.c_str());
            break;
        }
        const double programSync = seconds(start);
        const Memory own = memoryOf(program.pid());
        keepMaps(program.pid(), "program");
        if (const char *keep = ::getenv("KIVO_BENCH_KEEP"))
            e2e::writeFile(std::string(keep) + "/kivosync.log",
                           e2e::readFile(kivotest::programLog(g.root + "/program")));
        if (own.rss == 0 || peer.rss == 0) {
            state.SkipWithError("no memory figure in /proc");
            break;
        }
        program.stop();

        state.counters["files"] = n;
        state.counters["program_rss_MB"] = own.rss / 1e6;
        state.counters["program_peak_MB"] = own.peak / 1e6;
        state.counters["engine_client_rss_MB"] = peer.rss / 1e6;
        state.counters["engine_client_peak_MB"] = peer.peak / 1e6;
        state.counters["rss_added_MB"] = (own.rss - peer.rss) / 1e6;
        state.counters["program_rss_anon_MB"] = own.anon / 1e6;
        state.counters["engine_client_rss_anon_MB"] = peer.anon / 1e6;
        state.counters["rss_anon_added_MB"] = (own.anon - peer.anon) / 1e6;
        state.counters["peak_added_MB"] = (own.peak - peer.peak) / 1e6;
        state.counters["program_sync_s"] = programSync;
        state.counters["engine_client_sync_s"] = peerSync;
        state.counters["program_rss_bytes_per_file"] = double(own.rss) / n;
        state.counters["engine_client_rss_bytes_per_file"] = double(peer.rss) / n;
        state.counters["load_avg_1min"] = loadAverage();
    }
}
BENCHMARK(BM_ProgramMemoryAgainstEngineClient)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
