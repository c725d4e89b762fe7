/*
 * Lets fibers use sockets as if the calls blocked: an operation that cannot finish at once parks
 * the fiber, and the I/O manager schedules it again on completion. Transfers go through doIO,
 * while connect and accept prefer ConnectEx and AcceptEx; these wait in overlappedWait. Where the
 * extended calls are off or refused, eventSelectWait waits on an event instead. Each direction has
 * a Side with its own event, cancel code and wait sequence: m_send serves connect and send,
 * m_receive serves accept and receive. Without an I/O manager the calls simply block the thread.
 */
#include "ostrel/socket.h"

#include <cstring>
#include <ostream>
#include <string>

#include <boost/bind/bind.hpp>

#include "ostrel/config.h"
#include "ostrel/dynamiclibrary.h"
#include "ostrel/exception.h"
#include "ostrel/failure_level.h"
#include "ostrel/fiber.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/timer.h"
#include "platform/socketio.h"
#include "platform/waitable.h"
#include "platform/winsock.h"

namespace Ostrel {

// Both settings are read once per socket, in its constructor, so a change affects sockets made
// afterwards and leaves existing ones on the path they started with.
static ConfigVar<bool>::ptr g_useConnectEx =
    Config::lookup("socket.useconnectex", true, "Use WinSock2 ConnectEx API when available");
static ConfigVar<bool>::ptr g_useAcceptEx =
    Config::lookup("socket.useacceptex", true, "Use WinSock2 AcceptEx API when available");

static Logger::ptr g_log = Log::lookup("ostrel:socket");

// doIO hands the caller's iovec array to WSASend and WSARecv through a reinterpret_cast, without
// copying it. That works only while size and both member offsets agree, so a mismatch must stop
// the build.
static_assert(sizeof(iovec) == sizeof(platform::WSABUF), "iovec is laid out as WSABUF");
static_assert(offsetof(iovec, iov_len) == offsetof(platform::WSABUF, len),
              "iovec is laid out as WSABUF");
static_assert(offsetof(iovec, iov_base) == offsetof(platform::WSABUF, buf),
              "iovec is laid out as WSABUF");

namespace {

// The socket library's extension functions. The platform always has them; a null pointer would
// send connect and accept down their event-select fallbacks.
typedef platform::BOOL (*ConnectExFunction)(platform::HANDLE, const sockaddr *, int, void *,
                                            platform::DWORD, platform::DWORD *,
                                            platform::OVERLAPPED *);
typedef platform::BOOL (*AcceptExFunction)(platform::HANDLE, platform::HANDLE, void *,
                                           platform::DWORD, platform::DWORD, platform::DWORD,
                                           platform::DWORD *, platform::OVERLAPPED *);
typedef void (*GetAcceptExSockaddrsFunction)(void *, platform::DWORD, platform::DWORD,
                                             platform::DWORD, sockaddr **, int *, sockaddr **,
                                             int *);
ConnectExFunction pConnectEx = &platform::ConnectEx;
AcceptExFunction pAcceptEx = &platform::AcceptEx;
GetAcceptExSockaddrsFunction pGetAcceptExSockaddrs = &platform::GetAcceptExSockaddrs;

// Room for one address as AcceptEx stores it: the largest address structure and 16 bytes.
const platform::DWORD kAcceptAddressLength = sizeof(sockaddr_storage) + 16;

// Handles are written as unsigned 64-bit numbers; INVALID_SOCKET is all ones.
std::uint64_t handleNumber(platform::HANDLE handle)
{
    return reinterpret_cast<std::uintptr_t>(handle);
}

// Pairs a number with the lookup that may know its name, so that a log line prints the name or
// else the plain number. Protocol 0, as createSocket passes it, has no entry in protocolName and
// is logged as 0, while 6 is logged as IPPROTO_TCP.
struct Named
{
    int value;
    const char *(*name)(int);
};
std::ostream &operator<<(std::ostream &os, const Named &n)
{
    if (const char *text = n.name(n.value))
        return os << text;
    return os << n.value;
}

// Like typeName and protocolName, returns null for a value it does not list; operator<< relies on
// that to fall back to the number.
const char *familyName(int family)
{
    switch (family) {
    case AF_UNSPEC:
        return "AF_UNSPEC";
    case AF_INET:
        return "AF_INET";
    case AF_INET6:
        return "AF_INET6";
    default:
        return nullptr;
    }
}

const char *typeName(int type)
{
    switch (type) {
    case SOCK_STREAM:
        return "SOCK_STREAM";
    case SOCK_DGRAM:
        return "SOCK_DGRAM";
    default:
        return nullptr;
    }
}

const char *protocolName(int protocol)
{
    switch (protocol) {
    case IPPROTO_TCP:
        return "IPPROTO_TCP";
    case IPPROTO_UDP:
        return "IPPROTO_UDP";
    default:
        return nullptr;
    }
}

// The system leaves the outcome of an overlapped operation in Internal as an NTSTATUS. It is
// translated here so that the callers can compare it with Windows error codes. The result means
// something only once the operation has completed.
platform::DWORD operationError(const platform::OVERLAPPED &overlapped)
{
    return pRtlNtStatusToDosError(
        static_cast<long>(static_cast<platform::NTSTATUS>(overlapped.Internal)));
}

}  // namespace

// Construction and destruction

Socket::Socket(int family, int type, int protocol)
    : m_family(family), m_protocol(protocol), m_ioManager(nullptr),
      m_useAcceptEx(g_useAcceptEx->value()), m_useConnectEx(g_useConnectEx->value())
{
    // Success is judged by m_handle and not by the returned code, because openHandle returns the
    // last error even when a handle was opened.
    const platform::DWORD error = openHandle(type, false);
    if (m_handle == platform::INVALID_SOCKET)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "socket");
}

