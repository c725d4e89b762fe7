#pragma once
// Overlapped socket calls on socket handles (adoptFd with FdKind::Socket, platform/handle.h),
// following the completion model of platform/iocp.h: try the non-blocking call, park on EAGAIN,
// retry on readiness, one packet per parked operation, CancelIoEx ends a parked one with
// ERROR_OPERATION_ABORTED.
//
// Results and errors are Winsock's: the int calls return 0 or SOCKET_ERROR, the BOOL calls TRUE
// or FALSE, and the last error (GetLastError, which is also what a WSAGetLastError would read)
// is a WSA code mapped from errno (ECONNREFUSED -> WSAECONNREFUSED, ...; a send on a socket that
// can no longer send is WSAESHUTDOWN). A failed parked operation carries the same code in its
// OVERLAPPED status (RtlNtStatusToDosError gives it back).
//
// What the Linux side cannot give, and is refused instead of being half done:
//   - completion routines (no APCs): WSAEOPNOTSUPP;
//   - MSG_WAITALL on overlapped receives: WSAEOPNOTSUPP;
//   - data sent with ConnectEx or received with AcceptEx (length above 0): WSAEOPNOTSUPP.
// At most kMaxParkedBuffers (16) buffers of a WSASend or WSARecv are used; the rest are left for
// the caller's next call, as for any partial transfer of a stream socket.
#include "platform/iocp.h"

#include <sys/socket.h>

namespace platform {

struct WSABUF
{
    std::uint32_t len;
    char *buf;
};

constexpr int SOCKET_ERROR = -1;
// Winsock flag values (the Linux ones differ for MSG_WAITALL).
constexpr DWORD WSA_MSG_OOB = 0x1;
constexpr DWORD WSA_MSG_PEEK = 0x2;
constexpr DWORD WSA_MSG_DONTROUTE = 0x4;
constexpr DWORD WSA_MSG_WAITALL = 0x8;

// Sends from up to 16 buffers. Immediate success: 0, *sent set. Parked: SOCKET_ERROR with
// ERROR_IO_PENDING (997). Without an OVERLAPPED the call blocks until something was sent.
int WSASend(HANDLE socket, const WSABUF *buffers, DWORD bufferCount, DWORD *sent, DWORD flags,
            OVERLAPPED *overlapped, void *completionRoutine);

// Receives into up to 16 buffers; 0 bytes means the peer closed its sending side. A receive
// whose buffers are all empty waits until data is there and takes none. *flags is set to 0.
int WSARecv(HANDLE socket, WSABUF *buffers, DWORD bufferCount, DWORD *received, DWORD *flags,
            OVERLAPPED *overlapped, void *completionRoutine);

// Connects a bound, unconnected TCP socket (an unbound one fails with WSAEINVAL, as Winsock's
// does). The OVERLAPPED is required.
BOOL ConnectEx(HANDLE socket, const sockaddr *name, int nameLength, void *sendBuffer,
               DWORD sendLength, DWORD *sent, OVERLAPPED *overlapped);

// Accepts a connection of the listening socket into acceptSocket, a new socket handle that is
// not bound to a port yet or is (both work). The accepted connection replaces acceptSocket's
// descriptor under the same descriptor number. The local and the remote address are written
// into outputBuffer (read them with GetAcceptExSockaddrs); localLength and remoteLength must
// each be at least 16 more than the family's address size (sizeof(sockaddr_storage) + 16 always
// fits). outputBuffer should be 8-byte aligned. The OVERLAPPED is required. A handle that is
// not a socket handle fails with WSAENOTSOCK.
BOOL AcceptEx(HANDLE listenSocket, HANDLE acceptSocket, void *outputBuffer, DWORD receiveLength,
              DWORD localLength, DWORD remoteLength, DWORD *received, OVERLAPPED *overlapped);

// Reads the two addresses that AcceptEx stored (null pointers and 0 lengths when absent).
void GetAcceptExSockaddrs(void *outputBuffer, DWORD receiveLength, DWORD localLength,
                          DWORD remoteLength, sockaddr **local, int *localSize, sockaddr **remote,
                          int *remoteSize);

}  // namespace platform
