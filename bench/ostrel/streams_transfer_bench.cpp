// transferStream copying a 256 MiB file to another file, measured in the same run on the same files
// (page-cache warm). The headline rows bring every byte through memory (the source sits behind a
// filter, as a download or a decoder would), against the floor for that: a plain loop of read and
// write calls with one 64 KiB array, in this program. A file-to-file copy without a filter is
// handed to the kernel (copy_file_range) by transferStream and by cat alike; those rows are shown
// on their own against cat, since no copy through memory can match a copy that never leaves the
// kernel. Also counts the page faults per 64 KiB chunk: a copy in steady state reuses its memory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/iomanager_iocp.h"
#include <boost/make_shared.hpp>

#include "bench/ostrel/bench_counters.h"
#include "ostrel/streams/file.h"
#include "ostrel/streams/limited.h"
#include "ostrel/streams/transfer.h"

extern char **environ;

using namespace Ostrel;

namespace {

const size_t kSize = 256u << 20;

struct Files
{
    Files()
    {
        char pattern[] = "/tmp/kivobench-XXXXXX";
        dir = mkdtemp(pattern);
        in = dir + "/in";
        out = dir + "/out";
        FILE *f = fopen(in.c_str(), "wb");
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block(1 << 17);
        for (size_t done = 0; done < kSize; done += block.size() * 8) {
            for (auto &v : block)
                v = rng();
            fwrite(block.data(), 8, block.size(), f);
        }
        fclose(f);
    }
    ~Files() { std::filesystem::remove_all(dir); }
    std::string dir, in, out;
};

Files &files()
{
    static Files f;
    return f;
}

// Seconds and page faults per chunk of each copy, for the summary printed at the end.
std::map<std::string, std::vector<double>> g_seconds;
std::map<std::string, std::vector<double>> g_faults;
// Processor seconds (user and system, this process and its children) per copy: on a shared
// machine the wall clock of one copy depends on what else runs, its processor time much less.
std::map<std::string, std::vector<double>> g_cpu;

long minorFaults()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

double cpuSeconds()
{
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage ru;
        getrusage(who, &ru);
        total += ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
                 (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

void runCat()
{
    int fd = ::open(files().out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    std::string in = files().in;
    char *argv[] = {(char *)"/bin/cat", (char *)in.c_str(), nullptr};
    pid_t pid;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    int status;
    waitpid(pid, &status, 0);
}

// The floor for a copy through memory: read and write with one array of the chunk size.
void readWriteLoop()
{
    int in = ::open(files().in.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(files().out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> chunk(65536);
    size_t total = 0;
    for (;;) {
        ssize_t n = ::read(in, chunk.data(), chunk.size());
        if (n <= 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t m = ::write(out, chunk.data() + done, (size_t)(n - done));
            if (m <= 0)
                std::abort();
            done += m;
        }
        total += (size_t)n;
    }
    ::close(in);
    ::close(out);
    if (total != kSize)
        std::abort();
}

void copyWith(IOManager *io)
{
    FileStream in(files().in, FileStream::READ, FileStream::OPEN_EXISTING, io);
    FileStream out(files().out, FileStream::WRITE, FileStream::CREATE_ALWAYS, io);
    if (transferStream(in, out) != kSize)
        std::abort();
    out.close();
}

// The same copy with the source behind a filter, so the bytes go through memory.
void copyThroughMemory(IOManager *io)
{
    auto in =
        boost::make_shared<FileStream>(files().in, FileStream::READ, FileStream::OPEN_EXISTING, io);
    LimitedStream limited(in, (std::int64_t)kSize);
    FileStream out(files().out, FileStream::WRITE, FileStream::CREATE_ALWAYS, io);
    if (transferStream(limited, out) != kSize)
        std::abort();
    out.close();
}

// Runs the copy on a fiber of the I/O manager and waits for it from this (outside) thread.
void copyOn(IOManager &io, void (*copy)(IOManager *) = copyWith)
{
    std::atomic<bool> done(false);
    io.schedule([&] {
        copy(&io);
        done = true;
    });
    while (!done.load())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

double timeOnce(const std::function<void()> &copy)
{
    ::unlink(files().out.c_str());
    ::sync();
    auto start = std::chrono::steady_clock::now();
    copy();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
void timed(benchmark::State &state, F copy)
{
    for (auto _ : state)
        state.SetIterationTime(timeOnce(copy));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSize);
}

void BM_Cat(benchmark::State &state)
{
    timed(state, runCat);
}

void BM_TransferStreamOnIOManager(benchmark::State &state)
{
    IOManager io((size_t)state.range(0), false);
    timed(state, [&] { copyOn(io); });
}

void BM_TransferStreamBlocking(benchmark::State &state)
{
    timed(state, [] { copyWith(nullptr); });
}

// The same copies taking turns, so that a change of load on the machine reaches all of them
// alike; the ratios printed at the end come from these rounds.
void BM_Interleaved(benchmark::State &state)
{
    IOManager one(1, false), two(2, false);
    for (auto _ : state) {
        double total = 0;
        auto take = [&](const std::string &name, const std::function<void()> &copy) {
            long faults = minorFaults();
            double cpu = cpuSeconds();
            double s = timeOnce(copy);
            g_cpu[name].push_back(cpuSeconds() - cpu);
            g_faults[name].push_back(double(minorFaults() - faults) / (kSize / 65536));
            g_seconds[name].push_back(s);
            total += s;
        };
        take("read/write loop", readWriteLoop);
        take("through memory, I/O manager of 1 thread", [&] { copyOn(one, copyThroughMemory); });
        take("through memory, I/O manager of 2 threads", [&] { copyOn(two, copyThroughMemory); });
        take("through memory, blocking", [] { copyThroughMemory(nullptr); });
        take("cat", runCat);
        take("kernel copy, I/O manager of 1 thread", [&] { copyOn(one); });
        take("kernel copy, I/O manager of 2 threads", [&] { copyOn(two); });
        take("kernel copy, blocking", [] { copyWith(nullptr); });
        state.SetIterationTime(total);
    }
}

BENCHMARK(BM_Cat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TransferStreamOnIOManager)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_TransferStreamBlocking)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Interleaved)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

void printGroup(const char *title, const std::string &floor, const std::vector<std::string> &rows)
{
    double base = kivobench::median(g_seconds[floor]);
    double baseCpu = kivobench::median(g_cpu[floor]);
    std::printf("%s (ratio to %s; wall clock, then processor time):\n", title, floor.c_str());
    for (const std::string &name : rows) {
        double s = kivobench::median(g_seconds[name]);
        double cpu = kivobench::median(g_cpu[name]);
        std::printf("  %-45s %6.0f MiB/s %5.2f   %5.0f ms cpu %5.2f   %5.2f faults/chunk\n",
                    name.c_str(), 256.0 / s, base / s, cpu * 1e3, baseCpu / cpu,
                    kivobench::median(g_faults[name]));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    files();
    // Warm the page cache for the input.
    std::system(("cat " + files().in + " > /dev/null").c_str());
    benchmark::RunSpecifiedBenchmarks();
    if (g_seconds.count("cat")) {
        std::printf("\n256 MiB file -> file, taking turns (median of %zu rounds)\n",
                    g_seconds["cat"].size());
        printGroup("Through memory", "read/write loop",
                   {"read/write loop", "through memory, I/O manager of 1 thread",
                    "through memory, I/O manager of 2 threads", "through memory, blocking"});
        printGroup("Kernel copy (copy_file_range)", "cat",
                   {"cat", "kernel copy, I/O manager of 1 thread",
                    "kernel copy, I/O manager of 2 threads", "kernel copy, blocking"});
    }
    benchmark::Shutdown();
    return 0;
}
