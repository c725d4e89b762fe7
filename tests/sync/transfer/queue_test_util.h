#pragma once
// Ground for the transfer queue tests: an I/O manager as the queues' timer manager, a way to run
// a call on one of its fibers, a gate that transfer fibers wait at (without blocking the queue's
// thread), bounded waits for conditions the queue's thread brings about, and a recorder of the
// notifications the queues post.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ostrel/fibersynchronization.h"
#include "ostrel/iomanager_iocp.h"
#include "peers/fiber_run.h"
#include "sync/services/notifications.h"
#include "sync/transfer/send_job.h"

namespace queuetest {

// What the queue's thread changes and the test thread waits for: every change goes through
// update(), which wakes the waiters; waitFor gives up after a bound. The lock is recursive, so a
// predicate may read through read().
class Watch
{
public:
    template <class F>
    void update(F f)
    {
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            f();
        }
        m_cv.notify_all();
    }
    template <class P>
    bool waitFor(P predicate, int timeoutMs = 10000)
    {
        std::unique_lock<std::recursive_mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), predicate);
    }
    // For a condition nothing reports (a job's progress): looked at every stepMs, at most
    // timeoutMs, and at once on every update.
    template <class P>
    bool poll(P predicate, int timeoutMs = 10000, int stepMs = 10)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::unique_lock<std::recursive_mutex> lock(m_mutex);
        while (!predicate()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            m_cv.wait_for(lock, std::chrono::milliseconds(stepMs));
        }
        return true;
    }
    template <class F>
    auto read(F f) -> decltype(f())
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return f();
    }

private:
    std::recursive_mutex m_mutex;
    std::condition_variable_any m_cv;
};

// Transfer fibers wait here until the test opens it; only the fiber waits, so the queue's thread
// goes on running the batch's other fibers.
class Gate
{
public:
    Gate() : m_event(false) {}
    void pass() { m_event.wait(); }
    void open() { m_event.set(); }
    void close() { m_event.reset(); }

private:
    Ostrel::FiberEvent m_event;
};

// The notifications of the given types, recorded while it lives.
class Recorder
{
public:
    struct Entry
    {
        Sync::Notification::ChangeType type;
        std::int32_t code;
        std::string path;
    };

    explicit Recorder(std::uint32_t mask)
    {
        m_id = Sync::NotificationCenter::instance().addListener(
            [this](const Sync::Notification &n, int) {
                watch.update([&] { m_entries.push_back(Entry{n.type, n.code, n.path}); });
            },
            mask);
    }
    ~Recorder() { Sync::NotificationCenter::instance().removeListener(m_id); }
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    std::vector<Entry> entries()
    {
        return watch.read([this] { return m_entries; });
    }
    std::size_t count(Sync::Notification::ChangeType type)
    {
        std::size_t n = 0;
        for (const Entry &e : entries())
            n += e.type == type;
        return n;
    }

    Watch watch;

private:
    int m_id;
    std::vector<Entry> m_entries;
};

inline boost::shared_ptr<Ostrel::IOManager> makeIoManager()
{
    return boost::shared_ptr<Ostrel::IOManager>(new Ostrel::IOManager(2, false, true));
}

// Runs f on a fiber of io and waits for it (at most timeoutMs); what f throws is thrown here.
inline void onFiber(Ostrel::IOManager &io, std::function<void()> f, int timeoutMs = 20000)
{
    if (!kivotest::runOnFiber(io, f, timeoutMs))
        throw std::runtime_error("the call on a fiber did not end in time");
}

// Upload, deletion and directory jobs of a remote path (local path the same below /local).
inline Sync::SendJob::ptr upload(const std::string &path, std::int64_t size,
                                 std::int64_t mtime = 1)
{
    Sync::SendJob::ptr job(new Sync::SendJob);
    job->remotePath = path;
    job->localPath = "/local" + path;
    job->size = size;
    job->mtime = mtime;
    return job;
}
inline Sync::SendJob::ptr deletion(const std::string &path, bool directory = false)
{
    Sync::SendJob::ptr job = upload(path, -1, 0);
    job->isDirectory = directory;
    return job;
}
inline Sync::SendJob::ptr directory(const std::string &path)
{
    Sync::SendJob::ptr job = upload(path, 0, 0);
    job->isDirectory = true;
    return job;
}

}  // namespace queuetest
