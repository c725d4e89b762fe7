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
// curl's uploads are the engine's own: the containers its encoding makes of the same files, each
// PUT whole with the headers and metadata the engine sends for a new file, every answer checked
// (201). The engine's up time also holds waits curl has none of (start-up and sign-in, the scan,
// the scan quiesce, the hand-on of the changes to the send queue, the send queue's delay): the
// time until its first upload started is given as up_first_upload_s, and the ratio with it taken
// out as up_stream_ratio_to_curl. The stand-in, one Python process, sets the pace of both: its
// processor time per uploaded file is counted for each (up_standin_cpu_ms_per_file), beside the
// engine's protocol requests per file (long polls left out) and the client's own processor time
// per file, down and up. The floor of that processor time is the same file operations done
// directly in this program (BM_DirectFileOperationsFloor: a temporary file opened, written and
// closed, renamed into place, one snapshot row committed, per file); the first sync gives its
// processor time per file against it (down_cpu_ratio_to_direct, up_cpu_ratio_to_direct), and
// against that floor with curl's own processor time per file for the same transfers added
// (down_curl_cpu_ms_per_file, up_curl_cpu_ms_per_file; *_cpu_ratio_to_direct_and_curl).
//
// KIVO_BENCH_KEEP=<folder> keeps, for a closer look, the up phase's client log, the stand-in's
// record of the last requests and the client's printed lines with the seconds since its start.
//
// The memory runs take 25,000, 50,000 and 100,000 files: the client's resident memory once they
// are in sync and its peak during the first sync, each also per file.
//
// KIVO_BENCH_FILES sets the number of small files (10,000 when unset), KIVO_BENCH_LATENCY_RUNS
// the samples of each latency (20), KIVO_BENCH_MEMORY_FILES one size of the memory run in place
// of the three.
// The clients log at the client's default levels, as a user runs it (the first sync's counters
// carry default_log=1); KIVO_BENCH_SUITE_LOG=1 makes them log as the suite's do (every "zosync"
// logger at VERBOSE, each line flushed to disk), which shows what that logging costs.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "curl_reads.h"
#include "e2e/e2e_util.h"
#include "kelvane/metadata.h"
#include "ostrel/string.h"
#include "ostrel/uri.h"
#include "peers/shell.h"
#include "sync/db/sqlite_snapshot.h"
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

// Reads every line the client has printed by now (bounded).
void readPrinted(e2e::Client &c)
{
    for (int i = 0; i < 1000; ++i) {
        const size_t read = c.lineCount();
        c.pump(0);
        if (c.lineCount() == read)
            return;
    }
}

// Waits (bounded) for done, reading the client's lines as they come: each then carries the time
// it was printed (the end of a phase is taken from them), and the client never holds lines back
// for a reader that does not come, which it would keep in memory and a memory run would count as
// the engine's. done is asked at most every 20 ms.
bool waitReading(e2e::Client &c, const std::function<bool()> &done, int timeoutMs)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Clock::time_point asked;
    for (;;) {
        readPrinted(c);
        const Clock::time_point now = Clock::now();
        if (now - asked >= std::chrono::milliseconds(20)) {
            asked = now;
            if (done())
                return true;
        }
        if (now > end)
            return false;
        c.pump(20);  // returns early once a line came
    }
}

// Waits (bounded) until the client's folder holds n regular files. Walking a folder of many
// files takes the harness tens of milliseconds, on the cores the client and the stand-in run on:
// it is walked once the client has told of n finished downloads, else every 2 s.
bool waitPlaced(e2e::Client &c, size_t n, int timeoutMs)
{
    size_t told = 0, countedTo = c.lineCount();
    Clock::time_point walked = Clock::now();
    return waitReading(
        c,
        [&] {
            told += c.count("DOWNLOAD_SUCCESS", std::string(), countedTo);
            countedTo = c.lineCount();
            if (told < n && Clock::now() - walked < std::chrono::seconds(2))
                return false;
            walked = Clock::now();
            return filesIn(c.folder) >= n;
        },
        timeoutMs);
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

// The processor time a process has used so far (user and system), in seconds; 0 when unknown.
double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which is in parentheses and may hold spaces.
    std::string::size_type close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13 && (fields >> field); ++i) {
    }
    fields >> user >> system;
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