Socket::Socket(IOManager &ioManager, int family, int type, int protocol)
    : m_family(family), m_protocol(protocol), m_ioManager(&ioManager),
      m_useAcceptEx(g_useAcceptEx->value()), m_useConnectEx(g_useConnectEx->value())
{
    const platform::DWORD error = openHandle(type, false);
    if (m_handle == platform::INVALID_SOCKET)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "socket");
    // The destructor does not run for an object whose constructor throws, so the handle must be
    // closed by hand before the exception goes on.
    try {
        m_ioManager->registerFile(m_handle);
    } catch (...) {
        platform::closesocket(m_handle);
        throw;
    }
    // Remembers whether the mode was accepted. With it, an operation that succeeds at once queues
    // no completion packet, and overlappedWait must not yield for one; without it, the packet
    // still comes and has to be waited for.
    m_skipCompletionPortOnSuccess = pSetFileCompletionNotificationModes(
                                        m_handle, platform::FILE_SKIP_COMPLETION_PORT_ON_SUCCESS |
                                                      platform::FILE_SKIP_SET_EVENT_ON_HANDLE) != 0;
}

// Makes the target for accept(); the unnamed last int only tells this overload from the others. A
// handle is opened just for AcceptEx, which needs an existing socket to put the connection on. It
// is not registered with the I/O manager here: accept does that once the connection exists. On the
// other paths accept stores the handle it receives.
Socket::Socket(IOManager *ioManager, int family, int type, int protocol, int)
    : m_family(family), m_protocol(protocol), m_ioManager(ioManager),
      m_useAcceptEx(g_useAcceptEx->value()), m_useConnectEx(g_useConnectEx->value())
{
    if (m_useAcceptEx && pAcceptEx && m_ioManager) {
        const platform::DWORD error = openHandle(type, true);
        if (m_handle == platform::INVALID_SOCKET)
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "socket");
    }
}

// Opens m_handle and returns the error read straight after the call, before logging can change the
// thread's last error. failureIsError decides only the log level of a failure; throwing is left to
// the constructors.
platform::DWORD Socket::openHandle(int type, bool failureIsError)
{
    m_handle = platform::socket(m_family, type, m_protocol);
    const platform::DWORD error = platform::GetLastError();
    const LogLevel level = failureIsError && m_handle == platform::INVALID_SOCKET ? ERROR : DEBUG;
    OSTREL_LOG_LEVEL(g_log, level)
        << this << " socket(" << Named{m_family, familyName} << ", " << Named{type, typeName}
        << ", " << Named{m_protocol, protocolName} << "): " << handleNumber(m_handle) << " ("
        << error_t(error) << ")";
    return error;
}

Socket::~Socket()
{
    // The watch has to end before its event handle is closed, and while the socket handle is still
    // open, since WSAEventSelect needs both. The registered callback holds just a weak pointer, so
    // a running watch does not keep the socket from being destroyed.
    if (m_ioManager && m_event) {
        if (m_isRegisteredForRemoteClose) {
            m_ioManager->unregisterEvent(m_event);
            platform::WSAEventSelect(m_handle, m_event, 0);
        }
        platform::CloseHandle(m_event);
    }
    if (m_handle != platform::INVALID_SOCKET) {
        // A failed close is logged and not thrown, because an exception must not leave a
        // destructor.
        if (platform::closesocket(m_handle) != 0) {
            OSTREL_LOG_ERROR(g_log) << this << " close(" << handleNumber(m_handle) << "): ("
                                    << error_t(platform::GetLastError()) << ")";
        } else {
            OSTREL_LOG_INFO(g_log) << this << " close(" << handleNumber(m_handle) << ")";
        }
    }
}

// Both overloads make stream sockets; protocol 0 lets the system pick the default for the address
// family.
boost::shared_ptr<Socket> Address::createSocket()
{
    return boost::shared_ptr<Socket>(new Socket(family(), SOCK_STREAM, 0));
}

boost::shared_ptr<Socket> Address::createSocket(IOManager &ioManager)
{
    return boost::shared_ptr<Socket>(new Socket(ioManager, family(), SOCK_STREAM, 0));
}

// Binding, listening, options, addresses

void Socket::bind(const Address &address)
{
    if (platform::bind(m_handle, address.sockAddr(), address.sockAddrLength()) != 0) {
        const platform::DWORD error = platform::GetLastError();
        OSTREL_LOG_ERROR(g_log) << this << " bind(" << handleNumber(m_handle) << ", " << address
                                << "): (" << error_t(error) << ")";
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "bind");
    }
    OSTREL_LOG_DEBUG(g_log) << this << " bind(" << handleNumber(m_handle) << ", " << address << ")";
    // Called for its side effect: it fills m_localAddress, which connect takes as the sign that
    // the socket is already bound and needs no wildcard bind.
    localAddress();
}

void Socket::listen(int backlog)
{
    int result = platform::listen(m_handle, backlog);
    // Read right after the call and even on success, because both log lines print it and logging
    // could change it.
    const platform::DWORD error = platform::GetLastError();
    if (result != 0) {
        OSTREL_LOG_ERROR(g_log) << this << " listen(" << handleNumber(m_handle) << ", " << backlog
                                << "): " << result << " (" << error_t(error) << ")";
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "listen");
    }
    OSTREL_LOG_DEBUG(g_log) << this << " listen(" << handleNumber(m_handle) << ", " << backlog
                            << "): " << result << " (" << error_t(error) << ")";
}

void Socket::getOption(int level, int option, void *value, size_t *length)
{
    // length carries the size of the value buffer in and the size actually written out; the socket
    // call counts in int, hence the two conversions. On failure the caller's length stays as it
    // was.
    int len = static_cast<int>(*length);
    if (platform::getsockopt(m_handle, level, option, value, &len) != 0)
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("getsockopt");
    *length = static_cast<size_t>(len);
}

void Socket::setOption(int level, int option, const void *value, size_t length)
{
    if (platform::setsockopt(m_handle, level, option, value, static_cast<int>(length)) != 0)
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("setsockopt");
}

