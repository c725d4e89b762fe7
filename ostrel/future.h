#pragma once
// A one-shot hand-over between fibers: one fiber waits, another signals. The state word is 0
// (armed), 1 (signalled) or the waiting fiber. With a completion callback nobody waits: signal
// runs the callback (on the given scheduler when there is one, else in place).
#include <atomic>
#include <cstdint>

#include <boost/function.hpp>

#include "ostrel/fiber.h"

namespace Ostrel {

class Scheduler;

struct Void
{};
struct DummyVoid
{};

template <class T = Void>
class Future;

template <>
class Future<Void>
{
public:
    explicit Future(boost::function<void()> dg = boost::function<void()>(),
                    Scheduler *scheduler = nullptr);
    Future(const Future &) = delete;
    Future &operator=(const Future &) = delete;

    // Suspends the calling fiber (which needs a current scheduler) until signal; returns at once
    // when already signalled. A second waiter is a programming error and ends the process.
    void wait();
    void signal();
    // Arms the future again.
    void reset();
    bool signalled() const { return m_state.load(std::memory_order_acquire) == 1; }

private:
    std::atomic<std::intptr_t> m_state;
    Scheduler *m_scheduler;
    boost::function<void()> m_dg;
};

}  // namespace Ostrel
