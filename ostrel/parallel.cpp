#include "ostrel/parallel.h"

#include <boost/bind/bind.hpp>

#include "ostrel/assert.h"

namespace Ostrel {

Logger::ptr parallelLogger = Log::lookup("ostrel:parallel");

namespace {

struct RunParallelShared
{
    // For a run of total workers, started from the calling fiber on its scheduler.
    explicit RunParallelShared(std::size_t total)
        : total(total), exceptions(total), scheduler(Scheduler::current()), caller(Fiber::current())
    {}

    std::atomic<std::size_t> completed{0};
    std::size_t total;
    std::vector<boost::exception_ptr> exceptions;
    Scheduler *scheduler;
    Fiber::ptr caller;
};

void parallelDo(boost::function<void()> dg, RunParallelShared *shared, std::size_t index)
{
    try {
        dg();
    } catch (boost::exception &e) {
        trimBacktrace(e);
        shared->exceptions[index] = captureCurrentException();
    } catch (...) {
        shared->exceptions[index] = captureCurrentException();
    }
    dg.clear();
    // The shared record lives on the caller's stack: once this worker has counted itself, the
    // others may finish and the caller return, so nothing of it is read after the increment (a
    // later run's record in the same place would be read instead).
    Scheduler *scheduler = shared->scheduler;
    Fiber::ptr caller = shared->caller;
    const std::size_t total = shared->total;
    if (shared->completed.fetch_add(1, std::memory_order_acq_rel) + 1 == total)
        scheduler->schedule(caller);
}

bool runSequentially(const std::vector<boost::function<void()>> &dgs)
{
    if (Scheduler::current() && dgs.size() > 1)
        return false;
    for (const boost::function<void()> &dg : dgs)
        dg();
    return true;
}

void rethrowFirst(const RunParallelShared &shared)
{
    for (const boost::exception_ptr &exception : shared.exceptions) {
        if (exception)
            rethrowException(exception);
    }
}

}  // namespace

void runParallel(const std::vector<boost::function<void()>> &dgs)
{
    if (runSequentially(dgs))
        return;
    RunParallelShared shared(dgs.size());
    std::vector<Fiber::ptr> fibers;
    fibers.reserve(dgs.size());
    for (std::size_t i = 0; i < dgs.size(); ++i) {
        fibers.push_back(Fiber::ptr(new Fiber(boost::bind(&parallelDo, dgs[i], &shared, i))));
        shared.scheduler->schedule(fibers.back());
    }
    Scheduler::yieldTo();
    shared.caller.reset();
    rethrowFirst(shared);
}

void runParallel(const std::vector<boost::function<void()>> &dgs, std::vector<Fiber::ptr> &fibers)
{
    OSTREL_ASSERT(dgs.size() == fibers.size());
    if (runSequentially(dgs))
        return;
    RunParallelShared shared(dgs.size());
    for (std::size_t i = 0; i < dgs.size(); ++i) {
        fibers[i]->reset(boost::bind(&parallelDo, dgs[i], &shared, i));
        shared.scheduler->schedule(fibers[i]);
    }
    Scheduler::yieldTo();
    // The last worker woke this fiber before it had left its own stack; wait until every worker
    // has, so that the caller may reset them at once.
    for (const Fiber::ptr &fiber : fibers) {
        while (fiber->state() == Fiber::EXEC) {
            Scheduler::current()->schedule(Fiber::current());
            Scheduler::yieldTo();
        }
    }
    shared.caller.reset();
    rethrowFirst(shared);
}

}  // namespace Ostrel