// Supplies an address object of the socket's family. It serves as the buffer that cachedAddress
// fills and as the wildcard that connect binds to before ConnectEx.
Address::ptr Socket::emptyAddress() const
{
    switch (m_family) {
    case AF_INET:
        return Address::ptr(new IPv4Address());
    case AF_INET6:
        return Address::ptr(new IPv6Address());
    default:
        return Address::ptr(new UnknownAddress(m_family));
    }
}

Address::ptr Socket::localAddress()
{
    return cachedAddress(m_localAddress, &platform::getsockname, "getsockname");
}

Address::ptr Socket::remoteAddress()
{
    return cachedAddress(m_remoteAddress, &platform::getpeername, "getpeername");
}

// Asks the system once and then returns the same object. A failed query throws before the cache is
// set, so a later call asks again; an address queried too early, for instance the peer's before
// connecting, is therefore not remembered as missing.
Address::ptr Socket::cachedAddress(Address::ptr &cache,
                                   int (*query)(platform::SOCKET, sockaddr *, int *),
                                   const char *api)
{
    if (cache)
        return cache;
    Address::ptr result = emptyAddress();
    // Goes in as the room the address object has; the query overwrites it with the length it used.
    int length = result->sockAddrLength();
    if (query(m_handle, result->sockAddr(), &length) != 0)
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API(api);
    cache = result;
    return result;
}

void Socket::shutdown(int how)
{
    // The watch ends before the connection does, so that no listener hears of a close that
    // follows this shutdown.
    bool wasRegistered;
    {
        // callOnRemoteClose tests the same flag under the same mutex, so a report that is already
        // queued is dropped once the flag is cleared. Clearing m_isConnected also keeps
        // onRemoteClose from starting a new watch on a socket that is being shut down.
        std::lock_guard<std::mutex> lock(m_remoteCloseMutex);
        wasRegistered = m_isRegisteredForRemoteClose;
        m_isRegisteredForRemoteClose = false;
        m_isConnected = false;
    }
    if (wasRegistered) {
        // Done after the mutex is released, with the copy of the flag taken under it. The zero
        // event mask ends the socket's association with the event.
        m_ioManager->unregisterEvent(m_event);
        platform::WSAEventSelect(m_handle, m_event, 0);
    }
    if (platform::shutdown(m_handle, how) != 0) {
        const platform::DWORD error = platform::GetLastError();
        OSTREL_LOG_ERROR(g_log) << this << " shutdown(" << handleNumber(m_handle) << ", " << how
                                << "): (" << error_t(error) << ")";
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "shutdown");
    }
    OSTREL_LOG_VERBOSE(g_log) << this << " shutdown(" << handleNumber(m_handle) << ", " << how
                              << ")";
}

// The overlapped wait shared by ConnectEx, AcceptEx, WSASend and WSARecv

platform::DWORD Socket::overlappedWait(Side &side, unsigned long long timeout, bool completedAtOnce,
                                       bool connectOrAccept, bool isAccept)
{
    // Ends an operation that the caller has registered and issued, and returns its error code, 0
    // for success. Either the result is already there, or the fiber yields until the completion
    // packet schedules it. A call that succeeded at once still takes the second way when skipping
    // is not in force, because its packet arrives all the same.
    if (completedAtOnce && m_skipCompletionPortOnSuccess) {
        // No packet will come.
        m_ioManager->unregisterEvent(&side.event);
        // 0 is the success status, so operationError below reports success for a connect or accept
        // that returned TRUE.
        if (connectOrAccept)
            side.event.overlapped.Internal = 0;
    } else {
        // doIO looks at the cancel code before it issues its call, but connect and accept do not,
        // so a cancel that came earlier is caught here.
        if (connectOrAccept && side.cancelled.load()) {
            // Cancelled before it was issued: end it and wait for its (aborted) completion.
            m_ioManager->cancelEvent(m_handle, &side.event);
            // The operation still owns the OVERLAPPED, and for accept also the address buffer on
            // the caller's stack. Returning before the aborted completion has arrived would let
            // the system write into memory that is no longer in use for it.
            Scheduler::yieldTo();
            return side.cancelled.load();
        }
        Timer::ptr timer;
        // All ones means no time-out, so no timer is set. With a time-out the socket must be owned
        // by a shared_ptr, because shared_from_this() throws otherwise.
        if (timeout != ~0ull) {
            unsigned long long sequence;
            {
                std::lock_guard<std::mutex> lock(m_waitMutex);
                // Each timed wait gets its own number, which the timer carries along. If the timer
                // of wait 7 runs late, when the side is already at 8, onOverlappedTimeout sees
                // that 7 is not 8 and returns. waiting is set before the timer exists, so even one
                // that fires at once finds it true.
                sequence = ++side.sequence;
                side.waiting = true;
            }
            timer = m_ioManager->registerConditionalTimer(
                timeout, boost::bind(&Socket::onOverlappedTimeout, this, &side, sequence),
                boost::weak_ptr<void>(shared_from_this()));
        }
        Scheduler::yieldTo();
        if (timer) {
            timer->cancel();
            // The timer callback holds this mutex while it cancels, so the wait cannot end, and
            // side.event cannot be reused for the next operation, in the middle of a cancellation.
            std::lock_guard<std::mutex> lock(m_waitMutex);
            side.waiting = false;
        }
    }
    // Works out what the caller sees. An aborted status with cancel code 0 becomes WSAETIMEDOUT;
    // with ERROR_OPERATION_ABORTED as the cancel code it stays an abort, since cancelSend or one
    // of its siblings asked for it.
    platform::DWORD error = operationError(side.event.overlapped);
    // An abort that nobody asked for came from the time-out.
    if (error == platform::ERROR_OPERATION_ABORTED &&
        side.cancelled.load() != platform::ERROR_OPERATION_ABORTED)
        error = platform::WSAETIMEDOUT;
    if (!isAccept && error == 121 /* ERROR_SEM_TIMEOUT */)
        error = platform::WSAETIMEDOUT;
    // accept passes a receive length of 0 and wants just the connection, so a more-data status
    // does not count as a failed accept.
    if (isAccept && error == platform::ERROR_MORE_DATA)
        error = 0;
    return error;
}

