#pragma once
// The plain scheduler: idle threads sleep on a semaphore and a tickle releases one count. It runs
// from construction; the destructor stops it (never destroy a pool on one of its own threads).
#include "ostrel/scheduler.h"
#include "ostrel/semaphore.h"

namespace Ostrel {

class WorkerPool : public Scheduler
{
public:
    explicit WorkerPool(std::size_t threads = 1, bool useCaller = true);
    ~WorkerPool() override;

protected:
    void idle() override;
    void tickle() override;

private:
    Semaphore m_semaphore;
};

}  // namespace Ostrel
