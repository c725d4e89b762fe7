// Look-up by SHA-1 in a delete cache of 10,000 entries, each with its signature: what the remote
// synchroniser does before a download (does the entry exist, and what is its signature).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kelvane/vbi/signature.h"
#include "ostrel/config.h"
#include "ostrel/string.h"
#include "sync/db_util.h"
#include "sync/db/deletecache.h"

namespace {

const int kEntries = 10000;

// Built once and shared by the benchmarks below, which only read it. The digests in present each
// have a content file and a signature file on disk; those in absent have neither.
struct Cache
{
    // Declared before cache, so it is destroyed after it: the cache object goes while its folder's
    // owner is still alive.
    synctest::TempDir root;
    std::unique_ptr<Sync::DeleteCache> cache;
    std::vector<std::string> present, absent;

    Cache()
    {
        // Set before the cache is constructed, so that the setting is already in place when its
        // constructor runs.
        Ostrel::Config::lookup("zosync.deletecachediskspace")->fromString("1");
        cache.reset(new Sync::DeleteCache(root / "deletecache"));
        Kelvane::VBI::Signature sig;
        // A 4 MiB file in 64 KiB blocks.
        for (int i = 0; i < 64; ++i)
            sig.blocks.push_back(
                Kelvane::VBI::Signature::Block(65536, Ostrel::sha1(std::to_string(i))));
        // Must agree with the blocks above: 64 * 65536 = 4194304 bytes.
        sig.total = 64 * 65536;
        // Serialised once, since every entry gets the same signature text.
        std::string sigText = sig.toString();
        for (int i = 0; i < kEntries; ++i) {
            // The digest is taken from a label, not from the content written below, so entry names
            // do not match their content's SHA-1.
            std::string digest = Ostrel::sha1("entry " + std::to_string(i));
            std::string path = cache->entryPath(digest);
            std::ofstream(path, std::ios::binary) << "content " << i;
            std::ofstream(path + ".sig", std::ios::binary) << sigText;
            present.push_back(digest);
            absent.push_back(Ostrel::sha1("absent " + std::to_string(i)));
        }
    }
};

Cache &cache()
{
    // Constructed on the first call; callers fetch it before their timed loop, so filling the
    // folder is not measured.
    static Cache c;
    return c;
}

void BM_LookupPresent(benchmark::State &state)
{
    Cache &c = cache();
    size_t i = 0;
    for (auto _ : state) {
        // 7919 shares no factor with 10000, so each entry is visited once per 10000 iterations, in
        // scattered order: 0, 7919, 5838, 3757.
        const std::string &digest = c.present[(i++ * 7919) % kEntries];
        struct stat st;
        bool exists = ::stat(c.cache->entryPath(digest).c_str(), &st) == 0;
        Sync::DeleteCache::SignaturePtr sig = c.cache->getSignature(digest);
        if (!exists || !sig)
            state.SkipWithError("entry missing");
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(BM_LookupPresent);

void BM_LookupAbsent(benchmark::State &state)
{
    Cache &c = cache();
    size_t i = 0;
    for (auto _ : state) {
        const std::string &digest = c.absent[(i++ * 7919) % kEntries];
        struct stat st;
        bool exists = ::stat(c.cache->entryPath(digest).c_str(), &st) == 0;
        Sync::DeleteCache::SignaturePtr sig = c.cache->getSignature(digest);
        if (exists || sig)
            state.SkipWithError("unexpected entry");
    }
}
BENCHMARK(BM_LookupAbsent);

// The existence test alone, as the synchroniser makes it before deciding on a patch download.
void BM_EntryExists(benchmark::State &state)
{
    Cache &c = cache();
    size_t i = 0;
    for (auto _ : state) {
        const std::string &digest = c.present[(i++ * 7919) % kEntries];
        struct stat st;
        // Building the path is timed along with the stat, as in the look-ups above, so the
        // difference from BM_LookupPresent is roughly the signature's cost.
        benchmark::DoNotOptimize(::stat(c.cache->entryPath(digest).c_str(), &st));
    }
}
BENCHMARK(BM_EntryExists);

}  // namespace

BENCHMARK_MAIN();
