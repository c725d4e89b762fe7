/*
 * Runs work on another scheduler and returns when it has ended: a caller that has a scheduler
 * moves across and back, while a plain thread blocks on a future.
 */
#include "ostrel/run_on.h"

#include <exception>
#include <future>

#include "ostrel/scheduler.h"

namespace Ostrel {

void runOnScheduler(Scheduler &scheduler, const std::function<void()> &work)
{
    if (Scheduler::current()) {
        // The destructor switches back, also when work throws.
        ScopedSchedulerSwitch there(&scheduler);
        work();
        return;
    }
    std::promise<void> done;
    scheduler.schedule([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            // Carries the failure to the waiting thread, where get rethrows it.
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

}  // namespace Ostrel
