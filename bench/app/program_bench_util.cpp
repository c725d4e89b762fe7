/*
 * Sets up the ground the benchmarks run on, starts the client program there and measures it from
 * outside through its log, its folder and /proc. The constructor of the run starts the process;
 * waitSettled then polls, feeding new log text through the tray reader and counting files, until
 * both have been still long enough. The tray state is as fresh as the last update call, and
 * settledAt has a meaning once waitSettled has returned true. The tray host and notification
 * service are shared by the whole process, so desktopPeers has to come before the first program
 * start.
 */
#include "program_bench_util.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "ostrel/string.h"
#include "peers/free_port.h"
#include "sync/db/configstoredb.h"
#include "sync/services/rotating_log.h"
#include "sync/transfer/send_job.h"
#include "tray_peers_util.h"

namespace appbench {

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// atoi gives 0 for text that is no number, so unset, "abc", "0" and "-5" all end in the fallback,
// while "5000" gives 5000.
int envCount(const char *name, int fallback)
{
    const char *v = ::getenv(name);
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

Ground::Ground()
{
    // The database object lives in a block of its own, so that it is destroyed before its file is
    // read and encoded.
    const std::string path = root + "/server-config.db";
    { Sync::ConfigStoreDB made(path, 0); }
    side.control("POST", "account/config",
                 R"({"body_b64": ")" + Ostrel::base64encode(e2e::readFile(path)) + "\"}");
}

bool storeMany(Ground &g, int n, int size, const std::string &prefix)
{
    // The size is part of the name, so seeds of different sizes do not overwrite each other in one
    // ground.
    const std::string seed = "bench-seed-" + std::to_string(size);
    e2e::writeFile(g.side.local(seed), e2e::randomBytes(size, 4242));
    Sync::SendJob::ptr job = g.side.fileJob(seed, "/bench/" + seed);
    // Another device's files: the program runs under this machine's own host name, and takes a
    // new version carrying that name for its own upload, which it does not fetch.
    job->metadata["zosync.hosts"] = std::string("another-device");
    g.side.send(job);
    if (job->state.load() != Sync::TransferJob::COMPLETE)
        return false;
    g.side.control("POST", "objects",
                   R"({"container": 1, "prefix": ")" + prefix + R"(", "count": )" +
                       std::to_string(n) + R"(, "like": "/bench/)" + seed + R"("})");
    return true;
}

double loadAverage()
{
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The error code overloads keep a changing folder from throwing: a missing folder counts 0, and a
// walk that fails part way returns the count so far.
size_t filesIn(const std::string &folder)
{
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec))
        n += it->is_regular_file(ec);
    return n;
}

// The kernel gives these figures in kB: "VmRSS:    2048 kB" becomes 2097152, as atol skips the
// blanks and stops at the unit. A line that is absent leaves its field 0.
Memory memoryOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    Memory m;
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "VmRSS:") == 0)
            m.rss = std::atol(line.c_str() + 6) * 1024;
        else if (line.compare(0, 6, "VmHWM:") == 0)
            m.peak = std::atol(line.c_str() + 6) * 1024;
        else if (line.compare(0, 8, "RssAnon:") == 0)
            m.anon = std::atol(line.c_str() + 8) * 1024;
    }
    return m;
}

namespace {

// utime + stime of a /proc stat file, in seconds; 0 when it cannot be read.
double statCpu(const std::string &file)
{
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command's name is in parentheses and may hold blanks: the fields follow the last one.
    const std::string::size_type close = text.rfind(')');
    // Skipping the parenthesis and the blank makes the state, field 3, the first one read. The
    // size check keeps substr from throwing on a cut-off text.
    if (close == std::string::npos || close + 2 > text.size())
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13 && (fields >> skip); ++i) {
    }
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    // The kernel counts in clock ticks: with 100 ticks a second, 200 user and 50 system make 2.5
    // s.
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

}  // namespace

double processCpu(pid_t pid)
{
    return statCpu("/proc/" + std::to_string(pid) + "/stat");
}

