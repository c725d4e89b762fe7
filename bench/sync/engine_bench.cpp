// The whole engine, as the suite in tests/e2e runs it (a client process against the TLS stand-in):
// the first sync of many small files from the service into an empty folder and of as many local
// files up, each beside curl moving the same bytes to the same listener with the engine's number of
// connections (4 down, 1 up: "zosync.conns", "zosync.connsforupload"); the median latency of a
// local save until the service has it and of another device's change until the local file has it;
// the client's resident memory with many files in sync.
//
// KIVO_BENCH_FILES sets the number of small files (10,000 when unset), KIVO_BENCH_LATENCY_RUNS
// the samples of each latency (20), KIVO_BENCH_MEMORY_FILES the files of the memory run (100,000).
// The clients log at the client's default levels, as a user runs it (the first sync's counters
// carry default_log=1); KIVO_BENCH_SUITE_LOG=1 makes them log as the suite's do (every "zosync"
// logger at VERBOSE, each line flushed to disk), which shows what that logging costs.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "e2e/e2e_util.h"
#include "peers/shell.h"

namespace {

using Clock = std::chrono::steady_clock;

int envCount(const char *name, int fallback)
{
    const char *v = ::getenv(name);
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// The suite outside a test: its stand-in, account and clients.
class Ground : public e2e::Suite
{
public:
    void TestBody() override {}
    std::string caFile() { return side.caFile(); }
    std::string baseUri() { return side.standIn().uri(true); }
};

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

size_t filesIn(const std::string &folder)
{
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec))
        n += it->is_regular_file(ec);
    return n;
}

// The client's memory from /proc: resident now and its peak (VmRSS, VmHWM), in bytes.
std::pair<long, long> memoryOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long rss = 0, hwm = 0;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0)
            rss = std::atol(line.c_str() + 6) * 1024;
        if (line.compare(0, 6, "VmHWM:") == 0)
            hwm = std::atol(line.c_str() + 6) * 1024;
    }
    return {rss, hwm};
}

// The object name of a file below the sync root as one request path segment.
std::string namedObjectUri(const std::string &base, const std::string &relative)
{
    std::string out = base + "/namedObjects/1/";
    for (unsigned char c : e2e::remotePath(relative)) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

double g_curlDown = 0, g_curlUp = 0;

// Waits for the client to be quiet and gives when its work ended: the last time it reported going
// idle during the quiet check, or the start of the check when it was idle already. The quiet
// window itself (the settle time, and another round when the service was still busy) only
// confirms that nothing more happens, so it is not counted.
bool quietSince(Ground &g, e2e::Client &c, int timeoutMs, Clock::time_point &ended)
{
    const size_t from = c.lineCount();
    const Clock::time_point asked = Clock::now();
    if (!g.quietOf({&c}, timeoutMs))
        return false;
    ended = asked;
    const std::vector<std::string> lines = c.lines();
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i] == "IDLE")
            ended = std::max(ended, c.lineTime(i));
    return true;
}

bool defaultLog()
{
    const char *v = ::getenv("KIVO_BENCH_SUITE_LOG");
    return !(v && std::string(v) == "1");
}

e2e::ClientOptions benchClientOptions()
{
    e2e::ClientOptions options;
    if (defaultLog())
        options.extraSettings.push_back("log.verbosemask=");
    return options;
}

// Files stored straight into the service ("size" bytes each, by the stand-in's pattern).
void storeMany(Ground &g, int n, int size)
{
    g.side.control("POST", "objects",
                   R"({"container": 1, "prefix": "/sync/1/f", "count": )" + std::to_string(n) +
                       R"(, "size": )" + std::to_string(size) + "}");
}

void BM_CurlFloorFirstSync(benchmark::State &state)
{
    const int n = envCount("KIVO_BENCH_FILES", 10000);
    Ground g;
    storeMany(g, n, 4096);
    const std::string dir = g.root + "/curl";
    e2e::makeDirs(dir);
    std::string downConfig = dir + "/down.curl", upConfig = dir + "/up.curl";
    {
        std::ofstream down(downConfig), up(upConfig);
        const int width = static_cast<int>(std::to_string(n).size());
        for (int i = 0; i < n; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%0*d", width, i);
            down << "url = \"" << namedObjectUri(g.baseUri(), name) << "\"\noutput = \"" << dir
                 << "/" << name << "\"\n";
            up << "url = \"" << namedObjectUri(g.baseUri(), std::string("up-") + name)
               << "\"\nupload-file = \"" << dir << "/" << name << "\"\noutput = \"/dev/null\"\n";
        }
    }
    const std::string common = "curl -sS --no-progress-meter --fail --parallel --cacert " +
                               kivotest::shellQuote(g.caFile());
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (std::system((common + " --parallel-max 4 -K " + kivotest::shellQuote(downConfig))
                            .c_str()) != 0) {
            state.SkipWithError("the curl downloads failed");
            break;
        }
        g_curlDown = seconds(start);
        start = Clock::now();
        if (std::system((common +
                         " --parallel-max 1 -H 'Content-Encoding: x-ciphertext' -H 'X-Meta: "
                         "bench=1' -H 'Expect:' -K " +
                         kivotest::shellQuote(upConfig))
                            .c_str()) != 0) {
            state.SkipWithError("the curl uploads failed");
            break;
        }
        g_curlUp = seconds(start);
        state.SetIterationTime(g_curlDown + g_curlUp);
        state.counters["files"] = n;
        state.counters["down_s"] = g_curlDown;
        state.counters["up_s"] = g_curlUp;
    }
}

