/*
 * Lets a test thread run work on a scheduler's fibers and gives overlapped reads and writes one
 * shared calling sequence. The read and write wrappers pass only the platform call to protocol(),
 * which registers the record, issues the call and decides whether to wait. Since that wait gives
 * up the current fiber, the wrappers belong inside a body started through runOn() or otherwise
 * scheduled.
 */
#include "iomanager_util.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "peers/loopback.h"
#include "platform/debughelp.h"

namespace iotest {

bool runOn(Ostrel::Scheduler &scheduler, boost::function<void()> body, std::chrono::seconds limit)
{
    struct State
    {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared ownership matters on a time-out: runOn() returns while the body may still be running,
    // and the lambda then sets the flag in a State it still owns.
    auto state = std::make_shared<State>();
    scheduler.schedule([state, body] {
        body();
        std::lock_guard<std::mutex> lock(state->mutex);
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->mutex);
    // The predicate also covers a body that ended before this wait began, when the notification
    // had no listener.
    return state->cv.wait_for(lock, limit, [&] { return state->done; });
}

bool waitFor(const std::function<bool()> &condition, std::chrono::seconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

namespace {
template <class Call>
IoResult protocol(Ostrel::IOManager &manager, Ostrel::AsyncEvent &record, bool skipOnSuccess,
                  Call call)
{
    // Registration comes before the call because the completion may arrive on another thread
    // before the call even returns.
    manager.registerEvent(&record);
    platform::DWORD n = 0;
    platform::BOOL ok = call(&n, &record.overlapped);
    // The error is read at once, before another call on this thread can replace it.
    platform::DWORD error = ok ? 0 : platform::GetLastError();
    if (!ok && error != platform::ERROR_IO_PENDING) {
        manager.unregisterEvent(&record);
        return IoResult{error, 0};
    }
    // Success without skipOnSuccess falls through to the yield, because a completion is still
    // queued and will use the record.
    if (ok && skipOnSuccess) {
        manager.unregisterEvent(&record);
        return IoResult{0, n};
    }
    Ostrel::Scheduler::yieldTo();
    // Internal holds an NTSTATUS, converted here so that both the immediate and the waited path
    // report the same kind of error code.
    return IoResult{platform::RtlNtStatusToDosError(static_cast<long>(record.overlapped.Internal)),
                    static_cast<platform::DWORD>(record.overlapped.InternalHigh)};
}
}  // namespace

IoResult overlappedRead(Ostrel::IOManager &manager, platform::HANDLE handle, void *buffer,
                        platform::DWORD length, Ostrel::AsyncEvent &record, bool skipOnSuccess)
{
    return protocol(manager, record, skipOnSuccess,
                    [&](platform::DWORD *n, platform::OVERLAPPED *o) {
                        return platform::ReadFile(handle, buffer, length, n, o);
                    });
}

IoResult overlappedWrite(Ostrel::IOManager &manager, platform::HANDLE handle, const void *buffer,
                         platform::DWORD length, Ostrel::AsyncEvent &record, bool skipOnSuccess)
{
    return protocol(manager, record, skipOnSuccess,
                    [&](platform::DWORD *n, platform::OVERLAPPED *o) {
                        return platform::WriteFile(handle, buffer, length, n, o);
                    });
}

std::pair<platform::HANDLE, platform::HANDLE> pipeHandles()
{
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe");
    return {platform::adoptFd(fds[0], platform::FdKind::Pipe),
            platform::adoptFd(fds[1], platform::FdKind::Pipe)};
}

std::pair<platform::HANDLE, platform::HANDLE> socketHandles()
{
    std::pair<int, int> fds = kivotest::loopbackTcpPair();
    return {platform::adoptFd(fds.first, platform::FdKind::Socket),
            platform::adoptFd(fds.second, platform::FdKind::Socket)};
}

}  // namespace iotest
