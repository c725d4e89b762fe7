/*
 * Serves console commands over loopback TCP, one request line per connection. Starting binds a
 * socket for each local address and schedules an accept loop on it; the loop hands each connection
 * to a task of its own, which checks the peer's owner, reads the line, runs it through the command
 * framework and writes the answer back. One mutex guards the running flag and the lists of
 * listening sockets and open connections. Those lists also tell when the server is idle: each task
 * takes its entry out and then signals, and the destructor waits until both are empty. Stopping
 * only cancels pending work, so waiting is a separate step after it.
 */
#include "commands/command_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>
#include <boost/bind/bind.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>
#include <boost/token_functions.hpp>

#include "commands/command_framework.h"
#include "commands/loopback_peer.h"
#include "commands/stream_buf.h"
#include "ostrel/address.h"
#include "ostrel/exception.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/socket.h"
#include "ostrel/streams/buffered.h"
#include "ostrel/streams/socket.h"

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:cmdsvr");

// Waits after a failed accept, from the first to the longest, doubling: a lasting failure (no
// descriptors left) must not spin the I/O manager's thread.
const unsigned long long kFirstAcceptBackoffUs = 10000;
// With doubling from 10 ms the waits run 10, 20, 40, 80, 160, 320, 640 and then 1000 ms for as
// long as accepting fails.
const unsigned long long kLongestAcceptBackoffUs = 1000000;

// A whole unsigned decimal number that fits max; false for anything else.
bool parseUnsigned(const std::string &text, std::uint64_t max, std::uint64_t &value)
{
    // Twenty digits are enough for the greatest 64-bit number. Leading zeros count towards that
    // length.
    if (text.empty() || text.size() > 20)
        return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, and needs max to be at least 9 so that the
        // subtraction cannot wrap. With max 4294967295 and v 429496729, a next digit of 5 passes,
        // as (max - 5) / 10 is 429496729, while 6 gives 429496728 and is refused.
        if (v > (max - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    // Written on success only; a refused text leaves the caller's value as it was.
    value = v;
    return true;
}

void writeInvalid(std::ostream &os) { os << "Invalid or empty command" << std::endl; }

}  // namespace

CommandServer::CommandServer() {}

// Scheduled tasks hold a shared pointer to the server, so the destructor does not run while one of
// them still needs it.
CommandServer::~CommandServer() { waitUntilIdle(); }

// Call this before start(): the factory is stored without the mutex, and requests read it without
// the mutex as well.
void CommandServer::setContextFactory(const ContextFactory &factory)
{
    m_contextFactory = factory;
}

bool CommandServer::running() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

size_t CommandServer::listeningCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listening.size();
}

void CommandServer::start(int port, Ostrel::IOManager &ioManager)
{
    // The loopback literals only, never a name the resolver's configuration could point
    // elsewhere.
    std::vector<Ostrel::Address::ptr> addresses;
    // The brackets keep the colons of the IPv6 address apart from the one before the port.
    for (const char *host : {"127.0.0.1", "[::1]"}) {
        try {
            std::vector<Ostrel::Address::ptr> found =
                Ostrel::Address::lookup(std::string(host) + ":" + std::to_string(port),
                                        SOCK_STREAM);
            addresses.insert(addresses.end(), found.begin(), found.end());
        } catch (const Ostrel::NameLookupException &) {
            // The machine has no such address (IPv6 switched off): the other one serves.
        }
    }
    if (addresses.empty())
        throw std::runtime_error("no local address found");
    // Kept as a plain pointer and used by the accept loops, so the I/O manager must outlive them.
    m_ioManager = &ioManager;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Must be set before any loop is scheduled: a loop that found it false would end at once
        // and drop its socket.
        m_running = true;
    }
    for (const Ostrel::Address::ptr &address : addresses) {
        if (address->family() == AF_INET || address->family() == AF_INET6)
            listen(address);
    }
    // Failing to listen is logged, not thrown. A caller that needs to know can ask
    // listeningCount().
    if (listeningCount() == 0) {
        OSTREL_LOG_ERROR(g_log) << "Not able to listen on any socket";
    }
}