// Cancels the operation but does not wake the fiber itself. The aborted completion does that, and
// overlappedWait then turns the abort into a time-out. The side's cancel code is left alone, so
// later operations in this direction can go on.
void Socket::onOverlappedTimeout(Side *side, unsigned long long sequence)
{
    std::lock_guard<std::mutex> lock(m_waitMutex);
    // A timer that fires after its wait ended must not touch a later operation.
    if (!side->waiting || side->sequence != sequence)
        return;
    // Nothing above this timer callback belongs to the socket's caller, so a failure is logged
    // here instead of being thrown into the code that runs the timers.
    try {
        m_ioManager->cancelEvent(m_handle, &side->event);
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << this << " cancelEvent(" << handleNumber(m_handle)
                                << ") on time-out failed: "
                                << boost::current_exception_diagnostic_information();
    }
}

// Send and receive

template <bool isSend>
size_t Socket::doIO(iovec *buffers, size_t count, int &flags)
{
    const char *api = isSend ? "WSASend" : "WSARecv";
    Side &side = isSend ? m_send : m_receive;
    // The call takes a 32-bit count. A plain cast would turn 0x100000002 buffers into 2; clamping
    // passes 0xFFFFFFFF, and the returned byte count tells the caller how much was moved.
    const platform::DWORD bufferCount =
        count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<platform::DWORD>(count);
    platform::WSABUF *wsabufs = reinterpret_cast<platform::WSABUF *>(buffers);

    // A cancelled direction stays cancelled.
    if (platform::DWORD cancelled = side.cancelled.load()) {
        OSTREL_LOG_LEVEL(g_log, failureLevel(cancelled))
            << this << " " << api << "(" << handleNumber(m_handle) << ", " << bufferCount << "): ("
            << error_t(cancelled) << ")";
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(cancelled, api);
    }
    // Registered before the call is issued, because the completion may be handled on another
    // thread before WSASend or WSARecv has even returned here.
    if (m_ioManager)
        m_ioManager->registerEvent(&side.event);
    // A null OVERLAPPED makes the call a blocking one, which is what a socket without an I/O
    // manager uses.
    platform::OVERLAPPED *overlapped = m_ioManager ? &side.event.overlapped : nullptr;
    platform::DWORD transferred = 0;
    int result;
    if (isSend) {
        result = platform::WSASend(m_handle, wsabufs, bufferCount, &transferred,
                                   static_cast<platform::DWORD>(flags), overlapped, nullptr);
    } else {
        platform::DWORD recvFlags = static_cast<platform::DWORD>(flags);
        result = platform::WSARecv(m_handle, wsabufs, bufferCount, &transferred, &recvFlags,
                                   overlapped, nullptr);
        // Hands the flags that WSARecv wrote back to the caller of receive.
        flags = static_cast<int>(recvFlags);
    }
    platform::DWORD error = result == 0 ? 0 : platform::GetLastError();
    // With an I/O manager, ERROR_IO_PENDING means that the operation is under way and is not a
    // failure. After another error no completion follows, so the registration made above is taken
    // back before throwing.
    if (result != 0 && (!m_ioManager || error != platform::ERROR_IO_PENDING)) {
        OSTREL_LOG_LEVEL(g_log, failureLevel(error))
            << this << " " << api << "(" << handleNumber(m_handle) << ", " << bufferCount << "): ("
            << error_t(error) << ")";
        if (m_ioManager)
            m_ioManager->unregisterEvent(&side.event);
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, api);
    }
    if (m_ioManager) {
        // Loaded once for each operation, so a new time-out applies from the next transfer and not
        // to one already waiting.
        const unsigned long long timeout = isSend ? m_sendTimeout.load() : m_receiveTimeout.load();
        error = overlappedWait(side, timeout, result == 0, false, false);
        if (error) {
            OSTREL_LOG_LEVEL(g_log, failureLevel(error))
                << this << " " << api << "(" << handleNumber(m_handle) << ", " << bufferCount
                << "): (" << error_t(error) << ")";
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, api);
        }
        // If the call succeeded at once and no packet follows, transferred was filled by the call
        // itself. Otherwise the byte count comes from InternalHigh, where the completed operation
        // leaves it.
        if (!(result == 0 && m_skipCompletionPortOnSuccess))
            transferred = static_cast<platform::DWORD>(side.event.overlapped.InternalHigh);
    }
    OSTREL_LOG_DEBUG(g_log) << this << " " << api << "(" << handleNumber(m_handle) << ", "
                            << bufferCount << "): " << transferred;
    return transferred;
}

size_t Socket::send(const iovec *buffers, size_t count, int flags)
{
    // doIO serves both directions and so takes a mutable array, but the send branch only passes it
    // to WSASend, which reads it. flags is this function's own copy, so doIO's reference does not
    // reach the caller's variable.
    return doIO<true>(const_cast<iovec *>(buffers), count, flags);
}

size_t Socket::receive(iovec *buffers, size_t count, int &flags)
{
    return doIO<false>(buffers, count, flags);
}

void Socket::cancelSend()
{
    cancelTransfer(m_send, " cancelSend(");
}

void Socket::cancelReceive()
{
    // This log line has no blank between the object and the call.
    cancelTransfer(m_receive, "cancelReceive(");
}

// Marks the direction first, so that later transfers fail at the check in doIO, then aborts the
// one in progress, whose completion wakes its fiber. Without an I/O manager there is only the
// mark: a call that is already blocking its thread is not interrupted.
void Socket::cancelTransfer(Side &side, const char *logText)
{
    if (!side.cancel(platform::ERROR_OPERATION_ABORTED))
        return;
    OSTREL_LOG_VERBOSE(g_log) << this << logText << handleNumber(m_handle) << ")";
    if (m_ioManager)
        m_ioManager->cancelEvent(m_handle, &side.event);
}

