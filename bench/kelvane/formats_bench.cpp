// The formats against outside peers, measured in the same run:
//   signing a 1 GiB file (signature stream)  vs  openssl speed -evp sha1 -bytes 16384
//   the patch of an unchanged 256 MiB file (all references), in bytes of file per second
//   rebase of that patch onto the base file  vs  cp of the same file
// Each benchmark runs several iterations; the medians and their ratios are printed at the end.
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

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

Ostrel::Stream::ptr openRead(const std::string &path)
{
    return Ostrel::Stream::ptr(new Ostrel::FileStream(path, Ostrel::FileStream::READ));
}

void BM_SignatureStream1GiB(benchmark::State &state)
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
        sample(state, "signature stream (cpu)", SIGN_SIZE, kivobench::threadCpuSeconds() - cpu);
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
        auto start = std::chrono::steady_clock::now();
        writeUnchangedPatch(dir().file("patch"));
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);
        sample(state, "patch write, unchanged (wall)", PATCH_SIZE, wall);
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

void BM_Rebase256MiB(benchmark::State &state)
{
    std::string base = randomFile("base", PATCH_SIZE);
    kivotest::writeFile(dir().file("wire"), unchangedWire());
    for (auto _ : state) {
        // As for cp: the previous output goes before the clock starts.
        std::remove(dir().file("rebased").c_str());
        auto start = std::chrono::steady_clock::now();
        Kelvane::VBI::rebase(openRead(base), openRead(dir().file("wire")), dir().file("rebased"),
                             "", boost::function<bool()>());
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);
        sample(state, "rebase (wall)", PATCH_SIZE, wall);
    }
    if (kivotest::runCommand("cmp '" + base + "' '" + dir().file("rebased") + "'").status != 0)
        state.SkipWithError("rebased file differs");
}

void BM_Cp256MiB(benchmark::State &state)
{
    std::string base = randomFile("base", PATCH_SIZE);
    for (auto _ : state) {
        std::remove(dir().file("copied").c_str());
        kivobench::CommandTime t =
            kivobench::timeCommand("cp '" + base + "' '" + dir().file("copied") + "'");
        state.SetIterationTime(std::max(t.wall, 1e-9));
        sample(state, "cp (wall)", PATCH_SIZE, t.wall);
    }
}

}  // namespace

BENCHMARK(BM_SignatureStream1GiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslSpeedSha1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchWriteUnchanged256MiB)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rebase256MiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cp256MiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Settings such as "transferstream.chunksize" can be tried from the environment.
    Ostrel::Config::loadFromEnvironment();
    benchmark::RunSpecifiedBenchmarks();
    auto show = [](const char *what, const std::string &ours, const std::string &theirs,
                   double goal) {
        double a = median(ours), b = median(theirs);
        std::printf("%s: median %.1f MB/s vs %.1f MB/s, ratio %.2f (goal at least %.2f)\n", what,
                    a / 1e6, b / 1e6, b > 0 ? a / b : 0.0, goal);
    };
    show("signature stream vs openssl sha1", "signature stream (cpu)", "openssl speed sha1 (cpu)",
         0.6);
    std::printf("patch write of an unchanged file: median %.1f MB/s (goal at least 1000)\n",
                median("patch write, unchanged (wall)") / 1e6);
    show("rebase vs cp", "rebase (wall)", "cp (wall)", 0.5);
    benchmark::Shutdown();
    return 0;
}
