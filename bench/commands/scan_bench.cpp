// The local change scan of the console ("scan --local --stats") over a tree of 100,000 files that
// the snapshot records as they are, against find printing each file's size and modification time
// ("find -printf '%s %T@'") over the same tree, in the same run. Both look at every entry once;
// the scan also compares it with its snapshot row. Report the ratio of the two times
// (find / scan).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "commands/command_framework.h"
#include "sync/core/sync_engine.h"
#include "sync/db/snapshot.h"

namespace {

// The product, 100,000 files, is both the size of the tree and what the line count of find is
// checked against, so changing either constant keeps the two benchmarks in step.
const int kFolders = 100;
const int kFilesPerFolder = 1000;

// The constructor writes the files and records each in the snapshot as it stands on disk, so that
// a scan has nothing to report.
struct Tree
{
    std::string base, root;
    Sync::ISyncEngine::ptr engine;

    Tree()
    {
        // The process id keeps two runs on one machine out of each other's folder.
        base = (std::filesystem::temp_directory_path() /
                ("scan_bench_" + std::to_string(::getpid())))
                   .string();
        root = base + "/sync";
        std::filesystem::create_directories(root);
        engine = Sync::createSyncEngine(true);
        engine->setLocalSyncFolder(root);
        engine->setSnapshotPath(base + "/state.dat");
        engine->setMetricsPath(base + "/metrics.dat");
        engine->setDownloadCachePath(base + "/cache");
        engine->setDeleteCachePath(base + "/deletecache");
        boost::shared_ptr<Sync::Snapshot> snapshot =
            dynamic_cast<Sync::SyncEngine &>(*engine).snapshot();
        if (!snapshot)
            throw std::runtime_error("no snapshot");
        // One transaction holds all 100 directory rows and 100,000 file rows.
        snapshot->beginTransaction();
        for (int d = 0; d < kFolders; ++d) {
            const std::string folder = root + "/folder" + std::to_string(d);
            std::filesystem::create_directory(folder);
            snapshot->putDirectory(folder, 1, 0);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                const std::string path = folder + "/file" + std::to_string(f) + ".txt";
                // The unnamed stream is destroyed at the end of this statement, which flushes and
                // closes the file, so the stat below sees its final size: the length of the path,
                // as the path is the content.
                std::ofstream(path) << path;
                struct stat st;
                if (::stat(path.c_str(), &st) != 0)
                    throw std::runtime_error("stat " + path);
                Sync::Snapshot::FileInfo info;
                info.size = static_cast<std::uint64_t>(st.st_size);
                info.mtime = st.st_mtime;
                info.stime = 1;
                snapshot->setFile(path, &info);
            }
        }
        snapshot->commitTransaction();
    }
    ~Tree()
    {
        // The engine is stopped and released before the folder holding its state files is removed.
        engine->stop();
        engine.reset();
        // With an error code, remove_all reports a failed removal without a filesystem exception,
        // which must not leave a destructor.
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }
};

Tree &tree()
{
    // Both benchmarks share this tree. They ask for it ahead of their timed loops, so building it
    // is not measured.
    static Tree *t = new Tree;
    return *t;
}

void BM_ScanLocalStats(benchmark::State &state)
{
    Tree &t = tree();
    for (auto _ : state) {
        WindowsCommandContext context(t.engine);
        std::ostringstream os;
        CommandFramework::instance().executeArgs({"scan", "--local", "--stats"}, context, os);
        // The answer must match exactly: a single file that differs from its row would make the
        // scan do other work than is meant to be timed.
        if (os.str() != "Scan complete: No changes detected\n") {
            state.SkipWithError(("unexpected answer: " + os.str().substr(0, 300)).c_str());
            break;
        }
    }
    state.counters["files"] = kFolders * kFilesPerFolder;
}
BENCHMARK(BM_ScanLocalStats)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_FindPrintf(benchmark::State &state)
{
    Tree &t = tree();
    // The doubled backslash leaves \n for find itself to turn into a line end; the single quotes
    // keep the shell from touching the format.
    const std::string command = "find '" + t.root + "' -printf '%s %T@\\n'";
    for (auto _ : state) {
        FILE *pipe = ::popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("popen failed");
            break;
        }
        char buffer[65536];
        std::size_t lines = 0;
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            for (std::size_t i = 0; i < n; ++i)
                lines += buffer[i] == '\n';
        ::pclose(pipe);
        // find also prints the folders and the root: 100,000 + 100 + 1 = 100,101 lines.
        if (lines != static_cast<std::size_t>(kFolders * kFilesPerFolder + kFolders + 1)) {
            state.SkipWithError("find listed another number of entries");
            break;
        }
    }
    state.counters["files"] = kFolders * kFilesPerFolder;
}
// Real time is needed for the comparison, as find works in a child process whose processor time is
// not counted in this one.
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
