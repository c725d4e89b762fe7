// The local change pipeline's speed and size: the first scan of a 100,000-file tree against an
// empty snapshot beside find(1) walking and stat-ing the same tree; the memory the watcher takes
// for 10,000 watched folders; the time from a write to the watcher handing it on.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ostrel/config.h"
#include "ostrel/iomanager_iocp.h"
#include "sync/db/snapshot.h"
#include "sync/db_util.h"
#include "sync/local/blacklist.h"
#include "sync/local/fs_events_inotify.h"
#include "sync/local/local_change_detector.h"
#include "sync/local/pathmapper_sync.h"
#include "sync/services/fs_utils.h"

namespace {

// Both sides of the scan comparison work on these sizes: 100 folders of 1,000 files, plus the
// root, give 100,101 entries. The scan's check multiplies the same constants, so it follows a
// change here.
const int kDirectories = 100;
const int kFilesPerDirectory = 1000;

// Puts a 10-byte file at the path, emptying one that is already there. A failed open is passed
// over silently, so a missing file shows up later, as a wrong count in the scan or a timeout in
// the latency run.
void makeFile(const std::string &path)
{
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd >= 0) {
        if (::write(fd, "some bytes", 10) != 10)
            std::perror("write");
        ::close(fd);
    }
}

struct Tree
{
    // Declared before root, because members are initialised in this order and root is built from
    // dir.
    synctest::TempDir dir;
    std::string root;
    Tree() : root(dir / "root")
    {
        ::mkdir(root.c_str(), 0755);
        for (int d = 0; d < kDirectories; ++d) {
            std::string sub = root + "/d" + std::to_string(d);
            ::mkdir(sub.c_str(), 0755);
            for (int f = 0; f < kFilesPerDirectory; ++f)
                makeFile(sub + "/file-" + std::to_string(f) + ".txt");
        }
    }
};

Tree &tree()
{
    // Built on the first call and then shared, so both benchmarks read the very same files. The
    // callers fetch it before their timed loops, which keeps the making of 100,000 files out of
    // the figures.
    static Tree t;
    return t;
}

void BM_InitialScanAgainstEmptySnapshot(benchmark::State &state)
{
    Tree &t = tree();
    std::uint64_t entries = 0;
    for (auto _ : state) {
        // Each iteration gets a new database, mapper and detector while the clock is paused. A
        // snapshot kept from an earlier pass could already know the tree, and the scan would no
        // longer be a first one.
        state.PauseTiming();
        synctest::TempDir db;
        Sync::Snapshot::ptr snapshot =
            Sync::createSnapshot(db / "state.dat", "u", std::function<void()>());
        Sync::SyncPathMapper mapper("/sync");
        mapper.addLocalRoot(t.root);
        Sync::BlackList blacklist;
        std::uint64_t reported = 0;
        // Both callbacks add to one counter, so it makes no difference to the total which of them
        // an entry is reported through.
        Sync::LocalChangeDetector detector(
            [&](const std::string &, const Sync::StatBuf *) { ++reported; },
            [&](const std::string &, const Sync::StatBuf *) { ++reported; }, {}, snapshot,
            mapper, blacklist, true, false);
        state.ResumeTiming();
        detector.scan(t.root, true);
        benchmark::DoNotOptimize(reported);
        // 100 * 1000 + 100 + 1 = 100,101: the files, their folders and the root itself. A scan
        // that missed part of the tree would look fast, so it is turned into an error.
        if (reported != std::uint64_t(kDirectories) * kFilesPerDirectory + kDirectories + 1)
            state.SkipWithError("the scan did not report the whole tree");
        entries += reported;
    }
    // kIsRate divides the total by the measured time, which is wall time here because the
    // registrations ask for UseRealTime.
    state.counters["entries_per_s"] =
        benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}

// The floor: find walks the same tree and stats every entry for its size and time.
void BM_FindFloor(benchmark::State &state)
{
    Tree &t = tree();
    std::uint64_t entries = 0;
    // The doubled backslash leaves the \n for find to expand, giving one line per entry. The root
    // is printed too, so the line count is comparable with the scan's 100,101.
    std::string command = "find " + t.root + " -printf '%s %T@\\n'";
    for (auto _ : state) {
        FILE *pipe = ::popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("cannot run find");
            break;
        }
        char line[256];
        std::uint64_t lines = 0;
        // A size and a time fit well within 256 characters, so one fgets takes one line.
        while (std::fgets(line, sizeof(line), pipe))
            ++lines;
        if (::pclose(pipe) != 0)
            state.SkipWithError("find failed");
        entries += lines;
    }
    state.counters["entries_per_s"] =
        benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}

