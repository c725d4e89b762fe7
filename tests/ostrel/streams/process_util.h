#pragma once
// Outside programs for peer tests: started with an argument vector (no shell), their standard
// input and output reachable through pipes, always waited for.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace kivotest {

class ChildProcess
{
public:
    // Starts argv[0] (a path) with the arguments. With pipeStdin the child's standard input is
    // stdinFd() (else givenStdin when it is not -1, else /dev/null); with pipeStdout its standard
    // output is stdoutFd() (else ours).
    ChildProcess(const std::vector<std::string> &argv, bool pipeStdin = false,
                 bool pipeStdout = true, int givenStdin = -1)
    {
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if ((pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) ||
            (pipeStdout && ::pipe2(out, O_CLOEXEC) != 0))
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (pipeStdin)
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        else if (givenStdin >= 0)
            posix_spawn_file_actions_adddup2(&actions, givenStdin, 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (pipeStdout)
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pipeStdin) {
            ::close(in[0]);
            m_stdin = in[1];
        }
        if (pipeStdout) {
            ::close(out[1]);
            m_stdout = out[0];
        }
    }
    ~ChildProcess()
    {
        if (m_pid > 0 && !m_waited) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
        closeStdin();
        if (m_stdout >= 0)
            ::close(m_stdout);
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return m_pid > 0; }
    int stdinFd() const { return m_stdin; }
    int stdoutFd() const { return m_stdout; }
    void closeStdin()
    {
        if (m_stdin >= 0)
            ::close(m_stdin);
        m_stdin = -1;
    }

    // One line of standard output (without its line feed); empty at the end or after the time-out.
    std::string readLine(int timeoutMs = 60000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            std::string::size_type nl = m_pending.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_pending.substr(0, nl);
                m_pending.erase(0, nl + 1);
                return line;
            }
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
            if (left <= 0 || !readSome(left))
                return std::string();
        }
    }

    // Everything still to come on standard output, until the child closes it (bounded in time).
    std::string readAll(int timeoutMs = 120000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
            if (left <= 0 || !readSome(left))
                break;
        }
        std::string all;
        all.swap(m_pending);
        return all;
    }

    // The exit code (or 128 + signal); -1 when it could not be waited for.
    int wait()
    {
        if (m_pid <= 0 || m_waited)
            return m_status;
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0) {
            if (errno != EINTR)
                return -1;
        }
        m_waited = true;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
    }

private:
    bool readSome(int timeoutMs)
    {
        if (m_stdout < 0)
            return false;
        pollfd p = {m_stdout, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        char buffer[65536];
        ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        m_pending.append(buffer, n);
        return true;
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    bool m_waited = false;
    int m_status = -1;
    std::string m_pending;
};

}  // namespace kivotest
