// One request per connection, as the command server is used: connect, send a line, read until the
// server closes. "state --appstate" over the command server (peer check, parsing, the framework,
// the command) against a bare echo of the line on the same I/O manager and the same kind of
// buffered socket stream, in the same run. Report the ratio of the two times (echo / command).
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <boost/make_shared.hpp>

#include "commands/command_server.h"
#include "ostrel/address.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/socket.h"
#include "ostrel/streams/buffered.h"
#include "ostrel/streams/socket.h"
#include "peers/free_port.h"
#include "peers/tcp_request.h"

namespace {

Ostrel::IOManager &io()
{
    static Ostrel::IOManager *manager = new Ostrel::IOManager(1, false);
    return *manager;
}

int commandPort()
{
    static int port = [] {
        int p = kivotest::freeLoopbackPort();
        static CommandServer::ptr server = boost::make_shared<CommandServer>();
        server->start(p, io());
        return p;
    }();
    return port;
}

// The echo: the same accept loop and stream stack as the command server, the line sent back.
int echoPort()
{
    static int port = [] {
        Ostrel::Address::ptr address = Ostrel::Address::lookup("127.0.0.1:0", SOCK_STREAM)[0];
        static Ostrel::Socket::ptr listener = address->createSocket(io());
        listener->bind(*address);
        listener->listen();
        io().schedule(boost::function<void()>([] {
            for (;;) {
                Ostrel::Socket::ptr connection;
                try {
                    connection = listener->accept();
                } catch (...) {
                    return;
                }
                Ostrel::Stream::ptr stream = boost::make_shared<Ostrel::BufferedStream>(
                    boost::make_shared<Ostrel::SocketStream>(connection));
                Ostrel::Scheduler::current()->schedule(boost::function<void()>([stream] {
                    try {
                        std::string line = stream->readLine() + "\n";
                        stream->write(line.data(), line.size());
                        stream->flush(true);
                        stream->close(Ostrel::Stream::READ);
                    } catch (...) {
                    }
                }));
            }
        }));
        return static_cast<int>(
            boost::dynamic_pointer_cast<Ostrel::IPAddress>(listener->localAddress())->port());
    }();
    return port;
}

void roundTrips(benchmark::State &state, int port, const std::string &line,
                const std::string &reply)
{
    for (auto _ : state) {
        kivotest::TcpReply r = kivotest::tcpRequest(AF_INET, port, line);
        if (r.text != reply) {
            state.SkipWithError(("unexpected reply: " + r.text).c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareEchoRoundTrip(benchmark::State &state)
{
    roundTrips(state, echoPort(), "state --appstate\n", "state --appstate\n");
}

void BM_CommandServerStateRoundTrip(benchmark::State &state)
{
    // No log sink slows the command: the server's lines go nowhere here.
    roundTrips(state, commandPort(), "state --appstate\n", "UNINITIALIZED");
}

}  // namespace

BENCHMARK(BM_BareEchoRoundTrip)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CommandServerStateRoundTrip)->MinTime(1.0)->UseRealTime();

BENCHMARK_MAIN();
