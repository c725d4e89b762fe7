#pragma once
// Fibers: functors that run on stacks of their own and hand control to each other. A fiber that
// gives up control never changes its own state; the fiber that takes over applies it once the
// first fiber's stack has been left, so a scheduler on another thread can never resume a fiber
// that is still running (it reads EXEC until then).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "platform/winerror.h"

namespace Ostrel {

namespace detail {
void *tlsGet(platform::DWORD key);
void tlsSet(platform::DWORD key, void *value);
platform::DWORD tlsAlloc();
void tlsFree(platform::DWORD key);
}  // namespace detail

// One pointer-sized value per thread in an operating-system slot. Reading keeps the thread's last
// Windows error unchanged. Reads and writes are out-of-line calls: a fiber may continue on another
// thread after a switch, so no slot address is ever kept across one.
template <class T>
class ThreadLocalStorageBase
{
public:
    ThreadLocalStorageBase() : m_key(detail::tlsAlloc()) {}
    ~ThreadLocalStorageBase() { detail::tlsFree(m_key); }
    ThreadLocalStorageBase(const ThreadLocalStorageBase &) = delete;
    ThreadLocalStorageBase &operator=(const ThreadLocalStorageBase &) = delete;

    void set(T value) { detail::tlsSet(m_key, reinterpret_cast<void *>(value)); }
    T get() const { return reinterpret_cast<T>(detail::tlsGet(m_key)); }
    operator T() const { return get(); }
    ThreadLocalStorageBase &operator=(T value)
    {
        set(value);
        return *this;
    }

private:
    static_assert(sizeof(T) <= sizeof(void *), "a slot holds one pointer");
    platform::DWORD m_key;
};

// The exception being handled, captured without losing its type: framework exceptions (and all
// thrown through boost::throw_exception) keep theirs, any other is carried as the original object.
boost::exception_ptr captureCurrentException();

class Fiber : public boost::enable_shared_from_this<Fiber>
{
public:
    typedef boost::shared_ptr<Fiber> ptr;
    typedef boost::weak_ptr<Fiber> weak_ptr;

    enum State {
        INIT = 0,  // has a functor, not started or reset
        HOLD = 1,  // suspended, can be resumed
        EXEC = 2,  // running, or handing control over
        EXCEPT = 3,  // an exception is to be raised in it, or one ended its functor
        TERM = 4,  // its functor returned
    };

    // A fiber with its own stack, not started. stacksize 0 takes "fiber.defaultstacksize" (read
    // now); that being 0 too leaves it to the process default (1 MiB).
    explicit Fiber(boost::function<void()> dg, std::size_t stacksize = 0);
    ~Fiber();
    Fiber(const Fiber &) = delete;
    Fiber &operator=(const Fiber &) = delete;

    // The fiber running on the calling thread; the thread's own fiber is made on first use.
    static ptr current();

    // Gives an INIT, TERM or EXCEPT fiber a new functor (may be empty); its stack is kept.
    void reset(boost::function<void()> dg);
    // Runs this INIT or HOLD fiber as a callee until it yields or ends; rethrows what ended it.
    void call();
    // As call, with the exception raised inside the fiber where it stopped (or before it starts).
    void inject(boost::exception_ptr exception);
    // Hands control to this fiber without making it a callee; the calling fiber is HOLD until
    // something yields to it again. Returns the fiber that handed control back (may be empty).
    ptr yieldTo(bool yieldToCallerOnTerminate = true);
    // The current fiber, entered by call or inject, returns control to its caller.
    static void yield();

    State state() const { return static_cast<State>(m_state.load(std::memory_order_acquire)); }

    // Fiber-local storage: one signed 64-bit value per fiber and key, 0 until set.
    static std::uint64_t flsAlloc();
    static void flsFree(std::uint64_t key);
    static void flsSet(std::uint64_t key, std::intptr_t value);
    static std::intptr_t flsGet(std::uint64_t key);
    // The emulated slot table: which keys are in use (empty while the system's storage is used).
    static std::vector<bool> flsSlotsInUse();

    // The number of fibers alive now.
    static unsigned int liveCount();
    // The reservation this fiber's stack was created with (0: the process default).
    std::size_t stacksize() const { return m_stacksize; }

private:
    Fiber();  // the calling thread's own fiber
    void initStack();
    void freeStack();
    void setState(State state) { m_state.store(state, std::memory_order_release); }
    // cur is the calling fiber's strong reference, handed over with the record.
    ptr yieldTo(bool yieldToCallerOnTerminate, State targetState, ptr cur);
    // Makes this INIT or HOLD fiber the thread's current one; returns the fiber that was current
    // (a thread's own fiber is made on first use and held by the thread).
    Fiber *takeOver();
    // yieldTo for the scheduler's dispatch: it never uses the fiber handed back, so the calling
    // fiber (kept alive by its own stack or thread) is handed over without a reference.
    void handOver(bool yieldToCallerOnTerminate);
    // Makes `caller` the fiber this one (or its outermost caller) gives control to when it ends.
    void setTerminateOuter(Fiber *caller);
    // Applies the record of the fiber that handed control to `cur`, now running again, and
    // raises the exception that ended it or that was injected into `cur`. Returns that fiber
    // (null when none), and in hold the strong reference that came with it.
    static Fiber *resumed(Fiber *cur, ptr &hold);
    friend class Scheduler;
    // Applies the record of the fiber that handed control to this one; returns it (and, in hold,
    // the strong reference that kept it alive when its own stack keeps none).
    Fiber *applyYielder(ptr &hold);
    boost::exception_ptr takeException();
    static void fiberStart(void *);
    static void fiberMain();
    static void finish(ptr &cur, State state);

    boost::function<void()> m_dg;
    bool m_ownStack;
    bool m_convertedThread;
    void *m_fiber;
    std::size_t m_stacksize;
    std::atomic<int> m_state;
    State m_yielderNextState;
    // The fiber waiting inside call for this one; it is kept alive by its own stack (or thread)
    // meanwhile, so this is no owning reference.
    Fiber *m_outer;
    // The fiber that handed control to this one and whose new state is still to be applied; the
    // strong reference is set when nothing else keeps it alive (it ended, or it yielded to this
    // one with yieldTo). A fiber inside yield keeps itself alive.
    Fiber *m_yielder;
    ptr m_yielderHold;
    weak_ptr m_terminateOuter;
    // The fiber m_terminateOuter was last set to: the same caller again changes nothing.
    Fiber *m_terminateOuterSet = nullptr;
    boost::exception_ptr m_exception;
    // Emulated fiber-local values, each with the generation of its slot when it was set.
    struct FlsValue
    {
        std::intptr_t value = 0;
        std::uint32_t generation = 0;
    };
    std::vector<FlsValue> m_fls;
};

}  // namespace Ostrel
