#pragma once
// The localhost command server: local programs of this user run console commands over TCP. It
// listens on 127.0.0.1 and ::1 at one port, reads one request line per connection (a shell-like
// command line or a JSON object), runs the command through the command framework, streams the
// output back and closes the connection. Everything runs as fibers on one I/O manager; stop may be
// called from any thread.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrel/fibersynchronization.h"

namespace Ostrel {
class Address;
class IOManager;
class Socket;
class Stream;
}  // namespace Ostrel

class CommandContext;

class CommandServer : public boost::enable_shared_from_this<CommandServer>
{
public:
    typedef boost::shared_ptr<CommandServer> ptr;
    typedef boost::function<boost::shared_ptr<CommandContext>()> ContextFactory;

    // One request as read from its line.
    struct Request
    {
        std::vector<std::string> words;
        // Texts of the JSON form, empty when absent ("uid" defaults to "0").
        std::string cwd, uid, consoleWidth, consoleHeight;
    };

    // The server's fibers hold it: create it with boost::make_shared.
    CommandServer();
    // Waits until no connection and no listening socket is left.
    ~CommandServer();
    CommandServer(const CommandServer &) = delete;
    CommandServer &operator=(const CommandServer &) = delete;

    // Makes a fresh context for each request; without one, requests run with no engine.
    void setContextFactory(const ContextFactory &factory);
    // Listens on 127.0.0.1 and ::1 at the port; std::runtime_error "no local address found" when
    // neither address exists.
    void start(int port, Ostrel::IOManager &ioManager);
    // Ends accepting and the reads of connections still waiting for their request; a command
    // already running finishes. Any thread.
    void stop();
    bool running() const;
    // How many sockets listen (tests).
    size_t listeningCount() const;

    // The request of a line (already trimmed). A command line ('...' and "..." quote, \ escapes)
    // raises boost::escaped_list_error for a bad escape; a JSON object that does not parse, has
    // no "cmd" or nests too deep leaves the words empty and logs a warning.
    static void parseRequest(const std::string &line, Request &request);

private:
    void listen(const boost::shared_ptr<Ostrel::Address> &address);
    void acceptLoop(boost::shared_ptr<Ostrel::Socket> socket);
    void serveConnection(boost::shared_ptr<Ostrel::Socket> socket,
                         boost::shared_ptr<Ostrel::Stream> stream);
    // Runs the request of one line; output on os.
    void runRequest(const std::string &line, std::ostream &os);
    void removeSocket(const boost::shared_ptr<Ostrel::Socket> &socket);
    void removeConnection(const boost::shared_ptr<Ostrel::Stream> &stream);
    void signalIdle();
    void waitUntilIdle();

    ContextFactory m_contextFactory;
    Ostrel::IOManager *m_ioManager = nullptr;

    // Guards the lists and the running flag: stop comes from other threads.
    mutable std::mutex m_mutex;
    std::vector<boost::shared_ptr<Ostrel::Socket>> m_listening;
    std::vector<boost::shared_ptr<Ostrel::Stream>> m_connections;
    bool m_running = false;
    Ostrel::FiberEvent m_idle;
    std::condition_variable m_idleThreads;
};
