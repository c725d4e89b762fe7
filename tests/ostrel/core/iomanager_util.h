#pragma once
// Helpers shared by the I/O manager tests: running code on a scheduler's fiber and waiting for it,
// and the overlapped-call protocol of the I/O manager on pipe and socket handles.
#include <chrono>
#include <functional>
#include <utility>

#include <boost/function.hpp>

#include "ostrel/iomanager_iocp.h"

namespace iotest {

// Runs body on a fiber of the scheduler and waits for it to end; false when it did not end within
// the limit (a lost wake-up in these tests).
bool runOn(Ostrel::Scheduler &scheduler, boost::function<void()> body,
           std::chrono::seconds limit = std::chrono::seconds(120));

// Waits on the calling thread until condition() holds, looking every millisecond; false when it
// still does not hold after the limit.
bool waitFor(const std::function<bool()> &condition,
             std::chrono::seconds limit = std::chrono::seconds(60));

struct IoResult
{
    platform::DWORD error;
    platform::DWORD bytes;
};

// One overlapped read or write on a handle bound to the manager, following the protocol: register,
// issue, unregister when no completion will come, else yield until the completion resumes the
// fiber. skipOnSuccess says whether the handle was set to skip the port on success.
IoResult overlappedRead(Ostrel::IOManager &manager, platform::HANDLE handle, void *buffer,
                        platform::DWORD length, Ostrel::AsyncEvent &record,
                        bool skipOnSuccess = false);
IoResult overlappedWrite(Ostrel::IOManager &manager, platform::HANDLE handle, const void *buffer,
                         platform::DWORD length, Ostrel::AsyncEvent &record,
                         bool skipOnSuccess = false);

// A pipe as two Pipe handles: read end, write end. Closed by the caller.
std::pair<platform::HANDLE, platform::HANDLE> pipeHandles();
// A connected loopback TCP pair as two socket handles. Closed by the caller.
std::pair<platform::HANDLE, platform::HANDLE> socketHandles();

}  // namespace iotest