// The event-select wait of the connect and accept fallbacks

bool Socket::eventSelectWait(bool isConnect, const Address *to, platform::SOCKET *accepted)
{
    // Starts a connect or accept on the socket and, if it would block, parks the fiber until the
    // event fires, a canceller wakes it or the time-out runs. Returns true when the call finished
    // at once, and false when the event fired and the caller still has to fetch the outcome.
    // Failure, cancellation and time-out are thrown.
    Side &side = isConnect ? m_send : m_receive;
    const char *api = isConnect ? "connect" : "accept";
    // The failure line of the call this wait stands for.
    auto logFailure = [&](platform::DWORD error) {
        if (isConnect)
            OSTREL_LOG_LEVEL(g_log, failureLevel(error))
                << this << " connect(" << handleNumber(m_handle) << ", " << *to << "): ("
                << error_t(error) << ")";
        else
            OSTREL_LOG_LEVEL(g_log, failureLevel(error))
                << this << " accept(" << handleNumber(m_handle) << "): (" << error_t(error) << ")";
    };
    // One manual-reset event, created unsignalled on first use and kept for the socket's lifetime.
    // registerForRemoteCloseLocked uses the same event later for the close watch.
    if (!m_event) {
        m_event = platform::CreateEventW(nullptr, 1, 0, nullptr);
        if (!m_event)
            OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("CreateEventW");
    }
    // A manual-reset event stays signalled after an earlier accept, and would end this wait before
    // a new connection has arrived.
    if (!isConnect && !platform::ResetEvent(m_event))
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("ResetEvent");
    // Selecting events also puts the socket into non-blocking mode, which is why the call below
    // can answer WSAEWOULDBLOCK. It comes before that call so that a connection arriving in
    // between still signals the event.
    if (platform::WSAEventSelect(m_handle, m_event,
                                 isConnect ? platform::FD_CONNECT : platform::FD_ACCEPT) != 0)
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("WSAEventSelect");

    if (isConnect) {
        if (platform::connect(m_handle, to->sockAddr(), to->sockAddrLength()) == 0)
            return true;
    } else {
        *accepted = platform::accept(m_handle, nullptr, nullptr);
        if (*accepted != platform::INVALID_SOCKET)
            return true;
    }
    platform::DWORD error = platform::GetLastError();
    if (error != platform::WSAEWOULDBLOCK) {
        logFailure(error);
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, api);
    }

    // The I/O manager schedules this fiber once when the event is signalled.
    m_ioManager->registerEvent(m_event, boost::function<void()>(), false);
    unsigned long long sequence;
    {
        // Publishes the parked fiber for cancelIo, cancelConnect and cancelAccept, which look at
        // these fields under the same mutex. There is one set of them, so a socket can hold one
        // event-select wait at a time. The event may already have fired; scheduling a fiber that
        // has not yielded yet is allowed by the scheduler.
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_fiber = Fiber::current();
        m_scheduler = Scheduler::current();
        m_parkedSide = &side;
        m_unregistered = false;
        m_rescheduled = false;
        sequence = ++side.sequence;
        side.waiting = true;
    }

    // Every wake-up this fiber is owed must be taken before it goes on: the event's (unless its
    // registration was removed before it fired) and a canceller's.
    auto endWait = [&](bool yielded) {
        bool rescheduled, removedByCanceller;
        {
            std::lock_guard<std::mutex> lock(m_waitMutex);
            m_fiber.reset();
            m_scheduler = nullptr;
            m_parkedSide = nullptr;
            side.waiting = false;
            rescheduled = m_rescheduled;
            removedByCanceller = m_unregistered;
        }
        bool removedBySelf = false;
        // Needed when the fiber never yielded: a registration that can still be removed will not
        // schedule it, while one that has already fired will.
        if (!yielded)
            removedBySelf = m_ioManager->unregisterEvent(m_event) > 0;
        // Counts the wake-ups still to be absorbed; one left over would resume this fiber in some
        // later, unrelated wait. Event only, after a yield: 1 + 0 - 1 = 0. Canceller that removed
        // the registration: 0 + 1 - 1 = 0. Canceller that came after the event had fired: 1 + 1 -
        // 1 = 1, so the fiber yields once more.
        int owed = (removedByCanceller || removedBySelf ? 0 : 1) + (rescheduled ? 1 : 0);
        if (yielded)
            --owed;
        for (; owed > 0; --owed)
            Scheduler::yieldTo();
    };

    // A canceller that ran before the fields above were set found nobody to wake. Its code is seen
    // here, before the fiber parks; without this check the wait could go on with no one left to
    // end it.
    if (platform::DWORD cancelled = side.cancelled.load()) {
        endWait(false);
        logFailure(cancelled);
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(cancelled, api);
    }

    Timer::ptr timer;
    // This time-out runs cancelIo, which records WSAETIMEDOUT as the side's cancel code, and the
    // check after the yield throws it. That differs from onOverlappedTimeout, which leaves the
    // code alone: after a time-out here the direction stays cancelled.
    const unsigned long long timeout = isConnect ? m_sendTimeout.load() : m_receiveTimeout.load();
    if (timeout != ~0ull)
        timer = m_ioManager->registerConditionalTimer(
            timeout, boost::bind(&Socket::cancelIo, this, &side, platform::WSAETIMEDOUT, sequence),
            boost::weak_ptr<void>(shared_from_this()));
    Scheduler::yieldTo();
    if (timer)
        timer->cancel();
    endWait(true);

    if (platform::DWORD cancelled = side.cancelled.load()) {
        logFailure(cancelled);
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(cancelled, api);
    }
    return false;
}

// The caller must hold m_waitMutex. m_rescheduled limits a wait to one wake-up from cancellers,
// even if a time-out and a cancel call both come. Whether the event's registration was still there
// to remove is kept in m_unregistered, because endWait needs it to count the wake-ups it is owed.
void Socket::wakeParkedLocked()
{
    if (!m_event || !m_scheduler || !m_fiber || m_rescheduled)
        return;
    m_unregistered = m_ioManager->unregisterEvent(m_event) > 0;
    m_rescheduled = true;
    m_scheduler->schedule(m_fiber);
}

