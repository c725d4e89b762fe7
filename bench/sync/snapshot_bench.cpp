// The snapshot store: 100,000 file rows written in one transaction against the sqlite3 CLI running
// the same inserts on the same schema, and the look-up of one file by path in a 100,000-row store.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "sync/db_util.h"
#include "sync/db/sqlite_snapshot.h"

using namespace Sync;

namespace {

const int kRows = 100000;
const int kPerDirectory = 1000;

std::string localPath(int i)
{
    return "/bench/dir" + std::to_string(i / kPerDirectory) + "/file-" + std::to_string(i) + ".dat";
}

Snapshot::FileInfo record(int i)
{
    Snapshot::FileInfo info;
    info.size = 1000 + i;
    info.mtime = 1700000000 + i;
    info.stime = 1700000100 + i;
    info.originator = "bench-host";
    info.objectid = "object-" + std::to_string(i);
    info.sha1 = std::string(20, (char)(i & 0x7f));
    info.patchcount = 0;
    info.format = 2;
    info.isPatch = 0;
    return info;
}

void fill(Snapshot &snapshot)
{
    snapshot.beginTransaction();
    for (int i = 0; i < kRows; ++i) {
        Snapshot::FileInfo info = record(i);
        snapshot.setFile(localPath(i), &info);
    }
    snapshot.commitTransaction();
}

void BM_SnapshotInsert100k(benchmark::State &state)
{
    for (auto _ : state) {
        synctest::TempDir dir;
        SQLiteSnapshot snapshot(dir / "state.dat", "bench", std::function<void()>());
        auto start = std::chrono::steady_clock::now();
        fill(snapshot);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// The CLI gets the rows the store writes (directory rows once, then each file row) as INSERT
// statements in one transaction, on a file that already has the schema.
std::string cliScript()
{
    std::string sql = "BEGIN;\n";
    sql += "INSERT OR IGNORE INTO directories (parent_id, path, key, deleted, stime) VALUES (NULL, "
           "'/', '/', 0, 0);\n";
    sql += "INSERT OR IGNORE INTO directories (parent_id, path, key, deleted, stime) VALUES (1, "
           "'/C', '/c', 0, 0);\n";
    sql += "INSERT OR IGNORE INTO directories (parent_id, path, key, deleted, stime) VALUES (2, "
           "'/C/bench', '/c/bench', 0, 0);\n";
    for (int d = 0; d < kRows / kPerDirectory; ++d) {
        std::string p = "/C/bench/dir" + std::to_string(d);
        sql += "INSERT OR IGNORE INTO directories (parent_id, path, key, deleted, stime) VALUES "
               "(3, '" +
               p + "', '" + SQLiteSnapshot::keyOf(p) + "', 0, 0);\n";
    }
    char sha[64];
    for (int i = 0; i < kRows; ++i) {
        std::string p = "/C" + localPath(i);
        Snapshot::FileInfo info = record(i);
        std::snprintf(sha, sizeof(sha), "%02x", (unsigned)(i & 0x7f));
        std::string shaHex;
        for (int k = 0; k < 20; ++k)
            shaHex += sha;
        sql += "INSERT OR REPLACE INTO files (path, key, directory_id, size, mtime, stime, "
               "originator, objectid, "
               "signature, sha1, patchcount, format) VALUES ('" +
               p + "', '" + SQLiteSnapshot::keyOf(p) + "', " +
               std::to_string(4 + i / kPerDirectory) + ", " + std::to_string(info.size) + ", " +
               std::to_string(info.mtime) + ", " + std::to_string(info.stime) +
               ", 'bench-host', CAST('" + info.objectid + "' AS BLOB), NULL, x'" + shaHex +
               "', 0, 2);\n";
    }
    sql += "COMMIT;\n";
    return sql;
}

void BM_SqliteCliInsert100k(benchmark::State &state)
{
    std::string script = cliScript();
    synctest::TempDir scriptDir;
    std::string scriptPath = scriptDir / "inserts.sql";
    std::ofstream(scriptPath) << script;
    for (auto _ : state) {
        synctest::TempDir dir;
        std::string path = dir / "state.dat";
        {
            SQLiteSnapshot schemaOnly(path, "bench", std::function<void()>());
        }
        std::string command = "sqlite3 -batch " + path + " < " + scriptPath;
        auto start = std::chrono::steady_clock::now();
        int rc = std::system(command.c_str());
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (rc != 0)
            state.SkipWithError("sqlite3 failed");
        if (synctest::sqliteCli(path, "SELECT COUNT(*) FROM files;") !=
            std::to_string(kRows) + "\n")
            state.SkipWithError("row count differs");
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SnapshotLookupByPath(benchmark::State &state)
{
    synctest::TempDir dir;
    SQLiteSnapshot snapshot(dir / "state.dat", "bench", std::function<void()>());
    fill(snapshot);
    std::mt19937 random(42);
    std::uniform_int_distribution<int> pick(0, kRows - 1);
    std::string recorded;
    for (auto _ : state) {
        std::string path = localPath(pick(random));
        Snapshot::FileInfo::ptr info = snapshot.getFile(path, false, &recorded);
        if (!info) {
            state.SkipWithError("row missing");
            break;
        }
        benchmark::DoNotOptimize(info);
    }
}

BENCHMARK(BM_SnapshotInsert100k)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_SqliteCliInsert100k)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_SnapshotLookupByPath)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
