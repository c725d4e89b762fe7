// Receiving a large file over TLS from openssl s_server -WWW: the TLS stream (over a blocking
// loopback socket) against openssl s_client fetching the same file, measured in the same run.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "bench/ostrel/codecs_bench_util.h"
#include "ostrel/streams/ssl.h"
#include "ostrel/streams/tls_peers.h"

using namespace Ostrel;

namespace {

const size_t kFileSize = 256 << 20;

struct Server {
  kivotest::TestCertificates certs;
  kivotest::TempDir dir;
  std::unique_ptr<kivotest::Process> process;
  int port = 0;
  bool ok = false;

  Server() {
    if (!certs.ok) return;
    std::string big = kivobench::sampleData(1 << 20);
    {
      std::ofstream f(dir.file("big"), std::ios::binary);
      for (size_t i = 0; i < kFileSize / big.size(); ++i) f.write(big.data(), big.size());
    }
    kivotest::writeFile(dir.file("request"), "GET /big HTTP/1.0\r\n\r\n");
    port = kivotest::freeLoopbackPort();
    process.reset(new kivotest::Process("sh -c \"cd '" + dir.path() +
            "' && exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert '" +
            certs.pem("localhost") + "' -key '" + certs.key("localhost") + "' -WWW\"",
        dir.file("server.out")));
    ok = process->waitForOutput("ACCEPT");
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_TlsStreamReceive(benchmark::State& state) {
  Server& s = server();
  if (!s.ok) {
    state.SkipWithError("s_server did not start");
    return;
  }
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    double cpuStart = kivobench::threadCpuSeconds();
    auto socket = kivotest::connectLoopback(s.port);
    auto tls = boost::make_shared<SSLStream>(socket, true, true, nullptr);
    tls->connect();
    const std::string request = "GET /big HTTP/1.0\r\n\r\n";
    tls->write(request.data(), request.size());
    tls->flush(true);
    size_t total = 0;
    while (size_t n = tls->read(buffer.data(), buffer.size())) total += n;
    tls->close();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (total < kFileSize) {
      state.SkipWithError("short transfer");
      return;
    }
    kivobench::recordRate(state, "TLS stream", static_cast<double>(total),
        kivobench::threadCpuSeconds() - cpuStart, seconds);
  }
}

void BM_SClientReceive(benchmark::State& state) {
  Server& s = server();
  if (!s.ok) {
    state.SkipWithError("s_server did not start");
    return;
  }
  const std::string fetch = "openssl s_client -connect 127.0.0.1:" + std::to_string(s.port) +
      " -quiet < '" + s.dir.file("request") + "' 2>/dev/null";
  // One untimed fetch checks that s_client gets the whole file; the timed ones discard it, as the
  // stream benchmark does.
  std::string counted = s.dir.file("count");
  kivobench::timeCommand(fetch + " | wc -c > '" + counted + "'");  // untimed
  if (std::stoull("0" + kivotest::readFile(counted)) < kFileSize) {
    state.SkipWithError("s_client got a short transfer");
    return;
  }
  for (auto _ : state) {
    kivobench::CommandTime t = kivobench::timeCommand(fetch + " > /dev/null");
    state.SetIterationTime(t.wall > 0 ? t.wall : 1);
    kivobench::recordRate(state, "s_client", static_cast<double>(kFileSize), t.cpu, t.wall);
  }
}

}  // namespace

BENCHMARK(BM_TlsStreamReceive)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SClientReceive)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  kivobench::printRatio("TLS stream", "s_client", 0.8);
  benchmark::Shutdown();
  return 0;
}
