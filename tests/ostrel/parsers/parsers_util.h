#pragma once
// Helpers shared by the parser tests: a stream that returns scripted read sizes and takes bytes
// back, and the means to capture what a real HTTP server writes.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/hex_util.h"
#include "ostrel/streams/stream.h"

namespace ParsersTest {

// Returns its data in reads of the scripted sizes (the last size repeats; each read is also
// capped by the caller's length). putBack puts bytes before the unread rest.
class ScriptedStream : public Ostrel::Stream
{
public:
    ScriptedStream(const std::string &data, std::vector<size_t> readSizes, bool canUnread = true);

    bool canRead() override { return true; }
    bool canUnread() override { return m_canUnread; }
    size_t read(void *buffer, size_t length) override;
    void putBack(const Ostrel::Buffer &buffer, size_t length) override;

    // Everything not yet read, including bytes put back.
    std::string rest() const { return m_data.substr(m_pos); }
    size_t reads() const { return m_reads; }
    size_t putBackBytes() const { return m_putBack; }

private:
    std::string m_data;
    size_t m_pos;
    std::vector<size_t> m_readSizes;
    size_t m_reads;
    size_t m_putBack;
    bool m_canUnread;
};

// A child process started by a test and ended (by its own pid) when the object goes.
class ChildProcess
{
public:
    // Runs argv with stdin from /dev/null unless stdinText is given; stdout is captured.
    explicit ChildProcess(const std::vector<std::string> &argv, const std::string &stdinText = "",
                          bool feedStdin = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Reads one line of its stdout (without the newline), waiting at most timeoutMs.
    bool readLine(std::string &line, int timeoutMs);
    // Reads stdout until it closes or timeoutMs passes.
    std::string readAll(int timeoutMs);
    // Waits for the exit; returns the exit status or -1 after timeoutMs.
    int wait(int timeoutMs);

private:
    int m_pid;
    int m_stdout;
    int m_stdinKeep = -1;
    std::string m_pending;
};

// Sends request to 127.0.0.1:port and returns every byte until the server closes (bounded by
// timeoutMs). Empty on connection failure.
std::string exchange(int port, const std::string &request, int timeoutMs = 10000);

// A fresh temporary directory, removed with its files when the object goes.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return m_path; }
    std::string write(const std::string &name, const std::string &content) const;

private:
    std::string m_path;
};

bool havePython();

// Lower-case hex of every byte: how the documents reach the python sides (binascii reads it).
using ostreltest::hex;

// The generators' mutation: 1 to maxEdits edits of one byte each (erase, insert or replace with a
// byte of alphabet), every choice drawn from pick(n), which returns 0 to n - 1.
std::string mutate(std::string doc, const std::string &alphabet, int maxEdits,
                   const std::function<int(int)> &pick);

// Runs a python3 script with the path of a file holding docs, one hex line each, as its argument
// (bounded in time). Returns the script's exit status (-1 when it did not end) and puts what it
// printed in output.
int runPythonOverDocuments(const std::string &script, const std::vector<std::string> &docs,
                           std::string &output);

}  // namespace ParsersTest
