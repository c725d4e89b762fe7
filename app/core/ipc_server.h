#pragma once
// The status pipe that the overlay extension asks, once per item the file manager draws. The
// server owns the one pipe instance, waits for a client of this user and hands every request to
// its handler, which reads one message and answers it; it knows nothing of the request format.
#include <atomic>
#include <functional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ostrel/streams/namedpipe.h"

namespace Ostrel {
class IOManager;
class Stream;
}  // namespace Ostrel

namespace Sync {

class IPCServer
{
public:
    typedef boost::shared_ptr<IPCServer> ptr;
    typedef std::function<void(const boost::shared_ptr<Ostrel::Stream> &)> Handler;

    IPCServer(const boost::shared_ptr<Ostrel::IOManager> &ioManager, const Handler &handler,
              const std::u16string &pipeName);
    ~IPCServer();

    // Schedules the serving fiber on the I/O manager and returns at once.
    void start();
    // Ends the serving loop: cancels a pending wait and closes the pipe, on the I/O manager. Does
    // not wait for the serving fiber, which ends when its pending call fails.
    void stop();
    std::u16string pipeName() const { return m_pipeName; }

    // The serving loop (one fiber on the I/O manager).
    void runServer();
    // Serves one request; true asks for the next request on the same connection.
    bool namedPipeConnection(const boost::shared_ptr<Ostrel::NamedPipeStream> &pipe);

private:
    std::atomic<bool> m_stopping;
    boost::shared_ptr<Ostrel::IOManager> m_ioManager;
    boost::shared_ptr<Ostrel::NamedPipeStream> m_pipe;
    Handler m_handler;
    std::u16string m_pipeName;
};

}  // namespace Sync
