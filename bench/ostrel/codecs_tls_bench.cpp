// Receiving a large file over TLS from openssl s_server -WWW, measured in the same run: the TLS
// stream over the framework's own socket on an I/O manager (as the HTTP client runs it), against
// its floor, a minimal SSL_read loop over a blocking socket in this program; openssl s_client
// fetching the same file, and the TLS stream over a blocking test socket, are shown beside them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <openssl/ssl.h>

#include "bench/ostrel/codecs_bench_util.h"
#include "ostrel/address.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/socket.h"
#include "ostrel/streams/socket.h"
#include "ostrel/streams/ssl.h"
#include "ostrel/streams/tls_peers.h"

using namespace Ostrel;

namespace {

// Downloads one large file over TLS from a local openssl s_server in four ways and compares
// processor time per byte. All benchmarks share the server that server() starts on first use, and
// each iteration opens a new connection, so the handshake is part of the figures. The server is a
// separate process, so its own encryption is not counted. A transfer shorter than this size skips
// the benchmark instead of recording a rate. main prints the ratios from the best iteration of
// each.
const size_t kFileSize = 256 << 20;

// Writes the file to serve, starts s_server and waits until it listens. ok stays false when the
// certificates or the start failed, and each benchmark checks it before connecting.
struct Server
{
    // Members are destroyed in reverse order, so process goes before the directory and the
    // certificates whose files the server uses. Keep it declared after them.
    kivotest::TestCertificates certs;
    kivotest::TempDir dir;
    std::unique_ptr<kivotest::Process> process;
    int port = 0;
    bool ok = false;

    Server()
    {
        if (!certs.ok)
            return;
        // A 1 MiB sample written 256 times makes the 256 MiB file, without holding all of it in
        // memory.
        std::string big = kivobench::sampleData(1 << 20);
        {
            // The inner block closes the file, and so flushes it, before the server can serve it.
            std::ofstream f(dir.file("big"), std::ios::binary);
            for (size_t i = 0; i < kFileSize / big.size(); ++i)
                f.write(big.data(), big.size());
        }
        kivotest::writeFile(dir.file("request"), "GET /big HTTP/1.0\r\n\r\n");
        port = kivotest::freeLoopbackPort();
        // With -WWW s_server resolves request paths against its working directory, hence the cd:
        // GET /big returns the file big. exec replaces the shell with openssl, leaving no shell
        // between.
        process.reset(new kivotest::Process(
            "sh -c \"cd '" + dir.path() + "' && exec openssl s_server -accept 127.0.0.1:" +
                std::to_string(port) + " -cert '" + certs.pem("localhost") + "' -key '" +
                certs.key("localhost") + "' -WWW\"",
            dir.file("server.out")));
        // s_server prints ACCEPT once it is ready for connections; connecting earlier could be
        // refused.
        ok = process->waitForOutput("ACCEPT");
    }
};

Server &server()
{
    static Server s;
    return s;
}

void BM_TlsStreamReceive(benchmark::State &state)
{
    Server &s = server();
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
        // The handshake falls inside both clocks, as it does in the other benchmarks, so the rates
        // stay comparable.
        tls->connect();
        const std::string request = "GET /big HTTP/1.0\r\n\r\n";
        tls->write(request.data(), request.size());
        tls->flush(true);
        size_t total = 0;
        // An HTTP/1.0 reply ends when the server closes the connection, so a read of zero bytes
        // marks the end. The total includes the reply's header and is therefore slightly above the
        // file size.
        while (size_t n = tls->read(buffer.data(), buffer.size()))
            total += n;
        tls->close();
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        // After SkipWithError the loop must not go on, so the function returns at once.
        if (total < kFileSize) {
            state.SkipWithError("short transfer");
            return;
        }
        kivobench::recordRate(state, "TLS stream", static_cast<double>(total),
                              kivobench::threadCpuSeconds() - cpuStart, seconds);
    }
}

// Fetches the file through a TLS stream over `parent`; returns the bytes received.
size_t fetchThrough(Stream::ptr parent)
{
    std::vector<char> buffer(65536);
    // Exceptions are not caught here; they pass to the caller, which counts them as a failed
    // transfer.
    auto tls = boost::make_shared<SSLStream>(parent, true, true, nullptr);
    tls->connect();
    const std::string request = "GET /big HTTP/1.0\r\n\r\n";
    tls->write(request.data(), request.size());
    tls->flush(true);
    size_t total = 0;
    while (size_t n = tls->read(buffer.data(), buffer.size()))
        total += n;
    tls->close();
    return total;
}

