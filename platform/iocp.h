#pragma once
// Completion ports and overlapped I/O on Linux (epoll + eventfd), with the Windows contract the
// I/O manager and the device layers rely on.
//
// The model
//   A completion port is a queue of completion packets plus an epoll set. A file, pipe or socket
//   handle (platform/handle.h) is bound to one port with CreateIoCompletionPort and a completion
//   key. An overlapped call (ReadFile, WriteFile, and WSASend, WSARecv, ConnectEx, AcceptEx of
//   platform/socketio.h) first tries the non-blocking system call:
//     - it succeeds: the call returns success with the count, the OVERLAPPED holds status 0 and
//       the count, and a packet is queued on the port (unless the handle was set to
//       FILE_SKIP_COMPLETION_PORT_ON_SUCCESS, in which case no packet comes);
//     - it fails: the call returns the failure with the last error set; no packet comes;
//     - it would block: the operation is parked on the handle, the call returns failure with
//       ERROR_IO_PENDING, and the OVERLAPPED's Internal reads STATUS_PENDING. Whichever thread
//       next waits on the port and sees the descriptor ready retries the parked operations in
//       issue order; the one that finishes gets its packet. CancelIoEx or CloseHandle may end it
//       instead, with ERROR_OPERATION_ABORTED. Every parked operation gets exactly one packet.
//   Operations of one handle are kept in issue order per direction (reads, receives and accepts;
//   writes, sends and connects): a new call queues behind parked ones of its direction instead
//   of trying at once. A call on a direction last seen drained (the previous try found nothing,
//   or a short read of a byte stream emptied it) also parks without a try, until the port has
//   seen the descriptor ready again: so a call may pend even though data has just arrived, and
//   callers must never count on an immediate completion.
//   Regular files never park: pread/pwrite at the OVERLAPPED offset complete at once.
//   On a handle that is bound to no port, an overlapped call runs to its end on the calling
//   thread, stores the result in the OVERLAPPED, signals its hEvent when one is given, and
//   returns as a completed call (what Windows does for handles not opened for overlapped I/O).
//   Without an OVERLAPPED every call blocks the calling thread.
//
// Reading a result
//   After the packet arrives, Internal holds an NTSTATUS and InternalHigh the byte count.
//   RtlNtStatusToDosError (platform/debughelp.h) turns the status into the Windows error (0 for
//   success, 995 for a cancelled operation, 38 for the end of a file, the WSA code of a socket
//   failure, ...).
//
// The OVERLAPPED must stay in place, untouched, from the call until its packet has been
// dequeued (or the call returned without pending). Its trailing private part is where a parked
// operation keeps its state, so parking allocates nothing. A zero-filled OVERLAPPED is a valid
// new one; only Offset, OffsetHigh and hEvent are inputs.
//
// Threads
//   Any number of threads may wait on one port at once; each packet goes to exactly one of
//   them. A waiter that leaves packets behind in the queue wakes another waiter. Closing the
//   port wakes every waiter with ERROR_ABANDONED_WAIT_0. Only one waiter at a time watches the
//   descriptors; the others sleep until a packet is theirs. A thread that returns with packets
//   keeps the watching role while it comes back within a short grace time, so that a sleeping
//   thread is not woken for readiness the running one will see anyway; after a whole grace time
//   without it, a sleeping waiter takes over.
#include "platform/debughelp.h"
#include "platform/handle.h"

#include <sys/uio.h>

