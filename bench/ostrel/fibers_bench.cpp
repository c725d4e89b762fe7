// Costs of the fiber kernel, each measured against its reference in the same run:
//  - a fiber call + yield round trip against its floor, a bare pair of context switches
//    (jump_fcontext there and back, the switch our fibers are built on), taking turns in batches,
//    with medians of wall-clock time and of user-space instructions per round trip;
//  - the same round trip against a mutex + condition-variable hand-off between two threads (the
//    cheapest way two threads can take turns);
//  - functors scheduled on a worker pool, per item;
//  - the resident memory of 10,000 fibers sleeping on an I/O manager's timers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>

#include "bench/ostrel/bench_counters.h"
#include "ostrel/fiber.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/scheduler.h"
#include "ostrel/timer.h"
#include "ostrel/workerpool.h"

using namespace Ostrel;

namespace {

namespace ctx = boost::context::detail;

// The floor: two bare switches between this stack and another one that only switches back.
class BareSwitchPair
{
public:
    BareSwitchPair() : m_stack(64 * 1024)
    {
        m_other = ctx::make_fcontext(m_stack.data() + m_stack.size(), m_stack.size(), &bounce);
    }
    // Out of line, so that callgrind --toggle-collect can count each round trip's instructions.
    __attribute__((noinline)) void roundTrip()
    {
        m_other = ctx::jump_fcontext(m_other, nullptr).fctx;
    }

private:
    static void bounce(ctx::transfer_t from)
    {
        for (;;)
            from = ctx::jump_fcontext(from.fctx, nullptr);
    }
    std::vector<char> m_stack;
    ctx::fcontext_t m_other;
};

class YieldingFiber
{
public:
    YieldingFiber()
        : m_fiber(new Fiber([] {
              for (;;)
                  Fiber::yield();
          }))
    {
        Fiber::current();
    }
    __attribute__((noinline)) void roundTrip() { m_fiber->call(); }

private:
    Fiber::ptr m_fiber;
};

void BM_BareSwitchPair(benchmark::State &state)
{
    BareSwitchPair pair;
    for (auto _ : state)
        pair.roundTrip();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSwitchPair)->UseRealTime()->Repetitions(5);

void BM_FiberCallYieldRoundTrip(benchmark::State &state)
{
    YieldingFiber fiber;
    for (auto _ : state)
        fiber.roundTrip();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FiberCallYieldRoundTrip)->UseRealTime()->Repetitions(5);

// Nanoseconds (wall clock, and processor time of this thread) and instructions per round trip of
// each, in short batches taking turns: a batch is over well before the scheduler of a loaded
// machine takes the processor away, and the medians drop the batches where it did.
std::map<std::string, std::vector<double>> g_turnNs, g_turnCpuNs, g_turnInstructions;

double threadCpuNs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

template <class T>
void timeBatch(const std::string &name, T &subject, int batch,
               const kivobench::InstructionCounter &counter)
{
    std::uint64_t before = counter.read();
    double cpu = threadCpuNs();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i)
        subject.roundTrip();
    double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    g_turnCpuNs[name].push_back((threadCpuNs() - cpu) / batch);
    std::uint64_t after = counter.read();
    g_turnNs[name].push_back(ns / batch);
    if (counter.valid())
        g_turnInstructions[name].push_back(double(after - before) / batch);
}

void BM_FiberAgainstBareSwitchTakingTurns(benchmark::State &state)
{
    const int batch = 1000;
    kivobench::InstructionCounter counter;
    BareSwitchPair bare;
    YieldingFiber fiber;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        timeBatch("bare switch pair", bare, batch, counter);
        timeBatch("fiber call + yield", fiber, batch, counter);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_FiberAgainstBareSwitchTakingTurns)->UseManualTime()->Iterations(2001);

void BM_ThreadHandOffRoundTrip(benchmark::State &state)
{
    std::mutex mutex;
    std::condition_variable cv;
    int turn = 0;  // 0: main's turn, 1: partner's turn, 2: stop
    std::thread partner([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return turn != 0; });
            if (turn == 2)
                return;
            turn = 0;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(mutex);
        turn = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return turn == 0; });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        turn = 2;
    }
    cv.notify_all();
    partner.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreadHandOffRoundTrip)->UseRealTime()->Repetitions(5);

