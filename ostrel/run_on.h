#pragma once
// Runs a function on a scheduler and returns when it is done, its exception passed on: a caller
// on a fiber is switched there and back; a plain thread waits for it.
#include <functional>

namespace Ostrel {

class Scheduler;

void runOnScheduler(Scheduler &scheduler, const std::function<void()> &work);

}  // namespace Ostrel
