#include "platform/tls.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace platform {

namespace {

// Our own slot table, as Windows keeps one per thread: 64 slots plus 1024 expansion slots. The
// current fiber and scheduler are read and written on every fiber switch, where a lookup through
// pthread keys costs several times the switch itself.
constexpr DWORD kSlots = 64 + 1024;

// Per index: odd while allocated, even while free; raised at each TlsAlloc and TlsFree, so that a
// value stored under an earlier owner of the index (or under a freed index) reads as null.
std::atomic<std::uint32_t> g_generation[kSlots];
std::mutex g_allocLock;

struct Slot
{
    void *value;
    std::uint32_t generation;
};
// Zero-initialised per thread: generation 0 never matches an allocated index.
thread_local Slot t_slots[kSlots];

}  // namespace

DWORD TlsAlloc()
{
    std::lock_guard<std::mutex> lock(g_allocLock);
    for (DWORD i = 0; i < kSlots; ++i) {
        std::uint32_t generation = g_generation[i].load(std::memory_order_relaxed);
        if ((generation & 1) == 0) {
            g_generation[i].store(generation + 1, std::memory_order_release);
            return i;
        }
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index)
{
    std::lock_guard<std::mutex> lock(g_allocLock);
    if (index >= kSlots || (g_generation[index].load(std::memory_order_relaxed) & 1) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    g_generation[index].fetch_add(1, std::memory_order_release);
    return 1;
}

void *TlsPeekValue(DWORD index)
{
    if (index >= kSlots)
        return nullptr;
    const Slot &slot = t_slots[index];
    return slot.generation == g_generation[index].load(std::memory_order_acquire) ? slot.value
                                                                                  : nullptr;
}

void *TlsGetValue(DWORD index)
{
    void *value = TlsPeekValue(index);
    SetLastError(ERROR_SUCCESS);
    return value;
}

BOOL TlsSetValue(DWORD index, void *value)
{
    std::uint32_t generation =
        index < kSlots ? g_generation[index].load(std::memory_order_acquire) : 0;
    if ((generation & 1) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Slot &slot = t_slots[index];
    slot.value = value;
    slot.generation = generation;
    return 1;
}

namespace {
// The id is asked for on every overlapped call and every scheduler pass; a system call each time
// is a large part of an I/O round trip. The cache is per thread (read out of line only); the child
// of a fork is a new thread with the forking thread's cache, so it is cleared there.
thread_local DWORD t_threadId = 0;
void forgetThreadId()
{
    t_threadId = 0;
}
struct ForkHandler
{
    ForkHandler() { pthread_atfork(nullptr, nullptr, &forgetThreadId); }
} g_forkHandler;
}  // namespace

DWORD GetCurrentThreadId()
{
    if (t_threadId == 0)
        t_threadId = static_cast<DWORD>(gettid());
    return t_threadId;
}

}  // namespace platform
