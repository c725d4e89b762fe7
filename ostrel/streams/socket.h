#pragma once
// The stream over a connected socket: reads and writes are receives and sends, closing a
// direction shuts it down, cancelling a read or write cancels the socket's receive or send.
#include "ostrel/socket.h"
#include "ostrel/streams/stream.h"

namespace Ostrel {

class SocketStream : public Stream
{
public:
    typedef boost::shared_ptr<SocketStream> ptr;

    // Keeps the socket alive as long as the stream lives; does not shut it down when destroyed.
    explicit SocketStream(Socket::ptr socket);

    bool canHalfClose() override { return true; }
    bool canRead() override { return true; }
    bool canWrite() override { return true; }

    void close(CloseType type = BOTH) override;
    size_t read(void *buffer, size_t length) override;
    size_t read(Buffer &buffer, size_t length) override;
    void cancelRead() override;
    size_t write(const void *buffer, size_t length) override;
    size_t write(const Buffer &buffer, size_t length) override;
    void cancelWrite() override;
    void flush(bool flushParent = true) override {}
    boost::signals2::connection
    connectRemoteClose(const boost::signals2::slot<void()> &slot) override;

    Socket::ptr socket() const { return m_socket; }

private:
    Socket::ptr m_socket;
};

}  // namespace Ostrel
