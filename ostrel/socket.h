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
#include "platform/winerror.h"

namespace Ostrel {

class Socket : public boost::enable_shared_from_this<Socket>, boost::noncopyable
{
public:
    typedef boost::shared_ptr<Socket> ptr;
    typedef boost::weak_ptr<Socket> weak_ptr;

    // A blocking socket.
    Socket(int family, int type, int protocol = 0);
    ~Socket();

    void bind(const Address &address);
    void connect(const Address &to);
    // Every caller passes the largest backlog; the system cuts it to its limit.
    void listen(int backlog = 0x7FFFFFFF);

    // One connection into target, a socket made for it (see the accept () form).
    void accept(Socket &target);
    // One connection, as a new socket of this socket's kind.
    ptr accept();

    // SD_RECEIVE (0), SD_SEND (1) or SD_BOTH (2). Ends the remote-close watch.
    void shutdown(int how = 2);

    void getOption(int level, int option, void *value, size_t *length);
    void setOption(int level, int option, const void *value, size_t length);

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

private:
    // An accept target: a socket without a handle, filled by accept.
    Socket(int family, int type, int protocol, bool acceptTarget);

    template <bool isSend>
    size_t doIO(iovec *buffers, size_t count, int &flags);
    Address::ptr emptyAddress() const;

    void *m_handle;
    int m_family;
    int m_protocol;
    unsigned long long m_receiveTimeout;
    unsigned long long m_sendTimeout;
    Address::ptr m_localAddress;
    Address::ptr m_remoteAddress;
};

}  // namespace Ostrel
