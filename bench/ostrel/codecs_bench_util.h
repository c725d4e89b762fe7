#pragma once
// Shared pieces of the codec benchmarks: sample data, a parent that discards what it gets, timing
// of outside programs, and a registry of measured rates so that each program can print the ratio
// of our stream to its outside peer measured in the same run.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "ostrel/buffer.h"
#include "ostrel/streams/stream.h"

namespace kivobench {

// Text-like bytes with stretches of noise: compresses to roughly a third, like logs and documents.
inline std::string sampleData(size_t n, unsigned seed = 1)
{
    static const char *words[] = {"sync ",  "folder ", "upload ", "chunk ",      "patch ",
                                  "the ",   "key ",    "\n",      "2026-12-14 ", "kivosync ",
                                  "error ", "file ",   "remote ", "local ",      "0x7f3a "};
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n + 32);
    while (s.size() < n) {
        if (rng() % 16 == 0) {
            for (int i = 0; i < 24; ++i)
                s += static_cast<char>(rng() & 0xFF);
        } else {
            s += words[rng() % (sizeof(words) / sizeof(words[0]))];
        }
    }
    s.resize(n);
    return s;
}

class NullSink : public Ostrel::Stream
{
public:
    bool canWrite() override { return true; }
    using Stream::write;
    size_t write(const Ostrel::Buffer &, size_t length) override
    {
        written += length;
        return length;
    }
    size_t written = 0;
};

// Ratios compare processor time (user plus system), not wall-clock time: the machine is shared,
// and openssl speed itself counts processor time. Wall-clock rates are shown as counters too.

// Processor seconds used so far by the calling thread.
inline double threadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Processor seconds used by finished child processes.
inline double childrenCpuSeconds()
{
    rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

struct CommandTime
{
    double wall = -1, cpu = -1;  // negative when the command failed
};

// One run of a shell command (the shell's own small share included).
inline CommandTime timeCommand(const std::string &command)
{
    double cpuBefore = childrenCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    int status = std::system(command.c_str());
    CommandTime t;
    if (status != 0)
        return t;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.cpu = childrenCpuSeconds() - cpuBefore;
    return t;
}

// One run of a shell command less one run of startUp, the same program given no work (say, an
// empty input): what is left is the time of the work, not of starting the program.
inline CommandTime timeCommandWork(const std::string &command, const std::string &startUp)
{
    CommandTime idle = timeCommand(startUp);
    CommandTime t = timeCommand(command);
    if (idle.wall < 0 || t.wall < 0)
        return CommandTime();
    t.wall = std::max(t.wall - idle.wall, 1e-9);
    t.cpu = std::max(t.cpu - idle.cpu, 1e-9);
    return t;
}

// Bytes per second by name (the best iteration, the same rule for both sides of a ratio), filled
// by the benchmarks, read by printRatio.
inline std::map<std::string, double> &rates()
{
    static std::map<std::string, double> r;
    return r;
}

// cpuSeconds decides the ratio; wallSeconds only shows as a counter (0: not known).
inline void recordRate(benchmark::State &state, const std::string &name, double bytes,
                       double cpuSeconds, double wallSeconds = 0)
{
    if (cpuSeconds <= 0) {
        state.SkipWithError("timing failed");
        return;
    }
    double rate = bytes / cpuSeconds;
    double &best = rates()[name];
    if (rate > best)
        best = rate;
    state.counters["cpu MB/s"] = rate / 1e6;
    if (wallSeconds > 0)
        state.counters["wall MB/s"] = bytes / wallSeconds / 1e6;
}

// Runs `openssl speed -evp <cipher> -bytes 16384 -seconds 2` and returns its last figure for the
// line that starts with label: thousands of bytes per processor second, or -1 when it gave none.
// The iteration's time is the command's wall time.
inline double opensslSpeedKilo(benchmark::State &state, const std::string &cipher,
                               const std::string &label)
{
    auto start = std::chrono::steady_clock::now();
    std::string command = "openssl speed -evp " + cipher + " -bytes 16384 -seconds 2 2>/dev/null";
    std::string format = label + " %lfk";
    FILE *p = popen(command.c_str(), "r");
    double kilo = -1;
    char line[512];
    while (p && fgets(line, sizeof(line), p)) {
        double v;
        if (std::sscanf(line, format.c_str(), &v) == 1)
            kilo = v;
    }
    if (p)
        pclose(p);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return kilo;
}

inline void printRatio(const std::string &ours, const std::string &theirs, double target)
{
    auto &r = rates();
    if (!r.count(ours) || !r.count(theirs) || r[theirs] <= 0) {
        std::printf("ratio %s / %s: not measured\n", ours.c_str(), theirs.c_str());
        return;
    }
    double ratio = r[ours] / r[theirs];
    std::printf(
        "ratio %s / %s = %.2f (%.1f vs %.1f MB per processor second; target at least %.2f)\n",
        ours.c_str(), theirs.c_str(), ratio, r[ours] / 1e6, r[theirs] / 1e6, target);
}

}  // namespace kivobench
