// Socket calls around the overlapped transfers: creation, addresses, options, the plain connect
// and accept, and event selection.
#include "platform/winsock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/socketio.h"
#include "platform/waitable.h"

namespace platform {

namespace {

int fail(DWORD code)
{
    SetLastError(code);
    return SOCKET_ERROR;
}

int failErrno(int err)
{
    // A send side that can no longer send reads as Winsock's shut-down error, not a pipe error.
    return fail(err == EPIPE ? WSAESHUTDOWN : errnoToWin(err));
}

int succeed()
{
    SetLastError(ERROR_SUCCESS);
    return 0;
}

// The descriptor of a socket handle, or -1 with the last error set.
int socketFd(SOCKET s)
{
    int fd = handleFd(s);
    if (fd < 0) {
        SetLastError(WSAENOTSOCK);
        return -1;
    }
    return fd;
}

// Runs call on the descriptor of a socket handle; call returns < 0 with errno on failure.
template <class F>
int onSocketFd(SOCKET s, F call)
{
    int fd = socketFd(s);
    if (fd < 0)
        return SOCKET_ERROR;
    if (call(fd) < 0)
        return failErrno(errno);
    return succeed();
}

// getsockname and getpeername: an address and its length into the caller's buffer.
int socketAddress(SOCKET s, sockaddr *name, int *nameLength,
                  int (*query)(int, sockaddr *, socklen_t *))
{
    int fd = socketFd(s);
    if (fd < 0)
        return SOCKET_ERROR;
    if (!name || !nameLength || *nameLength < 0)
        return fail(WSAEFAULT);
    socklen_t len = static_cast<socklen_t>(*nameLength);
    if (query(fd, name, &len) < 0)
        return failErrno(errno);
    *nameLength = static_cast<int>(len);
    return succeed();
}

// A handle for a new socket descriptor, with the last error cleared.
SOCKET adoptSocket(int fd)
{
    HANDLE handle = adoptFd(fd, FdKind::Socket);
    if (handle == INVALID_HANDLE_VALUE)
        return INVALID_SOCKET;
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// Waits until the descriptor is ready for events; false with errno on failure.
bool waitReady(int fd, short events)
{
    for (;;) {
        pollfd p = {fd, events, 0};
        int rc = ::poll(&p, 1, -1);
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return false;
    }
}

const long kSupportedEvents = FD_ACCEPT | FD_CONNECT | FD_CLOSE;

// What is known of a socket beyond its handle: its mode and its event selection.
struct SocketState
{
    bool nonBlocking = false;
    bool connectStarted = false;
    std::uint64_t id = 0;  // epoll key of the current selection; 0 when none
    HANDLE event = nullptr;
    long selected = 0;
    long recorded = 0;  // handed out by WSAEnumNetworkEvents
    long fired = 0;  // recorded since the last re-enabling, so not recorded again
    int errors[FD_MAX_EVENTS] = {};
    bool inEpoll = false;
    int fd = -1;
};

// The process-wide registry of socket states and the thread that signals selected events.
class Selector
{
public:
    static Selector &instance()
    {
        // Never destroyed: the signalling thread may still run while the process exits.
        static Selector *selector = new Selector;
        return *selector;
    }

    std::mutex mutex;
    std::unordered_map<SOCKET, SocketState> states;

    // Called with the mutex held.
    DWORD select(SOCKET s, int fd, HANDLE event, long events)
    {
        SocketState &state = states[s];
        disarm(state);
        state.nonBlocking = true;
        state.event = event;
        state.selected = events;
        state.recorded = 0;
        state.fired = 0;
        std::memset(state.errors, 0, sizeof(state.errors));
        state.fd = fd;
        state.id = events ? ++m_nextId : 0;
        if (!events)
            return ERROR_SUCCESS;
        if (DWORD error = start())
            return error;
        m_byId[state.id] = s;
        return arm(state);
    }

    // Called with the mutex held: stops watching the socket and forgets it.
    void forget(SOCKET s)
    {
        auto it = states.find(s);
        if (it == states.end())
            return;
        disarm(it->second);
        states.erase(it);
    }

    // Called with the mutex held, after something changed what the socket waits for.
    DWORD arm(SocketState &state)
    {
        if (!state.id)
            return ERROR_SUCCESS;
        std::uint32_t events = 0;
        long open = state.selected & ~state.fired;
        if (open & FD_ACCEPT)
            events |= EPOLLIN;
        if ((open & FD_CONNECT) && state.connectStarted)
            events |= EPOLLOUT;
        if (open & FD_CLOSE)
            events |= EPOLLRDHUP;
        if (!events) {
            // Hang-up and error are reported even for an empty set (a socket that has not
            // connected yet reads as hung up), so the descriptor leaves the set instead.
            removeFromEpoll(state);
            return ERROR_SUCCESS;
        }
        epoll_event ev = {};
        ev.events = events | EPOLLONESHOT;
        ev.data.u64 = state.id;
        int op = state.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        int rc = ::epoll_ctl(m_epoll, op, state.fd, &ev);
        // The descriptor may have been replaced under the same number (accept into an existing
        // socket) or be there already: try the other operation once.
        if (rc < 0 && (errno == ENOENT || errno == EEXIST))
            rc = ::epoll_ctl(m_epoll, errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, state.fd,
                             &ev);
        if (rc < 0)
            return errnoToWin(errno);
        state.inEpoll = true;
        return ERROR_SUCCESS;
    }

private:
    Selector() = default;

    void disarm(SocketState &state)
    {
        removeFromEpoll(state);
        if (state.id)
            m_byId.erase(state.id);
        state.id = 0;
    }

    void removeFromEpoll(SocketState &state)
    {
        if (state.inEpoll && m_epoll >= 0)
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, state.fd, nullptr);
        state.inEpoll = false;
    }

    DWORD start()
    {
        if (m_epoll >= 0)
            return ERROR_SUCCESS;
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
            return errnoToWin(errno);
        std::thread(&Selector::run, this).detach();
        return ERROR_SUCCESS;
    }

    static int soError(int fd)
    {
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
            return static_cast<int>(errnoToWin(errno));
        return error ? static_cast<int>(errnoToWin(error)) : 0;
    }

    void record(SocketState &state, long event, int bit, int error)
    {
        state.recorded |= event;
        state.fired |= event;
        state.errors[bit] = error;
    }

    void run()
    {
        epoll_event events[32];
        for (;;) {
            int n = ::epoll_wait(m_epoll, events, 32, -1);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            std::lock_guard<std::mutex> lock(mutex);
            for (int i = 0; i < n; ++i) {
                auto found = m_byId.find(events[i].data.u64);
                if (found == m_byId.end())
                    continue;  // the selection changed since this was reported
                SocketState &state = states[found->second];
                const std::uint32_t ready = events[i].events;
                const bool broken = (ready & (EPOLLERR | EPOLLHUP)) != 0;
                const long open = state.selected & ~state.fired;
                long before = state.recorded;
                if ((open & FD_ACCEPT) && (ready & EPOLLIN || broken))
                    record(state, FD_ACCEPT, FD_ACCEPT_BIT, broken ? soError(state.fd) : 0);
                if ((open & FD_CONNECT) && state.connectStarted && (ready & EPOLLOUT || broken))
                    record(state, FD_CONNECT, FD_CONNECT_BIT, soError(state.fd));
                if ((open & FD_CLOSE) && (ready & EPOLLRDHUP || broken)) {
                    int error = (ready & EPOLLERR) ? soError(state.fd) : 0;
                    record(state, FD_CLOSE, FD_CLOSE_BIT, error);
                }
                // The descriptor was disabled by the one-shot report; watch what is left.
                state.inEpoll = true;
                arm(state);
                if (state.recorded != before && state.event)
                    SetEvent(state.event);
            }
        }
    }

    int m_epoll = -1;
    std::uint64_t m_nextId = 0;
    std::unordered_map<std::uint64_t, SOCKET> m_byId;
};

bool isNonBlocking(SOCKET s)
{
    Selector &selector = Selector::instance();
    std::lock_guard<std::mutex> lock(selector.mutex);
    auto it = selector.states.find(s);
    return it != selector.states.end() && it->second.nonBlocking;
}

// Taking (or trying to take) a connection lets FD_ACCEPT be recorded again.
void rearmAccept(SOCKET s)
{
    Selector &selector = Selector::instance();
    std::lock_guard<std::mutex> lock(selector.mutex);
    auto it = selector.states.find(s);
    if (it != selector.states.end()) {
        it->second.fired &= ~FD_ACCEPT;
        selector.arm(it->second);
    }
}

}  // namespace

SOCKET socket(int family, int type, int protocol)
{
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        failErrno(errno);
        return INVALID_SOCKET;
    }
    return adoptSocket(fd);
}

