// Small GETs against a local nginx: through the whole broker chain (user agent, retry, redirect,
// base broker, connection cache) against one bare client connection, and through the cache with a
// fresh connection each time against reuse. Real time; each request runs on a fiber of the I/O
// manager, so the timing loop runs there too.
#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>

#include "ostrel/address.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/client.h"
#include "ostrel/iomanager_iocp.h"
// The HTTP client tests' helpers (their nginx, peer processes, free ports, fibers) are compiled
// in; this program runs no python peer, so the source folder they would be found in does not
// matter.
#ifndef KIVO_SOURCE_DIR
#define KIVO_SOURCE_DIR "."
#endif
#include "ostrel/http/http_util.cpp"
#include "ostrel/socket.h"
#include "ostrel/streams/socket.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;

namespace {

httptest::Nginx &nginx()
{
    static httptest::Nginx server("", {{"small.txt", std::string(64, 's')}});
    return server;
}

void drain(ClientRequest::ptr request)
{
    Stream::ptr body = request->responseStream();
    char buffer[256];
    while (body->read(buffer, sizeof(buffer)) > 0) {
    }
}

Request smallGet(const std::string &uri)
{
    Request head;
    head.requestLine.uri = uri;
    return head;
}

void BM_BareConnection(benchmark::State &state)
{
    IOManager io(1, false, true);
    nettest::runOn(
        io,
        [&] {
            Address::ptr target = nettest::loopback(AF_INET, nginx().port());
            Socket::ptr socket = target->createSocket(io);
            socket->connect(*target);
            ClientConnection::ptr connection(
                new ClientConnection(Stream::ptr(new SocketStream(socket)), &io));
            Request head = smallGet("/small.txt");
            head.request.host = "127.0.0.1";
            for (auto _ : state) {
                ClientRequest::ptr request = connection->request(head);
                request->doRequest();
                drain(request);
            }
        },
        600000);
    io.stop();
}

void chainRun(benchmark::State &state, bool fullChain, bool freshConnections)
{
    IOManager io(1, false, true);
    RequestBrokerOptions options;
    options.ioManager = &io;
    if (fullChain) {
        options.userAgent = ProductAndCommentList{Product("kivosync", "1.0")};
        options.retryDelay = [](unsigned long long n) { return n < 3; };
    } else {
        options.followRedirects = false;
    }
    auto chain = createRequestBroker(options);
    const std::string uri = nginx().origin() + "/small.txt";
    nettest::runOn(
        io,
        [&] {
            for (auto _ : state) {
                Request head = smallGet(uri);
                drain(chain.first->request(head, freshConnections));
            }
            chain.second->abortConnections();
        },
        600000);
    io.stop();
}

void BM_FullChain(benchmark::State &state)
{
    chainRun(state, true, false);
}
void BM_CacheReuse(benchmark::State &state)
{
    chainRun(state, false, false);
}
void BM_CacheFreshConnection(benchmark::State &state)
{
    chainRun(state, false, true);
}

BENCHMARK(BM_BareConnection)
    ->Iterations(10000)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullChain)
    ->Iterations(10000)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CacheReuse)
    ->Iterations(10000)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CacheFreshConnection)
    ->Iterations(2000)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
