// The transfer queues' speed and size: many small files uploaded through the send queue and
// downloaded through the receive queue against the TLS stand-in, beside curl moving the same
// bytes to the same listener with the same number of parallel connections; the resident memory
// the send queue takes for 100,000 queued uploads held back by the queue delay; one large file
// uploaded compressed and AES-enciphered beside its encoding alone (no network), each with and
// without encoding threads, and a plain curl upload of the same bytes.
//
// The small-file rates depend much on how the stand-in, a Python program, gets the processor next
// to the client, so the CPU time this process spends per file is counted beside them; the client's
// own work per small download (decode, check, place) is also timed alone, with no transfer running.
//
// The upload floor puts every file as a plain object. The download floor asks the stand-in for the
// same work as the receive queue does, since the stand-in's own processor time, not the client's,
// sets the small-file rates: the files are first put up through the send queue, untimed, to a
// fresh stand-in, and curl then reads each stored version once, with the request the receive queue
// sends (by path and version, "Accept-Encoding: x-pallox"), so that the stand-in builds each
// version's framed form on that first read for curl as it does for the queue. Every read must come
// back 200, as a container, with as many bytes as announced. Reading back curl's plain uploads is
// much cheaper for the stand-in (it serves the stored file as it is); that rate is shown as
// curl_plain_down_files_per_s for comparison and is no floor.
//
// KIVO_BENCH_FILES sets the number of small files (10,000 when unset), KIVO_BENCH_CONNS the
// connections in each direction (4 when unset), KIVO_BENCH_ROUNDS the rounds in which the queues
// and their curl floor take turns (3), KIVO_BENCH_DECODED the downloads decoded and placed alone
// (2,000), KIVO_BENCH_QUEUED the held uploads (100,000), KIVO_BENCH_LARGE_MB the large file's size
// in MiB (1024).
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "curl_reads.h"
#include "kelvane/pallox/disk_format.h"
#include "ostrel/uri.h"
#include "ostrel/workerpool.h"
#include "peers/shell.h"
#include "sync/services/vandril_connector.h"
#include "sync/transfer/file_queue.h"
#include "sync/transfer/job_peer_util.h"
#include "sync/transfer/queue_test_util.h"
#include "sync/transfer/recv_queue.h"
#include "sync/transfer/send_queue.h"