// The time-out handler of eventSelectWait. The error given here becomes the side's cancel code and
// so the one the woken fiber throws. Checking and waking under one lock keeps the wait from
// ending, and another from starting, in between.
void Socket::cancelIo(Side *side, platform::DWORD error, unsigned long long sequence)
{
    std::lock_guard<std::mutex> lock(m_waitMutex);
    // Only the wait this timer was set for; a late timer leaves the socket alone.
    if (!side->waiting || side->sequence != sequence || m_parkedSide != side)
        return;
    if (!side->cancel(error))
        return;
    OSTREL_LOG_VERBOSE(g_log) << this << " cancelIo(" << handleNumber(m_handle) << ")";
    wakeParkedLocked();
}

// Marks m_send, which connect shares with send, so a later send on this socket fails with the same
// code.
void Socket::cancelConnect()
{
    if (!m_send.cancel(platform::ERROR_OPERATION_ABORTED))
        return;
    OSTREL_LOG_VERBOSE(g_log) << this << " cancelConnect(" << handleNumber(m_handle) << ")";
    if (!m_ioManager)
        return;
    // Both ways of waiting are covered, because connect can end up in the event-select wait even
    // with ConnectEx enabled: for other address families, or when ConnectEx answers WSAEINVAL.
    if (m_useConnectEx && pConnectEx)
        m_ioManager->cancelEvent(m_handle, &m_send.event);
    std::lock_guard<std::mutex> lock(m_waitMutex);
    // The parked fiber may belong to the other direction; a cancelled connect must not wake a
    // waiting accept.
    if (m_parkedSide == &m_send)
        wakeParkedLocked();
}

// The counterpart of cancelConnect for m_receive, which accept shares with receive. Here too the
// overlapped and the event-select wait are both covered, since accept falls back when AcceptEx
// answers WSAENOTSOCK.
void Socket::cancelAccept()
{
    if (!m_receive.cancel(platform::ERROR_OPERATION_ABORTED))
        return;
    if (!m_ioManager)
        return;
    if (m_useAcceptEx && pAcceptEx)
        m_ioManager->cancelEvent(m_handle, &m_receive.event);
    std::lock_guard<std::mutex> lock(m_waitMutex);
    if (m_parkedSide == &m_receive)
        wakeParkedLocked();
}

// Connect

void Socket::connect(const Address &to)
{
    // The blocking way returns without finishConnect. The socket is then not marked as connected,
    // and onRemoteClose starts no watch, which would need the I/O manager.
    if (!m_ioManager) {
        if (platform::connect(m_handle, to.sockAddr(), to.sockAddrLength()) != 0) {
            const platform::DWORD error = platform::GetLastError();
            OSTREL_LOG_ERROR(g_log) << this << " connect(" << handleNumber(m_handle) << ", " << to
                                    << "): (" << error_t(error) << ")";
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "connect");
        }
        OSTREL_LOG_INFO(g_log) << this << " connect(" << handleNumber(m_handle) << ", " << to
                               << ") local: " << *localAddress();
        return;
    }
    // Families without a wildcard address to bind to take the event-select path.
    if (m_useConnectEx && pConnectEx && (m_family == AF_INET || m_family == AF_INET6)) {
        // ConnectEx works only on a bound socket, so one that bind has not handled is bound to the
        // wildcard address first. That address is not put into m_localAddress, so the localAddress
        // call after connecting asks the system for the one really in use.
        if (!m_localAddress) {
            Address::ptr wildcard = emptyAddress();
            if (platform::bind(m_handle, wildcard->sockAddr(), wildcard->sockAddrLength()) != 0) {
                const platform::DWORD error = platform::GetLastError();
                OSTREL_LOG_ERROR(g_log) << this << " bind(" << handleNumber(m_handle) << ", "
                                        << *wildcard << "): (" << error_t(error) << ")";
                OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "bind");
            }
            OSTREL_LOG_DEBUG(g_log)
                << this << " bind(" << handleNumber(m_handle) << ", " << *wildcard << ")";
        }
        m_ioManager->registerEvent(&m_send.event);
        // There are three outcomes: TRUE means connected already, ERROR_IO_PENDING means that a
        // completion will follow, and another error means that nothing was started. In the last
        // case the registration has to be removed before the function throws or falls back.
        if (pConnectEx(m_handle, to.sockAddr(), to.sockAddrLength(), nullptr, 0, nullptr,
                       &m_send.event.overlapped)) {
            platform::DWORD error = overlappedWait(m_send, m_sendTimeout.load(), true, true, false);
            if (error) {
                OSTREL_LOG_LEVEL(g_log, failureLevel(error))
                    << this << " ConnectEx(" << handleNumber(m_handle) << ", " << to << "): ("
                    << error_t(error) << ")";
                OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "ConnectEx");
            }
        } else {
            platform::DWORD error = platform::GetLastError();
            if (error == platform::ERROR_IO_PENDING) {
                error = overlappedWait(m_send, m_sendTimeout.load(), false, true, false);
                if (error) {
                    OSTREL_LOG_LEVEL(g_log, failureLevel(error))
                        << this << " ConnectEx(" << handleNumber(m_handle) << ", " << to << "): ("
                        << error_t(error) << ")";
                    OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "ConnectEx");
                }
            } else {
                m_ioManager->unregisterEvent(&m_send.event);
                if (error != platform::WSAEINVAL) {
                    OSTREL_LOG_LEVEL(g_log, failureLevel(error))
                        << this << " ConnectEx(" << handleNumber(m_handle) << ", " << to << "): ("
                        << error_t(error) << ")";
                    OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "ConnectEx");
                }
                // Refused for this socket: the event-select way instead.
                connectEventSelect(to);
                return;
            }
        }
        OSTREL_LOG_INFO(g_log) << this << " connectEX(" << handleNumber(m_handle) << ", " << to
                               << ") local: " << *localAddress();
        // A socket connected by ConnectEx needs this before calls such as shutdown and getpeername
        // work on it.
        setOption(SOL_SOCKET, platform::SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);
        finishConnect();
        return;
    }
    connectEventSelect(to);
}

