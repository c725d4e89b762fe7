// Echo round trips of 64-byte messages over a loopback TCP connection: two fibers on an I/O
// manager (overlapped sends and receives through the completion port), with one and with two I/O
// threads of its own and with the calling thread as its only one (its default), against their
// floor, a plain one-thread epoll loop in C making the same system calls (epoll_echo_floor.c),
// and against two plain threads doing blocking send/recv. All are measured in the same run, their
// repetitions interleaved; the summary gives medians and ratios.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/ostrel/epoll_echo_floor.h"
#include "ostrel/iomanager_iocp.h"
#include "peers/loopback.h"
#include "platform/debughelp.h"
#include "platform/socketio.h"

using namespace Ostrel;

namespace {

constexpr std::size_t kMessage = 64;
// Receives go into a larger buffer, as the framework's buffered reads do; both sides alike.
constexpr std::size_t kReceiveBuffer = 4096;

// Processor seconds (user and system) of the whole process so far: all of its threads count.
double processCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The process's processor time so far in user space alone.
double processUserSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
}

// Shows the processor time per round trip: on a loaded machine the wall clock of a one-thread
// loop depends on how soon the kernel's network work gets a processor, its processor time much
// less.
void setCpuPerRoundTrip(benchmark::State &state, double cpuStart, double userStart,
                        double roundTrips)
{
    if (roundTrips > 0) {
        state.counters["cpu_us_per_rt"] = (processCpuSeconds() - cpuStart) * 1e6 / roundTrips;
        state.counters["user_us_per_rt"] = (processUserSeconds() - userStart) * 1e6 / roundTrips;
    }
}

// A connected loopback TCP pair of descriptors, Nagle off on both.
std::pair<int, int> tcpPair()
{
    std::pair<int, int> fds = kivotest::loopbackTcpPair();
    int one = 1;
    ::setsockopt(fds.first, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fds.second, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fds;
}

// Receives until `length` bytes came, into a buffer of kReceiveBuffer bytes.
bool recvAll(int fd, char *buffer, std::size_t length)
{
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = ::recv(fd, buffer + got, kReceiveBuffer - got, 0);
        if (n <= 0)
            return false;
        got += std::size_t(n);
    }
    return true;
}

