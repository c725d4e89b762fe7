#pragma once
// What the client program's benchmarks share: the whole-engine suite's stand-in and account, many
// stored files, the client program `kivosync` started on that account under the caller's display
// (with the test tray host and the recording notification service), its tray state read from its
// log as it grows, and a process's memory and processor time from /proc.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/main/program_util.h"
#include "e2e/e2e_util.h"

namespace appbench {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since);

// KIVO_BENCH_FILES or the fallback.
int envCount(const char *name, int fallback);

// The suite outside a test: its stand-in (over TLS), account and clients. The account service
// hands out a configuration database as the real one does (empty of settings): without one the
// program's engine logs the failed load with a back trace, whose symbols then stay in its memory.
class Ground : public e2e::Suite
{
public:
    Ground();
    void TestBody() override {}
};

// n files of size bytes named prefix + number (a remote path below the sync root's container,
// e.g. "/sync/1/f") as another device (host "another-device") leaves them: one file put up through a send job, as a client
// uploads it, then named n times by the stand-in. False when the upload failed.
bool storeMany(Ground &g, int n, int size, const std::string &prefix);

// The machine's load average over the last minute (-1 when unknown): the machine is shared.
double loadAverage();

// Regular files below folder, at any depth.
size_t filesIn(const std::string &folder);

// Resident memory now and its peak (VmRSS, VmHWM), in bytes; {0, 0} when unknown.
// Of the resident set, the anonymous part (RssAnon: heaps, stacks), the rest being mapped files
// (above all the code of the libraries, shared with other processes that use them).
struct Memory
{
    long rss = 0, peak = 0, anon = 0;
};
Memory memoryOf(pid_t pid);

// Processor time (user and system) in seconds: of the whole process, or of one of its threads.
double processCpu(pid_t pid);
double threadCpu(pid_t pid, pid_t tid);

// The program's log read as it grows (and across its rotation into the first archive): the tray's
// last state as its "Set icon" lines give it.
class TrayLog
{
public:
    explicit TrayLog(const std::string &path) : m_path(path) {}
    // Reads what was written since the last call.
    void update();
    // The last "Set icon <n> tooltip: ..." line's icon state, -1 before there is one.
    int icon() const { return m_icon; }
    bool upToDate() const { return m_upToDate; }
    // "Set icon" lines read so far, and those that showed the syncing state.
    int changes() const { return m_changes; }
    int syncingChanges() const { return m_syncing; }
    // When the state last changed (when this reader saw it).
    Clock::time_point changedAt() const { return m_changedAt; }

private:
    void scan(const std::string &text);

    std::string m_path, m_partial;
    unsigned long long m_offset = 0, m_inode = 0;
    int m_icon = -1, m_changes = 0, m_syncing = 0;
    bool m_upToDate = false;
    Clock::time_point m_changedAt = Clock::now();
};

// The client program signed in to the ground's account on its own folders below base (the sync
// folder base + "/folder"), running until it is dropped (SIGTERM, then SIGKILL after a minute).
class ProgramRun
{
public:
    ProgramRun(Ground &g, const std::string &base);
    ~ProgramRun();
    bool started() const { return m_program && m_program->pid() > 0; }
    pid_t pid() const { return m_program ? m_program->pid() : -1; }
    const std::string folder;
    TrayLog tray;
    // Waits (bounded) until the tray shows "All files up to date" and has kept it, with no other
    // state, for settleMs; at least `files` files in the folder when given.
    bool waitSettled(int timeoutMs, int settleMs, size_t files = 0);
    // After waitSettled: when the work it waited for ended, the later of the tray's turn to
    // "All files up to date" and the first sight of every file.
    Clock::time_point settledAt() const { return m_settledAt; }
    // The end of its log and of its output, for a failure's message.
    std::string logTail() const;
    // Ends the program as its SIGTERM does; its exit status, -1 when it did not end in time.
    int stop();

private:
    std::string m_base;
    kivotest::RuntimeDir m_runtime;
    std::unique_ptr<kivotest::Program> m_program;
    Clock::time_point m_settledAt;
};

// The tray host and the recording notification service the program's icon and balloons go to, for
// the whole run. False (with the reason in why) when the display has no room for them.
bool desktopPeers(std::string &why);
// Balloons the notification service recorded so far.
size_t balloonsShown();

}  // namespace appbench