// Completes what eventSelectWait began. After a wait, the fired event says only that the connect
// is over, so its result is still to be read.
void Socket::connectEventSelect(const Address &to)
{
    if (eventSelectWait(true, &to, nullptr)) {
        OSTREL_LOG_INFO(g_log) << this << " connectEX(" << handleNumber(m_handle) << ", " << to
                               << ") local: " << *localAddress();
        // A connect that succeeds at once is as connected as any other.
        finishConnect();
        return;
    }
    platform::WSANETWORKEVENTS events;
    // The null event handle leaves m_event as it is; registerForRemoteCloseLocked resets it before
    // using it again.
    if (platform::WSAEnumNetworkEvents(m_handle, nullptr, &events) != 0)
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("WSAEnumNetworkEvents");
    platform::DWORD result;
    // The recorded FD_CONNECT event carries the connect's error code, 0 for success. If no such
    // event is recorded, the socket's pending error from SO_ERROR decides instead.
    if (events.lNetworkEvents & platform::FD_CONNECT) {
        result = static_cast<platform::DWORD>(events.iErrorCode[platform::FD_CONNECT_BIT]);
    } else {
        int error = 0;
        size_t length = sizeof(error);
        getOption(SOL_SOCKET, SO_ERROR, &error, &length);
        result = static_cast<platform::DWORD>(error);
    }
    if (result) {
        OSTREL_LOG_LEVEL(g_log, failureLevel(result))
            << this << " connect(" << handleNumber(m_handle) << ", " << to << "): ("
            << error_t(result) << ")";
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(result, "connect");
    }
    // A success says where from, as every other connect line does, not the text of error 0.
    OSTREL_LOG_INFO(g_log) << this << " connect(" << handleNumber(m_handle) << ", " << to
                           << ") local: " << *localAddress();
    finishConnect();
}

// Accept

Socket::ptr Socket::accept()
{
    // The constructors keep the family and protocol but only pass the type on, so the listening
    // socket is asked for it. The new socket shares this one's I/O manager.
    int type = 0;
    size_t length = sizeof(type);
    getOption(SOL_SOCKET, SO_TYPE, &type, &length);
    ptr target(new Socket(m_ioManager, m_family, type, m_protocol, 0));
    accept(*target);
    return target;
}

// Puts the next connection into target, by a blocking call, by AcceptEx or by acceptEventSelect.
// The last two need target to have an I/O manager of its own, since the accepted handle is
// registered there.
void Socket::accept(Socket &target)
{
    if (!m_ioManager) {
        platform::SOCKET accepted = platform::accept(m_handle, nullptr, nullptr);
        if (accepted == platform::INVALID_SOCKET) {
            const platform::DWORD error = platform::GetLastError();
            OSTREL_LOG_ERROR(g_log)
                << this << " accept(" << handleNumber(m_handle)
                << "): " << handleNumber(platform::INVALID_SOCKET) << " (" << error_t(error) << ")";
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "accept");
        }
        // target takes over the accepted handle, so one it already had must be closed first or it
        // would leak.
        if (target.m_handle != platform::INVALID_SOCKET)
            platform::closesocket(target.m_handle);
        target.m_handle = accepted;
        OSTREL_LOG_INFO(g_log) << this << " accept(" << handleNumber(m_handle)
                               << "): " << handleNumber(accepted) << " (" << *target.remoteAddress()
                               << ", " << &target << ")";
        return;
    }
    if (m_useAcceptEx && pAcceptEx) {
        // Holds the local and the remote address. With a sockaddr_storage of 128 bytes, each part
        // has 144 bytes and the array 288. It lives on this fiber's stack, so the function must
        // not return while the accept is pending.
        alignas(8) unsigned char addresses[2 * kAcceptAddressLength];
        platform::DWORD bytes = 0;
        m_ioManager->registerEvent(&m_receive.event);
        bool fallback = false;
        platform::DWORD error = 0;
        // The receive length of 0 makes the accept complete as soon as a client connects, without
        // waiting for its first data.
        if (pAcceptEx(m_handle, target.m_handle, addresses, 0, kAcceptAddressLength,
                      kAcceptAddressLength, &bytes, &m_receive.event.overlapped)) {
            error = overlappedWait(m_receive, m_receiveTimeout.load(), true, true, true);
        } else {
            error = platform::GetLastError();
            if (error == platform::ERROR_IO_PENDING) {
                error = overlappedWait(m_receive, m_receiveTimeout.load(), false, true, true);
            } else {
                m_ioManager->unregisterEvent(&m_receive.event);
                // AcceptEx needs a usable handle in target. acceptEventSelect does not, as it
                // stores the handle that accept returns, so this error leads there instead of
                // being thrown.
                if (error == platform::WSAENOTSOCK) {
                    fallback = true;
                } else {
                    OSTREL_LOG_LEVEL(g_log, failureLevel(error))
                        << this << " AcceptEx(" << handleNumber(m_handle) << "):  ("
                        << error_t(error) << ")";
                    OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "AcceptEx");
                }
            }
        }
        if (!fallback) {
            if (error) {
                OSTREL_LOG_LEVEL(g_log, failureLevel(error))
                    << this << " AcceptEx(" << handleNumber(m_handle) << "): (" << error_t(error)
                    << ")";
                OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "AcceptEx");
            }
            if (pGetAcceptExSockaddrs) {
                sockaddr *local = nullptr, *remote = nullptr;
                int localLength = 0, remoteLength = 0;
                pGetAcceptExSockaddrs(addresses, 0, kAcceptAddressLength, kAcceptAddressLength,
                                      &local, &localLength, &remote, &remoteLength);
                // Filling the cache here lets the log line below print the peer without calling
                // getpeername, which does not work on such a socket until the accept context has
                // been set.
                if (remote && remoteLength > 0)
                    target.m_remoteAddress = Address::create(remote, remoteLength);
            }
            OSTREL_LOG_INFO(g_log) << this << " AcceptEx(" << handleNumber(m_handle)
                                   << "): " << handleNumber(target.m_handle) << " ("
                                   << *target.remoteAddress() << ", " << &target << ")";
            // Ties the new socket to the listening one, whose handle is the option's value. Until
            // then calls such as getsockname, getpeername and shutdown do not work on it.
            target.setOption(SOL_SOCKET, platform::SO_UPDATE_ACCEPT_CONTEXT, &m_handle,
                             sizeof(m_handle));
            // The constructor that accept() uses opens the handle without registering it. If this
            // throws, target still owns the handle and closes it in its destructor.
            target.m_ioManager->registerFile(target.m_handle);
            target.m_skipCompletionPortOnSuccess =
                pSetFileCompletionNotificationModes(
                    target.m_handle, platform::FILE_SKIP_COMPLETION_PORT_ON_SUCCESS |
                                         platform::FILE_SKIP_SET_EVENT_ON_HANDLE) != 0;
            target.finishConnect();
            return;
        }
    }
    acceptEventSelect(target);
}