int closesocket(SOCKET s)
{
    {
        Selector &selector = Selector::instance();
        std::lock_guard<std::mutex> lock(selector.mutex);
        selector.forget(s);
    }
    if (!CloseHandle(s))
        return SOCKET_ERROR;
    return succeed();
}

int bind(SOCKET s, const sockaddr *name, int nameLength)
{
    return onSocketFd(s,
                      [&](int fd) { return ::bind(fd, name, static_cast<socklen_t>(nameLength)); });
}

int listen(SOCKET s, int backlog)
{
    return onSocketFd(s, [&](int fd) { return ::listen(fd, backlog); });
}

int connect(SOCKET s, const sockaddr *name, int nameLength)
{
    int fd = socketFd(s);
    if (fd < 0)
        return SOCKET_ERROR;
    const bool nonBlocking = isNonBlocking(s);
    int rc;
    do {
        rc = ::connect(fd, name, static_cast<socklen_t>(nameLength));
    } while (rc < 0 && errno == EINTR && !nonBlocking);
    const int err = errno;
    if (rc < 0 && err != EINPROGRESS && !(err == EINTR && nonBlocking))
        return failErrno(err);
    if (nonBlocking) {
        // The connect goes on; a selected FD_CONNECT reports its end (also a connect that is
        // already done reports once, as the system does).
        Selector &selector = Selector::instance();
        std::lock_guard<std::mutex> lock(selector.mutex);
        SocketState &state = selector.states[s];
        state.connectStarted = true;
        if (DWORD error = selector.arm(state))
            return fail(error);
        if (rc < 0)
            return fail(WSAEWOULDBLOCK);
        return succeed();
    }
    if (rc < 0) {
        if (!waitReady(fd, POLLOUT))
            return failErrno(errno);
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
            return failErrno(errno);
        if (error)
            return failErrno(error);
    }
    return succeed();
}

