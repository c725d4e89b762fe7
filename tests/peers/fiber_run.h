#pragma once
// Runs a test body on a fiber of an I/O manager and waits for it on the calling thread.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/function.hpp>

#include "ostrel/iomanager_iocp.h"

namespace kivotest {

// Schedules f on ioManager and waits at most timeoutMs for it: false when it did not end in time
// (it keeps running), else true, with what f raised raised here.
inline bool runOnFiber(Ostrel::IOManager &ioManager, std::function<void()> f, int timeoutMs)
{
    struct Done
    {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;
        std::exception_ptr error;
    };
    std::shared_ptr<Done> done(new Done);
    ioManager.schedule(boost::function<void()>([done, f]() {
        std::exception_ptr error;
        try {
            f();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(done->mutex);
        done->error = std::move(error);
        done->finished = true;
        done->cv.notify_all();
    }));
    std::unique_lock<std::mutex> lock(done->mutex);
    if (!done->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return done->finished; }))
        return false;
    // The exception leaves the shared record here, so the fiber's thread, which lets the record go
    // last, never ends the exception's life while this thread still reads it.
    std::exception_ptr error = std::move(done->error);
    lock.unlock();
    if (error)
        std::rethrow_exception(error);
    return true;
}

}  // namespace kivotest
