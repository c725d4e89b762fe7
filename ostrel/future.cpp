#include "ostrel/future.h"

#include "ostrel/assert.h"
#include "ostrel/scheduler.h"

namespace Ostrel {

Future<Void>::Future(boost::function<void()> dg, Scheduler *scheduler)
    : m_state(0), m_scheduler(scheduler), m_dg(dg)
{}

void Future<Void>::wait()
{
    OSTREL_ASSERT(!m_dg);
    Scheduler *scheduler = Scheduler::current();
    OSTREL_ASSERT(scheduler);
    m_scheduler = scheduler;
    // Keeps this fiber alive while the state word holds only its address.
    Fiber::ptr self = Fiber::current();
    std::intptr_t expected = 0;
    if (m_state.compare_exchange_strong(expected, reinterpret_cast<std::intptr_t>(self.get()),
                                        std::memory_order_acq_rel)) {
        Scheduler::yieldTo();
        return;
    }
    // Already signalled; anything else is a second waiter.
    OSTREL_ASSERT(expected == 1);
}

void Future<Void>::signal()
{
    if (m_dg) {
        if (m_scheduler)
            m_scheduler->schedule(m_dg);
        else
            m_dg();
        return;
    }
    std::intptr_t previous = m_state.exchange(1, std::memory_order_acq_rel);
    if (previous != 0 && previous != 1) {
        Scheduler *scheduler = m_scheduler;
        // The waiter may return (and this future go) as soon as it is scheduled.
        scheduler->schedule(reinterpret_cast<Fiber *>(previous)->shared_from_this());
    }
}

void Future<Void>::reset()
{
    m_state.store(0, std::memory_order_release);
    if (!m_dg)
        m_scheduler = nullptr;
}

}  // namespace Ostrel

#include "ostrel/coroutine.h"

namespace Ostrel {
namespace detail {
boost::exception_ptr coroutineAbortedException()
{
    try {
        OSTREL_THROW_EXCEPTION(CoroutineAbortedException());
    } catch (...) {
        return boost::current_exception();
    }
}
}  // namespace detail
}  // namespace Ostrel
