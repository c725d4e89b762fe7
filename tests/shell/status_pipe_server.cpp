// The client program's status pipe in a process of its own, so that a test can end it every way
// the program ends. It serves the real pipe server in the runtime folder of its environment,
// answering "up to date" for every path, and prints "ready" once the pipe exists. On SIGTERM or
// SIGINT it closes the pipe and tells the file managers as the program does at its exit, prints
// "closed" and exits 0; SIGKILL leaves the pipe's files behind, as a killed program does.
//
//   status_pipe_server <code name> [answer time in ms]
//
// The answer time holds each answer back, so that a large folder takes a while to answer.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include "app/core/ipc_emblem_notifier.h"
#include "app/core/ipc_pipe_name.h"
#include "app/core/ipc_request.h"
#include "app/core/ipc_server.h"
#include "ostrel/iomanager_iocp.h"
#include "platform/namedpipe.h"
#include "sync/core/isync_engine.h"

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <code name> [answer time in ms]\n", argv[0]);
        return 2;
    }
    const int answerMs = argc == 3 ? std::atoi(argv[2]) : 0;
    // The end signals are taken by sigwait below, in no thread's handler.
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ends, nullptr);

    const std::string codeName = argv[1];
    const std::u16string pipeName =
        makeIpcPipeName(std::u16string(codeName.begin(), codeName.end()));
    std::string path;
    platform::DWORD error = 0;
    if (!platform::namedPipePath(pipeName.c_str(), path, error)) {
        std::fprintf(stderr, "no pipe path: error %u\n", static_cast<unsigned>(error));
        return 1;
    }
    boost::shared_ptr<Ostrel::IOManager> io = boost::make_shared<Ostrel::IOManager>(1, false);
    EmblemNotifier notifier(codeName);
    Sync::IPCServer::ptr server(new Sync::IPCServer(
        io,
        [answerMs](const boost::shared_ptr<Ostrel::Stream> &s) {
            handleIpcConnection(s, [answerMs](const std::string &, bool, int &status) {
                if (answerMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(answerMs));
                status = Sync::ITEM_UP_TO_DATE;
                return true;
            });
        },
        pipeName));
    server->start();
    bool ready = false;
    for (int i = 0; i < 1000 && !ready; ++i) {
        ready = ::access(path.c_str(), F_OK) == 0;
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ready) {
        std::fprintf(stderr, "the pipe never appeared at %s\n", path.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    int signal = 0;
    sigwait(&ends, &signal);
    server->stop();
    notifier.statusPipeClosed();
    io->stop();
    std::printf("closed\n");
    std::fflush(stdout);
    return 0;
}
