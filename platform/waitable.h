#pragma once
// Waitable objects: events, semaphores, threads and descriptor readiness, with the Windows
// waiting rules the framework relies on.
//
// Every waitable object has a pollable descriptor (waitableFd) that is readable whenever the
// object is signalled. It may also be readable for a moment when the object is not (another
// waiter was faster), so a poll is only ever a hint: the wait calls below decide under the
// object's own lock. Other layers use the descriptor to wait for an object together with their
// own descriptors; they must never read or write it.
//
// Objects
//   Event      manual reset: signalled from SetEvent until ResetEvent; every wait passes while it
//              is signalled. Auto reset: signalled from SetEvent until one wait takes the signal
//              (SetEvent on a signalled event changes nothing: signals do not add up).
//   Semaphore  signalled while its count is above 0; each wait takes one count. Releasing past
//              the maximum fails with ERROR_TOO_MANY_POSTS and changes nothing.
//   Thread     signalled once the thread has ended (its function returned and the thread is
//              gone: a successful wait has also joined it). Never reset.
//   Readiness  signalled while a descriptor is readable (a FIFO another process writes, an
//              inotify descriptor, a socket). Waits do not consume anything: the owner reads
//              the descriptor to clear it. This is how signals from outside the process (a
//              shell writing to a FIFO, a change notification) become waitable.
//
// Waiting
//   WaitForMultipleObjects with waitAll FALSE returns WAIT_OBJECT_0 + i for the lowest index i
//   that is signalled when it looks; only that object is consumed (an auto-reset event loses its
//   signal, a semaphore one count); the others are left as they were. With waitAll TRUE it
//   returns WAIT_OBJECT_0 once all are signalled at one moment and consumes all of them; the
//   same object twice in the array fails with ERROR_INVALID_PARAMETER. A wait that times out
//   returns WAIT_TIMEOUT and consumes nothing. Up to MAXIMUM_WAIT_OBJECTS (64) handles;
//   WAIT_FAILED with the last error on bad arguments or handles that cannot be waited on
//   (ERROR_INVALID_HANDLE; file, pipe, socket and port handles are not waitable here).
//
// Named objects are not supported (a name fails with ERROR_NOT_SUPPORTED): nothing in this
// layer can be found by name from another process. Security attributes are ignored.
//
// Everything here may be called from any thread. Waiting blocks the whole calling thread:
// fibers wait for these objects through the I/O manager's wait blocks instead.
#include "platform/handle.h"

#include <cstddef>

namespace platform {

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

typedef DWORD (*THREAD_START_ROUTINE)(void *parameter);

HANDLE CreateEventW(void *securityAttributes, BOOL manualReset, BOOL initialState,
                    const char16_t *name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// initialCount 0..maximumCount, maximumCount above 0; else ERROR_INVALID_PARAMETER.
HANDLE CreateSemaphoreW(void *securityAttributes, long initialCount, long maximumCount,
                        const char16_t *name);
BOOL ReleaseSemaphore(HANDLE semaphore, long releaseCount, long *previousCount);

// Starts a thread running start(parameter); returns once the thread exists, with its kernel
// id in *threadId (when given). stackSize 0 means the default. Flags must be 0 (threads cannot
// be created suspended here). An exception leaving `start` ends the process, as an unhandled
// exception of any thread does.
HANDLE CreateThread(void *securityAttributes, std::size_t stackSize, THREAD_START_ROUTINE start,
                    void *parameter, DWORD flags, DWORD *threadId);

// A waitable object over a readable descriptor; takes ownership of fd (closed with the handle,
// also when this fails).
HANDLE CreateReadinessWaitable(int fd);

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds);

// The pollable descriptor of a waitable object (see above), or -1 with ERROR_INVALID_HANDLE.
int waitableFd(HANDLE handle);

}  // namespace platform
