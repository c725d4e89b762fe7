#pragma once
// An operating-system thread that runs one functor and can be joined.
#include <pthread.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "platform/winerror.h"

namespace Ostrel {

class Thread
{
public:
    typedef boost::shared_ptr<Thread> ptr;

    // Starts a thread running dg; returns once the thread exists. An exception that leaves dg is
    // not caught: it ends the process, as any unhandled exception does.
    explicit Thread(boost::function<void()> dg);
    // A thread that was not joined keeps running on its own.
    ~Thread();
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    // Waits until the thread has ended. Joining twice, or a thread that already ended, returns at
    // once.
    void join();
    // The thread's id (the id GetCurrentThreadId gives on it).
    platform::DWORD tid() const { return m_tid; }
    bool joined() const { return !m_handle; }

private:
    platform::DWORD m_tid;
    bool m_handle;
    pthread_t m_thread;
};

}  // namespace Ostrel
