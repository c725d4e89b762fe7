// Decompression through the stream pipeline against the command-line tools, on the same real
// mixed input (the first 64 MiB of a tar of /usr/share and /usr/lib, compressed once with gzip -6
// and xz -6): `gzip -d` and `xz -d` writing a file, against transferStream from the decoding
// stream over a file into a file, and against a plain read(void*) loop over the same stream. The
// rows take turns in every round, so a change of load reaches all of them alike; the summary
// prints medians and the ratio to the tool. It also counts the page faults each copy takes per
// 64 KiB chunk: in steady state a copy should reuse its memory, not grow the heap for every chunk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "bench/ostrel/bench_counters.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/streams/file.h"
#include "ostrel/streams/lzma2.h"
#include "ostrel/streams/transfer.h"
#include "ostrel/streams/zlib.h"

extern char **environ;

using namespace Ostrel;

namespace {

const size_t kSize = 64u << 20;
const size_t kChunk = 65536;

// The input is made once per machine and kept: compressing 64 MiB with xz -6 takes a while.
struct Files
{
    Files()
    {
        const char *cache = getenv("KIVO_BENCH_CACHE");
        dir = cache ? cache : "/tmp/kivobench-cache";
        ::mkdir(dir.c_str(), 0700);
        tar = dir + "/usr-64m.tar";
        gz = tar + ".gz";
        xz = tar + ".xz";
        make(tar, "tar -cf - /usr/share /usr/lib 2>/dev/null | head -c " + std::to_string(kSize));
        make(gz, "gzip -6 -c " + tar);
        make(xz, "xz -6 -T1 -c " + tar);
        char pattern[] = "/tmp/kivobench-XXXXXX";
        outDir = mkdtemp(pattern);
        out = outDir + "/out";
    }
    ~Files()
    {
        ::unlink(out.c_str());
        ::rmdir(outDir.c_str());
    }
    // Runs the shell command into a temporary name and renames it, so that a run that was
    // interrupted never leaves a short file behind.
    static void make(const std::string &path, const std::string &command)
    {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && st.st_size > 0)
            return;
        std::string tmp = path + ".tmp" + std::to_string(::getpid());
        if (std::system((command + " > " + tmp).c_str()) != 0 ||
            ::rename(tmp.c_str(), path.c_str()) != 0) {
            std::fprintf(stderr, "cannot make %s\n", path.c_str());
            std::abort();
        }
    }
    std::string dir, tar, gz, xz, outDir, out;
};

Files &files()
{
    static Files f;
    return f;
}

void runTool(const char *tool, const std::string &in)
{
    int fd = ::open(files().out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    std::vector<char *> argv;
    std::string path = std::string("/usr/bin/") + tool;
    argv.push_back((char *)path.c_str());
    argv.push_back((char *)"-d");
    argv.push_back((char *)"-c");
    if (std::string(tool) == "xz")
        argv.push_back((char *)"-T1");
    argv.push_back((char *)in.c_str());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    int status;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::abort();
}

Stream::ptr decoder(bool xz, IOManager *io)
{
    auto file = boost::make_shared<FileStream>(xz ? files().xz : files().gz, FileStream::READ,
                                               FileStream::OPEN_EXISTING, io);
    if (xz)
        return boost::make_shared<LZMAStream>(file);
    return boost::make_shared<GzipStream>(file);
}

void transferInto(bool xz, IOManager *io)
{
    Stream::ptr in = decoder(xz, io);
    FileStream out(files().out, FileStream::WRITE, FileStream::CREATE_ALWAYS, io);
    if (transferStream(in, out) != kSize)
        std::abort();
    out.close();
}

// The same stream read into one array of the chunk size, written out with write(void*).
void readLoopInto(bool xz, IOManager *io)
{
    Stream::ptr in = decoder(xz, io);
    FileStream out(files().out, FileStream::WRITE, FileStream::CREATE_ALWAYS, io);
    std::vector<char> chunk(kChunk);
    size_t total = 0;
    while (size_t n = in->read(chunk.data(), chunk.size())) {
        for (size_t done = 0; done < n;)
            done += out.write(chunk.data() + done, n - done);
        total += n;
    }
    if (total != kSize)
        std::abort();
    out.close();
}

// Runs the copy on a fiber of the I/O manager and waits for it from this (outside) thread.
void on(IOManager &io, const std::function<void(IOManager *)> &copy)
{
    std::atomic<bool> done(false);
    io.schedule([&] {
        copy(&io);
        done = true;
    });
    while (!done.load())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

long minorFaults()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

struct Sample
{
    double seconds;
    double faultsPerChunk;
};
std::map<std::string, std::vector<Sample>> g_samples;
std::vector<std::string> g_order;

Sample timeOnce(const std::function<void()> &copy)
{
    ::unlink(files().out.c_str());
    ::sync();
    long faults = minorFaults();
    auto start = std::chrono::steady_clock::now();
    copy();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return Sample{s, double(minorFaults() - faults) / (kSize / kChunk)};
}

void BM_Interleaved(benchmark::State &state)
{
    IOManager one(1, false), two(2, false);
    for (auto _ : state) {
        double total = 0;
        auto take = [&](const std::string &name, const std::function<void()> &copy) {
            Sample s = timeOnce(copy);
            if (!g_samples.count(name))
                g_order.push_back(name);
            g_samples[name].push_back(s);
            total += s.seconds;
        };
        for (bool xz : {false, true}) {
            std::string codec = xz ? "xz" : "gzip";
            take(codec + " -d", [&] { runTool(codec.c_str(), xz ? files().xz : files().gz); });
            take(codec + ": transferStream, I/O manager of 1 thread",
                 [&] { on(one, [&](IOManager *io) { transferInto(xz, io); }); });
            take(codec + ": transferStream, I/O manager of 2 threads",
                 [&] { on(two, [&](IOManager *io) { transferInto(xz, io); }); });
            take(codec + ": transferStream, blocking", [&] { transferInto(xz, nullptr); });
            take(codec + ": read(void*) loop, blocking", [&] { readLoopInto(xz, nullptr); });
        }
        state.SetIterationTime(total);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // KIVO_BENCH_ROUNDS shortens (or lengthens) the run; the default gives stable medians.
    const char *rounds = getenv("KIVO_BENCH_ROUNDS");
    benchmark::RegisterBenchmark("BM_Interleaved", BM_Interleaved)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(rounds ? std::max(1, atoi(rounds)) : 7);
    files();
    std::system(("cat " + files().gz + " " + files().xz + " > /dev/null").c_str());
    benchmark::RunSpecifiedBenchmarks();
    if (!g_order.empty()) {
        std::printf(
            "\n64 MiB of tar decompressed into a file, taking turns (median of %zu rounds):\n",
            g_samples[g_order[0]].size());
        std::printf("  %-48s %9s %7s %15s\n", "", "MiB/s", "ratio", "faults/chunk");
        double tool = 0;
        for (const std::string &name : g_order) {
            std::vector<double> seconds, faults;
            for (const Sample &s : g_samples[name]) {
                seconds.push_back(s.seconds);
                faults.push_back(s.faultsPerChunk);
            }
            double s = kivobench::median(seconds);
            if (name.find(':') == std::string::npos)
                tool = s;
            std::printf("  %-48s %9.0f %7.2f %15.2f\n", name.c_str(), 64.0 / s, tool / s,
                        kivobench::median(faults));
        }
    }
    benchmark::Shutdown();
    return 0;
}
