// The formats against their floors, each pair taking turns in the same run so that a change of
// load on the machine reaches both alike:
//   signing a 1 GiB file (signature stream)  vs  SHA-1 of the same file's bytes on one core in
//     this program (read in 1 MiB pieces into one context), both in processor time of the
//     thread; openssl speed -evp sha1 -bytes 16384 (its own timing) is shown for reference
//   the patch of an unchanged 256 MiB file (all references), in bytes of file per second
//   rebase of that patch onto the base file  vs  copy_file_range of the same file in this program
// Each benchmark runs several rounds; the medians and their ratios are printed at the end.
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "bench/ostrel/codecs_bench_util.h"
#include "kelvane/pallox/disk_format.h"
#include "kelvane/vbi/patch_helper.h"
#include "kelvane/vbi/rebase.h"
#include "kelvane/vbi/segment.h"
#include "ostrel/config.h"
#include "ostrel/streams/file.h"
#include "ostrel/streams/null.h"
#include "ostrel/streams/transfer.h"
#include "peers/command.h"

namespace {

const size_t SIGN_SIZE = 1ull << 30;
const size_t PATCH_SIZE = 256ull << 20;

kivotest::TempDir &dir()
{
    static kivotest::TempDir d;
    return d;
}

// A file of random bytes, made once.
std::string randomFile(const std::string &name, size_t size)
{
    std::string path = dir().file(name);
    if (access(path.c_str(), F_OK) == 0)
        return path;
    FILE *f = std::fopen(path.c_str(), "wb");
    std::mt19937_64 rng(size);
    std::vector<std::uint64_t> block(1 << 17);
    for (size_t done = 0; done < size; done += block.size() * 8) {
        for (auto &v : block)
            v = rng();
        std::fwrite(block.data(), 8, block.size(), f);
    }
    std::fclose(f);
    return path;
}

std::map<std::string, std::vector<double>> &samples()
{
    static std::map<std::string, std::vector<double>> s;
    return s;
}

void sample(benchmark::State &state, const std::string &name, double bytes, double seconds)
{
    if (seconds <= 0) {
        state.SkipWithError("timing failed");
        return;
    }
    samples()[name].push_back(bytes / seconds);
    state.counters["MB/s"] = bytes / seconds / 1e6;
}

double median(const std::string &name)
{
    std::vector<double> v = samples()[name];
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Processor seconds (user and system) of every thread of this program so far.
double processCpuSeconds()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

Ostrel::Stream::ptr openRead(const std::string &path)
{
    return Ostrel::Stream::ptr(new Ostrel::FileStream(path, Ostrel::FileStream::READ));
}

// Processor seconds of the calling thread to hash the file's bytes with SHA-1 in one context.
double sha1FloorSeconds(const std::string &path)
{
    static std::vector<unsigned char> piece(1 << 20);
    double cpu = kivobench::threadCpuSeconds();
    int fd = ::open(path.c_str(), O_RDONLY);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    bool ok = fd >= 0 && ctx && md && EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
    size_t total = 0;
    while (ok) {
        ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = EVP_DigestUpdate(ctx, piece.data(), (size_t)n) == 1;
        total += (size_t)n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    ok = ok && EVP_DigestFinal_ex(ctx, digest, nullptr) == 1 && total == SIGN_SIZE;
    EVP_MD_free(md);
    EVP_MD_CTX_free(ctx);
    if (fd >= 0)
        ::close(fd);
    return ok ? kivobench::threadCpuSeconds() - cpu : -1;
}

void BM_SignatureStreamVsSha1Floor1GiB(benchmark::State &state)
{
    std::string path = randomFile("sign", SIGN_SIZE);
    for (auto _ : state) {
        double cpu = kivobench::threadCpuSeconds();
        auto start = std::chrono::steady_clock::now();
        Kelvane::VBI::Signature::ptr s = Kelvane::VBI::PatchHelper::signatureForFile(path);
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);
        if (!s || s->total != SIGN_SIZE)
            state.SkipWithError("signing failed");
        double ours = kivobench::threadCpuSeconds() - cpu;
        sample(state, "signature stream (cpu)", SIGN_SIZE, ours);
        double floor = sha1FloorSeconds(path);
        sample(state, "SHA-1 floor (cpu)", SIGN_SIZE, floor);
        samples()["ratio signature stream / SHA-1 floor"].push_back(floor / ours);
    }
}

void BM_OpensslSpeedSha1(benchmark::State &state)
{
    for (auto _ : state) {
        double kilo = kivobench::opensslSpeedKilo(state, "sha1", "sha1");
        // thousands of bytes per processor second
        sample(state, "openssl speed sha1 (cpu)", kilo * 1000.0, kilo > 0 ? 1.0 : -1.0);
    }
}

// The base's signature map, made once.
Kelvane::VBI::SignatureMap::ptr baseMap()
{
    static Kelvane::VBI::SignatureMap::ptr map;
    if (!map) {
        Kelvane::VBI::Signature::ptr s =
            Kelvane::VBI::PatchHelper::signatureForFile(randomFile("base", PATCH_SIZE));
        map.reset(new Kelvane::VBI::SignatureMap(s->blocks));
    }
    return map;
}

// Writes the patch of the unchanged file against its own signature to path.
void writeUnchangedPatch(const std::string &path)
{
    Ostrel::Stream::ptr out(
        new Ostrel::FileStream(path, Ostrel::FileStream::WRITE, Ostrel::FileStream::CREATE_ALWAYS));
    Kelvane::Pallox::SignatureStream::ptr signer(
        new Kelvane::Pallox::SignatureStream(Ostrel::NullStream::get_ptr(), baseMap(), true));
    Kelvane::Pallox::DiskPatchWriter::Options o;
    o.compression = pallox::COMPRESS_GZIP;
    signer->patchWriter.reset(new Kelvane::Pallox::DiskPatchWriter(out, o));
    Ostrel::transferStream(openRead(randomFile("base", PATCH_SIZE)), *signer);
    signer->close();
    out->close();
}

void BM_PatchWriteUnchanged256MiB(benchmark::State &state)
{
    baseMap();
    for (auto _ : state) {
        double cpu = processCpuSeconds();
        auto start = std::chrono::steady_clock::now();
        writeUnchangedPatch(dir().file("patch"));
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);
        sample(state, "patch write, unchanged (wall)", PATCH_SIZE, wall);
        // On a loaded machine the wall clock also counts the time other programs held the
        // processors; the processor time of all threads shows what the work itself costs.
        sample(state, "patch write, unchanged (processor time)", PATCH_SIZE,
               processCpuSeconds() - cpu);
    }
    state.counters["patch bytes"] = (double)kivotest::readFile(dir().file("patch")).size();
}

// The wire form of the unchanged file's patch: its trailer holds only references, so the wire
// form is the block, the trailer and the terminating 0.
std::string unchangedWire()
{
    writeUnchangedPatch(dir().file("patch"));
    std::string disk = kivotest::readFile(dir().file("patch"));
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i)
        length = (length << 8) | (unsigned char)disk[disk.size() - 8 + i];
    std::string toc = disk.substr(disk.size() - 32 - length, length);
    return disk.substr(disk.size() - 32) + toc + std::string(1, '\0');
}