namespace platform {

typedef std::int32_t NTSTATUS;
struct OVERLAPPED;

namespace detail {
// State of a parked operation, inside the OVERLAPPED. Private to the platform layer.
constexpr unsigned kMaxParkedBuffers = 16;
struct ParkedOperation
{
    OVERLAPPED *next;
    std::uint64_t handle;  // the handle value the operation was issued on
    std::uint32_t thread;  // the issuing thread (CancelIo cancels only its own)
    std::uint8_t kind;
    std::uint8_t bufferCount;
    std::uint8_t useOffset;  // an OVERLAPPED was given: regular files use its offset
    std::uint32_t flags;  // send/receive flags (Linux values)
    ::iovec buffers[kMaxParkedBuffers];  // the system's, not the framework's of the same name
    HANDLE acceptTarget;
    void *acceptBuffer;
    std::uint32_t localLength;
    std::uint32_t remoteLength;
    const void *address;  // ConnectEx target, valid only during the issuing call
    std::uint32_t addressLength;
};
}  // namespace detail

struct OVERLAPPED
{
    ULONG_PTR Internal;  // NTSTATUS of the operation
    ULONG_PTR InternalHigh;  // bytes transferred
    DWORD Offset;  // file offset (regular files), low and high half
    DWORD OffsetHigh;
    HANDLE hEvent;  // event to signal when the call completes off-port, or null
    detail::ParkedOperation parked;
};

struct OVERLAPPED_ENTRY
{
    ULONG_PTR lpCompletionKey;
    OVERLAPPED *lpOverlapped;
    ULONG_PTR Internal;  // the operation's NTSTATUS (0 for posted packets)
    DWORD dwNumberOfBytesTransferred;
};

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_PENDING = 0x103;
constexpr DWORD FILE_SKIP_COMPLETION_PORT_ON_SUCCESS = 0x1;
constexpr DWORD FILE_SKIP_SET_EVENT_ON_HANDLE = 0x2;

// Creates a port (fileHandle INVALID_HANDLE_VALUE, existingPort null), binds fileHandle to
// existingPort with completionKey and returns existingPort, or does both (existingPort null).
// A handle can be bound once; binding it again fails with ERROR_INVALID_PARAMETER. The
// concurrency value is accepted and not used. Returns null with the last error on failure.
HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR completionKey,
                              DWORD concurrentThreads);

// Queues a packet with the given count, key and OVERLAPPED pointer (which may be null or any
// value: it is handed back untouched).
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR completionKey,
                                OVERLAPPED *overlapped);

// Dequeues one packet. Success: TRUE for a successful operation or posted packet. A failed
// operation: FALSE with *overlapped set and the last error its error. Time-out: FALSE with
// *overlapped null and WAIT_TIMEOUT. Port closed while waiting: FALSE, ERROR_ABANDONED_WAIT_0.
BOOL GetQueuedCompletionStatus(HANDLE port, DWORD *bytes, ULONG_PTR *completionKey,
                               OVERLAPPED **overlapped, DWORD milliseconds);

// Dequeues up to count packets (each entry's Internal is the operation's status), waiting up to
// milliseconds for the first. TRUE with *removed >= 1, or FALSE with *removed 0 and the last
// error WAIT_TIMEOUT, ERROR_ABANDONED_WAIT_0 or ERROR_INVALID_PARAMETER (count 0, null
// pointers). There are no APCs on Linux: alertable is accepted and has no effect.
BOOL GetQueuedCompletionStatusEx(HANDLE port, OVERLAPPED_ENTRY *entries, DWORD count,
                                 DWORD *removed, DWORD milliseconds, BOOL alertable);

// Cancels the parked operation of `overlapped` on the handle, or every parked operation of the
// handle when overlapped is null. Each cancelled one completes once with
// ERROR_OPERATION_ABORTED. FALSE with ERROR_NOT_FOUND when nothing matched (the operation had
// already completed, or never parked).
BOOL CancelIoEx(HANDLE handle, OVERLAPPED *overlapped);

// Cancels the parked operations of the handle that the calling thread issued.
BOOL CancelIo(HANDLE handle);

// FILE_SKIP_COMPLETION_PORT_ON_SUCCESS: a call that completes at once queues no packet.
// FILE_SKIP_SET_EVENT_ON_HANDLE is accepted (file handles are not waitable here).
BOOL SetFileCompletionNotificationModes(HANDLE handle, std::uint8_t flags);

// Reads or writes a file, pipe or socket handle; see the model above. With an OVERLAPPED on a
// regular file the offset comes from Offset/OffsetHigh (all ones for WriteFile: append at the
// end). Reading at the end of a regular file fails with ERROR_HANDLE_EOF (overlapped) or
// succeeds with 0 bytes (blocking). Reading a Pipe handle whose writer went away fails with
// ERROR_BROKEN_PIPE. A zero-length read of a pipe or socket waits until data is there and
// completes with 0 bytes without consuming anything.
BOOL ReadFile(HANDLE handle, void *buffer, DWORD length, DWORD *bytesRead, OVERLAPPED *overlapped);
BOOL WriteFile(HANDLE handle, const void *buffer, DWORD length, DWORD *bytesWritten,
               OVERLAPPED *overlapped);

// The status stored for a Windows error code: STATUS_SUCCESS for 0, else the failure NTSTATUS of
// facility 7 that carries the code; RtlNtStatusToDosError gives the code back.
NTSTATUS statusFromError(DWORD error);

namespace testhooks {
// Makes the next `count` PostQueuedCompletionStatus calls on this port fail with `error`
// (queueing nothing), so that callers' handling of a failing post can be exercised.
void failPosts(HANDLE port, unsigned count, DWORD error);
}  // namespace testhooks

}  // namespace platform
