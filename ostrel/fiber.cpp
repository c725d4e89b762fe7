#include "ostrel/fiber.h"

#include <exception>
#include <mutex>
#include <new>

#include <boost/exception/detail/exception_ptr.hpp>
#include <boost/thread/tss.hpp>
#include <unistd.h>

#include "ostrel/assert.h"
#include "ostrel/config.h"
#include "ostrel/dynamiclibrary.h"
#include "ostrel/exception.h"
#include "ostrel/statistics.h"
#include "platform/fiber.h"
#include "platform/segmented_array.h"
#include "platform/tls.h"

namespace Ostrel {

namespace detail {

platform::DWORD tlsAlloc()
{
    platform::DWORD key = platform::TlsAlloc();
    if (key == platform::TLS_OUT_OF_INDEXES)
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("TlsAlloc");
    return key;
}

void tlsFree(platform::DWORD key)
{
    platform::TlsFree(key);
}

void *tlsGet(platform::DWORD key)
{
    // Reads never disturb the thread's last error.
    return platform::TlsPeekValue(key);
}

void tlsSet(platform::DWORD key, void *value)
{
    if (!platform::TlsSetValue(key, value))
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("TlsSetValue");
}

}  // namespace detail

boost::exception_ptr captureCurrentException()
{
    try {
        throw;
    } catch (const boost::exception_detail::clone_base &) {
        // Thrown through boost::throw_exception or enable_current_exception: copied whole.
        return boost::current_exception();
    } catch (...) {
        // Anything else is carried as the original object, so that its exact type survives
        // (boost alone would slice it to the nearest standard class).
        try {
            const boost::exception_detail::clone_base &base = boost::enable_current_exception(
                boost::exception_detail::std_exception_ptr_wrapper(std::current_exception()));
            return boost::exception_ptr(
                boost::shared_ptr<const boost::exception_detail::clone_base>(base.clone()));
        } catch (...) {
            return boost::current_exception();
        }
    }
}

namespace {

// The calling thread's current fiber, read and written on every switch. A plain thread-local
// pointer (nothing to free, so log statements during the destruction of other statics still find
// it), reached only through an out-of-line accessor: a fiber may continue on another thread after a
// switch, so no caller may keep one thread's address of it across one. No host process loads the
// framework, so the build gives it the initial-exec model (see platform/tls.h).
KIVO_SWITCH_TLS thread_local Fiber *t_currentFiber = nullptr;

struct CurrentFiberSlot
{
    Fiber *get() const { return *address(); }
    void set(Fiber *fiber) const { *address() = fiber; }
    // The calling thread's slot itself, for a switch that reads and then writes it. The address is
    // used only up to the switch; noipa keeps the compiler from reusing it after one.
    __attribute__((noinline, noipa)) Fiber **address() const { return &t_currentFiber; }
};

CurrentFiberSlot currentFiberSlot()
{
    return CurrentFiberSlot();
}

// Owns each thread's own fiber for as long as the thread runs.
boost::thread_specific_ptr<Fiber::ptr> &threadFiberHolder()
{
    static boost::thread_specific_ptr<Fiber::ptr> holder;
    return holder;
}

std::atomic<unsigned int> g_liveFibers(0);

MaxStatistic<unsigned int> &statMaxFibers()
{
    static MaxStatistic<unsigned int> *stat =
        registerStatistic("fiber.max", MaxStatistic<unsigned int>());
    return *stat;
}

AverageMinMaxStatistic<unsigned int> &statAllocStack()
{
    static AverageMinMaxStatistic<unsigned int> *stat =
        registerStatistic("fiber.allocstack", AverageMinMaxStatistic<unsigned int>("us"));
    return *stat;
}

AverageMinMaxStatistic<unsigned int> &statFreeStack()
{
    static AverageMinMaxStatistic<unsigned int> *stat =
        registerStatistic("fiber.freestack", AverageMinMaxStatistic<unsigned int>("us"));
    return *stat;
}

ConfigVar<unsigned long long>::ptr &defaultStackSize()
{
    static ConfigVar<unsigned long long>::ptr var = Config::lookup<unsigned long long>(
        "fiber.defaultstacksize", 0ull,
        "Default stack size for new fibers.  This is the virtual size; physical memory isn't "
        "consumed until it is actually referenced.");
    return var;
}

// Registered at start-up, so that they are listed before the first fiber exists.
struct RegisterAtStartup
{
    RegisterAtStartup()
    {
        statMaxFibers();
        statAllocStack();
        statFreeStack();
        defaultStackSize();
    }
} g_registerAtStartup;

std::size_t pageSize()
{
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void countNewFiber()
{
    unsigned int live = g_liveFibers.fetch_add(1, std::memory_order_relaxed) + 1;
    statMaxFibers().update(live);
}

// Fiber-local storage: the system's when it has it, else our own per-fiber arrays.
enum FlsMode { FLS_UNDECIDED, FLS_SYSTEM, FLS_EMULATED };
std::atomic<int> g_flsMode(FLS_UNDECIDED);

std::mutex &flsLock()
{
    static std::mutex *lock = new std::mutex;
    return *lock;
}

std::vector<bool> &flsSlots()
{
    static std::vector<bool> *slots = new std::vector<bool>;
    return *slots;
}

// Each emulated slot's generation, raised when the slot is freed: values that fibers set under an
// earlier allocation then read as zero once the slot is handed out again, as a new slot of the
// system's own storage does. The generations never move, so a read takes no lock.
typedef platform::SegmentedArray<std::atomic<std::uint32_t>, 64, 40> FlsGenerations;

FlsGenerations &flsGenerations()
{
    static FlsGenerations *generations = new FlsGenerations;
    return *generations;
}

// 0 for a slot that was never handed out.
std::uint32_t flsCurrentGeneration(std::uint64_t key)
{
    std::atomic<std::uint32_t> *generation = flsGenerations().at(key);
    return generation ? generation->load(std::memory_order_acquire) : 0;
}

}  // namespace

Fiber::Fiber(boost::function<void()> dg, std::size_t stacksize)
    : m_dg(dg), m_ownStack(false), m_convertedThread(false), m_fiber(nullptr), m_stacksize(0),
      m_state(INIT), m_yielderNextState(HOLD), m_outer(nullptr), m_yielder(nullptr)
{
    if (stacksize) {
        const std::size_t page = pageSize();
        m_stacksize = (stacksize + page - 1) / page * page;
    } else {
        m_stacksize = static_cast<std::size_t>(defaultStackSize()->value());
    }
    initStack();
    countNewFiber();
}

Fiber::Fiber()
    : m_ownStack(false), m_convertedThread(false), m_fiber(nullptr), m_stacksize(0), m_state(EXEC),
      m_yielderNextState(HOLD), m_outer(nullptr), m_yielder(nullptr)
{
    if (!pIsThreadAFiber()) {
        if (!platform::ConvertThreadToFiber(nullptr))
            OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("ConvertThreadToFiber");
        m_convertedThread = true;
    }
    m_fiber = platform::GetCurrentFiber();
    currentFiberSlot().set(this);
    countNewFiber();
}

Fiber::~Fiber()
{
    g_liveFibers.fetch_sub(1, std::memory_order_relaxed);
    if (m_ownStack) {
        freeStack();
    } else if (m_fiber) {
        if (currentFiberSlot().get() == this)
            currentFiberSlot().set(nullptr);
        if (m_convertedThread) {
            if (platform::GetCurrentFiber() == m_fiber) {
                pConvertFiberToThread();
            } else {
                // Released on another thread after its own thread ended: nothing runs on this
                // fiber any more, only its record is left.
                platform::DeleteFiber(m_fiber);
            }
        }
    }
}

void Fiber::initStack()
{
    if (m_ownStack)
        return;
    ScopedTimeSample sample(statAllocStack());
    m_fiber = pCreateFiberEx(0, m_stacksize, 0, &Fiber::fiberStart, nullptr);
    if (!m_fiber)
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("CreateFiber");
    m_ownStack = true;
}

void Fiber::freeStack()
{
    ScopedTimeSample sample(statFreeStack());
    platform::DeleteFiber(m_fiber);
    m_fiber = nullptr;
    m_ownStack = false;
}

Fiber::ptr Fiber::current()
{
    Fiber *fiber = currentFiberSlot().get();
    if (fiber)
        return fiber->shared_from_this();
    Fiber::ptr threadFiber(new Fiber());
    threadFiberHolder().reset(new Fiber::ptr(threadFiber));
    return currentFiberSlot().get()->shared_from_this();
}

unsigned int Fiber::liveCount()
{
    return g_liveFibers.load(std::memory_order_relaxed);
}

void Fiber::reset(boost::function<void()> dg)
{
    State state = this->state();
    OSTREL_ASSERT(state == INIT || state == TERM || state == EXCEPT);
    m_exception = boost::exception_ptr();
    m_dg = dg;
    initStack();
    setState(INIT);
}

boost::exception_ptr Fiber::takeException()
{
    boost::exception_ptr exception = m_exception;
    m_exception = boost::exception_ptr();
    return exception;
}

Fiber *Fiber::applyYielder(ptr &hold)
{
    Fiber *yielder = m_yielder;
    m_yielder = nullptr;
    hold.swap(m_yielderHold);
    // Once it reads HOLD another thread may resume it: nothing of it is touched after this
    // unless it ended.
    if (yielder)
        yielder->setState(m_yielderNextState);
    return yielder;
}

Fiber *Fiber::takeOver()
{
    // This thread's slot, read and written before the switch only.
    Fiber **slot = currentFiberSlot().address();
    Fiber *cur = *slot;
    if (!cur)
        cur = current().get();  // the thread's new fiber, held by the thread
    State state = this->state();
    OSTREL_ASSERT(state == INIT || state == HOLD);
    OSTREL_ASSERT(cur != this);
    *slot = this;
    return cur;
}

void Fiber::call()
{
    // The calling fiber needs no strong reference here: while it waits inside call it is held by
    // its own start routine's frame (or, for a thread's own fiber, by the thread), so none is
    // taken and dropped on every round trip.
    Fiber *cur = takeOver();
    m_outer = cur;
    setState(m_exception ? EXCEPT : EXEC);
    platform::SwitchToFiberFrom(cur->m_fiber, m_fiber);
    currentFiberSlot().set(cur);
    m_outer = nullptr;
    if (cur->m_yielder) {
        State next = cur->m_yielderNextState;
        ptr hold;
        Fiber *yielder = cur->applyYielder(hold);
        if (next == EXCEPT && yielder->m_exception)
            rethrowException(yielder->m_exception);
    }
}

void Fiber::inject(boost::exception_ptr exception)
{
    OSTREL_ASSERT(exception);
    m_exception = exception;
    call();
}

Fiber::ptr Fiber::yieldTo(bool yieldToCallerOnTerminate)
{
    return yieldTo(yieldToCallerOnTerminate, HOLD, current());
}

Fiber::ptr Fiber::yieldTo(bool yieldToCallerOnTerminate, State targetState, ptr cur)
{
    State state = this->state();
    OSTREL_ASSERT(state == INIT || state == HOLD);
    OSTREL_ASSERT(cur.get() != this);
    currentFiberSlot().set(this);
    if (yieldToCallerOnTerminate)
        setTerminateOuter(cur.get());
    setState(m_exception ? EXCEPT : EXEC);
    Fiber *curp = cur.get();
    m_yielder = curp;
    m_yielderNextState = targetState;
    // The only strong reference this stack had goes with the record.
    m_yielderHold = std::move(cur);
    platform::SwitchToFiberFrom(curp->m_fiber, m_fiber);
    // An ended fiber continues here only when it was reset and started again; its next pass of
    // the start routine applies whatever was handed over.
    if (targetState == TERM || targetState == EXCEPT)
        return ptr();
    ptr hold;
    Fiber *yielder = resumed(curp, hold);
    if (hold || !yielder)
        return hold;
    return yielder->shared_from_this();
}

void Fiber::handOver(bool yieldToCallerOnTerminate)
{
    // The calling fiber stays alive while it waits here: a fiber's start routine holds a strong
    // reference on its own stack for as long as its functor runs, and a thread's own fiber is
    // held by the thread.
    Fiber *cur = takeOver();
    if (yieldToCallerOnTerminate)
        setTerminateOuter(cur);
    setState(m_exception ? EXCEPT : EXEC);
    m_yielder = cur;
    m_yielderNextState = HOLD;
    platform::SwitchToFiberFrom(cur->m_fiber, m_fiber);
    ptr hold;  // the last reference of a fiber that ended: it goes here
    resumed(cur, hold);
}

void Fiber::setTerminateOuter(Fiber *caller)
{
    Fiber *outer = this;
    while (outer->m_outer)
        outer = outer->m_outer;
    // The dispatch loop hands over to the same fibers again and again: a weak reference that
    // still names the caller is kept as it is.
    if (outer->m_terminateOuterSet == caller && !outer->m_terminateOuter.expired())
        return;
    outer->m_terminateOuter = caller->weak_from_this();
    outer->m_terminateOuterSet = caller;
}

Fiber *Fiber::resumed(Fiber *cur, ptr &hold)
{
    currentFiberSlot().set(cur);
    if (cur->m_yielder) {
        State next = cur->m_yielderNextState;
        Fiber *yielder = cur->applyYielder(hold);
        if (next == EXCEPT && yielder->m_exception)
            rethrowException(yielder->m_exception);
        return yielder;
    }
    if (cur->state() == EXCEPT) {
        // An exception injected while this fiber was suspended: raised once, then forgotten.
        boost::exception_ptr exception = cur->takeException();
        cur->setState(EXEC);
        rethrowException(exception);
    }
    return nullptr;
}

void Fiber::yield()
{
    // A fiber suspended here stays alive on its own: the start routine's frame on its stack holds
    // a strong reference for as long as the functor runs (a thread's own fiber is held by the
    // thread). So no reference of its own is taken and dropped on every switch.
    Fiber *cur = currentFiberSlot().get();
    if (!cur)
        cur = current().get();  // the thread's new fiber, held by the thread
    Fiber *outer = cur->m_outer;
    OSTREL_ASSERT(outer);
    outer->m_yielder = cur;
    outer->m_yielderNextState = HOLD;
    platform::SwitchToFiberFrom(cur->m_fiber, outer->m_fiber);
    ptr hold;
    cur->applyYielder(hold);
    if (cur->state() == EXCEPT) {
        boost::exception_ptr exception = cur->takeException();
        cur->setState(EXEC);
        rethrowException(exception);
    }
}

void Fiber::fiberStart(void *)
{
    for (;;)
        fiberMain();
}

void Fiber::fiberMain()
{
    ptr cur = current();
    {
        ptr hold;
        cur->applyYielder(hold);
    }
    State finalState = TERM;
    try {
        if (cur->state() == EXCEPT) {
            boost::exception_ptr exception = cur->takeException();
            cur->setState(EXEC);
            rethrowException(exception);
        }
        cur->m_dg();
        cur->m_dg.clear();
    } catch (boost::exception &e) {
        trimBacktrace(e);
        cur->m_exception = captureCurrentException();
        finalState = EXCEPT;
    } catch (...) {
        cur->m_exception = captureCurrentException();
        finalState = EXCEPT;
    }
    // Outside the handlers: the switch below must not leave an exception marked as being handled.
    finish(cur, finalState);
}

void Fiber::finish(ptr &cur, State state)
{
    Fiber *self = cur.get();
    ptr target = self->m_terminateOuter.lock();
    Fiber *next;
    if (!self->m_outer && target) {
        next = target.get();
    } else {
        next = self->m_outer;
        OSTREL_ASSERT(next);
    }
    bool toTarget = next != self->m_outer;
    target.reset();
    if (toTarget) {
        // yieldTo records this fiber as the target's yielder and takes the last reference.
        next->yieldTo(false, state, std::move(cur));
    } else {
        next->m_yielder = self;
        next->m_yielderNextState = state;
        next->m_yielderHold = std::move(cur);
        platform::SwitchToFiberFrom(self->m_fiber, next->m_fiber);
    }
}

std::uint64_t Fiber::flsAlloc()
{
    if (g_flsMode.load() != FLS_EMULATED) {
        platform::DWORD index = pFlsAlloc(nullptr);
        if (index != platform::FLS_OUT_OF_INDEXES) {
            g_flsMode.store(FLS_SYSTEM);
            return index;
        }
        if (platform::GetLastError() != platform::ERROR_CALL_NOT_IMPLEMENTED)
            OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("FlsAlloc");
        g_flsMode.store(FLS_EMULATED);
    }
    std::lock_guard<std::mutex> lock(flsLock());
    std::vector<bool> &slots = flsSlots();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) {
            slots[i] = true;
            return i;
        }
    }
    if (!flsGenerations().make(slots.size()))
        throw std::bad_alloc();
    slots.push_back(true);
    return slots.size() - 1;
}