// The engine's first sync of the same files into an empty folder (from the client's start until
// every file is there and the client is quiet), then of as many new local files up.
void BM_EngineFirstSync(benchmark::State &state)
{
    const int n = envCount("KIVO_BENCH_FILES", 10000);
    for (auto _ : state) {
        Ground g;
        storeMany(g, n, 4096);
        e2e::Client &c = g.addClient("alpha", "alpha");
        Clock::time_point start = Clock::now();
        c.start(benchClientOptions());
        Clock::time_point ended;
        if (!e2e::eventually([&] { return filesIn(c.folder) >= size_t(n); }, 1800000) ||
            !quietSince(g, c, 600000, ended)) {
            state.SkipWithError("the first sync down did not finish");
            break;
        }
        const double down = std::chrono::duration<double>(ended - start).count();
        c.quit();
        e2e::makeDirs(c.folder + "/up");
        for (int i = 0; i < n; ++i)
            e2e::writeFile(c.folder + "/up/u" + std::to_string(i), e2e::randomBytes(4096, 7000 + i));
        const std::int64_t ordinal = g.counters().ordinal;
        start = Clock::now();
        c.start(benchClientOptions());
        if (!e2e::eventually([&] { return g.counters().ordinal >= ordinal + n; }, 1800000) ||
            !quietSince(g, c, 600000, ended)) {
            state.SkipWithError("the first sync up did not finish");
            break;
        }
        const double up = std::chrono::duration<double>(ended - start).count();
        state.SetIterationTime(down + up);
        state.counters["files"] = n;
        state.counters["down_s"] = down;
        state.counters["up_s"] = up;
        state.counters["default_log"] = defaultLog() ? 1 : 0;
        if (g_curlDown > 0) {
            state.counters["down_ratio_to_curl"] = g_curlDown / down;
            state.counters["up_ratio_to_curl"] = g_curlUp / up;
        }
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A local save until the service lists the new version, and another device's change until the
// local file has it; medians (seconds). The clients' quiesce time is 500 ms here.
void BM_EngineLatency(benchmark::State &state)
{
    const int runs = envCount("KIVO_BENCH_LATENCY_RUNS", 20);
    for (auto _ : state) {
        Ground g;
        e2e::Client &c = g.addClient("alpha", "alpha");
        c.start(benchClientOptions());
        if (!g.quietOf({&c}, 120000)) {
            state.SkipWithError("the client did not start");
            break;
        }
        std::vector<double> save, remote;
        for (int i = 0; i < runs; ++i) {
            const std::string name = "save" + std::to_string(i) + ".txt";
            Clock::time_point start = Clock::now();
            e2e::writeFile(c.path(name), "saved " + std::to_string(i));
            if (!e2e::eventually([&] { return g.describe(name) != "{}"; }, 60000)) {
                state.SkipWithError("a save never reached the service");
                return;
            }
            save.push_back(seconds(start));
            const std::string other = "remote" + std::to_string(i) + ".txt";
            const std::string content = "from another device " + std::to_string(i);
            start = Clock::now();
            g.storeRemote(other, content);
            if (!e2e::eventually([&] { return e2e::readFile(c.path(other)) == content; }, 60000)) {
                state.SkipWithError("a remote change never reached the folder");
                return;
            }
            remote.push_back(seconds(start));
        }
        state.SetIterationTime(median(save) + median(remote));
        state.counters["save_median_s"] = median(save);
        state.counters["remote_median_s"] = median(remote);
        state.counters["quiesce_s"] = 0.5;
        state.counters["runs"] = runs;
    }
}

// The client's memory once many files are in sync.
void BM_EngineMemory(benchmark::State &state)
{
    const int n = envCount("KIVO_BENCH_MEMORY_FILES", 100000);
    for (auto _ : state) {
        Ground g;
        storeMany(g, n, 64);
        e2e::Client &c = g.addClient("alpha", "alpha");
        c.start(benchClientOptions());
        if (!e2e::eventually([&] { return filesIn(c.folder) >= size_t(n); }, 3600000) ||
            !g.quietOf({&c}, 600000)) {
            state.SkipWithError("the files did not all arrive");
            break;
        }
        std::pair<long, long> memory = memoryOf(c.pid());
        state.counters["files"] = n;
        state.counters["rss_MB"] = memory.first / 1e6;
        state.counters["peak_rss_MB"] = memory.second / 1e6;
        state.counters["rss_bytes_per_file"] = double(memory.first) / n;
    }
}

}  // namespace

BENCHMARK(BM_CurlFloorFirstSync)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_EngineFirstSync)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_EngineLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_EngineMemory)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