long residentBytes()
{
    long pages = 0, resident = 0;
    // The first two fields of statm are the total and the resident size in pages; the first is
    // read just to reach the second. If the file cannot be read, both stay 0 and so does the
    // result.
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

double loadAverage()
{
    double load[1] = {0};
    ::getloadavg(load, 1);
    // The one sample asked for is the one-minute average; it stays 0 when the call fails.
    return load[0];
}

void BM_WatcherMemoryTenThousandDirectories(benchmark::State &state)
{
    synctest::TempDir dir;
    std::string root = dir / "watched";
    ::mkdir(root.c_str(), 0755);
    // 100 folders with 99 subfolders each, plus the root: 1 + 100 + 9,900 = 10,001, the divisor
    // used for the bytes per directory.
    for (int a = 0; a < 100; ++a) {
        std::string level = root + "/a" + std::to_string(a);
        ::mkdir(level.c_str(), 0755);
        for (int b = 0; b < 99; ++b)
            ::mkdir((level + "/b" + std::to_string(b)).c_str(), 0755);
    }
    const double directories = 1 + 100 + 100 * 99;
    Ostrel::IOManager io(1, false);
    long grown = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable cv;
        bool started = false;
        // Taken before the watcher is constructed, so the growth covers the object itself as well
        // as its watches.
        long before = residentBytes();
        std::unique_ptr<Sync::FSEventsWin> watcher(new Sync::FSEventsWin(
            [](const std::string &, const Sync::StatBuf *) {}, [](const std::string &) {},
            [](const std::string &) {},
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                started = true;
                cv.notify_all();
            },
            [](std::uint32_t) {}, io));
        watcher->addWatch(root);
        // run is handed to the IOManager, leaving this thread free to wait for the start callback.
        io.schedule(boost::function<void()>([&] { watcher->run(); }));
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate covers a start callback that came before this wait began, as well as
            // spurious wake-ups.
            if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return started; })) {
                state.SkipWithError("the watcher did not start");
                break;
            }
        }
        grown = residentBytes() - before;
        std::mutex doneMutex;
        std::condition_variable doneCv;
        bool done = false;
        // The watcher is stopped and freed on the IOManager, and done is set last, so the waiting
        // thread goes on once the watcher is gone. Notifying under the lock matters: the waiter
        // cannot return and destroy doneCv while notify_all is still using it.
        io.schedule(boost::function<void()>([&] {
            watcher->stop();
            watcher.reset();
            std::lock_guard<std::mutex> lock(doneMutex);
            done = true;
            doneCv.notify_all();
        }));
        std::unique_lock<std::mutex> lock(doneMutex);
        doneCv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    }
    io.stop();
    state.counters["directories"] = directories;
    state.counters["resident_growth_bytes"] = static_cast<double>(grown);
    state.counters["bytes_per_directory"] = grown / directories;
    state.counters["load_1min"] = loadAverage();
}

void BM_WriteToHandOnLatency(benchmark::State &state)
{
    const std::uint64_t quiesceMs = static_cast<std::uint64_t>(state.range(0));
    // Set before the watcher is built, so that the quiet time under test is in place when it
    // starts.
    Ostrel::Config::lookup("zosync.quiescetime")->fromString(std::to_string(quiesceMs));
    synctest::TempDir dir;
    std::string root = dir / "watched";
    ::mkdir(root.c_str(), 0755);
    Ostrel::IOManager io(2, false);
    std::mutex mutex;
    std::condition_variable cv;
    std::string handedOn;
    bool started = false;
    std::unique_ptr<Sync::FSEventsWin> watcher(new Sync::FSEventsWin(
        [&](const std::string &path, const Sync::StatBuf *) {
            std::lock_guard<std::mutex> lock(mutex);
            // Just the latest path is kept, which suits a loop that has one write outstanding at a
            // time.
            handedOn = path;
            cv.notify_all();
        },
        [](const std::string &) {}, [](const std::string &) {},
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            started = true;
            cv.notify_all();
        },
        [](std::uint32_t) {}, io));
    watcher->addWatch(root);
    io.schedule(boost::function<void()>([&] { watcher->run(); }));
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Start-up is waited for here so that it does not count towards the first latency.
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return started; });
    }
    std::vector<double> latencies;
    int n = 0;
    for (auto _ : state) {
        // A new name for each pass, so the path left in handedOn by the previous one cannot
        // satisfy the wait.
        std::string path = root + "/f" + std::to_string(n++);
        // The clock starts before the file is created, so the latency includes creating, writing
        // and closing it.
        auto begin = std::chrono::steady_clock::now();
        makeFile(path);
        std::unique_lock<std::mutex> lock(mutex);
        // The limit grows with the quiet time: 2000 ms allows 15 s, 300 ms allows 6.5 s. The
        // hand-on may come before the lock is taken; the predicate then holds at once.
        if (!cv.wait_for(lock, std::chrono::milliseconds(quiesceMs * 5 + 5000),
                         [&] { return handedOn == path; })) {
            state.SkipWithError("the write was not handed on");
            break;
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(seconds);
        latencies.push_back(seconds);
    }
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    // Same shutdown as in the memory benchmark: free the watcher on the IOManager, then signal
    // under the lock, and stop the IOManager after that.
    io.schedule(boost::function<void()>([&] {
        watcher->stop();
        watcher.reset();
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneCv.notify_all();
    }));
    {
        std::unique_lock<std::mutex> lock(doneMutex);
        doneCv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    }
    io.stop();
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        // With nine iterations this is index 4, the fifth of the sorted values.
        double median = latencies[latencies.size() / 2];
        state.counters["median_s"] = median;
        // What is left after the configured wait: a median of 0.35 s at 300 ms gives 0.05 s.
        state.counters["median_over_quiesce_s"] = median - quiesceMs / 1000.0;
    }
    state.counters["load_1min"] = loadAverage();
}

void withLoad(benchmark::State &state)
{
    state.counters["load_1min"] = loadAverage();
}

void BM_InitialScan(benchmark::State &state)
{
    BM_InitialScanAgainstEmptySnapshot(state);
    withLoad(state);
}

void BM_Find(benchmark::State &state)
{
    BM_FindFloor(state);
    withLoad(state);
}

}  // namespace

// Taking turns, so a change of load on the shared machine falls on both.
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Benchmarks run in the order they are registered, so the repeated lines produce the alternation.
BENCHMARK(BM_InitialScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_InitialScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WatcherMemoryTenThousandDirectories)->Unit(benchmark::kMillisecond)->Iterations(1);
// Each Arg is a quiet time in milliseconds, read through state.range(0). Manual time makes the
// reported figure the measured latency.
BENCHMARK(BM_WriteToHandOnLatency)
    ->Arg(2000)
    ->Arg(300)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);

BENCHMARK_MAIN();
