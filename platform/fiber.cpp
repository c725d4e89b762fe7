#include "platform/fiber.h"

#include <boost/context/detail/fcontext.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

// A build instrumented for addresses that does not announce fiber switches reports false stack
// overflows on every fiber that throws, and may hide real ones: refuse to build it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(KIVO_ASAN)
#error "address sanitizer build without KIVO_ASAN: fiber switches would not be announced"
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KIVO_ASAN)
#error "address sanitizer build without KIVO_ASAN: fiber switches would not be announced"
#endif

#if defined(KIVO_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(KIVO_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace ctx = boost::context::detail;

#include <cxxabi.h>

namespace platform {

namespace {

struct EhGlobals
{
    void *caughtExceptions;
    unsigned int uncaughtExceptions;
};

struct ThreadFibers;

struct FiberRecord
{
    ctx::fcontext_t context = nullptr;  // where to continue; valid while the fiber is not running
    LPFIBER_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    bool convertedThread = false;
    void *mapping = nullptr;  // the whole mapping, guard page included
    std::size_t mappingSize = 0;
    const void *stackLow = nullptr;  // lowest usable address
    std::size_t stackSize = 0;  // usable bytes above stackLow
    EhGlobals eh = {nullptr, 0};
    // While this fiber is switching away: the exception bookkeeping of the thread it leaves,
    // which is the thread the fiber taking over runs on.
    EhGlobals *threadEh = nullptr;
    // While this fiber runs: the record of the thread it runs on; null while it does not. Whoever
    // switches to it sets it (the switcher's own thread), so it is right again after every
    // switch, on whatever thread the fiber continues.
    ThreadFibers *thread = nullptr;
#if defined(KIVO_ASAN)
    void *fakeStack = nullptr;
#endif
#if defined(KIVO_TSAN)
    void *tsanFiber = nullptr;
#endif
};

// What a thread's fibers need of the thread on every switch: the fiber it runs and the C++ run
// time's exception bookkeeping of the thread. The default (dynamic) model: this library is also
// loaded by file managers through the overlay extension, where a library with initial-exec
// thread-locals cannot load once the process has started. In that model every lookup is a call
// into the loader, which costs a good part of a switch: the running fiber's record keeps the
// address of its thread's record (see FiberRecord::thread), so that a switch whose caller knows
// the running fiber looks nothing up.
struct ThreadFibers
{
    FiberRecord *current = nullptr;
    // The run time's record lives as long as its thread: asked for once per thread.
    EhGlobals *eh = nullptr;
};
thread_local ThreadFibers t_threadFibers;

// The thread-local is reached only through this function: the code after a switch may run on
// another thread, so no address of it is kept across one except in the record of a fiber, which
// each switch renews. noipa keeps the compiler from proving the address constant and reusing it.
__attribute__((noinline, noipa)) ThreadFibers *threadFibers()
{
    return &t_threadFibers;
}

FiberRecord *currentRecord()
{
    return threadFibers()->current;
}

std::size_t pageSize()
{
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

[[noreturn]] void fatal(const char *what)
{
    std::fprintf(stderr, "platform fibers: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// The C++ run time keeps, per thread, the chain of exceptions being handled and the number of
// exceptions in flight (Itanium C++ ABI); a fiber carries its own copy across switches. The run
// time declares its accessor constant, which is true only for a thread: it is called only here,
// on the thread whose record is given, and its result is kept in that record only.
EhGlobals *threadEhGlobals(ThreadFibers *thread)
{
    EhGlobals *eh = thread->eh;
    if (!eh) {
        eh = reinterpret_cast<EhGlobals *>(abi::__cxa_get_globals());
        thread->eh = eh;
    }
    return eh;
}

// First thing on the stack of the fiber that has just taken over (self): record where the fiber
// that left can be continued, finish the sanitizer's view of the switch and load self's exception
// bookkeeping. The switcher already made self the thread's current fiber, told it its thread and
// handed over the bookkeeping of that thread, so nothing here looks the thread up.
void landed(FiberRecord *self, ctx::transfer_t from)
{
    FiberRecord *previous = static_cast<FiberRecord *>(from.data);
    EhGlobals *threadEh = previous->threadEh;
    // From here on the fiber that left may be continued by whoever is told it can be.
    previous->context = from.fctx;
#if defined(KIVO_ASAN)
    __sanitizer_finish_switch_fiber(self->fakeStack, nullptr, nullptr);
#endif
    *threadEh = self->eh;
}

void fiberEntry(ctx::transfer_t from)
{
    // A new fiber starts once: the lookup of the thread here is not on the path of every switch.
    FiberRecord *self = currentRecord();
    landed(self, from);
    self->start(self->parameter);
    fatal("a fiber's start routine returned");
}

// The switch itself, from the fiber running on this thread (self) to target; thread is this
// thread's record.
void switchFrom(ThreadFibers *thread, FiberRecord *self, FiberRecord *target)
{
    self->threadEh = threadEhGlobals(thread);
    self->eh = *self->threadEh;
    thread->current = target;
    target->thread = thread;
    self->thread = nullptr;
#if defined(KIVO_ASAN)
    __sanitizer_start_switch_fiber(&self->fakeStack, target->stackLow, target->stackSize);
#endif
#if defined(KIVO_TSAN)
    __tsan_switch_to_fiber(target->tsanFiber, 0);
#endif
    ctx::transfer_t from = ctx::jump_fcontext(target->context, self);
    // Back on this fiber, possibly on another thread (self->thread tells which).
    landed(self, from);
}

// Stacks of deleted fibers, kept for the next fibers of the same size. Mapping a stack, guarding
// it and unmapping it again costs three system calls, a page fault for each page touched and a
// translation flush on every processor the process runs on, for fibers that often live only for
// one short copy; and the program makes and ends fibers in bursts of a hundred and more. A kept
// stack keeps its guard page and the pages its last fiber touched in its top
// FIBER_STACK_KEPT_BYTES (deeper ones are given back when it is kept); at most
// fiberStackCacheCapacity() stacks of at most the default reservation are kept, so what the
// cache holds on to is bounded. When it is full, the stack kept longest is unmapped.
// Under ThreadSanitizer the cache is off: unmapping is what tells it that the memory is new.
class StackCache
{
public:
    struct Stack
    {
        void *mapping = nullptr;
        std::size_t size = 0;
    };

    // A kept stack of exactly this mapping size, the one deleted last, or an empty one.
    Stack take(std::size_t mappingSize)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (std::size_t i = m_count; i-- > 0;) {
            Stack &slot = at(i);
            if (slot.size != mappingSize)
                continue;
            Stack found = slot;
            // Keep the order of the rest: the slots above move down by one.
            for (std::size_t j = i; j + 1 < m_count; ++j)
                at(j) = at(j + 1);
            --m_count;
            return found;
        }
        return Stack();
    }

    // Whether a stack of this mapping size (guard page included) is kept at all.
    static bool keeps(std::size_t mappingSize)
    {
        return kCapacity > 0 && mappingSize - pageSize() <= DEFAULT_FIBER_STACK_RESERVE;
    }

    // Keeps a stack that keeps() accepts; returns the one to unmap (the oldest when the cache was
    // full), or an empty one.
    Stack put(Stack stack)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Stack evicted;
        if (m_count == kCapacity) {
            evicted = at(0);
            m_first = (m_first + 1) % (kCapacity ? kCapacity : 1);
            --m_count;
        }
        at(m_count) = stack;
        ++m_count;
        return evicted;
    }

#if defined(KIVO_TSAN)
    static constexpr std::size_t kCapacity = 0;
#else
    static constexpr std::size_t kCapacity = 128;
#endif

private:
    Stack &at(std::size_t i) { return m_slots[(m_first + i) % (kCapacity ? kCapacity : 1)]; }

    std::mutex m_lock;
    Stack m_slots[kCapacity ? kCapacity : 1];
    std::size_t m_first = 0;  // the oldest kept stack
    std::size_t m_count = 0;
};

// Never destroyed: fibers may be deleted while other statics are torn down at exit.
StackCache &stackCache()
{
    static StackCache *cache = new StackCache;
    return *cache;
}

void unmapStack(const StackCache::Stack &stack)
{
    if (!stack.mapping)
        return;
#if defined(KIVO_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(stack.mapping, stack.size);
#endif
    munmap(stack.mapping, stack.size);
}

void getThreadStack(FiberRecord *record)
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void *low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) {
        record->stackLow = low;
        record->stackSize = size;
    }
    pthread_attr_destroy(&attr);
}

}  // namespace

