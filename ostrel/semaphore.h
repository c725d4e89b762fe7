#pragma once
// A counting semaphore that blocks whole threads (not fibers): starts at 0, holds up to
// 2147483647 counts.
#include <semaphore.h>

namespace Ostrel {

class Semaphore
{
public:
    Semaphore();
    ~Semaphore();
    Semaphore(const Semaphore &) = delete;
    Semaphore &operator=(const Semaphore &) = delete;

    // Blocks the calling thread until one count can be taken.
    void wait();
    // Adds one count.
    void notify();

private:
    sem_t m_semaphore;
};

}  // namespace Ostrel