SOCKET accept(SOCKET s, sockaddr *address, int *addressLength)
{
    int fd = socketFd(s);
    if (fd < 0)
        return INVALID_SOCKET;
    const bool nonBlocking = isNonBlocking(s);
    sockaddr_storage remote;
    socklen_t remoteLength;
    int newFd;
    for (;;) {
        remoteLength = sizeof(remote);
        newFd = ::accept4(fd, reinterpret_cast<sockaddr *>(&remote), &remoteLength,
                          SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (newFd >= 0)
            break;
        // A connection reset before it was taken is skipped.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && !nonBlocking) {
            if (waitReady(fd, POLLIN))
                continue;
        }
        const int err = errno;
        if (nonBlocking)
            rearmAccept(s);
        failErrno(err);
        return INVALID_SOCKET;
    }
    if (nonBlocking)
        rearmAccept(s);
    if (address && addressLength) {
        socklen_t copy = std::min<socklen_t>(remoteLength, static_cast<socklen_t>(*addressLength));
        std::memcpy(address, &remote, copy);
        *addressLength = static_cast<int>(remoteLength);
    }
    return adoptSocket(newFd);
}

int shutdown(SOCKET s, int how)
{
    return onSocketFd(s, [&](int fd) { return ::shutdown(fd, how); });
}

int getsockopt(SOCKET s, int level, int option, void *value, int *length)
{
    int fd = socketFd(s);
    if (fd < 0)
        return SOCKET_ERROR;
    if (!value || !length || *length < 0)
        return fail(WSAEFAULT);
    socklen_t len = static_cast<socklen_t>(*length);
    if (::getsockopt(fd, level, option, value, &len) < 0)
        return failErrno(errno);
    *length = static_cast<int>(len);
    if (level == SOL_SOCKET && option == SO_ERROR && len >= sizeof(int)) {
        int error;
        std::memcpy(&error, value, sizeof(error));
        error = error ? static_cast<int>(errnoToWin(error)) : 0;
        std::memcpy(value, &error, sizeof(error));
    }
    return succeed();
}

int setsockopt(SOCKET s, int level, int option, const void *value, int length)
{
    return onSocketFd(s, [&](int fd) {
        // A connection here already carries its context: nothing to update.
        if (level == SOL_SOCKET &&
            (option == SO_UPDATE_ACCEPT_CONTEXT || option == SO_UPDATE_CONNECT_CONTEXT))
            return 0;
        return ::setsockopt(fd, level, option, value, static_cast<socklen_t>(length));
    });
}

int getsockname(SOCKET s, sockaddr *name, int *nameLength)
{
    return socketAddress(s, name, nameLength, ::getsockname);
}

int getpeername(SOCKET s, sockaddr *name, int *nameLength)
{
    return socketAddress(s, name, nameLength, ::getpeername);
}

int WSAEventSelect(SOCKET s, HANDLE event, long networkEvents)
{
    int fd = socketFd(s);
    if (fd < 0)
        return SOCKET_ERROR;
    if (networkEvents & ~kSupportedEvents)
        return fail(WSAEOPNOTSUPP);
    if (networkEvents && waitableFd(event) < 0)
        return fail(WSAEINVAL);
    Selector &selector = Selector::instance();
    std::lock_guard<std::mutex> lock(selector.mutex);
    if (DWORD error = selector.select(s, fd, event, networkEvents))
        return fail(error);
    return succeed();
}

int WSAEnumNetworkEvents(SOCKET s, HANDLE event, WSANETWORKEVENTS *networkEvents)
{
    if (socketFd(s) < 0)
        return SOCKET_ERROR;
    if (!networkEvents)
        return fail(WSAEFAULT);
    std::memset(networkEvents, 0, sizeof(*networkEvents));
    Selector &selector = Selector::instance();
    std::lock_guard<std::mutex> lock(selector.mutex);
    auto it = selector.states.find(s);
    if (it != selector.states.end()) {
        networkEvents->lNetworkEvents = it->second.recorded;
        std::memcpy(networkEvents->iErrorCode, it->second.errors, sizeof(it->second.errors));
        it->second.recorded = 0;
    }
    if (event && !ResetEvent(event))
        return SOCKET_ERROR;
    return succeed();
}

}  // namespace platform