namespace {

using Sync::RecvJob;
using Sync::SendJob;
using Sync::TransferJob;
using Clock = std::chrono::steady_clock;

int envCount(const char *name, int fallback)
{
    const char *v = ::getenv(name);
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

int fileCount()
{
    return envCount("KIVO_BENCH_FILES", 10000);
}
int connections()
{
    return envCount("KIVO_BENCH_CONNS", 4);
}

double loadAverage()
{
    double load[1] = {0};
    ::getloadavg(load, 1);
    return load[0];
}

long residentBytes()
{
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// The highest resident size so far (VmHWM), in bytes.
long peakResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::atol(line.c_str() + 6) * 1024;
    return 0;
}

// The job ground, with what curl needs to reach the same listener.
class TlsJobSide : public jobtest::JobSide
{
public:
    explicit TlsJobSide(const std::vector<std::string> &loggers = {"zosync:transfer_job"})
        : JobSide(loggers)
    {}
    std::string caFile() const { return m_certificates.pem("ca"); }
    std::string baseUri() const { return m_standIn->uri(true); }
};

// The file queue wired as the engine wires it, against the stand-in over TLS.
class QueueSide : public TlsJobSide
{
public:
    // Captured log lines stay in memory: the memory benchmark captures none.
    QueueSide(int conns, const std::string &queueDelayUs,
              const std::vector<std::string> &loggers = {"zosync:file_queue",
                                                         "zosync:transfer_job"})
        : TlsJobSide(loggers)
    {
        // Uploads are prepared on the engine's worker pool, two threads unless set otherwise.
        pool->stop();
        pool.reset(new Ostrel::WorkerPool(2, false));
        setting("kivo.vandrilhost", m_standIn->uri(true));
        setting("zosync.minvandrilver", "2.0.0");
        setting("zosync.queuedelay", queueDelayUs);
        setting("zosync.connsforupload", std::to_string(conns));
        setting("zosync.conns", std::to_string(conns));
        credentialsRecord.tokenKey = "tok";
        manager = connectionManager();
        connector =
            boost::make_shared<Sync::VandrilConnector>(manager, &credentialsRecord, context);
        ::mkdir(cache().c_str(), 0700);
    }
    ~QueueSide()
    {
        if (queue)
            run([this] { queue->stop(); });
        queue.reset();
        Sync::VandrilConnector::resetHostUpdated();
    }

    void start()
    {
        boost::shared_ptr<Ostrel::TimerManager> timers(&m_io, [](Ostrel::TimerManager *) {});
        queue.reset(new Sync::FileQueue(
            timers, pool, snapshot, [](bool) {}, connector, cache()));
        queue->setSendCallbacks(
            Sync::FileQueue::PreSendCheck(),
            [this](const SendJob::ptr &job) {
                bool ok = job->state.load() == TransferJob::COMPLETE;
                watch.update([&] {
                    ++sent;
                    failed += !ok;
                });
            },
            Sync::FileQueue::QuotaCallback(), [] { return true; });
        queue->setRecvCompleteCallback([this](const RecvJob::ptr &job) {
            bool placed = job->state.load() == TransferJob::COMPLETE &&
                          job->complete([] { return false; }, credentialsRecord, cache(), "") &&
                          job->moveIntoPlace(false, false);
            watch.update([&] {
                ++received;
                failed += !placed;
            });
        });
        queue->run();
    }

    // Receive jobs for every file below a server folder, from one listing.
    std::vector<RecvJob::ptr> recvJobs(const std::string &folder, const std::string &prefix)
    {
        std::map<std::string, Kelvane::ObjectVersion> newest;
        run(
            [&] {
                Kelvane::VandrilClient::ListOptions o;
                o.Prefix = folder + "/";
                o.Recurse = true;
                o.IncludeObjectId = true;
                o.IncludeMetadata = true;
                o.IncludeVersions = true;
                storage->list(o, [&](const Kelvane::NamedObject &object) {
                    for (const Kelvane::ObjectVersion &v : object.versions) {
                        auto it = newest.find(object.fullpath);
                        if (it == newest.end() || v.stime > it->second.stime)
                            newest[object.fullpath] = v;
                    }
                });
            },
            600000);
        std::vector<RecvJob::ptr> jobs;
        for (const auto &entry : newest) {
            const Kelvane::ObjectVersion &v = entry.second;
            std::string sha1;
            auto it = v.metadata.find("en2_pt_sha1");
            if (it != v.metadata.end())
                sha1 = storage->decodePlaintextHash(entry.first, it->second, true, std::string());
            std::string name = entry.first.substr(entry.first.rfind('/') + 1);
            RecvJob::ptr job = RecvJob::createRecvJob(v, local(prefix + name), entry.first,
                                                      RecvJob::METHOD_CONTAINER, sha1);
            job->stime = std::stoll(v.versionId);
            jobs.push_back(job);
        }
        return jobs;
    }

    Sync::ConnectionManager::ptr manager;
    Sync::VandrilConnector::ptr connector;
    Sync::FileQueue::ptr queue;
    queuetest::Watch watch;
    int sent = 0;
    int received = 0;
    int failed = 0;
};

// Files of 1-16 KiB that do not compress; the same sizes and bytes every run.
std::vector<std::string> smallFiles(QueueSide &side, int n, std::uint64_t &bytes)
{
    std::vector<std::string> names;
    bytes = 0;
    for (int i = 0; i < n; ++i) {
        size_t size = 1024 + (static_cast<size_t>(i) * 7919) % (15 * 1024 + 1);
        std::string name = "f" + std::to_string(i);
        jobtest::writeFile(side.local(name), jobtest::randomBytes(size, 1000 + i));
        names.push_back(name);
        bytes += size;
    }
    return names;
}

// A send job for every file, each to its own name in the server folder.
std::vector<SendJob::ptr> sendJobs(QueueSide &side, const std::vector<std::string> &names,
                                   const std::string &folder)
{
    std::vector<SendJob::ptr> jobs;
    for (const std::string &name : names)
        jobs.push_back(side.fileJob(name, folder + "/" + name));
    return jobs;
}

// Hands every job to the started send queue and waits until each has ended; false when one
// failed or they took more than an hour.
bool sendAll(QueueSide &side, const std::vector<SendJob::ptr> &jobs)
{
    for (const SendJob::ptr &job : jobs)
        side.queue->send(job);
    const int n = static_cast<int>(jobs.size());
    return side.watch.waitFor([&] { return side.sent == n; }, 3600000) && !side.failed;
}

// A remote path as one escaped URI path segment, as the storage client sends it.
std::string pathSegment(const std::string &path)
{
    return Ostrel::escapeComponent(path);
}

// This process's CPU time so far (user and system, all threads), in seconds.
double processCpuSeconds()
{
    struct rusage usage;
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    auto seconds = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Seconds of one direction's work, or a negative value with the reason when it failed; for the
// queues also the CPU seconds this process spent meanwhile.
struct Round
{
    double up = -1, down = -1;
    double upCpu = -1, downCpu = -1;
    double plainDown = -1;  // curl's read-back of its plain uploads
    std::string failure;
};

// curl moving many files at once over as many connections as the queues use.
std::string parallelCurl(const TlsJobSide &side)
{
    return "curl -sS --no-progress-meter --fail --parallel --parallel-max " +
           std::to_string(connections()) + " --cacert " + kivotest::shellQuote(side.caFile());
}

// The download floor. The files go up through the send queue, untimed, to a stand-in of their own,
// which then holds just what the queue round's holds when that one downloads; curl then reads each
// stored version once, as the receive queue asks for it. The seconds of the reads, or -1 with the
// reason in failure.
double curlContainerReads(int n, std::string &failure)
{
    QueueSide side(connections(), "100000");
    std::uint64_t bytes = 0;
    std::vector<std::string> names = smallFiles(side, n, bytes);
    std::vector<SendJob::ptr> jobs = sendJobs(side, names, "/q");
    side.start();
    if (!sendAll(side, jobs)) {
        failure = "the send queue did not put up every file for curl to read";
        return -1;
    }
    jobs.clear();
    std::vector<RecvJob::ptr> stored = side.recvJobs("/q", "unused-");
    if (stored.size() != names.size()) {
        failure = "the listing did not give every file put up for curl to read";
        return -1;
    }
    std::string readConfig = side.dir / "read.curl", writeOut = side.dir / "read.out";
    std::vector<std::string> containers;
    {
        std::ofstream read(readConfig);
        for (const RecvJob::ptr &job : stored) {
            std::string name = job->remotePath.substr(job->remotePath.rfind('/') + 1);
            containers.push_back(side.local("framed-" + name));
            read << "url = \"" << side.baseUri() << "/namedObjects/1/"
                 << pathSegment(job->remotePath) << "?versionId=" << job->stime.load()
                 << "\"\noutput = \"" << containers.back() << "\"\n";
        }
    }
    std::string readCommand = parallelCurl(side) +
                              " -H 'Accept-Encoding: x-pallox'"
                              " -w '%{http_code} %{size_download} %header{content-length}"
                              " %header{content-encoding}\\n' -K " +
                              kivotest::shellQuote(readConfig) + " > " +
                              kivotest::shellQuote(writeOut);
    Clock::time_point start = Clock::now();
    if (std::system(readCommand.c_str()) != 0) {
        failure = "the curl container reads failed";
        return -1;
    }
    double down = std::chrono::duration<double>(Clock::now() - start).count();
    std::uint64_t onDisk = 0;
    for (const std::string &path : containers) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0)
            onDisk += static_cast<std::uint64_t>(st.st_size);
    }
    failure = benchsync::checkContainerReads(writeOut, names.size(), onDisk);
    return failure.empty() ? down : -1;
}

// The floors: curl with the same number of parallel connections puts every file to the same
// listener as a plain upload (and reads those back, for comparison only), then reads the same
// files stored as containers by the send queue.
Round curlRound(int n)
{
    Round round;
    QueueSide side(connections(), "100000");
    std::uint64_t bytes = 0;
    std::vector<std::string> names = smallFiles(side, n, bytes);
    std::string upConfig = side.dir / "up.curl", downConfig = side.dir / "down.curl";
    {
        std::ofstream up(upConfig), down(downConfig);
        for (const std::string &name : names) {
            std::string url = side.baseUri() + "/namedObjects/1/c" + name;
            up << "url = \"" << url << "\"\nupload-file = \"" << side.local(name)
               << "\"\noutput = \"/dev/null\"\n";
            down << "url = \"" << url << "\"\noutput = \"" << side.local("back-c" + name) << "\"\n";
        }
    }
    std::string common = parallelCurl(side);
    std::string upCommand = common +
                            " -H 'Content-Encoding: x-ciphertext' -H 'X-Meta: bench=1'"
                            " -H 'Expect:' -K " +
                            kivotest::shellQuote(upConfig);
    std::string downCommand = common + " -K " + kivotest::shellQuote(downConfig);
    Clock::time_point start = Clock::now();
    if (std::system(upCommand.c_str()) != 0) {
        round.failure = "the curl uploads failed";
        return round;
    }
    double up = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    if (std::system(downCommand.c_str()) != 0) {
        round.failure = "the curl downloads failed";
        return round;
    }
    double plainDown = std::chrono::duration<double>(Clock::now() - start).count();
    std::uint64_t back = 0;
    for (const std::string &name : names) {
        struct stat st;
        if (::stat(side.local("back-c" + name).c_str(), &st) == 0)
            back += static_cast<std::uint64_t>(st.st_size);
    }
    if (back != bytes) {
        round.failure = "curl did not bring every byte back";
        return round;
    }

    round.down = curlContainerReads(n, round.failure);
    if (!round.failure.empty())
        return round;
    round.up = up;
    round.plainDown = plainDown;
    return round;
}

// The same files up through the send queue and back through the receive queue.
Round queueRound(int n)
{
    Round round;
    QueueSide side(connections(), "100000");
    std::uint64_t bytes = 0;
    std::vector<std::string> names = smallFiles(side, n, bytes);
    std::vector<SendJob::ptr> jobs = sendJobs(side, names, "/q");
    side.start();

    Clock::time_point start = Clock::now();
    double cpu = processCpuSeconds();
    if (!sendAll(side, jobs)) {
        round.failure = "not every upload completed";
        return round;
    }
    double up = std::chrono::duration<double>(Clock::now() - start).count();
    double upCpu = processCpuSeconds() - cpu;
    jobs.clear();

    std::vector<RecvJob::ptr> downloads = side.recvJobs("/q", "back-");
    if (downloads.size() != static_cast<size_t>(n)) {
        round.failure = "the listing did not give every uploaded file";
        return round;
    }
    start = Clock::now();
    cpu = processCpuSeconds();
    {
        Sync::RecvHold hold(*side.queue->recvQueue());
        for (const RecvJob::ptr &job : downloads)
            side.queue->recvQueue()->enqueue(job);
    }
    if (!side.watch.waitFor([&] { return side.received == n; }, 3600000) || side.failed) {
        round.failure = "not every download completed";
        return round;
    }
    double down = std::chrono::duration<double>(Clock::now() - start).count();
    double downCpu = processCpuSeconds() - cpu;
    for (const std::string &name : names) {
        if (jobtest::readFile(side.local("back-" + name)) != jobtest::readFile(side.local(name))) {
            round.failure = "a download differs from its upload";
            return round;
        }
    }
    round.up = up;
    round.down = down;
    round.upCpu = upCpu;
    round.downCpu = downCpu;
    return round;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The queues and their curl floor take turns, KIVO_BENCH_ROUNDS rounds (3 when unset), so that a
// change of load on the machine reaches both alike; the medians of the files per second and of
// the rounds' ratios are the counters.
void BM_SmallFilesQueuesAgainstCurlFloor(benchmark::State &state)
{
    const int n = fileCount();
    const int rounds = envCount("KIVO_BENCH_ROUNDS", 3);
    for (auto _ : state) {
        std::map<std::string, std::vector<double>> seen;
        double total = 0;
        for (int r = 0; r < rounds; ++r) {
            seen["load_1min"].push_back(loadAverage());
            Round curl = curlRound(n);
            Round ours = queueRound(n);
            if (!curl.failure.empty() || !ours.failure.empty()) {
                state.SkipWithError((curl.failure + " " + ours.failure).c_str());
                return;
            }
            seen["curl_up_files_per_s"].push_back(n / curl.up);
            seen["curl_down_files_per_s"].push_back(n / curl.down);
            seen["curl_plain_down_files_per_s"].push_back(n / curl.plainDown);
            seen["up_files_per_s"].push_back(n / ours.up);
            seen["down_files_per_s"].push_back(n / ours.down);
            seen["up_cpu_us_per_file"].push_back(ours.upCpu * 1e6 / n);
            seen["down_cpu_us_per_file"].push_back(ours.downCpu * 1e6 / n);
            seen["up_ratio_to_curl"].push_back(curl.up / ours.up);
            seen["down_ratio_to_curl"].push_back(curl.down / ours.down);
            seen["ratio_to_curl"].push_back((curl.up + curl.down) / (ours.up + ours.down));
            total += ours.up + ours.down;
        }
        state.SetIterationTime(total / rounds);
        state.counters["files"] = n;
        state.counters["connections"] = connections();
        state.counters["rounds"] = rounds;
        for (const auto &entry : seen)
            state.counters[entry.first] = median(entry.second);
    }
}

// The client's own work for each small download once its bytes have arrived: decoding the
// container held in memory, checking the SHA-1 and moving the file into place. The containers are
// fetched first, untimed; KIVO_BENCH_DECODED sets their number (2,000 when unset).
void BM_SmallDownloadsDecodeAndPlace(benchmark::State &state)
{
    const int n = envCount("KIVO_BENCH_DECODED", 2000);
    for (auto _ : state) {
        QueueSide side(connections(), "100000");
        std::uint64_t bytes = 0;
        std::vector<std::string> names = smallFiles(side, n, bytes);
        side.start();
        for (const std::string &name : names)
            side.queue->send(side.fileJob(name, "/d/" + name));
        if (!side.watch.waitFor([&] { return side.sent == n; }, 3600000) || side.failed) {
            state.SkipWithError("not every upload completed");
            break;
        }
        std::vector<RecvJob::ptr> jobs = side.recvJobs("/d", "back-");
        Sync::PerformRecvContext context = side.recvContext();
        bool fetched = jobs.size() == static_cast<size_t>(n);
        side.run(
            [&] {
                for (const RecvJob::ptr &job : jobs) {
                    job->performJob(context);
                    fetched =
                        fetched && job->state.load() == TransferJob::COMPLETE && job->container;
                }
            },
            3600000);
        if (!fetched) {
            state.SkipWithError("not every container was fetched into memory");
            break;
        }
        bool placed = true;
        double seconds = 0, cpu = 0;
        side.run(
            [&] {
                double cpuStart = processCpuSeconds();
                Clock::time_point start = Clock::now();
                for (const RecvJob::ptr &job : jobs)
                    placed = placed &&
                             job->complete(context.isCancelled, side.credentialsRecord,
                                           side.cache(), "") &&
                             job->moveIntoPlace(false, false);
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
                cpu = processCpuSeconds() - cpuStart;
            },
            3600000);
        if (!placed) {
            state.SkipWithError("a download was not placed");
            break;
        }
        for (const std::string &name : names) {
            if (jobtest::readFile(side.local("back-" + name)) !=
                jobtest::readFile(side.local(name))) {
                state.SkipWithError("a placed file differs from its upload");
                return;
            }
        }
        state.SetIterationTime(seconds);
        state.counters["files"] = n;
        state.counters["us_per_file"] = seconds * 1e6 / n;
        state.counters["cpu_us_per_file"] = cpu * 1e6 / n;
        state.counters["load_1min"] = loadAverage();
    }
}

// Uploads enqueued while the queue delay (longer than the run) holds them in the pending
// sub-queue: the resident growth is what the queue and its jobs take.
void BM_SendQueueMemoryHeldUploads(benchmark::State &state)
{
    const int n = envCount("KIVO_BENCH_QUEUED", 100000);
    for (auto _ : state) {
        QueueSide side(connections(), "2000000000", {});
        for (int d = 0; d < n / 1000 + 1; ++d)
            ::mkdir(side.local("d" + std::to_string(d)).c_str(), 0700);
        for (int i = 0; i < n; ++i)
            jobtest::writeFile(
                side.local("d" + std::to_string(i / 1000) + "/s" + std::to_string(i)), "x");
        side.start();
        long before = residentBytes();
        long peakBefore = peakResidentBytes();
        for (int i = 0; i < n; ++i) {
            std::string name = "d" + std::to_string(i / 1000) + "/s" + std::to_string(i);
            side.queue->send(side.fileJob(name, "/m/" + name));
        }
        long after = residentBytes();
        long peakAfter = peakResidentBytes();
        Sync::TransferCounts counts;
        side.queue->sendQueue()->getCounts(counts);
        if (side.sent != 0 || counts.uploadFiles != n) {
            state.SkipWithError("the held uploads are not all queued");
            break;
        }
        state.counters["queued"] = n;
        state.counters["resident_growth_bytes"] = static_cast<double>(after - before);
        state.counters["peak_growth_bytes"] = static_cast<double>(peakAfter - peakBefore);
        state.counters["bytes_per_job"] = static_cast<double>(after - before) / n;
        state.counters["load_1min"] = loadAverage();
    }
}

// Half of every 64 KiB block repeats, half does not: the compression has work to do and still
// leaves about half the bytes.
struct LargeFile
{
    TlsJobSide side;
    std::string name = "large";
    std::uint64_t bytes;
    std::uint64_t stamps = 0;
    LargeFile() : bytes(std::uint64_t(envCount("KIVO_BENCH_LARGE_MB", 1024)) << 20)
    {
        side.setting("zosync.compression", "gzip");
        side.credentialsRecord.encryptionKey = "0123456789abcdef0123456789abcdef";
        std::ofstream out(side.local(name), std::ios::binary | std::ios::trunc);
        const std::string repeated(32768, 'r');
        for (std::uint64_t at = 0; at < bytes; at += 65536) {
            std::string block = jobtest::randomBytes(32768, static_cast<unsigned>(at >> 16));
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            out.write(repeated.data(), static_cast<std::streamsize>(repeated.size()));
        }
        if (!out)
            throw std::runtime_error("cannot write the large file");
    }

    // The stand-in keeps content it already holds once (by the baseline's object id) and then
    // takes an upload of the same bytes without them: each upload gets content of its own, its
    // first eight bytes (random ones) made a counter.
    void stamp()
    {
        std::fstream file(side.local(name), std::ios::binary | std::ios::in | std::ios::out);
        ++stamps;
        file.write(reinterpret_cast<const char *>(&stamps), sizeof stamps);
        if (!file)
            throw std::runtime_error("cannot stamp the large file");
    }

    // Encoding threads for the next job: 0 none besides the encoding fiber's, -1 the default.
    void useThreads(int threads) { side.setting("patch.encodethreads", std::to_string(threads)); }

    // Seconds of prepareFileForSend alone (signature, patch writer, compression, cipher into the
    // temporary file; nothing sent); 0 when nothing was encoded.
    double encodeAlone(std::uint64_t *encoded = nullptr)
    {
        Sync::SendJob::ptr job = side.fileJob(name, "/large-encoded");
        Sync::PerformSendContext context = side.sendContext();
        Clock::time_point start = Clock::now();
        std::uint64_t size = 0;
        side.run(
            [&] {
                boost::shared_ptr<Ostrel::Stream> prepared = job->prepareFileForSend(context);
                size = job->encodedSize.load();
            },
            1800000);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (encoded)
            *encoded = size;
        return size ? seconds : 0;
    }

    // Seconds of a send job's encoding and upload against the stand-in over TLS; 0 when the upload
    // did not complete or went without its content.
    double upload()
    {
        stamp();
        Sync::SendJob::ptr job = side.fileJob(name, "/large");
        Sync::PerformSendContext context = side.sendContext();
        Clock::time_point start = Clock::now();
        side.run([&] { job->performJob(context); }, 1800000);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        bool complete = job->state.load() == TransferJob::COMPLETE;
        return complete && job->bytesMoved.load() > 0 ? seconds : 0;
    }
};

LargeFile &largeFile()
{
    static LargeFile file;
    return file;
}

// The processor cores this process may run on.
int availableCores()
{
    cpu_set_t set;
    return ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}

void threadCounters(benchmark::State &state, int threads)
{
    state.counters["encode_threads"] =
        threads < 0 ? Kelvane::Pallox::encodeThreads() : static_cast<double>(threads);
    state.counters["cores"] = availableCores();
}

// Encoding alone; the argument is "patch.encodethreads" (0: on the encoding fiber alone, as
// before the encoding had threads; -1: the default).
void BM_LargeFileEncodingAlone(benchmark::State &state)
{
    LargeFile &f = largeFile();
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        f.useThreads(threads);
        std::uint64_t encoded = 0;
        double seconds = f.encodeAlone(&encoded);
        if (seconds == 0) {
            state.SkipWithError("nothing was encoded");
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["MB_per_s"] = f.bytes / seconds / 1e6;
        state.counters["encoded_ratio"] = static_cast<double>(encoded) / f.bytes;
        threadCounters(state, threads);
        state.counters["load_1min"] = loadAverage();
    }
}

// Encoding and upload through a send job against the stand-in over TLS; the argument as above.
void BM_LargeFileUpload(benchmark::State &state)
{
    LargeFile &f = largeFile();
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        f.useThreads(threads);
        double seconds = f.upload();
        if (seconds == 0) {
            state.SkipWithError("the upload did not complete with its content");
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["MB_per_s"] = f.bytes / seconds / 1e6;
        threadCounters(state, threads);
        state.counters["load_1min"] = loadAverage();
    }
}

// The upload beside its floor in the same run: in each of KIVO_BENCH_ROUNDS rounds (3 when unset)
// the encoding alone without threads (the floor: what the upload cost before it had any, and
// what the encoding costs on one core), the encoding alone with the default threads, and the
// upload with the default threads and without take turns, so that a change of the machine's load
// touches all alike. Medians of the times and of the rounds' ratios (floor time / upload time:
// 1 means the upload takes as long as the serial encoding alone).
void BM_LargeFileUploadAgainstEncoding(benchmark::State &state)
{
    LargeFile &f = largeFile();
    const int rounds = envCount("KIVO_BENCH_ROUNDS", 3);
    for (auto _ : state) {
        std::vector<double> serialEncode, threadedEncode, threadedUpload, serialUpload;
        std::vector<double> ratioThreaded, ratioSerial, ratioOwnFloor;
        double total = 0;
        unsigned threads = 0;
        for (int round = 0; round < rounds; ++round) {
            f.useThreads(0);
            double floor = f.encodeAlone();
            f.useThreads(-1);
            threads = Kelvane::Pallox::encodeThreads();
            double encode = f.encodeAlone();
            double up = f.upload();
            f.useThreads(0);
            double upSerial = f.upload();
            if (floor == 0 || encode == 0 || up == 0 || upSerial == 0) {
                state.SkipWithError("an encoding or upload failed");
                return;
            }
            serialEncode.push_back(floor);
            threadedEncode.push_back(encode);
            threadedUpload.push_back(up);
            serialUpload.push_back(upSerial);
            ratioThreaded.push_back(floor / up);
            ratioSerial.push_back(floor / upSerial);
            ratioOwnFloor.push_back(encode / up);
            total += floor + encode + up + upSerial;
        }
        state.SetIterationTime(total);
        state.counters["rounds"] = rounds;
        state.counters["serial_encode_s"] = median(serialEncode);
        state.counters["threaded_encode_s"] = median(threadedEncode);
        state.counters["threaded_upload_s"] = median(threadedUpload);
        state.counters["serial_upload_s"] = median(serialUpload);
        state.counters["upload_vs_serial_encode"] = median(ratioThreaded);
        state.counters["serial_upload_vs_serial_encode"] = median(ratioSerial);
        state.counters["upload_vs_threaded_encode"] = median(ratioOwnFloor);
        state.counters["upload_MB_per_s"] = f.bytes / median(threadedUpload) / 1e6;
        threadCounters(state, static_cast<int>(threads));
        state.counters["load_1min"] = loadAverage();
    }
}

// The floor: curl puts the same plaintext bytes to the same listener as one plain upload.
void BM_LargeFileCurlFloor(benchmark::State &state)
{
    LargeFile &f = largeFile();
    std::string command = "curl -sS --no-progress-meter --fail --cacert " +
                          kivotest::shellQuote(f.side.caFile()) +
                          " -H 'Content-Encoding: x-ciphertext' -H 'X-Meta: bench=1' -H 'Expect:'"
                          " -o /dev/null -T " +
                          kivotest::shellQuote(f.side.local(f.name)) + " " +
                          kivotest::shellQuote(f.side.baseUri() + "/namedObjects/1/large-curl");
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("the curl upload failed");
            break;
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["MB_per_s"] = f.bytes / seconds / 1e6;
        state.counters["load_1min"] = loadAverage();
    }
}

BENCHMARK(BM_SmallFilesQueuesAgainstCurlFloor)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SmallDownloadsDecodeAndPlace)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendQueueMemoryHeldUploads)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LargeFileEncodingAlone)
    ->Arg(0)
    ->Arg(-1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_LargeFileUpload)
    ->Arg(0)
    ->Arg(-1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_LargeFileUploadAgainstEncoding)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_LargeFileCurlFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
