// Costs of the key store and of data protection: one value written (with its fsyncs), one value
// read, a key of 50 values enumerated, the delay from a write to its change notification, and
// protecting and unprotecting 1 KiB.
#include "platform/dataprotection.h"
#include "platform/registry.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <ftw.h>
#include <mutex>
#include <string>
#include <unistd.h>

using namespace platform;

namespace {

// Returning 0 keeps the walk going, so one entry that cannot be removed does not stop the removal
// of the others.
int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    ::remove(path);
    return 0;
}

// Each benchmark builds its own Store, which points both variables at a new temporary folder
// before it opens the key. The variables belong to the whole process, and the last argument 1 lets
// each new Store replace the values left by the one before.
struct Store
{
    std::string dir;
    HKEY key = nullptr;
    Store()
    {
        char tmpl[] = "/tmp/kivobench-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("KIVOSYNC_REGISTRY_USER", (dir + "/user").c_str(), 1);
        setenv("KIVOSYNC_PROTECT_DIR", (dir + "/protect").c_str(), 1);
        RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\kivosync\\config", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr);
    }
    ~Store()
    {
        RegCloseKey(key);
        // FTW_DEPTH reports a folder after its contents, so remove() finds it already empty;
        // FTW_PHYS keeps the walk from following symbolic links out of the folder.
        nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

void setDword(HKEY k, const char16_t *name, DWORD v)
{
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), 4);
}

void BM_SetValue(benchmark::State &state)
{
    Store s;
    DWORD i = 0;
    // Counting up makes each write store a value different from the one before it.
    for (auto _ : state)
        setDword(s.key, u"zosync.quiescetime", ++i);
}
BENCHMARK(BM_SetValue)->UseRealTime();

void BM_QueryValue(benchmark::State &state)
{
    Store s;
    for (int i = 0; i < 20; ++i) {
        // The names run from valuea to valuet; i = 10 gives valuek, the one the loop below asks
        // for.
        std::u16string n = u"value" + std::u16string(1, char16_t(u'a' + i));
        setDword(s.key, n.c_str(), i);
    }
    for (auto _ : state) {
        DWORD v = 0, size = 4;
        benchmark::DoNotOptimize(RegQueryValueExW(s.key, u"valuek", nullptr, nullptr,
                                                  reinterpret_cast<BYTE *>(&v), &size));
    }
}
BENCHMARK(BM_QueryValue);

void BM_EnumerateFiftyValues(benchmark::State &state)
{
    Store s;
    for (int i = 0; i < 50; ++i) {
        std::u16string n = u"name." + std::u16string(1, char16_t(u'A' + i));
        setDword(s.key, n.c_str(), i);
    }
    for (auto _ : state) {
        char16_t name[64];
        BYTE data[64];
        // The index has no upper bound: the call that does not return ERROR_SUCCESS ends the loop.
        // Both lengths are set again for each value, since they carry the buffer sizes in and the
        // actual lengths out.
        for (DWORD i = 0;; ++i) {
            DWORD cch = 64, cb = 64, type;
            if (RegEnumValueW(s.key, i, name, &cch, nullptr, &type, data, &cb) != ERROR_SUCCESS)
                break;
        }
    }
}
BENCHMARK(BM_EnumerateFiftyValues);

void BM_WriteToNotification(benchmark::State &state)
{
    Store s;
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;
    DWORD i = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(m);
            fired = false;
        }
        // Armed in every round and before the write, so that the change cannot come before anyone
        // listens for it.
        RegArmChangeNotification(s.key, false, REG_NOTIFY_CHANGE_LAST_SET, [&] {
            std::lock_guard<std::mutex> lock(m);
            fired = true;
            cv.notify_all();
        });
        setDword(s.key, u"x", ++i);
        std::unique_lock<std::mutex> lock(m);
        // The condition covers a callback that ran before this wait began: fired is then already
        // true and the wait returns at once.
        cv.wait(lock, [&] { return fired; });
    }
}
BENCHMARK(BM_WriteToNotification)->UseRealTime();

void BM_Protect1K(benchmark::State &state)
{
    Store s;
    std::string plain(1024, 'p'), blob;
    for (auto _ : state)
        protectData(plain, blob);
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_Protect1K);

void BM_Unprotect1K(benchmark::State &state)
{
    Store s;
    std::string plain(1024, 'p'), blob, back;
    // Done once outside the loop, so that only unprotecting is timed.
    protectData(plain, blob);
    for (auto _ : state)
        unprotectData(blob, back);
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_Unprotect1K);

}  // namespace

BENCHMARK_MAIN();