void Fiber::flsFree(std::uint64_t key)
{
    if (g_flsMode.load() != FLS_EMULATED) {
        if (!pFlsFree(static_cast<platform::DWORD>(key)))
            OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("FlsFree");
        return;
    }
    std::lock_guard<std::mutex> lock(flsLock());
    std::vector<bool> &slots = flsSlots();
    OSTREL_ASSERT(key < slots.size());
    flsGenerations().at(key)->fetch_add(1, std::memory_order_release);
    if (key + 1 == slots.size())
        slots.pop_back();
    else
        slots[key] = false;
}

void Fiber::flsSet(std::uint64_t key, std::intptr_t value)
{
    if (g_flsMode.load() != FLS_EMULATED) {
        if (!pFlsSetValue(static_cast<platform::DWORD>(key), reinterpret_cast<void *>(value)))
            OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("FlsSetValue");
        return;
    }
    Fiber *fiber = currentFiberSlot().get();
    if (!fiber)
        fiber = current().get();  // kept alive by the thread's holder
    if (fiber->m_fls.size() <= key)
        fiber->m_fls.resize(key + 1, FlsValue());
    fiber->m_fls[key].value = value;
    fiber->m_fls[key].generation = flsCurrentGeneration(key);
}

std::intptr_t Fiber::flsGet(std::uint64_t key)
{
    if (g_flsMode.load() != FLS_EMULATED) {
        platform::DWORD lastError = platform::GetLastError();
        void *value = pFlsGetValue(static_cast<platform::DWORD>(key));
        platform::SetLastError(lastError);
        return reinterpret_cast<std::intptr_t>(value);
    }
    // A thread that never made a fiber has only zeros to read; no fiber is made for that.
    Fiber *fiber = currentFiberSlot().get();
    if (!fiber || key >= fiber->m_fls.size())
        return 0;
    const FlsValue &stored = fiber->m_fls[key];
    // Set under an earlier allocation of the slot: not this allocation's value.
    if (stored.generation != flsCurrentGeneration(key))
        return 0;
    return stored.value;
}

std::vector<bool> Fiber::flsSlotsInUse()
{
    std::lock_guard<std::mutex> lock(flsLock());
    return flsSlots();
}

}  // namespace Ostrel