void CommandServer::listen(const Ostrel::Address::ptr &address)
{
    Ostrel::Socket::ptr socket;
    try {
        socket = address->createSocket(*m_ioManager);
        const int one = 1;
        // Has to precede bind() to have an effect; it lets a restarted server take the port while
        // old connections on it are still timing out. The option below keeps the IPv6 socket to
        // IPv6, so each family has its own socket on the port.
        socket->setOption(SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (address->family() == AF_INET6)
            socket->setOption(IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        socket->bind(*address);
        socket->listen(SOMAXCONN);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Listed before the loop is scheduled, so that stop() can cancel it and
            // waitUntilIdle() counts it from the start.
            m_listening.push_back(socket);
        }
        OSTREL_LOG_INFO(g_log) << "Now listening on " << *address;
        // shared_from_this() requires the server to be owned by a shared pointer; the bound copy
        // keeps it alive until the loop ends.
        m_ioManager->schedule(
            boost::function<void()>(boost::bind(&CommandServer::acceptLoop, shared_from_this(),
                                                socket)));
    } catch (...) {
        // A socket that does not listen is let go at once: nothing would ever take it out of
        // the list, and the server's end waits for that list to empty.
        if (socket)
            removeSocket(socket);
        OSTREL_LOG_ERROR(g_log) << "Failed to listen on " << *address;
    }
}

void CommandServer::acceptLoop(Ostrel::Socket::ptr socket)
{
    unsigned long long backoff = kFirstAcceptBackoffUs;
    while (running()) {
        try {
            Ostrel::Socket::ptr connection = socket->accept();
            // One success ends a run of failures, so the next failure starts again from the
            // shortest wait.
            backoff = kFirstAcceptBackoffUs;
            Ostrel::Stream::ptr stream = boost::make_shared<Ostrel::BufferedStream>(
                boost::make_shared<Ostrel::SocketStream>(connection));
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Listed before its task is scheduled, because the task removes the entry at its
                // end and stop() finds waiting readers through this list.
                m_connections.push_back(stream);
            }
            Ostrel::Scheduler::current()->schedule(boost::function<void()>(boost::bind(
                &CommandServer::serveConnection, shared_from_this(), connection, stream)));
        } catch (const Ostrel::OperationAbortedException &) {
            break;
        } catch (...) {
            OSTREL_LOG_ERROR(g_log) << "Accepting a command connection failed; next attempt in "
                                    << backoff / 1000 << " ms: "
                                    << boost::current_exception_diagnostic_information();
            // The running flag is read again only after this wait, so a stop during it may take up
            // to about a second to be noticed.
            Ostrel::sleep(*m_ioManager, backoff);
            backoff = std::min(backoff * 2, kLongestAcceptBackoffUs);
        }
    }
    // Remove first, then signal: a waiter woken earlier would still find the socket listed and go
    // back to sleep.
    removeSocket(socket);
    signalIdle();
}

void CommandServer::serveConnection(Ostrel::Socket::ptr socket, Ostrel::Stream::ptr stream)
{
    try {
        Ostrel::Address::ptr self = socket->localAddress();
        Ostrel::Address::ptr peer = socket->remoteAddress();
        // The owner is looked up before anything is read, so a refused peer's request is neither
        // parsed nor run. An owner that cannot be determined is refused like a foreign one.
        const std::int64_t owner = SyncCommands::loopbackPeerOwner(*self, *peer);
        if (owner == SyncCommands::kPeerGone) {
            // Closed before its owner could be told (a check that the port answers, say): no
            // other user's doing, and nobody left to answer.
            OSTREL_LOG_INFO(g_log) << "peer left the session";
        } else if (owner != static_cast<std::int64_t>(::geteuid())) {
            // Another user's program: no reply at all, not even an error text.
            if (owner == SyncCommands::kOwnerNotKnown)
                OSTREL_LOG_WARNING(g_log) << "Refused a command connection from " << *peer
                                          << ": its owner cannot be looked up";
            else
                OSTREL_LOG_WARNING(g_log)
                    << "Refused a command connection from " << *peer
                    << ": its process does not run as this user (owner " << owner << ")";
        } else {
            Sync::StreamBuf buffer(stream);
            std::ostream os(&buffer);
            std::string line;
            bool haveLine = false;
            try {
                // A line too long for the buffer gets an error text and is not run, not even in
                // part. An end of file or a reset leaves through the handlers below without an
                // answer.
                line = stream->readLine();
                haveLine = true;
            } catch (const Ostrel::BufferOverflowException &) {
                OSTREL_LOG_INFO(g_log) << "argument's too long";
                os << "Argument list too long\n";
            }
            if (haveLine) {
                boost::algorithm::trim(line);
                runRequest(line, os);
            }
            stream->flush(true);
            stream->cancelRead();
            stream->close(Ostrel::Stream::READ);
        }
    } catch (const Ostrel::UnexpectedEofException &) {
        OSTREL_LOG_INFO(g_log) << "peer left the session";
    } catch (const Ostrel::BrokenPipeException &) {
        OSTREL_LOG_INFO(g_log) << "peer left the session";
    } catch (const Ostrel::ConnectionResetException &) {
        OSTREL_LOG_INFO(g_log) << "peer left the session";
    } catch (const Ostrel::ConnectionAbortedException &) {
        OSTREL_LOG_INFO(g_log) << "peer left the session";
    } catch (const Ostrel::OperationAbortedException &) {
        // stop() cancels the read of a connection that is still waiting for its line.
        OSTREL_LOG_INFO(g_log) << "session ended by the server's stop";
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << boost::current_exception_diagnostic_information();
    }
    // Reached on every path, since the last handler above catches whatever is left. Without it the
    // connection would stay listed and waitUntilIdle() would not return.
    removeConnection(stream);
    signalIdle();
}

