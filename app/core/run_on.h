#pragma once
// Runs a function on a scheduler and returns when it is done, from a fiber (which moves there and
// back) or from a plain thread (which waits for it).
#include <functional>

namespace Ostrel {
class Scheduler;
}

void runOnScheduler(Ostrel::Scheduler &scheduler, const std::function<void()> &f);