double g_curlDown = 0, g_curlUp = 0;
// The direct operations' processor time per file, in milliseconds (0 until measured).
double g_directCpuMs = 0;

double rusageSeconds(int who)
{
    struct rusage usage;
    ::getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

double ownCpuSeconds()
{
    return rusageSeconds(RUSAGE_SELF);
}

// The processor time of the programs this one has run to their end (curl and its shell).
double endedChildrenCpuSeconds()
{
    return rusageSeconds(RUSAGE_CHILDREN);
}

// curl's own processor time per file of its last run, down and up, in milliseconds: what the
// transfers alone cost a client that does nothing else with the files.
double g_curlDownCpuMs = 0, g_curlUpCpuMs = 0;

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

// The bytes curl wrote to the given files.
std::uint64_t bytesOnDisk(const std::vector<std::string> &outputs)
{
    std::uint64_t onDisk = 0;
    for (const std::string &path : outputs) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0)
            onDisk += static_cast<std::uint64_t>(st.st_size);
    }
    return onDisk;
}

// A text as a double-quoted string of a curl config file.
std::string curlQuoted(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The uploads of the first sync up as curl sends them: for each of the new local files the
// engine's up phase writes (the same names and bytes), the container the engine's encoding makes
// of it, with the headers and metadata the engine sends for a new file (a whole baseline in one
// PUT, X-Final-File-Size, X-Objectid, X-Meta, the client's User-Agent and an Authorization
// header). The containers are made before the timing, by the engine's own preparation of a send
// job, into dir; the curl config goes to config. An empty string when all is well, else the fault.
std::string prepareUploads(Ground &g, int n, const std::string &dir, const std::string &config)
{
    // One connection, as "zosync.connsforupload" has it; the headers every upload of the engine
    // carries, and none that it does not (curl's Accept, Expect); each answer's status written out.
    const std::string common =
        "header = \"Content-Encoding: x-pallox\"\n"
        "header = \"User-Agent: zosync_linux_client/1.0.0.0\"\n"
        "header = \"Authorization: Bearer " +
        std::string(60, 'A') +
        "\"\n"
        "header = \"Accept:\"\nheader = \"Expect:\"\n"
        "cacert = " +
        curlQuoted(g.caFile()) +
        "\nfail\noutput = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\n";
    e2e::makeDirs(dir + "/plain");
    std::ofstream out(config);
    std::string failure;
    g.side.run(
        [&] {
            Sync::PerformSendContext context = g.side.sendContext();
            for (int i = 0; i < n && failure.empty(); ++i) {
                const std::string name = "u" + std::to_string(i);
                const std::string plain = dir + "/plain/" + name;
                e2e::writeFile(plain, e2e::randomBytes(4096, 7000 + i));
                Sync::StatBuf st;
                if (Sync::statPath(plain, st) != 0) {
                    failure = "cannot stat " + plain;
                    break;
                }
                const std::string remote = e2e::remotePath("up/" + name);
                Sync::SendJob::ptr job = Sync::SendJob::create(&st, plain, remote);
                // The engine's machine name, as its jobs carry it.
                job->metadata["zosync.hosts"] = std::string("alpha");
                Ostrel::Stream::ptr content;
                if (job->validate())
                    content = job->prepareFileForSend(context);
                auto hash = job->metadata.find("filehash");
                const std::string *id =
                    hash == job->metadata.end() ? nullptr : boost::get<std::string>(&hash->second);
                if (!content || !id || id->size() < 20) {
                    failure = "the engine's encoding did not prepare " + plain;
                    break;
                }
                const std::string container = dir + "/" + name + ".pallox";
                {
                    std::ofstream body(container, std::ios::binary);
                    char block[65536];
                    for (size_t got; (got = content->read(block, sizeof block)) > 0;)
                        body.write(block, static_cast<std::streamsize>(got));
                }
                content->close();
                std::ostringstream meta;
                Kelvane::writeMetadata(meta, job->metadata);
                // Each upload a transfer of its own (curl's "next"), so that its headers are
                // its own; the options every one repeats come from common.
                out << (i > 0 ? "next\n" : "")
                    << "url = " << curlQuoted(namedObjectUri(g.baseUri(), "up/" + name) +
                                              "?type=baseline")
                    << "\nupload-file = " << curlQuoted(container)
                    << "\nheader = " << curlQuoted("X-Final-File-Size: " +
                                                   std::to_string(job->size.load()))
                    << "\nheader = " << curlQuoted("X-Meta: " + meta.str())
                    << "\nheader = "
                    << curlQuoted("X-Objectid: " + Ostrel::hexstringFromData(id->data(), 20))
                    << "\n"
                    << common;
            }
        },
        600000);
    return failure;
}

// Checks curl's write-out of the uploads (one status a line): every one answered 201.
std::string checkUploads(const std::string &writeOut, int expected)
{
    std::ifstream in(writeOut);
    std::string line;
    int created = 0;
    while (std::getline(in, line)) {
        if (line != "201")
            return "a curl upload was answered " + line;
        ++created;
    }
    if (created != expected)
        return "curl reported " + std::to_string(created) + " uploads of " +
               std::to_string(expected);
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
    std::string downConfig = dir + "/down.curl", upConfig = dir + "/up.curl",
                upOut = dir + "/up.out";
    std::string writeOut = dir + "/down.out";
    std::vector<std::string> outputs;
    {
        std::ofstream down(downConfig);
        for (const auto &file : listed) {
            const std::string name = file.first.substr(file.first.rfind('/') + 1);
            outputs.push_back(dir + "/" + name);
            down << "url = \"" << g.baseUri() << "/namedObjects/1/"
                 << Ostrel::escapeComponent(file.first) << "?versionId=" << file.second
                 << "\"\noutput = \"" << outputs.back() << "\"\n";
        }
    }
    const std::string failure = prepareUploads(g, n, dir + "/up", upConfig);
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    const std::string common = "curl -sS --no-progress-meter --fail --parallel --cacert " +
                               kivotest::shellQuote(g.caFile());
    const std::string upCommand = "curl -sS --no-progress-meter --parallel --parallel-max 1 -K " +
                                  kivotest::shellQuote(upConfig) + " > " +
                                  kivotest::shellQuote(upOut) + " 2> " +
                                  kivotest::shellQuote(upOut + ".err");
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        double curlCpu = endedChildrenCpuSeconds();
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
        g_curlDownCpuMs = (endedChildrenCpuSeconds() - curlCpu) * 1e3 / n;
        const std::string fault = benchsync::checkContainerReads(writeOut, listed.size(), bytesOnDisk(outputs));
        if (!fault.empty()) {
            state.SkipWithError(fault.c_str());
            break;
        }
        start = Clock::now();
        const double standInCpu = cpuSeconds(g.side.standIn().pid());
        curlCpu = endedChildrenCpuSeconds();
        if (std::system(upCommand.c_str()) != 0) {
            const std::string why =
                "the curl uploads failed: " + e2e::readFile(upOut + ".err").substr(0, 1000) +
                "; refused: " + g.side.control("GET", "refused").substr(0, 1000);
            state.SkipWithError(why.c_str());
            break;
        }
        g_curlUp = seconds(start);
        g_curlUpCpuMs = (endedChildrenCpuSeconds() - curlCpu) * 1e3 / n;
        const std::string upFailure = checkUploads(upOut, n);
        if (!upFailure.empty()) {
            state.SkipWithError(upFailure.c_str());
            break;
        }
        state.SetIterationTime(g_curlDown + g_curlUp);
        state.counters["files"] = n;
        state.counters["down_s"] = g_curlDown;
        state.counters["up_s"] = g_curlUp;
        state.counters["down_curl_cpu_ms_per_file"] = g_curlDownCpuMs;
        state.counters["up_curl_cpu_ms_per_file"] = g_curlUpCpuMs;
        state.counters["up_standin_cpu_ms_per_file"] =
            (cpuSeconds(g.side.standIn().pid()) - standInCpu) * 1e3 / n;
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
        if (!waitPlaced(c, n, 1800000) || !quietSince(g, c, 600000, ended)) {
            state.SkipWithError("the first sync down did not finish");
            break;
        }
        const double down = std::chrono::duration<double>(ended - start).count();
        const std::int64_t downRequests = g.counters().requests - requestsBefore;
        const double downCpuMs = cpuSeconds(c.pid()) * 1e3 / n;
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
        const e2e::Counters before = g.counters();
        const std::int64_t ordinal = before.ordinal, upRequests = before.work();
        start = Clock::now();
        const double standInCpu = cpuSeconds(g.side.standIn().pid());
        c.start(benchClientOptions());
        if (!waitReading(c, [&] { return g.counters().ordinal >= ordinal + n; }, 1800000) ||
            !quietSince(g, c, 600000, ended)) {
            state.SkipWithError("the first sync up did not finish");
            break;
        }
        const double up = std::chrono::duration<double>(ended - start).count();
        state.counters["up_requests_per_file"] = double(g.counters().work() - upRequests) / n;
        state.counters["up_standin_cpu_ms_per_file"] =
            (cpuSeconds(g.side.standIn().pid()) - standInCpu) * 1e3 / n;
        const double upCpuMs = cpuSeconds(c.pid()) * 1e3 / n;
        state.counters["up_client_cpu_ms_per_file"] = upCpuMs;
        state.counters["down_client_cpu_ms_per_file"] = downCpuMs;
        if (g_directCpuMs > 0) {
            state.counters["down_cpu_ratio_to_direct"] = downCpuMs / g_directCpuMs;
            state.counters["up_cpu_ratio_to_direct"] = upCpuMs / g_directCpuMs;
            // Against the file operations and the transfers both: what is left is the client's
            // own (the container's decoding and encoding, the listing, its records and checks).
            if (g_curlDownCpuMs > 0 && g_curlUpCpuMs > 0) {
                state.counters["down_cpu_ratio_to_direct_and_curl"] =
                    downCpuMs / (g_directCpuMs + g_curlDownCpuMs);
                state.counters["up_cpu_ratio_to_direct_and_curl"] =
                    upCpuMs / (g_directCpuMs + g_curlUpCpuMs);
            }
        }
        // The waits before the first upload, which curl has none of, and the ratio without them.
        double firstUpload = -1;
        {
            const std::vector<std::string> printed = c.lines();
            for (size_t i = c.runStart(); i < printed.size() && firstUpload < 0; ++i)
                if (printed[i].compare(0, 22, "N FILE_UPLOAD_STARTED ") == 0)
                    firstUpload = std::chrono::duration<double>(c.lineTime(i) - start).count();
        }
        state.counters["up_first_upload_s"] = firstUpload;
        if (const char *keep = ::getenv("KIVO_BENCH_KEEP")) {
            e2e::makeDirs(keep);
            e2e::writeFile(std::string(keep) + "/client.log", e2e::readFile(c.data + "/client.log"));
            e2e::writeFile(std::string(keep) + "/requests.json", g.side.control("GET", "requests"));
            // What the client printed during the first sync up, each line with the seconds
            // since the client was started.
            const std::vector<std::string> printed = c.lines();
            std::string lines;
            for (size_t i = c.runStart(); i < printed.size(); ++i)
                lines += std::to_string(std::chrono::duration<double>(c.lineTime(i) - start)
                                            .count()) +
                         " " + printed[i] + "\n";
            e2e::writeFile(std::string(keep) + "/lines.txt", lines);
        }
        state.SetIterationTime(down + up);
        state.counters["files"] = n;
        state.counters["down_s"] = down;
        state.counters["down_requests"] = static_cast<double>(downRequests);
        state.counters["up_s"] = up;
        state.counters["default_log"] = defaultLog() ? 1 : 0;
        if (g_curlDown > 0) {
            state.counters["down_ratio_to_curl"] = g_curlDown / down;
            state.counters["up_ratio_to_curl"] = g_curlUp / up;
            if (firstUpload >= 0 && up > firstUpload)
                state.counters["up_stream_ratio_to_curl"] = g_curlUp / (up - firstUpload);
        }
    }
}