bool sendAll(int fd, const char *buffer, std::size_t length)
{
    while (length) {
        ssize_t n = ::send(fd, buffer, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        buffer += n;
        length -= std::size_t(n);
    }
    return true;
}

void BM_ThreadsBlockingEcho(benchmark::State &state)
{
    auto fds = tcpPair();
    std::thread server([fd = fds.second] {
        char buffer[kReceiveBuffer];
        while (recvAll(fd, buffer, kMessage) && sendAll(fd, buffer, kMessage)) {
        }
    });
    char out[kMessage], in[kReceiveBuffer];
    std::memset(out, 'e', sizeof out);
    double cpu = processCpuSeconds(), user = processUserSeconds();
    for (auto _ : state) {
        sendAll(fds.first, out, kMessage);
        recvAll(fds.first, in, kMessage);
    }
    setCpuPerRoundTrip(state, cpu, user, double(state.iterations()));
    ::shutdown(fds.first, SHUT_RDWR);
    server.join();
    ::close(fds.first);
    ::close(fds.second);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreadsBlockingEcho)->UseRealTime();

void BM_EpollLoopEcho(benchmark::State &state)
{
    auto fds = tcpPair();
    const long batch = 1000;
    long done = 0;
    double cpu = processCpuSeconds(), user = processUserSeconds();
    for (auto _ : state) {
        if (epoll_echo_floor(fds.first, fds.second, kMessage, batch) != batch) {
            state.SkipWithError("the epoll loop failed");
            break;
        }
        done += batch;
    }
    setCpuPerRoundTrip(state, cpu, user, double(done));
    ::close(fds.first);
    ::close(fds.second);
    state.SetItemsProcessed(done);
}
// Each iteration is a batch of round trips; items per second count round trips.
BENCHMARK(BM_EpollLoopEcho)->UseRealTime();

// The protocol of the I/O manager for one transfer: register, issue, unregister when no
// completion comes, else yield until it does.
std::size_t transfer(IOManager &manager, platform::HANDLE socket, char *buffer, std::size_t length,
                     bool send, AsyncEvent &record)
{
    platform::WSABUF b = {std::uint32_t(length), buffer};
    manager.registerEvent(&record);
    platform::DWORD n = 0, flags = 0;
    int rc = send ? platform::WSASend(socket, &b, 1, &n, 0, &record.overlapped, nullptr)
                  : platform::WSARecv(socket, &b, 1, &n, &flags, &record.overlapped, nullptr);
    if (rc != 0) {
        if (platform::GetLastError() != platform::ERROR_IO_PENDING) {
            manager.unregisterEvent(&record);
            return 0;
        }
        Scheduler::yieldTo();
        if (platform::RtlNtStatusToDosError(static_cast<long>(record.overlapped.Internal)) != 0)
            return 0;
        return record.overlapped.InternalHigh;
    }
    // Completed at once: the socket skips the port on success.
    manager.unregisterEvent(&record);
    return n;
}

bool sendAll(IOManager &manager, platform::HANDLE socket, char *buffer, std::size_t length,
             AsyncEvent &record)
{
    while (length) {
        std::size_t n = transfer(manager, socket, buffer, length, true, record);
        if (n == 0)
            return false;
        buffer += n;
        length -= n;
    }
    return true;
}

bool recvAll(IOManager &manager, platform::HANDLE socket, char *buffer, std::size_t length,
             AsyncEvent &record)
{
    std::size_t got = 0;
    while (got < length) {
        std::size_t n =
            transfer(manager, socket, buffer + got, kReceiveBuffer - got, false, record);
        if (n == 0)
            return false;
        got += n;
    }
    return true;
}

// The echo on an I/O manager. onCaller: the benchmark's own thread is the manager's only I/O
// thread (the manager's default), else the manager runs `threads` threads of its own while the
// benchmark thread waits.
void ioManagerEcho(benchmark::State &state, std::size_t threads, bool onCaller)
{
    auto fds = tcpPair();
    platform::HANDLE client = platform::adoptFd(fds.first, platform::FdKind::Socket);
    platform::HANDLE server = platform::adoptFd(fds.second, platform::FdKind::Socket);
    IOManager manager(threads, onCaller);
    for (platform::HANDLE h : {client, server}) {
        manager.registerFile(h);
        platform::SetFileCompletionNotificationModes(
            h, platform::FILE_SKIP_COMPLETION_PORT_ON_SUCCESS);
    }
    std::mutex mutex;
    std::condition_variable cv;
    int finished = 0;
    auto done = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++finished;
        cv.notify_all();
    };
    manager.schedule([&] {
        AsyncEvent rd, wr;
        char buffer[kReceiveBuffer];
        while (recvAll(manager, server, buffer, kMessage, rd) &&
               sendAll(manager, server, buffer, kMessage, wr)) {
        }
        done();
    });
    manager.schedule([&] {
        AsyncEvent rd, wr;
        char out[kMessage], in[kReceiveBuffer];
        std::memset(out, 'e', sizeof out);
        // The benchmark loop itself runs on the client fiber; the benchmark thread only waits
        // (or, on the caller, runs the dispatch loop).
        double cpu = processCpuSeconds(), user = processUserSeconds();
        for (auto _ : state) {
            sendAll(manager, client, out, kMessage, wr);
            recvAll(manager, client, in, kMessage, rd);
        }
        setCpuPerRoundTrip(state, cpu, user, double(state.iterations()));
        ::shutdown(platform::handleFd(client), SHUT_RDWR);
        done();
    });
    if (onCaller) {
        // Lends this thread to the dispatch loop until both fibers have ended.
        manager.stop();
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return finished == 2; });
    }
    platform::CloseHandle(client);
    platform::CloseHandle(server);
    state.SetItemsProcessed(state.iterations());
}

