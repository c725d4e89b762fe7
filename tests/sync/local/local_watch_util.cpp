/*
 * Lets a plain test thread run code on the I/O manager's fibers, note the callbacks that arrive
 * and wait for them. Callbacks may come in on other threads, so each call is stored with its time
 * under a mutex, and the queries work on a copy taken under that mutex. Waiting is done by polling
 * such copies up to a time limit. Temporary folders and small file writers supply the changes to
 * be watched.
 */
#include "sync/local/local_watch_util.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/filesystem/operations.hpp>

namespace localtest {

void onFiber(Ostrel::IOManager &io, const std::function<void()> &fn)
{
    // The fiber shares ownership of the promise and has its own copy of fn, because after a
    // timeout this function throws and returns while the fiber may still be running.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> result = done->get_future();
    io.schedule(boost::function<void()>([fn, done] {
        try {
            fn();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }));
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        throw std::runtime_error("fiber did not finish within 60 s");
    result.get();
}

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kivo-local-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a
    // zero byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = buffer.data();
}

TempDir::~TempDir()
{
    // With an error code remove_all reports failures here instead of throwing, which must not
    // happen in a destructor.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_path, ignored);
}

void Recorder::add(Kind kind, const std::string &path, std::uint64_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(Call{kind, path, size, std::chrono::steady_clock::now()});
}

void Recorder::change(const std::string &path, const Sync::StatBuf *st)
{
    // A missing status is stored as the largest value, so that it differs from an empty file's
    // size of 0.
    add(CHANGE, path, st ? st->size : ~0ull);
}
void Recorder::scan(const std::string &path)
{
    add(SCAN, path, 0);
}
void Recorder::removal(const std::string &path)
{
    add(REMOVAL, path, 0);
}
void Recorder::started()
{
    add(STARTED, std::string(), 0);
}
void Recorder::error(std::uint32_t code)
{
    add(ERROR, std::string(), code);
}

std::vector<Recorder::Call> Recorder::calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<Recorder::Call> Recorder::of(Kind kind) const
{
    std::vector<Call> out;
    for (const Call &c : calls())
        if (c.kind == kind)
            out.push_back(c);
    return out;
}

std::size_t Recorder::count(Kind kind, const std::string &path) const
{
    std::size_t n = 0;
    for (const Call &c : calls())
        if (c.kind == kind && c.path == path)
            ++n;
    return n;
}

bool Recorder::waitFor(const std::function<bool(const std::vector<Call> &)> &pred,
                       int timeoutMs) const
{
    return waitUntil([&] { return pred(calls()); }, timeoutMs);
}

bool waitUntil(const std::function<bool()> &cond, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        // The condition is tested once more after the deadline, as it may have come true during
        // the last sleep.
        if (std::chrono::steady_clock::now() > deadline)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void writeFile(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

void appendFile(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << data;
}

}  // namespace localtest
