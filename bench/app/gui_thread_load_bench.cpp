// The load of the client program's GUI thread while many small files sync: the processor time of
// its GUI thread (the main thread, which runs the toolkit's event loop and the application's worker
// pool; /proc/<pid>/task/<pid>/stat utime + stime) over the wall time of the sync, once for files
// coming down (another device's files appear in the store) and once for files going up (new files
// written into the sync folder). The program runs signed in and idle first; the sync's time runs
// from the change until the tray shows "All files up to date" again with every file in place (the
// program settled for 2 s after). The GUI thread may use at most 10% of one core.
//
// For context, the whole program's processor time over the same sync, and that of the whole-engine
// client (`kivo_e2e_client`, the engine alone in its process) doing the same sync in the same run,
// each against a stand-in of its own with the same account. Both log as the program does by
// default (every "zosync" logger at VERBOSE).
//
//   scripts/with-display build/bench/app/bench_app_gui_load
//
// KIVO_BENCH_FILES sets the number of files each way (10,000 when unset).
#include <benchmark/benchmark.h>

#include <string>

#include "program_bench_util.h"

namespace {

using namespace appbench;

const int kFileSize = 4096;

void writeLocalFiles(const std::string &folder, int n)
{
    e2e::makeDirs(folder + "/up");
    for (int i = 0; i < n; ++i)
        e2e::writeFile(folder + "/up/u" + std::to_string(i), e2e::randomBytes(kFileSize, 7000 + i));
}

// The processor times of one sync of the program.
struct ProgramSync
{
    double wall = 0, gui = 0, process = 0;
    bool begin(ProgramRun &p)
    {
        m_start = Clock::now();
        m_changes = p.tray.changes();
        m_gui = threadCpu(p.pid(), p.pid());
        m_process = processCpu(p.pid());
        return m_gui > 0 || m_process > 0;
    }
    // After waitSettled: the sync ended when the tray was up to date with every file in place
    // (the settle time after is not counted, its processor time is). False when the tray
    // never left that state meanwhile: then there is no end to measure.
    bool end(ProgramRun &p)
    {
        if (p.tray.changes() == m_changes)
            return false;
        wall = std::chrono::duration<double>(p.settledAt() - m_start).count();
        gui = threadCpu(p.pid(), p.pid()) - m_gui;
        process = processCpu(p.pid()) - m_process;
        return true;
    }

private:
    Clock::time_point m_start;
    double m_gui = 0, m_process = 0;
    int m_changes = 0;
};

// One direction's figures: the program's GUI thread and whole process, and the whole-engine
// client's processor time for the same sync (peerCpu).
void report(benchmark::State &state, const std::string &way, const ProgramSync &sync,
            double peerCpu)
{
    state.counters[way + "_s"] = sync.wall;
    state.counters[way + "_gui_cpu_s"] = sync.gui;
    state.counters[way + "_gui_pct_of_core"] = 100 * sync.gui / sync.wall;
    state.counters[way + "_program_cpu_s"] = sync.process;
    state.counters[way + "_program_pct_of_core"] = 100 * sync.process / sync.wall;
    state.counters[way + "_engine_client_cpu_s"] = peerCpu;
    if (peerCpu > 0)
        state.counters[way + "_program_cpu_ratio_to_engine_client"] = sync.process / peerCpu;
}

void BM_GuiThreadLoad(benchmark::State &state)
{
    const int n = envCount("KIVO_BENCH_FILES", 10000);
    const int timeoutMs = 600000 + n * 60;
    std::string why;
    if (!desktopPeers(why)) {
        state.SkipWithError(("no tray host or notification service: " + why).c_str());
        return;
    }
    for (auto _ : state) {
        ProgramSync down, up;
        size_t balloons = 0;
        {
            Ground g;
            ProgramRun program(g, g.root + "/program");
            if (!program.started() || !program.waitSettled(180000, 2000)) {
                const std::string why = "the program did not start and sign in" + program.logTail();
                state.SkipWithError(why.c_str());
                break;
            }
            const size_t balloonsBefore = balloonsShown();
            if (!down.begin(program)) {
                state.SkipWithError("no processor time in /proc for the program");
                break;
            }
            if (!storeMany(g, n, kFileSize, "/sync/1/d") ||
                !program.waitSettled(timeoutMs, 2000, size_t(n))) {
                const std::string why = "the program did not bring every file down (" +
                                        std::to_string(filesIn(program.folder)) + " of " +
                                        std::to_string(n) + ")" + program.logTail();
                state.SkipWithError(why.c_str());
                break;
            }
            if (!down.end(program)) {
                state.SkipWithError("the tray never showed the sync down");
                break;
            }
            const std::int64_t ordinal = g.counters().ordinal;
            up.begin(program);
            writeLocalFiles(program.folder, n);
            if (!e2e::eventually([&] { return g.counters().ordinal >= ordinal + n; }, timeoutMs) ||
                !program.waitSettled(timeoutMs, 2000, size_t(2 * n))) {
                const std::string why = "the program did not put every file up" + program.logTail();
                state.SkipWithError(why.c_str());
                break;
            }
            if (!up.end(program)) {
                state.SkipWithError("the tray never showed the sync up");
                break;
            }
            balloons = balloonsShown() - balloonsBefore;
            if (program.stop() != 0) {
                state.SkipWithError("the program did not end cleanly");
                break;
            }
        }

        // The same two syncs by the engine alone.
        double peerDown = 0, peerUp = 0;
        {
            Ground g;
            e2e::Client &c = g.addClient("alpha", "alpha");
            c.start();
            if (!g.quietOf({&c}, 180000)) {
                state.SkipWithError("the whole-engine client did not start");
                break;
            }
            double cpu = processCpu(c.pid());
            if (!storeMany(g, n, kFileSize, "/sync/1/d") ||
                !e2e::eventually([&] { return filesIn(c.folder) >= size_t(n); }, timeoutMs) ||
                !g.quietOf({&c}, 600000)) {
                state.SkipWithError("the whole-engine client did not bring every file down");
                break;
            }
            peerDown = processCpu(c.pid()) - cpu;
            cpu = processCpu(c.pid());
            const std::int64_t ordinal = g.counters().ordinal;
            writeLocalFiles(c.folder, n);
            if (!e2e::eventually([&] { return g.counters().ordinal >= ordinal + n; }, timeoutMs) ||
                !g.quietOf({&c}, 600000)) {
                state.SkipWithError("the whole-engine client did not put every file up");
                break;
            }
            peerUp = processCpu(c.pid()) - cpu;
            c.quit();
        }

        state.counters["files"] = n;
        report(state, "down", down, peerDown);
        report(state, "up", up, peerUp);
        state.counters["balloons"] = static_cast<double>(balloons);
        state.counters["load_avg_1min"] = loadAverage();
    }
}
BENCHMARK(BM_GuiThreadLoad)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