void BM_IOManagerFiberEcho(benchmark::State &state)
{
    ioManagerEcho(state, static_cast<std::size_t>(state.range(0)), false);
}
BENCHMARK(BM_IOManagerFiberEcho)->Arg(1)->Arg(2)->ArgName("threads")->UseRealTime();

void BM_IOManagerFiberEchoOnCaller(benchmark::State &state)
{
    ioManagerEcho(state, 1, true);
}
BENCHMARK(BM_IOManagerFiberEchoOnCaller)->UseRealTime();

// Remembers each benchmark's round trips per second: the median of its repetitions when there
// are several, else its single run.
class RecordingReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> perSecond;
    std::map<std::string, double> medians;
    std::map<std::string, double> cpuMedians;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            auto items = run.counters.find("items_per_second");
            if (items == run.counters.end())
                continue;
            if (run.run_type == Run::RT_Iteration)
                perSecond[run.run_name.str()] = items->second.value;
            else if (run.aggregate_name == "median") {
                medians[run.run_name.str()] = items->second.value;
                auto cpu = run.counters.find("cpu_us_per_rt");
                if (cpu != run.counters.end())
                    cpuMedians[run.run_name.str()] = cpu->second.value;
            }
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    // The machine this runs on is shared: by default every benchmark is repeated with the
    // repetitions of all of them interleaved, and the medians are compared.
    std::vector<char *> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=7";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char minTime[] = "--benchmark_min_time=0.5";
    bool given = false;
    for (int i = 1; i < argc; ++i)
        given = given || std::string(argv[i]).find("--benchmark_repetitions") == 0;
    if (!given) {
        args.insert(args.begin() + 1, repetitions);
        args.insert(args.begin() + 1, interleave);
        args.insert(args.begin() + 1, minTime);
    }
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto find = [&](const std::string &prefix) {
        for (auto *table : {&reporter.medians, &reporter.perSecond})
            for (auto &entry : *table)
                if (entry.first.compare(0, prefix.size(), prefix) == 0)
                    return entry.second;
        return 0.0;
    };
    double threads = find("BM_ThreadsBlockingEcho");
    double floor = find("BM_EpollLoopEcho");
    std::printf(
        "epoll loop in C (floor): %.0f round trips/s; two blocking threads: %.0f round trips/s\n",
        floor, threads);
    const char *const managers[] = {"BM_IOManagerFiberEcho/threads:1",
                                    "BM_IOManagerFiberEcho/threads:2",
                                    "BM_IOManagerFiberEchoOnCaller"};
    for (const char *name : managers) {
        double fibers = find(name);
        if (floor > 0 && fibers > 0)
            std::printf(
                "%s: %.0f round trips/s; ratio to the epoll loop %.2f (target: at least 0.8); "
                "to the blocking threads %.2f\n",
                name, fibers, fibers / floor, threads > 0 ? fibers / threads : 0.0);
    }
    auto cpuOf = [&](const std::string &prefix) {
        for (auto &entry : reporter.cpuMedians)
            if (entry.first.compare(0, prefix.size(), prefix) == 0)
                return entry.second;
        return 0.0;
    };
    double floorCpu = cpuOf("BM_EpollLoopEcho");
    if (floorCpu > 0) {
        std::printf("processor time per round trip (median): epoll loop %.2f us", floorCpu);
        for (const char *name : managers)
            if (cpuOf(name) > 0)
                std::printf("; %s %.2f us (ratio %.2f)", name + 3, cpuOf(name),
                            floorCpu / cpuOf(name));
        std::printf("\n");
    }
    double one = find("BM_IOManagerFiberEcho/threads:1"),
           two = find("BM_IOManagerFiberEcho/threads:2");
    if (one > 0 && two > 0)
        std::printf("two I/O threads / one: %.2f (target: not below 1)\n", two / one);
    benchmark::Shutdown();
    return 0;
}