LPVOID CreateFiberEx(std::size_t commitSize, std::size_t reserveSize, DWORD flags,
                     LPFIBER_START_ROUTINE startAddress, LPVOID parameter)
{
    if (!startAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::size_t size = reserveSize ? reserveSize : DEFAULT_FIBER_STACK_RESERVE;
    if (commitSize > size)
        size = commitSize;
    const std::size_t page = pageSize();
    if (size > (~std::size_t(0) >> 1)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    size = (size + page - 1) / page * page;
    const std::size_t mappingSize = size + page;

    FiberRecord *record = new (std::nothrow) FiberRecord;
    if (!record) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void *mapping = stackCache().take(mappingSize).mapping;
    if (!mapping) {
        mapping = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED) {
            int err = errno;
            delete record;
            SetLastError(err == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : errnoToWin(err));
            return nullptr;
        }
        // The lowest page stays inaccessible, so running off the end of the stack faults at
        // once instead of writing into whatever lies below.
        if (mprotect(mapping, page, PROT_NONE) != 0) {
            int err = errno;
            munmap(mapping, mappingSize);
            delete record;
            SetLastError(errnoToWin(err));
            return nullptr;
        }
    }
    record->start = startAddress;
    record->parameter = parameter;
    record->mapping = mapping;
    record->mappingSize = mappingSize;
    record->stackLow = static_cast<char *>(mapping) + page;
    record->stackSize = size;
#if defined(KIVO_ASAN)
    // The address range may have held another fiber's stack whose frames were never unwound;
    // the sanitizer's record of those frames must not carry over.
    ASAN_UNPOISON_MEMORY_REGION(mapping, mappingSize);
#endif
    char *top = static_cast<char *>(mapping) + mappingSize;
    record->context = ctx::make_fcontext(top, size, &fiberEntry);
#if defined(KIVO_TSAN)
    record->tsanFiber = __tsan_create_fiber(0);
#endif
    return record;
}

LPVOID CreateFiber(std::size_t stackSize, LPFIBER_START_ROUTINE startAddress, LPVOID parameter)
{
    return CreateFiberEx(stackSize, 0, 0, startAddress, parameter);
}

void SwitchToFiber(LPVOID fiber)
{
    FiberRecord *target = static_cast<FiberRecord *>(fiber);
    // The thread's record is used only before the jump: after it this fiber may run on another
    // thread.
    ThreadFibers *thread = threadFibers();
    FiberRecord *self = thread->current;
    if (!self)
        fatal("SwitchToFiber called on a thread that is not a fiber");
    if (target == self)
        return;
    switchFrom(thread, self, target);
}

void SwitchToFiberFrom(LPVOID running, LPVOID fiber)
{
    FiberRecord *self = static_cast<FiberRecord *>(running);
    FiberRecord *target = static_cast<FiberRecord *>(fiber);
    // Only a running fiber's record names a thread (one whose current fiber it is).
    if (!self || !self->thread)
        fatal("SwitchToFiberFrom called with a fiber that is not running");
    if (target == self)
        return;
    switchFrom(self->thread, self, target);
}

LPVOID ConvertThreadToFiber(LPVOID parameter)
{
    if (currentRecord()) {
        SetLastError(ERROR_ALREADY_FIBER);
        return nullptr;
    }
    FiberRecord *record = new (std::nothrow) FiberRecord;
    if (!record) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    record->parameter = parameter;
    record->convertedThread = true;
    getThreadStack(record);
#if defined(KIVO_TSAN)
    record->tsanFiber = __tsan_get_current_fiber();
#endif
    ThreadFibers *thread = threadFibers();
    record->thread = thread;
    thread->current = record;
    return record;
}

BOOL ConvertFiberToThread()
{
    FiberRecord *record = currentRecord();
    if (!record) {
        SetLastError(ERROR_ALREADY_THREAD);
        return 0;
    }
    if (!record->convertedThread) {
        // Running on a fiber's own stack: there is no thread stack to fall back to.
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    threadFibers()->current = nullptr;
    delete record;
    return 1;
}

LPVOID GetCurrentFiber()
{
    return currentRecord();
}

LPVOID GetFiberData()
{
    FiberRecord *record = currentRecord();
    return record ? record->parameter : nullptr;
}

BOOL IsThreadAFiber()
{
    return currentRecord() != nullptr;
}

void DeleteFiber(LPVOID fiber)
{
    FiberRecord *record = static_cast<FiberRecord *>(fiber);
    if (!record)
        return;
    if (record == currentRecord())
        fatal("DeleteFiber called on the running fiber");
#if defined(KIVO_TSAN)
    if (!record->convertedThread)
        __tsan_destroy_fiber(record->tsanFiber);
#endif
    if (record->mapping) {
        StackCache::Stack stack;
        stack.mapping = record->mapping;
        stack.size = record->mappingSize;
        if (StackCache::keeps(stack.size)) {
            // Pages below the top are given back: a deep stack kept would hold memory that the
            // next fiber most likely never touches. Where nothing was touched this is cheap.
            if (record->stackSize > FIBER_STACK_KEPT_BYTES) {
                madvise(const_cast<void *>(record->stackLow),
                        record->stackSize - FIBER_STACK_KEPT_BYTES, MADV_DONTNEED);
            }
#if defined(KIVO_ASAN)
            // Until a new fiber takes it, any use of the kept stack is a use of freed memory.
            ASAN_POISON_MEMORY_REGION(stack.mapping, stack.size);
#endif
            stack = stackCache().put(stack);
        }
        unmapStack(stack);
    }
    delete record;
}

void fiberStackBounds(LPVOID fiber, const void **top, std::size_t *size)
{
    const FiberRecord *record = static_cast<const FiberRecord *>(fiber);
    if (top)
        *top = record ? static_cast<const char *>(record->stackLow) + record->stackSize : nullptr;
    if (size)
        *size = record ? record->stackSize : 0;
}

std::size_t fiberStackCacheCapacity()
{
    return StackCache::kCapacity;
}

DWORD FlsAlloc(PFLS_CALLBACK_FUNCTION)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FLS_OUT_OF_INDEXES;
}

BOOL FlsFree(DWORD)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
}

LPVOID FlsGetValue(DWORD)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
}

BOOL FlsSetValue(DWORD, LPVOID)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
}

}  // namespace platform
