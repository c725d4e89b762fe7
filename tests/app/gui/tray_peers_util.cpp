/*
 * Starts helper programs as child processes and learns what they did by re-reading the text files
 * they write. Both TrayHost and FakeNotifications own a scratch folder and a Peer, and their
 * constructors block until the child prints its READY line, so a constructed object has a child
 * that reported itself started. Afterwards the queries parse the state or record file afresh on
 * each call, and the wait variants repeat such a query through pumpUntil until it is satisfied or
 * time runs out. Commands travel the other way, as a signal to the child or as a second
 * short-lived process started with run.
 */
#include "tray_peers_util.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include <wx/app.h>

#include "gui_test_util.h"
#include "peers/command.h"

extern char **environ;

namespace traytest {

namespace {

// A file that does not exist yet reads as an empty string, so pollers can start before the child
// has created it.
std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// With an empty outputFile the child inherits this process's standard output; standard error is
// inherited in both cases. The caller owns the returned pid and must reap it. argv needs at least
// the program name, which is looked up on PATH if it has no slash.
pid_t spawn(const std::vector<std::string> &argv, const std::string &outputFile)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!outputFile.empty())
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The pointers borrow the strings in argv, which outlive the spawn call, and the list must end
    // with a null pointer.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Waits for a child without blocking the toolkit's loop for long.
bool reap(pid_t pid, int timeoutMs, int &status)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // WNOHANG makes waitpid return 0 while the child still runs, so the loop polls every 5 ms
        // and status is meaningful only after a true result.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Keeps the toolkit's loop turning while waiting when there is one (an icon docks only when its
// program answers the tray), else just waits.
bool pumpUntil(const std::function<bool()> &condition, int timeoutMs)
{
    if (wxTheApp)
        return guitest::waitUntil(condition, std::chrono::milliseconds(timeoutMs));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the deadline, so it is checked at least once even with a
    // timeout of 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

Peer::Peer(const std::vector<std::string> &argv, const std::string &outputFile)
    : m_outputFile(outputFile)
{
    m_pid = spawn(argv, outputFile);
}

Peer::~Peer()
{
    stop();
}

std::string Peer::output() const
{
    return readAll(m_outputFile);
}

std::string Peer::waitLine(const std::string &prefix, int timeoutMs) const
{
    // Stays empty when time runs out, which is how the constructors below detect a failed start.
    std::string found;
    pumpUntil(
        [&] {
            std::istringstream lines(output());
            for (std::string line; std::getline(lines, line);)
                if (line.compare(0, prefix.size(), prefix) == 0) {
                    found = line;
                    return true;
                }
            return false;
        },
        timeoutMs);
    return found;
}

bool Peer::stop()
{
    if (m_pid <= 0)
        return false;
    const pid_t pid = m_pid;
    // Cleared before waiting, so a later call, including the destructor's, returns false instead
    // of signalling a pid the system may have reused.
    m_pid = -1;
    int status = 0;
    ::kill(pid, SIGTERM);
    if (reap(pid, 5000, status))
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ::kill(pid, SIGKILL);
    reap(pid, 5000, status);
    return false;
}

Scratch::Scratch()
{
    std::string pattern = "/tmp/kivo-tray-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern then holds the real folder name. On
    // failure m_path stays empty and the destructor has nothing to remove.
    if (::mkdtemp(&pattern[0]))
        m_path = pattern;
}

Scratch::~Scratch()
{
    if (!m_path.empty())
        run({"rm", "-rf", m_path});
}

// Relies on m_scratch being declared before m_peer: the folder exists when the arguments are
// built, and on destruction the child is stopped before its folder is deleted.
TrayHost::TrayHost(int iconSize)
    : m_peer({KIVO_BINARY_DIR "/tests/app/tools/kivo_tray_host", "--state", m_scratch.file("state"),
              "--snapshot-dir", m_scratch.path(), "--icon-size", std::to_string(iconSize)},
             m_scratch.file("out"))
{
    const std::string ready = m_peer.waitLine("READY ");
    if (ready.empty())
        throw std::runtime_error("tray host did not start: " + m_peer.output());
    // Skips the six characters of "READY " and reads the rest as hexadecimal: "READY 0x2a" gives
    // 42.
    m_panel = std::stoul(ready.substr(6), nullptr, 16);
}

std::vector<DockedIcon> TrayHost::icons() const
{
    std::vector<DockedIcon> result;
    std::istringstream lines(readAll(m_scratch.file("state")));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind, window;
        DockedIcon icon;
        int mapped = 0;
        // A line such as "icon 0x2a 0 0 24 24 1" passes; "snapshots 3" fails at the numbers and is
        // skipped.
        if (words >> kind >> window >> icon.x >> icon.y >> icon.width >> icon.height >> mapped &&
            kind == "icon") {
            icon.window = std::stoul(window, nullptr, 16);
            icon.mapped = mapped != 0;
            result.push_back(icon);
        }
    }
    return result;
}

std::vector<DockedIcon> TrayHost::waitIcons(size_t count, int timeoutMs) const
{
    std::vector<DockedIcon> found;
    pumpUntil(
        [&] {
            found = icons();
            size_t mapped = 0;
            // Only mapped icons count towards the goal, but the result also holds unmapped ones,
            // so it can be longer than count. After a timeout it is the last list read.
            for (const DockedIcon &icon : found)
                mapped += icon.mapped;
            return mapped >= count;
        },
        timeoutMs);
    return found;
}

std::map<unsigned long, std::string> TrayHost::snapshot(int timeoutMs)
{
    auto count = [this] {
        std::istringstream lines(readAll(m_scratch.file("state")));
        for (std::string line; std::getline(lines, line);)
            if (line.compare(0, 10, "snapshots ") == 0)
                return std::atoi(line.c_str() + 10);
        return -1;
    };
    // Read before the signal is sent; otherwise a quick host could raise the counter first and the
    // wait would run to its timeout.
    const int before = count();
    ::kill(m_peer.pid(), SIGUSR1);
    pumpUntil([&] { return count() > before; }, timeoutMs);
    std::map<unsigned long, std::string> files;
    for (const DockedIcon &icon : icons()) {
        char name[64];
        // The name must match what the host writes: window 42 gives icon-0x2a.ppm. Icons without a
        // readable file are left out of the result.
        std::snprintf(name, sizeof name, "icon-0x%lx.ppm", icon.window);
        if (::access(m_scratch.file(name).c_str(), R_OK) == 0)
            files[icon.window] = m_scratch.file(name);
    }
    return files;
}

FakeNotifications::FakeNotifications(const std::string &caps)
    : m_record(m_scratch.file("record")),
      m_peer({kivotest::python3(), KIVO_SOURCE_DIR "/tests/app/tools/fake_notifications.py", "serve",
              "--record", m_scratch.file("record"), "--caps", caps},
             m_scratch.file("out"))
{
    if (m_peer.waitLine("READY").empty())
        throw std::runtime_error("fake notification service did not start: " + m_peer.output());
}

std::vector<Notified> FakeNotifications::calls() const
{
    std::vector<Notified> result;
    std::istringstream lines(readAll(m_record));
    for (std::string line; std::getline(lines, line);) {
        // With exceptions turned off, a line that is not complete JSON comes back as discarded and
        // is skipped; the next poll reads the file again.
        const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_discarded())
            continue;
        Notified n;
        // The defaults cover missing keys only; a key holding an incompatible type still throws.
        n.id = entry.value("id", 0u);
        n.replacesId = entry.value("replaces_id", 0u);
        n.appName = entry.value("app_name", "");
        n.appIcon = entry.value("app_icon", "");
        n.summary = entry.value("summary", "");
        n.body = entry.value("body", "");
        n.actions = entry.value("actions", std::vector<std::string>());
        n.expireTimeout = entry.value("expire_timeout", 0);
        // dump keeps the JSON form, so a string hint retains its quotes while the number 2 becomes
        // plain 2.
        if (entry.contains("hints"))
            for (auto it = entry["hints"].begin(); it != entry["hints"].end(); ++it)
                n.hints[it.key()] = it.value().dump();
        result.push_back(n);
    }
    return result;
}

std::vector<Notified> FakeNotifications::waitCalls(size_t count, int timeoutMs) const
{
    std::vector<Notified> found;
    pumpUntil(
        [&] {
            found = calls();
            return found.size() >= count;
        },
        timeoutMs);
    return found;
}

// Blocks in run without turning the toolkit's loop, so effects in the client show up once the test
// pumps events again.
bool FakeNotifications::invoke(unsigned id, const std::string &action) const
{
    return run({kivotest::python3(), KIVO_SOURCE_DIR "/tests/app/tools/fake_notifications.py", "invoke",
                std::to_string(id), action}) == 0;
}

int run(const std::vector<std::string> &argv, int timeoutMs)
{
    const pid_t pid = spawn(argv, std::string());
    int status = 0;
    // A program that overruns is killed and then reaped, so it is not left behind as a zombie.
    if (!reap(pid, timeoutMs, status)) {
        ::kill(pid, SIGKILL);
        reap(pid, 5000, status);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace traytest
