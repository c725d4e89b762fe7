// Start-up of the client program until its tray icon shows the running state ("All files up to
// date"), against the whole-engine client's start-up until its engine reports RUNNING, in the same
// run, against the same stand-in over TLS and with the same account. Each iteration starts on
// fresh folders, so both sign in and make the first sync of an empty folder. Report the
// difference of the two times (the program may add at most 0.5 s).
//
//   scripts/with-display build/bench/app/bench_app_startup
#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/main/program_util.h"
#include "e2e/e2e_util.h"
#include "peers/free_port.h"
#include "peers/line_peer.h"
#include "peers/shell.h"
#include "sync/services/machine_identity.h"
#include "sync/services/network_auth.h"
#include "tray_peers_util.h"

namespace {

const char kUser[] = "Bench@Example.com";
const char kPassword[] = "bench password";
const char kSecret[] = "bench-client-secret";

// The stand-in with one account, for the whole run.
e2e::Side &side()
{
    // Static, so that the stand-in is stopped when the program ends.
    static std::unique_ptr<e2e::Side> s = [] {
        std::unique_ptr<e2e::Side> made(new e2e::Side());
        made->control("POST", "account/client",
                      std::string(R"({"client_id": ")") + Sync::AuthClient::clientId() +
                          R"(", "client_secret": ")" + kSecret + "\"}");
        made->control("POST", "account/user",
                      std::string(R"({"user": ")") + kUser + R"(", "password": ")" + kPassword +
                          R"(", "partners": [{"partner_id": 31, "partner_name": "p31", "name": "Home"}]})");
        made->control("POST", "account/machine",
                      R"({"machineid": ")" + MachineIdentity(true).machineHash() +
                          R"(", "quota": 50000000, "used": 0, "encryption": 0})");
        made->control("POST", "account/config",
                      R"({"headers": {"Root-Admin-ID": "7", "X-MachineID": "1", "Site": "eu1"}})");
        return made;
    }();
    return *s;
}

// The tray the program's icon docks in (the test tray host), for the whole run.
traytest::TrayHost &trayHost()
{
    static traytest::TrayHost host;
    return host;
}

std::string freshBase(const std::string &kind)
{
    static int n = 0;
    const std::string base = side().dir / ("bench-" + kind + "-" + std::to_string(++n));
    e2e::makeDirs(base + "/folder");
    return base;
}

double seconds(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

void BM_ProgramStartupToTrayRunning(benchmark::State &state)
{
    for (auto _ : state) {
        trayHost();
        const std::string base = freshBase("program");
        const int port = kivotest::freeLoopbackPort();
        const kivotest::RuntimeDir runtime;
        std::vector<std::string> env = kivotest::programEnvironment(
            base, runtime, side().standIn().uri(true), side().caFile(), port);
        if (!kivotest::installProgram(base + "/reg-machine", kSecret)) {
            state.SkipWithError("cannot write the machine key");
            return;
        }
        const std::string log = kivotest::programLog(base);
        const auto started = std::chrono::steady_clock::now();
        kivotest::Program program({KIVOSYNC_PROGRAM, "/username", kUser, "/password", "-",
                                   "/folder", base + "/folder"},
                                  env, std::string(kPassword) + "\n", base + "/output.txt");
        const bool shown = e2e::eventually(
            [&] {
                const std::string text = e2e::readFile(log);
                return text.find("Set icon 1 ") != std::string::npos &&
                       text.find("All files up to date") != std::string::npos;
            },
            120000);
        state.SetIterationTime(seconds(started));
        ::kill(program.pid(), SIGTERM);
        program.wait(60000);
        if (!shown) {
            state.SkipWithError("the tray never showed the running state");
            return;
        }
    }
}
BENCHMARK(BM_ProgramStartupToTrayRunning)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_EngineClientStartupToRunning(benchmark::State &state)
{
    for (auto _ : state) {
        const std::string base = freshBase("engine");
        const std::string uri = side().standIn().uri(true);
        std::string script = "exec " + kivotest::shellQuote(KIVO_E2E_CLIENT);
        for (const std::string &a : std::vector<std::string>{
                 "--folder", base + "/folder", "--data", base + "/data", "--cache",
                 base + "/cache", "--user", kUser, "--password", kPassword, "--client-secret",
                 kSecret, "--set", "kivo.varohost=" + uri, "--set", "kivo.authhost=" + uri,
                 "--set", "kivo.vandrilhost=" + uri, "--set", "kivo.codename=kivopro", "--set",
                 "kivo.partner=", "--set", "ssl.extracafile=" + side().caFile(), "--set",
                 "zosync.proxy.type=0", "--set", "zosync.quiescetime=500", "--set",
                 "zosync.remotescandelay=0", "--set", "ostrel.tempdir=" + base + "/data"})
            script += " " + kivotest::shellQuote(a);
        const auto started = std::chrono::steady_clock::now();
        kivotest::LinePeer client(script, base + "/stderr.txt");
        bool running = false;
        while (!running && seconds(started) < 120) {
            const std::string line = client.readLine(1000);
            running = line == "N APP_STATE 4 -";
        }
        state.SetIterationTime(seconds(started));
        client.writeLine("quit");
        if (!running) {
            state.SkipWithError("the engine never reported RUNNING");
            return;
        }
    }
}
BENCHMARK(BM_EngineClientStartupToRunning)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
