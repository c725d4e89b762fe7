// The console's download of many small files against the engine's own first sync of the same
// files from the same stand-in, in one run: a client process (as the suite in tests/e2e runs it)
// first syncs n stored files down into its empty folder, then, over its command server, the
// console downloads the same n files through a restore package into a folder of its own. The
// ratio is the engine's time over the console's (1 when both take as long).
//
// KIVO_BENCH_FILES sets the number of files (1,000 when unset).
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <benchmark/benchmark.h>

#include "e2e/e2e_util.h"
#include "ostrel/json.h"
#include "ostrel/string.h"
#include "peers/free_port.h"
#include "peers/tcp_request.h"
#include "sync/transfer/send_job.h"

namespace {

using Clock = std::chrono::steady_clock;

class Ground : public e2e::Suite
{
public:
    void TestBody() override {}
};

std::size_t filesIn(const std::string &folder)
{
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec))
        n += it->is_regular_file();
    return n;
}

// n files of size bytes below the sync root as another device leaves them: one upload through a
// send job, then the stand-in names that stored container n times.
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

// A restore of the whole sync root, ready at the account service, and its package file.
std::string preparePackage(Ground &g)
{
    const std::string definition =
        R"({"type": "Folder", "path": "/sync/1/", "recurse": true, "exclude": false, )"
        R"("as_of_time": 4000000000})";
    g.side.control("POST", "account/restore",
                   R"({"status": "ready", "fields": {"restore_id": 1, "machine_id": 1, )"
                   R"("restore_name": "bench", "restore_json_definition": )" +
                       Ostrel::JSON::quote(definition) + "}}");
    g.side.control("POST", "sso/address",
                   R"({"target": "/bench/auth", "status": 200, )"
                   R"("body": "{\"oauth_token\": \"bench-token\"}", "content_type": "application/json"})");
    std::smatch m;
    const std::string ports = g.side.control("GET", "ports");
    if (!std::regex_search(ports, m, std::regex("\"sso_https\": ([0-9]+)")))
        return std::string();
    const std::string address = "https://127.0.0.1:" + std::string(m[1]) + "/bench/auth";
    const std::string path = g.root + "/bench.kvr";
    e2e::writeFile(path, "{\"rid\": \"1\", \"auth\": \"" + Ostrel::base64encode(address) + "\"}");
    return path;
}

void BM_ConsoleDownloadAgainstFirstSync(benchmark::State &state)
{
    const char *env = std::getenv("KIVO_BENCH_FILES");
    const int n = env && std::atoi(env) > 0 ? std::atoi(env) : 1000;
    for (auto _ : state) {
        Ground g;
        if (!storeMany(g, n, 2048)) {
            state.SkipWithError("the stored file could not be put up");
            break;
        }
        e2e::Client &c = g.addClient("alpha", "alpha");
        e2e::ClientOptions options;
        options.extraSettings.push_back("log.verbosemask=");
        options.commandPort = kivotest::freeLoopbackPort();
        Clock::time_point start = Clock::now();
        c.start(options);
        if (!e2e::eventually([&] { return filesIn(c.folder) >= std::size_t(n); }, 1800000) ||
            !g.quietOf({&c}, 600000)) {
            state.SkipWithError("the first sync down did not finish");
            break;
        }
        const double engine = std::chrono::duration<double>(Clock::now() - start).count();

        const std::string package = preparePackage(g);
        const std::string output = g.root + "/console";
        e2e::makeDirs(output);
        const std::int64_t requestsBefore = g.counters().work();
        start = Clock::now();
        // The query of every file may keep the answer silent for a while: a long wait per part.
        const kivotest::TcpReply reply =
            kivotest::tcpRequest(AF_INET, options.commandPort,
                                 "download --kvr " + package + " --output " + output + "\n",
                                 false, 600);
        const double console = std::chrono::duration<double>(Clock::now() - start).count();
        const std::int64_t consoleRequests = g.counters().work() - requestsBefore;
        if (!reply.connected || reply.text.find("===> Failed") != std::string::npos ||
            filesIn(output) != std::size_t(n)) {
            state.SkipWithError("the console's download did not fetch every file");
            break;
        }
        const std::string content = e2e::readFile(g.side.local("bench-seed"));
        if (e2e::readFile(output + "/sync/1/f" + std::string(std::to_string(n).size() - 1, '0') +
                          "0") != content) {
            state.SkipWithError("a file the console downloaded differs from the stored one");
            break;
        }
        state.counters["files"] = n;
        state.counters["engine_first_sync_s"] = engine;
        state.counters["console_download_s"] = console;
        state.counters["ratio_console_to_engine"] = engine / console;
        state.counters["console_requests_per_file"] = double(consoleRequests) / n;
        c.quit();
    }
}

BENCHMARK(BM_ConsoleDownloadAgainstFirstSync)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