void BM_TlsStreamOnIOManager(benchmark::State &state)
{
    Server &s = server();
    if (!s.ok) {
        state.SkipWithError("s_server did not start");
        return;
    }
    // Created outside the loop, so that starting the manager is not timed and all iterations use
    // the same one.
    IOManager io(1, false);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::atomic<bool> done(false);
        size_t total = 0;
        double cpu = 0;
        // The processor clock is per thread, so it has to be read inside the scheduled function,
        // at both ends; read by the waiting thread it would miss the work.
        io.schedule([&] {
            double cpuStart = kivobench::threadCpuSeconds();
            try {
                // An empty lookup result makes at(0) throw, which ends in the handler below.
                std::vector<Address::ptr> addresses =
                    Address::lookup("127.0.0.1:" + std::to_string(s.port), SOCK_STREAM);
                Socket::ptr socket = addresses.at(0)->createSocket(io);
                socket->connect(*addresses[0]);
                total = fetchThrough(boost::make_shared<Ostrel::SocketStream>(socket));
            } catch (...) {
                // Zero bytes makes the check after the wait report a short transfer. Swallowing
                // the exception also lets done be set; otherwise the wait would never end.
                total = 0;
            }
            // The I/O manager's one thread does all of the work: its processor time is the copy's.
            cpu = kivobench::threadCpuSeconds() - cpuStart;
            // Must stay the last statement: total and cpu are plain variables that the waiting
            // thread reads once it sees done, and all three live on its stack, to be gone when the
            // iteration ends.
            done = true;
        });
        // Sleeping between checks leaves the processor to the transfer; it can add a fraction of a
        // millisecond to the wall time, but nothing to the recorded processor time.
        while (!done.load())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (total < kFileSize) {
            state.SkipWithError("short transfer");
            return;
        }
        kivobench::recordRate(state, "TLS stream, I/O manager", static_cast<double>(total), cpu,
                              seconds);
    }
}

// The floor: a blocking socket and SSL_read into one 64 KiB array, nothing else.
void BM_SslReadLoop(benchmark::State &state)
{
    Server &s = server();
    if (!s.ok) {
        state.SkipWithError("s_server did not start");
        return;
    }
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        double cpuStart = kivobench::threadCpuSeconds();
        size_t total = 0;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(s.port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        // The peer is checked as the TLS stream checks it: the test CA and the host name.
        SSL_CTX_load_verify_locations(ctx, s.certs.pem("ca").c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL *ssl = SSL_new(ctx);
        SSL_set1_host(ssl, "localhost");
        // The steps run in order and stop at the first failure. total then stays 0, so the
        // clean-up below still runs and the benchmark is skipped as a short transfer.
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
            const std::string request = "GET /big HTTP/1.0\r\n\r\n";
            if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
                int n;
                // SSL_read returns zero or less both at the end and on an error; the size check
                // further down tells a cut transfer from a full one.
                while ((n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))) > 0)
                    total += n;
            }
            SSL_shutdown(ssl);
        }
        // SSL_set_fd leaves the socket owned by the caller, so freeing the SSL object does not
        // close it and the descriptor is closed separately.
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ::close(fd);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (total < kFileSize) {
            state.SkipWithError("short transfer");
            return;
        }
        kivobench::recordRate(state, "SSL_read loop", static_cast<double>(total),
                              kivobench::threadCpuSeconds() - cpuStart, seconds);
    }
}

void BM_SClientReceive(benchmark::State &state)
{
    Server &s = server();
    if (!s.ok) {
        state.SkipWithError("s_server did not start");
        return;
    }
    // The request comes from standard input, which ends at once; -quiet also makes s_client ignore
    // that end and keep reading the reply.
    const std::string fetch = "openssl s_client -connect 127.0.0.1:" + std::to_string(s.port) +
                              " -quiet < '" + s.dir.file("request") + "' 2>/dev/null";
    // One untimed fetch checks that s_client gets the whole file; the timed ones discard it, as the
    // stream benchmark does.
    std::string counted = s.dir.file("count");
    kivobench::timeCommand(fetch + " | wc -c > '" + counted + "'");  // untimed
    // The leading 0 keeps stoull from throwing when the count file is empty: it reads as 0 and
    // counts as short. A real count such as 268435456 is unchanged, since the default base is ten.
    if (std::stoull("0" + kivotest::readFile(counted)) < kFileSize) {
        state.SkipWithError("s_client got a short transfer");
        return;
    }
    for (auto _ : state) {
        // Unlike the hash tools, no start-up run is subtracted, so the program's start and the
        // handshake are part of this rate.
        kivobench::CommandTime t = kivobench::timeCommand(fetch + " > /dev/null");
        state.SetIterationTime(t.wall > 0 ? t.wall : 1);
        kivobench::recordRate(state, "s_client", static_cast<double>(kFileSize), t.cpu, t.wall);
    }
}

}  // namespace

// Manual time makes the library report what SetIterationTime was given, so each completed
// iteration has to set it.
BENCHMARK(BM_SslReadLoop)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsStreamOnIOManager)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsStreamReceive)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SClientReceive)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // A benchmark that was skipped or filtered out leaves no rate, and its ratios print as not
    // measured.
    kivobench::printRatio("TLS stream, I/O manager", "SSL_read loop", 0.8);
    kivobench::printRatio("TLS stream", "SSL_read loop", 0.8);
    kivobench::printRatio("TLS stream", "s_client", 0.8);
    benchmark::Shutdown();
    return 0;
}
