/*
 * Starts a POSIX thread for a functor, then joins or detaches it. The constructor lends the new
 * thread a StartRecord on its own stack and waits until the functor has been moved out and the id
 * reported. m_handle is true while the pthread handle must still be joined or detached.
 */
#include "ostrel/thread.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "ostrel/exception.h"
#include "platform/tls.h"

namespace Ostrel {

namespace {
struct StartRecord
{
    boost::function<void()> dg;
    std::mutex mutex;
    std::condition_variable started;
    bool hasId = false;
    platform::DWORD tid = 0;
};

extern "C" void *threadProc(void *parameter)
{
    StartRecord *record = static_cast<StartRecord *>(parameter);
    boost::function<void()> dg(std::move(record->dg));
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->tid = platform::GetCurrentThreadId();
        record->hasId = true;
        // Notified under the lock, so the starter cannot return from its wait and destroy the
        // record during the call.
        record->started.notify_one();
    }
    // The record belongs to the starting thread, which may be gone from here on.
    dg();
    return nullptr;
}
}  // namespace

Thread::Thread(boost::function<void()> dg) : m_tid(0), m_handle(false)
{
    StartRecord record;
    record.dg.swap(dg);
    int err = pthread_create(&m_thread, nullptr, &threadProc, &record);
    if (err != 0)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(err == EAGAIN ? platform::ERROR_NOT_ENOUGH_MEMORY
                                                            : platform::errnoToWin(err),
                                              "CreateThread");
    m_handle = true;
    std::unique_lock<std::mutex> lock(record.mutex);
    // The flag covers a notification sent before the wait began, and spurious wake-ups.
    record.started.wait(lock, [&] { return record.hasId; });
    m_tid = record.tid;
}

Thread::~Thread()
{
    if (m_handle)
        pthread_detach(m_thread);
}

void Thread::join()
{
    if (!m_handle)
        return;
    int err = pthread_join(m_thread, nullptr);
    if (err != 0)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(platform::errnoToWin(err), "WaitForSingleObject");
    m_handle = false;
}

}  // namespace Ostrel
