// The snapshot store: 100,000 file rows written in one transaction, taking turns in the same run
// with its floor (the same rows written in this program through one prepared INSERT per table,
// bound and stepped in one transaction on a store of the same schema and durability) and with the
// sqlite3 CLI running the same inserts as SQL text (its start-up, measured by a run of an empty
// transaction in the same round, taken off); and the look-up of one file by path in a 100,000-row
// store. Prints the medians and the ratios at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sync/db_util.h"
#include "sync/db/sqlite_snapshot.h"

using namespace Sync;

namespace {

// 100,000 rows at 1,000 per directory make 100 directories. The directory ids worked out in the
// CLI script and in the floor depend on both numbers.
const int kRows = 100000;
const int kPerDirectory = 1000;

// Row 2500 becomes /bench/dir2/file-2500.dat. The CLI script and the floor put /C in front of this
// path when they write their rows.
std::string localPath(int i)
{
    return "/bench/dir" + std::to_string(i / kPerDirectory) + "/file-" + std::to_string(i) + ".dat";
}

// The content depends on i alone, so the store, the floor and the CLI get equal values. The CLI
// script writes the originator, patchcount and format as literals, and the floor does so for the
// format; a change to those here must be repeated there.
Snapshot::FileInfo record(int i)
{
    Snapshot::FileInfo info;
    info.size = 1000 + i;
    info.mtime = 1700000000 + i;
    info.stime = 1700000100 + i;
    info.originator = "bench-host";
    info.objectid = "object-" + std::to_string(i);
    // Twenty copies of one byte, the length of a SHA-1: row 200 gives 200 & 0x7f = 72, or 0x48.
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
    // The commit is part of fill, so a caller that times fill also times the commit, as the floor
    // does with its RELEASE.
    snapshot.commitTransaction();
}

// The CLI gets the rows the store writes (directory rows once, then each file row) as INSERT
// statements in one transaction, on a file that already has the schema.
std::string cliScript()
{
    // File rows refer to directories by number, so the directory rows go first and their order
    // fixes the ids: 1 for the root, 2 for /C, 3 for /C/bench. This counts on the directories
    // table starting empty.
    std::string sql = "BEGIN;\n";
    sql += "INSERT OR IGNORE INTO directories (parent_id, path, key, deleted, stime) VALUES (NULL, "
           "'/', '/', 0, 0);\n";
    sql += "INSERT OR IGNORE INTO directories (parent_id, path, key, deleted, stime) VALUES (1, "
           "'/C', '/c', 0, 0);\n";
    sql += "INSERT OR IGNORE INTO directories (parent_id, path, key, deleted, stime) VALUES (2, "
           "'/C/bench', '/c/bench', 0, 0);\n";
    // These take ids 4 to 103 in order, all with parent 3.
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
        // Two hex digits repeated 20 times make the 40 digits of a 20-byte blob: row 200 gives 48
        // twenty times, the same bytes as in record.
        std::snprintf(sha, sizeof(sha), "%02x", (unsigned)(i & 0x7f));
        std::string shaHex;
        for (int k = 0; k < 20; ++k)
            shaHex += sha;
        // The values are spliced in as text, so the generated names must stay free of single
        // quotes. The directory id is 4 + i / 1000: row 2500 gets 6, which is dir2. The object id
        // is cast so that it is stored as a blob, as the floor binds it.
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

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double snapshotOnce()
{
    synctest::TempDir dir;
    SQLiteSnapshot snapshot(dir / "state.dat", "bench", std::function<void()>());
    // The store is already open with its schema when the clock starts, so the time is that of fill
    // alone.
    auto start = std::chrono::steady_clock::now();
    fill(snapshot);
    return seconds(start);
}

// Ends the whole process on an unexpected result code, since a floor that lost rows would come out
// too fast.
void check(sqlite3 *db, int rc, int expected)
{
    if (rc != expected) {
        std::fprintf(stderr, "floor: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
}

// The floor: the rows the store writes (the directory rows, then each file row) through one
// prepared INSERT per table, bound and stepped, in one transaction of the kind the store opens.
double floorOnce()
{
    synctest::TempDir dir;
    std::string path = dir / "state.dat";
    {
        // Opening the store creates the schema; the block closes it again before the raw
        // connection below opens the same file.
        SQLiteSnapshot schemaOnly(path, "bench", std::function<void()>());
    }
    sqlite3 *db = nullptr;
    // Without SQLITE_OPEN_CREATE, this fails if the store left no file behind, rather than
    // starting an empty database.
    check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt *directory = nullptr, *file = nullptr;
    // Both statements are prepared before the clock starts, so the floor has no SQL parsing of the
    // inserts in it.
    check(db,
          sqlite3_prepare_v2(db,
                             "INSERT OR IGNORE INTO directories (parent_id, path, key, deleted, "
                             "stime) VALUES (?, ?, ?, 0, 0)",
                             -1, &directory, nullptr),
          SQLITE_OK);
    check(db,
          sqlite3_prepare_v2(db,
                             "INSERT OR REPLACE INTO files (path, key, directory_id, size, mtime, "
                             "stime, originator, objectid, signature, sha1, patchcount, format) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             -1, &file, nullptr),
          SQLITE_OK);
    // The paths are made before the clock starts: the store gets them made too.
    std::vector<std::string> directories = {"/C", "/C/bench"};
    // Positions 0 and 1 hold the two upper folders, so dir0 sits at position 2.
    for (int d = 0; d < kRows / kPerDirectory; ++d)
        directories.push_back("/C/bench/dir" + std::to_string(d));
    std::vector<std::string> paths, keys;
    for (int i = 0; i < kRows; ++i) {
        paths.push_back("/C" + localPath(i));
        keys.push_back(SQLiteSnapshot::keyOf(paths.back()));
    }

    auto start = std::chrono::steady_clock::now();
    // A savepoint opened outside a transaction starts one, and releasing this outermost savepoint
    // commits it.
    check(db, sqlite3_exec(db, "SAVEPOINT floor", nullptr, nullptr, nullptr), SQLITE_OK);
    auto addDirectory = [&](sqlite3_int64 parent, const std::string &p, const std::string &key) {
        // Ids start at 1, so 0 is free to mean no parent and is stored as NULL.
        if (parent)
            sqlite3_bind_int64(directory, 1, parent);
        else
            sqlite3_bind_null(directory, 1);
        // SQLITE_STATIC makes SQLite keep the pointer without copying. That holds even for a
        // temporary key, because it lives until this call returns and the step is done by then;
        // the next call binds all three values anew.
        sqlite3_bind_text(directory, 2, p.data(), (int)p.size(), SQLITE_STATIC);
        sqlite3_bind_text(directory, 3, key.data(), (int)key.size(), SQLITE_STATIC);
        check(db, sqlite3_step(directory), SQLITE_DONE);
        // A stepped statement must be reset before it can be bound and run again.
        sqlite3_reset(directory);
    };
    addDirectory(0, "/", "/");
    addDirectory(1, directories[0], SQLiteSnapshot::keyOf(directories[0]));
    addDirectory(2, directories[1], SQLiteSnapshot::keyOf(directories[1]));
    for (size_t d = 2; d < directories.size(); ++d)
        addDirectory(3, directories[d], SQLiteSnapshot::keyOf(directories[d]));
    for (int i = 0; i < kRows; ++i) {
        Snapshot::FileInfo info = record(i);
        // paths and keys are not touched during the loop, so their buffers can be bound without a
        // copy.
        sqlite3_bind_text(file, 1, paths[i].data(), (int)paths[i].size(), SQLITE_STATIC);
        sqlite3_bind_text(file, 2, keys[i].data(), (int)keys[i].size(), SQLITE_STATIC);
        sqlite3_bind_int64(file, 3, 4 + i / kPerDirectory);
        sqlite3_bind_int64(file, 4, (sqlite3_int64)info.size);
        sqlite3_bind_int64(file, 5, info.mtime);
        sqlite3_bind_int64(file, 6, info.stime);
        // info ends with each pass while the bindings outlast it, so SQLite is told to take its
        // own copy.
        sqlite3_bind_text(file, 7, info.originator.data(), (int)info.originator.size(),
                          SQLITE_TRANSIENT);
        sqlite3_bind_blob(file, 8, info.objectid.data(), (int)info.objectid.size(),
                          SQLITE_TRANSIENT);
        sqlite3_bind_null(file, 9);
        sqlite3_bind_blob(file, 10, info.sha1.data(), (int)info.sha1.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int64(file, 11, info.patchcount);
        sqlite3_bind_int64(file, 12, 2);
        check(db, sqlite3_step(file), SQLITE_DONE);
        sqlite3_reset(file);
    }
    check(db, sqlite3_exec(db, "RELEASE floor", nullptr, nullptr, nullptr), SQLITE_OK);
    // Read after the RELEASE, so the commit counts, and before the clean-up, which does not.
    double result = seconds(start);
    // The statements go first: sqlite3_close refuses to close a connection that still has
    // unfinalized ones.
    sqlite3_finalize(directory);
    sqlite3_finalize(file);
    sqlite3_close(db);
    // Counts the rows from outside, through the CLI, so that a floor with missing rows stops the
    // run instead of being reported.
    if (synctest::sqliteCli(path, "SELECT COUNT(*) FROM files;") != std::to_string(kRows) + "\n")
        std::abort();
    return result;
}

// Seconds of one sqlite3 CLI run of the script on a fresh store of the schema.
double cliRun(const std::string &scriptPath)
{
    synctest::TempDir dir;
    std::string path = dir / "state.dat";
    {
        SQLiteSnapshot schemaOnly(path, "bench", std::function<void()>());
    }
    std::string command = "sqlite3 -batch " + path + " < " + scriptPath;
    // The time takes in the shell, the start of sqlite3 and the opening of the file; the caller
    // subtracts a run of the empty script to remove them.
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    double result = seconds(start);
    if (rc != 0)
        std::abort();
    return result;
}

// One value per round under each label, filled by the insert benchmark and printed by main once
// the benchmarks have run.
std::map<std::string, std::vector<double>> g_results;

void BM_SnapshotInsert100kWithFloors(benchmark::State &state)
{
    synctest::TempDir scriptDir;
    std::string scriptPath = scriptDir / "inserts.sql";
    std::string emptyPath = scriptDir / "empty.sql";
    // The temporary stream is closed at the end of the statement, so the script is complete on
    // disk before the CLI reads it.
    std::ofstream(scriptPath) << cliScript();
    std::ofstream(emptyPath) << "BEGIN;\nCOMMIT;\n";
    for (auto _ : state) {
        double ours = snapshotOnce();
        double floor = floorOnce();
        // Both runs start from a fresh store, so the difference is the cost of the inserts.
        double cli = cliRun(scriptPath) - cliRun(emptyPath);
        g_results["100k rows: snapshot ms"].push_back(ours * 1e3);
        g_results["100k rows: prepared-statement floor ms"].push_back(floor * 1e3);
        g_results["100k rows: sqlite3 CLI less its start-up ms"].push_back(cli * 1e3);
        // Time of the floor over time of the store, so higher is better: 400 ms against 500 ms
        // gives 0.8, or 80% of the floor's speed. The ratio is taken within a round, where both
        // saw a similar load.
        g_results["100k rows: ratio snapshot/floor (speed)"].push_back(floor / ours);
        g_results["100k rows: ratio snapshot/CLI (speed)"].push_back(cli / ours);
        // The store's time alone is reported for the iteration; the floor and CLI runs appear just
        // in the printed summary.
        state.SetIterationTime(ours);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SnapshotLookupByPath(benchmark::State &state)
{
    synctest::TempDir dir;
    SQLiteSnapshot snapshot(dir / "state.dat", "bench", std::function<void()>());
    // The store is filled before the loop and stays out of the timing, but this is repeated
    // whenever the library calls the function again.
    fill(snapshot);
    // A fixed seed gives the same sequence of rows on each call, so repetitions look up the same
    // paths.
    std::mt19937 random(42);
    std::uniform_int_distribution<int> pick(0, kRows - 1);
    std::string recorded;
    for (auto _ : state) {
        std::string path = localPath(pick(random));
        Snapshot::FileInfo::ptr info = snapshot.getFile(path, false, &recorded);
        // All picks lie within 0 to 99,999 and were written by fill, so an empty result means a
        // row was lost or its path did not match.
        if (!info) {
            state.SkipWithError("row missing");
            break;
        }
        benchmark::DoNotOptimize(info);
    }
}

BENCHMARK(BM_SnapshotInsert100kWithFloors)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// No iteration count is fixed, so the library chooses one long enough to time a single short
// look-up.
BENCHMARK(BM_SnapshotLookupByPath)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the summary can be printed after the run. If a
// filter leaves out the insert benchmark, g_results is empty and just the heading appears.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nMedians of the rounds (the store and its floors taking turns):\n");
    for (auto &entry : g_results) {
        // Sorted as a copy, leaving the recorded rounds in order.
        std::vector<double> v = entry.second;
        std::sort(v.begin(), v.end());
        // Five rounds take the value at index 2; four would take the mean of those at 1 and 2.
        double median = v.empty() ? 0
                        : v.size() % 2 ? v[v.size() / 2]
                                       : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        std::printf("  %-48s %10.2f   (%zu rounds)\n", entry.first.c_str(), median, v.size());
    }
    benchmark::Shutdown();
    return 0;
}