void Socket::acceptEventSelect(Socket &target)
{
    platform::SOCKET accepted = platform::INVALID_SOCKET;
    // True means that accept delivered a connection at once, already in accepted. False means that
    // the event fired, and the connection must now be taken with a second call, which can still
    // fail.
    if (!eventSelectWait(false, nullptr, &accepted)) {
        accepted = platform::accept(m_handle, nullptr, nullptr);
        if (accepted == platform::INVALID_SOCKET) {
            const platform::DWORD error = platform::GetLastError();
            OSTREL_LOG_ERROR(g_log)
                << this << " accept(" << handleNumber(m_handle)
                << "): " << handleNumber(platform::INVALID_SOCKET) << " (" << error_t(error) << ")";
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "accept");
        }
    }
    // target does not own the new handle yet, so it is closed here on failure. Registering before
    // target's old handle is replaced also leaves target unchanged when this throws.
    try {
        target.m_ioManager->registerFile(accepted);
    } catch (...) {
        platform::closesocket(accepted);
        throw;
    }
    if (target.m_handle != platform::INVALID_SOCKET)
        platform::closesocket(target.m_handle);
    target.m_handle = accepted;
    OSTREL_LOG_INFO(g_log) << this << " accept(" << handleNumber(m_handle)
                           << "): " << handleNumber(accepted) << " (" << *target.remoteAddress()
                           << ", " << &target << ")";
    target.m_skipCompletionPortOnSuccess =
        pSetFileCompletionNotificationModes(accepted,
                                            platform::FILE_SKIP_COMPLETION_PORT_ON_SUCCESS |
                                                platform::FILE_SKIP_SET_EVENT_ON_HANDLE) != 0;
    target.finishConnect();
}

// Remote close

boost::signals2::connection Socket::onRemoteClose(const boost::signals2::slot<void()> &slot)
{
    // finishConnect takes the same mutex, so whichever of the two comes second starts the watch. A
    // slot added before the connection is made is therefore not missed, nor is one added while
    // connect is finishing.
    std::lock_guard<std::mutex> lock(m_remoteCloseMutex);
    boost::signals2::connection result = m_onRemoteClose.connect(slot);
    if (m_isConnected && !m_isRegisteredForRemoteClose)
        registerForRemoteCloseLocked();
    return result;
}

// The last step of connect and accept on sockets with an I/O manager. It marks the socket as
// connected and starts the close watch if listeners were added beforehand.
void Socket::finishConnect()
{
    std::lock_guard<std::mutex> lock(m_remoteCloseMutex);
    m_isConnected = true;
    if (!m_onRemoteClose.empty() && !m_isRegisteredForRemoteClose)
        registerForRemoteCloseLocked();
}

// The caller holds m_remoteCloseMutex, and the socket must be owned by a shared_ptr, because
// shared_from_this() throws otherwise.
void Socket::registerForRemoteCloseLocked()
{
    if (!m_event) {
        m_event = platform::CreateEventW(nullptr, 1, 0, nullptr);
        if (!m_event)
            OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("CreateEventW");
    }
    // The event can still be signalled from the connect or accept wait, and the new registration
    // would then report a close that has not happened.
    if (!platform::ResetEvent(m_event))
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("ResetEvent");
    // A new selection replaces the earlier one, so FD_CONNECT or FD_ACCEPT no longer signals the
    // event.
    if (platform::WSAEventSelect(m_handle, m_event, platform::FD_CLOSE) != 0)
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("WSAEventSelect");
    // Binding a weak pointer keeps the registration from owning the socket; a strong one would
    // hold the socket alive until its peer closed.
    m_ioManager->registerEvent(
        m_event, boost::bind(&Socket::callOnRemoteClose, weak_ptr(shared_from_this())), false);
    // Stays set after the one report, so that a socket reports a remote close at most once.
    m_isRegisteredForRemoteClose = true;
}

void Socket::callOnRemoteClose(weak_ptr self)
{
    // Holds the socket for the length of the call, so it cannot be destroyed while its slots run.
    // If it is already gone, there is nobody to tell.
    ptr socket = self.lock();
    if (!socket)
        return;
    {
        // A shutdown since the report was queued ended the watch.
        std::lock_guard<std::mutex> lock(socket->m_remoteCloseMutex);
        if (!socket->m_isRegisteredForRemoteClose)
            return;
    }
    // Called after the mutex is released, so a slot may call shutdown or onRemoteClose on this
    // socket; both lock the same mutex and would otherwise deadlock.
    socket->m_onRemoteClose();
}

}  // namespace Ostrel
