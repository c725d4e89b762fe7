// A writer process killed with SIGKILL at random points: the snapshot always opens, passes the
// sqlite3 CLI's integrity check, and holds every transaction the writer reported committed.
#include "sync/db/sqlite_snapshot.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "sync/db_util.h"

using namespace Sync;

namespace {

const int kRowsPerTransaction = 8;
const int kRounds = 100;
#if defined(KIVO_TSAN)
// Under the race detector the writer opens the store and commits many times slower: the kill
// window grows with it, so that kills still land mostly in the middle of a commit.
const int kMaxKillDelayUs = 1500000;
#else
const int kMaxKillDelayUs = 150000;
#endif

std::string rowPath(std::uint64_t transaction, int row)
{
    return "/crash/t" + std::to_string(transaction) + "/f" + std::to_string(row);
}

// The child: transactions of rows, each reported on fd once committed, until killed.
[[noreturn]] void writer(const std::string &path, int fd)
{
    try {
        SQLiteSnapshot snapshot(path, "crash", std::function<void()>());
        for (std::uint64_t t = snapshot.getMo() + 1, end = t + 100000; t < end; ++t) {
            snapshot.beginTransaction();
            for (int i = 0; i < kRowsPerTransaction; ++i) {
                Snapshot::FileInfo info;
                info.size = t * 100 + i;
                info.stime = (std::int64_t)t;
                info.sha1 = std::string(20, (char)i);
                snapshot.setFile(rowPath(t, i), &info);
            }
            snapshot.setMo(t);
            snapshot.commitTransaction();
            std::string line = std::to_string(t) + "\n";
            if (::write(fd, line.data(), line.size()) != (ssize_t)line.size())
                ::_exit(3);
        }
    } catch (...) {
        ::_exit(2);
    }
    ::_exit(0);
}

// Reads the numbers the child reported; returns when the pipe ends.
void readReports(int fd, std::string &pending, std::set<std::uint64_t> &reported)
{
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0)
        pending.append(buffer, n);
    std::string::size_type pos;
    while ((pos = pending.find('\n')) != std::string::npos) {
        reported.insert(std::stoull(pending.substr(0, pos)));
        pending.erase(0, pos + 1);
    }
}

// Per transaction number, how many of its rows the file holds.
std::map<std::uint64_t, int> rowsByTransaction(const std::string &path)
{
    std::map<std::uint64_t, int> result;
    sqlitexx::db db;
    db.open(path, SQLITE_OPEN_READONLY);
    sqlitexx::statement s = db.prepare("SELECT stime FROM files WHERE key LIKE '/c/crash/%'");
    while (s.step())
        ++result[(std::uint64_t)s.getInt64(0)];
    return result;
}

TEST(SnapshotCrash, KilledWriterNeverLosesACommittedTransaction)
{
    synctest::TempDir dir;
    std::string path = dir / "state.dat";
    unsigned seed = (unsigned)std::chrono::steady_clock::now().time_since_epoch().count();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::set<std::uint64_t> reported;
    int killedMidWrite = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
        int fds[2];
        ASSERT_EQ(0, ::pipe(fds));
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            writer(path, fds[1]);
        }
        ::close(fds[1]);
        // Kill after a random time: sometimes before the first commit, mostly in the middle of one.
        std::uniform_int_distribution<int> delay(0, kMaxKillDelayUs);
        ::usleep(delay(random));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            ++killedMidWrite;
        else
            ADD_FAILURE() << "writer ended by itself, status " << status;
        std::string pending;
        readReports(fds[0], pending, reported);
        ::close(fds[0]);

        ASSERT_EQ("ok\n", synctest::integrityCheck(path)) << "round " << round;
        int cleared = 0;
        {
            SQLiteSnapshot snapshot(path, "crash", [&] { ++cleared; });
            ASSERT_EQ(0, cleared) << "round " << round << ": the store was thrown away";
            if (!reported.empty()) {
                EXPECT_GE(snapshot.getMo(), *reported.rbegin());
            }
        }
        std::map<std::uint64_t, int> rows = rowsByTransaction(path);
        for (std::uint64_t t : reported)
            ASSERT_EQ(kRowsPerTransaction, rows[t])
                << "round " << round << ": committed transaction " << t;
        // No transaction is half there.
        for (const auto &entry : rows)
            ASSERT_EQ(kRowsPerTransaction, entry.second)
                << "round " << round << ": transaction " << entry.first;
    }
    EXPECT_EQ(kRounds, killedMidWrite);
    EXPECT_FALSE(reported.empty());
    std::cout << "rounds " << killedMidWrite << ", transactions reported committed "
              << reported.size() << std::endl;
}

}  // namespace