// Seconds to copy the file with copy_file_range in this program, the output made anew.
double copyFileRangeSeconds(const std::string &from, const std::string &to)
{
    std::remove(to.c_str());
    auto start = std::chrono::steady_clock::now();
    int in = ::open(from.c_str(), O_RDONLY);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool ok = in >= 0 && out >= 0;
    size_t done = 0;
    while (ok && done < PATCH_SIZE) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, PATCH_SIZE - done, 0);
        ok = n > 0;
        done += ok ? (size_t)n : 0;
    }
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ok = ::close(out) == 0 && ok;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok ? wall : -1;
}

void BM_RebaseVsCopyFileRange256MiB(benchmark::State &state)
{
    std::string base = randomFile("base", PATCH_SIZE);
    kivotest::writeFile(dir().file("wire"), unchangedWire());
    for (auto _ : state) {
        // As for the copy: the previous output goes before the clock starts.
        std::remove(dir().file("rebased").c_str());
        auto start = std::chrono::steady_clock::now();
        Kelvane::VBI::rebase(openRead(base), openRead(dir().file("wire")), dir().file("rebased"),
                             "", boost::function<bool()>());
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);
        sample(state, "rebase (wall)", PATCH_SIZE, wall);
        double copy = copyFileRangeSeconds(base, dir().file("copied"));
        sample(state, "copy_file_range (wall)", PATCH_SIZE, copy);
        samples()["ratio rebase / copy_file_range"].push_back(copy / wall);
    }
    if (kivotest::runCommand("cmp '" + base + "' '" + dir().file("rebased") + "'").status != 0)
        state.SkipWithError("rebased file differs");
}

}  // namespace

BENCHMARK(BM_SignatureStreamVsSha1Floor1GiB)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslSpeedSha1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchWriteUnchanged256MiB)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebaseVsCopyFileRange256MiB)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Settings such as "transferstream.chunksize" can be tried from the environment.
    Ostrel::Config::loadFromEnvironment();
    benchmark::RunSpecifiedBenchmarks();
    auto show = [](const char *what, const std::string &ours, const std::string &theirs,
                   const std::string &ratio, double goal) {
        std::printf("%s: median %.1f MB/s vs %.1f MB/s, median ratio of the rounds %.2f (goal at "
                    "least %.2f)\n",
                    what, median(ours) / 1e6, median(theirs) / 1e6, median(ratio), goal);
    };
    show("signature stream vs SHA-1 floor (processor time)", "signature stream (cpu)",
         "SHA-1 floor (cpu)", "ratio signature stream / SHA-1 floor", 0.8);
    std::printf("openssl speed -evp sha1 -bytes 16384: median %.1f MB/s\n",
                median("openssl speed sha1 (cpu)") / 1e6);
    std::printf("patch write of an unchanged file: median %.1f MB/s wall, %.1f MB/s of processor "
                "time (goal at least 1000)\n",
                median("patch write, unchanged (wall)") / 1e6,
                median("patch write, unchanged (processor time)") / 1e6);
    show("rebase vs copy_file_range (wall)", "rebase (wall)", "copy_file_range (wall)",
         "ratio rebase / copy_file_range", 0.5);
    benchmark::Shutdown();
    return 0;
}
