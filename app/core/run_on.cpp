/*
 * A caller already on a scheduler moves to the target and back, while a plain thread blocks on a
 * promise; exceptions reach the caller both ways.
 */
#include "app/core/run_on.h"

#include <exception>
#include <future>

#include "ostrel/scheduler.h"

void runOnScheduler(Ostrel::Scheduler &scheduler, const std::function<void()> &f)
{
    if (Ostrel::Scheduler::current()) {
        Ostrel::ScopedSchedulerSwitch there(&scheduler);
        f();
        return;
    }
    std::promise<void> done;
    scheduler.schedule([&] {
        try {
            f();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}
