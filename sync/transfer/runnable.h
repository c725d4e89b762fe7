#pragma once
// Base of the engine's long-lived components (synchronisers, change detectors, the event watcher,
// the background tasks, the file queue and its transfer queues).
namespace Sync {

class Runnable
{
public:
    // Starts the component's own fibers, loops or timers and returns.
    virtual void run() = 0;
    // Sets the cancelled flag and passes the cancel on to owned components; does not wait.
    virtual void cancel() = 0;
    // cancel, then waits until the component's work has ended.
    virtual void stop() = 0;
    virtual ~Runnable() {}
};

}  // namespace Sync