// The floor of the client's processor time per placed file: what placing it takes at the least,
// done directly here for as many files of the same size: a temporary file opened, written and
// closed, renamed to its place in a folder, and one snapshot row of it committed on its own.
void BM_DirectFileOperationsFloor(benchmark::State &state)
{
    const int n = envCount("KIVO_BENCH_FILES", 10000);
    const std::string content = e2e::randomBytes(4096, 99);
    for (auto _ : state) {
        Ground g;
        const std::string folder = g.root + "/direct", temp = g.root + "/direct-temp";
        e2e::makeDirs(folder);
        e2e::makeDirs(temp);
        Sync::SQLiteSnapshot snapshot(g.root + "/direct-state.dat", "bench",
                                      std::function<void()>());
        const double cpuBefore = ownCpuSeconds();
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < n; ++i) {
            const std::string name = "f" + std::to_string(i);
            const std::string staged = temp + "/" + name, placed = folder + "/" + name;
            const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, content.data(), content.size()) !=
                              static_cast<ssize_t>(content.size()) ||
                ::close(fd) != 0 || ::rename(staged.c_str(), placed.c_str()) != 0) {
                state.SkipWithError("a direct file operation failed");
                return;
            }
            Sync::Snapshot::FileInfo row;
            row.size = content.size();
            row.mtime = 1700000000 + i;
            row.stime = 1700000100 + i;
            row.originator = "beta";
            row.objectid = std::string(20, char(i));
            row.sha1 = std::string(20, char(i >> 8));
            row.format = 2;
            snapshot.setFile(placed, &row, true);
        }
        const double wall = seconds(start);
        g_directCpuMs = (ownCpuSeconds() - cpuBefore) * 1e3 / n;
        state.SetIterationTime(wall);
        state.counters["files"] = n;
        state.counters["cpu_ms_per_file"] = g_directCpuMs;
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

