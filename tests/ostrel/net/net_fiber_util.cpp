/*
 * Lets tests run code on the fibers of an I/O manager and drive sockets with bounded waits.
 * Background hands a function to the scheduler and shares a locked state with it; wait() later
 * reads the outcome from that state, so an exception moves from the fiber to the waiting thread.
 * sendAll, receiveAll and receiveHead loop over partial transfers up to a call limit, so a short
 * result is possible and callers must check it. FullListener builds its stuck queue in the
 * constructor, and ok() tells whether that worked.
 */
#include "net_fiber_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <stdexcept>

#include <boost/exception/diagnostic_information.hpp>

#include "peers/fiber_run.h"
#include <mutex>
#include <sstream>
#include <thread>

namespace nettest {

// Owned jointly by the Background and the scheduled function; mutex guards finished and error.
struct Background::State
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
};

Background::Background(Ostrel::IOManager &ioManager, std::function<void()> f) : m_state(new State)
{
    // The lambda holds its own reference, so the state outlives a Background destroyed before f
    // ends. The destructor does not wait, so whatever f refers to must stay alive until f is done.
    std::shared_ptr<State> state = m_state;
    ioManager.schedule(boost::function<void()>([state, f]() {
        std::exception_ptr error;
        // A boost::exception reaches wait() as a std::runtime_error, so it cannot be caught there
        // by its original type; other exceptions keep theirs.
        try {
            f();
        } catch (const boost::exception &e) {
            // Keep the framework's details (API, code, place) for the failure message.
            error = std::make_exception_ptr(std::runtime_error(boost::diagnostic_information(e)));
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        state->error = error;
        state->finished = true;
        state->done.notify_all();
    }));
}

Background::~Background() {}

bool Background::wait(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    // The predicate covers an f that ended before this call as well as spurious wake-ups.
    if (!m_state->done.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [this] { return m_state->finished; }))
        return false;
    if (m_state->error) {
        std::exception_ptr error = m_state->error;
        // Cleared so that the error is raised once; a later wait() returns true.
        m_state->error = nullptr;
        std::rethrow_exception(error);
    }
    return true;
}

bool runOn(Ostrel::IOManager &ioManager, std::function<void()> f, int timeoutMs)
{
    return kivotest::runOnFiber(ioManager, f, timeoutMs);
}

bool eventually(std::function<bool()> flag, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The flag is tested before the clock, so one that is already true succeeds even with
    // timeoutMs 0.
    while (!flag()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

Ostrel::Address::ptr loopback(int family, int port)
{
    return Ostrel::Address::lookup(std::string(family == AF_INET6 ? "[::1]" : "127.0.0.1") + ":" +
                                       std::to_string(port),
                                   SOCK_STREAM)
        .at(0);
}

FullListener::FullListener(int family) : m_listener(-1), m_ok(false)
{
    m_address = loopback(family, 0);
    m_listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = m_address->sockAddrLength();
    // Port 0 lets the kernel choose, and getsockname puts the choice into m_address for the
    // connects below.
    if (m_listener < 0 || ::bind(m_listener, m_address->sockAddr(), length) != 0 ||
        ::listen(m_listener, 0) != 0 ||
        ::getsockname(m_listener, m_address->sockAddr(), &length) != 0)
        return;
    // Fill the queue: connect until one attempt does not finish within a moment.
    for (int i = 0; i < 32; ++i) {
        int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        m_clients.push_back(fd);
        int rc = ::connect(fd, m_address->sockAddr(), m_address->sockAddrLength());
        if (rc == 0)
            continue;
        pollfd p = {fd, POLLOUT, 0};
        // A poll result of 0 means the connect neither succeeded nor failed in 300 ms: the queue
        // is full. The descriptors stay in m_clients because closing them could free places.
        if (::poll(&p, 1, 300) == 0) {
            m_ok = true;
            return;
        }
    }
}

FullListener::~FullListener()
{
    for (int fd : m_clients)
        ::close(fd);
    if (m_listener >= 0)
        ::close(m_listener);
}

size_t sendAll(Ostrel::Socket &s, const std::string &data)
{
    size_t done = 0;
    for (int i = 0; i < 10000 && done < data.size(); ++i) {
        // Length comes first here, unlike in the POSIX iovec. After a partial send the next buffer
        // starts at done.
        Ostrel::iovec v = {static_cast<uint32_t>(data.size() - done),
                           const_cast<char *>(data.data() + done)};
        done += s.send(&v, 1);
    }
    return done;
}

std::string receiveSome(Ostrel::Socket &s, size_t max)
{
    std::string data(max, '\0');
    Ostrel::iovec v = {static_cast<uint32_t>(max), &data[0]};
    int flags = 0;
    data.resize(s.receive(&v, 1, flags));
    return data;
}

std::string receiveAll(Ostrel::Socket &s, size_t expected)
{
    std::string data;
    for (int i = 0; i < 10000 && data.size() < expected; ++i) {
        // Asks only for the missing bytes, so data beyond expected stays in the socket.
        std::string piece = receiveSome(s, expected - data.size());
        if (piece.empty())
            break;
        data += piece;
    }
    return data;
}

std::string receiveHead(Ostrel::Socket &s)
{
    std::string head;
    // Searches the whole text each time, since the blank line may be split between two receives.
    // The result can also hold bytes that follow it.
    for (int i = 0; i < 100 && head.find("\r\n\r\n") == std::string::npos; ++i) {
        std::string piece = receiveSome(s, 4096);
        if (piece.empty())
            break;
        head += piece;
    }
    return head;
}

std::string ptrText(const void *p)
{
    std::ostringstream os;
    os << p;
    return os.str();
}

std::string text(const Ostrel::Address &a)
{
    std::ostringstream os;
    os << a;
    return os.str();
}

}  // namespace nettest
