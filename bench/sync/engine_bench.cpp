// The whole engine, as the suite in tests/e2e runs it (a client process against the TLS stand-in):
// the first sync of many small files from the service into an empty folder and of as many local
// files up, each beside curl moving the same bytes to the same listener with the engine's number of
// connections (4 down, 1 up: "zosync.conns", "zosync.connsforupload"); the median latency of a
// local save until the service has it and of another device's change until the local file has it;
// the client's resident memory with many files in sync.
//
// The files down are stored as another client leaves them, as containers readable with the
// account's key (see storeMany); curl reads each as the client does (by path and version,
// "Accept-Encoding: x-pallox") and every answer is checked to be a whole container. The client's
// placed files are checked against the stored content, untimed.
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
#include "ostrel/uri.h"
#include "peers/shell.h"
#include "sync/transfer/send_job.h"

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

// Every regular file directly in folder holds content.
bool sameContent(const std::string &folder, const std::string &content)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->is_regular_file(ec) && e2e::readFile(it->path().string()) != content)
            return false;
    }
    return !ec;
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

// n files of "size" bytes below the sync root (f0000, f0001, ...) as another device leaves them:
// one file of bytes that do not compress is put up through a send job, as a client uploads it (a
// container compressed and enciphered with the account's default key, its plaintext SHA-1 in the
// metadata), outside the sync root; the stand-in then gives every name a version of its own
// holding that stored container, as a client storing the same content under many names does (it
// sends the content once and names it again by its id). False when the upload failed.
bool storeMany(Ground &g, int n, int size)
{
    const std::string seed = "bench-seed";
    e2e::writeFile(g.side.local(seed), e2e::randomBytes(size, 4242));
    Sync::SendJob::ptr job = g.side.fileJob(seed, "/bench/" + seed);
    g.side.send(job);
    if (job->state.load() != Sync::TransferJob::COMPLETE)
        return false;
    g.side.control("POST", "objects",
                   R"({"container": 1, "prefix": "/sync/1/f", "count": )" + std::to_string(n) +
                       R"(, "like": "/bench/)" + seed + R"("})");
    return true;
}

// Every file below the sync root with its newest version's id, as the client's listing gives it.
std::vector<std::pair<std::string, std::string>> listedVersions(Ground &g)
{
    std::vector<std::pair<std::string, std::string>> out;
    g.side.run(
        [&] {
            Kelvane::VandrilClient::ListOptions o;
            o.Prefix = "/sync/1/";
            o.Recurse = true;
            o.IncludeVersions = true;
            g.side.storage->list(o, [&](const Kelvane::NamedObject &object) {
                if (object.isDirectory || object.deleted || object.versions.empty())
                    return;
                const Kelvane::ObjectVersion &v =
                    *object.versions.get<Kelvane::NamedObject::ByStime>().rbegin();
                out.emplace_back(object.fullpath, v.versionId);
            });
        },
        600000);
    return out;
}

// Checks curl's write-out of the container reads ("status size length coding" a line): every read
// answered 200 with a whole x-pallox body, as many reads as files, and what curl counted is on
// disk. An empty string when all is well, else the fault.
std::string checkContainerReads(const std::string &writeOut, size_t expected,
                                const std::vector<std::string> &outputs)
{
    std::ifstream in(writeOut);
    std::string line;
    size_t reads = 0;
    std::uint64_t counted = 0, onDisk = 0;
    while (std::getline(in, line)) {
        char coding[64] = {0};
        int status = 0;
        unsigned long long size = 0, length = 0;
        if (std::sscanf(line.c_str(), "%d %llu %llu %63s", &status, &size, &length, coding) != 4)
            return "a curl read gave no status, size, length and coding: " + line;
        if (status != 200 || std::string(coding) != "x-pallox")
            return "a curl read was not answered with a container: " + line;
        if (size != length || size == 0)
            return "a curl read did not come back whole: " + line;
        ++reads;
        counted += size;
    }
    if (reads != expected)
        return "curl reported " + std::to_string(reads) + " container reads of " +
               std::to_string(expected);
    for (const std::string &path : outputs) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0)
            onDisk += static_cast<std::uint64_t>(st.st_size);
    }
    if (counted != onDisk)
        return "the containers curl wrote differ in size from what it read";
    return std::string();
}

