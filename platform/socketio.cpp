/*
 * Runs Winsock-style socket calls over Linux sockets. The public calls check their arguments,
 * write the request into the OVERLAPPED's parked area and hand it to the IoObject, through issue
 * or, for a transfer without an OVERLAPPED, through runBlocking. attemptSocketOp makes one try at
 * such a request, reading its parameters from the parked area, and reports either a final result
 * or that it would block. Because a request can outlive the call that began it, the memory its
 * stored pointers name must stay valid until it ends.
 */
#include "platform/socketio.h"

#include "platform/io_object.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {
namespace detail {

namespace {

// Each AcceptEx address area: a 16-byte header whose first four bytes hold the address length,
// then the address itself.
constexpr std::size_t kAddressHeader = 16;

// An unknown family gets the largest size, so AcceptEx then asks for too much room rather than too
// little.
std::size_t familyAddressSize(int family)
{
    switch (family) {
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    case AF_UNIX:
        return sizeof(sockaddr_un);
    default:
        return sizeof(sockaddr_storage);
    }
}

// Writes the length and then the address, in the layout GetAcceptExSockaddrs reads back. An
// address that does not fit is recorded as length 0 instead of being cut: a 32-byte area just
// holds a 16-byte sockaddr_in, but not a 28-byte sockaddr_in6.
void storeAddress(unsigned char *area, std::size_t areaLength, const sockaddr_storage &address,
                  socklen_t length)
{
    std::uint32_t stored = length;
    if (kAddressHeader + length > areaLength)
        stored = 0;
    std::memset(area, 0, kAddressHeader);
    std::memcpy(area, &stored, sizeof stored);
    if (stored)
        std::memcpy(area + kAddressHeader, &address, stored);
}

Attempt done(DWORD error, DWORD bytes = 0)
{
    return Attempt{Attempt::DONE, error, bytes};
}
Attempt wouldBlock()
{
    return Attempt{Attempt::WOULD_BLOCK, 0, 0};
}

// Makes one try at sending or receiving over the parked buffers. A short count is a success: what
// the kernel moved is reported and the rest is left to the caller. EINTR is retried on the spot,
// so it never reaches the result.
Attempt transfer(IoObject &object, ParkedOperation &p, bool send)
{
    std::size_t total = 0;
    for (unsigned i = 0; i < p.bufferCount; ++i)
        total += p.buffers[i].iov_len;
    if (total == 0) {
        if (send)
            return done(0);
        // A zero-length recv on a stream socket would return at once, so an empty receive asks
        // poll with a zero timeout instead. A hang-up or socket error also makes poll return above
        // 0 and ends the wait with 0 bytes.
        struct pollfd pfd = {object.fd(), POLLIN, 0};
        return ::poll(&pfd, 1, 0) > 0 ? done(0) : wouldBlock();
    }
    ssize_t n;
    if (p.bufferCount == 1) {
        // One buffer (the common case) goes through send/recv: the kernel then imports no
        // vector and writes back no message header, a good part of a small transfer's cost.
        do {
            // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE; without it the
            // default SIGPIPE would end the process.
            n = send ? ::send(object.fd(), p.buffers[0].iov_base, p.buffers[0].iov_len,
                              static_cast<int>(p.flags) | MSG_NOSIGNAL)
                     : ::recv(object.fd(), p.buffers[0].iov_base, p.buffers[0].iov_len,
                              static_cast<int>(p.flags));
        } while (n < 0 && errno == EINTR);
    } else {
        struct msghdr msg;
        std::memset(&msg, 0, sizeof msg);
        msg.msg_iov = p.buffers;
        msg.msg_iovlen = p.bufferCount;
        do {
            n = send ? ::sendmsg(object.fd(), &msg, static_cast<int>(p.flags) | MSG_NOSIGNAL)
                     : ::recvmsg(object.fd(), &msg, static_cast<int>(p.flags));
        } while (n < 0 && errno == EINTR);
    }
    if (n >= 0)
        return done(0, static_cast<DWORD>(n));
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return wouldBlock();
    return done(socketError(errno));
}

// The first try starts the connect; later tries only ask how it ended, since the kernel carries it
// on by itself.
Attempt connectStep(IoObject &object, ParkedOperation &p, bool first)
{
    if (first) {
        int r = ::connect(object.fd(), static_cast<const sockaddr *>(p.address), p.addressLength);
        if (r == 0)
            return done(0);
        // An interrupted connect goes on by itself; both cases finish on readiness.
        if (errno == EINPROGRESS || errno == EINTR)
            return wouldBlock();
        return done(socketError(errno));
    }
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so this value is the only chance to report why the connect
    // failed.
    if (::getsockopt(object.fd(), SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        return done(socketError(errno));
    if (error != 0)
        return done(socketError(error));
    sockaddr_storage peer;
    socklen_t peerLength = sizeof peer;
    if (::getpeername(object.fd(), reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0)
        return done(0);
    // No error but no peer either means the connect is still under way, so an early wake-up waits
    // again and is not taken for success.
    if (errno == ENOTCONN)
        return wouldBlock();
    return done(socketError(errno));
}

// Takes one connection, moves it into the target handle and only then fills the output buffer. The
// target is looked up after the accept because its handle may have been closed while the operation
// was parked.
Attempt acceptStep(IoObject &object, ParkedOperation &p)
{
    sockaddr_storage remote;
    socklen_t remoteLength;
    int fd;
    for (;;) {
        // accept4 overwrites the length with the size of the address, so it is reset before each
        // try.
        remoteLength = sizeof remote;
        // On Linux an accepted socket does not inherit O_NONBLOCK from the listener; without the
        // flag here, later transfers on it would block instead of reporting EAGAIN.
        fd = ::accept4(object.fd(), reinterpret_cast<sockaddr *>(&remote), &remoteLength,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            break;
        // A connection that was reset before it was taken is skipped; keep waiting.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return wouldBlock();
        return done(socketError(errno));
    }
    std::shared_ptr<IoObject> target = lookupIo(p.acceptTarget);
    // The connection has already left the listen queue, so with no target to take it the
    // descriptor must be closed here or it would leak.
    if (!target) {
        ::close(fd);
        return done(ERROR_INVALID_HANDLE);
    }
    DWORD error = target->takeAccepted(fd);
    if (error != ERROR_SUCCESS)
        return done(error);
    sockaddr_storage local;
    socklen_t localLength = sizeof local;
    // The connection is already in place, so a missing local address does not fail the accept;
    // length 0 makes it read back as a null pointer.
    if (::getsockname(target->fd(), reinterpret_cast<sockaddr *>(&local), &localLength) < 0)
        localLength = 0;
    unsigned char *out = static_cast<unsigned char *>(p.acceptBuffer);
    storeAddress(out, p.localLength, local, localLength);
    storeAddress(out + p.localLength, p.remoteLength, remote, remoteLength);
    return done(0);
}

// The socket an open handle names; null with WSAENOTSOCK when it names anything else.
IoObject *asSocket(KernelObject *object)
{
    if (object->type() != KernelObject::IO ||
        static_cast<IoObject *>(object)->kind() != FdKind::Socket) {
        SetLastError(WSAENOTSOCK);
        return nullptr;
    }
    return static_cast<IoObject *>(object);
}

// A socket looked up through the calling thread's memo (see rememberedIo), for the transfers.
IoObject *rememberedSocket(HANDLE handle)
{
    KernelObject *object = lookupRemembered(handle, LookupMemo::IO);
    return object ? asSocket(object) : nullptr;
}

// Returns an owning reference, where rememberedSocket gives a bare pointer.
std::shared_ptr<IoObject> lookupSocket(HANDLE handle)
{
    std::shared_ptr<KernelObject> object = lookupHandle(handle);
    if (!object || !asSocket(object.get()))
        return nullptr;
    return std::static_pointer_cast<IoObject>(object);
}

// The result is 0 in every case, so a caller can set the error and return in one statement;
// boundAddress relies on it converting to false.
BOOL fail(DWORD error)
{
    SetLastError(error);
    return 0;
}

// The address a socket is bound to; false with the last error set.
bool boundAddress(const IoObject &io, sockaddr_storage &own)
{
    socklen_t length = sizeof own;
    if (::getsockname(io.fd(), reinterpret_cast<sockaddr *>(&own), &length) < 0)
        return fail(socketError(errno));
    return true;
}

// Converts Winsock flags; false for flags that cannot be honoured.
bool linuxFlags(DWORD flags, bool receive, std::uint32_t &out)
{
    out = 0;
    // Bits outside the four known flags are refused here, before translation, so none is dropped
    // silently.
    if (flags & ~(WSA_MSG_OOB | WSA_MSG_PEEK | WSA_MSG_DONTROUTE | WSA_MSG_WAITALL))
        return false;
    if (flags & WSA_MSG_WAITALL)
        return false;
    if ((flags & WSA_MSG_PEEK) && !receive)
        return false;
    if (flags & WSA_MSG_OOB)
        out |= MSG_OOB;
    if (flags & WSA_MSG_PEEK)
        out |= MSG_PEEK;
    if (flags & WSA_MSG_DONTROUTE)
        out |= MSG_DONTROUTE;
    return true;
}

// Common path of WSASend and WSARecv. The refusals all come before the parked area is written, so
// a refused call leaves the caller's OVERLAPPED as it was.
int socketTransfer(OpKind kind, HANDLE socket, const WSABUF *buffers, DWORD bufferCount,
                   DWORD *transferred, DWORD flags, OVERLAPPED *overlapped, void *completionRoutine)
{
    if (transferred)
        *transferred = 0;
    IoObject *io = rememberedSocket(socket);
    if (!io)
        return SOCKET_ERROR;
    std::uint32_t sysFlags;
    if (completionRoutine || !linuxFlags(flags, kind == OpKind::RECV, sysFlags)) {
        SetLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    if (bufferCount > 0 && !buffers) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    // Without a caller's OVERLAPPED, a zeroed one on the stack carries the request to runBlocking,
    // so the operation must be over before this function returns.
    OVERLAPPED local;
    OVERLAPPED *o = overlapped;
    if (!o) {
        std::memset(&local, 0, sizeof local);
        o = &local;
    }
    ParkedOperation &p = o->parked;
    p.kind = static_cast<std::uint8_t>(kind);
    p.flags = sysFlags;
    // The count is limited before it is narrowed to 8 bits: 300 buffers become 16, where a bare
    // cast would give 44.
    p.bufferCount = static_cast<std::uint8_t>(bufferCount < kMaxParkedBuffers ? bufferCount
                                                                              : kMaxParkedBuffers);
    for (unsigned i = 0; i < p.bufferCount; ++i) {
        // Only pointers and lengths are copied: the caller may drop the WSABUF array after the
        // call, but not the memory it describes while the operation is pending.
        p.buffers[i].iov_base = buffers[i].buf;
        p.buffers[i].iov_len = buffers[i].len;
    }
    BOOL ok = overlapped ? io->issue(o, transferred) : io->runBlocking(o, transferred);
    return ok ? 0 : SOCKET_ERROR;
}

}  // namespace

// Only the connect needs to know whether this is the first try; the other kinds repeat the same
// system call each time.
Attempt attemptSocketOp(IoObject &object, OVERLAPPED *overlapped, bool first)
{
    ParkedOperation &p = overlapped->parked;
    switch (static_cast<OpKind>(p.kind)) {
    case OpKind::SEND:
        return transfer(object, p, true);
    case OpKind::RECV:
        return transfer(object, p, false);
    case OpKind::CONNECT:
        return connectStep(object, p, first);
    case OpKind::ACCEPT:
        return acceptStep(object, p);
    default:
        return done(ERROR_INVALID_PARAMETER);
    }
}

}  // namespace detail

using namespace detail;

int WSASend(HANDLE socket, const WSABUF *buffers, DWORD bufferCount, DWORD *sent, DWORD flags,
            OVERLAPPED *overlapped, void *completionRoutine)
{
    return socketTransfer(OpKind::SEND, socket, buffers, bufferCount, sent, flags, overlapped,
                          completionRoutine);
}

int WSARecv(HANDLE socket, WSABUF *buffers, DWORD bufferCount, DWORD *received, DWORD *flags,
            OVERLAPPED *overlapped, void *completionRoutine)
{
    if (!flags) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    int r = socketTransfer(OpKind::RECV, socket, buffers, bufferCount, received, *flags, overlapped,
                           completionRoutine);
    // A parked receive counts as accepted, so its flags are cleared too; after a real failure the
    // caller's value stays.
    if (r == 0 || GetLastError() == ERROR_IO_PENDING)
        *flags = 0;
    return r;
}

BOOL ConnectEx(HANDLE socket, const sockaddr *name, int nameLength, void *sendBuffer,
               DWORD sendLength, DWORD *sent, OVERLAPPED *overlapped)
{
    (void)sendBuffer;
    if (sent)
        *sent = 0;
    std::shared_ptr<IoObject> io = lookupSocket(socket);
    if (!io)
        return 0;
    if (sendLength > 0)
        return fail(WSAEOPNOTSUPP);
    if (!overlapped || !name || nameLength <= 0)
        return fail(!overlapped ? WSAEINVAL : WSAEFAULT);
    sockaddr_storage own;
    if (!boundAddress(*io, own))
        return 0;
    // Like Winsock's, a TCP socket must be bound before ConnectEx.
    bool unbound =
        (own.ss_family == AF_INET && reinterpret_cast<sockaddr_in &>(own).sin_port == 0) ||
        (own.ss_family == AF_INET6 && reinterpret_cast<sockaddr_in6 &>(own).sin6_port == 0);
    // A port of 0 in the socket's own address means it was never bound. Families other than IPv4
    // and IPv6 pass this test.
    if (unbound)
        return fail(WSAEINVAL);
    ParkedOperation &p = overlapped->parked;
    p.kind = static_cast<std::uint8_t>(OpKind::CONNECT);
    p.bufferCount = 0;
    // Only the pointer is kept, and only the first try in connectStep reads through it.
    p.address = name;
    p.addressLength = static_cast<std::uint32_t>(nameLength);
    return io->issue(overlapped, nullptr);
}

BOOL AcceptEx(HANDLE listenSocket, HANDLE acceptSocket, void *outputBuffer, DWORD receiveLength,
              DWORD localLength, DWORD remoteLength, DWORD *received, OVERLAPPED *overlapped)
{
    if (received)
        *received = 0;
    std::shared_ptr<IoObject> listener = lookupSocket(listenSocket);
    if (!listener)
        return 0;
    // This reference is dropped at once; the lookup only reports a bad handle early, and
    // acceptStep looks the handle up again when a connection arrives.
    if (!lookupSocket(acceptSocket))
        return 0;
    if (acceptSocket == listenSocket || !overlapped)
        return fail(WSAEINVAL);
    if (receiveLength > 0)
        return fail(WSAEOPNOTSUPP);
    sockaddr_storage own;
    if (!boundAddress(*listener, own))
        return 0;
    // Each area needs 16 + 16 = 32 bytes for an IPv4 listener and 16 + 28 = 44 for an IPv6 one.
    std::size_t needed = kAddressHeader + familyAddressSize(own.ss_family);
    if (!outputBuffer || localLength < needed || remoteLength < needed)
        return fail(WSAEFAULT);
    ParkedOperation &p = overlapped->parked;
    p.kind = static_cast<std::uint8_t>(OpKind::ACCEPT);
    p.bufferCount = 0;
    p.acceptTarget = acceptSocket;
    p.acceptBuffer = outputBuffer;
    p.localLength = localLength;
    p.remoteLength = remoteLength;
    return listener->issue(overlapped, received);
}

void GetAcceptExSockaddrs(void *outputBuffer, DWORD receiveLength, DWORD localLength,
                          DWORD remoteLength, sockaddr **local, int *localSize, sockaddr **remote,
                          int *remoteSize)
{
    (void)remoteLength;
    // The areas are found by offset alone, so the lengths must be those given to AcceptEx: with 0,
    // 32 and 32 the local area starts at 0 and the remote one at 32. The returned addresses point
    // into outputBuffer and live only as long as it does.
    unsigned char *base = static_cast<unsigned char *>(outputBuffer) + receiveLength;
    unsigned char *areas[2] = {base, base + localLength};
    sockaddr **addresses[2] = {local, remote};
    int *sizes[2] = {localSize, remoteSize};
    for (int i = 0; i < 2; ++i) {
        std::uint32_t length;
        // Copied instead of read through a cast, because an odd localLength would leave the second
        // area unaligned.
        std::memcpy(&length, areas[i], sizeof length);
        if (addresses[i])
            *addresses[i] =
                length ? reinterpret_cast<sockaddr *>(areas[i] + kAddressHeader) : nullptr;
        if (sizes[i])
            *sizes[i] = static_cast<int>(length);
    }
}

}  // namespace platform