double threadCpu(pid_t pid, pid_t tid)
{
    return statCpu("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
}

void TrayLog::update()
{
    struct stat st;
    if (::stat(m_path.c_str(), &st) != 0)
        return;
    // Inode 0 means nothing was read yet. Another inode, or a file shorter than what was already
    // read (offset 5000, size now 200), means a new log has begun.
    if (m_inode != 0 && (st.st_ino != m_inode || (unsigned long long)st.st_size < m_offset)) {
        // Rotated: the rest of the file we were reading is now the newest archive.
        std::ifstream old(Sync::RotatingFileLogSink::archiveName(m_path, 1), std::ios::binary);
        old.seekg(static_cast<std::streamoff>(m_offset));
        scan(std::string((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>()));
        m_offset = 0;
        m_partial.clear();
    }
    m_inode = st.st_ino;
    std::ifstream in(m_path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(m_offset));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Advances by the bytes really read, not by st_size, since the log may have grown after the
    // stat call.
    m_offset += text.size();
    scan(text);
}

// Text may end inside a line, so the unfinished rest waits in m_partial for the next call: "Set
// icon 1 tooltip: All" counts once its line end arrives.
void TrayLog::scan(const std::string &text)
{
    m_partial += text;
    std::string::size_type from = 0;
    for (std::string::size_type eol; (eol = m_partial.find('\n', from)) != std::string::npos;
         from = eol + 1) {
        const std::string::size_type at = m_partial.find("Set icon ", from);
        // The search runs past the current line, so a hit beyond eol belongs to a later one and is
        // found again there.
        if (at == std::string::npos || at > eol)
            continue;
        ++m_changes;
        m_icon = std::atoi(m_partial.c_str() + at + 9);
        const std::string line = m_partial.substr(at, eol - at);
        m_upToDate = line.find("All files up to date") != std::string::npos;
        m_syncing += line.find("Syncing...") != std::string::npos;
        // Set for every icon line, even one that repeats the state, so each restarts the settling
        // time in waitSettled.
        m_changedAt = Clock::now();
    }
    m_partial.erase(0, from);
}

namespace {

traytest::TrayHost *g_trayHost = nullptr;
traytest::FakeNotifications *g_notifications = nullptr;

}  // namespace

bool desktopPeers(std::string &why)
{
    // A peer that was made stays when the other one throws, and a later call tries just the
    // missing one.
    try {
        // Kept for the whole run: the program's icon docks once in each start.
        if (!g_trayHost)
            g_trayHost = new traytest::TrayHost();
        if (!g_notifications)
            g_notifications = new traytest::FakeNotifications();
        return true;
    } catch (const std::exception &e) {
        why = e.what();
        return false;
    }
}

size_t balloonsShown()
{
    return g_notifications ? g_notifications->calls().size() : 0;
}

ProgramRun::ProgramRun(Ground &g, const std::string &base)
    : folder(base + "/folder"), tray(kivotest::programLog(base)), m_base(base)
{
    e2e::makeDirs(folder);
    const std::vector<std::string> env =
        kivotest::programEnvironment(base, m_runtime, g.side.standIn().uri(true), g.side.caFile(),
                                     kivotest::freeLoopbackPort());
    // Without the installed key m_program stays null, which callers see as started() being false.
    if (!kivotest::installProgram(base + "/reg-machine", e2e::Suite::kClientSecret))
        return;
    m_program.reset(new kivotest::Program({KIVOSYNC_PROGRAM, "/username", e2e::Suite::kUser,
                                           "/password", "-", "/folder", folder},
                                          env, std::string(e2e::Suite::kPassword) + "\n",
                                          base + "/output.txt"));
}

ProgramRun::~ProgramRun()
{
    stop();
}

bool ProgramRun::waitSettled(int timeoutMs, int settleMs, size_t files)
{
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t seen = 0;
    // The earliest time point lets changedAt win in std::max when no files are asked for.
    Clock::time_point allSeen = Clock::time_point::min();
    while (Clock::now() < until) {
        tray.update();
        // Counting a big folder takes a while: only once the tray is up to date.
        if (tray.upToDate() && files > 0 && seen < files && (seen = filesIn(folder)) >= files)
            allSeen = Clock::now();
        // Both conditions must have held for settleMs: with the tray up to date at 10 s, the last
        // file seen at 12 s and 2000 ms to settle, this succeeds from 14 s on and settledAt is 12
        // s.
        if (tray.upToDate() && (files == 0 || seen >= files) &&
            seconds(std::max(tray.changedAt(), allSeen)) * 1000 >= settleMs) {
            m_settledAt = std::max(tray.changedAt(), allSeen);
            return true;
        }
        if (::kill(pid(), 0) != 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string ProgramRun::logTail() const
{
    const std::string log = e2e::readFile(kivotest::programLog(m_base));
    const std::string out = e2e::readFile(m_base + "/output.txt");
    return "\n--- log (end) ---\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0) +
           "\n--- output (end) ---\n" + out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
}

// Dropping m_program after the wait makes a second call, such as the destructor's, return -1
// without sending a signal.
int ProgramRun::stop()
{
    if (!started())
        return -1;
    ::kill(m_program->pid(), SIGTERM);
    const int status = m_program->wait(60000);
    m_program.reset();
    return status;
}

}  // namespace appbench