void BM_CurlFloorFirstSync(benchmark::State &state)
{
    const int n = envCount("KIVO_BENCH_FILES", 10000);
    Ground g;
    if (!storeMany(g, n, 4096)) {
        state.SkipWithError("the stored file could not be put up");
        return;
    }
    const std::string dir = g.root + "/curl";
    e2e::makeDirs(dir);
    // Each file read as the client reads it: by path and version, as a container.
    const std::vector<std::pair<std::string, std::string>> listed = listedVersions(g);
    if (listed.size() != size_t(n)) {
        state.SkipWithError("the listing did not give every stored file");
        return;
    }
    std::string downConfig = dir + "/down.curl", upConfig = dir + "/up.curl";
    std::string writeOut = dir + "/down.out";
    std::vector<std::string> outputs;
    {
        // curl keeps the containers as they came; the uploads send files of the plaintext's
        // size, written here untimed.
        e2e::makeDirs(dir + "/plain");
        const std::string plain = e2e::readFile(g.side.local("bench-seed"));
        std::ofstream down(downConfig), up(upConfig);
        for (const auto &file : listed) {
            const std::string name = file.first.substr(file.first.rfind('/') + 1);
            outputs.push_back(dir + "/" + name);
            down << "url = \"" << g.baseUri() << "/namedObjects/1/"
                 << Ostrel::escapeComponent(file.first) << "?versionId=" << file.second
                 << "\"\noutput = \"" << outputs.back() << "\"\n";
            e2e::writeFile(dir + "/plain/" + name, plain);
            up << "url = \"" << namedObjectUri(g.baseUri(), std::string("up-") + name)
               << "\"\nupload-file = \"" << dir << "/plain/" << name
               << "\"\noutput = \"/dev/null\"\n";
        }
    }
    const std::string common = "curl -sS --no-progress-meter --fail --parallel --cacert " +
                               kivotest::shellQuote(g.caFile());
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (std::system((common +
                         " --parallel-max 4 -H 'Accept-Encoding: x-pallox'"
                         " -w '%{http_code} %{size_download} %header{content-length}"
                         " %header{content-encoding}\\n' -K " +
                         kivotest::shellQuote(downConfig) + " > " + kivotest::shellQuote(writeOut))
                            .c_str()) != 0) {
            state.SkipWithError("the curl downloads failed");
            break;
        }
        g_curlDown = seconds(start);
        const std::string fault = checkContainerReads(writeOut, listed.size(), outputs);
        if (!fault.empty()) {
            state.SkipWithError(fault.c_str());
            break;
        }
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
        if (!storeMany(g, n, 4096)) {
            state.SkipWithError("the stored file could not be put up");
            break;
        }
        e2e::Client &c = g.addClient("alpha", "alpha");
        const std::int64_t requestsBefore = g.counters().requests;
        Clock::time_point start = Clock::now();
        c.start(benchClientOptions());
        Clock::time_point ended;
        if (!e2e::eventually([&] { return filesIn(c.folder) >= size_t(n); }, 1800000) ||
            !quietSince(g, c, 600000, ended)) {
            state.SkipWithError("the first sync down did not finish");
            break;
        }
        const double down = std::chrono::duration<double>(ended - start).count();
        const std::int64_t downRequests = g.counters().requests - requestsBefore;
        if (!sameContent(c.folder, e2e::readFile(g.side.local("bench-seed")))) {
            state.SkipWithError("a file placed by the first sync down differs from the stored one");
            break;
        }
        // Every file shares its content: a client that copied placed files to the others instead
        // of reading each would not be measured against curl's n reads. The phase's requests (its
        // listing and sign-in among them) are a coarse count of the reads: it catches copying on
        // any scale, not a handful of files.
        if (downRequests < n) {
            state.SkipWithError("the first sync down read fewer files than it placed");
            break;
        }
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
        state.counters["down_requests"] = static_cast<double>(downRequests);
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
        if (!storeMany(g, n, 64)) {
            state.SkipWithError("the stored file could not be put up");
            break;
        }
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
