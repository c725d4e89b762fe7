// transferStream copying a 256 MiB file to another file, against cat doing the same, measured in
// the same run on the same files (page-cache warm). Prints the throughput ratio at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "ostrel/iomanager_iocp.h"
#include <boost/make_shared.hpp>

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

// Seconds per copy of each benchmark, for the ratios printed at the end.
std::map<std::string, std::vector<double>> g_seconds;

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
    auto in = boost::make_shared<FileStream>(files().in, FileStream::READ, FileStream::OPEN_EXISTING, io);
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
            double s = timeOnce(copy);
            g_seconds[name].push_back(s);
            total += s;
        };
        take("cat", runCat);
        take("transferStream on an I/O manager of 1 thread", [&] { copyOn(one); });
        take("transferStream on an I/O manager of 2 threads", [&] { copyOn(two); });
        take("transferStream blocking, no scheduler", [] { copyWith(nullptr); });
        take("through memory, I/O manager of 1 thread", [&] { copyOn(one, copyThroughMemory); });
        take("through memory, I/O manager of 2 threads", [&] { copyOn(two, copyThroughMemory); });
        take("through memory, blocking", [] { copyThroughMemory(nullptr); });
        state.SetIterationTime(total);
    }
}

BENCHMARK(BM_Cat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TransferStreamOnIOManager)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TransferStreamBlocking)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Interleaved)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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
        double cat = median(g_seconds["cat"]);
        std::printf("\n256 MiB file -> file, taking turns (median of %zu rounds), and ratio to cat:\n",
                    g_seconds["cat"].size());
        for (auto &entry : g_seconds) {
            double s = median(entry.second);
            std::printf("  %-45s %8.0f MiB/s   %.2f\n", entry.first.c_str(), 256.0 / s, cat / s);
        }
    }
    benchmark::Shutdown();
    return 0;
}
