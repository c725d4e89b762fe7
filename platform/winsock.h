#pragma once
// The socket services of the platform layer in the form the framework's socket code calls them:
// results and errors are Windows codes (winerror.h), names are UTF-16, sockets are handles of
// platform/handle.h. The overlapped transfers (WSASend, WSARecv, ConnectEx, AcceptEx) are in
// platform/socketio.h; this file adds what a socket needs around them.
//
// Sockets
//   socket() makes a handle of kind Socket (platform/handle.h). Address structures, families,
//   levels and option names are the native ones. A socket starts in blocking mode: connect and
//   accept wait on the calling thread. WSAEventSelect switches it to non-blocking mode for good:
//   connect then fails at once with WSAEWOULDBLOCK while the connection is being made, accept
//   with WSAEWOULDBLOCK while none is pending. Sockets made by accept start in blocking mode with
//   nothing selected. Failures return SOCKET_ERROR (or INVALID_SOCKET) with the Windows code as
//   the last error; successes set the last error to 0.
//
// Event selection
//   WSAEventSelect(s, event, events) records network events of s and signals the event object
//   (platform/waitable.h) when one is recorded. Supported events: FD_ACCEPT (a connection is
//   waiting on a listening socket; recorded again after the next accept), FD_CONNECT (a connect
//   issued in non-blocking mode finished, with its error code) and FD_CLOSE (the peer closed or
//   reset the connection, with the error code: 0 for an orderly close). Others are refused with
//   WSAEOPNOTSUPP. Each call replaces the selection and clears what was recorded; events 0 ends
//   the selection. WSAEnumNetworkEvents hands out the recorded events and clears them, and
//   resets the event object when one is given. The signalling is done by one process-wide
//   thread that is started with the first selection.
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/socket.h>

#include "platform/handle.h"
#include "platform/unicode.h"  // utf16ToUtf8 and utf8ToUtf16, which callers of the name services use
#include "platform/winerror.h"

namespace platform {

// One resolver result. The address structures inside are the native ones (native family numbers).
struct ADDRINFOW
{
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    std::size_t ai_addrlen;
    char16_t *ai_canonname;
    sockaddr *ai_addr;
    ADDRINFOW *ai_next;
};

// Resolves node and/or service (either may be null, not both) with the system resolver. Only the
// flags, family, socket type and protocol of hints are used. Returns 0 and a list in *result that
// FreeAddrInfoW releases, or a Windows code (11001 host not found, 11002 try again, 11003 no
// recovery or a name that is not valid UTF-16, 10047 family not supported, 10109 unknown service,
// 87 null result pointer) with *result null. The code is also left as the last error.
int GetAddrInfoW(const char16_t *node, const char16_t *service, const ADDRINFOW *hints,
                 ADDRINFOW **result);
// Releases a list made by GetAddrInfoW; null does nothing.
void FreeAddrInfoW(ADDRINFOW *list);

typedef HANDLE SOCKET;
inline SOCKET const INVALID_SOCKET = INVALID_HANDLE_VALUE;

// Options with no Linux counterpart that callers set after AcceptEx and ConnectEx; setting them
// (level SOL_SOCKET) succeeds and changes nothing, the connection already carries its context.
constexpr int SO_UPDATE_ACCEPT_CONTEXT = 0x700B;
constexpr int SO_UPDATE_CONNECT_CONTEXT = 0x7010;

// Network events of WSAEventSelect (Winsock's values) and their bit numbers.
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;
constexpr int FD_ACCEPT_BIT = 3;
constexpr int FD_CONNECT_BIT = 4;
constexpr int FD_CLOSE_BIT = 5;
constexpr int FD_MAX_EVENTS = 10;

struct WSANETWORKEVENTS
{
    long lNetworkEvents;
    int iErrorCode[FD_MAX_EVENTS];
};

constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

SOCKET socket(int family, int type, int protocol);
// Ends the selection and closes the handle (pending overlapped operations end with 995).
int closesocket(SOCKET s);
int bind(SOCKET s, const sockaddr *name, int nameLength);
// A backlog above the system's limit is cut to the limit.
int listen(SOCKET s, int backlog);
int connect(SOCKET s, const sockaddr *name, int nameLength);
// The new connection's socket, or INVALID_SOCKET. address and addressLength may be null.
SOCKET accept(SOCKET s, sockaddr *address, int *addressLength);
int shutdown(SOCKET s, int how);
// SO_ERROR reads as a Windows code.
int getsockopt(SOCKET s, int level, int option, void *value, int *length);
int setsockopt(SOCKET s, int level, int option, const void *value, int length);
int getsockname(SOCKET s, sockaddr *name, int *nameLength);
int getpeername(SOCKET s, sockaddr *name, int *nameLength);

int WSAEventSelect(SOCKET s, HANDLE event, long networkEvents);
int WSAEnumNetworkEvents(SOCKET s, HANDLE event, WSANETWORKEVENTS *networkEvents);

}  // namespace platform
