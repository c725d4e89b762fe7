#pragma once
// The framework's TCP socket. Without an I/O manager every call blocks the calling thread; with
// one, connect, accept, send and receive suspend only the calling fiber while the operation runs
// on the manager's completion port. Each direction (send: connect and send; receive: accept and
// receive) has its own time-out and its own cancellation; a cancelled direction stays cancelled.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/weak_ptr.hpp>

#include "ostrel/address.h"
#include "ostrel/buffer.h"
#include "ostrel/iomanager_iocp.h"
#include "platform/winsock.h"

namespace Ostrel {

class Fiber;
class Scheduler;

class Socket : public boost::enable_shared_from_this<Socket>, boost::noncopyable
{
public:
    typedef boost::shared_ptr<Socket> ptr;
    typedef boost::weak_ptr<Socket> weak_ptr;

    // A blocking socket.
    Socket(int family, int type, int protocol = 0);
    // A socket on the I/O manager's completion port.
    Socket(IOManager &ioManager, int family, int type, int protocol = 0);
    // Closes the handle; pending operations must have ended (owners cancel before letting go).
    ~Socket();

    void bind(const Address &address);
    // Bounded by the send time-out on a socket with an I/O manager.
    void connect(const Address &to);
    // Every caller passes the largest backlog; the system cuts it to its limit.
    void listen(int backlog = 0x7FFFFFFF);

    // One connection into target, a new socket made for it by accept (). Bounded by the receive
    // time-out on a socket with an I/O manager.
    void accept(Socket &target);
    // One connection, as a new socket of this socket's kind.
    ptr accept();

    // SD_RECEIVE (0), SD_SEND (1) or SD_BOTH (2). Ends the remote-close watch.
    void shutdown(int how = 2);

    void getOption(int level, int option, void *value, size_t *length);
    void setOption(int level, int option, const void *value, size_t length);

    // End the pending and every later operation of that kind (and of its direction) with
    // OperationAbortedException. May be called from any fiber or thread.
    void cancelAccept();
    void cancelConnect();
    void cancelSend();
    void cancelReceive();

    // Scatter/gather transfers; the count moved may be short. 0 from receive: the peer closed
    // its sending side.
    size_t send(const iovec *buffers, size_t count, int flags = 0);
    size_t receive(iovec *buffers, size_t count, int &flags);

    // Time-outs in microseconds, ~0 for none; they apply from the next operation of the side.
    unsigned long long receiveTimeout() const { return m_receiveTimeout; }
    void receiveTimeout(unsigned long long us) { m_receiveTimeout = us; }
    unsigned long long sendTimeout() const { return m_sendTimeout; }
    void sendTimeout(unsigned long long us) { m_sendTimeout = us; }

    // The addresses, asked once and kept.
    Address::ptr localAddress();
    Address::ptr remoteAddress();

    int family() const { return m_family; }

    // Calls slot, once, when the peer closes or resets the connection (sockets with an I/O
    // manager only). Listeners run on the scheduler that was current when the watch began.
    boost::signals2::connection onRemoteClose(const boost::signals2::slot<void()> &slot);

private:
    // An accept target: it gets a handle only when AcceptEx will fill it.
    Socket(IOManager *ioManager, int family, int type, int protocol, int);

    // One direction: its overlapped record, time-out and cancellation.
    struct Side
    {
        AsyncEvent event;
        std::atomic<platform::DWORD> cancelled{0};
        // Identifies the wait a time-out timer belongs to, so that a timer that fires late
        // never cancels a later operation. Under m_waitMutex.
        unsigned long long sequence = 0;
        bool waiting = false;

        // Marks the direction cancelled with error; false when it already was.
        bool cancel(platform::DWORD error)
        {
            platform::DWORD expected = 0;
            return cancelled.compare_exchange_strong(expected, error);
        }
    };

    // Opens the handle for a constructor and logs the call (a failure as an error line when
    // failureIsError); returns the call's error, which the caller raises when the handle is invalid.
    platform::DWORD openHandle(int type, bool failureIsError);

    template <bool isSend>
    size_t doIO(iovec *buffers, size_t count, int &flags);
    // The wait after an overlapped call was issued and is pending (or done at once); returns
    // the operation's Windows error.
    platform::DWORD overlappedWait(Side &side, unsigned long long timeout, bool completedAtOnce,
                                   bool connectOrAccept, bool isAccept);
    void onOverlappedTimeout(Side *side, unsigned long long sequence);
    // The connect and accept fallback: true when the call succeeded at once.
    bool eventSelectWait(bool isConnect, const Address *to, platform::SOCKET *accepted);
    void cancelIo(Side *side, platform::DWORD error, unsigned long long sequence);
    // cancelSend and cancelReceive; logText opens the log line after the object.
    void cancelTransfer(Side &side, const char *logText);
    // Wakes a fiber parked in eventSelectWait after its side was cancelled. Under m_waitMutex.
    void wakeParkedLocked();
    // Under m_remoteCloseMutex.
    void registerForRemoteCloseLocked();
    static void callOnRemoteClose(weak_ptr self);
    void connectEventSelect(const Address &to);
    void acceptEventSelect(Socket &target);
    void finishConnect();
    Address::ptr emptyAddress() const;
    // The address from query (getsockname or getpeername; api names it in errors), asked once
    // and then kept in cache.
    Address::ptr cachedAddress(Address::ptr &cache,
                               int (*query)(platform::SOCKET, sockaddr *, int *), const char *api);

    platform::SOCKET m_handle = platform::INVALID_SOCKET;
    int m_family;
    int m_protocol;
    IOManager *m_ioManager;
    std::atomic<unsigned long long> m_receiveTimeout{~0ull};
    std::atomic<unsigned long long> m_sendTimeout{~0ull};
    Address::ptr m_localAddress;
    Address::ptr m_remoteAddress;
    bool m_skipCompletionPortOnSuccess = false;
    platform::HANDLE m_event = nullptr;
    bool m_useAcceptEx;
    bool m_useConnectEx;
    // Under m_remoteCloseMutex.
    bool m_isConnected = false;
    bool m_isRegisteredForRemoteClose = false;
    Side m_send;
    Side m_receive;

    // The fiber parked in an event-select wait, and what its wakers did. Under m_waitMutex.
    std::mutex m_waitMutex;
    boost::shared_ptr<Fiber> m_fiber;
    Scheduler *m_scheduler = nullptr;
    Side *m_parkedSide = nullptr;
    bool m_unregistered = false;
    bool m_rescheduled = false;

    std::mutex m_remoteCloseMutex;
    boost::signals2::signal<void()> m_onRemoteClose;
};

}  // namespace Ostrel