void CommandServer::runRequest(const std::string &line, std::ostream &os)
{
    // Without a factory the context has no engine; commands that work without one still run, the
    // others report that they are not available.
    boost::shared_ptr<CommandContext> context =
        m_contextFactory ? m_contextFactory()
                         : boost::make_shared<WindowsCommandContext>(
                               boost::shared_ptr<Sync::ISyncEngine>());
    Request request;
    try {
        parseRequest(line, request);
    } catch (const boost::escaped_list_error &) {
        writeEscapeError(os);
        return;
    }
    // Also the path of a failed JSON request, for which parseRequest() clears the words instead of
    // throwing. An empty line is handed to the JSON reader, fails there and ends here too.
    if (request.words.empty()) {
        writeInvalid(os);
        return;
    }
    // Numbers that do not read as unsigned decimals make the request invalid: nothing runs.
    std::uint64_t uid = 0, width = 0, height = 0;
    // All three numbers are checked before the context is touched. The user number is limited to
    // 32 bits, so the cast below loses nothing. An empty field is not an error: it leaves the
    // context's own default in place.
    if ((!request.uid.empty() && !parseUnsigned(request.uid, 0xFFFFFFFFull, uid)) ||
        (!request.consoleHeight.empty() &&
         !parseUnsigned(request.consoleHeight, ~0ull, height)) ||
        (!request.consoleWidth.empty() && !parseUnsigned(request.consoleWidth, ~0ull, width))) {
        OSTREL_LOG_WARNING(g_log) << "Failed to parse incoming command";
        writeInvalid(os);
        return;
    }
    if (!request.cwd.empty())
        context->setCwd(request.cwd);
    if (!request.uid.empty())
        context->setUid(static_cast<std::uint32_t>(uid));
    if (!request.consoleHeight.empty())
        context->setConsoleHeight(height);
    if (!request.consoleWidth.empty())
        context->setConsoleWidth(width);
    // False means only that no command has this name; a command that ran and failed has already
    // written its error to os.
    if (!CommandFramework::instance().executeArgs(request.words, *context, os))
        os << "Unrecognized command" << std::endl;
}

void CommandServer::stop()
{
    // Held to the end, so a loop woken by cancelAccept() cannot read the running flag before it is
    // false. A second call returns early, and none waits for the tasks to finish.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running)
        return;
    OSTREL_LOG_INFO(g_log) << "command server stopping";
    for (const Ostrel::Socket::ptr &s : m_listening)
        s->cancelAccept();
    m_running = false;
    for (const Ostrel::Stream::ptr &s : m_connections)
        s->cancelRead();
}

void CommandServer::removeSocket(const Ostrel::Socket::ptr &socket)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Does nothing when the socket is not in the list, which listen() relies on when it fails
    // before adding it.
    m_listening.erase(std::remove(m_listening.begin(), m_listening.end(), socket),
                      m_listening.end());
}

void CommandServer::removeConnection(const Ostrel::Stream::ptr &stream)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), stream),
                        m_connections.end());
}

void CommandServer::signalIdle()
{
    // Wakes both kinds of waiter: fibers wait on the event, plain threads on the condition
    // variable. Notifying under the mutex means a thread cannot miss it between checking the lists
    // and going to sleep.
    m_idle.set();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idleThreads.notify_all();
}

void CommandServer::waitUntilIdle()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Each signal reports one finished task, not an idle server, so the lists are checked again
    // after every wake-up. Call stop() first: while a loop is still accepting, its socket stays
    // listed and this does not return.
    while (!m_connections.empty() || !m_listening.empty()) {
        if (Ostrel::Scheduler::current()) {
            // A fiber gives the mutex back before it waits; the finishing tasks need it to take
            // their entries out.
            lock.unlock();
            m_idle.wait();
            lock.lock();
        } else {
            m_idleThreads.wait(lock);
        }
    }
}
