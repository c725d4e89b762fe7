/*
 * Passes stream calls on to the socket, describing the caller's memory as iovec pieces: one for a
 * raw pointer, a list of views for a Buffer. Each call makes a single receive or send and returns
 * its count, which can be below the length asked for, so callers loop.
 */
#include "ostrel/streams/socket.h"

#include <vector>

#include "ostrel/buffer.h"

namespace Ostrel {

SocketStream::SocketStream(Socket::ptr socket) : m_socket(socket) {}

void SocketStream::close(CloseType type)
{
    switch (type) {
    case READ:
        m_socket->shutdown(0);
        break;
    case WRITE:
        m_socket->shutdown(1);
        break;
    default:
        m_socket->shutdown(2);
        break;
    }
}

size_t SocketStream::read(void *buffer, size_t length)
{
    // The iovec length has 32 bits: without the cap a request of 0x100000000 bytes would be cast
    // to 0 and ask for nothing.
    iovec piece = {static_cast<std::uint32_t>(length > 0xFFFFFFFFu ? 0xFFFFFFFFu : length), buffer};
    int flags = 0;
    return m_socket->receive(&piece, 1, flags);
}

size_t SocketStream::read(Buffer &buffer, size_t length)
{
    std::vector<iovec> pieces = buffer.writeViews(length);
    int flags = 0;
    size_t received = m_socket->receive(pieces.data(), pieces.size(), flags);
    // Only the bytes received become readable; the views may have reserved more.
    buffer.commitWritten(received);
    return received;
}

void SocketStream::cancelRead()
{
    m_socket->cancelReceive();
}

size_t SocketStream::write(const void *buffer, size_t length)
{
    iovec piece = {static_cast<std::uint32_t>(length > 0xFFFFFFFFu ? 0xFFFFFFFFu : length),
                   const_cast<void *>(buffer)};
    return m_socket->send(&piece, 1);
}

size_t SocketStream::write(const Buffer &buffer, size_t length)
{
    std::vector<iovec> pieces = buffer.readViews(length);
    return m_socket->send(pieces.data(), pieces.size());
}

void SocketStream::cancelWrite()
{
    m_socket->cancelSend();
}

boost::signals2::connection
SocketStream::connectRemoteClose(const boost::signals2::slot<void()> &slot)
{
    return m_socket->onRemoteClose(slot);
}

}  // namespace Ostrel
