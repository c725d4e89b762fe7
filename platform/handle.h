#pragma once
// Kernel handles: one process-wide table of typed objects (completion ports, files, pipes,
// sockets, events, semaphores, threads) reached through opaque HANDLE values, with the Windows
// contract the framework relies on.
//
//   HANDLE values are never null and never INVALID_HANDLE_VALUE. A closed handle is invalid for
//   good: its value is not handed out again for a long time (a generation count is part of the
//   value), so a late call with a stale handle fails with ERROR_INVALID_HANDLE instead of
//   reaching an unrelated object.
//
//   CloseHandle   closes any handle of this layer. Closing a file, pipe or socket handle cancels
//                 its pending overlapped operations (each completes once, with
//                 ERROR_OPERATION_ABORTED) and closes the descriptor. A thread that is waiting on
//                 an object while another thread closes the handle keeps waiting on the object,
//                 which lives until its last waiter is gone.
//   adoptFd       takes ownership of a Linux descriptor and gives it a handle; this is how files,
//                 pipes, FIFOs and sockets opened with native calls enter the layer (see
//                 platform/iocp.h for what each kind does on ReadFile/WriteFile).
//   handleFd      the descriptor behind a file, pipe or socket handle, for native calls that
//                 have no Windows-style wrapper (bind, listen, setsockopt, fstat, ...). Never
//                 close it yourself and never keep it beyond the handle's life.
//   GetFileType   FILE_TYPE_DISK for regular files, FILE_TYPE_CHAR for terminals and character
//                 devices, FILE_TYPE_PIPE for pipes, FIFOs and sockets, FILE_TYPE_UNKNOWN (with
//                 the last error ERROR_INVALID_HANDLE) for anything else.
#include "platform/winerror.h"

#include <cstdint>

namespace platform {

typedef void *HANDLE;
typedef std::uintptr_t ULONG_PTR;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t(0));

// Time-outs in milliseconds; INFINITE waits for ever. A wait that ends by time-out reports
// WAIT_TIMEOUT (258, the same value as the error code ERROR_WAIT_TIMEOUT).
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_TIMEOUT = 258;

constexpr DWORD FILE_TYPE_UNKNOWN = 0;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_TYPE_CHAR = 2;
constexpr DWORD FILE_TYPE_PIPE = 3;

// How ReadFile and WriteFile treat an adopted descriptor.
enum class FdKind {
    // Regular file: every read and write uses the OVERLAPPED offset (pread/pwrite) and completes
    // at once; never parked.
    File,
    // Pipe, FIFO, terminal or AF_UNIX socket used as a pipe: reads and writes are non-blocking
    // calls parked on EAGAIN until the descriptor is ready. End of data reads as
    // ERROR_BROKEN_PIPE, as a Windows pipe whose writer went away.
    Pipe,
    // Network or AF_UNIX stream socket: as Pipe, and it also takes WSASend, WSARecv, ConnectEx
    // and AcceptEx (platform/socketio.h). End of data reads as success with 0 bytes.
    Socket,
};

BOOL CloseHandle(HANDLE handle);

// Takes ownership of fd (also on failure, when it is closed) and returns a new handle, or
// INVALID_HANDLE_VALUE with the last error set. Pipe and Socket descriptors are switched to
// non-blocking mode; every descriptor gets close-on-exec.
HANDLE adoptFd(int fd, FdKind kind);

// The descriptor of a file, pipe or socket handle; -1 with ERROR_INVALID_HANDLE otherwise.
int handleFd(HANDLE handle);

DWORD GetFileType(HANDLE handle);

}  // namespace platform
