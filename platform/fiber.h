#pragma once
// Operating-system fibers: a stack of their own and a saved register context, switched in user
// space. The calls keep the Windows contract the framework is written against:
//
//   CreateFiberEx      a new fiber that runs start(param) on its own stack the first time it is
//                      switched to. The stack is one private anonymous mapping of the reserved
//                      size (rounded up to whole pages; 0 means 1 MiB) with a guard page below it
//                      and MAP_NORESERVE, so it costs memory only where it is touched (a stack
//                      kept from a deleted fiber, see DeleteFiber, keeps the pages its last
//                      fiber touched). Returns null with the last error set when the mapping
//                      fails.
//   ConvertThreadToFiber  makes the calling thread's own stack a fiber, so that it can switch to
//                      other fibers and be switched back to. Null with ERROR_ALREADY_FIBER when
//                      the thread already is one.
//   ConvertFiberToThread  undoes that; the calling thread must run on the fiber that
//                      ConvertThreadToFiber gave it. FALSE with ERROR_ALREADY_THREAD otherwise.
//   SwitchToFiber      saves the running fiber and continues the given one where it stopped.
//                      The caller must not switch to a fiber that runs on some thread right now.
//                      A fiber that is switched away from may be continued on another thread.
//   SwitchToFiberFrom  SwitchToFiber for a caller that knows the fiber it runs on: running must
//                      be the calling thread's current fiber (one that runs nowhere, suspended or
//                      never started, aborts the process with a message). The switch then looks
//                      nothing up about the calling thread, which in a library's (dynamic)
//                      thread-local model costs a call into the loader each time.
//   GetCurrentFiber / GetFiberData / IsThreadAFiber  what the calling thread runs.
//   DeleteFiber        frees a fiber that is not running, without running the destructors of
//                      what lives on its stack. The stack is kept for the next CreateFiberEx of
//                      the same size when it is no larger than the default reservation (at most
//                      fiberStackCacheCapacity() stacks, the one kept longest unmapped first,
//                      each with only its top FIBER_STACK_KEPT_BYTES still backed by memory);
//                      any other stack is unmapped. Deleting the running fiber ends the process
//                      (Windows would end the thread; nothing in this program does it).
//
// A start routine must never return: the fiber has nowhere to go (Windows ends the thread; here
// the process is aborted with a message).
//
// Fiber-local storage (FlsAlloc & co) is not offered: each call fails with
// ERROR_CALL_NOT_IMPLEMENTED, and the framework keeps fiber-local values itself.
//
// The C++ run time's per-thread exception bookkeeping (exceptions being handled, uncaught count)
// travels with the fiber across switches, so a fiber that waits inside a catch block and resumes
// on another thread still rethrows the right exception.
//
// Under AddressSanitizer and ThreadSanitizer every switch is announced to the sanitizer; a kept
// stack is poisoned for AddressSanitizer until a new fiber takes it.
#include <cstddef>

#include "platform/winerror.h"

namespace platform {

typedef void *LPVOID;
typedef void (*LPFIBER_START_ROUTINE)(LPVOID parameter);
typedef void (*PFLS_CALLBACK_FUNCTION)(LPVOID data);

constexpr DWORD ERROR_ALREADY_FIBER = 1280;
constexpr DWORD ERROR_ALREADY_THREAD = 1281;
constexpr DWORD FLS_OUT_OF_INDEXES = 0xFFFFFFFFu;

// The reservation a fiber gets when it asks for none (the program's linked default).
constexpr std::size_t DEFAULT_FIBER_STACK_RESERVE = 1024 * 1024;

LPVOID CreateFiberEx(std::size_t commitSize, std::size_t reserveSize, DWORD flags,
                     LPFIBER_START_ROUTINE startAddress, LPVOID parameter);
// As CreateFiberEx with stackSize as the commit size and the default reservation (the stack is
// then max(stackSize, default reservation)).
LPVOID CreateFiber(std::size_t stackSize, LPFIBER_START_ROUTINE startAddress, LPVOID parameter);
void SwitchToFiber(LPVOID fiber);
void SwitchToFiberFrom(LPVOID running, LPVOID fiber);
LPVOID ConvertThreadToFiber(LPVOID parameter);
BOOL ConvertFiberToThread();
LPVOID GetCurrentFiber();
LPVOID GetFiberData();
BOOL IsThreadAFiber();
void DeleteFiber(LPVOID fiber);

// The usable stack of a fiber made by CreateFiberEx (the mapping less its guard page): where it
// ends (its highest address, where the stack starts growing down) and its size. For tests and
// diagnostics; a converted thread reports its own stack.
void fiberStackBounds(LPVOID fiber, const void **top, std::size_t *size);

// How many stacks of deleted fibers are kept for reuse (0 under ThreadSanitizer, which must see
// the memory unmapped to treat it as new).
std::size_t fiberStackCacheCapacity();
// How much of the top of a kept stack keeps its pages; the rest is given back when it is kept.
constexpr std::size_t FIBER_STACK_KEPT_BYTES = 128 * 1024;

DWORD FlsAlloc(PFLS_CALLBACK_FUNCTION callback);
BOOL FlsFree(DWORD index);
LPVOID FlsGetValue(DWORD index);
BOOL FlsSetValue(DWORD index, LPVOID data);

}  // namespace platform
