/*
 * Supplies parser tests with a scripted in-memory stream, child processes, a loopback client,
 * temporary directories and a byte mutator. Reads from a child or socket run against a
 * steady-clock deadline fixed at entry, so several short reads share one time budget. ChildProcess
 * keeps bytes read past a line in m_pending, which readLine and readAll both draw on first.
 * runPythonOverDocuments joins the parts: it writes files to a TempDir, runs a child over them,
 * drains its output and then collects its status.
 */
#include "ostrel/parsers/parsers_util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ostrel/buffer.h"

namespace ParsersTest {

namespace {

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// nftw callback: a nonzero result stops the walk, so the first entry that cannot be removed ends
// the clean-up.
int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}

}  // namespace

ScriptedStream::ScriptedStream(const std::string &data, std::vector<size_t> readSizes,
                               bool canUnread)
    : m_data(data), m_pos(0), m_readSizes(std::move(readSizes)), m_reads(0), m_putBack(0),
      m_canUnread(canUnread)
{
    // An empty script becomes one unlimited size, because read indexes with size() - 1, which
    // would wrap on an empty vector.
    if (m_readSizes.empty())
        m_readSizes.push_back(~(size_t)0);
}

size_t ScriptedStream::read(void *buffer, size_t length)
{
    size_t script = m_readSizes[std::min(m_reads, m_readSizes.size() - 1)];
    ++m_reads;
    // The smallest of the caller's length, the scripted size and the bytes left wins. At the end
    // of the data that is 0, and the call still counts in m_reads.
    size_t n = std::min(std::min(length, script), m_data.size() - m_pos);
    memcpy(buffer, m_data.data() + m_pos, n);
    m_pos += n;
    return n;
}

void ScriptedStream::putBack(const Ostrel::Buffer &buffer, size_t length)
{
    std::string bytes = buffer.asString().substr(0, length);
    // The consumed prefix is dropped and the returned bytes go before the unread rest, so the
    // position restarts at 0. With 10 of 13 bytes read and 4 put back, m_data becomes those 4 plus
    // the last 3.
    m_data = bytes + m_data.substr(m_pos);
    m_pos = 0;
    m_putBack += length;
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::string &stdinText,
                           bool feedStdin)
    : m_pid(-1), m_stdout(-1)
{
    int out[2];
    int in[2] = {-1, -1};
    // On failure m_pid and m_stdout stay -1, which makes wait return -1 and readLine return false.
    if (pipe(out) != 0)
        return;
    if (feedStdin && pipe(in) != 0)
        return;
    m_pid = fork();
    if (m_pid == 0) {
        dup2(out[1], 1);
        if (feedStdin) {
            dup2(in[0], 0);
        } else {
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
        }
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        // execvp finds the end of the argument list by this null pointer.
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio flushing
        // inherited from the test process; 127 is the shell's status for a command not found.
        _exit(127);
    }
    // While the parent held this write end, reading m_stdout would never report end of file.
    close(out[1]);
    m_stdout = out[0];
    if (feedStdin) {
        close(in[0]);
        size_t done = 0;
        while (done < stdinText.size()) {
            ssize_t n = ::write(in[1], stdinText.data() + done, stdinText.size() - done);
            if (n <= 0)
                break;
            done += n;
        }
        // Left open: some peers (openssl s_client) stop as soon as their input ends.
        m_stdinKeep = in[1];
    }
}

ChildProcess::~ChildProcess()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        if (wait(5000) == -1) {
            // SIGTERM gets five seconds, then SIGKILL cannot be ignored, so the blocking waitpid
            // that follows reaps the child.
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    if (m_stdout >= 0)
        close(m_stdout);
    if (m_stdinKeep >= 0)
        close(m_stdinKeep);
}

