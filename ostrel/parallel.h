#pragma once
// Several pieces of work at the same time on the current scheduler, returning when all are done
// and carrying a failure back to the caller. Without a current scheduler, or with nothing to
// overlap, the work runs one item after the other on the calling fiber.
#include <atomic>
#include <mutex>
#include <vector>

#include <boost/exception_ptr.hpp>
#include <boost/function.hpp>

#include "ostrel/assert.h"
#include "ostrel/exception.h"
#include "ostrel/fiber.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"

namespace Ostrel {

// "ostrel:parallel"
extern Logger::ptr parallelLogger;

// Runs every functor on a fiber of its own; returns when all have ended and rethrows the failure
// of the first failing functor in vector order (all run to the end regardless).
void runParallel(const std::vector<boost::function<void()>> &dgs);
// As above, functor i running on fibers[i] (reset for it; none may be running or suspended in
// the middle of a functor). Returns only once every fiber has finished handing control back, so
// the caller may reset them again at once.
void runParallel(const std::vector<boost::function<void()>> &dgs, std::vector<Fiber::ptr> &fibers);

namespace detail {
template <class Iterator, class Functor>
struct ParallelFor
{
    Iterator position;
    Iterator end;
    const Functor &functor;
    std::mutex mutex;
    boost::exception_ptr exception;
    std::atomic<int> running;
    Scheduler *scheduler;
    Fiber::ptr caller;

    ParallelFor(Iterator b, Iterator e, const Functor &f, int workers)
        : position(b), end(e), functor(f), running(workers), scheduler(Scheduler::current()),
          caller(Fiber::current())
    {}

    void worker()
    {
        for (;;) {
            Iterator it;
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (position == end || exception)
                    break;
                it = position;
                ++position;
            }
            bool failed = false;
            boost::exception_ptr failure;
            try {
                functor(*it);
            } catch (boost::exception &e) {
                trimBacktrace(e);
                failure = captureCurrentException();
                failed = true;
            } catch (...) {
                failure = captureCurrentException();
                failed = true;
            }
            if (failed) {
                std::unique_lock<std::mutex> lock(mutex);
                exception = failure;
                break;
            }
        }
        // Copy what is needed first: once the count reaches 0 the caller may return and this
        // object (on the caller's stack) is gone.
        Scheduler *s = scheduler;
        Fiber::ptr c = caller;
        if (running.fetch_sub(1, std::memory_order_acq_rel) == 1)
            s->schedule(c);
    }
};
}  // namespace detail

// Calls functor once for each element of [begin, end), handing elements out in range order to
// `parallelism` workers (-1: 4; 0 or below -1 is a programming error) that run as functor items
// of the current scheduler. A failure stops the handing out; elements already taken finish; the
// last stored failure is rethrown.
template <class Iterator, class Functor>
void parallel_for(Iterator begin, Iterator end, const Functor &functor, int parallelism = -1)
{
    if (parallelism == -1)
        parallelism = 4;
    // With no worker nobody would ever wake the caller: refuse instead of hanging.
    OSTREL_ASSERT(parallelism > 0);
    Scheduler *scheduler = Scheduler::current();
    if (!scheduler || parallelism == 1) {
        OSTREL_LOG_DEBUG(parallelLogger) << " running parallel_for sequentially";
        for (; begin != end; ++begin)
            functor(*begin);
        return;
    }
    OSTREL_LOG_DEBUG(parallelLogger) << " running parallel_for with " << parallelism << " fibers";
    detail::ParallelFor<Iterator, Functor> state(begin, end, functor, parallelism);
    detail::ParallelFor<Iterator, Functor> *statePtr = &state;
    for (int i = 0; i < parallelism; ++i)
        scheduler->schedule([statePtr]() { statePtr->worker(); });
    Scheduler::yieldTo();
    if (state.exception)
        rethrowException(state.exception);
}

}  // namespace Ostrel