void BM_SchedulerFunctorThroughput(benchmark::State &state)
{
    const int threads = static_cast<int>(state.range(0));
    const int batch = 10000;
    WorkerPool pool(threads, false);
    for (auto _ : state) {
        std::atomic<int> left(batch);
        std::mutex m;
        std::condition_variable done;
        bool finished = false;
        for (int i = 0; i < batch; ++i) {
            pool.schedule([&] {
                if (--left == 0) {
                    std::lock_guard<std::mutex> lock(m);
                    finished = true;
                    done.notify_all();
                }
            });
        }
        std::unique_lock<std::mutex> lock(m);
        done.wait(lock, [&] { return finished; });
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SchedulerFunctorThroughput)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

void BM_ResidentMemoryOf10000SleepingFibers(benchmark::State &state)
{
    // The fibers run on a two-thread I/O manager and sleep on its timers, as the engine's do.
    const int kFibers = 10000;
    for (auto _ : state) {
        IOManager ioManager(2, false);
        std::atomic<int> asleep(0), awake(0);
        long before = residentBytes();
        for (int i = 0; i < kFibers; ++i) {
            ioManager.schedule([&] {
                ++asleep;
                Ostrel::sleep(ioManager,
                              2000000);  // long enough for all of them to be asleep at once
                ++awake;
            });
        }
        while (asleep.load() < kFibers)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        long during = residentBytes();
        state.counters["MB"] = (during - before) / 1048576.0;
        state.counters["KB_per_fiber"] = (during - before) / 1024.0 / kFibers;
        while (awake.load() < kFibers)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
BENCHMARK(BM_ResidentMemoryOf10000SleepingFibers)->Iterations(1)->Unit(benchmark::kMillisecond);

// Keeps what the console shows and remembers each benchmark's median time per item (all of them
// on the wall clock) and counters.
class RecordingReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> nsPerItem;
    std::map<std::string, double> megabytes;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!single && !median)
                continue;
            auto items = run.counters.find("items_per_second");
            if (items != run.counters.end() && items->second.value > 0)
                nsPerItem[run.run_name.str()] = 1e9 / items->second.value;
            auto mb = run.counters.find("MB");
            if (mb != run.counters.end())
                megabytes[run.benchmark_name()] = mb->second.value;
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto find = [&](const std::string &prefix) {
        for (auto &entry : reporter.nsPerItem)
            if (entry.first.compare(0, prefix.size(), prefix) == 0)
                return entry.second;
        return 0.0;
    };
    if (!g_turnNs.empty()) {
        double bare = kivobench::median(g_turnNs["bare switch pair"]);
        double fiberTurn = kivobench::median(g_turnNs["fiber call + yield"]);
        std::printf("taking turns (median of %zu batches): fiber call+yield %.1f ns, bare switch "
                    "pair %.1f ns, "
                    "ratio %.2f (target <= 4)\n",
                    g_turnNs["bare switch pair"].size(), fiberTurn, bare, fiberTurn / bare);
        double bareCpu = kivobench::median(g_turnCpuNs["bare switch pair"]);
        double fiberCpu = kivobench::median(g_turnCpuNs["fiber call + yield"]);
        std::printf(
            "  processor time per round trip: fiber %.1f ns, bare pair %.1f ns, ratio %.2f\n",
            fiberCpu, bareCpu, fiberCpu / bareCpu);
        if (!g_turnInstructions.empty()) {
            double bareI = kivobench::median(g_turnInstructions["bare switch pair"]);
            double fiberI = kivobench::median(g_turnInstructions["fiber call + yield"]);
            std::printf("  user-space instructions per round trip: fiber %.0f, bare pair %.0f, "
                        "ratio %.2f\n",
                        fiberI, bareI, fiberI / bareI);
        }
    }
    double fiber = find("BM_FiberCallYieldRoundTrip");
    double threads = find("BM_ThreadHandOffRoundTrip");
    if (fiber > 0 && threads > 0)
        std::printf("fiber call+yield round trip: %.1f ns; thread hand-off round trip: %.1f ns; "
                    "ratio (threads / fibers): %.1f (target: fiber <= 100 ns and ratio >= 50)\n",
                    fiber, threads, threads / fiber);
    double one = find("BM_SchedulerFunctorThroughput/1");
    double two = find("BM_SchedulerFunctorThroughput/2");
    if (one > 0 && two > 0)
        std::printf("scheduled functor: %.0f ns per item on 1 thread, %.0f ns on 2 threads "
                    "(%.2f M items/s and %.2f M items/s)\n",
                    one, two, 1e3 / one, 1e3 / two);
    for (auto &entry : reporter.megabytes)
        std::printf("resident memory of 10,000 sleeping fibers: %.1f MB (target: under 300 MB)\n",
                    entry.second);
    benchmark::Shutdown();
    return 0;
}
