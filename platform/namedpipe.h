#pragma once
// The server end of named pipes, over AF_UNIX sockets in a folder of the user's own.
//
// Names and places
//   A pipe name is "\\.\pipe\" followed by one plain file name (no "/", "\", NUL, "." or "..").
//   Its socket lives in $XDG_RUNTIME_DIR/kivosync/ (or, without XDG_RUNTIME_DIR,
//   $TMPDIR/kivosync-run-<uid>/), a folder of mode 0700 that must belong to the user; the socket
//   file is 0600. namedPipePath gives the path, so a client can find it.
//
// One instance per name
//   CreateNamedPipeW makes the one server instance of a name: it holds a lock (a ".lock" file
//   beside the socket) for the life of the handle, so a second instance of the name, in this
//   process or another, fails with ERROR_PIPE_BUSY. A socket file left by an instance that is
//   gone is replaced.
//
// Connecting
//   The handle is a Pipe handle (platform/handle.h): reads and writes follow the completion-port
//   model of platform/iocp.h, and a read after the client went away fails with
//   ERROR_BROKEN_PIPE. While no client is connected the instance listens; ConnectNamedPipe takes
//   the next waiting client and the instance stops listening until DisconnectNamedPipe, so that
//   further clients are refused (connection refused) while one is served.
//   Only clients that run as the same user are taken: the peer's uid (SO_PEERCRED) is checked and
//   any other client is closed at once and counted (takeRefusedPipeClients); the wait goes on.
//   ConnectNamedPipe:
//     - a client was taken at once: FALSE with ERROR_PIPE_CONNECTED (also when one is connected
//       already);
//     - none is waiting, with an OVERLAPPED: the call waits for one like a zero-length ReadFile
//       (FALSE with ERROR_IO_PENDING, or TRUE when one arrived meanwhile). Its completion only
//       says that a client is waiting: call ConnectNamedPipe again to take it;
//     - none is waiting, without an OVERLAPPED: blocks until a client of the user is taken; TRUE.
//   DisconnectNamedPipe drops the client (pending reads and writes complete with
//   ERROR_OPERATION_ABORTED) and listens again; TRUE also when nobody was connected.
//
// Messages
//   With PIPE_TYPE_MESSAGE the sockets are SOCK_SEQPACKET: each WriteFile is one message and each
//   ReadFile takes one message. PeekNamedPipe tells the length of the next message without
//   taking it, so a reader can refuse one longer than its buffer (ERROR_MORE_DATA). Without it
//   they are byte streams (SOCK_STREAM).
//
// Only PIPE_ACCESS_DUPLEX pipes exist; the buffer sizes, time-out and instance count are accepted
// and not used.
#include <sys/un.h>

#include <cstddef>
#include <string>

#include "platform/iocp.h"

namespace platform {

constexpr DWORD PIPE_ACCESS_INBOUND = 1;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 2;
constexpr DWORD PIPE_ACCESS_DUPLEX = 3;
constexpr DWORD PIPE_TYPE_BYTE = 0;
constexpr DWORD PIPE_TYPE_MESSAGE = 4;
constexpr DWORD PIPE_READMODE_MESSAGE = 2;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
constexpr DWORD ERROR_PIPE_CONNECTED = 535;

HANDLE CreateNamedPipeW(const char16_t *name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                        void *securityAttributes);
BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED *overlapped);
BOOL DisconnectNamedPipe(HANDLE pipe);
// Never waits. With nothing to read every count is 0. Fails with ERROR_PIPE_NOT_CONNECTED while
// no client is connected.
BOOL PeekNamedPipe(HANDLE pipe, void *buffer, DWORD bufferSize, DWORD *bytesRead,
                   DWORD *totalBytesAvail, DWORD *bytesLeftThisMessage);

// The one check of a Unix socket's path, for every socket the program, the overlay library, the
// Nautilus module and their tests make or reach: a socket address holds a path of at most
// kMaxSocketPathLength bytes (sun_path less its closing NUL). fillSocketAddress fills address
// (family AF_UNIX) and returns true when the path fits; else it returns false and leaves the
// address zeroed, and socketPathTooLong says why in words: the path, its length and the limit.
constexpr std::size_t kMaxSocketPathLength = sizeof(sockaddr_un::sun_path) - 1;
bool fillSocketAddress(const std::string &path, sockaddr_un &address);
std::string socketPathTooLong(const std::string &path);

// The socket path of a pipe name, or false with the Windows error (ERROR_INVALID_NAME for a name
// that is not "\\.\pipe\" and a plain file name, ERROR_FILENAME_EXCED_RANGE when the path does not
// fit a socket address, ERROR_ACCESS_DENIED when the folder is not the user's own). Makes the
// folder when it is missing; when the folder cannot be had, path names it, and when the socket's
// path is too long, path is that path.
bool namedPipePath(const char16_t *name, std::string &path, DWORD &error);
// The same for a client that only looks: never makes the folder, and fails with
// ERROR_PATH_NOT_FOUND while it is missing.
bool existingNamedPipePath(const char16_t *name, std::string &path, DWORD &error);

// How many clients of other users the instance refused since the last call.
DWORD takeRefusedPipeClients(HANDLE pipe);

}  // namespace platform