bool ChildProcess::readLine(std::string &line, int timeoutMs)
{
    long long deadline = nowMs() + timeoutMs;
    for (;;) {
        // The buffer is searched before the clock is checked, so a line already held is returned
        // even with a timeout of 0. On failure a partial line stays in m_pending for the next
        // call.
        size_t nl = m_pending.find('\n');
        if (nl != std::string::npos) {
            line = m_pending.substr(0, nl);
            m_pending.erase(0, nl + 1);
            return true;
        }
        long long left = deadline - nowMs();
        if (left <= 0 || m_stdout < 0)
            return false;
        pollfd pfd = {m_stdout, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[4096];
        ssize_t n = ::read(m_stdout, buf, sizeof(buf));
        if (n <= 0)
            return false;
        m_pending.append(buf, n);
    }
}

std::string ChildProcess::readAll(int timeoutMs)
{
    long long deadline = nowMs() + timeoutMs;
    std::string result;
    result.swap(m_pending);
    while (m_stdout >= 0) {
        long long left = deadline - nowMs();
        if (left <= 0)
            break;
        pollfd pfd = {m_stdout, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[65536];
        ssize_t n = ::read(m_stdout, buf, sizeof(buf));
        if (n <= 0)
            break;
        result.append(buf, n);
    }
    return result;
}

int ChildProcess::wait(int timeoutMs)
{
    long long deadline = nowMs() + timeoutMs;
    while (m_pid > 0) {
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // Forgetting the reaped pid keeps the destructor from signalling a process that may
            // since have taken the number. A later wait returns -1, not the status again.
            m_pid = -1;
            // A death by signal maps to 128 plus its number, as in a shell: SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (nowMs() >= deadline)
            return -1;
        usleep(10000);
    }
    return -1;
}

std::string exchange(int port, const std::string &request, int timeoutMs)
{
    long long deadline = nowMs() + timeoutMs;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return std::string();
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return std::string();
    }
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would kill the test. The loop then ends, and whatever the server answered is still read.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += n;
    }
    std::string response;
    for (;;) {
        long long left = deadline - nowMs();
        if (left <= 0)
            break;
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        response.append(buf, n);
    }
    close(fd);
    return response;
}

TempDir::TempDir()
{
    // mkdtemp overwrites the X characters in place, so this must be a writable array. If it fails,
    // m_path stays empty and the destructor removes nothing.
    char templ[] = "/tmp/kivo-parsers-XXXXXX";
    if (mkdtemp(templ))
        m_path = templ;
}

TempDir::~TempDir()
{
    if (!m_path.empty())
        nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::write(const std::string &name, const std::string &content) const
{
    std::string path = m_path + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path;
}

bool havePython()
{
    return system("python3 -c 'import json' >/dev/null 2>&1") == 0;
}

std::string mutate(std::string doc, const std::string &alphabet, int maxEdits,
                   const std::function<int(int)> &pick)
{
    int edits = 1 + pick(maxEdits);
    for (int i = 0; i < edits && !doc.empty(); ++i) {
        // Positions run from 0 to size - 1, so an insert lands before an existing byte, never
        // after the last. The loop stops on an empty doc because pick(0) would have no valid
        // result.
        size_t at = pick(static_cast<int>(doc.size()));
        switch (pick(3)) {
        case 0:
            doc.erase(at, 1);
            break;
        case 1:
            doc.insert(at, 1, alphabet[pick(static_cast<int>(alphabet.size()))]);
            break;
        default:
            doc[at] = alphabet[pick(static_cast<int>(alphabet.size()))];
            break;
        }
    }
    return doc;
}

int runPythonOverDocuments(const std::string &script, const std::vector<std::string> &docs,
                           std::string &output)
{
    TempDir dir;
    std::string input;
    // Hex keeps a document with newlines or null bytes on one line; an empty document becomes an
    // empty line.
    for (const std::string &d : docs)
        input += hex(d) + "\n";
    std::string inputPath = dir.write("docs.hex", input);
    std::string scriptPath = dir.write("side.py", script);
    // Declared after dir, so it is destroyed first and the child is ended before its files are
    // removed.
    ChildProcess python({"python3", scriptPath, inputPath});
    // Output is drained before the wait, since a child blocked on a full pipe would never exit.
    output = python.readAll(120000);
    return python.wait(30000);
}

}  // namespace ParsersTest
