#pragma once
// Helpers of the watcher and quiescer tests: an I/O manager to run fibers on, a recorder of the
// callbacks, temporary folders.
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/iomanager_iocp.h"
#include "sync/services/fs_utils.h"

namespace localtest {

// Runs fn as a fiber of io and waits for it (rethrowing what it raised).
void onFiber(Ostrel::IOManager &io, const std::function<void()> &fn);

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

// What the callbacks were called with, in order.
class Recorder
{
public:
    enum Kind { CHANGE, SCAN, REMOVAL, STARTED, ERROR };
    struct Call
    {
        Kind kind;
        std::string path;
        std::uint64_t size;  // CHANGE: the status's size; ERROR: the code
        std::chrono::steady_clock::time_point when;
    };

    void change(const std::string &path, const Sync::StatBuf *st);
    void scan(const std::string &path);
    void removal(const std::string &path);
    void started();
    void error(std::uint32_t code);

    std::vector<Call> calls() const;
    std::vector<Call> of(Kind kind) const;
    std::size_t count(Kind kind, const std::string &path) const;
    // Polls until pred holds for the calls, at most timeoutMs.
    bool waitFor(const std::function<bool(const std::vector<Call> &)> &pred,
                 int timeoutMs = 10000) const;

private:
    void add(Kind kind, const std::string &path, std::uint64_t size);
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};

// Polls cond every few milliseconds until it holds or timeoutMs passes.
bool waitUntil(const std::function<bool()> &cond, int timeoutMs);

void writeFile(const std::string &path, const std::string &data = "x");
void appendFile(const std::string &path, const std::string &data);

}  // namespace localtest