// The client's memory once many files are in sync, and its peak during their first sync.
void BM_EngineMemory(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Ground g;
        if (!storeMany(g, n, 64)) {
            state.SkipWithError("the stored file could not be put up");
            break;
        }
        e2e::Client &c = g.addClient("alpha", "alpha");
        c.start(benchClientOptions());
        if (!waitPlaced(c, n, 3600000) || !g.quietOf({&c}, 600000)) {
            state.SkipWithError("the files did not all arrive");
            break;
        }
        std::pair<long, long> memory = memoryOf(c.pid());
        state.counters["files"] = n;
        state.counters["rss_MB"] = memory.first / 1e6;
        state.counters["peak_rss_MB"] = memory.second / 1e6;
        state.counters["rss_bytes_per_file"] = double(memory.first) / n;
        state.counters["peak_rss_bytes_per_file"] = double(memory.second) / n;
    }
}

}  // namespace

BENCHMARK(BM_DirectFileOperationsFloor)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_CurlFloorFirstSync)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_EngineFirstSync)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_EngineLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
void memorySizes(benchmark::internal::Benchmark *b)
{
    if (const char *one = ::getenv("KIVO_BENCH_MEMORY_FILES")) {
        b->Arg(std::max(1, std::atoi(one)));
        return;
    }
    b->Arg(25000)->Arg(50000)->Arg(100000);
}
BENCHMARK(BM_EngineMemory)->Apply(memorySizes)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
