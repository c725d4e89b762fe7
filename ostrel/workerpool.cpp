/*
 * Puts each idle scheduler thread to sleep on a semaphore, one count per wake-up.
 */
#include "ostrel/workerpool.h"

#include "ostrel/log.h"

namespace Ostrel {

namespace {
Logger::ptr g_log = Log::lookup("ostrel:workerpool");
}

WorkerPool::WorkerPool(std::size_t threads, bool useCaller) : Scheduler(threads, useCaller)
{
    start();
}

WorkerPool::~WorkerPool()
{
    // Must happen here, while m_semaphore still exists, since idle and tickle use it.
    stop();
}

void WorkerPool::idle()
{
    while (!stopping()) {
        m_semaphore.wait();
        // Lets the scheduler look for work before the next wait.
        Fiber::yield();
    }
}

void WorkerPool::tickle()
{
    OSTREL_LOG_DEBUG(g_log) << this << " tickling";
    m_semaphore.notify();
}

}  // namespace Ostrel
